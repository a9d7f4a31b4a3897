#include "venues/gemini/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"

namespace quovix::venues::gemini {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;
using ErrR = RejectReason;
using ErrC = ErrorClass;

struct ErrReasonRow {
  std::string_view text;
  ErrR reason;
  ErrC cls;
};

constexpr ErrReasonRow kErrReasons[] = {
    {"RateLimit", ErrR::VenueRateLimit, ErrC::RateLimited},
    {"RateLimited", ErrR::VenueRateLimit, ErrC::RateLimited},
    {"Too Many Requests", ErrR::VenueRateLimit, ErrC::RateLimited},
    {"InvalidNonce", ErrR::VenueReject, ErrC::Nonce},
    {"OrderNotFound", ErrR::VenueUnknownOrder, ErrC::UnknownOrder},
    {"RemoteAddressForbidden", ErrR::VenueReject, ErrC::HardStop},
    {"ApiKeyIpFilteringFailure", ErrR::VenueReject, ErrC::HardStop},
    {"InvalidApiKey", ErrR::VenueReject, ErrC::Fatal},
    {"AmbiguousAuthentication", ErrR::VenueReject, ErrC::Fatal},
    {"MissingRole", ErrR::VenueReject, ErrC::Fatal},
    {"NotGroupApiCompatible", ErrR::VenueReject, ErrC::Fatal},
    {"MissingApikeyHeader", ErrR::VenueReject, ErrC::Fatal},
    {"AccountClosed", ErrR::VenueReject, ErrC::Fatal},
    {"MissingPayloadHeader", ErrR::VenueReject, ErrC::Fatal},
    {"EndpointMismatch", ErrR::VenueReject, ErrC::Fatal},
    {"InvalidSignature", ErrR::VenueReject, ErrC::Fatal},
    {"MissingSignatureHeader", ErrR::VenueReject, ErrC::Fatal},
    {"AccountNotOfTypeRequired", ErrR::VenueReject, ErrC::Fatal},
    {"NoSSL", ErrR::VenueReject, ErrC::Fatal},
    {"Maintenance", ErrR::VenueReject, ErrC::Busy},
    // "We are experiencing technical issues": the request may have been carried out.
    {"System", ErrR::VenueReject, ErrC::Unknown},
    {"InvalidPrice", ErrR::InvalidTick, ErrC::Reject},
    {"LimitPriceOffTick", ErrR::InvalidTick, ErrC::Reject},
    {"InvalidQuantity", ErrR::InvalidLot, ErrC::Reject},
    {"MarketNotOpen", ErrR::InstrumentDisabled, ErrC::Reject},
    {"InvalidSymbol", ErrR::InstrumentDisabled, ErrC::Reject},
    {"UnknownInstrument", ErrR::InstrumentDisabled, ErrC::Reject},
    {"ExceedsPriceLimits", ErrR::PriceCollar, ErrC::Reject},
    {"MakerOrCancelWouldTake", ErrR::PostOnlyWouldCross, ErrC::Reject},
    {"InsufficientFunds", ErrR::InsufficientBalance, ErrC::Reject},
    {"DuplicateOrder", ErrR::DuplicateId, ErrC::Reject},
    // The page's other reasons: the request refused as it stands.
    {"AuctionNotOpen", ErrR::VenueReject, ErrC::Reject},
    {"ClientOrderIdTooLong", ErrR::VenueReject, ErrC::Reject},
    {"ClientOrderIdMustBeString", ErrR::VenueReject, ErrC::Reject},
    {"ConflictingOptions", ErrR::VenueReject, ErrC::Reject},
    {"ConflictingAccountName", ErrR::VenueReject, ErrC::Reject},
    {"GTSTradeIDMustBeString", ErrR::VenueReject, ErrC::Reject},
    {"EndpointNotFound", ErrR::VenueReject, ErrC::Reject},
    {"IneligibleTiming", ErrR::VenueReject, ErrC::Reject},
    {"InvalidJson", ErrR::VenueReject, ErrC::Reject},
    {"InvalidOrderType", ErrR::VenueReject, ErrC::Reject},
    {"InvalidSide", ErrR::VenueReject, ErrC::Reject},
    {"InvalidTimestampInPayload", ErrR::VenueReject, ErrC::Reject},
    {"MissingOrderField", ErrR::VenueReject, ErrC::Reject},
    {"OptionsMustBeArray", ErrR::VenueReject, ErrC::Reject},
    {"UnsupportedOption", ErrR::VenueReject, ErrC::Reject},
};

constexpr uint32_t err_pack(ErrR reason, ErrC cls) noexcept {
  return uint32_t{static_cast<uint8_t>(reason)} | (uint32_t{static_cast<uint8_t>(cls)} << 8);
}

constexpr std::string_view kErrInvalidJson = "invalid JSON";
constexpr std::size_t kErrDescribedBody = 200;

// The member named key of an object holding a string.
bool err_string_member(const dom::object& obj, std::string_view key, std::string_view& out) {
  dom::element e;
  return obj.at_key(key).get(e) == SUCCESS && e.get_string().get(out) == SUCCESS;
}

// An object whose "result" is the string "error".
bool err_error_object(const dom::element& e, dom::object& obj) {
  std::string_view result;
  return e.get_object().get(obj) == SUCCESS && err_string_member(obj, "result", result) &&
         result == "error";
}

}  // namespace

uint32_t classify_reason(std::string_view reason) noexcept {
  for (const ErrReasonRow& row : kErrReasons) {
    if (row.text == reason) return err_pack(row.reason, row.cls) | kReasonRecognised;
  }
  return err_pack(ErrR::VenueReject, ErrC::Reject);
}

ErrorClass http_status_class(int32_t status) noexcept {
  if (status == 401 || status == 403) return ErrC::Fatal;
  if (status == 429) return ErrC::RateLimited;
  if (status >= 500) return ErrC::Busy;
  return ErrC::Reject;
}

std::string parse_json(dom::parser& parser, std::string_view text, dom::element& root) {
  // The parser reads up to 64 bytes past the text; the copy carries them as zeros. The
  // document keeps its own strings, so the copy may go once parsed.
  if (text.size() > SIZE_MAX - simdjson::SIMDJSON_PADDING) return std::string(kErrInvalidJson);
  const std::size_t padded = text.size() + simdjson::SIMDJSON_PADDING;
  const std::unique_ptr<char[]> copy(new (std::nothrow) char[padded]);
  if (!copy) return std::string(kErrInvalidJson);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  std::memset(copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  dom::element parsed;
  if (parser.parse(copy.get(), text.size(), false).get(parsed) != SUCCESS) {
    return std::string(kErrInvalidJson);
  }
  root = parsed;
  return {};
}

bool parse_error_body(std::string_view body, ErrorBody& out) {
  dom::parser parser;
  dom::element root;
  dom::object obj;
  if (!parse_json(parser, body, root).empty() || !err_error_object(root, obj)) return false;
  std::string reason = json_text(obj, "reason");
  std::string message = json_text(obj, "message");
  out.reason = std::move(reason);
  out.message = std::move(message);
  return true;
}

std::string error_text(const dom::element& e) {
  dom::object obj;
  if (!err_error_object(e, obj)) return {};
  std::string_view reason;
  std::string_view message;
  if (!err_string_member(obj, "reason", reason)) reason = "?";
  if (!err_string_member(obj, "message", message)) message = {};
  std::string t;
  t.reserve(reason.size() + 2 + message.size());
  t.append(reason).append(": ").append(message);
  return t;
}

std::string json_text(const dom::object& obj, std::string_view key) {
  dom::element e;
  if (obj.at_key(key).get(e) != SUCCESS) return {};
  switch (e.type()) {
    case dom::element_type::STRING: {
      std::string_view s;
      return e.get_string().get(s) == SUCCESS ? std::string(s) : std::string{};
    }
    case dom::element_type::INT64: {
      int64_t v = 0;
      if (e.get_int64().get(v) != SUCCESS) return {};
      char digits[kIntMaxChars];
      return std::string(digits, format_int(v, digits));
    }
    case dom::element_type::UINT64: {
      uint64_t v = 0;
      if (e.get_uint64().get(v) != SUCCESS) return {};
      char digits[kIntMaxChars];
      const auto r = std::to_chars(digits, digits + sizeof digits, v);
      return std::string(digits, r.ptr);
    }
    default:
      return {};
  }
}

bool json_decimal(const dom::object& obj, std::string_view key, int64_t& out) noexcept {
  dom::element e;
  if (obj.at_key(key).get(e) != SUCCESS) return false;
  switch (e.type()) {
    case dom::element_type::STRING: {
      std::string_view s;
      if (e.get_string().get(s) != SUCCESS || s.empty()) return false;
      const DecimalResult d = parse_decimal(s);
      if (!d) return false;
      out = d.value();
      return true;
    }
    case dom::element_type::INT64: {
      // Exact: through a double, an integer past 2^53 / 1e8 would lose its low units.
      int64_t v = 0;
      int64_t scaled = 0;
      if (e.get_int64().get(v) != SUCCESS || __builtin_mul_overflow(v, kFixedScale, &scaled)) {
        return false;
      }
      out = scaled;
      return true;
    }
    case dom::element_type::UINT64:
      // Typed unsigned only from 2^63 on: far outside the 1e-8 range.
      return false;
    case dom::element_type::DOUBLE: {
      double d = 0;
      if (e.get_double().get(d) != SUCCESS) return false;
      // Half away from zero. std::round, not "+ 0.5 and truncate": the sum itself rounds
      // (an odd value past 2^52 would come out one unit high).
      const double r = std::round(d * 1e8);
      constexpr double kTwo63 = 9223372036854775808.0;
      if (!(r > -kTwo63 && r < kTwo63)) return false;
      out = static_cast<int64_t>(r);
      return true;
    }
    default:
      return false;
  }
}

bool is_rate_limited_reply(std::string_view body) {
  ErrorBody err;
  return parse_error_body(body, err) &&
         packed_class(classify_reason(err.reason)) == ErrC::RateLimited;
}

std::string describe_rest_error(const net::HttpResponse& r) {
  if (r.error != net::NetError::none) return std::string(net::net_error_name(r.error));
  if (r.status == 0) return "?";
  char digits[kIntMaxChars];
  const std::string_view status(digits, format_int(r.status, digits));
  const std::string_view body = r.body.substr(0, kErrDescribedBody);
  std::string t;
  t.reserve(5 + status.size() + 1 + body.size());
  t.append("HTTP ").append(status).append(1, ' ').append(body);
  return t;
}

}  // namespace quovix::venues::gemini
