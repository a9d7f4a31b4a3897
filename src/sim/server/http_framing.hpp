#pragma once
// Where an incoming HTTP/1.1 request ends, decided as RFC 9112 frames it: the head found by
// a scan that resumes where the last read stopped, the checks that make the framing
// unambiguous, and chunked bodies decoded in place. Bytes that one reader could take for a
// body and another for the next request are refused, and the connection closes.

#include <cstdint>
#include <string_view>

#include "quovix/net/http_request.hpp"

namespace quovix::net {

// The longest request line or header line, and the longest head.
inline constexpr uint64_t kMaxHeadLineBytes = 8'192;
inline constexpr uint64_t kMaxHeadBytes = 65'536;

// Progress of the head scan over the unread bytes; offsets from the request's first byte.
struct HeadScan {
  uint64_t pos = 0;         // next byte to look at
  uint64_t line_start = 0;  // first byte of the line being scanned
  uint64_t start = 0;       // the request line's first byte, past empty lines before it
};

enum class HeadState : uint8_t { incomplete, complete, malformed, line_too_long, head_too_large };

// Scans data[scan.pos, len) for the blank line ending the head; every byte is looked at
// once however the head arrives. Lines end in CRLF only, and a control character other
// than HTAB is malformed as soon as it arrives. Empty lines before the request line are
// skipped (scan.start moves past them; they count towards the head's cap). complete
// leaves scan.pos at the head's end (blank line included). line_too_long counts the line
// being received too.
HeadState scan_head(const char* data, uint64_t len, HeadScan& scan) noexcept;

// How a complete head frames its body, or the status that refuses it (the connection then
// closes: the body's end is unknown).
struct BodyFraming {
  int32_t status = 0;  // 0: accepted
  std::string_view text;
  bool chunked = false;
  uint64_t length = 0;  // of a Content-Length body
  bool expect_continue = false;
};

// Version "HTTP/d.d" (other majors 505), field names are tokens (no whitespace before the
// colon), HTTP/1.1 has exactly one Host and a Host is a valid authority, Transfer-Encoding
// ends in chunked (else 400; other codings before it 501) and comes without
// Content-Length, Content-Length is digits (else 400) up to max_body (413).
BodyFraming frame_request(const HttpRequestHead& head, uint64_t max_body) noexcept;

// An absolute-form target ("http://host:port/path?query", scheme in any case) split into
// its authority and the origin form a route is found by (an empty path is "/"); false for
// any other form.
bool absolute_target(std::string_view target, std::string_view& authority, std::string_view& path,
                     std::string_view& query) noexcept;

// A chunked body decoded in place: chunk data moves down over the size lines before it, so
// the decoded body starts where the raw one did. Trailer fields are read and dropped.
struct ChunkedDecoder {
  enum class Phase : uint8_t { size_line, data, data_end, trailer, done };
  Phase phase = Phase::size_line;
  uint64_t remaining = 0;  // of the current chunk's data
  uint64_t decoded = 0;    // body bytes at the start of the buffer
  uint64_t raw = 0;        // next undecoded byte; once done, the raw body's length
  uint64_t line_scan = 0;  // resume point inside a size or trailer line, from raw
  uint64_t trailer_bytes = 0;
};

enum class ChunkResult : uint8_t { more, done, malformed, too_large };

// Decodes body[d.raw, len). On more the bytes not yet decoded are moved to follow the
// decoded ones and len shrinks by the gap; on done body[0, d.decoded) is the body and the
// next request starts at d.raw.
ChunkResult decode_chunked(char* body, uint64_t& len, ChunkedDecoder& d, uint64_t max_body) noexcept;

}  // namespace quovix::net
