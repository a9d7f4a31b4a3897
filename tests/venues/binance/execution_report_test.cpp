#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "venues/binance/user_events.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using venues::test::at;
using venues::test::Padded;
using venues::test::text_at;

constexpr uint8_t kVenue = 4;
constexpr int64_t kRecvNs = 1'700'000'001'000'000'000;
constexpr uint64_t kRecvTsc = 991;

std::string report_cid(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

// An executionReport with every member; set() overrides one, drop() removes one.
struct Report {
  std::map<std::string, std::string> fields = {
      {"e", "\"executionReport\""},
      {"E", "1699999999999"},
      {"s", "\"BTCUSDT\""},
      {"c", "\"" + report_cid(42) + "\""},
      {"S", "\"BUY\""},
      {"o", "\"LIMIT\""},
      {"q", "\"2\""},
      {"p", "\"100\""},
      {"C", "\"\""},
      {"x", "\"NEW\""},
      {"X", "\"NEW\""},
      {"r", "\"NONE\""},
      {"i", "123"},
      {"l", "\"0\""},
      {"z", "\"0\""},
      {"L", "\"0\""},
      {"n", "\"0\""},
      {"N", "null"},
      {"T", "1700000000000"},
      {"t", "-1"},
      {"m", "false"},
  };
  Report& set(const std::string& k, const std::string& v) {
    fields[k] = v;
    return *this;
  }
  Report& drop(const std::string& k) {
    fields.erase(k);
    return *this;
  }
  std::string text() const {
    std::string s = "{";
    for (const auto& [k, v] : fields) {
      if (s.size() > 1) s += ',';
      s += "\"" + k + "\":" + v;
    }
    return s + "}";
  }
};

class ExecutionReportTest : public ::testing::Test {
 protected:
  ExecutionReportTest() : json(std::make_unique<simdjson::ondemand::parser>()) {
    inst.add(kVenue, "BTCUSDT", "BTC", "USDT");
    parser = std::make_unique<UserEventParser>(*json, *inst.index, *inst.table, kVenue, kVenue,
                                               nullptr, "bn4");
    buffer.assign(kUserEventBufferBytes, 0xEE);
  }
  UserEventResult run(const Report& r) {
    std::fill(buffer.begin(), buffer.begin() + 256, 0xEE);
    const Padded f(r.text());
    return parser->dispatch_user_event(f.data(), f.len, kRecvNs, kRecvTsc, buffer.data());
  }
  const uint8_t* ev() const { return buffer.data(); }
  void expect_common(uint8_t type, uint32_t length) const {
    EXPECT_EQ(at<uint32_t>(ev(), 0), length);
    EXPECT_EQ(ev()[4], type);
    EXPECT_EQ(ev()[5], 1);
    EXPECT_EQ(ev()[6], kVenue);
    EXPECT_EQ(ev()[7], 0);
    EXPECT_EQ(at<uint32_t>(ev(), 8), 0u);
    for (std::size_t i = 12; i < 32; ++i) ASSERT_EQ(ev()[i], 0) << i;
    EXPECT_EQ(at<int64_t>(ev(), 32), 1'700'000'000'000'000'000);
    EXPECT_EQ(at<int64_t>(ev(), 40), kRecvNs);
    EXPECT_EQ(at<uint64_t>(ev(), 48), kRecvTsc);
    EXPECT_EQ(at<uint64_t>(ev(), 56), 0u);
  }

  std::unique_ptr<simdjson::ondemand::parser> json;
  venues::test::Instruments inst;
  std::unique_ptr<UserEventParser> parser;
  std::vector<uint8_t> buffer;
};

TEST_F(ExecutionReportTest, OrderEventsAtTheirOffsets) {
  struct Case {
    const char* x;
    uint8_t type;
    uint8_t replaced;
    bool cumulative;
  };
  const Case cases[] = {{"NEW", 5, 0, false},
                        {"REPLACED", 5, 1, false},
                        {"CANCELED", 7, 0, true},
                        {"EXPIRED", 10, 0, true},
                        {"TRADE_PREVENTION", 10, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const UserEventResult r =
        run(Report{}.set("x", std::string("\"") + c.x + "\"").set("z", "\"0.5\""));
    ASSERT_EQ(r.status, UserEventStatus::Events);
    ASSERT_EQ(r.count, 1u);
    expect_common(c.type, 128);
    EXPECT_EQ(at<uint64_t>(ev(), 64), 42u);
    EXPECT_EQ(text_at(ev(), 72, 112), "123");
    for (std::size_t i = 75; i < 112; ++i) ASSERT_EQ(ev()[i], 0) << i;
    EXPECT_EQ(ev()[113], c.replaced);
    EXPECT_EQ(at<int64_t>(ev(), 120), c.cumulative ? 50'000'000 : 0);
    for (std::size_t i = 114; i < 120; ++i) ASSERT_EQ(ev()[i], 0) << i;
  }
  EXPECT_EQ(parser->stats().execution_reports, 5u);
}

TEST_F(ExecutionReportTest, RejectCodesAndTexts) {
  struct Case {
    const char* r;
    uint8_t code;
    std::string text;
  };
  const std::string fifty(50, 'w');
  const Case cases[] = {
      {"\"INSUFFICIENT_BALANCES\"", 66, "INSUFFICIENT_BALANCES"},
      {"\"insufficient_balances\"", 64, "insufficient_balances"},
      {nullptr, 64, ""},
      {"7", 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Report rep;
    rep.set("x", "\"REJECTED\"");
    if (c.r == nullptr) {
      rep.drop("r");
    } else {
      rep.set("r", c.r);
    }
    ASSERT_EQ(run(rep).status, UserEventStatus::Events);
    expect_common(6, 128);
    EXPECT_EQ(at<uint64_t>(ev(), 64), 42u);
    EXPECT_EQ(ev()[72], c.code);
    EXPECT_EQ(at<uint32_t>(ev(), 76), 0u);
    EXPECT_EQ(text_at(ev(), 80, 120), c.text);
  }
  ASSERT_EQ(run(Report{}.set("x", "\"REJECTED\"").set("r", "\"" + fifty + "\"")).status,
            UserEventStatus::Events);
  EXPECT_EQ(text_at(ev(), 80, 120), fifty.substr(0, 40));
}

TEST_F(ExecutionReportTest, FillAtItsOffsets) {
  const UserEventResult r = run(Report{}
                                    .set("x", "\"TRADE\"")
                                    .set("S", "\"SELL\"")
                                    .set("q", "\"2\"")
                                    .set("l", "\"0.25\"")
                                    .set("z", "\"1.5\"")
                                    .set("L", "\"101.5\"")
                                    .set("n", "\"0.001\"")
                                    .set("N", "\"btc\"")
                                    .set("t", "987654")
                                    .set("m", "true"));
  ASSERT_EQ(r.status, UserEventStatus::Events);
  ASSERT_EQ(r.count, 1u);
  expect_common(9, 256);
  EXPECT_EQ(at<uint64_t>(ev(), 64), 42u);
  EXPECT_EQ(text_at(ev(), 72, 112), "123");
  EXPECT_EQ(text_at(ev(), 113, 153), "987654");
  for (std::size_t i = 154; i < 160; ++i) ASSERT_EQ(ev()[i], 0) << i;
  EXPECT_EQ(at<int64_t>(ev(), 160), 10'150'000'000);
  EXPECT_EQ(at<int64_t>(ev(), 168), 25'000'000);
  EXPECT_EQ(at<int64_t>(ev(), 176), 150'000'000);
  EXPECT_EQ(at<int64_t>(ev(), 184), 50'000'000);
  EXPECT_EQ(at<int64_t>(ev(), 192), 100'000);
  EXPECT_EQ(ev()[200], 1);
  EXPECT_EQ(ev()[201], 1);
  EXPECT_EQ(ev()[202], 1);
  for (std::size_t i = 203; i < 256; ++i) ASSERT_EQ(ev()[i], 0) << i;
}

TEST_F(ExecutionReportTest, FillDetails) {
  struct Case {
    const char* name;
    Report rep;
    std::string trade_id;
    int64_t fee;
    uint8_t fee_kind;
    uint8_t liquidity;
    int64_t leaves;
  };
  const Report trade = Report{}.set("x", "\"TRADE\"").set("l", "\"1\"").set("z", "\"1\"");
  const Case cases[] = {
      {"no t", Report(trade).drop("t").set("i", "7"), "7-100000000", 0, 0, 2, 100'000'000},
      {"negative t", Report(trade).set("t", "-1").set("i", "7"), "7-100000000", 0, 0, 2,
       100'000'000},
      {"zero fee in another asset", Report(trade).set("n", "\"0\"").set("N", "\"BNB\""), "-", 0, 0,
       2, 100'000'000},
      {"fee in a third asset", Report(trade).set("n", "\"0.1\"").set("N", "\"BNB\""), "-",
       10'000'000, 2, 2, 100'000'000},
      {"fee in the quote, lower case", Report(trade).set("n", "\"0.1\"").set("N", "\"usdt\""), "-",
       10'000'000, 0, 2, 100'000'000},
      {"m not a boolean", Report(trade).set("m", "1"), "-", 0, 0, 2, 100'000'000},
      {"filled", Report(trade).set("q", "\"1\""), "-", 0, 0, 2, 0},
      {"t zero", Report(trade).set("t", "0"), "0", 0, 0, 2, 100'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.rep).status, UserEventStatus::Events);
    if (c.trade_id != "-") {
      EXPECT_EQ(text_at(ev(), 113, 153), c.trade_id);
    }
    EXPECT_EQ(at<int64_t>(ev(), 192), c.fee);
    EXPECT_EQ(ev()[202], c.fee_kind);
    EXPECT_EQ(ev()[201], c.liquidity);
    EXPECT_EQ(at<int64_t>(ev(), 184), c.leaves);
    EXPECT_EQ(ev()[200], 0);
  }
  EXPECT_EQ(parser->stats().bad_commission, 0u);
}

TEST_F(ExecutionReportTest, UnreadableCommissionKeepsTheFillAndCounts) {
  const Report trade = Report{}.set("x", "\"TRADE\"").set("l", "\"1\"").set("z", "\"1\"");
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(run(Report(trade).set("n", "\"0.000000001\"").set("N", "\"BNB\"")).status,
              UserEventStatus::Events);
    EXPECT_EQ(at<int64_t>(ev(), 168), 100'000'000);
    EXPECT_EQ(at<int64_t>(ev(), 192), 0);
    EXPECT_EQ(ev()[202], 0);
    EXPECT_EQ(parser->stats().bad_commission, static_cast<uint64_t>(i));
  }
}

TEST_F(ExecutionReportTest, ClientOrderIds) {
  struct Case {
    const char* name;
    Report rep;
    uint64_t id;
    uint64_t foreign;
  };
  const Case cases[] = {
      {"canceled uses C",
       Report{}
           .set("x", "\"CANCELED\"")
           .set("C", "\"" + report_cid(42) + "\"")
           .set("c", "\"" + report_cid(43) + "\""),
       42, 0},
      {"canceled with empty C uses c",
       Report{}.set("x", "\"CANCELED\"").set("c", "\"" + report_cid(43) + "\""), 43, 0},
      {"new ignores C",
       Report{}.set("C", "\"" + report_cid(44) + "\"").set("c", "\"" + report_cid(45) + "\""), 45,
       0},
      {"other system", Report{}.set("c", "\"web_abc\""), 0, 1},
      {"upper-case hex", Report{}.set("c", "\"qv00000000002A\""), 0, 1},
      {"zero id", Report{}.set("c", "\"qv000000000000\""), 0, 1},
  };
  uint64_t foreign = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.rep).status, UserEventStatus::Events);
    EXPECT_EQ(at<uint64_t>(ev(), 64), c.id);
    foreign += c.foreign;
    EXPECT_EQ(parser->stats().foreign_orders, foreign);
  }
}

TEST_F(ExecutionReportTest, RefusedReports) {
  struct Case {
    const char* name;
    Report rep;
    UserEventStatus status;
  };
  const Report trade = Report{}.set("x", "\"TRADE\"");
  std::vector<Case> cases = {
      {"order id quoted", Report{}.set("i", "\"123\""), UserEventStatus::Malformed},
      {"T with a fraction", Report{}.set("T", "1700000000000.5"), UserEventStatus::Malformed},
      {"z ninth decimal", Report{}.set("z", "\"0.000000001\""), UserEventStatus::Malformed},
      {"side lower case", Report{}.set("S", "\"sell\""), UserEventStatus::Malformed},
      {"side other", Report{}.set("S", "\"BUYER\""), UserEventStatus::Malformed},
      {"fill l refused", Report(trade).set("l", "\"x\""), UserEventStatus::Malformed},
      {"fill L refused", Report(trade).set("L", "\"\""), UserEventStatus::Malformed},
      {"fill q refused", Report(trade).set("q", "\"1e3\""), UserEventStatus::Malformed},
      {"unknown symbol", Report{}.set("s", "\"XRPUSDT\""), UserEventStatus::UnknownSymbol},
      {"unknown execution type", Report{}.set("x", "\"AMENDMENT\""), UserEventStatus::NotHandled},
  };
  for (const char* key : {"E", "s", "c", "S", "q", "p", "x", "X", "i", "l", "z", "L", "T"}) {
    cases.push_back({key, Report{}.drop(key), UserEventStatus::Malformed});
  }
  UserEventStats want = parser->stats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.rep).status, c.status);
    ++want.frames;
    if (c.status == UserEventStatus::Malformed) ++want.malformed;
    if (c.status == UserEventStatus::UnknownSymbol) ++want.unknown_symbols;
    if (c.status == UserEventStatus::NotHandled) ++want.ignored;
    // Only reports past their cumulative quantity count.
    const bool past_z =
        c.status == UserEventStatus::NotHandled || std::string(c.name).rfind("fill ", 0) == 0;
    if (past_z) ++want.execution_reports;
    EXPECT_EQ(std::memcmp(&parser->stats(), &want, sizeof want), 0);
  }
}

}  // namespace
}  // namespace quovix::venues::binance
