// The MoldUDP64 publisher and re-request server of the tests, read back through KernelRx
// (and a plain socket for the re-requests) and an independent packet reader here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/mold_publisher.hpp"
#include "support/rerequest_server.hpp"
#include "venues/nasdaq/kernel_rx.hpp"

namespace quovix::test {
namespace {

using venues::nasdaq::KernelRx;
using venues::nasdaq::KernelRxConfig;
using venues::nasdaq::RecvInfo;
using venues::nasdaq::RxLine;
using namespace std::chrono_literals;

// Takes two hex digits per output byte, so "2a00" gives the bytes 42 and 0. A trailing odd digit
// is ignored, and std::stoi throws on a pair that does not start as a hex number.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Folds the bytes in most significant first: 0x01 then 0x02 gives 1 * 256 + 2 = 258. The cast to
// unsigned char matters because a negative char would sign-extend and set all the higher bits.
// Bounds are the caller's job.
uint64_t be(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A packet as read here, from the documented layout.
struct Packet {
  std::string session;
  uint64_t sequence = 0;
  uint16_t count = 0;
  std::vector<std::string> messages;
  bool well_formed = false;
  // read_packet leaves this and the arrival time at zero; Rig::drain fills both in from the
  // RecvInfo. Packets read by Requester keep the zeros.
  int line = 0;
  int64_t kernel_ns = 0;  // arrival
};

// Each early return hands back what was parsed so far with well_formed still false, so a packet
// cut in its third message still shows the first two.
Packet read_packet(const std::string& d) {
  Packet p;
  // Anything shorter than the 20-byte header keeps an empty session, which the tests use to tell
  // raw bytes from real packets.
  if (d.size() < 20) return p;
  p.session = d.substr(0, 10);
  p.sequence = be(d, 10, 8);
  p.count = static_cast<uint16_t>(be(d, 18, 2));
  // Counts 0 and 0xFFFF mark a heartbeat and the end of session. Neither carries message blocks,
  // so the header must be the whole datagram; without this branch 0xFFFF would be read as 65,535
  // messages.
  if (p.count == 0 || p.count == 0xFFFF) {
    p.well_formed = d.size() == 20;
    return p;
  }
  size_t at = 20;
  for (uint16_t i = 0; i < p.count; ++i) {
    // Checked before the length field is read, and again below before the body is taken, so
    // neither read can run past the datagram.
    if (at + 2 > d.size()) return p;
    const size_t len = be(d, at, 2);
    if (at + 2 + len > d.size()) return p;
    p.messages.push_back(d.substr(at + 2, len));
    at += 2 + len;
  }
  // Bytes left over after the last announced message also make the packet malformed.
  p.well_formed = at == d.size();
  return p;
}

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

// Lines A and B as KernelRx receives them, and the publisher sending to them.
struct Rig {
  uint16_t port = free_port();
  KernelRx rx;
  std::vector<Packet> got;

  void open(const std::string& a = "127.0.0.1", const std::string& b = "127.0.0.2",
            const std::string& interface = "") {
    KernelRxConfig c;
    // The position in this list is the line number seen later in Packet::line: A is 0 and B is 1.
    c.lines = {RxLine{interface, a, port, ""}, RxLine{interface, b, port, ""}};
    const auto r = rx.open(c);
    ASSERT_EQ(r.code, 0) << r.step << ": " << std::strerror(-r.code);
    ASSERT_TRUE(stamps_on());
  }
  // The kernel turns receive stamping on asynchronously after the first socket asks for it:
  // probe line A with a plain socket until a datagram comes stamped, dropping the probes.
  bool stamps_on() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = rx.sockets()[0].group;
    // Every round sends a fresh probe, since one that arrived unstamped cannot gain a stamp later.
    // The inner wait drains until something arrives or a second passes, and the outer one repeats
    // until a stamp is seen.
    const bool on = eventually([&] {
      ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      bool stamped = false;
      eventually(
          [&] {
            size_t n = 0;
            // Drains rx directly instead of through Rig::drain, so that probes never land in `got`
            // and upset the packet counts of the tests.
            rx.drain([&](const uint8_t*, size_t, const RecvInfo& info) {
              ++n;
              stamped = stamped || info.kernel_ns != 0;
            });
            return n != 0;
          },
          std::chrono::milliseconds(1000));
      return stamped;
    });
    ::close(fd);
    return on;
  }
  // With the default of one message per packet, packet index n carries sequence n + 1, which the
  // fault script test relies on.
  MoldPublisherConfig config(size_t per_packet = 1) const {
    MoldPublisherConfig c;
    c.line_a = {"127.0.0.1", port};
    c.line_b = {"127.0.0.2", port};
    c.messages_per_packet = per_packet;
    return c;
  }
  void drain() {
    rx.drain([&](const uint8_t* p, size_t n, const RecvInfo& info) {
      // The bytes are copied before parsing, so a stored Packet holds no pointer into the
      // receiver's buffer.
      Packet pk = read_packet(std::string(reinterpret_cast<const char*>(p), n));
      pk.line = info.line;
      pk.kernel_ns = info.kernel_ns;
      got.push_back(std::move(pk));
    });
  }
  // Counts packets of both lines together, and everything since `got` was last cleared. It is a
  // lower bound: a drain may bring in more than n, so tests that need an exact number check the
  // size as well.
  bool wait_for(size_t n) {
    return eventually([&] {
      drain();
      return got.size() >= n;
    });
  }
  // Keeps arrival order and duplicates, so drops, repeats and reordering can all be read off the
  // result.
  std::vector<uint64_t> sequences(int line) const {
    std::vector<uint64_t> out;
    for (const Packet& p : got) {
      if (p.line == line) out.push_back(p.sequence);
    }
    return out;
  }
};

// Gives "A0mmmm", "A1mmmm" and so on. The size must be at least 2 because the first two characters
// are overwritten, and the digit wraps, so messages 0 and 10 would be equal.
std::vector<std::string> messages(int n, size_t size = 6) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string m(size, 'm');
    m[0] = 'A';
    m[1] = static_cast<char>('0' + i % 10);
    out.push_back(m);
  }
  return out;
}

// The first case is 27 bytes long: 20 of header, 2 + 3 for "abc" and 2 + 0 for the empty message,
// which still takes a length field. The eight sequence bytes all differ, so a slip in byte order
// would show.
TEST(MoldPacketTest, BuildsTheDocumentedBytes) {
  // python3: struct.pack('>10sQH', b'NASDAQ01  ', 0x0102030405060708, 2)
  //          + struct.pack('>H', 3) + b'abc' + struct.pack('>H', 0)
  EXPECT_EQ(mold_packet("NASDAQ01", 0x0102030405060708, {"abc", ""}),
            unhex("4e4153444151303120200102030405060708000200036162630000"));
  // python3: struct.pack('>10sQH', b'NASDAQ01  ', 42, 0) and (..., 42, 0xFFFF)
  EXPECT_EQ(mold_header_only("NASDAQ01", 42, mold::kHeartbeat),
            unhex("4e415344415130312020000000000000002a0000"));
  EXPECT_EQ(mold_header_only("NASDAQ01", 42, mold::kEndOfSession),
            unhex("4e415344415130312020000000000000002affff"));
  // A session name over ten characters is cut to its first ten, while a shorter one is padded with
  // spaces.
  EXPECT_EQ(mold_session("LONGER_THAN_TEN"), "LONGER_THA");
}

TEST(MoldPublisherTest, GroupsMessagesPerPacketOnBothLinesAndKeepsHistory) {
  Rig rig;
  rig.open();
  MoldPublisher pub(rig.config(3));
  const std::vector<std::string> sent = messages(7);
  EXPECT_EQ(pub.publish(sent), 1u);
  // Seven messages in threes make packets starting at 1, 4 and 7, the last with a single message;
  // three packets on two lines are 6 datagrams.
  ASSERT_TRUE(rig.wait_for(6));
  EXPECT_EQ(rig.sequences(0), (std::vector<uint64_t>{1, 4, 7}));
  EXPECT_EQ(rig.sequences(1), (std::vector<uint64_t>{1, 4, 7}));
  std::vector<std::string> on_a;
  for (const Packet& p : rig.got) {
    EXPECT_TRUE(p.well_formed);
    EXPECT_EQ(p.session, "TESTSESS01");
    EXPECT_EQ(p.count, p.messages.size());
    if (p.line == 0) on_a.insert(on_a.end(), p.messages.begin(), p.messages.end());
  }
  EXPECT_EQ(on_a, sent);
  EXPECT_EQ(pub.next_sequence(), 8u);
  // The arguments are a first sequence and a count. A range reaching past the end is clipped, so
  // 10 from sequence 6 gives just 6 and 7, and one starting at the next sequence is empty.
  EXPECT_EQ(pub.history()->range(2, 3), (std::vector<std::string>{sent[1], sent[2], sent[3]}));
  EXPECT_EQ(pub.history()->range(6, 10), (std::vector<std::string>{sent[5], sent[6]}));
  EXPECT_TRUE(pub.history()->range(8, 1).empty());
  EXPECT_EQ(pub.datagrams_sent(0), 3u);
  EXPECT_EQ(pub.datagrams_sent(1), 3u);
  EXPECT_EQ(pub.send_errors(), 0u);
}

TEST(MoldPublisherTest, ScriptedFaultsPerPacket) {
  Rig rig;
  rig.open();
  MoldPublisher pub(rig.config());
  // The first argument is the zero-based packet index. The faults balance out: 7 packets on two
  // lines are 14, less one drop on each line, plus one duplicate on each line, is 14 again.
  pub.script(0, {.drop_a = true});
  pub.script(1, {.drop_b = true});
  pub.script(2, {.duplicate = true});
  pub.script(3, {.reorder = true});
  pub.script(5, {.delay_b = 40ms});
  pub.publish(messages(7));
  ASSERT_TRUE(pub.wait_idle());
  ASSERT_TRUE(rig.wait_for(14));
  // Picks up anything beyond the 14 expected, so a surplus datagram would show in the sequence
  // lists below.
  rig.drain();
  // Packet n carries sequence n + 1; packet 3 leaves right after packet 4.
  EXPECT_EQ(rig.sequences(0), (std::vector<uint64_t>{2, 3, 3, 5, 4, 6, 7}));
  // B lacks sequence 2 where A lacks 1, and the 40 ms delay of packet 5 lets sequence 7 overtake 6
  // on this line only.
  EXPECT_EQ(rig.sequences(1), (std::vector<uint64_t>{1, 3, 3, 5, 4, 7, 6}));
  int64_t a6 = 0;
  int64_t b6 = 0;
  for (const Packet& p : rig.got) {
    if (p.sequence == 6) (p.line == 0 ? a6 : b6) = p.kernel_ns;
  }
  // A missing stamp on A would leave 0 here, and the difference below would then pass whatever the
  // real delay was.
  ASSERT_NE(a6, 0);
  EXPECT_GE(b6 - a6, 40'000'000);
}

TEST(MoldPublisherTest, HeartbeatsEndOfSessionRawAndRestart) {
  Rig rig;
  rig.open();
  MoldPublisherConfig c = rig.config();
  c.session = "S1";
  MoldPublisher pub(c);
  pub.publish(messages(2));
  pub.heartbeat();
  pub.end_of_session();
  pub.send_raw(1, "short");
  ASSERT_TRUE(rig.wait_for(9));  // 4 on A, and the raw bytes too on B
  // Two messages, a heartbeat and an end of session make 4 datagrams per line, plus the raw one on
  // B: 9. Heartbeat and end of session both carry 3, the next sequence, without using it up.
  ASSERT_EQ(rig.got.size(), 9u);
  std::vector<std::pair<uint64_t, uint16_t>> on_b;
  for (const Packet& p : rig.got) {
    if (p.line == 1 && p.session.size() == 10) on_b.emplace_back(p.sequence, p.count);
  }
  EXPECT_EQ(on_b,
            (std::vector<std::pair<uint64_t, uint16_t>>{{1, 1}, {2, 1}, {3, 0}, {3, 0xFFFF}}));
  EXPECT_FALSE(rig.got.back().well_formed);  // the raw 5 bytes
  EXPECT_EQ(rig.got.back().line, 1);

  // wait_for counts from the start of `got`, so the old packets must go before waiting for the two
  // of the new session.
  rig.got.clear();
  pub.restart_session("S2", 100);
  pub.publish(messages(1));
  ASSERT_TRUE(rig.wait_for(2));
  EXPECT_EQ(rig.got[0].session, "S2        ");
  EXPECT_EQ(rig.got[0].sequence, 100u);
  // Sequences 1 and 2 of the old session can no longer be fetched after the restart.
  EXPECT_EQ(pub.history()->range(1, 5).size(), 0u);
}

TEST(MoldPublisherTest, PeriodicHeartbeatsCarryTheNextSequence) {
  Rig rig;
  rig.open();
  MoldPublisherConfig c = rig.config();
  c.heartbeat_interval = 5ms;
  MoldPublisher pub(c);
  pub.publish(messages(3));
  // Three messages on two lines are 6 datagrams, so reaching 10 means at least 4 heartbeats, the
  // number checked at the end.
  ASSERT_TRUE(rig.wait_for(3 * 2 + 2 * 2));
  pub.stop();
  size_t heartbeats = 0;
  for (const Packet& p : rig.got) {
    if (p.count != 0) continue;
    ++heartbeats;
    EXPECT_TRUE(p.well_formed);
    // One may have left before the messages.
    EXPECT_TRUE(p.sequence == 4 || p.sequence == 1) << p.sequence;
  }
  EXPECT_GE(heartbeats, 4u);
}

TEST(MoldPublisherTest, MulticastLinesOnLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "multicast on lo is run as root only";
  Rig rig;
  KernelRxConfig rc;
  rc.lines = {RxLine{"lo", "239.255.44.1", rig.port, ""},
              RxLine{"lo", "239.255.44.2", rig.port, "127.0.0.1"}};
  // Opens the receiver directly instead of through Rig::open, so that a host without usable
  // multicast on lo skips the test instead of failing it. No stamp is probed for, and none is
  // checked here.
  const auto r = rig.rx.open(rc);
  if (r.code != 0) GTEST_SKIP() << r.step << " failed: " << std::strerror(-r.code);
  MoldPublisherConfig c = rig.config(2);
  c.line_a = {"239.255.44.1", rig.port};
  c.line_b = {"239.255.44.2", rig.port};
  MoldPublisher pub(c);
  pub.publish(messages(4));
  if (pub.send_errors() != 0) GTEST_SKIP() << "multicast send on lo refused";
  // Four messages in pairs make packets at sequences 1 and 3 on each line.
  ASSERT_TRUE(rig.wait_for(4));
  EXPECT_EQ(rig.sequences(0), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(rig.sequences(1), (std::vector<uint64_t>{1, 3}));
}

// ---- re-request server ----

struct Requester {
  // The socket is not bound explicitly; the first send gives it a port, and replies come back to
  // that port.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t server_port;
  explicit Requester(uint16_t port) : server_port(port) {}
  ~Requester() { ::close(fd); }

  void ask(const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  // Replies until the server has seen `seen` requests and nothing came for 50 ms.
  std::vector<Packet> replies(const RerequestServer& server, uint64_t seen) const {
    std::vector<Packet> out;
    // Waiting for the server's counters first keeps the 50 ms of silence from running out before
    // the request was even handled. `seen` is a running total over the server's life, with bad
    // requests included.
    EXPECT_TRUE(eventually([&] { return server.requests() + server.bad_requests() >= seen; }));
    // Larger than any UDP payload, so recv never cuts a reply short.
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      out.push_back(read_packet(std::string(buf, static_cast<size_t>(n))));
    }
    return out;
  }
};

// The session must already be ten characters long, as nothing is padded here. Sequence and count
// follow most significant byte first, so a count of 4 becomes the bytes 0 and 4.
std::string request(const std::string& session10, uint64_t sequence, uint16_t count) {
  std::string r = session10;
  for (int i = 7; i >= 0; --i) r.push_back(static_cast<char>(sequence >> (8 * i)));
  r.push_back(static_cast<char>(count >> 8));
  r.push_back(static_cast<char>(count));
  return r;
}

TEST(RerequestServerTest, RequestBytesMatchTheDocumentedLayout) {
  // python3: struct.pack('>10sQH', b'TESTSESS01', 3, 4)
  EXPECT_EQ(request("TESTSESS01", 3, 4), unhex("5445535453455353303100000000000000030004"));
}

TEST(RerequestServerTest, AnswersFromHistoryFullyPartlyOrNot) {
  MoldPublisher pub(MoldPublisherConfig{});  // no lines: history only
  const std::vector<std::string> sent = messages(10);
  pub.publish(sent);
  RerequestServer server(pub.history());
  Requester req(server.port());
  struct Case {
    const char* name;
    RerequestMode mode;
    uint64_t k;
    uint64_t sequence;
    uint16_t count;
    uint64_t first;  // first sequence answered, 0 when none
    size_t answered;
  };
  // The history holds sequences 1 to 10. Asking for 5 from 9 therefore yields 9 and 10, a partial
  // limit of 9 on a count of 3 yields all 3, and starting at 11 yields no datagram at all, not an
  // empty packet.
  const Case cases[] = {
      {"full", RerequestMode::full, 0, 3, 4, 3, 4},
      {"partly", RerequestMode::partial, 2, 3, 4, 3, 2},
      {"partly, k above count", RerequestMode::partial, 9, 5, 3, 5, 3},
      {"not at all", RerequestMode::none, 0, 3, 4, 0, 0},
      {"past the end", RerequestMode::full, 0, 9, 5, 9, 2},
      {"beyond the history", RerequestMode::full, 0, 11, 5, 0, 0},
  };
  uint64_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_mode(c.mode, c.k);
    req.ask(request("TESTSESS01", c.sequence, c.count));
    const std::vector<Packet> replies = req.replies(server, ++seen);
    // A request counts even when the mode or the history leaves it unanswered.
    EXPECT_EQ(server.requests(), seen);
    std::vector<std::string> got;
    for (const Packet& p : replies) {
      EXPECT_TRUE(p.well_formed);
      EXPECT_EQ(p.session, "TESTSESS01");
      got.insert(got.end(), p.messages.begin(), p.messages.end());
    }
    ASSERT_EQ(got.size(), c.answered);
    // Leaves before replies.front(), which must not be called on an empty vector.
    if (c.answered == 0) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    EXPECT_EQ(replies.front().sequence, c.first);
    // Sequences start at 1 and the vector at 0, so sequence 3 is sent[2].
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[c.first - 1 + i]);
  }
  const std::vector<MoldRequest> log = server.request_log();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[1].sequence, 3u);
  EXPECT_EQ(log[1].count, 4u);
}

TEST(RerequestServerTest, SplitsLongRepliesAndIgnoresBadRequests) {
  MoldPublisher pub(MoldPublisherConfig{});
  const std::vector<std::string> sent = messages(10, 300);
  pub.publish(sent);
  // The second argument caps a reply datagram at 1,000 bytes. Three messages take 20 + 3 * 302 =
  // 926 and a fourth would make 1,228, so ten messages go out as 3, 3, 3 and 1.
  RerequestServer server(pub.history(), 1000);
  Requester req(server.port());
  req.ask(request("TESTSESS01", 1, 10));
  const std::vector<Packet> replies = req.replies(server, 1);
  // 3 messages of 302 bytes fit behind a 20-byte header in 1,000 bytes.
  ASSERT_EQ(replies.size(), 4u);
  // Starting each packet where the previous one ended proves there is no gap or overlap; 1 + 10
  // messages ends at 11.
  uint64_t next = 1;
  for (const Packet& p : replies) {
    EXPECT_EQ(p.sequence, next);
    next += p.count;
    for (size_t i = 0; i < p.messages.size(); ++i) {
      EXPECT_EQ(p.messages[i], sent[p.sequence - 1 + i]);
    }
  }
  EXPECT_EQ(next, 11u);
  EXPECT_EQ(server.replies_sent(), 4u);

  // One byte too short, then a foreign session, then one byte too long: each counts as bad and
  // gets no reply.
  req.ask(request("TESTSESS01", 1, 1).substr(0, 19));
  req.ask(request("OTHERSESS1", 1, 1));
  req.ask(request("TESTSESS01", 1, 1) + "x");
  // The total of 4 is the one good request from above plus these three bad ones.
  EXPECT_TRUE(req.replies(server, 4).empty());
  EXPECT_EQ(server.bad_requests(), 3u);
  EXPECT_EQ(server.requests(), 1u);
  server.stop();
  // Stopping a server that has already stopped must be harmless.
  server.stop();
}

}  // namespace
}  // namespace quovix::test
