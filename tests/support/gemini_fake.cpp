#include "support/gemini_fake.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include "support/gemini_fake_internal.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

std::string gm_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string gm_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string gm_hmac384_hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha384(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return fake_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool gm_base64_decode(std::string_view in, std::string& out) {
  const auto value = [](char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

std::string gm_text(const simdjson::dom::element& e, const char* key, bool* found) {
  simdjson::dom::element v;
  std::string text;
  bool ok = false;
  if (e.is_object() && e[key].get(v) == simdjson::SUCCESS) {
    std::string_view s;
    int64_t i = 0;
    uint64_t u = 0;
    if (v.get_string().get(s) == simdjson::SUCCESS) {
      text = s;
      ok = true;
    } else if (v.is_int64() && v.get_int64().get(i) == simdjson::SUCCESS) {
      text = std::to_string(i);
      ok = true;
    } else if (v.is_uint64() && v.get_uint64().get(u) == simdjson::SUCCESS) {
      text = std::to_string(u);
      ok = true;
    }
  }
  if (found != nullptr) *found = ok;
  return text;
}

bool gm_e8(const simdjson::dom::element& e, const char* key, int64_t& out) {
  simdjson::dom::element v;
  if (!e.is_object() || e[key].get(v) != simdjson::SUCCESS) return false;
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return fake_e8(s, out);
  if (!v.is_number()) return false;
  return fake_e8(simdjson::minify(v), out);
}

std::string gm_reply(const std::string& id_json, int status, const std::string& result_json) {
  return ws_text("{\"id\":" + id_json + ",\"status\":" + std::to_string(status) +
                 ",\"result\":" + result_json + "}");
}

std::string gm_error(const std::string& id_json, int status, int code, const std::string& msg) {
  return ws_text("{\"id\":" + id_json + ",\"status\":" + std::to_string(status) +
                 ",\"error\":{\"code\":" + std::to_string(code) + ",\"msg\":" + gm_q(msg) + "}}");
}

std::vector<GeminiFakeSymbol> gemini_fake_symbols() {
  GeminiFakeSymbol spot;
  spot.symbol = "btcusd";
  spot.base = "BTC";
  spot.quote = "USD";
  spot.book_lot = "0.001";
  GeminiFakeSymbol perp;
  perp.symbol = "btcgusdperp";
  perp.base = "BTC";
  perp.quote = "GUSD";
  perp.perpetual = true;
  perp.quote_increment = "0.5";
  perp.tick_size = "0.0001";
  perp.min_order_size = "0.0001";
  perp.book_lot = "0.001";
  perp.mid = "64000";
  return {spot, perp};
}

GeminiFake::GeminiFake(GeminiFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.symbols.empty()) options_.symbols = gemini_fake_symbols();
  for (const GeminiFakeSymbol& s : options_.symbols) {
    auto b = std::make_unique<Book>();
    b->sym = s;
    b->sym.symbol = gm_lower(s.symbol);
    b->book.seed(s.quote_increment, s.book_lot.empty() ? s.tick_size : s.book_lot,
                 fake_ticks(s.mid, s.quote_increment), options_.levels);
    b->u = options_.first_update_id;
    books_.push_back(std::move(b));
  }
  account_ = std::make_unique<Account>();
  for (const auto& [currency, amount] : options_.balances) {
    account_->amounts[gm_upper(currency)] = e8(amount);
  }
  for (const GeminiFakeHolding& h : options_.positions) {
    account_->positions[gm_lower(h.symbol)] =
        GeminiFakePosition{e8(h.quantity), e8(h.average_cost), 0};
  }
  account_->maker_fee = e8(options_.maker_fee);
  account_->taker_fee = e8(options_.taker_fee);
  account_->heartbeat_required = options_.heartbeat_required;
  start_threads(options_.pump_interval_ms);
}

GeminiFake::~GeminiFake() { servers_.stop(); }

std::string GeminiFake::rest_url() const { return servers_.http().url(); }

std::string GeminiFake::ws_url() const { return servers_.ws().url(kGmWsPath); }

GeminiFake::Book* GeminiFake::book_of(const std::string& symbol) const {
  for (const auto& b : books_) {
    if (same_nocase(b->sym.symbol, symbol)) return b.get();
  }
  return nullptr;
}

uint64_t GeminiFake::update_id(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(symbol);
  return b == nullptr ? 0 : b->u;
}

FakeReply GeminiFake::error_reply(int status, const std::string& reason,
                                  const std::string& message) {
  FakeReply r = fake_json_reply(
      "{\"result\":\"error\",\"reason\":" + gm_q(reason) + ",\"message\":" + gm_q(message) + "}",
      status);
  r.reason = status == 400   ? "Bad Request"
             : status == 401 ? "Unauthorized"
             : status == 403 ? "Forbidden"
             : status == 404 ? "Not Found"
             : status == 405 ? "Method Not Allowed"
             : status == 406 ? "Not Acceptable"
             : status == 429 ? "Too Many Requests"
             : status == 503 ? "Service Unavailable"
                             : "Error";
  return r;
}

// ---- signatures and nonces --------------------------------------------------------------

bool GeminiFake::take_nonce(const std::string& key, int64_t nonce, std::string& why) const {
  std::lock_guard lock(nonce_mu_);
  int64_t& last = last_nonce_[key];
  const std::string n = std::to_string(nonce);
  if (nonce <= last) {
    why = "Nonce '" + n + "' has not increased since your last call to the Gemini API.";
  } else if (const int64_t server_s = server_time_ms() / 1000,
             window_s = options_.nonce_window_ms / 1000;
             nonce > server_s + window_s || nonce < server_s - window_s) {
    // The key has a time-based nonce (the order socket takes no other): Unix seconds.
    why = "Nonce '" + n + "' is not within " + std::to_string(window_s) +
          " seconds of server time '" + std::to_string(server_s) + "'";
  } else {
    last = nonce;
    return true;
  }
  ++nonces_refused_;
  return false;
}

int64_t GeminiFake::last_nonce() const {
  std::lock_guard lock(nonce_mu_);
  const auto it = last_nonce_.find(options_.api_key);
  return it == last_nonce_.end() ? 0 : it->second;
}

namespace {

bool gm_nonce_of(const simdjson::dom::element& root, int64_t& nonce) {
  simdjson::dom::element v;
  if (root["nonce"].get(v) != simdjson::SUCCESS) return false;
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) {
    if (s.empty() || s.size() > 18) return false;
    nonce = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      nonce = nonce * 10 + (c - '0');
    }
    return true;
  }
  return v.is_int64() && v.get_int64().get(nonce) == simdjson::SUCCESS && nonce > 0;
}

// The payload's members for the call log, the nonce left out (it differs every time).
std::string gm_payload_params(const std::string& head) {
  std::string json;
  if (!gm_base64_decode(http_header_value(head, "X-GEMINI-PAYLOAD"), json)) return {};
  std::string out;
  const std::string all = fake_json_params(json);
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t end = all.find('&', at);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(at, end - at);
    if (!pair.starts_with("nonce=") && !pair.empty()) out += (out.empty() ? "" : "&") + pair;
    at = end + 1;
  }
  return out;
}

}  // namespace

bool GeminiFake::check_signed(const FakeRequest& request, const std::string& path, Signed& s,
                              FakeReply& refusal) const {
  s.key = http_header_value(request.head, "X-GEMINI-APIKEY");
  const std::string b64 = http_header_value(request.head, "X-GEMINI-PAYLOAD");
  const std::string sig = http_header_value(request.head, "X-GEMINI-SIGNATURE");
  if (s.key.empty()) {
    refusal = error_reply(400, "MissingApikeyHeader", "No API key header was found");
    return false;
  }
  if (b64.empty()) {
    refusal = error_reply(400, "MissingPayloadHeader", "No payload header was found");
    return false;
  }
  if (sig.empty()) {
    refusal = error_reply(400, "MissingSignatureHeader", "No signature header was found");
    return false;
  }
  if (s.key != options_.api_key) {
    ++signatures_refused_;
    refusal = error_reply(400, "InvalidApiKey", "Invalid API key");
    return false;
  }
  if (!same_nocase(sig, gm_hmac384_hex(options_.api_secret, b64))) {
    ++signatures_refused_;
    refusal = error_reply(400, "InvalidSignature", "InvalidSignature");
    return false;
  }
  if (!gm_base64_decode(b64, s.payload) ||
      s.parser.parse(s.payload).get(s.root) != simdjson::SUCCESS || !s.root.is_object()) {
    refusal = error_reply(400, "InvalidJson", "Could not parse the payload as a JSON object");
    return false;
  }
  bool has_request = false;
  const std::string req = gm_text(s.root, "request", &has_request);
  if (req != path) {
    refusal = error_reply(400, "EndpointMismatch",
                          "EndpointMismatch: payload request " + req + " is not " + path);
    return false;
  }
  std::string why = "Nonce missing or not a number";
  if (!gm_nonce_of(s.root, s.nonce)) {
    ++nonces_refused_;
    refusal = error_reply(400, "InvalidNonce", why);
    return false;
  }
  if (!take_nonce(s.key, s.nonce, why)) {
    refusal = error_reply(400, "InvalidNonce", why);
    return false;
  }
  return true;
}

// Runs on the WsPeer's thread under its lock: only the nonce state (its own lock) and atomics.
std::string GeminiFake::custom_upgrade(const std::string& request,
                                       const std::string& accept) const {
  if (upgrade_path(request) != kGmWsPath) return answer_upgrade(false, false, accept);
  const std::string key = http_header_value(request, "X-GEMINI-APIKEY");
  FakeCall call{"GET", std::string(kGmWsPath), key.empty() ? "auth=0" : "auth=1", 101};
  std::string why;
  if (!key.empty()) {
    const std::string nonce = http_header_value(request, "X-GEMINI-NONCE");
    const std::string b64 = http_header_value(request, "X-GEMINI-PAYLOAD");
    const std::string sig = http_header_value(request, "X-GEMINI-SIGNATURE");
    int64_t n = 0;
    bool digits = !nonce.empty() && nonce.size() <= 18;
    for (const char c : nonce) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) n = n * 10 + (c - '0');
    }
    std::string decoded;
    if (key != options_.api_key) {
      why = "InvalidApiKey";
      ++signatures_refused_;
    } else if (!digits || !gm_base64_decode(b64, decoded) || decoded != nonce) {
      why = "InvalidPayload";
    } else if (!same_nocase(sig, gm_hmac384_hex(options_.api_secret, b64))) {
      why = "InvalidSignature";
      ++signatures_refused_;
    } else if (!take_nonce(key, n, why)) {
      why = "InvalidNonce";
    }
  }
  if (!why.empty()) {
    ++upgrades_refused_;
    call.status = 401;
    call.params += "&reason=" + why;
  }
  {
    std::lock_guard lock(nonce_mu_);
    upgrade_calls_.push_back(call);
  }
  if (why.empty()) return upgrade_accepted(accept);
  const std::string body = "{\"result\":\"error\",\"reason\":" + gm_q(why) +
                           ",\"message\":\"the upgrade's authentication was refused\"}";
  return "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// ---- REST -------------------------------------------------------------------------------

namespace {

const std::set<std::string>& gm_signed_paths() {
  static const std::set<std::string> paths = {
      "/v1/orders",           "/v1/positions",    "/v1/balances",
      "/v1/margin",           "/v1/order/cancel", "/v1/order/cancel/session",
      "/v1/order/cancel/all", "/v1/mytrades",     std::string(kGmFundingPath),
      "/v1/heartbeat"};
  return paths;
}

// Gemini writes the increments as JSON numbers, the smallest in exponent form.
std::string gm_json_number(const std::string& decimal) {
  return decimal == "0.00000001" ? "1E-8" : decimal;
}

}  // namespace

FakeReply GeminiFake::symbol_details(const std::string& symbol) const {
  const Book* b = book_of(symbol);
  if (b == nullptr)
    return error_reply(400, "InvalidSymbol",
                       "Supplied value '" + symbol + "' is not a valid symbol");
  const GeminiFakeSymbol& s = b->sym;
  const std::string contract =
      !s.contract_type.empty() ? s.contract_type : (s.perpetual ? "linear" : "vanilla");
  return fake_json_reply(
      "{\"symbol\":" + gm_q(gm_upper(s.symbol)) + ",\"base_currency\":" + gm_q(s.base) +
      ",\"quote_currency\":" + gm_q(s.quote) + ",\"tick_size\":" + gm_json_number(s.tick_size) +
      ",\"quote_increment\":" + gm_json_number(s.quote_increment) +
      ",\"min_order_size\":" + gm_q(s.min_order_size) + ",\"status\":" + gm_q(s.status) +
      ",\"wrap_enabled\":false,\"product_type\":" + gm_q(s.perpetual ? "swap" : "spot") +
      ",\"contract_type\":" + gm_q(contract) + ",\"contract_price_currency\":" + gm_q(s.quote) +
      "}");
}

FakeReply GeminiFake::handle(const FakeRequest& request) {
  const FakeReply reply =
      rest_reply(request, [&](const std::string& path, const std::string& query) {
        if (path.starts_with(kGmDetailsPrefix) && path.size() > kGmDetailsPrefix.size()) {
          if (request.method != "GET") return error_reply(405, "MethodNotAllowed", "GET only");
          std::lock_guard lock(mu_);
          return symbol_details(path.substr(kGmDetailsPrefix.size()));
        }
        if (gm_signed_paths().count(path) == 0) {
          return error_reply(404, "EndpointNotFound", "API entry point `" + path + "` not found");
        }
        if (request.method != "POST") return error_reply(405, "MethodNotAllowed", "POST only");
        Signed s;
        FakeReply refusal;
        if (!check_signed(request, path, s, refusal)) return refusal;
        const int64_t now = server_time_ms();
        std::lock_guard lock(mu_);
        FakeReply r = signed_route(s, path, query, now);
        flush_outbox();
        return r;
      });
  std::string path, query;
  split_target(request.target, path, query);
  const std::string members = gm_payload_params(request.head);
  if (!members.empty()) query += (query.empty() ? "" : "&") + members;
  std::lock_guard lock(mu_);
  calls_.add(FakeCall{request.method, path, std::move(query), reply.status});
  return reply;
}

// ---- market data ------------------------------------------------------------------------

namespace {

template <class Book>
std::string gm_levels(const Book& b, const FakeBook::Changes& side) {
  std::string out = "[";
  for (const auto& [p, q] : side) {
    if (out.size() > 1) out.push_back(',');
    out += "[" + gm_q(b.px(p)) + "," + gm_q(b.qty(q)) + "]";
  }
  return out + "]";
}

template <class Side>
FakeBook::Changes gm_all(const Side& side) {
  return FakeBook::Changes(side.begin(), side.end());
}

}  // namespace

std::string GeminiFake::depth_frame(const Book& b, uint64_t first, const FakeBook::Changes& bids,
                                    const FakeBook::Changes& asks, int64_t ns) {
  return ws_text("{\"e\":\"depthUpdate\",\"E\":" + std::to_string(ns) +
                 ",\"s\":" + gm_q(gm_upper(b.sym.symbol)) + ",\"U\":" + std::to_string(first) +
                 ",\"u\":" + std::to_string(b.u) + ",\"b\":" + gm_levels(b, bids) +
                 ",\"a\":" + gm_levels(b, asks) + "}");
}

std::string GeminiFake::snapshot_frame(const Book& b, int64_t ns) {
  return depth_frame(b, b.u, gm_all(b.book.bids), gm_all(b.book.asks), ns);
}

std::string GeminiFake::ticker_frame(const Book& b, int64_t ns) {
  const auto bid = *b.book.bids.begin();
  const auto ask = *b.book.asks.begin();
  return ws_text("{\"u\":" + std::to_string(b.u) + ",\"E\":" + std::to_string(ns) +
                 ",\"s\":" + gm_q(gm_upper(b.sym.symbol)) + ",\"b\":" + gm_q(b.px(bid.first)) +
                 ",\"B\":" + gm_q(b.qty(bid.second)) + ",\"a\":" + gm_q(b.px(ask.first)) +
                 ",\"A\":" + gm_q(b.qty(ask.second)) + "}");
}

std::size_t GeminiFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  const int64_t ns = now * 1'000'000 + static_cast<int64_t>(steps_ % 1000) * 1000;
  ++steps_;
  const bool trades = due(options_.trade_every);
  const bool marks = due(options_.mark_every);
  const bool funding = due(options_.funding_every);
  for (auto& bp : books_) {
    Book& b = *bp;
    const auto bid = *b.book.bids.begin();
    const auto ask = *b.book.asks.begin();
    b.changed = b.book.redraw(rng_, options_.levels, b.bid_changes, b.ask_changes);
    if (b.changed) b.u += 1 + fake_random(rng_) % 3;
    b.touch_moved = bid != *b.book.bids.begin() || ask != *b.book.asks.begin();
    b.traded = trades;
    if (trades) {
      b.tid = next_md_trade_id_++;
      b.trade_sell = b.tid % 2 == 0;
      b.trade_price = b.trade_sell ? b.book.bids.begin()->first : b.book.asks.begin()->first;
    }
  }
  if (options_.cross_fills) cross_resting(now);
  std::size_t written = 0;
  const bool quiet = silent();
  send_subs(conns_, [&](const Conn&, Sub& s, std::string& bytes) {
    if (s.book == nullptr) return;
    Book& b = *s.book;
    if (s.kind == "depth" && b.changed) {
      const uint64_t first = s.last_u + 1 + (b.gap ? 1 : 0);
      // A skipped id still ends at or after its first: U <= u on every diff.
      if (b.u < first) b.u = first;
      if (b.gap && !quiet) ++gaps_sent_;
      b.gap = false;
      bytes += depth_frame(b, first, b.bid_changes, b.ask_changes, ns);
      s.last_u = b.u;
      if (!quiet) {
        ++written;
        ++updates_sent_;
      }
    } else if (s.kind == "bookTicker" && b.touch_moved) {
      bytes += ticker_frame(b, ns);
      if (!quiet) ++tickers_sent_;
    } else if (s.kind == "trade" && b.traded) {
      bytes += ws_text("{\"e\":\"trade\",\"E\":" + std::to_string(ns) +
                       ",\"s\":" + gm_q(gm_upper(b.sym.symbol)) +
                       ",\"t\":" + std::to_string(b.tid) + ",\"p\":" + gm_q(b.px(b.trade_price)) +
                       ",\"q\":" + gm_q(b.qty(1 + static_cast<int64_t>(b.tid % 5))) +
                       ",\"m\":" + (b.trade_sell ? "true" : "false") + "}");
      if (!quiet) ++trades_sent_;
    } else if (s.kind == "markPrice" && marks) {
      bytes += ws_text("{\"e\":\"markPrice\",\"E\":" + std::to_string(ns) + ",\"s\":" +
                       gm_q(gm_upper(b.sym.symbol)) + ",\"p\":" + gm_q(fake_dec(b.mid_e8())) + "}");
      if (!quiet) ++marks_sent_;
    } else if (s.kind == "fundingAmount" && funding) {
      // Due at the next whole hour, an hourly interval.
      const int64_t next_ms = (now / 3'600'000 + 1) * 3'600'000;
      bytes += ws_text("{\"e\":\"fundingAmount\",\"E\":" + std::to_string(ns) + ",\"s\":" +
                       gm_q(gm_upper(b.sym.symbol)) + ",\"f\":" + gm_q(b.sym.funding_amount) +
                       ",\"p\":" + gm_q(fake_dec(b.mid_e8())) +
                       ",\"i\":60,\"T\":" + std::to_string(next_ms * 1'000'000) + "}");
      if (!quiet) ++fundings_sent_;
    }
  });
  flush_outbox();
  return written;
}

bool GeminiFake::update_gap(const std::string& symbol) {
  std::lock_guard lock(mu_);
  Book* b = book_of(symbol);
  if (b != nullptr) b->gap = true;
  return b != nullptr;
}

void GeminiFake::drop_streams(bool with_reset) {
  if (with_reset) {
    end_links(true);
  } else {
    close_links(1001, "going away");
  }
}

void GeminiFake::drop_links(GeminiLinkRole role, GeminiDrop how) {
  std::set<std::size_t> picked;
  for (const GeminiStreamConn& c : stream_connections()) {
    if (c.open && c.role == role) picked.insert(c.index);
  }
  const auto which = [&](std::size_t i) { return picked.count(i) != 0; };
  if (how == GeminiDrop::Close) {
    close_links(1001, "going away", which);
  } else {
    end_links(how == GeminiDrop::Reset, which);
  }
}

void GeminiFake::fail_subscribe(int n, const std::string& kind, int status, int code,
                                const std::string& msg) {
  std::lock_guard lock(mu_);
  sub_refusals_.add(kind, n, code, msg);
  refusal_forms_[code] = SubRefusal{status, msg};
}

// ---- the streams' requests --------------------------------------------------------------

namespace {

// A stream name's kind and symbol: "btcusd@depth@100ms" -> depth, btcusd; false for a name
// the fake does not serve.
bool gm_stream(const std::string& name, std::string& kind, std::string& symbol) {
  if (name == "orders@account" || name == "balances@account") {
    kind = name.substr(0, name.find('@'));
    symbol.clear();
    return true;
  }
  const std::size_t at = name.find('@');
  if (at == std::string::npos || at == 0) return false;
  symbol = name.substr(0, at);
  const std::string rest = name.substr(at + 1);
  if (rest == "depth@100ms" || rest == "depth") {
    kind = "depth";
  } else if (rest == "bookTicker" || rest == "trade" || rest == "markPrice" ||
             rest == "fundingAmount") {
    kind = rest;
  } else {
    return false;
  }
  return symbol == gm_lower(symbol);
}

}  // namespace

std::string GeminiFake::subscribe(Conn& c, const std::string& id,
                                  const simdjson::dom::element& params, bool on, FakeCall& call) {
  simdjson::dom::array list;
  if (params.get_array().get(list) != simdjson::SUCCESS || list.size() == 0) {
    call.status = 400;
    return gm_error(id, 400, -1102, "params must be a non-empty array of stream names");
  }
  struct Want {
    std::string name, kind;
    Book* book = nullptr;
  };
  std::vector<Want> wants;
  std::string names;
  for (const simdjson::dom::element e : list) {
    std::string_view s;
    Want w;
    std::string symbol;
    const bool text = e.get_string().get(s) == simdjson::SUCCESS;
    if (text) w.name = s;
    names += (names.empty() ? "" : ",") + w.name;
    if (!text || !gm_stream(w.name, w.kind, symbol)) {
      call.status = 400;
      return gm_error(id, 400, -1121, "Invalid stream: " + w.name);
    }
    if (!symbol.empty()) {
      w.book = book_of(symbol);
      if (w.book == nullptr ||
          ((w.kind == "markPrice" || w.kind == "fundingAmount") && !w.book->sym.perpetual)) {
        call.status = 400;
        return gm_error(id, 400, -1121, "Invalid stream: " + w.name);
      }
    } else if (!c.authed) {
      call.status = 401;
      return gm_error(id, 401, -1002,
                      "Unauthorized: " + w.name + " needs an authenticated session");
    }
    wants.push_back(std::move(w));
  }
  call.params += "&params=" + names;
  if (on) {
    for (const Want& w : wants) {
      int code = 0;
      std::string msg;
      if (sub_refusals_.take(w.kind, code, msg)) {
        const auto form = refusal_forms_.find(code);
        call.status = form == refusal_forms_.end() ? 429 : form->second.status;
        return gm_error(id, call.status, code, msg);
      }
    }
  }
  call.status = 200;
  const int64_t ns = server_time_ms() * 1'000'000;
  std::string after;
  for (const Want& w : wants) {
    if (w.kind == "orders" || w.kind == "balances") {
      (w.kind == "orders" ? c.orders : c.balances) = on;
    }
    const auto held = std::find_if(c.subs.begin(), c.subs.end(),
                                   [&](const Sub& s) { return s.stream == w.name; });
    if (!on) {
      if (held != c.subs.end()) c.subs.erase(held);
      continue;
    }
    if (held != c.subs.end()) continue;  // held already: nothing new
    Sub s{w.name, w.kind, w.book, 0};
    if (w.kind == "depth") {
      after += snapshot_frame(*w.book, ns);
      s.last_u = w.book->u;
      if (!silent()) ++snapshots_sent_;
    } else if (w.kind == "bookTicker") {
      after += ticker_frame(*w.book, ns);
      if (!silent()) ++tickers_sent_;
    }
    c.subs.push_back(std::move(s));
  }
  return gm_reply(id, 200, "null") + after;
}

std::string GeminiFake::answer(Conn& c, const std::string& text, FakeCall& call) {
  call.method = "WS";
  call.path = "?";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    call.status = 400;
    return gm_error("null", 400, -1100, "Malformed request");
  }
  simdjson::dom::element id_e;
  const std::string id =
      root["id"].get(id_e) == simdjson::SUCCESS ? simdjson::minify(id_e) : std::string("null");
  bool has_method = false;
  const std::string method = gm_text(root, "method", &has_method);
  call.params = "id=" + (id.size() > 1 && id.front() == '"' ? id.substr(1, id.size() - 2) : id);
  if (!has_method) {
    call.status = 400;
    return gm_error(id, 400, -1100, "Missing method");
  }
  call.path = method;
  const int64_t now = server_time_ms();
  if (method == "ping") {
    ++c.pings;
    call.status = 200;
    return gm_reply(id, 200, "{}");
  }
  if (method == "time") {
    call.status = 200;
    return gm_reply(id, 200, "{\"serverTime\":" + std::to_string(now) + "}");
  }
  if (method == "subscribe" || method == "unsubscribe") {
    simdjson::dom::element params;
    if (root["params"].get(params) != simdjson::SUCCESS) {
      call.status = 400;
      return gm_error(id, 400, -1102, "Missing params");
    }
    return subscribe(c, id, params, method == "subscribe", call);
  }
  if (method == "order.place" || method == "order.cancel") {
    return answer_order(c, id, method, root, now, call);
  }
  call.status = 400;
  return gm_error(id, 400, -1100, "Unknown method " + method);
}

void GeminiFake::service_once() {
  {
    std::vector<FakeCall> upgrades;
    {
      std::lock_guard lock(nonce_mu_);
      upgrades.swap(upgrade_calls_);
    }
    std::lock_guard lock(mu_);
    for (FakeCall& call : upgrades) calls_.add(std::move(call));
  }
  take_requests(
      conns_,
      [this](std::size_t i, Conn& c) {
        c.index = i;
        const std::string request = servers_.ws().request(i);
        c.authed = !http_header_value(request, "X-GEMINI-APIKEY").empty();
        std::string path, query;
        split_target(upgrade_target(request), path, query);
        c.cancel_on_disconnect = query_param(query, "cancelOnDisconnect") == "true";
      },
      [this](Conn& c, const std::string& text, FakeCall& call) { return answer(c, text, call); },
      [this](std::size_t) { flush_outbox(); });
  const int64_t now = server_time_ms();
  std::lock_guard lock(mu_);
  for (auto& [index, c] : conns_) {
    if (c->ended || servers_.ws().open(index)) continue;
    c->ended = true;
    if (c->cancel_on_disconnect) end_connection_orders(index, now);
  }
  account_tick(now);
  flush_outbox();
}

std::vector<GeminiStreamConn> GeminiFake::stream_connections() const {
  return stream_rows<GeminiStreamConn>(
      servers_.ws(), mu_, conns_, [](const Conn& from, GeminiStreamConn& c) {
        c.role = from.authed ? GeminiLinkRole::Order : GeminiLinkRole::Md;
        c.cancel_on_disconnect = from.cancel_on_disconnect;
        for (const Sub& s : from.subs) c.channels.push_back(s.stream);
        c.pings = from.pings;
        c.requests = from.requests;
      });
}

std::size_t GeminiFake::open_links() const { return count_open(stream_connections()); }

std::size_t GeminiFake::open_channels() const { return count_open_channels(stream_connections()); }

}  // namespace quovix::test
