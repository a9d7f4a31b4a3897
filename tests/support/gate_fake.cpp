#include "support/gate_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "support/gate_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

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
  total_ = e8(options_.total);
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
  if (options_.cross_fills) fill_crossed(now);
  return updates;
}

void GateFake::drop_streams(bool with_reset) { end_links(with_reset); }

bool GateFake::update_gap(const std::string& contract) {
  return arm([&] { return book_of(contract); }, &Book::gap);
}

void GateFake::fail_subscribe(const std::string& channel, int code, int n) {
  std::lock_guard lock(mu_);
  sub_refusals_.add(channel, n, code);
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
  if (event == "api") return answer_api(c, root, channel, now, call);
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
  const auto accepted = [&](const std::string& pushes) {
    return ws_text(gt_envelope_head(now) + id_member + ",\"channel\":" + gt_q(channel) +
                   ",\"event\":" + gt_q(event) + ",\"payload\":" + payload_json +
                   ",\"result\":{\"status\":\"success\"}}") +
           pushes;
  };
  if (gt_private_channel(channel)) {
    std::string message;
    const int code = private_sub(c, root, channel, event, payload, time_s, now, message);
    return code == 0 ? accepted({}) : refuse(code, message);
  }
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
  if (const int code = event == "subscribe" ? sub_fault(channel) : 0; code != 0) {
    return refuse(code, "scripted failure");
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
  return accepted(pushes);
}

// A scripted refusal of the next subscribe of channel: its code, or 0.
int GateFake::sub_fault(const std::string& channel) {
  int code = 0;
  std::string text;
  return sub_refusals_.take(channel, code, text) ? code : 0;
}

void GateFake::service_once() {
  take_requests(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.index = i;
        c.size_decimal = http_header_value(servers_.ws().request(i), "X-Gate-Size-Decimal") == "1";
      },
      [this](Conn& c, const std::string& text, FakeCall& call) { return answer(c, text, call); },
      [this](std::size_t) { flush_outbox(); });
  std::lock_guard lock(mu_);
  check_countdown(server_time_ms());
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
                                       c.logged_in = from.logged_in;
                                       c.login_req_id = from.login_req_id;
                                       c.role = from.role();
                                       for (const PrivateSub& s : from.private_subs) {
                                         c.private_channels.push_back(s.channel + " " + s.payload);
                                       }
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
    return route(request, path, query);
  });
}

// The public paths take GET only; every other path is the account's.
FakeReply GateFake::route(const FakeRequest& request, const std::string& path,
                          const std::string& query) {
  const int64_t now = server_time_ms();
  const std::string prefix(kGtPrefix);
  const std::string one = prefix + "/contracts/";
  const bool book = path == prefix + "/order_book";
  if (!book && path != prefix + "/contracts" && !path.starts_with(one)) {
    return trading_route(request, path, query, now);
  }
  if (request.method != "GET") return error_reply(405, "METHOD_NOT_ALLOWED", "GET only here");
  if (book) return order_book(query, now);
  std::lock_guard lock(mu_);
  if (path == prefix + "/contracts") {
    std::string rows;
    for (const auto& b : books_) rows += (rows.empty() ? "" : ",") + contract_json(*b, now);
    return fake_json_reply("[" + rows + "]");
  }
  const Book* b = book_of(path.substr(one.size()));
  if (b == nullptr) {
    return error_reply(404, "CONTRACT_NOT_FOUND",
                       "contract " + path.substr(one.size()) + " not found");
  }
  return fake_json_reply(contract_json(*b, now));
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
         ",\"enable_decimal\":false,\"ref_rebate_rate\":\"0.2\",\"funding_interval\":" +
         std::to_string(c.funding_interval) +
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

}  // namespace quovix::test
