#include "quovix/net/socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "support/loopback_peer.hpp"

namespace quovix::net {
namespace {

Endpoint loopback(int family, uint16_t port) {
  auto ep = parse_address(family == AF_INET6 ? "::1" : "127.0.0.1", port);
  EXPECT_TRUE(ep.has_value());
  return ep.value_or(Endpoint{});
}

// Blocks (bounded) until the descriptor has one of the events.
bool wait_for(int fd, short events, int timeout_ms = 5000) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Connects and completes the connect, as an owner would on writability.
void connect_stream(PlainStream& s, const Endpoint& to, const Endpoint* source = nullptr) {
  const uint8_t rc = s.connect(to, source);
  ASSERT_NE(rc, PlainStream::kFailed) << std::strerror(s.last_errno);
  if (rc == PlainStream::kInProgress) {
    ASSERT_TRUE(s.connecting);
    ASSERT_TRUE(wait_for(s.fd, POLLOUT));
    const IoResult r = s.finish_connect();
    ASSERT_TRUE(r.complete()) << "error " << r.error;
  }
  EXPECT_FALSE(s.connecting);
}

// Reads until count bytes arrived; the socket is non-blocking.
std::string read_bytes(PlainStream& s, std::size_t count) {
  std::string out;
  char buf[256];
  while (out.size() < count) {
    if (!wait_for(s.fd, POLLIN)) break;
    const IoResult r = s.read(buf, std::min(sizeof buf, count - out.size()));
    if (r.failed()) break;
    out.append(buf, static_cast<std::size_t>(r.bytes));
  }
  return out;
}

struct Interfaces {
  std::string with_v4_only;  // an interface with an IPv4 and no IPv6 address
  std::string with_v6;       // an interface with an IPv6 address
};

Interfaces scan_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) v4.push_back(it->ifa_name);
    if (it->ifa_addr->sa_family == AF_INET6) v6.push_back(it->ifa_name);
  }
  ::freeifaddrs(list);
  for (const auto& n : v4) {
    if (std::find(v6.begin(), v6.end(), n) == v6.end()) {
      out.with_v4_only = n;
      break;
    }
  }
  if (!v6.empty()) out.with_v6 = v6.front();
  return out;
}

// ---- addresses ------------------------------------------------------------------------

TEST(ParseAddressTest, AcceptsOnlyLiteralAddresses) {
  struct Case {
    std::string text;
    int family;  // 0: refused
    socklen_t len;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, 16},
      {"0.0.0.0", AF_INET, 16},
      {"::1", AF_INET6, 28},
      {"fe80::1:2:3:4", AF_INET6, 28},
      {"0000:0000:0000:0000:0000:ffff:192.168.100.228", AF_INET6, 28},  // 45 characters
      {"localhost", 0, 0},
      {"", 0, 0},
      {"127.0.0.1 ", 0, 0},
      {"[::1]", 0, 0},
      {"256.0.0.1", 0, 0},
      {std::string("127.0.0.1\0x", 11), 0, 0},
      {std::string(46, '1'), 0, 0},
      {"0000:0000:0000:0000:0000:ffff:192.168.100.2288", 0, 0},  // 46 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ep = parse_address(c.text, 443);
    if (c.family == 0) {
      EXPECT_FALSE(ep.has_value());
      continue;
    }
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(ep->family(), c.family);
    EXPECT_EQ(ep->len, c.len);
    EXPECT_EQ(ep->port(), 443);
  }
}

TEST(ParseAddressTest, StoresPortInNetworkByteOrder) {
  const auto v4 = parse_address("127.0.0.1", 443);
  ASSERT_TRUE(v4.has_value());
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&v4->addr);
  const auto* raw = reinterpret_cast<const unsigned char*>(&sin->sin_port);
  EXPECT_EQ(raw[0], 0x01);  // 443 = 0x01BB, high byte first
  EXPECT_EQ(raw[1], 0xBB);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), INADDR_LOOPBACK);

  const auto v6 = parse_address("::1", 8443);
  ASSERT_TRUE(v6.has_value());
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&v6->addr);
  EXPECT_EQ(sin6->sin6_port, htons(8443));
  EXPECT_EQ(sin6->sin6_flowinfo, 0u);
  EXPECT_EQ(sin6->sin6_scope_id, 0u);
  EXPECT_EQ(std::memcmp(&sin6->sin6_addr, &in6addr_loopback, 16), 0);
}

TEST(ParseIpv4Test, AcceptsDottedQuadsOnlyInNetworkOrder) {
  struct Case {
    std::string text;
    bool ok;
    unsigned char bytes[4];  // the address as it lies in memory: first octet first
  };
  const Case cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"239.1.2.3", true, {239, 1, 2, 3}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},  // 15 characters
      {"", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"256.1.1.1", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"::1", false, {}},
      {"lo", false, {}},
      {"0255.255.255.255", false, {}},  // 16 characters
      {std::string("1.2.3.4\0", 8), false, {}},
      {std::string("1.2\0.3.4", 8), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t out = 0xdeadbeef;
    EXPECT_EQ(parse_ipv4(c.text.data(), c.text.size(), out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, 0xdeadbeefu);  // untouched
      continue;
    }
    unsigned char raw[4];
    std::memcpy(raw, &out, 4);
    EXPECT_EQ(std::memcmp(raw, c.bytes, 4), 0);
  }
  uint32_t out = 0;
  EXPECT_FALSE(parse_ipv4(nullptr, 0, out));
  // Only len characters count: the rest of the buffer is never read as part of the text.
  EXPECT_TRUE(parse_ipv4("10.0.0.12345", 8, out));
  EXPECT_EQ(ntohl(out), 0x0a000001u);
}

TEST(InterfaceAddressTest, FindsLoopbackAndNothingForMissingNames) {
  const auto lo = interface_address("lo", AF_INET);
  ASSERT_TRUE(lo.has_value()) << "no IPv4 address on lo";
  EXPECT_EQ(address_text(*lo), "127.0.0.1");
  EXPECT_EQ(lo->port(), 0);
  EXPECT_EQ(lo->len, 16u);
  EXPECT_FALSE(interface_address("qv-missing0", AF_INET).has_value());
  EXPECT_FALSE(interface_address("l", AF_INET).has_value());  // names match whole
  EXPECT_FALSE(interface_address("lo", AF_UNIX).has_value());
}

std::vector<std::string> filtered(const SourceAddress& source) {
  std::vector<Endpoint> eps = {*parse_address("192.0.2.1", 443), *parse_address("2001:db8::1", 443),
                               *parse_address("192.0.2.2", 443), *parse_address("2001:db8::2", 443)};
  source.filter_endpoints(eps);
  std::vector<std::string> got;
  for (const auto& ep : eps) got.push_back(address_text(ep));
  return got;
}

TEST(SourceAddressTest, FilterKeepsReachableFamiliesInOrder) {
  struct Case {
    const char* name;
    SourceAddress source;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no source", {"", ""}, {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"}},
      {"IPv4 literal", {"10.0.0.5", ""}, {"192.0.2.1", "192.0.2.2"}},
      {"IPv6 literal", {"2001:db8::99", ""}, {"2001:db8::1", "2001:db8::2"}},
      {"literal wins over interface", {"10.0.0.5", "qv-missing0"}, {"192.0.2.1", "192.0.2.2"}},
      {"unparsable literal", {"not-an-address", ""}, {}},
      {"missing interface", {"", "qv-missing0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filtered(c.source), c.want);
  }
}

TEST(SourceAddressTest, InterfaceWithOnlyIpv4DropsIpv6Endpoints) {
  const Interfaces ifs = scan_interfaces();
  if (ifs.with_v4_only.empty()) GTEST_SKIP() << "no interface with only an IPv4 address here";
  const std::vector<std::string> want = {"192.0.2.1", "192.0.2.2"};
  EXPECT_EQ(filtered(SourceAddress{"", ifs.with_v4_only}), want);
}

TEST(SourceAddressTest, EndpointForPrefersTheLiteralOverTheInterface) {
  const Interfaces ifs = scan_interfaces();
  const SourceAddress both{"10.0.0.5", ifs.with_v6.empty() ? "lo" : ifs.with_v6};
  EXPECT_FALSE(both.endpoint_for(AF_INET6).has_value());
  const auto v4 = both.endpoint_for(AF_INET);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(address_text(*v4), "10.0.0.5");
  EXPECT_EQ(v4->port(), 0);
  EXPECT_FALSE(SourceAddress{}.endpoint_for(AF_INET).has_value());
  const auto lo = SourceAddress{"", "lo"}.endpoint_for(AF_INET);
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(address_text(*lo), "127.0.0.1");
}

TEST(SourceAddressTest, ToStringAsShownInLogs) {
  struct Case {
    SourceAddress source;
    const char* want;
  };
  const Case cases[] = {
      {{"10.0.0.5", ""}, "10.0.0.5"},
      {{"0:0:0:0:0:0:0:1", ""}, "::1"},  // canonical text of the literal
      {{"not-an-address", "lo"}, "not-an-address"},
      {{"", ""}, ""},
      {{"", "lo"}, "127.0.0.1"},
      {{"", "qv-missing0"}, "if:qv-missing0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.source.to_string(), c.want);
  }
}

// ---- the stream -----------------------------------------------------------------------

class PlainStreamTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == AF_INET6 && !test::ipv6_loopback_available()) {
      GTEST_SKIP() << "::1 is not available on this machine";
    }
  }
};

TEST_P(PlainStreamTest, ExchangesBytesWithPeer) {
  test::LoopbackPeer peer(GetParam());
  peer.read_exactly(5).send("world!").read_until_close();
  peer.start();
  PlainStream s;
  connect_stream(s, loopback(GetParam(), peer.port()));
  s.set_nodelay();
  s.set_keepalive();
  s.set_recv_buffer();
  EXPECT_EQ(s.last_errno, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);

  const IoResult w = s.write("hello", 5);
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.bytes, 5);
  // Exactly the size asked: not a short read. Then a larger buffer: short.
  EXPECT_EQ(read_bytes(s, 3), "wor");
  EXPECT_FALSE(s.short_read);
  ASSERT_TRUE(wait_for(s.fd, POLLIN));
  char buf[64];
  const IoResult r = s.read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(r.bytes)), "ld!");
  EXPECT_TRUE(s.short_read);
  // Nothing more to read: would block.
  const IoResult empty = s.read(buf, sizeof buf);
  EXPECT_TRUE(empty.want_read);
  EXPECT_FALSE(empty.failed());
  s.close();
  EXPECT_EQ(s.fd, -1);
  EXPECT_TRUE(peer.finish()) << peer.error();
  EXPECT_EQ(peer.received(), "hello");
}

TEST_P(PlainStreamTest, PeerCloseReadsAsClosed) {
  test::LoopbackPeer peer(GetParam());
  peer.send("bye").close();
  peer.start();
  PlainStream s;
  connect_stream(s, loopback(GetParam(), peer.port()));
  EXPECT_EQ(read_bytes(s, 3), "bye");
  ASSERT_TRUE(wait_for(s.fd, POLLIN));
  char buf[16];
  const IoResult r = s.read(buf, sizeof buf);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.kind, NetError::closed);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_TRUE(peer.finish()) << peer.error();
}

TEST_P(PlainStreamTest, WriteToResetPeerReportsClosedWithoutSignal) {
  test::LoopbackPeer peer(GetParam());
  peer.read_exactly(1).reset();
  peer.start();
  PlainStream s;
  connect_stream(s, loopback(GetParam(), peer.port()));
  ASSERT_TRUE(s.write("x", 1).complete());
  ASSERT_TRUE(peer.finish()) << peer.error();
  ASSERT_TRUE(wait_for(s.fd, POLLIN | POLLERR | POLLHUP));
  // The first write meets the reset (ECONNRESET), later ones a dead pipe (EPIPE): both are
  // a closed peer, and neither raises SIGPIPE.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const IoResult r = s.write("more", 4);
    EXPECT_EQ(r.kind, NetError::closed);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, 0);
  }
}

TEST_P(PlainStreamTest, RefusedConnectFailsWithConnRefused) {
  const uint16_t port = test::refused_loopback_port(GetParam());
  ASSERT_NE(port, 0);
  PlainStream s;
  const uint8_t rc = s.connect(loopback(GetParam(), port), nullptr);
  if (rc == PlainStream::kFailed) {
    EXPECT_EQ(s.last_errno, ECONNREFUSED);
    return;
  }
  ASSERT_EQ(rc, PlainStream::kInProgress);
  ASSERT_TRUE(wait_for(s.fd, POLLOUT));
  const IoResult r = s.finish_connect();
  EXPECT_EQ(r.kind, NetError::syscall);
  EXPECT_EQ(r.error, ECONNREFUSED);
  EXPECT_EQ(s.last_errno, ECONNREFUSED);
  EXPECT_FALSE(s.connecting);
}

INSTANTIATE_TEST_SUITE_P(Families, PlainStreamTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == AF_INET6 ? "ipv6" : "ipv4");
                         });

TEST(PlainStreamBasics, ConnectBindsTheSourceAddress) {
  test::LoopbackPeer peer(AF_INET);
  peer.read_until_close();
  peer.start();
  PlainStream s;
  const Endpoint source = *parse_address("127.0.0.2", 0);  // all of 127/8 is loopback
  connect_stream(s, loopback(AF_INET, peer.port()), &source);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.2");
  s.close();
  EXPECT_TRUE(peer.finish()) << peer.error();
}

TEST(PlainStreamBasics, SourceOfOtherFamilyFailsTheConnect) {
  PlainStream s;
  const Endpoint source = *parse_address("::1", 0);
  EXPECT_EQ(s.connect(loopback(AF_INET, 9), &source), PlainStream::kFailed);
  EXPECT_NE(s.last_errno, 0);
}

TEST(PlainStreamBasics, ZeroSizedCallsTouchNoSocket) {
  PlainStream s;  // no socket at all: a system call would fail with EBADF
  char buf[1];
  const IoResult r = s.read(buf, 0);
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.bytes, 0);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(s.write("x", 0).complete());
  EXPECT_EQ(s.last_errno, 0);
  // And a real call on no socket reports the failure.
  const IoResult bad = s.read(buf, 1);
  EXPECT_EQ(bad.kind, NetError::syscall);
  EXPECT_EQ(bad.error, EBADF);
}

TEST(PlainStreamBasics, MoveTransfersTheDescriptor) {
  PlainStream a;
  a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.last_errno = 7;
  a.connecting = true;
  const int fd = a.fd;
  PlainStream b(std::move(a));
  EXPECT_EQ(a.fd, -1);
  EXPECT_EQ(b.fd, fd);
  EXPECT_TRUE(b.connecting);
  EXPECT_EQ(b.last_errno, 7);
  PlainStream c;
  c = std::move(b);
  EXPECT_EQ(b.fd, -1);
  EXPECT_EQ(c.fd, fd);
}

}  // namespace
}  // namespace quovix::net
