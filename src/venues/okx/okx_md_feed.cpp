// The md connection's frame step: one in-place parse, then book events through their
// book's synchroniser and the checksum over the kept level texts, every other event
// straight onto the engine's ring.

#include "quovix/venues/okx/okx_md_feed.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "quovix/core/clock.hpp"
#include "quovix/core/crc32.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/feed_events.hpp"

namespace quovix::venues::okx {
namespace {

// Malformed frames and cut pushes are logged for the first few, then now and then.
constexpr uint64_t kFeedMalformedLogEvery = 1000;
constexpr uint64_t kFeedCutLogEvery = 100;
constexpr uint64_t kFeedLogFirst = 5;

// The check string of 25 + 25 levels runs to about 700 bytes, most of the frame step's
// time with a byte-wise table: it is copied into one buffer with fixed-size stores and
// folded 64 bytes a step with carry-less multiplication where the CPU has it. Each level
// adds at most price, ':', size, ':'.
constexpr std::size_t kFeedCheckLevelBytes = 2 * kChecksumTextMax + 2;
constexpr std::size_t kFeedCheckBytes = 2 * kChecksumDepth * kFeedCheckLevelBytes;
static_assert(sizeof(ChecksumLevel::price_text) >= kChecksumTextMax &&
              sizeof(ChecksumLevel::size_text) >= kChecksumTextMax);

// A text and the ':' behind it. A text under 16 characters (prices and sizes nearly
// always are) goes as one 16-byte copy, whatever lies past the text coming along, and the
// ':' lands on the first byte behind it: the next text's copy overwrites the rest. One
// copy and one byte store, where merging the ':' into the vector costs a broadcast and
// a blend per text.
template <std::size_t N>
inline char* feed_put_text(char* to, const char (&text)[N], uint8_t len) noexcept {
  static_assert(N >= 16);
  if (len < 16) {
    std::memcpy(to, text, 16);
  } else {
    std::memcpy(to, text, N);
  }
  to[len] = ':';
  return to + len + 1;
}

inline char* feed_put_level(char* to, const ChecksumLevel& l) noexcept {
  return feed_put_text(feed_put_text(to, l.price_text, l.price_len), l.size_text, l.size_len);
}

// The first place in a side at or past price in the side's order: bids descend, asks
// ascend.
inline uint32_t feed_place(const ChecksumLevel* side, uint32_t n, int64_t price,
                           bool bids) noexcept {
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const bool before = bids ? side[mid].price > price : side[mid].price < price;
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

inline void feed_set_text(char* to, uint8_t& len, std::string_view text) noexcept {
  std::memcpy(to, text.data(), text.size());
  len = static_cast<uint8_t>(text.size());
}

}  // namespace

uint32_t okx_book_checksum(const ChecksumLevel* bids, uint32_t bid_count, const ChecksumLevel* asks,
                           uint32_t ask_count) noexcept {
  // The fixed-size stores write up to 32 bytes past the end.
  char text[kFeedCheckBytes + kFeedCheckLevelBytes];
  char* to = text;
  const uint32_t nb = bid_count < kChecksumDepth ? bid_count : kChecksumDepth;
  const uint32_t na = ask_count < kChecksumDepth ? ask_count : kChecksumDepth;
  const uint32_t both = nb < na ? nb : na;
  uint32_t i = 0;
  for (; i < both; ++i) {
    to = feed_put_level(to, bids[i]);
    to = feed_put_level(to, asks[i]);
  }
  for (; i < nb; ++i) to = feed_put_level(to, bids[i]);
  for (; i < na; ++i) to = feed_put_level(to, asks[i]);
  // No ':' behind the last level.
  if (to == text) return 0;
  return crc32_update(text, static_cast<std::size_t>(to - text) - 1, 0);
}

bool ChecksumBook::apply(const LevelText* levels, uint32_t count, uint32_t bids_in) noexcept {
  bool fit = true;
  for (uint32_t i = 0; i < count; ++i) {
    const LevelText& e = levels[i];
    if (e.price_text.size() > kChecksumTextMax || e.size_text.size() > kChecksumTextMax) {
      fit = false;
      continue;
    }
    const bool is_bid = i < bids_in;
    ChecksumLevel* side = is_bid ? bids : asks;
    uint32_t& n = is_bid ? bid_count : ask_count;
    const uint32_t at = feed_place(side, n, e.price, is_bid);
    if (at < n && side[at].price == e.price) {
      if (e.removed != 0) {
        std::memmove(side + at, side + at + 1, std::size_t{n - at - 1} * sizeof(ChecksumLevel));
        --n;
      } else {
        feed_set_text(side[at].size_text, side[at].size_len, e.size_text);
      }
      continue;
    }
    if (e.removed != 0 || at >= kChecksumSideLevels) continue;
    // A full side gives up its farthest level; at is within the first 512, so the new
    // level is nearer than the one that goes.
    if (n == kChecksumSideLevels) --n;
    std::memmove(side + at + 1, side + at, std::size_t{n - at} * sizeof(ChecksumLevel));
    ++n;
    ChecksumLevel& l = side[at];
    l.price = e.price;
    feed_set_text(l.price_text, l.price_len, e.price_text);
    feed_set_text(l.size_text, l.size_len, e.size_text);
  }
  return fit;
}

OkxUpdateBuffer::OkxUpdateBuffer()
    : data_(std::make_unique<uint8_t[]>(kMdBufferBytes)),
      at_(std::make_unique<uint32_t[]>(kMdBufferEvents)) {}

void OkxUpdateBuffer::keep(const BookEvent& ev) noexcept {
  const std::size_t len = ev.header.length;
  // A break in the chain or a full buffer: what is held can no longer follow a snapshot
  // that this update follows, so the chain starts again here.
  if (count_ != 0 && (ev.prev_update_id != at(count_ - 1).last_update_id ||
                      count_ == kMdBufferEvents || used_ + len > kMdBufferBytes)) {
    clear();
    ++restarts_;
  }
  if (len > kMdBufferBytes) return;
  std::memcpy(data_.get() + used_, &ev, len);
  at_[count_++] = static_cast<uint32_t>(used_);
  used_ += len;
}

void OkxBookState::arm(int64_t now) noexcept {
  sync.start(now);
  levels.clear();
  checksum_valid = false;
  updates.clear();
  rest_asked_ns = 0;
  rest_in_flight = false;
  ++rest_token;  // a reply asked before this start answers nothing
  join_pending = false;
}

OkxMdFeed::OkxMdFeed(const InstrumentIndex& symbols, uint8_t venue, std::string venue_name,
                     RingWriter* ring, OkxBookSync::ResubscribeFn resubscribe, void* context,
                     std::size_t parser_bytes)
    : ring_(ring),
      state_(std::make_unique<MdFeedState>(symbols, venue, parser_bytes)),
      books_(venue, ring, resubscribe, context, kMdResubscribeIntervalNs, std::move(venue_name)) {
  if (ring == nullptr) {
    throw std::invalid_argument("OkxMdFeed " + books_.venue_name() +
                                ": no market-data ring writer");
  }
}

OkxMdFeed::~OkxMdFeed() = default;

OkxBookState& OkxMdFeed::add_book(uint32_t instrument, std::string_view symbol) {
  OkxBookState* b = books_.add(instrument, symbol);
  if (b == nullptr) {
    throw std::invalid_argument("OkxMdFeed " + books_.venue_name() + ": instrument " +
                                std::to_string(instrument) + " (" + std::string(symbol) +
                                ") is beyond the " + std::to_string(kMdFeedInstruments) +
                                " books a feed keeps");
  }
  b->symbol = std::string(symbol);
  return *b;
}

void OkxMdFeed::arm_all(int64_t now) noexcept {
  for (auto& b : books_) b->arm(now);
}

void OkxMdFeed::disarm_all() noexcept { books_.stop_all(); }

const MdParseResult& OkxMdFeed::on_text(std::size_t length, const char* text,
                                        int64_t receive_ns) noexcept {
  ++counters_.frames;
  const uint64_t tsc = TscClock::tsc_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  last_ = parse_md_frame(*state_, length, text, wall, static_cast<int64_t>(tsc), events_,
                         kMdEventBufferBytes);
  switch (last_.status) {
    case kMdEvents:
      handle_events(last_, tsc, receive_ns);
      break;
    case kMdMalformed: {
      const uint64_t n = ++counters_.malformed;
      if (n <= kFeedLogFirst || n % kFeedMalformedLogEvery == 0) {
        QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", books_.venue_name(), n);
      }
      break;
    }
    case kMdUnknownInstrument:
      ++counters_.unknown_instrument;
      break;
    case kMdTooManyLevels:
      ++counters_.events_dropped;
      break;
    case kMdRefused:
      if (last_.event == WsEventKind::Error) ++counters_.venue_errors;
      break;
    default:  // kMdNothing and anything newer
      ++counters_.no_data;
      if (last_.event == WsEventKind::Pong) ++counters_.pongs;
      break;
  }
  return last_;
}

void OkxMdFeed::handle_events(const MdParseResult& r, uint64_t parse_tsc,
                              int64_t receive_ns) noexcept {
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - parse_tsc);
  publish_feed_events(
      events_, r.events, r.bytes, ticks, *ring_, counters_.events_handled,
      counters_.events_dropped, [&](const EventHeader& h, uint8_t* p) noexcept {
        OkxBookState* b = book(h.instrument);
        if (b == nullptr) return false;
        const uint64_t cut = state_->stats.books_cut;
        if (cut != truncations_logged_) {
          truncations_logged_ = cut;
          if (cut <= kFeedLogFirst || cut % kFeedCutLogEvery == 0) {
            QUOVIX_LOG_WARN(
                "{}: books push with more than {} levels on a side; kept the {} nearest the "
                "touch ({} so far)",
                books_.venue_name(), kBookSideCap, kBookSideCap, cut);
          }
        }
        handle_book(*b, *reinterpret_cast<BookEvent*>(p), receive_ns);
        return true;
      });
}

// The text levels follow only what the synchroniser delivered in sequence, so they are
// always the engine's book; anything else waits for the next snapshot.
void OkxMdFeed::handle_book(OkxBookState& book, BookEvent& ev, int64_t receive_ns) noexcept {
  if (!book.armed()) {
    ++counters_.events_handled;
    return;
  }
  const bool snapshot = (ev.header.flags & kBookFlagSnapshot) != 0;
  if (!snapshot && book.join_pending && book.sync.synced()) {
    // The first update after a REST snapshot brackets its seqId; one it already covers
    // is dropped, one past it goes to the synchroniser as it is (a gap).
    if (ev.last_update_id <= book.join_seq) {
      ++counters_.events_handled;
      return;
    }
    if (ev.prev_update_id <= book.join_seq) ev.prev_update_id = book.join_seq;
    book.join_pending = false;
  }
  const bool was_synced = book.sync.synced();
  const uint64_t before = book.sync.update_id();
  book.sync.on_book_message(ev, receive_ns);
  if (book.sync.push_failed()) {
    ++counters_.events_dropped;
  } else {
    ++counters_.events_handled;
  }
  if (!snapshot && !book.sync.synced()) {
    // Waiting for a snapshot, the channel's or the REST one: the update is kept for it.
    book.updates.keep(ev);
    ++counters_.updates_buffered;
    return;
  }
  if (snapshot && book.sync.synced()) {
    // The channel's own snapshot: a REST one asked for answers nothing now.
    book.updates.clear();
    book.rest_in_flight = false;
    book.join_pending = false;
    ++book.rest_token;
  }
  if (!book.sync.synced() || !(snapshot || (was_synced && ev.prev_update_id == before))) return;
  if (snapshot) {
    book.levels.clear();
    // The venue sends checksum 0 since it stopped checksumming its books: 0 stays "no
    // checksum", so such a book rests on its seqId chain alone.
    book.checksum_valid = last_.has_checksum != 0;
  }
  if (!book.checksum_valid) return;
  const bool fit = book.levels.apply(state_->levels, state_->level_count, state_->bid_count);
  ++counters_.books_checked;
  const bool differs =
      last_.has_checksum != 0 && book.levels.checksum() != static_cast<uint32_t>(last_.checksum);
  if (fit && !differs) return;
  ++counters_.checksum_mismatches;
  book.checksum_valid = false;
  book.sync.force_resync(ResyncReason::ChecksumMismatch, receive_ns);
}

RestJoin OkxMdFeed::join_rest_snapshot(OkxBookState& book, const BookEvent& snapshot,
                                       int64_t now) noexcept {
  book.rest_in_flight = false;
  if (!book.armed() || book.sync.synced()) return RestJoin::Ignored;
  const uint64_t seq = snapshot.last_update_id;
  OkxUpdateBuffer& held = book.updates;
  uint32_t first = 0;
  while (first < held.size() && held.at(first).last_update_id <= seq) ++first;
  if (first < held.size() && held.at(first).prev_update_id > seq) {
    ++counters_.rest_snapshots_old;
    QUOVIX_LOG_WARN(
        "{}: {} REST snapshot at seqId {} is older than the buffered updates (prevSeqId {}); "
        "asking again",
        books_.venue_name(), book.symbol, seq, held.at(first).prev_update_id);
    return RestJoin::TooOld;
  }
  book.sync.on_book_message(snapshot, now);
  if (book.sync.push_failed() || !book.sync.synced()) {
    ++counters_.events_dropped;
    held.clear();
    return RestJoin::Refused;
  }
  ++counters_.rest_snapshots;
  ++counters_.events_handled;
  // No checksum comes with it: the book rests on its seqId chain.
  book.levels.clear();
  book.checksum_valid = false;
  book.join_pending = first == held.size();
  book.join_seq = seq;
  for (uint32_t i = first; i < held.size() && book.sync.synced(); ++i) {
    BookEvent& ev = held.at(i);
    // The first kept update brackets the snapshot, which it thereby continues.
    if (i == first) ev.prev_update_id = seq;
    book.sync.on_book_message(ev, now);
    if (book.sync.push_failed()) {
      ++counters_.events_dropped;
    } else {
      ++counters_.events_handled;
    }
  }
  held.clear();
  QUOVIX_LOG_INFO("{}: {} book joined to its REST snapshot at seqId {}", books_.venue_name(),
                  book.symbol, seq);
  return RestJoin::Joined;
}

}  // namespace quovix::venues::okx
