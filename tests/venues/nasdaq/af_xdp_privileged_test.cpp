// The AF_XDP receiver on a real interface, as root: a veth pair vq0/vq1 between two network
// namespaces of this test's own (the receiver's and the sender's), the program attached in
// generic mode. The test thread enters the receiver's namespace for each test and leaves it
// again; the sender's socket is made in the other one. Where this cannot run (not root, a
// capability or kernel missing, namespaces refused) each test skips with the reason.

#include "venues/nasdaq/af_xdp_rx.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace quovix::venues::nasdaq {
namespace {

constexpr const char* kRecvAddr = "10.77.0.1";
constexpr const char* kSendAddr = "10.77.0.2";
constexpr const char* kGroup = "239.77.0.1";
constexpr uint16_t kPortA = 26400;
constexpr uint16_t kPortB = 26401;
constexpr uint16_t kKernelPort = 26500;

uint32_t avt_addr(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

int avt_run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string avt_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

size_t avt_open_fds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Why the veth tests cannot run here; empty when they can.
std::string avt_gap() {
  if (::geteuid() != 0) return "needs root (network namespaces, XDP, AF_XDP)";
  std::string text;
  std::string release;
  if (AfXdpSystem::system_uname(nullptr, release) != 0) return "uname failed";
  if (check_af_xdp_release(release, text) != 0) return text;
  uint64_t effective = 0;
  if (AfXdpSystem::system_capget(nullptr, effective) != 0) return "capget failed";
  if (check_af_xdp_capabilities(effective, text) != 0) return text;
  if (avt_run("ip -V") != 0) return "no `ip` (iproute2) on this machine";
  return {};
}

class AfXdpVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string gap = avt_gap();
    if (!gap.empty()) GTEST_SKIP() << gap;
    const std::string pid = std::to_string(::getpid());
    ns_recv_ = "quovix-x2-a-" + pid;
    ns_send_ = "quovix-x2-b-" + pid;
    avt_run("ip netns del " + ns_recv_);  // left by a crashed run with the same pid
    avt_run("ip netns del " + ns_send_);
    if (avt_run("ip netns add " + ns_recv_) != 0) {
      GTEST_SKIP() << "`ip netns add " << ns_recv_ << "` refused";
    }
    made_recv_ = true;
    if (avt_run("ip netns add " + ns_send_) != 0) {
      GTEST_SKIP() << "`ip netns add " << ns_send_ << "` refused";
    }
    made_send_ = true;
    const std::string r = "ip -n " + ns_recv_ + " ";
    const std::string s = "ip -n " + ns_send_ + " ";
    const std::string steps[] = {
        "ip link add vq0 netns " + ns_recv_ + " type veth peer name vq1 netns " + ns_send_,
        r + "addr add " + kRecvAddr + "/24 dev vq0",
        s + "addr add " + kSendAddr + "/24 dev vq1",
        r + "link set lo up",
        s + "link set lo up",
        r + "link set vq0 up",
        s + "link set vq1 up",
    };
    for (const std::string& step : steps) {
      if (avt_run(step) != 0) GTEST_SKIP() << "`" << step << "` refused";
    }
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns_recv_).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      GTEST_SKIP() << "cannot enter " << ns_recv_ << ": " << std::strerror(errno);
    }
    ::close(target);
    entered_ = true;
    sender_ = socket_in(ns_send_);
    ASSERT_GE(sender_, 0) << "no socket in " << ns_send_;
    in_addr ifaddr{};
    ifaddr.s_addr = avt_addr(kSendAddr);
    ASSERT_EQ(::setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
  }

  void TearDown() override {
    if (sender_ >= 0) ::close(sender_);
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
    if (made_recv_) avt_run("ip netns del " + ns_recv_);
    if (made_send_) avt_run("ip netns del " + ns_send_);
  }

  // A UDP socket that lives in the named namespace (a socket keeps the namespace it was
  // made in), made on a thread of its own so this thread stays where it is.
  static int socket_in(const std::string& ns) {
    int fd = -1;
    std::thread t([&] {
      const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0) return;
      if (::setns(target, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::close(target);
    });
    t.join();
    return fd;
  }

  void send_to(const char* dest, uint16_t port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = avt_addr(dest);
    ASSERT_EQ(::sendto(sender_, payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }

  static AfXdpConfig config() {
    AfXdpConfig c;
    c.subscriptions = {{"vq0", avt_addr(kRecvAddr), kPortA, 0},
                       {"vq0", avt_addr(kGroup), kPortB, avt_addr(kSendAddr)}};
    c.frame_count = 256;
    c.batch = 16;
    c.mode = XdpMode::Generic;
    return c;
  }

  std::string link_details() { return avt_output("ip -n " + ns_recv_ + " -d link show dev vq0"); }

  std::string ns_recv_, ns_send_;
  bool made_recv_ = false, made_send_ = false, entered_ = false;
  int home_ = -1;
  int sender_ = -1;
};

struct Got {
  std::string payload;
  RecvInfo info;
};

TEST_F(AfXdpVeth, DatagramsFromThePeerArriveWithTheirLine) {
  AfXdpRx rx;
  ASSERT_EQ(rx.open(config()), 0) << rx.error();
  ASSERT_EQ(rx.interfaces().size(), 1u);
  EXPECT_EQ(rx.interfaces()[0].name, "vq0");
  EXPECT_EQ(rx.interfaces()[0].mode, XdpMode::Generic);
  ASSERT_FALSE(rx.sockets().empty());
  EXPECT_EQ(rx.socket_fds().size(), rx.sockets().size());
  EXPECT_EQ(rx.join_fds().size(), 1u);  // only the multicast line joins
  EXPECT_NE(link_details().find("prog/xdp"), std::string::npos) << link_details();

  // A kernel socket on another port of the same address: the program leaves it alone.
  const int kernel = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kKernelPort);
  at.sin_addr.s_addr = avt_addr(kRecvAddr);
  ASSERT_EQ(::bind(kernel, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

  constexpr int kEach = 20;
  for (int i = 0; i < kEach; ++i) {
    send_to(kRecvAddr, kPortA, "A" + std::to_string(i));
    send_to(kGroup, kPortB, "B" + std::to_string(i));
  }
  send_to(kRecvAddr, kKernelPort, "kernel");

  std::vector<Got> got;
  const auto consumer = [&](const uint8_t* p, size_t n, const RecvInfo& info) {
    got.push_back({std::string(reinterpret_cast<const char*>(p), n), info});
  };
  EXPECT_TRUE(test::eventually(
      [&] {
        rx.drain(consumer);
        return got.size() >= 2 * kEach;
      },
      std::chrono::milliseconds(5'000)))
      << got.size() << " datagrams, " << rx.bad_frames() << " bad, " << rx.unmatched()
      << " unmatched";
  ASSERT_EQ(got.size(), size_t{2 * kEach});
  int next[2] = {0, 0};
  for (const Got& g : got) {
    const uint8_t line = g.info.line;
    ASSERT_LT(line, 2);
    EXPECT_EQ(g.payload, std::string(line == 0 ? "A" : "B") + std::to_string(next[line]++));
    EXPECT_EQ(g.info.group, avt_addr(line == 0 ? kRecvAddr : kGroup));
    EXPECT_EQ(g.info.port, line == 0 ? kPortA : kPortB);
    EXPECT_EQ(g.info.source, avt_addr(kSendAddr));
    EXPECT_EQ(g.info.kernel_ns, 0);
    EXPECT_EQ(g.info.hw_ns, 0);
    EXPECT_GT(g.info.wall_ns, 0);
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(rx.datagrams(), uint64_t{2 * kEach});
  EXPECT_EQ(rx.bad_frames(), 0u);

  pollfd pfd{kernel, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5'000), 1) << "the kernel socket got nothing";
  char buf[64];
  const ssize_t n = ::recv(kernel, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "kernel");
  ::close(kernel);

  EXPECT_EQ(rx.refresh_stats(), 0);
  ASSERT_EQ(rx.queue_stats().size(), rx.sockets().size());
  EXPECT_EQ(rx.queue_stats()[0].rx_dropped, 0u);
  EXPECT_EQ(rx.queue_stats()[0].rx_ring_full, 0u);
  EXPECT_EQ(rx.interfaces()[0].fallback, 0u);  // every queue has its socket
}

TEST_F(AfXdpVeth, SecondReceiverOnTheInterfaceIsRefused) {
  AfXdpRx first;
  ASSERT_EQ(first.open(config()), 0) << first.error();
  const size_t fds = avt_open_fds();
  AfXdpRx second;
  AfXdpConfig auto_mode = config();
  auto_mode.mode = XdpMode::Auto;
  for (const AfXdpConfig& c : {config(), auto_mode}) {
    EXPECT_EQ(second.open(c), -EBUSY);
    EXPECT_EQ(second.error(),
              "af_xdp vq0: the interface already has an XDP program (see `ip link show dev vq0`)");
    EXPECT_EQ(avt_open_fds(), fds);
  }
  // The refused one took nothing from the first.
  send_to(kRecvAddr, kPortA, "still");
  std::string got;
  EXPECT_TRUE(test::eventually(
      [&] {
        first.drain([&](const uint8_t* p, size_t n, const RecvInfo&) {
          got.assign(reinterpret_cast<const char*>(p), n);
        });
        return !got.empty();
      },
      std::chrono::milliseconds(5'000)));
  EXPECT_EQ(got, "still");
}

TEST_F(AfXdpVeth, CloseLeavesNoProgramAndNoDescriptor) {
  const size_t fds = avt_open_fds();
  AfXdpRx rx;
  ASSERT_EQ(rx.open(config()), 0) << rx.error();
  EXPECT_GT(avt_open_fds(), fds);
  EXPECT_NE(link_details().find("prog/xdp"), std::string::npos);
  rx.close();
  EXPECT_EQ(link_details().find("prog/xdp"), std::string::npos) << link_details();
  EXPECT_EQ(avt_open_fds(), fds);
  EXPECT_TRUE(rx.sockets().empty());
  EXPECT_TRUE(rx.interfaces().empty());

  // Opening again works (nothing was left holding the interface), and a failed open
  // releases what it made: a subscription on an unknown interface after vq0.
  // The kernel lets go of a queue's binding in deferred work after the socket closes, so a
  // bind straight after a close may still find the queue busy for a moment.
  EXPECT_TRUE(test::eventually([&] { return rx.open(config()) == 0; },
                               std::chrono::milliseconds(5'000)))
      << rx.error();
  AfXdpConfig bad = config();
  bad.subscriptions.push_back({"quovix-none0", avt_addr(kRecvAddr), 1, 0});
  EXPECT_EQ(rx.open(bad), -ENODEV);
  EXPECT_EQ(rx.error(), "af_xdp: no interface quovix-none0");
  EXPECT_EQ(link_details().find("prog/xdp"), std::string::npos);
  EXPECT_EQ(avt_open_fds(), fds);
}

TEST_F(AfXdpVeth, NativeOnVethOrGenericUnderAuto) {
  // veth has native XDP; its AF_XDP zero-copy is refused, so auto ends in native_copy (or
  // generic where the driver lacks native XDP). The failed modes' reasons are dropped.
  AfXdpRx rx;
  AfXdpConfig c = config();
  c.mode = XdpMode::Auto;
  ASSERT_EQ(rx.open(c), 0) << rx.error();
  ASSERT_EQ(rx.interfaces().size(), 1u);
  const XdpMode mode = rx.interfaces()[0].mode;
  EXPECT_TRUE(mode == XdpMode::NativeCopy || mode == XdpMode::Generic) << xdp_mode_word(mode);
  std::printf("auto on veth ended in %s\n", std::string(xdp_mode_word(mode)).c_str());
  EXPECT_TRUE(rx.error().empty());
  send_to(kRecvAddr, kPortA, "auto");
  size_t got = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        got += rx.drain([](const uint8_t*, size_t, const RecvInfo&) {});
        return got > 0;
      },
      std::chrono::milliseconds(5'000)));
}

}  // namespace
}  // namespace quovix::venues::nasdaq
