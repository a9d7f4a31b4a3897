// The ITCH bridge's message path against its floor and the usual alternative, on one
// seeded stream of Add, Execute, Cancel, Delete and Replace messages (about 4,000 live
// orders near the touch of two stocks, some far away) in datagrams of 20 messages:
//   Bridge:   apply_message per message, publish_changed per datagram onto a ring
//             (depth 10, the venue's default book sizing), the ring drained after each.
//   Memcpy:   the datagram's bytes copied (reading the input at all costs this much).
//   MapBook:  the same messages decoded the same way into a std::map of level totals per
//             side with a std::unordered_map of orders, and the best 10 levels of each
//             side gathered per datagram as a publication would.
//   PairedItchBridge: Bridge (prefetch, default sizing) and MapBook in one benchmark,
//             timed in alternating blocks so both see the same stretch of the machine.
//             The ring is drained between blocks, untimed, as the other readers' rows
//             drain theirs: taking the events off is the engine's work, on its own thread.
// The stream ends with empty books, so each benchmark replays it in a loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "../tests/support/itch_writer.hpp"
#include "alloc_counter.hpp"
#include "paired_bench.hpp"
#include "quovix/codecs/itch/itch_l2_bridge.hpp"
#include "quovix/core/msg_ring.hpp"

namespace {

namespace iw = quovix::test::itch;
using quovix::BookLevel;

constexpr std::size_t kPerDatagram = 20;
constexpr std::size_t kStreamMessages = 200'000;
constexpr std::size_t kTargetOrders = 4'000;
constexpr uint32_t kDepth = 10;

struct Datagram {
  std::size_t offset;  // into Stream::bytes
  std::size_t count;
};
struct Stream {
  std::vector<uint8_t> bytes;             // messages back to back
  std::vector<uint32_t> lengths;          // of each message
  std::vector<Datagram> datagrams;        // kPerDatagram messages each
  std::size_t messages = 0;
};

Stream make_stream() {
  std::mt19937_64 rng(11);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  struct Live {
    uint16_t locate;
    char side;
    uint32_t price;
    uint32_t shares;
  };
  std::unordered_map<uint64_t, Live> live;
  std::vector<uint64_t> ids;
  std::unordered_map<uint64_t, std::size_t> id_at;
  std::vector<iw::Message> msgs;
  msgs.reserve(kStreamMessages + 2 * kTargetOrders);
  uint64_t next_ref = 1;
  uint64_t match = 1;
  int64_t mid[3] = {0, 1'500'000, 420'000};  // $150.0000 and $42.0000
  uint64_t ts = 34'200'000'000'000;

  auto drop = [&](uint64_t ref) {
    live.erase(ref);
    const std::size_t at = id_at.at(ref);
    ids[at] = ids.back();
    id_at[ids[at]] = at;
    ids.pop_back();
    id_at.erase(ref);
  };
  auto add_id = [&](uint64_t ref, const Live& o) {
    live[ref] = o;
    id_at[ref] = ids.size();
    ids.push_back(ref);
  };
  auto pick_price = [&](uint16_t locate, char side) {
    int64_t offset = uniform(0, 2) == 0 ? uniform(0, 3) : uniform(1, 40);
    if (uniform(0, 49) == 0) offset = uniform(1'000, 20'000);
    const int64_t p = side == 'B' ? mid[locate] - 1 - offset : mid[locate] + 1 + offset;
    return static_cast<uint32_t>(p);
  };

  while (msgs.size() < kStreamMessages) {
    ts += static_cast<uint64_t>(uniform(1, 2'000));
    const int64_t r = uniform(0, 99);
    if (ids.empty() || live.size() < kTargetOrders / 2 || (r < 45 && live.size() < kTargetOrders * 2)) {
      const auto locate = static_cast<uint16_t>(uniform(1, 2));
      mid[locate] += uniform(-1, 1);
      const char side = uniform(0, 1) != 0 ? 'B' : 'S';
      const Live o{locate, side, pick_price(locate, side), static_cast<uint32_t>(uniform(1, 10) * 100)};
      const uint64_t ref = next_ref++;
      msgs.push_back(iw::add_order(locate, ts, ref, side, o.shares, "STOCK", o.price));
      add_id(ref, o);
      continue;
    }
    const uint64_t ref = ids[static_cast<std::size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))];
    Live& o = live.at(ref);
    if (r < 60) {
      const auto shares = static_cast<uint32_t>(std::min<int64_t>(o.shares, uniform(1, 5) * 100));
      msgs.push_back(iw::order_executed(o.locate, ts, ref, shares, match++));
      o.shares -= shares;
      if (o.shares == 0) drop(ref);
    } else if (r < 75) {
      const auto shares = static_cast<uint32_t>(std::min<int64_t>(o.shares, uniform(1, 3) * 100));
      msgs.push_back(iw::order_cancel(o.locate, ts, ref, shares));
      o.shares -= shares;
      if (o.shares == 0) drop(ref);
    } else if (r < 90) {
      msgs.push_back(iw::order_delete(o.locate, ts, ref));
      drop(ref);
    } else {
      const Live moved{o.locate, o.side, pick_price(o.locate, o.side),
                       static_cast<uint32_t>(uniform(1, 10) * 100)};
      const uint64_t fresh = next_ref++;
      msgs.push_back(iw::order_replace(o.locate, ts, ref, fresh, moved.shares, moved.price));
      drop(ref);
      add_id(fresh, moved);
    }
  }
  while (!ids.empty()) {
    const uint64_t ref = ids.back();
    msgs.push_back(iw::order_delete(live.at(ref).locate, ts, ref));
    drop(ref);
  }

  Stream s;
  for (std::size_t i = 0; i < msgs.size(); i += kPerDatagram) {
    const std::size_t n = std::min(kPerDatagram, msgs.size() - i);
    s.datagrams.push_back({s.bytes.size(), n});
    for (std::size_t k = 0; k < n; ++k) {
      s.bytes.insert(s.bytes.end(), msgs[i + k].begin(), msgs[i + k].end());
      s.lengths.push_back(static_cast<uint32_t>(msgs[i + k].size()));
    }
  }
  s.messages = msgs.size();
  return s;
}

const Stream& stream() {
  static const Stream s = make_stream();
  return s;
}

struct Rig {
  // A block's events (about 50 us of datagrams, some 30 KiB) fit several times over.
  std::unique_ptr<quovix::MsgRing> ring = std::make_unique<quovix::MsgRing>(std::size_t{1} << 17);
  quovix::RingWriter writer;
  std::unique_ptr<quovix::itch::ItchL2Bridge> bridge;

  explicit Rig(uint64_t max_orders) {
    writer.ring = ring.get();
    quovix::itch::ItchBridgeConfig cfg;  // the venue's defaults but for max_orders
    cfg.max_orders = max_orders;
    cfg.depth = kDepth;
    bridge = std::make_unique<quovix::itch::ItchL2Bridge>(&writer, cfg);
    bridge->add_instrument(1, "STOCK");
    bridge->add_instrument(2, "OTHER");
    const iw::Message r1 = iw::stock_directory(1, 1, "STOCK");
    const iw::Message r2 = iw::stock_directory(2, 1, "OTHER");
    bridge->apply_message(0, r1.data(), r1.size(), {});
    bridge->apply_message(0, r2.data(), r2.size(), {});
    bridge->publish_all();
    drain();
  }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
};

// One datagram of the stream through the bridge per call, the stream replayed in a loop:
// its messages applied (their order-index slots prefetched first when prefetch_pass),
// the changed books published and, when drain_each, the ring drained. False once a
// message did not fit or an event found no room.
struct BridgeStep {
  const Stream* s;
  bool prefetch_pass;
  bool drain_each;
  Rig rig;
  uint64_t sequence = 1;
  std::size_t at = 0;
  std::size_t msg_index = 0;
  std::size_t messages = 0;

  BridgeStep(const Stream& stream, bool prefetch, uint64_t max_orders, bool drain = true)
      : s(&stream), prefetch_pass(prefetch), drain_each(true), rig(max_orders) {
    for (std::size_t i = 0; i < s->datagrams.size(); ++i) (*this)();  // every page touched
    drain_each = drain;
    at = 0;
    msg_index = 0;
    messages = 0;
  }

  bool operator()() {
    if (at == s->datagrams.size()) {
      at = 0;
      msg_index = 0;
    }
    const Datagram& d = s->datagrams[at++];
    const uint8_t* p = s->bytes.data() + d.offset;
    const quovix::itch::ItchStamp stamp{sequence, 1};
    if (prefetch_pass) {
      const uint8_t* q = p;
      for (std::size_t k = 0; k < d.count; ++k) {
        const uint32_t len = s->lengths[msg_index + k];
        rig.bridge->prefetch_message(q, len);
        q += len;
      }
    }
    for (std::size_t k = 0; k < d.count; ++k) {
      const uint32_t len = s->lengths[msg_index++];
      rig.bridge->apply_message(sequence++, p, len, stamp);
      p += len;
    }
    rig.bridge->publish_changed();
    if (drain_each) rig.drain();
    messages += d.count;
    return sound();
  }
  // Every message fitted its book and every event found room in the ring.
  bool sound() const {
    const quovix::itch::ItchBridgeCounters& c = rig.bridge->counters();
    return c.inconsistencies == 0 && c.events_lost == 0 &&
           rig.bridge->books().events_not_published() == 0;
  }
};

void per_message_counters(benchmark::State& state, std::size_t messages) {
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["ns/msg"] = benchmark::Counter(static_cast<double>(messages),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: the order-index slots of the whole datagram prefetched first (1) or not (0);
// the books' max_orders at the venue's default (262,144) or sized to the stream (16,384).
void BM_Bridge(benchmark::State& state) {
  BridgeStep step(stream(), state.range(0) != 0, static_cast<uint64_t>(state.range(1)));
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) step();
  quovix::bench::count_allocs(state, before);
  per_message_counters(state, step.messages);
  state.counters["inconsistencies"] = static_cast<double>(step.rig.bridge->inconsistencies());
}
BENCHMARK(BM_Bridge)
    ->ArgNames({"prefetch", "max_orders"})
    ->Args({0, 262'144})
    ->Args({1, 262'144})
    ->Args({0, 16'384})
    ->Args({1, 16'384});

void BM_Memcpy(benchmark::State& state) {
  const Stream& s = stream();
  std::vector<uint8_t> out(4096);
  std::size_t at = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    if (at == s.datagrams.size()) at = 0;
    const Datagram& d = s.datagrams[at];
    const std::size_t end = at + 1 < s.datagrams.size() ? s.datagrams[at + 1].offset : s.bytes.size();
    std::memcpy(out.data(), s.bytes.data() + d.offset, end - d.offset);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    messages += d.count;
    ++at;
  }
  state.counters["ns/msg"] = benchmark::Counter(static_cast<double>(messages),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Memcpy);

// The baseline: the same decoding, plain containers.
class MapBook {
 public:
  struct Order {
    uint8_t side;
    int64_t price;
    int64_t qty;
  };

  void add(uint64_t ref, uint8_t side, int64_t price, int64_t qty) {
    if (!orders_.emplace(ref, Order{side, price, qty}).second) return;
    levels_[side][price] += qty;
  }
  void reduce(uint64_t ref, int64_t qty) {
    auto it = orders_.find(ref);
    if (it == orders_.end()) return;
    Order& o = it->second;
    const int64_t take = std::min(qty, o.qty);
    o.qty -= take;
    auto lv = levels_[o.side].find(o.price);
    lv->second -= take;
    if (lv->second == 0) levels_[o.side].erase(lv);
    if (o.qty == 0) orders_.erase(it);
  }
  void replace(uint64_t ref, uint64_t fresh, int64_t price, int64_t qty) {
    auto it = orders_.find(ref);
    if (it == orders_.end()) return;
    const uint8_t side = it->second.side;
    reduce(ref, it->second.qty);
    add(fresh, side, price, qty);
  }
  uint32_t best(BookLevel* out) const {
    uint32_t n = 0;
    for (auto it = levels_[0].rbegin(); it != levels_[0].rend() && n < kDepth; ++it) {
      out[n++] = {it->first, it->second};
    }
    uint32_t m = 0;
    for (auto it = levels_[1].begin(); it != levels_[1].end() && m < kDepth; ++it) {
      out[n + m++] = {it->first, it->second};
    }
    return n + m;
  }

 private:
  std::map<int64_t, int64_t> levels_[2];
  std::unordered_map<uint64_t, Order> orders_;
};

inline uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The same datagram through the map books per call, the stream replayed in a loop: its
// messages applied, then the best levels of each touched book gathered.
struct MapStep {
  const Stream* s;
  MapBook books[3];
  BookLevel out[2 * kDepth];
  bool touched[3] = {false, false, false};
  std::size_t at = 0;
  std::size_t msg_index = 0;
  std::size_t messages = 0;

  explicit MapStep(const Stream& stream) : s(&stream) {}

  void apply(const uint8_t* m) {
    const auto locate = static_cast<uint16_t>(be(m + 1, 2));
    if (locate == 0 || locate > 2) return;
    MapBook& b = books[locate];
    touched[locate] = true;
    const uint64_t ref = be(m + 11, 8);
    switch (m[0]) {
      case 'A':
        b.add(ref, m[19] == 'B' ? 0 : 1, static_cast<int64_t>(be(m + 32, 4)) * 10'000,
              static_cast<int64_t>(be(m + 20, 4)) * 100'000'000);
        break;
      case 'E':
      case 'X':
        b.reduce(ref, static_cast<int64_t>(be(m + 19, 4)) * 100'000'000);
        break;
      case 'D':
        b.reduce(ref, INT64_MAX);
        break;
      case 'U':
        b.replace(ref, be(m + 19, 8), static_cast<int64_t>(be(m + 31, 4)) * 10'000,
                  static_cast<int64_t>(be(m + 27, 4)) * 100'000'000);
        break;
      default:
        break;
    }
  }

  bool operator()() {
    if (at == s->datagrams.size()) {
      at = 0;
      msg_index = 0;
    }
    const Datagram& d = s->datagrams[at++];
    const uint8_t* p = s->bytes.data() + d.offset;
    for (std::size_t k = 0; k < d.count; ++k) {
      apply(p);
      p += s->lengths[msg_index++];
    }
    for (int i = 1; i <= 2; ++i) {
      if (!touched[i]) continue;
      touched[i] = false;
      benchmark::DoNotOptimize(books[i].best(out));
    }
    messages += d.count;
    return true;
  }
};

void BM_MapBook(benchmark::State& state) {
  MapStep step(stream());
  for (auto _ : state) step();
  per_message_counters(state, step.messages);
}
BENCHMARK(BM_MapBook);

// The bridge (prefetch pass, the venue's default max_orders) and the map books over the
// same datagrams, timed in alternating blocks; each side keeps its own state.
void BM_PairedItchBridge(benchmark::State& state) {
  BridgeStep ours(stream(), true, 262'144, false);
  MapStep base(stream());
  auto drain = [&ours] { ours.rig.drain(); };
  quovix::bench::run_paired(state, ours, base, quovix::bench::kPairedBlockNs, drain);
  state.counters["inconsistencies"] = static_cast<double>(ours.rig.bridge->inconsistencies());
  if (!ours.sound()) state.SkipWithError("a message did not fit, or an event found no room");
}
BENCHMARK(BM_PairedItchBridge);

}  // namespace
