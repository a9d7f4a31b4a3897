#include "quovix/venues/binance_usdm/reject_class.hpp"

#include <cstddef>
#include <span>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/venue_text.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using binance::kRejectClassClock;
using binance::kRejectClassFatal;
using binance::kRejectClassFilter;
using binance::kRejectClassNone;
using binance::kRejectClassRateLimited;
using binance::kRejectClassReconcile;
using binance::kRejectClassThrottle;

struct CodeGroup {
  RejectReason reason;
  uint8_t cls;
  std::span<const int16_t> codes;
};

constexpr int16_t kDisabled[] = {-5024, -4401, -4400, -4189, -4141, -4140,
                                 -4107, -4106, -4105, -4088, -4087, -1122};
constexpr int16_t kMinNotional[] = {-5029, -4164};
constexpr int16_t kCollar[] = {-4131, -4024, -4016, -4013, -4002, -4001};
constexpr int16_t kMaxOpen[] = {-2025};
constexpr int16_t kRefused[] = {-5043, -5027, -5026, -5025, -5021, -4118, -4062, -4015, -2026,
                                -2024, -2022, -2021, -2020, -1130, -1121, -1117, -1116, -1115,
                                -1106, -1105, -1104, -1103, -1102, -1101, -1100};
constexpr int16_t kWouldCross[] = {-5022};
constexpr int16_t kBalance[] = {-4051, -4050, -2028, -2027, -2019, -2018};
constexpr int16_t kBusy[] = {-2023, -1016, -1008, -1001, -1000};
constexpr int16_t kRateLimit[] = {-1015, -1003};
constexpr int16_t kClock[] = {-5028, -1021};
constexpr int16_t kDuplicate[] = {-4116};
constexpr int16_t kStateUnknown[] = {-1007, -1006};
constexpr int16_t kUnknownOrder[] = {-2013, -2011};
constexpr int16_t kTick[] = {-4014, -1111};
constexpr int16_t kLot[] = {-4023, -4005, -4004, -4003};
constexpr int16_t kFatal[] = {-4109, -4061, -4060, -2017, -2015, -2014, -1022, -1002};

constexpr CodeGroup kGroups[] = {
    {RejectReason::InstrumentDisabled, kRejectClassNone, kDisabled},
    {RejectReason::BelowMinNotional, kRejectClassNone, kMinNotional},
    {RejectReason::PriceCollar, kRejectClassNone, kCollar},
    {RejectReason::MaxOpenOrders, kRejectClassNone, kMaxOpen},
    {RejectReason::VenueReject, kRejectClassNone, kRefused},
    {RejectReason::PostOnlyWouldCross, kRejectClassNone, kWouldCross},
    {RejectReason::InsufficientBalance, kRejectClassNone, kBalance},
    {RejectReason::VenueReject, kRejectClassThrottle, kBusy},
    {RejectReason::VenueRateLimit, kRejectClassRateLimited, kRateLimit},
    {RejectReason::VenueReject, kRejectClassClock, kClock},
    {RejectReason::DuplicateId, kRejectClassReconcile, kDuplicate},
    {RejectReason::VenueReject, kRejectClassReconcile, kStateUnknown},
    {RejectReason::VenueUnknownOrder, kRejectClassReconcile, kUnknownOrder},
    {RejectReason::InvalidTick, kRejectClassFilter, kTick},
    {RejectReason::InvalidLot, kRejectClassFilter, kLot},
    {RejectReason::VenueReject, kRejectClassFatal, kFatal},
};

constexpr uint32_t packed(RejectReason reason, uint8_t cls, bool known) noexcept {
  return pack_reject(static_cast<uint8_t>(reason), cls, known);
}

}  // namespace

uint32_t classify_reject(int32_t code, std::string_view message) noexcept {
  if (code == -2010) {
    // A post-only order that would have taken comes back as a plain order refusal.
    const bool would_cross = contains_nocase(message, "immediately match") ||
                             contains_nocase(message, "executed as maker");
    return packed(would_cross ? RejectReason::PostOnlyWouldCross : RejectReason::VenueReject,
                  kRejectClassNone, true);
  }
  for (const CodeGroup& g : kGroups) {
    for (const int16_t c : g.codes) {
      if (c == code) return packed(g.reason, g.cls, true);
    }
  }
  return packed(RejectReason::VenueReject, kRejectClassNone, false);
}

}  // namespace quovix::venues::binance_usdm
