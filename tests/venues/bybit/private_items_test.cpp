#include "quovix/venues/bybit/private_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "venues/binance/stream_fixtures.hpp"

namespace quovix::venues::bybit {
namespace {

using binance::test::at;
using binance::test::json_object;
using binance::test::JsonMembers;
using binance::test::Padded;
using binance::test::text_at;
namespace od = simdjson::ondemand;

constexpr uint8_t kPiVenue = 2;
constexpr int64_t kPiRecvNs = 1'700'000'000'999'000'001;
constexpr uint64_t kPiRecvTsc = 77;
constexpr int64_t kPiE8 = 100'000'000;
constexpr BybitCategory kPiLinear = BybitCategory::Linear;
constexpr BybitCategory kPiSpot = BybitCategory::Spot;

std::string pi_order(const JsonMembers& overrides = {}) {
  return json_object({{"category", "\"linear\""},
                      {"symbol", "\"BTCUSDT\""},
                      {"orderId", "\"1321003749386327552\""},
                      {"orderLinkId", "\"qv00000000002a\""},
                      {"side", "\"Buy\""},
                      {"orderStatus", "\"New\""},
                      {"cumExecQty", "\"0\""},
                      {"rejectReason", "\"EC_NoError\""},
                      {"updatedTime", "\"1700000000123\""}},
                     overrides);
}

std::string pi_exec(const JsonMembers& overrides = {}) {
  return json_object({{"category", "\"linear\""},
                      {"symbol", "\"BTCUSDT\""},
                      {"execFee", "\"0.036\""},
                      {"execId", "\"7e2ae69c-4edf-5800-a352-893d52b446aa\""},
                      {"execPrice", "\"60000.5\""},
                      {"execQty", "\"0.6\""},
                      {"execType", "\"Trade\""},
                      {"feeRate", "\"0.0001\""},
                      {"feeCurrency", "\"USDT\""},
                      {"isMaker", "false"},
                      {"orderId", "\"1321003749386327552\""},
                      {"orderLinkId", "\"qv00000000002a\""},
                      {"orderQty", "\"1\""},
                      {"leavesQty", "\"0.4\""},
                      {"side", "\"Sell\""},
                      {"execTime", "\"1700000000456\""}},
                     overrides);
}

std::string pi_funding(const JsonMembers& overrides = {}) {
  return json_object({{"category", "\"linear\""},
                      {"symbol", "\"BTCUSDT\""},
                      {"execFee", "\"0.5\""},
                      {"execId", "\"f1c5e3a0-0000-4000-8000-000000000001\""},
                      {"execType", "\"Funding\""},
                      {"feeCurrency", "\"USDT\""},
                      {"execTime", "\"1700000000789\""}},
                     overrides);
}

class BybitPrivateItems : public ::testing::Test {
 protected:
  BybitPrivateItems() {
    btc = inst.add(kPiVenue, "BTCUSDT", "BTC", "USDT");
    inverse = inst.add(kPiVenue, "BTCUSD", "BTC", "USD");
    inst.table->instruments[inverse].flags |= kInstrumentInverse;
    other_venue = inst.add(kPiVenue + 1, "ETHUSDT", "ETH", "USDT");
    batch.assign(kPrivateBatchBytes, 0xEE);
  }

  // The frame handler's loop over a "data" array: one read_private_item per element,
  // stopping at the first non-zero status.
  ItemStatus run(const std::vector<std::string>& items, bool execution,
                 BybitCategory category = kPiLinear, int64_t creation_ms = 0, uint32_t used = 0) {
    std::string data = "[";
    for (const std::string& i : items) data += (data.size() > 1 ? "," : "") + i;
    data += "]";
    const Padded f(data);
    PrivateFrameContext ctx{counters,     *inst.index,        *inst.table, kPiVenue,
                            category,     kPiRecvNs,          kPiRecvTsc,  creation_ms,
                            batch.data(), kPrivateBatchBytes, used,        used / 128};
    od::document doc;
    od::array array;
    EXPECT_EQ(parser.iterate(simdjson::padded_string_view(f.data(), f.len, f.len + 64)).get(doc),
              simdjson::SUCCESS);
    EXPECT_EQ(doc.get_array().get(array), simdjson::SUCCESS);
    ItemStatus status = ItemStatus::Consumed;
    for (auto element : array) {
      od::object item;
      if (element.get_object().get(item) != simdjson::SUCCESS) return ItemStatus::Malformed;
      status = read_private_item(ctx, item, execution);
      if (status != ItemStatus::Consumed) break;
    }
    used_bytes = ctx.used - used;
    events = ctx.count - used / 128;
    return status;
  }
  ItemStatus run_one(const std::string& item, bool execution, BybitCategory category = kPiLinear,
                     int64_t creation_ms = 0) {
    return run({item}, execution, category, creation_ms);
  }

  const uint8_t* event(std::size_t offset = 0) const { return batch.data() + offset; }
  bool zero(std::size_t from, std::size_t to, std::size_t base = 0) const {
    return std::all_of(batch.begin() + static_cast<std::ptrdiff_t>(base + from),
                       batch.begin() + static_cast<std::ptrdiff_t>(base + to),
                       [](uint8_t b) { return b == 0; });
  }
  bool untouched() const {
    return std::all_of(batch.begin(), batch.begin() + 512, [](uint8_t b) { return b == 0xEE; });
  }
  // Header, times and client order id of an event at offset.
  void expect_head(std::size_t offset, uint32_t length, uint8_t type, uint32_t instrument,
                   int64_t venue_ns, uint64_t client) const {
    const uint8_t* e = event(offset);
    EXPECT_EQ(at<uint32_t>(e, 0), length);
    EXPECT_EQ(e[4], type);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kPiVenue);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(at<uint32_t>(e, 8), instrument);
    EXPECT_TRUE(zero(12, 32, offset));
    EXPECT_EQ(at<int64_t>(e, 32), venue_ns);
    EXPECT_EQ(at<int64_t>(e, 40), kPiRecvNs);
    EXPECT_EQ(at<uint64_t>(e, 48), kPiRecvTsc);
    EXPECT_TRUE(zero(56, 64, offset));
    EXPECT_EQ(at<uint64_t>(e, 64), client);
  }

  binance::test::Instruments inst;
  uint32_t btc = 0;
  uint32_t inverse = 0;
  uint32_t other_venue = 0;
  PrivateStreamCounters counters;
  std::vector<uint8_t> batch;
  od::parser parser;
  uint32_t used_bytes = 0;
  uint32_t events = 0;
};

// ---- order topic ----

TEST_F(BybitPrivateItems, NewOrderIsAnAck) {
  ASSERT_EQ(run_one(pi_order(), false), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(used_bytes, 128u);
  expect_head(0, 128, 5, btc, 1700000000123LL * 1000000, 0x2a);
  EXPECT_EQ(text_at(event(), 72, 112), "1321003749386327552");
  EXPECT_TRUE(zero(72 + 19, 112));
  EXPECT_TRUE(zero(113, 128));
  EXPECT_EQ(counters.order_updates, 1u);
  EXPECT_EQ(counters.foreign_orders, 0u);
  EXPECT_EQ(batch[128], 0xEE) << "nothing past the event";
}

TEST_F(BybitPrivateItems, RejectCarriesReasonCodeAndText) {
  ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Rejected\""},
                              {"rejectReason", "\"EC_PostOnlyWillTakeLiquidity\""}}),
                    false),
            ItemStatus::Consumed);
  expect_head(0, 128, 6, btc, 1700000000123LL * 1000000, 0x2a);
  EXPECT_EQ(event()[72], 65);
  EXPECT_TRUE(zero(73, 80)) << "no venue code";
  EXPECT_EQ(text_at(event(), 80, 120), "EC_PostOnlyWillTakeLiquidity");
  EXPECT_TRUE(zero(80 + 28, 120));
  EXPECT_TRUE(zero(121, 128));
}

TEST_F(BybitPrivateItems, RejectReasonVocabulary) {
  const std::pair<std::string, uint8_t> cases[] = {
      {"EC_PostOnlyWillTakeLiquidity", 65},
      {"EC_InvalidSymbolStatus", 3},
      {"EC_DuplicatedClOrdID", 35},
      {"EC_OrigClOrdIDDoesNotExist", 68},
      {"EC_OrderNotExist", 68},
      {"EC_BySelfMatch", 14},
      {"EC_StopBySelfMatch", 14},
      {"EC_QtyCannotBeZero", 5},
      {"EC_EcInvalidQty", 5},
      {"EC_LimitOrderInvalidPrice", 4},
      {"EC_InvalidPriceScale", 4},
      {"EC_ReachRiskPriceLimit", 8},
      {"EC_ReachMarketPriceLimit", 8},
      {"EC_NoError", 64},
      {"ec_postonlywilltakeliquidity", 64},
      {"EC_PostOnlyWillTakeLiquidity ", 64},
      {"", 64},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    batch.assign(kPrivateBatchBytes, 0xEE);
    ASSERT_EQ(
        run_one(pi_order({{"orderStatus", "\"Rejected\""}, {"rejectReason", '"' + text + '"'}}),
                false),
        ItemStatus::Consumed);
    EXPECT_EQ(event()[4], 6);
    EXPECT_EQ(event()[72], code);
    EXPECT_EQ(text_at(event(), 80, 120), text);
  }
  // Without the member, or with another type: code 64, no text.
  for (const char* value : {"", "17", "null"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Rejected\""}, {"rejectReason", value}}), false),
              ItemStatus::Consumed);
    EXPECT_EQ(event()[72], 64);
    EXPECT_EQ(event()[120], 0);
  }
  // Cut at 40 bytes.
  const std::string long_reason(45, 'R');
  ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Rejected\""},
                              {"rejectReason", '"' + long_reason + '"'}}),
                    false),
            ItemStatus::Consumed);
  EXPECT_EQ(text_at(event(), 80, 120), long_reason.substr(0, 40));
}

TEST_F(BybitPrivateItems, EndingStatusesCarryTheExecutedQuantity) {
  struct Case {
    const char* status;
    uint8_t type;
  };
  for (const Case& c :
       {Case{"Cancelled", 7}, Case{"PartiallyFilledCanceled", 7}, Case{"Deactivated", 10}}) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", std::string("\"") + c.status + "\""},
                                {"cumExecQty", "\"0.25\""}}),
                      false),
              ItemStatus::Consumed);
    expect_head(0, 128, c.type, btc, 1700000000123LL * 1000000, 0x2a);
    EXPECT_EQ(text_at(event(), 72, 112), "1321003749386327552");
    EXPECT_TRUE(zero(113, 120));
    EXPECT_EQ(at<int64_t>(event(), 120), kPiE8 / 4);
  }
  // An unreadable or absent cumExecQty counts as 0.
  for (const char* qty : {"\"x\"", "0.25", ""}) {
    SCOPED_TRACE(qty);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Cancelled\""}, {"cumExecQty", qty}}), false),
              ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 120), 0);
  }
}

TEST_F(BybitPrivateItems, FillReportingStatusesWriteNothing) {
  for (const char* status : {"PartiallyFilled", "Filled", "Untriggered", "Triggered", "new"}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", std::string("\"") + status + "\""}}), false),
              ItemStatus::Consumed);
    EXPECT_EQ(events, 0u);
  }
  EXPECT_EQ(counters.order_updates, 5u);
  EXPECT_EQ(counters.ignored, 5u);
  EXPECT_TRUE(untouched());
}

TEST_F(BybitPrivateItems, ForeignOrdersPublishNoOrderEvent) {
  const char* links[] = {"",
                         "QV00000000002A",
                         "qv00000000002A",
                         "qv00000000002",
                         "qv00000000002a0",
                         "ab00000000002a",
                         "qv000000000000"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    for (const char* status : {"New", "Rejected", "Cancelled", "Deactivated"}) {
      SCOPED_TRACE(status);
      ASSERT_EQ(run_one(pi_order({{"orderLinkId", std::string("\"") + link + "\""},
                                  {"orderStatus", std::string("\"") + status + "\""}}),
                        false),
                ItemStatus::Consumed);
      EXPECT_EQ(events, 0u);
    }
  }
  EXPECT_EQ(counters.foreign_orders, 28u);
  EXPECT_EQ(counters.ignored, 28u);
  EXPECT_EQ(counters.order_updates, 28u);
  EXPECT_TRUE(untouched());
  // Still checked for its required fields first.
  EXPECT_EQ(run_one(pi_order({{"orderLinkId", "\"\""}, {"orderStatus", ""}}), false),
            ItemStatus::Malformed);
}

TEST_F(BybitPrivateItems, ForeignOrdersFillsAreBookedWithoutId) {
  for (const char* link : {"", "QV00000000002A", "qv00000000002"}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(run_one(pi_exec({{"orderLinkId", std::string("\"") + link + "\""}}), true),
              ItemStatus::Consumed);
    EXPECT_EQ(events, 1u);
    EXPECT_EQ(event()[4], 9);
    EXPECT_EQ(at<uint64_t>(event(), 64), 0u);
    EXPECT_EQ(at<int64_t>(event(), 168), 60000000);
  }
  EXPECT_EQ(counters.foreign_orders, 3u);
  EXPECT_EQ(counters.fills, 3u);
}

TEST_F(BybitPrivateItems, VenueTimeFallsBackToTheFrame) {
  struct Case {
    const char* updated;
    int64_t creation_ms;
    int64_t venue_ns;
  };
  const Case cases[] = {
      {"\"1700000000123\"", 1700000000999, 1700000000123LL * 1000000},
      {"", 1700000000999, 1700000000999LL * 1000000},
      {"1700000000123", 1700000000999, 1700000000999LL * 1000000},  // a number, not a string
      {"\"17e11\"", 1700000000999, 1700000000999LL * 1000000},
      {"\"99999999999999999\"", 1700000000999, 1700000000999LL * 1000000},  // past 2262
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated);
    ASSERT_EQ(run_one(pi_order({{"updatedTime", c.updated}}), false, kPiLinear, c.creation_ms),
              ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 32), c.venue_ns);
  }
}

TEST_F(BybitPrivateItems, ItemsAreFilteredBeforeAnyEvent) {
  // Another category, per item.
  EXPECT_EQ(
      run({pi_order({{"category", "\"spot\""}}), pi_order({{"category", "\"option\""}})}, false),
      ItemStatus::Consumed);
  EXPECT_EQ(counters.ignored, 2u);
  // A spot venue takes "spot" only.
  EXPECT_EQ(run_one(pi_order(), false, kPiSpot), ItemStatus::Consumed);
  EXPECT_EQ(counters.ignored, 3u);
  // A symbol of another venue, or none of the session's.
  EXPECT_EQ(
      run({pi_order({{"symbol", "\"ETHUSDT\""}}), pi_order({{"symbol", "\"SOLUSDT\""}})}, false),
      ItemStatus::Consumed);
  EXPECT_EQ(counters.unknown_symbol, 2u);
  EXPECT_EQ(counters.order_updates, 0u);
  EXPECT_TRUE(untouched());
  // The lookup ignores case.
  EXPECT_EQ(run_one(pi_order({{"symbol", "\"btcusdt\""}}), false), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
}

TEST_F(BybitPrivateItems, MissingOrMistypedRequiredFieldsAreMalformed) {
  const JsonMembers cases[] = {
      {{"category", ""}},
      {{"category", "1"}},
      {{"symbol", ""}},
      {{"orderId", ""}},
      {{"orderId", "132"}},
      {{"orderLinkId", ""}},
      {{"orderLinkId", "null"}},
      {{"side", ""}},
      {{"orderStatus", ""}},
      {{"orderStatus", "true"}},
      // side is read before the status says the item would be ignored
      {{"side", ""}, {"orderStatus", "\"PartiallyFilled\""}},
  };
  for (const JsonMembers& c : cases) {
    SCOPED_TRACE(pi_order(c));
    EXPECT_EQ(run_one(pi_order(c), false), ItemStatus::Malformed);
    EXPECT_EQ(events, 0u);
  }
  EXPECT_TRUE(untouched());
  EXPECT_EQ(counters.order_updates, 0u);
}

TEST_F(BybitPrivateItems, ItemsOfAFrameGoBackToBackAndStopAtTheFirstBadOne) {
  EXPECT_EQ(run({pi_order(), pi_order({{"orderStatus", "\"Cancelled\""}}), pi_order({{"side", ""}}),
                 pi_order()},
                false),
            ItemStatus::Malformed);
  EXPECT_EQ(events, 2u);
  EXPECT_EQ(used_bytes, 256u);
  EXPECT_EQ(event(0)[4], 5);
  EXPECT_EQ(event(128)[4], 7);
  EXPECT_EQ(batch[256], 0xEE) << "nothing after the malformed item";
}

TEST_F(BybitPrivateItems, FullBatchStopsTheFrame) {
  // 256 events already there: one more fits, the next does not.
  EXPECT_EQ(run({pi_order(), pi_order()}, false, kPiLinear, 0, 256 * 128), ItemStatus::BatchFull);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(event(256 * 128)[4], 5);
  // 257 there: none.
  EXPECT_EQ(run_one(pi_order(), false, kPiLinear, 0), ItemStatus::Consumed);
  EXPECT_EQ(run({pi_order()}, false, kPiLinear, 0, 257 * 128), ItemStatus::BatchFull);
  EXPECT_EQ(counters.batch_full, 2u);
  // An ignored status needs no room.
  EXPECT_EQ(run({pi_order({{"orderStatus", "\"Filled\""}})}, false, kPiLinear, 0, 257 * 128),
            ItemStatus::Consumed);
}

// ---- execution topic ----

TEST_F(BybitPrivateItems, TradeIsAFill) {
  ASSERT_EQ(run_one(pi_exec(), true), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(used_bytes, 256u);
  expect_head(0, 256, 9, btc, 1700000000456LL * 1000000, 0x2a);
  const uint8_t* e = event();
  EXPECT_EQ(text_at(e, 72, 112), "1321003749386327552");
  EXPECT_EQ(text_at(e, 113, 153), "7e2ae69c-4edf-5800-a352-893d52b446aa");
  EXPECT_TRUE(zero(154, 160));
  EXPECT_EQ(at<int64_t>(e, 160), 6000050000000);
  EXPECT_EQ(at<int64_t>(e, 168), 60000000);
  EXPECT_EQ(at<int64_t>(e, 176), 60000000) << "orderQty 1 - leavesQty 0.4";
  EXPECT_EQ(at<int64_t>(e, 184), 40000000);
  EXPECT_EQ(at<int64_t>(e, 192), 3600000);
  EXPECT_EQ(e[200], 1);
  EXPECT_EQ(e[201], 2);
  EXPECT_EQ(e[202], 0);
  EXPECT_TRUE(zero(203, 256)) << "a live fill is not flagged replayed";
  EXPECT_EQ(counters.fills, 1u);
  EXPECT_EQ(batch[256], 0xEE);
}

TEST_F(BybitPrivateItems, UnreadableQuantitiesAreMalformed) {
  const JsonMembers cases[] = {
      {{"leavesQty", "\"x\""}},
      {{"orderQty", "\"x\""}},
      {{"leavesQty", ""}},
      {{"orderQty", ""}},
      {{"leavesQty", "0.4"}},
      {{"orderQty", "\"\""}},
      {{"execQty", "\"0.123456789\""}},
      {{"execPrice", "\"60000.000000001\""}},
      {{"execPrice", "\"\""}},
      {{"execPrice", ""}},
      {{"execQty", "0.6"}},
      {{"execId", ""}},
      {{"execId", "7"}},
      {{"execType", ""}},
      {{"leavesQty", "\"92233720368\""}, {"orderQty", "\"-92233720368\""}},
  };
  for (const JsonMembers& c : cases) {
    SCOPED_TRACE(pi_exec(c));
    EXPECT_EQ(run_one(pi_exec(c), true), ItemStatus::Malformed);
    EXPECT_EQ(events, 0u);
  }
  EXPECT_TRUE(untouched());
  EXPECT_EQ(counters.fills, 0u);
}

TEST_F(BybitPrivateItems, FeeAndItsAsset) {
  struct Case {
    const char* name;
    BybitCategory category;
    JsonMembers fields;
    int64_t fee;
    uint8_t asset;
  };
  const JsonMembers spot = {{"category", "\"spot\""}, {"feeCurrency", ""}};
  auto with = [](JsonMembers base, const JsonMembers& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const Case cases[] = {
      {"spot taker sell pays quote", kPiSpot, with(spot, {{"side", "\"Sell\""}}), 3600000, 0},
      {"spot taker buy pays base", kPiSpot, with(spot, {{"side", "\"Buy\""}}), 3600000, 1},
      {"spot maker buy pays base", kPiSpot, with(spot, {{"side", "\"Buy\""}, {"isMaker", "true"}}),
       3600000, 1},
      {"spot maker buy rebate is quote", kPiSpot,
       with(spot, {{"side", "\"Buy\""},
                   {"isMaker", "true"},
                   {"feeRate", "\"-0.0001\""},
                   {"execFee", "\"-0.036\""}}),
       -3600000, 0},
      {"spot maker sell rebate is base", kPiSpot,
       with(spot, {{"side", "\"Sell\""}, {"isMaker", "true"}, {"feeRate", "\"-0.0001\""}}), 3600000,
       1},
      {"spot taker with a negative rate is as any taker", kPiSpot,
       with(spot, {{"side", "\"Buy\""}, {"feeRate", "\"-0.0001\""}}), 3600000, 1},
      {"spot empty fee currency is as none", kPiSpot,
       with(spot, {{"side", "\"Buy\""}, {"feeCurrency", "\"\""}}), 3600000, 1},
      {"linear quote in lower case", kPiLinear, {{"feeCurrency", "\"usdt\""}}, 3600000, 0},
      {"linear base", kPiLinear, {{"feeCurrency", "\"Btc\""}}, 3600000, 1},
      {"another asset", kPiLinear, {{"feeCurrency", "\"MNT\""}}, 3600000, 2},
      {"linear without currency is quote",
       kPiLinear,
       {{"feeCurrency", ""}, {"side", "\"Buy\""}},
       3600000,
       0},
      {"zero fee has no asset",
       kPiLinear,
       {{"execFee", "\"0\""}, {"feeCurrency", "\"MNT\""}},
       0,
       0},
      {"unreadable fee is 0",
       kPiLinear,
       {{"execFee", "\"abc\""}, {"feeCurrency", "\"BTC\""}},
       0,
       0},
      {"a ninth fee digit below half rounds to no fee",
       kPiLinear,
       {{"execFee", "\"0.000000001\""}, {"feeCurrency", "\"BTC\""}},
       0,
       0},
      {"a ninth fee digit rounds half away from zero",
       kPiLinear,
       {{"execFee", "\"0.000000015\""}, {"feeCurrency", "\"BTC\""}},
       2,
       1},
      {"a negative fee rounds the same way",
       kPiLinear,
       {{"execFee", "\"-0.000000015\""}, {"feeCurrency", "\"BTC\""}},
       -2,
       1},
      {"absent fee is 0", kPiLinear, {{"execFee", ""}, {"feeCurrency", "\"BTC\""}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batch.assign(kPrivateBatchBytes, 0xEE);
    ASSERT_EQ(run_one(pi_exec(c.fields), true, c.category), ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 192), c.fee);
    EXPECT_EQ(event()[202], c.asset);
  }
}

TEST_F(BybitPrivateItems, MakerOnlyFromAJsonTrue) {
  const std::pair<const char*, uint8_t> cases[] = {{"true", 1}, {"false", 2}, {"\"true\"", 2},
                                                   {"1", 2},    {"", 2},      {"null", 2}};
  for (const auto& [value, liquidity] : cases) {
    SCOPED_TRACE(value);
    ASSERT_EQ(run_one(pi_exec({{"isMaker", value}}), true), ItemStatus::Consumed);
    EXPECT_EQ(event()[201], liquidity);
  }
}

TEST_F(BybitPrivateItems, TradeTextsAndTimes) {
  const std::string long_id(45, 'e');
  ASSERT_EQ(run_one(pi_exec({{"execId", '"' + long_id + '"'},
                             {"execTime", ""},
                             {"orderLinkId", "\"\""},
                             {"side", "\"Buy\""}}),
                    true, kPiLinear, 1700000000999),
            ItemStatus::Consumed);
  const uint8_t* e = event();
  EXPECT_EQ(text_at(e, 113, 153), long_id.substr(0, 40));
  EXPECT_EQ(e[153], 40);
  EXPECT_EQ(at<int64_t>(e, 32), 1700000000999LL * 1000000) << "creationTime without execTime";
  EXPECT_EQ(at<uint64_t>(e, 64), 0u) << "a foreign order's fill is still booked";
  EXPECT_EQ(counters.foreign_orders, 1u);
  EXPECT_EQ(e[200], 0);
}

TEST_F(BybitPrivateItems, OnlyTradesAndLinearFundingsAreRead) {
  for (const char* type : {"AdlTrade", "BustTrade", "Settle", "trade", "BlockTrade"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(run_one(pi_exec({{"execType", std::string("\"") + type + "\""}}), true),
              ItemStatus::Consumed);
    EXPECT_EQ(events, 0u);
  }
  // A spot venue ignores funding, whatever else the item lacks.
  EXPECT_EQ(run_one(pi_funding({{"category", "\"spot\""}, {"symbol", ""}}), true, kPiSpot),
            ItemStatus::Consumed);
  EXPECT_EQ(counters.ignored, 6u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(counters.fills, 0u);
  EXPECT_EQ(counters.fundings, 0u);
}

TEST_F(BybitPrivateItems, TradeNeedsTwoUnitsOfTheBatch) {
  EXPECT_EQ(run({pi_exec()}, true, kPiLinear, 0, kPrivateBatchBytes - 128), ItemStatus::BatchFull);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(run({pi_exec(), pi_exec()}, true, kPiLinear, 0, kPrivateBatchBytes - 256),
            ItemStatus::BatchFull);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(counters.fills, 1u);
}

TEST_F(BybitPrivateItems, FundingIsTheBareExecIdAndTheNegatedFee) {
  ASSERT_EQ(run_one(pi_funding(), true), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(used_bytes, 128u);
  expect_head(0, 128, 27, btc, 1700000000789LL * 1000000, static_cast<uint64_t>(-kPiE8 / 2));
  const uint8_t* e = event();
  EXPECT_EQ(text_at(e, 72, 112), "f1c5e3a0-0000-4000-8000-000000000001");
  EXPECT_EQ(text_at(e, 113, 121), "USDT");
  EXPECT_TRUE(zero(122, 128)) << "a live payment is not flagged replayed";
  EXPECT_EQ(counters.fundings, 1u);
  EXPECT_EQ(batch[128], 0xEE);
}

TEST_F(BybitPrivateItems, FundingAmountAndCurrency) {
  struct Case {
    const char* name;
    JsonMembers fields;
    int64_t amount;
    const char* currency;
  };
  const Case cases[] = {
      {"received", {{"execFee", "\"-0.25\""}}, kPiE8 / 4, "USDT"},
      {"inverse without currency is base",
       {{"symbol", "\"BTCUSD\""}, {"feeCurrency", ""}},
       -kPiE8 / 2,
       "BTC"},
      {"linear without currency is quote", {{"feeCurrency", "\"\""}}, -kPiE8 / 2, "USDT"},
      {"currency cut at 8", {{"feeCurrency", "\"ABCDEFGHIJ\""}}, -kPiE8 / 2, "ABCDEFGH"},
      {"no common order fields needed",
       {{"orderId", ""}, {"side", ""}, {"orderLinkId", ""}},
       -kPiE8 / 2,
       "USDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_one(pi_funding(c.fields), true), ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 64), c.amount);
    EXPECT_EQ(text_at(event(), 113, 121), c.currency);
  }
}

TEST_F(BybitPrivateItems, BadFundings) {
  for (const JsonMembers& c :
       {JsonMembers{{"execFee", ""}}, JsonMembers{{"execFee", "\"x\""}},
        JsonMembers{{"execFee", "0.5"}}, JsonMembers{{"execId", ""}}, JsonMembers{{"symbol", ""}},
        JsonMembers{{"execFee", "\"0.000000001\""}}}) {
    SCOPED_TRACE(pi_funding(c));
    EXPECT_EQ(run_one(pi_funding(c), true), ItemStatus::Malformed);
  }
  EXPECT_EQ(run_one(pi_funding({{"symbol", "\"XRPUSDT\""}}), true), ItemStatus::Consumed);
  EXPECT_EQ(counters.unknown_symbol, 1u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(run({pi_funding()}, true, kPiLinear, 0, kPrivateBatchBytes), ItemStatus::BatchFull);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(counters.fundings, 0u);
}

// ---- operation replies ----

class BybitPrivateOpReplies : public ::testing::Test {
 protected:
  PrivateParseResult run(const std::string& text) {
    frame = std::make_unique<Padded>(text);
    od::document doc;
    od::object root;
    EXPECT_EQ(
        parser.iterate(simdjson::padded_string_view(frame->data(), frame->len, frame->len + 64))
            .get(doc),
        simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    PrivateParseResult tmpl;
    tmpl.payload_kind = 9;
    tmpl.bytes = 3;
    tmpl.count = 4;
    const PrivateParseResult r = parse_private_op_reply(counters, root, tmpl);
    EXPECT_EQ(r.payload_kind, 9);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_EQ(r.count, 4u);
    return r;
  }
  PrivateStreamCounters counters;
  od::parser parser;
  std::unique_ptr<Padded> frame;
};

TEST_F(BybitPrivateOpReplies, Table) {
  struct Case {
    const char* frame;
    uint8_t status;
    uint8_t op_kind;
    uint8_t success;
    const char* ret_msg;
    const char* req_id;
  };
  const Case cases[] = {
      {R"({"success":true,"ret_msg":"","op":"subscribe","conn_id":"c1","req_id":"s1"})", 1, 1, 1,
       "", "s1"},
      {R"({"success":false,"ret_msg":"error:handler not found","op":"subscribe","conn_id":"c1"})",
       5, 1, 0, "error:handler not found", ""},
      {R"({"success":false,"ret_msg":"","op":"pong","args":["1700000000000"]})", 1, 3, 1, "", ""},
      {R"({"op":"ping","req_id":"p"})", 1, 3, 1, "", "p"},
      {R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c2"})", 1, 4, 1, "", ""},
      {R"({"success":false,"ret_msg":"Params Error","retMsg":"other","op":"auth"})", 5, 4, 0,
       "Params Error", ""},
      {R"({"retMsg":"only retMsg","ret_msg":7,"op":"auth","success":false})", 5, 4, 0,
       "only retMsg", ""},
      {R"({"retCode":0,"retMsg":"OK","op":"auth"})", 1, 4, 1, "OK", ""},
      {R"({"retCode":10001,"retMsg":"bad","op":"subscribe"})", 5, 1, 0, "bad", ""},
      {R"({"retCode":"0","op":"subscribe"})", 5, 1, 0, "", ""},
      {R"({"success":"true","retCode":0,"op":"subscribe"})", 1, 1, 1, "", ""},
      {R"({"retCode":1.0,"op":"subscribe"})", 5, 1, 0, "", ""},
      {R"({"success":true,"op":"order.create","req_id":7})", 1, 5, 1, "", ""},
      {R"({"success":true,"op":"Subscribe"})", 1, 5, 1, "", ""},
  };
  uint64_t replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const PrivateParseResult r = run(c.frame);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.op_kind, c.op_kind);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.ret_msg, c.ret_msg);
    EXPECT_EQ(r.req_id, c.req_id);
    EXPECT_EQ(counters.op_replies, ++replies);
  }
  EXPECT_EQ(counters.ignored, 0u);
}

TEST_F(BybitPrivateOpReplies, WithoutOpNothingIsReplied) {
  for (const char* text :
       {R"({"success":true,"ret_msg":"x"})", R"({"op":1,"success":true})", "{}"}) {
    SCOPED_TRACE(text);
    const PrivateParseResult r = run(text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.op_kind, 0);
    EXPECT_EQ(r.success, 0);
    EXPECT_TRUE(r.ret_msg.empty());
  }
  EXPECT_EQ(counters.ignored, 3u);
  EXPECT_EQ(counters.op_replies, 0u);
}

TEST_F(BybitPrivateOpReplies, BrokenDocumentStopsTheReading) {
  // The on-demand reader takes this far enough to find "op", then gives up on the
  // member it cannot skip; nothing after it may be read.
  const PrivateParseResult r =
      run("{\"op\":\"subscribe\",\"x\": t\x1aue,\"success\":true,\"ret_msg\":\"m\"}");
  EXPECT_EQ(r.status, kPrivateMalformed);
  EXPECT_EQ(r.op_kind, 0);
  EXPECT_EQ(r.success, 0);
  EXPECT_TRUE(r.ret_msg.empty());
  EXPECT_EQ(counters.op_replies, 0u);
  EXPECT_EQ(counters.ignored, 0u);
}

}  // namespace
}  // namespace quovix::venues::bybit
