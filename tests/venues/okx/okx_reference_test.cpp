// Start-up of the OKX venue against a loopback REST server that answers as OKX v5
// documents its replies: the clock, public/instruments per instrument, and the signed
// account config.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

constexpr int64_t kRefE8 = 100'000'000;
constexpr int64_t kRefLocalMs = 1'700'000'000'000;

FakeReply ref_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeReply ref_time_reply(int64_t offset_ms) {
  return ref_json(R"({"code":"0","msg":"","data":[{"ts":")" +
                  std::to_string(kRefLocalMs + offset_ms) + R"("}]})");
}

struct RefSwap {
  std::string inst_id = "BTC-USDT-SWAP";
  std::string ct_val = "0.01";
  std::string ct_mult = "1";
  std::string tick = "0.1";
  std::string lot = "0.01";
  std::string min_sz = "0.01";
  std::string state = "live";
  std::string ct_type = "linear";
  bool code = true;
};

std::string ref_swap_row(const RefSwap& s) {
  return std::string(R"({"instType":"SWAP","instId":")") + s.inst_id + "\"" +
         (s.code ? R"(,"instIdCode":10459)" : "") +
         R"(,"uly":"BTC-USDT","instFamily":"BTC-USDT","baseCcy":"","quoteCcy":"",)"
         R"("settleCcy":"USDT","ctValCcy":"BTC","ctVal":")" +
         s.ct_val + R"(","ctMult":")" + s.ct_mult + R"(","ctType":")" + s.ct_type +
         R"(","tickSz":")" + s.tick + R"(","lotSz":")" + s.lot + R"(","minSz":")" + s.min_sz +
         R"(","maxLmtSz":"100000","maxMktSz":"12000","state":")" + s.state + R"("})";
}

std::string ref_spot_row(const std::string& state = "live") {
  return R"({"instType":"SPOT","instId":"ETH-USDT","instIdCode":2021,"baseCcy":"ETH",)"
         R"("quoteCcy":"USDT","settleCcy":"","ctValCcy":"","ctVal":"","ctMult":"","ctType":"",)"
         R"("tickSz":"0.01","lotSz":"0.000001","minSz":"0.0001","maxLmtSz":"10000",)"
         R"("maxMktSz":"1000000","state":")" +
         state + R"("})";
}

FakeReply ref_rows(const std::string& rows) {
  return ref_json(R"({"code":"0","msg":"","data":[)" + rows + "]}");
}

FakeReply ref_account(const std::string& pos_mode, const std::string& acct_lv) {
  return ref_json(R"({"code":"0","msg":"","data":[{"uid":"44705892343619584","acctLv":")" +
                  acct_lv + R"(","posMode":")" + pos_mode +
                  R"(","autoLoan":false,"greeksType":"PA","level":"Lv1"}]})");
}

void ref_add(InstrumentTable& t, const std::string& symbol, AssetClass cls, uint8_t venue = 0) {
  Instrument& ins = t.instruments[t.count];
  ins = Instrument{};
  ins.id = t.count;
  ins.venue = venue;
  ins.flags = kInstrumentEnabled;
  ins.asset_class = cls;
  ins.tick = kRefE8 / 10;
  ins.lot = kRefE8 / 100;
  std::memcpy(ins.symbol, symbol.data(), symbol.size());
  ins.symbol_len = static_cast<uint8_t>(symbol.size());
  ++t.count;
}

void ref_set_quote(Instrument& ins, const char* base, const char* quote) {
  std::memcpy(ins.base, base, std::strlen(base));
  ins.base_len = static_cast<uint8_t>(std::strlen(base));
  std::memcpy(ins.quote, quote, std::strlen(quote));
  ins.quote_len = static_cast<uint8_t>(std::strlen(quote));
}

// A port nothing listens on: bound, then closed.
uint16_t ref_closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct RefStart {
  bool dry_run = false;
  bool keys = true;
  bool offline = false;
  bool testnet = true;
};

std::unique_ptr<OkxVenue> ref_venue(const std::string& rest_url, const RefStart& s = {}) {
  OkxVenueConfig c;
  c.name = "okx1";
  c.rest_url = rest_url;
  c.ws_url = "ws://127.0.0.1:1/ws/v5/public";
  c.dry_run = s.dry_run;
  c.testnet = s.testnet;
  c.allow_offline_reference_data = s.offline;
  c.rest_timeout_ms = 500;
  auto venue =
      std::make_unique<OkxVenue>(VenueId{0}, std::move(c), s.keys ? "okx-test-key" : "",
                                 s.keys ? "okx-test-secret" : "", s.keys ? "okx-test-pass" : "");
  venue->set_clocks_for_test([] { return kRefLocalMs; }, {});
  return venue;
}

std::string ref_header(const FakeRequest& r, const std::string& name) {
  const std::size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + 4 + name.size();
  return r.head.substr(from, r.head.find("\r\n", from) - from);
}

TEST(OkxReferenceTest, NoInstrumentOfTheVenueAsksNothing) {
  FakeHttpServer server;
  auto venue = ref_venue(server.url());
  auto table = std::make_unique<InstrumentTable>();
  ref_add(*table, "BTC-USDT-SWAP", AssetClass::Perpetual, /*venue=*/3);
  EXPECT_TRUE(venue->load_reference_data(*table).ok);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(OkxReferenceTest, SwapAndSpotRulesTheClockAndTheSignedAccountCheck) {
  FakeHttpServer server;
  server.on("GET", "/api/v5/public/time", ref_time_reply(-1500));
  server.on_request("GET", "/api/v5/public/instruments", [](const FakeRequest& r) {
    return r.target.find("instType=SWAP") != std::string::npos ? ref_rows(ref_swap_row({}))
                                                               : ref_rows(ref_spot_row());
  });
  server.on("GET", "/api/v5/account/config", ref_account("net_mode", "2"));
  auto venue = ref_venue(server.url());
  auto table = std::make_unique<InstrumentTable>();
  ref_add(*table, "BTC-USDT-SWAP", AssetClass::Spot);
  ref_set_quote(table->instruments[0], "BTC", "usdt");
  ref_add(*table, "ETH-USDT", AssetClass::Spot);
  ref_set_quote(table->instruments[1], "ETH", "USDT");
  drain_log();
  const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
  const std::string log = drain_log();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(venue->start_refused());
  EXPECT_EQ(venue->clock_offset_ms(), -1500);
  EXPECT_EQ(venue->read_status().clock_offset_ms, -1500);
  EXPECT_EQ(venue->account_level(), 2);

  const std::vector<FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v5/public/time");
  EXPECT_EQ(reqs[1].target, "/api/v5/public/instruments?instType=SWAP&instId=BTC-USDT-SWAP");
  EXPECT_EQ(reqs[2].target, "/api/v5/public/instruments?instType=SPOT&instId=ETH-USDT");
  // Public requests carry the demo line and no signature.
  EXPECT_EQ(ref_header(reqs[1], "x-simulated-trading"), "1");
  EXPECT_EQ(ref_header(reqs[1], "OK-ACCESS-SIGN"), "(none)");
  // The account check signed with the venue clock 1,699,999,998,500; the signature from
  // python3 hmac/base64 and `openssl dgst -sha256 -hmac okx-test-secret -binary | base64`
  // over "2023-11-14T22:13:18.500ZGET/api/v5/account/config".
  EXPECT_EQ(reqs[3].target, "/api/v5/account/config");
  EXPECT_EQ(ref_header(reqs[3], "OK-ACCESS-KEY"), "okx-test-key");
  EXPECT_EQ(ref_header(reqs[3], "OK-ACCESS-TIMESTAMP"), "2023-11-14T22:13:18.500Z");
  EXPECT_EQ(ref_header(reqs[3], "OK-ACCESS-SIGN"), "1VMkf6mh6/0ssnWA6l/1BPaVeP9fHQwwyd8vFjHkaYQ=");
  EXPECT_EQ(ref_header(reqs[3], "OK-ACCESS-PASSPHRASE"), "okx-test-pass");
  EXPECT_EQ(ref_header(reqs[3], "x-simulated-trading"), "1");

  const Instrument& swap = table->instruments[0];
  EXPECT_EQ(swap.tick, kRefE8 / 10);
  EXPECT_EQ(swap.lot, kRefE8 / 100);
  EXPECT_EQ(swap.min_qty, kRefE8 / 100);
  EXPECT_EQ(swap.max_qty, 100'000 * kRefE8);
  EXPECT_EQ(swap.contract_multiplier, kRefE8 / 100);  // ctVal 0.01 x ctMult 1
  EXPECT_EQ(swap.asset_class, AssetClass::Perpetual);
  EXPECT_EQ(swap.flags, kInstrumentEnabled | kInstrumentVenueRules);
  EXPECT_EQ(swap.quote_view(), "USDT");
  EXPECT_EQ(swap.base_view(), "BTC");
  const Instrument& spot = table->instruments[1];
  EXPECT_EQ(spot.tick, kRefE8 / 100);
  EXPECT_EQ(spot.lot, 100);
  EXPECT_EQ(spot.min_qty, kRefE8 / 10'000);
  EXPECT_EQ(spot.contract_multiplier, kRefE8);
  EXPECT_EQ(venue->instrument_code(0), 10459);
  EXPECT_EQ(venue->instrument_kind(0), 0);
  EXPECT_EQ(venue->instrument_code(1), 2021);
  EXPECT_EQ(venue->instrument_kind(1), 1);

  EXPECT_EQ(count_of(log,
                     "okx1: BTC-USDT-SWAP tick/lot/multiplier from public/instruments override "
                     "config (0.1 / 0.01 / 1 -> 0.1 / 0.01 / 0.01); quantities are contracts"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "okx1: BTC-USDT-SWAP is a perpetual; asset_class set to perpetual"), 1u);
  // usdt against USDT differs in case only.
  EXPECT_EQ(count_of(log, "settles in"), 0u) << log;
  EXPECT_EQ(count_of(log,
                     "okx1: ETH-USDT tick/lot from public/instruments override config "
                     "(0.1 / 0.01 -> 0.01 / 0.000001)"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "okx1: reference data loaded for 2 instrument(s)"), 1u);
  EXPECT_EQ(count_of(log, "okx1: clock offset to venue is -1500 ms"), 1u);
  EXPECT_EQ(count_of(log,
                     "okx1: account mode acctLv 2, posMode net_mode, tdMode cross "
                     "(spot: cash)"),
            1u)
      << log;
}

TEST(OkxReferenceTest, RowRulesAndTheirTexts) {
  struct Case {
    const char* label;
    RefSwap row;
    bool ok;
    std::string error;  // the whole error text
    std::string log;    // a line the start logs once
  };
  RefSwap suspended;
  suspended.state = "suspend";
  RefSwap post_only;
  post_only.state = "post_only";
  RefSwap no_code;
  no_code.code = false;
  RefSwap zero_tick;
  zero_tick.tick = "0";
  RefSwap inverse;
  inverse.ct_type = "inverse";
  RefSwap multiplied;
  multiplied.ct_val = "0.1";
  multiplied.ct_mult = "10";
  RefSwap min_zero;
  min_zero.min_sz = "0";
  const Case cases[] = {
      {"suspended: kept, disabled", suspended, true, "",
       "okx1: BTC-USDT-SWAP state is suspend (not live): disabled"},
      {"post only: kept, enabled", post_only, true, "",
       "okx1: BTC-USDT-SWAP accepts post-only orders only (state post_only)"},
      {"no instIdCode: REST orders", no_code, true, "",
       "okx1: BTC-USDT-SWAP has no instIdCode; its orders go over REST"},
      {"tickSz 0", zero_tick, false,
       "okx1: BTC-USDT-SWAP has an invalid tickSz, lotSz, ctVal or ctMult", ""},
      {"inverse swap", inverse, false,
       "okx1: BTC-USDT-SWAP is a inverse SWAP contract; only linear (USDT-margined) swaps are "
       "supported",
       ""},
      {"ctVal 0.1 x ctMult 10", multiplied, true, "", ""},
      {"minSz 0 takes the lot", min_zero, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/api/v5/public/time", ref_time_reply(0));
    server.on("GET", "/api/v5/public/instruments", ref_rows(ref_swap_row(c.row)));
    auto venue = ref_venue(server.url(), RefStart{.dry_run = true});
    auto table = std::make_unique<InstrumentTable>();
    ref_add(*table, "BTC-USDT-SWAP", AssetClass::Perpetual);
    drain_log();
    const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
    const std::string log = drain_log();
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.error, c.error);
    if (!c.log.empty()) {
      EXPECT_EQ(count_of(log, c.log), 1u) << log;
    }
    if (!c.ok) continue;
    const Instrument& ins = table->instruments[0];
    EXPECT_EQ((ins.flags & kInstrumentEnabled) != 0, c.row.state != "suspend");
    EXPECT_EQ(venue->instrument_code(0), c.row.code ? 10459 : -1);
    if (c.row.ct_mult == "10") {
      EXPECT_EQ(ins.contract_multiplier, kRefE8);
    }
    if (c.row.min_sz == "0") {
      EXPECT_EQ(ins.min_qty, ins.lot);
    }
  }
}

TEST(OkxReferenceTest, TheAccountCheckRefusesAnAccountItCannotTrade) {
  struct Case {
    const char* label;
    FakeReply reply;
    bool spot_only;
    bool ok;
    bool refused;  // start_refused afterwards
    std::string error;
  };
  const Case cases[] = {
      {"long/short mode with swaps", ref_account("long_short_mode", "2"), false, false, true,
       "okx1: the account is in long_short_mode (posMode); the okx connector trades net mode "
       "only: switch it with POST /api/v5/account/set-position-mode {\"posMode\":\"net_mode\"}"},
      {"long/short mode with spot only", ref_account("long_short_mode", "2"), true, true, false,
       ""},
      {"spot mode with swaps", ref_account("net_mode", "1"), false, false, true,
       "okx1: the account is in spot mode (acctLv 1), which cannot trade swaps: switch it to "
       "futures, multi-currency or portfolio margin mode"},
      {"a bad signature latches the refusal",
       ref_json(R"({"code":"50113","msg":"Invalid Sign","data":[]})", 401), false, false, true,
       "okx1: account config refused: code 50113 Invalid Sign"},
      {"a rate limit does not",
       ref_json(R"({"code":"50011","msg":"Too Many Requests","data":[]})", 429), false, false,
       false, "okx1: account config refused: code 50011 Too Many Requests"},
      {"no posMode", ref_json(R"({"code":"0","msg":"","data":[{"acctLv":"2"}]})"), false, false,
       false, "okx1: account config: missing posMode"},
      {"empty data", ref_json(R"({"code":"0","msg":"","data":[]})"), false, false, false,
       "okx1: account config: empty data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/api/v5/public/time", ref_time_reply(0));
    server.on_request("GET", "/api/v5/public/instruments", [](const FakeRequest& r) {
      return r.target.find("instType=SWAP") != std::string::npos ? ref_rows(ref_swap_row({}))
                                                                 : ref_rows(ref_spot_row());
    });
    server.on("GET", "/api/v5/account/config", c.reply);
    auto venue = ref_venue(server.url());
    auto table = std::make_unique<InstrumentTable>();
    if (c.spot_only) {
      ref_add(*table, "ETH-USDT", AssetClass::Spot);
    } else {
      ref_add(*table, "BTC-USDT-SWAP", AssetClass::Perpetual);
    }
    const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(venue->start_refused(), c.refused);
  }
}

TEST(OkxReferenceTest, DryRunsAndVenuesWithoutAPassphraseSkipTheAccountCheck) {
  for (const RefStart s : {RefStart{.dry_run = true}, RefStart{.keys = false}}) {
    FakeHttpServer server;
    server.on("GET", "/api/v5/public/time", ref_time_reply(0));
    server.on("GET", "/api/v5/public/instruments", ref_rows(ref_swap_row({})));
    auto venue = ref_venue(server.url(), s);
    auto table = std::make_unique<InstrumentTable>();
    ref_add(*table, "BTC-USDT-SWAP", AssetClass::Perpetual);
    EXPECT_TRUE(venue->load_reference_data(*table).ok);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(venue->account_level(), 0);
  }
}

TEST(OkxReferenceTest, ASymbolTheVenueDoesNotListStopsTheStart) {
  FakeHttpServer server;
  server.on("GET", "/api/v5/public/time", ref_time_reply(0));
  server.on("GET", "/api/v5/public/instruments", ref_rows(""));
  auto venue = ref_venue(server.url(), RefStart{.dry_run = true});
  auto table = std::make_unique<InstrumentTable>();
  ref_add(*table, "btc-usdt-swap", AssetClass::Perpetual);
  const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "okx1: btc-usdt-swap not in public/instruments?instType=SWAP");
}

TEST(OkxReferenceTest, OfflineStartKeepsTheConfiguredValuesAndWarnsPerInstrument) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ref_closed_port());
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline allowed" : "offline refused");
    auto venue = ref_venue(url, RefStart{.dry_run = true, .offline = offline});
    auto table = std::make_unique<InstrumentTable>();
    ref_add(*table, "BTC-USDT-SWAP", AssetClass::Perpetual);
    ref_add(*table, "ETH-USDT", AssetClass::Spot);
    drain_log();
    const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
    const std::string log = drain_log();
    EXPECT_EQ(r.ok, offline) << r.error;
    if (!offline) {
      EXPECT_EQ(r.error.rfind("okx1: instruments failed: ", 0), 0u) << r.error;
      continue;
    }
    EXPECT_EQ(count_of(log, "keeping configured tick/lot"), 2u) << log;
    EXPECT_EQ(table->instruments[0].tick, kRefE8 / 10);
    EXPECT_EQ(venue->instrument_code(0), -1);
    EXPECT_EQ(venue->instrument_kind(0), 0);
  }
}

}  // namespace
}  // namespace quovix::venues::okx
