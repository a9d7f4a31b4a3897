// The Deribit kill switch and the cancels after a lost private channel against a loopback
// HTTP server: one GET per instrument signed with deri-hmac-sha256, what counts as a success,
// every instrument tried after a failure, throttled retries, and nothing sent where nothing
// of ours can rest. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "deribit_account_rig.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::venues::deribit {
namespace {

using account_rig::AccountRig;
using test::count_of;
using test::drain_log;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kPath = "/private/cancel_all_by_instrument";

// The request's Authorization header read as https://docs.deribit.com/articles/authentication
// gives it ("deri-hmac-sha256 id=ClientId,ts=Timestamp,sig=Signature,nonce=Nonce", the
// signature hex HMAC-SHA256 of Timestamp \n Nonce \n GET \n URI \n body \n), checked with
// the test support's own HMAC; the nonce is returned, empty when the header fails.
std::string checked_signature(const FakeRequest& r, int64_t ts) {
  const std::string head = "\r\nAuthorization: deri-hmac-sha256 id=client-id,ts=" +
                           std::to_string(ts) + ",sig=";
  const std::size_t at = r.head.find(head);
  if (at == std::string::npos) return {};
  const std::size_t sig_at = at + head.size();
  const std::size_t comma = r.head.find(",nonce=", sig_at);
  const std::size_t end = r.head.find("\r\n", sig_at);
  if (comma == std::string::npos || end == std::string::npos || comma > end) return {};
  const std::string sig = r.head.substr(sig_at, comma - sig_at);
  const std::string nonce = r.head.substr(comma + 7, end - comma - 7);
  const std::string data = "GET\n" + r.target + "\n" + r.body + "\n";
  const std::string text = std::to_string(ts) + "\n" + nonce + "\n" + data;
  if (nonce.empty() || sig != test::hmac_sha256_hex("client-secret", text)) return {};
  return nonce;
}

FakeReply body_reply(int status, const std::string& body) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  return r;
}
const std::string kOk = R"({"jsonrpc":"2.0","result":3,"usIn":1,"usOut":2,"usDiff":1})";
const std::string kRefused =
    R"({"jsonrpc":"2.0","error":{"code":10009,"message":"not_enough_funds"},"usIn":1})";

class DeribitKillTest : public AccountRig {
 protected:
  DeribitVenueConfig kill_config() { return kill_config(server); }
  static DeribitVenueConfig kill_config(const FakeHttpServer& to) {
    DeribitVenueConfig c = config();
    c.rest_url = to.url();
    c.request_timeout_ms = 2000;
    return c;
  }
  // Answers by instrument: BTC-PERPETUAL gets btc, the others ok.
  static void route(FakeHttpServer& on, FakeReply btc) {
    on.on_request("GET", kPath, [btc](const FakeRequest& r) {
      return r.target.find("BTC-PERPETUAL") != std::string::npos ? btc : body_reply(200, kOk);
    });
  }
  void expect_requests(const std::vector<FakeRequest>& got) const {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, std::string(kPath) + "?instrument_name=BTC-PERPETUAL");
    EXPECT_EQ(got[1].target, std::string(kPath) + "?instrument_name=ETH-PERPETUAL");
    std::vector<std::string> nonces;
    for (const FakeRequest& r : got) {
      // Signed at the venue clock: the wall clock and the offset (none here).
      nonces.push_back(checked_signature(r, wall_ms));
      EXPECT_FALSE(nonces.back().empty()) << r.head;
      EXPECT_EQ(r.head.find("Basic"), std::string::npos) << r.head;
      EXPECT_EQ(r.head.find("client-secret"), std::string::npos) << r.head;
      EXPECT_TRUE(r.body.empty());
    }
    EXPECT_NE(nonces[0], nonces[1]) << "each request its own nonce";
  }
  static void expect_no_secret(const std::string& log) {
    EXPECT_EQ(log.find("client-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("Y2xpZW50"), std::string::npos) << log;
  }
  // Pumps the reactor until the venue counted n cancel replies, for at most 10 s.
  bool pump_replies(int64_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (venue->status_counts().rest_replies < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      reactor.poll(10);
    }
    return true;
  }

  FakeHttpServer server;
};

TEST_F(DeribitKillTest, OneSignedCancelPerInstrument) {
  make(kill_config(), /*connect=*/false);
  route(server, body_reply(200, kOk));
  EXPECT_TRUE(venue->cancel_all());
  expect_requests(server.requests());
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: kill-switch cancel_all_by_instrument for BTC-PERPETUAL ok"), 1u)
      << log;
  EXPECT_EQ(count_of(log, "drb: kill-switch cancel_all_by_instrument for ETH-PERPETUAL ok"), 1u)
      << log;
  expect_no_secret(log);
}

TEST_F(DeribitKillTest, WhatFailsAnInstrument) {
  struct Case {
    const char* name;
    FakeReply btc;
    bool ok;
    const char* line;
  };
  FakeReply cut = body_reply(200, kOk);
  cut.cut_after = 0;
  const Case cases[] = {
      {"error object under 400", body_reply(400, kRefused), false,
       "drb: kill-switch cancel_all_by_instrument for BTC-PERPETUAL failed: status=400 "
       "code=10009 not_enough_funds"},
      {"error object under 200", body_reply(200, kRefused), false,
       "drb: kill-switch cancel_all_by_instrument for BTC-PERPETUAL failed: status=200 "
       "code=10009 not_enough_funds"},
      {"a body that is no reply", body_reply(200, "<html>"), false,
       "drb: kill-switch cancel_all_by_instrument for BTC-PERPETUAL failed: status=200 code=0 "},
      // The transport's own reason says more than a code the body could not give.
      {"transport failure", cut, false,
       "drb: kill-switch cancel_all_by_instrument for BTC-PERPETUAL failed: status=0 closed"},
      {"any result under 500", body_reply(500, R"({"result":null})"), true,
       "drb: kill-switch cancel_all_by_instrument for BTC-PERPETUAL ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fresh;
    make(kill_config(fresh), /*connect=*/false);
    route(fresh, c.btc);
    EXPECT_EQ(venue->cancel_all(), c.ok);
    // The other instrument is tried whatever happened to the first.
    const std::vector<FakeRequest> got = fresh.requests();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().target, std::string(kPath) + "?instrument_name=ETH-PERPETUAL");
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, c.line), 1u) << log;
    EXPECT_EQ(count_of(log, "drb: kill-switch cancel_all_by_instrument for ETH-PERPETUAL ok"), 1u)
        << log;
    expect_no_secret(log);
  }
}

TEST_F(DeribitKillTest, ThrottledCancelIsRetried) {
  make(kill_config(), /*connect=*/false);
  std::vector<int64_t> waits;
  venue->set_kill_sleep_for_test([&waits](int64_t ms) { waits.push_back(ms); });
  server.on("GET", kPath, {body_reply(429, "{}"), body_reply(200, kOk)});
  EXPECT_TRUE(venue->cancel_all());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(waits, std::vector<int64_t>{400});
}

TEST_F(DeribitKillTest, NothingToCancel) {
  struct Case {
    const char* name;
    bool dry_run;
    bool keys;
    bool instruments;
  };
  const Case cases[] = {{"dry run", true, true, true},
                        {"no keys", false, false, true},
                        {"no instruments", false, true, false}};
  server.on("GET", kPath, body_reply(200, kOk));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeribitVenueConfig cfg = kill_config();
    cfg.dry_run = c.dry_run;
    if (!c.keys) cfg.api_secret.clear();
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(cfg));
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    if (c.instruments) {
      const uint32_t ids[] = {0, 1};
      venue->subscribe(ids, 2);
    }
    EXPECT_TRUE(venue->cancel_all());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DeribitKillTest, LossCancelsEveryInstrumentOverRest) {
  make(kill_config());
  route(server, body_reply(400, kRefused));
  venue->on_private_lost();
  ASSERT_TRUE(pump_replies(2));
  expect_requests(server.requests());
  EXPECT_EQ(venue->status_counts().rest_errors, 1);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: cancel_all_by_instrument BTC-PERPETUAL failed: status=400 "
                          "code=10009 not_enough_funds"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "cancel_all_by_instrument ETH-PERPETUAL failed"), 0u) << log;
  expect_no_secret(log);
}

TEST_F(DeribitKillTest, LossCancelsNothingWhenNotAsked) {
  server.on("GET", kPath, body_reply(200, kOk));
  DeribitVenueConfig off = kill_config();
  off.cancel_on_order_channel_loss = 0;
  make(off);
  venue->on_private_lost();
  venue->cancel_all_async();
  // Not connected: nothing either.
  make(kill_config(), /*connect=*/false);
  venue->cancel_all_async();
  for (int i = 0; i < 20; ++i) reactor.poll(5);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(venue->status_counts().rest_replies, 0);
}

}  // namespace
}  // namespace quovix::venues::deribit
