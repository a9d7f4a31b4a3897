#pragma once
// The shared-memory meeting point of a strategy's hot part (in the engine thread) and its
// slow methods (host threads): per-instrument snapshots, a window of recent book and
// trade rows, the fills ring, the parameter ring back into the engine, and the watchdog
// words through which the session notices a slow tier that hangs, raised or died.
//
// The engine side never locks or waits. Host-side readers use SlowChannelHost, which
// serialises the operations that consume (fills, recent-row cursors).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {

// One instrument's row of the snapshot (128 bytes; prices and quantities in 1e-8):
//   0 book time   8 bid px   16 bid qty   24 ask px   32 ask qty   40 mid
//   48..87 the engine's position record: position, entry price, realized, unrealized, fees
//   88 two engine fields   104 two strategy-host fields   120 the position record's
//   32-bit field at byte 56   124 book usable   125 quoting enabled   126 zero
struct SlowInstrumentState {
  int64_t book_ts_ns;
  int64_t bid_px;
  int64_t bid_qty;
  int64_t ask_px;
  int64_t ask_qty;
  int64_t mid;
  int64_t position;
  int64_t entry_px;
  int64_t realized_pnl;
  int64_t unrealized_pnl;
  int64_t fees;
  int64_t engine_fields[2];
  int64_t host_fields[2];
  uint32_t position_word;
  uint8_t book_usable;
  uint8_t quoting_enabled;
  uint8_t reserved[2];
};
static_assert(sizeof(SlowInstrumentState) == 128);
static_assert(offsetof(SlowInstrumentState, mid) == 40);
static_assert(offsetof(SlowInstrumentState, position) == 48);
static_assert(offsetof(SlowInstrumentState, engine_fields) == 88);
static_assert(offsetof(SlowInstrumentState, host_fields) == 104);
static_assert(offsetof(SlowInstrumentState, position_word) == 120);
static_assert(offsetof(SlowInstrumentState, book_usable) == 124);
static_assert(offsetof(SlowInstrumentState, quoting_enabled) == 125);

// A recent row (64 bytes): 0 engine time, 8 bid px, 16 bid qty, 24 ask px, 32 ask qty,
// 40 trade px, 48 trade qty (both 0 in a book row), 56 kind (0 top of book, 1 trade),
// 57 trade side flag, 58 zero.
struct SlowRecentRow {
  int64_t ts_ns;
  int64_t bid_px;
  int64_t bid_qty;
  int64_t ask_px;
  int64_t ask_qty;
  int64_t trade_px;
  int64_t trade_qty;
  uint8_t kind;
  uint8_t trade_side;
  uint8_t reserved[6];
};
static_assert(sizeof(SlowRecentRow) == 64);
static_assert(offsetof(SlowRecentRow, trade_px) == 40);
static_assert(offsetof(SlowRecentRow, kind) == 56);
static_assert(offsetof(SlowRecentRow, trade_side) == 57);

// A fill (64 bytes): 0 fill sequence (1 for the first offered), 8 engine time, 16 price,
// 24 quantity, 32 fee, 40 position after the fill, 48 instrument index, 52 side (1 sell),
// 53 maker flag, 54 zero.
struct SlowFill {
  uint64_t sequence;
  int64_t ts_ns;
  int64_t price;
  int64_t qty;
  int64_t fee;
  int64_t position;
  uint32_t instrument;
  uint8_t side;
  uint8_t maker;
  uint8_t reserved[10];
};
static_assert(sizeof(SlowFill) == 64);
static_assert(offsetof(SlowFill, position) == 40);
static_assert(offsetof(SlowFill, instrument) == 48);
static_assert(offsetof(SlowFill, side) == 52 && offsetof(SlowFill, maker) == 53);

inline constexpr uint32_t kParamUpdateBytes = 448;
inline constexpr std::size_t kMaxParamPairs = 32;
inline constexpr uint8_t kParamUpdateFlags = 1;

// Parameter update on the parameter ring (448 bytes):
//   0 EventHeader (448, type 26, version 1, venue 255, flags 1, instrument or all)
//   40 wall clock   64 pair count   68 origin (0 strategy)   72 update sequence
//   80 32 field numbers (16-bit)   144 source text (empty)   192 32 values (64-bit)
struct ParamUpdateEvent {
  EventHeader header;
  uint8_t reserved0[28];
  int64_t wall_ns;
  uint8_t reserved1[16];
  uint32_t count;
  uint8_t origin;
  uint8_t reserved2[3];
  uint64_t sequence;
  uint16_t fields[kMaxParamPairs];
  char source[40];
  uint8_t reserved3[8];
  int64_t values[kMaxParamPairs];
};
static_assert(sizeof(ParamUpdateEvent) == kParamUpdateBytes);
static_assert(offsetof(ParamUpdateEvent, wall_ns) == 40);
static_assert(offsetof(ParamUpdateEvent, count) == 64);
static_assert(offsetof(ParamUpdateEvent, origin) == 68);
static_assert(offsetof(ParamUpdateEvent, sequence) == 72);
static_assert(offsetof(ParamUpdateEvent, fields) == 80);
static_assert(offsetof(ParamUpdateEvent, source) == 144);
static_assert(offsetof(ParamUpdateEvent, values) == 192);

enum class SlowFailure : uint8_t {
  None = 0,
  Exception = 1,
  Timeout = 2,
  FillsOverflow = 3,
  ThreadExited = 4,
};
// The session's stop text for a failure code: empty for 0, "slow tier failed" for an
// unknown code.
std::string_view slow_failure_text(uint8_t code) noexcept;

// The snapshot header as one read saw it.
struct SlowSnapshot {
  int64_t ts_ns = 0;
  uint64_t version = 0;
  uint32_t instruments = 0;
  bool quoting_enabled = false;
  bool killed = false;
  uint32_t retries = 0;  // copies thrown away because the engine wrote meanwhile
};

// What one read of an instrument's recent window returned.
struct SlowRecentRead {
  uint64_t first = 0;    // row number of the first row returned
  uint64_t rows = 0;     // rows returned, oldest first
  uint64_t dropped = 0;  // rows lost since the previous read
};

class alignas(128) SlowChannel {
 public:
  static constexpr std::size_t kParamRingBytes = 65536;
  using Sink = bool (*)(void* context, const void* message);

  // fills_capacity and recent_rows are raised to a power of two of at least 2; a
  // negative interval is taken as 0. Throws std::invalid_argument "slow channel: no
  // instruments" for 0 instruments, std::bad_array_new_length when the sizes overflow
  // and std::bad_alloc when the memory cannot be had.
  SlowChannel(uint64_t instruments, uint64_t fills_capacity, uint64_t recent_rows,
              int64_t snapshot_interval_ns);
  ~SlowChannel();
  SlowChannel(const SlowChannel&) = delete;
  SlowChannel& operator=(const SlowChannel&) = delete;

  uint64_t instruments() const noexcept { return instruments_; }
  uint64_t fills_capacity() const noexcept { return fills_capacity_; }
  uint64_t recent_rows() const noexcept { return recent_rows_; }
  int64_t snapshot_interval_ns() const noexcept { return snapshot_interval_ns_; }

  // ---- Engine side: no locks, no waits.
  // One snapshot: begin, a store_state per instrument, end. Instruments at or beyond
  // the channel's count are ignored.
  void begin_snapshot(int64_t ts_ns, bool quoting_enabled, bool killed) noexcept;
  void store_state(uint64_t inst, const SlowInstrumentState& state) noexcept;
  void end_snapshot() noexcept;
  // Overwrites the oldest slot of the instrument's window of 2R rows.
  void append_recent(uint64_t inst, const SlowRecentRow& row) noexcept;
  // Stamps the next fill sequence into the record. A full ring keeps the fill out,
  // records FillsOverflow and returns false.
  bool append_fill(const SlowFill& fill) noexcept;
  // The engine is the parameter ring's only consumer.
  MsgRing& param_ring() noexcept { return param_ring_; }

  // ---- Slow-tier reads.
  // Copies min(n, max_rows) state rows (128 bytes each) to rows_out; retries while the
  // engine writes.
  SlowSnapshot read_snapshot(void* rows_out, uint64_t max_rows) const noexcept;
  // Copies the instrument's newest rows (up to R, 64 bytes each, oldest first) to
  // rows_out, which has room for R rows, leaving out rows the engine may have
  // overwritten meanwhile. cursor is the caller's count of rows seen; a read moves it.
  // One reader per cursor. An instrument out of range returns no rows.
  SlowRecentRead read_recent(uint64_t inst, uint64_t& cursor, void* rows_out) const noexcept;
  uint64_t recent_count(uint64_t inst) const noexcept;
  // Fills ring, single consumer: fills waiting, and taking up to max of them.
  uint64_t fills_pending() const noexcept;
  uint64_t drain_fills(void* out, uint64_t max) noexcept;
  uint64_t fills_offered() const noexcept { return fill_seq_.load(std::memory_order_relaxed); }

  // ---- Publishing (host threads, under the channel's mutex).
  // One update for instrument inst (negative: every instrument). Throws
  // std::invalid_argument "slow channel: at most 32 (field, value) pairs of equal count
  // per update" when the counts differ or exceed 32. False when closed (nothing
  // counted) or when the parameter ring refuses it (counted as refused).
  bool publish(int64_t inst, std::span<const uint16_t> fields, std::span<const int64_t> values);
  void close();
  bool closed() const;
  uint64_t published() const;
  uint64_t refused() const;
  // Swaps the callback run after each accepted update; the old one is destroyed under
  // the mutex, so once this returns it is never called again.
  void set_notifier(std::function<void()> notifier);

  // ---- Watchdog.
  void heartbeat(int64_t steady_ns) noexcept;
  void begin_call(int64_t steady_ns, int64_t timeout_ns) noexcept;
  void end_call(int64_t steady_ns) noexcept;
  // Codes 1 to 4 only, else std::invalid_argument "bad slow failure code <code>". True
  // when this call recorded the code (none was recorded before).
  bool fail(int32_t code);
  // The first recorded cause wins (compare-and-swap from 0).
  bool record_failure(SlowFailure code) noexcept;
  uint8_t failure() const noexcept { return failure_.load(std::memory_order_acquire); }
  int64_t last_heartbeat() const noexcept {
    return last_heartbeat_.load(std::memory_order_relaxed);
  }
  int64_t call_deadline() const noexcept { return call_deadline_.load(std::memory_order_relaxed); }
  // Records Timeout when a call runs and its deadline is before steady_ns; the code.
  uint8_t check(int64_t steady_ns) noexcept;
  // The session's watchdog: check, then, with nothing recorded and a positive thread
  // id, probe that thread of this process and record ThreadExited when it is gone.
  // A thread that has just ended can answer the probe for a moment (its joiner is woken
  // before the kernel unhashes it): the next round sees it gone.
  uint8_t watch(int64_t steady_ns, int64_t slow_tid) noexcept;

 private:
  // Sizes (offset 0).
  uint64_t instruments_;
  uint64_t fills_capacity_;
  uint64_t recent_rows_;
  int64_t snapshot_interval_ns_;
  uint64_t param_ring_capacity_ = kParamRingBytes;
  // Snapshot header, engine under the sequence lock (offset 64).
  alignas(64) std::atomic<uint64_t> snap_seq_{0};
  std::atomic<int64_t> snap_ts_ns_{0};
  std::atomic<uint64_t> snap_version_{0};
  std::atomic<uint32_t> snap_instruments_{0};
  std::atomic<uint8_t> snap_quoting_{0};
  std::atomic<uint8_t> snap_killed_{0};
  // Arrays, one zeroed block fixed at creation (offset 96). Rows and counters written
  // by the engine and read concurrently are accessed as atomic words.
  void* storage_ = nullptr;
  uint64_t* states_ = nullptr;         // n rows of 16 words
  uint64_t* recent_ = nullptr;         // n windows of 2R rows of 8 words
  uint64_t* recent_counts_ = nullptr;  // n counters, rows ever written
  SlowFill* fills_ = nullptr;          // F slots
  std::size_t storage_len_ = 0;
  // Fills producer, the engine (offset 192).
  alignas(64) std::atomic<uint64_t> fills_head_{0};
  std::atomic<uint64_t> fill_seq_{0};
  // Fills consumer, the slow tier (offset 256).
  alignas(64) std::atomic<uint64_t> fills_tail_{0};
  // Watchdog (offset 320).
  alignas(64) std::atomic<int64_t> last_heartbeat_{0};
  std::atomic<int64_t> call_deadline_{0};
  std::atomic<uint8_t> failure_{0};
  // Parameter ring (offset 384).
  MsgRing param_ring_{kParamRingBytes};
  // Publish side, under mutex_.
  mutable std::mutex mutex_;
  Sink sink_ = &MsgRing::try_push_sink;
  void* sink_context_ = &param_ring_;
  uint64_t published_ = 0;
  uint64_t refused_ = 0;
  bool closed_ = false;
  std::function<void()> notifier_;
};

// The host's end: the channel (shared with the session), the symbols, and one
// recent-row cursor per instrument. Any host thread may call any member; those that
// consume (recent, drain_fills) are serialised here.
class SlowChannelHost {
 public:
  // Throws std::invalid_argument "quovix: a slow channel needs at least one instrument"
  // for an empty list, and what SlowChannel throws.
  SlowChannelHost(std::vector<std::string> symbols, uint64_t fills_capacity, uint64_t recent_rows,
                  int64_t snapshot_interval_ns);

  const std::shared_ptr<SlowChannel>& channel() const noexcept { return channel_; }
  uint64_t instruments() const noexcept { return channel_->instruments(); }
  const std::vector<std::string>& symbols() const noexcept { return symbols_; }
  uint64_t fills_capacity() const noexcept { return channel_->fills_capacity(); }
  uint64_t recent_rows() const noexcept { return channel_->recent_rows(); }

  struct Snapshot {
    SlowSnapshot header;
    std::string states;  // n SlowInstrumentState records
  };
  Snapshot snapshot() const;

  struct Recent {
    std::string rows;  // SlowRecentRow records, oldest first
    uint64_t dropped = 0;
  };
  // Throws std::invalid_argument "instrument <inst> is not in the instrument table".
  Recent recent(int64_t inst);

  std::string drain_fills();  // SlowFill records

  // inst negative: every instrument; inst at or beyond n throws std::invalid_argument
  // "instrument <inst> is not in the instrument table"; then as SlowChannel::publish.
  bool publish(int64_t inst, std::span<const uint16_t> fields, std::span<const int64_t> values);

 private:
  std::shared_ptr<SlowChannel> channel_;
  std::vector<std::string> symbols_;
  std::mutex consumer_mutex_;
  std::vector<uint64_t> recent_cursors_;
};

// The fills ring a session sizes for its order rate (0: 1000 a second) over the longest
// gap between slow-tier drains, rounded up to whole seconds, one second more and four
// fills per order: clamped to 4,096 .. 16,777,216 and raised to a power of two. The
// product saturates, so a huge gap gives the largest ring rather than a wrapped one.
uint64_t slow_fills_capacity(uint32_t orders_per_sec, int64_t longest_gap_ns) noexcept;

std::unique_ptr<SlowChannelHost> make_slow_channel(std::vector<std::string> symbols,
                                                   uint64_t fills_capacity, uint64_t recent_rows,
                                                   int64_t snapshot_interval_ns);

}  // namespace quovix
