// Tick to order through a whole split-threading session in one process: a Binance Spot
// depth frame in a receive buffer, the venue's parse and book sync onto the md ring, the
// engine (native 2 x 2 quoter, every risk check on) stepping it and flushing four new
// orders onto the order ring, the venue thread's drain, admission, encode and HMAC sign of
// each, and the one write of the corked batch into a TLS WebSocket session whose loopback
// peer reads it. Venue and engine threads are pinned to the last two CPUs the process may
// use and spin (spin_mode "busy"), the venue thread running the session's run_venue_slot.
//
// Between two frames, off the clock, the venue thread answers every new order with a
// cancel so that the next frame places four new ones, as BM_TickToOrder does.
//
// Stages, stamped with the TSC on the venue thread (ns, p50 / p99 / p99.9 over the ticks):
//   parse   frame handed to the venue -> its book event committed on the md ring
//   engine  that commit -> the end of the engine's flush (its wake of the venue): the
//           ring hop, the step and the flush
//   wake_to_drain  that wake -> the venue thread entering drain_commands
//   encode  drain entry -> the corked batch's flush starting, per order (admission, build,
//           sign, framing)
//   send    the flush (TLS encrypt and the socket write of the batch)
//   before_write  frame handed to the venue -> the flush starting: all that is ours
//   total   frame handed to the venue -> the flush returned
//   bare_send  after each tick's cancels, off its clock, the venue thread writes the same
//           four frames' bytes with one SSL_write on a second, fd-bound TLS session over
//           loopback TCP (its peer on the peers' CPU), then waits the gap: the send's
//           baseline timed tick by tick beside it, over the same stretch of the machine
// Baselines in the same binary: BM_TickToOrder_* (the engine alone, from
// tick_to_order_bench.cpp), BM_RingHopFloor (one md-sized message between the same two
// pinned threads), BM_SignatureAlone (the HMAC of one order's query text, under the sign_
// names) and BM_BareSslWrite (those bare writes alone, in a loop of their own, reported
// under the send_ names).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_bench_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/engine.hpp"
#include "quovix/core/hot_strategy.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/live/venue_slot.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "quovix/net/ws_client.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "tls_bench_support.hpp"
#include "ws_bench_support.hpp"

namespace {

using namespace quovix;
namespace qn = quovix::net;
namespace qv = quovix::venues;
namespace qb = quovix::venues::binance;

constexpr int64_t U = kFixedScale;
constexpr uint32_t kWarmTicks = 1'000;
constexpr uint32_t kTicks = 10'000;
constexpr int64_t kGapNs = 20'000;  // between a tick's end and the next frame

// ---- stamps ----

// TSC ticks to ns, calibrated against steady_clock over the run.
struct TscScale {
  uint64_t t0 = __rdtsc();
  std::chrono::steady_clock::time_point c0 = std::chrono::steady_clock::now();
  double ns_per_tick = 0;
  void finish() {
    const uint64_t t1 = __rdtsc();
    const auto c1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(c1 - c0).count();
    ns_per_tick = t1 > t0 ? ns / static_cast<double>(t1 - t0) : 0;
  }
};

struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.99), at(0.999)};
}
void put(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  const Percentiles p = percentiles(v);
  state.counters[name + "_p50_ns"] = p.p50;
  state.counters[name + "_p99_ns"] = p.p99;
  state.counters[name + "_p999_ns"] = p.p999;
}

// The last CPUs this process may use: venue and engine threads on the last two, the
// loopback peers on the one before (-1, left to the scheduler, when there is none).
struct Cpus {
  int venue = -1, engine = -1, peer = -1;
};
Cpus pick_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> list;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) list.push_back(c);
  }
  Cpus out;
  const std::size_t n = list.size();
  if (n < 2) return out;
  out.venue = list[n - 2];
  out.engine = list[n - 1];
  if (n >= 3) out.peer = list[n - 3];
  return out;
}

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// ---- TLS peer ----

// A connected TCP pair over 127.0.0.1, as the session's order connection to a local peer:
// fds[0] the client end (TCP_NODELAY), fds[1] the peer's. False when loopback TCP fails.
bool loopback_pair(int fds[2]) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  fds[0] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && fds[0] >= 0 && ::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  fds[1] = ok ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(l);
  if (!ok || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    return false;
  }
  const int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

SSL_CTX* server_ctx() { return bench::tls_server_ctx(); }

// A blocking TLS server on one end of a socket pair: answers the WebSocket upgrade (when
// asked to) and then reads everything until the other end closes.
struct TlsPeer {
  SSL_CTX* ctx = server_ctx();
  SSL* ssl = nullptr;
  int fd = -1;
  std::thread thread;
  void start(int server_fd, bool upgrade, int cpu) {
    fd = server_fd;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    thread = std::thread([this, upgrade, cpu] {
      pin(cpu);
      if (SSL_accept(ssl) != 1) return;
      char buf[65536];
      if (upgrade) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) return;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t at = request.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return;
        char accept[qn::kWsAcceptLength];
        qn::ws_accept_key(std::span<const char, qn::kWsKeyLength>(request.data() + at + 19, qn::kWsKeyLength),
                          std::span<char, qn::kWsAcceptLength>(accept, qn::kWsAcceptLength));
        const std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + std::string(accept, sizeof accept) + "\r\n\r\n";
        if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) <= 0) return;
      }
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    });
  }
  ~TlsPeer() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
  }
};

using quovix::bench::NoEvents;

using TlsOverPlain = qn::TlsStream<qn::PlainStream>;
using Client = qn::WsClient<TlsOverPlain, NoEvents>;

// One tick's stamps (TSC), written by the venue thread only.
struct Tick {
  uint64_t rx = 0, md = 0, wake = 0, drain = 0, flush = 0, sent = 0;
  uint64_t bare = 0, bare_sent = 0;  // the bare write after the tick
  uint32_t orders = 0;
};

// The four new orders' frames as the session writes them (masked text frames, 126-length
// form), for the bare writes.
std::string order_batch() {
  InstrumentIndex symbols;
  (void)symbols.insert(0, 0, "BTCUSDT");
  const qb::Signer signer(qb::Credentials{"key", "secret", "", false});
  const qb::WsApiContext ctx{signer, symbols, 3000, false};
  std::string batch;
  for (uint64_t id = 1; id <= 4; ++id) {
    qv::OrderCommandView c;
    c.instrument = 0;
    c.client_order_id = id;
    c.price = 9'999 * U / 100;
    c.qty = U;
    char buf[1536];
    const std::size_t len = qb::build_order_request(ctx, c, nullptr, 1'700'000'000'000, buf, sizeof buf, false);
    const uint8_t head[8] = {0x81, static_cast<uint8_t>(0x80 | 126), static_cast<uint8_t>(len >> 8),
                             static_cast<uint8_t>(len & 0xff), 1, 2, 3, 4};
    batch.append(reinterpret_cast<const char*>(head), sizeof head);
    batch.append(buf, len);
  }
  return batch;
}

// A client TLS session on a blocking socket to a TlsPeer, for bare SSL_write calls.
struct BareSession {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool ok = false;
  // fd: the client end of a loopback pair whose other end a TlsPeer serves.
  explicit BareSession(int client_fd) : fd(client_fd) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  // One write of the batch, timed with the TSC; false (ok cleared) when it failed.
  bool write(const std::string& batch, uint64_t& t0, uint64_t& t1) {
    std::size_t n = 0;
    t0 = __rdtsc();
    ok = ok && SSL_write_ex(ssl, batch.data(), batch.size(), &n) == 1 && n == batch.size();
    t1 = __rdtsc();
    return ok;
  }
  ~BareSession() {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  BareSession(const BareSession&) = delete;
  BareSession& operator=(const BareSession&) = delete;
};

// The order session's wire, stamping the flush of each batch.
struct StampedWire final : qv::OrderWire {
  explicit StampedWire(Client& c) : client(c) {}
  void cork() noexcept override { client.cork(); }
  uint8_t uncork() noexcept override {
    if (client.state() != qn::WsState::Open) return qv::kBatchNotWritten;
    if (tick != nullptr) tick->flush = __rdtsc();
    client.uncork();
    if (tick != nullptr) tick->sent = __rdtsc();
    if (client.tx().unread() > 0) ++partial;  // the socket took only part
    return client.state() == qn::WsState::Open ? qv::kBatchWritten : qv::kBatchCutInFlush;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    // {"id":"n<client order id>": a new order's id, copied for the cancels off the clock.
    if (len > 8 + kClientOrderIdTextLen && text[7] == 'n' && new_orders < kMaxIds) {
      std::memcpy(id_text[new_orders++], text + 8, kClientOrderIdTextLen);
    }
    return client.send(qn::kWsText, text, len);
  }
  static constexpr uint32_t kMaxIds = 64;
  Client& client;
  Tick* tick = nullptr;  // the tick whose batch is being drained; null off the clock
  uint32_t new_orders = 0;  // new orders given in the drain
  char id_text[kMaxIds][kClientOrderIdTextLen] = {};
  uint64_t partial = 0;  // flushes that left bytes for the reactor's writable event
};

// ---- frames ----

std::string price_text(int64_t cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

// Mid of frame k in cents; the snapshot's (k = -1) sits outside the cycle.
int64_t mid_cents(int64_t k) { return k < 0 ? 9'990 : 10'000 + k % 7; }

// Depth diff k (update id 102 + k): the new best bid and ask, the previous ones removed.
std::string depth_frame(int64_t k) {
  const int64_t m = mid_cents(k), p = mid_cents(k - 1);
  const std::string id = std::to_string(102 + k);
  std::string s = "{\"e\":\"depthUpdate\",\"E\":1700000000000,\"s\":\"BTCUSDT\",\"U\":" + id +
                  ",\"u\":" + id + ",\"b\":[[\"" + price_text(m - 1) + "\",\"10\"],[\"" +
                  price_text(p - 1) + "\",\"0\"]],\"a\":[[\"" + price_text(m + 1) +
                  "\",\"10\"],[\"" + price_text(p + 1) + "\",\"0\"]]}";
  return s;
}

extern "C" int32_t path_quote_two_each(void*, HotContext* ctx, BookView* view) {
  if (view->valid == 0) return 0;
  ctx->quote_action = 1;
  ctx->bid_levels = 2;
  ctx->ask_levels = 2;
  for (int k = 0; k < 2; ++k) {
    ctx->slots[32 + k] = static_cast<uint64_t>(view->best_bid_fixed - k * U / 100);
    ctx->slots[40 + k] = static_cast<uint64_t>(U);
    ctx->slots[48 + k] = static_cast<uint64_t>(view->best_ask_fixed + k * U / 100);
    ctx->slots[56 + k] = static_cast<uint64_t>(U);
    ctx->selector[k] = 1;
    ctx->selector[8 + k] = 1;
  }
  return 0;
}

// ---- the venue as the slot sees it ----

// The Spot venue behind the slot's interface, with the session's connections replaced by
// the benchmark: frames come from a buffer of prepared text instead of the md socket, and
// the order session is the rig's TLS client. The venue drains the engine's order ring
// itself, as in a session; the new orders' ids, for the untimed cancels, are copied from the
// frames the wire is given.
class PathVenue final : public qv::Venue {
 public:
  explicit PathVenue(std::unique_ptr<qb::BinanceVenue> real) : real_(std::move(real)) {}
  qv::VenueId id() const noexcept override { return real_->id(); }
  std::string_view name() const noexcept override { return real_->name(); }
  qv::VenueReadiness readiness() const noexcept override { return real_->readiness(); }
  qv::VenueOutcome<qv::Nothing> load_reference_data(InstrumentTable&) override { return {}; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* md,
              RingWriter* events, MsgRing* orders) override {
    events_ = events;
    real_->attach(symbols, instruments, md, events, orders);
  }
  void connect(qn::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t* ids, std::size_t n) override { real_->subscribe(ids, n); }
  void tick(int64_t) override {}
  void send_commands(const qv::OrderCommand* const*, uint32_t) override {}
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  qv::VenueStatus read_status() const noexcept override { return real_->read_status(); }

  // The receive side: the next frame once the previous tick is over and the gap passed.
  void poll() override {
    if (waiting_ || next_ >= frames_.size() || done_.load(std::memory_order_relaxed)) return;
    const uint64_t now = __rdtsc();
    if (now < due_) return;
    Tick* t = next_ >= kWarmTicks ? &ticks_[next_ - kWarmTicks] : &scratch_;
    // Into the one receive buffer first, as a socket read leaves it: in cache.
    const std::string& f = frames_[next_];
    std::memcpy(rx_buffer_, f.data(), f.size());
    t->rx = __rdtsc();
    real_->on_md_text(std::string_view(rx_buffer_, f.size() - 64), qn::Reactor::monotonic_ns());
    t->md = __rdtsc();
    current_ = t;
    waiting_ = true;
  }

  void drain_commands() override {
    // The wake first: a later flush's stamp must not land after this entry's.
    const uint64_t woken = last_wake.load(std::memory_order_acquire);
    const uint64_t entered = __rdtsc();
    // A drain without new orders stamps the waiting tick's flush too; the next one's
    // overwrites it.
    wire_->new_orders = 0;
    wire_->tick = waiting_ ? current_ : nullptr;
    real_->drain_commands();
    wire_->tick = nullptr;
    const uint32_t n = wire_->new_orders;
    Tick* t = waiting_ && n > 0 ? current_ : nullptr;
    if (t != nullptr) {
      t->drain = entered;
      t->wake = woken;
      t->orders = n;
    }
    // Off the clock: every new order is cancelled, so the next frame places four again.
    for (uint32_t i = 0; i < n; ++i) {
      const ParsedClientOrderId id =
          parse_client_order_id(std::string_view(wire_->id_text[i], kClientOrderIdTextLen));
      if (!id.ok) continue;
      (void)qv::emit_order_canceled(*events_, real_->id(), InstrumentId{0}, id.id, "", 0, 0);
      (void)real_->erase_shadow(id.id.get());
    }
    if (t != nullptr) {
      // The send's baseline, off the tick's clock and before its gap.
      if (bare_ != nullptr) (void)bare_->write(bare_batch_, t->bare, t->bare_sent);
      waiting_ = false;
      ++next_;
      if (next_ == frames_.size()) done_.store(true, std::memory_order_release);
      due_ = __rdtsc() + gap_ticks_;
    }
  }

  qb::BinanceVenue& real() { return *real_; }
  std::size_t ticked() const { return next_; }  // after the venue thread is joined
  RingWriter* events_ = nullptr;
  StampedWire* wire_ = nullptr;
  BareSession* bare_ = nullptr;
  std::string bare_batch_;
  std::vector<std::string> frames_;  // each with 64 bytes of padding
  std::vector<Tick> ticks_ = std::vector<Tick>(kTicks);
  Tick scratch_;
  uint64_t gap_ticks_ = 0;
  std::atomic<bool> done_{false};
  // The engine's last venue wake (TSC), stamped by the engine thread at the end of a flush;
  // on a line of its own, away from the venue thread's words.
  alignas(64) std::atomic<uint64_t> last_wake{0};
  char wake_line_rest_[56] = {};

 private:
  std::unique_ptr<qb::BinanceVenue> real_;
  Tick* current_ = nullptr;
  bool waiting_ = false;
  std::size_t next_ = 0;
  uint64_t due_ = 0;
  alignas(64) char rx_buffer_[4096] = {};
};

using PathEngine = Engine<HotStrategy, EngineClock, LiveTransport>;

// The session's venue wake, stamped first.
struct StampedWake {
  live::SlotList* slots;
  PathVenue* venue;
};
void stamped_wake(void* context, uint32_t venue) noexcept {
  auto* w = static_cast<StampedWake*>(context);
  w->venue->last_wake.store(__rdtsc(), std::memory_order_release);
  live::wake_venue_slot(w->slots, venue);
}

void BM_SessionTickToOrder(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);  // the peers' blocking writes
  const Cpus cpus = pick_cpus();
  const int venue_cpu = cpus.venue, engine_cpu = cpus.engine;
  if (venue_cpu < 0) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  for (auto _ : state) {
    // Instruments: BTCUSDT as instrument 0 of venue 0.
    auto table = std::make_unique<InstrumentTable>();
    bench::one_instrument(*table);
    InstrumentIndex symbols;
    (void)symbols.insert(0, 0, "BTCUSDT");

    // The venue, its slot and its rings as a session builds them.
    VenueConfig vc;
    vc.name = "bn";
    vc.kind = "binance_spot";
    vc.ws_url = "wss://stream.testnet.binance.vision/ws";
    vc.ws_api_url = "wss://ws-api.testnet.binance.vision/ws-api/v3";
    vc.rest_url = "https://testnet.binance.vision";
    vc.api_key = "key";
    vc.api_secret = "secret";
    std::unique_ptr<qv::Venue> made = qb::make_binance_spot_venue(VenueId{0}, vc, qv::VenueFactoryContext{});
    auto* path = new PathVenue(std::unique_ptr<qb::BinanceVenue>(static_cast<qb::BinanceVenue*>(made.release())));
    live::SlotList slots;
    slots.push_back(std::make_unique<live::VenueSlot>());
    live::VenueSlot& slot = *slots[0];
    slot.venue.reset(path);
    Config config;
    config.engine.md_ring_bytes = 1 << 20;
    config.engine.order_ring_bytes = 1 << 20;
    std::function<void(const qn::HttpResponse&)> snapshot_reply;
    path->real().set_snapshot_sender_for_test(
        [&](std::string_view, std::function<void(const qn::HttpResponse&)> reply) {
          snapshot_reply = std::move(reply);
          return true;
        });
    live::make_slot_rings(slot, 0, config, false, &symbols, *table, nullptr);
    slot.busy = 1;

    // The order session: TLS WebSocket over loopback TCP, opened on the slot's reactor
    // before its thread starts.
    int fds[2];
    if (!loopback_pair(fds)) {
      state.SkipWithError("no loopback TCP pair");
      return;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    TlsPeer peer;
    peer.start(fds[1], true, cpus.peer);
    qn::TlsContext tls(qn::CaLocations{});
    tls.set_insecure(true);
    qn::PlainStream plain;
    plain.fd = fds[0];
    qn::WsSessionSettings ws;
    ws.recv_buffer_bytes = 64 * 1024;
    ws.send_buffer_bytes = 256 * 1024;
    ws.host = "localhost";
    ws.port = 443;
    ws.secure = true;
    ws.target = "/ws-api/v3";
    NoEvents events;
    auto client = std::make_unique<Client>(*slot.reactor, TlsOverPlain(tls, "localhost", std::move(plain)),
                                           &events, ws);
    if (!client->start()) {
      state.SkipWithError("order session did not start");
      return;
    }
    for (int i = 0; i < 2000 && !events.open && !events.dead; ++i) slot.reactor->poll(1);
    if (!events.open) {
      state.SkipWithError("order session did not open");
      return;
    }
    StampedWire wire(*client);
    path->wire_ = &wire;

    // The bare writes' session, to a peer of its own on the peers' CPU.
    int bare_fds[2];
    if (!loopback_pair(bare_fds)) {
      state.SkipWithError("no loopback TCP pair");
      return;
    }
    TlsPeer bare_peer;
    bare_peer.start(bare_fds[1], false, cpus.peer);
    BareSession bare(bare_fds[0]);
    if (!bare.ok) {
      state.SkipWithError("the bare TLS session did not connect");
      return;
    }
    path->bare_ = &bare;
    path->bare_batch_ = order_batch();
    path->real().set_order_wire(&wire);
    path->real().on_order_state(7);

    // The book: a buffered diff, then the snapshot that syncs it.
    path->real().depth_md_opened(qn::Reactor::monotonic_ns());
    {
      std::string first = "{\"e\":\"depthUpdate\",\"E\":1700000000000,\"s\":\"BTCUSDT\",\"U\":101,\"u\":101,"
                          "\"b\":[[\"99.89\",\"10\"]],\"a\":[[\"99.91\",\"10\"]]}";
      const std::size_t n = first.size();
      first.append(64, '\0');
      path->real().on_md_text(std::string_view(first.data(), n), qn::Reactor::monotonic_ns());
    }
    if (!snapshot_reply) {
      state.SkipWithError("no snapshot request");
      return;
    }
    qn::HttpResponse snap;
    snap.status = 200;
    snap.body = R"({"lastUpdateId":100,"bids":[["99.89","10"]],"asks":[["99.91","10"]]})";
    snapshot_reply(snap);
    if (path->real().depth_synced_count() != 1) {
      state.SkipWithError("book not synced");
      return;
    }
    for (uint32_t k = 0; k < kWarmTicks + kTicks; ++k) {
      path->frames_.push_back(depth_frame(k));
      path->frames_.back().append(64, '\0');
    }

    // The engine, spinning, fed by the slot's md and order-event rings.
    HotStrategy hot;
    HotSpec spec;
    spec.hooks[0] = reinterpret_cast<uint64_t>(&path_quote_two_each);
    if (!hot.load(spec, *table)) {
      state.SkipWithError("hot program refused");
      return;
    }
    EngineSettings es = bench::all_checks();
    es.adaptive_idle = 0;
    es.risk.max_feed_lag_ms = 1'000'000'000;  // the frames' venue time stands still
    auto engine = std::make_unique<PathEngine>(es, *table, hot, bench::tsc_engine_clock());
    engine->transport().set_order_ring(0, &slot.order_writer);
    StampedWake wake{&slots, path};
    engine->transport().set_wake(&stamped_wake, &wake);
    (void)engine->feed().add(*slot.md_ring);
    (void)engine->feed().add(*slot.order_event_ring);
    {  // a trade for the fat-finger band, before the venue thread owns the md ring
      TradeEvent t{};
      t.head.header.length = sizeof t;
      t.head.header.type = EventType::Trade;
      t.price = 100 * U;
      t.qty = U;
      slot.md_writer.push(reinterpret_cast<const uint8_t*>(&t));
    }
    engine->warm_up();
    engine->start_session();

    TscScale scale;
    {
      const auto c0 = std::chrono::steady_clock::now();
      const uint64_t t0 = __rdtsc();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - c0).count();
      path->gap_ticks_ = static_cast<uint64_t>(static_cast<double>(kGapNs) * static_cast<double>(__rdtsc() - t0) / ns);
    }
    std::thread engine_thread([&, cpu = engine_cpu] {
      pin(cpu);
      engine->run();
    });
    slot.thread = std::thread([&slot, cpu = venue_cpu] {
      live::run_venue_slot(slot, cpu, 0, SpinMode::busy, false, false);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!path->done_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    slot.stop.store(1);
    slot.thread.join();
    engine->request_stop();
    engine_thread.join();
    scale.finish();
    if (!path->done_.load()) {
      const std::string why = "the ticks did not complete: " + std::to_string(path->ticked()) +
                              " of " + std::to_string(kWarmTicks + kTicks) +
                              " (orders refused or not sent)";
      state.SkipWithError(why.c_str());
      return;
    }

    const double k = scale.ns_per_tick;
    const auto span = [k](uint64_t from, uint64_t to) {
      return to > from ? static_cast<double>(to - from) * k : 0.0;
    };
    if (!bare.ok) {
      state.SkipWithError("a bare SSL_write failed");
      return;
    }
    std::vector<double> parse, eng, hop, encode, send, ours, total, bare_send;
    uint64_t orders = 0;
    for (const Tick& t : path->ticks_) {
      parse.push_back(span(t.rx, t.md));
      eng.push_back(span(t.md, t.wake));
      hop.push_back(span(t.wake, t.drain));
      encode.push_back(span(t.drain, t.flush) / t.orders);
      send.push_back(span(t.flush, t.sent));
      ours.push_back(span(t.rx, t.flush));
      total.push_back(span(t.rx, t.sent));
      bare_send.push_back(span(t.bare, t.bare_sent));
      orders += t.orders;
    }
    put(state, "parse", parse);
    put(state, "engine", eng);
    put(state, "wake_to_drain", hop);
    put(state, "encode_per_order", encode);
    put(state, "send", send);
    put(state, "before_write", ours);
    put(state, "bare_send", bare_send);
    const Percentiles p = percentiles(total);
    state.counters["p50_ns"] = p.p50;
    state.counters["p99_ns"] = p.p99;
    state.counters["p999_ns"] = p.p999;
    state.counters["orders_per_tick"] = static_cast<double>(orders) / kTicks;
    state.counters["partial_flushes"] = static_cast<double>(wire.partial);
    const LatencyHistogram& h = engine->latency(Latency::tick_to_trade);
    state.counters["engine_t2t_p50_ns"] = static_cast<double>(h.percentile(0.5));
    state.counters["engine_t2t_p99_ns"] = static_cast<double>(h.percentile(0.99));

    // The client goes before the slot's reactor it is registered on.
    client.reset();
  }
}
BENCHMARK(BM_SessionTickToOrder)->Iterations(1)->Unit(benchmark::kMillisecond);

// Floor: one 128-byte message from the engine's CPU to the venue's through a MsgRing,
// stamped with the TSC on both sides, one at a time.
void BM_RingHopFloor(benchmark::State& state) {
  const Cpus cpus = pick_cpus();
  const int venue_cpu = cpus.venue, engine_cpu = cpus.engine;
  if (venue_cpu < 0) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  for (auto _ : state) {
    auto ring = make_msg_ring(1 << 16);
    std::atomic<uint32_t> seen{0};
    std::vector<double> hops(kTicks);
    TscScale scale;
    std::thread reader([&, cpu = venue_cpu] {
      pin(cpu);
      for (uint32_t i = 0; i < kWarmTicks + kTicks; ++i) {
        const uint8_t* p;
        while ((p = ring->front()) == nullptr) __builtin_ia32_pause();
        const uint64_t now = __rdtsc();
        uint64_t sent;
        std::memcpy(&sent, p + 48, 8);
        if (i >= kWarmTicks) hops[i - kWarmTicks] = static_cast<double>(now - sent);
        ring->pop();
        seen.store(i + 1, std::memory_order_release);
      }
    });
    std::thread writer([&, cpu = engine_cpu] {
      pin(cpu);
      alignas(8) uint8_t m[128] = {};
      const uint32_t len = 128;
      std::memcpy(m, &len, 4);
      m[4] = 3;  // type 0 is the ring's padding
      for (uint32_t i = 0; i < kWarmTicks + kTicks; ++i) {
        const uint64_t gap = __rdtsc() + 20'000;
        while (__rdtsc() < gap) __builtin_ia32_pause();
        uint8_t* p = ring->reserve(128);
        const uint64_t now = __rdtsc();
        std::memcpy(m + 48, &now, 8);
        std::memcpy(p, m, 128);
        ring->commit();
        while (seen.load(std::memory_order_acquire) != i + 1) __builtin_ia32_pause();
      }
    });
    writer.join();
    reader.join();
    scale.finish();
    for (double& h : hops) h *= scale.ns_per_tick;
    const Percentiles p = percentiles(hops);
    state.counters["p50_ns"] = p.p50;
    state.counters["p99_ns"] = p.p99;
    state.counters["p999_ns"] = p.p999;
  }
}
BENCHMARK(BM_RingHopFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// Baseline of the encode stage: the keyed HMAC-SHA256 signature alone (hex) of one of the
// batch's orders, over the same query text the venue signs, on the venue's CPU, one call a
// stamp with the same gap between calls as between two ticks.
void BM_SignatureAlone(benchmark::State& state) {
  const Cpus cpus = pick_cpus();
  if (cpus.venue < 0) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  const qb::Signer signer(qb::Credentials{"key", "secret", "", false});
  qv::OrderCommandView c;
  c.instrument = 0;
  c.client_order_id = 1;
  c.price = 9'999 * U / 100;
  c.qty = U;
  qb::QueryParams params;
  params.reset();
  qb::QueryBuffer query;
  query.reset();
  if (!qb::order_params(params, c, nullptr, "BTCUSDT", 1'700'000'000'000, 3000, signer, false,
                        false)) {
    state.SkipWithError("no order parameters");
    return;
  }
  for (std::size_t i = 0; i < params.count; ++i) {
    const auto& e = params.entries[i];
    query.append(e.name.ptr, e.name.len, e.value.ptr, e.value.len);
  }
  for (auto _ : state) {
    std::vector<double> signs(kTicks);
    TscScale scale;
    bool ok = true;
    std::thread signer_thread([&, cpu = cpus.venue] {
      pin(cpu);
      char sig[qb::Signer::kMaxSignatureChars];
      for (uint32_t i = 0; i < kWarmTicks + kTicks; ++i) {
        const uint64_t gap = __rdtsc() + 40'000;
        while (__rdtsc() < gap) __builtin_ia32_pause();
        const uint64_t t0 = __rdtsc();
        ok = signer.signature(query.view(), sig) == 64 && ok;
        const uint64_t t1 = __rdtsc();
        if (i >= kWarmTicks) signs[i - kWarmTicks] = static_cast<double>(t1 - t0);
      }
    });
    signer_thread.join();
    scale.finish();
    if (!ok) {
      state.SkipWithError("no signature");
      return;
    }
    for (double& t : signs) t *= scale.ns_per_tick;
    put(state, "sign", signs);
    state.counters["query_bytes"] = static_cast<double>(query.len);
  }
}
BENCHMARK(BM_SignatureAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

// Baseline of the send stage: the bytes of one batch (four signed new orders, each in a
// masked text frame) written by SSL_write on an fd-bound session over loopback TCP whose
// peer reads them, on the venue's CPU.
void BM_BareSslWrite(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const Cpus cpus = pick_cpus();
  const int venue_cpu = cpus.venue;
  if (venue_cpu < 0) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  const std::string batch = order_batch();
  for (auto _ : state) {
    int fds[2];
    if (!loopback_pair(fds)) {
      state.SkipWithError("no loopback TCP pair");
      return;
    }
    TlsPeer peer;
    peer.start(fds[1], false, cpus.peer);
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fds[0]);
    std::vector<double> writes(kTicks);
    TscScale scale;
    bool ok = SSL_connect(ssl) == 1;
    std::thread writer([&, cpu = venue_cpu] {
      pin(cpu);
      for (uint32_t i = 0; ok && i < kWarmTicks + kTicks; ++i) {
        const uint64_t gap = __rdtsc() + 40'000;
        while (__rdtsc() < gap) __builtin_ia32_pause();
        std::size_t n = 0;
        const uint64_t t0 = __rdtsc();
        ok = SSL_write_ex(ssl, batch.data(), batch.size(), &n) == 1 && n == batch.size();
        const uint64_t t1 = __rdtsc();
        if (i >= kWarmTicks) writes[i - kWarmTicks] = static_cast<double>(t1 - t0);
      }
    });
    writer.join();
    scale.finish();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    ::close(fds[0]);
    if (!ok) {
      state.SkipWithError("SSL_write failed");
      return;
    }
    for (double& w : writes) w *= scale.ns_per_tick;
    put(state, "send", writes);
    state.counters["batch_bytes"] = static_cast<double>(batch.size());
  }
}
BENCHMARK(BM_BareSslWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
