// The Advanced Trade user-channel reader, beside its baselines in one run:
// - read_adv_user_frame of a 10-order "user" frame (four orders that stay open, and six
//   that are reported as new and closed in the same update, so every pass takes a table
//   slot, writes an ack and a closing event, lists a rise and frees the slot again);
// - a simdjson DOM parse of the same frame that reads the same members of every order and
//   the same figures (client order id, product, quantity);
// - the floor: a memcpy of the frame.
// The DOM reading is checked once against ours (orders of ours seen, quantity sum).
// allocs/iter counts operator new calls after a warm-up: ours must show 0.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"

namespace {

namespace cb = quovix::venues::coinbase;
namespace dom = simdjson::dom;
using quovix::InstrumentIndex;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 2;
constexpr int kOrders = 10;

void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

std::string order_json(int i) {
  const bool closes = i >= 4;
  const char* status = !closes ? "OPEN" : (i % 3 == 0 ? "FILLED" : (i % 3 == 1 ? "CANCELLED" : "EXPIRED"));
  const std::string cid(quovix::format_client_order_id(quovix::ClientOrderId{0x5000u + unsigned(i)}).view());
  const std::string qty = closes ? "0.0" + std::to_string(i + 1) : "0";
  return "{\"avg_price\":\"64999.5\",\"cancel_reason\":\"\",\"client_order_id\":\"" + cid +
         "\",\"completion_percentage\":\"50.00\",\"contract_expiry_type\":\"UNKNOWN_CONTRACT_EXPIRY_TYPE\","
         "\"cumulative_quantity\":\"" + qty +
         "\",\"filled_value\":\"650.1\",\"leaves_quantity\":\"0.01\",\"limit_price\":\"65000.5\","
         "\"number_of_fills\":\"2\",\"order_id\":\"0b3c8f7e-5a2d-4c1b-9e8f-0000000050" +
         std::to_string(10 + i) +
         "\",\"order_side\":\"BUY\",\"order_type\":\"Limit\",\"outstanding_hold_amount\":\"0\","
         "\"post_only\":\"false\",\"product_id\":\"" + (i % 2 == 0 ? "BTC-USD" : "ETH-USD") +
         "\",\"product_type\":\"SPOT\",\"reject_reason\":\"\",\"retail_portfolio_id\":\"\","
         "\"risk_managed_by\":\"UNKNOWN_RISK_MANAGEMENT_TYPE\",\"status\":\"" + status +
         "\",\"stop_price\":\"\",\"time_in_force\":\"" + (i == 5 ? "IMMEDIATE_OR_CANCEL" : "GOOD_UNTIL_CANCELLED") +
         "\",\"total_fees\":\"0.65\",\"total_value_after_fees\":\"650.75\","
         "\"trigger_status\":\"INVALID_ORDER_TYPE\",\"creation_time\":\"2024-05-01T10:00:00.123456Z\","
         "\"end_time\":\"0001-01-01T00:00:00Z\",\"start_time\":\"0001-01-01T00:00:00Z\"}";
}

struct Fixture {
  Fixture() {
    (void)symbols.insert(kVenue, 0, "BTC-USD");
    (void)symbols.insert(kVenue, 1, "ETH-USD");
    feed = std::make_unique<cb::AdvUserFeed>(&symbols, kVenue);
    frame = "{\"channel\":\"user\",\"client_id\":\"\",\"timestamp\":\"2024-05-01T10:00:00.5Z\","
            "\"sequence_num\":12345,\"events\":[{\"type\":\"update\",\"orders\":[";
    for (int i = 0; i < kOrders; ++i) {
      if (i != 0) frame += ',';
      frame += order_json(i);
    }
    frame += "]}]}";
    padded.assign(frame.size() + cb::kAdvFramePadding, '\0');
    std::memcpy(padded.data(), frame.data(), frame.size());
    batch = std::make_unique<uint64_t[]>(cb::kAdvBatchBytes / 8);
    copy.assign(frame.size(), '\0');
  }
  InstrumentIndex symbols;
  std::unique_ptr<cb::AdvUserFeed> feed;
  cb::AdvUserFrame result;
  std::string frame;
  std::vector<char> padded;
  std::unique_ptr<uint64_t[]> batch;
  dom::parser reference;
  std::vector<char> copy;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// What both readings give: orders of ours for a known product, and their quantities' sum.
struct Figures {
  int orders = 0;
  int64_t quantity = 0;
  bool operator==(const Figures&) const = default;
};

Figures ours(Fixture& f) {
  read_adv_user_frame(*f.feed, f.frame.size(), f.padded.data(), 1, 2, f.result,
                      reinterpret_cast<uint8_t*>(f.batch.get()), cb::kAdvBatchBytes);
  Figures g;
  g.orders = int(f.feed->counters.order_updates);  // read by the caller as a difference
  for (uint32_t i = 0; i < f.result.fill_check_count; ++i) g.quantity += f.result.fill_checks[i].cumulative;
  return g;
}

// The DOM reading of the same members of every order.
Figures by_dom(Fixture& f) {
  Figures g;
  dom::element root;
  if (f.reference.parse(f.padded.data(), f.frame.size(), false).get(root) != SUCCESS) return g;
  std::string_view channel;
  uint64_t seq = 0;
  if (root["channel"].get(channel) != SUCCESS || channel != "user") return g;
  if (root["sequence_num"].get(seq) != SUCCESS) return g;
  dom::array events;
  if (root["events"].get(events) != SUCCESS) return g;
  for (dom::element e : events) {
    dom::array orders;
    if (e["orders"].get(orders) != SUCCESS) continue;
    for (dom::element o : orders) {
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
      if (!id.ok || f.symbols.find(kVenue, product) < 0 || status.empty() || order_id.empty()) {
        continue;
      }
      const quovix::DecimalResult q = quovix::parse_decimal(qty);
      ++g.orders;
      if (q && q.value() > 0) g.quantity += q.value();
      benchmark::DoNotOptimize(tif.data());
      benchmark::DoNotOptimize(reason.data());
    }
  }
  return g;
}

bool same_figures(Fixture& f) {
  const uint64_t before = f.feed->counters.order_updates;
  Figures a = ours(f);
  a.orders = int(f.feed->counters.order_updates - before);
  return a == by_dom(f) && a.orders == kOrders && f.result.outcome == cb::kAdvUserEvents;
}

template <class Read>
void run(benchmark::State& state, Read read) {
  Fixture& f = fixture();
  if (!same_figures(f)) {
    state.SkipWithError("the DOM reading does not give our figures");
    return;
  }
  for (int i = 0; i < 8; ++i) read(f);  // warm-up: the parsers have grown
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(f));
    benchmark::ClobberMemory();
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.frame.size()));
  state.counters["ns/order"] = benchmark::Counter(double(state.iterations()) * kOrders,
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}

void BM_AdvUserFrame_Ours(benchmark::State& s) {
  run(s, [](Fixture& f) {
    ours(f);
    return f.result.events;
  });
}
void BM_AdvUserFrame_SimdjsonDom(benchmark::State& s) {
  run(s, [](Fixture& f) { return by_dom(f).orders; });
}
void BM_AdvUserFrame_MemcpyFloor(benchmark::State& s) {
  run(s, [](Fixture& f) {
    std::memcpy(f.copy.data(), f.padded.data(), f.frame.size());
    return f.copy[0];
  });
}
BENCHMARK(BM_AdvUserFrame_Ours);
BENCHMARK(BM_AdvUserFrame_SimdjsonDom);
BENCHMARK(BM_AdvUserFrame_MemcpyFloor);

}  // namespace
