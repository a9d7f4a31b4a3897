// The server as the matching engine's sink for account orders: order records and
// balances kept in step with the book, fees, trades, and the user-data events
// (executionReport, outboundAccountPosition) queued per request and delivered at its end.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "quovix/net/reactor.hpp"
#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {

// Marks the record as acknowledged before reporting it, which is what later lets on_reject treat a
// refusal as an event of its own. Owner 0 is skipped here and in the other callbacks, so such
// orders produce no report.
void SimExchangeServer::Impl::on_new(const sim::BookOrder& order, uint64_t) {
  if (mute || order.owner == 0) return;
  OrderRecord* rec = orders.find_by_engine_key(order.client_key);
  if (rec == nullptr) return;
  rec->acknowledged = true;
  send_execution_report(*rec, ExecType::New, std::nullopt, nullptr, std::nullopt, false);
}

void SimExchangeServer::Impl::on_reject(const sim::OrderRequest& request, RejectReason, uint64_t) {
  if (mute || request.owner == 0) return;
  OrderRecord* rec = orders.find_by_engine_key(request.client_key);
  // A refusal before the acknowledgement is answered by the placement alone.
  if (rec == nullptr || !rec->acknowledged || !rec->open()) return;
  // The status changes before the report, which reads both the status and open() from the record.
  rec->status = kStatusRejected;
  rec->update_time = now_ms();
  release_lock(*rec);
  ++live.rejects;
  send_execution_report(*rec, ExecType::Rejected, std::nullopt, nullptr, std::nullopt, false);
}

// Closes a record once: an order that is no longer open is ignored, so a second cancel releases no
// lock and sends nothing.
void SimExchangeServer::Impl::on_cancel(const sim::BookOrder& order, sim::CancelReason reason, uint64_t) {
  if (mute || order.owner == 0) return;
  OrderRecord* rec = orders.find_by_engine_key(order.client_key);
  if (rec == nullptr || !rec->open()) return;
  rec->update_time = now_ms();
  switch (reason) {
    case sim::CancelReason::Requested:
    case sim::CancelReason::Amended: {
      rec->status = kStatusCanceled;
      release_lock(*rec);
      // A requested or amended cancel is reported under its own id in "c", with the order's id
      // moved to "C"; an id is generated when none is pending. The expiries below pass no id, so
      // "c" stays the order's own and "C" is empty.
      const std::string cancel_id = pending_cancel_id.empty() ? next_token("x-sim-cxl-") : pending_cancel_id;
      send_execution_report(*rec, ExecType::Canceled, cancel_id, nullptr, rec->client_order_id, false);
      return;
    }
    case sim::CancelReason::IocRemainder:
    case sim::CancelReason::FokUnfillable:
    case sim::CancelReason::MarketRemainder:
      rec->status = kStatusExpired;
      release_lock(*rec);
      send_execution_report(*rec, ExecType::Expired, std::nullopt, nullptr, std::nullopt, false);
      return;
    case sim::CancelReason::SelfTrade:
      rec->status = kStatusExpiredInMatch;
      release_lock(*rec);
      send_execution_report(*rec, ExecType::TradePrevention, std::nullopt, nullptr, std::nullopt, false);
      return;
  }
}

void SimExchangeServer::Impl::on_fill(const sim::BookOrder& maker, const sim::BookOrder& taker, int64_t price,
                                      int64_t qty, uint64_t) {
  // Both sides of the match share this id, and the number is used up even when both owners are 0.
  const int64_t trade_id = ++trade_counter;
  if (maker.owner != 0) {
    if (OrderRecord* rec = orders.find_by_engine_key(maker.client_key)) apply_fill(*rec, price, qty, true, trade_id);
  }
  if (taker.owner != 0) {
    if (OrderRecord* rec = orders.find_by_engine_key(taker.client_key)) apply_fill(*rec, price, qty, false, trade_id);
  }
}

// Settles one fill for one side: moves the balances, advances the order, updates the statistics,
// then reports. The report comes last because it prints the executed amounts and the status set
// here.
void SimExchangeServer::Impl::apply_fill(OrderRecord& order, int64_t price, int64_t qty, bool maker,
                                         int64_t trade_id) {
  SimAccount& account = account_of(order.account);
  const SimInstrument& in = instruments[order.instrument];
  const int64_t notional = notional_of(price, qty);
  const int64_t commission = commission_of(notional, maker ? maker_fee : taker_fee);
  SimAccount::Balance& base = account.balances[in.base];
  SimAccount::Balance& quote = account.balances[in.quote];
  if (order.side == 1) {
    if (!order.lock_in_quote && order.locked > 0) {
      // What the lock cannot cover comes out of free: with 5 locked and 8 sold, r is 5 and free
      // falls by 3. With enough locked, free does not change.
      const int64_t r = std::min(order.locked, qty);
      order.locked -= r;
      base.locked -= r;
      base.free += r - qty;
    } else {
      base.free -= qty;
    }
    quote.free += notional - commission;
  } else {
    if (order.lock_in_quote && order.locked > 0) {
      // The lock is released at the order's own price while the cost is charged at the fill price,
      // so a better price and the commission settle in free. Leaving scaling aside, 2 bought at 99
      // under a limit of 100 release 200 and cost 198 plus a commission of 1, so free gains 1.
      const int64_t r = std::min(order.locked, notional_of(qty, order.price));
      order.locked -= r;
      quote.locked -= r;
      quote.free += r - notional - commission;
    } else {
      quote.free -= notional + commission;
    }
    base.free += qty;
  }
  account.balances_changed = true;
  order.executed_qty += qty;
  order.cumulative_quote_qty += notional;
  order.update_time = now_ms();
  if (order.executed_qty < order.orig_qty) {
    order.status = kStatusPartiallyFilled;
  } else {
    order.status = kStatusFilled;
    release_lock(order);
  }

  ++live.fills;
  live.fees += commission;
  const int64_t signed_qty = order.side == 0 ? qty : -qty;
  // Commission lowers cash on both sides. Buying 2 at 100 and selling them at 103, each with
  // commission 1, gives -201 and +205: position 0, cash 4.
  const int64_t cash = order.side == 1 ? notional - commission : -notional - commission;
  order_stats.position[order.instrument] += signed_qty;
  order_stats.cash_flow[order.instrument] += cash;
  ++order_stats.fill_count[order.instrument];
  if (order.instrument == 0) {
    order_stats.cash_flow0 += cash;
    order_stats.position0 += signed_qty;
    live.largest_position = std::max(live.largest_position, std::abs(order_stats.position0));
  }

  trades.push_back(TradeRecord{trade_id, order.order_id, order.instrument, order.account, price, qty, commission,
                               order.update_time, order.side == 0, maker});
  const OrderFill fill{price, qty, commission, trade_id};
  if (order.order_id == current_order) current_fills.push_back(fill);
  send_execution_report(order, ExecType::Trade, std::nullopt, &fill, std::nullopt, maker);
}

// Builds the event from the record as it stands, so callers update status and quantities first.
// Without a fill the trade id is -1, the fill amounts are 0 and "M" is false.
void SimExchangeServer::Impl::send_execution_report(const OrderRecord& order, ExecType type,
                                                    std::optional<std::string_view> cancel_id, const OrderFill* fill,
                                                    std::optional<std::string_view> orig_client_order_id,
                                                    bool maker) {
  const SimInstrument& in = instruments[order.instrument];
  const int64_t now = now_ms();
  const int64_t trade_id = fill != nullptr ? fill->trade_id : -1;
  std::string text;
  text.reserve(640);
  JsonObject j(text);
  j.field_str("e", "executionReport").field("E", now).field_str("s", in.symbol);
  j.field_str("c", cancel_id ? *cancel_id : std::string_view(order.client_order_id));
  j.field_str("S", side_name(order.side)).field_str("o", order_type_name(order.type));
  j.field_str("f", time_in_force_name(order.time_in_force)).field_dec("q", order.orig_qty);
  j.field_dec("p", order.type == 2 ? 0 : order.price).field_dec("P", 0).field_dec("F", 0).field("g", -1);
  j.field_str("C", orig_client_order_id ? *orig_client_order_id : std::string_view());
  j.field_str("x", exec_type_name(type)).field_str("X", order_status_name(order.status)).field_str("r", "NONE");
  j.field("i", order.order_id).field_dec("l", fill != nullptr ? fill->qty : 0).field_dec("z", order.executed_qty);
  j.field_dec("L", fill != nullptr ? fill->price : 0).field_dec("n", fill != nullptr ? fill->commission : 0);
  if (fill != nullptr) {
    j.field_str("N", in.quote);
  } else {
    // field_str is for string values, so the bare null is appended straight to text, which j
    // writes into as well.
    j.key("N");
    text += "null";
  }
  j.field("T", now).field("t", trade_id).field("I", exec_sequence++).field_bool("w", order.open());
  j.field_bool("m", fill != nullptr && maker).field_bool("M", trade_id >= 0).field("O", order.time);
  j.field_dec("Z", order.cumulative_quote_qty);
  j.field_dec("Y", fill != nullptr ? notional_of(fill->price, fill->qty) : 0).field_dec("Q", 0);
  j.field("W", order.time).field_str("V", "NONE").close();
  if (batching) {
    user_queue.push_back(PendingUserEvent{order.account, std::move(text)});
  } else {
    deliver_user_event(order.account, text, 0);
  }
}

// Position events join the queue behind the execution reports, so fills are sent before the
// balances they led to, and an account gets one event however many fills it had.
void SimExchangeServer::Impl::flush_user_events() {
  const int64_t now = now_ms();
  for (SimAccount& account : accounts) {
    if (!account.balances_changed) continue;
    account.balances_changed = false;
    std::string text;
    JsonObject j(text);
    j.field_str("e", "outboundAccountPosition").field("E", now).field("u", now).key("B");
    text.push_back('[');
    bool first = true;
    for (const auto& [asset, b] : account.balances) {
      if (!first) text.push_back(',');
      first = false;
      JsonObject e(text);
      e.field_str("a", asset).field_dec("f", b.free).field_dec("l", b.locked).close();
    }
    text.push_back(']');
    j.close();
    if (batching) {
      user_queue.push_back(PendingUserEvent{account.auth.id, std::move(text)});
    } else {
      deliver_user_event(account.auth.id, text, 0);
    }
  }
  // Batching and the delay are reset, and the queue is swapped into a local, before the first
  // delivery, so that an event raised while sending goes out directly instead of growing the
  // vector being walked.
  batching = false;
  const uint32_t delay = reply_delay_ms;
  reply_delay_ms = 0;
  std::vector<PendingUserEvent> queue;
  queue.swap(user_queue);
  for (const PendingUserEvent& e : queue) deliver_user_event(e.account, e.text, delay);
  queue.clear();
  if (user_queue.empty()) user_queue.swap(queue);  // keep the grown buffer

  // Closed orders leave the live table here and not when they close, so their records stay in
  // place while the request's events are built and delivered.
  for (auto it = orders.live.begin(); it != orders.live.end();) {
    const OrderRecord& o = it->second;
    if (o.open()) {
      ++it;
      continue;
    }
    // The key may meanwhile point at a newer order; erasing it without comparing ids would make
    // that order unfindable.
    if (const auto k = orders.by_engine_key.find(o.engine_key);
        k != orders.by_engine_key.end() && k->second == o.order_id) {
      orders.by_engine_key.erase(k);
    }
    if (const auto k = orders.by_client_key.find(OrderStore::client_key(o.account, o.instrument, o.client_order_id));
        k != orders.by_client_key.end() && k->second == o.order_id) {
      orders.by_client_key.erase(k);
    }
    // Orders that never traded are forgotten; the others are copied before the erase destroys what
    // o refers to.
    if (o.executed_qty > 0) orders.closed.insert_or_assign(o.order_id, o);
    it = orders.live.erase(it);
  }
  uint64_t open = 0;
  // Counts account 1 alone; && binds tighter than +=, so each order adds 0 or 1.
  for (const auto& [id, o] : orders.live) open += o.account == 1 && o.open();
  live.open = open;
  live.most_open = std::max(live.most_open, open);
  live.fewest_open = std::min(live.fewest_open, open);
}

// Targets are noted before sending: a failed write ends its session, which leaves the
// table while it would still be walked.
void SimExchangeServer::Impl::deliver_user_event(uint16_t account, const std::string& text, uint32_t delay_ms) {
  struct Target {
    net::WsSession* session;
    uint64_t id;
    int64_t subscription;  // -1: the text unwrapped
  };
  // An Api session gets one wrapped copy for each matching subscription, so two subscriptions to
  // one account mean two messages; a UserStream session gets the plain text once.
  std::vector<Target> targets;
  for (const auto& [session, rec] : sessions) {
    if (rec.kind == SessionKind::Api) {
      for (const UserDataSubscription& sub : rec.user_subscriptions) {
        if (sub.account == account) targets.push_back(Target{session, rec.id, sub.id});
      }
    } else if (rec.kind == SessionKind::UserStream && rec.account == account) {
      targets.push_back(Target{session, rec.id, -1});
    }
  }
  for (const Target& t : targets) {
    if (t.subscription < 0) {
      send_later(t.session, t.id, text, delay_ms);
      continue;
    }
    // Subscription 7 gives {"subscriptionId":7,"event":{...}}; text is copied, not moved, as
    // further targets may need it.
    std::string wrapped = "{\"subscriptionId\":";
    json_int(wrapped, t.subscription);
    wrapped += ",\"event\":";
    wrapped += text;
    wrapped.push_back('}');
    send_later(t.session, t.id, std::move(wrapped), delay_ms);
  }
}

}  // namespace quovix::sim::server
