#include "quovix/venues/keys/endpoint_urls.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quovix/net/connection_options.hpp"

namespace quovix::venues {
namespace {

template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(VenueUrlsTest, BaseUrlKeepsOriginAndPathWithoutTrailingSlashes) {
  struct Case {
    const char* url;
    const char* base;
  };
  const Case cases[] = {
      {"wss://fstream.binancefuture.com/ws/", "wss://fstream.binancefuture.com/ws"},
      {"https://fapi.binance.com:443/", "https://fapi.binance.com"},
      {"wss://h:9443/a//?streams=x", "wss://h:9443/a"},
      {"ws://127.0.0.1:80/", "ws://127.0.0.1"},
      {"ws://[::1]:9080/x", "ws://[::1]:9080/x"},
      {"http://h:8080", "http://h:8080"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(base_url("lbl", k.url), k.base);
  }
  EXPECT_EQ(error_of([] { base_url("lbl", "no url"); }), "lbl: bad URL no url");
  EXPECT_EQ(error_of([] { base_url("lbl", ""); }), "lbl: bad URL ");
}

TEST(VenueUrlsTest, LoopbackHostsAreLiteralsAndLocalhost) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},   {"LocalHost", true},      {"127.0.0.1", true},
      {"127.9.8.7", true},   {"::1", true},            {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},  {"10.0.0.1", false},      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false}, {"localhost.example", false}, {"", false},
      {"api.binance.com", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    EXPECT_EQ(loopback_host(k.host), k.loopback);
  }
}

TEST(VenueUrlsTest, KeyedUrlMustBeEncryptedOrLocal) {
  for (const char* fine : {"https://fapi.binance.com", "wss://10.0.0.1/ws", "http://127.0.0.1:9080",
                           "ws://localhost:9080/ws", "ws://[::1]/x", "not a url", ""}) {
    SCOPED_TRACE(fine);
    EXPECT_EQ(error_of([&] { check_keyed_url("v", "rest_url", fine); }), "(no error)");
  }
  EXPECT_EQ(error_of([] { check_keyed_url("v", "rest_url", "http://10.0.0.1:9080"); }),
            "venue 'v': rest_url http://10.0.0.1:9080 is not encrypted: with API keys, use "
            "https or wss (plain http and ws only to a loopback host)");
  EXPECT_EQ(error_of([] { check_keyed_url("v", "ws_url", "ws://stream.example/ws"); }),
            "venue 'v': ws_url ws://stream.example/ws is not encrypted: with API keys, use "
            "https or wss (plain http and ws only to a loopback host)");
}

TEST(VenueUrlsTest, RestUrlMustBeHttpOrHttps) {
  for (const char* fine : {"https://api.gateio.ws/api/v4", "http://127.0.0.1:9080", "http://h"}) {
    SCOPED_TRACE(fine);
    EXPECT_EQ(error_of([&] { check_rest_url("v", fine); }), "(no error)");
  }
  for (const char* bad : {"wss://api.gateio.ws", "HTTPS://h", "api.gateio.ws", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { check_rest_url("v", bad); }),
              std::string("venue 'v': rest_url must be an http or https URL, not '") + bad + "'");
  }
}

TEST(VenueUrlsTest, ConnectionOptionsRefusedWithTheVenueAndKey) {
  net::ConnectionOptions o;
  o.url = "wss://fx-ws.gateio.ws/v4/ws/usdt";
  EXPECT_EQ(error_of([&] { check_connection_options("g", "ws_url", o); }), "(no error)");
  o.url = "ws//broken";
  EXPECT_EQ(error_of([&] { check_connection_options("g", "ws_private_url", o); }),
            "venue 'g': ws_private_url: Connection: invalid url: ws//broken");
  o.url = "ws://127.0.0.1:1/ws";
  o.connect_timeout_ms = 0;
  EXPECT_EQ(error_of([&] { check_connection_options("g", "ws_url", o); }),
            "venue 'g': ws_url: Connection: connect_timeout_ms must be > 0");
}

}  // namespace
}  // namespace quovix::venues
