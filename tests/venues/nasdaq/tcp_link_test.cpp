// TcpLink over a real reactor on loopback (epoll and, where usable, io_uring): connect and
// completion, received data split across reads, the send queue under a peer that does not
// read, the close codes, reoffer, and shutdown_for_kill from another thread. Last, a
// SoupBinTCP session over the link against the GLIMPSE server.

#include "venues/nasdaq/tcp_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/glimpse_server.hpp"
#include "venues/nasdaq/soup_session.hpp"

namespace {

using namespace quovix::venues::nasdaq;
using quovix::net::Reactor;
using quovix::net::ReactorBackend;
using quovix::test::pump_until;

// An empty result means the tests can run. For io_uring there are two hurdles: building the
// reactor may throw, and io_uring_usable may still say no afterwards. epoll is never skipped.
std::string skip_reason(ReactorBackend b) {
  if (b != ReactorBackend::io_uring) return {};
  try {
    Reactor r(b);
  } catch (const std::exception& e) {
    return std::string("io_uring is not usable here: ") + e.what();
  }
  if (!Reactor::io_uring_usable()) return "io_uring is not usable here";
  return {};
}

// A plain listener on 127.0.0.1; accepted sockets are blocking.
class Listener {
 public:
  explicit Listener(int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, because accepted sockets take their receive buffer size from the
    // listener. A small one makes a peer that does not read push back soon.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Tests can
    // then run side by side without a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  quovix::net::Endpoint endpoint() const { return *quovix::net::parse_address("127.0.0.1", port_); }
  // Non-blocking try; the peer socket once accepted.
  int peer() {
    // The poll with no timeout comes first because accept4 would block on this listener. Until a
    // connection is waiting the result is -1, so callers repeat the call; after that the same peer
    // is returned.
    if (peer_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return peer_;
  }
  // Needs a peer that was already accepted. MSG_NOSIGNAL turns a write to a closed connection into
  // an error, where SIGPIPE would end the test program.
  void write(const std::string& b) { ASSERT_EQ(::send(peer_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
  // Whatever is readable now.
  std::string read_now() {
    std::string out;
    char buf[65536];
    for (;;) {
      // The accepted socket is blocking, hence MSG_DONTWAIT. No data yet, end of stream and an
      // error all end the loop, so an empty result does not tell them apart.
      const ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close_peer() {
    ::close(peer_);
    // Keeps the destructor from closing the same descriptor number a second time, when it might
    // belong to another socket.
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Consumes whole length-prefixed packets unless told otherwise.
struct Handler : TcpLinkHandler {
  TcpLink* link = nullptr;
  int connected = 0;
  std::vector<int> closes;
  std::vector<std::string> offers;
  std::string consumed;
  bool refuse = false;
  // These two hooks let a test act on the link from inside a callback. They are checked before use
  // because calling an empty std::function throws.
  std::function<void()> after_connect;
  std::function<void()> during_data;

  void on_connected() override {
    ++connected;
    if (after_connect) after_connect();
  }
  std::size_t on_data(const uint8_t* b, std::size_t n) override {
    // Records the whole offer, including bytes that are not consumed, so a test can see that a
    // kept tail comes back at the front.
    offers.emplace_back(reinterpret_cast<const char*>(b), n);
    if (during_data) during_data();
    if (refuse) return 0;
    std::size_t pos = 0;
    // Stops at the first incomplete packet. With packet("first") and 5 bytes of a 15-byte packet
    // on hand, it takes 7, reads a length of 13, finds 5 < 15 and returns 7.
    while (n - pos >= 2) {
      const std::size_t len = (static_cast<std::size_t>(b[pos]) << 8) | b[pos + 1];
      if (n - pos < len + 2) break;
      pos += len + 2;
    }
    consumed.append(reinterpret_cast<const char*>(b), pos);
    return pos;
  }
  void on_close(int code) override { closes.push_back(code); }
};

std::string packet(const std::string& body) {
  const std::size_t len = body.size();
  return std::string{static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)} + body;
}

// The step of 7 runs through all 26 letters before repeating, and the seed shifts the start.
// Neighbouring blocks with different seeds therefore differ, which exposes swapped blocks.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

bool send_str(TcpLink& link, const std::string& s) {
  return link.send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class TcpLinkTest : public ::testing::TestWithParam<ReactorBackend> {
 protected:
  void SetUp() override {
    const std::string why = skip_reason(GetParam());
    // GTEST_SKIP returns from here before the reactor is built, and the test body is then not run,
    // so no test sees a null reactor_.
    if (!why.empty()) GTEST_SKIP() << why;
    reactor_ = std::make_unique<Reactor>(GetParam());
  }
  // Connects link and accepts the peer.
  void open(TcpLink& link, Handler& h, Listener& l) {
    h.link = &link;
    ASSERT_TRUE(link.connect(*reactor_, l.endpoint()));
    // Waits for both ends: the link may report its connection before the peer is accepted, and the
    // tests write through that peer straight away. The handler must be fresh, since the count has
    // to be exactly 1.
    ASSERT_TRUE(pump_until(*reactor_, [&] { return h.connected == 1 && l.peer() >= 0; }));
  }
  std::unique_ptr<Reactor> reactor_;
};

TEST_P(TcpLinkTest, ConnectsAndHandsSplitDataWithTheTailKept) {
  Listener l;
  Handler h;
  TcpLink link(h);
  const uint64_t gen0 = link.generation();
  open(link, h, l);
  EXPECT_TRUE(link.connected());
  // The generation moves once per connect, and the later tests show that it moves on close too.
  EXPECT_EQ(link.generation(), gen0 + 1);
  EXPECT_TRUE(h.closes.empty());
  EXPECT_FALSE(link.write_interest()) << "write interest stays on only while bytes are queued";

  const std::string p1 = packet("first"), p2 = packet("second-packet");
  // Five bytes of p2 are its 2-byte length and 3 bytes of body, so the link knows the size but
  // cannot complete the packet.
  l.write(p1 + p2.substr(0, 5));
  ASSERT_TRUE(pump_until(*reactor_, [&] { return link.held() == 5; }));
  EXPECT_EQ(h.consumed, p1);
  l.write(p2.substr(5));
  ASSERT_TRUE(pump_until(*reactor_, [&] { return link.held() == 0; }));
  EXPECT_EQ(h.consumed, p1 + p2);
  // The second offer starts with the kept tail.
  EXPECT_EQ(h.offers.back(), p2);
}

TEST_P(TcpLinkTest, SendWritesAtOnceAndHoldingQueuesUntilFlush) {
  Listener l;
  Handler h;
  TcpLink link(h);
  open(link, h, l);
  ASSERT_TRUE(send_str(link, "direct"));
  EXPECT_EQ(link.queued(), 0u);
  std::string got;
  // Adds up what arrives, because TCP may hand over the text in several pieces.
  ASSERT_TRUE(quovix::test::eventually([&] { return (got += l.read_now()) == "direct"; }));

  link.set_holding(true);
  ASSERT_TRUE(send_str(link, "one,"));
  ASSERT_TRUE(send_str(link, "two"));
  // 4 bytes of "one," and 3 of "two". Write interest stays off although bytes are queued: while
  // holding, the reactor must not send them by itself.
  EXPECT_EQ(link.queued(), 7u);
  EXPECT_FALSE(link.write_interest());
  // The condition is never true, so the reactor runs for the full 50 ms and has every chance to
  // send the held bytes too early.
  pump_until(*reactor_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(l.read_now(), "");
  link.set_holding(false);
  ASSERT_TRUE(link.flush());
  EXPECT_EQ(link.queued(), 0u);
  got.clear();
  ASSERT_TRUE(quovix::test::eventually([&] { return (got += l.read_now()) == "one,two"; }));
}

TEST_P(TcpLinkTest, PartialWriteQueuesTheRestAndDeliversEachByteOnce) {
  Listener l(4096);
  Handler h;
  TcpLink link(h);
  open(link, h, l);
  // A small send buffer here and a small receive buffer on the listener let the socket fill up
  // soon. Nobody reads until the loop below is done.
  const int small = 4096;
  ::setsockopt(link.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string expected;
  int i = 0;
  // Stops at the first send that leaves something queued. The cap of 500 blocks, about 8 MB, ends
  // the test with a clear message if the socket never fills.
  while (link.queued() == 0 && i < 500) {
    const std::string p = pattern(16384, i++);
    ASSERT_TRUE(send_str(link, p));
    expected += p;
  }
  ASSERT_GT(link.queued(), 0u) << "the socket never pushed back";
  EXPECT_TRUE(link.write_interest());
  // Behind a queue, a send only appends.
  const std::string tail = pattern(1000, 99);
  // Even if the socket has room again, new bytes must go behind the queue, or they would overtake
  // older ones. The growth by exactly the tail's size shows that nothing was written directly.
  const std::size_t before = link.queued();
  ASSERT_TRUE(send_str(link, tail));
  EXPECT_EQ(link.queued(), before + tail.size());
  expected += tail;

  std::string got;
  // Reading makes room at the peer, and the reactor uses it to drain the queue. Both conditions
  // are needed: all bytes received, and nothing left on the link's side.
  ASSERT_TRUE(pump_until(*reactor_, [&] {
    got += l.read_now();
    return got.size() >= expected.size() && link.queued() == 0;
  }));
  EXPECT_EQ(got.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two very large strings.
  EXPECT_TRUE(got == expected) << "bytes lost, repeated or reordered";
  EXPECT_FALSE(link.write_interest());
  EXPECT_TRUE(h.closes.empty());
}

TEST_P(TcpLinkTest, PacketThatDoesNotFitTheQueueCloses105) {
  Listener l(4096);
  Handler h;
  // The last argument bounds the send queue. The loop's 8192-byte blocks fit even when nothing is
  // written, so the queue cannot overflow there.
  TcpLink link(h, 65536, 32768);
  open(link, h, l);
  const int small = 4096;
  ::setsockopt(link.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  for (int i = 0; i < 500 && link.queued() == 0; ++i) ASSERT_TRUE(send_str(link, pattern(8192, i)));
  ASSERT_GT(link.queued(), 0u);
  const uint64_t gen = link.generation();
  // At least one byte is queued, so 32768 more cannot fit in 32768. The link closes instead of
  // sending part of a packet, and on_close has run by the time send returns: nothing pumps the
  // reactor before the check.
  EXPECT_FALSE(send_str(link, pattern(32768, 1)));
  EXPECT_EQ(h.closes, std::vector<int>{kLinkNoBuffer});
  EXPECT_EQ(link.fd(), -1);
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.generation(), gen + 1);
  EXPECT_FALSE(send_str(link, "x")) << "not connected any more";
}

TEST_P(TcpLinkTest, FullReceiveBufferCloses105) {
  Listener l;
  Handler h;
  // With every offer refused nothing leaves the receive buffer. 8192 bytes cannot fit in 4096, so
  // the link must close rather than wait for space that will not come.
  h.refuse = true;
  TcpLink link(h, 4096, 4096);
  open(link, h, l);
  l.write(pattern(8192, 3));
  ASSERT_TRUE(pump_until(*reactor_, [&] { return !h.closes.empty(); }));
  EXPECT_EQ(h.closes, std::vector<int>{kLinkNoBuffer});
}

TEST_P(TcpLinkTest, PeerCloseGivesCode0AndOwnerCloseNothing) {
  {
    Listener l;
    Handler h;
    TcpLink link(h);
    open(link, h, l);
    l.write(packet("last"));
    // The data and the end of stream may both be waiting when the reactor next runs. The packet
    // has to reach the handler before the close is reported.
    l.close_peer();
    ASSERT_TRUE(pump_until(*reactor_, [&] { return !h.closes.empty(); }));
    EXPECT_EQ(h.closes, std::vector<int>{kLinkPeerClosed});
    EXPECT_EQ(h.consumed, packet("last")) << "bytes before the end of stream are delivered";
    EXPECT_EQ(link.fd(), -1);
  }
  {
    Listener l;
    Handler h;
    TcpLink link(h);
    open(link, h, l);
    const uint64_t gen = link.generation();
    link.close();
    // The second close must do nothing: the generation rises by one, not two. The 30 ms of pumping
    // would bring out a late on_close, which an owner's own close must not cause.
    link.close();
    EXPECT_EQ(link.generation(), gen + 1);
    pump_until(*reactor_, [] { return false; }, std::chrono::milliseconds(30));
    EXPECT_TRUE(h.closes.empty());
  }
}

TEST_P(TcpLinkTest, ErrorEventWithoutCodeCloses104) {
  Listener l;
  Handler h;
  TcpLink link(h);
  open(link, h, l);
  // Calls the event entry directly, since an error without a code is hard to provoke on loopback.
  // Zero must not be passed on, because code 0 means that the peer closed.
  link.on_error(0);
  link.on_error(0);  // already closed: nothing
  EXPECT_EQ(h.closes, std::vector<int>{kLinkReadError});
}

TEST_P(TcpLinkTest, RefusedConnect) {
  int port = 0;
  {
    Listener gone;  // bound and listening, then closed: nobody is there
    port = gone.endpoint().port();
  }
  Handler h;
  TcpLink link(h);
  const bool started = link.connect(*reactor_, *quovix::net::parse_address("127.0.0.1", static_cast<uint16_t>(port)));
  // A refused loopback connect may be reported at once or later through the reactor. Either way
  // the owner hears of it once: by the return value and last_error, or by on_close, but not both.
  if (started) {
    ASSERT_TRUE(pump_until(*reactor_, [&] { return !h.closes.empty(); }));
    EXPECT_EQ(h.closes, std::vector<int>{ECONNREFUSED});
  } else {
    EXPECT_TRUE(h.closes.empty()) << "a connect that did not start calls nothing";
    EXPECT_EQ(link.last_error(), ECONNREFUSED);
  }
  EXPECT_EQ(h.connected, 0);
  EXPECT_EQ(link.fd(), -1);
}

TEST_P(TcpLinkTest, ReofferHandsHeldBytesAgainWithoutReading) {
  Listener l;
  Handler h;
  TcpLink link(h);
  link.reoffer();  // no connection: nothing
  h.refuse = true;
  open(link, h, l);
  const std::string p = packet("kept");
  l.write(p);
  ASSERT_TRUE(pump_until(*reactor_, [&] { return link.held() == p.size(); }));
  // Saved instead of assumed, because the packet may arrive in more than one read and each read
  // can cause an offer.
  const std::size_t offers = h.offers.size();
  h.refuse = false;
  // The reactor is not pumped before the checks, so the offer happens inside this call and uses
  // bytes already held.
  link.reoffer();
  ASSERT_EQ(h.offers.size(), offers + 1);
  EXPECT_EQ(h.offers.back(), p);
  EXPECT_EQ(h.consumed, p);
  EXPECT_EQ(link.held(), 0u);
  link.reoffer();  // empty: nothing
  EXPECT_EQ(h.offers.size(), offers + 1);
}

TEST_P(TcpLinkTest, HandlerMayCloseOrReconnectItsLinkInsideCallbacks) {
  Listener l;
  Handler h;
  TcpLink link(h);
  // Sending from on_connected must work, since that is where SnapshotClient sends its login.
  h.after_connect = [&] { ASSERT_TRUE(send_str(link, "hello")); };
  open(link, h, l);
  std::string got;
  ASSERT_TRUE(quovix::test::eventually([&] { return (got += l.read_now()) == "hello"; }));
  // The handler closes the link and then still returns 6, the size of both packets. The link must
  // not apply that count to a connection that is gone, nor report a close the owner asked for.
  h.during_data = [&] { link.close(); };
  l.write(packet("a") + packet("b"));
  ASSERT_TRUE(pump_until(*reactor_, [&] { return link.fd() == -1; }));
  EXPECT_EQ(h.offers.size(), 1u);
  EXPECT_TRUE(h.closes.empty());
}

TEST_P(TcpLinkTest, ReconnectInsideOnDataStopsUsingTheOldConnection) {
  Listener l, l2;
  Handler h;
  TcpLink link(h);
  open(link, h, l);
  const uint64_t gen = link.generation();
  bool reconnected = false;
  h.during_data = [&] {
    // The hook also runs for the packet on the second connection; without this check it would
    // reconnect again.
    if (reconnected) return;
    reconnected = true;
    ASSERT_TRUE(link.connect(*reactor_, l2.endpoint()));
  };
  // An incomplete packet behind: its tail must not leak into the new connection.
  l.write(packet("a") + packet("bb").substr(0, 3));
  ASSERT_TRUE(pump_until(*reactor_, [&] { return h.connected == 2 && l2.peer() >= 0; }));
  EXPECT_GE(link.generation(), gen + 2) << "one close and one connect";
  EXPECT_EQ(h.offers.size(), 1u);
  EXPECT_EQ(link.held(), 0u);
  EXPECT_TRUE(h.closes.empty());
  l2.write(packet("c"));
  ASSERT_TRUE(pump_until(*reactor_, [&] { return h.offers.size() == 2; }));
  // The three bytes of "bb" left on the old connection would otherwise stand in front of "c" and
  // spoil its framing.
  EXPECT_EQ(h.offers.back(), packet("c"));
  EXPECT_EQ(link.held(), 0u);
}

// Runs each TcpLinkTest once per backend, with the backend's name in the test name. The tests
// after this one use epoll alone.
INSTANTIATE_TEST_SUITE_P(Backends, TcpLinkTest,
                         ::testing::Values(ReactorBackend::epoll, ReactorBackend::io_uring),
                         [](const auto& info) {
                           return std::string(quovix::net::backend_name(info.param));
                         });

TEST(TcpLinkKill, ShutdownFromAnotherThreadEndsTheConnection) {
  Listener l;
  std::atomic<TcpLink*> target{nullptr};
  std::atomic<bool> connected{false};
  std::atomic<int> close_code{-1};
  std::atomic<bool> done{false};
  // The reactor, handler and link live on this thread's stack. The test thread shares just the
  // atomics with it, apart from the one call meant for other threads, shutdown_for_kill.
  std::thread venue([&] {
    Reactor reactor(ReactorBackend::epoll);
    Handler h;
    TcpLink link(h);
    if (!link.connect(reactor, l.endpoint())) return;
    target = &link;
    pump_until(reactor, [&] {
      connected = h.connected == 1;
      return !h.closes.empty();
    });
    // The code is published through an atomic because the handler's vector belongs to this thread.
    // -1 stands for no close yet, as 0 is a real code.
    if (!h.closes.empty()) close_code = h.closes[0];
    target = nullptr;
    while (!done) std::this_thread::yield();
  });
  ASSERT_TRUE(quovix::test::eventually([&] { return connected.load() && l.peer() >= 0; }));
  TcpLink* link = target.load();
  ASSERT_NE(link, nullptr);
  // Shuts the socket but leaves the closing to the thread that owns the link. There it reads as
  // end of stream, hence kLinkPeerClosed although the peer did nothing.
  EXPECT_TRUE(link->shutdown_for_kill());
  ASSERT_TRUE(quovix::test::eventually([&] { return close_code.load() != -1; }));
  EXPECT_EQ(close_code.load(), kLinkPeerClosed);
  // Lets the venue thread leave its wait. Until then the link stays alive, so the pointer loaded
  // above cannot dangle during the shutdown call.
  done = true;
  venue.join();
}

TEST(TcpLinkKill, ShutdownRacingReconnectsOnlyTouchesOpenDescriptors) {
  Listener l;
  Handler h;
  TcpLink link(h);
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread venue([&] {
    Reactor reactor(ReactorBackend::epoll);
    // Opens and closes descriptors as fast as it can while the other thread keeps asking for a
    // shutdown. Closing in each round also leaves nothing registered when the reactor goes away.
    for (int i = 0; i < 300; ++i) {
      if (link.connect(reactor, l.endpoint())) ++reconnects;
      reactor.poll(0);
      link.close();
    }
    stop = true;
  });
  // How many shutdowns hit an open connection depends on timing, so the count is not checked. What
  // must hold is that all 300 connects start.
  uint64_t shut = 0;
  while (!stop) shut += link.shutdown_for_kill() ? 1 : 0;
  venue.join();
  EXPECT_EQ(reconnects.load(), 300);
  EXPECT_FALSE(link.shutdown_for_kill()) << "closed: no descriptor to shut";
  (void)shut;
}

// A SoupBinTCP session over the link: login, the snapshot, End of Snapshot, Logout Request;
// the second message is refused once and offered again through reoffer.
struct SnapshotClient : TcpLinkHandler, SoupVisitor {
  TcpLink link{*this};
  SoupSession session;
  SoupSettings settings;
  std::vector<std::pair<uint64_t, std::string>> messages;
  int refusals_left = 1;
  std::vector<int> closes;

  void on_connected() override {
    ASSERT_TRUE(
        send_login_request(session, settings, 1, Reactor::monotonic_ns(), soup_send_to(link)));
  }
  std::size_t on_data(const uint8_t* b, std::size_t n) override {
    // Passes the session's consumed count straight back to the link. A refused packet is not in
    // that count, so the link goes on holding it.
    return soup_receive(session, b, n, *this);
  }
  void on_close(int code) override { closes.push_back(code); }
  bool on_sequenced(uint64_t seq, const uint8_t* p, std::size_t n) override {
    // Refuses message 2 once; the counter then reaches 0 and the next offer of the same number is
    // taken.
    if (seq == 2 && refusals_left > 0) {
      --refusals_left;
      return false;
    }
    messages.emplace_back(seq, std::string(reinterpret_cast<const char*>(p), n));
    // The logout is sent from inside the receive call, so the session has to allow its state to
    // change during on_sequenced.
    if (n > 0 && p[0] == 'G') soup_logout(session, soup_send_to(link));
    return true;
  }
};

TEST(TcpLinkSoup, GlimpseSnapshotWithARefusedPacketOfferedAgain) {
  quovix::test::GlimpseServer server;
  // Three messages plus the snapshot's sequence, which comes back in the closing 'G' message as 20
  // characters: 16 spaces and "4242".
  server.set_snapshot({"R1", "A2", "F3"}, 4242);
  server.start();
  Reactor reactor(ReactorBackend::epoll);
  SnapshotClient c;
  c.settings.username.assign("nnbclk");
  c.settings.password.assign("vortmab");
  ASSERT_TRUE(c.link.connect(reactor, *quovix::net::parse_address("127.0.0.1", server.port())));
  ASSERT_TRUE(pump_until(reactor, [&] { return c.refusals_left == 0; }));
  EXPECT_EQ(c.messages.size(), 1u);
  EXPECT_GT(c.link.held(), 0u);
  EXPECT_EQ(c.session.next_sequence, 2u);
  // The rest of the snapshot may already be held, in which case no new data would arrive to cause
  // another offer. The session would then wait on message 2 for good.
  c.link.reoffer();
  ASSERT_TRUE(pump_until(reactor, [&] { return !c.closes.empty(); }));
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {1, "R1"}, {2, "A2"}, {3, "F3"}, {4, "G" + std::string(16, ' ') + "4242"}};
  EXPECT_EQ(c.messages, expected);
  // The reason stays LoggedOut: the session closed itself with the logout, and the server's later
  // close reaches the link alone.
  EXPECT_EQ(c.session.close_reason, SoupCloseReason::LoggedOut);
  EXPECT_EQ(c.session.session.view(), "GLIMPSE");
  EXPECT_EQ(c.closes, std::vector<int>{kLinkPeerClosed}) << "the server closes after the logout";
  EXPECT_TRUE(quovix::test::eventually([&] { return server.logouts() == 1; }));
}

}  // namespace
