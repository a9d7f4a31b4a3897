/*
 * Sends book changes to a ring as delta events holding just the levels that differ from what was
 * last published. Changed books wait in changed_, and each entry's queued flag says it is there.
 * publish_changed drains that list: it gets both sides' differences from side_changes, writes one
 * event, then moves the entry's published copy forward. The scratch arrays fresh_, changes_ and
 * patch_ are shared by the books and hold one book's data at a time.
 */
#include "quovix/core/book/l3_book_set.hpp"

#include <stdexcept>
#include <string>

#include "quovix/core/msg_ring.hpp"

namespace quovix {

// Merges two lists sorted best first, bids falling and asks rising, into the changes that turn old
// into new; quantity 0 means the level is gone. out needs room for old_count + new_count entries.
// Bids 101:5, 100:3 against 101:5, 99:2 give 100:0, then 99:2.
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

// Both sides share one array: bids start at index 0, asks at index depth.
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
  // changes_ has 2 * depth per side, because two lists with no price in common report every old
  // and every new level.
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
  // Room for every book lets the noexcept functions append to changed_ without allocating, as long
  // as a position is queued once at a time.
  changed_.reserve(books_.size() + 1);
  books_.push_back(std::make_unique<L3BookEntry>(instrument, position, book_cfg_, depth_));
  return position;
}

// Disabling leaves a queued entry for publish_changed to drop. Enabling queues a book whose
// changes built up while it was held back.
void L3BookSet::set_publishing(uint16_t position, bool enabled) noexcept {
  L3BookEntry& e = *books_[position];
  e.publishing = enabled ? 1 : 0;
  if (enabled && e.changed != 0 && e.queued == 0) {
    e.queued = 1;
    changed_.push_back(position);
  }
}

// Makes the caller's levels, cut to depth_ per side, the baseline for the next delta, whose
// prev_update_id will be today's last_update_id.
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
  // Levels from outside may not be the book's own: the next delta walks both sides.
  e.touched[0] = e.touched[1] = L3BookEntry::kWalkSide;
  // A queued entry would only find its levels equal to what was just sent.
}

// Flags and list are cleared together: a queued flag with no entry in changed_ would stop
// set_publishing from queueing the book.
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
    e.touched[0] = e.touched[1] = L3BookEntry::kWalkSide;
  }
  changed_.clear();
}

// Does not look at queued; the caller must, or the position lands in the list twice.
void L3BookSet::queue(uint16_t position) noexcept {
  books_[position]->queued = 1;
  changed_.push_back(position);
}

// If every touched price is still published and still in the book, the levels are the same and
// just their quantities need comparing. Otherwise the whole side is read again and diffed. walked
// tells the caller whether the new state is in fresh or in patch_.
uint32_t L3BookSet::side_changes(L3BookEntry& e, uint8_t side, BookLevel* fresh,
                                 uint32_t& fresh_count, BookLevel* out, bool& walked) noexcept {
  const uint32_t d = depth_;
  const BookLevel* published = e.published.get() + std::size_t{side} * d;
  const uint32_t count = e.published_count[side];
  const uint32_t touched = e.touched[side];
  const bool bids = side == L3Book::kBid;
  // Cleared before the first return, as patch_ may still hold another book's ranks.
  patch_count_[side] = 0;
  walked = false;
  if (touched == 0) return 0;
  if (touched <= L3BookEntry::kTouchSlots) {
    Patch* patch = patch_[side];
    uint32_t n = 0;
    uint32_t k = 0;
    for (; k < touched; ++k) {
      const int64_t price = e.touched_price[side][k];
      uint32_t lo = 0;
      uint32_t hi = count;
      // Finds the first rank not better than price: for 100 in bids 101, 100, 99, hi drops to 1,
      // then lo rises to 1.
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int64_t p = published[mid].price;
        if (bids ? p > price : p < price) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // A new price can push the last level out of the top D, and a removed one can let a deeper
      // level in. Leaving early keeps k below touched, which forces the walk.
      if (lo == count || published[lo].price != price) break;  // a level that was not there
      L3Level lv;
      if (!e.book.level(side, price, lv)) break;  // a published level that went
      // Ranks sorted and unique, so the changes come out in the side's order.
      uint32_t at = n;
      while (at > 0 && patch[at - 1].rank > lo) --at;
      // A price touched twice needs one patch: ranks 4, 1, 4 end up as 1, 4.
      if (at > 0 && patch[at - 1].rank == lo) continue;
      for (uint32_t j = n; j > at; --j) patch[j] = patch[j - 1];
      patch[at] = {lo, lv.total};
      ++n;
    }
    if (k == touched) {
      uint32_t m = 0;
      for (uint32_t j = 0; j < n; ++j) {
        const BookLevel& was = published[patch[j].rank];
        if (was.qty != patch[j].total) out[m++] = {was.price, patch[j].total};
      }
      patch_count_[side] = n;
      return m;
    }
  }
  walked = true;
  fresh_count = e.book.best_levels(side, fresh, d);
  return diff_levels(side, published, count, fresh, fresh_count, out);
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
    BookLevel* changes = changes_.get();
    uint32_t fresh_count[2] = {0, 0};
    bool walked[2] = {false, false};
    const uint32_t cb = side_changes(e, L3Book::kBid, fresh, fresh_count[0], changes, walked[0]);
    const uint32_t ca =
        side_changes(e, L3Book::kAsk, fresh + d, fresh_count[1], changes + cb, walked[1]);
    if (cb + ca == 0) {
      // What was published is the book's top D again: the sides start over from it.
      e.touched[0] = 0;
      e.touched[1] = 0;
      // changed and previous_published_id stay as they are, so the next event still links to the
      // last one sent.
      e.queued = 0;
      continue;
    }
    uint8_t* out = writer_->reserve(book_event_length(cb + ca));
    // The entry keeps its queued flag, touched prices and published copy, so the next call works
    // out the difference again.
    if (out == nullptr) {
      ++events_not_published_;
      changed_[keep++] = position;
      continue;
    }
    // Every field is written here or by write_book_event: no zeroing per event.
    BookEvent& head = head_;
    head.header.type = EventType::BookUpdate;
    head.header.venue = venue_;
    head.header.flags = 0;
    head.header.instrument = e.instrument;
    head.sequence = e.last_update_id;
    head.exchange_ns = e.exchange_ns;
    head.receive_ns = packet_receive_ns_;
    head.receive_tsc = packet_tsc_;
    head.decode_ticks =
        packet_tsc_ != 0 ? static_cast<uint32_t>(read_ticks(ticks_) - packet_tsc_) : 0;
    head.first_update_id = e.first_update_id;
    head.last_update_id = e.last_update_id;
    head.prev_update_id = e.previous_published_id;
    write_book_event(out, head, changes, cb, changes + cb, ca);
    writer_->commit();
    ++events_published_;
    levels_published_ += cb + ca;

    // Runs after commit, so the baseline moves forward just for levels that went into the ring.
    for (uint8_t side = 0; side < 2; ++side) {
      BookLevel* published = e.published.get() + std::size_t{side} * d;
      if (walked[side]) {
        const BookLevel* now = fresh + std::size_t{side} * d;
        for (uint32_t i = 0; i < fresh_count[side]; ++i) published[i] = now[i];
        e.published_count[side] = fresh_count[side];
      } else {
        for (uint32_t j = 0; j < patch_count_[side]; ++j) {
          published[patch_[side][j].rank].qty = patch_[side][j].total;
        }
      }
      e.touched[side] = 0;
    }
    e.changed = 0;
    e.previous_published_id = e.last_update_id;
    e.queued = 0;
  }
  changed_.resize(keep);
}

}  // namespace quovix
