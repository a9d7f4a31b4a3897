// URL parsing: every accepted URL has views inside the text, a port and a target that
// fits its bounds; the origin helpers do not fail on an accepted one.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quovix/net/url.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const quovix::fuzz::Padded input(data, size);
  const std::string_view text = input.view();
  const auto url = quovix::net::parse_url(text);
  if (!url) return 0;
  QUOVIX_FUZZ_CHECK(inside(url->scheme, text));
  QUOVIX_FUZZ_CHECK(inside(url->host, text));
  QUOVIX_FUZZ_CHECK(url->path == "/" || inside(url->path, text));
  QUOVIX_FUZZ_CHECK(inside(url->query, text));
  QUOVIX_FUZZ_CHECK(url->tls == (url->scheme == "wss" || url->scheme == "https"));
  char target[512];
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{16}, sizeof target}) {
    const std::size_t n = url->write_target(target, cap);
    QUOVIX_FUZZ_CHECK(n <= cap);
  }
  (void)quovix::net::url_origin(*url);
  (void)quovix::net::url_origin_of(text, "/x");
  return 0;
}
