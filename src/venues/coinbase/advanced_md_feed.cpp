// The md connection's frame step: one read, the per-product "sequence_num" check,
// each book event numbered in its product's chain and given to its book, every trade
// straight onto the engine's ring, and the books of the events the frame lost sent back
// for a fresh snapshot.

#include "quovix/venues/coinbase/advanced_md_feed.hpp"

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

AdvancedMdFeed::AdvancedMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string label,
                               RingWriter* ring, AdvBookSync::ResubscribeFn resubscribe,
                               void* context, std::size_t parser_bytes)
    : venue_(venue),
      ring_(ring),
      books_(venue, ring, resubscribe, context, kAdvResubscribeIntervalNs, std::move(label)) {
  if (ring == nullptr || symbols == nullptr) {
    throw std::invalid_argument("AdvancedMdFeed " + books_.venue_name() +
                                ": no market-data ring writer or symbol index");
  }
  reader_ = std::make_unique<AdvMdFeed>(*symbols, venue, parser_bytes);
  batch_ = std::make_unique<Batch>();
}

AdvancedMdFeed::~AdvancedMdFeed() = default;

AdvBook* AdvancedMdFeed::book_at(uint64_t n) noexcept {
  return n < order_.size() ? order_[static_cast<std::size_t>(n)] : nullptr;
}

AdvBook* AdvancedMdFeed::add_book(uint32_t instrument, std::string_view product) {
  if (AdvBook* have = books_.find(instrument)) return have;
  AdvBook* b = books_.add(instrument, product);
  if (b == nullptr) return nullptr;
  b->channel = std::string(product);
  b->index = static_cast<uint32_t>(order_.size());
  b->resubscription = adv_level2_resubscription(product);
  order_.push_back(b);
  build_requests();
  return b;
}

void AdvancedMdFeed::build_requests() {
  std::vector<std::string_view> products;
  products.reserve(order_.size());
  for (const AdvBook* b : order_) products.push_back(b->product());
  requests_ = adv_md_subscriptions(products);
}

const std::array<std::string, 2>* AdvancedMdFeed::resubscription(
    uint32_t instrument) const noexcept {
  const AdvBook* b = books_.find(instrument);
  return b != nullptr ? &b->resubscription : nullptr;
}

void AdvancedMdFeed::open_all(int64_t now) noexcept {
  books_.start_all(now);
  for (auto& e : books_) e->sequence_seen = false;
}

const AdvMdFrame& AdvancedMdFeed::on_text(std::size_t length, const char* text,
                                          int64_t receive_ns) noexcept {
  ++counters_.frames;
  const uint64_t tsc = TscClock::tsc_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  last_ = read_adv_md_frame(*reader_, length, text, wall, tsc, batch_->bytes, kAdvBatchBytes);
  const AdvMdFrame& r = last_;
  resynced_ = AdvInstrumentSet{};
  check_sequence(r, receive_ns);
  if (r.unknown_products != 0) ++counters_.unknown_products;
  switch (r.outcome) {
    case kAdvMdPublish:
      hand_on(r, tsc, receive_ns);
      break;
    case kAdvMdMalformed:
      ++counters_.malformed;
      if (AdvBook* b = books_.find(r.instrument); b != nullptr && b->sync.active()) {
        b->sync.force_resync(ResyncReason::Explicit, receive_ns);
        resynced_.add(r.instrument);
      }
      break;
    case kAdvMdDropped:
      ++counters_.dropped;
      break;
    case kAdvMdRefused:
      ++counters_.refused;
      break;
    default:
      ++counters_.nothing;
      break;
  }
  resync_lost(r, receive_ns);
  log_outcome(r);
  return r;
}

// The venue's documentation: "Sequence numbers are increasing integer values for each
// product, with each new message being exactly one sequence number greater than the one
// before it." So the numbers are followed per product, over the products a frame names; a
// frame that carries a product's snapshot starts that product's numbers afresh.
void AdvancedMdFeed::check_sequence(const AdvMdFrame& r, int64_t receive_ns) noexcept {
  if (!r.has_sequence) return;
  AdvInstrumentSet named = r.resync;
  named.add(r.trade_snapshot_products);
  AdvInstrumentSet snapshots;
  if (r.instrument != kAdvNoInstrument) named.add(r.instrument);
  if (r.outcome == kAdvMdPublish) {
    const uint8_t* const batch = batch_->bytes;
    uint32_t at = 0;
    for (uint32_t i = 0; i < r.events && at + kEventBytes <= r.bytes; ++i) {
      EventHeader h;
      std::memcpy(&h, batch + at, sizeof h);
      if (h.length < kEventBytes || h.length > r.bytes - at) break;
      at += h.length;
      named.add(h.instrument);
      if (h.type == EventType::BookSnapshot ||
          (h.type == EventType::BookUpdate && (h.flags & kBookFlagSnapshot) != 0)) {
        snapshots.add(h.instrument);
      }
    }
  }
  if (named.empty()) return;
  for (auto& e : books_) {
    AdvBook& b = *e;
    if (!named.has(b.instrument)) continue;
    if (b.sequence_seen && !snapshots.has(b.instrument) &&
        r.sequence != b.last_sequence_num + 1) {
      ++counters_.gaps;
      QUOVIX_LOG_WARN("{}: {} sequence_num went from {} to {}: its messages were lost",
                      books_.venue_name(), b.product(), b.last_sequence_num, r.sequence);
      if (b.sync.active() && !resynced_.has(b.instrument)) {
        b.sync.force_resync(ResyncReason::SequenceGap, receive_ns);
        resynced_.add(b.instrument);
      }
    }
    b.last_sequence_num = r.sequence;
    b.sequence_seen = true;
  }
}

void AdvancedMdFeed::hand_on(const AdvMdFrame& r, uint64_t tsc, int64_t receive_ns) noexcept {
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - tsc);
  uint8_t* const batch = batch_->bytes;
  uint32_t at = 0;
  for (uint32_t i = 0; i < r.events && at + kEventBytes <= r.bytes; ++i) {
    uint8_t* p = batch + at;
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    if (h.length < kEventBytes || h.length > r.bytes - at) return;
    at += h.length;
    std::memcpy(p + offsetof(BookEvent, decode_ticks), &ticks, sizeof ticks);
    // Products of the index that this venue did not subscribe have no book: skipped.
    AdvBook* b = books_.find(h.instrument);
    if (b == nullptr) continue;
    if (h.type == EventType::BookUpdate || h.type == EventType::BookSnapshot) {
      auto* e = reinterpret_cast<BookEvent*>(p);
      const uint64_t n = ++b->update_counter;
      e->sequence = n;
      e->first_update_id = n;
      e->last_update_id = n;
      e->prev_update_id = (h.flags & kBookFlagSnapshot) != 0 ? 0 : n - 1;
      if (!b->sync.active()) continue;
      b->sync.on_book_message(*e, receive_ns);
      ++counters_.handed_on;
      continue;
    }
    if (ring_->push(p)) {
      ++counters_.handed_on;
    } else {
      ++counters_.ring_full;
    }
  }
}

void AdvancedMdFeed::resync_lost(const AdvMdFrame& r, int64_t receive_ns) noexcept {
  if (r.resync.empty()) return;
  for (auto& e : books_) {
    const uint32_t id = e->instrument;
    if (!r.resync.has(id) || resynced_.has(id) || !e->sync.active()) continue;
    ++counters_.product_resyncs;
    e->sync.force_resync(ResyncReason::BufferOverflow, receive_ns);
    resynced_.add(id);
  }
}

void AdvancedMdFeed::log_outcome(const AdvMdFrame& r) noexcept {
  if (r.outcome == kAdvMdRefused) {
    QUOVIX_LOG_ERROR("{}: market-data request refused: {}", books_.venue_name(), r.message);
  } else if (r.outcome == kAdvMdMalformed) {
    const uint64_t n = counters_.malformed;
    if (n <= 5 || n % 1000 == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", books_.venue_name(), n);
    }
  }
}

}  // namespace quovix::venues::coinbase
