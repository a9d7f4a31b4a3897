/*
 * Pins the text of the reject and kill codes by walking the codes 0 to 255 and comparing each
 * result with a table written out here. Codes outside the table must give "?", so a code that is
 * added, renamed or renumbered in the enums' naming fails until the table follows.
 */
#include "quovix/core/reasons.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quovix {
namespace {

TEST(ReasonNames, EveryRejectCode) {
  // Reject codes are sparse: 24 to 31, 41 to 47, 59 to 63 and those from 69 up have no name. A map
  // keyed by code keeps such gaps visible, where a plain array would need fillers.
  const std::map<int, std::string> named = {
      {0, "None"}, {1, "KillSwitch"}, {2, "VenueKilled"}, {3, "InstrumentDisabled"},
      {4, "InvalidTick"}, {5, "InvalidLot"}, {6, "BelowMinNotional"},
      {7, "StaleMarketData"}, {8, "PriceCollar"}, {9, "FatFinger"}, {10, "MaxOrderQty"},
      {11, "MaxOrderNotional"}, {12, "MaxPosition"}, {13, "MaxOpenOrders"},
      {14, "SelfTradePrevention"}, {15, "RateLimit"}, {16, "MaxLoss"},
      {17, "MaxGrossNotional"}, {18, "MaxNetNotional"}, {19, "FxRateUnknown"},
      {20, "FeedLag"}, {21, "MaxUnderlyingNet"}, {22, "UnderlyingMarkUnknown"},
      {23, "BalanceShort"}, {32, "PoolExhausted"}, {33, "UnknownOrder"},
      {34, "InvalidState"}, {35, "DuplicateId"}, {36, "TransportFull"},
      {37, "NotReconciled"}, {38, "InvalidTag"}, {39, "OrderTableFull"},
      {40, "InvalidAccount"}, {48, "GatewayRateLimit"}, {49, "GatewayOpenNotional"},
      {50, "GatewayNotOwner"}, {51, "GatewayAccountKilled"}, {52, "GatewayGrossNotional"},
      {53, "GatewayNetNotional"}, {54, "GatewayFxRateUnknown"}, {55, "GatewayUnderlyingNet"},
      {56, "GatewayUnderlyingMarkUnknown"}, {57, "GatewaySelfTrade"},
      {58, "GatewayBalanceShort"}, {64, "VenueReject"}, {65, "PostOnlyWouldCross"},
      {66, "InsufficientBalance"}, {67, "VenueRateLimit"}, {68, "VenueUnknownOrder"},
  };
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const auto it = named.find(code);
    EXPECT_EQ(to_string(static_cast<RejectReason>(code)),
              it == named.end() ? "?" : it->second);
  }
}

TEST(ReasonNames, EveryKillCode) {
  // The position in the array is the code, so a new name belongs at the end; inserting one in the
  // middle would shift the codes after it.
  const char* names[] = {"None", "Requested", "MaxLoss", "TransportFull", "JournalOverflow",
                         "AllVenuesKilled", "VenueFatal", "VenueHardStop", "OrderRingOverflow",
                         "StrategyError", "FeedLost", "OrderIdsExhausted",
                         "DeadMansSwitchLost", "GatewayMaxLoss", "GatewayOperator"};
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    // 15 is the length of names and has to grow with it: too small and a new code is expected to
    // be "?", too large and the lookup runs past the array.
    EXPECT_EQ(to_string(static_cast<KillReason>(code)), code < 15 ? names[code] : "?");
  }
}

}  // namespace
}  // namespace quovix
