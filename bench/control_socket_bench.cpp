// The control socket's `help` round trip (connect, send, receive, close, through
// send_control_command) against a thread spinning on ControlSocket::poll, beside the
// floor: a plain SOCK_SEQPACKET echo server spinning on accept4, one connection per
// request too, driven by the same client. And an idle poll (no client waiting): its cost
// and its allocations, which must be 0, beside a bare failed accept4.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "alloc_counter.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/control_socket.hpp"

namespace {

using quovix::live::ControlPlane;
using quovix::live::ControlSocket;
using quovix::live::send_control_command;

std::string temp_path(const char* name) {
  std::string dir = "/tmp/qvctl_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir + "/" + name;
}

void remove_path(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// The floor: accept, receive one datagram, send it back, close.
void echo_server(const std::string& path, std::atomic<bool>& stop) {
  const int l = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) {
    std::abort();
  }
  char buf[4096];
  while (!stop.load(std::memory_order_relaxed)) {
    const int c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) continue;
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) < 0 && errno == EAGAIN &&
           !stop.load(std::memory_order_relaxed)) {
    }
    if (n > 0) (void)::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    ::close(c);
  }
  ::close(l);
}

void BM_HelpRoundTrip(benchmark::State& state) {
  const std::string path = temp_path("s.ctl");
  ControlPlane plane;
  ControlSocket socket;
  std::string error;
  if (!socket.open(path, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load(std::memory_order_relaxed)) socket.poll(plane);
  });
  std::string reply;
  for (auto _ : state) {
    if (send_control_command(path, "help", 5000, reply) != 0) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply.data());
  }
  stop = true;
  server.join();
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  socket.close();
  remove_path(path);
}
BENCHMARK(BM_HelpRoundTrip)->UseRealTime();

void BM_EchoRoundTrip_Floor(benchmark::State& state) {
  const std::string path = temp_path("echo.sock");
  std::atomic<bool> stop{false};
  std::thread server([&] { echo_server(path, stop); });
  std::string reply;
  // The server binds on its own thread: wait until it answers.
  while (send_control_command(path, "", 1000, reply) != 0) std::this_thread::yield();
  for (auto _ : state) {
    if (send_control_command(path, "help", 5000, reply) != 0) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply.data());
  }
  stop = true;
  server.join();
  remove_path(path);
}
BENCHMARK(BM_EchoRoundTrip_Floor)->UseRealTime();

void BM_IdlePoll(benchmark::State& state) {
  const std::string path = temp_path("idle.ctl");
  ControlPlane plane;
  ControlSocket socket;
  std::string error;
  if (!socket.open(path, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) socket.poll(plane);
  state.counters["allocs_per_poll"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before) /
      static_cast<double>(state.iterations()));
  socket.close();
  remove_path(path);
}
BENCHMARK(BM_IdlePoll);

// The floor of an idle pass: one accept4 that finds nobody waiting.
void BM_IdleAccept_Floor(benchmark::State& state) {
  const std::string path = temp_path("floor.ctl");
  std::string error;
  const int fd = ControlSocket::bind(path, error);
  if (fd < 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  }
  ::close(fd);
  remove_path(path);
}
BENCHMARK(BM_IdleAccept_Floor);

}  // namespace
