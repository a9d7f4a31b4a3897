/*
 * Checks crc32_update against three references: known zlib values, its own result when the input
 * is cut into pieces, and a bit-by-bit computation. The crc argument carries the state from call
 * to call, starting at 0 for a new message.
 */
#include "quovix/core/crc32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quovix {
namespace {

// Golden values from python3: zlib.crc32(text).
TEST(Crc32, MatchesZlib) {
  // Built by length because it contains a zero byte, which would end a C string; the cases below
  // pass size() for the same reason.
  std::string all_bytes(256, '\0');
  for (int i = 0; i < 256; ++i) all_bytes[static_cast<std::size_t>(i)] = static_cast<char>(i);
  const struct {
    std::string text;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"message digest", 0x20159D7Fu},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {"3366.1:7:3366.8:9:3366:6:3368:8", 0x8FE1FFEAu},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xff'), 0xFF6CAB0Bu},
      {all_bytes, 0x29058C73u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes: " + c.text.substr(0, 20));
    EXPECT_EQ(crc32_update(c.text.data(), c.text.size(), 0), c.crc);
  }
}

TEST(Crc32, ZeroLengthKeepsTheCrc) {
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ(crc32_update(nullptr, 0, 0), 0u);
  EXPECT_EQ(crc32_update("x", 0, 0xCBF43926u), 0xCBF43926u);
}

TEST(Crc32, ChainedCallsEqualTheWhole) {
  const std::string check = "123456789";
  // Each result goes into the next call as it is, with no inversion by the caller. The pieces are
  // 4, 0 and 5 bytes, and the empty one must not disturb the state.
  uint32_t c = crc32_update(check.data(), 4, 0);
  c = crc32_update(check.data() + 4, 0, c);
  c = crc32_update(check.data() + 4, 5, c);
  EXPECT_EQ(c, 0xCBF43926u);

  std::mt19937 rng(11);
  std::vector<uint8_t> data(1031);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint32_t whole = crc32_update(data.data(), data.size(), 0);
  for (int round = 0; round < 20; ++round) {
    uint32_t chained = 0;
    std::size_t at = 0;
    while (at < data.size()) {
      // Pieces are 0 to 39 bytes long, below the 64 at which the folded path starts, so they are
      // compared with a whole that uses it. The minimum stops the last piece at the end of the
      // data.
      const std::size_t n = std::min<std::size_t>(rng() % 40, data.size() - at);
      chained = crc32_update(data.data() + at, n, chained);
      at += n;
    }
    ASSERT_EQ(chained, whole) << "round " << round;
  }
}

// Every length from 0 to 300 (the folded path from 64 bytes, its 16-byte steps and the
// table's tail) at odd offsets and a CRC carried in, against the polynomial bit by bit.
TEST(Crc32, EveryLengthMatchesTheBitwiseDefinition) {
  // Inverting on entry and again on exit is what makes results chainable: for n = 0 the two cancel
  // and the carried CRC comes back unchanged.
  const auto bitwise = [](const uint8_t* p, std::size_t n, uint32_t crc) {
    uint32_t c = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
  };
  std::mt19937 rng(5);
  // The furthest read ends at offset 306, for 300 bytes starting at 300 % 7 = 6, so 320 bytes are
  // enough.
  std::vector<uint8_t> data(320);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::size_t at = n % 7;
    // Every third length starts a new message; the others continue from a random CRC, so the
    // carried state is tested on short and long inputs alike.
    const uint32_t carried = n % 3 == 0 ? 0u : static_cast<uint32_t>(rng());
    ASSERT_EQ(crc32_update(data.data() + at, n, carried), bitwise(data.data() + at, n, carried))
        << n << " bytes from " << at;
  }
}

}  // namespace
}  // namespace quovix
