// The loopback Gate exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter, with the test's own request
// signature. A book kept from a futures.obu snapshot and its updates (each "U" the last
// "u" plus one, a size of 0 only for a level the book has) must equal the snapshot a later
// subscription gets and the REST order book; the gap fault must break that chain once;
// the subscribe replies and refusals, the contract rows and the account must have the
// published forms; each fault must land where it says.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/blocking_http.hpp"
#include "support/fake_exchange.hpp"
#include "support/gate_fake.hpp"
#include "support/tls_test_util.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::e8;
using quovix::test::GateFake;
using quovix::test::GateFakeOptions;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::BlockingHttp;
using quovix::venues::BlockingHttpOptions;
using quovix::venues::HttpReply;

constexpr const char* kGfkBtc = "BTC_USDT";
constexpr const char* kGfkEth = "ETH_USDT";
constexpr const char* kGfkDecimal = "X-Gate-Size-Decimal: 1\r\n";

std::string gfk_string(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

// A size as the frame carries it: a string on a decimal connection, a number on another.
int64_t gfk_size(const simdjson::dom::element& e, bool decimal) {
  std::string_view s;
  if (decimal) {
    EXPECT_EQ(e.get_string().get(s), simdjson::SUCCESS) << "size not a string: " << e;
    return e8(s);
  }
  int64_t n = 0;
  EXPECT_EQ(e.get_int64().get(n), simdjson::SUCCESS) << "size not a number: " << e;
  return n * 100'000'000;
}

using GfkBids = std::map<int64_t, int64_t, std::greater<>>;
using GfkAsks = std::map<int64_t, int64_t>;

// One frame, read by the published format.
struct GfkMsg {
  std::string raw;
  std::string channel, event;
  int64_t time = 0, time_ms = 0;
  std::string status;  // result.status of a reply
  int64_t error_code = 0;
  std::string error_message;
  std::string id;  // the echoed id's JSON text
  // futures.obu
  std::string stream;
  bool full = false;
  bool has_first = false;
  uint64_t first = 0, last = 0;
  int64_t t = 0;
  std::vector<std::pair<int64_t, int64_t>> bids, asks;
};

std::vector<std::pair<int64_t, int64_t>> gfk_levels(const simdjson::dom::element& r,
                                                    const char* side, bool decimal) {
  std::vector<std::pair<int64_t, int64_t>> out;
  simdjson::dom::array a;
  if (r[side].get_array().get(a) != simdjson::SUCCESS) {
    ADD_FAILURE() << "no " << side;
    return out;
  }
  for (const simdjson::dom::element l : a) {
    simdjson::dom::array pair;
    EXPECT_EQ(l.get_array().get(pair), simdjson::SUCCESS);
    EXPECT_EQ(pair.size(), 2u);
    std::string_view price;
    EXPECT_EQ(pair.at(0).get_string().get(price), simdjson::SUCCESS) << "price not a string";
    out.emplace_back(e8(price), gfk_size(pair.at(1), decimal));
  }
  return out;
}

GfkMsg gfk_parse(const std::string& frame, bool decimal) {
  GfkMsg m;
  m.raw = frame;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(frame).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not JSON: " << frame;
    return m;
  }
  m.channel = gfk_string(root, "channel");
  m.event = gfk_string(root, "event");
  EXPECT_EQ(root["time"].get_int64().get(m.time), simdjson::SUCCESS) << frame;
  EXPECT_EQ(root["time_ms"].get_int64().get(m.time_ms), simdjson::SUCCESS) << frame;
  EXPECT_EQ(m.time, m.time_ms / 1000) << frame;
  simdjson::dom::element v;
  if (root["id"].get(v) == simdjson::SUCCESS) m.id = simdjson::to_string(v);
  simdjson::dom::element error;
  if (root["error"].get(error) == simdjson::SUCCESS) {
    EXPECT_EQ(error["code"].get_int64().get(m.error_code), simdjson::SUCCESS) << frame;
    m.error_message = gfk_string(error, "message");
  }
  simdjson::dom::element result;
  if (root["result"].get(result) != simdjson::SUCCESS) {
    ADD_FAILURE() << "no result: " << frame;
    return m;
  }
  if (m.event != "update") {
    if (result.is_object()) m.status = gfk_string(result, "status");
    return m;
  }
  if (m.channel != "futures.obu") return m;
  m.stream = gfk_string(result, "s");
  m.full = result["full"].get_bool().value_unsafe();
  EXPECT_EQ(result["u"].get_uint64().get(m.last), simdjson::SUCCESS) << frame;
  EXPECT_EQ(result["t"].get_int64().get(m.t), simdjson::SUCCESS) << frame;
  m.has_first = result["U"].get_uint64().get(m.first) == simdjson::SUCCESS;
  m.bids = gfk_levels(result, "b", decimal);
  m.asks = gfk_levels(result, "a", decimal);
  return m;
}

std::string gfk_request(const std::string& channel, const std::string& event,
                        const std::vector<std::string>& payload, const std::string& id = {}) {
  std::string list = "[";
  for (const std::string& p : payload) list += (list.size() > 1 ? "," : "") + ("\"" + p + "\"");
  return "{\"time\":" + std::to_string(quovix::test::fake_wall_ms() / 1000) +
         (id.empty() ? "" : ",\"id\":" + id) + ",\"channel\":\"" + channel + "\",\"event\":\"" +
         event + "\",\"payload\":" + list + "]}";
}

struct GfkStream {
  GfkStream(const GateFake& fake, bool tls, bool decimal_sizes)
      : client(port_of(fake.ws_url()), tls, "/v4/ws/usdt", decimal_sizes ? kGfkDecimal : ""),
        decimal(decimal_sizes) {}
  GfkMsg next() {
    const std::optional<std::string> f = client.next();
    if (!f) {
      ADD_FAILURE() << "no frame";
      return {};
    }
    return gfk_parse(*f, decimal);
  }
  // The reply to a request, which must come before any push.
  GfkMsg ask(const std::string& channel, const std::string& event,
             const std::vector<std::string>& payload, const std::string& id = {}) {
    EXPECT_TRUE(client.send_text(gfk_request(channel, event, payload, id)));
    return next();
  }
  // Every frame up to the pong of a ping sent now: what the steps before it wrote.
  std::vector<GfkMsg> drain() {
    std::vector<GfkMsg> out;
    EXPECT_TRUE(client.send_text("{\"time\":1,\"channel\":\"futures.ping\"}"));
    for (int i = 0; i < 1000; ++i) {
      GfkMsg m = next();
      if (m.channel == "futures.pong" || m.raw.empty()) return out;
      out.push_back(std::move(m));
    }
    ADD_FAILURE() << "no pong";
    return out;
  }
  WsTestClient client;
  bool decimal;
};

// A book kept by the published rules: a snapshot replaces it; an update's levels set or,
// with size 0, remove a level the book has; each update's "U" follows the last "u".
struct GfkBook {
  GfkBids bids;
  GfkAsks asks;
  uint64_t u = 0;
  void apply(const GfkMsg& m) {
    ASSERT_EQ(m.channel, "futures.obu") << m.raw;
    if (m.full) {
      EXPECT_FALSE(m.has_first) << m.raw;
      bids.clear();
      asks.clear();
      for (const auto& [p, q] : m.bids) bids[p] = q;
      for (const auto& [p, q] : m.asks) asks[p] = q;
    } else {
      ASSERT_TRUE(m.has_first) << m.raw;
      for (const auto& [p, q] : m.bids) set(bids, p, q, m);
      for (const auto& [p, q] : m.asks) set(asks, p, q, m);
    }
    u = m.last;
  }
  template <class Side>
  void set(Side& side, int64_t p, int64_t q, const GfkMsg& m) {
    if (q == 0) {
      EXPECT_EQ(side.erase(p), 1u) << "removes an absent level " << p << ": " << m.raw;
    } else {
      side[p] = q;
    }
  }
};

struct GfkRig {
  explicit GfkRig(bool tls, const std::function<void(GateFakeOptions&)>& set = {})
      : fake([&] {
          GateFakeOptions o;
          o.tls = tls;
          if (set) set(o);
          return o;
        }()),
        tls_(tls) {
    BlockingHttpOptions o;
    if (tls) o.ca_file = dir.write("ca.pem", GateFake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }
  GfkStream stream(bool decimal = true) const { return GfkStream(fake, tls_, decimal); }
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  quovix::test::TempDir dir;
  GateFake fake;
  bool tls_;
  std::optional<BlockingHttp> http;
};

class GateFakeBooks : public ::testing::TestWithParam<bool> {};

// The subscribe reply first, then each book's full snapshot and the book ticker; then
// updates chained on "U"; the book kept from them equals a later subscription's snapshot and
// the REST order book, and the book ticker follows its touch.
TEST_P(GateFakeBooks, SnapshotThenChainedUpdatesKeepTheBook) {
  GfkRig rig(GetParam());
  GfkStream c = rig.stream();
  ASSERT_TRUE(c.client.upgraded()) << c.client.status_line();
  const std::vector<std::string> streams = {"ob.BTC_USDT.400", "ob.ETH_USDT.50"};
  const GfkMsg reply = c.ask("futures.obu", "subscribe", streams, "7");
  EXPECT_EQ(reply.channel, "futures.obu");
  EXPECT_EQ(reply.event, "subscribe");
  EXPECT_EQ(reply.status, "success");
  EXPECT_EQ(reply.id, "7");
  EXPECT_EQ(reply.error_code, 0);
  std::map<std::string, GfkBook> books;
  const std::map<std::string, int64_t> ticks = {{kGfkBtc, 10'000'000}, {kGfkEth, 1'000'000}};
  for (const std::string& s : streams) {
    const GfkMsg snap = c.next();
    EXPECT_EQ(snap.stream, s);
    EXPECT_TRUE(snap.full) << snap.raw;
    const std::string name = s.substr(3, s.rfind('.') - 3);
    EXPECT_EQ(snap.last, rig.fake.update_id(name));
    books[name].apply(snap);
  }
  EXPECT_EQ(books[kGfkBtc].u, 100u);
  // Five levels a side around the mid 65,000: bids of 10 x i contracts, asks of 10 x i + 5.
  EXPECT_EQ(books[kGfkBtc].bids.begin()->first, e8("64999.9"));
  EXPECT_EQ(books[kGfkBtc].bids.begin()->second, e8("10"));
  EXPECT_EQ(books[kGfkBtc].asks.begin()->first, e8("65000.1"));
  EXPECT_EQ(books[kGfkBtc].asks.begin()->second, e8("15"));
  EXPECT_EQ(books[kGfkBtc].bids.size(), 5u);
  const GfkMsg ticker_reply = c.ask("futures.book_ticker", "subscribe", {kGfkBtc});
  EXPECT_EQ(ticker_reply.status, "success");
  EXPECT_EQ(c.next().channel, "futures.book_ticker");

  std::size_t updates = 0, tickers = 0;
  for (int s = 0; s < 15; ++s) {
    rig.fake.step();
    for (const GfkMsg& m : c.drain()) {
      if (m.channel == "futures.book_ticker") {
        simdjson::dom::parser p;
        const simdjson::dom::element r = p.parse(m.raw)["result"];
        const GfkBook& b = books[kGfkBtc];
        EXPECT_EQ(gfk_string(r, "s"), kGfkBtc);
        EXPECT_EQ(e8(gfk_string(r, "b")), b.bids.begin()->first) << "step " << s;
        EXPECT_EQ(gfk_size(r["B"], true), b.bids.begin()->second);
        EXPECT_EQ(e8(gfk_string(r, "a")), b.asks.begin()->first);
        EXPECT_EQ(gfk_size(r["A"], true), b.asks.begin()->second);
        EXPECT_EQ(uint64_t(r["u"]), b.u);
        ++tickers;
        continue;
      }
      ASSERT_EQ(m.channel, "futures.obu") << m.raw;
      EXPECT_EQ(m.event, "update");
      EXPECT_FALSE(m.full);
      const std::string name = m.stream.substr(3, m.stream.rfind('.') - 3);
      GfkBook& b = books[name];
      EXPECT_EQ(m.first, b.u + 1) << "step " << s << " " << m.raw;
      EXPECT_GE(m.last, m.first + 1) << m.raw;  // a step moves it by two at least
      EXPECT_FALSE(m.bids.empty() && m.asks.empty()) << m.raw;
      for (const auto* side : {&m.bids, &m.asks}) {
        for (const auto& [p, q] : *side) EXPECT_EQ(p % ticks.at(name), 0) << m.raw;
      }
      b.apply(m);
      ++updates;
    }
    for (const auto& [name, b] : books) {
      ASSERT_FALSE(b.bids.empty()) << name;
      ASSERT_FALSE(b.asks.empty()) << name;
      EXPECT_LT(b.bids.begin()->first, b.asks.begin()->first) << name << " crossed";
    }
  }
  EXPECT_GE(updates, 25u);
  EXPECT_GE(tickers, 10u);
  EXPECT_EQ(rig.fake.updates_sent(), updates);
  EXPECT_EQ(rig.fake.book_tickers_sent(), tickers + 1);

  // A fresh subscription's snapshot and the REST book are the book the updates built.
  GfkStream later = rig.stream();
  for (const auto& [name, b] : books) {
    const std::string s = "ob." + name + ".400";
    EXPECT_EQ(later.ask("futures.obu", "subscribe", {s}).status, "success");
    GfkBook fresh;
    fresh.apply(later.next());
    EXPECT_EQ(fresh.bids, b.bids) << name;
    EXPECT_EQ(fresh.asks, b.asks) << name;
    EXPECT_EQ(fresh.u, b.u) << name;

    const HttpReply r = rig.get("/api/v4/futures/usdt/order_book?contract=" + name + "&limit=3");
    ASSERT_EQ(r.status, 200) << r.error;
    simdjson::dom::parser p;
    const simdjson::dom::element root = p.parse(r.body);
    EXPECT_EQ(uint64_t(root["id"]), b.u);
    GfkBids rest_bids;
    GfkAsks rest_asks;
    for (const simdjson::dom::element l : simdjson::dom::array(root["bids"])) {
      rest_bids[e8(gfk_string(l, "p"))] = int64_t(l["s"]) * 100'000'000;
    }
    for (const simdjson::dom::element l : simdjson::dom::array(root["asks"])) {
      rest_asks[e8(gfk_string(l, "p"))] = int64_t(l["s"]) * 100'000'000;
    }
    const auto top = [](const auto& side) {
      return std::remove_cvref_t<decltype(side)>(
          side.begin(), std::next(side.begin(), std::min<std::ptrdiff_t>(3, side.size())));
    };
    EXPECT_EQ(rest_bids, top(b.bids)) << name;
    EXPECT_EQ(rest_asks, top(b.asks)) << name;
  }
  EXPECT_EQ(rig.fake.snapshots_sent(), 4u);
  EXPECT_EQ(rig.fake.gaps_sent(), 0u);
  EXPECT_EQ(rig.fake.count_calls("WS", "futures.obu", {"event=subscribe"}), 3u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GateFakeBooks, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "tls" : "plain"); });

// Sizes are strings only on a connection that asked for decimal sizes, in every channel.
TEST(GateFake, SizesAreStringsOnlyWhereTheUpgradeAskedForThem) {
  GfkRig rig(false, [](GateFakeOptions& o) {
    o.trade_every = 1;
    o.ticker_every = 1;
  });
  for (const bool decimal : {true, false}) {
    SCOPED_TRACE(decimal ? "decimal" : "whole");
    GfkStream c = rig.stream(decimal);
    EXPECT_EQ(c.ask("futures.obu", "subscribe", {"ob.BTC_USDT.400"}).status, "success");
    const GfkMsg snap = c.next();  // gfk_size checks each size's type
    ASSERT_FALSE(snap.bids.empty());
    EXPECT_GT(snap.bids.front().second, 0);
    EXPECT_EQ(c.ask("futures.book_ticker", "subscribe", {kGfkBtc}).status, "success");
    simdjson::dom::parser p;
    const simdjson::dom::element bt = p.parse(c.next().raw)["result"];
    EXPECT_EQ(gfk_size(bt["B"], decimal), snap.bids.front().second);
    EXPECT_EQ(gfk_size(bt["A"], decimal), snap.asks.front().second);
    EXPECT_EQ(c.ask("futures.trades", "subscribe", {kGfkBtc}).status, "success");
    rig.fake.step();
    bool traded = false;
    for (const GfkMsg& m : c.drain()) {
      if (m.channel != "futures.trades") continue;
      simdjson::dom::parser tp;
      const simdjson::dom::element t = simdjson::dom::array(tp.parse(m.raw)["result"]).at(0);
      const int64_t size = gfk_size(t["size"], decimal);
      EXPECT_TRUE(size == e8("1") || size == e8("-1")) << m.raw;
      traded = true;
    }
    EXPECT_TRUE(traded);
  }
  const auto rows = rig.fake.stream_connections();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].size_decimal);
  EXPECT_FALSE(rows[1].size_decimal);
}

// The gap lands on exactly one update of its contract over every subscription of it: a "U"
// one above the id that follows, the chain going on from that update.
TEST(GateFake, TheGapFaultBreaksTheChainOnce) {
  GfkRig rig(false);
  GfkStream a = rig.stream();
  GfkStream b = rig.stream();
  std::map<std::pair<int, std::string>, GfkBook> books;
  for (GfkStream* c : {&a, &b}) {
    EXPECT_EQ(c->ask("futures.obu", "subscribe", {"ob.BTC_USDT.400", "ob.ETH_USDT.400"}).status,
              "success");
    for (int i = 0; i < 2; ++i) {
      const GfkMsg snap = c->next();
      books[{c == &a ? 0 : 1, snap.stream}].apply(snap);
    }
  }
  EXPECT_FALSE(rig.fake.update_gap("XRP_USDT"));
  ASSERT_TRUE(rig.fake.update_gap(kGfkBtc));
  std::map<std::string, int> broken;
  for (int s = 0; s < 6; ++s) {
    rig.fake.step();
    for (GfkStream* c : {&a, &b}) {
      for (const GfkMsg& m : c->drain()) {
        GfkBook& book = books[{c == &a ? 0 : 1, m.stream}];
        if (m.first != book.u + 1) {
          ++broken[m.stream];
          EXPECT_EQ(m.first, book.u + 2) << m.raw;
          EXPECT_GE(m.last, m.first) << m.raw;
        }
        book.apply(m);
      }
    }
  }
  EXPECT_EQ(broken["ob.BTC_USDT.400"], 1);
  EXPECT_EQ(broken["ob.ETH_USDT.400"], 0);
  EXPECT_EQ(rig.fake.gaps_sent(), 1u);
  for (const auto& [key, book] : books) {
    const std::string name = key.second.substr(3, key.second.rfind('.') - 3);
    EXPECT_EQ(book.u, rig.fake.update_id(name)) << key.second;
  }
}

// Unsubscribing stops a book; subscribing it again starts from a fresh snapshot the next
// update chains on; subscribing what the connection holds changes nothing.
TEST(GateFake, ResubscribingABookGivesAFreshSnapshot) {
  GfkRig rig(false);
  GfkStream c = rig.stream();
  const std::string s = "ob.ETH_USDT.400";
  EXPECT_EQ(c.ask("futures.obu", "subscribe", {s}).status, "success");
  GfkBook book;
  book.apply(c.next());
  EXPECT_EQ(c.ask("futures.obu", "subscribe", {s}).status, "success");
  EXPECT_TRUE(c.drain().empty());  // no second snapshot
  EXPECT_EQ(rig.fake.snapshots_sent(), 1u);
  EXPECT_EQ(rig.fake.open_channels(), 1u);

  const GfkMsg off = c.ask("futures.obu", "unsubscribe", {s});
  EXPECT_EQ(off.event, "unsubscribe");
  EXPECT_EQ(off.status, "success");
  EXPECT_EQ(rig.fake.open_channels(), 0u);
  for (int i = 0; i < 3; ++i) rig.fake.step();
  EXPECT_TRUE(c.drain().empty());

  EXPECT_EQ(c.ask("futures.obu", "subscribe", {s}).status, "success");
  const GfkMsg snap = c.next();
  EXPECT_TRUE(snap.full);
  EXPECT_GT(snap.last, book.u);
  EXPECT_EQ(snap.last, rig.fake.update_id(kGfkEth));
  book.apply(snap);
  for (int i = 0; i < 3; ++i) {
    rig.fake.step();
    for (const GfkMsg& m : c.drain()) {
      EXPECT_EQ(m.first, book.u + 1) << m.raw;
      book.apply(m);
    }
  }
  EXPECT_EQ(book.u, rig.fake.update_id(kGfkEth));
}

// Pings answer pongs; a request the fake cannot serve is refused whole with Gate's error
// codes and takes nothing; a scripted refusal lands on the next subscribe of its channel.
TEST(GateFake, RepliesAndRefusalsByRequest) {
  GfkRig rig(false);
  GfkStream c = rig.stream();
  ASSERT_TRUE(c.client.send_text("{\"time\":1700000000,\"channel\":\"futures.ping\"}"));
  const GfkMsg pong = c.next();
  EXPECT_EQ(pong.channel, "futures.pong");
  EXPECT_EQ(pong.error_code, 0);
  EXPECT_EQ(rig.fake.pongs_sent(), 1u);

  struct Case {
    const char* name;
    std::string text;
    int64_t code;
    const char* message_has;
  };
  const auto req = [](const std::string& channel, const std::string& event,
                      const std::vector<std::string>& payload) {
    return gfk_request(channel, event, payload);
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"time\":", 1, "invalid request"},
      {"no channel", "{\"time\":1,\"event\":\"subscribe\",\"payload\":[]}", 1, "channel"},
      {"no time",
       "{\"channel\":\"futures.trades\",\"event\":\"subscribe\",\"payload\":[\"BTC_USDT\"]}", 1,
       "time"},
      {"payload not strings",
       "{\"time\":1,\"channel\":\"futures.trades\",\"event\":\"subscribe\",\"payload\":[1]}", 1,
       "payload"},
      {"unknown event", req("futures.trades", "list", {kGfkBtc}), 1, "unknown event"},
      {"unknown channel", req("futures.candlesticks", "subscribe", {kGfkBtc}), 2,
       "unknown channel"},
      {"private channel", req("futures.orders", "subscribe", {"1666", kGfkBtc}), 2,
       "unknown channel"},
      {"empty payload", req("futures.trades", "subscribe", {}), 2, "empty"},
      {"unknown contract", req("futures.trades", "subscribe", {kGfkBtc, "XRP_USDT"}), 2,
       "XRP_USDT"},
      {"contract in lower case", req("futures.tickers", "subscribe", {"btc_usdt"}), 2, "btc_usdt"},
      {"book level 20", req("futures.obu", "subscribe", {"ob.BTC_USDT.20"}), 2, "ob.BTC_USDT.20"},
      {"book without prefix", req("futures.obu", "subscribe", {kGfkBtc}), 2, "invalid payload"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.client.send_text(k.text));
    const GfkMsg m = c.next();
    EXPECT_EQ(m.error_code, k.code) << m.raw;
    EXPECT_NE(m.error_message.find(k.message_has), std::string::npos) << m.raw;
    EXPECT_EQ(m.status, "failed") << m.raw;
  }
  EXPECT_EQ(rig.fake.open_channels(), 0u);
  EXPECT_EQ(rig.fake.refusals_sent(), cases.size());

  rig.fake.fail_subscribe("futures.obu", 3, 1);
  const GfkMsg trades = c.ask("futures.trades", "subscribe", {kGfkBtc});  // another channel
  EXPECT_EQ(trades.status, "success");
  const GfkMsg refused = c.ask("futures.obu", "subscribe", {"ob.BTC_USDT.400"}, "\"r1\"");
  EXPECT_EQ(refused.error_code, 3);
  EXPECT_EQ(refused.id, "\"r1\"");
  EXPECT_EQ(refused.channel, "futures.obu");
  EXPECT_EQ(refused.event, "subscribe");
  EXPECT_EQ(c.ask("futures.obu", "subscribe", {"ob.BTC_USDT.400"}).status, "success");
  EXPECT_TRUE(c.next().full);
  EXPECT_EQ(rig.fake.open_channels(), 2u);
  // Refused requests are logged with their codes beside the taken ones.
  EXPECT_EQ(rig.fake.count_calls("WS", "futures.obu", {"event=subscribe"}), 4u);
  EXPECT_EQ(rig.fake.count_calls("WS", "futures.obu", {"payload=ob.BTC_USDT.400"}), 2u);

  WsTestClient elsewhere(port_of(rig.fake.ws_url()), false, "/v4/ws/btc");
  EXPECT_FALSE(elsewhere.upgraded());
  EXPECT_NE(elsewhere.status_line().find("404"), std::string::npos) << elsewhere.status_line();
}

// Trades come every trade_every steps at the touch the taker hit, with ids that grow;
// tickers at once and every ticker_every steps, their mark at the mid.
TEST(GateFake, TradesAndTickersFollowTheBook) {
  GfkRig rig(false, [](GateFakeOptions& o) {
    o.trade_every = 2;
    o.ticker_every = 3;
  });
  GfkStream c = rig.stream();
  EXPECT_EQ(c.ask("futures.obu", "subscribe", {"ob.BTC_USDT.400"}).status, "success");
  GfkBook book;
  book.apply(c.next());
  EXPECT_EQ(c.ask("futures.trades", "subscribe", {kGfkBtc}).status, "success");
  EXPECT_EQ(c.ask("futures.tickers", "subscribe", {kGfkBtc}).status, "success");
  std::size_t tickers = 0, trades = 0;
  uint64_t last_id = 0;
  const auto check_ticker = [&](const GfkMsg& m) {
    simdjson::dom::parser p;
    const simdjson::dom::element t = simdjson::dom::array(p.parse(m.raw)["result"]).at(0);
    EXPECT_EQ(gfk_string(t, "contract"), kGfkBtc);
    EXPECT_EQ(gfk_string(t, "funding_rate"), "0.0001");
    const int64_t mark = e8(gfk_string(t, "mark_price"));
    EXPECT_GT(mark, book.bids.begin()->first) << m.raw;
    EXPECT_LT(mark, book.asks.begin()->first) << m.raw;
    EXPECT_LT(e8(gfk_string(t, "index_price")), mark);
    ++tickers;
  };
  check_ticker(c.next());
  for (int s = 1; s <= 6; ++s) {
    rig.fake.step();
    for (const GfkMsg& m : c.drain()) {
      if (m.channel == "futures.obu") {
        book.apply(m);
      } else if (m.channel == "futures.tickers") {
        check_ticker(m);
      } else {
        ASSERT_EQ(m.channel, "futures.trades") << m.raw;
        EXPECT_EQ(s % 2, 0) << "trade at step " << s;
        simdjson::dom::parser p;
        const simdjson::dom::element t = simdjson::dom::array(p.parse(m.raw)["result"]).at(0);
        const int64_t size = gfk_size(t["size"], true);
        const int64_t price = e8(gfk_string(t, "price"));
        // A buyer lifts the ask, a seller hits the bid.
        EXPECT_EQ(price, size > 0 ? book.asks.begin()->first : book.bids.begin()->first) << m.raw;
        EXPECT_EQ(gfk_string(t, "contract"), kGfkBtc);
        const uint64_t id = uint64_t(t["id"]);
        EXPECT_GT(id, last_id);
        last_id = id;
        EXPECT_EQ(int64_t(t["create_time"]), int64_t(t["create_time_ms"]) / 1000);
        ++trades;
      }
    }
  }
  EXPECT_EQ(trades, 3u);
  EXPECT_EQ(tickers, 3u);  // at once, steps 3 and 6
}

// The contract rows and the order book over TLS: the published members with their types,
// 404 CONTRACT_NOT_FOUND for another name, and the server clock in "current".
TEST(GateFake, ContractsAndTheClockOverTls) {
  GfkRig rig(true, [](GateFakeOptions& o) { o.clock_offset_ms = 2500; });
  struct Row {
    const char* name;
    const char* quanto;
    const char* round;
  };
  const std::vector<Row> rows = {{kGfkBtc, "0.0001", "0.1"}, {kGfkEth, "0.01", "0.01"}};
  const auto check = [](const simdjson::dom::element& c, const Row& k, int64_t now_s) {
    EXPECT_EQ(gfk_string(c, "name"), k.name);
    EXPECT_EQ(gfk_string(c, "type"), "direct");
    EXPECT_EQ(gfk_string(c, "quanto_multiplier"), k.quanto);
    EXPECT_EQ(gfk_string(c, "order_price_round"), k.round);
    EXPECT_EQ(int64_t(c["order_size_min"]), 1);
    EXPECT_EQ(int64_t(c["order_size_max"]), 1000000);
    EXPECT_EQ(int64_t(c["funding_interval"]), 28800);
    const int64_t next = int64_t(c["funding_next_apply"]);
    EXPECT_EQ(next % 28800, 0);
    EXPECT_GT(next, now_s);
    EXPECT_LE(next, now_s + 28800);
    EXPECT_EQ(gfk_string(c, "maker_fee_rate"), "-0.0001");
    EXPECT_EQ(gfk_string(c, "taker_fee_rate"), "0.00075");
    EXPECT_EQ(gfk_string(c, "status"), "trading");
    EXPECT_FALSE(bool(c["in_delisting"]));
    EXPECT_GT(e8(gfk_string(c, "mark_price")), 0);
    EXPECT_GT(e8(gfk_string(c, "index_price")), 0);
  };
  const int64_t now_s = (quovix::test::fake_wall_ms() + 2500) / 1000;
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    const HttpReply r = rig.get(std::string("/api/v4/futures/usdt/contracts/") + k.name);
    ASSERT_EQ(r.status, 200) << r.error;
    simdjson::dom::parser p;
    check(p.parse(r.body), k, now_s);
  }
  const HttpReply all = rig.get("/api/v4/futures/usdt/contracts");
  ASSERT_EQ(all.status, 200) << all.error;
  simdjson::dom::parser p;
  const simdjson::dom::array list = p.parse(all.body);
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) check(list.at(i), rows[i], now_s);

  struct Refusal {
    std::string target;
    int status;
    const char* label;
  };
  const std::vector<Refusal> refusals = {
      {"/api/v4/futures/usdt/contracts/XRP_USDT", 404, "CONTRACT_NOT_FOUND"},
      {"/api/v4/futures/usdt/contracts/btc_usdt", 404, "CONTRACT_NOT_FOUND"},
      {"/api/v4/futures/usdt/order_book?contract=XRP_USDT&limit=1", 404, "CONTRACT_NOT_FOUND"},
      {"/api/v4/futures/usdt/order_book?limit=1", 400, "MISSING_REQUIRED_PARAM"},
      {"/api/v4/futures/usdt/order_book?contract=BTC_USDT&limit=0", 400, "INVALID_PARAM_VALUE"},
      {"/api/v4/futures/usdt/order_book?contract=BTC_USDT&limit=301", 400, "INVALID_PARAM_VALUE"},
      {"/api/v4/futures/btc/contracts/BTC_USD", 404, "NOT_FOUND"},
      {"/api/v4/spot/currency_pairs", 404, "NOT_FOUND"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.target);
    const HttpReply r = rig.get(k.target);
    EXPECT_EQ(r.status, k.status);
    simdjson::dom::parser rp;
    simdjson::dom::element e;
    ASSERT_EQ(rp.parse(r.body).get(e), simdjson::SUCCESS) << r.body;
    EXPECT_EQ(gfk_string(e, "label"), k.label);
    EXPECT_NE(gfk_string(e, "message"), "<none>");
  }

  const int64_t before = quovix::test::fake_wall_ms() + 2500;
  const HttpReply book = rig.get("/api/v4/futures/usdt/order_book?contract=BTC_USDT&limit=1");
  const int64_t after = quovix::test::fake_wall_ms() + 2500;
  ASSERT_EQ(book.status, 200) << book.error;
  simdjson::dom::parser bp;
  const simdjson::dom::element root = bp.parse(book.body);
  const int64_t current_ms = std::llround(double(root["current"]) * 1000);
  EXPECT_GE(current_ms, before - 1);
  EXPECT_LE(current_ms, after + 1);
  EXPECT_EQ(simdjson::dom::array(root["bids"]).size(), 1u);
  EXPECT_EQ(simdjson::dom::array(root["asks"]).size(), 1u);
  EXPECT_EQ(rig.fake.count_calls("GET", "/api/v4/futures/usdt/order_book",
                                 {"contract=BTC_USDT", "limit=1"}),
            1u);
}

std::string gfk_hex(const unsigned char* p, unsigned int n) {
  std::string s;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The three signature lines of a request, signed with the test's own HMAC-SHA512.
std::string gfk_signed(const std::string& key, const std::string& secret, const std::string& path,
                       const std::string& query, int64_t ts) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest("", 0, digest, &n, EVP_sha512(), nullptr);
  const std::string text =
      "GET\n" + path + "\n" + query + "\n" + gfk_hex(digest, n) + "\n" + std::to_string(ts);
  unsigned char mac[EVP_MAX_MD_SIZE];
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
  return "KEY: " + key + "\r\nTimestamp: " + std::to_string(ts) + "\r\nSIGN: " + gfk_hex(mac, n) +
         "\r\n";
}

// The account answers only a request signed with the configured key and secret within 60 s
// of the server clock; each other request gets its label; dual mode shows once set.
TEST(GateFake, TheAccountTakesOnlyItsSignature) {
  GfkRig rig(false, [](GateFakeOptions& o) { o.clock_offset_ms = -30'000; });
  const std::string path = "/api/v4/futures/usdt/accounts";
  const int64_t server_s = (quovix::test::fake_wall_ms() - 30'000) / 1000;
  const std::string good = gfk_signed("gt-test-key", "gt-test-secret", path, "", server_s);
  const auto without = [&](const std::string& name) {
    const std::size_t at = good.find(name + ": ");
    return good.substr(0, at) + good.substr(good.find("\r\n", at) + 2);
  };
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"signed", good, 200, ""},
      {"signed 50 s late", gfk_signed("gt-test-key", "gt-test-secret", path, "", server_s - 50),
       200, ""},
      {"no headers", "", 401, "INVALID_KEY"},
      {"no KEY", without("KEY"), 401, "INVALID_KEY"},
      {"no Timestamp", without("Timestamp"), 401, "INVALID_KEY"},
      {"no SIGN", without("SIGN"), 401, "INVALID_KEY"},
      {"another key", gfk_signed("gt-other", "gt-test-secret", path, "", server_s), 401,
       "INVALID_KEY"},
      {"another secret", gfk_signed("gt-test-key", "gt-other", path, "", server_s), 401,
       "INVALID_SIGNATURE"},
      {"signed over another path",
       gfk_signed("gt-test-key", "gt-test-secret", "/api/v4/futures/usdt/positions", "", server_s),
       401, "INVALID_SIGNATURE"},
      {"65 s ahead of the server clock",
       gfk_signed("gt-test-key", "gt-test-secret", path, "",
                  quovix::test::fake_wall_ms() / 1000 + 35),
       401, "REQUEST_EXPIRED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HttpReply r = rig.get(path, k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    simdjson::dom::parser p;
    const simdjson::dom::element e = p.parse(r.body);
    if (k.status != 200) {
      EXPECT_EQ(gfk_string(e, "label"), k.label);
      continue;
    }
    EXPECT_EQ(int64_t(e["user"]), 1666);
    EXPECT_EQ(gfk_string(e, "currency"), "USDT");
    EXPECT_EQ(gfk_string(e, "total"), "10000");
    EXPECT_EQ(gfk_string(e, "available"), "9800");
    for (const char* key :
         {"order_margin", "position_margin", "unrealised_pnl", "maintenance_margin"}) {
      EXPECT_EQ(gfk_string(e, key), "0") << key;
    }
    EXPECT_FALSE(bool(e["in_dual_mode"]));
  }
  rig.fake.set_dual_mode(true);
  const HttpReply dual = rig.get(path, gfk_signed("gt-test-key", "gt-test-secret", path, "",
                                                  (quovix::test::fake_wall_ms() - 30'000) / 1000));
  ASSERT_EQ(dual.status, 200) << dual.body;
  simdjson::dom::parser p;
  EXPECT_TRUE(bool(p.parse(dual.body)["in_dual_mode"]));
  // The call log keeps the requests, never their signature lines.
  EXPECT_EQ(rig.fake.count_calls("GET", path), cases.size() + 1);
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    EXPECT_EQ(c.params.find("gt-test"), std::string::npos) << c.params;
  }
}

// Scripted replies and delays land on the next requests of their path only.
TEST(GateFake, ScriptedRestFaults) {
  GfkRig rig(false);
  const std::string btc = "/api/v4/futures/usdt/contracts/BTC_USDT";
  rig.fake.fail_next("GET", btc, 2,
                     GateFake::error_reply(404, "CONTRACT_NOT_FOUND", "scripted failure"));
  rig.fake.fail_next("", "/api/v4/futures/usdt/contracts", 1, GateFake::html_reply(502));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.get("/api/v4/futures/usdt/contracts/ETH_USDT").status, 200);
    const HttpReply r = rig.get(btc);
    EXPECT_EQ(r.status, 404);
    simdjson::dom::parser p;
    EXPECT_EQ(gfk_string(p.parse(r.body), "label"), "CONTRACT_NOT_FOUND");
  }
  EXPECT_EQ(rig.get(btc).status, 200);
  const HttpReply html = rig.get("/api/v4/futures/usdt/contracts");
  EXPECT_EQ(html.status, 502);
  EXPECT_TRUE(html.body.starts_with("<html>")) << html.body;
  EXPECT_NE(html.body.find("502 Bad Gateway"), std::string::npos);
  EXPECT_EQ(rig.get("/api/v4/futures/usdt/contracts").status, 200);

  rig.fake.delay_next("", btc, 1, 1000);
  BlockingHttpOptions hasty;
  hasty.timeout_ms = 100;
  hasty.slack_ms = 0;
  EXPECT_NE(BlockingHttp(rig.fake.rest_url(), hasty).perform("GET", btc, "", "").error, "");
  EXPECT_EQ(rig.get(btc).error, "");

  std::vector<int> statuses;
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    if (c.path == btc) statuses.push_back(c.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 200, 200, 200}));
}

// Both drops end every connection without a close frame; a new connection serves again.
TEST(GateFake, DropsEndEveryConnection) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    GfkRig rig(false);
    GfkStream a = rig.stream();
    GfkStream b = rig.stream(false);
    EXPECT_EQ(a.ask("futures.trades", "subscribe", {kGfkBtc}).status, "success");
    EXPECT_EQ(b.ask("futures.trades", "subscribe", {kGfkEth}).status, "success");
    ASSERT_TRUE(rig.fake.wait_stream_connections(2));
    rig.fake.drop_streams(reset);
    for (GfkStream* c : {&a, &b}) {
      EXPECT_TRUE(c->client.wait_end());
      EXPECT_FALSE(c->client.saw_close_frame());
    }
    EXPECT_EQ(rig.fake.open_links(), 0u);
    EXPECT_EQ(rig.fake.open_channels(), 0u);
    GfkStream again = rig.stream();
    EXPECT_EQ(again.ask("futures.obu", "subscribe", {"ob.BTC_USDT.400"}).status, "success");
    EXPECT_TRUE(again.next().full);
    EXPECT_EQ(rig.fake.links_seen(), 3u);
  }
}

}  // namespace
