// Lighter sendtx replies on the venue thread without a peer: acceptances of creates,
// modifies and cancels on both roads, refusals by class (events, nonce query, rate penalty,
// venue fatal), request ids and their slots, unknown outcomes of the REST road, the trade
// link's states with the CancelAll of its loss, and the trade frames that read as nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lt_trading_rig.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "venues/lighter/lt_order_side.hpp"

namespace quovix::venues::lighter::test {
namespace lt_replies_test {

constexpr std::string_view kNonceTarget = "/api/v1/nextNonce?account_index=5&api_key_index=4";

class LtRepliesTest : public LtTradingRig {
 public:
  std::size_t requests_to(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& r : rest) n += r.target == target ? 1 : 0;
    return n;
  }
  std::vector<const ::quovix::test::RigRest*> sendtx_posts() const {
    std::vector<const ::quovix::test::RigRest*> out;
    for (const auto& r : rest) {
      if (r.target == "/api/v1/sendTx") out.push_back(&r);
    }
    return out;
  }
};

TEST_F(LtRepliesTest, AcceptedCreateStampsTheShadowAndAcksOnlyWhenAsked) {
  for (const bool emit : {false, true}) {
    SCOPED_TRACE(emit);
    LighterVenueConfig c = lt_trading_config();
    c.emit_ack_from_response = emit;
    make(std::move(c));
    send(new_order(5));
    mono_ns += 3'000'000;
    ws_reply("1", 200, "", 900);
    const OrderShadow* s = venue->shadows().find(5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->accepted_at, mono_ns);
    EXPECT_EQ(venue->volume_quota(), 900);
    EXPECT_EQ(venue->pending_slot(1).request_id, 0u);
    EXPECT_EQ(venue->order_side().round_trips_ms, std::vector<int64_t>{3});
    const std::vector<LtEvent> ev = events();
    if (!emit) {
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(s->acked, 0);
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 5);
    EXPECT_EQ(ev[0].client, 5u);
    EXPECT_EQ(ev[0].venue_id, "");
    EXPECT_EQ(ev[0].amend, 0);
    EXPECT_EQ(ev[0].venue_ns, 0);
    EXPECT_EQ(s->acked, 1);
    EXPECT_EQ(s->ack_silences, 1);
    EXPECT_EQ(venue->marks().at(0).answered, 1);
    // A second answer finds no slot: nothing more.
    ws_reply("1", 200);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(LtRepliesTest, RefusalsBecomeEventsByClass) {
  struct Case {
    const char* name;
    bool is_cancel;
    int64_t code;
    const char* message;
    int reason;
    std::string text;
    bool penalized;
    bool asks_nonce;
    bool fatal;
  } cases[] = {
      {"429 whatever it says", false, 429, "nonce", 67, "429 nonce", true, false, false},
      {"quota code", false, 23000, "volume quota exceeded", 67, "23000 volume quota exceeded", true,
       false, false},
      {"nonce in any case", false, 21104, "Invalid NONCE", 64, "21104 Invalid NONCE", false, true,
       false},
      {"account not found", false, 21100, "account not found", 64, "21100 account not found", false,
       false, true},
      {"bad signature", true, 21120, "invalid signature", 64, "21120 invalid signature", false,
       false, true},
      // Codes off the list go by their text.
      {"post only", false, 21998, "post-only order would cross", 65,
       "21998 post-only order would cross", false, false, false},
      {"margin", false, 21739, "not enough margin to create the order", 66,
       "21739 not enough margin to create the or", false, false, false},
      {"cancel of an order not active", true, 21715, "given order is not an active order", 68,
       "21715 given order is not an active order", false, false, false},
      {"below minimum", false, 21997, "amount below min", 6, "21997 amount below min", false, false,
       false},
      // https://apidocs.lighter.xyz/docs/troubleshooting: "Batch nonces must be consecutive
      // (21105)"; a code and text the venue does not document are DocumentedErrorTable's.
      {"batch nonces", false, 21105, "batch nonces", 64, "21105 batch nonces", false, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(lt_trading_config());
    send(new_order(5));
    if (c.is_cancel) send(cancel(5));
    (void)events();
    (void)log();
    const std::string id = c.is_cancel ? "2" : "1";
    ws_reply(id, c.code, c.message);
    const std::vector<LtEvent> ev = events();
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.is_cancel ? 8 : 6);
    EXPECT_EQ(ev[0].client, 5u);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].venue_code, c.code);
    EXPECT_EQ(ev[0].text, c.text);
    // A refused cancel leaves the order; a refused create takes its shadow.
    EXPECT_EQ(has_shadow(5), c.is_cancel);
    EXPECT_EQ(venue->rate().penalties, c.penalized ? 1u : 0u);
    EXPECT_EQ(requests_to(kNonceTarget), c.asks_nonce ? 1u : 0u);
    EXPECT_EQ(venue->fatal(), c.fatal);
    EXPECT_EQ(ev.size(), c.fatal ? 2u : 1u);
    EXPECT_NE(log().find("lt: transaction " + id + " (nonce " + (c.is_cancel ? "8" : "7") +
                         ") refused: " + c.text),
              std::string::npos);
  }
}

TEST_F(LtRepliesTest, AFatalRefusalKillsOnceAndRefusesLaterOrders) {
  send_all({new_order(5), new_order(6)});
  (void)events();
  ws_reply("1", 21100, "account not found");
  ws_reply("2", 21100, "account not found");
  std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 64);
  EXPECT_EQ(ev[1].type, 13);
  EXPECT_EQ(ev[1].bytes[kKillCommandAt], kControlKillVenue);
  EXPECT_EQ(ev[1].bytes[kKillReasonAt], static_cast<uint8_t>(KillReason::VenueFatal));
  EXPECT_EQ(ev[2].type, 6);
  EXPECT_NE(log().find("lt: fatal venue error (21100 account not found); order entry disabled"),
            std::string::npos);
  wire.written.clear();
  send_all({new_order(7), replace(8, 5)});
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (const LtEvent& e : ev) {
    EXPECT_EQ(e.type, 6);
    EXPECT_EQ(e.reason, 2);
    EXPECT_EQ(e.text, "venue fatal");
  }
  EXPECT_TRUE(wire.written.empty());
}

TEST_F(LtRepliesTest, ANonceRefusalAsksOnceAndTheAnswerIsInstalled) {
  send_all({new_order(5), new_order(6), new_order(7)});
  ws_reply("1", 21104, "invalid nonce");
  ws_reply("2", 21104, "invalid nonce");
  EXPECT_EQ(requests_to(kNonceTarget), 1u);
  EXPECT_EQ(rest[0].method, "GET");
  EXPECT_EQ(rest[0].headers, "");
  EXPECT_EQ(venue->next_nonce(), kLtFirstNonce + 3);
  (void)log();
  ASSERT_TRUE(answer("/api/v1/nextNonce", 200, R"({"code":200,"nonce":40})"));
  EXPECT_EQ(venue->next_nonce(), 40);
  EXPECT_NE(log().find("lt: next nonce 40 (was 10)"), std::string::npos);
  // The latch is open again; with skip_nonce a smaller answer changes nothing.
  ws_reply("3", 21104, "invalid nonce");
  ASSERT_EQ(requests_to(kNonceTarget), 2u);
  ASSERT_TRUE(answer("/api/v1/nextNonce", 200, R"({"code":200,"nonce":12})"));
  EXPECT_EQ(venue->next_nonce(), 40);
  EXPECT_EQ(log().find("next nonce 12"), std::string::npos);
}

TEST_F(LtRepliesTest, WithoutSkipNonceTheVenuesNonceIsTakenWhateverItIs) {
  LighterVenueConfig c = lt_trading_config();
  c.skip_nonce = false;
  make(std::move(c));
  send(new_order(5));
  ws_reply("1", 21104, "invalid nonce");
  ASSERT_TRUE(answer("/api/v1/nextNonce", 200, R"({"code":200,"nonce":3})"));
  EXPECT_EQ(venue->next_nonce(), 3);
  // A failed query changes nothing and frees the latch.
  send(new_order(6));
  ws_reply("2", 21104, "invalid nonce");
  ASSERT_TRUE(answer("/api/v1/nextNonce", 200, R"(<html>)"));
  EXPECT_EQ(venue->next_nonce(), 4);
  EXPECT_FALSE(venue->order_side().nonce_in_flight);
}

TEST_F(LtRepliesTest, RefusedModifyOfAnAcknowledgedOrderPostsNothing) {
  send(new_order(5));
  OrderShadow* old = venue->shadows().find(5);
  ASSERT_NE(old, nullptr);
  venue->ack_shadow(5, *old, 11);
  send(replace(6, 5));
  venue->ack_shadow(6, *venue->shadows().find(6), 12);
  (void)events();
  ws_reply("2", 21709, "order is inactive");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(has_shadow(6));
  EXPECT_TRUE(has_shadow(5));
  // Not yet acknowledged: the refusal is a reject and only the new shadow goes.
  send(replace(7, 5));
  ws_reply("3", 21709, "order is inactive");
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 7u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_TRUE(has_shadow(5));
  EXPECT_FALSE(has_shadow(7));
}

TEST_F(LtRepliesTest, AcceptedModifyMovesTheOrderToItsNewId) {
  send(new_order(5));
  OrderShadow* old = venue->shadows().find(5);
  old->venue_order_index = 281'474'976'710'700;
  venue->ack_shadow(5, *old, 1);
  send(replace(6, 5));
  // A fill the account stream booked on the old id while the modify was on its way.
  venue->shadows().find(5)->booked_fills = kLtE8 / 20;
  (void)events();
  ws_reply("2", 200);
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 6u);
  EXPECT_EQ(ev[0].amend, 1);
  EXPECT_EQ(ev[0].venue_id, "281474976710700");
  EXPECT_FALSE(has_shadow(5));
  const OrderShadow* s = venue->shadows().find(6);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->acked, 1);
  EXPECT_EQ(s->client_order_index, 5);
  EXPECT_EQ(s->booked_fills, kLtE8 / 20);
  const AliasSlot* a = venue->aliases().find(5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->client_order_id, 6u);
  // Its end removes the alias with it.
  venue->erase_shadow(6);
  EXPECT_EQ(venue->aliases().find(5), nullptr);
}

TEST_F(LtRepliesTest, AcceptedCancelEndsTheOrderOnlyWhileTheAccountStreamIsDown) {
  for (const uint8_t private_link : {0, 1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(private_link));
    make(lt_trading_config());
    venue->set_private_link_for_test(private_link);
    send(new_order(5));
    venue->shadows().find(5)->booked_fills = kLtE8 / 40;
    send(cancel(5));
    ws_reply("2", 200);
    const std::vector<LtEvent> ev = events();
    if (private_link >= 2) {
      EXPECT_TRUE(ev.empty());
      EXPECT_TRUE(has_shadow(5));
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 7);
    EXPECT_EQ(ev[0].client, 5u);
    EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), kCanceledLateQtyAt), kLtE8 / 40);
    EXPECT_FALSE(has_shadow(5));
  }
}

TEST_F(LtRepliesTest, FinishOrderPostsTheEventOfItsEndState) {
  struct Case {
    const char* name;
    uint8_t end_state;
    int type;
    int reason;
    std::string text;
  } cases[] = {
      {"canceled", kEndCanceled, 7, -1, ""},
      {"ended by the venue", kEndByVenue, 10, -1, ""},
      {"refused by the venue", kEndRefused, 6, 65, "ended by the venue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(lt_trading_config());
    send(new_order(5, kLtBtc));
    OrderShadow* s = venue->shadows().find(5);
    s->venue_order_index = -12;
    s->end_state = c.end_state;
    s->end_reason = 65;
    s->venue_filled_at_end = 77;
    s->venue_end_time_us = 1'700'000'000'123'456;
    venue->finish_order(5, *s);
    const std::vector<LtEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].instrument, kLtBtc);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].text, c.text);
    if (c.type != 6) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[0].bytes.data() + kAckVenueIdAt),
                            ev[0].bytes[kAckVenueIdLenAt]),
                "-12");
      EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), kCanceledLateQtyAt), 77);
      EXPECT_EQ(ev[0].venue_ns, 1'700'000'000'123'456'000);
    }
    EXPECT_FALSE(has_shadow(5));
    EXPECT_EQ(venue->marks().at(0).answered, 1);
  }
  // A live shadow is left as it is.
  send(new_order(6));
  venue->finish_order(6, *venue->shadows().find(6));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(6));
}

TEST_F(LtRepliesTest, ARequestIdSharesItsSlotWith1024Others) {
  send(new_order(1));
  for (uint64_t id = 2; id <= 1024; ++id) (void)venue->take_request_id();
  (void)log();
  send(new_order(2));  // request 1025
  EXPECT_NE(log().find("lt: transaction 1 still unanswered when its slot was reused"),
            std::string::npos);
  EXPECT_EQ(venue->trade_counters().reconcile_asks, 1u);
  EXPECT_EQ(venue->pending_slot(1).request_id, 1025u);
  ws_reply("1", 21104, "bad nonce");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->pending_slot(1025).request_id, 1025u);
  ws_reply("1025", 200);
  EXPECT_EQ(venue->pending_slot(1025).request_id, 0u);
}

TEST_F(LtRepliesTest, RestRepliesActAsTheirTradeFrameTwins) {
  LighterVenueConfig c = lt_trading_config();
  c.emit_ack_from_response = true;
  make(std::move(c), false);
  send_all({new_order(5), new_order(6)});
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_TRUE(
      answer("/api/v1/sendTx", 200,
             "\xEF\xBB\xBF{\"code\":200,\"message\":\"ok\",\"volume_quota_remaining\":77}"));
  ASSERT_TRUE(answer("/api/v1/sendTx", 400, R"({"code":21301,"message":"not enough collateral"})"));
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 5u);
  EXPECT_EQ(ev[1].type, 6);
  EXPECT_EQ(ev[1].client, 6u);
  EXPECT_EQ(ev[1].reason, 66);
  EXPECT_EQ(ev[1].text, "21301 not enough collateral");
  EXPECT_EQ(venue->volume_quota(), 77);
  EXPECT_EQ(venue->rest_replies(), 2u);
  EXPECT_EQ(venue->rest_failures(), 0u);
}

TEST_F(LtRepliesTest, ARestSendOfUnknownOutcomeKeepsTheOrderForTheReconcile) {
  struct Case {
    const char* name;
    bool transport;
    const char* body;
    std::string why;
  } cases[] = {
      {"transport failure", true, "", "timeout"},
      {"proxy page", false, "<html>502</html>", "unreadable reply: <html>502</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(lt_trading_config(), false);
    send(new_order(5));
    ASSERT_EQ(rest.size(), 1u);
    (void)log();
    net::HttpResponse r = rig_http(c.transport ? 0 : 502, c.body);
    if (c.transport) {
      r.error = net::NetError::timeout;
      r.error_text = "timeout";
    }
    auto reply = std::move(rest[0].reply);
    reply(r);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(5));
    EXPECT_EQ(venue->marks().at(0).answered, 1);
    EXPECT_EQ(venue->rest_failures(), 1u);
    EXPECT_EQ(venue->trade_counters().unknown_outcomes, 1u);
    EXPECT_EQ(venue->trade_counters().reconcile_asks, 1u);
    EXPECT_NE(
        log().find("lt: order 5 outcome unknown (" + c.why + "); asking the venue to reconcile"),
        std::string::npos);
  }
}

// A modify or a cancel written and then left without a readable answer, or answered with the
// venue's own failure, may have been carried out: every shadow stays, no event, the modify's
// mark is settled, a WARN and a round. Lighter documents no internal-error code for sendTx
// (https://apidocs.lighter.xyz/docs: 200 is success, refusals are 2xxxx codes): a 5xx code in
// the reply, or a 5xx status whose body names no refusal, is the venue's failure.
TEST_F(LtRepliesTest, AModifyOrCancelOfUnknownOutcomeKeepsItsShadowsAndAsksARound) {
  // A transaction the trade link never answers is APendingTransactionIsFreedAtExactlyThirty-
  // Seconds (lt_guard_test.cpp): its shadows stay and a round is asked.
  enum class Road { rest, trade_reply, cut };
  struct Case {
    const char* name;
    Road road;
    int status;        // REST
    const char* body;  // REST; null: the transport failed after the write
    int64_t code;      // trade link reply
    std::string why;   // in the WARN
  } cases[] = {
      {"REST: timed out after the write", Road::rest, 0, nullptr, 0, "timeout"},
      {"REST: 500 with the server's error", Road::rest, 500,
       R"({"code":500,"message":"internal server error"})", 0, "500 internal server error"},
      {"REST: 503 naming no code", Road::rest, 503, R"({"message":"service unavailable"})", 0,
       "HTTP 503"},
      {"REST: 200 that does not read", Road::rest, 200, R"({"code":200,"message":)", 0,
       R"(unreadable reply: {"code":200,"message":)"},
      {"trade link: a 500 code", Road::trade_reply, 0, nullptr, 500, "500 internal server error"},
      {"trade link: batch cut in its flush", Road::cut, 0, nullptr, 0,
       "order batch cut in its flush"},
  };
  for (const bool is_cancel : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(is_cancel ? "cancel, " : "modify, ") + c.name);
      make(lt_trading_config());
      send(new_order(5));
      ws_reply("1", 200);
      if (c.road == Road::rest) venue->set_trade_link_for_test(0);
      (void)events();
      (void)log();
      const uint64_t asks = venue->trade_counters().reconcile_asks;
      if (c.road == Road::cut) wire.next_outcome = kBatchCutInFlush;
      send(is_cancel ? cancel(5) : replace(6, 5));
      switch (c.road) {
        case Road::rest: {
          ASSERT_EQ(sendtx_posts().size(), 1u);
          net::HttpResponse r = rig_http(c.status, c.body != nullptr ? c.body : "");
          if (c.body == nullptr) {
            r.error = net::NetError::timeout;
            r.error_text = "timeout";
          }
          auto reply = std::move(rest.back().reply);
          reply(r);
          break;
        }
        case Road::trade_reply:
          ws_reply("2", c.code, "internal server error");
          break;
        case Road::cut:
          break;
      }
      EXPECT_TRUE(events().empty());
      EXPECT_TRUE(has_shadow(5));
      if (!is_cancel) {
        EXPECT_TRUE(has_shadow(6));
        EXPECT_EQ(venue->marks().at(venue->marks().count - 1).client_order_id, 6u);
        EXPECT_EQ(venue->marks().at(venue->marks().count - 1).answered, 1);
      }
      EXPECT_GT(venue->trade_counters().reconcile_asks, asks);
      const std::string text = log();
      EXPECT_NE(
          text.find(std::string("lt: ") + (is_cancel ? "cancel of order 5" : "modify of order 6") +
                    " outcome unknown (" + c.why + "); asking the venue to reconcile"),
          std::string::npos)
          << text;
    }
  }
}

TEST_F(LtRepliesTest, LosingTheTradeLinkFreesItsSlotsAndCancelsEverythingOverRest) {
  send_all({new_order(1), new_order(2), new_order(3)});
  (void)log();
  venue->on_trade_state(8);  // Stale: nothing yet
  EXPECT_EQ(venue->pending_slot(1).request_id, 1u);
  venue->on_trade_state(10);  // back-off
  EXPECT_EQ(venue->trade_link(), 0);
  const std::string text = log();
  EXPECT_NE(text.find("lt: trade channel lost (3 transaction(s) unanswered)"), std::string::npos);
  EXPECT_EQ(venue->trade_counters().reconcile_asks, 1u);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(venue->pending_slot(id).request_id, 0u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(venue->marks().at(i).answered, 1);
  const auto posts = sendtx_posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto [type, info] = read_form(posts[0]->body);
  EXPECT_EQ(type, 16);
  LtTx tx;
  read_tx(info, tx);
  ASSERT_TRUE(tx.ok);
  EXPECT_EQ(tx.get("TimeInForce"), 0);
  EXPECT_EQ(tx.get("Time"), 0);
  EXPECT_EQ(tx.nonce, kLtFirstNonce + 3);
  // Shadows stay for the reconcile; a later loss without a Live between does nothing.
  EXPECT_TRUE(has_shadow(1));
  venue->on_trade_state(1);
  EXPECT_EQ(sendtx_posts().size(), 1u);
  // A refused CancelAll is logged with its body.
  ASSERT_TRUE(answer("/api/v1/sendTx", 400, R"({"code":21120,"message":"invalid signature"})"));
  EXPECT_NE(log().find(R"(lt: cancel-all failed: {"code":21120,"message":"invalid signature"})"),
            std::string::npos);
}

TEST_F(LtRepliesTest, TheLossCancelsOnlyWhenConfiguredConnectedAndNotDry) {
  struct Case {
    const char* name;
    bool cancel_on_loss;
    bool connected;
    bool rest_road;
    std::size_t posts;
  } cases[] = {
      {"configured", true, true, true, 1},
      {"not configured", false, true, true, 0},
      {"not connected", true, false, true, 0},
      {"no REST channel", true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LighterVenueConfig config = lt_trading_config();
    config.cancel_on_order_channel_loss = c.cancel_on_loss;
    make(std::move(config));
    venue->set_connected_for_test(c.connected);
    if (!c.rest_road) venue->set_rest_sender_for_test({});
    venue->on_trade_state(0);
    EXPECT_EQ(sendtx_posts().size(), c.posts);
  }
}

TEST_F(LtRepliesTest, ALiveTradeLinkDrainsAndARepeatedOneAsksNonceAndRound) {
  make(lt_trading_config(), false);
  push(new_order(1));
  venue->on_trade_state(7);
  EXPECT_EQ(wire.written.size(), 1u);  // the waiting command went on the new link
  EXPECT_EQ(requests_to(kNonceTarget), 0u);
  EXPECT_EQ(venue->trade_counters().reconcile_asks, 0u);
  EXPECT_NE(log().find("lt: trade channel -> Live"), std::string::npos);
  venue->on_trade_state(8);
  venue->on_trade_state(7);  // Stale and back: nothing but a drain
  EXPECT_EQ(requests_to(kNonceTarget), 0u);
  venue->on_trade_state(1);
  venue->on_trade_state(7);
  EXPECT_EQ(requests_to(kNonceTarget), 1u);
  EXPECT_EQ(venue->trade_counters().reconcile_asks, 2u);  // the loss's and the return's
}

TEST_F(LtRepliesTest, TradeFramesThatAnswerNothing) {
  struct Case {
    const char* name;
    std::string frame;
    std::string log_part;
    uint64_t asks;
  } cases[] = {
      {"pong", R"({"type":"pong"})", "", 0},
      {"connected", R"({"session_id":"x","type":"connected"})", "", 0},
      {"error without id", R"({"error":{"code":30000,"message":"Invalid JSON"}})",
       "lt: the venue refused a request: 30000 Invalid JSON", 1},
      {"id that is no number", R"({"type":"jsonapi/sendtx","data":{"id":"x","code":200}})",
       "lt: the venue refused a request: 200 ", 1},
      {"not json", "nope", "lt: unreadable trade frame: nope", 0},
      {"account rows", R"({"type":"update/account_all_orders","orders":{"0":[]}})",
       R"(lt: unreadable trade frame: {"type":"update/account_all_orders")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(lt_trading_config());
    (void)log();
    trade_frame(c.frame);
    const std::string text = log();
    if (c.log_part.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.log_part), std::string::npos) << text;
    }
    EXPECT_EQ(venue->trade_counters().reconcile_asks, c.asks);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(LtRepliesTest, StatusShowsTheOrderSide) {
  send_all({new_order(1), new_order(2, kLtEth, kLtE8, 1), cancel(1), replace(3, 1)});
  const VenueStatus s = status();
  EXPECT_EQ(s.orders, 1);
  EXPECT_EQ(s.cancels, 1);
  EXPECT_EQ(s.replaces, 1);
  EXPECT_EQ(s.order_state, 2);
  venue->set_trade_link_for_test(1);
  EXPECT_EQ(status().order_state, 1);
}

// The codes Lighter documents for sendTx (https://apidocs.lighter.xyz/docs/troubleshooting:
// 21104 "invalid nonce", 21105 batch nonces not consecutive, 21108 "invalid PublicKey,
// please run changePubKey"; the refusals its sendTx answers with, as the loopback exchange
// has them: 20001, 20013, 21100, 21109, 21120, 21714, 23000), and the refusal texts the
// venue answers with, driven through the trade connection's replies to a create and a
// cancel. The whole list is lt_error_table_test.cpp's.
TEST_F(LtRepliesTest, DocumentedErrorTable) {
  enum Outcome { kRefused, kUnknown, kRateLimited, kGone, kFatal, kNonce };
  struct Row {
    int64_t code;
    const char* message;
    Outcome outcome;
  };
  const Row rows[] = {
      {21104, "invalid nonce", kNonce},
      {21105, "batch nonces must be consecutive", kNonce},
      {21108, "invalid PublicKey, please run changePubKey", kFatal},
      {21100, "account not found", kFatal},
      {20013, "invalid auth: token expired", kFatal},
      {20001, "invalid param: BaseAmount", kRefused},
      {21109, "api key not found", kFatal},
      {21116, "withdrawal amount is too small", kRefused},
      {21714, "invalid cancel all time", kRefused},
      {23000, "volume quota exceeded", kRateLimited},
      {429, "too many requests", kRateLimited},
      {21120, "invalid signature", kFatal},
      {21700, "invalid order index", kRefused},
      {21701, "invalid base amount", kRefused},
      {21703, "invalid isAsk", kRefused},
      {21709, "order is inactive", kGone},
      {21600, "given order is not an active limit order", kGone},
      {500, "internal error", kUnknown},
      {503, "service unavailable", kUnknown},
      // Neither code nor text the venue documents: the transaction may have gone through.
      {21999, "something new", kUnknown},
      {1, "nope", kUnknown},
  };
  for (const Row& r : rows) {
    for (const bool cancel_road : {false, true}) {
      SCOPED_TRACE(std::to_string(r.code) + " " + r.message + (cancel_road ? " cancel" : " new"));
      if (r.outcome == kGone && !cancel_road) continue;
      make(lt_trading_config());
      send(new_order(5));
      if (cancel_road) send(cancel(5));
      (void)events();
      (void)log();
      const uint64_t unknown = venue->trade_counters().unknown_outcomes;
      ws_reply(cancel_road ? "2" : "1", r.code, r.message);
      std::vector<LtEvent> got = events();
      std::erase_if(got, [](const LtEvent& e) { return e.type < 5 || e.type > 8; });
      const std::string text = log();
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(has_shadow(5));
        EXPECT_EQ(venue->trade_counters().unknown_outcomes, unknown + 1);
        EXPECT_NE(text.find("outcome unknown"), std::string::npos) << text;
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].type, cancel_road ? 8 : 6);
      EXPECT_EQ(got[0].venue_code, r.code);
      EXPECT_EQ(got[0].text, (std::to_string(r.code) + " " + r.message).substr(0, 40));
      EXPECT_EQ(has_shadow(5), cancel_road);
      EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder),
                r.outcome == kGone);
      if (cancel_road) {
        EXPECT_EQ(got[0].bytes[73], r.outcome == kGone ? kRejectOutcomeOpen : 0);
      }
      EXPECT_EQ(venue->rate().penalties, r.outcome == kRateLimited ? 1u : 0u);
      EXPECT_EQ(requests_to(kNonceTarget), r.outcome == kNonce ? 1u : 0u);
      EXPECT_EQ(venue->fatal(), r.outcome == kFatal);
    }
  }
}

}  // namespace lt_replies_test
}  // namespace quovix::venues::lighter::test
