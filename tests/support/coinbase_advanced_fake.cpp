#include "support/coinbase_advanced_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "support/coinbase_advanced_fake_internal.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

std::vector<CoinbaseAdvFakeProduct> coinbase_adv_fake_products() {
  CoinbaseAdvFakeProduct btc;
  btc.product_id = "BTC-USD";
  btc.base = "BTC";
  btc.quote = "USD";
  btc.book_lot = "0.001";
  CoinbaseAdvFakeProduct eth;
  eth.product_id = "ETH-USD";
  eth.base = "ETH";
  eth.quote = "USD";
  eth.base_min_size = "0.00001";
  eth.book_lot = "0.001";
  eth.mid = "3200";
  return {btc, eth};
}

bool set_coinbase_adv_product_field(CoinbaseAdvFakeProduct& p, const std::string& field,
                                    const std::string& value) {
  const std::pair<const char*, std::string CoinbaseAdvFakeProduct::*> texts[] = {
      {"product_id", &CoinbaseAdvFakeProduct::reply_id},
      {"base_currency_id", &CoinbaseAdvFakeProduct::base},
      {"quote_currency_id", &CoinbaseAdvFakeProduct::quote},
      {"quote_increment", &CoinbaseAdvFakeProduct::quote_increment},
      {"base_increment", &CoinbaseAdvFakeProduct::base_increment},
      {"base_min_size", &CoinbaseAdvFakeProduct::base_min_size},
      {"quote_min_size", &CoinbaseAdvFakeProduct::quote_min_size},
      {"status", &CoinbaseAdvFakeProduct::status},
      {"product_type", &CoinbaseAdvFakeProduct::product_type},
  };
  const std::pair<const char*, bool CoinbaseAdvFakeProduct::*> flags[] = {
      {"trading_disabled", &CoinbaseAdvFakeProduct::trading_disabled},
      {"is_disabled", &CoinbaseAdvFakeProduct::is_disabled},
      {"view_only", &CoinbaseAdvFakeProduct::view_only},
      {"cancel_only", &CoinbaseAdvFakeProduct::cancel_only},
      {"limit_only", &CoinbaseAdvFakeProduct::limit_only},
      {"post_only", &CoinbaseAdvFakeProduct::post_only},
  };
  for (const auto& [name, member] : texts) {
    if (field != name) continue;
    if (value == "-") {
      p.omitted.insert(field);
    } else {
      p.*member = value;
      p.omitted.erase(field);
    }
    return true;
  }
  for (const auto& [name, member] : flags) {
    if (field != name) continue;
    if (value == "-") {
      p.omitted.insert(field);
    } else if (value == "true" || value == "false") {
      p.*member = value == "true";
      p.omitted.erase(field);
    } else {
      return false;
    }
    return true;
  }
  return false;
}

CoinbaseAdvancedFake::CoinbaseAdvancedFake(CoinbaseAdvFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.products.empty()) options_.products = coinbase_adv_fake_products();
  for (const CoinbaseAdvFakeProduct& p : options_.products) {
    auto b = std::make_unique<Book>();
    b->product = p;
    // The book keeps a usable grid whatever the reply is scripted to say.
    const std::string tick = fake_ticks(p.mid, p.quote_increment) > 0 ? p.quote_increment : "0.01";
    const std::string lot = p.book_lot.empty() ? p.base_increment : p.book_lot;
    b->book.seed(tick, parse_fake_scaled(lot).units > 0 ? lot : "0.001", fake_ticks(p.mid, tick),
                 options_.levels);
    books_.push_back(std::move(b));
  }
  open_account();
  start_threads(options_.pump_interval_ms);
}

CoinbaseAdvancedFake::~CoinbaseAdvancedFake() { servers_.stop(); }

std::string CoinbaseAdvancedFake::rest_url() const { return servers_.http().url(); }

std::string CoinbaseAdvancedFake::ws_url() const { return servers_.ws().url(kCbMdPath); }

std::string CoinbaseAdvancedFake::ws_user_url() const { return servers_.ws().url(kCbUserPath); }

CoinbaseAdvancedFake::Book* CoinbaseAdvancedFake::book_of(const std::string& product_id) const {
  for (const auto& b : books_) {
    if (b->product.product_id == product_id) return b.get();
  }
  return nullptr;
}

bool CoinbaseAdvancedFake::set_product_field(const std::string& product_id,
                                             const std::string& field, const std::string& value) {
  std::lock_guard lock(mu_);
  Book* b = book_of(product_id);
  return b != nullptr && set_coinbase_adv_product_field(b->product, field, value);
}

CoinbaseAdvFakeProduct CoinbaseAdvancedFake::product(const std::string& product_id) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(product_id);
  return b == nullptr ? CoinbaseAdvFakeProduct{} : b->product;
}

FakeReply CoinbaseAdvancedFake::error_reply(int status, const std::string& error,
                                            const std::string& message) {
  FakeReply r =
      fake_json_reply("{\"error\":" + cb_q(error) + ",\"error_details\":" + cb_q(message) +
                          ",\"message\":" + cb_q(message) + "}",
                      status);
  static const std::map<int, const char*> kReasons = {{400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {503, "Service Unavailable"}};
  const auto it = kReasons.find(status);
  r.reason = it == kReasons.end() ? "Error" : it->second;
  return r;
}

// ---- REST -------------------------------------------------------------------------------

FakeReply CoinbaseAdvancedFake::time_reply() const {
  const int64_t ms = server_time_ms();
  const int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return fake_json_reply("{\"iso\":" + cb_q(cb_rfc3339(ms * 1'000'000, 3)) +
                         ",\"epochSeconds\":" + cb_q(std::to_string(sec)) +
                         ",\"epochMillis\":" + cb_q(std::to_string(ms)) + "}");
}

FakeReply CoinbaseAdvancedFake::product_reply(const std::string& product_id) const {
  const Book* b = book_of(product_id);
  if (b == nullptr) return error_reply(404, "NOT_FOUND", "ProductID is invalid");
  const CoinbaseAdvFakeProduct& p = b->product;
  const std::string mid = b->px((b->book.bids.begin()->first + b->book.asks.begin()->first) / 2);
  const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  // In the order Coinbase writes them; the omitted ones left out.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"product_id", cb_q(p.reply_id.empty() ? p.product_id : p.reply_id)},
      {"price", cb_q(mid)},
      {"price_percentage_change_24h", cb_q("0.5")},
      {"volume_24h", cb_q("1234.5")},
      {"volume_percentage_change_24h", cb_q("-2.5")},
      {"base_increment", cb_q(p.base_increment)},
      {"quote_increment", cb_q(p.quote_increment)},
      {"quote_min_size", cb_q(p.quote_min_size)},
      {"quote_max_size", cb_q("50000000")},
      {"base_min_size", cb_q(p.base_min_size)},
      {"base_max_size", cb_q("3400")},
      {"base_name", cb_q(p.base)},
      {"quote_name", cb_q(p.quote)},
      {"watched", "false"},
      {"is_disabled", flag(p.is_disabled)},
      {"new", "false"},
      {"status", cb_q(p.status)},
      {"cancel_only", flag(p.cancel_only)},
      {"limit_only", flag(p.limit_only)},
      {"post_only", flag(p.post_only)},
      {"trading_disabled", flag(p.trading_disabled)},
      {"auction_mode", "false"},
      {"product_type", cb_q(p.product_type)},
      {"quote_currency_id", cb_q(p.quote)},
      {"base_currency_id", cb_q(p.base)},
      {"fcm_trading_session_details", "null"},
      {"mid_market_price", cb_q(mid)},
      {"alias", cb_q("")},
      {"alias_to", "[]"},
      {"base_display_symbol", cb_q(p.base)},
      {"quote_display_symbol", cb_q(p.quote)},
      {"view_only", flag(p.view_only)},
      {"price_increment", cb_q(p.quote_increment)},
      {"display_name", cb_q(p.product_id)},
      {"product_venue", cb_q("CBE")},
  };
  std::string body = "{";
  for (const auto& [name, value] : members) {
    if (p.omitted.count(name) != 0) continue;
    if (body.size() > 1) body.push_back(',');
    body += cb_q(name) + ":" + value;
  }
  return fake_json_reply(body + "}");
}

FakeReply CoinbaseAdvancedFake::handle(const FakeRequest& request) {
  const std::string_view prefix(kProductPrefix);
  const FakeReply reply =
      rest_reply(request, [&](const std::string& path, const std::string& query) {
        if (trading_path(path)) return trading_reply(request, path, query);
        const bool time = path == kTimePath;
        const bool product = path.starts_with(prefix) && path.size() > prefix.size();
        if (!time && !product) return error_reply(404, "NOT_FOUND", "Not Found");
        if (request.method != "GET") {
          return error_reply(405, "METHOD_NOT_ALLOWED", "method not allowed");
        }
        if (time) return time_reply();
        std::lock_guard lock(mu_);
        return product_reply(path.substr(prefix.size()));
      });
  std::string path, query;
  split_target(request.target, path, query);
  if (!request.body.empty()) query += (query.empty() ? "" : "&") + fake_json_params(request.body);
  const bool auth = !http_header_value(request.head, "Authorization").empty();
  query += std::string(query.empty() ? "" : "&") + (auth ? "auth=1" : "auth=0");
  std::lock_guard lock(mu_);
  calls_.add(FakeCall{request.method, path, std::move(query), reply.status});
  return reply;
}

// Runs on the WsPeer's thread under its lock: only its own log and atomics.
std::string CoinbaseAdvancedFake::custom_upgrade(const std::string& request,
                                                 const std::string& accept) const {
  const std::string path = upgrade_path(request);
  const bool known = path == kCbMdPath || path == kCbUserPath;
  const bool auth = !http_header_value(request, "Authorization").empty();
  {
    std::lock_guard lock(upgrade_mu_);
    upgrade_calls_.push_back(FakeCall{"GET", path, auth ? "auth=1" : "auth=0", known ? 101 : 404});
  }
  return answer_upgrade(known, false, accept);
}

// ---- market data ------------------------------------------------------------------------

std::string CoinbaseAdvancedFake::frame(Conn& c, const char* channel, const std::string& events,
                                        const std::string& product) {
  const int64_t ns = server_time_ms() * 1'000'000 + static_cast<int64_t>(steps_ % 1000) * 1000;
  uint64_t& next = product.empty() ? c.next_seq : c.product_seq[product];
  if (c.skip && !silent()) {
    ++next;
    c.skip = false;
    ++gaps_sent_;
  }
  const uint64_t seq = next++;
  return ws_text("{\"channel\":" + cb_q(channel) +
                 ",\"client_id\":\"\",\"timestamp\":" + cb_q(cb_rfc3339(ns, 9)) +
                 ",\"sequence_num\":" + std::to_string(seq) + ",\"events\":[" + events + "]}");
}

std::string CoinbaseAdvancedFake::error_frame(const std::string& message) {
  if (!silent()) ++errors_sent_;
  return ws_text("{\"type\":\"error\",\"message\":" + cb_q(message) + "}");
}

namespace {

void cb_levels(std::string& out, const char* side, const FakeBook::Changes& levels,
               const FakeBook& book, const std::string& time) {
  for (const auto& [p, q] : levels) {
    if (out.back() != '[') out.push_back(',');
    out += "{\"side\":\"" + std::string(side) + "\",\"event_time\":" + cb_q(time) +
           ",\"price_level\":" + cb_q(book.price(p)) + ",\"new_quantity\":" + cb_q(book.qty(q)) +
           "}";
  }
}

std::string cb_l2_event(const char* type, const std::string& product_id, const FakeBook& book,
                        const FakeBook::Changes& bids, const FakeBook::Changes& asks,
                        const std::string& time) {
  std::string out = "{\"type\":\"" + std::string(type) + "\",\"product_id\":" + cb_q(product_id) +
                    ",\"updates\":[";
  cb_levels(out, "bid", bids, book, time);
  cb_levels(out, "offer", asks, book, time);
  return out + "]}";
}

std::string cb_trades_event(const char* type, const std::string& product_id, const FakeBook& book,
                            const std::vector<CoinbaseAdvFakeTrade>& trades) {
  std::string out = "{\"type\":\"" + std::string(type) + "\",\"trades\":[";
  for (const CoinbaseAdvFakeTrade& t : trades) {
    if (out.back() != '[') out.push_back(',');
    out += "{\"trade_id\":" + cb_q(std::to_string(t.id)) + ",\"product_id\":" + cb_q(product_id) +
           ",\"price\":" + cb_q(book.price(t.price)) + ",\"size\":" + cb_q(book.qty(t.size)) +
           ",\"side\":" + (t.buy ? "\"BUY\"" : "\"SELL\"") +
           ",\"time\":" + cb_q(cb_rfc3339(t.time_ns, 6)) + "}";
  }
  return out + "]}";
}

template <class Side>
FakeBook::Changes cb_all(const Side& side) {
  return FakeBook::Changes(side.begin(), side.end());
}

}  // namespace

std::string CoinbaseAdvancedFake::snapshot_frame(Conn& c, const Book& b) {
  const std::string time = cb_rfc3339(server_time_ms() * 1'000'000, 6);
  if (!silent()) ++snapshots_sent_;
  return frame(c, "l2_data",
               cb_l2_event("snapshot", b.product.product_id, b.book, cb_all(b.book.bids),
                           cb_all(b.book.asks), time),
               b.product.product_id);
}

std::string CoinbaseAdvancedFake::trade_snapshot_frame(Conn& c, const Book& b) {
  // Newest first, as the venue lists them.
  const std::vector<CoinbaseAdvFakeTrade> newest(b.tape.rbegin(), b.tape.rend());
  if (!silent()) ++trade_snapshots_sent_;
  // A snapshot of an empty tape names no product: it is numbered with the frames of none.
  return frame(c, "market_trades",
               cb_trades_event("snapshot", b.product.product_id, b.book, newest),
               newest.empty() ? std::string() : b.product.product_id);
}

std::string CoinbaseAdvancedFake::subscriptions_frame(Conn& c) {
  const auto ids = [](const std::vector<Book*>& books) {
    std::string out = "[";
    for (const Book* b : books) out += (out.size() > 1 ? "," : "") + cb_q(b->product.product_id);
    return out + "]";
  };
  std::string subs;
  if (!c.level2.empty()) subs += "\"level2\":" + ids(c.level2);
  if (!c.trades.empty())
    subs += std::string(subs.empty() ? "" : ",") + "\"market_trades\":" + ids(c.trades);
  if (c.user) subs += std::string(subs.empty() ? "" : ",") + "\"user\":" + ids(c.user_products);
  if (c.heartbeats)
    subs += std::string(subs.empty() ? "" : ",") + "\"heartbeats\":[\"heartbeats\"]";
  if (!silent()) ++confirmations_sent_;
  return frame(c, "subscriptions", "{\"subscriptions\":{" + subs + "}}");
}

std::string CoinbaseAdvancedFake::heartbeat_frame(Conn& c) {
  const int64_t ns = server_time_ms() * 1'000'000;
  // Go's time.Time text: "2006-01-02 15:04:05.999999999 +0000 UTC m=+1.000000001".
  std::string t = cb_rfc3339(ns, 9);
  t[10] = ' ';
  t.pop_back();
  char mono[48];
  const int64_t up = static_cast<int64_t>(c.heartbeat_counter + 1) * 1'000'000'000 + 1;
  std::snprintf(mono, sizeof mono, " +0000 UTC m=+%lld.%09lld",
                static_cast<long long>(up / 1'000'000'000),
                static_cast<long long>(up % 1'000'000'000));
  ++c.heartbeat_counter;
  if (!silent()) ++heartbeats_sent_;
  return frame(c, "heartbeats",
               "{\"current_time\":" + cb_q(t + mono) +
                   ",\"heartbeat_counter\":" + std::to_string(c.heartbeat_counter) + "}");
}

std::size_t CoinbaseAdvancedFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now_ns = server_time_ms() * 1'000'000;
  ++steps_;
  const bool trades = due(options_.trade_every);
  for (auto& bp : books_) {
    Book& b = *bp;
    b.changed = b.book.redraw(rng_, options_.levels, b.bid_changes, b.ask_changes);
    b.traded = 0;
    if (!trades) continue;
    const std::size_t n = 1 + fake_random(rng_) % 2;
    for (std::size_t i = 0; i < n; ++i) {
      CoinbaseAdvFakeTrade t;
      t.id = next_trade_id_++;
      t.buy = fake_random(rng_) % 2 == 0;
      // A buyer takes the best offer, a seller the best bid.
      t.price = t.buy ? b.book.asks.begin()->first : b.book.bids.begin()->first;
      t.size = 1 + static_cast<int64_t>(fake_random(rng_) % 9);
      t.time_ns = now_ns + static_cast<int64_t>(i) * 1000;
      b.tape.push_back(t);
      ++b.traded;
    }
    // The tape keeps what a snapshot shows and this step's trades.
    const std::size_t keep =
        std::max(static_cast<std::size_t>(std::max(options_.trade_snapshot, 0)), b.traded);
    if (b.tape.size() > keep) {
      b.tape.erase(b.tape.begin(), b.tape.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  const std::string time = cb_rfc3339(now_ns, 6);
  const bool quiet = silent();
  std::size_t written = 0;
  std::vector<Book*> gapped;
  for (auto& [index, cp] : conns_) {
    Conn& c = *cp;
    if (!servers_.ws().open(index)) continue;
    std::string bytes;
    for (Book* b : c.level2) {
      if (!b->changed) continue;
      if (b->gap && !quiet) {
        c.skip = true;
        gapped.push_back(b);
      }
      bytes += frame(c, "l2_data",
                     cb_l2_event("update", b->product.product_id, b->book, b->bid_changes,
                                 b->ask_changes, time),
                     b->product.product_id);
      if (!quiet) {
        ++written;
        ++updates_sent_;
      }
    }
    for (Book* b : c.trades) {
      if (b->traded == 0) continue;
      const std::vector<CoinbaseAdvFakeTrade> fresh(
          b->tape.end() - static_cast<std::ptrdiff_t>(b->traded), b->tape.end());
      bytes += frame(c, "market_trades",
                     cb_trades_event("update", b->product.product_id, b->book, fresh),
                     b->product.product_id);
      if (!quiet) trades_sent_ += fresh.size();
    }
    send_open(index, bytes);
  }
  for (Book* b : gapped) b->gap = false;
  return written;
}

std::size_t CoinbaseAdvancedFake::send_heartbeats() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [index, c] : conns_) {
    if (!c->heartbeats || !servers_.ws().open(index)) continue;
    send_open(index, heartbeat_frame(*c));
    ++n;
  }
  return n;
}

void CoinbaseAdvancedFake::heartbeat_tick() {
  if (options_.heartbeat_interval_ms <= 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(mu_);
  for (auto& [index, c] : conns_) {
    if (!c->heartbeats || !servers_.ws().open(index) || now < c->next_heartbeat_ms) continue;
    c->next_heartbeat_ms = now + options_.heartbeat_interval_ms;
    send_open(index, heartbeat_frame(*c));
  }
}

bool CoinbaseAdvancedFake::sequence_gap(const std::string& product_id) {
  std::lock_guard lock(mu_);
  if (!product_id.empty()) {
    Book* b = book_of(product_id);
    if (b != nullptr) b->gap = true;
    return b != nullptr;
  }
  for (auto& [index, c] : conns_) {
    if (servers_.ws().open(index)) c->skip = true;
  }
  return true;
}

void CoinbaseAdvancedFake::drop_streams(bool with_reset) {
  drop_links(with_reset ? CoinbaseAdvDrop::Reset : CoinbaseAdvDrop::Close);
}

void CoinbaseAdvancedFake::drop_links(CoinbaseAdvDrop how) {
  if (how == CoinbaseAdvDrop::Close) {
    close_links(1001, "going away");
  } else {
    end_links(how == CoinbaseAdvDrop::Reset);
  }
}

void CoinbaseAdvancedFake::drop_links(CoinbaseAdvRole role, CoinbaseAdvDrop how) {
  const auto which = [&](std::size_t i) {
    std::string path, query;
    split_target(servers_.ws().target(i), path, query);
    return (path == kCbUserPath) == (role == CoinbaseAdvRole::User);
  };
  if (how == CoinbaseAdvDrop::Close) {
    close_links(1001, "going away", which);
  } else {
    end_links(how == CoinbaseAdvDrop::Reset, which);
  }
}

void CoinbaseAdvancedFake::fail_subscribe(int n, const std::string& channel,
                                          const std::string& message) {
  std::lock_guard lock(mu_);
  sub_refusals_.add(channel, n, 429, message);
}

// ---- the channel's requests -------------------------------------------------------------

std::string CoinbaseAdvancedFake::answer(Conn& c, const std::string& text, FakeCall& call) {
  call.method = "WS";
  call.path = "?";
  call.status = 400;
  ++c.requests;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return error_frame("malformed request: not a JSON object");
  }
  std::string_view type, channel;
  if (root["type"].get_string().get(type) != simdjson::SUCCESS ||
      (type != "subscribe" && type != "unsubscribe")) {
    return error_frame("unknown message type");
  }
  call.path = std::string(type);
  const bool on = type == "subscribe";
  if (root["channel"].get_string().get(channel) != simdjson::SUCCESS) {
    return error_frame("failure to " + call.path + ": channel required");
  }
  call.params = "channel=" + std::string(channel);
  // The user path serves the user channel, the market-data one the public channels.
  const bool level2 = !c.user_path && channel == "level2";
  const bool trades = !c.user_path && channel == "market_trades";
  const bool user = c.user_path && channel == "user";
  const bool beats = channel == "heartbeats";
  if (!level2 && !trades && !user && !beats) {
    return error_frame("failure to " + call.path + ": unknown channel " + std::string(channel));
  }
  std::vector<Book*> wanted;
  simdjson::dom::array ids;
  const bool listed = root["product_ids"].get_array().get(ids) == simdjson::SUCCESS;
  std::string names;
  if (listed) {
    for (const simdjson::dom::element e : ids) {
      std::string_view id;
      if (e.get_string().get(id) != simdjson::SUCCESS) {
        return error_frame("failure to " + call.path + ": product_ids must be strings");
      }
      names += (names.empty() ? "" : ",") + std::string(id);
      Book* b = book_of(std::string(id));
      if (b == nullptr && !beats) {
        call.params += "&product_ids=" + names;
        return error_frame("failure to " + call.path + ": unknown product " + std::string(id));
      }
      if (b != nullptr && std::find(wanted.begin(), wanted.end(), b) == wanted.end()) {
        wanted.push_back(b);
      }
    }
  }
  if (!names.empty()) call.params += "&product_ids=" + names;
  simdjson::dom::element jwt;
  std::string_view token;
  if (root["jwt"].get(jwt) == simdjson::SUCCESS) {
    call.params += "&jwt=1";
    if (jwt.get_string().get(token) != simdjson::SUCCESS) token = {};
  }
  if (!beats && !user && wanted.empty()) {
    return error_frame("failure to " + call.path + ": product_ids required for " +
                       std::string(channel));
  }
  if (on) {
    int code = 0;
    std::string message;
    if (sub_refusals_.take(std::string(channel), code, message)) {
      call.status = code;
      return error_frame(message);
    }
  }
  call.status = 200;
  std::string out;
  if (user) {
    out = hold_user(c, wanted, on, std::string(token), call);
    if (call.status != 200) return out;
  } else if (beats) {
    if (on && !c.heartbeats) {
      c.next_heartbeat_ms = 0;  // the first one at the service thread's next turn
    }
    c.heartbeats = on;
  } else {
    std::vector<Book*>& held = level2 ? c.level2 : c.trades;
    for (Book* b : wanted) {
      const auto it = std::find(held.begin(), held.end(), b);
      if (!on) {
        if (it != held.end()) held.erase(it);
        continue;
      }
      if (it != held.end()) continue;  // held already: nothing new
      held.push_back(b);
      out += level2 ? snapshot_frame(c, *b) : trade_snapshot_frame(c, *b);
    }
  }
  return out + subscriptions_frame(c);
}

void CoinbaseAdvancedFake::service_once() {
  {
    std::vector<FakeCall> upgrades;
    {
      std::lock_guard lock(upgrade_mu_);
      upgrades.swap(upgrade_calls_);
    }
    std::lock_guard lock(mu_);
    for (FakeCall& call : upgrades) calls_.add(std::move(call));
  }
  take_requests(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.index = i;
        std::string path, query;
        split_target(servers_.ws().target(i), path, query);
        c.user_path = path == kCbUserPath;
      },
      [this](Conn& c, const std::string& text, FakeCall& call) { return answer(c, text, call); },
      [](std::size_t) {});
  heartbeat_tick();
}

std::vector<CoinbaseAdvStreamConn> CoinbaseAdvancedFake::stream_connections() const {
  return stream_rows<CoinbaseAdvStreamConn>(
      servers_.ws(), mu_, conns_, [](const Conn& from, CoinbaseAdvStreamConn& c) {
        for (const Book* b : from.level2) c.channels.push_back("level2:" + b->product.product_id);
        for (const Book* b : from.trades) {
          c.channels.push_back("market_trades:" + b->product.product_id);
        }
        if (from.user && from.user_products.empty()) c.channels.push_back("user");
        for (const Book* b : from.user ? from.user_products : std::vector<Book*>{}) {
          c.channels.push_back("user:" + b->product.product_id);
        }
        if (from.heartbeats) c.channels.push_back("heartbeats");
        c.role = from.user_path ? CoinbaseAdvRole::User : CoinbaseAdvRole::Md;
        c.next_sequence = from.next_seq;
        c.heartbeats = from.heartbeat_counter;
        c.requests = from.requests;
      });
}

std::size_t CoinbaseAdvancedFake::open_links() const { return count_open(stream_connections()); }

std::size_t CoinbaseAdvancedFake::open_channels() const {
  return count_open_channels(stream_connections());
}

}  // namespace quovix::test
