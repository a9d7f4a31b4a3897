/*
 * Splits a URL into scheme, host, port, path and query, and puts the parts back together as a
 * request target or an origin. parse_url() refuses text without a scheme, a host or a usable port,
 * and fills in the default port and the path "/". url_origin() undoes this: it leaves out a port
 * equal to the default and restores the brackets that parse_url() took off.
 */
#include "quovix/net/url.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"

namespace quovix::net {

namespace {

bool all_digits(std::string_view s) noexcept {
  // True for an empty string; the caller tests for that first.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n <= 2) return std::nullopt;

  std::size_t sep = std::string_view::npos;
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    if (text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') {
      sep = i;
      break;
    }
  }
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;

  Url url;
  url.scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  if (rest.empty()) return std::nullopt;
  const std::size_t auth_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, auth_end);
  const std::string_view path_part =
      auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.empty()) return std::nullopt;

  std::string_view port_text;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" close is 4, so the host is "::1" and the port text "8080".
    url.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      url.host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    } else {
      url.host = authority;
    }
  }
  if (url.host.empty()) return std::nullopt;

  url.tls = url.scheme == "wss" || url.scheme == "https";
  url.port = url.tls ? 443 : 80;
  // A colon with nothing after it keeps the default port.
  if (!port_text.empty()) {
    if (!all_digits(port_text)) return std::nullopt;
    const DecimalResult v = parse_int(port_text);
    // With 0 and everything above 65535 refused, the cast below loses nothing.
    if (!v || v.value() == 0 || v.value() > 65535) return std::nullopt;
    url.port = static_cast<uint16_t>(v.value());
  }

  if (path_part.empty()) {
    url.path = "/";
  } else if (path_part.front() == '?') {
    url.path = "/";
    url.query = path_part.substr(1);
  } else {
    // "/a?x=1" gives path "/a" and query "x=1"; the '?' is in neither.
    const std::size_t q = path_part.find('?');
    url.path = path_part.substr(0, q);
    if (q != std::string_view::npos) url.query = path_part.substr(q + 1);
  }
  return url;
}

std::size_t Url::write_target(char* dst, std::size_t capacity) const noexcept {
  if (query.empty()) {
    if (path.empty() || capacity < path.size()) return 0;
    std::memcpy(dst, path.data(), path.size());
    return path.size();
  }
  // The extra byte is the '?': "/a" and "x=1" need 2 + 1 + 3 = 6. If they do not fit, the result
  // is zero and dst is untouched.
  const std::size_t need = path.size() + 1 + query.size();
  if (capacity < need) return 0;
  if (!path.empty()) std::memcpy(dst, path.data(), path.size());
  dst[path.size()] = '?';
  std::memcpy(dst + path.size() + 1, query.data(), query.size());
  return need;
}

std::string url_origin(const Url& url) {
  std::string out;
  // The 12 covers "://", two brackets and ":65535", 11 characters in all.
  out.reserve(url.scheme.size() + url.host.size() + 12);
  out.append(url.scheme).append("://");
  const bool bracket = url.host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(url.host);
  if (bracket) out.push_back(']');
  const uint16_t default_port = url.tls ? 443 : 80;
  if (url.port != default_port) {
    char digits[kIntMaxChars];
    out.push_back(':');
    out.append(digits, format_int(url.port, digits));
  }
  return out;
}

std::string url_origin_of(std::string_view url_text, std::string_view suffix) {
  const auto url = parse_url(url_text);
  // The suffix is dropped as well when the URL does not parse.
  if (!url) return {};
  std::string out = url_origin(*url);
  out.append(suffix);
  return out;
}

}  // namespace quovix::net
