#include "venues/binance_common/order_reply_text.hpp"

#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "quovix/venues/orders/client_order_id.hpp"
#include "venues/binance_common/reject_class.hpp"

namespace quovix::venues::binance {

std::string_view reply_order_id_text(int64_t id, char (&buf)[24]) noexcept {
  if (id <= 0) return {};
  const auto r = fmt::format_to_n(buf, sizeof buf, "{}", id);
  return {buf, r.size < sizeof buf ? r.size : sizeof buf};
}

int64_t reply_ms_to_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  return ms > 0 && !__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? ns : 0;
}

namespace {

// A 5xx, or the venue's own "execution status unknown" codes -1006 and -1007.
std::string_view status_unknown_why(const WsApiReply& reply, char (&buf)[24]) noexcept {
  fmt::format_to_n_result<char*> r{buf, 0};
  if (reply.status >= 500) {
    r = fmt::format_to_n(buf, sizeof buf, "HTTP {}", reply.status);
  } else if (reply.error_code == -1006 || reply.error_code == -1007) {
    r = fmt::format_to_n(buf, sizeof buf, "code {}", reply.error_code);
  } else {
    return {};
  }
  return {buf, r.size < sizeof buf ? r.size : sizeof buf};
}

}  // namespace

std::string_view reply_unknown_why(const WsApiReply& reply, int32_t code, uint32_t packed,
                                   char (&buf)[24]) noexcept {
  const std::string_view why = status_unknown_why(reply, buf);
  if (!why.empty()) return why;
  // A failure with no code at all is the venue's refusal of the request's form.
  const bool unknown = reject_class_of(packed) == kRejectClassUnknown ||
                       (!reject_known(packed) && code != 0);
  if (!unknown) return {};
  const auto r = fmt::format_to_n(buf, sizeof buf, "code {}", code);
  return {buf, r.size < sizeof buf ? r.size : sizeof buf};
}

bool read_rest_order_reply(simdjson::ondemand::parser& reader, std::string& text, char letter,
                           uint64_t client_order_id, int32_t status, std::string_view body,
                           WsApiReply& out) noexcept {
  // The envelope reader takes a bare word for a value; a REST body must be an object or
  // an array to say anything.
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (body[first] != '{' && body[first] != '[')) return false;
  try {
    const RequestIdText rid = encode_client_order_id(letter, client_order_id);
    const bool ok = status >= 200 && status < 300;
    text.clear();
    fmt::format_to(std::back_inserter(text), "{{\"id\":\"{}\",\"status\":{},\"{}\":{}}}",
                   rid.view(), status, ok ? "result" : "error", body);
    const std::size_t len = text.size();
    text.append(kWsApiReplyPadding, '\0');
    return parse_ws_api_reply(reader, text.data(), len, out) == kWsApiReplyOk;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quovix::venues::binance
