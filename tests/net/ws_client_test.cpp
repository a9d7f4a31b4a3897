/*
 * Runs real client sessions over loopback TCP and TLS against a scripted peer and checks what each
 * end saw. A harness owns the reactor, a recorder for the session's callbacks, and the client that
 * ties them together. Tests push bytes or events from the peer, then poll the reactor until a
 * condition on the recorder or the peer holds. Only then do they compare messages, close codes,
 * state and write counts. Most cases start from a helper that has already finished the upgrade,
 * while the handshake and TLS cases build their own peer and settings.
 */
#include "quovix/net/ws_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "support/reactor_backends.hpp"
#include "support/test_certs.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::net {
namespace {

using test::WsPeer;
using test::WsPeerOptions;
using test::WsUpgrade;
using Clock = std::chrono::steady_clock;
using TlsSocket = TlsStream<PlainStream>;

// Server frames beyond the plain shorthands of ws_test_frames.
std::string text_start(std::string_view payload) { return test::ws_frame(1, payload, false); }
// Opcode 0 continues the message opened by text_start; fin marks its last piece. "Hel", "lo " and
// "world" sent as start, continuation, final continuation make one text, "Hello world".
std::string continuation(std::string_view payload, bool fin) { return test::ws_frame(0, payload, fin); }
std::string ping(std::string_view payload = {}) { return test::ws_frame(9, payload); }
std::string close_frame(uint16_t code, std::string_view reason = {}) {
  return test::ws_frame(8, test::ws_close_payload(code, reason));
}
// A frame of any shape: tweak sets the fields that make it wrong.
std::string raw_frame(uint8_t opcode, std::string payload, const std::function<void(test::WsTestFrame&)>& tweak = {}) {
  // tweak runs last, so it can override the opcode and payload as well as fields such as fin, mask
  // or length form. Without a tweak the frame keeps the other defaults of WsTestFrame.
  test::WsTestFrame f;
  f.opcode = opcode;
  f.payload = std::move(payload);
  if (tweak) tweak(f);
  return test::encode_ws_frame(f);
}

// What the session reports, in order.
struct Recorder {
  // The log is the only record of order between different kinds of callback; texts and binaries
  // keep order only within their own kind.
  std::vector<std::string> log;
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  // Text and binary messages share this list, one entry per message in arrival order, so after one
  // text and one binary, index 0 is the text's time and index 1 the binary's.
  std::vector<int64_t> rx_ns;
  int tls = 0;
  int upgrade_sent = 0;
  int opens = 0;
  int heartbeats = 0;
  int deads = 0;
  // Hooks run inside the callback, after the event is recorded, so a hook can act on the client in
  // the middle of delivery. The callbacks are noexcept: a hook that throws ends the process.
  std::function<void()> open_hook;
  std::function<void(std::string_view)> text_hook;

  void on_tls_handshake() noexcept {
    ++tls;
    log.push_back("tls");
  }
  void on_upgrade_sent() noexcept {
    ++upgrade_sent;
    log.push_back("sent");
  }
  void on_open() noexcept {
    ++opens;
    log.push_back("open");
    if (open_hook) open_hook();
  }
  void on_text(std::string_view text, int64_t ns) noexcept {
    // Copied into an owned string, so later checks do not depend on the bytes behind the view once
    // the callback has returned.
    texts.emplace_back(text);
    rx_ns.push_back(ns);
    log.push_back("text");
    if (text_hook) text_hook(text);
  }
  void on_binary(const uint8_t* data, std::size_t len, int64_t ns) noexcept {
    // The explicit length keeps zero bytes, so a payload of 00 01 FF is stored as three bytes
    // rather than as an empty string.
    binaries.emplace_back(reinterpret_cast<const char*>(data), len);
    rx_ns.push_back(ns);
    log.push_back("binary");
  }
  void on_heartbeat() noexcept {
    ++heartbeats;
    log.push_back("beat");
  }
  void on_dead() noexcept {
    ++deads;
    log.push_back("dead");
  }
};

// A plain stream that counts its write calls: one per system call batch.
struct CountingStream : PlainStream {
  // The counter lives outside the stream because the stream is moved into the client; the test
  // keeps reading its own int. Null means no counting.
  int* writes = nullptr;
  IoResult write(const void* data, std::size_t len) noexcept {
    if (writes != nullptr) ++*writes;
    return PlainStream::write(data, len);
  }
};

// Any result but kFailed is accepted, so the connection may still be in progress when the stream
// is returned, and the client has to finish it. Failure throws because the ASSERT macros work only
// in functions returning void.
PlainStream connect_to(uint16_t port) {
  PlainStream s;
  const std::optional<Endpoint> ep = parse_address("127.0.0.1", port);
  if (!ep || s.connect(*ep, nullptr) == PlainStream::kFailed) throw std::runtime_error("connect failed");
  return s;
}

WsSessionSettings settings_for(uint16_t port, bool secure = false) {
  WsSessionSettings s;
  // Large enough for the biggest message the shared settings carry: 70000 payload bytes plus a
  // 10-byte header, against 262144.
  s.recv_buffer_bytes = 256 * 1024;
  s.send_buffer_bytes = 64 * 1024;
  s.host = "127.0.0.1";
  s.port = port;
  s.secure = secure;
  s.target = "/ws";
  return s;
}

// Generic over the stream so the same loop drives plain, counting and TLS sessions. One harness
// holds one client at a time.
template <class Stream>
struct Harness {
  explicit Harness(ReactorBackend backend = ReactorBackend::epoll) : reactor(backend) {}

  // A failed ASSERT here returns from open() only, not from the calling test, which goes on to its
  // own wait and checks.
  void open(Stream stream, WsSessionSettings settings) {
    client = std::make_unique<WsClient<Stream, Recorder>>(reactor, std::move(stream), &rec, std::move(settings));
    ASSERT_TRUE(client->start());
  }

  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The condition is tested before the deadline, so one that already holds returns without
    // polling, and one met by the last poll still counts. Short polls matter because many
    // conditions look at the peer, whose progress need not raise an event on this reactor.
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      reactor.poll(2);
    }
    return true;
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes first, while
  // the recorder and reactor it was given still exist.
  Reactor reactor;
  Recorder rec;
  std::unique_ptr<WsClient<Stream, Recorder>> client;
};

using PlainHarness = Harness<PlainStream>;

// A session that is Open against a fresh peer.
struct OpenSession {
  // Takes from base only the two buffer sizes, max_message_bytes and check_utf8; any other field
  // set there is ignored. A buffer size equal to the library default counts as not set and keeps
  // the value from settings_for.
  explicit OpenSession(WsPeerOptions options = {}, WsSessionSettings base = {}) : peer(std::move(options)) {
    WsSessionSettings s = settings_for(peer.port());
    if (base.recv_buffer_bytes != WsSessionSettings{}.recv_buffer_bytes) s.recv_buffer_bytes = base.recv_buffer_bytes;
    if (base.send_buffer_bytes != WsSessionSettings{}.send_buffer_bytes) s.send_buffer_bytes = base.send_buffer_bytes;
    s.max_message_bytes = base.max_message_bytes;
    s.check_utf8 = base.check_utf8;
    h.open(connect_to(peer.port()), std::move(s));
    // A death also ends the wait, so a failed handshake shows at once instead of after five
    // seconds. A constructor cannot use ASSERT, so the result is kept in opened and each test must
    // check it before going on.
    opened = h.until([&] { return h.rec.opens == 1 || h.rec.deads > 0; }) && h.rec.opens == 1;
  }
  // Declared before the harness, so the port is known when the client connects and the peer
  // outlives the client at destruction.
  WsPeer peer;
  PlainHarness h;
  bool opened = false;
};

class WsClientBackends : public ::testing::TestWithParam<ReactorBackend> {
 protected:
  void SetUp() override {
    const std::string reason = test::backend_skip_reason(GetParam());
    // A skip raised in SetUp also keeps the test body from running, so a backend that cannot be
    // used here is reported as skipped, not failed.
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_P(WsClientBackends, UpgradesThenDeliversTextAndBinaryWithTheReadTime) {
  WsPeer peer;
  PlainHarness h(GetParam());
  h.open(connect_to(peer.port()), settings_for(peer.port()));
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1; }));
  EXPECT_EQ(h.client->state(), WsState::Open);

  const std::string req = peer.request(0);
  // rfind with position 0 can match only at the start, so this is a prefix test: the request line
  // and the Host header, port included, must come first and in this order.
  EXPECT_EQ(req.rfind("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);

  const int64_t before = Reactor::monotonic_ns();
  // Both frames go out in one send. The length 3 is needed because the literal starts with a zero
  // byte, which would otherwise end the string.
  peer.send(0, test::ws_text("hello") + test::ws_binary(std::string("\x00\x01\xff", 3)));
  ASSERT_TRUE(h.until([&] { return h.rec.binaries.size() == 1; }));
  const int64_t after = Reactor::monotonic_ns();
  ASSERT_EQ(h.rec.texts, std::vector<std::string>{"hello"});
  EXPECT_EQ(h.rec.binaries[0], std::string("\x00\x01\xff", 3));
  ASSERT_EQ(h.rec.rx_ns.size(), 2u);
  // The stamps must fall between two readings of the reactor's own clock, taken before the send
  // and after delivery; times from another clock would not be comparable.
  EXPECT_GE(h.rec.rx_ns[0], before);
  EXPECT_LE(h.rec.rx_ns[1], after);
  // A plain stream reports no "tls" entry; the TLS test expects one ahead of "sent".
  EXPECT_EQ((std::vector<std::string>{"sent", "open", "text", "binary"}), h.rec.log);

  const std::string payload = "{\"op\":\"subscribe\"}";
  ASSERT_TRUE(h.client->send(kWsText, payload.data(), payload.size()));
  ASSERT_TRUE(h.until([&] { return peer.count(0, kWsText) == 1; }));
  const auto frames = peer.frames(0);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_EQ(frames[0].payload, payload);
  EXPECT_EQ(peer.error(), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, WsClientBackends,
                         ::testing::Values(ReactorBackend::epoll, ReactorBackend::io_uring),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

TEST(WsClient, FramesArrivingWithThe101AreParsedRightAfterOnOpen) {
  WsPeerOptions o;
  // These frames follow the upgrade response directly, so they may already sit in the receive
  // buffer when the client finishes reading the head. They must be parsed without waiting for
  // further data.
  o.after_upgrade = test::ws_text("first") + test::ws_text("second");
  WsPeer peer(o);
  PlainHarness h;
  // Starts at a value the check below rejects, so a hook that never runs cannot pass for one that
  // saw no texts.
  std::size_t texts_at_open = 99;
  h.rec.open_hook = [&] { texts_at_open = h.rec.texts.size(); };
  h.open(connect_to(peer.port()), settings_for(peer.port()));
  ASSERT_TRUE(h.until([&] { return h.rec.texts.size() == 2; }));
  EXPECT_EQ(texts_at_open, 0u);
  EXPECT_EQ(h.rec.texts, (std::vector<std::string>{"first", "second"}));
}

TEST(WsClient, MessagesSplitAcrossReadsArriveWholeOnce) {
  struct Case {
    const char* name;
    std::size_t payload_len;
    std::vector<std::size_t> splits;
  };
  // Splits are byte offsets into the encoded frame, and server frames carry no mask key. A 20-byte
  // payload has a 2-byte header; 300 needs 2 + 2 = 4 bytes, so a cut at 3 halves the length field;
  // 70000 needs 2 + 8 = 10, so a cut at 5 does the same there. The last case ends at 70010,
  // leaving 11 bytes after the cut at 69999.
  const Case cases[] = {
      {"inside the 2-byte header", 20, {1}},
      {"right after the header", 20, {2}},
      {"inside the payload", 20, {7, 15}},
      {"inside the 16-bit length", 300, {3}},
      {"after the 16-bit length", 300, {4}},
      {"byte by byte header", 300, {1, 2, 3, 4, 5}},
      {"inside the 64-bit length", 70000, {5}},
      {"after the 64-bit length", 70000, {10}},
      {"deep in a large payload", 70000, {40000, 69999}},
  };
  // One session serves all cases, so parser state left over from one split would spoil the next.
  OpenSession s;
  ASSERT_TRUE(s.opened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.payload_len, '\0');
    // A repeating alphabet rather than one letter, so bytes lost, doubled or moved at a cut change
    // the text and not just its length.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const std::size_t before = s.h.rec.texts.size();
    s.peer.send(0, test::ws_text(payload), c.splits);
    ASSERT_TRUE(s.h.until([&] { return s.h.rec.texts.size() > before; }));
    // One more poll round: a second delivery of the same message would show here.
    s.h.reactor.poll(10);
    ASSERT_EQ(s.h.rec.texts.size(), before + 1);
    EXPECT_EQ(s.h.rec.texts.back(), payload);
  }
  EXPECT_EQ(s.h.rec.deads, 0);
}

// The server sends frames of some shape; the client either delivers one text message or
// closes with a code.
TEST(WsClient, ServerFrameTable) {
  const std::string big(1000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    // An empty optional means the client must refuse the bytes and close with close_code; a value
    // means exactly one text and a session that stays Open.
    std::optional<std::string> delivered;  // else the close code below
    int close_code = 0;
    uint64_t max_message = 0;
    bool check_utf8 = false;
    // Zero keeps the 256 KiB from settings_for; only the last case needs a smaller buffer.
    uint64_t recv_buffer = 0;
  };
  // 126 is the first length that needs the 16-bit form, and one more than a control frame may
  // carry, so the same string serves as a valid text and as an invalid ping.
  const std::string p126(126, 'm');
  // 65536 is the first length that no longer fits 16 bits, which makes the 64-bit form the
  // required one here.
  const std::string p65536(65536, 'n');
  // Lengths must use the shortest form: 100 fits the 7-bit field and 1000 the 16-bit one, so
  // longer encodings give 1002. The split character, C3 then A9, shows that UTF-8 is judged across
  // fragments. The size limit also covers the whole message: 40 + 24 = 64 passes, 40 + 25 = 65
  // gives 1009. In the last case 5000 bytes are within max_message, yet cannot fit a 4096-byte
  // buffer.
  const std::vector<Case> cases = {
      {"126 bytes in the 16-bit form", test::ws_text(p126), p126},
      {"100 bytes in the 16-bit form", raw_frame(1, std::string(100, 'a'), [](auto& f) { f.form = test::WsLengthForm::Bits16; }), std::nullopt, 1002},
      {"65536 bytes in the 64-bit form", test::ws_text(p65536), p65536},
      {"1000 bytes in the 64-bit form", raw_frame(1, big, [](auto& f) { f.form = test::WsLengthForm::Bits64; }), std::nullopt, 1002},
      {"64-bit length of 2^63", raw_frame(2, "", [](auto& f) { f.form = test::WsLengthForm::Bits64; f.announced_length = uint64_t{1} << 63; }), std::nullopt, 1002},
      {"RSV1 set", raw_frame(1, "x", [](auto& f) { f.rsv = 4; }), std::nullopt, 1002},
      {"RSV3 set", raw_frame(1, "x", [](auto& f) { f.rsv = 1; }), std::nullopt, 1002},
      {"reserved data opcode 3", raw_frame(3, "x"), std::nullopt, 1002},
      {"reserved control opcode 11", raw_frame(11, ""), std::nullopt, 1002},
      {"masked server frame", raw_frame(1, "x", [](auto& f) { f.mask = std::array<uint8_t, 4>{0x5A, 0xC3, 0x19, 0x7E}; }), std::nullopt, 1002},
      {"ping of 126 bytes", raw_frame(9, p126), std::nullopt, 1002},
      {"ping without FIN", raw_frame(9, "p", [](auto& f) { f.fin = false; }), std::nullopt, 1002},
      {"continuation without a start", continuation("x", true), std::nullopt, 1002},
      {"new text inside a fragmented one", text_start("a") + test::ws_text("b"), std::nullopt, 1002},
      {"close code 1005", close_frame(1005), std::nullopt, 1002},
      {"close with a 1-byte payload", raw_frame(8, "\x03"), std::nullopt, 1002},
      {"close reason not UTF-8", close_frame(1000, "\xC3\x28"), std::nullopt, 1007},
      {"text not UTF-8, checked", test::ws_text("ab\xFF"), std::nullopt, 1007, 0, true},
      {"text not UTF-8, unchecked", test::ws_text("ab\xFF"), std::string("ab\xFF"), 0, 0, false},
      {"character split across fragments", text_start("caf\xC3") + continuation("\xA9", true), std::string("caf\xC3\xA9"), 0, 0, true},
      {"exactly max_message in one frame", test::ws_text(std::string(64, 'q')), std::string(64, 'q'), 0, 64},
      {"max_message plus one in one frame", test::ws_text(std::string(65, 'q')), std::nullopt, 1009, 64},
      {"exactly max_message in fragments", text_start(std::string(40, 'q')) + continuation(std::string(24, 'q'), true), std::string(64, 'q'), 0, 64},
      {"max_message plus one in fragments", text_start(std::string(40, 'q')) + continuation(std::string(25, 'q'), true), std::nullopt, 1009, 64},
      {"frame larger than the receive buffer", test::ws_binary(std::string(5000, 'z')), std::nullopt, 1009, 1u << 20, false, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerOptions o;
    // The peer does not reply to a close, so the client has to reach Closed without waiting for
    // one.
    o.answer_close = false;
    WsSessionSettings base;
    base.max_message_bytes = c.max_message;
    base.check_utf8 = c.check_utf8;
    if (c.recv_buffer != 0) base.recv_buffer_bytes = c.recv_buffer;
    // Each case needs its own session because a refused frame ends it, and the limits differ
    // between cases.
    OpenSession s(o, base);
    ASSERT_TRUE(s.opened);
    s.peer.send(0, c.bytes);
    if (c.delivered) {
      // Any outcome ends the wait, including the wrong one, so a mismatch fails at the checks
      // below rather than by timeout.
      ASSERT_TRUE(s.h.until([&] { return !s.h.rec.texts.empty() || !s.h.rec.binaries.empty() || s.h.rec.deads > 0; }));
      ASSERT_EQ(s.h.rec.texts.size(), 1u);
      EXPECT_EQ(s.h.rec.texts[0], *c.delivered);
      EXPECT_EQ(s.h.rec.deads, 0);
      EXPECT_EQ(s.h.client->state(), WsState::Open);
      continue;
    }
    // Two ends are watched: the recorder shows that the client gave up, the peer that the close
    // frame arrived. close_code stays negative until then, and neither event implies that the
    // other has been seen.
    ASSERT_TRUE(s.h.until([&] { return s.h.rec.deads > 0 && s.peer.close_code(0) >= 0; }));
    EXPECT_EQ(s.peer.close_code(0), c.close_code);
    const auto frames = s.peer.frames(0);
    // The close must be the only frame the client sent; a pong to one of the malformed pings, for
    // example, would make it two.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 2u) << "a protocol close carries no reason";
    EXPECT_TRUE(s.h.rec.texts.empty());
    EXPECT_TRUE(s.h.rec.binaries.empty());
    EXPECT_EQ(s.h.rec.deads, 1);
    EXPECT_EQ(s.h.client->state(), WsState::Closed);
    EXPECT_FALSE(s.h.client->registered());
  }
}

TEST(WsClient, ServerCloseIsAnsweredWithItsCode) {
  struct Case {
    const char* name;
    std::string frame;
    int answer;
  };
  // The client echoes the code it received. A close with an empty payload has none to echo, so it
  // is answered with 1000.
  const Case cases[] = {
      {"going away", close_frame(1001), 1001},
      {"no code", raw_frame(8, ""), 1000},
      {"application code with a reason", close_frame(4000, "bye"), 4000},
      {"lowest registered code", close_frame(3000), 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerOptions o;
    o.answer_close = false;
    OpenSession s(o);
    ASSERT_TRUE(s.opened);
    s.peer.send(0, c.frame);
    // Waiting for the client's end of the connection as well means the frames read below are all
    // it sent.
    ASSERT_TRUE(s.h.until([&] { return s.h.rec.deads > 0 && s.peer.client_closed(0); }));
    EXPECT_EQ(s.peer.close_code(0), c.answer);
    // "bye" makes the incoming payload 2 + 3 = 5 bytes; the answer holds only the 2-byte code.
    EXPECT_EQ(s.peer.frames(0).at(0).payload.size(), 2u) << "the reason is not echoed";
    EXPECT_EQ(s.h.rec.deads, 1);
  }
}

TEST(WsClient, PingIsAnsweredWithItsPayloadAndPongsOnlyCount) {
  OpenSession s;
  ASSERT_TRUE(s.opened);
  // 125 bytes is the largest payload a control frame may have, so this ping must be echoed in
  // full; one byte more is refused.
  const std::string p125(125, 'k');
  s.peer.send(0, ping(p125) + raw_frame(10, "unasked") + ping());
  ASSERT_TRUE(s.h.until([&] { return s.peer.count(0, kWsPong) == 2; }));
  const auto frames = s.peer.frames(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, p125);
  EXPECT_EQ(frames[1].payload, "");
  // Two pings and one unasked pong each count as a heartbeat, though only the pings are answered.
  EXPECT_EQ(s.h.rec.heartbeats, 3);
  EXPECT_TRUE(s.h.rec.texts.empty());
}

TEST(WsClient, PingBetweenFragmentsIsAnsweredAtOnceAndTheMessageArrivesWholeOnce) {
  OpenSession s;
  ASSERT_TRUE(s.opened);
  s.peer.send(0, text_start("Hel") + ping("p1") + continuation("lo ", false));
  // The pong must not wait for the end of the message.
  ASSERT_TRUE(s.h.until([&] { return s.peer.count(0, kWsPong) == 1; }));
  EXPECT_TRUE(s.h.rec.texts.empty());
  const std::string rest = ping("p2") + continuation("world", true) + test::ws_text("next");
  // The ping takes bytes 0 to 3 and the continuation 4 to 10, with its payload from 6. Cuts at 1,
  // 8 and 9 therefore fall in the ping's header and twice inside "world", while the earlier "Hello
  // " is still held.
  s.peer.send(0, rest, {1, 8, 9});
  ASSERT_TRUE(s.h.until([&] { return s.h.rec.texts.size() == 2; }));
  s.h.reactor.poll(10);
  EXPECT_EQ(s.h.rec.texts, (std::vector<std::string>{"Hello world", "next"}));
  const auto frames = s.peer.frames(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "p1");
  EXPECT_EQ(frames[1].payload, "p2");
  EXPECT_EQ(s.h.rec.heartbeats, 2);
}

TEST(WsClient, ManyMessagesThroughASmallBufferSurviveCompaction) {
  WsSessionSettings base;
  base.recv_buffer_bytes = 96 * 1024;  // so the tail drops below 64 KiB and data moves
  OpenSession s({}, base);
  ASSERT_TRUE(s.opened);
  std::string burst;
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    // Length, letter and trailing index differ from message to message, so a lost, repeated or
    // swapped one cannot compare equal. The payloads add up to about 443 KB, over four times the
    // buffer, which forces its space to be reused.
    std::string m(7000 + i * 13, static_cast<char>('A' + i % 26));
    m += std::to_string(i);
    // Every third message is fragmented, its first 100 bytes apart from the rest, so a partly
    // assembled message also has to survive the data being moved.
    burst += i % 3 == 0 ? text_start(m.substr(0, 100)) + continuation(m.substr(100), true)
                        : test::ws_text(m);
    // Moved only after burst has its copy; m must not be read beyond this point.
    sent.push_back(std::move(m));
  }
  s.peer.send(0, burst, {33333, 100000, 250000});
  ASSERT_TRUE(s.h.until([&] { return s.h.rec.texts.size() == sent.size() || s.h.rec.deads > 0; }));
  EXPECT_EQ(s.h.rec.texts, sent);
  EXPECT_EQ(s.h.rec.deads, 0);
}

TEST(WsClient, CloseByACallbackStopsDeliveryOfBufferedFrames) {
  OpenSession s;
  ASSERT_TRUE(s.opened);
  // fail() runs while the client is still delivering "a", with "b" and "c" possibly in the same
  // buffer. Delivery has to notice the changed state when the callback returns.
  s.h.rec.text_hook = [&](std::string_view) { s.h.client->fail(); };
  s.peer.send(0, test::ws_text("a") + test::ws_text("b") + test::ws_text("c"));
  ASSERT_TRUE(s.h.until([&] { return s.h.rec.deads > 0; }));
  // Gives a late delivery or a second on_dead a chance to show before the checks.
  s.h.reactor.poll(10);
  EXPECT_EQ(s.h.rec.texts, std::vector<std::string>{"a"});
  EXPECT_EQ(s.h.rec.deads, 1);
}

TEST(WsClient, CorkedFramesLeaveInOneWriteAtUncork) {
  WsPeer peer;
  Harness<CountingStream> h;
  int writes = 0;
  CountingStream stream;
  // Assigns only the PlainStream part, as connect_to returns the base type; the counter pointer is
  // set separately afterwards.
  static_cast<PlainStream&>(stream) = connect_to(peer.port());
  stream.writes = &writes;
  h.open(std::move(stream), settings_for(peer.port()));
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1; }));
  // The upgrade request went through the same stream, so the checks compare with this baseline
  // rather than with zero.
  const int at_open = writes;
  h.client->cork();
  for (int i = 0; i < 10; ++i) {
    const std::string order = "order-" + std::to_string(i);
    ASSERT_TRUE(h.client->send(kWsText, order.data(), order.size()));
  }
  EXPECT_EQ(writes, at_open) << "corked frames must wait";
  h.client->uncork();
  // No poll lies between uncork() and this check: the write happens inside the call, and all ten
  // frames share it.
  EXPECT_EQ(writes, at_open + 1);
  ASSERT_TRUE(h.until([&] { return peer.count(0, kWsText) == 10; }));
  const auto frames = peer.frames(0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)].payload, "order-" + std::to_string(i));
}

TEST(WsClient, ControlFrameWhileCorkedUncorksAndCarriesTheWaitingFrames) {
  WsPeer peer;
  Harness<CountingStream> h;
  int writes = 0;
  CountingStream stream;
  static_cast<PlainStream&>(stream) = connect_to(peer.port());
  stream.writes = &writes;
  h.open(std::move(stream), settings_for(peer.port()));
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1; }));
  const int at_open = writes;
  h.client->cork();
  for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(h.client->send(kWsText, m, 1));
  // A control frame is not held back. It joins the three waiting texts in one write and lifts the
  // cork, so the peer sees a, b, c and then the ping.
  ASSERT_TRUE(h.client->send(kWsPing, nullptr, 0));
  EXPECT_FALSE(h.client->corked());
  EXPECT_EQ(writes, at_open + 1);
  ASSERT_TRUE(h.until([&] { return peer.frames(0).size() == 4; }));
  const auto frames = peer.frames(0);
  EXPECT_EQ(frames[0].payload, "a");
  EXPECT_EQ(frames[2].payload, "c");
  EXPECT_EQ(frames[3].opcode, kWsPing);
  // Uncorked now: the next frame leaves at once.
  ASSERT_TRUE(h.client->send(kWsText, "d", 1));
  EXPECT_EQ(writes, at_open + 2);
}

TEST(WsClient, CorkedFrameThatDoesNotFitFlushesWhatWaitsFirst) {
  WsPeer peer;
  Harness<CountingStream> h;
  int writes = 0;
  CountingStream stream;
  static_cast<PlainStream&>(stream) = connect_to(peer.port());
  stream.writes = &writes;
  WsSessionSettings st = settings_for(peer.port());
  // A client frame of 100 bytes takes 2 + 4 mask + 100 = 106. Two need 212 and fit in 300, three
  // would need 318.
  st.send_buffer_bytes = 300;  // the upgrade request fits; two 100-byte frames do, three not
  h.open(std::move(stream), st);
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1; }));
  const int at_open = writes;
  const std::string m(100, 'o');
  h.client->cork();
  ASSERT_TRUE(h.client->send(kWsText, m.data(), m.size()));
  ASSERT_TRUE(h.client->send(kWsText, m.data(), m.size()));
  EXPECT_EQ(writes, at_open);
  ASSERT_TRUE(h.client->send(kWsText, m.data(), m.size()));
  EXPECT_EQ(writes, at_open + 1) << "the two waiting frames leave before the third is added";
  // Making room does not lift the cork: the third frame stays in the buffer until uncork() writes
  // it, which is the second write.
  EXPECT_TRUE(h.client->corked());
  h.client->uncork();
  EXPECT_EQ(writes, at_open + 2);
  ASSERT_TRUE(h.until([&] { return peer.count(0, kWsText) == 3; }));
}

TEST(WsClient, FrameThatCannotFitIsDroppedAndTheSessionStaysOpen) {
  WsSessionSettings base;
  base.send_buffer_bytes = 260;
  OpenSession s({}, base);
  ASSERT_TRUE(s.opened);
  const std::string too_big(300, 'x');
  // 300 payload bytes can never fit a 260-byte buffer, so even flushing would not help. send()
  // returns false and leaves nothing behind: the next frame the peer sees is "ok".
  EXPECT_FALSE(s.h.client->send(kWsText, too_big.data(), too_big.size()));
  EXPECT_EQ(s.h.client->state(), WsState::Open);
  ASSERT_TRUE(s.h.client->send(kWsText, "ok", 2));
  ASSERT_TRUE(s.h.until([&] { return s.peer.count(0, kWsText) == 1; }));
  EXPECT_EQ(s.peer.frames(0)[0].payload, "ok");
}

TEST(WsClient, EveryFrameTakesAFreshMask) {
  OpenSession s;
  ASSERT_TRUE(s.opened);
  const std::string m = "same payload";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.h.client->send(kWsBinary, m.data(), m.size()));
  ASSERT_TRUE(s.h.until([&] { return s.peer.count(0, kWsBinary) == 4; }));
  const auto frames = s.peer.frames(0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload, m);
    // Every pair is compared, six for four frames, so a mask reused later is caught as well as one
    // repeated at once.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(frames[i].mask, frames[j].mask) << i << " and " << j;
  }
}

TEST(WsClient, SendOutsideOpenIsRefusedAndSendsNothing) {
  WsPeerOptions o;
  // The peer never answers the upgrade, which holds the client in UpgradeSent long enough to test
  // it there.
  o.upgrades = {WsUpgrade::Silent};
  WsPeer peer(o);
  PlainHarness h;
  // Built by hand because Harness::open also calls start(), and the Idle state could then not be
  // observed.
  h.client = std::make_unique<WsClient<PlainStream, Recorder>>(h.reactor, connect_to(peer.port()), &h.rec,
                                                               settings_for(peer.port()));
  EXPECT_FALSE(h.client->send(kWsText, "x", 1)) << "Idle";
  ASSERT_TRUE(h.client->start());
  EXPECT_FALSE(h.client->send(kWsText, "x", 1)) << "Connecting or UpgradeSent";
  ASSERT_TRUE(h.until([&] { return h.client->state() == WsState::UpgradeSent; }));
  EXPECT_FALSE(h.client->send(kWsText, "x", 1)) << "UpgradeSent";
  h.client->close(kWsCloseNormal);  // not Open: nothing happens
  EXPECT_EQ(h.client->state(), WsState::UpgradeSent);
  h.client->fail();
  EXPECT_FALSE(h.client->send(kWsText, "x", 1)) << "Closed";
  EXPECT_EQ(h.rec.deads, 1);
  // Both calls reach a client that is already Closed and must not report on_dead a second time.
  h.client->on_error(0);
  h.client->fail();
  EXPECT_EQ(h.rec.deads, 1) << "on_dead once per client";
}

TEST(WsClient, GracefulCloseStillDeliversDataUntilTheServersClose) {
  WsPeerOptions o;
  o.answer_close = false;
  OpenSession s(o);
  ASSERT_TRUE(s.opened);
  s.h.client->close(kWsCloseNormal);
  EXPECT_EQ(s.h.client->state(), WsState::CloseSent);
  EXPECT_FALSE(s.h.client->send(kWsText, "x", 1));
  ASSERT_TRUE(s.h.until([&] { return s.peer.close_code(0) >= 0; }));
  // Close codes are sent high byte first: 03 E8 is 1000. Unlike a close caused by a protocol
  // error, this one carries a reason.
  EXPECT_EQ(s.peer.frames(0)[0].payload, std::string("\x03\xE8") + "client closing");
  // After its own close the client still delivers data, but it must send nothing more, so neither
  // the ping nor the server's close gets an answer.
  s.peer.send(0, test::ws_text("late") + ping("no answer now") + close_frame(1000));
  ASSERT_TRUE(s.h.until([&] { return s.h.rec.deads > 0; }));
  EXPECT_EQ(s.h.rec.texts, std::vector<std::string>{"late"});
  // The frame count is final only once the client has closed its end; checked earlier, a stray
  // pong could still be on its way.
  ASSERT_TRUE(s.h.until([&] { return s.peer.client_closed(0); }));
  EXPECT_EQ(s.peer.frames(0).size(), 1u) << "no pong and no second close in CloseSent";
}

TEST(WsClient, HandshakeFailuresEndTheSessionWithoutOpening) {
  struct Case {
    const char* name;
    WsUpgrade mode;
    // The second argument is the accept value that matches the client's key, which lets a case be
    // correct in everything but the detail it tests.
    std::function<std::string(const std::string&, const std::string&)> response;
  };
  const std::vector<Case> cases = {
      {"server closes after the request", WsUpgrade::Close, nullptr},
      {"non-101 status", WsUpgrade::Custom,
       [](const std::string&, const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }},
      {"wrong accept value", WsUpgrade::Custom,
       [](const std::string&, const std::string&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
       }},
      {"an extension nobody asked for", WsUpgrade::Custom,
       [](const std::string&, const std::string& accept) {
         // The accept value is the right one here, so only the extension header can cause the
         // refusal.
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
       }},
      {"malformed head", WsUpgrade::Custom,
       [](const std::string&, const std::string&) { return std::string("garbage\r\n\r\n"); }},
      {"a head that fills the buffer", WsUpgrade::Custom,
       [](const std::string&, const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nX-Long: " + std::string(9000, 'a'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerOptions o;
    o.upgrades = {c.mode};
    o.custom_response = c.response;
    WsPeer peer(o);
    PlainHarness h;
    WsSessionSettings st = settings_for(peer.port());
    // Smaller than the 9000-byte header of the last case, whose head also lacks its closing blank
    // line. The buffer fills before the head can end, and the session must fail rather than wait
    // for more.
    st.recv_buffer_bytes = 8192;
    h.open(connect_to(peer.port()), st);
    ASSERT_TRUE(h.until([&] { return h.rec.deads > 0; }));
    EXPECT_EQ(h.rec.opens, 0);
    // The request did go out, so the failure comes from the response and not from the connect.
    EXPECT_EQ(h.rec.upgrade_sent, 1);
    EXPECT_EQ(h.client->state(), WsState::Closed);
  }
}

TEST(WsClient, RefusedConnectEndsTheSession) {
  // The port is read before the local peer is destroyed at the end of the lambda, so the number
  // belongs to a listener that has just closed.
  const uint16_t port = [] {
    WsPeer closed_soon;
    return closed_soon.port();
  }();  // its listener is gone now
  PlainHarness h;
  PlainStream s;
  const auto ep = parse_address("127.0.0.1", port);
  ASSERT_TRUE(ep);
  // A refusal reported at once leaves no pending connect to hand to the client, so there is
  // nothing to test.
  if (s.connect(*ep, nullptr) == PlainStream::kFailed) GTEST_SKIP() << "the refusal arrived inside connect()";
  h.open(std::move(s), settings_for(port));
  ASSERT_TRUE(h.until([&] { return h.rec.deads > 0; }));
  EXPECT_EQ(h.rec.upgrade_sent, 0);
  EXPECT_EQ(h.rec.deads, 1);
  EXPECT_FALSE(h.client->connected());
}

TEST(WsClient, PeerEndingTheStreamEndsTheSessionOnce) {
  struct Case {
    const char* name;
    std::function<void(WsPeer&)> end;
  };
  const Case cases[] = {
      {"half-close", [](WsPeer& p) { p.shutdown_write(0); }},
      {"close", [](WsPeer& p) { p.close(0); }},
      {"reset", [](WsPeer& p) { p.reset(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSession s;
    ASSERT_TRUE(s.opened);
    s.peer.send(0, test::ws_text("before the end"));
    // The message is awaited first so that the end of the stream is the only event left to explain
    // the session's death.
    ASSERT_TRUE(s.h.until([&] { return s.h.rec.texts.size() == 1; }));
    c.end(s.peer);
    ASSERT_TRUE(s.h.until([&] { return s.h.rec.deads > 0; }));
    s.h.client->on_error(0);
    s.h.reactor.poll(10);
    EXPECT_EQ(s.h.rec.deads, 1);
    EXPECT_EQ(s.h.client->state(), WsState::Closed);
    EXPECT_FALSE(s.h.client->send(kWsText, "x", 1));
  }
}

TEST(WsClient, DataBeforeAHalfCloseIsDeliveredBeforeTheSessionEnds) {
  OpenSession s;
  ASSERT_TRUE(s.opened);
  s.peer.send(0, test::ws_text("one") + test::ws_text("two"));
  // Data and end of stream are sent with no poll between them, so the client may meet both in one
  // round. It must hand over "one" and "two" before it reports the end.
  s.peer.shutdown_write(0);
  ASSERT_TRUE(s.h.until([&] { return s.h.rec.deads > 0; }));
  EXPECT_EQ(s.h.rec.texts, (std::vector<std::string>{"one", "two"}));
}

// ---- TLS ------------------------------------------------------------------------------

TlsContext trusting_test_ca() {
  TlsContext ctx(CaLocations{});
  ctx.add_ca_pem(test::test_certs().ca);
  return ctx;
}

TEST(WsClientTls, UpgradesOverTlsAndExchangesFrames) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer peer(o);
  // Declared before the harness here and in the other TLS tests, so the context is destroyed after
  // the stream built from it.
  const TlsContext ctx = trusting_test_ca();
  Harness<TlsSocket> h;
  h.open(TlsSocket(ctx, "127.0.0.1", connect_to(peer.port())), settings_for(peer.port(), true));
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1 || h.rec.deads > 0; }));
  ASSERT_EQ(h.rec.opens, 1) << peer.error();
  EXPECT_EQ((std::vector<std::string>{"tls", "sent", "open"}), h.rec.log);
  EXPECT_NE(peer.request(0).find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);

  // Larger than the 16384 bytes one TLS record can hold, so the message spans several records and
  // has to be joined across them.
  const std::string big(20000, 'T');
  peer.send(0, text_start("Hel") + ping("tp") + continuation("lo", true) + test::ws_text(big),
            {2, 30, 5000});
  ASSERT_TRUE(h.until([&] { return h.rec.texts.size() == 2; }));
  EXPECT_EQ(h.rec.texts[0], "Hello");
  EXPECT_EQ(h.rec.texts[1], big);
  ASSERT_TRUE(h.client->send(kWsText, "over tls", 8));
  ASSERT_TRUE(h.until([&] { return peer.count(0, kWsText) == 1; }));
  const auto frames = peer.frames(0);
  // The pong comes first because the ping was answered while the server's messages were being
  // read, before the test sent its own text.
  EXPECT_EQ(frames[0].opcode, kWsPong);
  EXPECT_EQ(frames[0].payload, "tp");
  EXPECT_EQ(frames[1].payload, "over tls");
  EXPECT_EQ(peer.error(), "");
}

// Headers made for the upgrade are taken once, after the handshake, as the request leaves;
// a failure to make them ends the session without an upgrade.
TEST(WsClientTls, MadeHeadersAreTakenAfterTheHandshakeAsTheUpgradeIsWritten) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer peer(o);
  const TlsContext ctx = trusting_test_ca();
  Harness<TlsSocket> h;
  WsSessionSettings s = settings_for(peer.port(), true);
  // Set together with make_headers to show which one wins: the made headers replace the static
  // ones, so X-Static must not appear in the request.
  s.extra_headers = "X-Static: never\r\n";
  std::vector<int> tls_at_make;
  s.make_headers = [&] {
    // Stores how many handshakes were reported at the time of the call. The expected list {1}
    // proves two things: one call only, and made after the handshake.
    tls_at_make.push_back(h.rec.tls);
    return "X-Made: " + std::to_string(tls_at_make.size()) + "\r\n";
  };
  h.open(TlsSocket(ctx, "127.0.0.1", connect_to(peer.port())), std::move(s));
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1 || h.rec.deads > 0; }));
  ASSERT_EQ(h.rec.opens, 1) << peer.error();
  EXPECT_EQ(tls_at_make, std::vector<int>{1});
  EXPECT_NE(peer.request(0).find("\r\nX-Made: 1\r\n"), std::string::npos);
  EXPECT_EQ(peer.request(0).find("X-Static"), std::string::npos);

  WsPeer other(o);
  Harness<TlsSocket> g;
  WsSessionSettings t = settings_for(other.port(), true);
  // The exception must not leave the client; it ends the session through on_dead, before any
  // upgrade is written.
  t.make_headers = []() -> std::string { throw std::runtime_error("no signature"); };
  g.open(TlsSocket(ctx, "127.0.0.1", connect_to(other.port())), std::move(t));
  ASSERT_TRUE(g.until([&] { return g.rec.deads > 0; }));
  EXPECT_EQ(g.rec.upgrade_sent, 0);
  EXPECT_EQ(g.rec.opens, 0);
}

// A session told to wait writes no upgrade (nor makes its headers) until resumed and let.
TEST(WsClientTls, ParkedUpgradeWaitsForResume) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer peer(o);
  const TlsContext ctx = trusting_test_ca();
  Harness<TlsSocket> h;
  WsSessionSettings s = settings_for(peer.port(), true);
  bool let = false;
  int asked = 0;
  int made = 0;
  // Counts the questions apart from the answer, so the test can tell a refused resume from one
  // that never asked.
  s.may_upgrade = [&] {
    ++asked;
    return let;
  };
  s.make_headers = [&] {
    ++made;
    return std::string("X-Made: 1\r\n");
  };
  h.open(TlsSocket(ctx, "127.0.0.1", connect_to(peer.port())), std::move(s));
  ASSERT_TRUE(h.until([&] { return h.client->upgrade_parked() || h.rec.deads > 0; }));
  EXPECT_EQ(h.rec.tls, 1);
  // More socket events while parked neither write nor end it.
  (void)h.until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(h.client->upgrade_parked());
  EXPECT_EQ(made, 0);
  EXPECT_EQ(h.rec.upgrade_sent, 0);
  // The gate may have been asked several times while events were polled, so only the increase
  // caused by resume_upgrade() is checked.
  const int asked_before = asked;
  h.client->resume_upgrade();
  EXPECT_EQ(asked, asked_before + 1);
  EXPECT_TRUE(h.client->upgrade_parked()) << "still refused";
  // The flag is changed before the call because resume_upgrade() asks the gate again; headers are
  // made only once it agrees, hence made goes from 0 to 1.
  let = true;
  h.client->resume_upgrade();
  ASSERT_TRUE(h.until([&] { return h.rec.opens == 1 || h.rec.deads > 0; }));
  ASSERT_EQ(h.rec.opens, 1) << peer.error();
  EXPECT_FALSE(h.client->upgrade_parked());
  EXPECT_EQ(made, 1);
  EXPECT_NE(peer.request(0).find("\r\nX-Made: 1\r\n"), std::string::npos);
  h.client->resume_upgrade();  // an open session ignores it
  EXPECT_EQ(made, 1);
}

TEST(WsClientTls, UntrustedServerEndsTheSessionBeforeTheUpgrade) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer peer(o);
  TlsContext ctx(CaLocations{});
  // Trusts a CA other than the one used for the successful sessions, so the certificate check
  // fails and the request, with whatever headers it would carry, is never written.
  ctx.add_ca_pem(test::test_certs().other_ca);
  Harness<TlsSocket> h;
  h.open(TlsSocket(ctx, "127.0.0.1", connect_to(peer.port())), settings_for(peer.port(), true));
  ASSERT_TRUE(h.until([&] { return h.rec.deads > 0; }));
  // The TCP connect is reported unless the whole handshake failed within the same step.
  EXPECT_LE(h.rec.tls, 1);
  EXPECT_EQ(h.rec.upgrade_sent, 0);
  EXPECT_EQ(h.rec.opens, 0);
  // The stream and its error text stay readable after the session has ended. The text ties the
  // failure to certificate checking, which a dropped connection would not produce.
  EXPECT_NE(std::string(h.client->stream().error_text()).find("certificate verify failed"), std::string::npos)
      << h.client->stream().error_text();
}

}  // namespace
}  // namespace quovix::net
