// The Gate venue's order path and its usertrades channel, each beside its baselines in one
// run:
// - the futures.order_place request of a new order (write_order_params and
//   write_api_request into stack buffers) beside the same JSON by std::string appends and
//   by a std::ostringstream;
// - drain_commands of 1 and 64 new orders written as futures.order_place requests on one
//   corked WebSocket session over a socket, beside the same 64 frames, taken off the
//   venue, written one by one on an uncorked session (one write per frame);
// - the REST form of the same order: build_order_request and sign_headers into a kept
//   buffer, beside std::string appends with OpenSSL's one-shot SHA512() for the body digest
//   and HMAC() for the signature; and the venue's own REST road (drain_commands without a
//   trade connection, the request handed to a sender that keeps it), also paired with the
//   request's signature alone (the body's SHA-512, then the HMAC-SHA512 from the keyed
//   midstates);
// - a futures.usertrades push of 50 fills of working orders through on_private_text (read,
//   matched to its orders, the position watch, the ring) and through parse_private_frame
//   alone, beside a simdjson DOM parse that reads each row's members into the same figures.
// Every baseline is checked once against ours: the same bytes (the venue's frames and REST
// request against the writers' too), the same fill figures. The drains and the uncorked
// writes time only the call (manual time: the ring is filled and the socket drained between
// iterations, untimed). ns/order or ns/frame is the time per item; allocs/* counts operator
// new calls after a warm-up (the WebSocket and REST roads and the private frames must show 0);
// writes/iter the session's write calls.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "order_session_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "venues/gate/decode_records.hpp"
#include "venues/gate/gate_usdt_venue.hpp"
#include "venues/gate/private_frames.hpp"
#include "venues/gate/rest_orders.hpp"
#include "venues/gate/signing.hpp"
#include "venues/gate/ws_requests.hpp"

namespace {

namespace qv = quovix::venues;
namespace qg = quovix::venues::gate;

using quovix::bench::bench_perpetual;
using quovix::bench::CountingStream;
using quovix::bench::OrderSession;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::send_uncorked;
using quovix::bench::SessionWire;
using quovix::bench::time_each;
using quovix::bench::time_session_drains;
using quovix::bench::TimedCounts;

constexpr int64_t kE8 = 100'000'000;
constexpr int64_t kPrice = 6'500'010'000'000;  // 65,000.1
constexpr int64_t kQty = 2 * kE8;              // 2 contracts
constexpr int64_t kWallMs = 1'700'000'000'000;
constexpr int64_t kVenueS = kWallMs / 1000;  // the request's "time" and the REST stamp
constexpr int64_t kMonoNs = 1'000'000'000'000;
constexpr std::string_view kSymbol = "BTC_USDT";
constexpr std::string_view kKey = "gate-bench-key-0123456789abcdef";
constexpr std::string_view kSecret =
    "gate-bench-secret-0123456789abcdef0123456789abcdef0123456789ab";
constexpr std::string_view kSettle = "usdt";
constexpr std::string_view kOrderPath = "/api/v4/futures/usdt/orders";
constexpr std::string_view kPlaceChannel = "futures.order_place";

// Text padded with the receive buffer's readable bytes behind a frame.
struct Padded {
  std::string bytes;
  std::size_t len = 0;
  explicit Padded(std::string_view text) : bytes(text), len(text.size()) {
    bytes.append(qg::kFramePadding, '\0');
  }
  std::string_view view() const { return {bytes.data(), len}; }
};

// ---- the venue ----

qg::GateUsdtVenueConfig venue_config() {
  qg::GateUsdtVenueConfig c;
  c.name = "gt";
  c.dry_run = false;
  c.api_key = std::string(kKey);
  c.api_secret = std::string(kSecret);
  c.ws_url = "ws://127.0.0.1:1/v4/ws/usdt";
  c.rest_url = "http://127.0.0.1:1";
  c.settle = std::string(kSettle);
  c.rest_timeout_ms = 2000;
  c.orders_per_second = 0;  // no client-side window: the drains send every order
  return c;
}

// A trading account with BTC_USDT (instrument 0) attached to its rings and subscribed,
// connected without a reactor, on fixed clocks.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 22);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qg::GateUsdtVenue> venue;
  uint64_t next_id = 1;

  VenueRig() {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    quovix::Instrument& in = bench_perpetual(*table, symbols, kSymbol, kE8 / 10, kE8);
    in.contract_multiplier = kE8 / 10'000;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USDT", 4);
    in.quote_len = 4;
    venue = std::make_unique<qg::GateUsdtVenue>(quovix::VenueId{0}, venue_config());
    venue->set_clocks_for_test([] { return kWallMs; }, [] { return kMonoNs; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_connected_for_test(true);
  }
  ~VenueRig() {
    if (venue) venue->set_trade_wire_for_test(nullptr);
  }
  VenueRig(const VenueRig&) = delete;
  VenueRig& operator=(const VenueRig&) = delete;

  void drain_events() {
    while (events->front() != nullptr) events->pop();
  }
  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // The shadows go again, as the venue's acknowledgements and fills would remove them.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->erase_shadow(next_id - static_cast<uint64_t>(i));
  }
};

// ---- the order_place request ----

qg::ContractNames bench_names() {
  qg::ContractNames names;
  (void)names.set(0, kSymbol);
  return names;
}

qv::OrderCommandView bench_command(uint64_t id) {
  qv::OrderCommandView c;
  c.kind = 0;
  c.instrument = 0;
  c.client_order_id = id;
  c.price = kPrice;
  c.qty = kQty;
  return c;
}

// Ours: the parameters, the request id and the envelope into stack buffers; 0 when not
// written.
std::size_t place_request(const qg::ContractNames& names, const qv::OrderCommandView& c,
                          char* out) {
  char params[qg::kOrderParamsBytes];
  const std::size_t n = qg::write_order_params(names, c, nullptr, params, sizeof params);
  if (n == 0) return 0;
  const qv::RequestIdText req_id = qv::encode_client_order_id('n', c.client_order_id);
  return qg::write_api_request(kPlaceChannel, req_id.view(), std::string_view(params, n), kVenueS,
                               out, qg::kApiRequestBytes);
}

std::string place_string(uint64_t id) {
  const qg::ContractNames names = bench_names();
  char out[qg::kApiRequestBytes];
  return std::string(out, place_request(names, bench_command(id), out));
}

// 1e-8 fixed point as the shortest decimal text, the usual way.
std::string string_decimal(int64_t v) {
  std::string out = std::to_string(v / kE8);
  const int64_t frac = v % kE8;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 8 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

std::string hex12(uint64_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%012llx",
                static_cast<unsigned long long>(id & 0xffffffffffffull));
  return text;
}

// The order's parameters by std::string appends (the REST body and the req_param).
std::string string_params(uint64_t id) {
  return R"({"contract":")" + std::string(kSymbol) + R"(","size":)" + string_decimal(kQty) +
         R"(,"price":")" + string_decimal(kPrice) + R"(","tif":"gtc","text":"t-qv)" + hex12(id) +
         R"("})";
}

std::string string_place(uint64_t id, int64_t time_s) {
  return R"({"time":)" + std::to_string(time_s) + R"(,"channel":")" + std::string(kPlaceChannel) +
         R"(","event":"api","payload":{"req_id":"nqv)" + hex12(id) + R"(","req_param":)" +
         string_params(id) + "}}";
}

// A decimal as an ostream writes it: the integer part, then the fraction cut to its
// significant digits.
void stream_decimal(std::ostringstream& os, int64_t v) {
  os << v / kE8;
  int64_t frac = v % kE8;
  if (frac == 0) return;
  int digits = 8;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  os << '.' << std::setw(digits) << std::setfill('0') << frac << std::setfill(' ');
}

std::string stream_place(uint64_t id, int64_t time_s) {
  std::ostringstream os;
  os << R"({"time":)" << time_s << R"(,"channel":")" << kPlaceChannel
     << R"(","event":"api","payload":{"req_id":"nqv)" << std::hex << std::setw(12)
     << std::setfill('0') << (id & 0xffffffffffffull) << std::dec << std::setfill(' ')
     << R"(","req_param":{"contract":")" << kSymbol << R"(","size":)";
  stream_decimal(os, kQty);
  os << R"(,"price":")";
  stream_decimal(os, kPrice);
  os << R"(","tif":"gtc","text":"t-qv)" << std::hex << std::setw(12) << std::setfill('0')
     << (id & 0xffffffffffffull) << std::dec << R"("}}})";
  return os.str();
}

void BM_GatePlace_WriteOrderParams(benchmark::State& state) {
  const qg::ContractNames names = bench_names();
  qv::OrderCommandView c = bench_command(42);
  alignas(64) char out[qg::kApiRequestBytes];
  {
    const std::string ours(out, place_request(names, c, out));
    if (ours.empty() || ours != string_place(42, kVenueS) || ours != stream_place(42, kVenueS)) {
      state.SkipWithError("the baselines' request differs from ours");
      return;
    }
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++c.client_order_id;
    if (place_request(names, c, out) == 0) {
      state.SkipWithError("the request was not written");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_GatePlace_WriteOrderParams);

void BM_GatePlace_StdString(benchmark::State& state) {
  uint64_t id = 42;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(string_place(++id, kVenueS));
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_GatePlace_StdString);

void BM_GatePlace_Ostringstream(benchmark::State& state) {
  uint64_t id = 42;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(stream_place(++id, kVenueS));
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_GatePlace_Ostringstream);

// ---- futures.order_place on the trade connection ----

void BM_GateDrain_Order(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  SessionWire wire(*s.client);
  VenueRig rig;
  rig.venue->set_trade_wire_for_test(&wire);
  rig.venue->on_trade_state(7);  // the trade connection is Live
  rig.drain_events();
  // Warm-up: whatever the first round makes (the order table's slots, the session's frames).
  const uint64_t sent0 = rig.venue->order_counters().orders_sent;
  const uint64_t writes0 = CountingStream::writes;
  rig.push_orders(n);
  rig.venue->drain_commands();
  if (rig.venue->order_counters().orders_sent - sent0 != static_cast<uint64_t>(n) ||
      CountingStream::writes == writes0 || rig.orders->front() != nullptr) {
    state.SkipWithError("the venue did not send the warm-up orders on the trade connection");
    return;
  }
  rig.forget_orders(n);
  s.settle();
  const qg::GateUsdtVenue::OrderCounters c0 = rig.venue->order_counters();
  const TimedCounts timed = time_session_drains(state, s, rig, n);
  const qg::GateUsdtVenue::OrderCounters& c1 = rig.venue->order_counters();
  if (rig.events->front() != nullptr) state.SkipWithError("an order was refused");
  if (c1.order_path_failures != c0.order_path_failures ||
      c1.orders_sent - c0.orders_sent != static_cast<uint64_t>(state.iterations()) * n) {
    state.SkipWithError("an order did not go out on the trade connection");
  }
  report_per_item(state, n, timed.allocs, timed.writes, "order");
}
BENCHMARK(BM_GateDrain_Order)->Arg(1)->Arg(64)->UseManualTime();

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

// The 64 frames of one batch as the venue writes them, each checked against the writers'
// request of its order; empty (error set) when they differ or were not written.
std::vector<std::string> venue_frames(std::string& error) {
  VenueRig rig;
  KeepingWire wire;
  rig.venue->set_trade_wire_for_test(&wire);
  rig.venue->on_trade_state(7);
  const uint64_t first = rig.next_id;
  rig.push_orders(64);
  rig.venue->drain_commands();
  rig.venue->set_trade_wire_for_test(nullptr);
  if (wire.frames.size() != 64) {
    error = "the venue did not write 64 frames (" + std::to_string(wire.frames.size()) + ")";
    return {};
  }
  for (std::size_t i = 0; i < wire.frames.size(); ++i) {
    if (wire.frames[i] != place_string(first + i)) {
      error = "the venue's frame differs from the writers' request: " + wire.frames[i];
      return {};
    }
  }
  return std::move(wire.frames);
}

void BM_GateFrames64_Uncorked(benchmark::State& state) {
  std::string error;
  const std::vector<std::string> frames = venue_frames(error);
  send_uncorked(state, frames, error);
}
BENCHMARK(BM_GateFrames64_Uncorked)->UseManualTime();

// ---- the signed REST form of the order ----

struct RestForm {
  std::string target;
  std::string headers;
  std::string body;
};

// Ours: the request built, its headers signed into the kept buffer.
bool signed_rest_order(const qg::GateCredentials& creds, const qg::ContractNames& names,
                       const qv::OrderCommandView& c, qg::RestRequest& request,
                       std::string& headers) {
  return qg::build_order_request(kSettle, names, c, nullptr, request) &&
         qg::sign_headers(creds, request.method, request.path, request.query, request.body, kVenueS,
                          headers);
}

std::string hex_string(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xf];
  }
  return s;
}

// The usual alternative: the body and the signed text by std::string appends, the one-shot
// SHA512() of the body and HMAC() (the key scheduled on every call), hex into strings and
// the header lines appended.
RestForm string_rest_order(uint64_t id, int64_t ts_s) {
  RestForm out;
  out.target = std::string(kOrderPath);
  out.body = string_params(id);
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(out.body.data()), out.body.size(), digest);
  const std::string ts = std::to_string(ts_s);
  const std::string prehash =
      "POST\n" + out.target + "\n\n" + hex_string(digest, SHA512_DIGEST_LENGTH) + "\n" + ts;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), mac, &mac_len);
  out.headers = "KEY: " + std::string(kKey) + "\r\nTimestamp: " + ts +
                "\r\nSIGN: " + hex_string(mac, mac_len) + "\r\nContent-Type: application/json\r\n";
  return out;
}

void BM_GateRestOrder_BuildSign(benchmark::State& state) {
  std::string secret(kSecret);
  const qg::GateCredentials creds(kKey, secret);
  const qg::ContractNames names = bench_names();
  qv::OrderCommandView c = bench_command(42);
  qg::RestRequest request;
  std::string headers;
  {
    const RestForm theirs = string_rest_order(42, kVenueS);
    if (!signed_rest_order(creds, names, c, request, headers) || request.method != "POST" ||
        qg::rest_target(request) != theirs.target || request.body != theirs.body ||
        headers != theirs.headers) {
      state.SkipWithError("the baseline's signed request differs from ours");
      return;
    }
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++c.client_order_id;
    if (!signed_rest_order(creds, names, c, request, headers)) {
      state.SkipWithError("the request was not built");
      break;
    }
    benchmark::DoNotOptimize(request.body.data());
    benchmark::DoNotOptimize(headers.data());
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_GateRestOrder_BuildSign);

void BM_GateRestOrder_StdStringOneShot(benchmark::State& state) {
  uint64_t id = 42;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(string_rest_order(++id, kVenueS));
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_GateRestOrder_StdStringOneShot);

// The venue's REST road of one new order (no trade connection): drain_commands, the request
// built, signed and handed to a sender that keeps the first one and counts the rest. Its
// first request is checked against the baseline's.
struct SentRest {
  RestForm first;
  std::string method;
  uint64_t calls = 0;
};

void BM_GateDrain_RestOrder(benchmark::State& state) {
  SentRest sent;  // outlives the venue that holds the sender
  VenueRig rig;
  rig.venue->set_rest_sender_for_test(
      [&sent](std::string_view method, std::string_view target, std::string_view headers,
              std::string_view body, quovix::venues::RestChannel::Reply) {
        if (sent.calls++ == 0) {
          sent.method = std::string(method);
          sent.first = {std::string(target), std::string(headers), std::string(body)};
        }
        return true;
      });
  rig.drain_events();
  const uint64_t first = rig.next_id;
  rig.push_orders(1);
  rig.venue->drain_commands();
  {
    const RestForm theirs = string_rest_order(first, kVenueS);
    if (sent.calls != 1) {
      state.SkipWithError("the venue sent no REST order");
      return;
    }
    // The venue's order road also asks for decimal sizes, as its stream's upgrade does.
    if (sent.method != "POST" || sent.first.target != theirs.target ||
        sent.first.body != theirs.body ||
        sent.first.headers != theirs.headers + std::string(qg::kSizeDecimalHeader)) {
      state.SkipWithError("the venue's REST order differs from the baseline's");
      return;
    }
  }
  rig.forget_orders(1);
  rig.drain_events();
  const auto push = [&] { rig.push_orders(1); };
  const auto drain = [&] { rig.venue->drain_commands(); };
  const auto forget = [&] { rig.forget_orders(1); };
  const uint64_t allocs = time_each(state, nullptr, push, drain, forget).allocs;
  if (rig.events->front() != nullptr) state.SkipWithError("an order was refused");
  if (sent.calls != 1 + static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("an order did not go out over REST");
  }
  report_per_item(state, 1, allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_GateDrain_RestOrder)->UseManualTime();

// The REST order's signature alone, on the same body and time: the body's SHA-512 as hex,
// then the HMAC-SHA512 of the signed text by the credentials' keyed midstates, as hex.
struct RestSignatureStep {
  std::string secret{kSecret};
  const qg::GateCredentials creds{kKey, secret};
  const std::string body = string_params(42);
  const std::string ts = std::to_string(kVenueS);
  bool operator()() {
    const quovix::net::Sha512Hex body_hex = quovix::net::sha512_hex(body);
    const std::string_view parts[] = {
        "POST\n", kOrderPath, "\n\n", std::string_view(body_hex.data(), 128), "\n", ts};
    const quovix::net::Sha512Hex sig = creds.mac().hex(parts);
    benchmark::DoNotOptimize(sig.data());
    return body_hex[0] != 0 && sig[0] != 0;
  }
};

// One REST order's drain (as BM_GateDrain_RestOrder's: a batch a step, the drain alone
// timed) against its signature alone.
void BM_PairedGateRestDrainVsSignature(benchmark::State& state) {
  uint64_t calls = 0;  // outlives the venue that holds the sender
  VenueRig rig;
  rig.venue->set_rest_sender_for_test(
      [&calls](std::string_view, std::string_view, std::string_view, std::string_view,
               quovix::venues::RestChannel::Reply) {
        ++calls;
        return true;
      });
  rig.drain_events();
  struct Batch {
    VenueRig& rig;
    void before() { rig.push_orders(1); }
    void run() { rig.venue->drain_commands(); }
    void after() { rig.forget_orders(1); }
    bool ok() const { return rig.events->front() == nullptr; }
  } ours{rig};
  RestSignatureStep base;
  quovix::bench::run_paired_batches(state, ours, base);
  if (!ours.ok()) state.SkipWithError("an order was refused");
  if (calls == 0) state.SkipWithError("no order went out over REST");
}
BENCHMARK(BM_PairedGateRestDrainVsSignature);

// ---- the usertrades channel ----

constexpr int kFillRows = 50;
constexpr int kFillOrders = 10;
constexpr uint64_t kFirstFillOrder = 0x100;
// The orders stay working: far more contracts than the fills take.
constexpr int64_t kWorkingQty = int64_t{1'000'000'000} * kE8;

// Orders 0..5 buy, 6..9 sell.
bool fill_order_sells(int k) { return k >= 6; }

struct UserTrades {
  std::string frame;
  int64_t net = 0;  // the position the 50 fills move, 1e-8 contracts
};

// 50 fills of the 10 working orders as Gate pushes them (sizes as decimal texts, the fee a
// number).
UserTrades user_trades() {
  UserTrades u;
  u.frame = R"({"time":1700000000,"time_ms":1700000000457,"channel":"futures.usertrades",)"
            R"("event":"update","result":[)";
  for (int r = 0; r < kFillRows; ++r) {
    const int k = r % kFillOrders;
    const int contracts = 1 + r % 4;
    const bool maker = r % 3 != 0;
    u.net += (fill_order_sells(k) ? -contracts : contracts) * kE8;
    char row[512];
    std::snprintf(row, sizeof row,
                  R"(%s{"id":"%d","create_time":1700000000,"create_time_ms":%lld,)"
                  R"("contract":"BTC_USDT","order_id":"5882827014%d","size":"%s%d",)"
                  R"("price":"65000.%d","role":"%s","text":"t-qv%012llx","fee":%s,"point_fee":0})",
                  r == 0 ? "" : ",", 1216948223 + r, static_cast<long long>(kWallMs + 3 * r), k,
                  fill_order_sells(k) ? "-" : "", contracts, 1 + r % 5, maker ? "maker" : "taker",
                  static_cast<unsigned long long>(kFirstFillOrder + k),
                  maker ? "-0.00065" : "0.00325001");
    u.frame += row;
  }
  u.frame += "]}";
  return u;
}

// The figures both readers give a fill (the cumulative and remaining quantities come from
// the venue's order table, which the frame alone does not give).
bool same_fill(const quovix::FillEvent& a, const quovix::FillEvent& b) {
  return a.header.type == b.header.type && a.header.instrument == b.header.instrument &&
         a.venue_ns == b.venue_ns && a.client_order_id == b.client_order_id &&
         std::string_view(a.venue_order_id, a.venue_order_id_len) ==
             std::string_view(b.venue_order_id, b.venue_order_id_len) &&
         std::string_view(a.execution_id, a.execution_id_len) ==
             std::string_view(b.execution_id, b.execution_id_len) &&
         a.price == b.price && a.qty == b.qty && a.fee == b.fee && a.side == b.side &&
         a.liquidity == b.liquidity;
}

// The baseline: a DOM parse of the push, the channel checked and each row's members read
// into the fill's figures (the instrument looked up, the texts copied, the decimals read,
// the fee number scaled and rounded). The number of fills, -1 when the frame does not read.
int dom_fills(simdjson::dom::parser& parser, const simdjson::padded_string& text,
              const quovix::InstrumentIndex& symbols, quovix::FillEvent* out) {
  simdjson::dom::element doc;
  std::string_view channel;
  simdjson::dom::array result;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS ||
      doc["channel"].get(channel) != simdjson::SUCCESS || channel != "futures.usertrades" ||
      doc["result"].get(result) != simdjson::SUCCESS) {
    return -1;
  }
  int n = 0;
  for (simdjson::dom::element row : result) {
    std::string_view contract, order_id, trade_id, size, price, role, order_text;
    int64_t create_ms = 0;
    double fee = 0;
    if (row["contract"].get(contract) != simdjson::SUCCESS ||
        row["order_id"].get(order_id) != simdjson::SUCCESS ||
        row["id"].get(trade_id) != simdjson::SUCCESS ||
        row["create_time_ms"].get(create_ms) != simdjson::SUCCESS ||
        row["size"].get(size) != simdjson::SUCCESS ||
        row["price"].get(price) != simdjson::SUCCESS ||
        row["role"].get(role) != simdjson::SUCCESS ||
        row["text"].get(order_text) != simdjson::SUCCESS ||
        row["fee"].get(fee) != simdjson::SUCCESS) {
      return -1;
    }
    const int32_t instrument = symbols.find(0, contract);
    if (instrument < 0 || n == kFillRows) continue;
    const bool sell = !size.empty() && size.front() == '-';
    const quovix::DecimalResult qty = quovix::parse_decimal(sell ? size.substr(1) : size);
    const quovix::DecimalResult px = quovix::parse_decimal(price);
    if (!qty || !px) return -1;
    const quovix::ParsedClientOrderId own = quovix::parse_client_order_id(
        order_text.size() > 2 && order_text.substr(0, 2) == "t-" ? order_text.substr(2)
                                                                 : std::string_view{});
    quovix::FillEvent& ev = out[n++];
    std::memset(&ev, 0, sizeof ev);
    ev.header.type = quovix::EventType::Fill;
    ev.header.instrument = static_cast<uint32_t>(instrument);
    ev.venue_ns = create_ms * 1'000'000;
    ev.client_order_id = own.ok ? own.id.get() : 0;
    ev.venue_order_id_len =
        static_cast<uint8_t>(order_id.copy(ev.venue_order_id, quovix::kFillTextBytes));
    ev.execution_id_len =
        static_cast<uint8_t>(trade_id.copy(ev.execution_id, quovix::kFillTextBytes));
    ev.price = px.value();
    ev.qty = qty.value();
    ev.fee = std::llround(fee * static_cast<double>(kE8));
    ev.side = sell ? 1 : 0;
    ev.liquidity = static_cast<uint8_t>(role == "maker" ? quovix::FillLiquidity::Maker
                                                        : quovix::FillLiquidity::Taker);
  }
  return n;
}

// Per frame, and per fill of its 50.
void report_per_frame(benchmark::State& state, uint64_t allocs) {
  report_per_item(state, 1, allocs, ~uint64_t{0}, "frame");
  state.counters["ns/fill"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFillRows,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The events in buffer order: false unless there are 50 fills, each the DOM's figures.
bool fills_match_dom(const uint8_t* events, uint32_t count, const UserTrades& u,
                     const quovix::InstrumentIndex& symbols) {
  simdjson::dom::parser parser;
  const simdjson::padded_string text(u.frame);
  std::vector<quovix::FillEvent> theirs(kFillRows);
  if (count != kFillRows || dom_fills(parser, text, symbols, theirs.data()) != kFillRows) {
    return false;
  }
  std::size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    quovix::FillEvent ours;
    std::memcpy(&ours, events + at, sizeof ours);
    if (ours.header.length != quovix::kFillEventBytes || !same_fill(ours, theirs[i])) return false;
    at += ours.header.length;
  }
  return true;
}

// The venue's part past the reader: each fill's cumulative and remaining quantities from
// its working order, which the first frame's fills start.
bool fills_add_up(const uint8_t* events, uint32_t count) {
  int64_t filled[kFillOrders] = {};
  for (uint32_t i = 0; i < count; ++i) {
    quovix::FillEvent ev;
    std::memcpy(&ev, events + std::size_t{i} * quovix::kFillEventBytes, sizeof ev);
    const uint64_t k = ev.client_order_id - kFirstFillOrder;
    if (k >= kFillOrders) return false;
    filled[k] += ev.qty;
    if (ev.cumulative != filled[k] || ev.remaining != kWorkingQty - filled[k]) return false;
  }
  return true;
}

void BM_GateUserTrades50_OnPrivateText(benchmark::State& state) {
  VenueRig rig;
  const UserTrades u = user_trades();
  const Padded f(u.frame);
  for (int k = 0; k < kFillOrders; ++k) {
    qg::WorkingOrder w;
    w.instrument = 0;
    w.side = fill_order_sells(k) ? 1 : 0;
    w.venue_client_id = kFirstFillOrder + static_cast<uint64_t>(k);
    w.quantity = kWorkingQty;
    if (!rig.venue->order_table().upsert(w.venue_client_id, w)) {
      state.SkipWithError("an order's shadow was not taken");
      return;
    }
  }
  rig.venue->on_private_state(7);  // the private connection is Live
  rig.drain_events();
  // The first frame grows the parser and its buffers; its events are the ones checked.
  const int64_t position0 = rig.venue->position_watch(0)->fills_position;
  rig.venue->on_private_text(f.view(), 1);
  std::vector<uint8_t> posted;
  uint32_t fills = 0;
  while (const uint8_t* e = rig.events->front()) {
    uint32_t len;
    std::memcpy(&len, e, sizeof len);
    if (e[4] == static_cast<uint8_t>(quovix::EventType::Fill)) {
      posted.insert(posted.end(), e, e + len);
      ++fills;
    }
    rig.events->pop();
  }
  if (fills != kFillRows) {
    state.SkipWithError(
        ("the push was not read as 50 fills (" + std::to_string(fills) + ")").c_str());
    return;
  }
  if (!fills_match_dom(posted.data(), fills, u, rig.symbols)) {
    state.SkipWithError("the DOM baseline's figures differ from the venue's fills");
    return;
  }
  if (!fills_add_up(posted.data(), fills) ||
      rig.venue->position_watch(0)->fills_position - position0 != u.net ||
      rig.venue->order_table().find(kFirstFillOrder) == nullptr) {
    state.SkipWithError("the fills did not add up on their working orders and the position");
    return;
  }
  const int64_t position1 = rig.venue->position_watch(0)->fills_position;
  uint64_t posted_fills = 0;
  auto drain = [&] {
    while (const uint8_t* e = rig.events->front()) {
      posted_fills += e[4] == static_cast<uint8_t>(quovix::EventType::Fill) ? 1 : 0;
      rig.events->pop();
    }
  };
  const uint64_t a0 = quovix::bench::allocations();
  uint64_t k = 0;
  for (auto _ : state) {
    rig.venue->on_private_text(f.view(), 1);
    // The engine's side, once per 64 frames (800 KB of fills): the ring never fills.
    if ((++k & 63) == 0) drain();
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  drain();
  const auto frames = static_cast<int64_t>(state.iterations());
  if (posted_fills != static_cast<uint64_t>(frames) * kFillRows ||
      rig.venue->position_watch(0)->fills_position - position1 != frames * u.net) {
    state.SkipWithError("a fill was not read");
  }
  report_per_frame(state, allocs);
}
BENCHMARK(BM_GateUserTrades50_OnPrivateText);

// The frame reader alone, the lower part of on_private_text.
void BM_GateUserTrades50_ParsePrivateFrame(benchmark::State& state) {
  quovix::InstrumentIndex symbols;
  (void)symbols.insert(0, 0, kSymbol);
  const auto table = std::make_unique<quovix::InstrumentTable>();
  const UserTrades u = user_trades();
  const Padded f(u.frame);
  qg::PrivateFrameDecoder decoder(&symbols, table.get(), 0);
  alignas(64) static uint8_t out[qg::kEventBufferBytes];
  const qg::GateDecodeResult check =
      qg::parse_private_frame(decoder, f.len, f.bytes.data(), 1, 2, out, sizeof out);
  if (check.status != qg::kDecodeEvents || check.private_kind != qg::kPrivateUserTrades ||
      check.count != kFillRows) {
    state.SkipWithError("the push was not read as 50 fills");
    return;
  }
  if (!fills_match_dom(out, check.count, u, symbols)) {
    state.SkipWithError("the DOM baseline's figures differ from the reader's fills");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    const qg::GateDecodeResult r =
        qg::parse_private_frame(decoder, f.len, f.bytes.data(), 1, 2, out, sizeof out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  report_per_frame(state, quovix::bench::allocations() - a0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.len));
}
BENCHMARK(BM_GateUserTrades50_ParsePrivateFrame);

void BM_GateUserTrades50_SimdjsonDom(benchmark::State& state) {
  quovix::InstrumentIndex symbols;
  (void)symbols.insert(0, 0, kSymbol);
  const UserTrades u = user_trades();
  simdjson::dom::parser parser;
  const simdjson::padded_string text(u.frame);
  static quovix::FillEvent fills[kFillRows];
  if (dom_fills(parser, text, symbols, fills) != kFillRows) {  // the parser's buffers are made here
    state.SkipWithError("parse failed");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (dom_fills(parser, text, symbols, fills) != kFillRows) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(fills);
    benchmark::ClobberMemory();
  }
  report_per_frame(state, quovix::bench::allocations() - a0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(u.frame.size()));
}
BENCHMARK(BM_GateUserTrades50_SimdjsonDom);

}  // namespace
