// The Deribit venue's order entry, each beside its baseline in one run:
// - send_command of a new order, an edit and a cancel (checks, order table, bucket, the
//   JSON-RPC request into the venue's buffer, handed to a wire that keeps nothing), beside
//   std::ostringstream and std::string appends building the same request text;
// - drain_commands of 1 and 64 new orders on one corked WebSocket session over a socket,
//   beside the same drain on a wire that does not cork (one write per request).
// Every baseline is checked once against the venue's own bytes. The drains time only the
// call (manual time: the ring is filled, the entries dropped and the socket drained between
// iterations, untimed). ns/order is the time per order; allocs/order counts operator new
// calls after a warm-up (the path must show 0); writes/iter the session's write calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "order_session_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "venues/deribit/deribit_venue.hpp"

namespace {

namespace qv = quovix::venues;
namespace qd = quovix::venues::deribit;

using quovix::bench::CountingStream;
using quovix::bench::OrderSession;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::SessionWire;

constexpr int64_t kE8 = 100'000'000;
constexpr int64_t kPrice = 6'500'030'000'000;  // 65,000.3: off the 0.5 grid
constexpr int64_t kQty = 2 * kE8;
constexpr int64_t kMonoNs = 1'000'000'000'000;
constexpr std::string_view kSymbol = "BTC-PERPETUAL";
constexpr std::string_view kVenueOrderId = "BTC-31220486";
// A token of the venue's usual length.
const std::string kToken = "1700000000000.1Ab2Cd3Ef.Gh4Ij5Kl6Mn7Op8Qr9St0UvWxYz-aBcDeFgHiJkLmNo";

// Takes every frame and keeps only the last (for the checks); counts them.
struct LastFrameWire final : qv::OrderWire {
  std::string last;
  bool keep = true;
  uint64_t frames = 0;
  void cork() noexcept override {}
  uint8_t uncork() noexcept override { return qv::kBatchWritten; }
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (keep) last.assign(text, len);
    ++frames;
    return true;
  }
};

// The session without the cork: every request is its own write.
struct UncorkedWire final : qv::OrderWire {
  explicit UncorkedWire(quovix::bench::Client& c) : client(c) {}
  void cork() noexcept override {}
  uint8_t uncork() noexcept override {
    return client.state() == quovix::net::WsState::Open ? qv::kBatchWritten : qv::kBatchNotWritten;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    return client.send(quovix::net::kWsText, text, len);
  }
  quovix::bench::Client& client;
};

// A traded venue with BTC-PERPETUAL (instrument 0, tick 0.5) on its rings, its private
// session taken as Live on the given wire, a bucket that never runs dry here.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 22);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qd::DeribitVenue> venue;
  uint64_t next_id = 1;

  explicit VenueRig(qv::OrderWire* wire) {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    quovix::Instrument& in = table->instruments[0];
    in = quovix::Instrument{};
    in.flags = quovix::kInstrumentEnabled;
    in.tick = kE8 / 2;
    in.symbol_len = static_cast<uint8_t>(kSymbol.size());
    std::memcpy(in.symbol, kSymbol.data(), kSymbol.size());
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    table->count = 1;
    (void)symbols.insert(0, 0, kSymbol);
    qd::DeribitVenueConfig c;
    c.name = "drb";
    c.ws_url = "ws://127.0.0.1:1/ws/api/v2";
    c.matching_engine_burst = int64_t{1} << 40;
    c.matching_engine_rate = int64_t{1} << 40;
    venue = std::make_unique<qd::DeribitVenue>(quovix::VenueId{0}, std::move(c));
    venue->set_clocks_for_test({}, [] { return kMonoNs; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    venue->set_private_session_for_test(wire, 7, kToken);
  }
  ~VenueRig() {
    if (venue) venue->set_private_session_for_test(nullptr, 0, {});
  }
  bool refused() const { return events->front() != nullptr; }
  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // The entries go again, as the venue's answers would remove them.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->erase_order(next_id - static_cast<uint64_t>(i));
  }
  void enter_acked(uint64_t id) {
    qd::OrderShadow s{};
    s.key = id;
    s.label_id = id;
    s.quantity = kQty;
    std::memcpy(s.venue_order_id, kVenueOrderId.data(), kVenueOrderId.size());
    s.venue_order_id_len = static_cast<uint8_t>(kVenueOrderId.size());
    s.used = 1;
    (void)venue->order_table().insert(s);
  }
};

// ---- one command ----

// 1e-8 fixed point as the shortest decimal text, the usual way.
std::string stream_decimal(int64_t v) {
  std::ostringstream o;
  o << v / kE8;
  int64_t frac = v % kE8;
  if (frac != 0) {
    int digits = 8;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    o << '.' << std::setw(digits) << std::setfill('0') << frac;
  }
  return o.str();
}

std::string stream_hex12(uint64_t id) {
  std::ostringstream o;
  o << std::hex << std::setw(12) << std::setfill('0') << (id & 0xffffffffffffull);
  return o.str();
}

// The usual alternative: the request by a string stream and appends (the price already on
// the instrument's grid, as the caller would round it).
std::string stream_request(char kind, uint64_t id) {
  const std::string hex = stream_hex12(id);
  std::string r = R"({"jsonrpc":"2.0","id":")";
  r += kind;
  r += "qv" + hex + R"(","method":")";
  if (kind == 'n') {
    r += R"(private/buy","params":{"instrument_name":")";
    r += kSymbol;
    r += R"(","contracts":)" + stream_decimal(kQty) + R"(,"type":"limit","price":)" +
         stream_decimal(kPrice / (kE8 / 2) * (kE8 / 2)) +
         R"(,"time_in_force":"good_til_cancelled","post_only":false,"label":"qv)" + hex + "\"";
  } else if (kind == 'r') {
    r += R"(private/edit","params":{"order_id":")";
    r += kVenueOrderId;
    r += R"(","contracts":)" + stream_decimal(kQty) + R"(,"price":)" +
         stream_decimal(kPrice / (kE8 / 2) * (kE8 / 2)) + R"(,"post_only":false)";
  } else {
    r += R"(private/cancel","params":{"order_id":")";
    r += kVenueOrderId;
    r += "\"";
  }
  r += R"(,"access_token":")" + kToken + "\"}}";
  return r;
}

struct Command {
  qv::OrderCommandView view;
  char letter;
};

Command command(int which) {
  Command c{};
  c.view.instrument = 0;
  c.view.price = kPrice;
  c.view.qty = kQty;
  if (which == 0) {
    c.view.kind = 0;
    c.view.client_order_id = 0x2a;
    c.letter = 'n';
  } else if (which == 1) {
    c.view.kind = 2;
    c.view.client_order_id = 0x2b;
    c.view.orig_client_order_id = 0x10;
    c.letter = 'r';
  } else {
    c.view.kind = 1;
    c.view.client_order_id = 0x10;
    c.letter = 'c';
  }
  return c;
}

const char* const kCommandNames[] = {"new", "edit", "cancel"};

// The same key each time: a new order and an edit overwrite their entry in place.
void BM_DeribitSendCommand_Venue(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kCommandNames[which]);
  LastFrameWire wire;
  VenueRig rig(&wire);
  rig.enter_acked(0x10);
  const Command c = command(which);
  rig.venue->send_command(c.view, 0);
  if (rig.refused() || wire.last != stream_request(c.letter, c.view.client_order_id)) {
    state.SkipWithError("the venue's request differs from the baseline's");
    return;
  }
  wire.keep = false;
  const uint64_t frames0 = wire.frames;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    rig.venue->send_command(c.view, 0);
    benchmark::ClobberMemory();
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  if (rig.refused() || wire.frames - frames0 != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a command was refused");
  }
  report_per_item(state, 1, allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_DeribitSendCommand_Venue)->Arg(0)->Arg(1)->Arg(2);

void BM_DeribitSendCommand_Ostringstream(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kCommandNames[which]);
  const Command c = command(which);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(stream_request(c.letter, c.view.client_order_id));
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_DeribitSendCommand_Ostringstream)->Arg(0)->Arg(1)->Arg(2);

// ---- batches on a session ----

template <bool Corked>
void drain_bench(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  SessionWire corked(*s.client);
  UncorkedWire uncorked(*s.client);
  VenueRig rig(Corked ? static_cast<qv::OrderWire*>(&corked) : &uncorked);
  // Warm-up: whatever the first round makes (the session's frames, the table's slots).
  rig.push_orders(n);
  rig.venue->drain_commands();
  rig.forget_orders(n);
  s.settle();
  const uint64_t sent0 = rig.venue->order_counters().new_sent;
  uint64_t allocs = 0;
  uint64_t writes = 0;
  for (auto _ : state) {
    rig.push_orders(n);
    const uint64_t a0 = quovix::bench::allocations();
    const uint64_t w0 = CountingStream::writes;
    const auto t0 = std::chrono::steady_clock::now();
    rig.venue->drain_commands();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    allocs += quovix::bench::allocations() - a0;
    writes += CountingStream::writes - w0;
    rig.forget_orders(n);
    s.settle();
  }
  if (rig.refused() || rig.venue->order_counters().new_sent - sent0 !=
                           static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(n)) {
    state.SkipWithError("an order did not go out");
  }
  report_per_item(state, n, allocs, writes, "order");
}

void BM_DeribitDrain_Corked(benchmark::State& state) { drain_bench<true>(state); }
BENCHMARK(BM_DeribitDrain_Corked)->Arg(1)->Arg(64)->UseManualTime();

void BM_DeribitDrain_Uncorked(benchmark::State& state) { drain_bench<false>(state); }
BENCHMARK(BM_DeribitDrain_Uncorked)->Arg(1)->Arg(64)->UseManualTime();

}  // namespace
