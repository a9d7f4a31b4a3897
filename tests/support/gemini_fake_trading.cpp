// The loopback Gemini exchange's account: the signed REST paths, the order socket's requests
// and account streams, matching against the books, fills, balances, positions, funding and
// the heartbeat. Everything here runs under mu_.

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/gemini_fake.hpp"
#include "support/gemini_fake_internal.hpp"

namespace quovix::test {

namespace {

int64_t gm_abs(int64_t v) { return v < 0 ? -v : v; }

// A whole number member given as a JSON integer or a digit string; false otherwise.
bool gm_int(const simdjson::dom::element& e, const char* key, int64_t& out) {
  // A missing member, an empty text or one over 18 characters returns false with out untouched.
  // The length cap keeps strtoll in range, since any 18 digits fit an int64_t.
  bool found = false;
  const std::string text = gm_text(e, key, &found);
  if (!found || text.empty() || text.size() > 18) return false;
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  // strtoll stops at the first character it can't use, so "250" ends on the terminator and passes,
  // while "25x" stops at 'x' and fails.
  return *end == '\0';
}

}  // namespace

// ---- REST -------------------------------------------------------------------------------

FakeReply GeminiFake::signed_route(const Signed& s, const std::string& path,
                                   const std::string& query, int64_t now) {
  Account& a = *account_;
  // The first signed request of any kind starts the heartbeat clock. After that only /v1/heartbeat
  // restarts it, so other signed traffic doesn't keep the orders alive.
  if (!a.seen_signed && a.heartbeat_required) a.heartbeat.arm(options_.heartbeat_timeout_s, now);
  a.seen_signed = true;
  if (path == "/v1/heartbeat") {
    ++a.heartbeats;
    if (a.heartbeat_required) a.heartbeat.arm(options_.heartbeat_timeout_s, now);
    return fake_json_reply("{\"result\":\"ok\"}");
  }
  if (path == "/v1/orders") return orders_reply();
  if (path == "/v1/positions") return positions_reply();
  if (path == "/v1/balances") return balances_reply();
  if (path == "/v1/margin") return margin_reply(s);
  if (path == "/v1/order/cancel") return cancel_reply(s, now);
  // Both paths cancel the account's open orders alike; no session is told apart here.
  if (path == "/v1/order/cancel/session" || path == "/v1/order/cancel/all") {
    return cancel_session_reply(now);
  }
  if (path == "/v1/mytrades") return mytrades_reply(s);
  // Every path not matched above ends here as a funding query, so a new route needs its own test
  // before this line.
  return funding_reply(query);
}

std::string GeminiFake::order_json(const GeminiFakeOrder& o) const {
  // The average price is notional over executed, both in 1e-8 units, so the notional is scaled up
  // by 1e8 before dividing. That product leaves int64_t once the notional passes about 922 units,
  // hence __int128. With 2 executed for a notional of 300 the result is 150; with nothing executed
  // it is 0, which also avoids the division by zero.
  const int64_t avg =
      o.executed > 0
          ? static_cast<int64_t>(static_cast<__int128>(o.notional) * 100'000'000 / o.executed)
          : 0;
  // GTC has no entry, so such an order reports an empty options list. A market order shows
  // immediate-or-cancel, because place stores its time in force as IOC.
  std::string options;
  if (o.tif == "IOC") options = "\"immediate-or-cancel\"";
  if (o.tif == "FOK") options = "\"fill-or-kill\"";
  if (o.tif == "MOC") options = "\"maker-or-cancel\"";
  const std::string id = std::to_string(o.id);
  // A rejected order is reported as not cancelled, since only the status "canceled" sets that
  // flag. Once an order is closed its remaining amount reads 0 even if it was cancelled part
  // filled; the unfilled part is original_amount less executed_amount.
  std::string out = "{\"order_id\":" + gm_q(id) + ",\"id\":" + gm_q(id) +
                    ",\"symbol\":" + gm_q(o.symbol) +
                    ",\"exchange\":\"gemini\",\"avg_execution_price\":" + gm_q(fake_dec(avg)) +
                    ",\"side\":" + (o.buy ? "\"buy\"" : "\"sell\"") +
                    ",\"type\":" + (o.market ? "\"exchange market\"" : "\"exchange limit\"") +
                    ",\"timestamp\":" + gm_q(std::to_string(o.time_ms / 1000)) +
                    ",\"timestampms\":" + std::to_string(o.time_ms) +
                    ",\"is_live\":" + (o.open() ? "true" : "false") +
                    ",\"is_cancelled\":" + (o.status == "canceled" ? "true" : "false") +
                    ",\"is_hidden\":false,\"was_forced\":false,\"executed_amount\":" +
                    gm_q(fake_dec(o.executed)) +
                    ",\"remaining_amount\":" + gm_q(fake_dec(o.open() ? o.left() : 0));
  if (!o.client_order_id.empty()) out += ",\"client_order_id\":" + gm_q(o.client_order_id);
  return out + ",\"options\":[" + options + "],\"price\":" + gm_q(fake_dec(o.price)) +
         ",\"original_amount\":" + gm_q(fake_dec(o.quantity)) + "}";
}

FakeReply GeminiFake::orders_reply() const {
  std::string out = "[";
  for (const auto& [id, o] : account_->orders) {
    if (!o.open()) continue;
    // The opening bracket already counts as one character, so a longer string means a row came
    // before and a comma is due. The other list replies use the same test.
    if (out.size() > 1) out.push_back(',');
    out += order_json(o);
  }
  return fake_json_reply(out + "]");
}

FakeReply GeminiFake::positions_reply() const {
  std::string out = "[";
  // Walking the books rather than the positions gives the rows the order of books_ and puts the
  // matching mark price at hand. Spot symbols and positions back at zero are left out.
  for (const auto& bp : books_) {
    const auto it = account_->positions.find(bp->sym.symbol);
    if (!bp->sym.perpetual || it == account_->positions.end() || it->second.quantity == 0) {
      continue;
    }
    const GeminiFakePosition& p = it->second;
    const int64_t mark = bp->mid_e8();
    if (out.size() > 1) out.push_back(',');
    // Quantity is signed, so one formula serves both sides: a short of -2 opened at 100 with the
    // mark at 90 gives -2 * (90 - 100) = 20 of unrealised profit.
    out += "{\"symbol\":" + gm_q(bp->sym.symbol) +
           ",\"instrument_type\":\"perp\",\"quantity\":" + gm_q(fake_dec(p.quantity)) +
           ",\"notional_value\":" + gm_q(fake_dec(fake_mul(p.quantity, mark))) +
           ",\"realised_pnl\":" + gm_q(fake_dec(p.realised)) +
           ",\"unrealised_pnl\":" + gm_q(fake_dec(fake_mul(p.quantity, mark - p.average_cost))) +
           ",\"average_cost\":" + gm_q(fake_dec(p.average_cost)) +
           ",\"mark_price\":" + gm_q(fake_dec(mark)) + "}";
  }
  return fake_json_reply(out + "]");
}

// Sums what the open limit orders hold back in one currency. It is worked out afresh from the
// orders on each call, so a fill or a cancel frees its share just by changing the order, and there
// is no stored reservation to keep in step. The caller must hold mu_.
int64_t GeminiFake::locked_amount(const std::string& currency) const {
  int64_t sum = 0;
  for (const auto& [id, o] : account_->orders) {
    // Market orders have no limit price to reserve against, so they hold nothing.
    if (!o.open() || o.market) continue;
    const Book* b = book_of(o.symbol);
    if (b == nullptr) continue;
    if (b->sym.perpetual) {
      // A perpetual order locks margin in the quote currency whichever side it is on: 2 at 100
      // with leverage 4 locks 50. On spot, the same buy locks 200 of the quote and the same sell
      // locks 2 of the base. Fees are not part of the lock.
      if (b->sym.quote == currency) sum += fake_mul(o.left(), o.price) / options_.leverage;
    } else if (o.buy && b->sym.quote == currency) {
      sum += fake_mul(o.left(), o.price);
    } else if (!o.buy && b->sym.base == currency) {
      sum += o.left();
    }
  }
  return sum;
}

FakeReply GeminiFake::balances_reply() const {
  std::string out = "[";
  for (const auto& [currency, amount] : account_->amounts) {
    // A funding debit can take the amount below what open orders lock, so the difference is held
    // at zero instead of being reported as negative.
    const std::string available = fake_dec(std::max<int64_t>(amount - locked_amount(currency), 0));
    if (out.size() > 1) out.push_back(',');
    out += "{\"type\":\"exchange\",\"currency\":" + gm_q(currency) +
           ",\"amount\":" + gm_q(fake_dec(amount)) + ",\"available\":" + gm_q(available) +
           ",\"availableForWithdrawal\":" + gm_q(available) + "}";
  }
  return fake_json_reply(out + "]");
}

FakeReply GeminiFake::margin_reply(const Signed& s) const {
  if (!options_.derivatives) {
    return error_reply(400, "AccountNotOfTypeRequired",
                       "This endpoint requires a derivatives account");
  }
  const std::string symbol = gm_text(s.root, "symbol");
  const Book* b = book_of(symbol);
  if (b == nullptr || !b->sym.perpetual) {
    return error_reply(400, "InvalidSymbol",
                       "Supplied value '" + symbol + "' is not a valid perpetual symbol");
  }
  // Margin is pooled per collateral currency: the symbol asked for only selects its quote
  // currency, and every perpetual position with that quote is counted below.
  const std::string& collateral = b->sym.quote;
  const auto held = account_->amounts.find(collateral);
  int64_t assets = held == account_->amounts.end() ? 0 : held->second;
  // Open orders come first into the initial margin; the positions are added in the loop.
  int64_t initial = locked_amount(collateral);
  int64_t notional = 0;
  for (const auto& bp : books_) {
    const auto it = account_->positions.find(bp->sym.symbol);
    if (!bp->sym.perpetual || bp->sym.quote != collateral || it == account_->positions.end()) {
      continue;
    }
    const int64_t mark = bp->mid_e8();
    // Unrealised profit or loss counts as assets. With 1000 of collateral, no open orders,
    // leverage 10 and a long of 2 from 100 marked at 110, assets are 1020, notional 220, initial
    // margin 22, available margin 998 and the maintenance limit 11.
    assets += fake_mul(it->second.quantity, mark - it->second.average_cost);
    // Absolute values make a short add to the notional and the margin instead of offsetting a long
    // in another symbol.
    notional += gm_abs(fake_mul(it->second.quantity, mark));
    initial += gm_abs(fake_mul(it->second.quantity, mark)) / options_.leverage;
  }
  return fake_json_reply(
      "{\"margin_assets_value\":" + gm_q(fake_dec(assets)) + ",\"initial_margin\":" +
      gm_q(fake_dec(initial)) + ",\"available_margin\":" + gm_q(fake_dec(assets - initial)) +
      ",\"margin_maintenance_limit\":" + gm_q(fake_dec(initial / 2)) +
      ",\"leverage\":" + gm_q(std::to_string(options_.leverage)) +
      ",\"notional_value\":" + gm_q(fake_dec(notional)) + ",\"estimated_liquidation_price\":\"0\"" +
      ",\"initial_margin_positions\":" + gm_q(fake_dec(initial)) +
      ",\"reserved_margin\":\"0\",\"buying_power\":" + gm_q(fake_dec(assets - initial)) +
      ",\"selling_power\":" + gm_q(fake_dec(assets - initial)) + "}");
}

FakeReply GeminiFake::cancel_reply(const Signed& s, int64_t now) {
  const std::string ref = gm_text(s.root, "order_id");
  const auto it = account_->orders.find(std::strtoull(ref.c_str(), nullptr, 10));
  if (ref.empty() || it == account_->orders.end()) {
    return error_reply(400, "OrderNotFound", "Order " + ref + " not found");
  }
  // Cancelling an order that is already closed is no error here: the reply shows its current state
  // and nothing is pushed. The socket's cancel_request refuses the same case with OrderNotFound.
  if (it->second.open()) cancel_order(it->second, "Requested", now);
  return fake_json_reply(order_json(it->second));
}

FakeReply GeminiFake::cancel_session_reply(int64_t now) {
  std::string ids;
  // cancel_order changes the order in place and leaves the map's entries alone, so it can be
  // called while iterating.
  for (auto& [id, o] : account_->orders) {
    if (!o.open()) continue;
    cancel_order(o, "Requested", now);
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  return fake_json_reply("{\"result\":\"ok\",\"details\":{\"cancelledOrders\":[" + ids +
                         "],\"cancelRejects\":[]}}");
}

FakeReply GeminiFake::mytrades_reply(const Signed& s) const {
  bool has_symbol = false;
  const std::string symbol = gm_text(s.root, "symbol", &has_symbol);
  // The symbol is optional and its absence means all symbols, but one that names no book is
  // refused instead of giving an empty list.
  if (has_symbol && book_of(symbol) == nullptr) {
    return error_reply(400, "InvalidSymbol",
                       "Supplied value '" + symbol + "' is not a valid symbol");
  }
  int64_t since = 0;
  // Values under 1e11 are read as seconds and scaled to milliseconds: 1'700'000'000 becomes
  // 1'700'000'000'000, while a value already in milliseconds is kept.
  if (gm_int(s.root, "timestamp", since) && since < 100'000'000'000) since *= 1000;
  int64_t limit = 50;
  if (gm_int(s.root, "limit_trades", limit)) limit = std::clamp<int64_t>(limit, 1, 500);
  std::vector<const GeminiFakeTrade*> rows;
  for (const GeminiFakeTrade& t : account_->trades) {
    // Trades are stored in the order they happened, so the limit keeps the oldest ones at or after
    // the timestamp. The rows are then written newest first: trades 1, 2, 3 with a limit of 2 come
    // back as 2, 1. A client pages forward by raising the timestamp.
    if (static_cast<int64_t>(rows.size()) == limit) break;
    if (t.time_ms >= since && (!has_symbol || same_nocase(t.symbol, symbol))) rows.push_back(&t);
  }
  std::string out = "[";
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
    const GeminiFakeTrade& t = **r;
    if (out.size() > 1) out.push_back(',');
    out += "{\"price\":" + gm_q(fake_dec(t.price)) + ",\"amount\":" + gm_q(fake_dec(t.amount)) +
           ",\"timestamp\":" + std::to_string(t.time_ms / 1000) +
           ",\"timestampms\":" + std::to_string(t.time_ms) +
           ",\"type\":" + (t.buy ? "\"Buy\"" : "\"Sell\"") +
           ",\"aggressor\":" + (t.aggressor ? "true" : "false") +
           ",\"fee_currency\":" + gm_q(t.fee_currency) +
           ",\"fee_amount\":" + gm_q(fake_dec(t.fee)) + ",\"tid\":" + std::to_string(t.tid) +
           ",\"order_id\":" + gm_q(std::to_string(t.order_id)) +
           (t.client_order_id.empty() ? "" : ",\"client_order_id\":" + gm_q(t.client_order_id)) +
           ",\"exchange\":\"gemini\",\"is_auction_fill\":false,\"is_clearing_fill\":false," +
           "\"symbol\":" + gm_q(gm_upper(t.symbol)) + "}";
  }
  return fake_json_reply(out + "]");
}

FakeReply GeminiFake::funding_reply(const std::string& query) const {
  bool has_to = false;
  const int64_t since = std::strtoll(query_param(query, "since").c_str(), nullptr, 10);
  const int64_t to = std::strtoll(query_param(query, "to", &has_to).c_str(), nullptr, 10);
  std::string out = "[";
  for (const GeminiFakeFunding& f : account_->fundings) {
    // The window includes since and excludes to, so adjoining windows return no payment twice.
    // Without a to parameter it has no upper end.
    if (f.time_ms < since || (has_to && f.time_ms >= to)) continue;
    if (out.size() > 1) out.push_back(',');
    // The value is written without a sign and the action carries the direction: -5 becomes a Debit
    // of 5. A zero payment counts as a Credit.
    out += "{\"hourlyFundingTransfer\":{\"eventType\":\"Hourly Funding Transfer\",\"timestamp\":" +
           std::to_string(f.time_ms) + ",\"assetCode\":" + gm_q(f.asset) +
           ",\"action\":" + (f.amount < 0 ? "\"Debit\"" : "\"Credit\"") +
           ",\"quantity\":{\"currency\":" + gm_q(f.asset) +
           ",\"value\":" + gm_q(fake_dec(gm_abs(f.amount))) +
           "},\"instrumentSymbol\":" + gm_q(gm_upper(f.symbol)) + "}}";
  }
  return fake_json_reply(out + "]");
}

// ---- the order socket -------------------------------------------------------------------

std::string GeminiFake::answer_order(Conn& c, const std::string& id, const std::string& method,
                                     const simdjson::dom::element& root, int64_t now,
                                     FakeCall& call) {
  // The checks run in a fixed order: authentication, the shape of params, then the scripted
  // failure. A request stopped by the first two neither adds to c.requests nor uses up a scripted
  // failure.
  if (!c.authed) {
    call.status = 401;
    return gm_error(id, 401, -1002, "Unauthorized: " + method + " needs an authenticated session");
  }
  simdjson::dom::element params;
  if (root["params"].get(params) != simdjson::SUCCESS || !params.is_object()) {
    call.status = 400;
    return gm_error(id, 400, -1102, "params must be an object");
  }
  ++c.requests;
  call.params += "&" + fake_json_params(simdjson::minify(params));
  Account& a = *account_;
  // A scripted failure answers before the order is looked at, so it creates or cancels nothing.
  // Placements and cancels draw on the same count.
  if (a.fail_n > 0) {
    --a.fail_n;
    call.status = a.fail_status;
    return gm_error(id, a.fail_status, a.fail_code, a.fail_msg);
  }
  // Anything but order.place is handled as a cancel, so the caller has to pass only the order
  // methods.
  return method == "order.place" ? place(c, id, params, now, call)
                                 : cancel_request(id, params, now, call);
}

std::string GeminiFake::place(Conn& c, const std::string& id, const simdjson::dom::element& params,
                              int64_t now, FakeCall& call) {
  // Every refusal built here leaves before an id is taken or an order stored, so it leaves no
  // trace in the account and pushes nothing.
  const auto refuse = [&](int code, const std::string& msg) {
    call.status = 400;
    return gm_error(id, 400, code, msg);
  };
  const Book* b = book_of(gm_text(params, "symbol"));
  if (b == nullptr) return refuse(-1121, "InvalidSymbol");
  const std::string side = gm_text(params, "side");
  const std::string type = gm_text(params, "type");
  bool has_tif = false;
  std::string tif = gm_text(params, "timeInForce", &has_tif);
  if (!has_tif) tif = "GTC";
  if ((side != "BUY" && side != "SELL") || (type != "LIMIT" && type != "MARKET") ||
      (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "MOC")) {
    return refuse(-1102, "Invalid side, type or timeInForce");
  }
  GeminiFakeOrder o;
  // The symbol's tick_size is the quantity step and its quote_increment the price step; the two
  // are easy to swap. With a step of 0.01, which is 1'000'000 in 1e-8 units, a quantity of 0.015
  // leaves a remainder of 500'000 and is refused.
  const int64_t step = e8(b->sym.tick_size);
  const int64_t tick = e8(b->sym.quote_increment);
  // The order of the tests matters: the quantity must have parsed before it is compared, and a
  // step of zero skips the modulo, which would otherwise divide by zero.
  if (!gm_e8(params, "quantity", o.quantity) || o.quantity <= 0 ||
      (step > 0 && o.quantity % step != 0) || o.quantity < e8(b->sym.min_order_size)) {
    return refuse(-1013, "InvalidQuantity");
  }
  o.market = type == "MARKET";
  if (!o.market &&
      (!gm_e8(params, "price", o.price) || o.price <= 0 || (tick > 0 && o.price % tick != 0))) {
    return refuse(-1013, "InvalidPrice");
  }
  Account& a = *account_;
  o.id = a.next_order_id++;
  o.symbol = b->sym.symbol;
  o.client_order_id = gm_text(params, "clientOrderId");
  o.buy = side == "BUY";
  // A market order is IOC whatever the request said, so take_book cancels the part the book can't
  // fill and the order never rests.
  o.tif = o.market ? "IOC" : tif;
  o.status = "open";
  o.conn = c.index;
  o.time_ms = now;
  call.status = 200;
  // The reply says NEW and 200 before the order's fate is decided. A rejection, fill or cancel
  // reaches the client only through the order stream.
  const std::string reply =
      gm_reply(id, 200,
               "{\"orderId\":" + gm_q(std::to_string(o.id)) +
                   ",\"clientOrderId\":" + gm_q(o.client_order_id) +
                   ",\"symbol\":" + gm_q(gm_upper(o.symbol)) + ",\"status\":\"NEW\"}");
  std::string reject;
  // A scripted rejection is used up by the next valid order whether or not the account could pay
  // for it.
  if (a.reject_n > 0) {
    --a.reject_n;
    reject = a.reject_reason;
  } else if (!affordable(o)) {
    reject = "InsufficientFunds";
  }
  // From here on the work is done on the stored copy, so that fills and cancels change the order
  // that later queries see.
  GeminiFakeOrder& placed = a.orders[o.id] = o;
  if (!reject.empty()) {
    // The status is set before the frame is built because order_update reads it to report nothing
    // left open.
    placed.status = "rejected";
    placed.reason = reject;
    push_order(order_update(placed, "REJECTED", nullptr, now));
    return reply;
  }
  // NEW is queued ahead of take_book so that the client sees the order open before any fill or
  // cancel of it.
  push_order(order_update(placed, "NEW", nullptr, now));
  take_book(placed, now);
  // An order that simply rests has produced no balance frame yet, although it now locks funds.
  // This push reports that lock.
  push_balances(now);
  return reply;
}

std::string GeminiFake::cancel_request(const std::string& id, const simdjson::dom::element& params,
                                       int64_t now, FakeCall& call) {
  const std::string ref = gm_text(params, "orderId");
  const auto it = account_->orders.find(std::strtoull(ref.c_str(), nullptr, 10));
  // A closed order is refused just like an unknown one, so a cancel that loses the race against a
  // fill gets OrderNotFound.
  if (ref.empty() || it == account_->orders.end() || !it->second.open()) {
    call.status = 400;
    return gm_error(id, 400, -2011, "OrderNotFound");
  }
  call.status = 200;
  const std::string reply =
      gm_reply(id, 200, "{\"orderId\":" + gm_q(ref) + ",\"status\":\"CANCELED\"}");
  cancel_order(it->second, "Requested", now);
  return reply;
}

// ---- matching -----------------------------------------------------------------------------

bool GeminiFake::affordable(const GeminiFakeOrder& o) const {
  const Book* b = book_of(o.symbol);
  // Perpetual orders are accepted without a margin check; only spot orders are held to the
  // balance.
  if (b == nullptr || b->sym.perpetual) return true;
  // What is free is the amount less what other open orders lock. It isn't held at zero, so an
  // overcommitted currency gives a negative figure and refuses every order.
  const auto free = [&](const std::string& currency) {
    const auto it = account_->amounts.find(currency);
    return (it == account_->amounts.end() ? 0 : it->second) - locked_amount(currency);
  };
  if (!o.buy) return o.quantity <= free(b->sym.base);
  // A market buy has no limit price, so its cost is estimated from the book's touch. Deeper levels
  // it may go on to take aren't counted.
  const int64_t price = o.market ? b->book.touch_e8(false) : o.price;
  const int64_t cost = fake_mul(o.quantity, price);
  // The taker fee has to be covered too: 2 at 100 with a fee rate of 0.1% needs 200.2 of the
  // quote.
  return cost + fake_mul(cost, account_->taker_fee) <= free(b->sym.quote);
}

void GeminiFake::take_book(GeminiFakeOrder& o, int64_t now) {
  // An order's symbol is copied from a book that place found, so the lookup can't come back null
  // here.
  const Book& b = *book_of(o.symbol);
  const int64_t tick = fake_unit_e8(b.book.tick);
  const int64_t step = fake_unit_e8(b.book.step);
  std::vector<std::pair<int64_t, int64_t>> levels;  // price, quantity (1e-8)
  int64_t available = 0;
  // Converts one book level from whole ticks and steps to 1e-8 units and collects it. It returns
  // false at the first price beyond the limit; as the levels run from best to worst, the ones
  // after it can't match either. Market orders accept every level.
  const auto add = [&](int64_t ticks, int64_t steps) {
    const int64_t price = ticks * tick;
    if (!o.market && (o.buy ? price > o.price : price < o.price)) return false;
    levels.emplace_back(price, steps * step);
    available += steps * step;
    return true;
  };
  if (o.buy) {
    for (const auto& [p, q] : b.book.asks) {
      if (!add(p, q)) break;
    }
  } else {
    for (const auto& [p, q] : b.book.bids) {
      if (!add(p, q)) break;
    }
  }
  // The reachable levels are gathered before anything is filled, so MOC and FOK can still cancel
  // with no fill made. A single reachable level is enough to stop a maker-only order.
  if (o.tif == "MOC" && !levels.empty()) {
    cancel_order(o, "MakerOrCancelWouldTake", now);
    return;
  }
  if (o.tif == "FOK" && available < o.left()) {
    cancel_order(o, "FillOrKillWouldNotFill", now);
    return;
  }
  // Take a buy of 5 limited to 101 against asks of 2 at 100, 2 at 101 and 9 at 102. It fills 2 at
  // 100 and 2 at 101, and the last 1 rests under GTC or is cancelled under IOC. FOK would have
  // been cancelled above, as only 4 are within reach. The fills don't reduce the book's own sizes.
  for (const auto& [price, qty] : levels) {
    if (o.left() <= 0) break;
    book_fill(o, std::min(qty, o.left()), price, true, now, account_->report_fills);
  }
  if (o.open() && (o.tif == "IOC" || o.tif == "FOK")) {
    cancel_order(o, "ImmediateOrCancelWouldPost", now);
  }
}

// Books one fill everywhere it counts: the order, the trade list, the position or spot balances
// and, if reported, the streams. The caller must pass an open order and a quantity no larger than
// what it has left.
void GeminiFake::book_fill(GeminiFakeOrder& o, int64_t qty, int64_t price, bool taker, int64_t now,
                           bool report) {
  Account& a = *account_;
  const Book& b = *book_of(o.symbol);
  const int64_t notional = fake_mul(qty, price);
  // Executed is raised first because the trade's left, the filled status and the pushed state are
  // all read from the order after this fill.
  o.executed += qty;
  o.notional += notional;
  GeminiFakeTrade t;
  t.tid = a.next_tid++;
  t.order_id = o.id;
  t.symbol = o.symbol;
  t.client_order_id = o.client_order_id;
  t.buy = o.buy;
  t.aggressor = taker;
  t.price = price;
  t.amount = qty;
  t.fee = fake_mul(notional, taker ? a.taker_fee : a.maker_fee);
  t.fee_currency = b.sym.quote;
  t.time_ms = now;
  t.reported = report;
  t.left = o.left();
  // A perpetual fill moves no notional: the quote balance changes only by the realised result less
  // the fee. A spot fill swaps the two currencies, so a buy of 2 at 100 with a fee of 0.2 adds 2
  // of the base and takes 200.2 of the quote, while the sell takes 2 and adds 199.8.
  if (b.sym.perpetual) {
    GeminiFakePosition& p = a.positions[o.symbol];
    // Sells go in as a negative quantity, matching the position's sign, so the same call opens,
    // reduces or turns a position.
    const int64_t realised =
        fake_position_fill(p.quantity, p.average_cost, o.buy ? qty : -qty, price);
    p.realised += realised - t.fee;
    a.amounts[b.sym.quote] += realised - t.fee;
  } else {
    a.amounts[b.sym.base] += o.buy ? qty : -qty;
    a.amounts[b.sym.quote] += (o.buy ? -notional : notional) - t.fee;
  }
  // This comes before the pushes, since both the order frame and the locked amounts depend on
  // whether the order is still open.
  if (o.left() == 0) o.status = "filled";
  a.trades.push_back(t);
  // An unreported fill has already changed the order, trades and balances. The streams stay quiet
  // about it, so a client learns of it from the REST replies.
  if (report) {
    push_order(
        order_update(o, o.left() == 0 ? "FILLED" : "PARTIALLY_FILLED", &a.trades.back(), now));
    push_balances(now);
  }
}

// Doesn't test whether the order is still open, so callers do that first. The executed part stays
// as it was. The status must change before the two pushes: order_update then shows nothing left
// and push_balances shows the lock released.
void GeminiFake::cancel_order(GeminiFakeOrder& o, const std::string& reason, int64_t now) {
  o.status = "canceled";
  o.reason = reason;
  push_order(order_update(o, "CANCELED", nullptr, now));
  push_balances(now);
}

// A resting order the book crosses fills at its own price as maker, up to the touch's size.
void GeminiFake::cross_resting(int64_t now) {
  for (auto& [id, o] : account_->orders) {
    // Orders come up in the map's order, and each is measured against the full touch, because a
    // fill takes nothing off the book.
    if (!o.open() || o.market) continue;
    const Book& b = *book_of(o.symbol);
    // Both iterators are dereferenced directly, so each side of the book must hold at least one
    // level when this runs.
    const auto& touch = o.buy ? *b.book.asks.begin() : *b.book.bids.begin();
    const int64_t price = touch.first * fake_unit_e8(b.book.tick);
    // A buy waits while the best ask is above its limit, a sell while the best bid is below its
    // limit; an equal price fills.
    if (o.buy ? price > o.price : price < o.price) continue;
    const int64_t size = touch.second * fake_unit_e8(b.book.step);
    // With a buy of 5 resting at 100 and the ask falling to 99 with size 3, this fills 3 at 100
    // and leaves 2 resting, to be tried again at the next crossing.
    book_fill(o, std::min(size, o.left()), o.price, false, now, account_->report_fills);
  }
}

// The index is the one place recorded in o.conn, so orders placed over other connections stay
// open.
void GeminiFake::end_connection_orders(std::size_t index, int64_t now) {
  for (auto& [id, o] : account_->orders) {
    if (o.open() && o.conn == index) cancel_order(o, "CancelOnDisconnect", now);
  }
}

void GeminiFake::account_tick(int64_t now) {
  Account& a = *account_;
  // A lapse cancels the open orders of the whole account, whichever connection placed them.
  if (!a.heartbeat.lapse(now)) return;
  for (auto& [id, o] : a.orders) {
    if (o.open()) cancel_order(o, "HeartbeatExpired", now);
  }
}

// Looks only among open orders. An empty ref picks the first one; otherwise the ref may be the
// exchange's id or the client's, and if several match, the last one visited wins. The pointer
// leads into the account's map, so it is to be used only while mu_ is held.
GeminiFakeOrder* GeminiFake::order_of(const std::string& ref) {
  GeminiFakeOrder* found = nullptr;
  for (auto& [id, o] : account_->orders) {
    if (!o.open()) continue;
    if (ref.empty()) return &o;
    if (std::to_string(id) == ref || o.client_order_id == ref) found = &o;
  }
  return found;
}

// ---- pushes -------------------------------------------------------------------------------

std::string GeminiFake::order_update(const GeminiFakeOrder& o, const std::string& state,
                                     const GeminiFakeTrade* fill, int64_t now) const {
  // The clock is in milliseconds and the stream's times are in nanoseconds, hence the factor of
  // 1'000'000.
  const std::string ns = std::to_string(now * 1'000'000);
  // The state comes from the caller, since PARTIALLY_FILLED isn't a status the order itself holds.
  // With a fill, "Z" is that fill's amount; without one it is the total executed. So an order of 5
  // with 2 filled and then cancelled reports "z" 0 and "Z" 2.
  std::string out =
      "{\"e\":\"orderUpdate\",\"E\":" + ns + ",\"T\":" + ns + ",\"s\":" + gm_q(gm_upper(o.symbol)) +
      ",\"c\":" + gm_q(o.client_order_id) + ",\"i\":" + gm_q(std::to_string(o.id)) +
      ",\"S\":" + (o.buy ? "\"BUY\"" : "\"SELL\"") +
      ",\"o\":" + (o.market ? "\"MARKET\"" : "\"LIMIT\"") + ",\"f\":" + gm_q(o.tif) +
      ",\"p\":" + gm_q(fake_dec(o.price)) + ",\"q\":" + gm_q(fake_dec(o.quantity)) +
      ",\"X\":" + gm_q(state) +
      ",\"z\":" + gm_q(fake_dec(o.status == "open" || fill != nullptr ? o.left() : 0)) +
      ",\"Z\":" + gm_q(fake_dec(fill != nullptr ? fill->amount : o.executed));
  if (!o.reason.empty() && fill == nullptr) out += ",\"r\":" + gm_q(o.reason);
  if (fill != nullptr) {
    // "m" says whether the order was the maker, so it is the reverse of the trade's aggressor
    // flag.
    out += ",\"L\":" + gm_q(fake_dec(fill->price)) + ",\"t\":" + gm_q(std::to_string(fill->tid)) +
           ",\"n\":" + gm_q(fake_dec(fill->fee)) + ",\"N\":" + gm_q(fill->fee_currency) +
           ",\"m\":" + (fill->aggressor ? "false" : "true");
  }
  return ws_text(out + "}");
}

void GeminiFake::push_order(const std::string& frame) {
  for (const auto& [index, c] : conns_) {
    if (!c->orders || !servers_.ws().open(index)) continue;
    // Frames are queued here and sent by flush_outbox, which keeps them in the order they were
    // made. One update counts once for each connection it is queued for.
    outbox_.emplace_back(index, frame);
    if (!silent()) ++order_updates_sent_;
  }
}

// Each frame lists every currency in full, so a client can replace what it holds. "f" is the free
// part and "c" the whole amount.
void GeminiFake::push_balances(int64_t now) {
  std::string list;
  for (const auto& [currency, amount] : account_->amounts) {
    if (!list.empty()) list.push_back(',');
    list += "{\"a\":" + gm_q(currency) +
            ",\"f\":" + gm_q(fake_dec(std::max<int64_t>(amount - locked_amount(currency), 0))) +
            ",\"c\":" + gm_q(fake_dec(amount)) + "}";
  }
  const std::string ns = std::to_string(now * 1'000'000);
  const std::string frame =
      ws_text("{\"e\":\"balanceUpdate\",\"E\":" + ns + ",\"u\":" + ns + ",\"B\":[" + list + "]}");
  for (const auto& [index, c] : conns_) {
    if (!c->balances || !servers_.ws().open(index)) continue;
    outbox_.emplace_back(index, frame);
    if (!silent()) ++balance_updates_sent_;
  }
}

void GeminiFake::flush_outbox() {
  for (auto& [index, bytes] : outbox_) send_open(index, bytes);
  outbox_.clear();
}

// ---- what tests ask -----------------------------------------------------------------------

GeminiFakeTrade GeminiFake::fill(const std::string& ref, int64_t qty, bool report) {
  // Fills an open order on a test's demand, without looking at the book's prices or sizes. When
  // ref matches no open order, an empty trade comes back and nothing changes.
  std::lock_guard lock(mu_);
  GeminiFakeOrder* o = order_of(ref);
  if (o == nullptr) return {};
  // Zero, a negative quantity or more than is left all mean the whole remainder, which keeps
  // book_fill's limit on the quantity.
  const int64_t take = qty <= 0 || qty > o->left() ? o->left() : qty;
  const int64_t price = o->market ? book_of(o->symbol)->mid_e8() : o->price;
  // The fill is streamed only if both this call and the account's report_fills setting allow it.
  book_fill(*o, take, price, false, server_time_ms(), report && account_->report_fills);
  // The pushes were only queued, and this call comes from a test, so it sends them itself before
  // returning.
  flush_outbox();
  return account_->trades.back();
}

// A positive amount credits the account and a negative one debits it. The payment is recorded for
// funding_reply as well as added to the balance. It returns false and changes nothing for a symbol
// that is unknown or not a perpetual.
bool GeminiFake::pay_funding(const std::string& symbol, int64_t amount) {
  std::lock_guard lock(mu_);
  const Book* b = book_of(symbol);
  if (b == nullptr || !b->sym.perpetual) return false;
  const int64_t now = server_time_ms();
  account_->amounts[b->sym.quote] += amount;
  account_->fundings.push_back(GeminiFakeFunding{b->sym.symbol, b->sym.quote, amount, now});
  push_balances(now);
  flush_outbox();
  return true;
}

void GeminiFake::report_fills(bool on) {
  std::lock_guard lock(mu_);
  account_->report_fills = on;
}

// The next n valid orders are still answered with 200 and NEW, then rejected on the order stream.
// fail_order_requests differs in that the request itself gets the error and no order exists
// afterwards.
void GeminiFake::reject_orders(int n, const std::string& reason) {
  std::lock_guard lock(mu_);
  account_->reject_n = n;
  account_->reject_reason = reason;
}

void GeminiFake::fail_order_requests(int n, int status, int code, const std::string& msg) {
  std::lock_guard lock(mu_);
  Account& a = *account_;
  a.fail_n = n;
  a.fail_status = status;
  a.fail_code = code;
  a.fail_msg = msg;
}

void GeminiFake::set_heartbeat_required(bool on) {
  std::lock_guard lock(mu_);
  account_->heartbeat_required = on;
  // Switching off disarms the clock with a timeout of 0. Switching on doesn't start it: that waits
  // for the first signed request or, if there has already been one, for the next /v1/heartbeat.
  if (!on) account_->heartbeat.arm(0, server_time_ms());
}

std::vector<GeminiFakeOrder> GeminiFake::orders() const { return locked_all(account_->orders); }

std::vector<GeminiFakeOrder> GeminiFake::open_orders(const std::string& symbol) const {
  return locked_open(account_->orders, &GeminiFakeOrder::symbol, gm_lower(symbol));
}

std::vector<GeminiFakeTrade> GeminiFake::trades() const { return locked(account_->trades); }

std::vector<GeminiFakeFunding> GeminiFake::fundings() const { return locked(account_->fundings); }

GeminiFakePosition GeminiFake::position(const std::string& symbol) const {
  return locked_at(account_->positions, gm_lower(symbol));
}

GeminiFakeBalance GeminiFake::balance(const std::string& currency) const {
  std::lock_guard lock(mu_);
  const auto it = account_->amounts.find(gm_upper(currency));
  GeminiFakeBalance out;
  if (it == account_->amounts.end()) return out;
  out.amount = it->second;
  // Uses the same rule as balances_reply, so a test sees the same available figure that the client
  // is given.
  out.available = std::max<int64_t>(it->second - locked_amount(it->first), 0);
  return out;
}

GeminiFakeHeartbeat GeminiFake::heartbeat() const {
  std::lock_guard lock(mu_);
  const Account& a = *account_;
  // The values are in the order of the struct's members. A timeout above zero is what marks the
  // clock as armed.
  return {a.heartbeat_required, a.heartbeat.timeout_s() > 0, a.heartbeats, a.heartbeat.lapsed()};
}

}  // namespace quovix::test
