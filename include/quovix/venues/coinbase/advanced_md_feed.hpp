#pragma once
// The Coinbase Advanced Trade market-data feed of one venue: the frame reader's state, one
// book per subscribed product kept by the shared book synchroniser, the subscription
// texts sent at every opening of the connection, each book's own resubscription, and the
// frame step that hands each read event on.
//
// The venue's "l2_data" events carry no update ids of their own, so the feed numbers each
// product's book events itself (a snapshot restarts the chain at previous id 0) and the
// books follow the previous-id rule over that numbering. What the numbering cannot see,
// lost frames, "sequence_num" shows: the venue numbers each product's messages, so a jump
// in one product's numbers resynchronises that product's book only. Frames naming no
// product (heartbeats, subscriptions) are not checked.
//
// Venue thread only. Once built, on_text never allocates, locks or throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/book_sync_table.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::coinbase {

using AdvBookSync = BookSync<ContinuityRule::previous_id>;

// One subscribed product's book; its channel is the product id as the venue spells it.
struct AdvBook : BookSyncEntry<ContinuityRule::previous_id> {
  using BookSyncEntry::BookSyncEntry;
  const std::string& product() const noexcept { return channel; }

  uint32_t index = 0;  // creation order
  // The last number the feed gave one of this product's book events; runs across
  // resyncs and reconnects.
  uint64_t update_counter = 0;
  // The last "sequence_num" of a frame that named this product, since the opening.
  uint64_t last_sequence_num = 0;
  bool sequence_seen = false;
  // Its "level2" unsubscribe, then its subscribe: written once, so that the resubscribe
  // callback, called on the frame path, only sends them.
  std::array<std::string, 2> resubscription;
};
using AdvBooks = BookSyncTable<AdvBook, 256>;

inline constexpr int64_t kAdvResubscribeIntervalNs = 2'000'000'000;

// Only incremented. Book events refused by the ring are the books' own resyncs.
struct AdvFeedCounters {
  uint64_t frames = 0;
  uint64_t handed_on = 0;  // trades pushed, or book events given to an active book
  uint64_t ring_full = 0;  // trades the ring refused
  uint64_t gaps = 0;       // "sequence_num" jumps of a product
  uint64_t malformed = 0;
  uint64_t refused = 0;            // the venue's error frames
  uint64_t nothing = 0;            // frames without events
  uint64_t unknown_products = 0;   // frames that named a product the index does not know
  uint64_t dropped = 0;            // frames whose every book event was dropped
  uint64_t product_resyncs = 0;    // books resynchronised for an event the frame lost
};

class AdvancedMdFeed {
 public:
  // Throws std::invalid_argument for a null ring or symbol index. parser_bytes: the
  // frame size the reader is prepared for (tests pass less).
  AdvancedMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string label,
                 RingWriter* ring, AdvBookSync::ResubscribeFn resubscribe, void* context,
                 std::size_t parser_bytes = kAdvParserBytes);
  ~AdvancedMdFeed();
  AdvancedMdFeed(const AdvancedMdFeed&) = delete;
  AdvancedMdFeed& operator=(const AdvancedMdFeed&) = delete;

  AdvBooks& books() noexcept { return books_; }
  const AdvBooks& books() const noexcept { return books_; }
  AdvBook* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  // The book at creation index n, null beyond the last.
  AdvBook* book_at(uint64_t n) noexcept;
  // Creates the instrument's book under its product id (an id below 256 and none yet)
  // and rebuilds the subscription texts; the existing book, or null for an id that gets
  // none.
  AdvBook* add_book(uint32_t instrument, std::string_view product);
  void set_label(std::string label) { books_.set_venue_name(std::move(label)); }
  const std::string& label() const noexcept { return books_.venue_name(); }
  uint8_t venue() const noexcept { return venue_; }

  // "level2" and "market_trades" of every product, then "heartbeats"; empty without books.
  const std::vector<std::string>& requests() const noexcept { return requests_; }
  // The instrument's "level2" unsubscribe then subscribe; null without a book.
  const std::array<std::string, 2>* resubscription(uint32_t instrument) const noexcept;

  // The channel opened and was subscribed: every book active and awaiting its snapshot,
  // and each product's first "sequence_num" after it is taken without a gap check.
  void open_all(int64_t now) noexcept;
  // The channel was lost: no book takes events until open_all.
  void stop_all() noexcept { books_.stop_all(); }
  // Every active book resyncs (explicit) and asks for its snapshot again.
  void resync_all(int64_t now) noexcept { books_.resync_all(now); }
  // Every active, synchronised book does (a channel gone quiet).
  void resync_synced(int64_t now) noexcept { books_.resync_synced(now); }
  // The watchdog and the held resubscriptions.
  void tick(int64_t now) noexcept { books_.tick(now); }

  // One md text frame, kAdvFramePadding readable bytes behind it; receive_ns on the
  // monotonic clock of the books. The result stays valid until the next frame.
  const AdvMdFrame& on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  const AdvFeedCounters& counters() const noexcept { return counters_; }
  const AdvMdCounters& reader_counters() const noexcept { return reader_->counters; }
  uint32_t books_synced() const noexcept { return books_.synced(); }
  int64_t resyncs() const noexcept { return books_.resyncs(); }
  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }

 private:
  struct alignas(64) Batch {
    uint8_t bytes[kAdvBatchBytes];
  };

  void build_requests();
  void check_sequence(const AdvMdFrame& r, int64_t receive_ns) noexcept;
  void hand_on(const AdvMdFrame& r, uint64_t tsc, int64_t receive_ns) noexcept;
  void resync_lost(const AdvMdFrame& r, int64_t receive_ns) noexcept;
  void log_outcome(const AdvMdFrame& r) noexcept;

  uint8_t venue_;
  RingWriter* ring_;
  std::unique_ptr<AdvMdFeed> reader_;
  std::unique_ptr<Batch> batch_;
  AdvBooks books_;
  std::vector<AdvBook*> order_;
  std::vector<std::string> requests_;
  AdvMdFrame last_;
  // Books resynchronised during the current frame, so that none resyncs twice for it.
  AdvInstrumentSet resynced_;
  AdvFeedCounters counters_;
  int64_t (*wall_ns_)() = nullptr;
};

}  // namespace quovix::venues::coinbase
