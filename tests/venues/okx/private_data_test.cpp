/*
 * Tests how the data of OKX private channels becomes binary events in a caller's buffer, and how
 * the result and the counters follow. PdRig holds the context, the buffer and a small instrument
 * table; its run wraps the data in a frame, parses it and calls parse_private_data, and the tests
 * then read the events by byte offset. The last part sets read_orders_text, which reads an orders
 * push from its text, against parse_private_data on the same data: it must either give the same
 * outcome or decline and touch nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/okx/private_data.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;
using venues::test::at;
using venues::test::json_object;
using venues::test::JsonMembers;
using venues::test::text_at;

constexpr uint8_t kPdVenue = 3;
// The same number indexes the table's instruments and is what symbols holds for the name, so the
// two must be set up alike.
constexpr uint32_t kPdSwap = 0;  // BTC-USDT-SWAP: base BTC, quote USDT
constexpr uint32_t kPdSpot = 1;  // ETH-USDT
// The receive time differs from the venue times in the rows, so a mix-up of the two fields shows.
constexpr int64_t kPdRecvNs = 1'700'000'000'999'000'001;
constexpr int64_t kPdRecvTsc = 77;
// Prices, sizes and amounts in the events are integers scaled by this figure: 0.25 is 25'000'000.
constexpr int64_t kPdE8 = 100'000'000;

void pd_set(char* dst, uint8_t& len, std::string_view s) {
  // Copies without a terminator or a length check: s must fit into dst, and its length goes into
  // one byte.
  std::memcpy(dst, s.data(), s.size());
  len = static_cast<uint8_t>(s.size());
}

// An "orders" row as OKX sends it, trimmed to what matters plus a few of its other members.
std::string pd_order(const JsonMembers& overrides = {}) {
  // The values are JSON text with their own quotes, so an override can turn a string into a number
  // by leaving them out, which is how several malformed cases are made. Without overrides the row
  // is a live order for 1 at 100 with no fill and no amend.
  return json_object({{"instType", "\"SWAP\""},
                      {"instId", "\"BTC-USDT-SWAP\""},
                      {"ordId", "\"612345678\""},
                      {"clOrdId", "\"qv00000000002a\""},
                      {"px", "\"100\""},
                      {"sz", "\"1\""},
                      {"side", "\"buy\""},
                      {"state", "\"live\""},
                      {"accFillSz", "\"0\""},
                      {"fillPx", "\"\""},
                      {"fillSz", "\"0\""},
                      {"tradeId", "\"\""},
                      {"fillTime", "\"\""},
                      {"fillFee", "\"0\""},
                      {"fillFeeCcy", "\"\""},
                      {"execType", "\"\""},
                      {"uTime", "\"1700000000123\""},
                      {"reqId", "\"\""},
                      {"amendResult", "\"\""},
                      {"cancelSource", "\"\""},
                      {"code", "\"0\""},
                      {"msg", "\"\""},
                      {"attachAlgoOrds", "[]"},
                      {"linkedAlgoOrd", "{\"algoId\":\"\"}"}},
                     overrides);
}

// The members that turn the base row into a fill. A charged fee is negative here, -0.0002, and
// comes out in the event as the positive 20'000. The currency is in lower case, so the match with
// the quote USDT must not depend on case.
const JsonMembers kPdFill = {{"state", "\"partially_filled\""},
                             {"accFillSz", "\"0.3\""},
                             {"fillPx", "\"100.5\""},
                             {"fillSz", "\"0.3\""},
                             {"tradeId", "\"t-77\""},
                             {"fillTime", "\"1700000000100\""},
                             {"fillFee", "\"-0.0002\""},
                             {"fillFeeCcy", "\"usdt\""},
                             {"execType", "\"M\""}};

JsonMembers pd_with(JsonMembers a, const JsonMembers& b) {
  // A name in both lists stays in twice, with b's entry behind a's. The cases rely on the later
  // one deciding, as when kPdFill gets the state canceled and a cancel event is expected.
  for (const auto& m : b) a.push_back(m);
  return a;
}

// A rig can run many pushes. The counters in stats add up over them, while prepare starts the
// buffer and the written bytes anew. The buffer keeps its place, so a pointer from out() stays
// good and shows the events of the latest run.
struct PdRig {
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  PrivateFeedStats stats;
  // Elements of 64 bits give the buffer the alignment of a uint64_t; hence the size in bytes
  // divided by 8.
  std::vector<uint64_t> buffer = std::vector<uint64_t>(kPrivateBufferBytes / 8);
  AssetEntry assets[2] = {};
  od::parser parser;
  std::string text;
  PrivateParseContext ctx;

  PdRig() {
    symbols.insert(kPdVenue, kPdSwap, "BTC-USDT-SWAP");
    symbols.insert(kPdVenue, kPdSpot, "ETH-USDT");
    table->count = 2;
    Instrument& swap = table->instruments[kPdSwap];
    pd_set(swap.base, swap.base_len, "BTC");
    pd_set(swap.quote, swap.quote_len, "USDT");
    Instrument& spot = table->instruments[kPdSpot];
    pd_set(spot.base, spot.base_len, "ETH");
    pd_set(spot.quote, spot.quote_len, "USDT");
    pd_set(assets[0].code, assets[0].len, "USDT");
    pd_set(assets[1].code, assets[1].len, "BTC");
  }

  uint8_t* out() { return reinterpret_cast<uint8_t*>(buffer.data()); }

  // One push: {"arg":..., "data": <data>}, data handed over as the frame handler does.
  PrivateParseResult run(std::string_view channel, std::string_view data,
                         PrivateParseResult in = {}, uint64_t capacity = kPrivateBufferBytes) {
    prepare(capacity);
    // A member and not a local, because the parsed values refer to this text while
    // parse_private_data reads them.
    text = "{\"data\":" + std::string(data) + "}";
    // Taken before the padding is added, so the zero bytes do not count as part of the frame.
    const std::size_t len = text.size();
    text.append(64, '\0');
    od::document doc;
    od::object root;
    od::value v;
    if (parser.iterate(simdjson::padded_string_view(text.data(), len, text.size())).get(doc) !=
            simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS ||
        root.find_field("data").get(v) != simdjson::SUCCESS) {
      // A frame that cannot even be opened is an error of the test and not a malformed push, so it
      // is reported here and in goes back unchanged.
      ADD_FAILURE() << "test frame did not parse";
      return in;
    }
    return parse_private_data(ctx, channel, v, in);
  }

  // A fresh context over a buffer of 0xee bytes.
  void prepare(uint64_t capacity) {
    // With 0xee in the buffer, a byte that the code under test leaves unwritten cannot pass for a
    // zero.
    std::memset(out(), 0xee, kPrivateBufferBytes);
    ctx.stats = &stats;
    ctx.symbols = &symbols;
    ctx.instruments = table.get();
    ctx.venue = kPdVenue;
    ctx.recv_ns = kPdRecvNs;
    ctx.recv_tsc = kPdRecvTsc;
    ctx.out = out();
    ctx.capacity = capacity;
    // The context counts what has been written, so both figures restart here. assets, asset_count,
    // account_mode and classify are left alone: a test sets them once and they hold for later
    // runs.
    ctx.bytes = 0;
    ctx.events = 0;
  }

  // The type bytes of the written events, walked by their lengths.
  std::vector<uint8_t> types(const PrivateParseResult& r) {
    std::vector<uint8_t> t;
    // The first four bytes of an event are its length, which leads to the next event, and byte 4
    // is its type.
    for (uint32_t pos = 0; pos < r.bytes;) {
      const uint8_t* e = out() + pos;
      t.push_back(e[4]);
      pos += at<uint32_t>(e, 0);
    }
    return t;
  }
};

std::string pd_rows(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (const std::string& r : rows) {
    // More than the opening bracket means that a row is already in, so a comma is due. No rows
    // give [].
    if (out.size() > 1) out += ',';
    out += r;
  }
  return out + "]";
}

// The types stand in the order in which the events are written. Where there are none,
// first_client_id is not looked at.
struct PdOrderCase {
  const char* name;
  JsonMembers row;
  std::vector<uint8_t> types;
  uint64_t first_client_id;
};

// One row of each kind, the events it gives and the first event's client order id.
std::vector<PdOrderCase> pd_order_cases() {
  const JsonMembers own_amend = {{"reqId", "\"qv00000000002b\""}};
  // 5 is the event of a live order or a done amend, 6 of a failed amend, 7 of a cancel, 10 of a
  // cancel by the venue and 9 of a fill. A fill needs a size other than zero and a tradeId, and
  // comes ahead of a cancel or an amend from the same row. A row with an amendResult gives no live
  // event: it answers for reqId, hence 0x2b and not the order's 0x2a, and a reqId in another form
  // gives nothing. cancelSource 13, 14 and 31 select 10.
  return {
      {"live", {}, {5}, 0x2a},
      {"live, foreign clOrdId", {{"clOrdId", "\"\""}}, {5}, 0},
      {"fill of a live order", kPdFill, {9}, 0x2a},
      {"zero fillSz with a tradeId", {{"fillSz", "\"0\""}, {"tradeId", "\"t-1\""}}, {5}, 0x2a},
      {"fill without tradeId", {{"fillSz", "\"0.1\""}, {"fillPx", "\"1\""}}, {5}, 0x2a},
      {"last fill", pd_with(kPdFill, {{"state", "\"filled\""}}), {9}, 0x2a},
      {"fill and cancel", pd_with(kPdFill, {{"state", "\"canceled\""}}), {9, 7}, 0x2a},
      {"canceled", {{"state", "\"canceled\""}}, {7}, 0x2a},
      {"canceled, source 1", {{"state", "\"canceled\""}, {"cancelSource", "\"1\""}}, {7}, 0x2a},
      {"canceled by the venue 14",
       {{"state", "\"canceled\""}, {"cancelSource", "\"14\""}},
       {10},
       0x2a},
      {"mmp_canceled 13", {{"state", "\"mmp_canceled\""}, {"cancelSource", "\"13\""}}, {10}, 0x2a},
      {"canceled 31", {{"state", "\"canceled\""}, {"cancelSource", "\"31\""}}, {10}, 0x2a},
      {"amend done", pd_with(own_amend, {{"amendResult", "\"0\""}}), {5}, 0x2b},
      {"amend failed",
       pd_with(own_amend, {{"amendResult", "\"-1\""}, {"code", "\"51000\""}, {"msg", "\"bad\""}}),
       {6},
       0x2b},
      {"amend of a foreign reqId", {{"amendResult", "\"0\""}, {"reqId", "\"qv2b\""}}, {}, 0},
      {"amend, other result", pd_with(own_amend, {{"amendResult", "\"1\""}}), {}, 0},
      {"amendResult without reqId", {{"amendResult", "\"0\""}}, {}, 0},
      {"fill and amend done",
       pd_with(pd_with(kPdFill, own_amend), {{"amendResult", "\"0\""}}),
       {9, 5},
       0x2a},
      {"partially filled without fill", {{"state", "\"partially_filled\""}}, {}, 0},
      {"unknown instrument", {{"instId", "\"DOGE-USDT-SWAP\""}}, {}, 0},
      {"instId in other case", {{"instId", "\"btc-usdt-swap\""}}, {5}, 0x2a},
  };
}

TEST(OkxPrivateOrders, RowsAndTheirEvents) {
  for (const PdOrderCase& c : pd_order_cases()) {
    SCOPED_TRACE(c.name);
    // A new rig for each row keeps the counters and the buffer of one case out of the next.
    PdRig rig;
    const PrivateParseResult r = rig.run("orders", pd_rows({pd_order(c.row)}));
    const std::vector<uint8_t> types = rig.types(r);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(r.status, c.types.empty() ? kPrivateNothing : kPrivateEvents);
    EXPECT_EQ(r.events, c.types.size());
    if (!types.empty()) {
      const uint8_t* e = rig.out();
      // These offsets hold for each event type that comes first in the table, so they can be read
      // before the type is known.
      EXPECT_EQ(at<uint64_t>(e, 64), c.first_client_id);
      EXPECT_EQ(e[5], 1);
      EXPECT_EQ(e[6], kPdVenue);
      EXPECT_EQ(at<uint32_t>(e, 8), kPdSwap);
      EXPECT_EQ(at<int64_t>(e, 40), kPdRecvNs);
      EXPECT_EQ(at<int64_t>(e, 48), kPdRecvTsc);
    }
    // Rows that give no event, such as one with an unknown instrument, are passed over and not
    // counted as malformed.
    EXPECT_EQ(rig.stats.malformed, 0u);
  }
}

TEST(OkxPrivateOrders, Counters) {
  PdRig rig;
  // The row with the unknown instrument still counts among the six. foreign_orders gets its 2 from
  // the clOrdId "other" and the reqId "x", and amend_results counts the latter although it gives
  // no event. The last row says partially filled without any fill figures and is the ignored one.
  rig.run("orders", pd_rows({pd_order(), pd_order({{"clOrdId", "\"other\""}}),
                             pd_order({{"instId", "\"DOGE-USDT-SWAP\""}}), pd_order(kPdFill),
                             pd_order({{"amendResult", "\"0\""}, {"reqId", "\"x\""}}),
                             pd_order({{"state", "\"partially_filled\""}})}));
  EXPECT_EQ(rig.stats.order_rows, 6u);
  EXPECT_EQ(rig.stats.unknown_instrument, 1u);
  EXPECT_EQ(rig.stats.foreign_orders, 2u);
  EXPECT_EQ(rig.stats.fills, 1u);
  EXPECT_EQ(rig.stats.amend_results, 1u);
  EXPECT_EQ(rig.stats.ignored, 1u);
}

TEST(OkxPrivateOrders, AckAndCancelFields) {
  PdRig rig;
  PrivateParseResult r = rig.run("orders", pd_rows({pd_order()}));
  ASSERT_EQ(r.bytes, 128u);
  const uint8_t* e = rig.out();
  EXPECT_EQ(at<uint32_t>(e, 0), 128u);
  EXPECT_EQ(text_at(e, 72, 112), "612345678");
  EXPECT_EQ(e[113], 0);
  // uTime is in milliseconds and the event's time in nanoseconds, hence the factor of a million.
  EXPECT_EQ(at<int64_t>(e, 32), 1700000000123 * 1'000'000);
  EXPECT_EQ(at<int64_t>(e, 120), 0);

  r = rig.run("orders",
              pd_rows({pd_order({{"reqId", "\"qv00000000002b\""}, {"amendResult", "\"0\""}})}));
  ASSERT_EQ(r.bytes, 128u);
  // Byte 113 separates the two uses of type 5: 0 for a live order, 1 for a done amend, whose id is
  // that of the reqId.
  EXPECT_EQ(e[113], 1);
  EXPECT_EQ(at<uint64_t>(e, 64), 0x2bu);

  r = rig.run("orders", pd_rows({pd_order({{"state", "\"canceled\""},
                                           {"accFillSz", "\"0.25\""},
                                           {"cancelSource", "\"14\""},
                                           {"uTime", "\"x\""}})}));
  ASSERT_EQ(r.bytes, 128u);
  EXPECT_EQ(e[4], 10);
  // The filled size goes out with the cancel: 0.25 is a quarter of the scale, 25'000'000.
  EXPECT_EQ(at<int64_t>(e, 120), kPdE8 / 4);
  // A uTime that is no number gives the time 0 and does not cost the event.
  EXPECT_EQ(at<int64_t>(e, 32), 0);
  EXPECT_EQ(text_at(e, 72, 112), "612345678");
  // Every byte not named is zero.
  EXPECT_TRUE(std::all_of(e + 12, e + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(e + 114, e + 120, [](uint8_t b) { return b == 0; }));
}

uint32_t pd_classify(int32_t code, std::string_view msg) noexcept {
  // Gives 0x0305 just when the message is longer than the 40 bytes an event keeps. Were the parser
  // to hand over the shortened text, its size would be 40, the answer 64 and the check for 5 would
  // fail.
  return code == 51000 && msg.size() > 40 ? 0x0300 | 5 : 64;
}

TEST(OkxPrivateOrders, AmendRejectFields) {
  const std::string long_msg = "Parameter newPx error: the price is outside the band";
  PdRig rig;
  rig.ctx.classify = pd_classify;
  PrivateParseResult r = rig.run("orders", pd_rows({pd_order({{"reqId", "\"qv00000000002b\""},
                                                              {"amendResult", "\"-1\""},
                                                              {"code", "\"51000\""},
                                                              {"msg", '"' + long_msg + '"'}})}));
  ASSERT_EQ(r.bytes, 128u);
  const uint8_t* e = rig.out();
  EXPECT_EQ(e[4], 6);
  EXPECT_EQ(at<uint64_t>(e, 64), 0x2bu);
  EXPECT_EQ(e[72], 5);  // the low byte of the adapter's classification
  EXPECT_EQ(at<int32_t>(e, 76), 51000);
  // The message has 52 characters, and the event keeps the first 40.
  EXPECT_EQ(text_at(e, 80, 120), long_msg.substr(0, 40));
  EXPECT_EQ(at<int64_t>(e, 32), 1700000000123 * 1'000'000);

  // prepare does not touch classify, so it is taken out by hand. Without it the reason is 64. An
  // empty code reads as -1, and the empty msg leaves a length of 0 at byte 120.
  rig.ctx.classify = nullptr;
  r = rig.run(
      "orders",
      pd_rows({pd_order(
          {{"reqId", "\"qv00000000002b\""}, {"amendResult", "\"-1\""}, {"code", "\"\""}})}));
  ASSERT_EQ(r.bytes, 128u);
  EXPECT_EQ(e[72], 64);
  EXPECT_EQ(at<int32_t>(e, 76), -1);
  EXPECT_EQ(e[120], 0);
}

// fee and remaining are scaled by 10^8; a charge is positive and a rebate negative. fee_asset is 0
// for the quote or an empty currency, 1 for the base and 2 for another one. liquidity is 1 for
// execType M and 2 for T.
struct PdFillCase {
  const char* name;
  JsonMembers row;
  int64_t fee;
  uint8_t fee_asset;
  uint8_t liquidity;
  int64_t venue_ms;
  int64_t remaining;
};

// A negative filled figure beside a huge size: nothing remaining, never a wrapped
// difference (the subtraction would leave the 64-bit range).
TEST(OkxPrivateOrders, NegativeFilledFigureLeavesNothingRemaining) {
  PdRig rig;
  // Scaled, the two figures are 5 * 10^18 and -5 * 10^18. Their difference of 10^19 lies above the
  // largest signed 64-bit value, about 9.22 * 10^18.
  const PrivateParseResult r = rig.run(
      "orders", pd_rows({pd_order(pd_with(
                    kPdFill, {{"sz", "\"50000000000\""}, {"accFillSz", "\"-50000000000\""}}))}));
  ASSERT_EQ(r.bytes, 256u);
  EXPECT_EQ(rig.out()[4], 9);
  EXPECT_EQ(at<int64_t>(rig.out(), 184), 0);
}

TEST(OkxPrivateOrders, FillFields) {
  // The order's size is 1 with 0.3 filled, so 70'000'000 remain; with 1.2 filled the figure stops
  // at 0. The ninth decimal rounds: a fee of -0.000000015 is 1.5 units and becomes 2. An empty fee
  // gives 0 and asset 0 even beside the currency OKB. The time is fillTime, else uTime, else 0,
  // and 20 digits count as no time because they do not fit a signed 64-bit integer.
  const PdFillCase cases[] = {
      {"charge in the quote, lower case", {}, 20'000, 0, 1, 1700000000100, 70'000'000},
      {"rebate in the base",
       {{"fillFee", "\"0.0001\""}, {"fillFeeCcy", "\"BTC\""}},
       -10'000,
       1,
       1,
       1700000000100,
       70'000'000},
      {"another asset",
       {{"fillFee", "\"-1.5\""}, {"fillFeeCcy", "\"OKB\""}},
       150'000'000,
       2,
       1,
       1700000000100,
       70'000'000},
      {"no fee currency", {{"fillFeeCcy", "\"\""}}, 20'000, 0, 1, 1700000000100, 70'000'000},
      {"empty fee",
       {{"fillFee", "\"\""}, {"fillFeeCcy", "\"OKB\""}},
       0,
       0,
       1,
       1700000000100,
       70'000'000},
      {"ninth digit rounds", {{"fillFee", "\"-0.000000015\""}}, 2, 0, 1, 1700000000100, 70'000'000},
      {"taker", {{"execType", "\"T\""}}, 20'000, 0, 2, 1700000000100, 70'000'000},
      {"no fillTime: uTime", {{"fillTime", "\"\""}}, 20'000, 0, 1, 1700000000123, 70'000'000},
      {"20-digit fillTime: uTime",
       {{"fillTime", "\"12345678901234567890\""}},
       20'000,
       0,
       1,
       1700000000123,
       70'000'000},
      {"no time at all",
       {{"fillTime", "\"\""}, {"uTime", "\"12345678901234567890\""}},
       20'000,
       0,
       1,
       0,
       70'000'000},
      {"overfilled", {{"accFillSz", "\"1.2\""}}, 20'000, 0, 1, 1700000000100, 0},
  };
  for (const PdFillCase& c : cases) {
    SCOPED_TRACE(c.name);
    PdRig rig;
    const PrivateParseResult r = rig.run("orders", pd_rows({pd_order(pd_with(kPdFill, c.row))}));
    ASSERT_EQ(r.bytes, 256u);
    const uint8_t* e = rig.out();
    EXPECT_EQ(at<uint32_t>(e, 0), 256u);
    EXPECT_EQ(e[4], 9);
    EXPECT_EQ(at<uint64_t>(e, 64), 0x2au);
    EXPECT_EQ(text_at(e, 72, 112), "612345678");
    EXPECT_EQ(text_at(e, 113, 153), "t-77");
    // Multiplying before dividing keeps 100.5 an exact integer, 10'050'000'000.
    EXPECT_EQ(at<int64_t>(e, 160), 10050 * kPdE8 / 100);
    EXPECT_EQ(at<int64_t>(e, 168), 30'000'000);
    // accFillSz is 1.2 on the overfilled row (the only one with nothing remaining), else 0.3.
    EXPECT_EQ(at<int64_t>(e, 176), c.remaining == 0 ? 120'000'000 : 30'000'000);
    EXPECT_EQ(at<int64_t>(e, 184), c.remaining);
    EXPECT_EQ(at<int64_t>(e, 192), c.fee);
    EXPECT_EQ(e[200], 0);
    EXPECT_EQ(e[201], c.liquidity);
    EXPECT_EQ(e[202], c.fee_asset);
    EXPECT_EQ(e[203], 0);
    EXPECT_EQ(at<int64_t>(e, 32), c.venue_ms * 1'000'000);
    // From 204 to the end of the 256 bytes nothing is stored, and with the 0xee fill beneath them
    // the zeros must have been written.
    EXPECT_TRUE(std::all_of(e + 204, e + 256, [](uint8_t b) { return b == 0; }));
  }
  PdRig rig;
  const PrivateParseResult r =
      rig.run("orders", pd_rows({pd_order(pd_with(kPdFill, {{"side", "\"sell\""}}))}));
  ASSERT_EQ(r.bytes, 256u);
  // Byte 200 is the side: 0 for the buys in the cases above, 1 for a sell.
  EXPECT_EQ(rig.out()[200], 1);
}

TEST(OkxPrivateOrders, SameFillTwiceGivesTwoEvents) {
  PdRig rig;
  const std::string row = pd_order(kPdFill);
  // Trade ids are not remembered between rows, so a repeated row gives a repeated event and a
  // reader of the events has to expect duplicates.
  const PrivateParseResult r = rig.run("orders", pd_rows({row, row}));
  EXPECT_EQ(rig.types(r), (std::vector<uint8_t>{9, 9}));
  // Compares the 192 bytes behind the first 64 of both fills, from the client order id to the end.
  EXPECT_EQ(std::memcmp(rig.out() + 64, rig.out() + 256 + 64, 192), 0);
}

TEST(OkxPrivateOrders, MalformedPushes) {
  struct Case {
    const char* name;
    std::string data;
  };
  // One bad row spoils the whole push. The type of a member matters as well as its value: a
  // clOrdId of null is malformed, while an empty one is just a foreign order. instId, ordId and
  // state have to be there, and the price and fee of a fill have to be numbers in text form.
  const Case cases[] = {
      {"data an object", pd_order()},
      {"element not an object", "[1]"},
      {"good row then a number", pd_rows({pd_order(), "7"})},
      {"no instId", pd_rows({pd_order({{"instId", ""}})})},
      {"empty ordId", pd_rows({pd_order({{"ordId", "\"\""}})})},
      {"no state", pd_rows({pd_order({{"state", ""}})})},
      {"sz a number", pd_rows({pd_order({{"sz", "1"}})})},
      {"fillPx a number", pd_rows({pd_order(pd_with(kPdFill, {{"fillPx", "100.5"}}))})},
      {"clOrdId null", pd_rows({pd_order({{"clOrdId", "null"}})})},
      {"bad fillPx", pd_rows({pd_order(pd_with(kPdFill, {{"fillPx", "\"1e400\""}}))})},
      {"bad fillFee", pd_rows({pd_order(pd_with(kPdFill, {{"fillFee", "\"fee\""}}))})},
      {"array not closed", "[" + pd_order()},
      {"row not closed", "[{\"instId\":\"BTC-USDT-SWAP\",\"ordId\":\"1\"]"},
      {"broken member", "[{\"instId\" \"BTC-USDT-SWAP\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdRig rig;
    PrivateParseResult in;
    in.snapshot = 1;
    const PrivateParseResult r = rig.run("orders", c.data, in);
    EXPECT_EQ(r.status, kPrivateMalformed);
    // The first row of "good row then a number" gives an event on its own, so the 0 here shows
    // that events of earlier rows are withdrawn.
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.events, 0u);
    // in came with snapshot set, and a malformed push clears it.
    EXPECT_EQ(r.snapshot, 0);
    EXPECT_EQ(rig.stats.malformed, 1u);
  }
}

TEST(OkxPrivateOrders, EveryCutOfAPushIsMalformed) {
  const std::string data =
      pd_rows({pd_order(), pd_order(kPdFill), pd_order({{"state", "\"canceled\""}})});
  PdRig rig;
  // The uncut push proves that the rows are good: a live order, a fill and a cancel. It also sets
  // up the context that the loop goes on using.
  ASSERT_EQ(rig.run("orders", data).events, 3u);
  std::size_t handed_over = 0;
  // The loop goes around run, which reports a frame it cannot open as a failed test; here such
  // cuts are expected and passed over.
  for (std::size_t n = 1; n < data.size(); ++n) {
    SCOPED_TRACE(n);
    // Built as the frame handler would meet it, with the frame's own closing brace behind.
    rig.text = "{\"data\":" + data.substr(0, n) + "}";
    const std::size_t len = rig.text.size();
    rig.text.append(64, '\0');
    od::document doc;
    od::object root;
    od::value v;
    if (rig.parser.iterate(simdjson::padded_string_view(rig.text.data(), len, rig.text.size()))
                .get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS ||
        root.find_field("data").get(v) != simdjson::SUCCESS) {
      continue;
    }
    ++handed_over;
    // What prepare does inside run has to be done by hand here, or the figures of an earlier parse
    // could carry over.
    rig.ctx.bytes = 0;
    rig.ctx.events = 0;
    const PrivateParseResult r = parse_private_data(rig.ctx, "orders", v, {});
    EXPECT_EQ(r.status, kPrivateMalformed);
    EXPECT_EQ(r.bytes, 0u);
  }
  // Guards against a loop that passes over nearly every cut and so checks nothing.
  EXPECT_GT(handed_over, data.size() / 4);  // cuts inside a string never parse at all
}

TEST(OkxPrivateOrders, FullBufferKeepsWhatFits) {
  {
    PdRig rig;
    std::vector<std::string> rows(300, pd_order());
    const PrivateParseResult r = rig.run("orders", pd_rows(rows));
    EXPECT_EQ(r.status, kPrivateEvents);
    // The buffer holds 257 events of 128 bytes, 32'896 in all. The 258th row is counted, finds no
    // room and ends the reading, so the remaining 42 rows do not count.
    EXPECT_EQ(r.events, 257u);
    EXPECT_EQ(r.bytes, kPrivateBufferBytes);
    EXPECT_EQ(rig.stats.overflows, 1u);
    EXPECT_EQ(rig.stats.order_rows, 258u);
  }
  {
    PdRig rig;
    std::vector<std::string> rows(200, pd_order(kPdFill));
    const PrivateParseResult r = rig.run("orders", pd_rows(rows));
    EXPECT_EQ(r.status, kPrivateEvents);
    EXPECT_EQ(r.events, 128u);
    // After 128 fills another 128 bytes are left, too few for a fill of 256.
    EXPECT_EQ(r.bytes, 128u * 256u);
    EXPECT_EQ(rig.stats.overflows, 1u);
  }
  {
    // A fill that fits and the cancel of the same row that does not.
    PdRig rig;
    // 300 bytes take the fill of 256, but the cancel of 128 behind it would end at 384. What was
    // written before stays valid.
    const PrivateParseResult r = rig.run(
        "orders", pd_rows({pd_order(pd_with(kPdFill, {{"state", "\"canceled\""}}))}), {}, 300);
    EXPECT_EQ(rig.types(r), std::vector<uint8_t>{9});
    EXPECT_EQ(rig.stats.overflows, 1u);
    // Nothing at all fits: nothing to act on.
    const PrivateParseResult none = rig.run("orders", pd_rows({pd_order()}), {}, 127);
    EXPECT_EQ(none.status, kPrivateNothing);
    EXPECT_EQ(rig.stats.overflows, 2u);
  }
}

TEST(OkxPrivatePositions, Rows) {
  auto row = [](const JsonMembers& o) {
    return json_object({{"instId", "\"BTC-USDT-SWAP\""},
                        {"posSide", "\"net\""},
                        {"pos", "\"-2\""},
                        {"avgPx", "\"65000.5\""},
                        {"uTime", "\"1700000000555\""},
                        {"upl", "\"1.5\""},
                        {"lever", "\"3\""}},
                       o);
  };
  // One rig serves the whole test, so the counters at the end cover this first run and the eight
  // cases.
  PdRig rig;
  PrivateParseResult in;
  in.snapshot = 1;
  PrivateParseResult r = rig.run("positions", pd_rows({row({})}), in);
  ASSERT_EQ(r.status, kPrivateEvents);
  ASSERT_EQ(r.bytes, 128u);
  EXPECT_EQ(r.snapshot, 1);
  const uint8_t* e = rig.out();
  EXPECT_EQ(e[4], 11);
  EXPECT_EQ(at<uint32_t>(e, 8), kPdSwap);
  EXPECT_EQ(at<int64_t>(e, 64), -2 * kPdE8);
  // 65000.5 is written as 650005 / 10 to stay in integers.
  EXPECT_EQ(at<int64_t>(e, 72), 650005 * kPdE8 / 10);
  EXPECT_EQ(at<int64_t>(e, 32), 1700000000555 * 1'000'000);

  struct Case {
    const char* name;
    JsonMembers row;
    uint8_t status;
    int64_t qty;
    int64_t avg;
  };
  // An empty pos is a flat position of 0, while one that is no number makes the push malformed.
  // avgPx is treated less strictly: text that is no number gives 0 and the size still goes out.
  // Rows with the posSide long or short give no event, unlike the base row with net.
  const Case cases[] = {
      {"flat", {{"pos", "\"\""}, {"avgPx", "\"\""}}, kPrivateEvents, 0, 0},
      {"bad avgPx", {{"avgPx", "\"abc\""}}, kPrivateEvents, -2 * kPdE8, 0},
      {"long side", {{"posSide", "\"long\""}}, kPrivateNothing, 0, 0},
      {"short side", {{"posSide", "\"short\""}}, kPrivateNothing, 0, 0},
      {"unknown", {{"instId", "\"ETH-USDT-SWAP\""}}, kPrivateNothing, 0, 0},
      {"bad pos", {{"pos", "\"two\""}}, kPrivateMalformed, 0, 0},
      {"pos a number", {{"pos", "-2"}}, kPrivateMalformed, 0, 0},
      {"uTime a number", {{"uTime", "1700000000555"}}, kPrivateMalformed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = rig.run("positions", pd_rows({row(c.row)}));
    EXPECT_EQ(r.status, c.status);
    // A case without events has nothing to compare at these offsets.
    if (c.status == kPrivateEvents) {
      EXPECT_EQ(at<int64_t>(e, 64), c.qty);
      EXPECT_EQ(at<int64_t>(e, 72), c.avg);
    }
  }
  // One from "long side" and one from "short side"; such rows are counted although they give no
  // event.
  EXPECT_EQ(rig.stats.long_short_rows, 2u);
  EXPECT_EQ(rig.stats.unknown_instrument, 1u);
  // The first run makes one, and flat, bad avgPx, long side, short side, unknown and bad pos make
  // the other six.
  EXPECT_EQ(rig.stats.position_rows, 7u);  // rows with a member of another type are not counted
}

std::string pd_detail(const JsonMembers& o = {}) {
  // The amounts all differ, so an event field filled from the wrong member shows up.
  return json_object({{"ccy", "\"usdt\""},
                      {"availBal", "\"1\""},
                      {"frozenBal", "\"2\""},
                      {"cashBal", "\"5\""},
                      {"eq", "\"6\""},
                      {"availEq", "\"4\""},
                      {"mmr", "\"0.5\""},
                      {"uTime", "\"1700000000001\""},
                      {"upl", "\"0\""}},
                     o);
}

std::string pd_account(const std::string& details, const JsonMembers& o = {}) {
  // uTime stands behind details, so the row's time is not known yet while the details are being
  // read.
  return json_object({{"totalEq", "\"100\""},
                      {"adjEq", "\"90\""},
                      {"availEq", "\"80\""},
                      {"imr", "\"10\""},
                      {"mmr", "\"5\""},
                      {"details", details},
                      {"uTime", "\"1700000000999\""},
                      {"notionalUsd", "\"\""}},
                     o);
}

TEST(OkxPrivateAccount, ModesAndTheUsdRow) {
  struct Case {
    uint8_t mode;
    int64_t free, locked, total, equity, maintenance;
    bool usd;
  };
  // The source of the amounts depends on the mode. In 0 and 1 free and locked are availBal 1 and
  // frozenBal 2, and total and equity are their sum, 3. From 2 on total is cashBal 5, equity is eq
  // 6 and maintenance is mmr 0.5. Free is availEq 4 in mode 2 and availBal 1 in the other modes
  // here. Modes 3 and 4 add a second event for the account as a whole.
  const Case cases[] = {
      {0, 1, 2, 3, 3, 0, false},         {1, 1, 2, 3, 3, 0, false},
      {2, 4, 2, 5, 6, kPdE8 / 2, false}, {3, 1, 2, 5, 6, kPdE8 / 2, true},
      {4, 1, 2, 5, 6, kPdE8 / 2, true},  {5, 1, 2, 5, 6, kPdE8 / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    PdRig rig;
    // The account channel is off without an asset list, so the list has to be set before the run.
    rig.ctx.assets = rig.assets;
    rig.ctx.asset_count = 2;
    rig.ctx.account_mode = c.mode;
    const PrivateParseResult r = rig.run("account", pd_rows({pd_account(pd_rows({pd_detail()}))}));
    ASSERT_EQ(r.status, kPrivateEvents);
    ASSERT_EQ(r.events, c.usd ? 2u : 1u);
    const uint8_t* e = rig.out();
    EXPECT_EQ(e[4], 28);
    // A balance belongs to no instrument, so the event carries the index that stands for none.
    EXPECT_EQ(at<uint32_t>(e, 8), kNoInstrumentIndex);
    EXPECT_EQ(at<int64_t>(e, 64), c.free * kPdE8);
    EXPECT_EQ(at<int64_t>(e, 72), c.locked * kPdE8);
    EXPECT_EQ(at<int64_t>(e, 80), c.total * kPdE8);
    EXPECT_EQ(at<int64_t>(e, 88), c.equity * kPdE8);
    EXPECT_EQ(at<int64_t>(e, 96), c.maintenance);
    EXPECT_EQ(text_at(e, 104, 112), "USDT");  // as the asset list holds it
    EXPECT_EQ(e[113], 0);
    EXPECT_EQ(at<int64_t>(e, 32), 1700000000001 * 1'000'000);
    EXPECT_EQ(at<int64_t>(e, 40), kPdRecvNs);
    EXPECT_EQ(at<int64_t>(e, 48), kPdRecvTsc);
    // The other modes write a single event, so there is nothing to read at 128.
    if (!c.usd) continue;
    // This event comes from the row itself and not from details: locked is imr 10, total is
    // totalEq 100, equity is adjEq 90 and maintenance is mmr 5. USD is not in the rig's asset
    // list, so its name needs no entry there.
    const uint8_t* u = e + 128;
    EXPECT_EQ(at<int64_t>(u, 64), 70 * kPdE8);
    EXPECT_EQ(at<int64_t>(u, 72), 10 * kPdE8);
    EXPECT_EQ(at<int64_t>(u, 80), 100 * kPdE8);
    EXPECT_EQ(at<int64_t>(u, 88), 90 * kPdE8);
    EXPECT_EQ(at<int64_t>(u, 96), 5 * kPdE8);
    EXPECT_EQ(text_at(u, 104, 112), "USD");
    // Byte 113 is 4 for this event in both modes, against 0 for a single currency.
    EXPECT_EQ(u[113], 4);
    // The time is the row's uTime, ending in 999, and not the 001 of the detail.
    EXPECT_EQ(at<int64_t>(u, 32), 1700000000999 * 1'000'000);
  }
}

TEST(OkxPrivateAccount, DetailsAndRowTime) {
  PdRig rig;
  rig.ctx.assets = rig.assets;
  rig.ctx.asset_count = 2;
  rig.ctx.account_mode = 2;
  // Mode 2 without availEq takes availBal; an element without uTime takes the row's, even
  // when the row's comes after the details; an asset outside the list is skipped.
  PrivateParseResult r = rig.run(
      "account", pd_rows({pd_account(
                     pd_rows({pd_detail({{"ccy", "\"BTC\""}, {"availEq", "\"\""}, {"uTime", ""}}),
                              pd_detail({{"ccy", "\"OKB\""}, {"eq", "\"bad\""}}),
                              pd_detail({{"availBal", "\"1.123456785\""}})}))}));
  // Three details give two events: OKB is not in the list and is passed over, so even its bad eq
  // does not spoil the push.
  ASSERT_EQ(r.events, 2u);
  const uint8_t* e = rig.out();
  EXPECT_EQ(text_at(e, 104, 112), "BTC");
  EXPECT_EQ(at<int64_t>(e, 64), kPdE8);
  EXPECT_EQ(at<int64_t>(e, 32), 1700000000999 * 1'000'000);
  EXPECT_EQ(at<int64_t>(e + 128, 32), 1700000000001 * 1'000'000);
  // This detail has its availEq of 4, so the availBal of 1.123456785 does not show.
  EXPECT_EQ(at<int64_t>(e + 128, 64), 4 * kPdE8);
  EXPECT_EQ(rig.stats.account_rows, 1u);

  struct Case {
    const char* name;
    std::string data;
  };
  // An empty ccy is malformed, unlike a currency that is merely not in the list. totalEq must be a
  // string even in mode 2, which writes no USD event.
  const Case bad[] = {
      {"details an object", pd_rows({pd_account(pd_detail())})},
      {"detail a string", pd_rows({pd_account("[\"USDT\"]")})},
      {"amount a number", pd_rows({pd_account(pd_rows({pd_detail({{"cashBal", "5"}})}))})},
      {"bad amount", pd_rows({pd_account(pd_rows({pd_detail({{"eq", "\"1e400\""}})}))})},
      {"empty ccy", pd_rows({pd_account(pd_rows({pd_detail({{"ccy", "\"\""}})}))})},
      {"totalEq a number", pd_rows({pd_account("[]", {{"totalEq", "100"}})})},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    r = rig.run("account", c.data);
    EXPECT_EQ(r.status, kPrivateMalformed);
    EXPECT_EQ(r.bytes, 0u);
  }
  // Mode 3 needs adjEq for the USD event, so one that is no number spoils the push.
  rig.ctx.account_mode = 3;
  r = rig.run("account", pd_rows({pd_account("[]", {{"adjEq", "\"x\""}})}));
  EXPECT_EQ(r.status, kPrivateMalformed);
  r = rig.run("account", pd_rows({pd_account("[]", {{"availEq", "\"\""}})}));
  // details is empty, so the one event is that for USD.
  ASSERT_EQ(r.events, 1u);
  EXPECT_EQ(at<int64_t>(rig.out(), 64), 80 * kPdE8);  // adjEq 90 minus imr 10
}

TEST(OkxPrivateAccount, FullBufferStopsTheRow) {
  PdRig rig;
  rig.ctx.assets = rig.assets;
  rig.ctx.asset_count = 2;
  rig.ctx.account_mode = 3;
  // Without a limit mode 3 would write three events here, two currencies and USD. 200 bytes hold
  // one of 128, and the attempt to go further counts as a single overflow.
  const PrivateParseResult r = rig.run(
      "account",
      pd_rows({pd_account(pd_rows({pd_detail({{"uTime", ""}}), pd_detail({{"ccy", "\"BTC\""}})}))}),
      {}, 200);
  ASSERT_EQ(r.events, 1u);
  EXPECT_EQ(rig.stats.overflows, 1u);
  // The row was still read to its end for its time.
  EXPECT_EQ(at<int64_t>(rig.out(), 32), 1700000000999 * 1'000'000);
}

TEST(OkxPrivateData, OtherChannels) {
  PdRig rig;
  // in carries figures of its own to show what a push without events hands back: bytes stays 9,
  // while snapshot is cleared.
  PrivateParseResult in;
  in.snapshot = 1;
  in.bytes = 9;
  in.events = 1;
  // No asset list: the account channel is off.
  PrivateParseResult r = rig.run("account", pd_rows({pd_account("[]")}), in);
  EXPECT_EQ(r.status, kPrivateNothing);
  EXPECT_EQ(r.bytes, 9u);
  EXPECT_EQ(r.snapshot, 0);
  EXPECT_EQ(rig.stats.account_rows, 0u);
  // A channel that is not handled is ignored whatever its data is, so an object in place of an
  // array does not count as malformed.
  r = rig.run("liquidation-warning", "{\"not\":\"an array\"}", in);
  EXPECT_EQ(r.status, kPrivateNothing);
  // One comes from the account push without a list and one from the unknown channel.
  EXPECT_EQ(rig.stats.ignored, 2u);
  EXPECT_EQ(rig.stats.malformed, 0u);

  // funding_fee asks for fresh balances. The three rows behind it, one of them with a number as
  // its type and one empty, neither take that back nor make the push malformed.
  r = rig.run("balance_and_position",
              pd_rows({R"({"pTime":"1","eventType":"funding_fee","balData":[]})",
                       R"({"eventType":"snapshot"})", R"({"eventType":5})", "{}"}),
              in);
  EXPECT_EQ(r.status, kPrivateNothing);
  EXPECT_EQ(r.refresh_balances, 1);
  EXPECT_EQ(r.snapshot, 0);
  EXPECT_EQ(rig.stats.funding_fee_rows, 1u);
  // A snapshot row by itself does not ask for balances, so the 1 above came from funding_fee.
  r = rig.run("balance_and_position", pd_rows({R"({"eventType":"snapshot"})"}));
  EXPECT_EQ(r.refresh_balances, 0);
  r = rig.run("balance_and_position", "{}");
  EXPECT_EQ(r.status, kPrivateMalformed);

  // An empty array reads nothing.
  r = rig.run("orders", "[]");
  EXPECT_EQ(r.status, kPrivateNothing);
}

// ---- an orders push read from its text ----

std::string pd_frame(std::string_view data) {
  // arg comes first with the channel at its head, data comes last and there are no blanks.
  // read_orders_text depends on this form, as the declined frames further down show.
  return R"({"arg":{"channel":"orders","instType":"ANY","uid":"614488474791936"},"data":)" +
         std::string(data) + "}";
}

// read_orders_text on the whole frame; when it reads it, the result, the counters and every
// byte of the buffer must be what parse_private_data leaves for its "data" (an orders push
// in a fresh frame result); when it does not, nothing may be touched. True when read.
bool pd_text_as_parser(std::string_view frame, std::string_view data,
                       uint64_t capacity = kPrivateBufferBytes) {
  // Two rigs, so that neither reader sees the buffer or the counters of the other.
  PdRig text;
  text.prepare(capacity);
  std::string padded(frame);
  // The view handed over ends at the frame's own length; the zero bytes are just readable behind
  // it.
  padded.append(64, '\0');
  PrivateParseResult got;
  got.kind = 7;  // a result left alone keeps it
  const bool read = read_orders_text(text.ctx, std::string_view(padded.data(), frame.size()), got);
  PdRig parser;
  // This runs in both outcomes. For a declined frame want is not compared, but data must still
  // give a frame that parses, or run reports a failure.
  const PrivateParseResult want = parser.run("orders", data, {}, capacity);
  // The same 0xee bytes that prepare puts into the buffer.
  const std::vector<uint64_t> untouched(kPrivateBufferBytes / 8, 0xeeeeeeeeeeeeeeeeull);
  // Declining must leave no trace, since the push is then for the parser to read, and a count
  // already made would be made twice.
  if (!read) {
    EXPECT_EQ(got.kind, 7);
    EXPECT_EQ(text.ctx.bytes, 0u);
    EXPECT_EQ(text.ctx.events, 0u);
    const PrivateFeedStats none;
    EXPECT_EQ(std::memcmp(&text.stats, &none, sizeof none), 0);
    EXPECT_TRUE(text.buffer == untouched);
    return false;
  }
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.events, want.events);
  // got started with 7, so equality with the kind of a fresh result shows that the reader has set
  // the whole result anew.
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.snapshot, want.snapshot);
  EXPECT_EQ(got.refresh_balances, want.refresh_balances);
  EXPECT_EQ(text.ctx.bytes, parser.ctx.bytes);
  EXPECT_EQ(text.ctx.events, parser.ctx.events);
  const PrivateFeedStats& a = text.stats;
  const PrivateFeedStats& b = parser.stats;
  // The named counters come first to tell which one differs; the memcmp below covers the struct as
  // a whole.
  EXPECT_EQ(a.order_rows, b.order_rows);
  EXPECT_EQ(a.fills, b.fills);
  EXPECT_EQ(a.amend_results, b.amend_results);
  EXPECT_EQ(a.ignored, b.ignored);
  EXPECT_EQ(a.malformed, b.malformed);
  EXPECT_EQ(a.unknown_instrument, b.unknown_instrument);
  EXPECT_EQ(a.foreign_orders, b.foreign_orders);
  EXPECT_EQ(a.overflows, b.overflows);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // The whole buffer is compared, behind the last event too, so neither reader may leave bytes
  // there that the other does not.
  EXPECT_TRUE(text.buffer == parser.buffer);
  return true;
}

TEST(OkxPrivateOrdersText, EveryRowKindAsTheParserReadsIt) {
  std::vector<std::string> all;
  for (const PdOrderCase& c : pd_order_cases()) {
    SCOPED_TRACE(c.name);
    const std::string data = pd_rows({pd_order(c.row)});
    // Collected for the push of eight rows below.
    all.push_back(pd_order(c.row));
    EXPECT_TRUE(pd_text_as_parser(pd_frame(data), data));
    // The venue's full row: many more members, none of them ours.
    const std::string wide = pd_rows({pd_order(pd_with(
        {{"tgtCcy", "\"\""}, {"notionalUsd", "\"1300.002\""}, {"lever", "\"5\""},
         {"isTpLimit", "\"false\""}, {"fillNotionalUsd", "\"325.0005\""},
         {"attachAlgoClOrdId", "\"\""}, {"lastPx", "\"65000.1\""}},
        c.row))});
    EXPECT_TRUE(pd_text_as_parser(pd_frame(wide), wide));
  }
  struct Case {
    const char* name;
    std::string data;
    uint64_t capacity;
  };
  // True means that the text was read, not that the push is good: the empty row and the bad
  // figures are read and come out malformed, as from the parser. Eight rows are taken here, while
  // nine are declined in the next test. Of the eight fills in 700 bytes two fit, since a third
  // would end at 768. The ordId of 60 digits is longer than the 40 bytes an event keeps.
  const Case cases[] = {
      {"no rows", "[]", kPrivateBufferBytes},
      {"eight rows", pd_rows({all.begin(), all.begin() + 8}), kPrivateBufferBytes},
      {"a fill and a cancel in a short buffer",
       pd_rows({pd_order(pd_with(kPdFill, {{"state", "\"canceled\""}}))}), 300},
      {"nothing fits", pd_rows({pd_order()}), 127},
      {"fills past the buffer", pd_rows(std::vector<std::string>(8, pd_order(kPdFill))), 700},
      {"empty row", "[{}]", kPrivateBufferBytes},
      {"good row then an empty one", pd_rows({pd_order(), "{}"}), kPrivateBufferBytes},
      {"bad fillPx", pd_rows({pd_order(pd_with(kPdFill, {{"fillPx", "\"1e400\""}}))}),
       kPrivateBufferBytes},
      {"bad fillFee", pd_rows({pd_order(pd_with(kPdFill, {{"fillFee", "\"fee\""}}))}),
       kPrivateBufferBytes},
      {"a member of ours twice", pd_rows({pd_order({{"ordId", "\"1\""}, {"ordId", "\"2\""}})}),
       kPrivateBufferBytes},
      {"other values of every kind",
       pd_rows({pd_order({{"a", "[1,[2,{\"b\":null}],\"c\"]"},
                          {"n", "-1.5e3"},
                          {"t", "true"},
                          {"o", "{}"},
                          {"e", "[]"}})}),
       kPrivateBufferBytes},
      {"long values",
       pd_rows({pd_order({{"ordId", "\"" + std::string(60, '7') + "\""},
                          {"tag", "\"" + std::string(45, 'x') + "\""}})}),
       kPrivateBufferBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(pd_text_as_parser(pd_frame(c.data), c.data, c.capacity));
  }
}

TEST(OkxPrivateOrdersText, OtherFormsAreLeftToTheParser) {
  const std::string row = pd_order(kPdFill);
  const std::string data = pd_rows({row});
  const std::string frame = pd_frame(data);
  // Changes the first place where from occurs. A pattern that is not found would leave the frame
  // in its readable form, so that is reported as a failure.
  auto swap_in = [&](std::string_view from, std::string_view to) {
    std::string f = frame;
    const std::size_t at = f.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? f : f.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string frame;
  };
  // Several of these are valid JSON, such as the blank after a colon or the escapes, and are
  // declined all the same, even when the odd value sits in a member that the reader does not use,
  // like px. Five nested arrays are too deep, while the three levels in the test above pass.
  const Case cases[] = {
      {"another channel", swap_in(R"("channel":"orders")", R"("channel":"positions")")},
      {"no channel", swap_in(R"("channel":"orders",)", "")},
      {"channel not a string", swap_in(R"("channel":"orders")", R"("channel":1)")},
      {"a blank after a colon", swap_in(R"("fillSz":"0.3")", R"("fillSz": "0.3")")},
      {"a blank before the end", frame.substr(0, frame.size() - 1) + " }"},
      {"a blank behind the frame", frame + " "},
      {"an escape in a value of ours", swap_in(R"("tradeId":"t-77")", R"("tradeId":"t\u002d77")")},
      {"an escape in another value", swap_in(R"("px":"100")", R"("px":"10\u0030")")},
      {"an escaped key", swap_in(R"("fillSz":)", R"("fill\u0053z":)")},
      {"an escaped quote late in a long row",
       pd_frame(pd_rows({pd_order(pd_with(kPdFill, {{"msg", R"("say \"hi\"")"}}))}))},
      {"a byte outside ASCII", swap_in(R"("instType":"SWAP")", "\"instType\":\"SW\xc3\xa9\"")},
      {"a value of ours not a string", swap_in(R"("sz":"1")", R"("sz":1)")},
      {"a member without its comma", swap_in(R"(","clOrdId")", R"(""clOrdId")")},
      {"the last member without its comma",
       pd_frame(R"([{"instId":"BTC-USDT-SWAP","ordId":"1","state":"live","side":"buy""x":"1"}])")},
      {"a member behind data", frame.substr(0, frame.size() - 1) + R"(,"x":1})"},
      {"data before arg", R"({"data":)" + data + R"(,"arg":{"channel":"orders"}})"},
      {"another member first", R"({"id":"1",)" + frame.substr(1)},
      {"nine rows", pd_frame(pd_rows(std::vector<std::string>(9, row)))},
      {"data not an array", pd_frame(row)},
      {"an element not an object", pd_frame("[1]")},
      {"nesting too deep", swap_in(R"("px":"100")", R"("px":[[[[[1]]]]])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the parser's path can take the same data, it must still be handed over.
    EXPECT_FALSE(pd_text_as_parser(c.frame, data));
  }
  // Every cut of the frame is given up on.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    // Each cut has its own rig, so a row counted by mistake shows at the cut that caused it.
    PdRig rig;
    rig.prepare(kPrivateBufferBytes);
    std::string cut = frame.substr(0, n);
    cut.append(64, '\0');
    PrivateParseResult r;
    EXPECT_FALSE(read_orders_text(rig.ctx, std::string_view(cut.data(), n), r));
    EXPECT_EQ(rig.stats.order_rows, 0u);
  }
}

}  // namespace
}  // namespace quovix::venues::okx
