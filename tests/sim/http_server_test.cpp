// The HTTP server over real loopback sockets, plain and TLS: framing, keep-alive, limits,
// errors, and that the server keeps serving after each of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "support/loop_client.hpp"
#include "sim/server/http_server.hpp"
#include "sim/server_harness.hpp"

namespace quovix::test {
namespace {

using net::HttpRequest;
using net::HttpServerResponse;

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A fallback that tells what it got: method, path, query and body length.
HttpServerResponse echo(const HttpRequest& r) {
  HttpServerResponse out;
  out.content_type = "text/plain";
  out.body = std::string(r.method) + " " + std::string(r.path) + " q=" + std::string(r.query) +
             " len=" + std::to_string(r.body.size());
  return out;
}

class HttpServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start({}); }
  void start(net::HttpServerLimits limits) {
    server_ = std::make_unique<ServerHarness>(GetParam(), limits);
    server_->set_fallback(echo);
    server_->add_route("GET", "/ping", [](const HttpRequest&) {
      HttpServerResponse r;
      r.body = "{}";
      r.headers.emplace_back("X-Extra", "1");
      return r;
    });
    server_->add_route("GET", "/throw", [](const HttpRequest&) -> HttpServerResponse {
      throw std::runtime_error("handler bug");
    });
    server_->add_route("GET", "/silent", [](const HttpRequest&) {
      HttpServerResponse r;
      r.status = 0;
      r.close = true;  // dropped with the reply
      return r;
    });
    server_->add_route("GET", "/huge", [](const HttpRequest&) {
      HttpServerResponse r;
      r.body.assign(2'097'152, 'x');  // with its head beyond the send buffer
      return r;
    });
    server_->add_route("POST", "/echo", [](const HttpRequest& r) {
      HttpServerResponse out;
      out.content_type = "text/plain";
      out.body = std::string(r.body);
      return out;
    });
    server_->add_route("GET", "/teapot302", [](const HttpRequest&) {
      HttpServerResponse r;
      r.status = 302;
      return r;
    });
  }
  std::unique_ptr<LoopClient> client() {
    return std::make_unique<LoopClient>(server_->reactor(), server_->port(), server_->tls());
  }
  // A fresh connection is served: the server survived what came before.
  void expect_serving() {
    auto c = client();
    ASSERT_TRUE(c->send(get("/after")));
    const auto replies = c->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "GET /after q= len=0");
  }

  std::unique_ptr<ServerHarness> server_;
};

TEST_P(HttpServerTest, PipelinedRequestsAreAnsweredInOrderAndAHalfOneWaits) {
  auto c = client();
  const std::string third = get("/c");
  ASSERT_TRUE(c->send(get("/a?x=1") + get("/ping") + third.substr(0, 10)));
  auto replies = c->wait_replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "GET /a q=x=1 len=0");
  EXPECT_EQ(replies[1].body, "{}");
  EXPECT_EQ(replies[1].head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: keep-alive\r\nX-Extra: 1\r\n\r\n");
  EXPECT_FALSE(c->wait_for([](const std::string& r) { return parse_replies(r).size() > 2; }, 100));
  ASSERT_TRUE(c->send(third.substr(10)));
  replies = c->wait_replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].body, "GET /c q= len=0");
  EXPECT_TRUE(c->still_open_after(50));
}

TEST_P(HttpServerTest, CloseDecision) {
  struct Case {
    const char* name;
    std::string request;
    bool closes;
  } const cases[] = {
      {"HTTP/1.0 with keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"token close in a list", get("/x", "Connection: keep-alive, Close\r\n"), true},
      {"only the first Connection header", get("/x", "Connection: keep-alive\r\nConnection: close\r\n"), false},
      {"HTTP/1.1 without Connection", get("/x"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client();
    ASSERT_TRUE(c->send(k.request));
    const auto replies = c->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header("Connection"), k.closes ? "close" : "keep-alive");
    if (k.closes) {
      EXPECT_TRUE(c->wait_closed());
    } else {
      EXPECT_TRUE(c->still_open_after(30));
    }
  }
}

TEST_P(HttpServerTest, ContentLengthBounds) {
  struct Case {
    const char* value;
    std::size_t body_bytes;  // sent after the head
    int status;
    const char* reply;
  } const cases[] = {
      {"65536", 65536, 200, "POST /b q= len=65536"},
      {"", 0, 400, "malformed request"},
      {" 7 ", 7, 200, "POST /b q= len=7"},
      {"65537", 0, 413, "body too large"},
      {"+5", 0, 400, "malformed request"},  // not 1*DIGIT
      {"1e3", 0, 400, "malformed request"},
      {"0000000000000000001", 0, 413, "body too large"},  // 19 digits
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    auto c = client();
    ASSERT_TRUE(c->send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::string(k.value) + "\r\n\r\n" +
                        std::string(k.body_bytes, 'b')));
    const auto replies = c->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, k.status);
    EXPECT_EQ(replies[0].body, k.reply);
    if (k.status != 200) {
      EXPECT_EQ(replies[0].header("Content-Type"), "text/plain");
      EXPECT_TRUE(c->wait_closed());
    }
  }
  expect_serving();
}

TEST_P(HttpServerTest, HeaderCountAndMalformedHeads) {
  std::string headers64;
  for (int i = 0; i < 63; ++i) headers64 += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } const cases[] = {
      {"64 headers", get("/x", headers64), 200},
      {"65 headers", get("/x", headers64 + "Extra: 1\r\n"), 400},
      {"no version", "GET /x\r\n\r\n", 400},
      {"header without colon", get("/x", "Broken\r\n"), 400},
      {"lowercase version", "GET /x http/1.1\r\n\r\n", 400},
      {"header starting with a colon", get("/x", ": v\r\n"), 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client();
    ASSERT_TRUE(c->send(k.request));
    const auto replies = c->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, k.status);
    if (k.status == 400) {
      EXPECT_EQ(replies[0].body, "malformed request");
      EXPECT_TRUE(c->wait_closed());
    }
  }
  expect_serving();
}

TEST_P(HttpServerTest, RoutingIsExactAndCaseSensitive) {
  auto c = client();
  // A lowercase method misses the upper-case route; a trailing '?' leaves the path alone.
  ASSERT_TRUE(c->send("get /ping HTTP/1.1\r\nHost: x\r\n\r\n" + get("/ping?") + get("/teapot302")));
  const auto replies = c->wait_replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "get /ping q= len=0");
  EXPECT_EQ(replies[1].body, "{}");
  EXPECT_EQ(replies[2].head.substr(0, 22), "HTTP/1.1 302 Unknown\r\n");
}

// A line or a head beyond its cap is refused as soon as the cap is passed, before its end.
TEST_P(HttpServerTest, LongLinesAndHeadsAreRefused) {
  std::string nine_lines;
  for (int i = 0; i < 9; ++i) nine_lines += "H" + std::to_string(i) + ": " + std::string(8'000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string wire;
    int status;
    const char* body;
  } const cases[] = {
      {"header line of 8 KiB", get("/x", "Big: " + std::string(8'192 - 5, 'a') + "\r\n"), 200, "GET /x q= len=0"},
      {"header line beyond 8 KiB, unfinished", "GET /x HTTP/1.1\r\nBig: " + std::string(300 * 1024, 'a'), 431,
       "header line too long"},
      {"request line beyond 8 KiB", "GET /" + std::string(9'000, 'p'), 414, "request line too long"},
      {"head beyond 64 KiB in short lines", get("/x", nine_lines), 431, "request head too large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client();
    c->send(k.wire);
    const auto replies = c->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, k.status);
    EXPECT_EQ(replies[0].body, k.body);
    if (k.status != 200) {
      EXPECT_TRUE(c->wait_closed());
    }
  }
  expect_serving();
}

// Request framing as RFC 9112 (and RFC 9110) has it, over the wire: each case sent whole
// and then a byte per send, with the replies it must get and whether the connection then
// closes. Bytes after a refused head are never read as a request of their own. Beside each
// case, the first final status nginx 1.22.1 (one worker, `return 200`) gave the same bytes
// sent whole on loopback, for comparison; where it differs the RFC decides.
TEST_P(HttpServerTest, BodyFramingAsTheRfcHasIt) {
  const std::string ping = get("/ping");
  struct Reply {
    int status;
    std::string body;
  };
  struct Case {
    const char* name;
    std::string wire;
    std::vector<Reply> replies;
    bool closes;
    int nginx;
    bool continue_when_split = false;  // a 100 comes first when the body trails the head
    bool head_first = false;           // the first reply answers HEAD: a head alone
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const auto length = [&](const std::string& value) {
    return post + "Content-Length: " + value + "\r\n\r\nhello" + ping;
  };
  const auto host = [](const std::string& value) { return "GET /ping HTTP/1.1\r\nHost:" + value + "\r\n\r\n"; };
  const std::vector<Case> cases = {
      {"chunked body decoded, extensions and trailers dropped",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=v\r\n world\r\nA \r\n0123456789\r\n"
              "0\r\nX-Trailer: 1\r\n\r\n" + ping,
       {{200, "hello world0123456789"}, {200, "{}"}}, false, 200},
      {"empty chunked body, coding in any case", post + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n" + ping,
       {{200, ""}, {200, "{}"}}, false, 200},
      // nginx answers before reading the body it would refuse.
      {"chunked body beyond the limit", post + "Transfer-Encoding: chunked\r\n\r\n10001\r\n" + ping,
       {{413, "body too large"}}, true, 200},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + ping,
       {{400, "malformed chunked body"}}, true, 400},
      {"chunk data longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
       {{400, "malformed chunked body"}}, true, 400},
      // nginx takes a bare LF as a line end (RFC 9112 section 2.2 allows it, as a MAY).
      {"bare LF after a chunk size", post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n",
       {{400, "malformed chunked body"}}, true, 200},
      {"trailer line without a colon", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nbroken\r\n\r\n",
       {{400, "malformed chunked body"}}, true, 200},
      {"Transfer-Encoding with Content-Length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + ping,
       {{400, "malformed request"}}, true, 400},
      // Section 6.3 rule 4: chunked not last leaves the body's end unknown, a MUST 400,
      // over the 501 section 6.1 asks for a coding not understood.
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\nhello" + ping,
       {{400, "malformed request"}}, true, 501},
      {"chunked under gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + ping,
       {{400, "malformed request"}}, true, 501},
      {"gzip under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {{501, "transfer coding not implemented"}}, true, 501},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{400, "malformed request"}}, true, 400},
      {"Transfer-Encoding in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{400, "malformed request"}}, true, 400},
      // The body "hello" must not become the method of a next request.
      {"space before the colon", post + "Content-Length : 5\r\n\r\nhello" + ping, {{400, "malformed request"}}, true,
       400},
      {"tab before the colon", post + "Content-Length\t: 5\r\n\r\nhello" + ping, {{400, "malformed request"}}, true,
       400},
      {"folded header line", get("/x", "X-A: 1\r\n  continued\r\n"), {{400, "malformed request"}}, true, 400},
      {"space inside a header name", get("/x", "X A: 1\r\n"), {{400, "malformed request"}}, true, 400},
      {"Content-Length body", post + "Content-Length: 5\r\n\r\nhello" + ping, {{200, "hello"}, {200, "{}"}}, false,
       200},
      // Content-Length is 1*DIGIT (section 6.3 rule 5: anything else is a 400).
      {"Content-Length abc", length("abc"), {{400, "malformed request"}}, true, 400},
      {"Content-Length -1", length("-1"), {{400, "malformed request"}}, true, 400},
      {"Content-Length +5", length("+5"), {{400, "malformed request"}}, true, 400},
      {"Content-Length list 5, 5", length("5, 5"), {{400, "malformed request"}}, true, 400},
      {"Content-Length 5 5", length("5 5"), {{400, "malformed request"}}, true, 400},
      {"Content-Length 0x5", length("0x5"), {{400, "malformed request"}}, true, 400},
      {"Content-Length empty", length(""), {{400, "malformed request"}}, true, 400},
      {"Expect: 100-continue", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {{200, "hello"}}, false, 200, true},
      {"Expect: 100-continue on a chunked body",
       post + "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", {{200, "hi"}},
       false, 200, true},
      {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n" + ping, {{400, "malformed request"}}, true, 400},
      {"two Host lines", get("/ping", "Host: y\r\n"), {{400, "malformed request"}}, true, 400},
      {"HTTP/1.0 without Host", "GET /ping HTTP/1.0\r\n\r\n", {{200, "{}"}}, true, 200},
      // Section 3.2: a Host that is not an authority is a MUST 400.
      {"Host with a space", host(" a b"), {{400, "malformed request"}}, true, 400},
      {"Host with a slash", host(" x/y"), {{400, "malformed request"}}, true, 400},
      {"Host with a port", host(" x:8080"), {{200, "{}"}}, false, 200},
      // An empty Host is what a client sends for a target without authority (RFC 9110
      // section 7.2); nginx refuses it.
      {"empty Host", host(""), {{200, "{}"}}, false, 400},
      // Section 3.2.2: absolute form MUST be accepted; its authority stands in for Host.
      {"absolute-form target", "GET http://x/ping HTTP/1.1\r\nHost: x\r\n\r\n", {{200, "{}"}}, false, 200},
      {"absolute-form target, other host, query",
       "GET HTTP://other:80/a?k=1 HTTP/1.1\r\nHost: x\r\n\r\n", {{200, "GET /a q=k=1 len=0"}}, false, 200},
      {"absolute-form target with userinfo", "GET http://u@x/ping HTTP/1.1\r\nHost: x\r\n\r\n",
       {{400, "malformed request"}}, true, 400},
      // Section 2.2: empty lines before a request line are ignored.
      {"an empty line before the request line", "\r\n" + ping, {{200, "{}"}}, false, 200},
      {"two empty lines before the request line", "\r\n\r\n" + ping + "\r\n" + ping, {{200, "{}"}, {200, "{}"}},
       false, 200},
      // RFC 9110 section 9.3.2: the reply to HEAD is GET's head and no content.
      {"HEAD", "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n" + ping, {{200, ""}, {200, "{}"}}, false, 200, false, true},
      {"an extra field in the request line", "GET /ping HTTP/1.1 extra\r\nHost: x\r\n\r\n",
       {{400, "malformed request"}}, true, 400},
      {"HTTP/2.0 on the wire", "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n", {{505, "HTTP version not supported"}}, true,
       505},
      {"a later HTTP/1 minor version", "GET /ping HTTP/1.2\r\nHost: x\r\n\r\n", {{200, "{}"}}, false, 200},
  };
  // A reply to HEAD has a head only: it is split off before the rest is parsed.
  const auto replies_of = [](const std::string& bytes, bool head_first) {
    if (!head_first) return parse_replies(bytes);
    std::vector<ParsedReply> out;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    ParsedReply head;
    head.status = std::atoi(bytes.substr(9, 3).c_str());
    head.head = bytes.substr(0, end + 4);
    out.push_back(head);
    for (ParsedReply& r : parse_replies(bytes.substr(end + 4))) out.push_back(std::move(r));
    return out;
  };
  int nginx_agrees = 0;
  for (const Case& k : cases) {
    nginx_agrees += k.nginx == k.replies.front().status ? 1 : 0;
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (split ? ", a byte per send" : ", whole"));
      auto c = client();
      if (split) {
        for (const char b : k.wire) {
          if (c->peer_closed()) break;
          c->send(std::string_view(&b, 1));
        }
      } else {
        c->send(k.wire);
      }
      std::vector<Reply> expected = k.replies;
      if (split && k.continue_when_split) expected.insert(expected.begin(), Reply{100, ""});
      c->wait_for([&](const std::string& r) { return replies_of(r, k.head_first).size() >= expected.size(); });
      if (k.closes) {
        EXPECT_TRUE(c->wait_closed());
      } else {
        EXPECT_TRUE(c->still_open_after(20));
      }
      const auto all = replies_of(c->received(), k.head_first);
      EXPECT_EQ(all.size(), expected.size()) << c->received();
      for (std::size_t i = 0; i < std::min(all.size(), expected.size()); ++i) {
        EXPECT_EQ(all[i].status, expected[i].status) << i;
        EXPECT_EQ(all[i].body, expected[i].body) << i;
      }
      if (k.head_first && !all.empty()) {
        EXPECT_EQ(all[0].header("Content-Length"), "2");  // GET's length, no content
      }
    }
  }
  RecordProperty("nginx_agrees", nginx_agrees);
  RecordProperty("cases", static_cast<int>(cases.size()));
  expect_serving();
}

// A client that waits for the 100 before it sends the body gets it, then its answer.
TEST_P(HttpServerTest, Expect100ContinueIsAnsweredBeforeTheBody) {
  auto c = client();
  ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto replies = c->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->send("hello"));
  replies = c->wait_replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, "hello");
}

TEST_P(HttpServerTest, StatusZeroSendsNothingAndTheNextRequestIsServed) {
  auto c = client();
  ASSERT_TRUE(c->send(get("/silent") + get("/next")));
  const auto replies = c->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "GET /next q= len=0");
  EXPECT_TRUE(c->still_open_after(30));
}

TEST_P(HttpServerTest, ReplyLargerThanTheSendBufferClosesWithNothingSent) {
  auto c = client();
  ASSERT_TRUE(c->send(get("/huge")));
  EXPECT_TRUE(c->wait_closed());
  EXPECT_EQ(c->received(), "");
  expect_serving();
}

TEST_P(HttpServerTest, ThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto c = client();
  ASSERT_TRUE(c->send(get("/throw") + get("/never")));
  const auto replies = c->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 500);
  EXPECT_EQ(replies[0].body, "internal error");
  EXPECT_TRUE(c->wait_closed());
  EXPECT_EQ(parse_replies(c->received()).size(), 1u);
  expect_serving();
}

TEST_P(HttpServerTest, UpgradeRequestsGetNoEndpointOrBadUpgrade) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";  // 24 characters
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  } const cases[] = {
      {"valid upgrade", get("/ws", "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " + key +
                                       "\r\nSec-WebSocket-Version: 13\r\n"),
       404, "no websocket endpoint"},
      {"POST", "POST /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                   "\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "bad websocket upgrade"},
      {"version 8", get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                   "\r\nSec-WebSocket-Version: 8\r\n"),
       400, "bad websocket upgrade"},
      {"23-character key", get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                          key.substr(1) + "\r\nSec-WebSocket-Version: 13\r\n"),
       400, "bad websocket upgrade"},
      {"no upgrade token", get("/ws", "Upgrade: websocket\r\nConnection: keep-alive\r\n"), 200, "GET /ws q= len=0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client();
    ASSERT_TRUE(c->send(k.request));
    const auto replies = c->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, k.status);
    EXPECT_EQ(replies[0].body, k.body);
  }
}

// At the cap a newcomer is served and the idlest HTTP connection makes room: one that
// never sent a request (past the newcomers' grace, none here) before any that did, then
// the least recently active.
TEST_P(HttpServerTest, AtTheCapTheIdlestConnectionMakesRoom) {
  net::HttpServerLimits limits;
  limits.max_connections = 3;
  limits.newcomer_grace_ms = 0;
  start(limits);
  auto a = client();
  ASSERT_TRUE(a->send(get("/a")));
  ASSERT_EQ(a->wait_replies(1).size(), 1u);
  LoopClient silent(server_->reactor(), server_->port(), false);  // never sends
  for (int i = 0; i < 5; ++i) server_->reactor().poll(1);
  auto b = client();
  ASSERT_TRUE(b->send(get("/b")));
  ASSERT_EQ(b->wait_replies(1).size(), 1u);
  ASSERT_EQ(server_->connection_count(), 3u);

  // The silent socket goes first, although a is older.
  auto c = client();
  ASSERT_TRUE(c->send(get("/c")));
  auto replies = c->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "GET /c q= len=0");
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(a->still_open_after(20));

  // Then a, whose request is the oldest; b, just active again, stays.
  ASSERT_TRUE(b->send(get("/b2")));
  ASSERT_EQ(b->wait_replies(2).size(), 2u);
  auto d = client();
  ASSERT_TRUE(d->send(get("/d")));
  replies = d->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(b->still_open_after(20));
  EXPECT_TRUE(c->still_open_after(20));
  EXPECT_EQ(server_->connection_count(), 3u);
}

// A newcomer at the cap is not closed by the next one before it could send its first
// request (after its TLS handshake): A connects, B a millisecond later, A sends 5 ms after
// that. B's place comes from the least recently active of the served connections.
TEST_P(HttpServerTest, AtTheCapANewcomerIsNotClosedByTheNext) {
  net::HttpServerLimits limits;
  limits.max_connections = 4;
  start(limits);
  std::vector<std::unique_ptr<LoopClient>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(client());
    ASSERT_TRUE(served.back()->send(get("/p" + std::to_string(i))));
    ASSERT_EQ(served.back()->wait_replies(1).size(), 1u);
  }
  auto a = client();  // the fourth place
  server_->reactor().poll(1);
  auto b = client();  // at the cap
  for (int i = 0; i < 5; ++i) server_->reactor().poll(1);
  ASSERT_TRUE(a->send(get("/a")));
  auto replies = a->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "GET /a q= len=0");
  ASSERT_TRUE(b->send(get("/b")));
  replies = b->wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "GET /b q= len=0");
  EXPECT_TRUE(a->still_open_after(20));
  EXPECT_TRUE(served[0]->wait_closed());  // the least recently active
  EXPECT_TRUE(served[1]->still_open_after(20));
  EXPECT_TRUE(served[2]->still_open_after(20));
  EXPECT_EQ(server_->connection_count(), 4u);
}

// Churn at the cap: newcomers arrive in pairs (each pair's first not yet through its first
// request when the second arrives) and stay, so every arrival takes someone's place, while
// a keep-alive client asks between pairs. Every newcomer is served before it gives way,
// the keep-alive client is never the one closed, and its every request is answered.
TEST_P(HttpServerTest, ChurnAtTheCapServesEveryNewcomerAndKeepsTheKeepAliveClient) {
  constexpr int kCap = 24;
  constexpr int kPairs = 40;
  net::HttpServerLimits limits;
  limits.max_connections = kCap;
  start(limits);
  auto keeper = client();
  std::size_t asked = 0;
  const auto ask = [&] {
    ASSERT_TRUE(keeper->send(get("/k" + std::to_string(asked))));
    ++asked;
    const auto replies = keeper->wait_replies(asked);
    ASSERT_EQ(replies.size(), asked);
    EXPECT_EQ(replies.back().body, "GET /k" + std::to_string(asked - 1) + " q= len=0");
  };
  ask();
  std::vector<std::unique_ptr<LoopClient>> held;
  for (int i = 0; i < kCap - 1; ++i) {
    held.push_back(client());
    ASSERT_TRUE(held.back()->send(get("/h")));
    ASSERT_EQ(held.back()->wait_replies(1).size(), 1u);
  }
  ask();
  for (int p = 0; p < kPairs; ++p) {
    SCOPED_TRACE(p);
    auto x = client();
    server_->reactor().poll(1);
    auto y = client();
    server_->reactor().poll(1);
    for (auto* c : {x.get(), y.get()}) {
      ASSERT_TRUE(c->send(get("/n" + std::to_string(p))));
      const auto replies = c->wait_replies(1);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].body, "GET /n" + std::to_string(p) + " q= len=0");
    }
    held.push_back(std::move(x));
    held.push_back(std::move(y));
    ask();
    ASSERT_FALSE(keeper->peer_closed());
  }
  EXPECT_TRUE(keeper->still_open_after(20));
  EXPECT_EQ(server_->connection_count(), static_cast<std::size_t>(kCap));
}

// Silent sockets (on TLS: handshakes never started) fill the cap; a client is served at
// once by taking the oldest one's place, and the idle (or handshake) timeout closes the rest.
TEST_P(HttpServerTest, SilentSocketsAtTheLimitGiveWayAndTimeOut) {
  net::HttpServerLimits limits;
  limits.max_connections = 3;
  limits.idle_timeout_ms = 200;
  limits.tls_handshake_timeout_ms = 200;
  start(limits);
  std::vector<std::unique_ptr<LoopClient>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<LoopClient>(server_->reactor(), server_->port(), false));
  for (int i = 0; i < 10; ++i) server_->reactor().poll(1);
  ASSERT_EQ(server_->connection_count(), 3u);

  const int64_t t0 = net::Reactor::monotonic_ns();
  {
    auto served = client();
    ASSERT_TRUE(served->send(get("/x")));
    const auto replies = served->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_LT((net::Reactor::monotonic_ns() - t0) / 1'000'000, 150);
  }
  EXPECT_TRUE(silent[0]->wait_closed(100));  // the oldest made room
  for (auto& s : silent) EXPECT_TRUE(s->wait_closed(2'000));
  const int64_t waited_ms = (net::Reactor::monotonic_ns() - t0) / 1'000'000;
  EXPECT_GE(waited_ms, 150);
  EXPECT_LT(waited_ms, 1'500);
  expect_serving();
}

// A connection that sends a request now and then is not idle, however long it stays.
TEST_P(HttpServerTest, RequestsKeepAConnectionFromTheIdleTimeout) {
  net::HttpServerLimits limits;
  limits.idle_timeout_ms = 300;
  start(limits);
  auto c = client();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c->send(get("/k" + std::to_string(i))));
    ASSERT_EQ(c->wait_replies(static_cast<std::size_t>(i) + 1).size(), static_cast<std::size_t>(i) + 1);
    EXPECT_TRUE(c->still_open_after(150));
  }
  EXPECT_TRUE(c->wait_closed(1'000));
}

TEST_P(HttpServerTest, ClosedConnectionsStayCountedUntilTheReap) {
  std::vector<std::size_t> seen_by_handler;
  server_->add_route("GET", "/count", [&](const HttpRequest&) {
    seen_by_handler.push_back(server_->connection_count());
    HttpServerResponse r;
    r.close = true;
    return r;
  });
  auto a = client();
  auto b = client();
  ASSERT_TRUE(a->send(get("/warm")));
  ASSERT_TRUE(b->send(get("/warm")));
  ASSERT_EQ(a->wait_replies(1).size(), 1u);
  ASSERT_EQ(b->wait_replies(1).size(), 1u);
  // Both requests wait on their sockets, so one reactor pass serves and closes both.
  a->write_now(get("/count"));
  b->write_now(get("/count"));
  server_->reactor().poll(100);
  EXPECT_EQ(seen_by_handler, (std::vector<std::size_t>{2, 2}));
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(b->wait_closed());
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_P(HttpServerTest, DestroyingTheServerLeavesQueuedReapHarmless) {
  auto c = client();
  ASSERT_TRUE(c->send(get("/x", "Connection: close\r\n")));
  ASSERT_TRUE(c->wait_closed());
  auto d = client();
  ASSERT_TRUE(d->send(get("/x")));
  ASSERT_EQ(d->wait_replies(1).size(), 1u);
  d->close();
  // d's close posts a reap inside this poll's dispatch...
  server_->reactor().poll(20);
  server_->destroy_server();
  server_->reactor().poll(0);  // ...and whatever is left queued must not touch the server
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Streams, HttpServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

TEST(HttpServerFactory, AThrowingStreamFactoryClosesThatSocketAndServesTheNext) {
  net::Reactor reactor(net::ReactorBackend::epoll);
  int calls = 0;
  net::HttpServer<net::PlainStream> server(reactor, [&calls](net::TcpSocket&& s) {
    if (++calls == 1) throw std::runtime_error("SSL_new: out of memory");
    return net::PlainStream(std::move(s));
  });
  server.set_fallback(echo);
  ASSERT_TRUE(server.listen(*net::parse_address("127.0.0.1", 0)));
  LoopClient first(reactor, server.port(), false);
  EXPECT_TRUE(first.wait_closed());
  EXPECT_EQ(first.received(), "");
  EXPECT_EQ(server.connection_count(), 0u);
  LoopClient second(reactor, server.port(), false);
  ASSERT_TRUE(second.send(get("/next")));
  const auto replies = second.wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "GET /next q= len=0");
  EXPECT_EQ(calls, 2);
}

// A client that writes requests without reading: the server stops reading once its
// replies pile up and answers every one, in order, once the client reads.
TEST(HttpServerBackPressure, PipelinedRequestsAreAllAnsweredInOrder) {
  net::HttpServerLimits limits;
  limits.send_buffer_bytes = 16'384;
  ServerHarness server(false, limits);
  // Replies and requests both larger than the socket buffers can hold in total.
  const std::string pad(300, 'x');
  server.add_route("GET", "/p", [&pad](const HttpRequest& r) {
    HttpServerResponse out;
    out.body = std::string(r.query) + ":" + pad;
    return out;
  });
  constexpr int kRequests = 20'000;
  std::string requests;
  std::string expected;
  const std::string filler = "X-Filler: " + std::string(100, 'f') + "\r\n";
  for (int i = 0; i < kRequests; ++i) {
    const std::string body = std::to_string(i) + ":" + pad;
    requests += get("/p?" + std::to_string(i), filler);
    expected += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: keep-alive\r\n\r\n" + body;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // Small and fixed, so the kernel holds little of the replies and the server's buffer fills.
  const int small = 16'384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
  std::size_t sent = 0;
  std::string got;
  char buf[65536];
  auto write_some = [&] {
    while (sent < requests.size()) {
      const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  };
  // Writing only: the server must stall the client rather than drop or close.
  int idle_steps = 0;
  for (int i = 0; i < 2'000 && idle_steps < 20; ++i) {
    const std::size_t before = sent;
    write_some();
    server.reactor().poll(1);
    idle_steps = sent == before ? idle_steps + 1 : 0;
  }
  // However much the kernel took, the server kept the connection rather than dropping
  // replies it had no room for.
  EXPECT_EQ(server.connection_count(), 1u);
  const int64_t deadline = net::Reactor::monotonic_ns() + 20'000'000'000;
  bool peer_closed = false;
  while (!peer_closed && got.size() < expected.size() && net::Reactor::monotonic_ns() < deadline) {
    write_some();
    server.reactor().poll(1);
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      peer_closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_FALSE(peer_closed);
  ::close(fd);
  EXPECT_EQ(sent, requests.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "replies out of order or altered";
}

// The listen queue is the kernel's somaxconn, not a fixed 128: a burst of connects made
// while the loop is busy elsewhere completes in the kernel's queue, where beyond 128 the
// SYNs would be dropped and each such client would wait a second for its retransmit.
TEST(HttpServerListen, ABurstOfConnectsBeyond128CompletesInTheKernelQueue) {
  constexpr int kBurst = 400;
  const uint32_t somaxconn = net::kernel_somaxconn();
  if (somaxconn <= static_cast<uint32_t>(kBurst)) GTEST_SKIP() << "net.core.somaxconn is " << somaxconn;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr rlim_t kNeed = 2 * kBurst + 256;
  if (files.rlim_cur < kNeed) {
    files.rlim_cur = std::min<rlim_t>(kNeed, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kNeed) GTEST_SKIP() << "RLIMIT_NOFILE allows only " << files.rlim_cur << " files";
  }
  ServerHarness server(false, {});
  server.set_fallback(echo);
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kBurst; ++i) {  // the reactor is not polled: nothing is accepted
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
  }
  // Well within the first SYN retransmit (1 s): a dropped SYN would still be pending.
  std::vector<pollfd> waits;
  for (const int fd : fds) waits.push_back(pollfd{fd, POLLOUT, 0});
  const int64_t until = net::Reactor::monotonic_ns() + 300'000'000;
  int connected = 0;
  while (net::Reactor::monotonic_ns() < until) {
    connected = 0;
    for (pollfd& w : waits) w.revents = 0;
    ::poll(waits.data(), waits.size(), 10);
    for (const pollfd& w : waits) {
      int err = -1;
      socklen_t len = sizeof err;
      connected += (w.revents & POLLOUT) != 0 && ::getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (connected == kBurst) break;
  }
  EXPECT_EQ(connected, kBurst);
  for (const int fd : fds) ::close(fd);
}

TEST(HttpServerListen, SomaxconnIsReadFromItsFile) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/somaxconn";
  struct Case {
    const char* content;  // nullptr: no file
    uint32_t expect;
  } const cases[] = {
      {"8192\n", 8'192}, {"128", 128}, {"", 4'096}, {"junk\n", 4'096}, {"0\n", 4'096}, {nullptr, 4'096},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content != nullptr ? k.content : "(none)");
    std::remove(path.c_str());
    if (k.content != nullptr) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(k.content, f);
      std::fclose(f);
    }
    EXPECT_EQ(net::kernel_somaxconn(path.c_str()), k.expect);
  }
  std::remove(path.c_str());
}

// Connections that were served and closed within one accept pass hold no place: the
// sockets behind them in the backlog are served, not refused.
TEST(HttpServerChurn, ClosedConnectionsDoNotCountAgainstTheLimit) {
  net::HttpServerLimits limits;
  limits.max_connections = 4;
  ServerHarness server(false, limits);
  server.set_fallback(echo);
  std::vector<std::unique_ptr<LoopClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<LoopClient>(server.reactor(), server.port(), false));
    clients.back()->write_now(get("/c" + std::to_string(i), "Connection: close\r\n"));
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto replies = clients[static_cast<std::size_t>(i)]->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "GET /c" + std::to_string(i) + " q= len=0");
  }
}

// The lock-out a cap of fixed size allowed: clients that keep their sockets alive with a
// request now and then, and many more that never send anything. With a cap below their
// number the silent ones give way, the pingers keep theirs, and a new client is served at
// once; with the default cap everyone fits.
TEST(HttpServerCap, PingersAndIdleSocketsDoNotLockANewClientOut) {
  constexpr int kPingers = 256;
  constexpr int kIdle = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr rlim_t kNeed = 2 * (kPingers + kIdle) + 256;  // both ends of every socket
  if (files.rlim_cur < kNeed) {
    files.rlim_cur = std::min<rlim_t>(kNeed, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kNeed) GTEST_SKIP() << "RLIMIT_NOFILE allows only " << files.rlim_cur << " files";
  }
  for (const uint64_t cap : {uint64_t{300}, net::HttpServerLimits{}.max_connections}) {
    SCOPED_TRACE(cap);
    net::HttpServerLimits limits;
    limits.max_connections = cap;
    limits.newcomer_grace_ms = 0;  // the silent sockets stand for ones past their grace
    ServerHarness server(false, limits);
    server.set_fallback(echo);
    std::vector<std::unique_ptr<LoopClient>> pingers;
    for (int i = 0; i < kPingers; ++i) {
      pingers.push_back(std::make_unique<LoopClient>(server.reactor(), server.port(), false));
      ASSERT_TRUE(pingers.back()->send(get("/ping")));
      ASSERT_EQ(pingers.back()->wait_replies(1).size(), 1u) << "pinger " << i;
    }
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
      if (i % 16 == 15) server.reactor().poll(0);  // keep the backlog short
    }
    for (int i = 0; i < 50; ++i) server.reactor().poll(1);

    // Every pinger keeps its place and is answered again.
    for (int i = 0; i < kPingers; ++i) {
      ASSERT_TRUE(pingers[static_cast<std::size_t>(i)]->send(get("/ping")));
      ASSERT_EQ(pingers[static_cast<std::size_t>(i)]->wait_replies(2).size(), 2u) << "pinger " << i;
    }
    const int64_t t0 = net::Reactor::monotonic_ns();
    LoopClient fresh(server.reactor(), server.port(), false);
    ASSERT_TRUE(fresh.send(get("/new")));
    const auto replies = fresh.wait_replies(1, 1'000);
    const int64_t took_ms = (net::Reactor::monotonic_ns() - t0) / 1'000'000;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "GET /new q= len=0");
    EXPECT_LT(took_ms, 100);

    // Exactly the silent sockets beyond the cap were closed, oldest first.
    for (int i = 0; i < 5; ++i) server.reactor().poll(1);
    const std::size_t expected_closed =
        static_cast<std::size_t>(std::max<int64_t>(0, kPingers + kIdle + 1 - static_cast<int64_t>(cap)));
    std::size_t closed = 0;
    bool oldest_first = true;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      char byte = 0;
      const bool ended = ::recv(idle[i], &byte, 1, MSG_DONTWAIT) == 0;
      if (ended && ++closed != i + 1) oldest_first = false;
      ::close(idle[i]);
    }
    EXPECT_EQ(closed, expected_closed);
    EXPECT_TRUE(oldest_first);
    EXPECT_EQ(server.connection_count(), std::min<std::size_t>(cap, kPingers + kIdle + 1));
  }
}

// Four clients drip a header a byte per send. Each is cut off with 431 once its line passes
// 8 KiB, and meanwhile another client's round trips stay quick: no head is scanned again
// from its start on every byte.
TEST(HttpServerDrip, DrippersAreCutOffAndDoNotHoldUpAnotherClient) {
  ServerHarness server(false, {});
  server.add_route("GET", "/ping", [](const HttpRequest&) {
    HttpServerResponse r;
    r.body = "{}";
    return r;
  });
  std::vector<int> drippers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    drippers.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string start = "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: ";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  LoopClient pinger(server.reactor(), server.port(), false);
  std::vector<int64_t> round_trips_us;
  for (int i = 0; i < 12'000; ++i) {
    for (const int fd : drippers) (void)!::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    server.reactor().poll(0);
    if (i % 200 == 0) {
      const int64_t t0 = net::Reactor::monotonic_ns();
      ASSERT_TRUE(pinger.send(get("/ping")));
      ASSERT_EQ(pinger.wait_replies(round_trips_us.size() + 1).size(), round_trips_us.size() + 1);
      round_trips_us.push_back((net::Reactor::monotonic_ns() - t0) / 1'000);
    }
  }
  for (int i = 0; i < 20; ++i) server.reactor().poll(1);
  for (const int fd : drippers) {
    std::string got;
    char buf[4096];
    for (int tries = 0; tries < 200; ++tries) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
      server.reactor().poll(1);
    }
    const auto replies = parse_replies(got);
    ASSERT_EQ(replies.size(), 1u) << got;
    EXPECT_EQ(replies[0].status, 431);
    EXPECT_EQ(replies[0].body, "header line too long");
    ::close(fd);
  }
  std::sort(round_trips_us.begin(), round_trips_us.end());
  const int64_t p99 = round_trips_us[round_trips_us.size() * 99 / 100];
  EXPECT_LT(p99, 50'000) << "p99 " << p99 << " us over " << round_trips_us.size() << " round trips";
}

TEST(ParseRequestHead, SplitsTargetAndTrimsValues) {
  const std::string req = "PUT /a/b?c=d&e HTTP/1.1\r\nX-One:  spaced \t\r\nempty:\r\n\r\nbody";
  net::HttpRequestHead head;
  ASSERT_EQ(net::parse_request_head(req.data(), req.size(), head), net::kRequestComplete);
  EXPECT_EQ(head.method, "PUT");
  EXPECT_EQ(head.target, "/a/b?c=d&e");
  EXPECT_EQ(head.path, "/a/b");
  EXPECT_EQ(head.query, "c=d&e");
  EXPECT_EQ(head.version, "HTTP/1.1");
  ASSERT_EQ(head.header_count, 2u);
  EXPECT_EQ(head.headers[0].name, "X-One");
  EXPECT_EQ(head.headers[0].value, "spaced");
  EXPECT_EQ(head.headers[1].value, "");
  EXPECT_EQ(head.head_bytes, req.size() - 4);
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  EXPECT_EQ(net::parse_request_head(partial.data(), partial.size(), head), net::kRequestIncomplete);
  const std::string lf_only = "GET / HTTP/1.1\n\n";
  EXPECT_EQ(net::parse_request_head(lf_only.data(), lf_only.size(), head), net::kRequestMalformed);
}

}  // namespace
}  // namespace quovix::test
