#pragma once
// The market-data feed of a Binance venue: one per venue, made at attach, used only on the
// venue's network thread. It decodes each frame of the market-data connection (JSON text
// through dispatch_md_frame, SBE binary through decode_sbe_frame) into its one event
// buffer, pushes best bid/ask and trade events into the market-data ring and hands depth
// events to the instrument's entry, whose depth synchroniser checks their sequence before
// they reach the ring. Nothing on the frame path allocates, locks or throws.
//
// The entries (one book per subscribed instrument) are kept by pointer in subscription
// order with a slot table by instrument id; the feed reaches them only through EntryOps.
// The feed is a template over its venue's frame parser (Spot's MdParser, USD-M's); its
// members are defined in md_feed_impl.hpp, included only where a feed is instantiated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"
#include "quovix/venues/binance_common/sbe_decoder.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::binance {

// True for a feed whose Entry is its venue's depth book (declared with the Entry, before
// the feed is used): its intake then reaches the book's own intake without the table.
template <class Parser>
inline constexpr bool kMdEntryIsDepthBook = false;

// Plain counters of one feed (venue thread only).
struct MdFeedCounters {
  uint64_t frames = 0;
  uint64_t published = 0;
  uint64_t dropped = 0;  // ring full, or an event too large
  uint64_t malformed = 0;
  uint64_t ignored = 0;
  uint64_t unknown_symbols = 0;
  uint64_t snapshots = 0;          // REST depth snapshots received
  uint64_t snapshot_failures = 0;  // requests that could not be sent included
  uint64_t snapshots_too_large = 0;
  uint64_t binary_frames = 0;
  uint64_t duplicate_tickers = 0;  // best bid/ask copies another connection brought first
  SbeCounters sbe;
};

template <class Parser>
class alignas(64) MdFeedBase {
 public:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kDepthBufferBytes = std::size_t{8} << 20;
  static constexpr uint32_t kDepthOffsetSlots = 4096;

  // One instrument's book: its depth synchroniser and snapshot requests, defined with the
  // synchroniser (each venue specialises it). The feed reaches it only through EntryOps.
  struct Entry;
  // Asks the venue for a REST depth snapshot of the instrument.
  using SnapshotFn = void (*)(void* context, uint32_t instrument);

  struct EntrySetup {
    uint32_t instrument = 0;
    uint8_t venue = 255;
    RingWriter* ring = nullptr;
    SnapshotFn snapshot = nullptr;
    void* snapshot_context = nullptr;
    int64_t min_interval_ns = 2'000'000'000;
    std::string_view name;
    std::string_view symbol;  // as configured
    std::size_t buffer_bytes = kDepthBufferBytes;
    uint32_t offset_slots = kDepthOffsetSlots;
  };

  struct EntryOps {
    // A new entry in state Idle; null when it cannot be made.
    Entry* (*make)(const EntrySetup& setup) = nullptr;
    void (*destroy)(Entry* entry) noexcept = nullptr;
    // Depth intake of one depth event (a diff, or a snapshot with flag 4) received at now
    // (monotonic ns). A book that cannot publish resyncs itself. The event is valid during
    // the call only.
    void (*intake)(Entry& entry, uint8_t* event, int64_t now) noexcept = nullptr;
  };

  MdFeedBase(std::string_view name, uint8_t venue, const InstrumentIndex& symbols,
             RingWriter* ring, bool sbe);
  ~MdFeedBase();
  MdFeedBase(const MdFeedBase&) = delete;
  MdFeedBase& operator=(const MdFeedBase&) = delete;

  // One frame; the result is kMdOk, kMdIgnored, kMdMalformed, kMdUnknownSymbol or
  // kMdTooManyLevels (dropped). on_text expects 64 readable bytes behind the frame.
  uint8_t on_text(const char* text, std::size_t len, int64_t receive_ns) noexcept;
  uint8_t on_binary(const uint8_t* data, std::size_t len, int64_t receive_ns) noexcept;

  // Logs the level cap when count moved: for the first five and every hundredth.
  void note_level_cap(uint64_t count) noexcept;

  // Makes the instrument's entry once (subscribe); false when it has one already, the id
  // is above 255, or no entry could be made.
  bool add_entry(uint32_t instrument, std::string_view symbol);
  // Depth intake of one event by an entry, as the frame path does it: the table's intake,
  // called directly when it is the venue's own book's.
  void intake(Entry& entry, uint8_t* event, int64_t now) noexcept;
  Entry* entry_of(uint32_t instrument) noexcept {
    return instrument < kSlots && slot[instrument] >= 0
               ? entries[static_cast<std::size_t>(slot[instrument])]
               : nullptr;
  }

  uint8_t* event() noexcept { return event_; }
  const std::string& name() const noexcept { return name_; }
  uint8_t venue() const noexcept { return venue_; }
  RingWriter* ring() const noexcept { return ring_; }
  bool sbe() const noexcept { return sbe_; }

  EntryOps ops;  // none: no entries are made
  SnapshotFn snapshot = nullptr;
  void* snapshot_context = nullptr;
  int64_t min_interval_ns = 2'000'000'000;
  // With several connections carrying the same best bid/ask stream (USD-M's extra ticker
  // connections) the first copy wins: an update whose id is not above the last one
  // taken for its instrument (ids 0 to 255) is dropped and counted.
  bool ticker_dedupe = false;
  uint64_t last_ticker_update[kSlots] = {};
  Parser json;
  int16_t slot[kSlots];         // entry index by instrument id, -1 none
  std::vector<Entry*> entries;  // owned, subscription order
  std::vector<uint32_t> ids;    // the entries' instruments, same order
  MdFeedCounters counters;

 private:
  struct SbeApply;
  static bool apply_sbe(void* context, uint8_t* event, uint8_t kind) noexcept;
  // Kinds 3 and 4 into the ring, 1 to the depth synchroniser, 2 kept back.
  bool apply_depth(int64_t receive_ns, uint64_t receive_tsc, uint8_t* event, uint8_t kind) noexcept;
  bool publish(const uint8_t* event) noexcept;

  alignas(64) uint8_t event_[kMdOutputBytes];
  SmallVector scratch_;
  std::string name_;
  const InstrumentIndex* symbols_;
  RingWriter* ring_;
  uint64_t cut_logged_ = 0;
  uint8_t venue_;
  bool sbe_;
};

// The entry operations' intake of a feed whose Entry is one of its venue's DepthEntry books.
template <class Parser>
void depth_entry_intake(typename MdFeedBase<Parser>::Entry& e, uint8_t* event,
                        int64_t now) noexcept {
  (void)e.apply_depth(*reinterpret_cast<const BookEvent*>(event), now);
}

template <class Parser>
inline void MdFeedBase<Parser>::intake(Entry& entry, uint8_t* event, int64_t now) noexcept {
  if constexpr (kMdEntryIsDepthBook<Parser>) {
    if (ops.intake == &depth_entry_intake<Parser>) [[likely]] {
      depth_entry_intake<Parser>(entry, event, now);
      return;
    }
  }
  ops.intake(entry, event, now);
}

extern template class MdFeedBase<MdParser>;

using SpotMdFeed = MdFeedBase<MdParser>;

}  // namespace quovix::venues::binance
