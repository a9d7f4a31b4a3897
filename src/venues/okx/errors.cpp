#include "quovix/venues/okx/errors.hpp"

#include <cstddef>
#include <iterator>

namespace quovix::venues::okx {
namespace {

using R = RejectReason;
using C = ErrorClass;

struct ErrRow {
  int32_t first;
  int32_t last;
  R reason;
  C cls;
};

// Sorted by code; ranges are inclusive.
constexpr ErrRow kErrRows[] = {
    {0, 0, R::None, C::none},
    {50001, 50001, R::VenueReject, C::busy},
    {50004, 50004, R::VenueReject, C::order_state},
    {50007, 50007, R::VenueReject, C::fatal},
    {50009, 50009, R::VenueReject, C::fatal},
    {50011, 50011, R::VenueRateLimit, C::rate_limited},
    {50013, 50013, R::VenueReject, C::busy},
    {50014, 50014, R::VenueReject, C::none},
    {50016, 50016, R::VenueReject, C::none},
    {50017, 50023, R::VenueReject, C::busy},
    {50026, 50026, R::VenueReject, C::busy},
    {50027, 50027, R::VenueReject, C::fatal},
    {50029, 50029, R::VenueReject, C::fatal},
    {50036, 50036, R::VenueReject, C::clock},
    {50037, 50038, R::VenueReject, C::none},
    {50061, 50061, R::VenueRateLimit, C::rate_limited},
    {50071, 50071, R::DuplicateId, C::none},
    {50100, 50101, R::VenueReject, C::fatal},
    {50102, 50102, R::VenueReject, C::clock},
    {50103, 50107, R::VenueReject, C::fatal},
    {50110, 50111, R::VenueReject, C::fatal},
    {50112, 50112, R::VenueReject, C::clock},
    {50113, 50114, R::VenueReject, C::fatal},
    {50119, 50120, R::VenueReject, C::fatal},
    {50121, 50121, R::VenueReject, C::hard_stop},
    {51000, 51000, R::VenueReject, C::none},  // by its message
    {51001, 51001, R::InstrumentDisabled, C::filter_rule},
    {51004, 51004, R::MaxPosition, C::none},
    {51006, 51006, R::PriceCollar, C::none},
    {51007, 51007, R::InvalidLot, C::filter_rule},
    {51008, 51008, R::InsufficientBalance, C::none},
    {51010, 51010, R::VenueReject, C::fatal},
    {51016, 51016, R::DuplicateId, C::none},
    {51020, 51020, R::InvalidLot, C::filter_rule},
    {51024, 51024, R::VenueReject, C::fatal},
    {51063, 51063, R::VenueUnknownOrder, C::order_state},
    {51121, 51121, R::InvalidLot, C::filter_rule},
    {51137, 51138, R::PriceCollar, C::none},
    {51169, 51169, R::MaxPosition, C::none},
    {51174, 51174, R::MaxOpenOrders, C::none},
    {51400, 51400, R::VenueUnknownOrder, C::order_state},
    {51503, 51503, R::VenueUnknownOrder, C::order_state},
    {51511, 51511, R::PostOnlyWouldCross, C::none},
    {51513, 51513, R::VenueRateLimit, C::none},
    {51603, 51603, R::VenueUnknownOrder, C::order_state},
    {59113, 59113, R::VenueReject, C::fatal},
    {60004, 60004, R::VenueReject, C::clock},
    {60005, 60005, R::VenueReject, C::fatal},
    {60006, 60006, R::VenueReject, C::clock},
    {60007, 60007, R::VenueReject, C::fatal},
    {60009, 60009, R::VenueReject, C::fatal},
    {60011, 60013, R::VenueReject, C::none},
    {60014, 60014, R::VenueRateLimit, C::rate_limited},
    {60018, 60018, R::VenueReject, C::none},
    {60024, 60024, R::VenueReject, C::fatal},
    {60032, 60032, R::VenueReject, C::fatal},
    {64003, 64003, R::VenueReject, C::none},
    {64007, 64007, R::VenueReject, C::busy},
};

constexpr uint32_t err_pack(R reason, C cls, bool known) noexcept {
  return uint32_t{static_cast<uint8_t>(reason)} | uint32_t{static_cast<uint8_t>(cls)} << 8 |
         uint32_t{known ? 1u : 0u} << 16;
}

bool err_has_pair(std::string_view msg, char a, char b) noexcept {
  for (std::size_t i = 0; i + 1 < msg.size(); ++i) {
    if ((msg[i] | 0x20) == a && (msg[i + 1] | 0x20) == b) return true;
  }
  return false;
}

}  // namespace

uint32_t classify_error(int32_t code, std::string_view msg) noexcept {
  std::size_t lo = 0;
  std::size_t hi = std::size(kErrRows);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kErrRows[mid].last < code) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == std::size(kErrRows) || kErrRows[lo].first > code) {
    return err_pack(R::VenueReject, C::none, false);
  }
  R reason = kErrRows[lo].reason;
  if (code == 51000) {
    if (err_has_pair(msg, 'p', 'x')) {
      reason = R::InvalidTick;
    } else if (err_has_pair(msg, 's', 'z')) {
      reason = R::InvalidLot;
    }
  }
  return err_pack(reason, kErrRows[lo].cls, true);
}

}  // namespace quovix::venues::okx
