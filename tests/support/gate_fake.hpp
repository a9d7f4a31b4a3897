#pragma once
// A loopback Gate APIv4 USDT futures exchange for tests (market data and the start-up
// requests), written from Gate's published API, sharing nothing with the adapter: REST on a
// FakeHttpServer, the futures stream on a WsPeer, plain or TLS.
//
// REST under /api/v4/futures/usdt, refusals as Gate's error object {"label","message"}:
//   GET contracts              every contract, in table order
//   GET contracts/{contract}   one contract; 404 CONTRACT_NOT_FOUND for another name
//   GET order_book?contract=C&limit=N   {"id","current","update","asks","bids"}, "current"
//                              and "update" the server time in seconds with 3 decimals
//                              (wall clock plus clock_offset_ms), levels {"p","s"} nearest
//                              the touch first, N 1..300 (default 10); an unknown contract
//                              404 CONTRACT_NOT_FOUND, a bad limit 400 INVALID_PARAM_VALUE
//   GET accounts               signed: KEY, Timestamp (whole seconds) and SIGN, the hex
//                              HMAC-SHA512 over method \n path \n query \n hex SHA-512 of
//                              the body \n Timestamp. A missing header or another key 401
//                              INVALID_KEY, a Timestamp more than 60 s off the server time
//                              401 REQUEST_EXPIRED, a wrong SIGN 401 INVALID_SIGNATURE;
//                              else {"user","currency":"USDT","total","available",
//                              "order_margin","position_margin","unrealised_pnl",
//                              "maintenance_margin","in_dual_mode"}
//   other settle codes and paths 404 NOT_FOUND; methods other than GET 405.
//
// WebSocket /v4/ws/usdt, requests {"time","channel","event","payload"} ("id" echoed when
// given). futures.ping answers futures.pong. subscribe / unsubscribe of futures.obu
// (payload "ob.<contract>.<50|400>"), futures.book_ticker, futures.trades and
// futures.tickers (payload contract names) answer {"time","time_ms","channel","event",
// "result":{"status":"success"}}; a payload naming anything the fake does not list refuses
// the whole request with {"error":{"code":2,"message"},"result":{"status":"failed"}};
// malformed requests get code 1. A futures.obu subscription gets a full snapshot at once
// ({"t","full":true,"s","u","b","a"}, levels [price, size]); then on every step that changed
// its book an update of the changed levels (size 0 removes) with "U" the "u" that
// subscription was sent last plus one. A step moves a book's update id by at least two.
// book_ticker at once and on every change, one trade every trade_every steps (the sign of
// "size" is the taker's side), tickers every ticker_every steps (the first at once). Sizes
// are JSON strings on a connection whose upgrade carried "X-Gate-Size-Decimal: 1", else
// numbers. Subscribing what the connection holds changes nothing.
//
// Faults: drop every connection (close or reset, no close frame), the next update of a book
// with a "U" that skips one id (one message), the next n REST requests of a path answered
// with a reply or after a delay, the next n subscribe requests of a channel refused with a
// code, and the account in dual mode. Every request goes into the call log without
// credentials. Destruction stops the threads and both servers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/ws_peer.hpp"

namespace quovix::test {

// One contract as GET contracts lists it; decimals as their JSON texts.
struct GateFakeContract {
  std::string name;  // "BTC_USDT"
  std::string type = "direct";
  std::string quanto_multiplier = "0.0001";
  std::string order_price_round = "0.1";
  int64_t order_size_min = 1;
  int64_t order_size_max = 1000000;
  int64_t funding_interval = 28800;  // s
  std::string funding_rate = "0.0001";
  std::string maker_fee_rate = "-0.0001";
  std::string taker_fee_rate = "0.00075";
  std::string status = "trading";
  bool in_delisting = false;
  std::string leverage_max = "100";
  std::string mid = "65000";  // the book's starting mid
};

// BTC_USDT (tick 0.1, multiplier 0.0001) and ETH_USDT (tick 0.01, multiplier 0.01).
std::vector<GateFakeContract> gate_fake_contracts();

struct GateFakeOptions {
  bool tls = false;
  std::vector<GateFakeContract> contracts;  // empty: gate_fake_contracts()
  int levels = 5;                           // per side at the start
  uint64_t first_update_id = 100;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;  // added to every server time
  int pump_interval_ms = 0;     // > 0: a thread steps at this interval from construction
  int ticker_every = 5;
  int trade_every = 3;
  std::string api_key = "gt-test-key";
  std::string api_secret = "gt-test-secret";
  bool dual_mode = false;
  std::string user = "1666";
  std::string total = "10000";
  std::string available = "9800";
};

// One WebSocket connection as the fake sees it.
struct GateStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  bool size_decimal = false;          // its upgrade asked for decimal sizes
  std::vector<std::string> channels;  // "channel payload", held now, in subscription order
  std::size_t pings = 0;
};

class GateFake : public FakeExchange {
 public:
  explicit GateFake(GateFakeOptions options = {});
  ~GateFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>", no path
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/v4/ws/usdt"

  // One market-data step: every book moves and each open connection gets what its channels
  // carry. Returns the book updates written.
  std::size_t step() override;

  // Faults (and fail_next, delay_next).
  void drop_streams(bool with_reset = false);
  // The next update of contract (on whichever subscription gets one first) has a "U" one
  // above the id that follows the last one sent; false for an unknown contract.
  bool update_gap(const std::string& contract);
  // The next n subscribe requests of channel answer the error code.
  void fail_subscribe(const std::string& channel, int code, int n = 1);
  void set_dual_mode(bool on);
  // Gate's error object with that HTTP status.
  static FakeReply error_reply(int status, const std::string& label, const std::string& message);
  // What a gateway in front of Gate answers when the service behind it is gone.
  static FakeReply html_reply(int status);

  // What was seen. The call log: REST calls as (GET, path, query, status); stream requests
  // as ("WS", channel, "event=E&payload=P1,P2", 0 or the error code).
  std::vector<GateStreamConn> stream_connections() const;
  std::size_t open_links() const;
  std::size_t open_channels() const;  // (channel, payload) pairs over every open connection
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t updates_sent() const noexcept { return updates_sent_.load(); }
  uint64_t gaps_sent() const noexcept { return gaps_sent_.load(); }
  uint64_t book_tickers_sent() const noexcept { return book_tickers_sent_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }
  uint64_t tickers_sent() const noexcept { return tickers_sent_.load(); }
  uint64_t pongs_sent() const noexcept { return pongs_sent_.load(); }
  uint64_t refusals_sent() const noexcept { return refusals_sent_.load(); }
  // The book's current update id; 0 for an unknown contract.
  uint64_t update_id(const std::string& contract) const;

 private:
  struct Book;
  struct Sub;
  struct Conn;
  struct SubFault {
    std::string channel;
    int code = 0;
    int remaining = 0;
  };

  FakeReply handle(const FakeRequest& request) override;
  FakeReply route(const FakeRequest& request, const std::string& path, const std::string& query);
  FakeReply order_book(const std::string& query, int64_t now) const;
  FakeReply accounts(const FakeRequest& request, const std::string& path, const std::string& query,
                     int64_t now) const;
  std::string contract_json(const Book& b, int64_t now) const;
  Book* book_of(const std::string& name) const;

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string obu_push(Sub& s, bool full, int64_t now);
  std::string book_ticker_push(const Conn& c, const Book& b, int64_t now);
  std::string trade_push(const Conn& c, const Book& b, int64_t now);
  std::string ticker_push(const Book& b, int64_t now);
  void service_once() override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;

  GateFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::vector<SubFault> sub_faults_;
  uint64_t trade_id_ = 2'700'000;
  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> updates_sent_{0};
  std::atomic<uint64_t> gaps_sent_{0};
  std::atomic<uint64_t> book_tickers_sent_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> tickers_sent_{0};
  std::atomic<uint64_t> pongs_sent_{0};
  std::atomic<uint64_t> refusals_sent_{0};
};

}  // namespace quovix::test
