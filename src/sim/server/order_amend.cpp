// Order amendments and queries: cancel-replace, the keep-priority amendment, the order
// status and the open-order list.

#include <string>

#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {
namespace {

// Changes and reports orders that are already in the store. cancel_replace chains cancel_order and
// place_order and folds both results into one body. amend_keep_priority shrinks an order through
// the engine; the engine decides first, and only on success are the record, the two key indexes
// and the balance lock brought into line. The two read requests find records and print them
// through order_view, the same view that placement answers use.
constexpr std::string_view kBothIdsEmpty =
    "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!";

// Both responses are pasted in unquoted, so each must be a complete JSON value; a placement that
// was not attempted is passed as the word null.
std::string cancel_replace_body(bool cancelled, std::string_view new_result, std::string_view cancel_response,
                                std::string_view new_response) {
  std::string out = "{\"cancelResult\":\"";
  out += cancelled ? "SUCCESS" : "FAILURE";
  out += "\",\"newOrderResult\":\"";
  out += new_result;
  out += "\",\"cancelResponse\":";
  out += cancel_response;
  out += ",\"newOrderResponse\":";
  out += new_response;
  out.push_back('}');
  return out;
}

// Reopens the finished error object to add one more member, so {"code":-2022,"msg":"x"} becomes
// {"code":-2022,"msg":"x","data":{...}}. This relies on the error body ending in its closing
// brace.
ApiAnswer error_with_data(int32_t status, int64_t code, std::string_view msg, const std::string& data) {
  ApiAnswer a = error_answer(status, code, msg);
  a.body.pop_back();  // the closing brace of {"code","msg"}
  a.body += ",\"data\":";
  a.body += data;
  a.body.push_back('}');
  return a;
}

}  // namespace

ApiAnswer SimExchangeServer::Impl::cancel_replace(SimAccount& account, const RequestParams& params) {
  const auto mode = present_param(params, "cancelReplaceMode");
  if (!mode) return error_answer(400, -1102, mandatory_param_message("cancelReplaceMode"));
  if (*mode != "STOP_ON_FAILURE" && *mode != "ALLOW_FAILURE") {
    return error_answer(400, -1100,
                        "Illegal characters found in parameter 'cancelReplaceMode'; legal range is "
                        "'STOP_ON_FAILURE, ALLOW_FAILURE'.");
  }
  // The new order is parsed before the cancel, so a request whose new order cannot be read leaves
  // the old order in place.
  NewOrderRead read = parse_new_order(params, [this](std::string_view s) { return find_symbol(s); }, token_counter);
  if (read.error) return std::move(*read.error);
  const auto cancel_id = present_param(params, "cancelOrderId");
  const auto cancel_orig = present_param(params, "cancelOrigClientOrderId");
  if (!cancel_id && !cancel_orig) {
    return error_answer(400, -1102,
                        "Param 'cancelOrigClientOrderId' or 'cancelOrderId' must be sent, but both were empty/null!");
  }
  // The cancel is not rolled back if the placement then fails; that case ends in the 409 answer
  // below, with the old order gone and no new one.
  const CancelOutcome c = cancel_order(account, read.order.instrument, cancel_id, cancel_orig,
                                       present_param(params, "cancelNewClientOrderId"));
  const std::string cancel_response = c.ok ? c.body : json_error_body(c.code, c.message);
  // The mode matters only when the cancel failed: ALLOW_FAILURE goes on to place the new order
  // beside the old one, if that is still open.
  if (!c.ok && *mode == "STOP_ON_FAILURE") {
    return error_with_data(400, -2022, "Order cancel-replace failed.",
                           cancel_replace_body(false, "NOT_ATTEMPTED", cancel_response, "null"));
  }
  const ApiAnswer placed = place_order(account, read.order, false);
  const bool placed_ok = !placed.error;
  if (c.ok && placed_ok) {
    ++live.replaces;
    ApiAnswer a;
    a.body = cancel_replace_body(true, "SUCCESS", cancel_response, placed.body);
    return a;
  }
  // Both succeeding was handled above, so this is exactly one success. A failed placement still
  // has a body, its error object, which goes in as the new order's response.
  if (c.ok || placed_ok) {
    return error_with_data(409, -2021, "Order cancel-replace partially failed.",
                           cancel_replace_body(c.ok, placed_ok ? "SUCCESS" : "FAILURE", cancel_response, placed.body));
  }
  return error_with_data(400, -2022, "Order cancel-replace failed.",
                         cancel_replace_body(false, "FAILURE", cancel_response, placed.body));
}

ApiAnswer SimExchangeServer::Impl::amend_keep_priority(SimAccount& account, const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  const auto instrument = static_cast<uint32_t>(index);
  const auto order_id = present_param(params, "orderId");
  const auto orig = present_param(params, "origClientOrderId");
  if (!order_id && !orig) return error_answer(400, -1102, kBothIdsEmpty);
  DecimalRead new_qty = read_decimal_param("newQty", find_param(params, "newQty"));
  if (new_qty.error) return std::move(*new_qty.error);
  const int64_t qty = new_qty.value;

  OrderRecord* order = nullptr;
  // orderId wins when both ids are sent. One that is not a number leaves the pointer null and ends
  // in the same answer as an unknown order.
  if (order_id) {
    int64_t id = 0;
    if (parse_int_param(*order_id, id)) order = orders.find(id);
  } else {
    order = orders.find_by_client_id(account.auth.id, instrument, *orig);
  }
  // An order of another account gets the same answer as one that does not exist, so a caller
  // learns nothing about it.
  if (order == nullptr || order->account != account.auth.id || order->instrument != instrument || !order->open()) {
    return error_answer(400, -2013, "Order does not exist.");
  }
  const SimInstrument& in = instruments[instrument];
  // newQty is the new total, filled part included. With 4 of 10 executed, 4 is refused here and 10
  // by the next check, leaving 5 to 9 if lot and minimum allow. The lot is tested before the
  // modulo, which would otherwise divide by zero.
  if (qty < 1 || in.lot < 1 || qty % in.lot != 0 || qty < in.min_qty || qty <= order->executed_qty) {
    return error_answer(400, -1013, "Filter failure: LOT_SIZE");
  }
  if (qty >= order->orig_qty) return error_answer(400, -2038, "Order amend (quantity increase) is not supported.");
  const auto new_client = present_param(params, "newClientOrderId");
  if (new_client) {
    if (!is_client_order_id(*new_client)) {
      return error_answer(400, -1100, "Illegal characters found in parameter 'newClientOrderId'.");
    }
    // Sending the order's current client id is no duplicate; the lookup would find the order
    // itself.
    if (*new_client != order->client_order_id) {
      if (orders.find_by_client_id(account.auth.id, instrument, *new_client) != nullptr) {
        return error_answer(400, -2010, "Duplicate order sent.");
      }
    }
  }

  const uint64_t new_key = static_cast<uint64_t>(next_engine_key++);
  // The engine is given the open part only: a new total of 7 with 4 executed is passed as 3.
  const int64_t remaining = qty - order->executed_qty;
  // The flag covers just the engine call and is cleared before the status is tested, so a refusal
  // cannot leave it set.
  mute = true;
  const uint8_t status = engine->amend(account.auth.id, order->engine_key, new_key, order->price, remaining,
                                       static_cast<uint64_t>(sim_now_ns()));
  mute = false;
  // Nothing in the record or indexes has changed yet, so a refusal needs no undo; the engine key
  // drawn above is simply skipped.
  if (status != 0) return error_answer(400, -2010, "Order amend rejected.");

  const int64_t now = now_ms();
  // The engine now knows the order by the new key, so the index must follow or find_by_engine_key
  // would miss it.
  orders.by_engine_key.erase(order->engine_key);
  order->engine_key = new_key;
  orders.by_engine_key[new_key] = order->order_id;
  // A copy is needed because the id may be overwritten below, while the report and the answer both
  // show the old one.
  const std::string previous_id = order->client_order_id;
  if (new_client && *new_client != order->client_order_id) {
    // The old index key is built from the old id, so it has to be erased before the id is
    // replaced.
    orders.by_client_key.erase(OrderStore::client_key(order->account, instrument, order->client_order_id));
    order->client_order_id = std::string(*new_client);
  }
  orders.by_client_key[OrderStore::client_key(order->account, instrument, order->client_order_id)] = order->order_id;
  order->orig_qty = qty;
  order->update_time = now;
  if (order->locked > 0) {
    // A smaller order needs a smaller lock, and the excess goes back to free. An unfilled sell of
    // 10 cut to 7 needs 7 of its 10 locked, so 3 are returned and locked plus free stays the same.
    // A lock is never raised here.
    const int64_t needed = order->lock_in_quote ? notional_of(remaining, order->price) : remaining;
    if (needed < order->locked) {
      SimAccount& owner = account_of(order->account);
      SimAccount::Balance& b = owner.balances[order->lock_in_quote ? in.quote : in.base];
      const int64_t back = order->locked - needed;
      b.locked -= back;
      b.free += back;
      order->locked = needed;
      owner.balances_changed = true;
    }
  }
  ++live.amendments;
  send_execution_report(*order, ExecType::Replaced, std::nullopt, nullptr, previous_id, false);

  ApiAnswer a;
  std::string& out = a.body;
  JsonObject j(out);
  j.field("transactTime", now).field("executionId", exec_sequence++).key("amendedOrder");
  // Both objects write into the same string, so the inner one opens right after its key and must
  // be closed before the outer one.
  JsonObject o(out);
  o.field_str("symbol", in.symbol).field("orderId", order->order_id).field("orderListId", -1);
  o.field_str("origClientOrderId", previous_id).field_str("clientOrderId", order->client_order_id);
  o.field_dec("price", order->type == 2 ? 0 : order->price).field_dec("qty", order->orig_qty);
  o.field_dec("executedQty", order->executed_qty).field_dec("preventedQty", 0).field_dec("quoteOrderQty", 0);
  o.field_dec("cumulativeQuoteQty", order->cumulative_quote_qty).field_str("status", order_status_name(order->status));
  o.field_str("timeInForce", time_in_force_name(order->time_in_force)).field_str("type", order_type_name(order->type));
  o.field_str("side", side_name(order->side)).field("workingTime", order->time);
  o.field_str("selfTradePreventionMode", "NONE").close();
  j.close();
  return a;
}

ApiAnswer SimExchangeServer::Impl::query_order(SimAccount& account, const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  const auto instrument = static_cast<uint32_t>(index);
  const OrderRecord* order = nullptr;
  int64_t id = 0;
  const auto order_id = present_param(params, "orderId");
  if (order_id && parse_int_param(*order_id, id)) {
    order = orders.find(id);
    if (order == nullptr) {
      // A finished order can still be queried by its number, so the closed table is tried after
      // the live one.
      const auto it = orders.closed.find(id);
      if (it != orders.closed.end()) order = &it->second;
    }
  } else {
    const auto orig = present_param(params, "origClientOrderId");
    if (!orig) return error_answer(400, -1102, kBothIdsEmpty);
    order = orders.find_by_client_id(account.auth.id, instrument, *orig);
  }
  if (order == nullptr || order->account != account.auth.id || order->instrument != instrument) {
    return error_answer(400, -2013, "Order does not exist.");
  }
  ApiAnswer a;
  json_order_query(a.body, order_view(*order));
  return a;
}

ApiAnswer SimExchangeServer::Impl::open_orders_request(SimAccount& account, const RequestParams& params) {
  // Without a symbol this value stays and open_orders matches every instrument.
  uint32_t instrument = kAllInstruments;
  if (const auto symbol = present_param(params, "symbol")) {
    const int64_t index = find_symbol(*symbol);
    if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
    instrument = static_cast<uint32_t>(index);
  }
  ++live.open_order_queries;
  ApiAnswer a;
  a.body.push_back('[');
  bool first = true;
  for (const OrderRecord* o : orders.open_orders(account.auth.id, instrument)) {
    if (!first) a.body.push_back(',');
    first = false;
    json_order_query(a.body, order_view(*o));
  }
  a.body.push_back(']');
  return a;
}

}  // namespace quovix::sim::server
