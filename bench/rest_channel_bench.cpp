// One REST request and its reply over a loopback keep-alive connection: through
// RestChannel (lazy connect, queue bound, reply wrapper) beside the landed HttpClient
// used directly on the same server. allocs/iter counts operator new calls per exchange.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/net/http_client.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/resolver.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace {

// Answers every request on every connection with one fixed small reply.
class TinyServer {
 public:
  // Binds to port 0, since sin_port stays zero, so the kernel picks a free port. getsockname then
  // writes the chosen one back into the same sockaddr, and the benchmarks read it through port().
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last because run() polls fd_, which has to be bound and listening by then.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the accept thread is joined first, as it alone appends to conns_, so the
  // vector can't change during the loop below. fd_ is closed only once no thread polls it. The 50
  // ms poll timeouts let idle threads notice stop_.
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout and a negative value an error; both go back to the stop_ check rather
      // than into a blocking accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Turns off Nagle's algorithm, so a small reply is not held back and counted as client
      // latency.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // One thread per connection. A finished thread stays in conns_ until the destructor joins
      // it.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Counts a request as complete at the blank line ending its head and never parses
  // Content-Length. A POST body therefore stays in the buffer and is erased along with the next
  // request's head, which works as long as no body contains a blank line itself.
  void serve(int c) {
    // Content-Length must match the JSON text: 14 characters up to the colon, 13 digits and the
    // closing brace make 28. The send drops the array's terminating zero.
    static constexpr char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
        "{\"serverTime\":1700000000000}";
    char buf[8192];
    std::string in;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const long n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      // One recv may bring part of a head or several requests, so the loop sends one reply per
      // blank line found and keeps the rest for the next read.
      while ((at = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, at + 4);
        (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Built on the first call, before that benchmark's timed loop, and then shared by all three
// benchmarks.
TinyServer& server() {
  static TinyServer s;
  return s;
}

void BM_RestChannelRequest(benchmark::State& state) {
  // Declared before the channel that uses it, so it is destroyed after it.
  quovix::net::Reactor reactor(quovix::net::ReactorBackend::epoll);
  quovix::venues::RestChannel::Options o;
  o.base_url = "http://127.0.0.1:" + std::to_string(server().port()) + "/api";
  quovix::venues::RestChannel channel(reactor, std::move(o));
  bool done = false;
  auto once = [&] {
    // Cleared before the request goes out, so the callback's true can't be overwritten.
    done = false;
    channel.request("GET", "/v3/time", [&](const quovix::net::HttpResponse& r) {
      benchmark::DoNotOptimize(r.status);
      done = true;
    });
    while (!done) reactor.poll(1);
  };
  once();  // connect outside the timing
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) once();
  // kAvgIterations divides the total by the iteration count: 300 allocations over 100 iterations
  // show as 3.
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RestChannelRequest);

// An order's road: header lines signed as the request is written (a nonce line here) and
// a body, beside the ready request above.
void BM_RestChannelSignedOrder(benchmark::State& state) {
  quovix::net::Reactor reactor(quovix::net::ReactorBackend::epoll);
  quovix::venues::RestChannel::Options o;
  o.base_url = "http://127.0.0.1:" + std::to_string(server().port()) + "/api";
  quovix::venues::RestChannel channel(reactor, std::move(o));
  constexpr std::string_view kBody =
      R"({"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","price":"30000.1","quantity":"0.001"})";
  uint64_t nonce = 0;
  bool done = false;
  auto once = [&] {
    done = false;
    channel.request(
        "POST", "/v3/order",
        quovix::venues::RestChannel::HeaderWriter(
            [&nonce](std::string& lines, const quovix::net::OutgoingHttpRequest&) {
              // The largest uint64_t has 20 digits, so 24 characters always suffice. to_chars
              // writes no terminator, hence the append by range; the first request carries
              // "X-Nonce: 1".
              char digits[24];
              char* end = std::to_chars(digits, digits + sizeof digits, ++nonce).ptr;
              lines.append("X-Nonce: ").append(digits, end).append("\r\n");
              return true;
            }),
        kBody, [&](const quovix::net::HttpResponse& r) {
          benchmark::DoNotOptimize(r.status);
          done = true;
        });
    while (!done) reactor.poll(1);
  };
  once();  // connect and grow the kept texts outside the timing
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) once();
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RestChannelSignedOrder);

// Connects the stream by hand before moving it into the client, then sends the same GET as the
// first benchmark. The path includes /api here because there is no base URL to supply it.
void BM_HttpClientAlone(benchmark::State& state) {
  quovix::net::Reactor reactor(quovix::net::ReactorBackend::epoll);
  const auto ep = quovix::net::resolve_host("127.0.0.1", server().port()).endpoints.front();
  quovix::net::PlainStream stream;
  stream.connect(ep, nullptr);
  stream.set_nodelay();
  quovix::net::PlainHttpClient client(reactor, std::move(stream), "127.0.0.1", server().port(),
                                      1048576, 262144, 5000, 8);
  client.start();
  bool done = false;
  auto once = [&] {
    done = false;
    client.enqueue("GET", "/api/v3/time", "", "", [&](const quovix::net::HttpResponse& r) {
      benchmark::DoNotOptimize(r.status);
      done = true;
    });
    while (!done) reactor.poll(1);
  };
  // The first exchange stays out of both the timing and the allocation count, as in the channel
  // benchmarks.
  once();
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) once();
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HttpClientAlone);

}  // namespace
