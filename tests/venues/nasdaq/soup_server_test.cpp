// The SoupBinTCP server base and the GLIMPSE server, driven by a blocking client written
// here from the packet tables (not the venue's session code).

#include "support/soup_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/glimpse_server.hpp"

namespace {

using quovix::test::GlimpseServer;
using quovix::test::SoupLogin;
using quovix::test::SoupLoginAnswer;
using quovix::test::SoupServer;
using std::chrono::milliseconds;

// Left-justifies a value in a fixed-width field. resize() cuts as well as pads, so an over-long
// value can't shift the fields behind it: field("ab", 6) is "ab" and four blanks.
std::string field(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

// Right-justifies digits, so "1" in width 20 is 19 blanks and the digit. The digits must not be
// longer than the width: the subtraction is unsigned and would wrap.
std::string right(const std::string& digits, std::size_t width) {
  return std::string(width - digits.size(), ' ') + digits;
}

// A packet without its length prefix. The defaulted comparison also works against the optional
// that read() returns; an empty optional equals no packet, so a timeout fails the expectation
// without being dereferenced.
struct Packet {
  char type;
  std::string payload;
  bool operator==(const Packet&) const = default;
};

// Received bytes collect in in_, whatever pieces the stream delivers them in. read() takes whole
// packets off the front and read_bytes() takes a plain count, so a test can switch between the two
// on one connection.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void send_raw(const std::string& b) {
    // MSG_NOSIGNAL turns a send to a closed peer into a failed assertion; otherwise SIGPIPE could
    // end the whole test program. The ASSERT returns from this helper only, so the calling test
    // carries on.
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size());
  }
  void send(char type, const std::string& payload = {}) {
    // The length counts the type byte but not its own two bytes, and goes out high byte first. A
    // login has 6 + 10 + 10 + 20 = 46 payload bytes, hence length 47, or 0x2f.
    const std::size_t len = payload.size() + 1;
    std::string p{static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), type};
    send_raw(p + payload);
  }
  void login(const std::string& user, const std::string& pass, const std::string& session,
             const std::string& sequence) {
    send('L', field(user, 6) + field(pass, 10) + field(session, 10) + right(sequence, 20));
  }

  // The next packet within the limit; none on a timeout or at end of stream (see eof()).
  std::optional<Packet> read(milliseconds limit = milliseconds(3000)) {
    // One deadline covers the whole call, so a packet that trickles in over several recv() calls
    // doesn't extend the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is looked at before the deadline and the end of stream, so packets received
      // ahead of a close are still handed out, one per call.
      if (in_.size() >= 2) {
        const std::size_t len = (static_cast<uint8_t>(in_[0]) << 8) | static_cast<uint8_t>(in_[1]);
        // A zero length never makes a packet. It stays at the front of in_ and holds up everything
        // behind it until read_bytes() removes it.
        if (len >= 1 && in_.size() >= len + 2) {
          // For the bytes 00 03 'S' 'm' '1' the length is 3: the type is at index 2, the payload
          // is the 2 bytes from index 3, and 5 bytes leave the buffer.
          Packet p{in_[2], in_.substr(3, len - 1)};
          in_.erase(0, len + 2);
          return p;
        }
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 || eof_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll both go round again; the deadline check above decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The next packet that is not a Server Heartbeat.
  std::optional<Packet> read_data(milliseconds limit = milliseconds(3000)) {
    for (;;) {
      // The limit applies to each read, so every skipped heartbeat starts it anew. A test that
      // expects silence needs a heartbeat interval longer than its limit.
      auto p = read(limit);
      if (!p || p->type != 'H') return p;
    }
  }
  bool eof() const { return eof_; }
  // Raw bytes still buffered.
  const std::string& pending() const { return in_; }
  // Ignores packet framing. The result is shorter than n if the stream ends or nothing arrives for
  // 3 seconds.
  std::string read_bytes(std::size_t n) {
    while (in_.size() < n && !eof_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      char buf[4096];
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0)
        eof_ = true;
      else
        in_.append(buf, static_cast<std::size_t>(r));
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, out.size());
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

Packet accepted(const std::string& session, uint64_t seq) {
  return {'A', field(session, 10) + right(std::to_string(seq), 20)};
}

TEST(SoupServer, LoginHeartbeatsAndRecordedFields) {
  SoupServer server;
  server.set_heartbeat_interval(milliseconds(100));
  server.start();
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  c.login("ab", "pw", "", "1");
  EXPECT_EQ(c.read(), accepted("SESSION001", 1));
  // Heartbeats keep coming while logged in.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read(milliseconds(1000)), (Packet{'H', ""}));
  c.send('R');
  c.send('R');
  // The client's send returns before the server has necessarily read the packet, so the count is
  // polled for.
  EXPECT_TRUE(quovix::test::eventually([&] { return server.client_heartbeats() == 2; }));
  const std::vector<SoupLogin> logins = server.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].username, "ab");
  EXPECT_EQ(logins[0].password, "pw");
  EXPECT_EQ(logins[0].session, "");
  // The other fields are recorded without their padding; this one keeps all 20 bytes as sent.
  EXPECT_EQ(logins[0].sequence_text, right("1", 20));
  EXPECT_EQ(logins[0].sequence, 1u);
  EXPECT_GE(server.server_heartbeats(), 3u);
}

TEST(SoupServer, HistoryReplaysFromTheRequestedSequence) {
  SoupServer server;
  server.start();
  for (const char* m : {"m1", "m2", "m3"}) server.send_sequenced(m);
  // All three messages must be in the history before the first login, or the replay and the next
  // sequence, 4, would depend on timing.
  ASSERT_TRUE(quovix::test::eventually([&] { return server.history_size() == 3; }));
  struct Case {
    const char* requested;
    uint64_t first;
    std::vector<std::string> expected;
  };
  // A request within the history replays from there. Both 0 and 99 are answered with 4, the next
  // sequence to be sent, and replay nothing.
  const Case cases[] = {
      {"1", 1, {"m1", "m2", "m3"}},
      {"3", 3, {"m3"}},
      {"0", 4, {}},
      {"99", 4, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.requested);
    Client c(server.port());
    c.login("u", "p", "", k.requested);
    EXPECT_EQ(c.read_data(), accepted("SESSION001", k.first));
    for (const std::string& m : k.expected) EXPECT_EQ(c.read_data(), (Packet{'S', m}));
    EXPECT_FALSE(c.read_data(milliseconds(100)).has_value());
  }
  // Numbering goes on across connections: m4 is sequence 4.
  Client c(server.port());
  // Each client above closes at the end of its loop pass; the login waits until the server has
  // noticed all four.
  ASSERT_TRUE(quovix::test::eventually([&] { return server.disconnects() == 4; }));
  c.login("u", "p", "", "3");
  EXPECT_EQ(c.read_data(), accepted("SESSION001", 3));
  EXPECT_EQ(c.read_data(), (Packet{'S', "m3"}));
  server.send_sequenced("m4");
  EXPECT_EQ(c.read_data(), (Packet{'S', "m4"}));
}

class EchoServer : public SoupServer {
 public:
  // Stops the server while this class's members and overrides still exist. Once the base
  // destructor runs, reject is gone and virtual calls no longer reach on_login and on_unsequenced
  // here.
  ~EchoServer() override { stop(); }
  bool reject = false;

 protected:
  SoupLoginAnswer on_login(const SoupLogin& login) override {
    SoupLoginAnswer a;
    a.accept = !reject;
    a.reject_reason = 'S';
    a.session = login.session.empty() ? "" : login.session;
    return a;
  }
  void on_unsequenced(std::string_view payload) override {
    send_sequenced("echo:" + std::string(payload));
  }
};

TEST(SoupServer, UnsequencedDataReachesTheHookAndAnswersInOrder) {
  EchoServer server;
  server.start();
  Client c(server.port());
  c.login("u", "p", "NEWSESS", "1");
  EXPECT_EQ(c.read_data(), accepted("NEWSESS", 1));
  c.send('U', "O1");
  c.send('U', "O2");
  EXPECT_EQ(c.read_data(), (Packet{'S', "echo:O1"}));
  EXPECT_EQ(c.read_data(), (Packet{'S', "echo:O2"}));
  EXPECT_EQ(server.unsequenced(), (std::vector<std::string>{"O1", "O2"}));
  c.send('O');
  // An empty result alone could be a timeout; eof() below shows that the server closed the
  // connection after the logout.
  EXPECT_FALSE(c.read_data().has_value());
  EXPECT_TRUE(c.eof());
  EXPECT_EQ(server.logouts(), 1u);
}

TEST(SoupServer, LoginRejectedThenClosed) {
  EchoServer server;
  server.reject = true;
  server.start();
  Client c(server.port());
  c.login("u", "p", "", "1");
  EXPECT_EQ(c.read_data(), (Packet{'J', "S"}));
  EXPECT_FALSE(c.read_data().has_value());
  EXPECT_TRUE(c.eof());
  EXPECT_EQ(server.logins_accepted(), 0u);
}

TEST(SoupServer, MalformedClientPacketsCloseTheConnection) {
  // The explicit sizes are needed because a string built from a plain literal stops at the first
  // zero byte. The last case is well formed up to its sequence: 1 + 26 + 20 = 47 = 0x2f.
  const std::string cases[] = {
      std::string("\x00\x00", 2),        // length 0
      std::string("\x00\x01R", 3),       // heartbeat before login
      std::string("\x00\x05Lshort", 8),  // short login
      std::string("\x00\x2fL", 3) + std::string(26, ' ') + "        12x4        ",  // bad sequence
  };
  SoupServer server;
  server.start();
  std::size_t n = 0;
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(++n);
    Client c(server.port());
    c.send_raw(bytes);
    EXPECT_FALSE(c.read_data().has_value());
    EXPECT_TRUE(c.eof());
    // The count runs on across the cases, so comparing it with n shows that each bad connection
    // adds exactly one error.
    EXPECT_TRUE(quovix::test::eventually([&] { return server.client_errors() == n; }));
  }
  EXPECT_EQ(server.logins_accepted(), 0u);
}

TEST(SoupServer, QueuedPacketsAndFaultsInOrder) {
  SoupServer server;
  server.set_heartbeat_interval(milliseconds(50));
  server.start();
  Client c(server.port());
  c.login("u", "p", "", "1");
  ASSERT_EQ(c.read_data(), accepted("SESSION001", 1));
  server.send_debug("dbg");
  server.send_unsequenced("u1");
  server.send_sequenced("s1");
  server.send_raw(std::string("\x00\x00", 2));
  server.send_end_of_session();
  EXPECT_EQ(c.read_data(), (Packet{'+', "dbg"}));
  EXPECT_EQ(c.read_data(), (Packet{'U', "u1"}));
  EXPECT_EQ(c.read_data(), (Packet{'S', "s1"}));
  // The raw zero length, read as bytes: no packet framing applies to it.
  while (c.pending().size() < 2) (void)c.read(milliseconds(50));
  // Taking these two bytes off puts the header of the 'Z' packet at the front of in_, where read()
  // can parse it again.
  EXPECT_EQ(c.read_bytes(2), std::string("\x00\x00", 2));
  EXPECT_EQ(c.read_data(), (Packet{'Z', ""}));

  // Stalled: no heartbeats and nothing queued goes out until resumed.
  server.stall();
  server.send_sequenced("s2");
  // Heartbeats already on their way may still arrive; nothing else does.
  int late = 0;
  // Reads until 150 ms pass in silence, three heartbeat intervals. Up to four late heartbeats are
  // let through; a fifth fails the test, which also keeps the loop from running on.
  while (auto p = c.read(milliseconds(150))) {
    EXPECT_EQ(p->type, 'H');
    ASSERT_LT(++late, 5) << "heartbeats go on while stalled";
  }
  EXPECT_FALSE(c.read(milliseconds(300)).has_value());
  server.resume();
  // The stall held s2 back without dropping it.
  EXPECT_EQ(c.read_data(), (Packet{'S', "s2"}));

  server.drop_connection();
  EXPECT_FALSE(c.read_data().has_value());
  EXPECT_TRUE(c.eof());
  EXPECT_TRUE(quovix::test::eventually([&] { return server.disconnects() == 1; }));
}

TEST(SoupServer, StalledConnectionGivesWayToANewOne) {
  SoupServer server;
  server.start();
  server.stall();  // applies to the next connection
  Client first(server.port());
  first.login("u", "p", "", "1");
  EXPECT_FALSE(first.read(milliseconds(300)).has_value());
  Client second(server.port());
  second.login("u", "p", "", "1");
  // Nobody called resume(), yet this login is answered: the stall held the first connection only,
  // and that client is still open here.
  EXPECT_EQ(second.read_data(), accepted("SESSION001", 1));
  EXPECT_EQ(server.connections(), 2u);
}

// The type byte and a 20-byte right-justified number, 21 bytes in all.
std::string end_of_snapshot(const std::string& digits) { return "G" + right(digits, 20); }

TEST(GlimpseServer, SnapshotThenEndThenLogout) {
  GlimpseServer server;
  server.set_snapshot({"R-message", "A-message", "F-message"}, 12345);
  server.start();
  // The second round shows that a logout doesn't use up the snapshot: a new login from 1 gets all
  // of it again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Client c(server.port());
    c.login("nnbclk", "vortmab", "", "1");
    EXPECT_EQ(c.read_data(), accepted("GLIMPSE", 1));
    EXPECT_EQ(c.read_data(), (Packet{'S', "R-message"}));
    EXPECT_EQ(c.read_data(), (Packet{'S', "A-message"}));
    EXPECT_EQ(c.read_data(), (Packet{'S', "F-message"}));
    const auto g = c.read_data();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, (Packet{'S', end_of_snapshot("12345")}));
    EXPECT_EQ(g->payload.size(), 21u);
    c.send('O');
    EXPECT_FALSE(c.read_data().has_value());
    EXPECT_TRUE(c.eof());
  }
  EXPECT_EQ(server.logouts(), 2u);
  EXPECT_EQ(server.snapshots_completed(), 2u);
}

TEST(GlimpseServer, WrongCredentialsAreRejected) {
  GlimpseServer server;
  server.start();
  // Each pair has one wrong half, so the user name and the password are both shown to be checked.
  const std::pair<const char*, const char*> cases[] = {{"nnbclx", "vortmab"}, {"nnbclk", "wrong"}};
  for (const auto& [user, pass] : cases) {
    Client c(server.port());
    c.login(user, pass, "", "1");
    EXPECT_EQ(c.read_data(), (Packet{'J', "A"}));
    EXPECT_FALSE(c.read_data().has_value());
  }
  EXPECT_EQ(server.bad_credentials(), 2u);
}

TEST(GlimpseServer, FaultsApplyOnePerConnection) {
  using Kind = GlimpseServer::Fault::Kind;
  struct Case {
    const char* name;
    GlimpseServer::Fault fault;
    std::vector<Packet> expected;  // after the Login Accepted, or instead of it
    bool ends;                     // the server closes the connection
  };
  const Packet m1{'S', "m1"}, m2{'S', "m2"}, m3{'S', "m3"};
  // The malformed end loses its last byte: 'G', 18 blanks and a single 7 make 20 bytes where 21
  // are due.
  const Case cases[] = {
      {"reject", {Kind::RejectLogin, 0, 'S'}, {{'J', "S"}}, true},
      {"close after 1", {Kind::CloseAfter, 1, 'A'}, {accepted("GLIMPSE", 1), m1}, true},
      {"end of session after 2",
       {Kind::EndOfSessionAfter, 2, 'A'},
       {accepted("GLIMPSE", 1), m1, m2, {'Z', ""}},
       false},
      {"malformed end",
       {Kind::MalformedEnd, 0, 'A'},
       {accepted("GLIMPSE", 1), m1, m2, m3, {'S', end_of_snapshot("77").substr(0, 20)}},
       false},
      {"stall after 1", {Kind::StallAfter, 1, 'A'}, {accepted("GLIMPSE", 1), m1}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GlimpseServer server;
    // Far longer than the 200 ms silence checked below, so heartbeats don't keep restarting that
    // wait.
    server.set_heartbeat_interval(milliseconds(5000));
    server.set_snapshot({"m1", "m2", "m3"}, 77);
    server.add_fault(k.fault);
    server.start();
    {
      // This client's scope ends before the next one connects. Where the fault leaves the
      // connection open, it is the client's destructor that closes it.
      Client c(server.port());
      c.login("nnbclk", "vortmab", "", "1");
      for (const Packet& p : k.expected) EXPECT_EQ(c.read_data(), p);
      EXPECT_FALSE(c.read_data(milliseconds(200)).has_value());
      // Tells a close from mere silence, since the read above comes back empty for both.
      EXPECT_EQ(c.eof(), k.ends);
    }
    // The fault is spent: the next connection gets the whole snapshot from 1.
    Client c(server.port());
    c.login("nnbclk", "vortmab", "", "1");
    EXPECT_EQ(c.read_data(), accepted("GLIMPSE", 1));
    EXPECT_EQ(c.read_data(), m1);
    EXPECT_EQ(c.read_data(), m2);
    EXPECT_EQ(c.read_data(), m3);
    EXPECT_EQ(c.read_data(), (Packet{'S', end_of_snapshot("77")}));
  }
}

}  // namespace
