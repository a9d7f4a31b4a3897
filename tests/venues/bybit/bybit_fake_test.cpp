// The loopback Bybit exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter. A book kept from its snapshot
// and deltas must match the level-1 and ticker tops, u must grow by one per message, a
// resubscription must give a fresh snapshot, signed endpoints must check key, time and
// HMAC, and the faults must land. The trading side: signed orders and their refusals, open
// orders in cursor pages, the private stream's auth and pushes after a fill, the disconnect
// window's cancel once the private link is gone, and the trade link's op replies.

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/bybit_fake.hpp"
#include "support/eventually.hpp"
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
  // Levels as (price, quantity) pairs, both turned into integers by e8, so they compare exactly.
  // The message's own order is kept.
  std::vector<std::pair<int64_t, int64_t>> bids, asks;
  std::map<std::string, std::string> fields;  // tickers data, publicTrade's first trade
};

// Turns one frame into a Msg. The parser dies at the end of the call and simdjson elements point
// into its document, so every value is copied out as a string or a number. The split is on
// "topic": frames without one are operation replies. Frames of the trade link carry a retCode
// instead of success, so their tests read them directly.
Msg parse(const std::string& frame) {
  simdjson::dom::parser parser;
  const simdjson::dom::element root = parser.parse(frame);
  Msg m;
  m.topic = text(root, "topic");
  if (m.topic == "<none>") {
    // The cast throws if "success" is missing, which fails the test at once instead of passing as
    // a plain false.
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
    // Both sides have to be in the data, even when one is an empty array, because converting a
    // missing field to an array throws. A level is a pair of strings: price first, then quantity.
    for (const auto side : {"b", "a"}) {
      for (const simdjson::dom::element lv : simdjson::dom::array(d[side])) {
        (side[0] == 'b' ? m.bids : m.asks)
            .emplace_back(e8(std::string_view(lv.at(0))), e8(std::string_view(lv.at(1))));
      }
    }
  } else {
    // Trade data is an array of trades, of which the first is kept; ticker data is a single
    // object. Both end up as one element, so the loop below serves the two alike.
    const simdjson::dom::element d = m.topic.starts_with("publicTrade.")
                                         ? simdjson::dom::array(root["data"]).at(0).value()
                                         : root["data"].value();
    for (const auto [k, v] : simdjson::dom::object(d)) {
      std::string_view s;
      // String values are stored without their quotes. Anything else is stored as its JSON text,
      // so a boolean true becomes "true" and a number keeps the spelling it was sent with.
      m.fields[std::string(k)] =
          v.get_string().get(s) == simdjson::SUCCESS ? std::string(s) : simdjson::minify(v);
    }
  }
  return m;
}

// A local book under the published rules: a snapshot replaces it, a delta's 0 removes.
struct LocalBook {
  // Sorted from the highest price down, while asks run from the lowest up, so begin() is the best
  // level on both sides.
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;
  uint64_t u = 0;
  // Clearing comes before the levels are applied, so a snapshot leaves nothing of the old book,
  // while a delta touches the prices it names. For example, a delta with bids (49999, 0) and
  // (49998, 2) drops the first price and sets the second to 2. Erasing a price the book does not
  // hold does nothing. No check is made that u continues: a caller that cares has to compare
  // before calling.
  void apply(const Msg& m) {
    if (m.type == "snapshot") {
      bids.clear();
      asks.clear();
    }
    // The casts to void give both branches one type, which the conditional operator needs: erase
    // returns a count and the assignment a reference.
    for (const auto& [p, q] : m.bids) q == 0 ? (void)bids.erase(p) : (void)(bids[p] = q);
    for (const auto& [p, q] : m.asks) q == 0 ? (void)asks.erase(p) : (void)(asks[p] = q);
    u = m.u;
  }
};

// Builds a request in the public stream's format: op("md0", "subscribe", {"a", "b"}) gives
// {"req_id":"md0","op":"subscribe","args":["a","b"]}. Nothing is escaped, so the texts must hold
// no quotes or backslashes. An empty list gives "args":[].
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

// Lets a constructor's initializer list pass finished options to the fake: set changes a default
// copy, which is then returned.
BybitFakeOptions options(const std::function<void(BybitFakeOptions&)>& set) {
  BybitFakeOptions o;
  set(o);
  return o;
}

// A running fake with a REST client and a factory for stream clients. Members are built in the
// order they are declared, so the directory and the fake exist before the client is made in the
// constructor body, and they are destroyed after it. Keep that order: the client is given a URL of
// the fake and, under TLS, a file in the directory.
struct Rig {
  explicit Rig(bool tls, const std::function<void(BybitFakeOptions&)>& set = {})
      : fake(options([&](BybitFakeOptions& o) {
          // The lambda reads the parameter tls and not the member tls_, because the fake is built
          // before tls_ has a value. A test's own set runs after this line, so it sees the chosen
          // mode. The check before the call is needed because calling an empty std::function
          // throws.
          o.tls = tls;
          if (set) set(o);
        })),
        tls_(tls) {
    BlockingHttpOptions o;
    // With TLS the client needs the fake's CA to accept its certificate. In plain mode ca_file
    // keeps its default.
    if (tls) o.ca_file = dir.write("ca.pem", BybitFake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }
  // Opens a new connection on each call. The path chooses what the link serves: a public category,
  // the private stream or the trade link. A refused handshake still gives a client object, so
  // tests look at upgraded() or status_line().
  WsTestClient stream(const std::string& path = "/v5/public/linear") const {
    return WsTestClient(port_of(fake.ws_url()), tls_, path);
  }
  // headers is a raw block in which each line already ends in CRLF, as signed_headers builds it.
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  quovix::test::TempDir dir;
  BybitFake fake;
  bool tls_;
  std::optional<BlockingHttp> http;
};

// The parameter turns TLS on, so the same checks run over a plain and an encrypted link.
class BybitFakeStream : public ::testing::TestWithParam<bool> {};

// A book kept from the snapshot and the deltas has the level-1 and ticker tops; u grows by
// one per message of a topic, each message has ts, cts, seq and type; trades come every
// third step.
TEST_P(BybitFakeStream, SnapshotThenDeltasKeepABookThatMatchesTheTops) {
  Rig rig(GetParam());
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  ASSERT_TRUE(c.send_text(op(
      "md0", "subscribe",
      {"orderbook.50.BTCUSDT", "orderbook.1.BTCUSDT", "publicTrade.BTCUSDT", "tickers.BTCUSDT"})));
  // The operation reply is read first because it comes ahead of the snapshots; reading in another
  // order would take a snapshot for the reply.
  const Msg reply = next_msg(c);
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.op, "subscribe");
  EXPECT_EQ(reply.req_id, "md0");
  EXPECT_EQ(reply.ret_msg, "");
  EXPECT_FALSE(reply.conn_id.empty());

  // The depth-50 and level-1 topics number their messages separately, so each needs a u of its own
  // and the two books are kept apart.
  LocalBook book, top;
  std::map<std::string, std::string> ticker;
  int trades = 0;
  // Sends a message to the state of its topic. It takes the message by value because operator[] on
  // m.fields adds an empty entry for a missing key, which a const message would not allow.
  const auto take = [&](Msg m) {
    if (m.topic == "orderbook.50.BTCUSDT") {
      if (m.type == "delta") {
        // This has to run before apply, which overwrites book.u. Snapshots are exempt since they
        // set the starting number: after one with u = 1000 the next delta has to carry 1001.
        EXPECT_EQ(m.u, book.u + 1) << "u continues";
      }
      EXPECT_GT(m.ts, 0);
      EXPECT_GT(m.cts, 0);
      EXPECT_GT(m.seq, 0u);
      book.apply(m);
    } else if (m.topic == "orderbook.1.BTCUSDT") {
      // An empty side is allowed here: it means that side's best level did not change, and the
      // stored one stays.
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
      // Messages other than snapshots are merged, so a field they leave out keeps its last value.
      // A snapshot clears first, or a field it no longer has would linger.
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
    // Four topics were subscribed but three snapshots are expected: publicTrade sends nothing
    // until there is a trade.
    const Msg m = next_msg(c);
    EXPECT_EQ(m.type, "snapshot") << m.topic;
    take(m);
  }
  ASSERT_FALSE(book.bids.empty());
  // The fake's own counter for this depth has to equal the last number received, which shows that
  // no message was lost or left unread.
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
    // The checks below dereference begin(), which is undefined on an empty map, so an empty side
    // has to stop the test here.
    ASSERT_FALSE(book.bids.empty());
    ASSERT_FALSE(book.asks.empty());
    EXPECT_LT(book.bids.begin()->first, book.asks.begin()->first) << "crossed";
    // The map entries compare as pairs, so price and quantity must both match between the level-1
    // topic and the top of the depth-50 book. The ticker is then checked on one price and one
    // size, taken from opposite sides.
    EXPECT_EQ(*top.bids.begin(), *book.bids.begin());
    EXPECT_EQ(*top.asks.begin(), *book.asks.begin());
    EXPECT_EQ(e8(ticker["bid1Price"]), book.bids.begin()->first);
    EXPECT_EQ(e8(ticker["ask1Size"]), book.asks.begin()->second);
    EXPECT_GT(e8(ticker["markPrice"]), 0);
    EXPECT_GT(e8(ticker["indexPrice"]), 0);
  }
  // A trade comes on every third step, so 12 steps give 12 / 3 = 4. The ping count below is 12
  // because one was sent per step.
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
  // The first snapshot is kept so that its u can be compared with the one that follows the second
  // subscription.
  book.apply(next_msg(c));
  ASSERT_TRUE(c.send_text(op("unsub", "unsubscribe", {"orderbook.50.ETHUSDT"})));
  // Reading this reply before stepping makes sure the fake has handled the unsubscribe; otherwise
  // a step could still send a delta and the zero counts below would not hold.
  const Msg gone = next_msg(c);
  EXPECT_TRUE(gone.success);
  EXPECT_EQ(gone.op, "unsubscribe");
  EXPECT_EQ(gone.req_id, "unsub");
  // step() returns how many messages it sent, and with no topic left that is none. The four steps
  // still move the book and its numbering on, which is why the new snapshot has to have a greater
  // u than the first.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.fake.step(), 0u);
  ASSERT_TRUE(c.send_text(op("resub", "subscribe", {"orderbook.50.ETHUSDT"})));
  const Msg back = next_msg(c);
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.req_id, "resub");
  const Msg snap = next_msg(c);
  EXPECT_EQ(snap.type, "snapshot");
  EXPECT_GT(snap.u, book.u);
  EXPECT_EQ(snap.u, rig.fake.update_id("linear", "ETHUSDT", 50));
  // One snapshot for each of the two subscriptions: the steps in between added none.
  EXPECT_EQ(rig.fake.snapshots_sent(), 2u);
  book.apply(snap);
  rig.fake.step();
  const Msg d = next_msg(c);
  EXPECT_EQ(d.type, "delta");
  // The delta counts on from the second snapshot, so a client that starts over from it sees no
  // gap.
  EXPECT_EQ(d.u, snap.u + 1);
}

// A restart fault: each depth topic's next message is a delta with u = 1, and the topic
// counts on from there.
TEST(BybitFake, RestartNumbersTheNextDeltaFromOne) {
  Rig rig(false);
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("md0", "subscribe", {"orderbook.200.BTCUSDT"})));
  EXPECT_TRUE(next_msg(c).success);
  // The numbers this test expects are 1000 for the snapshot, 1001 for the first step, then 1 and 2
  // after the reset. The message with u = 1 is a delta, so a client cannot rely on the type to
  // notice the restart.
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
  // Makes the "twice" case below possible. The reply and the ticker's snapshot are both read here
  // and no step is made while the table runs, so the next frame on a link is the reply to its
  // request.
  ASSERT_TRUE(linear.send_text(op("a", "subscribe", {"tickers.ETHUSDT"})));
  EXPECT_TRUE(next_msg(linear).success);
  EXPECT_EQ(next_msg(linear).type, "snapshot");
  // One topic more than the ten a spot request may hold. The topics repeat, yet the expected
  // refusal is the one about the size, so that check has to come before any about duplicates.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("publicTrade.BTCUSDT");
  // One request with its expected reply. The client is a pointer because the limit on arguments is
  // tested on the spot link and the other cases on the linear one.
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
  // The connections are listed in the order they were opened: linear first, then spot. The linear
  // link still has just the ticker from the start, so the publicTrade topic sent along with a bad
  // depth was not taken either.
  const std::vector<quovix::test::BybitStreamConn> conns = rig.fake.stream_connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].topics, std::vector<std::string>{"tickers.ETHUSDT"});
  EXPECT_TRUE(conns[1].topics.empty());
  // Spot tickers are snapshots, with no perpetual fields.
  ASSERT_TRUE(spot.send_text(op("h", "subscribe", {"tickers.BTCUSDT"})));
  EXPECT_TRUE(next_msg(spot).success);
  rig.fake.step();
  // Drops the snapshot that answers the subscription. The message read next is the one the step
  // sent, and for spot that has to be a snapshot as well.
  next_msg(spot);
  const Msg t = next_msg(spot);
  EXPECT_EQ(t.type, "snapshot");
  EXPECT_EQ(t.fields.count("markPrice"), 0u);
  // at() throws when the field is missing, so its absence fails the test instead of reading as an
  // empty text.
  EXPECT_GT(e8(t.fields.at("usdIndexPrice")), 0);
  // Only the venue's paths upgrade.
  const WsTestClient nowhere = rig.stream("/v5/public/option");
  // A path the fake does not serve is refused in the handshake with an HTTP status, so no
  // WebSocket link comes to exist.
  EXPECT_FALSE(nowhere.upgraded());
  EXPECT_EQ(nowhere.status_line(), "HTTP/1.1 404 Not Found");
}

// The parameter goes straight to drop_streams. Both ways of dropping have to look the same to a
// client: the stream ends and no close frame was seen.
class BybitFakeDrop : public ::testing::TestWithParam<bool> {};

// A drop ends every stream connection without a close frame; a new one subscribes afresh.
TEST_P(BybitFakeDrop, DropEndsEveryStreamWithoutACloseFrame) {
  Rig rig(false);
  WsTestClient a = rig.stream();
  WsTestClient b = rig.stream("/v5/public/spot");
  // Waits until the fake counts both links, so that the drop finds them open.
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
  // The two dropped links must be gone from the count, which leaves the one opened after the drop.
  EXPECT_EQ(rig.fake.open_stream_connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CloseAndReset, BybitFakeDrop, ::testing::Bool());

// Parses a reply that must have arrived with status 200. Most of the venue's refusals pass too,
// since they come as 200 with a retCode other than 0. The returned element points into parser, so
// the parser must outlive it, and parsing again with the same one makes earlier elements invalid.
// The reply may be a temporary, because simdjson copies the strings into the parser's document.
simdjson::dom::element body_of(simdjson::dom::parser& parser, const HttpReply& r) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200) << r.body;
  return parser.parse(r.body);
}

// The clock, and the instruments-info entries of both categories as published.
TEST(BybitFake, MarketTimeAndInstrumentsInfo) {
  Rig rig(true);
  // One parser serves the whole test, so each element and everything taken from it has to be read
  // before the next body_of call.
  simdjson::dom::parser p;
  const HttpReply time = rig.get("/v5/market/time");
  const simdjson::dom::element t = body_of(p, time);
  EXPECT_EQ(int64_t(t["retCode"]), 0);
  // The three clock values must agree. For timeNano 1700000000123456789 the second is 1700000000
  // and the millisecond 1700000000123; the envelope's own "time" may differ from the latter by up
  // to 1000 ms.
  const int64_t nano = std::stoll(text(t["result"], "timeNano"));
  EXPECT_EQ(std::stoll(text(t["result"], "timeSecond")), nano / 1'000'000'000);
  EXPECT_LE(std::abs(nano / 1'000'000 - int64_t(t["time"])), 1000);
  ASSERT_NE(time.header("Timenow"), nullptr);

  const simdjson::dom::element lin =
      body_of(p, rig.get("/v5/market/instruments-info?category=linear&symbol=BTCUSDT"));
  EXPECT_EQ(text(lin, "retMsg"), "OK");
  const simdjson::dom::array list = lin["result"]["list"];
  // Has to stop the test on a wrong size, because the next lines read the first entry.
  ASSERT_EQ(list.size(), 1u);
  const simdjson::dom::element btc = list.at(0);
  EXPECT_EQ(text(btc, "contractType"), "LinearPerpetual");
  EXPECT_EQ(text(btc, "status"), "Trading");
  EXPECT_EQ(text(btc, "settleCoin"), "USDT");
  EXPECT_EQ(text(btc, "baseCoin"), "BTC");
  // A number, in minutes: 480 / 60 = 8, the same interval the ticker gives as fundingIntervalHour
  // "8".
  EXPECT_EQ(int64_t(btc["fundingInterval"]), 480);
  // Steps and limits are compared as text, so trailing zeros count: "0.1" would fail here although
  // the value is equal.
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

  const simdjson::dom::element all =
      body_of(p, rig.get("/v5/market/instruments-info?category=linear"));
  EXPECT_EQ(simdjson::dom::array(all["result"]["list"]).size(), 2u);
  const simdjson::dom::element none =
      body_of(p, rig.get("/v5/market/instruments-info?category=linear&symbol=XRPUSDT"));
  // A symbol that does not exist gives an empty list and no error, whereas a missing category is
  // refused with 10001 below. A path the fake does not serve is a plain HTTP 404.
  EXPECT_EQ(simdjson::dom::array(none["result"]["list"]).size(), 0u);
  const simdjson::dom::element bad =
      body_of(p, rig.get("/v5/market/instruments-info?symbol=BTCUSDT"));
  EXPECT_EQ(int64_t(bad["retCode"]), 10001);
  EXPECT_EQ(text(bad, "retMsg"), "Illegal category");
  EXPECT_EQ(rig.get("/v5/market/tickers?category=linear").status, 404);
}

// Builds the block of signing headers. An empty key, window or signature leaves its header out, so
// a test can send a request without it. The signature is passed in ready-made: the caller has to
// sign the same timestamp, key and window it gives here. Each line ends in CRLF, so further
// headers can be appended.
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
  // The example's timestamp is fixed and lies in the past, so it would fall outside any real
  // receive window; the check has to be off.
  Rig rig(false, [](BybitFakeOptions& o) { o.check_timestamps = false; });
  const std::string query = "category=linear&symbol=BTCUSDT&limit=200";
  const std::string sign = "ac1e71df27ae47f04be72e9d2a8a49c51e06a9e2ec3212cacbdffe55df72c7f0";
  // Tests the helper before the fake: the signed text is timestamp, key, receive window and query,
  // joined without separators. If this holds and the request below is still refused, the fault
  // lies in the fake and not in the helper. The query must go out byte for byte as it was signed.
  ASSERT_EQ(
      quovix::test::hmac_sha256_hex("bybit-test-secret", "1699999998500bybit-test-key3000" + query),
      sign);
  simdjson::dom::parser p;
  const HttpReply r = rig.get("/v5/position/list?" + query,
                              signed_headers("bybit-test-key", "1699999998500", "3000", sign));
  const simdjson::dom::element root = body_of(p, r);
  EXPECT_EQ(int64_t(root["retCode"]), 0) << r.body;
  const simdjson::dom::array rows = root["result"]["list"];
  // Asking for a symbol gives its row even with no position, with size "0". A query by settle coin
  // leaves such rows out.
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
  // One signed request with one thing wrong, or nothing. An offset of -600'000 puts the timestamp
  // ten minutes behind the fake's clock, far outside the window of 20'000 ms, so 10002 is
  // expected; the same distance ahead is refused with that code too.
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
      {"account info", "/v5/account/info", "", "bybit-test-key", "bybit-test-secret", 0, "20000", 0,
       "OK"},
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
      {"no category", "/v5/position/list", "symbol=ETHUSDT", "bybit-test-key", "bybit-test-secret",
       0, "20000", 10001, "Illegal category"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken from the fake's clock for each case, so the offset stays exact however long the cases
    // before it took.
    const std::string ts = std::to_string(rig.fake.server_time_ms() + c.offset_ms);
    // A case without a receive window adds nothing to the text, which fits the header being left
    // out as well.
    const std::string origin = ts + c.key + c.recv + c.query;
    const std::string sign =
        c.secret.empty() ? std::string() : quovix::test::hmac_sha256_hex(c.secret, origin);
    std::string want = c.msg_start;
    // The refusal has to quote the text the server signed, and that holds a timestamp known only
    // now, so it is put in place of the marker; 8 is the marker's length. Cases without a marker
    // keep their text as it is.
    if (const std::size_t at = want.find("<origin>"); at != std::string::npos) {
      want.replace(at, 8, origin);
    }
    simdjson::dom::parser p;
    const HttpReply r = rig.get(c.query.empty() ? c.path : c.path + "?" + c.query,
                                signed_headers(c.key, ts, c.recv, sign));
    const simdjson::dom::element root = body_of(p, r);
    EXPECT_EQ(int64_t(root["retCode"]), c.ret_code) << r.body;
    // Compares the start of the message, so a case can give as much of the text as it wants to pin
    // down.
    EXPECT_TRUE(text(root, "retMsg").starts_with(want)) << r.body;
  }
  EXPECT_EQ(rig.fake.signed_requests(), 4u);  // the three good ones and the category refusal
}

// Hedge mode lists the two sides of every symbol; an isolated account says so; explicit
// rows replace the empty ones, and a settle-coin query lists open positions only.
TEST(BybitFake, AccountStateShowsInPositionsAndMarginMode) {
  // Timestamps are unchecked so that the helper below can sign with a constant one.
  Rig rig(false, [](BybitFakeOptions& o) { o.check_timestamps = false; });
  quovix::test::BybitFakeAccount acc;
  acc.hedge_mode = true;
  acc.margin_mode = "ISOLATED_MARGIN";
  acc.positions = {{"ETHUSDT", 0, "Buy", "1.50", "2999.5"}};
  rig.fake.set_account(acc);
  // Signs "1", the key, "5000" and the query, in that order. An empty query leaves out the
  // question mark and signs nothing in its place, which is how the account info request goes out.
  const auto signed_get = [&](const std::string& path, const std::string& q) {
    const std::string h = signed_headers(
        "bybit-test-key", "1", "5000",
        quovix::test::hmac_sha256_hex("bybit-test-secret", "1bybit-test-key5000" + q));
    return rig.get(q.empty() ? path : path + "?" + q, h);
  };
  // Each reply gets a parser of its own, so the elements of one stay valid after the next is read.
  simdjson::dom::parser p;
  const simdjson::dom::element hedge =
      body_of(p, signed_get("/v5/position/list", "category=linear&symbol=BTCUSDT"));
  std::vector<int64_t> idx;
  for (const simdjson::dom::element r : simdjson::dom::array(hedge["result"]["list"]))
    idx.push_back(int64_t(r["positionIdx"]));
  // This symbol has no explicit row, so hedge mode lists its two sides, with positionIdx 1 and 2,
  // in that order.
  EXPECT_EQ(idx, (std::vector<int64_t>{1, 2}));
  simdjson::dom::parser p2;
  const simdjson::dom::element coin =
      body_of(p2, signed_get("/v5/position/list", "category=linear&settleCoin=USDT"));
  const simdjson::dom::array open = coin["result"]["list"];
  // The one explicit position has to be the whole answer: the empty rows of the other symbol must
  // not show up.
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
  // The script covers two requests, so the third gets the normal answer. The count further down is
  // 3 because scripted requests are counted too.
  rig.fake.fail_next("GET", "/v5/market/time", 2,
                     BybitFake::error_reply(10006, "Too many visits!", 403));
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = rig.get("/v5/market/time");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("\"retCode\":10006,\"retMsg\":\"Too many visits!\""), std::string::npos);
  }
  EXPECT_EQ(rig.get("/v5/market/time").status, 200);
  EXPECT_EQ(rig.fake.count_requests("GET", "/v5/market/time"), 3u);
  rig.fake.delay_next("", "/v5/market/time", 1, 5000);
  // A client that gives up after 100 ms, well before the 5000 ms delay ends, so perform has to
  // return with an error text. The delay is set for one request, and the ordinary client's next
  // one is answered without error.
  BlockingHttpOptions hasty;
  hasty.timeout_ms = 100;
  hasty.slack_ms = 0;
  EXPECT_NE(
      BlockingHttp(rig.fake.rest_url(), hasty).perform("GET", "/v5/market/time", "", "").error, "");
  EXPECT_EQ(rig.get("/v5/market/time").error, "");
}

// The pump steps on its own and stops when told.
TEST(BybitFake, PumpFeedsUntilStopped) {
  Rig rig(false, [](BybitFakeOptions& o) { o.pump_interval_ms = 5; });
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("md0", "subscribe", {"orderbook.50.BTCUSDT"})));
  EXPECT_TRUE(next_msg(c).success);
  // The snapshot's number is the starting point. The test makes no step itself in the loop, so the
  // five deltas that follow can come only from the pump.
  uint64_t u = next_msg(c).u;
  for (int i = 0; i < 5; ++i) {
    const Msg m = next_msg(c);
    EXPECT_EQ(m.type, "delta");
    EXPECT_EQ(m.u, u + 1);
    u = m.u;
  }
  rig.fake.stop_pump();
  // Taken after the pump was stopped. One manual step may then add at most one delta, as one topic
  // is subscribed, and the total has to be exactly sent + now; a pump still running would push it
  // higher.
  const uint64_t sent = rig.fake.deltas_sent();
  const std::size_t now = rig.fake.step();
  EXPECT_LE(now, 1u);
  EXPECT_EQ(rig.fake.deltas_sent(), sent + now);
}

// ---- trading ----------------------------------------------------------------------

constexpr const char* kKey = "bybit-test-key";
constexpr const char* kSecret = "bybit-test-secret";

// A client of the trading side written from the published API: signed REST, the private
// stream and the trade link, each checked by the test's own reading of the replies.
struct Trader : Rig {
  // Takes the same arguments as Rig, and everything it adds rests on the clients and the clock
  // that Rig holds.
  explicit Trader(bool tls, const std::function<void(BybitFakeOptions&)>& set = {})
      : Rig(tls, set) {}

  // Signs the payload: the body for a POST, the query without its question mark for a GET. It must
  // be the very text that is sent, or the request is refused with 10004. The time comes from the
  // fake's clock, so requests stay within the window even after a test has moved that clock.
  std::string headers(const std::string& payload, bool post) const {
    const std::string ts = std::to_string(fake.server_time_ms());
    return signed_headers(kKey, ts, "5000",
                          quovix::test::hmac_sha256_hex(kSecret, ts + kKey + "5000" + payload)) +
           (post ? "Content-Type: application/json\r\n" : "");
  }
  // The same body string is signed and sent, which keeps the two from drifting apart.
  HttpReply post(const std::string& path, const std::string& body) const {
    return http->perform("POST", path, headers(body, true), body);
  }
  HttpReply signed_get(const std::string& path, const std::string& query) const {
    return get(path + "?" + query, headers(query, false));
  }
  // The reply's retCode and result, read with a parser of the reply's own.
  struct Answer {
    // Stays at -1 when the reply is not a 200 or not JSON, a value none of the tests expect as a
    // code. Such a reply therefore fails the comparison instead of looking like success.
    int64_t code = -1;
    std::string msg;
    std::string result;  // minified
  };
  // Copies what the tests need into an Answer, because the parser ends with the call. The result
  // is kept as JSON text, and a test that wants a field of it parses that text again. A JSON reply
  // without a retCode throws.
  static Answer read(const HttpReply& r) {
    simdjson::dom::parser p;
    simdjson::dom::element root;
    Answer a;
    if (r.status != 200 || p.parse(r.body).get(root) != simdjson::SUCCESS) return a;
    a.code = int64_t(root["retCode"]);
    a.msg = text(root, "retMsg");
    a.result = simdjson::minify(root["result"]);
    return a;
  }
  // Places a linear GTC limit order in one-way mode. extra is put in just before the closing
  // brace, so it has to start with a comma, as in ,"reduceOnly":true.
  Answer create(const std::string& symbol, const std::string& side, const std::string& qty,
                const std::string& price, const std::string& link, const std::string& extra = "") {
    return read(post("/v5/order/create",
                     "{\"category\":\"linear\",\"symbol\":\"" + symbol + "\",\"side\":\"" + side +
                         "\",\"orderType\":\"Limit\",\"qty\":\"" + qty + "\",\"price\":\"" + price +
                         "\",\"timeInForce\":\"GTC\",\"orderLinkId\":\"" + link +
                         "\",\"positionIdx\":0" + extra + "}"));
  }
  // An authenticated link to /v5/private or /v5/trade.
  WsTestClient link(const std::string& path) const { return stream(path); }
  // The auth request for the private and trade links. link() does no more than open the
  // connection, so a test sends this itself. The signed text is "GET/realtime" followed by the
  // expiry in milliseconds, which goes out as a number. A negative expires_in gives a request that
  // has already expired, and another secret gives a wrong signature.
  std::string auth(int64_t expires_in = 10000, const std::string& secret = kSecret) const {
    const int64_t expires = fake.server_time_ms() + expires_in;
    return "{\"req_id\":\"a1\",\"op\":\"auth\",\"args\":[\"" + std::string(kKey) + "\"," +
           std::to_string(expires) + ",\"" +
           quovix::test::hmac_sha256_hex(secret, "GET/realtime" + std::to_string(expires)) + "\"]}";
  }
};

// The element belongs to p and holds until p parses again or is destroyed.
simdjson::dom::element parse_into(simdjson::dom::parser& p, const std::string& s) {
  return p.parse(s);
}

// The next frame on c whose "topic" is topic (other frames are passed over).
std::optional<std::string> next_topic(WsTestClient& c, const std::string& topic) {
  // Frames passed over are gone for good, so calls have to follow the order in which the fake
  // pushes: after a fill that is execution, order, position, wallet. The limit of 50 frames ends
  // the search on a link that keeps sending other topics. The raw frame is returned because the
  // parser here is local.
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> f = c.next();
    if (!f) return std::nullopt;
    simdjson::dom::parser p;
    if (text(p.parse(*f), "topic") == topic) return f;
  }
  return std::nullopt;
}

// The parameter turns TLS on for both REST and the streams.
class BybitFakeTrading : public ::testing::TestWithParam<bool> {};

// Signed create, amend and cancel over REST: each answered in the v5 envelope with the
// order's ids and the path's budget; the open orders show each step.
TEST_P(BybitFakeTrading, SignedOrdersAreCreatedAmendedAndCancelled) {
  Trader t(GetParam());
  // A buy at 49000, below the market, so a post-only order rests instead of being cancelled.
  const HttpReply made =
      t.post("/v5/order/create",
             "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\",\"orderType\":"
             "\"Limit\",\"qty\":\"0.002\",\"price\":\"49000.0\",\"timeInForce\":\"PostOnly\","
             "\"orderLinkId\":\"qv00000000000a\",\"positionIdx\":0}");
  const Trader::Answer a = Trader::read(made);
  ASSERT_EQ(a.code, 0) << made.body;
  EXPECT_EQ(a.msg, "OK");
  ASSERT_NE(made.header("X-Bapi-Limit"), nullptr);
  EXPECT_EQ(*made.header("X-Bapi-Limit"), "10");
  ASSERT_NE(made.header("X-Bapi-Limit-Status"), nullptr);
  // The budget is 10, and this request has used at least one of it.
  EXPECT_LE(std::stoi(*made.header("X-Bapi-Limit-Status")), 9);
  ASSERT_NE(made.header("X-Bapi-Limit-Reset-Timestamp"), nullptr);
  EXPECT_GT(std::stoll(*made.header("X-Bapi-Limit-Reset-Timestamp")),
            t.fake.server_time_ms() - 1000);
  // Answer holds the result as text, so it is parsed once more here. p has to live as long as
  // result is read.
  simdjson::dom::parser p;
  const simdjson::dom::element result = parse_into(p, a.result);
  const std::string id = text(result, "orderId");
  EXPECT_EQ(text(result, "orderLinkId"), "qv00000000000a");
  ASSERT_EQ(t.fake.open_orders("BTCUSDT").size(), 1u);
  EXPECT_EQ(t.fake.open_orders()[0].order_id, id);

  // Reads the order back over REST. It returns false unless exactly one order is open, and then
  // leaves qty and price as they were. The values are copied out because the parser ends with the
  // call.
  const auto open_row = [&](std::string& qty, std::string& price) {
    simdjson::dom::parser pp;
    const HttpReply r =
        t.signed_get("/v5/order/realtime", "category=linear&settleCoin=USDT&limit=50");
    const simdjson::dom::array list = body_of(pp, r)["result"]["list"];
    if (list.size() != 1) return false;
    EXPECT_EQ(text(list.at(0), "orderId"), id);
    EXPECT_EQ(text(list.at(0), "side"), "Buy");
    qty = text(list.at(0), "qty");
    price = text(list.at(0), "price");
    return true;
  };
  std::string qty, price;
  ASSERT_TRUE(open_row(qty, price));
  EXPECT_EQ(qty, "0.002");
  // Compared through e8, so "49000" and "49000.0" count as equal. The quantity above is compared
  // as text.
  EXPECT_EQ(e8(price), e8("49000"));

  // An amend's qty is the order's new total; a partly filled order keeps its executions.
  t.fake.fill("BTCUSDT", "0.001");
  // Of 0.002 ordered, 0.001 is already executed. The new quantity 0.003 is the total and not what
  // is left, so 0.002 remains to fill. This request names the order by its orderLinkId and the
  // cancel below by its orderId, which tests both ways of finding it.
  const Trader::Answer amended =
      Trader::read(t.post("/v5/order/amend",
                          "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderLinkId\":"
                          "\"qv00000000000a\",\"qty\":\"0.003\",\"price\":\"48999.0\"}"));
  ASSERT_EQ(amended.code, 0) << amended.msg;
  ASSERT_TRUE(open_row(qty, price));
  EXPECT_EQ(qty, "0.003");
  EXPECT_EQ(e8(price), e8("48999"));
  EXPECT_EQ(t.fake.open_orders()[0].cum_exec_qty, e8("0.001"));

  const Trader::Answer gone = Trader::read(
      t.post("/v5/order/cancel",
             "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderId\":\"" + id + "\"}"));
  EXPECT_EQ(gone.code, 0) << gone.msg;
  EXPECT_TRUE(t.fake.open_orders().empty());
  const Trader::Answer again = Trader::read(
      t.post("/v5/order/cancel",
             "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderId\":\"" + id + "\"}"));
  // An order that is no longer open cannot be cancelled again: 110001.
  EXPECT_EQ(again.code, 110001);
  // Counts the refused cancel as well as the one that worked, since the call was received either
  // way.
  EXPECT_EQ(t.fake.count_calls("POST", "/v5/order/cancel"), 2u);
  EXPECT_EQ(t.fake.count_calls("POST", "/v5/order/cancel", {"orderId=" + id}), 2u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BybitFakeTrading, ::testing::Bool());

// What the venue refuses, with its codes; nothing refused leaves an order behind.
TEST(BybitFake, OrderRefusalsLeaveNoOrder) {
  Trader t(false);
  // This order holds the link id that the duplicate case reuses, and it is the one order the fake
  // may know after all the refusals.
  ASSERT_EQ(t.create("ETHUSDT", "Sell", "0.10", "3100.00", "qv0000000000e1").code, 0);
  // Left without its closing brace, so that a case can append a field and then close the object.
  // Cases that change a value cut the text off just before it and write their own ending.
  const std::string good =
      "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\",\"orderType\":\"Limit\","
      "\"qty\":\"0.001\",\"price\":\"49000.0\",\"orderLinkId\":\"qv00000000000b\"";
  // One body and the code that refuses it. The numbers sit just beyond a rule: 49000.05 falls
  // between ticks of 0.10, 0.0015 between steps of 0.001, and 0.01 at 100.00 is worth 1 USDT
  // against a minimum of 5.
  struct Case {
    const char* name;
    std::string body;
    int64_t code;
  } cases[] = {
      {"qty as a number",
       "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
       "\"orderType\":\"Limit\",\"qty\":0.001,\"price\":\"49000.0\"}",
       10001},
      {"price off the tick", good.substr(0, good.find("49000.0")) + "49000.05\"}", 10001},
      {"qty off the step",
       "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
       "\"orderType\":\"Limit\",\"qty\":\"0.0015\",\"price\":\"49000.0\"}",
       10001},
      {"hedge side in one-way mode", good + ",\"positionIdx\":1}", 10001},
      {"positionIdx as a string", good + ",\"positionIdx\":\"0\"}", 10001},
      {"duplicate link id", good.substr(0, good.find("qv00000000000b")) + "qv0000000000e1\"}",
       110072},
      {"below the minimum value",
       "{\"category\":\"linear\",\"symbol\":\"ETHUSDT\",\"side\":"
       "\"Buy\",\"orderType\":\"Limit\",\"qty\":\"0.01\",\"price\":"
       "\"100.00\"}",
       110094},
      {"reduce-only without a position", good + ",\"reduceOnly\":true}", 110017},
      {"unknown symbol",
       "{\"category\":\"linear\",\"symbol\":\"XRPUSDT\",\"side\":\"Buy\","
       "\"orderType\":\"Limit\",\"qty\":\"1\",\"price\":\"1\"}",
       10001},
      {"not json", "category=linear", 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = t.post("/v5/order/create", c.body);
    EXPECT_EQ(Trader::read(r).code, c.code) << r.body;
  }
  // A bad signature is refused before anything is read.
  const std::string ts = std::to_string(t.fake.server_time_ms());
  // The signature is made over "{}" while another body is sent. Time and key are right, so the
  // mismatch alone has to cause 10004.
  const HttpReply forged = t.http->perform(
      "POST", "/v5/order/create",
      signed_headers(kKey, ts, "5000",
                     quovix::test::hmac_sha256_hex(kSecret, ts + kKey + "5000" + "{}")),
      good + "}");
  EXPECT_EQ(Trader::read(forged).code, 10004) << forged.body;
  // orders() also holds orders that are closed, so a refused one that had been stored and then
  // cancelled would show up here.
  EXPECT_EQ(t.fake.orders().size(), 1u);
  // Cancel-all takes one symbol per request: without one it is refused.
  EXPECT_EQ(Trader::read(t.post("/v5/order/cancel-all", "{\"category\":\"linear\"}")).code, 10001);
  // An order on the other symbol, to show that cancel-all for ETHUSDT leaves it open.
  ASSERT_EQ(t.create("BTCUSDT", "Buy", "0.001", "49000.0", "qv0000000000b1").code, 0);
  const Trader::Answer all = Trader::read(
      t.post("/v5/order/cancel-all", "{\"category\":\"linear\",\"symbol\":\"ETHUSDT\"}"));
  EXPECT_EQ(all.code, 0);
  EXPECT_NE(all.result.find("\"success\":\"1\""), std::string::npos) << all.result;
  const std::vector<quovix::test::BybitFakeOrder> left = t.fake.open_orders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].symbol, "BTCUSDT");
}

// A hedge-mode account takes positionIdx 1 or 2 only.
TEST(BybitFake, HedgeModeRefusesOneWayOrders) {
  // Hedge mode is part of the starting options here, so the account has it from the first request
  // on.
  Trader t(false, [](BybitFakeOptions& o) { o.account.hedge_mode = true; });
  const Trader::Answer one_way = t.create("BTCUSDT", "Buy", "0.001", "49000.0", "qv0000000000c1");
  EXPECT_EQ(one_way.code, 10001);
  EXPECT_EQ(one_way.msg, "position idx not match position mode");
  EXPECT_EQ(Trader::read(t.post("/v5/order/create",
                                "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
                                "\"orderType\":\"Limit\",\"qty\":\"0.001\",\"price\":\"49000.0\","
                                "\"positionIdx\":1}"))
                .code,
            0);
}

// 120 open orders come in three cursor pages of at most 50, newest first; the cursor is
// read as sent or percent-encoded, and one the venue never gave is refused.
TEST(BybitFake, OpenOrdersComeInCursorPages) {
  Trader t(false);
  for (int i = 0; i < 120; ++i) {
    // Two letters, twelve hex digits and the terminating zero take 15 of the 16 bytes. The last
    // order is number 120, which is 78 in hex, so the newest link id ends in 78.
    char link[16];
    std::snprintf(link, sizeof link, "qv%012x", i + 1);
    ASSERT_EQ(t.create("BTCUSDT", "Buy", "0.001", "40000.0", link).code, 0) << i;
  }
  std::vector<std::string> seen;
  std::string cursor;
  std::vector<std::size_t> sizes;
  // Three pages are expected. The limit of five ends the loop should the cursor never come back
  // empty.
  for (int page = 0; page < 5; ++page) {
    std::string query = "category=linear&settleCoin=USDT&limit=50";
    if (!cursor.empty()) {
      std::string encoded;
      // The second request sends the cursor as it was received, and the third writes its colon as
      // %3A. The encoded text is also the one that gets signed, since signed_get signs the query
      // exactly as sent.
      for (const char c : cursor)
        encoded += c == ':' && page == 2 ? std::string("%3A") : std::string(1, c);
      query += "&cursor=" + encoded;
    }
    simdjson::dom::parser p;
    const simdjson::dom::element root = body_of(p, t.signed_get("/v5/order/realtime", query));
    ASSERT_EQ(int64_t(root["retCode"]), 0);
    const simdjson::dom::array list = root["result"]["list"];
    sizes.push_back(list.size());
    for (const simdjson::dom::element o : list) seen.push_back(text(o, "orderLinkId"));
    // Copied into a string that outlives the page, because the parser is made anew for each one.
    cursor = text(root["result"], "nextPageCursor");
    if (cursor.empty()) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  ASSERT_EQ(seen.size(), 120u);
  EXPECT_EQ(seen.front(), "qv000000000078");  // the newest
  EXPECT_EQ(seen.back(), "qv000000000001");
  // A set drops duplicates, so 120 entries show that no order came twice where one page meets the
  // next.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u);
  simdjson::dom::parser p;
  EXPECT_EQ(int64_t(body_of(
                p, t.signed_get("/v5/order/realtime",
                                "category=linear&settleCoin=USDT&cursor=nobody%3A1"))["retCode"]),
            10001);
  simdjson::dom::parser p2;
  // 50 is the largest page, so a limit of 51 is refused and not quietly lowered.
  EXPECT_EQ(
      int64_t(body_of(p2, t.signed_get("/v5/order/realtime",
                                       "category=linear&settleCoin=USDT&limit=51"))["retCode"]),
      10001);
}

// The parameter turns TLS on for the private stream and for the signed requests made beside it.
class BybitFakePrivate : public ::testing::TestWithParam<bool> {};

// The private stream: auth checked, the topics subscribed, then a partial fill pushes the
// execution, the order, the position and the wallet, and a funding settlement its
// execution and the wallet; the execution list answers both.
TEST_P(BybitFakePrivate, AuthThenPushesAfterAFillAndAFunding) {
  Trader t(GetParam());
  WsTestClient c = t.link("/v5/private");
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  // Sent twice on the same link: refused before auth, accepted after it. The failed attempts in
  // between must not close the link or keep a later correct one from working.
  const std::string subscribe =
      "{\"req_id\":\"private\",\"op\":\"subscribe\",\"args\":[\"order\",\"execution\","
      "\"position\",\"wallet\",\"dcp.future\"]}";
  ASSERT_TRUE(c.send_text(subscribe));
  Msg m = next_msg(c);
  EXPECT_FALSE(m.success);
  EXPECT_EQ(m.ret_msg, "Request not authorized");
  ASSERT_TRUE(c.send_text(t.auth(10000, "wrong-secret")));
  m = next_msg(c);
  EXPECT_FALSE(m.success);
  EXPECT_EQ(m.op, "auth");
  // An expiry one second in the past. The signature is right, so the time alone must be the reason
  // for the refusal.
  ASSERT_TRUE(c.send_text(t.auth(-1000)));
  EXPECT_EQ(next_msg(c).ret_msg, "Request expired");
  ASSERT_TRUE(c.send_text(t.auth()));
  m = next_msg(c);
  EXPECT_TRUE(m.success);
  EXPECT_EQ(m.op, "auth");
  ASSERT_TRUE(c.send_text(subscribe));
  m = next_msg(c);
  EXPECT_TRUE(m.success) << m.ret_msg;
  EXPECT_EQ(m.op, "subscribe");
  EXPECT_EQ(m.req_id, "private");

  // Rests below the market, so its first push has the status "New". Reading that push here also
  // keeps it from being taken for the one the fill sends.
  ASSERT_EQ(t.create("BTCUSDT", "Buy", "0.002", "49000.0", "qv0000000000d1").code, 0);
  simdjson::dom::parser p;
  std::optional<std::string> f = next_topic(c, "order");
  ASSERT_TRUE(f);
  simdjson::dom::element o = simdjson::dom::array(p.parse(*f)["data"]).at(0);
  EXPECT_EQ(text(o, "orderStatus"), "New");
  EXPECT_EQ(text(o, "orderLinkId"), "qv0000000000d1");
  EXPECT_EQ(text(o, "category"), "linear");

  const quovix::test::BybitFakeExecution e = t.fake.fill("BTCUSDT", "0.001");
  // A seq of 0 stands for no execution, so this makes sure the fill really happened before its
  // pushes are awaited.
  ASSERT_NE(e.seq, 0u);
  f = next_topic(c, "execution");
  ASSERT_TRUE(f);
  simdjson::dom::parser p1;
  const simdjson::dom::element x = simdjson::dom::array(p1.parse(*f)["data"]).at(0);
  EXPECT_EQ(text(x, "execId"), e.exec_id);
  EXPECT_EQ(text(x, "execType"), "Trade");
  EXPECT_EQ(text(x, "execQty"), "0.001");
  EXPECT_EQ(e8(text(x, "execPrice")), e8("49000"));
  EXPECT_EQ(text(x, "leavesQty"), "0.001");
  EXPECT_EQ(text(x, "orderQty"), "0.002");
  // 0.001 at 49,000 is worth 49, and 49 x 0.0002 = 0.0098.
  EXPECT_EQ(text(x, "execFee"), "0.0098");  // 49 USDT at the maker rate
  EXPECT_TRUE(bool(x["isMaker"]));
  EXPECT_FALSE(text(x, "execTime").empty());
  f = next_topic(c, "order");
  ASSERT_TRUE(f);
  simdjson::dom::parser p2;
  o = simdjson::dom::array(p2.parse(*f)["data"]).at(0);
  EXPECT_EQ(text(o, "orderStatus"), "PartiallyFilled");
  EXPECT_EQ(text(o, "cumExecQty"), "0.001");
  f = next_topic(c, "position");
  // The order 0.001 filled out of 0.002 shows as a long position of the filled part alone.
  ASSERT_TRUE(f);
  simdjson::dom::parser p3;
  const simdjson::dom::element pos = simdjson::dom::array(p3.parse(*f)["data"]).at(0);
  EXPECT_EQ(text(pos, "size"), "0.001");
  EXPECT_EQ(text(pos, "side"), "Buy");
  EXPECT_EQ(int64_t(pos["positionIdx"]), 0);
  EXPECT_EQ(e8(text(pos, "entryPrice")), e8("49000"));
  f = next_topic(c, "wallet");
  ASSERT_TRUE(f);
  simdjson::dom::parser p4;
  const simdjson::dom::element w = simdjson::dom::array(p4.parse(*f)["data"]).at(0);
  // Stays empty if the wallet does not list the coin, and then the comparison below fails.
  std::string usdt;
  for (const simdjson::dom::element coin : simdjson::dom::array(w["coin"])) {
    if (text(coin, "coin") == "USDT") usdt = text(coin, "walletBalance");
  }
  // The opening balance of 10000 less the fee of 0.0098. Opening a linear position moves no other
  // money in the wallet.
  EXPECT_EQ(usdt, "9999.9902");
  EXPECT_EQ(text(w, "accountType"), "UNIFIED");

  // A positive amount is paid by the account: it shows as a positive execFee and lowers the
  // balance by 0.5, from 9999.9902 to 9999.4902 in the REST wallet further down.
  const quovix::test::BybitFakeExecution fund = t.fake.pay_funding("BTCUSDT", "0.5");
  f = next_topic(c, "execution");
  ASSERT_TRUE(f);
  simdjson::dom::parser p5;
  const simdjson::dom::element fx = simdjson::dom::array(p5.parse(*f)["data"]).at(0);
  EXPECT_EQ(text(fx, "execType"), "Funding");
  EXPECT_EQ(text(fx, "execId"), fund.exec_id);
  EXPECT_EQ(text(fx, "execFee"), "0.5");

  // The history: newest first, both rows; execType narrows it; the wallet as REST tells it.
  simdjson::dom::parser p6;
  // The order of the rows is checked by id: the funding came after the fill, so it has to stand
  // first.
  const simdjson::dom::element hist =
      body_of(p6, t.signed_get("/v5/execution/list", "category=linear&limit=100"));
  const simdjson::dom::array rows = hist["result"]["list"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(rows.at(0), "execId"), fund.exec_id);
  EXPECT_EQ(text(rows.at(1), "execId"), e.exec_id);
  simdjson::dom::parser p7;
  const simdjson::dom::array funding = body_of(
      p7, t.signed_get("/v5/execution/list", "category=linear&execType=Funding"))["result"]["list"];
  ASSERT_EQ(funding.size(), 1u);
  simdjson::dom::parser p8;
  const simdjson::dom::element wallet =
      body_of(p8, t.signed_get("/v5/account/wallet-balance", "accountType=UNIFIED"));
  const simdjson::dom::element acct = simdjson::dom::array(wallet["result"]["list"]).at(0);
  for (const simdjson::dom::element coin : simdjson::dom::array(acct["coin"])) {
    if (text(coin, "coin") == "USDT") {
      EXPECT_EQ(text(coin, "walletBalance"), "9999.4902");
      // The rest of the order (0.001 at 49,000) at leverage 10 and the position's margin.
      EXPECT_EQ(e8(text(coin, "totalOrderIM")), e8("4.9"));
      EXPECT_GT(e8(text(coin, "totalPositionIM")), 0);
    }
  }
  simdjson::dom::parser p9;
  EXPECT_EQ(int64_t(body_of(
                p9, t.signed_get("/v5/account/wallet-balance", "accountType=SPOT"))["retCode"]),
            10001);
}

// Once armed, a disconnect window cancels every open order when no private link with the
// dcp topic has been up for its seconds; the next link that subscribes the order topic is
// told.
TEST_P(BybitFakePrivate, DisconnectWindowCancelsEveryOrderWhenTheLinkIsGone) {
  // The refused window of 2 comes first and the accepted 3 after it, so the stored value read back
  // below can only be the accepted one. It also shows that 3 seconds is within the allowed range.
  Trader t(GetParam());
  EXPECT_EQ(Trader::read(t.post("/v5/order/disconnected-cancel-all",
                                "{\"product\":\"DERIVATIVES\",\"timeWindow\":2}"))
                .code,
            10001);
  EXPECT_EQ(Trader::read(t.post("/v5/order/disconnected-cancel-all",
                                "{\"product\":\"DERIVATIVES\",\"timeWindow\":3}"))
                .code,
            0);
  EXPECT_EQ(t.fake.dcp_window("DERIVATIVES"), 3);
  {
    // The braces end the client's life, and with it the link. Subscribing to dcp.future is what
    // makes the window apply to this link, so without that topic its loss would not be the one the
    // test is after.
    WsTestClient c = t.link("/v5/private");
    ASSERT_TRUE(c.send_text(t.auth()));
    EXPECT_TRUE(next_msg(c).success);
    ASSERT_TRUE(
        c.send_text("{\"req_id\":\"private\",\"op\":\"subscribe\",\"args\":[\"order\","
                    "\"dcp.future\"]}"));
    EXPECT_TRUE(next_msg(c).success);
    ASSERT_EQ(t.create("BTCUSDT", "Buy", "0.001", "49000.0", "qv0000000000f1").code, 0);
    ASSERT_EQ(t.create("ETHUSDT", "Sell", "0.10", "3100.00", "qv0000000000f2").code, 0);
    // Both orders have been pushed to this link before it goes, so the next link's first order
    // message can only be about the cancels.
    ASSERT_TRUE(next_topic(c, "order"));
    ASSERT_TRUE(next_topic(c, "order"));
  }  // the link goes
  // The cancels are due once the window has run out and not at the moment the link closes, so the
  // test polls for them.
  ASSERT_TRUE(quovix::test::eventually([&] { return t.fake.dcp_cancels() == 2; }));
  EXPECT_TRUE(t.fake.open_orders().empty());
  WsTestClient back = t.link("/v5/private");
  ASSERT_TRUE(back.send_text(t.auth()));
  EXPECT_TRUE(next_msg(back).success);
  ASSERT_TRUE(back.send_text("{\"req_id\":\"private\",\"op\":\"subscribe\",\"args\":[\"order\"]}"));
  EXPECT_TRUE(next_msg(back).success);
  const std::optional<std::string> f = next_topic(back, "order");
  ASSERT_TRUE(f);
  simdjson::dom::parser p;
  // Both cancelled orders come as two items of a single message, which is why one frame is read
  // and its size checked.
  const simdjson::dom::array items = p.parse(*f)["data"];
  ASSERT_EQ(items.size(), 2u);
  for (const simdjson::dom::element o : items) {
    EXPECT_EQ(text(o, "orderStatus"), "Cancelled");
    EXPECT_EQ(text(o, "cancelType"), "CancelAllBeforeDisconnect");
  }
  EXPECT_EQ(t.fake.dcp_cancels(), 2u);
}

// The venue's own executions of the account (execType AdlTrade, BustTrade:
// https://bybit-exchange.github.io/docs/v5/enum#exectype) come on the execution topic with
// no orderLinkId, move the position and the wallet and are listed like trades.
TEST_P(BybitFakePrivate, AdlAndLiquidationExecutionsAreSentAndListed) {
  Trader t(GetParam());
  WsTestClient c = t.link("/v5/private");
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  ASSERT_TRUE(c.send_text(t.auth()));
  ASSERT_TRUE(next_msg(c).success);
  ASSERT_TRUE(c.send_text(
      "{\"req_id\":\"p\",\"op\":\"subscribe\",\"args\":[\"execution\",\"position\",\"wallet\"]}"));
  ASSERT_TRUE(next_msg(c).success);
  ASSERT_EQ(t.create("BTCUSDT", "Buy", "0.003", "49000.0", "qv0000000000d1").code, 0);
  // fill without a quantity executes the whole order, so the account is long 0.003 when the
  // venue's own executions begin.
  ASSERT_NE(t.fake.fill("BTCUSDT").seq, 0u);
  ASSERT_TRUE(next_topic(c, "execution"));

  // Neither call may do anything: funding is not one of the types handled here, and the fake does
  // not list the symbol. Both return seq 0, and the three rows at the end show that they left no
  // execution behind.
  EXPECT_EQ(t.fake.venue_execution("Funding", "BTCUSDT", "Sell", "0.001", "50000").seq, 0u);
  EXPECT_EQ(t.fake.venue_execution("AdlTrade", "SOLUSDT", "Sell", "0.001", "50000").seq, 0u);
  const quovix::test::BybitFakeExecution adl =
      t.fake.venue_execution("AdlTrade", "BTCUSDT", "Sell", "0.001", "50000");
  ASSERT_NE(adl.seq, 0u);
  // On its way to this frame the search passes over the position and wallet pushes of the earlier
  // fill, so the next position read belongs to this execution and not to the fill.
  std::optional<std::string> f = next_topic(c, "execution");
  ASSERT_TRUE(f);
  simdjson::dom::parser p;
  const simdjson::dom::element x = simdjson::dom::array(p.parse(*f)["data"]).at(0);
  EXPECT_EQ(text(x, "execType"), "AdlTrade");
  EXPECT_EQ(text(x, "createType"), "CreateByAdl_PassThrough");
  EXPECT_EQ(text(x, "execId"), adl.exec_id);
  EXPECT_EQ(text(x, "orderLinkId"), "");
  EXPECT_EQ(text(x, "orderId"), adl.order_id);
  EXPECT_EQ(text(x, "side"), "Sell");
  EXPECT_EQ(text(x, "execQty"), "0.001");
  EXPECT_EQ(text(x, "orderQty"), "0.001");
  EXPECT_EQ(text(x, "leavesQty"), "0.000");
  // 0.001 at 50,000 is worth 50, and 50 x 0.00055 = 0.0275.
  EXPECT_EQ(text(x, "execFee"), "0.0275");  // 50 USDT at the taker rate
  f = next_topic(c, "position");
  ASSERT_TRUE(f);
  simdjson::dom::parser p1;
  // The sale takes 0.001 off the long position of 0.003.
  EXPECT_EQ(text(simdjson::dom::array(p1.parse(*f)["data"]).at(0), "size"), "0.002");

  // Sells the remaining 0.002, which closes the position. Its size is then compared as a number,
  // so the spelling of zero does not matter.
  const quovix::test::BybitFakeExecution bust =
      t.fake.venue_execution("BustTrade", "BTCUSDT", "Sell", "0.002", "45000");
  ASSERT_NE(bust.seq, 0u);
  f = next_topic(c, "execution");
  ASSERT_TRUE(f);
  simdjson::dom::parser p2;
  EXPECT_EQ(text(simdjson::dom::array(p2.parse(*f)["data"]).at(0), "execType"), "BustTrade");
  f = next_topic(c, "position");
  ASSERT_TRUE(f);
  simdjson::dom::parser p4;
  EXPECT_EQ(e8(text(simdjson::dom::array(p4.parse(*f)["data"]).at(0), "size")), 0);

  simdjson::dom::parser p3;
  const simdjson::dom::array rows =
      body_of(p3, t.signed_get("/v5/execution/list", "category=linear"))["result"]["list"];
  // The fill, the ADL and the liquidation, newest first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(text(rows.at(0), "execId"), bust.exec_id);
  EXPECT_EQ(text(rows.at(1), "execId"), adl.exec_id);
  EXPECT_EQ(text(rows.at(1), "execType"), "AdlTrade");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BybitFakePrivate, ::testing::Bool());

// The parameter turns TLS on for the trade link.
class BybitFakeTradeLink : public ::testing::TestWithParam<bool> {};

// Builds a request in the trade link's format, which differs from op(): the id is called reqId,
// the time and a window of 3000 ms go into a header object as strings, and args is put in as ready
// JSON without quotes round it. There is no signature, because the link is authenticated once by
// its auth request.
std::string trade_op(const std::string& req_id, const std::string& op, int64_t ts,
                     const std::string& args) {
  return "{\"reqId\":\"" + req_id + "\",\"header\":{\"X-BAPI-TIMESTAMP\":\"" + std::to_string(ts) +
         "\",\"X-BAPI-RECV-WINDOW\":\"3000\"},\"op\":\"" + op + "\",\"args\":[" + args + "]}";
}

// The trade link: order ops before auth and with a stale header are refused; after auth
// each op is answered with its reqId, retCode, data and the budget's header texts.
TEST_P(BybitFakeTradeLink, OrderOpsAnswerWithTheirIdsAndBudget) {
  Trader t(GetParam());
  WsTestClient c = t.link("/v5/trade");
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  const std::string order =
      "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Sell\",\"orderType\":\"Limit\","
      "\"qty\":\"0.001\",\"price\":\"51000.0\",\"timeInForce\":\"PostOnly\",\"orderLinkId\":"
      "\"qv000000000001\",\"positionIdx\":0}";
  simdjson::dom::parser p;
  // Reads and parses the next frame with the shared p, so the element from one call is invalid
  // after the next. A missing frame is recorded as a failure and read as an empty object, on which
  // reading a retCode throws.
  const auto reply = [&]() {
    const std::optional<std::string> f = c.next();
    EXPECT_TRUE(f);
    return p.parse(f ? *f : std::string("{}"));
  };
  // Sent before auth, so it is refused with 10003 although the order itself is valid.
  ASSERT_TRUE(
      c.send_text(trade_op("nqv000000000001-1", "order.create", t.fake.server_time_ms(), order)));
  simdjson::dom::element r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 10003);
  ASSERT_TRUE(c.send_text(t.auth(10000, "wrong-secret")));
  r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 10004);
  EXPECT_EQ(text(r, "op"), "auth");
  ASSERT_TRUE(c.send_text(t.auth()));
  r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 0);
  EXPECT_EQ(text(r, "op"), "auth");
  // The same order with a timestamp 60 seconds old against a window of 3 seconds. Its reqId is a
  // new one, so the time is the only thing wrong.
  ASSERT_TRUE(c.send_text(
      trade_op("nqv000000000001-2", "order.create", t.fake.server_time_ms() - 60'000, order)));
  EXPECT_EQ(int64_t(reply()["retCode"]), 10002);
  // Neither of the two refused creates may have placed anything.
  EXPECT_TRUE(t.fake.orders().empty());

  ASSERT_TRUE(
      c.send_text(trade_op("nqv000000000001-3", "order.create", t.fake.server_time_ms(), order)));
  r = reply();
  ASSERT_EQ(int64_t(r["retCode"]), 0) << text(r, "retMsg");
  EXPECT_EQ(text(r, "reqId"), "nqv000000000001-3");
  EXPECT_EQ(text(r, "op"), "order.create");
  ASSERT_EQ(t.fake.orders().size(), 1u);
  const std::string id = t.fake.orders()[0].order_id;
  EXPECT_EQ(text(r["data"], "orderId"), id);
  EXPECT_EQ(text(r["data"], "orderLinkId"), "qv000000000001");
  const simdjson::dom::element h = r["header"];
  EXPECT_EQ(text(h, "X-Bapi-Limit"), "10");
  // The budget comes inside the reply's header object, as there are no HTTP headers on this link.
  // One of 10 has been used, so at most 9 are left.
  const int left = std::stoi(text(h, "X-Bapi-Limit-Status"));
  EXPECT_LE(left, 9);
  EXPECT_GT(std::stoll(text(h, "X-Bapi-Limit-Reset-Timestamp")), std::stoll(text(h, "Timenow")));
  EXPECT_EQ(text(h, "Traceid").size(), 32u);

  ASSERT_TRUE(
      c.send_text(trade_op("rqv000000000002", "order.amend", t.fake.server_time_ms(),
                           "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderId\":\"" + id +
                               "\",\"qty\":\"0.002\",\"price\":\"51000.0\"}")));
  r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 0) << text(r, "retMsg");
  EXPECT_EQ(text(r, "reqId"), "rqv000000000002");
  // The amended quantity is the new total, as it is over REST.
  EXPECT_EQ(t.fake.open_orders()[0].qty, e8("0.002"));
  ASSERT_TRUE(c.send_text(trade_op(
      "cqv000000000002", "order.cancel", t.fake.server_time_ms(),
      "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderLinkId\":\"qv000000000001\"}")));
  r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 0);
  EXPECT_EQ(text(r["data"], "orderId"), id);
  EXPECT_TRUE(t.fake.open_orders().empty());
  // Has a reqId of its own, so the expected refusal is about the order, which is no longer open,
  // and not about a repeated id.
  ASSERT_TRUE(c.send_text(trade_op(
      "cqv000000000003", "order.cancel", t.fake.server_time_ms(),
      "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderLinkId\":\"qv000000000001\"}")));
  r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 110001);
  EXPECT_EQ(text(r, "reqId"), "cqv000000000003");
  ASSERT_TRUE(c.send_text("{\"req_id\":\"ping\",\"op\":\"ping\"}"));
  // The trade link answers a ping with the op "pong", while the public stream keeps the op "ping"
  // and puts "pong" into ret_msg.
  EXPECT_EQ(text(reply(), "op"), "pong");
  // This order was sent three times, before auth, with a stale time and then correctly, and the
  // count is 1: requests turned away by the auth or time checks are not counted.
  EXPECT_EQ(t.fake.count_calls("TRADE", "order.create", {"orderLinkId=qv000000000001"}), 1u);
}

// "reqId ... If passed, it can't be duplicated, otherwise you will get 20006"
// (https://bybit-exchange.github.io/docs/v5/websocket/trade/guideline); 20006 "reqId is
// duplicated" (https://bybit-exchange.github.io/docs/v5/error). The fake remembers a reqId
// for kReqIdWindowMs, on every trade link.
TEST_P(BybitFakeTradeLink, ARepeatedReqIdIsRefusedUntouchedWithinTheWindow) {
  Trader t(GetParam());
  WsTestClient c = t.link("/v5/trade");
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  simdjson::dom::parser p;
  const auto reply = [&]() {
    const std::optional<std::string> f = c.next();
    EXPECT_TRUE(f);
    return p.parse(f ? *f : std::string("{}"));
  };
  // The price lies far below the market, so the order stays open and the later checks can count
  // it.
  const auto order = [](const char* link) {
    return std::string(
               "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
               "\"orderType\":\"Limit\",\"qty\":\"0.001\",\"price\":\"40000.0\","
               "\"timeInForce\":\"GTC\",\"orderLinkId\":\"") +
           link + "\",\"positionIdx\":0}";
  };
  const std::string cancel =
      "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"orderLinkId\":\"qv000000000001\"}";
  ASSERT_TRUE(c.send_text(t.auth()));
  ASSERT_EQ(int64_t(reply()["retCode"]), 0);
  ASSERT_TRUE(c.send_text(trade_op("nqv000000000001-1", "order.create", t.fake.server_time_ms(),
                                   order("qv000000000001"))));
  ASSERT_EQ(int64_t(reply()["retCode"]), 0);
  // The same reqId for another order: refused, nothing placed.
  ASSERT_TRUE(c.send_text(trade_op("nqv000000000001-1", "order.create", t.fake.server_time_ms(),
                                   order("qv000000000002"))));
  simdjson::dom::element r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 20006);
  EXPECT_EQ(text(r, "retMsg"), "reqId is duplicated");
  EXPECT_EQ(text(r, "reqId"), "nqv000000000001-1");
  EXPECT_EQ(text(r, "op"), "order.create");
  // Just the first order exists: the second create was refused before it could place anything.
  EXPECT_EQ(t.fake.orders().size(), 1u);
  // A cancel sent twice under one reqId: the second is refused and the order stays.
  ASSERT_TRUE(c.send_text(trade_op("cqv000000000001-2", "order.cancel", t.fake.server_time_ms(),
                                   "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\","
                                   "\"orderLinkId\":\"qv0000000000ff\"}")));
  // No order has this link id, hence 110001, but the request still uses up its reqId. The next
  // cancel names a real order and is refused with 20006 for that reason alone.
  EXPECT_EQ(int64_t(reply()["retCode"]), 110001);
  ASSERT_TRUE(
      c.send_text(trade_op("cqv000000000001-2", "order.cancel", t.fake.server_time_ms(), cancel)));
  EXPECT_EQ(int64_t(reply()["retCode"]), 20006);
  EXPECT_EQ(t.fake.open_orders().size(), 1u);
  // On another link too.
  WsTestClient c2 = t.link("/v5/trade");
  ASSERT_TRUE(c2.upgraded());
  ASSERT_TRUE(c2.send_text(t.auth()));
  // The auth reply has to be read here, or it would be taken for the answer to the cancel.
  ASSERT_TRUE(c2.next());
  ASSERT_TRUE(
      c2.send_text(trade_op("cqv000000000001-2", "order.cancel", t.fake.server_time_ms(), cancel)));
  const std::optional<std::string> other = c2.next();
  ASSERT_TRUE(other);
  simdjson::dom::parser p2;
  EXPECT_EQ(int64_t(p2.parse(*other)["retCode"]), 20006);
  // Past the window the reqId is new again.
  t.fake.advance_clock(quovix::test::kReqIdWindowMs);
  // The request's time is read after the clock was moved on, so it lies within the receive window
  // again. The link stays authenticated across the jump.
  ASSERT_TRUE(
      c.send_text(trade_op("cqv000000000001-2", "order.cancel", t.fake.server_time_ms(), cancel)));
  EXPECT_EQ(int64_t(reply()["retCode"]), 0);
  EXPECT_TRUE(t.fake.open_orders().empty());
  // One cancel of an unknown order, two refused as duplicates on the two links, and the last one
  // that worked. Duplicates count as received calls.
  EXPECT_EQ(t.fake.count_calls("TRADE", "order.cancel"), 4u);
}

// 10016 "1. internal server error; 2. Service is restarting"
// (https://bybit-exchange.github.io/docs/v5/error), with the order placed or not.
TEST_P(BybitFakeTradeLink, ServerErrorsAnswerTheRequestsATestAsksFor) {
  Trader t(GetParam());
  WsTestClient c = t.link("/v5/trade");
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  simdjson::dom::parser p;
  const auto reply = [&]() {
    const std::optional<std::string> f = c.next();
    EXPECT_TRUE(f);
    return p.parse(f ? *f : std::string("{}"));
  };
  const auto order = [](const char* link) {
    return std::string(
               "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
               "\"orderType\":\"Limit\",\"qty\":\"0.001\",\"price\":\"40000.0\","
               "\"timeInForce\":\"GTC\",\"orderLinkId\":\"") +
           link + "\",\"positionIdx\":0}";
  };
  ASSERT_TRUE(c.send_text(t.auth()));
  ASSERT_EQ(int64_t(reply()["retCode"]), 0);
  // Two scripts of one request each, used in the order they were added. With true the order is
  // placed even though the reply is an error; with false the request changes nothing. The third
  // create finds no script left and is handled as usual.
  t.fake.fail_next_trade("order.create", 1, 10016, "Server error.", true);
  t.fake.fail_next_trade("order.create", 1, 10016, "Server error.", false);
  ASSERT_TRUE(c.send_text(trade_op("nqv000000000001-1", "order.create", t.fake.server_time_ms(),
                                   order("qv000000000001"))));
  simdjson::dom::element r = reply();
  EXPECT_EQ(int64_t(r["retCode"]), 10016);
  EXPECT_EQ(text(r, "retMsg"), "Server error.");
  // A client cannot tell from 10016 whether its order exists: here it does, and after the next
  // request with the same answer it does not.
  ASSERT_EQ(t.fake.open_orders().size(), 1u);  // taken all the same
  EXPECT_EQ(t.fake.open_orders()[0].order_link_id, "qv000000000001");
  ASSERT_TRUE(c.send_text(trade_op("nqv000000000002-2", "order.create", t.fake.server_time_ms(),
                                   order("qv000000000002"))));
  EXPECT_EQ(int64_t(reply()["retCode"]), 10016);
  EXPECT_EQ(t.fake.orders().size(), 1u);  // refused untouched
  ASSERT_TRUE(c.send_text(trade_op("nqv000000000003-3", "order.create", t.fake.server_time_ms(),
                                   order("qv000000000003"))));
  EXPECT_EQ(int64_t(reply()["retCode"]), 0);
  // The first and the third order are open; the second was never placed.
  EXPECT_EQ(t.fake.open_orders().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BybitFakeTradeLink, ::testing::Bool());

// A linear symbol's lotSizeFilter.maxMktOrderQty ("Maximum quantity for Market order",
// https://bybit-exchange.github.io/docs/v5/market/instrument) is listed and bounds market
// orders only.
TEST(BybitFake, MarketOrdersAreBoundByMaxMktOrderQty) {
  // Replaces the default symbols with one whose limit for market orders is far below its general
  // maximum of 1000, so a small quantity is enough to tell the two limits apart.
  Trader t(false, [](BybitFakeOptions& o) {
    quovix::test::BybitFakeSymbol btc;
    btc.symbol = "BTCUSDT";
    btc.mid_ticks = 500000;
    btc.max_mkt_qty = "0.005";
    o.symbols = {btc};
  });
  simdjson::dom::parser p;
  const simdjson::dom::element info =
      body_of(p, t.get("/v5/market/instruments-info?category=linear&symbol=BTCUSDT"));
  const simdjson::dom::element lot =
      simdjson::dom::array(info["result"]["list"]).at(0)["lotSizeFilter"];
  EXPECT_EQ(text(lot, "maxMktOrderQty"), "0.005");
  EXPECT_EQ(text(lot, "maxOrderQty"), "1000.000");
  // A market order has no price in its body, so its quantity is what the limit can be tested on.
  const auto market = [&t](const char* qty, const char* link) {
    return Trader::read(t.post("/v5/order/create",
                               std::string("{\"category\":\"linear\",\"symbol\":\"BTCUSDT\","
                                           "\"side\":\"Buy\",\"orderType\":\"Market\",\"qty\":\"") +
                                   qty + "\",\"orderLinkId\":\"" + link + "\",\"positionIdx\":0}"));
  };
  const Trader::Answer above = market("0.006", "qv0000000000e1");
  EXPECT_EQ(above.code, 10001);
  EXPECT_EQ(above.msg, "The number of contracts exceeds the limits allowed");
  // A quantity equal to the limit is still accepted, and the limit order of 0.006 below passes
  // because that bound does not apply to it.
  EXPECT_EQ(market("0.005", "qv0000000000e2").code, 0);
  EXPECT_EQ(t.create("BTCUSDT", "Buy", "0.006", "40000.0", "qv0000000000e3").code, 0);
  // The accepted market order and the limit order; the refused one was not stored.
  EXPECT_EQ(t.fake.orders().size(), 2u);
}

// Immediate outcomes: a post-only order that would take is cancelled with its reason, a
// market order takes the top as a taker and moves the position.
TEST(BybitFake, PostOnlyThatWouldTakeIsCancelledAndMarketOrdersTake) {
  Trader t(false);
  // The buy at 60,000 lies above the market and would take at once. The request itself is still
  // answered with 0, so a client learns of the cancel from the order's state and not from this
  // reply.
  ASSERT_EQ(Trader::read(t.post("/v5/order/create",
                                "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
                                "\"orderType\":\"Limit\",\"qty\":\"0.001\",\"price\":\"60000.0\","
                                "\"timeInForce\":\"PostOnly\",\"orderLinkId\":\"qv0000000000a1\"}"))
                .code,
            0);
  ASSERT_EQ(t.fake.orders().size(), 1u);
  EXPECT_EQ(t.fake.orders()[0].status, "Cancelled");
  EXPECT_EQ(t.fake.orders()[0].reject_reason, "EC_PostOnlyWillTakeLiquidity");
  EXPECT_TRUE(t.fake.executions().empty());
  ASSERT_EQ(Trader::read(t.post("/v5/order/create",
                                "{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Sell\","
                                "\"orderType\":\"Market\",\"qty\":\"0.003\",\"orderLinkId\":"
                                "\"qv0000000000a2\",\"positionIdx\":0}"))
                .code,
            0);
  const std::vector<quovix::test::BybitFakeExecution> x = t.fake.executions();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_FALSE(x[0].maker);
  EXPECT_EQ(x[0].qty, e8("0.003"));
  // orders() keeps the order of arrival, so index 1 is the market order and index 0 the cancelled
  // post-only one.
  EXPECT_EQ(t.fake.orders()[1].status, "Filled");
  simdjson::dom::parser p;
  const simdjson::dom::array rows = body_of(
      p, t.signed_get("/v5/position/list", "category=linear&symbol=BTCUSDT"))["result"]["list"];
  ASSERT_EQ(rows.size(), 1u);
  // The account held nothing, so the sale opens a short position of its full quantity, at the
  // price of its one execution.
  EXPECT_EQ(text(rows.at(0), "side"), "Sell");
  EXPECT_EQ(text(rows.at(0), "size"), "0.003");
  EXPECT_EQ(e8(text(rows.at(0), "avgPrice")), x[0].price);
}

// Private and trade faults: a drop ends those links alone, a block refuses new ones until
// lifted; a market-data drop leaves them.
TEST(BybitFake, PrivateAndTradeLinksDropAndBlock) {
  Trader t(false);
  WsTestClient priv = t.link("/v5/private");
  WsTestClient trade = t.link("/v5/trade");
  WsTestClient md = t.stream();
  // All three links have to be known to the fake before the faults begin, so that each drop has
  // its target.
  ASSERT_TRUE(t.fake.wait_stream_connections(3));
  ASSERT_TRUE(priv.send_text(t.auth()));
  EXPECT_TRUE(next_msg(priv).success);
  t.fake.drop_streams();
  EXPECT_TRUE(md.wait_end());
  // Dropping the market data left the private link up and authenticated.
  EXPECT_EQ(t.fake.authed_private(), 1u);
  t.fake.drop_private(true);
  EXPECT_TRUE(priv.wait_end());
  EXPECT_EQ(t.fake.authed_private(), 0u);
  // The argument true also blocks new private links, which are turned away with a 503 in the
  // handshake. The trade drop below passes false, so a new trade link is accepted at once, even
  // while private ones are still blocked.
  const WsTestClient refused = t.link("/v5/private");
  EXPECT_EQ(refused.status_line(), "HTTP/1.1 503 Service Unavailable");
  t.fake.drop_trade(false);
  EXPECT_TRUE(trade.wait_end());
  EXPECT_TRUE(t.link("/v5/trade").upgraded());
  t.fake.unblock();
  EXPECT_TRUE(t.link("/v5/private").upgraded());
}

// Open positions of a settle coin come in cursor pages.
TEST(BybitFake, PositionListPagesBySettleCoin) {
  Trader t(false);
  quovix::test::BybitFakeAccount acc;
  // The values are symbol, positionIdx, side, size and average price. With a limit of 1 the two
  // rows need two pages.
  acc.positions = {{"BTCUSDT", 0, "Buy", "0.010", "50000"}, {"ETHUSDT", 0, "Sell", "0.50", "3000"}};
  t.fake.set_account(acc);
  std::vector<std::string> symbols;
  std::string cursor;
  // Two turns are enough; the limit of four ends the loop if the cursor never comes back empty.
  // The last page is known by its empty cursor.
  for (int i = 0; i < 4; ++i) {
    simdjson::dom::parser p;
    const simdjson::dom::element root = body_of(
        p, t.signed_get("/v5/position/list", "category=linear&settleCoin=USDT&limit=1" +
                                                 (cursor.empty() ? "" : "&cursor=" + cursor)));
    ASSERT_EQ(int64_t(root["retCode"]), 0);
    for (const simdjson::dom::element r : simdjson::dom::array(root["result"]["list"]))
      symbols.push_back(text(r, "symbol") + ":" + text(r, "side"));
    cursor = text(root["result"], "nextPageCursor");
    if (cursor.empty()) break;
  }
  EXPECT_EQ(symbols, (std::vector<std::string>{"BTCUSDT:Buy", "ETHUSDT:Sell"}));
}

// Spot: a buy pays its fee in the base coin, the wallet's coins move by the fill, a sell
// beyond the coins held is refused, and a partly filled order cancelled keeps its own
// status.
TEST(BybitFake, SpotFillsMoveTheCoinsAndPayFeesInTheCoinBought) {
  Trader t(false);
  // Builds the body by itself because Trader::create adds a positionIdx, which spot orders do not
  // accept: the request after the first sale is refused with 10001 for having one.
  const auto spot = [&](const std::string& side, const std::string& qty, const std::string& link) {
    return Trader::read(
        t.post("/v5/order/create", "{\"category\":\"spot\",\"symbol\":\"BTCUSDT\",\"side\":\"" +
                                       side + "\",\"orderType\":\"Limit\",\"qty\":\"" + qty +
                                       "\",\"price\":\"49000.00\",\"timeInForce\":\"GTC\","
                                       "\"orderLinkId\":\"" +
                                       link + "\"}"));
  };
  // The account starts without any BTC, so there is nothing to sell.
  EXPECT_EQ(spot("Sell", "0.001", "qv0000000000s0").code, 170131);
  EXPECT_EQ(Trader::read(t.post("/v5/order/create",
                                "{\"category\":\"spot\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
                                "\"orderType\":\"Limit\",\"qty\":\"0.001\",\"price\":\"49000.00\","
                                "\"positionIdx\":0}"))
                .code,
            10001);
  ASSERT_EQ(spot("Buy", "0.002", "qv0000000000s1").code, 0);
  const quovix::test::BybitFakeExecution e = t.fake.fill("BTCUSDT", "0.001");
  EXPECT_EQ(e.category, "spot");
  EXPECT_EQ(e.fee_currency, "BTC");
  // 0.001 x 0.0002 = 0.0000002 BTC, which e8 turns into the integer 20.
  EXPECT_EQ(e.fee, e8("0.0000002"));  // 0.001 BTC at the maker rate
  simdjson::dom::parser p;
  const simdjson::dom::element w =
      simdjson::dom::array(body_of(p, t.signed_get("/v5/account/wallet-balance",
                                                   "accountType=UNIFIED"))["result"]["list"])
          .at(0);
  // The fill brings 0.001 BTC less the fee, so 0.0009998, and costs 49 USDT, so 10000 - 49 = 9951.
  // The buy of 0.002 at 49,000 needed 98 in all; half of it has been paid and the other 49 stays
  // locked.
  std::map<std::string, std::pair<std::string, std::string>> coins;  // wallet, locked
  for (const simdjson::dom::element c : simdjson::dom::array(w["coin"])) {
    coins[text(c, "coin")] = {text(c, "walletBalance"), text(c, "locked")};
  }
  EXPECT_EQ(coins["BTC"].first, "0.0009998");
  EXPECT_EQ(coins["USDT"].first, "9951");
  EXPECT_EQ(coins["USDT"].second, "49");  // the rest of the buy
  ASSERT_EQ(Trader::read(t.post("/v5/order/cancel",
                                "{\"category\":\"spot\",\"symbol\":\"BTCUSDT\","
                                "\"orderLinkId\":\"qv0000000000s1\"}"))
                .code,
            0);
  EXPECT_EQ(t.fake.orders().back().status, "PartiallyFilledCanceled");
  // A market buy counts its qty in the quote coin unless marketUnit says baseCoin.
  const auto market = [&](const std::string& qty, const std::string& unit) {
    return Trader::read(t.post("/v5/order/create",
                               "{\"category\":\"spot\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
                               "\"orderType\":\"Market\",\"qty\":\"" +
                                   qty + "\"" +
                                   (unit.empty() ? "" : ",\"marketUnit\":\"" + unit + "\"") + "}"));
  };
  ASSERT_EQ(market("0.001", "baseCoin").code, 0);
  EXPECT_EQ(t.fake.executions().back().qty, e8("0.001"));
  EXPECT_FALSE(t.fake.executions().back().maker);
  ASSERT_EQ(market("100", "").code, 0);
  const quovix::test::BybitFakeExecution bought = t.fake.executions().back();
  // The expected quantity is 100 USDT divided by the price, rounded down to the 0.000001 step. The
  // factor 100'000'000 keeps the quotient in e8 units, and the 128-bit product leaves room for
  // amounts whose product would not fit 64 bits. At a price of 50,010 the quotient is 199960, cut
  // to 199900, which is 0.001999 BTC.
  const int64_t step = e8("0.000001");
  EXPECT_EQ(bought.qty,
            static_cast<int64_t>(static_cast<__int128>(e8("100")) * 100'000'000 / bought.price) /
                step * step);
  // A unit the fake does not know is refused and not taken as the default.
  EXPECT_EQ(market("0.001", "coins").code, 10001);
}

// The execution history: windows of at most 7 days, newest first in cursor pages.
TEST(BybitFake, ExecutionHistoryPagesWithinSevenDays) {
  Trader t(false);
  ASSERT_EQ(t.create("BTCUSDT", "Buy", "0.003", "49000.0", "qv0000000000h1").code, 0);
  std::vector<std::string> ids;
  // Three fills of 0.001 complete the order of 0.003. The ids are stored oldest first, so the
  // expected list further down names them in reverse.
  for (int i = 0; i < 3; ++i) ids.push_back(t.fake.fill("BTCUSDT", "0.001").exec_id);
  const int64_t now = t.fake.server_time_ms();
  std::vector<std::string> seen;
  std::string cursor;
  // Three rows at two per page take two pages; the limit of five ends a cursor that would not. The
  // time window is the same on each request, since now was read once.
  for (int i = 0; i < 5; ++i) {
    simdjson::dom::parser p;
    const simdjson::dom::element root =
        body_of(p, t.signed_get("/v5/execution/list",
                                "category=linear&startTime=" + std::to_string(now - 60'000) +
                                    "&endTime=" + std::to_string(now + 60'000) + "&limit=2" +
                                    (cursor.empty() ? "" : "&cursor=" + cursor)));
    ASSERT_EQ(int64_t(root["retCode"]), 0) << text(root, "retMsg");
    for (const simdjson::dom::element r : simdjson::dom::array(root["result"]["list"]))
      seen.push_back(text(r, "execId"));
    cursor = text(root["result"], "nextPageCursor");
    if (cursor.empty()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  // One query with its expected code and number of rows. The first case runs from now - 7 days +
  // 60 s to now + 60 s, which is exactly 604'800'000 ms and still accepted; eight days are
  // refused. With a start alone the end lies seven days after it, so the fills are still covered.
  struct Case {
    const char* name;
    std::string query;
    int64_t code;
    std::size_t rows;
  } cases[] = {
      {"exactly seven days",
       "category=linear&startTime=" + std::to_string(now - 7 * 86'400'000LL + 60'000) +
           "&endTime=" + std::to_string(now + 60'000),
       0, 3},
      {"over seven days",
       "category=linear&startTime=" + std::to_string(now - 8 * 86'400'000LL) +
           "&endTime=" + std::to_string(now),
       10001, 0},
      {"a window before the fills", "category=linear&startTime=1&endTime=2", 0, 0},
      {"the start alone: seven days on",
       "category=linear&startTime=" + std::to_string(now - 60'000), 0, 3},
      {"spot has none", "category=spot", 0, 0},
      {"no category", "limit=10", 10001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simdjson::dom::parser p;
    const simdjson::dom::element root = body_of(p, t.signed_get("/v5/execution/list", c.query));
    EXPECT_EQ(int64_t(root["retCode"]), c.code);
    // The rows are looked at only after success, because a refusal need not carry a list and
    // reading a missing one throws.
    if (c.code == 0) {
      EXPECT_EQ(simdjson::dom::array(root["result"]["list"]).size(), c.rows);
    }
  }
}

}  // namespace
