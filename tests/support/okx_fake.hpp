#pragma once
// A loopback OKX v5 exchange for tests, written from OKX's published v5 API, sharing nothing
// with the adapter: REST replies on a FakeHttpServer, the streams on a WsPeer, plain or TLS.
//
// REST, every reply the envelope {"code":"0","msg":"","data":[...]}:
//   GET /api/v5/public/time          data [{"ts":"<ms>"}], the server time (wall clock plus
//                                    clock_offset_ms)
//   GET /api/v5/public/instruments   instType (none: 50014, unknown: 51000), instId
//                                    optional; the matching SWAP or SPOT rows, empty data
//                                    when none
//   GET /api/v5/account/config       signed: OK-ACCESS-KEY, OK-ACCESS-PASSPHRASE,
//                                    OK-ACCESS-TIMESTAMP (ISO 8601 UTC with milliseconds,
//                                    within 30 s of the server time) and OK-ACCESS-SIGN, the
//                                    base64 HMAC-SHA256 of timestamp + method + request path
//                                    with its query + body; refusals with HTTP 401 and the
//                                    venue's code (50103/50104/50107 empty headers, 50111 key,
//                                    50112 timestamp format, 50102 expired, 50105 passphrase,
//                                    50113 sign, 50101 environment)
//
// Streams: /ws/v5/public takes "ping" (answered "pong"), login, subscribe and unsubscribe
// with args [{"channel","instId"}], each arg answered on its own: {"id","event":"subscribe",
// "arg","connId"} or {"id","event":"error","code","msg","connId"} (60018 for an unknown
// channel or instrument, 60012 for a malformed request, 60011 for a tbt book before login).
// Channels: books, books50-l2-tbt and books-l2-tbt (the last two after a login), bbo-tbt,
// trades, mark-price, funding-rate, open-interest (swaps) and index-tickers (the index name,
// "BTC-USDT"). A book channel gets a snapshot at once (prevSeqId -1) and then, on each step
// that changed the book, an update of the changed levels (size "0" removes) whose prevSeqId
// is the seqId that subscription was last sent, with the CRC-32 of the best 25 levels per
// side interleaved "bid1px:bid1sz:ask1px:ask1sz:..." after it as a signed 32-bit checksum.
// With the channel snapshots switched off (as the venue announced it would, in its
// changelog "Delist initial snapshot and checksum field in order book channels") a
// subscription gets no snapshot and its first update's prevSeqId is the book's seqId at
// the subscription; the snapshot is then GET /api/v5/market/books.
//
// REST market data: GET /api/v5/market/books, instId (none: 50014, unknown: 51001), sz
// 1..400 (default 1; else 51000), source ignored: data [{"asks","bids","ts","seqId"}], the
// levels as the channels write them, best first, seqId the book's current one; a stale
// snapshot fault answers the book as it was before the first step, with its seqId then.
//
// Notices: upgrade_notice sends {"event":"notice","code":"64008","msg":"The connection will
// soon be closed for a service upgrade. Please reconnect.","connId"} to the open links, and
// close_noticed ends those links afterwards with a close frame.
// /ws/v5/private takes ping and login; its channels answer 60011 before a login, 60018 after.
//
// Faults: drop every public connection (close or reset, no close frame), the next book update
// of a symbol with a wrong checksum or a prevSeqId that skips a seqId (each one message), and
// the next n requests of a path answered with a reply or after a delay. Everything is bounded;
// destruction stops the threads and both servers.
//
// Trading, every endpoint signed as above. POST /api/v5/trade/order, cancel-order,
// amend-order (the first clOrdId kept, reqId echoed), cancel-batch-orders (up to 20) and
// cancel-all-after (timeOut 0 or 10..120 s); each answers {"code","msg","data":[{clOrdId,
// ordId,tag,ts,sCode,sMsg}],"inTime","outTime"}, code "1" (all failed) or "2" (some) with the
// entries' sCode. GET /api/v5/trade/orders-pending, fills, fills-history, account/bills,
// bills-archive (newest first, at most 100 a page, after/before cursors on ordId or billId,
// begin/end on ts, exclusive), account/balance and account/positions. Orders never match the
// streamed book by themselves: a limit order rests until fill() fills it at its price as a
// maker (fee -0.0002 x notional); market, ioc and fok orders and limits crossing the streamed
// top take it at once, all of their size, at the top's price (fee -0.0005 x notional); a
// post_only order that would take is accepted and then cancelled (cancelSource "31"). Swap
// fees and funding are in USDT; a spot fill pays its fee in the currency it receives. Every
// fill has a tradeId (per instrument) and a billId (one counter for every bill). /ws/v5/private
// after login: subscribe orders, account, positions and balance_and_position (account,
// positions and balance_and_position push a snapshot at once), and the trade ops order,
// cancel-order and amend-order. Cancel-all-after is checked by the service thread against the
// server clock (advance_clock moves it); when it lapses every live order is cancelled with
// cancelSource "20". Signed calls and stream ops go into the call log. acctLv "1" (spot mode)
// refuses swap orders with 51010; long_short_mode needs posSide long or short on swaps.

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

struct OkxFakeSymbol {
  std::string inst_id;              // "BTC-USDT-SWAP", "ETH-USDT"
  std::string inst_type = "SWAP";   // "SWAP" or "SPOT"
  std::string base_ccy;             // empty: the instId's first field
  std::string quote_ccy;            // empty: the instId's second field
  std::string settle_ccy = "USDT";  // swaps
  std::string ct_val = "0.01";      // swaps: contract value in ctValCcy (the base)
  std::string ct_mult = "1";
  std::string tick_size = "0.1";
  std::string lot_size = "0.01";
  std::string min_size = "0.01";
  std::string max_limit_size = "100000000";
  std::string max_market_size = "12000";
  std::string state = "live";  // "live", "suspend", "preopen", "test"
  int64_t inst_id_code = 0;    // 0: a number made from the instrument's position
  bool with_inst_id_code = true;
  int64_t mid_ticks = 0;  // the book's starting mid, in ticks
  std::string funding_rate = "0.0001";
};

struct OkxFakeAccount {
  std::string uid = "44705892343619584";
  std::string acct_lv = "2";          // 1 spot, 2 futures, 3 multi-currency, 4 portfolio
  std::string pos_mode = "net_mode";  // or "long_short_mode"
  std::string perm = "read_only,trade";
};

// One order as the fake keeps it; prices and sizes in 1e-8 units (sizes in contracts for
// swaps, in the base currency for spot).
struct OkxFakeOrder {
  uint64_t ord_id = 0;  // numeric, increasing
  std::string cl_ord_id;
  std::string inst_id;
  std::string inst_type;  // "SWAP" / "SPOT"
  std::string td_mode;
  std::string side;      // "buy" / "sell"
  std::string pos_side;  // "net", or "long" / "short" in long_short_mode
  std::string ord_type;  // limit, post_only, market, ioc, fok
  int64_t px = 0;        // 0 for market
  int64_t sz = 0;
  int64_t acc_fill_sz = 0;
  int64_t fill_value = 0;  // sum of price x size of the fills, for avgPx
  int64_t fee = 0;         // accumulated, negative when charged
  std::string fee_ccy;
  bool reduce_only = false;
  std::string state;          // live, partially_filled, filled, canceled
  std::string cancel_source;  // "" or the documented code ("1" user, "20" cancel-all-after, ...)
  int amends = 0;
  int64_t c_time = 0;
  int64_t u_time = 0;
  bool open() const { return state == "live" || state == "partially_filled"; }
};

// One fill of the account.
struct OkxFakeFill {
  std::string inst_type;
  std::string inst_id;
  std::string trade_id;  // per instrument
  uint64_t ord_id = 0;
  std::string cl_ord_id;
  uint64_t bill_id = 0;
  std::string side;
  std::string pos_side;
  int64_t fill_px = 0;
  int64_t fill_sz = 0;
  int64_t fee = 0;  // negative: charged
  std::string fee_ccy;
  bool maker = false;
  int64_t left = 0;  // what the order has left after it
  int64_t ts = 0;
};

// One bill: a fill's balance change (type "2", subType "1" buy / "2" sell) or a funding
// settlement (type "8", subType "173" expense / "174" income).
struct OkxFakeBill {
  uint64_t bill_id = 0;
  std::string inst_type;
  std::string inst_id;
  std::string ccy;
  std::string type;
  std::string sub_type;
  int64_t bal_chg = 0;
  int64_t bal = 0;  // the currency's cash balance after it
  int64_t sz = 0;
  int64_t px = 0;
  uint64_t ord_id = 0;
  std::string trade_id;
  int64_t ts = 0;
};

// Which x-simulated-trading a signed request must carry: any, none (live keys) or "1" (demo
// keys); a mismatch is refused with 50101.
enum class OkxFakeKeys : uint8_t { Any, Live, Demo };

struct OkxFakeOptions {
  bool tls = false;  // https and wss with test_certs().leaf
  std::string api_key = "okx-test-key";
  std::string api_secret = "okx-test-secret";
  std::string passphrase = "okx-test-pass";
  OkxFakeKeys keys = OkxFakeKeys::Any;
  // Empty: BTC-USDT-SWAP (mid 50,000.0) and ETH-USDT spot (3,000.00).
  std::vector<OkxFakeSymbol> symbols;
  OkxFakeAccount account;
  int levels = 5;  // per side at the start
  uint64_t first_seq_id = 1000;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;   // added to the server time and the pushes' times
  bool check_timestamps = true;  // signed requests and logins within 30 s of the server time
  int pump_interval_ms = 0;      // > 0: a thread steps at this interval from construction
  int trade_every = 3;           // a trades push every this many steps
  int funding_every = 10;        // funding-rate and open-interest pushes
  // Cash balances at the start, by currency.
  std::map<std::string, std::string> balances = {{"USDT", "10000"}, {"BTC", "0"}, {"ETH", "0"}};
  bool ws_book_snapshots = true;  // false: book channels send no snapshot
  int leverage = 10;  // swaps' initial margin = notional / leverage
  std::string maker_fee_rate = "0.0002";
  std::string taker_fee_rate = "0.0005";
};

// One stream connection as the fake sees it.
struct OkxStreamConn {
  std::size_t index = 0;  // the WsPeer connection number
  std::string target;     // "/ws/v5/public", "/ws/v5/private"
  bool open = false;
  std::vector<std::string> channels;  // subscribed now, "<channel>:<instId>", in order
  bool logged_in = false;
  bool traded = false;  // sent an order, cancel-order or amend-order op
};

class OkxFake : public FakeExchange {
 public:
  static constexpr int64_t kMaxSkewMs = 30000;

  explicit OkxFake(OkxFakeOptions options = {});
  ~OkxFake() override;

  std::string rest_url() const;  // "http(s)://127.0.0.1:<port>"
  std::string ws_url() const;    // "ws(s)://127.0.0.1:<port>", the base of /ws/v5/public

  // One market-data step: every book moves, and each open connection gets the pushes of the
  // channels it subscribed. Returns the book updates written.
  std::size_t step() override;

  // Faults (and fail_next, delay_next).
  // Every public stream connection ends without a close frame (reset: with a TCP RST); the
  // private links stay.
  void drop_streams(bool with_reset = false);
  // The next book update of inst_id (on whichever subscription gets one first) carries a
  // wrong checksum; false for an unknown instrument.
  bool bad_checksum(const std::string& inst_id);
  // The next book update of inst_id has a prevSeqId one above the seqId sent before it.
  bool seq_gap(const std::string& inst_id);
  // Book channels send their snapshot on subscription or not, from now on.
  void set_ws_book_snapshots(bool on) { ws_book_snapshots_.store(on); }
  // The next GET /api/v5/market/books of inst_id answers the book as it was before the
  // first step; false for an unknown instrument.
  bool stale_book_snapshot(const std::string& inst_id);
  // The 64008 notice to every open public link (and private ones with private_links); the
  // links it went to, which close_noticed ends with a close frame (1001 "going away").
  std::size_t upgrade_notice(bool private_links = false);
  void close_noticed();
  // {"code":"<code>","msg":msg,"data":[]} with that status.
  static FakeReply error_reply(int code, const std::string& msg, int status = 200);

  void set_account(OkxFakeAccount account);
  OkxFakeAccount account() const;

  // The private links that sent no trade op end without a close frame; block also refuses
  // new ones with 503 until unblock().
  void drop_private(bool block = false);
  // The links that sent a trade op end without a close frame; block also ends every link
  // that sends one (without a reply) until unblock(), since trade ops share the private path.
  void drop_trade(bool block = false);
  void unblock();
  // Moves the server clock (REST time, signatures' window, pushes, cancel-all-after).
  void advance_clock(int64_t ms) { clock_shift_ms_.fetch_add(ms); }

  // Trading. fill: the live limit or post_only order of inst_id (empty: any) nearest the
  // top of its book, the oldest among equals, fills qty (empty, bad or more than it has
  // left: the rest) at its price as a maker; ord_id 0 when none rests.
  OkxFakeFill fill(const std::string& inst_id = {}, const std::string& qty = {});
  // A funding settlement on a swap: bal_chg in USDT (negative: paid); bill_id 0 for an
  // unknown swap or a bad amount.
  OkxFakeBill pay_funding(const std::string& inst_id, const std::string& bal_chg);
  std::vector<OkxFakeOrder> orders() const;  // every order by ordId
  std::vector<OkxFakeOrder> open_orders(const std::string& inst_id = {}) const;
  std::vector<OkxFakeFill> fills() const;
  std::vector<OkxFakeBill> bills() const;
  // The cash balance of a currency and the position of a swap (net, or "long"/"short"), in
  // 1e-8 units.
  int64_t cash(const std::string& ccy) const;
  int64_t position(const std::string& inst_id, const std::string& pos_side = "net") const;
  // The armed cancel-all-after window in seconds (0: disarmed), how often it fired and how
  // many requests set it.
  int cancel_after_window() const;
  std::size_t cancel_after_fired() const;
  std::size_t cancel_after_requests() const;
  // The call log: every signed REST call (params: the query, or the body's members; status:
  // the reply's code) and every private op ("PRIVATE", path the op, params its args'
  // members).
  // Open private links that logged in, and open links that sent a trade op.
  std::size_t logged_in_private() const;
  std::size_t trade_links() const;

  // What was seen.
  // Signed requests whose headers and signature passed.
  std::size_t signed_requests() const noexcept { return signed_ok_.load(); }
  // Signed requests (passed or not) that carried "x-simulated-trading: 1".
  std::size_t simulated_requests() const noexcept { return simulated_.load(); }
  std::vector<OkxStreamConn> stream_connections() const;
  // Open public connections and the channels they have subscribed.
  std::size_t open_public_links() const;
  std::size_t public_channels() const;
  // Private connections whose upgrade arrived, open or not.
  std::size_t private_links_seen() const;
  // Requests received by op: "subscribe", "unsubscribe", "login" (every attempt), "ping".
  std::size_t count_ops(const std::string& op) const;
  std::size_t logins_accepted() const;
  uint64_t snapshots_sent() const noexcept { return snapshots_sent_.load(); }
  // GET /api/v5/market/books answered with a book, and the stale ones among them.
  uint64_t rest_books_sent() const noexcept { return rest_books_sent_.load(); }
  uint64_t stale_books_sent() const noexcept { return stale_books_sent_.load(); }
  uint64_t updates_sent() const noexcept { return updates_sent_.load(); }
  uint64_t bad_checksums_sent() const noexcept { return bad_checksums_sent_.load(); }
  uint64_t gaps_sent() const noexcept { return gaps_sent_.load(); }
  // The book's current seqId; 0 for an unknown instrument.
  uint64_t seq_id(const std::string& inst_id) const;

 private:
  struct Book;
  struct Conn;
  struct Sub;

  FakeReply handle(const FakeRequest& request) override;
  FakeReply route(const FakeRequest& request, const std::string& path, const std::string& query);
  // The refusal of a signed request; ok when it passed.
  FakeReply check_signed(const FakeRequest& request, bool& ok);
  FakeReply envelope(const std::string& rows) const;
  std::string instrument_rows(const std::string& inst_type, const std::string& inst_id) const;
  std::string instrument_row(const Book& b, std::size_t position) const;

  Book* book_of(const std::string& inst_id) const;
  Book* index_of(const std::string& index_name) const;
  std::string answer(Conn& c, const std::string& text);
  std::string answer_login(Conn& c, const std::string& id, const std::string& text);
  std::string answer_sub(Conn& c, const std::string& id, bool subscribe, const std::string& text);
  // The error event, connId included.
  std::string error_event(const Conn& c, const std::string& id, int code,
                          const std::string& msg) const;
  // The first pushes of a subscription (a book's snapshot, the current bbo, ...).
  std::string first_pushes(Sub& s, int64_t now);
  std::string book_push(Sub& s, bool snapshot, int64_t now);
  FakeReply rest_books(const std::string& query);
  std::string bbo_push(const Book& b, int64_t now) const;
  std::string trade_push(Book& b, int64_t now);
  std::string mark_push(const Book& b, int64_t now) const;
  std::string funding_push(const Book& b, int64_t now) const;
  std::string open_interest_push(const Book& b, int64_t now) const;
  std::string index_push(const Book& b, int64_t now) const;
  void service_once() override;
  std::string custom_upgrade(const std::string& request, const std::string& accept) const override;

  // Trading, under mu_.
  struct Pos {
    int64_t pos = 0;  // contracts, signed in net mode
    int64_t avg_px = 0;
    int64_t u_time = 0;
  };
  struct Req;  // one order, cancel or amend request's members
  struct Outcome {
    int code = 0;  // sCode
    std::string msg;
    const OkxFakeOrder* order = nullptr;
  };
  FakeReply trading_rest(const FakeRequest& request, const std::string& path,
                         const std::string& query, bool& handled);
  Outcome place(const Req& r);
  Outcome cancel(const Req& r, const std::string& source);
  Outcome amend(const Req& r);
  std::string ack_item(const Req& r, const Outcome& o, bool with_req_id) const;
  std::string arm_cancel_after(const std::string& body, int& code, std::string& msg);
  void check_cancel_after(int64_t now);
  OkxFakeOrder* find_order(const Req& r);
  // The order taking the streamed top at once, or resting / cancelled when it cannot.
  void settle_new(OkxFakeOrder& o);
  void book_fill(OkxFakeOrder& o, int64_t qty, int64_t px, bool maker);
  void close_order(OkxFakeOrder& o, const std::string& source);
  uint64_t add_bill(OkxFakeBill b);
  Pos& pos_of(const std::string& inst_id, const std::string& pos_side);
  int64_t frozen(const std::string& ccy) const;
  int64_t upl_of(const Book& b, const std::string& pos_side, const Pos& p) const;
  int64_t mark_e8(const Book& b) const;
  bool affordable(const OkxFakeOrder& o, int64_t price) const;
  std::string order_item(const OkxFakeOrder& o, const OkxFakeFill* f, const std::string& amend,
                         const std::string& req_id) const;
  std::string fill_row(const OkxFakeFill& f) const;
  std::string bill_row(const OkxFakeBill& b) const;
  std::string balance_row() const;
  std::string position_rows(const std::string& inst_id) const;
  std::string position_row(const Book& b, const std::string& pos_side, const Pos& p) const;
  std::string pending_page(const std::string& query, int& code, std::string& msg) const;
  std::string fills_page(const std::string& query, int64_t max_age_ms, bool need_type, int& code,
                         std::string& msg) const;
  std::string bills_page(const std::string& query, int64_t max_age_ms, int& code,
                         std::string& msg) const;
  void push_private(const std::string& channel, const std::string& inst_type,
                    const std::string& inst_id, const std::string& item);
  void publish_order(const OkxFakeOrder& o, const OkxFakeFill* f = nullptr,
                     const std::string& amend = {}, const std::string& req_id = {});
  void publish_account(const std::string& event_type, const std::string& inst_id,
                       const std::string& trade_id);
  std::string answer_private_sub(Conn& c, const std::string& id, bool subscribe,
                                 const std::string& text);
  std::string answer_trade_op(Conn& c, const std::string& id, const std::string& op,
                              const std::string& text);
  std::string format_px(const std::string& inst_id, int64_t v) const;
  std::string format_sz(const std::string& inst_id, int64_t v) const;

  OkxFakeOptions options_;
  std::vector<std::unique_ptr<Book>> books_;
  std::map<std::size_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> ops_;
  std::size_t logins_ok_ = 0;
  OkxFakeAccount account_;
  uint64_t trade_id_ = 1;
  std::map<uint64_t, OkxFakeOrder> orders_;  // by ordId
  std::vector<OkxFakeFill> fills_;
  std::vector<OkxFakeBill> bills_;
  std::map<std::string, int64_t> cash_;        // ccy -> cash balance
  std::map<std::string, Pos> positions_;       // "<instId>:<posSide>"
  std::map<std::string, uint64_t> trade_ids_;  // instId -> last tradeId
  uint64_t next_ord_id_ = 612'000'000'000'000'001ULL;
  uint64_t next_bill_id_ = 700'000'000'000'000'001ULL;
  FakeCountdown cancel_after_;
  // While a trade op is answered its pushes wait, so that its reply goes first.
  bool defer_pushes_ = false;
  std::vector<std::pair<std::size_t, std::string>> deferred_;
  std::atomic<bool> private_blocked_{false};
  std::atomic<bool> trade_blocked_{false};
  std::atomic<std::size_t> signed_ok_{0};
  std::atomic<std::size_t> simulated_{0};
  std::atomic<uint64_t> snapshots_sent_{0};
  std::atomic<uint64_t> rest_books_sent_{0};
  std::atomic<uint64_t> stale_books_sent_{0};
  std::atomic<bool> ws_book_snapshots_{true};
  std::vector<std::size_t> noticed_;
  std::atomic<uint64_t> updates_sent_{0};
  std::atomic<uint64_t> bad_checksums_sent_{0};
  std::atomic<uint64_t> gaps_sent_{0};
};

}  // namespace quovix::test
