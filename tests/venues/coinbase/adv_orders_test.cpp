// Coinbase Advanced order entry and order replies: the POST orders body of each order
// type, the local refusals in their order with their texts and codes, the shadow table's
// ceiling, cancels waiting for the venue's order id, the ring drained in batches of 64
// with marks for new orders and replaces only; the replies of POST orders (ack, refusals
// by failure reason and status, the failure policy, and the outcomes the venue left
// unknown, which keep the shadow and ask a reconcile) and of batch_cancel. Requests are
// caught by the test sender, except the loopback ones, which go over a real REST channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/order_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::rig_header;
using ::quovix::test::rig_http;
using ::quovix::test::RigOrderEvent;

constexpr int64_t kAoE8 = ::quovix::test::kRigE8;
constexpr uint32_t kAoBtc = 0;
constexpr uint32_t kAoEth = 1;
constexpr const char* kAoUuid = "8f6a3c1e-0d2b-4c5a-9e7f-1a2b3c4d5e6f";
constexpr const char* kAoKeyName = "organizations/org-1/apiKeys/key-1";
// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout`.
constexpr const char* kAoP256Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIPOhIeSs1G1aiT2cuw11g/8ii0EM+qTQLOpjlykxko4QoAoGCCqGSM49\n"
    "AwEHoUQDQgAEXwQ6hwOebYLP2FACH3ZxDC2HSaGhPagreDYjcoFK9SsrO6zdGtJx\n"
    "DspDMBeOQZcnFUEfVyfSw7N5fTDDmp1FBQ==\n"
    "-----END EC PRIVATE KEY-----\n";

AdvancedVenueConfig ao_config() {
  AdvancedVenueConfig c;
  c.name = "cb";
  c.api_key = kAoKeyName;
  c.api_secret = kAoP256Pem;
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:9/";
  c.ws_private_url = "ws://127.0.0.1:9/";
  c.rest_url = "http://127.0.0.1:9";
  c.orders_per_second = 0;
  return c;
}

std::string ao_success(std::string_view order_id) {
  return std::string(R"({"success":true,"success_response":{"order_id":")") +
         std::string(order_id) + R"(","client_order_id":"x"}})";
}

// A trading venue with BTC-USD (0) and ETH-USD (1), its order requests caught.
class AdvOrdersTest : public ::quovix::test::OrderRig<CoinbaseAdvancedVenue> {
 public:
  void SetUp() override { make(ao_config()); }

  void make(AdvancedVenueConfig config, bool sender = true) {
    reset_rig();
    add("BTC-USD", AssetClass::Spot, kAoE8 / 100, kAoE8 / 1000);
    add("ETH-USD", AssetClass::Spot, kAoE8 / 100, kAoE8 / 1000);
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(config));
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    if (sender) venue->set_rest_sender_for_test(rest_capture());
    settle_rig();
  }
  AdvShadow* shadow(uint64_t id) { return venue->shadows().find(id); }
  // The POST orders requests caught, in order.
  std::vector<const ::quovix::test::RigRest*> posts(std::string_view target) const {
    std::vector<const ::quovix::test::RigRest*> out;
    for (const auto& r : rest) {
      if (r.target == target) out.push_back(&r);
    }
    return out;
  }
  // One order sent and its request answered with status and body.
  void order_answered(uint64_t id, int status, std::string_view body) {
    send(new_order(id));
    ASSERT_TRUE(answer_order(status, body));
  }
  // The oldest unanswered POST orders request answered.
  bool answer_order(int status, std::string_view body) {
    return answer("/api/v3/brokerage/orders", status, body, "client_order_id");
  }
  // A reconcile round was asked since the mark.
  uint64_t rounds() { return venue->reconcile_driver().round(); }
};

TEST_F(AdvOrdersTest, EachOrderTypeHasItsConfiguration) {
  struct Case {
    const char* what;
    uint8_t side, type, tif;
    int64_t price, qty;
    const char* configuration;
  };
  const Case cases[] = {
      {"post-only buy", 0, 2, 0, 30000 * kAoE8, kAoE8 / 2,
       R"("limit_limit_gtc":{"base_size":"0.5","limit_price":"30000","post_only":true})"},
      {"post-only ignores ioc", 1, 2, 1, 30000 * kAoE8, kAoE8 / 2,
       R"("limit_limit_gtc":{"base_size":"0.5","limit_price":"30000","post_only":true})"},
      // https://docs.cloud.coinbase.com/advanced-trade-api/docs/rest-api-orders: "To buy a
      // product, provide a quote_size; to sell, provide a base_size."
      {"market sell with a price", 1, 1, 0, 30000 * kAoE8, 3 * kAoE8 / 4,
       R"("market_market_ioc":{"base_size":"0.75"})"},
      {"limit ioc", 1, 0, 1, 123456789, kAoE8,
       R"("sor_limit_ioc":{"base_size":"1","limit_price":"1.23456789"})"},
      {"limit fok", 0, 0, 2, 2 * kAoE8, 1,
       R"("limit_limit_fok":{"base_size":"0.00000001","limit_price":"2"})"},
      {"limit gtc", 0, 0, 0, 2 * kAoE8, kAoE8,
       R"("limit_limit_gtc":{"base_size":"1","limit_price":"2"})"},
  };
  uint64_t id = 1234;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rest.clear();
    send(new_order(id, kAoBtc, c.price, c.qty, c.side, c.type, c.tif));
    ASSERT_EQ(rest.size(), 1u);
    const std::string want = std::string(R"({"client_order_id":")") +
                             std::string(format_client_order_id(ClientOrderId{id}).view()) +
                             R"(","product_id":"BTC-USD","side":")" +
                             (c.side == 0 ? "BUY" : "SELL") + R"(","order_configuration":{)" +
                             c.configuration + "}}";
    EXPECT_EQ(rest[0].body, want);
    EXPECT_EQ(rest[0].method, "POST");
    EXPECT_EQ(rest[0].target, "/api/v3/brokerage/orders");
    EXPECT_EQ(rig_header(rest[0].headers, "Content-Type"), "application/json");
    EXPECT_EQ(rig_header(rest[0].headers, "Authorization").rfind("Bearer ", 0), 0u);
    ++id;
  }
  // The first case's body, byte for byte.
  rest.clear();
  send(new_order(1234, kAoBtc, 30000 * kAoE8, kAoE8 / 2, 0, 2, 0));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body,
            R"({"client_order_id":"qv0000000004d2","product_id":"BTC-USD","side":"BUY",)"
            R"("order_configuration":{"limit_limit_gtc":{"base_size":"0.5","limit_price":"30000",)"
            R"("post_only":true}}})");
  EXPECT_EQ(venue->order_counters().orders_posted, std::size(cases) + 1);
  EXPECT_TRUE(events().empty());
  const AdvShadow* s = shadow(1234);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->instrument, kAoBtc);
  EXPECT_EQ(s->quantity, kAoE8 / 2);
  EXPECT_EQ(s->mark_seq, venue->marks().last_sequence);
  // Marked as sent over REST, and unanswered until the reply.
  const OrderMark& m = venue->marks().at(venue->marks().count - 1);
  EXPECT_EQ(m.client_order_id, 1234u);
  EXPECT_EQ(m.sent_over_rest, 1);
  EXPECT_EQ(m.answered, 0);
}

// One refusal: the event type, reason and text, and whether a request went out.
struct AoRefusal {
  int type;
  int reason;
  std::string text;
};

TEST_F(AdvOrdersTest, EveryLocalRefusalIsOneEventInTheOrderOfTheChecks) {
  struct Case {
    const char* what;
    void (*setup)(AdvOrdersTest&);
    OrderCommand cmd;
    AoRefusal want;
  };
  const auto dry = [](AdvOrdersTest& t) {
    AdvancedVenueConfig c = ao_config();
    c.dry_run = true;
    t.make(c);
  };
  const auto fatal = [](AdvOrdersTest& t) {
    t.venue->apply_failure_action(RestPolicy::Fatal, 401, "no");
    t.settle_rig();
  };
  const auto no_channel = [](AdvOrdersTest& t) { t.make(ao_config(), false); };
  const auto sent = [](AdvOrdersTest& t) {
    t.send(new_order(7));
    t.venue->shadows().find(7)->ended = 1;
    t.rest.clear();
  };
  const auto limited = [](AdvOrdersTest& t) {
    AdvancedVenueConfig c = ao_config();
    c.orders_per_second = 2;  // the second order of a second passes 0.9 of the window
    t.make(c);
    t.send(new_order(6));
    t.settle_rig();
    t.rest.clear();
  };
  const auto full_queue = [](AdvOrdersTest& t) { t.rest_accepts = false; };
  const auto nothing = [](AdvOrdersTest&) {};
  const Case cases[] = {
      {"dry run new", dry, new_order(9), {6, 2, "dry-run: orders disabled"}},
      {"dry run cancel", dry, cancel(9), {8, 2, "dry-run: orders disabled"}},
      {"fatal new", fatal, new_order(9), {6, 2, "venue fatal"}},
      {"fatal replace", fatal, amend(10, 9), {6, 2, "venue fatal"}},
      {"replace", nothing, amend(10, 9), {6, 64, "replace: not supported (cancel and new)"}},
      {"market buy",
       nothing,
       new_order(9, kAoBtc, 30000 * kAoE8, kAoE8, 0, 1, 0),
       {6, 64, "market buy: sized in quote only"}},
      {"no channel new", no_channel, new_order(9), {6, 64, "no order channel"}},
      {"no channel cancel", no_channel, cancel(9), {8, 64, "no order channel"}},
      {"cancel unknown", nothing, cancel(9), {8, 33, "cancel: order unknown"}},
      {"cancel ended", sent, cancel(7), {8, 68, "cancel: order ended"}},
      {"rate", limited, new_order(9), {6, 67, "local rate limit"}},
      {"no symbol", nothing, new_order(9, 5), {6, 64, "order could not be encoded"}},
      {"instrument past the index",
       nothing,
       new_order(9, 300),
       {6, 64, "order could not be encoded"}},
      {"queue full", full_queue, new_order(9), {6, 36, "rest queue full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(ao_config());
    c.setup(*this);
    const OrderCommand cmd = c.cmd;
    send(cmd);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.want.type);
    EXPECT_EQ(ev[0].reason, c.want.reason);
    EXPECT_EQ(ev[0].text, c.want.text);
    const uint64_t id = cmd.head.type == kTypeReplaceOrder
                            ? reinterpret_cast<const ReplaceCommand&>(cmd).new_client_id
                            : reinterpret_cast<const CancelCommand&>(cmd).client_id;
    EXPECT_EQ(ev[0].client, id);
    EXPECT_TRUE(rest.empty() || !rest_accepts);
    EXPECT_EQ(shadow(9), nullptr);  // nothing refused keeps a shadow
    EXPECT_EQ(venue->order_counters().order_events, 1u);
    // A refused new order or replace has its mark answered; a cancel has none.
    if (c.want.type == 6) {
      bool found = false;
      for (uint64_t i = 0; i < venue->marks().count; ++i) {
        const OrderMark& m = venue->marks().at(i);
        if (m.client_order_id == id) {
          found = true;
          EXPECT_EQ(m.answered, 1);
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(AdvOrdersTest, AFullTableRefusesANewIdButOverwritesAKnownOne) {
  for (uint64_t id = 1; id <= AdvShadowTable::kCeiling; ++id) {
    AdvShadow s;
    s.key = id;
    s.instrument = kAoEth;
    ASSERT_NE(venue->shadows().put(s), nullptr);
  }
  shadow(5)->set_order_id(kAoUuid);
  shadow(5)->cancel_pending = 1;
  send(new_order(AdvShadowTable::kCeiling + 1));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 39);
  EXPECT_EQ(ev[0].text, "order table full");
  EXPECT_TRUE(rest.empty());
  EXPECT_NE(drain_log().find("order table"), std::string::npos);
  // Sent again under a known id: the shadow starts afresh and the order goes.
  send(new_order(5, kAoBtc, kAoE8, 2 * kAoE8, 1));
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(rest.size(), 1u);
  const AdvShadow* s = shadow(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->instrument, kAoBtc);
  EXPECT_EQ(s->side, 1);
  EXPECT_EQ(s->quantity, 2 * kAoE8);
  EXPECT_EQ(s->order_id_len, 0);
  EXPECT_EQ(s->cancel_pending, 0);
  EXPECT_EQ(venue->shadows().size(), AdvShadowTable::kCeiling);
}

TEST_F(AdvOrdersTest, ACancelBeforeTheReplyWaitsForTheVenuesOrderId) {
  send(new_order(21));
  send(cancel(21));
  EXPECT_EQ(rest.size(), 1u);  // nothing more went out
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(shadow(21)->cancel_pending, 1);
  ASSERT_TRUE(answer_order(200, ao_success(kAoUuid)));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].venue_id, kAoUuid);
  const auto cancels = posts("/api/v3/brokerage/orders/batch_cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]->body, std::string(R"({"order_ids":[")") + kAoUuid + "\"]}");
  EXPECT_EQ(rig_header(cancels[0]->headers, "Content-Type"), "application/json");
  EXPECT_EQ(shadow(21)->cancel_pending, 0);
  EXPECT_EQ(shadow(21)->order_id_view(), kAoUuid);
  EXPECT_EQ(venue->order_ids().find(kAoUuid), 21u);
  // A second cancel while the first is out sends another.
  send(cancel(21));
  EXPECT_EQ(posts("/api/v3/brokerage/orders/batch_cancel").size(), 2u);
  EXPECT_EQ(venue->order_counters().cancels_posted, 2u);

  // Refused instead: the reject, the shadow gone and no cancel ever.
  send(new_order(22));
  send(cancel(22));
  ASSERT_TRUE(answer_order(
      200,
      R"({"success":false,"error_response":{"new_order_failure_reason":"INSUFFICIENT_FUNDS","message":"m"}})"));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(shadow(22), nullptr);
  EXPECT_EQ(posts("/api/v3/brokerage/orders/batch_cancel").size(), 2u);

  // After the fatal action a known order's cancel still goes; a cancel that cannot be
  // queued is refused as a cancel.
  venue->apply_failure_action(RestPolicy::Fatal, 403, "x");
  settle_rig();
  send(cancel(21));
  EXPECT_EQ(posts("/api/v3/brokerage/orders/batch_cancel").size(), 3u);
  rest_accepts = false;
  send(cancel(21));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].reason, 36);
  EXPECT_EQ(ev[0].text, "rest queue full");
}

TEST_F(AdvOrdersTest, TheRingIsDrainedInBatchesOf64AndOnlyNewAndReplaceMark) {
  expect_ring_drained_in_batches_of_64(*this);
  if (HasFatalFailure()) return;

  make(ao_config());
  venue->reconcile_driver().set_enabled(true);
  const uint64_t before = rounds();
  const uint64_t marks_before = venue->marks().last_sequence;
  push(new_order(31));
  push(cancel(31));
  push(amend(32, 31));
  push(::quovix::venues::test::reconcile_request());
  OrderCommand odd = new_order(33);
  odd.head.type = 40;  // no command of this venue
  push(odd);
  venue->drain_commands();
  EXPECT_EQ(venue->marks().last_sequence, marks_before + 2);
  EXPECT_EQ(venue->order_counters().skipped_commands, 1u);
  EXPECT_GT(rounds(), before);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);  // the replace's refusal; the cancel waits for the id
  EXPECT_EQ(ev[0].client, 32u);
  EXPECT_EQ(shadow(31)->cancel_pending, 1);
}

// A reply to order 41 and what it left.
struct AoReplyCase {
  const char* what;
  int status;
  std::string body;
  net::NetError error;
  int type;  // 0: no event
  int reason;
  std::string text;
  bool shadow_kept;
  bool reconcile;
  uint64_t penalties;
  bool fatal;
  const char* log;  // "" nothing of the venue's
};

TEST_F(AdvOrdersTest, EachReplyBecomesItsEventOrAReconcile) {
  using net::NetError;
  const std::string long_id(44, 'a');
  const AoReplyCase cases[] = {
      {"success", 200, ao_success(kAoUuid), NetError::none, 5, -1, "", true, false, 0, false, ""},
      {"long id", 200, ao_success(long_id), NetError::none, 5, -1, "", true, false, 0, false, ""},
      {"insufficient", 200,
       R"({"success":false,"error_response":{"new_order_failure_reason":"INSUFFICIENT_FUNDS","message":"m"}})",
       NetError::none, 6, 66, "INSUFFICIENT_FUNDS", false, false, 0, false, ""},
      {"geofence", 200, R"({"success":false,"error_response":{"error":"GEOFENCING_RESTRICTION"}})",
       NetError::none, 6, 64, "GEOFENCING_RESTRICTION", false, false, 0, true,
       "cb: fatal venue error (200 GEOFENCING_RESTRICTION); order entry disabled"},
      {"preview reason", 200,
       R"({"success":false,"error_response":{"new_order_failure_reason":"UNKNOWN_FAILURE_REASON","preview_failure_reason":"PREVIEW_INVALID_SIZE_PRECISION","message":"m","error_details":"too fine"}})",
       NetError::none, 6, 5, "PREVIEW_INVALID_SIZE_PRECISION", false, false, 0, false,
       "cb: venue rejected a precision/filter rule (200 PREVIEW_INVALID_SIZE_PRECISION)"},
      // The venue's "unknown" and a reason it does not document: the order may work.
      {"unknown reason", 200,
       R"({"success":false,"error_response":{"new_order_failure_reason":"UNKNOWN_FAILURE_REASON","message":"who knows"}})",
       NetError::none, 0, -1, "", true, true, 0, false,
       "cb: order qv000000000029 outcome unknown (orders: UNKNOWN_FAILURE_REASON who knows)"},
      {"no reason", 200, R"({"success":false,"error_response":{"message":"only words"}})",
       NetError::none, 6, 64, "only words", false, false, 0, false,
       "cb: order refused:  only words"},
      {"new reason", 200,
       R"({"success":false,"error_response":{"new_order_failure_reason":"SOMETHING_NEW"}})",
       NetError::none, 0, -1, "", true, true, 0, false, "outcome unknown (orders: SOMETHING_NEW )"},
      {"commander refused", 200,
       R"({"success":false,"error_response":{"new_order_failure_reason":"COMMANDER_REJECTED_NEW_ORDER"}})",
       NetError::none, 6, 64, "COMMANDER_REJECTED_NEW_ORDER", false, false, 0, false, ""},
      {"rate limit words", 400, R"({"error":"INVALID_ARGUMENT","message":"RATE LIMIT exceeded"})",
       NetError::none, 6, 67, "RATE LIMIT exceeded", false, false, 1, false,
       "cb: rate limited (400 RATE LIMIT exceeded); cooling down 1000 ms"},
      {"401", 401, R"({"error":"unauthorized","message":"bad token"})", NetError::none, 6, 64,
       "bad token", false, false, 0, true, "cb: fatal venue error (401 bad token)"},
      {"404", 404, R"({"error":"NOT_FOUND"})", NetError::none, 6, 68, "NOT_FOUND", false, false, 0,
       false, ""},
      // A status the venue does not document: the order may be working.
      {"408", 408, R"({"message":"request timeout"})", NetError::none, 0, -1, "", true, true, 0,
       false,
       "cb: order qv000000000029 outcome unknown (status=408 request timeout); asking the venue "
       "to reconcile"},
      {"409", 409, R"({"error":"CONFLICT","message":"conflict"})", NetError::none, 0, -1, "", true,
       true, 0, false, "outcome unknown (status=409 conflict)"},
      {"499", 499, "", NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (status=499)"},
      {"418", 418, "teapot", NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (status=418"},
      {"503", 503, R"({"message":"busy"})", NetError::none, 0, -1, "", true, true, 1, false,
       "cb: order qv000000000029 outcome unknown (status=503 busy); asking the venue to reconcile"},
      {"html 502", 502, "<html><body>Bad Gateway</body></html>", NetError::none, 0, -1, "", true,
       true, 1, false, "outcome unknown (status=502)"},
      {"timeout", 0, "", NetError::timeout, 0, -1, "", true, true, 0, false,
       "outcome unknown (POST orders: timeout)"},
      {"success as a string", 200, R"({"success":"true","success_response":{"order_id":"x"}})",
       NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (orders: unexpected reply)"},
      {"no success_response", 200, R"({"success":true})", NetError::none, 0, -1, "", true, true, 0,
       false, "outcome unknown (orders: success without success_response)"},
      {"no order_id", 200, R"({"success":true,"success_response":{"order_id":""}})", NetError::none,
       0, -1, "", true, true, 0, false, "outcome unknown (orders: success without order_id)"},
      {"invalid JSON", 201, R"({"success":tru)", NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (orders: invalid JSON)"},
  };
  for (const AoReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    make(ao_config());
    venue->reconcile_driver().set_enabled(true);
    const uint64_t before = rounds();
    send(new_order(41));
    net::HttpResponse r = rig_http(c.status, c.body);
    r.error = c.error;
    ASSERT_EQ(rest.size(), 1u);
    auto reply = std::move(rest[0].reply);
    reply(r);
    const auto ev = events();
    std::vector<int> kills;
    std::vector<RigOrderEvent> order_events;
    for (const auto& e : ev) {
      if (e.type == 13) {
        kills.push_back(e.bytes[kKillReasonAt]);
      } else {
        order_events.push_back(e);
      }
    }
    if (c.type == 0) {
      EXPECT_TRUE(order_events.empty());
      EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
    } else {
      ASSERT_EQ(order_events.size(), 1u);
      EXPECT_EQ(order_events[0].type, c.type);
      EXPECT_EQ(order_events[0].client, 41u);
      EXPECT_EQ(order_events[0].instrument, kAoBtc);
      if (c.type == 6) {
        EXPECT_EQ(order_events[0].reason, c.reason);
        EXPECT_EQ(order_events[0].text, c.text);
        EXPECT_EQ(order_events[0].venue_code, c.status);
      } else {
        const std::string body_id = c.body.substr(c.body.find("order_id\":\"") + 11);
        const std::string id = body_id.substr(0, body_id.find('"')).substr(0, 40);
        EXPECT_EQ(order_events[0].venue_id, id);
        EXPECT_EQ(shadow(41)->order_id_view(), id);
      }
    }
    EXPECT_EQ(shadow(41) != nullptr, c.shadow_kept);
    EXPECT_EQ(rounds() > before, c.reconcile);
    EXPECT_EQ(venue->rate().penalties, c.penalties);
    EXPECT_EQ(venue->order_entry_disabled(), c.fatal);
    EXPECT_EQ(kills, c.fatal ? std::vector<int>{6} : std::vector<int>{});
    EXPECT_EQ(venue->marks().at(venue->marks().count - 1).answered, 1);
    EXPECT_EQ(venue->rest_replies(), 1u);
    EXPECT_EQ(venue->rest_errors(), c.type == 6 && c.status == 200 ? 0u : c.type == 5 ? 0u : 1u);
    const std::string log = drain_log();
    if (*c.log != 0) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("cb: "), std::string::npos) << log;
    }
  }
}

TEST_F(AdvOrdersTest, ASecondFatalRefusalKillsTheVenueOnceAndNewOrdersStop) {
  const std::string geofence =
      R"({"success":false,"error_response":{"new_order_failure_reason":"GEOFENCING_RESTRICTION"}})";
  order_answered(51, 200, geofence);
  // An order already out when the first refusal came.
  rest.clear();
  venue->set_rest_sender_for_test(rest_capture());
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);  // the reject and the kill
  send(new_order(52));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "venue fatal");
  venue->on_order_reply(53, rig_http(200, geofence));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);  // the reject alone: the kill was asked once
  EXPECT_EQ(ev[0].type, 6);
}

TEST_F(AdvOrdersTest, ATransportFailureBeforeTheWireRejectsWithoutAReconcile) {
  venue->reconcile_driver().set_enabled(true);
  send(new_order(61));
  const uint64_t before = rounds();
  net::HttpResponse r;
  r.error = net::NetError::syscall;
  venue->on_order_reply(61, r, false);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 64);
  EXPECT_EQ(ev[0].text, "POST orders: syscall");
  EXPECT_EQ(shadow(61), nullptr);
  EXPECT_EQ(rounds(), before);
  EXPECT_EQ(venue->order_counters().unknown_outcomes, 0u);
}

TEST_F(AdvOrdersTest, AnAckTheRingRefusesAsksAReconcile) {
  venue->reconcile_driver().set_enabled(true);
  send(new_order(71));
  (void)fill_event_ring(128, 99);
  const uint64_t before = rounds();
  ASSERT_TRUE(answer_order(200, ao_success(kAoUuid)));
  EXPECT_GT(rounds(), before);
  EXPECT_EQ(venue->order_counters().events_refused, 1u);
  EXPECT_NE(drain_log().find("cb: event of order qv000000000047 not published; asking a reconcile"),
            std::string::npos);
  // The venue's name of the order is kept all the same.
  EXPECT_EQ(shadow(71)->order_id_view(), kAoUuid);
}

TEST_F(AdvOrdersTest, ACancelReplyRefusesOrEndsTheOrder) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    int type;  // -1: no event, the outcome is unknown
    int reason;
    std::string text;
    uint8_t flags = 0;  // of a refusal
  };
  const std::string ok = std::string(R"({"results":[{"success":true,"order_id":")") + kAoUuid +
                         R"(","failure_reason":"UNKNOWN_CANCEL_FAILURE_REASON"}]})";
  const Case cases[] = {
      {"done, no user link", 200, ok, 7, -1, ""},
      // Not known to the venue: it may have filled before; the engine holds it open.
      {"unknown order", 200,
       R"({"results":[{"success":false,"order_id":"x","failure_reason":"UNKNOWN_CANCEL_ORDER"}]})",
       8, 68, "UNKNOWN_CANCEL_ORDER", kRejectOutcomeOpen},
      // Filled, not cancelled: the engine holds the order open until its fills arrive.
      {"fully filled", 200,
       R"({"results":[{"success":false,"order_id":"x","failure_reason":"ORDER_IS_FULLY_FILLED"}]})",
       8, 68, "ORDER_IS_FULLY_FILLED", kRejectOutcomeOpen},
      {"other failure", 200,
       R"({"results":[{"success":false,"order_id":"x","failure_reason":"COMMANDER_REJECTED_CANCEL_ORDER"}]})",
       8, 64, "COMMANDER_REJECTED_CANCEL_ORDER"},
      // A reason the venue does not document, or its "unknown": the cancel may have gone.
      {"undocumented failure", 200,
       R"({"results":[{"success":false,"order_id":"x","failure_reason":"COMMANDER_REJECTED"}]})",
       -1, -1, "COMMANDER_REJECTED"},
      {"unknown failure", 200,
       R"({"results":[{"success":false,"order_id":"x","failure_reason":"UNKNOWN_CANCEL_FAILURE_REASON"}]})",
       -1, -1, "UNKNOWN_CANCEL_FAILURE_REASON"},
      {"no result", 200, R"({"results":[]})", 8, 64, "no result"},
      // The venue may have cancelled it: no refusal, the shadow stays, a round tells.
      {"unreadable", 200, R"({"results":[{"success":"yes"}]})", -1, -1,
       "batch_cancel: result without success"},
      {"503", 503, R"({"message":"busy"})", -1, -1, "status=503"},
      {"404", 404, R"({"message":"gone"})", 8, 68, "status=404 gone"},
      {"408", 408, R"({"message":"request timeout"})", -1, -1, "status=408 request timeout"},
      {"409", 409, R"({"message":"conflict"})", -1, -1, "status=409 conflict"},
      {"499", 499, "", -1, -1, "status=499"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(ao_config());
    venue->reconcile_driver().set_enabled(true);
    send(new_order(81));
    ASSERT_TRUE(answer_order(200, ao_success(kAoUuid)));
    (void)events();
    send(cancel(81));
    const uint64_t asked = rounds();
    ASSERT_TRUE(answer("/api/v3/brokerage/orders/batch_cancel", c.status, c.body));
    const auto ev = events();
    if (c.type < 0) {
      EXPECT_TRUE(ev.empty());
      EXPECT_NE(shadow(81), nullptr);
      EXPECT_GT(rounds(), asked);
      const std::string log = drain_log();
      EXPECT_NE(log.find("cb: cancel of order qv000000000051 outcome unknown (" + c.text), std::string::npos)
          << log;
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].client, 81u);
    if (c.type == 8) {
      EXPECT_EQ(ev[0].reason, c.reason);
      EXPECT_EQ(ev[0].text, c.text);
      EXPECT_EQ(ev[0].bytes[73], c.flags);
      EXPECT_NE(shadow(81), nullptr);
    } else {
      EXPECT_EQ(ev[0].venue_id, kAoUuid);
    }
  }
}

// Over a real REST channel to a loopback server: the request on the wire, and a reply that
// never comes leaving the order to a reconcile.
TEST_F(AdvOrdersTest, AnOrderGoesSignedOnTheWireAndATimeOutKeepsItsShadow) {
  quovix::test::FakeHttpServer server;
  quovix::test::FakeReply time;
  time.body = R"({"epochMillis":"1700000000000"})";
  server.on("GET", "/api/v3/brokerage/time", time);
  quovix::test::FakeReply ok;
  ok.body = ao_success(kAoUuid);
  quovix::test::FakeReply hang;
  hang.hang = true;
  server.on("POST", "/api/v3/brokerage/orders", std::vector<quovix::test::FakeReply>{ok, hang});
  AdvancedVenueConfig c = ao_config();
  c.rest_url = server.url();
  c.request_timeout_ms = 300;
  make(c, false);
  venue->set_clocks_for_test({}, {});
  net::Reactor reactor{net::ReactorBackend::epoll};
  const auto pump = [&](auto done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(10000));
  };
  venue->connect(reactor);
  venue->reconcile_driver().set_enabled(true);
  send(new_order(1234, kAoBtc, 30000 * kAoE8, kAoE8 / 2, 0, 2, 0));
  EXPECT_EQ(venue->order_counters().orders_posted, 1u);
  std::vector<RigOrderEvent> ev;
  ASSERT_TRUE(pump([&] {
    for (auto& e : events()) ev.push_back(std::move(e));
    return !ev.empty();
  }));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].venue_id, kAoUuid);
  std::vector<quovix::test::FakeRequest> posted;
  for (const auto& r : server.requests()) {
    if (r.method == "POST") posted.push_back(r);
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].target, "/api/v3/brokerage/orders");
  EXPECT_EQ(posted[0].body,
            R"({"client_order_id":"qv0000000004d2","product_id":"BTC-USD","side":"BUY",)"
            R"("order_configuration":{"limit_limit_gtc":{"base_size":"0.5","limit_price":"30000",)"
            R"("post_only":true}}})");
  EXPECT_NE(posted[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(posted[0].head.find("Authorization: Bearer "), std::string::npos);

  // The second order's reply never comes: the shadow stays and a reconcile is asked.
  (void)drain_log();
  const uint64_t before = rounds();
  send(new_order(1235));
  ASSERT_TRUE(pump([&] { return venue->order_counters().unknown_outcomes == 1; }));
  EXPECT_TRUE(events().empty());
  EXPECT_NE(shadow(1235), nullptr);
  EXPECT_GT(rounds(), before);
  EXPECT_NE(drain_log().find("cb: order qv0000000004d3 outcome unknown (POST orders: timeout)"),
            std::string::npos);
  venue->disconnect();
  venue.reset();
  reactor.poll(0);
}

// Every failure reason Coinbase Advanced Trade documents for a new order
// (new_order_failure_reason and preview_failure_reason of error_response) and for a cancel
// (failure_reason of a batch_cancel result), as the API reference lists them
// (https://docs.cdp.coinbase.com/advanced-trade/reference/retailbrokerageapi_postorder and
// .../retailbrokerageapi_cancelorders), driven through the REST reply road.
TEST_F(AdvOrdersTest, DocumentedErrorTable) {
  enum Outcome { kRefused, kUnknown, kGone, kFatal };
  struct Row {
    bool cancel;
    const char* member;
    const char* reason;
    Outcome outcome;
  };
  const Row rows[] = {
      {false, "new_order_failure_reason", "UNKNOWN_FAILURE_REASON", kUnknown},
      {false, "new_order_failure_reason", "UNSUPPORTED_ORDER_CONFIGURATION", kRefused},
      {false, "new_order_failure_reason", "INVALID_SIDE", kRefused},
      {false, "new_order_failure_reason", "INVALID_PRODUCT_ID", kRefused},
      {false, "new_order_failure_reason", "INVALID_SIZE_PRECISION", kRefused},
      {false, "new_order_failure_reason", "INVALID_PRICE_PRECISION", kRefused},
      {false, "new_order_failure_reason", "INSUFFICIENT_FUND", kRefused},
      {false, "new_order_failure_reason", "INVALID_LEDGER_BALANCE", kRefused},
      {false, "new_order_failure_reason", "ORDER_ENTRY_DISABLED", kRefused},
      {false, "new_order_failure_reason", "INELIGIBLE_PAIR", kRefused},
      {false, "new_order_failure_reason", "INVALID_LIMIT_PRICE_POST_ONLY", kRefused},
      {false, "new_order_failure_reason", "INVALID_LIMIT_PRICE", kRefused},
      {false, "new_order_failure_reason", "INVALID_NO_LIQUIDITY", kRefused},
      {false, "new_order_failure_reason", "INVALID_REQUEST", kRefused},
      {false, "new_order_failure_reason", "COMMANDER_REJECTED_NEW_ORDER", kRefused},
      {false, "new_order_failure_reason", "INSUFFICIENT_FUNDS", kRefused},
      {false, "new_order_failure_reason", "IN_LIQUIDATION", kRefused},
      {false, "new_order_failure_reason", "INVALID_MARGIN_TYPE", kRefused},
      {false, "new_order_failure_reason", "INVALID_LEVERAGE", kRefused},
      {false, "new_order_failure_reason", "UNTRADABLE_PRODUCT", kRefused},
      {false, "new_order_failure_reason", "INVALID_FCM_TRADING_SESSION", kRefused},
      {false, "new_order_failure_reason", "GEOFENCING_RESTRICTION", kFatal},
      {false, "new_order_failure_reason", "QUOTE_SIZE_NOT_ALLOWED_FOR_BRACKET", kRefused},
      {false, "new_order_failure_reason", "INVALID_BRACKET_PRICES", kRefused},
      {false, "new_order_failure_reason", "MISSING_MARKET_TRADE_DATA", kRefused},
      {false, "new_order_failure_reason", "INVALID_BRACKET_LIMIT_PRICE", kRefused},
      {false, "new_order_failure_reason", "INVALID_BRACKET_STOP_TRIGGER_PRICE", kRefused},
      {false, "new_order_failure_reason", "BRACKET_LIMIT_PRICE_OUT_OF_BOUNDS", kRefused},
      {false, "new_order_failure_reason", "STOP_TRIGGER_PRICE_OUT_OF_BOUNDS", kRefused},
      {false, "new_order_failure_reason", "BRACKET_ORDER_NOT_SUPPORTED", kRefused},
      {false, "new_order_failure_reason", "FOK_DISABLED", kRefused},
      {false, "new_order_failure_reason", "FOK_ONLY_ALLOWED_ON_LIMIT_ORDERS", kRefused},
      {false, "new_order_failure_reason", "POST_ONLY_NOT_ALLOWED_WITH_FOK", kRefused},
      {false, "new_order_failure_reason", "UBO_HIGH_LEVERAGE_QUANTITY_BREACHED", kRefused},
      {false, "new_order_failure_reason", "END_TIME_TOO_FAR_IN_FUTURE", kRefused},
      {false, "new_order_failure_reason", "LIMIT_PRICE_TOO_FAR_FROM_MARKET", kRefused},
      {false, "new_order_failure_reason", "OPEN_BRACKET_ORDERS", kRefused},
      {false, "new_order_failure_reason", "FUTURES_AFTER_HOUR_INVALID_ORDER_TYPE", kRefused},
      {false, "new_order_failure_reason", "FUTURES_AFTER_HOUR_INVALID_TIME_IN_FORCE", kRefused},
      {false, "new_order_failure_reason", "INVALID_ATTACHED_TAKE_PROFIT_PRICE", kRefused},
      {false, "new_order_failure_reason", "INVALID_ATTACHED_STOP_LOSS_PRICE", kRefused},
      {false, "new_order_failure_reason", "INVALID_ATTACHED_TAKE_PROFIT_PRICE_PRECISION", kRefused},
      {false, "new_order_failure_reason", "INVALID_ATTACHED_STOP_LOSS_PRICE_PRECISION", kRefused},
      {false, "new_order_failure_reason", "INVALID_ATTACHED_TAKE_PROFIT_PRICE_OUT_OF_BOUNDS", kRefused},
      {false, "new_order_failure_reason", "INVALID_ATTACHED_STOP_LOSS_PRICE_OUT_OF_BOUNDS", kRefused},
      {false, "preview_failure_reason", "UNKNOWN_PREVIEW_FAILURE_REASON", kUnknown},
      {false, "preview_failure_reason", "PREVIEW_MISSING_COMMISSION_RATE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_SIDE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_ORDER_CONFIG", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_PRODUCT_ID", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_SIZE_PRECISION", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_PRICE_PRECISION", kRefused},
      {false, "preview_failure_reason", "PREVIEW_MISSING_PRODUCT_PRICE_BOOK", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_LEDGER_BALANCE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INSUFFICIENT_LEDGER_BALANCE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_LIMIT_PRICE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_NO_LIQUIDITY", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INSUFFICIENT_FUND", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_COMMISSION_CONFIGURATION", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_STOP_PRICE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_BASE_SIZE_TOO_LARGE", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_QUOTE_SIZE_PRECISION", kRefused},
      {false, "preview_failure_reason", "PREVIEW_INVALID_QUOTE_SIZE_TOO_LARGE", kRefused},
      {true, "failure_reason", "UNKNOWN_CANCEL_FAILURE_REASON", kUnknown},
      {true, "failure_reason", "INVALID_CANCEL_REQUEST", kRefused},
      {true, "failure_reason", "UNKNOWN_CANCEL_ORDER", kGone},
      {true, "failure_reason", "COMMANDER_REJECTED_CANCEL_ORDER", kRefused},
      {true, "failure_reason", "DUPLICATE_CANCEL_REQUEST", kRefused},
      {true, "failure_reason", "INVALID_CANCEL_PRODUCT_ID", kRefused},
      {true, "failure_reason", "INVALID_CANCEL_FCM_TRADING_SESSION", kRefused},
      {true, "failure_reason", "NOT_ALLOWED_TO_CANCEL", kRefused},
      {true, "failure_reason", "ORDER_IS_FULLY_FILLED", kGone},
      {true, "failure_reason", "ORDER_IS_BEING_REPLACED", kRefused},
      // Names the reference does not list: the request may have been carried out.
      {false, "new_order_failure_reason", "SOMETHING_NEW", kUnknown},
      {true, "failure_reason", "SOMETHING_NEW", kUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.member) + " " + r.reason);
    make(ao_config());
    venue->reconcile_driver().set_enabled(true);
    send(new_order(81));
    if (r.cancel) {
      ASSERT_TRUE(answer_order(200, ao_success(kAoUuid)));
      (void)events();
      send(cancel(81));
    }
    (void)drain_log();
    const uint64_t asked = rounds();
    if (r.cancel) {
      ASSERT_TRUE(answer("/api/v3/brokerage/orders/batch_cancel", 200,
                         std::string(R"({"results":[{"success":false,"order_id":"x","failure_reason":")") +
                             r.reason + R"("}]})"));
    } else {
      // The venue names both reasons; the one not in play is its "unknown".
      const std::string other = std::string_view(r.member) == "preview_failure_reason"
                                    ? R"("new_order_failure_reason":"UNKNOWN_FAILURE_REASON",)"
                                    : R"("preview_failure_reason":"UNKNOWN_PREVIEW_FAILURE_REASON",)";
      ASSERT_TRUE(answer_order(200, std::string(R"({"success":false,"error_response":{)") + other +
                                        R"(")" + r.member + R"(":")" + r.reason + R"("}})"));
    }
    std::vector<RigOrderEvent> got = events();
    std::erase_if(got, [](const RigOrderEvent& e) { return e.type < 5 || e.type > 8; });
    const std::string log = drain_log();
    if (r.outcome == kUnknown) {
      EXPECT_TRUE(got.empty());
      EXPECT_NE(shadow(81), nullptr);
      EXPECT_NE(log.find("outcome unknown"), std::string::npos) << log;
      EXPECT_GT(rounds(), asked);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, r.cancel ? 8 : 6);
    EXPECT_EQ(got[0].client, 81u);
    EXPECT_EQ(got[0].text, std::string(r.reason).substr(0, 40));
    EXPECT_EQ(log.find("outcome unknown"), std::string::npos) << log;
    EXPECT_EQ(shadow(81) != nullptr, r.cancel);
    EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder), r.outcome == kGone);
    if (r.cancel) {
      EXPECT_EQ(got[0].bytes[73], r.outcome == kGone ? kRejectOutcomeOpen : 0);
    }
    if (r.outcome == kGone) {
      EXPECT_GT(rounds(), asked);
    }
    EXPECT_EQ(venue->order_entry_disabled(), r.outcome == kFatal);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
