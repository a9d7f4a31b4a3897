// The loopback Bybit exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter. A book kept from its snapshot
// and deltas must match the level-1 and ticker tops, u must grow by one per message, a
// resubscription must give a fresh snapshot, signed endpoints must check key, time and
// HMAC, and the faults must land.

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/blocking_http.hpp"
#include "support/bybit_fake.hpp"
#include "support/fake_exchange.hpp"
#include "support/tls_test_util.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::BybitFake;
using quovix::test::BybitFakeOptions;
using quovix::test::e8;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::BlockingHttp;
using quovix::venues::BlockingHttpOptions;
using quovix::venues::HttpReply;

std::string text(const simdjson::dom::element& e, const char* key) {
  std::string_view v;
  return e[key].get_string().get(v) == simdjson::SUCCESS ? std::string(v) : std::string("<none>");
}

// One stream message, read by the test's own rules of the published format.
struct Msg {
  std::string topic, type;
  bool success = false;
  std::string op, req_id, ret_msg, conn_id;
  int64_t ts = 0, cts = 0;
  uint64_t u = 0, seq = 0;
  std::vector<std::pair<int64_t, int64_t>> bids, asks;
  std::map<std::string, std::string> fields;  // tickers data, publicTrade's first trade
};

Msg parse(const std::string& frame) {
  simdjson::dom::parser parser;
  const simdjson::dom::element root = parser.parse(frame);
  Msg m;
  m.topic = text(root, "topic");
  if (m.topic == "<none>") {
    m.success = bool(root["success"]);
    m.op = text(root, "op");
    m.req_id = text(root, "req_id");
    m.ret_msg = text(root, "ret_msg");
    m.conn_id = text(root, "conn_id");
    return m;
  }
  m.type = text(root, "type");
  m.ts = int64_t(root["ts"]);
  if (m.topic.starts_with("orderbook.")) {
    m.cts = int64_t(root["cts"]);
    const simdjson::dom::element d = root["data"];
    m.u = uint64_t(d["u"]);
    m.seq = uint64_t(d["seq"]);
    for (const auto side : {"b", "a"}) {
      for (const simdjson::dom::element lv : simdjson::dom::array(d[side])) {
        (side[0] == 'b' ? m.bids : m.asks)
            .emplace_back(e8(std::string_view(lv.at(0))), e8(std::string_view(lv.at(1))));
      }
    }
  } else {
    const simdjson::dom::element d = m.topic.starts_with("publicTrade.")
                                         ? simdjson::dom::array(root["data"]).at(0).value()
                                         : root["data"].value();
    for (const auto [k, v] : simdjson::dom::object(d)) {
      std::string_view s;
      m.fields[std::string(k)] = v.get_string().get(s) == simdjson::SUCCESS
                                     ? std::string(s)
                                     : simdjson::minify(v);
    }
  }
  return m;
}

// A local book under the published rules: a snapshot replaces it, a delta's 0 removes.
struct LocalBook {
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;
  uint64_t u = 0;
  void apply(const Msg& m) {
    if (m.type == "snapshot") {
      bids.clear();
      asks.clear();
    }
    for (const auto& [p, q] : m.bids) q == 0 ? (void)bids.erase(p) : (void)(bids[p] = q);
    for (const auto& [p, q] : m.asks) q == 0 ? (void)asks.erase(p) : (void)(asks[p] = q);
    u = m.u;
  }
};

std::string op(const std::string& req_id, const std::string& what,
               const std::vector<std::string>& args) {
  std::string s = "{\"req_id\":\"" + req_id + "\",\"op\":\"" + what + "\",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? ",\"" : "\"") + args[i] + "\"";
  return s + "]}";
}

// The next message on c, which must arrive.
Msg next_msg(WsTestClient& c) {
  const std::optional<std::string> f = c.next();
  EXPECT_TRUE(f) << "no frame";
  return f ? parse(*f) : Msg{};
}

BybitFakeOptions options(const std::function<void(BybitFakeOptions&)>& set) {
  BybitFakeOptions o;
  set(o);
  return o;
}

struct Rig {
  explicit Rig(bool tls, const std::function<void(BybitFakeOptions&)>& set = {})
      : fake(options([&](BybitFakeOptions& o) {
          o.tls = tls;
          if (set) set(o);
        })),
        tls_(tls) {
    BlockingHttpOptions o;
    if (tls) o.ca_file = dir.write("ca.pem", BybitFake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }
  WsTestClient stream(const std::string& path = "/v5/public/linear") const {
    return WsTestClient(port_of(fake.ws_url()), tls_, path);
  }
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  quovix::test::TempDir dir;
  BybitFake fake;
  bool tls_;
  std::optional<BlockingHttp> http;
};

class BybitFakeStream : public ::testing::TestWithParam<bool> {};

// A book kept from the snapshot and the deltas has the level-1 and ticker tops; u grows by
// one per message of a topic, each message has ts, cts, seq and type; trades come every
// third step.
TEST_P(BybitFakeStream, SnapshotThenDeltasKeepABookThatMatchesTheTops) {
  Rig rig(GetParam());
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  ASSERT_TRUE(c.send_text(op("md0", "subscribe",
                             {"orderbook.50.BTCUSDT", "orderbook.1.BTCUSDT",
                              "publicTrade.BTCUSDT", "tickers.BTCUSDT"})));
  const Msg reply = next_msg(c);
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.op, "subscribe");
  EXPECT_EQ(reply.req_id, "md0");
  EXPECT_EQ(reply.ret_msg, "");
  EXPECT_FALSE(reply.conn_id.empty());

  LocalBook book, top;
  std::map<std::string, std::string> ticker;
  int trades = 0;
  const auto take = [&](Msg m) {
    if (m.topic == "orderbook.50.BTCUSDT") {
      if (m.type == "delta") {
        EXPECT_EQ(m.u, book.u + 1) << "u continues";
      }
      EXPECT_GT(m.ts, 0);
      EXPECT_GT(m.cts, 0);
      EXPECT_GT(m.seq, 0u);
      book.apply(m);
    } else if (m.topic == "orderbook.1.BTCUSDT") {
      EXPECT_LE(m.bids.size(), 1u);
      EXPECT_LE(m.asks.size(), 1u);
      if (m.type == "delta") {
        EXPECT_EQ(m.u, top.u + 1);
      }
      // A level-1 message names the new best level: it replaces the side.
      if (!m.bids.empty()) top.bids = {m.bids[0]};
      if (!m.asks.empty()) top.asks = {m.asks[0]};
      top.u = m.u;
    } else if (m.topic == "tickers.BTCUSDT") {
      if (m.type == "snapshot") ticker.clear();
      for (const auto& [k, v] : m.fields) ticker[k] = v;
    } else if (m.topic == "publicTrade.BTCUSDT") {
      ++trades;
      EXPECT_EQ(m.type, "snapshot");
      EXPECT_TRUE(m.fields["S"] == "Buy" || m.fields["S"] == "Sell") << m.fields["S"];
      EXPECT_EQ(m.fields["s"], "BTCUSDT");
      EXPECT_GT(e8(m.fields["p"]), 0);
      EXPECT_FALSE(m.fields["i"].empty());
    } else {
      ADD_FAILURE() << "unexpected topic " << m.topic;
    }
  };
  // Snapshots of the book, the top and the ticker right after the reply.
  for (int i = 0; i < 3; ++i) {
    const Msg m = next_msg(c);
    EXPECT_EQ(m.type, "snapshot") << m.topic;
    take(m);
  }
  ASSERT_FALSE(book.bids.empty());
  EXPECT_EQ(book.u, rig.fake.update_id("linear", "BTCUSDT", 50));
  EXPECT_EQ(ticker["fundingIntervalHour"], "8");
  EXPECT_FALSE(ticker["nextFundingTime"].empty());
  EXPECT_EQ(ticker["fundingRate"], "0.0001");

  for (int s = 0; s < 12; ++s) {
    rig.fake.step();
    // Each step's messages come in one write; a ping's pong marks its end.
    ASSERT_TRUE(c.send_text("{\"req_id\":\"end\",\"op\":\"ping\"}"));
    for (;;) {
      const Msg m = next_msg(c);
      if (m.topic == "<none>") {
        EXPECT_EQ(m.op, "ping");
        EXPECT_EQ(m.ret_msg, "pong");
        break;
      }
      take(m);
    }
    ASSERT_FALSE(book.bids.empty());
    ASSERT_FALSE(book.asks.empty());
    EXPECT_LT(book.bids.begin()->first, book.asks.begin()->first) << "crossed";
    EXPECT_EQ(*top.bids.begin(), *book.bids.begin());
    EXPECT_EQ(*top.asks.begin(), *book.asks.begin());
    EXPECT_EQ(e8(ticker["bid1Price"]), book.bids.begin()->first);
    EXPECT_EQ(e8(ticker["ask1Size"]), book.asks.begin()->second);
    EXPECT_GT(e8(ticker["markPrice"]), 0);
    EXPECT_GT(e8(ticker["indexPrice"]), 0);
  }
  EXPECT_EQ(trades, 4);
  EXPECT_EQ(book.u, rig.fake.update_id("linear", "BTCUSDT", 50));
  EXPECT_GE(rig.fake.deltas_sent(), 10u);
  EXPECT_EQ(rig.fake.count_ops("ping"), 12u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BybitFakeStream, ::testing::Bool());

// Unsubscribing stops a depth topic; subscribing it again starts from a fresh snapshot of
// the book as it is now.
TEST(BybitFake, ResubscribingADepthTopicGivesAFreshSnapshot) {
  Rig rig(false);
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("md0", "subscribe", {"orderbook.50.ETHUSDT"})));
  EXPECT_TRUE(next_msg(c).success);
  LocalBook book;
  book.apply(next_msg(c));
  ASSERT_TRUE(c.send_text(op("unsub", "unsubscribe", {"orderbook.50.ETHUSDT"})));
  const Msg gone = next_msg(c);
  EXPECT_TRUE(gone.success);
  EXPECT_EQ(gone.op, "unsubscribe");
  EXPECT_EQ(gone.req_id, "unsub");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.fake.step(), 0u);
  ASSERT_TRUE(c.send_text(op("resub", "subscribe", {"orderbook.50.ETHUSDT"})));
  const Msg back = next_msg(c);
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.req_id, "resub");
  const Msg snap = next_msg(c);
  EXPECT_EQ(snap.type, "snapshot");
  EXPECT_GT(snap.u, book.u);
  EXPECT_EQ(snap.u, rig.fake.update_id("linear", "ETHUSDT", 50));
  EXPECT_EQ(rig.fake.snapshots_sent(), 2u);
  book.apply(snap);
  rig.fake.step();
  const Msg d = next_msg(c);
  EXPECT_EQ(d.type, "delta");
  EXPECT_EQ(d.u, snap.u + 1);
}

// A restart fault: each depth topic's next message is a delta with u = 1, and the topic
// counts on from there.
TEST(BybitFake, RestartNumbersTheNextDeltaFromOne) {
  Rig rig(false);
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("md0", "subscribe", {"orderbook.200.BTCUSDT"})));
  EXPECT_TRUE(next_msg(c).success);
  EXPECT_EQ(next_msg(c).u, 1000u);
  rig.fake.step();
  EXPECT_EQ(next_msg(c).u, 1001u);
  rig.fake.reset_update_ids("BTCUSDT");
  rig.fake.step();
  const Msg reset = next_msg(c);
  EXPECT_EQ(reset.type, "delta");
  EXPECT_EQ(reset.u, 1u);
  rig.fake.step();
  EXPECT_EQ(next_msg(c).u, 2u);
}

// The operation replies: ping, and each refusal with its text; a refused subscribe
// subscribes nothing of its request.
TEST(BybitFake, OperationRepliesAndRefusals) {
  Rig rig(false);
  WsTestClient linear = rig.stream();
  WsTestClient spot = rig.stream("/v5/public/spot");
  ASSERT_TRUE(linear.send_text(op("a", "subscribe", {"tickers.ETHUSDT"})));
  EXPECT_TRUE(next_msg(linear).success);
  EXPECT_EQ(next_msg(linear).type, "snapshot");
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("publicTrade.BTCUSDT");
  struct Case {
    const char* name;
    WsTestClient* client;
    std::string request;
    bool success;
    std::string ret_msg;
    std::string op;
  } cases[] = {
      {"ping", &linear, "{\"req_id\":\"p1\",\"op\":\"ping\"}", true, "pong", "ping"},
      {"unknown symbol", &linear, op("b", "subscribe", {"orderbook.50.BTCUSDX"}), false,
       "Invalid symbol :[orderbook.50.BTCUSDX]", "subscribe"},
      {"unknown ticker symbol", &linear, op("b", "subscribe", {"tickers.XRPUSDT"}), false,
       "Invalid symbol :[tickers.XRPUSDT]", "subscribe"},
      {"bad depth, nothing taken", &linear,
       op("c", "subscribe", {"publicTrade.BTCUSDT", "orderbook.7.BTCUSDT"}), false,
       "error:handler not found,topic:orderbook.7.BTCUSDT", "subscribe"},
      {"unknown topic", &linear, op("c", "subscribe", {"kline.1.BTCUSDT"}), false,
       "error:handler not found,topic:kline.1.BTCUSDT", "subscribe"},
      {"twice", &linear, op("d", "subscribe", {"tickers.ETHUSDT"}), false,
       "error:already subscribed,topic:tickers.ETHUSDT", "subscribe"},
      {"not subscribed", &linear, op("e", "unsubscribe", {"orderbook.1.ETHUSDT"}), false,
       "error:topic not subscribed,topic:orderbook.1.ETHUSDT", "unsubscribe"},
      {"unknown op", &linear, op("f", "subscribes", {}), false, "error:invalid op,op:subscribes",
       "subscribes"},
      {"not json", &linear, "subscribe", false, "error:request not parsed", ""},
      {"spot over ten args", &spot, op("g", "subscribe", eleven), false, "args size >10",
       "subscribe"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.client->send_text(k.request));
    const Msg m = next_msg(*k.client);
    EXPECT_EQ(m.topic, "<none>");
    EXPECT_EQ(m.success, k.success);
    EXPECT_EQ(m.ret_msg, k.ret_msg);
    EXPECT_EQ(m.op, k.op);
  }
  const std::vector<quovix::test::BybitStreamConn> conns = rig.fake.stream_connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].topics, std::vector<std::string>{"tickers.ETHUSDT"});
  EXPECT_TRUE(conns[1].topics.empty());
  // Spot tickers are snapshots, with no perpetual fields.
  ASSERT_TRUE(spot.send_text(op("h", "subscribe", {"tickers.BTCUSDT"})));
  EXPECT_TRUE(next_msg(spot).success);
  rig.fake.step();
  next_msg(spot);
  const Msg t = next_msg(spot);
  EXPECT_EQ(t.type, "snapshot");
  EXPECT_EQ(t.fields.count("markPrice"), 0u);
  EXPECT_GT(e8(t.fields.at("usdIndexPrice")), 0);
  // Only the public paths upgrade.
  const WsTestClient priv = rig.stream("/v5/private");
  EXPECT_FALSE(priv.upgraded());
  EXPECT_EQ(priv.status_line(), "HTTP/1.1 404 Not Found");
}

class BybitFakeDrop : public ::testing::TestWithParam<bool> {};

// A drop ends every stream connection without a close frame; a new one subscribes afresh.
TEST_P(BybitFakeDrop, DropEndsEveryStreamWithoutACloseFrame) {
  Rig rig(false);
  WsTestClient a = rig.stream();
  WsTestClient b = rig.stream("/v5/public/spot");
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  rig.fake.drop_streams(GetParam());
  EXPECT_TRUE(a.wait_end());
  EXPECT_TRUE(b.wait_end());
  EXPECT_FALSE(a.saw_close_frame());
  EXPECT_FALSE(b.saw_close_frame());
  WsTestClient again = rig.stream();
  ASSERT_TRUE(again.send_text(op("md0", "subscribe", {"orderbook.50.BTCUSDT"})));
  EXPECT_TRUE(next_msg(again).success);
  EXPECT_EQ(next_msg(again).type, "snapshot");
  EXPECT_EQ(rig.fake.open_stream_connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CloseAndReset, BybitFakeDrop, ::testing::Bool());

simdjson::dom::element body_of(simdjson::dom::parser& parser, const HttpReply& r) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200) << r.body;
  return parser.parse(r.body);
}

// The clock, and the instruments-info entries of both categories as published.
TEST(BybitFake, MarketTimeAndInstrumentsInfo) {
  Rig rig(true);
  simdjson::dom::parser p;
  const HttpReply time = rig.get("/v5/market/time");
  const simdjson::dom::element t = body_of(p, time);
  EXPECT_EQ(int64_t(t["retCode"]), 0);
  const int64_t nano = std::stoll(text(t["result"], "timeNano"));
  EXPECT_EQ(std::stoll(text(t["result"], "timeSecond")), nano / 1'000'000'000);
  EXPECT_LE(std::abs(nano / 1'000'000 - int64_t(t["time"])), 1000);
  ASSERT_NE(time.header("Timenow"), nullptr);

  const simdjson::dom::element lin =
      body_of(p, rig.get("/v5/market/instruments-info?category=linear&symbol=BTCUSDT"));
  EXPECT_EQ(text(lin, "retMsg"), "OK");
  const simdjson::dom::array list = lin["result"]["list"];
  ASSERT_EQ(list.size(), 1u);
  const simdjson::dom::element btc = list.at(0);
  EXPECT_EQ(text(btc, "contractType"), "LinearPerpetual");
  EXPECT_EQ(text(btc, "status"), "Trading");
  EXPECT_EQ(text(btc, "settleCoin"), "USDT");
  EXPECT_EQ(text(btc, "baseCoin"), "BTC");
  EXPECT_EQ(int64_t(btc["fundingInterval"]), 480);
  EXPECT_EQ(text(btc["priceFilter"], "tickSize"), "0.10");
  const simdjson::dom::element lot = btc["lotSizeFilter"];
  EXPECT_EQ(text(lot, "qtyStep"), "0.001");
  EXPECT_EQ(text(lot, "minOrderQty"), "0.001");
  EXPECT_EQ(text(lot, "maxOrderQty"), "1000.000");
  EXPECT_EQ(text(lot, "minNotionalValue"), "5");

  const simdjson::dom::element spot =
      body_of(p, rig.get("/v5/market/instruments-info?category=spot&symbol=BTCUSDT"));
  const simdjson::dom::element s = simdjson::dom::array(spot["result"]["list"]).at(0);
  EXPECT_EQ(text(s, "contractType"), "<none>");
  EXPECT_EQ(text(s["lotSizeFilter"], "basePrecision"), "0.000001");
  EXPECT_EQ(text(s["lotSizeFilter"], "minOrderAmt"), "1");
  EXPECT_EQ(text(s["lotSizeFilter"], "maxOrderAmt"), "2000000");
  EXPECT_EQ(text(s["priceFilter"], "tickSize"), "0.01");

  const simdjson::dom::element all = body_of(p, rig.get("/v5/market/instruments-info?category=linear"));
  EXPECT_EQ(simdjson::dom::array(all["result"]["list"]).size(), 2u);
  const simdjson::dom::element none =
      body_of(p, rig.get("/v5/market/instruments-info?category=linear&symbol=XRPUSDT"));
  EXPECT_EQ(simdjson::dom::array(none["result"]["list"]).size(), 0u);
  const simdjson::dom::element bad = body_of(p, rig.get("/v5/market/instruments-info?symbol=BTCUSDT"));
  EXPECT_EQ(int64_t(bad["retCode"]), 10001);
  EXPECT_EQ(text(bad, "retMsg"), "Illegal category");
  EXPECT_EQ(rig.get("/v5/market/tickers?category=linear").status, 404);
}

std::string signed_headers(const std::string& key, const std::string& ts, const std::string& recv,
                           const std::string& sign) {
  std::string h;
  if (!key.empty()) h += "X-BAPI-API-KEY: " + key + "\r\n";
  h += "X-BAPI-TIMESTAMP: " + ts + "\r\n";
  if (!recv.empty()) h += "X-BAPI-RECV-WINDOW: " + recv + "\r\n";
  if (!sign.empty()) h += "X-BAPI-SIGN: " + sign + "\r\n";
  return h;
}

// The published example signature is accepted (time unchecked) and answers the one-way row.
TEST(BybitFake, TheKnownSignatureReadsThePositionList) {
  Rig rig(false, [](BybitFakeOptions& o) { o.check_timestamps = false; });
  const std::string query = "category=linear&symbol=BTCUSDT&limit=200";
  const std::string sign = "ac1e71df27ae47f04be72e9d2a8a49c51e06a9e2ec3212cacbdffe55df72c7f0";
  ASSERT_EQ(quovix::test::hmac_sha256_hex("bybit-test-secret",
                                          "1699999998500bybit-test-key3000" + query),
            sign);
  simdjson::dom::parser p;
  const HttpReply r = rig.get("/v5/position/list?" + query,
                              signed_headers("bybit-test-key", "1699999998500", "3000", sign));
  const simdjson::dom::element root = body_of(p, r);
  EXPECT_EQ(int64_t(root["retCode"]), 0) << r.body;
  const simdjson::dom::array rows = root["result"]["list"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(int64_t(rows.at(0)["positionIdx"]), 0);
  EXPECT_EQ(text(rows.at(0), "symbol"), "BTCUSDT");
  EXPECT_EQ(text(rows.at(0), "size"), "0");
  EXPECT_EQ(text(root["result"], "nextPageCursor"), "");
  ASSERT_NE(r.header("X-Bapi-Limit-Status"), nullptr);
  EXPECT_EQ(rig.fake.signed_requests(), 1u);
}

// Key, timestamp window and signature, each refused with the venue's code. Each request
// is signed when it is sent, its timestamp that far from the server's clock.
TEST(BybitFake, SignedRequestsCheckKeyTimeAndSignature) {
  Rig rig(false);
  const std::string q = "category=linear&symbol=ETHUSDT";
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    std::string key;
    std::string secret;  // empty: no signature header
    int64_t offset_ms;
    std::string recv;
    int ret_code;
    std::string msg_start;  // "<origin>" stands for the signed text
  } cases[] = {
      {"good", "/v5/position/list", q, "bybit-test-key", "bybit-test-secret", 0, "20000", 0, "OK"},
      {"account info", "/v5/account/info", "", "bybit-test-key", "bybit-test-secret", 0, "20000",
       0, "OK"},
      {"no recv window signs without it", "/v5/account/info", "", "bybit-test-key",
       "bybit-test-secret", 0, "", 0, "OK"},
      {"wrong secret", "/v5/position/list", q, "bybit-test-key", "other", 0, "20000", 10004,
       "error sign! origin_string[<origin>]"},
      {"no signature", "/v5/position/list", q, "bybit-test-key", "", 0, "20000", 10004,
       "error sign!"},
      {"no key", "/v5/position/list", q, "", "bybit-test-secret", 0, "20000", 10003,
       "API key is invalid."},
      {"wrong key", "/v5/account/info", "", "someone-else", "bybit-test-secret", 0, "20000", 10003,
       "API key is invalid."},
      {"older than the window", "/v5/position/list", q, "bybit-test-key", "bybit-test-secret",
       -600'000, "20000", 10002,
       "invalid request, please check your server timestamp or recv_window param"},
      {"ahead of the server", "/v5/position/list", q, "bybit-test-key", "bybit-test-secret",
       600'000, "20000", 10002, "invalid request, please check your server timestamp"},
      {"no category", "/v5/position/list", "symbol=ETHUSDT", "bybit-test-key",
       "bybit-test-secret", 0, "20000", 10001, "Illegal category"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ts = std::to_string(rig.fake.server_time_ms() + c.offset_ms);
    const std::string origin = ts + c.key + c.recv + c.query;
    const std::string sign =
        c.secret.empty() ? std::string() : quovix::test::hmac_sha256_hex(c.secret, origin);
    std::string want = c.msg_start;
    if (const std::size_t at = want.find("<origin>"); at != std::string::npos) {
      want.replace(at, 8, origin);
    }
    simdjson::dom::parser p;
    const HttpReply r = rig.get(c.query.empty() ? c.path : c.path + "?" + c.query,
                                signed_headers(c.key, ts, c.recv, sign));
    const simdjson::dom::element root = body_of(p, r);
    EXPECT_EQ(int64_t(root["retCode"]), c.ret_code) << r.body;
    EXPECT_TRUE(text(root, "retMsg").starts_with(want)) << r.body;
  }
  EXPECT_EQ(rig.fake.signed_requests(), 4u);  // the three good ones and the category refusal
}

// Hedge mode lists the two sides of every symbol; an isolated account says so; explicit
// rows replace the empty ones, and a settle-coin query lists open positions only.
TEST(BybitFake, AccountStateShowsInPositionsAndMarginMode) {
  Rig rig(false, [](BybitFakeOptions& o) { o.check_timestamps = false; });
  quovix::test::BybitFakeAccount acc;
  acc.hedge_mode = true;
  acc.margin_mode = "ISOLATED_MARGIN";
  acc.positions = {{"ETHUSDT", 0, "Buy", "1.50", "2999.5"}};
  rig.fake.set_account(acc);
  const auto signed_get = [&](const std::string& path, const std::string& q) {
    const std::string h = signed_headers(
        "bybit-test-key", "1", "5000",
        quovix::test::hmac_sha256_hex("bybit-test-secret", "1bybit-test-key5000" + q));
    return rig.get(q.empty() ? path : path + "?" + q, h);
  };
  simdjson::dom::parser p;
  const simdjson::dom::element hedge =
      body_of(p, signed_get("/v5/position/list", "category=linear&symbol=BTCUSDT"));
  std::vector<int64_t> idx;
  for (const simdjson::dom::element r : simdjson::dom::array(hedge["result"]["list"]))
    idx.push_back(int64_t(r["positionIdx"]));
  EXPECT_EQ(idx, (std::vector<int64_t>{1, 2}));
  simdjson::dom::parser p2;
  const simdjson::dom::element coin =
      body_of(p2, signed_get("/v5/position/list", "category=linear&settleCoin=USDT"));
  const simdjson::dom::array open = coin["result"]["list"];
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(text(open.at(0), "symbol"), "ETHUSDT");
  EXPECT_EQ(text(open.at(0), "size"), "1.50");
  EXPECT_EQ(text(open.at(0), "avgPrice"), "2999.5");
  simdjson::dom::parser p3;
  const simdjson::dom::element info = body_of(p3, signed_get("/v5/account/info", ""));
  EXPECT_EQ(text(info["result"], "marginMode"), "ISOLATED_MARGIN");
}

// Scripted replies for the next n requests of a path, and a delayed answer.
TEST(BybitFake, ScriptedRepliesAndDelays) {
  Rig rig(false);
  rig.fake.fail_next("GET", "/v5/market/time", 2, BybitFake::error_reply(10006, "Too many visits!", 403));
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = rig.get("/v5/market/time");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("\"retCode\":10006,\"retMsg\":\"Too many visits!\""), std::string::npos);
  }
  EXPECT_EQ(rig.get("/v5/market/time").status, 200);
  EXPECT_EQ(rig.fake.count_requests("GET", "/v5/market/time"), 3u);
  rig.fake.delay_next("", "/v5/market/time", 1, 5000);
  BlockingHttpOptions hasty;
  hasty.timeout_ms = 100;
  hasty.slack_ms = 0;
  EXPECT_NE(BlockingHttp(rig.fake.rest_url(), hasty).perform("GET", "/v5/market/time", "", "").error,
            "");
  EXPECT_EQ(rig.get("/v5/market/time").error, "");
}

// The pump steps on its own and stops when told.
TEST(BybitFake, PumpFeedsUntilStopped) {
  Rig rig(false, [](BybitFakeOptions& o) { o.pump_interval_ms = 5; });
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("md0", "subscribe", {"orderbook.50.BTCUSDT"})));
  EXPECT_TRUE(next_msg(c).success);
  uint64_t u = next_msg(c).u;
  for (int i = 0; i < 5; ++i) {
    const Msg m = next_msg(c);
    EXPECT_EQ(m.type, "delta");
    EXPECT_EQ(m.u, u + 1);
    u = m.u;
  }
  rig.fake.stop_pump();
  const uint64_t sent = rig.fake.deltas_sent();
  const std::size_t now = rig.fake.step();
  EXPECT_LE(now, 1u);
  EXPECT_EQ(rig.fake.deltas_sent(), sent + now);
}

}  // namespace
