// The loopback Gate exchange's account: the signed REST paths, orders and their matching
// against the streamed book, fills, the position and the balance, the countdown cancel, the
// private channels and the WebSocket API (login and order requests).
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/gate_fake.hpp"
#include "support/gate_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

namespace {

constexpr std::size_t kGtMaxHistory = 100'000;
constexpr int64_t kGtE8 = 100'000'000;

int64_t gt_abs(int64_t v) { return v < 0 ? -v : v; }

const char* gt_bool(bool v) { return v ? "true" : "false"; }

// A size as a connection reads it: a string where its upgrade asked for decimal sizes.
std::string gt_contracts(int64_t v, bool decimal) {
  return decimal ? gt_q(fake_dec(v)) : fake_dec(v);
}

// One member of a request object: its type ('s' string, 'n' number, 'b' boolean, 'o' any
// other) and its text (a string unescaped, anything else its JSON text).
struct GtMember {
  bool present = false;
  char type = 0;
  std::string text;
};

GtMember gt_member(const simdjson::dom::element& obj, const char* key) {
  GtMember m;
  simdjson::dom::element v;
  if (!obj.is_object() || obj[key].get(v) != simdjson::SUCCESS) return m;
  m.present = true;
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) {
    m.type = 's';
    m.text = std::string(s);
  } else {
    m.type = v.is_number() ? 'n' : v.is_bool() ? 'b' : 'o';
    m.text = simdjson::minify(v);
  }
  return m;
}

// A query's whole number from min to max, def when absent; false when present and not one.
bool gt_count(const std::string& query, const char* name, long min, long max, long def, long& out) {
  bool found = false;
  const std::string t = query_param(query, name, &found);
  out = def;
  if (!found) return true;
  char* end = nullptr;
  out = std::strtol(t.c_str(), &end, 10);
  return !t.empty() && *end == '\0' && out >= min && out <= max;
}

bool gt_digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "t-" and up to 28 of letters, digits, '_', '-' and '.', as Gate takes a client text.
bool gt_text_ok(std::string_view t) {
  return t.starts_with("t-") && t.size() > 2 && t.size() <= 30 &&
         std::all_of(t.begin() + 2, t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '_' || c == '-' || c == '.';
         });
}

}  // namespace

GateFake::Outcome GateFake::refused(int status, std::string label, std::string message) {
  Outcome out;
  out.status = status;
  out.label = std::move(label);
  out.message = std::move(message);
  return out;
}

struct GateFake::Changes {
  struct Balance {
    std::string type;  // fee, pnl, fund
    std::string text;  // "<contract>:<order id>"
    int64_t change = 0;
    int64_t balance = 0;  // after it
  };
  std::vector<int64_t> orders;  // each changed order once, in order
  std::vector<GateFakeTrade> trades;
  std::vector<std::string> positions;
  std::vector<Balance> balances;
  void order(int64_t id) {
    if (std::find(orders.begin(), orders.end(), id) == orders.end()) orders.push_back(id);
  }
  void position(const std::string& contract) {
    if (std::find(positions.begin(), positions.end(), contract) == positions.end())
      positions.push_back(contract);
  }
};

// ---- signatures and REST ----------------------------------------------------------------

FakeReply GateFake::signature_refusal(const FakeRequest& request, const std::string& path,
                                      const std::string& query, int64_t now, bool& ok) const {
  ok = false;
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
  ok = true;
  return {};
}

// Unknown paths are refused before the signature is looked at, as Gate's router does.
FakeReply GateFake::trading_route(const FakeRequest& request, const std::string& path,
                                  const std::string& query, int64_t now) {
  static const std::map<std::string, std::set<std::string>> kMethods = {
      {"accounts", {"GET"}},
      {"fee", {"GET"}},
      {"positions", {"GET"}},
      {"orders", {"GET", "POST", "DELETE"}},
      {"orders/", {"GET", "PUT", "DELETE"}},
      {"my_trades_timerange", {"GET"}},
      {"countdown_cancel_all", {"POST"}}};
  const std::string prefix = std::string(kGtPrefix) + "/";
  const std::string tail = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
  const std::string key = tail.starts_with("orders/") && tail.size() > 7 ? "orders/" : tail;
  const auto known = kMethods.find(key);
  if (known == kMethods.end()) return error_reply(404, "NOT_FOUND", path + " not found");
  if (known->second.count(request.method) == 0) {
    return error_reply(405, "METHOD_NOT_ALLOWED", request.method + " not allowed on " + path);
  }
  bool ok = false;
  FakeReply refused = signature_refusal(request, path, query, now, ok);
  if (!ok) return refused;
  std::lock_guard lock(mu_);
  if (key == "orders/" && request.method == "GET") {
    const GateFakeOrder* o = order_of(percent_decode(tail.substr(7)));
    return o == nullptr ? error_reply(404, "ORDER_NOT_FOUND", "Order not found")
                        : fake_json_reply(order_json(*o));
  }
  if (key.starts_with("orders") && request.method != "GET") {
    return order_rest(request, tail, query, now);
  }
  if (key == "accounts") return accounts_reply();
  if (key == "fee") return fee_reply(query);
  if (key == "positions") return positions_reply(query);
  if (key == "orders") {
    FakeReply reply = orders_reply(query);
    if (shrink_after_listing_ && reply.status == 200 && query_param(query, "status") == "open") {
      shrink_after_listing_ = false;
      Changes ch;
      for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
        if (!it->second.open()) continue;
        finish(it->second, "cancelled", now, ch);
        break;
      }
      publish(ch, now);
      flush_outbox();
    }
    return reply;
  }
  if (key == "my_trades_timerange") return my_trades_reply(query);
  return countdown_reply(request.body, now);
}

// POST orders, PUT and DELETE orders/{ref}, DELETE orders?contract=C, each counted in the
// REST window, whose figures every reply carries.
FakeReply GateFake::order_rest(const FakeRequest& request, const std::string& tail,
                               const std::string& query, int64_t now) {
  int remain = 0;
  int64_t reset_ms = 0;
  FakeReply reply;
  if (!count_rate(rest_rate_, now, remain, reset_ms)) {
    reply = error_reply(429, "TOO_MANY_REQUESTS", "Request Rate limit Exceeded");
  } else {
    Changes ch;
    const std::string ref = tail.size() > 7 ? percent_decode(tail.substr(7)) : std::string();
    Outcome out = order_fault();
    if (out.ok() && request.method == "POST") {
      out = place(request.body, now, ch);
    } else if (out.ok() && request.method == "PUT") {
      out = amend(ref, request.body, now, ch);
    } else if (out.ok()) {
      out = ref.empty() ? cancel_all(percent_decode(query_param(query, "contract")), now, ch)
                        : cancel(ref, "cancelled", now, ch);
    }
    if (!out.ok()) {
      reply = error_reply(out.status, out.label, out.message);
    } else if (out.order == nullptr) {
      std::string rows;
      for (const GateFakeOrder& o : out.cancelled) {
        rows += (rows.empty() ? "" : ",") + order_json(o);
      }
      reply = fake_json_reply("[" + rows + "]");
    } else {
      reply = fake_json_reply(order_json(*out.order), out.status);
      if (out.status == 201) reply.reason = "Created";
    }
    publish(ch, now);
    flush_outbox();
  }
  reply.headers.emplace_back("X-Gate-RateLimit-Limit", std::to_string(options_.rate_limit));
  reply.headers.emplace_back("X-Gate-RateLimit-Requests-Remain", std::to_string(remain));
  reply.headers.emplace_back("X-Gate-RateLimit-Reset-Timestamp", std::to_string(reset_ms));
  return reply;
}

FakeReply GateFake::accounts_reply() const {
  const int64_t pm = position_margin();
  int64_t maintenance = 0;
  for (const auto& [contract, p] : positions_) {
    maintenance += fake_mul(fake_mul(fake_mul(gt_abs(p.size), p.entry_price), multiplier(contract)),
                            500'000);  // 0.005
  }
  return fake_json_reply(
      "{\"user\":" + options_.user + ",\"currency\":\"USDT\",\"total\":" + gt_q(fake_dec(total_)) +
      ",\"unrealised_pnl\":" + gt_q(fake_dec(unrealised())) + ",\"position_margin\":" +
      gt_q(fake_dec(pm)) + ",\"order_margin\":" + gt_q(fake_dec(order_margin())) +
      ",\"available\":" + gt_q(fake_dec(available_now())) +
      ",\"point\":\"0\",\"bonus\":\"0\",\"in_dual_mode\":" + gt_bool(options_.dual_mode) +
      ",\"maintenance_margin\":" + gt_q(fake_dec(maintenance)) + ",\"enable_credit\":false}");
}

FakeReply GateFake::fee_reply(const std::string& query) const {
  const std::string only = percent_decode(query_param(query, "contract"));
  if (!only.empty() && book_of(only) == nullptr) {
    return error_reply(400, "CONTRACT_NOT_FOUND", "contract " + only + " not found");
  }
  std::string body;
  for (const auto& b : books_) {
    const GateFakeContract& k = b->contract;
    if (!only.empty() && k.name != only) continue;
    body += (body.empty() ? "" : ",") + gt_q(k.name) + ":{\"taker_fee\":" + gt_q(k.taker_fee_rate) +
            ",\"maker_fee\":" + gt_q(k.maker_fee_rate) + "}";
  }
  return fake_json_reply("{" + body + "}");
}

FakeReply GateFake::positions_reply(const std::string& query) const {
  const bool holding = query_param(query, "holding") == "true";
  std::string rows;
  for (const auto& b : books_) {
    const auto it = positions_.find(b->contract.name);
    const GateFakePosition p = it == positions_.end() ? GateFakePosition{} : it->second;
    if (holding && p.size == 0) continue;
    rows += (rows.empty() ? "" : ",") + position_json(b->contract.name, p);
  }
  return fake_json_reply("[" + rows + "]");
}

FakeReply GateFake::orders_reply(const std::string& query) const {
  bool has_status = false;
  const std::string status = query_param(query, "status", &has_status);
  if (!has_status) return error_reply(400, "MISSING_REQUIRED_PARAM", "status is required");
  if (status != "open" && status != "finished") {
    return error_reply(400, "INVALID_PARAM_VALUE", "status must be open or finished");
  }
  const std::string contract = percent_decode(query_param(query, "contract"));
  if (!contract.empty() && book_of(contract) == nullptr) {
    return error_reply(400, "CONTRACT_NOT_FOUND", "contract " + contract + " not found");
  }
  long limit = 0, offset = 0;
  if (!gt_count(query, "limit", 1, 1000, 100, limit) ||
      !gt_count(query, "offset", 0, 1'000'000'000, 0, offset)) {
    return error_reply(400, "INVALID_PARAM_VALUE", "limit must be 1 to 1000, offset 0 or more");
  }
  std::string rows;
  long skipped = 0, listed = 0;
  for (auto it = orders_.rbegin(); it != orders_.rend() && listed < limit; ++it) {
    const GateFakeOrder& o = it->second;
    if (o.status != status || (!contract.empty() && o.contract != contract)) continue;
    if (skipped++ < offset) continue;
    rows += (rows.empty() ? "" : ",") + order_json(o);
    ++listed;
  }
  return fake_json_reply("[" + rows + "]");
}

FakeReply GateFake::my_trades_reply(const std::string& query) const {
  const std::string contract = percent_decode(query_param(query, "contract"));
  long from = 0, to = 0, limit = 0, offset = 0;
  if (!gt_count(query, "from", 0, 99'999'999'999, 0, from) ||
      !gt_count(query, "to", 0, 99'999'999'999, 99'999'999'999, to) ||
      !gt_count(query, "limit", 1, 1000, 100, limit) ||
      !gt_count(query, "offset", 0, 1'000'000'000, 0, offset)) {
    return error_reply(400, "INVALID_PARAM_VALUE", "from, to, limit or offset out of range");
  }
  std::string rows;
  long skipped = 0, listed = 0;
  for (auto it = trades_.rbegin(); it != trades_.rend() && listed < limit; ++it) {
    const GateFakeTrade& t = *it;
    if (t.create_time_ms < from * 1000 || t.create_time_ms > to * 1000 ||
        (!contract.empty() && t.contract != contract)) {
      continue;
    }
    if (skipped++ < offset) continue;
    // The documented row: the fill named "trade_id" (a string), no "id".
    rows += std::string(rows.empty() ? "" : ",") + "{\"trade_id\":\"" + std::to_string(t.id) +
            "\",\"create_time\":" + gt_seconds3(t.create_time_ms) +
            ",\"contract\":" + gt_q(t.contract) + ",\"order_id\":\"" + std::to_string(t.order_id) +
            "\",\"size\":" + fake_dec(t.size) + ",\"price\":" + gt_q(px(t.contract, t.price)) +
            ",\"text\":" + gt_q(t.text) + ",\"fee\":" + gt_q(fake_dec(t.fee)) +
            ",\"point_fee\":\"0\",\"role\":" + gt_q(t.maker ? "maker" : "taker") +
            ",\"close_size\":0}";
    ++listed;
  }
  return fake_json_reply("[" + rows + "]");
}

FakeReply GateFake::countdown_reply(const std::string& body, int64_t now) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return error_reply(400, "INVALID_REQUEST_BODY", "body must be a JSON object");
  }
  const GtMember timeout = gt_member(root, "timeout");
  if (!timeout.present) return error_reply(400, "MISSING_REQUIRED_PARAM", "timeout is required");
  if (timeout.type != 'n' || !gt_digits(timeout.text) ||
      std::strtol(timeout.text.c_str(), nullptr, 10) > 86400) {
    return error_reply(400, "INVALID_PARAM_VALUE", "timeout must be whole seconds");
  }
  const int n = static_cast<int>(std::strtol(timeout.text.c_str(), nullptr, 10));
  if (n != 0 && n < options_.countdown_min_s) {
    // The timeout's documented rule as the refusal's text.
    return error_reply(400, "INVALID_PARAM_VALUE",
                       "At least " + std::to_string(options_.countdown_min_s) +
                           " seconds, 0 means cancel countdown");
  }
  const GtMember contract = gt_member(root, "contract");
  if (contract.present && (contract.type != 's' || book_of(contract.text) == nullptr)) {
    return error_reply(400, "CONTRACT_NOT_FOUND", "contract " + contract.text + " not found");
  }
  countdown_contract_ = contract.present ? contract.text : std::string();
  return fake_json_reply("{\"triggerTime\":" + std::to_string(countdown_.arm(n, now)) + "}");
}

// ---- orders -----------------------------------------------------------------------------

GateFake::Outcome GateFake::order_fault() {
  if (order_faults_ <= 0) return {};
  --order_faults_;
  return refused(order_fault_status_, order_fault_label_, "scripted refusal");
}

GateFakeOrder* GateFake::order_of(const std::string& ref) {
  if (gt_digits(ref)) {
    const auto it = orders_.find(std::strtoll(ref.c_str(), nullptr, 10));
    return it == orders_.end() ? nullptr : &it->second;
  }
  GateFakeOrder* found = nullptr;  // the open one with that text, else the newest
  for (auto& [id, o] : orders_) {
    if (o.text == ref && (found == nullptr || !found->open())) found = &o;
  }
  return found;
}

std::vector<std::pair<int64_t, int64_t>> GateFake::takeable(const Book& b, bool buy,
                                                            int64_t price) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  const FakeBook& k = b.book;
  const int64_t tick = fake_unit_e8(k.tick);
  const int64_t step = fake_unit_e8(k.step);
  const auto add = [&](int64_t ticks, int64_t steps) {
    const int64_t at = ticks * tick;
    if (price != 0 && (buy ? at > price : at < price)) return false;
    out.emplace_back(at, steps * step);
    return true;
  };
  if (buy) {
    for (const auto& [p, q] : k.asks) {
      if (!add(p, q)) break;
    }
  } else {
    for (const auto& [p, q] : k.bids) {
      if (!add(p, q)) break;
    }
  }
  return out;
}

GateFake::Outcome GateFake::place(const std::string& param_json, int64_t now, Changes& ch) {
  simdjson::dom::parser parser;
  simdjson::dom::element r;
  if (parser.parse(param_json).get(r) != simdjson::SUCCESS || !r.is_object()) {
    return refused(400, "INVALID_REQUEST_BODY", "order must be a JSON object");
  }
  const GtMember contract = gt_member(r, "contract");
  const GtMember size = gt_member(r, "size");
  const GtMember price = gt_member(r, "price");
  const GtMember tif = gt_member(r, "tif");
  const GtMember text = gt_member(r, "text");
  const GtMember reduce = gt_member(r, "reduce_only");
  if (!contract.present || !size.present || !price.present) {
    return refused(400, "MISSING_REQUIRED_PARAM", "contract, size and price are required");
  }
  const Book* b = contract.type == 's' ? book_of(contract.text) : nullptr;
  if (b == nullptr) return refused(400, "CONTRACT_NOT_FOUND", "contract not found");
  const GateFakeContract& k = b->contract;
  int64_t sz = 0, p = 0;
  if ((size.type != 'n' && size.type != 's') || !fake_e8(size.text, sz) || sz == 0 ||
      sz % kGtE8 != 0 || gt_abs(sz) < k.order_size_min * kGtE8 ||
      gt_abs(sz) > k.order_size_max * kGtE8) {
    return refused(400, "INVALID_PARAM_VALUE", "size must be whole contracts: " + size.text);
  }
  if (price.type != 's' || !fake_e8(price.text, p) || p < 0) {
    return refused(400, "INVALID_PARAM_VALUE", "price must be a decimal string");
  }
  const std::string t = tif.present ? tif.text : "gtc";
  if (t != "gtc" && t != "ioc" && t != "poc" && t != "fok") {
    return refused(400, "INVALID_PARAM_VALUE", "tif must be gtc, ioc, poc or fok");
  }
  if (p == 0 && t != "ioc" && t != "fok") {
    return refused(400, "INVALID_PARAM_VALUE", "a market order (price 0) needs tif ioc");
  }
  if (p % fake_unit_e8(b->book.tick) != 0) {
    return refused(400, "INVALID_PARAM_VALUE",
                   "price " + price.text + " is not a multiple of " + k.order_price_round);
  }
  if (text.present && (text.type != 's' || !gt_text_ok(text.text))) {
    return refused(400, "INVALID_PARAM_VALUE", "text must be t- and up to 28 characters");
  }
  if (reduce.present && reduce.type != 'b') {
    return refused(400, "INVALID_PARAM_VALUE", "reduce_only must be a boolean");
  }
  const bool reduce_only = reduce.text == "true";
  const auto held = positions_.find(k.name);
  const int64_t pos = held == positions_.end() ? 0 : held->second.size;
  const bool reduces = pos != 0 && (pos > 0) != (sz > 0) && gt_abs(sz) <= gt_abs(pos);
  if (reduce_only && !reduces) {
    return refused(400, "REDUCE_EXCEEDED", "reduce-only order would increase the position");
  }
  const bool buy = sz > 0;
  if (!reduces) {
    const int64_t at = p != 0 ? p : b->book.touch_e8(!buy);
    const int64_t need =
        fake_mul(fake_mul(gt_abs(sz), at), multiplier(k.name)) / std::max(1, options_.leverage);
    if (need > available_now()) {
      return refused(400, "INSUFFICIENT_AVAILABLE", "balance not enough");
    }
  }
  const std::vector<std::pair<int64_t, int64_t>> levels = takeable(*b, buy, p);
  if (t == "poc" && !levels.empty()) {
    return refused(400, "ORDER_POC_IMMEDIATE", "order would be filled immediately");
  }
  int64_t offered = 0;
  for (const auto& [at, q] : levels) offered += q;
  if (t == "fok" && offered < gt_abs(sz)) {
    return refused(400, "ORDER_FOK", "order cannot be filled completely");
  }
  GateFakeOrder o;
  o.id = next_order_id_++;
  o.text = text.present ? text.text : "api";
  o.contract = k.name;
  o.size = o.left = sz;
  o.price = p;
  o.tif = t;
  o.reduce_only = reduce_only;
  o.status = "open";
  o.create_time_ms = o.update_time_ms = now;
  o.update_id = 1;
  GateFakeOrder& stored = orders_[o.id] = o;
  if (orders_.size() > kGtMaxHistory) {
    for (auto it = orders_.begin(); it != orders_.end() && orders_.size() > kGtMaxHistory - 1000;) {
      it = it->second.open() ? std::next(it) : orders_.erase(it);
    }
  }
  ch.order(stored.id);
  take(stored, now, ch);
  if (stored.open() && (t == "ioc" || t == "fok" || p == 0)) finish(stored, "ioc", now, ch);
  Outcome out;
  out.status = 201;
  out.order = &stored;
  return out;
}

void GateFake::take(GateFakeOrder& o, int64_t now, Changes& ch) {
  if (!o.open()) return;
  const Book& b = *book_of(o.contract);
  for (const auto& [at, q] : takeable(b, o.size > 0, o.price)) {
    if (o.left == 0) break;
    book_fill(o, std::min(gt_abs(o.left), q), at, false, now, ch);
  }
}

GateFake::Outcome GateFake::amend(const std::string& ref, const std::string& param_json,
                                  int64_t now, Changes& ch) {
  simdjson::dom::parser parser;
  simdjson::dom::element r;
  if (parser.parse(param_json).get(r) != simdjson::SUCCESS || !r.is_object()) {
    return refused(400, "INVALID_REQUEST_BODY", "amend must be a JSON object");
  }
  GateFakeOrder* o = order_of(ref);
  if (o == nullptr) return refused(404, "ORDER_NOT_FOUND", "Order not found");
  if (!o->open()) return refused(400, "ORDER_FINISHED", "Order finished");
  const GtMember size = gt_member(r, "size");
  const GtMember price = gt_member(r, "price");
  if (!size.present && !price.present) {
    return refused(400, "MISSING_REQUIRED_PARAM", "size or price is required");
  }
  int64_t sz = o->size, p = o->price;
  if (size.present && ((size.type != 'n' && size.type != 's') || !fake_e8(size.text, sz) ||
                       sz == 0 || sz % kGtE8 != 0 || (sz > 0) != (o->size > 0))) {
    return refused(400, "INVALID_PARAM_VALUE", "size must be whole contracts of the same side");
  }
  const Book& b = *book_of(o->contract);
  if (price.present && (price.type != 's' || !fake_e8(price.text, p) || p <= 0 || o->price == 0 ||
                        p % fake_unit_e8(b.book.tick) != 0)) {
    return refused(400, "INVALID_PARAM_VALUE", "price must be a decimal string on the tick");
  }
  if (o->tif == "poc" && !takeable(b, o->size > 0, p).empty()) {
    return refused(400, "ORDER_POC_IMMEDIATE", "order would be filled immediately");
  }
  const int64_t filled = o->size - o->left;
  ++o->amends;
  ++o->update_id;
  o->update_time_ms = now;
  o->price = p;
  ch.order(o->id);
  if (gt_abs(sz) <= gt_abs(filled)) {
    o->size = filled;
    o->left = 0;
    finish(*o, "cancelled", now, ch);
  } else {
    o->size = sz;
    o->left = sz - filled;
    take(*o, now, ch);
  }
  Outcome out;
  out.order = o;
  return out;
}

GateFake::Outcome GateFake::cancel(const std::string& ref, const std::string& finish_as,
                                   int64_t now, Changes& ch) {
  GateFakeOrder* o = order_of(ref);
  if (o == nullptr) return refused(404, "ORDER_NOT_FOUND", "Order not found");
  if (!o->open()) return refused(400, "ORDER_FINISHED", "Order finished");
  finish(*o, finish_as, now, ch);
  Outcome out;
  out.order = o;
  return out;
}

GateFake::Outcome GateFake::cancel_all(const std::string& contract, int64_t now, Changes& ch) {
  if (contract.empty()) return refused(400, "MISSING_REQUIRED_PARAM", "contract is required");
  if (book_of(contract) == nullptr) {
    return refused(400, "CONTRACT_NOT_FOUND", "contract " + contract + " not found");
  }
  Outcome out;
  for (auto& [id, o] : orders_) {
    if (!o.open() || o.contract != contract) continue;
    finish(o, "cancelled", now, ch);
    out.cancelled.push_back(o);
  }
  return out;
}

void GateFake::finish(GateFakeOrder& o, const std::string& finish_as, int64_t now, Changes& ch) {
  o.status = "finished";
  o.finish_as = finish_as;
  o.finish_time_ms = o.update_time_ms = now;
  ++o.update_id;
  ch.order(o.id);
}

// One fill of o: the order, the position, the balance and the history move together.
void GateFake::book_fill(GateFakeOrder& o, int64_t qty, int64_t price, bool maker, int64_t now,
                         Changes& ch) {
  const int64_t signed_qty = o.size > 0 ? qty : -qty;
  const int64_t filled = gt_abs(o.size - o.left);
  o.fill_price = static_cast<int64_t>(
      (static_cast<__int128>(o.fill_price) * filled + static_cast<__int128>(price) * qty) /
      (filled + qty));
  o.left -= signed_qty;
  o.update_time_ms = now;
  ++o.update_id;
  const GateFakeContract& k = book_of(o.contract)->contract;
  const int64_t mult = multiplier(o.contract);
  GateFakePosition& p = positions_[o.contract];
  const int64_t closed =
      fake_mul(fake_position_fill(p.size, p.entry_price, signed_qty, price), mult);
  const int64_t fee = fake_mul(fake_mul(fake_mul(price, qty), mult),
                               e8(maker ? k.maker_fee_rate : k.taker_fee_rate));
  p.realised_pnl += closed - fee;
  p.update_time_ms = now;
  ++p.update_id;
  const std::string text = o.contract + ":" + std::to_string(o.id);
  total_ -= fee;
  ch.balances.push_back({"fee", text, -fee, total_});
  if (closed != 0) {
    total_ += closed;
    ch.balances.push_back({"pnl", text, closed, total_});
  }
  const GateFakeTrade t{next_trade_id_++, o.id, o.text, o.contract, signed_qty, price, fee, maker,
                        o.left,           now};
  trades_.push_back(t);
  if (trades_.size() > kGtMaxHistory) trades_.erase(trades_.begin(), trades_.begin() + 1000);
  ch.trades.push_back(t);
  ch.order(o.id);
  ch.position(o.contract);
  if (o.left == 0) finish(o, "filled", now, ch);
}

// A resting order the book has crossed fills at its own price, up to what the crossing
// levels hold.
void GateFake::fill_crossed(int64_t now) {
  Changes ch;
  for (auto& [id, o] : orders_) {
    if (!o.open() || o.price == 0) continue;
    int64_t offered = 0;
    for (const auto& [at, q] : takeable(*book_of(o.contract), o.size > 0, o.price)) offered += q;
    if (offered > 0) book_fill(o, std::min(offered, gt_abs(o.left)), o.price, true, now, ch);
  }
  publish(ch, now);
  flush_outbox();
}

void GateFake::check_countdown(int64_t now) {
  if (!countdown_.lapse(now)) return;
  Changes ch;
  for (auto& [id, o] : orders_) {
    if (o.open() && (countdown_contract_.empty() || o.contract == countdown_contract_)) {
      finish(o, "cancelled", now, ch);
    }
  }
  publish(ch, now);
  flush_outbox();
}

bool GateFake::count_rate(Rate& r, int64_t now, int& remain, int64_t& reset_ms) const {
  const int64_t window = std::max(1, options_.rate_window_ms);
  if (r.start_ms == 0 || now >= r.start_ms + window) {
    r.start_ms = now;
    r.used = 0;
  }
  ++r.used;
  remain = std::max(0, options_.rate_limit - r.used);
  reset_ms = r.start_ms + window;
  return r.used <= options_.rate_limit;
}

// ---- margins and rows -------------------------------------------------------------------

int64_t GateFake::multiplier(const std::string& contract) const {
  const Book* b = book_of(contract);
  return b == nullptr ? 0 : e8(b->contract.quanto_multiplier);
}

int64_t GateFake::margin_of(const GateFakeOrder& o) const {
  return fake_mul(fake_mul(gt_abs(o.left), o.price), multiplier(o.contract)) /
         std::max(1, options_.leverage);
}

int64_t GateFake::order_margin() const {
  int64_t n = 0;
  for (const auto& [id, o] : orders_) n += o.open() ? margin_of(o) : 0;
  return n;
}

int64_t GateFake::position_margin() const {
  int64_t n = 0;
  for (const auto& [contract, p] : positions_) {
    n += fake_mul(fake_mul(gt_abs(p.size), p.entry_price), multiplier(contract)) /
         std::max(1, options_.leverage);
  }
  return n;
}

// Marked at the book's mid.
int64_t GateFake::unrealised() const {
  int64_t n = 0;
  for (const auto& [contract, p] : positions_) {
    const Book* b = book_of(contract);
    const int64_t mark = b->book.mid * fake_unit_e8(b->book.tick);
    n += fake_mul(fake_mul(p.size, mark - p.entry_price), multiplier(contract));
  }
  return n;
}

int64_t GateFake::available_now() const {
  return e8(options_.available) + (total_ - e8(options_.total)) - order_margin() -
         position_margin();
}

std::string GateFake::px(const std::string& contract, int64_t v) const {
  const Book* b = book_of(contract);
  return v == 0 || b == nullptr ? fake_dec(v) : fake_text(v, b->book.tick.decimals);
}

std::string GateFake::position_mode(const GateFakePosition& p) const {
  if (!options_.dual_mode) return "single";
  return p.size < 0 ? "dual_short" : "dual_long";
}

// The REST and WebSocket API form: prices as strings, times in seconds with decimals.
std::string GateFake::order_json(const GateFakeOrder& o) const {
  const GateFakeContract& k = book_of(o.contract)->contract;
  std::string s = "{\"id\":" + std::to_string(o.id) + ",\"user\":" + options_.user +
                  ",\"contract\":" + gt_q(o.contract) +
                  ",\"create_time\":" + gt_seconds3(o.create_time_ms);
  if (!o.open()) {
    s +=
        ",\"finish_time\":" + gt_seconds3(o.finish_time_ms) + ",\"finish_as\":" + gt_q(o.finish_as);
  }
  return s + ",\"status\":" + gt_q(o.status) + ",\"size\":" + fake_dec(o.size) +
         ",\"iceberg\":0,\"price\":" + gt_q(px(o.contract, o.price)) +
         ",\"close\":false,\"is_close\":false,\"reduce_only\":" + gt_bool(o.reduce_only) +
         ",\"is_reduce_only\":" + gt_bool(o.reduce_only) +
         ",\"is_liq\":false,\"tif\":" + gt_q(o.tif) + ",\"left\":" + fake_dec(o.left) +
         ",\"fill_price\":" + gt_q(px(o.contract, o.fill_price)) + ",\"text\":" + gt_q(o.text) +
         ",\"tkfr\":" + gt_q(k.taker_fee_rate) + ",\"mkfr\":" + gt_q(k.maker_fee_rate) +
         ",\"refu\":0,\"auto_size\":\"\",\"stp_id\":0,\"stp_act\":\"-\",\"amend_text\":\"-\","
         "\"update_time\":" +
         gt_seconds3(o.update_time_ms) + "}";
}

// The futures.orders form: numbers for prices and rates, times in seconds and in ms.
std::string GateFake::order_row(const GateFakeOrder& o, bool decimal) const {
  const GateFakeContract& k = book_of(o.contract)->contract;
  return "{\"contract\":" + gt_q(o.contract) +
         ",\"create_time\":" + std::to_string(o.create_time_ms / 1000) +
         ",\"create_time_ms\":" + std::to_string(o.create_time_ms) +
         ",\"fill_price\":" + px(o.contract, o.fill_price) + ",\"finish_as\":" + gt_q(o.finish_as) +
         ",\"finish_time\":" + std::to_string(o.finish_time_ms / 1000) +
         ",\"finish_time_ms\":" + std::to_string(o.finish_time_ms) +
         ",\"iceberg\":0,\"id\":" + std::to_string(o.id) +
         ",\"is_close\":false,\"is_liq\":false,\"is_reduce_only\":" + gt_bool(o.reduce_only) +
         ",\"left\":" + gt_contracts(o.left, decimal) + ",\"mkfr\":" + k.maker_fee_rate +
         ",\"price\":" + px(o.contract, o.price) +
         ",\"refr\":0,\"refu\":0,\"size\":" + gt_contracts(o.size, decimal) +
         ",\"status\":" + gt_q(o.status) + ",\"text\":" + gt_q(o.text) + ",\"tif\":" + gt_q(o.tif) +
         ",\"tkfr\":" + k.taker_fee_rate + ",\"user\":" + gt_q(options_.user) +
         ",\"update_id\":" + std::to_string(o.update_id) +
         ",\"update_time\":" + std::to_string(o.update_time_ms) + "}";
}

std::string GateFake::position_json(const std::string& contract, const GateFakePosition& p) const {
  const Book* b = book_of(contract);
  const int64_t mult = multiplier(contract);
  const int64_t mark = b->book.mid * fake_unit_e8(b->book.tick);
  std::size_t pending = 0;
  for (const auto& [id, o] : orders_) pending += o.open() && o.contract == contract ? 1 : 0;
  return "{\"user\":" + options_.user + ",\"contract\":" + gt_q(contract) +
         ",\"size\":" + fake_dec(p.size) + ",\"leverage\":\"" + std::to_string(options_.leverage) +
         "\",\"risk_limit\":\"1000000\",\"leverage_max\":" + gt_q(b->contract.leverage_max) +
         ",\"maintenance_rate\":\"0.005\",\"value\":" +
         gt_q(fake_dec(fake_mul(fake_mul(gt_abs(p.size), mark), mult))) + ",\"margin\":" +
         gt_q(fake_dec(fake_mul(fake_mul(gt_abs(p.size), p.entry_price), mult) /
                       std::max(1, options_.leverage))) +
         ",\"entry_price\":" + gt_q(fake_dec(p.entry_price)) +
         ",\"liq_price\":\"0\",\"mark_price\":" + gt_q(px(contract, mark)) +
         ",\"unrealised_pnl\":" +
         gt_q(fake_dec(fake_mul(fake_mul(p.size, mark - p.entry_price), mult))) +
         ",\"realised_pnl\":" + gt_q(fake_dec(p.realised_pnl)) +
         ",\"history_pnl\":" + gt_q(fake_dec(p.realised_pnl)) +
         ",\"last_close_pnl\":\"0\",\"realised_point\":\"0\",\"history_point\":\"0\","
         "\"adl_ranking\":5,\"pending_orders\":" +
         std::to_string(pending) + ",\"close_order\":null,\"mode\":" + gt_q(position_mode(p)) +
         ",\"cross_leverage_limit\":\"0\",\"update_time\":" +
         std::to_string(p.update_time_ms / 1000) +
         ",\"open_time\":" + std::to_string(p.update_time_ms / 1000) + "}";
}

std::string GateFake::position_row(const std::string& contract, const GateFakePosition& p,
                                   bool decimal) const {
  const Book* b = book_of(contract);
  return "{\"contract\":" + gt_q(contract) +
         ",\"cross_leverage_limit\":0,\"entry_price\":" + fake_dec(p.entry_price) +
         ",\"history_pnl\":" + fake_dec(p.realised_pnl) +
         ",\"history_point\":0,\"last_close_pnl\":0,\"leverage\":" +
         std::to_string(options_.leverage) + ",\"leverage_max\":" + b->contract.leverage_max +
         ",\"liq_price\":0,\"maintenance_rate\":0.005,\"margin\":" +
         fake_dec(fake_mul(fake_mul(gt_abs(p.size), p.entry_price), multiplier(contract)) /
                  std::max(1, options_.leverage)) +
         ",\"mode\":" + gt_q(position_mode(p)) + ",\"realised_pnl\":" + fake_dec(p.realised_pnl) +
         ",\"realised_point\":0,\"risk_limit\":1000000,\"size\":" + gt_contracts(p.size, decimal) +
         ",\"time\":" + std::to_string(p.update_time_ms / 1000) +
         ",\"time_ms\":" + std::to_string(p.update_time_ms) + ",\"user\":" + gt_q(options_.user) +
         ",\"update_id\":" + std::to_string(p.update_id) + "}";
}

// ---- the private channels ---------------------------------------------------------------

// Each connection gets, per private channel it holds, one update with the rows that channel
// covers; they wait in the outbox until the request that made them has its reply.
void GateFake::publish(const Changes& ch, int64_t now) {
  for (auto& [index, c] : conns_) {
    if (!servers_.ws().open(index)) continue;
    for (const PrivateSub& s : c->private_subs) {
      std::string rows;
      const auto add = [&](const std::string& row) { rows += (rows.empty() ? "" : ",") + row; };
      if (s.channel == "futures.orders") {
        for (const int64_t id : ch.orders) {
          const GateFakeOrder& o = orders_.at(id);
          if (s.covers(o.contract)) add(order_row(o, c->size_decimal));
        }
      } else if (s.channel == "futures.usertrades") {
        for (const GateFakeTrade& t : ch.trades) {
          if (!s.covers(t.contract)) continue;
          add("{\"id\":\"" + std::to_string(t.id) +
              "\",\"create_time\":" + std::to_string(t.create_time_ms / 1000) +
              ",\"create_time_ms\":" + std::to_string(t.create_time_ms) +
              ",\"contract\":" + gt_q(t.contract) + ",\"order_id\":\"" +
              std::to_string(t.order_id) + "\",\"size\":" + gt_contracts(t.size, c->size_decimal) +
              ",\"price\":" + gt_q(px(t.contract, t.price)) +
              ",\"role\":" + gt_q(t.maker ? "maker" : "taker") + ",\"text\":" + gt_q(t.text) +
              ",\"fee\":" + fake_dec(t.fee) + ",\"point_fee\":0}");
        }
      } else if (s.channel == "futures.positions") {
        for (const std::string& contract : ch.positions) {
          if (s.covers(contract))
            add(position_row(contract, positions_.at(contract), c->size_decimal));
        }
      } else {
        for (const Changes::Balance& m : ch.balances) {
          add("{\"balance\":" + fake_dec(m.balance) + ",\"change\":" + fake_dec(m.change) +
              ",\"text\":" + gt_q(m.text) + ",\"time\":" + std::to_string(now / 1000) +
              ",\"time_ms\":" + std::to_string(now) + ",\"type\":" + gt_q(m.type) +
              ",\"user\":" + gt_q(options_.user) + ",\"currency\":\"USDT\"}");
        }
      }
      if (!rows.empty()) outbox_.emplace_back(index, gt_push(s.channel, "[" + rows + "]", now));
    }
  }
}

void GateFake::flush_outbox() {
  for (const auto& [index, bytes] : outbox_) send_open(index, bytes);
  outbox_.clear();
}

// The channel's auth must sign "channel=<c>&event=<e>&time=<time>" with the account's key;
// the payload names the account's user, then "!all" or contracts (balances: the user only).
int GateFake::private_sub(Conn& c, const simdjson::dom::element& root, const std::string& channel,
                          const std::string& event, const std::vector<std::string>& payload,
                          int64_t time_s, int64_t now, std::string& message) {
  if (event != "subscribe" && event != "unsubscribe") {
    message = "unknown event " + event;
    return 1;
  }
  simdjson::dom::element auth;
  const bool has_auth = root["auth"].get(auth) == simdjson::SUCCESS && auth.is_object();
  const GtMember method = has_auth ? gt_member(auth, "method") : GtMember{};
  const GtMember key = has_auth ? gt_member(auth, "KEY") : GtMember{};
  const GtMember sign = has_auth ? gt_member(auth, "SIGN") : GtMember{};
  const std::string signed_text =
      "channel=" + channel + "&event=" + event + "&time=" + std::to_string(time_s);
  if (method.text != "api_key" || key.text.empty() || sign.text.empty()) {
    message = "authentication fail: auth with method api_key, KEY and SIGN required";
    return 4;
  }
  if (key.text != options_.api_key) {
    message = "authentication fail: invalid key";
    return 4;
  }
  if (gt_abs(time_s - now / 1000) > kGtSignWindowS) {
    message = "authentication fail: time out of window";
    return 4;
  }
  if (!same_nocase(sign.text, fake_hex(hmac_sha512(options_.api_secret, signed_text)))) {
    message = "authentication fail: invalid signature";
    return 4;
  }
  const bool balances = channel == "futures.balances";
  if (payload.empty() || payload[0] != options_.user) {
    message = "payload must start with the user id " + options_.user;
    return 2;
  }
  if (balances ? payload.size() != 1 : payload.size() < 2) {
    message = balances ? "futures.balances takes the user id only"
                       : "payload needs \"!all\" or contracts after the user id";
    return 2;
  }
  PrivateSub s;
  s.channel = channel;
  for (std::size_t i = 1; i < payload.size(); ++i) {
    if (payload[i] == "!all") continue;
    if (book_of(payload[i]) == nullptr) {
      message = "unknown contract " + payload[i];
      return 2;
    }
    s.contracts.push_back(payload[i]);
  }
  if (std::find(payload.begin() + 1, payload.end(), "!all") != payload.end()) s.contracts.clear();
  for (const std::string& p : payload) s.payload += (s.payload.empty() ? "" : ",") + p;
  if (const int code = event == "subscribe" ? sub_fault(channel) : 0; code != 0) {
    message = "scripted failure";
    return code;
  }
  std::erase_if(c.private_subs, [&](const PrivateSub& held) { return held.channel == channel; });
  if (event == "subscribe") c.private_subs.push_back(std::move(s));
  return 0;
}

// ---- the WebSocket API ------------------------------------------------------------------

std::string GateFake::api_frame(const Conn& c, const std::string& req_id, bool ack, int status,
                                const std::string& channel, const std::string& data, bool rate,
                                int remain, int64_t reset_ms, int64_t now) const {
  const std::string conn = std::to_string(c.index);
  std::string header = "{\"response_time\":\"" + std::to_string(now) + "\",\"status\":\"" +
                       std::to_string(status) + "\",\"channel\":" + gt_q(channel) +
                       ",\"event\":\"api\",\"client_id\":\"127.0.0.1-" + conn +
                       "\",\"x_in_time\":" + std::to_string(now * 1000) +
                       ",\"x_out_time\":" + std::to_string(now * 1000 + 37) + ",\"conn_id\":\"c" +
                       conn + "\",\"conn_trace_id\":\"t" + conn +
                       "\",\"trace_id\":" + gt_q(req_id + "-" + std::to_string(now));
  if (rate) {
    header += ",\"x_gate_ratelimit_requests_remain\":" + std::to_string(remain) +
              ",\"x_gate_ratelimit_limit\":" + std::to_string(options_.rate_limit) +
              ",\"x_gat_ratelimit_reset_timestamp\":" + std::to_string(reset_ms);
  }
  return ws_text("{\"request_id\":" + gt_q(req_id) + ",\"ack\":" + gt_bool(ack) +
                 ",\"header\":" + header + "},\"data\":" + data + "}");
}

namespace {

std::string gt_errs(const std::string& label, const std::string& message) {
  return "{\"errs\":{\"label\":" + gt_q(label) + ",\"message\":" + gt_q(message) + "}}";
}

}  // namespace

std::string GateFake::api_login(Conn& c, const std::string& req_id,
                                const simdjson::dom::element& payload, int64_t now,
                                FakeCall& call) {
  const auto refuse = [&](const std::string& label, const std::string& message) {
    call.status = 401;
    return api_frame(c, req_id, false, 401, "futures.login", gt_errs(label, message), false, 0, 0,
                     now);
  };
  if (login_refusals_ > 0) {
    --login_refusals_;
    return refuse(login_refusal_label_, "scripted refusal");
  }
  const GtMember key = gt_member(payload, "api_key");
  const GtMember signature = gt_member(payload, "signature");
  const GtMember timestamp = gt_member(payload, "timestamp");
  if (key.type != 's' || key.text != options_.api_key) {
    return refuse("INVALID_KEY", "Invalid key provided");
  }
  if (!gt_digits(timestamp.text) ||
      gt_abs(std::strtoll(timestamp.text.c_str(), nullptr, 10) - now / 1000) > kGtSignWindowS) {
    return refuse("REQUEST_EXPIRED", "gap between request timestamp and server time exceeds 60");
  }
  const std::string expected =
      fake_hex(hmac_sha512(options_.api_secret, "api\nfutures.login\n\n" + timestamp.text));
  if (signature.type != 's' || !same_nocase(signature.text, expected)) {
    return refuse("INVALID_SIGNATURE", "Signature mismatch");
  }
  c.logged_in = true;
  c.login_req_id = req_id;
  ++logins_ok_;
  call.status = 200;
  return api_frame(c, req_id, false, 200, "futures.login",
                   "{\"result\":{\"api_key\":" + gt_q(options_.api_key) +
                       ",\"uid\":" + gt_q(options_.user) + "}}",
                   false, 0, 0, now);
}

// An order request: refused at once when it cannot be taken (no login, the window full),
// else acknowledged and then answered as its REST call would be.
std::string GateFake::answer_api(Conn& c, const simdjson::dom::element& root,
                                 const std::string& channel, int64_t now, FakeCall& call) {
  simdjson::dom::element payload;
  const bool has_payload = root["payload"].get(payload) == simdjson::SUCCESS && payload.is_object();
  const std::string req_id = has_payload ? gt_member(payload, "req_id").text : std::string();
  call.params = "req_id=" + req_id;
  const auto refuse = [&](int status, const std::string& label, const std::string& message) {
    call.status = status;
    return api_frame(c, req_id, false, status, channel, gt_errs(label, message), false, 0, 0, now);
  };
  if (!has_payload) return refuse(400, "INVALID_REQUEST_BODY", "payload must be an object");
  if (channel == "futures.login") return api_login(c, req_id, payload, now, call);
  const bool place_req = channel == "futures.order_place";
  const bool amend_req = channel == "futures.order_amend";
  if (!place_req && !amend_req && channel != "futures.order_cancel") {
    return refuse(400, "INVALID_PARAM_VALUE", "unknown channel " + channel);
  }
  simdjson::dom::element param;
  std::string param_json = "{}";
  if (payload["req_param"].get(param) == simdjson::SUCCESS) param_json = simdjson::minify(param);
  if (const std::string members = fake_json_params(param_json); !members.empty()) {
    call.params += "&" + members;
  }
  if (!c.logged_in) return refuse(401, "NOT_LOGIN", "login first");
  c.traded = true;
  int remain = 0;
  int64_t reset_ms = 0;
  if (!count_rate(ws_rate_, now, remain, reset_ms)) {
    call.status = 429;
    return api_frame(c, req_id, false, 429, channel,
                     gt_errs("TOO_MANY_REQUESTS", "Request Rate limit Exceeded"), true, remain,
                     reset_ms, now);
  }
  const std::string ack = api_frame(c, req_id, true, 200, channel,
                                    "{\"result\":{\"req_id\":" + gt_q(req_id) +
                                        ",\"req_header\":null,\"req_param\":" + param_json + "}}",
                                    true, remain, reset_ms, now);
  Changes ch;
  Outcome out = order_fault();
  if (out.ok()) {
    simdjson::dom::parser parser;
    simdjson::dom::element p;
    const std::string ref = parser.parse(param_json).get(p) == simdjson::SUCCESS
                                ? gt_member(p, "order_id").text
                                : std::string();
    out = place_req   ? place(param_json, now, ch)
          : amend_req ? amend(ref, param_json, now, ch)
                      : cancel(ref, "cancelled", now, ch);
  }
  const int status = out.ok() ? 200 : out.status;
  call.status = status;
  publish(ch, now);
  return ack + api_frame(c, req_id, false, status, channel,
                         out.ok() ? "{\"result\":" + order_json(*out.order) + "}"
                                  : gt_errs(out.label, out.message),
                         true, remain, reset_ms, now);
}

// ---- controls ---------------------------------------------------------------------------

GateFakeTrade GateFake::fill(const std::string& ref, int64_t qty) {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  GateFakeOrder* o = nullptr;
  if (!ref.empty()) {
    o = order_of(ref);
  } else {
    // The distance from its own side's touch relative to it, comparable across contracts.
    int64_t best = 0;
    for (auto& [id, x] : orders_) {
      if (!x.open() || x.price == 0) continue;
      const int64_t touch = book_of(x.contract)->book.touch_e8(x.size > 0);
      const auto gap = static_cast<int64_t>(static_cast<__int128>(gt_abs(touch - x.price)) * kGtE8 /
                                            std::max<int64_t>(touch, 1));
      if (o == nullptr || gap < best) {
        o = &x;
        best = gap;
      }
    }
  }
  if (o == nullptr || !o->open() || o->price == 0) return {};
  const int64_t n = qty > 0 && qty < gt_abs(o->left) ? qty : gt_abs(o->left);
  Changes ch;
  book_fill(*o, n, o->price, true, now, ch);
  publish(ch, now);
  flush_outbox();
  return trades_.back();
}

bool GateFake::pay_funding(const std::string& contract, int64_t amount) {
  std::lock_guard lock(mu_);
  if (book_of(contract) == nullptr) return false;
  const int64_t now = server_time_ms();
  total_ += amount;
  Changes ch;
  ch.balances.push_back({"fund", contract + ":funding", amount, total_});
  publish(ch, now);
  flush_outbox();
  return true;
}

void GateFake::drop_links(GateLinkRole role, bool with_reset) {
  std::map<std::size_t, GateLinkRole> roles;
  {
    std::lock_guard lock(mu_);
    for (const auto& [index, c] : conns_) roles[index] = c->role();
  }
  end_links(with_reset, [&](std::size_t i) {
    const auto it = roles.find(i);
    return (it == roles.end() ? GateLinkRole::Md : it->second) == role;
  });
}

void GateFake::fail_orders(int n, const std::string& label, int status) {
  std::lock_guard lock(mu_);
  order_faults_ = n;
  order_fault_label_ = label;
  order_fault_status_ = status;
}

void GateFake::shrink_after_next_listing() {
  std::lock_guard lock(mu_);
  shrink_after_listing_ = true;
}

void GateFake::refuse_logins(int n, const std::string& label) {
  std::lock_guard lock(mu_);
  login_refusals_ = n;
  login_refusal_label_ = label;
}

std::vector<GateFakeOrder> GateFake::orders() const { return locked_all(orders_); }

std::vector<GateFakeOrder> GateFake::open_orders(const std::string& contract) const {
  return locked_open(orders_, &GateFakeOrder::contract, contract);
}

std::vector<GateFakeTrade> GateFake::trades() const { return locked(trades_); }

GateFakePosition GateFake::position(const std::string& contract) const {
  return locked_at(positions_, contract);
}

int64_t GateFake::total() const { return locked(total_); }

int64_t GateFake::available() const {
  std::lock_guard lock(mu_);
  return available_now();
}

bool GateFake::countdown_armed() const { return locked(countdown_).timeout_s() > 0; }

int GateFake::countdown_timeout() const { return locked(countdown_).last_timeout_s(); }

std::size_t GateFake::countdown_lapsed() const { return locked(countdown_).lapsed(); }

std::size_t GateFake::countdown_requests() const { return locked(countdown_).requests(); }

std::size_t GateFake::logins_accepted() const { return locked(logins_ok_); }

}  // namespace quovix::test
