/*
 * Runs order requests through the matching engine and checks its reports, results and book state.
 * The random test sends one stream of requests to both the engine and a slow map-based model, then
 * compares report text, counters and the order queues at both instruments after a step. Both sides
 * write their reports through the same recording sink, so the comparison is of plain strings and
 * also covers the order in which reports arrive. The tests after it pin fixed cases by number:
 * edge prices, time in force, self-trade handling, amending, a full order pool, a full side and
 * removal from the id table.
 */
#include "sim/server/matching_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quovix::sim {
namespace {

// The text holds neither side nor instrument nor time, so two orders that differ just there print
// alike. The filled amount is the value at the moment of the call, which is why a fill line shows
// totals that already include that fill.
std::string ord(const BookOrder& o) {
  return "o" + std::to_string(o.order_id) + "/k" + std::to_string(o.client_key) + "/w" + std::to_string(o.owner) +
         "/p" + std::to_string(o.price) + "/q" + std::to_string(o.quantity) + "/f" + std::to_string(o.filled);
}

// Every report as one line, in arrival order.
class RecordingSink final : public MatchingSink {
 public:
  // Tests clear this before the request under test, so that one comparison covers the reports of
  // that request alone.
  std::vector<std::string> events;
  void on_new(const BookOrder& o, uint64_t t) override { events.push_back("new " + ord(o) + " t" + std::to_string(t)); }
  // A reject is printed from the request, not from an order, so it has the client key and owner
  // but no order id. The time is dropped; among the reports, only the new lines carry it.
  void on_reject(const OrderRequest& r, RejectReason c, uint64_t) override {
    events.push_back("reject k" + std::to_string(r.client_key) + " w" + std::to_string(r.owner) + " c" +
                     std::to_string(static_cast<int>(c)));
  }
  void on_cancel(const BookOrder& o, CancelReason r, uint64_t) override {
    events.push_back("cancel " + ord(o) + " r" + std::to_string(static_cast<int>(r)));
  }
  void on_cancel_miss(uint16_t w, uint64_t k, int32_t code, uint64_t) override {
    events.push_back("miss k" + std::to_string(k) + " w" + std::to_string(w) + " c" + std::to_string(code));
  }
  void on_fill(const BookOrder& m, const BookOrder& tk, int64_t p, int64_t q, uint64_t) override {
    events.push_back("fill " + ord(m) + " by " + ord(tk) + " @" + std::to_string(p) + "x" + std::to_string(q));
  }
  // The total is the whole quantity left at the price after the change, not the difference, and 0
  // says the level is gone. Printing the update id makes a skipped or doubled id fail the text
  // comparison.
  void on_level(uint32_t i, uint8_t s, int64_t p, int64_t total, uint64_t u) override {
    events.push_back("level i" + std::to_string(i) + " s" + std::to_string(s) + " @" + std::to_string(p) + " =" +
                     std::to_string(total) + " u" + std::to_string(u));
  }
  void on_trade(uint32_t i, int64_t p, int64_t q, uint8_t s, uint64_t id, uint64_t) override {
    events.push_back("trade i" + std::to_string(i) + " @" + std::to_string(p) + "x" + std::to_string(q) + " s" +
                     std::to_string(s) + " #" + std::to_string(id));
  }
};

// The reference: the same rules over std::map and std::deque, written from the rules alone.
struct RefOrder {
  BookOrder o;
};
// The best bid is the last key and the best ask the first. An emptied deque must be erased from
// its map, because the matching loop and the post-only check take the outermost key as a price
// with orders.
struct RefBook {
  std::map<int64_t, std::deque<BookOrder>> bids, asks;  // both ascending by price
  uint64_t update_id = 0;
};

// Keeps two structures in step: the books hold the orders, and the live map says at which
// instrument, side and price a key rests. A resting order is in both, and each path that removes
// one must erase it from both, or a later cancel would find a key without an order.
class Reference {
 public:
  explicit Reference(uint32_t instruments) : books_(instruments) {}
  std::vector<std::string> ev;
  RecordingSink fmt;  // used only to format lines the same way

  // The order of the checks decides which reason a request with several faults gets: quantity 0
  // together with a key in use is an invalid lot, not a duplicate. The order id is taken after
  // these checks, so a request refused by them uses up no id and returns order id 0.
  SubmitResult submit(const OrderRequest& r, uint64_t t) {
    SubmitResult res;
    auto rej = [&](RejectReason c) {
      fmt.on_reject(r, c, t);
      res.status = static_cast<uint8_t>(c);
      return res;
    };
    if (r.instrument >= books_.size()) return rej(RejectReason::InstrumentDisabled);
    if (r.quantity < 1) return rej(RejectReason::InvalidLot);
    // A market order may carry whatever price the caller left in it, so its price is not checked
    // here and is replaced by 0 below.
    if (r.type != kOrderMarket && r.price < 1) return rej(RejectReason::InvalidTick);
    if (live_.count(key(r.owner, r.client_key))) return rej(RejectReason::DuplicateId);
    RefBook& b = books_[r.instrument];
    auto& opp = r.side == 0 ? b.asks : b.bids;
    // Touching the best price counts as crossing. Against a best ask of 100, a post-only buy at
    // 100 is refused and one at 99 goes on to rest.
    if (r.type == kOrderLimitMaker && !opp.empty()) {
      const int64_t best = r.side == 0 ? opp.begin()->first : opp.rbegin()->first;
      if (r.side == 0 ? r.price >= best : r.price <= best) return rej(RejectReason::PostOnlyWouldCross);
    }
    // The pool limit counts resting orders and applies before matching, so with a full pool even
    // an order that would trade completely is refused.
    if (live_.size() >= kOrderPoolSize) return rej(RejectReason::PoolExhausted);
    BookOrder o{};
    o.order_id = next_id_++;
    o.client_key = r.client_key;
    o.price = r.type == kOrderMarket ? 0 : r.price;
    o.quantity = r.quantity;
    o.time = t;
    o.instrument = r.instrument;
    o.owner = r.owner;
    o.side = r.side;
    o.type = r.type;
    // Market orders become IOC whatever the request said, which also keeps them out of the FOK
    // check below.
    o.time_in_force = r.type == kOrderMarket ? kTifIoc : r.time_in_force;
    fmt.on_new(o, t);
    res.order_id = o.order_id;
    auto cross = [&](int64_t p) { return o.type == kOrderMarket || (o.side == 0 ? o.price >= p : o.price <= p); };
    // Self-trade prevention applies to owner 1 alone; orders of owner 0 trade with each other.
    const bool stp = r.owner == 1;
    // Liquidity is summed before anything in the book changes, so a refused FOK leaves the makers
    // untouched. Own makers do not count where they would be expired instead of traded: own 5 and
    // foreign 3 at 100 give 3 for a buy of 5, and the order is cancelled. Its new report and order
    // id have been used by then.
    if (o.time_in_force == kTifFok) {
      int64_t sum = 0;
      auto add = [&](const std::deque<BookOrder>& q) {
        for (const auto& m : q) if (!(stp && m.owner == o.owner)) sum += m.quantity - m.filled;
      };
      if (o.side == 0) { for (auto it = opp.begin(); it != opp.end() && cross(it->first); ++it) add(it->second); }
      else { for (auto it = opp.rbegin(); it != opp.rend() && cross(it->first); ++it) add(it->second); }
      if (sum < o.quantity) {
        fmt.on_cancel(o, CancelReason::FokUnfillable, t);
        return res;
      }
    }
    const uint8_t oside = o.side == 0 ? 1 : 0;
    if (o.type != kOrderLimitMaker) {
      // Each pass handles one price, from the best outwards, and ends when the taker is full, the
      // side is empty or the next price no longer crosses.
      while (o.quantity - o.filled > 0 && !opp.empty()) {
        auto it = o.side == 0 ? opp.begin() : std::prev(opp.end());
        const int64_t p = it->first;
        if (!cross(p)) break;
        auto& q = it->second;
        for (auto m = q.begin(); m != q.end() && o.quantity - o.filled > 0;) {
          // An own maker is taken out without a trade and the taker's remainder stays as it was,
          // so the taker goes on to the next maker in the queue.
          if (stp && m->owner == o.owner) {
            fmt.on_cancel(*m, CancelReason::SelfTrade, t);
            live_.erase(key(m->owner, m->client_key));
            m = q.erase(m);
            continue;
          }
          // Both remainders are at least 1 here, so each trade makes progress. A taker of 8 that
          // meets a maker of 5 with 2 filled takes 3 and carries 5 on.
          const int64_t x = std::min(o.quantity - o.filled, m->quantity - m->filled);
          m->filled += x;
          o.filled += x;
          // Both filled amounts are raised first, so that the report shows the state after the
          // fill. The price is the maker's level, not the taker's limit.
          fmt.on_fill(*m, o, p, x, t);
          fmt.on_trade(o.instrument, p, x, o.side, next_trade_++, t);
          if (m->filled == m->quantity) {
            live_.erase(key(m->owner, m->client_key));
            m = q.erase(m);
          } else {
            ++m;
          }
        }
        // One update id and one level report cover everything done at this price. With two resting
        // orders (ids 1 and 2), a taker that expires one and trades the other still yields just id
        // 3.
        ++b.update_id;
        fmt.on_level(o.instrument, oside, p, q.empty() ? 0 : total(q), b.update_id);
        // Erasing the level destroys the deque that q refers to, so it has to come after the level
        // report.
        if (q.empty()) opp.erase(it);
      }
    }
    res.filled = o.filled;
    if (o.quantity == o.filled) return res;
    // A FOK order that passed the sum check has filled completely and returned above, so what
    // arrives here is a market or IOC remainder.
    if (o.type == kOrderMarket || o.time_in_force != kTifGtc) {
      fmt.on_cancel(o, o.type == kOrderMarket ? CancelReason::MarketRemainder : CancelReason::IocRemainder, t);
      return res;
    }
    auto& own = o.side == 0 ? b.bids : b.asks;
    // A full side refuses a new price but still takes orders at prices it already has. The new
    // report has gone out by now, so the result keeps its order id and any filled amount beside
    // status 64.
    if (!own.count(o.price) && own.size() >= kMaxBookLevels) {
      fmt.on_reject(r, RejectReason::VenueReject, t);
      res.status = 64;
      return res;
    }
    // Appending gives time priority, since matching takes makers from the front of the deque.
    own[o.price].push_back(o);
    live_[key(o.owner, o.client_key)] = {o.instrument, o.side, o.price};
    ++b.update_id;
    fmt.on_level(o.instrument, o.side, o.price, total(own[o.price]), b.update_id);
    res.resting = o.quantity - o.filled;
    return res;
  }

  bool cancel(uint16_t w, uint64_t k, uint64_t t) {
    auto it = live_.find(key(w, k));
    if (it == live_.end()) {
      fmt.on_cancel_miss(w, k, -1, t);
      return false;
    }
    // Copied because the erase on the next line invalidates the iterator.
    const Where where = it->second;
    live_.erase(it);
    RefBook& b = books_[where.instrument];
    auto& side = where.side == 0 ? b.bids : b.asks;
    auto& q = side[where.price];
    for (auto m = q.begin(); m != q.end(); ++m) {
      if (m->owner == w && m->client_key == k) {
        // The copy outlives the erase and feeds the cancel report, which comes after the level
        // report. That sequence is part of what the random test compares.
        BookOrder o = *m;
        q.erase(m);
        ++b.update_id;
        fmt.on_level(where.instrument, where.side, where.price, q.empty() ? 0 : total(q), b.update_id);
        if (q.empty()) side.erase(where.price);
        fmt.on_cancel(o, CancelReason::Requested, t);
        return true;
      }
    }
    ADD_FAILURE() << "reference lost an order";
    return false;
  }

  // Replaces the order inside its deque, so it keeps its place in the queue while it gets a new
  // id, key and time. The new quantity is the remaining amount and filled restarts at 0. Neither
  // the price nor the new key is checked here; the random test passes the resting price and a key
  // not used before.
  uint8_t amend(uint16_t w, uint64_t k, uint64_t nk, int64_t price, int64_t rem, uint64_t t) {
    auto it = live_.find(key(w, k));
    if (it == live_.end()) {
      fmt.on_cancel_miss(w, k, -1, t);
      // The miss names the old key and the reject the new one, as a caller waiting for either
      // would need.
      OrderRequest r;
      r.owner = w;
      r.client_key = nk;
      fmt.on_reject(r, RejectReason::VenueUnknownOrder, t);
      return 68;
    }
    const Where where = it->second;
    RefBook& b = books_[where.instrument];
    auto& q = (where.side == 0 ? b.bids : b.asks)[where.price];
    for (auto& m : q) {
      if (m.owner != w || m.client_key != k) continue;
      const int64_t old = m.quantity - m.filled;
      fmt.on_cancel(m, CancelReason::Amended, t);
      // The old key goes before the new one is stored. The other way round, a new key equal to the
      // old would be erased again.
      live_.erase(it);
      m.order_id = next_id_++;
      m.client_key = nk;
      m.quantity = rem;
      m.filled = 0;
      m.time = t;
      live_[key(w, nk)] = where;
      // The level is reported just when its total moves. Cutting the first of two orders of 10 to
      // 4 gives one report with total 14, between the cancel and the new report.
      if (rem != old) {
        ++b.update_id;
        fmt.on_level(where.instrument, where.side, price, total(q), b.update_id);
      }
      fmt.on_new(m, t);
      return 0;
    }
    ADD_FAILURE() << "reference lost an order";
    return 68;
  }

  // A random live order (owner, key, price, remaining), or false.
  bool pick(std::mt19937_64& rng, uint16_t& w, uint64_t& k, int64_t& price, int64_t& rem) {
    if (live_.empty()) return false;
    auto it = live_.begin();
    std::advance(it, static_cast<long>(rng() % live_.size()));
    // Undoes the packing of the map key, with the owner in the top 16 bits and the client key in
    // the low 48. It has to follow the layout that id_key produces.
    w = static_cast<uint16_t>(it->first >> 48);
    k = it->first & 0xFFFF'FFFF'FFFFull;
    price = it->second.price;
    RefBook& b = books_[it->second.instrument];
    for (const auto& m : (it->second.side == 0 ? b.bids : b.asks)[price]) {
      if (m.owner == w && m.client_key == k) rem = m.quantity - m.filled;
    }
    return true;
  }

  // Compares the engine's arrays and linked queues with the model. An ASSERT returns from this
  // function alone, so the caller wraps it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void expect_same_book(const OrderBook& eng, uint32_t instrument) const {
    const RefBook& b = books_[instrument];
    const InstrumentBook& e = eng.book(instrument);
    EXPECT_EQ(e.update_id, b.update_id);
    for (int s = 0; s < 2; ++s) {
      const auto& ref = s == 0 ? b.bids : b.asks;
      const BookSide& side = s == 0 ? e.bids : e.asks;
      ASSERT_EQ(side.count, ref.size()) << "side " << s;
      // Best last: bids ascending, asks descending.
      std::vector<std::pair<int64_t, const std::deque<BookOrder>*>> want;
      // Holds pointers into the model's deques instead of copies; nothing changes the model while
      // they are in use.
      for (const auto& [p, q] : ref) want.emplace_back(p, &q);
      if (s == 1) std::reverse(want.begin(), want.end());
      for (uint32_t i = 0; i < side.count; ++i) {
        const PriceLevel& l = side.levels[i];
        ASSERT_EQ(l.price, want[i].first);
        ASSERT_EQ(l.count, static_cast<int32_t>(want[i].second->size()));
        ASSERT_EQ(l.total, total(*want[i].second));
        // Follows the queue from the head and checks both link directions: each order must point
        // back to the slot visited before it, the last must have no successor, and the tail must
        // be the last slot visited.
        uint32_t slot = l.head;
        uint32_t prev = kNoSlot;
        for (const BookOrder& m : *want[i].second) {
          ASSERT_NE(slot, kNoSlot);
          const BookOrder& got = eng.order(slot);
          ASSERT_EQ(ord(got), ord(m));
          ASSERT_EQ(got.prev, prev);
          prev = slot;
          slot = got.next;
        }
        ASSERT_EQ(slot, kNoSlot);
        ASSERT_EQ(l.tail, prev);
      }
    }
  }
  std::size_t live() const { return live_.size(); }

 private:
  struct Where {
    uint32_t instrument;
    uint8_t side;
    int64_t price;
  };
  // Uses the engine's own key function, so both sides agree on which pairs of owner and client key
  // count as the same order.
  static uint64_t key(uint16_t w, uint64_t k) { return OrderBook::id_key(w, k); }
  static int64_t total(const std::deque<BookOrder>& q) {
    int64_t s = 0;
    for (const auto& m : q) s += m.quantity - m.filled;
    return s;
  }
  std::vector<RefBook> books_;
  std::map<uint64_t, Where> live_;
  uint64_t next_id_ = 1;
  uint64_t next_trade_ = 1;
};

// The seed differs from run to run and is put in the trace, so that a failing stream can be
// repeated by setting it here.
TEST(MatchingEngine, RandomStreamMatchesReference) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  RecordingSink sink;
  auto eng = std::make_unique<OrderBook>(2, &sink);
  Reference ref(2);
  // Keys for amended orders start far above the 0 to 299 used by submits, so they cannot clash
  // with a live key. A cancel reaches such orders through pick.
  uint64_t fresh = 1'000'000;
  for (int step = 0; step < 20'000; ++step) {
    sink.events.clear();
    ref.fmt.events.clear();
    const uint64_t t = static_cast<uint64_t>(step) + 1;
    const int op = static_cast<int>(rng() % 10);
    if (op < 7) {
      OrderRequest r;
      r.owner = static_cast<uint16_t>(rng() % 2);
      r.client_key = rng() % 300;
      r.instrument = static_cast<uint32_t>(rng() % 2);
      r.side = static_cast<uint8_t>(rng() % 2);
      const int kind = static_cast<int>(rng() % 8);  // 0-3 GTC, 4 market, 5 IOC, 6 FOK, 7 post-only
      r.type = kind == 4 ? kOrderMarket : kind == 7 ? kOrderLimitMaker : kOrderLimit;
      r.time_in_force = kind == 5 ? kTifIoc : kind == 6 ? kTifFok : kTifGtc;
      // Both sides draw from 980 to 1020, so many orders cross. Market orders keep this price too,
      // which checks that it is ignored.
      r.price = 1000 + static_cast<int64_t>(rng() % 41) - 20;
      r.quantity = 1 + static_cast<int64_t>(rng() % 12);
      if (rng() % 200 == 0) r.quantity = 0;
      const SubmitResult got = eng->submit(r, t);
      const SubmitResult want = ref.submit(r, t);
      ASSERT_EQ(got.order_id, want.order_id) << step;
      ASSERT_EQ(got.status, want.status) << step;
      ASSERT_EQ(got.filled, want.filled) << step;
      ASSERT_EQ(got.resting, want.resting) << step;
    } else if (op < 9) {
      uint16_t w = static_cast<uint16_t>(rng() % 2);
      uint64_t k = rng() % 300;
      int64_t p = 0, rem = 0;
      // Three cancels in four aim at a live order. The rest keep the random key and often miss,
      // which covers the miss report.
      if (rng() % 4 != 0) ref.pick(rng, w, k, p, rem);
      ASSERT_EQ(eng->cancel(w, k, t), ref.cancel(w, k, t)) << step;
    } else {
      uint16_t w = 0;
      uint64_t k = 0;
      int64_t p = 0, rem = 0;
      if (!ref.pick(rng, w, k, p, rem) || rem < 2) continue;
      // Gives 1 to rem - 1, so an amendment here strictly reduces the order: with 5 remaining it
      // is 1 to 4. A remainder of 1 cannot be reduced and was skipped above.
      const int64_t nrem = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(rem - 1));
      const uint64_t nk = fresh++;
      ASSERT_EQ(eng->amend(w, k, nk, p, nrem, t), ref.amend(w, k, nk, p, nrem, t)) << step;
    }
    ASSERT_EQ(sink.events, ref.fmt.events) << "step " << step;
    ASSERT_EQ(eng->live_count(), ref.live()) << step;
    // The id table must hold as many entries as there are resting orders, so an entry left behind
    // by a fill, cancel or amendment shows up at once.
    ASSERT_EQ(eng->id_entries(), ref.live()) << step;
    for (uint32_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(ref.expect_same_book(*eng, i)) << step;
  }
}

OrderRequest limit(uint16_t w, uint64_t k, uint8_t side, int64_t px, int64_t q, uint8_t tif = kTifGtc,
                   uint8_t type = kOrderLimit) {
  OrderRequest r;
  r.owner = w;
  r.client_key = k;
  r.side = side;
  r.type = type;
  r.time_in_force = tif;
  r.price = px;
  r.quantity = q;
  return r;
}

struct EdgeCase {
  const char* name;
  std::vector<OrderRequest> setup;  // resting orders, all accepted
  OrderRequest order;
  SubmitResult want;
  // Reports before these are not compared, so a case lists just the ending that matters to it.
  std::vector<std::string> tail;  // the last reports of the order, in order
};

TEST(MatchingEngine, EdgeCases) {
  // The expected result reads order id, status, filled, resting. Setup orders use the ids from 1,
  // so the order under test gets the setup count plus 1, or 0 if refused. Each setup order also
  // raises the update id by one: in the FOK case over two levels the setup ends at 2, clearing 100
  // gives 3 and clearing 101 gives 4.
  const std::vector<EdgeCase> cases = {
      {"buy at the best ask trades", {limit(0, 1, 1, 100, 5)}, limit(0, 2, 0, 100, 5), {2, 0, 5, 0},
       {"trade i0 @100x5 s0 #1", "level i0 s1 @100 =0 u2"}},
      {"buy one tick lower rests", {limit(0, 1, 1, 100, 5)}, limit(0, 2, 0, 99, 5), {2, 0, 0, 5},
       {"level i0 s0 @99 =5 u2"}},
      {"post-only at the best ask", {limit(0, 1, 1, 100, 5)}, limit(0, 2, 0, 100, 5, kTifGtc, kOrderLimitMaker),
       {0, 65, 0, 0}, {"reject k2 w0 c65"}},
      {"post-only below rests", {limit(0, 1, 1, 100, 5)}, limit(0, 2, 0, 99, 5, kTifGtc, kOrderLimitMaker),
       {2, 0, 0, 5}, {"level i0 s0 @99 =5 u2"}},
      {"market on empty side", {}, limit(0, 2, 0, 0, 5, kTifGtc, kOrderMarket), {1, 0, 0, 0},
       {"new o1/k2/w0/p0/q5/f0 t7", "cancel o1/k2/w0/p0/q5/f0 r4"}},
      {"FOK short of liquidity", {limit(0, 1, 1, 100, 3)}, limit(0, 2, 0, 100, 5, kTifFok), {2, 0, 0, 0},
       {"new o2/k2/w0/p100/q5/f0 t7", "cancel o2/k2/w0/p100/q5/f0 r3"}},
      {"FOK ignores own orders STP would expire", {limit(1, 1, 1, 100, 5), limit(0, 3, 1, 100, 3)},
       limit(1, 2, 0, 100, 5, kTifFok), {3, 0, 0, 0}, {"cancel o3/k2/w1/p100/q5/f0 r3"}},
      {"FOK fills completely", {limit(0, 1, 1, 100, 3), limit(0, 3, 1, 101, 2)}, limit(0, 2, 0, 101, 5, kTifFok),
       {3, 0, 5, 0}, {"trade i0 @101x2 s0 #2", "level i0 s1 @101 =0 u4"}},
      {"STP expires own maker, trades the next",
       {limit(1, 1, 1, 100, 5), limit(0, 3, 1, 100, 2)}, limit(1, 2, 0, 100, 2), {3, 0, 2, 0},
       {"cancel o1/k1/w1/p100/q5/f0 r5", "fill o2/k3/w0/p100/q2/f2 by o3/k2/w1/p100/q2/f2 @100x2",
        "trade i0 @100x2 s0 #1", "level i0 s1 @100 =0 u3"}},
      {"owner 0 trades with owner 0", {limit(0, 1, 1, 100, 5)}, limit(0, 2, 0, 100, 2), {2, 0, 2, 0},
       {"trade i0 @100x2 s0 #1", "level i0 s1 @100 =3 u2"}},
      {"same key twice", {limit(0, 1, 1, 100, 5)}, limit(0, 1, 0, 90, 5), {0, 35, 0, 0}, {"reject k1 w0 c35"}},
      {"same key other owner", {limit(0, 1, 1, 100, 5)}, limit(1, 1, 0, 90, 5), {2, 0, 0, 5},
       {"level i0 s0 @90 =5 u2"}},
      {"zero quantity", {}, limit(0, 1, 0, 90, 0), {0, 5, 0, 0}, {"reject k1 w0 c5"}},
      {"zero price", {}, limit(0, 1, 0, 0, 1), {0, 4, 0, 0}, {"reject k1 w0 c4"}},
      {"IOC remainder", {limit(0, 1, 1, 100, 2)}, limit(0, 2, 0, 100, 5, kTifIoc), {2, 0, 2, 0},
       {"level i0 s1 @100 =0 u2", "cancel o2/k2/w0/p100/q5/f2 r2"}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    auto eng = std::make_unique<OrderBook>(1, &sink);
    for (const OrderRequest& r : c.setup) ASSERT_EQ(eng->submit(r, 1).status, 0);
    sink.events.clear();
    const SubmitResult got = eng->submit(c.order, 7);
    EXPECT_EQ(got.order_id, c.want.order_id);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.filled, c.want.filled);
    EXPECT_EQ(got.resting, c.want.resting);
    // Must stop the test on failure, since with fewer reports than expected the iterator below
    // would start before the vector.
    ASSERT_GE(sink.events.size(), c.tail.size());
    const std::vector<std::string> tail(sink.events.end() - static_cast<long>(c.tail.size()), sink.events.end());
    EXPECT_EQ(tail, c.tail);
  }
  {
    SCOPED_TRACE("instrument out of range");
    RecordingSink sink;
    OrderBook eng(1, &sink);
    OrderRequest r = limit(0, 1, 0, 10, 1);
    // With one instrument the sole valid index is 0, so 1 is the first value out of range.
    r.instrument = 1;
    EXPECT_EQ(eng.submit(r, 1).status, 3);
    EXPECT_EQ(sink.events, std::vector<std::string>{"reject k1 w0 c3"});
  }
}

TEST(MatchingEngine, PartiallyFilledMakerKeepsItsPlace) {
  RecordingSink sink;
  auto eng = std::make_unique<OrderBook>(1, &sink);
  eng->submit(limit(0, 1, 1, 100, 5), 1);
  eng->submit(limit(0, 2, 1, 100, 5), 2);
  eng->submit(limit(0, 3, 0, 100, 2), 3);
  const PriceLevel& l = eng->book(0).asks.levels[0];
  EXPECT_EQ(eng->order(l.head).client_key, 1u);
  EXPECT_EQ(eng->order(l.head).filled, 2);
  // The first ask has 3 left and the second 5. The buy of 8 that follows clears both, which frees
  // key 1 for the last submit.
  EXPECT_EQ(l.total, 8);
  // A key is free again once its order is gone.
  eng->submit(limit(0, 4, 0, 100, 8), 4);
  EXPECT_EQ(eng->submit(limit(0, 1, 1, 100, 1), 5).status, 0);
}

TEST(MatchingEngine, AmendKeepsQueuePlace) {
  RecordingSink sink;
  auto eng = std::make_unique<OrderBook>(1, &sink);
  eng->submit(limit(0, 1, 0, 100, 10), 1);
  eng->submit(limit(0, 2, 0, 100, 10), 2);
  sink.events.clear();
  // The arguments are owner, old key, new key, price, new remaining quantity and time.
  EXPECT_EQ(eng->amend(0, 1, 9, 100, 4, 3), 0);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"cancel o1/k1/w0/p100/q10/f0 r1", "level i0 s0 @100 =14 u3",
                                                   "new o3/k9/w0/p100/q4/f0 t3"}));
  const PriceLevel& l = eng->book(0).bids.levels[0];
  EXPECT_EQ(eng->order(l.head).client_key, 9u);
  EXPECT_EQ(eng->find(0, 1), kNoSlot);
  EXPECT_NE(eng->find(0, 9), kNoSlot);
  sink.events.clear();
  EXPECT_EQ(eng->amend(0, 1, 10, 100, 2, 4), 68);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"miss k1 w0 c-1", "reject k10 w0 c68"}));
}

TEST(MatchingEngine, PoolOf65536Orders) {
  auto eng = std::make_unique<OrderBook>(1, nullptr);
  for (uint64_t k = 0; k < kOrderPoolSize; ++k) {
    // 32 levels, all bids.
    ASSERT_EQ(eng->submit(limit(0, k, 0, 1 + static_cast<int64_t>(k % 32), 1), k).status, 0) << k;
  }
  EXPECT_EQ(eng->live_count(), kOrderPoolSize);
  EXPECT_EQ(eng->book(0).bids.count, 32u);
  // Price 5 already has a level, so it is the full pool and not the level limit that refuses this
  // order. One cancel then makes room for exactly one more.
  EXPECT_EQ(eng->submit(limit(0, 1'000'000, 0, 5, 1), 1).status, 32);
  ASSERT_TRUE(eng->cancel(0, 12'345, 2));
  EXPECT_EQ(eng->submit(limit(0, 1'000'000, 0, 5, 1), 3).status, 0);
  EXPECT_EQ(eng->submit(limit(0, 1'000'001, 0, 5, 1), 3).status, 32);
}

TEST(MatchingEngine, SideOf2048Levels) {
  RecordingSink sink;
  auto eng = std::make_unique<OrderBook>(1, &sink);
  // Inserted in random price order, so levels also go into the middle of the side.
  std::vector<int64_t> prices;
  // Even prices alone leave a gap at each odd one. Later 1001 needs a level of its own and is
  // refused, while 1000 joins an existing level and is accepted.
  for (int64_t p = 1; p <= kMaxBookLevels; ++p) prices.push_back(p * 2);
  std::mt19937_64 rng(5);
  std::shuffle(prices.begin(), prices.end(), rng);
  uint64_t k = 0;
  for (int64_t p : prices) ASSERT_EQ(eng->submit(limit(0, k++, 1, p, 1), 1).status, 0);
  const BookSide& asks = eng->book(0).asks;
  ASSERT_EQ(asks.count, kMaxBookLevels);
  for (uint32_t i = 1; i < asks.count; ++i) ASSERT_GT(asks.levels[i - 1].price, asks.levels[i].price);
  sink.events.clear();
  const SubmitResult r = eng->submit(limit(0, k++, 1, 1001, 1), 2);
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.resting, 0);
  ASSERT_EQ(sink.events.size(), 2u);
  // With position 0, rfind tests for a prefix. The order is announced first and refused when it
  // cannot rest.
  EXPECT_EQ(sink.events[0].rfind("new ", 0), 0u);
  EXPECT_EQ(sink.events[1], "reject k" + std::to_string(k - 1) + " w0 c64");
  EXPECT_EQ(eng->find(0, k - 1), kNoSlot);
  EXPECT_EQ(eng->submit(limit(0, k++, 1, 1000, 1), 3).status, 0);
  EXPECT_EQ(eng->book(0).asks.count, kMaxBookLevels);
}

TEST(MatchingEngine, BackwardShiftKeepsChainFindable) {
  // Keys whose home slot is the same, so they form one probe chain.
  const uint32_t home = OrderBook::home_slot(OrderBook::id_key(0, 1));
  std::vector<uint64_t> keys{1};
  for (uint64_t k = 2; keys.size() < 6; ++k) {
    if (OrderBook::home_slot(OrderBook::id_key(0, k)) == home) keys.push_back(k);
  }
  // Removes each position of the chain in turn, with a new engine each time. A lookup that stops
  // at the first empty slot would lose the later keys if removal left a hole, so the other five
  // must still be found and the removed one must not.
  for (std::size_t gone = 0; gone < keys.size(); ++gone) {
    SCOPED_TRACE(gone);
    auto eng = std::make_unique<OrderBook>(1, nullptr);
    for (uint64_t k : keys) ASSERT_EQ(eng->submit(limit(0, k, 0, 10, 1), 1).status, 0);
    ASSERT_TRUE(eng->cancel(0, keys[gone], 2));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(eng->find(0, keys[i]) == kNoSlot, i == gone) << i;
    }
    EXPECT_EQ(eng->id_entries(), keys.size() - 1);
  }
}

TEST(MatchingEngine, IdTableIsOneAligned2MiBMapping) {
  OrderBook eng(1, nullptr);
  // 2 << 20 is 2,097,152 bytes, and both the start address and the length are held to it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(eng.id_table_memory()) % (std::size_t{2} << 20), 0u);
  EXPECT_EQ(eng.id_table_mapped_bytes(), std::size_t{2} << 20);
}

}  // namespace
}  // namespace quovix::sim
