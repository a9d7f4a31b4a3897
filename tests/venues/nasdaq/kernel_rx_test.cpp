#include "venues/nasdaq/kernel_rx.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"
#include "support/alloc_count.hpp"
#include "support/eventually.hpp"

namespace quovix::venues::nasdaq {
namespace {

uint32_t addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// A port free on every local address (so both 127.0.0.1:P and 127.0.0.2:P can be bound).
uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

size_t open_fds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Whether a plain socket (no SO_REUSEADDR) can take the address: false while a socket of
// the receiver still holds it.
bool bindable(const char* ip, uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr(ip);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

// A plain UDP sender bound to a known source address.
struct Sender {
  int fd = -1;
  explicit Sender(const char* source = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr(source);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~Sender() { ::close(fd); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Multicast out of lo.
  bool multicast_on_lo() const {
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    const int loop = 1;
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0 &&
           ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
  }
  // 0, or errno of the refusal.
  int send(const char* ip, uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = addr(ip);
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  }
};

struct Got {
  std::string bytes;
  RecvInfo info;
};

KernelRxConfig lines_config(std::vector<RxLine> lines, uint32_t batch = 32) {
  KernelRxConfig c;
  c.lines = std::move(lines);
  c.batch = batch;
  return c;
}

// Drains until want datagrams arrived or the limit passed.
std::vector<Got> collect(KernelRx& rx, size_t want,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  std::vector<Got> got;
  test::eventually(
      [&] {
        rx.drain([&](const uint8_t* p, size_t n, const RecvInfo& info) {
          got.push_back({std::string(reinterpret_cast<const char*>(p), n), info});
        });
        return got.size() >= want;
      },
      limit);
  return got;
}

// Waits until every socket of the receiver is readable.
bool all_readable(const KernelRx& rx) {
  return test::eventually([&] {
    for (const KernelRxSocket& s : rx.sockets()) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
    }
    return true;
  });
}

// The kernel turns receive stamping on for the host asynchronously after the first socket
// asks for it, so the first datagrams after an open may come without a stamp: probe line
// `ip` until one comes stamped, dropping the probes.
bool stamps_on(KernelRx& rx, const Sender& tx, const char* ip, uint16_t port) {
  return test::eventually([&] {
    if (tx.send(ip, port, "probe") != 0) return false;
    bool stamped = false;
    test::eventually(
        [&] {
          size_t n = 0;
          rx.drain([&](const uint8_t*, size_t, const RecvInfo& info) {
            ++n;
            stamped = stamped || info.kernel_ns != 0;
          });
          return n != 0;
        },
        std::chrono::milliseconds(1000));
    return stamped;
  });
}

TEST(KernelRxOpenTest, RefusesBadConfigurationWithItsStep) {
  const uint16_t port = free_port();
  const RxLine good{"", "127.0.0.1", port, ""};
  struct Case {
    const char* name;
    KernelRxConfig config;
    int32_t code;
    uint64_t line;
    std::string_view step;
  };
  KernelRxConfig too_many;
  too_many.lines.assign(257, good);
  auto with = [&](auto edit) {
    KernelRxConfig c = lines_config({good});
    edit(c);
    return c;
  };
  const RxLine second_ok{"", "127.0.0.2", port, ""};
  const Case cases[] = {
      {"no lines", lines_config({}), -EINVAL, 0, "config"},
      {"257 lines", too_many, -EINVAL, 0, "config"},
      {"batch 0", with([](KernelRxConfig& c) { c.batch = 0; }), -EINVAL, 0, "config"},
      {"batch 1025", with([](KernelRxConfig& c) { c.batch = 1025; }), -EINVAL, 0, "config"},
      {"max_datagram 0", with([](KernelRxConfig& c) { c.max_datagram = 0; }), -EINVAL, 0, "config"},
      {"max_datagram 65536", with([](KernelRxConfig& c) { c.max_datagram = 65536; }), -EINVAL, 0,
       "config"},
      {"16-character interface", lines_config({{"abcdefghijklmnop", "127.0.0.1", port, ""}}),
       -ENODEV, 0, "interface"},
      {"unknown interface", lines_config({{"nosuchif9", "127.0.0.1", port, ""}}), -ENODEV, 0,
       "interface"},
      {"interface with a zero byte",
       lines_config({{std::string("lo\0x", 4), "127.0.0.1", port, ""}}), -ENODEV, 0, "interface"},
      {"empty group", lines_config({{"", "", port, ""}}), -EINVAL, 0, "group"},
      {"group not a quad", lines_config({{"", "127.0.0", port, ""}}), -EINVAL, 0, "group"},
      {"IPv6 group", lines_config({{"", "::1", port, ""}}), -EINVAL, 0, "group"},
      {"group 0.0.0.0", lines_config({{"", "0.0.0.0", port, ""}}), -EINVAL, 0, "group"},
      {"port 0", lines_config({{"", "127.0.0.1", 0, ""}}), -EINVAL, 0, "group"},
      {"bad source", lines_config({{"", "239.1.1.1", port, "127.0.0.x"}}), -EINVAL, 0, "source"},
      // TEST-NET-3: not an address of this host.
      {"foreign unicast", lines_config({{"", "203.0.113.9", port, ""}}), -EADDRNOTAVAIL, 0, "bind"},
      {"line B interface", lines_config({second_ok, {"nosuchif9", "127.0.0.1", port, ""}}), -ENODEV,
       1, "interface"},
      {"line B group", lines_config({second_ok, {"", "1.2.3.4.5", port, ""}}), -EINVAL, 1, "group"},
  };
  const size_t fds_before = open_fds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRx rx;
    const RxOpenResult r = rx.open(c.config);
    EXPECT_EQ(r.code, c.code) << std::strerror(-r.code);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.step, c.step);
    EXPECT_TRUE(rx.sockets().empty());
    EXPECT_EQ(rx.batch(), 0u);
    EXPECT_EQ(open_fds(), fds_before);  // the socket of line A is closed again too
    size_t seen = 0;
    EXPECT_EQ(rx.drain([&](const uint8_t*, size_t, const RecvInfo&) { ++seen; }), 0u);
  }
  EXPECT_TRUE(bindable("127.0.0.2", port));
}

TEST(KernelRxOpenTest, FailureTextNamesLineGroupPortStepAndSystemText) {
  const uint16_t port = free_port();
  KernelRxConfig c = lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}});
  c.batch = 1025;
  KernelRx rx;
  const RxOpenResult r = rx.open(c);
  EXPECT_EQ(rx_open_error_text("itch", c, r), "itch: line A (127.0.0.1:" + std::to_string(port) +
                                                  "): config failed: Invalid argument");

  c.batch = 32;
  c.lines[1].interface = "0123456789abcdef";
  const RxOpenResult b = rx.open(c);
  EXPECT_EQ(rx_open_error_text("itch", c, b), "itch: line B (127.0.0.2:" + std::to_string(port) +
                                                  "): interface failed: No such device");
}

TEST(KernelRxOpenTest, HardwareTimestampRequestRefusals) {
  EXPECT_EQ(request_hw_timestamps(""), -ENODEV);
  EXPECT_EQ(request_hw_timestamps("abcdefghijklmnop"), -ENODEV);
  EXPECT_EQ(request_hw_timestamps(std::string("lo\0", 3)), -ENODEV);
  EXPECT_EQ(request_hw_timestamps("nosuchif9"), -ENODEV);
  // lo has no hardware clock; whatever the kernel says, it is a refusal.
  EXPECT_LT(request_hw_timestamps("lo"), 0);
}

TEST(KernelRxOpenTest, SecondOpenClosesWhatItHeld) {
  const uint16_t first = free_port();
  const uint16_t second = free_port();
  KernelRx rx;
  ASSERT_EQ(
      rx.open(lines_config({{"", "127.0.0.1", first, ""}, {"", "127.0.0.2", first, ""}})).code, 0);
  EXPECT_FALSE(bindable("127.0.0.1", first));
  const size_t fds = open_fds();

  const RxOpenResult r = rx.open(lines_config({{"", "127.0.0.1", second, ""}}, 4));
  ASSERT_EQ(r.code, 0) << std::strerror(-r.code);
  EXPECT_TRUE(r.step.empty());
  EXPECT_TRUE(bindable("127.0.0.1", first));
  EXPECT_TRUE(bindable("127.0.0.2", first));
  EXPECT_FALSE(bindable("127.0.0.1", second));
  EXPECT_EQ(open_fds(), fds - 1);
  ASSERT_EQ(rx.sockets().size(), 1u);
  EXPECT_EQ(rx.sockets()[0].port, second);
  EXPECT_EQ(rx.batch(), 4u);

  // A failed open after a good one leaves nothing either.
  EXPECT_EQ(rx.open(lines_config({{"", "", second, ""}})).step, "group");
  EXPECT_TRUE(rx.sockets().empty());
  EXPECT_TRUE(bindable("127.0.0.1", second));
  EXPECT_EQ(open_fds(), fds - 2);
}

TEST(KernelRxOpenTest, AppliesReceiveBufferAndReportsBusyPollRefusals) {
  const uint16_t port = free_port();
  KernelRxConfig c = lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}});
  c.rcvbuf = 3 << 20;
  c.busy_poll = true;
  c.busy_poll_budget = 8;
  KernelRx rx;
  const RxOpenResult r = rx.open(c);
  ASSERT_EQ(r.code, 0) << r.step << ": " << std::strerror(-r.code);
  for (int32_t rc : {r.busy_poll_rc, r.prefer_busy_poll_rc, r.busy_poll_budget_rc}) {
    EXPECT_TRUE(rc == 0 || rc == -EPERM || rc == -ENOPROTOOPT || rc == -EINVAL) << rc;
  }
  for (const KernelRxSocket& s : rx.sockets()) {
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &value, &len), 0);
    // The kernel reports twice what was set; without privilege SO_RCVBUF is capped.
    if (::geteuid() == 0) {
      EXPECT_GE(value, 2 * c.rcvbuf);
    }
    int ts = 0;
    len = sizeof ts;
    ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPING, &ts, &len), 0);
    EXPECT_EQ(ts, 0x5c);
    if (r.busy_poll_rc == 0) {
      int us = 0;
      len = sizeof us;
      ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_BUSY_POLL, &us, &len), 0);
      EXPECT_EQ(us, 50);
    }
  }
}

TEST(KernelRxReceiveTest, TwoUnicastLinesDeliverPayloadAndRecvInfo) {
  const uint16_t port = free_port();
  KernelRx rx;
  ASSERT_EQ(rx.open(lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}})).code,
            0);
  ASSERT_EQ(rx.sockets().size(), 2u);
  EXPECT_EQ(rx.sockets()[1].group, addr("127.0.0.2"));
  EXPECT_EQ(rx.sockets()[1].port, port);

  Sender tx;
  ASSERT_TRUE(stamps_on(rx, tx, "127.0.0.1", port));
  const int64_t before = wall_clock_ns();
  ASSERT_EQ(tx.send("127.0.0.1", port, "on line A"), 0);
  ASSERT_EQ(tx.send("127.0.0.2", port, std::string("B\0b", 3)), 0);
  const std::vector<Got> got = collect(rx, 2);
  const int64_t after = wall_clock_ns();
  ASSERT_EQ(got.size(), 2u);
  const Got& a = got[0].info.line == 0 ? got[0] : got[1];
  const Got& b = got[0].info.line == 0 ? got[1] : got[0];
  EXPECT_EQ(a.bytes, "on line A");
  EXPECT_EQ(b.bytes, std::string("B\0b", 3));
  EXPECT_EQ(a.info.line, 0);
  EXPECT_EQ(b.info.line, 1);
  EXPECT_EQ(a.info.group, addr("127.0.0.1"));
  EXPECT_EQ(b.info.group, addr("127.0.0.2"));
  for (const Got* g : {&a, &b}) {
    EXPECT_EQ(g->info.source, addr("127.0.0.1"));
    EXPECT_EQ(g->info.port, port);
    EXPECT_NE(g->info.tsc, 0u);
    EXPECT_GE(g->info.wall_ns, before);
    EXPECT_LE(g->info.wall_ns, after);
    // Stamped by the kernel on arrival, before the wall clock is read after the call.
    EXPECT_GE(g->info.kernel_ns, before);
    EXPECT_LE(g->info.kernel_ns, g->info.wall_ns);
    EXPECT_EQ(g->info.hw_ns, 0);  // lo stamps nothing in hardware
  }
}

TEST(KernelRxReceiveTest, WithoutTimestampingKernelAndHardwareStampsAreZero) {
  const uint16_t port = free_port();
  KernelRxConfig c = lines_config({{"", "127.0.0.1", port, ""}});
  c.timestamping = false;
  KernelRx rx;
  ASSERT_EQ(rx.open(c).code, 0);
  Sender tx;
  ASSERT_EQ(tx.send("127.0.0.1", port, "x"), 0);
  const std::vector<Got> got = collect(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].info.kernel_ns, 0);
  EXPECT_EQ(got[0].info.hw_ns, 0);
  EXPECT_NE(got[0].info.wall_ns, 0);
}

TEST(KernelRxReceiveTest, DrainAlternatesLinesAtMostBatchEachPass) {
  const uint16_t port = free_port();
  KernelRx rx;
  ASSERT_EQ(
      rx.open(lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}}, 4)).code, 0);
  Sender tx;
  ASSERT_TRUE(stamps_on(rx, tx, "127.0.0.1", port));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tx.send("127.0.0.1", port, "a" + std::to_string(i)), 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tx.send("127.0.0.2", port, "b" + std::to_string(i)), 0);
  ASSERT_TRUE(all_readable(rx));

  std::string order;
  std::vector<uint64_t> stamps;
  std::vector<std::string> payloads;
  size_t stamped = 0;
  size_t from_sender = 0;
  const size_t n = rx.drain([&](const uint8_t* p, size_t len, const RecvInfo& info) {
    order += info.line == 0 ? 'A' : 'B';
    stamps.push_back(info.tsc);
    payloads.emplace_back(reinterpret_cast<const char*>(p), len);
    // Later batches reuse the headers: their name and control lengths must be reset.
    stamped += info.kernel_ns != 0 ? 1 : 0;
    from_sender += info.source == addr("127.0.0.1") ? 1 : 0;
  });
  ASSERT_EQ(n, 16u) << order;
  // Passes: A4 B4, A4 B2, A2, then an empty pass.
  EXPECT_EQ(order, "AAAABBBBAAAABBAA");
  EXPECT_EQ(payloads[0], "a0");
  EXPECT_EQ(payloads[4], "b0");
  EXPECT_EQ(payloads[8], "a4");
  EXPECT_EQ(payloads[15], "a9");
  EXPECT_EQ(stamped, 16u);
  EXPECT_EQ(from_sender, 16u);
  // One stamp per batch: equal inside a batch, different across batches.
  const size_t batch_starts[] = {0, 4, 8, 12, 14, 16};
  for (size_t b = 0; b + 1 < std::size(batch_starts); ++b) {
    for (size_t k = batch_starts[b]; k < batch_starts[b + 1]; ++k) {
      EXPECT_EQ(stamps[k], stamps[batch_starts[b]]) << k;
    }
    if (b > 0) {
      EXPECT_NE(stamps[batch_starts[b]], stamps[batch_starts[b - 1]]);
    }
  }
  EXPECT_EQ(rx.drain([](const uint8_t*, size_t, const RecvInfo&) {}), 0u);
}

TEST(KernelRxReceiveTest, ReceiveStepReadsOneBatchOfOneSocket) {
  const uint16_t port = free_port();
  KernelRx rx;
  ASSERT_EQ(
      rx.open(lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}}, 3)).code, 0);
  Sender tx;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.send("127.0.0.2", port, std::to_string(i)), 0);
  ASSERT_TRUE(test::eventually([&] {
    pollfd p{rx.sockets()[1].fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  std::string seen;
  auto keep = [&](const uint8_t* p, size_t len, const RecvInfo&) {
    seen.append(reinterpret_cast<const char*>(p), len);
  };
  EXPECT_EQ(rx.receive(0, keep), 0u);
  EXPECT_EQ(rx.receive(1, keep), 3u);
  EXPECT_EQ(seen, "012");
  EXPECT_EQ(rx.receive(2, keep), 0u);  // no such socket
  EXPECT_EQ(rx.receive(1, keep), 2u);
  EXPECT_EQ(seen, "01234");
}

TEST(KernelRxReceiveTest, OversizedDatagramIsCountedAndNeverDelivered) {
  const uint16_t port = free_port();
  KernelRx rx;
  ASSERT_EQ(rx.open(lines_config({{"", "127.0.0.1", port, ""}})).code, 0);
  EXPECT_EQ(rx.max_datagram(), 2048u);
  Sender tx;
  ASSERT_EQ(tx.send("127.0.0.1", port, std::string(2049, 'x')), 0);
  ASSERT_EQ(tx.send("127.0.0.1", port, std::string(2048, 'y')), 0);
  ASSERT_EQ(tx.send("127.0.0.1", port, std::string(9000, 'z')), 0);
  ASSERT_EQ(tx.send("127.0.0.1", port, "small"), 0);
  const std::vector<Got> got = collect(rx, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, std::string(2048, 'y'));
  EXPECT_EQ(got[1].bytes, "small");
  EXPECT_EQ(rx.truncated(), 2u);

  // A pass that meets only truncated datagrams goes on: the socket may hold more.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(tx.send("127.0.0.1", port, std::string(3000, 't')), 0);
  ASSERT_EQ(tx.send("127.0.0.1", port, "after"), 0);
  ASSERT_TRUE(all_readable(rx));
  std::vector<std::string> late;
  rx.drain([&](const uint8_t* p, size_t len, const RecvInfo&) {
    late.emplace_back(reinterpret_cast<const char*>(p), len);
  });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0], "after");
  EXPECT_EQ(rx.truncated(), 42u);

  // A new open starts the count again.
  ASSERT_EQ(rx.open(lines_config({{"", "127.0.0.1", port, ""}})).code, 0);
  EXPECT_EQ(rx.truncated(), 0u);
}

TEST(KernelRxReceiveTest, CloseAllReleasesEverySocket) {
  const uint16_t port = free_port();
  KernelRx rx;
  ASSERT_EQ(rx.open(lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}})).code,
            0);
  Sender tx;
  ASSERT_EQ(tx.send("127.0.0.1", port, "left behind"), 0);
  const size_t fds = open_fds();
  rx.close_all();
  EXPECT_TRUE(rx.sockets().empty());
  EXPECT_EQ(rx.batch(), 0u);
  EXPECT_EQ(open_fds(), fds - 2);
  EXPECT_TRUE(bindable("127.0.0.1", port));
  EXPECT_TRUE(bindable("127.0.0.2", port));
  EXPECT_EQ(rx.drain([](const uint8_t*, size_t, const RecvInfo&) {}), 0u);
  rx.close_all();  // twice is harmless
}

TEST(KernelRxReceiveTest, ReceivingAllocatesNothingAfterOpen) {
  const uint16_t port = free_port();
  KernelRx rx;
  ASSERT_EQ(
      rx.open(lines_config({{"", "127.0.0.1", port, ""}, {"", "127.0.0.2", port, ""}}, 8)).code, 0);
  Sender tx;
  const std::string payload(200, 'p');
  uint64_t bytes = 0;
  size_t delivered = 0;
  auto sum = [&](const uint8_t*, size_t len, const RecvInfo& info) {
    bytes += len + info.line;
    ++delivered;
  };
  // Warm up: the first receive on each line.
  ASSERT_EQ(tx.send("127.0.0.1", port, payload), 0);
  ASSERT_EQ(tx.send("127.0.0.2", port, payload), 0);
  ASSERT_TRUE(all_readable(rx));
  rx.drain(sum);
  ASSERT_EQ(delivered, 2u);
  delivered = 0;
  uint64_t allocs = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(tx.send(i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", port, payload), 0);
    }
    const uint64_t before = test::allocations();
    rx.drain(sum);
    allocs += test::allocations() - before;
  }
  const uint64_t before = test::allocations();
  test::eventually([&] {
    rx.drain(sum);
    return delivered >= 500;
  });
  allocs += test::allocations() - before;
  EXPECT_EQ(delivered, 500u);
  EXPECT_EQ(allocs, 0u);
}

// Joins on lo: any source by interface name, source-specific by interface index
// (MCAST_JOIN_SOURCE_GROUP) and by interface address (IP_ADD_SOURCE_MEMBERSHIP).
TEST(KernelRxMulticastTest, JoinsGroupsOnLoopbackAndFiltersSources) {
  if (::geteuid() != 0) GTEST_SKIP() << "multicast on lo is run as root only";
  const uint16_t port = free_port();
  KernelRx rx;
  const RxOpenResult r = rx.open(lines_config({{"lo", "239.255.42.1", port, ""},
                                               {"lo", "239.255.42.2", port, "127.0.0.1"},
                                               {"127.0.0.1", "239.255.42.3", port, "127.0.0.1"}}));
  if (r.code != 0) {
    GTEST_SKIP() << "line " << r.line << ": " << r.step << " failed: " << std::strerror(-r.code);
  }
  Sender near("127.0.0.1");
  Sender other("127.0.0.2");
  ASSERT_TRUE(near.multicast_on_lo()) << std::strerror(errno);
  ASSERT_TRUE(other.multicast_on_lo()) << std::strerror(errno);
  for (const char* g : {"239.255.42.1", "239.255.42.2", "239.255.42.3"}) {
    if (const int e = near.send(g, port, std::string("near ") + g); e != 0) {
      GTEST_SKIP() << "multicast send on lo: " << std::strerror(e);
    }
    ASSERT_EQ(other.send(g, port, std::string("other ") + g), 0);
  }
  // A group no line joined reaches none of them.
  ASSERT_EQ(near.send("239.255.42.4", port, "stray"), 0);
  std::vector<Got> got = collect(rx, 4);
  // Whatever else would arrive is on lo already: one more drain finds it.
  rx.drain([&](const uint8_t* p, size_t n, const RecvInfo& info) {
    got.push_back({std::string(reinterpret_cast<const char*>(p), n), info});
  });
  std::vector<std::string> per_line[3];
  for (const Got& g : got) {
    ASSERT_LT(g.info.line, 3);
    per_line[g.info.line].push_back(g.bytes);
    EXPECT_EQ(g.info.group, rx.sockets()[g.info.line].group);
    EXPECT_EQ(g.info.port, port);
    EXPECT_EQ(g.info.source, addr(g.bytes.starts_with("near") ? "127.0.0.1" : "127.0.0.2"));
  }
  EXPECT_EQ(per_line[0], (std::vector<std::string>{"near 239.255.42.1", "other 239.255.42.1"}));
  EXPECT_EQ(per_line[1], (std::vector<std::string>{"near 239.255.42.2"}));
  EXPECT_EQ(per_line[2], (std::vector<std::string>{"near 239.255.42.3"}));
}

}  // namespace
}  // namespace quovix::venues::nasdaq
