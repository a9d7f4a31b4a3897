// The Lighter venue's order path, beside its baselines in one run:
// - drain_commands of 1 and of 64 new orders: checked, mirrored, signed create transactions
//   (pooled nonces), each tx_info in its "jsonapi/sendtx" frame, corked onto one WebSocket
//   session over a socket whose other end a thread reads;
// - the same 64 frames sent on an uncorked session: one write each;
// - the same 64 signed transactions (same signer, digests and signatures) with their
//   tx_info and frame built by std::ostringstream and std::string appends, beside the
//   venue's own writers in the same loop;
// - the corked drain of 64 paired with the 64 transactions' digests and pooled Schnorr
//   signatures alone (no text), each side's pool topped up outside the clock.
// The baseline's frames are checked once against the venue's: the same bytes (both signers
// draw their nonces from the same seeded source). The drains time only the call (manual
// time: the ring filled, the shadows and pending slots cleared, the nonce pool topped up and
// the socket drained between iterations, untimed). ns/order is the time per order;
// allocs/order counts operator new calls in the timed calls after a warm-up, allocs/op those
// of whole iterations; the corked path must show 0.

#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "order_session_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "venues/lighter/lighter_tx.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/tx_writers.hpp"

namespace {

namespace qv = quovix::venues;
namespace ql = quovix::venues::lighter;

using quovix::bench::bench_perpetual;
using quovix::bench::OrderSession;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::send_uncorked;
using quovix::bench::SessionWire;
using quovix::bench::time_session_drains;
using quovix::bench::TimedCounts;

constexpr int64_t kE8 = 100'000'000;
constexpr int64_t kPrice = 50000 * kE8;  // 500000 at 1 price decimal
constexpr int64_t kQty = kE8 / 100;      // base amount 1000 at 5 size decimals
constexpr int64_t kWallMs = 1'700'000'000'000;
constexpr int64_t kMonoNs = 1'000'000'000'000;
constexpr int64_t kFirstNonce = 7;
constexpr uint32_t kMarket = 1;
constexpr int kBatch = 64;
constexpr std::size_t kPool = 256;
// The default expiry of a good-till order, read once: a config per order would allocate.
const int64_t kOrderExpiryMs = ql::LighterVenueConfig{}.order_expiry_s * 1000;
constexpr uint64_t kSeed = 0x9e37'79b9'7f4a'7c15ull;
constexpr std::string_view kKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";

// Nonces from a counter: two signers seeded alike sign alike, so the baseline's bytes can
// be checked against the venue's.
struct SeededRandom {
  uint64_t state = kSeed;
  static ssize_t read(void* context, uint8_t* out, std::size_t length) noexcept {
    auto& self = *static_cast<SeededRandom*>(context);
    for (std::size_t i = 0; i < length; i += 8) {
      uint64_t z = (self.state += 0x9e37'79b9'7f4a'7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebull;
      z ^= z >> 31;
      for (std::size_t b = 0; b < 8 && i + b < length; ++b) {
        out[i + b] = static_cast<uint8_t>(z >> (8 * b));
      }
    }
    return static_cast<ssize_t>(length);
  }
  ql::RandomSource source() { return ql::RandomSource{&SeededRandom::read, this}; }
};

ql::LighterVenueConfig venue_config() {
  ql::LighterVenueConfig c;
  c.name = "lt";
  c.chain_id = ql::kMainnetChainId;
  c.account_index = 5;
  c.api_key_index = 4;
  c.private_key = std::string(kKey);
  c.ws_url = "ws://127.0.0.1:1/stream";
  c.rest_url = "http://127.0.0.1:1";
  // No client-side windows: the drains send every order.
  c.orders_per_second = 0;
  c.tx_per_minute = 0;
  return c;
}

// A trading account with BTC (instrument 0, market 1, 5 size and 1 price decimals), its
// trade link Live, fixed clocks, the next nonce 7 and a full nonce pool.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 16);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  SeededRandom random;
  std::unique_ptr<ql::LighterVenue> venue;
  uint64_t next_id = 1;

  explicit VenueRig(qv::OrderWire* wire) {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    (void)bench_perpetual(*table, symbols, "BTC", kE8 / 10, kE8 / 100'000);
    venue = std::make_unique<ql::LighterVenue>(quovix::VenueId{0}, venue_config(), random.source());
    venue->set_clocks_for_test([] { return kWallMs; }, [] { return kMonoNs; });
    venue->set_market_for_test(0, ql::MarketSlot{kMarket, 5, 1, 1}, "BTC");
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    venue->set_next_nonce_for_test(kFirstNonce);
    venue->set_trade_wire_for_test(wire);
    venue->set_trade_link_for_test(2);  // Live
    (void)venue->signer_mut().refill_nonce_pool(kPool);
  }
  ~VenueRig() {
    if (venue) venue->set_trade_wire_for_test(nullptr);
  }
  VenueRig(const VenueRig&) = delete;
  VenueRig& operator=(const VenueRig&) = delete;

  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // As the venue's answers would: the shadows and the pending slots go again. A pool that
  // cannot cover the next batch is topped up here, outside the clock.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->erase_shadow(next_id - static_cast<uint64_t>(i));
    (void)venue->free_pending();
    if (venue->signer().nonce_pool_size() < static_cast<std::size_t>(kBatch)) {
      (void)venue->signer_mut().refill_nonce_pool(kPool);
    }
  }
  bool refused() const { return events->front() != nullptr; }
  int64_t orders_sent() {
    venue->publish_status();
    return venue->read_status().orders;
  }
};

// ---- the venue's drains ----

void BM_LighterDrain_Corked(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  SessionWire wire(*s.client);
  VenueRig rig(&wire);
  if (!rig.venue->private_side()) {
    state.SkipWithError(("the venue does not trade: " + rig.venue->signer().key_error()).c_str());
    return;
  }
  // Warm-up: whatever the first round makes (the table's slots, the session's frames).
  rig.push_orders(n);
  rig.venue->drain_commands();
  rig.forget_orders(n);
  s.settle();
  const int64_t sent0 = rig.orders_sent();
  const uint64_t a0 = quovix::bench::allocations();
  const TimedCounts timed = time_session_drains(state, s, rig, n);
  quovix::bench::count_allocs(state, a0);
  if (rig.refused()) state.SkipWithError("an order was refused");
  if (rig.orders_sent() - sent0 != static_cast<int64_t>(state.iterations()) * n) {
    state.SkipWithError("an order did not go out on the trade connection");
  }
  if (timed.allocs != 0) state.SkipWithError("the corked path allocated");
  report_per_item(state, n, timed.allocs, timed.writes, "order");
}
BENCHMARK(BM_LighterDrain_Corked)->Arg(1)->Arg(kBatch)->UseManualTime();

// Keeps the frames the venue writes instead of sending them.
struct KeepingWire final : qv::OrderWire {
  std::vector<std::string> frames;
  void cork() noexcept override {}
  uint8_t uncork() noexcept override { return qv::kBatchWritten; }
  bool send_text(const char* text, std::size_t len) noexcept override {
    frames.emplace_back(text, len);
    return true;
  }
};

// The frames of one batch of 64, as the venue writes them; empty (error set) when it did not.
std::vector<std::string> venue_frames(std::string& error) {
  KeepingWire wire;
  VenueRig rig(&wire);
  rig.push_orders(kBatch);
  rig.venue->drain_commands();
  if (rig.refused() || wire.frames.size() != static_cast<std::size_t>(kBatch)) {
    error = "the venue did not write 64 frames";
    return {};
  }
  return std::move(wire.frames);
}

void BM_LighterFrames64_Uncorked(benchmark::State& state) {
  std::string error;
  const std::vector<std::string> frames = venue_frames(error);
  send_uncorked(state, frames, error);
}
BENCHMARK(BM_LighterFrames64_Uncorked)->UseManualTime();

// ---- the same transactions, their texts built the usual way ----

std::string stream_base64(const uint8_t* in, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = in[i];
    const uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// ApiKeyIndex and the flags are uint8_t: printed as numbers, not characters.
std::string stream_tx_info(const ql::TxHeader& h, const ql::CreateOrderTx& t,
                           const ql::LighterSignature& sig) {
  const std::array<uint8_t, 80> bytes = sig.to_bytes();
  std::ostringstream os;
  os << R"({"AccountIndex":)" << h.account_index << R"(,"ApiKeyIndex":)"
     << static_cast<int>(h.api_key_index) << R"(,"MarketIndex":)" << t.market_index
     << R"(,"ClientOrderIndex":)" << t.client_order_index << R"(,"BaseAmount":)" << t.base_amount
     << R"(,"Price":)" << t.price << R"(,"IsAsk":)" << static_cast<int>(t.is_ask) << R"(,"Type":)"
     << static_cast<int>(t.type) << R"(,"TimeInForce":)" << static_cast<int>(t.time_in_force)
     << R"(,"ReduceOnly":)" << static_cast<int>(t.reduce_only) << R"(,"TriggerPrice":)"
     << t.trigger_price << R"(,"OrderExpiry":)" << t.order_expiry << R"(,"ExpiredAt":)"
     << h.expired_at << R"(,"Nonce":)" << h.nonce << R"(,"Sig":")"
     << stream_base64(bytes.data(), bytes.size()) << R"(","L2TxAttributes":)";
  if (h.attribute_count == 0) {
    os << "null";
  } else {
    os << '{';
    for (uint8_t i = 0; i < h.attribute_count; ++i) {
      if (i != 0) os << ',';
      os << '"' << static_cast<int>(h.attributes[i].key) << R"(":)" << h.attributes[i].value;
    }
    os << '}';
  }
  os << '}';
  return os.str();
}

std::string stream_frame(uint64_t request_id, const std::string& tx_info) {
  std::string f = R"({"type":"jsonapi/sendtx","data":{"id":")";
  f += std::to_string(request_id);
  f += R"(","tx_type":)";
  f += std::to_string(ql::kTxCreateOrder);
  f += R"(,"tx_info":)";
  f += tx_info;
  f += "}}";
  return f;
}

// The venue's transactions without the venue: a signer seeded as the rig's, the next
// order id, nonce and request id as the venue would take them.
struct TxSource {
  SeededRandom random;
  ql::LighterSigner signer{kKey, random.source()};
  uint64_t next_id = 1;
  int64_t nonce = kFirstNonce;
  TxSource() { (void)signer.refill_nonce_pool(kPool); }

  // One create order signed as the venue signs it (the header of make_tx_header).
  bool sign_next(ql::TxHeader& h, ql::CreateOrderTx& t, ql::LighterSignature& sig) {
    h = ql::TxHeader{};
    h.account_index = 5;
    h.api_key_index = 4;
    h.expired_at = kWallMs + 599'000;
    h.nonce = nonce++;
    h.attribute_count = 1;
    h.attributes[0] = ql::TxAttribute{ql::kAttrSkipNonce, 1};
    t = ql::CreateOrderTx{};
    t.market_index = static_cast<int16_t>(kMarket);
    t.client_order_index = static_cast<int64_t>(next_id++);
    t.base_amount = 1000;
    t.price = 500'000;
    t.time_in_force = 1;  // good till OrderExpiry
    t.order_expiry = kWallMs + kOrderExpiryMs;
    return signer.schnorr_sign(ql::tx_message(ql::tx_digest(ql::kMainnetChainId, h, t), h), sig);
  }
};

struct StreamBuild {
  std::string frame;
  std::string_view operator()(uint64_t request_id, const ql::TxHeader& h,
                              const ql::CreateOrderTx& t, const ql::LighterSignature& sig) {
    frame = stream_frame(request_id, stream_tx_info(h, t, sig));
    return frame;
  }
};

struct WriterBuild {
  char tx_info[ql::kTxInfoCapacity];
  char frame[ql::kTradeFrameCapacity];
  std::string_view operator()(uint64_t request_id, const ql::TxHeader& h,
                              const ql::CreateOrderTx& t, const ql::LighterSignature& sig) {
    const std::string_view info = ql::write_tx_info(tx_info, h, t, sig);
    return ql::write_sendtx_frame(frame, request_id, ql::kTxCreateOrder, info);
  }
};

// 64 signed transactions and their frames, the texts by build; false when one failed.
template <class Build>
bool build_batch(TxSource& src, Build& build, uint64_t& request_id,
                 std::vector<std::string>* keep) {
  bool ok = true;
  for (int i = 0; i < kBatch; ++i) {
    ql::TxHeader h;
    ql::CreateOrderTx t;
    ql::LighterSignature sig;
    ok = src.sign_next(h, t, sig) && ok;
    const std::string_view frame = build(request_id++, h, t, sig);
    ok = !frame.empty() && ok;
    if (keep != nullptr) keep->emplace_back(frame);
    benchmark::DoNotOptimize(frame.data());
  }
  return ok;
}

// The first batch of each build against the venue's frames: the same bytes.
template <class Build>
bool same_as_venue() {
  std::string error;
  const std::vector<std::string> venue = venue_frames(error);
  TxSource src;
  Build build;
  uint64_t request_id = 1;
  std::vector<std::string> ours;
  return build_batch(src, build, request_id, &ours) && !venue.empty() && ours == venue;
}

template <class Build>
void tx_batch_bench(benchmark::State& state) {
  if (!same_as_venue<Build>()) {
    state.SkipWithError("the frames differ from the venue's");
    return;
  }
  TxSource src;
  Build build;
  uint64_t request_id = 1;
  bool ok = build_batch(src, build, request_id, nullptr);  // warm-up
  uint64_t refill_allocs = 0;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (src.signer.nonce_pool_size() < static_cast<std::size_t>(kBatch)) {
      state.PauseTiming();
      const uint64_t r0 = quovix::bench::allocations();
      (void)src.signer.refill_nonce_pool(kPool);
      refill_allocs += quovix::bench::allocations() - r0;
      state.ResumeTiming();
    }
    ok = build_batch(src, build, request_id, nullptr) && ok;
  }
  const uint64_t allocs = quovix::bench::allocations() - a0 - refill_allocs;
  if (!ok) state.SkipWithError("a transaction was not signed or written");
  state.counters["allocs/op"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  report_per_item(state, kBatch, allocs, ~uint64_t{0}, "order");
}

// 64 transactions signed alone, as the drain's (their digests and pooled Schnorr
// signatures, no text): a batch, its nonce pool topped up outside the clock.
struct SignatureBatch {
  TxSource src;
  bool signed_all = true;
  void before() {
    if (src.signer.nonce_pool_size() < static_cast<std::size_t>(kBatch)) {
      (void)src.signer.refill_nonce_pool(kPool);
    }
  }
  void run() {
    for (int i = 0; i < kBatch; ++i) {
      ql::TxHeader h;
      ql::CreateOrderTx t;
      ql::LighterSignature sig;
      signed_all = src.sign_next(h, t, sig) && signed_all;
      benchmark::DoNotOptimize(sig);
    }
  }
  void after() {}
  bool ok() const { return signed_all; }
};

// A corked drain of 64 against the signatures alone of 64 such transactions.
void BM_PairedLighterDrain64VsSignature(benchmark::State& state) {
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  SessionWire wire(*s.client);
  VenueRig rig(&wire);
  if (!rig.venue->private_side()) {
    state.SkipWithError(("the venue does not trade: " + rig.venue->signer().key_error()).c_str());
    return;
  }
  const int64_t sent0 = rig.orders_sent();
  quovix::bench::SessionDrainBatch<VenueRig> ours{rig, s, kBatch};
  SignatureBatch base;
  quovix::bench::run_paired_two_batches(state, ours, base);
  if (rig.refused()) state.SkipWithError("an order was refused");
  if (rig.orders_sent() - sent0 != static_cast<int64_t>(ours.batches) * kBatch) {
    state.SkipWithError("an order did not go out on the trade connection");
  }
  quovix::bench::per_item_counters(state, kBatch);
}
BENCHMARK(BM_PairedLighterDrain64VsSignature);

void BM_LighterTx64_Ostringstream(benchmark::State& state) { tx_batch_bench<StreamBuild>(state); }
BENCHMARK(BM_LighterTx64_Ostringstream);

void BM_LighterTx64_Writers(benchmark::State& state) { tx_batch_bench<WriterBuild>(state); }
BENCHMARK(BM_LighterTx64_Writers);

}  // namespace
