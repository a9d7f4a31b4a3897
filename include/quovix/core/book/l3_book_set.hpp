#pragma once
// A venue's level-3 books and their publication to the engine as level-2 deltas: after
// a batch of feed messages, every changed book's best D levels per side are compared
// with what was last published for it, and one book event (type 1) carries the levels
// that differ, quantity 0 marking a level that left the published depth.
//
// Most batches only change the totals of levels already published, so each side keeps
// the prices it changed at since its last publication: when every one of them is a
// published price whose level is still in the book, no level can have entered or left
// the top D, and the side's delta is those levels' new totals, found without walking
// the book. Any other side (a new or emptied level, too many prices, a side whose
// published levels were set from outside) is walked and compared in full. Both give
// the same event.

#include <cstdint>
#include <memory>
#include <vector>

#include "quovix/core/book/l3_book.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"

namespace quovix {

struct RingWriter;

// The changes that turn one side's old levels into its new levels, both sorted best
// first (bids by descending price, asks by ascending): a level that is gone as
// {price, 0}, a new or changed level as it is now, in the side's order. out holds
// old_count + new_count pairs. Returns the number written.
uint32_t diff_levels(uint8_t side, const BookLevel* old_levels, uint32_t old_count,
                     const BookLevel* new_levels, uint32_t new_count, BookLevel* out) noexcept;

// One book of a set with its publication state.
struct L3BookEntry {
  L3BookEntry(uint32_t instrument_index, uint16_t set_position, const L3BookConfig& cfg,
              uint32_t depth);

  uint32_t instrument;
  uint16_t position;
  L3Book book;
  std::unique_ptr<BookLevel[]> published;  // 2 x D: bids best first, then asks best first
  uint32_t published_count[2] = {0, 0};
  uint64_t first_update_id = 0;  // of the pending changes
  uint64_t last_update_id = 0;
  uint64_t previous_published_id = 0;  // last update id of the previous publication
  int64_t exchange_ns = 0;             // of the last change
  uint8_t changed = 0;                 // changes since the last publication
  uint8_t publishing = 0;              // the venue lets this book be published
  uint8_t queued = 0;                  // on the changed list

  static constexpr uint8_t kTouchSlots = 16;
  // Prices recorded per side since its last publication (changes beyond a full published
  // side are not: they cannot reach the top D). Above kTouchSlots the side is walked.
  static constexpr uint8_t kWalkSide = kTouchSlots + 1;
  uint8_t touched[2] = {kWalkSide, kWalkSide};
  int64_t touched_price[2][kTouchSlots] = {};

  void touch(uint8_t side, int64_t price) noexcept {
    const uint8_t n = touched[side];
    if (n < kTouchSlots) touched_price[side][n] = price;
    touched[side] = static_cast<uint8_t>(n + (n < kWalkSide ? 1 : 0));
  }
};

class L3BookSet {
 public:
  static constexpr uint32_t kMaxDepth = 256;
  static constexpr std::size_t kMaxBooks = 65'536;

  // writer: the venue's input ring to the engine. depth: levels per side, 1 to 256.
  // ticks: the stamp source for the receipt-to-publication ticks (the TSC by default).
  // Throws std::invalid_argument for a null writer or a depth outside 1..256.
  L3BookSet(RingWriter* writer, uint8_t venue, uint32_t depth, const L3BookConfig& book_cfg,
            TickSource ticks = nullptr);
  ~L3BookSet();
  L3BookSet(const L3BookSet&) = delete;
  L3BookSet& operator=(const L3BookSet&) = delete;

  // Set-up: a new book for the instrument; returns its position. Throws
  // std::invalid_argument beyond 65,536 books.
  uint16_t add_book(uint32_t instrument);

  std::size_t size() const noexcept { return books_.size(); }
  L3BookEntry& entry(uint16_t position) noexcept { return *books_[position]; }
  const L3BookEntry& entry(uint16_t position) const noexcept { return *books_[position]; }
  L3Book& book(uint16_t position) noexcept { return books_[position]->book; }

  // The receive wall time and time-stamp counter of the packet being applied.
  void set_packet(int64_t receive_ns, uint64_t receive_tsc) noexcept {
    packet_receive_ns_ = receive_ns;
    packet_tsc_ = receive_tsc;
  }
  // Enabling a book that changed meanwhile queues it, so what happened while it was
  // held back is published at the next publish_changed.
  void set_publishing(uint16_t position, bool enabled) noexcept;

  // After each successful change of a book: side 0 bid / 1 ask, the price changed, the
  // feed's update id and exchange time.
  void mark_changed(uint16_t position, uint8_t side, int64_t price, uint64_t update_id,
                    int64_t exchange_ns) noexcept {
    L3BookEntry& e = *books_[position];
    if (e.changed == 0) {
      e.first_update_id = update_id;
      e.changed = 1;
    }
    e.last_update_id = update_id;
    e.exchange_ns = exchange_ns;
    if (side <= L3Book::kAsk) {
      const uint32_t n = e.published_count[side];
      if (n == depth_) {
        // Beyond a full published side nothing that changes can reach the top D.
        const int64_t last = e.published[side * depth_ + n - 1].price;
        if (side == L3Book::kBid ? price < last : price > last) return;
      }
      e.touch(side, price);
    }
    if (e.publishing == 0 || e.queued != 0) return;
    queue(position);
  }
  // A whole-book snapshot of these levels (best first, at most depth per side) has just
  // been published for the book: they become its published levels, the changes so far
  // count as published, and the book is published from now on.
  void set_published(uint16_t position, const BookLevel* bids, uint32_t nb, const BookLevel* asks,
                     uint32_t na) noexcept;
  // Every book emptied (L3Book::clear) and back to its state at add_book: nothing
  // published, no pending change, held back; the changed list empty. No allocation.
  void reset() noexcept;

  // One delta event per queued book whose published levels differ; books the ring has
  // no room for stay queued for the next call.
  void publish_changed() noexcept;

  uint32_t depth() const noexcept { return depth_; }
  const std::vector<uint16_t>& changed_list() const noexcept { return changed_; }
  uint64_t events_published() const noexcept { return events_published_; }
  uint64_t levels_published() const noexcept { return levels_published_; }
  uint64_t events_not_published() const noexcept { return events_not_published_; }

 private:
  // Out of line, so that mark_changed, which mostly returns before it, stays small
  // enough to inline into the feed's message path.
  void queue(uint16_t position) noexcept;
  // The side's delta into out and, when its levels are to be walked, its new levels into
  // fresh; returns the number of changes. walked tells which way the side went.
  uint32_t side_changes(L3BookEntry& e, uint8_t side, BookLevel* fresh, uint32_t& fresh_count,
                        BookLevel* out, bool& walked) noexcept;

  RingWriter* writer_;
  uint8_t venue_;
  uint32_t depth_;
  L3BookConfig book_cfg_;
  TickSource ticks_;
  int64_t packet_receive_ns_ = 0;
  uint64_t packet_tsc_ = 0;
  std::vector<std::unique_ptr<L3BookEntry>> books_;
  std::vector<uint16_t> changed_;         // reserved for every book, so queuing never allocates
  std::unique_ptr<BookLevel[]> fresh_;    // 2 x D
  std::unique_ptr<BookLevel[]> changes_;  // 4 x D
  // A patched side's changed levels, kept until its event is out: published rank, total.
  struct Patch {
    uint32_t rank;
    int64_t total;
  };
  Patch patch_[2][L3BookEntry::kTouchSlots];
  uint32_t patch_count_[2] = {0, 0};
  BookEvent head_{};  // of the event being written
  uint64_t events_published_ = 0;
  uint64_t levels_published_ = 0;
  uint64_t events_not_published_ = 0;
};

}  // namespace quovix
