#include "venues/binance_usdm/reject_class.hpp"

#include <cstddef>
#include <span>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using binance::kRejectClassClock;
using binance::kRejectClassFatal;
using binance::kRejectClassFilter;
using binance::kRejectClassNone;
using binance::kRejectClassRateLimited;
using binance::kRejectClassReconcile;
using binance::kRejectClassThrottle;
using binance::kRejectClassUnknown;

struct CodeGroup {
  RejectReason reason;
  uint8_t cls;
  std::span<const int16_t> codes;
};

constexpr int16_t kDisabled[] = {-5024, -4401, -4400, -4189, -4141, -4140,
                                 -4107, -4106, -4105, -4087, -1122};
constexpr int16_t kMinNotional[] = {-5029, -4164};
constexpr int16_t kCollar[] = {-4131, -4024, -4016, -4013, -4002, -4001};
constexpr int16_t kMaxOpen[] = {-2025};
constexpr int16_t kRefused[] = {-5043, -5041, -5040, -5039, -5038, -5037, -5027, -5026, -5025,
    -5021, -4403, -4211, -4210, -4209, -4208, -4206, -4205, -4203, -4202, -4184,
    -4183, -4172, -4171, -4170, -4169, -4168, -4167, -4165, -4161, -4144, -4142, -4139, -4138,
    -4137, -4135, -4118, -4117, -4115, -4114, -4104, -4086, -4085, -4084, -4083, -4082, -4081,
    -4079, -4077, -4076, -4075, -4074, -4073, -4072, -4071, -4070, -4069, -4068, -4067,
    -4066, -4065, -4064, -4063, -4062, -4059, -4058, -4057, -4056, -4055, -4054, -4053, -4052,
    -4049, -4048, -4047, -4046, -4045, -4044, -4033, -4032, -4031, -4030, -4029, -4028, -4027,
    -4026, -4025, -4022, -4021, -4020, -4019, -4018, -4017, -4015, -4012, -4011, -4010, -4009,
    -4008, -4007, -4006, -4000, -2026, -2024, -2022, -2021, -2020, -2016, -1136, -1130, -1128,
    -1127, -1126, -1125, -1121, -1120, -1119, -1118, -1117, -1116, -1115, -1114, -1113, -1112,
    -1110, -1108, -1106, -1105, -1104, -1103, -1102, -1101, -1100, -1023, -1020, -1014,
    -1013, -1010, -1005, -1004};
constexpr int16_t kWouldCross[] = {-5022};
constexpr int16_t kBalance[] = {-4051, -4050, -2028, -2027, -2019, -2018};
constexpr int16_t kBusy[] = {-2023};
constexpr int16_t kRateLimit[] = {-1015, -1008, -1003};
constexpr int16_t kClock[] = {-5028, -1021};
constexpr int16_t kDuplicate[] = {-4116};
// The venue's server could not say what it did with the request.
constexpr int16_t kServer[] = {-4078, -2012, -1007, -1006, -1001, -1000};
constexpr int16_t kUnknownOrder[] = {-2013, -2011};
constexpr int16_t kTick[] = {-4014, -1111};
constexpr int16_t kLot[] = {-4023, -4005, -4004, -4003};
// Keys and positions set up wrong, and an account that cannot trade (not valid, not found,
// no order permission, in a cooling-off period, in a region the venue does not serve).
constexpr int16_t kFatal[] = {-4402, -4192, -4109, -4088, -4080, -4061, -4060, -2017, -2015,
    -2014, -1109, -1099, -1022, -1016, -1011, -1002};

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
    {RejectReason::VenueReject, kRejectClassUnknown, kServer},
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
