/*
 * Tracks the attempts of a cancel-all sweep, one slot per index, until each slot is done or has
 * used up its attempts. start opens a sweep and returns its number, begin counts an attempt, and
 * outcomes must bring that number back to be applied.
 */
#include "quovix/venues/orders/cancel_all_retries.hpp"

#include "quovix/log/logger.hpp"
#include "quovix/venues/reconcile_driver.hpp"

namespace quovix::venues {

uint64_t CancelAllRetries::start(std::size_t count) {
  slots_.assign(count, Slot{});
  return ++sweep_;
}

bool CancelAllRetries::begin(std::size_t i) noexcept {
  if (i >= slots_.size()) return false;
  ++slots_[i].attempts;
  return true;
}

void CancelAllRetries::skip(std::size_t i) noexcept {
  if (i < slots_.size()) slots_[i].done = true;
}

// A late answer from an earlier sweep must not finish a slot that now belongs to the current one.
void CancelAllRetries::succeeded(std::size_t i, uint64_t sweep) noexcept {
  if (sweep == sweep_ && i < slots_.size()) slots_[i].done = true;
}

void CancelAllRetries::failed(std::size_t i, uint64_t sweep, bool queued, std::string_view venue,
                              std::string_view symbol, ReconcileDriver& reconcile) {
  if (sweep != sweep_ || i >= slots_.size()) return;
  Slot& slot = slots_[i];
  if (slot.done) return;
  // begin has already counted the attempt that failed, so the failure of attempt number kAttempts
  // is the last.
  if (slot.attempts >= kAttempts) {
    slot.done = true;
    QUOVIX_LOG_ERROR("{}: cancel-all for {} gave up after {} attempts", venue, symbol, kAttempts);
    reconcile.request(kReconcileOrdinary);
    return;
  }
  slot.retry_due = true;
  if (!queued) {
    QUOVIX_LOG_WARN("{}: cancel-all for {} could not be queued; trying again at the next tick",
                    venue, symbol);
  }
}

}  // namespace quovix::venues
