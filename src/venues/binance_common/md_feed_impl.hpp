/*
 * Decodes market data frames and routes each event to one of two places: book updates go to the
 * instrument's entry, other events to the feed's ring. Text frames are parsed into event_ and
 * routed by on_text, while binary frames are decoded with a callback that leads through apply_sbe
 * to apply_depth. Entries are made by add_entry through the ops table, which must be filled in
 * first, and the feed releases them through the same table. Both paths share event_ and the
 * counters without locking, so a feed handles one frame at a time.
 */
#pragma once
// The members of MdFeedBase, for the files that instantiate a venue's feed (Spot's in
// binance_md_feed.cpp, USD-M's in its own library); everyone else sees the extern
// instantiations only.

#include <algorithm>
#include <cstring>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/binance_common/md_feed.hpp"

namespace quovix::venues::binance {
namespace md_feed_detail {

inline uint64_t md_tsc() noexcept { return TscClock::tsc_serialising_source(); }

// Stores the cycles spent since the frame was taken up. Only the low 32 bits are kept, so a
// difference of 2^32 + 5 is stored as 5. The copy goes through memcpy because event is a plain
// byte buffer.
inline void md_set_cycles(uint8_t* event, uint64_t since) noexcept {
  const auto cycles = static_cast<uint32_t>(md_tsc() - since);
  std::memcpy(event + 56, &cycles, sizeof cycles);
}

// The event to the instrument's book; false when it has none.
template <class Parser>
bool md_to_book(MdFeedBase<Parser>& feed, uint8_t* event, int64_t receive_ns) noexcept {
  uint32_t instrument;
  std::memcpy(&instrument, event + 8, sizeof instrument);
  typename MdFeedBase<Parser>::Entry* e = feed.entry_of(instrument);
  // A missing entry and a feed without an intake operation give the same answer, and neither
  // counts as published.
  if (e == nullptr || feed.ops.intake == nullptr) return false;
  feed.intake(*e, event, receive_ns);
  ++feed.counters.published;
  return true;
}

// A best bid/ask update (its id at 24) whose id is above the last one taken for its
// instrument; that id moves up. Ids of 256 and above are never held back.
inline bool md_first_copy(uint64_t (&last)[256], const uint8_t* event) noexcept {
  uint32_t instrument;
  uint64_t id;
  std::memcpy(&instrument, event + 8, sizeof instrument);
  std::memcpy(&id, event + 24, sizeof id);
  if (instrument >= 256) return true;
  // With 100 as the last id, 101 is taken and becomes the new mark; a second 101, or a late 99, is
  // then held back.
  if (id <= last[instrument]) return false;
  last[instrument] = id;
  return true;
}

}  // namespace md_feed_detail

// State for one binary frame, handed to the decoder as an untyped context. It lives on the stack
// of on_binary, so the pointer is good only while the decode call runs. Once publish_failed is
// set, it stays set for the rest of the frame.
template <class Parser>
struct MdFeedBase<Parser>::SbeApply {
  MdFeedBase* feed;
  int64_t receive_ns;
  uint64_t receive_tsc;
  bool publish_failed;
};

template <class Parser>
MdFeedBase<Parser>::MdFeedBase(std::string_view name, uint8_t venue, const InstrumentIndex& symbols,
                               RingWriter* ring, bool sbe)
    : json(symbols, venue), name_(name), symbols_(&symbols), ring_(ring), venue_(venue), sbe_(sbe) {
  // Minus one marks an instrument without an entry, since 0 is a valid position in entries.
  std::fill(std::begin(slot), std::end(slot), int16_t{-1});
  std::memset(event_, 0, sizeof event_);
  // add_entry takes each instrument below kSlots at most once, so its push_backs stay within this
  // capacity and don't reallocate.
  entries.reserve(kSlots);
  ids.reserve(kSlots);
}

template <class Parser>
MdFeedBase<Parser>::~MdFeedBase() {
  if (ops.destroy == nullptr) return;
  for (Entry* e : entries) ops.destroy(e);
}

// Snapshot settings and the minimum interval are read from the feed at this moment, so they must
// be set before the call; later changes don't reach an entry already made. Returns false for an
// instrument out of range or already present, and when no entry can be made.
template <class Parser>
bool MdFeedBase<Parser>::add_entry(uint32_t instrument, std::string_view symbol) {
  if (instrument >= kSlots || slot[instrument] >= 0 || ops.make == nullptr) return false;
  EntrySetup s;
  s.instrument = instrument;
  s.venue = venue_;
  s.ring = ring_;
  s.snapshot = snapshot;
  s.snapshot_context = snapshot_context;
  s.min_interval_ns = min_interval_ns;
  s.name = name_;
  s.symbol = symbol;
  Entry* e = ops.make(s);
  if (e == nullptr) return false;
  // The size is read before the push, so it is the new entry's position. If instrument 7 is added
  // first, slot[7] becomes 0 and ids[0] becomes 7; entries and ids must stay in step.
  slot[instrument] = static_cast<int16_t>(entries.size());
  entries.push_back(e);
  ids.push_back(instrument);
  return true;
}

// Takes a running total, so an unchanged value means nothing was cut since the last call. Totals 1
// to 5 are logged, then multiples of 100; a total of 6 is only remembered.
template <class Parser>
void MdFeedBase<Parser>::note_level_cap(uint64_t count) noexcept {
  if (count == cut_logged_) return;
  cut_logged_ = count;
  if (count <= 5 || count % 100 == 0) {
    QUOVIX_LOG_WARN(
        "{}: depth update with more than {} levels on a side; kept the {} nearest "
        "the touch ({} so far)",
        name_, kMaxLevelsPerSide, kMaxLevelsPerSide, count);
  }
}

template <class Parser>
bool MdFeedBase<Parser>::publish(const uint8_t* event) noexcept {
  if (ring_ != nullptr && ring_->push(event)) {
    ++counters.published;
    return true;
  }
  ++counters.dropped;
  return false;
}

template <class Parser>
uint8_t MdFeedBase<Parser>::on_text(const char* text, std::size_t len,
                                    int64_t receive_ns) noexcept {
  ++counters.frames;
  // Read before parsing, so the cycle count stamped later includes the decoding. The wall time
  // below goes into the event, while the receive_ns argument is passed only to the book.
  const uint64_t tsc = md_feed_detail::md_tsc();
  const int64_t wall = wall_clock_ns();
  const MdParseResult r = dispatch_md_frame(json, len, text, wall, tsc, event_, kMdOutputBytes);
  switch (r.status) {
    case kMdOk:
      break;
    case kMdUnknownSymbol:
      ++counters.unknown_symbols;
      return kMdUnknownSymbol;
    case kMdTooManyLevels:
      ++counters.dropped;
      return kMdTooManyLevels;
    case kMdMalformed:
      ++counters.malformed;
      return kMdMalformed;
    default:
      ++counters.ignored;
      return r.status;
  }
  // Must follow the switch: only with kMdOk does event_ hold a complete event to stamp.
  md_feed_detail::md_set_cycles(event_, tsc);
  if (r.event_type == static_cast<uint8_t>(EventType::BookUpdate)) {
    note_level_cap(json.stats.capped_updates);
    return md_feed_detail::md_to_book(*this, event_, receive_ns) ? kMdOk : kMdUnknownSymbol;
  }
  if (ticker_dedupe && r.event_type == static_cast<uint8_t>(EventType::TopOfBook) &&
      !md_feed_detail::md_first_copy(last_ticker_update, event_)) {
    ++counters.duplicate_tickers;
    return kMdOk;
  }
  // A refused push shares its status with a frame of too many levels; both count as dropped.
  return publish(event_) ? kMdOk : kMdTooManyLevels;
}

// Static, so that its address can serve as the decoder's sink; the feed comes back through
// context.
template <class Parser>
bool MdFeedBase<Parser>::apply_sbe(void* context, uint8_t* event, uint8_t kind) noexcept {
  auto* a = static_cast<SbeApply*>(context);
  if (!a->feed->apply_depth(a->receive_ns, a->receive_tsc, event, kind)) a->publish_failed = true;
  return !a->publish_failed;
}

template <class Parser>
bool MdFeedBase<Parser>::apply_depth(int64_t receive_ns, uint64_t receive_tsc, uint8_t* event,
                                     uint8_t kind) noexcept {
  md_feed_detail::md_set_cycles(event, receive_tsc);
  if (kind == kSbeKindSnapshot) return true;  // the books take their snapshots from REST
  if (kind == kSbeKindDiff) {
    note_level_cap(counters.sbe.levels_cut);
    (void)md_feed_detail::md_to_book(*this, event, receive_ns);
    // A diff without a book is not a publish failure, so it doesn't mark the frame as failed.
    return true;
  }
  uint32_t length;
  // The event starts with its own length, which sizes the ring reservation. The bytes are copied
  // in before commit, and a refused reservation leaves nothing to commit.
  std::memcpy(&length, event, sizeof length);
  uint8_t* at = ring_ != nullptr ? ring_->reserve(length) : nullptr;
  if (at == nullptr) {
    ++counters.dropped;
    return false;
  }
  std::memcpy(at, event, length);
  ring_->commit();
  ++counters.published;
  return true;
}

template <class Parser>
uint8_t MdFeedBase<Parser>::on_binary(const uint8_t* data, std::size_t len,
                                      int64_t receive_ns) noexcept {
  ++counters.frames;
  ++counters.binary_frames;
  SbeApply apply{this, receive_ns, md_feed_detail::md_tsc(), false};
  SbeFrameContext ctx;
  ctx.symbols = symbols_;
  ctx.venue = venue_;
  ctx.out = event_;
  ctx.scratch = &scratch_;
  ctx.wall_ns = wall_clock_ns();
  ctx.receive_tsc = apply.receive_tsc;
  ctx.sink = &MdFeedBase<Parser>::apply_sbe;
  ctx.sink_context = &apply;
  // The decoder's result doesn't tell of oversized events, so the counter is compared before and
  // after. Going from 4 to 6 adds one to dropped, because the frame is counted, not its events.
  const uint64_t too_large = counters.sbe.too_large;
  const uint8_t result = decode_sbe_frame(ctx, data, len, counters.sbe);
  if (result == kMdMalformed) {
    ++counters.malformed;
  } else if (result == kMdUnknownSymbol) {
    ++counters.unknown_symbols;
  } else if (result == kMdIgnored) {
    ++counters.ignored;
  } else if (counters.sbe.too_large != too_large) {
    ++counters.dropped;
  }
  return result;
}

// The entry operations of a feed whose Entry is one of its venue's DepthEntry books; the
// venue specialises MdFeedBase<Parser>::Entry before taking their addresses.
template <class Parser>
typename MdFeedBase<Parser>::Entry* depth_entry_make(
    const typename MdFeedBase<Parser>::EntrySetup& s) {
  // Plain new throws rather than returning null. The names are copied into strings, so the views
  // in the setup need not outlive this call.
  auto* e = new typename MdFeedBase<Parser>::Entry();
  e->instrument = s.instrument;
  e->venue = s.venue;
  e->ring = s.ring;
  e->snapshot_fn = s.snapshot;
  e->snapshot_context = s.snapshot_context;
  e->min_interval = s.min_interval_ns;
  e->venue_name = std::string(s.name);
  e->symbol = std::string(s.symbol);
  return e;
}

template <class Parser>
void depth_entry_destroy(typename MdFeedBase<Parser>::Entry* e) noexcept {
  delete e;
}

}  // namespace quovix::venues::binance
