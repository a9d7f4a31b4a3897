/*
 * Simulates Hyperliquid's market data over a WebSocket and its info endpoint over REST, both fed
 * from one set of generated books. The constructor seeds a book per coin; each step then redraws
 * the books, marks what changed and sends every subscription the frames those marks call for.
 * Client requests are answered separately, with the current book added to a new l2Book or bbo
 * subscription. mu_ guards the books, the connections and the options that can change. Frames are
 * counted in tally_ as they are built and reach the public counters only through count_sent.
 */
#include "support/hyperliquid_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "support/hyperliquid_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

std::string hlf_frame(std::string_view channel, const std::string& data) {
  return ws_text("{\"channel\":" + hlf_q(channel) + ",\"data\":" + data + "}");
}

std::string hlf_sub_response(bool on, const std::string& echo) {
  return hlf_frame("subscriptionResponse",
                   "{\"method\":" + std::string(on ? "\"subscribe\"" : "\"unsubscribe\"") +
                       ",\"subscription\":" + echo + "}");
}

namespace {

HyperliquidFakeCoin hlf_coin(std::string name, int sz_decimals, int max_leverage,
                             std::string mark) {
  HyperliquidFakeCoin c;
  c.name = std::move(name);
  c.sz_decimals = sz_decimals;
  c.max_leverage = max_leverage;
  c.mark = std::move(mark);
  return c;
}

}  // namespace

// The dex with the empty name is the one used when a request names none, and perp_dexs lists it as
// null. The coins differ on purpose in price, size decimals, a delisting and a margin mode, so
// that the replies show each of those forms.
std::vector<HyperliquidFakeDex> hyperliquid_fake_dexes() {
  HyperliquidFakeCoin eth = hlf_coin("ETH", 4, 25, "3200");
  eth.funding = "0.00001";
  HyperliquidFakeCoin matic = hlf_coin("MATIC", 1, 20, "0.3769");
  matic.delisted = true;
  HyperliquidFakeCoin tsla = hlf_coin("xyz:TSLA", 3, 10, "250");
  tsla.margin_mode = "strictIsolated";
  return {{"", "", {hlf_coin("BTC", 5, 40, "65000"), eth, matic}},
          {"abc", "ABC Metals", {hlf_coin("abc:GOLD", 4, 20, "2650")}},
          {"xyz", "XYZ", {hlf_coin("xyz:NVDA", 3, 10, "180.5"), tsla}}};
}

namespace {

// The tick Hyperliquid allows at a price: five significant figures and at most
// 6 - szDecimals decimals.
std::string hlf_tick(const std::string& mark, int sz_decimals) {
  // At 1 or above, the whole digits use up the five figures first: 65000 leaves no decimals and a
  // tick of 1, while 3200 leaves one and a tick of 0.1.
  const int64_t p = e8(mark);
  int decimals = 0;
  if (p >= 100'000'000) {
    int digits = 0;
    for (int64_t whole = p / 100'000'000; whole > 0; whole /= 10) ++digits;
    decimals = std::max(0, 5 - digits);
  } else {
    int zeros = 0;  // after the point, before the first significant digit
    // Below 1, zeros after the point don't count as figures: 0.05 has one such zero and may have
    // six decimals, 0.3769 has none and may have five.
    for (int64_t scale = 10'000'000; scale > 0 && p < scale; scale /= 10) ++zeros;
    decimals = zeros + 5;
  }
  // The size decimals can tighten this further: 0.3769 with szDecimals 1 keeps its five decimals,
  // but with szDecimals 3 it would drop to three.
  decimals = std::min(decimals, std::max(0, 6 - sz_decimals));
  return decimals == 0 ? "1"
                       : "0." + std::string(static_cast<std::size_t>(decimals - 1), '0') + "1";
}

// The smallest size as a decimal text: 5 gives 0.00001, and 0 or less gives 1.
std::string hlf_step(int sz_decimals) {
  return sz_decimals <= 0
             ? "1"
             : "0." + std::string(static_cast<std::size_t>(sz_decimals - 1), '0') + "1";
}

// A missing member and one that isn't a string look the same to the caller: an empty result with
// found set to false. An empty string that was really sent sets found to true.
std::string hlf_string(const simdjson::dom::element& e, const char* key, bool* found = nullptr) {
  std::string_view s;
  const bool ok = e[key].get_string().get(s) == simdjson::SUCCESS;
  if (found != nullptr) *found = ok;
  return ok ? std::string(s) : std::string();
}

// A stable address or hash from a number: "0x" and hex digits.
std::string hlf_hex_of(uint64_t v, std::size_t digits) {
  std::string out = "0x";
  // The result depends on v alone, so the same trade or dex gets the same text each time. The
  // added constant gives v = 0 a nonzero start, which the shifts below need because they would
  // leave zero as zero.
  uint64_t x = v * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  while (out.size() < digits + 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fake_hex(std::string(1, static_cast<char>(x & 0xff)));
  }
  // Digits are added a byte at a time, so the text can run past the wanted length and is cut to
  // it, with two more characters for "0x".
  return out.substr(0, digits + 2);
}

}  // namespace

HyperliquidFake::HyperliquidFake(HyperliquidFakeOptions options)
    : FakeExchange(options.tls, options.seed, 0), options_(std::move(options)) {
  // The default has to be in place before the loop below, which creates a book for every listed
  // coin.
  if (options_.dexes.empty()) options_.dexes = hyperliquid_fake_dexes();
  const int64_t now = server_time_ms();
  for (const HyperliquidFakeDex& d : options_.dexes) {
    for (const HyperliquidFakeCoin& c : d.coins) {
      auto b = std::make_unique<Book>();
      b->coin = c;
      b->dex = d.name;
      // The tick follows from the coin's starting mark and isn't worked out again as the price
      // moves.
      const std::string tick = hlf_tick(c.mark, c.sz_decimals);
      b->book.seed(tick, hlf_step(c.sz_decimals), fake_ticks(c.mark, tick), options_.levels);
      b->time = now;
      books_.push_back(std::move(b));
    }
  }
  // The account and the info handlers must exist before the threads start, since a request could
  // arrive straight away.
  account_ = std::make_unique<Account>();
  add_info_types();
  start_threads(options_.pump_interval_ms);
}

// Stops the servers while the members their callbacks use are still alive.
HyperliquidFake::~HyperliquidFake() { servers_.stop(); }

std::string HyperliquidFake::rest_url() const { return servers_.http().url(); }

std::string HyperliquidFake::ws_url() const { return servers_.ws().url(kHlfWsPath); }

// Names are compared exactly, including case and any dex prefix such as "xyz:". Each Book is owned
// through its own pointer and so keeps its address, which lets a subscription hold the returned
// pointer. The caller must hold mu_.
HyperliquidFake::Book* HyperliquidFake::book_of(const std::string& coin) const {
  for (const auto& b : books_) {
    if (b->coin.name == coin) return b.get();
  }
  return nullptr;
}

int64_t HyperliquidFake::book_time(const std::string& coin) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(coin);
  return b == nullptr ? 0 : b->time;
}

// ---- market data ------------------------------------------------------------------------

namespace {

// One level {"px","sz","n"}; n, the orders at it, any count its size could hold.
template <class Book>
std::string hlf_level(const Book& b, int64_t ticks, int64_t steps) {
  return "{\"px\":" + hlf_q(b.px(ticks)) + ",\"sz\":" + hlf_q(b.sz(steps)) +
         ",\"n\":" + std::to_string(1 + steps % 4) + "}";
}

template <class Book, class Side>
std::string hlf_levels(const Book& b, const Side& side, int levels) {
  std::string s = "[";
  int n = 0;
  for (const auto& [p, q] : side) {
    // Stops once the wanted number of levels is written; a shorter side is written whole.
    if (n++ == levels) break;
    if (s.size() > 1) s.push_back(',');
    s += hlf_level(b, p, q);
  }
  return s + "]";
}

}  // namespace

// Building the frame already counts it in tally_, so whoever builds one must call count_sent
// before the bytes go out.
std::string HyperliquidFake::book_frame(const Book& b) {
  ++tally_.books;
  return hlf_frame("l2Book", "{\"coin\":" + hlf_q(b.coin.name) +
                                 ",\"time\":" + std::to_string(b.time) + ",\"levels\":[" +
                                 hlf_levels(b, b.book.bids, options_.levels) + "," +
                                 hlf_levels(b, b.book.asks, options_.levels) + "]}");
}

std::string HyperliquidFake::bbo_frame(const Book& b) {
  const auto level = [&](const auto& side) {
    // An empty side is sent as null, which keeps the pair's order of bid, then ask.
    if (side.empty()) return std::string("null");
    return hlf_level(b, side.begin()->first, side.begin()->second);
  };
  ++tally_.bbos;
  return hlf_frame("bbo", "{\"coin\":" + hlf_q(b.coin.name) +
                              ",\"time\":" + std::to_string(b.time) + ",\"bbo\":[" +
                              level(b.book.bids) + "," + level(b.book.asks) + "]}");
}

// This step's trade: one lot at the touch the taker hit; users are the buyer, then the
// seller.
std::string HyperliquidFake::trade_frame(const Book& b) {
  // The hash and both addresses derive from the trade's id. Doubling it, and adding one for the
  // seller, gives each trade two inputs that no other trade uses.
  ++tally_.trades;
  return hlf_frame(
      "trades",
      "[{\"coin\":" + hlf_q(b.coin.name) + ",\"side\":" + (b.trade_sell ? "\"A\"" : "\"B\"") +
          ",\"px\":" + hlf_q(b.px(b.trade_price)) + ",\"sz\":" + hlf_q(b.sz(1)) + ",\"time\":" +
          std::to_string(b.trade_time) + ",\"hash\":" + hlf_q(hlf_hex_of(b.tid, 64)) +
          ",\"tid\":" + std::to_string(b.tid) + ",\"users\":[" + hlf_q(hlf_hex_of(b.tid * 2, 40)) +
          "," + hlf_q(hlf_hex_of(b.tid * 2 + 1, 40)) + "]}]");
}

// Moves every book on by one step under mu_, then sends each subscriber what changed. The result
// is the number of l2Book frames built; bbo and trade frames aren't included.
std::size_t HyperliquidFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  ++steps_;
  // Asked once per step, so in a trading step every coin trades.
  const bool trades = due(options_.trade_every);
  for (auto& bp : books_) {
    Book& b = *bp;
    // Copies, not references: the redraw may change or remove these levels, and the old touch is
    // needed for the comparison afterwards.
    const auto bid = *b.book.bids.begin();
    const auto ask = *b.book.asks.begin();
    FakeBook::Changes bid_changes, ask_changes;
    b.changed = b.book.redraw(rng_, options_.levels, bid_changes, ask_changes);
    // Every frame's "time" is the book's newest, so a change always moves it on.
    if (b.changed) b.time = std::max(now, b.time + 1);
    // The pairs hold price and size, so a new size at an unchanged best price also counts as a
    // move and sends a bbo frame.
    b.touch_moved = bid != *b.book.bids.begin() || ask != *b.book.asks.begin();
    b.traded = trades;
    if (trades) {
      b.tid = next_tid_++;
      // The taker's side alternates with the trade id: even ids sell into the best bid and odd ids
      // buy from the best ask. The trade itself takes nothing off the book.
      b.trade_sell = b.tid % 2 == 0;
      b.trade_price = b.trade_sell ? b.book.bids.begin()->first : b.book.asks.begin()->first;
      b.trade_time = now;
    }
  }
  std::size_t written = 0;
  const bool quiet = silent();
  send_subs(conns_, [&](const Conn&, Sub& s, std::string& bytes) {
    // While silent the books go on moving but no frames are built. The marks are set afresh at
    // each step, so what was missed isn't sent later; a client sees only the next change.
    if (quiet) return;
    if (s.type == "l2Book" && s.book->changed) {
      bytes += book_frame(*s.book);
      ++written;
    } else if (s.type == "bbo" && s.book->touch_moved) {
      bytes += bbo_frame(*s.book);
    } else if (s.type == "trades" && s.book->traded) {
      bytes += trade_frame(*s.book);
    }
    count_sent();  // before this connection's bytes go out
  });
  return written;
}

// What the frames just built add to the counters; nothing while silent, when they were
// never sent.
void HyperliquidFake::count_sent() {
  if (!silent()) {
    books_sent_.fetch_add(tally_.books);
    bbos_sent_.fetch_add(tally_.bbos);
    trades_sent_.fetch_add(tally_.trades);
    pongs_sent_.fetch_add(tally_.pongs);
    errors_sent_.fetch_add(tally_.errors);
  }
  // Cleared in both cases, so frames withheld during silence aren't counted once it ends.
  tally_ = {};
}

// A reset breaks the links abruptly, while the other way gives the client a close frame with code
// 1001.
void HyperliquidFake::drop_streams(bool with_reset) {
  if (with_reset) {
    end_links(true);
  } else {
    close_links(1001, "going away");
  }
}

void HyperliquidFake::fail_subscribe(int n, const std::string& text, const std::string& type) {
  std::lock_guard lock(mu_);
  sub_refusals_.add(type, n, 0, text);
}

// ---- the stream's requests --------------------------------------------------------------

std::string HyperliquidFake::error_frame(const std::string& text) {
  ++tally_.errors;
  return hlf_frame("error", hlf_q(text));
}

bool HyperliquidFake::take_sub_refusal(const std::string& type, FakeCall& call,
                                       std::string& frame) {
  int code = 0;
  std::string refusal;
  // The frame is written only when a refusal was waiting for this type. The code isn't used, since
  // the error frame carries text alone.
  if (!sub_refusals_.take(type, code, refusal)) return false;
  call.status = 1;
  frame = error_frame(refusal);
  return true;
}

std::string HyperliquidFake::answer(Conn& c, const std::string& text, FakeCall& call) {
  call.method = "WS";
  // Stands in the call log until the method is known, so a request that can't be read is logged
  // with the path "?".
  call.path = "?";
  const auto malformed = [&] {
    call.status = 1;
    return error_frame("Error parsing JSON into valid websocket request: " + text);
  };
  // The parser owns the memory behind root, so the elements handed to subscribe are good only
  // until this method returns.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) return malformed();
  bool has_method = false;
  const std::string method = hlf_string(root, "method", &has_method);
  if (!has_method) return malformed();
  call.path = method;
  if (method == "ping") {
    ++c.pings;
    ++tally_.pongs;
    return ws_text("{\"channel\":\"pong\"}");
  }
  if (method == "subscribe" || method == "unsubscribe") {
    return subscribe(c, root, method == "subscribe", text, call);
  }
  if (method == "post") return answer_post(c, text, call);
  return malformed();
}

// One subscribe or unsubscribe: the subscription read strictly, then the reply and, for a
// new l2Book or bbo, what it carries at once.
std::string HyperliquidFake::subscribe(Conn& c, const simdjson::dom::element& root, bool on,
                                       const std::string& text, FakeCall& call) {
  const auto malformed = [&] {
    call.status = 1;
    return error_frame("Error parsing JSON into valid websocket request: " + text);
  };
  simdjson::dom::element sub;
  if (root["subscription"].get(sub) != simdjson::SUCCESS || !sub.is_object()) return malformed();
  bool has_type = false, has_coin = false;
  const std::string type = hlf_string(sub, "type", &has_type);
  const std::string coin = hlf_string(sub, "coin", &has_coin);
  // The user streams are picked out before the coin is checked, because they are keyed by user and
  // would fail that test.
  if (type == "orderUpdates" || type == "userFills" || type == "userFundings") {
    return subscribe_user(c, sub, on, text, call);
  }
  call.params = "type=" + type + "&coin=" + coin;
  if (!has_type || !has_coin || (type != "l2Book" && type != "bbo" && type != "trades")) {
    return malformed();
  }
  // The echo is put together from the parsed members instead of repeating the client's text, so
  // its form doesn't depend on how the request was written.
  std::string echo = "{\"type\":" + hlf_q(type) + ",\"coin\":" + hlf_q(coin);
  if (type == "l2Book") {
    // Hyperliquid repeats the aggregation members, null when not given.
    for (const char* key : {"nSigFigs", "mantissa"}) {
      simdjson::dom::element v;
      std::string value = "null";
      // An absent member and an explicit null both echo null, a whole number is repeated and any
      // other type is malformed. A request with nSigFigs 5 alone echoes 5 and a null mantissa.
      if (sub[key].get(v) == simdjson::SUCCESS) {
        int64_t n = 0;
        if (!v.is_null() && v.get_int64().get(n) != simdjson::SUCCESS) return malformed();
        if (!v.is_null()) value = std::to_string(n);
      }
      echo += ",\"" + std::string(key) + "\":" + value;
    }
  }
  echo += "}";
  Book* b = book_of(coin);
  if (b == nullptr) {
    call.status = 1;
    return error_frame("Invalid subscription: unknown coin " + coin);
  }
  // Type and coin alone identify a subscription. A second l2Book for the same coin with other
  // aggregation members is therefore a duplicate, and the members don't alter the levels sent.
  const auto held = std::find_if(c.subs.begin(), c.subs.end(),
                                 [&](const Sub& s) { return s.type == type && s.coin == coin; });
  if (on && held != c.subs.end()) {
    call.status = 1;
    return error_frame("Already subscribed: " + echo);
  }
  if (!on && held == c.subs.end()) {
    call.status = 1;
    return error_frame("Already unsubscribed: " + echo);
  }
  std::string refused;
  // Checked after the duplicate tests and only when subscribing, so a scripted refusal isn't spent
  // on a request that would have failed anyway or on an unsubscribe.
  if (on && take_sub_refusal(type, call, refused)) return refused;
  const std::string reply = hlf_sub_response(on, echo);
  if (!on) {
    c.subs.erase(held);
    return reply;
  }
  c.subs.push_back(Sub{type, coin, echo, b});
  c.had_md = true;
  // The acknowledgement comes first in the bytes and the current book follows at once, so the
  // client needn't wait for the next change. A trades subscription starts with the next trade.
  if (type == "l2Book") return reply + book_frame(*b);
  if (type == "bbo") return reply + bbo_frame(*b);
  return reply;
}

void HyperliquidFake::service_once() {
  take_requests(
      conns_, [](std::size_t i, Conn& c) { c.index = i; },
      [this](Conn& c, const std::string& text, FakeCall& call) {
        std::string reply = answer(c, text, call);
        count_sent();  // before the client can see the reply
        return reply;
      },
      [](std::size_t) {});
  // The account's timed work runs after the waiting requests have been answered, so it sees their
  // effects.
  account_tick();
}

// Runs on the WsPeer's thread under its lock: touches nothing of the fake's state.
std::string HyperliquidFake::custom_upgrade(const std::string& request,
                                            const std::string& accept) const {
  return answer_upgrade(upgrade_path(request) == kHlfWsPath, false, accept);
}

std::vector<HyperliquidStreamConn> HyperliquidFake::stream_connections() const {
  return stream_rows<HyperliquidStreamConn>(servers_.ws(), mu_, conns_,
                                            [](const Conn& from, HyperliquidStreamConn& c) {
                                              for (const Sub& s : from.subs)
                                                c.channels.push_back(s.type + " " + s.coin);
                                              for (const HlfUserSub& s : from.user_subs)
                                                c.channels.push_back(s.type + " " + s.user);
                                              c.pings = from.pings;
                                              c.posts = from.posts;
                                              c.role = role_of(from);
                                            });
}

std::size_t HyperliquidFake::open_links() const { return count_open(stream_connections()); }

std::size_t HyperliquidFake::open_channels() const {
  return count_open_channels(stream_connections());
}

// ---- REST -------------------------------------------------------------------------------

FakeReply HyperliquidFake::text_reply(int status, const std::string& body) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200   ? "OK"
             : status == 400 ? "Bad Request"
             : status == 404 ? "Not Found"
             : status == 405 ? "Method Not Allowed"
             : status == 422 ? "Unprocessable Entity"
             : status == 429 ? "Too Many Requests"
             : status == 500 ? "Internal Server Error"
                             : "Error";
  // The body "null" is valid JSON and is labelled as such; the other bodies sent this way are
  // plain text.
  r.headers.emplace_back("Content-Type", body == "null" ? "application/json" : "text/plain");
  r.body = body;
  return r;
}

FakeReply HyperliquidFake::undeserializable(const std::string& why) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + why);
}

FakeReply HyperliquidFake::handle(const FakeRequest& request) {
  return logged_rest_reply(request, [&](const std::string& path, const std::string&) {
    // The exchange path is handed over before the method is checked, so exchange_route has to deal
    // with the method itself. For the rest, an unknown path gives 404 before a wrong method can
    // give 405.
    if (path == kHlfExchangePath) return exchange_route(request);
    if (path != kHlfInfoPath) return text_reply(404, "");
    if (request.method != "POST") return text_reply(405, "");
    return info(request);
  });
}

// Runs once in the constructor. info later searches this map without holding mu_, so nothing may
// be added after the threads start. The handlers themselves run with mu_ held and must not lock it
// again.
void HyperliquidFake::add_info_types() {
  info_types_["perpDexs"] = [this](const simdjson::dom::element&) { return perp_dexs(); };
  info_types_["metaAndAssetCtxs"] = [this](const simdjson::dom::element& body) {
    return meta_and_asset_ctxs(body);
  };
  info_types_["extraAgents"] = [this](const simdjson::dom::element& body) {
    return extra_agents(body);
  };
  info_types_["userRateLimit"] = [this](const simdjson::dom::element& body) {
    return user_rate_limit(body);
  };
  add_account_info_types();
}

// The body's "type" picks the answer; a scripted fault of that type comes first.
FakeReply HyperliquidFake::info(const FakeRequest& request) {
  simdjson::dom::parser parser;
  simdjson::dom::element body;
  if (parser.parse(request.body).get(body) != simdjson::SUCCESS) {
    return text_reply(400, "Failed to parse the request body as JSON: expected value at line 1");
  }
  if (!body.is_object()) return undeserializable("invalid type: expected an object");
  bool has_type = false;
  const std::string type = hlf_string(body, "type", &has_type);
  if (!has_type) return undeserializable("missing field `type`");
  const auto answer = info_types_.find(type);
  if (answer == info_types_.end()) return undeserializable("unknown variant `" + type + "`");
  FakeReply reply;
  int delay_ms = 0;
  // Faults are looked up after the type is known to exist, so a malformed or unknown request
  // doesn't use one up. When no whole reply is scripted, a delay may still have been set, and the
  // normal answer below carries it.
  if (faults_.apply(hlf_info_fault_key(type), std::string(kHlfInfoPath), reply, delay_ms)) {
    return reply;
  }
  {
    std::lock_guard lock(mu_);
    reply = answer->second(body);
  }
  // The longer of the two delays applies; they aren't added together.
  reply.delay_ms = std::max(reply.delay_ms, delay_ms);
  return reply;
}

void HyperliquidFake::fail_info(const std::string& type, int n, FakeReply reply) {
  // All info requests share one path, so the key is built from the type to keep a fault from
  // hitting the others.
  faults_.fail_next(hlf_info_fault_key(type), std::string(kHlfInfoPath), n, std::move(reply));
}

void HyperliquidFake::delay_info(const std::string& type, int n, int delay_ms) {
  faults_.delay_next(hlf_info_fault_key(type), std::string(kHlfInfoPath), n, delay_ms);
}

std::size_t HyperliquidFake::info_calls(const std::string& type) const {
  return count_calls("POST", std::string(kHlfInfoPath), {"type=" + type});
}

void HyperliquidFake::set_agents(std::vector<HyperliquidFakeAgent> agents) {
  std::lock_guard lock(mu_);
  options_.agents = std::move(agents);
}

void HyperliquidFake::set_rate_limit(const std::string& cum_vlm, int64_t used, int64_t cap,
                                     int64_t surplus) {
  std::lock_guard lock(mu_);
  options_.cum_vlm = cum_vlm;
  options_.n_requests_used = used;
  options_.n_requests_cap = cap;
  options_.n_requests_surplus = surplus;
}

FakeReply HyperliquidFake::perp_dexs() const {
  std::string out = "[";
  std::size_t i = 0;
  for (const HyperliquidFakeDex& d : options_.dexes) {
    if (out.size() > 1) out.push_back(',');
    if (d.name.empty()) {
      // The null holds the unnamed dex's place, so the positions in this list match those in
      // options_.dexes.
      out += "null";
      continue;
    }
    std::string caps;
    for (const HyperliquidFakeCoin& c : d.coins) {
      caps += (caps.empty() ? "[" : ",[") + hlf_q(c.name) + ",\"1000000.0\"]";
    }
    out += "{\"name\":" + hlf_q(d.name) + ",\"fullName\":" + hlf_q(d.full_name) +
           ",\"deployer\":" + hlf_q(hlf_hex_of(++i, 40)) +
           ",\"oracleUpdater\":null,\"feeRecipient\":null,\"assetToStreamingOiCap\":[" + caps +
           "]}";
  }
  return fake_json_reply(out + "]");
}

// The dex's universe beside one context per coin; Hyperliquid answers null with a 500 for
// a dex it does not list.
FakeReply HyperliquidFake::meta_and_asset_ctxs(const simdjson::dom::element& body) const {
  std::string dex;
  simdjson::dom::element v;
  // An absent dex and an explicit null both leave the name empty, which selects the unnamed dex.
  // Any other value that isn't a string is refused.
  if (body["dex"].get(v) == simdjson::SUCCESS && !v.is_null()) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) {
      return undeserializable("dex: invalid type: expected a string");
    }
    dex = s;
  }
  const auto d = std::find_if(options_.dexes.begin(), options_.dexes.end(),
                              [&](const HyperliquidFakeDex& x) { return x.name == dex; });
  if (d == options_.dexes.end()) return text_reply(500, "null");
  std::string universe, ctxs;
  std::set<int> leverages;
  for (const HyperliquidFakeCoin& c : d->coins) {
    // The constructor made a book for every coin of every dex, so this lookup can't come back
    // null.
    const Book& b = *book_of(c.name);
    // The maximum leverage doubles as the margin table's id. The set keeps one table per distinct
    // value in ascending order: 40, 25 and 20 give tables 20, 25 and 40.
    leverages.insert(c.max_leverage);
    if (!universe.empty()) universe.push_back(',');
    universe += "{\"szDecimals\":" + std::to_string(c.sz_decimals) + ",\"name\":" + hlf_q(c.name) +
                ",\"maxLeverage\":" + std::to_string(c.max_leverage) +
                ",\"marginTableId\":" + std::to_string(c.max_leverage);
    if (c.only_isolated) universe += ",\"onlyIsolated\":true";
    if (c.delisted) universe += ",\"isDelisted\":true";
    if (!c.margin_mode.empty()) universe += ",\"marginMode\":" + hlf_q(c.margin_mode);
    universe += "}";
    const std::string mid = b.px(b.book.mid);
    if (!ctxs.empty()) ctxs.push_back(',');
    // A client pairs the contexts with the universe by position, so each coin must add exactly one
    // entry to both lists. A delisted coin keeps its entry and its markPx but has null for midPx
    // and impactPxs.
    ctxs += "{\"funding\":" + hlf_q(c.funding) +
            ",\"openInterest\":\"1250.5\",\"prevDayPx\":" + hlf_q(c.mark) +
            ",\"dayNtlVlm\":\"18500000.0\",\"premium\":\"0.0001\",\"oraclePx\":" + hlf_q(c.mark) +
            ",\"markPx\":" + hlf_q(mid) + ",\"midPx\":" + (c.delisted ? "null" : hlf_q(mid)) +
            ",\"impactPxs\":" +
            (c.delisted ? std::string("null")
                        : "[" + hlf_q(b.px(b.book.bids.begin()->first)) + "," +
                              hlf_q(b.px(b.book.asks.begin()->first)) + "]") +
            ",\"dayBaseVlm\":\"512.25\"}";
  }
  std::string tables;
  for (const int l : leverages) {
    if (!tables.empty()) tables.push_back(',');
    tables += "[" + std::to_string(l) + ",{\"description\":\"\",\"marginTiers\":[{\"lowerBound\":" +
              "\"0.0\",\"maxLeverage\":" + std::to_string(l) + "}]}]";
  }
  return fake_json_reply("[{\"universe\":[" + universe + "],\"marginTables\":[" + tables +
                         "],\"collateralToken\":0},[" + ctxs + "]]");
}

FakeReply HyperliquidFake::extra_agents(const simdjson::dom::element& body) const {
  bool has_user = false;
  const std::string user = hlf_string(body, "user", &has_user);
  if (!has_user) return undeserializable("missing field `user`");
  std::string out = "[";
  // Addresses are compared without regard to case. Any other user gets an empty list, not an
  // error.
  if (same_nocase(user, options_.account)) {
    for (const HyperliquidFakeAgent& a : options_.agents) {
      if (out.size() > 1) out.push_back(',');
      out += "{\"address\":" + hlf_q(a.address) + ",\"name\":" + hlf_q(a.name) +
             ",\"validUntil\":" + std::to_string(a.valid_until_ms) + "}";
    }
  }
  return fake_json_reply(out + "]");
}

// Another user gets what Hyperliquid gives an account that never traded.
FakeReply HyperliquidFake::user_rate_limit(const simdjson::dom::element& body) const {
  bool has_user = false;
  const std::string user = hlf_string(body, "user", &has_user);
  if (!has_user) return undeserializable("missing field `user`");
  const bool ours = same_nocase(user, options_.account);
  return fake_json_reply(
      "{\"cumVlm\":" + hlf_q(ours ? options_.cum_vlm : "0.0") +
      ",\"nRequestsUsed\":" + std::to_string(ours ? options_.n_requests_used : 0) +
      ",\"nRequestsCap\":" + std::to_string(ours ? options_.n_requests_cap : 10000) +
      ",\"nRequestsSurplus\":" + std::to_string(ours ? options_.n_requests_surplus : 0) + "}");
}

}  // namespace quovix::test
