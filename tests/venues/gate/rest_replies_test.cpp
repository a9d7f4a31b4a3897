// Gate REST reply bodies: each reader on golden bodies, its failure texts, and the
// boundaries that must give a text rather than a value (zero multiplier, a ninth decimal
// where the value is exact, numbers past 64 bits, truncated JSON).

#include "venues/gate/rest_replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::gate {
namespace {

// Name appears twice here, the second time with another value, so the order of the members matters
// to the test below. The sizes are bare JSON numbers while the multiplier, tick and fees are
// quoted, so one body covers both spellings.
constexpr std::string_view kContract = R"({"name":"BTC_USDT","type":"direct","quanto_multiplier":"0.0001",
  "order_price_round":"0.1","order_size_min":1,"order_size_max":1000000,"funding_interval":28800,
  "funding_next_apply":1700006400,"maker_fee_rate":"-0.00025","taker_fee_rate":"0.00075",
  "in_delisting":false,"status":"trading","funding_rate":"0.0001","name":"ETH_USDT"})";

TEST(GateRestReplies, Contract) {
  ContractInfo c;
  // A value already in the struct must give way when the body carries the member, which the check
  // for "direct" proves.
  c.type = "kept";
  ASSERT_EQ(parse_contract(kContract, c), "");
  EXPECT_EQ(c.name, "BTC_USDT");  // the first occurrence wins
  EXPECT_EQ(c.type, "direct");
  EXPECT_EQ(c.status, "trading");
  // Prices, multipliers and sizes are held as integers in units of 1e-8, so "0.0001" becomes
  // 0.0001 * 100'000'000 = 10'000 and the tick "0.1" becomes 10'000'000.
  EXPECT_EQ(c.multiplier, 10'000);
  EXPECT_EQ(c.tick, 10'000'000);
  EXPECT_EQ(c.min_size, 100'000'000);
  // One million contracts in the same 1e-8 units: 1'000'000 * 100'000'000 = 1e14. The funding
  // times below are not scaled and stay plain seconds.
  EXPECT_EQ(c.max_size, 100'000'000'000'000);
  EXPECT_EQ(c.funding_interval_s, 28800);
  EXPECT_EQ(c.funding_next_apply_s, 1700006400);
  // Fee rates are doubles, not 1e-8 integers, and may be negative, so the sign has to survive the
  // parse.
  EXPECT_DOUBLE_EQ(c.maker_fee_rate, -0.00025);
  EXPECT_DOUBLE_EQ(c.taker_fee_rate, 0.00075);
  EXPECT_FALSE(c.in_delisting);

  // Optional texts absent leave the caller's; funding, fees and delisting are always written.
  ContractInfo d;
  d.type = "kept";
  // Non-zero presets for members the body leaves out: if the reader skipped absent fees or
  // intervals, the old values would still be here and the zero checks below would fail. The sizes
  // are left out too, which is not an error.
  d.maker_fee_rate = 9.0;
  d.funding_interval_s = 5;
  ASSERT_EQ(parse_contract(R"({"name":"X","quanto_multiplier":1,"order_price_round":"0.01",
    "in_delisting":true})", d), "");
  EXPECT_EQ(d.type, "kept");
  // The multiplier came as the bare number 1, not as text, and still scales to 1e-8 units.
  EXPECT_EQ(d.multiplier, 100'000'000);
  EXPECT_EQ(d.maker_fee_rate, 0.0);
  EXPECT_EQ(d.funding_interval_s, 0);
  EXPECT_TRUE(d.in_delisting);
}

// The contract element of the venue's documented GET contracts body (under
// "X-Gate-Size-Decimal: 1"), verbatim:
// https://www.gate.com/docs/developers/apiv4/zh_CN/futures (查询所有的合约信息)
constexpr std::string_view kDocumentedContract = R"({
        "name": "BTC_USDT",
        "type": "direct",
        "quanto_multiplier": "0.0001",
        "ref_discount_rate": "0",
        "order_price_deviate": "0.5",
        "maintenance_rate": "0.005",
        "mark_type": "index",
        "last_price": "38026",
        "mark_price": "37985.6",
        "index_price": "37954.92",
        "funding_rate_indicative": "0.000219",
        "mark_price_round": "0.01",
        "funding_offset": 0,
        "in_delisting": false,
        "risk_limit_base": "1000000",
        "interest_rate": "0.0003",
        "order_price_round": "0.1",
        "order_size_min": "1",
        "enable_decimal": false,
        "ref_rebate_rate": "0.2",
        "funding_interval": 28800,
        "risk_limit_step": "1000000",
        "leverage_min": "1",
        "leverage_max": "100",
        "risk_limit_max": "8000000",
        "maker_fee_rate": "-0.00025",
        "taker_fee_rate": "0.00075",
        "funding_rate": "0.002053",
        "order_size_max": "1000000",
        "funding_next_apply": 1610035200,
        "short_users": 977,
        "config_change_time": 1609899548,
        "trade_size": "28530850594",
        "position_size": "5223816",
        "long_users": 455,
        "funding_impact_value": "60000",
        "orders_limit": 50,
        "trade_id": 10851092,
        "orderbook_id": 2129638396,
        "enable_bonus": true,
        "enable_credit": true,
        "create_time": 1669688556,
        "funding_cap_ratio": "0.75",
        "status": "trading",
        "launch_time": 1609899548,
        "delisting_time": 1609899548,
        "delisted_time": 1609899548,
        "market_order_slip_ratio": "0.05",
        "market_order_size_max": "0",
        "funding_rate_limit": "0.003",
        "contract_type": "indices",
        "enable_circuit_breaker": false
      })";

// Here the order sizes are quoted, where the first test had bare numbers. Both spellings must end
// in the same fixed-point values, and enable_decimal must not change how a size is scaled.
TEST(GateRestReplies, ContractSizesWholeOrDecimal) {
  ContractInfo c;
  ASSERT_EQ(parse_contract(kDocumentedContract, c), "");
  EXPECT_EQ(c.name, "BTC_USDT");
  EXPECT_FALSE(c.enable_decimal);
  EXPECT_EQ(c.min_size, 100'000'000);
  // The body also has a market_order_size_max of "0", so this value shows that the key is matched
  // whole and not by its ending.
  EXPECT_EQ(c.max_size, 100'000'000'000'000);
  // A contract of decimal sizes: its smallest order a fraction of one, as the header writes it.
  ContractInfo d;
  ASSERT_EQ(parse_contract(R"({"name":"ETH_USDT","quanto_multiplier":"0.01",)"
                           R"("order_price_round":"0.01","enable_decimal":true,)"
                           R"("order_size_min":"0.1","order_size_max":"10000000"})",
                           d),
            "");
  EXPECT_TRUE(d.enable_decimal);
  // A tenth of a contract is 0.1 * 100'000'000 = 10'000'000, so a fractional size needs no
  // separate type or scale.
  EXPECT_EQ(d.min_size, 10'000'000);
  // Only the literal true.
  ContractInfo e;
  ASSERT_EQ(parse_contract(R"({"name":"X","quanto_multiplier":1,"order_price_round":"0.01",)"
                           R"("enable_decimal":"true"})",
                           e),
            "");
  // The quoted "true" is a string, which reads as false and raises no error.
  EXPECT_FALSE(e.enable_decimal);
}

// The texts also fix the order of the checks: the whole body must be valid JSON first, then an
// error label is reported, and only then is the name looked for. A label body has no name either,
// yet it yields the label's text.
TEST(GateRestReplies, ContractFailures) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // The truncated row holds the three required members and still fails, so nothing is accepted
  // before the JSON is complete. A label without a message keeps the separating space at the end
  // of the text. In the last row 100000000000 * 1e8 is 1e19, above the signed 64-bit limit of
  // about 9.22e18.
  const Case cases[] = {
      {R"({"name":"BTC_USDT","quanto_multiplier":"0.0001","order_price_round":"0.1")",
       "contract: invalid JSON"},  // truncated
      {"", "contract: invalid JSON"},
      {R"({"label":"CONTRACT_NOT_FOUND","message":"contract not found"})",
       "contract: CONTRACT_NOT_FOUND contract not found"},
      {R"({"label":"CONTRACT_NOT_FOUND"})", "contract: CONTRACT_NOT_FOUND "},
      {R"({"quanto_multiplier":"1","order_price_round":"1"})", "contracts: entry without name"},
      {R"({"name":"","quanto_multiplier":"1","order_price_round":"1"})",
       "contracts: entry without name"},
      {R"([1,2])", "contracts: entry without name"},
      {R"({"name":"B","quanto_multiplier":"0","order_price_round":"0.1"})",
       "contracts: bad quanto_multiplier for B"},
      {R"({"name":"B","quanto_multiplier":"-1","order_price_round":"0.1"})",
       "contracts: bad quanto_multiplier for B"},
      {R"({"name":"B","order_price_round":"0.1"})", "contracts: bad quanto_multiplier for B"},
      {R"({"name":"B","quanto_multiplier":"1e-4","order_price_round":"0.1"})",
       "contracts: bad quanto_multiplier for B"},
      {R"({"name":"B","quanto_multiplier":"1","order_price_round":"0.000000001"})",
       "contracts: bad order_price_round for B"},  // a ninth decimal is not a tick
      {R"({"name":"B","quanto_multiplier":"1","order_price_round":"0"})",
       "contracts: bad order_price_round for B"},
      {R"({"name":"B","quanto_multiplier":"1","order_price_round":"0.1","funding_rate":1e400})",
       "contract: invalid JSON"},  // a number past a double breaks the whole body
      {R"({"name":"B","quanto_multiplier":"100000000000","order_price_round":"0.1"})",
       "contracts: bad quanto_multiplier for B"},  // past 64 bits in 1e-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    ContractInfo info;
    EXPECT_EQ(parse_contract(c.body, info), c.error);
  }
  // A ninth decimal rounds where the reader rounds; a text "1e400" where nothing reads it.
  ContractInfo info;
  // The multiplier is 1.5 units of 1e-8 and rounds to 2, whereas a tick with a ninth decimal is
  // refused in the table above. The quoted "1e400" is only a string, so the JSON stays valid,
  // unlike the bare 1e400.
  ASSERT_EQ(parse_contract(R"({"name":"B","quanto_multiplier":"0.000000015",
    "order_price_round":"0.5","funding_rate":"1e400"})", info), "");
  EXPECT_EQ(info.multiplier, 2);
}

TEST(GateRestReplies, Account) {
  AccountInfo a;
  ASSERT_EQ(parse_account(R"({"user":10001,"currency":"USDT","total":"1000.5","unrealised_pnl":"-0.5",
    "position_margin":"10","order_margin":"2.25","available":"988.25","maintenance_margin":"1.1",
    "in_dual_mode":false})", a), "");
  // The id came as a JSON number and is stored as its decimal text.
  EXPECT_EQ(a.user, "10001");
  EXPECT_EQ(a.currency, "USDT");
  EXPECT_EQ(a.wallet, 100'050'000'000);
  // Equity is total plus unrealised_pnl: 1000.5 - 0.5 = 1000, or 1e11 in 1e-8 units. The wallet
  // value above is the total alone.
  EXPECT_EQ(a.equity, 100'000'000'000);
  EXPECT_EQ(a.free, 98'825'000'000);
  // Locked is the sum of the two margins, 10 + 2.25 = 12.25. The maintenance margin is kept apart
  // and does not enter it.
  EXPECT_EQ(a.locked, 1'225'000'000);
  EXPECT_EQ(a.maintenance_margin, 110'000'000);
  EXPECT_FALSE(a.dual_mode);

  AccountInfo b;
  // Only total and available are required. A missing unrealised_pnl counts as zero, so equity
  // equals total, and missing margins give a locked amount of zero.
  ASSERT_EQ(parse_account(R"({"total":1,"available":0.5,"in_dual_mode":true})", b), "");
  EXPECT_EQ(b.equity, 100'000'000);
  EXPECT_EQ(b.locked, 0);
  EXPECT_EQ(b.free, 50'000'000);
  EXPECT_TRUE(b.dual_mode);

  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // The two range rows use parts that fit on their own: 90000000000 scales to 9e18, just under the
  // signed 64-bit limit, but two of them make 1.8e19. It is the sum that must be checked, not just
  // each part.
  const Case cases[] = {
      {R"({"total":"1","available":)", "accounts: invalid JSON"},
      {R"({"label":"INVALID_KEY","message":"Invalid key provided"})",
       "accounts: INVALID_KEY Invalid key provided"},
      {R"({"available":"1"})", "accounts: missing total/available"},
      {R"({"total":"1"})", "accounts: missing total/available"},
      {R"({"total":"x","available":"1"})", "accounts: missing total/available"},
      {R"({"total":"1","available":"1e12"})", "accounts: missing total/available"},
      {R"([])", "accounts: missing total/available"},
      {R"({"total":"90000000000","available":"1","unrealised_pnl":"90000000000"})",
       "accounts: total + unrealised_pnl out of range"},
      {R"({"total":"1","available":"1","order_margin":"90000000000","position_margin":"90000000000"})",
       "accounts: order_margin + position_margin out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    AccountInfo info;
    // A marker for the failure contract: when a text is returned, the caller's user must be as it
    // was, even in the rows that fail late, at the sums.
    info.user = "untouched";
    EXPECT_EQ(parse_account(c.body, info), c.error);
    EXPECT_EQ(info.user, "untouched");
  }
}

TEST(GateRestReplies, ServerTime) {
  struct Case {
    std::string_view body;
    std::string_view error;
    int64_t ms;
  };
  // server_time is whole milliseconds and wins when both members are present. current is seconds
  // with a fraction, multiplied by 1000 and rounded, so .1234 gives 123 and .1235 gives 124. A
  // negative or quoted server_time falls back to current. Zero is accepted as server_time but not
  // as current.
  const Case cases[] = {
      {R"({"current":1700000000.1234,"update":1700000000.12,"asks":[],"bids":[]})", "",
       1700000000123},
      {R"({"current":1700000000.1235})", "", 1700000000124},
      {R"({"current":1700000000})", "", 1700000000000},
      {R"({"server_time":1700000000999,"current":1})", "", 1700000000999},
      {R"({"server_time":0})", "", 0},
      {R"({"server_time":-1,"current":2})", "", 2000},
      {R"({"server_time":"5","current":3.5})", "", 3500},
      {R"({"current":0})", "time: missing current/server_time", -7},
      {R"({"current":"1700000000"})", "time: missing current/server_time", -7},
      {R"({"current":1e300})", "time: missing current/server_time", -7},
      {R"([])", "time: missing current/server_time", -7},
      {R"({"current":17)", "time: invalid JSON", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // No row expects -7 on success, so finding it afterwards proves that a failed parse did not
    // write to the output.
    int64_t ms = -7;
    EXPECT_EQ(parse_server_time(c.body, ms), c.error);
    EXPECT_EQ(ms, c.ms);
  }
}

TEST(GateRestReplies, ErrorObject) {
  std::string label = "x";
  std::string message = "y";
  EXPECT_TRUE(parse_error_object(R"({"label":"INVALID_SIGNATURE","message":"Signature mismatch"})",
                                 label, message));
  EXPECT_EQ(label, "INVALID_SIGNATURE");
  EXPECT_EQ(message, "Signature mismatch");
  // A message that is not a string still leaves a valid error object, but the message is cleared.
  // Otherwise "Signature mismatch" from the call above would be shown with the new label.
  EXPECT_TRUE(parse_error_object(R"({"label":"TOO_BUSY","message":5})", label, message));
  EXPECT_EQ(label, "TOO_BUSY");
  EXPECT_EQ(message, "");
  // What makes an error object is a text label inside a complete JSON object. A numeric label, a
  // message alone, an array, a cut-off body and an empty one are all turned down.
  for (std::string_view body : {R"({"label":5})", R"({"message":"m"})", R"(["label"])",
                                R"({"label":"A")", ""}) {
    SCOPED_TRACE(std::string(body));
    label = "kept";
    EXPECT_FALSE(parse_error_object(body, label, message));
    // A caller may keep its earlier label after a false result. The message is not checked here,
    // so this test promises nothing about it.
    EXPECT_EQ(label, "kept");
  }
}

TEST(GateRestReplies, MemberTextAndCreateTime) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  // Integers within signed 64 bits keep their exact digits. 18446744073709551615 is 2^64 - 1,
  // which a double cannot hold, so the text shows the nearest double, 2^64, ending in 616.
  // Fractions are written to eight decimals without trailing zeros: 1.0 gives "1" and 0.000000004
  // gives "0".
  const Case cases[] = {
      {R"({"v":"abc"})", "abc"},
      {R"({"v":-42})", "-42"},
      {R"({"v":9223372036854775807})", "9223372036854775807"},
      {R"({"v":18446744073709551615})", "18446744073709551616"},
      {R"({"v":2.5})", "2.5"},
      {R"({"v":1.0})", "1"},
      {R"({"v":0.000000004})", "0"},
      {R"({"v":true})", ""},
      {R"({"w":1})", ""},
      {R"([1])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // An empty text covers an absent member, a boolean and a body that is not an object, so a
    // caller cannot tell these apart.
    EXPECT_EQ(member_text(c.body, "v"), c.text);
  }
  // Seconds become milliseconds by rounding, so .1236 gives 124 and not 123. A quoted number is
  // read as well.
  EXPECT_EQ(create_time_ms(R"({"create_time":1700000000.1236})"), 1700000000124);
  EXPECT_EQ(create_time_ms(R"({"create_time":"1700000000.5"})"), 1700000000500);
  EXPECT_EQ(create_time_ms(R"({"create_time":1700000000})"), 1700000000000);
  // There is no error text here: an unreadable, too large or missing time is reported as 0.
  EXPECT_EQ(create_time_ms(R"({"create_time":"x"})"), 0);
  EXPECT_EQ(create_time_ms(R"({"create_time":1e300})"), 0);
  EXPECT_EQ(create_time_ms(R"({})"), 0);
}

TEST(GateRestReplies, OpenOrders) {
  std::vector<OpenOrderEntry> out;
  // The two entries mix numbers and quoted text for id, size and left, and the second lacks text
  // and create_time, so both spellings and the optional members are covered in one page.
  ASSERT_EQ(parse_open_orders(R"([
    {"id":58828,"contract":"BTC_USDT","size":-10,"left":"-4","price":"50000.1","text":"t-qv0000000000ff",
     "status":"open","create_time":1700000000.5},
    {"id":"58829","contract":"ETH_USDT","size":"3","left":3,"price":"1800","status":"open"}])", out),
            "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "58828");
  EXPECT_EQ(out[0].contract, "BTC_USDT");
  EXPECT_EQ(out[0].text, "t-qv0000000000ff");
  // A signed size is split into a magnitude and a sign flag: -10 is stored as 10 * 1e8 with
  // non_negative false. Code that reads the magnitude alone loses the side of the order.
  EXPECT_EQ(out[0].size.magnitude, 1'000'000'000);
  EXPECT_FALSE(out[0].size.non_negative);
  EXPECT_EQ(out[0].left.magnitude, 400'000'000);
  EXPECT_EQ(out[0].price, 5'000'010'000'000);
  EXPECT_EQ(out[1].id, "58829");
  EXPECT_TRUE(out[1].size.non_negative);
  EXPECT_EQ(out[1].text, "");

  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Contract is checked before id, since [5] has neither and reports the contract. The id error
  // can therefore name its contract, while the size, left and price errors do not. A price with a
  // ninth decimal is refused and not rounded.
  const Case cases[] = {
      {R"([{"id":1,"contract":"A","size":1,"left":1,"price":"1"},{"id":2,"contract":"A")",
       "orders: invalid JSON"},
      {R"({"label":"INVALID_KEY","message":"bad key"})", "orders: INVALID_KEY bad key"},
      {R"({"orders":[]})", "orders: not an array"},
      {R"([{"id":1,"contract":"A","size":1,"left":1,"price":"1"},{"id":2,"size":1}])",
       "orders: entry without contract"},
      {R"([5])", "orders: entry without contract"},
      {R"([{"contract":"A","size":1,"left":1,"price":"1"}])", "orders: A entry without id"},
      {R"([{"id":"","contract":"A","size":1,"left":1,"price":"1"}])", "orders: A entry without id"},
      {R"([{"id":1,"contract":"A","size":"","left":1,"price":"1"}])", "orders: bad size"},
      {R"([{"id":1,"contract":"A","size":1e12,"left":1,"price":"1"}])", "orders: bad size"},
      {R"([{"id":1,"contract":"A","size":"--1","left":1,"price":"1"}])", "orders: bad size"},
      {R"([{"id":1,"contract":"A","size":1,"price":"1"}])", "orders: bad left"},
      {R"([{"id":1,"contract":"A","size":1,"left":1,"price":"1.000000001"}])", "orders: bad price"},
      {R"([{"id":1,"contract":"A","size":1,"left":1}])", "orders: bad price"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::vector<OpenOrderEntry> page;
    EXPECT_EQ(parse_open_orders(c.body, page), c.error);
    // In the first and fourth rows the leading entry is complete, and it must still not reach the
    // caller.
    EXPECT_TRUE(page.empty());  // one bad element rejects the page
  }
}

TEST(GateRestReplies, Positions) {
  std::vector<PositionEntry> out;
  // Only contract and size are required. The second entry has a price that is not a number and the
  // third has none, yet the whole list is accepted.
  ASSERT_EQ(parse_positions(R"([{"contract":"BTC_USDT","mode":"single","size":-3,"entry_price":"50000.5"},
    {"contract":"ETH_USDT","size":"2","entry_price":"oops"},
    {"contract":"SOL_USDT","mode":"dual_long","size":1}])", out), "");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].mode, "single");
  EXPECT_EQ(out[0].size.magnitude, 300'000'000);
  EXPECT_FALSE(out[0].size.non_negative);
  EXPECT_EQ(out[0].entry_price, 5'000'050'000'000);
  EXPECT_EQ(out[1].mode, "");
  // The unreadable "oops" becomes 0, so a zero entry price can mean that none was readable.
  EXPECT_EQ(out[1].entry_price, 0);
  EXPECT_EQ(out[2].mode, "dual_long");

  // The kept count records how many entries are in the list after a failure. Unlike open orders,
  // positions read before a bad entry stay there, so a caller must look at the returned text
  // before using the list.
  struct Case {
    std::string_view body;
    std::string_view error;
    std::size_t kept;
  };
  // The cut-off body keeps nothing although its first entry is whole, because the JSON is checked
  // before entries are added. The fourth row keeps one, as the fault lies in its second entry. In
  // the last row 100000000000 * 1e8 = 1e19 does not fit in 64 bits.
  const Case cases[] = {
      {R"([{"contract":"A","size":1},)", "positions: invalid JSON", 0},
      {R"({"label":"FORBIDDEN","message":"no"})", "positions: FORBIDDEN no", 0},
      {R"("x")", "positions: not an array", 0},
      {R"([{"contract":"A","size":1},{"size":1}])", "positions: entry without contract", 1},
      {R"([{"contract":"A","size":null}])", "positions: bad size for A", 0},
      {R"([{"contract":"A","size":"100000000000"}])", "positions: bad size for A", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::vector<PositionEntry> list;
    EXPECT_EQ(parse_positions(c.body, list), c.error);
    EXPECT_EQ(list.size(), c.kept);
  }
}

}  // namespace
}  // namespace quovix::venues::gate
