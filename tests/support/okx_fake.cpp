#include "support/okx_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "support/okx_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {
namespace {

constexpr int kChecksumDepth = 25;  // levels per side the documented checksum covers
constexpr int64_t kFundingPeriodMs = 8 * 3'600'000LL;

std::vector<OkxFakeSymbol> okx_default_symbols() {
  OkxFakeSymbol swap;
  swap.inst_id = "BTC-USDT-SWAP";
  swap.inst_id_code = 10459;
  swap.mid_ticks = 500000;  // 50,000.0
  OkxFakeSymbol spot;
  spot.inst_id = "ETH-USDT";
  spot.inst_type = "SPOT";
  spot.settle_ccy.clear();
  spot.ct_val.clear();
  spot.ct_mult.clear();
  spot.tick_size = "0.01";
  spot.lot_size = "0.000001";
  spot.min_size = "0.0001";
  spot.max_limit_size = "999999999999";
  spot.max_market_size = "1000000";
  spot.inst_id_code = 2021032601102994;
  spot.mid_ticks = 300000;  // 3,000.00
  return {swap, spot};
}

// Field n of a dash-separated instId: "BTC-USDT-SWAP" -> BTC (0), USDT (1).
std::string okx_id_field(const std::string& inst_id, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = inst_id.find('-', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return inst_id.substr(at, inst_id.find('-', at) - at);
}

// CRC-32 of zlib (reflected 0xEDB88320, initial and final inversion), as the venue's
// checksum rule names it; a table of its own so that the fake shares no code with anyone.
uint32_t okx_crc32(std::string_view data) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) crc = kTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The documented checksum: the best 25 bids and asks interleaved "bid:size:ask:size:...",
// the longer side's levels following alone, as a signed 32-bit number.
int32_t okx_book_checksum(const FakeBook& book) {
  std::string s;
  auto bid = book.bids.begin();
  auto ask = book.asks.begin();
  for (int i = 0; i < kChecksumDepth; ++i) {
    if (bid != book.bids.end()) {
      s += (s.empty() ? "" : ":") + book.price(bid->first) + ":" + book.qty(bid->second);
      ++bid;
    }
    if (ask != book.asks.end()) {
      s += (s.empty() ? "" : ":") + book.price(ask->first) + ":" + book.qty(ask->second);
      ++ask;
    }
  }
  return static_cast<int32_t>(okx_crc32(s));
}

// base64 of HMAC-SHA256 of data keyed with secret: both the REST and the login signature.
std::string okx_sign(const std::string& secret, const std::string& data) {
  return fake_base64(hmac_sha256(secret, data));
}

bool okx_digits(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int okx_num(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t okx_days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "2020-12-08T09:08:57.715Z" as milliseconds since the epoch; false for any other form.
bool okx_iso_ms(std::string_view s, int64_t& out) {
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.' || s[23] != 'Z') {
    return false;
  }
  const std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2),
                         h = s.substr(11, 2), mi = s.substr(14, 2), se = s.substr(17, 2),
                         ms = s.substr(20, 3);
  if (!okx_digits(y, 4) || !okx_digits(mo, 2) || !okx_digits(d, 2) || !okx_digits(h, 2) ||
      !okx_digits(mi, 2) || !okx_digits(se, 2) || !okx_digits(ms, 3)) {
    return false;
  }
  const int month = okx_num(mo), day = okx_num(d);
  if (month < 1 || month > 12 || day < 1 || day > 31 || okx_num(h) > 23 || okx_num(mi) > 59 ||
      okx_num(se) > 60) {
    return false;
  }
  const int64_t days = okx_days_from_civil(okx_num(y), month, day);
  out = ((days * 24 + okx_num(h)) * 60 + okx_num(mi)) * 60'000 + okx_num(se) * 1000 + okx_num(ms);
  return true;
}

// One level as the books channels write it: [price, size, liquidated orders, orders].
std::string okx_level(const FakeBook& book, int64_t p, int64_t q) {
  const std::string orders = q == 0 ? "0" : std::to_string(1 + q % 3);
  return "[\"" + book.price(p) + "\",\"" + book.qty(q) + "\",\"0\",\"" + orders + "\"]";
}

template <class Levels>
std::string okx_levels(const FakeBook& book, const Levels& levels) {
  std::string s = "[";
  for (const auto& [p, q] : levels) {
    if (s.size() > 1) s.push_back(',');
    s += okx_level(book, p, q);
  }
  return s + "]";
}

std::string okx_text(const simdjson::dom::element& e, const char* key, bool* found = nullptr) {
  std::string_view v;
  const bool ok = e[key].get_string().get(v) == simdjson::SUCCESS;
  if (found != nullptr) *found = ok;
  return ok ? std::string(v) : std::string();
}

// A stream op's args (login's secrets left out by the caller).
std::string okx_arg_params(const simdjson::dom::element& root) {
  simdjson::dom::element args;
  if (root["args"].get(args) != simdjson::SUCCESS) return {};
  return fake_json_params(simdjson::minify(args));
}

// The "code" of a reply (a REST body or a stream frame); -1 without one.
int okx_reply_code(std::string_view text) {
  const std::size_t at = text.find("\"code\":\"");
  if (at == std::string_view::npos) return text.empty() ? -1 : 0;
  int v = 0;
  for (std::size_t i = at + 8; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + (text[i] - '0');
  return v;
}

bool okx_book_channel(const std::string& channel) {
  return channel == "books" || channel == "books50-l2-tbt" || channel == "books-l2-tbt";
}

}  // namespace

OkxFake::OkxFake(OkxFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.symbols.empty()) options_.symbols = okx_default_symbols();
  account_ = options_.account;
  for (const auto& [ccy, amount] : options_.balances) cash_[ccy] = e8(amount);
  for (const OkxFakeSymbol& s : options_.symbols) {
    auto b = std::make_unique<Book>();
    b->sym = s;
    if (b->sym.base_ccy.empty()) b->sym.base_ccy = okx_id_field(s.inst_id, 0);
    if (b->sym.quote_ccy.empty()) b->sym.quote_ccy = okx_id_field(s.inst_id, 1);
    if (b->sym.inst_id_code == 0) b->sym.inst_id_code = 1000 + static_cast<int64_t>(books_.size());
    b->index = b->sym.base_ccy + "-" + b->sym.quote_ccy;
    b->book.seed(s.tick_size, s.lot_size, s.mid_ticks, options_.levels);
    b->seq = options_.first_seq_id + static_cast<uint64_t>(books_.size()) * 1'000'000;
    b->first_bids = b->book.bids;
    b->first_asks = b->book.asks;
    b->first_seq = b->seq;
    books_.push_back(std::move(b));
  }
  ws_book_snapshots_.store(options_.ws_book_snapshots);
  start_threads(options_.pump_interval_ms);
}

OkxFake::~OkxFake() { servers_.stop(); }

std::string OkxFake::rest_url() const { return servers_.http().url(); }

std::string OkxFake::ws_url() const { return servers_.ws().url(""); }

OkxFake::Book* OkxFake::book_of(const std::string& inst_id) const {
  for (const auto& b : books_) {
    if (b->sym.inst_id == inst_id) return b.get();
  }
  return nullptr;
}

OkxFake::Book* OkxFake::index_of(const std::string& index_name) const {
  for (const auto& b : books_) {
    if (b->index == index_name) return b.get();
  }
  return nullptr;
}

// ---- pushes ---------------------------------------------------------------------------

namespace {

std::string okx_arg(const std::string& channel, const std::string& inst_id) {
  return "{\"channel\":" + okx_q(channel) + ",\"instId\":" + okx_q(inst_id) + "}";
}

std::string okx_push(const std::string& channel, const std::string& inst_id,
                     const std::string& item) {
  return ws_text("{\"arg\":" + okx_arg(channel, inst_id) + ",\"data\":[" + item + "]}");
}

}  // namespace

// A books channel's snapshot of the whole book, or its update of this step's changes; the
// armed faults land on the first update.
std::string OkxFake::book_push(Sub& s, bool snapshot, int64_t now) {
  Book& b = *s.book;
  int32_t checksum = okx_book_checksum(b.book);
  int64_t prev = snapshot ? -1 : static_cast<int64_t>(s.last_seq);
  std::string bids, asks;
  if (snapshot) {
    bids = okx_levels(b.book, b.book.bids);
    asks = okx_levels(b.book, b.book.asks);
    snapshots_sent_.fetch_add(1);
  } else {
    bids = okx_levels(b.book, b.bid_delta);
    asks = okx_levels(b.book, b.ask_delta);
    if (b.bad_checksum) {
      b.bad_checksum = false;
      checksum = static_cast<int32_t>(~static_cast<uint32_t>(checksum));
      bad_checksums_sent_.fetch_add(1);
    }
    if (b.gap) {
      // One seqId this subscription never saw: the step moves the seqId by two at least.
      b.gap = false;
      prev = static_cast<int64_t>(s.last_seq) + 1;
      gaps_sent_.fetch_add(1);
    }
    updates_sent_.fetch_add(1);
  }
  s.last_seq = b.seq;
  return ws_text(
      "{\"arg\":" + okx_arg(s.channel, s.inst_id) + ",\"action\":\"" +
      (snapshot ? "snapshot" : "update") + "\",\"data\":[{\"asks\":" + asks + ",\"bids\":" + bids +
      ",\"ts\":\"" + std::to_string(now) + "\",\"checksum\":" + std::to_string(checksum) +
      ",\"prevSeqId\":" + std::to_string(prev) + ",\"seqId\":" + std::to_string(b.seq) + "}]}");
}

std::string OkxFake::bbo_push(const Book& b, int64_t now) const {
  const auto bid = b.book.bids.begin();
  const auto ask = b.book.asks.begin();
  return okx_push("bbo-tbt", b.sym.inst_id,
                  "{\"asks\":[" + okx_level(b.book, ask->first, ask->second) + "],\"bids\":[" +
                      okx_level(b.book, bid->first, bid->second) + "],\"ts\":\"" +
                      std::to_string(now) + "\",\"seqId\":" + std::to_string(b.seq) + "}");
}

std::string OkxFake::trade_push(Book& b, int64_t now) {
  const uint64_t id = trade_id_++;
  const bool sell = id % 2 == 0;  // a taker selling hits the bid
  const int64_t p = sell ? b.book.bids.begin()->first : b.book.asks.begin()->first;
  return okx_push(
      "trades", b.sym.inst_id,
      "{\"instId\":" + okx_q(b.sym.inst_id) + ",\"tradeId\":\"" + std::to_string(130'000'000 + id) +
          "\",\"px\":\"" + b.book.price(p) + "\",\"sz\":\"" + b.book.qty(1) + "\",\"side\":\"" +
          (sell ? "sell" : "buy") + "\",\"ts\":\"" + std::to_string(now - 1) +
          "\",\"count\":\"1\",\"source\":\"0\",\"seqId\":" + std::to_string(b.seq) + "}");
}

std::string OkxFake::mark_push(const Book& b, int64_t now) const {
  return okx_push("mark-price", b.sym.inst_id,
                  "{\"instType\":\"SWAP\",\"instId\":" + okx_q(b.sym.inst_id) + ",\"markPx\":\"" +
                      b.book.price(b.book.mid) + "\",\"ts\":\"" + std::to_string(now) + "\"}");
}

std::string OkxFake::funding_push(const Book& b, int64_t now) const {
  const int64_t next = (now / kFundingPeriodMs + 1) * kFundingPeriodMs;
  return okx_push(
      "funding-rate", b.sym.inst_id,
      "{\"formulaType\":\"noRate\",\"fundingRate\":" + okx_q(b.sym.funding_rate) +
          ",\"fundingTime\":\"" + std::to_string(next) +
          "\",\"impactValue\":\"\",\"instId\":" + okx_q(b.sym.inst_id) +
          ",\"instType\":\"SWAP\",\"interestRate\":\"0.0001\",\"maxFundingRate\":\"0.00375\","
          "\"method\":\"current_period\",\"minFundingRate\":\"-0.00375\",\"nextFundingRate\":\"\","
          "\"nextFundingTime\":\"" +
          std::to_string(next + kFundingPeriodMs) +
          "\",\"premium\":\"0.0001\",\"settFundingRate\":" + okx_q(b.sym.funding_rate) +
          ",\"settState\":\"settled\",\"ts\":\"" + std::to_string(now) + "\"}");
}

// 25,000 contracts, and what they hold in the base currency.
std::string OkxFake::open_interest_push(const Book& b, int64_t now) const {
  const int64_t oi = 25'000 * 100'000'000LL;
  const int64_t ccy = fake_mul(oi, e8(b.sym.ct_val.empty() ? "1" : b.sym.ct_val));
  return okx_push("open-interest", b.sym.inst_id,
                  "{\"instType\":\"SWAP\",\"instId\":" + okx_q(b.sym.inst_id) + ",\"oi\":\"" +
                      fake_text(oi, 0) + "\",\"oiCcy\":\"" + fake_text(ccy, 4) + "\",\"oiUsd\":\"" +
                      fake_text(fake_mul(ccy, b.book.mid * fake_unit_e8(b.book.tick)), 2) +
                      "\",\"ts\":\"" + std::to_string(now) + "\"}");
}

std::string OkxFake::index_push(const Book& b, int64_t now) const {
  const FakeBook& k = b.book;
  return okx_push("index-tickers", b.index,
                  "{\"instId\":" + okx_q(b.index) + ",\"idxPx\":\"" + k.price(k.mid - 1) +
                      "\",\"high24h\":\"" + k.price(k.mid + 100) + "\",\"low24h\":\"" +
                      k.price(k.mid - 100) + "\",\"open24h\":\"" + k.price(k.mid - 10) +
                      "\",\"sodUtc0\":\"" + k.price(k.mid - 20) + "\",\"sodUtc8\":\"" +
                      k.price(k.mid - 30) + "\",\"ts\":\"" + std::to_string(now) + "\"}");
}

std::string OkxFake::first_pushes(Sub& s, int64_t now) {
  switch (s.kind) {
    case Sub::Kind::Book:
      if (!ws_book_snapshots_.load()) {
        // No snapshot: the updates go on from the book's seqId now.
        s.last_seq = s.book->seq;
        return {};
      }
      return book_push(s, true, now);
    case Sub::Kind::Bbo:
      return bbo_push(*s.book, now);
    case Sub::Kind::Mark:
      return mark_push(*s.book, now);
    case Sub::Kind::Funding:
      return funding_push(*s.book, now);
    case Sub::Kind::OpenInterest:
      return open_interest_push(*s.book, now);
    case Sub::Kind::Index:
      return index_push(*s.book, now);
    case Sub::Kind::Trades:
      break;
  }
  return {};
}

std::size_t OkxFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  ++steps_;
  const bool trades =
      options_.trade_every > 0 && (steps_ - 1) % static_cast<uint64_t>(options_.trade_every) == 0;
  const bool funding = due(options_.funding_every);
  for (auto& bp : books_) {
    Book& b = *bp;
    const auto bid_top = *b.book.bids.begin();
    const auto ask_top = *b.book.asks.begin();
    b.changed = b.book.redraw(rng_, options_.levels, b.bid_delta, b.ask_delta);
    b.top_changed = bid_top != *b.book.bids.begin() || ask_top != *b.book.asks.begin();
    // At least two: a gap fault names the seqId in between.
    if (b.changed) b.seq += 1 + b.book.pending.size();
    b.trade = trades ? trade_push(b, now) : std::string();
  }
  std::size_t updates = 0;
  send_subs(conns_, [&](const Conn&, Sub& s, std::string& bytes) {
    const Book& b = *s.book;
    switch (s.kind) {
      case Sub::Kind::Book:
        if (b.changed) {
          bytes += book_push(s, false, now);
          ++updates;
        }
        break;
      case Sub::Kind::Bbo:
        if (b.top_changed) bytes += bbo_push(b, now);
        break;
      case Sub::Kind::Trades:
        bytes += b.trade;
        break;
      case Sub::Kind::Mark:
        bytes += mark_push(b, now);
        break;
      case Sub::Kind::Funding:
        if (funding) bytes += funding_push(b, now);
        break;
      case Sub::Kind::OpenInterest:
        if (funding) bytes += open_interest_push(b, now);
        break;
      case Sub::Kind::Index:
        bytes += index_push(b, now);
        break;
    }
  });
  return updates;
}

void OkxFake::drop_streams(bool with_reset) {
  end_links(with_reset, [this](std::size_t i) {
    return okx_link_of(servers_.ws().target(i)) == OkxLink::Public;
  });
}

bool OkxFake::bad_checksum(const std::string& inst_id) {
  return arm([&] { return book_of(inst_id); }, &Book::bad_checksum);
}

bool OkxFake::seq_gap(const std::string& inst_id) {
  return arm([&] { return book_of(inst_id); }, &Book::gap);
}

bool OkxFake::stale_book_snapshot(const std::string& inst_id) {
  return arm([&] { return book_of(inst_id); }, &Book::stale_rest);
}

std::size_t OkxFake::upgrade_notice(bool private_links) {
  std::lock_guard lock(mu_);
  noticed_.clear();
  for (auto& [i, c] : conns_) {
    if (!servers_.ws().open(i)) continue;
    if (c->kind != OkxLink::Public && !(private_links && c->kind == OkxLink::Private)) continue;
    servers_.ws().send(i, ws_text("{\"event\":\"notice\",\"code\":\"64008\",\"msg\":\"The "
                                  "connection will soon be closed for a service upgrade. Please "
                                  "reconnect.\",\"connId\":" +
                                  okx_q(c->id) + "}"));
    noticed_.push_back(i);
  }
  return noticed_.size();
}

void OkxFake::close_noticed() {
  std::vector<std::size_t> which;
  {
    std::lock_guard lock(mu_);
    which.swap(noticed_);
  }
  close_links(1001, "going away", [&](std::size_t i) {
    return std::find(which.begin(), which.end(), i) != which.end();
  });
}

// ---- stream operations ------------------------------------------------------------------

std::string OkxFake::error_event(const Conn& c, const std::string& id, int code,
                                 const std::string& msg) const {
  std::string s = "{";
  if (!id.empty()) s += "\"id\":" + okx_q(id) + ",";
  return ws_text(s + "\"event\":\"error\",\"code\":\"" + std::to_string(code) +
                 "\",\"msg\":" + okx_q(msg) + ",\"connId\":" + okx_q(c.id) + "}");
}

// The login op: args [{apiKey, passphrase, timestamp (Unix seconds as text), sign}], the sign
// the base64 HMAC-SHA256 of timestamp + "GET" + "/users/self/verify".
std::string OkxFake::answer_login(Conn& c, const std::string& id, const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array args;
  simdjson::dom::object arg;
  if (parser.parse(text).get(root) != simdjson::SUCCESS ||
      root["args"].get_array().get(args) != simdjson::SUCCESS || args.size() != 1 ||
      args.at(0).get_object().get(arg) != simdjson::SUCCESS) {
    return error_event(c, id, 60012, "Invalid request: " + text);
  }
  const simdjson::dom::element a = args.at(0).value();
  const std::string key = okx_text(a, "apiKey");
  const std::string passphrase = okx_text(a, "passphrase");
  const std::string ts = okx_text(a, "timestamp");
  const std::string sign = okx_text(a, "sign");
  bool ok = key == options_.api_key && passphrase == options_.passphrase && !ts.empty() &&
            ts.size() <= 12 && okx_digits(ts, ts.size()) &&
            sign == okx_sign(options_.api_secret, ts + "GET/users/self/verify");
  if (ok && options_.check_timestamps) {
    const int64_t at = std::stoll(ts) * 1000;
    ok = std::abs(at - server_time_ms()) <= kMaxSkewMs;
  }
  if (!ok) return error_event(c, id, 60009, "Login failed.");
  c.logged_in = true;
  ++logins_ok_;
  std::string s = "{";
  if (!id.empty()) s += "\"id\":" + okx_q(id) + ",";
  return ws_text(s + "\"event\":\"login\",\"code\":\"0\",\"msg\":\"\",\"connId\":" + okx_q(c.id) +
                 "}");
}

// Each arg answered on its own, in order, a subscription's first pushes right after its reply.
std::string OkxFake::answer_sub(Conn& c, const std::string& id, bool subscribe,
                                const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array args;
  if (parser.parse(text).get(root) != simdjson::SUCCESS ||
      root["args"].get_array().get(args) != simdjson::SUCCESS || args.size() == 0) {
    return error_event(c, id, 60012, "Invalid request: " + text);
  }
  const std::string event = subscribe ? "subscribe" : "unsubscribe";
  const int64_t now = server_time_ms();
  std::string out;
  for (const simdjson::dom::element a : args) {
    bool has_channel = false;
    const std::string channel = okx_text(a, "channel", &has_channel);
    const std::string inst_id = okx_text(a, "instId");
    if (!a.is_object() || !has_channel || channel.empty()) {
      out += error_event(c, id, 60012, "Invalid request: " + text);
      continue;
    }
    const std::string unknown = "Wrong URL or channel:" + channel + ",instId:" + inst_id +
                                " doesn't exist. Please use the correct URL, channel and "
                                "parameters referring to API document.";
    if (c.kind == OkxLink::Private) {
      out += c.logged_in ? error_event(c, id, 60018, unknown)
                         : error_event(c, id, 60011, "Please log in");
      continue;
    }
    Sub s;
    s.channel = channel;
    s.inst_id = inst_id;
    if (channel == "index-tickers") {
      s.kind = Sub::Kind::Index;
      s.book = index_of(inst_id);
    } else {
      s.book = book_of(inst_id);
      if (okx_book_channel(channel)) {
        s.kind = Sub::Kind::Book;
      } else if (channel == "bbo-tbt") {
        s.kind = Sub::Kind::Bbo;
      } else if (channel == "trades") {
        s.kind = Sub::Kind::Trades;
      } else if (channel == "mark-price") {
        s.kind = Sub::Kind::Mark;
      } else if (channel == "funding-rate") {
        s.kind = Sub::Kind::Funding;
      } else if (channel == "open-interest") {
        s.kind = Sub::Kind::OpenInterest;
      } else {
        s.book = nullptr;
      }
      const bool swap_only = s.kind == Sub::Kind::Mark || s.kind == Sub::Kind::Funding ||
                             s.kind == Sub::Kind::OpenInterest;
      if (s.book != nullptr && swap_only && !s.book->swap()) s.book = nullptr;
    }
    if (s.book == nullptr) {
      out += error_event(c, id, 60018, unknown);
      continue;
    }
    if (subscribe && channel != "books" && s.kind == Sub::Kind::Book && !c.logged_in) {
      out += error_event(c, id, 60011, "Please log in");
      continue;
    }
    // Subscribing again starts the channel afresh.
    std::erase_if(c.subs,
                  [&](const Sub& o) { return o.channel == channel && o.inst_id == inst_id; });
    std::string reply = "{";
    if (!id.empty()) reply += "\"id\":" + okx_q(id) + ",";
    out += ws_text(reply + "\"event\":\"" + event + "\",\"arg\":" + okx_arg(channel, inst_id) +
                   ",\"connId\":" + okx_q(c.id) + "}");
    if (subscribe) {
      out += first_pushes(s, now);
      c.subs.push_back(std::move(s));
    }
  }
  return out;
}

std::string OkxFake::answer(Conn& c, const std::string& text) {
  if (text == "ping") {
    ++ops_["ping"];
    return ws_text("pong");
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    ++ops_["?"];
    return error_event(c, "", 60012, "Invalid request: " + text);
  }
  const std::string op = okx_text(root, "op");
  const std::string id = okx_text(root, "id");
  ++ops_[op.empty() ? "?" : op];
  if (c.kind == OkxLink::Private) {
    FakeCall call{"PRIVATE", op.empty() ? "?" : op, okx_arg_params(root), 0};
    std::string reply;
    if (op == "login") {
      reply = answer_login(c, id, text);
    } else if (!c.logged_in) {
      reply = error_event(c, id, 60011, "Please log in");
    } else if (op == "subscribe" || op == "unsubscribe") {
      reply = answer_private_sub(c, id, op == "subscribe", text);
    } else if (op == "order" || op == "cancel-order" || op == "amend-order") {
      defer_pushes_ = true;
      reply = answer_trade_op(c, id, op, text);
      defer_pushes_ = false;
    } else {
      reply = error_event(c, id, 60012, "Invalid request: " + text);
    }
    call.status = okx_reply_code(reply);
    if (op == "login") {  // the key only: the log keeps no secrets
      simdjson::dom::element first;
      call.params = root["args"].at(0).get(first) == simdjson::SUCCESS
                        ? "apiKey=" + okx_member(first, "apiKey")
                        : std::string();
    }
    calls_.add(std::move(call));
    return reply;
  }
  if (op == "login") return answer_login(c, id, text);
  if (op == "subscribe" || op == "unsubscribe") return answer_sub(c, id, op == "subscribe", text);
  return error_event(c, id, 60012, "Invalid request: " + text);
}

void OkxFake::service_once() {
  take_texts(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.kind = okx_link_of(servers_.ws().target(i));
        c.index = i;
        char id[16];
        std::snprintf(id, sizeof id, "%08zx", 0xa4d30000u + i);
        c.id = id;
      },
      [this](std::size_t i, Conn& c, const std::string& text) {
        send_open(i, answer(c, text));
        for (auto& [to, frame] : deferred_) {
          if (servers_.ws().open(to)) servers_.ws().send(to, std::move(frame));
        }
        deferred_.clear();
      });
  std::lock_guard lock(mu_);
  check_cancel_after(server_time_ms());
}

// Runs on the WsPeer's thread under its lock: reads only atomics.
std::string OkxFake::custom_upgrade(const std::string& request, const std::string& accept) const {
  const OkxLink kind = okx_link_of(upgrade_target(request));
  return answer_upgrade(kind != OkxLink::None, kind == OkxLink::Private && private_blocked_.load(),
                        accept);
}

std::vector<OkxStreamConn> OkxFake::stream_connections() const {
  return stream_rows<OkxStreamConn>(
      servers_.ws(), mu_, conns_, [](const Conn& from, OkxStreamConn& c) {
        for (const Sub& s : from.subs) c.channels.push_back(s.channel + ":" + s.inst_id);
        for (const Conn::PrivateSub& s : from.private_subs) {
          c.channels.push_back(s.channel + ":" + (s.inst_id.empty() ? s.inst_type : s.inst_id));
        }
        c.logged_in = from.logged_in;
        c.traded = from.traded;
      });
}

std::size_t OkxFake::open_public_links() const {
  std::size_t n = 0;
  for (const OkxStreamConn& c : stream_connections())
    n += c.open && okx_link_of(c.target) == OkxLink::Public ? 1 : 0;
  return n;
}

std::size_t OkxFake::public_channels() const {
  std::size_t n = 0;
  for (const OkxStreamConn& c : stream_connections()) {
    if (c.open && okx_link_of(c.target) == OkxLink::Public) n += c.channels.size();
  }
  return n;
}

std::size_t OkxFake::private_links_seen() const {
  std::size_t n = 0;
  const std::size_t total = servers_.ws().connections();
  for (std::size_t i = 0; i < total; ++i) {
    n += servers_.ws().upgraded(i) && okx_link_of(servers_.ws().target(i)) == OkxLink::Private ? 1
                                                                                               : 0;
  }
  return n;
}

std::size_t OkxFake::count_ops(const std::string& op) const { return locked_at(ops_, op); }

std::size_t OkxFake::logins_accepted() const { return locked(logins_ok_); }

uint64_t OkxFake::seq_id(const std::string& inst_id) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(inst_id);
  return b == nullptr ? 0 : b->seq;
}

// ---- REST -----------------------------------------------------------------------------

FakeReply OkxFake::error_reply(int code, const std::string& msg, int status) {
  return fake_json_reply(
      "{\"code\":\"" + std::to_string(code) + "\",\"msg\":" + okx_q(msg) + ",\"data\":[]}", status);
}

void OkxFake::set_account(OkxFakeAccount account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

OkxFakeAccount OkxFake::account() const { return locked(account_); }

FakeReply OkxFake::envelope(const std::string& rows) const {
  return fake_json_reply("{\"code\":\"0\",\"msg\":\"\",\"data\":[" + rows + "]}");
}

// Scripted replies stay out of the call log.
FakeReply OkxFake::handle(const FakeRequest& request) {
  return rest_reply(request, [&](const std::string& path, const std::string& query) {
    FakeReply reply = route(request, path, query);
    if (path.starts_with("/api/v5/account/") || path.starts_with("/api/v5/trade/")) {
      FakeCall call{request.method, path,
                    request.method == "GET" ? query : fake_json_params(request.body),
                    okx_reply_code(reply.body)};
      if (call.status == -1) call.status = reply.status;
      std::lock_guard lock(mu_);
      calls_.add(std::move(call));
    }
    return reply;
  });
}

FakeReply OkxFake::route(const FakeRequest& request, const std::string& path,
                         const std::string& query) {
  const bool get = request.method == "GET";
  if (get && path == "/api/v5/public/time") {
    return envelope("{\"ts\":\"" + std::to_string(server_time_ms()) + "\"}");
  }
  if (get && path == "/api/v5/public/instruments") {
    const std::string type = query_param(query, "instType");
    if (type.empty()) return error_reply(50014, "Parameter instType can not be empty.");
    if (type != "SWAP" && type != "SPOT" && type != "FUTURES" && type != "OPTION" &&
        type != "MARGIN") {
      return error_reply(51000, "Parameter instType error");
    }
    std::lock_guard lock(mu_);
    return envelope(instrument_rows(type, percent_decode(query_param(query, "instId"))));
  }
  if (get && path == "/api/v5/market/books") return rest_books(query);
  if (get && path == "/api/v5/account/config") {
    bool ok = false;
    FakeReply refused = check_signed(request, ok);
    if (!ok) return refused;
    std::lock_guard lock(mu_);
    const OkxFakeAccount& a = account_;
    return envelope(
        "{\"uid\":" + okx_q(a.uid) + ",\"mainUid\":" + okx_q(a.uid) + ",\"acctLv\":" +
        okx_q(a.acct_lv) + ",\"acctStpMode\":\"cancel_maker\",\"posMode\":" + okx_q(a.pos_mode) +
        ",\"autoLoan\":false,\"greeksType\":\"PA\",\"level\":\"Lv1\",\"levelTmp\":\"\","
        "\"ctIsoMode\":\"automatic\",\"mgnIsoMode\":\"automatic\",\"roleType\":\"0\","
        "\"traderInsts\":[],\"spotRoleType\":\"0\",\"spotTraderInsts\":[],\"opAuth\":\"0\","
        "\"kycLv\":\"2\",\"label\":\"quovix\",\"ip\":\"\",\"perm\":" +
        okx_q(a.perm) +
        ",\"liquidationGear\":\"-1\",\"enableSpotBorrow\":false,\"spotBorrowAutoRepay\":false,"
        "\"type\":\"0\",\"settleCcy\":\"USDT\",\"settleCcyList\":[\"USD\",\"USDC\",\"USDG\"]}");
  }
  bool handled = false;
  FakeReply traded = trading_rest(request, path, query, handled);
  if (handled) return traded;
  FakeReply r;
  r.status = 404;
  r.reason = "Not Found";
  return r;
}

// The levels best first, as many as sz asks for on each side.
FakeReply OkxFake::rest_books(const std::string& query) {
  const std::string inst_id = percent_decode(query_param(query, "instId"));
  if (inst_id.empty()) return error_reply(50014, "Parameter instId can not be empty.");
  const std::string sz_text = query_param(query, "sz");
  int sz = 1;
  if (!sz_text.empty()) {
    sz = okx_digits(sz_text, sz_text.size()) && sz_text.size() <= 3 ? std::stoi(sz_text) : 0;
    if (sz < 1 || sz > 400) return error_reply(51000, "Parameter sz error");
  }
  std::lock_guard lock(mu_);
  Book* b = book_of(inst_id);
  if (b == nullptr) return error_reply(51001, "Instrument ID does not exist.");
  const bool stale = std::exchange(b->stale_rest, false);
  const auto side = [&](const auto& levels) {
    std::vector<std::pair<int64_t, int64_t>> first;
    for (const auto& [p, q] : levels) {
      if (static_cast<int>(first.size()) == sz) break;
      first.emplace_back(p, q);
    }
    return okx_levels(b->book, first);
  };
  const std::string asks = stale ? side(b->first_asks) : side(b->book.asks);
  const std::string bids = stale ? side(b->first_bids) : side(b->book.bids);
  const uint64_t seq = stale ? b->first_seq : b->seq;
  rest_books_sent_.fetch_add(1);
  if (stale) stale_books_sent_.fetch_add(1);
  return envelope("{\"asks\":" + asks + ",\"bids\":" + bids + ",\"ts\":\"" +
                  std::to_string(server_time_ms()) + "\",\"seqId\":" + std::to_string(seq) + "}");
}

// The checks in the venue's order: headers present, key, timestamp form and age, passphrase,
// the environment, then the signature over timestamp + method + path with query + body.
FakeReply OkxFake::check_signed(const FakeRequest& request, bool& ok) {
  ok = false;
  const std::string key = http_header_value(request.head, "OK-ACCESS-KEY");
  const std::string sign = http_header_value(request.head, "OK-ACCESS-SIGN");
  const std::string ts = http_header_value(request.head, "OK-ACCESS-TIMESTAMP");
  const std::string passphrase = http_header_value(request.head, "OK-ACCESS-PASSPHRASE");
  const bool simulated = http_header_value(request.head, "x-simulated-trading") == "1";
  if (simulated) simulated_.fetch_add(1);
  const auto refuse = [](int code, const std::string& msg) { return error_reply(code, msg, 401); };
  if (key.empty()) return refuse(50103, "Request header OK-ACCESS-KEY cannot be empty.");
  if (passphrase.empty())
    return refuse(50104, "Request header OK-ACCESS-PASSPHRASE cannot be empty.");
  if (ts.empty()) return refuse(50107, "Request header OK-ACCESS-TIMESTAMP cannot be empty.");
  if (sign.empty()) return refuse(50113, "Invalid Sign");
  if (key != options_.api_key) return refuse(50111, "Invalid OK-ACCESS-KEY.");
  int64_t at = 0;
  if (!okx_iso_ms(ts, at)) return refuse(50112, "Invalid OK-ACCESS-TIMESTAMP.");
  if (options_.check_timestamps && std::abs(at - server_time_ms()) > kMaxSkewMs) {
    return refuse(50102, "Timestamp request expired");
  }
  if (passphrase != options_.passphrase) return refuse(50105, "Invalid OK-ACCESS-PASSPHRASE.");
  if ((options_.keys == OkxFakeKeys::Live && simulated) ||
      (options_.keys == OkxFakeKeys::Demo && !simulated)) {
    return refuse(50101, "APIKey does not match current environment.");
  }
  if (sign != okx_sign(options_.api_secret, ts + request.method + request.target + request.body)) {
    return refuse(50113, "Invalid Sign");
  }
  ok = true;
  signed_ok_.fetch_add(1);
  return {};
}

std::string OkxFake::instrument_rows(const std::string& inst_type,
                                     const std::string& inst_id) const {
  std::string rows;
  for (std::size_t i = 0; i < books_.size(); ++i) {
    const Book& b = *books_[i];
    if (b.sym.inst_type != inst_type || (!inst_id.empty() && b.sym.inst_id != inst_id)) continue;
    if (!rows.empty()) rows.push_back(',');
    rows += instrument_row(b, i);
  }
  return rows;
}

// One row with the published field names; a spot row leaves the contract fields empty and a
// swap row the spot currencies.
std::string OkxFake::instrument_row(const Book& b, std::size_t position) const {
  const OkxFakeSymbol& y = b.sym;
  const bool swap = b.swap();
  const std::string family = swap ? b.index : std::string();
  std::string row =
      "{\"alias\":\"\",\"auctionEndTime\":\"\",\"baseCcy\":" + okx_q(swap ? "" : y.base_ccy) +
      ",\"category\":\"1\",\"ctMult\":" + okx_q(swap ? y.ct_mult : "") +
      ",\"ctType\":" + okx_q(swap ? "linear" : "") + ",\"ctVal\":" + okx_q(swap ? y.ct_val : "") +
      ",\"ctValCcy\":" + okx_q(swap ? y.base_ccy : "") +
      ",\"expTime\":\"\",\"instFamily\":" + okx_q(family) + ",\"instId\":" + okx_q(y.inst_id);
  if (y.with_inst_id_code) row += ",\"instIdCode\":" + std::to_string(y.inst_id_code);
  row += ",\"instType\":" + okx_q(y.inst_type) + ",\"lever\":\"" + (swap ? "100" : "10") +
         "\",\"listTime\":\"" +
         std::to_string(1'573'557'408'000LL + int64_t(position) * 86'400'000) +
         "\",\"lotSz\":" + okx_q(y.lot_size) + ",\"maxIcebergSz\":" + okx_q(y.max_limit_size) +
         ",\"maxLmtAmt\":\"20000000\",\"maxLmtSz\":" + okx_q(y.max_limit_size) +
         ",\"maxMktAmt\":\"1000000\",\"maxMktSz\":" + okx_q(y.max_market_size) +
         ",\"maxStopSz\":" + okx_q(y.max_market_size) +
         ",\"maxTriggerSz\":" + okx_q(y.max_limit_size) +
         ",\"maxTwapSz\":" + okx_q(y.max_limit_size) + ",\"minSz\":" + okx_q(y.min_size) +
         ",\"optType\":\"\",\"quoteCcy\":" + okx_q(swap ? "" : y.quote_ccy) +
         ",\"ruleType\":\"normal\",\"settleCcy\":" + okx_q(swap ? y.settle_ccy : "") +
         ",\"state\":" + okx_q(y.state) + ",\"stk\":\"\",\"tickSz\":" + okx_q(y.tick_size) +
         ",\"uly\":" + okx_q(family) + "}";
  return row;
}

}  // namespace quovix::test
