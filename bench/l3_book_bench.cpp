// The level-3 book against the usual alternative: a std::map of price levels per side
// (each with its orders in a std::list, for queue position) and a std::unordered_map from
// order id to order. Both apply the same ITCH-like stream: adds near the touch, executions
// of the touch's first order, deletes at the touch and of stale orders elsewhere, a few far
// adds, and jumps of the market that move the touch out of the window (recentres).
//
// Apply: operations per second, with the order pool at the venue's default size and sized
// to this stream. Batch: 32 operations as one packet, then the level-2 delta publication
// onto a ring, at depths 10 and 256; the baseline gathers its best levels by walking its
// maps and publishes through the same diff and event writer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/book/l3_book.hpp"
#include "quovix/core/book/l3_book_set.hpp"
#include "quovix/core/msg_ring.hpp"

// Every allocation of the program is counted, so each benchmark can report its own.

namespace {

using quovix::BookLevel;
using quovix::L3Book;

constexpr int64_t kTick = 10'000;  // 0.0001
constexpr int64_t kLot = 100'000'000;
constexpr std::size_t kStreamOps = 100'000;
constexpr std::size_t kTargetOrders = 4'000;
constexpr int kBatch = 32;

enum class Kind : uint8_t { Add, Reduce };

struct Op {
  Kind kind;
  uint8_t side;
  uint64_t id;
  int64_t price;
  int64_t qty;
};

// A seeded stream that ends with an empty book, so it can be replayed in a loop.
std::vector<Op> make_stream() {
  std::mt19937_64 rng(7);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  struct Live {
    uint8_t side;
    int64_t price;
    int64_t qty;
  };
  std::unordered_map<uint64_t, Live> live;
  std::vector<uint64_t> ids;  // live ids, for stale deletes
  std::unordered_map<uint64_t, std::size_t> id_at;
  std::map<int64_t, std::list<uint64_t>> levels[2];
  std::vector<Op> ops;
  ops.reserve(kStreamOps + kTargetOrders * 2);
  uint64_t next_id = 1;
  int64_t mid = 1'500'000;  // $150.0000 in ticks

  auto remove = [&](uint64_t id, int64_t qty) {
    Live& o = live.at(id);
    ops.push_back({Kind::Reduce, o.side, id, o.price, qty});
    o.qty -= qty;
    if (o.qty > 0) return;
    auto& lv = levels[o.side][o.price];
    lv.remove(id);
    if (lv.empty()) levels[o.side].erase(o.price);
    live.erase(id);
    const std::size_t at = id_at.at(id);
    ids[at] = ids.back();
    id_at[ids[at]] = at;
    ids.pop_back();
    id_at.erase(id);
  };

  auto best = [&](uint8_t side) -> const std::list<uint64_t>& {
    return side == L3Book::kBid ? levels[side].rbegin()->second : levels[side].begin()->second;
  };
  // The orders a move of the market to mid has traded through.
  auto sweep = [&] {
    while (!levels[L3Book::kAsk].empty() && levels[L3Book::kAsk].begin()->first <= mid * kTick) {
      const uint64_t id = best(L3Book::kAsk).front();
      remove(id, live.at(id).qty);
    }
    while (!levels[L3Book::kBid].empty() && levels[L3Book::kBid].rbegin()->first >= mid * kTick) {
      const uint64_t id = best(L3Book::kBid).front();
      remove(id, live.at(id).qty);
    }
  };

  while (ops.size() < kStreamOps) {
    if (ops.size() % 10'000 == 9'999) {
      mid += uniform(0, 1) ? 40'000 : -40'000;  // beyond half the window: the touch leaves it
      sweep();
    }
    mid += uniform(-1, 1);
    const int64_t r = uniform(0, 99);
    if (live.size() < kTargetOrders / 2 || (r < 48 && live.size() < kTargetOrders * 2)) {
      const auto side = static_cast<uint8_t>(uniform(0, 1));
      int64_t offset = uniform(0, 2) == 0 ? uniform(0, 3) : uniform(1, 40);
      if (uniform(0, 49) == 0) offset = uniform(1'000, 60'000);  // far from the touch
      int64_t price = (side == L3Book::kBid ? mid - offset - 1 : mid + offset + 1) * kTick;
      // Never across the other side: a crossing order would have traded.
      const uint8_t other = side ^ 1;
      if (!levels[other].empty()) {
        const int64_t touch =
            side == L3Book::kBid ? levels[other].begin()->first : levels[other].rbegin()->first;
        if (side == L3Book::kBid && price >= touch) price = touch - kTick;
        if (side == L3Book::kAsk && price <= touch) price = touch + kTick;
      }
      const int64_t qty = uniform(1, 10) * 100 * kLot;
      const uint64_t id = next_id++;
      ops.push_back({Kind::Add, side, id, price, qty});
      live[id] = {side, price, qty};
      id_at[id] = ids.size();
      ids.push_back(id);
      levels[side][price].push_back(id);
    } else if (r < 75) {
      // An execution of the first order at one side's touch.
      const auto side = static_cast<uint8_t>(uniform(0, 1));
      if (levels[side].empty()) continue;
      const uint64_t id = best(side).front();
      remove(id, std::min(live.at(id).qty, uniform(1, 5) * 100 * kLot));
    } else if (r < 92) {
      // A delete at the touch.
      const auto side = static_cast<uint8_t>(uniform(0, 1));
      if (levels[side].empty()) continue;
      const uint64_t id = best(side).back();
      remove(id, live.at(id).qty);
    } else {
      // A stale order anywhere.
      const uint64_t id =
          ids[static_cast<std::size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))];
      remove(id, live.at(id).qty);
    }
  }
  while (!ids.empty()) remove(ids.back(), live.at(ids.back()).qty);
  return ops;
}

const std::vector<Op>& stream() {
  static const std::vector<Op> s = make_stream();
  return s;
}

// The Nasdaq venue's books, with max_orders at its default (262,144) or sized to the
// stream (about 8,000 live orders at most).
quovix::L3BookConfig book_config(uint64_t max_orders) {
  quovix::L3BookConfig cfg;
  cfg.tick = kTick;
  cfg.price_window_ticks = 65'536;
  cfg.max_orders = max_orders;
  cfg.overflow_capacity = 1'024;
  return cfg;
}

// The baseline book.
class MapBook {
 public:
  struct Level {
    int64_t total = 0;
    std::list<uint64_t> fifo;
  };
  struct Order {
    uint8_t side;
    int64_t price;
    int64_t qty;
    std::list<uint64_t>::iterator at;
  };

  void add(uint64_t id, uint8_t side, int64_t price, int64_t qty) {
    Level& lv = side == L3Book::kBid ? bids_[price] : asks_[price];
    lv.fifo.push_back(id);
    lv.total += qty;
    orders_.emplace(id, Order{side, price, qty, std::prev(lv.fifo.end())});
  }
  void reduce(uint64_t id, int64_t qty) {
    auto it = orders_.find(id);
    if (it == orders_.end()) return;
    Order& o = it->second;
    const int64_t take = std::min(qty, o.qty);
    o.qty -= take;
    if (o.side == L3Book::kBid) {
      reduce_level(bids_, o, take);
    } else {
      reduce_level(asks_, o, take);
    }
    if (o.qty <= 0) orders_.erase(it);
  }
  template <class Side>
  static uint32_t best(const Side& side, BookLevel* out, uint32_t max) {
    uint32_t n = 0;
    for (auto it = side.begin(); it != side.end() && n < max; ++it) {
      out[n++] = {it->first, it->second.total};
    }
    return n;
  }
  std::map<int64_t, Level, std::greater<>> bids_;
  std::map<int64_t, Level> asks_;

 private:
  template <class Side>
  static void reduce_level(Side& side, Order& o, int64_t take) {
    auto lv = side.find(o.price);
    lv->second.total -= take;
    if (o.qty > 0) return;
    lv->second.fifo.erase(o.at);
    if (lv->second.fifo.empty()) side.erase(lv);
  }
  std::unordered_map<uint64_t, Order> orders_;
};

void apply(L3Book& book, const Op& op) {
  if (op.kind == Kind::Add) {
    benchmark::DoNotOptimize(book.add_order(op.id, op.side, op.price, op.qty));
  } else {
    book.reduce_order(book.find(op.id), op.qty);
  }
}

void apply(MapBook& book, const Op& op) {
  if (op.kind == Kind::Add) {
    book.add(op.id, op.side, op.price, op.qty);
  } else {
    book.reduce(op.id, op.qty);
  }
}

void report(benchmark::State& state, uint64_t allocations, int64_t ops) {
  state.SetItemsProcessed(ops);
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(ops > 0 ? ops : 1));
}

void BM_L3Apply(benchmark::State& state) {
  const auto& ops = stream();
  auto book = std::make_unique<L3Book>(book_config(static_cast<uint64_t>(state.range(0))));
  std::size_t i = 0;
  int64_t done = 0;
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    apply(*book, ops[i]);
    if (++i == ops.size()) i = 0;
    ++done;
  }
  report(state, quovix::bench::allocations() - allocs, done);
  state.counters["recentres"] = benchmark::Counter(book->recentres());
}
BENCHMARK(BM_L3Apply)->Arg(262'144)->Arg(8'192);

void BM_MapApply(benchmark::State& state) {
  const auto& ops = stream();
  MapBook book;
  std::size_t i = 0;
  int64_t done = 0;
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    apply(book, ops[i]);
    if (++i == ops.size()) i = 0;
    ++done;
  }
  report(state, quovix::bench::allocations() - allocs, done);
}
BENCHMARK(BM_MapApply);

// The engine side of the ring: drops whatever was published.
void drain(quovix::MsgRing& ring) {
  while (const uint8_t* p = ring.front()) {
    benchmark::DoNotOptimize(p);
    ring.pop();
  }
}

void BM_L3Batch(benchmark::State& state) {
  const auto depth = static_cast<uint32_t>(state.range(0));
  const auto& ops = stream();
  quovix::MsgRing ring(1 << 20);
  quovix::RingWriter writer;
  writer.ring = &ring;
  quovix::L3BookSet set(&writer, 1, depth, book_config(static_cast<uint64_t>(state.range(1))));
  const uint16_t pos = set.add_book(0);
  set.set_publishing(pos, true);
  L3Book& book = set.book(pos);
  std::size_t i = 0;
  uint64_t update = 0;
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    set.set_packet(1, 0);
    for (int k = 0; k < kBatch; ++k) {
      const Op& op = ops[i];
      apply(book, op);
      set.mark_changed(pos, op.side, op.price, ++update, 0);
      if (++i == ops.size()) i = 0;
    }
    set.publish_changed();
    drain(ring);
  }
  report(state, quovix::bench::allocations() - allocs, state.iterations() * kBatch);
  state.counters["events_per_batch"] = benchmark::Counter(
      static_cast<double>(set.events_published()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_L3Batch)
    ->Args({10, 262'144})
    ->Args({256, 262'144})
    ->Args({10, 8'192})
    ->Args({256, 8'192});

void BM_MapBatch(benchmark::State& state) {
  const auto depth = static_cast<uint32_t>(state.range(0));
  const auto& ops = stream();
  quovix::MsgRing ring(1 << 20);
  quovix::RingWriter writer;
  writer.ring = &ring;
  MapBook book;
  std::vector<BookLevel> published(2 * depth), fresh(2 * depth), changes(4 * depth);
  uint32_t published_count[2] = {0, 0};
  std::size_t i = 0;
  uint64_t update = 0;
  uint64_t events = 0;
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      apply(book, ops[i]);
      ++update;
      if (++i == ops.size()) i = 0;
    }
    const uint32_t nb = MapBook::best(book.bids_, fresh.data(), depth);
    const uint32_t na = MapBook::best(book.asks_, fresh.data() + depth, depth);
    const uint32_t cb = quovix::diff_levels(L3Book::kBid, published.data(), published_count[0],
                                            fresh.data(), nb, changes.data());
    const uint32_t ca =
        quovix::diff_levels(L3Book::kAsk, published.data() + depth, published_count[1],
                            fresh.data() + depth, na, changes.data() + cb);
    if (cb + ca != 0) {
      if (uint8_t* out = writer.reserve(quovix::book_event_length(cb + ca))) {
        quovix::BookEvent head{};
        head.header.type = quovix::EventType::BookUpdate;
        head.header.venue = 1;
        head.sequence = update;
        head.last_update_id = update;
        quovix::write_book_event(out, head, changes.data(), cb, changes.data() + cb, ca);
        writer.commit();
        ++events;
        std::copy(fresh.begin(), fresh.end(), published.begin());
        published_count[0] = nb;
        published_count[1] = na;
      }
    }
    drain(ring);
  }
  report(state, quovix::bench::allocations() - allocs, state.iterations() * kBatch);
  state.counters["events_per_batch"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MapBatch)->Arg(10)->Arg(256);

}  // namespace
