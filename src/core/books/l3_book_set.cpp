#include "quovix/core/book/l3_book_set.hpp"

#include <stdexcept>
#include <string>

#include "quovix/core/msg_ring.hpp"

namespace quovix {

uint32_t diff_levels(uint8_t side, const BookLevel* old_levels, uint32_t old_count,
                     const BookLevel* new_levels, uint32_t new_count, BookLevel* out) noexcept {
  uint32_t i = 0;
  uint32_t j = 0;
  uint32_t n = 0;
  const bool bids = side == L3Book::kBid;
  while (i < old_count && j < new_count) {
    const int64_t po = old_levels[i].price;
    const int64_t pn = new_levels[j].price;
    if (po == pn) {
      if (old_levels[i].qty != new_levels[j].qty) out[n++] = new_levels[j];
      ++i;
      ++j;
    } else if (bids ? po > pn : po < pn) {
      out[n++] = {po, 0};
      ++i;
    } else {
      out[n++] = new_levels[j++];
    }
  }
  for (; i < old_count; ++i) out[n++] = {old_levels[i].price, 0};
  for (; j < new_count; ++j) out[n++] = new_levels[j];
  return n;
}

L3BookEntry::L3BookEntry(uint32_t instrument_index, uint16_t set_position, const L3BookConfig& cfg,
                         uint32_t depth)
    : instrument(instrument_index),
      position(set_position),
      book(cfg),
      published(std::make_unique<BookLevel[]>(std::size_t{2} * depth)) {}

L3BookSet::L3BookSet(RingWriter* writer, uint8_t venue, uint32_t depth,
                     const L3BookConfig& book_cfg, TickSource ticks)
    : writer_(writer),
      venue_(venue),
      depth_(depth),
      book_cfg_(book_cfg),
      ticks_(ticks != nullptr ? ticks : &TscClock::tsc_source) {
  if (writer == nullptr) throw std::invalid_argument("L3BookSet: no event ring writer");
  if (depth < 1 || depth > kMaxDepth) {
    throw std::invalid_argument("L3BookSet: depth " + std::to_string(depth) + " is outside 1.." +
                                std::to_string(kMaxDepth));
  }
  fresh_ = std::make_unique<BookLevel[]>(std::size_t{2} * depth);
  changes_ = std::make_unique<BookLevel[]>(std::size_t{4} * depth);
}

L3BookSet::~L3BookSet() = default;

uint16_t L3BookSet::add_book(uint32_t instrument) {
  if (books_.size() >= kMaxBooks) {
    throw std::invalid_argument("L3BookSet: instrument " + std::to_string(instrument) +
                                " would be book " + std::to_string(books_.size() + 1) +
                                "; a set holds at most " + std::to_string(kMaxBooks));
  }
  const auto position = static_cast<uint16_t>(books_.size());
  changed_.reserve(books_.size() + 1);
  books_.push_back(std::make_unique<L3BookEntry>(instrument, position, book_cfg_, depth_));
  return position;
}

void L3BookSet::set_publishing(uint16_t position, bool enabled) noexcept {
  L3BookEntry& e = *books_[position];
  e.publishing = enabled ? 1 : 0;
  if (enabled && e.changed != 0 && e.queued == 0) {
    e.queued = 1;
    changed_.push_back(position);
  }
}

void L3BookSet::set_published(uint16_t position, const BookLevel* bids, uint32_t nb,
                              const BookLevel* asks, uint32_t na) noexcept {
  L3BookEntry& e = *books_[position];
  const uint32_t d = depth_;
  nb = nb < d ? nb : d;
  na = na < d ? na : d;
  for (uint32_t i = 0; i < nb; ++i) e.published[i] = bids[i];
  for (uint32_t i = 0; i < na; ++i) e.published[d + i] = asks[i];
  e.published_count[0] = nb;
  e.published_count[1] = na;
  e.changed = 0;
  e.previous_published_id = e.last_update_id;
  e.publishing = 1;
  // A queued entry would only find its levels equal to what was just sent.
}

void L3BookSet::reset() noexcept {
  for (auto& entry : books_) {
    L3BookEntry& e = *entry;
    e.book.clear();
    e.published_count[0] = 0;
    e.published_count[1] = 0;
    e.first_update_id = 0;
    e.last_update_id = 0;
    e.previous_published_id = 0;
    e.exchange_ns = 0;
    e.changed = 0;
    e.publishing = 0;
    e.queued = 0;
  }
  changed_.clear();
}

void L3BookSet::queue(uint16_t position) noexcept {
  books_[position]->queued = 1;
  changed_.push_back(position);
}

void L3BookSet::publish_changed() noexcept {
  const uint32_t d = depth_;
  std::size_t keep = 0;
  for (std::size_t k = 0; k < changed_.size(); ++k) {
    const uint16_t position = changed_[k];
    L3BookEntry& e = *books_[position];
    if (e.queued == 0) continue;
    if (e.publishing == 0) {
      // Held back meanwhile; set_publishing queues it again with its changes.
      e.queued = 0;
      continue;
    }
    BookLevel* fresh = fresh_.get();
    const uint32_t nb = e.book.best_levels(L3Book::kBid, fresh, d);
    const uint32_t na = e.book.best_levels(L3Book::kAsk, fresh + d, d);
    BookLevel* changes = changes_.get();
    const uint32_t cb =
        diff_levels(L3Book::kBid, e.published.get(), e.published_count[0], fresh, nb, changes);
    const uint32_t ca = diff_levels(L3Book::kAsk, e.published.get() + d, e.published_count[1],
                                    fresh + d, na, changes + cb);
    if (cb + ca == 0) {
      e.queued = 0;
      continue;
    }
    uint8_t* out = writer_->reserve(book_event_length(cb + ca));
    if (out == nullptr) {
      ++events_not_published_;
      changed_[keep++] = position;
      continue;
    }
    BookEvent head{};
    head.header.type = EventType::BookUpdate;
    head.header.venue = venue_;
    head.header.flags = 0;
    head.header.instrument = e.instrument;
    head.sequence = e.last_update_id;
    head.exchange_ns = e.exchange_ns;
    head.receive_ns = packet_receive_ns_;
    head.receive_tsc = packet_tsc_;
    head.decode_ticks = packet_tsc_ != 0 ? static_cast<uint32_t>(ticks_() - packet_tsc_) : 0;
    head.first_update_id = e.first_update_id;
    head.last_update_id = e.last_update_id;
    head.prev_update_id = e.previous_published_id;
    write_book_event(out, head, changes, cb, changes + cb, ca);
    writer_->commit();
    ++events_published_;
    levels_published_ += cb + ca;

    for (uint32_t i = 0; i < nb; ++i) e.published[i] = fresh[i];
    for (uint32_t i = 0; i < na; ++i) e.published[d + i] = fresh[d + i];
    e.published_count[0] = nb;
    e.published_count[1] = na;
    e.changed = 0;
    e.previous_published_id = e.last_update_id;
    e.queued = 0;
  }
  changed_.resize(keep);
}

}  // namespace quovix
