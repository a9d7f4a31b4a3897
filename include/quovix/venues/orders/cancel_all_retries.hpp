#pragma once
// The attempts of the REST cancel-all a venue sends when its order connection drops: one
// request per instrument, a failed one asked again at the next ticks, given up after three
// attempts with an ERROR line and a reconcile round, which shows what is still open. A new
// loss starts a new sweep; the replies of an earlier one no longer count. Venue thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quovix::venues {

class ReconcileDriver;

class CancelAllRetries {
 public:
  static constexpr uint32_t kAttempts = 3;

  // A new sweep over count instruments; its number, for the replies.
  uint64_t start(std::size_t count);
  // Nothing is retried any more.
  void clear() noexcept { slots_.clear(); }
  uint64_t sweep() const noexcept { return sweep_; }
  uint32_t attempts(std::size_t i) const noexcept {
    return i < slots_.size() ? slots_[i].attempts : 0;
  }

  // Before instrument i's request is queued: counts the attempt; false without a slot.
  bool begin(std::size_t i) noexcept;
  // Nothing can be built for i: it is not asked again.
  void skip(std::size_t i) noexcept;
  void succeeded(std::size_t i, uint64_t sweep) noexcept;
  // i's request was not queued (queued false: WARN unless given up) or failed: asked again
  // at the next tick, or after its last attempt given up with ERROR "<venue>: cancel-all
  // for <symbol> gave up after 3 attempts" and an ordinary reconcile round.
  void failed(std::size_t i, uint64_t sweep, bool queued, std::string_view venue,
              std::string_view symbol, ReconcileDriver& reconcile);

  // From the tick. While wanted (the venue connected, its order connection still down)
  // calls send(i, sweep) once for every instrument whose retry is due, its flag cleared
  // first; otherwise forgets the sweep: a reconnected session's reconcile round shows
  // what is open, and after disconnect the session's blocking cancel-all covers it.
  template <class Send>
  void retry_due(bool wanted, Send&& send) {
    if (!wanted) {
      clear();
      return;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].retry_due) continue;
      slots_[i].retry_due = false;
      send(i, sweep_);
    }
  }

 private:
  struct Slot {
    uint32_t attempts = 0;
    bool retry_due = false;  // failed; queued again at the next tick
    bool done = false;       // succeeded or gave up
  };
  std::vector<Slot> slots_;
  uint64_t sweep_ = 0;
};

}  // namespace quovix::venues
