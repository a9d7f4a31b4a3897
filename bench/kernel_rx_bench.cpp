// KernelRx datagrams per second on loopback, beside plain recvfrom of one datagram per call
// (the usual alternative) on the same traffic. Each iteration first fills the receive buffers
// of two lines (127.0.0.1:P and 127.0.0.2:P) with 256 datagrams each of 200 bytes (timing
// paused), then takes them all: KernelRx with one drain (timestamps on, as the venue runs it,
// and off; batch 32 and 1), the baseline with recvfrom on each socket in turn until both say
// EAGAIN. The thread is pinned to one CPU. items/s is datagrams per second; allocs/op counts
// operator new calls (the receive path must show 0).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "venues/nasdaq/kernel_rx.hpp"

namespace {

using quovix::venues::nasdaq::KernelRx;
using quovix::venues::nasdaq::KernelRxConfig;
using quovix::venues::nasdaq::RecvInfo;
using quovix::venues::nasdaq::RxLine;

constexpr int kPerLine = 256;
constexpr size_t kDatagram = 200;
constexpr int kRcvbuf = 8 << 20;
const char* const kLines[2] = {"127.0.0.1", "127.0.0.2"};

// Pins the calling thread to its first allowed CPU for one run; restores the mask after.
struct PinFirst {
  cpu_set_t old{};
  bool saved = false;
  PinFirst() {
    saved = pthread_getaffinity_np(pthread_self(), sizeof old, &old) == 0;
    for (int c = 0; saved && c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &old)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      break;
    }
  }
  ~PinFirst() {
    if (saved) pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  }
};

uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

sockaddr_in to(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// The traffic: one sending socket, both lines filled in turn.
struct Feed {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in dest[2];
  char payload[kDatagram];
  explicit Feed(uint16_t port) : dest{to(kLines[0], port), to(kLines[1], port)} {
    std::memset(payload, 'm', sizeof payload);
    const int big = kRcvbuf;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  ~Feed() { ::close(fd); }
  bool fill() {
    for (int i = 0; i < kPerLine; ++i) {
      for (const sockaddr_in& d : dest) {
        std::memcpy(payload, &i, sizeof i);
        if (::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&d),
                     sizeof d) != static_cast<ssize_t>(sizeof payload)) {
          return false;
        }
      }
    }
    return true;
  }
};

void BM_KernelRxDrain(benchmark::State& state) {
  PinFirst pin;
  const uint16_t port = free_port();
  KernelRxConfig c;
  c.lines = {RxLine{"", kLines[0], port, ""}, RxLine{"", kLines[1], port, ""}};
  c.batch = static_cast<uint32_t>(state.range(0));
  c.timestamping = state.range(1) != 0;
  c.rcvbuf = kRcvbuf;
  KernelRx rx;
  const auto r = rx.open(c);
  if (r.code != 0) {
    state.SkipWithError((std::string(r.step) + " failed: " + std::strerror(-r.code)).c_str());
    return;
  }
  Feed feed(port);
  uint64_t sum = 0;
  size_t got = 0;
  auto consume = [&](const uint8_t* p, size_t n, const RecvInfo& info) {
    sum += p[0] + n + static_cast<uint64_t>(info.kernel_ns & 1);
  };
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    state.PauseTiming();
    const bool filled = feed.fill();
    state.ResumeTiming();
    got = rx.drain(consume);
    if (!filled || got != 2 * kPerLine) {
      state.SkipWithError("datagrams lost on loopback (receive buffer too small?)");
      break;
    }
  }
  quovix::bench::count_allocs(state, before);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * kPerLine);
}

void BM_RecvfromOneByOne(benchmark::State& state) {
  PinFirst pin;
  const uint16_t port = free_port();
  int fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int big = kRcvbuf;
    if (::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
      ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    const sockaddr_in a = to(kLines[i], port);
    ::bind(fds[i], reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  Feed feed(port);
  uint8_t buf[2048];
  uint64_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool filled = feed.fill();
    state.ResumeTiming();
    size_t got = 0;
    bool more[2] = {true, true};
    while (more[0] || more[1]) {
      for (int i = 0; i < 2; ++i) {
        if (!more[i]) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i], buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
          more[i] = false;
          continue;
        }
        sum += buf[0] + static_cast<uint64_t>(n) + from.sin_addr.s_addr;
        ++got;
      }
    }
    if (!filled || got != 2 * kPerLine) {
      state.SkipWithError("datagrams lost on loopback (receive buffer too small?)");
      break;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * kPerLine);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

// Args: batch, timestamping.
BENCHMARK(BM_KernelRxDrain)->Args({32, 1})->Args({32, 0})->Args({1, 1})->UseRealTime();
BENCHMARK(BM_RecvfromOneByOne)->UseRealTime();
