/*
 * Builds the REST requests that cancel orders in bulk and reads the replies that go with them. A
 * sweep lists open orders with orders_pending_target and parse_orders_pending, passes their ids to
 * cancel_batch_request in groups of at most kCancelBatchMax, and learns from
 * parse_cancel_batch_reply which ones were not cancelled. cancel_all_after_request stands apart
 * and only sets or clears the countdown. The functions share no state; the caller carries the ids
 * and the paging position from one call to the next.
 */
#include "venues/okx/cancel_requests.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/json_fields.hpp"
#include "quovix/core/json_writer.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr std::string_view kCancelBatchLabel = "cancel-batch-orders";

// The batch element's own rule, not parse_code_text's: only the leading digits count, so
// "0" followed by anything still reads as cancelled; the digits are checked against the
// cap one by one so a long run cannot overflow.
bool cancel_code_done(std::string_view s_code) noexcept {
  // An empty or non-numeric sCode is not a cancellation, so an element without one is reported as
  // a failure.
  if (s_code.empty() || s_code[0] < '0' || s_code[0] > '9') return false;
  int32_t value = 0;
  for (const char c : s_code) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // value is at most 1000000 before each step, so the next one gives at most 10000009, which
    // fits in 32 bits.
    if (value > kMaxCodeValue) return false;
  }
  return value == 0 || value == kCancelAlreadyGoneCode || value == kCancelAlreadyCanceledCode ||
         value == kCancelAlreadyCompletedCode;
}

// An absent member reads as an empty view. The views point into the parser's document, so the
// caller copies them before the parser goes away.
std::string_view cancel_text(const dom::element& e, const char* key) noexcept {
  const std::optional<std::string_view> v = json_string_view_field(e, key);
  return v ? *v : std::string_view{};
}

}  // namespace

bool cancel_all_after_request(uint32_t seconds, RestRequest& out) {
  if (seconds != 0 &&
      (seconds < kCancelAllAfterMinSeconds || seconds > kCancelAllAfterMaxSeconds)) {
    return false;
  }
  out.method = "POST";
  out.target = "/api/v5/trade/cancel-all-after";
  out.body = "{\"timeOut\":\"" + std::to_string(seconds) + "\"}";
  return true;
}

bool cancel_batch_request(const CancelEntry* entries, std::size_t count, RestRequest& out) {
  if (entries == nullptr || count == 0 || count > kCancelBatchMax) return false;
  std::string body;
  // Only a size hint: 20 entries reserve 962 bytes, and the string grows if the ids are longer.
  body.reserve(2 + count * 48);
  body.push_back('[');
  char buf[kCancelEntryBytes];
  for (std::size_t i = 0; i < count; ++i) {
    // Each entry gets a fresh writer over the same buffer, so its text must be appended to body
    // before the next round overwrites it.
    JsonWriter w(buf, sizeof buf);
    w.begin_object()
        .key("instId")
        .string_value(entries[i].inst_id)
        .key("ordId")
        .string_value(entries[i].ord_id)
        .end_object();
    // out is assigned only after the loop, so an entry that does not fit leaves the caller's
    // request as it was.
    if (!w.ok()) return false;
    if (i != 0) body.push_back(',');
    body.append(w.view());
  }
  body.push_back(']');
  out.method = "POST";
  out.target = "/api/v5/trade/cancel-batch-orders";
  out.body = std::move(body);
  return true;
}

void orders_pending_target(std::string_view inst_type, std::string_view after, RestRequest& out) {
  out.method = "GET";
  out.target = "/api/v5/trade/orders-pending?";
  if (!inst_type.empty()) {
    out.target.append("instType=");
    out.target.append(inst_type);
    out.target.push_back('&');
  }
  // limit is always present, which is why the instType part can end in '&'. With "SWAP" and "123"
  // the query is instType=SWAP&limit=100&after=123.
  out.target.append("limit=100");
  if (!after.empty()) {
    out.target.append("&after=");
    out.target.append(after);
  }
  // A reused request may still hold the body of an earlier POST.
  out.body.clear();
}

std::string parse_orders_pending(std::string_view body, std::vector<PendingOrderRow>& rows) {
  dom::parser parser;
  dom::array data;
  std::string err = parse_reply_envelope(parser, body, "orders-pending", data);
  if (!err.empty()) return err;
  for (const dom::element e : data) {
    PendingOrderRow row;
    row.inst_id = json_string_field(e, "instId");
    row.ord_id = json_string_field(e, "ordId");
    if (row.inst_id.empty() || row.ord_id.empty()) return "orders-pending: entry without ids";
    row.cl_ord_id = json_string_field(e, "clOrdId");
    row.side = json_string_field(e, "side");
    row.state = json_string_field(e, "state");
    // A market order has px ""; the field readers leave the 0 in place.
    (void)json_price_field(e, "px", row.px);
    // An unreadable size stops the page, unlike px and accFillSz, and the row is pushed only after
    // this check, so no partly read row reaches the list.
    if (!json_qty_field(e, "sz", row.sz)) return "orders-pending: bad sz for " + row.ord_id;
    (void)json_qty_field(e, "accFillSz", row.acc_fill_sz);
    rows.push_back(std::move(row));
  }
  return {};
}

std::string parse_cancel_batch_reply(std::string_view body, std::vector<std::string>& failures) {
  dom::parser parser;
  dom::element root;
  // Parsed here rather than through parse_reply_envelope, which returns at any code other than "0"
  // and would lose the per-order outcomes.
  const simdjson::padded_string copy(body);
  if (copy.data() == nullptr || parser.parse(copy).get(root) != SUCCESS) {
    return std::string(kCancelBatchLabel) + ": invalid JSON";
  }
  dom::object o;
  std::string_view code;
  if (root.get_object().get(o) != SUCCESS || o.at_key("code").get_string().get(code) != SUCCESS) {
    return std::string(kCancelBatchLabel) + ": missing code";
  }
  dom::array data;
  // A missing, non-array or empty data is no error in itself; control falls through to the top
  // code.
  if (o.at_key("data").get_array().get(data) == SUCCESS && data.size() != 0) {
    // OKX answers a partial failure with code "1" or "2" and the outcome per order, so
    // the elements alone say which orders are still live.
    for (const dom::element e : data) {
      const std::string_view s_code = cancel_text(e, "sCode");
      if (cancel_code_done(s_code)) continue;
      const std::string_view ord_id = cancel_text(e, "ordId");
      const std::string_view s_msg = cancel_text(e, "sMsg");
      std::string text;
      // Room for ordId, ": ", sCode, one blank and sMsg. Missing parts stay empty, so an element
      // with only ordId 123 gives "123: " plus a further blank.
      text.reserve(ord_id.size() + 2 + s_code.size() + 1 + s_msg.size());
      text.append(ord_id);
      text.append(": ");
      text.append(s_code);
      text.push_back(' ');
      text.append(s_msg);
      failures.push_back(std::move(text));
    }
    return {};
  }
  if (code == "0") return {};
  std::string_view msg;
  if (o.at_key("msg").get_string().get(msg) != SUCCESS) msg = {};
  std::string s(kCancelBatchLabel);
  s.append(": code ");
  s.append(code);
  s.push_back(' ');
  s.append(msg);
  return s;
}

}  // namespace quovix::venues::okx
