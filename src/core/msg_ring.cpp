/*
 * Moves length-prefixed records through byte rings. The first 4 bytes of a record hold its length,
 * a nonzero multiple of kRingMsgGranule. Producers reserve space, copy the record in and commit;
 * on the reading side RingView's front() returns the next record in place and pop() moves the tail
 * past it. Broken positions or lengths set fault_, after which the view yields nothing until it is
 * reset or assigned anew.
 */
#include "quovix/core/msg_ring.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace quovix {

std::unique_ptr<MsgRing> make_msg_ring(std::size_t capacity) {
  return std::make_unique<MsgRing>(capacity);
}

// Undoes a reservation by clearing kCommitted in the first byte of each granule. The position is
// masked only once, so the reservation must be one unbroken stretch.
void MsgRing::drop_reservation() noexcept {
  uint8_t* p = data_ + (pending_pos_ & mask_);
  for (uint32_t at = 0; at < pending_len_; at += kRingMsgGranule) p[at] &= ~kCommitted;
  pending_len_ = 0;
}

bool MsgRing::try_push(const void* message) noexcept {
  // The message carries its own length, so the caller must supply that many readable bytes. A bad
  // length is refused before anything is reserved.
  const uint32_t len = ring_detail::load_u32(static_cast<const uint8_t*>(message));
  if (len == 0 || len % kRingMsgGranule != 0) return false;
  uint8_t* p = reserve(len);
  if (p == nullptr) return false;
  std::memcpy(p, message, len);
  commit();
  return true;
}

bool RingWriter::push(const void* message) noexcept {
  const uint32_t len = ring_detail::load_u32(static_cast<const uint8_t*>(message));
  if (len == 0 || len % kRingMsgGranule != 0) return false;
  uint8_t* p = reserve(len);
  if (p == nullptr) return false;
  std::memcpy(p, message, len);
  commit();
  return true;
}

uint8_t* RingWriter::reserve_when_full(uint32_t length) noexcept {
  uint8_t* p = nullptr;
  if (wake != nullptr) {
    wake(wake_context);  // a sleeping consumer drains, then one more try
    p = try_reserve(length);
  } else if (spin_on_full == 1) {
    for (uint32_t i = 0; i < spin_count && p == nullptr; ++i) {
      __builtin_ia32_pause();
      p = try_reserve(length);
    }
  }
  if (p != nullptr) return p;
  // A relaxed load and store, not an atomic add, counts right only while a single thread does the
  // counting; other threads may read the value.
  fulls.store(fulls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (on_full != nullptr) on_full(on_full_context, this);
  return nullptr;
}

// Wakes at most one waiter. A private futex matches only within one process, so waiters in another
// process need shared = true.
int futex_wake(std::atomic<uint32_t>* word, bool shared) noexcept {
  return static_cast<int>(::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                                    shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                                    0));
}

std::string_view to_string(RingFault fault) noexcept {
  switch (fault) {
    case RingFault::None:
      return "none";
    case RingFault::Positions:
      return "shared ring positions are corrupt (head - tail above the capacity or off the "
             "64-byte granule)";
    case RingFault::RecordLength:
      return "shared ring record length is 0 or not a multiple of 64";
    case RingFault::RecordBounds:
      return "shared ring record runs past the published bytes or the end of the data area";
  }
  return "?";
}

RingView::RingView(RingView&& other) noexcept { *this = std::move(other); }

RingView& RingView::operator=(RingView&& other) noexcept {
  if (this != &other) {
    reset();
    // Leaving other.map_ null keeps its destructor from unmapping the same pages again.
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    positions_ = std::exchange(other.positions_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    mask_ = std::exchange(other.mask_, 0);
    cached_tail_ = std::exchange(other.cached_tail_, 0);
    pending_pos_ = std::exchange(other.pending_pos_, 0);
    pending_len_ = std::exchange(other.pending_len_, 0);
    cached_head_ = std::exchange(other.cached_head_, 0);
    fault_ = std::exchange(other.fault_, RingFault::None);
  }
  return *this;
}

RingView::~RingView() { reset(); }

void RingView::reset() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  positions_ = nullptr;
  data_ = nullptr;
  mask_ = 0;
  cached_tail_ = pending_pos_ = cached_head_ = 0;
  pending_len_ = 0;
  fault_ = RingFault::None;
}

const uint8_t* RingView::front() noexcept {
  if (fault_ != RingFault::None || data_ == nullptr) return nullptr;
  const uint64_t capacity = mask_ + 1;
  uint64_t tail = tail_ref().load(std::memory_order_relaxed);
  for (;;) {
    // The shared head is loaded only once the cached one is used up. Acquire keeps the record
    // reads below from moving ahead of that load.
    if (tail == cached_head_) {
      cached_head_ = head_ref().load(std::memory_order_acquire);
      if (tail == cached_head_) return nullptr;
    }
    // Everything below comes from the other process: check before trusting it.
    const uint64_t used = cached_head_ - tail;
    if (used > capacity || (tail & (kRingMsgGranule - 1)) != 0) {
      fault_ = RingFault::Positions;
      return nullptr;
    }
    const uint64_t offset = tail & mask_;
    const uint8_t* p = data_ + offset;
    const uint32_t len = ring_detail::load_u32(p);
    if (len == 0 || len % kRingMsgGranule != 0) {
      fault_ = RingFault::RecordLength;
      return nullptr;
    }
    // A record may not wrap around: with capacity 4096 and offset 4032, 64 bytes fit but 128 do
    // not.
    if (len > used || len > capacity - offset) {
      fault_ = RingFault::RecordBounds;
      return nullptr;
    }
    // A record whose byte 4 is zero is stepped over, and the tail is stored so that its space is
    // given back.
    if (p[4] != 0) return p;
    tail += len;
    tail_ref().store(tail, std::memory_order_release);
  }
}

void RingView::pop() noexcept {
  // The tail word lives in the file too: re-check it before reading at it. A length
  // changed since front() only moves the tail somewhere the next front() refuses.
  if (fault_ != RingFault::None || data_ == nullptr) return;
  const uint64_t tail = tail_ref().load(std::memory_order_relaxed);
  if (tail == cached_head_) return;
  if ((tail & (kRingMsgGranule - 1)) != 0) {
    fault_ = RingFault::Positions;
    return;
  }
  const uint32_t len = ring_detail::load_u32(data_ + (tail & mask_));
  // The release store hands the bytes back to the producer, so a pointer from front() must not be
  // used after pop().
  tail_ref().store(tail + len, std::memory_order_release);
}

}  // namespace quovix
