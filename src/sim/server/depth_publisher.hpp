#pragma once
// Level changes collected per instrument between flushes, and the publisher that turns
// them once per period into depth diffs (or a snapshot after an overflow) and best bid
// and offer events. Fixed arrays: nothing is allocated after construction.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quovix/core/events.hpp"
#include "sim/server/matching_engine.hpp"

namespace quovix::sim::server {

inline constexpr uint32_t kDiffMaxChanges = 1'024;
inline constexpr uint32_t kDiffIndexSlots = 2'048;
inline constexpr uint32_t kSnapshotDepth = 256;
inline constexpr uint32_t kPublishedInstruments = 256;

inline constexpr uint8_t kBookDiff = 1;
inline constexpr uint8_t kBookSnapshot = 2;
inline constexpr uint8_t kBookTicker = 3;
inline constexpr uint8_t kSnapshotFlag = 4;

struct PriceTotal {
  int64_t price = 0;
  int64_t total = 0;
};

struct LevelDiff {
  struct Slot {
    uint64_t price = 0;
    uint32_t change = 0;
    bool used = false;
  };
  struct Side {
    uint32_t count = 0;
    PriceTotal changes[kDiffMaxChanges];
    uint32_t slot_of[kDiffMaxChanges];  // the index slot of each change, to clear it
    Slot index[kDiffIndexSlots];
    uint32_t used_slots = 0;
  };
  Side sides[2];
  uint64_t first_update_id = 0;
  uint64_t last_update_id = 0;
  int64_t bid_price = 0;  // last published best bid and offer
  int64_t bid_total = 0;
  int64_t ask_price = 0;
  int64_t ask_total = 0;
  bool dirty = false;
  bool overflow = false;
  bool baseline = false;

  static uint32_t home_slot(int64_t price) noexcept {
    return static_cast<uint32_t>((static_cast<uint64_t>(price) * 0x9E3779B97F4A7C15ull) >> 53);
  }
  // Empties the changes and their index; keeps baseline and the published ticker.
  void reset() noexcept;
};

// The record handed to the sink. For diffs and snapshots levels points at bid_count bids
// then ask_count asks, valid during the call only.
struct BookEvent {
  EventHeader header;
  uint64_t update_id = 0;
  int64_t event_time_ns = 0;
  uint32_t bid_count = 0;
  uint32_t ask_count = 0;
  uint64_t first_update_id = 0;
  uint64_t last_update_id = 0;
  const PriceTotal* levels = nullptr;
  int64_t bid_price = 0;
  int64_t bid_total = 0;
  int64_t ask_price = 0;
  int64_t ask_total = 0;
};

class BookEventSink {
 public:
  virtual ~BookEventSink() = default;
  virtual void on_book_event(const BookEvent& event) = 0;
};

class DepthPublisher {
 public:
  // instruments is clamped to [1, 256]; the first flush is one period after now_ns.
  DepthPublisher(const sim::OrderBook& book, std::size_t instruments, int64_t period_ns, int64_t now_ns,
                 BookEventSink* sink);

  void on_level(uint32_t instrument, uint8_t side, int64_t price, int64_t total, uint64_t update_id) noexcept;
  void flush(int64_t now_ns) noexcept;
  // Drops what is pending and takes the book as it stands as the starting point.
  void set_baseline(uint32_t instrument) noexcept;

  std::size_t instrument_count() const noexcept { return instruments_; }
  const LevelDiff& diff(uint32_t instrument) const noexcept { return diffs_[instrument]; }
  int64_t next_flush_ns() const noexcept { return next_flush_ns_; }
  uint64_t diffs() const noexcept { return diff_count_; }
  uint64_t snapshots() const noexcept { return snapshot_count_; }
  uint64_t tickers() const noexcept { return ticker_count_; }

 private:
  void emit_snapshot(uint32_t instrument, int64_t now_ns) noexcept;
  void emit_diff(uint32_t instrument, int64_t now_ns) noexcept;
  void emit_ticker(uint32_t instrument, int64_t now_ns) noexcept;

  const sim::OrderBook& book_;
  BookEventSink* sink_;
  std::size_t instruments_;
  int64_t period_ns_;
  int64_t next_flush_ns_;
  std::unique_ptr<LevelDiff[]> diffs_;
  std::unique_ptr<PriceTotal[]> levels_;  // room for 2,048 levels
  uint64_t diff_count_ = 0;
  uint64_t snapshot_count_ = 0;
  uint64_t ticker_count_ = 0;
};

}  // namespace quovix::sim::server
