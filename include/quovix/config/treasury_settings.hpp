#pragma once
// The resolved settings of one account pool's treasury: defaults applied, decimals in
// 1e-8 units, times in nanoseconds, the pool's accounts listed.

#include <cstdint>
#include <string>

#include "quovix/core/venue_slots.hpp"

namespace quovix {

struct TreasurySettings {
  bool enabled = false;
  bool dry_run = false;
  std::string asset;
  VenueSlots accounts;  // the primary, then its members in venue order
  std::string account_names[kMaxVenueSlots];
  double weights[kMaxVenueSlots] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  int64_t min_free[kMaxVenueSlots] = {};
  double threshold = 0.2;
  int64_t min_amount = 0;
  int64_t max_amount = 0;    // 0: no cap
  int64_t step = 1'000'000;  // 0.01
  int64_t interval_ns = 10'000'000'000;
  int64_t min_interval_ns = 60'000'000'000;
  int64_t max_per_hour = 12;
  int64_t cooldown_ns = 300'000'000'000;
  int64_t timeout_ns = 60'000'000'000;
  int64_t settle_ns = 30'000'000'000;
  std::string state_file;
};

}  // namespace quovix
