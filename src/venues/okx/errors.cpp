#include "venues/okx/errors.hpp"

#include <algorithm>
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
    // 1 and 2: the whole or part of a request failed, with no row to say which.
    {1, 2, R::VenueReject, C::unknown},
    {50001, 50001, R::VenueReject, C::unknown},
    {50004, 50005, R::VenueReject, C::unknown},
    {50007, 50008, R::VenueReject, C::fatal},
    {50009, 50009, R::VenueReject, C::fatal},
    {50011, 50011, R::VenueRateLimit, C::rate_limited},
    {50012, 50012, R::VenueReject, C::fatal},  // "Account status invalid"
    {50013, 50013, R::VenueReject, C::unknown},
    {50014, 50014, R::VenueReject, C::none},
    {50016, 50016, R::VenueReject, C::none},
    {50017, 50023, R::VenueReject, C::busy},
    {50026, 50026, R::VenueReject, C::unknown},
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
    {51009, 51009, R::VenueReject, C::fatal},
    {51010, 51010, R::VenueReject, C::fatal},
    {51016, 51016, R::DuplicateId, C::none},
    {51020, 51020, R::InvalidLot, C::filter_rule},
    {51024, 51024, R::VenueReject, C::fatal},
    {51063, 51063, R::VenueUnknownOrder, C::order_state},
    {51113, 51113, R::VenueRateLimit, C::rate_limited},
    {51121, 51121, R::InvalidLot, C::filter_rule},
    {51137, 51138, R::PriceCollar, C::none},
    {51169, 51169, R::MaxPosition, C::none},
    {51174, 51174, R::MaxOpenOrders, C::none},
    {51400, 51402, R::VenueUnknownOrder, C::order_state},
    {51503, 51503, R::VenueUnknownOrder, C::order_state},
    {51509, 51510, R::VenueUnknownOrder, C::order_state},
    {51511, 51511, R::PostOnlyWouldCross, C::none},
    {51513, 51513, R::VenueRateLimit, C::none},
    {51603, 51603, R::VenueUnknownOrder, C::order_state},
    // The account cannot take the product (KYC, risk control, KYC country, VIP tier, region).
    {51732, 51734, R::VenueReject, C::fatal},
    {51763, 51763, R::VenueReject, C::fatal},
    {51767, 51767, R::VenueRateLimit, C::rate_limited},  // "System maintenance, please retry"
    {51773, 51773, R::VenueReject, C::fatal},
    {51774, 51774, R::VenueRateLimit, C::rate_limited},  // under maintenance
    {59113, 59113, R::VenueReject, C::fatal},
    {60001, 60003, R::VenueReject, C::fatal},
    {60004, 60004, R::VenueReject, C::clock},
    {60005, 60005, R::VenueReject, C::fatal},
    {60006, 60006, R::VenueReject, C::clock},
    {60007, 60007, R::VenueReject, C::fatal},
    {60009, 60009, R::VenueReject, C::fatal},
    {60011, 60013, R::VenueReject, C::none},
    {60014, 60014, R::VenueRateLimit, C::rate_limited},
    {60016, 60016, R::VenueReject, C::unknown},
    {60018, 60018, R::VenueReject, C::none},
    {60024, 60024, R::VenueReject, C::fatal},
    {60032, 60032, R::VenueReject, C::fatal},
    {63999, 63999, R::VenueReject, C::unknown},
    {64003, 64003, R::VenueReject, C::none},
    {64007, 64007, R::VenueReject, C::busy},
};

// The venue's other documented refusals (the general, API, trade, spot/margin and
// WebSocket classes), sorted: the request was refused as it stands.
constexpr int32_t kRefusedCodes[] = {50000, 50002, 50006, 50010, 50015, 50024, 50025, 50028, 50044,
    50062, 50108, 50109, 50115, 51002, 51003, 51005, 51011, 51012, 51014, 51015, 51017, 51018,
    51019, 51021, 51022, 51023, 51025, 51026, 51027, 51028, 51029, 51030, 51031, 51046, 51047,
    51051, 51072, 51073, 51074, 51090, 51091, 51092, 51093, 51094, 51095, 51096, 51098, 51099,
    51100, 51101, 51102, 51103, 51104, 51105, 51106, 51107, 51108, 51109, 51110, 51111, 51112,
    51115, 51116, 51117, 51118, 51119, 51120, 51122, 51124, 51125, 51126, 51127, 51128, 51129,
    51130, 51131, 51132, 51133, 51134, 51135, 51136, 51139, 51155, 51156, 51159, 51162, 51163,
    51166, 51185, 51201, 51202, 51203, 51204, 51205, 51250, 51251, 51252, 51253, 51254, 51255,
    51256, 51257, 51258, 51259, 51260, 51261, 51262, 51263, 51264, 51265, 51267, 51268, 51269,
    51270, 51271, 51272, 51273, 51274, 51275, 51276, 51277, 51278, 51279, 51280, 51321, 51322,
    51323, 51324, 51325, 51327, 51328, 51329, 51330, 51403, 51404, 51405, 51406, 51407, 51408,
    51409, 51410, 51500, 51501, 51502, 51506, 51508, 51600, 51601, 51602, 51735, 51736, 51764,
    51765, 51766, 51768, 51769, 51770, 51771, 51772, 54000, 54001, 54008, 54009, 54011, 54051,
    54072, 54073, 54074, 54094, 60008, 60010, 60015, 60017, 60019, 60020, 60021, 60022, 60023,
    60025, 60026, 60027, 60028, 60029, 60030, 60031, 64000, 64001, 64002, 64004, 64008};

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
    const bool refused =
        std::binary_search(std::begin(kRefusedCodes), std::end(kRefusedCodes), code);
    return err_pack(R::VenueReject, C::none, refused);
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
