/*
 * Checks how Bybit position and wallet items become 128-byte events, and how a wallet-balance page
 * is parsed into a WalletBalancePage. The fixture's run() parses one JSON item, passes it to
 * read_position_update or read_wallet_update with a context over batch, and leaves the size and
 * number of new events in used_bytes and events. expect_head and expect_balance compare the
 * written bytes by offset, so they pin the event layout. Many refusal cases change one piece of a
 * valid item through ar_with, so a failing case points at that piece.
 */
#include "venues/bybit/account_readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::bybit {
namespace {

using venues::test::at;
using venues::test::Padded;
namespace od = simdjson::ondemand;

constexpr uint8_t kArVenue = 3;
constexpr int64_t kArRecvNs = 1'700'000'001'000'000'007;
constexpr uint64_t kArRecvTsc = 4242;
// Differs from the updatedTime in the position item, 1700000000321, so a test can tell which of
// the two times reached the event.
constexpr int64_t kArCreationMs = 1'700'000'000'900;
// Scale of the sizes, prices and amounts in events: "0.5" is stored as 50,000,000.
constexpr int64_t kArE8 = 100'000'000;

// The code is copied without its terminator, so len alone marks its end. The text must fit in
// a.code.
AssetEntry ar_asset(const char* code) {
  AssetEntry a{};
  a.len = static_cast<uint8_t>(std::strlen(code));
  std::memcpy(a.code, code, a.len);
  return a;
}

class BybitAccountReaders : public ::testing::Test {
 protected:
  // BTCEUR is registered under the next venue id, which lets the spot wallet test show that
  // another venue's BTC instrument gets no position event.
  BybitAccountReaders() {
    btc_usdt = inst.add(kArVenue, "BTCUSDT", "BTC", "USDT");
    btc_usdc = inst.add(kArVenue, "BTCUSDC", "BTC", "USDC");
    eth_usdt = inst.add(kArVenue, "ETHUSDT", "ETH", "USDT");
    (void)inst.add(kArVenue + 1, "BTCEUR", "BTC", "EUR");
    // The wallet item says "USDT" while this entry is lower case: the match ignores case, and the
    // event carries the spelling of this list.
    assets = {ar_asset("usdt"), ar_asset("BTC")};
    // The 0xEE fill separates bytes written as zero from bytes that were not touched.
    batch.assign(kPrivateBatchBytes, 0xEE);
  }

  // One data element read as the private handler reads it.
  ItemStatus run(const std::string& item, bool position, BybitCategory category,
                 uint32_t capacity = kPrivateBatchBytes, uint32_t used = 0) {
    const Padded f(item);
    // The event count starts at used / 128, so used = 128 stands for one event already in the
    // batch. With 129 the division still gives 1.
    PrivateFrameContext ctx{counters,     *inst.index, *inst.table, kArVenue,
                            category,     kArRecvNs,   kArRecvTsc,  kArCreationMs,
                            batch.data(), capacity,    used,        used / 128};
    ctx.assets = with_assets ? assets.data() : nullptr;
    ctx.asset_count = assets.size();
    ctx.cross_margin = cross;
    od::document doc;
    od::object o;
    // simdjson may read beyond the end of the text, so the view declares 64 bytes of padding after
    // f.len. f has to stay alive until the reader returns, because on-demand values point into it.
    EXPECT_EQ(parser.iterate(simdjson::padded_string_view(f.data(), f.len, f.len + 64)).get(doc),
              simdjson::SUCCESS);
    if (doc.get_object().get(o) != simdjson::SUCCESS) return ItemStatus::Malformed;
    const ItemStatus s = position ? read_position_update(ctx, o) : read_wallet_update(ctx, o);
    // Both results are differences from the starting state, so events placed in the batch
    // beforehand are not counted.
    used_bytes = ctx.used - used;
    events = ctx.count - used / 128;
    return s;
  }

  const uint8_t* event(std::size_t i) const { return batch.data() + 128 * i; }
  bool zero(std::size_t i, std::size_t from, std::size_t to) const {
    return std::all_of(event(i) + from, event(i) + to, [](uint8_t b) { return b == 0; });
  }
  // Checks the first 64 bytes, which position and balance events share: length at 0, type at 4,
  // venue at 6, instrument at 8, venue time at 32, receive time at 40 and receive TSC at 48. The
  // gaps must be zero, not leftover batch bytes.
  void expect_head(std::size_t i, uint8_t type, uint32_t instrument, int64_t venue_ns) const {
    const uint8_t* e = event(i);
    EXPECT_EQ(at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[4], type);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kArVenue);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(at<uint32_t>(e, 8), instrument);
    EXPECT_TRUE(zero(i, 12, 32));
    EXPECT_EQ(at<int64_t>(e, 32), venue_ns);
    EXPECT_EQ(at<int64_t>(e, 40), kArRecvNs);
    EXPECT_EQ(at<uint64_t>(e, 48), kArRecvTsc);
    EXPECT_TRUE(zero(i, 56, 64));
  }
  void expect_balance(std::size_t i, const char* asset, int64_t free, int64_t locked, int64_t total,
                      int64_t equity, int64_t maintenance, uint8_t flags) const {
    // A balance belongs to no instrument, so that field holds 4294967295, the largest uint32. The
    // venue time is the frame's creation time, turned from milliseconds into nanoseconds.
    expect_head(i, 28, 4294967295u, kArCreationMs * 1'000'000);
    const uint8_t* e = event(i);
    EXPECT_EQ(at<int64_t>(e, 64), free);
    EXPECT_EQ(at<int64_t>(e, 72), locked);
    EXPECT_EQ(at<int64_t>(e, 80), total);
    EXPECT_EQ(at<int64_t>(e, 88), equity);
    EXPECT_EQ(at<int64_t>(e, 96), maintenance);
    // The asset text occupies bytes 104 to 111 without a terminator, so its length at 112 is
    // needed to read it. Unused text bytes must be zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 104), e[112]), asset);
    EXPECT_TRUE(zero(i, 104 + e[112], 112));
    EXPECT_EQ(e[113], flags);
    EXPECT_TRUE(zero(i, 114, 128));
  }

  venues::test::Instruments inst;
  uint32_t btc_usdt = 0, btc_usdc = 0, eth_usdt = 0;
  std::vector<AssetEntry> assets;
  bool with_assets = true;
  uint8_t cross = 1;
  PrivateStreamCounters counters;
  std::vector<uint8_t> batch;
  od::parser parser;
  uint32_t used_bytes = 0;
  uint32_t events = 0;
};

// ---- position topic ----

const char* const kArPosition =
    R"({"positionIdx":0,"tradeMode":0,"riskId":1,"riskLimitValue":"2000000","symbol":"BTCUSDT",)"
    R"("side":"Sell","size":"0.5","entryPrice":"60123.45","sessionAvgPrice":"","leverage":"10",)"
    R"("positionValue":"30061.725","markPrice":"60100","positionIM":"3006.17","positionMM":"300",)"
    R"("unrealisedPnl":"11.72","cumRealisedPnl":"-1.2","createdTime":"1676538056258",)"
    R"("updatedTime":"1700000000321","category":"linear","positionStatus":"Normal"})";

// Replaces the first match, so from must carry enough text to single out its place:
// "walletBalance":"0.3" hits the BTC coin, where the key alone would hit USDT. If from is absent,
// the expectation fails and replace() then throws std::out_of_range on npos.
std::string ar_with(std::string item, const std::string& from, const std::string& to) {
  const std::size_t p = item.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  return item.replace(p, from.size(), to);
}

TEST_F(BybitAccountReaders, PositionItemWritesSignedSizeAndEntryPrice) {
  ASSERT_EQ(run(kArPosition, true, BybitCategory::Linear), ItemStatus::Consumed);
  ASSERT_EQ(events, 1u);
  EXPECT_EQ(used_bytes, 128u);
  expect_head(0, 11, btc_usdt, 1'700'000'000'321LL * 1'000'000);
  // "Sell" makes the size negative, so "0.5" becomes -50,000,000. The price "60123.45" becomes
  // 6,012,345,000,000.
  EXPECT_EQ(at<int64_t>(event(0), 64), -50'000'000);
  EXPECT_EQ(at<int64_t>(event(0), 72), 6'012'345'000'000);
  EXPECT_TRUE(zero(0, 80, 128));
  // The byte just after the event keeps its fill, so nothing was written past 128 bytes.
  EXPECT_EQ(batch[128], 0xEE);
  EXPECT_EQ(counters.position_updates, 1u);
}

TEST_F(BybitAccountReaders, PositionItemSideTimeAndPriceFallbacks) {
  struct Case {
    const char* name;
    std::string item;
    int64_t size;
    int64_t price;
    int64_t venue_ms;
  };
  const std::string p = kArPosition;
  // Only the exact text "Sell" gives a negative size; "sell" and a missing side give a positive
  // one. An entry price that is empty or a bare number becomes 0 without refusing the item, and a
  // missing or unreadable updatedTime gives way to the frame's creation time.
  const Case cases[] = {
      {"Buy", ar_with(p, "\"Sell\"", "\"Buy\""), 50'000'000, 6'012'345'000'000, 1'700'000'000'321},
      {"lower-case sell is not Sell", ar_with(p, "\"Sell\"", "\"sell\""), 50'000'000,
       6'012'345'000'000, 1'700'000'000'321},
      {"no side (flat)", ar_with(p, "\"side\":\"Sell\",", ""), 50'000'000, 6'012'345'000'000,
       1'700'000'000'321},
      {"empty entry price", ar_with(p, "\"60123.45\"", "\"\""), -50'000'000, 0, 1'700'000'000'321},
      {"numeric entry price", ar_with(p, "\"60123.45\"", "60123.45"), -50'000'000, 0,
       1'700'000'000'321},
      {"no updatedTime: the frame's", ar_with(p, "\"updatedTime\":\"1700000000321\",", ""),
       -50'000'000, 6'012'345'000'000, kArCreationMs},
      {"unreadable updatedTime", ar_with(p, "\"1700000000321\"", "\"soon\""), -50'000'000,
       6'012'345'000'000, kArCreationMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, so that an event left by the previous one cannot satisfy the checks.
    batch.assign(kPrivateBatchBytes, 0xEE);
    ASSERT_EQ(run(c.item, true, BybitCategory::Linear), ItemStatus::Consumed);
    ASSERT_EQ(events, 1u);
    expect_head(0, 11, btc_usdt, c.venue_ms * 1'000'000);
    EXPECT_EQ(at<int64_t>(event(0), 64), c.size);
    EXPECT_EQ(at<int64_t>(event(0), 72), c.price);
  }
}

TEST_F(BybitAccountReaders, PositionItemsSkippedOrRefused) {
  struct Case {
    const char* name;
    std::string item;
    BybitCategory category;
    ItemStatus status;
    uint64_t ignored, hedge, unknown, updates;
  };
  const std::string p = kArPosition;
  // The counters show how far an item got. One of another category counts as ignored and not as an
  // update, while a hedge side or an unknown symbol counts as an update first. A missing field or
  // a wrong JSON type is refused before that count, but the text "0.5x" is refused after it, hence
  // its 1 in the last column.
  const Case cases[] = {
      {"spot entry on a linear venue", ar_with(p, "\"linear\"", "\"spot\""), BybitCategory::Linear,
       ItemStatus::Consumed, 1, 0, 0, 0},
      {"linear entry on a spot venue", p, BybitCategory::Spot, ItemStatus::Consumed, 1, 0, 0, 0},
      {"hedge buy side", ar_with(p, "\"positionIdx\":0", "\"positionIdx\":1"),
       BybitCategory::Linear, ItemStatus::Consumed, 0, 1, 0, 1},
      {"hedge sell side", ar_with(p, "\"positionIdx\":0", "\"positionIdx\":2"),
       BybitCategory::Linear, ItemStatus::Consumed, 0, 1, 0, 1},
      {"unknown symbol", ar_with(p, "\"BTCUSDT\"", "\"DOGEUSDT\""), BybitCategory::Linear,
       ItemStatus::Consumed, 0, 0, 1, 1},
      {"positionIdx the string \"0\"", ar_with(p, "\"positionIdx\":0", "\"positionIdx\":\"0\""),
       BybitCategory::Linear, ItemStatus::Malformed, 0, 0, 0, 0},
      {"positionIdx 0.0", ar_with(p, "\"positionIdx\":0", "\"positionIdx\":0.0"),
       BybitCategory::Linear, ItemStatus::Malformed, 0, 0, 0, 0},
      {"positionIdx 00", ar_with(p, "\"positionIdx\":0", "\"positionIdx\":00"),
       BybitCategory::Linear, ItemStatus::Malformed, 0, 0, 0, 0},
      {"no positionIdx", ar_with(p, "\"positionIdx\":0,", ""), BybitCategory::Linear,
       ItemStatus::Malformed, 0, 0, 0, 0},
      {"numeric size", ar_with(p, "\"size\":\"0.5\"", "\"size\":0.5"), BybitCategory::Linear,
       ItemStatus::Malformed, 0, 0, 0, 0},
      {"unreadable size", ar_with(p, "\"size\":\"0.5\"", "\"size\":\"0.5x\""),
       BybitCategory::Linear, ItemStatus::Malformed, 0, 0, 0, 1},
      {"no category", ar_with(p, ",\"category\":\"linear\"", ""), BybitCategory::Linear,
       ItemStatus::Malformed, 0, 0, 0, 0},
      {"numeric symbol", ar_with(p, "\"BTCUSDT\"", "7"), BybitCategory::Linear,
       ItemStatus::Malformed, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    EXPECT_EQ(run(c.item, true, c.category), c.status);
    EXPECT_EQ(events, 0u);
    // The first byte keeps its fill, so a skipped or refused item leaves no event behind,
    // whichever status it returns.
    EXPECT_EQ(batch[0], 0xEE);
    EXPECT_EQ(counters.ignored, c.ignored);
    EXPECT_EQ(counters.hedge_positions, c.hedge);
    EXPECT_EQ(counters.unknown_symbol, c.unknown);
    EXPECT_EQ(counters.position_updates, c.updates);
  }
}

TEST_F(BybitAccountReaders, PositionItemWithoutRoomIsBatchFull) {
  // 129 + 128 = 257 exceeds the capacity of 256, so the event is refused. With 128 used, as below,
  // it ends exactly at 256 and fits.
  EXPECT_EQ(run(kArPosition, true, BybitCategory::Linear, 256, 129), ItemStatus::BatchFull);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(run(kArPosition, true, BybitCategory::Linear, 256, 128), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
}

// ---- wallet topic ----

// The coin of the edge case: 100 wallet, 10 locked, 5 order IM, 20 position IM, 1 bonus.
const char* const kArWallet =
    R"({"accountIMRate":"0.01","accountMMRate":"0.002","totalEquity":"1200.5",)"
    R"("totalWalletBalance":"1100","totalMarginBalance":"1150","totalAvailableBalance":"900.25",)"
    R"("totalPerpUPL":"0","totalInitialMargin":"250.25","totalMaintenanceMargin":"12.5",)"
    R"("coin":[{"coin":"USDT","equity":"101.5","usdValue":"101.4","walletBalance":"100",)"
    R"("locked":"10","spotHedgingQty":"0","borrowAmount":"","totalOrderIM":"5",)"
    R"("totalPositionIM":"20","totalPositionMM":"2.5","unrealisedPnl":"0","bonus":"1",)"
    R"("marginCollateral":true,"spotBorrow":"0"},)"
    R"({"coin":"PEPE","equity":"3","walletBalance":"3","locked":"0"},)"
    R"({"coin":"BTC","equity":"0.25","walletBalance":"0.3","spotBorrow":"0.05","locked":""}],)"
    R"("accountType":"UNIFIED"})";

TEST_F(BybitAccountReaders, WalletItemCoinRowsAndAccountRow) {
  ASSERT_EQ(run(kArWallet, false, BybitCategory::Linear), ItemStatus::Consumed);
  ASSERT_EQ(events, 3u) << "USDT, BTC and USD; the dust coin is not traded";
  // Free is 100 - 10 - 5 - 20 - 1 = 64 and locked is 10 + 5 + 20 = 35. The bonus is in neither, so
  // the two add up to 99 while the total stays 100.
  expect_balance(0, "usdt", 64 * kArE8, 35 * kArE8, 100 * kArE8, 10'150'000'000, 250'000'000, 0);
  // The empty "locked" counts as 0, and the 0.05 borrowed does not reduce the balance event.
  expect_balance(1, "BTC", 30'000'000, 0, 30'000'000, 25'000'000, 0, 0);
  // The account row takes its values from the account-level fields: available 900.25, initial
  // margin 250.25, wallet 1100, equity 1200.5 and maintenance margin 12.5. Flag 4 sets it apart
  // from the coin rows.
  expect_balance(2, "USD", 90'025'000'000, 25'025'000'000, 110'000'000'000, 120'050'000'000,
                 1'250'000'000, 4);
  EXPECT_EQ(counters.wallet_updates, 1u);
  EXPECT_EQ(counters.balance_events, 3u);
}

TEST_F(BybitAccountReaders, WalletItemOnSpotAlsoGivesPositions) {
  ASSERT_EQ(run(kArWallet, false, BybitCategory::Spot), ItemStatus::Consumed);
  // USDT (the base of nothing), then BTC: BTCUSDT and BTCUSDC of this venue, not BTCEUR.
  ASSERT_EQ(events, 5u);
  expect_balance(0, "usdt", 64 * kArE8, 35 * kArE8, 100 * kArE8, 10'150'000'000, 250'000'000, 0);
  // The positions of a coin come before its balance event. BTC is the base of two instruments on
  // this venue, which puts its balance at index 3 and the account row at 4.
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    expect_head(i, 11, i == 1 ? btc_usdt : btc_usdc, kArCreationMs * 1'000'000);
    // 0.3 less the 0.05 borrowed is 0.25, or 25,000,000. The zero check that follows also covers
    // the entry price at 72, as a wallet item supplies none.
    EXPECT_EQ(at<int64_t>(event(i), 64), 25'000'000) << "wallet balance less the borrowing";
    EXPECT_TRUE(zero(i, 72, 128));
  }
  expect_balance(3, "BTC", 30'000'000, 0, 30'000'000, 25'000'000, 0, 0);
  EXPECT_EQ(event(4)[113], 4);
}

TEST_F(BybitAccountReaders, WalletItemMarginAndAssetList) {
  cross = 0;
  ASSERT_EQ(run(kArWallet, false, BybitCategory::Linear), ItemStatus::Consumed);
  EXPECT_EQ(events, 2u) << "isolated margin: no USD row";
  // The last event is now the BTC row with flags 0, so the account row was left out and not merely
  // unflagged.
  EXPECT_EQ(event(1)[113], 0);
  // asset_count keeps its size in run(); the null pointer alone turns off the balances, including
  // the account row that cross margin would add.
  with_assets = false;
  cross = 1;
  ASSERT_EQ(run(kArWallet, false, BybitCategory::Linear), ItemStatus::Consumed);
  EXPECT_EQ(events, 0u) << "no asset list: no balances at all";
  cross = 1;
  with_assets = true;
  // An account with no coins still yields its row, and both the empty totalEquity and the absent
  // amounts read as 0.
  ASSERT_EQ(run(R"({"coin":[],"totalEquity":""})", false, BybitCategory::Linear),
            ItemStatus::Consumed);
  ASSERT_EQ(events, 1u);
  expect_balance(0, "USD", 0, 0, 0, 0, 0, 4);
}

TEST_F(BybitAccountReaders, WalletItemRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string item;
    BybitCategory category;
  };
  const std::string w = kArWallet;
  // Many of these cases break the BTC coin, which comes after a valid USDT coin. They therefore
  // test that events already prepared for an earlier coin are dropped when a later one is refused.
  // An exponent such as "9e2" is not accepted as an amount.
  const Case cases[] = {
      {"no coin array", R"({"totalEquity":"1","accountType":"UNIFIED"})", BybitCategory::Linear},
      {"coin not an array", R"({"coin":{"coin":"USDT"}})", BybitCategory::Linear},
      {"coin given twice", R"({"coin":[],"coin":[]})", BybitCategory::Linear},
      {"numeric account amount", ar_with(w, "\"totalEquity\":\"1200.5\"", "\"totalEquity\":1200.5"),
       BybitCategory::Linear},
      {"unreadable account amount", ar_with(w, "\"900.25\"", "\"9e2\""), BybitCategory::Linear},
      {"element not an object", R"({"coin":[1]})", BybitCategory::Linear},
      {"element without coin", ar_with(w, "\"coin\":\"BTC\",", ""), BybitCategory::Linear},
      {"element with an empty coin", ar_with(w, "\"coin\":\"BTC\"", "\"coin\":\"\""),
       BybitCategory::Linear},
      {"no walletBalance, linear", ar_with(w, "\"walletBalance\":\"0.3\",", ""),
       BybitCategory::Linear},
      {"no walletBalance, spot", ar_with(w, "\"walletBalance\":\"0.3\",", ""), BybitCategory::Spot},
      {"empty walletBalance", ar_with(w, "\"walletBalance\":\"0.3\"", "\"walletBalance\":\"\""),
       BybitCategory::Linear},
      {"numeric walletBalance", ar_with(w, "\"walletBalance\":\"0.3\"", "\"walletBalance\":0.3"),
       BybitCategory::Linear},
      {"numeric locked", ar_with(w, "\"locked\":\"10\"", "\"locked\":10"), BybitCategory::Linear},
      {"unreadable bonus", ar_with(w, "\"bonus\":\"1\"", "\"bonus\":\"one\""),
       BybitCategory::Linear},
      {"unreadable spotBorrow on spot", ar_with(w, "\"0.05\"", "\"-\""), BybitCategory::Spot},
      {"walletBalance given twice",
       ar_with(w, "\"walletBalance\":\"0.3\"", "\"walletBalance\":\"0.3\",\"walletBalance\":\"9\""),
       BybitCategory::Linear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    EXPECT_EQ(run(c.item, false, c.category), ItemStatus::Malformed);
    EXPECT_EQ(events, 0u);
    // Checks the context's used size and count, not the batch bytes; what counts for the caller is
    // that neither has moved.
    EXPECT_EQ(used_bytes, 0u);
    EXPECT_EQ(counters.balance_events, 0u);
    // A refused item is still counted as a wallet update.
    EXPECT_EQ(counters.wallet_updates, 1u);
  }
}

TEST_F(BybitAccountReaders, WalletItemThatDoesNotFitWritesNothing) {
  // Room for two of its three events.
  EXPECT_EQ(run(kArWallet, false, BybitCategory::Linear, 384, 128), ItemStatus::BatchFull);
  EXPECT_EQ(events, 0u);
  // The item goes in whole or not at all: even the two events that had room are not kept.
  EXPECT_EQ(used_bytes, 0u);
  EXPECT_EQ(counters.balance_events, 0u);
  EXPECT_EQ(counters.batch_full, 1u);
  // Three events need 384 bytes, and 128 + 384 fills the capacity of 512 exactly.
  EXPECT_EQ(run(kArWallet, false, BybitCategory::Linear, 512, 128), ItemStatus::Consumed);
  EXPECT_EQ(events, 3u);
}

TEST_F(BybitAccountReaders, BalanceEventCutsTheAssetCode) {
  PrivateFrameContext ctx{counters,
                          *inst.index,
                          *inst.table,
                          kArVenue,
                          BybitCategory::Linear,
                          kArRecvNs,
                          kArRecvTsc,
                          0,
                          batch.data(),
                          128,
                          0,
                          0};
  BalanceValues v;
  v.free = -1;
  // The ten-character code is cut to the eight bytes of the field. The return value is 0 when the
  // event was written and 1 when there was no room, as the second push shows.
  EXPECT_EQ(push_balance_event(ctx, "ABCDEFGHIJ", v, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(event(0) + 104), event(0)[112]), "ABCDEFGH");
  EXPECT_EQ(at<int64_t>(event(0), 32), 0) << "no creationTime";
  // A negative amount passes through unchanged.
  EXPECT_EQ(at<int64_t>(event(0), 64), -1);
  EXPECT_EQ(push_balance_event(ctx, "USD", v, 4), 1);
  // The refused push leaves used at 128, so the first event remains intact.
  EXPECT_EQ(ctx.used, 128u);
  EXPECT_EQ(counters.batch_full, 1u);
}

// ---- wallet-balance page ----

std::string ar_page(const std::string& account,
                    const std::string& tail = R"(,"time":1700000000777)") {
  // account is pasted in as raw JSON: it may be empty, giving an empty list, or hold several
  // elements separated by commas. tail must begin with its own comma, or be empty to leave out the
  // time.
  return R"({"retCode":0,"retMsg":"OK","result":{"list":[)" + account + R"(]},"retExtInfo":{})" +
         tail + "}";
}

TEST_F(BybitAccountReaders, WalletPageReadsTheFirstAccount) {
  WalletBalancePage page;
  // The second list element has a string where the coin array belongs and would be refused if
  // read, so success shows that parsing stops at the first account.
  ASSERT_EQ(parse_wallet_balance(ar_page(std::string(kArWallet) + R"(,{"coin":"bad"})"), page), "");
  EXPECT_EQ(page.time_ms, 1'700'000'000'777);
  EXPECT_EQ(page.account.free, 90'025'000'000);
  EXPECT_EQ(page.account.locked, 25'025'000'000);
  EXPECT_EQ(page.account.total, 110'000'000'000);
  EXPECT_EQ(page.account.equity, 120'050'000'000);
  EXPECT_EQ(page.account.maintenance, 1'250'000'000);
  ASSERT_EQ(page.coins.size(), 3u) << "every coin, traded or not";
  EXPECT_EQ(page.coins[0].coin, "USDT");
  EXPECT_EQ(page.coins[0].values.free, 64 * kArE8);
  EXPECT_EQ(page.coins[0].values.locked, 35 * kArE8);
  EXPECT_EQ(page.coins[0].values.total, 100 * kArE8);
  EXPECT_EQ(page.coins[0].values.equity, 10'150'000'000);
  EXPECT_EQ(page.coins[0].values.maintenance, 250'000'000);
  // PEPE is kept although the asset list lacks it: the page parser is given no such list and
  // leaves the choice to its caller.
  EXPECT_EQ(page.coins[1].coin, "PEPE");
  EXPECT_EQ(page.coins[1].values.maintenance, 0) << "totalPositionMM absent";
  EXPECT_EQ(page.coins[2].values.total, 30'000'000) << "spotBorrow plays no part";
  EXPECT_FALSE(page.coins[0].values.has_extra);

  ASSERT_EQ(
      parse_wallet_balance(
          ar_page(R"({"totalEquity":5,"coin":[{"coin":"USDT","walletBalance":"1","equity":""}]})",
                  ""),
          page),
      "");
  // The same page object is parsed into twice, so time 0 and the single coin below also show that
  // results of the first call do not linger.
  EXPECT_EQ(page.time_ms, 0) << "no time: the caller stamps it";
  // The stream reader is stricter here: the same kind of bare number makes a wallet item
  // Malformed.
  EXPECT_EQ(page.account.equity, 0) << "a numeric account amount counts as absent";
  ASSERT_EQ(page.coins.size(), 1u);
  EXPECT_EQ(page.coins[0].values.equity, 0);
}

TEST_F(BybitAccountReaders, WalletPageRefusals) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // The error text names the first thing that stopped the parse, and for a bad amount also the
  // coin. In the last case -92233720368 scaled by 100,000,000 still fits in 64 bits, but taking
  // off a bonus of 92233720368 goes below the int64 minimum, so the coin is refused instead of
  // wrapping round.
  const Case cases[] = {
      {"HTML 502", "<html><head><title>502 Bad Gateway</title></head></html>",
       "wallet-balance: invalid JSON"},
      {"retCode as a string", R"({"retCode":"0","result":{"list":[]}})",
       "wallet-balance: missing retCode"},
      {"refused",
       R"({"retCode":10002,"retMsg":"invalid request, please check your server timestamp or recv_window param","result":{}})",
       "wallet-balance: retCode 10002 invalid request, please check your server timestamp or "
       "recv_window param"},
      {"no result", R"({"retCode":0,"retMsg":"OK"})", "wallet-balance: missing result.list"},
      {"no list", R"({"retCode":0,"result":{}})", "wallet-balance: missing result.list"},
      {"empty list", ar_page(""), "wallet-balance: empty list"},
      {"account not an object", ar_page("7"), "wallet-balance: missing coin"},
      {"no coin", ar_page(R"({"totalEquity":"1"})"), "wallet-balance: missing coin"},
      {"bad account amount", ar_page(R"({"totalInitialMargin":"1,5","coin":[]})"),
       "wallet-balance: bad account-level amount"},
      {"entry without coin", ar_page(R"({"coin":[{"walletBalance":"1"}]})"),
       "wallet-balance: entry without coin"},
      {"entry with an empty coin", ar_page(R"({"coin":[{"coin":""}]})"),
       "wallet-balance: entry without coin"},
      {"bad amount",
       ar_page(R"({"coin":[{"coin":"USDT","walletBalance":"1"},{"coin":"BTC","locked":"x"}]})"),
       "wallet-balance: bad amount for BTC"},
      {"sum beyond 64 bits",
       ar_page(R"({"coin":[{"coin":"ETH","walletBalance":"-92233720368","bonus":"92233720368"}]})"),
       "wallet-balance: bad amount for ETH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh page for each case keeps one refusal from affecting the next.
    WalletBalancePage page;
    EXPECT_EQ(parse_wallet_balance(c.body, page), c.error);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit
