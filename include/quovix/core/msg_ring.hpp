#pragma once
// Single-producer single-consumer byte rings of messages in 64-byte granules: in process
// memory (MsgRing) or in a shared ring file mapped from another process (RingView), and
// the producer handle with the full policy and wake-up (RingWriter).
//
// A message starts with its 32-bit length (a multiple of 64), its type at byte 4; type 0
// pads where a message would straddle the end. Head and tail are growing byte counts.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "quovix/core/assert.hpp"
#include "quovix/core/buffer.hpp"

namespace quovix {

inline constexpr uint32_t kRingMsgGranule = 64;

namespace ring_detail {
inline uint32_t load_u32(const uint8_t* p) noexcept {
  uint32_t v;
  return std::memcpy(&v, p, sizeof v), v;
}
// The wrap rule and full check of both ring kinds; load_tail runs only when it looks full.
template <class LoadTail>
inline uint8_t* reserve(uint8_t* data, uint64_t mask, uint64_t head, LoadTail load_tail,
                        uint64_t& cached_tail, uint64_t& pending_pos, uint32_t& pending_len,
                        uint32_t length) noexcept;
}  // namespace ring_detail

// A ring in process memory; the object itself is 128-byte aligned and owns its data.
class alignas(128) MsgRing {
 public:
  explicit MsgRing(std::size_t capacity) {
    buffer_ = alloc_buffer(capacity, mapped_len_);
    QUOVIX_ASSERT(std::has_single_bit(capacity) && capacity >= kRingMsgGranule);
    data_ = static_cast<uint8_t*>(buffer_);
    mask_ = capacity - 1;
  }
  ~MsgRing() { free_buffer(buffer_, mapped_len_); }
  MsgRing(const MsgRing&) = delete;
  MsgRing& operator=(const MsgRing&) = delete;

  // Producer. Room for length bytes rounded up to 64, or null when the ring is full or
  // length is 0. The caller writes the message (its length field = the rounded size; the
  // field never holds an odd value meanwhile), then commits. One reservation is pending
  // at a time.
  uint8_t* reserve(uint32_t length) noexcept {
    if (pending_len_ != 0) drop_reservation();
    return ring_detail::reserve(
        data_, mask_, head_.load(std::memory_order_relaxed),
        [this] { return tail_.load(std::memory_order_acquire); }, cached_tail_, pending_pos_,
        pending_len_, length);
  }
  void commit() noexcept {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t end = pending_pos_ + pending_len_;
    uint8_t* first = data_ + (pending_pos_ & mask_);
    // A reservation may hold a block of records (a reconcile snapshot) that must show at
    // once: the records behind the first are marked before it, so the consumer, which
    // takes them in order, finds each published once it has taken the first.
    for (uint32_t at = ring_detail::load_u32(first); at < pending_len_;) {
      const uint32_t len = ring_detail::load_u32(first + at);
      if (len == 0 || len % kRingMsgGranule != 0) break;
      word_at(first + at).store(len | kCommitted, std::memory_order_relaxed);
      at += len;
    }
    pending_len_ = 0;
    // The message before the padding: the consumer, once past the padding, finds it
    // already published.
    publish(first);
    if (pending_pos_ != head) publish(data_ + (head & mask_));
    // Only for head() and tail() readers (status, the full check): the consumer does not
    // read it, so the line stays the producer's.
    head_.store(end, std::memory_order_release);
    // The next message most likely goes right behind this one: ask for its first two
    // lines for writing now, so the next reserve's stores need not wait for the consumer's
    // copies to be invalidated. Only lines the cached tail says are free (the consumer is
    // done with them), so this never pulls a line out from under a read.
    if (end + 2 * kRingMsgGranule - cached_tail_ <= mask_ + 1) {
      prefetch_for_write(data_ + (end & mask_));
      prefetch_for_write(data_ + ((end + kRingMsgGranule) & mask_));
    }
  }
  // Copies a whole message (length from its first word) and publishes it; no wake-up,
  // no counters. A length that is 0 or not a multiple of 64 is refused unwritten.
  bool try_push(const void* message) noexcept;
  // Adapter with the (context, message) signature of a message sink.
  static bool try_push_sink(void* ring, const void* message) noexcept {
    return static_cast<MsgRing*>(ring)->try_push(message);
  }

  // Consumer. The next message, padding skipped, or null when the ring is empty; the
  // message stays valid until pop(), and its bytes are exactly the producer's.
  const uint8_t* front() noexcept {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
      uint8_t* p = data_ + (tail & mask_);
      if (tail == taken_) {
        if ((peek_u32(p) & kCommitted) == 0) return nullptr;
        auto word = word_at(p);
        const uint32_t len = word.load(std::memory_order_acquire) & ~uint32_t{kCommitted};
        word.store(len, std::memory_order_relaxed);
        taken_ = tail + len;
      }
      if (p[4] != 0) return p;
      tail = taken_;
      tail_.store(tail, std::memory_order_release);
    }
  }
  // Releases the message front() returned; without a front() first, the next message
  // (front() takes it, clearing its committed bit), and nothing on an empty ring.
  void pop() noexcept {
    if (tail_.load(std::memory_order_relaxed) == taken_ && front() == nullptr) return;
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    uint8_t* p = data_ + (tail & mask_);
    const uint32_t len = ring_detail::load_u32(p);
    // A later lap may start a record where this one has a granule inside it: no bit of
    // the message may be left there to read as published.
    for (uint32_t at = kRingMsgGranule; at < len; at += kRingMsgGranule) {
      if ((p[at] & kCommitted) != 0) p[at] &= ~kCommitted;
    }
    tail_.store(tail + len, std::memory_order_release);
  }

  std::size_t capacity() const noexcept { return mask_ + 1; }
  uint64_t head() const noexcept { return head_.load(std::memory_order_acquire); }
  uint64_t tail() const noexcept { return tail_.load(std::memory_order_acquire); }
  const uint8_t* data() const noexcept { return data_; }

 private:
  // The producer publishes a record by setting bit 0 of its length word (never set in a
  // length) and the consumer polls that word, so a hand-off moves the message's own line
  // and no index line. The consumer clears the bit as it takes the record.
  static constexpr uint8_t kCommitted = 1;  // bit 0 of a record's first byte
  static std::atomic_ref<uint32_t> word_at(uint8_t* p) noexcept {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p));
  }
  // The consumer's poll of a word the producer may be writing with plain stores. Only a
  // hint: every value a plain store leaves there has bit 0 clear, and once the bit shows,
  // an acquire load orders the record's bytes. Hidden from ThreadSanitizer for that reason.
#if defined(__SANITIZE_THREAD__)
  __attribute__((no_sanitize("thread")))
#endif
  static uint32_t peek_u32(const uint8_t* p) noexcept {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
  }
  // A reservation given up without a commit: what the caller wrote there lies past the
  // head, where a later record may start, so no committed bit of it may stay.
  void drop_reservation() noexcept;
  // Sets the committed bit of the record at p after the caller's bytes.
  static void publish(uint8_t* p) noexcept {
    word_at(p).store(ring_detail::load_u32(p) | kCommitted, std::memory_order_release);
  }
  // Fetches the cache line at p in a writable state (a hint: never faults, writes nothing).
  static void prefetch_for_write(const uint8_t* p) noexcept {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 1);
#endif
  }

  // Set at construction.
  alignas(128) void* buffer_ = nullptr;
  uint8_t* data_ = nullptr;
  uint64_t mask_ = 0;
  std::size_t mapped_len_ = 0;  // for free_buffer
  // Producer's. The published head has the block's first cache line to itself, away from
  // the private words written on every reserve.
  alignas(128) std::atomic<uint64_t> head_{0};
  alignas(64) uint64_t cached_tail_ = 0;
  uint64_t pending_pos_ = 0;
  uint32_t pending_len_ = 0;
  // Consumer's, split the same way: the producer reads the tail's line when the ring
  // looks full. taken_ is the end of the record whose bit the consumer cleared last (a
  // second front() before pop() returns the same message).
  alignas(128) std::atomic<uint64_t> tail_{0};
  alignas(64) uint64_t taken_ = 0;
};
static_assert(sizeof(MsgRing) == 384);
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));

// A heap MsgRing (aligned new keeps the 128-byte alignment).
std::unique_ptr<MsgRing> make_msg_ring(std::size_t capacity);

template <class LoadTail>
inline uint8_t* ring_detail::reserve(uint8_t* data, uint64_t mask, uint64_t head,
                                     LoadTail load_tail, uint64_t& cached_tail,
                                     uint64_t& pending_pos, uint32_t& pending_len,
                                     uint32_t length) noexcept {
  const uint64_t capacity = mask + 1;
  const uint64_t len = (uint64_t{length} + (kRingMsgGranule - 1)) & ~uint64_t{kRingMsgGranule - 1};
  if (len == 0 || len > capacity) return nullptr;
  const uint64_t offset = head & mask;
  const uint64_t room = capacity - offset;
  uint64_t pos = head;
  if (room < len) {
    // The message would straddle the end: pad the rest and start it at offset 0.
    if (head + room + len - cached_tail > capacity) {
      cached_tail = load_tail();
      if (head + room + len - cached_tail > capacity) return nullptr;
    }
    const auto pad = static_cast<uint32_t>(room);
    std::memcpy(data + offset, &pad, sizeof pad);
    data[offset + 4] = 0;
    pos = head + room;
  } else if (head + len - cached_tail > capacity) {
    cached_tail = load_tail();
    if (head + len - cached_tail > capacity) return nullptr;
  }
  pending_pos = pos;
  pending_len = static_cast<uint32_t>(len);
  return data + (pos & mask);
}

// Shared ring file, little-endian, written by another process:
//   0    8  magic "QVSRRING"              128   8  head position (producer)
//   8    4  version, 1                    136 120  reserved
//   12   4  reserved                      256   8  tail position (consumer)
//   16   8  capacity, a power of two      264 ...  reserved up to 4,096
//   24 104  reserved                      4,096    data area of capacity bytes
// The file is exactly capacity + 4,096 bytes long.
struct SharedRingHeader {
  char magic[8];
  uint32_t version;
  uint32_t reserved0;
  uint64_t capacity;
  uint8_t reserved1[104];
  uint64_t head;
  uint8_t reserved2[120];
  uint64_t tail;
  uint8_t reserved3[3832];
};
static_assert(sizeof(SharedRingHeader) == 4096);
static_assert(offsetof(SharedRingHeader, version) == 8);
static_assert(offsetof(SharedRingHeader, capacity) == 16);
static_assert(offsetof(SharedRingHeader, head) == 128);
static_assert(offsetof(SharedRingHeader, tail) == 256);

inline constexpr char kSharedRingMagic[8] = {'Q', 'V', 'S', 'R', 'R', 'I', 'N', 'G'};
inline constexpr uint32_t kSharedRingVersion = 1;
inline constexpr std::size_t kSharedRingHeaderBytes = 4096;
inline constexpr std::size_t kSharedRingPathMax = 128;

// Why a RingView's consumer stopped: the other process wrote something that, if taken
// at its word, would make us read outside the mapping or spin forever.
enum class RingFault : uint8_t {
  None = 0,
  Positions = 1,     // head - tail above the capacity, or a position off the granule
  RecordLength = 2,  // a record length of 0 or not a multiple of 64
  RecordBounds = 3,  // a record past the published bytes or the end of the data area
};
std::string_view to_string(RingFault fault) noexcept;

class RingView;
// Maps the shared ring file at path (a C string, at most 128 characters are read) into
// view, replacing (and unmapping) what view held. The path is appended to opened, when
// given, before anything else. On failure returns false, leaves view as it was and, when
// error is given, stores one of: "cannot open <path>: <errno text>", "<path>: not a
// shared ring (too short)", "mmap <path>: <errno text>", "<path>: not a shared ring of
// this version" (also for a capacity below 64), "<path>: shared ring positions are
// corrupt" (head - tail above the capacity, or off the granule). Never throws for a
// bad file.
bool open_shared_ring(const char* path, RingView& view, std::string* error = nullptr,
                      std::vector<std::string>* opened = nullptr);

// A ring whose positions and data live in a mapped shared ring file; owns the mapping.
class RingView {
 public:
  RingView() = default;
  RingView(const RingView&) = delete;
  RingView& operator=(const RingView&) = delete;
  RingView(RingView&& other) noexcept;
  RingView& operator=(RingView&& other) noexcept;
  ~RingView();

  // Producer, with the rules of MsgRing::reserve. A head off the granule (a corrupt
  // file) reserves nothing, so no write leaves the data area.
  uint8_t* reserve(uint32_t length) noexcept {
    const uint64_t head = head_ref().load(std::memory_order_relaxed);
    if ((head & (kRingMsgGranule - 1)) != 0 || data_ == nullptr) return nullptr;
    return ring_detail::reserve(
        data_, mask_, head, [this] { return tail_ref().load(std::memory_order_acquire); },
        cached_tail_, pending_pos_, pending_len_, length);
  }
  void commit() noexcept {
    head_ref().store(pending_pos_ + pending_len_, std::memory_order_release);
  }

  // Consumer. Like MsgRing::front, but every record is checked first; a bad one sets
  // the fault, after which front() returns null for good.
  const uint8_t* front() noexcept;
  void pop() noexcept;

  RingFault fault() const noexcept { return fault_; }
  bool mapped() const noexcept { return map_ != nullptr; }
  std::size_t capacity() const noexcept { return data_ == nullptr ? 0 : mask_ + 1; }
  uint64_t head() const noexcept { return head_ref().load(std::memory_order_acquire); }
  uint64_t tail() const noexcept { return tail_ref().load(std::memory_order_acquire); }
  uint8_t* data() const noexcept { return data_; }

 private:
  friend bool open_shared_ring(const char*, RingView&, std::string*, std::vector<std::string>*);
  static constexpr std::size_t kTailWord = 16;  // 128 bytes after the head word

  std::atomic_ref<uint64_t> head_ref() const noexcept {
    return std::atomic_ref<uint64_t>(positions_[0]);
  }
  std::atomic_ref<uint64_t> tail_ref() const noexcept {
    return std::atomic_ref<uint64_t>(positions_[kTailWord]);
  }
  void reset() noexcept;

  void* map_ = nullptr;
  std::size_t map_len_ = 0;
  uint64_t* positions_ = nullptr;  // the head word
  uint8_t* data_ = nullptr;
  uint64_t mask_ = 0;
  uint64_t cached_tail_ = 0;
  uint64_t pending_pos_ = 0;
  uint32_t pending_len_ = 0;
  uint64_t cached_head_ = 0;
  RingFault fault_ = RingFault::None;
};

// Producer handle of one ring for one thread. The live session fills in the ring and
// the policy; the hot path only calls reserve/commit/push.
struct RingWriter {
  using FullHandler = void (*)(void* context, RingWriter* writer);
  using WakeFn = void (*)(void* context);

  MsgRing* ring = nullptr;
  RingView* view = nullptr;  // written when ring is null
  uint8_t spin_on_full = 0;  // 1: retry up to spin_count times with a pause
  uint32_t spin_count = 0;
  std::atomic<uint64_t> commits{0};  // written by the producer only, read by anyone
  std::atomic<uint64_t> fulls{0};
  FullHandler on_full = nullptr;
  void* on_full_context = nullptr;
  WakeFn wake = nullptr;
  void* wake_context = nullptr;
  uint8_t wake_on_commit = 0;

  // Room for length bytes, applying the full policy: on a full ring, wake the consumer
  // and try once more when a wake function is set, else spin when asked; then count a
  // full, call the full handler and return null (the message is dropped).
  uint8_t* reserve(uint32_t length) noexcept {
    uint8_t* p = try_reserve(length);
    return p != nullptr ? p : reserve_when_full(length);
  }
  void commit() noexcept {
    if (ring != nullptr) {
      ring->commit();
    } else {
      view->commit();
    }
    commits.store(commits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (wake_on_commit != 0 && wake != nullptr) wake(wake_context);
  }
  // reserve, copy the message (length from its first word), commit. A length of 0 or
  // off the granule is refused without touching the ring or the counters.
  bool push(const void* message) noexcept;

 private:
  uint8_t* try_reserve(uint32_t length) noexcept {
    if (ring != nullptr) return ring->reserve(length);
    return view != nullptr ? view->reserve(length) : nullptr;
  }
  uint8_t* reserve_when_full(uint32_t length) noexcept;
};

// Wakes one waiter of a 32-bit futex word; shared selects FUTEX_WAKE (a word in shared
// memory), otherwise FUTEX_WAKE_PRIVATE. Returns the number woken, or -1.
int futex_wake(std::atomic<uint32_t>* word, bool shared) noexcept;

}  // namespace quovix
