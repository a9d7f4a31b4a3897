#include "quovix/venues/orders/client_order_id.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quovix::venues {
namespace {

TEST(ClientOrderIdTest, Encode) {
  const struct {
    char letter;
    uint64_t id;
    const char* text;
  } cases[] = {
      {'n', 1, "nqv000000000001"},
      {'c', (uint64_t{1} << 48) + 5, "cqv000000000005"},  // bits above 47 are not carried
      {'a', 0xabcdef012345, "aqvabcdef012345"},
      {'r', 0xffffffffffff, "rqvffffffffffff"},
      {'x', 0, "xqv000000000000"},  // the letter is written unchecked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RequestIdText t = encode_client_order_id(c.letter, c.id);
    EXPECT_EQ(t.view(), c.text);
    EXPECT_EQ(t.len, 15);
  }
}

TEST(ClientOrderIdTest, Decode) {
  const struct {
    const char* text;
    bool ok;
    char letter;
    uint64_t id;
  } cases[] = {
      {"nqv000000000001", true, 'n', 1},
      {"cqv000000000005", true, 'c', 5},
      {"aqvabcdef012345", true, 'a', 0xabcdef012345},
      {"rqvffffffffffff", true, 'r', 0xffffffffffff},
      {"nqv000000000000", false, 0, 0},   // zero id
      {"xqv000000000001", false, 0, 0},   // unknown letter
      {"Nqv000000000001", false, 0, 0},
      {"nqv00000000000A", false, 0, 0},   // upper-case hex
      {"nqv00000000000g", false, 0, 0},
      {"nQv000000000001", false, 0, 0},
      {"nqw000000000001", false, 0, 0},
      {"nqv00000000001", false, 0, 0},    // 14 characters
      {"nqv0000000000001", false, 0, 0},  // 16 characters
      {"", false, 0, 0},
      {"logon", false, 0, 0},
      {"nqv00000000 001", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodedRequestId d = decode_client_order_id(c.text);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.letter, c.letter);
    EXPECT_EQ(d.client_order_id, c.id);
  }
  EXPECT_FALSE(decode_client_order_id(std::string_view("nqv\0000000000001", 15)).ok);
}

}  // namespace
}  // namespace quovix::venues
