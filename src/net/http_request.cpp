#include "quovix/net/http_request.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"

namespace quovix::net {

namespace {

bool ipv6_literal(std::string_view host) noexcept {
  return host.find(':') != std::string_view::npos && !host.starts_with('[');
}

bool default_port(uint16_t port, bool tls) noexcept { return port == 0 || port == (tls ? 443 : 80); }

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line at pos without its CRLF; pos moves past it. One byte loop finds the line end
// and refuses every control character but HTAB on the way, so a bare LF or CR is
// malformed as soon as it arrives instead of leaving a head that never ends.
int next_line(std::string_view all, std::size_t& pos, std::string_view& line) noexcept {
  for (std::size_t i = pos; i < all.size(); ++i) {
    const auto c = static_cast<unsigned char>(all[i]);
    if ((c >= 0x20 && c != 0x7F) || c == '\t') continue;
    if (c != '\r') return kRequestMalformed;
    if (i + 1 == all.size()) return kRequestIncomplete;  // its LF is still on the way
    if (all[i + 1] != '\n') return kRequestMalformed;
    line = all.substr(pos, i - pos);
    pos = i + 2;
    return kRequestComplete;
  }
  return kRequestIncomplete;
}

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

int parse_request_head(const char* data, std::size_t len, HttpRequestHead& head) noexcept {
  const std::string_view all(data, len);
  std::size_t pos = 0;
  std::string_view line;
  if (const int r = next_line(all, pos, line); r != kRequestComplete) return r;
  if (line.empty()) return kRequestMalformed;
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return kRequestMalformed;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return kRequestMalformed;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty()) return kRequestMalformed;
  if (head.version.size() < 5 || head.version.substr(0, 5) != "HTTP/") return kRequestMalformed;
  const std::size_t q = head.target.find('?');
  head.path = head.target.substr(0, q);
  head.query = q == std::string_view::npos ? std::string_view() : head.target.substr(q + 1);

  head.header_count = 0;
  // Two lengths that disagree would let the body end where another reader sees the next
  // request; equal copies frame the same body.
  std::string_view length;
  bool have_length = false;
  for (;;) {
    if (const int r = next_line(all, pos, line); r != kRequestComplete) return r;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return kRequestMalformed;
    if (head.header_count == kMaxHttpHeaders) return kRequestTooManyHeaders;
    const HttpHeader h{line.substr(0, colon), trim_blanks(line.substr(colon + 1))};
    if (iequals(h.name, "content-length")) {
      if (have_length && h.value != length) return kRequestMalformed;
      length = h.value;
      have_length = true;
    }
    head.headers[head.header_count++] = h;
  }
  head.head_bytes = pos;
  return kRequestComplete;
}

}  // namespace quovix::net
