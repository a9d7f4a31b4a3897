// The simulator's HTTP server on loopback, each figure beside its floor in this binary:
// - keep-alive GET round trips, answered by the exchange's unknown-endpoint fallback,
//   plain and TLS; the floor is a minimal blocking server thread that reads a request
//   head and writes back the very same reply bytes, to the same blocking client.
// - Connection: close churn: 16 client threads each connecting, asking once and reading
//   to the end of the stream; the floor is a blocking accept, read, answer, close loop.
//   Counters: conn_per_s, and refused (replies other than the expected bytes).
// - resident memory per idle connection, HTTP and WebSocket (the full exchange, 256 of
//   each); the floor holds the same accepted sockets and nothing else. Each repetition
//   measures in a forked child, as a heap that kept what earlier runs freed grows by
//   nothing.
// Counters: p50_us and p99_us of the round trips, req_per_s, allocs_per_req of C++ heap
// allocations in the whole process per request (the server thread's included).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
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
#include "tls_bench_support.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/http_server.hpp"
#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_exchange_server.hpp"

namespace {

using quovix::net::PlainStream;
using quovix::net::TlsStream;

constexpr char kRequest[] = "GET /api/v3/ticker/price?symbol=BTCUSDT HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
constexpr char kReply[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
    "Connection: keep-alive\r\n\r\n{\"code\":-1000,\"msg\":\"Unknown endpoint.\"}";
constexpr std::size_t kReplyBytes = sizeof kReply - 1;

// Installs the benchmarks' shared identity as the context's certificate and key.
void install_identity(SSL_CTX* ctx) {
  const quovix::bench::TlsIdentity& id = quovix::bench::tls_identity();
  if (SSL_CTX_use_certificate(ctx, id.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
    throw std::runtime_error("identity");
  }
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The simulator's server on its own reactor thread.
class SimServerThread {
 public:
  explicit SimServerThread(bool tls) : reactor_(quovix::net::ReactorBackend::epoll) {
    const auto ep = quovix::net::parse_address("127.0.0.1", 0);
    auto fallback = [](const quovix::net::HttpRequest&) { return quovix::sim::server::unknown_endpoint_answer(); };
    if (tls) {
      ctx_ = std::make_unique<quovix::net::TlsContext>(true);
      install_identity(ctx_->native());
      const quovix::net::TlsContext* ctx = ctx_.get();
      tls_ = std::make_unique<quovix::sim::server::TlsHttpServer>(reactor_, [ctx](quovix::net::TcpSocket&& s) {
        return TlsStream<PlainStream>(*ctx, {}, std::move(s));
      });
      tls_->set_fallback(fallback);
      if (!tls_->listen(*ep)) throw std::runtime_error("listen");
      port_ = tls_->port();
    } else {
      plain_ = std::make_unique<quovix::sim::server::PlainHttpServer>(
          reactor_, [](quovix::net::TcpSocket&& s) { return PlainStream(std::move(s)); });
      plain_->set_fallback(fallback);
      if (!plain_->listen(*ep)) throw std::runtime_error("listen");
      port_ = plain_->port();
    }
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) reactor_.poll(50);
    });
  }
  ~SimServerThread() {
    stop_.store(true, std::memory_order_release);
    reactor_.post([] {});
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  quovix::net::Reactor reactor_;
  std::unique_ptr<quovix::net::TlsContext> ctx_;
  std::unique_ptr<quovix::sim::server::PlainHttpServer> plain_;
  std::unique_ptr<quovix::sim::server::TlsHttpServer> tls_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor: one blocking connection, read a head, write the canned reply.
class EchoServerThread {
 public:
  explicit EchoServerThread(bool tls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("echo listen");
    }
    port_ = port_of(listen_fd_);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      install_identity(ctx_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServerThread() {
    thread_.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    nodelay(fd);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    char buf[4096];
    std::size_t have = 0;
    for (;;) {
      const int n = ssl != nullptr ? SSL_read(ssl, buf + have, static_cast<int>(sizeof buf - have))
                                   : static_cast<int>(::recv(fd, buf + have, sizeof buf - have, 0));
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      for (;;) {
        const char* end = static_cast<const char*>(memmem(buf, have, "\r\n\r\n", 4));
        if (end == nullptr) break;
        const std::size_t used = static_cast<std::size_t>(end - buf) + 4;
        if (ssl != nullptr) {
          SSL_write(ssl, kReply, static_cast<int>(kReplyBytes));
        } else {
          (void)!::send(fd, kReply, kReplyBytes, MSG_NOSIGNAL);
        }
        std::memmove(buf, buf + used, have - used);
        have -= used;
      }
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// A blocking keep-alive client.
class Client {
 public:
  Client(uint16_t port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    nodelay(fd_);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("tls connect");
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // One request, the whole reply; false when the reply is not the expected bytes.
  bool round_trip() {
    if (ssl_ != nullptr) {
      if (SSL_write(ssl_, kRequest, sizeof kRequest - 1) <= 0) return false;
    } else if (::send(fd_, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) <= 0) {
      return false;
    }
    std::size_t got = 0;
    while (got < kReplyBytes) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buf_ + got, static_cast<int>(sizeof buf_ - got))
                                    : static_cast<int>(::recv(fd_, buf_ + got, sizeof buf_ - got, 0));
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return got == kReplyBytes && std::memcmp(buf_, kReply, kReplyBytes) == 0;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  char buf_[4096];
};

template <class Server>
void run(benchmark::State& state, bool tls) {
  Server server(tls);
  Client client(server.port(), tls);
  for (int i = 0; i < 200; ++i) client.round_trip();  // warm: handshake done, buffers touched
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  const uint64_t allocs_before = quovix::bench::allocations();
  for (auto _ : state) {
    const int64_t t0 = quovix::net::Reactor::monotonic_ns();
    if (!client.round_trip()) {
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
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_req"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
}

// ---- Connection: close churn --------------------------------------------------------------

constexpr char kCloseRequest[] =
    "GET /api/v3/ticker/price?symbol=BTCUSDT HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr char kCloseReply[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
    "Connection: close\r\n\r\n{\"code\":-1000,\"msg\":\"Unknown endpoint.\"}";
constexpr std::size_t kCloseReplyBytes = sizeof kCloseReply - 1;

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  nodelay(fd);
  timeval tv{5, 0};  // a lost reply ends the benchmark instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The churn floor: one blocking loop accepting, reading a head, answering and closing.
class CloseFloorThread {
 public:
  explicit CloseFloorThread(bool) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0) {
      throw std::runtime_error("floor listen");
    }
    port_ = port_of(listen_fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~CloseFloorThread() {
    stop_.store(true, std::memory_order_release);
    const int fd = connect_loopback(port_);  // wakes the accept
    if (fd >= 0) ::close(fd);
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    char buf[4096];
    while (!stop_.load(std::memory_order_acquire)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      nodelay(fd);
      std::size_t have = 0;
      while (have < sizeof buf) {
        const ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (memmem(buf, have, "\r\n\r\n", 4) != nullptr) {
          (void)!::send(fd, kCloseReply, kCloseReplyBytes, MSG_NOSIGNAL);
          break;
        }
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One connection: ask once, read to the end of the stream; false for any other reply.
bool close_round_trip(uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  char buf[1024];
  std::size_t got = 0;
  bool ok = ::send(fd, kCloseRequest, sizeof kCloseRequest - 1, MSG_NOSIGNAL) > 0;
  while (ok && got < sizeof buf) {
    const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && got == kCloseReplyBytes && std::memcmp(buf, kCloseReply, kCloseReplyBytes) == 0;
}

template <class Server>
void run_churn(benchmark::State& state) {
  constexpr int kClients = 16;
  constexpr int kEach = 20;
  Server server(false);
  std::atomic<uint64_t> refused{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (!close_round_trip(server.port())) refused.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  const double conns = static_cast<double>(state.iterations()) * kClients * kEach;
  state.counters["conn_per_s"] = benchmark::Counter(conns, benchmark::Counter::kIsRate);
  state.counters["refused"] = static_cast<double>(refused.load());
}

void BM_CloseChurn_Floor(benchmark::State& s) { run_churn<CloseFloorThread>(s); }
void BM_CloseChurn_Sim(benchmark::State& s) { run_churn<SimServerThread>(s); }

BENCHMARK(BM_CloseChurn_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseChurn_Sim)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- resident memory per idle connection -----------------------------------------------

constexpr int kIdleConnections = 256;

int64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// The exchange with its default limits on its own reactor thread, plain only.
class ExchangeThread {
 public:
  ExchangeThread() : server_(config()) {
    if (!server_.listen()) throw std::runtime_error("listen");
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) server_.reactor().poll(20);
    });
  }
  ~ExchangeThread() {
    stop_.store(true, std::memory_order_release);
    server_.reactor().post([] {});
    thread_.join();
  }
  uint16_t port() const { return server_.bound_port(); }

 private:
  static quovix::sim::server::SimConfig config() {
    quovix::sim::server::SimConfig c;
    quovix::sim::server::SimInstrument in;
    in.symbol = "BTCUSDT";
    in.base = "BTC";
    in.quote = "USDT";
    in.tick = 1'000'000;
    in.lot = 1'000;
    in.start_mid = 6'000'000'000'000;
    c.instruments.push_back(in);
    c.port = 0;
    c.tls_port = -1;
    return c;
  }

  quovix::sim::server::SimExchangeServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until marker arrives; false when the socket ends or times out first.
bool read_until(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// One measurement of resident growth: rss after, and growth per connection in KiB; empty
// when a connection was not served.
struct IdleFigures {
  double rss_mib = 0;
  double kib_per_conn = 0;
  bool ok = false;
};

// Runs measure in a fresh child process and reads its figures back through a pipe, so no
// heap left over by an earlier repetition or benchmark hides the growth.
template <class F>
IdleFigures in_fresh_process(F measure) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    IdleFigures f;
    try {
      f = measure();
    } catch (...) {
      f.ok = false;
    }
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  IdleFigures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.ok = false;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

void report_idle(benchmark::State& state, const IdleFigures& f) {
  if (!f.ok) {
    state.SkipWithError("a connection was not served");
    return;
  }
  state.counters["rss_mib"] = f.rss_mib;
  state.counters["rss_kib_per_conn"] = f.kib_per_conn;
}

// Each connection is served once (a request, or an upgrade and one API request), then
// left idle; resident growth per connection is the figure.
template <bool kWebSocket>
IdleFigures measure_idle_memory() {
  ExchangeThread server;
  const std::string ping = "GET /api/v3/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string upgrade =
      "GET /ws-api/v3 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string text = R"({"id":1,"method":"ping"})";
  std::string request = "\x81";
  request.push_back(static_cast<char>(0x80 | text.size()));
  request.append(4, '\0');
  request += text;
  const int64_t before = resident_bytes();
  std::vector<int> fds;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = connect_loopback(server.port());
    if (fd < 0) break;
    fds.push_back(fd);
    bool ok = false;
    if constexpr (kWebSocket) {
      ok = ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) > 0 && read_until(fd, "\r\n\r\n") &&
           ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 && read_until(fd, "rateLimits");
    } else {
      ok = ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) > 0 && read_until(fd, "\r\n\r\n{}");
    }
    if (!ok) break;
  }
  const int64_t after = resident_bytes();
  IdleFigures f;
  f.ok = fds.size() == static_cast<std::size_t>(kIdleConnections);
  f.rss_mib = static_cast<double>(after) / (1024.0 * 1024.0);
  f.kib_per_conn = static_cast<double>(after - before) / 1024.0 / kIdleConnections;
  for (const int fd : fds) ::close(fd);
  return f;
}

template <bool kWebSocket>
void run_idle_memory(benchmark::State& state) {
  for (auto _ : state) report_idle(state, in_fresh_process(measure_idle_memory<kWebSocket>));
}

// The floor: the same number of accepted sockets held by a plain accept loop.
IdleFigures measure_idle_floor() {
  IdleFigures f;
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 512) != 0) return f;
  const uint16_t port = port_of(listen_fd);
  const int64_t before = resident_bytes();
  std::vector<int> fds;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int c = connect_loopback(port);
    const int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    fds.push_back(c);
    fds.push_back(s);
  }
  const int64_t after = resident_bytes();
  f.ok = true;
  f.rss_mib = static_cast<double>(after) / (1024.0 * 1024.0);
  f.kib_per_conn = static_cast<double>(after - before) / 1024.0 / kIdleConnections;
  for (const int fd : fds) ::close(fd);
  ::close(listen_fd);
  return f;
}

void BM_IdleMemory_Floor(benchmark::State& state) {
  for (auto _ : state) report_idle(state, in_fresh_process(measure_idle_floor));
}

void BM_IdleMemory_Http(benchmark::State& s) { run_idle_memory<false>(s); }
void BM_IdleMemory_WebSocket(benchmark::State& s) { run_idle_memory<true>(s); }

BENCHMARK(BM_IdleMemory_Floor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemory_Http)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemory_WebSocket)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- keep-alive ---------------------------------------------------------------------------

void BM_KeepAliveGet_Sim_Plain(benchmark::State& s) { run<SimServerThread>(s, false); }
void BM_KeepAliveGet_Echo_Plain(benchmark::State& s) { run<EchoServerThread>(s, false); }
void BM_KeepAliveGet_Sim_Tls(benchmark::State& s) { run<SimServerThread>(s, true); }
void BM_KeepAliveGet_Echo_Tls(benchmark::State& s) { run<EchoServerThread>(s, true); }

BENCHMARK(BM_KeepAliveGet_Echo_Plain)->UseRealTime();
BENCHMARK(BM_KeepAliveGet_Sim_Plain)->UseRealTime();
BENCHMARK(BM_KeepAliveGet_Echo_Tls)->UseRealTime();
BENCHMARK(BM_KeepAliveGet_Sim_Tls)->UseRealTime();

}  // namespace
