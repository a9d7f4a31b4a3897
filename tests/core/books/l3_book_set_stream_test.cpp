// Seeded random feed streams through an L3BookSet, every published event compared byte
// for byte with a plain model of the publication: std::map books whose best D levels per
// side are gathered in full and compared with what was last published, on every queued
// book, at every publish_changed. The model writes its expected events into a ring of
// the same size, so a ring that runs full refuses the same event on both sides.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "quovix/core/book/l3_book_set.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

constexpr int64_t kStreamTick = 10'000;
constexpr uint8_t kStreamVenue = 9;

// Fake tick clock shared by the set and the model. The set reads it through stream_ticks and the
// model reads it directly, so both compute decode_ticks from the same value as long as nothing
// moves it between the two publish_changed calls.
uint64_t g_stream_ticks = 0;
uint64_t stream_ticks() noexcept { return g_stream_ticks; }

using Levels = std::vector<BookLevel>;

// Strict in both directions: equal prices are not better. mark_changed relies on this, because a
// change at the last published price must still queue the book.
bool better(uint8_t side, int64_t a, int64_t b) { return side == 0 ? a > b : a < b; }

// The publication as a full recompute: every queued book's best D levels against what it
// last published, the changes merged in the side's order.
class ModelSet {
 public:
  struct Order {
    uint8_t side;
    int64_t price;
    int64_t remaining;
  };
  struct Book {
    uint32_t instrument = 0;
    std::unordered_map<uint64_t, Order> orders;
    // Totals sorted by price, so the best bids are read from the back and the best asks from the
    // front. reduce erases a total that reaches 0, which keeps empty levels out of best().
    std::map<int64_t, int64_t> levels[2];  // price -> total
    Levels published[2];
    uint64_t first_id = 0, last_id = 0, prev_id = 0;
    int64_t exchange_ns = 0;
    // changed means there are updates since the last publication, and queued means the book is in
    // changed_. They differ: a book can be changed without being queued when it is held back or
    // the change was too deep.
    bool changed = false, publishing = false, queued = false;
  };

  ModelSet(uint32_t depth, std::size_t ring_bytes)
      : depth_(depth), ring_(std::make_unique<MsgRing>(ring_bytes)) {
    writer_.ring = ring_.get();
  }

  void add_book(uint32_t instrument) {
    books_.emplace_back();
    books_.back().instrument = instrument;
  }
  Book& book(uint16_t pos) { return books_[pos]; }
  MsgRing& ring() { return *ring_; }
  const std::vector<uint16_t>& changed_list() const { return changed_; }
  uint64_t events = 0, levels = 0, not_published = 0;

  void add(uint16_t pos, uint64_t id, uint8_t side, int64_t price, int64_t qty) {
    Book& b = books_[pos];
    b.orders[id] = {side, price, qty};
    b.levels[side][price] += qty;
  }
  // A quantity of 0 or less, or an unknown id, changes nothing, and a larger quantity than the
  // order has left is cut to what is left. The level lookup needs no check because a level's total
  // is the sum of its orders, so a live order implies its level.
  void reduce(uint16_t pos, uint64_t id, int64_t qty) {
    Book& b = books_[pos];
    auto it = b.orders.find(id);
    if (qty <= 0 || it == b.orders.end()) return;
    Order& o = it->second;
    const int64_t take = std::min(qty, o.remaining);
    o.remaining -= take;
    auto lv = b.levels[o.side].find(o.price);
    lv->second -= take;
    if (lv->second == 0) b.levels[o.side].erase(lv);
    if (o.remaining == 0) b.orders.erase(it);
  }

  // The ids and the exchange time are recorded before any early return, so a change that does not
  // queue the book still widens the id range of the next event. first_id moves only on the first
  // change since the last publication.
  void mark_changed(uint16_t pos, uint8_t side, int64_t price, uint64_t id, int64_t ex) {
    Book& b = books_[pos];
    if (!b.changed) {
      b.first_id = id;
      b.changed = true;
    }
    b.last_id = id;
    b.exchange_ns = ex;
    if (!b.publishing || b.queued) return;
    // A price strictly worse than the last one of a full published side cannot enter the best
    // levels on its own. With depth 2 and bids 1000 and 999 published, a change at 990 returns
    // here and one at 999 queues the book. The side <= 1 test keeps an unknown side from indexing
    // published, and such a change queues the book.
    if (side <= 1 && b.published[side].size() == depth_ &&
        better(side, b.published[side].back().price, price)) {
      return;
    }
    b.queued = true;
    changed_.push_back(pos);
  }
  // Enabling queues a book that gathered changes while held back, or they would wait for the next
  // change. Disabling leaves the book in the list, and publish_changed drops it there.
  void set_publishing(uint16_t pos, bool enabled) {
    Book& b = books_[pos];
    b.publishing = enabled;
    if (enabled && b.changed && !b.queued) {
      b.queued = true;
      changed_.push_back(pos);
    }
  }
  // Takes the given levels, cut to the depth, as what the consumer now holds. No event is written
  // and queued is left alone, so a book already in the list is compared with these levels at the
  // next publish_changed.
  void set_published(uint16_t pos, const Levels& bids, const Levels& asks) {
    Book& b = books_[pos];
    b.published[0].assign(bids.begin(), bids.begin() + std::min<std::size_t>(bids.size(), depth_));
    b.published[1].assign(asks.begin(), asks.begin() + std::min<std::size_t>(asks.size(), depth_));
    b.changed = false;
    // The next event names the snapshot's last update as its predecessor, which chains the delta
    // to the snapshot.
    b.prev_id = b.last_id;
    b.publishing = true;
  }
  // Only the instrument survives. publishing goes back to false, so the books are held back until
  // set_publishing or set_published turns them on again.
  void reset() {
    for (Book& b : books_) {
      const uint32_t instrument = b.instrument;
      b = Book{};
      b.instrument = instrument;
    }
    changed_.clear();
  }
  void set_packet(int64_t receive_ns, uint64_t tsc) {
    receive_ns_ = receive_ns;
    tsc_ = tsc;
  }

  Levels best(uint16_t pos, uint8_t side) const {
    const auto& m = books_[pos].levels[side];
    Levels out;
    if (side == 0) {
      for (auto it = m.rbegin(); it != m.rend() && out.size() < depth_; ++it) {
        out.push_back({it->first, it->second});
      }
    } else {
      for (auto it = m.begin(); it != m.end() && out.size() < depth_; ++it) {
        out.push_back({it->first, it->second});
      }
    }
    return out;
  }

  // Walks the queued books in the order they were queued. Each one leaves the list when it is
  // published, disabled or found unchanged, and stays only when the ring has no room for its
  // event.
  void publish_changed() {
    std::vector<uint16_t> keep;
    for (const uint16_t pos : changed_) {
      Book& b = books_[pos];
      if (!b.queued) continue;
      if (!b.publishing) {
        b.queued = false;
        continue;
      }
      Levels now[2] = {best(pos, 0), best(pos, 1)};
      Levels changes[2] = {merge(0, b.published[0], now[0]), merge(1, b.published[1], now[1])};
      const auto nb = static_cast<uint32_t>(changes[0].size());
      const auto na = static_cast<uint32_t>(changes[1].size());
      // The changes cancelled out within the visible depth. The book leaves the list but changed
      // and first_id stay, so the next event's id range also covers these updates.
      if (nb + na == 0) {
        b.queued = false;
        continue;
      }
      uint8_t* out = writer_.reserve(book_event_length(nb + na));
      // published and first_id are left untouched, so the next attempt sends the whole difference
      // from what the consumer last received, including changes made in between.
      if (out == nullptr) {
        ++not_published;
        keep.push_back(pos);
        continue;
      }
      BookEvent head{};
      head.header.type = EventType::BookUpdate;
      head.header.venue = kStreamVenue;
      head.header.instrument = b.instrument;
      head.sequence = b.last_id;
      head.exchange_ns = b.exchange_ns;
      head.receive_ns = receive_ns_;
      head.receive_tsc = tsc_;
      // A tsc of 0 marks a packet without a stamp, which gives 0 ticks instead of the raw clock
      // value.
      head.decode_ticks = tsc_ != 0 ? static_cast<uint32_t>(g_stream_ticks - tsc_) : 0;
      head.first_update_id = b.first_id;
      head.last_update_id = b.last_id;
      head.prev_update_id = b.prev_id;
      write_book_event(out, head, changes[0].data(), nb, changes[1].data(), na);
      writer_.commit();
      ++events;
      levels += nb + na;
      // Stored only after the commit: these lists must equal what the consumer can rebuild from
      // the events, or later differences would start from levels it never got.
      b.published[0] = now[0];
      b.published[1] = now[1];
      b.changed = false;
      b.prev_id = b.last_id;
      b.queued = false;
    }
    // Refused books keep their relative order and come before any book queued later. check_state
    // compares the list itself, so this order matters.
    changed_ = keep;
  }

 private:
  // Every price of either list once, in the side's order: gone as 0, new or changed as now.
  static Levels merge(uint8_t side, const Levels& was, const Levels& now) {
    // Holds pointers into was and now, which both outlive the map. For bids was {100: 5, 99: 2}
    // and now {101: 4, 100: 5}, the walk gives 99 as 0, skips 100 and gives 101 as 4; the reversal
    // below then puts 101 before 99.
    std::map<int64_t, std::pair<const BookLevel*, const BookLevel*>> all;
    for (const BookLevel& l : was) all[l.price].first = &l;
    for (const BookLevel& l : now) all[l.price].second = &l;
    Levels out;
    for (const auto& [price, pair] : all) {
      if (pair.second == nullptr) {
        out.push_back({price, 0});
      } else if (pair.first == nullptr || pair.first->qty != pair.second->qty) {
        out.push_back(*pair.second);
      }
    }
    if (side == 0) std::reverse(out.begin(), out.end());
    return out;
  }

  uint32_t depth_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  std::vector<Book> books_;
  std::vector<uint16_t> changed_;
  int64_t receive_ns_ = 0;
  uint64_t tsc_ = 0;
};

// One configuration of the stream. window, overflow and max_orders go to the book's own
// configuration, and the rest shapes the random traffic and the size of both rings.
struct StreamCase {
  const char* name;
  uint32_t depth;
  uint64_t window;
  uint32_t overflow;
  uint64_t max_orders;
  std::size_t ring_bytes;
  int64_t near;           // offsets from the middle that most orders take
  int publish_per_mille;  // steps that publish
  int steps;
};

// Drives one seeded stream through the set and the model side by side.
class StreamRun {
 public:
  // Both sides get the same depth, ring size, instruments and publishing state. The set holds a
  // pointer to writer_, so writer_.ring is set before the set is built and a StreamRun must stay
  // where it was constructed.
  StreamRun(const StreamCase& c, uint64_t seed)
      : c_(c),
        rng_(seed),
        model_(c.depth, c.ring_bytes),
        ring_(std::make_unique<MsgRing>(c.ring_bytes)) {
    writer_.ring = ring_.get();
    L3BookConfig cfg;
    cfg.tick = kStreamTick;
    cfg.price_window_ticks = c.window;
    cfg.max_orders = c.max_orders;
    cfg.overflow_capacity = c.overflow;
    set_ = std::make_unique<L3BookSet>(&writer_, kStreamVenue, c.depth, cfg, &stream_ticks);
    for (uint16_t i = 0; i < kBooks; ++i) {
      set_->add_book(100 + i);
      model_.add_book(100 + i);
      set_->set_publishing(i, true);
      model_.set_publishing(i, true);
      // Middles in ticks: 10000, 10500 and 11000 for the three books. add lets them drift by at
      // most one tick per call.
      mid_[i] = 10'000 + 500 * i;
    }
  }

  void run() {
    // A failed ASSERT only returns from the helper it is in, so the loop has to look for a fatal
    // failure itself. Otherwise it would go on with the two sides out of step.
    for (int step = 0; step < c_.steps && !testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      one_step();
      check_state();
    }
    // Compares what is still waiting in the rings, which may be a lot if the run ended in a
    // stretch where the consumer was holding.
    drain_and_compare();
  }

 private:
  static constexpr uint16_t kBooks = 3;

  // Both ends are included. Every random choice of a run comes from this one generator, so adding,
  // removing or reordering a call changes the whole stream of a seed.
  int64_t pick(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }

  // A third of the offsets fall within 3 ticks of the best price and the others within near. Then
  // 3 in 100 are replaced by one to eight windows away, to reach prices far outside the book's
  // window, and 1 in 100 by an offset around the depth limit. With a middle of 10000 and offset 0,
  // a bid lands on tick 9999 and an ask on 10001.
  int64_t pick_price(uint16_t pos, uint8_t side) {
    int64_t off = pick(0, 2) == 0 ? pick(0, 3) : pick(0, c_.near);
    const int64_t r = pick(0, 99);
    if (r < 3) off = pick(static_cast<int64_t>(c_.window), static_cast<int64_t>(c_.window) * 8);
    if (r == 3) off = pick(0, static_cast<int64_t>(c_.depth) + 3);
    const int64_t ticks = side == 0 ? mid_[pos] - 1 - off : mid_[pos] + 1 + off;
    // At least one tick, so a far bid offset cannot produce a zero or negative price.
    return std::max<int64_t>(ticks, 1) * kStreamTick;
  }

  // Gives both sides one shared update id and an exchange time derived from it, so an event that
  // carries the wrong update's time shows up in the byte comparison.
  void mark(uint16_t pos, uint8_t side, int64_t price) {
    ++update_;
    const auto ex = static_cast<int64_t>(update_) * 7;
    set_->mark_changed(pos, side, price, update_, ex);
    model_.mark_changed(pos, side, price, update_, ex);
  }

  void add(uint16_t pos) {
    mid_[pos] += pick(-1, 1);
    const auto side = static_cast<uint8_t>(pick(0, 1));
    const int64_t price = pick_price(pos, side);
    const int64_t qty = pick(1, 9) * 100;
    const uint64_t id = next_id_++;
    // The book may refuse an order, for instance when its limits are reached. The model is then
    // not told and nothing is marked, which keeps both sides equal; the id is simply used up.
    if (set_->book(pos).add_order(id, side, price, qty) != L3AddResult::Added) return;
    model_.add(pos, id, side, price, qty);
    live_[pos].push_back(id);
    mark(pos, side, price);
  }

  // As a feed's execute, cancel or delete: the order's side and price, then the change.
  void reduce(uint16_t pos, std::size_t at, int64_t qty) {
    const uint64_t id = live_[pos][at];
    L3Book& b = set_->book(pos);
    const uint32_t index = b.find(id);
    ASSERT_NE(index, kNullHandle);
    // Side, price and the gone flag are read before reduce_order, because the order may no longer
    // exist at this index afterwards.
    const uint8_t side = b.order(index).side();
    const int64_t price = b.order(index).price;
    const int64_t take = std::min(qty, b.order(index).remaining());
    const bool gone = take == b.order(index).remaining();
    b.reduce_order(index, take);
    model_.reduce(pos, id, take);
    if (gone) {
      // The last id takes the freed slot. The order of live ids has no meaning here, since they
      // are picked at random.
      live_[pos][at] = live_[pos].back();
      live_[pos].pop_back();
    }
    // Marked even when take is 0, which queues a book with no difference and exercises the path
    // that publishes nothing.
    mark(pos, side, price);
  }

  void replace(uint16_t pos, std::size_t at) {
    const uint64_t id = live_[pos][at];
    L3Book& b = set_->book(pos);
    const uint32_t index = b.find(id);
    ASSERT_NE(index, kNullHandle);
    const uint8_t side = b.order(index).side();
    // Removes the old order in full and marks it. If the new order is refused below, the replace
    // ends as a plain delete that both sides have already seen.
    reduce(pos, at, b.order(index).remaining());
    const int64_t price = pick_price(pos, side);
    const int64_t qty = pick(1, 9) * 100;
    const uint64_t fresh = next_id_++;
    if (b.add_order(fresh, side, price, qty) != L3AddResult::Added) return;
    model_.add(pos, fresh, side, price, qty);
    live_[pos].push_back(fresh);
    --update_;  // both halves carry the replace's update id
    mark(pos, side, price);
  }

  void one_step() {
    const auto pos = static_cast<uint16_t>(pick(0, kBooks - 1));
    if (pick(0, 999) < c_.publish_per_mille) {
      publish();
      return;
    }
    const int64_t r = pick(0, 999);
    const bool any = !live_[pos].empty();
    // An index is drawn only when there are live orders, since an empty list would ask for the
    // range 0 to -1. Without live orders every draw of r ends in add.
    const auto at =
        any ? static_cast<std::size_t>(pick(0, static_cast<int64_t>(live_[pos].size()) - 1)) : 0;
    if (r < 400 || !any) {
      add(pos);
    } else if (r < 550) {
      reduce(pos, at, pick(0, 4) * 100);  // an execution, sometimes of nothing
    } else if (r < 650) {
      reduce(pos, at, pick(1, 3) * 100);
    } else if (r < 750) {
      reduce(pos, at, INT64_MAX);
    } else if (r < 850) {
      replace(pos, at);
    } else if (r < 960) {
      if (!holding_) drain_and_compare();
    } else if (r < 970) {
      const bool enabled = pick(0, 2) != 0;
      set_->set_publishing(pos, enabled);
      model_.set_publishing(pos, enabled);
    } else if (r < 980) {
      snapshot(pos);
    } else if (r < 985) {
      mark(pos, 2, pick_price(pos, 0));  // a side the set does not know
    } else if (r < 987) {
      set_->reset();
      model_.reset();
      // The orders are gone from both sides, so their ids must not be picked again. next_id_ and
      // update_ keep counting.
      for (auto& ids : live_) ids.clear();
      // Half of the resets leave all books held back, so changes pile up until a later step
      // enables a book or publishes a snapshot for it.
      if (pick(0, 1) == 0) {
        for (uint16_t i = 0; i < kBooks; ++i) {
          set_->set_publishing(i, true);
          model_.set_publishing(i, true);
        }
      }
    } else {
      // Stretches where the consumer takes nothing, until the ring refuses events.
      holding_ = !holding_;
      if (!holding_) drain_and_compare();
    }
  }

  void publish() {
    const bool stamped = pick(0, 3) != 0;
    const int64_t receive_ns = 1'700'000'000'000'000'000 + pick(0, 1'000'000);
    const uint64_t tsc = stamped ? static_cast<uint64_t>(pick(1, 1'000'000)) : 0;
    set_->set_packet(receive_ns, tsc);
    model_.set_packet(receive_ns, tsc);
    // Never below tsc, so the tick difference is between 0 and 5000. It is set before either side
    // publishes and stays still until both are done.
    g_stream_ticks = tsc + static_cast<uint64_t>(pick(0, 5'000));
    set_->publish_changed();
    model_.publish_changed();
    if (!holding_ && pick(0, 1) != 0) drain_and_compare();
  }

  // A whole-book snapshot as a venue publishes one: usually the book's own levels,
  // sometimes levels that differ from them, which the next delta must correct.
  void snapshot(uint16_t pos) {
    Levels bids = model_.best(pos, 0);
    Levels asks = model_.best(pos, 1);
    const int64_t how = pick(0, 3);
    // Altered levels are given to both sides as published while the books keep the true ones. The
    // next publication of this book must then send the last bid's real quantity, or the missing
    // best ask.
    if (how == 1 && !bids.empty()) bids.back().qty += 1;
    if (how == 2 && !asks.empty()) asks.erase(asks.begin());
    set_->set_published(pos, bids.data(), static_cast<uint32_t>(bids.size()), asks.data(),
                        static_cast<uint32_t>(asks.size()));
    model_.set_published(pos, bids, asks);
  }

  void drain_and_compare() {
    for (;;) {
      const uint8_t* got = ring_->front();
      const uint8_t* want = model_.ring().front();
      // Both rings must run empty at the same event: an extra or a missing event on either side
      // fails here.
      ASSERT_EQ(got != nullptr, want != nullptr) << "event " << compared_;
      if (got == nullptr) return;
      uint32_t got_len = 0;
      uint32_t want_len = 0;
      std::memcpy(&got_len, got, 4);
      std::memcpy(&want_len, want, 4);
      // Checked before the memcmp, which reads got_len bytes from both events and could run past
      // the shorter one.
      ASSERT_EQ(got_len, want_len) << "event " << compared_;
      ASSERT_EQ(std::memcmp(got, want, got_len), 0) << "event " << compared_;
      ring_->pop();
      model_.ring().pop();
      ++compared_;
    }
  }

  void check_state() {
    ASSERT_EQ(set_->changed_list(), model_.changed_list());
    ASSERT_EQ(set_->events_published(), model_.events);
    ASSERT_EQ(set_->levels_published(), model_.levels);
    ASSERT_EQ(set_->events_not_published(), model_.not_published);
    for (uint16_t pos = 0; pos < kBooks; ++pos) {
      const L3BookEntry& e = set_->entry(pos);
      ModelSet::Book& m = model_.book(pos);
      ASSERT_EQ(e.publishing != 0, m.publishing) << "book " << pos;
      ASSERT_EQ(e.queued != 0, m.queued) << "book " << pos;
      ASSERT_EQ(e.changed != 0, m.changed) << "book " << pos;
      for (uint8_t side = 0; side < 2; ++side) {
        // The set keeps both sides in one array, with asks starting at the depth: for depth 10,
        // bids use slots 0 to 9 and asks 10 to 19. Only the first published_count entries of a
        // side are read.
        const Levels published(e.published.get() + side * c_.depth,
                               e.published.get() + side * c_.depth + e.published_count[side]);
        ASSERT_EQ(published, m.published[side]) << "book " << pos << " side " << int{side};
      }
    }
  }

 public:
  uint64_t compared() const { return compared_; }
  uint64_t refused() const { return set_->events_not_published(); }

 private:
  StreamCase c_;
  std::mt19937_64 rng_;
  ModelSet model_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  // Declared after writer_ and ring_, so it is destroyed before the writer it points to.
  std::unique_ptr<L3BookSet> set_;
  int64_t mid_[kBooks] = {};
  std::vector<uint64_t> live_[kBooks];
  uint64_t next_id_ = 1;
  uint64_t update_ = 0;
  uint64_t compared_ = 0;
  bool holding_ = false;
};

TEST(L3BookSetStream, EveryEventMatchesAFullRecomputeOfTheBestLevels) {
  // The rings are small for their depth, so held-back stretches fill them. The long-batch cases
  // publish on 12 or 15 steps in 1000 instead of 110, which gathers many changes into one event.
  const StreamCase cases[] = {
      {"depth 1", 1, 64, 8, 256, 512, 6, 110, 30'000},
      {"depth 10, narrow window", 10, 64, 16, 512, 1024, 14, 110, 30'000},
      {"depth 10, levels spread past the depth", 10, 128, 64, 1024, 2048, 40, 110, 30'000},
      {"depth 10, long batches", 10, 128, 64, 1024, 1024, 12, 12, 30'000},
      {"depth 256", 256, 512, 64, 2048, 1 << 14, 300, 110, 12'000},
      {"depth 256, long batches", 256, 512, 64, 2048, 1 << 13, 300, 15, 12'000},
  };
  for (const auto& c : cases) {
    // Summed over the three seeds, so a single seed without a refusal does not fail the case.
    uint64_t refused = 0;
    for (uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      StreamRun run(c, seed);
      run.run();
      if (HasFatalFailure()) return;
      // Guards against a stream that passes because it hardly published anything.
      EXPECT_GT(run.compared(), 200u);
      refused += run.refused();
    }
    // The ring ran full at times, and the refused books went out later.
    EXPECT_GT(refused, 0u) << c.name;
  }
}

}  // namespace
}  // namespace quovix
