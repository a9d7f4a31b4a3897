// The USD-M blocking guards against a loopback REST server: the kill switch's DELETE
// allOpenOrders per symbol, and the countdown disarmed with countdownTime 0 when the venue
// disconnects with an armed countdown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/venues/orders/order_command.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"
#include "venues/binance_usdm/usdm_kill_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using ::quovix::test::FakeRequest;

std::vector<FakeRequest> requests_to(const FakeHttpServer& server, const std::string& path) {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : server.requests()) {
    if (path_of(r.target) == path) out.push_back(r);
  }
  return out;
}

TEST(UsdmKillSwitch, DeletesAllOpenOrdersOfEverySymbol) {
  struct Case {
    const char* what;
    std::vector<FakeReply> replies;  // in symbol order
    bool result;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"all cancelled",
       {json_reply(R"({"code":200,"msg":"The operation of cancel all open order is done."})")},
       true,
       {"um: kill-switch cancel-all for BTCUSDT ok", "um: kill-switch cancel-all for ETHUSDT ok",
        "um: kill-switch cancel-all for BNBUSDT ok"}},
      {"one refused",
       {json_reply("{}"), json_reply(R"({"code":-1102,"msg":"bad"})", 400), json_reply("{}")},
       false,
       {"um: kill-switch cancel-all for BTCUSDT ok",
        "um: kill-switch cancel-all for ETHUSDT failed: status=400",
        "um: kill-switch cancel-all for BNBUSDT ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("DELETE", kAllOpenTarget, c.replies);
    GuardRig g({"BTCUSDT", "ETHUSDT", "BNBUSDT"}, {}, true, server.url());
    (void)drain_log();
    EXPECT_EQ(g.venue->cancel_all(), c.result);
    const auto sent = requests_to(server, kAllOpenTarget);
    ASSERT_EQ(sent.size(), 3u);
    const char* symbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sent[i].method, "DELETE");
      EXPECT_EQ(fixed_part(sent[i].target),
                std::string(kAllOpenTarget) + "?recvWindow=3000&symbol=" + symbols[i]);
      EXPECT_TRUE(hmac_signed(sent[i].target, kSecret)) << sent[i].target;
      EXPECT_NE(sent[i].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
    }
    const std::string log = drain_log();
    for (const char* line : c.lines) EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    EXPECT_TRUE(g.sent.empty());  // nothing went the REST channel's way
  }
}

// The stop runs the kill switch twice, a pause apart. The second sweep goes out only when
// an order command was taken shortly before the first (it may have reached the venue after
// it) or when the first one failed.
TEST(UsdmKillSwitch, ARepeatedSweepCancelsEachSymbolOnceUnlessAnOrderMayBeUnderWay) {
  struct Case {
    const char* what;
    bool order_before;
    std::vector<FakeReply> replies;
    std::size_t requests;  // DELETEs after both calls
  };
  const Case cases[] = {
      {"nothing sent", false, {json_reply("{}")}, 2},
      {"an order just before the stop", true, {json_reply("{}")}, 4},
      {"the first sweep failed", false, {json_reply(R"({"code":-1102,"msg":"bad"})", 400),
                                         json_reply("{}"), json_reply("{}")}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("DELETE", kAllOpenTarget, c.replies);
    GuardRig g({"BTCUSDT", "ETHUSDT"}, {}, true, server.url());
    if (c.order_before) {
      NewOrderCommand n{};
      n.head.length = kNewOrderBytes;
      n.head.type = kTypeNewOrder;
      n.head.version = 1;
      n.client_id = 7;
      n.price = 30000 * kE8;
      n.qty = kE8 / 1000;
      const OrderCommand* one[] = {reinterpret_cast<const OrderCommand*>(&n)};
      g.venue->send_commands(one, 1);
    }
    (void)drain_log();
    (void)g.venue->cancel_all();
    EXPECT_TRUE(g.venue->cancel_all());
    EXPECT_EQ(requests_to(server, kAllOpenTarget).size(), c.requests);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "um: kill-switch cancel-all: no order since the last one; not repeated"),
              c.requests == 2 ? 1u : 0u)
        << log;
  }
}

TEST(UsdmKillSwitch, AVenueThatSendsNoOrdersHasNothingToCancel) {
  FakeHttpServer server;
  GuardRig g({"BTCUSDT"}, {}, false, server.url());
  EXPECT_TRUE(g.venue->cancel_all());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(UsdmKillSwitch, DisconnectDisarmsTheCountdownOnlyWhenARoundWasQueued) {
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "armed" : "never armed");
    FakeHttpServer server;
    server.on("POST", kCountdownTarget, json_reply(R"({"symbol":"BTCUSDT","countdownTime":"0"})"));
    GuardRig g({"BTCUSDT", "ETHUSDT"}, {{"dead_mans_switch_ms", "5000"}}, true, server.url());
    if (!armed) g.accept = false;
    g.venue->tick(kT0);
    auto round = g.take(kCountdownTarget);
    ASSERT_EQ(round.size(), armed ? 2u : 0u);
    ASSERT_EQ(g.venue->countdown_armed(), armed);
    const uint32_t rounds = g.venue->countdown_round();
    (void)drain_log();
    g.venue->disconnect();
    const auto sent = requests_to(server, kCountdownTarget);
    ASSERT_EQ(sent.size(), armed ? 2u : 0u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].method, "POST");
      EXPECT_EQ(fixed_part(sent[i].target),
                std::string(kCountdownTarget) + "?countdownTime=0&recvWindow=3000&symbol=" +
                    (i == 0 ? "BTCUSDT" : "ETHUSDT"));
      EXPECT_TRUE(hmac_signed(sent[i].target, kSecret));
      EXPECT_NE(sent[i].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
    }
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "um: stopping countdownCancelAll for BTCUSDT ok"), armed ? 1u : 0u);
    EXPECT_EQ(count_of(log, "um: stopping countdownCancelAll for ETHUSDT ok"), armed ? 1u : 0u);
    // Reset: a new round count, and a 2xx of the old session's round confirms nothing.
    EXPECT_FALSE(g.venue->countdown_armed());
    EXPECT_EQ(g.venue->countdown_last_send_ns(), 0);
    EXPECT_GT(g.venue->countdown_round(), rounds);
    for (GuardRequest& r : round) r.reply(http_response(200, "{}"));
    EXPECT_EQ(g.venue->countdown_confirmed_ns(0), 0);
    EXPECT_EQ(g.venue->countdown_first_send_ns(0), 0);
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
