#pragma once
// Pieces shared by the loopback exchanges (usdm, bybit, okx, deribit): a random walk of a small
// price-level book, scripted REST faults, a stepping thread, the plain or TLS servers and a
// few text helpers. Written from the venues' published behaviour, never from an adapter.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/ws_peer.hpp"

namespace quovix::test {

int64_t fake_wall_ms();

// A decimal text as an integer count of its last digit: "0.10" -> 10 at 2 decimals.
struct FakeScaled {
  int64_t units = 0;
  int decimals = 0;
};
FakeScaled parse_fake_scaled(std::string_view s);
std::string format_fake_scaled(int64_t v, int decimals);
// A decimal text of the fakes (at most 8 decimals) as 1e-8 units, for the tests' checks.
int64_t e8(std::string_view s);
// The strict form for what clients send: false for anything but [-|+]digits[.digits] of at
// most 8 decimals within 64 bits.
bool fake_e8(std::string_view s, int64_t& out);
// 1e-8 units as text with the given decimals (truncated past them).
std::string fake_text(int64_t v, int decimals);
// a x b of two 1e-8 values, truncated.
int64_t fake_mul(int64_t a_e8, int64_t b_e8);
// One step of a scaled value (a tick, a lot) in 1e-8 units: "0.10" -> 10,000,000.
int64_t fake_unit_e8(const FakeScaled& s);
std::string percent_decode(std::string_view s);

// The value of a query parameter (as sent, not decoded); found false when absent.
std::string query_param(std::string_view query, std::string_view name, bool* found = nullptr);
// Lower-case hex HMAC-SHA256 of data keyed with key.
std::string hmac_sha256_hex(const std::string& key, const std::string& data);
bool same_nocase(std::string_view a, std::string_view b);
// s as a JSON string, quotes included.
std::string json_quoted(std::string_view s);
FakeReply fake_json_reply(std::string body, int status = 200);

// The REST server's and the stream peer's options: plain, or TLS with test_certs().leaf.
// The peer leaves every upgrade to answer_upgrade (request, accept value) -> response.
FakeHttpServer::Options fake_http_options(bool tls);
WsPeerOptions fake_ws_options(
    bool tls, std::function<std::string(const std::string&, const std::string&)> answer_upgrade);
// The request-target of an upgrade request's first line; empty when it has none.
std::string upgrade_target(const std::string& request);
// That target's path, the query cut off.
std::string upgrade_path(const std::string& request);
// A correct 101 answer for the accept value.
std::string upgrade_accepted(const std::string& accept);
// An upgrade's answer: 404 for a path the exchange does not serve, 503 for one it refuses
// for now, else a correct 101.
std::string answer_upgrade(bool known, bool refused, const std::string& accept);
// Connections of ws whose upgrade arrived, true once n did (bounded wait).
bool wait_upgraded(const WsPeer& ws, std::size_t n, int timeout_ms);
std::size_t count_path_requests(const FakeHttpServer& http, const std::string& method,
                                const std::string& path);

// The rows of a fake's stream_connections: index, target and open (upgraded and not closed)
// of every connection ws accepted; fill(state, row) adds the rest for each one the owner
// keeps in conns (a map from the connection number to a pointer), under the owner's lock.
template <class Row, class Conns, class Fill>
std::vector<Row> stream_rows(const WsPeer& ws, std::mutex& mu, const Conns& conns, Fill fill) {
  std::vector<Row> out;
  const std::size_t n = ws.connections();
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < n; ++i) {
    Row row;
    row.index = i;
    row.target = ws.target(i);
    row.open = ws.upgraded(i) && ws.open(i);
    const auto it = conns.find(i);
    if (it != conns.end()) fill(*it->second, row);
    out.push_back(std::move(row));
  }
  return out;
}

// One call an exchange was asked for: REST ("GET", "/fapi/v1/openOrders") or over a
// WebSocket ("WS", "order.place"), its parameters as name=value pairs joined by '&' (no
// signature), and its answer's status or code.
struct FakeCall {
  std::string method;
  std::string path;
  std::string params;
  int status = 0;
};

// The newest 100,000 calls in arrival order; the owner keeps it under its own lock.
class FakeCallLog {
 public:
  void add(FakeCall call);
  const std::vector<FakeCall>& all() const noexcept { return calls_; }
  // Calls of method and path whose parameters hold every "name=value" of must.
  std::size_t count(const std::string& method, const std::string& path,
                    const std::vector<std::string>& must = {}) const;

 private:
  std::vector<FakeCall> calls_;
};

// xorshift64: the fakes' reproducible randomness.
uint64_t fake_random(uint64_t& state);

// A price-level book on integer ticks and lot steps around a mid. draw() changes two or
// three levels (sometimes the mid moves by a tick: the touching level leaves and the old
// mid joins the other side) and prunes levels far from the mid; it never crosses the book
// and never empties a side. Every change is noted in pending with the level's quantity
// before it, until the owner clears it.
class FakeBook {
 public:
  struct Update {
    bool bid = false;
    int64_t price = 0;   // ticks
    int64_t before = 0;  // the level's quantity before it, in steps
  };
  using Bids = std::map<int64_t, int64_t, std::greater<>>;
  using Asks = std::map<int64_t, int64_t>;

  // levels per side around mid: bids of 10 x i steps, asks of 10 x i + 5.
  void seed(const std::string& tick_size, const std::string& step_size, int64_t mid, int levels);
  void draw(uint64_t& rng, int levels);
  int64_t level(bool bid, int64_t p) const;
  void set(bool bid, int64_t p, int64_t q);
  std::string price(int64_t ticks) const;
  std::string qty(int64_t steps) const;
  // The book with the pending updates after the first keep undone.
  void view(std::size_t keep, Bids& bids_out, Asks& asks_out) const;

  FakeScaled tick;
  FakeScaled step;
  Bids bids;  // after the pending updates
  Asks asks;
  int64_t mid = 0;
  std::vector<Update> pending;
};

// Scripted REST faults: the next n requests of a method (empty: any) and path get a reply
// instead of their answer, or their answer after a delay.
class FakeFaults {
 public:
  void fail_next(const std::string& method, const std::string& path, int n, FakeReply reply);
  void delay_next(const std::string& method, const std::string& path, int n, int delay_ms);
  // Counts the request against the faults in the order they were added: true with reply
  // set at the first replacing one; otherwise delay_ms is the largest matching delay.
  bool apply(const std::string& method, const std::string& path, FakeReply& reply, int& delay_ms);

 private:
  struct Fault {
    std::string method;
    std::string path;
    int remaining = 0;
    bool replace = false;
    FakeReply reply;
    int delay_ms = 0;
  };
  std::mutex mu_;
  std::vector<Fault> faults_;
};

// A thread that calls step every interval until stopped (stop also joins it).
class FakePump {
 public:
  explicit FakePump(std::function<void()> step) : step_(std::move(step)) {}
  ~FakePump() { stop(); }
  FakePump(const FakePump&) = delete;
  FakePump& operator=(const FakePump&) = delete;
  void start(int interval_ms);
  void stop();

 private:
  std::function<void()> step_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The servers and threads of a loopback exchange: REST on a FakeHttpServer and the streams
// on a WsPeer (plain, or TLS with test_certs().leaf; every upgrade answered by the owner), a
// service thread that calls the owner every 2 ms and the market-data pump. The servers
// listen from construction; nobody knows their ports before the owner has said them.
class FakeServers {
 public:
  struct Hooks {
    FakeHttpServer::Handler rest;
    std::function<std::string(const std::string&, const std::string&)> upgrade;
    std::function<void()> service;
    std::function<void()> step;
  };
  FakeServers(bool tls, Hooks hooks);
  ~FakeServers() { stop(); }
  FakeServers(const FakeServers&) = delete;
  FakeServers& operator=(const FakeServers&) = delete;

  // Once the owner is set up.
  void start_service();
  void start_pump(int interval_ms) { pump_.start(interval_ms); }
  void stop_pump() { pump_.stop(); }
  // The pump, the service thread, then REST (its handlers may write to the streams), then
  // the streams; the owner calls it first in its destructor.
  void stop();

  FakeHttpServer& http() const noexcept { return *http_; }
  WsPeer& ws() const noexcept { return *ws_; }

 private:
  Hooks hooks_;
  FakePump pump_;
  std::atomic<bool> service_stop_{false};
  std::thread service_;
  std::unique_ptr<FakeHttpServer> http_;
  std::unique_ptr<WsPeer> ws_;
};

}  // namespace quovix::test
