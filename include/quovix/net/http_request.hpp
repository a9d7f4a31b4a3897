#pragma once
// HTTP/1.1 requests: the text of outgoing ones, the checks that keep caller-supplied text
// from adding header lines or ending the head early, and the head of incoming ones parsed
// in place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/net/http_response.hpp"

namespace quovix::net {

// No CR and no LF: safe to copy into a request line or a header value.
bool http_text_safe(std::string_view text) noexcept;

// Empty, or one or more non-empty lines each ending in "\r\n" with no other CR or LF.
bool http_header_lines_safe(std::string_view lines) noexcept;

// Bytes the Host value takes: the host (in brackets when it is an IPv6 literal), then
// ":port" unless the port is 0 or the default of the scheme (443 with tls, else 80).
std::size_t http_host_length(std::string_view host, uint16_t port, bool tls) noexcept;
// Writes those bytes at out; returns their count.
std::size_t write_http_host(char* out, std::string_view host, uint16_t port, bool tls) noexcept;

// Builds "METHOD target HTTP/1.1\r\nHost: host[:port]\r\n", the header lines as given, a
// Content-Length when the body is not empty or the method is POST, PUT or PATCH, a blank
// line and the body. dst is cleared and reserved once. False, with dst empty, when
// method, target or host hold CR or LF, or the header text is not safe header lines.
bool write_http_request(std::string& dst, std::string_view method, std::string_view target,
                        std::string_view headers, std::string_view body, std::string_view host,
                        uint16_t port, bool tls);

// Views into the receive buffer.
struct HttpRequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view path;   // target before its first '?'
  std::string_view query;  // target after its first '?'
  std::string_view version;
  HttpHeader headers[kMaxHttpHeaders];
  uint64_t header_count = 0;
  uint64_t head_bytes = 0;  // including the blank line
};

// Results of parse_request_head.
inline constexpr int kRequestComplete = 0;
inline constexpr int kRequestIncomplete = 1;
inline constexpr int kRequestMalformed = 2;
inline constexpr int kRequestTooManyHeaders = 3;

// Lines end with CRLF only: a bare LF or CR is malformed as soon as it arrives, so a
// head that could never end is refused rather than waited for. The version must start
// "HTTP/"; header names are kept as sent, values lose surrounding spaces and tabs; no
// continuation lines. Control characters other than HTAB anywhere in the head, and
// Content-Length headers that disagree, are malformed (the framing would be ambiguous).
int parse_request_head(const char* data, std::size_t len, HttpRequestHead& head) noexcept;

}  // namespace quovix::net
