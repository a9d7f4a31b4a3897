/*
 * Builds small asset tables from hand-made instruments and checks the accounts, asset entries,
 * venue slots and pool legs that come out. The build tests fill the input tables of Fixture, call
 * build() and then read the output table, in which accounts and legs refer to assets by index and
 * kNoAsset marks a missing link. Inputs must be complete before build(). Entry numbers follow the
 * order of the add() calls, so reordering those calls changes the expected indexes. The last test
 * calls find_or_add() directly, whose matching by venue and folded name decides which instruments
 * share an entry.
 */
#include "quovix/core/asset_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace quovix {
namespace {

// Codes are copied without a terminator; the length fields tell where they end. The caller must
// keep both codes within the arrays of Instrument. A flags argument replaces the enabled default
// instead of adding to it.
Instrument make(uint32_t id, uint8_t venue, AssetClass cls, std::string_view base,
                std::string_view quote, uint8_t flags = kInstrumentEnabled) {
  Instrument i;
  i.id = id;
  i.venue = venue;
  i.asset_class = cls;
  i.flags = flags;
  std::memcpy(i.base, base.data(), base.size());
  i.base_len = static_cast<uint8_t>(base.size());
  std::memcpy(i.quote, quote.data(), quote.size());
  i.quote_len = static_cast<uint8_t>(quote.size());
  return i;
}

// Tables the size of a session; kept on the heap.
struct Fixture {
  std::unique_ptr<InstrumentTable> instruments = std::make_unique<InstrumentTable>();
  std::unique_ptr<FeeTable> fees = std::make_unique<FeeTable>();
  std::unique_ptr<MarginTable> margins = std::make_unique<MarginTable>();
  std::unique_ptr<AssetTable> table = std::make_unique<AssetTable>();
  PoolPrimaries pools;

  // Clearing every byte leaves no instrument with a fee pair of its own, which the fee test relies
  // on to reach default_pair.
  Fixture() { std::memset(fees.get(), 0, sizeof(FeeTable)); }
  // The slot follows the order of calls and has nothing to do with i.id. Setting count to 0 makes
  // the next call reuse slot 0.
  void add(const Instrument& i) { instruments->instruments[instruments->count++] = i; }
  // May be called again on the same table. The result is the mask of accounts still to be
  // reconciled, 0 when must_reconcile is 0.
  uint32_t build(uint32_t must_reconcile = 0) {
    return build_asset_table(*table, *instruments, *fees, *margins, pools, must_reconcile);
  }
  // The stored length bounds the name, so a margin entry, whose length is 0, gives an empty
  // string.
  std::string name(uint16_t asset) const {
    const AssetEntry& e = table->assets.at(asset);
    return std::string(e.name, e.length);
  }
};

TEST(AssetTableBuild, SpotInstrumentsShareTheirVenuesAssetsCaseInsensitively) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "usdt"));
  f.add(make(1, 0, AssetClass::Spot, "ETH", "USDT"));
  f.add(make(2, 1, AssetClass::Spot, "ETH", "USDT"));  // another venue: its own entries
  f.build();
  // Venue 0 holds BTC, usdt and ETH, and venue 1 has its own ETH and USDT, which makes five.
  ASSERT_EQ(f.table->assets.size(), 5u);
  const InstrumentAccount& a = f.table->accounts[0];
  const InstrumentAccount& b = f.table->accounts[1];
  const InstrumentAccount& c = f.table->accounts[2];
  EXPECT_EQ(f.name(a.base_asset), "BTC");
  EXPECT_EQ(f.name(a.quote_asset), "usdt") << "the case of the first registration";
  EXPECT_EQ(b.quote_asset, a.quote_asset);
  EXPECT_EQ(f.name(b.base_asset), "ETH");
  EXPECT_NE(c.base_asset, b.base_asset);
  EXPECT_EQ(f.table->assets[c.base_asset].venue, 1);
  // Spot accounts use the base and quote links alone. first_leg is unset as well, because no pool
  // is flagged here.
  for (const auto* acc : {&a, &b, &c}) {
    EXPECT_EQ(acc->derivative, 0);
    EXPECT_EQ(acc->settle_asset, kNoAsset);
    EXPECT_EQ(acc->margin_asset, kNoAsset);
    EXPECT_EQ(acc->first_leg, kNoAsset);
    EXPECT_EQ(acc->leg_count, 0);
  }
  const AssetEntry& e = f.table->assets[0];
  EXPECT_EQ(e.margin_account, 0);
  EXPECT_EQ(e.balance_known, 0);
  EXPECT_EQ(e.reported_extra, -1);
  EXPECT_EQ(e.free, 0);
  EXPECT_EQ(e.generation, 0u);
  // Room is reserved beyond present use: three instruments need at least 22 slots although five
  // are filled.
  EXPECT_GE(f.table->assets.capacity(), 2u * (3 + 8));
  EXPECT_GE(f.table->pending.capacity(), 1024u);
  // Accounts of ids with no instrument keep their creation values.
  EXPECT_EQ(f.table->accounts[3].venue, kNoVenue);
  EXPECT_EQ(f.table->accounts[3].base_asset, kNoAsset);
}

TEST(AssetTableBuild, DerivativesSettleAndGetOneMarginAccountPerVenue) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.add(make(1, 0, AssetClass::Future, "ETH", "USDC"));
  f.add(make(2, 1, AssetClass::Perpetual, "BTC", "USD", kInstrumentInverse));
  f.add(make(3, 2, AssetClass::Spot, "BTC", "USD", kInstrumentInverse));
  // With both codes empty, the quote that would name the settle asset has length 0.
  f.add(make(4, 3, AssetClass::Option, "", ""));
  f.build();
  const auto& t = *f.table;
  // Venue 0: USDT, its margin entry, then USDC.
  ASSERT_EQ(f.name(t.accounts[0].settle_asset), "USDT");
  // margin_asset points at the settle currency, entry 0, and not at the venue's separate margin
  // entry, which is entry 1.
  EXPECT_EQ(t.accounts[0].margin_asset, t.accounts[0].settle_asset);
  EXPECT_EQ(t.accounts[0].base_asset, kNoAsset);
  EXPECT_EQ(t.accounts[0].derivative, 1);
  // margin_account differs by type: in a venue it is the index of the margin entry, or -1 for
  // none, while in an asset entry it is a 0 or 1 flag.
  EXPECT_EQ(t.venues[0].margin_account, 1);
  EXPECT_EQ(t.assets[1].margin_account, 1);
  EXPECT_EQ(t.assets[1].length, 0);
  EXPECT_EQ(t.assets[1].venue, 0);
  EXPECT_EQ(f.name(t.accounts[1].settle_asset), "USDC");
  EXPECT_EQ(t.accounts[1].settle_asset, 2);
  EXPECT_EQ(t.venues[0].settle_asset, 0) << "the first derivative's settle asset";
  // Inverse perpetual settles in its base code; inverse spot still registers both.
  EXPECT_EQ(f.name(t.accounts[2].settle_asset), "BTC");
  EXPECT_EQ(t.assets[t.accounts[2].settle_asset].venue, 1);
  EXPECT_EQ(f.name(t.accounts[3].base_asset), "BTC");
  EXPECT_EQ(f.name(t.accounts[3].quote_asset), "USD");
  EXPECT_EQ(t.venues[2].margin_account, -1);
  // Empty settle code: no settle asset, yet the margin entry exists.
  EXPECT_EQ(t.accounts[4].settle_asset, kNoAsset);
  EXPECT_EQ(t.accounts[4].margin_asset, kNoAsset);
  // A failure has to end the test here, since the cast below would turn -1 into a huge index.
  ASSERT_GE(t.venues[3].margin_account, 0);
  EXPECT_EQ(t.assets[static_cast<std::size_t>(t.venues[3].margin_account)].margin_account, 1);
  EXPECT_EQ(t.venues[3].settle_asset, -1);
  std::size_t margin_entries = 0;
  // Adding up the flags counts the margin entries. Venue 0 adds one despite its two derivatives,
  // and venue 2, which has spot alone, adds none.
  for (const auto& e : t.assets) margin_entries += e.margin_account;
  EXPECT_EQ(margin_entries, 3u);  // venues 0, 1 and 3
}

TEST(AssetTableBuild, TakerFeeAndInitialMarginPerInstrument) {
  // When present is false, taker is not stored: the second row gives 1000 and expects the default
  // 50. Negative values become 0 after the pair is chosen, so the rebate of -200 yields 0 and does
  // not fall back to 50.
  struct Case {
    const char* name;
    bool present;
    int32_t taker;
    int32_t default_taker;
    int64_t margin;
    int32_t want_taker;
    int64_t want_margin;
  } cases[] = {
      {"10 bps from the instrument", true, 1000, 50, 5000000, 1000, 5000000},
      {"no instrument pair takes the default", false, 1000, 50, 0, 50, 0},
      {"a rebate is stored as 0", true, -200, 50, 0, 0, 0},
      {"a negative default is stored as 0", false, 0, -10, 0, 0, 0},
      {"a negative margin is stored as 0", true, 0, 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
    f.fees->default_pair = FeePair{0, c.default_taker};
    // The first half of the pair is -1, so a build that read the wrong half could not give the
    // 1000 of the first row.
    if (c.present) f.fees->set(0, FeePair{-1, c.taker});
    f.margins->initial_margin[0] = c.margin;
    f.margins->check_balance = false;
    f.build();
    EXPECT_EQ(f.table->accounts[0].taker_fee_ppm, c.want_taker);
    EXPECT_EQ(f.table->accounts[0].initial_margin, c.want_margin);
    EXPECT_EQ(f.table->check_balance, 0);
  }
}

TEST(AssetTableBuild, PoolMembersGetOneLegEachOnTheirOwnVenue) {
  Fixture f;
  // The index is the member venue and the value its primary, so venues 2 and 5 follow venue 0.
  f.pools.primary[2] = 0;
  f.pools.primary[5] = 0;
  f.pools.any = true;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.add(make(1, 0, AssetClass::Perpetual, "ETH", "USDT"));
  f.add(make(2, 2, AssetClass::Spot, "SOL", "USDT"));  // on a member venue
  f.add(make(3, 4, AssetClass::Spot, "XRP", "USDT"));  // outside the pool
  f.build();
  const auto& t = *f.table;
  // The loop below indexes four legs, so a shorter list must stop the test.
  ASSERT_EQ(t.legs.size(), 4u);
  EXPECT_EQ(t.accounts[0].first_leg, 0);
  EXPECT_EQ(t.accounts[0].leg_count, 2);
  EXPECT_EQ(t.accounts[1].first_leg, 2);
  EXPECT_EQ(t.accounts[1].leg_count, 2);
  // Legs are grouped by instrument in add() order, and by rising venue within a group: instrument
  // 0 owns legs 0 and 1, instrument 1 owns legs 2 and 3.
  const uint8_t want_venue[4] = {2, 5, 2, 5};
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const InstrumentAccount& leg = t.legs[k];
    EXPECT_EQ(leg.venue, want_venue[k]);
    // Legs 0 and 1 copy a spot instrument and name a base asset; legs 2 and 3 copy a perpetual and
    // have a settle asset instead.
    const uint16_t asset = k < 2 ? leg.base_asset : leg.settle_asset;
    ASSERT_NE(asset, kNoAsset);
    EXPECT_EQ(t.assets[asset].venue, want_venue[k]);
  }
  EXPECT_EQ(f.name(t.legs[0].base_asset), "BTC");
  EXPECT_EQ(t.legs[0].first_leg, kNoAsset);
  EXPECT_EQ(f.name(t.legs[2].settle_asset), "USDT");
  EXPECT_EQ(t.legs[2].derivative, 1);
  EXPECT_GE(t.venues[2].margin_account, 0) << "the member's own margin entry";
  // Here first_leg is one past the last leg, so leg_count must be checked before first_leg is used
  // as an index.
  EXPECT_EQ(t.accounts[2].first_leg, 4) << "a member's instrument points at the leg count";
  EXPECT_EQ(t.accounts[2].leg_count, 0);
  EXPECT_EQ(t.accounts[3].first_leg, kNoAsset);
  EXPECT_EQ(t.accounts[3].leg_count, 0);
}

TEST(AssetTableBuild, WithoutAPoolNoLegsExist) {
  Fixture f;
  f.pools.primary[2] = 0;  // primaries given but no pool flagged
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.add(make(1, 2, AssetClass::Spot, "BTC", "USDT"));
  f.build();
  EXPECT_TRUE(f.table->legs.empty());
  EXPECT_EQ(f.table->accounts[0].first_leg, kNoAsset);
  EXPECT_EQ(f.table->accounts[1].first_leg, kNoAsset);
}

TEST(AssetTableBuild, UnreconciledMaskCoversEveryAccountOfATradingInstrument) {
  // Bit n of the masks stands for venue n. The first row asks for 2, 3, 5 and 6: venue 3 has an
  // instrument, 2 and 5 are members under venue 0, which has one too, and 6 has neither, so 2, 3
  // and 5 remain.
  struct Case {
    const char* name;
    bool pool;
    uint32_t must;
    uint32_t want;
  } cases[] = {
      {"pool accounts count with a pool", true, 0b1101100, 0b0101100},
      {"pool accounts count without a pool flag too", false, 0b1101100, 0b0101100},
      {"nothing to reconcile", true, 0, 0},
      {"a venue with no instrument stays out", true, 1u << 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pools.primary[2] = 0;
    f.pools.primary[5] = 0;
    f.pools.any = c.pool;
    f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
    f.add(make(1, 3, AssetClass::Spot, "BTC", "USDT"));
    // Venue 255 has no bit in a 32-bit mask, so this instrument must leave the result unchanged.
    f.add(make(2, 255, AssetClass::Spot, "BTC", "USDT"));
    EXPECT_EQ(f.build(c.must), c.want);
  }
}

TEST(AssetTableBuild, IdsAbove255GetNoAccountAndRebuildStartsClean) {
  Fixture f;
  // The id, not the slot, decides: this instrument sits in slot 0 and is still skipped, before its
  // codes are registered.
  Instrument odd = make(300, 0, AssetClass::Spot, "BTC", "USDT");
  f.add(odd);
  f.build();
  EXPECT_TRUE(f.table->assets.empty());
  f.instruments->count = 0;
  f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.build();
  // Leaves traces in the built table, so that the next build has something to clear.
  f.table->tracking = 1;
  f.table->pending.push(PendingAdjustment{5, -1, 1, 0, 0});
  f.build();  // a second build must not keep the first one's entries or balance state
  // The two entries are USDT at 0 and the venue's margin entry at 1.
  EXPECT_EQ(f.table->assets.size(), 2u);
  EXPECT_EQ(f.table->venues[0].margin_account, 1);
  EXPECT_EQ(f.table->tracking, 0);
  EXPECT_TRUE(f.table->pending.empty());
}

TEST(AssetTableFind, FoldsOnlyAsciiLettersAndKeepsMarginEntriesApart) {
  auto t = std::make_unique<AssetTable>();
  const uint16_t a = t->find_or_add(0, "usdt", 4);
  EXPECT_EQ(t->find_or_add(0, "USDT", 4), a);
  EXPECT_EQ(t->find_or_add(0, "UsDt", 4), a);
  EXPECT_NE(t->find_or_add(0, "USD", 3), a) << "length must match";
  EXPECT_NE(t->find_or_add(1, "USDT", 4), a) << "per venue";
  const uint16_t x = t->find_or_add(0, "A-1", 3);
  EXPECT_NE(t->find_or_add(0, "A_1", 3), x);
  AssetEntry margin{};
  margin.venue = 2;
  margin.margin_account = 1;
  t->assets.push_back(margin);
  const uint16_t empty = t->find_or_add(2, "", 0);
  EXPECT_NE(empty, t->assets.size() - 2) << "the unnamed margin entry is not an asset named ''";
}

}  // namespace
}  // namespace quovix
