// The WebSocket API of the exchange body in process: envelopes and their answers, weights
// shared with REST, signed requests, Ed25519 logon, user-data subscriptions and the two
// faults that shape answers.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/exchange_test_support.hpp"
#include "support/ed25519_test_key.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::FakeSession;
using test::poll_until;

using Params = std::vector<std::pair<std::string, std::string>>;

// Window-aligned start: a test's requests stay inside one weight minute.
constexpr int64_t kStartMs = 60'000LL * 28'333'333;

// Every server in these tests starts from this config. Pinning start_time_ms matters because the
// expected answers hold exact request counts, and a start late in a minute could reset the count
// between two requests.
SimConfig api_config() {
  SimConfig c = exchange_config();
  c.start_time_ms = kStartMs;
  return c;
}

// Builds the tail of an answer: it opens with a comma and its last brace closes the envelope, so
// an expectation is the text up to the end of the result or error, plus this. One orders value
// fills both the 10-second and the day count, which holds as long as a test's orders fall inside
// one 10-second window.
std::string rate_limits(int64_t weight, int64_t orders) {
  return R"(,"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":)" +
         std::to_string(weight) +
         R"(},{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":1000,"count":)" +
         std::to_string(orders) +
         R"(},{"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":1000000,"count":)" +
         std::to_string(orders) + "}]}";
}

// Writes every value as a JSON string, numbers too, and escapes nothing, so names and values must
// be free of quotes and backslashes. An empty list gives "{}".
std::string params_json(const Params& p) {
  std::string out = "{";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + p[i].first + "\":\"" + p[i].second + "\"";
  }
  return out + "}";
}

// SHA-256 yields 32 bytes, so hex is sized to 64 characters before hex_lower writes into it.
std::string hmac_hex(const std::string& secret, const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  std::string hex(64, '0');
  net::hex_lower(md, 32, hex.data());
  return hex;
}

using quovix::test::Ed25519Key;

// Drives the server body by direct calls, with no socket: on_text hands in a request and
// FakeSession collects what is sent back in texts. on_open runs in the constructor body because
// api is declared after s and does not exist until the initializers are done.
class WsApi : public testing::Test {
 protected:
  explicit WsApi(SimConfig c = api_config()) : s(std::move(c)) { s.on_open(api); }

  // Returns the newest text, which is the answer as long as nothing is sent after it; a subscribed
  // session may get an event last, and a delayed or dropped request leaves an older text there.
  // The reference points into api.texts, so finish with it before the next ask.
  const std::string& ask(const std::string& text) {
    s.on_text(api, text);
    return api.texts.back();
  }
  std::string request(const std::string& id, const std::string& method, const Params& p) {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params_json(p) + "}";
  }
  // A request signed with the HMAC secret "s" of key "k".
  std::string signed_request(const std::string& id, const std::string& method, Params p) {
    // The key and timestamp are added before the payload is built because the signature covers
    // them; the signature itself goes in last. Their place in the list is free, as
    // signature_payload sorts by name. The time comes from the server's own clock, which starts at
    // kStartMs and not at the present date.
    p.emplace_back("apiKey", "k");
    p.emplace_back("timestamp", std::to_string(s.now_ms()));
    RequestParams rp(p.begin(), p.end());
    p.emplace_back("signature", hmac_hex("s", signature_payload(rp)));
    return request(id, method, p);
  }

  SimExchangeServer::Impl s;
  FakeSession api{"/ws-api/v3"};
};

// Compares whole answers, so member order and spacing count too. A string id comes back quoted, a
// missing id becomes null, and the number 42 loses the blanks around it. The three requests weigh
// one each, hence the counts 1, 2 and 3.
TEST_F(WsApi, PingGoldenWithThreeRateLimits) {
  EXPECT_EQ(ask(R"({"id":"x1","method":"ping"})"), R"({"id":"x1","status":200,"result":{})" + rate_limits(1, 0));
  EXPECT_EQ(ask(R"({"method":"ping","params":{}})"), R"({"id":null,"status":200,"result":{})" + rate_limits(2, 0));
  // The server clock runs on during the test, so the reported time is held between two readings
  // instead of being compared with one value.
  const int64_t before = s.now_ms();
  const std::string time_reply = ask(R"({"id": 42 ,"method":"time"})");
  const int64_t after = s.now_ms();
  const std::string head = R"({"id":42,"status":200,"result":{"serverTime":)";
  ASSERT_TRUE(time_reply.starts_with(head)) << time_reply;
  // stoll stops at the brace behind the digits, so the rest of the answer needs no cutting off.
  const int64_t server_time = std::stoll(time_reply.substr(head.size()));
  EXPECT_GE(server_time, before);
  EXPECT_LE(server_time, after);
  // The first closing brace ends the result object, so everything from there on must be the rate
  // limit tail.
  EXPECT_EQ(time_reply.substr(time_reply.find('}')), "}" + rate_limits(3, 0));
  EXPECT_EQ(s.live.ws_api, 3u);
  EXPECT_EQ(s.live.time_requests, 1u);
}

TEST_F(WsApi, MalformedEnvelopes) {
  // id is the raw JSON expected back. A usable id is echoed even when the method or params are
  // wrong, but null is answered for an array or object id and for text that is not one complete
  // JSON value, even if "q" could be read from it.
  struct Case {
    const char* text;
    const char* id;
  };
  const Case cases[] = {
      {R"([1,2])", "null"},
      {R"("ping")", "null"},
      {R"({"id":[1],"method":"ping"})", "null"},
      {R"({"id":{"a":1},"method":"ping"})", "null"},
      {R"({"id":7,"method":"ping","params":[1]})", "7"},
      {R"({"id":"q","params":{}})", "\"q\""},
      {R"({"id":"q","method":""})", "\"q\""},
      {R"({"id":"q","method":5})", "\"q\""},
      {R"({"id":"q","method":"ping"} {})", "null"},
      {R"({"id":"q","method":"ping")", "null"},
  };
  // Stays 0 for the whole loop: a malformed envelope costs no weight. The good ping after the loop
  // then reports 1, not 11, after the ten bad ones.
  int64_t weight = 0;
  for (const Case& c : cases) {
    const std::string& reply = ask(c.text);
    EXPECT_EQ(reply, std::string(R"({"id":)") + c.id +
                         R"(,"status":400,"error":{"code":-1100,"msg":"Malformed request: expected {\"id\",\"method\",\"params\"}."})" +
                         rate_limits(weight, 0))
        << c.text;
  }
  // A byte-order mark is skipped; other members are ignored whatever they hold.
  EXPECT_EQ(ask("\xEF\xBB\xBF{\"id\":1,\"x\":[{}],\"method\":\"ping\"}"),
            R"({"id":1,"status":200,"result":{})" + rate_limits(1, 0));
}

// Unlike a malformed envelope, a well-formed request for an unknown method is charged, so the
// count is 1 although the answer is an error.
TEST_F(WsApi, UnknownMethodWeighsOne) {
  EXPECT_EQ(ask(R"({"id":1,"method":"order.list"})"),
            R"({"id":1,"status":400,"error":{"code":-1020,"msg":"This operation is not supported."})" +
                rate_limits(1, 0));
}

// Asks api_weight directly, without a server. The depth cases sit on the steps: limit 100 weighs 5
// and 101 weighs 25, while a limit that is not a number falls back to 5. Leaving out the symbol
// raises openOrders.status from 6 to 80.
TEST(WsApiWeights, MethodWeights) {
  struct Case {
    const char* method;
    Params params;
    int64_t weight;
  };
  const Case cases[] = {
      {"exchangeInfo", {}, 20},  {"account.status", {}, 20},
      {"depth", {{"limit", "100"}}, 5}, {"depth", {{"limit", "101"}}, 25},
      {"depth", {{"limit", "1000"}}, 50}, {"depth", {{"limit", "5000"}}, 250},
      {"depth", {{"limit", "abc"}}, 5}, {"openOrders.status", {{"symbol", "BTCUSDT"}}, 6},
      {"openOrders.status", {}, 80}, {"order.status", {}, 4},
      {"order.amend.keepPriority", {}, 4}, {"userDataStream.subscribe.signature", {}, 2},
      {"order.place", {}, 1},    {"nothing", {}, 1},
  };
  for (const Case& c : cases) {
    const RequestParams p(c.params.begin(), c.params.end());
    EXPECT_EQ(api_weight(c.method, p), c.weight) << c.method;
  }
}

// One counter serves both interfaces: 20 from the WebSocket call and 20 from the same query over
// REST make the header say 40, and the ping brings it to 41.
TEST_F(WsApi, WeightIsSharedWithRest) {
  ask(R"({"id":1,"method":"exchangeInfo"})");  // 20
  const auto r = test::rest(s, RestEndpoint::ExchangeInfo, "", false);
  EXPECT_EQ(test::header_of(r, "X-MBX-USED-WEIGHT-1M"), "40");
  EXPECT_NE(ask(R"({"id":2,"method":"ping"})").find(R"("count":41})"), std::string::npos);
}

TEST(WsApiLimits, WeightLimitRefusesAndStillCounts) {
  SimConfig c = api_config();
  // With 20 per request the count goes 20, 40, 60. The second still fits under 45; the third is
  // refused, yet its weight is added, so its answer reports 60 against a limit of 45.
  c.weight_per_minute = 45;
  SimExchangeServer::Impl s(std::move(c));
  FakeSession api("/ws-api/v3");
  s.on_open(api);
  s.on_text(api, R"({"id":1,"method":"exchangeInfo"})");
  s.on_text(api, R"({"id":2,"method":"exchangeInfo"})");
  s.on_text(api, R"({"id":3,"method":"exchangeInfo"})");
  ASSERT_EQ(api.texts.size(), 3u);
  EXPECT_NE(api.texts[1].find(R"("status":200)"), std::string::npos);
  // Taken after the last message, so no further answer can move the string it refers to.
  const std::string& refused = api.texts[2];
  EXPECT_EQ(refused.substr(0, 54), R"({"id":3,"status":429,"error":{"code":-1003,"msg":"Too )");
  EXPECT_NE(refused.find(R"(,"data":{"serverTime":)"), std::string::npos);
  EXPECT_NE(refused.find(R"("limit":45,"count":60})"), std::string::npos);
  EXPECT_EQ(s.live.rate_limited, 1u);
}

TEST(WsApiLimits, RateLimitNextFaultCoversRestAndApi) {
  SimConfig c = api_config();
  // The fault is a budget of two refusals shared by both interfaces: the REST ping uses one, the
  // first WebSocket ping the other, and the second WebSocket ping gets through. Its count of 1
  // shows that neither refusal was charged, in contrast to a refusal by the real limit.
  c.faults.rate_limit_next = 2;
  SimExchangeServer::Impl s(std::move(c));
  FakeSession api("/ws-api/v3");
  s.on_open(api);
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 429);
  s.on_text(api, R"({"id":1,"method":"ping"})");
  s.on_text(api, R"({"id":2,"method":"ping"})");
  ASSERT_EQ(api.texts.size(), 2u);
  EXPECT_NE(api.texts[0].find(R"("status":429)"), std::string::npos);
  EXPECT_NE(api.texts[0].find(R"("count":0})"), std::string::npos);  // refused requests add no weight
  EXPECT_EQ(api.texts[1], R"({"id":2,"status":200,"result":{})" + rate_limits(1, 0));
}

// The signed text is the parameters sorted by name, with the signature left out. Equal names keep
// their given order: a=1 stays ahead of a=0, where a sort that also looked at values would swap
// them.
TEST(WsApiPayload, SortedWithoutSignature) {
  const RequestParams p = {{"symbol", "BTCUSDT"}, {"apiKey", "k"}, {"timestamp", "1"}, {"signature", "s"}};
  EXPECT_EQ(signature_payload(p), "apiKey=k&symbol=BTCUSDT&timestamp=1");
  const RequestParams q = {{"ab", "2"}, {"a", "1"}, {"b", "x"}, {"a", "0"}};
  EXPECT_EQ(signature_payload(q), "a=1&a=0&ab=2&b=x");
  EXPECT_EQ(signature_payload({}), "");
  std::string out;
  // The message is escaped, while the data argument is already JSON and is pasted in as it stands.
  append_error_with_data(out, -1003, "m\"", R"({"x":1})");
  EXPECT_EQ(out, R"({"code":-1003,"msg":"m\"","data":{"x":1}})");
}

// The steps build on each other: the order placed as c1 is the one the last request looks up.
TEST_F(WsApi, SignedOrderPlacementAndRefusals) {
  const std::string& placed =
      ask(signed_request("o1", "order.place",
                         {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"timeInForce", "GTC"},
                          {"price", "50000"}, {"quantity", "0.01"}, {"newClientOrderId", "c1"}}));
  EXPECT_NE(placed.find(R"({"id":"o1","status":200,"result":{"symbol":"BTCUSDT","orderId":)"), std::string::npos)
      << placed;
  // The answer to an order already includes that order, so both order counts are 1.
  EXPECT_NE(placed.find(rate_limits(1, 1)), std::string::npos) << placed;
  // No signature and no logon: the signed-request checks answer.
  const std::string& unsigned_reply = ask(request("o2", "order.status", {{"symbol", "BTCUSDT"}}));
  EXPECT_NE(unsigned_reply.find(R"("status":401,"error":{"code":-2014)"), std::string::npos) << unsigned_reply;
  // The signature has the right length and consists of hex digits but does not match, so the
  // refusal is -1022 for a wrong signature and not the -2014 given when it is absent.
  Params bad = {{"symbol", "BTCUSDT"}, {"origClientOrderId", "c1"}, {"apiKey", "k"},
                {"timestamp", std::to_string(s.now_ms())}, {"signature", std::string(64, 'a')}};
  EXPECT_NE(ask(request("o3", "order.status", bad)).find(R"("code":-1022)"), std::string::npos);
  const std::string& status = ask(signed_request("o4", "order.status", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "c1"}}));
  EXPECT_NE(status.find(R"("clientOrderId":"c1")"), std::string::npos) << status;
}

// The request is signed correctly, so the kind of key is what gets it refused. The session must
// stay logged off afterwards, seen in the null apiKey and the untouched logon counter.
TEST_F(WsApi, HmacLogonRefused) {
  const std::string& r = ask(signed_request("l", "session.logon", {}));
  EXPECT_NE(r.find(R"("status":400,"error":{"code":-4056,"msg":"HMAC_SHA256 API key is not supported. Only Ed25519 keys are supported."})"),
            std::string::npos)
      << r;
  EXPECT_NE(ask(R"({"id":1,"method":"session.status"})").find(R"({"apiKey":null,"authorizedSince":null,)"),
            std::string::npos);
  EXPECT_EQ(s.live.logons, 0u);
}

// The two subscribe methods differ in what they need: the plain one relies on an earlier logon,
// the other carries its own signature. The id 0 shows that the refused attempt used up no id.
TEST_F(WsApi, UserDataSubscribeNeedsLogon) {
  EXPECT_NE(ask(R"({"id":1,"method":"userDataStream.subscribe"})")
                .find(R"("status":401,"error":{"code":-1002,"msg":"You are not authorized to execute this request."})"),
            std::string::npos);
  // The signature form needs no logon.
  EXPECT_NE(ask(signed_request("s", "userDataStream.subscribe.signature", {})).find(R"("result":{"subscriptionId":0})"),
            std::string::npos);
  // The session counts as having a user data stream although it never logged on.
  EXPECT_NE(ask(R"({"id":1,"method":"session.status"})").find(R"("userDataStream":true})"), std::string::npos);
}

// The same setup with an Ed25519 key in place of the HMAC secret. Members are built in the order
// declared, so key must stay above s, whose config reads the public key from it.
class WsApiEd25519 : public testing::Test {
 protected:
  static SimConfig config(const Ed25519Key& key) {
    SimConfig c = api_config();
    // Without the secret, the public key is what remains to check signatures with; the private
    // half stays in the fixture, which signs the logon.
    c.api_secret.clear();
    c.ed25519_public_key = key.public_pem();
    return c;
  }
  WsApiEd25519() : s(config(key)) { s.on_open(api); }

  // Signs the same sorted payload as the HMAC form but sends the signature in base64. The
  // timestamp goes out as a bare JSON number here, while params_json would quote it; the signed
  // text is the same either way.
  std::string logon() {
    RequestParams p = {{"apiKey", "k"}, {"timestamp", std::to_string(s.now_ms())}};
    const std::string sig = key.sign_base64(signature_payload(p));
    return R"({"id":"L","method":"session.logon","params":{"apiKey":"k","timestamp":)" + p[1].second +
           R"(,"signature":")" + sig + R"("}})";
  }
  const std::string& ask(const std::string& text) {
    s.on_text(api, text);
    return api.texts.back();
  }

  Ed25519Key key;
  SimExchangeServer::Impl s;
  FakeSession api{"/ws-api/v3"};
};

// After logon the session stands in for the key and signature, so the order carries just a
// timestamp beside its own fields. One session runs through all the steps, so their order matters.
TEST_F(WsApiEd25519, LogonThenTimestampOnlyOrders) {
  const std::string& r = ask(logon());
  const std::string now = std::to_string(s.now_ms());
  EXPECT_NE(r.find(R"({"id":"L","status":200,"result":{"apiKey":"k","authorizedSince":)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("returnRateLimits":true,"serverTime":)"), std::string::npos);
  EXPECT_EQ(s.live.logons, 1u);

  const std::string& placed =
      ask(R"({"id":2,"method":"order.place","params":{"symbol":"BTCUSDT","side":"SELL","type":"LIMIT","timeInForce":"GTC","price":"70000","quantity":"0.01","timestamp":)" +
          now + "}}");
  EXPECT_NE(placed.find(R"("status":200,"result":{"symbol":"BTCUSDT")"), std::string::npos) << placed;
  const std::string& no_ts =
      ask(R"({"id":3,"method":"order.place","params":{"symbol":"BTCUSDT","side":"SELL","type":"LIMIT","price":"70000","quantity":"0.01"}})");
  EXPECT_NE(no_ts.find(R"("code":-1102)"), std::string::npos) << no_ts;

  // Two subscriptions, ids 0 and 1; unsubscribing without an id removes both.
  EXPECT_NE(ask(R"({"id":4,"method":"userDataStream.subscribe"})").find(R"({"subscriptionId":0})"), std::string::npos);
  EXPECT_NE(ask(R"({"id":5,"method":"userDataStream.subscribe"})").find(R"({"subscriptionId":1})"), std::string::npos);
  EXPECT_EQ(s.snapshot_stats().user_subs, 2u);
  // Id 7 was never given out. The answer is still an empty result, and the count below shows that
  // both subscriptions survive.
  EXPECT_NE(ask(R"({"id":6,"method":"userDataStream.unsubscribe","params":{"subscriptionId":7}})").find(R"("result":{})"),
            std::string::npos);
  EXPECT_EQ(s.snapshot_stats().user_subs, 2u);
  ask(R"({"id":7,"method":"userDataStream.unsubscribe"})");
  EXPECT_EQ(s.snapshot_stats().user_subs, 0u);
  EXPECT_NE(ask(R"({"id":8,"method":"session.status"})").find(R"("userDataStream":false})"), std::string::npos);

  // Logging out answers with the status of a session that is logged off, so apiKey and
  // authorizedSince are null.
  const std::string& out = ask(R"({"id":9,"method":"session.logout"})");
  EXPECT_NE(out.find(R"({"apiKey":null,"authorizedSince":null,)"), std::string::npos) << out;
}

TEST_F(WsApiEd25519, SubscriptionReceivesTaggedReports) {
  ask(logon());
  ask(R"({"id":1,"method":"userDataStream.subscribe"})");
  ask(R"({"id":2,"method":"userDataStream.subscribe"})");
  // Events follow the answer on this session, so ask would return an event; the answer is found by
  // its position from this mark instead.
  const std::size_t before = api.texts.size();
  ask(R"({"id":3,"method":"order.place","params":{"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","timeInForce":"GTC","price":"50000","quantity":"0.01","timestamp":)" +
      std::to_string(s.now_ms()) + "}}");
  // The answer first, then each event once per subscription.
  ASSERT_GT(api.texts.size(), before + 2);
  EXPECT_NE(api.texts[before].find(R"({"id":3,"status":200)"), std::string::npos);
  EXPECT_NE(api.texts[before + 1].find("executionReport"), std::string::npos);
}

// Holding back an order's answer must not block the session: a ping sent later is answered first.
TEST(WsApiDelay, DelayedOrderAnswerFollowedByEarlierPing) {
  SimConfig c = api_config();
  c.faults.delay_ack_ms = 200;
  SimExchangeServer::Impl s(std::move(c));
  FakeSession api("/ws-api/v3");
  s.on_open(api);
  RequestParams p = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"timeInForce", "GTC"},
                     {"price", "50000"}, {"quantity", "0.01"}, {"apiKey", "k"},
                     {"timestamp", std::to_string(s.now_ms())}};
  p.emplace_back("signature", hmac_hex("s", signature_payload(p)));
  std::string text = R"({"id":"slow","method":"order.place","params":{)";
  for (std::size_t i = 0; i < p.size(); ++i) text += (i ? ",\"" : "\"") + p[i].first + "\":\"" + p[i].second + "\"";
  text += "}}";
  // A second session, subscribed to the account's events, shows whether those leave ahead of the
  // delayed answer.
  FakeSession user("/ws/");
  test::open_user_stream(s, user);
  const int64_t sent = net::Reactor::monotonic_ns();
  s.on_text(api, text);
  s.on_text(api, R"({"id":"fast","method":"ping"})");
  // Nothing has polled the server since the two messages, so the ping was answered inside on_text
  // while the order still waits.
  ASSERT_EQ(api.texts.size(), 1u);
  EXPECT_EQ(api.texts[0].substr(0, 13), R"({"id":"fast",)");
  EXPECT_TRUE(user.texts.empty());  // the account updates wait with the answer
  ASSERT_TRUE(poll_until(s, [&] { return api.texts.size() == 2 && !user.texts.empty(); }, 2'000));
  // The floor is 190 ms for a delay of 200 ms, which leaves 10 ms for timer rounding.
  EXPECT_GE(net::Reactor::monotonic_ns() - sent, 190'000'000);
  EXPECT_EQ(api.texts[1].substr(0, 13), R"({"id":"slow",)");
}

// Calls handle_api_request directly, past on_text, for a session the server no longer knows. The
// request must leave no trace: no answer and no count in ws_api.
TEST_F(WsApi, MessagesOfForgottenSessionsAreDropped) {
  s.forget_session(api);
  s.handle_api_request(api, R"({"id":1,"method":"ping"})");
  EXPECT_TRUE(api.texts.empty());
  EXPECT_EQ(s.live.ws_api, 0u);
}

}  // namespace
}  // namespace quovix::sim::server
