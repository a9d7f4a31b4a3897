#pragma once
// The engine's input rings, taken in turn with a per-ring budget, and the futex word the
// engine sleeps on when every ring is empty.
//
// Entries are in-process rings (the control ring, the slow channel's parameter ring, a
// venue slot's ring) or views of rings in shared files; the session adds them in order.

#include <atomic>
#include <cstdint>

#include "quovix/core/msg_ring.hpp"

namespace quovix {

enum class FutexWaitResult : uint8_t {
  woken = 0,    // a wake-up, or a spurious return
  changed = 1,  // the word no longer held the expected value
  timed_out = 2,
  interrupted = 3,
};

// FUTEX_WAIT on word for expected with a relative timeout (0 or less: no wait, reported
// as timed out); private unless shared.
FutexWaitResult futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns,
                           bool shared) noexcept;

class RingFeed {
 public:
  static constexpr uint32_t kMaxEntries = 16;

  RingFeed() = default;
  RingFeed(const RingFeed&) = delete;
  RingFeed& operator=(const RingFeed&) = delete;

  // False when the feed already holds 16 entries. Set-up only.
  bool add(MsgRing& ring) noexcept { return add_entry(&ring, nullptr); }
  bool add(RingView& view) noexcept { return add_entry(nullptr, &view); }
  // Messages one ring may deliver before the next ring's turn; raised to 1.
  void set_budget(uint32_t budget) noexcept {
    budget_ = budget == 0 ? 1 : budget;
    remaining_ = budget_;
  }
  // The word the engine sleeps on: its own by default, or one in a shared page.
  void set_wake_word(std::atomic<uint32_t>* word, bool shared) noexcept {
    word_ = word != nullptr ? word : &own_word_;
    shared_ = word != nullptr && shared ? 1 : 0;
  }

  // The next message, wrap padding consumed on the way; null when every entry was
  // visited once without one. The message stays in its ring until consume().
  const uint8_t* next() noexcept {
    for (uint64_t visited = 0; visited < count_; ++visited) {
      if (remaining_ == 0) advance();
      const Entry& e = entries_[cursor_];
      const uint8_t* m = e.ring != nullptr ? e.ring->front() : e.view->front();
      if (m != nullptr) return m;
      advance();
    }
    return nullptr;
  }
  // Releases the message next() returned and charges it to the ring's budget.
  void consume() noexcept {
    const Entry& e = entries_[cursor_];
    if (e.ring != nullptr) {
      e.ring->pop();
    } else {
      e.view->pop();
    }
    --remaining_;
  }
  // True when any ring has bytes the engine has not consumed (a faulted view has none).
  bool any_pending() const noexcept {
    for (uint64_t i = 0; i < count_; ++i) {
      const Entry& e = entries_[i];
      if (e.ring != nullptr) {
        if (e.ring->head() != e.ring->tail()) return true;
      } else if (e.view->fault() == RingFault::None && e.view->head() != e.view->tail()) {
        return true;
      }
    }
    return false;
  }

  std::atomic<uint32_t>& word() noexcept { return *word_; }
  bool shared() const noexcept { return shared_ != 0; }
  // Producer side (a RingWriter wake callback, request_stop): clears the word and, when
  // the engine was about to sleep or sleeps, wakes it.
  void wake() noexcept {
    if (word_->exchange(0, std::memory_order_seq_cst) != 0) futex_wake(word_, shared_ != 0);
  }
  static void wake_callback(void* feed) noexcept { static_cast<RingFeed*>(feed)->wake(); }

  uint64_t size() const noexcept { return count_; }
  uint64_t cursor() const noexcept { return cursor_; }
  uint32_t budget() const noexcept { return budget_; }
  uint32_t remaining() const noexcept { return remaining_; }

 private:
  struct Entry {
    MsgRing* ring;
    RingView* view;
  };
  bool add_entry(MsgRing* ring, RingView* view) noexcept {
    if (count_ >= kMaxEntries) return false;
    entries_[count_++] = {ring, view};
    return true;
  }
  void advance() noexcept {
    cursor_ = cursor_ + 1 == count_ ? 0 : cursor_ + 1;
    remaining_ = budget_;
  }

  Entry entries_[kMaxEntries] = {};
  uint64_t count_ = 0;
  uint64_t cursor_ = 0;
  uint32_t budget_ = 64;
  uint32_t remaining_ = 64;
  std::atomic<uint32_t>* word_ = &own_word_;
  uint8_t shared_ = 0;
  // Producers exchange it on every commit: keep it off the engine's own lines.
  alignas(64) std::atomic<uint32_t> own_word_{0};
};

}  // namespace quovix
