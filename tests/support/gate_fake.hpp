#pragma once
// A loopback Gate APIv4 USDT futures exchange for tests (market data, the start-up requests
// and a trading account), written from Gate's published API, sharing nothing with the
// adapter: REST on a FakeHttpServer, the futures stream on a WsPeer, plain or TLS.
//
// REST under /api/v4/futures/usdt, refusals as Gate's error object {"label","message"}:
//   GET contracts              every contract, in table order
//   GET contracts/{contract}   one contract; 404 CONTRACT_NOT_FOUND for another name
//   GET order_book?contract=C&limit=N   {"id","current","update","asks","bids"}, "current"
//                              and "update" the server time in seconds with 3 decimals
//                              (wall clock plus clock_offset_ms), levels {"p","s"} nearest
//                              the touch first, N 1..300 (default 10); an unknown contract
//                              404 CONTRACT_NOT_FOUND, a bad limit 400 INVALID_PARAM_VALUE
//   The account's paths are signed: KEY, Timestamp (whole seconds) and SIGN, the hex
//   HMAC-SHA512 over method \n path \n query \n hex SHA-512 of the body \n Timestamp. A
//   missing header or another key 401 INVALID_KEY, a Timestamp more than 60 s off the server
//   time 401 REQUEST_EXPIRED, a wrong SIGN 401 INVALID_SIGNATURE. Sizes are whole contracts
//   (JSON numbers or strings; a sell negative; every contract "enable_decimal":false, so a
//   fraction is refused 400 INVALID_PARAM_VALUE), prices strings.
//   GET accounts               {"user","currency":"USDT","total","available","order_margin",
//                              "position_margin","unrealised_pnl","maintenance_margin",
//                              "in_dual_mode"}: available starts at the option's and moves
//                              with the balance, less the margins (notional / leverage)
//   GET fee[?contract=C]       {"<contract>":{"maker_fee","taker_fee"}} per contract
//   GET positions[?holding=true]   every contract's position (holding: those not flat),
//                              "mode" "single" (dual mode: "dual_long" / "dual_short")
//   POST orders                {"contract","size","price","tif","text","reduce_only"}: 201
//                              and the order; tif gtc (default), ioc, poc or fok; price "0"
//                              with ioc or fok is a market order; text "t-" and up to 28 of
//                              [0-9A-Za-z_.-] ("api" when absent); 400 INVALID_PARAM_VALUE,
//                              MISSING_REQUIRED_PARAM, CONTRACT_NOT_FOUND,
//                              ORDER_POC_IMMEDIATE (a poc that would take), ORDER_FOK (a fok
//                              the book cannot fill), REDUCE_EXCEEDED, INSUFFICIENT_AVAILABLE
//   GET orders?status=open|finished[&contract=C][&limit=1..1000 (100)][&offset=N]  newest
//                              first, paged by offset alone; GET orders/{id or text} one order (404 ORDER_NOT_FOUND)
//   DELETE orders/{id or text} the cancelled order (400 ORDER_FINISHED once it ended)
//   DELETE orders?contract=C   every open order of C, the cancelled orders
//   PUT orders/{id or text}    {"size" (the new total, signed like the order),"price"}: the
//                              amended order (same id); a size at or below what filled ends
//                              it; a poc that would take keeps its old terms (ORDER_POC_IMMEDIATE)
//   GET my_trades_timerange?from=S&to=S[&contract=C][&limit=1..1000 (100)][&offset=N]  the
//                              fills with from <= create_time <= to, newest first:
//                              {"trade_id","create_time" (s, 3 decimals),"contract",
//                              "order_id","size","price","text","fee","point_fee","role",
//                              "close_size"}, the documented row
//   POST countdown_cancel_all  {"timeout":N[,"contract":C]}: {"triggerTime"} ms; every N s
//                              without a refresh cancels the open orders (of C); 0 stops it,
//                              1 to countdown_min_s - 1 is refused (INVALID_PARAM_VALUE "At
//                              least 5 seconds, 0 means cancel countdown")
//   The order paths carry X-Gate-RateLimit-Limit, -Requests-Remain and -Reset-Timestamp (ms)
//   of a rate_window_ms window of rate_limit requests; past it 429 TOO_MANY_REQUESTS.
//   Other settle codes and paths 404 NOT_FOUND; another method on a known path 405.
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
// The account on the stream: futures.login ({"time","channel","event":"api","payload":
// {"api_key","signature","timestamp","req_id"}}, the signature the hex HMAC-SHA512 of
// "api\nfutures.login\n\n<timestamp>") on any connection answers {"request_id","ack":false,
// "header":{"response_time","status","channel","event":"api",...},"data":{"result":{"api_key",
// "uid"}}} or "data":{"errs":{"label","message"}} (INVALID_KEY, REQUEST_EXPIRED,
// INVALID_SIGNATURE; status 401). On a logged-in connection (else 401 NOT_LOGIN)
// futures.order_place, futures.order_amend and futures.order_cancel ("payload":{"req_id",
// "req_param"}: an order as POST orders takes it, or {"order_id", and "size" / "price"})
// answer an ack ({"request_id","ack":true,"header",...,"data":{"result":{"req_id",
// "req_param"}}}) and then the result ("data":{"result":{order}} or "errs", as REST would),
// both headers with "x_gate_ratelimit_limit", "x_gate_ratelimit_requests_remain" and
// "x_gat_ratelimit_reset_timestamp". The private channels futures.orders, futures.usertrades
// and futures.positions (payload [user, "!all" or contracts]) and futures.balances ([user])
// need "auth":{"method":"api_key","KEY","SIGN"}, SIGN the hex HMAC-SHA512 of
// "channel=<c>&event=<e>&time=<time>" within 60 s (else code 4; another user, code 2).
//
// Matching: a limit order takes what the book offers up to its price at once (one fill per
// level, as taker; the book stays as it is) and rests with the rest (ioc, fok and market
// orders end, finish_as "ioc"); a resting order fills at its price as maker on each step
// whose book crosses it (cross_fills), up to what the crossing levels hold, or when fill()
// says so. Fees are notional x the contract's maker or taker rate (a rebate negative). Each
// fill is a trade row, a futures.usertrades push, a futures.orders push, a futures.positions
// push and a futures.balances push ("fee", and "pnl" for what it closed) to every connection
// subscribed; every other change of an order pushes the order.
//
// Faults: drop every connection, or those of one role (md, private: logged in with another
// id than "login-t" or holding a private channel, trade: logged in as "login-t" or sent an
// order request), with a close or a reset and no close frame; the next update of a book
// with a "U" that skips one id (one message), the next n REST requests of a path answered
// with a reply or after a delay, the next n subscribe requests of a channel refused with a
// code, the next n order requests (either path) refused with a label, the next n logins
// refused, and the account in dual mode. Every request goes into the call log without
// credentials. Destruction stops the threads and both servers.

#include <simdjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
  int leverage = 10;     // margins are notional / leverage
  int rate_limit = 100;  // order requests per window, the stream's and REST's apart
  int rate_window_ms = 1000;
  bool cross_fills = true;  // a step fills the resting orders its book crosses
  int countdown_min_s = 5;  // the shortest countdown_cancel_all timeout but 0
};

// One order as the fake keeps it: sizes in contracts and prices in 1e-8 units; a sell's size
// and left are negative.
struct GateFakeOrder {
  int64_t id = 0;
  std::string text;  // as placed; "api" when the request named none
  std::string contract;
  int64_t size = 0;
  int64_t left = 0;        // what has not filled, signed like size
  int64_t price = 0;       // 0: a market order
  int64_t fill_price = 0;  // the average price of its fills
  std::string tif;         // gtc, ioc, poc, fok
  bool reduce_only = false;
  std::string status;     // open, finished
  std::string finish_as;  // empty while open: filled, cancelled, ioc
  int64_t create_time_ms = 0;
  int64_t update_time_ms = 0;
  int64_t finish_time_ms = 0;
  int64_t update_id = 0;  // counts its changes
  int amends = 0;
  bool open() const { return status == "open"; }
};

// One fill of the account.
struct GateFakeTrade {
  int64_t id = 0;
  int64_t order_id = 0;
  std::string text;
  std::string contract;
  int64_t size = 0;   // contracts, 1e-8, a sell negative
  int64_t price = 0;  // 1e-8
  int64_t fee = 0;    // USDT, 1e-8; a rebate negative
  bool maker = false;
  int64_t left = 0;  // what its order has left after it
  int64_t create_time_ms = 0;
};

// The position of one contract (single mode).
struct GateFakePosition {
  int64_t size = 0;          // contracts, 1e-8, short negative
  int64_t entry_price = 0;   // 1e-8
  int64_t realised_pnl = 0;  // USDT, 1e-8: closed moves less fees
  int64_t update_time_ms = 0;
  int64_t update_id = 0;
};

// What a stream connection is to the account: market data only, the private notifications
// or order entry.
enum class GateLinkRole : uint8_t { Md, Private, Trade };

// One WebSocket connection as the fake sees it.
struct GateStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;
  bool open = false;
  bool size_decimal = false;          // its upgrade asked for decimal sizes
  std::vector<std::string> channels;  // "channel payload", held now, in subscription order
  std::size_t pings = 0;
  bool logged_in = false;
  std::string login_req_id;  // of the accepted login
  GateLinkRole role = GateLinkRole::Md;
  std::vector<std::string> private_channels;  // "channel user,contracts", held now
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
  // The open connections of one role end without a close frame.
  void drop_links(GateLinkRole role, bool with_reset = false);
  // The next n order requests (placements, amends and cancels, over the stream or REST) are
  // refused with label and that HTTP status.
  void fail_orders(int n, const std::string& label, int status = 400);
  // The next n logins are refused with label (status 401).
  void refuse_logins(int n, const std::string& label = "INVALID_KEY");
  // Once the next GET orders?status=open has been answered, the newest open order is
  // cancelled (pushed as a cancel would be): the list shrinks between two of its pages.
  void shrink_after_next_listing();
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
  // Moves the server clock (REST time, signatures' window, the countdown).
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }

  // Trading. fill: the open limit order that ref names (its id, or its text; empty: the one
  // nearest the touch of its book) fills qty contracts (1e-8; 0 or more than it has left:
  // the rest) at its price as a maker; id 0 when none.
  GateFakeTrade fill(const std::string& ref = {}, int64_t qty = 0);
  // A funding payment of amount USDT (1e-8, negative: paid) on contract: a futures.balances
  // push of type "fund"; false for an unknown contract.
  bool pay_funding(const std::string& contract, int64_t amount);
  std::vector<GateFakeOrder> orders() const;  // every order by id
  std::vector<GateFakeOrder> open_orders(const std::string& contract = {}) const;
  std::vector<GateFakeTrade> trades() const;  // in the order they happened
  GateFakePosition position(const std::string& contract) const;
  int64_t total() const;      // USDT, 1e-8: the option's, plus closed moves, less fees
  int64_t available() const;  // as GET accounts says
  // The countdown: armed now, its newest timeout (s), how often it lapsed and was set.
  bool countdown_armed() const;
  int countdown_timeout() const;
  std::size_t countdown_lapsed() const;
  std::size_t countdown_requests() const;
  std::size_t logins_accepted() const;

  // What was seen. The call log: REST calls as (method, path, the query and a JSON body's
  // members, status); stream requests as ("WS", channel, "event=E&payload=P1,P2&time=T", 0
  // or the error code), API requests as ("WS", channel, "req_id=R" and the members of
  // req_param, the result's status).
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
  struct PrivateSub;
  struct Conn;
  // One order request's result: the order, or a refusal.
  struct Outcome {
    int status = 200;
    std::string label, message;
    GateFakeOrder* order = nullptr;
    std::vector<GateFakeOrder> cancelled;  // a cancel of every order of a contract
    bool ok() const { return label.empty(); }
  };
  // What one operation moved, pushed at its end.
  struct Changes;
  struct Rate {
    int64_t start_ms = 0;
    int used = 0;
  };

  FakeReply handle(const FakeRequest& request) override;
  FakeReply route(const FakeRequest& request, const std::string& path, const std::string& query);
  FakeReply order_book(const std::string& query, int64_t now) const;
  std::string contract_json(const Book& b, int64_t now) const;
  Book* book_of(const std::string& name) const;

  std::string answer(Conn& c, const std::string& text, FakeCall& call);
  int sub_fault(const std::string& channel);
  std::string obu_push(Sub& s, bool full, int64_t now);
  std::string book_ticker_push(const Conn& c, const Book& b, int64_t now);
  std::string trade_push(const Conn& c, const Book& b, int64_t now);
  std::string ticker_push(const Book& b, int64_t now);
  void service_once() override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;

  // The account (gate_fake_trading.cpp), under mu_ unless said otherwise.
  // Not under mu_: the signed paths' refusal when KEY, Timestamp or SIGN fail; ok otherwise.
  FakeReply signature_refusal(const FakeRequest& request, const std::string& path,
                              const std::string& query, int64_t now, bool& ok) const;
  FakeReply trading_route(const FakeRequest& request, const std::string& path,
                          const std::string& query, int64_t now);
  FakeReply order_rest(const FakeRequest& request, const std::string& path,
                       const std::string& query, int64_t now);
  FakeReply accounts_reply() const;
  FakeReply positions_reply(const std::string& query) const;
  FakeReply fee_reply(const std::string& query) const;
  FakeReply orders_reply(const std::string& query) const;
  FakeReply my_trades_reply(const std::string& query) const;
  FakeReply countdown_reply(const std::string& body, int64_t now);
  Outcome place(const std::string& param_json, int64_t now, Changes& ch);
  Outcome amend(const std::string& ref, const std::string& param_json, int64_t now, Changes& ch);
  Outcome cancel(const std::string& ref, const std::string& finish_as, int64_t now, Changes& ch);
  Outcome cancel_all(const std::string& contract, int64_t now, Changes& ch);
  static Outcome refused(int status, std::string label, std::string message);
  // A scripted refusal of the next order request, or an outcome without label.
  Outcome order_fault();
  GateFakeOrder* order_of(const std::string& ref);
  // The order against the book now: what it takes as taker, then rest or end.
  void take(GateFakeOrder& o, int64_t now, Changes& ch);
  // The book's levels an order at price would take (contracts, 1e-8): (price, size) nearest
  // the touch first.
  std::vector<std::pair<int64_t, int64_t>> takeable(const Book& b, bool buy, int64_t price) const;
  void book_fill(GateFakeOrder& o, int64_t qty, int64_t price, bool maker, int64_t now,
                 Changes& ch);
  void finish(GateFakeOrder& o, const std::string& finish_as, int64_t now, Changes& ch);
  void fill_crossed(int64_t now);
  void check_countdown(int64_t now);
  // Counts one order request in r: false past the limit; remain and reset for the headers.
  bool count_rate(Rate& r, int64_t now, int& remain, int64_t& reset_ms) const;
  int64_t margin_of(const GateFakeOrder& o) const;
  int64_t order_margin() const;
  int64_t position_margin() const;
  int64_t unrealised() const;
  int64_t available_now() const;
  int64_t multiplier(const std::string& contract) const;
  std::string px(const std::string& contract, int64_t v) const;
  std::string order_json(const GateFakeOrder& o) const;
  std::string order_row(const GateFakeOrder& o, bool decimal) const;
  std::string position_json(const std::string& contract, const GateFakePosition& p) const;
  std::string position_row(const std::string& contract, const GateFakePosition& p,
                           bool decimal) const;
  std::string position_mode(const GateFakePosition& p) const;
  void publish(const Changes& ch, int64_t now);
  void flush_outbox();
  // The stream's account requests.
  std::string answer_api(Conn& c, const simdjson::dom::element& root, const std::string& channel,
                         int64_t now, FakeCall& call);
  std::string api_login(Conn& c, const std::string& req_id, const simdjson::dom::element& payload,
                        int64_t now, FakeCall& call);
  // One WebSocket API reply; rate adds the window's remain and reset to its header.
  std::string api_frame(const Conn& c, const std::string& req_id, bool ack, int status,
                        const std::string& channel, const std::string& data, bool rate, int remain,
                        int64_t reset_ms, int64_t now) const;
  int private_sub(Conn& c, const simdjson::dom::element& root, const std::string& channel,
                  const std::string& event, const std::vector<std::string>& payload, int64_t time_s,
                  int64_t now, std::string& message);

  GateFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  FakeSubRefusals sub_refusals_;
  uint64_t trade_id_ = 2'700'000;
  // The account, under mu_.
  std::map<int64_t, GateFakeOrder> orders_;  // by id
  std::vector<GateFakeTrade> trades_;
  std::map<std::string, GateFakePosition> positions_;  // by contract
  int64_t total_ = 0;
  int64_t next_order_id_ = 350'000'000'001;
  int64_t next_trade_id_ = 7'000'000'001;
  FakeCountdown countdown_;
  std::string countdown_contract_;  // empty: every contract
  Rate ws_rate_, rest_rate_;
  int order_faults_ = 0;
  std::string order_fault_label_;
  int order_fault_status_ = 400;
  int login_refusals_ = 0;
  bool shrink_after_listing_ = false;
  std::string login_refusal_label_;
  std::size_t logins_ok_ = 0;
  std::vector<std::pair<std::size_t, std::string>> outbox_;  // pushes after the reply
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
