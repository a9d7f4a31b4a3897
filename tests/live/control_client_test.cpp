// The control client against servers on their own threads: plain sequenced-packet peers
// that misbehave, and the real socket polled by a session-like loop.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "control_test_support.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/control_socket.hpp"

namespace quovix::live {
namespace {

using test::TempDir;

// A listening sequenced-packet socket whose one connection is handled by behave.
class PeerServer {
 public:
  PeerServer(const std::string& path, std::function<void(int)> behave) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, behave = std::move(behave)] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c >= 0) {
        behave(c);
        ::close(c);
      }
    });
  }
  ~PeerServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that never came
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST(ControlClient, AnEmptyCommandOnlyProbes) {
  TempDir dir;
  const std::string path = dir.file("s.ctl");
  std::atomic<ssize_t> received{-2};
  {
    PeerServer server(path, [&](int c) {
      char b[16];
      received = ::recv(c, b, sizeof b, 0);
    });
    std::string reply = "stale";
    EXPECT_EQ(send_control_command(path, "", 1000, reply), 0);
    EXPECT_EQ(reply, "");
  }
  EXPECT_EQ(received.load(), 0);  // nothing was sent before the close
}

TEST(ControlClient, ALongReplyIsCutTo65536Bytes) {
  TempDir dir;
  const std::string path = dir.file("s.ctl");
  std::string big(70'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string request;
  PeerServer server(path, [&](int c) {
    char b[64];
    const ssize_t n = ::recv(c, b, sizeof b, 0);
    if (n > 0) request.assign(b, static_cast<std::size_t>(n));
    int buffer = 1 << 20;
    ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    EXPECT_EQ(::send(c, big.data(), big.size(), MSG_NOSIGNAL), 70'000);
  });
  std::string reply;
  EXPECT_EQ(send_control_command(path, "status", 5000, reply), 0);
  EXPECT_EQ(reply.size(), 65'536u);
  EXPECT_EQ(reply, big.substr(0, 65'536));
  EXPECT_EQ(request, "status");
}

TEST(ControlClient, AServerThatClosesWithoutAnswering) {
  TempDir dir;
  const std::string path = dir.file("s.ctl");
  PeerServer server(path, [](int c) {
    char b[64];
    (void)::recv(c, b, sizeof b, 0);
  });
  std::string reply;
  EXPECT_EQ(send_control_command(path, "kill", 1000, reply), 2);
  EXPECT_EQ(reply, "no reply within 1000 ms");
}

TEST(ControlClient, ASilentServerTimesOut) {
  TempDir dir;
  const std::string path = dir.file("s.ctl");
  std::atomic<bool> done{false};
  PeerServer server(path, [&](int) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  });
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_control_command(path, "kill", 300, reply), 2);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  EXPECT_EQ(reply, "no reply within 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ControlClient, NoServer) {
  TempDir dir;
  std::string reply;
  EXPECT_EQ(send_control_command(dir.file("none.ctl"), "help", 1000, reply), 1);
  EXPECT_EQ(reply, "No such file or directory");
}

TEST(ControlClient, RoundTripsThroughAPolledSocket) {
  TempDir dir;
  const std::string path = dir.file("s.ctl");
  test::RecordingPlane r;
  std::atomic<bool> stopped{false};
  r.plane.stop = [&] { stopped = true; };
  ControlSocket socket;
  std::string error;
  ASSERT_TRUE(socket.open(path, error)) << error;
  std::thread loop([&] {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < guard) {
      socket.poll(r.plane);
      std::this_thread::yield();
    }
  });
  std::string help, kill, bad, stop;
  const uint8_t help_rc = send_control_command(path, "help", 5000, help);
  const uint8_t kill_rc = send_control_command(path, "kill", 5000, kill);
  const uint8_t bad_rc = send_control_command(path, "kill x", 5000, bad);
  const uint8_t stop_rc = send_control_command(path, "stop", 5000, stop);
  loop.join();
  EXPECT_EQ(help_rc, 0);
  EXPECT_EQ(help, kControlHelpText);
  EXPECT_EQ(kill_rc, 0);
  EXPECT_EQ(kill, "ok kill queued (quotes pulled, every order cancelled; the position stays)\n");
  EXPECT_EQ(bad_rc, 0);
  EXPECT_EQ(bad, "error kill takes no arguments\n");
  EXPECT_EQ(stop_rc, 0);
  EXPECT_EQ(stop, "ok stopping (kill switch, cancel-all, shutdown)\n");
  ASSERT_EQ(r.posted.size(), 1u);
  EXPECT_EQ(r.posted[0].command(), 3);
  EXPECT_EQ(socket.served(), 4u);
}

}  // namespace
}  // namespace quovix::live
