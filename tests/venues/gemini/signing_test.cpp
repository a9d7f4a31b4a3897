// Gemini signing: the payload texts, the REST and WebSocket header blocks against
// signatures computed independently, the secret's wipe, and the nonce clock's rules at set
// wall-clock times.

#include "venues/gemini/signing.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kSigningKey = "account-gemini-key";

TEST(GeminiSigning, PayloadTexts) {
  struct Case {
    std::string_view path;
    int64_t nonce;
    std::string_view payload;
  };
  const Case cases[] = {
      {"/v1/balances", 42, R"({"request":"/v1/balances","nonce":42})"},
      {"/v1/orders", 17, R"({"request":"/v1/orders","nonce":17})"},
      {"/v1/order/cancel", 1700000000123, R"({"request":"/v1/order/cancel","nonce":1700000000123})"},
      {"/v1/mytrades", 0, R"({"request":"/v1/mytrades","nonce":0})"},
      {"/v1/x", std::numeric_limits<int64_t>::max(),
       R"({"request":"/v1/x","nonce":9223372036854775807})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const RestRequest r = make_rest_request(c.path, c.nonce);
    EXPECT_EQ(r.request, c.path);
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.payload, c.payload);
    // The prefix is the payload up to, not including, its closing brace.
    EXPECT_EQ(payload_prefix(c.path, c.nonce) + "}", c.payload);
  }
}

// Goldens from python3:
//   b = base64.b64encode(text.encode()); hmac.new(b"testsecret", b, hashlib.sha384).hexdigest()
// the first also from
//   printf '%s' 'eyJy...fQ==' | openssl dgst -sha384 -hmac testsecret
TEST(GeminiSigning, RestHeaderBlock) {
  std::string secret = "testsecret";
  const ApiCredentials creds(std::string(kSigningKey), secret);
  ASSERT_TRUE(creds.has_key());
  const std::string expected =
      "Content-Type: text/plain\r\n"
      "Cache-Control: no-cache\r\n"
      "X-GEMINI-APIKEY: account-gemini-key\r\n"
      "X-GEMINI-PAYLOAD: eyJyZXF1ZXN0IjoiL3YxL2JhbGFuY2VzIiwibm9uY2UiOjQyfQ==\r\n"
      "X-GEMINI-SIGNATURE: 2516d31ace3774bde3971e96743915f524faddbe35c132f6ea2e05a5eb3d49460b3268c4a167b8f42a26db8c720f8b2f\r\n";
  const std::string payload = make_rest_request("/v1/balances", 42).payload;
  EXPECT_EQ(sign_headers(creds, payload), expected);
  EXPECT_EQ(expected.find("X-GEMINI-NONCE"), std::string::npos);

  // The append form keeps what the buffer held and, once the buffer has room, keeps using
  // the same storage.
  std::string out = "POST /v1/balances HTTP/1.1\r\n";
  out.reserve(1024);
  const char* storage = out.data();
  ASSERT_TRUE(append_sign_headers(creds, payload, out));
  EXPECT_EQ(out, "POST /v1/balances HTTP/1.1\r\n" + expected);
  EXPECT_EQ(out.data(), storage);
}

// The base64 of every length modulo 3 (with "=" and "==" padding) and the signature over
// it. Goldens from python3 as above (base64.b64encode, hmac/hashlib sha384).
TEST(GeminiSigning, PayloadPaddingAndSignatureByLength) {
  struct Case {
    std::string_view payload, base64, signature;
  };
  const Case cases[] = {
      {"", "", "3135c95407709b7fa6b4bed15ade02f50ba8a57af4778eac8276b7eeb7ff254e31d5c4f4e98072f68cd1ced60d489eab"},
      {"a", "YQ==", "ac3c8158b5a04444cf6e2418e2b1a538648c17d85189d6537b11063ac6762f0c56252507da96c39c620d5a2bd0e268cc"},
      {"ab", "YWI=", "b850cd9e45973ce56654754893497a9287c93babbfe1bd11f176a24b0235828fe4878fc0184bb3b5ad983a8776d16a6c"},
      {"abc", "YWJj", "3a3c4f778b5168eca651bfcb471147bd7bea8e3d6ecb68ee3d1a016a9a8f159ede212e8da71ab1bc11b580230754fd6c"},
      {"abcd", "YWJjZA==", "a5288ddc5cc5813bae30e794b12a933110fac69bf5410d05e2852a19314e26b77d09de358bfe24ff8f6aef4dab484266"},
      {"abcde", "YWJjZGU=", "2d82761757894c7c49e65bc6f2098f66466338394960dcf4fcdb58fc127303accbd30f5720a9da0bf80bc87eb96e6d3a"},
      {R"({"request":"/v1/order/cancel","nonce":1700000000123,"order_id":106817811,"client_order_id":"qv-0000000000000042"})",
       "eyJyZXF1ZXN0IjoiL3YxL29yZGVyL2NhbmNlbCIsIm5vbmNlIjoxNzAwMDAwMDAwMTIzLCJvcmRlcl9pZCI6MTA2ODE3ODExLCJjbGllbnRfb3JkZXJfaWQiOiJxdi0wMDAwMDAwMDAwMDAwMDQyIn0=",
       "84966fb9050dbaed87bfac161c2cb56833b049f8f750be9a538c4bbec11d00c2c329fcf6c3e82ca383be6080428ac7c6"},
  };
  std::string secret = "testsecret";
  const ApiCredentials creds("k", secret);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.payload));
    const std::string expected =
        "Content-Type: text/plain\r\nCache-Control: no-cache\r\nX-GEMINI-APIKEY: k\r\n"
        "X-GEMINI-PAYLOAD: " + std::string(c.base64) + "\r\nX-GEMINI-SIGNATURE: " +
        std::string(c.signature) + "\r\n";
    EXPECT_EQ(sign_headers(creds, c.payload), expected);
  }
}

// The private request of https://docs.gemini.com/websocket/overview/requests/about, its
// payload header verbatim (the page's secret is not given, so its signature is not checked):
//   X-GEMINI-APIKEY: qOfnZJDZTTBsxdM3bVRP
//   X-GEMINI-PAYLOAD: eyJyZXF1ZXN0IjoiL3YxL29yZGVyL2V2ZW50cyIsIm5vbmNlIjoxNDc3OTYzMjQwNzQxMDgzMzA3fQ==
TEST(GeminiSigning, TheDocumentedOrderEventsPayload) {
  std::string secret = "testsecret";
  const ApiCredentials creds("qOfnZJDZTTBsxdM3bVRP", secret);
  const std::string block =
      sign_headers(creds, make_rest_request("/v1/order/events", 1477963240741083307).payload);
  EXPECT_NE(block.find("X-GEMINI-APIKEY: qOfnZJDZTTBsxdM3bVRP\r\n"), std::string::npos) << block;
  EXPECT_NE(block.find("X-GEMINI-PAYLOAD: "
                       "eyJyZXF1ZXN0IjoiL3YxL29yZGVyL2V2ZW50cyIsIm5vbmNlIjoxNDc3OTYzMjQwNzQxMDgzMzA3fQ=="
                       "\r\n"),
            std::string::npos)
      << block;
}

// The order socket of https://docs.gemini.com/websocket/fast-api/authentication:
// X-GEMINI-NONCE "Current epoch timestamp in seconds", X-GEMINI-PAYLOAD base64(nonce),
// X-GEMINI-SIGNATURE hex(HMAC_SHA384(base64(nonce), key=api_secret)). Golden from python3:
//   b = base64.b64encode(b"1700000000"); hmac.new(b"testsecret", b, hashlib.sha384).hexdigest()
// and printf '%s' MTcwMDAwMDAwMA== | openssl dgst -sha384 -hmac testsecret
TEST(GeminiSigning, WebSocketHeaderBlockWithANonceInSeconds) {
  std::string secret = "testsecret";
  const ApiCredentials creds(std::string(kSigningKey), secret);
  EXPECT_EQ(ws_auth_headers(creds, 1700000000),
            "X-GEMINI-APIKEY: account-gemini-key\r\n"
            "X-GEMINI-NONCE: 1700000000\r\n"
            "X-GEMINI-PAYLOAD: MTcwMDAwMDAwMA==\r\n"
            "X-GEMINI-SIGNATURE: c454c6d57eabe3cf43ecd3f3d67d1e1bb6e7c9918bcf7779b5b20754db16d0407954994c9ddfd126e2fad5ff4bc431b9\r\n");
}

// Golden from python3 (base64 of "1700000000000", its HMAC-SHA384 under "testsecret"), also
// from printf '%s' MTcwMDAwMDAwMDAwMA== | openssl dgst -sha384 -hmac testsecret
TEST(GeminiSigning, WebSocketHeaderBlock) {
  std::string secret = "testsecret";
  const ApiCredentials creds(std::string(kSigningKey), secret);
  const std::string expected =
      "X-GEMINI-APIKEY: account-gemini-key\r\n"
      "X-GEMINI-NONCE: 1700000000000\r\n"
      "X-GEMINI-PAYLOAD: MTcwMDAwMDAwMDAwMA==\r\n"
      "X-GEMINI-SIGNATURE: 9854b78595d51ce807f745f9ec46a673cacbfeb575210a62b51340b1df3a015179e662a41ddbe9a4a9fbac7d87e7e8c9\r\n";
  EXPECT_EQ(ws_auth_headers(creds, 1700000000000), expected);
  std::string out = "GET /v1/order/events HTTP/1.1\r\n";
  ASSERT_TRUE(append_ws_auth_headers(creds, 1700000000000, out));
  EXPECT_EQ(out, "GET /v1/order/events HTTP/1.1\r\n" + expected);
}

TEST(GeminiSigning, SecretIsWipedOnceKeyed) {
  // Longer than the small-string buffer, so the text lives in storage that clear() keeps.
  const std::string original = "testsecret-0123456789-0123456789-0123456789";
  std::string secret = original;
  const char* storage = secret.data();
  const std::size_t capacity = secret.capacity();
  const ApiCredentials creds(std::string(kSigningKey), secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), storage);
  ASSERT_EQ(secret.capacity(), capacity);
  for (std::size_t i = 0; i < original.size(); ++i) {
    ASSERT_EQ(storage[i], '\0') << "byte " << i << " of the secret survived";
  }
  // The keyed state still signs as the secret did.
  ASSERT_NE(creds.hmac(), nullptr);
  const net::Sha384Hex mine = creds.hmac()->hex("MTcwMDAwMDAwMDAwMA==");
  EXPECT_EQ(std::string(mine.data()), std::string(net::hmac_sha384_hex(original, "MTcwMDAwMDAwMDAwMA==").data()));
}

TEST(GeminiSigning, MissingKeyOrSecret) {
  const ApiCredentials none;
  EXPECT_FALSE(none.has_key());
  EXPECT_EQ(none.hmac(), nullptr);
  EXPECT_EQ(sign_headers(none, "{}"), "");
  EXPECT_EQ(ws_auth_headers(none, 1), "");
  std::string out = "kept";
  EXPECT_FALSE(append_sign_headers(none, "{}", out));
  EXPECT_FALSE(append_ws_auth_headers(none, 1, out));
  EXPECT_EQ(out, "kept");

  std::string empty;
  const ApiCredentials key_only("key", empty);
  EXPECT_FALSE(key_only.has_key());
  EXPECT_EQ(key_only.hmac(), nullptr);
  EXPECT_EQ(sign_headers(key_only, "{}"), "");

  std::string secret = "testsecret";
  const ApiCredentials secret_only("", secret);
  EXPECT_FALSE(secret_only.has_key());
  EXPECT_NE(secret_only.hmac(), nullptr);
}

int64_t signing_wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The order socket takes only keys with a time-based nonce: Unix seconds within 30 s of
// the venue clock (https://developer.gemini.com/authentication/api-key: "the nonce, which
// must be in seconds, has to be within +/- 30 seconds of Unix Epoch timestamp").
TEST(GeminiNonce, SecondsOfTheVenueClockRisingByOneWithinASecond) {
  NonceClock clock;
  const int64_t t = 1'700'000'000'000;  // ms
  const int64_t s = 1'700'000'000;      // its second
  EXPECT_EQ(clock.next_nonce_at(t + 999), s);
  EXPECT_EQ(clock.next_nonce_at(t + 999), s + 1);
  EXPECT_EQ(clock.next_nonce_at(t + 999), s + 2);
  // The clock moving past the last nonce takes the nonce with it.
  EXPECT_EQ(clock.next_nonce_at(t + 10'000), s + 10);
  // A wall clock that steps back does not take the nonce back.
  EXPECT_EQ(clock.next_nonce_at(t - 1000), s + 11);
}

// A burst within one second runs ahead of the clock by one per nonce, up to 24 s for the
// venue thread and 25 s for the kill switch; then nothing until the clock's next second.
TEST(GeminiNonce, NeverRunsFurtherAheadThanTheWindowAllows) {
  NonceClock clock;
  const int64_t t = 1'700'000'000'500;
  const int64_t s = 1'700'000'000;
  EXPECT_EQ(clock.room_at(t), NonceClock::kVenueAheadS + 1);
  for (int64_t i = 0; i <= NonceClock::kVenueAheadS; ++i) {
    ASSERT_EQ(clock.next_nonce_at(t), s + i) << i;
  }
  EXPECT_EQ(clock.room_at(t), 0);
  EXPECT_EQ(clock.next_nonce_at(t), 0);  // nothing taken
  EXPECT_EQ(clock.last_nonce(), s + 24);
  // The venue thread waits for the next second: 500 ms from here.
  EXPECT_EQ(clock.wait_ms_at(t), 500);
  EXPECT_EQ(clock.wait_ms_at(t + 499), 1);
  // The kill switch's own second of room.
  EXPECT_EQ(clock.room_at(t, NonceClock::kAheadS), 1);
  EXPECT_EQ(clock.wait_ms_at(t, NonceClock::kAheadS), 0);
  EXPECT_EQ(clock.next_nonce_at(t, NonceClock::kAheadS), s + 25);
  EXPECT_EQ(clock.next_nonce_at(t, NonceClock::kAheadS), 0);
  EXPECT_EQ(clock.wait_ms_at(t, NonceClock::kAheadS), 500);
  // Next second: one more for the kill switch, none yet for the venue thread.
  EXPECT_EQ(clock.room_at(t + 500), 0);
  EXPECT_EQ(clock.wait_ms_at(t + 500), 1000);
  EXPECT_EQ(clock.next_nonce_at(t + 500, NonceClock::kAheadS), s + 26);
  // The kill switch took the venue thread's next second too: it has room one later.
  EXPECT_EQ(clock.next_nonce_at(t + 1500), 0);
  EXPECT_EQ(clock.next_nonce_at(t + 2500), s + 27);
  EXPECT_EQ(clock.next_nonce_at(t + 2500), 0);
}

TEST(GeminiNonce, ShrinkingOffsetNeverLowersTheNonce) {
  NonceClock clock;
  const int64_t t = 1'700'000'000'000;
  const int64_t s = 1'700'000'000;
  EXPECT_EQ(clock.set_clock_offset_ms(2000), 0);
  EXPECT_EQ(clock.clock_offset_ms(), 2000);
  EXPECT_EQ(clock.next_nonce_at(t), s + 2);
  EXPECT_EQ(clock.set_clock_offset_ms(-3000), 2000);
  // 5 s lower: one more per call until the venue clock catches up.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(clock.next_nonce_at(t + i), s + 2 + i);
  EXPECT_EQ(clock.next_nonce_at(t + 4999), s + 8);
  // Caught up: the venue clock leads again.
  EXPECT_EQ(clock.next_nonce_at(t + 20'000), s + 17);
  // An offset that falls by more than the window leaves no room until the clock is back.
  clock.set_clock_offset_ms(-60'000);
  EXPECT_EQ(clock.next_nonce_at(t + 20'000), 0);
  // The venue clock stands at s - 40; s + 18 is free 24 s before it, at s - 6.
  EXPECT_EQ(clock.wait_ms_at(t + 20'000), 40'000 - 6'000);
}

// The blocking caller waits where a nonce is missing, for the time the clock names and no
// longer than it is allowed; then it takes one whatever the bound.
TEST(GeminiNonce, ABlockingCallerWaitsAtMostItsLimit) {
  NonceClock clock;
  const int64_t wall = NonceClock::wall_ms();
  // A burst in this second filled the kill switch's window too.
  while (clock.next_nonce_at(wall, NonceClock::kAheadS) != 0) {
  }
  std::vector<int64_t> waits;
  const int64_t last = clock.last_nonce();
  const int64_t n = next_nonce_waiting(clock, NonceClock::kAheadS, 1000,
                                       [&](int64_t ms) { waits.push_back(ms); });
  EXPECT_EQ(n, last + 1);
  ASSERT_FALSE(waits.empty());
  int64_t total = 0;
  for (const int64_t w : waits) {
    EXPECT_GT(w, 0);
    total += w;
  }
  EXPECT_LE(total, 1000);
  // With room, no wait at all.
  NonceClock fresh;
  waits.clear();
  EXPECT_NE(next_nonce_waiting(fresh, NonceClock::kAheadS, 1000,
                               [&](int64_t ms) { waits.push_back(ms); }),
            0);
  EXPECT_TRUE(waits.empty());
}

// The venue thread and a blocking caller reach the venue on different connections: while
// the caller holds the key no venue request opens, and the caller waits for the open ones,
// at most its limit.
TEST(GeminiNonce, AVenueSignAndABlockingCallerNeverGoAheadTogether) {
  NonceClock clock;
  ASSERT_TRUE(clock.begin_venue_sign());
  EXPECT_EQ(clock.venue_signs_open(), 1);
  clock.hold_for_blocking();
  EXPECT_TRUE(clock.blocking_held());
  EXPECT_FALSE(clock.begin_venue_sign()) << "a venue request opened while the key was held";
  EXPECT_EQ(clock.venue_signs_open(), 1);

  // The open request is answered during the caller's first wait.
  std::vector<int64_t> waits;
  EXPECT_TRUE(wait_venue_signs_answered(clock, 1000, [&](int64_t ms) {
    waits.push_back(ms);
    clock.end_venue_sign();
  }));
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(clock.venue_signs_open(), 0);

  // One never answered holds the caller no longer than its limit.
  clock.release_blocking();
  EXPECT_FALSE(clock.blocking_held());
  ASSERT_TRUE(clock.begin_venue_sign());
  clock.hold_for_blocking();
  waits.clear();
  EXPECT_FALSE(wait_venue_signs_answered(clock, 12, [&](int64_t ms) { waits.push_back(ms); }));
  int64_t total = 0;
  for (const int64_t w : waits) total += w;
  EXPECT_EQ(total, 12);
  clock.release_blocking();

  // Nothing open: no wait; an extra close or release never goes below nothing.
  clock.end_venue_sign();
  clock.end_venue_sign();
  clock.release_blocking();
  EXPECT_EQ(clock.venue_signs_open(), 0);
  EXPECT_FALSE(clock.blocking_held());
  waits.clear();
  EXPECT_TRUE(wait_venue_signs_answered(clock, 1000, [&](int64_t ms) { waits.push_back(ms); }));
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(clock.begin_venue_sign());
}

TEST(GeminiNonce, RealClockAndVenueTime) {
  NonceClock clock;
  clock.set_clock_offset_ms(-250);
  const int64_t before = signing_wall_ms();
  const NonceClock::Now now = clock.venue_now_ms();
  const int64_t n1 = clock.next_nonce();
  const int64_t n2 = clock.next_nonce();
  const int64_t after = signing_wall_ms();
  EXPECT_GE(now.wall_ms, before);
  EXPECT_LE(now.wall_ms, after);
  EXPECT_EQ(now.venue_ms, now.wall_ms - 250);
  EXPECT_GE(n1, (before - 250) / 1000);
  EXPECT_LE(n1, (after - 250) / 1000);
  EXPECT_EQ(n2, n1 + 1);
}

// A payload signed when it is written takes a fresh nonce and keeps everything else.
TEST(GeminiSigning, RestampReplacesOnlyTheNonce) {
  struct Case {
    std::string payload;
    int64_t nonce;
    std::string want;
  } cases[] = {
      {R"({"request":"/v1/balances","nonce":42})", 1700000000001,
       R"({"request":"/v1/balances","nonce":1700000000001})"},
      {R"({"request":"/v1/order/cancel","nonce":7,"order_id":12})", 8,
       R"({"request":"/v1/order/cancel","nonce":8,"order_id":12})"},
      {payload_prefix("/v1/mytrades", 5) + R"(,"symbol":"btcusd"})", 123456,
       R"({"request":"/v1/mytrades","nonce":123456,"symbol":"btcusd"})"},
      {R"({"nonce":1,"request":"/v1/x"})", 2, ""},
      {R"({"request":"/v1/x","nonce":"1"})", 2, ""},
      {"", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(restamp_payload(c.payload, c.nonce), c.want);
  }
}

}  // namespace
}  // namespace quovix::venues::gemini
