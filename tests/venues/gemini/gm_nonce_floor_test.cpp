// The key's nonce floor at start-up, against the loopback Gemini exchange: a start whose
// floor is ahead of the clock waits for the venue's window with an INFO, or refuses beyond
// the window naming the key, the file and what to do; the exchange's InvalidNonce for a key another
// process signs with is explained. The floor file is written through its documented layout.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quovix/venues/keys/key_floor.hpp"
#include "support/fake_http_server.hpp"
#include "support/gemini_fake.hpp"
#include "support/log_capture.hpp"
#include "support/tls_test_util.hpp"
#include "venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;

constexpr const char* kGnfKey = "account-gmfaketestkey";  // the fake's account

std::unique_ptr<GeminiVenue> gnf_venue(const quovix::test::GeminiFake& fake,
                                       const std::string& state_dir) {
  GeminiVenueConfig c;
  c.name = "g";
  c.dry_run = false;
  c.api_key = kGnfKey;
  c.api_secret = "gmfaketestsecret";
  c.ws_url = fake.ws_url();
  c.ws_api_url = fake.ws_url();
  c.rest_url = fake.rest_url();
  c.state_dir = state_dir;
  return std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
}

// The one floor file in dir, its floor set to value (bytes 8..15 of the 16-byte file).
void gnf_set_floor(const std::filesystem::path& dir, int64_t value) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(std::filesystem::file_size(files[0]), 16u);
  const int fd = ::open(files[0].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, &value, sizeof value, 8), static_cast<ssize_t>(sizeof value));
  ::close(fd);
}

int64_t gnf_now_s() { return NonceClock::wall_ms() / 1000; }

TEST(GeminiNonceFloor, AStartWaitsForTheWindowOrRefusesBeyondItNamingTheKeyAndTheFix) {
  struct Case {
    const char* what;
    int64_t ahead_s;  // the floor against the clock
    bool accepted;
    bool waits;
  };
  const Case cases[] = {
      {"behind the clock", -5, true, false},
      {"within the venue thread's bound", 10, true, false},
      {"past the bound, inside the venue's window", 27, true, true},
      {"beyond the venue's window", 100, false, false},
      {"a year ahead", 31'536'000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quovix::test::GeminiFake fake(quovix::test::GeminiFakeOptions{});
    const quovix::test::TempDir dir;
    const std::unique_ptr<GeminiVenue> venue = gnf_venue(fake, dir.path().string());
    gnf_set_floor(dir.path(), gnf_now_s() + c.ahead_s);
    int64_t slept = 0;
    venue->set_start_sleep_for_test([&](int64_t ms) {
      slept += ms;
      venue->nonce_clock().shift_wall_for_test(ms);
    });
    (void)drain_log();
    const std::string error = venue->check_account(false);
    const std::string log = drain_log();
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(fake.nonces_refused(), 0u);
      EXPECT_FALSE(venue->start_refused());
    } else {
      EXPECT_TRUE(venue->start_refused());
      EXPECT_NE(error.find("g: the last nonce of venues.g.api_key (key " +
                           key_fingerprint("gemini", kGnfKey) + ") in "),
                std::string::npos)
          << error;
      const std::string in_file = " in " + std::string(venue->nonce_floor_path()) + " is ";
      const bool lead_named =  // the second may turn between setting the floor and the check
          error.find(in_file + std::to_string(c.ahead_s + 1) + " s ahead") != std::string::npos ||
          error.find(in_file + std::to_string(c.ahead_s) + " s ahead") != std::string::npos;
      EXPECT_TRUE(lead_named) << error;
      EXPECT_NE(error.find("beyond the venue's 30 s window, so the venue cannot have taken it"),
                std::string::npos)
          << error;
      EXPECT_NE(error.find("remove the file once no process uses the key"), std::string::npos)
          << error;
      EXPECT_EQ(error.find("start again"), std::string::npos) << "no wait can be sure: " << error;
      EXPECT_EQ(error.find(kGnfKey), std::string::npos) << "the key in clear: " << error;
      EXPECT_EQ(fake.count_calls("POST", "/v1/orders"), 0u) << "nothing was sent";
    }
    if (c.waits) {
      EXPECT_GT(slept, 2000);
      EXPECT_LE(slept, 5000);
      EXPECT_NE(log.find("ms ahead of the clock; waiting"), std::string::npos) << log;
    } else {
      EXPECT_EQ(slept, 0);
      EXPECT_EQ(log.find("waiting"), std::string::npos) << log;
    }
  }
}

// Another process signs with the key without this machine's floor: the exchange's
// InvalidNonce at the key check comes with what it means and what to do.
TEST(GeminiNonceFloor, TheExchangesInvalidNonceAtStartUpIsExplained) {
  quovix::test::GeminiFake fake(quovix::test::GeminiFakeOptions{});
  const quovix::test::TempDir elsewhere;
  const quovix::test::TempDir dir;
  const std::unique_ptr<GeminiVenue> other = gnf_venue(fake, elsewhere.path().string());
  NonceClock& clock = other->nonce_clock();
  while (clock.room_at(clock.wall_now_ms()) > 6) ASSERT_NE(clock.next_nonce(), 0);
  ASSERT_EQ(other->check_account(false), "");
  const std::unique_ptr<GeminiVenue> venue = gnf_venue(fake, dir.path().string());
  const std::string error = venue->check_account(false);
  EXPECT_NE(error.find("InvalidNonce Nonce '"), std::string::npos) << error;
  EXPECT_NE(error.find("the venue holds a later nonce for venues.g.api_key (key " +
                       key_fingerprint("gemini", kGnfKey) + ")"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("another process or machine signs with the key without sharing " +
                       std::string(venue->nonce_floor_path())),
            std::string::npos)
      << error;
  EXPECT_EQ(fake.nonces_refused(), 1u);
}

// Gemini's text for a nonce below the key's last names that nonce: the explanation says how
// long until a start's nonce is above it within the window. The reply's message is the one
// ccxt's gemini exception table quotes ("Out-of-sequence nonce <1234> precedes previously
// used nonce <2345>"), with this clock's seconds.
TEST(GeminiNonceFloor, AnOutOfSequenceNonceAtStartUpSaysHowLongToWait) {
  quovix::test::FakeHttpServer http;
  const int64_t now = gnf_now_s();
  quovix::test::FakeReply refused;
  refused.status = 400;
  refused.reason = "Bad Request";
  refused.body = R"({"result":"error","reason":"InvalidNonce","message":"Out-of-sequence nonce <)" +
                 std::to_string(now) + "> precedes previously used nonce <" +
                 std::to_string(now + 40) + R"(>"})";
  http.on("POST", "/v1/orders", refused);
  const quovix::test::TempDir dir;
  GeminiVenueConfig c;
  c.name = "g";
  c.dry_run = false;
  c.api_key = kGnfKey;
  c.api_secret = "gmfaketestsecret";
  c.rest_url = http.url();
  c.state_dir = dir.path().string();
  GeminiVenue venue(VenueId{0}, std::move(c));
  const std::string error = venue.check_account(false);
  EXPECT_NE(error.find("g: the API key refused: InvalidNonce Out-of-sequence nonce"),
            std::string::npos)
      << error;
  // The nonce 40 s ahead is free to a start 24 s ahead of the clock 17 s from now.
  const bool waits = error.find("; start again in 17 s") != std::string::npos ||
                     error.find("; start again in 16 s") != std::string::npos;
  EXPECT_TRUE(waits) << error;
}

}  // namespace
}  // namespace quovix::venues::gemini
