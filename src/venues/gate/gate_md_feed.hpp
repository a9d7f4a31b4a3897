#pragma once
// The Gate market-data feed of one venue: the frame decoder, one book per subscribed
// contract kept along the venue's "U" = last + 1 chain by the shared book synchroniser,
// the four subscription texts sent at every opening of the connection, and the frame step
// that decodes one md frame in place and hands its events to the engine's ring. A gap or
// a full ring resyncs the book: the engine hears Resyncing and the venue unsubscribes and
// subscribes that book's futures.obu stream again (at most once per 2 s) for a fresh full
// snapshot; updates before it are dropped.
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
#include "venues/gate/decode_records.hpp"
#include "venues/gate/md_messages.hpp"
#include "venues/gate/ws_requests.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::gate {

using GateBookSync = BookSync<ContinuityRule::next_first_id>;

inline constexpr uint32_t kMdBooks = 256;
inline constexpr int64_t kMdResubscribeIntervalNs = 2'000'000'000;
// The longest single-book subscribe or unsubscribe text.
inline constexpr std::size_t kBookRequestBytes = 160;

// One subscribed contract's book continuity; its channel is the contract's obu stream.
using BookState = BookSyncEntry<ContinuityRule::next_first_id>;
using GateBooks = BookSyncTable<BookState, kMdBooks>;

struct GateMdCounters {
  uint64_t frames = 0;
  uint64_t events_handled = 0;  // posted, or book events applied or dropped
  uint64_t ring_full = 0;
  uint64_t malformed = 0;
  uint64_t unknown_contract = 0;
  uint64_t control = 0;  // nothing to post: replies, pongs, frames over a decoder limit
  uint64_t pongs = 0;
  uint64_t subscribe_rejections = 0;
};

struct GateMdOutcome {
  GateDecodeResult result;
  bool subscribe_rejected = false;  // this frame refused a subscription
};

class GateMdFeed {
 public:
  // Throws std::invalid_argument for a null ring. max_frame_bytes: the longest frame
  // decoded (tests pass a small one).
  GateMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string venue_name,
             RingWriter* ring, GateBookSync::ResubscribeFn resubscribe, void* context,
             uint32_t book_level, std::size_t max_frame_bytes = kMdFrameMaxBytes);
  ~GateMdFeed();
  GateMdFeed(const GateMdFeed&) = delete;
  GateMdFeed& operator=(const GateMdFeed&) = delete;

  // The books: their lookup, and the steps over all of them (start, stop, resync, the
  // watchdog tick, the synced count).
  GateBooks& books() noexcept { return books_; }
  const GateBooks& books() const noexcept { return books_; }
  // The contract's book, null without one.
  BookState* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  const BookState* book(uint32_t instrument) const noexcept { return books_.find(instrument); }
  // Creates the contract's book (an id below 256 with a symbol and none yet) and rebuilds
  // the subscription texts; the existing book, or null for an id that gets none.
  BookState* add_book(uint32_t instrument);
  std::string_view contract(uint32_t instrument) const noexcept;
  // Every booked contract's name, as the order writers take them.
  const ContractNames& names() const noexcept { return *names_; }
  // The contract table's "enable_decimal" of instrument, read by the order writers.
  void set_size_decimal(uint32_t instrument, bool on) noexcept {
    names_->set_size_decimal(instrument, on);
  }

  // "ob." + contract + "." + book level; an id without a symbol gives "ob.." + level.
  std::string obu_channel(uint32_t instrument) const;
  // futures.obu, futures.book_ticker, futures.trades and futures.tickers over every book,
  // each starting {"time":0000000000, for the send time.
  const std::vector<std::string>& requests() const noexcept { return requests_; }
  // The single-book futures.obu unsubscribe or subscribe of a resubscription, into out
  // without allocating (it runs on the frame path): its length, 0 when it does not fit or
  // the contract has no book.
  std::size_t write_book_request(bool subscribe, uint32_t instrument, char* out,
                                 std::size_t capacity) const noexcept;

  // The contract table's funding figures a ticker falls back on.
  FundingTables& funding() noexcept { return *funding_; }

  // One md text frame, kFramePadding readable bytes behind it; receive_ns on the monotonic
  // clock of the books.
  GateMdOutcome on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  const GateMdCounters& counters() const noexcept { return counters_; }
  const GateFeedStats& decoder_stats() const noexcept { return decoder_->stats; }
  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }

 private:
  void build_requests();

  const InstrumentIndex* symbols_;
  RingWriter* ring_;
  std::string level_;
  std::unique_ptr<MdFrameDecoder> decoder_;
  std::unique_ptr<FundingTables> funding_;
  std::unique_ptr<ContractNames> names_;
  GateBooks books_;
  std::vector<std::string> requests_;
  GateMdCounters counters_;
  int64_t (*wall_ns_)() = nullptr;
  alignas(64) uint8_t events_[kEventBufferBytes];
};

}  // namespace quovix::venues::gate
