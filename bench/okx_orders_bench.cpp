// The OKX venue's order path and its orders channel, each beside its baselines in one run:
// - drain_commands of 1 and 64 new orders written as "order" ops on one corked WebSocket
//   session over a socket (the swap's instIdCode loaded at start-up from a loopback peer);
// - the same 64 frames, taken off the venue, written one by one on an uncorked session (the
//   usual way: one write per frame);
// - write_order_args alone (the WebSocket form), the floor of the path;
// - the REST form of the same order: the args object (instId form) and its OK-ACCESS-
//   headers signed by sign_headers, beside std::string appends with EVP_EncodeBlock and
//   OpenSSL's HMAC: an HMAC_CTX keyed once (the strong form) or the one-shot HMAC();
// - a partial fill in an "orders" push through on_private_text (read, matched to its order,
//   the position watch, the ring) beside a simdjson DOM parse that reads the row's members
//   into the same figures.
// Every baseline is checked once against ours: the same bytes (and the REST form against
// the request the venue itself sends), the same fill figures. The drains and the uncorked
// writes time only the call (manual time: the ring is filled and the socket drained between
// iterations, untimed). ns/order or ns/frame is the time per item; allocs/* counts operator
// new calls after a warm-up (the WebSocket path and the orders channel must show 0);
// writes/iter the session's write calls. BM_Paired* time ours and the strongest baseline
// in alternating blocks (paired_bench.hpp): a drain of 64 (its push and clean-up inside
// the clock) against the 64 uncorked sends, the REST order against the keyed HMAC_CTX
// form, the fill against the DOM parse.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "openssl_hmac_ctx.hpp"
#include "order_session_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "venues/okx/envelope.hpp"
#include "venues/okx/okx_signing.hpp"
#include "venues/okx/okx_venue.hpp"
#include "venues/okx/order_requests.hpp"

namespace {

namespace qv = quovix::venues;
namespace qo = quovix::venues::okx;

using quovix::bench::bench_perpetual;
using quovix::bench::CountingStream;
using quovix::bench::OrderSession;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::send_uncorked;
using quovix::bench::SessionWire;
using quovix::bench::time_session_drains;
using quovix::bench::TimedCounts;

constexpr int64_t kE8 = 100'000'000;
constexpr int64_t kPrice = 6'500'010'000'000;  // 65,000.1
constexpr int64_t kQty = 2 * kE8;              // 2 contracts
constexpr int64_t kWallMs = 1'700'000'000'000;
constexpr int64_t kMonoNs = 1'000'000'000'000;
constexpr int64_t kInstIdCode = 10459;
constexpr std::string_view kSymbol = "BTC-USDT-SWAP";
constexpr std::string_view kKey = "okx-bench-key";
constexpr std::string_view kSecret = "okx-bench-secret-0123456789abcdef";
constexpr std::string_view kPass = "okx-bench-pass";
constexpr std::string_view kOrderPath = "/api/v5/trade/order";

// Text padded with the 64 readable bytes the readers want behind a frame.
struct Padded {
  std::string bytes;
  std::size_t len = 0;
  explicit Padded(std::string_view text) : bytes(text), len(text.size()) { bytes.append(64, '\0'); }
  std::string_view view() const { return {bytes.data(), len}; }
};

// ---- the start-up's loopback peer ----

std::string peer_reply_body(std::string_view request) {
  const std::string_view line = request.substr(0, request.find("\r\n"));
  if (line.find("/api/v5/public/time") != std::string_view::npos) {
    return R"({"code":"0","msg":"","data":[{"ts":")" + std::to_string(kWallMs) + R"("}]})";
  }
  if (line.find("/api/v5/public/instruments") != std::string_view::npos) {
    return R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP",)"
           R"("instIdCode":)" +
           std::to_string(kInstIdCode) +
           R"(,"uly":"BTC-USDT","instFamily":"BTC-USDT","baseCcy":"","quoteCcy":"",)"
           R"("settleCcy":"USDT","ctVal":"0.01","ctMult":"1","ctValCcy":"BTC",)"
           R"("ctType":"linear","tickSz":"0.1","lotSz":"0.01","minSz":"0.01",)"
           R"("maxLmtSz":"100000000","state":"live"}]})";
  }
  if (line.find("/api/v5/account/config") != std::string_view::npos) {
    return R"({"code":"0","msg":"","data":[{"posMode":"net_mode","acctLv":"2"}]})";
  }
  return R"({"code":"50000","msg":"not served here","data":[]})";
}

// The start-up's three GETs (the clock, the swap with its instIdCode, the account mode)
// answered on a loopback socket, one connection a request. Bounded: every wait is a poll
// with a time-out, and the thread ends on stop or after five idle seconds.
class ReferencePeer {
 public:
  ReferencePeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReferencePeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ReferencePeer(const ReferencePeer&) = delete;
  ReferencePeer& operator=(const ReferencePeer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (int idle = 0; !stop_.load() && idle < 100;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  static void answer(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = peer_reply_body(request);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the venue ----

qo::OkxVenueConfig venue_config(std::string rest_url) {
  qo::OkxVenueConfig c;
  c.name = "okx";
  c.testnet = false;
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:1/ws/v5/public";
  c.ws_private_url = "ws://127.0.0.1:1/ws/v5/private";
  c.ws_trade_url = c.ws_private_url;
  c.rest_url = std::move(rest_url);
  c.rest_timeout_ms = 2000;
  c.orders_per_second = 0;  // no client-side window: the drains send every order
  return c;
}

// A trading account with BTC-USDT-SWAP (instrument 0) attached to its rings and subscribed;
// with codes its rules and instIdCode come from the loopback peer first (else it has no
// code and its orders go over REST). error says why it could not be made.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 22);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qo::OkxVenue> venue;
  uint64_t next_id = 1;
  std::string error;

  explicit VenueRig(bool codes) {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    quovix::Instrument& in = bench_perpetual(*table, symbols, kSymbol, kE8 / 10, kE8 / 100);
    in.contract_multiplier = kE8 / 100;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USDT", 4);
    in.quote_len = 4;
    std::unique_ptr<ReferencePeer> peer;
    if (codes) {
      peer = std::make_unique<ReferencePeer>();
      if (!peer->ok()) {
        error = "the loopback peer did not listen";
        return;
      }
    }
    venue = std::make_unique<qo::OkxVenue>(quovix::VenueId{0},
                                           venue_config(codes ? peer->url() : "http://127.0.0.1:1"),
                                           kKey, kSecret, kPass);
    venue->set_clocks_for_test([] { return kWallMs; }, [] { return kMonoNs; });
    if (codes) {
      const qv::VenueOutcome<qv::Nothing> loaded = venue->load_reference_data(*table);
      if (!loaded.ok) {
        error = loaded.error;
        return;
      }
    }
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_connected_for_test(true);
    if (codes && venue->instrument_code(0) != kInstIdCode) error = "the swap has no instIdCode";
  }
  ~VenueRig() {
    if (venue) venue->set_trade_wire_for_test(nullptr);
  }
  void drain_events() {
    while (events->front() != nullptr) events->pop();
  }
  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // The shadows go again, as the venue's acknowledgements and fills would remove them.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->drop_shadow(next_id - static_cast<uint64_t>(i));
  }
};

// ---- "order" ops on the trade connection ----

// With the reference data loaded from a loopback peer, so the swap has its instIdCode.
struct DrainRig : quovix::bench::LiveTradeRig<VenueRig> {
  DrainRig() : LiveTradeRig(true) {}
};

void BM_OkxDrain_Order(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DrainRig d;
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  OrderSession& s = d.s;
  VenueRig& rig = d.rig;
  // Warm-up: whatever the first round makes (the order table's slots, the session's frames).
  rig.push_orders(n);
  rig.venue->drain_commands();
  rig.forget_orders(n);
  s.settle();
  const int64_t orders0 = rig.venue->status_counts().orders;
  const TimedCounts timed = time_session_drains(state, s, rig, n);
  if (rig.events->front() != nullptr) state.SkipWithError("an order was refused");
  if (rig.venue->order_counters().ws_fallbacks != 0 ||
      rig.venue->status_counts().orders - orders0 != static_cast<int64_t>(state.iterations()) * n) {
    state.SkipWithError("an order did not go out on the trade connection");
  }
  report_per_item(state, n, timed.allocs, timed.writes, "order");
}
BENCHMARK(BM_OkxDrain_Order)->Arg(1)->Arg(64)->UseManualTime();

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

// The 64 frames of one batch, as the venue writes them; empty (error set) when it did not.
std::vector<std::string> venue_frames(std::string& error) {
  VenueRig rig(true);
  if (!rig.error.empty()) {
    error = rig.error;
    return {};
  }
  KeepingWire wire;
  rig.venue->set_trade_wire_for_test(&wire);
  rig.venue->on_trade_state(7);
  rig.push_orders(64);
  rig.venue->drain_commands();
  rig.venue->set_trade_wire_for_test(nullptr);
  if (wire.frames.size() != 64) {
    error = "the venue did not write 64 frames";
    return {};
  }
  return std::move(wire.frames);
}

void BM_OkxFrames64_Uncorked(benchmark::State& state) {
  std::string error;
  const std::vector<std::string> frames = venue_frames(error);
  send_uncorked(state, frames, error);
}
BENCHMARK(BM_OkxFrames64_Uncorked)->UseManualTime();

// ---- the drain and the uncorked sends paired (paired_bench.hpp), a batch of 64 a call ----

// Each side is timed whole: ours pushes, drains, forgets the shadows and empties the send
// buffer; the baseline sends and empties its send buffer. Batches take tens of
// microseconds: blocks of a few of them.
constexpr double kBatchBlockNs = 400'000.0;

void BM_PairedOkxDrain64(benchmark::State& state) {
  constexpr int kBatch = 64;
  std::string error;
  const std::vector<std::string> frames = venue_frames(error);
  if (frames.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  DrainRig d;
  OrderSession plain;
  if (!d.error.empty() || !plain.events.open) {
    state.SkipWithError(!d.error.empty() ? d.error.c_str() : "session did not open");
    return;
  }
  VenueRig& rig = d.rig;
  const int64_t orders0 = rig.venue->status_counts().orders;
  quovix::bench::SessionDrainBatch<VenueRig> ours{rig, d.s, kBatch};
  quovix::bench::UncorkedSends base{plain, frames};
  quovix::bench::run_paired_counted(state, ours, base, kBatchBlockNs);
  if (!ours.ok() || !base.sent) {
    state.SkipWithError("an order or a frame was refused");
  } else if (rig.venue->order_counters().ws_fallbacks != 0 ||
             rig.venue->status_counts().orders - orders0 !=
                 static_cast<int64_t>(ours.batches) * kBatch) {
    state.SkipWithError("an order did not go out on the trade connection");
  }
}
BENCHMARK(BM_PairedOkxDrain64);

// The venue's tables, set up directly: the swap's instIdCode and instId, cross margin.
qo::OrderArgTables bench_tables(const quovix::InstrumentIndex& symbols) {
  qo::OrderArgTables t;
  t.symbols = &symbols;
  t.inst_id_code[0] = kInstIdCode;
  t.spot[0] = 0;
  return t;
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

void BM_OkxOrderArgs_WriteOrderArgs(benchmark::State& state) {
  quovix::InstrumentIndex symbols;
  (void)symbols.insert(0, 0, kSymbol);
  const qo::OrderArgTables tables = bench_tables(symbols);
  qv::OrderCommandView c = bench_command(1);
  char args[qo::kOrderArgsBytes];
  {
    // The venue's first frame carries these very arguments.
    std::string error;
    const std::vector<std::string> frames = venue_frames(error);
    const std::size_t n = qo::write_order_args(tables, c, nullptr, true, args, sizeof args);
    if (frames.empty() || frames[0].find(std::string_view(args, n)) == std::string::npos ||
        n == 0) {
      state.SkipWithError("the arguments differ from the venue's frame");
      return;
    }
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++c.client_order_id;
    const std::size_t n = qo::write_order_args(tables, c, nullptr, true, args, sizeof args);
    if (n == 0) {
      state.SkipWithError("the arguments were not written");
      break;
    }
    benchmark::DoNotOptimize(args);
    benchmark::ClobberMemory();
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_OkxOrderArgs_WriteOrderArgs);

// ---- the signed REST form of the order ----

// Ours: the body into the caller's buffer, its headers from the HMAC key schedule the
// credentials keep.
std::string signed_rest_order(const qo::OkxCredentials& creds, const qo::OrderArgTables& tables,
                              const qv::OrderCommandView& c, char* body, std::size_t& len) {
  len = qo::write_order_args(tables, c, nullptr, false, body, qo::kOrderArgsBytes);
  return qo::sign_headers(creds, kWallMs, "POST", false, kOrderPath, std::string_view(body, len));
}

// 1e-8 fixed point as the shortest decimal text, the usual way.
std::string string_decimal(int64_t v) {
  std::string out = std::to_string(v / kE8);
  int64_t frac = v % kE8;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 8 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

struct StringRest {
  std::string body;
  std::string headers;
};

// The one-shot HMAC() with this bench's secret, the baselines' default.
struct OneShotHmac : quovix::bench::OneShotHmac {
  OneShotHmac() : quovix::bench::OneShotHmac{kSecret} {}
};
using quovix::bench::KeyedHmac;

// The usual alternative: the body, the UTC stamp and the prehash by std::string appends,
// the HMAC, EVP_EncodeBlock and the header lines appended.
template <class Mac = OneShotHmac>
StringRest string_rest_order(uint64_t id, int64_t ms, Mac hmac = {}) {
  StringRest out;
  char cl_ord_id[32];
  std::snprintf(cl_ord_id, sizeof cl_ord_id, "qv%012llx",
                static_cast<unsigned long long>(id & 0xffffffffffffull));
  out.body = R"({"instId":")" + std::string(kSymbol) + R"(","tdMode":"cross","clOrdId":")" +
             cl_ord_id + R"(","side":"buy","ordType":"limit","px":")" + string_decimal(kPrice) +
             R"(","sz":")" + string_decimal(kQty) + R"("})";
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", date, static_cast<int>(ms % 1000));
  const std::string ts = stamp;
  const std::string prehash = ts + "POST" + std::string(kOrderPath) + out.body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  hmac(prehash, mac, &mac_len);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(mac_len));
  out.headers = "OK-ACCESS-KEY: " + std::string(kKey) + "\r\nOK-ACCESS-SIGN: " +
                std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
                "\r\nOK-ACCESS-TIMESTAMP: " + ts +
                "\r\nOK-ACCESS-PASSPHRASE: " + std::string(kPass) +
                "\r\nContent-Type: application/json\r\n";
  return out;
}

// The REST request the venue itself sends for order id (no instIdCode, no trade wire).
struct CapturedRest {
  std::string method, target, headers, body;
};
CapturedRest venue_rest_order(uint64_t id) {
  CapturedRest out;
  VenueRig rig(false);
  rig.venue->set_rest_body_sender_for_test(
      [&out](std::string_view method, std::string_view target, std::string_view headers,
             std::string_view body, std::function<void(const quovix::net::HttpResponse&)>) {
        out = {std::string(method), std::string(target), std::string(headers), std::string(body)};
        return true;
      });
  rig.next_id = id;
  rig.push_orders(1);
  rig.venue->drain_commands();
  return out;
}

// One signed REST order of the next client id, as ours and as the baselines build it.
struct RestStep {
  RestStep(const qo::OkxCredentials& k, const qo::OrderArgTables& t, qv::OrderCommandView first)
      : creds(k), tables(t), c(first) {}
  const qo::OkxCredentials& creds;
  const qo::OrderArgTables& tables;
  qv::OrderCommandView c;
  char body[qo::kOrderArgsBytes];
  std::size_t n = 0;
  bool operator()() {
    ++c.client_order_id;
    const std::string headers = signed_rest_order(creds, tables, c, body, n);
    benchmark::DoNotOptimize(headers);
    return !headers.empty();
  }
};
template <class Mac = OneShotHmac>
struct StringRestStep {
  Mac hmac = {};
  uint64_t id = 42;
  bool operator()() {
    const StringRest r = string_rest_order(++id, kWallMs, hmac);
    benchmark::DoNotOptimize(r);
    return !r.headers.empty();
  }
};

// Ours checked once against both baselines and against the request the venue sends.
const char* rest_order_mismatch(const qo::OkxCredentials& creds, const qo::OrderArgTables& tables,
                                quovix::bench::OpenSslHmacCtx& ctx) {
  char body[qo::kOrderArgsBytes];
  std::size_t n = 0;
  const std::string ours = signed_rest_order(creds, tables, bench_command(42), body, n);
  const StringRest theirs = string_rest_order(42, kWallMs);
  const StringRest keyed = string_rest_order(42, kWallMs, KeyedHmac{&ctx});
  const CapturedRest sent = venue_rest_order(42);
  if (ours != theirs.headers || std::string_view(body, n) != theirs.body) {
    return "the baseline's signed request differs from ours";
  }
  if (!ctx.ok() || ours != keyed.headers || std::string_view(body, n) != keyed.body) {
    return "the keyed baseline's signed request differs from ours";
  }
  if (sent.method != "POST" || sent.target != kOrderPath || sent.headers != ours ||
      sent.body != theirs.body) {
    return "the venue's REST order differs from ours";
  }
  return nullptr;
}

// The REST order's inputs, ours checked once against them (mismatch says how it differs).
struct RestRig {
  quovix::InstrumentIndex symbols;
  qo::OrderArgTables tables;
  const qo::OkxCredentials creds{kKey, kSecret, kPass};
  quovix::bench::OpenSslHmacCtx ctx{kSecret};
  const char* mismatch = nullptr;

  RestRig() {
    (void)symbols.insert(0, 0, kSymbol);
    tables = bench_tables(symbols);
    mismatch = rest_order_mismatch(creds, tables, ctx);
  }
  RestRig(const RestRig&) = delete;
  RestRig& operator=(const RestRig&) = delete;
};

template <class Step>
void time_rest_orders(benchmark::State& state, Step& step) {
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}

void BM_OkxRestOrder_SignHeaders(benchmark::State& state) {
  RestRig r;
  if (r.mismatch != nullptr) {
    state.SkipWithError(r.mismatch);
    return;
  }
  RestStep step(r.creds, r.tables, bench_command(42));
  time_rest_orders(state, step);
}
BENCHMARK(BM_OkxRestOrder_SignHeaders);

void BM_OkxRestOrder_StdStringHmac(benchmark::State& state) {
  StringRestStep<> step;
  time_rest_orders(state, step);
}
BENCHMARK(BM_OkxRestOrder_StdStringHmac);

void BM_OkxRestOrder_StdStringHmacCtx(benchmark::State& state) {
  RestRig r;
  if (r.mismatch != nullptr) {
    state.SkipWithError(r.mismatch);
    return;
  }
  StringRestStep<KeyedHmac> step{KeyedHmac{&r.ctx}};
  time_rest_orders(state, step);
}
BENCHMARK(BM_OkxRestOrder_StdStringHmacCtx);

// sign_headers paired with the keyed HMAC_CTX baseline.
void BM_PairedOkxRestOrder(benchmark::State& state) {
  RestRig r;
  if (r.mismatch != nullptr) {
    state.SkipWithError(r.mismatch);
    return;
  }
  RestStep ours(r.creds, r.tables, bench_command(42));
  StringRestStep<KeyedHmac> base{KeyedHmac{&r.ctx}};
  quovix::bench::run_paired_counted(state, ours, base);
}
BENCHMARK(BM_PairedOkxRestOrder);

// ---- the orders channel ----

// A maker fill of 0.5 of order 0x2a's 2 contracts, the row as OKX pushes it.
const std::string kOrdersPush =
    R"({"arg":{"channel":"orders","instType":"SWAP","uid":"614488474791936"},"data":[{)"
    R"("instType":"SWAP","instId":"BTC-USDT-SWAP","tgtCcy":"","ccy":"",)"
    R"("ordId":"1515064577325498368","clOrdId":"qv00000000002a","algoClOrdId":"","algoId":"",)"
    R"("tag":"","px":"65000.1","sz":"2","notionalUsd":"1300.002","ordType":"limit",)"
    R"("side":"buy","posSide":"net","tdMode":"cross","accFillSz":"0.5",)"
    R"("fillNotionalUsd":"325.0005","avgPx":"65000.1","state":"partially_filled","lever":"5",)"
    R"("pnl":"0","feeCcy":"USDT","fee":"-0.00650001","rebateCcy":"USDT","rebate":"0",)"
    R"("category":"normal","uTime":"1700000000457","cTime":"1700000000001","source":"",)"
    R"("reduceOnly":"false","cancelSource":"","quickMgnType":"","stpId":"","stpMode":"",)"
    R"("attachAlgoClOrdId":"","lastPx":"65000.1","isTpLimit":"false","slTriggerPx":"",)"
    R"("slTriggerPxType":"","tpOrdPx":"","tpTriggerPx":"","tpTriggerPxType":"","slOrdPx":"",)"
    R"("fillFee":"-0.00650001","fillFeeCcy":"USDT","fillPnl":"0","fillTime":"1700000000456",)"
    R"("fillPx":"65000.1","fillSz":"0.5","tradeId":"1216948223","execType":"M",)"
    R"("amendResult":"","reqId":"","code":"0","msg":"","amendSource":"","pxType":"",)"
    R"("pxUsd":"","pxVol":""}]})";

constexpr uint64_t kFillOrder = 0x2a;
constexpr int64_t kFillQty = kE8 / 2;

// The figures of a fill that both readers produce.
bool same_fill(const quovix::FillEvent& a, const quovix::FillEvent& b) {
  return a.header.instrument == b.header.instrument && a.venue_ns == b.venue_ns &&
         a.client_order_id == b.client_order_id &&
         std::string_view(a.venue_order_id, a.venue_order_id_len) ==
             std::string_view(b.venue_order_id, b.venue_order_id_len) &&
         std::string_view(a.execution_id, a.execution_id_len) ==
             std::string_view(b.execution_id, b.execution_id_len) &&
         a.price == b.price && a.qty == b.qty && a.cumulative == b.cumulative &&
         a.remaining == b.remaining && a.fee == b.fee && a.side == b.side &&
         a.liquidity == b.liquidity && a.fee_asset == b.fee_asset;
}

// The baseline: a DOM parse of the push, the channel checked and each row's members read
// into the fill's figures (the instrument looked up, the texts copied, the decimals read).
bool dom_fill(simdjson::dom::parser& parser, const simdjson::padded_string& text,
              const quovix::InstrumentIndex& symbols, const quovix::Instrument& ins,
              quovix::FillEvent& ev) {
  simdjson::dom::element doc;
  std::string_view channel;
  simdjson::dom::array data;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS ||
      doc["arg"]["channel"].get(channel) != simdjson::SUCCESS || channel != "orders" ||
      doc["data"].get(data) != simdjson::SUCCESS) {
    return false;
  }
  bool any = false;
  for (simdjson::dom::element row : data) {
    std::string_view inst_id, ord_id, cl_ord_id, sz, side, state, acc, fill_px, fill_sz, trade_id,
        fill_time, fill_fee, fee_ccy, exec_type;
    if (row["instId"].get(inst_id) != simdjson::SUCCESS ||
        row["ordId"].get(ord_id) != simdjson::SUCCESS ||
        row["clOrdId"].get(cl_ord_id) != simdjson::SUCCESS ||
        row["sz"].get(sz) != simdjson::SUCCESS || row["side"].get(side) != simdjson::SUCCESS ||
        row["state"].get(state) != simdjson::SUCCESS ||
        row["accFillSz"].get(acc) != simdjson::SUCCESS ||
        row["fillPx"].get(fill_px) != simdjson::SUCCESS ||
        row["fillSz"].get(fill_sz) != simdjson::SUCCESS ||
        row["tradeId"].get(trade_id) != simdjson::SUCCESS ||
        row["fillTime"].get(fill_time) != simdjson::SUCCESS ||
        row["fillFee"].get(fill_fee) != simdjson::SUCCESS ||
        row["fillFeeCcy"].get(fee_ccy) != simdjson::SUCCESS ||
        row["execType"].get(exec_type) != simdjson::SUCCESS) {
      return false;
    }
    const int32_t instrument = symbols.find(0, inst_id);
    const int64_t qty = quovix::Qty::parse_or_zero(fill_sz);
    if (instrument < 0 || qty <= 0 || trade_id.empty()) continue;
    const quovix::ParsedValue px = quovix::parse_fixed8(fill_px);
    const quovix::DecimalResult fee = quovix::parse_decimal_rounded(fill_fee);
    int64_t fill_ms = 0;
    if (!px.ok || !fee || !qo::parse_int_text(fill_time, fill_ms)) return false;
    const quovix::ParsedClientOrderId own = quovix::parse_client_order_id(cl_ord_id);
    std::memset(&ev, 0, sizeof ev);
    ev.header.instrument = static_cast<uint32_t>(instrument);
    ev.venue_ns = fill_ms * 1'000'000;
    ev.client_order_id = own.ok ? own.id.get() : 0;
    ev.venue_order_id_len =
        static_cast<uint8_t>(ord_id.copy(ev.venue_order_id, quovix::kFillTextBytes));
    ev.execution_id_len =
        static_cast<uint8_t>(trade_id.copy(ev.execution_id, quovix::kFillTextBytes));
    ev.price = px.value;
    ev.qty = qty;
    ev.cumulative = quovix::Qty::parse_or_zero(acc);
    const int64_t total = quovix::Qty::parse_or_zero(sz);
    ev.remaining = ev.cumulative >= 0 && ev.cumulative < total ? total - ev.cumulative : 0;
    ev.fee = -fee.value();
    ev.side = side == "sell" ? 1 : 0;
    ev.liquidity = static_cast<uint8_t>(exec_type == "M" ? quovix::FillLiquidity::Maker
                                                         : quovix::FillLiquidity::Taker);
    ev.fee_asset = static_cast<uint8_t>(fee_ccy == ins.quote_view()  ? quovix::FeeAsset::Quote
                                        : fee_ccy == ins.base_view() ? quovix::FeeAsset::Base
                                                                     : quovix::FeeAsset::Other);
    any = true;
  }
  return any;
}

// The venue holding order 0x2a's shadow (contracts still open, so it stays), its first
// read of the push checked to be a fill of that order with the DOM baseline's figures;
// nullptr, or why not.
const char* fill_ready(VenueRig& rig, const Padded& f) {
  qo::OrderShadow s;
  s.instrument = 0;
  s.origin_client_order_id = kFillOrder;
  s.used = 1;
  if (!rig.venue->order_table().upsert(kFillOrder, s)) return "the order's shadow was not taken";
  rig.drain_events();
  rig.venue->on_private_text(f.view(), 1);  // the reader's parser and buffers are made here
  const uint8_t* e = rig.events->front();
  quovix::FillEvent ours{};
  if (e == nullptr || e[4] != static_cast<uint8_t>(quovix::EventType::Fill) ||
      rig.venue->order_table().find(kFillOrder) == nullptr) {
    return "the push was not read as a fill of a working order";
  }
  std::memcpy(&ours, e, sizeof ours);
  simdjson::dom::parser parser;
  const simdjson::padded_string text(kOrdersPush);
  quovix::FillEvent theirs{};
  if (!dom_fill(parser, text, rig.symbols, rig.table->instruments[0], theirs) ||
      !same_fill(ours, theirs) || ours.qty != kFillQty) {
    return "the DOM baseline's figures differ from the venue's fill";
  }
  rig.drain_events();
  return nullptr;
}

// One push through on_private_text; the engine's side, a few pops per thousand frames,
// keeps the ring from filling.
struct PrivateTextStep {
  VenueRig& rig;
  const Padded& f;
  int64_t frames = 0;
  bool operator()() noexcept {
    rig.venue->on_private_text(f.view(), 1);
    if ((++frames & 1023) == 0) rig.drain_events();
    return true;
  }
};

// The push's fill figures as the DOM baseline reads them.
struct DomFillStep {
  quovix::InstrumentIndex symbols;
  quovix::Instrument ins{};
  simdjson::dom::parser parser;
  const simdjson::padded_string text{kOrdersPush};
  quovix::FillEvent ev{};
  DomFillStep() {
    (void)symbols.insert(0, 0, kSymbol);
    std::memcpy(ins.base, "BTC", 3);
    ins.base_len = 3;
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
  }
  bool operator()() {
    const bool ok = dom_fill(parser, text, symbols, ins, ev);
    benchmark::DoNotOptimize(ev);
    benchmark::ClobberMemory();
    return ok;
  }
};

// Every push since start read as a fill of the working order.
bool fills_counted(VenueRig& rig, int64_t events0, int64_t position0, int64_t frames) {
  return rig.venue->status_counts().order_events - events0 == frames &&
         rig.venue->position_watch(0)->fills_position - position0 == frames * kFillQty;
}

void BM_OkxOrdersFill_OnPrivateText(benchmark::State& state) {
  VenueRig rig(false);
  const Padded f(kOrdersPush);
  if (const char* why = fill_ready(rig, f)) {
    state.SkipWithError(why);
    return;
  }
  const int64_t events0 = rig.venue->status_counts().order_events;
  const int64_t position0 = rig.venue->position_watch(0)->fills_position;
  PrivateTextStep step{rig, f};
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) step();
  const uint64_t allocs = quovix::bench::allocations() - a0;
  if (!fills_counted(rig, events0, position0, step.frames)) {
    state.SkipWithError("a fill was not read");
  }
  report_per_item(state, 1, allocs, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_OkxOrdersFill_OnPrivateText);

void BM_OkxOrdersFill_SimdjsonDom(benchmark::State& state) {
  auto step = std::make_unique<DomFillStep>();
  if (!(*step)()) {  // the parser's buffers are made here
    state.SkipWithError("parse failed");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (!(*step)()) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_OkxOrdersFill_SimdjsonDom);

void BM_PairedOkxOrdersFill(benchmark::State& state) {
  VenueRig rig(false);
  const Padded f(kOrdersPush);
  if (const char* why = fill_ready(rig, f)) {
    state.SkipWithError(why);
    return;
  }
  const int64_t events0 = rig.venue->status_counts().order_events;
  const int64_t position0 = rig.venue->position_watch(0)->fills_position;
  PrivateTextStep ours{rig, f};
  auto base = std::make_unique<DomFillStep>();
  (void)(*base)();  // the DOM parser's buffers are made by its first parse
  quovix::bench::run_paired_counted(state, ours, *base);
  if (!fills_counted(rig, events0, position0, ours.frames)) {
    state.SkipWithError("a fill was not read");
  }
}
BENCHMARK(BM_PairedOkxOrdersFill);

}  // namespace
