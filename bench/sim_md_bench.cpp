// The simulated exchange as a market: market-data fan-out to 100 WebSocket subscribers on
// loopback (trade and depth streams, raw and combined) beside the floor of writing the same
// frames to the same 100 sockets with send in a loop; the driver tick at default rates and
// at the 100,000-event budget; a WebSocket API order.place and cancel round trip beside the
// same pair over REST, client and server on one thread.
// Counters: allocs_per_event (C++ heap allocations per published event, all 100 sends
// included), p50_us / p99_us for the round trips.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/ws_server.hpp"

namespace {

using quovix::net::Reactor;
using quovix::sim::server::SimConfig;
using Impl = quovix::sim::server::SimExchangeServer::Impl;

// Each server connection holds megabytes of buffers, which the address sanitizer makes
// slow to set up; its smoke run uses ten subscribers, the figures come from 100.
#if defined(QUOVIX_SANITIZED_LIBS)
constexpr int kSubscribers = 10;
#else
constexpr int kSubscribers = 100;
#endif

SimConfig bench_config(bool generator) {
  SimConfig c;
  c.port = 0;
  c.tls_port = -1;
  c.api_key = "bench-key";
  c.api_secret = "bench-secret";
  c.instruments.push_back({"BTCUSDT", "BTC", "USDT", 1'000'000, 1'000, 0, 0, 0, 0, 6'000'000'000'000});
  c.generator.enabled = generator;
  c.weight_per_minute = 4'000'000'000u;
  c.orders_per_10s = 4'000'000'000u;
  c.orders_per_day = 4'000'000'000u;
  c.ping_interval_ms = 0;
  return c;
}

int connect_to(uint16_t port) {
  const auto ep = *quovix::net::parse_address("127.0.0.1", port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  (void)::connect(fd, ep.sockaddr_ptr(), ep.len);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(Impl& s, int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) at += static_cast<std::size_t>(n);
    else s.reactor.poll(0);
  }
}

std::string upgrade(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

void drain(const std::vector<int>& fds) {
  char buf[65536];
  for (int fd : fds) {
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
}

// One exchange body with 100 market-data sessions on one target.
struct Audience {
  std::unique_ptr<Impl> s;
  std::vector<int> clients;
  std::vector<int> server_fds;

  explicit Audience(const std::string& target) : s(std::make_unique<Impl>(bench_config(false))) {
    if (!s->listen()) throw std::runtime_error(s->last_error);
    for (int i = 0; i < kSubscribers; ++i) {
      clients.push_back(connect_to(s->bound_port));
      send_all(*s, clients.back(), upgrade(target));
    }
    const int64_t deadline = Reactor::monotonic_ns() + 20'000'000'000;
    while (s->sessions.size() < static_cast<std::size_t>(kSubscribers) && Reactor::monotonic_ns() < deadline) {
      s->reactor.poll(0);
    }
    if (s->sessions.size() != static_cast<std::size_t>(kSubscribers)) throw std::runtime_error("upgrades");
    for (const auto& [session, rec] : s->sessions) {
      server_fds.push_back(dynamic_cast<quovix::net::WsServerConnection<quovix::net::PlainStream>&>(*session).fd());
    }
    for (int k = 0; k < 20; ++k) s->reactor.poll(0);
    drain(clients);
  }
  ~Audience() {
    s.reset();
    for (int fd : clients) ::close(fd);
  }
};

Audience& audience(int kind) {
  static Audience raw("/ws/btcusdt@trade/btcusdt@depth");
  static Audience combined("/stream?streams=btcusdt@trade/btcusdt@depth");
  return kind == 0 ? raw : combined;
}

quovix::sim::server::PriceTotal g_levels[10];

// One event of the stream: a trade, or a depth diff of 10 levels.
void publish_one(Impl& s, bool depth, uint64_t n) {
  if (!depth) {
    s.on_trade(0, 6'000'000'000'000 + static_cast<int64_t>(n % 100) * 1'000'000, 100'000, n & 1, n, 0);
    return;
  }
  for (int i = 0; i < 10; ++i) g_levels[i] = {6'000'000'000'000 - (i + 1) * 1'000'000, static_cast<int64_t>(n % 7 + 1) * 1000};
  quovix::sim::server::BookEvent e;
  e.header.type = static_cast<quovix::EventType>(quovix::sim::server::kBookDiff);
  e.header.instrument = 0;
  e.first_update_id = n * 10 + 1;
  e.last_update_id = n * 10 + 10;
  e.bid_count = 5;
  e.ask_count = 5;
  e.levels = g_levels;
  s.on_book_event(e);
}

// Args: combined (0/1), depth (0 trade, 1 depth).
void BM_Publish100Subscribers(benchmark::State& state) {
  Audience& a = audience(static_cast<int>(state.range(0)));
  const bool depth = state.range(1) != 0;
  uint64_t n = 1, allocs = 0;
  for (auto _ : state) {
    const uint64_t before = quovix::bench::allocations();
    publish_one(*a.s, depth, n++);
    allocs += quovix::bench::allocations() - before;
    state.PauseTiming();
    drain(a.clients);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// The same frames written with send to the same sockets.
void BM_SendSameFramesFloor(benchmark::State& state) {
  Audience& a = audience(static_cast<int>(state.range(0)));
  publish_one(*a.s, state.range(1) != 0, 1);
  drain(a.clients);
  const std::string& text = state.range(0) == 0 ? a.s->event_text : a.s->wrapped_text;
  std::string frame = "\x81";
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(text.size()));
  } else {
    frame.push_back('\x7e');
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
  }
  frame += text;
  for (auto _ : state) {
    for (int fd : a.server_fds) {
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        state.SkipWithError("short send");
      }
    }
    state.PauseTiming();
    drain(a.clients);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
}

BENCHMARK(BM_SendSameFramesFloor)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_Publish100Subscribers)->ArgsProduct({{0, 1}, {0, 1}});

// Arg: 0 default rates, 1 every tick spends the 100,000-event budget.
Impl& ticking(int64_t budget) {
  auto make = [](bool flood) {
    SimConfig c = bench_config(true);
    c.port = -1;
    if (flood) c.generator.limit_rate_per_s = 1e12;
    return std::make_unique<Impl>(c);
  };
  static std::unique_ptr<Impl> calm = make(false);
  static std::unique_ptr<Impl> flood = make(true);
  return budget == 0 ? *calm : *flood;
}

void BM_DriverTick(benchmark::State& state) {
  Impl& s = ticking(state.range(0));
  static int64_t clock[2] = {0, 0};
  int64_t& t = clock[state.range(0)];
  if (t == 0) t = s.generators[0].start_ns();
  const uint64_t events_before = s.live.generator_events;
  for (auto _ : state) {
    t += 2'000'000;
    s.run_driver(t);
  }
  state.counters["events_per_tick"] =
      static_cast<double>(s.live.generator_events - events_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DriverTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- order round trips, client and server on this thread ----

std::string hmac_hex(const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "bench-secret", 12, reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  std::string hex(64, '0');
  quovix::net::hex_lower(md, 32, hex.data());
  return hex;
}

std::string masked_text_frame(const std::string& text) {
  std::string f = "\x81";
  if (text.size() < 126) {
    f.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    f.push_back(static_cast<char>(0xFE));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xFF));
  }
  f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  return f + text;
}

// Reads until the buffer holds a complete answer; done says when.
template <class Done>
void await_reply(Impl& s, int fd, std::string& buf, Done done) {
  char chunk[16384];
  while (!done(buf)) {
    s.reactor.poll(0);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Trader {
  std::unique_ptr<Impl> s = std::make_unique<Impl>(bench_config(false));
  int api = -1;
  int rest = -1;
  Trader() {
    if (!s->listen()) throw std::runtime_error(s->last_error);
    api = connect_to(s->bound_port);
    send_all(*s, api, upgrade("/ws-api/v3"));
    std::string head;
    await_reply(*s, api, head, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    rest = connect_to(s->bound_port);
  }
  ~Trader() {
    s.reset();
    ::close(api);
    ::close(rest);
  }
};

std::string order_params(uint64_t n, int64_t now) {
  return "apiKey=bench-key&newClientOrderId=b" + std::to_string(n) +
         "&price=50000&quantity=0.001&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=" + std::to_string(now) +
         "&type=LIMIT";
}

void record(std::vector<double>& lat, int64_t start) {
  lat.push_back(static_cast<double>(Reactor::monotonic_ns() - start) / 1000.0);
}

void report(benchmark::State& state, std::vector<double>& lat) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}

bool ws_answer_complete(const std::string& b) {
  if (b.size() < 2) return false;
  std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F, head = 2;
  if (len == 126) {
    if (b.size() < 4) return false;
    len = (static_cast<std::size_t>(static_cast<unsigned char>(b[2])) << 8) | static_cast<unsigned char>(b[3]);
    head = 4;
  }
  return b.size() >= head + len;
}

std::string ws_request(const std::string& id, const std::string& method, const std::string& params) {
  std::string json = R"({"id":")" + id + R"(","method":")" + method + R"(","params":{)";
  std::size_t at = 0;
  bool first = true;
  const std::string signed_params = params + "&signature=" + hmac_hex(params);
  while (at <= signed_params.size()) {
    const std::size_t amp = std::min(signed_params.find('&', at), signed_params.size());
    const std::string pair = signed_params.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    json += (first ? "\"" : ",\"") + pair.substr(0, eq) + "\":\"" + pair.substr(eq + 1) + "\"";
    first = false;
    at = amp + 1;
  }
  return json + "}}";
}

Trader& trader() {
  static Trader t;
  return t;
}

void BM_OrderRoundTripWsApi(benchmark::State& state) {
  Trader& t = trader();
  std::vector<double> lat;
  static uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const int64_t now = t.s->now_ms();
    const std::string place = masked_text_frame(ws_request("p", "order.place", order_params(n, now)));
    const std::string cancel = masked_text_frame(
        ws_request("c", "order.cancel", "apiKey=bench-key&origClientOrderId=b" + std::to_string(n) +
                                            "&symbol=BTCUSDT&timestamp=" + std::to_string(now)));
    const int64_t start = Reactor::monotonic_ns();
    for (const std::string* frame : {&place, &cancel}) {
      std::string buf;
      send_all(*t.s, t.api, *frame);
      await_reply(*t.s, t.api, buf, ws_answer_complete);
    }
    record(lat, start);
  }
  report(state, lat);
}

void BM_OrderRoundTripRest(benchmark::State& state) {
  Trader& t = trader();
  std::vector<double> lat;
  static uint64_t n = 1'000'000'000;
  auto http = [](const std::string& method, const std::string& query) {
    const std::string q = query + "&signature=" + hmac_hex(query);
    return method + " /api/v3/order?" + q + " HTTP/1.1\r\nHost: x\r\nX-MBX-APIKEY: bench-key\r\n\r\n";
  };
  auto complete = [](const std::string& b) {
    const std::size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t cl = b.find("Content-Length: ");
    return cl != std::string::npos && b.size() >= end + 4 + std::stoul(b.substr(cl + 16));
  };
  for (auto _ : state) {
    ++n;
    const int64_t now = t.s->now_ms();
    std::string place_q = order_params(n, now);
    place_q = place_q.substr(place_q.find('&') + 1);  // the key travels in the header
    const std::string place = http("POST", place_q);
    const std::string cancel =
        http("DELETE", "origClientOrderId=b" + std::to_string(n) + "&symbol=BTCUSDT&timestamp=" + std::to_string(now));
    const int64_t start = Reactor::monotonic_ns();
    for (const std::string* req : {&place, &cancel}) {
      std::string buf;
      send_all(*t.s, t.rest, *req);
      await_reply(*t.s, t.rest, buf, complete);
    }
    record(lat, start);
  }
  report(state, lat);
}

BENCHMARK(BM_OrderRoundTripRest)->UseRealTime();
BENCHMARK(BM_OrderRoundTripWsApi)->UseRealTime();

}  // namespace

