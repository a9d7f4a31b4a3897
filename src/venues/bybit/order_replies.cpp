#include "quovix/venues/bybit/order_replies.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/json_writer.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/venue_text.hpp"
#include "reply_body.hpp"

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// Venue ms beyond this overflow when the caller turns them into event ns.
constexpr int64_t kOrepMaxVenueMs = INT64_MAX / 1'000'000;

constexpr std::size_t kOrepCancelAllBytes = 128;

constexpr RetCodeClass orep_class(RejectReason reason, ErrorClass cls) noexcept {
  return RetCodeClass{reason, cls, 1};
}

void orep_unreadable(int32_t http_status, OpReply& out) noexcept {
  out.ret_code = http_status;
  out.ret_msg = kUnparseableRestReply;
  out.ok = 0;
}

}  // namespace

RetCodeClass classify_ret_code(int32_t ret_code, std::string_view message) noexcept {
  using R = RejectReason;
  using C = ErrorClass;
  switch (ret_code) {
    case 0: return orep_class(R::None, C::none);
    case 10001: return orep_class(R::VenueReject, C::none);
    case 10002: return orep_class(R::VenueReject, C::clock);
    case 10003:
    case 10004:
    case 10005:
    case 10010: return orep_class(R::VenueReject, C::fatal);
    case 10006:
    case 10018:
    case 10403:
    case 10429: return orep_class(R::VenueRateLimit, C::rate_limited);
    case 10016: {
      // "internal server error; Service is restarting": a create may have been taken.
      RetCodeClass c = orep_class(R::VenueReject, C::busy);
      c.outcome_unknown = 1;
      return c;
    }
    case 20006: return orep_class(R::DuplicateId, C::none);
    case 110001:
    case 110008:
    case 170213: return orep_class(R::VenueUnknownOrder, C::order_state);
    case 110003:
    case 170193:
    case 170194: return orep_class(R::PriceCollar, C::none);
    case 110007:
    case 170131: return orep_class(R::InsufficientBalance, C::none);
    case 110017:
    case 170135:
    case 170136:
    case 170137: return orep_class(R::InvalidLot, C::filter_rule);
    case 110079: return orep_class(R::VenueReject, C::order_state);
    case 170121: return orep_class(R::InstrumentDisabled, C::filter_rule);
    case 170124:
    case 170341: return orep_class(R::MaxOrderQty, C::none);
    case 170130:
    case 170210:
      // The same codes also cover quantity and other parameter errors.
      return orep_class(contains_nocase(message, "price") ? R::InvalidTick : R::VenueReject,
                        C::none);
    case 110094:
    case 170140: return orep_class(R::BelowMinNotional, C::filter_rule);
    case 170218: return orep_class(R::PostOnlyWouldCross, C::none);
    default: return RetCodeClass{R::VenueReject, C::none, 0};
  }
}

RateLimitHeaders read_rate_limit_headers(const net::HttpResponse& response) noexcept {
  RateLimitHeaders h;
  h.limit = response.header_int("X-Bapi-Limit");
  h.limit_status = response.header_int("X-Bapi-Limit-Status");
  h.reset_ms = response.header_int("X-Bapi-Limit-Reset-Timestamp");
  return h;
}

bool read_order_reply_body(dom::parser& parser, std::string_view body, int32_t http_status,
                           OpReply& out) {
  out = OpReply{};
  dom::element root;
  dom::object o;
  int64_t code = 0;
  // A code beyond 32 bits is unreadable: cut to its low bits it could read as 0.
  if (!parse_reply_body(parser, body, root) || root.get_object().get(o) != SUCCESS ||
      o.at_key("retCode").get_int64().get(code) != SUCCESS || code < INT32_MIN ||
      code > INT32_MAX) {
    orep_unreadable(http_status, out);
    return false;
  }
  out.ok = code == 0 && http_status == 200 ? 1 : 0;
  // A refusal under retCode 0 would reach the engine as reason None: it carries the status.
  out.ret_code = code == 0 && out.ok == 0 ? http_status : static_cast<int32_t>(code);
  std::string_view text;
  if (o.at_key("retMsg").get_string().get(text) == SUCCESS) out.ret_msg = text;
  dom::object result;
  if (o.at_key("result").get_object().get(result) == SUCCESS) {
    if (result.at_key("orderId").get_string().get(text) == SUCCESS) out.order_id = text;
    if (result.at_key("orderLinkId").get_string().get(text) == SUCCESS) out.order_link_id = text;
  }
  int64_t time_ms = 0;
  if (o.at_key("time").get_int64().get(time_ms) == SUCCESS && time_ms >= 0 &&
      time_ms <= kOrepMaxVenueMs) {
    out.time_now_ms = time_ms;
  }
  return true;
}

ErrorClass unparseable_reply_class(int32_t http_status) noexcept {
  if (http_status == 401) return ErrorClass::fatal;
  if (http_status == 403) return ErrorClass::rate_limited;
  if (http_status > 499) return ErrorClass::busy;
  return ErrorClass::none;
}

RestReplyRead read_rest_order_reply(dom::parser& parser, const net::HttpResponse& response,
                                    OpReply& out) {
  if (response.error != net::NetError::none) {
    out = OpReply{};
    out.ret_msg = net::net_error_name(response.error);
    return RestReplyRead::transport;
  }
  if (!read_order_reply_body(parser, response.body, response.status, out)) {
    return RestReplyRead::unreadable;
  }
  const RateLimitHeaders h = read_rate_limit_headers(response);
  out.limit = h.limit;
  out.limit_status = h.limit_status;
  out.limit_reset_ms = h.reset_ms;
  return RestReplyRead::read;
}

bool encode_cancel_all(BybitCategory category, std::string_view symbol, RestCall& call) {
  // Without a symbol the venue cancels every order of the category, other systems' too.
  if (symbol.empty()) return false;
  char buf[kOrepCancelAllBytes];
  JsonWriter w(buf, sizeof buf);
  w.begin_object();
  w.key("category").string_value(category_text(category));
  w.key("symbol").string_value(symbol);
  w.end_object();
  if (!w.ok()) return false;
  call.method = "POST";
  call.path = "/v5/order/cancel-all";
  call.query.clear();
  call.body.assign(w.view());
  return true;
}

}  // namespace quovix::venues::bybit
