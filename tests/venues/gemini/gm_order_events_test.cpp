// The Gemini order socket's frames and states on the venue thread without a peer: order
// updates published once and kept in step with the shadows, streamed balances, refused
// requests turned into reject and cancel-reject events with the error policy, an order.place
// answered 5xx left to a reconcile, a full ring asking one, and the link states.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gm_trading_rig.hpp"
#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::gemini::test {
namespace {

using ::quovix::test::count_of;

class GmOrderEvents : public GmTradingRig {
 protected:
  void SetUp() override {
    make();
    order_live();
  }
  static std::string update(uint64_t id, std::string_view status, std::string_view extra) {
    return R"({"e":"orderUpdate","E":1700000000000000000,"c":")" + cloid(id) +
           R"(","i":"77","X":")" + std::string(status) + R"(")" + std::string(extra) + "}";
  }
};

TEST_F(GmOrderEvents, AckFillsTheVenueIdAndTakesTheShadowsInstrument) {
  send(limit(40, 0, 100 * kGtrE8, kGtrE8, perp));
  wire.written.clear();
  order_frame(update(40, "NEW", ""));  // no "s"
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 40u);
  EXPECT_EQ(ev[0].instrument, perp);
  EXPECT_EQ(ev[0].venue_id, "77");
  EXPECT_EQ(venue->shadows().find(40)->venue_id(), "77");
  EXPECT_EQ(venue->order_counters().events_posted, 1u);
}

TEST_F(GmOrderEvents, FillTakesTheShadowsSideAndTheLastOneErasesIt) {
  send(limit(41, 0));  // a buy
  order_frame(update(
      41, "PARTIALLY_FILLED",
      R"(,"s":"BTCUSD","S":"SELL","Z":"0.4","L":"100","t":"t1","q":"1","z":"0.6","m":true)"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 9);
  EXPECT_EQ(ev[0].bytes[200], 0);  // the shadow's buy, not the frame's SELL
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), 168), 40'000'000);
  ASSERT_NE(venue->shadows().find(41), nullptr);
  // Cut short: malformed, nothing published, the shadow kept.
  const std::string whole = update(41, "FILLED", R"(,"Z":"0.6","L":"100","t":"t2","z":"0")");
  order_frame(std::string_view(whole).substr(0, whole.size() - 8));
  EXPECT_TRUE(events().empty());
  ASSERT_NE(venue->shadows().find(41), nullptr);
  order_frame(update(41, "FILLED",
                     R"(,"s":"BTCUSD","S":"SELL","Z":"0.6","L":"100","t":"t2","q":"1","z":"0")"));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 9);
  EXPECT_EQ(venue->shadows().find(41), nullptr);
  EXPECT_NE(log().find("gm: malformed order frame"), std::string::npos);
}

TEST_F(GmOrderEvents, CancelsAndRejectsEraseTheShadowAndAnUnknownRejectIsDropped) {
  struct Case {
    const char* name;
    const char* status;
    const char* extra;
    int type;  // 0: nothing published
    bool known;
  };
  const std::vector<Case> cases = {
      {"requested cancel", "CANCELED", R"(,"r":"Requested","Z":"0")", 7, true},
      {"cancel without reason", "CANCELED", "", 7, true},
      {"self cross", "CANCELED", R"(,"r":"SelfCrossPrevented")", 10, true},
      {"reject", "REJECTED", R"(,"r":"InsufficientFunds")", 6, true},
      {"reject of no shadow", "REJECTED", R"(,"r":"InsufficientFunds")", 0, false},
  };
  uint64_t id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    if (c.known) send(limit(id));
    (void)events();
    order_frame(update(id, c.status, c.extra));
    const auto ev = events();
    if (c.type == 0) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].client, id);
    EXPECT_EQ(ev[0].instrument, btc);  // from the shadow: the frame has no "s"
    EXPECT_EQ(venue->shadows().find(id), nullptr);
  }
}

TEST_F(GmOrderEvents, BalancesOfTradedAssetsArePublishedAndAFullListAsksARound) {
  std::vector<std::string> posted;
  venue->set_rest_sender_for_test([&posted](const RestRequest& request, GeminiVenue::RestReply) {
    posted.push_back(request.target);
    return true;
  });
  venue->set_connected_for_test(true);
  venue->reconcile_driver().set_enabled(true);
  order_frame(R"({"e":"balanceUpdate","E":1700000000000000000,"u":1700000000000500001,"B":[)"
              R"({"a":"usd","f":"90","c":"100"},{"a":"DOGE","f":"1","c":"1"},)"
              R"({"a":"BTC","f":"2","c":"2"}]})");
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 28);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[0].bytes.data() + 104), ev[0].bytes[112]),
            "USD");
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), 64), 90 * kGtrE8);
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), 72), 10 * kGtrE8);
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), 32), 1700000000001000000);  // rounded up to the ms
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[1].bytes.data() + 104), ev[1].bytes[112]),
            "BTC");
  EXPECT_TRUE(posted.empty());
  // 33 entries: the 32 held are published, and the rest is asked for over REST.
  std::string list = R"({"e":"balanceUpdate","E":1700000000000000000,"B":[)";
  for (int i = 0; i < 33; ++i)
    list += std::string(i ? "," : "") + R"({"a":"GUSD","f":"1","c":"1"})";
  order_frame(list + "]}");
  EXPECT_EQ(events().size(), 32u);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "/v1/balances"), 1);
}

TEST_F(GmOrderEvents, AnEventTheRingRefusesAsksAReconcileAndIsNotCounted) {
  send(limit(60));
  (void)events();
  (void)fill_event_ring(128, 13);
  const uint64_t asks = venue->order_counters().reconcile_asks;
  order_frame(update(60, "NEW", ""));
  EXPECT_EQ(venue->order_counters().events_posted, 0u);
  EXPECT_EQ(venue->order_counters().events_refused, 1u);
  EXPECT_EQ(venue->order_counters().reconcile_asks, asks + 1);
  EXPECT_NE(log().find("not published; asking a reconcile"), std::string::npos);
}

TEST_F(GmOrderEvents, RefusedRequestsBecomeRejectsAndFeedTheErrorPolicy) {
  // order.place refused for a price: a reject, the shadow gone.
  send(limit(70));
  order_frame(
      R"({"id":"nqv000000000046","status":400,"error":{"code":-1013,"msg":"InvalidPrice"}})");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].venue_code, -1013);
  EXPECT_EQ(ev[0].text, "InvalidPrice");
  EXPECT_EQ(venue->shadows().find(70), nullptr);
  // Throttled: the rate-limit reason and a pause of the limiter.
  send(limit(71));
  const uint64_t penalties = venue->rate().penalties;
  order_frame(
      R"({"id":"nqv000000000047","status":429,"error":{"code":-1003,"msg":"Too many requests"}})");
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, static_cast<int>(RejectReason::VenueRateLimit));
  EXPECT_GT(venue->rate().penalties, penalties);
  // The pause would refuse what follows locally: a fresh venue.
  make();
  order_live();
  // An unknown message with code -1002: fatal.
  send(limit(72));
  order_frame(R"({"id":"nqv000000000048","status":401,"error":{"code":-1002,"msg":"nope"}})");
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[1].type, 13);  // the venue's kill request
  EXPECT_TRUE(venue->fatal());
  // A cancel answered with a message and a code the venue does not document: no proof it
  // was refused, so no cancel reject; a reconcile tells (on a venue that is not fatal).
  make();
  order_live();
  place_acked(73, "7300");
  const uint64_t asks = venue->order_counters().reconcile_asks;
  (void)log();
  order_frame(R"({"id":"cqv000000000049","status":400,"error":{"code":7,"msg":"odd"}})");
  ev = events();
  EXPECT_TRUE(ev.empty());
  EXPECT_NE(log().find("cancel of order qv000000000049 outcome unknown (order.cancel answered 400, "
                       "code 7)"),
            std::string::npos);
  EXPECT_GT(venue->order_counters().reconcile_asks, asks);
  EXPECT_NE(venue->shadows().find(73), nullptr);  // the order may still work
}

// order.place or order.cancel answered with a server error: the venue may have carried it
// out, so no event, the shadow stays, a WARN and a round.
TEST_F(GmOrderEvents, PlaceOrCancelAnsweredFiveHundredKeepsTheShadowAndAsksAReconcile) {
  for (const bool is_cancel : {false, true}) {
    SCOPED_TRACE(is_cancel ? "cancel" : "place");
    make();
    order_live();
    if (is_cancel) {
      place_acked(80, "8000");
      send(cancel(80));
    } else {
      send(limit(80));
    }
    (void)events();
    (void)log();
    const uint64_t asks = venue->order_counters().reconcile_asks;
    order_frame(std::string(R"({"id":")") + (is_cancel ? "c" : "n") +
                R"(qv000000000050","status":503,"error":{"code":-1000,"msg":"busy"}})");
    EXPECT_TRUE(events().empty());
    EXPECT_NE(venue->shadows().find(80), nullptr);
    EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
    EXPECT_EQ(venue->order_counters().reconcile_asks, asks + 1);
    EXPECT_NE(log().find(is_cancel ? "gm: cancel of order qv000000000050 outcome unknown "
                                     "(order.cancel answered 503); asking the venue to reconcile"
                                   : "gm: order qv000000000050 outcome unknown (order.place "
                                     "answered 503); asking the venue to reconcile"),
              std::string::npos);
  }
}

TEST_F(GmOrderEvents, PlaceReplyNamesTheOrderAndReleasesAWaitingCancel) {
  send(limit(90));
  send(cancel(90));
  ASSERT_EQ(wire.written.size(), 1u);
  order_frame(
      R"({"id":"nqv00000000005a","status":200,"result":{"orderId":"4242","status":"NEW"}})");
  EXPECT_EQ(venue->shadows().find(90)->venue_id(), "4242");
  ASSERT_EQ(wire.written.size(), 2u);
  EXPECT_EQ(wire.written[1],
            R"({"id":"cqv00000000005a","method":"order.cancel","params":{"orderId":"4242"}})");
  EXPECT_TRUE(events().empty());
}

TEST_F(GmOrderEvents, LinkStatesPublishLiveOnceAndALossCancelsTheSession) {
  make();
  std::vector<std::string> posted;
  venue->set_rest_sender_for_test([&posted](const RestRequest& request, GeminiVenue::RestReply) {
    posted.push_back(request.target);
    return true;
  });
  venue->set_connected_for_test(true);
  for (uint8_t s : {1, 2, 3, 4, 5}) venue->on_order_state(s);
  EXPECT_EQ(venue->order_link(), 1);
  venue->on_order_state(7);
  auto ev = events();
  EXPECT_EQ(private_links(ev), std::vector<int>{2});
  EXPECT_NE(log().find("gm: order channel -> Live"), std::string::npos);
  EXPECT_TRUE(venue->order_live_once());
  // Stale and fresh again: nothing published.
  venue->on_order_state(8);
  EXPECT_EQ(venue->order_link(), 3);
  EXPECT_EQ(venue->read_status().order_state, 0);  // staged only at publish
  EXPECT_EQ(status().order_state, 2);
  venue->on_order_state(7);
  EXPECT_TRUE(events().empty());
  // A marked order and the balances stream, then the loss.
  order_frame(R"({"id":"balances","status":200})");
  EXPECT_TRUE(venue->balances_streamed());
  send(limit(95));
  venue->on_order_state(10);
  ev = events();
  EXPECT_EQ(private_links(ev), std::vector<int>{0});
  EXPECT_FALSE(venue->balances_streamed());
  for (uint64_t i = 0; i < venue->marks().count; ++i) EXPECT_EQ(venue->marks().at(i).answered, 1);
  const std::string text = log();
  EXPECT_NE(text.find("gm: order channel lost"), std::string::npos);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "/v1/order/cancel/session"), 1);
  venue->on_order_state(1);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->order_link(), 1);
}

// A fill moves balances the stream may not report: a REST balance round is asked unless
// the balances stream is subscribed and the instrument is not a perpetual.
TEST_F(GmOrderEvents, FillsAskABalanceRoundUnlessTheStreamCarriesIt) {
  struct Case {
    const char* name;
    bool streamed;
    bool perpetual;
    bool round;
  };
  const std::vector<Case> cases = {
      {"spot, not streamed", false, false, true},
      {"spot, streamed", true, false, false},
      {"perpetual, streamed", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    order_live();
    std::vector<std::string> posted;
    venue->set_rest_sender_for_test([&posted](const RestRequest& request, GeminiVenue::RestReply) {
      posted.push_back(request.target);
      return true;
    });
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
    if (c.streamed) order_frame(R"({"id":"balances","status":200})");
    send(limit(45, 0, 100 * kGtrE8, kGtrE8, c.perpetual ? perp : btc));
    order_frame(update(45, "FILLED", R"(,"Z":"1","L":"100","t":"t9","q":"1","z":"0")"));
    ASSERT_EQ(types(events()), std::vector<int>{9});
    EXPECT_EQ(std::count(posted.begin(), posted.end(), "/v1/balances"), c.round ? 1 : 0);
  }
}

// Every reason Gemini documents (https://docs.gemini.com/error-codes; the reasons ccxt
// 4.5.92's gemini table copies where the page was not read, and those the venue's other
// pages add), and the order
// socket's own codes, driven through the order connection's replies to order.place and
// order.cancel, and the reasons through the REST cancel's reply as well, under the HTTP
// status https://developer.gemini.com/error-codes gives each (429 rate limiting, 406
// insufficient funds, 404 unknown entry point or order, 403 missing role, 500 server error,
// 503 maintenance, 400 otherwise); a 5xx leaves the cancel open whatever its reason.
TEST_F(GmOrderEvents, DocumentedErrorTable) {
  enum Outcome { kRefused, kUnknown, kRateLimited, kGone, kFatal, kHardStop };
  struct Row {
    int32_t code;
    const char* msg;
    Outcome outcome;
  };
  const Row rows[] = {
      {-1013, "AuctionNotOpen", kRefused},
      {-1013, "ClientOrderIdTooLong", kRefused},
      {-1013, "ClientOrderIdMustBeString", kRefused},
      {-1013, "ConflictingOptions", kRefused},
      {-1013, "ConflictingAccountName", kRefused},
      {-1013, "EndpointMismatch", kFatal},
      {-1013, "EndpointNotFound", kRefused},
      {-1013, "GTSTradeIDMustBeString", kRefused},
      {-1013, "IneligibleTiming", kRefused},
      {-1013, "InsufficientFunds", kRefused},
      {-1013, "InvalidJson", kRefused},
      {-1013, "InvalidNonce", kRefused},
      {-1013, "InvalidApiKey", kFatal},
      {-1013, "InvalidOrderType", kRefused},
      {-1013, "InvalidPrice", kRefused},
      {-1013, "InvalidQuantity", kRefused},
      {-1013, "InvalidSide", kRefused},
      {-1013, "InvalidSignature", kFatal},
      {-1013, "InvalidSymbol", kRefused},
      {-1013, "InvalidTimestampInPayload", kRefused},
      {-1013, "Maintenance", kRefused},
      {-1013, "MarketNotOpen", kRefused},
      {-1013, "MissingApikeyHeader", kFatal},
      {-1013, "MissingOrderField", kRefused},
      {-1013, "MissingRole", kFatal},
      {-1013, "MissingPayloadHeader", kFatal},
      {-1013, "MissingSignatureHeader", kFatal},
      {-1013, "NoSSL", kFatal},
      {-1013, "OptionsMustBeArray", kRefused},
      {-1013, "OrderNotFound", kGone},
      {-1013, "RateLimit", kRateLimited},
      {-1013, "System", kUnknown},  // "We are experiencing technical issues"
      {-1013, "UnsupportedOption", kRefused},
      // Listed by the venue's newer pages.
      {-1013, "RateLimited", kRateLimited},
      {-1013, "InvalidNonce", kRefused},
      {-1013, "RemoteAddressForbidden", kHardStop},
      {-1013, "ApiKeyIpFilteringFailure", kHardStop},
      {-1013, "AmbiguousAuthentication", kFatal},
      {-1013, "NotGroupApiCompatible", kFatal},
      {-1013, "AccountClosed", kFatal},
      {-1013, "AccountNotOfTypeRequired", kFatal},
      {-1013, "LimitPriceOffTick", kRefused},
      {-1013, "UnknownInstrument", kRefused},
      {-1013, "ExceedsPriceLimits", kRefused},
      {-1013, "MakerOrCancelWouldTake", kRefused},
      {-1013, "DuplicateOrder", kRefused},
      {-1013, "SomeReasonNeverDocumented", kUnknown},
      // The order socket's codes under a message the reasons do not know.
      {-1000, "An unknown error occurred while processing the request.", kUnknown},
      {-1002, "Unauthorized", kFatal},
      {-1003, "Too many requests", kRateLimited},
      {-1999, "Something never documented", kUnknown},
  };
  enum Road { kPlace, kSocketCancel, kRestCancel };
  const auto rest_status = [](std::string_view reason) {
    if (reason == "RateLimit" || reason == "RateLimited") return 429;
    if (reason == "InsufficientFunds") return 406;
    if (reason == "OrderNotFound" || reason == "EndpointNotFound") return 404;
    if (reason == "MissingRole") return 403;
    if (reason == "System") return 500;
    if (reason == "Maintenance") return 503;
    return 400;
  };
  for (const Row& r : rows) {
    for (const Road road : {kPlace, kSocketCancel, kRestCancel}) {
      const bool cancel = road != kPlace;
      SCOPED_TRACE(std::string(r.msg) + (road == kPlace         ? " place"
                                         : road == kSocketCancel ? " cancel"
                                                                 : " REST cancel"));
      if (r.outcome == kGone && !cancel) continue;
      // The socket's own codes have no REST form.
      if (road == kRestCancel && r.code != -1013) continue;
      make();
      order_live();
      GeminiVenue::RestReply cancel_reply;
      venue->set_rest_sender_for_test(
          [&cancel_reply](const RestRequest& request, GeminiVenue::RestReply reply) {
            if (request.target == "/v1/order/cancel") cancel_reply = std::move(reply);
            return true;
          });
      venue->set_connected_for_test(true);
      if (cancel) {
        place_acked(73, "7300");
      } else {
        send(limit(70));
      }
      if (road == kRestCancel) {
        OrderCommandView c;
        c.kind = 1;
        c.instrument = btc;
        c.client_order_id = 73;
        ASSERT_TRUE(venue->send_cancel_rest(c, "7300"));
        ASSERT_TRUE(cancel_reply);
      }
      (void)events();
      (void)log();
      const uint64_t penalties = venue->rate().penalties;
      const uint64_t asks = venue->order_counters().reconcile_asks;
      const uint64_t id = cancel ? 73 : 70;
      const int32_t status = road == kRestCancel ? rest_status(r.msg) : 400;
      const Outcome outcome = status >= 500 ? kUnknown : r.outcome;
      if (road == kRestCancel) {
        const std::string body = std::string(R"({"result":"error","reason":")") + r.msg +
                                 R"(","message":"as documented"})";
        net::HttpResponse reply;
        reply.status = status;
        reply.body = body;
        cancel_reply(reply);
      } else {
        order_frame(std::string(R"({"id":")") + (cancel ? "c" : "n") + cloid(id) +
                    R"(","status":400,"error":{"code":)" + std::to_string(r.code) +
                    R"(,"msg":")" + r.msg + R"("}})");
      }
      std::vector<quovix::test::RigOrderEvent> got = events();
      std::erase_if(got, [](const quovix::test::RigOrderEvent& e) { return e.type < 5 || e.type > 8; });
      const std::string text = log();
      if (outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_NE(venue->shadows().find(id), nullptr);
        EXPECT_EQ(count_of(text, "outcome unknown"), 1u) << text;
        EXPECT_GT(venue->order_counters().reconcile_asks, asks);
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, cancel ? 8 : 6);
        EXPECT_EQ(got[0].client, id);
        EXPECT_EQ(got[0].venue_code, road == kRestCancel ? status : r.code);
        EXPECT_EQ(got[0].text, std::string(r.msg).substr(0, 40));
        EXPECT_EQ(venue->shadows().find(id) != nullptr, cancel);
        EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder), outcome == kGone);
        if (cancel) {
          EXPECT_EQ(got[0].bytes[73], outcome == kGone ? kRejectOutcomeOpen : 0);
        }
        if (outcome == kGone) {
          EXPECT_GT(venue->order_counters().reconcile_asks, asks);
        }
      }
      if (outcome == kRateLimited) {
        EXPECT_GT(venue->rate().penalties, penalties);
      }
      EXPECT_EQ(venue->fatal(), outcome == kFatal);
      EXPECT_EQ(venue->rest_hard_stop(), outcome == kHardStop);
      venue->set_connected_for_test(false);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::gemini::test
