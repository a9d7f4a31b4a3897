// The command interpreter: exact replies, what each command posts, and what a refused
// command leaves behind.

#include <gtest/gtest.h>

#include <string>

#include "control_test_support.hpp"
#include "quovix/live/control_plane.hpp"

namespace quovix::live {
namespace {

using test::RecordingPlane;
using test::u32_at;
using test::u64_at;

struct ReplyCase {
  const char* request;
  const char* reply;
  std::size_t posted;
};

TEST(ControlPlane, RepliesByteForByte) {
  const ReplyCase cases[] = {
      {"", "error empty command; `help` lists them\n", 0},
      {" \n\t\r\n ", "error empty command; `help` lists them\n", 0},
      {"KILL", "error unknown command 'KILL'; `help` lists them\n", 0},
      {"Pull", "error unknown command 'Pull'; `help` lists them\n", 0},
      {"kills", "error unknown command 'kills'; `help` lists them\n", 0},
      {"kill x", "error kill takes no arguments\n", 0},
      {"kill\n", "ok kill queued (quotes pulled, every order cancelled; the position stays)\n", 1},
      // The arguments are read before the scope is judged: the bare symbol is ambiguous.
      {"pull -i BTCUSDT --venue bn",
       "error 'BTCUSDT' is on more than one venue; use --instrument <venue>:<symbol>\n", 0},
      {"pull -i ETHUSDT --venue bn", "error give --instrument or --venue, not both\n", 0},
      {"pull -i bn:BTCUSDT --venue bn", "error give --instrument or --venue, not both\n", 0},
      {"flatten --venue", "error --venue is not a flag of this command\n", 0},
      {"flatten --venue bn", "error --venue is not a flag of this command\n", 0},
      {"pull", "ok pull queued (every instrument)\n", 1},
      {"  pull   --venue okx ", "ok pull queued (venue 1)\n", 1},
      {"resume -i ETHUSDT", "ok resume queued (instrument ETHUSDT)\n", 1},
      {"resume --venue", "error --venue needs a name\n", 0},
      {"pull x", "error unexpected argument 'x'\n", 0},
      {"flatten", "ok flatten queued (every instrument)\n", 1},
      {"flatten -i okx:BTCUSDT --max-slippage-bps 25",
       "ok flatten queued (instrument BTCUSDT)\n", 1},
      {"unkill now", "error unkill takes no arguments\n", 0},
      {"stop now", "error stop takes no arguments\n", 0},
      {"handoff now", "error handoff takes no arguments\n", 0},
      {"limits", "error limits needs at least one key=value\n", 0},
      {"limits max_loss=100 burst=x", "error 'x' is not a whole number >= 0\n", 0},
      {"limits stp=maybe", "error 'maybe' is not true or false\n", 0},
      {"limits underlying..max_net=5",
       "error 'underlying..max_net': expected underlying.<BASE>.max_net\n", 0},
      {"limits underlying.BTC.max=5",
       "error 'underlying.BTC.max': expected underlying.<BASE>.max_net\n", 0},
      {"limits underlying.DOGE.max_net=5",
       "error underlying DOGE has no [risk.underlying] section in this session (add one, "
       "max_net = 0 tracks it without a limit, and restart)\n",
       0},
      {"limits underlying.BTC.max_net=-1", "error '-1' is not a non-negative decimal\n", 0},
      {"limits burst=2147483648",
       "error '2147483648' is not a whole number from 0 to 2147483647\n", 0},
      {"limits max_open_orders=-3", "error '-3' is not a whole number >= 0\n", 0},
      {"limits stale_md_ms=9223372036855",
       "error '9223372036855' is not a whole number of milliseconds from 0 to "
       "9223372036854\n",
       0},
      {"limits stale_md_ms=-1", "error '-1' is not a whole number of milliseconds >= 0\n", 0},
      {"limits max_loss=1e3", "error '1e3' is not a decimal\n", 0},
      {"limits max_order_qty=0.000000001", "error '0.000000001' is not a decimal\n", 0},
      {"limits foo=1",
       "error unknown limit 'foo' (max_order_qty, max_order_notional, max_position, "
       "max_open_orders, price_collar_bps, fat_finger_bps, stale_md_ms, max_loss, "
       "orders_per_sec, burst, stp, max_feed_lag_ms)\n",
       0},
      {"limits burst=5 burst=7", "ok limits queued (2 key(s))\n", 1},
      {"limits -i ETHUSDT stp=on", "ok limits queued (1 key(s))\n", 1},
      {"limits underlying.BTC.max_net=2.5 max_loss=10", "ok limits queued (2 key(s))\n", 2},
      {"param", "error param needs at least one name=value\n", 0},
      {"params --venue bn", "error --venue is not a flag of this command\n", 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.request);
    RecordingPlane r;
    r.plane.underlyings = {{"BTC", 0}, {"ETH", 0}};
    EXPECT_EQ(r.plane.handle(c.request), c.reply);
    EXPECT_EQ(r.posted.size(), c.posted);
  }
}

TEST(ControlPlane, HelpIsTheWholeTextWhateverFollows) {
  RecordingPlane r;
  const std::string help = r.plane.handle("help");
  EXPECT_EQ(help.size(), 1557u);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 20);
  EXPECT_TRUE(help.starts_with("commands (one per datagram; status and help aside, ok or error)\n"));
  EXPECT_TRUE(help.ends_with("\n  help                                     this text\n"));
  EXPECT_EQ(r.plane.handle("help me please"), help);
  EXPECT_TRUE(r.posted.empty());
}

TEST(ControlPlane, MissingCallbacksSayWhatThisSessionCannotDo) {
  ControlPlane plane;  // no callbacks, no instruments, no venues
  const ReplyCase cases[] = {
      {"kill", "error this session has no control ring\n", 0},
      {"pull", "error this session has no control ring\n", 0},
      {"flatten", "error this session has no control ring\n", 0},
      {"limits burst=1", "error this session has no control ring\n", 0},
      {"unkill", "error this session cannot clear its kill switch\n", 0},
      {"stop", "error this session cannot be stopped over the socket\n", 0},
      {"handoff", "error this session cannot hand over\n", 0},
      {"status", "error this session publishes no status\n", 0},
      {"params", "error this session takes no parameter updates\n", 0},
      {"param a=1", "error this session takes no parameter updates\n", 0},
      {"pull -i BTCUSDT", "error this session has no instrument table\n", 0},
      {"pull --venue bn", "error no venue named 'bn'\n", 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(plane.handle(c.request), c.reply);
  }
}

TEST(ControlPlane, ScopedMessagesCarryVenueInstrumentAndArgument) {
  struct Case {
    const char* request;
    uint8_t command;
    uint8_t venue;
    uint32_t instrument;
    int64_t argument;
  };
  const Case cases[] = {
      {"pull", 1, 255, 4294967295u, 0},
      {"pull --venue okx", 1, 1, 4294967295u, 0},
      {"resume -i SOLUSDT", 2, 255, 3, 0},
      {"resume --venue bn --venue okx", 2, 1, 4294967295u, 0},
      {"flatten --max-slippage-bps 40", 9, 255, 4294967295u, 40},
      {"flatten --instrument bn:BTCUSDT", 9, 255, 0, 0},
      {"kill", 3, 255, 4294967295u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RecordingPlane r;
    ASSERT_TRUE(r.plane.handle(c.request).starts_with("ok "));
    ASSERT_EQ(r.posted.size(), 1u);
    const uint8_t* m = r.posted[0].bytes;
    EXPECT_EQ(u32_at(m, 0), 128u);
    EXPECT_EQ(m[4], 13);
    EXPECT_EQ(m[6], c.venue);
    EXPECT_EQ(u32_at(m, 8), c.instrument);
    EXPECT_EQ(m[64], c.command);
    EXPECT_EQ(static_cast<int64_t>(u64_at(m, 72)), c.argument);
  }
}

TEST(ControlPlane, FullRingIsReportedAndNothingChanges) {
  RecordingPlane r;
  r.plane.underlyings = {{"BTC", 7}};
  r.plane.limits.burst = 3;
  r.ring_full = true;
  for (const char* request : {"kill", "pull", "flatten", "limits burst=9",
                              "limits underlying.BTC.max_net=1"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(r.plane.handle(request), "error the control ring is full; try again\n");
  }
  EXPECT_EQ(r.plane.limits.burst, 3);
  EXPECT_EQ(r.plane.underlyings[0].max_net, 7);
}

TEST(ControlPlane, LimitsPostedBeforeAFullRingStayPosted) {
  RecordingPlane r;
  r.plane.underlyings = {{"BTC", 0}, {"ETH", 0}};
  r.refuse_after = 2;  // the limits message and the first underlying fit
  EXPECT_EQ(r.plane.handle("limits underlying.ETH.max_net=3 burst=4 underlying.BTC.max_net=5"),
            "error the control ring is full; try again\n");
  ASSERT_EQ(r.posted.size(), 2u);
  EXPECT_EQ(r.posted[0].command(), 10);
  EXPECT_EQ(r.posted[1].command(), 12);
  EXPECT_EQ(r.posted[1].bytes[65], 1);  // ETH's index
  // The plane's copies follow exactly what reached the ring.
  EXPECT_EQ(r.plane.limits.burst, 4);
  EXPECT_EQ(r.plane.underlyings[1].max_net, 3 * 100'000'000LL);
  EXPECT_EQ(r.plane.underlyings[0].max_net, 0);
}

TEST(ControlPlane, RefusedLimitsLeaveTheCopyAlone) {
  RecordingPlane r;
  r.plane.limits.max_loss = 11;
  r.plane.limits.burst = 2;
  EXPECT_TRUE(r.plane.handle("limits max_loss=100 burst=x").starts_with("error "));
  EXPECT_EQ(r.plane.limits.max_loss, 11);
  EXPECT_EQ(r.plane.limits.burst, 2);
  EXPECT_EQ(r.plane.handle("limits burst=5 burst=7"), "ok limits queued (2 key(s))\n");
  EXPECT_EQ(r.plane.limits.burst, 7);
  EXPECT_EQ(r.plane.limits.max_loss, 11);
}

TEST(ControlPlane, CallbacksAreCalledAndTheirAnswersReplied) {
  RecordingPlane r;
  int stops = 0;
  bool unkill_ok = true;
  std::string refusal = "this session holds no instance lock ([engine] instance_lock = true or "
                        "--standby)";
  uint32_t params_for = 0;
  r.plane.stop = [&] { ++stops; };
  r.plane.unkill = [&] { return unkill_ok; };
  r.plane.handoff = [&] { return refusal; };
  r.plane.control_status = [] { return std::string("state running\nengine x\n"); };
  r.plane.params_text = [&](uint32_t instrument) {
    params_for = instrument;
    return std::string("spread=1.5");
  };
  EXPECT_EQ(r.plane.handle("stop"), "ok stopping (kill switch, cancel-all, shutdown)\n");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(r.plane.handle("unkill"), "ok kill switch cleared\n");
  unkill_ok = false;
  EXPECT_EQ(r.plane.handle("unkill"), "error the control ring is full; try again\n");
  EXPECT_EQ(r.plane.handle("handoff"), "error " + refusal + "\n");
  refusal.clear();
  EXPECT_EQ(r.plane.handle("handoff"),
            "ok handing over (kill switch, cancel-all, shutdown; the instance lock goes "
            "last)\n");
  EXPECT_EQ(r.plane.handle("status --whatever"), "state running\nengine x\n");
  EXPECT_EQ(r.plane.handle("params -i ETHUSDT"), "ok spread=1.5\n");
  EXPECT_EQ(params_for, 1u);
  EXPECT_EQ(r.plane.handle("params"), "ok spread=1.5\n");
  EXPECT_EQ(params_for, 4294967295u);
  EXPECT_TRUE(r.posted.empty());
}

TEST(ControlPlane, ParamBuildsTheRequestAndRepliesWithSeqAndSource) {
  RecordingPlane r;
  ControlPlane::ParamRequest seen;
  ControlPlane::ParamResult answer{"", 7};
  r.plane.forward_param_request = [&](const ControlPlane::ParamRequest& q) {
    seen = q;
    return answer;
  };
  EXPECT_EQ(r.plane.handle("param spread=1.5 expr=a=b --source manual"),
            "ok param queued seq=7 source=manual (every instrument)\n");
  ASSERT_EQ(seen.pairs.size(), 2u);
  EXPECT_EQ(seen.pairs[0], (std::pair<std::string, std::string>{"spread", "1.5"}));
  EXPECT_EQ(seen.pairs[1], (std::pair<std::string, std::string>{"expr", "a=b"}));
  EXPECT_EQ(seen.instrument, 4294967295u);
  EXPECT_EQ(seen.source, "manual");
  answer = {"", 0};
  EXPECT_EQ(r.plane.handle("param -i okx:SOLUSDT size=3"),
            "ok param queued (instrument SOLUSDT)\n");
  EXPECT_EQ(seen.instrument, 3u);
  EXPECT_EQ(seen.source, "");
  answer = {"unknown parameter 'nope'", 0};
  EXPECT_EQ(r.plane.handle("param nope=1"), "error unknown parameter 'nope'\n");
  EXPECT_EQ(r.plane.handle("param =1"), "error '=1' is not name=value\n");
  EXPECT_TRUE(r.posted.empty());
}

}  // namespace
}  // namespace quovix::live
