#include "quovix/net/http_response.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"

namespace quovix::net {

namespace {

constexpr std::string_view kTooManyHeaders = "too many headers";
constexpr std::string_view kMalformedHead = "malformed status line or headers";
constexpr std::string_view kBadContentLength = "bad Content-Length";
constexpr std::string_view kBadChunkSize = "bad chunk size";
constexpr std::string_view kMissingChunkCrlf = "missing CRLF after chunk";
constexpr std::string_view kBodyTooLarge = "body exceeds receive buffer";
constexpr std::string_view kHeadVanished = "head vanished";

constexpr std::size_t kMaxContentLengthDigits = 18;
constexpr std::size_t kMaxChunkSizeDigits = 15;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Offset of the first "\r\n" at or after from, or npos.
std::size_t find_crlf(const char* data, std::size_t len, std::size_t from) noexcept {
  while (from + 1 < len) {
    const void* cr = std::memchr(data + from, '\r', len - from - 1);
    if (cr == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    if (data[at + 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// True when one comma-separated token, trimmed, equals token ignoring ASCII case.
bool has_token(std::string_view list, std::string_view token) noexcept {
  while (true) {
    const std::size_t comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view find_header(const HttpHeader* headers, std::size_t count,
                             std::string_view name) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (iequals(headers[i].name, name)) return headers[i].value;
  }
  return {};
}

int64_t find_header_int(const HttpHeader* headers, std::size_t count,
                        std::string_view name) noexcept {
  const std::string_view value = find_header(headers, count, name);
  if (value.data() == nullptr) return -1;
  const DecimalResult r = parse_int(value);
  return r ? r.value() : -1;
}

int parse_http_head(std::size_t len, const char* data, HttpResponseHead& head) noexcept {
  // The head ends at the first blank line.
  std::size_t end = std::string_view::npos;
  for (std::size_t at = find_crlf(data, len, 0); at != std::string_view::npos;
       at = find_crlf(data, len, at + 1)) {
    if (at + 3 < len && data[at + 2] == '\r' && data[at + 3] == '\n') {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return kHeadIncomplete;

  const std::size_t status_end = find_crlf(data, len, 0);
  const std::string_view status_line(data, status_end);
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[8] != ' ' ||
      !is_digit(status_line[9]) || !is_digit(status_line[10]) || !is_digit(status_line[11]) ||
      status_line[9] < '1' || status_line[9] > '5') {
    // Codes outside 100-599 are invalid; a 0xx one would read as status 0, a failed request.
    return kHeadMalformed;
  }
  head.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  head.version = status_line.substr(0, 8);
  head.reason = status_line.size() > 13 ? status_line.substr(13) : std::string_view{};
  head.header_count = 0;

  // Header lines lie between the status line and the blank line (end + 2 is its CRLF).
  std::size_t pos = status_end + 2;
  while (pos < end + 2) {
    const std::size_t line_end = find_crlf(data, len, pos);
    const std::string_view line(data + pos, line_end - pos);
    if (head.header_count == kMaxHttpHeaders) return kHeadTooManyHeaders;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return kHeadMalformed;
    HttpHeader& h = head.headers[head.header_count++];
    h.name = line.substr(0, colon);
    h.value = trim_blanks(line.substr(colon + 1));
    pos = line_end + 2;
  }
  head.head_length = end + 4;
  return kHeadComplete;
}

void ResponseReader::reset(bool head_request) noexcept {
  state = Head;
  no_body = head_request;
  close_after = false;
  head_length = 0;
  body_length = 0;
  scan = 0;
  chunk_left = 0;
  content_length = 0;
  error = {};
}

int ResponseReader::parse_head(ByteBuffer& buf) noexcept {
  HttpResponseHead head;
  for (;;) {
    const int r = parse_http_head(buf.unread(), buf.read_ptr(), head);
    if (r == kHeadIncomplete) return kNeedMore;
    if (r == kHeadTooManyHeaders) {
      error = kTooManyHeaders;
      return kError;
    }
    if (r == kHeadMalformed) {
      error = kMalformedHead;
      return kError;
    }
    if (head.status != 100) break;
    buf.read += head.head_length;  // interim response: consumed, the real one follows
  }
  head_length = head.head_length;
  scan = head.head_length;
  body_length = 0;

  const std::string_view connection = head.header("Connection");
  // Only the first Connection header counts; without a close token, HTTP/1.0 closes.
  close_after = (connection.data() != nullptr && has_token(connection, "close")) ||
                head.version == "HTTP/1.0";

  if (head.status == 204 || head.status == 304 || no_body) {
    state = Length;
    content_length = 0;
    return kNeedMore;
  }
  const std::string_view coding = head.header("Transfer-Encoding");
  if (coding.data() != nullptr && has_token(coding, "chunked")) {
    state = ChunkSize;
    return kNeedMore;
  }
  const std::string_view length = head.header("Content-Length");
  if (length.data() != nullptr) {
    const std::string_view digits = trim_blanks(length);
    bool ok = !digits.empty() && digits.size() <= kMaxContentLengthDigits;
    for (char c : digits) ok = ok && is_digit(c);
    if (!ok) {
      error = kBadContentLength;
      return kError;
    }
    content_length = static_cast<uint64_t>(parse_int(digits).value());
    state = Length;
    return kNeedMore;
  }
  state = UntilClose;
  close_after = true;
  return kNeedMore;
}

int ResponseReader::read(ByteBuffer& buf, HttpResponse& out, uint64_t& consumed) noexcept {
  for (;;) {
    const uint64_t n = buf.unread();
    char* const base = buf.read_ptr();
    switch (state) {
      case Head: {
        if (parse_head(buf) == kError) return kError;
        if (state == Head) return kNeedMore;
        break;  // framing chosen: go on with the bytes already here
      }
      case Length: {
        const uint64_t total = head_length + content_length;
        if (n >= total) {
          body_length = content_length;
          scan = total;
          return finish(buf, out, consumed);
        }
        // Known as soon as the head is: such a body can never fit.
        if (total > buf.capacity) {
          error = kBodyTooLarge;
          return kError;
        }
        return kNeedMore;
      }
      case ChunkSize: {
        const std::size_t line_end = find_crlf(base, n, scan);
        if (line_end == std::string_view::npos) return kNeedMore;
        const std::string_view line(base + scan, line_end - scan);
        uint64_t size = 0;
        std::size_t i = 0;
        while (i < line.size() && hex_value(line[i]) >= 0) {
          if (i == kMaxChunkSizeDigits) {
            error = kBadChunkSize;
            return kError;
          }
          size = size * 16 + static_cast<uint64_t>(hex_value(line[i]));
          ++i;
        }
        if (i == 0 || (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ';')) {
          error = kBadChunkSize;
          return kError;
        }
        scan = line_end + 2;
        if (size != 0) {
          chunk_left = size;
          state = ChunkData;
        } else {
          state = Trailers;
        }
        break;
      }
      case ChunkData: {
        const uint64_t take = std::min(chunk_left, n - scan);
        // The decoded body grows contiguously right behind the head.
        if (take != 0) std::memmove(base + head_length + body_length, base + scan, take);
        body_length += take;
        scan += take;
        chunk_left -= take;
        if (chunk_left != 0) {
          if (scan >= buf.capacity) {
            error = kBodyTooLarge;
            return kError;
          }
          return kNeedMore;
        }
        state = ChunkEnd;
        break;
      }
      case ChunkEnd: {
        if (n - scan < 2) return kNeedMore;
        if (base[scan] != '\r' || base[scan + 1] != '\n') {
          error = kMissingChunkCrlf;
          return kError;
        }
        scan += 2;
        state = ChunkSize;
        break;
      }
      case Trailers: {
        for (;;) {
          const std::size_t line_end = find_crlf(base, n, scan);
          if (line_end == std::string_view::npos) return kNeedMore;
          const bool blank = line_end == scan;
          scan = line_end + 2;
          if (blank) return finish(buf, out, consumed);
        }
      }
      case UntilClose: {
        scan = n;
        body_length = n - head_length;
        if (n >= buf.capacity) {
          error = kBodyTooLarge;
          return kError;
        }
        return kNeedMore;
      }
      default:
        error = kMalformedHead;
        return kError;
    }
  }
}

int ResponseReader::finish(ByteBuffer& buf, HttpResponse& out, uint64_t& consumed) noexcept {
  HttpResponseHead head;
  const uint64_t n = buf.unread();
  if (parse_http_head(n, buf.read_ptr(), head) != kHeadComplete) {
    error = kHeadVanished;
    return kError;
  }
  if (state == UntilClose) {
    // At end of stream the body is every byte behind the head.
    scan = n;
    body_length = n - head_length;
  }
  out.status = head.status;
  out.error = NetError::none;
  out.error_text = {};
  out.header_count = head.header_count;
  std::copy_n(head.headers, head.header_count, out.headers);
  const uint64_t available = n >= head.head_length ? n - head.head_length : 0;
  out.body = std::string_view(buf.read_ptr() + head.head_length, std::min(body_length, available));
  consumed = scan;
  state = Head;
  return kComplete;
}

}  // namespace quovix::net
