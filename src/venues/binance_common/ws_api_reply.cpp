/*
 * Turns the text of one order reply into a WsApiReply. parse_ws_api_reply() resets the record,
 * checks the text, requires "id" and an integer "status", then passes "error", "result" and
 * "rateLimits" to a reader each, which fill the fields they find. The readers share one Lookup, so
 * a structural error in one also ends the work of those after it. simdjson's on-demand parser
 * moves forward through the text, so a value or child object has to be used up before its parent
 * is searched again.
 */
#include "venues/binance_common/ws_api_reply.hpp"

#include "quovix/venues/text/json_shape.hpp"

#include <cstring>
#include <limits>

namespace quovix::venues::binance {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// One document's look-ups. A structural error met while skipping members breaks the
// document: every later look-up finds nothing, so fields keep their defaults.
struct Lookup {
  bool broken = false;

  bool find(od::object& obj, std::string_view key, od::value& v) noexcept {
    if (broken) return false;
    const auto err = obj.find_field_unordered(key).get(v);
    if (err == SUCCESS) return true;
    // NO_SUCH_FIELD is the ordinary answer for an optional member and leaves the document usable;
    // other errors count as structural.
    if (err != simdjson::NO_SUCH_FIELD) broken = true;
    return false;
  }
  void int64(od::object& obj, std::string_view key, int64_t& out) noexcept {
    od::value v;
    int64_t x;
    // The number is read into x first, so a missing member, a quoted number such as "5" or a
    // fraction leaves out as it was.
    if (find(obj, key, v) && v.get_int64().get(x) == SUCCESS) out = x;
  }
  // A 32-bit field takes only a value that fits; a wider one is as absent as a text.
  void int32(od::object& obj, std::string_view key, int32_t& out) noexcept {
    int64_t x = 0;
    bool got = false;
    od::value v;
    if (find(obj, key, v) && v.get_int64().get(x) == SUCCESS) got = true;
    if (got && x >= std::numeric_limits<int32_t>::min() &&
        x <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(x);
    }
  }
  void text(od::object& obj, std::string_view key, std::string_view& out) noexcept {
    od::value v;
    std::string_view s;
    if (find(obj, key, v) && v.get_string().get(s) == SUCCESS) out = s;
  }
  bool object(od::object& obj, std::string_view key, od::object& child) noexcept {
    od::value v;
    return find(obj, key, v) && v.get_object().get(child) == SUCCESS;
  }
};

void read_order_result(Lookup& l, od::object& o, WsApiReply& r) noexcept {
  l.text(o, "symbol", r.symbol);
  l.int64(o, "orderId", r.order_id);
  l.text(o, "clientOrderId", r.client_order_id);
  l.text(o, "origClientOrderId", r.orig_client_order_id);
  l.text(o, "status", r.order_status);
  l.text(o, "executedQty", r.executed_qty);
  od::value v;
  int64_t t;
  // transactTime wins when it is an integer; updateTime is tried only when transactTime is missing
  // or unreadable, and with neither the field stays as it was.
  if (l.find(o, "transactTime", v) && v.get_int64().get(t) == SUCCESS) {
    r.transact_time = t;
  } else {
    l.int64(o, "updateTime", r.transact_time);
  }
}

// Fills the cancel_ fields alone, so one reply can carry both the cancelled order and the new one
// without either overwriting the other.
void read_cancel_response(Lookup& l, od::object& o, WsApiReply& r) noexcept {
  l.int64(o, "orderId", r.cancel_order_id);
  l.int64(o, "transactTime", r.cancel_transact_time);
  l.text(o, "origClientOrderId", r.cancel_orig_client_order_id);
  l.text(o, "executedQty", r.cancel_executed_qty);
}

void read_error_data(Lookup& l, od::object& o, WsApiReply& r) noexcept {
  l.int64(o, "retryAfter", r.retry_after);
  l.text(o, "cancelResult", r.cancel_result);
  l.text(o, "newOrderResult", r.new_order_result);
  od::object child;
  if (l.object(o, "cancelResponse", child)) read_cancel_response(l, child, r);
  if (l.object(o, "newOrderResponse", child)) {
    // newOrderResponse can be a refusal with code and msg or an order, so both sets of members are
    // looked up; whichever is absent leaves its fields alone.
    l.int32(child, "code", r.new_order_code);
    l.text(child, "msg", r.new_order_msg);
    read_order_result(l, child, r);
  }
}

void read_ws_api_error(Lookup& l, od::value& v, WsApiReply& r) noexcept {
  od::object e;
  if (v.get_object().get(e) != SUCCESS) return;
  r.is_error = true;
  l.int32(e, "code", r.error_code);
  l.text(e, "msg", r.error_msg);
  od::object data;
  if (l.object(e, "data", data)) read_error_data(l, data, r);
}

void read_ws_api_result(Lookup& l, od::value& v, WsApiReply& r) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return;
  if (type == od::json_type::array) {
    r.result_is_array = true;
    return;
  }
  od::object o;
  if (type != od::json_type::object || v.get_object().get(o) != SUCCESS) return;
  od::value m;
  od::object child;
  // The shape of the object is told by a marker member, tried in turn: cancelResult, amendedOrder,
  // subscriptionId, and otherwise a plain order. m is read before the next look-up because that
  // look-up moves the parser on.
  if (l.find(o, "cancelResult", m)) {
    std::string_view s;
    if (m.get_string().get(s) == SUCCESS) r.cancel_result = s;
    l.text(o, "newOrderResult", r.new_order_result);
    if (l.object(o, "cancelResponse", child)) read_cancel_response(l, child, r);
    if (l.object(o, "newOrderResponse", child)) read_order_result(l, child, r);
    return;
  }
  if (l.find(o, "amendedOrder", m)) {
    r.amended = true;
    if (m.get_object().get(child) == SUCCESS) read_order_result(l, child, r);
    // Comes after the nested order, so an integer transactTime beside amendedOrder replaces a time
    // taken from inside it.
    l.int64(o, "transactTime", r.transact_time);
    return;
  }
  if (l.find(o, "subscriptionId", m)) {
    int64_t id;
    if (m.get_int64().get(id) == SUCCESS) r.subscription_id = id;
    return;
  }
  read_order_result(l, o, r);
}

// Length of a limit's window, used only to compare windows: 1 MINUTE gives 60 and 1 DAY gives
// 86400. An interval name outside the three listed counts with unit 1, so 10 SECOND gives 10.
int64_t window_seconds(std::string_view interval, int64_t num) noexcept {
  const int64_t unit = interval == "MINUTE" ? 60
                       : interval == "HOUR" ? 3600
                       : interval == "DAY"  ? 86400
                                            : 1;
  int64_t w;
  // A venue-given count must not overflow the multiply; saturate instead.
  if (__builtin_mul_overflow(num, unit, &w)) {
    return (num < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return w;
}

void read_rate_limits(Lookup& l, od::value& v, WsApiReply& r) noexcept {
  od::array arr;
  if (v.get_array().get(arr) != SUCCESS) return;
  bool have_orders = false;
  int64_t orders_window = 0;
  for (auto item : arr) {
    od::value ev;
    if (item.get(ev) != SUCCESS) {
      l.broken = true;
      return;
    }
    od::object e;
    if (ev.get_object().get(e) != SUCCESS) continue;
    std::string_view type, interval;
    int64_t num = 0, limit = 0, count = 0;
    od::value f;
    if (!l.find(e, "rateLimitType", f) || f.get_string().get(type) != SUCCESS) continue;
    if (!l.find(e, "interval", f) || f.get_string().get(interval) != SUCCESS) continue;
    if (!l.find(e, "intervalNum", f) || f.get_int64().get(num) != SUCCESS) continue;
    if (!l.find(e, "limit", f) || f.get_int64().get(limit) != SUCCESS) continue;
    if (!l.find(e, "count", f) || f.get_int64().get(count) != SUCCESS) continue;
    if (type == "REQUEST_WEIGHT") {
      if (r.weight_count < 0) {
        r.weight_count = count;
        r.weight_limit = limit;
      }
    } else if (type == "ORDERS") {
      const int64_t w = window_seconds(interval, num);
      // Windows of 86400, 10 and 60 seconds in that order store the first, replace it with the
      // second and skip the third; equal windows keep the earlier entry.
      if (!have_orders || w < orders_window) {
        have_orders = true;
        orders_window = w;
        r.orders_count = count;
        r.orders_limit = limit;
      }
    }
    if (l.broken) return;
  }
}

}  // namespace

std::unique_ptr<simdjson::ondemand::parser> make_ws_api_reader() {
  auto p = std::make_unique<simdjson::ondemand::parser>();
  if (p->allocate(kWsApiReaderCapacity, kWsApiReaderDepth) != SUCCESS) return nullptr;
  return p;
}

uint8_t parse_ws_api_reply(simdjson::ondemand::parser& reader, const char* text, std::size_t len,
                           WsApiReply& out) noexcept {
  out = WsApiReply{};
  // A UTF-8 byte order mark is skipped. text moves up and len shrinks by the same 3, so the end of
  // the text, and with it the padding behind it, stays where it was.
  if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    len -= 3;
  }
  if (!well_formed_json(text, len, false)) return kWsApiReplyUnparseable;
  od::document doc;
  // The third argument is the readable size, text plus padding: the caller vouches for those extra
  // bytes, since the parser may load past the end of the text.
  if (reader.iterate(simdjson::padded_string_view(text, len, len + kWsApiReplyPadding)).get(doc) !=
      SUCCESS) {
    return kWsApiReplyUnparseable;
  }
  od::object root;
  if (doc.get_object().get(root) != SUCCESS) return kWsApiReplyUnparseable;

  Lookup l;
  od::value v;
  if (!l.find(root, "id", v)) return kWsApiReplyNoEnvelope;
  std::string_view id;
  // An id that is present but not a string, such as null, is accepted and leaves out.id empty.
  if (v.get_string().get(id) == SUCCESS) out.id = id;
  int64_t status;
  if (!l.find(root, "status", v) || v.get_int64().get(status) != SUCCESS) {
    return kWsApiReplyNoEnvelope;
  }
  if (status < std::numeric_limits<int32_t>::min() ||
      status > std::numeric_limits<int32_t>::max()) {
    return kWsApiReplyNoEnvelope;
  }
  out.status = static_cast<int32_t>(status);

  if (l.find(root, "error", v)) read_ws_api_error(l, v, out);
  if (l.find(root, "result", v)) read_ws_api_result(l, v, out);
  if (l.find(root, "rateLimits", v)) read_rate_limits(l, v, out);
  return kWsApiReplyOk;
}

}  // namespace quovix::venues::binance
