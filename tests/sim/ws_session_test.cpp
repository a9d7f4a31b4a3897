// WebSocket sessions behind the HTTP server's upgrade, plain and TLS, driven by a raw
// loopback client that writes frames of any shape and reads the server's bytes as sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/log/logger.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/http_server.hpp"
#include "sim/server_harness.hpp"
#include "sim/ws_echo_handler.hpp"
#include "support/loop_client.hpp"
#include "support/test_certs.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {
namespace {

using TlsS = net::TlsStream<net::PlainStream>;
constexpr std::array<uint8_t, 4> kMask{0x01, 0x9c, 0x5e, 0xe7};
constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

std::string masked(uint8_t opcode, std::string payload, bool fin = true) {
  WsTestFrame f;
  f.opcode = opcode;
  f.payload = std::move(payload);
  f.fin = fin;
  f.mask = kMask;
  return encode_ws_frame(f);
}

std::string upgrade_request(const std::string& target, const std::string& method = "GET",
                            const std::string& key = kSampleKey, const std::string& version = "13") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" +
         "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: " + version +
         "\r\n\r\n";
}

// Both server kinds on one loopback port each, with the echo handler.
class WsHarness {
 public:
  WsHarness(bool tls, net::HttpServerLimits limits) {
    const auto ep = net::parse_address("127.0.0.1", 0);
    if (tls) {
      ctx_ = std::make_unique<net::TlsContext>(true);
      use_identity(*ctx_, test_certs().leaf.cert, test_certs().leaf.key);
      const net::TlsContext* ctx = ctx_.get();
      tls_ = std::make_unique<net::HttpServer<TlsS>>(
          reactor_, [ctx](net::TcpSocket&& s) { return TlsS(*ctx, {}, std::move(s)); }, limits);
      tls_->set_ws_handler(&handler);
      if (!tls_->listen(*ep)) throw std::runtime_error("listen failed");
    } else {
      plain_ = std::make_unique<net::HttpServer<net::PlainStream>>(
          reactor_, [](net::TcpSocket&& s) { return net::PlainStream(std::move(s)); }, limits);
      plain_->set_ws_handler(&handler);
      if (!plain_->listen(*ep)) throw std::runtime_error("listen failed");
    }
  }
  net::Reactor& reactor() noexcept { return reactor_; }
  uint16_t port() const { return plain_ ? plain_->port() : tls_->port(); }
  bool tls() const { return tls_ != nullptr; }
  std::size_t http_count() const { return plain_ ? plain_->connection_count() : tls_->connection_count(); }
  std::size_t ws_count() const { return plain_ ? plain_->ws_connection_count() : tls_->ws_connection_count(); }
  uint64_t reaped() const { return plain_ ? plain_->reaped() : tls_->reaped(); }
  void destroy() {
    plain_.reset();
    tls_.reset();
  }
  // The server side's socket of a session, to make its writes fail.
  static int fd_of(net::WsSession& s) {
    if (auto* p = dynamic_cast<net::WsServerConnection<net::PlainStream>*>(&s)) return p->fd();
    return dynamic_cast<net::WsServerConnection<TlsS>&>(s).fd();
  }
  const net::WsQueueBudget& budget() const { return plain_ ? plain_->ws_budget() : tls_->ws_budget(); }
  static uint64_t queued(net::WsSession& s) {
    if (auto* p = dynamic_cast<net::WsServerConnection<net::PlainStream>*>(&s)) return p->queued_bytes();
    return dynamic_cast<net::WsServerConnection<TlsS>&>(s).queued_bytes();
  }

  WsEchoHandler handler;

 private:
  net::Reactor reactor_{net::ReactorBackend::epoll};
  std::unique_ptr<net::TlsContext> ctx_;
  std::unique_ptr<net::HttpServer<net::PlainStream>> plain_;
  std::unique_ptr<net::HttpServer<TlsS>> tls_;
};

// A client past its upgrade; frames() decodes what the server sent after the 101.
struct WsClientSide {
  std::unique_ptr<LoopClient> io;
  std::size_t head = 0;  // bytes of the 101 response

  std::vector<WsDecodedFrame> frames() const {
    std::vector<WsDecodedFrame> out;
    std::string_view rest = std::string_view(io->received()).substr(head);
    for (;;) {
      WsDecodedFrame f = decode_ws_frame(rest);
      if (!f.ok) return out;
      rest.remove_prefix(f.frame_size);
      out.push_back(std::move(f));
    }
  }
  std::vector<WsDecodedFrame> wait_frames(std::size_t n, int timeout_ms = LoopClient::kTimeoutMs) {
    io->wait_for([&](const std::string&) { return frames().size() >= n; }, timeout_ms);
    return frames();
  }
  std::string after_head() const { return io->received().substr(head); }
};

class WsSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start({}); }
  void start(net::HttpServerLimits limits) { server_ = std::make_unique<WsHarness>(GetParam(), limits); }
  WsEchoHandler& handler() { return server_->handler; }

  std::unique_ptr<LoopClient> raw() {
    return std::make_unique<LoopClient>(server_->reactor(), server_->port(), server_->tls());
  }
  WsClientSide open(const std::string& target = "/echo") {
    WsClientSide c{raw()};
    EXPECT_TRUE(c.io->send(upgrade_request(target)));
    c.io->wait_for([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    const std::string& r = c.io->received();
    const std::size_t end = r.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    EXPECT_EQ(r.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << r;
    c.head = end == std::string::npos ? 0 : end + 4;
    return c;
  }
  // Drives the loop until the posted reap has run.
  void settle(int ms = 30) {
    for (int i = 0; i < ms; ++i) server_->reactor().poll(1);
  }

  std::unique_ptr<WsHarness> server_;
};

TEST_P(WsSessionTest, UpgradeAnswersTheSampleKeyAndEchoes) {
  WsClientSide c = open("/echo?streams=a/b");
  const std::string head = c.io->received().substr(0, c.head);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_GE(handler().calls.size(), 2u);
  EXPECT_EQ(handler().calls[0], "accepts /echo");
  EXPECT_EQ(handler().calls[1], "open 1 /echo ?streams=a/b");

  ASSERT_TRUE(c.io->send(masked(1, "hello") + masked(2, std::string("\x00\x01\x02", 3))));
  const auto frames = c.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_EQ(frames[0].payload, "hello");
  EXPECT_FALSE(frames[0].masked);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_EQ(frames[1].opcode, 2);
  EXPECT_EQ(frames[1].payload, std::string("\x00\x01\x02", 3));
  const auto& k = handler().session->counters();
  EXPECT_EQ(k.messages_in, 2u);
  EXPECT_EQ(k.frames_out, 2u);
  EXPECT_EQ(k.bytes_out, c.head + 7 + 5);

  // The HTTP side goes with the next reap; the session stays under the same id.
  settle();
  EXPECT_EQ(server_->http_count(), 0u);
  EXPECT_EQ(server_->ws_count(), 1u);
}

TEST_P(WsSessionTest, RefusedUpgrades) {
  struct Case {
    std::string request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {upgrade_request("/echo", "POST"), 400, "bad websocket upgrade"},
      {upgrade_request("/echo", "GET", kSampleKey, "8"), 400, "bad websocket upgrade"},
      {upgrade_request("/echo", "GET", std::string(kSampleKey).substr(1)), 400, "bad websocket upgrade"},
      {upgrade_request("/nope"), 404, "no websocket endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = raw();
    ASSERT_TRUE(client->send(c.request));
    const auto replies = client->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].body, c.body);
    EXPECT_EQ(replies[0].header("Connection"), "close");
    EXPECT_TRUE(client->wait_closed());
  }
  EXPECT_EQ(handler().count("open"), 0u);
}

TEST_P(WsSessionTest, ViolationsCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string server_bytes;
    const char* call;
  };
  WsTestFrame huge;
  huge.opcode = 1;
  huge.mask = kMask;
  huge.announced_length = 262'131;  // sent after its header alone
  const Case cases[] = {
      {"unmasked", ws_text("hi"), "\x88\x02\x03\xea", "disconnect protocol unmasked client frame"},
      {"too long", encode_ws_frame(huge), "\x88\x02\x03\xf1", "disconnect overflow message exceeds limit"},
      {"bad UTF-8", masked(1, "\xc3("), "\x88\x02\x03\xef", "disconnect protocol text message is not UTF-8"},
      {"opcode 3", masked(3, ""), "\x88\x02\x03\xea", "disconnect protocol bad frame header"},
      {"close 999", masked(8, ws_close_payload(999)), "\x88\x02\x03\xea", "disconnect protocol invalid close code"},
      {"close 1005", masked(8, ws_close_payload(1005)), "\x88\x02\x03\xea", "disconnect protocol invalid close code"},
      {"close 5000", masked(8, ws_close_payload(5000)), "\x88\x02\x03\xea", "disconnect protocol invalid close code"},
      {"close of one byte", masked(8, "\x03"), "\x88\x02\x03\xea", "disconnect protocol 1-byte close payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler().calls.clear();
    WsClientSide client = open();
    ASSERT_TRUE(client.io->send(c.bytes));
    EXPECT_TRUE(client.io->wait_closed());
    EXPECT_EQ(client.after_head(), c.server_bytes);
    ASSERT_EQ(handler().calls.size(), 3u);
    EXPECT_EQ(handler().calls[2], c.call);
  }
}

TEST_P(WsSessionTest, LengthFormsRoundTrip) {
  WsClientSide c = open();
  for (std::size_t n : {std::size_t{125}, std::size_t{126}, std::size_t{65'536}}) {
    std::string payload(n, 'x');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 23);
    const std::size_t before = c.frames().size();
    ASSERT_TRUE(c.io->send(masked(1, payload)));
    const auto frames = c.wait_frames(before + 1);
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back().payload, payload);
    EXPECT_EQ(static_cast<std::size_t>(frames.back().length_field), n <= 125 ? n : (n <= 65'535 ? 126 : 127));
  }
}

TEST_P(WsSessionTest, FragmentsWithAPingBetween) {
  WsClientSide c = open();
  ASSERT_TRUE(c.io->send(masked(1, "one \xc3", false) + masked(9, "are you there")));
  auto frames = c.wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);  // the pong goes out before the message is whole
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "are you there");
  EXPECT_EQ(handler().count("text"), 0u);
  ASSERT_TRUE(c.io->send(masked(0, "\xa9 two ", false) + masked(0, "three")));
  frames = c.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, "one \xc3\xa9 two three");
  EXPECT_EQ(handler().count("text"), 1u);
  EXPECT_EQ(handler().count("ping 13"), 1u);
  EXPECT_EQ(handler().session->counters().messages_in, 2u);
}

TEST_P(WsSessionTest, ClientCloses) {
  struct Case {
    std::string payload;
    std::string behind;
    std::string reply;
    const char* call;
  };
  const Case cases[] = {
      {"", masked(1, "late"), "\x88\x02\x03\xe8", "close 1005 "},
      {ws_close_payload(1001, "bye"), masked(1, "late"), "\x88\x02\x03\xe9", "close 1001 bye"},
      // RSV1, RSV3 and opcode 6 in the same read: no second close, no disconnect.
      {"", std::string("\xd6\x03\x54\x53\x1b\xd8\x0e\x4a\x82\x82", 10), "\x88\x02\x03\xe8", "close 1005 "},
  };
  for (const Case& c : cases) {
    handler().calls.clear();
    WsClientSide client = open();
    // What is behind the close is not delivered.
    ASSERT_TRUE(client.io->send(masked(8, c.payload) + c.behind));
    EXPECT_TRUE(client.io->wait_closed());
    EXPECT_EQ(client.after_head(), c.reply);
    ASSERT_EQ(handler().calls.size(), 3u);
    EXPECT_EQ(handler().calls[2], c.call);
  }
}

TEST_P(WsSessionTest, ServerCloseThenClientClose) {
  WsClientSide c = open();
  net::WsSession& s = *handler().session;
  EXPECT_TRUE(s.close(4000, "done"));
  EXPECT_FALSE(s.close(4000, "again"));
  EXPECT_TRUE(s.send_text("still"));  // open until the client answers
  auto frames = c.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 8);
  EXPECT_EQ(frames[0].payload, ws_close_payload(4000, "done"));
  EXPECT_EQ(frames[1].payload, "still");
  // Once closed (and until the reap) the session refuses everything, counters unchanged.
  bool checked = false;
  handler().end_hook = [&] {
    const net::WsSessionCounters before = s.counters();
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.send_text("x"));
    EXPECT_FALSE(s.send_binary("x", 1));
    EXPECT_FALSE(s.send_ping(nullptr, 0));
    EXPECT_FALSE(s.send_frame(1, true, "x", 1));
    EXPECT_FALSE(s.close(1000, ""));
    s.abort();
    EXPECT_EQ(s.counters().frames_out, before.frames_out);
    EXPECT_EQ(s.counters().frames_dropped, before.frames_dropped);
    EXPECT_EQ(s.counters().bytes_out, before.bytes_out);
    EXPECT_EQ(before.messages_in, 1u);
    checked = true;
  };
  ASSERT_TRUE(c.io->send(masked(8, ws_close_payload(4000))));
  EXPECT_TRUE(c.io->wait_closed());
  EXPECT_TRUE(checked);
  EXPECT_EQ(c.frames().size(), 2u);  // no second close frame
  EXPECT_EQ(handler().calls.back(), "close 4000 ");
  EXPECT_EQ(handler().count("disconnect"), 0u);
}

TEST_P(WsSessionTest, CloseReasonsAtThePayloadLimit) {
  WsClientSide c = open();
  net::WsSession& s = *handler().session;
  EXPECT_TRUE(s.close(1000, std::string(124, 'r')));  // 126 bytes: sent without a payload
  WsClientSide d = open();
  EXPECT_TRUE(handler().session->close(1000, std::string(123, 'r')));
  const auto a = c.wait_frames(1);
  const auto b = d.wait_frames(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].length, 0u);
  EXPECT_EQ(b[0].length, 125u);
}

TEST_P(WsSessionTest, WriteFailureOnTheCloseReply) {
  int server_fd = -1;
  handler().open_hook = [&](net::WsSession& s) { server_fd = WsHarness::fd_of(s); };
  WsClientSide c = open();
  ASSERT_GE(server_fd, 0);
  ::shutdown(server_fd, SHUT_WR);  // the reply's send fails with EPIPE
  ASSERT_TRUE(c.io->send(masked(8, ws_close_payload(1000))));
  c.io->wait_closed();
  settle();
  ASSERT_EQ(handler().calls.size(), 3u);
  EXPECT_EQ(handler().calls[2], "disconnect closed write failed");
}

TEST_P(WsSessionTest, AbortInsideOnText) {
  handler().text_hook = [](net::WsSession& s, std::string_view) {
    s.abort();
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.send_text("after"));
  };
  WsClientSide c = open();
  ASSERT_TRUE(c.io->send(masked(1, "first") + masked(1, "second") + masked(9, "")));
  EXPECT_TRUE(c.io->wait_closed());
  EXPECT_TRUE(c.after_head().empty());  // neither close frame nor pong
  EXPECT_EQ(handler().count("text"), 1u);
  EXPECT_EQ(handler().count("ping"), 0u);
  EXPECT_EQ(handler().count("disconnect"), 0u);
  EXPECT_EQ(handler().count("close"), 0u);
  settle();
  EXPECT_EQ(server_->ws_count(), 0u);
}

// A client that stops reading: frames pile up until one no longer fits. That frame is not
// dropped from the middle of the stream, and the session does not hold its backlog for a
// client that may never read: it ends at once, the frames not yet sent are dropped, its
// buffer goes back but for the rest of the frame the socket is taking, and what the client
// finally reads is whole frames in order, then the 1008 alone.
TEST_P(WsSessionTest, AFullSendBufferEndsTheSessionAtOnceAndDropsWhatWasUnsent) {
  net::HttpServerLimits limits;
  limits.ws_send_buffer_bytes = 262'144;
  start(limits);
  WsClientSide c = open();
  net::WsSession& s = *handler().session;
  const int small = 16'384;  // the kernel holds little: the backlog is the session's
  ASSERT_EQ(::setsockopt(WsHarness::fd_of(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  LogRing* ring = Logger::instance().thread_ring();
  ASSERT_NE(ring, nullptr);
  const uint64_t log_head = ring->head.load();
  const std::string chunk(16'384, 'q');
  std::size_t accepted = 0;
  // Without reactor steps the client reads nothing: the socket buffers fill, then the
  // send buffer.
  while (accepted < 4'000 && s.send_text(chunk)) ++accepted;
  ASSERT_LT(accepted, 4'000u);
  ASSERT_GT(accepted, 8u);
  EXPECT_FALSE(s.is_open());  // at once, not when the client gets round to reading
  EXPECT_EQ(s.counters().frames_dropped, 1u);
  // Left: at most the rest of the frame the socket is taking and, over TLS, the frame a record
  // OpenSSL holds half written reaches into (its retry offers those bytes again), in a buffer
  // of its size (or the initial 4 KiB), not the grown one.
  EXPECT_LE(WsHarness::queued(s), (chunk.size() + 4) * (GetParam() ? 2 : 1));
  EXPECT_LE(server_->budget().held(), WsHarness::queued(s) == 0 ? 0 : std::max<uint64_t>(WsHarness::queued(s), 4'096));
  EXPECT_FALSE(s.send_text("small"));
  EXPECT_EQ(handler().calls.back(), "disconnect overflow send buffer full");
  int warnings = 0;
  for (uint64_t i = log_head; i < ring->head.load(); ++i) {
    const LogRecord& r = ring->records[i & kLogRingMask];
    warnings += r.site != nullptr && r.site->level == 3 && std::string_view(r.site->fmt).starts_with("ws: session {}");
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(c.io->wait_closed(20'000));
  const auto frames = c.frames();
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().opcode, 8);  // the client that reads late learns why
  EXPECT_EQ(frames.back().payload, ws_close_payload(1008));
  const std::size_t data = frames.size() - 1;
  EXPECT_LT(data, accepted);  // what the socket had not taken never went out
  for (std::size_t i = 0; i < data; ++i) ASSERT_EQ(frames[i].payload, chunk) << i;
  // Whole frames only: the close frame never lands inside a frame, and nothing follows it.
  std::size_t whole = 0;
  for (const auto& f : frames) whole += f.frame_size;
  EXPECT_EQ(c.after_head().size(), whole);
  settle();
  EXPECT_EQ(server_->ws_count(), 0u);
}

// A client's close while frames wait for it: the answer goes ahead of the frames it will
// no longer read, so the client sees what the socket had taken, then the close, at once.
TEST_P(WsSessionTest, AClientsCloseIsAnsweredAheadOfTheQueuedFrames) {
  net::HttpServerLimits limits;
  limits.ws_send_buffer_bytes = 262'144;
  start(limits);
  WsClientSide c = open();
  net::WsSession& s = *handler().session;
  const int small = 16'384;
  ASSERT_EQ(::setsockopt(WsHarness::fd_of(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string chunk(16'384, 'q');
  std::size_t sent = 0;
  // Below half the buffer, where the session still reads its client.
  while (WsHarness::queued(s) < 96'000 && sent < 64 && s.send_text(chunk)) ++sent;
  ASSERT_GE(WsHarness::queued(s), 96'000u);
  // Into the socket before the loop runs again: the session finds the close with its frames
  // still queued, however long the loop's next pass takes to come.
  c.io->write_now(masked(8, ws_close_payload(1000, "bye")));
  EXPECT_TRUE(c.io->wait_closed(20'000));
  const auto frames = c.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, 8);
  EXPECT_EQ(frames.back().payload, ws_close_payload(1000));
  EXPECT_LT(frames.size() - 1, sent);  // the queued frames behind the socket's were dropped
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(frames[i].payload, chunk) << i;
  EXPECT_EQ(handler().count("close 1000 bye"), 1u);
  EXPECT_EQ(handler().count("disconnect"), 0u);
  settle();
  EXPECT_EQ(server_->ws_count(), 0u);
}

// A client that never reads again does not keep its socket: the close frame waits for it
// close_flush_ms, then the session goes, and its memory with it.
TEST(WsClosingSession, WaitsForAClientThatDoesNotReadOnlySoLong) {
  net::HttpServerLimits limits;
  limits.ws_send_buffer_bytes = 262'144;
  limits.ws_close_flush_ms = 200;
  WsHarness server(false, limits);
  // A small window, set before the connect: what the server sends stays in the server.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
  const int tiny = 4'096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = upgrade_request("/echo");
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const auto opened = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.handler.session == nullptr && std::chrono::steady_clock::now() < opened) server.reactor().poll(5);
  ASSERT_NE(server.handler.session, nullptr);
  net::WsSession& s = *server.handler.session;
  // Frames larger than what the socket takes: it stops inside one.
  const std::string chunk(50'000, 'q');
  std::size_t accepted = 0;
  // Stamped before each send: the one that ends the session starts its wait after it.
  auto ended = std::chrono::steady_clock::now();
  while (accepted < 4'000) {
    ended = std::chrono::steady_clock::now();
    if (!s.send_text(chunk)) break;
    ++accepted;
  }
  ASSERT_LT(accepted, 4'000u);
  EXPECT_FALSE(s.is_open());
  ASSERT_GT(WsHarness::queued(s), 0u);
  EXPECT_LE(WsHarness::queued(s), chunk.size() + 4);
  // The rest of that frame moved to a buffer of its size; the grown one is gone.
  EXPECT_EQ(server.budget().held(), std::max<uint64_t>(WsHarness::queued(s), 4'096));
  // One of the budget's sessions while it holds a buffer.
  EXPECT_EQ(server.budget().sessions(), 1u);
  EXPECT_EQ(server.handler.count("disconnect"), 1u);
  for (int i = 0; i < 30; ++i) server.reactor().poll(1);
  EXPECT_EQ(server.ws_count(), 1u);  // the close frame still waits for the client
  const auto deadline = ended + std::chrono::seconds(20);
  while (server.ws_count() != 0 && std::chrono::steady_clock::now() < deadline) server.reactor().poll(5);
  ASSERT_EQ(server.ws_count(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(200));
  EXPECT_EQ(server.budget().sessions(), 0u);
  EXPECT_EQ(server.budget().queued(), 0u);
  EXPECT_EQ(server.budget().held(), 0u);
  EXPECT_EQ(server.handler.count("disconnect"), 1u);  // heard once, when it ended
}

// One budget over every session: each open session's share is the budget divided among
// them. A session that stops reading is ended once its unread frames pass that share, the
// others go on, and the budget's figures come back to nothing as sessions end.
TEST(WsQueueBudget, ASessionOverItsShareEndsAndTheOthersGoOn) {
  net::HttpServerLimits limits;
  limits.ws_queue_budget_bytes = 1 << 20;  // four sessions: 256 KiB each
  WsHarness server(false, limits);
  const net::WsQueueBudget& budget = server.budget();
  std::vector<WsClientSide> clients;
  std::vector<net::WsSession*> sessions;
  for (int i = 0; i < 4; ++i) {
    WsClientSide c;
    c.io = std::make_unique<LoopClient>(server.reactor(), server.port(), false);
    ASSERT_TRUE(c.io->send(upgrade_request("/echo")));
    c.io->wait_for([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    c.head = c.io->received().find("\r\n\r\n") + 4;
    ASSERT_NE(server.handler.session, nullptr);
    sessions.push_back(server.handler.session);
    clients.push_back(std::move(c));
  }
  ASSERT_EQ(budget.sessions(), 4u);
  EXPECT_EQ(budget.share(limits.ws_send_buffer_bytes), 262'144u);
  net::WsSession& stuck = *sessions[0];
  const int small = 16'384;
  ASSERT_EQ(::setsockopt(WsHarness::fd_of(stuck), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string chunk(8'192, 'q');
  std::size_t accepted = 0;
  uint64_t most_queued = 0;
  while (accepted < 4'000 && stuck.send_text(chunk)) {
    ++accepted;
    most_queued = std::max(most_queued, WsHarness::queued(stuck));
  }
  ASSERT_LT(accepted, 4'000u);
  EXPECT_FALSE(stuck.is_open());
  EXPECT_LE(most_queued, 262'144u);  // far below the 4 MiB its buffer could grow to
  EXPECT_GT(most_queued, 262'144u - 2 * (8'192 + 4) - 127);
  EXPECT_EQ(budget.ended(), 1u);
  // The others are served as before.
  ASSERT_TRUE(clients[1].io->send(masked(1, "still here")));
  const auto echoed = clients[1].wait_frames(1);
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].payload, "still here");
  // The stuck client reads at last: the frames the socket had taken, whole and in order,
  // then the 1008 alone.
  ASSERT_TRUE(clients[0].io->wait_closed(20'000));
  const auto late = clients[0].frames();
  ASSERT_GE(late.size(), 2u);
  EXPECT_EQ(late.back().opcode, 8);
  EXPECT_EQ(late.back().payload, ws_close_payload(1008));
  for (std::size_t i = 0; i + 1 < late.size(); ++i) ASSERT_EQ(late[i].payload, chunk) << i;
  // Its buffer has gone, and with it its place: the others' share has grown.
  EXPECT_EQ(budget.sessions(), 3u);
  EXPECT_EQ(budget.share(limits.ws_send_buffer_bytes), 1'048'576u / 3);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].io->send(masked(8, ws_close_payload(1000))));
    clients[i].io->wait_closed();
  }
  for (int i = 0; i < 20; ++i) server.reactor().poll(1);
  EXPECT_EQ(budget.sessions(), 0u);
  EXPECT_EQ(budget.queued(), 0u);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(server.ws_count(), 0u);
}

// A frame larger than the whole send buffer can never be sent: the session ends with 1008
// at once instead of losing that one frame.
TEST_P(WsSessionTest, AFrameLargerThanTheSendBufferEndsTheSession) {
  net::HttpServerLimits limits;
  limits.ws_send_buffer_bytes = 65'536;
  start(limits);
  WsClientSide c = open();
  net::WsSession& s = *handler().session;
  EXPECT_TRUE(s.send_text("before"));
  EXPECT_FALSE(s.send_text(std::string(70'000, 'q')));
  const auto frames = c.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "before");
  EXPECT_EQ(frames[1].payload, ws_close_payload(1008));
}

TEST_P(WsSessionTest, OneByteThenEof) {
  WsClientSide c = open();
  ASSERT_TRUE(c.io->send("\x81"));
  c.io->close();
  c.io->wait_closed();
  settle();
  EXPECT_EQ(handler().count("disconnect"), 1u);
  EXPECT_EQ(handler().calls.back(), "disconnect closed eof");
}

TEST_P(WsSessionTest, ThrowingHandlerEndsOnlyItsSession) {
  WsClientSide calm = open();
  handler().text_hook = [](net::WsSession& s, std::string_view text) {
    if (text == "boom") throw std::runtime_error("handler bug");
    s.send_text(text);
  };
  WsClientSide bad = open();
  ASSERT_TRUE(bad.io->send(masked(1, "boom")));
  EXPECT_TRUE(bad.io->wait_closed());
  EXPECT_EQ(bad.after_head(), "\x88\x02\x03\xf3");
  EXPECT_EQ(handler().calls.back(), "disconnect invalid_state internal error");
  ASSERT_TRUE(calm.io->send(masked(1, "still here")));
  const auto frames = calm.wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "still here");
}

TEST_P(WsSessionTest, ConnectionCountDropsOnlyAfterTheReap) {
  std::vector<std::size_t> at_end;
  handler().end_hook = [&] { at_end.push_back(server_->ws_count()); };
  WsClientSide c = open();
  settle();
  EXPECT_EQ(server_->reaped(), 1u);  // the HTTP side of the upgrade
  ASSERT_TRUE(c.io->send(masked(8, "")));
  c.io->wait_closed();
  ASSERT_EQ(at_end.size(), 1u);
  EXPECT_EQ(at_end[0], 1u);
  settle();
  EXPECT_EQ(server_->ws_count(), 0u);
  EXPECT_EQ(server_->reaped(), 2u);
}

TEST_P(WsSessionTest, UpgradedConnectionsCountAgainstTheLimit) {
  net::HttpServerLimits limits;
  limits.max_connections = 1;
  start(limits);
  WsClientSide c = open();
  settle();
  auto second = raw();  // the refusal comes in the listener's protocol, TLS included
  second->send("GET / HTTP/1.1\r\n\r\n");
  const auto replies = second->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 503);
}

TEST_P(WsSessionTest, DestroyingTheServerTellsNoHandler) {
  WsClientSide c = open();
  const std::size_t calls = handler().calls.size();
  server_->destroy();
  EXPECT_TRUE(c.io->wait_closed());
  EXPECT_EQ(handler().calls.size(), calls);
}

// A client that sends its last request together with the end of its stream: the end
// arrives with the bytes and brings no later event, so the connection must see it in the
// same pass (else it stays, buffers and all, until the server goes).
TEST_P(WsSessionTest, HttpRequestWithTheEndOfStreamIsAnsweredAndClosed) {
  auto c = raw();
  ASSERT_TRUE(c->send(""));  // TLS: the handshake first
  c->write_now("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  c->close();
  const auto replies = c->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 404);
  EXPECT_TRUE(c->wait_closed());
  settle();
  EXPECT_EQ(server_->http_count(), 0u);
}

// A plain client socket that can write without reading, to hold the server back.
class RawSocket {
 public:
  explicit RawSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Small and fixed, so the kernel holds little of what the server sends.
    const int bytes = 16'384;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  // Bytes the socket took.
  std::size_t write(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // False once the server has closed the connection.
  bool read_into(std::string& out) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
};

// The client floods pings and reads nothing: the server stops reading once the pongs pile
// up, so none is lost; every ping is answered, in order, once the client reads.
TEST(WsSessionBackPressure, UnreadPongsHoldTheReaderBackAndNoneIsLost) {
  net::HttpServerLimits limits;
  limits.ws_send_buffer_bytes = 65'536;
  WsHarness server(false, limits);
  RawSocket client(server.port());
  std::string got;
  const std::string upgrade = upgrade_request("/echo");
  std::size_t sent = 0;
  for (int i = 0; i < 1'000 && got.find("\r\n\r\n") == std::string::npos; ++i) {
    sent += client.write(std::string_view(upgrade).substr(sent));
    server.reactor().poll(1);
    client.read_into(got);
  }
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  got.erase(0, head + 4);
  ASSERT_NE(server.handler.session, nullptr);
  const int small = 16'384;
  ::setsockopt(WsHarness::fd_of(*server.handler.session), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  constexpr int kPings = 20'000;
  const std::string pad(100, 'p');
  std::string flood;
  std::string expected;
  for (int i = 0; i < kPings; ++i) {
    const std::string payload = std::to_string(i) + pad;
    flood += masked(9, payload);
    expected += std::string("\x8a") + static_cast<char>(payload.size()) + payload;
  }
  sent = 0;
  int stalled = 0;
  for (int i = 0; i < 3'000 && stalled < 20 && sent < flood.size(); ++i) {
    const std::size_t n = client.write(std::string_view(flood).substr(sent));
    sent += n;
    server.reactor().poll(1);
    stalled = n == 0 ? stalled + 1 : 0;
  }
  const int64_t deadline = net::Reactor::monotonic_ns() + 20'000'000'000;
  bool open = true;
  while (open && got.size() < expected.size() && net::Reactor::monotonic_ns() < deadline) {
    sent += client.write(std::string_view(flood).substr(sent));
    server.reactor().poll(1);
    open = client.read_into(got);
  }
  EXPECT_TRUE(open);
  EXPECT_EQ(sent, flood.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "pongs missing, out of order or altered";
  ASSERT_NE(server.handler.session, nullptr);
  EXPECT_TRUE(server.handler.session->is_open());
  EXPECT_EQ(server.handler.session->counters().frames_dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quovix::test
