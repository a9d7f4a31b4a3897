#pragma once
// A loopback Lighter perpetuals exchange for tests, written from Lighter's published API and
// sharing nothing with the adapter: REST on a FakeHttpServer, the stream on a WsPeer, plain
// or TLS. Replies are judged by their "code" (200 accepted); refusals also carry an HTTP
// status.
//
// REST under /api/v1 (other paths 404 "404 page not found", another method 405):
//   GET orderBookDetails[?market_id=M]  {"code":200,"order_book_details":[{"symbol",
//       "market_id","market_type":"perp","status","taker_fee","maker_fee","liquidation_fee",
//       "min_base_amount","min_quote_amount","supported_size_decimals",
//       "supported_price_decimals","supported_quote_decimals","size_decimals",
//       "price_decimals","last_trade_price",...}]}
//   GET orderBooks                       {"code":200,"order_books":[{"symbol","market_id",
//       "status","taker_fee","maker_fee","min_base_amount","min_quote_amount",
//       "supported_*_decimals"}]}
//   GET apikeys?account_index=A[&api_key_index=K]  {"code":200,"api_keys":[{"account_index",
//       "api_key_index","nonce","public_key"}]}, every slot of A for K absent or 255
//   GET nextNonce?account_index=A&api_key_index=K  {"code":200,"nonce":N}
//   GET account?by=index&value=A         {"code":200,"total":1,"accounts":[{"code":0,"index",
//       "l1_address","status":1,"collateral","available_balance","total_asset_value",
//       "cross_asset_value","total_order_count","positions":[{"market_id","symbol","sign",
//       "position","avg_entry_price","position_value","unrealized_pnl","realized_pnl",
//       "open_order_count",...}]}]}
//   GET accountActiveOrders?account_index=A[&market_id=M]  the auth token in the
//       "Authorization" header (or an "auth" query parameter): {"code":200,"orders":[ORDER]}
//   POST sendTx, form body tx_type=T&tx_info=<percent-encoded JSON>: {"code":200,"message":
//       "...","tx_hash","predicted_execution_time_ms","volume_quota_remaining"}
//   An unknown account: 400 {"code":21100,"message":"account not found"}; a missing or bad
//   parameter 400 {"code":20001,"message":"invalid param: ..."}; a bad token 400 {"code":
//   20013,"message":"invalid auth: ..."}.
//
// WebSocket /stream: on upgrade {"session_id","type":"connected"}; {"type":"ping"} answers
// {"type":"pong"}. {"type":"subscribe"|"unsubscribe","channel":"C/N"} for:
//   order_book/M  "subscribed/order_book" with the whole book, then "update/order_book" with
//                 the changed levels (size "0" gone) on every step that changed it:
//                 {"channel":"order_book:M","offset","order_book":{"code":0,"asks":[{"price",
//                 "size"}],"bids":[...],"offset","nonce","begin_nonce","last_updated_at"},
//                 "timestamp","last_updated_at","type"}; an update's "begin_nonce" is the
//                 "nonce" of the frame before it
//   ticker/M      {"channel":"ticker:M","ticker":{"s","a":{"price","size"},"b":{...}},
//                 "nonce","timestamp","last_updated_at","type":"subscribed/ticker"|
//                 "update/ticker"} at once and when the touch moved
//   trade/M       "subscribed/trade" with the recent trades, then "update/trade" with
//                 {"channel":"trade:M","trades":[TRADE],"liquidation_trades":[]}
//   account_all_orders/A  needs "auth": a token for A ("deadline:A:K:" and 160 hex digits, a
//                 signature over the text's 8-byte little-endian words by slot (A, K)'s key,
//                 the deadline ahead of the clock by at most auth_max_ahead_s); then
//                 {"channel":"account_all_orders:A","orders":{"M":[ORDER]},"type":
//                 "subscribed/account_all_orders"|"update/account_all_orders"} with the open
//                 orders at once and each order's every change
//   account_all_trades/A  with a token for A, or on a connection that already holds one:
//                 {"channel":"account_all_trades:A","trades":{"M":[TRADE]},"type":
//                 "subscribed/account_all_trades"|"update/account_all_trades"}: the
//                 subscription's message carries A's latest 50 trades (pushed or not), the
//                 updates each new one
//   A refusal is {"error":{"code","message"}}: 30003 "Invalid channel", 30004 "Invalid
//   market index", 30005 "Already subscribed", 30006 "Not subscribed", 20013 "invalid
//   auth: ...", 30000 "Invalid JSON", 30001 "Invalid type".
//   {"type":"jsonapi/sendtx","data":{"id","tx_type","tx_info":{...} or its text}} answers
//   {"type":"jsonapi/sendtx","data":{"id","code","message","tx_hash",
//   "predicted_execution_time_ms","volume_quota_remaining"}}; a refusal carries "code" and
//   "message" and also "error":{"code","message"} in "data".
//   ORDER {"order_index","client_order_index","order_id","client_order_id","market_index",
//   "owner_account_index","initial_base_amount","price","nonce","remaining_base_amount",
//   "is_ask","filled_base_amount","filled_quote_amount","side","type":"limit",
//   "time_in_force","reduce_only","trigger_price","order_expiry","status","created_at",
//   "updated_at","transaction_time"(us)}; TRADE {"trade_id","tx_hash","type":"trade",
//   "market_id","size","price","usd_amount","ask_id","bid_id","ask_client_id",
//   "bid_client_id","ask_account_id","bid_account_id","is_maker_ask","block_height",
//   "timestamp"(ms),"taker_fee","maker_fee"(parts per million)}.
//
// Transactions (either road): the words of tx_type 14, 15, 16, 17 are hashed in the venue's
// order (chain id, type, Nonce, ExpiredAt, AccountIndex, ApiKeyIndex, the type's fields),
// combined with "L2TxAttributes" when there are any, and "Sig" (108 base64 characters) is
// checked against slot (AccountIndex, ApiKeyIndex)'s registered key. Refusals, in this
// order: 20001 "invalid param: ..." (a field missing or out of its width), 21100 "account
// not found", 21109 "api key not found", 21120 "invalid signature", a scripted refusal (with
// the page's text of its code when it names none), 21104 "invalid nonce" (a nonce used
// before, or without SkipNonce (key 4 value 1) not the slot's next one), 21501 "invalid tx
// info" (ExpiredAt behind the clock: the page lists no code of its own for it), 21714
// "invalid cancel all time" (a schedule not 5 minutes to 15 days ahead), 23000 "Too Many
// Requests!" (the volume quota spent). The texts are those of the venue's error list
// (https://apidocs.lighter.xyz/docs/data-structures-constants-and-errors). A refused transaction uses no nonce. An accepted one:
//   14 create: TimeInForce 0 IOC, 1 good till OrderExpiry, 2 post-only. An order that
//      crosses the book's touch fills at once at the touch as the taker (IOC and GTT) or
//      ends "canceled-post-only"; an IOC that does not cross ends "canceled"; the rest rest
//      "open" (the book's levels stay as they are).
//   15 cancel: Index names an open order by its order_index or else its client_order_index;
//      it ends "canceled". None: nothing happens (as at the venue, after acceptance).
//   17 modify: the order's total becomes BaseAmount at Price (what it filled stays); a
//      total at or below what it filled ends it "filled"; a cross fills as a create does.
//   16 cancel all: TimeInForce 0 now, 1 at Time (ms; a later one replaces it), 2 aborts.
//      Once the clock reaches Time every open order of the account ends "canceled".
//   A GTT order whose OrderExpiry the clock reached ends "canceled-expired".
//
// The clock is the wall clock (or options' wall_ms seam) plus what advance_clock added.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::test {

struct LighterFakeMarket {
  int64_t market_id = 0;
  std::string symbol = "ETH";
  int size_decimals = 4;
  int price_decimals = 2;
  std::string mid = "3000";  // the book's starting mid
  std::string min_base_amount = "0.0050";
  std::string min_quote_amount = "10.000000";
  std::string status = "active";
  std::string market_type = "perp";
};

// ETH (market 0, 4 size / 2 price decimals, at 3000), BTC (1, 5 / 1, at 65000) and SOL
// (2, 3 / 3, at 150).
std::vector<LighterFakeMarket> lighter_fake_markets();

// An API key slot and the public key text its apikeys reply shows (as given).
struct LighterFakeKey {
  int64_t account_index = 0;
  int api_key_index = 0;
  std::string public_key;
};

struct LighterFakeOptions {
  bool tls = false;
  std::vector<LighterFakeMarket> markets;  // empty: lighter_fake_markets()
  int levels = 10;                         // per side of each book
  uint64_t seed = 1;
  int pump_interval_ms = 0;  // > 0: a thread steps at this interval from construction
  int trade_every = 3;
  uint32_t chain_id = 304;
  int64_t account_index = 5;  // the account with collateral; slots may name others
  std::vector<LighterFakeKey> keys;
  int64_t first_nonce = 0;  // a slot's next nonce before its first transaction
  std::string collateral = "10000";
  int64_t maker_fee = 0;  // parts per million of the notional
  int64_t taker_fee = 200;
  int64_t volume_quota = 1000;  // creates and modifies
  int64_t counterparty = 999;   // the other side of the account's fills
  int64_t auth_max_ahead_s = 28800;
  int64_t schedule_min_ms = 300'000;
  int64_t schedule_max_ms = 15 * 86'400'000LL;
  std::function<int64_t()> wall_ms;  // the clock's base; empty: the wall clock
};

// What a connection is for, by what it did: subscribed an account channel (private), sent
// a transaction (trade), subscribed market data (md), or none of these (idle); the first
// that applies in this order.
enum class LighterLinkRole : uint8_t { Idle, Md, Private, Trade };

struct LighterStreamConn {
  std::size_t index = 0;
  std::string target;
  bool open = false;
  std::vector<std::string> channels;  // "order_book/0", "account_all_orders/5", in order
  std::size_t pings = 0;
  std::size_t txs = 0;
  LighterLinkRole role = LighterLinkRole::Idle;
};

// One transaction that arrived, accepted or not.
struct LighterFakeTx {
  uint64_t seq = 0;  // arrival order from 1
  std::string via;   // "ws" or "rest"
  std::string id;    // the request's "id" (ws)
  int tx_type = 0;
  int64_t account_index = -1;
  int api_key_index = -1;
  int64_t nonce = -1;
  int64_t expired_at = 0;
  bool skip_nonce = false;
  bool verified = false;  // Sig checked good against the slot's key
  bool accepted = false;
  int64_t code = 0;
  std::string message;
  std::string tx_info;  // as received
  std::string tx_hash;  // accepted only
  std::string effect;   // what it did: "open 12", "filled 12", "canceled 12", "no order"...
};

// One check of an auth token.
struct LighterFakeAuth {
  std::string where;  // "ws" or "rest"
  std::string token;
  bool ok = false;
  std::string reason;  // why not
};

// One order of an account; Price and amounts in the market's integers.
struct LighterFakeOrder {
  int64_t order_index = 0;
  int64_t client_order_index = 0;
  int64_t account_index = 0;
  int64_t market_id = 0;
  bool is_ask = false;
  int64_t price = 0;
  int64_t initial = 0;
  int64_t remaining = 0;
  int64_t filled = 0;
  int64_t filled_quote_e8 = 0;
  int time_in_force = 1;
  int64_t order_expiry = 0;
  bool reduce_only = false;
  int64_t nonce = 0;
  std::string status;  // open, filled, canceled, canceled-post-only, canceled-expired
  int64_t created_ms = 0;
  int64_t updated_us = 0;
  bool open() const { return status == "open"; }
};

// One fill of the account (trade_id 0: none); price and size in the market's integers.
struct LighterFakeFill {
  int64_t trade_id = 0;
  int64_t market_id = 0;
  int64_t account_index = 0;
  int64_t order_index = 0;
  int64_t client_order_index = 0;
  bool is_ask = false;  // the account's side sold
  bool maker = false;   // the account's side was the maker
  int64_t price = 0;
  int64_t size = 0;
  int64_t fee_e8 = 0;  // USDC the account paid
  int64_t timestamp_ms = 0;
  bool pushed = false;  // sent on the account channels
};

struct LighterFakePosition {
  int64_t position_e8 = 0;  // signed
  int64_t entry_e8 = 0;
  int64_t realised_e8 = 0;  // less fees
};

struct LighterFakeSchedule {
  int64_t time_ms = 0;  // 0: none armed
  std::size_t requests = 0;
  std::size_t aborts = 0;
  std::size_t lapsed = 0;
  std::size_t refused = 0;
};

class LighterFake : public FakeExchange {
 public:
  static constexpr int64_t kInvalidParam = 20001;
  static constexpr int64_t kInvalidAuth = 20013;
  static constexpr int64_t kAccountNotFound = 21100;
  static constexpr int64_t kInvalidNonce = 21104;
  static constexpr int64_t kApiKeyNotFound = 21109;
  static constexpr int64_t kExpired = 21501;
  static constexpr int64_t kInvalidSignature = 21120;
  static constexpr int64_t kInvalidCancelAllTime = 21714;
  static constexpr int64_t kQuotaExceeded = 23000;

  // The text of code on the venue's error list ("" when it lists none).
  static std::string_view page_error_text(int64_t code);

  explicit LighterFake(LighterFakeOptions options = {});
  ~LighterFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>", no path
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/stream"

  // One market-data step: every book moves and each open connection gets what its
  // subscriptions carry. Returns the order_book update frames written.
  std::size_t step() override;

  // The clock (ms): the base (options' wall_ms or the wall clock) plus advance_clock's sum.
  int64_t now_ms() const;
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }

  // Keys and nonces.
  void register_key(int64_t account_index, int api_key_index, const std::string& public_key);
  int64_t next_nonce(int64_t account_index, int api_key_index) const;
  void set_next_nonce(int64_t account_index, int api_key_index, int64_t nonce);

  // Faults (and fail_next, delay_next of a path, go_silent, speak).
  // Every open connection ends: with a close frame (1001) or a reset.
  void drop_streams(bool with_reset = false);
  void drop_links(LighterLinkRole role, FakeDrop how = FakeDrop::Close);
  // The next n well-signed transactions (of tx_type; 0: any) are refused with code and
  // message (REST: with http_status).
  void refuse_txs(int n, int64_t code, const std::string& message, int tx_type = 0,
                  int http_status = 400);
  // The next order_book update of market is built but never sent: a gap in the nonces.
  bool skip_book_update(int64_t market_id);
  // The next n subscribes of a channel name ("order_book", ...; empty: any) get
  // {"error":{"code","message"}}.
  void fail_subscribe(int n, int64_t code, const std::string& message,
                      const std::string& channel = {});
  // Replies as Lighter's servers give them: a JSON "code" body with a status, and an HTML
  // page from the proxy in front (a 502).
  static FakeReply code_reply(int status, int64_t code, const std::string& message);
  static FakeReply html_reply(int status = 502);

  // The account: a market trade hits the open order ref (its order_index or
  // client_order_index; 0: the oldest open one) for size (0: all it has left) at its price,
  // the account the maker. push false: nothing goes out on the account channels (as if the
  // private connection had missed it); queries still show it.
  LighterFakeFill fill(int64_t ref = 0, int64_t size = 0, bool push = true);
  std::vector<LighterFakeOrder> orders() const;  // by order_index
  std::vector<LighterFakeOrder> open_orders(int64_t market_id = -1) const;
  std::vector<LighterFakeFill> fills() const;
  LighterFakePosition position(int64_t market_id) const;
  int64_t collateral_e8() const;
  LighterFakeSchedule schedule() const;  // of the options' account

  // What arrived.
  std::vector<LighterFakeTx> txs() const;
  std::vector<LighterFakeTx> accepted_txs() const;
  std::vector<LighterFakeAuth> auth_checks() const;
  std::vector<LighterStreamConn> stream_connections() const;
  std::size_t open_links() const;
  // The book's current nonce (what the next update's "begin_nonce" will be); 0 for an
  // unknown market.
  uint64_t book_nonce(int64_t market_id) const;
  uint64_t books_sent() const noexcept { return books_sent_.load(); }
  uint64_t books_skipped() const noexcept { return books_skipped_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }
  uint64_t tickers_sent() const noexcept { return tickers_sent_.load(); }
  uint64_t pongs_sent() const noexcept { return pongs_sent_.load(); }
  uint64_t errors_sent() const noexcept { return errors_sent_.load(); }

 private:
  struct Market;
  struct Sub;
  struct Conn;
  struct State;
  struct Trading;  // the account's half, with every member's reach

  FakeReply handle(const FakeRequest& request) override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;
  void service_once() override;

  FakeReply rest(const FakeRequest& request, const std::string& path, const std::string& query);
  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string subscribe(Conn& c, const std::string& channel, bool on, const std::string& auth,
                        FakeCall& call);
  std::string error_frame(int64_t code, const std::string& message);
  std::string book_frame(const Market& m, bool snapshot);
  std::string ticker_frame(const Market& m, bool snapshot);
  std::string trade_frame(const Market& m, const std::vector<std::string>& trades, bool snapshot);
  Market* market_of(int64_t market_id) const;
  // Frames queued for the account channels go out (under mu_).
  void flush_pushes();
  static LighterLinkRole role_of(const Conn& c);

  LighterFakeOptions options_;
  std::vector<std::unique_ptr<Market>> markets_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<State> state_;  // under mu_
  FakeSubRefusals sub_refusals_;  // under mu_
  std::atomic<uint64_t> books_sent_{0};
  std::atomic<uint64_t> books_skipped_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> tickers_sent_{0};
  std::atomic<uint64_t> pongs_sent_{0};
  std::atomic<uint64_t> errors_sent_{0};
};

}  // namespace quovix::test
