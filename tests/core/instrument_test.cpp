#include "quovix/core/instrument.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace quovix {
namespace {

constexpr int64_t U = 100'000'000;  // one whole in 1e-8 units

Instrument make(int64_t multiplier, bool inverse) {
  Instrument i;
  i.contract_multiplier = multiplier;
  if (inverse) i.flags |= kInstrumentInverse;
  return i;
}

TEST(Instrument, NotionalLinearAndInverse) {
  const struct {
    const char* what;
    int64_t multiplier;
    bool inverse;
    int64_t price;
    int64_t qty;
    int64_t notional;
  } cases[] = {
      {"linear x1: 2.5 * 4", U, false, 25 * U / 10, 4 * U, 10 * U},
      {"linear x1 negative qty", U, false, 25 * U / 10, -4 * U, -10 * U},
      {"linear x0.001", U / 1000, false, 50000 * U, 2 * U, 100 * U},
      {"linear truncates toward zero", U, false, 1, 1, 0},
      {"linear large values use wide products", U, false, 90000 * U, 1000000 * U,
       90000000000 * U},
      // 3,037,000,499^2 fits 64 bits, 3,037,000,500^2 does not.
      {"linear product just inside 64 bits", U, false, 3037000499, 3037000499, 92233720309},
      {"linear product just past 64 bits", U, false, 3037000500, 3037000500, 92233720370},
      {"linear negative product just past 64 bits", U, false, -3037000500, 3037000500,
       -92233720370},
      {"inverse x100 at 50000", 100 * U, true, 50000 * U, 1 * U, 200000},
      {"inverse at price 0", 100 * U, true, 0, 1 * U, 0},
      {"inverse at negative price", 100 * U, true, -5, 1 * U, 0},
      {"inverse short", 100 * U, true, 50000 * U, -1 * U, -200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(make(c.multiplier, c.inverse).notional(c.price, c.qty), c.notional);
  }
}

TEST(Instrument, UnusedSlotValuesAndLayout) {
  static_assert(std::is_trivially_copyable_v<Instrument>);
  static_assert(alignof(Instrument) == 64);
  const Instrument i;
  EXPECT_EQ(i.id, 4294967295u);
  EXPECT_EQ(i.venue, 255);
  EXPECT_EQ(i.price_decimals, 8);
  EXPECT_EQ(i.contract_multiplier, U);
  EXPECT_EQ(i.flags, 0);

  // Byte offsets as other processes read them.
  Instrument r;
  r.tick = 0x1111;
  r.contract_multiplier = 0x2222;
  r.symbol_len = 7;
  r.option_type = OptionType::Put;
  unsigned char bytes[128];
  std::memcpy(bytes, &r, sizeof bytes);
  int64_t v;
  std::memcpy(&v, bytes + 8, 8);
  EXPECT_EQ(v, 0x1111);
  std::memcpy(&v, bytes + 48, 8);
  EXPECT_EQ(v, 0x2222);
  EXPECT_EQ(bytes[100], 7);
  EXPECT_EQ(bytes[119], 2);
}

TEST(Instrument, SettlementCurrency) {
  Instrument i;
  std::memcpy(i.base, "BTC", 3);
  i.base_len = 3;
  std::memcpy(i.quote, "USD", 3);
  i.quote_len = 3;
  EXPECT_EQ(i.settlement_currency(), "USD");
  i.flags |= kInstrumentInverse;
  EXPECT_EQ(i.settlement_currency(), "BTC");
}

}  // namespace
}  // namespace quovix
