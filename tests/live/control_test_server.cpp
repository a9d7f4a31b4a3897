// A control socket with a recording plane, for clients from outside (the Python test):
// prints "ready" once it listens, serves until `stop` or 10 s, then prints one line per
// posted message and the count of requests answered.
//
//   control_test_server <socket path>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/control_socket.hpp"

int main(int argc, char** argv) {
  using namespace quovix::live;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 2;
  }
  std::vector<ControlMessage> posted;
  bool stopped = false;
  ControlPlane plane;
  plane.post = [&](const ControlMessage& m) {
    posted.push_back(m);
    return true;
  };
  plane.stop = [&] { stopped = true; };
  ControlSocket socket;
  std::string error;
  if (!socket.open(argv[1], error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const int64_t until = quovix::mono_clock_ns() + 10'000'000'000;
  while (!stopped && quovix::mono_clock_ns() < until) {
    socket.poll(plane);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const ControlMessage& m : posted) {
    std::printf("posted command=%u venue=%u\n", m.command(), m.bytes[6]);
  }
  std::printf("served %llu\n", static_cast<unsigned long long>(socket.served()));
  return stopped ? 0 : 1;
}
