/*
 * Checks the buffer allocators and PaddedBuffer through what a caller can observe: alignment, zero
 * fill, reported length and contents. The mapped length links allocation to release: zero means a
 * heap block, anything else is the length to hand back to free_buffer. The PaddedBuffer tests
 * reuse one object for several assignments, so bytes left from an earlier, longer text would show
 * up in the padding.
 */
#include "quovix/core/buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace quovix {
namespace {

bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(AllocBuffer, HeapBelowOneMebibyteMappingFromItOn) {
  struct Case {
    std::size_t bytes;
    std::size_t mapped;  // 0: a heap block
    std::size_t alignment;
  } cases[] = {
      {0, 0, 64},
      {1, 0, 64},
      {4096, 0, 64},
      {1048575, 0, 64},
      {1048576, 2097152, 2097152},
      {2097152, 2097152, 2097152},
      {2097153, 4194304, 2097152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::size_t mapped = 0;
    void* p = alloc_buffer(c.bytes, mapped);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
    // A mapping is checked to its full rounded length, not just the requested bytes: 1048577 to
    // 2097152 belong to the caller too. A zero-byte request still yields one usable byte.
    const std::size_t usable = c.bytes == 0 ? 1 : (c.mapped != 0 ? c.mapped : c.bytes);
    EXPECT_TRUE(all_zero(p, usable));
    std::memset(p, 0xEE, usable);  // every byte is ours to write
    free_buffer(p, mapped);
  }
}

TEST(AllocBuffer, HeapBlockLeavesTheMappedLengthUntouched) {
  // The odd starting value shows that the heap path does not write the length. Callers must
  // therefore set it to 0 first, and the block is released here with a literal 0.
  std::size_t mapped = 12345;
  void* p = alloc_buffer(64, mapped);
  EXPECT_EQ(mapped, 12345u);
  free_buffer(p, 0);
  free_buffer(nullptr, 0);
}

TEST(AllocHugeBuffer, RoundsUpToTwoMebibytesAndRefusesImpossibleSizes) {
  std::size_t mapped = 0;
  void* p = alloc_huge_buffer(1, mapped);
  EXPECT_EQ(mapped, 2097152u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 2097152, 0u);
  EXPECT_TRUE(all_zero(p, mapped));
  free_buffer(p, mapped);
  // Rounding this size up to a multiple of 2097152 would need 2^64, which does not fit in size_t,
  // so the request has to throw instead of wrapping to a small length.
  EXPECT_THROW(
      {
        std::size_t m = 0;
        alloc_huge_buffer(SIZE_MAX - 100, m);
      },
      std::bad_alloc);
}

TEST(PaddedBuffer, CopyIsFollowedBy64ZeroBytes) {
  PaddedBuffer b;
  EXPECT_EQ(b.size(), 0u);
  const std::string inputs[] = {"{\"a\":1}", std::string(1000, 'x'), "", "short"};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    b.assign(in.data(), in.size());
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), in.size());
    EXPECT_EQ(std::string(b.data(), b.size()), in);
    EXPECT_TRUE(all_zero(b.data() + b.size(), 64));
  }
}

TEST(PaddedBuffer, AssignFromItsOwnBytesAndMove) {
  PaddedBuffer b;
  const std::string text = "0123456789";
  b.assign(text.data(), text.size());
  // Source and destination overlap, so the old bytes must survive until they are copied. Offset 2
  // with length 5 gives "23456", and the padding must cover the old digits behind it.
  b.assign(b.data() + 2, 5);  // a sub-range of the old storage
  EXPECT_EQ(std::string(b.data(), b.size()), "23456");
  EXPECT_TRUE(all_zero(b.data() + 5, 64));

  PaddedBuffer moved(std::move(b));
  EXPECT_EQ(std::string(moved.data(), moved.size()), "23456");
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  PaddedBuffer other;
  // The target already holds storage, so this covers move assignment over a live buffer, not only
  // into an empty one.
  other.assign("zz", 2);
  other = std::move(moved);
  EXPECT_EQ(std::string(other.data(), other.size()), "23456");
}

}  // namespace
}  // namespace quovix
