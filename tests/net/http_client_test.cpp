/*
 * Checks an HTTP/1.1 client by the exact bytes it writes, the outcome each callback gets and the
 * state left behind. Request text is tested first as a plain function, then a client runs over one
 * end of a socket pair while the test plays the server, and last come real TCP and TLS
 * connections. Client and reactor run on the test's own thread, so a case sends bytes, polls until
 * a predicate holds and then asserts. Callbacks copy their results into a Log, which has to
 * outlive the client because destroying a client completes the requests it still holds.
 */
#include "quovix/net/http_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quovix/net/http_request.hpp"
#include "quovix/net/tls_context.hpp"
#include "support/loopback_peer.hpp"
#include "support/test_certs.hpp"
#include "support/tls_peer.hpp"

namespace quovix::net {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds both polling loops, so a client that never reaches the expected state gives a failed
// assertion instead of a hung run.
constexpr auto kHttpDeadline = std::chrono::seconds(5);

// ---- Request text -------------------------------------------------------------------

TEST(HttpRequestText, ExactBytes) {
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view target;
    std::string_view headers;
    std::string_view body;
    std::string_view host;
    uint16_t port;
    bool tls;
    std::string_view wire;
  };
  // The Host line leaves the port out when it is the scheme's default, 443 with TLS and 80
  // without, and also when it is 0. The same number can therefore go either way: 443 is dropped
  // for TLS but written as "h:443" for plain. Without a body, POST, PUT and PATCH still announce
  // Content-Length: 0, while GET and DELETE announce nothing. The method is compared by exact
  // case, so "post" gets no length line.
  const Case cases[] = {
      {"tls GET on 443", "GET", "/api/v3/time", "", "", "api.example.com", 443, true,
       "GET /api/v3/time HTTP/1.1\r\nHost: api.example.com\r\n\r\n"},
      {"tls GET on 8443", "GET", "/x", "", "", "api.example.com", 8443, true,
       "GET /x HTTP/1.1\r\nHost: api.example.com:8443\r\n\r\n"},
      {"plain on 80", "GET", "/x", "", "", "h", 80, false, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"plain on 443", "GET", "/x", "", "", "h", 443, false, "GET /x HTTP/1.1\r\nHost: h:443\r\n\r\n"},
      {"tls on 80", "GET", "/x", "", "", "h", 80, true, "GET /x HTTP/1.1\r\nHost: h:80\r\n\r\n"},
      {"port 0", "GET", "/x", "", "", "h", 0, false, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"ipv6 literal", "GET", "/x", "", "", "::1", 8080, false, "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
      {"headers verbatim, none added", "GET", "/q?a=1&b=2", "X-MBX-APIKEY: k\r\naccept: */*\r\n", "", "h", 443, true,
       "GET /q?a=1&b=2 HTTP/1.1\r\nHost: h\r\nX-MBX-APIKEY: k\r\naccept: */*\r\n\r\n"},
      {"DELETE without body", "DELETE", "/o", "", "", "h", 443, true, "DELETE /o HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"POST without body", "POST", "/o", "", "", "h", 443, true,
       "POST /o HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"PUT without body", "PUT", "/o", "", "", "h", 443, true,
       "PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"PATCH without body", "PATCH", "/o", "", "", "h", 443, true,
       "PATCH /o HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"lower-case post is not POST", "post", "/o", "", "", "h", 443, true, "post /o HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"POST with body", "POST", "/o", "Content-Type: application/json\r\n", "{\"a\":1}", "h", 443, true,
       "POST /o HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"DELETE with body", "DELETE", "/o", "", "symbol=X", "h", 443, true,
       "DELETE /o HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\nsymbol=X"},
      {"body may hold CR and LF", "POST", "/o", "", "a\r\n\r\nb", "h", 443, true,
       "POST /o HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\na\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand so that a match also proves the writer replaces the old text and does not
    // append to it.
    std::string wire = "stale";
    ASSERT_TRUE(write_http_request(wire, c.method, c.target, c.headers, c.body, c.host, c.port, c.tls));
    EXPECT_EQ(wire, c.wire);
  }
}

// One input that must be refused, shared by the test of the writer and the test of enqueue. Body,
// port and TLS are not part of it, since no row depends on them.
struct Refusal {
  const char* name;
  std::string_view method;
  std::string_view target;
  std::string_view headers;
  std::string_view host;
};

// Each row spoils one field and keeps the others valid, so a refusal can only come from that
// field. A header block has to be empty or made of whole lines ending in CRLF, with no lone CR or
// LF inside and no empty line. In "X-A: 1\r\n\r\nGET /smuggled ..." the empty line would end the
// head, and a server would read the rest as a second request.
const Refusal kRefusals[] = {
    {"CR in method", "GET\r", "/", "", "h"},
    {"LF in method", "GET /x HTTP/1.1\nX:", "/", "", "h"},
    {"CRLF in target", "GET", "/x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /y", "", "h"},
    {"LF in target", "GET", "/x\n", "", "h"},
    {"CR in host", "GET", "/", "", "h\rX"},
    {"CRLF in host", "GET", "/", "", "h\r\nX-Injected: 1"},
    {"header without line end", "GET", "/", "X-A: 1", "h"},
    {"bare LF line end", "GET", "/", "X-A: 1\n", "h"},
    {"LF inside a value", "GET", "/", "X-A: 1\nX-B: 2\r\n", "h"},
    {"CR inside a value", "GET", "/", "X-A: 1\rX-B: 2\r\n", "h"},
    {"empty line ends the head", "GET", "/", "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\n", "h"},
    {"lone CRLF", "GET", "/", "\r\n", "h"},
};

TEST(HttpRequestText, RefusesTextThatWouldBreakTheHead) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    std::string wire = "stale";
    EXPECT_FALSE(write_http_request(wire, c.method, c.target, c.headers, "", c.host, 443, true));
    // A refusal also empties the output, so a caller that overlooks the result cannot send the
    // text of an earlier request.
    EXPECT_TRUE(wire.empty());
  }
}

// ---- A client over one end of a socket pair ----------------------------------------------
// The test holds the other end, so it sees exactly what the client wrote and when.

struct Outcome {
  // Chosen by the test when it makes the callback. Comparing it with the position in the log shows
  // the order in which requests completed.
  int id = 0;
  int32_t status = 0;
  NetError error = NetError::none;
  // The strings here are owned copies, so they can still be checked after the callback has
  // returned.
  std::string error_text;
  std::string body;
  std::string marker;  // value of the X-Id response header
  // Tells whether the request reached the connection. After an error, true means the server may
  // have acted on it, and false means it never saw it.
  bool written = false;
};

// Callbacks hold a pointer to this object, so it must not move and must outlive each client that
// still has one. Tests declare the Log ahead of the client, which makes it the later of the two to
// be destroyed.
struct Log {
  std::vector<Outcome> outcomes;

  // Adds one entry per call, so a request completed twice shows up as a surplus outcome and breaks
  // the size checks.
  PlainHttpClient::Callback record(int id) {
    return [this, id](const HttpResponse& r) {
      Outcome o;
      o.id = id;
      o.status = r.status;
      o.error = r.error;
      o.error_text = std::string(r.error_text);
      o.body = std::string(r.body);
      o.marker = std::string(r.header("X-Id"));
      o.written = r.written;
      outcomes.push_back(o);
    };
  }
  std::size_t size() const { return outcomes.size(); }
};

// The defaults leave enough room for ordinary cases. A test about a limit or a timeout changes
// just the field it needs, and the queue test relies on max_pending being 8.
struct ClientOptions {
  uint64_t recv_size = 64 * 1024;
  uint64_t send_size = 16 * 1024;
  uint32_t timeout_ms = 5000;
  uint64_t max_pending = 8;
};

// Holds the reactor, the client and the server's end of the pair. It does not start the client, so
// a test can queue requests before or after start().
class PairedClient {
 public:
  explicit PairedClient(ClientOptions o = {}) : reactor_(ReactorBackend::epoll) {
    int fds[2];
    // Both ends are non-blocking because the same thread serves them: a blocking read on the
    // server's end would stop the reactor that has to produce the bytes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    PlainStream s;
    // This end goes to the client with the stream. The fixture keeps the other one and closes only
    // that.
    s.fd = fds[0];
    peer_ = fds[1];
    // Host "api.test", port 80 and no TLS have to agree with get_wire(), which builds the expected
    // request text from the same values.
    client = std::make_unique<PlainHttpClient>(reactor_, std::move(s), "api.test", 80, o.recv_size, o.send_size,
                                               o.timeout_ms, o.max_pending);
  }
  // Members are destroyed in reverse order of declaration, so reactor_ would go before client.
  // Resetting the client here lets it cancel its timers and leave the reactor while the reactor
  // still exists. A test that has already reset it loses nothing, as a second reset does nothing.
  ~PairedClient() {
    client.reset();
    // close_peer() leaves -1 here. Closing the old number again could hit a descriptor that has
    // since been given to something else.
    if (peer_ >= 0) ::close(peer_);
  }

  Reactor& reactor() { return reactor_; }

  // The predicate runs before each poll, so a condition that already holds returns without
  // touching the reactor. It may have side effects, as in take_exactly(), where it collects bytes.
  // False means the deadline passed.
  template <class Pred>
  bool run_until(Pred pred) {
    const auto end = Clock::now() + kHttpDeadline;
    while (!pred()) {
      if (Clock::now() > end) return false;
      reactor_.poll(5);
    }
    return true;
  }
  // Lets the reactor take every event that is ready now.
  void settle() {
    // One pass may not be enough, because handling one event can make another ready. Tests call
    // this before checking that nothing happened, to give the client a real chance to act first.
    for (int i = 0; i < 4; ++i) reactor_.poll(0);
  }

  // Everything the client has written so far.
  std::string take() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      // Zero and negative results end the loop alike: nothing left to read, the client's end
      // closed, or an error. In each case the caller gets what was gathered so far, and those
      // bytes are gone from the socket.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Runs the reactor until the client has written n more bytes.
  std::string take_exactly(std::size_t n) {
    // The result can be longer than n, since each take() drains the socket, so comparing it with
    // the expected text also catches surplus bytes. If the deadline passes, the short text is
    // returned and the caller's comparison fails and prints it.
    std::string out;
    run_until([&] {
      out += take();
      return out.size() >= n;
    });
    return out;
  }
  // The bytes must go out in a single call, so they have to fit the socket buffer. MSG_NOSIGNAL
  // turns a write to a closed client into a failed assertion instead of a SIGPIPE that ends the
  // process. The assertion leaves only this helper, and the test itself goes on.
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Bytes sent earlier still reach the client before the end of the stream. Tests take the request
  // first, because on Linux closing a Unix socket with unread bytes gives the other end a reset
  // and not a plain close.
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }

  std::unique_ptr<PlainHttpClient> client;

 private:
  Reactor reactor_;
  int peer_ = -1;
};

// Builds the expected text with the writer whose exact output HttpRequestText pins down, so the
// client tests need not repeat the literal bytes.
std::string get_wire(std::string_view target) {
  std::string w;
  write_http_request(w, "GET", target, "", "", "api.test", 80, false);
  return w;
}

// The length is always stated, even as 0 for an empty body, so the response ends without closing
// the connection. X-Id comes back as Outcome::marker and shows which response reached which
// callback.
std::string ok_response(std::string_view id, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nX-Id: " + std::string(id) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(HttpClientTest, StartsOnceAndRefusesABadDescriptor) {
  PairedClient p;
  EXPECT_TRUE(p.client->start());
  // Holds without a single poll because the two ends of a socket pair are connected from the
  // beginning.
  EXPECT_EQ(p.client->state(), PlainHttpClient::State::Connected);
  EXPECT_FALSE(p.client->start());

  Reactor reactor(ReactorBackend::epoll);
  PlainHttpClient no_socket(reactor, PlainStream{}, "h", 80, 1024, 1024, 1000, 8);
  EXPECT_FALSE(no_socket.start());
  // A refused start changes nothing: the client stays Idle and does not become Failed.
  EXPECT_EQ(no_socket.state(), PlainHttpClient::State::Idle);
}

TEST(HttpClientTest, ConnectThatFailedAtOnceFailsTheStartedClient) {
  Reactor reactor(ReactorBackend::epoll);
  PlainStream never_connected;
  // The socket is valid but connect() is never called on it, which is what the client finds after
  // a connect that failed at once.
  never_connected.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(never_connected.fd, 0);
  Log log;
  PlainHttpClient client(reactor, std::move(never_connected), "h", 80, 1024, 1024, 1000, 8);
  ASSERT_TRUE(client.enqueue("GET", "/", "", "", log.record(1)));
  // True means only that the client took the socket. The failure is reported through the callback
  // and the state, both set before start() returns, so the checks below need no poll.
  EXPECT_TRUE(client.start());
  EXPECT_EQ(client.state(), PlainHttpClient::State::Failed);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.outcomes[0].error, NetError::syscall);
  EXPECT_EQ(log.outcomes[0].error_text, "connect failed");
  EXPECT_EQ(reactor.live_timers(), 0u);
}

TEST(HttpClientTest, EnqueueRefusesInjectionAndDropsTheCallbackUncalled) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Reactor reactor(ReactorBackend::epoll);
    // The host belongs to the client and not to the request, so a bad one passes the constructor
    // and is refused at each enqueue.
    PlainHttpClient client(reactor, PlainStream{}, std::string(c.host), 80, 1024, 1024, 1000, 8);
    // Its reference count shows how many copies of the callback are alive. One reference is this
    // variable and one is the copy captured in "never", so 2 after the calls means that the copies
    // handed to enqueue are gone.
    auto token = std::make_shared<int>(0);
    const auto never = [token](const HttpResponse&) { FAIL() << "a refused request was completed"; };
    EXPECT_FALSE(client.enqueue(c.method, c.target, c.headers, "", never));
    // With a target writer only the target waits until the request is sent.
    const bool bad_target = c.target != "/";
    // The second call uses "/" as its target, so a row whose only flaw is the target would have
    // nothing left to refuse. The other rows must be refused at once here too.
    if (!bad_target) {
      EXPECT_FALSE(client.enqueue(c.method, "/", HttpTargetWriter([](std::string&) { return true; }),
                                  c.headers, "", never));
    }
    EXPECT_EQ(token.use_count(), 2) << "a refused callback is destroyed";
    EXPECT_EQ(client.requests_queued(), 0u);
  }
}

TEST(HttpClientTest, ProducedTargetWithCrLfFailsOnlyThatRequest) {
  Log log;
  PairedClient p;
  // enqueue can check just the "/a" it is given. The CRLF appears when the writer runs at sending
  // time, so this request is accepted first and fails later.
  ASSERT_TRUE(p.client->enqueue("GET", "/a", HttpTargetWriter([](std::string& t) {
                                  t.append("\r\nX: 1");
                                  return true;
                                }),
                                "", "", log.record(1)));
  ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
  ASSERT_TRUE(p.client->start());
  // Both requests waited for start(), which tried the first, failed it and moved on to the second
  // before returning. No byte of the first was written, so the connection is still usable.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.outcomes[0].error, NetError::protocol);
  EXPECT_EQ(log.outcomes[0].error_text, "request target holds CR or LF");
  EXPECT_FALSE(log.outcomes[0].written);
  EXPECT_EQ(p.take_exactly(get_wire("/b").size()), get_wire("/b"));
  EXPECT_EQ(p.client->state(), PlainHttpClient::State::Connected);
}

TEST(HttpClientTest, OneRequestInFlightTheNextAfterTheResponse) {
  Log log;
  PairedClient p;
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", log.record(1)));
  ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
  EXPECT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
  // Gives the client time to send "/b" if it were going to, so that the empty read below means
  // something.
  p.settle();
  EXPECT_EQ(p.take(), "") << "the second request left before the first response";

  p.send(ok_response("a", "first"));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 1; }));
  EXPECT_EQ(log.outcomes[0].body, "first");
  EXPECT_EQ(log.outcomes[0].marker, "a");
  EXPECT_EQ(p.take_exactly(get_wire("/b").size()), get_wire("/b"));

  p.send(ok_response("b", "second"));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log.outcomes[1].body, "second");
  EXPECT_EQ(p.client->responses_completed(), 2u);
  // Counts requests accepted over the client's life and does not fall as they complete. pending()
  // is the one that gives the current depth.
  EXPECT_EQ(p.client->requests_queued(), 2u);
  EXPECT_EQ(p.client->requests_failed(), 0u);
}

TEST(HttpClientTest, RequestQueuedInsideTheCallbackLeavesDuringIt) {
  Log log;
  PairedClient p;
  std::string seen_during_callback;
  ASSERT_TRUE(p.client->start());
  // This callback makes no log entry, which is why the test waits on responses_completed() further
  // down. The request for "/c" is never answered, so its callback runs when the client is
  // destroyed, and the Log still exists then.
  ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", [&](const HttpResponse& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(p.client->enqueue("GET", "/c", "", "", log.record(3)));
    // No poll happens between the enqueue and this read, so the bytes must have been written
    // inside enqueue. That works only if the answered request has given up its place in flight
    // before its callback runs.
    seen_during_callback = p.take();
  }));
  ASSERT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
  p.send(ok_response("a", ""));
  ASSERT_TRUE(p.run_until([&] { return p.client->responses_completed() == 1; }));
  EXPECT_EQ(seen_during_callback, get_wire("/c"));
}

TEST(HttpClientTest, TheQueueKeepsItsOrderWhileItWrapsAndGrows) {
  // Requests queued behind a moving front, past the queue's first room, one from a target
  // producer and one from inside a callback: each leaves and is answered in its turn.
  Log log;
  // Set well above the number of requests used, so that growth of the queue is tested and not its
  // limit.
  PairedClient p(ClientOptions{.max_pending = 64});
  ASSERT_TRUE(p.client->start());
  const auto target = [](int i) { return "/r" + std::to_string(i); };
  // Plays the server for request i: it must be the next and only text on the wire, and its answer
  // must complete exactly one request.
  const auto serve = [&](int i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.take_exactly(get_wire(target(i)).size()), get_wire(target(i)));
    const std::size_t before = log.size();
    p.send(ok_response(std::to_string(i), ""));
    ASSERT_TRUE(p.run_until([&] { return log.size() == before + 1; }));
  };
  // Three are queued and two served, so the front of the queue has moved on by the time seven more
  // arrive behind it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.client->enqueue("GET", target(i), "", "", log.record(i)));
  serve(0);
  serve(1);
  for (int i = 3; i < 10; ++i) {
    if (i == 5) {
      // Written over the text of an earlier request's slot: it keeps nothing of it.
      ASSERT_TRUE(p.client->enqueue("GET", "/r", HttpTargetWriter([](std::string& t) {
                                      // The writer starts from the queued "/r" and makes it "/r5",
                                      // the same text target(5) gives, so serve() can treat this
                                      // request like the others.
                                      t.push_back('5');
                                      return true;
                                    }),
                                    "", "", log.record(5)));
    } else if (i == 8) {
      // Logs itself before it queues request 10, which therefore lands behind 9 and not directly
      // after 8.
      ASSERT_TRUE(p.client->enqueue("GET", target(8), "", "", [&, rec = log.record(8)](const HttpResponse& r) {
        rec(r);
        EXPECT_TRUE(p.client->enqueue("GET", target(10), "", "", log.record(10)));
      }));
    } else {
      ASSERT_TRUE(p.client->enqueue("GET", target(i), "", "", log.record(i)));
    }
  }
  // Three queued, two answered and seven added leave 3 - 2 + 7 = 8.
  EXPECT_EQ(p.client->pending(), 8u);
  // Request 10 does not exist yet when this loop begins. It is queued while 8 is being served, in
  // time for its turn.
  for (int i = 2; i <= 10; ++i) serve(i);
  ASSERT_EQ(log.size(), 11u);
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(log.outcomes[static_cast<std::size_t>(i)].id, i);
    EXPECT_EQ(log.outcomes[static_cast<std::size_t>(i)].marker, std::to_string(i));
  }
  EXPECT_EQ(p.client->pending(), 0u);
}

TEST(HttpClientTest, ResponseFramingsAndSplitDelivery) {
  struct Case {
    const char* name;
    std::string method;
    std::string response;
    int32_t status;
    std::string body;
  };
  // Each response marks its own end in a different way. Chunk sizes are hexadecimal, so "A"
  // announces ten bytes, and whatever follows a semicolon is not body: chunks of 5, 1 and 5 bytes
  // make "hello world". A HEAD response has no body even with a length of 1000, and an interim 100
  // is skipped until the real response comes.
  const std::vector<Case> cases = {
      {"content length", "GET", ok_response("1", "hello world"), 200, "hello world"},
      {"empty content length", "GET", ok_response("1", ""), 200, ""},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n", 200,
       "hello world"},
      {"chunked with trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "0123456789"},
      {"interim 100 first", "POST", "HTTP/1.1 100 Continue\r\n\r\n" + ok_response("1", "done"), 200, "done"},
      {"HEAD ignores the length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, ""},
      {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"error status is a response", "GET", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nslow", 429,
       "slow"},
  };
  // Whole, then split at every byte.
  for (const bool bytewise : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (bytewise ? ", byte by byte" : ", whole"));
      Log log;
      PairedClient p;
      ASSERT_TRUE(p.client->start());
      ASSERT_TRUE(p.client->enqueue(c.method, "/r", "", "", log.record(1)));
      // Waits behind the request under test. It can go out only if the first response was consumed
      // to its exact end, so it shows that the connection can be reused.
      ASSERT_TRUE(p.client->enqueue("GET", "/next", "", "", log.record(2)));
      std::string req;
      write_http_request(req, c.method, "/r", "", "", "api.test", 80, false);
      ASSERT_EQ(p.take_exactly(req.size()), req);
      if (bytewise) {
        // Sends all bytes but the last, and after each one the request must still be open. The
        // last byte is sent after the loop because it is the one that completes the response. The
        // responses in the table are not empty, which size() - 1 relies on.
        for (std::size_t i = 0; i + 1 < c.response.size(); ++i) {
          p.send(c.response.substr(i, 1));
          p.settle();
          ASSERT_EQ(log.size(), 0u) << "completed early at byte " << i;
        }
        p.send(c.response.substr(c.response.size() - 1));
      } else {
        p.send(c.response);
      }
      ASSERT_TRUE(p.run_until([&] { return log.size() == 1; }));
      EXPECT_EQ(log.outcomes[0].error, NetError::none);
      EXPECT_EQ(log.outcomes[0].status, c.status);
      EXPECT_EQ(log.outcomes[0].body, c.body);
      // The connection is reused for the next request.
      EXPECT_EQ(p.take_exactly(get_wire("/next").size()), get_wire("/next"));
      EXPECT_EQ(p.client->state(), PlainHttpClient::State::Connected);
    }
  }
}

TEST(HttpClientTest, BodyUntilCloseIsDeliveredWhenThePeerCloses) {
  Log log;
  PairedClient p;
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", log.record(1)));
  ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
  ASSERT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
  // With neither a length nor chunks, the body runs until the connection closes, so the client
  // cannot report it before then.
  p.send("HTTP/1.1 200 OK\r\nX-Id: a\r\n\r\npart one, ");
  p.settle();
  p.send("part two");
  p.settle();
  EXPECT_EQ(log.size(), 0u);
  p.close_peer();
  ASSERT_TRUE(p.run_until([&] { return log.size() == 2; }));
  // The close completes the first request as a success, since it is the proper end of this kind of
  // body. The second fails because no connection is left to carry it.
  EXPECT_EQ(log.outcomes[0].status, 200);
  EXPECT_EQ(log.outcomes[0].body, "part one, part two");
  EXPECT_EQ(log.outcomes[1].error, NetError::closed);
  // The kind is the same as for a response cut short, but the text differs: there it is
  // "connection closed".
  EXPECT_EQ(log.outcomes[1].error_text, "server closed the connection");
  EXPECT_EQ(p.client->state(), PlainHttpClient::State::Failed);
}

TEST(HttpClientTest, PeerCloseMidResponseFailsEveryQueuedRequest) {
  struct Case {
    const char* name;
    std::string partial;
  };
  // In each case more was due. The last one has a complete chunk of four bytes but lacks the
  // zero-size chunk that ends the body, so what arrived must not be passed on as a whole response.
  const Case cases[] = {
      {"before any byte", ""},
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"inside a length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n1234"},
      {"before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n1234\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    PairedClient p;
    ASSERT_TRUE(p.client->start());
    ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", log.record(1)));
    ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
    ASSERT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
    if (!c.partial.empty()) p.send(c.partial);
    p.settle();
    p.close_peer();
    ASSERT_TRUE(p.run_until([&] { return log.size() == 2; }));
    for (const Outcome& o : log.outcomes) {
      // Zero even where a 200 head had already arrived: a response that was cut off shows neither
      // its status nor a partial body as a result.
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.error, NetError::closed);
      EXPECT_EQ(o.error_text, "connection closed");
    }
    // The request on the wire may have been carried out; the one behind it never left.
    EXPECT_TRUE(log.outcomes[0].written);
    EXPECT_FALSE(log.outcomes[1].written);
    EXPECT_EQ(p.client->requests_failed(), 2u);
    // A failed client takes no further requests, so the callback for id 3 is dropped and not
    // called.
    EXPECT_FALSE(p.client->enqueue("GET", "/c", "", "", log.record(3)));
  }
}

TEST(HttpClientTest, ConnectionCloseEndsTheClientAfterTheResponse) {
  Log log;
  PairedClient p;
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", [&](const HttpResponse& r) {
    log.record(1)(r);
    // Queued by the callback: accepted, but never written to a closing connection.
    EXPECT_TRUE(p.client->enqueue("GET", "/c", "", "", log.record(3)));
  }));
  ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
  ASSERT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
  // The Connection header is a list, and "close" counts even though "keep-alive" stands before it.
  p.send("HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(p.run_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log.outcomes[0].id, 1);
  EXPECT_EQ(log.outcomes[0].body, "ok");
  EXPECT_TRUE(log.outcomes[0].written);
  // Requests that were waiting fail in queue order: "/b" came before the response, and "/c" was
  // added by its callback, so the ids are 2 and then 3.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(log.outcomes[i].written);
    EXPECT_EQ(log.outcomes[i].error, NetError::closed);
    EXPECT_EQ(log.outcomes[i].error_text, "server closed the connection");
  }
  EXPECT_EQ(log.outcomes[1].id, 2);
  EXPECT_EQ(log.outcomes[2].id, 3);
  EXPECT_EQ(p.take(), "");
  EXPECT_EQ(p.client->state(), PlainHttpClient::State::Failed);
}

TEST(HttpClientTest, RequestTimeoutFailsTheOneInFlightAndCancelsTheRest) {
  ClientOptions o;
  o.timeout_ms = 30;
  Log log;
  PairedClient p(o);
  ASSERT_TRUE(p.client->start());
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(p.client->enqueue("GET", "/x", "", "", log.record(id)));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 3; }));
  // Only the request on the wire timed out. The ones behind it are canceled, because HTTP/1.1
  // responses carry no request id and a late answer could be taken for the next request's. The
  // text is the same for all three.
  EXPECT_EQ(log.outcomes[0].error, NetError::timeout);
  EXPECT_EQ(log.outcomes[1].error, NetError::canceled);
  EXPECT_EQ(log.outcomes[2].error, NetError::canceled);
  for (const Outcome& o2 : log.outcomes) EXPECT_EQ(o2.error_text, "request timed out");
  EXPECT_TRUE(log.outcomes[0].written);
  EXPECT_FALSE(log.outcomes[1].written);
  EXPECT_FALSE(log.outcomes[2].written);
  // One timer ran out, though three requests failed because of it.
  EXPECT_EQ(p.client->timeouts(), 1u);
  EXPECT_EQ(p.client->requests_failed(), 3u);
  EXPECT_EQ(p.client->state(), PlainHttpClient::State::Failed);
  EXPECT_EQ(p.reactor().live_timers(), 0u);
  EXPECT_FALSE(p.client->enqueue("GET", "/y", "", "", log.record(4)));
  // More polling must change nothing: no callback runs twice, and the one refused above is never
  // called.
  p.settle();
  EXPECT_EQ(log.size(), 3u);
}

TEST(HttpClientTest, ResponseInTimeCancelsTheTimer) {
  ClientOptions o;
  o.timeout_ms = 50;
  Log log;
  PairedClient p(o);
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/x", "", "", log.record(1)));
  // The timer is already there because a connected client with nothing in flight sends the request
  // inside enqueue.
  ASSERT_EQ(p.reactor().live_timers(), 1u);
  ASSERT_EQ(p.take_exactly(get_wire("/x").size()), get_wire("/x"));
  p.send(ok_response("x", "y"));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 1; }));
  // A timer left running would fire later and fail a client that had got its answer in time.
  EXPECT_EQ(p.reactor().live_timers(), 0u);
  EXPECT_EQ(p.client->timeouts(), 0u);
}

TEST(HttpClientTest, QueueLimitCountsTheRequestInFlight) {
  Log log;
  PairedClient p;  // max_pending 8
  ASSERT_TRUE(p.client->start());
  // The first is sent at once and seven wait behind it, and all eight count towards the limit.
  for (int id = 1; id <= 8; ++id) ASSERT_TRUE(p.client->enqueue("GET", "/x", "", "", log.record(id)));
  auto token = std::make_shared<int>(0);
  EXPECT_FALSE(p.client->enqueue("GET", "/x", "", "", [token](const HttpResponse&) { FAIL() << "called"; }));
  // Here the lambda is a temporary that dies with the call, so only the variable itself still
  // refers to the token. In the refusal test above a named callback keeps a second reference.
  EXPECT_EQ(token.use_count(), 1) << "a refused callback is destroyed";
  EXPECT_EQ(p.client->pending(), 8u);
  EXPECT_EQ(p.client->requests_queued(), 8u);

  // One answered: room for one more.
  ASSERT_EQ(p.take_exactly(get_wire("/x").size()), get_wire("/x"));
  p.send(ok_response("1", ""));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 1; }));
  // After one answer seven are left, so this request brings the count back to eight and the next
  // one is refused.
  EXPECT_TRUE(p.client->enqueue("GET", "/x", "", "", log.record(9)));
  EXPECT_FALSE(p.client->enqueue("GET", "/x", "", "", log.record(10)));
}

TEST(HttpClientTest, RequestLargerThanTheSendBufferFailsAloneAndTheNextGoesOut) {
  ClientOptions o;
  o.send_size = 256;
  Log log;
  PairedClient p(o);
  // A body of 400 bytes can never fit the send buffer of 256 set above, whatever the head adds.
  const std::string big(400, 'b');
  ASSERT_TRUE(p.client->enqueue("POST", "/big", "", big, log.record(1)));
  ASSERT_TRUE(p.client->enqueue("GET", "/small", "", "", log.record(2)));
  ASSERT_TRUE(p.client->start());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.outcomes[0].error, NetError::overflow);
  EXPECT_EQ(log.outcomes[0].error_text, "request exceeds send buffer");
  EXPECT_FALSE(log.outcomes[0].written) << "refused before it reached the connection";
  EXPECT_EQ(p.take_exactly(get_wire("/small").size()), get_wire("/small"));
  // Stays 0 although a callback received an error. Where the whole client fails, as in the timeout
  // test, the counter rises once for each request.
  EXPECT_EQ(p.client->requests_failed(), 0u);
  EXPECT_EQ(p.client->state(), PlainHttpClient::State::Connected);
}

TEST(HttpClientTest, TargetWriterRunsOnceWhenSentAndMayWithdraw) {
  Log log;
  PairedClient p;
  int written_a = 0;
  int written_b = 0;
  int written_c = 0;
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/first", "", "", log.record(1)));
  // First way to withdraw: the writer returns false.
  ASSERT_TRUE(p.client->enqueue("GET", "/a", HttpTargetWriter([&](std::string&) {
                                  ++written_a;
                                  return false;
                                }),
                                "", "", log.record(2)));
  ASSERT_TRUE(p.client->enqueue("GET", "/b", HttpTargetWriter([&](std::string& t) {
                                  ++written_b;
                                  // Second way to withdraw: the writer returns true but leaves the
                                  // target empty.
                                  t.clear();
                                  return true;
                                }),
                                "", "", log.record(3)));
  ASSERT_TRUE(p.client->enqueue("POST", "/signed?ts=0", HttpTargetWriter([&](std::string& t) {
                                  ++written_c;
                                  EXPECT_EQ(t, "/signed?ts=0") << "the target as queued";
                                  // The writer edits the queued target in place, so "ts=0" becomes
                                  // "ts=1" on the wire. Headers and body stay as they were queued.
                                  t.back() = '1';
                                  return true;
                                }),
                                "X-K: v\r\n", "q=1", log.record(4)));
  ASSERT_EQ(p.take_exactly(get_wire("/first").size()), get_wire("/first"));
  EXPECT_EQ(written_a + written_b + written_c, 0) << "targets are written only when sent";

  p.send(ok_response("1", ""));
  // One response leads to three outcomes. Once the first request is done, the two withdrawn ones
  // complete one after the other without an answer, and the POST is sent.
  ASSERT_TRUE(p.run_until([&] { return log.size() == 3; }));
  EXPECT_TRUE(log.outcomes[0].written);
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.outcomes[i].id, static_cast<int>(i) + 1);
    EXPECT_EQ(log.outcomes[i].error, NetError::canceled);
    EXPECT_EQ(log.outcomes[i].error_text, "request target withdrawn");
    EXPECT_FALSE(log.outcomes[i].written) << "a withdrawn request never left";
  }
  std::string expected;
  write_http_request(expected, "POST", "/signed?ts=1", "X-K: v\r\n", "q=1", "api.test", 80, false);
  EXPECT_EQ(p.take_exactly(expected.size()), expected);
  p.send(ok_response("4", ""));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 4; }));
  EXPECT_TRUE(log.outcomes[3].written);
  EXPECT_EQ(written_a, 1);
  EXPECT_EQ(written_b, 1);
  EXPECT_EQ(written_c, 1);
}

// Header lines made when the request is sent: a request signed at that moment, over the
// request as it goes out.
TEST(HttpClientTest, HeaderWriterRunsWhenSentAndMayWithdrawOrBeRefused) {
  Log log;
  PairedClient p;
  // Counts the calls and also supplies the nonce. The writers run in queue order, so the one for
  // "/c" is the third and writes "X-Nonce: 3".
  int made = 0;
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/first", "", "", log.record(1)));
  ASSERT_TRUE(p.client->enqueue("POST", "/a", HttpHeaderWriter([&](std::string&, const OutgoingHttpRequest&) {
                                  ++made;
                                  return true;  // nothing written: withdrawn
                                }),
                                "", log.record(2)));
  ASSERT_TRUE(p.client->enqueue("POST", "/b", HttpHeaderWriter([&](std::string& lines, const OutgoingHttpRequest&) {
                                  ++made;
                                  // Returns true with text that is not a whole line. The check
                                  // that enqueue makes on fixed headers is made here after the
                                  // writer has run.
                                  lines.append("X-Broken: no line end");
                                  return true;
                                }),
                                "", log.record(3)));
  ASSERT_TRUE(p.client->enqueue("POST", "/c", HttpHeaderWriter([&](std::string& lines, const OutgoingHttpRequest& q) {
                                  ++made;
                                  // The lines start out empty for each request, so the broken text
                                  // the previous writer left does not carry over.
                                  EXPECT_TRUE(lines.empty());
                                  EXPECT_EQ(q.method, "POST");
                                  EXPECT_EQ(q.target, "/c");
                                  EXPECT_EQ(q.body, "q=1");
                                  lines.append("X-Nonce: ").append(std::to_string(made)).append("\r\n");
                                  return true;
                                }),
                                "q=1", log.record(4)));
  ASSERT_TRUE(p.client->enqueue("POST", "/d", HttpHeaderWriter([&](std::string& lines, const OutgoingHttpRequest&) {
                                  ++made;
                                  lines.append("X-Partial: 1\r\n");
                                  return false;  // withdrawn whatever it wrote
                                }),
                                "", log.record(5)));
  // An empty writer is refused straight away, and so is a bad target next to a valid writer, since
  // the target is already known. Id 6 must therefore never appear in the log.
  EXPECT_FALSE(p.client->enqueue("POST", "/e", HttpHeaderWriter(), "", log.record(6)));
  EXPECT_FALSE(p.client->enqueue("POST", "/e\r\n", HttpHeaderWriter([](std::string&, const OutgoingHttpRequest&) {
                                   return true;
                                 }),
                                 "", log.record(6)));
  ASSERT_EQ(p.take_exactly(get_wire("/first").size()), get_wire("/first"));
  EXPECT_EQ(made, 0) << "headers are made only when their request is sent";

  p.send(ok_response("1", ""));
  ASSERT_TRUE(p.run_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log.outcomes[1].error, NetError::canceled);
  EXPECT_EQ(log.outcomes[1].error_text, "request target withdrawn");
  EXPECT_EQ(log.outcomes[2].error, NetError::protocol);
  EXPECT_EQ(log.outcomes[2].error_text, "request headers are not whole lines");
  EXPECT_FALSE(log.outcomes[1].written);
  EXPECT_FALSE(log.outcomes[2].written);
  std::string expected;
  write_http_request(expected, "POST", "/c", "X-Nonce: 3\r\n", "q=1", "api.test", 80, false);
  EXPECT_EQ(p.take_exactly(expected.size()), expected);
  p.send(ok_response("4", ""));
  // The answer to "/c" is the fourth outcome. "/d" follows as the fifth without going out, because
  // its writer returns false.
  ASSERT_TRUE(p.run_until([&] { return log.size() == 5; }));
  // One call each for "/a", "/b", "/c" and "/d". The refused requests for "/e" add none.
  EXPECT_EQ(made, 4);
  EXPECT_EQ(log.outcomes[4].id, 5);
  EXPECT_EQ(log.outcomes[4].error_text, "request target withdrawn");
  EXPECT_EQ(p.take(), "") << "a withdrawn request leaves nothing on the wire";
}

TEST(HttpClientTest, BytesNobodyAskedForFailTheClient) {
  struct Case {
    const char* name;
    bool behind_a_response;
  };
  for (const Case& c : {Case{"while idle", false}, Case{"behind a complete response", true}}) {
    SCOPED_TRACE(c.name);
    Log log;
    PairedClient p;
    ASSERT_TRUE(p.client->start());
    if (c.behind_a_response) {
      ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", log.record(1)));
      ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
      ASSERT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
      // Both responses go out in one send, so the stray one can already be in the client's buffer
      // when the first completes. It must not be matched to "/b", which has not been sent.
      p.send(ok_response("a", "x") + ok_response("stray", "y"));
    } else {
      p.send(ok_response("stray", "y"));
    }
    // Waits on the state and not on the log, because an idle client has no callback through which
    // to report the failure.
    ASSERT_TRUE(p.run_until([&] { return p.client->state() == PlainHttpClient::State::Failed; }));
    if (c.behind_a_response) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log.outcomes[0].body, "x");
      EXPECT_EQ(log.outcomes[1].error, NetError::protocol);
      EXPECT_EQ(log.outcomes[1].error_text, "unsolicited response bytes");
      EXPECT_EQ(p.take(), "") << "the stray response must not answer the next request";
    } else {
      EXPECT_EQ(log.size(), 0u);
    }
  }
}

TEST(HttpClientTest, BadResponsesFailEveryRequestWithTheReason) {
  struct Case {
    const char* name;
    uint64_t recv_size;
    std::string response;
    NetError kind;
    std::string text;
  };
  // The last two rows meet the buffer limit in different ways. A head that fits but announces 1000
  // bytes for a buffer of 256 is refused on the announcement, as a protocol error. A head of more
  // than 300 bytes cannot fit in 128 and gives an overflow.
  const std::vector<Case> cases = {
      {"malformed status line", 4096, "HTTP/1.1 2x0 OK\r\n\r\n", NetError::protocol, "malformed status line or headers"},
      {"bad content length", 4096, "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", NetError::protocol,
       "bad Content-Length"},
      {"bad chunk size", 4096, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", NetError::protocol,
       "bad chunk size"},
      {"body larger than the buffer", 256, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", NetError::protocol,
       "body exceeds receive buffer"},
      {"head larger than the buffer", 128, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n",
       NetError::overflow, "response exceeds receive buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.recv_size = c.recv_size;
    Log log;
    PairedClient p(o);
    ASSERT_TRUE(p.client->start());
    ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", log.record(1)));
    ASSERT_TRUE(p.client->enqueue("GET", "/b", "", "", log.record(2)));
    ASSERT_EQ(p.take_exactly(get_wire("/a").size()), get_wire("/a"));
    p.send(c.response);
    ASSERT_TRUE(p.run_until([&] { return log.size() == 2; }));
    // The waiting request gets the same kind and text as the one in flight, since the stream
    // cannot be read any further after a bad response.
    for (const Outcome& out : log.outcomes) {
      EXPECT_EQ(out.error, c.kind);
      EXPECT_EQ(out.error_text, c.text);
    }
  }
}

TEST(HttpClientTest, SocketErrorEventFailsEveryRequest) {
  Log log;
  PairedClient p;
  ASSERT_TRUE(p.client->start());
  ASSERT_TRUE(p.client->enqueue("GET", "/a", "", "", log.record(1)));
  // Hands the error to the client directly, so the test does not have to provoke one on the socket
  // pair.
  p.client->on_error(ECONNRESET);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.outcomes[0].error, NetError::syscall);
  EXPECT_EQ(log.outcomes[0].error_text, "socket error");
  // A second error on a failed client must be ignored. The request has been completed, and its
  // callback must not run again.
  p.client->on_error(ECONNRESET);
  EXPECT_EQ(log.size(), 1u);
}

TEST(HttpClientTest, DestructionCallsEachQueuedCallbackOnce) {
  struct Case {
    const char* name;
    bool started;
  };
  for (const Case& c : {Case{"connected, one in flight", true}, Case{"never started", false}}) {
    SCOPED_TRACE(c.name);
    Log log;
    {
      PairedClient p;
      if (c.started) {
        ASSERT_TRUE(p.client->start());
      }
      for (int id = 1; id <= 3; ++id) ASSERT_TRUE(p.client->enqueue("GET", "/x", "", "", log.record(id)));
      // A started client sends the first request during enqueue, while one that was never started
      // only stores all three.
      EXPECT_EQ(p.client->in_flight(), c.started);
      // Destroyed ahead of the fixture so that the reactor is still there to show that no timer
      // was left behind.
      p.client.reset();
      EXPECT_EQ(p.reactor().live_timers(), 0u);
    }
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // Callbacks run in queue order on destruction too, and the request in flight gets the same
      // error as those that never left.
      EXPECT_EQ(log.outcomes[i].id, i + 1);
      EXPECT_EQ(log.outcomes[i].error, NetError::canceled);
      EXPECT_EQ(log.outcomes[i].error_text, "closed");
    }
  }
}

// ---- Real TCP and TLS connections ------------------------------------------------------

PlainStream connect_to(uint16_t port, uint8_t* result = nullptr) {
  PlainStream s;
  const auto ep = parse_address("127.0.0.1", port);
  if (!ep) throw std::runtime_error("no loopback address");
  // The result is not judged here, as the connect may still be in progress. A caller that needs to
  // tell an instant failure apart passes a pointer for the code.
  const uint8_t r = s.connect(*ep, nullptr);
  if (result != nullptr) *result = r;
  return s;
}

// The same loop as PairedClient::run_until(), for tests that own their reactor.
template <class Pred>
bool run_reactor_until(Reactor& reactor, Pred pred) {
  const auto end = Clock::now() + kHttpDeadline;
  while (!pred()) {
    if (Clock::now() > end) return false;
    reactor.poll(5);
  }
  return true;
}

TEST(HttpClientTcpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  test::LoopbackPeer peer;
  // The peer's port is not the default for plain HTTP, so it has to appear in each Host line.
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  const std::string req1 = "GET /a HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string req2 = "DELETE /b HTTP/1.1\r\nHost: " + host + "\r\nX-K: 1\r\n\r\n";
  const std::string req3 = "POST /c HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\nx=1&y";
  // The peer answers each request only after reading the one before it in full, and then waits for
  // the client to close.
  peer.read_until(req1)
      .send(ok_response("1", "one"))
      .read_until(req2)
      .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n")
      .read_until(req3)
      .send(ok_response("3", "three"))
      .read_until_close();
  peer.start();

  Reactor reactor(ReactorBackend::epoll);
  Log log;
  {
    PlainHttpClient client(reactor, connect_to(peer.port()), "127.0.0.1", peer.port(), 1 << 20, 256 << 10, 5000, 8);
    // All three requests are queued before start(), when the connect may not have finished. They
    // wait and go out one at a time.
    ASSERT_TRUE(client.enqueue("GET", "/a", "", "", log.record(1)));
    ASSERT_TRUE(client.enqueue("DELETE", "/b", "X-K: 1\r\n", "", log.record(2)));
    ASSERT_TRUE(client.enqueue("POST", "/c", "", "x=1&y", log.record(3)));
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(run_reactor_until(reactor, [&] { return log.size() == 3; }));
    EXPECT_EQ(client.responses_completed(), 3u);
    EXPECT_EQ(client.state(), PlainHttpClient::State::Connected);
  }
  // The client was destroyed at the end of the block above, which closes its connection and lets
  // the peer's last step end. Inside the block, finish() would wait for a close that had not
  // happened.
  ASSERT_TRUE(peer.finish()) << peer.error();
  // Comparing with the three texts joined shows that nothing else was written between or after
  // them.
  EXPECT_EQ(peer.received(), req1 + req2 + req3);
  EXPECT_EQ(log.outcomes[0].body, "one");
  EXPECT_EQ(log.outcomes[1].body, "two");
  EXPECT_EQ(log.outcomes[2].body, "three");
}

// A reset reaches the client as the reactor's error event.
TEST(HttpClientTcpTest, PeerResetFailsWithSocketError) {
  test::LoopbackPeer peer;
  // Resets after the empty line that ends the head, so the request has arrived in full and is
  // waiting for its answer.
  peer.read_until("\r\n\r\n").reset();
  peer.start();
  Reactor reactor(ReactorBackend::epoll);
  Log log;
  PlainHttpClient client(reactor, connect_to(peer.port()), "127.0.0.1", peer.port(), 4096, 4096, 5000, 8);
  ASSERT_TRUE(client.enqueue("GET", "/a", "", "", log.record(1)));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(run_reactor_until(reactor, [&] { return log.size() == 1; }));
  EXPECT_EQ(log.outcomes[0].error, NetError::syscall);
  EXPECT_EQ(log.outcomes[0].error_text, "socket error");
  EXPECT_TRUE(peer.finish()) << peer.error();
}

TEST(HttpClientTcpTest, RefusedConnectFailsEveryRequest) {
  const uint16_t port = test::refused_loopback_port();
  ASSERT_NE(port, 0);
  uint8_t rc = 0;
  PlainStream s = connect_to(port, &rc);
  // The system may report a refusal on loopback from connect() itself. Then no later event would
  // arrive, and that path is covered by the test of a connect that fails at once.
  if (rc == PlainStream::kFailed) GTEST_SKIP() << "the refused connect failed at once; nothing to drive";
  Reactor reactor(ReactorBackend::epoll);
  Log log;
  PlainHttpClient client(reactor, std::move(s), "127.0.0.1", port, 4096, 4096, 5000, 8);
  ASSERT_TRUE(client.enqueue("GET", "/a", "", "", log.record(1)));
  ASSERT_TRUE(client.enqueue("GET", "/b", "", "", log.record(2)));
  // Succeeds because the connect is still in progress. The refusal arrives as an event while the
  // reactor is polled, and it fails both requests alike.
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(run_reactor_until(reactor, [&] { return log.size() == 2; }));
  for (const Outcome& o : log.outcomes) {
    EXPECT_EQ(o.error, NetError::syscall);
    EXPECT_EQ(o.error_text, "connect failed");
  }
  EXPECT_EQ(reactor.live_timers(), 0u);
}

// Lets a test decide whether the server's certificate verifies: it passes the CA belonging to the
// leaf for a handshake that works, or another CA for one that fails.
TlsContext trusting(const std::string& ca_pem) {
  TlsContext ctx(CaLocations{});
  ctx.add_ca_pem(ca_pem);
  return ctx;
}

TEST(HttpClientTlsTest, RequestAndResponseOverTls) {
  const std::string response = ok_response("tls", "secure body");
  test::TlsPeerScript script;
  script.cert_pem = test::test_certs().leaf.cert;
  script.key_pem = test::test_certs().leaf.key;
  script.payload = response;
  script.end = test::TlsPeerScript::End::TcpClose;
  // The request's size is known once the port is: the peer reads it only after release.
  script.hold = true;
  test::TlsPeer peer(script);
  // The number of digits in the port changes the length of the Host line, so the size can be
  // worked out only once the peer has its port.
  const std::string request = "GET /api/v3/ping HTTP/1.1\r\nHost: localhost:" + std::to_string(peer.port()) + "\r\n\r\n";
  peer.release_expecting(request.size());

  const TlsContext ctx = trusting(test::test_certs().ca);
  Reactor reactor(ReactorBackend::epoll);
  Log log;
  // The first "localhost" is the TLS server name, which the peer records and the test checks
  // below. The second is the host for the request's Host line.
  TlsHttpClient client(reactor, TlsStream<PlainStream>(ctx, "localhost", connect_to(peer.port())), "localhost",
                       peer.port(), 1 << 16, 1 << 14, 5000, 8);
  ASSERT_TRUE(client.enqueue("GET", "/api/v3/ping", "", "", log.record(1)));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(run_reactor_until(reactor, [&] { return log.size() == 1; }));
  EXPECT_EQ(log.outcomes[0].status, 200);
  EXPECT_EQ(log.outcomes[0].body, "secure body");
  const test::TlsPeerRecord& rec = peer.finish();
  EXPECT_TRUE(rec.handshake_ok) << rec.error;
  EXPECT_EQ(rec.received, request);
  EXPECT_EQ(rec.server_name, "localhost");
}

TEST(HttpClientTlsTest, UntrustedServerFailsTheHandshake) {
  test::TlsPeerScript script;
  script.cert_pem = test::test_certs().leaf.cert;
  script.key_pem = test::test_certs().leaf.key;
  test::TlsPeer peer(script);
  // The server shows the same leaf certificate as in the test above, but the client trusts only a
  // CA that did not sign it.
  const TlsContext ctx = trusting(test::test_certs().other_ca);
  Reactor reactor(ReactorBackend::epoll);
  Log log;
  TlsHttpClient client(reactor, TlsStream<PlainStream>(ctx, "localhost", connect_to(peer.port())), "localhost",
                       peer.port(), 4096, 4096, 5000, 8);
  ASSERT_TRUE(client.enqueue("GET", "/", "", "", log.record(1)));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(run_reactor_until(reactor, [&] { return log.size() == 1; }));
  // The request fails with the handshake's error although no HTTP was exchanged, so a caller
  // learns the cause from its callback.
  EXPECT_EQ(log.outcomes[0].error, NetError::tls);
  EXPECT_EQ(log.outcomes[0].error_text, "tls handshake failed");
  EXPECT_EQ(client.state(), TlsHttpClient::State::Failed);
  // Its record is not checked, because the handshake is meant to fail on the peer's side as well.
  peer.finish();
}

TEST(HttpClientTlsTest, SilentServerTimesOutTheConnect) {
  test::LoopbackPeer peer;  // accepts, then says nothing
  peer.hold();
  peer.start();
  const TlsContext ctx = trusting(test::test_certs().ca);
  Reactor reactor(ReactorBackend::epoll);
  Log log;
  // The timeout of 40 also covers the TLS handshake: TCP connects, but the server never answers
  // the first TLS message.
  TlsHttpClient client(reactor, TlsStream<PlainStream>(ctx, "localhost", connect_to(peer.port())), "localhost",
                       peer.port(), 4096, 4096, 40, 8);
  ASSERT_TRUE(client.enqueue("GET", "/", "", "", log.record(1)));
  ASSERT_TRUE(client.enqueue("GET", "/", "", "", log.record(2)));
  ASSERT_TRUE(client.start());
  // An open TCP connection is not enough for Connected, which a TLS client reaches only after the
  // handshake.
  ASSERT_EQ(client.state(), TlsHttpClient::State::Connecting);
  ASSERT_TRUE(run_reactor_until(reactor, [&] { return log.size() == 2; }));
  for (const Outcome& o : log.outcomes) {
    // Both requests get the timeout itself. No request was in flight, so none is singled out as in
    // the request timeout test, where the waiting ones are canceled.
    EXPECT_EQ(o.error, NetError::timeout);
    EXPECT_EQ(o.error_text, "connect timed out");
  }
  EXPECT_EQ(client.timeouts(), 1u);
  // The peer is holding its connection open, so it has to be released before finish() can
  // complete.
  peer.release();
  peer.finish();
}

}  // namespace
}  // namespace quovix::net
