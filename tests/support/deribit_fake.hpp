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
//   GET /api/v2/private/cancel_all_by_instrument?instrument_name=NAME with "Authorization:
//                                       deri-hmac-sha256 id=ClientId,ts=Timestamp,
//                                       sig=Signature,nonce=Nonce" (hex HMAC-SHA256 under the
//                                       secret of Timestamp \n Nonce \n GET \n target \n
//                                       body \n): result the number of orders cancelled; no
//                                       header 13009 "unauthorized", another (Basic
//                                       credentials too) 13004 "invalid_credentials", both
//                                       HTTP 401
//   other public methods -32601, other private ones 13009 "unauthorized" (HTTP 401).
//
// WebSocket /ws/api/v2, JSON-RPC by method, each request's id echoed as sent (a number or a
// string; none when the request had none): public/set_heartbeat (interval at least 10 s,
// result "ok"; then {"method":"heartbeat","params":{"type":"test_request"}} every interval,
// or every heartbeat_ms when set, and a test_request still unanswered by public/test at the
// next one closes the connection, as Deribit does), public/disable_heartbeat, public/test
// (result {"version"}, counted), public/get_time, public/subscribe and public/unsubscribe
// (params.channels; result: the channels taken or removed, in request order; unknown
// instruments, intervals other than 100ms and agg2 and other channel forms are left out),
// public/unsubscribe_all. Malformed requests: -32700 "Parse error", -32600 "Invalid
// Request", -32601 "Method not found", -32602 "Invalid params".
//
// Channels book.NAME.INTERVAL, ticker.NAME.INTERVAL and trades.NAME.INTERVAL. A book
// subscription gets a snapshot at once ("type":"snapshot", the whole book as ["new", price,
// amount] levels, no prev_change_id), then on every step that changed the book a "change"
// with the changed levels (new, change or delete with amount 0) whose prev_change_id is the
// change_id that subscription was sent last. A step moves a book's change_id by two at
// least. Tickers every ticker_every steps (the first one at once), one trade every
// trade_every steps. Subscribing a channel the connection holds changes nothing.
//
// The account (deribit_fake_private.cpp). public/auth with grant_type client_credentials
// (client_id and client_secret as configured), client_signature (client_id, timestamp,
// signature the hex HMAC-SHA256 under the secret of timestamp \n nonce \n data, nonce and
// data optional), either else 13004 "invalid_credentials", or
// refresh_token (a refresh token the fake gave and nobody used yet) gives {"access_token",
// "refresh_token","expires_in","scope","token_type":"bearer"}; the access token lives
// token_lifetime_s on the server clock. Every private method needs params.access_token, a
// live one, else 13009 "unauthorized". private/enable_cancel_on_disconnect ({"scope":
// "connection"}): when that connection ends, its open orders are cancelled (cancel_reason
// "cancel_on_disconnect") and announced on the others. private/subscribe and unsubscribe
// take user.orders.KIND.CURRENCY.raw, user.trades.KIND.CURRENCY.raw (KIND future, option,
// spot or any; CURRENCY BTC, ETH or any) and user.portfolio.CURRENCY beside the public
// channels; a portfolio subscription gets the summary at once. Orders: private/buy and
// private/sell (amount, or contracts x contract_size; limit or market; time_in_force
// good_til_cancelled, good_til_day, fill_or_kill, immediate_or_cancel; post_only,
// reject_post_only, label up to 64 characters, reduce_only kept as given), private/edit
// (order_id, amount or contracts, price, post_only), private/cancel, private/cancel_by_label
// (label, currency optional; result the count), private/cancel_all_by_instrument (count),
// each order reply {"order","trades"}. A limit crossing the streamed touch (a market order
// always) takes all of its amount at the touch as a taker; an ioc or fok limit that does
// not cross is cancelled; a post_only limit that would cross is refused 11054
// "post_only_reject" with reject_post_only, else moved one book tick off the touch. The
// streamed book itself never changes for them. fill() fills a resting limit as a maker at
// its price (an outside trade). Fees: the instrument's maker and taker rates, in the
// settlement currency; a balance moves by fees and option premiums only. Every change is
// announced after the request's reply: user.orders (the order), user.trades (an array of
// trades), user.portfolio (the currency's summary after a trade). Reconcile and history:
// private/get_open_orders_by_currency (currency, kind optional), get_positions (currency,
// kind optional; every instrument the account traded), get_account_summaries
// ({"summaries":[...]} of every currency held) and get_user_trades_by_currency_and_time
// (currency, kind, start_timestamp and end_timestamp inclusive, count 1 to 1000, default 10,
// sorting asc, desc or default (asc), historical accepted; {"trades","has_more"}).
// Order refusals: 10004 "order_not_found", 11044 "not_open_order", -32602 for bad params.
//
// Faults: drop every WebSocket connection or only the authenticated ones (close or reset, no
// close frame), the next change of a book with a prev_change_id one above the one sent last
// (one message), the next n REST requests of a path answered with a reply or after a delay,
// the next n authentications refused (13004), the next n requests of a WebSocket method
// answered with an error code, and a fill nobody is told of before the authenticated links
// drop (the trade only in history). The server clock can be moved on (token expiry). Every
// request (REST and WebSocket) goes into the call log, with no credential or token.
// Destruction stops the threads and both servers.

#include <simdjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
  std::string client_id = "drb-test-id";
  std::string client_secret = "drb-test-secret";
  int64_t token_lifetime_s = 10;  // expires_in of every token
  // Balances at the start, by currency, in this order in get_account_summaries.
  std::vector<std::pair<std::string, std::string>> balances = {{"BTC", "2.5"}, {"ETH", "40"}};
};

// One order of the account; prices and amounts in 1e-8 units, amounts in the instrument's
// amount unit (USD for inverse futures, the base coin for options).
struct DeribitFakeOrder {
  std::string order_id;
  std::string label;
  std::string instrument_name;
  std::string direction;   // "buy" / "sell"
  std::string order_type;  // "limit" / "market"
  std::string time_in_force = "good_til_cancelled";
  std::string order_state;    // open, filled, cancelled, rejected
  std::string cancel_reason;  // "user_request", "cancel_on_disconnect"; empty while open
  bool post_only = false;
  bool reject_post_only = false;
  bool reduce_only = false;
  bool replaced = false;  // edited at least once
  int64_t price = 0;
  int64_t amount = 0;
  int64_t filled_amount = 0;
  int64_t fill_value = 0;  // sum of price x amount of the fills, for average_price
  int64_t commission = 0;
  int64_t creation_timestamp = 0;
  int64_t last_update_timestamp = 0;
  std::size_t conn = 0;  // the connection that placed it
  bool open() const { return order_state == "open"; }
};

// One trade of the account.
struct DeribitFakeTrade {
  std::string trade_id;  // empty: no trade
  std::string order_id;
  std::string label;
  std::string instrument_name;
  std::string direction;
  std::string liquidity;  // "M" / "T"
  std::string fee_currency;
  std::string state;  // the order's state after it
  int64_t price = 0;
  int64_t amount = 0;
  int64_t fee = 0;  // positive: paid
  int64_t timestamp = 0;
  uint64_t trade_seq = 0;
  bool announced = true;  // sent on user.trades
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
  bool authed = false;                // a public/auth of it succeeded
  bool cancel_on_disconnect = false;
};

class DeribitFake : public FakeExchange {
 public:
  static constexpr const char* kVersion = "1.2.26";

  explicit DeribitFake(DeribitFakeOptions options = {});
  ~DeribitFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>/api/v2"
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/ws/api/v2"

  // One market-data step: every book moves, and each open connection gets the notifications
  // of the channels it holds. Returns the book changes written.
  std::size_t step() override;

  // Faults (and fail_next, delay_next).
  // Every WebSocket connection ends without a close frame (reset: with a TCP RST).
  void drop_streams(bool with_reset = false);
  // The next change of name (on whichever subscription gets one first) has a prev_change_id
  // one above the change_id sent before it; false for an unknown instrument.
  bool change_gap(const std::string& name);
  // Deribit's error response with that code and message, HTTP status as given.
  static FakeReply error_reply(int code, const std::string& message, int status = 400);
  // The authenticated connections end without a close frame (reset: with a TCP RST).
  void drop_private(bool with_reset = false);
  // The next n public/auth requests (either grant) answer 13004 "invalid_credentials".
  void refuse_auth(int n = 1);
  // The next n WebSocket requests of method answer the error code with message.
  void fail_method(const std::string& method, int code, int n = 1,
                   const std::string& message = "scripted failure");
  // Moves the server clock on (REST time, notifications, token expiry).
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }

  // Trading. fill: the open limit order of name (empty: any) nearest the top of its book, the
  // oldest among equals, trades amount (empty, bad or more than it has left: the rest) at its
  // price as a maker, as an outside trade would; announce false keeps it off every
  // connection. An empty trade_id when none rests.
  DeribitFakeTrade fill(const std::string& name = {}, const std::string& amount = {},
                        bool announce = true);
  // A fill nobody is told of, then drop_private(): the trade is only in the history. Nothing
  // closes when no order rests.
  DeribitFakeTrade missed_fill(const std::string& name = {}, const std::string& amount = {});
  std::vector<DeribitFakeOrder> orders() const;  // in placing order
  std::vector<DeribitFakeOrder> open_orders(const std::string& name = {}) const;
  std::vector<DeribitFakeTrade> trades() const;  // in trade order
  // The signed position of an instrument (1e-8 of its amount unit) and a currency's balance.
  int64_t position(const std::string& name) const;
  int64_t balance(const std::string& currency) const;
  // Accepted authentications: client_credentials, client_signature and refresh_token; those
  // by client_signature alone; refused ones.
  std::size_t auths() const;
  std::size_t signature_auths() const;
  std::size_t refreshes() const;
  // When an access token the fake gave runs out (server clock, ms); 0 for one it never gave.
  int64_t token_expiry_ms(const std::string& access_token) const;
  std::size_t auth_refusals() const;
  // Orders cancelled because their connection ended.
  std::size_t disconnect_cancels() const;
  // Open authenticated connections, and those with cancel-on-disconnect on.
  std::size_t private_links() const;
  std::size_t cancel_on_disconnect_links() const;

  // The call log holds every request: REST ("GET", the path, the query, the HTTP status)
  // and WebSocket ("WS", the method, the params' members as name=value joined by '&' with
  // channels joined by ',', then the request's id as id=ID when it had one, 0 or the error
  // code).

  // WebSocket requests received by method, answered or refused.
  std::size_t count_method(const std::string& method) const;

  // What was seen.
  std::vector<DeribitStreamConn> stream_connections() const;
  std::size_t open_links() const;
  std::size_t open_channels() const;  // over every open connection
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t changes_sent() const noexcept { return changes_sent_.load(); }
  uint64_t gaps_sent() const noexcept { return gaps_sent_.load(); }
  uint64_t tickers_sent() const noexcept { return tickers_sent_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }
  uint64_t test_requests_sent() const noexcept { return test_requests_sent_.load(); }
  uint64_t unanswered_closes() const noexcept { return unanswered_closes_.load(); }
  // The book's current change_id; 0 for an unknown instrument.
  uint64_t change_id(const std::string& name) const;

 private:
  struct Book;
  struct Sub;
  struct Conn;
  struct Pos {
    int64_t size = 0;  // signed, 1e-8 of the amount unit
    int64_t average_price = 0;
  };
  struct Token {
    int64_t expires_ms = 0;  // server clock
  };
  struct MethodFault {
    std::string method;
    int code = 0;
    std::string message;
    int remaining = 0;
  };
  struct Outcome;
  struct OrderParams;

  FakeReply handle(const FakeRequest& request) override;
  FakeReply route(const FakeRequest& request, const std::string& path, const std::string& query);
  std::string instrument_rows(const std::string& currency, const std::string& kind) const;
  std::string instrument_row(const Book& b) const;
  Book* book_of(const std::string& name) const;

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string answer_subscribe(Conn& c, const std::string& id, bool subscribe,
                               const std::vector<std::string>& channels, int64_t now, bool user);
  std::string book_push(Sub& s, bool snapshot, int64_t now);
  std::string ticker_push(const Sub& s, int64_t now);
  std::string trade_push(Book& b, int64_t now);
  void service_once() override;
  void heartbeats(int64_t now_steady_ms);
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;

  // The account, under mu_ (deribit_fake_private.cpp).
  std::string answer_auth(Conn& c, const std::string& id, const simdjson::dom::element* params,
                          FakeCall& call, int64_t now);
  // The 13009 refusal of a private request without a live access token; empty when it has one.
  std::string token_refusal(const std::string& id, const simdjson::dom::element* params,
                            FakeCall& call, int64_t now) const;
  std::string answer_private(Conn& c, const std::string& id, const std::string& method,
                             const simdjson::dom::element* params, FakeCall& call, int64_t now);
  std::string user_sub(Conn& c, const std::string& channel, bool& taken);
  FakeReply rest_cancel_all(const FakeRequest& request, const std::string& query, int64_t now);
  bool rest_signature_ok(const FakeRequest& request, const std::string& auth) const;
  // The params of buy, sell (edit: of edit); false with the refusal's reason and param.
  static bool read_order_params(const simdjson::dom::element* params, bool edit, OrderParams& p,
                                std::string& reason, std::string& param);
  // The amount of p in the instrument's unit (contracts x contract_size when given so).
  static bool order_amount(const Book& b, const OrderParams& p, int64_t& amount,
                           std::string& reason, std::string& param);
  Outcome place(Conn& c, const OrderParams& p, int64_t now);
  Outcome edit(const OrderParams& p, int64_t now);
  void settle(DeribitFakeOrder& o, std::vector<DeribitFakeTrade>& made, int64_t now);
  DeribitFakeTrade trade(DeribitFakeOrder& o, int64_t amount, int64_t price, bool maker,
                         int64_t now);
  std::size_t cancel_where(const std::function<bool(const DeribitFakeOrder&)>& which,
                           const std::string& reason, int64_t now);
  void close_order(DeribitFakeOrder& o, const std::string& reason, int64_t now);
  void on_disconnect(Conn& c, int64_t now);
  DeribitFakeOrder* order_of(const std::string& order_id);
  std::string order_json(const DeribitFakeOrder& o) const;
  std::string trade_json(const DeribitFakeTrade& t) const;
  std::string position_json(const Book& b, const Pos& p) const;
  std::string summary_json(const std::string& currency) const;
  std::string trades_page(const simdjson::dom::element* params, int& code, std::string& reason,
                          std::string& param) const;
  void announce_order(const DeribitFakeOrder& o);
  void announce_trades(const std::vector<DeribitFakeTrade>& made);
  void flush_outbox();
  int64_t mark_e8(const Book& b) const;

  DeribitFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> methods_;
  uint64_t trade_id_ = 312'000'000;
  // The account.
  std::vector<DeribitFakeOrder> orders_;
  std::vector<DeribitFakeTrade> trades_;
  std::map<std::string, Pos> positions_;  // by instrument name
  std::map<std::string, int64_t> balances_;
  std::map<std::string, Token> tokens_;  // by access token
  std::map<std::string, bool> refresh_;  // refresh token -> still unused
  std::vector<MethodFault> method_faults_;
  std::vector<std::pair<std::size_t, std::string>> outbox_;  // notifications after the reply
  uint64_t next_order_id_ = 31'000'000'001;
  uint64_t next_token_ = 1;
  int refuse_auth_ = 0;
  std::size_t auths_ = 0;
  std::size_t signature_auths_ = 0;
  std::size_t refreshes_ = 0;
  std::size_t auth_refusals_ = 0;
  std::size_t disconnect_cancels_ = 0;
  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> changes_sent_{0};
  std::atomic<uint64_t> gaps_sent_{0};
  std::atomic<uint64_t> tickers_sent_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> test_requests_sent_{0};
  std::atomic<uint64_t> unanswered_closes_{0};
};

}  // namespace quovix::test
