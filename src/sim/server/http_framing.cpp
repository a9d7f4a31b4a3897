#include "sim/server/http_framing.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/text.hpp"

// Helpers under their own name: the unity build shares one translation unit with other
// files' anonymous helpers.
namespace quovix::net::framing_text {

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// RFC 9110 tchar: a field name or method made of anything else (a space before the colon
// included) would be read differently by another parser.
bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// Content-Length is 1*DIGIT: -1 for anything else (empty, a sign, a list, hex), -2 for
// digits beyond max (more than 18 of them included).
int64_t body_length(std::string_view value, uint64_t max) noexcept {
  value = trim_blanks(value);
  if (value.empty()) return -1;
  uint64_t n = 0;
  for (char c : value) {
    if (!is_digit(c)) return -1;
  }
  if (value.size() > 18) return -2;
  for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n > max ? -2 : static_cast<int64_t>(n);
}

int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(char c) noexcept { return hex_value(c) >= 0; }

// A Host value as RFC 3986 has it: uri-host [ ":" port ]. reg-name is unreserved,
// pct-encoded and sub-delims; an IP-literal sits in brackets. Empty is allowed.
bool is_host(std::string_view v) noexcept {
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (std::size_t k = 1; k < close; ++k) {
      const char c = v[k];
      if (!is_hex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      const char c = v[i];
      const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alnum || std::strchr("-._~!$&'()*+,;=", c) != nullptr) continue;
      if (c == '%' && i + 2 < v.size() && is_hex(v[i + 1]) && is_hex(v[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (++i; i < v.size(); ++i) {
    if (!is_digit(v[i])) return false;
  }
  return true;
}

bool line_byte_ok(unsigned char c) noexcept { return (c >= 0x20 && c != 0x7F) || c == '\t'; }

}  // namespace quovix::net::framing_text

namespace quovix::net {

namespace ft = framing_text;

HeadState scan_head(const char* data, uint64_t len, HeadScan& scan) noexcept {
  uint64_t i = scan.pos;
  while (i < len) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (ft::line_byte_ok(c)) {
      ++i;
      continue;
    }
    if (c != '\r') return HeadState::malformed;
    if (i + 1 == len) break;  // its LF is still on the way
    if (data[i + 1] != '\n') return HeadState::malformed;
    const uint64_t line = i - scan.line_start;
    if (line > kMaxHeadLineBytes) return HeadState::line_too_long;
    i += 2;
    if (line == 0 && scan.line_start == scan.start) {
      // An empty line before the request line: a client's stray CRLF after a body.
      scan.start = scan.line_start = i;
      if (i > kMaxHeadBytes) return HeadState::head_too_large;
      continue;
    }
    if (line == 0) {
      scan.pos = i;
      return i > kMaxHeadBytes ? HeadState::head_too_large : HeadState::complete;
    }
    scan.line_start = i;
    if (i > kMaxHeadBytes) return HeadState::head_too_large;
  }
  scan.pos = i;
  if (i - scan.line_start > kMaxHeadLineBytes) return HeadState::line_too_long;
  if (i > kMaxHeadBytes) return HeadState::head_too_large;
  return HeadState::incomplete;
}

bool absolute_target(std::string_view target, std::string_view& authority, std::string_view& path,
                     std::string_view& query) noexcept {
  std::size_t scheme = 0;
  if (target.size() >= 7 && iequals(target.substr(0, 7), "http://")) {
    scheme = 7;
  } else if (target.size() >= 8 && iequals(target.substr(0, 8), "https://")) {
    scheme = 8;
  } else {
    return false;
  }
  const std::string_view rest = target.substr(scheme);
  const std::size_t end = std::min(rest.find('/'), rest.find('?'));
  authority = rest.substr(0, end);
  const std::string_view origin = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const std::size_t q = origin.find('?');
  path = origin.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : origin.substr(q + 1);
  if (path.empty()) path = "/";
  return true;
}

BodyFraming frame_request(const HttpRequestHead& head, uint64_t max_body) noexcept {
  BodyFraming f;
  const auto refuse = [&f](int32_t status, std::string_view text) {
    f.status = status;
    f.text = text;
    return f;
  };
  // An extra field in the request line ends up in the version and fails here.
  const std::string_view v = head.version;
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !ft::is_digit(v[5]) || v[6] != '.' || !ft::is_digit(v[7])) {
    return refuse(400, "malformed request");
  }
  if (v[5] != '1') return refuse(505, "HTTP version not supported");
  const bool http11 = v[7] != '0';
  if (!ft::is_token(head.method)) return refuse(400, "malformed request");
  std::string_view authority, path, query;
  // The authority of an absolute-form target stands in for Host, and must be one; no
  // userinfo, which would hide the host from a reader.
  if (absolute_target(head.target, authority, path, query) && (authority.empty() || !ft::is_host(authority))) {
    return refuse(400, "malformed request");
  }

  std::size_t hosts = 0;
  bool bad_host = false;
  const HttpHeader* length = nullptr;
  bool transfer_encoding = false;
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool unknown_coding = false;
  bool chunked_last = false;
  bool expect_continue = false;
  for (std::size_t i = 0; i < head.header_count; ++i) {
    const HttpHeader& h = head.headers[i];
    if (!ft::is_token(h.name)) return refuse(400, "malformed request");
    if (iequals(h.name, "host")) {
      ++hosts;
      bad_host = bad_host || !ft::is_host(h.value);
    } else if (iequals(h.name, "content-length")) {
      length = &h;  // copies that disagree were refused with the head
    } else if (iequals(h.name, "transfer-encoding")) {
      transfer_encoding = true;
      std::string_view list = h.value;
      for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view coding = ft::trim_blanks(list.substr(0, comma));
        if (!coding.empty()) {
          ++codings;
          chunked_last = iequals(coding, "chunked");
          if (chunked_last) {
            ++chunked;
          } else {
            unknown_coding = true;
          }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (iequals(h.name, "expect")) {
      expect_continue = iequals(ft::trim_blanks(h.value), "100-continue");
    }
  }
  if (hosts > 1 || (http11 && hosts == 0) || bad_host) return refuse(400, "malformed request");
  if (transfer_encoding) {
    // Either length could frame the body: one reader's body would be another's request.
    if (length != nullptr || !http11) return refuse(400, "malformed request");
    // Without chunked last the body has no end a reader can find.
    if (chunked != 1 || !chunked_last) return refuse(400, "malformed request");
    if (unknown_coding) return refuse(501, "transfer coding not implemented");
    f.chunked = true;
  } else if (length != nullptr) {
    const int64_t n = ft::body_length(length->value, max_body);
    if (n == -1) return refuse(400, "malformed request");
    if (n < 0) return refuse(413, "body too large");
    f.length = static_cast<uint64_t>(n);
  }
  f.expect_continue = expect_continue && http11;
  return f;
}

namespace {

// Moves the bytes not yet decoded to follow the decoded ones.
void close_gap(char* body, uint64_t& len, ChunkedDecoder& d) noexcept {
  if (d.raw == d.decoded) return;
  std::memmove(body + d.decoded, body + d.raw, len - d.raw);
  len -= d.raw - d.decoded;
  d.raw = d.decoded;
}

// "1a", "1a;name=value", "1a ; name": hex digits, then only extensions.
bool chunk_size(std::string_view line, uint64_t& size) noexcept {
  std::size_t i = 0;
  uint64_t n = 0;
  for (; i < line.size() && ft::hex_value(line[i]) >= 0; ++i) {
    if (i == 16) return false;
    n = n * 16 + static_cast<uint64_t>(ft::hex_value(line[i]));
  }
  if (i == 0) return false;
  const std::string_view rest = ft::trim_blanks(line.substr(i));
  if (!rest.empty() && rest.front() != ';') return false;
  size = n;
  return true;
}

}  // namespace

ChunkResult decode_chunked(char* body, uint64_t& len, ChunkedDecoder& d, uint64_t max_body) noexcept {
  using Phase = ChunkedDecoder::Phase;
  for (;;) {
    switch (d.phase) {
      case Phase::size_line:
      case Phase::trailer: {
        uint64_t i = d.raw + d.line_scan;
        bool ended = false;
        for (; i < len; ++i) {
          const auto c = static_cast<unsigned char>(body[i]);
          if (ft::line_byte_ok(c)) continue;
          if (c != '\r') return ChunkResult::malformed;
          if (i + 1 == len) break;
          if (body[i + 1] != '\n') return ChunkResult::malformed;
          ended = true;
          break;
        }
        if (i - d.raw > kMaxHeadLineBytes) return ChunkResult::malformed;
        if (!ended) {
          d.line_scan = i - d.raw;
          close_gap(body, len, d);
          return ChunkResult::more;
        }
        const std::string_view line(body + d.raw, i - d.raw);
        d.raw = i + 2;
        d.line_scan = 0;
        if (d.phase == Phase::trailer) {
          if (line.empty()) {
            d.phase = Phase::done;
            return ChunkResult::done;
          }
          d.trailer_bytes += line.size() + 2;
          const std::size_t colon = line.find(':');
          if (colon == std::string_view::npos || !ft::is_token(line.substr(0, colon))) return ChunkResult::malformed;
          if (d.trailer_bytes > kMaxHeadBytes) return ChunkResult::too_large;
          break;
        }
        uint64_t size = 0;
        if (!chunk_size(line, size)) return ChunkResult::malformed;
        if (size > max_body - d.decoded) return ChunkResult::too_large;
        d.remaining = size;
        d.phase = size == 0 ? Phase::trailer : Phase::data;
        break;
      }
      case Phase::data: {
        const uint64_t n = std::min(d.remaining, len - d.raw);
        if (n == 0) {
          close_gap(body, len, d);
          return ChunkResult::more;
        }
        if (d.raw != d.decoded) std::memmove(body + d.decoded, body + d.raw, n);
        d.decoded += n;
        d.raw += n;
        d.remaining -= n;
        if (d.remaining == 0) d.phase = Phase::data_end;
        break;
      }
      case Phase::data_end: {
        const uint64_t avail = len - d.raw;
        if (avail >= 1 && body[d.raw] != '\r') return ChunkResult::malformed;
        if (avail < 2) {
          close_gap(body, len, d);
          return ChunkResult::more;
        }
        if (body[d.raw + 1] != '\n') return ChunkResult::malformed;
        d.raw += 2;
        d.phase = Phase::size_line;
        break;
      }
      case Phase::done:
        return ChunkResult::done;
    }
  }
}

}  // namespace quovix::net
