#pragma once
// Reject and kill reason codes. The numbers are stored and exchanged with other
// processes; never renumber them.

#include <cstdint>
#include <string_view>

namespace quovix {

enum class RejectReason : uint8_t {
  // Local checks.
  None = 0,
  KillSwitch = 1,
  VenueKilled = 2,
  InstrumentDisabled = 3,
  InvalidTick = 4,
  InvalidLot = 5,
  BelowMinNotional = 6,
  StaleMarketData = 7,
  PriceCollar = 8,
  FatFinger = 9,
  MaxOrderQty = 10,
  MaxOrderNotional = 11,
  MaxPosition = 12,
  MaxOpenOrders = 13,
  SelfTradePrevention = 14,
  RateLimit = 15,
  MaxLoss = 16,
  MaxGrossNotional = 17,
  MaxNetNotional = 18,
  FxRateUnknown = 19,
  FeedLag = 20,
  MaxUnderlyingNet = 21,
  UnderlyingMarkUnknown = 22,
  BalanceShort = 23,
  // Order table and order state.
  PoolExhausted = 32,
  UnknownOrder = 33,
  InvalidState = 34,
  DuplicateId = 35,
  TransportFull = 36,
  NotReconciled = 37,
  InvalidTag = 38,
  OrderTableFull = 39,
  InvalidAccount = 40,
  // Gateway.
  GatewayRateLimit = 48,
  GatewayOpenNotional = 49,
  GatewayNotOwner = 50,
  GatewayAccountKilled = 51,
  GatewayGrossNotional = 52,
  GatewayNetNotional = 53,
  GatewayFxRateUnknown = 54,
  GatewayUnderlyingNet = 55,
  GatewayUnderlyingMarkUnknown = 56,
  GatewaySelfTrade = 57,
  GatewayBalanceShort = 58,
  // Venue.
  VenueReject = 64,
  PostOnlyWouldCross = 65,
  InsufficientBalance = 66,
  VenueRateLimit = 67,
  VenueUnknownOrder = 68,
};

enum class KillReason : uint8_t {
  None = 0,
  Requested = 1,
  MaxLoss = 2,
  TransportFull = 3,
  JournalOverflow = 4,
  AllVenuesKilled = 5,
  VenueFatal = 6,
  VenueHardStop = 7,
  OrderRingOverflow = 8,
  StrategyError = 9,
  FeedLost = 10,
  OrderIdsExhausted = 11,
  DeadMansSwitchLost = 12,
  GatewayMaxLoss = 13,
  GatewayOperator = 14,
};

// The fixed name of a code; "?" for a code without one.
std::string_view to_string(RejectReason r) noexcept;
std::string_view to_string(KillReason k) noexcept;

// A venue's slot among the per-venue kill reasons and its bit in the kill word: venues
// from 30 on share the last one.
constexpr uint32_t venue_kill_slot(uint32_t venue) noexcept { return venue < 30 ? venue : 30; }
constexpr uint32_t venue_kill_bit(uint32_t venue) noexcept {
  return 1u << (venue_kill_slot(venue) + 1);
}

}  // namespace quovix
