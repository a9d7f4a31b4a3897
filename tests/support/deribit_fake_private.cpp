// The account side of the loopback Deribit exchange: authentication and tokens, orders over
// the streamed book, the user channels, reconcile and history queries and the REST cancel.
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "support/deribit_fake.hpp"
#include "support/deribit_fake_internal.hpp"
#include "support/fake_exchange.hpp"

namespace quovix::test {

struct DeribitFake::OrderParams {
  std::string direction;  // buy and sell
  std::string instrument_name;
  std::string order_id;  // edit
  bool has_amount = false;
  int64_t amount = 0;
  bool has_contracts = false;
  int64_t contracts = 0;
  bool has_price = false;
  int64_t price = 0;
  std::string type = "limit";
  std::string time_in_force = "good_til_cancelled";
  bool has_post_only = false;
  bool post_only = false;
  bool has_reject_post_only = false;
  bool reject_post_only = false;
  bool reduce_only = false;
  std::string label;
};

struct DeribitFake::Outcome {
  int code = 0;  // 0: done
  std::string message, reason, param;
  std::size_t order = 0;  // index into orders_
  std::vector<DeribitFakeTrade> trades;
};

namespace {

constexpr int64_t kDrbE8 = 100'000'000;

int64_t drb_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<__int128>(a) * b / kDrbE8);
}

int64_t drb_div(int64_t a, int64_t b) {
  return b == 0 ? 0 : static_cast<int64_t>(static_cast<__int128>(a) * kDrbE8 / b);
}

const char* drb_bool(bool v) { return v ? "true" : "false"; }

bool drb_kind_matches(const std::string& wanted, const std::string& kind) {
  return wanted.empty() || wanted == "any" || wanted == kind;
}

const std::set<std::string>& drb_kinds() {
  static const std::set<std::string> k = {"future",       "option", "spot", "future_combo",
                                          "option_combo", "combo",  "any"};
  return k;
}

}  // namespace

// ---- authentication ---------------------------------------------------------------------

std::string DeribitFake::answer_auth(Conn& c, const std::string& id,
                                     const simdjson::dom::element* params, FakeCall& call,
                                     int64_t now) {
  const auto refuse = [&](int code, const std::string& message, const std::string& reason,
                          const std::string& param) {
    call.status = code;
    return ws_text(drb_error(id, code, message, reason, param, now));
  };
  std::string grant;
  if (!drb_string(params, "grant_type", grant)) {
    return refuse(-32602, "Invalid params", "missing", "grant_type");
  }
  if (grant != "client_credentials" && grant != "client_signature" && grant != "refresh_token") {
    return refuse(-32602, "Invalid params", "wrong format", "grant_type");
  }
  const auto invalid = [&] {
    ++auth_refusals_;
    return refuse(13004, "invalid_credentials", "", "");
  };
  if (refuse_auth_ > 0) {
    --refuse_auth_;
    return invalid();
  }
  if (grant == "client_credentials") {
    std::string client_id, secret;
    if (!drb_string(params, "client_id", client_id) ||
        !drb_string(params, "client_secret", secret) || client_id != options_.client_id ||
        secret != options_.client_secret) {
      return invalid();
    }
    ++auths_;
  } else if (grant == "client_signature") {
    // HMAC-SHA256 under the secret of timestamp "\n" nonce "\n" data, in hex; nonce and
    // data may be left out (empty).
    std::string client_id, signature, nonce, data;
    int64_t timestamp = 0;
    if (!drb_string(params, "client_id", client_id) || client_id != options_.client_id ||
        !drb_int_member(params, "timestamp", timestamp) ||
        !drb_string(params, "signature", signature)) {
      return invalid();
    }
    (void)drb_string(params, "nonce", nonce);
    (void)drb_string(params, "data", data);
    if (signature != hmac_sha256_hex(options_.client_secret,
                                     std::to_string(timestamp) + "\n" + nonce + "\n" + data)) {
      return invalid();
    }
    ++auths_;
    ++signature_auths_;
  } else {
    std::string refresh;
    const auto it =
        drb_string(params, "refresh_token", refresh) ? refresh_.find(refresh) : refresh_.end();
    if (it == refresh_.end() || !it->second) return invalid();
    it->second = false;  // each refresh token serves once
    ++refreshes_;
  }
  const auto mint = [this](const char* kind) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(fake_random(rng_) ^ next_token_++));
    return std::to_string(server_time_ms()) + "." + kind + "." + hex;
  };
  const std::string access = mint("at");
  const std::string refresh = mint("rt");
  tokens_[access] = Token{now + options_.token_lifetime_s * 1000};
  refresh_[refresh] = true;
  c.authed = true;
  return ws_text(drb_result(id,
                            "{\"token_type\":\"bearer\",\"scope\":\"connection mainaccount\","
                            "\"refresh_token\":" +
                                drb_q(refresh) +
                                ",\"expires_in\":" + std::to_string(options_.token_lifetime_s) +
                                ",\"enabled_features\":[],\"access_token\":" + drb_q(access) + "}",
                            now));
}

std::string DeribitFake::token_refusal(const std::string& id, const simdjson::dom::element* params,
                                       FakeCall& call, int64_t now) const {
  std::string token;
  const auto it = drb_string(params, "access_token", token) ? tokens_.find(token) : tokens_.end();
  if (it != tokens_.end() && now < it->second.expires_ms) return {};
  call.status = 13009;
  return ws_text(drb_error(id, 13009, "unauthorized", "", "", now));
}

// ---- user channels ----------------------------------------------------------------------

// user.orders.KIND.CURRENCY.raw, user.trades.KIND.CURRENCY.raw and user.portfolio.CURRENCY;
// a portfolio subscription gets its summary at once.
std::string DeribitFake::user_sub(Conn& c, const std::string& channel, bool& taken) {
  taken = false;
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = channel.find('.', from);
    parts.push_back(channel.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  const auto known_currency = [this](const std::string& cur) {
    if (cur == "any") return true;
    for (const auto& b : books_) {
      if (b->inst.currency == cur) return true;
    }
    return balances_.count(cur) != 0;
  };
  Sub s;
  s.channel = channel;
  std::string pushes;
  if (parts.size() == 5 && (parts[1] == "orders" || parts[1] == "trades") && parts[4] == "raw" &&
      drb_kinds().count(parts[2]) != 0 && known_currency(parts[3])) {
    s.kind = parts[1] == "orders" ? Sub::Kind::UserOrders : Sub::Kind::UserTrades;
    s.user_kind = parts[2];
    s.user_currency = parts[3];
  } else if (parts.size() == 3 && parts[1] == "portfolio" && known_currency(parts[2])) {
    s.kind = Sub::Kind::UserPortfolio;
    s.user_currency = parts[2];
    for (const auto& [cur, amount] : options_.balances) {
      if (s.user_currency == "any" || s.user_currency == cur) {
        pushes += drb_notification(channel, summary_json(cur));
      }
    }
  } else {
    return {};
  }
  c.subs.push_back(std::move(s));
  taken = true;
  return pushes;
}

void DeribitFake::announce_order(const DeribitFakeOrder& o) {
  const Book* b = book_of(o.instrument_name);
  const std::string data = order_json(o);
  for (auto& [index, c] : conns_) {
    if (c->gone) continue;
    for (const Sub& s : c->subs) {
      if (s.kind != Sub::Kind::UserOrders || !drb_kind_matches(s.user_kind, b->inst.kind) ||
          !drb_kind_matches(s.user_currency, b->inst.currency)) {
        continue;
      }
      outbox_.emplace_back(index, drb_notification(s.channel, data));
    }
  }
}

// One user.trades notification per channel with every trade of the change, then the
// currency's portfolio.
void DeribitFake::announce_trades(const std::vector<DeribitFakeTrade>& made) {
  if (made.empty()) return;
  const Book* b = book_of(made.front().instrument_name);
  std::string data = "[";
  for (const DeribitFakeTrade& t : made) data += (data.size() > 1 ? "," : "") + trade_json(t);
  data += "]";
  const std::string summary = summary_json(b->inst.currency);
  for (auto& [index, c] : conns_) {
    if (c->gone) continue;
    for (const Sub& s : c->subs) {
      if (s.kind == Sub::Kind::UserTrades && drb_kind_matches(s.user_kind, b->inst.kind) &&
          drb_kind_matches(s.user_currency, b->inst.currency)) {
        outbox_.emplace_back(index, drb_notification(s.channel, data));
      } else if (s.kind == Sub::Kind::UserPortfolio &&
                 drb_kind_matches(s.user_currency, b->inst.currency)) {
        outbox_.emplace_back(index, drb_notification(s.channel, summary));
      }
    }
  }
}

void DeribitFake::flush_outbox() {
  for (auto& [index, bytes] : outbox_) {
    if (servers_.ws().open(index)) servers_.ws().send(index, std::move(bytes));
  }
  outbox_.clear();
}

// ---- orders -----------------------------------------------------------------------------

int64_t DeribitFake::mark_e8(const Book& b) const { return b.book.mid * fake_unit_e8(b.book.tick); }

DeribitFakeOrder* DeribitFake::order_of(const std::string& order_id) {
  for (DeribitFakeOrder& o : orders_) {
    if (o.order_id == order_id) return &o;
  }
  return nullptr;
}

void DeribitFake::close_order(DeribitFakeOrder& o, const std::string& reason, int64_t now) {
  o.order_state = "cancelled";
  o.cancel_reason = reason;
  o.last_update_timestamp = now;
}

std::size_t DeribitFake::cancel_where(const std::function<bool(const DeribitFakeOrder&)>& which,
                                      const std::string& reason, int64_t now) {
  std::size_t n = 0;
  for (DeribitFakeOrder& o : orders_) {
    if (!o.open() || !which(o)) continue;
    close_order(o, reason, now);
    announce_order(o);
    ++n;
  }
  return n;
}

void DeribitFake::on_disconnect(Conn& c, int64_t now) {
  if (!c.cancel_on_disconnect) return;
  disconnect_cancels_ += cancel_where([&](const DeribitFakeOrder& o) { return o.conn == c.index; },
                                      "cancel_on_disconnect", now);
}

// One trade of o: the order, the position, the balance (fees, and an option's premium) and
// the history move together.
DeribitFakeTrade DeribitFake::trade(DeribitFakeOrder& o, int64_t amount, int64_t price, bool maker,
                                    int64_t now) {
  Book& b = *book_of(o.instrument_name);
  const bool buy = o.direction == "buy";
  const bool option = b.option();
  const int64_t rate = e8(option ? "0.0003" : maker ? "0" : "0.0005");
  int64_t fee = 0;
  if (option) {
    fee = drb_mul(amount, rate);
  } else if (b.inst.instrument_type == "reversed") {
    fee = drb_div(drb_mul(amount, rate), price);  // USD over the price: coin
  } else {
    fee = drb_mul(drb_mul(amount, price), rate);
  }
  const std::string currency = b.inst.settlement_currency;
  balances_[currency] -= fee;
  if (option) balances_[currency] += buy ? -drb_mul(amount, price) : drb_mul(amount, price);

  Pos& p = positions_[o.instrument_name];
  fake_position_fill(p.size, p.average_price, buy ? amount : -amount, price);

  o.filled_amount += amount;
  o.fill_value += drb_mul(price, amount);
  o.commission += fee;
  o.order_state = o.filled_amount >= o.amount ? "filled" : "open";
  o.last_update_timestamp = now;

  DeribitFakeTrade t;
  t.trade_id = std::to_string(++trade_id_);
  t.order_id = o.order_id;
  t.label = o.label;
  t.instrument_name = o.instrument_name;
  t.direction = o.direction;
  t.liquidity = maker ? "M" : "T";
  t.fee_currency = currency;
  t.state = o.order_state;
  t.price = price;
  t.amount = amount;
  t.fee = fee;
  t.timestamp = now;
  t.trade_seq = ++b.trade_seq;
  trades_.push_back(t);
  return t;
}

// A new or edited order against the streamed touch: crossing (market: always) takes the
// rest at the touch; ioc and fok that do not cross end at once.
void DeribitFake::settle(DeribitFakeOrder& o, std::vector<DeribitFakeTrade>& made, int64_t now) {
  const Book& b = *book_of(o.instrument_name);
  const bool buy = o.direction == "buy";
  const int64_t touch = b.book.touch_e8(!buy);
  const bool market = o.order_type == "market";
  const bool crosses = market || (buy ? o.price >= touch : o.price <= touch);
  if (crosses && !o.post_only && o.filled_amount < o.amount) {
    if (market) o.price = touch;
    made.push_back(trade(o, o.amount - o.filled_amount, touch, false, now));
    return;
  }
  if (o.open() && (o.time_in_force == "immediate_or_cancel" || o.time_in_force == "fill_or_kill")) {
    close_order(o, "", now);
  }
}

bool DeribitFake::read_order_params(const simdjson::dom::element* params, bool edit, OrderParams& p,
                                    std::string& reason, std::string& param) {
  const auto bad = [&](const char* why, const char* name) {
    reason = why;
    param = name;
    return false;
  };
  if (edit) {
    if (!drb_string(params, "order_id", p.order_id)) return bad("missing", "order_id");
  } else if (!drb_string(params, "instrument_name", p.instrument_name)) {
    return bad("missing", "instrument_name");
  }
  p.has_amount = drb_has(params, "amount");
  if (p.has_amount && !drb_e8_member(params, "amount", p.amount)) {
    return bad("must be a number", "amount");
  }
  p.has_contracts = drb_has(params, "contracts");
  if (p.has_contracts && !drb_e8_member(params, "contracts", p.contracts)) {
    return bad("must be a number", "contracts");
  }
  p.has_price = drb_has(params, "price");
  if (p.has_price && (!drb_e8_member(params, "price", p.price) || p.price <= 0)) {
    return bad("must be a positive number", "price");
  }
  if (!edit) {
    if (drb_has(params, "type") && !drb_string(params, "type", p.type)) {
      return bad("must be a string", "type");
    }
    if (p.type != "limit" && p.type != "market") return bad("wrong format", "type");
    if (p.type == "limit" && !p.has_price) return bad("missing", "price");
    if (drb_has(params, "time_in_force") && !drb_string(params, "time_in_force", p.time_in_force)) {
      return bad("must be a string", "time_in_force");
    }
    static const std::set<std::string> kTifs = {"good_til_cancelled", "good_til_day",
                                                "fill_or_kill", "immediate_or_cancel"};
    if (kTifs.count(p.time_in_force) == 0) return bad("wrong format", "time_in_force");
    if (drb_has(params, "label") && !drb_string(params, "label", p.label)) {
      return bad("must be a string", "label");
    }
    if (p.label.size() > 64) return bad("must be at most 64 characters", "label");
    if (!drb_bool_member(params, "reduce_only", p.reduce_only)) {
      return bad("must be a boolean", "reduce_only");
    }
  }
  p.has_post_only = drb_has(params, "post_only");
  if (!drb_bool_member(params, "post_only", p.post_only)) {
    return bad("must be a boolean", "post_only");
  }
  p.has_reject_post_only = drb_has(params, "reject_post_only");
  if (!drb_bool_member(params, "reject_post_only", p.reject_post_only)) {
    return bad("must be a boolean", "reject_post_only");
  }
  if (!p.has_amount && !p.has_contracts) return bad("missing", "amount");
  return true;
}

bool DeribitFake::order_amount(const Book& b, const OrderParams& p, int64_t& amount,
                               std::string& reason, std::string& param) {
  amount = p.has_contracts ? drb_mul(p.contracts, e8(b.inst.contract_size)) : p.amount;
  if (p.has_contracts && p.has_amount && p.amount != amount) {
    reason = "amount and contracts do not match";
    param = "contracts";
    return false;
  }
  if (amount <= 0) {
    reason = "must be positive";
    param = p.has_contracts ? "contracts" : "amount";
    return false;
  }
  return true;
}

namespace {

// Whether a post-only price would take the touch, and the price one book tick off it.
bool drb_would_take(const FakeBook& book, bool buy, int64_t price, int64_t& moved) {
  const int64_t tick = fake_unit_e8(book.tick);
  const int64_t ask = book.touch_e8(false);
  const int64_t bid = book.touch_e8(true);
  moved = buy ? ask - tick : bid + tick;
  return buy ? price >= ask : price <= bid;
}

}  // namespace

DeribitFake::Outcome DeribitFake::place(Conn& c, const OrderParams& p, int64_t now) {
  Outcome out;
  const auto refuse = [&](int code, const char* message, const char* reason, const char* param) {
    out.code = code;
    out.message = message;
    out.reason = reason;
    out.param = param;
    return out;
  };
  const Book* b = book_of(p.instrument_name);
  if (b == nullptr)
    return refuse(-32602, "Invalid params", "instrument not found", "instrument_name");
  DeribitFakeOrder o;
  if (!order_amount(*b, p, o.amount, out.reason, out.param)) {
    out.code = -32602;
    out.message = "Invalid params";
    return out;
  }
  o.order_id = (b->inst.currency == "BTC" ? std::string() : b->inst.currency + "-") +
               std::to_string(next_order_id_++);
  o.label = p.label;
  o.instrument_name = p.instrument_name;
  o.direction = p.direction;
  o.order_type = p.type;
  o.time_in_force = p.type == "market" ? "good_til_cancelled" : p.time_in_force;
  o.post_only = p.type == "limit" && p.post_only;
  o.reject_post_only = o.post_only && p.reject_post_only;
  o.reduce_only = p.reduce_only;
  o.price = p.type == "limit" ? p.price : 0;
  o.order_state = "open";
  o.creation_timestamp = now;
  o.last_update_timestamp = now;
  o.conn = c.index;
  int64_t moved = 0;
  if (o.post_only && drb_would_take(b->book, o.direction == "buy", o.price, moved)) {
    if (o.reject_post_only) return refuse(11054, "post_only_reject", "", "");
    o.price = moved;
  }
  orders_.push_back(std::move(o));
  out.order = orders_.size() - 1;
  settle(orders_.back(), out.trades, now);
  return out;
}

DeribitFake::Outcome DeribitFake::edit(const OrderParams& p, int64_t now) {
  Outcome out;
  DeribitFakeOrder* o = order_of(p.order_id);
  if (o == nullptr) {
    out.code = 10004;
    out.message = "order_not_found";
    return out;
  }
  if (!o->open()) {
    out.code = 11044;
    out.message = "not_open_order";
    return out;
  }
  const Book& b = *book_of(o->instrument_name);
  int64_t amount = 0;
  if (!order_amount(b, p, amount, out.reason, out.param)) {
    out.code = -32602;
    out.message = "Invalid params";
    return out;
  }
  if (amount < o->filled_amount) {
    out.code = -32602;
    out.message = "Invalid params";
    out.reason = "below the filled amount";
    out.param = "amount";
    return out;
  }
  const bool post_only = p.has_post_only ? p.post_only : o->post_only;
  const bool reject =
      post_only && (p.has_reject_post_only ? p.reject_post_only : o->reject_post_only);
  int64_t price = p.has_price && o->order_type == "limit" ? p.price : o->price;
  int64_t moved = 0;
  if (post_only && drb_would_take(b.book, o->direction == "buy", price, moved)) {
    if (reject) {
      out.code = 11054;
      out.message = "post_only_reject";
      return out;
    }
    price = moved;
  }
  o->amount = amount;
  o->price = price;
  o->post_only = post_only;
  o->reject_post_only = reject;
  o->replaced = true;
  o->last_update_timestamp = now;
  if (o->filled_amount == o->amount) o->order_state = "filled";
  out.order = static_cast<std::size_t>(o - orders_.data());
  if (o->open()) settle(*o, out.trades, now);
  return out;
}

// ---- replies ----------------------------------------------------------------------------

std::string DeribitFake::order_json(const DeribitFakeOrder& o) const {
  const Book& b = *book_of(o.instrument_name);
  const int64_t average = o.filled_amount > 0 ? drb_div(o.fill_value, o.filled_amount) : 0;
  std::string j = "{\"web\":false,\"time_in_force\":" + drb_q(o.time_in_force) +
                  ",\"risk_reducing\":false,\"replaced\":" + drb_bool(o.replaced) +
                  ",\"reduce_only\":" + drb_bool(o.reduce_only) +
                  ",\"profit_loss\":0.0,\"price\":" + drb_e8(o.price) +
                  ",\"post_only\":" + drb_bool(o.post_only);
  if (o.post_only) j += std::string(",\"reject_post_only\":") + drb_bool(o.reject_post_only);
  j += ",\"order_type\":" + drb_q(o.order_type) + ",\"order_state\":" + drb_q(o.order_state) +
       ",\"order_id\":" + drb_q(o.order_id) + ",\"mmp\":false,\"max_show\":" + drb_e8(o.amount) +
       ",\"last_update_timestamp\":" + std::to_string(o.last_update_timestamp) +
       ",\"label\":" + drb_q(o.label) +
       ",\"is_liquidation\":false,\"instrument_name\":" + drb_q(o.instrument_name) +
       ",\"filled_amount\":" + drb_e8(o.filled_amount) + ",\"direction\":" + drb_q(o.direction) +
       ",\"creation_timestamp\":" + std::to_string(o.creation_timestamp) +
       ",\"commission\":" + drb_e8(o.commission) + ",\"average_price\":" + drb_e8(average) +
       ",\"api\":true,\"amount\":" + drb_e8(o.amount) +
       ",\"contracts\":" + drb_e8(drb_div(o.amount, e8(b.inst.contract_size)));
  if (!o.cancel_reason.empty()) j += ",\"cancel_reason\":" + drb_q(o.cancel_reason);
  return j + "}";
}

std::string DeribitFake::trade_json(const DeribitFakeTrade& t) const {
  const Book& b = *book_of(t.instrument_name);
  const DeribitFakeOrder* o = nullptr;
  for (const DeribitFakeOrder& x : orders_) {
    if (x.order_id == t.order_id) o = &x;
  }
  const int64_t mark = mark_e8(b);
  std::string j =
      "{\"trade_seq\":" + std::to_string(t.trade_seq) + ",\"trade_id\":" + drb_q(t.trade_id) +
      ",\"timestamp\":" + std::to_string(t.timestamp) +
      ",\"tick_direction\":" + (t.direction == "sell" ? "2" : "0") +
      ",\"state\":" + drb_q(t.state) +
      ",\"reduce_only\":" + drb_bool(o != nullptr && o->reduce_only) +
      ",\"price\":" + drb_e8(t.price) + ",\"post_only\":" + drb_bool(o != nullptr && o->post_only) +
      ",\"order_type\":" + drb_q(o != nullptr ? o->order_type : "limit") +
      ",\"order_id\":" + drb_q(t.order_id) + ",\"matching_id\":null" +
      ",\"mark_price\":" + drb_e8(mark) + ",\"liquidity\":" + drb_q(t.liquidity);
  if (!t.label.empty()) j += ",\"label\":" + drb_q(t.label);
  j += ",\"instrument_name\":" + drb_q(t.instrument_name) +
       ",\"index_price\":" + drb_e8(mark - mark / 100) +
       ",\"fee_currency\":" + drb_q(t.fee_currency) + ",\"fee\":" + drb_e8(t.fee) +
       ",\"direction\":" + drb_q(t.direction) + ",\"amount\":" + drb_e8(t.amount) +
       ",\"contracts\":" + drb_e8(drb_div(t.amount, e8(b.inst.contract_size))) +
       ",\"api\":true,\"profit_loss\":0.0";
  if (b.option()) j += ",\"iv\":55.2,\"underlying_price\":" + drb_e8(e8("50000"));
  return j + "}";
}

namespace {

// A future's margin in its settlement coin: 2% initial (50x), half of it maintenance.
int64_t drb_position_value(const DeribitFakeInstrument& i, int64_t size, int64_t mark) {
  const int64_t a = std::llabs(size);
  return i.instrument_type == "reversed" ? drb_div(a, mark) : drb_mul(a, mark);
}

}  // namespace

std::string DeribitFake::position_json(const Book& b, const Pos& p) const {
  const int64_t mark = mark_e8(b);
  const bool future = b.inst.kind == "future";
  const int64_t value = future ? drb_position_value(b.inst, p.size, mark) : 0;
  const int64_t im = value / 50;
  const std::string direction = p.size > 0 ? "buy" : p.size < 0 ? "sell" : "zero";
  const int64_t size_currency = future ? (p.size < 0 ? -value : value) : p.size;
  return "{\"total_profit_loss\":0.0,\"size_currency\":" + drb_e8(size_currency) +
         ",\"size\":" + drb_e8(p.size) + ",\"settlement_price\":" + drb_e8(mark) +
         ",\"realized_profit_loss\":0.0,\"open_orders_margin\":0.0,\"mark_price\":" + drb_e8(mark) +
         ",\"maintenance_margin\":" + drb_e8(im / 2) +
         ",\"leverage\":50,\"kind\":" + drb_q(b.inst.kind) +
         ",\"instrument_name\":" + drb_q(b.inst.name) + ",\"initial_margin\":" + drb_e8(im) +
         ",\"index_price\":" + drb_e8(mark - mark / 100) +
         ",\"floating_profit_loss\":0.0,\"direction\":" + drb_q(direction) +
         ",\"delta\":" + drb_e8(size_currency) + ",\"average_price\":" + drb_e8(p.average_price) +
         "}";
}

// The currency's summary: equity is the balance (no unrealised profit is kept), the
// futures' margins come off the available funds.
std::string DeribitFake::summary_json(const std::string& currency) const {
  const auto bal = balances_.find(currency);
  const int64_t balance = bal == balances_.end() ? 0 : bal->second;
  int64_t im = 0;
  for (const auto& [name, p] : positions_) {
    const Book* b = book_of(name);
    if (b == nullptr || b->inst.currency != currency || b->inst.kind != "future") continue;
    im += drb_position_value(b->inst, p.size, mark_e8(*b)) / 50;
  }
  const std::string available = drb_e8(balance - im);
  return "{\"currency\":" + drb_q(currency) + ",\"balance\":" + drb_e8(balance) +
         ",\"equity\":" + drb_e8(balance) + ",\"margin_balance\":" + drb_e8(balance) +
         ",\"available_funds\":" + available + ",\"available_withdrawal_funds\":" + available +
         ",\"initial_margin\":" + drb_e8(im) + ",\"maintenance_margin\":" + drb_e8(im / 2) +
         ",\"projected_initial_margin\":" + drb_e8(im) +
         ",\"projected_maintenance_margin\":" + drb_e8(im / 2) +
         ",\"session_upl\":0.0,\"session_rpl\":0.0,\"total_pl\":0.0,\"futures_pl\":0.0,"
         "\"options_pl\":0.0,\"options_value\":0.0,\"fee_balance\":0.0,"
         "\"estimated_liquidation_ratio\":0.0,\"portfolio_margining_enabled\":false,"
         "\"cross_collateral_enabled\":false,\"margin_model\":\"segregated_sm\"}";
}

// get_user_trades_by_currency_and_time: the window's trades (both ends included) of the
// currency and kind, sorted, at most count, has_more when some were left out.
std::string DeribitFake::trades_page(const simdjson::dom::element* params, int& code,
                                     std::string& reason, std::string& param) const {
  const auto bad = [&](const char* why, const char* name) {
    code = -32602;
    reason = why;
    param = name;
    return std::string();
  };
  std::string currency, kind = "any", sorting = "default";
  if (!drb_string(params, "currency", currency)) return bad("missing", "currency");
  if (drb_has(params, "kind") &&
      (!drb_string(params, "kind", kind) || drb_kinds().count(kind) == 0)) {
    return bad("wrong format", "kind");
  }
  int64_t start = 0, end = 0, count = 10;
  if (!drb_int_member(params, "start_timestamp", start)) return bad("missing", "start_timestamp");
  if (!drb_int_member(params, "end_timestamp", end)) return bad("missing", "end_timestamp");
  if (drb_has(params, "count") &&
      (!drb_int_member(params, "count", count) || count < 1 || count > 1000)) {
    return bad("must be 1 to 1000", "count");
  }
  if (drb_has(params, "sorting") &&
      (!drb_string(params, "sorting", sorting) ||
       (sorting != "asc" && sorting != "desc" && sorting != "default"))) {
    return bad("wrong format", "sorting");
  }
  bool historical = false;
  if (!drb_bool_member(params, "historical", historical))
    return bad("must be a boolean", "historical");
  std::vector<const DeribitFakeTrade*> hits;
  for (const DeribitFakeTrade& t : trades_) {
    const Book* b = book_of(t.instrument_name);
    if (b->inst.currency != currency || !drb_kind_matches(kind, b->inst.kind)) continue;
    if (t.timestamp < start || t.timestamp > end) continue;
    hits.push_back(&t);
  }
  if (sorting == "desc") std::reverse(hits.begin(), hits.end());
  const bool more = hits.size() > static_cast<std::size_t>(count);
  if (more) hits.resize(static_cast<std::size_t>(count));
  std::string list = "[";
  for (const DeribitFakeTrade* t : hits) list += (list.size() > 1 ? "," : "") + trade_json(*t);
  return "{\"trades\":" + list + "],\"has_more\":" + drb_bool(more) + "}";
}

std::string DeribitFake::answer_private(Conn& c, const std::string& id, const std::string& method,
                                        const simdjson::dom::element* params, FakeCall& call,
                                        int64_t now) {
  const std::string refused = token_refusal(id, params, call, now);
  if (!refused.empty()) return refused;
  const auto refuse = [&](int code, const std::string& message, const std::string& reason,
                          const std::string& param) {
    call.status = code;
    return ws_text(drb_error(id, code, message, reason, param, now));
  };
  const auto invalid = [&](const std::string& reason, const std::string& param) {
    return refuse(-32602, "Invalid params", reason, param);
  };
  const auto result = [&](const std::string& r) { return ws_text(drb_result(id, r, now)); };

  if (method == "private/enable_cancel_on_disconnect" ||
      method == "private/disable_cancel_on_disconnect") {
    std::string scope = "connection";
    if (drb_has(params, "scope") && !drb_string(params, "scope", scope)) {
      return invalid("must be a string", "scope");
    }
    if (scope != "connection" && scope != "account") return invalid("wrong format", "scope");
    c.cancel_on_disconnect = method == "private/enable_cancel_on_disconnect";
    return result("\"ok\"");
  }
  if (method == "private/buy" || method == "private/sell" || method == "private/edit") {
    OrderParams p;
    const bool is_edit = method == "private/edit";
    std::string reason, param;
    if (!read_order_params(params, is_edit, p, reason, param)) return invalid(reason, param);
    p.direction = method == "private/buy" ? "buy" : "sell";
    const Outcome o = is_edit ? edit(p, now) : place(c, p, now);
    if (o.code != 0) return refuse(o.code, o.message, o.reason, o.param);
    const DeribitFakeOrder& order = orders_[o.order];
    std::string list = "[";
    for (const DeribitFakeTrade& t : o.trades) list += (list.size() > 1 ? "," : "") + trade_json(t);
    const std::string reply =
        result("{\"trades\":" + list + "],\"order\":" + order_json(order) + "}");
    announce_order(order);
    announce_trades(o.trades);
    return reply;
  }
  if (method == "private/cancel") {
    std::string order_id;
    if (!drb_string(params, "order_id", order_id)) return invalid("missing", "order_id");
    DeribitFakeOrder* o = order_of(order_id);
    if (o == nullptr) return refuse(10004, "order_not_found", "", "");
    if (!o->open()) return refuse(11044, "not_open_order", "", "");
    close_order(*o, "user_request", now);
    announce_order(*o);
    return result(order_json(*o));
  }
  if (method == "private/cancel_by_label") {
    std::string label, currency;
    if (!drb_string(params, "label", label)) return invalid("missing", "label");
    if (drb_has(params, "currency") && !drb_string(params, "currency", currency)) {
      return invalid("must be a string", "currency");
    }
    const std::size_t n = cancel_where(
        [&](const DeribitFakeOrder& o) {
          return o.label == label &&
                 (currency.empty() || book_of(o.instrument_name)->inst.currency == currency);
        },
        "user_request", now);
    return result(std::to_string(n));
  }
  if (method == "private/cancel_all_by_instrument") {
    std::string name;
    if (!drb_string(params, "instrument_name", name)) return invalid("missing", "instrument_name");
    if (book_of(name) == nullptr) return invalid("instrument not found", "instrument_name");
    const std::size_t n = cancel_where(
        [&](const DeribitFakeOrder& o) { return o.instrument_name == name; }, "user_request", now);
    return result(std::to_string(n));
  }
  if (method == "private/get_open_orders_by_currency" || method == "private/get_positions") {
    std::string currency, kind = "any";
    if (!drb_string(params, "currency", currency)) return invalid("missing", "currency");
    if (drb_has(params, "kind") &&
        (!drb_string(params, "kind", kind) || drb_kinds().count(kind) == 0)) {
      return invalid("wrong format", "kind");
    }
    const auto covers = [&](const std::string& name) {
      const Book* b = book_of(name);
      return b != nullptr && (currency == "any" || b->inst.currency == currency) &&
             drb_kind_matches(kind, b->inst.kind);
    };
    std::string list = "[";
    if (method == "private/get_positions") {
      for (const auto& [name, p] : positions_) {
        if (covers(name)) list += (list.size() > 1 ? "," : "") + position_json(*book_of(name), p);
      }
    } else {
      for (const DeribitFakeOrder& o : orders_) {
        if (o.open() && covers(o.instrument_name)) {
          list += (list.size() > 1 ? "," : "") + order_json(o);
        }
      }
    }
    return result(list + "]");
  }
  if (method == "private/get_account_summaries") {
    std::string list = "[";
    for (const auto& [currency, amount] : options_.balances) {
      list += (list.size() > 1 ? "," : "") + summary_json(currency);
    }
    return result("{\"summaries\":" + list +
                  "],\"username\":\"quovix-test\",\"type\":\"main\","
                  "\"id\":71503}");
  }
  if (method == "private/get_user_trades_by_currency_and_time") {
    int code = 0;
    std::string reason, param;
    const std::string page = trades_page(params, code, reason, param);
    if (code != 0) return refuse(code, "Invalid params", reason, param);
    return result(page);
  }
  return refuse(-32601, "Method not found", "", "");
}

// ---- REST -------------------------------------------------------------------------------

// "deri-hmac-sha256 id=ClientId,ts=Timestamp,sig=Signature,nonce=Nonce", the signature
// over Timestamp "\n" Nonce "\n" RequestData with RequestData = METHOD "\n" URI "\n"
// body "\n" and URI the target as sent. Anything else (Basic credentials too) is refused.
bool DeribitFake::rest_signature_ok(const FakeRequest& request, const std::string& auth) const {
  static const std::string kScheme = "deri-hmac-sha256 ";
  if (auth.rfind(kScheme, 0) != 0) return false;
  std::map<std::string, std::string> fields;
  std::size_t at = kScheme.size();
  while (at <= auth.size()) {
    std::size_t end = auth.find(',', at);
    if (end == std::string::npos) end = auth.size();
    const std::string pair = auth.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  if (fields.size() != 4 || fields["id"] != options_.client_id || fields["ts"].empty() ||
      fields["ts"].find_first_not_of("0123456789") != std::string::npos ||
      fields["nonce"].empty()) {
    return false;
  }
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string data = method + "\n" + request.target + "\n" + request.body + "\n";
  const std::string text = fields["ts"] + "\n" + fields["nonce"] + "\n" + data;
  return fields["sig"] == hmac_sha256_hex(options_.client_secret, text);
}

FakeReply DeribitFake::rest_cancel_all(const FakeRequest& request, const std::string& query,
                                       int64_t now) {
  const std::string auth = http_header_value(request.head, "Authorization");
  if (auth.empty()) return fake_json_reply(drb_error("", 13009, "unauthorized", "", "", now), 401);
  if (!rest_signature_ok(request, auth)) {
    return fake_json_reply(drb_error("", 13004, "invalid_credentials", "", "", now), 401);
  }
  bool has = false;
  const std::string name = percent_decode(query_param(query, "instrument_name", &has));
  std::lock_guard lock(mu_);
  if (!has || book_of(name) == nullptr) {
    return fake_json_reply(
        drb_error("", -32602, "Invalid params", has ? "instrument not found" : "missing",
                  "instrument_name", now),
        400);
  }
  const std::size_t n = cancel_where(
      [&](const DeribitFakeOrder& o) { return o.instrument_name == name; }, "user_request", now);
  flush_outbox();
  return fake_json_reply(drb_result("", std::to_string(n), now));
}

// ---- scripted account events and faults -------------------------------------------------

DeribitFakeTrade DeribitFake::fill(const std::string& name, const std::string& amount,
                                   bool announce) {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  DeribitFakeOrder* best = nullptr;
  int64_t best_gap = 0;
  for (DeribitFakeOrder& o : orders_) {
    if (!o.open() || o.order_type != "limit" || (!name.empty() && o.instrument_name != name)) {
      continue;
    }
    const FakeBook& book = book_of(o.instrument_name)->book;
    const int64_t gap =
        o.direction == "buy" ? book.touch_e8(true) - o.price : o.price - book.touch_e8(false);
    if (best == nullptr || gap < best_gap) {
      best = &o;
      best_gap = gap;
    }
  }
  if (best == nullptr) return {};
  const int64_t left = best->amount - best->filled_amount;
  int64_t qty = 0;
  if (amount.empty() || !fake_e8(amount, qty) || qty <= 0 || qty > left) qty = left;
  DeribitFakeTrade t = trade(*best, qty, best->price, true, now);
  t.announced = announce;
  trades_.back().announced = announce;
  if (announce) {
    announce_order(*best);
    announce_trades({t});
    flush_outbox();
  }
  return t;
}

DeribitFakeTrade DeribitFake::missed_fill(const std::string& name, const std::string& amount) {
  const DeribitFakeTrade t = fill(name, amount, false);
  // Without a trade there is nothing to miss: the links stay, and a caller may ask again.
  if (!t.trade_id.empty()) drop_private(false);
  return t;
}

void DeribitFake::drop_private(bool with_reset) {
  std::vector<std::size_t> which;
  {
    std::lock_guard lock(mu_);
    // The exchange ends these sessions: their cancel-on-disconnect runs now, before any
    // request the client sends on hearing of the close can reach the book.
    const int64_t now = server_time_ms();
    for (const auto& [index, c] : conns_) {
      if (!c->authed || c->gone) continue;
      which.push_back(index);
      on_disconnect(*c, now);
    }
    flush_outbox();
  }
  end_links(with_reset,
            [&](std::size_t i) { return std::find(which.begin(), which.end(), i) != which.end(); });
}

void DeribitFake::refuse_auth(int n) {
  std::lock_guard lock(mu_);
  refuse_auth_ += n;
}

void DeribitFake::fail_method(const std::string& method, int code, int n,
                              const std::string& message) {
  std::lock_guard lock(mu_);
  method_faults_.push_back(MethodFault{method, code, message, n});
}

std::vector<DeribitFakeOrder> DeribitFake::orders() const { return locked(orders_); }

std::vector<DeribitFakeOrder> DeribitFake::open_orders(const std::string& name) const {
  return locked_values(orders_, [&](const DeribitFakeOrder& o) {
    return o.open() && (name.empty() || o.instrument_name == name);
  });
}

std::vector<DeribitFakeTrade> DeribitFake::trades() const { return locked(trades_); }

int64_t DeribitFake::position(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = positions_.find(name);
  return it == positions_.end() ? 0 : it->second.size;
}

int64_t DeribitFake::balance(const std::string& currency) const {
  return locked_at(balances_, currency);
}

std::size_t DeribitFake::auths() const { return locked(auths_); }

std::size_t DeribitFake::signature_auths() const { return locked(signature_auths_); }

std::size_t DeribitFake::refreshes() const { return locked(refreshes_); }

int64_t DeribitFake::token_expiry_ms(const std::string& access_token) const {
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(access_token);
  return it == tokens_.end() ? 0 : it->second.expires_ms;
}

std::size_t DeribitFake::auth_refusals() const { return locked(auth_refusals_); }

std::size_t DeribitFake::disconnect_cancels() const { return locked(disconnect_cancels_); }

std::size_t DeribitFake::private_links() const {
  std::size_t n = 0;
  for (const DeribitStreamConn& c : stream_connections()) n += c.open && c.authed ? 1 : 0;
  return n;
}

std::size_t DeribitFake::cancel_on_disconnect_links() const {
  std::size_t n = 0;
  for (const DeribitStreamConn& c : stream_connections()) {
    n += c.open && c.authed && c.cancel_on_disconnect ? 1 : 0;
  }
  return n;
}

}  // namespace quovix::test
