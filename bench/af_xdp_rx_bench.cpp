// The AF_XDP receive step beside the kernel receiver's recvmmsg, as root, on one veth pair
// vq0/vq1 between two network namespaces of the benchmark's own: a bounded sender in the
// peer namespace offers the same datagrams (64-byte payloads) at two fixed rates, to a port
// the XDP program takes (AF_XDP, generic mode) or to a port a KernelRx socket is bound to.
// Counters: dgrams/s delivered, ns/dgram spent in the receive step, drops (offered minus
// delivered; for AF_XDP also the kernel's rx_dropped + rx_ring_full), allocs/op in the
// receive step. Generic mode on veth copies every frame through the kernel's SKB path; it
// says nothing about zero-copy NICs. Without root (or the namespaces) it says why it skips.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "alloc_counter.hpp"
#include "venues/nasdaq/af_xdp_rx.hpp"
#include "venues/nasdaq/kernel_rx.hpp"

using namespace quovix::venues::nasdaq;

namespace {

constexpr const char* kRecvAddr = "10.77.9.1";
constexpr const char* kSendAddr = "10.77.9.2";
constexpr uint16_t kXdpPort = 27400;
constexpr uint16_t kKernelPort = 27401;
constexpr int kOffered = 100'000;  // datagrams per run

uint32_t bx_addr(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

int bx_run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The two namespaces and the veth pair; this thread lives in the receiver's namespace
// while the rig exists.
struct Rig {
  std::string gap;  // why the benchmarks skip; empty when the rig is up
  std::string ns_recv, ns_send;
  int home = -1;
  int sender = -1;

  Rig() {
    if (::geteuid() != 0) {
      gap = "needs root (network namespaces, XDP, AF_XDP)";
      return;
    }
    const std::string pid = std::to_string(::getpid());
    ns_recv = "quovix-x2-bench-a-" + pid;
    ns_send = "quovix-x2-bench-b-" + pid;
    const std::string r = "ip -n " + ns_recv + " ";
    const std::string s = "ip -n " + ns_send + " ";
    const std::string steps[] = {
        "ip netns add " + ns_recv,
        "ip netns add " + ns_send,
        "ip link add vq0 netns " + ns_recv + " type veth peer name vq1 netns " + ns_send,
        r + "addr add " + kRecvAddr + "/24 dev vq0",
        s + "addr add " + kSendAddr + "/24 dev vq1",
        r + "link set vq0 up",
        s + "link set vq1 up",
    };
    for (const std::string& step : steps) {
      if (bx_run(step) != 0) {
        gap = "`" + step + "` refused";
        return;
      }
    }
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_send).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
    const int fd = ::open(("/run/netns/" + ns_recv).c_str(), O_RDONLY | O_CLOEXEC);
    if (sender < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) gap = "cannot enter the namespaces";
    if (fd >= 0) ::close(fd);
  }
  ~Rig() {
    if (sender >= 0) ::close(sender);
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    if (!ns_recv.empty()) bx_run("ip netns del " + ns_recv);
    if (!ns_send.empty()) bx_run("ip netns del " + ns_send);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Offers kOffered datagrams at rate per second, paced against the steady clock.
std::thread bx_sender(int fd, uint16_t port, int rate, std::atomic<bool>& done) {
  return std::thread([fd, port, rate, &done] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = bx_addr(kRecvAddr);
    char payload[64] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOffered; ++i) {
      const auto due = start + std::chrono::nanoseconds(int64_t{1'000'000'000} * i / rate);
      while (std::chrono::steady_clock::now() < due) {
      }
      std::memcpy(payload, &i, sizeof i);
      ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    done.store(true, std::memory_order_release);
  });
}

// Drains until the sender is done and 200 ms pass without a datagram; reports the counters.
template <class Drain>
void bx_measure(benchmark::State& state, int rate, uint16_t port, Drain drain, double* kernel_drops) {
  for (auto _ : state) {
    std::atomic<bool> done{false};
    uint64_t received = 0;
    int64_t busy_ns = 0;
    uint64_t allocs = 0;
    std::thread sender = bx_sender(rig().sender, port, rate, done);
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    for (;;) {
      const uint64_t before = quovix::bench::allocations();
      const auto t0 = std::chrono::steady_clock::now();
      const size_t got = drain();
      const auto t1 = std::chrono::steady_clock::now();
      allocs += quovix::bench::allocations() - before;
      if (got != 0) {
        busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        received += got;
        last = t1;
      } else if (done.load(std::memory_order_acquire) &&
                 t1 - last > std::chrono::milliseconds(200)) {
        break;
      }
    }
    sender.join();
    const double seconds = std::chrono::duration<double>(last - start).count();
    state.counters["offered/s"] = rate;
    state.counters["dgrams/s"] = seconds > 0 ? double(received) / seconds : 0;
    state.counters["ns/dgram"] = received ? double(busy_ns) / double(received) : 0;
    state.counters["drops"] = double(kOffered) - double(received);
    if (kernel_drops != nullptr) state.counters["kernel_drops"] = *kernel_drops;
    state.counters["allocs/op"] = double(allocs);
  }
}

void BM_AfXdpReceive(benchmark::State& state) {
  if (!rig().gap.empty()) {
    state.SkipWithError(rig().gap.c_str());
    return;
  }
  AfXdpRx rx;
  AfXdpConfig c;
  c.subscriptions = {{"vq0", bx_addr(kRecvAddr), kXdpPort, 0}};
  c.mode = XdpMode::Generic;
  c.batch = 32;
  // A moment after a previous run's close the queue may still be bound in the kernel.
  int32_t rc = -EBUSY;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    rc = rx.open(c);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc != 0) {
    state.SkipWithError(rx.error().c_str());
    return;
  }
  uint64_t sink = 0;
  double kernel_drops = 0;
  bx_measure(state, static_cast<int>(state.range(0)), kXdpPort,
             [&] {
               return rx.drain([&](const uint8_t* p, size_t n, const RecvInfo&) { sink += p[0] + n; });
             },
             &kernel_drops);
  rx.refresh_stats();
  for (const XdpQueueStats& q : rx.queue_stats()) kernel_drops += double(q.rx_dropped + q.rx_ring_full);
  state.counters["kernel_drops"] = kernel_drops;
  benchmark::DoNotOptimize(sink);
}

void BM_KernelRxReceive(benchmark::State& state) {
  if (!rig().gap.empty()) {
    state.SkipWithError(rig().gap.c_str());
    return;
  }
  KernelRx rx;
  KernelRxConfig c;
  c.lines = {{"", kRecvAddr, kKernelPort, ""}};
  c.batch = 32;
  c.timestamping = false;
  const RxOpenResult r = rx.open(c);
  if (r.code != 0) {
    state.SkipWithError((std::string(r.step) + " failed: " + std::strerror(-r.code)).c_str());
    return;
  }
  uint64_t sink = 0;
  bx_measure(state, static_cast<int>(state.range(0)), kKernelPort,
             [&] {
               return rx.drain([&](const uint8_t* p, size_t n, const RecvInfo&) { sink += p[0] + n; });
             },
             nullptr);
  rx.close_all();
  benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_AfXdpReceive)->Arg(100'000)->Arg(400'000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KernelRxReceive)->Arg(100'000)->Arg(400'000)->Iterations(1)->UseRealTime();

}  // namespace
