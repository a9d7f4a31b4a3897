// The Coinbase Exchange venue's order path beside its signing primitive, in one run:
// - drain_commands of 64 new orders off the order ring (marks, shadows, each POST /orders
//   body written and its header block signed, handed to a sender that counts them: no
//   network), the drain alone timed; the body and its prehash are written and signed in
//   the venue's kept buffers, and the reply callback is held in place: allocs/order says
//   that nothing allocates;
// - the signature alone of each of the 64 requests: HMAC-SHA256 from the key's midstates
//   over the prehash (timestamp, method, path and the request's own body) and its base64,
//   the primitive every request pays whatever builds its text.
// BM_Paired* times the two in alternating blocks (paired_bench.hpp), per order.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "order_session.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/base64.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/coinbase/exchange_config.hpp"
#include "venues/coinbase/coinbase_venue.hpp"

namespace {

namespace cb = quovix::venues::coinbase;

constexpr int64_t kE8 = 100'000'000;
constexpr int kBatch = 64;
constexpr int64_t kPrice = 5'000'000'000'000;  // 50,000
constexpr int64_t kQty = kE8 / 100;            // 0.01
// 1,700,000,000.005 s: the prehash's timestamp is "1700000000.005".
constexpr int64_t kWallMs = 1'700'000'000'005;
constexpr int64_t kMonoNs = 1'000'000'000'000;
// Bytes 0..31 in base64.
constexpr const char* kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// What the sender was handed: every request counted, the first body kept.
struct Sent {
  uint64_t requests = 0;
  std::string first_body;
  std::string first_target;
};

// A trading venue with BTC-USD (instrument 0) on fixed clocks, its REST requests counted.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  Sent sent;
  std::unique_ptr<cb::CoinbaseExchangeVenue> venue;
  uint64_t next_id = 1;

  VenueRig() {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    quovix::Instrument& in =
        quovix::bench::bench_perpetual(*table, symbols, "BTC-USD", kE8 / 100, kE8 / 1000);
    in.asset_class = quovix::AssetClass::Spot;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USD", 3);
    in.quote_len = 3;
    cb::CoinbaseVenueConfig c;
    c.name = "cbx";
    c.api_key = "k1";
    c.api_secret = kSecret;
    c.api_passphrase = "p1";
    c.dry_run = false;
    c.ws_url = "ws://127.0.0.1:9/";
    c.ws_private_url = "ws://127.0.0.1:9/";
    c.rest_url = "http://127.0.0.1:9";
    c.orders_per_second = 0;  // no client-side window: the drains send every order
    venue = std::make_unique<cb::CoinbaseExchangeVenue>(quovix::VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return kWallMs; }, [] { return kMonoNs; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    venue->set_rest_sender_for_test([s = &sent](std::string_view, std::string_view target,
                                                std::string_view, std::string_view body,
                                                cb::CoinbaseExchangeVenue::RestReply) {
      if (s->requests++ == 0) {
        s->first_body.assign(body);
        s->first_target.assign(target);
      }
      return true;
    });
    while (events->front() != nullptr) events->pop();
  }
  VenueRig(const VenueRig&) = delete;
  VenueRig& operator=(const VenueRig&) = delete;

  void push_orders(int n) { quovix::bench::push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // As the venue's answers would: the shadows go again.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->drop_shadow(next_id - static_cast<uint64_t>(i));
  }
};

// A drain of the burst: pushed before, the shadows dropped after, the drain alone timed.
struct DrainBatch {
  VenueRig& rig;
  uint64_t drained = 0;
  void before() { rig.push_orders(kBatch); }
  void run() {
    rig.venue->drain_commands();
    ++drained;
  }
  void after() { rig.forget_orders(kBatch); }
  bool ok() const {
    return rig.events->front() == nullptr && rig.sent.requests == drained * kBatch;
  }
};

// The 64 requests' signatures alone: the prehash of the venue's own first request (its
// timestamp, method, path and body), signed by the venue's signer, base64 into a stack
// buffer.
struct SignatureBatch {
  const cb::ExchangeSigner& signer;
  std::string prehash;
  bool operator()() {
    for (int i = 0; i < kBatch; ++i) {
      const quovix::net::Sha256Digest mac = signer.hmac().digest(prehash);
      std::array<char, 44> text;
      quovix::net::base64_encode_32(mac, text);
      benchmark::DoNotOptimize(text.data());
    }
    return !prehash.empty();
  }
};

void BM_PairedCbxDrain64VsSignature(benchmark::State& state) {
  VenueRig rig;
  DrainBatch ours{rig};
  if (!quovix::bench::batch_takes_its_input(ours) || rig.sent.first_target != "/orders") {
    state.SkipWithError("the venue did not post the burst as 64 orders");
    return;
  }
  SignatureBatch base{rig.venue->signer(),
                      "1700000000.005POST" + rig.sent.first_target + rig.sent.first_body};
  quovix::bench::run_paired_batches(state, ours, base);
  if (!ours.ok()) state.SkipWithError("an order was refused or not posted");
  quovix::bench::per_item_counters(state, kBatch);
}
BENCHMARK(BM_PairedCbxDrain64VsSignature);

// The same drain timed alone, with its allocations per order.
void BM_CbxDrain64_NewOrders(benchmark::State& state) {
  VenueRig rig;
  DrainBatch ours{rig};
  if (!quovix::bench::batch_takes_its_input(ours)) {
    state.SkipWithError("the venue did not post the burst as 64 orders");
    return;
  }
  const auto push = [&] { ours.before(); };
  const auto drain = [&] { ours.run(); };
  const auto forget = [&] { ours.after(); };
  const uint64_t allocs = quovix::bench::time_each(state, nullptr, push, drain, forget).allocs;
  if (!ours.ok()) state.SkipWithError("an order was refused or not posted");
  quovix::bench::report_per_item(state, kBatch, allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_CbxDrain64_NewOrders)->UseManualTime();

}  // namespace
