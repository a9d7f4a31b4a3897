/*
 * Checks the CRC-32C routines that can run on this machine against known check values and against
 * the table routine. A helper lists the routines, and the first two tests loop over that list
 * under a trace, so a failure names the routine at fault. The last test checks that the function
 * pointer picked for general use follows the same hardware check.
 */
#include "quovix/core/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quovix {
namespace {

struct Routine {
  const char* name;
  Crc32cFn fn;
};

std::vector<Routine> routines() {
  std::vector<Routine> r{{"table", &crc32c_update}};
  // A processor without SSE4.2 would fault on the instruction, so the hardware routine joins the
  // list only after the check.
  if (crc32c_hw_available()) r.push_back({"sse4.2", &crc32c_update_hw});
  return r;
}

TEST(Crc32c, PublishedCheckValues) {
  // The standard check value and the iSCSI test vectors of RFC 3720.
  const std::string check = "123456789";
  std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xff), inc(32), dec(32);
  for (int i = 0; i < 32; ++i) {
    inc[i] = static_cast<uint8_t>(i);
    dec[i] = static_cast<uint8_t>(31 - i);
  }
  for (const auto& r : routines()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.fn(check.data(), check.size(), 0), 0xE3069283u);
    EXPECT_EQ(r.fn(zeros.data(), zeros.size(), 0), 0x8A9136AAu);
    EXPECT_EQ(r.fn(ones.data(), ones.size(), 0), 0x62A8AB43u);
    EXPECT_EQ(r.fn(inc.data(), inc.size(), 0), 0x46DD794Eu);
    EXPECT_EQ(r.fn(dec.data(), dec.size(), 0), 0x113FDB5Cu);
    // No bytes means the seed comes back unchanged: 0 here, even with a null pointer, and
    // 0x12345678 on the next line.
    EXPECT_EQ(r.fn(nullptr, 0, 0), 0u);
    EXPECT_EQ(r.fn(check.data(), 0, 0x12345678u), 0x12345678u);
  }
}

TEST(Crc32c, IncrementalEqualsWholeAndRoutinesAgree) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(1031);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint32_t whole = crc32c_update(data.data(), data.size(), 0);
  for (const auto& r : routines()) {
    SCOPED_TRACE(r.name);
    // Every length 0..64 at every misalignment 0..7 against the table routine.
    for (std::size_t off = 0; off < 8; ++off) {
      for (std::size_t len = 0; len <= 64; ++len) {
        ASSERT_EQ(r.fn(data.data() + off, len, 0), crc32c_update(data.data() + off, len, 0))
            << off << "+" << len;
      }
    }
    uint32_t c = 0;
    std::size_t pos = 0;
    // The steps add up to 1 + 7 + 8 + 9 + 100 + 906 = 1031, the buffer size, and each call takes
    // the previous result as its seed.
    for (std::size_t step : {1, 7, 8, 9, 100, 906}) {
      c = r.fn(data.data() + pos, step, c);
      pos += step;
    }
    ASSERT_EQ(pos, data.size());
    EXPECT_EQ(c, whole);
  }
}

TEST(Crc32c, LoadTimeChoice) {
  EXPECT_EQ(crc32c_fn, crc32c_hw_available() ? &crc32c_update_hw : &crc32c_update);
}

}  // namespace
}  // namespace quovix
