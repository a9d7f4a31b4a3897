/*
 * Checks the receiving side of HTTP from the bottom up: parsing a response head, looking up
 * headers, naming errors, managing the receive buffer and cutting whole responses out of it. Bytes
 * are copied in at a ByteBuffer's write offset, ResponseReader::read examines them, and its result
 * tells the caller to wait, give up or take the response. The reader is reset before each
 * response, and the caller then moves the buffer's read offset on by the consumed count. The
 * framing rules sit in a table that run_reader replays with different arrival sizes.
 */
#include "quovix/net/http_response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/net_error.hpp"

namespace quovix::net {
namespace {

// Every line ends in CRLF but no blank line follows, so callers close the head themselves. Counts
// of 64 and 65 sit on either side of the parser's header limit.
std::string headers_of(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// ---- head parser ----------------------------------------------------------------------

TEST(ParseHttpHeadTest, StatusLinesAndHeaderLines) {
  // The fields after result are compared only when the head is complete; in the other rows their
  // zeros and empty strings are fillers.
  struct Case {
    const char* name;
    std::string wire;
    int result;
    int32_t status;
    const char* version;
    const char* reason;
    uint64_t headers;
  };
  // A status line needs at least 12 characters: 8 of version, a space and 3 digits, as in
  // "HTTP/1.1 404". The character after the code is skipped whatever it is, so "503xService Down"
  // gives the reason "Service Down". Codes run from 100 to 599.
  const std::vector<Case> cases = {
      {"full status line", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", kHeadComplete, 200, "HTTP/1.1", "OK", 1},
      {"12 characters, no reason", "HTTP/1.1 404\r\n\r\n", kHeadComplete, 404, "HTTP/1.1", "", 0},
      {"13th character unchecked", "HTTP/1.0 503xService Down\r\n\r\n", kHeadComplete, 503, "HTTP/1.0",
       "Service Down", 0},
      {"11 characters", "HTTP/1.1 20\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"no space before code", "HTTP/1.1x200 OK\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"letter in code", "HTTP/1.1 2x0 OK\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"code below 100", "HTTP/1.1 080 OK\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"code 000", "HTTP/1.1 000 OK\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"code above 599", "HTTP/1.1 600 OK\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"no colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"folded continuation", "HTTP/1.1 200 OK\r\nA: b\r\n  more\r\n\r\n", kHeadMalformed, 0, "", "", 0},
      {"64 headers", "HTTP/1.1 200 OK\r\n" + headers_of(64) + "\r\n", kHeadComplete, 200, "HTTP/1.1", "OK", 64},
      {"65 headers", "HTTP/1.1 200 OK\r\n" + headers_of(65) + "\r\n", kHeadTooManyHeaders, 0, "", "", 0},
      {"no blank line yet", "HTTP/1.1 200 OK\r\nA: b\r\n", kHeadIncomplete, 0, "", "", 0},
      {"blank line cut", "HTTP/1.1 200 OK\r\n\r", kHeadIncomplete, 0, "", "", 0},
      {"empty", "", kHeadIncomplete, 0, "", "", 0},
      {"empty status line", "\r\n\r\n", kHeadMalformed, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponseHead head;
    // The length comes before the pointer here, the reverse of parse_request_head.
    const int r = parse_http_head(c.wire.size(), c.wire.data(), head);
    EXPECT_EQ(r, c.result);
    if (r != kHeadComplete) continue;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(head.header_count, c.headers);
    // Rows that complete end right at their blank line, so the head length must equal the whole
    // wire, final CRLF included.
    EXPECT_EQ(head.head_length, c.wire.size());
  }
}

TEST(ParseHttpHeadTest, NamesKeptValuesTrimmedLengthStopsAtBlankLine) {
  // The line is split at its first colon, so "X:a:b" gives the value "a:b". Spaces and tabs are
  // cut from both ends of a value but not from the name, which keeps its outer spaces. A leading
  // space alone is thus no error; the folded line "  more" in the table above has no colon.
  const std::string wire =
      "HTTP/1.1 200 OK\r\n Spaced Name :\t  value with  inner  \t\r\nEmpty: \t \t\r\nX:a:b\r\n\r\nBODY";
  HttpResponseHead head;
  ASSERT_EQ(parse_http_head(wire.size(), wire.data(), head), kHeadComplete);
  ASSERT_EQ(head.header_count, 3u);
  EXPECT_EQ(head.headers[0].name, " Spaced Name ");
  EXPECT_EQ(head.headers[0].value, "value with  inner");
  EXPECT_EQ(head.headers[1].name, "Empty");
  EXPECT_TRUE(head.headers[1].value.empty());
  EXPECT_EQ(head.headers[2].name, "X");
  EXPECT_EQ(head.headers[2].value, "a:b");
  EXPECT_EQ(head.head_length, wire.size() - 4);
  // The present empty header is told apart from an absent one.
  EXPECT_NE(head.header("empty").data(), nullptr);
  EXPECT_EQ(head.header("Missing").data(), nullptr);
}

// The whole name has to match: a name one letter short or with a trailing space finds nothing.
TEST(HttpHeaderLookupTest, NamesMatchIgnoringAsciiCaseOnly) {
  HttpResponse r;
  r.headers[0] = {"Content-Type", "application/json"};
  r.headers[1] = {"content-type", "second"};
  r.headers[2] = {"X-Len", "3"};
  r.header_count = 3;
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");  // the first match
  EXPECT_EQ(r.header("Content-Typ").data(), nullptr);
  EXPECT_EQ(r.header("Content-Type ").data(), nullptr);
  EXPECT_EQ(r.header("x-len"), "3");
}

// The result -1 stands for absent and for unusable values alike, so callers cannot tell these
// apart, nor from a header that really says -1. INT64_MAX is still accepted, while
// 9223372036854775808, one higher, gives -1 instead of wrapping to a negative number.
TEST(HttpHeaderLookupTest, HeaderIntAcceptsOnlyPlainIntegers) {
  struct Case {
    const char* value;  // nullptr: the header is absent
    int64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"", -1},
      {"-", -1},
      {"4 2", -1},
      {"0x10", -1},
      {"+5", -1},
      {"12345678901234567890", -1},
      {"9223372036854775808", -1},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
    HttpResponse r;
    if (c.value != nullptr) {
      r.headers[0] = {"Retry-After", c.value};
      r.header_count = 1;
    }
    EXPECT_EQ(r.header_int("retry-after"), c.want);
  }
}

TEST(NetErrorTest, NamesEveryKind) {
  struct Case {
    uint8_t value;
    const char* name;
  };
  // The values 0 to 9 have names and 10 is the first without one, so a new kind numbered 10 must
  // replace that "?" row.
  const Case cases[] = {{0, "none"},    {1, "syscall"}, {2, "closed"},   {3, "tls"},
                        {4, "protocol"}, {5, "timeout"}, {6, "overflow"}, {7, "resolve"},
                        {8, "invalid_state"}, {9, "canceled"}, {10, "?"}, {255, "?"}};
  for (const Case& c : cases) {
    // Widened to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(int{c.value});
    EXPECT_EQ(net_error_name(static_cast<NetError>(c.value)), c.name);
  }
}

// ---- buffers --------------------------------------------------------------------------

TEST(ByteBufferTest, PaddedBufferIsAlignedAndZeroBehindCapacity) {
  ByteBuffer b;
  b.init_padded(100);
  EXPECT_EQ(b.capacity, 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 64, 0u);
  EXPECT_EQ(b.read, 0u);
  EXPECT_EQ(b.write, 0u);
  // The loop runs past capacity on purpose: the padding belongs to the allocation and must be
  // readable and zero.
  for (uint64_t i = 0; i < 100 + ByteBuffer::kPadding; ++i) ASSERT_EQ(b.data[i], 0) << i;
  b.write = 40;
  b.read = 10;
  // Unread bytes are write minus read, 40 - 10 = 30. Space is capacity minus write, 100 - 40 = 60,
  // so the 10 bytes already read do not count as free.
  EXPECT_EQ(b.unread(), 30u);
  EXPECT_EQ(b.space(), 60u);
  // Re-initialising replaces the storage and starts empty again.
  b.init(16);
  EXPECT_EQ(b.capacity, 16u);
  EXPECT_EQ(b.unread(), 0u);
  for (uint64_t i = 0; i < 16; ++i) ASSERT_EQ(b.data[i], 0) << i;
}

// A one-shot client's 16 MiB reply ceiling: the padding is zeroed, the rest is not
// touched, so its pages stay unmapped until a reply fills them.
TEST(ByteBufferTest, UntouchedBufferZeroesOnlyItsPadding) {
  // Allocations this large come straight from mmap, as on a process's first one.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  constexpr uint64_t kCap = 16u << 20;
  ByteBuffer b;
  b.init_padded_untouched(kCap);
  EXPECT_EQ(b.capacity, kCap);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 64, 0u);
  EXPECT_EQ(b.unread(), 0u);
  for (uint64_t i = 0; i < ByteBuffer::kPadding; ++i) ASSERT_EQ(b.data[kCap + i], 0) << i;
  const long page = ::sysconf(_SC_PAGESIZE);
  // mincore accepts only a page-aligned address. Starting 1 MiB in and rounding down keeps the 8
  // MiB window inside the 16 MiB buffer, well away from the zeroed padding at its end, which would
  // be resident.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(b.data) + (1u << 20)) & ~uintptr_t(page - 1);
  const std::size_t pages = (8u << 20) / static_cast<std::size_t>(page);
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), pages * page, resident.data()), 0);
  std::size_t in = 0;
  // Only the lowest bit of each entry tells whether the page is resident; the others are not
  // defined for use.
  for (unsigned char r : resident) in += r & 1;
  // With 4 KiB pages the window has 2048 pages, of which fewer than 1024 may be resident.
  EXPECT_LT(in, pages / 2) << "the fill touched the buffer's pages";
  // And the zeroed form does touch them: the test sees the difference it claims.
  ByteBuffer z;
  z.init_padded(kCap);
  const uintptr_t zfirst = (reinterpret_cast<uintptr_t>(z.data) + (1u << 20)) & ~uintptr_t(page - 1);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(zfirst), pages * page, resident.data()), 0);
  in = 0;
  for (unsigned char r : resident) in += r & 1;
  EXPECT_EQ(in, pages);
}

TEST(ByteBufferTest, MoveTransfersOwnership) {
  ByteBuffer a;
  a.init(32);
  a.write = 5;
  // Comparing this address later shows that the storage itself changed hands and was not copied.
  char* data = a.data;
  ByteBuffer b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0u);
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.write, 5u);
  ByteBuffer c;
  // The target owns storage of its own before the assignment, so this covers replacing a buffer
  // and not just filling an empty one.
  c.init_padded(8);
  c = std::move(b);
  EXPECT_EQ(c.data, data);
  EXPECT_EQ(c.capacity, 32u);
}

// ---- response reader ------------------------------------------------------------------

struct Outcome {
  int result = ResponseReader::kNeedMore;
  int32_t status = 0;
  std::string body;
  std::string error;
  bool close_after = false;
  uint64_t consumed = 0;     // as reported by the reader
  uint64_t read_offset = 0;  // the buffer's read offset afterwards (interim heads)
};

// Feeds wire into a receive buffer feed bytes at a time (0: all at once), calling read
// after each arrival as the client does; at_eof then calls finish as at end of stream.
Outcome run_reader(const std::string& wire, uint64_t capacity, bool head_request,
                   std::size_t feed, bool at_eof = false) {
  ByteBuffer buf;
  buf.init_padded(capacity);
  ResponseReader reader;
  reader.reset(head_request);
  HttpResponse resp;
  Outcome out;
  std::size_t fed = 0;
  const std::size_t step = feed == 0 ? wire.size() : feed;
  while (true) {
    // A piece is cut to what is left of the wire and to the free space in the buffer, so the copy
    // cannot run past capacity.
    const std::size_t n = std::min({step, wire.size() - fed, static_cast<std::size_t>(buf.space())});
    std::memcpy(buf.write_ptr(), wire.data() + fed, n);
    buf.write += n;
    fed += n;
    out.result = reader.read(buf, resp, out.consumed);
    // The test for n == 0 ends the loop when the buffer is full and the reader still asks for
    // more; without it the loop would spin forever with bytes left to feed.
    if (out.result != ResponseReader::kNeedMore || fed == wire.size() || n == 0) break;
  }
  // End of stream completes only a body that is delimited by the close. A response cut short
  // inside a Content-Length or chunked body therefore stays at kNeedMore.
  if (out.result == ResponseReader::kNeedMore && at_eof && reader.state == ResponseReader::UntilClose) {
    out.result = reader.finish(buf, resp, out.consumed);
  }
  out.error = std::string(reader.error);
  out.close_after = reader.close_after;
  // Added to consumed, this must give the wire length. In the "interim 100" row that is 25 bytes
  // for the interim head and 40 for the final response, 65 in all.
  out.read_offset = buf.read;
  if (out.result == ResponseReader::kComplete) {
    // Status and body are copied out because resp and buf end with this function.
    out.status = resp.status;
    out.body = std::string(resp.body);
  }
  return out;
}

// Rows write result as a number: 0 needs more, 1 is complete, 2 is an error. In error rows body,
// close_after and status are not compared, only result and error.
struct ReaderCase {
  const char* name;
  std::string wire;
  int result;
  const char* body;
  bool close_after;
  const char* error;
  uint64_t capacity = 4096;
  bool head_request = false;
  bool at_eof = false;
  int status = 200;
};

// Its length is 26, hex 1a, the size that the chunk rows announce; changing the text means
// changing those rows too.
const std::string kChunkA26 = "abcdefghijklmnopqrstuvwxyz";

// The rows fix which framing rule wins. HEAD requests and the statuses 204 and 304 have no body
// whatever the length says; chunked beats Content-Length; with neither, the body runs until the
// connection closes. HTTP/1.0 closes afterwards even with keep-alive, and for 1.1 only the first
// Connection header counts.
std::vector<ReaderCase> reader_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Number limits go by digit count, leading zeros included: 15 hex digits pass as a chunk size,
  // but 16 fail even when the value is just 26. A Content-Length may have 18 digits, and 19 are
  // refused. A body that cannot fit fails as soon as its size is known: with a capacity of 128, a
  // length of 200 is an error before one body byte has arrived. Without a length, 19 bytes of head
  // leave room for 109 bytes of body.
  return {
      {"content length", ok + "Content-Length: 5\r\n\r\nhello", 1, "hello", false, ""},
      {"content length zero", ok + "Content-Length: 0\r\n\r\n", 1, "", false, ""},
      {"content length padded", ok + "Content-Length:   3 \t\r\n\r\nabc", 1, "abc", false, ""},
      {"body still coming", ok + "Content-Length: 10\r\n\r\nhello", 0, "", false, ""},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 1, "x", true, ""},
      {"1.0 keep-alive still closes", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       1, "x", true, ""},
      {"close token among others", ok + "Connection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", 1, "x",
       true, ""},
      {"keep-alive 1.1", ok + "connection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 1, "x", false, ""},
      {"only first Connection header", ok + "Connection: keep-alive\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       1, "x", false, ""},
      {"204 ignores length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 1, "", false, "", 4096,
       false, false, 204},
      {"304 ignores length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 1, "", false, "", 4096,
       false, false, 304},
      {"HEAD request", ok + "Content-Length: 100\r\n\r\n", 1, "", false, "", 4096, true},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", 1, "hi", false, ""},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + kChunkA26 + "\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
       1, "abcdefghijklmnopqrstuvwxyzhello", false, ""},
      {"chunked among codings", ok + "Transfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1, "abc",
       false, ""},
      {"chunked wins over length", ok + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       1, "z", false, ""},
      {"chunked trailers", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 1,
       "ok", false, ""},
      {"chunk size upper case", ok + "Transfer-Encoding: chunked\r\n\r\n1A\r\n" + kChunkA26 + "\r\n0\r\n\r\n", 1,
       "abcdefghijklmnopqrstuvwxyz", false, ""},
      {"chunk size then space", ok + "Transfer-Encoding: chunked\r\n\r\n1a \r\n" + kChunkA26 + "\r\n0\r\n\r\n", 1,
       "abcdefghijklmnopqrstuvwxyz", false, ""},
      {"chunk size then tab ext", ok + "Transfer-Encoding: chunked\r\n\r\n1a\t;x\r\n" + kChunkA26 + "\r\n0\r\n\r\n",
       1, "abcdefghijklmnopqrstuvwxyz", false, ""},
      {"15 hex digits", ok + "Transfer-Encoding: chunked\r\n\r\n00000000000001a\r\n" + kChunkA26 + "\r\n0\r\n\r\n",
       1, "abcdefghijklmnopqrstuvwxyz", false, ""},
      {"16 hex digits", ok + "Transfer-Encoding: chunked\r\n\r\n000000000000001a\r\n", 2, "", false,
       "bad chunk size"},
      {"chunk size g", ok + "Transfer-Encoding: chunked\r\n\r\ng\r\n", 2, "", false, "bad chunk size"},
      {"empty chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n\r\n", 2, "", false, "bad chunk size"},
      {"chunk size minus", ok + "Transfer-Encoding: chunked\r\n\r\n1a-\r\n", 2, "", false, "bad chunk size"},
      {"chunk without CRLF", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY", 2, "", false,
       "missing CRLF after chunk"},
      {"length 19 digits", ok + "Content-Length: 1234567890123456789\r\n\r\n", 2, "", false, "bad Content-Length"},
      {"length plus", ok + "Content-Length: +5\r\n\r\n", 2, "", false, "bad Content-Length"},
      {"length minus", ok + "Content-Length: -5\r\n\r\n", 2, "", false, "bad Content-Length"},
      {"length empty", ok + "Content-Length:\r\n\r\n", 2, "", false, "bad Content-Length"},
      {"length two numbers", ok + "Content-Length: 5 5\r\n\r\n", 2, "", false, "bad Content-Length"},
      {"length 18 digits beyond buffer", ok + "Content-Length: 999999999999999999\r\n\r\n", 2, "", false,
       "body exceeds receive buffer"},
      {"length beyond buffer at head", ok + "Content-Length: 200\r\n\r\n", 2, "", false,
       "body exceeds receive buffer", 128},
      {"chunked beyond buffer", ok + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(200, 'x'), 2, "",
       false, "body exceeds receive buffer", 128},
      {"until close, open", ok + "\r\nstreamed", 0, "", true, ""},
      {"until close, at end", ok + "X: 1\r\n\r\nstreamed body", 1, "streamed body", true, "", 4096, false, true},
      {"until close beyond buffer", ok + "\r\n" + std::string(200, 'x'), 2, "", true,
       "body exceeds receive buffer", 128},
      {"malformed head", "HTTP/1.1 2OO OK\r\n\r\n", 2, "", false, "malformed status line or headers"},
      {"too many headers", ok + headers_of(65) + "\r\n", 2, "", false, "too many headers"},
  };
}

TEST(ResponseReaderTest, FramingAllAtOnceAndByteByByte) {
  for (const ReaderCase& c : reader_cases()) {
    // Single bytes stop the input at every point, such as between CR and LF or inside a chunk
    // size, and pieces of 7 cut it at uneven places. Result and error text must not depend on the
    // split.
    for (std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", feed " + std::to_string(feed));
      const Outcome o = run_reader(c.wire, c.capacity, c.head_request, feed, c.at_eof);
      EXPECT_EQ(o.result, c.result);
      EXPECT_EQ(o.error, c.error);
      if (c.result == ResponseReader::kComplete) {
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.close_after, c.close_after);
        // Every byte of the response, framing and interim heads included, is consumed.
        EXPECT_EQ(o.read_offset + o.consumed, c.wire.size());
      } else if (c.result == ResponseReader::kNeedMore) {
        EXPECT_EQ(o.close_after, c.close_after);
      }
    }
  }
}

TEST(ResponseReaderTest, PipelinedResponsesAreReadOneAtATime) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
  const std::string second =
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n";
  ByteBuffer buf;
  buf.init_padded(1024);
  std::memcpy(buf.data, (first + second).data(), first.size() + second.size());
  // The copy above bypasses the buffer's offsets, so write is set by hand; the reader then sees
  // both responses at once and must stop at the end of the first.
  buf.write = first.size() + second.size();
  ResponseReader reader;
  HttpResponse resp;
  uint64_t consumed = 0;

  reader.reset(false);
  ASSERT_EQ(reader.read(buf, resp, consumed), ResponseReader::kComplete);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "one");
  EXPECT_EQ(resp.header_int("content-length"), 3);
  EXPECT_EQ(consumed, first.size());
  // The reader only reports the count for a finished response. Moving read on by these 41 bytes
  // puts the next call at the second status line.
  buf.read += consumed;

  reader.reset(false);
  ASSERT_EQ(reader.read(buf, resp, consumed), ResponseReader::kComplete);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "two");
  EXPECT_EQ(resp.header("transfer-encoding"), "chunked");
  // All 65 bytes count, chunk sizes and final chunk included, although the body has only 3.
  EXPECT_EQ(consumed, second.size());
  EXPECT_EQ(resp.error, NetError::none);
  EXPECT_TRUE(resp.error_text.empty());
}

TEST(ResponseReaderTest, FinishWithoutHeadReportsHeadVanished) {
  ByteBuffer buf;
  buf.init_padded(64);
  std::memcpy(buf.data, "garbage\r\n\r\n", 11);
  buf.write = 11;
  ResponseReader reader;
  reader.reset(false);
  HttpResponse resp;
  uint64_t consumed = 0;
  // No read call has parsed a head before this one, and the 11 bytes hold a blank line but no
  // status line. finish must report that as an error and not hand the bytes out as a body;
  // run_reader stays clear of this case by checking for UntilClose first.
  EXPECT_EQ(reader.finish(buf, resp, consumed), ResponseReader::kError);
  EXPECT_EQ(reader.error, "head vanished");
}

}  // namespace
}  // namespace quovix::net
