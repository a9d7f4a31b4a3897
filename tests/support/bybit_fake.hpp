#pragma once
// A loopback Bybit v5 exchange for tests, written from Bybit's published v5 API, sharing
// nothing with the adapter: REST replies on a FakeHttpServer, the public streams on a
// WsPeer, plain or TLS.
//
// REST: GET /v5/market/time, /v5/market/instruments-info (spot and linear entries),
// and the signed GET /v5/position/list and /v5/account/info, which check X-BAPI-API-KEY,
// X-BAPI-TIMESTAMP (within X-BAPI-RECV-WINDOW of the server time) and X-BAPI-SIGN, the hex
// HMAC-SHA256 of timestamp + key + recv window + query (a POST's body in place of the query)
// with the configured secret. Every reply is the v5 envelope {retCode, retMsg, result,
// retExtInfo, time}.
//
// Streams: /v5/public/linear and /v5/public/spot answer the subscribe, unsubscribe and ping
// operations. A subscribed depth topic orderbook.<depth>.<SYM> gets a snapshot at once and
// then, on each step that changes its top <depth> levels, a delta whose u is one above the
// topic's last; orderbook.1.<SYM> carries the new best level of each side that changed.
// publicTrade.<SYM> gets a trade every few steps, tickers.<SYM> a snapshot and then a delta
// per step (linear: mark and index price, funding rate, next funding time, its interval,
// open interest). Unsubscribing and subscribing a depth topic again gives a fresh snapshot.
//
// Faults: drop every stream connection, number a book's next messages from u = 1 (a
// restarted service), and answer the next n requests of a path with a given reply or after
// a delay. Everything is bounded; destruction stops the threads and both servers.
// Trading (orders, the private and trade streams) is not served yet: those paths are
// refused with 404.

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

struct BybitFakeSymbol {
  std::string symbol;               // "BTCUSDT"
  std::string category = "linear";  // "linear" or "spot"
  std::string base_coin;            // empty: the symbol less its quote coin
  std::string quote_coin = "USDT";
  std::string settle_coin = "USDT";  // linear only
  std::string contract_type = "LinearPerpetual";
  std::string status = "Trading";
  std::string tick_size = "0.10";
  std::string qty_step = "0.001";  // linear qtyStep, spot basePrecision
  std::string min_qty = "0.001";
  std::string max_qty = "1000.000";
  std::string min_notional = "5";        // linear minNotionalValue, spot minOrderAmt
  std::string max_notional = "2000000";  // spot maxOrderAmt
  int64_t mid_ticks = 0;                 // the book's starting mid, in ticks
  int funding_interval_min = 480;
};

struct BybitFakePosition {
  std::string symbol;
  int position_idx = 0;  // 0 one-way, 1 and 2 the two sides of hedge mode
  std::string side;      // "Buy", "Sell", or empty for no position
  std::string size = "0";
  std::string avg_price = "0";
};

// What the account endpoints answer. A linear symbol without a row in positions answers
// an empty one-way row, or in hedge mode the two empty rows of positionIdx 1 and 2.
struct BybitFakeAccount {
  std::string margin_mode = "REGULAR_MARGIN";
  bool hedge_mode = false;
  std::vector<BybitFakePosition> positions;
};

struct BybitFakeOptions {
  bool tls = false;  // https and wss with test_certs().leaf
  std::string api_key = "bybit-test-key";
  std::string api_secret = "bybit-test-secret";
  // Empty: linear BTCUSDT (mid 50,000.00) and ETHUSDT (3,000.00), spot BTCUSDT.
  std::vector<BybitFakeSymbol> symbols;
  BybitFakeAccount account;
  int levels = 5;  // per side at the start
  uint64_t first_update_id = 1000;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;  // added to the server time and the frames' times
  // Signed requests need a timestamp within the receive window of the server time.
  bool check_timestamps = true;
  int pump_interval_ms = 0;  // > 0: a thread steps at this interval from construction
  int trade_every = 3;       // a publicTrade message every this many steps
};

// One stream connection as the fake sees it.
struct BybitStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;     // "/v5/public/linear"
  bool open = false;
  std::vector<std::string> topics;  // subscribed now, in order
};

class BybitFake {
 public:
  static constexpr int kWaitMs = 10000;

  explicit BybitFake(BybitFakeOptions options = {});
  ~BybitFake();
  BybitFake(const BybitFake&) = delete;
  BybitFake& operator=(const BybitFake&) = delete;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>"
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>", the base of the stream paths
  static std::string ca_pem();   // the trust anchor of a TLS fake

  // One market-data step: every book moves, and each open connection gets the messages of
  // the topics it subscribed. Returns the depth messages (orderbook.<depth>, depth > 1)
  // written.
  std::size_t step();
  void start_pump(int interval_ms);
  void stop_pump();

  // Faults.
  // Every stream connection ends without a close frame (reset: with a TCP RST).
  void drop_streams(bool with_reset = false);
  // The next message of each depth topic of symbol (empty: every symbol) is a delta with
  // u = 1, as after a service restart; the topics count on from there.
  void reset_update_ids(const std::string& symbol = {});
  // The next n requests of method (empty: any) and path get reply instead of their answer.
  void fail_next(const std::string& method, const std::string& path, int n, FakeReply reply);
  // The next n requests of method (empty: any) and path are answered after delay_ms.
  void delay_next(const std::string& method, const std::string& path, int n, int delay_ms);
  // The v5 envelope {"retCode":ret_code,"retMsg":msg,"result":{},...} with that status.
  static FakeReply error_reply(int ret_code, const std::string& msg, int status = 200);

  // Account state (under the fake's lock).
  void set_account(BybitFakeAccount account);
  BybitFakeAccount account() const;

  // What was seen.
  std::vector<FakeRequest> requests() const { return servers_.http().requests(); }
  std::size_t count_requests(const std::string& method, const std::string& path) const;
  // Signed requests whose key, time and signature passed.
  std::size_t signed_requests() const noexcept { return signed_ok_.load(); }
  std::vector<BybitStreamConn> stream_connections() const;
  std::size_t open_stream_connections() const { return servers_.ws().open_connections(); }
  // Stream connections whose upgrade arrived, true once n did (bounded wait).
  bool wait_stream_connections(std::size_t n, int timeout_ms = kWaitMs) const;
  // Operation requests received with this op ("subscribe", "unsubscribe", "ping").
  std::size_t count_ops(const std::string& op) const;
  // Depth snapshots sent (subscriptions of orderbook.<depth>, depth > 1, answered).
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t deltas_sent() const noexcept { return deltas_sent_.load(); }
  // The last u of a depth topic; 0 before anyone subscribed it.
  uint64_t update_id(const std::string& category, const std::string& symbol, int depth) const;
  int64_t server_time_ms() const;
  WsPeer& ws() noexcept { return servers_.ws(); }
  FakeHttpServer& http() noexcept { return servers_.http(); }

 private:
  struct Book;
  struct Conn;
  struct Sub;

  FakeReply handle(const FakeRequest& request);
  FakeReply route(const FakeRequest& request, const std::string& path, const std::string& query);
  // The refusal of a signed request, or ok with an empty reply; payload is what the
  // signature covers (a GET's query, a POST's body).
  FakeReply check_signed(const FakeRequest& request, const std::string& payload, bool& ok);
  FakeReply envelope(const std::string& result) const;
  std::string instruments_info(const std::string& category, const std::string& symbol) const;
  std::string position_list(const std::string& query, std::string& error) const;
  std::string account_info() const;

  Book* book_of(const std::string& category, const std::string& symbol) const;
  std::string answer_op(std::size_t conn, const std::string& text);
  std::string subscribe(Conn& c, const std::vector<std::string>& topics, std::string& error,
                        bool& ok);
  std::string unsubscribe(Conn& c, const std::vector<std::string>& topics, std::string& error,
                          bool& ok);
  std::string depth_message(Book& b, int depth, bool snapshot, int64_t now);
  std::string ticker_message(const Book& b, bool snapshot, int64_t now) const;
  std::string trade_message(Book& b, int64_t now);
  void service_once();
  std::string custom_upgrade(const std::string& request, const std::string& accept) const;

  BybitFakeOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> ops_;
  BybitFakeAccount account_;
  FakeFaults faults_;
  uint64_t rng_ = 0;
  uint64_t steps_ = 0;
  uint64_t trade_id_ = 1;
  int64_t limit_second_ = 0;
  int limit_used_ = 0;
  std::atomic<std::size_t> signed_ok_{0};
  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> deltas_sent_{0};
  FakeServers servers_;  // last: its threads call into the members above
};

}  // namespace quovix::test
