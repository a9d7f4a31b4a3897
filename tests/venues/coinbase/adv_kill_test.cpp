// The cancel-all the user channel's loss starts, its requests caught by the test sender: one
// signed listing of the subscribed products' open orders, the first page's orders of those
// products cancelled in slices of cancel_batch, failures counted and logged; the gates that
// keep it from sending; replies of an ended period or a gone venue dropped.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/log_capture.hpp"
#include "support/order_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::rig_header;
using ::quovix::test::rig_http;

// Runs the venue with no reactor or socket, so a test plays the exchange by hand. A call to
// cancel_all_async leaves its listing request in the rig's rest vector; reply() runs that
// request's continuation on the spot, and the batch requests it sends join the same vector behind
// it. Index 0 is therefore the listing and the slices follow from index 1. Results are read from
// the requests caught, the venue's reply and error counters, and the log, which the tests drain
// before a step whose lines they count. The fixture's make() builds a fresh venue and can leave
// out the attachment or the connection.
constexpr int64_t kKaE8 = ::quovix::test::kRigE8;
// Compared as a whole string, so the order of the parameters counts: the products stand in
// subscription order, and SOL-USD must not appear.
constexpr std::string_view kKaList =
    "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&product_ids=BTC-USD&product_ids="
    "ETH-USD&limit=250";
constexpr std::string_view kKaCancel = "/api/v3/brokerage/orders/batch_cancel";

// Passes all the gates that SendsNothingWithoutEverythingItNeeds closes one by one: a usable key
// pair and dry_run off. The name "cb" is the prefix of the expected log lines, and a cancel_batch
// of 2 lets a handful of orders fill several slices.
AdvancedVenueConfig ka_config() {
  AdvancedVenueConfig c;
  c.name = "cb";
  c.api_key = quovix::test::kCoinbaseAdvFakeKeyName;
  c.api_secret = quovix::test::coinbase_adv_fake_private_pem();
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:9/";
  c.ws_private_url = "ws://127.0.0.1:9/";
  c.rest_url = "http://127.0.0.1:9";
  c.cancel_batch = 2;
  return c;
}

// BTC-USD (0) and ETH-USD (1) subscribed, SOL-USD (2) known but not subscribed; connected
// without a reactor, every request caught.
class AdvCancelAllTest : public ::quovix::test::OrderRig<CoinbaseAdvancedVenue> {
 public:
  void SetUp() override { make(ka_config()); }

  // Callable again within a test, since it resets the rig before adding the symbols. The ids
  // subscribed below are positions in the order of the add() calls, so moving those calls changes
  // which products are subscribed. With attach false the venue gets neither symbols nor a
  // subscription.
  void make(AdvancedVenueConfig config, bool attach = true, bool connected = true) {
    reset_rig();
    add("BTC-USD", AssetClass::Spot, kKaE8 / 100, kKaE8 / 1000);
    add("ETH-USD", AssetClass::Spot, kKaE8 / 100, kKaE8 / 1000);
    add("SOL-USD", AssetClass::Spot, kKaE8 / 100, kKaE8 / 1000);
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(config));
    // The lambdas read the fixture's fields at call time, so a test can move time after the venue
    // is built.
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    if (attach) {
      venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
      const uint32_t ids[] = {0, 1};
      venue->subscribe(ids, 2);
    }
    venue->set_rest_sender_for_test(rest_capture());
    venue->set_connected_for_test(connected);
    settle_rig();
  }
  // The captured request i's reply called with r.
  void reply(std::size_t i, const net::HttpResponse& r) {
    // A fatal assertion leaves just this helper, not the test that called it.
    ASSERT_LT(i, rest.size());
    ASSERT_TRUE(rest[i].reply);
    // Taken out of the vector before the call: the continuation may send more requests, which
    // grows rest and can move its elements while the function is still running. Clearing the slot
    // makes a second reply to the same request fail the assertion above.
    auto f = std::move(rest[i].reply);
    rest[i].reply = nullptr;
    f(r);
  }
};

// Five orders, of which four count: b belongs to the unsubscribed SOL-USD, while c matches ETH-USD
// despite its lower case. That leaves a, c, d, e, or two full slices. The cursor and has_next
// offer a second page.
constexpr const char* kKaPage =
    R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},{"order_id":"b","product_id":"SOL-USD"},)"
    R"({"order_id":"c","product_id":"eth-usd"},{"order_id":"d","product_id":"ETH-USD"},)"
    R"({"order_id":"e","product_id":"BTC-USD"}],"cursor":"next-page","has_next":true})";

TEST_F(AdvCancelAllTest, CancelsTheFirstPageOfItsProductsInSlices) {
  venue->cancel_all_async();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "GET");
  EXPECT_EQ(rest[0].target, kKaList);
  // rfind with position 0 tests for a prefix; the token itself differs from run to run and is not
  // compared.
  EXPECT_EQ(rig_header(rest[0].headers, "Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(rig_header(rest[0].headers, "Content-Type"), "(none)");

  const uint64_t replies = venue->rest_replies();
  reply(0, rig_http(200, kKaPage));
  EXPECT_EQ(venue->rest_replies(), replies + 1);
  // Ours in listing order, two a slice; the page's cursor is not followed.
  ASSERT_EQ(rest.size(), 3u);
  const char* bodies[] = {R"({"order_ids":["a","c"]})", R"({"order_ids":["d","e"]})"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rest[1 + i].method, "POST");
    EXPECT_EQ(rest[1 + i].target, kKaCancel);
    EXPECT_EQ(rest[1 + i].body, bodies[i]);
  }
  // Counts the orders left after the product filter, four, not the five listed.
  EXPECT_EQ(count_of(log(), "cb: cancel-all: 4 open orders"), 1u);
}

// Three orders at two a slice give one full slice and one of a single id; nothing may be dropped
// or padded at the end.
TEST_F(AdvCancelAllTest, SlicesEndWithTheRemainder) {
  venue->cancel_all_async();
  reply(0, rig_http(200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},)"
                         R"({"order_id":"b","product_id":"BTC-USD"},)"
                         R"({"order_id":"c","product_id":"ETH-USD"}]})"));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].body, R"({"order_ids":["a","b"]})");
  EXPECT_EQ(rest[2].body, R"({"order_ids":["c"]})");
  EXPECT_EQ(count_of(log(), "cb: cancel-all: 3 open orders"), 1u);
}

// Five orders make three slices, at indexes 1 to 3, and each gets a different outcome: a success
// raises the reply count alone, a 503 raises replies and errors, and a request cancelled on our
// side raises neither and logs nothing.
TEST_F(AdvCancelAllTest, BatchRepliesCountFailuresAndIgnoreCancelledRequests) {
  venue->cancel_all_async();
  reply(0, rig_http(200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},)"
                         R"({"order_id":"b","product_id":"BTC-USD"},)"
                         R"({"order_id":"c","product_id":"ETH-USD"},)"
                         R"({"order_id":"d","product_id":"ETH-USD"},)"
                         R"({"order_id":"e","product_id":"ETH-USD"}]})"));
  ASSERT_EQ(rest.size(), 4u);
  (void)log();
  const uint64_t replies = venue->rest_replies();
  const uint64_t errors = venue->rest_errors();
  // A 2xx is not read further, whatever it holds.
  reply(1, rig_http(200, "not read"));
  EXPECT_EQ(venue->rest_replies(), replies + 1);
  EXPECT_EQ(venue->rest_errors(), errors);
  reply(2, rig_http(503, R"({"error":"UNAVAILABLE"})"));
  EXPECT_EQ(venue->rest_replies(), replies + 2);
  EXPECT_EQ(venue->rest_errors(), errors + 1);
  net::HttpResponse cancelled;
  cancelled.error = net::NetError::canceled;
  reply(3, cancelled);
  EXPECT_EQ(venue->rest_replies(), replies + 2);
  EXPECT_EQ(venue->rest_errors(), errors + 1);
  const std::string lines = log();
  EXPECT_EQ(count_of(lines, "cb: cancel-all: batch_cancel failed: status=503"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "batch_cancel failed"), 1u) << lines;
}

// An unreadable 2xx counts as a failure just like an error status: the log line then carries
// status=200, and a transport failure, having no status, shows 0. One order without an id spoils
// the whole listing instead of being skipped.
TEST_F(AdvCancelAllTest, AListingThatFailsCancelsNothing) {
  struct Case {
    const char* what;
    net::HttpResponse reply;
    const char* line;
  };
  net::HttpResponse timeout;
  timeout.error = net::NetError::timeout;
  const Case cases[] = {
      {"a 500", rig_http(500, R"({"error":"INTERNAL"})"), "status=500"},
      {"an HTML 502", rig_http(502, "<html>bad gateway</html>"), "status=502"},
      {"a 2xx that is not JSON", rig_http(200, "nope"), "status=200"},
      {"a 2xx without orders", rig_http(200, R"({"message":"who knows"})"), "status=200"},
      {"an order without its id", rig_http(200, R"({"orders":[{"product_id":"BTC-USD"}]})"),
       "status=200"},
      {"a transport time-out", timeout, "status=0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The venue is shared by all cases, so the old requests are cleared to put the new listing
    // back at index 0, and the error count is read afresh because it keeps growing.
    rest.clear();
    venue->cancel_all_async();
    const uint64_t errors = venue->rest_errors();
    reply(0, k.reply);
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_EQ(venue->rest_errors(), errors + 1);
    EXPECT_EQ(count_of(log(), std::string("cb: cancel-all: open orders failed: ") + k.line), 1u);
  }
}

// Each case takes away one condition and leaves the others in place, so an empty rest can be put
// down to that condition.
TEST_F(AdvCancelAllTest, SendsNothingWithoutEverythingItNeeds) {
  struct Case {
    const char* what;
    std::function<void(AdvancedVenueConfig&)> change;
    bool attach, connected;
    std::function<void(CoinbaseAdvancedVenue&)> before;
  };
  const auto same = [](AdvancedVenueConfig&) {};
  const Case cases[] = {
      {"a dry run", [](AdvancedVenueConfig& c) { c.dry_run = true; }, true, true, {}},
      {"no key name", [](AdvancedVenueConfig& c) { c.api_key.clear(); }, true, true, {}},
      {"a secret that is no key",
       [](AdvancedVenueConfig& c) { c.api_secret = "x"; },
       true,
       true,
       {}},
      {"not connected", same, true, false, {}},
      {"never attached", same, false, true, {}},
      {"after a hard stop", same, true, true,
       [](CoinbaseAdvancedVenue& v) {
         v.apply_failure_action(RestPolicy::HardStop, 401, "unauthorized");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AdvancedVenueConfig c = ka_config();
    k.change(c);
    make(std::move(c), k.attach, k.connected);
    // An empty std::function tests false; calling it would throw, hence the check for cases with
    // no extra step.
    if (k.before) k.before(*venue);
    venue->cancel_all_async();
    EXPECT_TRUE(rest.empty());
  }
  // The counter-check: with the unchanged configuration the same call does send, so the silence
  // above is not the rig's doing.
  make(ka_config());
  venue->cancel_all_async();
  EXPECT_EQ(rest.size(), 1u);
}

TEST_F(AdvCancelAllTest, RepliesOfAnEndedPeriodOrAGoneVenue) {
  const std::string one = R"({"orders":[{"order_id":"a","product_id":"BTC-USD"}]})";
  // The listing's answer after disconnect cancels nothing and counts nothing.
  venue->cancel_all_async();
  venue->disconnect();
  // Read after disconnect, so that whatever disconnecting does to the counter stays out of the
  // comparison.
  const uint64_t replies = venue->rest_replies();
  reply(0, rig_http(200, one));
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(venue->rest_replies(), replies);
  EXPECT_EQ(count_of(log(), "cancel-all"), 0u);

  // A batch's answer after disconnect still reports; nothing runs once the venue is gone.
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "venue gone" : "disconnected");
    venue->set_connected_for_test(true);
    rest.clear();
    venue->cancel_all_async();
    reply(0, rig_http(200, one));
    ASSERT_EQ(rest.size(), 2u);
    // Both continuations are held outside the rig, one of a batch and one of a second listing, to
    // be called after the period or the venue has ended. The second listing sits at index 2,
    // behind the first listing and its batch.
    auto batch = std::move(rest[1].reply);
    venue->cancel_all_async();
    auto page = std::move(rest.at(2).reply);
    (void)log();
    if (gone) {
      venue.reset();
    } else {
      venue->disconnect();
    }
    batch(rig_http(500, "{}"));
    page(rig_http(200, one));
    // The orders of that batch may still be open, so its failure is worth a line even after a
    // disconnect; with the venue destroyed there is nothing left to log through.
    EXPECT_EQ(count_of(log(), "cb: cancel-all: batch_cancel failed: status=500"), gone ? 0u : 1u);
    // Three requests are the two listings and the one batch; had the late page been acted on, a
    // fourth would be here.
    EXPECT_EQ(rest.size(), 3u) << "an old listing cancels nothing";
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
