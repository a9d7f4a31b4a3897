// The loopback Hyperliquid exchange checked with the test's own clients: a blocking
// WebSocket client (plain or TLS) and BlockingHttp, never the adapter. Each /info type must
// answer the published shape and each refusal the status Hyperliquid gives; every l2Book
// frame must be a whole, uncrossed book on its coin's tick and lot whose "time" grows, the
// snapshot a later subscription gets must be the book the last frame showed, bbo must
// follow the book's touch and trades its touch as the taker hit it; unsubscribe, pong and
// the error frames must have the published forms; each fault must land where it says.

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/blocking_http.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_rig.hpp"
#include "support/hyperliquid_fake.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::e8;
using quovix::test::HyperliquidFake;
using quovix::test::HyperliquidFakeOptions;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::BlockingHttp;
using quovix::venues::BlockingHttpOptions;
using quovix::venues::HttpReply;

constexpr const char* kHftAccount = "0x5e9ee1089755c3435139848e47e6635505d5a13a";

std::string hft_string(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

// One level as the frames carry it, in 1e-8 units.
struct HftLevel {
  int64_t px = 0, sz = 0, n = 0;
  bool operator==(const HftLevel&) const = default;
};

HftLevel hft_level(const simdjson::dom::element& l) {
  HftLevel out;
  out.px = e8(hft_string(l, "px"));
  out.sz = e8(hft_string(l, "sz"));
  EXPECT_EQ(l["n"].get_int64().get(out.n), simdjson::SUCCESS) << l;
  return out;
}

// One frame, read by the published format: {"channel", "data"}.
struct HftMsg {
  std::string raw;
  std::string channel;
  std::string data;  // its JSON text
  // l2Book and bbo
  std::string coin;
  int64_t time = 0;
  std::vector<HftLevel> bids, asks;
  bool bid_null = false, ask_null = false;
};

HftMsg hft_parse(const std::string& frame) {
  HftMsg m;
  m.raw = frame;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(frame).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not JSON: " << frame;
    return m;
  }
  m.channel = hft_string(root, "channel");
  simdjson::dom::element data;
  if (root["data"].get(data) == simdjson::SUCCESS) m.data = simdjson::minify(data);
  if (m.channel == "l2Book") {
    m.coin = hft_string(data, "coin");
    EXPECT_EQ(data["time"].get_int64().get(m.time), simdjson::SUCCESS) << frame;
    simdjson::dom::array sides;
    EXPECT_EQ(data["levels"].get_array().get(sides), simdjson::SUCCESS) << frame;
    EXPECT_EQ(sides.size(), 2u) << frame;
    for (const simdjson::dom::element l : simdjson::dom::array(sides.at(0))) {
      m.bids.push_back(hft_level(l));
    }
    for (const simdjson::dom::element l : simdjson::dom::array(sides.at(1))) {
      m.asks.push_back(hft_level(l));
    }
  } else if (m.channel == "bbo") {
    m.coin = hft_string(data, "coin");
    EXPECT_EQ(data["time"].get_int64().get(m.time), simdjson::SUCCESS) << frame;
    simdjson::dom::array touch;
    EXPECT_EQ(data["bbo"].get_array().get(touch), simdjson::SUCCESS) << frame;
    EXPECT_EQ(touch.size(), 2u) << frame;
    m.bid_null = touch.at(0).is_null();
    m.ask_null = touch.at(1).is_null();
    if (!m.bid_null) m.bids.push_back(hft_level(touch.at(0)));
    if (!m.ask_null) m.asks.push_back(hft_level(touch.at(1)));
  }
  return m;
}

std::string hft_sub(const std::string& method, const std::string& type, const std::string& coin) {
  return "{\"method\":\"" + method + "\",\"subscription\":{\"type\":\"" + type + "\",\"coin\":\"" +
         coin + "\"}}";
}

struct HftStream {
  HftStream(const HyperliquidFake& fake, bool tls) : client(port_of(fake.ws_url()), tls, "/ws") {}
  std::optional<HftMsg> next(int timeout_ms = WsTestClient::kWaitMs) {
    const std::optional<std::string> f = client.next(timeout_ms);
    if (!f) return std::nullopt;
    return hft_parse(*f);
  }
  HftMsg must_next() {
    std::optional<HftMsg> m = next();
    if (!m) {
      ADD_FAILURE() << "no frame";
      return {};
    }
    return *m;
  }
  // The reply to a request, which comes before anything the request starts.
  HftMsg ask(const std::string& text) {
    EXPECT_TRUE(client.send_text(text));
    return must_next();
  }
  // Every frame up to the pong of a ping sent now: what the steps before it wrote.
  std::vector<HftMsg> drain() {
    std::vector<HftMsg> out;
    EXPECT_TRUE(client.send_text("{\"method\":\"ping\"}"));
    for (int i = 0; i < 1000; ++i) {
      std::optional<HftMsg> m = next();
      if (!m) break;
      if (m->channel == "pong") return out;
      out.push_back(std::move(*m));
    }
    ADD_FAILURE() << "no pong";
    return out;
  }
  WsTestClient client;
};

struct HftRig : quovix::test::FakeRig<HyperliquidFake, HyperliquidFakeOptions> {
  using FakeRig::FakeRig;
  HftStream stream() const { return HftStream(fake, tls); }
  HttpReply info(const std::string& body, const std::string& method = "POST",
                 const std::string& path = "/info") const {
    return http->perform(method, path, "Content-Type: application/json\r\n", body);
  }
};

// A frame's book: uncrossed, sides in order, at most `levels` a side, every price on the
// coin's tick and every size a positive multiple of its lot.
void hft_check_book(const HftMsg& m, int64_t tick, int64_t lot, std::size_t levels) {
  ASSERT_FALSE(m.bids.empty()) << m.raw;
  ASSERT_FALSE(m.asks.empty()) << m.raw;
  EXPECT_LE(m.bids.size(), levels) << m.raw;
  EXPECT_LE(m.asks.size(), levels) << m.raw;
  EXPECT_LT(m.bids.front().px, m.asks.front().px) << "crossed: " << m.raw;
  for (std::size_t i = 1; i < m.bids.size(); ++i)
    EXPECT_LT(m.bids[i].px, m.bids[i - 1].px) << m.raw;
  for (std::size_t i = 1; i < m.asks.size(); ++i)
    EXPECT_GT(m.asks[i].px, m.asks[i - 1].px) << m.raw;
  for (const auto* side : {&m.bids, &m.asks}) {
    for (const HftLevel& l : *side) {
      EXPECT_EQ(l.px % tick, 0) << m.raw;
      EXPECT_GT(l.sz, 0) << m.raw;
      EXPECT_EQ(l.sz % lot, 0) << m.raw;
      EXPECT_GE(l.n, 1) << m.raw;
    }
  }
}

class HyperliquidFakeBoth : public ::testing::TestWithParam<bool> {};

// Each start-up type answers the documented shape, a builder dex's coins carry its prefix,
// the account's figures are the configured ones, and every request is in the call log.
TEST_P(HyperliquidFakeBoth, InfoTypesAnswerTheDocumentedShapes) {
  HftRig rig(GetParam());
  simdjson::dom::parser p;

  const HttpReply dexes = rig.info("{\"type\":\"perpDexs\"}");
  ASSERT_EQ(dexes.status, 200) << dexes.error << dexes.body;
  const simdjson::dom::array list = p.parse(dexes.body);
  ASSERT_EQ(list.size(), 3u) << dexes.body;
  EXPECT_TRUE(list.at(0).is_null());
  EXPECT_EQ(hft_string(list.at(1), "name"), "abc");
  EXPECT_EQ(hft_string(list.at(2), "name"), "xyz");
  EXPECT_EQ(hft_string(list.at(2), "deployer").size(), 42u);

  struct Asset {
    const char* name;
    int64_t sz_decimals, max_leverage;
    const char* mark;
    bool delisted;
    const char* margin_mode;
  };
  struct Dex {
    const char* body;
    std::vector<Asset> assets;
  };
  const std::vector<Asset> main = {{"BTC", 5, 40, "65000", false, ""},
                                   {"ETH", 4, 25, "3200", false, ""},
                                   {"MATIC", 1, 20, "0.3769", true, ""}};
  const std::vector<Dex> cases = {
      {"{\"type\":\"metaAndAssetCtxs\"}", main},
      {"{\"type\":\"metaAndAssetCtxs\",\"dex\":\"\"}", main},
      {"{\"type\":\"metaAndAssetCtxs\",\"dex\":\"xyz\"}",
       {{"xyz:NVDA", 3, 10, "180.5", false, ""},
        {"xyz:TSLA", 3, 10, "250", false, "strictIsolated"}}},
      {"{\"type\":\"metaAndAssetCtxs\",\"dex\":\"abc\"}", {{"abc:GOLD", 4, 20, "2650", false, ""}}},
  };
  for (const Dex& d : cases) {
    SCOPED_TRACE(d.body);
    const HttpReply r = rig.info(d.body);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    simdjson::dom::parser rp;
    const simdjson::dom::array root = rp.parse(r.body);
    ASSERT_EQ(root.size(), 2u);
    const simdjson::dom::array universe = root.at(0)["universe"];
    const simdjson::dom::array ctxs = root.at(1);
    ASSERT_EQ(universe.size(), d.assets.size());
    ASSERT_EQ(ctxs.size(), d.assets.size());
    for (std::size_t i = 0; i < d.assets.size(); ++i) {
      const Asset& a = d.assets[i];
      const simdjson::dom::element u = universe.at(i);
      EXPECT_EQ(hft_string(u, "name"), a.name);
      EXPECT_EQ(int64_t(u["szDecimals"]), a.sz_decimals);
      EXPECT_EQ(int64_t(u["maxLeverage"]), a.max_leverage);
      bool delisted = false;
      if (u["isDelisted"].get_bool().get(delisted) == simdjson::SUCCESS) {
        EXPECT_TRUE(delisted) << "written only when true";
      }
      EXPECT_EQ(delisted, a.delisted) << a.name;
      EXPECT_EQ(u["onlyIsolated"].error(), simdjson::NO_SUCH_FIELD);
      if (*a.margin_mode != '\0') {
        EXPECT_EQ(hft_string(u, "marginMode"), a.margin_mode);
      } else {
        EXPECT_EQ(u["marginMode"].error(), simdjson::NO_SUCH_FIELD);
      }
      // No step yet: the mark is where the book started.
      const simdjson::dom::element c = ctxs.at(i);
      EXPECT_EQ(e8(hft_string(c, "markPx")), e8(a.mark)) << a.name;
      EXPECT_NE(hft_string(c, "funding"), "<none>");
      EXPECT_NE(hft_string(c, "oraclePx"), "<none>");
      EXPECT_EQ(c["midPx"].is_null(), a.delisted) << a.name;
    }
  }

  // The account's agents, whatever the case of the address asked about; none for another.
  std::string upper = kHftAccount;
  for (std::size_t i = 2; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  const HttpReply agents = rig.info("{\"type\":\"extraAgents\",\"user\":\"" + upper + "\"}");
  ASSERT_EQ(agents.status, 200) << agents.body;
  const simdjson::dom::array al = p.parse(agents.body);
  ASSERT_EQ(al.size(), 1u) << agents.body;
  EXPECT_EQ(hft_string(al.at(0), "address"), "0x8f2a7f7b7e1c6e0f3d5b2a9c4e6d8f0a1b3c5d7e");
  EXPECT_EQ(hft_string(al.at(0), "name"), "quovix");
  EXPECT_EQ(int64_t(al.at(0)["validUntil"]), 1893456000000);
  const HttpReply other = rig.info(
      "{\"type\":\"extraAgents\",\"user\":\"0x0000000000000000000000000000000000000001\"}");
  EXPECT_EQ(other.body, "[]");

  const HttpReply limit =
      rig.info("{\"type\":\"userRateLimit\",\"user\":\"" + std::string(kHftAccount) + "\"}");
  ASSERT_EQ(limit.status, 200) << limit.body;
  const simdjson::dom::element rl = p.parse(limit.body);
  EXPECT_EQ(hft_string(rl, "cumVlm"), "2854574.593578");
  EXPECT_EQ(int64_t(rl["nRequestsUsed"]), 2890);
  EXPECT_EQ(int64_t(rl["nRequestsCap"]), 2864574);
  EXPECT_EQ(int64_t(rl["nRequestsSurplus"]), 0);

  EXPECT_EQ(rig.fake.info_calls("perpDexs"), 1u);
  EXPECT_EQ(rig.fake.info_calls("metaAndAssetCtxs"), 4u);
  EXPECT_EQ(rig.fake.count_calls("POST", "/info", {"type=metaAndAssetCtxs", "dex=xyz"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("POST", "/info", {"type=extraAgents", "user=" + upper}), 1u);
  EXPECT_EQ(rig.fake.info_calls("userRateLimit"), 1u);
}

// What Hyperliquid refuses and how: an unknown dex 500 with null, a body it cannot read as
// its request 422 or 400 with the server's text; other methods and paths; each logged.
TEST_P(HyperliquidFakeBoth, InfoRefusalsHaveTheVenuesStatuses) {
  HftRig rig(GetParam());
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {"unknown dex", "POST", "/info", "{\"type\":\"metaAndAssetCtxs\",\"dex\":\"nope\"}", 500,
       "null"},
      {"dex in another case", "POST", "/info", "{\"type\":\"metaAndAssetCtxs\",\"dex\":\"XYZ\"}",
       500, "null"},
      {"unknown type", "POST", "/info", "{\"type\":\"allMidz\"}", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `allMidz`"},
      {"no type", "POST", "/info", "{\"user\":\"0x01\"}", 422, "missing field `type`"},
      {"extraAgents without user", "POST", "/info", "{\"type\":\"extraAgents\"}", 422,
       "missing field `user`"},
      {"dex not a string", "POST", "/info", "{\"type\":\"metaAndAssetCtxs\",\"dex\":1}", 422,
       "Failed to deserialize"},
      {"not JSON", "POST", "/info", "{\"type\":", 400, "Failed to parse the request body as JSON"},
      {"GET", "GET", "/info", "", 405, ""},
      {"another path", "POST", "/infos", "{\"type\":\"perpDexs\"}", 404, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HttpReply r = rig.info(k.body, k.method, k.path);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, k.status);
    if (k.body_has == "null") {
      EXPECT_EQ(r.body, "null");
    } else {
      EXPECT_NE(r.body.find(k.body_has), std::string::npos) << r.body;
    }
  }
  std::size_t logged = 0;
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    ASSERT_LT(logged, cases.size());
    EXPECT_EQ(c.method, cases[logged].method);
    EXPECT_EQ(c.path, cases[logged].path);
    EXPECT_EQ(c.status, cases[logged].status) << cases[logged].name;
    ++logged;
  }
  EXPECT_EQ(logged, cases.size());
}

// The subscribe reply first, then the whole book at once; every step that changes a book
// sends it whole again with a later "time"; a later subscription's snapshot is the book the
// last frame showed.
TEST_P(HyperliquidFakeBoth, L2BookSendsTheWholeBookOnSubscribeAndOnEveryChange) {
  HftRig rig(GetParam());
  HftStream c = rig.stream();
  ASSERT_TRUE(c.client.upgraded()) << c.client.status_line();
  struct Coin {
    const char* name;
    int64_t tick, lot;
    int64_t best_bid, best_ask;  // at the start
  };
  // BTC at 65,000 with szDecimals 5 trades whole dollars in lots of 0.00001; ETH at 3,200
  // with 4 trades dimes in lots of 0.0001; xyz:NVDA at 180.5 with 3 cents in 0.001.
  const std::vector<Coin> coins = {
      {"BTC", e8("1"), e8("0.00001"), e8("64999"), e8("65001")},
      {"ETH", e8("0.1"), e8("0.0001"), e8("3199.9"), e8("3200.1")},
      {"xyz:NVDA", e8("0.01"), e8("0.001"), e8("180.49"), e8("180.51")}};
  std::map<std::string, HftMsg> last;
  for (const Coin& k : coins) {
    SCOPED_TRACE(k.name);
    const HftMsg reply = c.ask(hft_sub("subscribe", "l2Book", k.name));
    EXPECT_EQ(reply.channel, "subscriptionResponse") << reply.raw;
    EXPECT_EQ(reply.data, std::string("{\"method\":\"subscribe\",\"subscription\":{\"type\":"
                                      "\"l2Book\",\"coin\":\"") +
                              k.name + "\",\"nSigFigs\":null,\"mantissa\":null}}");
    const HftMsg snap = c.must_next();
    ASSERT_EQ(snap.channel, "l2Book") << snap.raw;
    EXPECT_EQ(snap.coin, k.name);
    EXPECT_EQ(snap.time, rig.fake.book_time(k.name));
    hft_check_book(snap, k.tick, k.lot, 20);
    EXPECT_EQ(snap.bids.size(), 20u);
    EXPECT_EQ(snap.asks.size(), 20u);
    EXPECT_EQ(snap.bids.front().px, k.best_bid);
    EXPECT_EQ(snap.asks.front().px, k.best_ask);
    EXPECT_EQ(snap.bids.front().sz, 10 * k.lot);  // bids of 10 x i lots, asks of 10 x i + 5
    EXPECT_EQ(snap.asks.front().sz, 15 * k.lot);
    last[k.name] = snap;
  }
  const std::vector<quovix::test::HyperliquidStreamConn> rows = rig.fake.stream_connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].channels,
            (std::vector<std::string>{"l2Book BTC", "l2Book ETH", "l2Book xyz:NVDA"}));

  std::size_t frames = 0;
  for (int s = 0; s < 12; ++s) {
    const std::size_t written = rig.fake.step();
    std::size_t seen = 0;
    std::map<std::string, int> per_coin;
    for (const HftMsg& m : c.drain()) {
      ASSERT_EQ(m.channel, "l2Book") << m.raw;
      const auto k =
          std::find_if(coins.begin(), coins.end(), [&](const Coin& x) { return m.coin == x.name; });
      ASSERT_NE(k, coins.end()) << m.raw;
      hft_check_book(m, k->tick, k->lot, 20);
      EXPECT_GT(m.time, last[m.coin].time) << "step " << s << " " << m.raw;
      EXPECT_TRUE(m.bids != last[m.coin].bids || m.asks != last[m.coin].asks)
          << "a frame without a change at step " << s;
      EXPECT_EQ(++per_coin[m.coin], 1) << "one frame a coin a step";
      last[m.coin] = m;
      ++seen;
    }
    EXPECT_EQ(seen, written) << "step " << s;
    frames += seen;
  }
  EXPECT_GE(frames, 24u);
  EXPECT_EQ(rig.fake.books_sent(), frames + coins.size());

  HftStream later = rig.stream();
  for (const Coin& k : coins) {
    EXPECT_EQ(later.ask(hft_sub("subscribe", "l2Book", k.name)).channel, "subscriptionResponse");
    const HftMsg fresh = later.must_next();
    EXPECT_EQ(fresh.bids, last[k.name].bids) << k.name;
    EXPECT_EQ(fresh.asks, last[k.name].asks) << k.name;
    EXPECT_EQ(fresh.time, last[k.name].time) << k.name;
  }
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"type=l2Book", "coin=BTC"}), 2u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HyperliquidFakeBoth, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "tls" : "plain"); });

// bbo at once and whenever the touch moves, equal to the book's top levels; a trade every
// trade_every steps at the touch the taker hit, "tid" growing over every coin.
TEST(HyperliquidFake, BboAndTradesFollowTheBook) {
  HftRig rig(false, [](HyperliquidFakeOptions& o) { o.trade_every = 2; });
  HftStream c = rig.stream();
  std::map<std::string, HftMsg> books;
  for (const char* coin : {"BTC", "xyz:TSLA"}) {
    EXPECT_EQ(c.ask(hft_sub("subscribe", "l2Book", coin)).channel, "subscriptionResponse");
    books[coin] = c.must_next();
    const HftMsg reply = c.ask(hft_sub("subscribe", "bbo", coin));
    EXPECT_EQ(reply.data, std::string("{\"method\":\"subscribe\",\"subscription\":{\"type\":"
                                      "\"bbo\",\"coin\":\"") +
                              coin + "\"}}");
    const HftMsg bbo = c.must_next();
    ASSERT_EQ(bbo.channel, "bbo") << bbo.raw;
    EXPECT_EQ(bbo.coin, coin);
    EXPECT_FALSE(bbo.bid_null || bbo.ask_null) << bbo.raw;
    EXPECT_EQ(bbo.bids.front(), books[coin].bids.front());
    EXPECT_EQ(bbo.asks.front(), books[coin].asks.front());
    EXPECT_EQ(c.ask(hft_sub("subscribe", "trades", coin)).channel, "subscriptionResponse");
  }
  uint64_t last_tid = 0;
  std::size_t trades = 0, bbos = 0;
  for (int s = 1; s <= 8; ++s) {
    std::map<std::string, HftLevel> bid_before, ask_before;
    for (const auto& [coin, b] : books) {
      bid_before[coin] = b.bids.front();
      ask_before[coin] = b.asks.front();
    }
    rig.fake.step();
    std::vector<HftMsg> got = c.drain();
    // Each connection's frames of a step come in subscription order: the book first.
    std::map<std::string, bool> moved, bbo_seen;
    for (const HftMsg& m : got) {
      if (m.channel == "l2Book") {
        moved[m.coin] =
            m.bids.front() != bid_before[m.coin] || m.asks.front() != ask_before[m.coin];
        books[m.coin] = m;
      } else if (m.channel == "bbo") {
        EXPECT_EQ(m.bids.front(), books[m.coin].bids.front()) << m.raw;
        EXPECT_EQ(m.asks.front(), books[m.coin].asks.front()) << m.raw;
        EXPECT_EQ(m.time, books[m.coin].time) << m.raw;
        bbo_seen[m.coin] = true;
        ++bbos;
      } else {
        ASSERT_EQ(m.channel, "trades") << m.raw;
        EXPECT_EQ(s % 2, 0) << "a trade at step " << s;
        simdjson::dom::parser p;
        const simdjson::dom::array list = p.parse(m.raw)["data"];
        ASSERT_EQ(list.size(), 1u);
        const simdjson::dom::element t = list.at(0);
        const std::string coin = hft_string(t, "coin");
        const std::string side = hft_string(t, "side");
        ASSERT_TRUE(side == "B" || side == "A") << m.raw;
        // A buyer lifts the ask, a seller hits the bid, of the book after the step.
        EXPECT_EQ(e8(hft_string(t, "px")),
                  side == "B" ? books[coin].asks.front().px : books[coin].bids.front().px)
            << m.raw;
        EXPECT_GT(e8(hft_string(t, "sz")), 0);
        EXPECT_EQ(hft_string(t, "hash").size(), 66u);
        const simdjson::dom::array users = t["users"];
        ASSERT_EQ(users.size(), 2u);
        EXPECT_EQ(std::string_view(users.at(0)).size(), 42u);
        EXPECT_NE(std::string_view(users.at(0)), std::string_view(users.at(1)));
        EXPECT_GT(int64_t(t["time"]), 0);
        const uint64_t tid = uint64_t(t["tid"]);
        EXPECT_GT(tid, last_tid);
        last_tid = tid;
        ++trades;
      }
    }
    for (const auto& [coin, b] : books) {
      EXPECT_EQ(bbo_seen[coin], moved[coin]) << coin << " step " << s;
    }
  }
  EXPECT_EQ(trades, 8u);  // steps 2, 4, 6 and 8, two coins each
  EXPECT_GE(bbos, 2u);
  EXPECT_EQ(rig.fake.trades_sent(), trades);
  EXPECT_EQ(rig.fake.bbos_sent(), bbos + 2);
}

// Unsubscribe answers in kind and stops the channel; pings answer pongs; what the fake
// cannot take answers an error frame with Hyperliquid's text and holds nothing new.
TEST(HyperliquidFake, UnsubscribePongAndErrorFrames) {
  HftRig rig(false);
  HftStream c = rig.stream();
  EXPECT_EQ(c.ask("{\"method\":\"ping\"}").raw, "{\"channel\":\"pong\"}");
  EXPECT_EQ(c.ask(hft_sub("subscribe", "trades", "ETH")).channel, "subscriptionResponse");
  EXPECT_EQ(c.ask(hft_sub("subscribe", "l2Book", "ETH")).channel, "subscriptionResponse");
  EXPECT_EQ(c.must_next().channel, "l2Book");

  const std::string held =
      "{\"type\":\"l2Book\",\"coin\":\"ETH\",\"nSigFigs\":null,"
      "\"mantissa\":null}";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const auto parse_error = [](const std::string& text) {
    return "Error parsing JSON into valid websocket request: " + text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"method\":", parse_error("{\"method\":")},
      {"no method", "{\"subscription\":{}}", parse_error("{\"subscription\":{}}")},
      {"unknown method", "{\"method\":\"subscribeAll\"}",
       parse_error("{\"method\":\"subscribeAll\"}")},
      {"no subscription", "{\"method\":\"subscribe\"}", parse_error("{\"method\":\"subscribe\"}")},
      {"unknown type", hft_sub("subscribe", "l3Book", "ETH"),
       parse_error(hft_sub("subscribe", "l3Book", "ETH"))},
      {"no coin", "{\"method\":\"subscribe\",\"subscription\":{\"type\":\"bbo\"}}",
       parse_error("{\"method\":\"subscribe\",\"subscription\":{\"type\":\"bbo\"}}")},
      {"nSigFigs not a number",
       "{\"method\":\"subscribe\",\"subscription\":{\"type\":\"l2Book\",\"coin\":\"BTC\","
       "\"nSigFigs\":\"5\"}}",
       parse_error("{\"method\":\"subscribe\",\"subscription\":{\"type\":\"l2Book\",\"coin\":"
                   "\"BTC\",\"nSigFigs\":\"5\"}}")},
      {"unknown coin", hft_sub("subscribe", "l2Book", "DOGE"),
       "Invalid subscription: unknown coin DOGE"},
      {"coin without its dex", hft_sub("subscribe", "bbo", "NVDA"),
       "Invalid subscription: unknown coin NVDA"},
      {"held already", hft_sub("subscribe", "l2Book", "ETH"), "Already subscribed: " + held},
      {"not held", hft_sub("unsubscribe", "bbo", "ETH"),
       "Already unsubscribed: {\"type\":\"bbo\",\"coin\":\"ETH\"}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HftMsg m = c.ask(k.text);
    EXPECT_EQ(m.channel, "error") << m.raw;
    simdjson::dom::parser p;
    EXPECT_EQ(std::string_view(p.parse(m.raw)["data"]), k.error);
  }
  EXPECT_EQ(rig.fake.errors_sent(), cases.size());
  EXPECT_EQ(rig.fake.open_channels(), 2u);

  const HftMsg off = c.ask(hft_sub("unsubscribe", "l2Book", "ETH"));
  EXPECT_EQ(off.channel, "subscriptionResponse");
  EXPECT_EQ(off.data, "{\"method\":\"unsubscribe\",\"subscription\":" + held + "}");
  for (int i = 0; i < 3; ++i) rig.fake.step();
  for (const HftMsg& m : c.drain()) EXPECT_NE(m.channel, "l2Book") << m.raw;

  const std::vector<quovix::test::HyperliquidStreamConn> rows = rig.fake.stream_connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].channels, std::vector<std::string>{"trades ETH"});
  EXPECT_EQ(rows[0].pings, 2u);
  EXPECT_EQ(rig.fake.pongs_sent(), 2u);
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"type=l2Book", "coin=ETH"}), 2u);
  EXPECT_EQ(rig.fake.count_calls("WS", "unsubscribe", {"type=l2Book", "coin=ETH"}), 1u);
  std::size_t refused = 0;
  for (const quovix::test::FakeCall& call : rig.fake.calls()) refused += call.status == 1 ? 1 : 0;
  EXPECT_EQ(refused, cases.size());

  WsTestClient elsewhere(port_of(rig.fake.ws_url()), false, "/ws/v2");
  EXPECT_FALSE(elsewhere.upgraded());
  EXPECT_NE(elsewhere.status_line().find("404"), std::string::npos) << elsewhere.status_line();
}

// Scripted /info answers of one type and delays, refused subscribes and an agent list
// without our signer each land on what they name and then stop.
TEST_P(HyperliquidFakeBoth, InfoAndSubscribeFaultsLandWhereTheySay) {
  HftRig rig(GetParam());
  rig.fake.fail_info("metaAndAssetCtxs", 2, HyperliquidFake::text_reply(429, "null"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.info("{\"type\":\"perpDexs\"}").status, 200) << "another type";
    EXPECT_EQ(rig.info("{\"type\":\"metaAndAssetCtxs\",\"dex\":\"xyz\"}").status, 429);
  }
  EXPECT_EQ(rig.info("{\"type\":\"metaAndAssetCtxs\",\"dex\":\"xyz\"}").status, 200);
  EXPECT_EQ(rig.fake.count_calls("POST", "/info", {"type=metaAndAssetCtxs"}), 3u);

  // The delay stands well clear of what a request takes on a loaded machine.
  rig.fake.delay_info("userRateLimit", 1, 2000);
  const std::string limit =
      "{\"type\":\"userRateLimit\",\"user\":\"" + std::string(kHftAccount) + "\"}";
  const auto timed = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.info(limit).status, 200);
    return std::chrono::steady_clock::now() - t0;
  };
  EXPECT_GE(timed(), std::chrono::milliseconds(2000));
  EXPECT_LT(timed(), std::chrono::milliseconds(1500)) << "one request only";

  rig.fake.set_agents({});
  EXPECT_EQ(
      rig.info("{\"type\":\"extraAgents\",\"user\":\"" + std::string(kHftAccount) + "\"}").body,
      "[]");
  rig.fake.set_agents({{"0x1111111111111111111111111111111111111111", "other", 1}});
  simdjson::dom::parser p;
  const simdjson::dom::array agents = p.parse(
      rig.info("{\"type\":\"extraAgents\",\"user\":\"" + std::string(kHftAccount) + "\"}").body);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(hft_string(agents.at(0), "address"), "0x1111111111111111111111111111111111111111");

  HftStream c = rig.stream();
  rig.fake.fail_subscribe(1, "Cannot subscribe to more than 1000 channels.", "l2Book");
  EXPECT_EQ(c.ask(hft_sub("subscribe", "bbo", "BTC")).channel, "subscriptionResponse");
  EXPECT_EQ(c.must_next().channel, "bbo");
  const HftMsg refused = c.ask(hft_sub("subscribe", "l2Book", "BTC"));
  EXPECT_EQ(refused.raw,
            "{\"channel\":\"error\",\"data\":\"Cannot subscribe to more than 1000 channels.\"}");
  EXPECT_EQ(c.ask(hft_sub("subscribe", "l2Book", "BTC")).channel, "subscriptionResponse");
  EXPECT_EQ(c.must_next().channel, "l2Book");
  EXPECT_EQ(rig.fake.open_channels(), 2u);
}

// Silence holds the connection and sends nothing (no pushes, no pongs, no control-frame
// answers) until speak or its time runs out; drops end every connection with a close frame
// or a reset without one.
TEST_P(HyperliquidFakeBoth, SilenceAndDrops) {
  HftRig rig(GetParam());
  HftStream c = rig.stream();
  EXPECT_EQ(c.ask(hft_sub("subscribe", "l2Book", "BTC")).channel, "subscriptionResponse");
  EXPECT_EQ(c.must_next().channel, "l2Book");

  rig.fake.go_silent();
  EXPECT_TRUE(rig.fake.silent());
  const int64_t before = rig.fake.book_time("BTC");
  const uint64_t sent = rig.fake.books_sent();
  std::size_t written = 0;
  for (int i = 0; i < 5; ++i) written += rig.fake.step();
  EXPECT_EQ(written, 0u);
  EXPECT_GT(rig.fake.book_time("BTC"), before) << "the book moves on while silent";
  EXPECT_TRUE(c.client.send_text("{\"method\":\"ping\"}"));
  EXPECT_FALSE(c.next(400).has_value()) << "a frame while silent";
  EXPECT_FALSE(c.client.ended());
  EXPECT_EQ(rig.fake.open_links(), 1u);
  ASSERT_TRUE(
      quovix::test::eventually([&] { return rig.fake.stream_connections()[0].pings == 1; }));
  EXPECT_EQ(rig.fake.books_sent(), sent);
  EXPECT_EQ(rig.fake.pongs_sent(), 0u);

  rig.fake.speak();
  rig.fake.step();
  bool book = false;
  for (int i = 0; i < 3 && !book; ++i) {
    const std::optional<HftMsg> m = c.next();
    ASSERT_TRUE(m.has_value());
    book = m->channel == "l2Book";
  }
  EXPECT_TRUE(book) << "pushes again after speak";
  c.drain();

  // A timed silence ends by itself.
  rig.fake.go_silent(300);
  rig.fake.step();
  EXPECT_FALSE(c.next(150).has_value());
  ASSERT_TRUE(quovix::test::eventually([&] { return !rig.fake.silent(); }));
  c.drain();

  c.client.send_text("{\"method\":\"ping\"}");
  EXPECT_EQ(c.must_next().channel, "pong");
  HftStream second = rig.stream();
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  rig.fake.drop_streams();
  EXPECT_TRUE(c.client.wait_end());
  EXPECT_TRUE(c.client.saw_close_frame());
  EXPECT_TRUE(second.client.wait_end());
  EXPECT_TRUE(second.client.saw_close_frame());

  HftStream third = rig.stream();
  ASSERT_TRUE(rig.fake.wait_stream_connections(3));
  EXPECT_EQ(third.ask("{\"method\":\"ping\"}").channel, "pong");
  rig.fake.drop_streams(true);
  EXPECT_TRUE(third.client.wait_end());
  EXPECT_FALSE(third.client.saw_close_frame());
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.open_links() == 0; }));
  EXPECT_EQ(rig.fake.links_seen(), 3u);
}

// The pump steps on its own thread; destruction with a client still connected stops it and
// both servers within a bounded time, and the ports refuse afterwards.
TEST(HyperliquidFake, PumpRunsAndDestructionStopsEverything) {
  std::optional<HftRig> rig;
  rig.emplace(false, [](HyperliquidFakeOptions& o) { o.pump_interval_ms = 5; });
  HftStream c = rig->stream();
  EXPECT_EQ(c.ask(hft_sub("subscribe", "l2Book", "ETH")).channel, "subscriptionResponse");
  ASSERT_TRUE(quovix::test::eventually([&] { return rig->fake.books_sent() >= 6; }));
  const uint16_t ws_port = port_of(rig->fake.ws_url());
  const std::string rest = rig->fake.rest_url();
  const auto t0 = std::chrono::steady_clock::now();
  rig.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(c.client.wait_end());
  WsTestClient late(ws_port, false, "/ws");
  EXPECT_FALSE(late.upgraded());
  BlockingHttpOptions o;
  o.timeout_ms = 1000;
  EXPECT_FALSE(BlockingHttp(rest, o).perform("POST", "/info", "", "{}").error.empty());
}

}  // namespace
