#include "strategies/slow_channel.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "quovix/core/buffer.hpp"
#include "quovix/core/clock.hpp"

namespace quovix {
namespace {

constexpr std::size_t kStateWords = sizeof(SlowInstrumentState) / 8;
constexpr std::size_t kRowWords = sizeof(SlowRecentRow) / 8;

uint64_t power_of_two_at_least_2(uint64_t n) {
  if (n > (uint64_t{1} << 63)) throw std::bad_array_new_length();
  return std::bit_ceil(n < 2 ? uint64_t{2} : n);
}

uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_array_new_length();
  return r;
}

// Appends a section of bytes, 64-byte aligned, to a running block size.
uint64_t add_section(uint64_t& size, uint64_t bytes) {
  const uint64_t at = size;
  uint64_t end;
  if (__builtin_add_overflow(at, bytes, &end) || end > UINT64_MAX - 63) {
    throw std::bad_array_new_length();
  }
  size = (end + 63) & ~uint64_t{63};
  return at;
}

// Word copies through atomic_ref: the other thread may write the same words meanwhile,
// and the sequence check (not the copy) decides whether the result is used.
void store_words(uint64_t* dst, const void* src, std::size_t words) noexcept {
  uint64_t w[16];
  std::memcpy(w, src, words * 8);
  for (std::size_t i = 0; i < words; ++i) {
    std::atomic_ref<uint64_t>(dst[i]).store(w[i], std::memory_order_relaxed);
  }
}

void load_words(void* dst, uint64_t* src, std::size_t words) noexcept {
  uint64_t w[16];
  for (std::size_t i = 0; i < words; ++i) {
    w[i] = std::atomic_ref<uint64_t>(src[i]).load(std::memory_order_relaxed);
  }
  std::memcpy(dst, w, words * 8);
}

}  // namespace

std::string_view slow_failure_text(uint8_t code) noexcept {
  switch (code) {
    case 0:
      return {};
    case 1:
      return "slow tier failed (Exception): a slow method raised";
    case 2:
      return "slow tier failed (Timeout): a slow method ran past its timeout";
    case 3:
      return "slow tier failed (FillsOverflow): the fills ring was full";
    case 4:
      return "slow tier failed (ThreadExited): the slow thread ended";
    default:
      return "slow tier failed";
  }
}

SlowChannel::SlowChannel(uint64_t instruments, uint64_t fills_capacity, uint64_t recent_rows,
                         int64_t snapshot_interval_ns)
    : instruments_(instruments),
      fills_capacity_(power_of_two_at_least_2(fills_capacity)),
      recent_rows_(power_of_two_at_least_2(recent_rows)),
      snapshot_interval_ns_(snapshot_interval_ns < 0 ? 0 : snapshot_interval_ns) {
  // The engine's view of the object fixes these places.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(SlowChannel, instruments_) == 0);
  static_assert(offsetof(SlowChannel, snapshot_interval_ns_) == 24);
  static_assert(offsetof(SlowChannel, snap_seq_) == 64);
  static_assert(offsetof(SlowChannel, snap_ts_ns_) == 72);
  static_assert(offsetof(SlowChannel, snap_version_) == 80);
  static_assert(offsetof(SlowChannel, snap_instruments_) == 88);
  static_assert(offsetof(SlowChannel, snap_quoting_) == 92);
  static_assert(offsetof(SlowChannel, snap_killed_) == 93);
  static_assert(offsetof(SlowChannel, states_) == 104);
  static_assert(offsetof(SlowChannel, fills_head_) % 64 == 0);
  static_assert(offsetof(SlowChannel, fills_tail_) % 64 == 0);
  static_assert(offsetof(SlowChannel, last_heartbeat_) % 64 == 0);
#pragma GCC diagnostic pop

  if (instruments == 0) throw std::invalid_argument("slow channel: no instruments");
  uint64_t size = 0;
  const uint64_t states_at =
      add_section(size, checked_mul(instruments, sizeof(SlowInstrumentState)));
  const uint64_t window = checked_mul(checked_mul(2, recent_rows_), sizeof(SlowRecentRow));
  const uint64_t recent_at = add_section(size, checked_mul(instruments, window));
  const uint64_t counts_at = add_section(size, checked_mul(instruments, 8));
  const uint64_t fills_at = add_section(size, checked_mul(fills_capacity_, sizeof(SlowFill)));
  std::size_t mapped = 0;
  storage_ = alloc_buffer(size, mapped);
  storage_len_ = mapped;
  auto* base = static_cast<uint8_t*>(storage_);
  states_ = reinterpret_cast<uint64_t*>(base + states_at);
  recent_ = reinterpret_cast<uint64_t*>(base + recent_at);
  recent_counts_ = reinterpret_cast<uint64_t*>(base + counts_at);
  fills_ = reinterpret_cast<SlowFill*>(base + fills_at);
}

SlowChannel::~SlowChannel() { free_buffer(storage_, storage_len_); }

void SlowChannel::begin_snapshot(int64_t ts_ns, bool quoting_enabled, bool killed) noexcept {
  snap_seq_.store(snap_seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Nothing written below may become visible before the odd sequence.
  std::atomic_thread_fence(std::memory_order_release);
  snap_ts_ns_.store(ts_ns, std::memory_order_relaxed);
  snap_quoting_.store(quoting_enabled ? 1 : 0, std::memory_order_relaxed);
  snap_killed_.store(killed ? 1 : 0, std::memory_order_relaxed);
  snap_version_.store(snap_version_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  snap_instruments_.store(static_cast<uint32_t>(instruments_), std::memory_order_relaxed);
}

void SlowChannel::store_state(uint64_t inst, const SlowInstrumentState& state) noexcept {
  if (inst >= instruments_) return;
  store_words(states_ + inst * kStateWords, &state, kStateWords);
}

void SlowChannel::end_snapshot() noexcept {
  snap_seq_.store(snap_seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

SlowSnapshot SlowChannel::read_snapshot(void* rows_out, uint64_t max_rows) const noexcept {
  const uint64_t rows = max_rows < instruments_ ? max_rows : instruments_;
  auto* out = static_cast<uint8_t*>(rows_out);
  SlowSnapshot s;
  for (;;) {
    const uint64_t seq = snap_seq_.load(std::memory_order_acquire);
    if ((seq & 1) != 0) {
      __builtin_ia32_pause();
      continue;
    }
    s.ts_ns = snap_ts_ns_.load(std::memory_order_relaxed);
    s.version = snap_version_.load(std::memory_order_relaxed);
    s.instruments = snap_instruments_.load(std::memory_order_relaxed);
    s.quoting_enabled = snap_quoting_.load(std::memory_order_relaxed) != 0;
    s.killed = snap_killed_.load(std::memory_order_relaxed) != 0;
    for (uint64_t i = 0; i < rows; ++i) {
      load_words(out + i * sizeof(SlowInstrumentState), states_ + i * kStateWords, kStateWords);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (snap_seq_.load(std::memory_order_relaxed) == seq) return s;
    ++s.retries;
    __builtin_ia32_pause();
  }
}

void SlowChannel::append_recent(uint64_t inst, const SlowRecentRow& row) noexcept {
  if (inst >= instruments_) return;
  std::atomic_ref<uint64_t> count(recent_counts_[inst]);
  const uint64_t n = count.load(std::memory_order_relaxed);
  const uint64_t window = 2 * recent_rows_;
  // A reader that sees any word of this row also sees the count that says the slot's
  // old row is gone.
  std::atomic_thread_fence(std::memory_order_release);
  store_words(recent_ + (inst * window + (n & (window - 1))) * kRowWords, &row, kRowWords);
  count.store(n + 1, std::memory_order_release);
}

uint64_t SlowChannel::recent_count(uint64_t inst) const noexcept {
  if (inst >= instruments_) return 0;
  return std::atomic_ref<uint64_t>(recent_counts_[inst]).load(std::memory_order_acquire);
}

SlowRecentRead SlowChannel::read_recent(uint64_t inst, uint64_t& cursor,
                                        void* rows_out) const noexcept {
  SlowRecentRead r;
  if (inst >= instruments_) return r;
  std::atomic_ref<uint64_t> count(recent_counts_[inst]);
  const uint64_t window = 2 * recent_rows_;
  uint64_t* slots = recent_ + inst * window * kRowWords;
  auto* out = static_cast<uint8_t*>(rows_out);
  for (;;) {
    const uint64_t end = count.load(std::memory_order_acquire);
    uint64_t start = end - (end < recent_rows_ ? end : recent_rows_);
    for (uint64_t i = start; i < end; ++i) {
      load_words(out + (i - start) * sizeof(SlowRecentRow), slots + (i & (window - 1)) * kRowWords,
                 kRowWords);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t now = count.load(std::memory_order_relaxed);
    if (now >= window) {
      // Row `now` may be half written over row now - 2R; everything after it is intact.
      const uint64_t intact = now - window + 1;
      if (intact >= end) {
        if (end == start) break;
        continue;
      }
      if (intact > start) {
        std::memmove(out, out + (intact - start) * sizeof(SlowRecentRow),
                     (end - intact) * sizeof(SlowRecentRow));
        start = intact;
      }
    }
    r.first = start;
    r.rows = end - start;
    r.dropped = start > cursor ? start - cursor : 0;
    cursor = end;
    return r;
  }
  return r;
}

bool SlowChannel::append_fill(const SlowFill& fill) noexcept {
  const uint64_t seq = fill_seq_.load(std::memory_order_relaxed) + 1;
  fill_seq_.store(seq, std::memory_order_relaxed);
  const uint64_t head = fills_head_.load(std::memory_order_relaxed);
  if (head - fills_tail_.load(std::memory_order_acquire) >= fills_capacity_) {
    record_failure(SlowFailure::FillsOverflow);
    return false;
  }
  SlowFill& slot = fills_[head & (fills_capacity_ - 1)];
  slot = fill;
  slot.sequence = seq;
  fills_head_.store(head + 1, std::memory_order_release);
  return true;
}

uint64_t SlowChannel::fills_pending() const noexcept {
  return fills_head_.load(std::memory_order_acquire) - fills_tail_.load(std::memory_order_relaxed);
}

uint64_t SlowChannel::drain_fills(void* out, uint64_t max) noexcept {
  const uint64_t tail = fills_tail_.load(std::memory_order_relaxed);
  const uint64_t avail = fills_head_.load(std::memory_order_acquire) - tail;
  const uint64_t n = avail < max ? avail : max;
  auto* dst = static_cast<uint8_t*>(out);
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(dst + i * sizeof(SlowFill), &fills_[(tail + i) & (fills_capacity_ - 1)],
                sizeof(SlowFill));
  }
  fills_tail_.store(tail + n, std::memory_order_release);
  return n;
}

bool SlowChannel::publish(int64_t inst, std::span<const uint16_t> fields,
                          std::span<const int64_t> values) {
  if (fields.size() != values.size() || fields.size() > kMaxParamPairs) {
    throw std::invalid_argument("slow channel: at most " + std::to_string(kMaxParamPairs) +
                                " (field, value) pairs of equal count per update");
  }
  ParamUpdateEvent m;
  std::memset(&m, 0, sizeof m);
  m.header =
      EventHeader{kParamUpdateBytes, EventType::ParamUpdate,
                  kEventVersion,     kNoVenueIndex,
                  kParamUpdateFlags, inst < 0 ? kNoInstrumentIndex : static_cast<uint32_t>(inst)};
  m.count = static_cast<uint32_t>(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    m.fields[i] = fields[i];
    m.values[i] = values[i];
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  m.sequence = published_ + 1;
  m.wall_ns = wall_clock_ns();
  if (!sink_(sink_context_, &m)) {
    ++refused_;
    return false;
  }
  ++published_;
  if (notifier_) notifier_();
  return true;
}

void SlowChannel::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

bool SlowChannel::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

uint64_t SlowChannel::published() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

uint64_t SlowChannel::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

void SlowChannel::set_notifier(std::function<void()> notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::function<void()> old = std::exchange(notifier_, std::move(notifier));
  old = nullptr;  // destroyed before the lock is released
}

void SlowChannel::heartbeat(int64_t steady_ns) noexcept {
  last_heartbeat_.store(steady_ns, std::memory_order_relaxed);
}

void SlowChannel::begin_call(int64_t steady_ns, int64_t timeout_ns) noexcept {
  last_heartbeat_.store(steady_ns, std::memory_order_relaxed);
  const uint64_t deadline = static_cast<uint64_t>(steady_ns) + static_cast<uint64_t>(timeout_ns);
  call_deadline_.store(static_cast<int64_t>(deadline), std::memory_order_relaxed);
}

void SlowChannel::end_call(int64_t steady_ns) noexcept {
  call_deadline_.store(0, std::memory_order_relaxed);
  last_heartbeat_.store(steady_ns, std::memory_order_relaxed);
}

bool SlowChannel::fail(int32_t code) {
  if (code < 1 || code > 4) {
    throw std::invalid_argument("bad slow failure code " + std::to_string(code));
  }
  return record_failure(static_cast<SlowFailure>(code));
}

bool SlowChannel::record_failure(SlowFailure code) noexcept {
  uint8_t expected = 0;
  return failure_.compare_exchange_strong(expected, static_cast<uint8_t>(code),
                                          std::memory_order_acq_rel);
}

uint8_t SlowChannel::check(int64_t steady_ns) noexcept {
  const int64_t deadline = call_deadline_.load(std::memory_order_relaxed);
  if (deadline != 0 && deadline < steady_ns) record_failure(SlowFailure::Timeout);
  return failure();
}

uint8_t SlowChannel::watch(int64_t steady_ns, int64_t slow_tid) noexcept {
  if (check(steady_ns) == 0 && slow_tid > 0) {
    if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(slow_tid), 0) != 0 && errno == ESRCH) {
      record_failure(SlowFailure::ThreadExited);
    }
  }
  return failure();
}

SlowChannelHost::SlowChannelHost(std::vector<std::string> symbols, uint64_t fills_capacity,
                                 uint64_t recent_rows, int64_t snapshot_interval_ns) {
  if (symbols.empty()) {
    throw std::invalid_argument("quovix: a slow channel needs at least one instrument");
  }
  channel_ = std::make_shared<SlowChannel>(symbols.size(), fills_capacity, recent_rows,
                                           snapshot_interval_ns);
  recent_cursors_.assign(symbols.size(), 0);
  symbols_ = std::move(symbols);
}

SlowChannelHost::Snapshot SlowChannelHost::snapshot() const {
  Snapshot s;
  s.states.resize(channel_->instruments() * sizeof(SlowInstrumentState));
  s.header = channel_->read_snapshot(s.states.data(), channel_->instruments());
  return s;
}

SlowChannelHost::Recent SlowChannelHost::recent(int64_t inst) {
  if (inst < 0 || static_cast<uint64_t>(inst) >= channel_->instruments()) {
    throw std::invalid_argument("instrument " + std::to_string(inst) +
                                " is not in the instrument table");
  }
  Recent r;
  r.rows.resize(channel_->recent_rows() * sizeof(SlowRecentRow));
  std::lock_guard<std::mutex> lock(consumer_mutex_);
  const SlowRecentRead got =
      channel_->read_recent(static_cast<uint64_t>(inst), recent_cursors_[inst], r.rows.data());
  r.rows.resize(got.rows * sizeof(SlowRecentRow));
  r.dropped = got.dropped;
  return r;
}

std::string SlowChannelHost::drain_fills() {
  std::lock_guard<std::mutex> lock(consumer_mutex_);
  std::string out(channel_->fills_pending() * sizeof(SlowFill), '\0');
  const uint64_t n = channel_->drain_fills(out.data(), out.size() / sizeof(SlowFill));
  out.resize(n * sizeof(SlowFill));
  return out;
}

bool SlowChannelHost::publish(int64_t inst, std::span<const uint16_t> fields,
                              std::span<const int64_t> values) {
  if (inst >= 0 && static_cast<uint64_t>(inst) >= channel_->instruments()) {
    throw std::invalid_argument("instrument " + std::to_string(inst) +
                                " is not in the instrument table");
  }
  return channel_->publish(inst, fields, values);
}

uint64_t slow_fills_capacity(uint32_t orders_per_sec, int64_t longest_gap_ns) noexcept {
  constexpr uint64_t kMin = 4096;
  constexpr uint64_t kMax = uint64_t{1} << 24;
  const uint64_t rate = orders_per_sec == 0 ? 1000 : orders_per_sec;
  const uint64_t gap = longest_gap_ns < 0 ? 0 : static_cast<uint64_t>(longest_gap_ns);
  const uint64_t seconds = gap / 1000000000 + (gap % 1000000000 != 0 ? 1 : 0);
  uint64_t slots;
  if (__builtin_mul_overflow(rate, seconds + 1, &slots) ||
      __builtin_mul_overflow(slots, uint64_t{4}, &slots)) {
    slots = kMax;
  }
  slots = slots < kMin ? kMin : (slots > kMax ? kMax : slots);
  return std::bit_ceil(slots);
}

std::unique_ptr<SlowChannelHost> make_slow_channel(std::vector<std::string> symbols,
                                                   uint64_t fills_capacity, uint64_t recent_rows,
                                                   int64_t snapshot_interval_ns) {
  return std::make_unique<SlowChannelHost>(std::move(symbols), fills_capacity, recent_rows,
                                           snapshot_interval_ns);
}

}  // namespace quovix
