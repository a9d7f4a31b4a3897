/*
 * Builds the pieces a USD-M venue test starts from: a config and venue aimed at a loopback REST
 * server, instrument rows, and canned exchangeInfo replies. The JSON helpers nest by plain
 * concatenation, default_filters inside symbol_json inside info_json, and json_reply wraps the
 * finished body for the fake server. Nothing escapes or checks the text, so a test can also
 * compose odd bodies.
 */
#pragma once
// Helpers of the USD-M venue tests: a venue record on a loopback REST server, instrument
// rows, and exchangeInfo bodies written from the venue's documented reply shape.

#include <cstring>
#include <memory>
#include <string>

#include "quovix/config/instrument_table.hpp"
#include "support/fake_http_server.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm::test {

using binance::test::log_lines;
using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;

inline constexpr int64_t kE8 = 100'000'000;
inline constexpr const char* kSecret = "usdm-test-secret";

// A venue table on the server's REST base, keys "key" and usdm-test-secret.
inline VenueConfig loopback_table(const std::string& rest_url, ConfigTextMap extra = {}) {
  VenueConfig t = binance::test::venue_table(std::move(extra));
  t.name = "um";
  t.kind = "binance_usdm";
  // Only the REST base points at the caller's server. A test that needs the streams has to set
  // ws_url itself before parsing the table.
  t.ws_url = "ws://127.0.0.1:1";
  t.ws_api_url = "ws://127.0.0.1:1/ws-fapi/v1";
  t.rest_url = rest_url;
  t.api_secret = kSecret;
  return t;
}

// orders: the venue may send orders (the account checks run).
inline std::unique_ptr<BinanceUsdmVenue> usdm_venue(const std::string& rest_url, bool orders,
                                                    ConfigTextMap extra = {}) {
  VenueFactoryContext context;
  // The context flag is the inverse of the parameter: orders true gives orders_off 0.
  context.orders_off = orders ? 0 : 1;
  return std::make_unique<BinanceUsdmVenue>(
      VenueId{0}, parse_venue_config(loopback_table(rest_url, std::move(extra)), context));
}

inline Instrument& add_instrument(InstrumentTable& t, const char* symbol, uint8_t venue = 0,
                                  const char* quote = "USDT") {
  // The new row's id equals its position in the table, so rows must be appended through count and
  // never reordered. The caller makes sure a row is free and that both names fit their arrays;
  // they are copied without a terminator, so their lengths must be used when reading them.
  Instrument& i = t.instruments[t.count];
  i.id = t.count;
  i.venue = venue;
  i.flags = kInstrumentEnabled;
  i.tick = 1;
  i.lot = 1;
  i.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(i.symbol, symbol, i.symbol_len);
  i.quote_len = static_cast<uint8_t>(std::strlen(quote));
  std::memcpy(i.quote, quote, i.quote_len);
  ++t.count;
  return i;
}

inline std::string default_filters() {
  // A bare comma-separated list, because symbol_json supplies the surrounding brackets.
  return R"({"filterType":"PRICE_FILTER","tickSize":"0.10","minPrice":"0.10","maxPrice":"4529764"},)"
         R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001","maxQty":"1000"},)"
         R"({"filterType":"MIN_NOTIONAL","notional":"100"})";
}

inline std::string symbol_json(const std::string& name, const std::string& contract = "PERPETUAL",
                               const std::string& status = "TRADING",
                               const std::string& filters = default_filters()) {
  return R"({"symbol":")" + name + R"(","pair":")" + name + R"(","contractType":")" + contract +
         R"(","status":")" + status +
         R"(","timeInForce":["GTC","IOC","FOK","GTX"],"filters":[)" + filters + "]}";
}

inline std::string info_json(const std::string& symbols, const std::string& limits = "[]") {
  // The two arguments differ in form: symbols is the inside of an array, while limits is a whole
  // array with its brackets.
  return R"({"timezone":"UTC","serverTime":1700000000000,"rateLimits":)" + limits +
         R"(,"symbols":[)" + symbols + "]}";
}

inline FakeReply json_reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace quovix::venues::binance_usdm::test
