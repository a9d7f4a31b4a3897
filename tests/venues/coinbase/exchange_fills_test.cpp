/*
 * Feeds parse_fills_page with JSON pages built in memory and checks the rows it appends and the
 * text it returns. A test edits the raw member texts of an EftRow, eft_row renders them as one
 * JSON object, and eft_page joins such objects into the array that goes to the parser. An empty
 * returned text means success. The caller's vector carries over between calls: a good page adds to
 * what is already there, and a bad one has to leave it as it was.
 */
#include "venues/coinbase/exchange_fills.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kEftOrder = "5f0b1e2c-7d3a-4c8e-b1f2-00000000002a";

// One /fills element with the members given raw (JSON values as text), in the venue's
// order; an empty value leaves the member out.
struct EftRow {
  // The text goes into the JSON verbatim, so a string value brings its own quotes. That lets a
  // case send the id as a string or the price as a bare number without another helper.
  std::string trade_id = "8713";
  std::string price = R"("65000.5")";
  std::string size = R"("0.25")";
  std::string fee = R"("0.001")";
  std::string created_at = R"("2024-01-01T00:00:00.123456Z")";
};

std::string eft_row(const EftRow& r) {
  std::string s = "{";
  auto add = [&s](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    // A length of 1 is the opening brace alone. Testing the length and not the key keeps the
    // commas right even when created_at, the first member, is left out.
    if (s.size() > 1) s += ',';
    s += '"';
    s += key;
    s += "\":";
    s += value;
  };
  add("created_at", r.created_at);
  add("trade_id", r.trade_id);
  add("product_id", R"("BTC-USD")");
  add("order_id", "\"" + std::string(kEftOrder) + "\"");
  add("user_id", R"("u-1")");
  add("profile_id", R"("p-1")");
  add("liquidity", R"("M")");
  add("price", r.price);
  add("size", r.size);
  add("fee", r.fee);
  add("side", R"("sell")");
  add("settled", "true");
  add("usd_volume", R"("16250.125")");
  return s + "}";
}

std::string eft_page(const std::vector<std::string>& rows) {
  std::string s = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) s += ',';
    s += rows[i];
  }
  return s + "]";
}

TEST(ExchangeFills, APageBecomesRowsInReplyOrder) {
  EftRow second;
  // The ids fall from 8713 to 8712, so a parser that sorted by id would fail the order checks
  // below.
  second.trade_id = "8712";
  second.fee = "";  // absent
  second.created_at = R"("yesterday")";
  std::vector<FillRow> rows;
  ASSERT_EQ(parse_fills_page(eft_page({eft_row({}), eft_row(second)}), rows), "");
  ASSERT_EQ(rows.size(), 2u);
  const FillRow& a = rows[0];
  EXPECT_EQ(a.trade_id, 8713);
  EXPECT_EQ(a.order_id, kEftOrder);
  EXPECT_EQ(a.product_id, "BTC-USD");
  EXPECT_EQ(a.side, "sell");
  EXPECT_EQ(a.liquidity, "M");
  // Amounts are integers in units of 0.00000001: 65000.5 * 100,000,000 = 6,500,050,000,000, and
  // the size 0.25 becomes 25,000,000.
  EXPECT_EQ(a.price, 6'500'050'000'000);
  EXPECT_EQ(a.size, 25'000'000);
  EXPECT_EQ(a.fee, 100'000);
  EXPECT_EQ(a.created_ms, 1'704'067'200'123);  // truncated, not rounded
  EXPECT_EQ(rows[1].trade_id, 8712);
  EXPECT_EQ(rows[1].fee, 0);
  EXPECT_EQ(rows[1].created_ms, 0);

  // Rows are appended; the members a row lacks are empty texts.
  ASSERT_EQ(parse_fills_page(R"([{"trade_id":1,"price":"1","size":"2"}])", rows), "");
  // The same vector went in again, so the two rows of the first page are still in front of the new
  // one.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].trade_id, 1);
  EXPECT_EQ(rows[2].order_id, "");
  EXPECT_EQ(rows[2].product_id, "");
  EXPECT_EQ(rows[2].side, "");
  EXPECT_EQ(rows[2].liquidity, "");
  EXPECT_EQ(rows[2].created_ms, 0);

  // An empty page is no error and no row.
  std::vector<FillRow> none;
  EXPECT_EQ(parse_fills_page("[]", none), "");
  EXPECT_TRUE(none.empty());
  // The largest trade id still reads.
  EftRow top;
  top.trade_id = "9223372036854775807";
  ASSERT_EQ(parse_fills_page(eft_page({eft_row(top)}), none), "");
  EXPECT_EQ(none.at(0).trade_id, 9'223'372'036'854'775'807);
}

TEST(ExchangeFills, TheFeeAndTheTimeAreOptional) {
  struct Case {
    const char* fee;
    const char* created_at;
    int64_t want_fee;
    // A fee that is missing, an empty string or not a string reads as 0, and so does a time that
    // is missing, a number, before 1970 or has a month 13. Nine decimals pass in "1.000000000"
    // because the ninth is zero; the next test shows "0.000000001" failing.
    int64_t want_ms;
  } const cases[] = {
      {R"("")", R"("2024-01-01T00:00:00Z")", 0, 1'704'067'200'000},
      {"", "", 0, 0},
      {"0.5", R"("2024-01-01 00:00:00.999Z")", 0, 1'704'067'200'999},  // a number: no fee
      {R"("-0.25")", "1704067200", -25'000'000, 0},
      {R"("0.00000001")", R"("1969-12-31T23:59:59Z")", 1, 0},
      {R"("1.000000000")", R"("2024-13-01T00:00:00Z")", 100'000'000, 0},
  };
  for (const Case& c : cases) {
    EftRow r;
    r.fee = c.fee;
    r.created_at = c.created_at;
    std::vector<FillRow> rows;
    ASSERT_EQ(parse_fills_page(eft_page({eft_row(r)}), rows), "") << c.fee << c.created_at;
    EXPECT_EQ(rows.at(0).fee, c.want_fee) << c.fee;
    EXPECT_EQ(rows.at(0).created_ms, c.want_ms) << c.created_at;
  }
}

TEST(ExchangeFills, ABadPageFailsWholeWithATextNamingWhatWasWrong) {
  // Behind a good row, so that a page that fails shows it keeps none of its rows.
  auto behind_good = [](std::string bad) { return eft_page({eft_row({}), std::move(bad)}); };
  auto with = [&behind_good](void (*edit)(EftRow&)) {
    EftRow r;
    edit(r);
    return behind_good(eft_row(r));
  };
  struct Case {
    std::string body;
    // Whole numbers written as 1.0 or 1e3 do not pass as trade ids, nor does 9223372036854775808,
    // one above the largest int64_t. Once the id has been read, later errors name it.
    const char* error;
  } const cases[] = {
      {"[{", "fills: invalid JSON"},
      {"", "fills: invalid JSON"},
      {R"({"message":"Invalid end_date"})", "fills: Invalid end_date"},
      {R"({"fills":[]})", "fills: unexpected reply"},
      {R"("fills")", "fills: unexpected reply"},
      {with([](EftRow& r) { r.trade_id = R"("8713")"; }), "fills: row without trade_id"},
      {with([](EftRow& r) { r.trade_id = "1.0"; }), "fills: row without trade_id"},
      {with([](EftRow& r) { r.trade_id = "1e3"; }), "fills: row without trade_id"},
      {with([](EftRow& r) { r.trade_id = "9223372036854775808"; }), "fills: row without trade_id"},
      {with([](EftRow& r) { r.trade_id = "18446744073709551615"; }),
       "fills: row without trade_id"},
      {with([](EftRow& r) { r.trade_id = "null"; }), "fills: row without trade_id"},
      {with([](EftRow& r) { r.trade_id.clear(); }), "fills: row without trade_id"},
      {behind_good("7"), "fills: row without trade_id"},
      {behind_good(R"(["8713"])"), "fills: row without trade_id"},
      {with([](EftRow& r) { r.price = "65000.5"; }), "fills: bad price or size in trade 8713"},
      {with([](EftRow& r) { r.price = R"("")"; }), "fills: bad price or size in trade 8713"},
      {with([](EftRow& r) { r.price.clear(); }), "fills: bad price or size in trade 8713"},
      {with([](EftRow& r) { r.size = R"("1.2.3")"; }), "fills: bad price or size in trade 8713"},
      {with([](EftRow& r) { r.size = R"("0")"; }), "fills: bad price or size in trade 8713"},
      {with([](EftRow& r) { r.price = R"("-1")"; }), "fills: bad price or size in trade 8713"},
      {with([](EftRow& r) { r.fee = R"("abc")"; }), "fills: bad fee in trade 8713"},
      {with([](EftRow& r) { r.fee = R"("0.000000001")"; }), "fills: bad fee in trade 8713"},
      {with([](EftRow& r) { r.fee = R"("1e-3")"; }), "fills: bad fee in trade 8713"},
  };
  for (const Case& c : cases) {
    // The marked row 42 stands for rows of earlier pages. Clearing the vector on failure, or
    // keeping the good row in front of the bad one, would change the size or this id.
    std::vector<FillRow> rows(1);
    rows[0].trade_id = 42;
    EXPECT_EQ(parse_fills_page(c.body, rows), c.error) << c.body;
    ASSERT_EQ(rows.size(), 1u) << c.body;
    EXPECT_EQ(rows[0].trade_id, 42) << c.body;
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
