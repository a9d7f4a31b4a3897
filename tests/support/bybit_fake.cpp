#include "support/bybit_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>

#include "support/test_certs.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {
namespace {

constexpr std::string_view kLinearPath = "/v5/public/linear";
constexpr std::string_view kSpotPath = "/v5/public/spot";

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

// Levels whose quantity differs between two windows (0: gone), in the side's order.
template <class Side>
std::vector<std::pair<int64_t, int64_t>> changed(const Side& before, const Side& after) {
  std::set<int64_t, typename Side::key_compare> prices;
  for (const auto& [p, q] : before) prices.insert(p);
  for (const auto& [p, q] : after) prices.insert(p);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const int64_t p : prices) {
    const auto b = before.find(p);
    const auto a = after.find(p);
    const int64_t was = b == before.end() ? 0 : b->second;
    const int64_t now = a == after.end() ? 0 : a->second;
    if (was != now) out.emplace_back(p, now);
  }
  return out;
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
  std::string category;
  std::string id;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  std::vector<Sub> subs;
};

BybitFake::BybitFake(BybitFakeOptions options)
    : options_(std::move(options)),
      servers_(options_.tls,
               {[this](const FakeRequest& r) { return handle(r); },
                [this](const std::string& request, const std::string& accept) {
                  return custom_upgrade(request, accept);
                },
                [this] { service_once(); }, [this] { step(); }}) {
  if (options_.symbols.empty()) options_.symbols = default_symbols();
  account_ = options_.account;
  rng_ = options_.seed * 0x9E3779B97F4A7C15ull + 1;
  for (const BybitFakeSymbol& s : options_.symbols) {
    auto b = std::make_unique<Book>();
    b->sym = s;
    if (b->sym.base_coin.empty()) {
      b->sym.base_coin = s.symbol.ends_with(s.quote_coin)
                             ? s.symbol.substr(0, s.symbol.size() - s.quote_coin.size())
                             : s.symbol;
    }
    b->book.seed(s.tick_size, s.qty_step,
                 s.mid_ticks > options_.levels + 1 ? s.mid_ticks : 100000, options_.levels);
    b->seq = 7'000'000'000 + static_cast<uint64_t>(books_.size()) * 1'000'000;
    books_.push_back(std::move(b));
  }
  servers_.start_service();
  if (options_.pump_interval_ms > 0) start_pump(options_.pump_interval_ms);
}

BybitFake::~BybitFake() { servers_.stop(); }

std::string BybitFake::rest_url() const { return servers_.http().url(); }

std::string BybitFake::ws_url() const { return servers_.ws().url(""); }

std::string BybitFake::ca_pem() { return test_certs().ca; }

int64_t BybitFake::server_time_ms() const { return fake_wall_ms() + options_.clock_offset_ms; }

void BybitFake::start_pump(int interval_ms) { servers_.start_pump(interval_ms); }

void BybitFake::stop_pump() { servers_.stop_pump(); }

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
    const auto db = depth == 1 ? changed_top(t.bids, bids) : changed(t.bids, bids);
    const auto da = depth == 1 ? changed_top(t.asks, asks) : changed(t.asks, asks);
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
                 "\",\"v\":\"" + b.book.qty(1) + "\",\"p\":\"" + b.book.price(p) +
                 "\",\"L\":\"" + (sell ? "MinusTick" : "PlusTick") + "\",\"i\":\"" + trade_id +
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
  for (auto& [index, c] : conns_) {
    if (!servers_.ws().open(index)) continue;
    std::string bytes;
    for (const Sub& s : c->subs) {
      if (s.kind == Sub::Kind::Depth) {
        const std::string& m = s.book->topics[s.depth].message;
        if (m.empty()) continue;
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
    }
    if (!bytes.empty()) servers_.ws().send(index, std::move(bytes));
  }
  return depth_frames;
}

void BybitFake::drop_streams(bool with_reset) {
  const std::size_t n = servers_.ws().connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!servers_.ws().open(i)) continue;
    if (with_reset) {
      servers_.ws().reset(i);
    } else {
      servers_.ws().close(i);
    }
  }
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
      const std::string depth = dot == std::string::npos ? std::string() : topic.substr(10, dot - 10);
      static const std::set<std::string> kDepths = {"1", "50", "200", "500", "1000"};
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
  const std::size_t n = servers_.ws().connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!servers_.ws().upgraded(i)) continue;
    const std::size_t texts = servers_.ws().count(i, 1);
    {
      std::lock_guard lock(mu_);
      auto& slot = conns_[i];
      if (!slot) {
        slot = std::make_unique<Conn>();
        slot->category = category_of(servers_.ws().target(i));
        char id[32];
        std::snprintf(id, sizeof id, "cfake%04zx-%zu", i, i);
        slot->id = id;
      }
      if (slot->texts_seen == texts) continue;
    }
    const std::vector<WsDecodedFrame> frames = servers_.ws().frames(i);
    std::lock_guard lock(mu_);
    Conn& c = *conns_[i];
    for (; c.next_frame < frames.size(); ++c.next_frame) {
      const WsDecodedFrame& f = frames[c.next_frame];
      if (f.opcode != 1) continue;
      ++c.texts_seen;
      const std::string reply = answer_op(i, f.payload);
      if (servers_.ws().open(i)) servers_.ws().send(i, reply);
    }
  }
}

std::string BybitFake::custom_upgrade(const std::string& request, const std::string& accept) const {
  if (category_of(upgrade_target(request)).empty()) {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return upgrade_accepted(accept);
}

std::vector<BybitStreamConn> BybitFake::stream_connections() const {
  std::vector<BybitStreamConn> out;
  const std::size_t n = servers_.ws().connections();
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < n; ++i) {
    BybitStreamConn c{i, servers_.ws().target(i), servers_.ws().upgraded(i) && servers_.ws().open(i), {}};
    const auto it = conns_.find(i);
    if (it != conns_.end()) {
      for (const Sub& s : it->second->subs) c.topics.push_back(s.topic);
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool BybitFake::wait_stream_connections(std::size_t n, int timeout_ms) const {
  return wait_upgraded(servers_.ws(), n, timeout_ms);
}

std::size_t BybitFake::count_ops(const std::string& op) const {
  std::lock_guard lock(mu_);
  const auto it = ops_.find(op);
  return it == ops_.end() ? 0 : it->second;
}

uint64_t BybitFake::update_id(const std::string& category, const std::string& symbol,
                              int depth) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(category, symbol);
  if (b == nullptr) return 0;
  const auto it = b->topics.find(depth);
  return it == b->topics.end() ? 0 : it->second.u;
}

// ---- REST ---------------------------------------------------------------------------

void BybitFake::fail_next(const std::string& method, const std::string& path, int n,
                          FakeReply reply) {
  faults_.fail_next(method, path, n, std::move(reply));
}

void BybitFake::delay_next(const std::string& method, const std::string& path, int n,
                           int delay_ms) {
  faults_.delay_next(method, path, n, delay_ms);
}

FakeReply BybitFake::error_reply(int ret_code, const std::string& msg, int status) {
  return fake_json_reply("{\"retCode\":" + std::to_string(ret_code) +
                             ",\"retMsg\":" + json_quoted(msg) +
                             ",\"result\":{},\"retExtInfo\":{},\"time\":" +
                             std::to_string(fake_wall_ms()) + "}",
                         status);
}

void BybitFake::set_account(BybitFakeAccount account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

BybitFakeAccount BybitFake::account() const {
  std::lock_guard lock(mu_);
  return account_;
}

std::size_t BybitFake::count_requests(const std::string& method, const std::string& path) const {
  return count_path_requests(servers_.http(), method, path);
}

FakeReply BybitFake::envelope(const std::string& result) const {
  return fake_json_reply("{\"retCode\":0,\"retMsg\":\"OK\",\"result\":" + result +
                         ",\"retExtInfo\":{},\"time\":" + std::to_string(server_time_ms()) + "}");
}

FakeReply BybitFake::handle(const FakeRequest& request) {
  const std::size_t q = request.target.find('?');
  const std::string path = request.target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  FakeReply reply;
  int delay_ms = 0;
  if (faults_.apply(request.method, path, reply, delay_ms)) return reply;
  reply = route(request, path, query);
  reply.headers.emplace_back("Timenow", std::to_string(server_time_ms()));
  reply.delay_ms = std::max(reply.delay_ms, delay_ms);
  return reply;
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
  if (get && (path == "/v5/position/list" || path == "/v5/account/info")) {
    bool ok = false;
    FakeReply refused = check_signed(request, query, ok);
    if (!ok) return refused;
    // The request budget of the key's current second, as the venue reports it.
    int64_t reset_ms = 0;
    int left = 0;
    {
      std::lock_guard lock(mu_);
      const int64_t now = server_time_ms();
      if (now / 1000 != limit_second_) {
        limit_second_ = now / 1000;
        limit_used_ = 0;
      }
      left = std::max(50 - ++limit_used_, 0);
      reset_ms = (limit_second_ + 1) * 1000;
    }
    FakeReply r;
    if (path == "/v5/account/info") {
      r = envelope(account_info());
    } else {
      std::string error;
      const std::string result = position_list(query, error);
      r = error.empty() ? envelope(result) : error_reply(10001, error);
    }
    r.headers.emplace_back("X-Bapi-Limit", "50");
    r.headers.emplace_back("X-Bapi-Limit-Status", std::to_string(left));
    r.headers.emplace_back("X-Bapi-Limit-Reset-Timestamp", std::to_string(reset_ms));
    return r;
  }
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
                           ts + "],server_timestamp[" + std::to_string(server) +
                           "],recv_window[" + std::to_string(window) + "]");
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
              "\",\"quoteCoin\":\"" + y.quote_coin +
              "\",\"innovation\":\"0\",\"status\":\"" + y.status +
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
            y.max_qty + "\",\"minOrderQty\":\"" + y.min_qty + "\",\"qtyStep\":\"" + y.qty_step +
            "\",\"postOnlyMaxOrderQty\":\"" + y.max_qty + "\",\"minNotionalValue\":\"" +
            y.min_notional +
            "\"},\"unifiedMarginTrade\":true,\"fundingInterval\":" +
            std::to_string(y.funding_interval_min) + ",\"settleCoin\":\"" + y.settle_coin +
            "\",\"copyTrading\":\"both\",\"upperFundingRate\":\"0.005\",\"lowerFundingRate\":"
            "\"-0.005\",\"isPreListing\":false,\"preListingInfo\":null}";
  }
  return "{\"category\":\"" + category + "\",\"list\":[" + list + "],\"nextPageCursor\":\"\"}";
}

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
  std::lock_guard lock(mu_);
  std::string list;
  const auto row = [&](const BybitFakePosition& p, const Book& b) {
    if (!list.empty()) list.push_back(',');
    list += "{\"positionIdx\":" + std::to_string(p.position_idx) +
            ",\"riskId\":1,\"riskLimitValue\":\"2000000\",\"symbol\":\"" + p.symbol +
            "\",\"side\":\"" + p.side + "\",\"size\":\"" + p.size + "\",\"avgPrice\":\"" +
            p.avg_price +
            "\",\"positionValue\":\"\",\"tradeMode\":0,\"positionStatus\":\"Normal\","
            "\"autoAddMargin\":0,\"adlRankIndicator\":0,\"leverage\":\"10\","
            "\"positionBalance\":\"0\",\"markPrice\":\"" +
            b.book.price(b.book.mid) +
            "\",\"liqPrice\":\"\",\"bustPrice\":\"\",\"positionMM\":\"0\",\"positionIM\":\"0\","
            "\"tpslMode\":\"Full\",\"takeProfit\":\"\",\"stopLoss\":\"\",\"trailingStop\":\"0\","
            "\"unrealisedPnl\":\"\",\"curRealisedPnl\":\"0\",\"cumRealisedPnl\":\"0\","
            "\"seq\":-1,\"isReduceOnly\":false,\"createdTime\":\"1700000000000\","
            "\"updatedTime\":\"1700000000000\"}";
  };
  for (const auto& bp : books_) {
    const BybitFakeSymbol& y = bp->sym;
    if (y.category != "linear") continue;
    if (!symbol.empty() ? y.symbol != symbol : y.settle_coin != settle) continue;
    bool any = false;
    for (const BybitFakePosition& p : account_.positions) {
      if (p.symbol != y.symbol) continue;
      any = true;
      // By settle coin the venue lists open positions only.
      if (symbol.empty() && (p.size.empty() || p.size == "0")) continue;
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
  return "{\"list\":[" + list + "],\"nextPageCursor\":\"\",\"category\":\"linear\"}";
}

std::string BybitFake::account_info() const {
  std::lock_guard lock(mu_);
  return "{\"marginMode\":" + json_quoted(account_.margin_mode) +
         ",\"updatedTime\":\"1697078946000\",\"unifiedMarginStatus\":5,\"dcpStatus\":\"OFF\","
         "\"timeWindow\":10,\"smpGroup\":0,\"isMasterTrader\":false,\"spotHedgingStatus\":\"OFF\"}";
}

}  // namespace quovix::test
