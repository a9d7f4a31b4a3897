#pragma once
// HTTP/1.1 response heads and bodies, parsed in place in the receive buffer: names, values
// and bodies are views into it, and nothing is copied or allocated per response.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/net_error.hpp"

namespace quovix::net {

inline constexpr std::size_t kMaxHttpHeaders = 64;

// name exactly as received; value without surrounding spaces and tabs.
struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// The value of the first header whose name matches ignoring ASCII case; a null view when
// there is none.
std::string_view find_header(const HttpHeader* headers, std::size_t count,
                             std::string_view name) noexcept;
// That value as a number: an optional '-' and decimal digits only, within 64 bits;
// -1 for anything else and for an absent header.
int64_t find_header_int(const HttpHeader* headers, std::size_t count,
                        std::string_view name) noexcept;

struct HttpResponseHead {
  int32_t status = 0;
  std::string_view reason;   // status line from its 14th character on
  std::string_view version;  // first 8 characters of the status line
  HttpHeader headers[kMaxHttpHeaders];
  uint64_t header_count = 0;
  uint64_t head_length = 0;  // up to and including the blank line

  std::string_view header(std::string_view name) const noexcept {
    return find_header(headers, header_count, name);
  }
  int64_t header_int(std::string_view name) const noexcept {
    return find_header_int(headers, header_count, name);
  }
};

// Results of parse_http_head.
inline constexpr int kHeadComplete = 0;
inline constexpr int kHeadIncomplete = 1;
inline constexpr int kHeadMalformed = 2;
inline constexpr int kHeadTooManyHeaders = 3;

int parse_http_head(std::size_t len, const char* data, HttpResponseHead& head) noexcept;

// What a request callback receives. Views point into the client's receive buffer and are
// valid only during the callback.
struct HttpResponse {
  int32_t status = 0;  // 0 for a failed request
  NetError error = NetError::none;
  std::string_view error_text;  // static message of a failed request
  HttpHeader headers[kMaxHttpHeaders];
  uint64_t header_count = 0;
  std::string_view body;  // decoded bytes of a chunked body
  int64_t received_ns = 0;  // monotonic completion time; 0 for a failed request
  // The request was handed to the connection, so a failure may leave it carried out; a
  // failed request without it never left (withdrawn, refused, or still queued).
  bool written = false;

  std::string_view header(std::string_view name) const noexcept {
    return find_header(headers, header_count, name);
  }
  int64_t header_int(std::string_view name) const noexcept {
    return find_header_int(headers, header_count, name);
  }
};

// Incremental reader of one response at a time from the receive buffer; framing by
// Content-Length, chunked transfer coding or end of stream.
struct ResponseReader {
  enum State : uint8_t {
    Head = 0,
    Length = 1,
    ChunkSize = 2,
    ChunkData = 3,
    ChunkEnd = 4,
    Trailers = 5,
    UntilClose = 6,
  };
  // Results of read and finish.
  static constexpr int kNeedMore = 0;
  static constexpr int kComplete = 1;
  static constexpr int kError = 2;

  uint8_t state = Head;
  bool no_body = false;      // the request was a HEAD
  bool close_after = false;  // the connection must not be reused after this response
  uint64_t head_length = 0;
  uint64_t body_length = 0;
  uint64_t scan = 0;  // next unread byte, counted from the buffer's read offset
  uint64_t chunk_left = 0;
  uint64_t content_length = 0;
  std::string_view error;  // static message; empty when there is none

  // For the next request.
  void reset(bool head_request) noexcept;
  // 0: head incomplete, or complete with the framing chosen; 2: error (see error).
  int parse_head(ByteBuffer& buf) noexcept;
  // 0 more bytes needed, 1 complete (consumed = bytes the response occupies), 2 error.
  int read(ByteBuffer& buf, HttpResponse& out, uint64_t& consumed) noexcept;
  // Fills out from the parsed head and the body so far; 1, or 2 with "head vanished".
  int finish(ByteBuffer& buf, HttpResponse& out, uint64_t& consumed) noexcept;
};

}  // namespace quovix::net
