#pragma once
// The engine's risk limits from [risk], and the account pools of the venues.

#include <cstdint>
#include <string_view>

namespace quovix {

struct RiskLimits {
  int64_t max_order_qty = 0;       // 1e-8 units; 0: no limit
  int64_t max_order_notional = 0;  // 1e-8 units
  int64_t max_position = 0;
  int32_t max_open_orders = 0;
  int64_t price_collar_bps = 0;
  int64_t fat_finger_bps = 0;
  int64_t stale_md_ns = 0;
  int64_t max_gross_notional = 0;
  int64_t max_net_notional = 0;
  int64_t max_loss = 0;
  int32_t orders_per_sec = 0;
  int32_t burst = 0;
  bool stp = true;
  int32_t max_feed_lag_ms = 0;

  bool operator==(const RiskLimits&) const = default;
};

// Empty text gives 0; an unparsable text throws ConfigError "risk.<key>: '<text>' is not a
// valid decimal".
int64_t read_risk_qty(std::string_view key, std::string_view text);
int64_t read_risk_amount(std::string_view key, std::string_view text);

// primary[i]: venue index of venue i's pool primary, 255 when i is no member (a primary
// itself holds 255).
struct PoolPrimaries {
  uint8_t primary[8] = {255, 255, 255, 255, 255, 255, 255, 255};
  bool any = false;  // at least one pool exists

  bool operator==(const PoolPrimaries&) const = default;
};

}  // namespace quovix
