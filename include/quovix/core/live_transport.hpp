#pragma once
// The outbound side of the engine: the batch of at most 32 commands an engine step
// queues, and the transport that moves the batch into the venues' order rings (or hands
// it to a single venue's send_commands), wakes each venue slot it wrote to once, and
// journals every queued command, sent or not.
//
// flush() reports what it did; the engine owns what follows from it: counting dropped
// records, the ERROR line and the TransportFull kill switch when something was not sent,
// and the latency samples when everything was. Engine thread only; nothing here
// allocates, locks or throws.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "quovix/core/engine_clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/orders/order_command.hpp"

namespace quovix {

inline constexpr uint32_t kTransportVenues = 8;

// One rate window of a venue account: orders in 10 s, in 1 min, in 1 day, request weight.
struct RateWindow {
  int64_t interval_ms;
  int64_t used;
  int64_t limit;
  int64_t share_limit;  // floor(limit x the account's share)
};
static_assert(sizeof(RateWindow) == 32);

// A copy of what a venue account publishes about its rate budget, 160 bytes:
//    0 8 engine tokens available in whole orders (the engine fills it)
//    8 8 ns until the next whole token (the engine fills it)
//   16 32 orders per 10 s window   48 32 orders per 1 min   80 32 orders per 1 day
//  112 32 request weight window    (each: interval ms, used, limit, share limit)
//  144 1 paused   145 1 budget known   152 8 orders the venue thread took from its ring
struct AccountRateView {
  int64_t tokens;
  int64_t ns_to_token;
  RateWindow windows[4];
  uint8_t paused;
  uint8_t budget_known;
  uint8_t reserved[6];
  uint64_t orders_taken;
};
static_assert(sizeof(AccountRateView) == 160);
static_assert(offsetof(AccountRateView, ns_to_token) == 8);
static_assert(offsetof(AccountRateView, windows) == 16);
static_assert(offsetof(AccountRateView, paused) == 144);
static_assert(offsetof(AccountRateView, budget_known) == 145);
static_assert(offsetof(AccountRateView, orders_taken) == 152);

// The block a venue account's thread publishes, 168 bytes: an unsigned 32-bit sequence
// word at 0 (odd while written), then the view at 8, stored as words so that the reader
// may copy it while the writer writes.
struct alignas(8) AccountRateBlock {
  std::atomic<uint32_t> sequence{0};
  uint32_t reserved = 0;
  uint64_t words[sizeof(AccountRateView) / 8] = {};

  // The venue account's thread.
  void publish(const AccountRateView& view) noexcept;
  // One attempt: true with a consistent copy, false while (or if meanwhile) written.
  bool try_read(AccountRateView& out) const noexcept;
};
static_assert(sizeof(AccountRateBlock) == 168);
static_assert(offsetof(AccountRateBlock, words) == 8);

// The engine's outbound batch: 32 entries of 192 bytes, their count, and the entries'
// addresses in queue order (what a venue's send_commands takes).
class alignas(64) OutboundBatch {
 public:
  static constexpr uint32_t kEntries = 32;
  static constexpr uint32_t kEntryBytes = venues::kMaxCommandBytes;

  OutboundBatch() noexcept {
    for (uint32_t i = 0; i < kEntries; ++i) {
      ptrs_[i] = reinterpret_cast<const venues::OrderCommand*>(entries_[i]);
    }
  }
  OutboundBatch(const OutboundBatch&) = delete;
  OutboundBatch& operator=(const OutboundBatch&) = delete;

  uint32_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == kEntries; }
  const venues::OrderCommand* const* commands() const noexcept { return ptrs_; }
  const uint8_t* entry(uint32_t i) const noexcept { return entries_[i % kEntries]; }

  // The next entry, appended, for a builder to write in place; null when full.
  uint8_t* append() noexcept { return count_ < kEntries ? entries_[count_++] : nullptr; }
  // As append, sending the batch first when it already holds 32 (flush_first must empty
  // it, as the transport's flush does).
  template <class FlushFirst>
  uint8_t* take(FlushFirst&& flush_first) noexcept {
    if (count_ == kEntries) flush_first();
    return append();
  }
  // Copies a prepared message (as many bytes as its length word says, at most 192) into
  // the next entry, flushing first when full, and sets its origin stamp at 48. False,
  // counted and nothing queued, for a length of 0 or above 192.
  template <class FlushFirst>
  bool queue_message(const void* message, uint64_t origin_stamp, FlushFirst&& flush_first) noexcept {
    uint32_t length;
    std::memcpy(&length, message, sizeof length);
    if (length == 0 || length > kEntryBytes) {
      ++refused_;
      return false;
    }
    uint8_t* e = take(flush_first);
    if (e == nullptr) {
      ++refused_;
      return false;
    }
    std::memcpy(e, message, length);
    std::memcpy(e + 48, &origin_stamp, sizeof origin_stamp);
    return true;
  }
  void clear() noexcept { count_ = 0; }
  // Messages queue_message refused.
  uint64_t refused() const noexcept { return refused_; }

 private:
  alignas(64) uint8_t entries_[kEntries][kEntryBytes];
  const venues::OrderCommand* ptrs_[kEntries];
  uint32_t count_ = 0;
  uint64_t refused_ = 0;
};

// What a flush did: queued commands, how many of them went out, and the engine clock's
// raw stamps (ticks or ns) before sending and after the wake-ups. All zero when nothing
// was queued.
struct FlushResult {
  uint32_t count = 0;
  uint32_t sent = 0;
  uint64_t t0 = 0;
  uint64_t t1 = 0;
  bool all_sent() const noexcept { return sent == count; }
};

class LiveTransport {
 public:
  // wake_venue_slot of the session: (context, venue index).
  using WakeFn = void (*)(void* context, uint32_t venue);
  // A single venue's send_commands: (context, commands, count) -> commands taken.
  using BatchHookFn = uint32_t (*)(void* context, const venues::OrderCommand* const* commands,
                                   uint32_t count);
  // The engine clock's raw now.
  using StampFn = uint64_t (*)(const void* context) noexcept;

  LiveTransport() noexcept = default;
  LiveTransport(const LiveTransport&) = delete;
  LiveTransport& operator=(const LiveTransport&) = delete;

  // ---- Set-up, by the session and the engine before the engine thread runs. Venue
  // indexes above 7 are ignored.
  void set_order_ring(uint32_t venue, RingWriter* writer) noexcept {
    if (venue < kTransportVenues) order_ring_[venue] = writer;
  }
  // A ring in a shared ring file (a venue reached through the gateway): a RingWriter
  // whose view is that ring. Used only when the venue has no order ring.
  void set_shared_ring(uint32_t venue, RingWriter* writer) noexcept {
    if (venue < kTransportVenues) shared_ring_[venue] = writer;
  }
  void set_supports_replace(uint32_t venue, bool on) noexcept {
    if (venue < kTransportVenues) supports_replace_[venue] = on ? 1 : 0;
  }
  void set_rate_view(uint32_t venue, const AccountRateBlock* block) noexcept {
    if (venue < kTransportVenues) rate_view_[venue] = block;
  }
  void set_wake(WakeFn fn, void* context) noexcept {
    wake_ = fn;
    wake_context_ = context;
  }
  // Only with [engine] threading = "single": the whole batch goes to this hook.
  void set_batch_hook(BatchHookFn fn, void* context) noexcept {
    hook_ = fn;
    hook_context_ = context;
  }
  void set_stamp_source(StampFn fn, const void* context) noexcept {
    stamp_ = fn;
    stamp_context_ = context;
  }
  // A StampFn over an EngineClock (context = the clock).
  static uint64_t engine_clock_stamp(const void* clock) noexcept {
    return static_cast<const EngineClock*>(clock)->raw_now();
  }
  // The engine's journal ring (null: no journal), its next journal sequence, its
  // journal-healthy flag and up to two journal drop counters (either may be null).
  void set_journal(MsgRing* ring, uint64_t& next_sequence, uint8_t& healthy,
                   uint64_t* drops = nullptr, uint64_t* drops_status = nullptr) noexcept {
    journal_ = ring;
    journal_seq_ = &next_sequence;
    journal_ok_ = &healthy;
    journal_drops_ = drops;
    journal_drops_status_ = drops_status;
  }

  // ---- Engine thread.
  OutboundBatch& batch() noexcept { return batch_; }
  const OutboundBatch& batch() const noexcept { return batch_; }
  // Sends and journals the batch, then empties it. The engine flushes after every
  // handler, mostly with nothing queued: that case stays inline.
  FlushResult flush() noexcept { return batch_.empty() ? FlushResult{} : flush_batch(); }

  std::span<const uint8_t, kTransportVenues> supports_replace() const noexcept {
    return std::span<const uint8_t, kTransportVenues>(supports_replace_);
  }
  bool supports_replace(uint32_t venue) const noexcept {
    return venue < kTransportVenues && supports_replace_[venue] != 0;
  }
  const AccountRateBlock* rate_view(uint32_t venue) const noexcept {
    return venue < kTransportVenues ? rate_view_[venue] : nullptr;
  }
  RingWriter* order_ring(uint32_t venue) const noexcept {
    return venue < kTransportVenues ? order_ring_[venue] : nullptr;
  }
  RingWriter* shared_ring(uint32_t venue) const noexcept {
    return venue < kTransportVenues ? shared_ring_[venue] : nullptr;
  }
  bool has_batch_hook() const noexcept { return hook_ != nullptr; }

  // Written by the engine thread only, readable by any.
  uint64_t sent_total() const noexcept {
    return std::atomic_ref<const uint64_t>(sent_total_).load(std::memory_order_relaxed);
  }
  uint64_t not_sent_total() const noexcept {
    return std::atomic_ref<const uint64_t>(not_sent_total_).load(std::memory_order_relaxed);
  }

 private:
  uint64_t stamp() const noexcept { return stamp_ != nullptr ? stamp_(stamp_context_) : 0; }
  FlushResult flush_batch() noexcept;
  uint32_t send_to_rings(uint32_t count) noexcept;
  void journal(uint32_t count, uint32_t sent) noexcept;

  OutboundBatch batch_;
  RingWriter* order_ring_[kTransportVenues] = {};
  RingWriter* shared_ring_[kTransportVenues] = {};
  uint8_t supports_replace_[kTransportVenues] = {};
  const AccountRateBlock* rate_view_[kTransportVenues] = {};
  WakeFn wake_ = nullptr;
  void* wake_context_ = nullptr;
  BatchHookFn hook_ = nullptr;
  void* hook_context_ = nullptr;
  StampFn stamp_ = nullptr;
  const void* stamp_context_ = nullptr;
  MsgRing* journal_ = nullptr;
  uint64_t* journal_seq_ = nullptr;
  uint8_t* journal_ok_ = nullptr;
  uint64_t* journal_drops_ = nullptr;
  uint64_t* journal_drops_status_ = nullptr;
  uint64_t sent_total_ = 0;
  uint64_t not_sent_total_ = 0;
};

}  // namespace quovix
