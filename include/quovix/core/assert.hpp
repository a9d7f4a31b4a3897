#pragma once
// Checks of internal invariants. A failure is a bug, not an input error: it prints one
// line to standard error and aborts, in every build type.

namespace quovix {

[[noreturn]] void assert_fail(const char* condition, const char* file, int line) noexcept;

}  // namespace quovix

#define QUOVIX_ASSERT(cond)                                           \
  do {                                                                \
    if (__builtin_expect(!(cond), 0)) {                               \
      ::quovix::assert_fail(#cond, __FILE__, __LINE__);               \
    }                                                                 \
  } while (0)
