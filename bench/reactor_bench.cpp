// Reactor costs beside their baselines:
// - a 64-byte loopback TCP ping-pong through the reactor (epoll, io_uring) against a plain
//   blocking send/recv loop on the same kind of socket pair (the floor);
// - add_timer + cancel_timer against a std::multimap of std::function timers;
// - post from another thread to the callback running, against a mutex + condition variable
//   work queue.
// allocs/iter counts operator new calls: the reactor's timer path must show 0.
// Pinning is the same on both sides of a pair: the ping-pongs run on one CPU; the post
// benchmarks put the poster and the consumer on two distinct physical cores, and in both
// the consumer sleeps in the kernel (epoll_wait / futex) until woken.

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/net/reactor.hpp"


namespace {

using quovix::net::Interest;
using quovix::net::IoHandler;
using quovix::net::Reactor;
using quovix::net::ReactorBackend;

constexpr std::size_t kMsg = 64;

// ---- pinning --------------------------------------------------------------------------

std::vector<int> core_siblings(int cpu) {
  std::vector<int> out;
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                   "/topology/thread_siblings_list");
  std::string list;
  if (!(in >> list)) return out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = list.find(',', pos);
    const std::string part = list.substr(pos, comma == std::string::npos ? comma : comma - pos);
    const std::size_t dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) out.push_back(c);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::vector<int> allowed_cpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// Two allowed CPUs on distinct physical cores, or {-1, -1}.
std::pair<int, int> two_cores() {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty()) return {-1, -1};
  const std::vector<int> siblings = core_siblings(cpus[0]);
  for (int c : cpus) {
    if (c != cpus[0] && std::find(siblings.begin(), siblings.end(), c) == siblings.end()) {
      return {cpus[0], c};
    }
  }
  return {-1, -1};
}

bool pin_thread(int cpu) {
  cpu_set_t s;
  CPU_ZERO(&s);
  CPU_SET(cpu, &s);
  return pthread_setaffinity_np(pthread_self(), sizeof s, &s) == 0;
}

// Pins the calling thread for one benchmark run and restores its mask afterwards.
struct PinFor {
  cpu_set_t old{};
  bool saved = false;
  bool ok = false;
  explicit PinFor(int cpu) {
    saved = pthread_getaffinity_np(pthread_self(), sizeof old, &old) == 0;
    ok = cpu >= 0 && pin_thread(cpu);
  }
  ~PinFor() {
    if (saved) pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  }
};

// Times the calling thread gave up its CPU (slept in the kernel) so far.
int64_t voluntary_switches() {
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return ru.ru_nvcsw;
}

int first_cpu() {
  const std::vector<int> cpus = allowed_cpus();
  return cpus.empty() ? -1 : cpus[0];
}

struct TcpPair {
  int a = -1;
  int b = -1;
  TcpPair() {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (l >= 0) ::close(l);
      return;
    }
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(a, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(a);
      a = -1;
    } else {
      b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(l);
    const int on = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TcpPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  bool ok() const { return a >= 0 && b >= 0; }
  void set_nonblocking() const {
    ::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_NONBLOCK);
    ::fcntl(b, F_SETFL, ::fcntl(b, F_GETFL) | O_NONBLOCK);
  }
};

bool read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::unique_ptr<Reactor> make_reactor(benchmark::State& state, ReactorBackend backend) {
  try {
    return std::make_unique<Reactor>(backend);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// Echo side: whatever arrives goes straight back.
struct Echo : IoHandler {
  int fd;
  explicit Echo(int f) : fd(f) {}
  void on_readable() override {
    char buf[kMsg * 4];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      (void)!::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }
  void on_writable() override {}
  void on_error(int) override {}
};

// Client side: counts the bytes that came back.
struct Client : IoHandler {
  int fd;
  std::size_t received = 0;
  explicit Client(int f) : fd(f) {}
  void on_readable() override {
    char buf[kMsg * 4];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      received += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }
  void on_writable() override {}
  void on_error(int) override {}
};

void BM_PingPongReactor(benchmark::State& state, ReactorBackend backend) {
  PinFor pin(first_cpu());
  if (!pin.ok) {
    state.SkipWithError("cannot pin the benchmark thread");
    return;
  }
  auto reactor = make_reactor(state, backend);
  if (!reactor) return;
  TcpPair pair;
  if (!pair.ok()) {
    state.SkipWithError("no loopback TCP pair");
    return;
  }
  pair.set_nonblocking();
  Client client(pair.a);
  Echo echo(pair.b);
  reactor->add(pair.a, &client, Interest::read);
  reactor->add(pair.b, &echo, Interest::read);
  char msg[kMsg] = {};
  for (auto _ : state) {
    const std::size_t want = client.received + kMsg;
    (void)!::send(pair.a, msg, kMsg, MSG_NOSIGNAL);
    while (client.received < want) reactor->poll(0);
  }
  reactor->remove(pair.a);
  reactor->remove(pair.b);
  state.SetLabel(std::string(quovix::net::backend_name(backend)));
}

void BM_PingPongBlocking(benchmark::State& state) {
  PinFor pin(first_cpu());
  if (!pin.ok) {
    state.SkipWithError("cannot pin the benchmark thread");
    return;
  }
  TcpPair pair;
  if (!pair.ok()) {
    state.SkipWithError("no loopback TCP pair");
    return;
  }
  char msg[kMsg] = {};
  char buf[kMsg];
  for (auto _ : state) {
    (void)!::send(pair.a, msg, kMsg, MSG_NOSIGNAL);
    read_full(pair.b, buf, kMsg);
    (void)!::send(pair.b, buf, kMsg, MSG_NOSIGNAL);
    read_full(pair.a, buf, kMsg);
  }
  state.SetLabel("blocking send/recv (floor)");
}

void BM_TimerAddCancelReactor(benchmark::State& state) {
  auto reactor = make_reactor(state, ReactorBackend::epoll);
  if (!reactor) return;
  // A standing population, so the heap has depth as in a live session.
  for (int i = 0; i < 64; ++i) reactor->schedule_after(1'000'000'000'000 + i, [] {});
  int sink = 0;
  const int64_t base = Reactor::monotonic_ns() + 1'000'000'000'000;
  int64_t k = 0;
  const uint64_t allocs_before = quovix::bench::allocations();
  for (auto _ : state) {
    const auto id = reactor->add_timer(base + (k++ & 1023), [&sink] { ++sink; });
    benchmark::DoNotOptimize(reactor->cancel_timer(id));
  }
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - allocs_before), benchmark::Counter::kAvgIterations);
  state.SetLabel("reactor heap + inline callback");
}

void BM_TimerAddCancelMultimap(benchmark::State& state) {
  std::multimap<int64_t, std::function<void()>> timers;
  for (int i = 0; i < 64; ++i) timers.emplace(1'000'000'000'000 + i, [] {});
  int sink = 0;
  const int64_t base = Reactor::monotonic_ns() + 1'000'000'000'000;
  int64_t k = 0;
  const uint64_t allocs_before = quovix::bench::allocations();
  for (auto _ : state) {
    auto it = timers.emplace(base + (k++ & 1023), [&sink] { ++sink; });
    timers.erase(it);
    benchmark::ClobberMemory();
  }
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - allocs_before), benchmark::Counter::kAvgIterations);
  state.SetLabel("std::multimap<deadline, std::function> (baseline)");
}

void BM_PostLatencyReactor(benchmark::State& state, ReactorBackend backend) {
  const auto [poster_cpu, loop_cpu] = two_cores();
  if (poster_cpu < 0) {
    state.SkipWithError("needs two allowed CPUs on distinct physical cores");
    return;
  }
  PinFor pin(poster_cpu);
  std::unique_ptr<Reactor> reactor;
  std::atomic<int> ready{0};  // 1: loop running, -1: it could not start
  std::string why;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  int64_t sleeps = 0;
  // The reactor is built on its own thread, as a venue thread builds its own.
  std::thread loop([&] {
    if (!pin_thread(loop_cpu)) {
      why = "cannot pin the loop thread";
      ready = -1;
      return;
    }
    try {
      reactor = std::make_unique<Reactor>(backend);
    } catch (const std::exception& e) {
      why = e.what();
      ready = -1;
      return;
    }
    const int64_t switches_before = voluntary_switches();
    ready = 1;
    while (!stop.load(std::memory_order_relaxed)) reactor->poll(100);
    sleeps = voluntary_switches() - switches_before;
  });
  while (ready.load() == 0) std::this_thread::yield();
  if (ready.load() < 0 || !pin.ok) {
    loop.join();
    state.SkipWithError(why.empty() ? "cannot pin the poster thread" : why.c_str());
    return;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    ++sent;
    reactor->post([&done] { done.fetch_add(1, std::memory_order_release); });
    while (done.load(std::memory_order_acquire) != sent) {
    }
  }
  stop = true;
  reactor->post([] {});
  loop.join();
  // How often the consumer slept: a post that finds it awake skips the kernel wake-up.
  state.counters["sleeps/iter"] =
      benchmark::Counter(static_cast<double>(sleeps), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(quovix::net::backend_name(backend)) + " post -> callback");
}

void BM_PostLatencyCondvarQueue(benchmark::State& state) {
  const auto [poster_cpu, worker_cpu] = two_cores();
  if (poster_cpu < 0) {
    state.SkipWithError("needs two allowed CPUs on distinct physical cores");
    return;
  }
  PinFor pin(poster_cpu);
  if (!pin.ok) {
    state.SkipWithError("cannot pin the poster thread");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::atomic<uint64_t> done{0};
  std::atomic<int> ready{0};  // 1: worker pinned, -1: it could not be
  int64_t sleeps = 0;
  std::thread worker([&, cpu = worker_cpu] {
    if (!pin_thread(cpu)) {
      ready = -1;
      return;
    }
    const int64_t switches_before = voluntary_switches();
    ready = 1;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) {
        sleeps = voluntary_switches() - switches_before;
        return;
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  });
  while (ready.load() == 0) std::this_thread::yield();
  if (ready.load() < 0) {
    worker.join();
    state.SkipWithError("cannot pin the worker thread");
    return;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    ++sent;
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.emplace_back([&done] { done.fetch_add(1, std::memory_order_release); });
    }
    cv.notify_one();
    while (done.load(std::memory_order_acquire) != sent) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  state.counters["sleeps/iter"] =
      benchmark::Counter(static_cast<double>(sleeps), benchmark::Counter::kAvgIterations);
  state.SetLabel("mutex + condition_variable queue (baseline)");
}

BENCHMARK_CAPTURE(BM_PingPongReactor, epoll, ReactorBackend::epoll);
BENCHMARK_CAPTURE(BM_PingPongReactor, io_uring, ReactorBackend::io_uring);
BENCHMARK(BM_PingPongBlocking);
BENCHMARK(BM_TimerAddCancelReactor);
BENCHMARK(BM_TimerAddCancelMultimap);
BENCHMARK_CAPTURE(BM_PostLatencyReactor, epoll, ReactorBackend::epoll)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostLatencyReactor, io_uring, ReactorBackend::io_uring)->UseRealTime();
BENCHMARK(BM_PostLatencyCondvarQueue)->UseRealTime();

}  // namespace
