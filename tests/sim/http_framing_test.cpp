// The request framing steps over buffers, without sockets: the head scan looks at each
// byte once however the head arrives, and a chunked body decoded in place keeps only its
// decoded bytes and the line being received.
#include "sim/server/http_framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quovix::net {
namespace {

TEST(HeadScan, ADrippedHeadIsScannedOnceAndEndsAtItsBlankLine) {
  std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 7; ++i) head += "H" + std::to_string(i) + ": " + std::string(8'000, 'v') + "\r\n";
  head += "\r\n";
  const std::string wire = head + "GET /next";
  HeadScan scan;
  HeadState state = HeadState::incomplete;
  std::size_t n = 0;
  for (; n < wire.size() && state == HeadState::incomplete; ++n) {
    state = scan_head(wire.data(), n + 1, scan);
    if (state == HeadState::incomplete) {
      // Resumes at the byte after the last one looked at; a CR waits for its LF.
      const bool cr_pending = wire[n] == '\r';
      ASSERT_EQ(scan.pos, cr_pending ? n : n + 1) << "after " << n + 1 << " bytes";
    }
  }
  EXPECT_EQ(state, HeadState::complete);
  EXPECT_EQ(n, head.size());
  EXPECT_EQ(scan.pos, head.size());
}

TEST(HeadScan, CapsAreHitBeforeTheLineOrHeadEnds) {
  struct Case {
    const char* name;
    std::string wire;
    HeadState state;
  } const cases[] = {
      {"header line at the cap", "GET / HTTP/1.1\r\nA: " + std::string(8'192 - 3, 'a') + "\r\n\r\n",
       HeadState::complete},
      {"header line one past the cap, unfinished", "GET / HTTP/1.1\r\nA: " + std::string(8'192 - 2, 'a'),
       HeadState::line_too_long},
      {"request line past the cap", "GET /" + std::string(8'200, 'p'), HeadState::line_too_long},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", HeadState::malformed},
      // Empty lines before the request line are skipped, not taken for its end.
      {"empty lines only", "\r\n\r\n", HeadState::incomplete},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeadScan whole;
    EXPECT_EQ(scan_head(k.wire.data(), k.wire.size(), whole), k.state);
  }
  const std::string after_blank = "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";
  HeadScan skipped;
  EXPECT_EQ(scan_head(after_blank.data(), after_blank.size(), skipped), HeadState::complete);
  EXPECT_EQ(skipped.start, 4u);
  EXPECT_EQ(skipped.pos, after_blank.size());
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() <= kMaxHeadBytes) many += "A: " + std::string(1'000, 'a') + "\r\n";
  HeadScan scan;
  EXPECT_EQ(scan_head(many.data(), many.size(), scan), HeadState::head_too_large);
}

TEST(ChunkedDecoder, DecodesInPlaceFedAByteAtATime) {
  const std::string raw = "5\r\nhello\r\n1A;ext=\"x\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\nNEXT";
  const std::string expect = "helloabcdefghijklmnopqrstuvwxyz";
  std::string buf;
  ChunkedDecoder d;
  ChunkResult r = ChunkResult::more;
  std::size_t fed = 0;
  while (r == ChunkResult::more && fed < raw.size()) {
    buf.push_back(raw[fed++]);
    uint64_t len = buf.size();
    r = decode_chunked(buf.data(), len, d, 65'536);
    buf.resize(len);
    if (r == ChunkResult::more) {
      // Decoded bytes first, then at most the line being received.
      ASSERT_EQ(buf.compare(0, d.decoded, expect, 0, d.decoded), 0);
      ASSERT_LE(buf.size() - d.decoded, 20u) << "after " << fed << " bytes";
    }
  }
  ASSERT_EQ(r, ChunkResult::done);
  EXPECT_EQ(buf.substr(0, d.decoded), expect);
  EXPECT_EQ(d.raw, buf.size());  // the next request starts right after the trailers
  EXPECT_EQ(raw.substr(fed), "NEXT");
}

}  // namespace
}  // namespace quovix::net
