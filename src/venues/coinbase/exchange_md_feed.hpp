#pragma once
// The Coinbase Exchange market-data feed of one venue: the frame reader's state, one book
// per subscribed product kept by the shared book synchroniser, the subscription text sent
// at every opening of the connection, each book's own resubscription, and the frame step
// that hands each read event on.
//
// The venue's level-2 messages carry no sequence numbers, so the feed numbers each
// product's book events itself (a snapshot restarts the chain at previous id 0) and the
// books follow the previous-id rule over that numbering. Lost messages show in the trades
// instead: a "match" whose trade id jumps past the last one received, or a "heartbeat"
// naming a trade that never arrived, resynchronises that product's book.
//
// Venue thread only. Once built, on_text never allocates, locks or throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/book_sync_table.hpp"
#include "venues/coinbase/exchange_md_frames.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::coinbase {

using ExBookSync = BookSync<ContinuityRule::previous_id>;

// One subscribed product's book; its channel is the product id as the venue spells it.
struct ExBook : BookSyncEntry<ContinuityRule::previous_id> {
  using BookSyncEntry::BookSyncEntry;
  const std::string& product() const noexcept { return channel; }

  // The number the feed gave this product's last book event; runs across resyncs and
  // reconnects.
  uint64_t book_sequence = 0;
  // 0: none received since the channel opened.
  uint64_t last_trade_id = 0;
  // What the previous heartbeat named; 0 before the first one.
  uint64_t heartbeat_trade_id = 0;
  // Its depth channel's unsubscribe, then its subscribe (unsigned): written once, so
  // that the resubscribe callback, called on the frame path, only signs and sends them.
  std::array<std::string, 2> resubscription;
};
using ExBooks = BookSyncTable<ExBook, 256>;

inline constexpr int64_t kExResubscribeIntervalNs = 2'000'000'000;

// Only incremented.
struct ExFeedCounters {
  uint64_t frames = 0;
  uint64_t events = 0;   // book events of a subscribed product, and trades the ring took
  uint64_t dropped = 0;  // trades the ring refused, and sides with too many changes
  uint64_t malformed = 0;
  uint64_t control = 0;
  uint64_t unknown_products = 0;
  uint64_t refused = 0;  // the venue's "error" frames
  uint64_t trade_gaps = 0;
  uint64_t heartbeat_gaps = 0;
};

class CoinbaseMdFeed {
 public:
  // Throws std::invalid_argument for a null ring or symbol index. depth_channel: 1
  // "level2", anything else "level2_batch". parser_bytes: the frame size the reader is
  // prepared for (tests pass less).
  CoinbaseMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string label,
                 RingWriter* ring, ExBookSync::ResubscribeFn resubscribe, void* context,
                 uint8_t depth_channel, std::size_t parser_bytes = kExMdParserBytes);
  ~CoinbaseMdFeed();
  CoinbaseMdFeed(const CoinbaseMdFeed&) = delete;
  CoinbaseMdFeed& operator=(const CoinbaseMdFeed&) = delete;

  ExBooks& books() noexcept { return books_; }
  const ExBooks& books() const noexcept { return books_; }
  ExBook* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  // Creates the instrument's book under its product id (an id below 256 and none yet)
  // and rebuilds the subscription text; the existing book, or null for an id that gets
  // none.
  ExBook* add_book(uint32_t instrument, std::string_view product);
  void set_label(std::string label);
  const std::string& label() const noexcept { return books_.venue_name(); }
  uint8_t venue() const noexcept { return venue_; }
  uint8_t depth_channel() const noexcept { return depth_channel_; }

  // The one subscription of every product (unsigned); empty without books.
  const std::string& subscribe_text() const noexcept { return subscribe_text_; }
  // The instrument's depth unsubscribe then subscribe; null without a book.
  const std::array<std::string, 2>* resubscription(uint32_t instrument) const noexcept;

  // The channel opened and was subscribed: every book active and awaiting its snapshot,
  // its trade ids forgotten.
  void open_all(int64_t now) noexcept;
  // The channel was lost: no book takes events until open_all.
  void stop_all() noexcept { books_.stop_all(); }
  // Every active book resyncs (explicit) and asks for its snapshot again.
  void resync_all(int64_t now) noexcept { books_.resync_all(now); }
  // Every active, synchronised book does (a channel gone quiet).
  void resync_synced(int64_t now) noexcept { books_.resync_synced(now); }
  // The watchdog and the held resubscriptions.
  void tick(int64_t now) noexcept { books_.tick(now); }

  // One md text frame, kExMdFramePadding readable bytes behind it; receive_ns on the
  // monotonic clock of the books. The result stays valid until the next frame.
  const MdFrame& on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;
  const MdFrame& last_frame() const noexcept { return last_; }

  const ExFeedCounters& counters() const noexcept { return counters_; }
  const ExMdCounters& reader_counters() const noexcept { return reader_->counters; }
  uint32_t books_synced() const noexcept { return books_.synced(); }
  int64_t resyncs() const noexcept { return books_.resyncs(); }
  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }

 private:
  struct alignas(64) EventBuffer {
    uint8_t bytes[kExMdEventBytes];
  };

  void build_subscribe_text();
  void hand_on(const MdFrame& r, uint64_t tsc, int64_t receive_ns) noexcept;
  void on_trade(ExBook& b, uint64_t trade_id, int64_t receive_ns) noexcept;
  void on_control(const MdFrame& r, int64_t receive_ns) noexcept;
  void resync_active(uint32_t instrument, ResyncReason reason, int64_t receive_ns) noexcept;

  const InstrumentIndex* symbols_;
  uint8_t venue_;
  uint8_t depth_channel_;
  RingWriter* ring_;
  std::unique_ptr<MdReader> reader_;
  std::unique_ptr<EventBuffer> buffer_;
  ExBooks books_;
  std::string subscribe_text_;
  MdFrame last_;
  ExFeedCounters counters_;
  int64_t (*wall_ns_)() = nullptr;
};

}  // namespace quovix::venues::coinbase
