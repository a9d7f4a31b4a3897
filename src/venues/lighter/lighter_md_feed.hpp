#pragma once
// The Lighter market-data feed of one venue: the frame reader, one book per subscribed
// market kept by the shared book synchroniser, the subscription texts sent at every
// opening of the md connection, and the steps the connection's handler forwards (state,
// open, text) plus the venue's explicit resync and tick.
//
// Lighter numbers its book messages: an update carries "begin_nonce" (the book's nonce it
// applies to) and "nonce" (the book's nonce after it), so a book continues when
// begin_nonce is the last nonce applied and an update already covered is stale. A gap, a
// side over 1,024 levels or a full ring resyncs the book: the engine hears Resyncing and
// the venue unsubscribes and subscribes that market's order book (at most once per 2 s)
// for a fresh snapshot.
//
// Venue thread only. Once built, on_text and the link steps never allocate, lock or throw.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/book_sync_table.hpp"
#include "venues/lighter/md_frames.hpp"

namespace quovix {
struct RingWriter;
}  // namespace quovix

namespace quovix::venues {
class WireRecorder;
}  // namespace quovix::venues

namespace quovix::venues::lighter {

using LighterBookSync = BookSync<ContinuityRule::previous_id_or_stale>;

// One subscribed instrument's book; its channel is the market symbol.
struct BookStream : BookSyncEntry<ContinuityRule::previous_id_or_stale> {
  using BookSyncEntry::BookSyncEntry;
  const std::string& symbol() const noexcept { return channel; }

  uint32_t market = 0;
  // Its order-book unsubscribe, then its subscribe: written once, so that the venue's
  // resubscription (called on the frame path) only sends them.
  std::array<std::string, 2> resubscription;
};
using LighterBooks = BookSyncTable<BookStream, 256>;

inline constexpr int64_t kMdResubscribeIntervalNs = 2'000'000'000;

struct LighterMdChannels {
  bool order_book = true;
  bool ticker = true;
  bool trades = true;
};

// Only incremented, except the two times and the link bytes.
struct LighterMdCounters {
  uint64_t messages = 0;   // every frame
  uint64_t malformed = 0;  // frames dropped whole
  uint64_t events = 0;     // pushed, or book events given to their book
  uint64_t dropped = 0;    // events lost to a full ring, and books over 1,024 levels a side
  uint64_t ring_full = 0;  // of dropped, the full ring
  uint64_t venue_errors = 0;
  uint64_t unmapped = 0;  // books and tickers of a market without an instrument
  uint64_t reconnects = 0;
  uint64_t send_failures = 0;   // subscription texts the connection refused
  int64_t last_message_ns = 0;  // receive time of the last frame
};

class LighterMdFeed {
 public:
  // Sends one text frame on the md connection's current session; false when refused.
  using SendTextFn = bool (*)(void* context, std::string_view text);

  // Throws std::invalid_argument for a null ring or market table, std::bad_alloc when the
  // parser cannot be prepared. market_instruments (market index -> instrument id, negative
  // for none) is the venue's and must outlive the feed. parser_bytes: the largest frame
  // read (tests pass less).
  LighterMdFeed(uint8_t venue, std::string name, RingWriter* ring,
                LighterBookSync::ResubscribeFn resubscribe, void* context,
                LighterMdChannels channels, const std::vector<int32_t>* market_instruments,
                std::size_t parser_bytes = kMdParserBytes);
  ~LighterMdFeed();
  LighterMdFeed(const LighterMdFeed&) = delete;
  LighterMdFeed& operator=(const LighterMdFeed&) = delete;

  // Registers the instrument's book under its market symbol and index (an id below 256
  // and none yet) and then rebuilds the subscription texts; the existing book is left as
  // it is. Null for an id that gets none.
  BookStream* add_book(uint32_t instrument, std::string_view symbol, uint32_t market);
  BookStream* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  const BookStream* book(uint32_t instrument) const noexcept { return books_.find(instrument); }
  LighterBooks& books() noexcept { return books_; }
  const LighterBooks& books() const noexcept { return books_; }
  // The instrument's order-book unsubscribe then subscribe; null without a book.
  const std::array<std::string, 2>* resubscription(uint32_t instrument) const noexcept;

  // Renames the venue in the log lines, the books' included.
  void set_name(std::string name);
  const std::string& name() const noexcept { return books_.venue_name(); }
  uint8_t venue() const noexcept { return venue_; }
  const LighterMdChannels& channels() const noexcept { return channels_; }
  // Raw capture of every md frame before it is read; null (the default) records nothing.
  void set_recorder(WireRecorder* recorder) noexcept { recorder_ = recorder; }

  // Per book in subscription order: order_book, ticker, trade, as the channels say.
  const std::vector<std::string>& subscriptions() const noexcept { return subscriptions_; }

  // The handler's steps. on_state: the connection's state (0..10). on_open: sends every
  // subscription text through send, then every book awaits its snapshot. on_text: one
  // frame, kMdFramePadding readable bytes behind it. now / receive_ns on the monotonic
  // clock of the books.
  void on_state(uint8_t connection_state, int64_t now) noexcept;
  void on_open(SendTextFn send, void* context, int64_t now) noexcept;
  const MdFrame& on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  // The venue's resync of every active book (only while the md link is live).
  void resync_books(int64_t now) noexcept;
  // The venue tick: a book without its snapshot for 10 s asks again; held resubscriptions
  // go out.
  void tick(int64_t now) noexcept { books_.tick(now); }
  // The venue disconnects: no book takes events until the next open.
  void stop_books() noexcept { books_.stop_all(); }

  // What the venue status shows.
  const LighterMdCounters& counters() const noexcept { return counters_; }
  const MdReaderCounters& reader_counters() const noexcept { return reader_->counters; }
  uint8_t link_status() const noexcept { return status_; }
  uint8_t link() const noexcept { return link_; }
  uint32_t books_synced() const noexcept { return books_.synced(); }
  int64_t resyncs() const noexcept { return books_.resyncs(); }
  const MdFrame& last_frame() const noexcept { return last_; }

  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }
  // Tests: every frame through the parser instead of the text pass.
  void set_text_path(bool on) noexcept { reader_->text_path = on; }

 private:
  struct alignas(64) EventBuffer {
    uint8_t bytes[kMdEventBytes];
  };

  void build_subscriptions();
  void hand_on(const MdFrame& r, uint64_t tsc, int64_t receive_ns) noexcept;

  uint8_t venue_;
  uint8_t link_ = 0;
  uint8_t status_ = 0;
  RingWriter* ring_;
  LighterMdChannels channels_;
  std::unique_ptr<MdReader> reader_;
  std::unique_ptr<EventBuffer> buffer_;
  LighterBooks books_;
  std::vector<std::string> subscriptions_;
  WireRecorder* recorder_ = nullptr;
  MdFrame last_;
  LighterMdCounters counters_;
  int64_t (*wall_ns_)() = nullptr;
};

}  // namespace quovix::venues::lighter
