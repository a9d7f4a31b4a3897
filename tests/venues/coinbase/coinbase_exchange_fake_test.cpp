// The loopback Coinbase Exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter. The time and product requests
// must answer the published shapes; signatures must match an HMAC computed apart from the
// fake (python3's hmac module gave the goldens) and a bad key, passphrase, timestamp or
// signature must be refused; a subscribe must be confirmed and open with the whole book, and
// the updates must keep a client's copy equal to what a fresh subscription shows; trade ids
// must count up by one until a skip is asked for, and the heartbeats must name the latest;
// each fault must land where it says.

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/coinbase_exchange_fake.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_rig.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::CoinbaseExchangeFake;
using quovix::test::CoinbaseExFakeOptions;
using quovix::test::e8;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::HttpReply;

const std::string kCbxtBtc = "BTC-USD";

// One rig is one running fake plus the means to talk to it. get() goes through the rig's blocking
// HTTP client and feed() opens a new WebSocket connection on each call, so a test can drive the
// fake directly through the fake member and check the result from a client's side.
struct CbxtRig : quovix::test::FakeRig<CoinbaseExchangeFake, CoinbaseExFakeOptions> {
  explicit CbxtRig(bool tls_on, const std::function<void(CoinbaseExFakeOptions&)>& set = {})
      : FakeRig(tls_on, [&](CoinbaseExFakeOptions& o) {
          // These defaults are written before the caller's set runs, so a test can override either
          // one. With no heartbeats on a timer, a heartbeat the test sends itself works as an end
          // marker: once it is read, the frames of the steps made before it have been read too.
          o.heartbeat_interval_ms = 0;  // a test that wants them says so
          o.trade_every = 1;
          // The default argument is an empty std::function, which tests as false; calling it would
          // throw std::bad_function_call.
          if (set) set(o);
        }) {}
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  std::unique_ptr<WsTestClient> feed(const std::string& target = "/") const {
    return std::make_unique<WsTestClient>(port_of(fake.ws_url()), tls, target);
  }
};

std::string cbxt_string(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

// Prices and sizes are whole counts of 1e-8, so levels compare exactly, with no floating point:
// "0.01" becomes 1'000'000.
struct CbxtLevel {
  bool bid = false;
  int64_t price = 0, size = 0;  // 1e-8
};

// One frame read by the published format.
struct CbxtFrame {
  std::string raw, type, product, message, reason, side;
  std::vector<CbxtLevel> levels;  // a snapshot's bids then asks, or an update's changes
  uint64_t trade_id = 0, last_trade_id = 0;
  // Channel name to product ids, as a subscriptions frame lists them. Tests compare the whole map,
  // so an extra channel or a repeated product fails as well as a missing one.
  std::map<std::string, std::vector<std::string>> channels;
};

// Problems are recorded as non-fatal failures and parsing goes on, except for text that is not a
// JSON object, which returns with only raw set. The strings are copied into the frame because the
// parser, which owns the parsed document, is gone when the function returns.
CbxtFrame cbxt_parse(const std::string& text) {
  CbxtFrame f;
  f.raw = text;
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(text).get(e) != simdjson::SUCCESS || !e.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return f;
  }
  // Each JSON name is paired with a pointer to the member it fills. The loop must run before the
  // id checks below, since those read f.type.
  for (const auto& [key, field] :
       {std::pair{"type", &CbxtFrame::type}, std::pair{"product_id", &CbxtFrame::product},
        std::pair{"message", &CbxtFrame::message}, std::pair{"reason", &CbxtFrame::reason},
        std::pair{"side", &CbxtFrame::side}}) {
    f.*field = cbxt_string(e, key);
  }
  // The read stands first in the condition, so an id is stored whenever the frame has one; the
  // type only decides whether its absence is a failure. An id sent as a quoted string is not a
  // uint64 to simdjson and fails for a match.
  EXPECT_TRUE(e["trade_id"].get_uint64().get(f.trade_id) == simdjson::SUCCESS ||
              (f.type != "match" && f.type != "last_match"))
      << text;
  EXPECT_TRUE(e["last_trade_id"].get_uint64().get(f.last_trade_id) == simdjson::SUCCESS ||
              f.type != "heartbeat")
      << text;
  // Snapshot rows are [price, size] and the side comes from the name of the list. Looking the
  // lists up in this order puts the bids first in levels, whatever their order in the text, and
  // cbxt_check_snapshot compares neighbours on that basis.
  for (const char* side : {"bids", "asks"}) {
    simdjson::dom::array list;
    if (e[side].get_array().get(list) != simdjson::SUCCESS) continue;
    for (const simdjson::dom::element l : list) {
      // value() throws when the element is not a string, so a price or size sent as a bare JSON
      // number cannot slip through as a level.
      f.levels.push_back(
          {side[0] == 'b', e8(l.at(0).get_string().value()), e8(l.at(1).get_string().value())});
    }
  }
  simdjson::dom::array list;
  if (e["changes"].get_array().get(list) == simdjson::SUCCESS) {
    // Rows of an update carry the side first, so price and size sit one place further along than
    // in a snapshot. For example ["buy","100.00","0"] becomes a bid at 10'000'000'000 with size 0,
    // which CbxtBook::take treats as a removal.
    for (const simdjson::dom::element l : list) {
      const std::string_view side = l.at(0).get_string().value();
      EXPECT_TRUE(side == "buy" || side == "sell") << text;
      f.levels.push_back(
          {side == "buy", e8(l.at(1).get_string().value()), e8(l.at(2).get_string().value())});
    }
  }
  if (e["channels"].get_array().get(list) == simdjson::SUCCESS) {
    for (const simdjson::dom::element c : list) {
      // The map entry is made before the product list is looked for, so a channel listed without
      // product_ids still shows in channels, with an empty list.
      auto& ids = f.channels[cbxt_string(c, "name")];
      simdjson::dom::array products;
      if (c["product_ids"].get_array().get(products) != simdjson::SUCCESS) continue;
      for (const simdjson::dom::element id : products) ids.emplace_back(id.get_string().value());
    }
  }
  return f;
}

// A client's copy of one book.
struct CbxtBook {
  // The two maps sort in opposite directions so that begin() is the best price on either side: the
  // highest bid and the lowest ask.
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;
  // Sizes are absolute, not differences: a size replaces what stood at that price and 0 removes
  // the level. A snapshot is therefore taken into an empty book; taken into a used one, it would
  // leave behind any level it does not name. Frames without levels change nothing.
  void take(const CbxtFrame& f) {
    for (const CbxtLevel& l : f.levels) {
      if (l.bid) {
        // The casts give both arms of the conditional the type void and drop the count that erase
        // returns.
        l.size == 0 ? void(bids.erase(l.price)) : void(bids[l.price] = l.size);
      } else {
        l.size == 0 ? void(asks.erase(l.price)) : void(asks[l.price] = l.size);
      }
    }
  }
  bool operator==(const CbxtBook& o) const { return bids == o.bids && asks == o.asks; }
};

// Frames of one connection, read until one meets done (it included); empty when the wait
// ran out first.
std::vector<CbxtFrame> cbxt_until(WsTestClient& c,
                                  const std::function<bool(const CbxtFrame&)>& done,
                                  int timeout_ms = 5000) {
  // The timeout runs anew for each frame, so it limits the silence between frames and not the
  // length of the whole wait. When it runs out the frames read so far are dropped, and a caller's
  // loop over the result runs zero times; the recorded failure is what marks the test.
  std::vector<CbxtFrame> out;
  while (std::optional<std::string> text = c.next(timeout_ms)) {
    out.push_back(cbxt_parse(*text));
    if (done(out.back())) return out;
  }
  ADD_FAILURE() << "no frame ended the wait after " << out.size() << " frames";
  return {};
}

// The frames that came before the wanted one are returned too, and they are gone from the
// connection, so a caller that keeps a book must apply them from this result.
std::vector<CbxtFrame> cbxt_type(WsTestClient& c, const std::string& type) {
  return cbxt_until(c, [&](const CbxtFrame& f) { return f.type == type; });
}

// A request's answer: frames up to its subscriptions or error frame.
std::vector<CbxtFrame> cbxt_ask(WsTestClient& c, const std::string& request) {
  // Frames that were still waiting on the connection come ahead of the answer in the result. Tests
  // that expect a size of 1 thereby also check that nothing arrived before the answer.
  EXPECT_TRUE(c.send_text(request));
  return cbxt_until(
      c, [](const CbxtFrame& f) { return f.type == "subscriptions" || f.type == "error"; });
}

std::string cbxt_sub(const std::string& type, const std::vector<std::string>& channels,
                     const std::string& extra = {}) {
  // The channel names are quoted and joined by commas, as in "level2","heartbeat". The extra text
  // goes in just before the closing brace, so it must bring its own leading comma, as cbxt_auth
  // does.
  std::string list;
  for (const std::string& c : channels) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return "{\"type\":\"" + type + "\",\"product_ids\":[\"BTC-USD\"],\"channels\":[" + list + "]" +
         extra + "}";
}

// The members a signed subscribe carries, with what to sign over.
std::string cbxt_auth(const std::string& ts,
                      const std::string& key = quovix::test::kCoinbaseExFakeKey,
                      const std::string& pass = quovix::test::kCoinbaseExFakePassphrase,
                      const std::string& over = "GET/users/self/verify") {
  // The first three characters are taken as the method and the rest as the path, so over must
  // begin with a three-letter method: "GET/time" splits into "GET" and "/time". The body signed is
  // empty.
  const std::string sig = quovix::test::coinbase_ex_fake_sign(
      quovix::test::kCoinbaseExFakeSecret, ts, over.substr(0, 3), over.substr(3), "");
  return ",\"signature\":\"" + sig + "\",\"key\":\"" + key + "\",\"passphrase\":\"" + pass +
         "\",\"timestamp\":\"" + ts + "\"";
}

// The division drops the milliseconds, so the stamp can lag the clock by up to 999 ms on top of
// the shift. A test near the edge of the time window has to allow for that.
std::string cbxt_now_s(int64_t shift_ms = 0) {
  return std::to_string((quovix::test::fake_wall_ms() + shift_ms) / 1000);
}

// A snapshot: bids falling then asks rising, on the tick, none empty, not crossed.
void cbxt_check_snapshot(const CbxtFrame& f) {
  // A fatal assertion leaves only this helper; the calling test carries on with its next line.
  ASSERT_EQ(f.type, "snapshot") << f.raw;
  EXPECT_EQ(f.product, kCbxtBtc);
  std::size_t bids = 0, asks = 0;
  for (std::size_t i = 0; i < f.levels.size(); ++i) {
    const CbxtLevel& l = f.levels[i];
    (l.bid ? bids : asks) += 1;
    // Only neighbours on the same side are compared, which skips the step from the last bid to the
    // first ask. The comparisons are strict, so a price listed twice fails as well.
    if (i > 0 && f.levels[i - 1].bid == l.bid) {
      EXPECT_TRUE(l.bid ? l.price < f.levels[i - 1].price : l.price > f.levels[i - 1].price)
          << f.raw;
    }
    // A tick of 0.01 is 1'000'000 units of 1e-8. A price of 42000.01 is 4'200'001'000'000 and
    // leaves 0, while 42000.015 would leave 500'000.
    EXPECT_EQ(l.price % 1'000'000, 0) << "off the 0.01 tick: " << f.raw;
    EXPECT_GT(l.size, 0) << f.raw;
  }
  EXPECT_EQ(bids, 5u) << f.raw;
  EXPECT_EQ(asks, 5u) << f.raw;
  CbxtBook b;
  b.take(f);
  EXPECT_LT(b.bids.begin()->first, b.asks.begin()->first) << f.raw;
}

// The parameter is the TLS switch that each test hands to its rig, so the same checks run over a
// plain and an encrypted link.
class CoinbaseExFakeBoth : public ::testing::TestWithParam<bool> {};

// ---- REST and signatures ------------------------------------------------------------------

TEST_P(CoinbaseExFakeBoth, TimeAndProductsAnswerThePublishedShape) {
  CbxtRig rig(GetParam(), [](CoinbaseExFakeOptions& o) { o.clock_offset_ms = 4000; });
  simdjson::dom::parser p;
  // The local clock is read on both sides of the request, so the fake's time, less its 4000 ms
  // offset, must fall between the two readings. That needs no guess at how long the request took.
  const int64_t before = quovix::test::fake_wall_ms();
  HttpReply r = rig.get("/time");
  const int64_t after = quovix::test::fake_wall_ms();
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  simdjson::dom::element e = p.parse(r.body);
  double epoch = 0;
  ASSERT_EQ(e["epoch"].get_double().get(epoch), simdjson::SUCCESS) << "a number: " << r.body;
  // epoch is in seconds with a fraction, and a double may hold a value slightly under the written
  // one. Adding 0.5 rounds to the nearest millisecond where plain truncation could lose one, and
  // the iso text is then compared for that same millisecond.
  const auto ms = static_cast<int64_t>(epoch * 1000 + 0.5);
  EXPECT_GE(ms - 4000, before);
  EXPECT_LE(ms - 4000, after);
  EXPECT_EQ(cbxt_string(e, "iso"), quovix::test::fake_rfc3339(ms * 1'000'000, 3)) << r.body;

  r = rig.get("/products/BTC-USD");
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  e = p.parse(r.body);
  const std::map<std::string, std::string> texts = {{"id", "BTC-USD"},
                                                    {"base_currency", "BTC"},
                                                    {"quote_currency", "USD"},
                                                    {"quote_increment", "0.01"},
                                                    {"base_increment", "0.00000001"},
                                                    {"base_min_size", "0.00000001"},
                                                    {"min_market_funds", "1"},
                                                    {"status", "online"}};
  for (const auto& [key, value] : texts) EXPECT_EQ(cbxt_string(e, key.c_str()), value) << key;
  for (const char* flag : {"trading_disabled", "cancel_only", "limit_only", "post_only"}) {
    // Starting from true makes a missing flag fail both checks, because get() leaves v alone on an
    // error.
    bool v = true;
    EXPECT_EQ(e[flag].get_bool().get(v), simdjson::SUCCESS) << flag << " is not a literal";
    EXPECT_FALSE(v) << flag;
  }

  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // An unknown product and an unknown path are both 404, while a known path asked with the wrong
  // method is 405. Each refusal must still carry a JSON message.
  for (const Case& k : {Case{"GET", "/products/ETH-EUR", 404}, Case{"GET", "/nowhere", 404},
                        Case{"POST", "/time", 405}}) {
    r = rig.http->perform(k.method, k.target, "", "");
    EXPECT_EQ(r.status, k.status) << k.target << r.body;
    EXPECT_NE(cbxt_string(p.parse(r.body), "message"), "<none>") << r.body;
  }
  EXPECT_EQ(rig.fake.count_calls("GET", "/products/BTC-USD"), 1u);
}

TEST(CoinbaseExFakeSign, SignaturesMatchAnIndependentHmac) {
  // base64 of HMAC-SHA256 under base64-decoded kCoinbaseExFakeSecret, from python3's hmac.
  struct Golden {
    // Between them the rows cover a timestamp with a fraction, a request with a body, and the path
    // that a signed subscribe is signed over.
    const char *ts, *method, *target, *body, *sig;
  };
  for (const Golden& g : {Golden{"1704164645.678", "GET", "/time", "",
                                 "FpX0clGV7M754oiLR2ePx5AqOoraL4HRZOGwuTzgDb8="},
                          Golden{"1704164645", "POST", "/orders", "{\"size\":\"1\"}",
                                 "IRQ3kZDlQHcpxAkCxNRGfy2RK/tcbsPv8cgiCwWl/zQ="},
                          Golden{"1704164645", "GET", "/users/self/verify", "",
                                 "kKF9wBLudnQMVv1FxHYkaWEDP5YAcoPZUlavZAlHIAU="}}) {
    EXPECT_EQ(quovix::test::coinbase_ex_fake_sign(quovix::test::kCoinbaseExFakeSecret, g.ts,
                                                  g.method, g.target, g.body),
              g.sig)
        << g.target;
  }
  // Not base64: nothing to sign with.
  EXPECT_EQ(quovix::test::coinbase_ex_fake_sign("not base64!", "1", "GET", "/time", ""), "");
  // These are legal base64 characters, but six of them without padding; the length is not a
  // multiple of four, so this secret is turned down like the one above.
  EXPECT_EQ(quovix::test::coinbase_ex_fake_sign("bG9vcA", "1", "GET", "/time", ""), "");
}

TEST_P(CoinbaseExFakeBoth, SignedRequestsPassOnlyWithTheRightKeyTimeAndSignature) {
  CbxtRig rig(GetParam());
  simdjson::dom::parser p;
  // Adding 1000 and cutting the first digit keeps leading zeros in the milliseconds: 7 ms gives
  // "1007" and then "007". The result has ten digits, a point and three more, and the case that
  // signs another path relies on those 14 characters.
  const auto now_ts = [](int64_t shift_ms) {
    const int64_t ms = quovix::test::fake_wall_ms() + shift_ms;
    return std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  };
  HttpReply r = rig.get("/time", quovix::test::coinbase_ex_fake_headers(now_ts(0), "GET", "/time"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rig.fake.signs().verified, 1u);

  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit;  // of the good header lines
    int64_t shift_ms;
    const char* message;
  };
  // from must occur in the header lines: find would otherwise return npos, and replace throws
  // std::out_of_range for that position.
  const auto replace = [](std::string h, const std::string& from, const std::string& to) {
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  // Each case spoils one thing in headers that would otherwise pass, so the message names the
  // check that caught it. The last one puts an extra character in front of the signature.
  const std::vector<Case> cases = {
      {"another key", [&](std::string h) { return replace(h, "cbxfake-key", "other-key"); }, 0,
       "Invalid API Key"},
      {"another passphrase", [&](std::string h) { return replace(h, "cbxfake-pass", "x"); }, 0,
       "Invalid Passphrase"},
      // Clear of the 30 s window by more than a request takes on a loaded machine.
      {"40 s old", [](std::string h) { return h; }, -40000, "request timestamp expired"},
      {"40 s ahead", [](std::string h) { return h; }, 40000, "request timestamp expired"},
      {"another path signed",
       [&](std::string h) {
         // "TIMESTAMP: " is 11 characters long and the stamp after it 14, as in "1704164645.678".
         // Reusing the stamp leaves the path as the only thing that differs from a good request.
         const std::string ts = h.substr(h.find("TIMESTAMP: ") + 11, 14);
         return quovix::test::coinbase_ex_fake_headers(ts, "GET", "/products/BTC-USD");
       },
       0, "invalid signature"},
      {"a signature cut", [&](std::string h) { return replace(h, "SIGN: ", "SIGN: A"); }, 0,
       "invalid signature"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string headers =
        k.edit(quovix::test::coinbase_ex_fake_headers(now_ts(k.shift_ms), "GET", "/time"));
    r = rig.get("/time", headers);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(cbxt_string(p.parse(r.body), "message"), k.message) << r.body;
  }
  // The one good request at the top is still the only verified one, and each refusal was counted
  // once.
  const quovix::test::CoinbaseExFakeSigns s = rig.fake.signs();
  EXPECT_EQ(s.verified, 1u);
  EXPECT_EQ(s.refused, cases.size());
  // Well within the window is fine.
  r = rig.get("/time", quovix::test::coinbase_ex_fake_headers(now_ts(-20000), "GET", "/time"));
  EXPECT_EQ(r.status, 200) << r.body;
}

// ---- the feed -----------------------------------------------------------------------------

TEST_P(CoinbaseExFakeBoth, SubscribeIsConfirmedThenTheSnapshotAndUpdatesKeepTheBook) {
  CbxtRig rig(GetParam());
  const auto a = rig.feed();
  ASSERT_TRUE(a->upgraded()) << a->status_line();
  std::vector<CbxtFrame> frames =
      cbxt_ask(*a, cbxt_sub("subscribe", {"level2_batch", "matches", "heartbeat"}));
  ASSERT_EQ(frames.size(), 1u);
  const std::map<std::string, std::vector<std::string>> held = {
      {"level2_batch", {kCbxtBtc}}, {"matches", {kCbxtBtc}}, {"heartbeat", {kCbxtBtc}}};
  EXPECT_EQ(frames[0].channels, held) << frames[0].raw;
  frames = cbxt_type(*a, "snapshot");
  ASSERT_EQ(frames.size(), 1u) << "the snapshot follows the confirmation";
  cbxt_check_snapshot(frames[0]);
  CbxtBook copy;
  copy.take(frames[0]);

  // Updates and trades; no trade has happened yet, so no last_match came.
  uint64_t last_trade = 0;
  std::size_t updates = 0;
  // The steps run before anything is read; their frames wait on the connection until the loop
  // below takes them, with the heartbeat sent last to end it.
  for (int i = 0; i < 30; ++i) rig.fake.step();
  rig.fake.send_heartbeats();
  for (const CbxtFrame& f : cbxt_type(*a, "heartbeat")) {
    if (f.type == "l2update") {
      EXPECT_FALSE(f.levels.empty()) << f.raw;
      copy.take(f);
      ++updates;
    } else if (f.type == "match") {
      // last_trade starts at 0, so this also requires the first trade of a new fake to have id 1.
      EXPECT_EQ(f.trade_id, last_trade + 1) << f.raw;
      EXPECT_TRUE(f.side == "buy" || f.side == "sell") << f.raw;
      last_trade = f.trade_id;
    } else if (f.type == "heartbeat") {
      EXPECT_EQ(f.last_trade_id, last_trade) << "the heartbeat names the latest trade";
    } else {
      ADD_FAILURE() << f.raw;
    }
  }
  // With trade_every at 1, thirty steps must bring at least thirty trades. Both checks are lower
  // bounds, so a step is free to make more than one.
  EXPECT_GT(updates, 10u);
  EXPECT_GE(last_trade, 30u);
  EXPECT_EQ(rig.fake.last_trade_id(kCbxtBtc), last_trade);

  // A second client's fresh snapshot equals the first one's copy, and its matches open with
  // the latest trade.
  const auto b = rig.feed();
  frames = cbxt_ask(*b, cbxt_sub("subscribe", {"matches", "level2_batch"}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].channels.size(), 2u) << frames[0].raw;
  // In the order the request named the channels.
  frames = cbxt_type(*b, "snapshot");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "last_match") << frames[0].raw;
  EXPECT_EQ(frames[0].trade_id, last_trade);
  CbxtBook fresh;
  // The last_match frame has no levels and leaves the book as it is, so the whole result can be
  // passed through take(). No step ran since the first client's last update, which is what makes
  // the two books comparable.
  for (const CbxtFrame& f : frames) fresh.take(f);
  EXPECT_TRUE(fresh == copy) << "the updates lost a level";

  EXPECT_EQ(rig.fake.snapshots_sent(), 2u);
  EXPECT_EQ(
      rig.fake.count_calls("WS", "subscribe",
                           {"channels=level2_batch,matches,heartbeat", "product_ids=BTC-USD"}),
      1u);

  // Unsubscribing the depth leaves the rest; the confirmation says so.
  frames = cbxt_ask(*a, cbxt_sub("unsubscribe", {"level2_batch"}));
  ASSERT_EQ(frames.size(), 1u);
  const std::map<std::string, std::vector<std::string>> left = {{"matches", {kCbxtBtc}},
                                                                {"heartbeat", {kCbxtBtc}}};
  EXPECT_EQ(frames[0].channels, left) << frames[0].raw;
  // The count covers both connections: matches and heartbeat on the first, matches and
  // level2_batch on the second.
  EXPECT_EQ(rig.fake.open_channels(), 4u);
}

TEST_P(CoinbaseExFakeBoth, Level2NeedsASubscriptionSignedNow) {
  CbxtRig rig(GetParam());
  const auto c = rig.feed();
  struct Case {
    const char* what;
    std::string extra;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unsigned", "", "level2 channel requires authentication"},
      {"another key", cbxt_auth(cbxt_now_s(), "other-key"), "Invalid API Key"},
      {"another passphrase", cbxt_auth(cbxt_now_s(), quovix::test::kCoinbaseExFakeKey, "x"),
       "Invalid Passphrase"},
      {"40 s old", cbxt_auth(cbxt_now_s(-40000)), "request timestamp expired"},
      {"signed over REST's prehash",
       cbxt_auth(cbxt_now_s(), quovix::test::kCoinbaseExFakeKey,
                 quovix::test::kCoinbaseExFakePassphrase, "GET/time"),
       "invalid signature"},
  };
  // The refusals all go over one connection, and the good subscribe after the loop uses it too, so
  // a refusal must not spoil the link. heartbeat rides along in each request to show that a
  // refusal covers the whole request and not just level2.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<CbxtFrame> frames =
        cbxt_ask(*c, cbxt_sub("subscribe", {"level2", "heartbeat"}, k.extra));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, "error") << frames[0].raw;
    EXPECT_EQ(frames[0].reason, k.reason) << frames[0].raw;
    EXPECT_EQ(rig.fake.open_channels(), 0u) << "a refused subscribe holds nothing";
  }
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe"), cases.size());
  EXPECT_EQ(rig.fake.calls().back().status, 401);

  std::vector<CbxtFrame> frames =
      cbxt_ask(*c, cbxt_sub("subscribe", {"level2", "heartbeat"}, cbxt_auth(cbxt_now_s())));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, "subscriptions") << frames[0].raw;
  EXPECT_EQ(frames[0].channels.count("level2"), 1u) << frames[0].raw;
  frames = cbxt_type(*c, "snapshot");
  ASSERT_EQ(frames.size(), 1u);
  cbxt_check_snapshot(frames[0]);
  EXPECT_EQ(rig.fake.signs().verified, 1u);
  // Of the five refused requests four carried a signature, and the accepted one makes five again,
  // which is why the count equals cases.size().
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"signed=1"}), cases.size());
}

TEST_P(CoinbaseExFakeBoth, ASkippedTradeIdShowsAsAGapAndAResubscribeGetsAFreshSnapshot) {
  CbxtRig rig(GetParam());
  const auto c = rig.feed();
  ASSERT_EQ(cbxt_ask(*c, cbxt_sub("subscribe", {"level2_batch", "matches", "heartbeat"})).size(),
            1u);
  CbxtBook copy;
  for (const CbxtFrame& f : cbxt_type(*c, "snapshot")) copy.take(f);
  // Applies the updates in a batch and returns the trade id of its last frame. That is the match
  // itself when the batch comes from a wait for "match", and 0 when the wait brought nothing.
  const auto keep = [&](const std::vector<CbxtFrame>& frames) {
    for (const CbxtFrame& f : frames) {
      if (f.type == "l2update") copy.take(f);
    }
    return frames.empty() ? uint64_t{0} : frames.back().trade_id;
  };
  rig.fake.step();
  uint64_t before = keep(cbxt_type(*c, "match"));
  // Every trade of this step in before the skip is asked for.
  while (before != rig.fake.last_trade_id(kCbxtBtc)) before = keep(cbxt_type(*c, "match"));
  std::vector<CbxtFrame> frames;

  // A product the fake does not have is refused and must not count as a skip; trades_skipped() is
  // still 1 at the end.
  EXPECT_FALSE(rig.fake.skip_trade("ETH-EUR"));
  ASSERT_TRUE(rig.fake.skip_trade(kCbxtBtc));
  rig.fake.step();
  rig.fake.step();
  rig.fake.send_heartbeats();
  std::vector<uint64_t> ids;
  uint64_t named = 0;
  for (const CbxtFrame& f : cbxt_type(*c, "heartbeat")) {
    if (f.type == "match") ids.push_back(f.trade_id);
    if (f.type == "l2update") copy.take(f);
    // Each frame overwrites this, and frames other than the heartbeat set it to 0. The heartbeat
    // ends the batch, so its value is the one that stays.
    named = f.last_trade_id;
  }
  ASSERT_FALSE(ids.empty());
  // If the last trade seen was 7, the skip uses up 8 and the next match carries 9. From there on
  // the ids run without a gap again.
  EXPECT_EQ(ids.front(), before + 2) << "trade " << before + 1 << " was never sent";
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EXPECT_EQ(named, rig.fake.last_trade_id(kCbxtBtc));
  EXPECT_EQ(rig.fake.trades_skipped(), 1u);

  // The venue's answer to a gap: the depth unsubscribed and subscribed again, which brings a
  // fresh snapshot equal to the book the updates kept.
  frames = cbxt_ask(*c, cbxt_sub("unsubscribe", {"level2_batch"}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].channels.count("level2_batch"), 0u) << frames[0].raw;
  frames = cbxt_ask(*c, cbxt_sub("subscribe", {"level2_batch"}));
  ASSERT_EQ(frames.size(), 1u);
  // The confirmation lists what the connection now holds, not what was just asked for: matches and
  // heartbeat were never dropped.
  EXPECT_EQ(frames[0].channels.size(), 3u) << frames[0].raw;
  frames = cbxt_type(*c, "snapshot");
  ASSERT_EQ(frames.size(), 1u);
  CbxtBook fresh;
  fresh.take(frames[0]);
  EXPECT_TRUE(fresh == copy);
  EXPECT_EQ(rig.fake.snapshots_sent(), 2u);
}

TEST_P(CoinbaseExFakeBoth, BadRequestsChangeNothingAndFaultsLandWhereTheySay) {
  CbxtRig rig(GetParam(), [](CoinbaseExFakeOptions& o) { o.heartbeat_interval_ms = 50; });
  // The path decides whether the upgrade is accepted, and a query string after "/" does not get in
  // the way.
  EXPECT_FALSE(rig.feed("/users")->upgraded());
  const auto c = rig.feed("/?x=1");
  ASSERT_TRUE(c->upgraded());
  struct Case {
    std::string text;
    const char* reason;
    int status;
  };
  // The refusal is set up before the loop, yet the two earlier cases that also name matches get
  // their own reasons. A request that is bad in itself does not use up the fault.
  rig.fake.fail_subscribe(1, "matches", "slow down");
  const std::vector<Case> cases = {
      {"[1,2]", "not a JSON object", 400},
      {"{\"type\":\"ping\"}", "unknown message type", 400},
      {cbxt_sub("subscribe", {"ticker"}), "ticker is not a valid channel", 400},
      {"{\"type\":\"subscribe\",\"product_ids\":[\"ETH-EUR\"],\"channels\":[\"matches\"]}",
       "ETH-EUR is not a valid product", 400},
      {"{\"type\":\"subscribe\",\"channels\":[\"matches\"]}", "No product ids provided", 400},
      {cbxt_sub("subscribe", {"heartbeat", "matches"}), "slow down", 429},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::vector<CbxtFrame> frames = cbxt_ask(*c, k.text);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, "error") << frames[0].raw;
    EXPECT_EQ(frames[0].reason, k.reason) << frames[0].raw;
    // An error frame carries no status, so the code is read from the fake's own record of the
    // call.
    EXPECT_EQ(rig.fake.calls().back().status, k.status);
    EXPECT_EQ(rig.fake.open_channels(), 0u);
  }
  // The refusal was used up; a channel given as an object counts its own products.
  std::vector<CbxtFrame> frames =
      cbxt_ask(*c,
               "{\"type\":\"subscribe\",\"channels\":[{\"name\":\"heartbeat\",\"product_ids\":"
               "[\"BTC-USD\"]},\"matches\"],\"product_ids\":[\"BTC-USD\"]}");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, "subscriptions") << frames[0].raw;
  EXPECT_EQ(rig.fake.open_channels(), 2u);
  // Heartbeats come by themselves at their interval.
  frames = cbxt_type(*c, "heartbeat");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().product, kCbxtBtc);

  EXPECT_EQ(rig.fake.send_error("Failed to subscribe", "scripted"), 1u);
  frames = cbxt_type(*c, "error");
  // Heartbeats run on a 50 ms timer here and may come in ahead of the error, so only the last
  // frame is looked at, not the number of frames.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().reason, "scripted");

  // Drops: a close frame, then a cut without one.
  rig.fake.drop_links(quovix::test::CoinbaseExDrop::Close);
  EXPECT_TRUE(c->wait_end());
  EXPECT_TRUE(c->saw_close_frame());
  // The first link has ended, so the cut needs a new one. The two endings differ only in whether a
  // close frame was seen before the stream stopped.
  const auto d = rig.feed();
  ASSERT_EQ(cbxt_ask(*d, cbxt_sub("subscribe", {"matches"})).size(), 1u);
  rig.fake.drop_links(quovix::test::CoinbaseExDrop::Cut);
  EXPECT_TRUE(d->wait_end());
  EXPECT_FALSE(d->saw_close_frame());
  EXPECT_EQ(rig.fake.open_links(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CoinbaseExFakeBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // The names become the test suffixes, so a failure reads as Plain or
                           // Tls instead of a bare index.
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
