#pragma once
// A loopback Hyperliquid perpetuals exchange for tests (market data and the start-up
// queries), written from Hyperliquid's published API, sharing nothing with the adapter:
// REST on a FakeHttpServer, the stream on a WsPeer, plain or TLS.
//
// REST: POST /info with a JSON body {"type":...} (other paths 404, another method 405):
//   perpDexs              [null, {"name","fullName","deployer","oracleUpdater",
//                         "feeRecipient","assetToStreamingOiCap"}, ...] in the dexes' order,
//                         the main dex as null
//   metaAndAssetCtxs      ["dex": D, absent or "" the main dex] [{"universe":[{"name",
//                         "szDecimals","maxLeverage"[,"onlyIsolated":true][,"isDelisted":
//                         true][,"marginMode"]}],"marginTables","collateralToken"},
//                         [{"funding","openInterest","prevDayPx","dayNtlVlm","premium",
//                         "oraclePx","markPx","midPx","impactPxs","dayBaseVlm"}]], one
//                         context per coin; a builder dex's names carry its "dex:" prefix;
//                         markPx is the book's mid (midPx and impactPxs null for a delisted
//                         coin); an unknown dex 500 with the body null
//   extraAgents {"user"}  [{"address","name","validUntil"}] for the account (any case),
//                         [] for another user
//   userRateLimit {"user"}  {"cumVlm","nRequestsUsed","nRequestsCap","nRequestsSurplus"}
//   A body that is not JSON 400 "Failed to parse the request body as JSON: ..."; an unknown
//   type or a missing member 422 "Failed to deserialize the JSON body into the target type:
//   ..." (text/plain). Every request goes into the call log as ("POST", "/info", the body's
//   members as name=value pairs, status).
//
// WebSocket /ws, requests {"method":...}:
//   {"method":"subscribe","subscription":{"type":"l2Book"|"bbo"|"trades","coin":C}} answers
//   {"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{...}}}
//   (an l2Book's with "nSigFigs" and "mantissa", null unless given), then l2Book at once
//   {"channel":"l2Book","data":{"coin","time","levels":[bids,asks]}}, levels {"px","sz","n"}
//   nearest the touch first, the top `levels` a side, and again on every step that changed
//   the book (each frame a whole snapshot; a book's "time" grows with every change); bbo at
//   once and on every step that moved its touch {"channel":"bbo","data":{"coin","time",
//   "bbo":[bid level or null, ask level or null]}}; trades every trade_every steps, one at
//   the touch {"channel":"trades","data":[{"coin","side":"B"|"A","px","sz","time","hash",
//   "tid","users":[buyer,seller]}]}, "tid" unique over every coin. {"method":"unsubscribe",
//   ...} answers the same with method unsubscribe. {"method":"ping"} answers
//   {"channel":"pong"}. What the fake cannot take answers {"channel":"error","data":TEXT}:
//   "Error parsing JSON into valid websocket request: <request>" for a malformed request or
//   an unknown method or type, "Invalid subscription: unknown coin <C>" for a coin no dex
//   lists, "Already subscribed: <subscription>" / "Already unsubscribed: <subscription>".
//   Subscriptions are held per connection, in order. The call log has ("WS", method,
//   "type=T&coin=C", 0, or 1 for an error frame).
//
// Faults: every connection dropped with a close frame or reset without one; silence (the
// streams send nothing for a time or until speak, the connections held); the next n /info
// requests of a type answered with a status and body or after a delay (and fail_next /
// delay_next of the whole path); the next n subscribe requests refused with an error
// frame; the agent list extraAgents answers. Destruction stops the threads and both
// servers.
//
// The account (hyperliquid_fake_trading.cpp), one address with the agents above:
//   POST /exchange {"action","nonce","signature":{"r","s","v"}[,"vaultAddress"]
//   [,"expiresAfter"]}: the signer is recovered from the EIP-712 "Agent" signature over the
//   keccak of the action's MessagePack (members in the order received), the nonce and the
//   vault (and expiry) bytes; a signer that is neither the account nor a live agent gets
//   {"status":"err","response":"User or API Wallet 0x.. does not exist."}. Nonces are kept
//   per signer as Hyperliquid keeps them: the 100 highest; a nonce already used, not above
//   the lowest of a full set, or more than 2 days behind / 1 day ahead of the server clock
//   is refused ("Invalid nonce: ..."). Actions: order (limit Gtc / Ioc / Alo, reduce-only,
//   cloid; a Gtc or Ioc that crosses the book fills against its levels up to the limit, as
//   the taker; the rest of a Gtc rests, of an Ioc is canceled), cancel {"a","o"},
//   cancelByCloid {"asset","cloid"}, batchModify {"oid" or cloid,"order"} (the order gets a
//   new oid, the old one ends "canceled") and scheduleCancel [time] (at least 5 s ahead;
//   without a time it is removed; once the server clock reaches it every open order ends
//   "scheduledCancel"). Replies {"status":"ok","response":{"type":"order"|"cancel"|
//   "default","data":{"statuses":[...]}}} with {"resting":{"oid"[,"cloid"]}}, {"filled":
//   {"totalSz","avgPx","oid"[,"cloid"]}}, {"error":TEXT} or "success" per entry. A body
//   the fake cannot read 422 as /info does. Every action a signer got past the signature
//   counts in userRateLimit's nRequestsUsed.
//   /info, the account's types: frontendOpenOrders {"user"[,"dex"]}, clearinghouseState
//   {"user"[,"dex"]} (the dex's positions), spotClearinghouseState {"user"} (USDC),
//   userFillsByTime {"user","startTime"[,"endTime"][,"aggregateByTime"]} (oldest first, at
//   most 2000); another user gets an empty account.
//   Stream: {"method":"post","id":N,"request":{"type":"action"|"info","payload":P}} answers
//   {"channel":"post","data":{"id":N,"response":{"type":"action","payload":REPLY}}}, for
//   info {"type":"info","payload":{"type":T,"data":ANSWER}}, or {"type":"error","payload":
//   TEXT}. Subscriptions {"type":"orderUpdates"|"userFills"|"userFundings","user":A}:
//   orderUpdates [{"order":{"coin","side","limitPx","sz","oid","timestamp","origSz"
//   [,"cloid"]},"status","statusTimestamp"}] on every change of an order; userFills
//   {"isSnapshot":true,"user","fills":[...]} at once, then {"user","fills":[fill]} per fill
//   ({"coin","px","sz","side","time","startPosition","dir","closedPnl","hash","oid",
//   "crossed","fee","tid","feeToken"[,"cloid"]}, "tid" unique over the md trades too);
//   userFundings the same with "fundings":[{"time","coin","usdc","szi","fundingRate"}].
//   The account's orders live beside the books (never in them); a crossing order reads the
//   book's levels and leaves them as they are.

#include <simdjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::test {

// One perpetual as a dex's universe lists it.
struct HyperliquidFakeCoin {
  std::string name;  // "BTC"; on a builder dex with its prefix, "xyz:NVDA"
  int sz_decimals = 5;
  int max_leverage = 40;
  std::string mark = "65000";  // the book's starting mid, markPx
  bool only_isolated = false;  // "onlyIsolated":true when set
  bool delisted = false;       // "isDelisted":true when set
  std::string margin_mode;     // "marginMode" when not empty ("strictIsolated", "noCross")
  std::string funding = "0.0000125";
};

struct HyperliquidFakeDex {
  std::string name;  // empty: the main dex (null in perpDexs)
  std::string full_name;
  std::vector<HyperliquidFakeCoin> coins;
};

// The main dex (BTC szDecimals 5 mark 65000, ETH 4 at 3200, MATIC delisted), abc (abc:GOLD)
// and xyz (xyz:NVDA, xyz:TSLA strictIsolated), in that perpDexs order.
std::vector<HyperliquidFakeDex> hyperliquid_fake_dexes();

// One agent as extraAgents lists it.
struct HyperliquidFakeAgent {
  std::string address;  // "0x" + 40 hex digits
  std::string name;
  int64_t valid_until_ms = 0;
};

struct HyperliquidFakeOptions {
  bool tls = false;
  std::vector<HyperliquidFakeDex> dexes;  // empty: hyperliquid_fake_dexes()
  int levels = 20;                        // per side in each l2Book frame
  uint64_t seed = 1;
  int pump_interval_ms = 0;  // > 0: a thread steps at this interval from construction
  int trade_every = 3;
  std::string account = "0x5e9ee1089755c3435139848e47e6635505d5a13a";
  std::vector<HyperliquidFakeAgent> agents = {
      {"0x8f2a7f7b7e1c6e0f3d5b2a9c4e6d8f0a1b3c5d7e", "quovix", 1893456000000}};
  std::string cum_vlm = "2854574.593578";
  int64_t n_requests_used = 2890;
  int64_t n_requests_cap = 2864574;
  int64_t n_requests_surplus = 0;
  // The account.
  bool mainnet = true;                  // signatures' source "a" (false: "b")
  std::string usdc = "100000";          // the USDC the account holds
  std::string maker_fee = "0.00015";    // of the notional
  std::string taker_fee = "0.00045";
  int64_t nonce_past_ms = 2 * 86'400'000;  // how far a nonce may lie behind the clock
  int64_t nonce_ahead_ms = 86'400'000;
  int64_t schedule_min_ms = 5000;  // the nearest a scheduled cancel may be
};

// What a connection is for, by what it did: it subscribed a user channel (private), sent
// a post (trade), subscribed market data (md), or none of these yet (idle); the first that
// applies in this order.
enum class HyperliquidLinkRole : uint8_t { Idle, Md, Private, Trade };
// How a connection is dropped: with a close frame (1001), ended without one, or reset.
enum class HyperliquidDrop : uint8_t { Close, Cut, Reset };

// One WebSocket connection as the fake sees it.
struct HyperliquidStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  std::vector<std::string> channels;  // "type coin" or "type user", held now, in order
  std::size_t pings = 0;
  std::size_t posts = 0;
  HyperliquidLinkRole role = HyperliquidLinkRole::Idle;
};

// One order of the account; prices and sizes in 1e-8 units.
struct HyperliquidFakeOrder {
  uint64_t oid = 0;
  std::string coin;
  int64_t asset = 0;
  bool buy = false;
  int64_t limit_px = 0;
  int64_t orig_sz = 0;
  int64_t sz = 0;  // what is left
  std::string tif;
  bool reduce_only = false;
  std::string cloid;  // empty: none
  int64_t timestamp = 0;
  std::string status;  // open, filled, canceled, scheduledCancel
  int64_t status_time = 0;
  bool open() const { return status == "open"; }
};

// One fill of the account (tid 0: none); prices, sizes and money in 1e-8 units.
struct HyperliquidFakeFill {
  uint64_t tid = 0;
  uint64_t oid = 0;
  std::string coin;
  std::string cloid;
  bool buy = false;
  int64_t px = 0;
  int64_t sz = 0;
  int64_t fee = 0;
  int64_t closed_pnl = 0;
  int64_t start_position = 0;
  int64_t time = 0;
  bool crossed = false;  // the account was the taker
  bool pushed = false;   // sent on userFills as it happened
  int64_t left = 0;      // the order's size left after it
};

struct HyperliquidFakePosition {
  int64_t szi = 0;  // signed, 1e-8
  int64_t entry_px = 0;
  int64_t realised = 0;  // closed PnL less fees
  int64_t funding = 0;   // paid (negative) or received
};

// The scheduled cancel: its time (0: none), how often it lapsed, was asked for (with or
// without a time) and was refused.
struct HyperliquidFakeSchedule {
  int64_t time_ms = 0;
  std::size_t lapsed = 0;
  std::size_t requests = 0;
  std::size_t refused = 0;
};

class HyperliquidFake : public FakeExchange {
 public:
  explicit HyperliquidFake(HyperliquidFakeOptions options = {});
  ~HyperliquidFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>", no path
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>/ws"

  // One market-data step: every book moves and each open connection gets what its
  // subscriptions carry. Returns the l2Book frames written (none while silent).
  std::size_t step() override;

  // Faults (and fail_next, delay_next of "/info" as a whole, go_silent and speak).
  // Every open connection ends: with a close frame (1001) or a reset without one.
  void drop_streams(bool with_reset = false);
  // The next n /info requests of type get reply instead of their answer, or their answer
  // after delay_ms.
  void fail_info(const std::string& type, int n, FakeReply reply);
  void delay_info(const std::string& type, int n, int delay_ms);
  // The next n subscribe requests (of type; empty: any) answer an error frame with text.
  void fail_subscribe(int n,
                      const std::string& text = "Cannot subscribe to more than 1000 channels.",
                      const std::string& type = {});
  // What extraAgents and userRateLimit answer from now on.
  void set_agents(std::vector<HyperliquidFakeAgent> agents);
  void set_rate_limit(const std::string& cum_vlm, int64_t used, int64_t cap, int64_t surplus);
  // A reply as Hyperliquid's servers give it: status and a text/plain body ("null" as JSON).
  static FakeReply text_reply(int status, const std::string& body);

  // The account's side. Moves the server clock on (the scheduled cancel, nonce windows).
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }
  // The open connections of one role end as how says.
  void drop_links(HyperliquidLinkRole role, HyperliquidDrop how = HyperliquidDrop::Close);
  // A market trade hits the open order ref (its oid or cloid; empty: the oldest open one)
  // for qty (0: all it has left) at its price, the account the maker. push false: the fill
  // and the order's update are not sent (as if the private connection had missed them);
  // userFillsByTime and the userFills snapshot still have it. A fill with tid 0: none.
  HyperliquidFakeFill fill(const std::string& ref = {}, int64_t qty = 0, bool push = true);
  // A funding payment of usdc (1e-8, negative: paid) on coin, sent on userFundings; false
  // for a coin no dex lists.
  bool pay_funding(const std::string& coin, int64_t usdc);
  // The next n actions are refused whole: {"status":"err","response":text}.
  void fail_actions(int n, const std::string& text);
  std::vector<HyperliquidFakeOrder> orders() const;  // every order, by oid
  std::vector<HyperliquidFakeOrder> open_orders(const std::string& coin = {}) const;
  std::vector<HyperliquidFakeFill> fills() const;  // in time order
  HyperliquidFakePosition position(const std::string& coin) const;
  // Cancel entries (cancel and cancelByCloid) asked for, per dex ("" the main one).
  std::map<std::string, std::size_t> cancels_by_dex() const;
  // The nonces each signer's accepted actions carried, in arrival order, by signer ("0x" and
  // 40 lower-case hex digits).
  std::map<std::string, std::vector<uint64_t>> nonces() const;
  // Actions refused before their entries were looked at (signer, nonce, scripted).
  std::size_t actions_refused() const;
  HyperliquidFakeSchedule schedule() const;
  // The asset id of a coin as orders name it (the main dex's index, or 100000 + 10000 x the
  // dex's perpDexs index + its index); -1 for a coin no dex lists.
  int64_t asset_of(const std::string& coin) const;

  // What was seen; the frame counts leave out what silence held back.
  std::vector<HyperliquidStreamConn> stream_connections() const;
  std::size_t open_links() const;
  std::size_t open_channels() const;  // subscriptions over every open connection
  // /info requests of type, as the call log has them.
  std::size_t info_calls(const std::string& type) const;
  uint64_t books_sent() const noexcept { return books_sent_.load(); }
  uint64_t bbos_sent() const noexcept { return bbos_sent_.load(); }
  uint64_t trades_sent() const noexcept { return trades_sent_.load(); }
  uint64_t pongs_sent() const noexcept { return pongs_sent_.load(); }
  uint64_t errors_sent() const noexcept { return errors_sent_.load(); }
  // A book's "time" (its latest change, ms); 0 for a coin no dex lists.
  int64_t book_time(const std::string& coin) const;

 private:
  struct Book;
  struct Sub;
  struct Conn;
  struct Account;
  struct Trading;  // the account's half, with every member's reach
  // One /info type's answer from its parsed body (under mu_).
  using InfoAnswer = std::function<FakeReply(const simdjson::dom::element& body)>;

  FakeReply handle(const FakeRequest& request) override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;
  void service_once() override;

  // The info types the market side answers.
  void add_info_types();
  FakeReply info(const FakeRequest& request);
  // The account's half (hyperliquid_fake_trading.cpp): its info types, POST /exchange, the
  // stream's posts and user channels, and its clock (the scheduled cancel).
  void add_account_info_types();
  FakeReply exchange_route(const FakeRequest& request);
  std::string answer_post(Conn& c, const std::string& text, FakeCall& call);
  std::string subscribe_user(Conn& c, const simdjson::dom::element& sub, bool on,
                             const std::string& text, FakeCall& call);
  void account_tick();
  static HyperliquidLinkRole role_of(const Conn& c);

  FakeReply perp_dexs() const;
  FakeReply meta_and_asset_ctxs(const simdjson::dom::element& body) const;
  FakeReply extra_agents(const simdjson::dom::element& body) const;
  FakeReply user_rate_limit(const simdjson::dom::element& body) const;
  static FakeReply undeserializable(const std::string& why);

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string subscribe(Conn& c, const simdjson::dom::element& root, bool on,
                        const std::string& text, FakeCall& call);
  std::string error_frame(const std::string& text);
  // A refusal queued for a subscription of type: its error frame into frame, the call
  // marked refused; false when none is queued.
  bool take_sub_refusal(const std::string& type, FakeCall& call, std::string& frame);
  std::string book_frame(const Book& b);
  std::string bbo_frame(const Book& b);
  std::string trade_frame(const Book& b);
  Book* book_of(const std::string& coin) const;
  void count_sent();

  HyperliquidFakeOptions options_;
  std::map<std::string, InfoAnswer> info_types_;
  std::vector<std::unique_ptr<Book>> books_;  // every dex's coins, in dex order
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<Account> account_;  // under mu_
  FakeSubRefusals sub_refusals_;  // under mu_
  uint64_t next_tid_ = 90'000'000'000'001;
  // Frames built since the last count_sent, under mu_.
  struct Tally {
    uint64_t books = 0, bbos = 0, trades = 0, pongs = 0, errors = 0;
  } tally_;
  std::atomic<uint64_t> books_sent_{0};
  std::atomic<uint64_t> bbos_sent_{0};
  std::atomic<uint64_t> trades_sent_{0};
  std::atomic<uint64_t> pongs_sent_{0};
  std::atomic<uint64_t> errors_sent_{0};
};

}  // namespace quovix::test
