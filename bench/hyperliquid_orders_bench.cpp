// The Hyperliquid venue's order path, beside its baselines in one run:
// - drain_commands of 1 and of 40 new orders: checked, mirrored, encoded as one `order`
//   action, nonced, signed and posted as one WebSocket "post" on a corked loopback wire (a
//   sink that keeps the frames in a buffer made beforehand: no network);
// - the same post for 1 and 40 orders built the usual way: the action's JSON by std::string
//   appends, its MessagePack into a std::vector, the hashes and the signature as ours, the
//   signature's hex and the envelope by a std::ostringstream;
// - secp256k1_ecdsa_sign_recoverable alone on a 32-byte digest: the floor, which every post
//   pays once whatever builds it;
// - the drain of a post of 1 and of 40 orders paired with that post's signature alone (its
//   connection id over the action's MessagePack, the agent digest and the signature).
// The baseline is checked once against the venue's frame: the same bytes. The drains time
// only the call (manual time: the ring is filled, the shadows and post slots cleared
// between iterations, untimed). ns/order is the time per order; allocs/order counts
// operator new calls after a warm-up, and the venue's WebSocket path must show 0.

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "order_session.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/keccak.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/signing.hpp"

namespace {

namespace qv = quovix::venues;
namespace qh = quovix::venues::hyperliquid;

using quovix::bench::bench_perpetual;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::time_each;

constexpr int64_t kE8 = 100'000'000;
constexpr int64_t kPrice = 50000 * kE8;  // "50000"
constexpr int64_t kQty = kE8 / 100;      // "0.01" at szDecimals 5
constexpr int64_t kWallMs = 1'700'000'000'000;
constexpr int64_t kMonoNs = 1'000'000'000'000;
constexpr std::string_view kSecret =
    "0x0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::size_t kFrameBytes = 16384;

// The trade session corked for a batch: frames copied into a buffer made beforehand.
struct SinkWire final : qv::OrderWire {
  std::unique_ptr<char[]> last = std::make_unique<char[]>(kFrameBytes);
  std::size_t last_len = 0;
  uint64_t frames = 0;
  uint64_t flushes = 0;
  bool corked = false;
  void cork() noexcept override { corked = true; }
  uint8_t uncork() noexcept override {
    corked = false;
    ++flushes;
    return qv::kBatchWritten;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (!corked || len > kFrameBytes) return false;
    std::memcpy(last.get(), text, len);
    last_len = len;
    ++frames;
    return true;
  }
  std::string_view frame() const { return {last.get(), last_len}; }
};

qh::HyperliquidVenueConfig venue_config() {
  qh::HyperliquidVenueConfig c;
  c.name = "hl";
  c.dry_run = false;
  c.api_key = "0x1111111111111111111111111111111111111111";
  c.api_secret = std::string(kSecret);
  c.ws_url = "ws://127.0.0.1:1/ws";
  c.rest_url = "http://127.0.0.1:1";
  // No client-side windows: the drains send every order.
  c.orders_per_second = 0;
  c.posts_per_minute = 0;
  return c;
}

// A trading account with BTC (instrument 0, asset 0, szDecimals 5), its trade link Live on
// the sink, fixed clocks.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 16);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  SinkWire wire;
  std::unique_ptr<qh::HyperliquidVenue> venue;
  uint64_t next_id = 1;

  VenueRig() {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    (void)bench_perpetual(*table, symbols, "BTC", kE8, kE8 / 100'000);
    venue = std::make_unique<qh::HyperliquidVenue>(quovix::VenueId{0}, venue_config());
    venue->set_clocks_for_test([] { return kWallMs; }, [] { return kMonoNs; });
    venue->set_asset_for_test(0, qh::AssetEntry{0, 5, true}, "BTC");
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_trade_wire_for_test(&wire);
    venue->set_trade_link_for_test(2);  // Live
  }
  ~VenueRig() {
    if (venue) venue->set_trade_wire_for_test(nullptr);
  }
  VenueRig(const VenueRig&) = delete;
  VenueRig& operator=(const VenueRig&) = delete;

  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // As the venue's answers would: the shadows and the post slots go again.
  void forget(int n) {
    for (int i = 1; i <= n; ++i) (void)venue->shadows().erase(next_id - static_cast<uint64_t>(i));
    (void)venue->free_posts();
  }
  bool no_events() const { return events->front() == nullptr; }
};

// ---- the baseline: the same post the usual way ----

std::string cloid(uint64_t id) {
  char text[40];
  std::snprintf(text, sizeof text, "0x7176000000000000%016llx", static_cast<unsigned long long>(id));
  return text;
}

void mp_str(std::vector<uint8_t>& mp, std::string_view s) {
  if (s.size() < 32) {
    mp.push_back(static_cast<uint8_t>(0xa0 | s.size()));
  } else {
    mp.push_back(0xd9);
    mp.push_back(static_cast<uint8_t>(s.size()));
  }
  mp.insert(mp.end(), s.begin(), s.end());
}

std::string hex_quantity(const uint8_t* b) {
  std::ostringstream os;
  os << std::hex << std::setfill('0');
  for (int i = 0; i < 32; ++i) os << std::setw(2) << static_cast<int>(b[i]);
  std::string h = os.str();
  const std::size_t first = h.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? std::string("0") : h.substr(first));
}

struct Baseline {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  uint8_t key[32] = {};
  Baseline() { key[31] = 1; }
  ~Baseline() { secp256k1_context_destroy(ctx); }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // n buy orders of BTC at 50000 for 0.01, ids from first on, posted as post_id.
  std::string post(uint64_t first, int n, uint64_t nonce, uint64_t post_id) const {
    std::string json;
    std::vector<uint8_t> mp = action(first, n, json);
    for (int i = 7; i >= 0; --i) mp.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
    mp.push_back(0);  // no vault
    const quovix::net::Keccak256Digest connection = quovix::net::keccak256(mp.data(), mp.size());
    const quovix::net::Keccak256Digest digest = qh::agent_digest(false, connection);
    secp256k1_ecdsa_recoverable_signature sig;
    (void)secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key, nullptr, nullptr);
    uint8_t rs[64];
    int recovery = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs, &recovery, &sig);
    std::ostringstream os;
    os << R"({"method":"post","id":)" << post_id << R"(,"request":{"type":"action","payload":)"
       << R"({"action":)" << json << R"(,"nonce":)" << nonce << R"(,"signature":{"r":")"
       << hex_quantity(rs) << R"(","s":")" << hex_quantity(rs + 32) << R"(","v":)" << 27 + recovery
       << R"(},"vaultAddress":null,"expiresAfter":null}}})";
    return os.str();
  }

  // The order action of post's n orders: its MessagePack bytes, its JSON into json.
  static std::vector<uint8_t> action(uint64_t first, int n, std::string& json) {
    json = R"({"type":"order","orders":[)";
    std::vector<uint8_t> mp;
    mp.push_back(0x83);
    mp_str(mp, "type");
    mp_str(mp, "order");
    mp_str(mp, "orders");
    if (n < 16) {
      mp.push_back(static_cast<uint8_t>(0x90 | n));
    } else {
      mp.push_back(0xdc);
      mp.push_back(0);
      mp.push_back(static_cast<uint8_t>(n));
    }
    for (int i = 0; i < n; ++i) {
      const std::string c = cloid(first + static_cast<uint64_t>(i));
      if (i != 0) json += ',';
      json += R"({"a":0,"b":true,"p":"50000","s":"0.01","r":false,"t":{"limit":{"tif":"Gtc"}},"c":")";
      json += c;
      json += "\"}";
      mp.push_back(0x87);
      mp_str(mp, "a");
      mp.push_back(0);
      mp_str(mp, "b");
      mp.push_back(0xc3);
      mp_str(mp, "p");
      mp_str(mp, "50000");
      mp_str(mp, "s");
      mp_str(mp, "0.01");
      mp_str(mp, "r");
      mp.push_back(0xc2);
      mp_str(mp, "t");
      mp.push_back(0x81);
      mp_str(mp, "limit");
      mp.push_back(0x81);
      mp_str(mp, "tif");
      mp_str(mp, "Gtc");
      mp_str(mp, "c");
      mp_str(mp, c);
    }
    json += R"(],"grouping":"na"})";
    mp_str(mp, "grouping");
    mp_str(mp, "na");
    return mp;
  }
};

// The nonce and post id of a venue frame, for the baseline to build the same one.
bool frame_numbers(std::string_view frame, uint64_t& nonce, uint64_t& post_id) {
  const auto number_after = [&](std::string_view key, uint64_t& out) {
    const std::size_t at = frame.find(key);
    if (at == std::string_view::npos) return false;
    out = std::strtoull(std::string(frame.substr(at + key.size(), 24)).c_str(), nullptr, 10);
    return true;
  };
  return number_after(R"("nonce":)", nonce) && number_after(R"({"method":"post","id":)", post_id);
}

// ---- the venue's drain ----

void BM_HlDrain_Order(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VenueRig rig;
  const Baseline base;
  // The first drain grows nothing the later ones need; its frame is checked.
  const uint64_t first = rig.next_id;
  rig.push_orders(n);
  rig.venue->drain_commands();
  if (rig.wire.frames != 1 || !rig.no_events()) {
    state.SkipWithError("the venue did not post its orders as one frame");
    return;
  }
  uint64_t nonce = 0;
  uint64_t post_id = 0;
  if (!frame_numbers(rig.wire.frame(), nonce, post_id) ||
      base.post(first, n, nonce, post_id) != rig.wire.frame()) {
    state.SkipWithError(("the baseline's post differs from the venue's: " +
                         std::string(rig.wire.frame()))
                            .c_str());
    return;
  }
  rig.forget(n);
  const auto push = [&] { rig.push_orders(n); };
  const auto drain = [&] { rig.venue->drain_commands(); };
  const auto forget = [&] { rig.forget(n); };
  const uint64_t allocs = time_each(state, nullptr, push, drain, forget).allocs;
  if (!rig.no_events()) state.SkipWithError("an order was refused");
  if (rig.wire.frames != 1 + static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("an action did not go out on the trade wire");
  }
  if (allocs != 0) state.SkipWithError("the WebSocket path allocated");
  report_per_item(state, n, allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_HlDrain_Order)->Arg(1)->Arg(40)->UseManualTime();

// One post's signature alone, by the venue's own signer: the connection id (keccak over
// the action's MessagePack, the nonce and the vault byte), the agent digest, the
// recoverable secp256k1 signature and its compact form. What every post pays whatever
// builds its text.
struct SignatureStep {
  const qh::ActionSigner& signer;
  std::unique_ptr<qh::ActionBuffer> action = std::make_unique<qh::ActionBuffer>();
  uint64_t nonce = static_cast<uint64_t>(kWallMs);

  SignatureStep(const qh::ActionSigner& s, int n) : signer(s) {
    std::string json;
    const std::vector<uint8_t> mp = Baseline::action(1, n, json);
    std::memcpy(action->msgpack, mp.data(), mp.size());
    action->msgpack_length = mp.size();
    std::memcpy(action->json, json.data(), json.size());
    action->json_length = json.size();
    action->kind = qh::ActionKind::Order;
  }
  bool operator()() {
    if (signer.key == nullptr) return false;
    const quovix::net::Keccak256Digest connection = qh::connection_id(signer, *action, ++nonce);
    const quovix::net::Keccak256Digest digest = qh::agent_digest(signer.mainnet != 0, connection);
    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_sign_recoverable(signer.key->context, &sig, digest.data(), signer.key->key,
                                         nullptr, nullptr) != 1) {
      return false;
    }
    uint8_t rs[64];
    int recovery = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(signer.key->context, rs, &recovery,
                                                            &sig);
    benchmark::DoNotOptimize(rs);
    return true;
  }
};

// One drain of n orders, a post, as a batch: pushed before, the shadows and post slots
// cleared after, the drain alone timed.
struct DrainBatch {
  VenueRig& rig;
  int n;
  void before() { rig.push_orders(n); }
  void run() { rig.venue->drain_commands(); }
  void after() { rig.forget(n); }
  bool ok() const { return rig.no_events(); }
};

// The drain of one post of n orders against its signature alone.
void BM_PairedHlDrainVsSignature(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VenueRig rig;
  DrainBatch ours{rig, n};
  SignatureStep base(rig.venue->signer(), n);
  const uint64_t frames0 = rig.wire.frames;
  quovix::bench::run_paired_batches(state, ours, base);
  if (!ours.ok()) state.SkipWithError("an order was refused");
  if (rig.wire.frames == frames0) state.SkipWithError("no action went out on the trade wire");
}
BENCHMARK(BM_PairedHlDrainVsSignature)->Arg(1)->Arg(40);

void BM_HlPost_StdString(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Baseline base;
  uint64_t nonce = static_cast<uint64_t>(kWallMs);
  uint64_t post_id = 0;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(base.post(1, n, ++nonce, ++post_id));
  report_per_item(state, n, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_HlPost_StdString)->Arg(1)->Arg(40);

void BM_HlSign_Secp256k1Floor(benchmark::State& state) {
  const Baseline base;
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 37 + 11);
  secp256k1_ecdsa_recoverable_signature sig;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++digest[0];
    benchmark::DoNotOptimize(
        secp256k1_ecdsa_sign_recoverable(base.ctx, &sig, digest, base.key, nullptr, nullptr));
    benchmark::DoNotOptimize(sig);
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_HlSign_Secp256k1Floor);

}  // namespace
