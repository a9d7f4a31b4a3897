/*
 * Drives the REST side of the simulated exchange in process: each request is built by hand and
 * passed to dispatch_rest, with no socket involved. A small config fixes the key, secret and fees
 * that the expected bodies depend on, and signed requests take their timestamp from the server's
 * own clock before they are signed. The tests follow a request through weight accounting, key and
 * signature checks, parameter checks and the endpoint's answer, and compare exact JSON and
 * headers. Weight, listen keys, trades and fault switches live in the server object, so the order
 * of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "quovix/core/clock.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_exchange_impl.hpp"

namespace quovix::sim::server {
namespace {

SimConfig config() {
  SimConfig c;
  c.port = -1;
  c.tls_port = -1;
  c.api_key = "k";
  c.api_secret = "s";
  c.instruments.push_back({"BTCUSDT", "BTC", "USDT", 1'000'000, 1'000, 0, 0, 0, 0, 6'000'000'000'000});
  // Fees are held in millionths: 1 basis point becomes 100, and 0.125 becomes 12.5, which is
  // rounded to 13.
  c.maker_bps = 1;
  c.taker_bps = 0.125;
  return c;
}

struct Call {
  std::string method_path;
  net::HttpServerResponse r;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
};

// Status 0 in the result means that the server gave no answer.
net::HttpServerResponse call(SimExchangeServer::Impl& s, RestEndpoint ep, const std::string& query,
                             const std::string& key = "", const std::string& body = "") {
  net::HttpHeader headers[1] = {{"x-mbx-apikey", key}};
  net::HttpRequest req;
  req.query = query;
  req.body = body;
  // An empty key yields a span of length 0, so the header is absent rather than present and blank.
  // The span only points at the local array, which stays alive until dispatch_rest returns.
  req.headers = std::span<const net::HttpHeader>(headers, key.empty() ? 0 : 1);
  return s.dispatch_rest(ep, req);
}

// Signs with OpenSSL's one-shot HMAC over the query.
std::string signed_query(SimExchangeServer::Impl& s, std::string q) {
  // The timestamp has to be appended before the HMAC is computed, because the signature covers it.
  // Reading the server's clock keeps it acceptable under a configured start time or offset as
  // well.
  q += (q.empty() ? "timestamp=" : "&timestamp=") + std::to_string(s.now_ms());
  unsigned char md[32];
  unsigned int len = 0;
  // The one-byte key must equal api_secret in config(), or every signed call here would be
  // refused.
  HMAC(EVP_sha256(), "s", 1, reinterpret_cast<const unsigned char*>(q.data()), q.size(), md, &len);
  // 32 digest bytes make 64 hex digits. The string is sized beforehand because hex_lower writes
  // through a raw pointer.
  std::string hex(64, '0');
  net::hex_lower(md, 32, hex.data());
  return q + "&signature=" + hex;
}

TEST(RestDispatch, ConstructionFigures) {
  SimConfig c = config();
  c.instruments.push_back({"ETHUSDT", "ETH", "USDT", 1'000'000, 1'000, 0, 0, 0, 0, 300'000'000'000});
  SimExchangeServer::Impl s(c);
  EXPECT_EQ(s.maker_fee, 100);
  EXPECT_EQ(s.taker_fee, 13);
  // At the 1e8 scale these balances are 100 BTC, 100 ETH and 10'000'000 USDT.
  EXPECT_EQ(s.accounts[0].balances["BTC"].free, 10'000'000'000);
  EXPECT_EQ(s.accounts[0].balances["ETH"].free, 10'000'000'000);
  EXPECT_EQ(s.accounts[0].balances["USDT"].free, 1'000'000'000'000'000);
  SimConfig bad = config();
  // The text has the PEM markers but holds no Ed25519 key, so construction has to throw instead of
  // carrying on without one.
  bad.ed25519_public_key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  try {
    SimExchangeServer::Impl x(bad);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SimExchangeServer: ed25519_public_key is not an Ed25519 PEM");
  }
}

TEST(RestDispatch, ClockWithStartAndOffset) {
  SimConfig c = config();
  c.start_time_ms = 1'700'000'000'000;
  c.clock_offset_ms = -500;
  SimExchangeServer::Impl s(c);
  const int64_t t = s.now_ms();
  // The clock begins at start_time_ms plus the offset, 1'700'000'000'000 - 500, and runs on from
  // there. The upper bound leaves one second for the test itself.
  EXPECT_GE(t, 1'699'999'999'500);
  EXPECT_LT(t, 1'700'000'000'500);
  const auto r = call(s, RestEndpoint::Time, "");
  EXPECT_EQ(r.status, 200);
  // The number begins after the 14 characters of the field name and its punctuation, and stoll
  // stops at the closing brace.
  const int64_t served = std::stoll(r.body.substr(14));
  EXPECT_GE(served, t);
  EXPECT_LT(served, t + 1000);
  SimConfig w = config();
  w.clock_offset_ms = 2'000;
  SimExchangeServer::Impl wall(w);
  // With no start time set the server follows the wall clock plus the offset. The two clocks are
  // read one after the other, hence the tolerance of 100 ms.
  EXPECT_NEAR(static_cast<double>(wall.now_ms()), static_cast<double>(wall_clock_ns() / 1'000'000 + 2'000), 100.0);
}

TEST(RestDispatch, WeightLimitAndRetryAfter) {
  struct Case {
    int64_t into_window_ms;
    const char* retry_after;
  };
  for (const Case c : {Case{10'500, "50"}, Case{59'500, "1"}}) {
    SCOPED_TRACE(c.into_window_ms);
    SimConfig cfg = config();
    // Subtracting the remainder gives a whole minute, so the server starts exactly into_window_ms
    // inside a weight window. Retry-After is the rest of that window in seconds, rounded up: 49.5
    // gives 50 and 0.5 gives 1.
    cfg.start_time_ms = 1'700'000'040'000 - 1'700'000'040'000 % 60'000 + c.into_window_ms;
    // Ping costs 1 and exchange info 20, which together reach 21.
    cfg.weight_per_minute = 21;
    SimExchangeServer::Impl s(cfg);
    auto a = call(s, RestEndpoint::Ping, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    EXPECT_EQ(a.headers.at(0).first, "X-MBX-USED-WEIGHT-1M");
    EXPECT_EQ(a.headers.at(0).second, "1");
    a = call(s, RestEndpoint::ExchangeInfo, "");  // 21: exactly the limit is allowed
    EXPECT_EQ(a.headers.at(0).second, "21");
    EXPECT_EQ(a.status, 200);
    a = call(s, RestEndpoint::Depth, "limit=5000");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body,
              R"({"code":-1003,"msg":"Too much request weight used; current limit is 21 request weight per 1 )"
              R"(MINUTE. Please use WebSocket Streams for live updates to avoid polling the API."})");
    ASSERT_EQ(a.headers.size(), 2u);
    // The refused request is still charged: 21 + 250 = 271.
    EXPECT_EQ(a.headers[0].second, "271");
    EXPECT_EQ(a.headers[1].first, "Retry-After");
    EXPECT_EQ(a.headers[1].second, c.retry_after);
    EXPECT_EQ(s.snapshot_stats().rate_limited, 1u);
  }
}

TEST(RestDispatch, Weights) {
  struct Case {
    RestEndpoint ep;
    const char* query;
    int64_t weight;
  };
  // The pairs 100 and 101, and 1000 and 1001, sit on either side of a price step. A missing,
  // unreadable or negative limit costs the lowest 5. For open orders an empty symbol counts as
  // none and costs the full 80, while any other text, known or not, gets the cheaper rate.
  const Case cases[] = {{RestEndpoint::Depth, "", 5},           {RestEndpoint::Depth, "limit=abc", 5},
                        {RestEndpoint::Depth, "limit=100", 5},  {RestEndpoint::Depth, "limit=101", 25},
                        {RestEndpoint::Depth, "limit=500", 25}, {RestEndpoint::Depth, "limit=1000", 50},
                        {RestEndpoint::Depth, "limit=1001", 250}, {RestEndpoint::Depth, "limit=-5", 5},
                        {RestEndpoint::OpenOrders, "", 80},     {RestEndpoint::OpenOrders, "symbol=A", 6},
                        {RestEndpoint::OpenOrders, "symbol=", 80}, {RestEndpoint::MyTrades, "orderId=1", 5},
                        {RestEndpoint::MyTrades, "", 20},       {RestEndpoint::QueryOrder, "", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RequestParams p;
    append_form_params(p, c.query);
    EXPECT_EQ(rest_weight(c.ep, p), c.weight);
  }
}

TEST(RestDispatch, SignedEndpoints) {
  SimExchangeServer::Impl s(config());
  // The symbol is sent in lower case and comes back in upper case. The rates are the configured
  // fees in millionths, so 100 prints as 0.00010000 and 13 as 0.00001300.
  auto r = call(s, RestEndpoint::Commission, signed_query(s, "symbol=btcusdt"), "k");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"symbol":"BTCUSDT","standardCommission":{"maker":"0.00010000","taker":"0.00001300",)"
            R"("buyer":"0.00000000","seller":"0.00000000"},"specialCommission":{"maker":"0.00000000",)"
            R"("taker":"0.00000000","buyer":"0.00000000","seller":"0.00000000"},"taxCommission":{)"
            R"("maker":"0.00000000","taker":"0.00000000","buyer":"0.00000000","seller":"0.00000000"},)"
            R"("discount":{"enabledForAccount":false,"enabledForSymbol":false,"discountAsset":"BNB",)"
            R"("discount":"0.00000000"}})");
  EXPECT_EQ(call(s, RestEndpoint::Commission, signed_query(s, "symbol=XX"), "k").body,
            R"({"code":-1121,"msg":"Invalid symbol."})");
  // One extra character after the signature is enough to make it invalid.
  r = call(s, RestEndpoint::Commission, signed_query(s, "symbol=BTCUSDT") + "0", "k");
  EXPECT_EQ(r.body, R"({"code":-1022,"msg":"Signature for this request is not valid."})");
  // The signature is correct here; the unknown API key alone leads to 401.
  EXPECT_EQ(call(s, RestEndpoint::Commission, signed_query(s, "symbol=BTCUSDT"), "other").status, 401);

  // Trades are put straight into the server's list, so ids and times are known exactly: trade 1 at
  // 1'000 ms and trade 2 at 80'000'000 ms.
  s.trades.push_back({1, 10, 0, 1, 100'000'000, 50'000'000, 7, 1'000, true, false});
  s.trades.push_back({2, 11, 0, 1, 300'000'000, 100'000'000, 8, 80'000'000, false, true});
  struct Case {
    const char* query;
    const char* want;  // body prefix
  };
  // fromId cannot be combined with either time bound. A range of 90'000'001 ms is refused, while
  // one of 79'998'000 ms is served. The end is inclusive, since trade 2 lies exactly on it.
  // limit=0 does not mean an empty answer, as both trades come back, and limit=1 keeps the older
  // one.
  const Case cases[] = {
      {"symbol=BTCUSDT&fromId=1&startTime=1", R"({"code":-1128,)"},
      {"symbol=BTCUSDT&fromId=1&endTime=5", R"({"code":-1128,)"},
      {"symbol=BTCUSDT&startTime=1&endTime=90000002", R"({"code":-1127,)"},
      {"", R"({"code":-1102,"msg":"Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."})"},
      {"symbol=BTCUSDT&limit=0",
       R"([{"symbol":"BTCUSDT","id":1,"orderId":10,"orderListId":-1,"price":"1.00000000","qty":"0.50000000",)"
       R"("quoteQty":"0.50000000","commission":"0.00000007","commissionAsset":"USDT","time":1000,"isBuyer":true,)"
       R"("isMaker":false,"isBestMatch":true},{"symbol":"BTCUSDT","id":2,)"},
      {"symbol=BTCUSDT&fromId=2", R"([{"symbol":"BTCUSDT","id":2,)"},
      {"symbol=BTCUSDT&startTime=2000&endTime=80000000", R"([{"symbol":"BTCUSDT","id":2,)"},
      {"symbol=BTCUSDT&limit=1", R"([{"symbol":"BTCUSDT","id":1,)"},
      {"symbol=BTCUSDT&endTime=999", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto t = call(s, RestEndpoint::MyTrades, signed_query(s, c.query), "k");
    // Only as much of the body as the expected text is compared, so a case may give just the error
    // code or the first trade.
    EXPECT_EQ(t.body.substr(0, std::string(c.want).size()), c.want) << t.body;
  }
  EXPECT_EQ(call(s, RestEndpoint::MyTrades, signed_query(s, "symbol=BTCUSDT&limit=1"), "k").body.back(), ']');

  // Order endpoints carry the order-count headers, also when the request is refused.
  for (const std::string key : {"k", "nope"}) {
    r = call(s, RestEndpoint::NewOrder, signed_query(s, "symbol=BTCUSDT"), key);
    // The query names a symbol but lacks the other order fields, so the good key gets as far as a
    // 400 and the wrong one stops at 401.
    EXPECT_EQ(r.status, key == "k" ? 400 : 401);
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[1].first, "X-MBX-ORDER-COUNT-10S");
    EXPECT_EQ(r.headers[2].first, "X-MBX-ORDER-COUNT-1D");
    // A refused order is not counted, so the daily figure is still 0.
    EXPECT_EQ(r.headers[2].second, "0");
  }
}

TEST(RestDispatch, ListenKeys) {
  SimExchangeServer::Impl s(config());
  // These calls carry no signature: listen keys need the API key header alone. A missing header
  // and a wrong key give different errors.
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyCreate, "").body, R"({"code":-2014,"msg":"API-key format invalid."})");
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyCreate, "", "zz").status, 401);
  const auto a = call(s, RestEndpoint::ListenKeyCreate, "", "k");
  ASSERT_EQ(a.status, 200);
  // 14 characters precede the key and 2 follow it, the closing quote and brace, which makes the 16
  // taken off the length.
  const std::string key = a.body.substr(14, a.body.size() - 16);
  ASSERT_EQ(key.size(), 60u);
  // A fixed word of 12 characters and a 12-digit sequence number form the first 24; the remaining
  // 36 differ from server to server.
  EXPECT_EQ(key.substr(0, 24), "quietboxword000000000001");
  // Creating again while a key exists returns that same key and adds no second entry.
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyCreate, "", "k").body, a.body);
  EXPECT_EQ(s.listen_keys.size(), 1u);
  // Another server's first key differs in its random part.
  SimExchangeServer::Impl other(config());
  EXPECT_NE(call(other, RestEndpoint::ListenKeyCreate, "", "k").body, a.body);

  EXPECT_EQ(call(s, RestEndpoint::ListenKeyKeepalive, "", "k").body,
            R"({"code":-1102,"msg":"Mandatory parameter 'listenKey' was not sent, was empty/null, or malformed."})");
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyKeepalive, "listenKey=" + key, "k").body, "{}");
  // The parameter is accepted from the body as well as from the query. This call removes the key,
  // so the same delete afterwards reports that it does not exist.
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyDelete, "", "k", "listenKey=" + key).body, "{}");
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyDelete, "listenKey=" + key, "k").body,
            R"({"code":-1125,"msg":"This listenKey does not exist."})");
  // The sequence is shared: the next key takes the next number.
  EXPECT_EQ(call(s, RestEndpoint::ListenKeyCreate, "", "k").body.substr(14, 24), "quietboxword000000000002");
}

TEST(RestDispatch, FaultSwitches) {
  SimConfig c = config();
  // The fault covers a single request, so the second ping is answered normally.
  c.faults.rate_limit_next = 1;
  SimExchangeServer::Impl s(c);
  auto r = call(s, RestEndpoint::Ping, "");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers[0].second, "0");  // refused by the fault: no weight charged
  EXPECT_EQ(call(s, RestEndpoint::Ping, "").status, 200);
  // Setting the flag directly gives the silent state without the timed driver; the request is
  // counted as dropped.
  s.rest_unresponsive = true;
  EXPECT_EQ(call(s, RestEndpoint::Ping, "").status, 0);
  EXPECT_EQ(s.snapshot_stats().rest_dropped, 1u);
}

}  // namespace
}  // namespace quovix::sim::server
