// The venue's start-up requests and transfers over a loopback HTTP server (plain, and
// TLS verified with the test CA as ca_file).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/test_certs.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;

constexpr const char* kInfo =
    R"({"serverTime":1,"rateLimits":[],"symbols":[{"symbol":"BTCUSDT","status":"TRADING","filters":[)"
    R"({"filterType":"PRICE_FILTER","tickSize":"0.01"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001","maxQty":"10"}]}]})";

class CaFile {
 public:
  CaFile() {
    path_ = ::testing::TempDir() + "qv_bn_venue_ca_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    const std::string& ca = quovix::test::test_certs().ca;
    EXPECT_EQ(::write(fd, ca.data(), ca.size()), static_cast<ssize_t>(ca.size()));
    ::close(fd);
  }
  ~CaFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<BinanceVenue> venue(VenueConfig table) {
  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{0}, table, {});
  return std::unique_ptr<BinanceVenue>(static_cast<BinanceVenue*>(v.release()));
}

std::unique_ptr<InstrumentTable> btc_table() {
  auto t = std::make_unique<InstrumentTable>();
  Instrument& i = t->instruments[0];
  i.id = 0;
  i.venue = 0;
  i.flags = kInstrumentEnabled;
  std::memcpy(i.symbol, "BTCUSDT", 7);
  i.symbol_len = 7;
  t->count = 1;
  return t;
}

TEST(BinanceVenueHttpTest, ReferenceDataAndFeesOverPlainHttp) {
  FakeHttpServer server;
  server.on("GET", "/api/v3/exchangeInfo", FakeReply{200, "OK", {{"x-mbx-used-weight-1m", "7"}}, kInfo});
  server.on("GET", "/api/v3/account/commission",
            FakeReply{200, "OK", {},
                      R"({"symbol":"BTCUSDT","standardCommission":{"maker":"0.0002","taker":"0.0004","buyer":"0","seller":"0"}})"});
  VenueConfig t = test::venue_table({{"fetch_fees", "true"}});
  t.rest_url = server.url();
  auto v = venue(t);
  auto table = btc_table();
  const auto loaded = v->load_reference_data(*table);
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(table->instruments[0].tick, 1'000'000);
  const auto fees = v->fetch_fees(*table);
  ASSERT_TRUE(fees) << fees.error;
  EXPECT_EQ(fees.value.at(0).maker, 200);
  EXPECT_EQ(fees.value.at(0).taker, 400);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v3/exchangeInfo?symbols=%5B%22BTCUSDT%22%5D");
  EXPECT_EQ(requests[0].head.find("X-MBX-APIKEY"), std::string::npos);
  EXPECT_NE(requests[1].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
  // serverTime 1 lies decades behind: the offset follows it.
  EXPECT_LT(v->clock_offset_ms(), -1'000'000'000);
  (void)test::log_lines();
}

TEST(BinanceVenueHttpTest, TlsPeerIsVerifiedWithTheCaFile) {
  FakeHttpServer server(FakeHttpServer::Options{true, quovix::test::test_certs().leaf.cert,
                                                quovix::test::test_certs().leaf.key, 0});
  server.on("GET", "/api/v3/exchangeInfo", FakeReply{200, "OK", {}, kInfo});
  CaFile ca;
  VenueConfig t = test::venue_table();
  t.rest_url = server.url();
  t.ca_file = ca.path();
  auto table = btc_table();
  const auto trusted = venue(t)->load_reference_data(*table);
  EXPECT_TRUE(trusted) << trusted.error;
  // Without the CA the peer is refused and nothing is loaded.
  t.ca_file.clear();
  auto again = btc_table();
  const auto untrusted = venue(t)->load_reference_data(*again);
  EXPECT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error.rfind("bn: exchangeInfo failed: ", 0), 0u) << untrusted.error;
  EXPECT_EQ(again->instruments[0].tick, 0);
  (void)test::log_lines();
}

TEST(BinanceVenueHttpTest, ARefusedConnectNamesTheUrlAndTheReason) {
  VenueConfig t = test::venue_table();
  t.rest_url = "http://127.0.0.1:" + std::to_string(quovix::test::refused_loopback_port());
  auto table = btc_table();
  const auto out = venue(t)->load_reference_data(*table);
  ASSERT_FALSE(out);
  // The refusal lands while the client starts or at its first poll, as loopback timing goes.
  const std::string named =
      "connect failed to " + t.rest_url + ": " + std::system_category().message(ECONNREFUSED);
  EXPECT_TRUE(out.error == "bn: exchangeInfo failed: " + named ||
              out.error == "bn: exchangeInfo failed: syscall: " + named)
      << out.error;
  (void)test::log_lines();
}

TEST(BinanceVenueHttpTest, AnInvalidSymbolReplyNamesTheConfiguredSymbols) {
  const std::string invalid = R"({"code":-1121,"msg":"Invalid symbol."})";
  struct Case {
    std::vector<const char*> symbols;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {{"SOLUSDT"}, invalid,
       "bn: exchangeInfo failed: HTTP 400 " + invalid +
           "; the venue does not list the configured symbol SOLUSDT"},
      {{"BTCUSDT", "SOLUSDT"}, invalid,
       "bn: exchangeInfo failed: HTTP 400 " + invalid +
           "; the venue does not list one or more of the configured symbols BTCUSDT, SOLUSDT"},
      // Another code is not about the symbols: the reply stands alone.
      {{"BTCUSDT"}, R"({"code":-1100,"msg":"Illegal characters found in a parameter."})",
       R"(bn: exchangeInfo failed: HTTP 400 {"code":-1100,"msg":"Illegal characters found in a parameter."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeHttpServer server;
    server.on("GET", "/api/v3/exchangeInfo", FakeReply{400, "Bad Request", {}, c.body});
    VenueConfig t = test::venue_table();
    t.rest_url = server.url();
    auto table = std::make_unique<InstrumentTable>();
    for (const char* symbol : c.symbols) {
      Instrument& i = table->instruments[table->count];
      i.id = table->count;
      i.venue = 0;
      i.flags = kInstrumentEnabled;
      i.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
      std::memcpy(i.symbol, symbol, i.symbol_len);
      ++table->count;
    }
    EXPECT_EQ(venue(t)->load_reference_data(*table).error, c.error);
  }
  (void)test::log_lines();
}

TEST(BinanceVenueHttpTest, TransferGoesToTheVerifiedTransferHost) {
  FakeHttpServer server(FakeHttpServer::Options{true, quovix::test::test_certs().leaf.cert,
                                                quovix::test::test_certs().leaf.key, 0});
  server.on("POST", std::string(kTransferPath), FakeReply{200, "OK", {}, R"({"tranId":31})"});
  CaFile ca;
  ::quovix::test::ScopedEnv key("QV_BN_HTTP_TK", "tk");
  ::quovix::test::ScopedEnv secret("QV_BN_HTTP_TS", "ts");
  VenueConfig t = test::venue_table({{"transfer_api_key_env", "QV_BN_HTTP_TK"},
                                     {"transfer_api_secret_env", "QV_BN_HTTP_TS"},
                                     {"transfer_rest_url", server.url()}});
  t.ca_file = ca.path();
  auto v = venue(t);
  TransferRequest request;
  request.id = "x1";
  request.to_account = "sub@pool.example";
  request.asset = "USDT";
  request.amount = 100'000'000;
  const TransferResult r = v->submit_transfer(request);
  EXPECT_EQ(r.state, TransferState::pending) << r.detail;
  EXPECT_EQ(r.venue_id, "31");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_NE(server.requests()[0].head.find("X-MBX-APIKEY: tk\r\n"), std::string::npos);
  (void)test::log_lines();
}

}  // namespace
}  // namespace quovix::venues::binance
