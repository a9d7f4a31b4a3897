#pragma once
// A loopback Coinbase Advanced Trade exchange for tests (spot products: the public start-up
// requests and the market-data WebSocket), written from Coinbase's published API, sharing
// nothing with the adapter: REST on a FakeHttpServer, the WebSocket on a WsPeer, plain or TLS.
// Order entry and the user channel are not served yet.
//
// REST (GET; every request goes into the call log as (method, path, the query and
// "auth=0|1", 1 when an Authorization header came, status)):
//   /api/v3/brokerage/time   {"iso":"2024-01-02T03:04:05.678Z","epochSeconds":"1704164645",
//                            "epochMillis":"1704164645678"} of the server clock (the wall
//                            clock plus clock_offset_ms and what shift_clock added)
//   /api/v3/brokerage/market/products/<id>   the product as Coinbase writes it: decimals and
//                            ids as strings ("quote_increment","base_increment",
//                            "base_min_size","quote_min_size","base_currency_id",
//                            "quote_currency_id","status","product_type",...), the flags
//                            ("trading_disabled","is_disabled","view_only","cancel_only",
//                            "limit_only","post_only") as JSON literals; an unknown id 404
//                            {"error":"NOT_FOUND","error_details","message"}
//   another GET path 404 with that body; another method on a served path 405.
//
// WebSocket "/" (any query; another path 404). Requests {"type":"subscribe"|"unsubscribe",
// "channel":C,"product_ids":[...]} for C level2, market_trades (product_ids needed) and
// heartbeats (product_ids ignored); a "jwt" member is taken and ignored. A bad request (not
// a JSON object, another type, an unknown channel, no product_ids, an unknown product)
// changes nothing and gets {"type":"error","message"}; so does a scripted refusal. Error
// frames carry no sequence_num and use none. Every other frame is
//   {"channel","client_id":"","timestamp","sequence_num","events":[...]}
// with sequence_num counting the frames the connection was sent from 0. A subscribe sends,
// per product newly held: level2 an "l2_data" frame with one "snapshot" event of the whole
// book ({"type","product_id","updates":[{"side":"bid"|"offer","event_time","price_level",
// "new_quantity"}]}, bids falling then offers rising); market_trades a "market_trades"
// frame with one "snapshot" event of the product's latest trades, newest first
// ({"type","trades":[{"trade_id","product_id","price","size","side":"BUY"|"SELL","time"}]});
// then, after any subscribe or unsubscribe, one "subscriptions" frame
// {"subscriptions":{"level2":[ids],"market_trades":[ids],"heartbeats":["heartbeats"]}} of
// what the connection holds. A product already held on a channel sends no new snapshot.
// Every step that changes a book sends an "l2_data" "update" event of the changed levels
// (new_quantity "0": gone), one frame per product; every trade_every steps each product
// trades and a "market_trades" "update" frame follows. Heartbeats: every
// heartbeat_interval_ms a "heartbeats" frame {"current_time","heartbeat_counter"} with a
// counter from 1 per connection.
//
// Faults: drop every connection with a close frame, a cut or a reset; silence (frames not
// sent still use their sequence_num, so speaking again shows a gap); the next frame of every
// connection (or of one product's book) skips a sequence_num; the next n subscribes (of a
// channel) refused; the next n REST requests of a path answered with a reply or after a
// delay (fail_next, delay_next); a product's reply members changed or left out; the clock
// moved. Destruction stops the threads and both servers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::test {

// One product as the product request gives it; decimals as texts.
struct CoinbaseAdvFakeProduct {
  std::string product_id;  // "BTC-USD": its request path and its streams' name
  std::string reply_id;    // the reply's "product_id"; empty: product_id
  std::string base;        // base_currency_id
  std::string quote;       // quote_currency_id
  std::string quote_increment = "0.01";
  std::string base_increment = "0.00000001";
  std::string base_min_size = "0.00000001";
  std::string quote_min_size = "1";
  std::string status = "online";
  std::string product_type = "SPOT";
  bool trading_disabled = false;
  bool is_disabled = false;
  bool view_only = false;
  bool cancel_only = false;
  bool limit_only = false;
  bool post_only = false;
  std::set<std::string> omitted;  // reply members left out
  std::string book_lot;           // the size unit of the book's levels; empty: base_increment
  std::string mid = "65000";      // the book's starting mid
};

// BTC-USD (tick 0.01, lot 1e-8, mid 65000) and ETH-USD (tick 0.01, lot 1e-8, mid 3200),
// both books in levels of 0.001.
std::vector<CoinbaseAdvFakeProduct> coinbase_adv_fake_products();

// Sets the reply member field of p: a text member (product_id (reply_id), base_currency_id,
// quote_currency_id, quote_increment, base_increment, base_min_size, quote_min_size, status,
// product_type) to value, a flag to "true" or "false"; "-" leaves the member out of the
// reply. False (p unchanged) for another field or a flag's other value.
bool set_coinbase_adv_product_field(CoinbaseAdvFakeProduct& p, const std::string& field,
                                    const std::string& value);

struct CoinbaseAdvFakeOptions {
  bool tls = false;
  std::vector<CoinbaseAdvFakeProduct> products;  // empty: coinbase_adv_fake_products()
  int levels = 5;                                // per side at the start
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;  // where the server clock stands against the wall clock
  int pump_interval_ms = 0;     // > 0: a thread steps at this interval from construction
  int trade_every = 2;
  int trade_snapshot = 5;            // trades a market_trades snapshot holds at most
  int heartbeat_interval_ms = 1000;  // 0: no heartbeats but those send_heartbeats sends
};

// How a connection is dropped: with a close frame (1001), ended without one, or reset.
enum class CoinbaseAdvDrop : uint8_t { Close, Cut, Reset };

// One WebSocket connection as the fake sees it.
struct CoinbaseAdvStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  // Held now: "level2:BTC-USD", "market_trades:ETH-USD", "heartbeats", by channel then in
  // subscription order.
  std::vector<std::string> channels;
  uint64_t next_sequence = 0;  // the sequence_num its next frame gets
  uint64_t heartbeats = 0;     // heartbeat frames it was sent
  std::size_t requests = 0;    // subscribe and unsubscribe requests
};

class CoinbaseAdvancedFake : public FakeExchange {
 public:
  static constexpr const char* kTimePath = "/api/v3/brokerage/time";
  static constexpr const char* kProductPrefix = "/api/v3/brokerage/market/products/";

  explicit CoinbaseAdvancedFake(CoinbaseAdvFakeOptions options = {});
  ~CoinbaseAdvancedFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>", no path
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/", market data

  // One market-data step: every book moves, trades fall due, and each open connection gets
  // what it holds. Returns the l2_data updates written.
  std::size_t step() override;
  // A heartbeat now to every open connection holding heartbeats; returns how many.
  std::size_t send_heartbeats();

  // Faults (and fail_next, delay_next, go_silent, speak).
  void drop_streams(bool with_reset = false);
  void drop_links(CoinbaseAdvDrop how);
  // Coinbase's error object with that HTTP status.
  static FakeReply error_reply(int status, const std::string& error, const std::string& message);
  // The next frame each open connection is sent skips a sequence_num; with a product, the
  // next update of that product's book does, on every connection holding its level2 then.
  // False for an unknown product.
  bool sequence_gap(const std::string& product_id = {});
  // The next n subscribe requests naming channel (level2, market_trades, heartbeats; empty:
  // any) get an error frame with message instead of their answer.
  void fail_subscribe(int n, const std::string& channel = {},
                      const std::string& message = "rate limit exceeded");
  // A product reply member changed (set_coinbase_adv_product_field); false for an unknown
  // product or field.
  bool set_product_field(const std::string& product_id, const std::string& field,
                         const std::string& value);
  CoinbaseAdvFakeProduct product(const std::string& product_id) const;  // empty id: unknown
  // Moves the server clock on by ms (negative: back).
  void shift_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }
  // Sets the server clock to ms ahead of the wall clock (negative: behind).
  void set_clock_offset(int64_t ms) { clock_shift_ms_.store(ms - clock_offset_ms_); }

  // What was seen. WS requests go into the call log as ("WS", "subscribe" | "unsubscribe" |
  // "?", "channel=C&product_ids=A,B[&jwt=1]", 200, 400 for a bad one or 429 for a refused
  // one), upgrades as ("GET", path, "auth=0|1", 101 or 404).
  std::vector<CoinbaseAdvStreamConn> stream_connections() const;
  std::size_t open_links() const;
  std::size_t open_channels() const;
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t updates_sent() const noexcept { return updates_sent_.load(); }
  uint64_t trade_snapshots_sent() const noexcept { return trade_snapshots_sent_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }  // in update events
  uint64_t heartbeats_sent() const noexcept { return heartbeats_sent_.load(); }
  uint64_t confirmations_sent() const noexcept { return confirmations_sent_.load(); }
  uint64_t errors_sent() const noexcept { return errors_sent_.load(); }
  uint64_t gaps_sent() const noexcept { return gaps_sent_.load(); }

 private:
  struct Book;
  struct Conn;

  FakeReply handle(const FakeRequest& request) override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;
  void service_once() override;

  Book* book_of(const std::string& product_id) const;
  FakeReply time_reply() const;
  FakeReply product_reply(const std::string& product_id) const;

  // Under mu_: one frame of channel with events (a JSON array's members) for c, numbered.
  std::string frame(Conn& c, const char* channel, const std::string& events);
  std::string error_frame(const std::string& message);
  std::string snapshot_frame(Conn& c, const Book& b);
  std::string trade_snapshot_frame(Conn& c, const Book& b);
  std::string subscriptions_frame(Conn& c);
  std::string heartbeat_frame(Conn& c);
  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  void heartbeat_tick();

  CoinbaseAdvFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;  // under mu_
  FakeSubRefusals sub_refusals_;                        // under mu_
  uint64_t next_trade_id_ = 700'000'001;                // under mu_

  // Upgrades are answered on the peer's thread: logged here, into the call log later.
  mutable std::mutex upgrade_mu_;
  mutable std::vector<FakeCall> upgrade_calls_;

  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> updates_sent_{0};
  std::atomic<uint64_t> trade_snapshots_sent_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> heartbeats_sent_{0};
  std::atomic<uint64_t> confirmations_sent_{0};
  std::atomic<uint64_t> errors_sent_{0};
  std::atomic<uint64_t> gaps_sent_{0};
};

}  // namespace quovix::test
