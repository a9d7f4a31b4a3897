// The simulator's HTTP server under connection churn at its connection cap, beside the same
// churn below the cap, in one binary on the same load:
// - 3,500 idle sockets hold their places (a helper thread reconnects each one the server
//   closes, so the cap stays full); two threads open connections at a fixed total rate, each
//   asking once with Connection: close; a keep-alive client on the benchmark thread does
//   round trips meanwhile, which are the timed iterations.
// - at_cap:1: the cap is the idle sockets plus the keep-alive client, so every newcomer
//   closes an idle socket for its place; at_cap:0: the cap is far above, nothing is closed.
// - nginx: registered only with QUOVIX_BENCH_NGINX_PORT set, the same load against an
//   nginx listening there (below its worker_connections: at its cap nginx stops accepting
//   instead), and with QUOVIX_BENCH_NGINX_PID its worker's CPU.
// Counters: reactor_cpu_pct (the server thread's CPU time over the wall time), p50_us and
// p99_us of the keep-alive round trips, churn_per_s served, churn_failed, closed_for_room.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "sim/server/http_server.hpp"

namespace {

using quovix::net::PlainStream;

constexpr int kIdle = 3'500;
constexpr char kKeepAlive[] = "GET /api/v3/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr char kClose[] = "GET /api/v3/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

int64_t now_ns() { return quovix::net::Reactor::monotonic_ns(); }

int connect_to(uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (blocking) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// The server on its own reactor thread, answering every request {} (200).
class ServerThread {
 public:
  explicit ServerThread(uint64_t cap) : reactor_(quovix::net::ReactorBackend::epoll) {
    quovix::net::HttpServerLimits limits;
    limits.max_connections = cap;
    limits.idle_timeout_ms = 0;
    server_ = std::make_unique<quovix::net::HttpServer<PlainStream>>(
        reactor_, [](quovix::net::TcpSocket&& s) { return PlainStream(std::move(s)); }, limits);
    server_->set_fallback([](const quovix::net::HttpRequest&) {
      quovix::net::HttpServerResponse r;
      r.body = "{}";
      return r;
    });
    if (!server_->listen(*quovix::net::parse_address("127.0.0.1", 0))) throw std::runtime_error("listen");
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) reactor_.poll(20);
    });
    ::pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~ServerThread() {
    stop_.store(true, std::memory_order_release);
    reactor_.post([] {});
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  int64_t cpu_ns() const {
    timespec ts{};
    ::clock_gettime(clock_, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  uint64_t closed_for_room() const { return server_->closed_for_room(); }

 private:
  quovix::net::Reactor reactor_;
  std::unique_ptr<quovix::net::HttpServer<PlainStream>> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  clockid_t clock_{};
};

// nginx's worker CPU from /proc, when its pid is given.
int64_t process_cpu_ns(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state, then 10 numbers, then utime and stime.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<int64_t>(utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

// Idle sockets that stay connected: one the server closes is replaced at once.
class IdleHolders {
 public:
  explicit IdleHolders(uint16_t port) : port_(port) {
    for (int i = 0; i < kIdle; ++i) {
      const int fd = connect_to(port, false);
      if (fd < 0) throw std::runtime_error("idle connect");
      fds_.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // spare the backlog
    }
    thread_ = std::thread([this] {
      char buf[512];
      while (!stop_.load(std::memory_order_acquire)) {
        if (::poll(fds_.data(), fds_.size(), 10) <= 0) continue;
        for (pollfd& p : fds_) {
          if (p.revents == 0) continue;
          if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            p.revents = 0;
            continue;
          }
          ::close(p.fd);
          p.fd = connect_to(port_, false);
          p.revents = 0;
          replaced_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  ~IdleHolders() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
    for (const pollfd& p : fds_) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

 private:
  uint16_t port_;
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> replaced_{0};
  std::thread thread_;
};

// Newcomers at a fixed rate over two threads: connect, one request with close, read to
// the end, close.
class Churn {
 public:
  Churn(uint16_t port, int per_s) {
    for (int t = 0; t < 2; ++t) {
      threads_.emplace_back([this, port, per_s] {
        const int64_t step = 2'000'000'000LL / per_s;
        int64_t next = now_ns();
        char buf[1024];
        while (!stop_.load(std::memory_order_acquire)) {
          const int64_t wait = next - now_ns();
          if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
          next += step;
          const int fd = connect_to(port, true);
          bool ok = fd >= 0 && ::send(fd, kClose, sizeof kClose - 1, MSG_NOSIGNAL) > 0;
          std::size_t got = 0;
          while (ok) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          ok = ok && got > 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0;
          if (fd >= 0) ::close(fd);
          (ok ? served_ : failed_).fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Churn() { stop(); }
  void stop() {
    stop_.store(true, std::memory_order_release);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  uint64_t served() const { return served_.load(); }
  uint64_t failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
  std::atomic<uint64_t> failed_{0};
  std::vector<std::thread> threads_;
};

bool round_trip(int fd) {
  if (::send(fd, kKeepAlive, sizeof kKeepAlive - 1, MSG_NOSIGNAL) <= 0) return false;
  char buf[1024];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 2) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

// Both ends of every socket on loopback, and the churn's; false when the host allows fewer.
bool raise_files() {
  constexpr rlim_t kNeed = 4 * kIdle + 1'024;
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < kNeed) {
    l.rlim_cur = std::min<rlim_t>(l.rlim_max, kNeed);
    ::setrlimit(RLIMIT_NOFILE, &l);
    ::getrlimit(RLIMIT_NOFILE, &l);
  }
  return l.rlim_cur >= kNeed;
}

void measure(benchmark::State& state, uint16_t port, const std::function<int64_t()>& cpu_ns) {
  const int per_s = static_cast<int>(state.range(1));
  const int keeper = connect_to(port, true);
  if (keeper < 0 || !round_trip(keeper)) {
    state.SkipWithError("keep-alive client not served");
    return;
  }
  Churn churn(port, per_s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the churn under way
  const uint64_t served0 = churn.served();
  const int64_t cpu0 = cpu_ns();
  const int64_t t0 = now_ns();
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t a = now_ns();
    if (!round_trip(keeper)) {
      state.SkipWithError("keep-alive client lost its connection");
      break;
    }
    if (ns.size() < ns.capacity()) ns.push_back(now_ns() - a);
  }
  const double wall = static_cast<double>(now_ns() - t0);
  const double cpu = static_cast<double>(cpu_ns() - cpu0);
  const uint64_t served = churn.served() - served0;
  churn.stop();
  ::close(keeper);
  if (!ns.empty()) {
    std::sort(ns.begin(), ns.end());
    state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
  }
  state.counters["reactor_cpu_pct"] = 100.0 * cpu / wall;
  state.counters["churn_per_s"] = static_cast<double>(served) * 1e9 / wall;
  state.counters["churn_failed"] = static_cast<double>(churn.failed());
}

void BM_CapChurn_Sim(benchmark::State& state) {
  if (!raise_files()) {
    state.SkipWithError("RLIMIT_NOFILE too low for the idle sockets");
    return;
  }
  const bool at_cap = state.range(0) != 0;
  ServerThread server(at_cap ? kIdle + 1 : 4 * kIdle);
  std::unique_ptr<IdleHolders> idle;
  try {
    idle = std::make_unique<IdleHolders>(server.port());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Past the newcomers' grace: at the cap the idle sockets are the ones that give way.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'300));
  measure(state, server.port(), [&server] { return server.cpu_ns(); });
  state.counters["closed_for_room"] = static_cast<double>(server.closed_for_room());
}

void BM_CapChurn_Nginx(benchmark::State& state) {
  const char* port = std::getenv("QUOVIX_BENCH_NGINX_PORT");
  const char* pid = std::getenv("QUOVIX_BENCH_NGINX_PID");
  const long worker = pid != nullptr ? std::atol(pid) : 0;
  std::unique_ptr<IdleHolders> idle;
  try {
    if (!raise_files()) throw std::runtime_error("RLIMIT_NOFILE too low for the idle sockets");
    idle = std::make_unique<IdleHolders>(static_cast<uint16_t>(std::atoi(port)));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1'300));
  measure(state, static_cast<uint16_t>(std::atoi(port)), [worker] { return worker > 0 ? process_cpu_ns(worker) : 0; });
}

// Only where an nginx was started for the comparison.
const bool kNginxRegistered = [] {
  if (std::getenv("QUOVIX_BENCH_NGINX_PORT") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_CapChurn_Nginx", BM_CapChurn_Nginx)
      ->ArgsProduct({{0}, {3'000}})
      ->ArgNames({"at_cap", "per_s"})
      ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK(BM_CapChurn_Sim)->ArgsProduct({{0, 1}, {3'000}})->ArgNames({"at_cap", "per_s"})->UseRealTime();
