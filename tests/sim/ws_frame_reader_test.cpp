// The server's frame reader over bytes placed in a receive buffer: every violation with its
// close code and text, the length forms, in-place reassembly around control frames, and
// byte-at-a-time arrival.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/server/ws_frame_reader.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {
namespace {

// No byte of the key is zero, so masking changes every payload byte and a reader that skipped the
// unmasking would deliver the wrong text.
constexpr std::array<uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

// Writes each delivery as its kind, a space and the payload, so an empty payload leaves a trailing
// space, as in "pong ". The payload is copied by length, which keeps zero bytes and lets the event
// outlast the receive buffer.
class RecordingSink final : public net::WsFrameSink {
 public:
  // While this is false the reader goes on parsing and checking frames but delivers none of them.
  bool frame_sink_open() const noexcept override { return open; }
  void frame_text(const char* d, uint64_t n) override { events.push_back("text " + std::string(d, n)); }
  void frame_binary(const char* d, uint64_t n) override { events.push_back("binary " + std::string(d, n)); }
  void frame_ping(const char* d, uint64_t n) override { events.push_back("ping " + std::string(d, n)); }
  void frame_pong(const char* d, uint64_t n) override { events.push_back("pong " + std::string(d, n)); }
  void frame_close(uint16_t code, std::string_view reason) override {
    events.push_back("close " + std::to_string(code) + " " + std::string(reason));
    open = false;  // as the connection does: it ends on the client's close
  }
  bool open = true;
  std::vector<std::string> events;
};

// The default limit is 14 bytes below the capacity, the size of the longest masked header (2
// bytes, 8 of length, 4 of mask), so the largest message just fits in one frame. The reader keeps
// a pointer to rx, so a fixture must not be copied or moved.
struct ReaderFixture {
  explicit ReaderFixture(uint64_t capacity = 262'144, uint64_t max_message = 262'130, bool masked = true) {
    rx.init_padded(capacity);
    reader.buffer = &rx;
    reader.max_message = max_message;
    reader.expect_masked = masked;
  }
  // Appends bytes and runs one pass.
  net::CloseCheck feed(const std::string& bytes) {
    EXPECT_LE(bytes.size(), rx.space());
    std::memcpy(rx.write_ptr(), bytes.data(), bytes.size());
    rx.write += bytes.size();
    return reader.read_frames(sink);
  }
  net::ByteBuffer rx;
  net::WsFrameReader reader;
  RecordingSink sink;
};

WsTestFrame client(uint8_t opcode, std::string payload, bool fin = true) {
  WsTestFrame f;
  f.opcode = opcode;
  f.payload = std::move(payload);
  f.fin = fin;
  f.mask = kMask;
  return f;
}

std::string masked(uint8_t opcode, std::string payload, bool fin = true) {
  return encode_ws_frame(client(opcode, std::move(payload), fin));
}

// bytes is a std::string because frames can hold zero bytes, which would end a C string early.
struct Violation {
  const char* name;
  std::string bytes;
  uint16_t code;
  const char* text;
};

std::vector<Violation> violations() {
  std::vector<Violation> v;
  v.push_back({"opcode 3", masked(3, "x"), 1002, "bad frame header"});
  v.push_back({"opcode 11", masked(11, "x"), 1002, "bad frame header"});
  {
    // A length of 100 fits the 7-bit form, and the protocol demands the shortest one, so both
    // longer forms are refused.
    WsTestFrame f = client(1, std::string(100, 'a'));
    f.form = WsLengthForm::Bits16;
    v.push_back({"100 in the 16-bit form", encode_ws_frame(f), 1002, "bad frame header"});
    f.form = WsLengthForm::Bits64;
    v.push_back({"100 in the 64-bit form", encode_ws_frame(f), 1002, "bad frame header"});
  }
  {
    WsTestFrame f = client(2, "");
    f.form = WsLengthForm::Bits64;
    f.announced_length = uint64_t{1} << 63;
    v.push_back({"64-bit length with the top bit", encode_ws_frame(f), 1002, "bad frame header"});
  }
  // The values set one reserved bit at a time in an otherwise valid text frame.
  for (uint8_t rsv : {4, 2, 1}) {
    WsTestFrame f = client(1, "hi");
    f.rsv = rsv;
    v.push_back({"an RSV bit", encode_ws_frame(f), 1002, "rsv bits set without extension"});
  }
  v.push_back({"unmasked", ws_text("hi"), 1002, "unmasked client frame"});
  // Control frames may carry at most 125 bytes, so 126 is the first size refused.
  v.push_back({"ping of 126", masked(9, std::string(126, 'p')), 1002, "fragmented or oversized control frame"});
  v.push_back({"ping without FIN", masked(9, "p", false), 1002, "fragmented or oversized control frame"});
  {
    WsTestFrame f = client(1, "");
    f.form = WsLengthForm::Bits64;
    f.announced_length = 262'131;  // the header alone decides
    v.push_back({"262131-byte text, header only", encode_ws_frame(f), 1009, "message exceeds limit"});
  }
  {
    WsTestFrame f = client(0, "");
    // The second header announces 62,131 bytes, harmless alone, but with the 200,000 already held
    // it makes 262,131, one above the limit. Its payload is not sent, so the sum must be checked
    // on the header.
    f.announced_length = 262'131 - 200'000;
    v.push_back({"fragments above the limit together", masked(1, std::string(200'000, 'a'), false) + encode_ws_frame(f),
                 1009, "message exceeds limit"});
  }
  v.push_back({"text inside a message", masked(1, "a", false) + masked(1, "b"), 1002,
               "new data frame inside fragmented message"});
  v.push_back({"binary inside a message", masked(1, "a", false) + masked(2, "b"), 1002,
               "new data frame inside fragmented message"});
  v.push_back({"continuation first", masked(0, "a"), 1002, "continuation without start"});
  // The byte c3 opens a two-byte character, and "(" cannot be its second byte.
  v.push_back({"bad UTF-8 text", masked(1, "ok\xc3(bad"), 1007, "text message is not UTF-8"});
  // The first fragment ends inside a three-byte character, which is allowed there; the "(" that
  // opens the next fragment is what breaks it.
  v.push_back({"bad UTF-8 over fragments", masked(1, "ok\xe2\x82", false) + masked(0, "(x"), 1007,
               "text message is not UTF-8"});
  // A close payload is either empty or starts with a two-byte code, so a single byte is invalid.
  v.push_back({"1-byte close", masked(8, std::string(1, '\x03')), 1002, "1-byte close payload"});
  // 1005, 1006 and 1015 are reserved for local reports and may not be sent; 999 and 5000 lie just
  // outside the range of codes, and 2999 is the last one below those open to applications.
  for (uint16_t code : {999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    v.push_back({"invalid close code", masked(8, ws_close_payload(code)), 1002, "invalid close code"});
  }
  v.push_back({"close reason not UTF-8", masked(8, ws_close_payload(1000, "\xff")), 1007, "close reason is not UTF-8"});
  return v;
}

TEST(WsFrameReader, EveryViolationHasItsCodeAndText) {
  for (const Violation& c : violations()) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    const net::CloseCheck r = f.feed(c.bytes);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.reason, std::string_view(c.text));
    // Holds for the cases with two frames as well: their first frame is an unfinished fragment,
    // and a message is not delivered before its last one.
    EXPECT_TRUE(f.sink.events.empty());
  }
}

TEST(WsFrameReader, MaskedFrameWhereUnmaskedAreExpected) {
  // With expect_masked off the reader takes the client's side, where a mask is the error.
  ReaderFixture f(1024, 1010, false);
  const net::CloseCheck r = f.feed(masked(1, "x"));
  EXPECT_EQ(r.code, 1002);
  EXPECT_EQ(r.reason, "masked server frame");
}

TEST(WsFrameReader, FrameThatCannotFitBehindTheMessageInProgress) {
  // The message limit is set far above the buffer so that it cannot fire first: 600 + 500 bytes
  // stay below 4,096 but exceed 1,024.
  ReaderFixture f(1024, 4096);
  EXPECT_EQ(f.feed(masked(1, std::string(600, 'a'), false)).code, 1000);
  // The first 8 bytes are the whole header (2, 2 of length, 4 of mask), so the refusal comes
  // before any payload arrives.
  const net::CloseCheck r = f.feed(masked(0, std::string(500, 'b')).substr(0, 8));
  EXPECT_EQ(r.code, 1009);
  EXPECT_EQ(r.reason, "frame exceeds buffer");
}

TEST(WsFrameReader, LengthFormsAtTheirBoundaries) {
  // Sizes on both sides of each change of length form, then the largest message, which with its
  // 14-byte header takes 262,144 bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65'535}, std::size_t{65'536},
                        std::size_t{262'130}}) {
    SCOPED_TRACE(n);
    ReaderFixture f;
    std::string payload(n, 'x');
    // The letters repeat every 26 bytes and the mask every 4, so a payload shifted by a mask
    // length would not go unnoticed.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    const std::string bytes = masked(2, payload);
    EXPECT_EQ(bytes.size(), n + (n <= 125 ? 6 : n <= 65'535 ? 8 : 14));
    EXPECT_EQ(f.feed(bytes).code, 1000);
    ASSERT_EQ(f.sink.events.size(), 1u);
    EXPECT_EQ(f.sink.events[0], "binary " + payload);
    EXPECT_EQ(f.rx.read, f.rx.write);
  }
}

// Three fragments with a ping and a pong between them and a two-byte character split
// across the first two: the controls come first, the message once and whole.
std::string fragmented_stream() {
  // The trailing "next" is a message of its own, which shows that the reader starts afresh after a
  // reassembled one.
  return masked(1, "caf\xc3", false) + masked(9, "p1") + masked(0, "\xa9 ", false) + masked(10, "") +
         masked(0, "ok") + masked(1, "next");
}

TEST(WsFrameReader, ReassemblesAroundControlFramesInPlace) {
  ReaderFixture f;
  EXPECT_EQ(f.feed(fragmented_stream()).code, 1000);
  const std::vector<std::string> want{"ping p1", "pong ", "text caf\xc3\xa9 ok", "text next"};
  EXPECT_EQ(f.sink.events, want);
  EXPECT_EQ(f.rx.read, f.rx.write);
  // With the message delivered, no reassembly state may be left, or the next frame would be taken
  // for part of it.
  EXPECT_FALSE(f.reader.in_message);
  EXPECT_EQ(f.reader.scan_offset, 0u);
}

TEST(WsFrameReader, ByteAtATimeGivesTheSameDeliveries) {
  ReaderFixture f;
  // Cuts the stream inside every header, mask and payload; each pass must keep its place and
  // report no violation while bytes are lacking.
  for (char c : fragmented_stream()) ASSERT_EQ(f.feed(std::string(1, c)).code, 1000);
  const std::vector<std::string> want{"ping p1", "pong ", "text caf\xc3\xa9 ok", "text next"};
  EXPECT_EQ(f.sink.events, want);
}

TEST(WsFrameReader, CloseFramesAndWhatFollowsThem) {
  struct Case {
    std::string payload;
    const char* event;
  };
  // An empty close is delivered as 1005, meaning that no code was given, though the same code
  // inside a payload is a violation.
  const Case cases[] = {
      {"", "close 1005 "},
      {ws_close_payload(1000), "close 1000 "},
      {ws_close_payload(1001, "bye"), "close 1001 bye"},
      {ws_close_payload(4999, "\xc3\xa9"), "close 4999 \xc3\xa9"},
  };
  for (const Case& c : cases) {
    ReaderFixture f;
    // The text behind the close is parsed but delivered nowhere.
    EXPECT_EQ(f.feed(masked(8, c.payload) + masked(1, "late")).code, 1000);
    ASSERT_EQ(f.sink.events.size(), 1u);
    EXPECT_EQ(f.sink.events[0], c.event);
  }
  ReaderFixture f;
  f.sink.open = false;  // after abort: checked, not delivered
  EXPECT_EQ(f.feed(masked(1, "a") + masked(9, "p")).code, 1000);
  EXPECT_TRUE(f.sink.events.empty());
  // The same reader still reports a bad opcode, so a closed sink stops deliveries but not the
  // checks.
  EXPECT_EQ(f.feed(masked(3, "")).code, 1002);
}

// Reads two digits per byte and ignores an odd digit at the end.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A close with an empty payload, then a frame with RSV1, RSV3 and opcode 6 and bytes
// behind it, as the dispatch fuzz harness found them. Given all the bytes, the reader ends
// on the same deliveries and verdict wherever the stream is cut; a connection drops the
// verdict, as it has ended on the close.
TEST(WsFrameReader, CloseThenBadHeaderGivesTheSameAtEveryCut) {
  const std::string stream = hex_bytes(
      "8880ffffffffd60354531bd80e4a8282ffffffffffffff34fa21373d9305454c1bffffffff01018037fa213d");
  ReaderFixture whole;
  const net::CloseCheck all = whole.feed(stream);
  EXPECT_EQ(all.code, 1002);
  EXPECT_EQ(all.reason, "bad frame header");
  const std::vector<std::string> want{"close 1005 "};
  EXPECT_EQ(whole.sink.events, want);
  // Starts at 1 and stops before the end, so neither part is ever empty.
  for (std::size_t at = 1; at < stream.size(); ++at) {
    SCOPED_TRACE(at);
    ReaderFixture f;
    net::CloseCheck r = f.feed(stream.substr(0, at));
    // If the first part already holds the bad header, its verdict is final and the rest is not
    // fed.
    if (r.code == 1000) r = f.feed(stream.substr(at));
    EXPECT_EQ(r.code, all.code);
    EXPECT_EQ(r.reason, all.reason);
    EXPECT_EQ(f.sink.events, want);
  }
}

}  // namespace
}  // namespace quovix::test
