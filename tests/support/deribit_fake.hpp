#pragma once
// A loopback Deribit API v2 exchange for tests, written from Deribit's published API, sharing
// nothing with the adapter: REST on a FakeHttpServer, one JSON-RPC WebSocket endpoint on a
// WsPeer, plain or TLS.
//
// REST under /api/v2, every answer a JSON-RPC response {"jsonrpc":"2.0","result":...,"usIn",
// "usOut","usDiff","testnet":true}, refusals HTTP 400 with {"error":{"message","code",
// "data":{"reason","param"}}}:
//   GET /api/v2/public/get_time         result: the server time in ms (wall clock plus
//                                       clock_offset_ms)
//   GET /api/v2/public/get_instruments  currency (BTC, ETH, USDC, USDT, EURR or any;
//                                       required), kind (future, option, spot, future_combo,
//                                       option_combo; optional), expired (true gives none);
//                                       the table's rows of that currency and kind in order,
//                                       refusals -32602 "Invalid params"
//   GET /api/v2/public/test             result {"version"}
//   other public methods -32601, private ones 13009 "unauthorized" (the fake has no accounts).
//
// WebSocket /ws/api/v2, JSON-RPC by method, each request's id echoed as sent (a number or a
// string; none when the request had none): public/set_heartbeat (interval at least 10 s,
// result "ok"; then {"method":"heartbeat","params":{"type":"test_request"}} every interval,
// or every heartbeat_ms when set, and a test_request still unanswered by public/test at the
// next one closes the connection, as Deribit does), public/disable_heartbeat, public/test
// (result {"version"}, counted), public/get_time, public/subscribe and public/unsubscribe
// (params.channels; result: the channels taken or removed, in request order; unknown
// instruments, intervals other than 100ms and agg2 and other channel forms are left out),
// public/unsubscribe_all; public/auth fails with 13004 and private methods with 13009.
// Malformed requests: -32700 "Parse error", -32600 "Invalid Request", -32601 "Method not
// found", -32602 "Invalid params".
//
// Channels book.NAME.INTERVAL, ticker.NAME.INTERVAL and trades.NAME.INTERVAL. A book
// subscription gets a snapshot at once ("type":"snapshot", the whole book as ["new", price,
// amount] levels, no prev_change_id), then on every step that changed the book a "change"
// with the changed levels (new, change or delete with amount 0) whose prev_change_id is the
// change_id that subscription was sent last. A step moves a book's change_id by two at
// least. Tickers every ticker_every steps (the first one at once), one trade every
// trade_every steps. Subscribing a channel the connection holds changes nothing.
//
// Faults: drop every WebSocket connection (close or reset, no close frame), the next change
// of a book with a prev_change_id one above the one sent last (one message), and the next n
// REST requests of a path answered with a reply or after a delay. Every request (REST and
// WebSocket) goes into the call log. Destruction stops the threads and both servers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/ws_peer.hpp"

namespace quovix::test {

// One band of an instrument's tick_size_steps: prices at or above above_price tick by
// tick_size.
struct DeribitFakeTickStep {
  std::string above_price;
  std::string tick_size;
};

// One instrument as get_instruments lists it; numbers as the JSON text of the row.
struct DeribitFakeInstrument {
  std::string name;              // "BTC-PERPETUAL"
  std::string kind = "future";   // "future", "option", "spot"
  std::string currency = "BTC";  // the get_instruments currency that lists it
  std::string base_currency = "BTC";
  std::string quote_currency = "USD";
  std::string counter_currency = "USD";
  std::string settlement_currency = "BTC";
  std::string instrument_type = "reversed";     // or "linear"
  std::string settlement_period = "perpetual";  // "month", "week", "day"
  std::string tick_size = "0.5";
  std::vector<DeribitFakeTickStep> tick_size_steps;
  std::string contract_size = "10";
  std::string min_trade_amount = "10";
  std::string option_type;                 // options: "call" or "put"
  std::string strike;                      // options
  int64_t expiration_ms = 32503708800000;  // Deribit's perpetual mark, 3000-01-01
  bool is_active = true;
  std::string state = "open";
  int64_t instrument_id = 0;  // 0: a number made from the instrument's position
  std::string mid = "50000";  // the book's starting mid
  std::string book_tick;      // the streamed book's price step; empty: tick_size
  std::string amount_step;    // the streamed book's amount step; empty: min_trade_amount
};

// BTC-PERPETUAL, BTC-27DEC30, BTC-27DEC30-100000-C (tick 0.0001, 0.0005 above 0.005) and
// ETH-PERPETUAL.
std::vector<DeribitFakeInstrument> deribit_fake_instruments();

struct DeribitFakeOptions {
  bool tls = false;                                // https and wss with test_certs().leaf
  std::vector<DeribitFakeInstrument> instruments;  // empty: deribit_fake_instruments()
  int levels = 5;                                  // per side at the start
  uint64_t first_change_id = 68'000'000'000;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;   // added to the server time and the notifications' times
  int pump_interval_ms = 0;      // > 0: a thread steps at this interval from construction
  int heartbeat_ms = 0;          // > 0: test_requests this often, whatever interval was set
  bool close_unanswered = true;  // a test_request unanswered at the next one ends the link
  int ticker_every = 1;
  int trade_every = 3;
};

// One WebSocket connection as the fake sees it.
struct DeribitStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  std::vector<std::string> channels;  // held now, in subscription order
  int64_t heartbeat_s = 0;            // the interval set, 0 without heartbeats
  std::size_t test_requests = 0;      // sent to it
  std::size_t tests = 0;              // public/test requests it sent
  bool closed_unanswered = false;     // ended for a test_request it left unanswered
};

class DeribitFake {
 public:
  static constexpr int kWaitMs = 10000;
  static constexpr const char* kVersion = "1.2.26";

  explicit DeribitFake(DeribitFakeOptions options = {});
  ~DeribitFake();
  DeribitFake(const DeribitFake&) = delete;
  DeribitFake& operator=(const DeribitFake&) = delete;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>/api/v2"
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/ws/api/v2"
  static std::string ca_pem();   // the trust anchor of a TLS fake

  // One market-data step: every book moves, and each open connection gets the notifications
  // of the channels it holds. Returns the book changes written.
  std::size_t step();
  void start_pump(int interval_ms);
  void stop_pump();

  // Faults.
  // Every WebSocket connection ends without a close frame (reset: with a TCP RST).
  void drop_streams(bool with_reset = false);
  // The next change of name (on whichever subscription gets one first) has a prev_change_id
  // one above the change_id sent before it; false for an unknown instrument.
  bool change_gap(const std::string& name);
  void fail_next(const std::string& method, const std::string& path, int n, FakeReply reply);
  void delay_next(const std::string& method, const std::string& path, int n, int delay_ms);
  // Deribit's error response with that code and message, HTTP status as given.
  static FakeReply error_reply(int code, const std::string& message, int status = 400);

  // Every request: REST ("GET", the path, the query, the HTTP status) and WebSocket ("WS",
  // the method, the params' members as name=value joined by '&' with channels joined by ',',
  // 0 or the error code).
  std::vector<FakeCall> calls() const;
  std::size_t count_calls(const std::string& method, const std::string& path,
                          const std::vector<std::string>& must = {}) const;
  // WebSocket requests received by method, answered or refused.
  std::size_t count_method(const std::string& method) const;

  // What was seen.
  std::vector<FakeRequest> requests() const { return servers_.http().requests(); }
  std::size_t count_requests(const std::string& method, const std::string& path) const;
  std::vector<DeribitStreamConn> stream_connections() const;
  std::size_t open_links() const;
  std::size_t open_channels() const;  // over every open connection
  std::size_t links_seen() const;     // connections whose upgrade was answered 101
  bool wait_stream_connections(std::size_t n, int timeout_ms = kWaitMs) const;
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t changes_sent() const noexcept { return changes_sent_.load(); }
  uint64_t gaps_sent() const noexcept { return gaps_sent_.load(); }
  uint64_t tickers_sent() const noexcept { return tickers_sent_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }
  uint64_t test_requests_sent() const noexcept { return test_requests_sent_.load(); }
  uint64_t unanswered_closes() const noexcept { return unanswered_closes_.load(); }
  // The book's current change_id; 0 for an unknown instrument.
  uint64_t change_id(const std::string& name) const;
  int64_t server_time_ms() const;
  WsPeer& ws() noexcept { return servers_.ws(); }
  FakeHttpServer& http() noexcept { return servers_.http(); }

 private:
  struct Book;
  struct Sub;
  struct Conn;

  FakeReply handle(const FakeRequest& request);
  FakeReply route(const std::string& path, const std::string& query);
  std::string instrument_rows(const std::string& currency, const std::string& kind) const;
  std::string instrument_row(const Book& b) const;
  Book* book_of(const std::string& name) const;

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string answer_subscribe(Conn& c, const std::string& id, bool subscribe,
                               const std::vector<std::string>& channels, int64_t now);
  std::string book_push(Sub& s, bool snapshot, int64_t now);
  std::string ticker_push(const Sub& s, int64_t now);
  std::string trade_push(Book& b, int64_t now);
  void service_once();
  void heartbeats(int64_t now_steady_ms);
  std::string custom_upgrade(const std::string& request, const std::string& accept) const;

  DeribitFakeOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> methods_;
  FakeFaults faults_;
  FakeCallLog calls_;
  uint64_t rng_ = 0;
  uint64_t steps_ = 0;
  uint64_t trade_id_ = 312'000'000;
  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> changes_sent_{0};
  std::atomic<uint64_t> gaps_sent_{0};
  std::atomic<uint64_t> tickers_sent_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> test_requests_sent_{0};
  std::atomic<uint64_t> unanswered_closes_{0};
  FakeServers servers_;  // last: its threads call into the members above
};

}  // namespace quovix::test
