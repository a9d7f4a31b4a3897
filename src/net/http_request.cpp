#include "quovix/net/http_request.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"

namespace quovix::net {

namespace {

bool ipv6_literal(std::string_view host) noexcept {
  return host.find(':') != std::string_view::npos && !host.starts_with('[');
}

bool default_port(uint16_t port, bool tls) noexcept { return port == 0 || port == (tls ? 443 : 80); }

}  // namespace

bool http_text_safe(std::string_view text) noexcept {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

bool http_header_lines_safe(std::string_view lines) noexcept {
  while (!lines.empty()) {
    const std::size_t stop = lines.find_first_of("\r\n");
    // Each line must be non-empty (an empty one ends the head) and end in exactly CRLF.
    if (stop == 0 || stop == std::string_view::npos) return false;
    if (lines[stop] != '\r' || stop + 1 >= lines.size() || lines[stop + 1] != '\n') return false;
    lines.remove_prefix(stop + 2);
  }
  return true;
}

std::size_t http_host_length(std::string_view host, uint16_t port, bool tls) noexcept {
  std::size_t n = host.size() + (ipv6_literal(host) ? 2 : 0);
  if (!default_port(port, tls)) {
    char digits[kIntMaxChars];
    n += 1 + format_int(port, digits);
  }
  return n;
}

std::size_t write_http_host(char* out, std::string_view host, uint16_t port, bool tls) noexcept {
  char* p = out;
  const bool brackets = ipv6_literal(host);
  if (brackets) *p++ = '[';
  std::memcpy(p, host.data(), host.size());
  p += host.size();
  if (brackets) *p++ = ']';
  if (!default_port(port, tls)) {
    *p++ = ':';
    p += format_int(port, p);
  }
  return static_cast<std::size_t>(p - out);
}

bool write_http_request(std::string& dst, std::string_view method, std::string_view target,
                        std::string_view headers, std::string_view body, std::string_view host,
                        uint16_t port, bool tls) {
  dst.clear();
  if (!http_text_safe(method) || !http_text_safe(target) || !http_text_safe(host) ||
      !http_header_lines_safe(headers)) {
    return false;
  }
  dst.reserve(method.size() + target.size() + headers.size() + body.size() + host.size() + 64);
  dst.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  const std::size_t at = dst.size();
  dst.resize(at + http_host_length(host, port, tls));
  write_http_host(dst.data() + at, host, port, tls);
  dst.append("\r\n").append(headers);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    char digits[kIntMaxChars];
    dst.append("Content-Length: ")
        .append(digits, format_int(static_cast<int64_t>(body.size()), digits))
        .append("\r\n");
  }
  dst.append("\r\n").append(body);
  return true;
}

}  // namespace quovix::net
