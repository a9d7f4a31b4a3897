// [risk] as the engine's limits, and the table of pool primaries.

#include "quovix/config/risk_limits.hpp"

#include <fmt/format.h>

#include "config_decimal.hpp"
#include "quovix/config/config.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/venue_slots.hpp"

namespace quovix {
namespace {

int64_t read_risk(std::string_view key, std::string_view text) {
  if (text.empty()) return 0;
  const ParsedValue p = parse_config_decimal(text);
  if (!p.ok)
    throw ConfigError(fmt::format("risk.{}: '{}' is not a valid decimal", key, text), 0, 0);
  return p.value;
}

}  // namespace

int64_t read_risk_qty(std::string_view key, std::string_view text) { return read_risk(key, text); }

int64_t read_risk_amount(std::string_view key, std::string_view text) {
  return read_risk(key, text);
}

RiskLimits Config::risk_limits() const {
  RiskLimits r;
  r.max_order_qty = read_risk_qty("max_order_qty", risk.max_order_qty);
  r.max_order_notional = read_risk_amount("max_order_notional", risk.max_order_notional);
  r.max_position = read_risk_qty("max_position", risk.max_position);
  r.max_loss = read_risk_amount("max_loss", risk.max_loss);
  r.max_gross_notional = read_risk_amount("max_gross_notional", risk.max_gross_notional);
  r.max_net_notional = read_risk_amount("max_net_notional", risk.max_net_notional);
  r.max_open_orders = risk.max_open_orders;
  r.price_collar_bps = risk.price_collar_bps;
  r.fat_finger_bps = risk.fat_finger_bps;
  r.stale_md_ns = static_cast<int64_t>(risk.stale_md_ms) * 1'000'000;
  r.orders_per_sec = risk.orders_per_sec;
  r.burst = risk.burst;
  r.stp = risk.stp;
  r.max_feed_lag_ms = risk.max_feed_lag_ms;
  return r;
}

PoolPrimaries Config::pool_primaries() const noexcept {
  PoolPrimaries out;
  for (std::size_t m = 0; m < venues.size(); ++m) {
    if (venues[m].pool_of.empty()) continue;
    const int32_t p = venue_index(venues[m].pool_of);
    if (p < 0 || p > 7 || m > 7 || static_cast<std::size_t>(p) == m) continue;
    if (out.primary[m] != kNoVenue || out.primary[p] != kNoVenue) continue;
    // A pool holds the primary and at most 7 members.
    if (find_venue_slots(out.primary, static_cast<uint8_t>(p)).count >= kMaxVenueSlots) continue;
    out.primary[m] = static_cast<uint8_t>(p);
    out.any = true;
  }
  return out;
}

}  // namespace quovix
