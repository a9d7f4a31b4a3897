// The guards of the resting orders and the tick that drives them, on synthetic time: the
// scheduleCancel kept a window ahead and refreshed at a third of it, its lapse a kill
// request, its refusal the end of it, its blocking removal at disconnect; the pings only on
// links that are up; posts given up at 30 s; the latency report; and the cancel-all of the
// kill switch (against a loopback REST server) and of the trade link's loss (captured REST):
// per dex the open orders, then signed cancels of at most 40 orders with rising nonces.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/net_error.hpp"
#include "support/fake_http_server.hpp"
#include "venues/hyperliquid/hl_guard_side.hpp"
#include "venues/hyperliquid/hl_kill_support.hpp"
#include "venues/hyperliquid/hl_trading_rig.hpp"
#include "venues/hyperliquid/signing.hpp"

namespace quovix::venues::hyperliquid::test {
namespace guard_test {

using ::quovix::test::count_of;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

constexpr int64_t kGtSecond = 1'000'000'000;
constexpr std::string_view kGtOk = R"({"status":"ok","response":{"type":"default"}})";
constexpr std::string_view kGtNoVolume =
    R"({"status":"err","response":"Cannot set scheduled cancel time until enough volume traded"})";
constexpr std::string_view kGtJson = "Content-Type: application/json\r\n";

// The log line that holds needle; empty when none.
std::string gt_line(const std::string& log, std::string_view needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t from = log.rfind('\n', at);
  const std::size_t begin = from == std::string::npos ? 0 : from + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

class GuardRig : public HlTradingRig {
 protected:
  void SetUp() override { remake(30); }

  void remake(int64_t dms_s, bool dry_run = false, bool keyed = true,
              std::string rest_url = "http://127.0.0.1:1") {
    HyperliquidVenueConfig c = hl_trading_config();
    c.dead_mans_switch_s = dms_s;
    c.dry_run = dry_run;
    if (!keyed) c.api_secret.clear();
    c.rest_url = std::move(rest_url);
    make(std::move(c));
    venue->set_connected_for_test(true);
    waits.clear();
    venue->guard_side().sleep = [this](int64_t ms) { waits.push_back(ms); };
    t0 = mono_ns;
    (void)log();
  }

  HyperliquidVenue::GuardSide& guard() { return venue->guard_side(); }
  const HyperliquidVenue::GuardSide::Schedule& schedule() { return guard().schedule; }

  // The tick at t0 + offset, the wall clock moved along.
  void tick_at(int64_t offset_ns) {
    mono_ns = t0 + offset_ns;
    wall_ms = kHlWallMs + offset_ns / 1'000'000;
    venue->tick(mono_ns);
  }

  // The captured scheduleCancel requests, in order.
  std::vector<HlRest*> schedules() {
    std::vector<HlRest*> out;
    for (HlRest& r : rest) {
      if (r.target == "/exchange" && r.body.find("scheduleCancel") != std::string::npos) {
        out.push_back(&r);
      }
    }
    return out;
  }

  void reply(HlRest* r, int status, std::string_view body,
             net::NetError error = net::NetError::none) {
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->reply);
    auto cb = std::move(r->reply);
    r->reply = nullptr;
    net::HttpResponse response = hl_http(status, body);
    response.error = error;
    cb(response);
  }

  std::vector<HlEvent> kills() {
    std::vector<HlEvent> out;
    for (HlEvent& e : events()) {
      if (e.type == 13) out.push_back(std::move(e));
    }
    return out;
  }

  int64_t t0 = 0;
  std::vector<int64_t> waits;
};

// ---- the scheduleCancel encoding ----

TEST_F(GuardRig, ScheduleCancelEncodesBothForms) {
  // MessagePack from Python's msgpack.packb({"type":"scheduleCancel","time":T}), computed once.
  struct Case {
    int64_t time;
    const char* msgpack_hex;
    const char* json;
  } const cases[] = {
      {1700000030000, "82a474797065ae7363686564756c6543616e63656ca474696d65cf0000018bcfe5dd30",
       R"({"type":"scheduleCancel","time":1700000030000})"},
      {100, "82a474797065ae7363686564756c6543616e63656ca474696d6564",
       R"({"type":"scheduleCancel","time":100})"},
      {200, "82a474797065ae7363686564756c6543616e63656ca474696d65ccc8",
       R"({"type":"scheduleCancel","time":200})"},
      {60000, "82a474797065ae7363686564756c6543616e63656ca474696d65cdea60",
       R"({"type":"scheduleCancel","time":60000})"},
      {70000, "82a474797065ae7363686564756c6543616e63656ca474696d65ce00011170",
       R"({"type":"scheduleCancel","time":70000})"},
      // The removal: no time at all.
      {0, "81a474797065ae7363686564756c6543616e63656c", R"({"type":"scheduleCancel"})"},
      {-5, "81a474797065ae7363686564756c6543616e63656c", R"({"type":"scheduleCancel"})"},
  };
  ActionBuffer& b = guard().action;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    ASSERT_TRUE(HyperliquidVenue::GuardSide::encode_schedule_cancel(b, c.time));
    std::string hex;
    for (uint8_t byte : b.msgpack_bytes()) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    EXPECT_EQ(hex, c.msgpack_hex);
    EXPECT_EQ(b.json_text(), c.json);
    EXPECT_EQ(b.kind, ActionKind::ScheduleCancel);
  }
}

// The official Python SDK's published vectors (hyperliquid-dex/hyperliquid-python-sdk,
// tests/signing_test.py, test_schedule_cancel_action): key 0x0123..23, nonce 0, no vault,
// scheduleCancel without a time and with time 123456789, on both networks.
TEST_F(GuardRig, ScheduleCancelSignsAsTheOfficialSdk) {
  struct Case {
    int64_t time;
    bool mainnet;
    std::string_view r, s;
    int v;
  } const cases[] = {
      {0, true, "0x6cdfb286702f5917e76cd9b3b8bf678fcc49aec194c02a73e6d4f16891195df9",
       "0x6557ac307fa05d25b8d61f21fb8a938e703b3d9bf575f6717ba21ec61261b2a0", 27},
      {0, false, "0xc75bb195c3f6a4e06b7d395acc20bbb224f6d23ccff7c6a26d327304e6efaeed",
       "0x342f8ede109a29f2c0723bd5efb9e9100e3bbb493f8fb5164ee3d385908233df", 28},
      {123456789, true, "0x609cb20c737945d070716dcc696ba030e9976fcf5edad87afa7d877493109d55",
       "0x16c685d63b5c7a04512d73f183b3d7a00da5406ff1f8aad33f8ae2163bab758b", 28},
      {123456789, false, "0x4e4f2dbd4107c69783e251b7e1057d9f2b9d11cee213441ccfa2be63516dc5bc",
       "0x706c656b23428c8ba356d68db207e11139ede1670481a9e01ae2dfcdb0e1a678", 27},
  };
  const ParsedSigningKey key =
      parse_signing_key("0x0123456789012345678901234567890123456789012345678901234567890123");
  ASSERT_NE(key.key, nullptr);
  ActionBuffer& b = guard().action;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time) + (c.mainnet ? " mainnet" : " testnet"));
    ActionSigner signer;
    ASSERT_TRUE(make_action_signer(key.key.get(), key.address_bytes, c.mainnet, "", signer));
    ASSERT_TRUE(HyperliquidVenue::GuardSide::encode_schedule_cancel(b, c.time));
    char body[1024];
    const std::size_t n = sign_action(signer, b, 0, body, sizeof body);
    const std::string expected = std::string(R"("signature":{"r":")") + std::string(c.r) +
                                 R"(","s":")" + std::string(c.s) + R"(","v":)" +
                                 std::to_string(c.v) + "}";
    EXPECT_NE(std::string_view(body, n).find(expected), std::string_view::npos)
        << std::string_view(body, n);
  }
}

// ---- the refresh ----

TEST_F(GuardRig, ScheduleCancelIsKeptAWindowAheadAndRefreshedAtAThird) {
  struct Step {
    int64_t at_ns;
    std::size_t sent;  // in all after the tick
  };
  struct Case {
    int64_t seconds;
    int64_t refresh_ns;
    std::vector<Step> steps;
  } const cases[] = {
      {30,
       10 * kGtSecond,
       {{0, 1},
        {kGtSecond, 1},
        {10 * kGtSecond - 1, 1},
        {10 * kGtSecond, 2},
        {19 * kGtSecond, 2},
        {20 * kGtSecond, 3}}},
      // A third of ten seconds, above the half-second floor.
      {10, 3'333'333'333, {{0, 1}, {3'333'333'332, 1}, {3'333'333'333, 2}, {6'666'666'666, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    remake(c.seconds);
    venue->set_address_budget_for_test(AddressBudget{1200, 10, true});
    EXPECT_EQ(venue->dead_mans_window_ms(), c.seconds * 1000);
    EXPECT_EQ(venue->dead_mans_refresh_ns(), c.refresh_ns);
    std::vector<int64_t> wall_at_send;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ns);
      tick_at(s.at_ns);
      ASSERT_EQ(schedules().size(), s.sent);
      if (wall_at_send.size() < s.sent) wall_at_send.push_back(wall_ms);
    }
    std::vector<uint64_t> nonces;
    const std::vector<HlRest*> sent = schedules();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i]->method, "POST");
      EXPECT_EQ(sent[i]->headers, kGtJson);
      const std::string action = R"("action":{"type":"scheduleCancel","time":)" +
                                 std::to_string(wall_at_send[i] + c.seconds * 1000) + "}";
      EXPECT_NE(sent[i]->body.find(action), std::string::npos) << sent[i]->body;
      nonces.push_back(hl_nonce_of(sent[i]->body));
    }
    EXPECT_TRUE(hl_nonces_rising(nonces));
    EXPECT_TRUE(schedule().armed);
    EXPECT_EQ(venue->address_budget().used, 10 + static_cast<int64_t>(sent.size()));
    EXPECT_EQ(schedule().last_confirmed_ns, 0);
  }
}

TEST_F(GuardRig, AConfirmedRefreshThenAWindowOfSilenceKillsTheVenueOnce) {
  tick_at(0);
  reply(schedules()[0], 200, kGtOk);
  EXPECT_EQ(schedule().last_confirmed_ns, t0);
  // Neither a failed refresh, nor an unreadable 200, nor a dropped reply confirms anything.
  tick_at(10 * kGtSecond);
  reply(schedules()[1], 502, "<html>bad gateway</html>");
  tick_at(20 * kGtSecond);
  reply(schedules()[2], 200, "<html>ok</html>");
  std::string lines = log();
  EXPECT_EQ(count_of(lines, "hl: scheduleCancel failed: HTTP 502 <html>bad gateway</html>"), 1u)
      << lines;
  EXPECT_EQ(count_of(lines, "hl: scheduleCancel failed: HTTP 200 <html>ok</html>"), 1u) << lines;
  EXPECT_NE(gt_line(lines, "scheduleCancel failed: HTTP 502").find("ERROR"), std::string::npos);
  EXPECT_EQ(venue->rest_failures(), 2u);
  EXPECT_EQ(schedule().last_confirmed_ns, t0);
  EXPECT_FALSE(schedule().refused);

  tick_at(30 * kGtSecond - 1);
  EXPECT_TRUE(kills().empty());
  EXPECT_FALSE(venue->fatal());
  tick_at(30 * kGtSecond);
  EXPECT_TRUE(schedule().expired);
  EXPECT_TRUE(venue->fatal());
  const std::vector<HlEvent> got = kills();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes[64], 8);                                       // kill this venue
  EXPECT_EQ(HlTradingRig::at<uint64_t>(got[0].bytes.data(), 72), 12u);  // dead man's switch lost
  lines = log();
  EXPECT_EQ(count_of(lines,
                     "hl: scheduleCancel not refreshed within 30000 ms; the venue has cancelled "
                     "the account's orders: killing this venue"),
            1u)
      << lines;
  // Lost stays lost: no refresh, no second kill request.
  const std::size_t sent = schedules().size();
  for (int64_t s = 31; s <= 90; s += 10) tick_at(s * kGtSecond);
  EXPECT_EQ(schedules().size(), sent);
  EXPECT_TRUE(kills().empty());
}

// A switch never confirmed guards nothing: a window after its first send (or, never queued,
// after it was first due) the venue is lost, once.
TEST_F(GuardRig, ASwitchNeverConfirmedOrNeverQueuedIsLostAWindowLater) {
  struct Case {
    const char* what;
    bool queued;
    const char* line;
  } const cases[] = {
      {"sent, never answered", true,
       "hl: scheduleCancel never acknowledged within 30000 ms of its first send; orders would "
       "stand unguarded: killing this venue"},
      {"never queued", false,
       "hl: scheduleCancel never queued within 30000 ms (no connection, or a full queue); orders "
       "would stand unguarded: killing this venue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(30);
    rest_accepts = c.queued;
    for (int64_t s = 0; s < 30; ++s) tick_at(s * kGtSecond);
    EXPECT_EQ(schedules().size(), c.queued ? 3u : 0u);
    EXPECT_FALSE(schedule().expired);
    EXPECT_TRUE(kills().empty());
    tick_at(30 * kGtSecond);
    EXPECT_TRUE(schedule().expired);
    EXPECT_TRUE(venue->fatal());
    const std::vector<HlEvent> got = kills();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(HlTradingRig::at<uint64_t>(got[0].bytes.data(), 72), 12u);  // dead man's switch lost
    const std::string lines = log();
    EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
    rest_accepts = true;
    const std::size_t sent = schedules().size();
    for (int64_t s = 31; s <= 90; s += 10) tick_at(s * kGtSecond);
    EXPECT_EQ(schedules().size(), sent);
    EXPECT_TRUE(kills().empty());
  }
}

TEST_F(GuardRig, OnlyTheLatestSendsConfirmationCounts) {
  tick_at(0);
  tick_at(10 * kGtSecond);  // sent before the first was answered
  ASSERT_EQ(schedules().size(), 2u);
  reply(schedules()[0], 200, kGtOk);
  EXPECT_EQ(schedule().last_confirmed_ns, 0);
  reply(schedules()[1], 200, kGtOk);
  EXPECT_EQ(schedule().last_confirmed_ns, t0 + 10 * kGtSecond);
  // The window runs from the second send.
  tick_at(40 * kGtSecond - 1);
  EXPECT_TRUE(kills().empty());
  tick_at(40 * kGtSecond);
  EXPECT_EQ(kills().size(), 1u);
}

TEST_F(GuardRig, ARefusedOrNotTakenSend) {
  // Not taken by the channel: nothing changes, the next tick tries again.
  rest_accepts = false;
  tick_at(0);
  EXPECT_FALSE(schedule().armed);
  EXPECT_EQ(schedule().last_sent_ns, 0);
  rest_accepts = true;
  tick_at(kGtSecond);
  ASSERT_EQ(schedules().size(), 1u);
  EXPECT_EQ(schedule().last_sent_ns, t0 + kGtSecond);
  // A reply the channel dropped is neither counted nor anything else.
  reply(schedules()[0], 0, "", net::NetError::canceled);
  EXPECT_EQ(venue->rest_replies(), 0u);
  EXPECT_EQ(venue->rest_failures(), 0u);
  // A rate limit the venue names is no refusal of the switch: the window keeps running.
  tick_at(11 * kGtSecond);
  ASSERT_EQ(schedules().size(), 2u);
  reply(schedules()[1], 200,
        R"x({"status":"err","response":"Too many cumulative requests sent (1000 > 500)"})x");
  EXPECT_FALSE(schedule().refused);
  EXPECT_FALSE(venue->fatal());
  EXPECT_EQ(count_of(log(), "hl: scheduleCancel failed: HTTP 200"), 1u);
  // The venue's no switches it off for good and loses the venue at that answer, logged at
  // ERROR with the refusal.
  tick_at(21 * kGtSecond);
  ASSERT_EQ(schedules().size(), 3u);
  reply(schedules()[2], 200, kGtNoVolume);
  EXPECT_TRUE(schedule().refused);
  EXPECT_TRUE(venue->fatal());
  EXPECT_EQ(kills().size(), 1u);
  const std::string lines = log();
  const std::string line = gt_line(
      lines,
      "hl: scheduleCancel refused (Cannot set scheduled cancel time until enough volume "
      "traded); orders would stand unguarded: killing this venue");
  EXPECT_NE(line.find("ERROR"), std::string::npos) << lines;
  EXPECT_EQ(count_of(lines, "scheduleCancel refused"), 1u);
  // Never sent again, and the window's end adds nothing.
  for (int64_t s = 22; s <= 60; s += 5) tick_at(s * kGtSecond);
  EXPECT_EQ(schedules().size(), 3u);
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(count_of(log(), "scheduleCancel"), 0u);
}

TEST_F(GuardRig, NothingIsScheduledWithoutAWindowAKeyOrOutsideADryRun) {
  struct Case {
    const char* what;
    int64_t seconds;
    bool dry_run;
    bool keyed;
  } const cases[] = {
      {"switched off", 0, false, true},
      {"a dry run", 30, true, true},
      {"no key", 30, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(c.seconds, c.dry_run, c.keyed);
    for (int64_t s = 0; s <= 60; s += 5) tick_at(s * kGtSecond);
    EXPECT_TRUE(schedules().empty());
    EXPECT_FALSE(schedule().armed);
  }
}

// ---- the removal at disconnect ----

TEST_F(GuardRig, DisconnectRemovesAnArmedScheduleCancel) {
  struct Case {
    const char* what;
    bool armed;
    bool refused;
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::vector<int64_t> waits;
    const char* line;
  };
  const Case cases[] = {
      {"removed",
       true,
       false,
       {hl_json_reply(std::string(kGtOk))},
       1,
       {},
       "hl: removing the scheduled cancel ok"},
      {"throttled twice",
       true,
       false,
       {hl_json_reply("{}", 429), hl_json_reply("{}", 429), hl_json_reply(std::string(kGtOk))},
       3,
       {400, 400},
       "hl: removing the scheduled cancel ok"},
      {"the venue's err",
       true,
       false,
       {hl_json_reply(std::string(kGtNoVolume))},
       1,
       {},
       "hl: removing the scheduled cancel failed: status=200"},
      {"never armed", false, false, {hl_json_reply(std::string(kGtOk))}, 0, {}, nullptr},
      {"refused before", true, true, {hl_json_reply(std::string(kGtOk))}, 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("POST", "/exchange", c.replies);
    remake(30, false, true, server.url());
    std::function<void(const net::HttpResponse&)> late;
    if (c.armed) {
      tick_at(0);
      ASSERT_EQ(schedules().size(), 1u);
      if (c.refused) {
        reply(schedules()[0], 200, kGtNoVolume);
      } else {
        late = std::move(schedules()[0]->reply);
      }
    }
    venue->disconnect();
    const std::vector<FakeRequest> got = server.requests();
    ASSERT_EQ(got.size(), c.requests);
    std::vector<uint64_t> nonces;
    for (const FakeRequest& r : got) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_NE(r.body.find(R"("action":{"type":"scheduleCancel"},)"), std::string::npos) << r.body;
      nonces.push_back(hl_nonce_of(r.body));
    }
    if (!got.empty()) {
      EXPECT_TRUE(hl_nonces_rising(nonces));  // each attempt signed afresh
    }
    EXPECT_EQ(waits, c.waits);
    const std::string lines = log();
    if (c.line != nullptr) {
      EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
    }
    EXPECT_FALSE(schedule().armed);
    EXPECT_EQ(schedule().last_sent_ns, 0);
    // The refresh's reply after the removal belongs to an older send.
    if (late) late(hl_http(200, kGtOk));
    EXPECT_EQ(schedule().last_confirmed_ns, 0);
    EXPECT_EQ(schedule().refused, c.refused);
  }
}

// ---- pings ----

TEST_F(GuardRig, PingsGoOnlyOnLinksThatAreUp) {
  struct Case {
    uint8_t md_state;      // connection state: 0 idle, 3 connecting, 7 live, 8 stale
    uint8_t private_link;  // 0 down, 1 connecting, 2 live, 3 stale
    uint8_t trade_link;
    std::size_t md, priv, trade;
  } const cases[] = {
      {7, 2, 2, 1, 1, 1}, {8, 3, 3, 1, 1, 1}, {3, 1, 1, 0, 0, 0},
      {0, 0, 0, 0, 0, 0}, {7, 0, 3, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.md_state) << "/" << int(c.private_link) << "/" << int(c.trade_link));
    remake(0);
    std::vector<std::string> md;
    std::vector<std::string> priv;
    venue->record_md_sends_for_test(&md);
    venue->record_private_sends_for_test(&priv);
    if (c.md_state == 8) venue->on_md_state(7);
    venue->on_md_state(c.md_state);
    venue->set_private_link_for_test(c.private_link);
    venue->set_trade_link_for_test(c.trade_link);
    md.clear();
    const auto pings = [](const std::vector<std::string>& sent) {
      return static_cast<std::size_t>(
          std::count(sent.begin(), sent.end(), std::string(R"({"method":"ping"})")));
    };
    tick_at(0);
    EXPECT_EQ(pings(md), c.md);
    EXPECT_EQ(pings(priv), c.priv);
    EXPECT_EQ(pings(wire.written), c.trade);
    // The next round a ping interval later, not before.
    tick_at(29'999'999'999);
    EXPECT_EQ(pings(md), c.md);
    EXPECT_EQ(pings(wire.written), c.trade);
    tick_at(30 * kGtSecond);
    EXPECT_EQ(pings(md), 2 * c.md);
    EXPECT_EQ(pings(priv), 2 * c.priv);
    EXPECT_EQ(pings(wire.written), 2 * c.trade);
    venue->record_md_sends_for_test(nullptr);
    venue->record_private_sends_for_test(nullptr);
  }
}

// ---- posts given up ----

TEST_F(GuardRig, APostThirtySecondsOldIsGivenUp) {
  struct Case {
    const char* what;
    std::vector<int64_t> ages_ns;  // posts 1, 2, ...
    std::vector<bool> freed;
  } const cases[] = {
      {"exactly 30 s", {30 * kGtSecond}, {true}},
      {"a nanosecond short", {30 * kGtSecond - 1}, {false}},
      {"29.999 s", {29'999'000'000}, {false}},
      {"two of three at once",
       {31 * kGtSecond, 29 * kGtSecond, 45 * kGtSecond},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(0);
    mono_ns = t0 + 60 * kGtSecond;
    for (std::size_t i = 0; i < c.ages_ns.size(); ++i) {
      HyperliquidVenue::Pending& p = venue->post_slot(i + 1);
      p.post_id = i + 1;
      p.count = 1;
      p.sent_ns = mono_ns - c.ages_ns[i];
    }
    const uint64_t asks = venue->trade_counters().reconcile_asks;
    venue->tick(mono_ns);
    const std::string lines = log();
    std::size_t expired = 0;
    for (std::size_t i = 0; i < c.ages_ns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(venue->post_slot(i + 1).post_id, c.freed[i] ? 0u : i + 1);
      const std::string line = "hl: post " + std::to_string(i + 1) + " unanswered after 30 s";
      EXPECT_EQ(count_of(lines, line), c.freed[i] ? 1u : 0u) << lines;
      if (c.freed[i]) ++expired;
    }
    EXPECT_EQ(guard().counters.posts_expired, expired);
    // One reconcile for the lot.
    EXPECT_EQ(venue->trade_counters().reconcile_asks - asks, expired != 0 ? 1u : 0u);
  }
}

// ---- latency ----

TEST_F(GuardRig, TheLatencyReportEmptiesTheSamples) {
  struct Case {
    const char* what;
    int64_t every_s;
    std::vector<int64_t> round_trips;
    std::vector<int64_t> open_lags;
    bool budget_known;
    const char* line;  // null: none
  } const cases[] = {
      {"one round trip",
       60,
       {7},
       {},
       false,
       "hl: latency: post reply 1 sample(s) p50 7 p90 7 max 7 ms; order open (block time - send) "
       "0 sample(s) p50 0 p90 0 max 0 ms; budget 0 of 0"},
      {"both, budget known",
       60,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {40, 20, 30},
       true,
       "hl: latency: post reply 10 sample(s) p50 6 p90 10 max 10 ms; order open (block time - "
       "send) 3 sample(s) p50 30 p90 40 max 40 ms; budget 12 of 1200"},
      {"nothing to say", 60, {}, {}, true, nullptr},
      {"switched off", 0, {7}, {9}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HyperliquidVenueConfig cfg = hl_trading_config();
    cfg.latency_log_s = c.every_s;
    make(cfg);
    venue->set_connected_for_test(true);
    if (c.budget_known) venue->set_address_budget_for_test(AddressBudget{1200, 12, true});
    for (int64_t v : c.round_trips) venue->guard_side().note_round_trip(v);
    for (int64_t v : c.open_lags) venue->guard_side().note_open_lag(v);
    venue->tick(mono_ns);
    const std::string lines = log();
    if (c.line != nullptr) {
      EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
      EXPECT_TRUE(venue->guard_side().round_trips.empty());
      EXPECT_TRUE(venue->guard_side().open_lags.empty());
    } else {
      EXPECT_EQ(count_of(lines, "hl: latency:"), 0u) << lines;
      EXPECT_EQ(venue->guard_side().round_trips.size(), c.round_trips.size());
    }
    // Not again before the period is over.
    venue->guard_side().note_round_trip(3);
    mono_ns += (c.every_s > 0 ? c.every_s : 1) * kGtSecond - 1;
    venue->tick(mono_ns);
    EXPECT_EQ(count_of(log(), "hl: latency:"), 0u);
  }
}

// ---- the kill switch (blocking, loopback REST) ----

// A loopback exchange: per dex a frontendOpenOrders reply, per /exchange request a reply
// from a script (the last repeats).
class GtExchange {
 public:
  GtExchange(FakeReply main_dex, FakeReply xyz_dex, std::vector<FakeReply> cancels)
      : main_(std::move(main_dex)), xyz_(std::move(xyz_dex)), cancels_(std::move(cancels)) {
    server.on_request("POST", "/info", [this](const FakeRequest& r) {
      return r.body.find(R"("dex":"xyz")") != std::string::npos ? xyz_ : main_;
    });
    server.on_request("POST", "/exchange", [this](const FakeRequest&) {
      const std::size_t i = std::min(next_.fetch_add(1), cancels_.size() - 1);
      return cancels_[i];
    });
  }

  std::vector<FakeRequest> requests(std::string_view target) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : server.requests()) {
      if (r.target == target) out.push_back(std::move(r));
    }
    return out;
  }

  FakeHttpServer server;

 private:
  FakeReply main_;
  FakeReply xyz_;
  std::vector<FakeReply> cancels_;
  std::atomic<std::size_t> next_{0};
};

std::string gt_list(std::string rows) { return "[" + rows + "]"; }

TEST_F(GuardRig, TheKillSwitchCancelsEveryDexInBatchesOfForty) {
  // 95 BTC orders and two of a coin this venue does not trade on the main dex, 3 NVDA on xyz.
  GtExchange ex(
      hl_json_reply(gt_list(hl_open_orders("BTC", 95, 1000) + "," + hl_open_orders("ETH", 2, 5000))),
      hl_json_reply(gt_list(hl_open_orders("xyz:NVDA", 3, 9000))),
      {hl_json_reply(R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})")});
  remake(0, false, true, ex.server.url());
  EXPECT_TRUE(venue->cancel_all());
  const std::string lines = log();

  const std::vector<FakeRequest> infos = ex.requests("/info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].body,
            R"({"type":"frontendOpenOrders","user":")" + std::string(kHlAccount) + R"("})");
  EXPECT_EQ(infos[1].body, R"({"type":"frontendOpenOrders","user":")" + std::string(kHlAccount) +
                               R"(","dex":"xyz"})");
  const std::vector<FakeRequest> cancels = ex.requests("/exchange");
  ASSERT_EQ(cancels.size(), 4u);
  struct Want {
    int32_t asset;
    int count;
    uint64_t first, last;
  } const want[] = {
      {0, 40, 1000, 1039}, {0, 40, 1040, 1079}, {0, 15, 1080, 1094}, {110000, 3, 9000, 9002}};
  std::vector<uint64_t> nonces;
  for (std::size_t i = 0; i < cancels.size(); ++i) {
    SCOPED_TRACE(i);
    const HlCancels got = hl_cancels_in(cancels[i].body, want[i].asset);
    EXPECT_EQ(got.count, want[i].count) << cancels[i].body;
    EXPECT_EQ(got.first, want[i].first);
    EXPECT_EQ(got.last, want[i].last);
    EXPECT_EQ(cancels[i].body.find(R"("o":5000)"), std::string::npos);  // ETH is not ours
    EXPECT_NE(cancels[i].head.find("Content-Type: application/json"), std::string::npos);
    nonces.push_back(hl_nonce_of(cancels[i].body));
  }
  EXPECT_TRUE(hl_nonces_rising(nonces));
  EXPECT_EQ(count_of(lines, "hl: kill-switch cancel-all: 95 order(s) on dex ''"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "hl: kill-switch cancel-all: 3 order(s) on dex 'xyz'"), 1u) << lines;
}

TEST_F(GuardRig, AKillSwitchFailureMakesItFalseAndTheRestStillGoes) {
  const FakeReply ok =
      hl_json_reply(R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})");
  const FakeReply err =
      hl_json_reply(R"({"status":"err","response":"User or API Wallet does not exist."})");
  struct Case {
    const char* what;
    FakeReply main_dex;
    std::vector<FakeReply> cancels;
    bool nvda_unencodable;
    bool result;
    std::size_t exchange_requests;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"all accepted",
       hl_json_reply(gt_list(hl_open_orders("BTC", 85, 1))),
       {ok},
       false,
       true,
       4,
       {"hl: kill-switch cancel-all: 85 order(s) on dex ''"}},
      {"a 200 without ok",
       hl_json_reply(gt_list(hl_open_orders("BTC", 85, 1))),
       {ok, err, ok},
       false,
       false,
       4,
       {"hl: kill-switch cancel of 40 order(s) failed: HTTP 200 " + err.body,
        "hl: kill-switch cancel-all: 85 order(s) on dex ''",
        "hl: kill-switch cancel-all: 3 order(s) on dex 'xyz'"}},
      {"an HTML 502",
       hl_json_reply(gt_list(hl_open_orders("BTC", 5, 1))),
       {hl_json_reply("<html>502 Bad Gateway</html>", 502), ok},
       false,
       false,
       2,
       {"hl: kill-switch cancel of 5 order(s) failed: HTTP 502 <html>502 Bad Gateway</html>"}},
      {"open orders throttled",
       hl_json_reply(R"({"error":"rate limited"})", 429),
       {ok},
       false,
       false,
       1,
       {"hl: kill-switch cancel-all: open orders of dex '' unreadable (HTTP 429)",
        "hl: kill-switch cancel-all: 3 order(s) on dex 'xyz'"}},
      {"open orders unreadable",
       hl_json_reply(R"([{"coin":"BTC","side":"X"}])"),
       {ok},
       false,
       false,
       1,
       {"hl: kill-switch cancel-all: open orders of dex '' unreadable (HTTP 200)"}},
      {"a batch that cannot be built",
       hl_json_reply(gt_list(hl_open_orders("BTC", 2, 1))),
       {ok},
       true,
       false,
       1,
       {"hl: kill-switch cancel of 3 order(s) could not be built",
        "hl: kill-switch cancel-all: 2 order(s) on dex ''"}},
      {"nothing open",
       hl_json_reply("[]"),
       {ok},
       false,
       true,
       1,
       {"hl: kill-switch cancel-all: 0 order(s) on dex ''"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GtExchange ex(c.main_dex, hl_json_reply(gt_list(hl_open_orders("xyz:NVDA", 3, 9000))), c.cancels);
    remake(0, false, true, ex.server.url());
    // A negative asset cannot be encoded.
    if (c.nvda_unencodable) venue->set_asset_for_test(kHlNvda, AssetEntry{-1, 3, true}, "xyz:NVDA");
    EXPECT_EQ(venue->cancel_all(), c.result);
    const std::string lines = log();
    EXPECT_EQ(ex.requests("/info").size(), 2u);  // every dex read
    EXPECT_EQ(ex.requests("/exchange").size(), c.exchange_requests);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(count_of(lines, line), 1u) << line << "\n" << lines;
      EXPECT_NE(gt_line(lines, line)
                    .find(line.find("order(s) on dex") != std::string::npos ? "INFO" : "ERROR"),
                std::string::npos)
          << line;
    }
  }
}

TEST_F(GuardRig, AKillSwitchWithNothingToCancelSendsNothing) {
  struct Case {
    const char* what;
    bool dry_run;
    bool keyed;
  } const cases[] = {{"dry run", true, true}, {"no key", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GtExchange ex(hl_json_reply(gt_list(hl_open_orders("BTC", 3, 1))), hl_json_reply("[]"), {hl_json_reply("{}")});
    remake(0, c.dry_run, c.keyed, ex.server.url());
    EXPECT_TRUE(venue->cancel_all());
    EXPECT_EQ(ex.server.request_count(), 0u);
  }
}

TEST_F(GuardRig, AKillSwitchOverABaseUrlTheClientRefusesIsFalse) {
  remake(0, false, true, "gopher://127.0.0.1:1");
  bool ok = true;
  EXPECT_NO_THROW(ok = venue->cancel_all());
  EXPECT_FALSE(ok);
  const std::string lines = log();
  EXPECT_EQ(count_of(lines, "hl: kill-switch cancel-all failed: BlockingHttp:"), 1u) << lines;
}

// ---- the trade link's cancel-all (venue thread, captured REST) ----

TEST_F(GuardRig, TheTradeLinksCancelAllCancelsWhatEachDexLists) {
  remake(0);
  venue->set_address_budget_for_test(AddressBudget{1200, 10, true});
  venue->cancel_all_async();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].target, "/info");
  EXPECT_EQ(rest[0].headers, kGtJson);
  EXPECT_EQ(rest[0].body,
            R"({"type":"frontendOpenOrders","user":")" + std::string(kHlAccount) + R"("})");
  EXPECT_EQ(rest[1].body, R"({"type":"frontendOpenOrders","user":")" + std::string(kHlAccount) +
                              R"(","dex":"xyz"})");
  // Each reply is acted on alone, without waiting for the other or for the cancels' answers.
  const std::string xyz = gt_list(hl_open_orders("xyz:NVDA", 2, 9000));
  ASSERT_TRUE(answer("/info", 200, xyz, R"("dex":"xyz")"));
  ASSERT_EQ(rest.size(), 3u);
  const std::string main = gt_list(hl_open_orders("BTC", 45, 100) + "," + hl_open_orders("SOL", 1, 7));
  ASSERT_TRUE(answer("/info", 200, main));
  ASSERT_EQ(rest.size(), 5u);
  struct Want {
    int32_t asset;
    int count;
    uint64_t first, last;
  } const want[] = {{110000, 2, 9000, 9001}, {0, 40, 100, 139}, {0, 5, 140, 144}};
  std::vector<uint64_t> nonces;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HlRest& r = rest[2 + i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/exchange");
    EXPECT_EQ(r.headers, kGtJson);
    EXPECT_NE(r.body.find(R"("action":{"type":"cancel","cancels":[)"), std::string::npos);
    const HlCancels got = hl_cancels_in(r.body, want[i].asset);
    EXPECT_EQ(got.count, want[i].count);
    EXPECT_EQ(got.first, want[i].first);
    EXPECT_EQ(got.last, want[i].last);
    nonces.push_back(hl_nonce_of(r.body));
  }
  EXPECT_TRUE(hl_nonces_rising(nonces));
  EXPECT_EQ(guard().counters.async_cancels_sent, 47u);
  EXPECT_EQ(venue->address_budget().used, 13);
  EXPECT_EQ(venue->rest_replies(), 2u);
}

TEST_F(GuardRig, TheTradeLinksCancelAllOnAReplyItCannotUse) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool refuse_cancels;
    const char* line;
  } const cases[] = {
      {"an HTML 502", 502, "<html>bad gateway</html>", false,
       "hl: cancel-all could not read the open orders"},
      {"side X", 200, R"([{"coin":"BTC","side":"X","limitPx":"1","sz":"1","oid":1}])", false,
       "hl: cancel-all could not read the open orders"},
      {"not an array", 200, R"({"orders":[]})", false,
       "hl: cancel-all could not read the open orders"},
      {"the cancels not taken", 200, gt_list(hl_open_orders("BTC", 41, 1)), true,
       "hl: cancel-all could not send the cancel of 41 of 41 order(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(0);
    venue->cancel_all_async();
    ASSERT_EQ(rest.size(), 2u);
    rest_accepts = !c.refuse_cancels;
    ASSERT_TRUE(answer("/info", c.status, c.body, R"("user")"));
    EXPECT_EQ(rest.size(), 2u);  // no cancel went
    const std::string lines = log();
    EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
    EXPECT_NE(gt_line(lines, c.line).find("ERROR"), std::string::npos);
  }
}

// ---- the status block ----

TEST_F(GuardRig, TheStatusBlockCarriesTheTradingSideAndDoesNotAccumulate) {
  trade_live();
  send_all({new_order(1), new_order(2), cancel(1)});
  // The event ring refuses the next event: one drop.
  events_ring = make_msg_ring(std::size_t{1} << 10);
  writer.ring = events_ring.get();
  while (writer.ring->reserve(64) != nullptr) writer.ring->commit();
  send(new_order(3, kHlBtc, 0));  // refused locally: its reject finds no room
  for (int i = 0; i < 3; ++i) venue->publish_status();
  const VenueStatus st = venue->read_status();
  EXPECT_EQ(st.orders, 2);
  EXPECT_EQ(st.cancels, 1);
  EXPECT_EQ(st.shadows, 2);
  EXPECT_EQ(st.dropped, 1) << "staged afresh at every publish";
  EXPECT_EQ(st.order_state, 2);
}

}  // namespace guard_test
}  // namespace quovix::venues::hyperliquid::test
