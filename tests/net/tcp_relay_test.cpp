// The roads' loopback TCP relay: it copies bytes both ways, a cut closes the chosen
// connection and resets new ones for its window, a black hole forwards nothing for its
// window with the sockets open and then delivers what it held.

#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quovix::test {
namespace {

constexpr int kWaitMs = 5000;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The relay's target: a loopback listener the test accepts from.
struct Target {
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  uint16_t port = 0;
  Target() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener.fd, 16), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
  }
  // The next connection the relay opened, or -1 after wait_ms.
  Fd accept(int wait_ms = kWaitMs) {
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return Fd{};
    return Fd{::accept(listener.fd, nullptr, nullptr)};
  }
};

Fd dial(uint16_t port) {
  Fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

void put(const Fd& fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// What arrives on fd until want bytes came, the stream ended or wait_ms passed; "<end>"
// at an end of stream, "<reset>" on a reset.
std::string got(const Fd& fd, std::size_t want, int wait_ms = kWaitMs) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd.fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n == 0) return out + "<end>";
    if (n < 0) return out + (errno == ECONNRESET ? "<reset>" : "<error>");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Pair {
  Fd client;
  Fd server;
};

Pair relayed(TcpRelay& relay, Target& target) {
  Pair p{dial(relay.port()), Fd{}};
  p.server = target.accept();
  EXPECT_GE(p.server.fd, 0);
  return p;
}

TEST(TcpRelayTest, CopiesBothWaysAndCountsTheBytes) {
  Target target;
  TcpRelay relay("127.0.0.1", target.port);
  Pair p = relayed(relay, target);
  put(p.client, "GET /ws-api/v3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got(p.server, 27), "GET /ws-api/v3 HTTP/1.1\r\n\r\n");
  put(p.server, "HTTP/1.1 101\r\n\r\n");
  EXPECT_EQ(got(p.client, 16), "HTTP/1.1 101\r\n\r\n");
  const auto links = relay.links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].id, 1u);
  EXPECT_EQ(links[0].to_target, 27u);
  EXPECT_EQ(links[0].to_client, 16u);
  // The target ending its side ends the client's.
  p.server = Fd{};
  EXPECT_EQ(got(p.client, 1), "<end>");
}

TEST(TcpRelayTest, CutClosesTheChosenConnectionAndResetsNewOnesForItsWindow) {
  Target target;
  TcpRelay relay("127.0.0.1", target.port);
  Pair first = relayed(relay, target);
  Pair second = relayed(relay, target);
  EXPECT_EQ(relay.cut(1, 400), 1u);
  EXPECT_EQ(got(first.client, 1), "<end>");
  EXPECT_EQ(got(first.server, 1), "<end>");
  // The other connection goes on.
  put(second.client, "ping");
  EXPECT_EQ(got(second.server, 4), "ping");
  // Inside the window a new connection is reset and never reaches the target.
  Fd refused = dial(relay.port());
  EXPECT_EQ(got(refused, 1), "<reset>");
  EXPECT_LT(target.accept(0).fd, 0);
  EXPECT_EQ(relay.counts().refused, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  Pair later = relayed(relay, target);
  put(later.client, "back");
  EXPECT_EQ(got(later.server, 4), "back");
  EXPECT_EQ(relay.cut(TcpRelay::kAll, 0), 2u);
  EXPECT_EQ(got(second.client, 1), "<end>");
  EXPECT_EQ(got(later.client, 1), "<end>");
}

TEST(TcpRelayTest, BlackHoleForwardsNothingForItsWindowThenDeliversWhatItHeld) {
  Target target;
  TcpRelay relay("127.0.0.1", target.port);
  Pair p = relayed(relay, target);
  Pair other = relayed(relay, target);
  EXPECT_EQ(relay.black_hole(1, 600), 1u);
  put(p.client, "order");
  put(p.server, "pong");
  // Silence both ways with both sockets open; the other connection is untouched.
  EXPECT_EQ(got(p.server, 5, 300), "");
  EXPECT_EQ(got(p.client, 4, 1), "");
  put(other.client, "md");
  EXPECT_EQ(got(other.server, 2), "md");
  EXPECT_TRUE(relay.links()[0].held);
  EXPECT_EQ(relay.links()[0].queued, 9u);
  // A healed link delivers what was sent into it, in order.
  put(p.client, "-more");
  EXPECT_EQ(got(p.server, 10), "order-more");
  EXPECT_EQ(got(p.client, 4), "pong");
  EXPECT_FALSE(relay.links()[0].held);
}

TEST(TcpRelayTest, BlackHoleOfAllHoldsNewConnectionsAwayFromTheTargetUntilItsEnd) {
  Target target;
  TcpRelay relay("127.0.0.1", target.port);
  Pair p = relayed(relay, target);
  EXPECT_EQ(relay.black_hole(TcpRelay::kAll, 500), 1u);
  Fd during = dial(relay.port());
  put(during, "hello");
  EXPECT_LT(target.accept(250).fd, 0);
  // A client that gives up inside the window never reaches the target either.
  Fd gave_up = dial(relay.port());
  gave_up = Fd{};
  Fd late = target.accept();
  ASSERT_GE(late.fd, 0);
  EXPECT_EQ(got(late, 5), "hello");
  EXPECT_LT(target.accept(200).fd, 0);
  put(p.client, "x");
  EXPECT_EQ(got(p.server, 1), "x");
  EXPECT_EQ(relay.counts().accepted, 3u);
}

TEST(TcpRelayTest, ATargetThatRefusesEndsTheClientsConnection) {
  uint16_t closed_port = 0;
  {
    Target gone;
    closed_port = gone.port;
  }
  TcpRelay relay("127.0.0.1", closed_port);
  Fd c = dial(relay.port());
  const std::string end = got(c, 1);
  EXPECT_TRUE(end == "<reset>" || end == "<end>") << end;
  EXPECT_EQ(relay.counts().failed, 1u);
  EXPECT_THROW(TcpRelay("localhost", 1), std::runtime_error);
}

}  // namespace
}  // namespace quovix::test
