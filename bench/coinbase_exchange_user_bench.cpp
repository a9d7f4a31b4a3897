// The Coinbase Exchange user-channel reader, beside its baselines in one run:
// - UserDecoder::decode of a "match" in which our resting order (made known by its
//   "received" first) is the maker: one fill event with cumulative and remaining;
// - a simdjson DOM parse of the same frame that reads the same members into the same
//   figures (price and size through the same decimal readers, the maker order through the
//   same known-order table, the time through the same clock reader);
// - the floor: a memcpy of the frame.
// The DOM reading is checked once against our fill event (client order id, price, size).
// allocs/op counts operator new calls after a warm-up: ours must show 0.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::coinbase;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kCxuVenue = 6;
constexpr uint64_t kCxuClientOrderId = 0x50a1;

const std::string kCxuReceived =
    R"({"type":"received","time":"2026-12-18T05:50:34.100000Z","product_id":"BTC-USD",)"
    R"("sequence":73121455900,"order_id":"5f4bfcae-6c4b-4b5f-a7b6-1d1cfa3e0e21",)"
    R"("size":"0.01000000","price":"21932.98","side":"sell","order_type":"limit",)"
    R"("client_oid":"71760000-0000-4000-8000-0000000050a1",)"
    R"("profile_id":"765d1549-9660-4be2-97d4-fa2d65fa3352","user_id":"5844eceecf7e803e259d0365"})";

// As the user channel sends a fill of our maker order.
const std::string kCxuMatch =
    R"({"type":"match","trade_id":865127782,"sequence":73121455913,)"
    R"("maker_order_id":"5f4bfcae-6c4b-4b5f-a7b6-1d1cfa3e0e21",)"
    R"("taker_order_id":"2b9d7a5e-37c2-4d88-9a4f-0c3b7f1e6d90",)"
    R"("time":"2026-12-18T05:50:34.714964Z","product_id":"BTC-USD","size":"0.00051234",)"
    R"("price":"21932.98","side":"sell","maker_user_id":"5844eceecf7e803e259d0365",)"
    R"("user_id":"5844eceecf7e803e259d0365",)"
    R"("maker_profile_id":"765d1549-9660-4be2-97d4-fa2d65fa3352",)"
    R"("profile_id":"765d1549-9660-4be2-97d4-fa2d65fa3352","maker_fee_rate":"0.004"})";

struct CxuRig {
  CxuRig() {
    (void)index.insert(kCxuVenue, 0, "BTC-USD");
    decoder = std::make_unique<UserDecoder>(&index, kCxuVenue);
    const quovix::bench::PaddedFrame received(kCxuReceived, kUserFramePadding);
    received_ok = decoder->decode(received.text.data(), received.size(), 1, 2, out(),
                                  kUserScratchBytes)
                      .status == kUserEvents;
  }
  uint8_t* out() { return reinterpret_cast<uint8_t*>(scratch.data()); }
  InstrumentIndex index;
  std::unique_ptr<UserDecoder> decoder;
  std::vector<uint64_t> scratch = std::vector<uint64_t>(kUserScratchBytes / 8);
  bool received_ok = false;
};

// What both readings give of the fill.
struct CxuFigures {
  uint64_t client_order_id = 0;
  int64_t price = -1;
  int64_t qty = -1;
  bool operator==(const CxuFigures&) const = default;
};

// The DOM's reading of the members ours reads; the maker order looked up as ours does.
CxuFigures cxu_dom_read(dom::object o, const UserDecoder& d) {
  CxuFigures g;
  std::string_view maker, taker, side, time, product, fee_rate;
  std::string_view type;
  uint64_t trade_id = 0;
  for (const dom::key_value_pair kv : o) {
    const std::string_view k = kv.key;
    std::string_view t;
    if (k == "trade_id") {
      if (kv.value.get_uint64().get(trade_id) != SUCCESS) return {};
      continue;
    }
    if (kv.value.get_string().get(t) != SUCCESS) continue;
    if (k == "type") {
      type = t;
    } else if (k == "maker_order_id") {
      maker = t;
    } else if (k == "taker_order_id") {
      taker = t;
    } else if (k == "side") {
      side = t;
    } else if (k == "time") {
      time = t;
    } else if (k == "product_id") {
      product = t;
    } else if (k == "maker_fee_rate") {
      fee_rate = t;
    } else if (k == "price") {
      const ParsedValue p = venues::parse_fixed8(t);
      g.price = p.ok ? p.value : -1;
    } else if (k == "size") {
      const DecimalResult q = parse_decimal(t);
      g.qty = q.has_value ? q.value() : -1;
    }
  }
  if (type != "match" || trade_id == 0 || (side != "buy" && side != "sell")) return {};
  // Both sides looked up, as ours does: either may be ours.
  const KnownOrder* as_maker = d.find(maker);
  const KnownOrder* as_taker = d.find(taker);
  const KnownOrder* ours = as_maker != nullptr ? as_maker : as_taker;
  if (ours == nullptr) return {};
  g.client_order_id = ours->client_order_id;
  benchmark::DoNotOptimize(parse_utc_timestamp_ns(time));
  benchmark::DoNotOptimize(venues::parse_fixed8(fee_rate).value);
  benchmark::DoNotOptimize(product.data());
  return g;
}

CxuFigures cxu_from_fill(const uint8_t* ev) {
  FillEvent f;
  std::memcpy(&f, ev, sizeof f);
  return {f.client_order_id, f.price, f.qty};
}

void ours(benchmark::State& state) {
  CxuRig rig;
  const quovix::bench::PaddedFrame f(kCxuMatch, kUserFramePadding);
  dom::parser check;
  dom::element root;
  dom::object o;
  if (!rig.received_ok ||
      check.parse(f.text.data(), f.size(), false).get(root) != SUCCESS ||
      root.get_object().get(o) != SUCCESS) {
    state.SkipWithError("the received frame or the match refused");
    return;
  }
  for (int i = 0; i < 3; ++i) {
    const UserDecodeResult r =
        rig.decoder->decode(f.text.data(), f.size(), 1, 2, rig.out(), kUserScratchBytes);
    if (r.status != kUserEvents || r.outcome != kUserOutcomeFills || r.count != 1 ||
        cxu_from_fill(rig.out()) != cxu_dom_read(o, *rig.decoder) ||
        cxu_from_fill(rig.out()).client_order_id != kCxuClientOrderId) {
      state.SkipWithError("the DOM reading does not give our fill");
      return;
    }
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const UserDecodeResult r =
        rig.decoder->decode(f.text.data(), f.size(), 1, 2, rig.out(), kUserScratchBytes);
    benchmark::DoNotOptimize(r.bytes);
    benchmark::DoNotOptimize(rig.scratch[8]);
  }
  quovix::bench::count_allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

void simdjson_dom(benchmark::State& state) {
  CxuRig rig;
  const UserDecoder& d = *rig.decoder;
  quovix::bench::dom_baseline(state, quovix::bench::PaddedFrame(kCxuMatch, kUserFramePadding),
                              [&](dom::object o) { return cxu_dom_read(o, d).qty; });
}

void memcpy_floor(benchmark::State& state) {
  quovix::bench::memcpy_floor(state, quovix::bench::PaddedFrame(kCxuMatch, kUserFramePadding));
}

BENCHMARK(ours)->Name("match_own_maker_ours");
BENCHMARK(simdjson_dom)->Name("match_own_maker_dom_baseline");
BENCHMARK(memcpy_floor)->Name("match_own_maker_memcpy_floor");

}  // namespace
