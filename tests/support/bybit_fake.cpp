#include "support/bybit_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>

#include "support/ws_test_frames.hpp"

namespace quovix::test {
namespace {

constexpr std::string_view kLinearPath = "/v5/public/linear";
constexpr std::string_view kSpotPath = "/v5/public/spot";
constexpr std::string_view kPrivatePath = "/v5/private";
constexpr std::string_view kTradePath = "/v5/trade";
constexpr int64_t kSevenDaysMs = 7 * 86'400'000LL;
constexpr std::size_t kMaxHistory = 100'000;

enum class LinkKind : uint8_t { None, Public, Private, Trade };

LinkKind link_of(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kLinearPath || path == kSpotPath) return LinkKind::Public;
  if (path == kPrivatePath) return LinkKind::Private;
  if (path == kTradePath) return LinkKind::Trade;
  return LinkKind::None;
}

// The category of a public stream path ("/v5/public/linear?..."); empty for any other.
std::string category_of(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kLinearPath) return "linear";
  if (path == kSpotPath) return "spot";
  return {};
}

std::vector<BybitFakeSymbol> default_symbols() {
  BybitFakeSymbol btc;
  btc.symbol = "BTCUSDT";
  btc.mid_ticks = 500000;  // 50,000.00
  BybitFakeSymbol eth;
  eth.symbol = "ETHUSDT";
  eth.tick_size = "0.01";
  eth.qty_step = "0.01";
  eth.min_qty = "0.01";
  eth.mid_ticks = 300000;  // 3,000.00
  BybitFakeSymbol spot;
  spot.symbol = "BTCUSDT";
  spot.category = "spot";
  spot.settle_coin.clear();
  spot.contract_type.clear();
  spot.tick_size = "0.01";
  spot.qty_step = "0.000001";
  spot.min_qty = "0.000048";
  spot.max_qty = "71.73956243";
  spot.min_notional = "1";
  spot.mid_ticks = 5000000;  // 50,000.00
  return {btc, eth, spot};
}

bool digits_only(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The top n levels of each side.
void window(const FakeBook& book, int n, FakeBook::Bids& bids, FakeBook::Asks& asks) {
  bids.clear();
  asks.clear();
  for (const auto& [p, q] : book.bids) {
    if (static_cast<int>(bids.size()) == n) break;
    bids.emplace(p, q);
  }
  for (const auto& [p, q] : book.asks) {
    if (static_cast<int>(asks.size()) == n) break;
    asks.emplace(p, q);
  }
}

// A side's best level when it differs from before's (the only level a level-1 delta names).
template <class Side>
std::vector<std::pair<int64_t, int64_t>> changed_top(const Side& before, const Side& after) {
  if (after.empty()) return {};
  const auto best = *after.begin();
  if (!before.empty() && *before.begin() == best) return {};
  return {best};
}

template <class Levels>
std::string levels_json(const FakeBook& book, const Levels& levels) {
  std::string s = "[";
  for (const auto& [p, q] : levels) {
    if (s.size() > 1) s.push_back(',');
    s += "[\"" + book.price(p) + "\",\"" + book.qty(q) + "\"]";
  }
  return s + "]";
}

std::string pow10_text(int64_t whole, int decimals) {
  int64_t v = whole;
  for (int i = 0; i < decimals; ++i) v *= 10;
  return format_fake_scaled(v, decimals);
}

// An operation reply as the public streams write it.
std::string op_reply(bool success, const std::string& ret_msg, const std::string& conn_id,
                     const std::string& req_id, const std::string& op) {
  return std::string("{\"success\":") + (success ? "true" : "false") +
         ",\"ret_msg\":" + json_quoted(ret_msg) + ",\"conn_id\":" + json_quoted(conn_id) +
         ",\"req_id\":" + json_quoted(req_id) + ",\"op\":" + json_quoted(op) + "}";
}

}  // namespace

struct BybitFake::Book {
  struct Topic {
    uint64_t u = 0;
    FakeBook::Bids bids;  // the levels the topic last told
    FakeBook::Asks asks;
    bool reset = false;
    std::string message;  // this step's
  };
  BybitFakeSymbol sym;
  FakeBook book;
  uint64_t seq = 0;
  std::map<int, Topic> topics;  // by depth
  std::string trade;            // this step's messages
  std::string ticker;
};

struct BybitFake::Sub {
  enum class Kind : uint8_t { Depth, Trade, Ticker };
  std::string topic;
  Kind kind = Kind::Depth;
  Book* book = nullptr;
  int depth = 0;
};

struct BybitFake::Conn {
  LinkKind kind = LinkKind::None;
  std::string category;  // public links
  std::string id;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  std::vector<Sub> subs;
  bool authed = false;              // private and trade links
  std::vector<std::string> topics;  // private links
};

BybitFake::BybitFake(BybitFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.symbols.empty()) options_.symbols = default_symbols();
  account_ = options_.account;
  for (const BybitFakeSymbol& s : options_.symbols) {
    auto b = std::make_unique<Book>();
    b->sym = s;
    if (b->sym.base_coin.empty()) {
      b->sym.base_coin = s.symbol.ends_with(s.quote_coin)
                             ? s.symbol.substr(0, s.symbol.size() - s.quote_coin.size())
                             : s.symbol;
    }
    b->book.seed(s.tick_size, s.qty_step, s.mid_ticks, options_.levels);
    b->seq = 7'000'000'000 + static_cast<uint64_t>(books_.size()) * 1'000'000;
    books_.push_back(std::move(b));
  }
  start_threads(options_.pump_interval_ms);
}

BybitFake::~BybitFake() { servers_.stop(); }

std::string BybitFake::rest_url() const { return servers_.http().url(); }

std::string BybitFake::ws_url() const { return servers_.ws().url(""); }

BybitFake::Book* BybitFake::book_of(const std::string& category, const std::string& symbol) const {
  for (const auto& b : books_) {
    if (b->sym.category == category && b->sym.symbol == symbol) return b.get();
  }
  return nullptr;
}

// ---- streams ------------------------------------------------------------------------

// A depth topic's message: the snapshot of its top levels, or the delta of what changed in
// them since it last told (empty when nothing did and no reset is due).
std::string BybitFake::depth_message(Book& b, int depth, bool snapshot, int64_t now) {
  Book::Topic& t = b.topics[depth];
  FakeBook::Bids bids;
  FakeBook::Asks asks;
  window(b.book, depth, bids, asks);
  std::string b_json;
  std::string a_json;
  if (snapshot) {
    b_json = levels_json(b.book, bids);
    a_json = levels_json(b.book, asks);
  } else {
    const auto db = depth == 1 ? changed_top(t.bids, bids) : FakeBook::changes(t.bids, bids);
    const auto da = depth == 1 ? changed_top(t.asks, asks) : FakeBook::changes(t.asks, asks);
    if (db.empty() && da.empty() && !t.reset) return {};
    t.u = t.reset ? 1 : t.u + 1;
    t.reset = false;
    b_json = levels_json(b.book, db);
    a_json = levels_json(b.book, da);
  }
  t.bids = std::move(bids);
  t.asks = std::move(asks);
  const std::string topic = "orderbook." + std::to_string(depth) + "." + b.sym.symbol;
  return ws_text("{\"topic\":\"" + topic + "\",\"type\":\"" + (snapshot ? "snapshot" : "delta") +
                 "\",\"ts\":" + std::to_string(now) + ",\"data\":{\"s\":\"" + b.sym.symbol +
                 "\",\"b\":" + b_json + ",\"a\":" + a_json + ",\"u\":" + std::to_string(t.u) +
                 ",\"seq\":" + std::to_string(b.seq) + "},\"cts\":" + std::to_string(now - 1) +
                 "}");
}

std::string BybitFake::ticker_message(const Book& b, bool snapshot, int64_t now) const {
  const FakeBook& k = b.book;
  const auto bb = k.bids.begin();
  const auto ba = k.asks.begin();
  const std::string last = k.price(k.mid);
  std::string d = "{\"symbol\":\"" + b.sym.symbol + "\"";
  const auto add = [&d](const char* name, const std::string& value) {
    d += std::string(",\"") + name + "\":\"" + value + "\"";
  };
  const bool linear = b.sym.category == "linear";
  if (snapshot || !linear) {
    add("lastPrice", last);
    add("highPrice24h", k.price(k.mid + 100));
    add("lowPrice24h", k.price(k.mid - 100));
    add("prevPrice24h", k.price(k.mid - 10));
    add("volume24h", pow10_text(12000, k.step.decimals));
    add("turnover24h", pow10_text(600000000, 4));
    add("price24hPcnt", "0.0012");
  }
  if (!linear) {
    add("usdIndexPrice", last);
  } else {
    const int64_t interval_ms = int64_t{std::max(b.sym.funding_interval_min, 1)} * 60'000;
    const bool funding = snapshot || steps_ % 10 == 0;
    if (snapshot) {
      add("tickDirection", "PlusTick");
      add("prevPrice1h", k.price(k.mid - 5));
      add("fundingIntervalHour", std::to_string(std::max(b.sym.funding_interval_min / 60, 1)));
      add("fundingCap", "0.005");
    } else {
      add("lastPrice", last);
    }
    add("markPrice", last);
    add("indexPrice", k.price(k.mid - 1));
    if (funding) {
      add("fundingRate", "0.0001");
      add("nextFundingTime", std::to_string((now / interval_ms + 1) * interval_ms));
      add("openInterest", pow10_text(2500, k.step.decimals));
    }
    add("bid1Price", k.price(bb->first));
    add("bid1Size", k.qty(bb->second));
    add("ask1Price", k.price(ba->first));
    add("ask1Size", k.qty(ba->second));
  }
  // Spot tickers are always snapshots.
  const bool whole = snapshot || !linear;
  return ws_text("{\"topic\":\"tickers." + b.sym.symbol + "\",\"type\":\"" +
                 (whole ? "snapshot" : "delta") + "\",\"data\":" + d +
                 "},\"cs\":" + std::to_string(b.seq) + ",\"ts\":" + std::to_string(now) + "}");
}

std::string BybitFake::trade_message(Book& b, int64_t now) {
  const uint64_t id = trade_id_++;
  const bool sell = id % 2 == 0;  // a taker selling hits the bid
  const int64_t p = sell ? b.book.bids.begin()->first : b.book.asks.begin()->first;
  char trade_id[64];
  if (b.sym.category == "linear") {
    std::snprintf(trade_id, sizeof trade_id, "%08llx-%04x-5%03x-9%03x-%012llx",
                  static_cast<unsigned long long>(id), static_cast<unsigned>(id % 0xffff),
                  static_cast<unsigned>(id % 0xfff), static_cast<unsigned>((id * 7) % 0xfff),
                  static_cast<unsigned long long>(id * 2654435761ull));
  } else {
    std::snprintf(trade_id, sizeof trade_id, "%llu",
                  static_cast<unsigned long long>(2'290'000'000'000'000'000ull + id));
  }
  return ws_text("{\"topic\":\"publicTrade." + b.sym.symbol + "\",\"type\":\"snapshot\",\"ts\":" +
                 std::to_string(now) + ",\"data\":[{\"T\":" + std::to_string(now - 1) +
                 ",\"s\":\"" + b.sym.symbol + "\",\"S\":\"" + (sell ? "Sell" : "Buy") +
                 "\",\"v\":\"" + b.book.qty(1) + "\",\"p\":\"" + b.book.price(p) + "\",\"L\":\"" +
                 (sell ? "MinusTick" : "PlusTick") + "\",\"i\":\"" + trade_id +
                 "\",\"BT\":false,\"seq\":" + std::to_string(b.seq) + "}]}");
}

std::size_t BybitFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  ++steps_;
  const bool trades =
      options_.trade_every > 0 && (steps_ - 1) % static_cast<uint64_t>(options_.trade_every) == 0;
  for (auto& bp : books_) {
    Book& b = *bp;
    b.book.pending.clear();
    b.book.draw(rng_, options_.levels);
    b.seq += b.book.pending.size();
    for (auto& [depth, t] : b.topics) t.message = depth_message(b, depth, false, now);
    b.trade = trades ? trade_message(b, now) : std::string();
    b.ticker = ticker_message(b, false, now);
  }
  std::size_t depth_frames = 0;
  send_subs(conns_, [&](const Conn&, const Sub& s, std::string& bytes) {
    if (s.kind == Sub::Kind::Depth) {
      const std::string& m = s.book->topics[s.depth].message;
      if (m.empty()) return;
      bytes += m;
      if (s.depth > 1) {
        ++depth_frames;
        deltas_sent_.fetch_add(1);
      }
    } else if (s.kind == Sub::Kind::Trade) {
      bytes += s.book->trade;
    } else {
      bytes += s.book->ticker;
    }
  });
  return depth_frames;
}

void BybitFake::drop_streams(bool with_reset) {
  end_links(with_reset,
            [this](std::size_t i) { return link_of(servers_.ws().target(i)) == LinkKind::Public; });
}

void BybitFake::reset_update_ids(const std::string& symbol) {
  std::lock_guard lock(mu_);
  for (auto& b : books_) {
    if (!symbol.empty() && b->sym.symbol != symbol) continue;
    for (auto& [depth, t] : b->topics) t.reset = true;
  }
}

std::string BybitFake::subscribe(Conn& c, const std::vector<std::string>& topics,
                                 std::string& error, bool& ok) {
  ok = false;
  if (topics.empty()) {
    error = "error:args is empty";
    return {};
  }
  if (c.category == "spot" && topics.size() > 10) {
    error = "args size >10";
    return {};
  }
  std::vector<Sub> adding;
  for (const std::string& topic : topics) {
    Sub s;
    s.topic = topic;
    std::string symbol;
    if (topic.starts_with("orderbook.")) {
      const std::size_t dot = topic.find('.', 10);
      const std::string depth =
          dot == std::string::npos ? std::string() : topic.substr(10, dot - 10);
      // The depths of https://bybit-exchange.github.io/docs/v5/websocket/public/orderbook.
      static const std::set<std::string> kDepths = {"1", "50", "200", "1000"};
      if (!kDepths.contains(depth)) {
        error = "error:handler not found,topic:" + topic;
        return {};
      }
      s.depth = std::stoi(depth);
      symbol = topic.substr(dot + 1);
    } else if (topic.starts_with("publicTrade.")) {
      s.kind = Sub::Kind::Trade;
      symbol = topic.substr(12);
    } else if (topic.starts_with("tickers.")) {
      s.kind = Sub::Kind::Ticker;
      symbol = topic.substr(8);
    } else {
      error = "error:handler not found,topic:" + topic;
      return {};
    }
    s.book = book_of(c.category, symbol);
    if (s.book == nullptr) {
      error = "Invalid symbol :[" + topic + "]";
      return {};
    }
    const auto same = [&](const Sub& o) { return o.topic == topic; };
    if (std::any_of(c.subs.begin(), c.subs.end(), same) ||
        std::any_of(adding.begin(), adding.end(), same)) {
      error = "error:already subscribed,topic:" + topic;
      return {};
    }
    adding.push_back(s);
  }
  ok = true;
  // The first message of a book or ticker topic is its snapshot, right after the reply.
  const int64_t now = server_time_ms();
  std::string after;
  for (Sub& s : adding) {
    if (s.kind == Sub::Kind::Depth) {
      if (!s.book->topics.contains(s.depth)) s.book->topics[s.depth].u = options_.first_update_id;
      after += depth_message(*s.book, s.depth, true, now);
      if (s.depth > 1) snapshots_sent_.fetch_add(1);
    } else if (s.kind == Sub::Kind::Ticker) {
      after += ticker_message(*s.book, true, now);
    }
    c.subs.push_back(std::move(s));
  }
  return after;
}

std::string BybitFake::unsubscribe(Conn& c, const std::vector<std::string>& topics,
                                   std::string& error, bool& ok) {
  ok = false;
  for (const std::string& topic : topics) {
    if (std::none_of(c.subs.begin(), c.subs.end(),
                     [&](const Sub& s) { return s.topic == topic; })) {
      error = "error:topic not subscribed,topic:" + topic;
      return {};
    }
  }
  std::erase_if(c.subs, [&](const Sub& s) {
    return std::find(topics.begin(), topics.end(), s.topic) != topics.end();
  });
  ok = topics.size() > 0;
  if (!ok) error = "error:args is empty";
  return {};
}

// The reply to one operation request, followed by whatever it starts (snapshots).
std::string BybitFake::answer_op(std::size_t index, const std::string& text) {
  Conn& c = *conns_[index];
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string op;
  std::string req_id;
  std::vector<std::string> args;
  bool args_ok = true;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return ws_text(op_reply(false, "error:request not parsed", c.id, "", ""));
  }
  std::string_view v;
  if (root["op"].get_string().get(v) == simdjson::SUCCESS) op = std::string(v);
  if (root["req_id"].get_string().get(v) == simdjson::SUCCESS) req_id = std::string(v);
  simdjson::dom::array list;
  if (root["args"].get_array().get(list) == simdjson::SUCCESS) {
    for (const simdjson::dom::element a : list) {
      if (a.get_string().get(v) != simdjson::SUCCESS) args_ok = false;
      args.emplace_back(v);
    }
  }
  ++ops_[op];
  if (op == "ping") return ws_text(op_reply(true, "pong", c.id, req_id, op));
  if (op != "subscribe" && op != "unsubscribe") {
    return ws_text(op_reply(false, "error:invalid op,op:" + op, c.id, req_id, op));
  }
  if (!args_ok) return ws_text(op_reply(false, "error:args must be strings", c.id, req_id, op));
  std::string error;
  bool ok = false;
  const std::string after =
      op == "subscribe" ? subscribe(c, args, error, ok) : unsubscribe(c, args, error, ok);
  return ws_text(op_reply(ok, ok ? "" : error, c.id, req_id, op)) + after;
}

void BybitFake::service_once() {
  take_texts(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.kind = link_of(servers_.ws().target(i));
        c.category = category_of(servers_.ws().target(i));
        char id[32];
        std::snprintf(id, sizeof id, "cfake%04zx-%zu", i, i);
        c.id = id;
      },
      [this](std::size_t i, Conn& c, const std::string& text) {
        // A request that arrived is carried out even when its link has gone since.
        send_open(i, c.kind == LinkKind::Private ? answer_private(c, text)
                     : c.kind == LinkKind::Trade ? answer_trade(c, text)
                                                 : answer_op(i, text));
      });
  std::lock_guard lock(mu_);
  check_dcp(server_time_ms());
}

// Runs on the WsPeer's thread under its lock: reads only atomics.
std::string BybitFake::custom_upgrade(const std::string& request, const std::string& accept) const {
  const LinkKind kind = link_of(upgrade_target(request));
  return answer_upgrade(kind != LinkKind::None,
                        (kind == LinkKind::Private && private_blocked_.load()) ||
                            (kind == LinkKind::Trade && trade_blocked_.load()),
                        accept);
}

std::vector<BybitStreamConn> BybitFake::stream_connections() const {
  return stream_rows<BybitStreamConn>(servers_.ws(), mu_, conns_,
                                      [](const Conn& from, BybitStreamConn& c) {
                                        for (const Sub& s : from.subs) c.topics.push_back(s.topic);
                                        for (const std::string& t : from.topics) {
                                          c.topics.push_back(t);
                                        }
                                        c.authed = from.authed;
                                      });
}

std::size_t BybitFake::count_ops(const std::string& op) const { return locked_at(ops_, op); }

uint64_t BybitFake::update_id(const std::string& category, const std::string& symbol,
                              int depth) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(category, symbol);
  if (b == nullptr) return 0;
  const auto it = b->topics.find(depth);
  return it == b->topics.end() ? 0 : it->second.u;
}

// ---- REST ---------------------------------------------------------------------------

FakeReply BybitFake::error_reply(int ret_code, const std::string& msg, int status) {
  return fake_json_reply(
      "{\"retCode\":" + std::to_string(ret_code) + ",\"retMsg\":" + json_quoted(msg) +
          ",\"result\":{},\"retExtInfo\":{},\"time\":" + std::to_string(fake_wall_ms()) + "}",
      status);
}

void BybitFake::set_account(BybitFakeAccount account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

BybitFakeAccount BybitFake::account() const { return locked(account_); }

FakeReply BybitFake::envelope(const std::string& result) const {
  return fake_json_reply("{\"retCode\":0,\"retMsg\":\"OK\",\"result\":" + result +
                         ",\"retExtInfo\":{},\"time\":" + std::to_string(server_time_ms()) + "}");
}

FakeReply BybitFake::handle(const FakeRequest& request) {
  return rest_reply(request, [&](const std::string& path, const std::string& query) {
    FakeReply reply = route(request, path, query);
    reply.headers.emplace_back("Timenow", std::to_string(server_time_ms()));
    return reply;
  });
}

FakeReply BybitFake::route(const FakeRequest& request, const std::string& path,
                           const std::string& query) {
  const bool get = request.method == "GET";
  if (get && path == "/v5/market/time") {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       options_.clock_offset_ms * 1'000'000;
    return envelope("{\"timeSecond\":\"" + std::to_string(ns / 1'000'000'000) +
                    "\",\"timeNano\":\"" + std::to_string(ns) + "\"}");
  }
  if (get && path == "/v5/market/instruments-info") {
    const std::string category = query_param(query, "category");
    if (category != "linear" && category != "spot") return error_reply(10001, "Illegal category");
    return envelope(instruments_info(category, query_param(query, "symbol")));
  }
  static const std::set<std::string> kSigned = {
      "GET /v5/position/list",     "GET /v5/account/info",
      "GET /v5/order/realtime",    "GET /v5/account/wallet-balance",
      "GET /v5/execution/list",    "POST /v5/order/create",
      "POST /v5/order/amend",      "POST /v5/order/cancel",
      "POST /v5/order/cancel-all", "POST /v5/order/disconnected-cancel-all"};
  if (kSigned.contains(request.method + " " + path)) return trading_rest(request, path, query);
  FakeReply r;
  r.status = 404;
  r.reason = "Not Found";
  return r;
}

FakeReply BybitFake::check_signed(const FakeRequest& request, const std::string& payload,
                                  bool& ok) {
  ok = false;
  const std::string key = http_header_value(request.head, "X-BAPI-API-KEY");
  const std::string ts = http_header_value(request.head, "X-BAPI-TIMESTAMP");
  const std::string recv = http_header_value(request.head, "X-BAPI-RECV-WINDOW");
  const std::string sign = http_header_value(request.head, "X-BAPI-SIGN");
  if (key.empty() || key != options_.api_key) return error_reply(10003, "API key is invalid.");
  if (!digits_only(ts) || (!recv.empty() && !digits_only(recv))) {
    return error_reply(10002, "invalid request, please check your timestamp and recv_window param");
  }
  const int64_t window = recv.empty() ? 5000 : std::stoll(recv);
  const int64_t at = std::stoll(ts);
  const int64_t server = server_time_ms();
  if (options_.check_timestamps && (at < server - window || at >= server + 1000)) {
    return error_reply(10002,
                       "invalid request, please check your server timestamp or recv_window "
                       "param. req_timestamp[" +
                           ts + "],server_timestamp[" + std::to_string(server) + "],recv_window[" +
                           std::to_string(window) + "]");
  }
  const std::string origin = ts + key + recv + payload;
  if (sign != hmac_sha256_hex(options_.api_secret, origin)) {
    return error_reply(10004, "error sign! origin_string[" + origin + "]");
  }
  ok = true;
  signed_ok_.fetch_add(1);
  return {};
}

std::string BybitFake::instruments_info(const std::string& category,
                                        const std::string& symbol) const {
  std::string list;
  for (const auto& bp : books_) {
    const BybitFakeSymbol& y = bp->sym;
    if (y.category != category || (!symbol.empty() && y.symbol != symbol)) continue;
    if (!list.empty()) list.push_back(',');
    const std::string price_filter = "{\"tickSize\":\"" + y.tick_size + "\"}";
    if (category == "spot") {
      list += "{\"symbol\":\"" + y.symbol + "\",\"baseCoin\":\"" + y.base_coin +
              "\",\"quoteCoin\":\"" + y.quote_coin + "\",\"innovation\":\"0\",\"status\":\"" +
              y.status +
              "\",\"marginTrading\":\"utaOnly\",\"stTag\":\"0\",\"lotSizeFilter\":{"
              "\"basePrecision\":\"" +
              y.qty_step + "\",\"quotePrecision\":\"0.00000001\",\"minOrderQty\":\"" + y.min_qty +
              "\",\"maxOrderQty\":\"" + y.max_qty + "\",\"minOrderAmt\":\"" + y.min_notional +
              "\",\"maxOrderAmt\":\"" + y.max_notional + "\"},\"priceFilter\":" + price_filter +
              ",\"riskParameters\":{\"priceLimitRatioX\":\"0.05\",\"priceLimitRatioY\":\"0.05\"}}";
      continue;
    }
    const int scale = bp->book.tick.decimals;
    list += "{\"symbol\":\"" + y.symbol + "\",\"contractType\":\"" + y.contract_type +
            "\",\"status\":\"" + y.status + "\",\"baseCoin\":\"" + y.base_coin +
            "\",\"quoteCoin\":\"" + y.quote_coin +
            "\",\"launchTime\":\"1585526400000\",\"deliveryTime\":\"0\",\"deliveryFeeRate\":\"\","
            "\"priceScale\":\"" +
            std::to_string(scale) +
            "\",\"leverageFilter\":{\"minLeverage\":\"1\",\"maxLeverage\":\"100.00\","
            "\"leverageStep\":\"0.01\"},\"priceFilter\":{\"minPrice\":\"" +
            y.tick_size + "\",\"maxPrice\":\"1999999.80\",\"tickSize\":\"" + y.tick_size +
            "\"},\"lotSizeFilter\":{\"maxOrderQty\":\"" + y.max_qty + "\",\"maxMktOrderQty\":\"" +
            (y.max_mkt_qty.empty() ? y.max_qty : y.max_mkt_qty) + "\",\"minOrderQty\":\"" +
            y.min_qty + "\",\"qtyStep\":\"" + y.qty_step + "\",\"postOnlyMaxOrderQty\":\"" +
            y.max_qty + "\",\"minNotionalValue\":\"" + y.min_notional +
            "\"},\"unifiedMarginTrade\":true,\"fundingInterval\":" +
            std::to_string(y.funding_interval_min) + ",\"settleCoin\":\"" + y.settle_coin +
            "\",\"copyTrading\":\"both\",\"upperFundingRate\":\"0.005\",\"lowerFundingRate\":"
            "\"-0.005\",\"isPreListing\":false,\"preListingInfo\":null}";
  }
  return "{\"category\":\"" + category + "\",\"list\":[" + list + "],\"nextPageCursor\":\"\"}";
}

// Rows of the symbol (every one-way or hedge row, empty ones too), or of the settle coin
// (open positions only), in pages of limit with a cursor of the next row.
std::string BybitFake::position_list(const std::string& query, std::string& error) const {
  const std::string category = query_param(query, "category");
  if (category != "linear") {
    error = "Illegal category";
    return {};
  }
  const std::string symbol = query_param(query, "symbol");
  const std::string settle = query_param(query, "settleCoin");
  if (symbol.empty() && settle.empty()) {
    error = "params error: symbol or settleCoin is required";
    return {};
  }
  const std::string limit_text = query_param(query, "limit");
  const int limit = limit_text.empty() ? 20 : std::atoi(limit_text.c_str());
  if (limit < 1 || limit > 200) {
    error = "params error: limit must be 1 to 200";
    return {};
  }
  std::vector<std::string> rows;
  std::vector<std::string> row_symbols;
  const auto row = [&](const BybitFakePosition& p, const Book& b) {
    row_symbols.push_back(p.symbol);
    rows.push_back(position_item(b, p));
  };
  for (const auto& bp : books_) {
    const BybitFakeSymbol& y = bp->sym;
    if (y.category != "linear") continue;
    if (!symbol.empty() ? y.symbol != symbol : y.settle_coin != settle) continue;
    bool any = false;
    for (const BybitFakePosition& p : account_.positions) {
      if (p.symbol != y.symbol) continue;
      any = true;
      int64_t size = 0;
      // By settle coin the venue lists open positions only.
      if (symbol.empty() && (!fake_e8(p.size, size) || size == 0)) continue;
      row(p, *bp);
    }
    if (any || symbol.empty()) continue;
    if (account_.hedge_mode) {
      row(BybitFakePosition{y.symbol, 1, "", "0", "0"}, *bp);
      row(BybitFakePosition{y.symbol, 2, "", "0", "0"}, *bp);
    } else {
      row(BybitFakePosition{y.symbol, 0, "", "0", "0"}, *bp);
    }
  }
  // The cursor names the next row: "<symbol>,<index>".
  std::size_t first = 0;
  if (const std::string cursor = percent_decode(query_param(query, "cursor")); !cursor.empty()) {
    const std::size_t comma = cursor.find(',');
    const std::string digits =
        comma == std::string::npos ? std::string() : cursor.substr(comma + 1);
    first = digits_only(digits) ? static_cast<std::size_t>(std::stoull(digits)) : rows.size() + 1;
    if (first >= rows.size() || row_symbols[first] != cursor.substr(0, comma)) {
      error = "params error: cursor invalid";
      return {};
    }
  }
  std::string list;
  const std::size_t end = std::min(rows.size(), first + static_cast<std::size_t>(limit));
  for (std::size_t i = first; i < end; ++i) list += (i > first ? "," : "") + rows[i];
  const std::string next =
      end < rows.size() ? row_symbols[end] + "," + std::to_string(end) : std::string();
  return "{\"list\":[" + list + "],\"nextPageCursor\":" + json_quoted(next) +
         ",\"category\":\"linear\"}";
}

std::string BybitFake::account_info() const {
  const auto it = dcp_window_.find("DERIVATIVES");
  const int window = it == dcp_window_.end() ? 0 : it->second;
  return "{\"marginMode\":" + json_quoted(account_.margin_mode) +
         ",\"updatedTime\":\"1697078946000\",\"unifiedMarginStatus\":5,\"dcpStatus\":\"" +
         (window > 0 ? "ON" : "OFF") +
         "\",\"timeWindow\":" + std::to_string(window > 0 ? window : 10) +
         ",\"smpGroup\":0,\"isMasterTrader\":false,\"spotHedgingStatus\":\"OFF\"}";
}

// ---- trading ------------------------------------------------------------------------

namespace {

// The shortest decimal text of a 1e-8 value: 150000000 -> "1.5", 0 -> "0".
std::string dec(int64_t v) {
  std::string s = format_fake_scaled(v, 8);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

std::string q(const std::string& s) { return json_quoted(s); }

// The product of disconnect cancel-all that covers a category, and its private topic.
std::string product_of(const std::string& category) {
  return category == "spot" ? "SPOT" : category == "linear" ? "DERIVATIVES" : "OPTIONS";
}

std::string dcp_topic_product(const std::string& topic) {
  if (topic == "dcp.future") return "DERIVATIVES";
  if (topic == "dcp.spot") return "SPOT";
  if (topic == "dcp.option") return "OPTIONS";
  return {};
}

// A private topic name the venue serves, and the category it narrows to (empty: every).
bool private_topic(const std::string& topic, std::string& base, std::string& category) {
  static const char* const kBases[] = {"order", "execution", "position", "wallet"};
  for (const char* b : kBases) {
    const std::string bs = b;
    if (topic == bs) {
      base = bs;
      category.clear();
      return true;
    }
    if (bs != "wallet" && topic.starts_with(bs + ".")) {
      const std::string c = topic.substr(bs.size() + 1);
      if (c == "linear" || c == "spot" || c == "inverse" || c == "option") {
        base = bs;
        category = c;
        return true;
      }
    }
  }
  return !dcp_topic_product(topic).empty() && (base = "dcp", category.clear(), true);
}

}  // namespace

// The top-level members of a request body as sent: strings unescaped, numbers and
// booleans as their JSON text.
struct BybitFake::Body {
  struct Val {
    char type = 0;  // 's' string, 'n' number, 'b' boolean, 'o' anything else
    std::string text;
  };
  bool ok = false;
  std::vector<std::pair<std::string, Val>> members;

  const Val* get(const std::string& k) const {
    for (const auto& [name, v] : members) {
      if (name == k) return &v;
    }
    return nullptr;
  }
  // A string member's text; empty when absent or not a string.
  std::string str(const std::string& k) const {
    const Val* v = get(k);
    return v != nullptr && v->type == 's' ? v->text : std::string();
  }
  std::string params() const {
    std::string s;
    for (const auto& [name, v] : members) s += (s.empty() ? "" : "&") + name + "=" + v.text;
    return s;
  }
  static Body of(simdjson::dom::element e) {
    Body b;
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return b;
    for (const auto [k, v] : o) {
      Val val;
      std::string_view sv;
      if (v.get_string().get(sv) == simdjson::SUCCESS) {
        val = {'s', std::string(sv)};
      } else if (v.is_bool()) {
        val = {'b', simdjson::minify(v)};
      } else if (v.is_number()) {
        val = {'n', simdjson::minify(v)};
      } else {
        val = {'o', simdjson::minify(v)};
      }
      b.members.emplace_back(std::string(k), std::move(val));
    }
    b.ok = true;
    return b;
  }
};

std::string BybitFake::next_uuid() {
  const uint64_t n = ++uuid_;
  const uint64_t r = fake_random(rng_);
  char id[48];
  std::snprintf(id, sizeof id, "%08llx-%04x-4%03x-8%03x-%012llx",
                static_cast<unsigned long long>(r >> 32), static_cast<unsigned>(r & 0xffff),
                static_cast<unsigned>((r >> 16) & 0xfff), static_cast<unsigned>(n & 0xfff),
                static_cast<unsigned long long>(n));
  return id;
}

// The path's request budget in the current second, counted for this request: the reply's
// headers, and for the trade link the "header" object's members.
void BybitFake::rate_headers(const std::string& bucket, bool order, FakeReply& r,
                             std::string* header_json) {
  const int64_t now = server_time_ms();
  auto& [second, used] = limits_[bucket];
  if (second != now / 1000) {
    second = now / 1000;
    used = 0;
  }
  const int limit = order ? options_.order_limit : options_.other_limit;
  const int left = std::max(limit - ++used, 0);
  const std::string reset = std::to_string((second + 1) * 1000);
  if (header_json != nullptr) {
    char trace[40];
    std::snprintf(trace, sizeof trace, "%016llx%016llx",
                  static_cast<unsigned long long>(fake_random(rng_)),
                  static_cast<unsigned long long>(fake_random(rng_)));
    *header_json = "{\"X-Bapi-Limit\":\"" + std::to_string(limit) +
                   "\",\"X-Bapi-Limit-Status\":\"" + std::to_string(left) +
                   "\",\"X-Bapi-Limit-Reset-Timestamp\":\"" + reset + "\",\"Traceid\":\"" + trace +
                   "\",\"Timenow\":\"" + std::to_string(now) + "\"}";
    return;
  }
  r.headers.emplace_back("X-Bapi-Limit", std::to_string(limit));
  r.headers.emplace_back("X-Bapi-Limit-Status", std::to_string(left));
  r.headers.emplace_back("X-Bapi-Limit-Reset-Timestamp", reset);
}

FakeReply BybitFake::trading_rest(const FakeRequest& request, const std::string& path,
                                  const std::string& query) {
  const bool post = request.method == "POST";
  bool ok = false;
  FakeReply refused = check_signed(request, post ? request.body : query, ok);
  std::lock_guard lock(mu_);
  Body body;
  if (post) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(request.body).get(root) == simdjson::SUCCESS) body = Body::of(root);
  }
  const std::string params = post ? (body.ok ? body.params() : request.body) : query;
  if (!ok) {
    int code = 0;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    int64_t c = 0;
    if (parser.parse(refused.body).get(root) == simdjson::SUCCESS &&
        root["retCode"].get_int64().get(c) == simdjson::SUCCESS) {
      code = static_cast<int>(c);
    }
    calls_.add(FakeCall{request.method, path, params, code});
    return refused;
  }
  Err err;
  std::string result;
  if (post && !body.ok) {
    err = {10001, "params error: the body is not a JSON object"};
  } else if (path == "/v5/order/create") {
    result = create_order(body, err);
  } else if (path == "/v5/order/amend") {
    result = amend_order(body, err);
  } else if (path == "/v5/order/cancel") {
    result = cancel_order(body, err);
  } else if (path == "/v5/order/cancel-all") {
    result = cancel_all(body, err);
  } else if (path == "/v5/order/disconnected-cancel-all") {
    result = set_dcp(body, err);
  } else if (path == "/v5/order/realtime") {
    result = open_orders_page(query, err);
  } else if (path == "/v5/account/wallet-balance") {
    result = wallet_balance(query, err);
  } else if (path == "/v5/execution/list") {
    result = execution_page(query, err);
  } else if (path == "/v5/position/list") {
    std::string error;
    result = position_list(query, error);
    if (!error.empty()) err = {10001, error};
  } else {
    result = account_info();
  }
  calls_.add(FakeCall{request.method, path, params, err.code});
  FakeReply r = err.code != 0 ? error_reply(err.code, err.msg) : envelope(result);
  // The order paths share their budget with the trade link's operations.
  rate_headers(path, path.starts_with("/v5/order/") && post, r, nullptr);
  return r;
}

BybitFakePosition& BybitFake::one_way(const std::string& symbol) {
  for (BybitFakePosition& p : account_.positions) {
    if (p.symbol == symbol && p.position_idx == 0) return p;
  }
  account_.positions.push_back(BybitFakePosition{symbol, 0, "", "0", "0"});
  return account_.positions.back();
}

int64_t BybitFake::coin(const std::string& name) const {
  const auto it = account_.coins.find(name);
  int64_t v = 0;
  if (it != account_.coins.end()) fake_e8(it->second, v);
  return v;
}

void BybitFake::add_coin(const std::string& name, int64_t delta) {
  account_.coins[name] = dec(coin(name) + delta);
}

std::string BybitFake::create_order(const Body& b, Err& err) {
  const std::string category = b.str("category");
  if (category != "linear" && category != "spot") {
    err = {10001, "params error: Category is invalid"};
    return {};
  }
  Book* book = book_of(category, b.str("symbol"));
  if (book == nullptr) {
    err = {10001, "params error: symbol invalid"};
    return {};
  }
  const BybitFakeSymbol& y = book->sym;
  const std::string side = b.str("side");
  const std::string type = b.str("orderType");
  if (side != "Buy" && side != "Sell") {
    err = {10001, "params error: side invalid"};
    return {};
  }
  if (type != "Limit" && type != "Market") {
    err = {10001, "params error: orderType invalid"};
    return {};
  }
  const Body::Val* qv = b.get("qty");
  int64_t qty = 0;
  if (qv == nullptr || qv->type != 's' || !fake_e8(qv->text, qty) || qty <= 0) {
    err = {10001, "params error: qty invalid"};
    return {};
  }
  const int64_t step = fake_unit_e8(book->book.step);
  const int64_t tick = fake_unit_e8(book->book.tick);
  int64_t min_qty = 0, max_qty = 0, min_notional = 0;
  fake_e8(y.min_qty, min_qty);
  fake_e8(y.max_qty, max_qty);
  fake_e8(y.min_notional, min_notional);
  const std::string unit = b.str("marketUnit");
  if (!unit.empty() &&
      (category != "spot" || type != "Market" || (unit != "baseCoin" && unit != "quoteCoin"))) {
    err = {10001, "params error: marketUnit invalid"};
    return {};
  }
  // A spot market buy counts its qty in the quote coin unless marketUnit says baseCoin.
  if (category == "spot" && type == "Market" && side == "Buy" && unit != "baseCoin") {
    const int64_t ask = book->book.asks.begin()->first * tick;
    qty = static_cast<int64_t>(static_cast<__int128>(qty) * 100'000'000 / ask) / step * step;
  }
  if (qty % step != 0) {
    err = category == "spot" ? Err{170137, "Order quantity has too many decimals."}
                             : Err{10001, "Qty invalid"};
    return {};
  }
  // A linear market order has its own, lower ceiling.
  if (category == "linear" && type == "Market" && !y.max_mkt_qty.empty()) {
    fake_e8(y.max_mkt_qty, max_qty);
  }
  if (qty < min_qty || qty > max_qty) {
    err = category == "spot" ? Err{170136, "Order quantity exceeded upper or lower limit."}
                             : Err{10001, "The number of contracts exceeds the limits allowed"};
    return {};
  }
  std::string tif = b.str("timeInForce");
  if (tif.empty()) tif = type == "Market" ? "IOC" : "GTC";
  if (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "PostOnly") {
    err = {10001, "params error: timeInForce invalid"};
    return {};
  }
  const int64_t best_bid = book->book.bids.begin()->first * tick;
  const int64_t best_ask = book->book.asks.begin()->first * tick;
  int64_t price = 0;
  if (type == "Limit") {
    const Body::Val* pv = b.get("price");
    if (pv == nullptr || pv->type != 's' || !fake_e8(pv->text, price) || price <= 0) {
      err = {10001, "params error: price invalid"};
      return {};
    }
    if (price % tick != 0) {
      err = category == "spot" ? Err{170134, "Order price has too many decimals."}
                               : Err{10001, "params error: price is not a multiple of the tick"};
      return {};
    }
  } else if (b.get("price") != nullptr && !b.str("price").empty()) {
    err = {10001, "params error: a market order takes no price"};
    return {};
  }
  const int64_t at = type == "Market" ? (side == "Buy" ? best_ask : best_bid) : price;
  // One-way mode takes positionIdx 0 (or none), hedge mode 1 for Buy and 2 for Sell sides.
  int idx = 0;
  const Body::Val* iv = b.get("positionIdx");
  const Body::Val* rv = b.get("reduceOnly");
  if (category == "spot") {
    if (iv != nullptr || rv != nullptr) {
      err = {10001, "params error: positionIdx and reduceOnly are not for spot"};
      return {};
    }
  } else {
    if (iv != nullptr &&
        (iv->type != 'n' || (iv->text != "0" && iv->text != "1" && iv->text != "2"))) {
      err = {10001, "params error: positionIdx invalid"};
      return {};
    }
    idx = iv == nullptr ? 0 : iv->text[0] - '0';
    if (account_.hedge_mode ? idx == 0 : idx != 0) {
      err = {10001, "position idx not match position mode"};
      return {};
    }
    if (rv != nullptr && rv->type != 'b') {
      err = {10001, "params error: reduceOnly invalid"};
      return {};
    }
  }
  const bool reduce_only = rv != nullptr && rv->text == "true";
  if (reduce_only) {
    int64_t size = 0;
    const BybitFakePosition& p = one_way(y.symbol);
    fake_e8(p.size, size);
    const bool closes = size > 0 && (p.side == "Buy") != (side == "Buy");
    if (!closes || qty > size) {
      err = {110017, "Reduce-only rule not satisfied"};
      return {};
    }
  }
  const int64_t notional = fake_mul(at, qty);
  if (!reduce_only && notional < min_notional) {
    err = category == "spot"
              ? Err{170140, "Order value exceeded lower limit."}
              : Err{110094, "Order does not meet minimum order value " + y.min_notional + "USDT"};
    return {};
  }
  std::string link = b.str("orderLinkId");
  if (b.get("orderLinkId") != nullptr && b.get("orderLinkId")->type != 's') {
    err = {10001, "params error: orderLinkId invalid"};
    return {};
  }
  if (link.size() > 36 || !std::all_of(link.begin(), link.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      })) {
    err = {10001, "params error: orderLinkId invalid"};
    return {};
  }
  for (const auto& [seq, o] : orders_) {
    if (!link.empty() && o.order_link_id == link) {
      err = {110072, "OrderLinkedID is duplicate"};
      return {};
    }
  }
  // Margin: the order's initial margin against what the account has available.
  if (category == "linear" && !reduce_only) {
    int64_t im = 0;
    for (const auto& [seq, o] : orders_) {
      if (o.open() && o.category == "linear") im += fake_mul(o.price, o.qty - o.cum_exec_qty);
    }
    const int64_t lev = std::max(account_.leverage, 1);
    if ((im + notional) / lev > coin(y.settle_coin)) {
      err = {110007, "ab not enough for new order"};
      return {};
    }
  } else if (category == "spot") {
    const bool enough = side == "Buy" ? coin(y.quote_coin) >= notional : coin(y.base_coin) >= qty;
    if (!enough) {
      err = {170131, "Insufficient balance."};
      return {};
    }
  }
  const int64_t now = server_time_ms();
  BybitFakeOrder o;
  o.seq = next_seq_++;
  o.order_id =
      category == "spot" ? std::to_string(1'800'000'000'000'000'000ull + o.seq) : next_uuid();
  o.order_link_id = link;
  o.category = category;
  o.symbol = y.symbol;
  o.side = side;
  o.order_type = type;
  o.time_in_force = tif;
  o.price = type == "Market" ? 0 : price;
  o.qty = qty;
  o.status = "New";
  o.reduce_only = reduce_only;
  o.position_idx = idx;
  o.created_ms = now;
  o.updated_ms = now;
  BybitFakeOrder& stored = orders_[o.seq] = o;
  const bool crosses = side == "Buy" ? at >= best_ask : at <= best_bid;
  if (tif == "PostOnly" && crosses) {
    close_order(stored, "UNKNOWN", "EC_PostOnlyWillTakeLiquidity");
  } else if (type == "Market" || crosses) {
    publish_order(stored);
    book_execution(stored, qty, side == "Buy" ? best_ask : best_bid, false);
  } else if (tif == "IOC" || tif == "FOK") {
    close_order(stored, "UNKNOWN");
  } else {
    publish_order(stored);
  }
  return "{\"orderId\":" + q(stored.order_id) + ",\"orderLinkId\":" + q(stored.order_link_id) + "}";
}

BybitFakeOrder* BybitFake::find_order(const Body& b, Err& err) {
  const std::string category = b.str("category");
  if (category != "linear" && category != "spot") {
    err = {10001, "params error: Category is invalid"};
    return nullptr;
  }
  const std::string symbol = b.str("symbol");
  if (book_of(category, symbol) == nullptr) {
    err = {10001, "params error: symbol invalid"};
    return nullptr;
  }
  const std::string id = b.str("orderId");
  const std::string link = b.str("orderLinkId");
  if (id.empty() && link.empty()) {
    err = {10001, "params error: orderId or orderLinkId is required"};
    return nullptr;
  }
  for (auto& [seq, o] : orders_) {
    if (o.category == category && o.symbol == symbol && o.open() &&
        (!id.empty() ? o.order_id == id : o.order_link_id == link)) {
      return &o;
    }
  }
  err = {110001, "Order does not exist"};
  return nullptr;
}

// qty is the order's new total, executions included; price and qty may each be left out.
std::string BybitFake::amend_order(const Body& b, Err& err) {
  BybitFakeOrder* o = find_order(b, err);
  if (o == nullptr) return {};
  Book* book = book_of(o->category, o->symbol);
  const int64_t step = fake_unit_e8(book->book.step);
  const int64_t tick = fake_unit_e8(book->book.tick);
  int64_t qty = o->qty;
  int64_t price = o->price;
  if (const Body::Val* v = b.get("qty"); v != nullptr && !(v->type == 's' && v->text.empty())) {
    if (v->type != 's' || !fake_e8(v->text, qty) || qty <= 0 || qty % step != 0) {
      err = {10001, "params error: qty invalid"};
      return {};
    }
  }
  if (const Body::Val* v = b.get("price"); v != nullptr && !(v->type == 's' && v->text.empty())) {
    if (v->type != 's' || !fake_e8(v->text, price) || price <= 0 || price % tick != 0) {
      err = {10001, "params error: price invalid"};
      return {};
    }
  }
  if (o->order_type != "Limit") {
    err = {10001, "params error: only limit orders are amended"};
    return {};
  }
  if (qty == o->qty && price == o->price) {
    err = {10001, "The order remains unchanged as the parameters entered match the existing ones."};
    return {};
  }
  if (qty <= o->cum_exec_qty) {
    err = {110010, "The order quantity is not above the executed quantity"};
    return {};
  }
  o->qty = qty;
  o->price = price;
  o->updated_ms = server_time_ms();
  ++o->amends;
  const int64_t best_bid = book->book.bids.begin()->first * tick;
  const int64_t best_ask = book->book.asks.begin()->first * tick;
  const bool crosses = o->side == "Buy" ? price >= best_ask : price <= best_bid;
  if (crosses && o->time_in_force == "PostOnly") {
    close_order(*o, "UNKNOWN", "EC_PostOnlyWillTakeLiquidity");
  } else if (crosses) {
    publish_order(*o);
    book_execution(*o, o->qty - o->cum_exec_qty, o->side == "Buy" ? best_ask : best_bid, false);
  } else {
    publish_order(*o);
  }
  return "{\"orderId\":" + q(o->order_id) + ",\"orderLinkId\":" + q(o->order_link_id) + "}";
}

std::string BybitFake::cancel_order(const Body& b, Err& err) {
  BybitFakeOrder* o = find_order(b, err);
  if (o == nullptr) return {};
  close_order(*o, "CancelByUser");
  return "{\"orderId\":" + q(o->order_id) + ",\"orderLinkId\":" + q(o->order_link_id) + "}";
}

// One symbol per request: a request without one would cancel a whole category.
std::string BybitFake::cancel_all(const Body& b, Err& err) {
  const std::string category = b.str("category");
  if (category != "linear" && category != "spot") {
    err = {10001, "params error: Category is invalid"};
    return {};
  }
  const std::string symbol = b.str("symbol");
  if (symbol.empty()) {
    err = {10001, "params error: symbol is required"};
    return {};
  }
  if (book_of(category, symbol) == nullptr) {
    err = {10001, "params error: symbol invalid"};
    return {};
  }
  std::string list;
  for (auto& [seq, o] : orders_) {
    if (!o.open() || o.category != category || o.symbol != symbol) continue;
    close_order(o, "CancelByUser");
    list += (list.empty() ? "" : ",") + std::string("{\"orderId\":") + q(o.order_id) +
            ",\"orderLinkId\":" + q(o.order_link_id) + "}";
  }
  return "{\"list\":[" + list + "],\"success\":\"1\"}";
}

std::string BybitFake::set_dcp(const Body& b, Err& err) {
  std::string product = b.str("product");
  if (product.empty()) product = "OPTIONS";
  if (product != "OPTIONS" && product != "DERIVATIVES" && product != "SPOT") {
    err = {10001, "params error: product invalid"};
    return {};
  }
  const Body::Val* w = b.get("timeWindow");
  const int window = w != nullptr && w->type == 'n' && digits_only(w->text) && w->text.size() < 6
                         ? std::stoi(w->text)
                         : -1;
  if (window < 3 || window > 300) {
    err = {10001, "params error: timeWindow must be an integer from 3 to 300"};
    return {};
  }
  dcp_window_[product] = window;
  return "{}";
}

std::string BybitFake::order_item(const BybitFakeOrder& o) const {
  const Book* b = book_of(o.category, o.symbol);
  const int pd = b->book.tick.decimals;
  const int qd = b->book.step.decimals;
  const int64_t leaves = o.open() ? o.qty - o.cum_exec_qty : 0;
  const int64_t avg = o.cum_exec_qty > 0
                          ? static_cast<int64_t>(static_cast<__int128>(o.cum_exec_value) *
                                                 100'000'000 / o.cum_exec_qty)
                          : 0;
  return "{\"category\":" + q(o.category) + ",\"symbol\":" + q(o.symbol) +
         ",\"orderId\":" + q(o.order_id) + ",\"orderLinkId\":" + q(o.order_link_id) +
         ",\"blockTradeId\":\"\",\"side\":" + q(o.side) +
         ",\"positionIdx\":" + std::to_string(o.position_idx) + ",\"orderStatus\":" + q(o.status) +
         ",\"cancelType\":" + q(o.cancel_type) + ",\"rejectReason\":" + q(o.reject_reason) +
         ",\"avgPrice\":" + q(o.cum_exec_qty > 0 ? dec(avg) : std::string()) +
         ",\"leavesQty\":" + q(fake_text(leaves, qd)) +
         ",\"leavesValue\":" + q(dec(fake_mul(o.price, leaves))) +
         ",\"cumExecQty\":" + q(fake_text(o.cum_exec_qty, qd)) +
         ",\"cumExecValue\":" + q(dec(o.cum_exec_value)) +
         ",\"cumExecFee\":" + q(dec(o.cum_exec_fee)) + ",\"timeInForce\":" + q(o.time_in_force) +
         ",\"orderType\":" + q(o.order_type) +
         ",\"stopOrderType\":\"\",\"orderIv\":\"\",\"triggerPrice\":\"\",\"takeProfit\":\"\","
         "\"stopLoss\":\"\",\"tpTriggerBy\":\"\",\"slTriggerBy\":\"\",\"triggerDirection\":0,"
         "\"triggerBy\":\"\",\"lastPriceOnCreated\":" +
         q(b->book.price(b->book.mid)) + ",\"reduceOnly\":" + (o.reduce_only ? "true" : "false") +
         ",\"closeOnTrigger\":false,\"placeType\":\"\",\"smpType\":\"None\",\"smpGroup\":0,"
         "\"smpOrderId\":\"\",\"feeCurrency\":\"\",\"price\":" +
         q(o.order_type == "Market" ? std::string("0") : fake_text(o.price, pd)) +
         ",\"qty\":" + q(fake_text(o.qty, qd)) +
         ",\"createdTime\":" + q(std::to_string(o.created_ms)) +
         ",\"updatedTime\":" + q(std::to_string(o.updated_ms)) + "}";
}

std::string BybitFake::execution_item(const BybitFakeExecution& e) const {
  const Book* b = book_of(e.category, e.symbol);
  const int pd = b->book.tick.decimals;
  const int qd = b->book.step.decimals;
  const std::string mark = b->book.price(b->book.mid);
  return "{\"category\":" + q(e.category) + ",\"symbol\":" + q(e.symbol) +
         ",\"isLeverage\":\"0\",\"orderId\":" + q(e.order_id) +
         ",\"orderLinkId\":" + q(e.order_link_id) + ",\"side\":" + q(e.side) +
         ",\"orderPrice\":" + q(fake_text(e.order_price, pd)) +
         ",\"orderQty\":" + q(fake_text(e.order_qty, qd)) +
         ",\"leavesQty\":" + q(fake_text(e.leaves_qty, qd)) +
         ",\"createType\":" + q(e.create_type) +
         ",\"orderType\":" + q(e.order_type.empty() ? std::string("UNKNOWN") : e.order_type) +
         ",\"stopOrderType\":\"UNKNOWN\",\"execFee\":" + q(dec(e.fee)) +
         ",\"execId\":" + q(e.exec_id) + ",\"execPrice\":" + q(fake_text(e.price, pd)) +
         ",\"execQty\":" + q(fake_text(e.qty, qd)) + ",\"execType\":" + q(e.exec_type) +
         ",\"execValue\":" + q(dec(fake_mul(e.price, e.qty))) +
         ",\"execTime\":" + q(std::to_string(e.time_ms)) + ",\"feeCurrency\":" + q(e.fee_currency) +
         ",\"isMaker\":" + (e.maker ? "true" : "false") + ",\"feeRate\":" + q(e.fee_rate) +
         ",\"tradeIv\":\"\",\"markIv\":\"\",\"markPrice\":" + q(mark) +
         ",\"indexPrice\":" + q(b->book.price(b->book.mid - 1)) +
         ",\"underlyingPrice\":\"\",\"blockTradeId\":\"\",\"closedSize\":\"0\",\"seq\":" +
         std::to_string(e.seq) + "}";
}

std::string BybitFake::position_item(const Book& b, const BybitFakePosition& p) const {
  int64_t size = 0, entry = 0;
  fake_e8(p.size, size);
  fake_e8(p.avg_price, entry);
  const int64_t tick = fake_unit_e8(b.book.tick);
  const int64_t mark = b.book.mid * tick;
  const int64_t value = fake_mul(entry, size);
  const int64_t signed_size = p.side == "Sell" ? -size : size;
  const int64_t upl = fake_mul(mark - entry, signed_size);
  const int64_t lev = std::max(account_.leverage, 1);
  return "{\"positionIdx\":" + std::to_string(p.position_idx) +
         ",\"tradeMode\":0,\"riskId\":1,\"riskLimitValue\":\"2000000\",\"symbol\":" + q(p.symbol) +
         ",\"side\":" + q(p.side) + ",\"size\":" + q(p.size) + ",\"avgPrice\":" + q(p.avg_price) +
         ",\"entryPrice\":" + q(p.avg_price) +
         ",\"sessionAvgPrice\":\"\","
         "\"leverage\":" +
         q(std::to_string(lev)) + ",\"positionValue\":" + q(dec(value)) +
         ",\"positionBalance\":\"0\",\"markPrice\":" + q(b.book.price(b.book.mid)) +
         ",\"positionIM\":" + q(dec(fake_mul(mark, size) / lev)) +
         ",\"positionMM\":" + q(dec(fake_mul(mark, size) / 200)) +
         ",\"takeProfit\":\"\",\"stopLoss\":\"\",\"trailingStop\":\"0\",\"unrealisedPnl\":" +
         q(dec(upl)) +
         ",\"curRealisedPnl\":\"0\",\"cumRealisedPnl\":\"0\",\"tpslMode\":\"Full\","
         "\"liqPrice\":\"\",\"bustPrice\":\"\",\"category\":\"linear\",\"positionStatus\":"
         "\"Normal\",\"adlRankIndicator\":0,\"autoAddMargin\":0,\"seq\":-1,\"isReduceOnly\":false,"
         "\"createdTime\":\"1700000000000\",\"updatedTime\":" +
         q(std::to_string(server_time_ms())) + "}";
}

// The UNIFIED account: per coin the wallet balance, what open orders and positions hold,
// the unrealised PnL at the streamed mid; account totals in USD (stablecoins at 1, other
// coins at their spot mid).
std::string BybitFake::wallet_item() const {
  const int64_t lev = std::max(account_.leverage, 1);
  struct CoinSums {
    int64_t locked = 0, order_im = 0, position_im = 0, position_mm = 0, upl = 0;
  };
  std::map<std::string, CoinSums> sums;
  for (const auto& [seq, o] : orders_) {
    if (!o.open()) continue;
    const Book* b = book_of(o.category, o.symbol);
    const int64_t leaves = o.qty - o.cum_exec_qty;
    if (o.category == "linear") {
      sums[b->sym.settle_coin].order_im += fake_mul(o.price, leaves) / lev;
    } else if (o.side == "Buy") {
      sums[b->sym.quote_coin].locked += fake_mul(o.price, leaves);
    } else {
      sums[b->sym.base_coin].locked += leaves;
    }
  }
  for (const BybitFakePosition& p : account_.positions) {
    const Book* b = book_of("linear", p.symbol);
    int64_t size = 0, entry = 0;
    if (b == nullptr || !fake_e8(p.size, size) || size == 0) continue;
    fake_e8(p.avg_price, entry);
    const int64_t mark = b->book.mid * fake_unit_e8(b->book.tick);
    CoinSums& c = sums[b->sym.settle_coin];
    c.position_im += fake_mul(mark, size) / lev;
    c.position_mm += fake_mul(mark, size) / 200;
    c.upl += fake_mul(mark - entry, p.side == "Sell" ? -size : size);
  }
  const auto usd = [this](const std::string& coin_name, int64_t v) -> int64_t {
    if (coin_name == "USDT" || coin_name == "USDC") return v;
    const Book* b = book_of("spot", coin_name + "USDT");
    return b == nullptr ? 0 : fake_mul(v, b->book.mid * fake_unit_e8(b->book.tick));
  };
  int64_t t_wallet = 0, t_equity = 0, t_im = 0, t_mm = 0, t_upl = 0;
  std::string coins;
  for (const auto& [name, text] : account_.coins) {
    const CoinSums c = sums[name];
    const int64_t wallet = coin(name);
    const int64_t equity = wallet + c.upl;
    const int64_t in_use = c.locked + c.order_im + c.position_im;
    t_wallet += usd(name, wallet);
    t_equity += usd(name, equity);
    t_im += usd(name, c.order_im + c.position_im);
    t_mm += usd(name, c.position_mm);
    t_upl += usd(name, c.upl);
    coins +=
        (coins.empty() ? "" : ",") + std::string("{\"coin\":") + q(name) +
        ",\"equity\":" + q(dec(equity)) + ",\"usdValue\":" + q(dec(usd(name, equity))) +
        ",\"walletBalance\":" + q(dec(wallet)) + ",\"free\":\"\",\"locked\":" + q(dec(c.locked)) +
        ",\"spotHedgingQty\":\"0\",\"borrowAmount\":\"0\",\"availableToWithdraw\":" +
        q(dec(std::max<int64_t>(wallet - in_use, 0))) +
        ",\"accruedInterest\":\"0\",\"totalOrderIM\":" + q(dec(c.order_im)) +
        ",\"totalPositionIM\":" + q(dec(c.position_im)) +
        ",\"totalPositionMM\":" + q(dec(c.position_mm)) + ",\"unrealisedPnl\":" + q(dec(c.upl)) +
        ",\"cumRealisedPnl\":\"0\",\"bonus\":\"0\",\"marginCollateral\":true,"
        "\"collateralSwitch\":true,\"availableToBorrow\":\"\",\"spotBorrow\":\"0\"}";
  }
  return "{\"accountIMRate\":\"0\",\"accountMMRate\":\"0\",\"totalEquity\":" + q(dec(t_equity)) +
         ",\"totalWalletBalance\":" + q(dec(t_wallet)) +
         ",\"totalMarginBalance\":" + q(dec(t_equity)) +
         ",\"totalAvailableBalance\":" + q(dec(t_equity - t_im)) +
         ",\"totalPerpUPL\":" + q(dec(t_upl)) + ",\"totalInitialMargin\":" + q(dec(t_im)) +
         ",\"totalMaintenanceMargin\":" + q(dec(t_mm)) + ",\"coin\":[" + coins +
         "],\"accountLTV\":\"0\",\"accountType\":\"UNIFIED\"}";
}

// items: the comma-separated data items of one topic (all of one category); every open,
// authenticated private link that subscribed the topic, or its category form, gets them.
void BybitFake::push_private(const std::string& topic, const std::string& category,
                             const std::string& items) {
  const int64_t now = server_time_ms();
  for (auto& [index, c] : conns_) {
    if (c->kind != LinkKind::Private || !c->authed || !servers_.ws().open(index)) continue;
    for (const std::string& t : c->topics) {
      if (t != topic && t != topic + "." + category) continue;
      servers_.ws().send(index, ws_text("{\"id\":" + q(next_uuid()) + ",\"topic\":" + q(t) +
                                        ",\"creationTime\":" + std::to_string(now) + ",\"data\":[" +
                                        items + "]}"));
      break;
    }
  }
}

void BybitFake::publish_order(const BybitFakeOrder& o) {
  push_private("order", o.category, order_item(o));
}

void BybitFake::publish_fill(const BybitFakeOrder& o, const BybitFakeExecution& e) {
  push_private("execution", o.category, execution_item(e));
  publish_order(o);
  if (o.category == "linear") {
    const Book* b = book_of("linear", o.symbol);
    push_private("position", "linear", position_item(*b, one_way(o.symbol)));
  }
  push_private("wallet", "", wallet_item());
}

void BybitFake::close_order(BybitFakeOrder& o, const std::string& cancel_type,
                            const std::string& reject_reason) {
  // A spot order cancelled after a partial fill has its own status; a linear one does not.
  o.status = o.cum_exec_qty > 0 && o.category == "spot" ? "PartiallyFilledCanceled" : "Cancelled";
  o.cancel_type = cancel_type;
  o.reject_reason = reject_reason;
  o.updated_ms = server_time_ms();
  publish_order(o);
}

// One execution of o: the order, the one-way position, the wallet, the history and the
// private topics move together.
void BybitFake::book_execution(BybitFakeOrder& o, int64_t qty, int64_t price, bool maker) {
  const Book* b = book_of(o.category, o.symbol);
  const BybitFakeSymbol& y = b->sym;
  int64_t rate = 0;
  const std::string& rate_text = maker ? options_.maker_fee_rate : options_.taker_fee_rate;
  fake_e8(rate_text, rate);
  const int64_t notional = fake_mul(price, qty);
  BybitFakeExecution e;
  e.seq = next_seq_++;
  e.exec_id = next_uuid();
  e.exec_type = "Trade";
  e.category = o.category;
  e.symbol = o.symbol;
  e.order_id = o.order_id;
  e.order_link_id = o.order_link_id;
  e.side = o.side;
  e.price = price;
  e.qty = qty;
  e.fee_rate = rate_text;
  e.maker = maker;
  e.order_price = o.price;
  e.order_qty = o.qty;
  e.order_type = o.order_type;
  e.time_ms = server_time_ms();
  o.cum_exec_qty += qty;
  o.cum_exec_value += notional;
  e.leaves_qty = o.qty - o.cum_exec_qty;
  o.status = o.cum_exec_qty >= o.qty ? "Filled" : "PartiallyFilled";
  o.updated_ms = e.time_ms;
  if (o.category == "spot") {
    // A buy pays its fee in the base coin, a sell in the quote coin.
    const bool buy = o.side == "Buy";
    e.fee = buy ? fake_mul(qty, rate) : fake_mul(notional, rate);
    e.fee_currency = buy ? y.base_coin : y.quote_coin;
    add_coin(y.base_coin, buy ? qty - e.fee : -qty);
    add_coin(y.quote_coin, buy ? -notional : notional - e.fee);
    o.cum_exec_fee += e.fee;
  } else {
    e.fee = fake_mul(notional, rate);
    move_linear_position(*b, o.side == "Buy" ? qty : -qty, price, e.fee);
    o.cum_exec_fee += e.fee;
  }
  executions_.push_back(e);
  if (executions_.size() > kMaxHistory)
    executions_.erase(executions_.begin(), executions_.begin() + 1000);
  publish_fill(o, e);
}

void BybitFake::move_linear_position(const Book& b, int64_t signed_qty, int64_t price,
                                     int64_t fee) {
  BybitFakePosition& p = one_way(b.sym.symbol);
  const int64_t qty = abs64(signed_qty);
  int64_t size = 0, entry = 0;
  fake_e8(p.size, size);
  fake_e8(p.avg_price, entry);
  int64_t pos = p.side == "Sell" ? -size : size;
  int64_t realized = 0;
  if (pos == 0 || (pos > 0) == (signed_qty > 0)) {
    entry = static_cast<int64_t>(
        (static_cast<__int128>(entry) * abs64(pos) + static_cast<__int128>(price) * qty) /
        (abs64(pos) + qty));
  } else {
    const int64_t closed = std::min(abs64(pos), qty);
    realized = fake_mul(pos > 0 ? price - entry : entry - price, closed);
    if (qty > abs64(pos)) entry = price;
  }
  pos += signed_qty;
  if (pos == 0) entry = 0;
  p.side = pos > 0 ? "Buy" : pos < 0 ? "Sell" : "";
  p.size = fake_text(abs64(pos), b.book.step.decimals);
  p.avg_price = dec(entry);
  add_coin(b.sym.settle_coin, realized - fee);
}

BybitFakeExecution BybitFake::venue_execution(const std::string& exec_type,
                                              const std::string& symbol, const std::string& side,
                                              const std::string& qty_text,
                                              const std::string& price_text) {
  std::lock_guard lock(mu_);
  const Book* b = book_of("linear", symbol);
  BybitFakeExecution e;
  int64_t qty = 0, price = 0, rate = 0;
  if (b == nullptr || (exec_type != "AdlTrade" && exec_type != "BustTrade") ||
      (side != "Buy" && side != "Sell") || !fake_e8(qty_text, qty) || qty <= 0 ||
      !fake_e8(price_text, price) || price <= 0 || !fake_e8(options_.taker_fee_rate, rate)) {
    return e;
  }
  e.seq = next_seq_++;
  e.exec_id = next_uuid();
  e.exec_type = exec_type;
  e.create_type =
      exec_type == "AdlTrade" ? "CreateByAdl_PassThrough" : "CreateByTakeOver_PassThrough";
  e.category = "linear";
  e.symbol = symbol;
  e.order_id = next_uuid();
  e.side = side;
  e.price = price;
  e.qty = qty;
  e.order_price = price;
  e.order_qty = qty;
  e.leaves_qty = 0;
  e.order_type = "Market";
  e.fee_rate = options_.taker_fee_rate;
  e.fee = fake_mul(fake_mul(price, qty), rate);
  e.time_ms = server_time_ms();
  move_linear_position(*b, side == "Buy" ? qty : -qty, price, e.fee);
  executions_.push_back(e);
  push_private("execution", "linear", execution_item(e));
  push_private("position", "linear", position_item(*b, one_way(symbol)));
  push_private("wallet", "", wallet_item());
  return e;
}

void BybitFake::fail_next_trade(const std::string& op, int n, int code, const std::string& msg,
                                bool carried_out) {
  std::lock_guard lock(mu_);
  trade_faults_.push_back(TradeFault{op, n, code, msg, carried_out});
}

BybitFakeExecution BybitFake::fill(const std::string& symbol, const std::string& qty) {
  std::lock_guard lock(mu_);
  BybitFakeOrder* best = nullptr;
  int64_t best_gap = 0;
  for (auto& [seq, o] : orders_) {
    if (!o.open() || o.order_type != "Limit" || (!symbol.empty() && o.symbol != symbol)) continue;
    const Book* b = book_of(o.category, o.symbol);
    const int64_t mid = b->book.mid * fake_unit_e8(b->book.tick);
    // The distance from the mid relative to the mid, comparable across symbols.
    const auto gap = static_cast<int64_t>(static_cast<__int128>(abs64(mid - o.price)) *
                                          100'000'000 / std::max<int64_t>(mid, 1));
    if (best == nullptr || gap < best_gap) {
      best = &o;
      best_gap = gap;
    }
  }
  if (best == nullptr) return {};
  int64_t n = best->qty - best->cum_exec_qty;
  int64_t want = 0;
  if (!qty.empty() && fake_e8(qty, want) && want > 0 && want < n) n = want;
  book_execution(*best, n, best->price, true);
  return executions_.back();
}

BybitFakeExecution BybitFake::pay_funding(const std::string& symbol, const std::string& fee) {
  std::lock_guard lock(mu_);
  const Book* b = book_of("linear", symbol);
  BybitFakeExecution e;
  int64_t amount = 0;
  if (b == nullptr || !fake_e8(fee, amount)) return e;
  const BybitFakePosition& p = one_way(symbol);
  int64_t size = 0;
  fake_e8(p.size, size);
  e.seq = next_seq_++;
  e.exec_id = next_uuid();
  e.exec_type = "Funding";
  e.category = "linear";
  e.symbol = symbol;
  e.side = p.side.empty() ? "Buy" : p.side;
  e.price = b->book.mid * fake_unit_e8(b->book.tick);
  e.qty = size;
  e.fee = amount;
  e.fee_rate = "0.0001";
  e.time_ms = server_time_ms();
  add_coin(b->sym.settle_coin, -amount);
  executions_.push_back(e);
  push_private("execution", "linear", execution_item(e));
  push_private("wallet", "", wallet_item());
  return e;
}

std::string BybitFake::open_orders_page(const std::string& query, Err& err) const {
  const std::string category = query_param(query, "category");
  if (category != "linear" && category != "spot") {
    err = {10001, "params error: Category is invalid"};
    return {};
  }
  const std::string symbol = query_param(query, "symbol");
  std::string settle = query_param(query, "settleCoin");
  const std::string base = query_param(query, "baseCoin");
  // A linear query without a symbol, base or settle coin reads the USDT contracts.
  if (category == "linear" && symbol.empty() && settle.empty() && base.empty()) settle = "USDT";
  const std::string limit_text = query_param(query, "limit");
  const int limit = limit_text.empty() ? 20 : (digits_only(limit_text) ? std::stoi(limit_text) : 0);
  if (limit < 1 || limit > 50) {
    err = {10001, "params error: limit must be 1 to 50"};
    return {};
  }
  std::vector<const BybitFakeOrder*> rows;
  for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {  // newest first
    const BybitFakeOrder& o = it->second;
    if (!o.open() || o.category != category) continue;
    const Book* b = book_of(o.category, o.symbol);
    if (!symbol.empty() && o.symbol != symbol) continue;
    if (!settle.empty() && (category == "spot" ? b->sym.quote_coin : b->sym.settle_coin) != settle)
      continue;
    if (!base.empty() && b->sym.base_coin != base) continue;
    rows.push_back(&o);
  }
  // The cursor names the last order of the page before: "<orderId>:<createdTime>".
  std::size_t first = 0;
  if (const std::string cursor = percent_decode(query_param(query, "cursor")); !cursor.empty()) {
    const std::string id = cursor.substr(0, cursor.find(':'));
    first = rows.size() + 1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->order_id == id) first = i + 1;
    }
    if (first > rows.size()) {
      err = {10001, "params error: cursor invalid"};
      return {};
    }
  }
  const std::size_t end = std::min(rows.size(), first + static_cast<std::size_t>(limit));
  std::string list;
  for (std::size_t i = first; i < end; ++i) list += (i > first ? "," : "") + order_item(*rows[i]);
  const std::string next =
      end < rows.size() ? rows[end - 1]->order_id + ":" + std::to_string(rows[end - 1]->created_ms)
                        : std::string();
  return "{\"category\":" + q(category) + ",\"nextPageCursor\":" + q(next) + ",\"list\":[" + list +
         "]}";
}

std::string BybitFake::wallet_balance(const std::string& query, Err& err) const {
  if (query_param(query, "accountType") != "UNIFIED") {
    err = {10001, "accountType only support UNIFIED."};
    return {};
  }
  return "{\"list\":[" + wallet_item() + "]}";
}

// Newest first within the window: both ends given at most 7 days apart, one end the 7 days
// from or to it, neither the last 7 days.
std::string BybitFake::execution_page(const std::string& query, Err& err) const {
  const std::string category = query_param(query, "category");
  if (category != "linear" && category != "spot") {
    err = {10001, "params error: Category is invalid"};
    return {};
  }
  const std::string start_text = query_param(query, "startTime");
  const std::string end_text = query_param(query, "endTime");
  if ((!start_text.empty() && !digits_only(start_text)) ||
      (!end_text.empty() && !digits_only(end_text))) {
    err = {10001, "params error: startTime or endTime invalid"};
    return {};
  }
  int64_t start = start_text.empty() ? 0 : std::stoll(start_text);
  int64_t end = end_text.empty() ? 0 : std::stoll(end_text);
  if (start_text.empty() && end_text.empty()) {
    end = server_time_ms();
    start = end - kSevenDaysMs;
  } else if (end_text.empty()) {
    end = start + kSevenDaysMs;
  } else if (start_text.empty()) {
    start = end - kSevenDaysMs;
  }
  if (end < start || end - start > kSevenDaysMs) {
    err = {10001, "params error: the time range must be within 7 days"};
    return {};
  }
  const std::string limit_text = query_param(query, "limit");
  const int limit = limit_text.empty() ? 50 : (digits_only(limit_text) ? std::stoi(limit_text) : 0);
  if (limit < 1 || limit > 100) {
    err = {10001, "params error: limit must be 1 to 100"};
    return {};
  }
  const std::string symbol = query_param(query, "symbol");
  const std::string type = query_param(query, "execType");
  std::vector<const BybitFakeExecution*> rows;
  for (auto it = executions_.rbegin(); it != executions_.rend(); ++it) {
    const BybitFakeExecution& e = *it;
    if (e.category != category || (!symbol.empty() && e.symbol != symbol)) continue;
    if (!type.empty() && e.exec_type != type) continue;
    if (e.time_ms < start || e.time_ms > end) continue;
    rows.push_back(&e);
  }
  std::size_t first = 0;
  if (const std::string cursor = percent_decode(query_param(query, "cursor")); !cursor.empty()) {
    const std::string id = cursor.substr(0, cursor.find(':'));
    first = rows.size() + 1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->exec_id == id) first = i + 1;
    }
    if (first > rows.size()) {
      err = {10001, "params error: cursor invalid"};
      return {};
    }
  }
  const std::size_t last = std::min(rows.size(), first + static_cast<std::size_t>(limit));
  std::string list;
  for (std::size_t i = first; i < last; ++i)
    list += (i > first ? "," : "") + execution_item(*rows[i]);
  const std::string next =
      last < rows.size() ? rows[last - 1]->exec_id + ":" + std::to_string(rows[last - 1]->time_ms)
                         : std::string();
  return "{\"nextPageCursor\":" + q(next) + ",\"category\":" + q(category) + ",\"list\":[" + list +
         "]}";
}

// ---- private and trade links ----------------------------------------------------------

namespace {

struct LinkRequest {
  bool ok = false;
  std::string op, req_id;
  simdjson::dom::array args;
  bool has_args = false;
  simdjson::dom::object header;
  bool has_header = false;
};

LinkRequest read_link_request(simdjson::dom::parser& parser, const std::string& text,
                              const char* req_key) {
  LinkRequest r;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) return r;
  std::string_view v;
  if (root["op"].get_string().get(v) == simdjson::SUCCESS) r.op = std::string(v);
  if (root[req_key].get_string().get(v) == simdjson::SUCCESS) r.req_id = std::string(v);
  r.has_args = root["args"].get_array().get(r.args) == simdjson::SUCCESS;
  r.has_header = root["header"].get_object().get(r.header) == simdjson::SUCCESS;
  r.ok = true;
  return r;
}

// The auth op's args [key, expires (ms, a number), signature of "GET/realtime" + expires]:
// empty when accepted, else why not.
std::string auth_refusal(const LinkRequest& r, const std::string& key, const std::string& secret,
                         int64_t now, bool& bad_key) {
  bad_key = false;
  if (!r.has_args || r.args.size() != 3) return "Params Error";
  std::string_view k, sig;
  int64_t expires = 0;
  if (r.args.at(0).get_string().get(k) != simdjson::SUCCESS ||
      r.args.at(1).get_int64().get(expires) != simdjson::SUCCESS ||
      r.args.at(2).get_string().get(sig) != simdjson::SUCCESS) {
    return "Params Error";
  }
  if (k != key) {
    bad_key = true;
    return "API key is invalid.";
  }
  if (expires <= now) return "Request expired";
  if (sig != hmac_sha256_hex(secret, "GET/realtime" + std::to_string(expires))) {
    return "Invalid sign";
  }
  return {};
}

}  // namespace

std::string BybitFake::answer_private(Conn& c, const std::string& text) {
  simdjson::dom::parser parser;
  const LinkRequest r = read_link_request(parser, text, "req_id");
  const auto reply = [&](bool success, const std::string& msg, const std::string& op) {
    std::string s = "{\"success\":" + std::string(success ? "true" : "false") +
                    ",\"ret_msg\":" + q(msg) + ",\"op\":" + q(op) + ",\"conn_id\":" + q(c.id);
    if (!r.req_id.empty()) s += ",\"req_id\":" + q(r.req_id);
    calls_.add(FakeCall{"PRIVATE", op.empty() ? "?" : op, "req_id=" + r.req_id, success ? 0 : -1});
    return ws_text(s + "}");
  };
  if (!r.ok) return reply(false, "error:request not parsed", "");
  const int64_t now = server_time_ms();
  if (r.op == "ping") {
    return ws_text("{\"req_id\":" + q(r.req_id) + ",\"op\":\"pong\",\"args\":[" +
                   q(std::to_string(now)) + "],\"conn_id\":" + q(c.id) + "}");
  }
  if (r.op == "auth") {
    bool bad_key = false;
    const std::string why = auth_refusal(r, options_.api_key, options_.api_secret,
                                         options_.check_timestamps ? now : 0, bad_key);
    c.authed = why.empty();
    return reply(c.authed, why, "auth");
  }
  if (r.op != "subscribe" && r.op != "unsubscribe") {
    return reply(false, "error:invalid op,op:" + r.op, r.op);
  }
  if (!c.authed) return reply(false, "Request not authorized", r.op);
  std::vector<std::string> topics;
  if (r.has_args) {
    for (const simdjson::dom::element a : r.args) {
      std::string_view v;
      if (a.get_string().get(v) != simdjson::SUCCESS)
        return reply(false, "error:args must be strings", r.op);
      topics.emplace_back(v);
    }
  }
  if (topics.empty()) return reply(false, "error:args is empty", r.op);
  for (const std::string& t : topics) {
    std::string base, category;
    if (!private_topic(t, base, category))
      return reply(false, "error:handler not found,topic:" + t, r.op);
    const bool have = std::find(c.topics.begin(), c.topics.end(), t) != c.topics.end();
    if (r.op == "subscribe" && have)
      return reply(false, "error:already subscribed,topic:" + t, r.op);
    if (r.op == "unsubscribe" && !have)
      return reply(false, "error:topic not subscribed,topic:" + t, r.op);
  }
  bool order_topic = false;
  for (const std::string& t : topics) {
    if (r.op == "unsubscribe") {
      std::erase(c.topics, t);
      continue;
    }
    c.topics.push_back(t);
    order_topic |= t == "order" || t.starts_with("order.");
  }
  std::string out = reply(true, "", r.op);
  // Orders the disconnect window cancelled while no private link was up.
  if (order_topic && !dcp_pending_.empty()) {
    std::string items;
    for (const std::string& i : dcp_pending_) items += (items.empty() ? "" : ",") + i;
    dcp_pending_.clear();
    out += ws_text("{\"id\":" + q(next_uuid()) + ",\"topic\":\"order\",\"creationTime\":" +
                   std::to_string(now) + ",\"data\":[" + items + "]}");
  }
  return out;
}

std::string BybitFake::answer_trade(Conn& c, const std::string& text) {
  simdjson::dom::parser parser;
  const LinkRequest r = read_link_request(parser, text, "reqId");
  const int64_t now = server_time_ms();
  const auto plain = [&](int code, const std::string& msg, const std::string& op) {
    calls_.add(FakeCall{"TRADE", op.empty() ? "?" : op, "reqId=" + r.req_id, code});
    return ws_text("{\"retCode\":" + std::to_string(code) + ",\"retMsg\":" + q(msg) +
                   ",\"op\":" + q(op) + ",\"connId\":" + q(c.id) + "}");
  };
  if (!r.ok) return plain(10001, "Request not parsed", "");
  if (r.op == "ping") {
    return ws_text("{\"retCode\":0,\"retMsg\":\"OK\",\"op\":\"pong\",\"data\":[" +
                   q(std::to_string(now)) + "],\"connId\":" + q(c.id) + "}");
  }
  if (r.op == "auth") {
    bool bad_key = false;
    const std::string why = auth_refusal(r, options_.api_key, options_.api_secret,
                                         options_.check_timestamps ? now : 0, bad_key);
    c.authed = why.empty();
    return why.empty() ? plain(0, "OK", "auth") : plain(bad_key ? 10003 : 10004, why, "auth");
  }
  std::string path;
  if (r.op == "order.create") path = "/v5/order/create";
  if (r.op == "order.amend") path = "/v5/order/amend";
  if (r.op == "order.cancel") path = "/v5/order/cancel";
  if (path.empty()) return plain(10001, "Illegal operation: " + r.op, r.op);
  Err err;
  std::string result;
  Body body;
  // A repeated reqId is refused before anything else is looked at.
  for (auto it = req_ids_.begin(); it != req_ids_.end();) {
    it = now - it->second >= kReqIdWindowMs ? req_ids_.erase(it) : std::next(it);
  }
  const bool repeated = !r.req_id.empty() && !req_ids_.emplace(r.req_id, now).second;
  TradeFault* fault = nullptr;
  for (TradeFault& f : trade_faults_) {
    if (f.left > 0 && f.op == r.op) {
      fault = &f;
      break;
    }
  }
  if (repeated) {
    err = {20006, "reqId is duplicated"};
  } else if (fault != nullptr && !fault->carried_out) {
    --fault->left;
    err = {fault->code, fault->msg};
  } else if (!c.authed) {
    err = {10003, "Please authenticate first"};
  } else {
    std::string_view ts, recv;
    const bool has_ts = r.has_header &&
                        r.header["X-BAPI-TIMESTAMP"].get_string().get(ts) == simdjson::SUCCESS &&
                        digits_only(ts);
    if (r.has_header &&
        r.header["X-BAPI-RECV-WINDOW"].get_string().get(recv) != simdjson::SUCCESS) {
      recv = {};
    }
    const int64_t window = digits_only(recv) ? std::stoll(std::string(recv)) : 5000;
    if (!has_ts) {
      err = {10001, "params error: header X-BAPI-TIMESTAMP is required"};
    } else if (const int64_t at = std::stoll(std::string(ts));
               options_.check_timestamps && (at < now - window || at >= now + 1000)) {
      err = {10002, "invalid request, please check your server timestamp or recv_window param"};
    } else if (!r.has_args || r.args.size() != 1 || !r.args.at(0).is_object()) {
      err = {10001, "params error: args must hold one order"};
    } else {
      body = Body::of(r.args.at(0).value());
      result = r.op == "order.create"  ? create_order(body, err)
               : r.op == "order.amend" ? amend_order(body, err)
                                       : cancel_order(body, err);
      // Done, and then answered as a failure.
      if (fault != nullptr && err.code == 0) {
        --fault->left;
        err = {fault->code, fault->msg};
      }
    }
  }
  calls_.add(FakeCall{"TRADE", r.op, body.ok ? body.params() : "reqId=" + r.req_id, err.code});
  FakeReply unused;
  std::string header;
  rate_headers(path, true, unused, &header);
  return ws_text("{\"reqId\":" + q(r.req_id) + ",\"retCode\":" + std::to_string(err.code) +
                 ",\"retMsg\":" + q(err.code == 0 ? std::string("OK") : err.msg) + ",\"op\":" +
                 q(r.op) + ",\"data\":" + (err.code == 0 ? result : std::string("{}")) +
                 ",\"retExtInfo\":{},\"header\":" + header + ",\"connId\":" + q(c.id) + "}");
}

// Per armed product: while a private link that subscribed its dcp topic is open nothing
// runs; once none has been for the window, every open order of the product is cancelled.
void BybitFake::check_dcp(int64_t now) {
  for (const auto& [product, window] : dcp_window_) {
    bool up = false;
    for (const auto& [index, c] : conns_) {
      if (c->kind != LinkKind::Private || !c->authed || !servers_.ws().open(index)) continue;
      for (const std::string& t : c->topics) up |= dcp_topic_product(t) == product;
    }
    auto it = dcp_lost_ms_.find(product);
    if (up) {
      dcp_lost_ms_[product] = 0;
      continue;
    }
    if (it == dcp_lost_ms_.end() || it->second < 0) continue;  // not watched
    if (it->second == 0) {
      it->second = now;
      continue;
    }
    if (now - it->second < int64_t{window} * 1000) continue;
    it->second = -1;
    for (auto& [seq, o] : orders_) {
      if (!o.open() || product_of(o.category) != product) continue;
      close_order(o, "CancelAllBeforeDisconnect");
      dcp_pending_.push_back(order_item(o));
      ++dcp_cancels_;
    }
  }
}

std::vector<BybitFakeOrder> BybitFake::orders() const {
  return locked_values(orders_, [](const BybitFakeOrder&) { return true; });
}

std::vector<BybitFakeOrder> BybitFake::open_orders(const std::string& symbol) const {
  return locked_values(orders_, [&](const BybitFakeOrder& o) {
    return o.open() && (symbol.empty() || o.symbol == symbol);
  });
}

std::vector<BybitFakeExecution> BybitFake::executions() const { return locked(executions_); }

int BybitFake::dcp_window(const std::string& product) const {
  return locked_at(dcp_window_, product);
}

std::size_t BybitFake::dcp_cancels() const { return locked(dcp_cancels_); }

std::size_t BybitFake::authed_private() const {
  std::size_t n = 0;
  for (const BybitStreamConn& c : stream_connections()) {
    n += c.open && c.authed && link_of(c.target) == LinkKind::Private ? 1 : 0;
  }
  return n;
}

std::size_t BybitFake::authed_trade() const {
  std::size_t n = 0;
  for (const BybitStreamConn& c : stream_connections()) {
    n += c.open && c.authed && link_of(c.target) == LinkKind::Trade ? 1 : 0;
  }
  return n;
}

void BybitFake::drop_private(bool block) {
  if (block) private_blocked_.store(true);
  end_links(false, [this](std::size_t i) {
    return link_of(servers_.ws().target(i)) == LinkKind::Private;
  });
}

void BybitFake::drop_trade(bool block) {
  if (block) trade_blocked_.store(true);
  end_links(false,
            [this](std::size_t i) { return link_of(servers_.ws().target(i)) == LinkKind::Trade; });
}

void BybitFake::unblock() {
  private_blocked_.store(false);
  trade_blocked_.store(false);
}

}  // namespace quovix::test
