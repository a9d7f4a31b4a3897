#pragma once
// The Gemini market-data feed of one venue: the frame decoder, one book per subscribed
// instrument kept by the shared book synchroniser under the bracketing rule (a delta
// continues while U <= L + 1 <= u), the subscription texts sent at every opening of the
// connection, and the frame step that hands each decoded event on. Gemini has no REST
// depth snapshot: a book out of step unsubscribes and subscribes its depth stream again,
// its depth is dropped until the unsubscribe is acknowledged, and the first depth message
// after that is the venue's full book.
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
#include "venues/gemini/md_messages.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::gemini {

using GmBookSync = BookSync<ContinuityRule::bracketing>;

// One subscribed instrument's book; its channel is the stream symbol.
struct GmBook : BookSyncEntry<ContinuityRule::bracketing> {
  using BookSyncEntry::BookSyncEntry;
  uint32_t index = 0;  // creation order: the n of "unsub-<n>" and "resub-<n>"
  bool perpetual = false;
  // The next depth message is the venue's full book.
  bool awaiting_snapshot = false;
  // An unsubscribe went out and is not acknowledged yet: depth is dropped meanwhile.
  bool resubscribing = false;
};
using GmBooks = BookSyncTable<GmBook, 256>;

inline constexpr int64_t kGmResubscribeIntervalNs = 2'000'000'000;
// A single-book unsubscribe or subscribe, as write_book_request writes it.
inline constexpr std::size_t kGmBookRequestBytes = 128;

struct GmFeedCounters {
  uint64_t handed_on = 0;  // pushed, or depth given to its book
  uint64_t ring_full = 0;  // non-depth events the ring refused
  uint64_t snapshots = 0;  // depth messages taken as the full book
  uint64_t resubscribing_drops = 0;
  uint64_t by_status[6] = {};  // frames per MdFrameResult::status
};

// base, then query behind "?" (or "&" when base has one already); base alone for an
// empty query.
std::string append_query(std::string_view base, std::string_view query);

class MdFeed {
 public:
  // Throws std::invalid_argument for a null ring or symbol index.
  MdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string label, RingWriter* ring,
         GmBookSync::ResubscribeFn resubscribe, void* context,
         std::size_t json_bytes = kMdParserPreparedBytes);
  ~MdFeed();
  MdFeed(const MdFeed&) = delete;
  MdFeed& operator=(const MdFeed&) = delete;

  GmBooks& books() noexcept { return books_; }
  const GmBooks& books() const noexcept { return books_; }
  GmBook* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  // The book at creation index n, null beyond the last.
  GmBook* book_at(uint64_t n) noexcept;
  // Creates the instrument's book under its stream symbol (an id below 256 and none yet)
  // and rebuilds the subscription texts; the existing book, or null for an id that gets
  // none.
  GmBook* add_book(uint32_t instrument, std::string_view stream_symbol, bool perpetual);
  void set_label(std::string label) { books_.set_venue_name(std::move(label)); }
  const std::string& label() const noexcept { return books_.venue_name(); }

  // The depth text ("id" "md": depth, bookTicker and trade of every book) and, with
  // perpetuals, the perpetual text ("id" "perp": markPrice and fundingAmount).
  const std::vector<std::string>& requests() const noexcept { return requests_; }
  // The channel opened: every book active, in state 1, awaiting its full book.
  void open_all(int64_t now) noexcept;
  // The book's depth stream's "unsub-<n>" (subscribe false) or "resub-<n>" request; 0
  // without a book or when it does not fit.
  std::size_t write_book_request(bool subscribe, uint32_t instrument,
                                 char (&out)[kGmBookRequestBytes]) const noexcept;

  // One md text frame, kMdFramePadding readable bytes behind it; receive_ns on the
  // monotonic clock of the books. The result stays valid until the next frame.
  const MdFrameResult& on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  const GmFeedCounters& counters() const noexcept { return counters_; }
  const MdDecodeCounters& decoder_counters() const noexcept { return decoder_->counters; }
  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }
  // Tests: every frame through the parser instead of the text reader.
  void set_text_path(bool on) noexcept { decoder_->text_path = on; }

 private:
  void build_requests();
  void hand_on(const MdFrameResult& r, uint64_t tsc, int64_t receive_ns) noexcept;
  void take_reply(const MdFrameResult& r) noexcept;

  const InstrumentIndex* symbols_;
  uint8_t venue_;
  RingWriter* ring_;
  std::unique_ptr<MdDecoder> decoder_;
  GmBooks books_;
  std::vector<GmBook*> order_;  // books in creation order, for "unsub-<n>"
  std::vector<std::string> requests_;
  GmFeedCounters counters_;
  int64_t (*wall_ns_)() = nullptr;
};

}  // namespace quovix::venues::gemini
