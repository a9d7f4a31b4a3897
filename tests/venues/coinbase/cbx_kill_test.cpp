// The Coinbase Exchange venue's cancels of every open order: the blocking kill switch
// against a loopback HTTP server (one signed DELETE /orders?product_id= per product, in
// rounds until a reply names no order, failures reported and the other products still
// tried, never a DELETE without a product), and the cancel-all of a lost user channel with
// its requests caught by the test sender.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/cbx_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::FakeRequest;

constexpr int64_t kCktWallMs = 1'700'000'000'005;
constexpr const char* kCktBtc = "/orders?product_id=BTC-USD";
constexpr const char* kCktEth = "/orders?product_id=ETH-USD";

// A header's value in a request head or a header text; empty when absent.
std::string ckt_header(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::string text = "\r\n" + std::string(head);
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return text.substr(from, text.find("\r\n", from) - from);
}

struct CktOptions {
  bool dry_run = false;
  bool keys = true;
  std::string secret = "c2VjcmV0LWJ5dGVz";  // "secret-bytes"
  bool attach = true;
  bool connected = true;
  bool cancel_on_loss = true;
  int32_t rounds = 3;
  std::string rest_url = "http://127.0.0.1:9";
};

// A venue over BTC-USD and ETH-USD (both subscribed) with fixed clocks.
struct CktRig {
  explicit CktRig(CktOptions o = {}) {
    (void)cbx_add_usd(rings, "BTC-USD", "BTC");
    (void)cbx_add_usd(rings, "ETH-USD", "ETH");
    CoinbaseVenueConfig c = cbx_keyed_config(o.rest_url);
    c.api_secret = o.secret;
    if (!o.keys) {
      c.api_key.clear();
      c.api_secret.clear();
      c.api_passphrase.clear();
    }
    c.dry_run = o.dry_run;
    c.cancel_on_order_channel_loss = o.cancel_on_loss;
    c.cancel_all_rounds = o.rounds;
    c.rest_timeout_ms = 2000;
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return kCktWallMs; },
                               [] { return int64_t{5'000'000'000'000}; });
    if (o.attach) {
      rings.attach(*venue);
      const uint32_t ids[] = {0, 1};
      venue->subscribe(ids, 2);
    }
    cbx_catch_rest(*venue, rest, accepts);
    venue->set_connected_for_test(o.connected);
    (void)drain_log();
  }
  // Attached again to an index that knows only BTC-USD: ETH-USD stays subscribed without
  // a symbol.
  void lose_eth_symbol() {
    (void)partial.insert(0, 0, "BTC-USD");
    venue->attach(&partial, rings.table.get(), &rings.md_w, &rings.ev_w, nullptr);
  }

  void answer(std::size_t i, int status, std::string_view body,
              net::NetError error = net::NetError::none) {
    ASSERT_LT(i, rest.size());
    rest[i].reply(cbx_response(status, body, error));
  }

  quovix::test::VenueRig rings;
  InstrumentIndex partial;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::vector<CbxRest> rest;
  bool accepts = true;
};

// A loopback venue answering each product's DELETEs from its own script in turn (the last
// reply repeats).
struct CktServer {
  CktServer() {
    server.on_request("DELETE", "/orders", [this](const FakeRequest& q) {
      std::lock_guard<std::mutex> lock(mu);
      std::vector<FakeReply>& s = script[q.target];
      std::size_t& n = next[q.target];
      if (s.empty()) return coinbase_fake_reply(404, R"({"message":"unscripted"})");
      const FakeReply r = s[n < s.size() ? n : s.size() - 1];
      ++n;
      return r;
    });
  }
  void on(const std::string& target, std::vector<FakeReply> replies) {
    std::lock_guard<std::mutex> lock(mu);
    script[target] = std::move(replies);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const FakeRequest& q : server.requests()) out.push_back(q.method + " " + q.target);
    return out;
  }

  FakeHttpServer server;
  std::mutex mu;
  std::map<std::string, std::vector<FakeReply>> script;
  std::map<std::string, std::size_t> next;
};

TEST(CbxKill, CancelsEachProductInRoundsUntilNothingIsLeft) {
  CktServer s;
  s.on(kCktBtc, {coinbase_fake_reply(200, R"(["a","b"])"), coinbase_fake_reply(200, "[]")});
  // A single id is one order.
  s.on(kCktEth, {coinbase_fake_reply(200, R"("c")"), coinbase_fake_reply(200, "[]")});
  CktRig rig({.rest_url = s.server.url()});
  EXPECT_TRUE(rig.venue->cancel_all());
  EXPECT_EQ(s.targets(), (std::vector<std::string>{
                             std::string("DELETE ") + kCktBtc, std::string("DELETE ") + kCktBtc,
                             std::string("DELETE ") + kCktEth, std::string("DELETE ") + kCktEth}));
  const std::string lines = drain_log();
  EXPECT_EQ(count_of(lines, "g: kill-switch cancel-all BTC-USD ok (2 orders)"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "g: kill-switch cancel-all ETH-USD ok (1 orders)"), 1u) << lines;

  // Signed as the venue checks it: timestamp, method, target, empty body.
  const FakeRequest q = s.server.requests()[0];
  EXPECT_TRUE(q.body.empty());
  EXPECT_EQ(ckt_header(q.head, "CB-ACCESS-KEY"), "key-1");
  EXPECT_EQ(ckt_header(q.head, "CB-ACCESS-PASSPHRASE"), "pass-1");
  const std::string ts = ckt_header(q.head, "CB-ACCESS-TIMESTAMP");
  EXPECT_EQ(ts, "1700000000.005");
  EXPECT_EQ(ckt_header(q.head, "CB-ACCESS-SIGN"),
            cbx_signature("secret-bytes", ts + "DELETE" + kCktBtc));
}

TEST(CbxKill, AFailedProductFailsTheKillSwitchAndTheOthersAreStillCancelled) {
  struct Case {
    const char* what;
    FakeReply btc;
    const char* line;
  };
  const Case cases[] = {
      {"a 401", coinbase_fake_reply(401, R"({"message":"Unauthorized."})"),
       R"(g: kill-switch cancel-all BTC-USD failed: HTTP 401 {"message":"Unauthorized."})"},
      {"an array with a number", coinbase_fake_reply(200, R"(["a",5])"),
       R"(g: kill-switch cancel-all BTC-USD failed: HTTP 200 ["a",5])"},
      {"a 2xx that is not JSON", coinbase_fake_reply(200, "done"),
       "g: kill-switch cancel-all BTC-USD failed: HTTP 200 done"},
      {"an object", coinbase_fake_reply(200, R"({"message":"odd"})"),
       R"(g: kill-switch cancel-all BTC-USD failed: HTTP 200 {"message":"odd"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CktServer s;
    s.on(kCktBtc, {k.btc});
    s.on(kCktEth, {coinbase_fake_reply(200, R"(["e"])"), coinbase_fake_reply(200, "[]")});
    CktRig rig({.rest_url = s.server.url()});
    EXPECT_FALSE(rig.venue->cancel_all());
    // One request for the failed product; the other one's rounds all the same.
    EXPECT_EQ(s.targets().size(), 3u);
    const std::string lines = drain_log();
    EXPECT_EQ(count_of(lines, k.line), 1u) << lines;
    EXPECT_EQ(count_of(lines, "g: kill-switch cancel-all ETH-USD ok (1 orders)"), 1u) << lines;
  }
}

TEST(CbxKill, AProductStillCancellingAfterItsLastRoundFails) {
  struct Case {
    int32_t rounds;
    std::size_t requests;
  };
  for (const Case k : {Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(k.rounds);
    CktServer s;
    s.on(kCktBtc, {coinbase_fake_reply(200, R"(["a"])")});
    s.on(kCktEth, {coinbase_fake_reply(200, "[]")});
    CktRig rig({.rounds = k.rounds, .rest_url = s.server.url()});
    EXPECT_FALSE(rig.venue->cancel_all());
    std::size_t btc = 0;
    for (const std::string& t : s.targets()) btc += t == std::string("DELETE ") + kCktBtc;
    EXPECT_EQ(btc, k.requests);
    const std::string lines = drain_log();
    EXPECT_EQ(count_of(lines, "g: kill-switch cancel-all BTC-USD: orders still open after " +
                                  std::to_string(k.rounds) + " rounds"),
              1u)
        << lines;
    EXPECT_EQ(count_of(lines, "BTC-USD ok"), 0u);
    EXPECT_EQ(count_of(lines, "g: kill-switch cancel-all ETH-USD ok (0 orders)"), 1u);
  }
}

TEST(CbxKill, AnInstrumentWithoutASymbolIsSkippedNeverCancelledAccountWide) {
  CktServer s;
  s.on(kCktBtc, {coinbase_fake_reply(200, "[]")});
  CktRig rig({.rest_url = s.server.url()});
  rig.lose_eth_symbol();
  (void)drain_log();
  EXPECT_FALSE(rig.venue->cancel_all());
  EXPECT_EQ(s.targets(), std::vector<std::string>{std::string("DELETE ") + kCktBtc});
  const std::string lines = drain_log();
  EXPECT_EQ(count_of(lines, "g: kill-switch cancel-all skips instrument 1: it has no symbol"), 1u)
      << lines;

  // The channel's cancel-all skips it too.
  rig.venue->cancel_all_async();
  ASSERT_EQ(rig.rest.size(), 1u);
  EXPECT_EQ(rig.rest[0].target, kCktBtc);
  EXPECT_EQ(count_of(drain_log(), "g: cancel-all skips instrument 1: it has no symbol"), 1u);
}

TEST(CbxKill, NothingToCancelIsDoneWithoutARequest) {
  struct Case {
    const char* what;
    CktOptions options;
  };
  const Case cases[] = {
      {"a dry run", {.dry_run = true}},
      {"no key", {.keys = false}},
      {"a secret that is not base64", {.secret = "%%%"}},
      {"never attached", {.attach = false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CktServer s;
    CktOptions o = k.options;
    o.rest_url = s.server.url();
    CktRig rig(o);
    EXPECT_TRUE(rig.venue->cancel_all());
    EXPECT_EQ(s.server.request_count(), 0u);
  }
  // Attached but subscribed to nothing.
  CktServer s;
  CktRig rig({.attach = false, .rest_url = s.server.url()});
  rig.rings.attach(*rig.venue);
  EXPECT_TRUE(rig.venue->cancel_all());
  rig.venue->cancel_all_async();
  EXPECT_EQ(s.server.request_count(), 0u);
  EXPECT_TRUE(rig.rest.empty());
}

TEST(CbxKill, TheChannelsCancelAllSendsOneSignedDeletePerProduct) {
  CktRig rig;
  rig.venue->cancel_all_async();
  ASSERT_EQ(rig.rest.size(), 2u);
  EXPECT_EQ(rig.rest[0].method, "DELETE");
  EXPECT_EQ(rig.rest[0].target, kCktBtc);
  EXPECT_EQ(rig.rest[1].target, kCktEth);
  const std::string& h = rig.rest[1].headers;
  EXPECT_EQ(
      ckt_header(h, "CB-ACCESS-SIGN"),
      cbx_signature("secret-bytes", ckt_header(h, "CB-ACCESS-TIMESTAMP") + "DELETE" + kCktEth));
  EXPECT_EQ(ckt_header(h, "Content-Type"), "");

  struct Case {
    const char* what;
    int status;
    const char* body;
    net::NetError error;
    const char* line;  // nullptr: nothing logged, nothing counted
    bool failed;
  };
  const Case cases[] = {
      {"two ids", 200, R"(["a","b"])", net::NetError::none, "g: cancel-all BTC-USD: 2 orders",
       false},
      {"one id", 200, R"("a")", net::NetError::none, "g: cancel-all BTC-USD: 1 orders", false},
      {"none", 200, "[]", net::NetError::none, "g: cancel-all BTC-USD: 0 orders", false},
      {"a 400", 400, R"({"message":"nope"})", net::NetError::none,
       "g: cancel-all BTC-USD failed: status=400 nope", true},
      {"a number among the ids", 200, R"(["a",1])", net::NetError::none,
       "g: cancel-all BTC-USD failed: status=200 ", true},
      {"a time-out", 0, "", net::NetError::timeout, "g: cancel-all BTC-USD failed: status=0 ",
       true},
      {"abandoned by a disconnect", 0, "", net::NetError::canceled, nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    (void)drain_log();
    const uint64_t replies = rig.venue->rest_replies();
    const uint64_t errors = rig.venue->rest_errors();
    rig.answer(0, k.status, k.body, k.error);
    const std::string lines = drain_log();
    if (k.line == nullptr) {
      EXPECT_EQ(lines, "");
      EXPECT_EQ(rig.venue->rest_replies(), replies);
      EXPECT_EQ(rig.venue->rest_errors(), errors);
      continue;
    }
    EXPECT_EQ(count_of(lines, k.line), 1u) << lines;
    EXPECT_EQ(rig.venue->rest_replies(), replies + 1);
    EXPECT_EQ(rig.venue->rest_errors(), errors + (k.failed ? 1 : 0));
  }
  // Nothing is sent again, whatever the replies said.
  EXPECT_EQ(rig.rest.size(), 2u);

  // The venue gone: the reply does nothing.
  CoinbaseExchangeVenue::RestReply reply = std::move(rig.rest[1].reply);
  rig.venue.reset();
  (void)drain_log();
  net::HttpResponse r;
  r.status = 500;
  reply(r);
  EXPECT_EQ(count_of(drain_log(), "cancel-all"), 0u);
}

TEST(CbxKill, TheChannelsCancelAllSendsNothingWithoutEverythingItNeeds) {
  struct Case {
    const char* what;
    CktOptions options;
  };
  const Case cases[] = {
      {"not wanted on a loss", {.cancel_on_loss = false}},
      {"a dry run", {.dry_run = true}},
      {"no key", {.keys = false}},
      {"not connected", {.connected = false}},
      {"never attached", {.attach = false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CktRig rig(k.options);
    rig.venue->cancel_all_async();
    EXPECT_TRUE(rig.rest.empty());
  }
  // A channel that refuses drops the request without a word.
  CktRig rig;
  rig.accepts = false;
  rig.venue->cancel_all_async();
  EXPECT_TRUE(rig.rest.empty());
  EXPECT_EQ(drain_log(), "");
}

}  // namespace
}  // namespace quovix::venues::coinbase
