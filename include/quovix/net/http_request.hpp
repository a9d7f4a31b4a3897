#pragma once
// Text of outgoing HTTP/1.1 requests, and the checks that keep caller-supplied text from
// adding header lines or ending the head early.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quovix::net
