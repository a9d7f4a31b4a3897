#pragma once
// The Hyperliquid market-data feed of one venue: the frame decoder, one book per subscribed
// coin kept by the shared book synchroniser, the subscription texts sent at every opening
// of the connection, and the frame step that decodes one md frame in place and hands its
// events to the engine's ring. Every l2Book frame is a whole book, so there is no chain to
// keep: a book that falls out of step (the link went stale, a full ring) resyncs, the
// engine hears Resyncing and the venue unsubscribes and subscribes that coin's l2Book again
// (at most once per 2 s) for a fresh one.
//
// Venue thread only. Once built, on_text never allocates, locks or throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/book_sync_table.hpp"
#include "venues/hyperliquid/md_messages.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::hyperliquid {

using HlBookSync = BookSync<ContinuityRule::none>;
// One subscribed coin's book; its channel is the coin.
using BookState = BookSyncEntry<ContinuityRule::none>;
using HlBooks = BookSyncTable<BookState, 256>;

inline constexpr int64_t kMdResubscribeIntervalNs = 2'000'000'000;
// A subscription text's room, as write_subscription takes it.
inline constexpr std::size_t kSubscriptionBytes = 256;

struct HlMdChannels {
  bool l2_book = true;
  bool bbo = true;
  bool trades = true;
};

struct HlMdCounters {
  uint64_t frames = 0;
  uint64_t events_handled = 0;  // pushed, or book events given to their book
  uint64_t ring_full = 0;
  uint64_t malformed = 0;
  uint64_t other = 0;    // control frames and frames over a decoder limit
  uint64_t ignored = 0;  // no event for a known coin
  uint64_t errors = 0;   // the venue's "error" frames
  uint64_t pongs = 0;
};

class HlMdFeed {
 public:
  // Throws std::invalid_argument for a null ring. dex: the venue's builder dex, whose coins
  // may come without their prefix. max_frame_bytes: the longest frame decoded.
  HlMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string venue_name, std::string dex,
           RingWriter* ring, HlBookSync::ResubscribeFn resubscribe, void* context,
           HlMdChannels channels, std::size_t max_frame_bytes = kMdFrameMaxBytes);
  ~HlMdFeed();
  HlMdFeed(const HlMdFeed&) = delete;
  HlMdFeed& operator=(const HlMdFeed&) = delete;

  HlBooks& books() noexcept { return books_; }
  const HlBooks& books() const noexcept { return books_; }
  BookState* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  // Creates the instrument's book under coin (an id below 256 and none yet) and rebuilds the
  // subscription texts; the existing book, or null for an id that gets none.
  BookState* add_book(uint32_t instrument, std::string_view coin);
  const HlMdChannels& channels() const noexcept { return channels_; }

  // Per coin in book order: l2Book, bbo, trades, as the channels say.
  const std::vector<std::string>& requests() const noexcept { return requests_; }
  // The single-book l2Book unsubscribe or subscribe of a resubscription, without
  // allocating: its length, 0 when the instrument has no book or it does not fit.
  std::size_t write_book_request(bool subscribe, uint32_t instrument,
                                 char (&out)[kSubscriptionBytes]) const noexcept;

  // One md text frame, kFramePadding readable bytes behind it; receive_ns on the monotonic
  // clock of the books.
  HyperliquidDecodeResult on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  const HlMdCounters& counters() const noexcept { return counters_; }
  const HyperliquidDecodeStats& decoder_stats() const noexcept { return decoder_->stats; }
  // The text of the last "error" frame.
  const std::string& last_error() const noexcept { return last_error_; }
  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }
  // Tests: every frame through the parser instead of the text reader.
  void set_text_path(bool on) noexcept { decoder_->text_path = on; }

 private:
  void build_requests();

  RingWriter* ring_;
  HlMdChannels channels_;
  std::unique_ptr<MdFrameDecoder> decoder_;
  HlBooks books_;
  std::vector<std::string> requests_;
  std::string last_error_;
  HlMdCounters counters_;
  int64_t (*wall_ns_)() = nullptr;
  alignas(64) uint8_t events_[kEventBufferBytes];
};

}  // namespace quovix::venues::hyperliquid
