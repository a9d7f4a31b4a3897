/*
 * Runs an in-process trading venue that talks JSON over WebSocket and REST, with books that move
 * at random. step() redraws each market's book and writes updates to the connections subscribed to
 * it. service_once() answers WebSocket requests through answer() and subscribe() and sends the
 * queued pushes, while handle() leads REST calls to rest(). Orders, transactions and account
 * channels go to Trading, which is handed the fake itself. Prices and sizes are kept as integers
 * in units of the market's own decimals and become text only when a frame is built. Markets,
 * connections and state_ are shared by these paths, and mu_ guards them where this code reads or
 * changes them from outside.
 */
#include "support/lighter_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "support/lighter_fake_internal.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

// Repeated integer multiplication keeps the result exact. An n of zero or less skips the loop and
// gives 1, and n may be at most 18 before int64_t overflows.
int64_t lf_pow10(int n) {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Turns book units into the venue's decimal text: 300050 with 2 decimals gives "3000.50".
std::string lf_units(int64_t v, int decimals) { return format_fake_scaled(v, decimals); }

// Brings a value from its market's decimals to 8, so that prices and sizes of different scales can
// be multiplied. A price of 300000 with 2 decimals becomes 300000 * 10^6, which is 3000 at 8
// decimals. Decimals must not exceed 8, as a negative exponent would leave the value unscaled.
int64_t lf_e8(int64_t v, int decimals) { return v * lf_pow10(8 - decimals); }

// Reads an integer member sent either as a JSON number or as decimal text, so 42, "42" and "-42"
// are all taken. A missing member, a fraction, an empty string, a lone "-" or a leading "+" gives
// false.
bool lf_int(const simdjson::dom::element& e, const char* key, int64_t& out) {
  simdjson::dom::element v;
  if (e[key].get(v) != simdjson::SUCCESS) return false;
  if (v.get_int64().get(out) == simdjson::SUCCESS) return true;
  std::string_view s;
  // At most 18 characters, sign included, keep n below 10^18, so the sum in the loop cannot
  // overflow int64_t.
  if (v.get_string().get(s) != simdjson::SUCCESS || s.empty() || s.size() > 18) return false;
  const bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t n = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  // The text path writes out only here, after every character has passed, so refused text leaves
  // the caller's value as it was.
  out = negative ? -n : n;
  return true;
}

// Renders one trade as the object that trade frames carry in their list. Price and size go out as
// text in the market's decimals, ids and fees as plain numbers.
std::string lf_trade_json(const LighterFakeMarket& m, const LfTrade& t) {
  // Both factors must be on the same 8-decimal scale before fake_mul, since price and size
  // decimals differ between markets.
  const int64_t usd = fake_mul(lf_e8(t.price, m.price_decimals), lf_e8(t.size, m.size_decimals));
  // The hash is made from the 8 bytes of trade_id as they lie in memory, followed by 24 zeros, so
  // it repeats for the same trade and differs between trades.
  return "{\"trade_id\":" + std::to_string(t.trade_id) + ",\"tx_hash\":" +
         lf_q(fake_hex(std::string(reinterpret_cast<const char*>(&t.trade_id), 8)) +
              std::string(24, '0')) +
         ",\"type\":\"trade\",\"market_id\":" + std::to_string(m.market_id) +
         ",\"size\":" + lf_q(lf_units(t.size, m.size_decimals)) +
         ",\"price\":" + lf_q(lf_units(t.price, m.price_decimals)) +
         ",\"usd_amount\":" + lf_q(fake_text(usd, 6)) + ",\"ask_id\":" + std::to_string(t.ask_id) +
         ",\"bid_id\":" + std::to_string(t.bid_id) +
         ",\"ask_client_id\":" + std::to_string(t.ask_client) +
         ",\"bid_client_id\":" + std::to_string(t.bid_client) +
         ",\"ask_account_id\":" + std::to_string(t.ask_account) +
         ",\"bid_account_id\":" + std::to_string(t.bid_account) +
         ",\"is_maker_ask\":" + (t.is_maker_ask ? "true" : "false") +
         ",\"block_height\":" + std::to_string(t.block_height) +
         ",\"timestamp\":" + std::to_string(t.timestamp_ms) +
         ",\"taker_fee\":" + std::to_string(t.taker_fee) +
         ",\"maker_fee\":" + std::to_string(t.maker_fee) + "}";
}

namespace {

// Sets just the fields that differ between the default markets. Market type, status and minimum
// quote amount keep the defaults of LighterFakeMarket.
LighterFakeMarket lf_market(int64_t id, std::string symbol, int size_decimals, int price_decimals,
                            std::string mid, std::string min_base) {
  LighterFakeMarket m;
  m.market_id = id;
  m.symbol = std::move(symbol);
  m.size_decimals = size_decimals;
  m.price_decimals = price_decimals;
  m.mid = std::move(mid);
  m.min_base_amount = std::move(min_base);
  return m;
}

// The smallest step of d decimals as text: 2 -> "0.01", 0 -> "1".
std::string lf_step(int d) {
  // The test for d <= 0 also protects the cast: with d at 0, d - 1 would turn into a huge size_t
  // and the string could not be built.
  return d <= 0 ? "1" : "0." + std::string(static_cast<std::size_t>(d - 1), '0') + "1";
}

// A fee in parts per million as the venue's percent text: 200 -> "0.0200".
std::string lf_fee_percent(int64_t ppm) { return format_fake_scaled(ppm, 4); }

// Builds the plain text errors of the REST side, as opposed to the JSON ones of code_reply(). A
// status other than 404 or 405 gets the reason "Error".
FakeReply lf_text(int status, const std::string& body) {
  FakeReply r;
  r.status = status;
  r.reason = status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed" : "Error";
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = body;
  return r;
}

}  // namespace

// The markets used when the options name none. Their decimals differ on purpose of coverage: ETH
// has size step 0.0001 and price step 0.01, so its minimum of 0.0050 is 50 size units, while SOL
// uses 3 decimals for both.
std::vector<LighterFakeMarket> lighter_fake_markets() {
  return {lf_market(0, "ETH", 4, 2, "3000", "0.0050"),
          lf_market(1, "BTC", 5, 1, "65000", "0.00020"), lf_market(2, "SOL", 3, 3, "150", "0.050")};
}

// The base class is initialised first, so it reads tls and seed before options is moved into
// options_. From there on only options_ may be used.
LighterFake::LighterFake(LighterFakeOptions options)
    : FakeExchange(options.tls, options.seed, 0), options_(std::move(options)) {
  if (options_.markets.empty()) options_.markets = lighter_fake_markets();
  const int64_t now = now_ms();
  for (const LighterFakeMarket& spec : options_.markets) {
    auto m = std::make_unique<Market>();
    m->spec = spec;
    const std::string tick = lf_step(spec.price_decimals);
    // The book is seeded in ticks, not in decimal text: a mid of "3000" with a tick of "0.01" is
    // 300000. This is the unit lf_units() later turns back into text.
    m->book.seed(tick, lf_step(spec.size_decimals), fake_ticks(spec.mid, tick), options_.levels);
    // No trade has happened yet, so the mid stands in and REST has a last price to report from the
    // start.
    m->last_trade_price = m->book.mid;
    m->last_updated_us = now * 1000;
    markets_.push_back(std::move(m));
  }
  // State must exist before Trading::setup() receives the fake, and the threads start last so that
  // they find markets and state complete.
  state_ = std::make_unique<State>();
  Trading::setup(*this);
  start_threads(options_.pump_interval_ms);
}

// Members are destroyed only after this body has run, so the servers stop while the markets and
// state their handlers use still exist.
LighterFake::~LighterFake() { servers_.stop(); }

std::string LighterFake::rest_url() const { return servers_.http().url(); }

std::string LighterFake::ws_url() const { return servers_.ws().url(kLfWsPath); }

// The fake's clock: the caller's wall_ms if one is set, otherwise the real one, plus a shift that
// can be changed while running. Book and trade times both come from it, so a shift moves them
// together.
int64_t LighterFake::now_ms() const {
  const int64_t base = options_.wall_ms ? options_.wall_ms() : fake_wall_ms();
  return base + clock_shift_ms_.load();
}

// Returns null for an unknown id and takes no lock itself; callers from outside, such as
// book_nonce(), hold mu_ first. Markets are held by unique_ptr, so the pointer stays valid when
// kept in a Sub.
LighterFake::Market* LighterFake::market_of(int64_t market_id) const {
  for (const auto& m : markets_) {
    if (m->spec.market_id == market_id) return m.get();
  }
  return nullptr;
}

uint64_t LighterFake::book_nonce(int64_t market_id) const {
  std::lock_guard lock(mu_);
  const Market* m = market_of(market_id);
  return m == nullptr ? 0 : m->nonce;
}

// Arms a gap in the book stream: the next step that changes this book advances the nonce but sends
// no book frame. If the last frame ended at 10 and the skipped step moves to 12, the next frame
// might end at 15 with a begin_nonce of 12, which does not join on to 10. Calling it twice before
// that step still skips one frame. Returns false for an unknown market.
bool LighterFake::skip_book_update(int64_t market_id) {
  std::lock_guard lock(mu_);
  Market* m = market_of(market_id);
  if (m != nullptr) m->skip_next = true;
  return m != nullptr;
}

// ---- market data ------------------------------------------------------------------------

namespace {

// Side is anything that yields price and size pairs, so the same code writes a full book side and
// a list of changes. Levels keep the order of the container.
template <class Side>
std::string lf_levels(const Side& side, const LighterFakeMarket& m) {
  std::string s = "[";
  for (const auto& [p, q] : side) {
    if (s.size() > 1) s.push_back(',');
    s += "{\"price\":" + lf_q(lf_units(p, m.price_decimals)) +
         ",\"size\":" + lf_q(lf_units(q, m.size_decimals)) + "}";
  }
  return s + "]";
}

// Frames join name and id with a colon, as in "order_book:1", while subscribe requests use a
// slash, as in "order_book/1".
std::string lf_channel(std::string_view name, int64_t id) {
  return std::string(name) + ":" + std::to_string(id);
}

}  // namespace

// Builds a full book or just the last step's changes. An update's begin_nonce is the nonce before
// that step, so a reader can check that it equals the nonce it already holds. The frame is not
// counted here: subscribe() and step() add to books_sent_ themselves.
std::string LighterFake::book_frame(const Market& m, bool snapshot) {
  const std::string asks =
      snapshot ? lf_levels(m.book.asks, m.spec) : lf_levels(m.ask_changes, m.spec);
  const std::string bids =
      snapshot ? lf_levels(m.book.bids, m.spec) : lf_levels(m.bid_changes, m.spec);
  // A snapshot starts the chain: its "begin_nonce" is its own.
  const uint64_t begin = snapshot ? m.nonce : m.nonce - m.step_nonce;
  // The offset moves more slowly than the nonce: 41 and 43 both give 4. Continuity therefore shows
  // in the nonces, not in the offset.
  const std::string offset = std::to_string(m.nonce / 10);
  const std::string us = std::to_string(m.last_updated_us);
  return ws_text(
      "{\"channel\":" + lf_q(lf_channel("order_book", m.spec.market_id)) + ",\"offset\":" + offset +
      ",\"order_book\":{\"code\":0,\"asks\":" + asks + ",\"bids\":" + bids +
      ",\"offset\":" + offset + ",\"nonce\":" + std::to_string(m.nonce) +
      ",\"begin_nonce\":" + std::to_string(begin) + ",\"last_updated_at\":" + us +
      "},\"timestamp\":" + std::to_string(m.last_updated_us / 1000) + ",\"last_updated_at\":" + us +
      ",\"type\":" + (snapshot ? "\"subscribed/order_book\"" : "\"update/order_book\"") + "}");
}

// Sends the best level of each side, which is the first entry of its container, or null for an
// empty side. It carries the book's current nonce, and unlike book_frame() it counts itself.
std::string LighterFake::ticker_frame(const Market& m, bool snapshot) {
  const auto level = [&](const auto& side) {
    if (side.empty()) return std::string("null");
    return "{\"price\":" + lf_q(lf_units(side.begin()->first, m.spec.price_decimals)) +
           ",\"size\":" + lf_q(lf_units(side.begin()->second, m.spec.size_decimals)) + "}";
  };
  if (!silent()) tickers_sent_.fetch_add(1);
  return ws_text("{\"channel\":" + lf_q(lf_channel("ticker", m.spec.market_id)) +
                 ",\"ticker\":{\"s\":" + lf_q(m.spec.symbol) + ",\"a\":" + level(m.book.asks) +
                 ",\"b\":" + level(m.book.bids) + "},\"nonce\":" + std::to_string(m.nonce) +
                 ",\"timestamp\":" + std::to_string(m.last_updated_us / 1000) +
                 ",\"last_updated_at\":" + std::to_string(m.last_updated_us) +
                 ",\"type\":" + (snapshot ? "\"subscribed/ticker\"" : "\"update/ticker\"") + "}");
}

// Takes trades already rendered by lf_trade_json() and joins them. The counter goes up by one per
// frame, however many trades are in it, and an empty list still gives a valid frame.
std::string LighterFake::trade_frame(const Market& m, const std::vector<std::string>& trades,
                                     bool snapshot) {
  std::string list;
  for (const std::string& t : trades) list += (list.empty() ? "" : ",") + t;
  if (!silent()) trades_sent_.fetch_add(1);
  return ws_text("{\"channel\":" + lf_q(lf_channel("trade", m.spec.market_id)) + ",\"trades\":[" +
                 list + "],\"liquidation_trades\":[],\"type\":" +
                 (snapshot ? "\"subscribed/trade\"" : "\"update/trade\"") + "}");
}

// Advances the venue by one tick in two passes under mu_: first every market moves, then each
// subscription gets the frames its market now calls for. Returns the number of book frames
// written, or 0 while silent, although books and nonces move on even then.
std::size_t LighterFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = now_ms();
  ++steps_;
  const bool trades = due(options_.trade_every);
  for (auto& mp : markets_) {
    Market& m = *mp;
    // The best levels are copied before redraw() changes the book, so that they can be compared
    // afterwards. Both sides must hold at least one level.
    const auto bid = *m.book.bids.begin();
    const auto ask = *m.book.asks.begin();
    m.changed = m.book.redraw(rng_, options_.levels, m.bid_changes, m.ask_changes);
    // Whole levels are compared, so a new size at an unchanged best price also counts as a move
    // and triggers a ticker frame.
    m.touch_moved = bid != *m.book.bids.begin() || ask != *m.book.asks.begin();
    m.step_nonce = 0;
    m.skipped = false;
    if (m.changed) {
      // The venue's nonces step by more than one between frames.
      m.step_nonce = 1 + fake_random(rng_) % 3;
      m.nonce += m.step_nonce;
      // Keeps update times strictly rising even if the clock stands still or is shifted back: a
      // second change within the same millisecond gets the previous time plus one microsecond.
      m.last_updated_us = std::max(now * 1000, m.last_updated_us + 1);
      // This comes after the nonce has moved. Skipping before it would leave the chain whole and
      // the reader would see no gap.
      if (m.skip_next) {
        m.skip_next = false;
        m.skipped = true;
        books_skipped_.fetch_add(1);
      }
    }
    m.step_trades.clear();
    if (trades) {
      LfTrade t;
      t.trade_id = state_->next_trade_id++;
      // The taker side alternates with the trade id. An even id sells at the best bid, so the
      // maker is the bid and is_maker_ask is false; an odd id buys at the best ask.
      const bool taker_sold = t.trade_id % 2 == 0;
      t.price = taker_sold ? m.book.bids.begin()->first : m.book.asks.begin()->first;
      t.size = 1;
      // Made-up owners in two separate ranges, 1000 to 1006 for asks and 2000 to 2004 for bids, so
      // a trade never has the same account on both sides.
      t.ask_account = 1000 + (t.trade_id % 7);
      t.bid_account = 2000 + (t.trade_id % 5);
      t.ask_id = state_->next_order_index++;
      t.bid_id = state_->next_order_index++;
      t.is_maker_ask = !taker_sold;
      t.block_height = ++state_->block_height;
      t.timestamp_ms = now;
      t.taker_fee = options_.taker_fee;
      t.maker_fee = options_.maker_fee;
      m.last_trade_price = t.price;
      m.step_trades.push_back(lf_trade_json(m.spec, t));
      m.recent_trades.push_back(m.step_trades.back());
      // Keeps the last 10 trades, oldest first. They form the snapshot of a new trade subscription
      // and the daily count in REST.
      if (m.recent_trades.size() > 10) m.recent_trades.erase(m.recent_trades.begin());
    }
  }
  std::size_t written = 0;
  // Read once, so that the counter and the return value agree even if silence is switched during
  // the sends.
  const bool quiet = silent();
  send_subs(conns_, [&](const Conn&, Sub& s, std::string& bytes) {
    // A subscription without a market has no book to follow and gets nothing from a step.
    if (s.market == nullptr) return;
    const Market& m = *s.market;
    // A skipped step holds back the book frame only. Ticker and trade frames of the same step
    // still go out, the ticker with the nonce that was passed over.
    if (s.name == "order_book" && m.changed && !m.skipped) {
      bytes += book_frame(m, false);
      ++written;
    } else if (s.name == "ticker" && m.touch_moved) {
      bytes += ticker_frame(m, false);
    } else if (s.name == "trade" && !m.step_trades.empty()) {
      bytes += trade_frame(m, m.step_trades, false);
    }
  });
  if (!quiet) books_sent_.fetch_add(written);
  return quiet ? 0 : written;
}

void LighterFake::drop_streams(bool with_reset) {
  drop_links_as(with_reset ? FakeDrop::Reset : FakeDrop::Close, {});
}

// Gives a link one role by fixed priority: private, then transactions, then market data. A link
// that subscribed to a book and later sends one transaction counts as Trade. Unsubscribing from
// market data does not clear had_md, so the role outlasts the subscription.
LighterLinkRole LighterFake::role_of(const Conn& c) {
  if (c.had_private) return LighterLinkRole::Private;
  if (c.txs > 0) return LighterLinkRole::Trade;
  if (c.had_md) return LighterLinkRole::Md;
  return LighterLinkRole::Idle;
}

// Roles are read under mu_ and the matching indexes collected first; the lock is released before
// the links are dropped by index.
void LighterFake::drop_links(LighterLinkRole role, FakeDrop how) {
  std::set<std::size_t> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [index, c] : conns_) {
      if (role_of(*c) == role) picked.insert(index);
    }
  }
  drop_links_as(how, [&](std::size_t i) { return picked.count(i) != 0; });
}

// Queues n refusals with the given code and text. subscribe() looks them up by the bare channel
// name, such as "ticker", without slash or market id.
void LighterFake::fail_subscribe(int n, int64_t code, const std::string& message,
                                 const std::string& channel) {
  std::lock_guard lock(mu_);
  sub_refusals_.add(channel, n, static_cast<int>(code), message);
}

std::vector<LighterStreamConn> LighterFake::stream_connections() const {
  return stream_rows<LighterStreamConn>(
      servers_.ws(), mu_, conns_, [](const Conn& from, LighterStreamConn& c) {
        // Channels are listed in the slash form a client subscribes with, so a test can compare
        // them with its own requests.
        for (const Sub& s : from.subs) c.channels.push_back(s.name + "/" + std::to_string(s.id));
        c.pings = from.pings;
        c.txs = from.txs;
        c.role = role_of(from);
      });
}

std::size_t LighterFake::open_links() const { return count_open(stream_connections()); }

// ---- the stream's requests --------------------------------------------------------------

std::string LighterFake::error_frame(int64_t code, const std::string& message) {
  if (!silent()) errors_sent_.fetch_add(1);
  return ws_text("{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + lf_q(message) +
                 "}}");
}

// Handles one text message and returns the reply frame, filling call for the request log on the
// way. A status of 1 marks a refusal. The path stays "?" until a type has been read, so unparsable
// messages can still be told apart in the log.
std::string LighterFake::answer(Conn& c, const std::string& text, FakeCall& call) {
  call.method = "WS";
  call.path = "?";
  // The parser owns the memory behind root and the string views taken from it, so it must live
  // until this function returns. Channel and auth are copied into strings before they are passed
  // on.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    call.status = 1;
    return error_frame(30000, "Invalid JSON");
  }
  std::string_view type;
  if (root["type"].get_string().get(type) != simdjson::SUCCESS) {
    call.status = 1;
    return error_frame(30001, "Invalid type");
  }
  call.path = std::string(type);
  if (type == "ping") {
    ++c.pings;
    if (!silent()) pongs_sent_.fetch_add(1);
    return ws_text("{\"type\":\"pong\"}");
  }
  if (type == "subscribe" || type == "unsubscribe") {
    std::string_view channel, auth;
    if (root["channel"].get_string().get(channel) != simdjson::SUCCESS) {
      call.status = 1;
      return error_frame(30003, "Invalid channel");
    }
    // A missing auth is no error at this point. It becomes an empty string and is handed on, and
    // the market data channels do not look at it.
    if (root["auth"].get_string().get(auth) != simdjson::SUCCESS) auth = {};
    call.params = "channel=" + std::string(channel);
    return subscribe(c, std::string(channel), type == "subscribe", std::string(auth), call);
  }
  if (type == "jsonapi/sendtx") {
    // Counted before Trading sees the request, so even a refused transaction makes this a Trade
    // link for role_of(), unless it had private data.
    ++c.txs;
    return Trading::ws_sendtx(*this, c, root, call);
  }
  call.status = 1;
  return error_frame(30001, "Invalid type");
}

// Handles both directions of a subscription. The order of checks decides which error a client
// sees: channel form first, then a queued refusal, then unknown market, then a repeated subscribe
// or an unsubscribe without one.
std::string LighterFake::subscribe(Conn& c, const std::string& channel, bool on,
                                   const std::string& auth, FakeCall& call) {
  const std::size_t slash = channel.find('/');
  const std::string name = channel.substr(0, slash);
  const std::string digits = slash == std::string::npos ? std::string() : channel.substr(slash + 1);
  // The limit of 15 digits keeps std::stoll below from overflowing, and the digit test keeps it
  // from throwing. "order_book", "order_book/" and "order_book/-1" are all refused as invalid
  // channels.
  const bool numeric =
      !digits.empty() && digits.size() <= 15 &&
      std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  const bool md = name == "order_book" || name == "ticker" || name == "trade";
  const bool account = name == "account_all_orders" || name == "account_all_trades";
  if ((!md && !account) || !numeric) {
    call.status = 1;
    return error_frame(30003, "Invalid channel: " + channel);
  }
  const int64_t id = std::stoll(digits);
  if (on) {
    int code = 0;
    std::string text;
    // Only a subscribe uses up a queued refusal. It is taken before the market is looked up, so a
    // request for an unknown market uses one too.
    if (sub_refusals_.take(name, code, text)) {
      call.status = 1;
      return error_frame(code, text);
    }
  }
  if (account) return Trading::subscribe_account(*this, c, name, id, on, auth, call);
  Market* m = market_of(id);
  if (m == nullptr) {
    call.status = 1;
    return error_frame(30004, "Invalid market index: " + digits);
  }
  // Matching goes by parsed id, not by text, so "ticker/00" and "ticker/0" are the same
  // subscription.
  const auto held = std::find_if(c.subs.begin(), c.subs.end(),
                                 [&](const Sub& s) { return s.name == name && s.id == id; });
  // One comparison covers both errors: subscribing while held and unsubscribing while not held.
  // Past this point held is a valid iterator whenever on is false, which the erase needs.
  if (on == (held != c.subs.end())) {
    call.status = 1;
    return on ? error_frame(30005, "Already subscribed: " + channel)
              : error_frame(30006, "Not subscribed: " + channel);
  }
  if (!on) {
    c.subs.erase(held);
    return ws_text("{\"channel\":" + lf_q(lf_channel(name, id)) + ",\"type\":\"unsubscribed/" +
                   name + "\"}");
  }
  // The Sub keeps the market pointer, so step() needs no lookup. The reply is the snapshot itself,
  // and later updates build on its nonce.
  c.subs.push_back(Sub{name, id, m});
  c.had_md = true;
  if (name == "order_book") {
    if (!silent()) books_sent_.fetch_add(1);
    return book_frame(*m, true);
  }
  if (name == "ticker") return ticker_frame(*m, true);
  return trade_frame(*m, m->recent_trades, true);
}

// Sends each queued frame to every connection subscribed to its exact name and id, then empties
// the queue. A frame nobody subscribes to is dropped, not kept for later. Trade frames are counted
// once per receiving connection.
void LighterFake::flush_pushes() {
  for (const auto& [name, id, frame] : state_->pushes) {
    for (const auto& [index, c] : conns_) {
      const bool holds = std::any_of(c->subs.begin(), c->subs.end(),
                                     [&](const Sub& s) { return s.name == name && s.id == id; });
      if (!holds) continue;
      if (name == "trade" && !silent()) trades_sent_.fetch_add(1);
      send_open(index, frame);
    }
  }
  state_->pushes.clear();
}

// One round of stream work: new connections are greeted, requests answered and pushes flushed, and
// then Trading gets its tick. The session id follows the connection index, so connection 3 is
// greeted with "700003".
void LighterFake::service_once() {
  take_requests(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.index = i;
        send_open(i, ws_text("{\"session_id\":\"" + std::to_string(700000 + i) +
                             "\",\"type\":\"connected\"}"));
      },
      [this](Conn& c, const std::string& text, FakeCall& call) { return answer(c, text, call); },
      [this](std::size_t) { flush_pushes(); });
  Trading::tick(*this);
}

// Runs on the WsPeer's thread under its lock: touches nothing of the fake's state.
std::string LighterFake::custom_upgrade(const std::string& request,
                                        const std::string& accept) const {
  return answer_upgrade(upgrade_path(request) == kLfWsPath, false, accept);
}

// ---- REST -------------------------------------------------------------------------------

FakeReply LighterFake::code_reply(int status, int64_t code, const std::string& message) {
  // The venue's code in the body is separate from the HTTP status, so a reply with status 200 can
  // still carry an error code. A status not listed gets the reason "Error".
  FakeReply r = fake_json_reply(
      "{\"code\":" + std::to_string(code) + ",\"message\":" + lf_q(message) + "}", status);
  r.reason = status == 200   ? "OK"
             : status == 400 ? "Bad Request"
             : status == 429 ? "Too Many Requests"
             : status == 500 ? "Internal Server Error"
                             : "Error";
  return r;
}

// Gives an error page in HTML where a client expects JSON, in the style of a proxy in front of the
// venue. The reason must be set before the title, which is built from it.
FakeReply LighterFake::html_reply(int status) {
  FakeReply r;
  r.status = status;
  r.reason = status == 502 ? "Bad Gateway" : status == 503 ? "Service Unavailable" : "Error";
  r.headers.emplace_back("Content-Type", "text/html");
  const std::string title = std::to_string(status) + " " + r.reason;
  r.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  return r;
}

FakeReply LighterFake::handle(const FakeRequest& request) {
  return logged_rest_reply(request, [&](const std::string& path, const std::string& query) {
    return rest(request, path, query);
  });
}

// Routes a REST call. sendTx comes first because it alone is a POST; all else must be a GET.
// Trading is then offered the name, and what it does not take must be one of the two market
// listings. mu_ is taken only after that, so Trading is called without it held.
FakeReply LighterFake::rest(const FakeRequest& request, const std::string& path,
                            const std::string& query) {
  if (!path.starts_with(kLfApi)) return lf_text(404, "404 page not found");
  const std::string name = path.substr(kLfApi.size());
  if (name == "sendTx") {
    if (request.method != "POST") return lf_text(405, "405 method not allowed");
    return Trading::rest_sendtx(*this, request);
  }
  if (request.method != "GET") return lf_text(405, "405 method not allowed");
  FakeReply out;
  if (Trading::rest_query(*this, name, query, request, out)) return out;
  if (name != "orderBookDetails" && name != "orderBooks") return lf_text(404, "404 page not found");
  bool has_market = false;
  const std::string wanted = query_param(query, "market_id", &has_market);
  std::lock_guard lock(mu_);
  std::string list;
  for (const auto& mp : markets_) {
    const Market& m = *mp;
    const LighterFakeMarket& s = m.spec;
    // The filter compares text, so "1" finds market 1 but "01" finds none.
    if (has_market && wanted != std::to_string(s.market_id)) continue;
    std::string row =
        "{\"symbol\":" + lf_q(s.symbol) + ",\"market_id\":" + std::to_string(s.market_id) +
        ",\"market_type\":" + lf_q(s.market_type) + ",\"status\":" + lf_q(s.status) +
        ",\"taker_fee\":" + lf_q(lf_fee_percent(options_.taker_fee)) +
        ",\"maker_fee\":" + lf_q(lf_fee_percent(options_.maker_fee)) +
        ",\"liquidation_fee\":\"1.0000\",\"min_base_amount\":" + lf_q(s.min_base_amount) +
        ",\"min_quote_amount\":" + lf_q(s.min_quote_amount) +
        ",\"supported_size_decimals\":" + std::to_string(s.size_decimals) +
        ",\"supported_price_decimals\":" + std::to_string(s.price_decimals) +
        ",\"supported_quote_decimals\":6";
    if (name == "orderBookDetails") {
      // Inserted below without quotes, so the last, low and high prices are JSON numbers here,
      // unlike the quoted prices in the stream's frames. All three show the same value, as no
      // daily range is tracked.
      const std::string last = lf_units(m.last_trade_price, s.price_decimals);
      row += ",\"size_decimals\":" + std::to_string(s.size_decimals) +
             ",\"price_decimals\":" + std::to_string(s.price_decimals) +
             ",\"quote_multiplier\":1,\"default_initial_margin_fraction\":500,"
             "\"min_initial_margin_fraction\":200,\"maintenance_margin_fraction\":120,"
             "\"closeout_margin_fraction\":80,\"last_trade_price\":" +
             last + ",\"daily_trades_count\":" + std::to_string(m.recent_trades.size()) +
             ",\"daily_base_token_volume\":1250.5,\"daily_quote_token_volume\":3751500.25"
             ",\"daily_price_low\":" +
             last + ",\"daily_price_high\":" + last +
             ",\"daily_price_change\":0.0,\"open_interest\":812.3,\"daily_chart\":{}";
    }
    list += (list.empty() ? "" : ",") + row + "}";
  }
  // An empty result is an error only when a market was asked for.
  if (has_market && list.empty()) {
    return code_reply(400, kInvalidParam, "invalid param: market_id");
  }
  const char* member = name == "orderBooks" ? "order_books" : "order_book_details";
  return fake_json_reply("{\"code\":200,\"" + std::string(member) + "\":[" + list + "]}");
}

}  // namespace quovix::test
