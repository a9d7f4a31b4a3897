// The statistics line, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_cli.hpp"

namespace quovix::sim {
namespace {

TEST(StatsLine, FieldsInOrderWithAuthErrorsSummedAndDecimals) {
  server::SimServerStats s;
  s.uptime_ms = 5999;
  s.http = 1;
  s.md_ws = 2;
  s.api_ws = 3;
  s.user_subs = 4;
  s.orders = 5;
  s.rejects = 6;
  s.cancels = 7;
  s.replaces = 8;
  s.fills = 9;
  s.open = 10;
  s.trades = 11;
  s.depth_diffs = 12;
  s.tickers = 13;
  s.snapshots = 14;
  s.rest = 15;
  s.ws_api = 16;
  s.rate_limited = 17;
  s.bad_signatures = 18;
  s.timestamp_refusals = 2;
  s.ws_queued = 4'194'304;
  s.position = -150'000'000;
  s.fees = 1;
  s.pnl = INT64_MIN;
  s.bid = 6'000'000'000'000;
  s.ask = 6'000'003'000'000;
  EXPECT_EQ(format_stats("stats", s),
            "[sim] stats uptime=5s http=1 md_ws=2 api_ws=3 user_subs=4 orders=5 rejects=6 cancels=7 "
            "replaces=8 fills=9 open=10 trades=11 depth_diffs=12 tickers=13 snapshots=14 rest=15 ws_api=16 "
            "rate_limited=17 auth_errors=20 ws_queued=4194304 position=-1.5 fees=0.00000001 pnl=-92233720368.54775808 "
            "bid=60000 ask=60000.03\n");
}

TEST(StatsLine, PositionsUnderTheirSymbolsWithSeveralInstruments) {
  struct Case {
    std::vector<std::string> symbols;
    std::vector<int64_t> positions;
    const char* amounts;  // from " position=" to the end
  } const cases[] = {
      // One instrument (or none listed): the first instrument's position, unlabelled.
      {{}, {}, " position=-1.5 fees=2 pnl=-3 bid=0 ask=0\n"},
      {{"BTCUSDT"}, {-150'000'000}, " position=-1.5 fees=2 pnl=-3 bid=0 ask=0\n"},
      {{"BTCUSDT", "ETHUSDT"},
       {-150'000'000, 1},
       " position=BTCUSDT:-1.5,ETHUSDT:0.00000001 fees=2 pnl=-3 bid=0 ask=0\n"},
      {{"BTCUSDT", "ETHUSDT", "SOLUSDT"},
       {0, 250'000'000, -700'000'000},
       " position=BTCUSDT:0,ETHUSDT:2.5,SOLUSDT:-7 fees=2 pnl=-3 bid=0 ask=0\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.amounts);
    server::SimServerStats s;
    s.position = -150'000'000;
    s.fees = 200'000'000;
    s.pnl = -300'000'000;
    s.symbols = k.symbols;
    s.positions = k.positions;
    const std::string line = format_stats("final", s);
    ASSERT_TRUE(line.starts_with("[sim] final uptime=0s http=0 ")) << line;
    const std::size_t at = line.find(" position=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at), k.amounts);
  }
}

}  // namespace
}  // namespace quovix::sim
