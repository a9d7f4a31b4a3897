/*
 * Works out a notional in 128-bit arithmetic, dividing by price for inverse contracts and
 * multiplying by it for the others.
 */
#include "quovix/core/instrument.hpp"

namespace quovix {

int64_t Instrument::notional_wide(int64_t price, int64_t qty) const noexcept {
  // 128-bit intermediates; every division truncates toward zero.
  using i128 = __int128;
  if (inverse()) {
    // Without this, a zero price would divide by zero.
    if (price <= 0) return 0;
    return static_cast<int64_t>(static_cast<i128>(qty) * contract_multiplier / price);
  }
  const i128 n = static_cast<i128>(price) * qty / kFixedScale;
  if (contract_multiplier == kFixedScale) return static_cast<int64_t>(n);
  return static_cast<int64_t>(n * contract_multiplier / kFixedScale);
}

}  // namespace quovix
