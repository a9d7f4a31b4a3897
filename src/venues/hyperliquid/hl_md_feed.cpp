// The md connection's frame step: one in-place decode, then book snapshots through their
// book's synchroniser and every other event straight onto the engine's ring; and the
// subscription texts the channel sends.

#include "venues/hyperliquid/hl_md_feed.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/events/feed_events.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::string_view kHmfL2Book = "l2Book";
constexpr std::string_view kHmfCoin = "coin";

}  // namespace

HlMdFeed::HlMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string venue_name,
                   std::string dex, RingWriter* ring, HlBookSync::ResubscribeFn resubscribe,
                   void* context, HlMdChannels channels, std::size_t max_frame_bytes)
    : ring_(ring),
      channels_(channels),
      books_(venue, ring, resubscribe, context, kMdResubscribeIntervalNs, std::move(venue_name)) {
  if (ring == nullptr) {
    // venue_name was moved into books_ above, so the message has to read the name back from there.
    throw std::invalid_argument("HlMdFeed " + books_.venue_name() + ": no market-data ring writer");
  }
  decoder_ = std::make_unique<MdFrameDecoder>(symbols, venue, std::move(dex), max_frame_bytes);
}

HlMdFeed::~HlMdFeed() = default;

// An instrument that already has a book keeps its first coin; the coin passed again is ignored and
// the texts are not rebuilt.
BookState* HlMdFeed::add_book(uint32_t instrument, std::string_view coin) {
  if (BookState* have = books_.find(instrument)) return have;
  BookState* b = books_.add(instrument, coin);
  if (b == nullptr) return nullptr;
  // Must be set before build_requests, which takes the coin of each text from channel.
  b->channel = std::string(coin);
  build_requests();
  return b;
}

// Rebuilds the list from nothing, so repeated calls leave no duplicates: two coins with all three
// channels on give six texts. Nothing is sent here; the venue reads the list when its connection
// opens.
void HlMdFeed::build_requests() {
  requests_.clear();
  char text[kSubscriptionBytes];
  for (const auto& b : books_) {
    for (const auto& [on, type] : {std::pair{channels_.l2_book, std::string_view("l2Book")},
                                   std::pair{channels_.bbo, std::string_view("bbo")},
                                   std::pair{channels_.trades, std::string_view("trades")}}) {
      if (!on) continue;
      const std::size_t n = write_subscription(true, type, kHmfCoin, b->channel, text);
      // A coin too long for a subscription is never sent: its book stays unsynced.
      if (n != 0) requests_.emplace_back(text, n);
    }
  }
}

std::size_t HlMdFeed::write_book_request(bool subscribe, uint32_t instrument,
                                         char (&out)[kSubscriptionBytes]) const noexcept {
  const BookState* b = books_.find(instrument);
  if (b == nullptr) return 0;
  // Uses the same type, key and coin as build_requests, so the unsubscribe names the subscription
  // made at opening. The channel switches are not consulted; the caller checks that l2Book is
  // wanted.
  return write_subscription(subscribe, kHmfL2Book, kHmfCoin, b->channel, out);
}

// Every frame raises frames, and one that yields no events also raises exactly one of malformed,
// ignored, errors or other. Those four taken from frames leave the frames handed to
// publish_to_books.
HyperliquidDecodeResult HlMdFeed::on_text(std::size_t length, const char* text,
                                          int64_t receive_ns) noexcept {
  ++counters_.frames;
  // Read before the decode because it serves twice: passed to the decoder with the wall time, and
  // as the start from which the decode's ticks are measured below.
  const uint64_t tsc = TscClock::tsc_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  const HyperliquidDecodeResult r = parse_md_frame(*decoder_, length, text, wall, tsc, events_,
                                                   kEventBufferBytes);
  switch (r.status) {
    case kDecodeEvents: {
      const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - tsc);
      // events_ is reused by the next frame, so its contents count only within this call. The
      // books get receive_ns, on their monotonic clock, not the wall time given to the decoder.
      publish_to_books(events_, r.count, r.bytes, ticks, *ring_, counters_.events_handled,
                       counters_.ring_full, books_, receive_ns);
      break;
    }
    case kDecodeMalformed:
      ++counters_.malformed;
      break;
    case kDecodeIgnored:
      ++counters_.ignored;
      break;
    case kDecodeVenueError:
      ++counters_.errors;
      // Copied so that last_error() can still be read after this frame's result is gone; it keeps
      // its text until the next error frame.
      last_error_.assign(r.error.data(), r.error.size());
      break;
    default:  // control frames, and frames over a decoder limit
      ++counters_.other;
      // A pong is counted in other as well, so pongs is a part of other and must not be added to
      // it.
      if (r.control == ControlKind::Pong) ++counters_.pongs;
      break;
  }
  return r;
}

}  // namespace quovix::venues::hyperliquid
