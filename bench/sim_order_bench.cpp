// REST order round trip against the simulated exchange on loopback with keep-alive: an
// HMAC-signed LIMIT placement (RESULT answer) and then its cancel, one pair per iteration.
// Baseline (the floor): a minimal blocking server thread that reads each request head and
// writes back a canned reply of the same size as the exchange's answer to it. The client is
// the same blocking socket and signs every request in both.
// Counters: p50_us and p99_us of the pairs, allocs_per_req of C++ heap allocations in the
// whole process per request (the server thread's included; OpenSSL allocates with malloc).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/net/reactor.hpp"
#include "sim/server/sim_exchange_server.hpp"

namespace {

constexpr char kSecret[] = "bench-secret";

void nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

quovix::sim::server::SimConfig bench_config() {
  quovix::sim::server::SimConfig c;
  c.port = 0;
  c.tls_port = -1;
  c.api_key = "bench-key";
  c.api_secret = kSecret;
  c.instruments.push_back({"BTCUSDT", "BTC", "USDT", 1'000'000, 1'000, 0, 0, 0, 0, 6'000'000'000'000});
  c.generator.enabled = false;
  c.weight_per_minute = 4'000'000'000u;
  c.orders_per_10s = 4'000'000'000u;
  c.orders_per_day = 4'000'000'000u;
  return c;
}

// The exchange on its own reactor thread.
class SimThread {
 public:
  SimThread() : server_(std::make_unique<quovix::sim::server::SimExchangeServer>(bench_config())) {
    if (!server_->listen()) throw std::runtime_error(server_->last_error());
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) server_->reactor().poll(50);
    });
  }
  ~SimThread() {
    stop_.store(true, std::memory_order_release);
    server_->reactor().post([] {});
    thread_.join();
    server_.reset();
  }
  uint16_t port() const { return server_->bound_port(); }

 private:
  std::unique_ptr<quovix::sim::server::SimExchangeServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor: one blocking connection answering request i with canned reply i % 2.
class EchoThread {
 public:
  EchoThread(std::string place_reply, std::string cancel_reply)
      : replies_{std::move(place_reply), std::move(cancel_reply)} {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("echo listen");
    }
    port_ = port_of(listen_fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoThread() {
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    nodelay(fd);
    char buf[8192];
    std::size_t have = 0;
    uint64_t n_req = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      for (;;) {
        const char* end = static_cast<const char*>(memmem(buf, have, "\r\n\r\n", 4));
        if (end == nullptr) break;
        const std::size_t used = static_cast<std::size_t>(end - buf) + 4;
        const std::string& r = replies_[n_req++ % 2];
        (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        std::memmove(buf, buf + used, have - used);
        have -= used;
      }
    }
    ::close(fd);
  }

  std::string replies_[2];
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A blocking keep-alive client that signs its requests into fixed buffers.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    nodelay(fd_);
  }
  ~Client() { ::close(fd_); }

  // Placement then cancel of order n; false on a failed exchange or an unexpected status.
  bool pair(uint64_t n) { return place(n) && cancel(n); }
  bool place(uint64_t n) {
    char q[256];
    const int len = std::snprintf(q, sizeof q,
                                  "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=50000.00&quantity=0.00100"
                                  "&newClientOrderId=b%012llu&newOrderRespType=RESULT&timestamp=%lld",
                                  static_cast<unsigned long long>(n), now_ms());
    return exchange("POST", q, len);
  }
  bool cancel(uint64_t n) {
    char q[256];
    const int len = std::snprintf(q, sizeof q, "symbol=BTCUSDT&origClientOrderId=b%012llu&timestamp=%lld",
                                  static_cast<unsigned long long>(n), now_ms());
    return exchange("DELETE", q, len);
  }
  const char* last_reply() const { return buf_; }
  std::size_t last_reply_size() const { return reply_size_; }

 private:
  static long long now_ms() { return static_cast<long long>(quovix::wall_clock_ns() / 1'000'000); }
  bool exchange(const char* method, const char* query, int qlen) {
    unsigned char md[32];
    unsigned int mdlen = 0;
    HMAC(EVP_sha256(), kSecret, sizeof kSecret - 1, reinterpret_cast<const unsigned char*>(query),
         static_cast<std::size_t>(qlen), md, &mdlen);
    char sig[65];
    quovix::net::hex_lower(md, 32, sig);
    sig[64] = '\0';
    const int n = std::snprintf(req_, sizeof req_,
                                "%s /api/v3/order?%s&signature=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "X-MBX-APIKEY: bench-key\r\n\r\n",
                                method, query, sig);
    if (::send(fd_, req_, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return false;
    std::size_t got = 0;
    std::size_t want = 0;
    while (want == 0 || got < want) {
      const ssize_t r = ::recv(fd_, buf_ + got, sizeof buf_ - 1 - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
      buf_[got] = '\0';
      if (want == 0) {
        const char* end = std::strstr(buf_, "\r\n\r\n");
        const char* cl = std::strstr(buf_, "Content-Length: ");
        if (end != nullptr && cl != nullptr) want = static_cast<std::size_t>(end - buf_) + 4 + std::strtoul(cl + 16, nullptr, 10);
      }
    }
    reply_size_ = got;
    return std::strncmp(buf_, "HTTP/1.1 200", 12) == 0;
  }

  int fd_ = -1;
  char req_[512];
  char buf_[8192];
  std::size_t reply_size_ = 0;
};

// The exchange's two answers, captured once, for the floor to send back.
struct Replies {
  std::string place;
  std::string cancel;
};
const Replies& canned_replies() {
  static const Replies r = [] {
    SimThread sim;
    Client c(sim.port());
    Replies out;
    if (!c.place(999'999'999)) throw std::runtime_error("capture");
    out.place.assign(c.last_reply(), c.last_reply_size());
    if (!c.cancel(999'999'999)) throw std::runtime_error("capture");
    out.cancel.assign(c.last_reply(), c.last_reply_size());
    return out;
  }();
  return r;
}

template <class Server>
void run(benchmark::State& state, Server& server) {
  Client client(server.port());
  for (uint64_t i = 0; i < 200; ++i) client.pair(i);  // warm
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  const uint64_t allocs_before = quovix::bench::allocations();
  uint64_t n = 1'000;
  for (auto _ : state) {
    const int64_t t0 = quovix::net::Reactor::monotonic_ns();
    if (!client.pair(n++)) {
      state.SkipWithError("bad reply");
      break;
    }
    const int64_t dt = quovix::net::Reactor::monotonic_ns() - t0;
    if (ns.size() < ns.capacity()) ns.push_back(dt);
  }
  const uint64_t allocs = quovix::bench::allocations() - allocs_before;
  if (!ns.empty()) {
    std::sort(ns.begin(), ns.end());
    state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
  }
  state.counters["allocs_per_req"] =
      static_cast<double>(allocs) / static_cast<double>(2 * std::max<int64_t>(1, state.iterations()));
}

void BM_OrderRoundTrip_Echo(benchmark::State& state) {
  const Replies& r = canned_replies();
  EchoThread echo(r.place, r.cancel);
  run(state, echo);
}

void BM_OrderRoundTrip_Sim(benchmark::State& state) {
  SimThread sim;
  run(state, sim);
}

BENCHMARK(BM_OrderRoundTrip_Echo)->UseRealTime();
BENCHMARK(BM_OrderRoundTrip_Sim)->UseRealTime();

}  // namespace
