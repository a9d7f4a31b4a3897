/*
 * Turns reject and kill reason codes into names by using the enum's number as an index into a
 * table. Numbers past the end give "?", as do the unnamed gaps inside the reject table. The
 * returned views point at string literals, so they stay valid for the whole run.
 */
#include "quovix/core/reasons.hpp"

#include <array>

namespace quovix {
namespace {

// Position is the code, so adding or dropping a name in the middle shifts all later ones. The "?"
// runs fill 24-31, 41-47 and 59-63, which puts PoolExhausted at 32, GatewayRateLimit at 48 and
// VenueReject at 64. Too few entries would still compile and leave empty views at the end.
constexpr std::array<std::string_view, 69> kRejectReasonNames = {
    "None",
    "KillSwitch",
    "VenueKilled",
    "InstrumentDisabled",
    "InvalidTick",
    "InvalidLot",
    "BelowMinNotional",
    "StaleMarketData",
    "PriceCollar",
    "FatFinger",
    "MaxOrderQty",
    "MaxOrderNotional",
    "MaxPosition",
    "MaxOpenOrders",
    "SelfTradePrevention",
    "RateLimit",
    "MaxLoss",
    "MaxGrossNotional",
    "MaxNetNotional",
    "FxRateUnknown",
    "FeedLag",
    "MaxUnderlyingNet",
    "UnderlyingMarkUnknown",
    "BalanceShort",
    "?",
    "?",
    "?",
    "?",
    "?",
    "?",
    "?",
    "?",
    "PoolExhausted",
    "UnknownOrder",
    "InvalidState",
    "DuplicateId",
    "TransportFull",
    "NotReconciled",
    "InvalidTag",
    "OrderTableFull",
    "InvalidAccount",
    "?",
    "?",
    "?",
    "?",
    "?",
    "?",
    "?",
    "GatewayRateLimit",
    "GatewayOpenNotional",
    "GatewayNotOwner",
    "GatewayAccountKilled",
    "GatewayGrossNotional",
    "GatewayNetNotional",
    "GatewayFxRateUnknown",
    "GatewayUnderlyingNet",
    "GatewayUnderlyingMarkUnknown",
    "GatewaySelfTrade",
    "GatewayBalanceShort",
    "?",
    "?",
    "?",
    "?",
    "?",
    "VenueReject",
    "PostOnlyWouldCross",
    "InsufficientBalance",
    "VenueRateLimit",
    "VenueUnknownOrder",
};

// Codes 0 to 14 with no gaps; GatewayMaxLoss at 13 is distinct from MaxLoss at 2.
constexpr std::array<std::string_view, 15> kKillReasonNames = {
    "None",
    "Requested",
    "MaxLoss",
    "TransportFull",
    "JournalOverflow",
    "AllVenuesKilled",
    "VenueFatal",
    "VenueHardStop",
    "OrderRingOverflow",
    "StrategyError",
    "FeedLost",
    "OrderIdsExhausted",
    "DeadMansSwitchLost",
    "GatewayMaxLoss",
    "GatewayOperator",
};

}  // namespace

std::string_view to_string(RejectReason r) noexcept {
  const auto i = static_cast<std::size_t>(r);
  return i < kRejectReasonNames.size() ? kRejectReasonNames[i] : "?";
}

std::string_view to_string(KillReason k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return i < kKillReasonNames.size() ? kKillReasonNames[i] : "?";
}

}  // namespace quovix
