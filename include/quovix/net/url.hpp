#pragma once
// Endpoint URLs of the forms the venues use: scheme://host[:port][/path][?query].
// Not a general URI parser: nothing is decoded or normalised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quovix::net {

// Views into the parsed text, which must outlive the Url.
struct Url {
  std::string_view scheme;  // as written
  std::string_view host;    // an IPv6 literal without its brackets
  uint16_t port = 0;        // explicit, or 443 for "wss"/"https" and 80 otherwise
  std::string_view path;    // "/" when the URL has none
  std::string_view query;   // after the first '?', without it
  bool tls = false;         // scheme exactly "wss" or "https"

  // Path, then '?' and the query when there is one; no terminator. Writes nothing and
  // returns 0 when it does not fit, or when the path is empty and there is no query.
  std::size_t write_target(char* dst, std::size_t capacity) const noexcept;
};

// Empty when the text is not accepted. Never throws; allocates nothing.
std::optional<Url> parse_url(std::string_view text) noexcept;

// scheme://host, then ":port" when the port is not the default of the tls flag. An IPv6
// literal host gets its brackets back, so the origin parses again.
std::string url_origin(const Url& url);
// url_origin of the parsed text followed by suffix; "" when the text is not accepted.
std::string url_origin_of(std::string_view url_text, std::string_view suffix);

}  // namespace quovix::net
