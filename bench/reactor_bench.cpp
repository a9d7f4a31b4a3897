// Reactor costs beside their baselines:
// - a 64-byte loopback TCP ping-pong through the reactor (epoll, io_uring) against a plain
//   blocking send/recv loop on the same kind of socket pair (the floor);
// - add_timer + cancel_timer against a std::multimap of std::function timers;
// - post from another thread to the callback running, against a mutex + condition variable
//   work queue.
// allocs/iter counts operator new calls: the reactor's timer path must show 0.
// Pinning is the same on both sides of a pair: the ping-pongs run on one CPU; the post
// benchmarks put the poster and the consumer on two distinct physical cores, once with the
// consumer asleep in the kernel (epoll_wait / futex) at every post and once with it awake.

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Voluntary and involuntary context switches of the calling thread so far.
int64_t all_switches() {
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return ru.ru_nvcsw + ru.ru_nivcsw;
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

// ---- post -> callback ----------------------------------------------------------------
//
// Two cases, timed from just before the post to the first instruction of the callback
// (steady_clock on both threads; manual time, so nothing else is counted):
// - blocked: before each post the poster waits until the consumer is asleep in the kernel
//   (its "parked" flag is up and /proc says state S), so every post pays the wake-up;
// - awake: the consumer never sleeps (the reactor polled with a zero timeout, the queue's
//   worker spinning on its queue), so a post only has to be noticed.
// "met" is the share of iterations that really were in their case: blocked counts the
// posts that found the consumer asleep, awake the ones not shared with a context switch.

enum class Consumer : uint8_t { blocked, awake };

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

pid_t current_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Scheduler state letter of one of our threads ('S': asleep in the kernel), 0 if unknown.
char thread_state(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the name may hold spaces and parentheses
  return p != nullptr && p[1] == ' ' ? p[2] : 0;
}

// What both sides share: the consumer's id and park flag, and the callback's stamp. Each
// side's own fields have lines of their own, here and in the consumers and the gate below:
// a line the poster writes, shared with one the loop reads at every pass, cost the loop a
// miss per post, and where it fell moved with the stack's offset from one process to the
// next (ours at 0.3, 0.46 or 1.4 us against the same base).
struct PostRig {
  alignas(64) std::atomic<pid_t> tid{0};
  std::atomic<bool> parked{false};
  std::atomic<int64_t> ran_ns{0};
  alignas(64) std::vector<int64_t> samples = std::vector<int64_t>(std::size_t{1} << 22);
  std::size_t n = 0;
  int64_t met = 0;

  // The callback: the first thing it does is take the time.
  auto callback() {
    return [this] {
      const int64_t t = now_ns();
      parked.store(false, std::memory_order_relaxed);
      ran_ns.store(t, std::memory_order_release);
    };
  }
  // Blocked: waits until the consumer sleeps; false when it was not seen asleep.
  bool wait_asleep() {
    while (!parked.load(std::memory_order_acquire)) {
    }
    for (int i = 0; i < 10'000; ++i) {
      if (thread_state(tid.load(std::memory_order_relaxed)) == 'S') return true;
    }
    return false;
  }
  // One post timed to its callback, recorded; the time in ns.
  template <class Post>
  int64_t timed(Consumer mode, Post&& post) {
    if (mode == Consumer::blocked && wait_asleep()) ++met;
    ran_ns.store(0, std::memory_order_relaxed);
    const int64_t t0 = now_ns();
    post();
    int64_t t1;
    while ((t1 = ran_ns.load(std::memory_order_acquire)) == 0) {
    }
    const int64_t d = std::max<int64_t>(t1 - t0, 0);
    if (n < samples.size()) samples[n++] = d;
    return d;
  }
  template <class Post>
  void iteration(benchmark::State& state, Consumer mode, Post&& post) {
    state.SetIterationTime(static_cast<double>(timed(mode, std::forward<Post>(post))) * 1e-9);
  }
  // Mean, p50 and p99 of the samples, as <prefix>mean_ns and so on.
  void report_samples(benchmark::State& state, const char* prefix) {
    std::sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    auto pct = [&](double p) {
      if (n == 0) return 0.0;
      return static_cast<double>(samples[std::min(n - 1, static_cast<std::size_t>(p * static_cast<double>(n)))]);
    };
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]);
    const std::string p(prefix);
    state.counters[p + "mean_ns"] = n == 0 ? 0.0 : sum / static_cast<double>(n);
    state.counters[p + "p50_ns"] = pct(0.50);
    state.counters[p + "p99_ns"] = pct(0.99);
  }
  // switches: the consumer's context switches over the run.
  void report(benchmark::State& state, Consumer mode, int64_t switches) {
    const auto iters = static_cast<double>(state.iterations());
    if (mode == Consumer::awake) {
      met = std::max<int64_t>(0, static_cast<int64_t>(state.iterations()) - switches);
    }
    report_samples(state, "");
    state.counters.erase("mean_ns");
    state.counters["met"] = iters == 0 ? 0.0 : static_cast<double>(met) / iters;
    state.counters["switches/iter"] = iters == 0 ? 0.0 : static_cast<double>(switches) / iters;
  }
};

// ---- the two consumers -----------------------------------------------------------------
//
// Side by side (below) the reactor and the queue share one CPU; awake, they take turns to
// spin, the other parked on a TurnGate. Alone, a consumer has no gate.

constexpr int kTurnPosts = 64;

// Whose turn it is to spin (awake), nobody's, or kStopTurn.
constexpr int kOursTurn = 0;
constexpr int kBaseTurn = 1;
constexpr int kStopTurn = 2;
constexpr int kNoTurn = 3;

struct alignas(64) TurnGate {
  std::atomic<int> who{kNoTurn};
  std::atomic<int> spinning{kNoTurn};  // who left its park last
  std::atomic<int64_t> in_turn_switches{0};
  // Parks the calling consumer until its turn (or the stop); its switches while spinning
  // are counted from when it returns.
  void park(PostRig& rig, int me, int64_t& turn_start) {
    in_turn_switches.fetch_add(all_switches() - turn_start, std::memory_order_relaxed);
    rig.parked.store(true, std::memory_order_release);
    for (int w; (w = who.load(std::memory_order_acquire)) != me && w != kStopTurn;) who.wait(w);
    turn_start = all_switches();
    spinning.store(me, std::memory_order_release);
  }
  void end(int64_t turn_start) {
    in_turn_switches.fetch_add(all_switches() - turn_start, std::memory_order_relaxed);
  }
  void give(int to) {
    who.store(to, std::memory_order_release);
    who.notify_all();
  }
};

// A reactor built and polled on its own pinned thread, as a venue thread builds its own:
// blocked, it waits up to 100 ms a poll with its parked flag up; awake, it polls with a zero
// timeout (with a gate, only in its turn).
class alignas(64) ReactorConsumer {
 public:
  ReactorConsumer(ReactorBackend backend, int cpu, Consumer mode, PostRig& rig, TurnGate* gate)
      : rig_(rig) {
    thread_ = std::thread([this, backend, cpu, mode, gate] {
      if (!pin_thread(cpu)) {
        why_ = "cannot pin the loop thread";
        ready_ = -1;
        return;
      }
      try {
        reactor_ = std::make_unique<Reactor>(backend);
      } catch (const std::exception& e) {
        why_ = e.what();
        ready_ = -1;
        return;
      }
      rig_.tid = current_tid();
      const int64_t switches_before = all_switches();
      int64_t turn_start = switches_before;
      ready_ = 1;
      while (!stop_.load(std::memory_order_relaxed)) {
        if (mode == Consumer::blocked) {
          rig_.parked.store(true, std::memory_order_release);
          reactor_->poll(100);
        } else if (gate == nullptr || gate->who.load(std::memory_order_acquire) == kOursTurn) {
          reactor_->poll(0);
        } else {
          gate->park(rig_, kOursTurn, turn_start);
        }
      }
      if (gate != nullptr && mode == Consumer::awake) gate->end(turn_start);
      switches_ = all_switches() - switches_before;
    });
    while (ready_.load() == 0) std::this_thread::yield();
  }
  ~ReactorConsumer() { stop(); }
  bool ok() const noexcept { return ready_.load() > 0; }
  const std::string& why() const noexcept { return why_; }
  void post() { reactor_->post(rig_.callback()); }
  // Joins the loop (a gate's owner gives kStopTurn first); the loop's context switches.
  int64_t stop() {
    if (thread_.joinable()) {
      stop_ = true;
      if (ok()) reactor_->post([] {});
      thread_.join();
    }
    return switches_;
  }

 private:
  PostRig& rig_;
  std::unique_ptr<Reactor> reactor_;
  std::atomic<int> ready_{0};  // 1: loop running, -1: it could not start
  std::string why_;
  std::atomic<bool> stop_{false};
  int64_t switches_ = 0;
  std::thread thread_;
};

// The usual work queue: a deque of std::function under a mutex, a condition variable for
// the sleeping worker. Awake, the worker spins on an atomic count of queued work (never
// the mutex; with a gate, only in its turn) and takes the lock only to pop.
class alignas(64) CondvarConsumer {
 public:
  CondvarConsumer(int cpu, Consumer mode, PostRig& rig, TurnGate* gate) : rig_(rig) {
    thread_ = std::thread([this, cpu, mode, gate] {
      if (!pin_thread(cpu)) {
        ready_ = -1;
        return;
      }
      rig_.tid = current_tid();
      const int64_t switches_before = all_switches();
      int64_t turn_start = switches_before;
      ready_ = 1;
      uint64_t taken = 0;
      for (;;) {
        if (mode == Consumer::awake) {
          while (queued_.load(std::memory_order_acquire) == taken &&
                 !stop_spin_.load(std::memory_order_relaxed)) {
            if (gate != nullptr && gate->who.load(std::memory_order_acquire) != kBaseTurn) {
              gate->park(rig_, kBaseTurn, turn_start);
            }
          }
        }
        std::unique_lock<std::mutex> lock(mu_);
        while (queue_.empty() && !stop_) {
          rig_.parked.store(true, std::memory_order_release);
          cv_.wait(lock);
        }
        if (queue_.empty()) break;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        ++taken;
        lock.unlock();
        fn();
      }
      if (gate != nullptr && mode == Consumer::awake) gate->end(turn_start);
      switches_ = all_switches() - switches_before;
    });
    while (ready_.load() == 0) std::this_thread::yield();
  }
  ~CondvarConsumer() { stop(); }
  bool ok() const noexcept { return ready_.load() > 0; }
  void post() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(rig_.callback());
      queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    cv_.notify_one();
  }
  // Joins the worker (a gate's owner gives kStopTurn first); its context switches.
  int64_t stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      stop_spin_ = true;
      cv_.notify_one();
      thread_.join();
    }
    return switches_;
  }

 private:
  PostRig& rig_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<uint64_t> queued_{0};
  bool stop_ = false;
  std::atomic<bool> stop_spin_{false};
  std::atomic<int> ready_{0};  // 1: worker pinned, -1: it could not be
  int64_t switches_ = 0;
  std::thread thread_;
};

void BM_PostLatencyReactor(benchmark::State& state, ReactorBackend backend, Consumer mode) {
  const auto [poster_cpu, loop_cpu] = two_cores();
  if (poster_cpu < 0) {
    state.SkipWithError("needs two allowed CPUs on distinct physical cores");
    return;
  }
  PinFor pin(poster_cpu);
  auto rig = std::make_unique<PostRig>();
  ReactorConsumer consumer(backend, loop_cpu, mode, *rig, nullptr);
  if (!consumer.ok() || !pin.ok) {
    consumer.stop();
    state.SkipWithError(consumer.why().empty() ? "cannot pin the poster thread"
                                               : consumer.why().c_str());
    return;
  }
  for (auto _ : state) {
    rig->iteration(state, mode, [&] { consumer.post(); });
  }
  rig->report(state, mode, consumer.stop());
  state.SetLabel(std::string(quovix::net::backend_name(backend)) + " post -> callback");
}

void BM_PostLatencyCondvarQueue(benchmark::State& state, Consumer mode) {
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
  auto rig = std::make_unique<PostRig>();
  CondvarConsumer consumer(worker_cpu, mode, *rig, nullptr);
  if (!consumer.ok()) {
    consumer.stop();
    state.SkipWithError("cannot pin the worker thread");
    return;
  }
  for (auto _ : state) {
    rig->iteration(state, mode, [&] { consumer.post(); });
  }
  rig->report(state, mode, consumer.stop());
  state.SetLabel("mutex + condition_variable queue (baseline)");
}

// What one pass of an awake epoll loop must pay whatever was posted: an epoll_wait with a
// zero timeout on a set holding one eventfd, as the reactor's holds its wake fd.
class ZeroWait {
 public:
  ZeroWait() : ep_(::epoll_create1(EPOLL_CLOEXEC)), ev_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event e{};
    e.events = EPOLLIN;
    ok_ = ep_ >= 0 && ev_ >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e) == 0;
  }
  ~ZeroWait() {
    if (ev_ >= 0) ::close(ev_);
    if (ep_ >= 0) ::close(ep_);
  }
  ZeroWait(const ZeroWait&) = delete;
  ZeroWait& operator=(const ZeroWait&) = delete;
  bool ok() const noexcept { return ok_; }
  // Times calls of epoll_wait(0) into the running mean.
  void measure(int calls) noexcept {
    epoll_event out[4];
    const int64_t t0 = now_ns();
    for (int i = 0; i < calls; ++i) (void)::epoll_wait(ep_, out, 4, 0);
    ns_ += now_ns() - t0;
    calls_ += calls;
  }
  double mean_ns() const noexcept { return calls_ == 0 ? 0.0 : double(ns_) / double(calls_); }

 private:
  int ep_;
  int ev_;
  bool ok_ = false;
  int64_t ns_ = 0;
  int64_t calls_ = 0;
};

// ---- the reactor and the queue side by side -------------------------------------------
//
// Wake-up and cache-transfer costs drift here by 2x from one repetition to the next (the
// host places the guest's CPUs), more than the two differ, so they are also measured in
// one run: both consumers pinned to the same CPU and the posts alternating between them.
// Blocked: every iteration posts to each in alternating order, each post finding both
// asleep. Awake: turns of kTurnPosts posts, the consumer whose turn it is spinning and the
// other asleep, so that the two never share the CPU while one is timed. ours_* is the
// reactor, base_* the queue; "met" as above, over both sides (awake: posts of a turn
// without a context switch). Awake on epoll, wait_ns is the mean epoll_wait(0) the poster
// timed at each change of turn, untimed for the posts: a post that lands in the loop's
// call waits for its end, which the spinning queue never pays.

void BM_PostPaired(benchmark::State& state, ReactorBackend backend, Consumer mode) {
  const auto [poster_cpu, loop_cpu] = two_cores();
  if (poster_cpu < 0) {
    state.SkipWithError("needs two allowed CPUs on distinct physical cores");
    return;
  }
  PinFor pin(poster_cpu);
  if (!pin.ok) {
    state.SkipWithError("cannot pin the poster thread");
    return;
  }
  auto ours = std::make_unique<PostRig>();
  auto base = std::make_unique<PostRig>();
  TurnGate gate;
  const bool awake = mode == Consumer::awake;
  ReactorConsumer reactor(backend, loop_cpu, mode, *ours, &gate);
  CondvarConsumer queue(loop_cpu, mode, *base, &gate);
  auto finish = [&] {
    gate.give(kStopTurn);
    queue.stop();
    reactor.stop();
  };
  if (!reactor.ok() || !queue.ok()) {
    finish();
    state.SkipWithError(!reactor.ok() ? reactor.why().c_str() : "cannot pin the worker thread");
    return;
  }
  // Awake: parks the other consumer, then hands the CPU to `to` and waits until it runs
  // (in that order, so that the wake-up preempts no spinning consumer).
  auto switch_turn = [&](int to) {
    gate.give(kNoTurn);
    PostRig& other = to == kOursTurn ? *base : *ours;
    (void)other.wait_asleep();
    gate.spinning.store(kNoTurn, std::memory_order_relaxed);
    gate.give(to);
    while (gate.spinning.load(std::memory_order_acquire) != to) {
    }
  };
  auto post_ours = [&] { reactor.post(); };
  auto post_base = [&] { queue.post(); };
  ZeroWait zero_wait;
  const bool time_wait = awake && backend == ReactorBackend::epoll && zero_wait.ok();

  if (awake) switch_turn(kOursTurn);
  int64_t i = 0;
  for (auto _ : state) {
    int64_t d = 0;
    if (!awake) {
      // Each post finds both asleep: the CPU idle, as a lone blocked consumer's is.
      auto ours_once = [&] {
        (void)base->wait_asleep();
        return ours->timed(mode, post_ours);
      };
      auto base_once = [&] {
        (void)ours->wait_asleep();
        return base->timed(mode, post_base);
      };
      d = (i & 1) == 0 ? ours_once() + base_once() : base_once() + ours_once();
    } else {
      const bool ours_turn = (i / kTurnPosts) % 2 == 0;
      if (i % kTurnPosts == 0) {
        switch_turn(ours_turn ? kOursTurn : kBaseTurn);
        if (time_wait) zero_wait.measure(16);
      }
      d = ours_turn ? ours->timed(mode, post_ours) : base->timed(mode, post_base);
    }
    ++i;
    state.SetIterationTime(static_cast<double>(d) * 1e-9);
  }
  finish();
  ours->report_samples(state, "ours_");
  base->report_samples(state, "base_");
  const double posts = static_cast<double>(ours->n + base->n);
  const double met = awake ? posts - static_cast<double>(gate.in_turn_switches.load())
                           : static_cast<double>(ours->met + base->met);
  state.counters["met"] = posts == 0 ? 0.0 : std::max(0.0, met) / posts;
  if (time_wait) state.counters["wait_ns"] = zero_wait.mean_ns();
  state.SetLabel(std::string(quovix::net::backend_name(backend)) +
                 " post beside the condition-variable queue, one CPU");
}

BENCHMARK_CAPTURE(BM_PingPongReactor, epoll, ReactorBackend::epoll);
BENCHMARK_CAPTURE(BM_PingPongReactor, io_uring, ReactorBackend::io_uring);
BENCHMARK(BM_PingPongBlocking);
BENCHMARK(BM_TimerAddCancelReactor);
BENCHMARK(BM_TimerAddCancelMultimap);
BENCHMARK_CAPTURE(BM_PostLatencyReactor, epoll/blocked, ReactorBackend::epoll, Consumer::blocked)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostLatencyReactor, epoll/awake, ReactorBackend::epoll, Consumer::awake)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostLatencyReactor, io_uring/blocked, ReactorBackend::io_uring,
                  Consumer::blocked)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostLatencyReactor, io_uring/awake, ReactorBackend::io_uring,
                  Consumer::awake)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostLatencyCondvarQueue, blocked, Consumer::blocked)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostLatencyCondvarQueue, awake, Consumer::awake)->UseManualTime();
BENCHMARK_CAPTURE(BM_PostPaired, epoll/blocked, ReactorBackend::epoll, Consumer::blocked)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostPaired, epoll/awake, ReactorBackend::epoll, Consumer::awake)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostPaired, io_uring/blocked, ReactorBackend::io_uring, Consumer::blocked)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PostPaired, io_uring/awake, ReactorBackend::io_uring, Consumer::awake)
    ->UseManualTime();

}  // namespace
