#include "quovix/core/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace quovix {

void assert_fail(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "QUOVIX_ASSERT failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quovix
