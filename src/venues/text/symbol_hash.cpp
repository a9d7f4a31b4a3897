#include "quovix/venues/text/symbol_hash.hpp"

#include "quovix/core/fnv1a.hpp"

namespace quovix::venues {

uint64_t symbol_hash(std::string_view text) noexcept {
  if (text.empty() || text.size() > 19) return fnv1a64(text);
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fnv1a64(text);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace quovix::venues
