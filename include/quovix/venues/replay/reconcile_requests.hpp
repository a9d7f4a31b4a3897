#pragma once
// The venue's side of asking the reconcile driver for work: a round, a balance request.
// Venue thread only; neither throws.

#include <cstdint>
#include <exception>
#include <string_view>

#include "quovix/venues/reconcile_driver.hpp"

namespace quovix::venues {

// Asks driver for a round of reason; no memory for it: ERROR "{name}: reconcile round not
// asked: {what}", and the next ask tries again.
void request_reconcile_round(ReconcileDriver& driver, std::string_view name,
                             uint8_t reason) noexcept;

// Queues the balance request of round through send() (bool(); it may throw): one that was not
// queued, or threw, fails the round's balance step at once rather than waiting for its
// timeout.
template <class Send>
void queue_balance_request(ReconcileDriver& driver, uint64_t round, Send&& send) noexcept {
  bool queued = false;
  try {
    queued = send();
  } catch (const std::exception&) {
    queued = false;
  }
  if (!queued) driver.on_balances_reply(round, false, 0);
}

}  // namespace quovix::venues
