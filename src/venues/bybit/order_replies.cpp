#include "venues/bybit/order_replies.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/json_writer.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/text/nocase_match.hpp"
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

constexpr RetCodeClass orep_unknown(RejectReason reason, ErrorClass cls) noexcept {
  return RetCodeClass{reason, cls, 1, 1};
}

// The venue's other documented codes (https://bybit-exchange.github.io/docs/v5/error: the
// general, trade API, unified account and spot trade lists), each a plain refusal. Sorted.
constexpr int32_t kOrepRefusals[] = {
    10029,   30133,   30134,   30135,   30136,   30228,   30256,   34040,   110005,  110009,
    110011,  110013,  110014,  110015,  110016,  110018,  110019,  110020,  110021,  110022,
    110023,  110024,  110025,  110026,  110027,  110028,  110029,  110030,  110031,  110032,
    110033,  110034,  110036,  110037,  110038,  110039,  110040,  110041,  110042,  110043,
    110046,  110047,  110048,  110049,  110050,  110051,  110052,  110053,  110054,  110055,
    110056,  110057,  110058,  110059,  110060,  110061,  110062,  110063,  110064,  110066,
    110070,  110071,  110073,  110075,  110076,  110077,  110078,  110080,  110082,  110083,
    110085,  110086,  110087,  110089,  110090,  110092,  110093,  110095,  110096,  110097,
    110098,  110099,  110100,  110101,  110102,  110103,  110104,  110105,  110106,  110107,
    110108,  110109,  110110,  110111,  110112,  110113,  110114,  110115,  110116,  110117,
    110118,  110119,  110125,  110131,  110135,  110136,  110137,  170010,  170011,  170019,
    170031,  170034,  170036,  170037,  170105,  170115,  170116,  170117,  170145,  170149,
    170150,  170159,  170195,  170196,  170197,  170198,  170199,  170200,  170201,  170202,
    170203,  170204,  170206,  170207,  170209,  170215,  170216,  170217,  170219,  170220,
    170221,  170223,  170226,  170227,  170228,  170229,  170230,  170241,  170311,  170312,
    170313,  170344,  170346,  170355,  170358,  170359,  170360,  170709,  170810,  181017,
    182011,  182100,  182101,  182102,  182103,  182108,  182110,  182111,  182112,  500010,
    500011,  3100181, 3100326, 3200316, 3200317, 3200320, 3200403, 3200419, 3200425, 3200641,
    3400052, 3400053, 3400054, 3400071, 3400139, 3400208, 3400209, 3400210, 3400211, 3400212,
    3400213, 3401010,
};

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
    case -1:  // "request expired"
    case 10002: return orep_class(R::VenueReject, C::clock);
    // Keys, permissions, account, region and route: every later request fails the same way.
    case -2015:
    case 10003:
    case 10004:
    case 10005:
    case 10007:
    case 10008:
    case 10009:
    case 10010:
    case 10017:
    case 10024:
    case 10027:
    case 10028:
    case 10404:
    case 33004:
    case 100028:
    case 110067:
    case 110088:
    case 110123:
    case 110124:
    case 110132:
    case 170348:
    case 3100197:
    // The account cannot trade: MMP not enabled, no leverage, an Ins loan customer, not a
    // user of the Innovation Zone.
    case 110065:
    case 110068:
    case 110069:
    case 170224:
      return orep_class(R::VenueReject, C::fatal);
    case 429:
    case 10006:
    case 10018:
    case 10403:
    case 10429:
    case 20003:
    case 30035:
    case 170005:
    case 170222:
      return orep_class(R::VenueRateLimit, C::rate_limited);
    // Server errors and time-outs: the venue may have acted on the request.
    case 10000:
    case 10016:
    case 170001:
    case 170007:
    case 170032:
    case 170146:
    case 170147:
    case 170234:
    case 170310:
    case 3400214:
      return orep_unknown(R::VenueReject, C::busy);
    // Still in progress, or the id is already taken (by this very order, maybe).
    case 40004:
    case 170035:
    case 170212:
      return orep_unknown(R::VenueReject, C::none);
    case 10014:
    case 110072:
    case 170141:
      return orep_unknown(R::DuplicateId, C::none);
    case 20006: return orep_class(R::DuplicateId, C::none);
    case 10019:
      return orep_class(R::VenueReject, C::busy);  // "do not accept new request"
    // The order is no longer working: filled or cancelled, its real state closes it.
    case 110001:
    case 110008:
    case 110010:
    case 170139:
    case 170142:
    case 170143:
    case 170190:
    case 170213:
      return orep_class(R::VenueUnknownOrder, C::order_state);
    case 110035:
    case 110079:
    case 170144:
    case 170191:
      return orep_class(R::VenueReject, C::order_state);
    case 30208:
    case 30209:
    case 110003:
    case 110120:
    case 110121:
    case 170132:
    case 170133:
    case 170192:
    case 170193:
    case 170194:
    case 170371:
    case 170372:
      return orep_class(R::PriceCollar, C::none);
    case 110004:
    case 110006:
    case 110007:
    case 110012:
    case 110044:
    case 110045:
    case 170033:
    case 170131: return orep_class(R::InsufficientBalance, C::none);
    case 110017:
    case 170135:
    case 170136:
    case 170137:
    case 170148:
      return orep_class(R::InvalidLot, C::filter_rule);
    case 170134:
      return orep_class(R::InvalidTick, C::filter_rule);
    case 110074:
    case 170121:
    case 170151:
    case 170157:
      return orep_class(R::InstrumentDisabled, C::filter_rule);
    case 170124:
    case 170341:
    case 170381:
    case 170382:
      return orep_class(R::MaxOrderQty, C::none);
    case 170130:
    case 170210:
      // The same codes also cover quantity and other parameter errors.
      return orep_class(contains_nocase(message, "price") ? R::InvalidTick : R::VenueReject,
                        C::none);
    case 110094:
    case 170140: return orep_class(R::BelowMinNotional, C::filter_rule);
    case 170218: return orep_class(R::PostOnlyWouldCross, C::none);
    default:
      break;
  }
  if (std::binary_search(std::begin(kOrepRefusals), std::end(kOrepRefusals), ret_code)) {
    return orep_class(R::VenueReject, C::none);
  }
  // A code the venue does not list: whether the request was taken is not known.
  return RetCodeClass{R::VenueReject, C::none, 0, 1};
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
  // 404: a wrong path or a category the account mode does not match; every request fails.
  if (http_status == 401 || http_status == 404) return ErrorClass::fatal;
  // 429: "System level frequency protection".
  if (http_status == 403 || http_status == 429) return ErrorClass::rate_limited;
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
