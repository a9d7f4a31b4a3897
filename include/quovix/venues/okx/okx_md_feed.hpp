#pragma once
// The OKX market-data feed of one venue: a book per subscribed instrument, kept in
// seqId order by the shared book synchroniser and checked against the venue's CRC-32 of
// the 25 best levels of each side, and the frame step that parses one text frame of the
// md connection and hands its events to the engine's ring.
//
// The checksum is computed over the venue's own price and size texts, so each book keeps
// a text copy of up to 512 levels a side, best first, updated in place from every
// in-sequence push. A gap, a full ring on delivery or a checksum that does not match
// resyncs the book: the engine hears Resyncing and the venue is asked (at most once per
// 2 s per book) to subscribe the book again for a fresh snapshot.
//
// The venue may send no snapshot on the channel at all. While a book waits for one its
// updates are buffered, and once it has waited kMdSnapshotWaitNs the venue asks for the
// REST snapshot (GET /api/v5/market/books), which join_rest_snapshot joins to the buffer
// by seqId: buffered updates with seqId <= the snapshot's are dropped and the first kept
// one must have prevSeqId <= snapshot seqId < seqId. A snapshot older than the buffer
// (that first prevSeqId above its seqId) is refused, and the venue asks again.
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
#include "quovix/venues/okx/md_frames.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::okx {

using OkxBookSync = BookSync<ContinuityRule::previous_id>;

// Books cover instrument ids 0 .. 255.
inline constexpr uint32_t kMdFeedInstruments = 256;
// Text levels a book keeps per side.
inline constexpr uint32_t kChecksumSideLevels = 512;
// Levels per side the venue's checksum covers.
inline constexpr uint32_t kChecksumDepth = 25;
// Longest price or size text a level may keep; a longer one fails the book's check.
inline constexpr std::size_t kChecksumTextMax = 30;
inline constexpr int64_t kMdResubscribeIntervalNs = 2'000'000'000;
// How long a book waits for the channel's snapshot before it asks for the REST one, and
// the least time between two REST snapshot requests of a book.
inline constexpr int64_t kMdSnapshotWaitNs = 2'000'000'000;
// The updates a waiting book buffers: bytes and events.
inline constexpr std::size_t kMdBufferBytes = std::size_t{256} << 10;
inline constexpr uint32_t kMdBufferEvents = 1024;

// One level as the venue wrote it: the price (the sort key) and both texts unchanged.
struct ChecksumLevel {
  int64_t price = 0;  // 1e-8
  uint8_t price_len = 0;
  uint8_t size_len = 0;
  char price_text[30];
  char size_text[32];
};
static_assert(sizeof(ChecksumLevel) == 72);

// CRC-32 (zlib's) of the check string of the kept levels: bid i then ask i for
// i = 0 .. 24, each as "price:size", all joined by ':'; a side shorter than 25 just
// contributes fewer levels. The CRC runs over the texts in order; the string is never
// built. 0 for two
// empty sides.
uint32_t okx_book_checksum(const ChecksumLevel* bids, uint32_t bid_count, const ChecksumLevel* asks,
                           uint32_t ask_count) noexcept;

// The text levels of one book.
struct ChecksumBook {
  ChecksumLevel bids[kChecksumSideLevels];  // descending price
  ChecksumLevel asks[kChecksumSideLevels];  // ascending price
  uint32_t bid_count = 0;
  uint32_t ask_count = 0;

  void clear() noexcept { bid_count = ask_count = 0; }
  // One push's levels (bid entries first, bid_count of them): an existing price is
  // replaced or, with its remove flag, removed; a new price is inserted at its place
  // within the first 512 (the farthest level drops out of a full side), a place beyond
  // is ignored, a removal of a price not held changes nothing. False when a price or
  // size text is longer than kChecksumTextMax (that entry is skipped, the rest applied).
  bool apply(const LevelText* levels, uint32_t count, uint32_t bid_count) noexcept;
  uint32_t checksum() const noexcept { return okx_book_checksum(bids, bid_count, asks, ask_count); }
};

// The updates a book took while it waited for a snapshot, as one unbroken seqId chain:
// an update that does not continue the last one, or finds no room, starts it again.
class OkxUpdateBuffer {
 public:
  OkxUpdateBuffer();
  void keep(const BookEvent& ev) noexcept;
  void clear() noexcept {
    used_ = 0;
    count_ = 0;
  }
  uint32_t size() const noexcept { return count_; }
  std::size_t bytes() const noexcept { return used_; }
  // The held events in order: at(0) is the oldest.
  BookEvent& at(uint32_t i) noexcept { return *reinterpret_cast<BookEvent*>(data_.get() + at_[i]); }
  uint64_t restarts() const noexcept { return restarts_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint32_t[]> at_;
  std::size_t used_ = 0;
  uint32_t count_ = 0;
  uint64_t restarts_ = 0;
};

// One subscribed instrument's book: its synchroniser and its text levels.
struct OkxBookState : BookSyncEntry<ContinuityRule::previous_id> {
  using BookSyncEntry::BookSyncEntry;

  ChecksumBook levels;
  // The text levels are complete and checked: set by a snapshot that carried a
  // checksum, cleared by one without and by a mismatch.
  bool checksum_valid = false;
  std::string symbol;  // as subscribed, for the log lines
  // Updates held while no snapshot was in place.
  OkxUpdateBuffer updates;
  // A REST snapshot was asked for: when (monotonic ns, 0 none) and whether its reply is
  // still awaited; token names the request its reply must match.
  int64_t rest_asked_ns = 0;
  bool rest_in_flight = false;
  uint64_t rest_token = 0;
  // A REST snapshot was joined with no buffered update after it: the next update must
  // bracket its seqId (prevSeqId <= join_seq < seqId).
  bool join_pending = false;
  uint64_t join_seq = 0;

  bool armed() const noexcept { return sync.active(); }
  // The md connection subscribed it: it waits for a snapshot, text levels emptied.
  void arm(int64_t now) noexcept;
  // The md link was lost: nothing of the book is delivered until it is armed again.
  void disarm() noexcept { sync.stop(); }
};

using OkxBooks = BookSyncTable<OkxBookState, kMdFeedInstruments>;

// The frame step's counters (events_handled counts book events too; pongs are also
// no_data).
struct OkxMdCounters {
  uint64_t frames = 0;
  uint64_t events_handled = 0;
  uint64_t events_dropped = 0;  // the ring was full, or the push did not fit the buffer
  uint64_t malformed = 0;
  uint64_t no_data = 0;
  uint64_t unknown_instrument = 0;
  uint64_t venue_errors = 0;
  uint64_t pongs = 0;
  uint64_t books_checked = 0;
  uint64_t checksum_mismatches = 0;
  uint64_t rest_snapshots = 0;       // joined to their buffered updates
  uint64_t rest_snapshots_old = 0;   // older than the buffered updates: asked again
  uint64_t updates_buffered = 0;
};

// What became of a REST snapshot handed to join_rest_snapshot.
enum class RestJoin : uint8_t {
  Joined,   // delivered, with the buffered updates that follow it
  TooOld,   // its seqId is below the first buffered update's prevSeqId: ask again
  Ignored,  // the book is not armed, has synced meanwhile, or the reply is not current
  Refused,  // the engine ring refused the snapshot: the book resyncs
};

class OkxMdFeed {
 public:
  // parser_bytes: the document size the parser starts with (tests pass a small one).
  OkxMdFeed(const InstrumentIndex& symbols, uint8_t venue, std::string venue_name, RingWriter* ring,
            OkxBookSync::ResubscribeFn resubscribe, void* context,
            std::size_t parser_bytes = kMdParserMaxBytes);
  ~OkxMdFeed();
  OkxMdFeed(const OkxMdFeed&) = delete;
  OkxMdFeed& operator=(const OkxMdFeed&) = delete;

  // The instrument's book, null without one.
  OkxBookState* book(uint32_t instrument) noexcept { return books_.find(instrument); }
  const OkxBookState* book(uint32_t instrument) const noexcept { return books_.find(instrument); }
  // Creates the instrument's book (id < 256, none yet; else the one it has) and appends
  // it to books(); throws std::invalid_argument for an id of 256 or more.
  OkxBookState& add_book(uint32_t instrument, std::string_view symbol);
  // The books in the order they were made, their instruments likewise, and the steps over
  // all of them (resync, tick, the counts).
  OkxBooks& books() noexcept { return books_; }
  const OkxBooks& books() const noexcept { return books_; }

  // Every book armed (the md connection's open step) or disarmed (its loss).
  void arm_all(int64_t now) noexcept;
  void disarm_all() noexcept;

  // One text frame of the md connection (kMdFramePadding readable bytes behind it);
  // receive_ns is the monotonic time of arrival, the clock of the venue's tick. Book
  // events go through their book's synchroniser and checksum, every other event
  // straight to the ring; malformed frames and books cut to 512 levels are counted and
  // logged at a limited rate. Returns the parser's result, so that the venue acts on an
  // event frame (login, error, notice): status kMdRefused or kMdNothing with its event.
  const MdParseResult& on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  // The REST snapshot event of a waiting book (see the opening comment), at now
  // (monotonic ns); the event's first levels are delivered as the venue sent them.
  RestJoin join_rest_snapshot(OkxBookState& book, const BookEvent& snapshot, int64_t now) noexcept;
  // Books that have waited kMdSnapshotWaitNs for a snapshot, none asked within that time
  // and no reply awaited: each is marked asked (token advanced) and passed to ask.
  template <class Ask>
  void ask_rest_snapshots(int64_t now, Ask&& ask) noexcept {
    for (auto& b : books_) {
      const int64_t since = b->sync.out_of_sync_since();
      if (!b->armed() || b->sync.synced() || b->rest_in_flight || since == 0 ||
          now - since < kMdSnapshotWaitNs ||
          (b->rest_asked_ns != 0 && now - b->rest_asked_ns < kMdSnapshotWaitNs)) {
        continue;
      }
      b->rest_asked_ns = now;
      b->rest_in_flight = true;
      ++b->rest_token;
      ask(*b);
    }
  }

  const OkxMdCounters& counters() const noexcept { return counters_; }
  const MdParseResult& last_result() const noexcept { return last_; }
  // The parser's state: its reader counters and the index-tickers list.
  MdFeedState& parser_state() noexcept { return *state_; }
  const MdFeedState& parser_state() const noexcept { return *state_; }
  // Tests: the wall clock (ns) the parser stamps events with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }

 private:
  void handle_events(const MdParseResult& r, uint64_t parse_tsc, int64_t receive_ns) noexcept;
  void handle_book(OkxBookState& book, BookEvent& ev, int64_t receive_ns) noexcept;

  RingWriter* ring_;
  std::unique_ptr<MdFeedState> state_;
  OkxBooks books_;
  OkxMdCounters counters_;
  MdParseResult last_;
  uint64_t truncations_logged_ = 0;
  int64_t (*wall_ns_)() = nullptr;
  alignas(64) uint8_t events_[kMdEventBufferBytes];
};

}  // namespace quovix::venues::okx
