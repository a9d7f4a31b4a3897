// Incoming request heads: line ends, control characters and Content-Length framing, each
// decided from the bytes received so far.
#include "quovix/net/http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quovix::net {
namespace {

// Each entry in lines must bring its own CRLF, because only the blank line that ends the head is
// added here.
std::string with_headers(const std::string& lines) { return "POST /api/v3/order HTTP/1.1\r\n" + lines + "\r\n"; }

// Every row is parsed once in full and then again at every shorter length, so the table fixes both
// the verdict and how early it may be given. A row whose result is kRequestIncomplete must stay
// incomplete for every prefix.
TEST(ParseRequestHeadTest, LineEndsControlsAndLengths) {
  // H0 to H63 fill the limit exactly: the row that sends just these completes, and one more line,
  // X: 1, turns the answer into kRequestTooManyHeaders.
  std::string headers64;
  for (int i = 0; i < 64; ++i) headers64 += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string wire;
    int result;
  };
  // Rows holding a NUL pass an explicit length to std::string, since the constructor without one
  // stops at the first NUL and would drop the byte under test. Repeated Content-Length values are
  // compared after trimming: "5" and " 5 " agree, while empty and "0" conflict.
  const std::vector<Case> cases = {
      {"good request", with_headers("Host: x\r\nContent-Length: 2\r\n") + "{}", kRequestComplete},
      {"bare LF everywhere", "GET / HTTP/1.1\n\n", kRequestMalformed},
      {"bare LF before the rest arrived", "GET / HTTP/1.1\nHo", kRequestMalformed},
      {"bare LF ending a header", "GET / HTTP/1.1\r\nHost: x\n\r\n", kRequestMalformed},
      {"bare LF as the blank line", "GET / HTTP/1.1\r\nHost: x\r\n\n", kRequestMalformed},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", kRequestMalformed},
      {"no line end yet", "GET / HTTP/1.1", kRequestIncomplete},
      {"CR waiting for its LF", "GET / HTTP/1.1\r\nHost: x\r", kRequestIncomplete},
      {"headers not ended", "GET / HTTP/1.1\r\nHost: x\r\n", kRequestIncomplete},
      {"conflicting Content-Length", with_headers("Content-Length: 0\r\nContent-Length: 37\r\n"),
       kRequestMalformed},
      {"conflicting, names in other cases", with_headers("content-length: 5\r\nCONTENT-LENGTH: 6\r\n"),
       kRequestMalformed},
      {"conflicting, empty and 0", with_headers("Content-Length:\r\nContent-Length: 0\r\n"), kRequestMalformed},
      {"duplicate equal Content-Length", with_headers("Content-Length: 5\r\ncontent-length:  5 \r\n") + "12345",
       kRequestComplete},
      {"NUL in a header value", with_headers(std::string("X-MBX-APIKEY: lab\0uid\r\n", 23)), kRequestMalformed},
      {"NUL before the line ends", std::string("GET / HTTP/1.1\r\nA: \0", 21), kRequestMalformed},
      {"SOH in a header value", with_headers("A: \x01\r\n"), kRequestMalformed},
      {"ESC in a header value", with_headers("A: \x1b[1m\r\n"), kRequestMalformed},
      {"DEL in a header value", with_headers("A: b\x7f\r\n"), kRequestMalformed},
      {"NUL in a header name", with_headers(std::string("A\0B: c\r\n", 8)), kRequestMalformed},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22), kRequestMalformed},
      {"HTAB inside a value", with_headers("A: b\tc\r\n"), kRequestComplete},
      {"bytes above 0x7F in a value", with_headers("A: caf\xc3\xa9\r\n"), kRequestComplete},
      {"64 headers", "GET / HTTP/1.1\r\n" + headers64 + "\r\n", kRequestComplete},
      {"65 headers", "GET / HTTP/1.1\r\n" + headers64 + "X: 1\r\n\r\n", kRequestTooManyHeaders},
      {"empty request line", "\r\n\r\n", kRequestMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestHead head;
    EXPECT_EQ(parse_request_head(c.wire.data(), c.wire.size(), head), c.result);
    // Bytes arriving one by one: every prefix waits or already gives the final answer.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      // The same head is passed to each call, so nothing left in it by a shorter prefix may change
      // a later answer.
      const int r = parse_request_head(c.wire.data(), n, head);
      if (r != kRequestIncomplete) {
        EXPECT_EQ(r, c.result) << "after " << n << " bytes";
      }
    }
  }
}

TEST(ParseRequestHeadTest, CompleteHeadKeepsItsViewsAndLength) {
  // The last six bytes, abcGET, lie behind the blank line: three bytes of body and the start of
  // another request. They must not count towards head_bytes.
  const std::string wire = "POST /api/v3/order?symbol=BTCUSDT HTTP/1.1\r\nContent-Length: 3\r\n"
                           "content-length: 3\r\nX-A:\tb c \r\n\r\nabcGET";
  HttpRequestHead head;
  ASSERT_EQ(parse_request_head(wire.data(), wire.size(), head), kRequestComplete);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.path, "/api/v3/order");
  EXPECT_EQ(head.query, "symbol=BTCUSDT");
  EXPECT_EQ(head.version, "HTTP/1.1");
  // Both Content-Length lines stay in the list: equal duplicates are accepted but not merged.
  ASSERT_EQ(head.header_count, 3u);
  EXPECT_EQ(head.headers[1].name, "content-length");
  EXPECT_EQ(head.headers[2].value, "b c");
  EXPECT_EQ(head.head_bytes, wire.size() - 6);
  EXPECT_EQ(find_header(head.headers, head.header_count, "Content-Length"), "3");
}

}  // namespace
}  // namespace quovix::net
