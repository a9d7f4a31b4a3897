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
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_rig.hpp"
#include "support/hyperliquid_fake.hpp"
#include "support/ws_test_client.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/signing.hpp"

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
  EXPECT_EQ(rig.fake.delayed_replies(), 1u);
  // The next one goes undelayed: told by the fake, not by timing it, since one TLS request
  // on a loaded machine can take longer than the delay by itself.
  EXPECT_EQ(rig.info(limit).status, 200);
  EXPECT_EQ(rig.fake.delayed_replies(), 1u) << "one request only";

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

// ---- the account ----------------------------------------------------------------------------

namespace hlv = quovix::venues::hyperliquid;

// Secret keys 1 and 2 and their addresses (computed with /usr/bin/python3: ecdsa and
// Cryptodome keccak).
constexpr const char* kHftKeyOne = "0x0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kHftKeyTwo = "0x0000000000000000000000000000000000000000000000000000000000000002";
constexpr const char* kHftAgent = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
constexpr const char* kHftStranger = "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf";
constexpr int64_t kHftBtc = 0;
constexpr int64_t kHftNvda = 120000;  // xyz is perpDexs' third entry: 100000 + 2 x 10000

// The venue's signing, used here only as a client of the fake.
struct HftSigner {
  explicit HftSigner(const char* secret) : parsed(hlv::parse_signing_key(secret)) {
    EXPECT_TRUE(hlv::make_action_signer(parsed.key.get(), parsed.address_bytes, true, "", signer));
  }
  std::string sign(const hlv::ActionBuffer& a, uint64_t nonce) const {
    std::string out(16384, '\0');
    out.resize(hlv::sign_action(signer, a, nonce, out.data(), out.size()));
    EXPECT_FALSE(out.empty());
    return out;
  }
  hlv::ParsedSigningKey parsed;
  hlv::ActionSigner signer;
};

struct HftOrder {
  int64_t asset = kHftBtc;
  int sz_decimals = 5;
  bool buy = true;
  const char* tif = "Gtc";  // Gtc, Ioc or Alo
  int64_t px = 0, sz = 0;   // 1e-8
  uint64_t cloid = 0;
  bool reduce_only = false;
};

hlv::OrderWire hft_wire(const HftOrder& o) {
  hlv::OrderWire w;
  const uint8_t type = std::string(o.tif) == "Alo" ? 2 : 0;
  const uint8_t tif = std::string(o.tif) == "Ioc" ? 1 : 0;
  EXPECT_TRUE(hlv::build_order_wire(hlv::AssetEntry{static_cast<int32_t>(o.asset), o.sz_decimals, true},
                                    o.buy ? 0 : 1, type, tif, o.reduce_only, o.px, o.sz, o.cloid, w));
  return w;
}

std::unique_ptr<hlv::ActionBuffer> hft_orders(const std::vector<HftOrder>& orders) {
  auto a = std::make_unique<hlv::ActionBuffer>();
  std::vector<hlv::OrderWire> wires;
  for (const HftOrder& o : orders) wires.push_back(hft_wire(o));
  EXPECT_TRUE(hlv::encode_order_action(*a, wires));
  return a;
}

// A scheduleCancel in both forms, written here (the venue keeps its encoder to itself).
std::unique_ptr<hlv::ActionBuffer> hft_schedule(int64_t time_ms) {
  auto a = std::make_unique<hlv::ActionBuffer>();
  hlv::MsgpackWriter m(a->msgpack, sizeof a->msgpack);
  m.map(time_ms > 0 ? 2 : 1).string("type").string("scheduleCancel");
  std::string json = "{\"type\":\"scheduleCancel\"";
  if (time_ms > 0) {
    m.string("time").uint_value(static_cast<uint64_t>(time_ms));
    json += ",\"time\":" + std::to_string(time_ms);
  }
  json += "}";
  a->msgpack_length = m.size();
  std::memcpy(a->json, json.data(), json.size());
  a->json_length = json.size();
  a->kind = hlv::ActionKind::ScheduleCancel;
  return a;
}

struct HftAccountRig : HftRig {
  explicit HftAccountRig(bool tls = false, const std::function<void(HyperliquidFakeOptions&)>& more = {})
      : HftRig(tls, [&](HyperliquidFakeOptions& o) {
          o.agents = {{kHftAgent, "quovix", 4102444800000}};
          if (more) more(o);
        }) {}
  uint64_t nonce() { return static_cast<uint64_t>(fake.server_time_ms()) + ++nonces; }
  HttpReply exchange(const std::string& body) const {
    return http->perform("POST", "/exchange", "Content-Type: application/json\r\n", body);
  }
  // A signed action's reply, parsed; the status must be 200.
  simdjson::dom::element act(const hlv::ActionBuffer& a, const HftSigner& by = HftSigner(kHftKeyOne)) {
    const HttpReply r = exchange(by.sign(a, nonce()));
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    bodies.push_back(r.body);
    return parsers.emplace_back(std::make_unique<simdjson::dom::parser>())->parse(bodies.back()).value_unsafe();
  }
  // The first status of an ok reply, as JSON text.
  std::string status(const hlv::ActionBuffer& a) {
    const simdjson::dom::element r = act(a);
    EXPECT_EQ(hft_string(r, "status"), "ok") << simdjson::minify(r);
    simdjson::dom::array list;
    if (r["response"]["data"]["statuses"].get_array().get(list) != simdjson::SUCCESS || list.size() == 0) {
      ADD_FAILURE() << simdjson::minify(r);
      return {};
    }
    return simdjson::minify(list.at(0));
  }
  // The book's touch as metaAndAssetCtxs gives it (impactPxs).
  std::pair<int64_t, int64_t> touch(const std::string& dex, std::size_t coin) const {
    const HttpReply r = info("{\"type\":\"metaAndAssetCtxs\",\"dex\":\"" + dex + "\"}");
    simdjson::dom::parser p;
    const simdjson::dom::element ctx = p.parse(r.body).at(1).at(coin);
    return {e8(std::string_view(ctx["impactPxs"].at(0))), e8(std::string_view(ctx["impactPxs"].at(1)))};
  }
  uint64_t nonces = 0;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<simdjson::dom::parser>> parsers;
};

uint64_t hft_oid(const std::string& status_json, const char* kind) {
  simdjson::dom::parser p;
  uint64_t oid = 0;
  EXPECT_EQ(p.parse(status_json)[kind]["oid"].get_uint64().get(oid), simdjson::SUCCESS) << status_json;
  return oid;
}

// Whoever signed, only the account's agent acts, each nonce once: a body signed elsewhere
// (Python's msgpack, pycryptodome's keccak and ecdsa) is taken, another key, a repeated
// nonce and a body changed after signing are refused before any order exists.
TEST(HyperliquidFakeAccount, OnlyTheAgentsSignedActionsAreTaken) {
  HftAccountRig rig(false, [](HyperliquidFakeOptions& o) { o.nonce_past_ms = int64_t{1} << 50; });
  const HftSigner agent(kHftKeyOne), stranger(kHftKeyTwo);
  const auto order = hft_orders({{kHftBtc, 5, true, "Gtc", 6'000'000'000'000, 100'000, 42}});
  const uint64_t n = rig.nonce();
  const std::string signed_body = agent.sign(*order, n);
  std::string tampered = signed_body;
  tampered.replace(tampered.find("\"60000\""), 7, "\"60001\"");
  // Signed with /usr/bin/python3 (msgpack, Cryptodome keccak, ecdsa RFC 6979) by key 1.
  const std::string golden =
      R"({"action":{"type":"order","orders":[{"a":0,"b":true,"p":"60000","s":"0.001","r":false,)"
      R"("t":{"limit":{"tif":"Gtc"}},"c":"0x7176000000000000000000000000002a"}],"grouping":"na"},)"
      R"("nonce":1700000000000,"signature":{"r":"0x559cc81e85078fa2a6dba0092000324cfdfc0c2b82b756935bc8b6ea0af9d304",)"
      R"("s":"0x1828dc3390390edf96358e2a3295b368fee2b4d955c44ae21ddf616845f07dae","v":27},)"
      R"("vaultAddress":null,"expiresAfter":null})";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string reply;  // a prefix of the body
  };
  const std::vector<Case> cases = {
      {"the agent's order", signed_body, 200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":)"},
      {"the same nonce again", signed_body, 200, R"({"status":"err","response":"Invalid nonce: duplicate nonce)"},
      {"signed elsewhere", golden, 200, R"({"status":"ok","response":{"type":"order")"},
      {"another key", stranger.sign(*order, n + 1), 200,
       std::string(R"({"status":"err","response":"User or API Wallet )") + kHftStranger + " does not exist.\"}"},
      {"changed after signing", tampered, 200, R"({"status":"err","response":"User or API Wallet 0x)"},
      {"not JSON", "{\"action\":", 400, "Failed to parse the request body as JSON"},
      {"no signature", R"({"action":{"type":"order","orders":[],"grouping":"na"},"nonce":5})", 422,
       "Failed to deserialize the JSON body into the target type: signature"},
      {"an unknown action", R"({"action":{"type":"usdSend"},"nonce":5,"signature":{"r":"0x1","s":"0x1","v":27}})",
       422, "Failed to deserialize the JSON body into the target type: action: unknown variant `usdSend`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = rig.exchange(c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
  }
  const std::vector<quovix::test::HyperliquidFakeOrder> open = rig.fake.open_orders("BTC");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].cloid, "0x7176000000000000000000000000002a");
  EXPECT_EQ(open[1].limit_px, 6'000'000'000'000);
  EXPECT_EQ(rig.fake.actions_refused(), 3u);
  const auto nonces = rig.fake.nonces();
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(nonces.at(kHftAgent), (std::vector<uint64_t>{n, 1700000000000}));
  const HttpReply limit = rig.info(std::string("{\"type\":\"userRateLimit\",\"user\":\"") + kHftAccount + "\"}");
  EXPECT_NE(limit.body.find("\"nRequestsUsed\":2892"), std::string::npos) << limit.body;
  // frontendOpenOrders shows them, newest first, with their cloids; another dex has none.
  simdjson::dom::parser p;
  const simdjson::dom::array rows =
      p.parse(rig.info(std::string("{\"type\":\"frontendOpenOrders\",\"user\":\"") + kHftAccount + "\"}").body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(hft_string(rows.at(0), "cloid"), "0x7176000000000000000000000000002a");
  EXPECT_EQ(hft_string(rows.at(0), "side"), "B");
  EXPECT_EQ(e8(hft_string(rows.at(0), "limitPx")), 6'000'000'000'000);
  EXPECT_EQ(e8(hft_string(rows.at(0), "origSz")), 100'000);
  EXPECT_EQ(hft_string(rows.at(0), "tif"), "Gtc");
  EXPECT_EQ(rig.info(std::string("{\"type\":\"frontendOpenOrders\",\"user\":\"") + kHftAccount +
                     "\",\"dex\":\"xyz\"}").body, "[]");
}

// An order meets the book at its touch: a crossing post-only is refused naming the touch,
// an Ioc fills as the taker, one that cannot match is refused, and a price or size off the
// coin's rules, a small order or a reduce-only without a position never rests.
TEST(HyperliquidFakeAccount, OrdersMeetTheBookAtItsTouch) {
  HftAccountRig rig;
  const auto [bid, ask] = rig.touch("", 0);
  const auto [nbid, nask] = rig.touch("xyz", 0);
  // The books' first levels, from their l2Book snapshots.
  const auto levels = [&](const char* coin) {
    HftStream s = rig.stream();
    EXPECT_EQ(s.ask(hft_sub("subscribe", "l2Book", coin)).channel, "subscriptionResponse");
    return s.must_next();
  };
  const HftMsg btc = levels("BTC"), nvda = levels("xyz:NVDA");
  ASSERT_GE(btc.asks.size(), 3u);
  ASSERT_GE(nvda.bids.size(), 4u);
  ASSERT_EQ(btc.asks[0].px, ask);
  ASSERT_EQ(nvda.bids[0].px, nbid);
  // A buy through two ask levels for more than both hold takes both; a sell through four
  // bid levels for less than they hold takes three whole and the rest of the fourth.
  const int64_t two = btc.asks[0].sz + btc.asks[1].sz;
  const int64_t two_avg = static_cast<int64_t>(
      (static_cast<__int128>(btc.asks[0].sz) * btc.asks[0].px +
       static_cast<__int128>(btc.asks[1].sz) * btc.asks[1].px) / two);
  const int64_t whole = nvda.bids[0].sz + nvda.bids[1].sz + nvda.bids[2].sz;
  const int64_t sell = whole + nvda.bids[3].sz / 2 / 100'000 * 100'000;
  __int128 sold = static_cast<__int128>(sell - whole) * nvda.bids[3].px;
  for (int i = 0; i < 3; ++i) sold += static_cast<__int128>(nvda.bids[i].sz) * nvda.bids[i].px;
  const int64_t sell_avg = static_cast<int64_t>(sold / sell);
  struct Case {
    const char* what;
    HftOrder order;
    std::string status;  // a prefix of the first status
    bool rests;
  };
  const std::vector<Case> cases = {
      {"an Alo at the ask", {kHftBtc, 5, true, "Alo", ask, 100'000},
       "{\"error\":\"Post only order would have immediately matched, bbo was " + quovix::test::fake_dec(bid) +
           "@" + quovix::test::fake_dec(ask) + ". asset=0\"}", false},
      {"an Alo below it", {kHftBtc, 5, true, "Alo", bid, 100'000}, "{\"resting\":{\"oid\":", true},
      {"an Ioc buy through two ask levels", {kHftBtc, 5, true, "Ioc", btc.asks[1].px, two + 100'000},
       "{\"filled\":{\"totalSz\":\"" + quovix::test::fake_dec(two) + "\",\"avgPx\":\"" +
           quovix::test::fake_dec(two_avg) + "\"", false},
      {"an Ioc sell into two bid levels on xyz", {kHftNvda, 3, false, "Ioc", nvda.bids[3].px, sell},
       "{\"filled\":{\"totalSz\":\"" + quovix::test::fake_dec(sell) + "\",\"avgPx\":\"" +
           quovix::test::fake_dec(sell_avg) + "\"", false},
      {"an Ioc that cannot match", {kHftBtc, 5, false, "Ioc", ask + 100'000'000, 100'000},
       "{\"error\":\"Order could not immediately match against any resting orders. asset=0\"}", false},
      {"a reduce-only buy of a long", {kHftBtc, 5, true, "Gtc", bid, 100'000, 0, true},
       "{\"error\":\"Reduce only order would increase position. asset=0\"}", false},
      {"a reduce-only buy of a short", {kHftNvda, 3, true, "Gtc", nbid, 1'000'000, 0, true},
       "{\"resting\":{\"oid\":", true},
      {"a reduce-only without a position", {110000, 4, true, "Gtc", 260'000'000'000, 1'000'000, 0, true},
       "{\"error\":\"Reduce only order would increase position. asset=110000\"}", false},
      {"under ten dollars", {kHftBtc, 5, true, "Gtc", bid, 1'000}, "{\"error\":\"Order must have minimum value of $10", false},
  };
  std::size_t resting = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = rig.status(*hft_orders({c.order}));
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    resting += c.rests ? 1 : 0;
  }
  EXPECT_EQ(rig.fake.open_orders().size(), resting);
  // The fills are the taker's, at the touch, with the taker's fee, and move the positions.
  const std::vector<quovix::test::HyperliquidFakeFill> fills = rig.fake.fills();
  ASSERT_EQ(fills.size(), 6u);
  std::set<uint64_t> tids;
  for (const auto& f : fills) {
    EXPECT_TRUE(f.crossed);
    EXPECT_EQ(f.fee, quovix::test::fake_mul(quovix::test::fake_mul(f.px, f.sz), e8("0.00045")) / 100 * 100);
    tids.insert(f.tid);
  }
  EXPECT_EQ(tids.size(), 6u);
  EXPECT_EQ(fills[0].px, ask);
  EXPECT_EQ(fills[0].sz, btc.asks[0].sz);
  EXPECT_EQ(rig.fake.position("BTC").szi, two);
  EXPECT_EQ(rig.fake.position("xyz:NVDA").szi, -sell);
  // The entry price is averaged fill by fill, each truncated to 1e-8.
  EXPECT_NEAR(rig.fake.position("xyz:NVDA").entry_px, sell_avg, 4);
  // Prices of six figures or more decimals than 6 - szDecimals, and sizes past szDecimals:
  // raw wires, as the venue's rounding would never send them.
  const auto raw = [&](const char* px, const char* sz) {
    auto a = std::make_unique<hlv::ActionBuffer>();
    hlv::OrderWire w = hft_wire({kHftBtc, 5, true, "Gtc", bid, 100'000});
    w.price = {};
    std::memcpy(w.price.text, px, std::strlen(px));
    w.price.length = static_cast<uint8_t>(std::strlen(px));
    w.size = {};
    std::memcpy(w.size.text, sz, std::strlen(sz));
    w.size.length = static_cast<uint8_t>(std::strlen(sz));
    EXPECT_TRUE(hlv::encode_order_action(*a, std::span<const hlv::OrderWire>(&w, 1)));
    return a;
  };
  EXPECT_EQ(rig.status(*raw("60000.5", "0.001")), "{\"error\":\"Order has invalid price.\"}");
  EXPECT_EQ(rig.status(*raw("60000", "0.000001")), "{\"error\":\"Order has invalid size.\"}");
  EXPECT_TRUE(rig.status(*raw("60000", "0.001")).starts_with("{\"resting\""));
}

// Cancels by oid and by cloid end the order once; a second cancel and one of an order never
// placed are refused; a modify gives the order a new oid and ends the old one; every cancel
// entry counts for its coin's dex.
TEST(HyperliquidFakeAccount, CancelsAndModifiesEndTheOrderOnce) {
  HftAccountRig rig;
  const auto [bid, ask] = rig.touch("", 0);
  const auto [nbid, nask] = rig.touch("xyz", 0);
  const uint64_t btc = hft_oid(rig.status(*hft_orders({{kHftBtc, 5, true, "Gtc", bid, 100'000, 7}})), "resting");
  const uint64_t nvda =
      hft_oid(rig.status(*hft_orders({{kHftNvda, 3, false, "Alo", nask, 100'000'000, 8}})), "resting");
  const uint64_t moved =
      hft_oid(rig.status(*hft_orders({{kHftBtc, 5, false, "Alo", ask, 100'000, 9}})), "resting");
  const auto by_oid = [](int32_t asset, uint64_t oid) {
    auto a = std::make_unique<hlv::ActionBuffer>();
    const hlv::CancelById c{asset, oid};
    EXPECT_TRUE(hlv::encode_cancel_action(*a, std::span<const hlv::CancelById>(&c, 1)));
    return a;
  };
  const auto by_cloid = [](int32_t asset, uint64_t cloid) {
    auto a = std::make_unique<hlv::ActionBuffer>();
    const hlv::CancelByCloid c{asset, hlv::format_cloid(cloid)};
    EXPECT_TRUE(hlv::encode_cancel_by_cloid_action(*a, std::span<const hlv::CancelByCloid>(&c, 1)));
    return a;
  };
  const auto modify = [](uint64_t oid, const HftOrder& o) {
    auto a = std::make_unique<hlv::ActionBuffer>();
    hlv::ModifyWire m{oid, {}, hft_wire(o)};
    EXPECT_TRUE(hlv::encode_batch_modify_action(*a, std::span<const hlv::ModifyWire>(&m, 1)));
    return a;
  };
  const std::string never = "{\"error\":\"Order was never placed, already canceled, or filled. asset=";
  struct Case {
    const char* what;
    std::unique_ptr<hlv::ActionBuffer> action;
    std::string status;  // a prefix
  };
  std::vector<Case> cases;
  cases.push_back({"cancel by oid", by_oid(0, btc), "\"success\""});
  cases.push_back({"the same again", by_oid(0, btc), never + "0\"}"});
  cases.push_back({"an oid of another asset", by_oid(0, nvda), never + "0\"}"});
  cases.push_back({"cancel by cloid on xyz", by_cloid(kHftNvda, 8), "\"success\""});
  cases.push_back({"the same cloid again", by_cloid(kHftNvda, 8), never + "120000\"}"});
  cases.push_back({"a modify that would cross", modify(moved, {kHftBtc, 5, false, "Alo", bid, 100'000, 10}),
                   "{\"error\":\"Post only order would have immediately matched"});
  cases.push_back({"a modify", modify(moved, {kHftBtc, 5, false, "Alo", ask + 100'000'000, 200'000, 10}),
                   "{\"resting\":{\"oid\":"});
  cases.push_back({"a modify of an ended order", modify(btc, {kHftBtc, 5, true, "Gtc", bid, 100'000, 11}),
                   "{\"error\":\"Cannot modify canceled or filled order\"}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = rig.status(*c.action);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
  }
  const std::vector<quovix::test::HyperliquidFakeOrder> open = rig.fake.open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0].oid, moved);
  EXPECT_EQ(open[0].cloid, hlv::format_cloid(10).view());
  EXPECT_EQ(open[0].limit_px, ask + 100'000'000);
  EXPECT_EQ(open[0].sz, 200'000);
  for (const auto& o : rig.fake.orders()) {
    if (o.oid == btc || o.oid == nvda || o.oid == moved) {
      EXPECT_EQ(o.status, "canceled") << o.oid;
    }
  }
  EXPECT_EQ(rig.fake.cancels_by_dex(), (std::map<std::string, std::size_t>{{"", 3}, {"xyz", 2}}));
}

// A scheduled cancel less than 5 s ahead is refused; one further on ends every open order
// "scheduledCancel" once the clock reaches it, once; one without a time removes it.
TEST(HyperliquidFakeAccount, ScheduledCancelLapsesOnce) {
  HftAccountRig rig;
  HftStream updates = rig.stream();
  EXPECT_EQ(updates.ask(std::string(R"({"method":"subscribe","subscription":{"type":"orderUpdates","user":")") +
                        kHftAccount + "\"}}").channel,
            "subscriptionResponse");
  const auto [bid, ask] = rig.touch("", 0);
  rig.status(*hft_orders({{kHftBtc, 5, true, "Gtc", bid, 100'000, 1}, {kHftBtc, 5, false, "Gtc", ask, 100'000, 2}}));
  ASSERT_EQ(updates.drain().size(), 2u);
  const int64_t now = rig.fake.server_time_ms();
  const simdjson::dom::element early = rig.act(*hft_schedule(now + 3000));
  EXPECT_EQ(hft_string(early, "status"), "err");
  EXPECT_EQ(hft_string(early, "response"),
            "Scheduled cancel time too early, must be at least 5 seconds after current time");
  EXPECT_EQ(simdjson::minify(rig.act(*hft_schedule(now + 60'000))),
            R"({"status":"ok","response":{"type":"default"}})");
  EXPECT_EQ(rig.fake.schedule().time_ms, now + 60'000);
  rig.fake.advance_clock(30'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.fake.open_orders().size(), 2u) << "not yet";
  rig.fake.advance_clock(31'000);
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.open_orders().empty(); }));
  const std::vector<HftMsg> ended = updates.drain();
  ASSERT_EQ(ended.size(), 2u);
  for (const HftMsg& m : ended) {
    simdjson::dom::parser p;
    EXPECT_EQ(hft_string(p.parse(m.data).at(0), "status"), "scheduledCancel") << m.raw;
  }
  // Removed before it lapses: nothing ends.
  rig.status(*hft_orders({{kHftBtc, 5, true, "Gtc", bid, 100'000, 3}}));
  rig.act(*hft_schedule(rig.fake.server_time_ms() + 10'000));
  rig.act(*hft_schedule(0));
  rig.fake.advance_clock(20'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  const quovix::test::HyperliquidFakeSchedule s = rig.fake.schedule();
  EXPECT_EQ(s.time_ms, 0);
  EXPECT_EQ(s.lapsed, 1u);
  EXPECT_EQ(s.requests, 4u);
  EXPECT_EQ(s.refused, 1u);
}

// The user channels: userFills and userFundings open with a snapshot, orderUpdates follows
// every change of an order with its cloid, a fill comes once with a unique tid and the
// order's cloid, a payment once; a fill held back from the channels is in userFillsByTime
// beside the others, and in the next snapshot.
TEST_P(HyperliquidFakeBoth, UserChannelsFollowTheAccount) {
  HftAccountRig rig(GetParam());
  HftStream priv = rig.stream();
  for (const char* type : {"orderUpdates", "userFills", "userFundings"}) {
    ASSERT_TRUE(priv.client.send_text(std::string(R"({"method":"subscribe","subscription":{"type":")") +
                                      type + R"(","user":")" + kHftAccount + "\"}}"));
  }
  const std::vector<HftMsg> snapshots = priv.drain();
  ASSERT_EQ(snapshots.size(), 5u);
  EXPECT_EQ(snapshots[0].channel, "subscriptionResponse");
  EXPECT_EQ(snapshots[2].data, std::string(R"({"isSnapshot":true,"user":")") + kHftAccount + R"(","fills":[]})");
  EXPECT_EQ(snapshots[4].data,
            std::string(R"({"isSnapshot":true,"user":")") + kHftAccount + R"(","fundings":[]})");
  const int64_t start = rig.fake.server_time_ms();
  const auto [bid, ask] = rig.touch("", 0);
  const uint64_t oid = hft_oid(rig.status(*hft_orders({{kHftBtc, 5, true, "Alo", bid, 300'000, 42}})), "resting");
  const std::string cloid(hlv::format_cloid(42).view());
  EXPECT_EQ(rig.fake.fill(cloid, 100'000).oid, oid);
  const quovix::test::HyperliquidFakeFill missed = rig.fake.fill(std::to_string(oid), 0, false);
  EXPECT_EQ(missed.sz, 200'000);
  EXPECT_EQ(missed.left, 0);
  ASSERT_TRUE(rig.fake.pay_funding("BTC", -150'000'000));
  const std::vector<HftMsg> got = priv.drain();
  ASSERT_EQ(got.size(), 3u);
  simdjson::dom::parser p;
  EXPECT_EQ(got[0].channel, "orderUpdates");
  const simdjson::dom::element open = p.parse(got[0].data).at(0);
  EXPECT_EQ(hft_string(open, "status"), "open");
  EXPECT_EQ(uint64_t(open["order"]["oid"]), oid);
  EXPECT_EQ(hft_string(open["order"], "cloid"), cloid);
  EXPECT_EQ(e8(hft_string(open["order"], "origSz")), 300'000);
  ASSERT_EQ(got[1].channel, "userFills");
  simdjson::dom::parser p1;
  const simdjson::dom::element live = p1.parse(got[1].data);
  EXPECT_EQ(live["isSnapshot"].error(), simdjson::NO_SUCH_FIELD);
  const simdjson::dom::element fill = live["fills"].at(0);
  EXPECT_EQ(hft_string(fill, "cloid"), cloid);
  EXPECT_EQ(uint64_t(fill["oid"]), oid);
  EXPECT_EQ(e8(hft_string(fill, "px")), bid);
  EXPECT_EQ(e8(hft_string(fill, "sz")), 100'000);
  EXPECT_FALSE(bool(fill["crossed"]));
  EXPECT_EQ(hft_string(fill, "side"), "B");
  EXPECT_EQ(hft_string(fill, "dir"), "Open Long");
  EXPECT_EQ(hft_string(fill, "feeToken"), "USDC");
  EXPECT_EQ(got[2].channel, "userFundings");
  simdjson::dom::parser p2;
  const simdjson::dom::element pay = p2.parse(got[2].data)["fundings"].at(0);
  EXPECT_EQ(hft_string(pay, "coin"), "BTC");
  EXPECT_EQ(e8(hft_string(pay, "usdc")), -150'000'000);
  EXPECT_EQ(e8(hft_string(pay, "szi")), 300'000);
  // Both fills, oldest first, each tid once; aggregated by time they stay two (two times or
  // one order at two moments).
  const std::string by_time = std::string(R"({"type":"userFillsByTime","user":")") + kHftAccount +
                              R"(","startTime":)" + std::to_string(start);
  simdjson::dom::parser p3;
  const simdjson::dom::array rows = p3.parse(rig.info(by_time + ",\"aggregateByTime\":false}").body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(uint64_t(rows.at(0)["tid"]), uint64_t(rows.at(1)["tid"]));
  EXPECT_EQ(uint64_t(rows.at(1)["tid"]), missed.tid);
  EXPECT_EQ(hft_string(rows.at(1), "cloid"), cloid);
  EXPECT_EQ(hft_string(rows.at(1), "startPosition"), "0.001");
  EXPECT_EQ(rig.info(by_time + ",\"endTime\":" + std::to_string(start - 1) + "}").body, "[]");
  EXPECT_EQ(rig.info(std::string(R"({"type":"userFillsByTime","user":")") + kHftStranger +
                     R"(","startTime":0})").body, "[]");
  EXPECT_EQ(rig.info(std::string(R"({"type":"userFillsByTime","user":")") + kHftAccount + "\"}").status, 422);
  // The position and the money the fills and the payment moved.
  simdjson::dom::parser p4;
  const simdjson::dom::element state =
      p4.parse(rig.info(std::string(R"({"type":"clearinghouseState","user":")") + kHftAccount + "\"}").body);
  const simdjson::dom::element pos = state["assetPositions"].at(0)["position"];
  EXPECT_EQ(hft_string(pos, "coin"), "BTC");
  EXPECT_EQ(e8(hft_string(pos, "szi")), 300'000);
  EXPECT_EQ(e8(hft_string(pos, "entryPx")), bid);
  EXPECT_NE(hft_string(state["marginSummary"], "accountValue"), "<none>");
  simdjson::dom::parser p5;
  const simdjson::dom::element usdc =
      p5.parse(rig.info(std::string(R"({"type":"spotClearinghouseState","user":")") + kHftAccount + "\"}").body)
          ["balances"].at(0);
  const int64_t fees = rig.fake.fills()[0].fee + rig.fake.fills()[1].fee;
  EXPECT_EQ(e8(hft_string(usdc, "total")), e8("100000") - fees - 150'000'000);
  // A later subscriber's snapshot has the held-back fill.
  HftStream late = rig.stream();
  late.ask(std::string(R"({"method":"subscribe","subscription":{"type":"userFills","user":")") + kHftAccount + "\"}}");
  const std::vector<HftMsg> snap = late.drain();
  ASSERT_EQ(snap.size(), 1u);
  simdjson::dom::parser p6;
  EXPECT_EQ(simdjson::dom::array(p6.parse(snap[0].data)["fills"]).size(), 2u);
}

// Posts over the stream: an action's reply and an info answer in the post envelope under the
// post's id, a malformed post an error frame; the connection that posts is the trade one,
// the one holding user channels the private one, and dropping a role ends only its own.
TEST(HyperliquidFakeAccount, PostsAndRoles) {
  HftAccountRig rig;
  HftStream md = rig.stream(), trade = rig.stream(), priv = rig.stream();
  md.ask(hft_sub("subscribe", "bbo", "BTC"));
  EXPECT_EQ(md.drain().size(), 1u);  // the bbo at once
  priv.ask(std::string(R"({"method":"subscribe","subscription":{"type":"orderUpdates","user":")") + kHftAccount + "\"}}");
  const auto [bid, ask] = rig.touch("", 0);
  const HftSigner agent(kHftKeyOne);
  const std::string body = agent.sign(*hft_orders({{kHftBtc, 5, true, "Gtc", bid, 100'000, 5}}), rig.nonce());
  const HftMsg acted = trade.ask(R"({"method":"post","id":17,"request":{"type":"action","payload":)" + body + "}}");
  ASSERT_EQ(acted.channel, "post") << acted.raw;
  simdjson::dom::parser p;
  const simdjson::dom::element d = p.parse(acted.data);
  EXPECT_EQ(uint64_t(d["id"]), 17u);
  EXPECT_EQ(hft_string(d["response"], "type"), "action");
  EXPECT_EQ(hft_string(d["response"]["payload"], "status"), "ok");
  const uint64_t oid = d["response"]["payload"]["response"]["data"]["statuses"].at(0)["resting"]["oid"];
  const HftMsg repeated = trade.ask(R"({"method":"post","id":18,"request":{"type":"action","payload":)" + body + "}}");
  EXPECT_NE(repeated.data.find("Invalid nonce: duplicate nonce"), std::string::npos) << repeated.raw;
  const HftMsg asked = trade.ask(std::string(R"({"method":"post","id":19,"request":{"type":"info","payload":)") +
                                 R"({"type":"frontendOpenOrders","user":")" + kHftAccount + "\"}}}");
  simdjson::dom::parser p2;
  const simdjson::dom::element a = p2.parse(asked.data);
  EXPECT_EQ(uint64_t(a["id"]), 19u);
  EXPECT_EQ(hft_string(a["response"], "type"), "info");
  EXPECT_EQ(hft_string(a["response"]["payload"], "type"), "frontendOpenOrders");
  EXPECT_EQ(uint64_t(a["response"]["payload"]["data"].at(0)["oid"]), oid);
  const HftMsg bad = trade.ask(R"({"method":"post","request":{"type":"action"}})");
  EXPECT_EQ(bad.channel, "error") << bad.raw;
  const HftMsg unknown = trade.ask(R"({"method":"post","id":20,"request":{"type":"info","payload":{"type":"nope"}}})");
  EXPECT_NE(unknown.data.find("\"type\":\"error\""), std::string::npos) << unknown.raw;
  ASSERT_EQ(priv.drain().size(), 1u);

  std::map<quovix::test::HyperliquidLinkRole, std::size_t> roles;
  for (const auto& c : rig.fake.stream_connections()) ++roles[c.role];
  EXPECT_EQ(roles, (std::map<quovix::test::HyperliquidLinkRole, std::size_t>{
                       {quovix::test::HyperliquidLinkRole::Md, 1},
                       {quovix::test::HyperliquidLinkRole::Private, 1},
                       {quovix::test::HyperliquidLinkRole::Trade, 1}}));
  rig.fake.drop_links(quovix::test::HyperliquidLinkRole::Private, quovix::test::HyperliquidDrop::Close);
  EXPECT_TRUE(priv.client.wait_end());
  EXPECT_TRUE(priv.client.saw_close_frame());
  rig.fake.drop_links(quovix::test::HyperliquidLinkRole::Trade, quovix::test::HyperliquidDrop::Cut);
  EXPECT_TRUE(trade.client.wait_end());
  EXPECT_FALSE(trade.client.saw_close_frame());
  EXPECT_EQ(rig.fake.open_links(), 1u);
  EXPECT_EQ(md.drain().size(), 0u) << "the md connection is still served";
}

}  // namespace
