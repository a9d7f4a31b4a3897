#include "support/gate_fake.hpp"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "support/ws_test_frames.hpp"

namespace quovix::test {

namespace {

constexpr std::string_view kGtWsPath = "/v4/ws/usdt";
constexpr std::string_view kGtPrefix = "/api/v4/futures/usdt";
constexpr int64_t kGtSignWindowS = 60;  // Gate refuses a Timestamp further off than this

std::string gt_sha512_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512(), nullptr);
  return fake_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string gt_q(const std::string& s) { return json_quoted(s); }

// Gate's times: whole seconds beside milliseconds, and seconds with three decimals in REST.
std::string gt_seconds3(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

std::string gt_envelope_head(int64_t now_ms) {
  return "{\"time\":" + std::to_string(now_ms / 1000) + ",\"time_ms\":" + std::to_string(now_ms);
}

FakeReply gt_not_found(const std::string& what) {
  return GateFake::error_reply(404, "NOT_FOUND", what + " not found");
}

}  // namespace

struct GateFake::Book {
  GateFakeContract contract;
  FakeBook book;
  uint64_t u = 0;
  bool gap = false;  // armed fault, one message
  bool changed = false;
  FakeBook::Changes bid_delta, ask_delta;  // this step's changes
  bool traded = false;                     // this step has a trade
  bool trade_sell = false;
  int64_t trade_price = 0;  // ticks
  uint64_t trade_id = 0;
};

struct GateFake::Sub {
  enum class Kind : uint8_t { Obu, BookTicker, Trades, Tickers };
  std::string channel;
  std::string payload;
  Kind kind = Kind::Obu;
  Book* book = nullptr;
  bool size_decimal = false;
  uint64_t last_u = 0;  // obu: the "u" this subscription was sent last
};

struct GateFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  bool size_decimal = false;
  std::vector<Sub> subs;
  std::size_t pings = 0;
};

std::vector<GateFakeContract> gate_fake_contracts() {
  GateFakeContract btc;
  btc.name = "BTC_USDT";
  GateFakeContract eth;
  eth.name = "ETH_USDT";
  eth.quanto_multiplier = "0.01";
  eth.order_price_round = "0.01";
  eth.leverage_max = "75";
  eth.mid = "3500";
  return {btc, eth};
}

GateFake::GateFake(GateFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.contracts.empty()) options_.contracts = gate_fake_contracts();
  for (const GateFakeContract& c : options_.contracts) {
    auto b = std::make_unique<Book>();
    b->contract = c;
    b->book.seed(c.order_price_round, "1", fake_ticks(c.mid, c.order_price_round), options_.levels);
    b->u = options_.first_update_id + uint64_t(books_.size()) * 1'000'000;
    books_.push_back(std::move(b));
  }
  start_threads(options_.pump_interval_ms);
}

GateFake::~GateFake() { servers_.stop(); }

std::string GateFake::rest_url() const { return servers_.http().url(); }

std::string GateFake::ws_url() const { return servers_.ws().url(kGtWsPath); }

GateFake::Book* GateFake::book_of(const std::string& name) const {
  for (const auto& b : books_) {
    if (b->contract.name == name) return b.get();
  }
  return nullptr;
}

// ---- market data ------------------------------------------------------------------------

namespace {

std::string gt_size(bool decimal, const FakeBook& book, int64_t steps) {
  const std::string text = book.qty(steps < 0 ? -steps : steps);
  const std::string signed_text = steps < 0 ? "-" + text : text;
  return decimal ? gt_q(signed_text) : signed_text;
}

template <class Levels>
std::string gt_levels(bool decimal, const FakeBook& book, const Levels& levels) {
  std::string s = "[";
  for (const auto& [p, q] : levels) {
    if (s.size() > 1) s.push_back(',');
    s += "[" + gt_q(book.price(p)) + "," + gt_size(decimal, book, q) + "]";
  }
  return s + "]";
}

std::string gt_push(const std::string& channel, const std::string& result, int64_t now) {
  return ws_text(gt_envelope_head(now) + ",\"channel\":" + gt_q(channel) +
                 ",\"event\":\"update\",\"result\":" + result + "}");
}

}  // namespace

// A full snapshot of the book, or this step's changed levels; an armed gap lands on the
// first update.
std::string GateFake::obu_push(Sub& s, bool full, int64_t now) {
  Book& b = *s.book;
  std::string r = "{\"t\":" + std::to_string(now);
  if (full) {
    r += ",\"full\":true";
  } else {
    uint64_t first = s.last_u + 1;
    if (b.gap) {
      b.gap = false;
      ++first;  // an id this subscription never saw: a step moves "u" by two at least
      gaps_sent_.fetch_add(1);
    }
    r += ",\"U\":" + std::to_string(first);
  }
  r += ",\"s\":" + gt_q(s.payload) + ",\"u\":" + std::to_string(b.u);
  if (full) {
    r += ",\"b\":" + gt_levels(s.size_decimal, b.book, b.book.bids) +
         ",\"a\":" + gt_levels(s.size_decimal, b.book, b.book.asks) + "}";
    snapshots_sent_.fetch_add(1);
  } else {
    r += ",\"b\":" + gt_levels(s.size_decimal, b.book, b.bid_delta) +
         ",\"a\":" + gt_levels(s.size_decimal, b.book, b.ask_delta) + "}";
    updates_sent_.fetch_add(1);
  }
  s.last_u = b.u;
  return gt_push("futures.obu", r, now);
}

std::string GateFake::book_ticker_push(const Conn& c, const Book& b, int64_t now) {
  const FakeBook& k = b.book;
  const auto bid = k.bids.begin();
  const auto ask = k.asks.begin();
  book_tickers_sent_.fetch_add(1);
  return gt_push("futures.book_ticker",
                 "{\"t\":" + std::to_string(now) + ",\"u\":" + std::to_string(b.u) +
                     ",\"s\":" + gt_q(b.contract.name) + ",\"b\":" + gt_q(k.price(bid->first)) +
                     ",\"B\":" + gt_size(c.size_decimal, k, bid->second) +
                     ",\"a\":" + gt_q(k.price(ask->first)) +
                     ",\"A\":" + gt_size(c.size_decimal, k, ask->second) + "}",
                 now);
}

// This step's trade: one contract at the touch, a negative size when the taker sold.
std::string GateFake::trade_push(const Conn& c, const Book& b, int64_t now) {
  const int64_t t = now - 1;
  trades_sent_.fetch_add(1);
  return gt_push("futures.trades",
                 "[{\"size\":" + gt_size(c.size_decimal, b.book, b.trade_sell ? -1 : 1) +
                     ",\"id\":" + std::to_string(b.trade_id) + ",\"create_time\":" +
                     std::to_string(t / 1000) + ",\"create_time_ms\":" + std::to_string(t) +
                     ",\"price\":" + gt_q(b.book.price(b.trade_price)) +
                     ",\"contract\":" + gt_q(b.contract.name) + ",\"is_internal\":false}]",
                 now);
}

// Mark at the mid, index 0.1% below it; the funding rate of the contract.
std::string GateFake::ticker_push(const Book& b, int64_t now) {
  const FakeBook& k = b.book;
  const int64_t tick = fake_unit_e8(k.tick);
  const int64_t mark = k.mid * tick;
  const int64_t index = mark - mark / 1000;
  tickers_sent_.fetch_add(1);
  return gt_push(
      "futures.tickers",
      "[{\"contract\":" + gt_q(b.contract.name) +
          ",\"last\":" + gt_q(k.price(k.bids.begin()->first)) +
          ",\"change_percentage\":\"-0.35\",\"funding_rate\":" + gt_q(b.contract.funding_rate) +
          ",\"funding_rate_indicative\":" + gt_q(b.contract.funding_rate) + ",\"mark_price\":" +
          gt_q(fake_text(mark, 8)) + ",\"index_price\":" + gt_q(fake_text(index, 8)) +
          ",\"total_size\":\"1250000\",\"volume_24h\":\"310000\"" + ",\"low_24h\":" +
          gt_q(k.price(k.mid - 400)) + ",\"high_24h\":" + gt_q(k.price(k.mid + 400)) + "}]",
      now);
}

std::size_t GateFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  ++steps_;
  const bool tickers = due(options_.ticker_every);
  const bool trades = due(options_.trade_every);
  for (auto& bp : books_) {
    Book& b = *bp;
    b.changed = b.book.redraw(rng_, options_.levels, b.bid_delta, b.ask_delta);
    if (b.changed) b.u += std::max<uint64_t>(2, b.bid_delta.size() + b.ask_delta.size());
    b.traded = trades;
    if (trades) {
      b.trade_id = ++trade_id_;
      b.trade_sell = b.trade_id % 2 == 0;  // a taker selling hits the bid
      b.trade_price = b.trade_sell ? b.book.bids.begin()->first : b.book.asks.begin()->first;
    }
  }
  std::size_t updates = 0;
  send_subs(conns_, [&](const Conn& c, Sub& s, std::string& bytes) {
    switch (s.kind) {
      case Sub::Kind::Obu:
        if (s.book->changed) {
          bytes += obu_push(s, false, now);
          ++updates;
        }
        break;
      case Sub::Kind::BookTicker:
        if (s.book->changed) bytes += book_ticker_push(c, *s.book, now);
        break;
      case Sub::Kind::Trades:
        if (s.book->traded) bytes += trade_push(c, *s.book, now);
        break;
      case Sub::Kind::Tickers:
        if (tickers) bytes += ticker_push(*s.book, now);
        break;
    }
  });
  return updates;
}

void GateFake::drop_streams(bool with_reset) { end_links(with_reset); }

bool GateFake::update_gap(const std::string& contract) {
  return arm([&] { return book_of(contract); }, &Book::gap);
}

void GateFake::fail_subscribe(const std::string& channel, int code, int n) {
  std::lock_guard lock(mu_);
  sub_faults_.push_back({channel, code, n});
}

void GateFake::set_dual_mode(bool on) {
  std::lock_guard lock(mu_);
  options_.dual_mode = on;
}

uint64_t GateFake::update_id(const std::string& contract) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(contract);
  return b == nullptr ? 0 : b->u;
}

// ---- the stream's requests --------------------------------------------------------------

std::string GateFake::answer(Conn& c, const std::string& text, FakeCall& call) {
  const int64_t now = server_time_ms();
  call.method = "WS";
  call.path = "?";
  std::string channel, event, id_member, payload_json = "[]";
  std::vector<std::string> payload;
  const auto refuse = [&](int code, const std::string& message) {
    call.status = code;
    refusals_sent_.fetch_add(1);
    return ws_text(gt_envelope_head(now) + id_member + ",\"channel\":" + gt_q(channel) +
                   ",\"event\":" + gt_q(event) + ",\"payload\":" + payload_json +
                   ",\"error\":{\"code\":" + std::to_string(code) +
                   ",\"message\":" + gt_q(message) + "},\"result\":{\"status\":\"failed\"}}");
  };
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return refuse(1, "invalid request body format");
  }
  simdjson::dom::element id;
  if (root["id"].get(id) == simdjson::SUCCESS) id_member = ",\"id\":" + simdjson::to_string(id);
  std::string_view sv;
  if (root["channel"].get_string().get(sv) != simdjson::SUCCESS) {
    return refuse(1, "invalid request body format: channel");
  }
  channel = sv;
  call.path = channel;
  if (root["event"].get_string().get(sv) == simdjson::SUCCESS) event = sv;
  int64_t time_s = 0;
  const bool has_time = root["time"].get_int64().get(time_s) == simdjson::SUCCESS;
  simdjson::dom::array list;
  if (root["payload"].get_array().get(list) == simdjson::SUCCESS) {
    for (const simdjson::dom::element e : list) {
      if (e.get_string().get(sv) != simdjson::SUCCESS) {
        return refuse(1, "invalid request body format: payload");
      }
      payload.emplace_back(sv);
    }
    payload_json = simdjson::to_string(root["payload"]);
  }
  std::string joined;
  for (const std::string& p : payload) joined += (joined.empty() ? "" : ",") + p;
  call.params = "event=" + event + "&payload=" + joined +
                "&time=" + (has_time ? std::to_string(time_s) : std::string("-"));

  if (channel == "futures.ping") {
    ++c.pings;
    pongs_sent_.fetch_add(1);
    return ws_text(gt_envelope_head(now) + id_member +
                   ",\"channel\":\"futures.pong\",\"event\":\"\",\"result\":null}");
  }
  if (!has_time) return refuse(1, "invalid request body format: time");
  static const std::map<std::string, Sub::Kind> kChannels = {
      {"futures.obu", Sub::Kind::Obu},
      {"futures.book_ticker", Sub::Kind::BookTicker},
      {"futures.trades", Sub::Kind::Trades},
      {"futures.tickers", Sub::Kind::Tickers}};
  const auto kind = kChannels.find(channel);
  if (kind == kChannels.end()) return refuse(2, "unknown channel " + channel);
  if (event != "subscribe" && event != "unsubscribe") return refuse(1, "unknown event " + event);
  if (payload.empty()) return refuse(2, "payload is empty");
  std::vector<Book*> books;
  for (const std::string& p : payload) {
    std::string name = p;
    if (kind->second == Sub::Kind::Obu) {
      // "ob.<contract>.<level>", the level one Gate serves.
      const std::size_t last = p.rfind('.');
      const std::string level = last == std::string::npos ? "" : p.substr(last + 1);
      if (!p.starts_with("ob.") || last <= 3 || (level != "50" && level != "400")) {
        return refuse(2, "invalid payload " + p);
      }
      name = p.substr(3, last - 3);
    }
    Book* b = book_of(name);
    if (b == nullptr) return refuse(2, "unknown contract " + name);
    books.push_back(b);
  }
  if (event == "subscribe") {
    for (auto f = sub_faults_.begin(); f != sub_faults_.end(); ++f) {
      if (f->channel != channel) continue;
      const int code = f->code;
      if (--f->remaining <= 0) sub_faults_.erase(f);
      return refuse(code, "scripted failure");
    }
  }

  std::string pushes;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto held = std::find_if(c.subs.begin(), c.subs.end(), [&](const Sub& s) {
      return s.channel == channel && s.payload == payload[i];
    });
    if (event == "unsubscribe") {
      if (held != c.subs.end()) c.subs.erase(held);
      continue;
    }
    if (held != c.subs.end()) continue;
    Sub s;
    s.channel = channel;
    s.payload = payload[i];
    s.kind = kind->second;
    s.book = books[i];
    s.size_decimal = c.size_decimal;
    if (s.kind == Sub::Kind::Obu) pushes += obu_push(s, true, now);
    if (s.kind == Sub::Kind::BookTicker) pushes += book_ticker_push(c, *s.book, now);
    if (s.kind == Sub::Kind::Tickers) pushes += ticker_push(*s.book, now);
    c.subs.push_back(std::move(s));
  }
  return ws_text(gt_envelope_head(now) + id_member + ",\"channel\":" + gt_q(channel) +
                 ",\"event\":" + gt_q(event) + ",\"payload\":" + payload_json +
                 ",\"result\":{\"status\":\"success\"}}") +
         pushes;
}

void GateFake::service_once() {
  take_texts(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.index = i;
        c.size_decimal = http_header_value(servers_.ws().request(i), "X-Gate-Size-Decimal") == "1";
      },
      [this](std::size_t i, Conn& c, const std::string& text) {
        FakeCall call;
        const std::string reply = answer(c, text, call);
        calls_.add(std::move(call));
        send_open(i, reply);
      });
}

// Runs on the WsPeer's thread under its lock: touches nothing of the fake's state.
std::string GateFake::custom_upgrade(const std::string& request, const std::string& accept) const {
  return answer_upgrade(upgrade_path(request) == kGtWsPath, false, accept);
}

std::vector<GateStreamConn> GateFake::stream_connections() const {
  return stream_rows<GateStreamConn>(servers_.ws(), mu_, conns_,
                                     [](const Conn& from, GateStreamConn& c) {
                                       for (const Sub& s : from.subs) {
                                         c.channels.push_back(s.channel + " " + s.payload);
                                       }
                                       c.size_decimal = from.size_decimal;
                                       c.pings = from.pings;
                                     });
}

std::size_t GateFake::open_links() const { return count_open(stream_connections()); }

std::size_t GateFake::open_channels() const { return count_open_channels(stream_connections()); }

// ---- REST -------------------------------------------------------------------------------

FakeReply GateFake::error_reply(int status, const std::string& label, const std::string& message) {
  FakeReply r =
      fake_json_reply("{\"label\":" + gt_q(label) + ",\"message\":" + gt_q(message) + "}", status);
  r.reason = status == 401 ? "Unauthorized" : status == 404 ? "Not Found" : "Error";
  return r;
}

FakeReply GateFake::html_reply(int status) {
  const std::string title = std::to_string(status) + (status == 502 ? " Bad Gateway" : " Error");
  FakeReply r;
  r.status = status;
  r.reason = status == 502 ? "Bad Gateway" : "Error";
  r.headers = {{"Content-Type", "text/html"}};
  r.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n</body>\r\n</html>\r\n";
  return r;
}

FakeReply GateFake::handle(const FakeRequest& request) {
  return logged_rest_reply(request, [&](const std::string& path, const std::string& query) {
    return request.method == "GET" ? route(request, path, query)
                                   : error_reply(405, "METHOD_NOT_ALLOWED", "GET only here");
  });
}

FakeReply GateFake::route(const FakeRequest& request, const std::string& path,
                          const std::string& query) {
  const int64_t now = server_time_ms();
  const std::string prefix(kGtPrefix);
  if (path == prefix + "/order_book") return order_book(query, now);
  if (path == prefix + "/accounts") return accounts(request, path, query, now);
  std::lock_guard lock(mu_);
  if (path == prefix + "/contracts") {
    std::string rows;
    for (const auto& b : books_) rows += (rows.empty() ? "" : ",") + contract_json(*b, now);
    return fake_json_reply("[" + rows + "]");
  }
  const std::string one = prefix + "/contracts/";
  if (path.starts_with(one)) {
    const Book* b = book_of(path.substr(one.size()));
    if (b == nullptr) {
      return error_reply(404, "CONTRACT_NOT_FOUND",
                         "contract " + path.substr(one.size()) + " not found");
    }
    return fake_json_reply(contract_json(*b, now));
  }
  return gt_not_found(path);
}

// The published contract members; decimals as strings, counts and times as numbers. Funding
// applies at the next whole interval of the server clock.
std::string GateFake::contract_json(const Book& b, int64_t now) const {
  const GateFakeContract& c = b.contract;
  const FakeBook& k = b.book;
  const int64_t mark = k.mid * fake_unit_e8(k.tick);
  const int64_t interval = c.funding_interval > 0 ? c.funding_interval : 28800;
  const int64_t next = (now / 1000 / interval + 1) * interval;
  return "{\"name\":" + gt_q(c.name) + ",\"type\":" + gt_q(c.type) +
         ",\"quanto_multiplier\":" + gt_q(c.quanto_multiplier) +
         ",\"ref_discount_rate\":\"0\",\"order_price_deviate\":\"0.5\","
         "\"maintenance_rate\":\"0.005\",\"mark_type\":\"index\",\"last_price\":" +
         gt_q(k.price(k.bids.begin()->first)) + ",\"mark_price\":" + gt_q(fake_text(mark, 8)) +
         ",\"index_price\":" + gt_q(fake_text(mark - mark / 1000, 8)) +
         ",\"funding_rate_indicative\":" + gt_q(c.funding_rate) +
         ",\"mark_price_round\":" + gt_q(c.order_price_round) +
         ",\"funding_offset\":0,\"in_delisting\":" + (c.in_delisting ? "true" : "false") +
         ",\"risk_limit_base\":\"1000000\",\"interest_rate\":\"0.0003\",\"order_price_round\":" +
         gt_q(c.order_price_round) + ",\"order_size_min\":" + std::to_string(c.order_size_min) +
         ",\"ref_rebate_rate\":\"0.2\",\"funding_interval\":" + std::to_string(c.funding_interval) +
         ",\"risk_limit_step\":\"1000000\",\"leverage_min\":\"1\",\"leverage_max\":" +
         gt_q(c.leverage_max) +
         ",\"risk_limit_max\":\"8000000\",\"maker_fee_rate\":" + gt_q(c.maker_fee_rate) +
         ",\"taker_fee_rate\":" + gt_q(c.taker_fee_rate) +
         ",\"funding_rate\":" + gt_q(c.funding_rate) +
         ",\"order_size_max\":" + std::to_string(c.order_size_max) +
         ",\"funding_next_apply\":" + std::to_string(next) +
         ",\"short_users\":977,\"config_change_time\":1609899548,\"trade_size\":28530850594,"
         "\"position_size\":5223816,\"long_users\":455,\"funding_impact_value\":\"60000\","
         "\"orders_limit\":50,\"trade_id\":" +
         std::to_string(trade_id_) + ",\"orderbook_id\":" + std::to_string(b.u) +
         ",\"enable_bonus\":true,\"enable_credit\":true,\"create_time\":1669688556,"
         "\"funding_cap_ratio\":\"0.75\",\"status\":" +
         gt_q(c.status) + "}";
}

// The book nearest the touch; "current" is the server clock Gate's clients measure.
FakeReply GateFake::order_book(const std::string& query, int64_t now) const {
  bool has_contract = false;
  const std::string name = percent_decode(query_param(query, "contract", &has_contract));
  if (!has_contract || name.empty()) {
    return error_reply(400, "MISSING_REQUIRED_PARAM", "contract is required");
  }
  bool has_limit = false;
  const std::string limit_text = query_param(query, "limit", &has_limit);
  long limit = 10;
  if (has_limit) {
    char* end = nullptr;
    limit = std::strtol(limit_text.c_str(), &end, 10);
    if (limit_text.empty() || *end != '\0' || limit < 1 || limit > 300) {
      return error_reply(400, "INVALID_PARAM_VALUE", "limit must be 1 to 300");
    }
  }
  std::lock_guard lock(mu_);
  const Book* b = book_of(name);
  if (b == nullptr)
    return error_reply(404, "CONTRACT_NOT_FOUND", "contract " + name + " not found");
  const auto side = [&](const auto& levels) {
    std::string s = "[";
    long n = 0;
    for (const auto& [p, q] : levels) {
      if (n++ == limit) break;
      if (s.size() > 1) s.push_back(',');
      s += "{\"p\":" + gt_q(b->book.price(p)) + ",\"s\":" + b->book.qty(q) + "}";
    }
    return s + "]";
  };
  return fake_json_reply("{\"id\":" + std::to_string(b->u) + ",\"current\":" + gt_seconds3(now) +
                         ",\"update\":" + gt_seconds3(now - 3) + ",\"asks\":" + side(b->book.asks) +
                         ",\"bids\":" + side(b->book.bids) + "}");
}

FakeReply GateFake::accounts(const FakeRequest& request, const std::string& path,
                             const std::string& query, int64_t now) const {
  const std::string key = http_header_value(request.head, "KEY");
  const std::string ts = http_header_value(request.head, "Timestamp");
  const std::string sign = http_header_value(request.head, "SIGN");
  if (key.empty() || ts.empty() || sign.empty()) {
    return error_reply(401, "INVALID_KEY", "Missing required header: KEY, Timestamp or SIGN");
  }
  if (key != options_.api_key) return error_reply(401, "INVALID_KEY", "Invalid key provided");
  char* end = nullptr;
  const long long t = std::strtoll(ts.c_str(), &end, 10);
  if (*end != '\0' || t - now / 1000 > kGtSignWindowS || now / 1000 - t > kGtSignWindowS) {
    return error_reply(401, "REQUEST_EXPIRED",
                       "gap between request Timestamp and server time exceeds 60");
  }
  const std::string signed_text =
      request.method + "\n" + path + "\n" + query + "\n" + gt_sha512_hex(request.body) + "\n" + ts;
  if (!same_nocase(sign, fake_hex(hmac_sha512(options_.api_secret, signed_text)))) {
    return error_reply(401, "INVALID_SIGNATURE", "Signature mismatch");
  }
  std::lock_guard lock(mu_);
  return fake_json_reply(
      "{\"user\":" + options_.user + ",\"currency\":\"USDT\",\"total\":" + gt_q(options_.total) +
      ",\"unrealised_pnl\":\"0\",\"position_margin\":\"0\","
      "\"order_margin\":\"0\",\"available\":" +
      gt_q(options_.available) + ",\"point\":\"0\",\"bonus\":\"0\",\"in_dual_mode\":" +
      (options_.dual_mode ? "true" : "false") +
      ",\"maintenance_margin\":\"0\",\"enable_credit\":false}");
}

}  // namespace quovix::test
