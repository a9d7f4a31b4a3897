// The blocking kill switch over real HTTP: against the loopback exchange it lists the open
// orders of the subscribed products with signed requests, cancels them in slices of
// cancel_batch in listing order and lists again until nothing is left; against a scripted
// server, its rounds, page cap, refusals and failures; and the cancel-all the user
// channel's loss starts, over the venue's REST channel on a real reactor.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adv_user_rig.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::CoinbaseAdvancedFake;
using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::FakeCall;
using quovix::test::FakeReply;
using quovix::test::FakeRequest;

// Exercises two paths to the same end. The blocking cancel_all runs on a KtVenue that is never
// connected: it returns a result and works in rounds, each listing the open orders, cancelling
// them in slices, and listing again, with an empty listing as the sign of success and three rounds
// as the limit. The asynchronous one runs on KtLoopback's reactor, which the test must pump for
// anything to move. The peer is either the fake exchange, filled through KtAccount, or an HTTP
// server fed with pages and results built by kt_page and kt_results. The tests then check the
// return value, the log and the requests the peer recorded.
constexpr const char* kKtListPath = "/api/v3/brokerage/orders/historical/batch";
constexpr const char* kKtCancelPath = "/api/v3/brokerage/orders/batch_cancel";

// Both websocket addresses are mere fillers, as the venues built from this are never connected;
// rest_url is the one that matters. The name "k" is the prefix of the expected log lines.
AdvancedVenueConfig kt_config(const std::string& rest_url, uint32_t cancel_batch) {
  AdvancedVenueConfig c;
  c.name = "k";
  c.api_key = quovix::test::kCoinbaseAdvFakeKeyName;
  c.api_secret = quovix::test::coinbase_adv_fake_private_pem();
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:9/";
  c.ws_private_url = "ws://127.0.0.1:9/user";
  c.rest_url = rest_url;
  c.cancel_batch = cancel_batch;
  return c;
}

// A venue of BTC-USD (0), ETH-USD (1) and SOL-USD (2), subscribed to the first `subscribed`.
struct KtVenue {
  // Attaches before subscribing, and passes the first `subscribed` of the three ids, so that value
  // must not exceed 3. The final drain throws away what construction logged, leaving later counts
  // to cancel_all alone.
  KtVenue(AdvancedVenueConfig c, std::size_t subscribed, bool attach = true) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    rings.add("SOL-USD");
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(c));
    if (attach) {
      rings.attach(*venue);
      const uint32_t ids[] = {0, 1, 2};
      venue->subscribe(ids, subscribed);
    }
    (void)drain_log();
  }
  // Declared before the venue so that it is destroyed after it: the venue stays attached to these
  // rings until its own end.
  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseAdvancedVenue> venue;
};

// The ids a batch_cancel call of the exchange's call log named (its params hold
// order_ids=[...]).
std::vector<std::string> kt_call_ids(const FakeCall& call) {
  // Cuts the JSON array out of the logged parameters: from order_ids=["a","b"] followed by
  // anything else, ["a","b"] remains. The cut is at the first closing bracket, so ids must not
  // contain one. Without any bracket, npos + 1 wraps to 0, and the empty text left makes the parse
  // throw.
  const std::string_view key = "order_ids=";
  const std::size_t at = call.params.find(key);
  if (at == std::string::npos) return {};
  std::string list = call.params.substr(at + key.size());
  list = list.substr(0, list.find(']') + 1);
  simdjson::dom::parser parser;
  std::vector<std::string> out;
  for (const simdjson::dom::element e : parser.parse(list).get_array()) {
    // The view points into the parser's memory, so the id is copied into a string before the
    // parser goes.
    out.emplace_back(std::string_view(e.get_string()));
  }
  return out;
}

// The ids of a batch_cancel body.
std::vector<std::string> kt_body_ids(const std::string& body) {
  // Throws when the body is not JSON or lacks order_ids, so a malformed request cannot pass for an
  // empty slice.
  simdjson::dom::parser parser;
  std::vector<std::string> out;
  for (const simdjson::dom::element e : parser.parse(body)["order_ids"].get_array()) {
    out.emplace_back(std::string_view(e.get_string()));
  }
  return out;
}

// Signed requests to the exchange made here, with its test key: orders of our account.
struct KtAccount {
  // Holds a reference to the exchange, which must outlive this object.
  explicit KtAccount(CoinbaseAdvancedFake& f) : fake(f), http(f.rest_url(), {}) {}
  // A resting buy well below the book; its order id.
  std::string place(const std::string& product, int n) {
    const std::string target = CoinbaseAdvancedFake::kOrdersPath;
    // The client order id joins product and n, as in kt-BTC-USD-7, so callers must vary n within a
    // product to keep it unique.
    const std::string body = "{\"client_order_id\":\"kt-" + product + "-" + std::to_string(n) +
                             "\",\"product_id\":\"" + product +
                             "\",\"side\":\"BUY\",\"order_configuration\":{\"limit_limit_gtc\":"
                             "{\"base_size\":\"0.01\",\"limit_price\":\"1000\"}}}";
    // The token is tied to this method, host and path, and takes its time in seconds from the
    // exchange's own clock; a new one is made for every order.
    const quovix::test::CoinbaseAdvJwtClaims claims = quovix::test::coinbase_adv_jwt_claims(
        fake.server_time_ms() / 1000, "POST 127.0.0.1" + target);
    const std::string token =
        quovix::test::coinbase_adv_fake_jwt(quovix::test::coinbase_adv_fake_private_pem(), claims);
    const HttpReply r = http.perform(
        "POST", target, "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n",
        body);
    simdjson::dom::parser parser;
    std::string_view id;
    // The status is checked first, so the body is parsed just for a 200; get() hands back an error
    // code instead of throwing, which lets a missing id end in the same failure report.
    if (!r.error.empty() || r.status != 200 ||
        parser.parse(r.body)["success_response"]["order_id"].get_string().get(id) !=
            simdjson::SUCCESS) {
      // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
      // here and the caller goes on with an empty id.
      ADD_FAILURE() << "order not taken: " << r.status << " " << r.error << " " << r.body;
      return {};
    }
    return std::string(id);
  }
  CoinbaseAdvancedFake& fake;
  BlockingHttp http;
};

quovix::test::CoinbaseAdvFakeOptions kt_fake_options() {
  quovix::test::CoinbaseAdvFakeOptions o;
  o.heartbeat_interval_ms = 0;
  return o;
}

// Uses 120 orders because that is no multiple of 50: the slices come out as 50, 50 and 20. The
// second listing is the proof that nothing is left; without it the run would rest on the cancel
// replies alone.
TEST(AdvKillSwitch, CancelsOneHundredTwentyOrdersInSlicesOfFiftyThenListsAgain) {
  CoinbaseAdvancedFake fake(kt_fake_options());
  KtAccount account(fake);
  std::vector<std::string> placed;
  for (int i = 0; i < 120; ++i) placed.push_back(account.place("BTC-USD", i));
  std::set<std::string> eth;
  for (int i = 0; i < 3; ++i) eth.insert(account.place("ETH-USD", i));
  ASSERT_EQ(fake.open_orders().size(), 123u);

  // Subscribed to BTC-USD only: the ETH-USD orders are another system's.
  KtVenue kv(kt_config(fake.rest_url(), 50), 1);
  EXPECT_TRUE(kv.venue->cancel_all());
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "k: kill-switch cancel-all ok (120 orders)"), 1u) << log;
  EXPECT_EQ(count_of(log, "ERROR"), 0u) << log;

  EXPECT_TRUE(fake.open_orders("BTC-USD").empty());
  // Comparing the exact ids, not their number, shows that the three ETH-USD orders survived
  // untouched.
  std::set<std::string> still;
  for (const auto& o : fake.open_orders()) still.insert(o.order_id);
  EXPECT_EQ(still, eth);
  EXPECT_EQ(fake.tokens().refused, 0u) << fake.tokens().last_refusal;

  // Two listings of the open orders of the one product; three slices in listing order
  // (the exchange lists the newest first).
  EXPECT_EQ(
      fake.count_calls("GET", kKtListPath, {"order_status=OPEN", "product_ids=BTC-USD", "auth=1"}),
      2u);
  // The same total without the filters: both listings were signed and named BTC-USD, and no other
  // kind was sent.
  EXPECT_EQ(fake.count_calls("GET", kKtListPath), 2u);
  std::vector<std::vector<std::string>> slices;
  std::vector<std::string> order;  // the calls' order: list, cancel x3, list
  for (const FakeCall& call : fake.calls()) {
    if (call.path == kKtListPath) order.push_back("list");
    if (call.path != kKtCancelPath) continue;
    order.push_back("cancel");
    EXPECT_EQ(call.status, 200);
    slices.push_back(kt_call_ids(call));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"list", "cancel", "cancel", "cancel", "list"}));
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].size(), 50u);
  EXPECT_EQ(slices[1].size(), 50u);
  EXPECT_EQ(slices[2].size(), 20u);
  // Joins the slices to compare the whole run at once, which catches an id that is missing,
  // doubled or out of place at a slice boundary. The ids were stored oldest first, hence the
  // reversed copy.
  std::vector<std::string> sent;
  for (const auto& s : slices) sent.insert(sent.end(), s.begin(), s.end());
  const std::vector<std::string> newest_first(placed.rbegin(), placed.rend());
  EXPECT_EQ(sent, newest_first);
}

// An empty first listing already settles the matter, so there is no second one and no cancel
// request with an empty id list.
TEST(AdvKillSwitch, NothingOpenIsOneListingAndTrue) {
  CoinbaseAdvancedFake fake(kt_fake_options());
  KtVenue kv(kt_config(fake.rest_url(), 50), 2);
  EXPECT_TRUE(kv.venue->cancel_all());
  EXPECT_EQ(count_of(drain_log(), "k: kill-switch cancel-all ok (0 orders)"), 1u);
  EXPECT_EQ(fake.count_calls("GET", kKtListPath,
                             {"product_ids=BTC-USD", "product_ids=ETH-USD", "auth=1"}),
            1u);
  EXPECT_EQ(fake.count_calls("POST", kKtCancelPath), 0u);
}

// The result is true although nothing was asked: a venue that cannot have sent orders under this
// setup has nothing to cancel, and that is not reported as a failure. One server serves all the
// cases, so a request from any of them would show in the count after the loop.
TEST(AdvKillSwitch, WithNothingToDoItSendsNothing) {
  quovix::test::FakeHttpServer server;
  struct Case {
    const char* what;
    std::function<void(AdvancedVenueConfig&)> change;
    bool attach;
  };
  const Case cases[] = {
      {"a dry run", [](AdvancedVenueConfig& c) { c.dry_run = true; }, true},
      {"no key name", [](AdvancedVenueConfig& c) { c.api_key.clear(); }, true},
      {"no secret", [](AdvancedVenueConfig& c) { c.api_secret.clear(); }, true},
      {"never attached", [](AdvancedVenueConfig&) {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AdvancedVenueConfig c = kt_config(server.url(), 50);
    k.change(c);
    KtVenue kv(std::move(c), 1, k.attach);
    EXPECT_TRUE(kv.venue->cancel_all());
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The same venue with its key and attached does ask.
  KtVenue kv(kt_config(server.url(), 50), 1);
  // An empty page ends the run in its first round, which is why exactly one request is expected.
  server.on("GET", kKtListPath, quovix::test::fake_json_reply(R"({"orders":[]})"));
  EXPECT_TRUE(kv.venue->cancel_all());
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- a scripted venue ----

struct KtRow {
  const char* id;
  const char* product;
};

// By default a last page: no cursor and has_next false. The two can be set apart, which a case
// below uses to send has_next with an empty cursor. Ids and products are pasted in unescaped, so
// they must hold no quotes or backslashes.
std::string kt_page(const std::vector<KtRow>& rows, const std::string& cursor = {},
                    bool has_next = false) {
  std::string out = "{\"orders\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    out += std::string("{\"order_id\":\"") + rows[i].id + "\",\"product_id\":\"" + rows[i].product +
           "\",\"side\":\"BUY\",\"status\":\"OPEN\"}";
  }
  out += "],\"cursor\":\"" + cursor + "\",\"has_next\":" + (has_next ? "true" : "false") + "}";
  return out;
}

struct KtResult {
  const char* id;
  const char* reason;  // empty: success
};

// A success also carries a failure_reason, the UNKNOWN_CANCEL_FAILURE_REASON text, so the venue
// has to go by the success flag and not by the presence of a reason.
std::string kt_results(const std::vector<KtResult>& results) {
  std::string out = "{\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i != 0) out += ',';
    const bool ok = std::string_view(results[i].reason).empty();
    out += std::string("{\"success\":") + (ok ? "true" : "false") + ",\"failure_reason\":\"" +
           (ok ? "UNKNOWN_CANCEL_FAILURE_REASON" : results[i].reason) + "\",\"order_id\":\"" +
           results[i].id + "\"}";
  }
  return out + "]}";
}

FakeReply kt_reply(std::string body, int status = 200) {
  return quovix::test::fake_json_reply(std::move(body), status);
}

TEST(AdvKillSwitch, RoundsRefusalsAndFailures) {
  struct Case {
    const char* what;
    uint32_t batch;
    // A single entry therefore answers all rounds alike, which is how the first case keeps its
    // orders open for ever.
    std::vector<FakeReply> lists;    // in turn, the last repeating
    std::vector<FakeReply> cancels;  // in turn, the last repeating
    bool result;
    std::size_t listings;
    // Across all rounds, in sending order: an order still listed in a later round shows up again.
    std::vector<std::vector<std::string>> slices;
    std::vector<std::string> lines;  // each logged once
    std::vector<std::string> never;
  };
  // In the first case the third round still sends its cancels, but no listing follows to confirm
  // them, so the result is false. In the second, a counts while b and c, already gone, do not: the
  // total is 1 over two cancelling rounds. In the third, with one id a slice, b is refused in
  // round one and accepted in round two, giving the slices a, b, b and a total of 2. A failed or
  // unreadable reply, by contrast, ends the run at once with false, and no new round makes up for
  // it.
  const std::vector<Case> cases = {
      {"still listed in the third round",
       50,
       {kt_reply(kt_page({{"a", "BTC-USD"}, {"b", "BTC-USD"}, {"c", "ETH-USD"}}))},
       {kt_reply(kt_results({{"a", ""}, {"b", ""}, {"c", ""}}))},
       false,
       3,
       {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
       {"k: kill-switch cancel-all: orders still open after 3 rounds"},
       {"cancel-all ok"}},
      {"orders already gone count nothing; the ok line sums every round",
       50,
       {kt_reply(kt_page({{"a", "BTC-USD"}, {"b", "BTC-USD"}})),
        kt_reply(kt_page({{"c", "ETH-USD"}})), kt_reply(kt_page({}))},
       {kt_reply(kt_results({{"a", ""}, {"b", "UNKNOWN_CANCEL_ORDER"}})),
        kt_reply(kt_results({{"c", "ORDER_IS_FULLY_FILLED"}}))},
       true,
       3,
       {{"a", "b"}, {"c"}},
       {"k: kill-switch cancel-all ok (1 orders)"},
       {"refused", "ERROR"}},
      {"another refusal is logged and the run goes on",
       1,
       {kt_reply(kt_page({{"a", "BTC-USD"}, {"b", "BTC-USD"}})),
        kt_reply(kt_page({{"b", "BTC-USD"}})), kt_reply(kt_page({}))},
       {kt_reply(kt_results({{"a", ""}})), kt_reply(kt_results({{"b", "INVALID_CANCEL_REQUEST"}})),
        kt_reply(kt_results({{"b", ""}}))},
       true,
       3,
       {{"a"}, {"b"}, {"b"}},
       {"k: kill-switch cancel of b refused: INVALID_CANCEL_REQUEST",
        "k: kill-switch cancel-all ok (2 orders)"},
       {}},
      {"other products are never cancelled; case is ignored",
       50,
       {kt_reply(kt_page({{"x", "SOL-USD"}, {"y", "btc-usd"}, {"z", "DOGE-USD"}})),
        kt_reply(kt_page({{"x", "SOL-USD"}, {"z", "DOGE-USD"}}))},
       {kt_reply(kt_results({{"y", ""}}))},
       true,
       2,
       {{"y"}},
       {"k: kill-switch cancel-all ok (1 orders)"},
       {}},
      {"has_next with an empty cursor ends the listing",
       50,
       {kt_reply(kt_page({{"a", "BTC-USD"}}, "", true)), kt_reply(kt_page({}, "", true))},
       {kt_reply(kt_results({{"a", ""}}))},
       true,
       2,
       {{"a"}},
       {"k: kill-switch cancel-all ok (1 orders)"},
       {}},
      {"a listing that fails",
       50,
       {kt_reply(R"({"error":"INTERNAL","message":"boom"})", 500)},
       {},
       false,
       1,
       {},
       {"k: kill-switch cancel-all: open orders failed: HTTP 500 {\"error\":\"INTERNAL\""},
       {}},
      {"a listing that does not read",
       50,
       {kt_reply(kt_page({{"a", "BTC-USD"}})),
        kt_reply(R"({"orders":[{"product_id":"BTC-USD"}]})")},
       {kt_reply(kt_results({{"a", ""}}))},
       false,
       2,
       {{"a"}},
       {"k: kill-switch cancel-all: open orders failed: orders: order without order_id"},
       {}},
      {"a failed batch stops the run; later slices are not sent",
       1,
       {kt_reply(kt_page({{"a", "BTC-USD"}, {"b", "BTC-USD"}}))},
       {kt_reply(R"({"error":"UNAVAILABLE"})", 503)},
       false,
       1,
       {{"a"}},
       {"k: kill-switch batch_cancel failed: HTTP 503"},
       {}},
      {"a batch reply that does not read",
       50,
       {kt_reply(kt_page({{"a", "BTC-USD"}}))},
       {kt_reply(R"({"results":[{"order_id":"a"}]})")},
       false,
       1,
       {{"a"}},
       {"k: kill-switch batch_cancel failed: batch_cancel: result without success"},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new server for each case, so that its place in the reply lists and its recorded requests
    // start from nothing.
    quovix::test::FakeHttpServer server;
    server.on("GET", kKtListPath, k.lists);
    // The case whose first listing fails has no cancel replies; it expects no slices, so no
    // handler is needed.
    if (!k.cancels.empty()) server.on("POST", kKtCancelPath, k.cancels);
    KtVenue kv(kt_config(server.url(), k.batch), 2);
    EXPECT_EQ(kv.venue->cancel_all(), k.result);
    const std::string log = drain_log();
    for (const std::string& line : k.lines)
      EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    for (const std::string& line : k.never)
      EXPECT_EQ(count_of(log, line), 0u) << line << "\n" << log;
    std::size_t listings = 0;
    std::vector<std::vector<std::string>> slices;
    for (const FakeRequest& r : server.requests()) {
      if (r.target.rfind(kKtListPath, 0) == 0) {
        ++listings;
        EXPECT_EQ(r.method, "GET");
        // None of the scripted pages gives a cursor, so the target is the same in all rounds, the
        // has_next case included. The match is on the whole string, which fixes the parameter
        // order and the limit too.
        EXPECT_EQ(r.target,
                  std::string(kKtListPath) +
                      "?order_status=OPEN&product_ids=BTC-USD&product_ids=ETH-USD&limit=250");
        EXPECT_NE(r.head.find("Authorization: Bearer "), std::string::npos);
      } else {
        // Anything that is not a listing must be a cancel; a request to some other path fails here
        // instead of going unnoticed.
        EXPECT_EQ(r.target, kKtCancelPath);
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
        slices.push_back(kt_body_ids(r.body));
      }
    }
    EXPECT_EQ(listings, k.listings);
    // Compares the nested lists, so the split into slices has to agree as well as the ids and
    // their order.
    EXPECT_EQ(slices, k.slices);
  }
}

// Twenty-one pages of one order each: the first listing reads twenty, the second the last.
TEST(AdvKillSwitch, PagesPastTheTwentiethWaitForTheNextRound) {
  // The server keeps real state: a page is an index into the orders still open, and a cancel
  // removes from that list. This works because the venue reads all the pages of a round before it
  // cancels; a removal between two pages would shift the indexes and hide an order.
  quovix::test::FakeHttpServer server;
  // Guards open and cursors, which the two handlers and the test body share.
  std::mutex mu;
  std::vector<std::string> open;
  for (int i = 0; i < 21; ++i) open.push_back("o" + std::to_string(i));
  std::vector<std::string> cursors;
  server.on_request("GET", kKtListPath, [&](const FakeRequest& r) {
    std::lock_guard lock(mu);
    const std::size_t at = r.target.find("&cursor=");
    // Skips the eight characters of "&cursor=". A cursor is the letter p and a page number, so
    // "p19" gives page 19, and a request without one gives page 0.
    const std::string cursor = at == std::string::npos ? "" : r.target.substr(at + 8);
    cursors.push_back(cursor);
    const std::size_t page = cursor.empty() ? 0 : std::stoul(cursor.substr(1));
    // Needed in the last round, when page 0 is asked for and no order is left to index.
    if (page >= open.size()) return kt_reply(kt_page({}));
    const bool more = page + 1 < open.size();
    // Page 19 still offers "p20", so it is the venue's own cap, not the end of the data, that
    // stops the first round.
    const std::string next = more ? "p" + std::to_string(page + 1) : "";
    return kt_reply(kt_page({{open[page].c_str(), "BTC-USD"}}, next, more));
  });
  server.on_request("POST", kKtCancelPath, [&](const FakeRequest& r) {
    std::lock_guard lock(mu);
    std::vector<std::string> ids = kt_body_ids(r.body);
    std::string body = "{\"results\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Removes by value, so the order left over, o20, moves to index 0 and becomes the single
      // page of the next round.
      std::erase(open, ids[i]);
      body += std::string(i == 0 ? "" : ",") + R"({"success":true,"order_id":")" + ids[i] + "\"}";
    }
    return kt_reply(body + "]}");
  });
  KtVenue kv(kt_config(server.url(), 50), 1);
  EXPECT_TRUE(kv.venue->cancel_all());
  EXPECT_EQ(count_of(drain_log(), "k: kill-switch cancel-all ok (21 orders)"), 1u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(open.empty());
  // Round one: pages 0 to 19; round two: the one left; round three: nothing.
  ASSERT_EQ(cursors.size(), 22u);
  // Entries 0 to 19 are round one, from no cursor up to p19. The two empty ones after it show that
  // a new round starts from the first page and does not resume at p20.
  EXPECT_EQ(cursors[0], "");
  EXPECT_EQ(cursors[19], "p19");
  EXPECT_EQ(cursors[20], "");
  EXPECT_EQ(cursors[21], "");
  std::vector<std::size_t> slice_sizes;
  for (const FakeRequest& r : server.requests()) {
    if (r.method == "POST") slice_sizes.push_back(kt_body_ids(r.body).size());
  }
  // Twenty ids fit in one slice of up to 50, so round one sends a single cancel; the leftover goes
  // out in round two.
  EXPECT_EQ(slice_sizes, (std::vector<std::size_t>{20, 1}));
}

// ---- the cancel-all of the user channel's loss ----

// The user-channel rig's venue (BTC-USD and ETH-USD, cancel_batch 50) against the exchange.
struct KtLoopback {
  // Members are built in declaration order, and both the account and the rig's options need the
  // URLs of a fake that already exists.
  KtLoopback() : fake(kt_fake_options()), account(fake), rig(options(fake)) {}
  static coinbase::test::AdvUserRigOptions options(const CoinbaseAdvancedFake& f) {
    coinbase::test::AdvUserRigOptions o;
    o.rest_url = f.rest_url();
    o.ws_url = f.ws_url();
    o.ws_private_url = f.ws_user_url();
    o.test_clocks = false;  // the exchange checks the tokens' times
    return o;
  }
  CoinbaseAdvancedFake fake;
  KtAccount account;
  coinbase::test::AdvUserRig rig;  // last: the venue goes before the exchange
};

TEST(AdvCancelAllAsync, CancelsTheListedOrdersOverTheRestChannel) {
  KtLoopback lb;
  // Even numbers go to BTC-USD and odd ones to ETH-USD, 60 each. The slices are cut from the joint
  // list: a split by product would give 50, 10, 50, 10 instead of the 50, 50, 20 expected below.
  for (int i = 0; i < 120; ++i) (void)lb.account.place(i % 2 == 0 ? "BTC-USD" : "ETH-USD", i);
  CoinbaseAdvancedVenue& v = *lb.rig.venue;
  v.connect(lb.rig.reactor);
  v.cancel_all_async();
  // Requests and replies move while the reactor is polled, so the wait is for an outcome at the
  // exchange: three cancels taken and nothing open.
  ASSERT_TRUE(lb.rig.pump([&] {
    return lb.fake.count_calls("POST", kKtCancelPath) == 3 && lb.fake.open_orders().empty();
  }));
  for (int i = 0; i < 20; ++i) lb.rig.reactor.poll(5);  // the batch replies come back
  // (The reconcile of the channel's start lists the open orders too.)
  EXPECT_GE(lb.fake.count_calls("GET", kKtListPath,
                                {"product_ids=BTC-USD", "product_ids=ETH-USD", "auth=1"}),
            1u);
  std::vector<std::size_t> sizes;
  for (const FakeCall& call : lb.fake.calls()) {
    if (call.path == kKtCancelPath) sizes.push_back(kt_call_ids(call).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(lb.fake.count_calls("POST", kKtCancelPath, {"auth=1"}), 3u);
  // Meaningful because of the extra polls above; an error reply still on its way would otherwise
  // be missed.
  EXPECT_EQ(v.rest_errors(), 0u);
  EXPECT_EQ(lb.fake.tokens().refused, 0u) << lb.fake.tokens().last_refusal;
  EXPECT_EQ(count_of(drain_log(), "g: cancel-all: 120 open orders"), 1u);
}

TEST(AdvCancelAllAsync, AListingAnsweredAfterDisconnectCancelsNothing) {
  KtLoopback lb;
  (void)lb.account.place("BTC-USD", 0);
  CoinbaseAdvancedVenue& v = *lb.rig.venue;
  v.connect(lb.rig.reactor);
  // Holds the answer back so that the disconnect and the reconnect both happen while the listing
  // is still pending.
  lb.fake.delay_next("GET", kKtListPath, 1, 300);
  v.cancel_all_async();
  // Waits until the exchange has the request; disconnecting sooner could mean that it was never
  // sent, and the test would pass without an old answer to drop.
  ASSERT_TRUE(lb.rig.pump([&] { return lb.fake.count_calls("GET", kKtListPath) == 1; }));
  v.disconnect();
  // Connecting again at once is the point: the venue is connected when the old answer is due, so a
  // check of the connection alone would let it through. The listing has to be tied to the period
  // it was sent in.
  v.connect(lb.rig.reactor);
  // The new period's own requests run; the old listing's answer is dropped.
  for (int i = 0; i < 50; ++i) lb.rig.reactor.poll(10);
  EXPECT_EQ(lb.fake.count_calls("POST", kKtCancelPath), 0u);
  // The order is still resting, so nothing was cancelled by any path.
  EXPECT_EQ(lb.fake.open_orders("BTC-USD").size(), 1u);
  // With the colon the pattern covers both the open-orders line and the failure lines, so the late
  // answer is neither acted on nor reported.
  EXPECT_EQ(count_of(drain_log(), "cancel-all:"), 0u);
}

}  // namespace
}  // namespace quovix::venues::coinbase
