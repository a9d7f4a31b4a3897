#pragma once
// Pieces shared by the loopback exchanges (usdm, bybit, okx, deribit, gate): a random walk of a
// small price-level book, scripted REST faults, a stepping thread, the plain or TLS servers,
// the FakeExchange every fake derives from and a few text helpers. Written from the venues'
// published behaviour, never from an adapter.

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
#include <utility>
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
// 1e-8 units as the shortest decimal text: 150000000 -> "1.5", -2000000 -> "-0.02", 0 -> "0".
std::string fake_dec(int64_t v);
// One fill of signed_qty at price on a net position (size signed; entry its average price;
// 1e-8 units): opening adds at the weighted price, reducing keeps the entry, turning over
// opens the rest at price, flat has entry 0. Returns the price move times the size it closed
// (1e-8 units, before any contract multiplier).
int64_t fake_position_fill(int64_t& size, int64_t& entry, int64_t signed_qty, int64_t price);
// UTC time of ns since the epoch as RFC 3339 with digits (0 to 9) fraction digits and Z.
std::string fake_rfc3339(int64_t ns, int digits);
// One step of a scaled value (a tick, a lot) in 1e-8 units: "0.10" -> 10,000,000.
int64_t fake_unit_e8(const FakeScaled& s);
std::string percent_decode(std::string_view s);
// A price in whole ticks of tick_size (both decimal texts); 0 for a zero tick.
int64_t fake_ticks(std::string_view price, std::string_view tick_size);
// A request-target's path, and its query (what follows '?', empty without one).
void split_target(const std::string& target, std::string& path, std::string& query);

// The value of a query parameter (as sent, not decoded); found false when absent.
std::string query_param(std::string_view query, std::string_view name, bool* found = nullptr);
// Every value of a repeated query parameter, percent-decoded, in order.
std::vector<std::string> query_param_all(std::string_view query, std::string_view name);
// HMAC-SHA256 and HMAC-SHA512 of data keyed with key, as raw bytes.
std::string hmac_sha256(const std::string& key, const std::string& data);
std::string hmac_sha512(const std::string& key, const std::string& data);
// Lower-case hex HMAC-SHA256 of data keyed with key.
std::string hmac_sha256_hex(const std::string& key, const std::string& data);
// Lower-case hex of bytes.
std::string fake_hex(std::string_view bytes);
// Base64 (padded) of bytes.
std::string fake_base64(std::string_view bytes);
bool same_nocase(std::string_view a, std::string_view b);
// s as a JSON string, quotes included.
std::string json_quoted(std::string_view s);
FakeReply fake_json_reply(std::string body, int status = 200);
// A JSON request's parameters as name=value pairs joined by '&': an object's members in order
// (strings unescaped, any other value as its JSON text), an array's objects one after another;
// text that is not JSON as it is.
std::string fake_json_params(std::string_view json);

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

// How a fake drops a stream connection: with a close frame (1001), ended without one, or
// reset.
enum class FakeDrop : uint8_t { Close, Cut, Reset };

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
  // Levels (price in ticks, quantity in steps; 0: gone), in a side's order.
  using Changes = std::vector<std::pair<int64_t, int64_t>>;

  // levels per side around mid: bids of 10 x i steps, asks of 10 x i + 5. A mid too near
  // zero for that many levels starts at 100,000 ticks.
  void seed(const std::string& tick_size, const std::string& step_size, int64_t mid, int levels);
  void draw(uint64_t& rng, int levels);
  // The pending updates cleared, then one draw, and the levels whose quantity it changed on
  // each side; false when it changed none.
  bool redraw(uint64_t& rng, int levels, Changes& bid_changes, Changes& ask_changes);
  // The levels whose quantity differs between two states of a side, with the quantity after.
  static Changes changes(const Bids& before, const Bids& after);
  static Changes changes(const Asks& before, const Asks& after);
  int64_t level(bool bid, int64_t p) const;
  void set(bool bid, int64_t p, int64_t q);
  // The best bid's or ask's price in 1e-8 units.
  int64_t touch_e8(bool bid) const;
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
  // Requests a scripted delay held back so far.
  std::size_t delayed() const noexcept { return delayed_.load(); }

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
  std::atomic<std::size_t> delayed_{0};
};

// Scripted refusals of subscribe requests: the next n of a channel (empty: of any channel)
// get a code and a text instead of their answer, in the order they were added. The owner
// keeps it under its lock.
class FakeSubRefusals {
 public:
  void add(const std::string& channel, int n, int code, const std::string& text = {});
  // Counts the subscribe of channel against the first refusal due for it: true with its
  // code and text; false when none is due.
  bool take(const std::string& channel, int& code, std::string& text);

 private:
  struct Refusal {
    std::string channel;
    int remaining = 0;
    int code = 0;
    std::string text;
  };
  std::vector<Refusal> refusals_;
};

// A venue's dead man's switch: arm(timeout) sets or refreshes it for timeout seconds from
// now, arm(0) stops it; it lapses once when the server clock reaches its deadline
// unrefreshed, and its owner then cancels what it covers. The owner keeps it under its lock.
class FakeCountdown {
 public:
  // The deadline in server ms, 0 when stopped.
  int64_t arm(int timeout_s, int64_t now_ms);
  // True once when armed and now_ms has reached the deadline; it is stopped then.
  bool lapse(int64_t now_ms);
  int timeout_s() const noexcept { return timeout_s_; }            // 0 when stopped
  int last_timeout_s() const noexcept { return last_timeout_s_; }  // of the newest arm
  int64_t deadline_ms() const noexcept { return deadline_ms_; }
  std::size_t lapsed() const noexcept { return lapsed_; }
  std::size_t requests() const noexcept { return requests_; }

 private:
  int timeout_s_ = 0;
  int last_timeout_s_ = 0;
  int64_t deadline_ms_ = 0;
  std::size_t lapsed_ = 0;
  std::size_t requests_ = 0;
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

// Of a fake's stream_connections rows: the open ones, and the channels the open ones hold.
template <class Row>
std::size_t count_open(const std::vector<Row>& rows) {
  std::size_t n = 0;
  for (const Row& r : rows) n += r.open ? 1 : 0;
  return n;
}
template <class Row>
std::size_t count_open_channels(const std::vector<Row>& rows) {
  std::size_t n = 0;
  for (const Row& r : rows) n += r.open ? r.channels.size() : 0;
  return n;
}

// What every loopback exchange does alike: its servers (see FakeServers), the pump, scripted
// REST faults, the call log and what a test asks about requests and links. A fake derives
// from it and answers the four hooks (handle, custom_upgrade, service_once, step) on the
// servers' threads; its destructor stops the servers first, before its own members go.
class FakeExchange {
 public:
  static constexpr int kWaitMs = 10000;

  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;
  virtual ~FakeExchange();

  static std::string ca_pem();  // the trust anchor of a TLS fake

  // One market-data step (what it sends is the fake's); the pump calls it every interval.
  virtual std::size_t step() = 0;
  void start_pump(int interval_ms) { servers_.start_pump(interval_ms); }
  void stop_pump() { servers_.stop_pump(); }

  // The next n requests of method (empty: any) and path get reply instead of their answer.
  void fail_next(const std::string& method, const std::string& path, int n, FakeReply reply);
  // The next n requests of method (empty: any) and path are answered after delay_ms.
  void delay_next(const std::string& method, const std::string& path, int n, int delay_ms);
  // Requests held back by a scripted delay so far: which request a delay landed on, told
  // without timing the requests.
  std::size_t delayed_replies() const noexcept { return faults_.delayed(); }

  // The call log in arrival order (what goes in is the fake's), and the calls of method and
  // path whose parameters hold every "name=value" of must.
  std::vector<FakeCall> calls() const;
  std::size_t count_calls(const std::string& method, const std::string& path,
                          const std::vector<std::string>& must = {}) const;

  // The server clock: the wall clock plus the fake's offset and what advance_clock added
  // (the fakes that have one).
  int64_t server_time_ms() const {
    return fake_wall_ms() + clock_offset_ms_ + clock_shift_ms_.load();
  }

  // What was seen.
  std::vector<FakeRequest> requests() const { return servers_.http().requests(); }
  std::size_t count_requests(const std::string& method, const std::string& path) const;
  std::size_t open_stream_connections() const { return servers_.ws().open_connections(); }
  std::size_t links_seen() const;  // stream connections whose upgrade was answered 101
  // Silence: for ms (0: until speak) the streams send nothing, neither what send_open and
  // send_subs carry nor the peer's pongs and close answers, while every connection stays
  // open and what clients send is still taken in (a client's stale watchdog fires).
  void go_silent(int ms = 0);
  void speak();
  bool silent() const;
  // Stream connections whose upgrade arrived, true once n did (bounded wait).
  bool wait_stream_connections(std::size_t n, int timeout_ms = kWaitMs) const;
  WsPeer& ws() noexcept { return servers_.ws(); }
  FakeHttpServer& http() noexcept { return servers_.http(); }

 protected:
  // seed: the fake's reproducible randomness (rng_); clock_offset_ms: where its clock stands.
  FakeExchange(bool tls, uint64_t seed, int64_t clock_offset_ms);

  virtual FakeReply handle(const FakeRequest& request) = 0;
  // Runs on the WsPeer's thread under its lock: may touch nothing of the fake's state but
  // atomics.
  virtual std::string custom_upgrade(const std::string& request,
                                     const std::string& accept) const = 0;
  virtual void service_once() = 0;

  // Once the fake is set up: the service thread, and the pump when pump_interval_ms > 0.
  void start_threads(int pump_interval_ms);

  using RestAnswer = std::function<FakeReply(const std::string& path, const std::string& query)>;
  // A REST request's reply: a scripted fault's, or answer(path, query) held back by the
  // largest scripted delay.
  FakeReply rest_reply(const FakeRequest& request, const RestAnswer& answer);
  // The same, every request going into the call log as (method, path, the query and then the
  // parameters of a JSON body, status).
  FakeReply logged_rest_reply(const FakeRequest& request, const RestAnswer& answer);

  // The open stream connections which(index) picks (none: all) end without a close frame
  // (reset: with a TCP RST).
  void end_links(bool with_reset, const std::function<bool(std::size_t)>& which = {});
  // The open stream connections which(index) picks (none: all) end with a close frame of
  // code and reason, sent even while silent.
  void close_links(uint16_t code, const std::string& reason,
                   const std::function<bool(std::size_t)>& which = {});
  // The open stream connections which(index) picks end as how says (Close: 1001 "going
  // away").
  void drop_links_as(FakeDrop how, const std::function<bool(std::size_t)>& which);
  // bytes to a connection still open; nothing when empty or while silent.
  void send_open(std::size_t index, const std::string& bytes);

  // Each text frame an upgraded stream connection sent since the last call goes to
  // take(index, conn, text), in order, under mu_. A connection's state (Conn, with
  // next_frame and texts_seen) is made by open(index, conn) once it is upgraded.
  template <class Conn, class Open, class Take>
  void take_texts(std::map<std::size_t, std::unique_ptr<Conn>>& conns, Open open, Take take) {
    WsPeer& ws = servers_.ws();
    const std::size_t n = ws.connections();
    for (std::size_t i = 0; i < n; ++i) {
      if (!ws.upgraded(i)) continue;
      const std::size_t texts = ws.count(i, 1);
      {
        std::lock_guard lock(mu_);
        auto& slot = conns[i];
        if (!slot) {
          slot = std::make_unique<Conn>();
          open(i, *slot);
        }
        if (slot->texts_seen == texts) continue;
      }
      const std::vector<WsDecodedFrame> frames = ws.frames(i);
      std::lock_guard lock(mu_);
      Conn& c = *conns[i];
      for (; c.next_frame < frames.size(); ++c.next_frame) {
        const WsDecodedFrame& f = frames[c.next_frame];
        if (f.opcode != 1) continue;
        ++c.texts_seen;
        take(i, c, f.payload);
      }
    }
  }

  // take_texts for a request-reply stream: each text's reply, answer(conn, text, call),
  // goes into the call log and to its connection, then after(index) runs (what the request
  // moved goes after its reply).
  template <class Conn, class Open, class Answer, class After>
  void take_requests(std::map<std::size_t, std::unique_ptr<Conn>>& conns, Open open, Answer answer,
                     After after) {
    take_texts(conns, open, [&](std::size_t i, Conn& c, const std::string& text) {
      FakeCall call;
      const std::string reply = answer(c, text, call);
      calls_.add(std::move(call));
      send_open(i, reply);
      after(i);
    });
  }

  // To each open connection of conns, in one send, what push(conn, sub, bytes) appends for
  // each sub (Conn::subs) it holds, in subscription order; while silent push still runs
  // (the state it moves stays true) but nothing is sent.
  template <class Conn, class Push>
  void send_subs(std::map<std::size_t, std::unique_ptr<Conn>>& conns, Push push) {
    const bool quiet = silent();
    for (auto& [index, c] : conns) {
      if (!servers_.ws().open(index)) continue;
      std::string bytes;
      for (auto& s : c->subs) push(*c, s, bytes);
      if (!bytes.empty() && !quiet) servers_.ws().send(index, std::move(bytes));
    }
  }

  // A copy of a piece of the fake's state, taken under mu_.
  template <class T>
  T locked(const T& state) const {
    std::lock_guard lock(mu_);
    return state;
  }
  // Under mu_: what a map holds for key; 0 (a value-initialised one) when it holds none.
  template <class Map>
  typename Map::mapped_type locked_at(const Map& map, const typename Map::key_type& key) const {
    std::lock_guard lock(mu_);
    const auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type{} : it->second;
  }
  // Under mu_: the values of a map (the elements of a vector) that keep picks, in order.
  template <class Key, class Value, class Compare, class Keep>
  std::vector<Value> locked_values(const std::map<Key, Value, Compare>& map, Keep keep) const {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& [key, value] : map) {
      if (keep(value)) out.push_back(value);
    }
    return out;
  }
  template <class Value, class Keep>
  std::vector<Value> locked_values(const std::vector<Value>& all, Keep keep) const {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const Value& value : all) {
      if (keep(value)) out.push_back(value);
    }
    return out;
  }
  // Under mu_: every value of a map.
  template <class Key, class Value, class Compare>
  std::vector<Value> locked_all(const std::map<Key, Value, Compare>& map) const {
    return locked_values(map, [](const Value&) { return true; });
  }
  // Under mu_: the open orders of one instrument (named by the order's member), or of all when
  // which is empty.
  template <class Key, class Order, class Compare>
  std::vector<Order> locked_open(const std::map<Key, Order, Compare>& orders,
                                 std::string Order::*instrument, const std::string& which) const {
    return locked_values(orders, [&](const Order& o) {
      return o.open() && (which.empty() || o.*instrument == which);
    });
  }

  // Under mu_: arms a one-shot fault (flag) of the book find gives; false when it gives none.
  template <class Find, class Book>
  bool arm(Find find, bool Book::*flag) {
    std::lock_guard lock(mu_);
    Book* b = find();
    if (b != nullptr) b->*flag = true;
    return b != nullptr;
  }
  // Whether this step (steps_, the first one 1) is one of every n; never for n <= 0.
  bool due(int n) const { return n > 0 && steps_ % static_cast<uint64_t>(n) == 0; }

  mutable std::mutex mu_;  // the fake's state
  FakeFaults faults_;
  FakeCallLog calls_;  // under mu_
  uint64_t rng_ = 0;   // under mu_
  uint64_t steps_ = 0;
  const int64_t clock_offset_ms_;
  std::atomic<int64_t> clock_shift_ms_{0};

 private:
  // On the service thread: the peer's own answers follow the silence, which ends at its
  // deadline.
  void hold_silence();

  std::atomic<bool> silent_{false};
  std::atomic<int64_t> silent_until_ms_{0};  // steady ms; 0: until speak
  std::vector<bool> peer_silent_;            // as last told to the peer; service thread only

 protected:
  // Last: its threads call into the members above and the fake's own (so the fake's
  // destructor stops it before they go).
  FakeServers servers_;
};

}  // namespace quovix::test
