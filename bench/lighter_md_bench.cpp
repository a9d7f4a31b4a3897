// The Lighter md feed's frame step, each frame beside its baselines in one run:
// LighterMdFeed::on_text on order-book updates of 1 and 50 levels, a snapshot of 1,024
// levels a side and a message of 20 trades, as the connection reads them (the text pass)
// and with the parser alone (simdjson On-Demand, the fallback), through the book's
// synchroniser onto a ring that is drained every iteration (the *OnDemand* rows are ours on
// the fallback); beside a simdjson On-Demand walk of the same padded frame (the
// *OnDemandBaseline* rows) and simdjson's DOM parsing it, each reading the same members
// through the same decimal readers (both walks must agree on their figure), and a memcpy of
// the frame (the floor); and the text reader alone (BM_LtRead*, no clocks, synchroniser or
// ring: the work the walks do). Every frame is checked once to publish; allocs/op counts
// operator new calls after the warm-up (the feed's must show 0). The BM_PairedLt* rows time
// the text reader alone and the On-Demand walk in alternating blocks of one benchmark.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/lighter/lighter_md_feed.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::lighter;
using quovix::bench::PaddedFrame;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 2;
constexpr uint32_t kInstrument = 1;
constexpr uint64_t kNonce = 4037957053;

// ---- frames, as Lighter sends them ----

std::string side(std::size_t n, double start, double step) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[96];
    std::snprintf(buf, sizeof buf, R"({"price":"%.2f","size":"%.4f"})", start + step * double(i),
                  0.0037 * double(1 + i * 37 % 900));
    s += buf;
  }
  return s + "]";
}

// An update whose begin_nonce is the book's nonce and stays it, so that every iteration
// continues the book and is published.
std::string book(std::size_t bids, std::size_t asks, bool snapshot) {
  const std::string n = std::to_string(kNonce);
  return R"({"channel":"order_book:3","offset":41692864,"order_book":{"code":0,"asks":)" +
         side(asks, 3327.46, 0.01) + R"(,"bids":)" + side(bids, 3327.45, -0.01) +
         R"(,"offset":41692864,"nonce":)" + n + R"(,"begin_nonce":)" + n +
         R"(},"timestamp":1761107830458,"type":")" +
         (snapshot ? "subscribed/order_book" : "update/order_book") + R"("})";
}

std::string trades20() {
  std::string s = R"({"channel":"trade:3","liquidation_trades":[],"nonce":9,"trades":[)";
  for (int i = 0; i < 20; ++i) {
    if (i != 0) s += ',';
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        R"({"trade_id":%d,"tx_hash":"%064x","type":"trade","market_id":3,"size":"0.%04d","price":"3335.%02d","usd_amount":"13.67","ask_id":%lld,"bid_id":%lld,"ask_account_id":%d,"bid_account_id":%d,"is_maker_ask":%s,"block_height":75,"timestamp":17223396480%02d})",
        14035051 + i, 0xabc00 + i, 100 + i * 37, i * 3, 281475565888172LL + i,
        562950041533041LL + i, 100 + i, 200 + i, i % 3 == 0 ? "true" : "false", i);
    s += buf;
  }
  return s + R"(],"type":"update/trade"})";
}

bool no_send(void*, std::string_view) { return true; }

struct Rig {
  Rig() : ring(make_msg_ring(std::size_t{1} << 22)), markets{-1, -1, -1, int32_t(kInstrument)} {
    writer.ring = ring.get();
    feed = std::make_unique<LighterMdFeed>(kVenue, "lighter", &writer, nullptr, nullptr,
                                           LighterMdChannels{}, &markets);
    (void)feed->add_book(kInstrument, "ETH", 3);
    feed->on_state(7, 1);
    feed->on_open(&no_send, nullptr, 1);
  }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  std::vector<int32_t> markets;
  std::unique_ptr<LighterMdFeed> feed;
};

void ours(benchmark::State& state, const std::string& text, bool text_path, uint32_t events) {
  Rig rig;
  rig.feed->set_text_path(text_path);
  const PaddedFrame f(text, kMdFramePadding);
  const PaddedFrame snap(book(1, 1, true), kMdFramePadding);
  int64_t now = 2;
  (void)rig.feed->on_text(snap.size(), snap.text.data(), now);
  rig.drain();
  const MdFrame& check = rig.feed->on_text(f.size(), f.text.data(), ++now);
  const uint64_t pushed = rig.writer.commits.load();
  rig.drain();
  if (check.outcome != MdOutcome::Events || check.event_count != events ||
      !rig.feed->book(kInstrument)->sync.synced() || pushed < events + 1) {
    state.SkipWithError("the frame was not published");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.feed->on_text(f.size(), f.text.data(), ++now));
    rig.drain();
  }
  quovix::bench::count_allocs(state, before);
  if (rig.writer.commits.load() < pushed + state.iterations() * events) {
    state.SkipWithError("events were lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

// ---- the DOM baseline: the same members through the same decimal readers ----

int64_t dom_levels(dom::element e) {
  dom::array a;
  if (e.get_array().get(a) != SUCCESS) return -1;
  int64_t sum = 0;
  for (dom::element l : a) {
    std::string_view p;
    std::string_view q;
    if (l["price"].get_string().get(p) != SUCCESS || l["size"].get_string().get(q) != SUCCESS) {
      return -1;
    }
    const DecimalResult pv = parse_decimal(p);
    const DecimalResult qv = parse_decimal_rounded(q);
    if (!pv.has_value || !qv.has_value) return -1;
    sum += pv.value() ^ qv.value();
  }
  return sum;
}

int64_t dom_book(dom::object o) {
  std::string_view channel;
  std::string_view type;
  dom::object b;
  uint64_t nonce = 0;
  uint64_t begin = 0;
  int64_t ts = 0;
  if (o["channel"].get_string().get(channel) != SUCCESS ||
      o["type"].get_string().get(type) != SUCCESS ||
      o["timestamp"].get_int64().get(ts) != SUCCESS ||
      o["order_book"].get_object().get(b) != SUCCESS ||
      b["nonce"].get_uint64().get(nonce) != SUCCESS ||
      b["begin_nonce"].get_uint64().get(begin) != SUCCESS) {
    return -1;
  }
  return dom_levels(b["bids"]) + dom_levels(b["asks"]) + int64_t(nonce + begin) + ts +
         int64_t(channel.size() + type.size());
}

int64_t dom_trades(dom::object o) {
  dom::array a;
  if (o["trades"].get_array().get(a) != SUCCESS) return -1;
  int64_t sum = 0;
  for (dom::element t : a) {
    std::string_view p;
    std::string_view q;
    uint64_t id = 0;
    int64_t market = 0;
    int64_t ts = 0;
    bool maker = false;
    if (t["price"].get_string().get(p) != SUCCESS || t["size"].get_string().get(q) != SUCCESS ||
        t["trade_id"].get_uint64().get(id) != SUCCESS ||
        t["market_id"].get_int64().get(market) != SUCCESS ||
        t["timestamp"].get_int64().get(ts) != SUCCESS ||
        t["is_maker_ask"].get_bool().get(maker) != SUCCESS) {
      return -1;
    }
    const DecimalResult pv = parse_decimal(p);
    const DecimalResult qv = parse_decimal_rounded(q);
    if (!pv.has_value || !qv.has_value) return -1;
    sum += pv.value() + qv.value() + int64_t(id) + market + ts + (maker ? 1 : 0);
  }
  return sum;
}

// ---- the On-Demand baseline: the same members into the same figures, each object's
// members found in the order the venue writes them ----

int64_t od_levels(od::array a) {
  int64_t sum = 0;
  for (auto l : a) {
    od::object lo;
    std::string_view p;
    std::string_view q;
    if (l.get_object().get(lo) != SUCCESS ||
        lo.find_field("price").get_string().get(p) != SUCCESS ||
        lo.find_field("size").get_string().get(q) != SUCCESS) {
      return -1;
    }
    const DecimalResult pv = parse_decimal(p);
    const DecimalResult qv = parse_decimal_rounded(q);
    if (!pv.has_value || !qv.has_value) return -1;
    sum += pv.value() ^ qv.value();
  }
  return sum;
}

int64_t od_book(od::document& doc) {
  od::object o;
  std::string_view channel;
  od::object b;
  od::array asks;
  int64_t ask_sum = 0;
  od::array bids;
  int64_t bid_sum = 0;
  uint64_t nonce = 0;
  uint64_t begin = 0;
  int64_t ts = 0;
  std::string_view type;
  if (doc.get_object().get(o) != SUCCESS ||
      o.find_field("channel").get_string().get(channel) != SUCCESS ||
      o.find_field("order_book").get_object().get(b) != SUCCESS ||
      b.find_field("asks").get_array().get(asks) != SUCCESS || (ask_sum = od_levels(asks)) < 0 ||
      b.find_field("bids").get_array().get(bids) != SUCCESS || (bid_sum = od_levels(bids)) < 0 ||
      b.find_field("nonce").get_uint64().get(nonce) != SUCCESS ||
      b.find_field("begin_nonce").get_uint64().get(begin) != SUCCESS ||
      o.find_field("timestamp").get_int64().get(ts) != SUCCESS ||
      o.find_field("type").get_string().get(type) != SUCCESS) {
    return -1;
  }
  return bid_sum + ask_sum + int64_t(nonce + begin) + ts + int64_t(channel.size() + type.size());
}

int64_t od_trades(od::document& doc) {
  od::object o;
  od::array a;
  if (doc.get_object().get(o) != SUCCESS || o.find_field("trades").get_array().get(a) != SUCCESS) {
    return -1;
  }
  int64_t sum = 0;
  for (auto t : a) {
    od::object x;
    uint64_t id = 0;
    int64_t market = 0;
    std::string_view q;
    std::string_view p;
    bool maker = false;
    int64_t ts = 0;
    if (t.get_object().get(x) != SUCCESS ||
        x.find_field("trade_id").get_uint64().get(id) != SUCCESS ||
        x.find_field("market_id").get_int64().get(market) != SUCCESS ||
        x.find_field("size").get_string().get(q) != SUCCESS ||
        x.find_field("price").get_string().get(p) != SUCCESS ||
        x.find_field("is_maker_ask").get_bool().get(maker) != SUCCESS ||
        x.find_field("timestamp").get_int64().get(ts) != SUCCESS) {
      return -1;
    }
    const DecimalResult pv = parse_decimal(p);
    const DecimalResult qv = parse_decimal_rounded(q);
    if (!pv.has_value || !qv.has_value) return -1;
    sum += pv.value() + qv.value() + int64_t(id) + market + ts + (maker ? 1 : 0);
  }
  return sum;
}

// The On-Demand walk over the feed's padded frame, checked once to read what the DOM reads.
template <class OdWalk, class DomWalk>
void od_frame(benchmark::State& state, const std::string& text, OdWalk od_walk, DomWalk dom_walk) {
  const PaddedFrame f(text, kMdFramePadding);
  quovix::bench::checked_ondemand_baseline(state, f, od_walk, dom_walk);
}

const std::string& update1() {
  static const std::string s = book(1, 0, false);
  return s;
}
const std::string& update50() {
  static const std::string s = book(25, 25, false);
  return s;
}
const std::string& snapshot1024() {
  static const std::string s = book(1024, 1024, true);
  return s;
}
const std::string& trades() {
  static const std::string s = trades20();
  return s;
}

// The reader alone, into its event buffer: no clocks, book synchroniser or ring, the same
// work as the On-Demand baseline's walk. One read is a step, alone or paired.
struct ReaderStep {
  explicit ReaderStep(const std::string& text) : f(text, kMdFramePadding) {}
  bool accepts(uint32_t events) {
    const MdFrame r = read_md_frame(reader, f.size(), f.text.data(), 1, 1, out(), kMdEventBytes);
    return r.outcome == MdOutcome::Events && r.event_count == events;
  }
  bool operator()() {
    const MdFrame r = read_md_frame(reader, f.size(), f.text.data(), 1, 1, out(), kMdEventBytes);
    benchmark::DoNotOptimize(r);
    return r.outcome == MdOutcome::Events;
  }
  uint8_t* out() { return reinterpret_cast<uint8_t*>(buffer.data()); }
  const std::vector<int32_t> markets{-1, -1, -1, int32_t(kInstrument)};
  MdReader reader{markets, kVenue};
  const PaddedFrame f;
  std::vector<uint64_t> buffer = std::vector<uint64_t>(kMdEventBytes / sizeof(uint64_t));
};

void reader_only(benchmark::State& state, const std::string& text, uint32_t events) {
  ReaderStep step(text);
  if (!step.accepts(events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  quovix::bench::count_allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.f.size()));
}

// The reader paired with the On-Demand walk of the same padded frame, the walk checked once
// to read what the DOM reads.
template <class OdWalk, class DomWalk>
void paired(benchmark::State& state, const std::string& text, uint32_t events, OdWalk od_walk,
            DomWalk dom_walk) {
  ReaderStep step(text);
  if (!step.accepts(events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  quovix::bench::paired_with_ondemand(state, step, step.f, od_walk, dom_walk);
}

// The walks as closures, so that the baseline's step calls them directly.
constexpr auto kOdBook = [](od::document& doc) { return od_book(doc); };
constexpr auto kOdTrades = [](od::document& doc) { return od_trades(doc); };

void BM_PairedLtUpdate1(benchmark::State& s) { paired(s, update1(), 1, kOdBook, dom_book); }
void BM_PairedLtUpdate50(benchmark::State& s) { paired(s, update50(), 1, kOdBook, dom_book); }
void BM_PairedLtSnapshot1024(benchmark::State& s) {
  paired(s, snapshot1024(), 1, kOdBook, dom_book);
}
void BM_PairedLtTrades20(benchmark::State& s) { paired(s, trades(), 20, kOdTrades, dom_trades); }

void BM_LtReadUpdate1(benchmark::State& s) { reader_only(s, update1(), 1); }
void BM_LtReadUpdate50(benchmark::State& s) { reader_only(s, update50(), 1); }
void BM_LtReadSnapshot1024(benchmark::State& s) { reader_only(s, snapshot1024(), 1); }
void BM_LtReadTrades20(benchmark::State& s) { reader_only(s, trades(), 20); }

void BM_LtUpdate1(benchmark::State& s) { ours(s, update1(), true, 1); }
void BM_LtUpdate1OnDemand(benchmark::State& s) { ours(s, update1(), false, 1); }
void BM_LtUpdate1OnDemandBaseline(benchmark::State& s) {
  od_frame(s, update1(), od_book, dom_book);
}
void BM_LtUpdate1Dom(benchmark::State& s) {
  quovix::bench::dom_baseline(s, PaddedFrame(update1(), simdjson::SIMDJSON_PADDING), dom_book);
}
void BM_LtUpdate1Memcpy(benchmark::State& s) {
  quovix::bench::memcpy_floor(s, PaddedFrame(update1(), 64));
}

void BM_LtUpdate50(benchmark::State& s) { ours(s, update50(), true, 1); }
void BM_LtUpdate50OnDemand(benchmark::State& s) { ours(s, update50(), false, 1); }
void BM_LtUpdate50OnDemandBaseline(benchmark::State& s) {
  od_frame(s, update50(), od_book, dom_book);
}
void BM_LtUpdate50Dom(benchmark::State& s) {
  quovix::bench::dom_baseline(s, PaddedFrame(update50(), simdjson::SIMDJSON_PADDING), dom_book);
}
void BM_LtUpdate50Memcpy(benchmark::State& s) {
  quovix::bench::memcpy_floor(s, PaddedFrame(update50(), 64));
}

void BM_LtSnapshot1024(benchmark::State& s) { ours(s, snapshot1024(), true, 1); }
void BM_LtSnapshot1024OnDemand(benchmark::State& s) { ours(s, snapshot1024(), false, 1); }
void BM_LtSnapshot1024OnDemandBaseline(benchmark::State& s) {
  od_frame(s, snapshot1024(), od_book, dom_book);
}
void BM_LtSnapshot1024Dom(benchmark::State& s) {
  quovix::bench::dom_baseline(s, PaddedFrame(snapshot1024(), simdjson::SIMDJSON_PADDING), dom_book);
}
void BM_LtSnapshot1024Memcpy(benchmark::State& s) {
  quovix::bench::memcpy_floor(s, PaddedFrame(snapshot1024(), 64));
}

void BM_LtTrades20(benchmark::State& s) { ours(s, trades(), true, 20); }
void BM_LtTrades20OnDemand(benchmark::State& s) { ours(s, trades(), false, 20); }
void BM_LtTrades20OnDemandBaseline(benchmark::State& s) {
  od_frame(s, trades(), od_trades, dom_trades);
}
void BM_LtTrades20Dom(benchmark::State& s) {
  quovix::bench::dom_baseline(s, PaddedFrame(trades(), simdjson::SIMDJSON_PADDING), dom_trades);
}
void BM_LtTrades20Memcpy(benchmark::State& s) {
  quovix::bench::memcpy_floor(s, PaddedFrame(trades(), 64));
}

BENCHMARK(BM_LtUpdate1);
BENCHMARK(BM_LtUpdate1OnDemand);
BENCHMARK(BM_LtUpdate1OnDemandBaseline);
BENCHMARK(BM_LtUpdate1Dom);
BENCHMARK(BM_LtUpdate1Memcpy);
BENCHMARK(BM_LtUpdate50);
BENCHMARK(BM_LtUpdate50OnDemand);
BENCHMARK(BM_LtUpdate50OnDemandBaseline);
BENCHMARK(BM_LtUpdate50Dom);
BENCHMARK(BM_LtUpdate50Memcpy);
BENCHMARK(BM_LtSnapshot1024);
BENCHMARK(BM_LtSnapshot1024OnDemand);
BENCHMARK(BM_LtSnapshot1024OnDemandBaseline);
BENCHMARK(BM_LtSnapshot1024Dom);
BENCHMARK(BM_LtSnapshot1024Memcpy);
BENCHMARK(BM_LtTrades20);
BENCHMARK(BM_LtTrades20OnDemand);
BENCHMARK(BM_LtTrades20OnDemandBaseline);
BENCHMARK(BM_LtTrades20Dom);
BENCHMARK(BM_LtTrades20Memcpy);
BENCHMARK(BM_LtReadUpdate1);
BENCHMARK(BM_LtReadUpdate50);
BENCHMARK(BM_LtReadSnapshot1024);
BENCHMARK(BM_LtReadTrades20);
BENCHMARK(BM_PairedLtUpdate1);
BENCHMARK(BM_PairedLtUpdate50);
BENCHMARK(BM_PairedLtSnapshot1024);
BENCHMARK(BM_PairedLtTrades20);

}  // namespace
