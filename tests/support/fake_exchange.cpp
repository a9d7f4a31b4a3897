#include "support/fake_exchange.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "support/test_certs.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

int64_t fake_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FakeScaled parse_fake_scaled(std::string_view s) {
  FakeScaled r;
  bool frac = false;
  for (const char c : s) {
    if (c == '.') {
      frac = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    r.units = r.units * 10 + (c - '0');
    if (frac) ++r.decimals;
  }
  return r;
}

std::string format_fake_scaled(int64_t v, int decimals) {
  const bool negative = v < 0;
  uint64_t a = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(a);
  if (decimals > 0) {
    if (digits.size() <= static_cast<std::size_t>(decimals)) {
      digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
  }
  return negative ? "-" + digits : digits;
}

int64_t e8(std::string_view s) {
  const bool negative = s.starts_with('-');
  const FakeScaled v = parse_fake_scaled(negative ? s.substr(1) : s);
  int64_t units = v.units;
  for (int d = v.decimals; d < 8; ++d) units *= 10;
  return negative ? -units : units;
}

bool fake_e8(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  int decimals = -1;
  bool digits = false;
  for (const char c : s) {
    if (c == '.') {
      if (decimals >= 0) return false;
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    if (decimals >= 0 && ++decimals > 8) return false;
    v = v * 10 + (c - '0');
    digits = true;
    if (v > (__int128{1} << 100)) return false;
  }
  if (!digits) return false;
  for (int d = decimals < 0 ? 0 : decimals; d < 8; ++d) v *= 10;
  if (v > INT64_MAX) return false;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

std::string fake_text(int64_t v, int decimals) {
  int64_t div = 1;
  for (int i = decimals; i < 8; ++i) div *= 10;
  return format_fake_scaled(v / div, decimals);
}

int64_t fake_mul(int64_t a_e8, int64_t b_e8) {
  return static_cast<int64_t>(static_cast<__int128>(a_e8) * b_e8 / 100'000'000);
}

std::string fake_dec(int64_t v) {
  std::string s = fake_text(v, 8);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Closing first: the part that reduces the position realizes against the entry, and only
// what is left over after the position reaches zero opens at the fill's price.
int64_t fake_position_fill(int64_t& size, int64_t& entry, int64_t signed_qty, int64_t price) {
  const int64_t held = size < 0 ? -size : size;
  const int64_t qty = signed_qty < 0 ? -signed_qty : signed_qty;
  int64_t realized = 0;
  if (size == 0 || (size > 0) == (signed_qty > 0)) {
    entry = static_cast<int64_t>(
        (static_cast<__int128>(entry) * held + static_cast<__int128>(price) * qty) / (held + qty));
  } else {
    realized = fake_mul(size > 0 ? price - entry : entry - price, std::min(held, qty));
    if (qty > held) entry = price;
  }
  size += signed_qty;
  if (size == 0) entry = 0;
  return realized;
}

int64_t fake_unit_e8(const FakeScaled& s) {
  int64_t v = s.units;
  for (int i = s.decimals; i < 8; ++i) v *= 10;
  return v;
}

int64_t fake_ticks(std::string_view price, std::string_view tick_size) {
  const int64_t tick = e8(tick_size);
  return tick > 0 ? e8(price) / tick : 0;
}

void split_target(const std::string& target, std::string& path, std::string& query) {
  const std::size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string percent_decode(std::string_view s) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex(s[i + 1]);
      const int l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void FakeCallLog::add(FakeCall call) {
  if (calls_.size() >= 100'000) calls_.erase(calls_.begin(), calls_.begin() + 1000);
  calls_.push_back(std::move(call));
}

std::size_t FakeCallLog::count(const std::string& method, const std::string& path,
                               const std::vector<std::string>& must) const {
  std::size_t n = 0;
  for (const FakeCall& c : calls_) {
    if (c.method != method || c.path != path) continue;
    const std::string hay = "&" + c.params + "&";
    bool all = true;
    for (const std::string& m : must) all &= hay.find("&" + m + "&") != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

std::string query_param(std::string_view query, std::string_view name, bool* found) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      if (found != nullptr) *found = true;
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  if (found != nullptr) *found = false;
  return {};
}

std::vector<std::string> query_param_all(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      out.push_back(percent_decode(pair.substr(name.size() + 1)));
    }
    at = end + 1;
  }
  return out;
}

namespace {

std::string fake_hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string hmac_sha256(const std::string& key, const std::string& data) {
  return fake_hmac(EVP_sha256(), key, data);
}

std::string hmac_sha512(const std::string& key, const std::string& data) {
  return fake_hmac(EVP_sha512(), key, data);
}

std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
  return fake_hex(hmac_sha256(key, data));
}

std::string fake_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::string fake_rfc3339(int64_t ns, int digits) {
  const int64_t sec = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  const int64_t frac = ns - sec * 1'000'000'000;
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (digits > 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    out += "." + std::string(f, static_cast<std::size_t>(std::min(digits, 9)));
  }
  return out + "Z";
}

std::string fake_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool same_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string fake_json_params(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (json.empty() || parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
    return std::string(json);
  }
  std::string out;
  const auto members = [&](const simdjson::dom::element& e) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return;
    for (const auto [key, value] : obj) {
      std::string_view text;
      if (!out.empty()) out.push_back('&');
      out += std::string(key) + "=" +
             (value.get_string().get(text) == simdjson::SUCCESS ? std::string(text)
                                                                : simdjson::minify(value));
    }
  };
  simdjson::dom::array list;
  if (root.get_array().get(list) == simdjson::SUCCESS) {
    for (const simdjson::dom::element e : list) members(e);
  } else {
    members(root);
  }
  return out;
}

FakeReply fake_json_reply(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeHttpServer::Options fake_http_options(bool tls) {
  FakeHttpServer::Options http;
  http.tls = tls;
  if (tls) {
    http.cert_pem = test_certs().leaf.cert;
    http.key_pem = test_certs().leaf.key;
  }
  return http;
}

WsPeerOptions fake_ws_options(
    bool tls, std::function<std::string(const std::string&, const std::string&)> answer_upgrade) {
  WsPeerOptions ws;
  ws.tls = tls;
  ws.upgrades.assign(65536, WsUpgrade::Custom);
  ws.custom_response = std::move(answer_upgrade);
  return ws;
}

std::string upgrade_target(const std::string& request) {
  const std::size_t sp = request.find(' ');
  return sp == std::string::npos ? std::string()
                                 : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

std::string upgrade_path(const std::string& request) {
  const std::string target = upgrade_target(request);
  return target.substr(0, target.find('?'));
}

std::string answer_upgrade(bool known, bool refused, const std::string& accept) {
  if (!known) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (refused) {
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return upgrade_accepted(accept);
}

std::string upgrade_accepted(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

bool wait_upgraded(const WsPeer& ws, std::size_t n, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    std::size_t up = 0;
    const std::size_t total = ws.connections();
    for (std::size_t i = 0; i < total; ++i) up += ws.upgraded(i) ? 1 : 0;
    if (up >= n) return true;
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t count_path_requests(const FakeHttpServer& http, const std::string& method,
                                const std::string& path) {
  std::size_t n = 0;
  for (const FakeRequest& r : http.requests()) {
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

uint64_t fake_random(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void FakeBook::seed(const std::string& tick_size, const std::string& step_size, int64_t start_mid,
                    int levels) {
  tick = parse_fake_scaled(tick_size);
  step = parse_fake_scaled(step_size);
  mid = start_mid > levels + 1 ? start_mid : 100000;
  bids.clear();
  asks.clear();
  pending.clear();
  for (int i = 1; i <= levels; ++i) {
    bids[mid - i] = 10 * i;
    asks[mid + i] = 10 * i + 5;
  }
}

void FakeBook::draw(uint64_t& rng, int levels_wanted) {
  const int levels = std::max(levels_wanted, 1);
  const uint64_t changes = 2 + fake_random(rng) % 2;
  for (uint64_t i = 0; i < changes; ++i) {
    const uint64_t r = fake_random(rng);
    if (r % 5 == 0) {
      const bool up = (r >> 8) % 2 == 0;
      if (up) {
        if (level(false, mid + 1) != 0) set(false, mid + 1, 0);
        set(true, mid, 1 + static_cast<int64_t>(fake_random(rng) % 40));
        ++mid;
      } else {
        if (level(true, mid - 1) != 0) set(true, mid - 1, 0);
        set(false, mid, 1 + static_cast<int64_t>(fake_random(rng) % 40));
        --mid;
      }
      continue;
    }
    const bool bid = (r >> 8) % 2 == 0;
    const int64_t offset = 1 + static_cast<int64_t>((r >> 16) % static_cast<uint64_t>(levels + 1));
    const int64_t p = bid ? mid - offset : mid + offset;
    const std::size_t side = bid ? bids.size() : asks.size();
    int64_t q = 1 + static_cast<int64_t>((r >> 24) % 60);
    if ((r >> 40) % 4 == 0 && side > 1 && level(bid, p) != 0) q = 0;
    set(bid, p, q);
  }
  while (bids.size() > 1 && bids.rbegin()->first < mid - 2 * levels)
    set(true, bids.rbegin()->first, 0);
  while (asks.size() > 1 && asks.rbegin()->first > mid + 2 * levels)
    set(false, asks.rbegin()->first, 0);
  if (bids.empty()) set(true, mid - 1, 7);
  if (asks.empty()) set(false, mid + 1, 7);
}

namespace {

template <class Side>
FakeBook::Changes side_changes(const Side& before, const Side& after) {
  std::set<int64_t, typename Side::key_compare> prices;
  for (const auto& [p, q] : before) prices.insert(p);
  for (const auto& [p, q] : after) prices.insert(p);
  FakeBook::Changes out;
  for (const int64_t p : prices) {
    const auto b = before.find(p);
    const auto a = after.find(p);
    const int64_t was = b == before.end() ? 0 : b->second;
    const int64_t now = a == after.end() ? 0 : a->second;
    if (was != now) out.emplace_back(p, now);
  }
  return out;
}

}  // namespace

FakeBook::Changes FakeBook::changes(const Bids& before, const Bids& after) {
  return side_changes(before, after);
}

FakeBook::Changes FakeBook::changes(const Asks& before, const Asks& after) {
  return side_changes(before, after);
}

bool FakeBook::redraw(uint64_t& rng, int levels, Changes& bid_changes, Changes& ask_changes) {
  const Bids bids_before = bids;
  const Asks asks_before = asks;
  pending.clear();
  draw(rng, levels);
  bid_changes = changes(bids_before, bids);
  ask_changes = changes(asks_before, asks);
  return !bid_changes.empty() || !ask_changes.empty();
}

int64_t FakeBook::level(bool bid, int64_t p) const {
  if (bid) {
    const auto it = bids.find(p);
    return it == bids.end() ? 0 : it->second;
  }
  const auto it = asks.find(p);
  return it == asks.end() ? 0 : it->second;
}

void FakeBook::set(bool bid, int64_t p, int64_t q) {
  pending.push_back(Update{bid, p, level(bid, p)});
  if (bid) {
    if (q == 0)
      bids.erase(p);
    else
      bids[p] = q;
  } else {
    if (q == 0)
      asks.erase(p);
    else
      asks[p] = q;
  }
}

int64_t FakeBook::touch_e8(bool bid) const {
  return (bid ? bids.begin()->first : asks.begin()->first) * fake_unit_e8(tick);
}

std::string FakeBook::price(int64_t ticks) const {
  return format_fake_scaled(ticks * tick.units, tick.decimals);
}

std::string FakeBook::qty(int64_t steps) const {
  return format_fake_scaled(steps * step.units, step.decimals);
}

void FakeBook::view(std::size_t keep, Bids& bids_out, Asks& asks_out) const {
  bids_out = bids;
  asks_out = asks;
  for (std::size_t i = pending.size(); i > keep; --i) {
    const Update& u = pending[i - 1];
    if (u.bid) {
      if (u.before == 0)
        bids_out.erase(u.price);
      else
        bids_out[u.price] = u.before;
    } else {
      if (u.before == 0)
        asks_out.erase(u.price);
      else
        asks_out[u.price] = u.before;
    }
  }
}

void FakeFaults::fail_next(const std::string& method, const std::string& path, int n,
                           FakeReply reply) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{method, path, n, true, std::move(reply), 0});
}

void FakeFaults::delay_next(const std::string& method, const std::string& path, int n,
                            int delay_ms) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{method, path, n, false, {}, delay_ms});
}

bool FakeFaults::apply(const std::string& method, const std::string& path, FakeReply& reply,
                       int& delay_ms) {
  std::lock_guard lock(mu_);
  bool held = false;
  for (Fault& f : faults_) {
    if (f.remaining <= 0 || f.path != path || (!f.method.empty() && f.method != method)) continue;
    --f.remaining;
    if (f.replace) {
      reply = f.reply;
      return true;
    }
    delay_ms = std::max(delay_ms, f.delay_ms);
    held = held || f.delay_ms > 0;
  }
  if (held) ++delayed_;
  return false;
}

void FakeSubRefusals::add(const std::string& channel, int n, int code, const std::string& text) {
  if (n > 0) refusals_.push_back(Refusal{channel, n, code, text});
}

bool FakeSubRefusals::take(const std::string& channel, int& code, std::string& text) {
  for (auto r = refusals_.begin(); r != refusals_.end(); ++r) {
    if (!r->channel.empty() && r->channel != channel) continue;
    code = r->code;
    text = r->text;
    if (--r->remaining <= 0) refusals_.erase(r);
    return true;
  }
  return false;
}

int64_t FakeCountdown::arm(int timeout_s, int64_t now_ms) {
  ++requests_;
  last_timeout_s_ = timeout_s;
  timeout_s_ = timeout_s > 0 ? timeout_s : 0;
  deadline_ms_ = timeout_s_ == 0 ? 0 : now_ms + timeout_s_ * int64_t{1000};
  return deadline_ms_;
}

bool FakeCountdown::lapse(int64_t now_ms) {
  if (timeout_s_ == 0 || now_ms < deadline_ms_) return false;
  timeout_s_ = 0;
  deadline_ms_ = 0;
  ++lapsed_;
  return true;
}

void FakePump::start(int interval_ms) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_.store(false);
  const int every = std::max(interval_ms, 1);
  thread_ = std::thread([this, every] {
    while (!stop_.load()) {
      step_();
      for (int waited = 0; waited < every && !stop_.load(); waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, every - waited)));
      }
    }
  });
}

void FakePump::stop() {
  std::lock_guard lock(mu_);
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

FakeServers::FakeServers(bool tls, Hooks hooks)
    : hooks_(std::move(hooks)), pump_([this] { hooks_.step(); }) {
  http_ = std::make_unique<FakeHttpServer>(fake_http_options(tls));
  http_->on_request("", "", [this](const FakeRequest& r) { return hooks_.rest(r); });
  ws_ = std::make_unique<WsPeer>(
      fake_ws_options(tls, [this](const std::string& request, const std::string& accept) {
        return hooks_.upgrade(request, accept);
      }));
}

void FakeServers::start_service() {
  if (service_.joinable()) return;
  service_ = std::thread([this] {
    while (!service_stop_.load()) {
      hooks_.service();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

void FakeServers::stop() {
  pump_.stop();
  service_stop_.store(true);
  if (service_.joinable()) service_.join();
  http_.reset();
  ws_.reset();
}

FakeExchange::FakeExchange(bool tls, uint64_t seed, int64_t clock_offset_ms)
    : rng_(seed * 0x9E3779B97F4A7C15ull + 1),
      clock_offset_ms_(clock_offset_ms),
      servers_(tls, {[this](const FakeRequest& r) { return handle(r); },
                     [this](const std::string& request, const std::string& accept) {
                       return custom_upgrade(request, accept);
                     },
                     [this] {
                       hold_silence();
                       service_once();
                     },
                     [this] { step(); }}) {}

FakeExchange::~FakeExchange() { servers_.stop(); }

std::string FakeExchange::ca_pem() { return test_certs().ca; }

void FakeExchange::start_threads(int pump_interval_ms) {
  servers_.start_service();
  if (pump_interval_ms > 0) start_pump(pump_interval_ms);
}

void FakeExchange::fail_next(const std::string& method, const std::string& path, int n,
                             FakeReply reply) {
  faults_.fail_next(method, path, n, std::move(reply));
}

void FakeExchange::delay_next(const std::string& method, const std::string& path, int n,
                              int delay_ms) {
  faults_.delay_next(method, path, n, delay_ms);
}

std::vector<FakeCall> FakeExchange::calls() const {
  std::lock_guard lock(mu_);
  return calls_.all();
}

std::size_t FakeExchange::count_calls(const std::string& method, const std::string& path,
                                      const std::vector<std::string>& must) const {
  std::lock_guard lock(mu_);
  return calls_.count(method, path, must);
}

std::size_t FakeExchange::count_requests(const std::string& method, const std::string& path) const {
  return count_path_requests(servers_.http(), method, path);
}

std::size_t FakeExchange::links_seen() const {
  std::size_t n = 0;
  const std::size_t total = servers_.ws().connections();
  for (std::size_t i = 0; i < total; ++i) n += servers_.ws().upgraded(i) ? 1 : 0;
  return n;
}

bool FakeExchange::wait_stream_connections(std::size_t n, int timeout_ms) const {
  return wait_upgraded(servers_.ws(), n, timeout_ms);
}

FakeReply FakeExchange::rest_reply(const FakeRequest& request, const RestAnswer& answer) {
  std::string path, query;
  split_target(request.target, path, query);
  FakeReply reply;
  int delay_ms = 0;
  if (faults_.apply(request.method, path, reply, delay_ms)) return reply;
  reply = answer(path, query);
  reply.delay_ms = std::max(reply.delay_ms, delay_ms);
  return reply;
}

FakeReply FakeExchange::logged_rest_reply(const FakeRequest& request, const RestAnswer& answer) {
  FakeReply reply = rest_reply(request, answer);
  std::string path, query;
  split_target(request.target, path, query);
  if (!request.body.empty()) {
    query += (query.empty() ? "" : "&") + fake_json_params(request.body);
  }
  std::lock_guard lock(mu_);
  calls_.add(FakeCall{request.method, path, std::move(query), reply.status});
  return reply;
}

void FakeExchange::end_links(bool with_reset, const std::function<bool(std::size_t)>& which) {
  WsPeer& ws = servers_.ws();
  const std::size_t n = ws.connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!ws.open(i) || (which && !which(i))) continue;
    if (with_reset) {
      ws.reset(i);
    } else {
      ws.close(i);
    }
  }
}

void FakeExchange::close_links(uint16_t code, const std::string& reason,
                               const std::function<bool(std::size_t)>& which) {
  WsPeer& ws = servers_.ws();
  const std::size_t n = ws.connections();
  for (std::size_t i = 0; i < n; ++i) {
    if (!ws.open(i) || !ws.upgraded(i) || (which && !which(i))) continue;
    ws.send(i, ws_frame(8, ws_close_payload(code, reason)));
    ws.close(i);  // once the close frame is out
  }
}

void FakeExchange::drop_links_as(FakeDrop how, const std::function<bool(std::size_t)>& which) {
  if (how == FakeDrop::Close) {
    close_links(1001, "going away", which);
  } else {
    end_links(how == FakeDrop::Reset, which);
  }
}

void FakeExchange::send_open(std::size_t index, const std::string& bytes) {
  if (servers_.ws().open(index) && !bytes.empty() && !silent()) servers_.ws().send(index, bytes);
}

namespace {

int64_t fake_steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void FakeExchange::go_silent(int ms) {
  silent_until_ms_.store(ms > 0 ? fake_steady_ms() + ms : 0);
  silent_.store(true);
}

void FakeExchange::speak() { silent_.store(false); }

bool FakeExchange::silent() const { return silent_.load(); }

void FakeExchange::hold_silence() {
  const int64_t until = silent_until_ms_.load();
  if (silent_.load() && until > 0 && fake_steady_ms() >= until) silent_.store(false);
  const bool quiet = silent_.load();
  WsPeer& ws = servers_.ws();
  const std::size_t n = ws.connections();
  if (peer_silent_.size() < n) peer_silent_.resize(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (peer_silent_[i] == quiet) continue;
    ws.set_silent(i, quiet);
    peer_silent_[i] = quiet;
  }
}

}  // namespace quovix::test
