// The engine's risk limits, the pool primaries and the pool and treasury cross-checks.

#include "quovix/config/risk_limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quovix/config/config.hpp"
#include "support/config_test_support.hpp"

namespace quovix {
namespace {

using testing::load_error;

// Decimals may be written as strings or plain numbers, and both are scaled by 1e8: "1.5" gives
// 150000000. Empty max_loss and absent max_net_notional both give 0. The stale time changes unit,
// 250 ms to 250000000 ns, while max_feed_lag_ms stays in milliseconds.
TEST(RiskLimits, FromTheRiskSection) {
  const Config c = parse_config(R"([risk]
max_order_qty = "1.5"
max_order_notional = 1000
max_position = "10"
max_open_orders = 12
price_collar_bps = -300
fat_finger_bps = 200
stale_md_ms = 250
max_loss = ""
max_gross_notional = "50000.5"
orders_per_sec = 7
burst = 9
stp = false
max_feed_lag_ms = 40
)",
                                {}, "");
  RiskLimits expected;
  expected.max_order_qty = 150000000;
  expected.max_order_notional = 100000000000;
  expected.max_position = 1000000000;
  expected.max_open_orders = 12;
  expected.price_collar_bps = -300;
  expected.fat_finger_bps = 200;
  expected.stale_md_ns = 250000000;
  expected.max_gross_notional = 5000050000000;
  expected.max_net_notional = 0;
  expected.max_loss = 0;
  expected.orders_per_sec = 7;
  expected.burst = 9;
  expected.stp = false;
  expected.max_feed_lag_ms = 40;
  EXPECT_TRUE(c.risk_limits() == expected);
}

// The Config is filled by hand with three bad decimals, and the error comes when risk_limits()
// converts them. It names the first in the conversion's own order, max_position before max_loss
// before max_net_notional, not the order of assignment here.
TEST(RiskLimits, FirstUnparsableDecimalInReadOrder) {
  Config c;
  c.risk.max_net_notional = "n";
  c.risk.max_loss = "1e-9";
  c.risk.max_position = "p";
  try {
    (void)c.risk_limits();
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "risk.max_position: 'p' is not a valid decimal");
  }
  // Empty text is valid, so the conversion moves on to the next bad field.
  c.risk.max_position = "";
  try {
    (void)c.risk_limits();
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "risk.max_loss: '1e-9' is not a valid decimal");
  }
}

// Takes pairs of venue name and pool_of, where "" means no pool. The order of the pairs gives the
// venue numbers.
Config venues_with_pools(std::initializer_list<std::pair<const char*, const char*>> venues) {
  Config c;
  for (const auto& [name, pool_of] : venues) {
    VenueConfig v;
    v.name = name;
    v.kind = "okx";
    v.pool_of = pool_of;
    c.venues.push_back(v);
  }
  return c;
}

TEST(PoolPrimaries, MembersPointAtTheirPrimary) {
  const Config none = venues_with_pools({{"a", ""}, {"b", ""}});
  EXPECT_TRUE(none.pool_primaries() == PoolPrimaries{});

  const PoolPrimaries p =
      venues_with_pools({{"a", ""}, {"b", "a"}, {"c", "a"}, {"d", ""}}).pool_primaries();
  // One slot per venue number: b and c hold 0, the number of a. The value 255 marks a venue that
  // is not a member, which includes the primary itself.
  const PoolPrimaries expected{{255, 0, 0, 255, 255, 255, 255, 255}, true};
  EXPECT_TRUE(p == expected);
}

// A parsed document with a self, unknown or chained pool_of is refused at load; a Config made by
// hand reaches this code, which must skip such venues without an error.
TEST(PoolPrimaries, SkipsWhatCannotBeAMember) {
  // Self, unknown, chains and venues beyond the eighth are left out.
  const PoolPrimaries p = venues_with_pools({{"a", "a"},
                                             {"b", "zz"},
                                             {"c", ""},
                                             {"d", "c"},
                                             {"e", "d"},
                                             {"f", "c"},
                                             {"g", "c"},
                                             {"h", "c"},
                                             {"i", "c"}})
                              .pool_primaries();
  // d, f, g and h point at c, number 2. e names d, itself a member, so it keeps 255, and i would
  // be number 8, past the last slot.
  const PoolPrimaries expected{{255, 255, 255, 2, 255, 2, 2, 2}, true};
  EXPECT_TRUE(p == expected);
}

#define AB_POOL "[venues.a]\nkind = \"okx\"\n[venues.b]\nkind = \"okx\"\npool_of = \"a\"\n"

TEST(PoolsAndTreasury, CrossChecks) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;
  };
  // Errors about weights and floors are placed at the treasury table, not at the offending key.
  // For an inline table that place is its opening brace, hence 9:12. Naming a alone with weight 0
  // loads, because b is not set to zero.
  const Case cases[] = {
      {"treasury on a member", AB_POOL "[venues.b.treasury]\n",
       "venues.b.treasury: b is a member of pool 'a'; the treasury goes on the primary (line 6:1)"},
      {"treasury without a pool",
       "[venues.a]\nkind = \"okx\"\n[venues.a.treasury]\nasset = \"USDT\"\n",
       "venues.a.treasury: a has no pool (no [venues.<name>] pool_of = \"a\") (line 3:1)"},
      {"weight of a stranger", AB_POOL "[venues.a.treasury]\nweights = { c = 1 }\n",
       "venues.a.treasury.weights: 'c' is not an account of the pool (line 6:1)"},
      {"floor of a stranger", AB_POOL "[venues.a.treasury]\nmin_free = { c = 1 }\n",
       "venues.a.treasury.min_free: 'c' is not an account of the pool (line 6:1)"},
      {"all weights zero", AB_POOL "[venues.a.treasury]\nweights = { a = 0, b = 0.0 }\n",
       "venues.a.treasury.weights: all zero (line 6:1)"},
      {"one weight zero", AB_POOL "[venues.a.treasury]\nweights = { a = 0 }\n", "<loaded>"},
      {"inline treasury",
       AB_POOL "[venues.a.treasury]\n[venues.c]\nkind = \"okx\"\ntreasury = {}\n",
       "venues.c.treasury: c has no pool (no [venues.<name>] pool_of = \"c\") (line 9:12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.toml), c.error);
  }
}

}  // namespace
}  // namespace quovix
