#include "quovix/net/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quovix::net {
namespace {

TEST(ParseUrlTest, SplitsAcceptedForms) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
    bool tls;
  };
  const Case cases[] = {
      {"wss://h:9443/ws?x=1", "wss", "h", 9443, "/ws", "x=1", true},
      {"https://api.example.com", "https", "api.example.com", 443, "/", "", true},
      {"https://h?a=b", "https", "h", 443, "/", "a=b", true},
      {"ws://[::1]:8080/", "ws", "::1", 8080, "/", "", false},
      {"ws://[::1]", "ws", "::1", 80, "/", "", false},
      {"ws://h:/", "ws", "h", 80, "/", "", false},
      {"ws://h:0080/", "ws", "h", 80, "/", "", false},
      {"ws://h:65535/", "ws", "h", 65535, "/", "", false},
      {"WSS://h/", "WSS", "h", 80, "/", "", false},
      {"http://10.0.0.1:8080/api/v3/order?symbol=BTCUSDT&x=1", "http", "10.0.0.1", 8080,
       "/api/v3/order", "symbol=BTCUSDT&x=1", false},
      {"wss://h/a?b?c", "wss", "h", 443, "/a", "b?c", true},
      {"wss://h/p#frag", "wss", "h", 443, "/p#frag", "", true},
      {"wss://user@h/", "wss", "user@h", 443, "/", "", true},
      {"x://h/%20a", "x", "h", 80, "/%20a", "", false},
      {"wss://h/?", "wss", "h", 443, "/", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_url(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->tls, c.tls);
  }
}

TEST(ParseUrlTest, RefusesOtherTexts) {
  const char* cases[] = {
      "",          "ws",          "://h/",        "wss:///path", "wss://",       "h/path",
      "ws://[::1]x/", "ws://[]/",  "ws://[::1/",   "ws://h:0/",   "ws://h:65536/", "ws://h:8a/",
      "ws://:80/", "ws://?a=b",   "ws:/h/",       "ws://h:-1/",  "ws://h:99999999999999999999/",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text).has_value());
  }
}

TEST(UrlTest, WriteTargetNeedsRoomForPathAndQuery) {
  struct Case {
    const char* url;
    std::size_t capacity;
    const char* want;  // "" when nothing is written
  };
  const Case cases[] = {
      {"ws://h/ws?a=1", 7, "/ws?a=1"},
      {"ws://h/ws?a=1", 64, "/ws?a=1"},
      {"ws://h/ws?a=1", 6, ""},
      {"ws://h/stream", 7, "/stream"},
      {"ws://h/stream", 6, ""},
      {"ws://h", 1, "/"},
      {"ws://h?x", 3, "/?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " capacity " + std::to_string(c.capacity));
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    std::string buf(c.capacity + 8, '#');
    const std::size_t n = url->write_target(buf.data(), c.capacity);
    EXPECT_EQ(buf.substr(0, n), c.want);
    EXPECT_EQ(buf[n], '#');  // nothing written past the target, no terminator
  }
  Url empty;
  char buf[8];
  EXPECT_EQ(empty.write_target(buf, sizeof buf), 0u);
}

TEST(UrlTest, OriginKeepsOnlyNonDefaultPorts) {
  struct Case {
    const char* url;
    const char* suffix;
    const char* want;
  };
  const Case cases[] = {
      {"wss://h:443/x", "", "wss://h"},
      {"wss://h:8443/x", "", "wss://h:8443"},
      {"ws://h:443/", "", "ws://h:443"},
      {"ws://h/", "", "ws://h"},
      {"WSS://h:443/", "", "WSS://h:443"},  // not tls, so 443 is not the default
      {"wss://stream.bybit.example/v5/public/spot", "/v5/private", "wss://stream.bybit.example/v5/private"},
      {"ws://[::1]:9000/a", "/b", "ws://[::1]:9000/b"},
      {"h/path", "/v5/trade", ""},
      {"wss://", "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_origin_of(c.url, c.suffix), c.want);
  }
}

TEST(UrlTest, Ipv6OriginParsesBackToTheSameEndpoint) {
  const auto url = parse_url("wss://[2001:db8::1]:9443/ws");
  ASSERT_TRUE(url.has_value());
  const std::string origin = url_origin(*url);
  const auto again = parse_url(origin);
  ASSERT_TRUE(again.has_value()) << origin;
  EXPECT_EQ(again->host, "2001:db8::1");
  EXPECT_EQ(again->port, 9443);
}

}  // namespace
}  // namespace quovix::net
