// The Coinbase Advanced venue's user-frame handler, beside its baselines in one run, on a
// 10-order "user" frame of orders the venue holds shadows of (no filled quantity rises, so
// no fill fetch):
// - on_user_text in the steady state: every order already acknowledged, the frame read,
//   its sequence checked, nothing for the engine;
// - on_user_text of the same orders seen anew (their progress closed by an untimed
//   "CANCELLED" frame between iterations, the shadows put back): ten acks with the venue
//   order ids noted, the marks settled and the events onto the engine's ring;
// - read_adv_user_frame alone on the same frames (the reader without the handler), and a
//   simdjson DOM parse that reads the same members of every order.
// Each frame carries the next sequence number (written in place, fixed width, in every
// benchmark alike). The DOM reading is checked once against the reader (orders of ours,
// their venue ids). allocs/frame counts operator new calls after a warm-up: the handler
// and the reader must show 0. The ack benchmarks time the call alone (manual time).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "coinbase_adv_bench_rig.hpp"
#include "order_session.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace {

namespace cb = quovix::venues::coinbase;
namespace dom = simdjson::dom;
using quovix::bench::time_each;
using simdjson::SUCCESS;

constexpr int kCbuOrders = 10;
constexpr uint64_t kCbuFirstId = 0x5000;
constexpr int64_t kCbuWallMs = 1'704'164'645'000;
constexpr int64_t kCbuMonoNs = 7'000'000'000'000;
constexpr uint64_t kCbuFirstSeq = 1'000'000'000;  // ten digits for a long while
constexpr std::string_view kCbuSeqKey = R"("sequence_num":)";

std::string cbu_uuid(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "0b3c8f7e-5a2d-4c1b-9e8f-%012x", 0x50a0 + i);
  return b;
}

std::string cbu_order(int i, std::string_view status) {
  const std::string cid(
      quovix::format_client_order_id(quovix::ClientOrderId{kCbuFirstId + unsigned(i)}).view());
  return R"({"avg_price":"0","cancel_reason":"","client_order_id":")" + cid +
         R"(","completion_percentage":"0","contract_expiry_type":"UNKNOWN_CONTRACT_EXPIRY_TYPE",)"
         R"("cumulative_quantity":"0","filled_value":"0","leaves_quantity":"0.01",)"
         R"("limit_price":"65000.5","number_of_fills":"0","order_id":")" + cbu_uuid(i) +
         R"(","order_side":"BUY","order_type":"Limit","outstanding_hold_amount":"650.005",)"
         R"("post_only":"false","product_id":")" + (i % 2 == 0 ? "BTC-USD" : "ETH-USD") +
         R"(","product_type":"SPOT","reject_reason":"","retail_portfolio_id":"",)"
         R"("risk_managed_by":"UNKNOWN_RISK_MANAGEMENT_TYPE","status":")" + std::string(status) +
         R"(","stop_price":"","time_in_force":"GOOD_UNTIL_CANCELLED","total_fees":"0",)"
         R"("total_value_after_fees":"0","trigger_status":"INVALID_ORDER_TYPE",)"
         R"("creation_time":"2024-05-01T10:00:00.123456Z","end_time":"0001-01-01T00:00:00Z",)"
         R"("start_time":"0001-01-01T00:00:00Z"})";
}

// A frame as the connection hands it over: the text, 64 readable bytes behind it, and the
// sequence number rewritten in place.
struct CbuFrame {
  std::vector<char> bytes;
  std::size_t length = 0;
  std::size_t seq_at = 0;

  explicit CbuFrame(std::string_view status) {
    std::string text = R"({"channel":"user","client_id":"","timestamp":"2024-05-01T10:00:00.5Z",)";
    text += kCbuSeqKey;
    text += std::to_string(kCbuFirstSeq);
    text += R"(,"events":[{"type":"update","orders":[)";
    for (int i = 0; i < kCbuOrders; ++i) {
      if (i != 0) text += ',';
      text += cbu_order(i, status);
    }
    text += "]}]}";
    length = text.size();
    seq_at = text.find(kCbuSeqKey) + kCbuSeqKey.size();
    bytes.assign(length + cb::kAdvFramePadding, '\0');
    std::memcpy(bytes.data(), text.data(), length);
  }
  void set_sequence(uint64_t seq) noexcept {
    for (int i = 9; i >= 0; --i) {
      bytes[seq_at + std::size_t(i)] = char('0' + seq % 10);
      seq /= 10;
    }
  }
  std::string_view view() const noexcept { return {bytes.data(), length}; }
};

// A trading venue with BTC-USD (0) and ETH-USD (1) on its rings, fixed clocks, and the
// shadows of the frame's ten orders with their venue order ids.
struct CbuRig : quovix::bench::AdvBenchRings {
  std::unique_ptr<cb::CoinbaseAdvancedVenue> venue;
  CbuFrame open{"OPEN"};
  CbuFrame cancelled{"CANCELLED"};
  uint64_t seq = kCbuFirstSeq;

  CbuRig() {
    add_spot(0, "BTC-USD");
    add_spot(1, "ETH-USD");
    cb::AdvancedVenueConfig c;
    c.name = "cb";
    c.dry_run = true;  // no key: the frame path signs nothing
    c.ws_url = "wss://advanced-trade-ws.coinbase.com";
    c.ws_private_url = "wss://advanced-trade-ws-user.coinbase.com";
    c.rest_url = "https://api.coinbase.com";
    venue = std::make_unique<cb::CoinbaseAdvancedVenue>(quovix::VenueId{0}, std::move(c));
    attach(*venue, kCbuWallMs, kCbuMonoNs);
    put_shadows();
  }

  // As order entry leaves them: sized, the venue order id known from the POST reply.
  void put_shadows() {
    for (int i = 0; i < kCbuOrders; ++i) {
      cb::AdvShadow s;
      s.key = kCbuFirstId + unsigned(i);
      s.instrument = uint32_t(i % 2);
      s.quantity = 1'000'000;
      s.set_order_id(cbu_uuid(i));
      (void)venue->shadows().put(s);
    }
  }
  void hand(CbuFrame& f) {
    f.set_sequence(++seq);
    venue->on_user_text(f.view(), kCbuMonoNs);
  }
  // The engine's ring emptied; how many events it held.
  int take_events() {
    int n = 0;
    while (events->front() != nullptr) {
      events->pop();
      ++n;
    }
    return n;
  }
  // The frame's orders closed (untimed), their shadows back: the next open frame acks all.
  void reopen() {
    hand(cancelled);
    (void)take_events();
    put_shadows();
  }
};

// The reader alone, with its own progress table on the same index.
struct CbuReader {
  explicit CbuReader(const quovix::InstrumentIndex* symbols)
      : feed(std::make_unique<cb::AdvUserFeed>(symbols, 0)),
        batch(std::make_unique<uint64_t[]>(cb::kAdvBatchBytes / 8)) {}
  void read(CbuFrame& f) {
    f.set_sequence(++seq);
    cb::read_adv_user_frame(*feed, f.length, f.bytes.data(), 1, 2, result,
                            reinterpret_cast<uint8_t*>(batch.get()), cb::kAdvBatchBytes);
  }
  std::unique_ptr<cb::AdvUserFeed> feed;
  cb::AdvUserFrame result;
  std::unique_ptr<uint64_t[]> batch;
  uint64_t seq = kCbuFirstSeq;
};

// What the DOM reading gives: the orders of ours for a known product, a checksum of their
// venue order ids.
struct CbuFigures {
  int orders = 0;
  uint64_t ids = 0;
  bool operator==(const CbuFigures&) const = default;
};

uint64_t cbu_id_sum(std::string_view id) {
  uint64_t h = 0;
  for (char c : id) h = h * 31 + uint8_t(c);
  return h;
}

CbuFigures cbu_dom(dom::parser& parser, CbuFrame& f, const quovix::InstrumentIndex& symbols,
                   uint64_t& seq) {
  f.set_sequence(++seq);
  CbuFigures g;
  dom::element root;
  if (parser.parse(f.bytes.data(), f.length, false).get(root) != SUCCESS) return g;
  std::string_view channel;
  uint64_t sequence = 0;
  if (root["channel"].get(channel) != SUCCESS || channel != "user") return g;
  if (root["sequence_num"].get(sequence) != SUCCESS) return g;
  dom::array events;
  if (root["events"].get(events) != SUCCESS) return g;
  for (dom::element e : events) {
    dom::array list;
    if (e["orders"].get(list) != SUCCESS) continue;
    for (dom::element o : list) {
      const auto text = [&o](const char* key) {
        std::string_view v;
        return o[key].get(v) == SUCCESS ? v : std::string_view{};
      };
      const std::string_view cid = text("client_order_id");
      const std::string_view product = text("product_id");
      const std::string_view qty = text("cumulative_quantity");
      const std::string_view status = text("status");
      const std::string_view order_id = text("order_id");
      const std::string_view tif = text("time_in_force");
      const std::string_view reason = text("reject_reason");
      const quovix::ParsedClientOrderId id = quovix::parse_client_order_id(cid);
      if (!id.ok || symbols.find(0, product) < 0 || status.empty() || order_id.empty()) continue;
      if (!quovix::parse_decimal(qty)) continue;
      ++g.orders;
      g.ids += cbu_id_sum(order_id);
      benchmark::DoNotOptimize(tif.data());
      benchmark::DoNotOptimize(reason.data());
    }
  }
  return g;
}

// The reader's figures of its last frame of acks.
CbuFigures cbu_acks(const CbuReader& r) {
  CbuFigures g;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(r.batch.get());
  for (uint32_t at = 0; at + cb::kAdvUserEventBytes <= r.result.bytes; at += cb::kAdvUserEventBytes) {
    const uint8_t n = b[at + cb::kAdvVenueIdLenAt];
    ++g.orders;
    g.ids += cbu_id_sum({reinterpret_cast<const char*>(b + at + cb::kAdvVenueIdAt), n});
  }
  return g;
}

void cbu_report(benchmark::State& state, uint64_t allocs, std::size_t frame_bytes) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["allocs/frame"] = static_cast<double>(allocs) / frames;
  state.counters["ns/order"] = benchmark::Counter(frames * kCbuOrders,
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(frames * static_cast<double>(frame_bytes)));
}

// ---- the steady state: nothing new ----

void BM_AdvUserHandler_Steady(benchmark::State& state) {
  CbuRig rig;
  for (int i = 0; i < 8; ++i) rig.hand(rig.open);  // warm-up: acks once, the parser grown
  const int acks = rig.take_events();
  const uint64_t frames0 = rig.venue->user_frames();
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    rig.hand(rig.open);
    benchmark::ClobberMemory();
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  const bool shadows = rig.venue->shadows().size() == kCbuOrders;
  if (acks != kCbuOrders || rig.take_events() != 0 || !shadows ||
      rig.venue->user_frames() != frames0 + static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the steady frames were not taken as ten known open orders");
  } else if (allocs != 0) {
    state.SkipWithError("the handler allocated");
  }
  cbu_report(state, allocs, rig.open.length);
}
BENCHMARK(BM_AdvUserHandler_Steady);

void BM_AdvUserFrame_ReaderSteady(benchmark::State& state) {
  CbuRig rig;  // its index and frame
  CbuReader r(&rig.symbols);
  for (int i = 0; i < 8; ++i) r.read(rig.open);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    r.read(rig.open);
    benchmark::DoNotOptimize(r.result.events);
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  if (r.result.outcome != cb::kAdvUserNothing || r.result.events != 0) {
    state.SkipWithError("the steady frame gave events");
  } else if (allocs != 0) {
    state.SkipWithError("the reader allocated");
  }
  cbu_report(state, allocs, rig.open.length);
}
BENCHMARK(BM_AdvUserFrame_ReaderSteady);

void BM_AdvUserFrame_SimdjsonDom(benchmark::State& state) {
  CbuRig rig;
  CbuReader r(&rig.symbols);
  dom::parser parser;
  uint64_t seq = kCbuFirstSeq;
  r.read(rig.open);  // a first sight: ten acks to compare with
  if (!(cbu_acks(r) == cbu_dom(parser, rig.open, rig.symbols, seq)) ||
      cbu_acks(r).orders != kCbuOrders) {
    state.SkipWithError("the DOM reading does not give the reader's figures");
    return;
  }
  for (int i = 0; i < 8; ++i) (void)cbu_dom(parser, rig.open, rig.symbols, seq);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(cbu_dom(parser, rig.open, rig.symbols, seq));
  cbu_report(state, quovix::bench::allocations() - a0, rig.open.length);
}
BENCHMARK(BM_AdvUserFrame_SimdjsonDom);

// ---- the same orders seen anew: ten acks ----

void BM_AdvUserHandler_Acks(benchmark::State& state) {
  CbuRig rig;
  for (int i = 0; i < 8; ++i) {
    rig.hand(rig.open);
    if (rig.take_events() != kCbuOrders) {
      state.SkipWithError("a frame of reopened orders did not give ten acks");
      return;
    }
    rig.reopen();
  }
  int acks = 0;
  const auto none = [] {};
  const auto hand = [&] { rig.hand(rig.open); };
  const auto reopen = [&] {
    acks += rig.take_events();
    rig.reopen();
  };
  const uint64_t allocs = time_each(state, nullptr, none, hand, reopen).allocs;
  if (acks != kCbuOrders * static_cast<int>(state.iterations()) ||
      rig.venue->order_counters().events_refused != 0) {
    state.SkipWithError("an ack did not reach the engine's ring");
  } else if (allocs != 0) {
    state.SkipWithError("the handler allocated");
  }
  cbu_report(state, allocs, rig.open.length);
}
BENCHMARK(BM_AdvUserHandler_Acks)->UseManualTime();

void BM_AdvUserFrame_ReaderAcks(benchmark::State& state) {
  CbuRig rig;
  CbuReader r(&rig.symbols);
  for (int i = 0; i < 8; ++i) {
    r.read(rig.open);
    r.read(rig.cancelled);
  }
  uint32_t events = 0;
  const auto none = [] {};
  const auto read = [&] { r.read(rig.open); };
  const auto reopen = [&] {
    events += r.result.events;
    r.read(rig.cancelled);
  };
  const uint64_t allocs = time_each(state, nullptr, none, read, reopen).allocs;
  if (events != uint32_t(kCbuOrders) * static_cast<uint32_t>(state.iterations())) {
    state.SkipWithError("a frame of reopened orders did not give ten acks");
  } else if (allocs != 0) {
    state.SkipWithError("the reader allocated");
  }
  cbu_report(state, allocs, rig.open.length);
}
BENCHMARK(BM_AdvUserFrame_ReaderAcks)->UseManualTime();

}  // namespace
