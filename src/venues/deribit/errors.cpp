#include "venues/deribit/errors.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace quovix::venues::deribit {
namespace {

using R = RejectReason;
using C = ErrorClass;

struct ErrRow {
  int32_t code;
  R reason;
  C cls;
};

// Sorted by code for the binary search; a test checks the order.
constexpr ErrRow kErrRows[] = {
    {-32700, R::VenueReject, C::none},
    {-32602, R::VenueReject, C::none},
    {-32601, R::VenueReject, C::none},
    {-32600, R::VenueReject, C::none},
    {-32000, R::VenueReject, C::none},
    {0, R::None, C::none},
    {9999, R::VenueReject, C::fatal},
    {10000, R::VenueReject, C::none},
    {10001, R::VenueReject, C::unknown},
    {10002, R::InvalidLot, C::none},
    {10003, R::SelfTradePrevention, C::none},
    {10004, R::VenueUnknownOrder, C::order_state},
    {10005, R::PriceCollar, C::none},
    {10006, R::PriceCollar, C::none},
    {10007, R::PriceCollar, C::none},
    {10008, R::PriceCollar, C::none},
    {10009, R::InsufficientBalance, C::none},
    {10010, R::VenueUnknownOrder, C::order_state},
    {10011, R::PriceCollar, C::none},
    {10012, R::InstrumentDisabled, C::instrument_rule},
    {10013, R::VenueReject, C::none},
    {10014, R::VenueReject, C::none},
    {10015, R::VenueReject, C::none},
    {10016, R::VenueReject, C::none},
    {10017, R::VenueReject, C::none},
    {10018, R::VenueReject, C::none},
    {10019, R::VenueReject, C::fatal},
    {10020, R::InstrumentDisabled, C::instrument_rule},
    {10021, R::InvalidLot, C::instrument_rule},
    {10022, R::VenueReject, C::none},
    {10023, R::InvalidTick, C::none},
    {10024, R::VenueReject, C::none},
    {10025, R::VenueReject, C::none},
    {10026, R::InvalidTick, C::none},
    {10027, R::InvalidLot, C::instrument_rule},
    {10028, R::VenueRateLimit, C::rate_limited},
    {10029, R::VenueUnknownOrder, C::order_state},
    {10030, R::VenueReject, C::none},
    {10031, R::VenueReject, C::none},
    {10032, R::VenueReject, C::none},
    {10033, R::VenueReject, C::none},
    {10034, R::VenueReject, C::none},
    {10035, R::VenueReject, C::none},
    {10036, R::VenueReject, C::none},
    {10039, R::InsufficientBalance, C::none},
    {10040, R::VenueReject, C::unknown},
    {10041, R::VenueReject, C::busy},
    {10043, R::InvalidTick, C::none},
    {10044, R::VenueReject, C::none},
    {10045, R::VenueReject, C::none},
    {10046, R::VenueReject, C::none},
    {10047, R::VenueRateLimit, C::rate_limited},
    {10048, R::VenueReject, C::none},
    {10066, R::VenueReject, C::busy},
    {11008, R::VenueUnknownOrder, C::order_state},
    {11029, R::VenueReject, C::none},
    {11030, R::VenueReject, C::none},
    {11031, R::VenueReject, C::unknown},
    {11035, R::VenueReject, C::none},
    {11036, R::VenueReject, C::none},
    {11037, R::VenueReject, C::none},
    {11038, R::VenueReject, C::none},
    {11039, R::VenueReject, C::none},
    {11041, R::VenueReject, C::none},
    {11042, R::VenueReject, C::fatal},
    {11043, R::VenueReject, C::none},
    {11044, R::VenueUnknownOrder, C::order_state},
    {11045, R::VenueReject, C::none},
    {11046, R::VenueReject, C::none},
    {11047, R::VenueReject, C::none},
    {11048, R::VenueReject, C::none},
    {11049, R::VenueReject, C::none},
    {11050, R::VenueReject, C::none},
    {11051, R::VenueReject, C::busy},
    {11052, R::VenueReject, C::none},
    {11053, R::VenueReject, C::none},
    {11054, R::PostOnlyWouldCross, C::none},
    {11090, R::VenueReject, C::none},
    {11091, R::VenueReject, C::none},
    {11092, R::VenueReject, C::none},
    {11093, R::VenueReject, C::none},
    {11094, R::VenueReject, C::unknown},
    {11095, R::VenueReject, C::none},
    {11096, R::VenueReject, C::none},
    {12000, R::VenueReject, C::none},
    {12001, R::VenueReject, C::none},
    {12002, R::VenueReject, C::none},
    {12003, R::VenueReject, C::none},
    {12004, R::VenueReject, C::none},
    {12005, R::VenueReject, C::fatal},  // country_is_banned: no order from here goes
    {12100, R::VenueReject, C::none},
    {12998, R::VenueReject, C::none},
    {12999, R::VenueReject, C::none},
    {13000, R::VenueReject, C::none},
    {13001, R::VenueReject, C::fatal},
    {13002, R::VenueReject, C::fatal},
    {13003, R::VenueReject, C::none},
    {13004, R::VenueReject, C::fatal},
    {13005, R::VenueReject, C::none},
    {13006, R::VenueReject, C::none},
    {13007, R::VenueReject, C::none},
    {13008, R::VenueReject, C::unknown},
    {13009, R::VenueReject, C::none},
    {13010, R::VenueReject, C::none},
    {13011, R::VenueReject, C::none},
    {13012, R::VenueReject, C::none},
    {13013, R::VenueReject, C::none},
    {13014, R::VenueReject, C::none},
    {13015, R::VenueReject, C::none},
    {13016, R::VenueReject, C::none},
    {13017, R::VenueReject, C::none},
    {13018, R::VenueReject, C::none},
    {13019, R::InstrumentDisabled, C::instrument_rule},
    {13020, R::InstrumentDisabled, C::instrument_rule},
    {13021, R::VenueReject, C::fatal},
    {13025, R::VenueReject, C::fatal},
    {13028, R::VenueReject, C::unknown},
    {13030, R::VenueReject, C::busy},
    {13403, R::VenueReject, C::fatal},
    {13503, R::VenueReject, C::busy},
    {13666, R::VenueReject, C::none},
    {13777, R::VenueReject, C::none},
    {13888, R::VenueReject, C::unknown},
};

constexpr bool err_sorted() {
  for (std::size_t i = 1; i < std::size(kErrRows); ++i) {
    if (kErrRows[i - 1].code >= kErrRows[i].code) return false;
  }
  return true;
}
static_assert(err_sorted());

constexpr char err_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// needle is lower case.
bool err_contains(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && err_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

ErrorVerdict classify_error(int32_t code, std::string_view message) noexcept {
  const ErrRow* end = std::end(kErrRows);
  const ErrRow* row = std::lower_bound(std::begin(kErrRows), end, code,
                                       [](const ErrRow& r, int32_t c) { return r.code < c; });
  if (row != end && row->code == code) return {row->reason, row->cls};
  if (err_contains(message, "post_only_reject")) return {R::PostOnlyWouldCross, C::none};
  if (err_contains(message, "too_many_requests")) return {R::VenueRateLimit, C::rate_limited};
  if (err_contains(message, "not_enough_funds")) return {R::InsufficientBalance, C::none};
  return {R::VenueReject, C::none, false};
}

}  // namespace quovix::venues::deribit
