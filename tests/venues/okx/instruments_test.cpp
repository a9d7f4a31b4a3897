#include "venues/okx/instruments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::okx {
namespace {

std::string reply(const std::string& rows) {
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

// Rows as the venue sends them, trimmed to the members that matter.
const char* const kSwapRow =
    R"({"alias":"","baseCcy":"","category":"1","ctMult":"1","ctType":"linear","ctVal":"0.01",)"
    R"("ctValCcy":"BTC","instFamily":"BTC-USDT","instId":"BTC-USDT-SWAP","instIdCode":10459,)"
    R"("instType":"SWAP","lever":"100","listTime":"1573557408000","lotSz":"0.01",)"
    R"("maxLmtSz":"100000000","maxMktSz":"12000","minSz":"0.01","quoteCcy":"",)"
    R"("settleCcy":"USDT","state":"live","tickSz":"0.1","uly":"BTC-USDT"})";
const char* const kSpotRow =
    R"({"baseCcy":"BTC","ctMult":"","ctType":"","ctVal":"","ctValCcy":"","instId":"BTC-USDT",)"
    R"("instIdCode":1,"instType":"SPOT","lotSz":"0.00000001","maxLmtSz":"9999999999",)"
    R"("minSz":"0.00001","quoteCcy":"USDT","settleCcy":"","state":"live","tickSz":"0.1"})";

TEST(OkxInstrumentsTest, ReadsSwapAndSpotRows) {
  std::vector<InstrumentRow> rows;
  ASSERT_EQ(parse_instruments(reply(std::string(kSwapRow) + "," + kSpotRow), rows), "");
  ASSERT_EQ(rows.size(), 2u);

  const InstrumentRow& swap = rows[0];
  EXPECT_EQ(swap.inst_id, "BTC-USDT-SWAP");
  EXPECT_EQ(swap.inst_id_code, 10459);
  EXPECT_EQ(swap.inst_type, "SWAP");
  EXPECT_EQ(swap.ct_type, "linear");
  EXPECT_EQ(swap.ct_val_ccy, "BTC");
  EXPECT_EQ(swap.settle_ccy, "USDT");
  EXPECT_EQ(swap.base_ccy, "");
  EXPECT_EQ(swap.quote_ccy, "");
  EXPECT_EQ(swap.state, "live");
  EXPECT_EQ(swap.ct_val, 1'000'000);  // 0.01
  EXPECT_EQ(swap.ct_mult, 100'000'000);
  EXPECT_EQ(swap.tick_sz, 10'000'000);
  EXPECT_EQ(swap.lot_sz, 1'000'000);
  EXPECT_EQ(swap.min_sz, 1'000'000);
  EXPECT_EQ(swap.max_lmt_sz, 10'000'000'000'000'000);

  const InstrumentRow& spot = rows[1];
  EXPECT_EQ(spot.inst_id, "BTC-USDT");
  EXPECT_EQ(spot.inst_id_code, 1);
  EXPECT_EQ(spot.inst_type, "SPOT");
  EXPECT_EQ(spot.ct_type, "");
  EXPECT_EQ(spot.base_ccy, "BTC");
  EXPECT_EQ(spot.quote_ccy, "USDT");
  EXPECT_EQ(spot.ct_val, 0);             // an empty ctVal is not read for spot
  EXPECT_EQ(spot.ct_mult, 100'000'000);  // an empty ctMult is the default
  EXPECT_EQ(spot.tick_sz, 10'000'000);
  EXPECT_EQ(spot.lot_sz, 1);
  EXPECT_EQ(spot.min_sz, 1'000);
  EXPECT_EQ(spot.max_lmt_sz, 999'999'999'900'000'000);
}

// One row per case, built around a minimal swap row with one member replaced.
TEST(OkxInstrumentsTest, RowMembers) {
  struct Case {
    const char* name;
    const char* row;
    const char* error;
    int64_t code;
    int64_t ct_val;
    int64_t ct_mult;
    int64_t tick;
    int64_t min_sz;
  };
  const Case cases[] = {
      {"minimal swap",
       R"({"instId":"A-SWAP","instType":"SWAP","tickSz":"1","lotSz":"1","ctVal":"2"})", "", -1,
       200'000'000, 100'000'000, 100'000'000, 0},
      {"instIdCode kept", R"({"instId":"A","instIdCode":7,"tickSz":"1","lotSz":"1","ctVal":"1"})",
       "", 7, 100'000'000, 100'000'000, 100'000'000, 0},
      {"negative instIdCode kept",
       R"({"instId":"A","instIdCode":-3,"tickSz":"1","lotSz":"1","ctVal":"1"})", "", -3,
       100'000'000, 100'000'000, 100'000'000, 0},
      {"instIdCode at INT64_MAX",
       R"({"instId":"A","instIdCode":9223372036854775807,"tickSz":"1","lotSz":"1","ctVal":"1"})",
       "", INT64_MAX, 100'000'000, 100'000'000, 100'000'000, 0},
      {"instIdCode as a string",
       R"({"instId":"A","instIdCode":"7","tickSz":"1","lotSz":"1","ctVal":"1"})", "", -1,
       100'000'000, 100'000'000, 100'000'000, 0},
      {"instIdCode unsigned beyond int64",
       R"({"instId":"A","instIdCode":18446744073709551615,"tickSz":"1","lotSz":"1","ctVal":"1"})",
       "", -1, 100'000'000, 100'000'000, 100'000'000, 0},
      {"instIdCode fractional",
       R"({"instId":"A","instIdCode":7.0,"tickSz":"1","lotSz":"1","ctVal":"1"})", "", -1,
       100'000'000, 100'000'000, 100'000'000, 0},
      {"instIdCode null",
       R"({"instId":"A","instIdCode":null,"tickSz":"1","lotSz":"1","ctVal":"1"})", "", -1,
       100'000'000, 100'000'000, 100'000'000, 0},
      {"ctMult given", R"({"instId":"A","tickSz":"1","lotSz":"1","ctVal":"1","ctMult":"10"})", "",
       -1, 100'000'000, 1'000'000'000, 100'000'000, 0},
      {"ctMult not a decimal",
       R"({"instId":"A","tickSz":"1","lotSz":"1","ctVal":"1","ctMult":"ten"})", "", -1, 100'000'000,
       100'000'000, 100'000'000, 0},
      {"ctMult a number", R"({"instId":"A","tickSz":"1","lotSz":"1","ctVal":"1","ctMult":10})", "",
       -1, 100'000'000, 100'000'000, 100'000'000, 0},
      {"tickSz 0 is left to the start-up",
       R"({"instId":"A","tickSz":"0","lotSz":"1","ctVal":"1","minSz":"0.5"})", "", -1, 100'000'000,
       100'000'000, 0, 50'000'000},
      {"minSz unreadable stays 0",
       R"({"instId":"A","tickSz":"1","lotSz":"1","ctVal":"1","minSz":"1e-3"})", "", -1, 100'000'000,
       100'000'000, 100'000'000, 0},
      {"spot without ctVal", R"({"instId":"B-C","instType":"SPOT","tickSz":"1","lotSz":"1"})", "",
       -1, 0, 100'000'000, 100'000'000, 0},
      {"spot with a bad ctVal is not read",
       R"({"instId":"B-C","instType":"SPOT","tickSz":"1","lotSz":"1","ctVal":"x"})", "", -1, 0,
       100'000'000, 100'000'000, 0},
      {"swap without ctVal", R"({"instId":"A-SWAP","instType":"SWAP","tickSz":"1","lotSz":"1"})",
       "instruments: bad ctVal for A-SWAP", 0, 0, 0, 0, 0},
      {"only exact SPOT skips ctVal",
       R"({"instId":"B-C","instType":"spot","tickSz":"1","lotSz":"1"})",
       "instruments: bad ctVal for B-C", 0, 0, 0, 0, 0},
      {"ctVal empty", R"({"instId":"A","tickSz":"1","lotSz":"1","ctVal":""})",
       "instruments: bad ctVal for A", 0, 0, 0, 0, 0},
      {"ctVal of nine decimals", R"({"instId":"A","tickSz":"1","lotSz":"1","ctVal":"0.000000001"})",
       "instruments: bad ctVal for A", 0, 0, 0, 0, 0},
      {"tickSz a number", R"({"instId":"A","tickSz":0.1,"lotSz":"1","ctVal":"1"})",
       "instruments: bad tickSz for A", 0, 0, 0, 0, 0},
      {"tickSz absent", R"({"instId":"A","lotSz":"1","ctVal":"1"})",
       "instruments: bad tickSz for A", 0, 0, 0, 0, 0},
      {"tickSz out of range", R"({"instId":"A","tickSz":"99999999999","lotSz":"1","ctVal":"1"})",
       "instruments: bad tickSz for A", 0, 0, 0, 0, 0},
      {"lotSz empty", R"({"instId":"A","tickSz":"1","lotSz":"","ctVal":"1"})",
       "instruments: bad lotSz for A", 0, 0, 0, 0, 0},
      {"tickSz checked before lotSz", R"({"instId":"A","tickSz":"","lotSz":""})",
       "instruments: bad tickSz for A", 0, 0, 0, 0, 0},
      {"instId empty", R"({"instId":"","tickSz":"1","lotSz":"1","ctVal":"1"})",
       "instruments: entry without instId", 0, 0, 0, 0, 0},
      {"instId a number", R"({"instId":5,"tickSz":"1","lotSz":"1","ctVal":"1"})",
       "instruments: entry without instId", 0, 0, 0, 0, 0},
      {"row not an object", R"(["instId","A"])", "instruments: entry without instId", 0, 0, 0, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InstrumentRow> rows;
    const std::string err = parse_instruments(reply(c.row), rows);
    EXPECT_EQ(err, c.error);
    if (*c.error != '\0') {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].inst_id_code, c.code);
    EXPECT_EQ(rows[0].ct_val, c.ct_val);
    EXPECT_EQ(rows[0].ct_mult, c.ct_mult);
    EXPECT_EQ(rows[0].tick_sz, c.tick);
    EXPECT_EQ(rows[0].lot_sz, 100'000'000);
    EXPECT_EQ(rows[0].min_sz, c.min_sz);
  }
}

TEST(OkxInstrumentsTest, FirstBadRowEndsTheParse) {
  std::vector<InstrumentRow> rows;
  const std::string body =
      reply(std::string(kSwapRow) + R"(,{"instType":"SWAP","tickSz":"1"},)" + kSpotRow);
  EXPECT_EQ(parse_instruments(body, rows), "instruments: entry without instId");
  ASSERT_EQ(rows.size(), 1u);  // the row before the bad one stays; the one after is not read
  EXPECT_EQ(rows[0].inst_id, "BTC-USDT-SWAP");
}

TEST(OkxInstrumentsTest, AppendsToTheCallersList) {
  std::vector<InstrumentRow> rows(1);
  rows[0].inst_id = "KEPT";
  ASSERT_EQ(parse_instruments(reply(kSpotRow), rows), "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].inst_id, "KEPT");
  EXPECT_EQ(rows[1].inst_id, "BTC-USDT");
}

TEST(OkxInstrumentsTest, EnvelopeErrorsAppendNothing) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {reply(""), ""},
      {R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})",
       "instruments: code 51001 Instrument ID does not exist"},
      {R"({"code":0,"msg":"","data":[{"instId":"A","tickSz":"1","lotSz":"1","ctVal":"1"}]})",
       "instruments: missing code"},
      {R"({"code":"0","msg":"","data":{"instId":"A"}})", "instruments: missing data"},
      {R"([{"code":"0","data":[]}])", "instruments: missing code"},
      {reply(kSwapRow).substr(0, 120), "instruments: invalid JSON"},
      {"", "instruments: invalid JSON"},
      // An integer beyond 64 bits is refused by the parser itself, whatever member holds it.
      {reply(R"({"instId":"A","instIdCode":99999999999999999999,"tickSz":"1","lotSz":"1",)"
             R"("ctVal":"1"})"),
       "instruments: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<InstrumentRow> rows;
    EXPECT_EQ(parse_instruments(c.body, rows), c.error);
    EXPECT_TRUE(rows.empty());
  }
}

}  // namespace
}  // namespace quovix::venues::okx
