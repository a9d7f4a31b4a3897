#pragma once
// A loopback Coinbase Advanced Trade exchange for tests (spot products: the public start-up
// requests, the market-data WebSocket and a trading account with its user channel), written
// from Coinbase's published API, sharing nothing with the adapter: REST on a FakeHttpServer,
// both WebSockets on one WsPeer, plain or TLS.
//
// REST (every request goes into the call log as (method, path, the query, then a JSON body's
// members (fake_json_params), then "auth=0|1", 1 when an Authorization header came, status)):
//   GET /api/v3/brokerage/time   {"iso":"2024-01-02T03:04:05.678Z","epochSeconds":"1704164645",
//                            "epochMillis":"1704164645678"} of the server clock (the wall
//                            clock plus clock_offset_ms and what shift_clock added)
//   GET /api/v3/brokerage/market/products/<id>   the product as Coinbase writes it: decimals
//                            and ids as strings ("quote_increment","base_increment",
//                            "base_min_size","quote_min_size","base_currency_id",
//                            "quote_currency_id","status","product_type",...), the flags
//                            ("trading_disabled","is_disabled","view_only","cancel_only",
//                            "limit_only","post_only") as JSON literals; an unknown id 404
//                            {"error":"NOT_FOUND","error_details","message"}
//   another GET path 404 with that body; another method on a served path 405.
//
// Signed REST: "Authorization: Bearer <JWT>", an ES256 token checked against the key's public
// half: header {"alg":"ES256","kid":<key name>,"nonce","typ":"JWT"}, claims {"sub":<key name>,
// "iss":"cdp","nbf","exp" (exp - nbf = 120, nbf no more than 1 s ahead of the server clock,
// exp after it),"uri":"<METHOD> <jwt_host><path>"}, signature r || s over header.claims, all
// three base64url without padding. A missing or bad token (or a scripted refusal) 401
// {"error":"UNAUTHENTICATED","message":<why>}; a nonce seen before is taken but counted.
//   POST /api/v3/brokerage/orders {"client_order_id","product_id","side":"BUY"|"SELL",
//       "order_configuration":{one of "limit_limit_gtc":{"base_size","limit_price",
//       "post_only"},"sor_limit_ioc":{"base_size","limit_price"},"limit_limit_fok":{...},
//       "market_market_ioc":{"base_size"} (a sell)}}   200 {"success":true,"success_response":
//       {"order_id","product_id","side","client_order_id"},"order_configuration"}, or 200
//       {"success":false,"failure_reason":"UNKNOWN_FAILURE_REASON","order_id":"",
//       "error_response":{"error","message","error_details","new_order_failure_reason" or
//       "preview_failure_reason"},"order_configuration"} for: an unknown product
//       (INVALID_PRODUCT_ID), a product not online or trading_disabled / cancel_only
//       (TRADING_DISABLED), another side (INVALID_SIDE), another configuration or a
//       market buy, which the venue sizes by quote_size only
//       (UNSUPPORTED_ORDER_CONFIGURATION), a size off base_increment (INVALID_SIZE_PRECISION)
//       or below base_min_size (PREVIEW_INVALID_BASE_SIZE_TOO_SMALL), a price off
//       quote_increment (INVALID_PRICE_PRECISION), a notional below quote_min_size
//       (PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL), a post-only that would take
//       (INVALID_LIMIT_PRICE_POST_ONLY), a client_order_id used before
//       (DUPLICATE_CLIENT_ORDER_ID), more than the account holds (INSUFFICIENT_FUND), or a
//       scripted refusal; a body that is not such an object 400 INVALID_ARGUMENT. An order
//       taken matches as the taker against the book up to its limit (the book stays as it
//       is): gtc rests what is left, sor_limit_ioc and market_market_ioc cancel it, a fok
//       the book cannot fill whole is cancelled untouched.
//   POST /api/v3/brokerage/orders/batch_cancel {"order_ids":[...]} (1 to 100)   {"results":
//       [{"success","failure_reason","order_id"}]}: UNKNOWN_CANCEL_FAILURE_REASON for a
//       cancel done, ORDER_IS_FULLY_FILLED for a filled order, UNKNOWN_CANCEL_ORDER for
//       another id or an order already ended
//   GET /api/v3/brokerage/orders/historical/batch?[order_status=S...][&product_ids=P...]
//       [&order_ids=ID...][&limit=N (default 100, at most 1000)][&cursor=C]   {"orders":
//       [...],"sequence":"0","has_next","cursor"}, newest first
//   GET /api/v3/brokerage/orders/historical/fills?order_ids=ID... | product_ids=P...
//       [&start_sequence_timestamp=T][&end_sequence_timestamp=T] (RFC 3339, start <= time <
//       end) [&limit=N (default 100, at most 1000)][&cursor=C]   {"fills":[{"entry_id",
//       "trade_id","order_id","trade_time","trade_type":"FILL","price","size","commission",
//       "product_id","sequence_timestamp","liquidity_indicator":"MAKER"|"TAKER",
//       "size_in_quote":false,"user_id","side"}],"cursor"}, newest first, cursor "" on the
//       last page
//   GET /api/v3/brokerage/orders/historical/<order_id>   {"order":{...}}; another id 404
//   GET /api/v3/brokerage/accounts[?limit=N (default 49, at most 250)][&cursor=C]
//       {"accounts":[{"uuid","name","currency","available_balance":{"value","currency"},
//       "default","active","created_at","updated_at","deleted_at","type":
//       "ACCOUNT_TYPE_CRYPTO"|"ACCOUNT_TYPE_FIAT","ready","hold":{"value","currency"},
//       "platform":"ACCOUNT_PLATFORM_CONSUMER"}],"has_next","cursor","size"}, one account a
//       currency; available is the balance less what open orders hold (a buy its notional
//       and taker fee, a sell its size). Fills move the balances and charge the commission
//       (maker_fee or taker_fee of the notional) on the quote currency.
//   An order object: {"order_id","product_id","user_id","order_configuration","side",
//   "client_order_id","status":"OPEN"|"FILLED"|"CANCELLED"|"EXPIRED"|"FAILED",
//   "time_in_force","created_time","completion_percentage","filled_size",
//   "average_filled_price","number_of_fills","filled_value","total_fees","order_type",
//   "outstanding_hold_amount","last_fill_time",...}. Malformed queries 400 INVALID_ARGUMENT.
//
// WebSocket "/" (any query): market data; "/user": the user channel; another path 404.
// Requests {"type":"subscribe"|"unsubscribe","channel":C,"product_ids":[...]}. On "/": C
// level2, market_trades (product_ids needed) and heartbeats (product_ids ignored); a "jwt"
// member is taken and ignored. On "/user": C user (product_ids: those products, none: all;
// "jwt" needed and checked as REST's without a "uri" claim; a bad one gets {"type":"error",
// "message":"authentication failure"} and changes nothing) and heartbeats. A bad request
// (not a JSON object, another type, a channel the path does not serve, no product_ids, an
// unknown product) changes nothing and gets {"type":"error","message"}; so does a scripted
// refusal. Error frames carry no sequence_num and use none. Every other frame is
//   {"channel","client_id":"","timestamp","sequence_num","events":[...]}
// with sequence_num, as the venue documents it ("Sequence numbers are increasing integer
// values for each product, with each new message being exactly one sequence number greater
// than the one before it", https://docs.cdp.coinbase.com/coinbase-app/advanced-trade-apis/
// websocket/websocket-authentication), counting from 0 the frames of each product the
// connection was sent (l2_data and market_trades alike); frames that name no product
// (subscriptions, heartbeats, user, a market_trades snapshot of no trade) count on one
// number of their own per connection. A subscribe sends,
// per product newly held: level2 an "l2_data" frame with one "snapshot" event of the whole
// book ({"type","product_id","updates":[{"side":"bid"|"offer","event_time","price_level",
// "new_quantity"}]}, bids falling then offers rising); market_trades a "market_trades"
// frame with one "snapshot" event of the product's latest trades, newest first
// ({"type","trades":[{"trade_id","product_id","price","size","side":"BUY"|"SELL","time"}]});
// user one "user" frame with a "snapshot" event of the open orders it covers, oldest first;
// then, after any subscribe or unsubscribe, one "subscriptions" frame
// {"subscriptions":{"level2":[ids],"market_trades":[ids],"user":[ids],
// "heartbeats":["heartbeats"]}} of what the connection holds. A product already held on a
// channel sends no new snapshot.
// Every step that changes a book sends an "l2_data" "update" event of the changed levels
// (new_quantity "0": gone), one frame per product; every trade_every steps each product
// trades and a "market_trades" "update" frame follows. Heartbeats: every
// heartbeat_interval_ms a "heartbeats" frame {"current_time","heartbeat_counter"} with a
// counter from 1 per connection. Every change of one of the account's orders sends a "user"
// frame with one "update" event holding that order {"order_id","client_order_id",
// "cumulative_quantity","leaves_quantity","avg_price","total_fees","status","product_id",
// "creation_time","order_side","order_type","time_in_force","reject_reason",
// "cancel_reason",...} to every user connection covering its product; a fill shows only as
// the order's new cumulative_quantity, never as the trade itself.
//
// Faults: drop every connection, or those of one role, with a close frame, a cut or a
// reset; silence (frames not sent still use their sequence_num, so speaking again shows a
// gap); the next frame of every connection (or of one product's book) skips a
// sequence_num; the next n subscribes (of a channel) refused; the next n REST requests of a
// path answered with a reply or after a delay (fail_next, delay_next); a product's reply
// members changed or left out; the clock moved; the next n tokens refused; the next n
// orders refused, or taken and then FAILED on the user channel; a fill never reported on
// the user channel; a resting order expired. Destruction stops the threads and both
// servers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::test {

inline constexpr const char* kCoinbaseAdvFakeKeyName =
    "organizations/cbfake-org/apiKeys/cbfake-key";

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
  // The account's key: its name ("kid" and "sub") and public half; empty PEM: the public
  // half of coinbase_adv_fake_private_pem().
  std::string key_name = kCoinbaseAdvFakeKeyName;
  std::string public_key_pem;
  std::string jwt_host = "127.0.0.1";  // the host a REST token's "uri" names
  std::string user_id = "3f2a6c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  // Currency and amount (decimal text) the account starts with, one account each, listed
  // in this order.
  std::vector<std::pair<std::string, std::string>> balances = {
      {"USD", "100000"}, {"BTC", "2"}, {"ETH", "20"}};
  std::string maker_fee = "0.004";  // of the notional
  std::string taker_fee = "0.006";
};

// One order of the account; prices and sizes in 1e-8 units.
struct CoinbaseAdvFakeOrder {
  uint64_t seq = 0;      // placement order, from 1
  std::string order_id;  // a UUID
  std::string client_order_id;
  std::string product_id;
  bool buy = false;
  std::string config;  // limit_limit_gtc, sor_limit_ioc, limit_limit_fok, market_market_ioc
  bool post_only = false;
  int64_t price = 0;  // 0 for a market order
  int64_t size = 0;
  int64_t filled = 0;
  int64_t filled_value = 0;  // sum of price x size of its fills
  int64_t fees = 0;
  std::size_t fills = 0;
  std::string status;  // OPEN, FILLED, CANCELLED, EXPIRED, FAILED
  std::string reject_reason;
  std::string cancel_reason;
  int64_t created_ns = 0;
  int64_t last_fill_ns = 0;
  bool open() const { return status == "OPEN"; }
  int64_t left() const { return size - filled; }
};

// One fill of the account (seq 0: none).
struct CoinbaseAdvFakeFill {
  uint64_t seq = 0;  // from 1
  std::string entry_id;
  std::string trade_id;
  std::string order_id;
  std::string client_order_id;
  std::string product_id;
  bool buy = false;
  bool maker = false;
  int64_t price = 0;
  int64_t size = 0;
  int64_t commission = 0;
  int64_t time_ns = 0;
  bool reported = false;  // its cumulative rise went out on a user connection
  int64_t left = 0;       // its order's size left after it
};

struct CoinbaseAdvFakeBalance {
  int64_t amount = 0;  // 1e-8
  int64_t hold = 0;    // what open orders hold
  int64_t available() const { return amount - hold; }
};

// What the token checks saw.
struct CoinbaseAdvFakeTokens {
  std::size_t verified = 0;
  std::size_t refused = 0;
  std::size_t reused = 0;  // verified tokens whose nonce came before
  std::string last_refusal;
};

// A token as Coinbase's SDKs write one, for tests that sign their own requests.
struct CoinbaseAdvJwtClaims {
  std::string alg = "ES256";
  std::string typ = "JWT";
  std::string kid = kCoinbaseAdvFakeKeyName;
  std::string sub = kCoinbaseAdvFakeKeyName;
  std::string iss = "cdp";
  std::string nonce;  // empty: 32 random hex digits
  int64_t nbf = 0;
  int64_t exp = 0;
  std::string uri;  // empty: no "uri" claim (a user subscription's token)
};
// Claims for now_s with the usual lifetime; uri as "<METHOD> 127.0.0.1<path>" or empty.
CoinbaseAdvJwtClaims coinbase_adv_jwt_claims(int64_t now_s, const std::string& uri = {});
// header.claims.signature signed with the EC P-256 private key private_pem (OpenSSL);
// empty when the key does not load.
std::string coinbase_adv_fake_jwt(const std::string& private_pem, const CoinbaseAdvJwtClaims& c);
// The test key the fake trusts by default (made with the openssl CLI).
const std::string& coinbase_adv_fake_private_pem();
const std::string& coinbase_adv_fake_public_pem();

// How a connection is dropped: with a close frame (1001), ended without one, or reset.
enum class CoinbaseAdvDrop : uint8_t { Close, Cut, Reset };
// What a connection is, by its path: market data ("/") or the user channel ("/user").
enum class CoinbaseAdvRole : uint8_t { Md, User };

// One WebSocket connection as the fake sees it.
struct CoinbaseAdvStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  CoinbaseAdvRole role = CoinbaseAdvRole::Md;
  // Held now: "level2:BTC-USD", "market_trades:ETH-USD", "user:BTC-USD" (or "user" for
  // every product), "heartbeats", by channel then in subscription order.
  std::vector<std::string> channels;
  uint64_t next_sequence = 0;  // the sequence_num its next frame gets
  uint64_t heartbeats = 0;     // heartbeat frames it was sent
  std::size_t requests = 0;    // subscribe and unsubscribe requests
};

class CoinbaseAdvancedFake : public FakeExchange {
 public:
  static constexpr const char* kTimePath = "/api/v3/brokerage/time";
  static constexpr const char* kProductPrefix = "/api/v3/brokerage/market/products/";
  static constexpr const char* kOrdersPath = "/api/v3/brokerage/orders";
  static constexpr const char* kBatchCancelPath = "/api/v3/brokerage/orders/batch_cancel";
  static constexpr const char* kOrderPrefix = "/api/v3/brokerage/orders/historical/";
  static constexpr const char* kHistoricalBatchPath = "/api/v3/brokerage/orders/historical/batch";
  static constexpr const char* kFillsPath = "/api/v3/brokerage/orders/historical/fills";
  static constexpr const char* kAccountsPath = "/api/v3/brokerage/accounts";

  explicit CoinbaseAdvancedFake(CoinbaseAdvFakeOptions options = {});
  ~CoinbaseAdvancedFake() override;

  std::string rest_url() const;     // "http(s)://127.0.0.1:<port>", no path
  std::string ws_url() const;       // "ws(s)://127.0.0.1:<port>/", market data
  std::string ws_user_url() const;  // "ws(s)://127.0.0.1:<port>/user", the user channel

  // One market-data step: every book moves, trades fall due, and each open connection gets
  // what it holds. Returns the l2_data updates written.
  std::size_t step() override;
  // A heartbeat now to every open connection holding heartbeats; returns how many.
  std::size_t send_heartbeats();

  // Faults (and fail_next, delay_next, go_silent, speak).
  void drop_streams(bool with_reset = false);
  void drop_links(CoinbaseAdvDrop how);
  void drop_links(CoinbaseAdvRole role, CoinbaseAdvDrop how);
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

  // Trading faults. The next n signed requests and user subscriptions are refused as if
  // their token were bad.
  void refuse_tokens(int n) { tokens_to_refuse_.store(n); }
  // The next n orders are refused with error (as new_order_failure_reason).
  void refuse_orders(int n, const std::string& error);
  // The next n orders are taken and then FAILED on the user channel with reject_reason.
  void fail_orders(int n, const std::string& reason);

  // Trading. fill: the open order ref names (its order id or client order id; empty: the
  // oldest open one) fills qty (1e-8; 0 or more than it has left: the rest) at its price as
  // maker; report false keeps its rise off the user channel. seq 0 when no order matched.
  CoinbaseAdvFakeFill fill(const std::string& ref = {}, int64_t qty = 0, bool report = true);
  // The open order ref names (as fill's) ends EXPIRED; false when none matched.
  bool expire(const std::string& ref = {});
  std::vector<CoinbaseAdvFakeOrder> orders() const;  // every order, oldest first
  std::vector<CoinbaseAdvFakeOrder> open_orders(const std::string& product_id = {}) const;
  std::vector<CoinbaseAdvFakeFill> fills() const;  // in the order they happened
  CoinbaseAdvFakeBalance balance(const std::string& currency) const;
  CoinbaseAdvFakeTokens tokens() const;
  // The best bid's or offer's price of a product's book (1e-8); 0 for an unknown product.
  int64_t touch(const std::string& product_id, bool bid) const;

  // What was seen. WS requests go into the call log as ("WS", "subscribe" | "unsubscribe" |
  // "?", "channel=C&product_ids=A,B[&jwt=1]", 200, 400 for a bad one, 401 for a user
  // subscribe whose token was refused or 429 for a refused one), upgrades as ("GET", path,
  // "auth=0|1", 101 or 404).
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
  uint64_t order_updates_sent() const noexcept { return order_updates_sent_.load(); }
  uint64_t user_snapshots_sent() const noexcept { return user_snapshots_sent_.load(); }

 private:
  struct Book;
  struct Conn;
  struct Account;

  FakeReply handle(const FakeRequest& request) override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;
  void service_once() override;

  Book* book_of(const std::string& product_id) const;
  FakeReply time_reply() const;
  FakeReply product_reply(const std::string& product_id) const;

  // Under mu_: one frame of channel with events (a JSON array's members) for c, numbered.
  // product: the product the frame's events are about, whose own sequence_num it takes;
  // empty for frames of no product.
  std::string frame(Conn& c, const char* channel, const std::string& events,
                    const std::string& product = {});
  std::string error_frame(const std::string& message);
  std::string snapshot_frame(Conn& c, const Book& b);
  std::string trade_snapshot_frame(Conn& c, const Book& b);
  std::string subscriptions_frame(Conn& c);
  std::string heartbeat_frame(Conn& c);
  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  void heartbeat_tick();

  // The account (coinbase_advanced_fake_trading.cpp): built once by the constructor.
  void open_account();
  // Not under mu_: the token check.
  bool check_token(const std::string& token, const std::string& uri, std::string& why) const;
  bool check_bearer(const FakeRequest& request, const std::string& path, std::string& why) const;
  static bool trading_path(const std::string& path);
  FakeReply trading_reply(const FakeRequest& request, const std::string& path,
                          const std::string& query);
  // Under mu_ from here on.
  FakeReply place_reply(const std::string& body, int64_t now_ns);
  FakeReply batch_cancel_reply(const std::string& body);
  FakeReply orders_page_reply(const std::string& query) const;
  FakeReply fills_page_reply(const std::string& query) const;
  FakeReply order_reply(const std::string& order_id) const;
  FakeReply accounts_reply(const std::string& query) const;
  // A user subscribe (on) or unsubscribe of products (none: all) on c; the snapshot frame
  // of a new subscription, or an error frame (token) with call's status set.
  std::string hold_user(Conn& c, const std::vector<Book*>& products, bool on,
                        const std::string& token, FakeCall& call);
  void take_book(CoinbaseAdvFakeOrder& o, int64_t now_ns);
  void book_fill(CoinbaseAdvFakeOrder& o, int64_t qty, int64_t price, bool maker, int64_t now_ns,
                 bool report);
  void end_order(CoinbaseAdvFakeOrder& o, const char* status);
  CoinbaseAdvFakeOrder* order_of(const std::string& ref);
  int64_t held(const std::string& currency) const;
  bool user_covers(const Conn& c, const std::string& product_id) const;
  std::string user_order_json(const CoinbaseAdvFakeOrder& o) const;
  std::string order_json(const CoinbaseAdvFakeOrder& o) const;
  // The order's state to every user connection covering it; true when one was open.
  bool push_order(const CoinbaseAdvFakeOrder& o);
  void flush_outbox();

  CoinbaseAdvFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;       // under mu_
  FakeSubRefusals sub_refusals_;                             // under mu_
  uint64_t next_trade_id_ = 700'000'001;                     // under mu_
  std::unique_ptr<Account> account_;                         // under mu_
  std::vector<std::pair<std::size_t, std::string>> outbox_;  // user frames, under mu_

  // The token checks' state, apart from mu_: REST checks run on the server's threads.
  std::shared_ptr<void> public_key_;  // EVP_PKEY
  mutable std::mutex token_mu_;
  mutable std::set<std::string> nonces_;
  mutable CoinbaseAdvFakeTokens tokens_;
  mutable std::atomic<int> tokens_to_refuse_{0};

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
  std::atomic<uint64_t> order_updates_sent_{0};
  std::atomic<uint64_t> user_snapshots_sent_{0};
};

}  // namespace quovix::test
