#pragma once
// A loopback Binance USD-M futures exchange for tests, written from Binance's published
// USD-M API (REST under /fapi, combined streams on /public/stream and /market/stream),
// sharing nothing with the adapter: REST replies on a FakeHttpServer, streams on a WsPeer.
//
// It keeps a small book per symbol with an update id. Each step sends, on every open
// stream connection that named the stream, one depthUpdate per symbol (U, u and pu
// continuing), a bookTicker, an aggTrade every third step and a markPriceUpdate once a
// second. The diff that the next step sends is drawn in advance, and /fapi/v1/depth answers
// the book part-way through it, so its lastUpdateId always lies inside the next diff's
// [U, u] and a client that follows the documented depth rules ends in sync.
//
// Signed endpoints check X-MBX-APIKEY and the signature of the query (plus the body): the
// HMAC-SHA256 of the configured secret, or an Ed25519 signature of the configured public
// key. Faults are scripted: drop every market-data connection, skip the next diff (a pu
// gap), answer the next n requests of a path with a given reply or after a delay.
//
// It also trades: orders over REST (/fapi/v1/order and its neighbours) and over the
// WebSocket API on /ws-fapi/v1 (session.logon with an Ed25519 signature, order.place,
// order.cancel, order.modify, replies with rateLimits), the user-data stream on
// /private/ws/<listenKey> (ORDER_TRADE_UPDATE, ACCOUNT_UPDATE, listenKeyExpired), trade and
// income history, and countdownCancelAll per symbol. Orders never match the streamed book
// by themselves: a limit order rests until fill() fills it (partly or fully) at its price,
// market, IOC and FOK orders take the streamed top at once, a post-only order that would
// take is refused. A service thread answers the WebSocket API and runs the countdowns.
// Everything is bounded; destruction stops the threads and both servers.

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

struct UsdmFakeSymbol {
  std::string symbol;  // "BTCUSDT"
  std::string contract_type = "PERPETUAL";
  std::string status = "TRADING";
  std::string tick_size = "0.10";
  std::string step_size = "0.001";
  std::string min_qty = "0.001";
  std::string max_qty = "1000";
  std::string min_notional = "100";
  int64_t mid_ticks = 0;  // the book's starting mid, in ticks
  int funding_hours = 8;
};

struct UsdmFakePosition {
  std::string symbol;
  std::string position_side = "BOTH";
  std::string amount = "0";
  std::string entry_price = "0.0";
};

// What the account endpoints answer; POST positionSide/dual and POST leverage change it.
struct UsdmFakeAccount {
  bool dual_side_position = false;
  bool multi_assets_margin = false;
  int default_leverage = 20;
  std::map<std::string, int> leverage;  // per symbol, else default_leverage
  std::string margin_type = "CROSSED";
  std::string asset = "USDT";
  std::string balance = "1000.00000000";
  std::string available_balance = "1000.00000000";
  std::vector<UsdmFakePosition> positions;
  int open_orders = 0;
};

struct UsdmFakeOptions {
  bool tls = false;  // https and wss with test_certs().leaf
  std::string api_key = "usdm-test-key";
  std::string api_secret = "usdm-test-secret";
  // Empty: BTCUSDT (mid 50,000.00) and ETHUSDT (mid 3,000.00), both perpetual.
  std::vector<UsdmFakeSymbol> symbols;
  UsdmFakeAccount account;
  int levels = 5;  // per side at the start
  uint64_t first_update_id = 1000;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;  // added to serverTime and the frames' times
  // Signed requests need a timestamp within recvWindow of the server time.
  bool check_timestamps = true;
  int pump_interval_ms = 0;  // > 0: a thread steps at this interval from construction
  // The API key's Ed25519 public key (PEM); empty: Ed25519 signatures are refused.
  std::string ed25519_public_pem;
  int64_t first_order_id = 8'000'000'001;
  int64_t first_trade_id = 7'000'001;
  int64_t first_tran_id = 9'000'000'001;
  std::string maker_fee_rate = "0.0002";  // commission of a resting order's fill
  std::string taker_fee_rate = "0.0005";
};

// One order as the fake keeps it; quantities and prices in units of 1e-8.
struct UsdmFakeOrder {
  int64_t order_id = 0;
  std::string symbol;
  std::string client_order_id;
  std::string side;  // "BUY" / "SELL"
  std::string type;  // "LIMIT" / "MARKET"
  std::string time_in_force;
  int64_t price = 0;
  int64_t orig_qty = 0;
  int64_t executed_qty = 0;
  int64_t cum_quote = 0;
  std::string status;  // NEW, PARTIALLY_FILLED, FILLED, CANCELED, EXPIRED
  bool reduce_only = false;
  int64_t time = 0;
  int64_t update_time = 0;
  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
};

struct UsdmFakeTrade {
  int64_t id = 0;
  std::string symbol;
  int64_t order_id = 0;
  std::string client_order_id;
  bool buyer = false;
  bool maker = true;
  int64_t price = 0;
  int64_t qty = 0;
  int64_t commission = 0;  // in the quote asset
  int64_t realized_pnl = 0;
  int64_t time = 0;
};

struct UsdmFakeIncome {
  int64_t tran_id = 0;
  std::string symbol;
  std::string income_type;  // FUNDING_FEE, COMMISSION, REALIZED_PNL
  int64_t income = 0;
  std::string asset;
  int64_t time = 0;
  int64_t trade_id = 0;  // 0: none
};

// One call the fake was asked for: REST ("GET", "/fapi/v1/openOrders") or WebSocket API
// ("WS", "order.place"), its parameters without the signature, and its answer's status.
using UsdmFakeCall = FakeCall;

// One stream connection as the fake sees it.
struct UsdmStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;     // "/public/stream?streams=..."
  bool open = false;
};

class UsdmFake : public FakeExchange {
 public:
  explicit UsdmFake(UsdmFakeOptions options = {});
  ~UsdmFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>"
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>", the base of both stream paths

  // One market-data step on every open stream connection that named the stream: a diff per
  // symbol (unless skipped), a bookTicker, an aggTrade every third step, the mark prices
  // once a second. Returns the depth frames written.
  std::size_t step() override;
  // markPriceUpdate of every perpetual to the connections that named it, now.
  std::size_t send_mark_prices();

  // Faults (and fail_next, delay_next).
  // Every market-data connection ends without a close frame (reset: with a TCP RST); the
  // user stream and the WebSocket API stay.
  void drop_streams(bool with_reset = false);
  void skip_next_diff(const std::string& symbol = {});  // empty: every symbol
  // {"code":code,"msg":msg} with that status; Retry-After when retry_after_s >= 0.
  static FakeReply error_reply(int status, int code, const std::string& msg,
                               int retry_after_s = -1);

  // Account state (under the fake's lock).
  void set_account(UsdmFakeAccount account);
  UsdmFakeAccount account() const;

  // Trading. fill: the open order of symbol (empty: any symbol) nearest the book, the
  // oldest first among equals, fills qty (empty or more than it has left: the rest) at its
  // price as a maker; returns the trade, id 0 when no order was open.
  UsdmFakeTrade fill(const std::string& symbol = {}, const std::string& qty = {});
  // A funding payment (amount in the asset, negative: paid) on symbol's position.
  UsdmFakeIncome pay_funding(const std::string& symbol, const std::string& amount);
  std::vector<UsdmFakeOrder> open_orders(const std::string& symbol = {}) const;
  std::vector<UsdmFakeTrade> trades() const;
  std::vector<UsdmFakeIncome> income() const;
  std::string listen_key() const;
  // Open orders of the symbol cancelled by a lapsed countdown, and countdowns now armed.
  std::size_t countdown_lapses(const std::string& symbol) const;
  std::size_t armed_countdowns() const;
  // The call log: every REST and WebSocket API call (the newest 100,000).
  // WebSocket API connections whose session.logon succeeded.
  std::size_t logged_on_sessions() const;

  // Private faults. The user stream's (the order API's) connections end without a close
  // frame; block also refuses new ones with 503 until unblock_private().
  void drop_user_stream(bool block = false);
  void drop_order_api(bool block = false);
  void unblock_private();
  // "listenKeyExpired" on the user stream; the key is gone, a new POST makes another.
  void expire_listen_key();

  // What was seen.
  std::vector<UsdmStreamConn> stream_connections() const;
  uint64_t diffs_sent() const noexcept { return diffs_sent_.load(); }
  uint64_t diffs_skipped() const noexcept { return diffs_skipped_.load(); }
  uint64_t last_update_id(const std::string& symbol) const;

 private:
  struct Book;

  FakeReply handle(const FakeRequest& request) override;
  FakeReply handle_public(const std::string& method, const std::string& path,
                          const std::string& query);
  FakeReply handle_signed(const FakeRequest& request, const std::string& method,
                          const std::string& path, const std::string& query);
  std::string exchange_info() const;
  std::string funding_info() const;
  FakeReply depth(const std::string& query) const;
  void draw_pending(Book& book);
  std::size_t step_books(bool& marks_due);

  // Trading, under mu_. A failed call answers {status, code, msg} in err.
  struct Err {
    int status = 0;
    int code = 0;
    std::string msg;
  };
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct ApiConn {
    std::size_t next_frame = 0;
    std::size_t texts_seen = 0;
    bool logged_on = false;
  };
  Book* book_of(const std::string& symbol) const;
  bool verify_signature(const std::string& payload, const std::string& signature) const;
  std::string check_signed_params(const Params& params, bool need_signature, Err& err) const;
  std::string place_order(const Params& p, Err& err);
  std::string cancel_order(const Params& p, Err& err);
  std::string modify_order(const Params& p, Err& err);
  std::string query_order(const Params& p, Err& err) const;
  std::string cancel_all_orders(const std::string& symbol, Err& err);
  std::string countdown(const Params& p, Err& err);
  std::string user_trades(const Params& p, Err& err) const;
  std::string income_history(const Params& p, Err& err) const;
  std::string open_orders_json(const std::string& symbol, int synthetic) const;
  UsdmFakeOrder* find_order(const Params& p, Err& err);
  std::string order_json(const UsdmFakeOrder& o) const;
  void book_trade(UsdmFakeOrder& o, int64_t qty, int64_t price, bool maker, UsdmFakeTrade* out);
  void close_order(UsdmFakeOrder& o, const std::string& status);
  void order_update(const UsdmFakeOrder& o, const std::string& exec, const UsdmFakeTrade* t);
  void account_update(const std::string& reason, const std::string& symbol);
  void send_user(const std::string& json);
  int64_t add_balance(int64_t delta);
  void prune_history();
  FakeReply listen_key_reply(const FakeRequest& request, const std::string& method);
  FakeReply handle_trading(const FakeRequest& request, const std::string& method,
                           const std::string& path, const Params& params);
  void log_call(std::string method, std::string path, const Params& params, int status);
  std::string api_reply(const std::string& id, int status, const std::string& result,
                        const Err& err, bool order);
  std::string handle_api_text(std::size_t conn, const std::string& text);
  void service_once() override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;

  UsdmFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  UsdmFakeAccount account_;
  uint64_t agg_id_ = 1;
  int64_t last_mark_ms_ = 0;
  int64_t weight_minute_ = 0;
  int64_t weight_used_ = 0;
  std::map<int64_t, UsdmFakeOrder> orders_;  // by orderId; closed ones pruned oldest first
  std::vector<UsdmFakeTrade> trades_;
  std::vector<UsdmFakeIncome> income_;
  std::map<std::string, int64_t> countdown_deadline_;  // symbol -> server ms
  std::map<std::string, std::size_t> countdown_lapses_;
  std::map<std::size_t, ApiConn> api_conns_;
  std::string listen_key_;
  int64_t next_order_id_ = 0;
  int64_t next_trade_id_ = 0;
  int64_t next_tran_id_ = 0;
  int64_t balance_ = 0;  // wallet, 1e-8
  int64_t orders_minute_ = 0;
  int64_t orders_used_ = 0;
  std::atomic<bool> user_blocked_{false};
  std::atomic<bool> api_blocked_{false};
  std::atomic<uint64_t> diffs_sent_{0};
  std::atomic<uint64_t> diffs_skipped_{0};
};

}  // namespace quovix::test
