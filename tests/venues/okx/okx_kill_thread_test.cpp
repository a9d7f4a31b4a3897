// The blocking kill switch and the cancel-all-after disarm against a loopback REST
// server: the pending orders page by page, only the venue's instruments cancelled in
// batches of 20, every request signed afresh; the result false when an order was not
// cancelled (51400, already gone, counts as cancelled), when a page fails or when the
// 40th page is still full; code 50011 retried; nothing sent without keys or in a dry run;
// and {"timeOut":"0"} at disconnect once the countdown was armed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

constexpr const char* kKstPending = "/api/v5/trade/orders-pending";
constexpr const char* kKstBatch = "/api/v5/trade/cancel-batch-orders";
constexpr const char* kKstAfter = "/api/v5/trade/cancel-all-after";

FakeReply kst_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string kst_rows(int count, int first, const char* inst = "BTC-USDT-SWAP") {
  std::string body;
  for (int i = 0; i < count; ++i) {
    if (!body.empty()) body += ',';
    body += std::string(R"({"instId":")") + inst + R"(","ordId":")" + std::to_string(first + i) +
            R"(","side":"sell","state":"live","px":"1","sz":"1"})";
  }
  return body;
}

FakeReply kst_page(const std::string& rows) {
  return kst_json(R"({"code":"0","msg":"","data":[)" + rows + "]}");
}

FakeReply kst_batch_ok() { return kst_json(R"({"code":"0","msg":"","data":[]})"); }

// The value of "Name: value" in a request head; empty without it.
std::string kst_header(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// True when the head carries the rig's key and passphrase, the demo flag and OK-ACCESS-SIGN
// = base64 of HMAC-SHA256 under "s" (OpenSSL's one-shot HMAC) of timestamp + method +
// target + body.
bool kst_signed(const FakeRequest& r) {
  const std::string ts = kst_header(r.head, "OK-ACCESS-TIMESTAMP");
  const std::string text = ts + r.method + r.target + r.body;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "s", 1, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
       &len);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return !ts.empty() && kst_header(r.head, "OK-ACCESS-KEY") == "k" &&
         kst_header(r.head, "OK-ACCESS-PASSPHRASE") == "p" &&
         kst_header(r.head, "x-simulated-trading") == "1" &&
         kst_header(r.head, "OK-ACCESS-SIGN") == std::string(reinterpret_cast<char*>(b64), n);
}

std::vector<FakeRequest> kst_of(const FakeHttpServer& server, const std::string& path) {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : server.requests()) {
    if (r.target.compare(0, path.size(), path) == 0) out.push_back(r);
  }
  return out;
}

class OkxKillSwitch : public test::OkxOrderRig {
 protected:
  void SetUp() override {}

  // A trading venue over server, its waits between retries recorded instead of slept.
  void over(const FakeHttpServer& server, bool dry_run = false, const char* key = "k") {
    OkxVenueConfig c = test::rig_order_config();
    c.rest_url = server.url();
    c.dry_run = dry_run;
    make(c, false, key);
    venue->set_kill_sleep_for_test([this](int64_t ms) { waits.push_back(ms); });
  }

  bool run() {
    (void)log();
    const bool ok = venue->cancel_all();
    lines = log();
    return ok;
  }

  std::vector<int64_t> waits;
  std::string lines;
};

TEST_F(OkxKillSwitch, CancelsTheVenuesOrdersInBatchesOfTwenty) {
  FakeHttpServer server;
  server.on("GET", kKstPending,
            kst_page(kst_rows(30, 1) + "," + kst_rows(2, 500, "SOL-USDT-SWAP") + "," +
                     kst_rows(15, 31, "btc-usdt-swap")));
  server.on("POST", kKstBatch, kst_batch_ok());
  over(server);
  EXPECT_TRUE(run());
  const std::vector<FakeRequest> pages = kst_of(server, kKstPending);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "GET");
  EXPECT_EQ(pages[0].target, "/api/v5/trade/orders-pending?limit=100");
  const std::vector<FakeRequest> batches = kst_of(server, kKstBatch);
  ASSERT_EQ(batches.size(), 3u);
  const std::size_t sizes[] = {20, 20, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batches[i].method, "POST");
    EXPECT_EQ(count_of(batches[i].body, "\"ordId\":"), sizes[i]);
    EXPECT_EQ(batches[i].body.find("SOL-USDT-SWAP"), std::string::npos);
  }
  for (const FakeRequest& r : server.requests()) EXPECT_TRUE(kst_signed(r)) << r.head;
  EXPECT_EQ(count_of(lines, "okx1: kill-switch cancel-all ok (45 orders)"), 1u) << lines;
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(rest.empty());  // nothing went the REST channel's way
}

TEST_F(OkxKillSwitch, AnOrderNotCancelledFailsTheSweepAfterTheOtherBatches) {
  struct Case {
    const char* what;
    std::string second;  // the second batch's reply
    bool result;
    const char* line;
    int status = 200;
  };
  const Case cases[] = {
      {"sCode 51000",
       R"({"code":"1","msg":"","data":[{"ordId":"25","sCode":"51000","sMsg":"Parameter error"}]})",
       false, "okx1: kill-switch cancel-batch-orders failed: 25: 51000 Parameter error"},
      {"sCode 51000x",
       R"({"code":"1","msg":"","data":[{"ordId":"26","sCode":"51000x","sMsg":"?"}]})", false,
       "okx1: kill-switch cancel-batch-orders failed: 26: 51000x ?"},
      {"51400: already gone",
       R"({"code":"1","msg":"","data":[{"ordId":"25","sCode":"51400","sMsg":"gone"}]})", true,
       "okx1: kill-switch cancel-all ok (45 orders)"},
      {"a batch-level code", R"({"code":"50001","msg":"Service temporarily unavailable"})", false,
       "okx1: kill-switch cancel-batch-orders failed: cancel-batch-orders: code 50001 Service "
       "temporarily unavailable"},
      {"HTTP 500", "oops", false, "okx1: kill-switch cancel-batch-orders failed: HTTP 500 oops",
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("GET", kKstPending, kst_page(kst_rows(45, 1)));
    FakeReply second = kst_json(c.second, c.status);
    server.on("POST", kKstBatch, {kst_batch_ok(), second, kst_batch_ok()});
    over(server);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(kst_of(server, kKstBatch).size(), 3u);  // the third batch still goes
    EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
    EXPECT_EQ(count_of(lines, "kill-switch cancel-all ok"), c.result ? 1u : 0u);
  }
}

TEST_F(OkxKillSwitch, AFailedPageEndsTheSweep) {
  struct Case {
    const char* what;
    FakeReply reply;
    const char* line;
  };
  const Case cases[] = {
      {"HTTP 401 unreadable", kst_json("<html>401 Unauthorized</html>", 401),
       "okx1: kill-switch cancel-all: orders-pending failed: HTTP 401 <html>401 "
       "Unauthorized</html>"},
      {"an empty body", kst_json(""),
       "okx1: kill-switch cancel-all: orders-pending failed: orders-pending: invalid JSON"},
      {"a refused key", kst_json(R"({"code":"50113","msg":"Invalid Sign"})"),
       "okx1: kill-switch cancel-all: orders-pending failed: orders-pending: code 50113 Invalid "
       "Sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("GET", kKstPending, c.reply);
    server.on("POST", kKstBatch, kst_batch_ok());
    over(server);
    EXPECT_FALSE(run());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
  }
}

TEST_F(OkxKillSwitch, ARateLimitedPageIsRetried) {
  FakeHttpServer server;
  const FakeReply busy = kst_json(R"({"code":"50011","msg":"Too Many Requests"})");
  server.on("GET", kKstPending, {busy, busy, kst_page(kst_rows(3, 1))});
  server.on("POST", kKstBatch, kst_batch_ok());
  over(server);
  EXPECT_TRUE(run());
  EXPECT_EQ(waits, (std::vector<int64_t>{400, 400}));
  EXPECT_EQ(kst_of(server, kKstPending).size(), 3u);
  for (const FakeRequest& r : server.requests()) EXPECT_TRUE(kst_signed(r)) << r.head;
  EXPECT_EQ(count_of(lines, "okx1: kill-switch cancel-all ok (3 orders)"), 1u) << lines;
}

TEST_F(OkxKillSwitch, AFortiethFullPageFailsTheSweep) {
  FakeHttpServer server;
  std::atomic<int> pages{0};  // the server calls copies of its handler
  server.on_request("GET", kKstPending, [&pages](const FakeRequest&) {
    const int page = pages++;
    // The last order of each page is ours: one batch of one per page.
    return kst_page(kst_rows(99, page * 100 + 1, "SOL-USDT-SWAP") + "," +
                    kst_rows(1, page * 100 + 100));
  });
  server.on("POST", kKstBatch, kst_batch_ok());
  over(server);
  EXPECT_FALSE(run());
  const std::vector<FakeRequest> got = kst_of(server, kKstPending);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[1].target, "/api/v5/trade/orders-pending?limit=100&after=100");
  EXPECT_EQ(got[39].target, "/api/v5/trade/orders-pending?limit=100&after=3900");
  EXPECT_EQ(kst_of(server, kKstBatch).size(), 40u);
  EXPECT_EQ(count_of(lines,
                     "okx1: kill-switch cancel-all: still a full page after 40 pages of pending "
                     "orders; stopped after 40 orders"),
            1u)
      << lines;
  EXPECT_EQ(count_of(lines, "kill-switch cancel-all ok"), 0u);
}

TEST_F(OkxKillSwitch, AVenueThatCannotHaveOrdersSendsNothing) {
  struct Case {
    const char* what;
    bool dry_run;
    const char* key;
  } const cases[] = {{"dry run", true, "k"}, {"no key", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.set_default(kst_json(R"({"code":"50001","msg":"no"})"));
    over(server, c.dry_run, c.key);
    EXPECT_TRUE(run());
    EXPECT_EQ(server.request_count(), 0u);
  }
  // Before attach there is no symbol table: no order can have been sent.
  FakeHttpServer server;
  OkxVenueConfig config = test::rig_order_config();
  config.rest_url = server.url();
  OkxVenue bare(VenueId{0}, config, "k", "s", "p");
  EXPECT_TRUE(bare.cancel_all());
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- the disarm at disconnect ----

TEST_F(OkxKillSwitch, StoppingTheCountdownSaysWhetherItWorked) {
  struct Case {
    const char* what;
    FakeReply reply;
    const char* line;
  };
  const Case cases[] = {
      {"stopped", kst_json(R"({"code":"0","msg":"","data":[{"triggerTime":"0","ts":"1"}]})"),
       "okx1: cancel-all-after stopped"},
      {"a venue code", kst_json(R"({"code":"50001","msg":"busy"})"),
       "okx1: cancel-all-after could not be stopped (code 50001 busy); it cancels the account's "
       "pending orders when it runs out"},
      {"HTTP 503", kst_json("down", 503),
       "okx1: cancel-all-after could not be stopped (HTTP 503 down); it cancels the account's "
       "pending orders when it runs out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("POST", kKstAfter, c.reply);
    over(server);
    venue->stop_cancel_all_after();
    const std::vector<FakeRequest> got = kst_of(server, kKstAfter);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, R"({"timeOut":"0"})");
    EXPECT_TRUE(kst_signed(got[0])) << got[0].head;
    EXPECT_EQ(count_of(log(), c.line), 1u);
  }
}

TEST_F(OkxKillSwitch, DisconnectDisarmsACountdownItArmed) {
  struct Case {
    const char* what;
    bool armed;
  } const cases[] = {{"armed", true}, {"never armed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("POST", kKstAfter, kst_json(R"({"code":"0","msg":"","data":[]})"));
    over(server);
    venue->set_connected_for_test(true);
    if (c.armed) {
      venue->tick_account(mono_ns);  // the refresh goes the REST channel's way
      ASSERT_TRUE(venue->cancel_after().armed);
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0].body, R"({"timeOut":"60"})");
    }
    venue->disconnect();
    const std::vector<FakeRequest> got = kst_of(server, kKstAfter);
    ASSERT_EQ(got.size(), c.armed ? 1u : 0u);
    if (c.armed) {
      EXPECT_EQ(got[0].body, R"({"timeOut":"0"})");
    }
    EXPECT_FALSE(venue->cancel_after().armed);
    EXPECT_EQ(venue->cancel_after().last_send_ns, 0);
  }
}

// ---- the account's part of connect and disconnect ----

TEST_F(OkxKillSwitch, ConnectArmsTheAccountAndDisconnectResetsIt) {
  FakeHttpServer server;
  over(server);
  net::Reactor reactor(net::ReactorBackend::epoll);
  venue->connect(reactor);
  EXPECT_TRUE(venue->reconcile_driver().enabled());
  EXPECT_TRUE(venue->fill_replay().armed());
  EXPECT_TRUE(venue->bill_replay().armed());  // the venue trades a swap
  // Without a start from the session only what happens from now on is replayed.
  EXPECT_EQ(venue->fill_replay().default_start(), test::kOrdWallMs);
  EXPECT_EQ(venue->bill_replay().default_start(), test::kOrdWallMs);
  EXPECT_EQ(venue->fill_replay().stream_count(), 2u);  // SWAP and SPOT
  venue->disconnect();
  EXPECT_FALSE(venue->reconcile_driver().enabled());
  EXPECT_FALSE(venue->fill_replay().armed());
  EXPECT_FALSE(venue->bill_replay().armed());
  EXPECT_EQ(server.request_count(), 0u);  // never armed: nothing to disarm
  venue.reset();                          // its connections go before the reactor they run on
}

// The account over the venue's own REST channel against the loopback OKX exchange, which
// checks every signature: a funding payment replayed once, a reconcile round through the
// fills, orders-pending, positions and balance, the countdown armed and disarmed.
TEST_F(OkxKillSwitch, TheAccountRoundsRunAgainstTheExchange) {
  make(test::rig_order_config(), true);
  ASSERT_NE(fake, nullptr);
  venue->set_rest_body_sender_for_test({});
  venue->set_rest_sender_for_test({});
  net::Reactor reactor(net::ReactorBackend::epoll);
  venue->connect(reactor);
  const auto pump = [&](const auto& done) {
    return ::quovix::test::eventually(
        [&] {
          reactor.poll(1);
          return done();
        },
        std::chrono::seconds(15));
  };
  const ::quovix::test::OkxFakeBill bill = fake->pay_funding("BTC-USDT-SWAP", "-0.5");
  ASSERT_NE(bill.bill_id, 0u);
  std::vector<test::RigOrderEvent> funding;
  EXPECT_TRUE(venue->replay_fills(wall_ms - 60'000));
  ASSERT_TRUE(pump([&] {
    for (test::RigOrderEvent& e : events()) {
      if (e.type == 27) funding.push_back(std::move(e));
    }
    return !venue->bill_replay().running() && !funding.empty();
  })) << log();
  ASSERT_EQ(funding.size(), 1u);
  EXPECT_EQ(at<int64_t>(funding[0].bytes.data(), 64), -50'000'000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(funding[0].bytes.data() + 72),
                        funding[0].bytes[112]),
            std::to_string(bill.bill_id));

  venue->reconcile_driver().request(kReconcileOrdinary);
  ASSERT_TRUE(pump([&] {
    return venue->reconcile_driver().rounds_completed() >= 1 &&
           venue->reconcile_driver().balance_rounds_published() >= 1;
  })) << log();
  EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 0u);
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 0u);
  EXPECT_GE(fake->count_requests("GET", kKstPending), 1u);
  EXPECT_GE(fake->count_requests("GET", "/api/v5/account/positions"), 1u);

  venue->tick_account(mono_ns);
  ASSERT_TRUE(pump([&] { return venue->cancel_after().last_ack_ns != 0; })) << log();
  EXPECT_EQ(fake->cancel_after_window(), 60);
  EXPECT_EQ(venue->status_counts().rest_errors, 0);
  venue->disconnect();
  EXPECT_EQ(fake->cancel_after_window(), 0);
  EXPECT_EQ(count_of(log(), "okx1: cancel-all-after stopped"), 1u);
  venue.reset();  // its connections go before the reactor they run on
}

}  // namespace
}  // namespace quovix::venues::okx
