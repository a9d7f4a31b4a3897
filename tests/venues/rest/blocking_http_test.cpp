/*
 * Exercises BlockingHttp from URL parsing to TLS, mostly against a fake server whose replies are
 * registered per method and path before the call. A bad base URL throws from the constructor,
 * whereas a failed exchange comes back as text in the reply's error. An HTTP error status such as
 * 404 is not a failure: error stays empty and the status is passed on. Connect and resolve cases
 * use a refusing port or a resolver passed to the constructor, so they need no server. The TLS
 * tests rely on the CA file being read at the first call rather than at construction.
 */
#include "quovix/venues/rest/blocking_http.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/fake_http_server.hpp"
#include "support/loopback_peer.hpp"
#include "support/test_certs.hpp"
#include "venues/http_test_support.hpp"

namespace quovix::venues {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;

TEST(BlockingHttpSetup, UrlAndScheme) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
    const char* prefix;
  };
  const Case cases[] = {
      {"http://h", "", ""},
      {"https://h/", "", ""},
      {"https://h/api/", "", "/api"},
      {"wss://h", "BlockingHttp: scheme must be http(s): 'wss://h'", ""},
      {"HTTP://h", "BlockingHttp: scheme must be http(s): 'HTTP://h'", ""},
      {"h/api", "BlockingHttp: bad base url 'h/api'", ""},
      {"http://h:0", "BlockingHttp: bad base url 'http://h:0'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both outcomes are checked: if a bad URL is accepted, its non-empty error fails the
    // comparison after construction, and if a good one throws, its empty error fails the one in
    // the handler.
    try {
      BlockingHttp h(c.url, {});
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(h.prefix(), c.prefix);
      // rfind with position 0 is a prefix test. No accepted case names a port, so each must get
      // its scheme's default.
      EXPECT_EQ(h.port(), std::string(c.url).rfind("https", 0) == 0 ? 443 : 80);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(BlockingHttp, ReplyWithErrorStatusIsAResponse) {
  FakeHttpServer server;
  FakeReply r;
  r.status = 404;
  r.reason = "Not Found";
  r.body = "{\"code\":-1121}";
  r.headers = {{"X-Mbx-Used-Weight-1m", "12"}};
  // The body must come back joined, with no chunk framing left in it.
  r.chunked = true;
  server.on("DELETE", "/api/v3/order", r);
  // The base path's trailing slash is dropped before the target is appended: "/api/" plus
  // "/v3/order?symbol=X" is sent as "/api/v3/order?symbol=X", not with a double slash.
  BlockingHttp h(server.url() + "/api/", {});
  const HttpReply reply = h.perform("DELETE", "/v3/order?symbol=X", "X-A: 1\r\n", "");
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"code\":-1121}");
  // The lookup differs in case from the registered name because HTTP header names are
  // case-insensitive. The ASSERT stops the test before a null pointer is dereferenced.
  ASSERT_NE(reply.header("x-mbx-used-weight-1M"), nullptr);
  EXPECT_EQ(*reply.header("x-mbx-used-weight-1M"), "12");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v3/order?symbol=X");

  // HTTP gives a HEAD reply no body, so the client must finish without waiting for the five bytes
  // registered here, and report an empty body.
  server.on("HEAD", "/api/h", FakeReply{200, "OK", {}, "12345"});
  const HttpReply head = h.perform("HEAD", "/h", "", "");
  EXPECT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(BlockingHttp, SilentPeerTimesOut) {
  FakeHttpServer server;
  FakeReply hang;
  hang.hang = true;
  server.on("GET", "/x", hang);
  BlockingHttpOptions o;
  o.timeout_ms = 300;
  BlockingHttp h(server.url(), o);
  const auto t0 = std::chrono::steady_clock::now();
  const HttpReply reply = h.perform("GET", "/x", "", "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(reply.error, "timeout: request timed out");
  EXPECT_EQ(reply.status, 0);
  // Generous above: a loaded or instrumented run is slow, but never by the peer's silence.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The lower bound shows that the call really waited for its 300 ms limit instead of failing
  // early; 50 ms are left as slack.
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST(BlockingHttp, TransportFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    uint64_t max_response;
    const char* error;
  };
  // The connection ends at 50, short of the 100-byte body, so the reply can never be complete. The
  // 16 MiB limit in its case keeps the size check out of play.
  FakeReply cut;
  cut.body = std::string(100, 'x');
  cut.cut_after = 50;
  // 4096 bytes against a limit of 1024 must end in an error, not in a truncated body.
  FakeReply big;
  big.body = std::string(4096, 'y');
  const Case cases[] = {
      {"closed mid-reply", cut, 16777216, "closed: connection closed"},
      {"oversized body", big, 1024, "protocol: body exceeds receive buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("GET", "/x", c.reply);
    BlockingHttpOptions o;
    o.max_response_bytes = c.max_response;
    const HttpReply reply = BlockingHttp(server.url(), o).perform("GET", "/x", "", "");
    EXPECT_EQ(reply.error, c.error);
    // A reply that broke off must not look like an answer, so no status is reported.
    EXPECT_EQ(reply.status, 0);
  }
}

TEST(BlockingHttp, ConnectAndResolveFailures) {
  const uint16_t port = quovix::test::refused_loopback_port();
  // The expected reason is taken from the system, since its wording differs between platforms.
  const std::string because = std::system_category().message(ECONNREFUSED);
  // Both schemes expect the same text because the TCP connect fails before any TLS handshake can
  // begin.
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port);
    const HttpReply refused = BlockingHttp(url, {}).perform("GET", "/", "", "");
    // The refusal lands while the client starts or at its first poll, as loopback timing goes.
    const std::string named = "connect failed to " + url + ": " + because;
    EXPECT_TRUE(refused.error == named || refused.error == "syscall: " + named) << refused.error;
  }

  // A broadcast destination fails the connect at once: the URL and the system's reason.
  BlockingHttp at_once("http://b.invalid:81", {}, [](const std::string&, uint16_t p) {
    // The resolver supplies the address itself, so the test does not depend on DNS for the
    // reserved .invalid name.
    return net::ResolveResult{{*net::parse_address("255.255.255.255", p)}, 0};
  });
  const std::string once = at_once.perform("GET", "/", "", "").error;
  const std::string head = "connect failed to http://b.invalid:81: ";
  // Only the start of the message is fixed, as the system's reason may vary; the size check then
  // proves that some reason follows it.
  EXPECT_EQ(once.rfind(head, 0), 0u) << once;
  EXPECT_GT(once.size(), head.size()) << once;

  BlockingHttp unresolved("http://nowhere.invalid", {}, [](const std::string&, uint16_t) {
    // The resolver's code must reach the caller as gai_strerror text.
    return net::ResolveResult{{}, EAI_NONAME};
  });
  EXPECT_EQ(unresolved.perform("GET", "/", "", "").error,
            std::string("resolve failed: ") + ::gai_strerror(EAI_NONAME));
  BlockingHttp empty("http://nowhere.invalid", {}, [](const std::string&, uint16_t) {
    // An empty address list is a failure even when the resolver gives no code; the message then
    // ends after the colon.
    return net::ResolveResult{};
  });
  EXPECT_EQ(empty.perform("GET", "/", "", "").error, "resolve failed: ");

  BlockingHttpOptions v6;
  // An IPv6 source cannot reach an IPv4 destination. The port would refuse a connection, so
  // getting this message instead shows that the family mismatch is caught first.
  v6.source.source_ip = "::1";
  EXPECT_EQ(BlockingHttp("http://127.0.0.1:" + std::to_string(port), v6)
                .perform("GET", "/", "", "")
                .error,
            "no address of 127.0.0.1 in the family of the source address");

  // A broadcast destination fails the connect at once; the source is named.
  BlockingHttpOptions v4;
  // With a source address set, the message names the source instead of the URL. Port 0 leaves the
  // choice of local port to the system.
  v4.source.source_ip = "127.0.0.1";
  BlockingHttp broadcast("http://b.invalid", v4, [](const std::string&, uint16_t p) {
    return net::ResolveResult{{*net::parse_address("255.255.255.255", p)}, 0};
  });
  EXPECT_EQ(broadcast.perform("GET", "/", "", "").error.rfind("connect failed from 127.0.0.1:0: ", 0),
            0u);
}

// A TLS server presenting the test leaf certificate.
FakeHttpServer::Options tls_server_options() {
  const auto& certs = quovix::test::test_certs();
  FakeHttpServer::Options so;
  so.tls = true;
  so.cert_pem = certs.leaf.cert;
  so.key_pem = certs.leaf.key;
  return so;
}

TEST(BlockingHttp, TlsVerifiesByDefault) {
  const auto& certs = quovix::test::test_certs();
  FakeHttpServer server(tls_server_options());
  server.on("GET", "/x", FakeReply{200, "OK", {}, "fine"});
  // The option takes a path, so the CA has to be on disk, and the file must still exist when
  // perform runs.
  test::TempFile ca(certs.ca);
  BlockingHttpOptions trusted;
  trusted.ca_file = ca.path;
  const HttpReply ok = BlockingHttp(server.url(), trusted).perform("GET", "/x", "", "");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "fine");
  // Without the test CA the same server is refused.
  const HttpReply bad = BlockingHttp(server.url(), {}).perform("GET", "/x", "", "");
  EXPECT_EQ(bad.error, "tls: tls handshake failed");
  EXPECT_EQ(bad.status, 0);
}

// A kill's cancels go out one blocking call after another: the CA bundle is read by the
// first TLS call, not by each (the file may even be gone by then), and a first call that
// could not read it does not stop a later one.
TEST(BlockingHttp, TlsContextIsBuiltOnceAndAFailedBuildIsNotKept) {
  const auto& certs = quovix::test::test_certs();
  FakeHttpServer server(tls_server_options());
  server.on("GET", "/x", FakeReply{200, "OK", {}, "fine"});
  std::string ca_path;
  {
    // The inner scope ends the TempFile's life and keeps only its path, which the first call must
    // then fail to read.
    test::TempFile gone("");
    ca_path = gone.path;
  }
  BlockingHttpOptions options;
  options.ca_file = ca_path;
  // One object serves all the calls below, since what is under test is the state it keeps between
  // them.
  const BlockingHttp http(server.url(), options);
  const HttpReply missing = http.perform("GET", "/x", "", "");
  EXPECT_NE(missing.error.find("SSL_CTX_load_verify_file"), std::string::npos) << missing.error;
  EXPECT_NE(missing.error.find(ca_path), std::string::npos) << missing.error;

  {
    // The CA is now written to the same path. Closing the file flushes the text, so it must happen
    // before the next call reads it.
    std::FILE* f = std::fopen(ca_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(certs.ca.c_str(), f);
    std::fclose(f);
  }
  // Success on the same object shows that the failed attempt was not remembered.
  EXPECT_EQ(http.perform("GET", "/x", "", "").body, "fine");
  // With the file gone again, the next call can succeed only through the context already built.
  std::remove(ca_path.c_str());
  const HttpReply again = http.perform("GET", "/x", "", "");
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.body, "fine");
  // A copy made after the build must carry the context along, because the CA file is no longer
  // there to read.
  const BlockingHttp copy = http;
  EXPECT_EQ(copy.perform("GET", "/x", "", "").body, "fine");
}

}  // namespace
}  // namespace quovix::venues
