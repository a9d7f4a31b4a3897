// The USD-M loopback exchange checked with the test's own clients: a blocking WebSocket
// reader (plain or TLS OpenSSL over a socket) and BlockingHttp, never the adapter. The book
// it streams must sync under the documented futures depth rules, a skipped diff must break
// exactly one pu link, signed endpoints must check key and HMAC, and faults must land.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <simdjson.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/ed25519_test_key.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/tls_test_util.hpp"
#include "support/usdm_fake.hpp"
#include "support/ws_test_client.hpp"
#include "support/ws_test_frames.hpp"

namespace {

using quovix::test::FakeReply;
using quovix::test::UsdmFake;
using quovix::test::UsdmFakeOptions;
using quovix::venues::BlockingHttp;
using quovix::venues::BlockingHttpOptions;
using quovix::venues::HttpReply;

constexpr int kWaitMs = 5000;

using StreamClient = quovix::test::WsTestClient;
using quovix::test::e8;
using quovix::test::port_of;

struct Diff {
  std::string stream;
  std::string event;
  std::string symbol;
  uint64_t U = 0, u = 0, pu = 0;
  std::vector<std::pair<int64_t, int64_t>> bids, asks;
  int64_t best_bid = 0, best_ask = 0;  // bookTicker
};

Diff parse_frame(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(text);
  Diff d;
  d.stream = std::string(std::string_view(root["stream"]));
  const simdjson::dom::element data = root["data"];
  d.event = std::string(std::string_view(data["e"]));
  d.symbol = std::string(std::string_view(data["s"]));
  if (d.event == "depthUpdate") {
    d.U = uint64_t(data["U"]);
    d.u = uint64_t(data["u"]);
    d.pu = uint64_t(data["pu"]);
    for (const auto side : {"b", "a"}) {
      for (const simdjson::dom::element lv : simdjson::dom::array(data[side])) {
        (side[0] == 'b' ? d.bids : d.asks)
            .emplace_back(e8(std::string_view(lv.at(0))), e8(std::string_view(lv.at(1))));
      }
    }
  } else if (d.event == "bookTicker") {
    d.u = uint64_t(data["u"]);
    d.best_bid = e8(std::string_view(data["b"]));
    d.best_ask = e8(std::string_view(data["a"]));
  }
  return d;
}

// A local book kept by the documented USD-M rules.
struct LocalBook {
  uint64_t last_id = 0;  // the snapshot's lastUpdateId
  uint64_t prev_u = 0;
  bool synced = false;  // the first diff was taken
  bool broken = false;
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;

  void load(const std::string& body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(body);
    last_id = uint64_t(root["lastUpdateId"]);
    bids.clear();
    asks.clear();
    for (const simdjson::dom::element lv : simdjson::dom::array(root["bids"])) {
      bids[e8(std::string_view(lv.at(0)))] = e8(std::string_view(lv.at(1)));
    }
    for (const simdjson::dom::element lv : simdjson::dom::array(root["asks"])) {
      asks[e8(std::string_view(lv.at(0)))] = e8(std::string_view(lv.at(1)));
    }
    synced = false;
    broken = false;
  }
  // false: the diff broke the sequence (a resync is due).
  bool apply(const Diff& d) {
    if (d.u < last_id) return true;  // older than the snapshot
    if (!synced) {
      if (!(d.U <= last_id && d.u >= last_id)) return !(broken = true);
      synced = true;
    } else if (d.pu != prev_u) {
      return !(broken = true);
    }
    prev_u = d.u;
    for (const auto& [p, q] : d.bids)
      q == 0 ? static_cast<void>(bids.erase(p)) : static_cast<void>(bids[p] = q);
    for (const auto& [p, q] : d.asks)
      q == 0 ? static_cast<void>(asks.erase(p)) : static_cast<void>(asks[p] = q);
    return true;
  }
};

std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

UsdmFakeOptions options(const std::function<void(UsdmFakeOptions&)>& set) {
  UsdmFakeOptions o;
  set(o);
  return o;
}

struct Rig {
  explicit Rig(bool tls) : fake(options([tls](UsdmFakeOptions& o) { o.tls = tls; })) {
    BlockingHttpOptions o;
    if (tls) o.ca_file = dir.write("ca.pem", UsdmFake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  quovix::test::TempDir dir;
  UsdmFake fake;
  std::optional<BlockingHttp> http;
};

class UsdmFakeSync : public ::testing::TestWithParam<bool> {};

// Diffs sent before and after the snapshot: the ones older than lastUpdateId are dropped,
// the first kept one straddles it, the rest link by pu, and each bookTicker's top matches
// the local book at the same update id.
TEST_P(UsdmFakeSync, SnapshotAndDiffsSyncUnderTheFuturesRule) {
  Rig rig(GetParam());
  StreamClient stream(port_of(rig.fake.ws_url()), GetParam(),
                      "/public/stream?streams=btcusdt@depth@100ms/btcusdt@bookTicker");
  ASSERT_TRUE(stream.upgraded());
  ASSERT_TRUE(rig.fake.wait_stream_connections(1));
  EXPECT_EQ(rig.fake.step(), 1u);
  EXPECT_EQ(rig.fake.step(), 1u);
  const HttpReply snap = rig.get("/fapi/v1/depth?symbol=BTCUSDT&limit=1000");
  ASSERT_EQ(snap.error, "");
  ASSERT_EQ(snap.status, 200);
  LocalBook book;
  book.load(snap.body);
  EXPECT_GT(book.last_id, rig.fake.last_update_id("BTCUSDT"));
  for (int i = 0; i < 30; ++i) rig.fake.step();

  int dropped = 0, applied = 0, tickers = 0;
  for (int i = 0; i < 64; ++i) {  // 32 steps, a diff and a ticker each
    const std::optional<std::string> text = stream.next();
    ASSERT_TRUE(text) << "frame " << i;
    const Diff d = parse_frame(*text);
    EXPECT_EQ(d.symbol, "BTCUSDT");
    if (d.event == "depthUpdate") {
      EXPECT_EQ(d.stream, "btcusdt@depth@100ms");
      if (d.u < book.last_id) {
        ++dropped;
      } else {
        ASSERT_TRUE(book.apply(d))
            << "U " << d.U << " u " << d.u << " pu " << d.pu << " lastUpdateId " << book.last_id;
        ++applied;
      }
    } else {
      ASSERT_EQ(d.event, "bookTicker");
      EXPECT_EQ(d.stream, "btcusdt@bookTicker");
      ++tickers;
      if (!book.synced || d.u != book.prev_u) continue;
      ASSERT_FALSE(book.bids.empty());
      ASSERT_FALSE(book.asks.empty());
      EXPECT_EQ(d.best_bid, book.bids.begin()->first);
      EXPECT_EQ(d.best_ask, book.asks.begin()->first);
      EXPECT_LT(book.bids.begin()->first, book.asks.begin()->first);
    }
  }
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(applied, 30);
  EXPECT_EQ(tickers, 32);
  EXPECT_EQ(rig.fake.diffs_sent(), 32u);
  EXPECT_EQ(book.prev_u, rig.fake.last_update_id("BTCUSDT"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, UsdmFakeSync, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A skipped diff breaks exactly one pu link; a new snapshot syncs again.
TEST(UsdmFake, GapFaultBreaksOneLinkAndASnapshotResyncs) {
  Rig rig(false);
  StreamClient stream(port_of(rig.fake.ws_url()), false,
                      "/public/stream?streams=btcusdt@depth@100ms");
  ASSERT_TRUE(rig.fake.wait_stream_connections(1));
  LocalBook book;
  book.load(rig.get("/fapi/v1/depth?symbol=BTCUSDT&limit=100").body);
  for (int i = 0; i < 3; ++i) rig.fake.step();
  rig.fake.skip_next_diff("BTCUSDT");
  EXPECT_EQ(rig.fake.step(), 0u);
  for (int i = 0; i < 3; ++i) rig.fake.step();
  EXPECT_EQ(rig.fake.diffs_skipped(), 1u);

  std::vector<Diff> diffs;
  for (int i = 0; i < 6; ++i) {
    const std::optional<std::string> text = stream.next();
    ASSERT_TRUE(text);
    diffs.push_back(parse_frame(*text));
  }
  int breaks = 0;
  for (std::size_t i = 1; i < diffs.size(); ++i) breaks += diffs[i].pu != diffs[i - 1].u ? 1 : 0;
  EXPECT_EQ(breaks, 1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(book.apply(diffs[i]));
  EXPECT_FALSE(book.apply(diffs[3]));
  EXPECT_TRUE(book.broken);

  book.load(rig.get("/fapi/v1/depth?symbol=BTCUSDT&limit=100").body);
  rig.fake.step();
  const std::optional<std::string> text = stream.next();
  ASSERT_TRUE(text);
  EXPECT_TRUE(book.apply(parse_frame(*text)));
  EXPECT_TRUE(book.synced);
}

// Routing: /market carries aggTrade and markPrice, /public neither.
TEST(UsdmFake, MarketStreamsCarryTradesAndMarkPrices) {
  Rig rig(false);
  const uint16_t port = port_of(rig.fake.ws_url());
  StreamClient market(port, false, "/market/stream?streams=ethusdt@aggTrade/ethusdt@markPrice@1s");
  StreamClient pub(port, false, "/public/stream?streams=ethusdt@markPrice@1s/ethusdt@bookTicker");
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  EXPECT_EQ(rig.fake.send_mark_prices(), 1u);
  rig.fake.step();  // the first step also trades
  std::map<std::string, int> events;
  std::string mark_text;
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> text = market.next();
    ASSERT_TRUE(text);
    const Diff d = parse_frame(*text);
    ++events[d.event + " " + d.stream];
    if (d.event == "markPriceUpdate") mark_text = *text;
  }
  EXPECT_EQ(events["markPriceUpdate ethusdt@markPrice@1s"], 1);
  {
    // Eight decimals, the index a tick (0.01) under the mark, near the 3,000.00 start.
    simdjson::dom::parser parser;
    const simdjson::dom::element data = parser.parse(mark_text)["data"];
    const std::string_view mark(data["p"]);
    ASSERT_EQ(mark.size() - mark.find('.'), 9u) << mark;
    EXPECT_EQ(e8(mark) - e8(std::string_view(data["i"])), 1'000'000);
    EXPECT_LE(std::abs(e8(mark) - 300'000'000'000), 10'000'000) << mark;
    EXPECT_GT(int64_t(data["T"]), int64_t(data["E"]));
  }
  EXPECT_EQ(events["aggTrade ethusdt@aggTrade"], 1);
  const std::optional<std::string> text = pub.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_frame(*text).event, "bookTicker");
  const auto conns = rig.fake.stream_connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[0].target.starts_with("/market/stream?streams=ethusdt@aggTrade"));
}

class UsdmFakeDrop : public ::testing::TestWithParam<bool> {};

// Every stream connection ends without a close frame; a new one carries on the sequence.
TEST_P(UsdmFakeDrop, DropEndsEveryStreamWithoutACloseFrame) {
  Rig rig(false);
  const uint16_t port = port_of(rig.fake.ws_url());
  const std::string target = "/public/stream?streams=btcusdt@depth@100ms";
  StreamClient a(port, false, target);
  StreamClient b(port, false, "/market/stream?streams=btcusdt@aggTrade");
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  rig.fake.step();
  ASSERT_TRUE(a.next());
  rig.fake.drop_streams(GetParam());
  EXPECT_TRUE(a.wait_end());
  EXPECT_TRUE(b.wait_end());
  EXPECT_FALSE(a.saw_close_frame());
  EXPECT_FALSE(b.saw_close_frame());
  const uint64_t before = rig.fake.last_update_id("BTCUSDT");
  StreamClient again(port, false, target);
  ASSERT_TRUE(rig.fake.wait_stream_connections(3));
  EXPECT_EQ(rig.fake.step(), 1u);
  const std::optional<std::string> text = again.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_frame(*text).pu, before);
}

INSTANTIATE_TEST_SUITE_P(CloseAndReset, UsdmFakeDrop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reset" : "Close"; });

// Signed requests: the right key and HMAC pass, each fault gets Binance's code and text.
TEST(UsdmFake, SignedRequestsCheckKeyAndSignature) {
  Rig rig(false);
  const std::string key = "X-MBX-APIKEY: usdm-test-key\r\n";
  const std::string query = "recvWindow=5000&timestamp=" + std::to_string(now_ms());
  struct Case {
    const char* name;
    std::string headers;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"good", key,
       "/fapi/v1/positionSide/dual?" + query + "&signature=" + hmac_hex("usdm-test-secret", query),
       200, "{\"dualSidePosition\":false}"},
      {"wrong secret", key,
       "/fapi/v1/positionSide/dual?" + query + "&signature=" + hmac_hex("other", query), 400,
       "{\"code\":-1022,\"msg\":\"Signature for this request is not valid.\"}"},
      {"no key", "",
       "/fapi/v1/multiAssetsMargin?" + query + "&signature=" + hmac_hex("usdm-test-secret", query),
       401, "{\"code\":-2014,\"msg\":\"API-key format invalid.\"}"},
      {"wrong key", "X-MBX-APIKEY: someone-else\r\n",
       "/fapi/v3/balance?" + query + "&signature=" + hmac_hex("usdm-test-secret", query), 401,
       "{\"code\":-2015,\"msg\":\"Invalid API-key, IP, or permissions for action.\"}"},
      {"no signature", key, "/fapi/v3/balance?" + query, 400,
       "{\"code\":-1102,\"msg\":\"Mandatory parameter 'signature' was not sent, was empty/null, or "
       "malformed.\"}"},
      {"stale", key,
       "/fapi/v3/balance?recvWindow=3000&timestamp=1700000000000&signature=" +
           hmac_hex("usdm-test-secret", "recvWindow=3000&timestamp=1700000000000"),
       400,
       "{\"code\":-1021,\"msg\":\"Timestamp for this request is outside of the recvWindow.\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = rig.get(c.target, c.headers);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The published example: the HMAC of the one-way switch for "usdm-test-secret", which the
// fake accepts (timestamps unchecked) and which changes the position mode.
TEST(UsdmFake, PositionModeSwitchWithTheKnownSignature) {
  quovix::test::UsdmFakeAccount account;
  account.dual_side_position = true;
  UsdmFake fake(options([&](UsdmFakeOptions& o) {
    o.account = account;
    o.check_timestamps = false;
  }));
  const std::string query = "dualSidePosition=false&recvWindow=3000&timestamp=1700000000000";
  const std::string sig = hmac_hex("usdm-test-secret", query);
  ASSERT_EQ(sig, "37f82a602f40890d3a2d8e1ffd4ff18f2079a459aba2bb165a4084f862cb0ea6");
  const BlockingHttp http(fake.rest_url(), {});
  const HttpReply r =
      http.perform("POST", "/fapi/v1/positionSide/dual?" + query + "&signature=" + sig,
                   "X-MBX-APIKEY: usdm-test-key\r\n", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":200,\"msg\":\"success\"}");
  EXPECT_FALSE(fake.account().dual_side_position);
  // Asking again for the mode it is in is refused, as on the venue.
  const HttpReply again =
      http.perform("POST", "/fapi/v1/positionSide/dual?" + query + "&signature=" + sig,
                   "X-MBX-APIKEY: usdm-test-key\r\n", "");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"code\":-4059,\"msg\":\"No need to change position side.\"}");
}

// Reference data as published, and scripted replies for the next n requests of a path.
TEST(UsdmFake, ExchangeInfoAndScriptedReplies) {
  Rig rig(false);
  rig.fake.fail_next("GET", "/fapi/v1/exchangeInfo", 2,
                     UsdmFake::error_reply(429, -1003, "Too many requests.", 7));
  const HttpReply first = rig.get("/fapi/v1/exchangeInfo");
  EXPECT_EQ(first.status, 429);
  ASSERT_NE(first.header("Retry-After"), nullptr);
  EXPECT_EQ(*first.header("Retry-After"), "7");
  EXPECT_EQ(rig.get("/fapi/v1/exchangeInfo").status, 429);
  const HttpReply info = rig.get("/fapi/v1/exchangeInfo");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(rig.fake.count_requests("GET", "/fapi/v1/exchangeInfo"), 3u);

  simdjson::dom::parser parser;
  const simdjson::dom::element root = parser.parse(info.body);
  std::map<std::string, int64_t> limits;
  for (const simdjson::dom::element r : simdjson::dom::array(root["rateLimits"])) {
    limits[std::string(std::string_view(r["rateLimitType"])) + " " +
           std::string(std::string_view(r["interval"])) + " " +
           std::to_string(int64_t(r["intervalNum"]))] = int64_t(r["limit"]);
  }
  EXPECT_EQ(limits["REQUEST_WEIGHT MINUTE 1"], 2400);
  EXPECT_EQ(limits["ORDERS MINUTE 1"], 1200);
  EXPECT_EQ(limits["ORDERS SECOND 10"], 300);
  const simdjson::dom::element btc = simdjson::dom::array(root["symbols"]).at(0);
  EXPECT_EQ(std::string_view(btc["symbol"]), "BTCUSDT");
  EXPECT_EQ(std::string_view(btc["contractType"]), "PERPETUAL");
  EXPECT_EQ(std::string_view(btc["status"]), "TRADING");
  std::map<std::string, std::string> filters;
  for (const simdjson::dom::element f : simdjson::dom::array(btc["filters"])) {
    const std::string type{std::string_view(f["filterType"])};
    if (type == "PRICE_FILTER") filters[type] = std::string(std::string_view(f["tickSize"]));
    if (type == "LOT_SIZE") filters[type] = std::string(std::string_view(f["stepSize"]));
    if (type == "MIN_NOTIONAL") filters[type] = std::string(std::string_view(f["notional"]));
  }
  EXPECT_EQ(filters["PRICE_FILTER"], "0.10");
  EXPECT_EQ(filters["LOT_SIZE"], "0.001");
  EXPECT_EQ(filters["MIN_NOTIONAL"], "100");

  const HttpReply funding = rig.get("/fapi/v1/fundingInfo");
  EXPECT_NE(funding.body.find("\"symbol\":\"ETHUSDT\""), std::string::npos);
  EXPECT_NE(funding.body.find("\"fundingIntervalHours\":8"), std::string::npos);
  // A delayed reply outlasts a short client deadline; the one after it is prompt.
  rig.fake.delay_next("GET", "/fapi/v1/time", 1, 5000);
  BlockingHttpOptions hasty;
  hasty.timeout_ms = 100;
  hasty.slack_ms = 0;
  EXPECT_NE(BlockingHttp(rig.fake.rest_url(), hasty).perform("GET", "/fapi/v1/time", "", "").error,
            "");
  const HttpReply time = rig.get("/fapi/v1/time");
  EXPECT_EQ(time.error, "");
  EXPECT_TRUE(time.body.starts_with("{\"serverTime\":")) << time.body;
  EXPECT_EQ(rig.get("/fapi/v1/depth?symbol=XRPUSDT&limit=5").body,
            "{\"code\":-1121,\"msg\":\"Invalid symbol.\"}");
}

// The pump steps on its own; stopping it stops the feed.
TEST(UsdmFake, PumpFeedsUntilStopped) {
  UsdmFake fake(options([](UsdmFakeOptions& o) { o.pump_interval_ms = 5; }));
  StreamClient stream(port_of(fake.ws_url()), false, "/public/stream?streams=ethusdt@depth");
  ASSERT_TRUE(fake.wait_stream_connections(1));
  uint64_t prev = 0;
  for (int i = 0; i < 5; ++i) {
    const std::optional<std::string> text = stream.next();
    ASSERT_TRUE(text);
    const Diff d = parse_frame(*text);
    if (prev != 0) {
      EXPECT_EQ(d.pu, prev);
    }
    prev = d.u;
  }
  fake.stop_pump();
  const uint64_t sent = fake.diffs_sent();
  EXPECT_GE(sent, 5u);
  EXPECT_EQ(fake.step(), 1u);
  EXPECT_EQ(fake.diffs_sent(), sent + 1);
}

// ---- trading -------------------------------------------------------------------------

// The Ed25519 key whose seed is the bytes 0..31.
constexpr unsigned char kSeedBytes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
struct SeedKey : quovix::test::Ed25519Key {
  SeedKey() : Ed25519Key(kSeedBytes) {}
  std::string sign(const std::string& text) const { return sign_base64(text); }
};

std::string url_encoded(const std::string& s) {
  std::string out;
  char buf[4];
  for (const char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

constexpr const char* kKeyHeader = "X-MBX-APIKEY: usdm-test-key\r\n";

struct TradeRig {
  explicit TradeRig(bool tls = false,
                    const std::function<void(UsdmFakeOptions&)>& more = nullptr)
      : fake(options([&](UsdmFakeOptions& o) {
          o.tls = tls;
          o.ed25519_public_pem = seed.public_pem();
          o.account.positions = {{"BTCUSDT", "BOTH", "0", "0.0"}, {"ETHUSDT", "BOTH", "0", "0.0"}};
          if (more) more(o);
        })),
        tls_(tls) {
    BlockingHttpOptions o;
    if (tls) o.ca_file = dir.write("ca.pem", UsdmFake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }
  // A signed request: HMAC of the secret, or Ed25519 of the seed key.
  HttpReply rest(const std::string& method, const std::string& path, const std::string& params,
                 bool ed25519 = false) const {
    const std::string query = (params.empty() ? "" : params + "&") +
                              "recvWindow=5000&timestamp=" + std::to_string(now_ms());
    const std::string sig =
        ed25519 ? url_encoded(seed.sign(query)) : hmac_hex("usdm-test-secret", query);
    return http->perform(method, path + "?" + query + "&signature=" + sig, kKeyHeader, "");
  }
  std::string listen_key() const {
    const HttpReply r = http->perform("POST", "/fapi/v1/listenKey", kKeyHeader, "");
    simdjson::dom::parser parser;
    return std::string(std::string_view(parser.parse(r.body)["listenKey"]));
  }
  std::unique_ptr<StreamClient> connect(const std::string& target) const {
    return std::make_unique<StreamClient>(port_of(fake.ws_url()), tls_, target);
  }
  std::unique_ptr<StreamClient> user() const { return connect("/private/ws/" + listen_key()); }
  // A WebSocket API connection logged on with the seed key.
  std::unique_ptr<StreamClient> api() const {
    auto c = connect("/ws-fapi/v1");
    const std::string payload =
        "apiKey=usdm-test-key&recvWindow=5000&timestamp=" + std::to_string(now_ms());
    c->send_text(R"({"id":"logon","method":"session.logon","params":{"apiKey":"usdm-test-key",)"
                 R"("recvWindow":5000,"timestamp":)" +
                 payload.substr(payload.rfind('=') + 1) + R"(,"signature":")" + seed.sign(payload) +
                 "\"}}");
    const std::optional<std::string> reply = c->next();
    EXPECT_TRUE(reply && reply->find("\"status\":200") != std::string::npos) << reply.value_or("");
    return c;
  }
  SeedKey seed;
  quovix::test::TempDir dir;
  UsdmFake fake;
  std::optional<BlockingHttp> http;

 private:
  bool tls_ = false;
};

// The first text frame holding every part, within a bounded number of frames.
std::optional<std::string> frame_with(StreamClient& c, const std::vector<std::string>& parts) {
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> text = c.next();
    if (!text) return std::nullopt;
    bool all = true;
    for (const std::string& p : parts) all &= text->find(p) != std::string::npos;
    if (all) return text;
  }
  return std::nullopt;
}

std::vector<std::string> client_ids(const std::string& open_orders) {
  simdjson::dom::parser parser;
  std::vector<std::string> out;
  for (const simdjson::dom::element o : simdjson::dom::array(parser.parse(open_orders))) {
    out.emplace_back(std::string_view(o["clientOrderId"]));
  }
  return out;
}

const std::string kBuyBtc =
    "newClientOrderId=qv000000000001&price=49000.0&quantity=0.005&side=BUY&symbol=BTCUSDT&"
    "timeInForce=GTC&type=LIMIT";

// The published logon example: seed bytes 0..31 over the logon's parameters. The fake checks
// the Ed25519 signature of session.logon and of REST requests; only a logged-on session may
// send unsigned orders.
TEST(UsdmFakeTrading, LogonChecksTheEd25519Signature) {
  SeedKey seed;
  const std::string payload = "apiKey=usdm-test-key&recvWindow=3000&timestamp=1700000000000";
  ASSERT_EQ(seed.sign(payload),
            "AyhbHG5QPYcLN3uMzlj8JyK6EIYCsN3kMZz1jUVS+OEWRCRhO5S9BAwFJjuyk8CdcLevYEyMMB57gICwufFmDQ"
            "==");
  TradeRig rig(false, [](UsdmFakeOptions& o) { o.check_timestamps = false; });
  const auto logon = [&](const std::string& key, const std::string& sig) {
    return R"({"id":"logon","method":"session.logon","params":{"apiKey":")" + key +
           R"(","recvWindow":3000,"timestamp":1700000000000,"signature":")" + sig + "\"}}";
  };
  const std::string unsigned_order =
      R"({"id":"nqv000000000001","method":"order.place","params":{"newClientOrderId":)"
      R"("qv000000000001","price":49000.0,"quantity":0.003,"side":"BUY","symbol":"BTCUSDT",)"
      R"("timeInForce":"GTC","timestamp":1700000000000,"type":"LIMIT"}})";
  struct Case {
    const char* name;
    std::string request;
    std::string reply_part;
    bool orders_unsigned;
  } cases[] = {
      {"good", logon("usdm-test-key", seed.sign(payload)),
       R"("status":200,"result":{"apiKey":"usdm-test-key")", true},
      {"another text's signature", logon("usdm-test-key", seed.sign(payload + "0")),
       R"("error":{"code":-1022,"msg":"Signature for this request is not valid."})", false},
      {"another key", logon("someone", seed.sign(payload)), R"("status":401,"error":{"code":-2015)",
       false},
      {"HMAC", logon("usdm-test-key", hmac_hex("usdm-test-secret", payload)),
       R"("error":{"code":-4056,)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = rig.connect("/ws-fapi/v1");
    ASSERT_TRUE(api->upgraded());
    ASSERT_TRUE(api->send_text(c.request));
    const std::optional<std::string> reply = api->next();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(c.reply_part), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"("rateLimits":[{"rateLimitType":"REQUEST_WEIGHT")"), std::string::npos);
    api->send_text(unsigned_order);
    const std::optional<std::string> order = api->next();
    ASSERT_TRUE(order);
    if (c.orders_unsigned) {
      EXPECT_NE(order->find(R"("id":"nqv000000000001","status":200,"result":{"orderId":)"),
                std::string::npos)
          << *order;
      EXPECT_NE(order->find(R"("rateLimitType":"ORDERS")"), std::string::npos) << *order;
      rig.fake.fill("BTCUSDT");  // the next case may place the same client id again
    } else {
      EXPECT_NE(order->find(R"("error":{"code":-2014,"msg":"API-key format invalid."})"),
                std::string::npos)
          << *order;
    }
  }
  EXPECT_EQ(rig.fake.count_calls("WS", "session.logon"), 4u);
  EXPECT_EQ(rig.fake.count_calls("WS", "order.place", {"symbol=BTCUSDT", "price=49000.0"}), 4u);

  // REST takes an Ed25519 signature (URL-encoded base64) as well as an HMAC.
  EXPECT_EQ(rig.rest("GET", "/fapi/v1/openOrders", "", true).status, 200);
  const std::string query = "recvWindow=3000&timestamp=1700000000000";
  const HttpReply bad = rig.http->perform(
      "GET", "/fapi/v1/openOrders?" + query + "&signature=" + url_encoded(seed.sign(query + "1")),
      kKeyHeader, "");
  EXPECT_EQ(bad.body, "{\"code\":-1022,\"msg\":\"Signature for this request is not valid.\"}");
}

class UsdmFakeOrders : public ::testing::TestWithParam<bool> {};

// An order over REST and one over the WebSocket API rest in openOrders and are announced on
// the user stream; a modify keeps orderId and client id, a cancel takes the order out.
TEST_P(UsdmFakeOrders, RestAndWsApiOrdersRestInOpenOrders) {
  TradeRig rig(GetParam());
  auto user = rig.user();
  ASSERT_TRUE(user->upgraded());
  auto api = rig.api();

  const HttpReply placed = rig.rest("POST", "/fapi/v1/order", kBuyBtc);
  ASSERT_EQ(placed.status, 200) << placed.body;
  simdjson::dom::parser parser;
  const int64_t rest_id = int64_t(parser.parse(placed.body)["orderId"]);
  EXPECT_NE(placed.body.find(R"("status":"NEW","clientOrderId":"qv000000000001")"),
            std::string::npos);

  api->send_text(R"({"id":"nqv000000000002","method":"order.place","params":{)"
                 R"("newClientOrderId":"qv000000000002","price":"3100.00","quantity":"0.010",)"
                 R"("side":"SELL","symbol":"ETHUSDT","timeInForce":"GTX","timestamp":)" +
                 std::to_string(now_ms()) + R"(,"type":"LIMIT"}})");
  const std::optional<std::string> ws_placed = api->next();
  ASSERT_TRUE(ws_placed);
  EXPECT_NE(ws_placed->find(R"("id":"nqv000000000002","status":200)"), std::string::npos)
      << *ws_placed;
  const int64_t ws_id = int64_t(parser.parse(*ws_placed)["result"]["orderId"]);
  EXPECT_EQ(ws_id, rest_id + 1);

  HttpReply open = rig.rest("GET", "/fapi/v1/openOrders", "");
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(client_ids(open.body), (std::vector<std::string>{"qv000000000001", "qv000000000002"}));
  EXPECT_TRUE(frame_with(*user, {R"("x":"NEW")", R"("c":"qv000000000001")"}));
  EXPECT_TRUE(frame_with(*user, {R"("x":"NEW")", R"("c":"qv000000000002")", R"("f":"GTX")"}));

  api->send_text(R"({"id":"rqv000000000003","method":"order.modify","params":{)"
                 R"("origClientOrderId":"qv000000000001","price":49010.0,"quantity":0.004,)"
                 R"("side":"BUY","symbol":"BTCUSDT","timestamp":)" +
                 std::to_string(now_ms()) + "}}");
  const std::optional<std::string> modified = api->next();
  ASSERT_TRUE(modified);
  const simdjson::dom::element m = parser.parse(*modified)["result"];
  EXPECT_EQ(int64_t(m["orderId"]), rest_id);
  EXPECT_EQ(std::string_view(m["clientOrderId"]), "qv000000000001");
  EXPECT_EQ(std::string_view(m["price"]), "49010.00");
  EXPECT_EQ(std::string_view(m["origQty"]), "0.004");
  EXPECT_TRUE(frame_with(*user, {R"("x":"AMENDMENT")", R"("p":"49010.00")"}));

  const HttpReply canceled =
      rig.rest("DELETE", "/fapi/v1/order", "orderId=" + std::to_string(ws_id) + "&symbol=ETHUSDT");
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_NE(canceled.body.find(R"("status":"CANCELED")"), std::string::npos);
  EXPECT_TRUE(frame_with(*user, {R"("x":"CANCELED")", R"("c":"qv000000000002")"}));
  open = rig.rest("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT");
  EXPECT_EQ(client_ids(open.body), (std::vector<std::string>{"qv000000000001"}));
  EXPECT_EQ(client_ids(rig.rest("GET", "/fapi/v1/openOrders", "symbol=ETHUSDT").body).size(), 0u);
  // A canceled order is still found by its id.
  const HttpReply queried =
      rig.rest("GET", "/fapi/v1/order", "orderId=" + std::to_string(ws_id) + "&symbol=ETHUSDT");
  EXPECT_NE(queried.body.find(R"("clientOrderId":"qv000000000002")"), std::string::npos);
  EXPECT_NE(queried.body.find(R"("status":"CANCELED")"), std::string::npos);

  EXPECT_EQ(rig.fake.count_calls("POST", "/fapi/v1/order", {"symbol=BTCUSDT"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("WS", "order.place"), 1u);
  EXPECT_EQ(rig.fake.count_calls("WS", "order.modify", {"price=49010.0"}), 1u);
  EXPECT_EQ(rig.fake.logged_on_sessions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, UsdmFakeOrders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// fill() executes the resting order at its price as a maker: userTrades, the user stream,
// the BOTH position and the wallet move together; userTrades answers the replay's queries.
TEST(UsdmFakeTrading, AFillShowsInUserTradesAndTheStream) {
  TradeRig rig;
  auto user = rig.user();
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order", kBuyBtc, true).status, 200);
  const quovix::test::UsdmFakeTrade first = rig.fake.fill("BTCUSDT", "0.002");
  const quovix::test::UsdmFakeTrade second = rig.fake.fill();
  ASSERT_GT(first.id, 0);
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(second.qty, 300'000);  // the rest, 0.003
  EXPECT_EQ(rig.fake.fill().id, 0);  // nothing left open

  const std::string t1 = "\"t\":" + std::to_string(first.id);
  EXPECT_TRUE(frame_with(*user, {R"("x":"TRADE","X":"PARTIALLY_FILLED")", R"("l":"0.002")",
                                 R"("z":"0.002")", R"("L":"49000.00")", t1, R"("m":true)",
                                 R"("N":"USDT","n":"0.01960000")"}));
  EXPECT_TRUE(frame_with(*user, {R"("e":"ACCOUNT_UPDATE")", R"("m":"ORDER")",
                                 R"("pa":"0.00200000")", R"("ps":"BOTH")"}));
  EXPECT_TRUE(frame_with(*user, {R"("X":"FILLED")", R"("z":"0.005")"}));
  EXPECT_TRUE(frame_with(*user, {R"("pa":"0.00500000","ep":"49000.00000000")"}));

  const auto ids = [&](const std::string& params) {
    const HttpReply r = rig.rest("GET", "/fapi/v1/userTrades", params);
    std::vector<int64_t> out;
    if (r.status != 200) return std::vector<int64_t>{-r.status};
    simdjson::dom::parser parser;
    for (const simdjson::dom::element t : simdjson::dom::array(parser.parse(r.body))) {
      out.push_back(int64_t(t["id"]));
    }
    return out;
  };
  const std::string later = std::to_string(now_ms() + 60'000);
  struct Case {
    std::string params;
    std::vector<int64_t> ids;
  } cases[] = {
      {"limit=1000&symbol=BTCUSDT", {first.id, second.id}},
      {"fromId=" + std::to_string(second.id) + "&limit=1000&symbol=BTCUSDT", {second.id}},
      {"limit=1000&startTime=" + std::to_string(now_ms() - 60'000) + "&symbol=BTCUSDT",
       {first.id, second.id}},
      {"limit=1&startTime=" + std::to_string(now_ms() - 60'000) + "&symbol=BTCUSDT", {first.id}},
      {"limit=1&symbol=BTCUSDT", {second.id}},
      {"limit=1000&startTime=" + later + "&symbol=BTCUSDT", {}},
      {"endTime=" + std::to_string(now_ms() - 60'000) + "&limit=1000&symbol=BTCUSDT", {}},
      {"limit=1000&symbol=ETHUSDT", {}},
      {"fromId=1&startTime=1&symbol=BTCUSDT", {-400}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.params), c.ids) << c.params;

  const HttpReply trades = rig.rest("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT");
  simdjson::dom::parser parser;
  const simdjson::dom::element row = simdjson::dom::array(parser.parse(trades.body)).at(0);
  EXPECT_EQ(std::string_view(row["qty"]), "0.002");
  EXPECT_EQ(std::string_view(row["price"]), "49000.00");
  EXPECT_EQ(std::string_view(row["commission"]), "0.01960000");
  EXPECT_EQ(std::string_view(row["commissionAsset"]), "USDT");
  EXPECT_TRUE(bool(row["buyer"]));
  EXPECT_TRUE(bool(row["maker"]));
  EXPECT_EQ(int64_t(row["orderId"]), first.order_id);

  const HttpReply risk = rig.rest("GET", "/fapi/v3/positionRisk", "symbol=BTCUSDT");
  EXPECT_NE(risk.body.find(R"("positionSide":"BOTH","positionAmt":"0.00500000")"),
            std::string::npos)
      << risk.body;
  // 0.0196 + 0.0294 commission off the 1,000 USDT wallet.
  EXPECT_NE(rig.rest("GET", "/fapi/v3/balance", "").body.find(R"("balance":"999.95100000")"),
            std::string::npos);
  EXPECT_EQ(client_ids(rig.rest("GET", "/fapi/v1/openOrders", "").body).size(), 0u);
}

// A funding payment is an income row and an ACCOUNT_UPDATE of reason FUNDING_FEE (balance
// only); income answers the replay's queries by type and time.
TEST(UsdmFakeTrading, FundingShowsInIncomeAndTheStream) {
  TradeRig rig;
  auto user = rig.user();
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order", kBuyBtc).status, 200);
  rig.fake.fill();
  const quovix::test::UsdmFakeIncome paid = rig.fake.pay_funding("BTCUSDT", "-0.25");
  const quovix::test::UsdmFakeIncome got = rig.fake.pay_funding("BTCUSDT", "0.1");
  EXPECT_EQ(rig.fake.pay_funding("XRPUSDT", "1").tran_id, 0);
  ASSERT_GT(paid.tran_id, 0);
  EXPECT_GT(got.tran_id, paid.tran_id);
  const auto funding = frame_with(*user, {R"("m":"FUNDING_FEE")"});
  ASSERT_TRUE(funding);
  EXPECT_NE(funding->find(R"("B":[{"a":"USDT","wb":"999.70100000")"), std::string::npos)
      << *funding;
  EXPECT_NE(funding->find(R"("P":[])"), std::string::npos) << *funding;
  EXPECT_TRUE(frame_with(*user, {R"("m":"FUNDING_FEE")", R"("wb":"999.80100000")"}));

  const auto tran_ids = [&](const std::string& params) {
    const HttpReply r = rig.rest("GET", "/fapi/v1/income", params);
    std::vector<int64_t> out;
    simdjson::dom::parser parser;
    for (const simdjson::dom::element t : simdjson::dom::array(parser.parse(r.body))) {
      out.push_back(int64_t(t["tranId"]));
    }
    return out;
  };
  const std::string start = std::to_string(now_ms() - 60'000);
  struct Case {
    std::string params;
    std::vector<int64_t> ids;
  } cases[] = {
      {"incomeType=FUNDING_FEE&limit=1000&startTime=" + start, {paid.tran_id, got.tran_id}},
      {"incomeType=FUNDING_FEE&limit=1000", {paid.tran_id, got.tran_id}},
      {"incomeType=FUNDING_FEE&limit=1&startTime=" + start, {paid.tran_id}},
      {"endTime=" + std::to_string(now_ms() - 30'000) + "&incomeType=FUNDING_FEE&limit=1000" +
           "&startTime=" + start,
       {}},
      {"incomeType=FUNDING_FEE&limit=1000&symbol=ETHUSDT", {}},
      {"incomeType=COMMISSION&limit=1000", {paid.tran_id - 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(tran_ids(c.params), c.ids) << c.params;
  const HttpReply r = rig.rest("GET", "/fapi/v1/income", "incomeType=FUNDING_FEE&limit=1");
  EXPECT_NE(r.body.find(R"("symbol":"BTCUSDT","incomeType":"FUNDING_FEE","income":"-0.25000000",)"
                        R"("asset":"USDT")"),
            std::string::npos)
      << r.body;
}

// countdownCancelAll per symbol: a lapsed symbol's orders are cancelled, another symbol's
// stay; countdownTime 0 disarms.
TEST(UsdmFakeTrading, ACountdownLapseCancelsThatSymbolsOrders) {
  TradeRig rig;
  auto user = rig.user();
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order", kBuyBtc).status, 200);
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order",
                     "newClientOrderId=qv000000000009&price=2900.00&quantity=0.010&side=BUY&"
                     "symbol=ETHUSDT&timeInForce=GTC&type=LIMIT")
                .status,
            200);
  const HttpReply armed =
      rig.rest("POST", "/fapi/v1/countdownCancelAll", "countdownTime=60000&symbol=ETHUSDT");
  EXPECT_EQ(armed.body, R"({"symbol":"ETHUSDT","countdownTime":"60000"})");
  EXPECT_EQ(rig.fake.armed_countdowns(), 1u);
  EXPECT_EQ(
      rig.rest("POST", "/fapi/v1/countdownCancelAll", "countdownTime=0&symbol=ETHUSDT").status,
      200);
  EXPECT_EQ(rig.fake.armed_countdowns(), 0u);
  ASSERT_EQ(
      rig.rest("POST", "/fapi/v1/countdownCancelAll", "countdownTime=50&symbol=BTCUSDT").status,
      200);
  ASSERT_TRUE(quovix::test::eventually(
      [&] { return rig.fake.countdown_lapses("BTCUSDT") == 1; }, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(frame_with(*user, {R"("x":"CANCELED")", R"("c":"qv000000000001")"}));
  EXPECT_EQ(rig.fake.open_orders("BTCUSDT").size(), 0u);
  EXPECT_EQ(rig.fake.open_orders("ETHUSDT").size(), 1u);
  EXPECT_EQ(rig.fake.countdown_lapses("ETHUSDT"), 0u);
  EXPECT_EQ(rig.fake.armed_countdowns(), 0u);
  EXPECT_EQ(rig.fake.count_calls("POST", "/fapi/v1/countdownCancelAll",
                                 {"countdownTime=0", "symbol=ETHUSDT"}),
            1u);
  EXPECT_EQ(rig.rest("POST", "/fapi/v1/countdownCancelAll", "symbol=BTCUSDT").status, 400);
}

// DELETE allOpenOrders cancels one symbol's orders and is in the call log with its symbol.
TEST(UsdmFakeTrading, CancelAllCancelsOneSymbol) {
  TradeRig rig;
  for (const char* id : {"qv00000000000a", "qv00000000000b"}) {
    ASSERT_EQ(rig.rest("POST", "/fapi/v1/order",
                       std::string("newClientOrderId=") + id +
                           "&price=49000.0&quantity=0.005&side=BUY&symbol=BTCUSDT&"
                           "timeInForce=GTC&type=LIMIT")
                  .status,
              200);
  }
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order",
                     "price=3100.00&quantity=0.010&side=SELL&symbol=ETHUSDT&timeInForce=GTC&"
                     "type=LIMIT")
                .status,
            200);
  const HttpReply r = rig.rest("DELETE", "/fapi/v1/allOpenOrders", "symbol=BTCUSDT");
  EXPECT_EQ(r.body, R"({"code":200,"msg":"The operation of cancel all open order is done."})");
  EXPECT_EQ(rig.fake.open_orders("BTCUSDT").size(), 0u);
  EXPECT_EQ(rig.fake.open_orders("ETHUSDT").size(), 1u);
  EXPECT_EQ(rig.rest("DELETE", "/fapi/v1/allOpenOrders", "").status, 400);
  EXPECT_EQ(rig.fake.count_calls("DELETE", "/fapi/v1/allOpenOrders", {"symbol=BTCUSDT"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("DELETE", "/fapi/v1/allOpenOrders"), 2u);
  const std::vector<quovix::test::UsdmFakeCall> calls = rig.fake.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().status, 400);
  EXPECT_EQ(calls.back().params.find("signature"), std::string::npos);
}

// Orders the venue refuses, with its codes.
TEST(UsdmFakeTrading, OrderRefusalsFollowTheVenue) {
  TradeRig rig;
  TradeRig hedge(false, [](UsdmFakeOptions& o) { o.account.dual_side_position = true; });
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order", kBuyBtc).status, 200);
  const std::string top = [&] {
    simdjson::dom::parser parser;
    const HttpReply d = rig.http->perform("GET", "/fapi/v1/depth?symbol=BTCUSDT&limit=5", "", "");
    return std::string(std::string_view(parser.parse(d.body)["asks"].at(0).at(0)));
  }();
  struct Case {
    const char* name;
    const TradeRig* rig;
    std::string method;
    std::string params;
    int code;
  } cases[] = {
      {"hedge-mode account", &hedge, "POST", kBuyBtc, -4061},
      {"positionSide LONG one-way", &rig, "POST", kBuyBtc + "&positionSide=LONG", -4061},
      {"duplicate client id", &rig, "POST", kBuyBtc, -4116},
      {"post-only that takes", &rig, "POST",
       "price=" + top + "&quantity=0.005&side=BUY&symbol=BTCUSDT&timeInForce=GTX&type=LIMIT",
       -5022},
      {"off the tick", &rig, "POST",
       "price=49000.05&quantity=0.005&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT", -4014},
      {"off the step", &rig, "POST",
       "price=49000.0&quantity=0.0051&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT", -1111},
      {"small notional", &rig, "POST",
       "price=49000.0&quantity=0.001&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT", -4164},
      {"reduce-only without a position", &rig, "POST",
       "price=51000.0&quantity=0.005&reduceOnly=true&side=SELL&symbol=BTCUSDT&"
       "timeInForce=GTC&type=LIMIT",
       -2022},
      {"unknown symbol", &rig, "POST",
       "price=1.0&quantity=100&side=BUY&symbol=XRPUSDT&timeInForce=GTC&type=LIMIT", -1121},
      {"cancel of an unknown order", &rig, "DELETE", "orderId=12345&symbol=BTCUSDT", -2011},
      {"modify of an unknown order", &rig, "PUT",
       "orderId=12345&price=1.0&quantity=1&side=BUY&symbol=BTCUSDT", -2011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = c.rig->rest(c.method, "/fapi/v1/order", c.params);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("{\"code\":" + std::to_string(c.code) + ",")) << r.body;
  }
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  // A market order takes the streamed top at once; an ACK reply shows it as accepted.
  const HttpReply market =
      rig.rest("POST", "/fapi/v1/order", "quantity=0.005&side=BUY&symbol=BTCUSDT&type=MARKET");
  EXPECT_NE(market.body.find(R"("status":"FILLED")"), std::string::npos) << market.body;
  const HttpReply ack = rig.rest(
      "POST", "/fapi/v1/order",
      "newOrderRespType=ACK&quantity=0.005&side=SELL&symbol=BTCUSDT&type=MARKET");
  EXPECT_NE(ack.body.find(R"("status":"NEW")"), std::string::npos) << ack.body;
  ASSERT_EQ(rig.fake.trades().size(), 2u);
  EXPECT_FALSE(rig.fake.trades()[0].maker);
  EXPECT_FALSE(rig.fake.trades()[1].buyer);
}

// A modify the venue cannot carry out cancels the order instead: a post-only order moved
// across the book, and a partly filled one cut to its executed quantity.
TEST(UsdmFakeTrading, AnAmendmentThatCannotStandCancelsTheOrder) {
  TradeRig rig;
  const std::string top = [&] {
    simdjson::dom::parser parser;
    const HttpReply d = rig.http->perform("GET", "/fapi/v1/depth?symbol=BTCUSDT&limit=5", "", "");
    return std::string(std::string_view(parser.parse(d.body)["asks"].at(0).at(0)));
  }();
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order",
                     "newClientOrderId=qv000000000011&price=49000.0&quantity=0.005&side=BUY&"
                     "symbol=BTCUSDT&timeInForce=GTX&type=LIMIT")
                .status,
            200);
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order", kBuyBtc).status, 200);
  rig.fake.fill("BTCUSDT", "0.003");  // both rest at 49000.0: the older, post-only one
  ASSERT_EQ(rig.fake.open_orders("BTCUSDT").size(), 2u);
  struct Case {
    const char* name;
    std::string params;
    std::string status;
  } cases[] = {
      {"a GTC order moved across the book stays",
       "origClientOrderId=qv000000000001&price=" + top + "&quantity=0.005&side=BUY&symbol=BTCUSDT",
       "NEW"},
      {"partly filled, cut to its executed quantity",
       "origClientOrderId=qv000000000011&price=49000.0&quantity=0.003&side=BUY&symbol=BTCUSDT",
       "CANCELED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = rig.rest("PUT", "/fapi/v1/order", c.params);
    EXPECT_NE(r.body.find("\"status\":\"" + c.status + "\""), std::string::npos) << r.body;
  }
  ASSERT_EQ(rig.rest("POST", "/fapi/v1/order",
                     "newClientOrderId=qv000000000012&price=49000.0&quantity=0.005&side=BUY&"
                     "symbol=BTCUSDT&timeInForce=GTX&type=LIMIT")
                .status,
            200);
  const HttpReply crossed = rig.rest(
      "PUT", "/fapi/v1/order",
      "origClientOrderId=qv000000000012&price=" + top + "&quantity=0.005&side=BUY&symbol=BTCUSDT");
  EXPECT_NE(crossed.body.find(R"("status":"EXPIRED")"), std::string::npos) << crossed.body;
  EXPECT_EQ(client_ids(rig.rest("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT").body),
            (std::vector<std::string>{"qv000000000001"}));
}

// The private faults touch only their own paths: a dropped user stream or order API ends
// those connections, a blocked one refuses new upgrades with 503 until unblocked, and a
// market-data drop leaves both private links up. An expired key is announced and gone.
TEST(UsdmFakeTrading, PrivateFaultsDropAndBlockTheirPathsOnly) {
  TradeRig rig;
  const std::string key = rig.listen_key();
  auto user = rig.connect("/private/ws/" + key);
  auto api = rig.api();
  auto md = rig.connect("/public/stream?streams=btcusdt@depth@100ms");
  ASSERT_TRUE(rig.fake.wait_stream_connections(3));

  rig.fake.drop_streams(false);
  EXPECT_TRUE(md->wait_end());
  api->send_text(R"({"id":"x1","method":"session.status","params":{}})");
  EXPECT_TRUE(frame_with(*api, {R"("id":"x1","status":400)"}));

  rig.fake.drop_user_stream(true);
  EXPECT_TRUE(user->wait_end());
  auto refused = rig.connect("/private/ws/" + key);
  EXPECT_FALSE(refused->upgraded());
  EXPECT_EQ(refused->status_line(), "HTTP/1.1 503 Service Unavailable");
  api->send_text(R"({"id":"x2","method":"session.status","params":{}})");
  EXPECT_TRUE(frame_with(*api, {R"("id":"x2")"}));

  rig.fake.drop_order_api(true);
  EXPECT_TRUE(api->wait_end());
  EXPECT_FALSE(rig.connect("/ws-fapi/v1")->upgraded());
  rig.fake.unblock_private();
  auto back = rig.connect("/private/ws/" + key);
  ASSERT_TRUE(back->upgraded());
  EXPECT_TRUE(rig.connect("/ws-fapi/v1")->upgraded());
  EXPECT_EQ(rig.listen_key(), key);  // the account's key while it lasts

  rig.fake.expire_listen_key();
  EXPECT_TRUE(frame_with(*back, {R"("e":"listenKeyExpired")", key}));
  EXPECT_EQ(rig.http->perform("PUT", "/fapi/v1/listenKey", kKeyHeader, "").body,
            R"({"code":-1125,"msg":"This listenKey does not exist."})");
  EXPECT_NE(rig.listen_key(), key);
  EXPECT_EQ(rig.http->perform("POST", "/fapi/v1/listenKey", "", "").status, 401);
}

}  // namespace
