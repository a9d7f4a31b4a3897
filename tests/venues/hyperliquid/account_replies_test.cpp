// The Hyperliquid account replies: open orders, positions, spot balances and fills with
// their fallbacks and every failure text, the all-or-nothing rule (a failed reply leaves
// the caller's rows as they were), a full 2,000-fill page, the fill key and the fills
// request body.

#include "venues/hyperliquid/account_replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quovix::venues::hyperliquid::account_test {
namespace {

constexpr int64_t kE8 = 100'000'000;

auto fields(const OpenOrderRow& r) {
  return std::tie(r.coin, r.is_buy, r.limit_price, r.size, r.original_size, r.venue_order_id,
                  r.cloid);
}
auto fields(const PositionEntry& p) { return std::tie(p.coin, p.size, p.entry_price); }
auto fields(const SpotBalanceEntry& b) { return std::tie(b.coin, b.total, b.hold); }
auto fields(const FillRow& f) {
  return std::tie(f.coin, f.price, f.size, f.is_buy, f.time, f.venue_order_id, f.trade_id,
                  f.crossed, f.fee, f.fee_token, f.cloid);
}

template <class Row>
void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields(got[i]), fields(want[i]));
  }
}

struct FailureCase {
  std::string body;
  std::string_view text;
};

// Each failed reply returns its text and leaves what the caller held.
template <class Row, class Parse>
void expect_failures(Parse parse, const std::vector<FailureCase>& cases, const Row& kept) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<Row> out = {kept};
    EXPECT_EQ(parse(c.body, out), c.text);
    expect_rows(out, {kept});
  }
}

TEST(HyperliquidAccountReplies, OpenOrders) {
  struct Case {
    const char* element;
    OpenOrderRow want;
  };
  const Case cases[] = {
      // Part of the order is filled: the row carries both sizes for the status decision.
      {R"({"coin":"BTC","side":"B","limitPx":"65000.5","sz":"0.5","origSz":"2","oid":91,
           "cloid":"0x71760000000000000000000000000001"})",
       {"BTC", true, 6'500'050 * kE8 / 100, kE8 / 2, 2 * kE8, 91,
        "0x71760000000000000000000000000001"}},
      // Another client's order: no origSz, no cloid.
      {R"({"coin":"ETH","side":"A","limitPx":"3000","sz":"1.25","oid":7})",
       {"ETH", false, 3000 * kE8, 125 * kE8 / 100, 125 * kE8 / 100, 7, ""}},
      {R"({"coin":"ETH","side":"A","limitPx":"3000","sz":"1","origSz":2,"oid":7,"cloid":null})",
       {"ETH", false, 3000 * kE8, kE8, kE8, 7, ""}},
      {R"({"coin":"ETH","side":"A","limitPx":"3000","sz":"1","origSz":"two","oid":7})",
       {"ETH", false, 3000 * kE8, kE8, kE8, 7, ""}},
      // A ninth size decimal rounds; the largest unsigned oid reads whole.
      {R"({"coin":"xyz:NVDA","side":"B","limitPx":"-0.00000001","sz":"0.123456785",
           "oid":18446744073709551615})",
       {"xyz:NVDA", true, -1, 12'345'679, 12'345'679, UINT64_MAX, ""}},
      // The first of a repeated key counts.
      {R"({"coin":"SOL","coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":0,"oid":-1})",
       {"SOL", true, kE8, kE8, kE8, 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    std::vector<OpenOrderRow> out;
    ASSERT_EQ(parse_open_orders(std::string("[") + c.element + "]", out), "");
    expect_rows(out, {c.want});
  }

  // Rows append in reply order after what the caller held; an empty reply adds nothing.
  std::vector<OpenOrderRow> out = {cases[1].want};
  const std::string two = std::string("[") + cases[0].element + "," + cases[2].element + "]";
  ASSERT_EQ(parse_open_orders(two, out), "");
  expect_rows(out, {cases[1].want, cases[0].want, cases[2].want});
  ASSERT_EQ(parse_open_orders(" [ ] ", out), "");
  EXPECT_EQ(out.size(), 3u);
}

TEST(HyperliquidAccountReplies, OpenOrderFailures) {
  constexpr std::string_view kBad = "openOrders: an order without coin, side, limitPx, sz or oid";
  const std::string_view good = R"({"coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":1})";
  const std::vector<FailureCase> cases = {
      {"", "openOrders: unparseable JSON"},
      {"[{\"coin\":\"BTC\"", "openOrders: unparseable JSON"},
      {"{\"orders\":[]}", "openOrders: not an array"},
      {"null", "openOrders: not an array"},
      {"[1]", kBad},
      {R"([{"side":"B","limitPx":"1","sz":"1","oid":1}])", kBad},
      {R"([{"coin":"","side":"B","limitPx":"1","sz":"1","oid":1}])", kBad},
      {R"([{"coin":"BTC","side":"X","limitPx":"1","sz":"1","oid":1}])", kBad},
      {R"([{"coin":"BTC","side":"b","limitPx":"1","sz":"1","oid":1}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":1,"sz":"1","oid":1}])", kBad},
      // Prices are exact: a ninth significant decimal is refused, not rounded.
      {R"([{"coin":"BTC","side":"B","limitPx":"1.000000001","sz":"1","oid":1}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"","oid":1}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","oid":1}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"1"}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":-1}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":"1"}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":1.5}])", kBad},
      {R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":18446744073709551616}])",
       "openOrders: unparseable JSON"},
      // A bad order after good ones fails the reply as a whole.
      {std::string("[") + std::string(good) + "," + std::string(good) + ",{}]", kBad},
  };
  const OpenOrderRow kept{"KEPT", true, 1, 2, 3, 4, "c"};
  expect_failures(parse_open_orders, cases, kept);
}

TEST(HyperliquidAccountReplies, Positions) {
  struct Case {
    std::string_view body;
    std::vector<PositionEntry> want;
  };
  const Case cases[] = {
      {R"({"marginSummary":{},"assetPositions":[]})", {}},
      {R"({"marginSummary":{"accountValue":"10"},"assetPositions":[
           {"type":"oneWay","position":{"coin":"BTC","szi":"-1.5","entryPx":"64000.1"}},
           {"position":{"coin":"ETH","szi":"0.000000015"}},
           {"position":{"coin":"SOL","szi":"3","entryPx":null}},
           {"position":{"coin":"BTC","szi":"2","entryPx":"1.000000001"}}]})",
       {{"BTC", -150'000'000, 6'400'010 * kE8 / 100},
        {"ETH", 2, 0},
        {"SOL", 3 * kE8, 0},
        {"BTC", 2 * kE8, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::vector<PositionEntry> out;
    ASSERT_EQ(parse_clearinghouse_state(c.body, out), "");
    expect_rows(out, c.want);
  }
}

TEST(HyperliquidAccountReplies, PositionFailures) {
  constexpr std::string_view kBad = "clearinghouseState: a position without coin or szi";
  constexpr std::string_view kNoPosition = "clearinghouseState: an entry without position";
  const std::vector<FailureCase> cases = {
      {"{", "clearinghouseState: unparseable JSON"},
      {"[]", "clearinghouseState: no marginSummary"},
      {R"({"assetPositions":[]})", "clearinghouseState: no marginSummary"},
      {R"({"marginSummary":[],"assetPositions":[]})", "clearinghouseState: no marginSummary"},
      {R"({"marginSummary":{}})", "clearinghouseState: no assetPositions"},
      {R"({"marginSummary":{},"assetPositions":{}})", "clearinghouseState: no assetPositions"},
      {R"({"marginSummary":{},"assetPositions":[{"coin":"BTC","szi":"1"}]})", kNoPosition},
      {R"({"marginSummary":{},"assetPositions":[{"position":null}]})", kNoPosition},
      {R"({"marginSummary":{},"assetPositions":[7]})", kNoPosition},
      {R"({"marginSummary":{},"assetPositions":[{"position":{"szi":"1"}}]})", kBad},
      {R"({"marginSummary":{},"assetPositions":[{"position":{"coin":"","szi":"1"}}]})", kBad},
      {R"({"marginSummary":{},"assetPositions":[{"position":{"coin":"BTC"}}]})", kBad},
      {R"({"marginSummary":{},"assetPositions":[{"position":{"coin":"BTC","szi":1}}]})", kBad},
      {R"({"marginSummary":{},"assetPositions":[{"position":{"coin":"BTC","szi":"1x"}}]})", kBad},
      {R"({"marginSummary":{},"assetPositions":[{"position":{"coin":"BTC","szi":"1"}},
           {"position":{"coin":"ETH"}}]})",
       kBad},
  };
  const PositionEntry kept{"KEPT", 5, 6};
  expect_failures(parse_clearinghouse_state, cases, kept);
}

TEST(HyperliquidAccountReplies, SpotBalances) {
  std::vector<SpotBalanceEntry> out;
  ASSERT_EQ(parse_spot_clearinghouse_state(R"({"balances":[
      {"coin":"USDC","token":0,"total":"10.5","hold":"0.5","entryNtl":"0.0"},
      {"coin":"HYPE","total":"3"},
      {"coin":"PURR","total":"-0.0000000149","hold":0.5},
      {"coin":"UBTC","total":"1","hold":"lots"}]})",
                                           out),
            "");
  expect_rows(out, {{"USDC", 1'050'000'000, 50'000'000},
                    {"HYPE", 3 * kE8, 0},
                    {"PURR", -1, 0},
                    {"UBTC", kE8, 0}});
  std::vector<SpotBalanceEntry> none;
  ASSERT_EQ(parse_spot_clearinghouse_state(R"({"balances":[]})", none), "");
  EXPECT_TRUE(none.empty());
}

TEST(HyperliquidAccountReplies, SpotBalanceFailures) {
  constexpr std::string_view kBad = "spotClearinghouseState: a balance without coin or total";
  const std::vector<FailureCase> cases = {
      {"nope", "spotClearinghouseState: unparseable JSON"},
      {"[]", "spotClearinghouseState: no balances"},
      {R"({"balances":null})", "spotClearinghouseState: no balances"},
      {R"({"balances":[{"total":"1"}]})", kBad},
      {R"({"balances":[{"coin":"","total":"1"}]})", kBad},
      {R"({"balances":[{"coin":"USDC"}]})", kBad},
      {R"({"balances":[{"coin":"USDC","total":1}]})", kBad},
      {R"({"balances":[{"coin":"USDC","total":""}]})", kBad},
      {R"({"balances":[{"coin":"USDC","total":"1"},"USDC"]})", kBad},
  };
  const SpotBalanceEntry kept{"KEPT", 7, 8};
  expect_failures(parse_spot_clearinghouse_state, cases, kept);
}

TEST(HyperliquidAccountReplies, Fills) {
  struct Case {
    const char* element;
    FillRow want;
  };
  const Case cases[] = {
      {R"({"coin":"BTC","px":"65000.5","sz":"0.01","side":"B","time":1700000000123,
           "startPosition":"0","dir":"Open Long","closedPnl":"0","hash":"0xab","oid":91,
           "crossed":true,"fee":"0.292502","tid":118906512037719,"feeToken":"USDC",
           "cloid":"0x71760000000000000000000000000001"})",
       {"BTC", 6'500'050 * kE8 / 100, kE8 / 100, true, 1'700'000'000'123, 91, 118'906'512'037'719,
        true, 29'250'200, "USDC", "0x71760000000000000000000000000001"}},
      // No fee, fee token, cloid, oid or crossed: the fallbacks, not a failed page.
      {R"({"coin":"ETH","px":"3000","sz":"2","side":"A","time":0,"tid":0})",
       {"ETH", 3000 * kE8, 2 * kE8, false, 0, 0, 0, false, 0, "", ""}},
      {R"({"coin":"ETH","px":"3000","sz":"2","side":"A","time":5,"tid":6,"oid":-3,
           "crossed":"true","fee":-0.1,"feeToken":1,"cloid":7})",
       {"ETH", 3000 * kE8, 2 * kE8, false, 5, 0, 6, false, 0, "", ""}},
      {R"({"coin":"ETH","px":"3000","sz":"0.000000005","side":"A","time":5,"tid":6,
           "oid":"12","fee":"-0.0000000051","feeToken":"HYPE"})",
       {"ETH", 3000 * kE8, 1, false, 5, 0, 6, false, -1, "HYPE", ""}},
      {R"({"coin":"ETH","px":"1","sz":"1","side":"B","time":18446744073709551615,
           "tid":18446744073709551615,"oid":18446744073709551615,"crossed":false})",
       {"ETH", kE8, kE8, true, UINT64_MAX, UINT64_MAX, UINT64_MAX, false, 0, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    std::vector<FillRow> out;
    ASSERT_EQ(parse_user_fills(std::string("[") + c.element + "]", out), "");
    expect_rows(out, {c.want});
  }
  std::vector<FillRow> out;
  ASSERT_EQ(parse_user_fills("[]", out), "");
  EXPECT_TRUE(out.empty());
}

TEST(HyperliquidAccountReplies, FillFailures) {
  constexpr std::string_view kBad = "userFills: a fill without coin, side, px, sz, tid or time";
  const std::string good = R"({"coin":"BTC","px":"1","sz":"1","side":"B","time":1,"tid":1})";
  const std::vector<FailureCase> cases = {
      {"[", "userFills: unparseable JSON"},
      {R"({"fills":[]})", "userFills: not an array"},
      {"\"[]\"", "userFills: not an array"},
      {"[[]]", kBad},
      {R"([{"px":"1","sz":"1","side":"B","time":1,"tid":1}])", kBad},
      {R"([{"coin":"","px":"1","sz":"1","side":"B","time":1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"X","time":1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","time":1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","sz":"1","side":"B","time":1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1.000000001","sz":"1","side":"B","time":1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":1,"side":"B","time":1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"B","time":1,"tid":"1"}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"B","time":1,"tid":-1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"B","time":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"B","time":1.0,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"B","time":-1,"tid":1}])", kBad},
      {R"([{"coin":"BTC","px":"1","sz":"1","side":"B","tid":1}])", kBad},
      // One bad fill fails the page: none of its fills is kept.
      {"[" + good + "," + good + R"(,{"coin":"BTC","px":"1","sz":"1","side":"X","time":1,"tid":2}])",
       kBad},
  };
  const FillRow kept{"KEPT", 1, 2, true, 3, 4, 5, true, 6, "T", "C"};
  expect_failures(parse_user_fills, cases, kept);
}

TEST(HyperliquidAccountReplies, FullFillPageReadsWhole) {
  constexpr uint64_t kRows = 2000;
  std::string body = "[";
  for (uint64_t i = 0; i < kRows; ++i) {
    if (i != 0) body += ',';
    body += R"({"coin":"BTC","px":"100.5","sz":"0.001","side":")";
    body += i % 2 == 0 ? "B" : "A";
    body += R"(","time":)" + std::to_string(1'700'000'000'000 + i / 3) +
            R"(,"tid":)" + std::to_string(900'000 + i) + R"(,"oid":)" + std::to_string(i) +
            R"(,"crossed":true,"fee":"0.01","feeToken":"USDC"})";
  }
  body += "]";
  std::vector<FillRow> out;
  ASSERT_EQ(parse_user_fills(body, out), "");
  ASSERT_EQ(out.size(), kRows);
  for (uint64_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(out[i].trade_id, 900'000 + i);
    ASSERT_EQ(out[i].time, 1'700'000'000'000 + i / 3);
    ASSERT_EQ(out[i].venue_order_id, i);
    ASSERT_EQ(out[i].is_buy, i % 2 == 0);
    ASSERT_EQ(out[i].price, 10'050'000'000);
    ASSERT_EQ(out[i].size, 100'000);
    ASSERT_EQ(out[i].fee, 1'000'000);
  }
}

TEST(HyperliquidAccountReplies, FillKey) {
  struct Case {
    uint64_t tid;
    std::string_view key;
  };
  const Case cases[] = {
      {0, "0"},
      {118906512037719, "118906512037719"},
      // Past the signed range: still the unsigned digits.
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    FillRow row;
    row.trade_id = c.tid;
    EXPECT_EQ(fill_key(row), c.key);
  }
}

TEST(HyperliquidAccountReplies, UserFillsBody) {
  // Expected texts from Python's json.dumps(..., separators=(",", ":")).
  const std::string_view user = "0x0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string_view user;
    int64_t start, end;
    std::string_view body;
  };
  const Case cases[] = {
      {user, 1'700'000'000'000, 0,
       R"({"type":"userFillsByTime","user":"0x0123456789abcdef0123456789abcdef01234567","startTime":1700000000000,"aggregateByTime":false})"},
      {user, 1'700'000'000'000, 1'700'000'600'000,
       R"({"type":"userFillsByTime","user":"0x0123456789abcdef0123456789abcdef01234567","startTime":1700000000000,"endTime":1700000600000,"aggregateByTime":false})"},
      {user, 1'700'000'000'000, -5,
       R"({"type":"userFillsByTime","user":"0x0123456789abcdef0123456789abcdef01234567","startTime":1700000000000,"aggregateByTime":false})"},
      // The user cannot break out of its string.
      {"0x\"}\n", 1, 0,
       R"({"type":"userFillsByTime","user":"0x\"}\n","startTime":1,"aggregateByTime":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(user_fills_body(c.user, c.start, c.end), c.body);
  }
}

}  // namespace
}  // namespace quovix::venues::hyperliquid::account_test
