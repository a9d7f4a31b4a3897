/*
 * Gathers price level changes per instrument and, once a period has elapsed, sends them to a sink
 * as one diff, or as a snapshot when no baseline exists or too many levels changed. on_level
 * writes into an instrument's LevelDiff; flush emits and resets it, then sends the best bid and
 * offer if they moved. Snapshots and tickers read the order book directly, so the book has to be
 * up to date when flush runs.
 */
#include "sim/server/depth_publisher.hpp"

#include <algorithm>

namespace quovix::sim::server {
namespace {

EventHeader header_of(uint8_t type, uint8_t flags, uint32_t instrument, uint32_t levels) noexcept {
  EventHeader h{};
  // Rounds 96 bytes plus 16 per level up to a multiple of 64: two levels give 128, three give 144
  // and so 192.
  h.length = type == kBookTicker ? 128u : (96u + 16u * levels + 63u) / 64u * 64u;
  h.type = static_cast<EventType>(type);
  h.version = 1;
  h.venue = 0;
  h.flags = flags;
  h.instrument = instrument;
  return h;
}

}  // namespace

void LevelDiff::reset() noexcept {
  for (Side& s : sides) {
    // Clears just the slots in use, through slot_of, so the cost follows the number of changes
    // instead of the 2,048 slots.
    for (uint32_t i = 0; i < s.count; ++i) s.index[s.slot_of[i]].used = false;
    s.count = 0;
    s.used_slots = 0;
  }
  first_update_id = 0;
  last_update_id = 0;
  dirty = false;
  overflow = false;
}

DepthPublisher::DepthPublisher(const sim::OrderBook& book, std::size_t instruments, int64_t period_ns,
                               int64_t now_ns, BookEventSink* sink)
    : book_(book),
      sink_(sink),
      instruments_(std::clamp<std::size_t>(instruments, 1, kPublishedInstruments)),
      period_ns_(period_ns),
      next_flush_ns_(now_ns + period_ns),
      diffs_(std::make_unique<LevelDiff[]>(instruments_)),
      levels_(std::make_unique<PriceTotal[]>(sim::kMaxBookLevels)) {}

void DepthPublisher::on_level(uint32_t instrument, uint8_t side, int64_t price, int64_t total,
                              uint64_t update_id) noexcept {
  if (instrument >= instruments_ || side > 1) return;
  LevelDiff& d = diffs_[instrument];
  // Zero marks an empty range, so update ids are expected to start above it.
  if (d.first_update_id == 0) d.first_update_id = update_id;
  d.last_update_id = update_id;
  d.dirty = true;
  // After an overflow a snapshot will replace the changes, so they are no longer recorded.
  if (d.overflow) return;
  LevelDiff::Side& s = d.sides[side];
  uint32_t slot = LevelDiff::home_slot(price);
  // Linear probing ends at this price or at a free slot; a free one exists because at most 1,024
  // of the 2,048 slots are filled. A known price keeps its place and takes the newest total, so 5
  // then 8 at one price goes out as 8.
  while (s.index[slot].used) {
    if (s.index[slot].price == static_cast<uint64_t>(price)) {
      s.changes[s.index[slot].change].total = total;
      return;
    }
    slot = (slot + 1) & (kDiffIndexSlots - 1);
  }
  if (s.count == kDiffMaxChanges) {
    d.overflow = true;
    return;
  }
  s.index[slot] = LevelDiff::Slot{static_cast<uint64_t>(price), s.count, true};
  ++s.used_slots;
  s.slot_of[s.count] = slot;
  s.changes[s.count++] = PriceTotal{price, total};
}

void DepthPublisher::set_baseline(uint32_t instrument) noexcept {
  if (instrument >= instruments_) return;
  diffs_[instrument].reset();
  diffs_[instrument].baseline = true;
}

void DepthPublisher::emit_snapshot(uint32_t i, int64_t now_ns) noexcept {
  const sim::InstrumentBook& b = book_.book(i);
  const uint32_t nb = std::min(b.bids.count, kSnapshotDepth);
  const uint32_t na = std::min(b.asks.count, kSnapshotDepth);
  PriceTotal* out = levels_.get();
  // Levels are stored best last.
  for (uint32_t k = 0; k < nb; ++k) {
    const sim::PriceLevel& l = b.bids.levels[b.bids.count - 1 - k];
    *out++ = PriceTotal{l.price, l.total};
  }
  for (uint32_t k = 0; k < na; ++k) {
    const sim::PriceLevel& l = b.asks.levels[b.asks.count - 1 - k];
    *out++ = PriceTotal{l.price, l.total};
  }
  BookEvent e;
  e.header = header_of(kBookSnapshot, kSnapshotFlag, i, nb + na);
  e.update_id = e.first_update_id = e.last_update_id = b.update_id;
  e.event_time_ns = now_ns;
  e.bid_count = nb;
  e.ask_count = na;
  e.levels = levels_.get();
  ++snapshot_count_;
  sink_->on_book_event(e);
}

void DepthPublisher::emit_diff(uint32_t i, int64_t now_ns) noexcept {
  const LevelDiff& d = diffs_[i];
  PriceTotal* out = levels_.get();
  out = std::copy_n(d.sides[0].changes, d.sides[0].count, out);
  std::copy_n(d.sides[1].changes, d.sides[1].count, out);
  BookEvent e;
  e.header = header_of(kBookDiff, 0, i, d.sides[0].count + d.sides[1].count);
  e.first_update_id = d.first_update_id;
  e.last_update_id = d.last_update_id;
  e.update_id = d.last_update_id;
  e.event_time_ns = now_ns;
  e.bid_count = d.sides[0].count;
  e.ask_count = d.sides[1].count;
  e.levels = levels_.get();
  ++diff_count_;
  sink_->on_book_event(e);
}

void DepthPublisher::emit_ticker(uint32_t i, int64_t now_ns) noexcept {
  const sim::InstrumentBook& b = book_.book(i);
  LevelDiff& d = diffs_[i];
  const sim::PriceLevel* bid = b.bids.count > 0 ? &b.bids.levels[b.bids.count - 1] : nullptr;
  const sim::PriceLevel* ask = b.asks.count > 0 ? &b.asks.levels[b.asks.count - 1] : nullptr;
  const int64_t bp = bid ? bid->price : 0, bt = bid ? bid->total : 0;
  const int64_t ap = ask ? ask->price : 0, at = ask ? ask->total : 0;
  // The stored values start at zero, so a book empty from the start sends no ticker, while a side
  // that empties later is sent once with price and total zero.
  if (bp == d.bid_price && bt == d.bid_total && ap == d.ask_price && at == d.ask_total) return;
  d.bid_price = bp;
  d.bid_total = bt;
  d.ask_price = ap;
  d.ask_total = at;
  BookEvent e;
  e.header = header_of(kBookTicker, 0, i, 0);
  e.update_id = b.update_id;
  e.event_time_ns = now_ns;
  e.bid_price = bp;
  e.bid_total = bt;
  e.ask_price = ap;
  e.ask_total = at;
  ++ticker_count_;
  sink_->on_book_event(e);
}

void DepthPublisher::flush(int64_t now_ns) noexcept {
  if (now_ns < next_flush_ns_) return;
  for (uint32_t i = 0; i < instruments_; ++i) {
    LevelDiff& d = diffs_[i];
    if (!d.baseline || d.overflow) {
      emit_snapshot(i, now_ns);
      // The snapshot was read from the current book, so the pending changes are dropped; sending
      // them later would repeat them.
      d.reset();
      d.baseline = true;
    } else if (d.dirty) {
      emit_diff(i, now_ns);
      d.reset();
    }
    emit_ticker(i, now_ns);
  }
  // Missed periods are skipped, not repeated.
  if (period_ns_ > 0) {
    // With a due time of 100, a period of 100 and now at 350, behind is 3 and the next flush falls
    // at 400, still on the original grid.
    const int64_t behind = (now_ns - next_flush_ns_) / period_ns_ + 1;
    next_flush_ns_ += behind * period_ns_;
  }
}

}  // namespace quovix::sim::server
