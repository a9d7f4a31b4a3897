/*
 * Sends requests through a RestChannel to a loopback HTTP server and checks what each callback
 * reports and what reached the wire. A test queues requests whose callbacks record their outcome,
 * then polls the reactor until the expected number is in. The server's accepts and the fixture's
 * resolves tell a reused connection from a new one. A request refused in the call returns false
 * and its callback is never called; one that was accepted gets its failure through the callback.
 * After a failure that drops the connection, the reset runs from a later poll, so tests poll once
 * before sending again.
 */
#include "quovix/venues/rest/rest_channel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "support/engine_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_certs.hpp"
#include "venues/http_test_support.hpp"

namespace quovix::venues {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using test::pump;

// Owned copies of one response, so that the checks can run after the callback has returned.
struct Seen {
  int status = -1;
  net::NetError error = net::NetError::none;
  std::string text;
  std::string body;
  std::string retry_after;
  bool written = false;
};

// Entries stand in the order the callbacks ran. The vector is held by reference, and a channel
// destroyed with requests open still calls their callbacks, so a test must see them all answered,
// or destroy the channel, before the vector goes.
RestChannel::Reply record(std::vector<Seen>& out) {
  return [&out](const net::HttpResponse& r) {
    Seen s;
    s.status = r.status;
    s.error = r.error;
    s.text.assign(r.error_text);
    s.body.assign(r.body);
    s.retry_after.assign(r.header("Retry-After"));
    s.written = r.written;
    out.push_back(std::move(s));
  };
}

FakeReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
  FakeReply r;
  r.status = status;
  r.reason = "X";
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

// Channels made here use the fixture's reactor, and their resolver captures the fixture, so none
// may outlive the test body.
class RestChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<RestChannel> channel(std::string base, int32_t timeout_ms = 5000,
                                       uint64_t max_queue = 8) {
    RestChannel::Options o;
    o.base_url = std::move(base);
    o.timeout_ms = timeout_ms;
    o.max_queue = max_queue;
    return std::make_unique<RestChannel>(reactor, std::move(o), counting_resolver());
  }
  RestChannel::Resolver counting_resolver() {
    return [this](const std::string& host, uint16_t port) {
      ++resolves;
      // Good for one lookup: the flag is cleared first, so the next one is real. The lookup itself
      // succeeds with one address, which puts the failure in the connect.
      if (fail_next_connect) {
        fail_next_connect = false;
        // A broadcast address fails the connect at once.
        return net::ResolveResult{{*net::parse_address("255.255.255.255", port)}, 0};
      }
      return net::resolve_host(host, port);
    };
  }

  net::Reactor reactor{net::ReactorBackend::epoll};
  FakeHttpServer server;
  int resolves = 0;
  bool fail_next_connect = false;
};

TEST(RestChannelSetup, PrefixAndScheme) {
  net::Reactor reactor(net::ReactorBackend::epoll);
  struct Case {
    const char* url;
    const char* prefix;
    bool tls;
  };
  const Case cases[] = {
      {"http://h", "", false},         {"http://h/", "", false},
      {"http://h///", "", false},      {"http://h/api/", "/api", false},
      {"http://h:81/a/b//?q=1", "/a/b", false}, {"https://h/x", "/x", true},
      {"wss://h", "", true},           {"ftp://h", "", false},
      {"HTTPS://h", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RestChannel::Options o;
    o.base_url = c.url;
    RestChannel ch(reactor, std::move(o));
    EXPECT_EQ(ch.prefix(), c.prefix);
    EXPECT_EQ(ch.tls(), c.tls);
    EXPECT_EQ(ch.host(), "h");
  }
  RestChannel::Options bad;
  bad.base_url = "h/api";
  try {
    RestChannel ch(reactor, std::move(bad));
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "RestChannel: bad base url 'h/api'");
  }
  // An unreadable CA file fails when the channel is built, not at the first request.
  RestChannel::Options missing;
  missing.base_url = "https://h";
  missing.ca_file = "/nonexistent/ca.pem";
  EXPECT_ANY_THROW(RestChannel(reactor, std::move(missing)));
}

// Both requests are queued before the reactor is polled and share one connection and one lookup.
// The slash ending the base URL is not doubled: /api/ and /v1/x?a=1 give /api/v1/x?a=1.
TEST_F(RestChannelTest, PrefixedTargetAndKeepAlive) {
  server.on("GET", "/api/v1/x", reply(200, "one"));
  server.on("POST", "/api/v1/y", reply(201, "two"));
  auto ch = channel(server.url() + "/api/");
  std::vector<Seen> seen;
  ASSERT_TRUE(ch->request("GET", "/v1/x?a=1", record(seen)));
  ASSERT_TRUE(ch->request("POST", "/v1/y", record(seen), "X-A: 1\r\n", "body"));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[0].body, "one");
  EXPECT_EQ(seen[1].status, 201);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/x?a=1");
  EXPECT_EQ(reqs[1].body, "body");
  EXPECT_NE(reqs[1].head.find("X-A: 1\r\n"), std::string::npos);
  EXPECT_EQ(server.accepts(), 1u);
  EXPECT_EQ(resolves, 1);
}

// The limit counts every request not yet answered, the one under way included: nothing has been
// answered when the ninth is refused, so all eight places are taken.
TEST_F(RestChannelTest, NinthRequestRefusedAndDestructionCancelsTheRest) {
  FakeReply hang;
  hang.hang = true;
  server.on("GET", "/slow", hang);
  auto ch = channel(server.url());
  std::vector<Seen> seen;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch->request("GET", "/slow", record(seen))) << i;
  bool ninth_called = false;
  // The flag is read at the very end, after the channel is gone, so that a late call would be
  // caught too.
  EXPECT_FALSE(ch->request("GET", "/slow", [&](const net::HttpResponse&) { ninth_called = true; }));
  ASSERT_TRUE(server.wait_requests(1));
  pump(reactor, [] { return false; }, 50);
  EXPECT_TRUE(seen.empty());
  ch->set_max_queue(9);
  EXPECT_TRUE(ch->request("GET", "/slow", record(seen)));
  // The destructor itself calls the nine callbacks: the size is checked with no poll in between.
  ch.reset();
  ASSERT_EQ(seen.size(), 9u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.error, net::NetError::canceled);
    EXPECT_EQ(s.text, "closed");
  }
  pump(reactor, [] { return false; }, 20);
  EXPECT_FALSE(ninth_called);
}

// The server never answers /slow, so the first request runs into the 200 ms limit. Only it reports
// timeout; the two queued behind it are canceled, with the timeout's text as the reason.
TEST_F(RestChannelTest, TimeoutResetsOnceAndReconnects) {
  FakeReply hang;
  hang.hang = true;
  server.on("GET", "/slow", hang);
  server.on("GET", "/fast", reply(200, "ok"));
  auto ch = channel(server.url(), 200);
  std::vector<Seen> seen;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch->request("GET", "/slow", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[0].error, net::NetError::timeout);
  EXPECT_EQ(seen[0].text, "request timed out");
  EXPECT_EQ(seen[1].error, net::NetError::canceled);
  EXPECT_EQ(seen[2].error, net::NetError::canceled);
  EXPECT_EQ(seen[2].text, "request timed out");
  reactor.poll(0);  // the reset runs
  ASSERT_TRUE(ch->request("GET", "/fast", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 4; }));
  EXPECT_EQ(seen[3].status, 200);
  EXPECT_EQ(server.accepts(), 2u);
  EXPECT_EQ(resolves, 1);  // endpoints kept across the reset
}

// An HTTP error status is a reply like any other: the error stays none, so a caller must look at
// the status too.
TEST_F(RestChannelTest, ThrottleAndServerErrorsKeepTheConnection) {
  server.on("GET", "/a", reply(429, "slow down", {{"Retry-After", "2"}}));
  server.on("GET", "/b", reply(500, "oops"));
  auto ch = channel(server.url());
  std::vector<Seen> seen;
  ASSERT_TRUE(ch->request("GET", "/a", record(seen)));
  ASSERT_TRUE(ch->request("GET", "/b", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 2; }));
  // Had either reply posted a reset, this poll would run it and the third request would need a
  // second connection, which the accept count of 1 rules out.
  reactor.poll(0);
  ASSERT_TRUE(ch->request("GET", "/a", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[0].status, 429);
  EXPECT_EQ(seen[0].error, net::NetError::none);
  EXPECT_EQ(seen[0].retry_after, "2");
  EXPECT_EQ(seen[0].body, "slow down");
  EXPECT_EQ(seen[1].status, 500);
  EXPECT_EQ(server.accepts(), 1u);
}

// A reply to HEAD has no body in HTTP, so the client must end it at the headers. Methods are
// compared with their case, which makes lower-case head an ordinary method whose body is read.
TEST_F(RestChannelTest, HeadIsCaseSensitive) {
  server.on("HEAD", "/h", reply(200, "hello"));
  server.on("head", "/h", reply(200, "hello"));
  auto ch = channel(server.url());
  std::vector<Seen> seen;
  ASSERT_TRUE(ch->request("HEAD", "/h", record(seen)));
  ASSERT_TRUE(ch->request("head", "/h", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].error, net::NetError::none);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].error, net::NetError::none);
  EXPECT_EQ(seen[1].body, "hello");  // read with its body: a plain method to the client
  EXPECT_EQ(server.accepts(), 1u);
}

// Writers run when their request's turn to be written comes, not when it is queued. Outcomes keep
// the queue's order, so the withdrawn first request is seen[0], and the server counts two requests
// for the three accepted.
TEST_F(RestChannelTest, WrittenTargetsAndHeadersSeeTheBasePath) {
  server.on("GET", "/api/signed", reply(200, "s"));
  server.on("POST", "/api/h", reply(200, "h"));
  auto ch = channel(server.url() + "/api");
  // An empty writer is refused by the call itself, since there would be nothing to run once the
  // request's turn came.
  EXPECT_FALSE(ch->request("GET", "/signed", RestChannel::TargetWriter{}, "", "",
                           [](const net::HttpResponse&) {}));
  EXPECT_FALSE(ch->request("GET", "/signed", RestChannel::HeaderWriter{}, "",
                           [](const net::HttpResponse&) {}));
  EXPECT_EQ(resolves, 0);  // refused before connecting
  std::vector<Seen> seen;
  int made = 0;
  std::string seen_target;
  ASSERT_TRUE(ch->request("GET", "/signed", RestChannel::TargetWriter([&](std::string&) {
                            ++made;
                            return false;
                          }),
                          "", "", record(seen)));
  ASSERT_TRUE(ch->request("GET", "/signed?ts=0", RestChannel::TargetWriter([&](std::string& t) {
                            ++made;
                            seen_target = t;
                            t.back() = '1';
                            return true;
                          }),
                          "", "", record(seen)));
  // The header writer is handed the final method, target and body, and must end its own lines with
  // CRLF. POST, /api/h and b=1 join here to POST/api/hb=1.
  ASSERT_TRUE(ch->request("POST", "/h",
                          RestChannel::HeaderWriter([&](std::string& lines,
                                                        const net::OutgoingHttpRequest& q) {
                            ++made;
                            lines.append("X-Signed: ").append(q.method).append(q.target);
                            lines.append(q.body).append("\r\n");
                            return true;
                          }),
                          "b=1", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 3; }));
  EXPECT_EQ(made, 3);
  EXPECT_EQ(seen_target, "/api/signed?ts=0") << "the writer sees the target with the base path";
  EXPECT_EQ(seen[0].error, net::NetError::canceled);
  EXPECT_EQ(seen[0].text, "request target withdrawn");
  EXPECT_FALSE(seen[0].written) << "a withdrawn request is a clean refusal";
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_TRUE(seen[1].written);
  EXPECT_EQ(seen[2].status, 200);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/api/signed?ts=1");
  EXPECT_NE(server.requests()[1].head.find("X-Signed: POST/api/hb=1\r\n"), std::string::npos);
  EXPECT_EQ(server.accepts(), 1u);  // a withdrawn target resets nothing
}

// What a failure says about a request's fate: one on the wire may have been carried out,
// one withdrawn or still queued never left.
TEST_F(RestChannelTest, AFailureSaysWhetherTheRequestWasWritten) {
  FakeReply cut = reply(200, "0123456789");
  cut.cut_after = 30;
  server.on("POST", "/cut", cut);
  auto ch = channel(server.url());
  std::vector<Seen> seen;
  ASSERT_TRUE(ch->request("POST", "/cut", RestChannel::HeaderWriter([](std::string& lines,
                                                                       const net::OutgoingHttpRequest&) {
                            lines.append("X-Nonce: 1\r\n");
                            return true;
                          }),
                          "{}", record(seen)));
  // Queued while the first is unanswered, so it falls with the connection. Both report the same
  // error; only written tells that this one can be sent again without the risk of doing it twice.
  ASSERT_TRUE(ch->request("POST", "/cut", record(seen), "", "{}"));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].error, net::NetError::closed);
  EXPECT_TRUE(seen[0].written) << "dropped after it was written: outcome unknown";
  EXPECT_EQ(seen[1].error, net::NetError::closed);
  EXPECT_FALSE(seen[1].written) << "queued behind it: never left";
  reactor.poll(0);  // the reset runs

  // The same path again, with a writer that gives up. The request count stays at 1: of the three
  // requests only the first reached the server.
  ASSERT_TRUE(ch->request("POST", "/cut", RestChannel::HeaderWriter([](std::string&,
                                                                       const net::OutgoingHttpRequest&) {
                            return false;
                          }),
                          "{}", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[2].error, net::NetError::canceled);
  EXPECT_FALSE(seen[2].written) << "withdrawn before writing: a clean refusal";
  EXPECT_EQ(server.request_count(), 1u);
}

// A connect that fails at once makes the call return false. The failed address is not kept, so the
// next request looks the host up again, unlike after a timeout. The third finds the connection
// open and needs no lookup.
TEST_F(RestChannelTest, ImmediateConnectFailureResolvesAgain) {
  server.on("GET", "/x", reply(200, "x"));
  auto ch = channel(server.url());
  fail_next_connect = true;
  bool called = false;
  EXPECT_FALSE(ch->request("GET", "/x", [&](const net::HttpResponse&) { called = true; }));
  EXPECT_EQ(resolves, 1);
  std::vector<Seen> seen;
  ASSERT_TRUE(ch->request("GET", "/x", record(seen)));
  EXPECT_EQ(resolves, 2);
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 1; }));
  ASSERT_TRUE(ch->request("GET", "/x", record(seen)));
  EXPECT_EQ(resolves, 2);
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 2; }));
  EXPECT_FALSE(called);
}

// The callback runs before the posted reset, so the channel can be destroyed in between. The reset
// must then notice that its channel is gone; that the poll returns is all there is to check.
TEST_F(RestChannelTest, PeerClosingMidReplyFailsAndAResetPostedEarlierIsHarmless) {
  FakeReply cut = reply(200, "0123456789");
  cut.cut_after = 30;
  server.on("GET", "/cut", cut);
  auto ch = channel(server.url());
  std::vector<Seen> seen;
  ASSERT_TRUE(ch->request("GET", "/cut", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0].error, net::NetError::closed);
  EXPECT_TRUE(seen[0].written);
  ch.reset();          // the reset is still posted
  reactor.poll(0);     // and finds the channel gone
  SUCCEED();
}

// No address and an error code from the resolver make the request fail in the call, as a refused
// connect does.
TEST_F(RestChannelTest, ResolverFailureRefuses) {
  RestChannel::Options o;
  o.base_url = "http://nowhere.invalid";
  RestChannel ch(reactor, std::move(o), [](const std::string&, uint16_t) {
    return net::ResolveResult{{}, -2};
  });
  bool called = false;
  EXPECT_FALSE(ch.request("GET", "/", [&](const net::HttpResponse&) { called = true; }));
  EXPECT_FALSE(called);
}

// The request is accepted, since the handshake fails only later, and the failure reaches the
// callback. The server counts no request: nothing is sent before the certificate has been checked.
TEST(RestChannelTls, WrongNameCertificateFailsWithKindTls) {
  const auto& certs = quovix::test::test_certs();
  FakeHttpServer::Options so;
  so.tls = true;
  so.cert_pem = certs.wrong_name.cert;
  so.key_pem = certs.wrong_name.key;
  so.handshake_delay_ms = 50;  // so that the first handshake step cannot already fail
  FakeHttpServer server(so);
  server.on("GET", "/x", reply(200, "secret"));
  test::TempFile ca(certs.ca);
  net::Reactor reactor(net::ReactorBackend::epoll);
  RestChannel::Options o;
  o.base_url = server.url();
  o.ca_file = ca.path;
  o.timeout_ms = 3000;
  RestChannel ch(reactor, std::move(o));
  std::vector<Seen> seen;
  ASSERT_TRUE(ch.request("GET", "/x", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0].error, net::NetError::tls);
  EXPECT_EQ(seen[0].text, "tls handshake failed");
  EXPECT_EQ(server.request_count(), 0u);
}

// With the same CA, the leaf certificate lets the request through. The second channel sends
// nothing: its warning is logged as it is built.
TEST(RestChannelTls, TrustedLeafAndInsecureWarning) {
  const auto& certs = quovix::test::test_certs();
  FakeHttpServer::Options so;
  so.tls = true;
  so.cert_pem = certs.leaf.cert;
  so.key_pem = certs.leaf.key;
  FakeHttpServer server(so);
  server.on("GET", "/x", reply(200, "secret"));
  test::TempFile ca(certs.ca);
  net::Reactor reactor(net::ReactorBackend::epoll);
  RestChannel::Options o;
  o.base_url = server.url();
  o.ca_file = ca.path;
  RestChannel ch(reactor, std::move(o));
  std::vector<Seen> seen;
  ASSERT_TRUE(ch.request("GET", "/x", record(seen)));
  ASSERT_TRUE(pump(reactor, [&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[0].body, "secret");

  (void)quovix::test::drain_log();
  RestChannel::Options insecure;
  insecure.base_url = "https://example.invalid";
  insecure.insecure_tls = true;
  RestChannel loose(reactor, std::move(insecure));
  const std::string log = quovix::test::drain_log();
  EXPECT_NE(log.find("REST example.invalid: TLS peer verification is off (insecure_tls)"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quovix::venues
