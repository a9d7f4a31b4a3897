#include "support/usdm_fake.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "support/ws_test_frames.hpp"

namespace quovix::test {
namespace {

// query without its signature parameter, and the signature.
std::string strip_signature(std::string_view query, std::string& signature, bool& found) {
  std::string rest;
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    if (pair.starts_with("signature=")) {
      signature = std::string(pair.substr(10));
      found = true;
    } else {
      if (!rest.empty()) rest.push_back('&');
      rest.append(pair);
    }
    at = end + 1;
  }
  return rest;
}

std::string usdm_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

enum class StreamKind : uint8_t { None, Depth, BookTicker, AggTrade, MarkPrice };

StreamKind kind_of(std::string_view suffix) {
  if (suffix == "@depth" || suffix.starts_with("@depth@")) return StreamKind::Depth;
  if (suffix == "@bookTicker") return StreamKind::BookTicker;
  if (suffix == "@aggTrade") return StreamKind::AggTrade;
  if (suffix == "@markPrice" || suffix.starts_with("@markPrice@")) return StreamKind::MarkPrice;
  return StreamKind::None;
}

struct StreamName {
  std::string name;    // as the client wrote it
  std::string symbol;  // lower case
  StreamKind kind = StreamKind::None;
};

// The streams a connection's target names that its routed path carries: /public the
// high-frequency book streams, /market trades and mark prices; a path without a route
// gets only the /public ones, as on the venue.
struct ConnStreams {
  bool combined = false;
  std::vector<StreamName> names;
};

ConnStreams streams_of(const std::string& target) {
  ConnStreams out;
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const bool market = path.starts_with("/market/");
  if (path.starts_with("/private/")) return out;
  std::string list;
  if (path.ends_with("/stream")) {
    out.combined = true;
    if (q != std::string::npos)
      list = query_param(std::string_view(target).substr(q + 1), "streams");
  } else if (const std::size_t ws = path.find("/ws/"); ws != std::string::npos) {
    list = path.substr(ws + 4);
  }
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find('/', at);
    if (end == std::string::npos) end = list.size();
    StreamName s;
    s.name = list.substr(at, end - at);
    const std::size_t sign = s.name.find('@');
    if (sign != std::string::npos) {
      s.symbol = s.name.substr(0, sign);
      s.kind = kind_of(std::string_view(s.name).substr(sign));
      const bool market_kind = s.kind == StreamKind::AggTrade || s.kind == StreamKind::MarkPrice;
      if (s.kind != StreamKind::None && market_kind == market) out.names.push_back(std::move(s));
    }
    at = end + 1;
  }
  return out;
}

std::string envelope(const ConnStreams& c, const StreamName& s, const std::string& data) {
  return ws_text(c.combined ? "{\"stream\":\"" + s.name + "\",\"data\":" + data + "}" : data);
}

std::vector<UsdmFakeSymbol> default_symbols() {
  UsdmFakeSymbol btc;
  btc.symbol = "BTCUSDT";
  btc.mid_ticks = 500000;  // 50,000.00
  UsdmFakeSymbol eth;
  eth.symbol = "ETHUSDT";
  eth.tick_size = "0.01";
  eth.min_notional = "20";
  eth.mid_ticks = 300000;  // 3,000.00
  return {btc, eth};
}

// Request weights as published for each endpoint.
int weight_of(const std::string& path, const std::string& query) {
  if (path == "/fapi/v1/depth") {
    const int limit = std::atoi(query_param(query, "limit").c_str());
    if (limit > 0 && limit <= 50) return 2;
    if (limit > 0 && limit <= 100) return 5;
    if (limit > 0 && limit <= 500) return 10;
    return limit > 500 ? 20 : 10;
  }
  if (path == "/fapi/v1/positionSide/dual" || path == "/fapi/v1/multiAssetsMargin") return 30;
  if (path == "/fapi/v1/openOrders") return query_param(query, "symbol").empty() ? 40 : 1;
  if (path == "/fapi/v1/userTrades") return 5;
  if (path == "/fapi/v1/income") return 30;
  if (path == "/fapi/v1/countdownCancelAll") return 10;
  if (path == "/fapi/v3/balance" || path == "/fapi/v3/account" || path == "/fapi/v3/positionRisk" ||
      path == "/fapi/v2/positionRisk" || path == "/fapi/v1/symbolConfig") {
    return 5;
  }
  return 1;
}

// Each open stream connection gets, in one write, the frames of the streams it named that
// data answers for.
void broadcast(WsPeer& ws, const std::function<const std::string*(const StreamName&)>& data) {
  const std::size_t n = ws.connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!ws.upgraded(i) || !ws.open(i)) continue;
    const ConnStreams cs = streams_of(ws.target(i));
    std::string bytes;
    for (const StreamName& s : cs.names) {
      if (const std::string* d = data(s)) bytes += envelope(cs, s, *d);
    }
    if (!bytes.empty()) ws.send(i, std::move(bytes));
  }
}

constexpr int64_t kE8 = 100'000'000;
constexpr std::size_t kMaxHistory = 100'000;
constexpr std::size_t kMaxClosedOrders = 20'000;
constexpr int64_t kSevenDaysMs = 7 * 86'400'000LL;

int64_t fake_abs(int64_t v) { return v < 0 ? -v : v; }

// name=value pairs of a query or form body, values decoded.
std::vector<std::pair<std::string, std::string>> fake_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out.emplace_back(std::string(pair.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : percent_decode(pair.substr(eq + 1)));
    }
    at = end + 1;
  }
  return out;
}

const std::string* fake_get(const std::vector<std::pair<std::string, std::string>>& p,
                            std::string_view name) {
  for (const auto& [k, v] : p) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string fake_str(const std::vector<std::pair<std::string, std::string>>& p,
                     std::string_view name) {
  const std::string* v = fake_get(p, name);
  return v == nullptr ? std::string() : *v;
}

std::string params_text(const std::vector<std::pair<std::string, std::string>>& p) {
  std::string s;
  for (const auto& [k, v] : p) {
    if (k == "signature") continue;
    if (!s.empty()) s.push_back('&');
    s += k + "=" + v;
  }
  return s;
}

bool base64_decode(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3 + 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  if (in.ends_with("==")) {
    len -= 2;
  } else if (in.ends_with("=")) {
    len -= 1;
  }
  out.assign(buf.data(), len);
  return true;
}

// A flat JSON object reader for WebSocket API requests: "id", "method" and the scalar
// members of "params" with their texts as written (numbers unquoted stay as sent).
struct ApiRequest {
  std::string id;
  bool has_id = false;
  std::string method;
  std::vector<std::pair<std::string, std::string>> params;
};

class FlatJson {
 public:
  explicit FlatJson(std::string_view s) : s_(s) {}
  bool request(ApiRequest& r) {
    if (!object([&](const std::string& key) {
          if (key == "id") {
            r.has_id = true;
            return scalar(r.id);
          }
          if (key == "method") return scalar(r.method);
          if (key == "params") {
            return object([&](const std::string& name) {
              std::string v;
              if (!scalar(v)) return false;
              r.params.emplace_back(name, std::move(v));
              return true;
            });
          }
          std::string skip;
          return scalar(skip);
        })) {
      return false;
    }
    ws();
    return at_ == s_.size();
  }

 private:
  void ws() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) {
      ++at_;
    }
  }
  template <class F>
  bool object(F&& member) {
    ws();
    if (at_ >= s_.size() || s_[at_] != '{') return false;
    ++at_;
    ws();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      ws();
      std::string key;
      if (!string(key)) return false;
      ws();
      if (at_ >= s_.size() || s_[at_] != ':') return false;
      ++at_;
      if (!member(key)) return false;
      ws();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] == '}') {
        ++at_;
        return true;
      }
      return false;
    }
  }
  bool string(std::string& out) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    while (at_ < s_.size() && s_[at_] != '"') {
      if (s_[at_] == '\\') {
        if (++at_ >= s_.size()) return false;
        const char e = s_[at_];
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        out.push_back(s_[at_]);
      }
      ++at_;
    }
    if (at_ >= s_.size()) return false;
    ++at_;
    return true;
  }
  // A string, number, true, false or null as its text; arrays and objects are refused.
  bool scalar(std::string& out) {
    ws();
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '"') return string(out);
    const std::size_t start = at_;
    while (at_ < s_.size() && s_[at_] != ',' && s_[at_] != '}' && s_[at_] != ']' &&
           s_[at_] != ' ' && s_[at_] != '\n' && s_[at_] != '{' && s_[at_] != '[') {
      ++at_;
    }
    out.assign(s_.substr(start, at_ - start));
    return !out.empty();
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

std::string rate_limits_json(int64_t weight, int64_t orders, bool with_orders) {
  std::string s =
      "[{\"rateLimitType\":\"REQUEST_WEIGHT\",\"interval\":\"MINUTE\",\"intervalNum\":1,"
      "\"limit\":2400,\"count\":" +
      std::to_string(weight) + "}";
  if (with_orders) {
    s += ",{\"rateLimitType\":\"ORDERS\",\"interval\":\"MINUTE\",\"intervalNum\":1,"
         "\"limit\":1200,\"count\":" +
         std::to_string(orders) + "}";
  }
  return s + "]";
}

bool is_api_target(std::string_view target) { return target.starts_with("/ws-fapi/"); }
bool is_user_target(std::string_view target) { return target.starts_with("/private/"); }

}  // namespace

struct UsdmFake::Book : FakeBook {
  UsdmFakeSymbol sym;
  std::string lower;
  uint64_t last_u = 0;  // u of the last diff taken off the book
  bool skip_next = false;
  uint64_t trade_id = 1;
};

UsdmFake::UsdmFake(UsdmFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.symbols.empty()) options_.symbols = default_symbols();
  account_ = options_.account;
  if (!fake_e8(account_.balance, balance_)) balance_ = 0;
  next_order_id_ = options_.first_order_id;
  next_trade_id_ = options_.first_trade_id;
  next_tran_id_ = options_.first_tran_id;
  for (const UsdmFakeSymbol& s : options_.symbols) {
    auto b = std::make_unique<Book>();
    b->sym = s;
    for (const char c : s.symbol)
      b->lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    b->seed(s.tick_size, s.step_size, s.mid_ticks, options_.levels);
    b->last_u = options_.first_update_id;
    draw_pending(*b);
    books_.push_back(std::move(b));
  }
  start_threads(options_.pump_interval_ms);
}

// REST handlers write to the user stream: the servers stop REST before the streams.
UsdmFake::~UsdmFake() { servers_.stop(); }

std::string UsdmFake::rest_url() const { return servers_.http().url(); }

std::string UsdmFake::ws_url() const { return servers_.ws().url(""); }

// The next diff, drawn in advance (its updates stay pending until the step sends them).
void UsdmFake::draw_pending(Book& b) { b.draw(rng_, options_.levels); }

std::size_t UsdmFake::step() {
  bool marks = false;
  const std::size_t depth_frames = step_books(marks);
  if (marks) send_mark_prices();
  return depth_frames;
}

std::size_t UsdmFake::step_books(bool& marks_due) {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  ++steps_;
  const bool trade = steps_ % 3 == 1;
  marks_due = now - last_mark_ms_ >= 1000;

  struct Out {
    std::string depth, ticker, trade, mark;
    bool send_depth = true;
  };
  std::map<std::string, Out> out;  // by lower-case symbol
  for (auto& bp : books_) {
    Book& b = *bp;
    Out& o = out[b.lower];
    std::set<int64_t, std::greater<>> bid_prices;
    std::set<int64_t> ask_prices;
    for (const Book::Update& u : b.pending) {
      if (u.bid) {
        bid_prices.insert(u.price);
      } else {
        ask_prices.insert(u.price);
      }
    }
    const uint64_t first = b.last_u + 1;
    const uint64_t last = b.last_u + b.pending.size();
    std::string d = "{\"e\":\"depthUpdate\",\"E\":" + std::to_string(now) +
                    ",\"T\":" + std::to_string(now - 1) + ",\"s\":\"" + b.sym.symbol +
                    "\",\"U\":" + std::to_string(first) + ",\"u\":" + std::to_string(last) +
                    ",\"pu\":" + std::to_string(b.last_u) + ",\"b\":[";
    bool comma = false;
    for (const int64_t p : bid_prices) {
      d += std::string(comma ? "," : "") + "[\"" + b.price(p) + "\",\"" + b.qty(b.level(true, p)) +
           "\"]";
      comma = true;
    }
    d += "],\"a\":[";
    comma = false;
    for (const int64_t p : ask_prices) {
      d += std::string(comma ? "," : "") + "[\"" + b.price(p) + "\",\"" + b.qty(b.level(false, p)) +
           "\"]";
      comma = true;
    }
    d += "]}";
    o.depth = std::move(d);
    o.send_depth = !b.skip_next;
    if (b.skip_next) diffs_skipped_.fetch_add(1);
    b.skip_next = false;
    b.last_u = last;
    b.pending.clear();

    const auto bb = b.bids.begin();
    const auto ba = b.asks.begin();
    o.ticker = "{\"e\":\"bookTicker\",\"u\":" + std::to_string(last) +
               ",\"E\":" + std::to_string(now) + ",\"T\":" + std::to_string(now - 1) + ",\"s\":\"" +
               b.sym.symbol + "\",\"b\":\"" + b.price(bb->first) + "\",\"B\":\"" +
               b.qty(bb->second) + "\",\"a\":\"" + b.price(ba->first) + "\",\"A\":\"" +
               b.qty(ba->second) + "\"}";
    if (trade) {
      const bool buyer_maker = agg_id_ % 2 == 0;
      const uint64_t id = b.trade_id++;
      o.trade = "{\"e\":\"aggTrade\",\"E\":" + std::to_string(now) + ",\"s\":\"" + b.sym.symbol +
                "\",\"a\":" + std::to_string(agg_id_++) + ",\"p\":\"" +
                b.price(buyer_maker ? bb->first : ba->first) + "\",\"q\":\"" + b.qty(1) +
                "\",\"f\":" + std::to_string(id) + ",\"l\":" + std::to_string(id) +
                ",\"T\":" + std::to_string(now - 1) + ",\"m\":" + (buyer_maker ? "true" : "false") +
                "}";
    }
    draw_pending(b);
  }

  std::size_t depth_frames = 0;
  broadcast(servers_.ws(), [&](const StreamName& s) -> const std::string* {
    const auto it = out.find(s.symbol);
    if (it == out.end()) return nullptr;
    const Out& o = it->second;
    switch (s.kind) {
      case StreamKind::Depth:
        if (!o.send_depth) return nullptr;
        ++depth_frames;
        return &o.depth;
      case StreamKind::BookTicker:
        return &o.ticker;
      case StreamKind::AggTrade:
        return o.trade.empty() ? nullptr : &o.trade;
      default:
        return nullptr;
    }
  });
  diffs_sent_.fetch_add(depth_frames);
  return depth_frames;
}

std::size_t UsdmFake::send_mark_prices() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  last_mark_ms_ = now;
  std::map<std::string, std::string> marks;
  for (const auto& bp : books_) {
    const Book& b = *bp;
    if (b.sym.contract_type != "PERPETUAL" && b.sym.contract_type != "TRADIFI_PERPETUAL") continue;
    const int64_t interval = int64_t{std::max(b.sym.funding_hours, 1)} * 3'600'000;
    const int64_t next_funding = (now / interval + 1) * interval;
    // Prices with eight decimals, as the stream writes them; the index one tick below.
    const int64_t tick = fake_unit_e8(b.tick);
    const int dec = std::max(8, b.tick.decimals);
    const std::string p = format_fake_scaled(b.mid * tick, dec);
    const std::string index = format_fake_scaled((b.mid - 1) * tick, dec);
    marks[b.lower] = "{\"e\":\"markPriceUpdate\",\"E\":" + std::to_string(now) + ",\"s\":\"" +
                     b.sym.symbol + "\",\"p\":\"" + p + "\",\"ap\":\"" + p + "\",\"i\":\"" + index +
                     "\",\"P\":\"" + index +
                     "\",\"r\":\"0.00010000\",\"T\":" + std::to_string(next_funding) + "}";
  }
  std::size_t frames = 0;
  broadcast(servers_.ws(), [&](const StreamName& s) -> const std::string* {
    const auto it = marks.find(s.symbol);
    if (s.kind != StreamKind::MarkPrice || it == marks.end()) return nullptr;
    ++frames;
    return &it->second;
  });
  return frames;
}

void UsdmFake::drop_streams(bool with_reset) {
  end_links(with_reset, [this](std::size_t i) {
    const std::string target = servers_.ws().target(i);
    return !is_user_target(target) && !is_api_target(target);
  });
}

void UsdmFake::skip_next_diff(const std::string& symbol) {
  std::lock_guard lock(mu_);
  for (auto& b : books_) {
    if (symbol.empty() || same_nocase(symbol, b->sym.symbol)) b->skip_next = true;
  }
}

FakeReply UsdmFake::error_reply(int status, int code, const std::string& msg, int retry_after_s) {
  FakeReply r =
      fake_json_reply("{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\"}", status);
  if (retry_after_s >= 0) r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
  return r;
}

void UsdmFake::set_account(UsdmFakeAccount account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
  if (!fake_e8(account_.balance, balance_)) balance_ = 0;
}

UsdmFakeAccount UsdmFake::account() const { return locked(account_); }

std::vector<UsdmStreamConn> UsdmFake::stream_connections() const {
  std::vector<UsdmStreamConn> out;
  const std::size_t n = servers_.ws().connections();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(UsdmStreamConn{i, servers_.ws().target(i),
                                 servers_.ws().upgraded(i) && servers_.ws().open(i)});
  }
  return out;
}

uint64_t UsdmFake::last_update_id(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  for (const auto& b : books_) {
    if (same_nocase(symbol, b->sym.symbol)) return b->last_u;
  }
  return 0;
}

// ---- REST ---------------------------------------------------------------------------

FakeReply UsdmFake::handle(const FakeRequest& request) {
  std::string path, query;
  split_target(request.target, path, query);
  int delay_ms = 0;
  if (FakeReply scripted; faults_.apply(request.method, path, scripted, delay_ms)) {
    std::lock_guard lock(mu_);
    log_call(request.method, path, fake_pairs(query + "&" + request.body), scripted.status);
    return scripted;
  }
  static constexpr std::string_view kSigned[] = {
      "/fapi/v1/positionSide/dual", "/fapi/v1/multiAssetsMargin",
      "/fapi/v3/positionRisk",      "/fapi/v2/positionRisk",
      "/fapi/v1/openOrders",        "/fapi/v1/symbolConfig",
      "/fapi/v1/leverage",          "/fapi/v3/balance",
      "/fapi/v2/balance",           "/fapi/v3/account",
      "/fapi/v2/account",           "/fapi/v1/order",
      "/fapi/v1/allOpenOrders",     "/fapi/v1/countdownCancelAll",
      "/fapi/v1/userTrades",        "/fapi/v1/income"};
  const bool is_signed =
      std::find(std::begin(kSigned), std::end(kSigned), path) != std::end(kSigned);
  FakeReply reply = path == "/fapi/v1/listenKey" ? listen_key_reply(request, request.method)
                    : is_signed ? handle_signed(request, request.method, path, query)
                                : handle_public(request.method, path, query);
  int64_t used = 0;
  {
    // The weight used in the current minute, which the venue reports on every reply.
    std::lock_guard lock(mu_);
    const int64_t minute = server_time_ms() / 60'000;
    if (minute != weight_minute_) {
      weight_minute_ = minute;
      weight_used_ = 0;
    }
    weight_used_ += weight_of(path, query);
    used = weight_used_;
    log_call(request.method, path, fake_pairs(query + "&" + request.body), reply.status);
  }
  reply.headers.emplace_back("X-MBX-USED-WEIGHT-1m", std::to_string(used));
  reply.delay_ms = std::max(reply.delay_ms, delay_ms);
  return reply;
}

FakeReply UsdmFake::handle_public(const std::string& method, const std::string& path,
                                  const std::string& query) {
  if (method != "GET") return error_reply(405, -1000, "Method not allowed.");
  if (path == "/fapi/v1/ping") return fake_json_reply("{}");
  if (path == "/fapi/v1/time") {
    return fake_json_reply("{\"serverTime\":" + std::to_string(server_time_ms()) + "}");
  }
  if (path == "/fapi/v1/exchangeInfo") return fake_json_reply(exchange_info());
  if (path == "/fapi/v1/fundingInfo") return fake_json_reply(funding_info());
  if (path == "/fapi/v1/depth") return depth(query);
  FakeReply r;
  r.status = 404;
  r.reason = "Not Found";
  r.body = "<html><body><h2>404 Not found</h2></body></html>";
  return r;
}

std::string UsdmFake::exchange_info() const {
  std::lock_guard lock(mu_);
  std::string s =
      "{\"timezone\":\"UTC\",\"serverTime\":" + std::to_string(server_time_ms()) +
      ",\"futuresType\":\"U_MARGINED\",\"rateLimits\":["
      "{\"rateLimitType\":\"REQUEST_WEIGHT\",\"interval\":\"MINUTE\",\"intervalNum\":1,\"limit\":"
      "2400},"
      "{\"rateLimitType\":\"ORDERS\",\"interval\":\"MINUTE\",\"intervalNum\":1,\"limit\":1200},"
      "{\"rateLimitType\":\"ORDERS\",\"interval\":\"SECOND\",\"intervalNum\":10,\"limit\":300}],"
      "\"exchangeFilters\":[],\"assets\":[{\"asset\":\"USDT\",\"marginAvailable\":true,"
      "\"autoAssetExchange\":\"-10000\"}],\"symbols\":[";
  bool comma = false;
  for (const auto& bp : books_) {
    const UsdmFakeSymbol& y = bp->sym;
    const std::size_t cut = y.symbol.size() > 4 ? y.symbol.size() - 4 : 0;
    const std::string base = y.symbol.substr(0, cut);
    const std::string quote = y.symbol.substr(cut);
    s += std::string(comma ? "," : "") + "{\"symbol\":" + usdm_quoted(y.symbol) +
         ",\"pair\":" + usdm_quoted(y.symbol) + ",\"contractType\":" + usdm_quoted(y.contract_type) +
         ",\"deliveryDate\":4133404800000,\"onboardDate\":1569398400000,\"status\":" +
         usdm_quoted(y.status) +
         ",\"maintMarginPercent\":\"2.5000\",\"requiredMarginPercent\":\"5.0000\",\"baseAsset\":" +
         usdm_quoted(base) + ",\"quoteAsset\":" + usdm_quoted(quote) + ",\"marginAsset\":" + usdm_quoted(quote) +
         ",\"pricePrecision\":" + std::to_string(bp->tick.decimals) +
         ",\"quantityPrecision\":" + std::to_string(bp->step.decimals) +
         ",\"baseAssetPrecision\":8,\"quotePrecision\":8,\"underlyingType\":\"COIN\","
         "\"underlyingSubType\":[],\"settlePlan\":0,\"triggerProtect\":\"0.0500\","
         "\"liquidationFee\":\"0.012500\",\"marketTakeBound\":\"0.05\",\"maxMoveOrderLimit\":10000,"
         "\"filters\":[{\"filterType\":\"PRICE_FILTER\",\"minPrice\":" +
         usdm_quoted(y.tick_size) + ",\"maxPrice\":\"4529764\",\"tickSize\":" + usdm_quoted(y.tick_size) +
         "},{\"filterType\":\"LOT_SIZE\",\"stepSize\":" + usdm_quoted(y.step_size) +
         ",\"minQty\":" + usdm_quoted(y.min_qty) + ",\"maxQty\":" + usdm_quoted(y.max_qty) +
         "},{\"filterType\":\"MARKET_LOT_SIZE\",\"stepSize\":" + usdm_quoted(y.step_size) +
         ",\"minQty\":" + usdm_quoted(y.min_qty) + ",\"maxQty\":" + usdm_quoted(y.max_qty) +
         "},{\"filterType\":\"MAX_NUM_ORDERS\",\"limit\":200},"
         "{\"filterType\":\"MAX_NUM_ALGO_ORDERS\",\"limit\":10},"
         "{\"filterType\":\"MIN_NOTIONAL\",\"notional\":" +
         usdm_quoted(y.min_notional) +
         "},{\"filterType\":\"PERCENT_PRICE\",\"multiplierUp\":\"1.0500\","
         "\"multiplierDown\":\"0.9500\",\"multiplierDecimal\":\"4\"}],"
         "\"orderTypes\":[\"LIMIT\",\"MARKET\",\"STOP\",\"STOP_MARKET\",\"TAKE_PROFIT\","
         "\"TAKE_PROFIT_MARKET\",\"TRAILING_STOP_MARKET\"],"
         "\"timeInForce\":[\"GTC\",\"IOC\",\"FOK\",\"GTX\",\"GTD\"]}";
    comma = true;
  }
  return s + "]}";
}

std::string UsdmFake::funding_info() const {
  std::lock_guard lock(mu_);
  std::string s = "[";
  bool comma = false;
  for (const auto& bp : books_) {
    s += std::string(comma ? "," : "") + "{\"symbol\":" + usdm_quoted(bp->sym.symbol) +
         ",\"adjustedFundingRateCap\":\"0.02500000\",\"adjustedFundingRateFloor\":\"-0.02500000\","
         "\"fundingIntervalHours\":" +
         std::to_string(bp->sym.funding_hours) + ",\"disclaimer\":false}";
    comma = true;
  }
  return s + "]";
}

// The book part-way through the next diff: its first half of updates applied, so that
// lastUpdateId lies within that diff's [U, u].
FakeReply UsdmFake::depth(const std::string& query) const {
  const std::string symbol = query_param(query, "symbol");
  const std::string limit_text = query_param(query, "limit");
  int limit = limit_text.empty() ? 500 : std::atoi(limit_text.c_str());
  if (limit <= 0) limit = 500;
  std::lock_guard lock(mu_);
  const Book* book = nullptr;
  for (const auto& b : books_) {
    if (b->sym.symbol == symbol) book = b.get();
  }
  if (book == nullptr) return error_reply(400, -1121, "Invalid symbol.");
  const std::size_t keep = std::max<std::size_t>(book->pending.size() / 2, 1);
  FakeBook::Bids bids;
  FakeBook::Asks asks;
  book->view(keep, bids, asks);
  const int64_t now = server_time_ms();
  std::string s = "{\"lastUpdateId\":" + std::to_string(book->last_u + keep) +
                  ",\"E\":" + std::to_string(now) + ",\"T\":" + std::to_string(now - 1) +
                  ",\"bids\":[";
  int n = 0;
  for (const auto& [p, q] : bids) {
    if (n == limit) break;
    s += std::string(n++ ? "," : "") + "[\"" + book->price(p) + "\",\"" + book->qty(q) + "\"]";
  }
  s += "],\"asks\":[";
  n = 0;
  for (const auto& [p, q] : asks) {
    if (n == limit) break;
    s += std::string(n++ ? "," : "") + "[\"" + book->price(p) + "\",\"" + book->qty(q) + "\"]";
  }
  return fake_json_reply(s + "]}");
}

FakeReply UsdmFake::handle_signed(const FakeRequest& request, const std::string& method,
                                  const std::string& path, const std::string& query) {
  const std::string key = http_header_value(request.head, "X-MBX-APIKEY");
  if (key.empty()) return error_reply(401, -2014, "API-key format invalid.");
  if (key != options_.api_key) {
    return error_reply(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  // totalParams: the query string followed by the body, without the signature.
  std::string signature;
  bool has_signature = false;
  const std::string q = strip_signature(query, signature, has_signature);
  const std::string b = strip_signature(request.body, signature, has_signature);
  if (!has_signature) {
    return error_reply(
        400, -1102, "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
  }
  if (!verify_signature(q + b, percent_decode(signature))) {
    return error_reply(400, -1022, "Signature for this request is not valid.");
  }
  const std::string all = b.empty() ? q : q.empty() ? b : q + "&" + b;
  bool has_ts = false;
  const std::string ts_text = query_param(all, "timestamp", &has_ts);
  if (!has_ts || ts_text.empty()) {
    return error_reply(
        400, -1102, "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.");
  }
  if (options_.check_timestamps) {
    const int64_t ts = std::atoll(ts_text.c_str());
    const std::string rw = query_param(all, "recvWindow");
    const int64_t window = rw.empty() ? 5000 : std::atoll(rw.c_str());
    const int64_t server = server_time_ms();
    if (!(ts < server + 1000 && server - ts <= window)) {
      return error_reply(400, -1021, "Timestamp for this request is outside of the recvWindow.");
    }
  }

  std::lock_guard lock(mu_);
  UsdmFakeAccount& a = account_;
  const int64_t now = server_time_ms();
  const std::string symbol = query_param(all, "symbol");
  const auto leverage_of = [&a](const std::string& s) {
    const auto it = a.leverage.find(s);
    return it == a.leverage.end() ? a.default_leverage : it->second;
  };
  bool any_position = false;
  for (const UsdmFakePosition& p : a.positions)
    any_position |= parse_fake_scaled(p.amount).units != 0;

  if (path == "/fapi/v1/positionSide/dual") {
    if (method == "GET") {
      return fake_json_reply(std::string("{\"dualSidePosition\":") +
                             (a.dual_side_position ? "true" : "false") + "}");
    }
    const std::string want = query_param(all, "dualSidePosition");
    if (want != "true" && want != "false") {
      return error_reply(
          400, -1102,
          "Mandatory parameter 'dualSidePosition' was not sent, was empty/null, or malformed.");
    }
    if ((want == "true") == a.dual_side_position) {
      return error_reply(400, -4059, "No need to change position side.");
    }
    if (any_position)
      return error_reply(400, -4068,
                         "The position side cannot be changed if there exists position.");
    bool any_order = a.open_orders > 0;
    for (const auto& [id, o] : orders_) any_order |= o.open();
    if (any_order)
      return error_reply(400, -4067,
                         "Position side cannot be changed if there exists open orders.");
    a.dual_side_position = want == "true";
    return fake_json_reply("{\"code\":200,\"msg\":\"success\"}");
  }
  if (path == "/fapi/v1/multiAssetsMargin" && method == "GET") {
    return fake_json_reply(std::string("{\"multiAssetsMargin\":") +
                           (a.multi_assets_margin ? "true" : "false") + "}");
  }
  if ((path == "/fapi/v3/positionRisk" || path == "/fapi/v2/positionRisk") && method == "GET") {
    std::string s = "[";
    bool comma = false;
    for (const UsdmFakePosition& p : a.positions) {
      if (!symbol.empty() && p.symbol != symbol) continue;
      s += std::string(comma ? "," : "") + "{\"symbol\":" + usdm_quoted(p.symbol) +
           ",\"positionSide\":" + usdm_quoted(p.position_side) + ",\"positionAmt\":" + usdm_quoted(p.amount) +
           ",\"entryPrice\":" + usdm_quoted(p.entry_price) +
           ",\"breakEvenPrice\":" + usdm_quoted(p.entry_price) +
           ",\"markPrice\":\"0.00000000\",\"unRealizedProfit\":\"0.00000000\","
           "\"liquidationPrice\":\"0\",\"isolatedMargin\":\"0\",\"notional\":\"0\","
           "\"marginAsset\":" +
           usdm_quoted(a.asset) +
           ",\"isolatedWallet\":\"0\",\"initialMargin\":\"0\",\"maintMargin\":\"0\","
           "\"positionInitialMargin\":\"0\",\"openOrderInitialMargin\":\"0\",\"adl\":0,"
           "\"bidNotional\":\"0\",\"askNotional\":\"0\",\"updateTime\":" +
           std::to_string(now) + "}";
      comma = true;
    }
    return fake_json_reply(s + "]");
  }
  if (path == "/fapi/v1/openOrders" && method == "GET") {
    return fake_json_reply(open_orders_json(symbol, a.open_orders));
  }
  if (path == "/fapi/v1/symbolConfig" && method == "GET") {
    std::string s = "[";
    bool comma = false;
    for (const auto& bp : books_) {
      if (!symbol.empty() && bp->sym.symbol != symbol) continue;
      s += std::string(comma ? "," : "") + "{\"symbol\":" + usdm_quoted(bp->sym.symbol) +
           ",\"marginType\":" + usdm_quoted(a.margin_type) +
           ",\"isAutoAddMargin\":\"false\","
           "\"leverage\":" +
           std::to_string(leverage_of(bp->sym.symbol)) + ",\"maxNotionalValue\":\"1000000\"}";
      comma = true;
    }
    return fake_json_reply(s + "]");
  }
  if (path == "/fapi/v1/leverage" && method == "POST") {
    const std::string lev_text = query_param(all, "leverage");
    const int lev = std::atoi(lev_text.c_str());
    bool known = false;
    for (const auto& bp : books_) known |= bp->sym.symbol == symbol;
    if (!known) return error_reply(400, -1121, "Invalid symbol.");
    if (lev < 1 || lev > 125)
      return error_reply(400, -4028, "Leverage " + lev_text + " is not valid");
    a.leverage[symbol] = lev;
    return fake_json_reply("{\"leverage\":" + std::to_string(lev) +
                           ",\"maxNotionalValue\":\"1000000\",\"symbol\":" + usdm_quoted(symbol) + "}");
  }
  if ((path == "/fapi/v3/balance" || path == "/fapi/v2/balance") && method == "GET") {
    return fake_json_reply(
        "[{\"accountAlias\":\"SgsR\",\"asset\":" + usdm_quoted(a.asset) +
        ",\"balance\":" + usdm_quoted(a.balance) + ",\"crossWalletBalance\":" + usdm_quoted(a.balance) +
        ",\"crossUnPnl\":\"0.00000000\",\"availableBalance\":" + usdm_quoted(a.available_balance) +
        ",\"maxWithdrawAmount\":" + usdm_quoted(a.available_balance) +
        ",\"marginAvailable\":true,\"updateTime\":" + std::to_string(now) + "}]");
  }
  if ((path == "/fapi/v3/account" || path == "/fapi/v2/account") && method == "GET") {
    const std::string bal = usdm_quoted(a.balance);
    const std::string avail = usdm_quoted(a.available_balance);
    std::string s =
        "{\"totalInitialMargin\":\"0.00000000\",\"totalMaintMargin\":\"0.00000000\","
        "\"totalWalletBalance\":" +
        bal +
        ",\"totalUnrealizedProfit\":\"0.00000000\","
        "\"totalMarginBalance\":" +
        bal +
        ",\"totalPositionInitialMargin\":\"0.00000000\","
        "\"totalOpenOrderInitialMargin\":\"0.00000000\",\"totalCrossWalletBalance\":" +
        bal + ",\"totalCrossUnPnl\":\"0.00000000\",\"availableBalance\":" + avail +
        ",\"maxWithdrawAmount\":" + avail + ",\"assets\":[{\"asset\":" + usdm_quoted(a.asset) +
        ",\"walletBalance\":" + bal +
        ",\"unrealizedProfit\":\"0.00000000\","
        "\"marginBalance\":" +
        bal +
        ",\"maintMargin\":\"0.00000000\","
        "\"initialMargin\":\"0.00000000\",\"positionInitialMargin\":\"0.00000000\","
        "\"openOrderInitialMargin\":\"0.00000000\",\"crossWalletBalance\":" +
        bal + ",\"crossUnPnl\":\"0.00000000\",\"availableBalance\":" + avail +
        ",\"maxWithdrawAmount\":" + avail + ",\"updateTime\":" + std::to_string(now) +
        "}],\"positions\":[";
    bool comma = false;
    for (const UsdmFakePosition& p : a.positions) {
      s += std::string(comma ? "," : "") + "{\"symbol\":" + usdm_quoted(p.symbol) +
           ",\"positionSide\":" + usdm_quoted(p.position_side) + ",\"positionAmt\":" + usdm_quoted(p.amount) +
           ",\"unrealizedProfit\":\"0.00000000\",\"isolatedMargin\":\"0.00000000\","
           "\"notional\":\"0\",\"isolatedWallet\":\"0\",\"initialMargin\":\"0\","
           "\"maintMargin\":\"0\",\"updateTime\":" +
           std::to_string(now) + "}";
      comma = true;
    }
    return fake_json_reply(s + "]}");
  }
  return handle_trading(request, method, path, fake_pairs(all));
}

// ---- trading ------------------------------------------------------------------------

// POST makes a key (the account's current one while it lasts), PUT keeps it, DELETE ends
// it; the API key header is all they need.
FakeReply UsdmFake::listen_key_reply(const FakeRequest& request, const std::string& method) {
  const std::string key = http_header_value(request.head, "X-MBX-APIKEY");
  if (key.empty()) return error_reply(401, -2014, "API-key format invalid.");
  if (key != options_.api_key) {
    return error_reply(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  std::lock_guard lock(mu_);
  if (method == "POST") {
    if (listen_key_.empty()) {
      static constexpr char kAlnum[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      for (int i = 0; i < 64; ++i) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        listen_key_.push_back(kAlnum[rng_ % 62]);
      }
    }
    return fake_json_reply("{\"listenKey\":" + usdm_quoted(listen_key_) + "}");
  }
  if (method == "PUT" || method == "DELETE") {
    if (listen_key_.empty()) return error_reply(400, -1125, "This listenKey does not exist.");
    if (method == "DELETE") listen_key_.clear();
    return fake_json_reply(method == "PUT" ? "{\"listenKey\":" + usdm_quoted(listen_key_) + "}" : "{}");
  }
  return error_reply(405, -1000, "Method not allowed.");
}

UsdmFake::Book* UsdmFake::book_of(const std::string& symbol) const {
  for (const auto& b : books_) {
    if (b->sym.symbol == symbol) return b.get();
  }
  return nullptr;
}

bool UsdmFake::verify_signature(const std::string& payload, const std::string& signature) const {
  if (signature.size() == 64 &&
      std::all_of(signature.begin(), signature.end(), [](char c) { return std::isxdigit(c); })) {
    return same_nocase(signature, hmac_sha256_hex(options_.api_secret, payload));
  }
  if (options_.ed25519_public_pem.empty()) return false;
  std::string raw;
  if (!base64_decode(signature, raw) || raw.size() != 64) return false;
  BIO* bio = BIO_new_mem_buf(options_.ed25519_public_pem.data(),
                             static_cast<int>(options_.ed25519_public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// A WebSocket API request's key, signature and timestamp: the payload is every parameter
// but the signature, sorted by name. Returns the apiKey seen.
std::string UsdmFake::check_signed_params(const Params& params, bool need_signature,
                                          Err& err) const {
  const std::string key = fake_str(params, "apiKey");
  const std::string* sig = fake_get(params, "signature");
  if (need_signature || sig != nullptr) {
    if (key.empty()) {
      err = {400, -2014, "API-key format invalid."};
      return key;
    }
    if (key != options_.api_key) {
      err = {401, -2015, "Invalid API-key, IP, or permissions for action."};
      return key;
    }
    if (sig == nullptr) {
      err = {400, -1102,
             "Mandatory parameter 'signature' was not sent, was empty/null, or malformed."};
      return key;
    }
    Params sorted;
    for (const auto& kv : params) {
      if (kv.first != "signature") sorted.push_back(kv);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!verify_signature(params_text(sorted), *sig)) {
      err = {400, -1022, "Signature for this request is not valid."};
      return key;
    }
  }
  const std::string* ts = fake_get(params, "timestamp");
  if (ts == nullptr || ts->empty()) {
    err = {400, -1102,
           "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed."};
    return key;
  }
  if (options_.check_timestamps) {
    const int64_t t = std::atoll(ts->c_str());
    const std::string rw = fake_str(params, "recvWindow");
    const int64_t window = rw.empty() ? 5000 : std::atoll(rw.c_str());
    const int64_t server = server_time_ms();
    if (!(t < server + 1000 && server - t <= window)) {
      err = {400, -1021, "Timestamp for this request is outside of the recvWindow."};
    }
  }
  return key;
}

std::string UsdmFake::order_json(const UsdmFakeOrder& o) const {
  const Book* b = book_of(o.symbol);
  const int pd = b != nullptr ? b->tick.decimals : 8;
  const int qd = b != nullptr ? b->step.decimals : 8;
  const int64_t avg =
      o.executed_qty > 0
          ? static_cast<int64_t>(static_cast<__int128>(o.cum_quote) * kE8 / o.executed_qty)
          : 0;
  const std::string executed = usdm_quoted(fake_text(o.executed_qty, qd));
  return "{\"orderId\":" + std::to_string(o.order_id) + ",\"symbol\":" + usdm_quoted(o.symbol) +
         ",\"status\":" + usdm_quoted(o.status) +
         ",\"clientOrderId\":" + usdm_quoted(o.client_order_id) +
         ",\"price\":" + usdm_quoted(fake_text(o.price, pd)) +
         ",\"avgPrice\":" + usdm_quoted(fake_text(avg, 8)) +
         ",\"origQty\":" + usdm_quoted(fake_text(o.orig_qty, qd)) + ",\"executedQty\":" + executed +
         ",\"cumQty\":" + executed + ",\"cumQuote\":" + usdm_quoted(fake_text(o.cum_quote, 8)) +
         ",\"timeInForce\":" + usdm_quoted(o.time_in_force) + ",\"type\":" + usdm_quoted(o.type) +
         ",\"reduceOnly\":" + (o.reduce_only ? "true" : "false") +
         ",\"closePosition\":false,\"side\":" + usdm_quoted(o.side) +
         ",\"positionSide\":\"BOTH\",\"stopPrice\":\"0\",\"workingType\":\"CONTRACT_PRICE\","
         "\"priceProtect\":false,\"origType\":" +
         usdm_quoted(o.type) +
         ",\"priceMatch\":\"NONE\",\"selfTradePreventionMode\":\"NONE\",\"goodTillDate\":0,"
         "\"time\":" +
         std::to_string(o.time) + ",\"updateTime\":" + std::to_string(o.update_time) + "}";
}

void UsdmFake::send_user(const std::string& json) {
  if (listen_key_.empty()) return;
  const std::string want = "/private/ws/" + listen_key_;
  const std::size_t n = servers_.ws().connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!servers_.ws().upgraded(i) || !servers_.ws().open(i)) continue;
    const std::string target = servers_.ws().target(i);
    if (target.substr(0, target.find('?')) == want) servers_.ws().send(i, ws_text(json));
  }
}

void UsdmFake::order_update(const UsdmFakeOrder& o, const std::string& exec,
                            const UsdmFakeTrade* t) {
  const Book* b = book_of(o.symbol);
  const int pd = b != nullptr ? b->tick.decimals : 8;
  const int qd = b != nullptr ? b->step.decimals : 8;
  const int64_t now = server_time_ms();
  const int64_t avg =
      o.executed_qty > 0
          ? static_cast<int64_t>(static_cast<__int128>(o.cum_quote) * kE8 / o.executed_qty)
          : 0;
  std::string s = "{\"e\":\"ORDER_TRADE_UPDATE\",\"E\":" + std::to_string(now) +
                  ",\"T\":" + std::to_string(now - 1) + ",\"o\":{\"s\":" + usdm_quoted(o.symbol) +
                  ",\"c\":" + usdm_quoted(o.client_order_id) + ",\"S\":" + usdm_quoted(o.side) +
                  ",\"o\":" + usdm_quoted(o.type) + ",\"f\":" + usdm_quoted(o.time_in_force) +
                  ",\"q\":" + usdm_quoted(fake_text(o.orig_qty, qd)) +
                  ",\"p\":" + usdm_quoted(fake_text(o.price, pd)) +
                  ",\"ap\":" + usdm_quoted(fake_text(avg, 8)) + ",\"sp\":\"0\",\"x\":" + usdm_quoted(exec) +
                  ",\"X\":" + usdm_quoted(o.status) + ",\"i\":" + std::to_string(o.order_id) +
                  ",\"l\":" + usdm_quoted(fake_text(t != nullptr ? t->qty : 0, qd)) +
                  ",\"z\":" + usdm_quoted(fake_text(o.executed_qty, qd)) +
                  ",\"L\":" + usdm_quoted(fake_text(t != nullptr ? t->price : 0, pd));
  if (t != nullptr) {
    s += ",\"N\":\"USDT\",\"n\":" + usdm_quoted(fake_text(t->commission, 8));
  }
  s += ",\"T\":" + std::to_string(t != nullptr ? t->time : o.update_time) +
       ",\"t\":" + std::to_string(t != nullptr ? t->id : 0) +
       ",\"b\":\"0\",\"a\":\"0\",\"m\":" + (t != nullptr && t->maker ? "true" : "false") +
       ",\"R\":" + (o.reduce_only ? "true" : "false") +
       ",\"wt\":\"CONTRACT_PRICE\",\"ot\":" + usdm_quoted(o.type) +
       ",\"ps\":\"BOTH\",\"cp\":false,\"rp\":" +
       usdm_quoted(fake_text(t != nullptr ? t->realized_pnl : 0, 8)) +
       ",\"pP\":false,\"si\":0,\"ss\":0,\"V\":\"NONE\",\"pm\":\"NONE\",\"gtd\":0}}";
  send_user(s);
}

void UsdmFake::account_update(const std::string& reason, const std::string& symbol) {
  const int64_t now = server_time_ms();
  std::string s = "{\"e\":\"ACCOUNT_UPDATE\",\"E\":" + std::to_string(now) +
                  ",\"T\":" + std::to_string(now - 1) + ",\"a\":{\"m\":" + usdm_quoted(reason) +
                  ",\"B\":[{\"a\":" + usdm_quoted(account_.asset) +
                  ",\"wb\":" + usdm_quoted(account_.balance) + ",\"cw\":" + usdm_quoted(account_.balance) +
                  ",\"bc\":\"0\"}],\"P\":[";
  if (reason != "FUNDING_FEE") {
    bool comma = false;
    for (const UsdmFakePosition& p : account_.positions) {
      if (p.symbol != symbol) continue;
      s += std::string(comma ? "," : "") + "{\"s\":" + usdm_quoted(p.symbol) +
           ",\"pa\":" + usdm_quoted(p.amount) + ",\"ep\":" + usdm_quoted(p.entry_price) +
           ",\"bep\":" + usdm_quoted(p.entry_price) +
           ",\"cr\":\"0\",\"up\":\"0\",\"mt\":\"cross\",\"iw\":\"0\",\"ps\":" +
           usdm_quoted(p.position_side) + "}";
      comma = true;
    }
  }
  send_user(s + "]}}");
}

int64_t UsdmFake::add_balance(int64_t delta) {
  balance_ += delta;
  account_.balance = fake_text(balance_, 8);
  int64_t avail = 0;
  if (fake_e8(account_.available_balance, avail)) {
    account_.available_balance = fake_text(avail + delta, 8);
  }
  return balance_;
}

void UsdmFake::prune_history() {
  if (trades_.size() > kMaxHistory) trades_.erase(trades_.begin(), trades_.begin() + 1000);
  if (income_.size() > kMaxHistory) income_.erase(income_.begin(), income_.begin() + 1000);
  std::size_t closed = 0;
  for (const auto& [id, o] : orders_) closed += o.open() ? 0 : 1;
  for (auto it = orders_.begin(); closed > kMaxClosedOrders && it != orders_.end();) {
    if (!it->second.open()) {
      it = orders_.erase(it);
      --closed;
    } else {
      ++it;
    }
  }
}

// One execution of o: the order, the BOTH position, the balance, the history and the
// user stream move together.
void UsdmFake::book_trade(UsdmFakeOrder& o, int64_t qty, int64_t price, bool maker,
                          UsdmFakeTrade* out) {
  const int64_t now = server_time_ms();
  UsdmFakeTrade t;
  t.id = next_trade_id_++;
  t.symbol = o.symbol;
  t.order_id = o.order_id;
  t.client_order_id = o.client_order_id;
  t.buyer = o.side == "BUY";
  t.maker = maker;
  t.price = price;
  t.qty = qty;
  t.time = now;
  int64_t rate = 0;
  fake_e8(maker ? options_.maker_fee_rate : options_.taker_fee_rate, rate);
  const int64_t notional = fake_mul(price, qty);
  t.commission = fake_mul(notional, rate);

  UsdmFakePosition* pos = nullptr;
  for (UsdmFakePosition& p : account_.positions) {
    if (p.symbol == o.symbol && p.position_side == "BOTH") pos = &p;
  }
  if (pos == nullptr) {
    UsdmFakePosition p;
    p.symbol = o.symbol;
    account_.positions.push_back(p);
    pos = &account_.positions.back();
  }
  int64_t amount = 0;
  int64_t entry = 0;
  fake_e8(pos->amount, amount);
  fake_e8(pos->entry_price, entry);
  const int64_t signed_qty = t.buyer ? qty : -qty;
  if (amount == 0 || (amount > 0) == (signed_qty > 0)) {
    const int64_t total = fake_abs(amount) + qty;
    entry = static_cast<int64_t>(
        (static_cast<__int128>(entry) * fake_abs(amount) + static_cast<__int128>(price) * qty) /
        total);
  } else {
    const int64_t closed = std::min(fake_abs(amount), qty);
    t.realized_pnl = fake_mul(amount > 0 ? price - entry : entry - price, closed);
    if (qty > fake_abs(amount)) entry = price;
  }
  amount += signed_qty;
  if (amount == 0) entry = 0;
  pos->amount = fake_text(amount, 8);
  pos->entry_price = fake_text(entry, 8);
  add_balance(t.realized_pnl - t.commission);

  o.executed_qty += qty;
  o.cum_quote += notional;
  o.status = o.executed_qty >= o.orig_qty ? "FILLED" : "PARTIALLY_FILLED";
  o.update_time = now;
  trades_.push_back(t);
  UsdmFakeIncome fee{next_tran_id_++, o.symbol, "COMMISSION", -t.commission,
                     account_.asset,  now,      t.id};
  income_.push_back(fee);
  if (t.realized_pnl != 0) {
    income_.push_back(UsdmFakeIncome{next_tran_id_++, o.symbol, "REALIZED_PNL", t.realized_pnl,
                                     account_.asset, now, t.id});
  }
  prune_history();
  order_update(o, "TRADE", &t);
  account_update("ORDER", o.symbol);
  if (out != nullptr) *out = t;
}

void UsdmFake::close_order(UsdmFakeOrder& o, const std::string& status) {
  o.status = status;
  o.update_time = server_time_ms();
  order_update(o, status, nullptr);
}

UsdmFakeOrder* UsdmFake::find_order(const Params& p, Err& err) {
  const std::string symbol = fake_str(p, "symbol");
  const std::string id = fake_str(p, "orderId");
  const std::string client = fake_str(p, "origClientOrderId");
  if (symbol.empty()) {
    err = {400, -1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."};
    return nullptr;
  }
  if (book_of(symbol) == nullptr) {
    err = {400, -1121, "Invalid symbol."};
    return nullptr;
  }
  if (id.empty() && client.empty()) {
    err = {400, -1102,
           "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!"};
    return nullptr;
  }
  UsdmFakeOrder* found = nullptr;
  if (!id.empty()) {
    const auto it = orders_.find(std::atoll(id.c_str()));
    if (it != orders_.end() && it->second.symbol == symbol) found = &it->second;
  } else {
    // The newest order of that client id: an open one first.
    for (auto& [oid, o] : orders_) {
      if (o.symbol == symbol && o.client_order_id == client && (found == nullptr || o.open())) {
        found = &o;
      }
    }
  }
  if (found == nullptr) err = {400, -2011, "Unknown order sent."};
  return found;
}

std::string UsdmFake::place_order(const Params& p, Err& err) {
  const std::string symbol = fake_str(p, "symbol");
  const std::string side = fake_str(p, "side");
  const std::string type = fake_str(p, "type");
  const std::string position_side = fake_str(p, "positionSide");
  std::string tif = fake_str(p, "timeInForce");
  Book* b = book_of(symbol);
  if (symbol.empty()) {
    err = {400, -1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."};
    return {};
  }
  if (b == nullptr) {
    err = {400, -1121, "Invalid symbol."};
    return {};
  }
  if (side != "BUY" && side != "SELL") {
    err = {400, -1117, "Invalid side."};
    return {};
  }
  if (type != "LIMIT" && type != "MARKET") {
    err = {400, -1116, "Invalid orderType."};
    return {};
  }
  if (account_.dual_side_position ? (position_side != "LONG" && position_side != "SHORT")
                                  : (!position_side.empty() && position_side != "BOTH")) {
    err = {400, -4061, "Order's position side does not match user's setting."};
    return {};
  }
  int64_t qty = 0;
  if (!fake_e8(fake_str(p, "quantity"), qty) || qty <= 0) {
    err = {400, -4003, "Quantity less than or equal to zero."};
    return {};
  }
  const int64_t step = fake_unit_e8(b->step);
  const int64_t tick = fake_unit_e8(b->tick);
  if (qty % step != 0) {
    err = {400, -1111, "Precision is over the maximum defined for this asset."};
    return {};
  }
  const int64_t best_bid = b->bids.empty() ? 0 : b->bids.begin()->first * tick;
  const int64_t best_ask = b->asks.empty() ? 0 : b->asks.begin()->first * tick;
  int64_t price = 0;
  if (type == "LIMIT") {
    if (tif.empty()) {
      err = {400, -1102,
             "Mandatory parameter 'timeInForce' was not sent, was empty/null, or malformed."};
      return {};
    }
    if (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "GTX") {
      err = {400, -1115, "Invalid timeInForce."};
      return {};
    }
    if (!fake_e8(fake_str(p, "price"), price) || price <= 0) {
      err = {400, -4001, "Price less than 0."};
      return {};
    }
    if (price % tick != 0) {
      err = {400, -4014, "Price not increased by tick size."};
      return {};
    }
  } else {
    tif = "GTC";
    price = side == "BUY" ? best_ask : best_bid;
  }
  const bool reduce_only = fake_str(p, "reduceOnly") == "true";
  int64_t position = 0;
  for (const UsdmFakePosition& pos : account_.positions) {
    int64_t a = 0;
    if (pos.symbol == symbol && pos.position_side == "BOTH" && fake_e8(pos.amount, a)) {
      position = a;
    }
  }
  if (reduce_only && (position == 0 || (position > 0) == (side == "BUY"))) {
    err = {400, -2022, "ReduceOnly Order is rejected."};
    return {};
  }
  int64_t min_notional = 0;
  fake_e8(b->sym.min_notional, min_notional);
  if (!reduce_only && fake_mul(price, qty) < min_notional) {
    err = {400, -4164,
           "Order's notional must be no smaller than " + b->sym.min_notional +
               " (unless you choose reduce only)."};
    return {};
  }
  std::string client = fake_str(p, "newClientOrderId");
  if (client.empty()) client = "x-fake" + std::to_string(next_order_id_);
  for (const auto& [id, o] : orders_) {
    if (o.open() && o.symbol == symbol && o.client_order_id == client) {
      err = {400, -4116, "ClientOrderId is duplicated."};
      return {};
    }
  }
  const bool crosses =
      side == "BUY" ? best_ask > 0 && price >= best_ask : best_bid > 0 && price <= best_bid;
  if (tif == "GTX" && crosses) {
    err = {400, -5022,
           "Due to the order could not be executed as maker, the Post Only order will be "
           "rejected. The order will not be recorded in the order history"};
    return {};
  }
  const int64_t now = server_time_ms();
  UsdmFakeOrder o;
  o.order_id = next_order_id_++;
  o.symbol = symbol;
  o.client_order_id = client;
  o.side = side;
  o.type = type;
  o.time_in_force = tif;
  o.price = type == "MARKET" ? 0 : price;
  o.orig_qty = qty;
  o.status = "NEW";
  o.reduce_only = reduce_only;
  o.time = now;
  o.update_time = now;
  UsdmFakeOrder& stored = orders_[o.order_id] = o;
  order_update(stored, "NEW", nullptr);
  // ACK answers the order as accepted; RESULT (the default) as it stands after any
  // immediate execution.
  const std::string accepted = order_json(stored);
  const bool takes = type == "MARKET" || tif == "IOC" || tif == "FOK";
  if (takes) {
    if (crosses || type == "MARKET") {
      book_trade(stored, qty, side == "BUY" ? best_ask : best_bid, false, nullptr);
    } else {
      close_order(stored, "EXPIRED");
    }
  }
  return fake_str(p, "newOrderRespType") == "ACK" ? accepted : order_json(stored);
}

std::string UsdmFake::cancel_order(const Params& p, Err& err) {
  UsdmFakeOrder* o = find_order(p, err);
  if (o == nullptr) return {};
  if (!o->open()) {
    err = {400, -2011, "Unknown order sent."};
    return {};
  }
  close_order(*o, "CANCELED");
  return order_json(*o);
}

// Price and quantity of an open limit order change in place; orderId and clientOrderId
// stay.
std::string UsdmFake::modify_order(const Params& p, Err& err) {
  UsdmFakeOrder* o = find_order(p, err);
  if (o == nullptr) return {};
  if (!o->open()) {
    err = {400, -2013, "Order does not exist."};
    return {};
  }
  const std::string side = fake_str(p, "side");
  if (side != o->side) {
    err = {400, -1117, "Invalid side."};
    return {};
  }
  int64_t qty = 0;
  int64_t price = 0;
  if (!fake_e8(fake_str(p, "quantity"), qty) || qty <= 0) {
    err = {400, -4003, "Quantity less than or equal to zero."};
    return {};
  }
  if (!fake_e8(fake_str(p, "price"), price) || price <= 0) {
    err = {400, -4001, "Price less than 0."};
    return {};
  }
  const Book* b = book_of(o->symbol);
  const int64_t tick = fake_unit_e8(b->tick);
  const int64_t best_bid = b->bids.empty() ? 0 : b->bids.begin()->first * tick;
  const int64_t best_ask = b->asks.empty() ? 0 : b->asks.begin()->first * tick;
  const bool crosses =
      o->side == "BUY" ? best_ask > 0 && price >= best_ask : best_bid > 0 && price <= best_bid;
  // As published: a post-only order the new price would execute, and a partly filled one
  // cut to its executed quantity or below, are cancelled by the amendment.
  if (o->time_in_force == "GTX" && crosses) {
    close_order(*o, "EXPIRED");
    return order_json(*o);
  }
  if (o->executed_qty > 0 && qty <= o->executed_qty) {
    close_order(*o, "CANCELED");
    return order_json(*o);
  }
  o->price = price;
  o->orig_qty = qty;
  o->update_time = server_time_ms();
  order_update(*o, "AMENDMENT", nullptr);
  return order_json(*o);
}

std::string UsdmFake::query_order(const Params& p, Err& err) const {
  UsdmFakeOrder* o = const_cast<UsdmFake*>(this)->find_order(p, err);
  return o == nullptr ? std::string() : order_json(*o);
}

std::string UsdmFake::cancel_all_orders(const std::string& symbol, Err& err) {
  if (symbol.empty()) {
    err = {400, -1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."};
    return {};
  }
  if (book_of(symbol) == nullptr) {
    err = {400, -1121, "Invalid symbol."};
    return {};
  }
  for (auto& [id, o] : orders_) {
    if (o.symbol == symbol && o.open()) close_order(o, "CANCELED");
  }
  return "{\"code\":200,\"msg\":\"The operation of cancel all open order is done.\"}";
}

std::string UsdmFake::countdown(const Params& p, Err& err) {
  const std::string symbol = fake_str(p, "symbol");
  const std::string* ms = fake_get(p, "countdownTime");
  if (symbol.empty() || ms == nullptr || ms->empty()) {
    err = {400, -1102, "Mandatory parameter was not sent, was empty/null, or malformed."};
    return {};
  }
  if (book_of(symbol) == nullptr) {
    err = {400, -1121, "Invalid symbol."};
    return {};
  }
  const int64_t window = std::atoll(ms->c_str());
  if (window < 0) {
    err = {400, -1100, "Illegal characters found in parameter 'countdownTime'."};
    return {};
  }
  if (window == 0) {
    countdown_deadline_.erase(symbol);
  } else {
    countdown_deadline_[symbol] = server_time_ms() + window;
  }
  return "{\"symbol\":" + usdm_quoted(symbol) + ",\"countdownTime\":" + usdm_quoted(*ms) + "}";
}

// Rows by id; fromId from that id on, else a window of at most 7 days (startTime on, or the
// last 7 days), the oldest `limit` of it.
std::string UsdmFake::user_trades(const Params& p, Err& err) const {
  const std::string symbol = fake_str(p, "symbol");
  if (symbol.empty()) {
    err = {400, -1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."};
    return {};
  }
  const std::string from_id = fake_str(p, "fromId");
  const std::string start_text = fake_str(p, "startTime");
  const std::string end_text = fake_str(p, "endTime");
  if (!from_id.empty() && (!start_text.empty() || !end_text.empty())) {
    err = {400, -1128, "Combination of optional parameters invalid."};
    return {};
  }
  int limit = fake_str(p, "limit").empty() ? 500 : std::atoi(fake_str(p, "limit").c_str());
  if (limit <= 0 || limit > 1000) limit = limit <= 0 ? 500 : 1000;
  const int64_t now = server_time_ms();
  int64_t start = start_text.empty() ? 0 : std::atoll(start_text.c_str());
  int64_t end = end_text.empty() ? 0 : std::atoll(end_text.c_str());
  if (start > 0 && end > 0 && end - start > kSevenDaysMs) {
    err = {400, -4166, "The time between startTime and endTime cannot be longer than 7 days."};
    return {};
  }
  if (from_id.empty()) {
    if (start == 0 && end == 0) {
      end = now;
      start = now - kSevenDaysMs;
    } else if (start == 0) {
      start = end - kSevenDaysMs;
    } else if (end == 0) {
      end = start + kSevenDaysMs;
    }
  }
  const int64_t first = from_id.empty() ? 0 : std::atoll(from_id.c_str());
  std::vector<const UsdmFakeTrade*> rows;
  for (const UsdmFakeTrade& t : trades_) {
    if (t.symbol != symbol) continue;
    if (!from_id.empty() ? t.id < first : (t.time < start || t.time > end)) continue;
    rows.push_back(&t);
  }
  // Without fromId nor startTime the newest rows answer; otherwise the oldest.
  std::size_t begin = 0;
  if (from_id.empty() && start_text.empty() && rows.size() > static_cast<std::size_t>(limit)) {
    begin = rows.size() - static_cast<std::size_t>(limit);
  }
  const Book* b = book_of(symbol);
  const int pd = b != nullptr ? b->tick.decimals : 8;
  const int qd = b != nullptr ? b->step.decimals : 8;
  std::string s = "[";
  for (std::size_t i = begin; i < rows.size() && i < begin + static_cast<std::size_t>(limit); ++i) {
    const UsdmFakeTrade& t = *rows[i];
    s += std::string(i > begin ? "," : "") + "{\"buyer\":" + (t.buyer ? "true" : "false") +
         ",\"commission\":" + usdm_quoted(fake_text(t.commission, 8)) +
         ",\"commissionAsset\":" + usdm_quoted(account_.asset) + ",\"id\":" + std::to_string(t.id) +
         ",\"maker\":" + (t.maker ? "true" : "false") +
         ",\"orderId\":" + std::to_string(t.order_id) +
         ",\"price\":" + usdm_quoted(fake_text(t.price, pd)) +
         ",\"qty\":" + usdm_quoted(fake_text(t.qty, qd)) +
         ",\"quoteQty\":" + usdm_quoted(fake_text(fake_mul(t.price, t.qty), 8)) +
         ",\"realizedPnl\":" + usdm_quoted(fake_text(t.realized_pnl, 8)) +
         ",\"side\":" + (t.buyer ? "\"BUY\"" : "\"SELL\"") +
         ",\"positionSide\":\"BOTH\",\"symbol\":" + usdm_quoted(t.symbol) +
         ",\"time\":" + std::to_string(t.time) + "}";
  }
  return s + "]";
}

std::string UsdmFake::income_history(const Params& p, Err& err) const {
  const std::string symbol = fake_str(p, "symbol");
  const std::string type = fake_str(p, "incomeType");
  const std::string start_text = fake_str(p, "startTime");
  const std::string end_text = fake_str(p, "endTime");
  int limit = fake_str(p, "limit").empty() ? 100 : std::atoi(fake_str(p, "limit").c_str());
  if (limit <= 0 || limit > 1000) limit = limit <= 0 ? 100 : 1000;
  const int64_t now = server_time_ms();
  int64_t start = start_text.empty() ? 0 : std::atoll(start_text.c_str());
  int64_t end = end_text.empty() ? now : std::atoll(end_text.c_str());
  if (start_text.empty() && end_text.empty()) start = now - kSevenDaysMs;
  if (start > end) {
    err = {400, -1128, "Combination of optional parameters invalid."};
    return {};
  }
  std::string s = "[";
  int n = 0;
  for (const UsdmFakeIncome& r : income_) {
    if (n == limit) break;
    if (!symbol.empty() && r.symbol != symbol) continue;
    if (!type.empty() && r.income_type != type) continue;
    if (r.time < start || r.time > end) continue;
    s += std::string(n++ ? "," : "") + "{\"symbol\":" + usdm_quoted(r.symbol) +
         ",\"incomeType\":" + usdm_quoted(r.income_type) +
         ",\"income\":" + usdm_quoted(fake_text(r.income, 8)) + ",\"asset\":" + usdm_quoted(r.asset) +
         ",\"info\":" + usdm_quoted(r.income_type) + ",\"time\":" + std::to_string(r.time) +
         ",\"tranId\":" + std::to_string(r.tran_id) +
         ",\"tradeId\":" + usdm_quoted(r.trade_id > 0 ? std::to_string(r.trade_id) : std::string()) +
         "}";
  }
  return s + "]";
}

std::string UsdmFake::open_orders_json(const std::string& symbol, int synthetic) const {
  const int64_t now = server_time_ms();
  std::string s = "[";
  bool comma = false;
  const std::string sym = symbol.empty() && !books_.empty() ? books_.front()->sym.symbol : symbol;
  for (int i = 0; i < synthetic; ++i) {
    s += std::string(comma ? "," : "") + "{\"avgPrice\":\"0\",\"clientOrderId\":\"fake-" +
         std::to_string(i + 1) +
         "\",\"cumQuote\":\"0\",\"executedQty\":\"0\",\"orderId\":" + std::to_string(i + 1) +
         ",\"origQty\":\"0.001\",\"origType\":\"LIMIT\",\"price\":"
         "\"1000.00\",\"reduceOnly\":false,\"side\":\"BUY\",\"positionSide\":\"BOTH\","
         "\"status\":\"NEW\",\"stopPrice\":\"0\",\"closePosition\":false,\"symbol\":" +
         usdm_quoted(sym) + ",\"time\":" + std::to_string(now) +
         ",\"timeInForce\":\"GTC\",\"type\":\"LIMIT\",\"updateTime\":" + std::to_string(now) +
         ",\"workingType\":\"CONTRACT_PRICE\",\"priceProtect\":false,\"priceMatch\":\"NONE\","
         "\"selfTradePreventionMode\":\"NONE\",\"goodTillDate\":0}";
    comma = true;
  }
  for (const auto& [id, o] : orders_) {
    if (!o.open() || (!symbol.empty() && o.symbol != symbol)) continue;
    s += std::string(comma ? "," : "") + order_json(o);
    comma = true;
  }
  return s + "]";
}

FakeReply UsdmFake::handle_trading(const FakeRequest& request, const std::string& method,
                                   const std::string& path, const Params& params) {
  (void)request;
  Err err;
  std::string body;
  const bool order_path = path == "/fapi/v1/order";
  if (order_path && method == "POST") {
    body = place_order(params, err);
  } else if (order_path && method == "DELETE") {
    body = cancel_order(params, err);
  } else if (order_path && method == "PUT") {
    body = modify_order(params, err);
  } else if (order_path && method == "GET") {
    body = query_order(params, err);
  } else if (path == "/fapi/v1/allOpenOrders" && method == "DELETE") {
    body = cancel_all_orders(fake_str(params, "symbol"), err);
  } else if (path == "/fapi/v1/countdownCancelAll" && method == "POST") {
    body = countdown(params, err);
  } else if (path == "/fapi/v1/userTrades" && method == "GET") {
    body = user_trades(params, err);
  } else if (path == "/fapi/v1/income" && method == "GET") {
    body = income_history(params, err);
  } else {
    err = {405, -1000, "Method not allowed."};
  }
  if (err.status != 0) return error_reply(err.status, err.code, err.msg);
  return fake_json_reply(std::move(body));
}

void UsdmFake::log_call(std::string method, std::string path, const Params& params, int status) {
  calls_.add(FakeCall{std::move(method), std::move(path), params_text(params), status});
}

std::string UsdmFake::api_reply(const std::string& id, int status, const std::string& result,
                                const Err& err, bool order) {
  const int64_t minute = server_time_ms() / 60'000;
  if (minute != weight_minute_) {
    weight_minute_ = minute;
    weight_used_ = 0;
  }
  if (minute != orders_minute_) {
    orders_minute_ = minute;
    orders_used_ = 0;
  }
  weight_used_ += order ? 0 : 1;
  orders_used_ += order ? 1 : 0;
  std::string s = "{\"id\":" + (id.empty() ? std::string("null") : usdm_quoted(id)) +
                  ",\"status\":" + std::to_string(status);
  if (err.status != 0) {
    s += ",\"error\":{\"code\":" + std::to_string(err.code) + ",\"msg\":" + usdm_quoted(err.msg) +
         "}";
  } else {
    s += ",\"result\":" + result;
  }
  return s + ",\"rateLimits\":" + rate_limits_json(weight_used_, orders_used_, order) + "}";
}

std::string UsdmFake::handle_api_text(std::size_t conn, const std::string& text) {
  ApiRequest r;
  ApiConn& c = api_conns_[conn];
  if (!FlatJson(text).request(r) || !r.has_id || r.method.empty()) {
    log_call("WS", r.method.empty() ? "?" : r.method, r.params, 400);
    return api_reply(r.id, 400, {}, Err{400, -1000, "Malformed request."}, false);
  }
  Err err;
  std::string result;
  const bool order = r.method == "order.place" || r.method == "order.modify";
  if (r.method == "session.logon") {
    check_signed_params(r.params, true, err);
    if (err.status == 0) {
      std::string sig = fake_str(r.params, "signature");
      if (sig.size() == 64 &&
          std::all_of(sig.begin(), sig.end(), [](char ch) { return std::isxdigit(ch); })) {
        err = {400, -4056,
               "HMAC_SHA256 API key is not supported. Only Ed25519 keys are supported."};
      }
    }
    if (err.status == 0) {
      c.logged_on = true;
      const int64_t now = server_time_ms();
      result = "{\"apiKey\":" + usdm_quoted(options_.api_key) +
               ",\"authorizedSince\":" + std::to_string(now) +
               ",\"connectedSince\":" + std::to_string(now) +
               ",\"returnRateLimits\":true,\"serverTime\":" + std::to_string(now) + "}";
    }
  } else if (r.method == "order.place" || r.method == "order.cancel" ||
             r.method == "order.modify" || r.method == "order.status") {
    check_signed_params(r.params, !c.logged_on, err);
    if (err.status == 0) {
      if (r.method == "order.place") {
        result = place_order(r.params, err);
      } else if (r.method == "order.cancel") {
        result = cancel_order(r.params, err);
      } else if (r.method == "order.modify") {
        result = modify_order(r.params, err);
      } else {
        result = query_order(r.params, err);
      }
    }
  } else {
    err = {400, -1000, "Unknown method."};
  }
  const int status = err.status != 0 ? err.status : 200;
  log_call("WS", r.method, r.params, status);
  return api_reply(r.id, status, result, err, order);
}

UsdmFakeTrade UsdmFake::fill(const std::string& symbol, const std::string& qty) {
  std::lock_guard lock(mu_);
  UsdmFakeOrder* best = nullptr;
  int64_t best_gap = 0;
  for (auto& [id, o] : orders_) {
    if (!o.open() || o.type != "LIMIT" || (!symbol.empty() && o.symbol != symbol)) continue;
    const Book* b = book_of(o.symbol);
    const int64_t mid = b->mid * fake_unit_e8(b->tick);
    // The distance from the mid relative to the mid, in 1e-8, comparable across symbols.
    const auto gap = static_cast<int64_t>(static_cast<__int128>(fake_abs(mid - o.price)) * kE8 /
                                          std::max<int64_t>(mid, 1));
    if (best == nullptr || gap < best_gap) {
      best = &o;
      best_gap = gap;
    }
  }
  UsdmFakeTrade t;
  if (best == nullptr) return t;
  int64_t q = best->orig_qty - best->executed_qty;
  int64_t want = 0;
  if (!qty.empty() && fake_e8(qty, want) && want > 0 && want < q) q = want;
  book_trade(*best, q, best->price, true, &t);
  return t;
}

UsdmFakeIncome UsdmFake::pay_funding(const std::string& symbol, const std::string& amount) {
  std::lock_guard lock(mu_);
  UsdmFakeIncome r;
  if (book_of(symbol) == nullptr || !fake_e8(amount, r.income)) return r;
  r.tran_id = next_tran_id_++;
  r.symbol = symbol;
  r.income_type = "FUNDING_FEE";
  r.asset = account_.asset;
  r.time = server_time_ms();
  income_.push_back(r);
  prune_history();
  add_balance(r.income);
  account_update("FUNDING_FEE", symbol);
  return r;
}

std::vector<UsdmFakeOrder> UsdmFake::open_orders(const std::string& symbol) const {
  return locked_values(orders_, [&](const UsdmFakeOrder& o) {
    return o.open() && (symbol.empty() || o.symbol == symbol);
  });
}

std::vector<UsdmFakeTrade> UsdmFake::trades() const { return locked(trades_); }

std::vector<UsdmFakeIncome> UsdmFake::income() const { return locked(income_); }

std::string UsdmFake::listen_key() const { return locked(listen_key_); }

std::size_t UsdmFake::countdown_lapses(const std::string& symbol) const {
  return locked_at(countdown_lapses_, symbol);
}

std::size_t UsdmFake::armed_countdowns() const {
  std::lock_guard lock(mu_);
  return countdown_deadline_.size();
}

std::size_t UsdmFake::logged_on_sessions() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [conn, c] : api_conns_) n += c.logged_on && servers_.ws().open(conn) ? 1 : 0;
  return n;
}

void UsdmFake::drop_user_stream(bool block) {
  if (block) user_blocked_.store(true);
  end_links(false, [this](std::size_t i) { return is_user_target(servers_.ws().target(i)); });
}

void UsdmFake::drop_order_api(bool block) {
  if (block) api_blocked_.store(true);
  end_links(false, [this](std::size_t i) { return is_api_target(servers_.ws().target(i)); });
}

void UsdmFake::unblock_private() {
  user_blocked_.store(false);
  api_blocked_.store(false);
}

void UsdmFake::expire_listen_key() {
  std::lock_guard lock(mu_);
  if (listen_key_.empty()) return;
  send_user("{\"e\":\"listenKeyExpired\",\"E\":" + std::to_string(server_time_ms()) +
            ",\"listenKey\":" + usdm_quoted(listen_key_) + "}");
  listen_key_.clear();
}

// Runs on the WsPeer's thread under its lock: reads only atomics.
std::string UsdmFake::custom_upgrade(const std::string& request, const std::string& accept) const {
  const std::string target = upgrade_target(request);
  if ((is_user_target(target) && user_blocked_.load()) ||
      (is_api_target(target) && api_blocked_.load())) {
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return upgrade_accepted(accept);
}

void UsdmFake::service_once() {
  const std::size_t n = servers_.ws().connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!servers_.ws().upgraded(i) || !is_api_target(servers_.ws().target(i))) continue;
    const std::size_t texts = servers_.ws().count(i, 1);
    {
      std::lock_guard lock(mu_);
      if (api_conns_[i].texts_seen == texts) continue;
    }
    const std::vector<WsDecodedFrame> frames = servers_.ws().frames(i);
    std::lock_guard lock(mu_);
    ApiConn& c = api_conns_[i];
    for (; c.next_frame < frames.size(); ++c.next_frame) {
      const WsDecodedFrame& f = frames[c.next_frame];
      if (f.opcode != 1) continue;
      ++c.texts_seen;
      // A request that arrived is carried out even when its link has gone since.
      const std::string reply = handle_api_text(i, f.payload);
      if (servers_.ws().open(i)) servers_.ws().send(i, ws_text(reply));
    }
  }
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  for (auto it = countdown_deadline_.begin(); it != countdown_deadline_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    for (auto& [id, o] : orders_) {
      if (o.symbol == it->first && o.open()) close_order(o, "CANCELED");
    }
    ++countdown_lapses_[it->first];
    it = countdown_deadline_.erase(it);
  }
}

}  // namespace quovix::test
