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
// The account's side (the /exchange actions, the account's info types, the user channels
// and WebSocket posts) is for a second source file beside hyperliquid_fake.cpp, sharing
// hyperliquid_fake_internal.hpp: it adds its info types to the table add_info_types fills
// and takes over exchange_route (POST /exchange) and answer_post (the stream's "post").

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
};

// One WebSocket connection as the fake sees it.
struct HyperliquidStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  std::vector<std::string> channels;  // "type coin", held now, in subscription order
  std::size_t pings = 0;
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
  // One /info type's answer from its parsed body (under mu_).
  using InfoAnswer = std::function<FakeReply(const simdjson::dom::element& body)>;

  FakeReply handle(const FakeRequest& request) override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;
  void service_once() override;

  // The info types the market side answers.
  void add_info_types();
  FakeReply info(const FakeRequest& request);
  // POST /exchange: not served here (404).
  FakeReply exchange_route(const FakeRequest& request);
  // A "post" request of the stream: not served here (an error frame).
  std::string answer_post(Conn& c, const std::string& text, FakeCall& call);

  FakeReply perp_dexs() const;
  FakeReply meta_and_asset_ctxs(const simdjson::dom::element& body) const;
  FakeReply extra_agents(const simdjson::dom::element& body) const;
  FakeReply user_rate_limit(const simdjson::dom::element& body) const;
  static FakeReply undeserializable(const std::string& why);

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  std::string subscribe(Conn& c, const simdjson::dom::element& root, bool on,
                        const std::string& text, FakeCall& call);
  std::string error_frame(const std::string& text);
  std::string book_frame(const Book& b);
  std::string bbo_frame(const Book& b);
  std::string trade_frame(const Book& b);
  Book* book_of(const std::string& coin) const;
  void count_sent();

  HyperliquidFakeOptions options_;
  std::map<std::string, InfoAnswer> info_types_;
  std::vector<std::unique_ptr<Book>> books_;  // every dex's coins, in dex order
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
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
