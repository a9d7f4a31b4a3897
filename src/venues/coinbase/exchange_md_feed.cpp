// The md connection's frame step: one read, each book event numbered in its product's
// chain and given to its book, every trade straight onto the engine's ring with its
// trade-id check, the heartbeats' check one period later, and the products of bad or
// oversized frames sent back for a fresh snapshot.

#include "venues/coinbase/exchange_md_feed.hpp"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues::coinbase {

CoinbaseMdFeed::CoinbaseMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string label,
                               RingWriter* ring, ExBookSync::ResubscribeFn resubscribe,
                               void* context, uint8_t depth_channel, std::size_t parser_bytes)
    : symbols_(symbols),
      venue_(venue),
      depth_channel_(depth_channel),
      ring_(ring),
      books_(venue, ring, resubscribe, context, kExResubscribeIntervalNs, std::move(label)) {
  // The label was moved into books_ by the initialiser list, so the message takes the name from
  // there; the parameter itself no longer holds it.
  if (ring == nullptr || symbols == nullptr) {
    throw std::invalid_argument("CoinbaseMdFeed " + books_.venue_name() +
                                ": no market-data ring writer or symbol index");
  }
  // Made only after the null check, since it dereferences symbols. The parser's memory is taken
  // here, and std::bad_alloc leaves the constructor when there is none.
  reader_ = std::make_unique<MdReader>(*symbols, venue, parser_bytes);
  buffer_ = std::make_unique<EventBuffer>();
}

CoinbaseMdFeed::~CoinbaseMdFeed() = default;

ExBook* CoinbaseMdFeed::add_book(uint32_t instrument, std::string_view product) {
  // A second call for an instrument changes nothing, even under another product text: the first
  // book and its texts stay.
  if (ExBook* have = books_.find(instrument)) return have;
  ExBook* b = books_.add(instrument, product);
  if (b == nullptr) return nullptr;
  b->channel = std::string(product);
  b->resubscription = exchange_md_resubscribe_texts(product, depth_channel_);
  build_subscribe_text();
  return b;
}

void CoinbaseMdFeed::set_label(std::string label) { books_.set_venue_name(std::move(label)); }

void CoinbaseMdFeed::build_subscribe_text() {
  if (books_.empty()) {
    subscribe_text_.clear();
    return;
  }
  // The views point into the books' own channel strings and are used only within this call.
  std::vector<std::string_view> products;
  products.reserve(books_.size());
  for (const auto& e : books_) products.push_back(e->product());
  subscribe_text_ = exchange_md_subscribe_text(products, depth_channel_);
}

const std::array<std::string, 2>* CoinbaseMdFeed::resubscription(
    uint32_t instrument) const noexcept {
  const ExBook* b = books_.find(instrument);
  return b != nullptr ? &b->resubscription : nullptr;
}

void CoinbaseMdFeed::open_all(int64_t now) noexcept {
  // book_sequence is left alone: the numbering runs on over a reconnect, and the next snapshot
  // restarts the chain by its previous id of 0.
  books_.start_all(now);
  // A new session starts its trade ids afresh: the first trade is no gap.
  for (auto& e : books_) {
    e->last_trade_id = 0;
    e->heartbeat_trade_id = 0;
  }
}

const MdFrame& CoinbaseMdFeed::on_text(std::size_t length, const char* text,
                                       int64_t receive_ns) noexcept {
  ++counters_.frames;
  // One reading serves twice: it is stamped into the event as its receipt, and hand_on subtracts
  // it to get the decoding time.
  const uint64_t tsc = TscClock::tsc_serialising_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  last_ = read_md_frame(*reader_, length, text, wall, tsc, buffer_->bytes, kExMdEventBytes);
  const MdFrame& r = last_;
  switch (r.outcome) {
    case kExMdEvent:
      hand_on(r, tsc, receive_ns);
      break;
    case kExMdControl:
      ++counters_.control;
      on_control(r, receive_ns);
      break;
    case kExMdMalformed:
      ++counters_.malformed;
      // When the fault came before the product was known, r.instrument is kExMdNoInstrument and
      // the frame is only counted and logged.
      resync_active(r.instrument, ResyncReason::Explicit, receive_ns);
      // Logs the first five, then the 1,000th, the 2,000th and so on, so that a stream of bad
      // frames does not flood the log.
      if (counters_.malformed <= 5 || counters_.malformed % 1000 == 0) {
        QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", books_.venue_name(),
                        counters_.malformed);
      }
      break;
    case kExMdUnknownProduct:
      ++counters_.unknown_products;
      break;
    case kExMdTooManyChanges:
      ++counters_.dropped;
      // The update was dropped whole, so the book has missed changes and only a fresh snapshot can
      // restore it.
      resync_active(r.instrument, ResyncReason::BufferOverflow, receive_ns);
      break;
    case kExMdRefused:
      ++counters_.refused;
      break;
    default:
      break;
  }
  return r;
}

void CoinbaseMdFeed::hand_on(const MdFrame& r, uint64_t tsc, int64_t receive_ns) noexcept {
  uint8_t* const p = buffer_->bytes;
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_serialising_source() - tsc);
  // Written before the kinds part, so a trade carries its ticks at the same offset as a book
  // event.
  std::memcpy(p + offsetof(BookEvent, decode_ticks), &ticks, sizeof ticks);
  // A product of the index that this venue did not subscribe has no book: skipped.
  ExBook* b = books_.find(r.instrument);
  if (b == nullptr) return;
  if (r.event_type == static_cast<uint8_t>(EventType::Trade)) {
    // The id is noted before the push and whatever the ring answers: a trade refused by a full
    // ring did arrive and must not look like a gap later.
    on_trade(*b, r.trade_id, receive_ns);
    if (ring_->push(p)) {
      ++counters_.events;
    } else {
      ++counters_.dropped;
    }
    return;
  }
  auto* e = reinterpret_cast<BookEvent*>(p);
  const uint64_t previous = b->book_sequence;
  const uint64_t n = previous + 1;
  // With book_sequence at 41, an update gets 42 for all three ids and 41 as its previous id; a
  // snapshot gets 42 as well, but 0 as its previous id.
  e->sequence = n;
  e->first_update_id = n;
  e->last_update_id = n;
  e->prev_update_id = (e->header.flags & kBookFlagSnapshot) != 0 ? 0 : previous;
  b->book_sequence = n;
  ++counters_.events;
  // An inactive book's message only moves its numbering on.
  if (b->sync.active()) b->sync.on_book_message(*e, receive_ns);
}

void CoinbaseMdFeed::on_trade(ExBook& b, uint64_t trade_id, int64_t receive_ns) noexcept {
  const uint64_t last = b.last_trade_id;
  // After trade 100, 101 passes and 103 is a gap, counted once however many ids are missing. The
  // first trade of a session has last at 0 and is not compared.
  if (last != 0 && last + 1 < trade_id) {
    ++counters_.trade_gaps;
    QUOVIX_LOG_WARN("{}: {} trade ids skipped from {} to {}: the connection lost messages",
                    books_.venue_name(), b.product(), last, trade_id);
    if (b.sync.active()) b.sync.force_resync(ResyncReason::SequenceGap, receive_ns);
  }
  // A repeated or older id never moves the mark back.
  if (trade_id > last) b.last_trade_id = trade_id;
}

void CoinbaseMdFeed::on_control(const MdFrame& r, int64_t receive_ns) noexcept {
  if (r.control != kExMdControlHeartbeat && r.control != kExMdControlLastMatch) return;
  ExBook* b = books_.find(r.instrument);
  if (b == nullptr) return;
  if (r.control == kExMdControlLastMatch) {
    // A last match sets the starting point without a gap check, so trades made while the channel
    // was closed do not count as lost.
    if (r.trade_id > b->last_trade_id) b->last_trade_id = r.trade_id;
    return;
  }
  // A heartbeat names the last trade as it left the venue; the trades before it may still
  // be on the way, so it is held against what arrived by the next heartbeat.
  const uint64_t named = b->heartbeat_trade_id;
  // If the previous heartbeat named 500 and the last trade is still 498 now, the trades between
  // were lost. Without a trade or last match in this session there is nothing to compare.
  if (named != 0 && b->last_trade_id != 0 && b->last_trade_id < named) {
    ++counters_.heartbeat_gaps;
    QUOVIX_LOG_WARN("{}: {} heartbeat named trade {}, the last one received is {}",
                    books_.venue_name(), b->product(), named, b->last_trade_id);
    // Raised to the named trade so that the same loss is not found again: trade 501 then follows
    // 500 without a gap.
    b->last_trade_id = named;
    if (b->sync.active()) b->sync.force_resync(ResyncReason::SequenceGap, receive_ns);
  }
  b->heartbeat_trade_id = r.trade_id;
}

void CoinbaseMdFeed::resync_active(uint32_t instrument, ResyncReason reason,
                                   int64_t receive_ns) noexcept {
  if (ExBook* b = books_.find(instrument); b != nullptr && b->sync.active()) {
    b->sync.force_resync(reason, receive_ns);
  }
}

}  // namespace quovix::venues::coinbase
