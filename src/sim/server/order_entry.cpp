// Order entry: the order store, placement under the filters, limits and balance locks,
// and the single-order cancel.

#include <algorithm>
#include <string>

#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {

// ---- store ----

std::string OrderStore::client_key(uint16_t account, uint32_t instrument, std::string_view client_order_id) {
  // Account 7, instrument 3 and id "abc" give "7|3|abc". The two numbers contain no bar, so a bar
  // inside the client id cannot make two different orders share a key.
  std::string k = std::to_string(account);
  k.push_back('|');
  k += std::to_string(instrument);
  k.push_back('|');
  k.append(client_order_id);
  return k;
}

OrderRecord* OrderStore::find(int64_t order_id) noexcept {
  const auto it = live.find(order_id);
  return it == live.end() ? nullptr : &it->second;
}

OrderRecord* OrderStore::find_by_engine_key(uint64_t key) noexcept {
  const auto it = by_engine_key.find(key);
  // The index yields an order id, which is then looked up in the live table, so an entry whose
  // order has left that table gives null.
  return it == by_engine_key.end() ? nullptr : find(it->second);
}

OrderRecord* OrderStore::find_by_client_id(uint16_t account, uint32_t instrument, std::string_view client_order_id) {
  const auto it = by_client_key.find(client_key(account, instrument, client_order_id));
  return it == by_client_key.end() ? nullptr : find(it->second);
}

std::vector<const OrderRecord*> OrderStore::open_orders(uint16_t account, uint32_t instrument) const {
  // The pointers refer to entries of the live table and hold only while those entries stay there.
  std::vector<const OrderRecord*> out;
  for (const auto& [id, o] : live) {
    if (o.account == account && o.open() && (instrument == kAllInstruments || o.instrument == instrument)) {
      out.push_back(&o);
    }
  }
  return out;
}

std::size_t OrderStore::open_count(uint16_t account, uint32_t instrument) const noexcept {
  std::size_t n = 0;
  // Each comparison adds 0 or 1. The instrument must match exactly; kAllInstruments has no special
  // meaning here, unlike in open_orders.
  for (const auto& [id, o] : live) n += o.account == account && o.open() && o.instrument == instrument;
  return n;
}

std::string_view exec_type_name(ExecType t) noexcept {
  switch (t) {
    case ExecType::New: return "NEW";
    case ExecType::Canceled: return "CANCELED";
    case ExecType::Replaced: return "REPLACED";
    case ExecType::Rejected: return "REJECTED";
    case ExecType::Trade: return "TRADE";
    case ExecType::Expired: return "EXPIRED";
    case ExecType::TradePrevention: return "TRADE_PREVENTION";
  }
  return "NEW";
}

// ---- balances ----

SimAccount& SimExchangeServer::Impl::account_of(uint16_t id) noexcept {
  for (SimAccount& a : accounts) {
    if (a.auth.id == id) return a;
  }
  // An id that matches no account yields the first one, so pass ids that exist; the account table
  // must not be empty.
  return accounts.front();
}

// Moves what is still locked for the order back to free, in the asset the lock was taken in. The
// order's lock is then zeroed, so a second call moves nothing.
void SimExchangeServer::Impl::release_lock(OrderRecord& order) {
  if (order.locked > 0) {
    const SimInstrument& in = instruments[order.instrument];
    SimAccount& account = account_of(order.account);
    SimAccount::Balance& b = account.balances[order.lock_in_quote ? in.quote : in.base];
    b.locked -= order.locked;
    b.free += order.locked;
    account.balances_changed = true;
  }
  order.locked = 0;
}

// The higher of the two rates, never below 0: a fill may be either side.
int64_t SimExchangeServer::Impl::reserve_rate() const noexcept {
  return std::max<int64_t>(0, std::max(maker_fee, taker_fee));
}

// Adds up the commission that open orders of this account may still owe in the given quote asset.
// Their locks hold only the cost, so without this sum a new BUY could spend money those orders
// need when they fill.
int64_t SimExchangeServer::Impl::quote_commission_reserve(const SimAccount& account, std::string_view quote) const {
  const int64_t rate = reserve_rate();
  int64_t sum = 0;
  for (const auto& [id, o] : orders.live) {
    if (o.account != account.auth.id || !o.open() || !o.lock_in_quote || o.locked <= 0) continue;
    if (instruments[o.instrument].quote != quote) continue;
    sum += commission_of(o.locked, rate);
  }
  return sum;
}

// Prices a market BUY by walking the asks from the best level until the quantity is covered. If
// the book runs out first, the result is the cost of what is there, and an empty book costs 0.
int64_t SimExchangeServer::Impl::market_buy_sweep(uint32_t instrument, uint16_t owner, int64_t qty) const noexcept {
  const sim::BookSide& asks = engine->book(instrument).asks;
  // In this mode the owner's resting orders do not trade against the new order, so counting them
  // would price quantity that has to come from worse levels.
  const bool skip_own = engine->stp_mode(instrument, owner) == sim::StpMode::ExpireMaker;
  int64_t left = qty;
  int64_t cost = 0;
  // The best ask is the last element, so the index runs down: a count of 3 visits 2, 1, 0. With 2
  // at price 100 and 5 at 101, a quantity of 4 takes 2 from each level.
  for (uint32_t i = asks.count; i-- > 0 && left > 0;) {
    const sim::PriceLevel& level = asks.levels[i];
    int64_t take = 0;
    if (!skip_own) {
      take = std::min(left, level.total);
    } else {
      // The level total includes the owner's orders, so the queue is walked order by order, adding
      // other owners' open quantity until enough is found.
      for (uint32_t s = level.head; s != sim::kNoSlot && take < left; s = engine->order(s).next) {
        const sim::BookOrder& o = engine->order(s);
        if (o.owner != owner) take += std::min(left - take, o.remaining());
      }
    }
    cost += notional_of(level.price, take);
    left -= take;
  }
  return cost;
}

// ---- placement ----

ApiAnswer SimExchangeServer::Impl::new_order(SimAccount& account, const RequestParams& params, bool test) {
  NewOrderRead read = parse_new_order(params, [this](std::string_view s) { return find_symbol(s); }, token_counter);
  // A request that fails to parse does not reach place_order, so its reject is counted here; later
  // refusals are counted there.
  if (read.error) {
    ++live.rejects;
    return std::move(*read.error);
  }
  return place_order(account, read.order, test);
}

namespace {

ApiAnswer filter_failure(std::string_view filter) {
  return error_answer(400, -1013, "Filter failure: " + std::string(filter));
}

ApiAnswer insufficient_balance() {
  return error_answer(400, -2010, "Account has insufficient balance for requested action.");
}

}  // namespace

// Every refusal of a placement counts as a reject.
ApiAnswer SimExchangeServer::Impl::place_order(SimAccount& account, const NewOrderParams& p, bool test) {
  ApiAnswer a = place_checked(account, p, test);
  if (a.error) ++live.rejects;
  return a;
}

// Runs filters, duplicate and order-count checks, then funds, then the rate windows, and only then
// stores the order and submits it. The record, the indexes and the lock must be in place before
// the engine call, since the order is found through them afterwards. A test order stops after the
// funds check and leaves no record, lock or rate count.
ApiAnswer SimExchangeServer::Impl::place_checked(SimAccount& account, const NewOrderParams& p, bool test) {
  const int64_t now = now_ms();
  const SimInstrument& in = instruments[p.instrument];
  const bool market = p.type == 2;
  // The tick is tested before the modulo, which would divide by zero on a tick of 0; the lot check
  // below is ordered the same way.
  if (!market && (p.price < 1 || in.tick < 1 || p.price % in.tick != 0)) return filter_failure("PRICE_FILTER");
  // A max_qty of 0 means no upper limit, as does a max_notional of 0 below.
  if (p.quantity < 1 || in.lot < 1 || p.quantity % in.lot != 0 || p.quantity < in.min_qty ||
      (in.max_qty > 0 && p.quantity > in.max_qty)) {
    return filter_failure("LOT_SIZE");
  }
  int64_t reference = p.price;
  if (market) {
    const sim::InstrumentBook& book = engine->book(p.instrument);
    const sim::BookSide& opp = p.side == 0 ? book.asks : book.bids;
    // A market order has no price, so the best opposite price, the last element, stands in for it.
    // With an empty opposite side the reference is 0 and the notional check is skipped.
    reference = opp.count > 0 ? opp.levels[opp.count - 1].price : 0;
  }
  if (reference > 0) {
    const int64_t notional = notional_of(p.quantity, reference);
    if (notional < in.min_notional || (in.max_notional > 0 && notional > in.max_notional)) {
      return filter_failure("NOTIONAL");
    }
  }
  const uint16_t account_id = account.auth.id;
  // Only an open order blocks its client id; once that order is finished the id may be used again.
  if (const OrderRecord* dup = orders.find_by_client_id(account_id, p.instrument, p.client_order_id);
      dup != nullptr && dup->open()) {
    return error_answer(400, -2010, "Duplicate order sent.");
  }
  if (orders.open_count(account_id, p.instrument) >= settings.max_num_orders) {
    return error_answer(400, -2010, "Filter failure: MAX_NUM_ORDERS");
  }
  // Placed after the filters, so an order refused above does not use up one of the forced rejects.
  if (reject_next_orders > 0) {
    --reject_next_orders;
    return error_answer(400, -2010, "Order rejected by the simulator (fault injection).");
  }

  // The BUY check covers the cost and its commission, beside the commission still owed
  // by the account's open BUY orders, so no fill can take the free quote below zero.
  int64_t lock = 0;
  bool lock_in_quote = false;
  // Side 1 is a sell and locks the base quantity it offers; the other side pays in quote.
  if (p.side == 1) {
    const auto it = account.balances.find(in.base);
    if (it == account.balances.end() || it->second.free < p.quantity) return insufficient_balance();
    lock = p.quantity;
  } else {
    const int64_t cost = market ? market_buy_sweep(p.instrument, account_id, p.quantity)
                                : (reference > 0 ? notional_of(p.quantity, reference) : 0);
    const auto it = account.balances.find(in.quote);
    const int64_t free = it == account.balances.end() ? 0 : it->second.free;
    // With a cost of 1000, a commission of 1 and 2 reserved for open orders, 1003 must be free,
    // though only the 1000 is locked. The sum is taken in 128 bits so that adding three 64-bit
    // amounts cannot overflow.
    const __int128 needed = static_cast<__int128>(cost) + commission_of(cost, reserve_rate()) +
                            quote_commission_reserve(account, in.quote);
    if (needed > free) return insufficient_balance();
    lock = cost;
    lock_in_quote = true;
  }
  // A market order goes to the engine as immediate-or-cancel and does not rest, so its funds are
  // checked but not held.
  if (market) lock = 0;
  if (test) {
    ApiAnswer a;
    a.body = "{}";
    return a;
  }

  struct WindowCheck {
    SimAccount::Window& w;
    uint32_t limit;
    const char* unit;
  };
  WindowCheck checks[2] = {{account.orders_10s, settings.orders_per_10s, " orders per 10 SECOND."},
                           {account.orders_day, settings.orders_per_day, " orders per 1 DAY."}};
  int64_t candidates[2] = {0, 0};
  int64_t starts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    SimAccount::Window& w = checks[i].w;
    starts[i] = window_start(now, w.length_ms);
    // This is the order's number within the window: 7 already counted gives 8, and a new window
    // starts again at 1. With a limit of 8 the eighth order passes and the ninth is refused.
    candidates[i] = (starts[i] == w.start ? w.count : 0) + 1;
    if (starts[i] != w.start) {
      w.start = starts[i];
      w.count = 0;
    }
    if (candidates[i] > static_cast<int64_t>(checks[i].limit)) {
      ApiAnswer a = error_answer(429, -1015,
                                 "Too many new orders; current limit is " + std::to_string(checks[i].limit) +
                                     checks[i].unit);
      ++live.rate_limited;
      // The time left in the window is rounded up to whole seconds, so a client that waits that
      // long is past its end: 7500 ms into a 10000 ms window leaves 2500 ms, and 3499 / 1000 gives
      // 3.
      a.retry_after_s = (w.length_ms - (now - starts[i]) + 999) / 1000;
      return a;
    }
  }
  // The counts are stored only after both limits have passed, so an order refused by the daily
  // limit does not use up a 10-second slot. An order the engine refuses later keeps its slot.
  account.orders_10s.count = candidates[0];
  account.orders_day.count = candidates[1];

  OrderRecord rec;
  rec.order_id = next_order_id++;
  rec.engine_key = static_cast<uint64_t>(next_engine_key++);
  rec.instrument = p.instrument;
  rec.account = account_id;
  rec.client_order_id = p.client_order_id;
  rec.side = p.side;
  rec.type = p.type;
  rec.time_in_force = p.time_in_force;
  rec.price = p.price;
  rec.orig_qty = p.quantity;
  rec.time = now;
  rec.update_time = now;
  rec.locked = lock;
  rec.lock_in_quote = lock_in_quote;
  // The id and the engine key are copied out because rec is moved into the store below.
  const int64_t order_id = rec.order_id;
  orders.by_engine_key[rec.engine_key] = order_id;
  // Assignment replaces an entry left by a finished order with the same client id, so the id now
  // leads to the new order.
  orders.by_client_key[OrderStore::client_key(account_id, p.instrument, p.client_order_id)] = order_id;
  const uint64_t engine_key = rec.engine_key;
  orders.live.emplace(order_id, std::move(rec));
  if (lock > 0) {
    SimAccount::Balance& b = account.balances[lock_in_quote ? in.quote : in.base];
    b.free -= lock;
    b.locked += lock;
    account.balances_changed = true;
  }

  sim::OrderRequest req;
  req.owner = account_id;
  // The engine knows the order by its engine key, not by the order id shown to clients; an
  // amendment changes the first and keeps the second.
  req.client_key = engine_key;
  req.instrument = p.instrument;
  req.side = p.side;
  req.type = p.type == 0 ? sim::kOrderLimit : p.type == 1 ? sim::kOrderLimitMaker : sim::kOrderMarket;
  req.time_in_force = market ? sim::kTifIoc : p.time_in_force;
  req.price = p.price;
  req.quantity = p.quantity;
  current_order = order_id;
  // The list is emptied first so that the answer built below shows fills of this submission alone.
  current_fills.clear();
  const sim::SubmitResult result = engine->submit(req, static_cast<uint64_t>(sim_now_ns()));
  current_order = 0;

  // Fetched by id since rec was moved away; an order no longer in the live table gets the 500
  // answer.
  OrderRecord* order = orders.find(order_id);
  if (order == nullptr) return error_answer(500, -1000, "An unknown error occurred while processing the request.");
  // A nonzero status is a refusal only while the order is unacknowledged; after that the normal
  // answer is built. The lock taken before the submit has to be given back here.
  if (result.status != 0 && !order->acknowledged) {
    release_lock(*order);
    order->status = kStatusRejected;
    if (result.status == static_cast<uint8_t>(RejectReason::PostOnlyWouldCross)) {
      return error_answer(400, -2010, "Order would immediately match and take.");
    }
    return error_answer(400, -2010,
                        "Order rejected: " + std::string(to_string(static_cast<RejectReason>(result.status))) + ".");
  }
  ++live.orders;
  // The insert reports false when the client id was seen before, which counts as a repeat and does
  // not stop the order.
  if (!client_ids_seen.insert(order->client_order_id).second) ++live.client_id_repeats;
  live.largest_order_qty = std::max(live.largest_order_qty, order->orig_qty);

  ApiAnswer a;
  std::string& out = a.body;
  // Type 0 answers with the ids and time only, type 1 adds the order's state, and other values add
  // the fills too.
  if (p.response_type == 0) {
    JsonObject o(out);
    o.field_str("symbol", in.symbol).field("orderId", order->order_id).field("orderListId", -1);
    o.field_str("clientOrderId", order->client_order_id).field("transactTime", now).close();
    return a;
  }
  const OrderView view = order_view(*order);
  if (p.response_type == 1) {
    json_order_placement(out, view, now, nullptr);
    return a;
  }
  std::vector<FillView> fills;
  fills.reserve(current_fills.size());
  for (const OrderFill& f : current_fills) {
    fills.push_back(FillView{f.price, f.qty, f.commission, in.quote, static_cast<uint64_t>(f.trade_id)});
  }
  const std::span<const FillView> span(fills);
  // A pointer to an empty span is passed when nothing was filled, which differs from the null
  // pointer used for type 1.
  json_order_placement(out, view, now, &span);
  return a;
}

OrderView SimExchangeServer::Impl::order_view(const OrderRecord& o) const noexcept {
  OrderView v;
  v.symbol = instruments[o.instrument].symbol;
  v.order_id = o.order_id;
  v.client_order_id = o.client_order_id;
  v.side = o.side;
  v.type = o.type;
  v.time_in_force = o.time_in_force;
  v.price = o.price;
  v.orig_qty = o.orig_qty;
  v.executed_qty = o.executed_qty;
  v.cumulative_quote_qty = o.cumulative_quote_qty;
  v.status = o.status;
  v.time = o.time;
  v.update_time = o.update_time;
  return v;
}

// ---- cancel ----

ApiAnswer SimExchangeServer::Impl::cancel_order_request(SimAccount& account, const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  const auto order_id = present_param(params, "orderId");
  const auto orig = present_param(params, "origClientOrderId");
  if (!order_id && !orig) {
    return error_answer(400, -1102, "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
  }
  CancelOutcome c =
      cancel_order(account, static_cast<uint32_t>(index), order_id, orig, present_param(params, "newClientOrderId"));
  if (!c.ok) return error_answer(c.status, c.code, c.message);
  ApiAnswer a;
  a.body = std::move(c.body);
  return a;
}

// Serves both the plain cancel and cancel_replace, which read their ids from differently named
// parameters. A refusal is returned as an outcome rather than an answer, so cancel_replace can
// embed it in its own body.
CancelOutcome SimExchangeServer::Impl::cancel_order(SimAccount& account, uint32_t instrument,
                                                    std::optional<std::string_view> order_id,
                                                    std::optional<std::string_view> orig_client_order_id,
                                                    std::optional<std::string_view> new_client_order_id) {
  CancelOutcome out;
  OrderRecord* order = nullptr;
  if (order_id) {
    int64_t id = 0;
    if (!parse_int_param(*order_id, id)) {
      out.code = -1102;
      out.message = mandatory_param_message("orderId");
      return out;
    }
    order = orders.find(id);
    // When both ids are sent they must name the same order; a mismatch is treated as not found.
    if (order != nullptr && orig_client_order_id && order->client_order_id != *orig_client_order_id) order = nullptr;
  } else if (orig_client_order_id) {
    order = orders.find_by_client_id(account.auth.id, instrument, *orig_client_order_id);
  }
  if (order == nullptr || order->account != account.auth.id || order->instrument != instrument || !order->open()) {
    ++live.cancel_misses;
    // The outcome is returned untouched, so the caller sees the code and message that
    // CancelOutcome starts with.
    return out;
  }
  std::string cancel_id;
  if (new_client_order_id) {
    if (!is_client_order_id(*new_client_order_id)) {
      out.code = -1100;
      out.message = "Illegal characters found in parameter 'newClientOrderId'.";
      return out;
    }
    cancel_id = std::string(*new_client_order_id);
  } else {
    // Without an id from the caller the cancel gets a generated one, since the answer below
    // reports an id for the cancel itself.
    cancel_id = next_token("x-sim-cxl-");
  }
  const int64_t id = order->order_id;
  // The id is held in a member for the length of the engine call and cleared straight after, so it
  // cannot carry over to a later cancel.
  pending_cancel_id = cancel_id;
  const bool found = engine->cancel(account.auth.id, order->engine_key, static_cast<uint64_t>(sim_now_ns()));
  pending_cancel_id.clear();
  if (!found) {
    ++live.cancel_misses;
    return out;
  }
  ++live.cancels;
  order = orders.find(id);
  const OrderRecord& o = *order;
  const SimInstrument& in = instruments[o.instrument];
  JsonObject j(out.body);
  // origClientOrderId is the id of the cancelled order, while clientOrderId below is the id of the
  // cancel request.
  j.field_str("symbol", in.symbol).field_str("origClientOrderId", o.client_order_id).field("orderId", o.order_id);
  j.field("orderListId", -1).field_str("clientOrderId", cancel_id).field("transactTime", now_ms());
  j.field_dec("price", o.type == 2 ? 0 : o.price).field_dec("origQty", o.orig_qty);
  j.field_dec("executedQty", o.executed_qty).field_dec("origQuoteOrderQty", 0);
  j.field_dec("cummulativeQuoteQty", o.cumulative_quote_qty).field_str("status", order_status_name(o.status));
  j.field_str("timeInForce", time_in_force_name(o.time_in_force)).field_str("type", order_type_name(o.type));
  j.field_str("side", side_name(o.side)).field_str("selfTradePreventionMode", "NONE").close();
  out.ok = true;
  out.status = 200;
  out.code = 0;
  out.message.clear();
  return out;
}

}  // namespace quovix::sim::server
