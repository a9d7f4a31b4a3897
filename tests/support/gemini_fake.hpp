#pragma once
// A loopback Gemini exchange for tests (spot and linear perpetuals: the start-up requests,
// market data and a trading account), written from Gemini's published API, sharing nothing
// with the adapter: REST on a FakeHttpServer, both WebSockets on one WsPeer, plain or TLS.
//
// REST, refusals as Gemini's error object {"result":"error","reason","message"}:
//   GET /v1/symbols/details/<symbol>   {"symbol","base_currency","quote_currency",
//                          "tick_size","quote_increment","min_order_size","status",
//                          "wrap_enabled","product_type","contract_type",
//                          "contract_price_currency"}; tick_size and quote_increment are JSON
//                          numbers, min_order_size a string, as Gemini writes them; another
//                          symbol 400 InvalidSymbol. Any case of the symbol is taken.
//   Signed POSTs: no body; headers X-GEMINI-APIKEY, X-GEMINI-PAYLOAD (base64 of a JSON object
//   with "request" (the path, query cut off) and "nonce") and X-GEMINI-SIGNATURE (hex
//   HMAC-SHA384 of the base64 text keyed with the secret). A missing header 400
//   MissingApikeyHeader / MissingPayloadHeader / MissingSignatureHeader, another key 400
//   InvalidApiKey, a wrong signature 400 InvalidSignature, a payload that is not a JSON
//   object 400 InvalidJson, "request" not the path 400 EndpointMismatch, a nonce not above
//   the key's last one (REST and the order socket's upgrade share it) or more than
//   nonce_window_ms off the server clock in Unix seconds (the key's nonce is time-based:
//   "Nonce '<n>' is not within 30 seconds of server time '<s>'") 400 InvalidNonce (counted).
//   Another method on a signed path 405, other paths 404.
//   /v1/orders             the open orders, oldest first: {"order_id","id","symbol",
//                          "exchange","avg_execution_price","side","type","timestamp",
//                          "timestampms","is_live","is_cancelled","is_hidden","was_forced",
//                          "executed_amount","remaining_amount","client_order_id","options",
//                          "price","original_amount"}
//   /v1/positions          [{"symbol","instrument_type":"perp","quantity","notional_value",
//                          "realised_pnl","unrealised_pnl","average_cost","mark_price"}] of
//                          the perpetuals held (not flat)
//   /v1/balances           [{"type":"exchange","currency","amount","available",
//                          "availableForWithdrawal"}] per currency
//   /v1/margin {"symbol"}  {"margin_assets_value","initial_margin","available_margin",
//                          "margin_maintenance_limit","leverage","notional_value",...}; an
//                          account without derivatives 400 AccountNotOfTypeRequired
//   /v1/order/cancel {"order_id"}   the order with "is_cancelled":true; one that already
//                          ended, its status with "is_cancelled" as it ended; another id 400
//                          OrderNotFound
//   /v1/order/cancel/session and /v1/order/cancel/all   {"result":"ok","details":
//                          {"cancelledOrders":[ids],"cancelRejects":[]}}
//   /v1/mytrades {"symbol","timestamp","limit_trades"}   the account's fills of the symbol
//                          (none: of every symbol) at or after "timestamp" (seconds, or ms
//                          from 1e11 up), the oldest limit_trades (default 50, at most 500),
//                          newest first: {"price","amount","timestamp","timestampms","type"
//                          "Buy"|"Sell","aggressor","fee_currency","fee_amount","tid",
//                          "order_id","client_order_id","exchange","is_auction_fill",
//                          "is_clearing_fill","symbol"}
//   /v1/perpetuals/fundingPayment?since=MS[&to=MS]   the funding payments with since <=
//                          time (< to), oldest first: {"hourlyFundingTransfer":{"eventType",
//                          "timestamp","assetCode","action":"Debit"|"Credit","quantity":
//                          {"currency","value"},"instrumentSymbol"}}
//   /v1/heartbeat          {"result":"ok"}; with heartbeat_required, heartbeat_timeout_s
//                          without one (counted from the key's first signed request) cancels
//                          every open order of the key
//   Every request goes into the call log as (method, path, the query and the payload's
//   members without the nonce, status); a refused nonce is counted apart.
//
// WebSocket "/" (any query). Without X-GEMINI-APIKEY the upgrade is public (market data
// only); with it X-GEMINI-NONCE, X-GEMINI-PAYLOAD (base64 of the nonce text) and
// X-GEMINI-SIGNATURE (hex HMAC-SHA384 of that base64 keyed with the secret) must hold and
// the nonce must pass as REST's does, else 401. "cancelOnDisconnect=true" in the query
// cancels the connection's orders when it ends.
//   Requests {"id":ID,"method":M[,"params":[...]]}, ID echoed as sent:
//   subscribe / unsubscribe of <sym>@depth@100ms, <sym>@bookTicker, <sym>@trade and, for
//   perpetuals, <sym>@markPrice and <sym>@fundingAmount (sym lower-case) answer
//   {"id","status":200,"result":null}; a stream the fake does not serve refuses the whole
//   request {"id","status":400,"error":{"code":-1121,"msg"}}. A new depth stream sends the
//   full book at once ("U" = "u" = the book's update id), then on every step that changed
//   the book the changed levels (quantity "0": gone) with "U" the "u" that stream sent last
//   plus one; a new bookTicker its touch at once, then on every move. Frames: depth
//   {"e":"depthUpdate","E" (ns),"s","U","u","b":[[price,qty]...],"a"}, bookTicker {"u","E",
//   "s","b","B","a","A"}, trade {"e":"trade","E","s","t","p","q","m"} every trade_every
//   steps, markPrice {"e":"markPrice","E","s","p"} every mark_every steps, fundingAmount
//   {"e":"fundingAmount","E","s","f","p","i":60,"T" (ns)} every funding_every steps; "s" in
//   upper case. "time" answers {"id","status":200,"result":{"serverTime":ms}}, "ping"
//   {"id","status":200,"result":{}}; anything else 400 with code -1100.
//   On an authenticated connection: orders@account and balances@account (on a public one
//   401, code -1002); order.place {"symbol","side":"BUY"|"SELL","type":"LIMIT"|"MARKET",
//   "timeInForce":"GTC"|"IOC"|"FOK"|"MOC","price" (LIMIT),"quantity","clientOrderId"}
//   answers {"id","status":200,"result":{"orderId","clientOrderId","symbol","status":"NEW"}}
//   (or 400 with -1121 InvalidSymbol, -1013 InvalidPrice / InvalidQuantity, -1102 for a
//   malformed one), then orderUpdate frames: NEW; fills as the taker against the book's
//   levels up to the limit (the book stays as it is); the rest rests (GTC) or ends CANCELED
//   with "r" ImmediateOrCancelWouldPost (IOC, MARKET); a FOK the book cannot fill ends
//   CANCELED FillOrKillWouldNotFill, a MOC that would take MakerOrCancelWouldTake; a spot
//   order the balance cannot carry REJECTED InsufficientFunds. order.cancel {"orderId"}
//   answers 200 and CANCELED "r":"Requested", or 400 -2011 OrderNotFound. orderUpdate:
//   {"e","E","T","s","c","i","S","o","f","p","q","X","r","z" (left),"Z" (this fill's
//   quantity; for other states the executed quantity),"L","t","n","N","m"}; balanceUpdate
//   {"e","E","u","B":[{"a","f" (available),"c" (total)}]} after every change of the
//   balances, to every connection holding the stream. A resting order fills as maker when a
//   step's book crosses it (cross_fills), or when fill() says so.
//
// Faults: drop every connection or those of one role with a close frame, a cut or a reset;
// silence; the next n REST requests of a path answered with a reply or after a delay
// (fail_next, delay_next); the next n subscriptions (of a stream kind) refused; a depth
// update whose "U" skips an id; fills no longer reported on the order socket (mytrades still
// has them); the next n orders rejected or their requests refused; a funding payment at any
// time (also while the order socket is down); the heartbeat's lapse. Destruction stops the
// threads and both servers.

#include <simdjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::test {

// One instrument as symbols/details gives it; decimals as texts.
struct GeminiFakeSymbol {
  std::string symbol;                    // lower case, as paths and streams name it: "btcusd"
  std::string base;                      // "BTC"
  std::string quote;                     // "USD"
  bool perpetual = false;                // product_type "swap" (else "spot")
  std::string contract_type;             // empty: "linear" for a perpetual, "vanilla" for spot
  std::string quote_increment = "0.01";  // the price tick
  std::string tick_size = "0.00000001";  // the quantity step
  std::string min_order_size = "0.00001";
  std::string book_lot;  // the size unit of the book's levels; empty: tick_size
  std::string status = "open";
  std::string mid = "65000";            // the book's starting mid
  std::string funding_amount = "0.25";  // "f" of its fundingAmount frames
};

// btcusd (spot, tick 0.01, step 1e-8) and btcgusdperp (linear, quoted in GUSD, tick 0.5,
// step 0.0001), both books in levels of 0.001 BTC steps.
std::vector<GeminiFakeSymbol> gemini_fake_symbols();

// A perpetual position the account holds from the start (decimal texts).
struct GeminiFakeHolding {
  std::string symbol;
  std::string quantity;  // signed
  std::string average_cost;
};

struct GeminiFakeOptions {
  bool tls = false;
  std::vector<GeminiFakeSymbol> symbols;  // empty: gemini_fake_symbols()
  int levels = 8;                         // per side at the start
  uint64_t first_update_id = 1000;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;  // where the server clock stands against the wall clock
  int pump_interval_ms = 0;     // > 0: a thread steps at this interval from construction
  int trade_every = 3;
  int mark_every = 2;
  int funding_every = 5;
  std::string api_key = "account-gmfaketestkey";
  std::string api_secret = "gmfaketestsecret";
  int64_t nonce_window_ms = 30000;  // how far a nonce (in s) may stray from the clock
  bool heartbeat_required = false;
  int heartbeat_timeout_s = 30;
  bool derivatives = true;  // false: /v1/margin refuses with AccountNotOfTypeRequired
  // Currency and amount (decimal text) the account starts with.
  std::vector<std::pair<std::string, std::string>> balances = {
      {"USD", "100000"}, {"BTC", "2"}, {"GUSD", "50000"}};
  std::vector<GeminiFakeHolding> positions;  // flat when empty
  std::string maker_fee = "0.001";           // of the notional
  std::string taker_fee = "0.004";
  int leverage = 10;        // a perpetual's margin is notional / leverage
  bool cross_fills = true;  // a step fills the resting orders its book crosses
};

// One order of the account; prices and quantities in 1e-8 units.
struct GeminiFakeOrder {
  uint64_t id = 0;
  std::string symbol;  // lower case
  std::string client_order_id;
  bool buy = false;
  bool market = false;
  std::string tif;  // GTC, IOC, FOK, MOC
  int64_t price = 0;
  int64_t quantity = 0;
  int64_t executed = 0;
  int64_t notional = 0;         // of the fills, for the average price
  std::string status;           // open, filled, canceled, rejected
  std::string reason;           // of a cancel or reject
  std::size_t conn = SIZE_MAX;  // the connection that placed it
  int64_t time_ms = 0;
  bool open() const { return status == "open"; }
  int64_t left() const { return quantity - executed; }
};

// One fill of the account (tid 0: none).
struct GeminiFakeTrade {
  uint64_t tid = 0;
  uint64_t order_id = 0;
  std::string symbol;
  std::string client_order_id;
  bool buy = false;
  bool aggressor = false;  // the account was the taker
  int64_t price = 0;
  int64_t amount = 0;
  int64_t fee = 0;
  std::string fee_currency;
  int64_t time_ms = 0;
  bool reported = false;  // sent on the order socket
  int64_t left = 0;       // its order's quantity left after it
};

struct GeminiFakeFunding {
  std::string symbol;  // lower case
  std::string asset;
  int64_t amount = 0;  // 1e-8, negative: paid (Debit)
  int64_t time_ms = 0;
};

struct GeminiFakePosition {
  int64_t quantity = 0;  // signed, 1e-8
  int64_t average_cost = 0;
  int64_t realised = 0;  // closed moves less fees
};

struct GeminiFakeBalance {
  int64_t amount = 0;  // 1e-8
  int64_t available = 0;
};

// What a connection is: public (market data only) or authenticated (the order socket).
enum class GeminiLinkRole : uint8_t { Md, Order };
// How a connection is dropped: with a close frame (1001), ended without one, or reset.
enum class GeminiDrop : uint8_t { Close, Cut, Reset };

// One WebSocket connection as the fake sees it.
struct GeminiStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  GeminiLinkRole role = GeminiLinkRole::Md;
  bool cancel_on_disconnect = false;
  std::vector<std::string> channels;  // streams held now, in subscription order
  std::size_t pings = 0;
  std::size_t requests = 0;  // order.place and order.cancel
};

// The heartbeat's dead man's switch.
struct GeminiFakeHeartbeat {
  bool required = false;
  bool armed = false;
  std::size_t heartbeats = 0;
  std::size_t lapsed = 0;
};

class GeminiFake : public FakeExchange {
 public:
  explicit GeminiFake(GeminiFakeOptions options = {});
  ~GeminiFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>", no path
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/", both sockets

  // One market-data step: every book moves, resting orders it crosses fill, and each open
  // connection gets what its streams carry. Returns the depth updates written.
  std::size_t step() override;

  // Faults (and fail_next, delay_next, go_silent, speak).
  void drop_streams(bool with_reset = false);
  void drop_links(GeminiLinkRole role, GeminiDrop how = GeminiDrop::Close);
  // Gemini's error object with that HTTP status.
  static FakeReply error_reply(int status, const std::string& reason, const std::string& message);
  // The next n subscribe requests naming a stream of kind (depth, bookTicker, trade,
  // markPrice, fundingAmount, orders, balances; empty: any) are refused whole.
  void fail_subscribe(int n, const std::string& kind = {}, int status = 429, int code = -1003,
                      const std::string& msg = "Too many requests");
  // The next depth update of symbol has a "U" one above the id that should follow; false for
  // an unknown symbol.
  bool update_gap(const std::string& symbol);
  // Fills from now on are (not) sent on the order socket; mytrades has them either way.
  void report_fills(bool on);
  // The next n orders are accepted and then REJECTED with reason.
  void reject_orders(int n, const std::string& reason);
  // The next n order.place / order.cancel requests answer status with code and msg.
  void fail_order_requests(int n, int status, int code, const std::string& msg);
  void set_heartbeat_required(bool on);
  // Moves the server clock on (nonce window, heartbeat).
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }

  // Trading. fill: the open order ref names (its id or client order id; empty: the oldest
  // open one) fills qty (1e-8; 0 or more than it has left: the rest) at its price as maker;
  // report false keeps it off the order socket. tid 0 when no order matched.
  GeminiFakeTrade fill(const std::string& ref = {}, int64_t qty = 0, bool report = true);
  // A funding payment of amount (1e-8, negative: paid) on a perpetual, booked on its quote
  // currency and sent as a balanceUpdate to whoever holds balances@account; false for a
  // symbol that is not a perpetual.
  bool pay_funding(const std::string& symbol, int64_t amount);
  std::vector<GeminiFakeOrder> orders() const;  // every order, by id
  std::vector<GeminiFakeOrder> open_orders(const std::string& symbol = {}) const;
  std::vector<GeminiFakeTrade> trades() const;  // in the order they happened
  std::vector<GeminiFakeFunding> fundings() const;
  GeminiFakePosition position(const std::string& symbol) const;
  GeminiFakeBalance balance(const std::string& currency) const;
  GeminiFakeHeartbeat heartbeat() const;
  // The signed requests and upgrades refused for their nonce, their signature or key.
  std::size_t nonces_refused() const noexcept { return nonces_refused_.load(); }
  std::size_t signatures_refused() const noexcept { return signatures_refused_.load(); }
  std::size_t upgrades_refused() const noexcept { return upgrades_refused_.load(); }
  int64_t last_nonce() const;  // of the account's key; 0 before any

  // What was seen. WS requests go into the call log as ("WS", method, "id=ID&params=..."
  // (order requests: their params' members), status), upgrades as ("GET", "/", "auth=0" or
  // "auth=1" [&reason=WHY], 101 or 401).
  std::vector<GeminiStreamConn> stream_connections() const;
  std::size_t open_links() const;
  std::size_t open_channels() const;
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  uint64_t updates_sent() const noexcept { return updates_sent_.load(); }
  uint64_t gaps_sent() const noexcept { return gaps_sent_.load(); }
  uint64_t tickers_sent() const noexcept { return tickers_sent_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }
  uint64_t marks_sent() const noexcept { return marks_sent_.load(); }
  uint64_t fundings_sent() const noexcept { return fundings_sent_.load(); }
  uint64_t order_updates_sent() const noexcept { return order_updates_sent_.load(); }
  uint64_t balance_updates_sent() const noexcept { return balance_updates_sent_.load(); }
  // The book's update id; 0 for an unknown symbol.
  uint64_t update_id(const std::string& symbol) const;

 private:
  struct Book;
  struct Sub;
  struct Conn;
  struct Account;
  // A signed request that passed: its payload's members.
  struct Signed;

  FakeReply handle(const FakeRequest& request) override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;
  void service_once() override;

  // Not under mu_: the key, signature, payload, endpoint and nonce of a signed POST; a
  // refusal, or ok with the payload parsed into s.
  bool check_signed(const FakeRequest& request, const std::string& path, Signed& s,
                    FakeReply& refusal) const;
  // The nonce rule, under nonce_mu_: true when it passes (and is taken as the last one).
  bool take_nonce(const std::string& key, int64_t nonce, std::string& why) const;
  FakeReply symbol_details(const std::string& symbol) const;
  Book* book_of(const std::string& symbol) const;

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string subscribe(Conn& c, const std::string& id, const simdjson::dom::element& params,
                        bool on, FakeCall& call);
  std::string depth_frame(const Book& b, uint64_t first, const FakeBook::Changes& bids,
                          const FakeBook::Changes& asks, int64_t ns);
  std::string snapshot_frame(const Book& b, int64_t ns);
  std::string ticker_frame(const Book& b, int64_t ns);

  // The account (gemini_fake_trading.cpp), under mu_.
  FakeReply signed_route(const Signed& s, const std::string& path, const std::string& query,
                         int64_t now);
  FakeReply orders_reply() const;
  FakeReply positions_reply() const;
  FakeReply balances_reply() const;
  FakeReply margin_reply(const Signed& s) const;
  FakeReply cancel_reply(const Signed& s, int64_t now);
  FakeReply cancel_session_reply(int64_t now);
  FakeReply mytrades_reply(const Signed& s) const;
  FakeReply funding_reply(const std::string& query) const;
  std::string answer_order(Conn& c, const std::string& id, const std::string& method,
                           const simdjson::dom::element& root, int64_t now, FakeCall& call);
  std::string place(Conn& c, const std::string& id, const simdjson::dom::element& params,
                    int64_t now, FakeCall& call);
  std::string cancel_request(const std::string& id, const simdjson::dom::element& params,
                             int64_t now, FakeCall& call);
  void cancel_order(GeminiFakeOrder& o, const std::string& reason, int64_t now);
  void take_book(GeminiFakeOrder& o, int64_t now);
  void book_fill(GeminiFakeOrder& o, int64_t qty, int64_t price, bool taker, int64_t now,
                 bool report);
  void cross_resting(int64_t now);
  void account_tick(int64_t now);
  void end_connection_orders(std::size_t index, int64_t now);
  GeminiFakeOrder* order_of(const std::string& ref);
  int64_t locked_amount(const std::string& currency) const;
  bool affordable(const GeminiFakeOrder& o) const;
  std::string order_json(const GeminiFakeOrder& o) const;
  std::string order_update(const GeminiFakeOrder& o, const std::string& state,
                           const GeminiFakeTrade* fill, int64_t now) const;
  void push_order(const std::string& frame);
  void push_balances(int64_t now);
  void flush_outbox();

  GeminiFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<Account> account_;  // under mu_
  FakeSubRefusals sub_refusals_;      // under mu_
  struct SubRefusal {
    int status = 0;
    std::string msg;
  };
  std::map<int, SubRefusal> refusal_forms_;  // by code
  uint64_t next_md_trade_id_ = 880'000'001;
  std::vector<std::pair<std::size_t, std::string>> outbox_;  // pushes after the reply

  // The nonce rule's state, apart from mu_: upgrades are checked on the peer's thread.
  mutable std::mutex nonce_mu_;
  mutable std::map<std::string, int64_t> last_nonce_;
  mutable std::vector<FakeCall> upgrade_calls_;  // under nonce_mu_, into the log later
  mutable std::atomic<std::size_t> nonces_refused_{0};
  mutable std::atomic<std::size_t> signatures_refused_{0};
  mutable std::atomic<std::size_t> upgrades_refused_{0};

  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> updates_sent_{0};
  std::atomic<uint64_t> gaps_sent_{0};
  std::atomic<uint64_t> tickers_sent_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> marks_sent_{0};
  std::atomic<uint64_t> fundings_sent_{0};
  std::atomic<uint64_t> order_updates_sent_{0};
  std::atomic<uint64_t> balance_updates_sent_{0};
};

}  // namespace quovix::test
