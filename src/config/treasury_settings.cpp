#include "quovix/config/treasury_settings.hpp"

#include "quovix/config/config.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/core/decimal.hpp"

namespace quovix {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// A text that does not parse counts as 0; the loader has refused such texts already.
int64_t scaled_or_zero(std::string_view text) noexcept {
  const ParsedValue p = parse_scaled(text, 8);
  return p.ok ? p.value : 0;
}

}  // namespace

TreasurySettings Config::treasury_settings(std::string_view primary) const {
  TreasurySettings s;
  const int32_t index = venue_index(primary);
  if (index < 0) return s;
  const VenueTreasuryConfig& tr = venues[static_cast<std::size_t>(index)].treasury;
  if (!tr.configured) return s;

  s.enabled = tr.enabled;
  s.dry_run = tr.dry_run;
  s.asset = tr.asset;

  if (index < kMaxVenueSlots) {
    const PoolPrimaries pools = pool_primaries();
    s.accounts = find_venue_slots(pools.primary, static_cast<uint8_t>(index));
  }
  for (uint8_t k = 0; k < s.accounts.count; ++k) {
    const std::string& name = venues[s.accounts.venue[k]].name;
    s.account_names[k] = name;
    if (const auto w = tr.weights.find(name); w != tr.weights.end()) s.weights[k] = w->second;
    if (const auto f = tr.min_free.find(name); f != tr.min_free.end()) {
      s.min_free[k] = scaled_or_zero(f->second);
    }
  }

  s.threshold = tr.threshold;
  s.min_amount = scaled_or_zero(tr.min_amount);
  s.max_amount = scaled_or_zero(tr.max_amount);
  s.step = scaled_or_zero(tr.step);
  s.interval_ns = tr.interval_s * kNsPerSecond;
  s.min_interval_ns = tr.min_interval_s * kNsPerSecond;
  s.max_per_hour = tr.max_per_hour;
  s.cooldown_ns = tr.cooldown_s * kNsPerSecond;
  s.timeout_ns = tr.timeout_s * kNsPerSecond;
  s.settle_ns = tr.settle_s * kNsPerSecond;
  const std::string dir = engine.journal_dir.empty() ? std::string(".") : engine.journal_dir;
  s.state_file = !tr.state_file.empty()
                     ? tr.state_file
                     : dir + "/" + engine.name + "." + std::string(primary) + ".treasury";
  return s;
}

}  // namespace quovix
