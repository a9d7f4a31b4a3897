/*
 * Builds each request as a target, a bare path and a JSON payload that opens with the path and the
 * nonce. Requests without further members go straight through make_rest_request; the others extend
 * payload_prefix, which leaves the object open, and must add the closing brace themselves. The
 * caller supplies the nonce, and no state is kept between calls.
 */
#include "venues/gemini/rest_payloads.hpp"

#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_writer.hpp"
#include "venues/gemini/replay_pages.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kPlCancelPath = "/v1/order/cancel";
constexpr std::string_view kPlSessionPath = "/v1/order/cancel/session";
constexpr std::string_view kPlHeartbeatPath = "/v1/heartbeat";
constexpr std::string_view kPlMarginPath = "/v1/margin";
constexpr std::string_view kPlTradesPath = "/v1/mytrades";
constexpr std::string_view kPlFundingPath = "/v1/perpetuals/fundingPayment";

RestRequest pl_request(std::string_view path, std::string payload) {
  return RestRequest{std::string(path), std::string(path), std::move(payload)};
}

// The prefix's members, then each member the writer adds (JSON-escaped) and the brace.
template <class Members>
std::string pl_payload(std::string_view path, int64_t nonce, std::size_t room, Members members) {
  std::string payload = payload_prefix(path, nonce);
  const std::size_t prefix = payload.size();
  // The writer fills a fixed buffer, so room has to cover the longest members plus the brace. For
  // mytrades the fixed text, a 20-character time and the brace come to 65 bytes, inside its 96,
  // and each symbol byte gets six more.
  payload.resize(prefix + room);
  // The prefix is an open object with members already: depth 1, a separator due.
  JsonWriter w(payload.data(), payload.size(), prefix, 1);
  w.comma();  // no separator was written yet: the prefix's members come first
  members(w);
  w.end_object();
  payload.resize(w.ok() ? w.size() : prefix);
  return payload;
}

void pl_int_text(std::string& out, int64_t v) {
  char digits[kIntMaxChars];
  out.append(digits, format_int(v, digits));
}

}  // namespace

bool is_cancel_order_id(std::string_view id) noexcept {
  // A leading zero rules out "0" itself as well as "007".
  if (id.empty() || id.size() > 20 || id.front() == '0') return false;
  for (const char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string cancel_order_request(int64_t nonce, std::string_view venue_order_id, RestRequest& out) {
  if (!is_cancel_order_id(venue_order_id)) return "cancel: bad order id";
  // The id goes in unescaped, which holds only because the check above lets nothing but digits
  // through.
  std::string payload = payload_prefix(kPlCancelPath, nonce);
  // A string: up to 20 digits, more than a reader holding numbers as doubles keeps exactly.
  payload.append(",\"order_id\":\"").append(venue_order_id).append("\"}");
  out = pl_request(kPlCancelPath, std::move(payload));
  return {};
}

RestRequest session_cancel_request(int64_t nonce) {
  return make_rest_request(kPlSessionPath, nonce);
}

RestRequest heartbeat_request(int64_t nonce) { return make_rest_request(kPlHeartbeatPath, nonce); }

RestRequest margin_request(int64_t nonce, std::string_view symbol) {
  // At worst six bytes per escaped byte.
  return pl_request(kPlMarginPath,
                    pl_payload(kPlMarginPath, nonce, 32 + 6 * symbol.size(),
                               [&](JsonWriter& w) { w.key("symbol").string_value(symbol); }));
}

RestRequest mytrades_request(int64_t nonce, std::string_view symbol, int64_t since_ms) {
  return pl_request(kPlTradesPath,
                    pl_payload(kPlTradesPath, nonce, 96 + 6 * symbol.size(), [&](JsonWriter& w) {
                      w.key("symbol").string_value(symbol);
                      w.key("timestamp").int_value(since_ms);
                      // read_trades_page takes a reply of this many entries as a sign of more, so
                      // query and reader have to share the constant.
                      w.key("limit_trades").int_value(kMyTradesLimit);
                    }));
}

RestRequest funding_request(int64_t nonce, int64_t since_ms, int64_t to_ms) {
  RestRequest r = make_rest_request(kPlFundingPath, nonce);
  // The query joins the target after the payload was built, so the payload keeps the bare path.
  r.target.append("?since=");
  pl_int_text(r.target, since_ms);
  // Zero or a negative to_ms leaves the window open at its end.
  if (to_ms > 0) {
    r.target.append("&to=");
    pl_int_text(r.target, to_ms);
  }
  return r;
}

}  // namespace quovix::venues::gemini
