// The slot's nonce floor: the venue's count only raises the shared word (a second venue's
// stale count never takes it back), a smaller count without skip_nonce lands only over the
// value it was asked at, a floor further ahead of the venue than any session can have sent
// is a set-up refusal naming the file, the ceiling is never passed, and a floor file cut
// under the session stops the venue instead of killing the process.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/tls_test_util.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;

const std::string kLnfKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
const std::string kLnfPub =
    "2db191eb16d3314974f8708363909aeee607d06fb743156b18d3b353a5d40fef70ae377dd68d06fe";
constexpr const char* kLnfRest = "http://127.0.0.1:1";

std::unique_ptr<LighterVenue> lnf_venue(const std::string& state_dir, bool skip_nonce,
                                        const std::string& rest_url = kLnfRest) {
  LighterVenueConfig c;
  c.name = "lt";
  c.rest_url = rest_url;
  c.ws_url = "ws://127.0.0.1:1/stream";
  c.rest_timeout_ms = 2000;
  c.private_key = kLnfKey;
  c.account_index = 5;
  c.api_key_index = 4;
  c.skip_nonce = skip_nonce;
  c.state_dir = state_dir;
  return std::make_unique<LighterVenue>(VenueId{3}, std::move(c));
}

std::string lnf_floor_path(const std::string& dir, const std::string& rest_url = kLnfRest) {
  return key_floor_path(dir, "lighter", rest_url + "\n5\n4");
}

void lnf_plant(const std::string& path, int64_t value) {
  std::string bytes = "QVFLOOR1";
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

int64_t lnf_take(LighterVenue& v) {
  TxHeader h;
  return v.make_tx_header(h) ? h.nonce : -1;
}

// Two venues on one slot, the second starting with the count the venue gave both before the
// first signed anything: the word keeps the first's nonces, with or without skip_nonce.
TEST(LighterNonceFloor, AStaleCountNeverTakesTheSharedWordBack) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip_nonce" : "no skip_nonce");
    const quovix::test::TempDir dir;
    const auto a = lnf_venue(dir.path().string(), skip);
    const auto b = lnf_venue(dir.path().string(), skip);
    a->adopt_next_nonce(10);
    for (int64_t n = 10; n < 15; ++n) EXPECT_EQ(lnf_take(*a), n);
    b->adopt_next_nonce(10);
    EXPECT_EQ(b->next_nonce(), 15);
    EXPECT_EQ(lnf_take(*b), 15);
    EXPECT_EQ(lnf_take(*a), 16);
  }
}

// A refresh's answer: without skip_nonce a smaller count is the venue's and lands, but only
// over the count the question was asked at; with skip_nonce it never lands.
TEST(LighterNonceFloor, ASmallerCountLandsOnlyOverTheValueItWasAskedAt) {
  struct Case {
    const char* what;
    bool skip;
    int64_t asked_at;
    int64_t after;
  };
  const Case cases[] = {
      {"no skip, nothing taken since", false, 15, 8},
      {"no skip, nonces taken since", false, 12, 15},
      {"no skip, not asked", false, -1, 15},
      {"skip", true, 15, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const quovix::test::TempDir dir;
    const auto v = lnf_venue(dir.path().string(), c.skip);
    v->adopt_next_nonce(15);
    v->install_nonce(8, c.asked_at);
    EXPECT_EQ(v->next_nonce(), c.after);
    v->install_nonce(20, 3);
    EXPECT_EQ(v->next_nonce(), 20) << "a larger count always lands";
  }
}

TEST(LighterNonceFloor, NoNonceIsSignedAtOrPastTheCeiling) {
  const quovix::test::TempDir dir;
  const auto v = lnf_venue(dir.path().string(), true);
  v->adopt_next_nonce(0);
  for (const int64_t word : {key_floor_layout::kCeiling, INT64_MAX}) {
    SCOPED_TRACE(word);
    v->set_next_nonce_for_test(word);
    EXPECT_EQ(lnf_take(*v), -1);
    EXPECT_EQ(v->next_nonce(), word) << "nothing taken";
  }
  v->set_next_nonce_for_test(key_floor_layout::kCeiling - 1);
  EXPECT_EQ(lnf_take(*v), key_floor_layout::kCeiling - 1);
}

// The start reads the venue's count and refuses a floor no session can have left, as a
// set-up refusal (exit 3, as every kind's floor refusal), naming the file and what to do.
TEST(LighterNonceFloor, AFloorFarAheadOfTheVenuesCountIsRefusedAtStartUp) {
  FakeHttpServer server;
  const std::string markets =
      R"({"code":200,"order_book_details":[{"market_id":0,"symbol":"ETH","market_type":"perp",)"
      R"("status":"active","supported_size_decimals":4,"supported_price_decimals":2}]})";
  server.on("GET", "/api/v1/orderBookDetails", FakeReply{200, "OK", {}, markets});
  server.on("GET", "/api/v1/apikeys",
            FakeReply{200,
                      "OK",
                      {},
                      R"({"code":200,"api_keys":[{"api_key_index":4,"public_key":")" + kLnfPub +
                          R"("}]})"});
  server.on("GET", "/api/v1/nextNonce", FakeReply{200, "OK", {}, R"({"code":200,"nonce":41})"});
  struct Case {
    const char* what;
    int64_t floor;
    bool ok;
  };
  const Case cases[] = {
      {"within a session's reach", 41 + (int64_t{1} << 32), true},
      {"further", 42 + (int64_t{1} << 32), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const quovix::test::TempDir dir;
    const std::string path = lnf_floor_path(dir.path().string(), server.url());
    lnf_plant(path, c.floor);
    const auto v = lnf_venue(dir.path().string(), true, server.url());
    InstrumentTable table;
    Instrument& in = table.instruments[table.count++];
    in.id = 0;
    in.venue = 3;
    in.flags = kInstrumentEnabled;
    in.symbol_len = 3;
    std::memcpy(in.symbol, "ETH", 3);
    const auto r = v->load_reference_data(table);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(v->start_refused(), !c.ok);
    if (c.ok) {
      EXPECT_EQ(v->next_nonce(), c.floor);
    } else {
      EXPECT_EQ(r.error, "venues.lt.api_key_index: key floor file " + path + " holds nonce " +
                             std::to_string(c.floor) +
                             ", 4294967297 ahead of the venue's next "
                             "nonce 41 for the slot, more than any session can have sent "
                             "unseen: remove the file once no process uses the key");
      EXPECT_EQ(v->next_nonce(), -1) << "no nonce from the refused floor";
    }
    (void)drain_log();
  }
}

// The floor file cut while the venue holds it: the next signature takes nothing instead of
// killing the process, and the tick's look stops the venue through its kill road with the
// count unknown, so the kill switch asks the venue for it.
TEST(LighterNonceFloor, AFloorFileCutUnderTheSessionStopsTheVenueInsteadOfKillingIt) {
  const quovix::test::TempDir dir;
  const auto v = lnf_venue(dir.path().string(), true);
  v->adopt_next_nonce(10);
  EXPECT_EQ(lnf_take(*v), 10);
  ASSERT_EQ(::truncate(v->nonce_floor_path().data(), 0), 0);
  EXPECT_EQ(lnf_take(*v), -1);  // SIGBUS here before
  (void)drain_log();
  v->watch_nonce_floor();
  const std::string log = drain_log();
  EXPECT_TRUE(v->fatal());
  EXPECT_EQ(v->next_nonce(), -1);
  EXPECT_NE(log.find("lt: key floor file " + std::string(v->nonce_floor_path()) +
                     " was cut short under the session"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("lt: fatal venue error (key floor file cut or replaced)"), std::string::npos)
      << log;
  v->install_nonce(11);  // the kill switch's answer from the venue
  EXPECT_EQ(lnf_take(*v), 11);
}

}  // namespace
}  // namespace quovix::venues::lighter
