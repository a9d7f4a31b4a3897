// The loopback Gate exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter, with the test's own request
// signature. A book kept from a futures.obu snapshot and its updates (each "U" the last
// "u" plus one, a size of 0 only for a level the book has) must equal the snapshot a later
// subscription gets and the REST order book; the gap fault must break that chain once;
// the subscribe replies and refusals, the contract rows and the account must have the
// published forms; each fault must land where it says. The trading side is driven the
// same way: signed REST and WebSocket order requests against one account whose orders,
// fills, position and balance must agree across the replies, the pushes and the fake's
// own view.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/eventually.hpp"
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
      {"private channel without auth", req("futures.orders", "subscribe", {"1666", kGfkBtc}), 4,
       "authentication fail"},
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
    EXPECT_FALSE(bool(c["enable_decimal"]));  // whole contracts only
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

// The test's own hex HMAC-SHA512.
std::string gfk_hmac(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
  return gfk_hex(mac, n);
}

// The three signature lines of a request, signed with the test's own HMAC-SHA512.
std::string gfk_sign(const std::string& key, const std::string& secret, const std::string& method,
                     const std::string& path, const std::string& query, const std::string& body,
                     int64_t ts) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha512(), nullptr);
  const std::string text =
      method + "\n" + path + "\n" + query + "\n" + gfk_hex(digest, n) + "\n" + std::to_string(ts);
  return "KEY: " + key + "\r\nTimestamp: " + std::to_string(ts) +
         "\r\nSIGN: " + gfk_hmac(secret, text) + "\r\n";
}

std::string gfk_signed(const std::string& key, const std::string& secret, const std::string& path,
                       const std::string& query, int64_t ts) {
  return gfk_sign(key, secret, "GET", path, query, "", ts);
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

// ---- the account ------------------------------------------------------------------------

constexpr const char* kGfkKey = "gt-test-key";
constexpr const char* kGfkSecret = "gt-test-secret";
constexpr const char* kGfkOrders = "/api/v4/futures/usdt/orders";

// A member of a JSON object's text: a string unescaped, anything else its JSON text; "<none>"
// when absent.
std::string gfk_get(const std::string& json, const char* key) {
  simdjson::dom::parser p;
  simdjson::dom::element e, v;
  if (p.parse(json).get(e) != simdjson::SUCCESS) return "<not JSON>";
  if (e[key].get(v) != simdjson::SUCCESS) return "<none>";
  std::string_view s;
  return v.get_string().get(s) == simdjson::SUCCESS ? std::string(s) : simdjson::minify(v);
}

// The elements of a JSON array (of a member, when key is given), each as its JSON text.
std::vector<std::string> gfk_list(const std::string& json, const char* key = nullptr) {
  std::vector<std::string> out;
  simdjson::dom::parser p;
  simdjson::dom::element e;
  simdjson::dom::array a;
  if (p.parse(json).get(e) != simdjson::SUCCESS) return out;
  if (key != nullptr && e[key].get(e) != simdjson::SUCCESS) return out;
  if (e.get_array().get(a) != simdjson::SUCCESS) return out;
  for (const simdjson::dom::element x : a) out.push_back(simdjson::minify(x));
  return out;
}

// Whether a member is a JSON string.
bool gfk_is_text(const std::string& json, const char* key) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  return p.parse(json).get(e) == simdjson::SUCCESS && e[key].is_string();
}

// A size, a price or a fee of a row: a string or a number, in 1e-8.
int64_t gfk_e8(const std::string& row, const char* key) { return e8(gfk_get(row, key)); }

// One WebSocket API reply as Gate documents it.
struct GfkApi {
  std::string raw;
  std::string request_id;
  bool ack = false;
  int64_t status = 0;
  std::string channel;
  int64_t limit = -1, remain = -1, reset = -1;
  std::string label, message;  // data.errs
  std::string result;          // data.result
};

GfkApi gfk_api(const std::optional<std::string>& frame) {
  GfkApi a;
  if (!frame) {
    ADD_FAILURE() << "no reply";
    return a;
  }
  a.raw = *frame;
  a.request_id = gfk_get(a.raw, "request_id");
  a.ack = gfk_get(a.raw, "ack") == "true";
  const std::string header = gfk_get(a.raw, "header");
  EXPECT_EQ(gfk_get(header, "event"), "api") << a.raw;
  EXPECT_GT(std::atoll(gfk_get(header, "response_time").c_str()), 0) << a.raw;
  a.status = std::atoll(gfk_get(header, "status").c_str());
  a.channel = gfk_get(header, "channel");
  if (gfk_get(header, "x_gate_ratelimit_limit") != "<none>") {
    a.limit = std::atoll(gfk_get(header, "x_gate_ratelimit_limit").c_str());
    a.remain = std::atoll(gfk_get(header, "x_gate_ratelimit_requests_remain").c_str());
    a.reset = std::atoll(gfk_get(header, "x_gat_ratelimit_reset_timestamp").c_str());
  }
  const std::string data = gfk_get(a.raw, "data");
  const std::string errs = gfk_get(data, "errs");
  if (errs != "<none>") {
    a.label = gfk_get(errs, "label");
    a.message = gfk_get(errs, "message");
  }
  a.result = gfk_get(data, "result");
  return a;
}

// A stream connection of the account, every request signed with the test's own HMAC.
struct GfkAccount {
  explicit GfkAccount(const GateFake& f, bool decimal = false)
      : fake(f), client(port_of(f.ws_url()), false, "/v4/ws/usdt", decimal ? kGfkDecimal : "") {}
  int64_t now_s() const { return fake.server_time_ms() / 1000; }
  GfkApi login(const std::string& req_id, const std::string& key = kGfkKey,
               const std::string& secret = kGfkSecret, int64_t shift_s = 0) {
    const std::string ts = std::to_string(now_s() + shift_s);
    EXPECT_TRUE(client.send_text(
        "{\"time\":" + ts +
        ",\"channel\":\"futures.login\",\"event\":\"api\",\"payload\":{\"api_key\":\"" + key +
        "\",\"signature\":\"" + gfk_hmac(secret, "api\nfutures.login\n\n" + ts) +
        "\",\"timestamp\":\"" + ts + "\",\"req_id\":\"" + req_id + "\"}}"));
    return gfk_api(client.next());
  }
  // A private channel's subscription with its auth (none when key is empty).
  GfkMsg subscribe(const std::string& channel, const std::vector<std::string>& payload,
                   const std::string& key = kGfkKey, const std::string& secret = kGfkSecret,
                   int64_t shift_s = 0, const std::string& event = "subscribe") {
    const std::string t = std::to_string(now_s() + shift_s);
    std::string list;
    for (const std::string& p : payload) list += (list.empty() ? "\"" : ",\"") + p + "\"";
    std::string text = "{\"time\":" + t + ",\"channel\":\"" + channel + "\",\"event\":\"" + event +
                       "\",\"payload\":[" + list + "]";
    if (!key.empty()) {
      text += ",\"auth\":{\"method\":\"api_key\",\"KEY\":\"" + key + "\",\"SIGN\":\"" +
              gfk_hmac(secret, "channel=" + channel + "&event=" + event + "&time=" + t) + "\"}";
    }
    EXPECT_TRUE(client.send_text(text + "}"));
    const std::optional<std::string> f = client.next();
    return f ? gfk_parse(*f, false) : GfkMsg{};
  }
  void subscribe_all() {
    for (const char* ch : {"futures.orders", "futures.usertrades", "futures.positions"}) {
      EXPECT_EQ(subscribe(ch, {"1666", "!all"}).status, "success") << ch;
    }
    EXPECT_EQ(subscribe("futures.balances", {"1666"}).status, "success");
  }
  // An order request: its ack, when one comes, and its result.
  std::pair<GfkApi, GfkApi> order(const std::string& channel, const std::string& req_id,
                                  const std::string& param) {
    EXPECT_TRUE(client.send_text("{\"time\":" + std::to_string(now_s()) + ",\"channel\":\"" +
                                 channel + "\",\"event\":\"api\",\"payload\":{\"req_id\":\"" +
                                 req_id + "\",\"req_param\":" + param + "}}"));
    GfkApi first = gfk_api(client.next());
    if (!first.ack) return {GfkApi{}, first};
    return {first, gfk_api(client.next())};
  }
  // The pushes that came before the pong of a ping sent now, by channel: their rows.
  std::map<std::string, std::vector<std::string>> pushes() {
    std::map<std::string, std::vector<std::string>> out;
    EXPECT_TRUE(client.send_text("{\"time\":1,\"channel\":\"futures.ping\"}"));
    for (std::optional<std::string> f = client.next(); f; f = client.next()) {
      const std::string channel = gfk_get(*f, "channel");
      if (channel == "futures.pong") return out;
      EXPECT_EQ(gfk_get(*f, "event"), "update") << *f;
      for (const std::string& row : gfk_list(*f, "result")) out[channel].push_back(row);
    }
    ADD_FAILURE() << "no pong";
    return out;
  }
  const GateFake& fake;
  WsTestClient client;
};

std::string gfk_order(const std::string& contract, const std::string& size,
                      const std::string& price, const std::string& tif, const std::string& text) {
  return "{\"contract\":\"" + contract + "\",\"size\":" + size + ",\"price\":\"" + price +
         "\",\"tif\":\"" + tif + "\",\"text\":\"" + text + "\"}";
}

struct GfkTrading : GfkRig {
  explicit GfkTrading(const std::function<void(GateFakeOptions&)>& set = {})
      : GfkRig(false, [&](GateFakeOptions& o) {
          o.cross_fills = false;
          o.rate_window_ms = 600'000;  // one window for the whole test
          if (set) set(o);
        }) {}
  // A REST request signed now (moved by shift_s) with the account's key and secret.
  HttpReply call(const std::string& method, const std::string& path, const std::string& query = {},
                 const std::string& body = {}, int64_t shift_s = 0,
                 const std::string& secret = kGfkSecret) const {
    const int64_t ts = fake.server_time_ms() / 1000 + shift_s;
    return http->perform(method, path + (query.empty() ? "" : "?" + query),
                         gfk_sign(kGfkKey, secret, method, path, query, body, ts), body);
  }
  std::string place(const std::string& contract, const std::string& size, const std::string& price,
                    const std::string& tif, const std::string& text) {
    const HttpReply r = call("POST", kGfkOrders, "", gfk_order(contract, size, price, tif, text));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.body;
  }
};

// Every account path checks KEY, Timestamp and SIGN over its method, path, query and body,
// and a refused request changes nothing.
TEST(GateFakeAccount, SignedPathsRefuseWhatGateRefuses) {
  GfkTrading rig;
  const std::string order = gfk_order(kGfkBtc, "1", "64000", "gtc", "t-signed");
  struct Path {
    const char* method;
    std::string path, query, body;
    int ok_status;
  };
  const std::vector<Path> paths = {
      {"GET", "/api/v4/futures/usdt/accounts", "", "", 200},
      {"GET", "/api/v4/futures/usdt/positions", "holding=true", "", 200},
      {"GET", "/api/v4/futures/usdt/fee", "", "", 200},
      {"GET", kGfkOrders, "status=open&contract=BTC_USDT&limit=100", "", 200},
      {"GET", "/api/v4/futures/usdt/my_trades_timerange", "from=1&limit=1000", "", 200},
      {"POST", "/api/v4/futures/usdt/countdown_cancel_all", "", "{\"timeout\":30}", 200},
      {"POST", kGfkOrders, "", order, 201},
      {"DELETE", kGfkOrders, "contract=ETH_USDT", "", 200},
      {"DELETE", std::string(kGfkOrders) + "/t-signed", "", "", 200},
  };
  std::size_t refused_each = 0;
  for (const Path& k : paths) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    const std::string target = k.path + (k.query.empty() ? "" : "?" + k.query);
    // Each refusal is signed just before it is sent: a slow run (sanitizers) must not
    // carry a timestamp across the 60 s edge.
    struct Refusal {
      const char* name;
      const char* key;
      const char* secret;
      const char* method;  // null: the path's own
      const char* query_tail;
      const char* body_tail;
      int64_t offset_s;
      const char* label;
    };
    const Refusal refusals[] = {
        {"unsigned", nullptr, nullptr, nullptr, "", "", 0, "INVALID_KEY"},
        {"another key", "gt-other", kGfkSecret, nullptr, "", "", 0, "INVALID_KEY"},
        {"another secret", kGfkKey, "nope", nullptr, "", "", 0, "INVALID_SIGNATURE"},
        {"another body", kGfkKey, kGfkSecret, nullptr, "", " ", 0, "INVALID_SIGNATURE"},
        {"another query", kGfkKey, kGfkSecret, nullptr, "&x=1", "", 0, "INVALID_SIGNATURE"},
        {"another method", kGfkKey, kGfkSecret, "PUT", "", "", 0, "INVALID_SIGNATURE"},
        {"61 s old", kGfkKey, kGfkSecret, nullptr, "", "", -61, "REQUEST_EXPIRED"},
        // One second more: the clock may pass a second between the signing and the check.
        {"62 s ahead", kGfkKey, kGfkSecret, nullptr, "", "", 62, "REQUEST_EXPIRED"},
    };
    refused_each = std::size(refusals);
    for (const Refusal& f : refusals) {
      SCOPED_TRACE(f.name);
      const int64_t ts = rig.fake.server_time_ms() / 1000 + f.offset_s;
      const std::string headers =
          f.key == nullptr
              ? std::string()
              : gfk_sign(f.key, f.secret, f.method != nullptr ? f.method : k.method, k.path,
                         k.query + f.query_tail, k.body + f.body_tail, ts);
      const HttpReply r = rig.http->perform(k.method, target, headers, k.body);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(gfk_get(r.body, "label"), f.label) << r.body;
    }
    EXPECT_TRUE(rig.fake.orders().empty());
    EXPECT_EQ(rig.fake.countdown_requests(), 0u);
  }
  for (const Path& k : paths) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " signed");
    const HttpReply r = rig.call(k.method, k.path, k.query, k.body);
    EXPECT_EQ(r.status, k.ok_status) << r.body;
  }
  ASSERT_EQ(rig.fake.orders().size(), 1u);
  EXPECT_EQ(rig.fake.orders()[0].finish_as, "cancelled");
  EXPECT_EQ(rig.fake.countdown_requests(), 1u);
  // Paths the account does not have, and methods a path does not take, before any signature.
  EXPECT_EQ(rig.http->perform("GET", "/api/v4/futures/usdt/liquidates", "", "").status, 404);
  EXPECT_EQ(rig.call("PUT", "/api/v4/futures/usdt/accounts").status, 405);
  EXPECT_EQ(rig.call("POST", "/api/v4/futures/usdt/contracts").status, 405);
  // Neither the key nor a signature reaches the call log; a body's members do.
  EXPECT_EQ(rig.fake.count_calls("POST", kGfkOrders, {"contract=BTC_USDT", "size=1", "tif=gtc"}),
            refused_each + 1);
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    EXPECT_EQ(c.params.find(kGfkKey), std::string::npos) << c.params;
  }
}

// A login on any connection checks key, timestamp and signature and names the user; the
// private channels check their own signature and the payload's user; nothing of the
// credentials reaches the call log.
TEST(GateFakeAccount, LoginAndPrivateSubscriptionsCheckTheirSignatures) {
  GfkTrading rig;
  struct Login {
    const char* name;
    std::string key, secret;
    int64_t shift_s;
    const char* label;  // empty: accepted
  };
  const std::vector<Login> logins = {
      {"another key", "gt-other", kGfkSecret, 0, "INVALID_KEY"},
      {"another secret", kGfkKey, "nope", 0, "INVALID_SIGNATURE"},
      {"61 s old", kGfkKey, kGfkSecret, -61, "REQUEST_EXPIRED"},
      {"signed", kGfkKey, kGfkSecret, 0, ""},
  };
  GfkAccount c(rig.fake);
  for (const Login& k : logins) {
    SCOPED_TRACE(k.name);
    const GfkApi r = c.login("login-p", k.key, k.secret, k.shift_s);
    EXPECT_EQ(r.request_id, "login-p");
    EXPECT_FALSE(r.ack);
    EXPECT_EQ(r.channel, "futures.login");
    EXPECT_EQ(r.label, k.label) << r.raw;
    EXPECT_EQ(r.status, *k.label == '\0' ? 200 : 401) << r.raw;
    if (*k.label == '\0') {
      EXPECT_EQ(gfk_get(r.result, "uid"), "1666") << r.raw;
    } else {
      EXPECT_EQ(r.result, "<none>") << r.raw;
      ASSERT_FALSE(rig.fake.stream_connections().at(0).logged_in);
    }
  }
  auto rows = rig.fake.stream_connections();
  EXPECT_TRUE(rows.at(0).logged_in);
  EXPECT_EQ(rows.at(0).login_req_id, "login-p");
  EXPECT_EQ(rows.at(0).role, quovix::test::GateLinkRole::Private);
  EXPECT_EQ(rig.fake.logins_accepted(), 1u);
  // A scripted refusal takes the next logins, whatever they sign.
  rig.fake.refuse_logins(1, "INVALID_KEY");
  EXPECT_EQ(c.login("again").label, "INVALID_KEY");
  EXPECT_EQ(c.login("again").label, "");

  struct Sub {
    const char* name;
    std::string channel;
    std::vector<std::string> payload;
    std::string key, secret;
    int64_t shift_s;
    int64_t code;  // 0: taken
  };
  const std::vector<Sub> subs = {
      {"orders of all", "futures.orders", {"1666", "!all"}, kGfkKey, kGfkSecret, 0, 0},
      {"trades of one", "futures.usertrades", {"1666", kGfkBtc}, kGfkKey, kGfkSecret, 0, 0},
      {"balances", "futures.balances", {"1666"}, kGfkKey, kGfkSecret, 0, 0},
      {"no auth", "futures.positions", {"1666", "!all"}, "", "", 0, 4},
      {"another key", "futures.positions", {"1666", "!all"}, "gt-other", kGfkSecret, 0, 4},
      {"another secret", "futures.positions", {"1666", "!all"}, kGfkKey, "nope", 0, 4},
      {"62 s ahead", "futures.positions", {"1666", "!all"}, kGfkKey, kGfkSecret, 62, 4},
      {"another user", "futures.positions", {"1667", "!all"}, kGfkKey, kGfkSecret, 0, 2},
      {"no contracts", "futures.positions", {"1666"}, kGfkKey, kGfkSecret, 0, 2},
      {"unknown contract", "futures.positions", {"1666", "XRP_USDT"}, kGfkKey, kGfkSecret, 0, 2},
      {"balances of a contract", "futures.balances", {"1666", kGfkBtc}, kGfkKey, kGfkSecret, 0, 2},
  };
  GfkAccount p(rig.fake);  // no login needed for channels
  for (const Sub& k : subs) {
    SCOPED_TRACE(k.name);
    const GfkMsg m = p.subscribe(k.channel, k.payload, k.key, k.secret, k.shift_s);
    EXPECT_EQ(m.channel, k.channel);
    EXPECT_EQ(m.event, "subscribe");
    EXPECT_EQ(m.error_code, k.code) << m.raw;
    EXPECT_EQ(m.status, k.code == 0 ? "success" : "failed") << m.raw;
  }
  rows = rig.fake.stream_connections();
  EXPECT_EQ(
      rows.at(1).private_channels,
      (std::vector<std::string>{"futures.orders 1666,!all", "futures.usertrades 1666,BTC_USDT",
                                "futures.balances 1666"}));
  EXPECT_FALSE(rows.at(1).logged_in);
  EXPECT_EQ(rows.at(1).role, quovix::test::GateLinkRole::Private);
  // A scripted refusal lands on the next subscribe of its channel; unsubscribing drops one.
  rig.fake.fail_subscribe("futures.positions", 3);
  EXPECT_EQ(p.subscribe("futures.positions", {"1666", "!all"}).error_code, 3);
  EXPECT_EQ(p.subscribe("futures.positions", {"1666", "!all"}).error_code, 0);
  EXPECT_EQ(
      p.subscribe("futures.orders", {"1666", "!all"}, kGfkKey, kGfkSecret, 0, "unsubscribe").status,
      "success");
  EXPECT_EQ(rig.fake.stream_connections().at(1).private_channels.size(), 3u);
  for (const quovix::test::FakeCall& call : rig.fake.calls()) {
    EXPECT_EQ(call.params.find(kGfkKey), std::string::npos) << call.params;
    EXPECT_EQ(call.params.find("signature"), std::string::npos) << call.params;
  }
  EXPECT_EQ(rig.fake.count_calls("WS", "futures.login", {"req_id=login-p"}), logins.size());
}

// An order request is acknowledged and then answered, both headers with the rate window's
// figures: the same limit and reset, one request less remaining each time; past the limit,
// and before a login, a refusal with no acknowledgement.
TEST(GateFakeAccount, OrderRequestsAreAcknowledgedThenAnsweredWithTheRateWindow) {
  // A long window, so no request of the table falls into the next one by the wall clock.
  GfkTrading rig([](GateFakeOptions& o) {
    o.rate_limit = 3;
    o.rate_window_ms = 60'000;
  });
  GfkAccount t(rig.fake);
  const auto [no_ack, refused] =
      t.order("futures.order_place", "n1", gfk_order(kGfkBtc, "1", "64000", "gtc", "t-a"));
  EXPECT_TRUE(no_ack.raw.empty());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.label, "NOT_LOGIN");
  ASSERT_EQ(t.login("login-t").status, 200);
  struct Req {
    const char* channel;
    std::string req_id, param;
    int64_t status;
    const char* label;
  };
  const std::vector<Req> reqs = {
      {"futures.order_place", "nqv000000000001",
       gfk_order(kGfkBtc, "-2", "65001.5", "gtc", "t-qv000000000001"), 200, ""},
      {"futures.order_amend", "rqv000000000002",
       "{\"order_id\":\"t-qv000000000001\",\"size\":-3,\"price\":\"65002.0\"}", 200, ""},
      {"futures.order_cancel", "cqv000000000003", "{\"order_id\":\"t-qv000000000001\"}", 200, ""},
      {"futures.order_cancel", "cqv000000000004", "{\"order_id\":\"t-qv000000000001\"}", 429,
       "TOO_MANY_REQUESTS"},
  };
  int64_t reset = 0;
  int64_t remain = 3;
  for (const Req& k : reqs) {
    SCOPED_TRACE(k.req_id);
    const auto [ack, result] = t.order(k.channel, k.req_id, k.param);
    EXPECT_EQ(result.request_id, k.req_id);
    EXPECT_FALSE(result.ack);
    EXPECT_EQ(result.channel, k.channel);
    EXPECT_EQ(result.status, k.status) << result.raw;
    EXPECT_EQ(result.label, k.label) << result.raw;
    EXPECT_EQ(result.limit, 3);
    EXPECT_EQ(result.remain, std::max<int64_t>(0, --remain));
    if (reset == 0) reset = result.reset;
    EXPECT_EQ(result.reset, reset);
    EXPECT_GT(reset, rig.fake.server_time_ms());
    if (*k.label != '\0') {
      EXPECT_TRUE(ack.raw.empty()) << ack.raw;
      continue;
    }
    ASSERT_TRUE(ack.ack) << ack.raw;
    EXPECT_EQ(ack.request_id, k.req_id);
    EXPECT_EQ(ack.status, 200);
    EXPECT_EQ(ack.remain, result.remain);
    EXPECT_EQ(ack.reset, result.reset);
    EXPECT_EQ(gfk_get(ack.result, "req_id"), k.req_id);
    EXPECT_EQ(gfk_get(gfk_get(ack.result, "req_param"), "order_id"), gfk_get(k.param, "order_id"));
    // The result is the order with Gate's fields: a numeric id, the text, signed sizes, a
    // string price.
    const std::string& o = result.result;
    EXPECT_EQ(gfk_get(o, "text"), "t-qv000000000001");
    EXPECT_EQ(gfk_get(o, "contract"), kGfkBtc);
    EXPECT_GT(std::atoll(gfk_get(o, "id").c_str()), 0);
    EXPECT_EQ(gfk_get(o, "id"), std::to_string(rig.fake.orders().at(0).id));
    EXPECT_EQ(gfk_get(o, "tif"), "gtc");
    EXPECT_TRUE(gfk_is_text(o, "price")) << o;
    EXPECT_FALSE(gfk_is_text(o, "size")) << o;
  }
  const quovix::test::GateFakeOrder o = rig.fake.orders().at(0);
  EXPECT_EQ(o.size, e8("-3"));
  EXPECT_EQ(o.left, e8("-3"));
  EXPECT_EQ(o.price, e8("65002.0"));
  EXPECT_EQ(o.amends, 1);
  EXPECT_EQ(o.status, "finished");
  EXPECT_EQ(o.finish_as, "cancelled");
  EXPECT_EQ(rig.fake.stream_connections().at(0).role, quovix::test::GateLinkRole::Trade);
  EXPECT_EQ(rig.fake.count_calls("WS", "futures.order_place",
                                 {"req_id=nqv000000000001", "size=-2", "price=65001.5"}),
            1u);
  EXPECT_EQ(rig.fake.count_calls("WS", "futures.order_cancel", {}), 2u);
  // The next window takes requests again, counted from its own start.
  rig.fake.advance_clock(60'000);
  const auto [ack, next] = t.order("futures.order_place", "nqv000000000005",
                                   gfk_order(kGfkBtc, "1", "64000", "gtc", "t-qv000000000005"));
  EXPECT_TRUE(ack.ack) << ack.raw;
  EXPECT_EQ(next.status, 200) << next.raw;
  EXPECT_EQ(next.remain, 2);
  EXPECT_GE(next.reset, reset + 60'000);
}

// A fill moves the order, the position and the balance together, and each connection that
// holds the channels gets the trade, the order, the position and the balance rows; the
// trade row carries what my_trades_timerange lists.
TEST(GateFakeAccount, FillsPushTradesOrdersPositionsAndBalances) {
  GfkTrading rig;
  GfkAccount priv(rig.fake, true);  // decimal sizes: strings
  ASSERT_EQ(priv.login("login-p").status, 200);
  priv.subscribe_all();
  GfkAccount eth_only(rig.fake);
  EXPECT_EQ(eth_only.subscribe("futures.orders", {"1666", kGfkEth}).status, "success");
  const std::string placed = rig.place(kGfkBtc, "10", "64999.0", "gtc", "t-buy");
  const std::string id = gfk_get(placed, "id");
  auto pushed = priv.pushes();
  ASSERT_EQ(pushed["futures.orders"].size(), 1u);  // the new order, open
  EXPECT_EQ(gfk_get(pushed["futures.orders"][0], "status"), "open");
  EXPECT_EQ(gfk_get(pushed["futures.orders"][0], "left"), "10");
  EXPECT_TRUE(gfk_is_text(pushed["futures.orders"][0], "size"));
  EXPECT_EQ(pushed.count("futures.usertrades"), 0u);
  EXPECT_TRUE(eth_only.pushes().empty());

  struct Fill {
    const char* ref;
    int64_t qty;
    int64_t left, position;
    const char* status;
    const char* finish_as;
  };
  const std::vector<Fill> fills = {{"t-buy", e8("4"), e8("6"), e8("4"), "open", ""},
                                   {"", 0, 0, e8("10"), "finished", "filled"}};
  int64_t balance = e8("10000");
  for (const Fill& k : fills) {
    SCOPED_TRACE(k.left);
    const quovix::test::GateFakeTrade t = rig.fake.fill(k.ref, k.qty);
    ASSERT_NE(t.id, 0);
    EXPECT_EQ(std::to_string(t.order_id), id);
    EXPECT_TRUE(t.maker);
    EXPECT_EQ(t.left, k.left);
    // A maker's rebate: notional (size x multiplier x price) x -0.0001.
    const int64_t notional =
        quovix::test::fake_mul(quovix::test::fake_mul(t.size, e8("64999")), e8("0.0001"));
    EXPECT_EQ(t.fee, quovix::test::fake_mul(notional, e8("-0.0001")));
    pushed = priv.pushes();
    ASSERT_EQ(pushed["futures.usertrades"].size(), 1u);
    const std::string& tr = pushed["futures.usertrades"][0];
    EXPECT_EQ(gfk_get(tr, "id"), std::to_string(t.id));
    EXPECT_EQ(gfk_get(tr, "order_id"), id);
    EXPECT_EQ(gfk_get(tr, "text"), "t-buy");
    EXPECT_EQ(gfk_get(tr, "role"), "maker");
    EXPECT_EQ(gfk_e8(tr, "size"), t.size);
    EXPECT_EQ(gfk_get(tr, "price"), "64999.0");
    EXPECT_EQ(gfk_e8(tr, "fee"), t.fee);
    EXPECT_EQ(std::atoll(gfk_get(tr, "create_time_ms").c_str()), t.create_time_ms);
    ASSERT_EQ(pushed["futures.orders"].size(), 1u);
    const std::string& o = pushed["futures.orders"][0];
    EXPECT_EQ(gfk_get(o, "status"), k.status);
    EXPECT_EQ(gfk_get(o, "finish_as"), k.finish_as);
    EXPECT_EQ(gfk_e8(o, "left"), k.left);
    EXPECT_EQ(gfk_e8(o, "size"), e8("10"));
    ASSERT_EQ(pushed["futures.positions"].size(), 1u);
    const std::string& pos = pushed["futures.positions"][0];
    EXPECT_EQ(gfk_get(pos, "contract"), kGfkBtc);
    EXPECT_EQ(gfk_get(pos, "mode"), "single");
    EXPECT_EQ(gfk_e8(pos, "size"), k.position);
    EXPECT_EQ(gfk_e8(pos, "entry_price"), e8("64999"));
    ASSERT_EQ(pushed["futures.balances"].size(), 1u);  // the fee; nothing closed
    const std::string& bal = pushed["futures.balances"][0];
    EXPECT_EQ(gfk_get(bal, "type"), "fee");
    EXPECT_EQ(gfk_get(bal, "text"), std::string(kGfkBtc) + ":" + id);
    EXPECT_EQ(gfk_e8(bal, "change"), -t.fee);
    balance -= t.fee;
    EXPECT_EQ(gfk_e8(bal, "balance"), balance);
    EXPECT_EQ(rig.fake.position(kGfkBtc).size, k.position);
    EXPECT_TRUE(eth_only.pushes().empty());
  }
  EXPECT_EQ(rig.fake.fill().id, 0);  // nothing rests

  // A sell that takes the best bid closes 3 of the 10 as a taker: its fee and the closed move.
  const std::string sold = rig.place(kGfkBtc, "-3", "64999.9", "ioc", "t-sell");
  EXPECT_EQ(gfk_get(sold, "status"), "finished");
  EXPECT_EQ(gfk_get(sold, "finish_as"), "filled");
  EXPECT_EQ(gfk_get(sold, "fill_price"), "64999.9");
  pushed = priv.pushes();
  ASSERT_EQ(pushed["futures.usertrades"].size(), 1u);
  EXPECT_EQ(gfk_get(pushed["futures.usertrades"][0], "role"), "taker");
  EXPECT_EQ(gfk_e8(pushed["futures.usertrades"][0], "size"), e8("-3"));
  ASSERT_EQ(pushed["futures.balances"].size(), 2u);
  const int64_t taker_fee = quovix::test::fake_mul(
      quovix::test::fake_mul(quovix::test::fake_mul(e8("3"), e8("64999.9")), e8("0.0001")),
      e8("0.00075"));
  EXPECT_EQ(gfk_get(pushed["futures.balances"][0], "type"), "fee");
  EXPECT_EQ(gfk_e8(pushed["futures.balances"][0], "change"), -taker_fee);
  EXPECT_EQ(gfk_get(pushed["futures.balances"][1], "type"), "pnl");
  EXPECT_EQ(gfk_e8(pushed["futures.balances"][1], "change"), e8("0.00027"));  // 0.9 x 3 x 0.0001
  balance += e8("0.00027") - taker_fee;
  EXPECT_EQ(gfk_e8(pushed["futures.balances"][1], "balance"), balance);
  EXPECT_EQ(rig.fake.total(), balance);
  EXPECT_EQ(gfk_e8(pushed["futures.positions"][0], "size"), e8("7"));
  EXPECT_EQ(gfk_e8(pushed["futures.positions"][0], "entry_price"), e8("64999"));
  EXPECT_EQ(rig.fake.trades().size(), 3u);
}

// Matching by time in force: what a new order takes from the book at once, and the refusals
// of the rules Gate applies before an order exists.
TEST(GateFakeAccount, PlacementTakesTheBookOrRefusesByTheRules) {
  GfkTrading rig;
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* label;  // empty: placed
    const char* order_status;
    const char* finish_as;
    std::vector<std::pair<const char*, const char*>> fills;  // price, size
  };
  const auto order = [](const std::string& size, const std::string& price, const std::string& tif) {
    return gfk_order(kGfkBtc, size, price, tif, "t-rule");
  };
  const std::vector<Case> cases = {
      {"resting bid", order("5", "64999.9", "gtc"), 201, "", "open", "", {}},
      {"poc below the ask", order("5", "65000.0", "poc"), 201, "", "open", "", {}},
      {"poc that would take", order("5", "65000.1", "poc"), 400, "ORDER_POC_IMMEDIATE", "", "", {}},
      {"limit through two levels, the rest resting",
       order("50", "65000.2", "gtc"),
       201,
       "",
       "open",
       "",
       {{"65000.1", "15"}, {"65000.2", "25"}}},
      {"market buy walks the book",
       order("20", "0", "ioc"),
       201,
       "",
       "finished",
       "filled",
       {{"65000.1", "15"}, {"65000.2", "5"}}},
      {"ioc without a cross", order("5", "64000", "ioc"), 201, "", "finished", "ioc", {}},
      {"ioc partly filled",
       order("-12", "64999.9", "ioc"),
       201,
       "",
       "finished",
       "ioc",
       {{"64999.9", "-10"}}},
      {"fok the book fills",
       order("-25", "64999.8", "fok"),
       201,
       "",
       "finished",
       "filled",
       {{"64999.9", "-10"}, {"64999.8", "-15"}}},
      {"fok the book cannot fill", order("-31", "64999.8", "fok"), 400, "ORDER_FOK", "", "", {}},
      {"market gtc", order("1", "0", "gtc"), 400, "INVALID_PARAM_VALUE", "", "", {}},
      {"price off the tick", order("1", "64999.95", "gtc"), 400, "INVALID_PARAM_VALUE", "", "", {}},
      {"price a number",
       "{\"contract\":\"BTC_USDT\",\"size\":1,\"price\":64000,\"tif\":\"gtc\"}",
       400,
       "INVALID_PARAM_VALUE",
       "",
       "",
       {}},
      {"fractional size", order("1.5", "64000", "gtc"), 400, "INVALID_PARAM_VALUE", "", "", {}},
      {"size 0", order("0", "64000", "gtc"), 400, "INVALID_PARAM_VALUE", "", "", {}},
      {"unknown tif", order("1", "64000", "gtd"), 400, "INVALID_PARAM_VALUE", "", "", {}},
      {"text without t-",
       gfk_order(kGfkBtc, "1", "64000", "gtc", "qv1"),
       400,
       "INVALID_PARAM_VALUE",
       "",
       "",
       {}},
      {"unknown contract",
       gfk_order("XRP_USDT", "1", "1", "gtc", "t-x"),
       400,
       "CONTRACT_NOT_FOUND",
       "",
       "",
       {}},
      {"no size",
       "{\"contract\":\"BTC_USDT\",\"price\":\"64000\"}",
       400,
       "MISSING_REQUIRED_PARAM",
       "",
       "",
       {}},
      {"not JSON", "{\"contract\":", 400, "INVALID_REQUEST_BODY", "", "", {}},
      {"more than the balance holds",
       order("200000", "64000", "gtc"),
       400,
       "INSUFFICIENT_AVAILABLE",
       "",
       "",
       {}},
      {"reduce-only without a position",
       "{\"contract\":\"ETH_USDT\",\"size\":-1,\"price\":\"3400\",\"reduce_only\":true}",
       400,
       "REDUCE_EXCEEDED",
       "",
       "",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t trades_before = rig.fake.trades().size();
    const std::size_t orders_before = rig.fake.orders().size();
    const HttpReply r = rig.call("POST", kGfkOrders, "", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (*k.label != '\0') {
      EXPECT_EQ(gfk_get(r.body, "label"), k.label) << r.body;
      EXPECT_EQ(rig.fake.orders().size(), orders_before);
      continue;
    }
    EXPECT_EQ(gfk_get(r.body, "status"), k.order_status) << r.body;
    EXPECT_EQ(gfk_get(r.body, "finish_as"), *k.finish_as == '\0' ? "<none>" : k.finish_as);
    const std::vector<quovix::test::GateFakeTrade> trades = rig.fake.trades();
    ASSERT_EQ(trades.size(), trades_before + k.fills.size());
    int64_t filled = 0;
    for (std::size_t i = 0; i < k.fills.size(); ++i) {
      const quovix::test::GateFakeTrade& t = trades[trades_before + i];
      EXPECT_EQ(t.price, e8(k.fills[i].first));
      EXPECT_EQ(t.size, e8(k.fills[i].second));
      EXPECT_FALSE(t.maker);
      filled += t.size;
    }
    EXPECT_EQ(e8(gfk_get(r.body, "size")) - e8(gfk_get(r.body, "left")), filled) << r.body;
  }
  // The book itself is untouched by the account's fills: the same levels a later order meets.
  const HttpReply book = rig.get("/api/v4/futures/usdt/order_book?contract=BTC_USDT&limit=1");
  EXPECT_EQ(gfk_get(gfk_list(book.body, "asks").at(0), "s"), "15") << book.body;
  // The orders that rest are those the table says.
  EXPECT_EQ(rig.fake.open_orders(kGfkBtc).size(), 3u);
}

// An amend keeps the order's id and moves its size and price; a size at or below what filled
// ends it; a cancel ends it once; refusals over either path carry the same labels.
TEST(GateFakeAccount, AmendAndCancelOverBothPaths) {
  GfkTrading rig;
  GfkAccount t(rig.fake);
  ASSERT_EQ(t.login("login-t").status, 200);
  GfkAccount priv(rig.fake);
  priv.subscribe_all();
  const std::string id = gfk_get(rig.place(kGfkBtc, "-10", "65010.0", "gtc", "t-amend"), "id");
  EXPECT_EQ(priv.pushes()["futures.orders"].size(), 1u);

  const auto [ack, amended] =
      t.order("futures.order_amend", "r1",
              "{\"order_id\":\"" + id + "\",\"size\":-8,\"price\":\"65011.0\"}");
  ASSERT_EQ(amended.status, 200) << amended.raw;
  EXPECT_EQ(gfk_get(amended.result, "id"), id);
  EXPECT_EQ(gfk_get(amended.result, "size"), "-8");
  EXPECT_EQ(gfk_get(amended.result, "price"), "65011.0");
  auto pushed = priv.pushes()["futures.orders"];
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(gfk_get(pushed[0], "status"), "open");
  EXPECT_EQ(gfk_get(pushed[0], "left"), "-8");
  EXPECT_EQ(gfk_get(pushed[0], "size"), "-8");

  // REST: the price only, by the order's text.
  HttpReply r =
      rig.call("PUT", std::string(kGfkOrders) + "/t-amend", "", "{\"price\":\"65012.0\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(gfk_get(r.body, "id"), id);
  EXPECT_EQ(gfk_get(r.body, "price"), "65012.0");
  EXPECT_EQ(gfk_get(r.body, "size"), "-8");
  rig.fake.fill("t-amend", e8("5"));
  priv.pushes();
  struct Refusal {
    const char* name;
    const char* channel;
    std::string method, ref, body;
    int status;
    const char* label;
  };
  const std::vector<Refusal> refusals = {
      {"amend to the other side", "futures.order_amend", "PUT", id, "{\"size\":4}", 400,
       "INVALID_PARAM_VALUE"},
      {"amend of nothing", "futures.order_amend", "PUT", id, "{}", 400, "MISSING_REQUIRED_PARAM"},
      {"amend off the tick", "futures.order_amend", "PUT", id, "{\"price\":\"65012.05\"}", 400,
       "INVALID_PARAM_VALUE"},
      {"amend of an unknown order", "futures.order_amend", "PUT", "42", "{\"size\":-1}", 404,
       "ORDER_NOT_FOUND"},
      {"cancel of an unknown text", "futures.order_cancel", "DELETE", "t-nobody", "", 404,
       "ORDER_NOT_FOUND"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    r = rig.call(k.method, std::string(kGfkOrders) + "/" + k.ref, "", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(gfk_get(r.body, "label"), k.label) << r.body;
    std::string param = k.body.empty() ? "{}" : k.body;
    param.insert(1, "\"order_id\":\"" + k.ref + "\"" + (param.size() > 2 ? "," : ""));
    const auto [a, result] = t.order(k.channel, "x", param);
    EXPECT_TRUE(a.ack);
    EXPECT_EQ(result.status, k.status) << result.raw;
    EXPECT_EQ(result.label, k.label) << result.raw;
  }
  EXPECT_TRUE(priv.pushes().empty());
  // 5 of 8 filled: an amend to 5 ends the order, its filled part kept.
  const auto [a2, ended] =
      t.order("futures.order_amend", "r2", "{\"order_id\":\"" + id + "\",\"size\":-5}");
  ASSERT_EQ(ended.status, 200) << ended.raw;
  EXPECT_EQ(gfk_get(ended.result, "status"), "finished");
  EXPECT_EQ(gfk_get(ended.result, "finish_as"), "cancelled");
  EXPECT_EQ(gfk_get(ended.result, "size"), "-5");
  EXPECT_EQ(gfk_get(ended.result, "left"), "0");
  for (const char* how : {"ws", "rest"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "ws") {
      EXPECT_EQ(t.order("futures.order_cancel", "c1", "{\"order_id\":\"" + id + "\"}").second.label,
                "ORDER_FINISHED");
    } else {
      r = rig.call("DELETE", std::string(kGfkOrders) + "/" + id);
      EXPECT_EQ(gfk_get(r.body, "label"), "ORDER_FINISHED") << r.body;
    }
  }
  // Cancels by id (stream) and by text (REST) of two resting orders.
  const std::string a = gfk_get(rig.place(kGfkEth, "1", "3400.00", "gtc", "t-a"), "id");
  rig.place(kGfkEth, "1", "3400.00", "gtc", "t-b");
  priv.pushes();
  const auto [ca, cancelled] =
      t.order("futures.order_cancel", "c2", "{\"order_id\":\"" + a + "\"}");
  EXPECT_EQ(gfk_get(cancelled.result, "finish_as"), "cancelled");
  r = rig.call("DELETE", std::string(kGfkOrders) + "/t-b");
  EXPECT_EQ(gfk_get(r.body, "finish_as"), "cancelled") << r.body;
  pushed = priv.pushes()["futures.orders"];
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(gfk_get(pushed[0], "id"), a);
  EXPECT_EQ(gfk_get(pushed[1], "text"), "t-b");
  EXPECT_TRUE(rig.fake.open_orders().empty());
}

// The account's queries: open and finished orders paged newest first, one order by id or
// text, the positions (holding or all, dual mode by sign), the account's margins and the fees.
TEST(GateFakeAccount, RestQueriesListOrdersPositionsAndTheAccount) {
  GfkTrading rig;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(gfk_get(rig.place(kGfkBtc, "2", "6400" + std::to_string(i) + ".0", "gtc",
                                    "t-p" + std::to_string(i)),
                          "id"));
  }
  rig.place(kGfkEth, "-1", "3600.00", "gtc", "t-eth");
  // Pages of two: the five BTC orders newest first, each once.
  std::vector<std::string> listed;
  for (const char* offset : {"", "&offset=2", "&offset=4", "&offset=6"}) {
    const HttpReply r =
        rig.call("GET", kGfkOrders, std::string("status=open&contract=BTC_USDT&limit=2") + offset);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<std::string> page = gfk_list(r.body);
    EXPECT_LE(page.size(), 2u);
    for (const std::string& o : page) {
      EXPECT_EQ(gfk_get(o, "contract"), kGfkBtc);
      EXPECT_EQ(gfk_get(o, "status"), "open");
      listed.push_back(gfk_get(o, "id"));
    }
  }
  EXPECT_EQ(listed, std::vector<std::string>(ids.rbegin(), ids.rend()));
  EXPECT_EQ(gfk_list(rig.call("GET", kGfkOrders, "status=open").body).size(), 6u);
  struct Bad {
    const char* query;
    const char* label;
  };
  for (const Bad& k : std::vector<Bad>{{"contract=BTC_USDT", "MISSING_REQUIRED_PARAM"},
                                       {"status=live", "INVALID_PARAM_VALUE"},
                                       {"status=open&limit=0", "INVALID_PARAM_VALUE"},
                                       {"status=open&limit=1001", "INVALID_PARAM_VALUE"},
                                       {"status=open&offset=-1", "INVALID_PARAM_VALUE"},
                                       {"status=open&contract=XRP_USDT", "CONTRACT_NOT_FOUND"}}) {
    SCOPED_TRACE(k.query);
    const HttpReply r = rig.call("GET", kGfkOrders, k.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(gfk_get(r.body, "label"), k.label) << r.body;
  }
  // One order by id and by text; cancelling every BTC order leaves ETH's.
  EXPECT_EQ(gfk_get(rig.call("GET", std::string(kGfkOrders) + "/" + ids[1]).body, "text"), "t-p1");
  EXPECT_EQ(gfk_get(rig.call("GET", std::string(kGfkOrders) + "/t-p3").body, "id"), ids[3]);
  EXPECT_EQ(rig.call("GET", std::string(kGfkOrders) + "/t-none").status, 404);
  const std::string order_margin =
      gfk_get(rig.call("GET", "/api/v4/futures/usdt/accounts").body, "order_margin");
  // 2 x 0.0001 x (64000 + ... + 64004) / 10 + 1 x 0.01 x 3600 / 10
  EXPECT_EQ(e8(order_margin), e8("6.4002") + e8("3.6"));
  HttpReply r = rig.call("DELETE", kGfkOrders, "contract=BTC_USDT");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(gfk_list(r.body).size(), 5u);
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  EXPECT_EQ(gfk_list(rig.call("GET", kGfkOrders, "status=finished&limit=10").body).size(), 5u);
  EXPECT_EQ(rig.call("DELETE", kGfkOrders).status, 400);

  // Positions: only held ones with holding=true; every contract without it.
  rig.place(kGfkEth, "3", "0", "ioc", "t-take");  // 3 at the ask, 3500.01
  const std::vector<std::string> held =
      gfk_list(rig.call("GET", "/api/v4/futures/usdt/positions", "holding=true").body);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(gfk_get(held[0], "contract"), kGfkEth);
  EXPECT_EQ(gfk_get(held[0], "size"), "3");
  EXPECT_EQ(gfk_get(held[0], "entry_price"), "3500.01");
  EXPECT_EQ(gfk_get(held[0], "mode"), "single");
  EXPECT_EQ(gfk_get(held[0], "pending_orders"), "1");
  EXPECT_EQ(gfk_list(rig.call("GET", "/api/v4/futures/usdt/positions").body).size(), 2u);
  rig.fake.set_dual_mode(true);
  EXPECT_EQ(
      gfk_get(
          gfk_list(rig.call("GET", "/api/v4/futures/usdt/positions", "holding=true").body).at(0),
          "mode"),
      "dual_long");
  const std::string account = rig.call("GET", "/api/v4/futures/usdt/accounts").body;
  EXPECT_EQ(gfk_get(account, "in_dual_mode"), "true");
  // 3 x 0.01 x 3500.01 / 10 = 10.500030; the balance less the taker fee of 0.00075.
  EXPECT_EQ(e8(gfk_get(account, "position_margin")), e8("10.500030"));
  const int64_t fee = e8("0.07875022");  // 105.0003 x 0.00075, truncated
  EXPECT_EQ(e8(gfk_get(account, "total")), e8("10000") - fee);
  EXPECT_EQ(e8(gfk_get(account, "available")),
            e8("9800") - fee - e8("10.50003") - e8(gfk_get(account, "order_margin")));
  EXPECT_EQ(rig.fake.available(), e8(gfk_get(account, "available")));
  // Fees per contract, one when named.
  const std::string fees = rig.call("GET", "/api/v4/futures/usdt/fee").body;
  EXPECT_EQ(gfk_get(gfk_get(fees, kGfkBtc), "maker_fee"), "-0.0001");
  EXPECT_EQ(gfk_get(gfk_get(fees, kGfkEth), "taker_fee"), "0.00075");
  const std::string one = rig.call("GET", "/api/v4/futures/usdt/fee", "contract=ETH_USDT").body;
  EXPECT_EQ(gfk_get(one, kGfkBtc), "<none>");
  EXPECT_NE(gfk_get(one, kGfkEth), "<none>");
}

// my_trades_timerange lists the fills inside [from, to] newest first, pages by offset
// without losing or repeating one, and carries the fields a replay books.
TEST(GateFakeAccount, MyTradesTimerangePagesByOffset) {
  GfkTrading rig;
  const int64_t first_s = rig.fake.server_time_ms() / 1000;
  rig.place(kGfkBtc, "3", "0", "ioc", "t-early");  // one fill
  rig.fake.advance_clock(10'000);
  rig.place(kGfkBtc, "60", "0", "ioc", "t-late");   // 15, 25 and 20 on three levels
  rig.place(kGfkBtc, "-20", "0", "ioc", "t-sold");  // 10 and 10
  const std::vector<quovix::test::GateFakeTrade> made = rig.fake.trades();
  ASSERT_EQ(made.size(), 6u);
  const int64_t last_s = rig.fake.server_time_ms() / 1000;
  const std::string path = "/api/v4/futures/usdt/my_trades_timerange";
  std::vector<std::string> seen;
  for (const char* offset : {"", "&offset=2", "&offset=4", "&offset=6"}) {
    const HttpReply r = rig.call("GET", path,
                                 "from=" + std::to_string(first_s) +
                                     "&to=" + std::to_string(last_s + 1) + "&limit=2" + offset);
    ASSERT_EQ(r.status, 200) << r.body;
    for (const std::string& row : gfk_list(r.body)) seen.push_back(row);
  }
  ASSERT_EQ(seen.size(), made.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const quovix::test::GateFakeTrade& t = made[made.size() - 1 - i];
    const std::string& row = seen[i];
    SCOPED_TRACE(row);
    // The documented row names the fill trade_id, a string, and has no "id".
    EXPECT_EQ(gfk_get(row, "id"), "<none>");
    EXPECT_EQ(gfk_get(row, "trade_id"), std::to_string(t.id));
    EXPECT_TRUE(gfk_is_text(row, "trade_id"));
    EXPECT_EQ(gfk_get(row, "point_fee"), "0");
    EXPECT_EQ(gfk_get(row, "close_size"), "0");
    EXPECT_EQ(gfk_get(row, "order_id"), std::to_string(t.order_id));
    EXPECT_TRUE(gfk_is_text(row, "order_id"));
    EXPECT_EQ(gfk_get(row, "contract"), kGfkBtc);
    EXPECT_EQ(gfk_get(row, "text"), t.text);
    EXPECT_EQ(gfk_e8(row, "size"), t.size);
    EXPECT_EQ(gfk_e8(row, "price"), t.price);
    EXPECT_TRUE(gfk_is_text(row, "price"));
    EXPECT_EQ(gfk_e8(row, "fee"), t.fee);
    EXPECT_EQ(gfk_get(row, "role"), "taker");
    // Seconds carrying the milliseconds.
    EXPECT_EQ(e8(gfk_get(row, "create_time")), t.create_time_ms * 100'000);
  }
  // The window: from the later second only the later five; up to the first fill's next
  // second only the first; a contract or a window with none gives none. The seconds are the
  // fills' own, as the wall clock may pass one between a fill and the reading before it.
  const int64_t early_fill_s = made.front().create_time_ms / 1000;
  const int64_t late_fill_s = made.at(1).create_time_ms / 1000;
  struct Window {
    std::string query;
    std::size_t rows;
  };
  const std::vector<Window> windows = {
      {"from=" + std::to_string(late_fill_s), 5},
      {"from=" + std::to_string(first_s) + "&to=" + std::to_string(early_fill_s + 1), 1},
      {"from=" + std::to_string(first_s) + "&contract=ETH_USDT", 0},
      {"from=" + std::to_string(last_s + 100), 0},
      {"from=" + std::to_string(first_s) + "&limit=1000", 6},
  };
  for (const Window& k : windows) {
    SCOPED_TRACE(k.query);
    const HttpReply r = rig.call("GET", path, k.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(gfk_list(r.body).size(), k.rows);
  }
  EXPECT_EQ(gfk_get(rig.call("GET", path, "from=1&limit=1001").body, "label"),
            "INVALID_PARAM_VALUE");
}

// countdown_cancel_all arms or refreshes a countdown on the server clock; when it lapses
// unrefreshed every open order (of its contract) is cancelled and pushed; 0 stops it.
TEST(GateFakeAccount, TheCountdownCancelsEverythingWhenItLapses) {
  GfkTrading rig;
  GfkAccount priv(rig.fake);
  priv.subscribe_all();
  const std::string path = "/api/v4/futures/usdt/countdown_cancel_all";
  const auto arm = [&](const std::string& body) { return rig.call("POST", path, "", body); };
  struct Bad {
    const char* body;
    const char* label;
  };
  for (const Bad& k :
       std::vector<Bad>{{"{}", "MISSING_REQUIRED_PARAM"},
                        {"{\"timeout\":3}", "INVALID_PARAM_VALUE"},
                        {"{\"timeout\":-1}", "INVALID_PARAM_VALUE"},
                        {"{\"timeout\":\"10\"}", "INVALID_PARAM_VALUE"},
                        {"{\"timeout\":10,\"contract\":\"XRP_USDT\"}", "CONTRACT_NOT_FOUND"}}) {
    SCOPED_TRACE(k.body);
    const HttpReply r = arm(k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(gfk_get(r.body, "label"), k.label) << r.body;
  }
  EXPECT_EQ(rig.fake.countdown_requests(), 0u);
  // Below the venue's five seconds: its label and the timeout's documented rule.
  const HttpReply short_one = arm("{\"timeout\":4}");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(gfk_get(short_one.body, "label"), "INVALID_PARAM_VALUE");
  EXPECT_EQ(gfk_get(short_one.body, "message"), "At least 5 seconds, 0 means cancel countdown");
  rig.place(kGfkBtc, "1", "64000.0", "gtc", "t-c1");
  rig.place(kGfkEth, "1", "3400.00", "gtc", "t-c2");
  priv.pushes();
  const int64_t before = rig.fake.server_time_ms();
  HttpReply r = arm("{\"timeout\":10}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t trigger = std::atoll(gfk_get(r.body, "triggerTime").c_str());
  EXPECT_GE(trigger, before + 10'000);
  EXPECT_LE(trigger, rig.fake.server_time_ms() + 10'000);
  EXPECT_TRUE(rig.fake.countdown_armed());
  EXPECT_EQ(rig.fake.countdown_timeout(), 10);
  // Refreshed before it lapses: the orders stay.
  rig.fake.advance_clock(8'000);
  ASSERT_EQ(arm("{\"timeout\":10}").status, 200);
  rig.fake.advance_clock(8'000);
  // Two round trips through the service thread: a countdown check ran after the clock moved.
  EXPECT_TRUE(priv.pushes().empty());
  EXPECT_TRUE(priv.pushes().empty());
  EXPECT_EQ(rig.fake.countdown_lapsed(), 0u);
  EXPECT_EQ(rig.fake.open_orders().size(), 2u);
  rig.fake.advance_clock(2'500);
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.countdown_lapsed() == 1; }));
  EXPECT_FALSE(rig.fake.countdown_armed());
  EXPECT_TRUE(rig.fake.open_orders().empty());
  for (const quovix::test::GateFakeOrder& o : rig.fake.orders()) {
    EXPECT_EQ(o.finish_as, "cancelled") << o.text;
  }
  const auto cancelled = priv.pushes()["futures.orders"];
  ASSERT_EQ(cancelled.size(), 2u);
  for (const std::string& row : cancelled) EXPECT_EQ(gfk_get(row, "status"), "finished") << row;

  // Stopped with 0: no lapse however long; scoped to a contract: only its orders go.
  rig.place(kGfkBtc, "1", "64000.0", "gtc", "t-c3");
  ASSERT_EQ(arm("{\"timeout\":5}").status, 200);
  ASSERT_EQ(arm("{\"timeout\":0}").status, 200);
  EXPECT_EQ(rig.fake.countdown_timeout(), 0);
  rig.fake.advance_clock(60'000);
  priv.pushes();
  priv.pushes();
  EXPECT_EQ(rig.fake.countdown_lapsed(), 1u);
  rig.place(kGfkEth, "1", "3400.00", "gtc", "t-c4");
  EXPECT_EQ(rig.fake.open_orders().size(), 2u);
  ASSERT_EQ(arm("{\"timeout\":5,\"contract\":\"ETH_USDT\"}").status, 200);
  rig.fake.advance_clock(5'000);
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.countdown_lapsed() == 2; }));
  const auto left = rig.fake.open_orders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "t-c3");
  EXPECT_EQ(rig.fake.countdown_requests(), 5u);
}

// The link faults end the connections of one role only; the order and login faults refuse
// the next n requests over either path, and the path faults answer for a REST path.
TEST(GateFakeAccount, FaultsLandOnTheirRoleOrRequest) {
  using quovix::test::GateLinkRole;
  for (const GateLinkRole role : {GateLinkRole::Md, GateLinkRole::Private, GateLinkRole::Trade}) {
    SCOPED_TRACE(static_cast<int>(role));
    GfkTrading rig;
    GfkStream md = rig.stream();
    EXPECT_EQ(md.ask("futures.trades", "subscribe", {kGfkBtc}).status, "success");
    GfkAccount priv(rig.fake);
    ASSERT_EQ(priv.login("login-p").status, 200);
    priv.subscribe_all();
    GfkAccount trade(rig.fake);
    ASSERT_EQ(trade.login("login-t").status, 200);
    const auto rows = rig.fake.stream_connections();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].role, GateLinkRole::Md);
    EXPECT_EQ(rows[1].role, GateLinkRole::Private);
    EXPECT_EQ(rows[2].role, GateLinkRole::Trade);
    rig.fake.drop_links(role, role == GateLinkRole::Trade);
    WsTestClient* clients[3] = {&md.client, &priv.client, &trade.client};
    for (int i = 0; i < 3; ++i) {
      if (static_cast<int>(role) == i) {
        EXPECT_TRUE(clients[i]->wait_end()) << i;
        EXPECT_FALSE(clients[i]->saw_close_frame()) << i;
      } else {
        EXPECT_TRUE(clients[i]->send_text("{\"time\":1,\"channel\":\"futures.ping\"}"));
        std::optional<std::string> f;
        while ((f = clients[i]->next()) && gfk_get(*f, "channel") != "futures.pong") {
        }
        EXPECT_TRUE(f.has_value()) << "connection " << i << " ended";
      }
    }
  }

  GfkTrading rig;
  GfkAccount t(rig.fake);
  ASSERT_EQ(t.login("login-t").status, 200);
  rig.fake.fail_orders(2, "TOO_MANY_ORDERS", 400);
  const auto [ack, refused] =
      t.order("futures.order_place", "n1", gfk_order(kGfkBtc, "1", "64000.0", "gtc", "t-f1"));
  EXPECT_TRUE(ack.ack);
  EXPECT_EQ(refused.label, "TOO_MANY_ORDERS");
  EXPECT_EQ(refused.status, 400);
  HttpReply r = rig.call("POST", kGfkOrders, "", gfk_order(kGfkBtc, "1", "64000.0", "gtc", "t-f2"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(gfk_get(r.body, "label"), "TOO_MANY_ORDERS");
  EXPECT_FALSE(r.headers.empty());
  EXPECT_TRUE(rig.fake.orders().empty());
  EXPECT_EQ(t.order("futures.order_place", "n3", gfk_order(kGfkBtc, "1", "64000.0", "gtc", "t-f3"))
                .second.status,
            200);
  // The REST order path carries its window's figures.
  r = rig.call("DELETE", std::string(kGfkOrders) + "/t-f3");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
  for (auto& [k, v] : std::map<std::string, std::string>(headers)) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    headers[lower] = v;
  }
  EXPECT_EQ(headers["x-gate-ratelimit-limit"], "100");
  EXPECT_EQ(headers["x-gate-ratelimit-requests-remain"], "98");  // the second in the window
  EXPECT_GT(std::atoll(headers["x-gate-ratelimit-reset-timestamp"].c_str()),
            rig.fake.server_time_ms());
  // A scripted reply for a path: the request never reaches the account.
  rig.fake.fail_next("POST", kGfkOrders, 1, GateFake::html_reply(502));
  EXPECT_EQ(
      rig.call("POST", kGfkOrders, "", gfk_order(kGfkBtc, "1", "64000.0", "gtc", "t-f4")).status,
      502);
  EXPECT_EQ(rig.fake.orders().size(), 1u);
  // Refused logins, then accepted ones.
  rig.fake.refuse_logins(2, "INVALID_SIGNATURE");
  GfkAccount again(rig.fake);
  EXPECT_EQ(again.login("login-p").label, "INVALID_SIGNATURE");
  EXPECT_EQ(again.login("login-p").label, "INVALID_SIGNATURE");
  EXPECT_EQ(again.login("login-p").status, 200);
}

// A resting order fills as maker at its own price on the step whose book crosses it, up to
// what the crossing levels hold; the book stays the market's.
TEST(GateFakeAccount, ASteppedBookThatCrossesARestingOrderFillsIt) {
  GfkRig rig(false);  // cross_fills on
  GfkStream md = rig.stream();
  EXPECT_EQ(md.ask("futures.book_ticker", "subscribe", {kGfkBtc}).status, "success");
  md.next();
  GfkAccount priv(rig.fake);
  priv.subscribe_all();
  const auto place = [&](const std::string& size, const std::string& price) {
    const std::string body = gfk_order(kGfkBtc, size, price, "poc", "t-x" + size);
    return rig.http->perform("POST", kGfkOrders,
                             gfk_sign(kGfkKey, kGfkSecret, "POST", kGfkOrders, "", body,
                                      rig.fake.server_time_ms() / 1000),
                             body);
  };
  // At the touch on both sides: whichever way the mid moves, one of them is crossed.
  ASSERT_EQ(place("1000", "64999.9").status, 201);
  ASSERT_EQ(place("-1000", "65000.1").status, 201);
  priv.pushes();
  bool crossed = false;
  for (int s = 0; s < 400 && !crossed; ++s) {
    rig.fake.step();
    int64_t bid = 0, ask = 0;
    for (const GfkMsg& m : md.drain()) {
      simdjson::dom::parser p;
      const simdjson::dom::element r = p.parse(m.raw)["result"];
      bid = e8(gfk_string(r, "b"));
      ask = e8(gfk_string(r, "a"));
    }
    if (bid == 0) continue;
    const auto pushed = priv.pushes();
    const bool buy_crossed = ask <= e8("64999.9");
    const bool sell_crossed = bid >= e8("65000.1");
    crossed = buy_crossed || sell_crossed;
    ASSERT_EQ(pushed.count("futures.usertrades") != 0, crossed) << "step " << s;
    if (!crossed) continue;
    const std::string& t = pushed.at("futures.usertrades").at(0);
    EXPECT_EQ(gfk_get(t, "role"), "maker");
    EXPECT_EQ(gfk_get(t, "price"), buy_crossed ? "64999.9" : "65000.1");
    EXPECT_EQ(gfk_e8(t, "size") > 0, buy_crossed);
    EXPECT_LT(std::llabs(gfk_e8(t, "size")), e8("1000"));  // the crossing levels, not all
    EXPECT_EQ(pushed.at("futures.orders").size(), 1u);
    EXPECT_EQ(gfk_get(pushed.at("futures.orders").at(0), "status"), "open");
  }
  EXPECT_TRUE(crossed);
  EXPECT_EQ(rig.fake.trades().size(), 1u);
}

}  // namespace
