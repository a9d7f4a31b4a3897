// The Gemini start-up against a loopback REST server: each instrument's symbol details
// overriding its configured tick, lot and currencies; the offline start that keeps the
// configured values; the signed key check whose refusal latches start_refused while an
// outage does not; and a venue without instruments asking nothing.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"
#include "venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;

// Drives GeminiVenue::load_reference_data against canned HTTP replies and checks what it leaves
// behind: the instrument table, the returned ok and error, the start_refused latch, the requests
// the server recorded and the log text. A GrtRig ties one server, one venue and one empty table
// together; a test adds instruments, registers replies by method and path, and then loads. Replies
// have to be registered before the load, because the requests go out inside that call. Prices and
// quantities in the table are integers in units of 1e-8, so 0.05 is stored as 5'000'000.
constexpr uint8_t kGrtVenue = 1;

// Leaves the status at FakeReply's default, which the tests rely on being a success.
FakeReply grt_ok(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

FakeReply grt_status(int status, std::string body) {
  FakeReply r;
  r.status = status;
  // The error texts expected below hold the status and the body but not this reason, so its value
  // is arbitrary.
  r.reason = "X";
  r.body = std::move(body);
  return r;
}

std::string grt_details(const char* symbol, const char* quote_increment, const char* tick_size,
                        const char* product = "spot", const char* extra = "") {
  // quote_increment and tick_size go in without quotes, so the caller decides between a JSON
  // number (0.01) and a JSON string ("0.01"); both forms have to be read. extra lands right before
  // the closing brace and must bring its own leading comma.
  return std::string(R"({"symbol":")") + symbol +
         R"(","base_currency":"BTC","quote_currency":"USD","contract_price_currency":"USD",)" +
         R"("product_type":")" + product + R"(","contract_type":"linear","status":"open",)" +
         R"("quote_increment":)" + quote_increment + R"(,"tick_size":)" + tick_size + extra + "}";
}

// The id is the slot in the table, so instruments are numbered 0, 1, 2 in the order of the calls,
// and the tests read them back by that index.
void grt_add(InstrumentTable& t, const char* symbol, uint8_t venue = kGrtVenue) {
  const uint32_t id = t.count++;
  Instrument& in = t.instruments[id];
  in.id = id;
  in.venue = venue;
  in.flags = kInstrumentEnabled;
  in.tick = 5'000'000;  // 0.05, as configured
  in.lot = 1'000'000;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  // Copies the characters without a terminator; symbol_len alone marks the end. The symbol must
  // fit the fixed array, as nothing here cuts it.
  std::memcpy(in.symbol, symbol, in.symbol_len);
}

// X-GEMINI-PAYLOAD decoded with OpenSSL's own base64.
std::string grt_payload(const std::string& head) {
  const std::string b64 = quovix::test::http_header_value(head, "X-GEMINI-PAYLOAD");
  // Base64 text is longer than what it decodes to, so a buffer of the encoded length is large
  // enough.
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts three bytes for each four characters, padding included, so this length
  // can be up to two bytes too long until the loop below trims it.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // the padding's zero bytes
  return out;
}

// One venue wired to its own loopback server. keys and dry_run together decide whether the key
// check runs, and offline whether a failed details request may be survived. The log is drained at
// the end of construction so that a test reads just what its own load wrote.
struct GrtRig {
  explicit GrtRig(bool keys, bool dry_run, bool offline = false) {
    GeminiVenueConfig c;
    c.name = "g";
    c.rest_url = server.url();
    c.ws_url = "ws://127.0.0.1:9/v1/marketdata";
    c.dry_run = dry_run;
    c.allow_offline_reference_data = offline;
    if (keys) {
      c.api_key = "account-k1";
      c.api_secret = "s3cret";
    }
    venue = std::make_unique<GeminiVenue>(VenueId{kGrtVenue}, std::move(c));
    table = std::make_unique<InstrumentTable>();
    (void)drain_log();
  }
  // Joins method and path into one string per request, so a single vector comparison checks which
  // requests were made, how many, and in what order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Stands before venue because members are destroyed in reverse order: the server then outlives
  // the venue that holds its URL.
  FakeHttpServer server;
  std::unique_ptr<GeminiVenue> venue;
  std::unique_ptr<InstrumentTable> table;
};

// The venue asks by lower-case symbol however it was configured, BTCUSD or ethusd, and skips the
// slot between them that belongs to venue 0.
TEST(GeminiReference, SymbolDetailsSetEachInstrumentsRules) {
  GrtRig rig(false, true);
  grt_add(*rig.table, "BTCUSD");
  grt_add(*rig.table, "ETHUSD", 0);  // another venue's: not asked for
  grt_add(*rig.table, "ethusd");
  rig.server.on("GET", "/v1/symbols/details/btcusd",
                grt_ok(grt_details("BTCUSD", "0.01", R"("0.00000001")", "spot",
                                   R"(,"min_order_size":"0.00001")")));
  rig.server.on("GET", "/v1/symbols/details/ethusd",
                grt_ok(grt_details("ETHUSD", R"("0.05")", "0.000001")));
  const auto r = rig.venue->load_reference_data(*rig.table);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(rig.targets(), (std::vector<std::string>{"GET /v1/symbols/details/btcusd",
                                                     "GET /v1/symbols/details/ethusd"}));
  const Instrument& btc = rig.table->instruments[0];
  // quote_increment becomes the tick and tick_size the lot: 0.01 is 1'000'000 units and 0.00000001
  // is 1. The min_order_size of 0.00001 gives 1000.
  EXPECT_EQ(btc.tick, 1'000'000);
  EXPECT_EQ(btc.lot, 1);
  EXPECT_EQ(btc.min_qty, 1000);
  EXPECT_EQ(std::string(btc.quote, btc.quote_len), "USD");
  EXPECT_EQ(std::string(btc.base, btc.base_len), "BTC");
  // Without min_order_size the minimum is one lot.
  const Instrument& eth = rig.table->instruments[2];
  EXPECT_EQ(eth.tick, 5'000'000);
  EXPECT_EQ(eth.lot, 100);
  EXPECT_EQ(eth.min_qty, 100);
  EXPECT_EQ(rig.table->instruments[1].tick, 5'000'000);  // untouched
  const std::string log = drain_log();
  // Whole, though longer than one text argument of the logger.
  EXPECT_NE(log.find("g: btcusd tick/lot from symbols/details override config (0.05 / 0.01 -> "
                     "0.01 / 0.00000001)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("g: reference data loaded for 2 instruments"), std::string::npos);
  EXPECT_EQ(log.find("API key"), std::string::npos);  // a dry run checks no key
}

// With offline off, the first failure ends the load before ETHUSD is asked for. With it on, BTCUSD
// keeps its configured tick and the load goes on to ETHUSD, whose tick changes to 0.01.
TEST(GeminiReference, AFailedDetailsRequestStopsTheStartUpUnlessOfflineIsAllowed) {
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline);
    GrtRig rig(false, true, offline);
    grt_add(*rig.table, "BTCUSD");
    grt_add(*rig.table, "ETHUSD");
    rig.server.on("GET", "/v1/symbols/details/btcusd", grt_status(503, "<html>maintenance</html>"));
    rig.server.on("GET", "/v1/symbols/details/ethusd",
                  grt_ok(grt_details("ETHUSD", "0.01", "0.001")));
    const auto r = rig.venue->load_reference_data(*rig.table);
    const std::string log = drain_log();
    EXPECT_EQ(rig.table->instruments[0].tick, 5'000'000);
    if (!offline) {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error, "g: symbols/details/btcusd failed: HTTP 503 <html>maintenance</html>");
      EXPECT_EQ(rig.server.request_count(), 1u);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_NE(log.find("g: symbols/details/btcusd failed (HTTP 503 <html>maintenance</html>); "
                         "keeping configured tick/lot"),
                std::string::npos)
          << log;
      EXPECT_EQ(rig.table->instruments[1].tick, 1'000'000);
    }
  }
  // A reply that arrived but does not describe a tradable product stops it either way.
  GrtRig rig(false, true, true);
  grt_add(*rig.table, "BTCUSD");
  // The request itself succeeds here, so the offline allowance set on this rig does not apply: it
  // covers a failed request and not an unsuitable product.
  rig.server.on("GET", "/v1/symbols/details/btcusd",
                grt_ok(grt_details("BTCUSD", "0.01", "0.001", "futures")));
  const auto r = rig.venue->load_reference_data(*rig.table);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error.find("futures"), std::string::npos) << r.error;
}

// Both a refusal and an outage make the load fail with an error; they differ in start_refused,
// which is set for a refusal and stays clear for the 503.
TEST(GeminiReference, TheKeyCheckLatchesARefusalButNotAnOutage) {
  struct Case {
    // Picks product_type swap instead of spot, which adds the positions request after the orders
    // one.
    bool perpetual;
    FakeReply orders;
    FakeReply positions;
    bool refused;
    std::string error;  // empty: the start-up goes on
    std::size_t asked;  // requests made, of details, orders, positions in that order
  };
  const std::string derivatives =
      "g: the API key's account is not a derivatives account (AccountNotOfTypeRequired: a); "
      "perpetuals trade in a derivatives account, with a key scoped to it";
  const Case cases[] = {
      {false, grt_ok("[]"), grt_ok("[]"), false, "", 2},
      {false, grt_status(400, R"({"result":"error","reason":"InvalidSignature","message":"sig"})"),
       grt_ok("[]"), true, "g: the API key refused: InvalidSignature sig", 2},
      {false, grt_status(503, "<html>busy</html>"), grt_ok("[]"), false,
       "g: the API key failed: HTTP 503 <html>busy</html>", 2},
      {true, grt_ok("[]"), grt_ok("[]"), false, "", 3},
      {true, grt_ok("[]"),
       grt_status(400, R"({"result":"error","reason":"AccountNotOfTypeRequired","message":"a"})"),
       true, derivatives, 3},
  };
  // The full sequence of a perpetual account. A case compares against its first c.asked entries,
  // so asked may not exceed three.
  const std::vector<std::string> order = {"GET /v1/symbols/details/btcusd", "POST /v1/orders",
                                          "POST /v1/positions"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Keys present and no dry run: the combination in which the key check is made.
    GrtRig rig(true, false);
    grt_add(*rig.table, "BTCUSD");
    rig.server.on("GET", "/v1/symbols/details/btcusd",
                  grt_ok(grt_details("BTCUSD", "0.01", "0.001", c.perpetual ? "swap" : "spot")));
    rig.server.on("POST", "/v1/orders", c.orders);
    rig.server.on("POST", "/v1/positions", c.positions);
    const auto r = rig.venue->load_reference_data(*rig.table);
    EXPECT_EQ(r.ok, c.error.empty()) << r.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(rig.venue->start_refused(), c.refused);
    EXPECT_EQ(rig.targets(), std::vector<std::string>(order.begin(), order.begin() + c.asked));
    // Each check is signed with its own, rising nonce.
    int64_t last = 0;
    for (const auto& req : rig.server.requests()) {
      if (req.method != "POST") continue;
      EXPECT_EQ(quovix::test::http_header_value(req.head, "X-GEMINI-APIKEY"), "account-k1");
      // HMAC-SHA384 yields 48 bytes, which are 96 hex digits.
      EXPECT_EQ(quovix::test::http_header_value(req.head, "X-GEMINI-SIGNATURE").size(), 96u);
      const std::string payload = grt_payload(req.head);
      const std::string prefix = R"({"request":")" + req.target + R"(","nonce":)";
      // Has to stop the test on a mismatch, since the substr below would throw on a payload
      // shorter than the prefix. The prefix ends just before the digits, and stoll reads up to the
      // first character that is not one.
      ASSERT_EQ(payload.rfind(prefix, 0), 0u) << payload;
      const int64_t nonce = std::stoll(payload.substr(prefix.size()));
      EXPECT_GT(nonce, last);
      last = nonce;
    }
  }
}

// The rig could run the key check, but its one instrument belongs to venue 0, so neither details
// nor orders are requested and the load still succeeds.
TEST(GeminiReference, AVenueWithoutInstrumentsAsksNothing) {
  GrtRig rig(true, false);
  grt_add(*rig.table, "BTCUSD", 0);
  const auto r = rig.venue->load_reference_data(*rig.table);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(rig.server.request_count(), 0u);
  EXPECT_FALSE(rig.venue->start_refused());
}

}  // namespace
}  // namespace quovix::venues::gemini
