#pragma once
// A loopback Bybit v5 exchange for tests, written from Bybit's published v5 API, sharing
// nothing with the adapter: REST replies on a FakeHttpServer, the public streams on a
// WsPeer, plain or TLS.
//
// REST: GET /v5/market/time, /v5/market/instruments-info (spot and linear entries),
// and the signed endpoints (account and trading, below), which check X-BAPI-API-KEY,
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
// Faults: drop every public stream connection, number a book's next messages from u = 1 (a
// restarted service), and answer the next n requests of a path with a given reply or after
// a delay. Everything is bounded; destruction stops the threads and both servers.
//
// Trading. Signed REST (the signature over timestamp + key + recv window + the query of a
// GET or the JSON body of a POST): POST /v5/order/create, amend, cancel, cancel-all (one
// symbol per request; without one it is refused) and disconnected-cancel-all; GET
// /v5/order/realtime (newest first, cursor pages of at most 50), /v5/position/list
// (symbol or settleCoin, cursor pages of at most 200), /v5/account/wallet-balance (UNIFIED)
// and /v5/execution/list (Trade and Funding rows, newest first, 7-day windows, cursor pages
// of at most 100). Every reply carries X-Bapi-Limit, X-Bapi-Limit-Status and
// X-Bapi-Limit-Reset-Timestamp of the path's budget in the current second.
// /v5/private: "auth" (HMAC of "GET/realtime" + expires), then "subscribe" to order,
// execution, position, wallet and dcp.* (and their category forms); every order change is
// pushed on the order topic, every fill on the execution, order, position (linear) and
// wallet topics, every funding settlement on the execution and wallet topics. /v5/trade: "auth",
// then order.create, order.amend and order.cancel with reqId and a header timestamp, answered with
// retCode, retMsg, op, data {orderId, orderLinkId} and the rate-limit header texts; a reqId
// seen on any trade link in the last kReqIdWindowMs (10 minutes) of the fake's clock is
// refused untouched with 20006 "reqId is duplicated" (the venue says only that a reqId
// "can't be duplicated"; the window is the fake's choice). Signed
// requests, auth ops and order ops are kept in a call log (calls()). Orders never match the
// streamed book by themselves: a limit order rests until fill() fills it (partly or fully) at its
// price as a maker; market orders, and IOC, FOK or GTC limits that cross the streamed top, take it
// at once; a post-only order that would take is cancelled with EC_PostOnlyWillTakeLiquidity.
// One-way mode takes positionIdx 0 only, hedge mode 1 or 2. Disconnect cancel-all: once armed for a
// product and a private link has subscribed its dcp topic, every open order of that product is
// cancelled when no such link has been open for timeWindow seconds; the cancels are published on
// the order topic to the next private link that subscribes it.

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
  std::string max_mkt_qty;               // linear maxMktOrderQty; empty: max_qty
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
// an empty one-way row, or in hedge mode the two empty rows of positionIdx 1 and 2. Fills
// move the one-way rows and the wallet's coins.
struct BybitFakeAccount {
  std::string margin_mode = "REGULAR_MARGIN";
  bool hedge_mode = false;
  std::vector<BybitFakePosition> positions;
  // The UNIFIED wallet: coin -> wallet balance text.
  std::map<std::string, std::string> coins = {{"USDT", "10000"}, {"USDC", "0"}, {"BTC", "0"}};
  int leverage = 10;  // initial margin = notional / leverage
};

// One order as the fake keeps it; prices and quantities in 1e-8 units.
struct BybitFakeOrder {
  uint64_t seq = 0;  // creation order
  std::string order_id;
  std::string order_link_id;
  std::string category;
  std::string symbol;
  std::string side;           // "Buy" / "Sell"
  std::string order_type;     // "Limit" / "Market"
  std::string time_in_force;  // GTC, IOC, FOK, PostOnly
  int64_t price = 0;
  int64_t qty = 0;
  int64_t cum_exec_qty = 0;
  int64_t cum_exec_value = 0;
  int64_t cum_exec_fee = 0;
  std::string status;  // New, PartiallyFilled, Filled, Cancelled, PartiallyFilledCanceled
  std::string cancel_type = "UNKNOWN";
  std::string reject_reason = "EC_NoError";
  bool reduce_only = false;
  int position_idx = 0;
  int amends = 0;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
  bool open() const { return status == "New" || status == "PartiallyFilled"; }
};

// One row of the account's execution history: a trade, or a funding settlement (linear).
struct BybitFakeExecution {
  uint64_t seq = 0;
  std::string exec_id;
  std::string exec_type;  // "Trade", "Funding", or one the venue makes ("AdlTrade", ...)
  std::string create_type = "CreateByUser";
  std::string category;
  std::string symbol;
  std::string order_id;  // empty for funding
  std::string order_link_id;
  std::string side;
  int64_t price = 0;
  int64_t qty = 0;
  int64_t fee = 0;  // paid by the account; negative: received
  std::string fee_rate;
  std::string fee_currency;  // spot only
  bool maker = false;
  int64_t order_price = 0;
  int64_t order_qty = 0;
  int64_t leaves_qty = 0;
  std::string order_type;
  int64_t time_ms = 0;
};

// How long the fake remembers a trade request's reqId.
inline constexpr int64_t kReqIdWindowMs = 600'000;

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
  std::string maker_fee_rate = "0.0002";
  std::string taker_fee_rate = "0.00055";
  int order_limit = 10;  // requests per second per order path, as the venue reports it
  int other_limit = 50;
};

// One stream connection as the fake sees it.
struct BybitStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;     // "/v5/public/linear", "/v5/private", "/v5/trade"
  bool open = false;
  std::vector<std::string> topics;  // subscribed now, in order
  bool authed = false;              // private and trade links: auth succeeded
};

class BybitFake : public FakeExchange {
 public:
  explicit BybitFake(BybitFakeOptions options = {});
  ~BybitFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>"
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>", the base of the stream paths

  // One market-data step: every book moves, and each open connection gets the messages of
  // the topics it subscribed. Returns the depth messages (orderbook.<depth>, depth > 1)
  // written.
  std::size_t step() override;

  // Faults (and fail_next, delay_next).
  // Every public stream connection ends without a close frame (reset: with a TCP RST); the
  // private and trade links stay.
  void drop_streams(bool with_reset = false);
  // The private (trade) links end without a close frame; block also refuses new ones with
  // 503 until unblock().
  void drop_private(bool block = false);
  void drop_trade(bool block = false);
  void unblock();
  // The next message of each depth topic of symbol (empty: every symbol) is a delta with
  // u = 1, as after a service restart; the topics count on from there.
  void reset_update_ids(const std::string& symbol = {});
  // The v5 envelope {"retCode":ret_code,"retMsg":msg,"result":{},...} with that status.
  static FakeReply error_reply(int ret_code, const std::string& msg, int status = 200);

  // Moves the server clock on (the reqId window, order times).
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }

  // Account state (under the fake's lock).
  void set_account(BybitFakeAccount account);
  BybitFakeAccount account() const;

  // Trading. fill: the open limit order of symbol (empty: any) nearest the mid, the oldest
  // among equals, fills qty (empty or more than it has left: the rest) at its price as a
  // maker; the execution, seq 0 when no order was open.
  BybitFakeExecution fill(const std::string& symbol = {}, const std::string& qty = {});
  // A funding settlement on a linear symbol: fee paid by the account (negative: received).
  BybitFakeExecution pay_funding(const std::string& symbol, const std::string& fee);
  // An execution the venue makes on a linear symbol's one-way position: "AdlTrade" (an
  // auto-deleveraging) or "BustTrade" (a liquidation takeover), side and qty the account's
  // ("Sell" reduces a long), at price, the taker fee charged. It belongs to an order of the
  // venue's (orderLinkId ""), moves the position and wallet, is pushed on the execution,
  // position and wallet topics and is listed by /v5/execution/list. seq 0 for an unknown
  // symbol, type or number.
  BybitFakeExecution venue_execution(const std::string& exec_type, const std::string& symbol,
                                     const std::string& side, const std::string& qty,
                                     const std::string& price);
  // The next n trade-API requests of op ("order.create", "order.amend", "order.cancel") are
  // answered code / msg, as the venue's "1. internal server error; 2. Service is
  // restarting" (10016). carried_out: the request takes effect all the same (the venue
  // took the order and then failed to answer), else it is refused untouched.
  void fail_next_trade(const std::string& op, int n, int code, const std::string& msg,
                       bool carried_out);
  std::vector<BybitFakeOrder> orders() const;  // every order, open or not, by creation
  std::vector<BybitFakeOrder> open_orders(const std::string& symbol = {}) const;
  std::vector<BybitFakeExecution> executions() const;
  // The DCP window armed for a product ("DERIVATIVES", "SPOT", "OPTIONS"); 0 when not.
  int dcp_window(const std::string& product) const;
  // Orders cancelled by a lapsed disconnect window.
  std::size_t dcp_cancels() const;
  // The call log: every signed REST call and every private and trade operation: methods
  // "GET"/"POST" (params: the query, or the body's top-level members), "PRIVATE" and "TRADE"
  // (path: the op; params: the order body's members), status: the retCode.
  // Open private (trade) links whose auth succeeded.
  std::size_t authed_private() const;
  std::size_t authed_trade() const;

  // What was seen.
  // Signed requests whose key, time and signature passed.
  std::size_t signed_requests() const noexcept { return signed_ok_.load(); }
  std::vector<BybitStreamConn> stream_connections() const;
  // Operation requests received with this op ("subscribe", "unsubscribe", "ping").
  std::size_t count_ops(const std::string& op) const;
  // Depth snapshots sent (subscriptions of orderbook.<depth>, depth > 1, answered).
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t deltas_sent() const noexcept { return deltas_sent_.load(); }
  // The last u of a depth topic; 0 before anyone subscribed it.
  uint64_t update_id(const std::string& category, const std::string& symbol, int depth) const;

 private:
  struct Book;
  struct Conn;
  struct Sub;

  FakeReply handle(const FakeRequest& request) override;
  FakeReply route(const FakeRequest& request, const std::string& path, const std::string& query);
  // The refusal of a signed request, or ok with an empty reply; payload is what the
  // signature covers (a GET's query, a POST's body).
  FakeReply check_signed(const FakeRequest& request, const std::string& payload, bool& ok);
  FakeReply envelope(const std::string& result) const;
  std::string instruments_info(const std::string& category, const std::string& symbol) const;
  // Under mu_.
  std::string position_list(const std::string& query, std::string& error) const;
  std::string account_info() const;

  Book* book_of(const std::string& category, const std::string& symbol) const;
  std::string answer_op(std::size_t conn, const std::string& text);

  // Trading, under mu_. A refusal sets err {retCode, retMsg}.
  struct Err {
    int code = 0;
    std::string msg;
  };
  struct Body;
  void rate_headers(const std::string& bucket, bool order, FakeReply& r, std::string* header_json);
  FakeReply trading_rest(const FakeRequest& request, const std::string& path,
                         const std::string& query);
  std::string create_order(const Body& b, Err& err);
  std::string amend_order(const Body& b, Err& err);
  std::string cancel_order(const Body& b, Err& err);
  std::string cancel_all(const Body& b, Err& err);
  std::string set_dcp(const Body& b, Err& err);
  std::string open_orders_page(const std::string& query, Err& err) const;
  std::string wallet_balance(const std::string& query, Err& err) const;
  std::string execution_page(const std::string& query, Err& err) const;
  BybitFakeOrder* find_order(const Body& b, Err& err);
  std::string order_item(const BybitFakeOrder& o) const;
  std::string execution_item(const BybitFakeExecution& e) const;
  std::string position_item(const Book& b, const BybitFakePosition& p) const;
  std::string wallet_item() const;
  void publish_order(const BybitFakeOrder& o);
  void publish_fill(const BybitFakeOrder& o, const BybitFakeExecution& e);
  void push_private(const std::string& topic, const std::string& category,
                    const std::string& items);
  void book_execution(BybitFakeOrder& o, int64_t qty, int64_t price, bool maker);
  // A linear one-way position takes a signed quantity at price: entry, realised PnL and the
  // settle coin less fee move.
  void move_linear_position(const Book& b, int64_t signed_qty, int64_t price, int64_t fee);
  void close_order(BybitFakeOrder& o, const std::string& cancel_type,
                   const std::string& reject_reason = "EC_NoError");
  BybitFakePosition& one_way(const std::string& symbol);
  int64_t coin(const std::string& name) const;
  void add_coin(const std::string& name, int64_t delta);
  std::string next_uuid();
  std::string answer_private(Conn& c, const std::string& text);
  std::string answer_trade(Conn& c, const std::string& text);
  void check_dcp(int64_t now);
  std::string subscribe(Conn& c, const std::vector<std::string>& topics, std::string& error,
                        bool& ok);
  std::string unsubscribe(Conn& c, const std::vector<std::string>& topics, std::string& error,
                          bool& ok);
  std::string depth_message(Book& b, int depth, bool snapshot, int64_t now);
  std::string ticker_message(const Book& b, bool snapshot, int64_t now) const;
  std::string trade_message(Book& b, int64_t now);
  void service_once() override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;

  BybitFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> ops_;
  BybitFakeAccount account_;
  uint64_t trade_id_ = 1;
  std::map<uint64_t, BybitFakeOrder> orders_;  // by seq
  std::vector<BybitFakeExecution> executions_;
  std::map<std::string, int64_t> req_ids_;  // reqId -> first seen, server ms
  struct TradeFault {
    std::string op;
    int left = 0;
    int code = 0;
    std::string msg;
    bool carried_out = false;
  };
  std::vector<TradeFault> trade_faults_;
  std::map<std::string, std::pair<int64_t, int>> limits_;  // bucket -> (second, used)
  std::map<std::string, int> dcp_window_;                  // product -> seconds
  std::map<std::string, int64_t> dcp_lost_ms_;             // product -> since (0: a link is up)
  std::vector<std::string> dcp_pending_;                   // order items to publish when back
  std::size_t dcp_cancels_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t uuid_ = 0;
  std::atomic<bool> private_blocked_{false};
  std::atomic<bool> trade_blocked_{false};
  std::atomic<std::size_t> signed_ok_{0};
  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> deltas_sent_{0};
};

}  // namespace quovix::test
