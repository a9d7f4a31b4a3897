// The md connection's steps: one in-place read per frame, book events through their
// book's synchroniser and every other event straight onto the engine's ring; the link
// states as the engine hears them; the subscription texts sent on every open.

#include "venues/lighter/lighter_md_feed.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/feed_events.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr std::string_view kLmfOrderBook = "order_book";
constexpr uint64_t kLmfMalformedLogFirst = 5;
constexpr uint64_t kLmfMalformedLogEvery = 1000;

std::string lmf_subscription(std::string_view type, std::string_view channel, uint32_t market) {
  // The writer returns the length written and that sets the string's size, so text needs no
  // terminator.
  char text[kMdSubscriptionBytes];
  return std::string(text, write_md_subscription(type, channel, market, text));
}

}  // namespace

LighterMdFeed::LighterMdFeed(uint8_t venue, std::string name, RingWriter* ring,
                             LighterBookSync::ResubscribeFn resubscribe, void* context,
                             LighterMdChannels channels,
                             const std::vector<int32_t>* market_instruments,
                             std::size_t parser_bytes)
    : venue_(venue),
      ring_(ring),
      channels_(channels),
      books_(venue, ring, resubscribe, context, kMdResubscribeIntervalNs, std::move(name)) {
  // The name has already been moved into books_, so the message reads it back from there. Both
  // pointers are tested before the market table is dereferenced for the reader.
  if (ring == nullptr || market_instruments == nullptr) {
    throw std::invalid_argument("LighterMdFeed " + books_.venue_name() +
                                ": no market-data ring writer or market table");
  }
  reader_ = std::make_unique<MdReader>(*market_instruments, venue, parser_bytes);
  buffer_ = std::make_unique<EventBuffer>();
}

LighterMdFeed::~LighterMdFeed() = default;

BookStream* LighterMdFeed::add_book(uint32_t instrument, std::string_view symbol, uint32_t market) {
  // A repeated instrument returns its first book even when symbol or market differ from the ones
  // it was added with.
  if (BookStream* have = books_.find(instrument)) return have;
  BookStream* b = books_.add(instrument, symbol);
  if (b == nullptr) return nullptr;
  b->channel = std::string(symbol);
  b->market = market;
  b->resubscription = {lmf_subscription("unsubscribe", kLmfOrderBook, market),
                       lmf_subscription("subscribe", kLmfOrderBook, market)};
  // Only the stored texts change here; nothing is sent. A market added while the connection is
  // open is first subscribed by the next on_open.
  build_subscriptions();
  return b;
}

const std::array<std::string, 2>* LighterMdFeed::resubscription(
    uint32_t instrument) const noexcept {
  const BookStream* b = books_.find(instrument);
  return b != nullptr ? &b->resubscription : nullptr;
}

void LighterMdFeed::set_name(std::string name) { books_.set_venue_name(std::move(name)); }

// Starts from an empty list, so repeated calls leave no duplicates. Two books with the ticker
// channel off give four texts: order_book and trade of the first, then the same of the second.
void LighterMdFeed::build_subscriptions() {
  subscriptions_.clear();
  for (const auto& b : books_) {
    // The literals are wrapped in string_view to give all three pairs one type, without which the
    // braced list would not compile.
    for (const auto& [on, channel] : {std::pair{channels_.order_book, kLmfOrderBook},
                                      std::pair{channels_.ticker, std::string_view("ticker")},
                                      std::pair{channels_.trades, std::string_view("trade")}}) {
      if (on) subscriptions_.push_back(lmf_subscription("subscribe", channel, b->market));
    }
  }
}

void LighterMdFeed::on_state(uint8_t connection_state, int64_t now) noexcept {
  md_books_link_report(link_, status_, counters_.reconnects, connection_state,
                       MdLinkReporter{ring_, VenueId(venue_), books_.venue_name()}, &books_, now);
}

void LighterMdFeed::on_open(SendTextFn send, void* context, int64_t now) noexcept {
  for (const std::string& s : subscriptions_) {
    // A refused text is counted and the loop goes on, so one refusal does not keep the remaining
    // markets from being subscribed.
    if (send == nullptr || !send(context, s)) {
      ++counters_.send_failures;
      QUOVIX_LOG_ERROR("{}: could not send a subscription", books_.venue_name());
    }
  }
  // Books start even if a text was refused; one whose snapshot never comes is picked up by tick,
  // which asks again.
  if (channels_.order_book) books_.start_all(now);
}

void LighterMdFeed::resync_books(int64_t now) noexcept {
  // Without a live link the request is dropped, not remembered; the books get their snapshots from
  // the next on_open instead.
  if (link_ == kLinkLive) books_.resync_all(now);
}

// The returned reference is to last_, which the next frame overwrites, so a caller copies what it
// wants to keep.
const MdFrame& LighterMdFeed::on_text(std::size_t length, const char* text,
                                      int64_t receive_ns) noexcept {
  if (recorder_ != nullptr && recorder_->is_open()) {
    recorder_->write(receive_ns, std::string_view(text, length));
  }
  ++counters_.messages;
  counters_.last_message_ns = receive_ns;
  // Taken before parsing, so the tick count made in hand_on includes the wall clock read and the
  // whole parse.
  const uint64_t tsc = TscClock::tsc_serialising_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  // Events land in buffer_, which the next frame reuses, so they are handed on before this call
  // returns.
  last_ = read_md_frame(*reader_, length, text, wall, tsc, buffer_->bytes, kMdEventBytes);
  const MdFrame& r = last_;
  switch (r.outcome) {
    case MdOutcome::Events:
      hand_on(r, tsc, receive_ns);
      break;
    case MdOutcome::Malformed: {
      const uint64_t n = ++counters_.malformed;
      // Frames 1 to 5 are logged singly, then 1000, 2000 and so on: a run of bad frames does not
      // flood the log, and the counter still has them all.
      if (n <= kLmfMalformedLogFirst || n % kLmfMalformedLogEvery == 0) {
        QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", books_.venue_name(), n);
      }
      break;
    }
    case MdOutcome::VenueError:
      ++counters_.venue_errors;
      QUOVIX_LOG_ERROR("{}: market-data error: {}", books_.venue_name(), r.message);
      break;
    case MdOutcome::TooManyLevels:
      // The book cannot be carried whole: dropped, and the book asks for a new snapshot.
      ++counters_.dropped;
      // When the instrument has no book, or an inactive one, the frame is counted and nothing is
      // resynced.
      if (BookStream* b = books_.find(r.instrument); b != nullptr && b->sync.active()) {
        b->sync.force_resync(ResyncReason::BufferOverflow, receive_ns);
      }
      break;
    case MdOutcome::Unmapped:
      ++counters_.unmapped;
      break;
    case MdOutcome::Nothing:
      break;
  }
  return r;
}

void LighterMdFeed::hand_on(const MdFrame& r, uint64_t tsc, int64_t receive_ns) noexcept {
  // The cast keeps the low 32 bits, so the count wraps at 2^32 ticks, about 1.4 s on a 3 GHz
  // counter.
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - tsc);
  uint64_t refused = 0;
  publish_feed_events(buffer_->bytes, r.event_count, r.event_bytes, ticks, *ring_, counters_.events,
                      refused, [&](const EventHeader& h, uint8_t* p) noexcept {
                        BookStream* b = books_.find(h.instrument);
                        if (b == nullptr) return false;
                        ++counters_.events;
                        // An inactive book drops it and keeps its last push state.
                        if (!b->sync.active()) return true;
                        b->sync.on_book_message(*reinterpret_cast<const BookEvent*>(p), receive_ns);
                        // Read straight after the book has taken this message, so the failure
                        // belongs to this event; inactive books return earlier and cannot count an
                        // old one again.
                        if (b->sync.push_failed()) ++refused;
                        return true;
                      });
  // Three refused events add three to both counters, while TooManyLevels raises dropped alone.
  counters_.ring_full += refused;
  counters_.dropped += refused;
}

}  // namespace quovix::venues::lighter
