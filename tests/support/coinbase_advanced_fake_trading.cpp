// The loopback Coinbase Advanced Trade exchange's account: the token checks, order entry
// and its matching against the books, batch cancels, the order, fill and account listings,
// balances and fees, and the user channel's frames. Everything but the token check runs
// under mu_.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/coinbase_advanced_fake.hpp"
#include "support/coinbase_advanced_fake_internal.hpp"
#include "support/ws_peer.hpp"

namespace quovix::test {

namespace {

constexpr int64_t kCbTokenLifetimeS = 120;

// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout` and its public
// half with `openssl ec -pubout`.
constexpr const char* kCbPrivatePem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIGVHsvR0D3otzB9j7OvQuYLFh0MA2+sOdot288Zha3bRoAoGCCqGSM49\n"
    "AwEHoUQDQgAEkRnhM9cntGHA5ArJcihL1h4XJiZLtgypSn7nMZdEZMN0I+bZbcOx\n"
    "c6P9ZyfqiJxqX2gCOQ6jH/z6YQV8PVMJCw==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr const char* kCbPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEkRnhM9cntGHA5ArJcihL1h4XJiZL\n"
    "tgypSn7nMZdEZMN0I+bZbcOxc6P9ZyfqiJxqX2gCOQ6jH/z6YQV8PVMJCw==\n"
    "-----END PUBLIC KEY-----\n";

constexpr const char* kCbB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string cb_b64url(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    acc = (acc << 8) | static_cast<uint8_t>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kCbB64Url[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kCbB64Url[(acc << (6 - bits)) & 63]);
  return out;
}

// Unpadded base64url only; false for another character, padding or a stray last digit.
bool cb_b64url_decode(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : in) {
    const char* at = std::strchr(kCbB64Url, ch);
    if (ch == '\0' || at == nullptr) return false;
    acc = (acc << 6) | static_cast<uint32_t>(at - kCbB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

std::string cb_text(const simdjson::dom::element& e, const char* key, bool* found = nullptr) {
  std::string_view s;
  const bool ok = e[key].get_string().get(s) == simdjson::SUCCESS;
  if (found != nullptr) *found = ok;
  return ok ? std::string(s) : std::string();
}

// A UUID whose last group is n: unique per tag and n, never zero in its last 16 digits.
std::string cb_uuid(uint32_t tag, uint64_t n) {
  uint64_t mix = (n + tag) * 0x9E3779B97F4A7C15ull;
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-a%03x-%012llx", tag,
                static_cast<unsigned>(mix >> 48), static_cast<unsigned>((mix >> 36) & 0xfff),
                static_cast<unsigned>((mix >> 24) & 0xfff),
                static_cast<unsigned long long>(n & 0xffffffffffffull));
  return out;
}

// A whole number parameter from 1 to max (absent: fallback); false for anything else.
bool cb_limit(std::string_view query, const char* name, long fallback, long max, long& out) {
  bool found = false;
  const std::string text = query_param(query, name, &found);
  out = fallback;
  if (!found) return true;
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && out >= 1 && out <= max;
}

// A cursor this fake wrote (a seq); empty: none (0). False for any other text.
bool cb_cursor(std::string_view query, uint64_t& out) {
  const std::string text = percent_decode(query_param(query, "cursor"));
  out = 0;
  if (text.empty()) return true;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0' && out > 0;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as ns since the epoch; false for anything else.
bool cb_parse_rfc3339(const std::string& text, int64_t& ns) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return false;
  int64_t frac = 0;
  int digits = 0;
  if (*rest == '.') {
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
      if (digits < 9) frac = frac * 10 + (*rest - '0');
    }
    if (digits == 0) return false;
  }
  if (std::string_view(rest) != "Z") return false;
  for (int d = digits; d < 9; ++d) frac *= 10;
  ns = static_cast<int64_t>(timegm(&tm)) * 1'000'000'000 + frac;
  return true;
}

std::string cb_time_in_force(const std::string& config) {
  if (config == "limit_limit_gtc") return "GOOD_UNTIL_CANCELLED";
  return config == "limit_limit_fok" ? "FILL_OR_KILL" : "IMMEDIATE_OR_CANCEL";
}

bool cb_fiat(const std::string& currency) {
  return currency == "USD" || currency == "EUR" || currency == "GBP";
}

std::string cb_avg(const CoinbaseAdvFakeOrder& o) {
  return fake_dec(o.filled > 0 ? static_cast<int64_t>(static_cast<__int128>(o.filled_value) *
                                                      100'000'000 / o.filled)
                               : 0);
}

// One refusal of POST orders: error, and the failure reason under its member's name.
struct CbRefusal {
  const char* error;
  const char* reason;
  bool preview;  // preview_failure_reason (else new_order_failure_reason)
};

using CbLevels = std::vector<std::pair<int64_t, int64_t>>;  // price, size (1e-8)

// The levels of one side of book a taker reaches, best first, up to limit (0: any price).
template <class Side>
CbLevels cb_reach(const Side& side, const FakeBook& book, bool buy, int64_t limit) {
  CbLevels out;
  for (const auto& [ticks, steps] : side) {
    const int64_t price = ticks * fake_unit_e8(book.tick);
    if (limit != 0 && (buy ? price > limit : price < limit)) break;
    out.emplace_back(price, steps * fake_unit_e8(book.step));
  }
  return out;
}

bool cb_named(const std::vector<std::string>& list, const std::string& v) {
  return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
}

// One page of rows (oldest first) newest first: those keep takes below the cursor (a seq;
// 0: none), at most limit; more when another one waits.
template <class Row, class Keep>
std::vector<const Row*> cb_newest(const std::vector<const Row*>& rows, uint64_t cursor, long limit,
                                  Keep keep, bool& more) {
  std::vector<const Row*> out;
  more = false;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if ((cursor != 0 && (*it)->seq >= cursor) || !keep(**it)) continue;
    if (static_cast<long>(out.size()) == limit) {
      more = true;
      break;
    }
    out.push_back(*it);
  }
  return out;
}

struct CbKeyFree {
  void operator()(void* k) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }
};

}  // namespace

// ---- tokens -------------------------------------------------------------------------------

const std::string& coinbase_adv_fake_private_pem() {
  static const std::string pem = kCbPrivatePem;
  return pem;
}

const std::string& coinbase_adv_fake_public_pem() {
  static const std::string pem = kCbPublicPem;
  return pem;
}

CoinbaseAdvJwtClaims coinbase_adv_jwt_claims(int64_t now_s, const std::string& uri) {
  CoinbaseAdvJwtClaims c;
  c.nbf = now_s;
  c.exp = now_s + kCbTokenLifetimeS;
  c.uri = uri;
  return c;
}

std::string coinbase_adv_fake_jwt(const std::string& private_pem, const CoinbaseAdvJwtClaims& c) {
  std::string nonce = c.nonce;
  if (nonce.empty()) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    nonce = fake_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  }
  const std::string header = "{\"alg\":" + cb_q(c.alg) + ",\"kid\":" + cb_q(c.kid) +
                             ",\"nonce\":" + cb_q(nonce) + ",\"typ\":" + cb_q(c.typ) + "}";
  std::string claims = "{\"sub\":" + cb_q(c.sub) + ",\"iss\":" + cb_q(c.iss) +
                       ",\"nbf\":" + std::to_string(c.nbf) + ",\"exp\":" + std::to_string(c.exp);
  if (!c.uri.empty()) claims += ",\"uri\":" + cb_q(c.uri);
  const std::string signing_input = cb_b64url(header) + "." + cb_b64url(claims + "}");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t der_len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(signing_input.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, msg, signing_input.size()) != 1) {
    return {};
  }
  std::vector<unsigned char> der(der_len);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, msg, signing_input.size()) != 1) return {};
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
  if (!sig) return {};
  unsigned char rs[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32) {
    return {};
  }
  return signing_input + "." + cb_b64url(std::string_view(reinterpret_cast<char*>(rs), 64));
}

void CoinbaseAdvancedFake::open_account() {
  const std::string& pem =
      options_.public_key_pem.empty() ? coinbase_adv_fake_public_pem() : options_.public_key_pem;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key != nullptr) public_key_ = std::shared_ptr<void>(key, CbKeyFree{});
  account_ = std::make_unique<Account>();
  Account& a = *account_;
  a.maker_fee = e8(options_.maker_fee);
  a.taker_fee = e8(options_.taker_fee);
  for (const auto& [currency, amount] : options_.balances) {
    if (a.amounts.count(currency) == 0) a.currencies.push_back(currency);
    a.amounts[currency] = e8(amount);
  }
  for (const auto& b : books_) {
    for (const std::string& c : {b->product.base, b->product.quote}) {
      if (a.amounts.emplace(c, 0).second) a.currencies.push_back(c);
    }
  }
}

bool CoinbaseAdvancedFake::check_token(const std::string& token, const std::string& uri,
                                       std::string& why) const {
  const auto refuse = [&](std::string text) {
    why = std::move(text);
    std::lock_guard lock(token_mu_);
    ++tokens_.refused;
    tokens_.last_refusal = why;
    return false;
  };
  int scripted = tokens_to_refuse_.load();
  while (scripted > 0 && !tokens_to_refuse_.compare_exchange_weak(scripted, scripted - 1)) {
  }
  if (scripted > 0) return refuse("token refused (scripted)");
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    return refuse("token is not header.claims.signature");
  }
  std::string header_text, claims_text, sig;
  if (!cb_b64url_decode(std::string_view(token).substr(0, dot1), header_text) ||
      !cb_b64url_decode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1), claims_text) ||
      !cb_b64url_decode(std::string_view(token).substr(dot2 + 1), sig)) {
    return refuse("token part is not unpadded base64url");
  }
  simdjson::dom::parser hp, cp;
  simdjson::dom::element header, claims;
  if (hp.parse(header_text).get(header) != simdjson::SUCCESS || !header.is_object() ||
      cp.parse(claims_text).get(claims) != simdjson::SUCCESS || !claims.is_object()) {
    return refuse("token header or claims are not a JSON object");
  }
  if (cb_text(header, "alg") != "ES256") return refuse("alg is not ES256");
  if (cb_text(header, "typ") != "JWT") return refuse("typ is not JWT");
  if (cb_text(header, "kid") != options_.key_name) return refuse("unknown kid");
  const std::string nonce = cb_text(header, "nonce");
  if (nonce.empty()) return refuse("no nonce");
  if (cb_text(claims, "sub") != options_.key_name) return refuse("sub is not the key name");
  if (cb_text(claims, "iss") != "cdp") return refuse("iss is not cdp");
  int64_t nbf = 0, exp = 0;
  if (claims["nbf"].get_int64().get(nbf) != simdjson::SUCCESS ||
      claims["exp"].get_int64().get(exp) != simdjson::SUCCESS) {
    return refuse("nbf and exp must be whole numbers");
  }
  if (exp - nbf != kCbTokenLifetimeS) return refuse("exp - nbf is not 120");
  const int64_t ms = server_time_ms();
  const int64_t now_s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (nbf > now_s + 1) return refuse("token not valid yet");
  if (exp <= now_s) return refuse("token expired");
  bool has_uri = false;
  const std::string claimed = cb_text(claims, "uri", &has_uri);
  if (uri.empty() && has_uri) return refuse("a user subscription's token names no uri");
  if (!uri.empty() && claimed != uri) {
    return refuse("uri claim \"" + claimed + "\" is not \"" + uri + "\"");
  }
  if (sig.size() != 64 || !public_key_) return refuse("bad signature");
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return refuse("bad signature");
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(es.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string_view signed_part = std::string_view(token).substr(0, dot2);
  const bool good = der_len > 0 &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                         static_cast<EVP_PKEY*>(public_key_.get())) == 1 &&
                    EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(signed_part.data()),
                                     signed_part.size()) == 1;
  OPENSSL_free(der);
  if (!good) return refuse("bad signature");
  std::lock_guard lock(token_mu_);
  ++tokens_.verified;
  if (!nonces_.insert(nonce).second) ++tokens_.reused;
  return true;
}

bool CoinbaseAdvancedFake::check_bearer(const FakeRequest& request, const std::string& path,
                                        std::string& why) const {
  const std::string auth = http_header_value(request.head, "Authorization");
  if (!auth.starts_with("Bearer ") || auth.size() == 7) {
    why = "no bearer token";
    std::lock_guard lock(token_mu_);
    ++tokens_.refused;
    tokens_.last_refusal = why;
    return false;
  }
  return check_token(auth.substr(7), request.method + " " + options_.jwt_host + path, why);
}

CoinbaseAdvFakeTokens CoinbaseAdvancedFake::tokens() const {
  std::lock_guard lock(token_mu_);
  return tokens_;
}

// ---- REST ---------------------------------------------------------------------------------

bool CoinbaseAdvancedFake::trading_path(const std::string& path) {
  const std::string_view order_prefix(kOrderPrefix);
  return path == kOrdersPath || path == kBatchCancelPath || path == kAccountsPath ||
         (path.starts_with(order_prefix) && path.size() > order_prefix.size());
}

FakeReply CoinbaseAdvancedFake::trading_reply(const FakeRequest& request, const std::string& path,
                                              const std::string& query) {
  const bool post = path == kOrdersPath || path == kBatchCancelPath;
  if (request.method != (post ? "POST" : "GET")) {
    return error_reply(405, "METHOD_NOT_ALLOWED", "method not allowed");
  }
  std::string why;
  if (!check_bearer(request, path, why)) return error_reply(401, "UNAUTHENTICATED", why);
  const int64_t now_ns = server_time_ms() * 1'000'000;
  std::lock_guard lock(mu_);
  FakeReply r;
  if (path == kOrdersPath) {
    r = place_reply(request.body, now_ns);
  } else if (path == kBatchCancelPath) {
    r = batch_cancel_reply(request.body);
  } else if (path == kAccountsPath) {
    r = accounts_reply(query);
  } else if (path == kHistoricalBatchPath) {
    r = orders_page_reply(query);
  } else if (path == kFillsPath) {
    r = fills_page_reply(query);
  } else {
    r = order_reply(percent_decode(path.substr(std::strlen(kOrderPrefix))));
  }
  flush_outbox();
  return r;
}

FakeReply CoinbaseAdvancedFake::place_reply(const std::string& body, int64_t now_ns) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object config;
  if (parser.parse(body).get(root) != simdjson::SUCCESS || !root.is_object() ||
      root["order_configuration"].get_object().get(config) != simdjson::SUCCESS) {
    return error_reply(400, "INVALID_ARGUMENT", "body needs an object order_configuration");
  }
  CoinbaseAdvFakeOrder o;
  o.client_order_id = cb_text(root, "client_order_id");
  o.product_id = cb_text(root, "product_id");
  const std::string side = cb_text(root, "side");
  if (o.client_order_id.empty()) return error_reply(400, "INVALID_ARGUMENT", "client_order_id");
  const std::string config_json = simdjson::minify(config);
  const auto refuse = [&](const CbRefusal& k, const std::string& message) {
    return fake_json_reply(
        "{\"success\":false,\"failure_reason\":\"UNKNOWN_FAILURE_REASON\",\"order_id\":\"\","
        "\"error_response\":{\"error\":" +
        cb_q(k.error) + ",\"message\":" + cb_q(message) + ",\"error_details\":" + cb_q(message) +
        (k.preview ? ",\"preview_failure_reason\":" : ",\"new_order_failure_reason\":") +
        cb_q(k.reason) + "},\"order_configuration\":" + config_json + "}");
  };
  Account& a = *account_;
  if (a.refuse_n > 0) {
    --a.refuse_n;
    return refuse({a.refuse_error.c_str(), a.refuse_error.c_str(), false}, "scripted refusal");
  }
  if (a.client_ids.count(o.client_order_id) != 0) {
    return refuse({"DUPLICATE_CLIENT_ORDER_ID", "DUPLICATE_CLIENT_ORDER_ID", false},
                  "client_order_id " + o.client_order_id + " was used before");
  }
  const Book* b = book_of(o.product_id);
  if (b == nullptr) {
    return refuse({"INVALID_PRODUCT_ID", "INVALID_PRODUCT_ID", false}, "unknown product_id");
  }
  const CoinbaseAdvFakeProduct& p = b->product;
  if (p.status != "online" || p.trading_disabled || p.cancel_only || p.is_disabled) {
    return refuse({"TRADING_DISABLED", "TRADING_DISABLED", false}, "product is not trading");
  }
  if (side != "BUY" && side != "SELL") {
    return refuse({"INVALID_SIDE", "INVALID_SIDE", false}, "side must be BUY or SELL");
  }
  o.buy = side == "BUY";
  const CbRefusal unsupported{"UNSUPPORTED_ORDER_CONFIGURATION", "UNSUPPORTED_ORDER_CONFIGURATION",
                              false};
  if (config.size() != 1) return refuse(unsupported, "one order configuration needed");
  const auto member = *config.begin();
  o.config = std::string(member.key);
  const bool market = o.config == "market_market_ioc";
  if (!market && o.config != "limit_limit_gtc" && o.config != "sor_limit_ioc" &&
      o.config != "limit_limit_fok") {
    return refuse(unsupported, o.config + " is not served");
  }
  simdjson::dom::element fields = member.value;
  // "To buy a product, provide a quote_size; to sell, provide a base_size."
  if (market && o.buy) return refuse(unsupported, "a market buy takes a quote_size");
  if (!fields.is_object() || !fake_e8(cb_text(fields, "base_size"), o.size) || o.size <= 0) {
    return refuse(unsupported, "base_size needed as a decimal string");
  }
  if (!market && (!fake_e8(cb_text(fields, "limit_price"), o.price) || o.price <= 0)) {
    return refuse({"INVALID_PRICE_PRECISION", "INVALID_PRICE_PRECISION", false},
                  "limit_price needed as a decimal string");
  }
  simdjson::dom::element post_only;
  if (o.config == "limit_limit_gtc" && fields["post_only"].get(post_only) == simdjson::SUCCESS) {
    if (post_only.get_bool().get(o.post_only) != simdjson::SUCCESS) {
      return error_reply(400, "INVALID_ARGUMENT", "post_only must be true or false");
    }
  }
  const int64_t lot = e8(p.base_increment);
  const int64_t tick = e8(p.quote_increment);
  if (lot > 0 && o.size % lot != 0) {
    return refuse({"INVALID_SIZE_PRECISION", "INVALID_SIZE_PRECISION", false},
                  "base_size is off the base_increment " + p.base_increment);
  }
  if (o.size < e8(p.base_min_size)) {
    return refuse({"UNKNOWN_FAILURE_REASON", "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL", true},
                  "base_size is below " + p.base_min_size);
  }
  if (!market && tick > 0 && o.price % tick != 0) {
    return refuse({"INVALID_PRICE_PRECISION", "INVALID_PRICE_PRECISION", false},
                  "limit_price is off the quote_increment " + p.quote_increment);
  }
  const int64_t best_ask = b->book.touch_e8(false);
  const int64_t best_bid = b->book.touch_e8(true);
  const int64_t price = market ? (o.buy ? best_ask : best_bid) : o.price;
  const int64_t notional = fake_mul(o.size, price);
  if (notional < e8(p.quote_min_size)) {
    return refuse({"UNKNOWN_FAILURE_REASON", "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL", true},
                  "notional is below " + p.quote_min_size);
  }
  if (o.post_only && (o.buy ? o.price >= best_ask : o.price <= best_bid)) {
    return refuse({"INVALID_LIMIT_PRICE_POST_ONLY", "PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY", true},
                  "post-only limit price would take liquidity");
  }
  const std::string& pays = o.buy ? p.quote : p.base;
  const int64_t needs = o.buy ? notional + fake_mul(notional, a.taker_fee) : o.size;
  if (needs > a.amounts[pays] - held(pays)) {
    return refuse({"INSUFFICIENT_FUND", "PREVIEW_INSUFFICIENT_FUND", true},
                  "insufficient " + pays + " balance");
  }
  o.seq = a.next_order++;
  o.order_id = cb_uuid(0x0bde0001, o.seq);
  o.status = "OPEN";
  o.created_ns = now_ns;
  a.client_ids.insert(o.client_order_id);
  CoinbaseAdvFakeOrder& placed = a.orders[o.seq] = o;
  a.by_id[placed.order_id] = placed.seq;
  const std::string reply =
      "{\"success\":true,\"success_response\":{\"order_id\":" + cb_q(placed.order_id) +
      ",\"product_id\":" + cb_q(placed.product_id) + ",\"side\":" + cb_q(side) +
      ",\"client_order_id\":" + cb_q(placed.client_order_id) +
      "},\"order_configuration\":" + config_json + "}";
  if (a.fail_n > 0) {
    --a.fail_n;
    placed.reject_reason = a.fail_reason;
    end_order(placed, "FAILED");
  } else {
    push_order(placed);
    take_book(placed, now_ns);
  }
  return fake_json_reply(reply);
}

FakeReply CoinbaseAdvancedFake::batch_cancel_reply(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array ids;
  if (parser.parse(body).get(root) != simdjson::SUCCESS ||
      root["order_ids"].get_array().get(ids) != simdjson::SUCCESS || ids.size() == 0 ||
      ids.size() > 100) {
    return error_reply(400, "INVALID_ARGUMENT", "order_ids needs 1 to 100 ids");
  }
  std::string out = "{\"results\":[";
  for (const simdjson::dom::element e : ids) {
    std::string_view id;
    if (e.get_string().get(id) != simdjson::SUCCESS) {
      return error_reply(400, "INVALID_ARGUMENT", "order_ids must be strings");
    }
    const auto it = account_->by_id.find(std::string(id));
    CoinbaseAdvFakeOrder* o = it == account_->by_id.end() ? nullptr : &account_->orders[it->second];
    const char* reason = "UNKNOWN_CANCEL_FAILURE_REASON";
    if (o == nullptr || (!o->open() && o->status != "FILLED")) reason = "UNKNOWN_CANCEL_ORDER";
    if (o != nullptr && o->status == "FILLED") reason = "ORDER_IS_FULLY_FILLED";
    const bool done = o != nullptr && o->open();
    if (done) {
      o->cancel_reason = "User requested cancel";
      end_order(*o, "CANCELLED");
    }
    if (out.back() != '[') out.push_back(',');
    out += "{\"success\":" + std::string(done ? "true" : "false") +
           ",\"failure_reason\":" + cb_q(reason) + ",\"order_id\":" + cb_q(id) + "}";
  }
  return fake_json_reply(out + "]}");
}

std::string CoinbaseAdvancedFake::order_json(const CoinbaseAdvFakeOrder& o) const {
  std::string config = "{\"base_size\":" + cb_q(fake_dec(o.size));
  if (o.config != "market_market_ioc") config += ",\"limit_price\":" + cb_q(fake_dec(o.price));
  if (o.config == "limit_limit_gtc")
    config += o.post_only ? ",\"post_only\":true" : ",\"post_only\":false";
  const int64_t value = o.filled_value;
  const int64_t percent =
      o.size > 0 ? static_cast<int64_t>(static_cast<__int128>(o.filled) * 10'000'000'000 / o.size)
                 : 0;
  const int64_t hold = o.open() ? (o.buy ? fake_mul(o.left(), o.price) : o.left()) : 0;
  return "{\"order_id\":" + cb_q(o.order_id) + ",\"product_id\":" + cb_q(o.product_id) +
         ",\"user_id\":" + cb_q(options_.user_id) + ",\"order_configuration\":{" + cb_q(o.config) +
         ":" + config + "}},\"side\":" + (o.buy ? "\"BUY\"" : "\"SELL\"") +
         ",\"client_order_id\":" + cb_q(o.client_order_id) + ",\"status\":" + cb_q(o.status) +
         ",\"time_in_force\":" + cb_q(cb_time_in_force(o.config)) +
         ",\"created_time\":" + cb_q(cb_rfc3339(o.created_ns, 6)) +
         ",\"completion_percentage\":" + cb_q(fake_dec(percent)) +
         ",\"filled_size\":" + cb_q(fake_dec(o.filled)) +
         ",\"average_filled_price\":" + cb_q(cb_avg(o)) +
         ",\"fee\":\"\",\"number_of_fills\":" + cb_q(std::to_string(o.fills)) +
         ",\"filled_value\":" + cb_q(fake_dec(value)) +
         ",\"pending_cancel\":false,\"size_in_quote\":false,\"total_fees\":" +
         cb_q(fake_dec(o.fees)) + ",\"size_inclusive_of_fees\":false,\"total_value_after_fees\":" +
         cb_q(fake_dec(o.buy ? value + o.fees : value - o.fees)) +
         ",\"trigger_status\":\"INVALID_ORDER_TYPE\",\"order_type\":" +
         (o.config == "market_market_ioc" ? "\"MARKET\"" : "\"LIMIT\"") +
         ",\"reject_reason\":" + cb_q(o.reject_reason) +
         ",\"settled\":" + (o.open() ? "false" : "true") +
         ",\"product_type\":\"SPOT\",\"reject_message\":\"\",\"cancel_message\":" +
         cb_q(o.cancel_reason) +
         ",\"order_placement_source\":\"RETAIL_ADVANCED\",\"outstanding_hold_amount\":" +
         cb_q(fake_dec(hold)) + ",\"is_liquidation\":false,\"last_fill_time\":" +
         (o.fills > 0 ? cb_q(cb_rfc3339(o.last_fill_ns, 6)) : std::string("null")) +
         ",\"edit_history\":[],\"leverage\":\"\",\"margin_type\":\"UNKNOWN_MARGIN_TYPE\"," +
         "\"retail_portfolio_id\":\"\"}";
}

FakeReply CoinbaseAdvancedFake::orders_page_reply(const std::string& query) const {
  const std::vector<std::string> statuses = query_param_all(query, "order_status");
  const std::vector<std::string> products = query_param_all(query, "product_ids");
  const std::vector<std::string> ids = query_param_all(query, "order_ids");
  long limit = 0;
  uint64_t cursor = 0;
  if (!cb_limit(query, "limit", 100, 1000, limit) || !cb_cursor(query, cursor)) {
    return error_reply(400, "INVALID_ARGUMENT", "bad limit or cursor");
  }
  std::vector<const CoinbaseAdvFakeOrder*> all;
  for (const auto& [seq, o] : account_->orders) all.push_back(&o);
  bool more = false;
  const std::vector<const CoinbaseAdvFakeOrder*> rows = cb_newest(
      all, cursor, limit,
      [&](const CoinbaseAdvFakeOrder& o) {
        return cb_named(statuses, o.status) && cb_named(products, o.product_id) &&
               cb_named(ids, o.order_id);
      },
      more);
  std::string out = "{\"orders\":[";
  for (const CoinbaseAdvFakeOrder* o : rows) out += (out.back() == '[' ? "" : ",") + order_json(*o);
  const std::string next = more ? std::to_string(rows.back()->seq) : std::string();
  return fake_json_reply(out + "],\"sequence\":\"0\",\"has_next\":" + (more ? "true" : "false") +
                         ",\"cursor\":" + cb_q(next) + "}");
}

FakeReply CoinbaseAdvancedFake::fills_page_reply(const std::string& query) const {
  const std::vector<std::string> ids = query_param_all(query, "order_ids");
  const std::vector<std::string> products = query_param_all(query, "product_ids");
  long limit = 0;
  uint64_t cursor = 0;
  if (!cb_limit(query, "limit", 100, 1000, limit) || !cb_cursor(query, cursor)) {
    return error_reply(400, "INVALID_ARGUMENT", "bad limit or cursor");
  }
  int64_t window[2] = {INT64_MIN, INT64_MAX};
  const char* bounds[2] = {"start_sequence_timestamp", "end_sequence_timestamp"};
  for (int i = 0; i < 2; ++i) {
    bool found = false;
    const std::string text = percent_decode(query_param(query, bounds[i], &found));
    if (found && !cb_parse_rfc3339(text, window[i])) {
      return error_reply(400, "INVALID_ARGUMENT", std::string(bounds[i]) + " is not RFC 3339");
    }
  }
  std::vector<const CoinbaseAdvFakeFill*> all;
  for (const CoinbaseAdvFakeFill& f : account_->fills) all.push_back(&f);
  bool more = false;
  const std::vector<const CoinbaseAdvFakeFill*> rows = cb_newest(
      all, cursor, limit,
      [&](const CoinbaseAdvFakeFill& f) {
        return cb_named(ids, f.order_id) && cb_named(products, f.product_id) &&
               f.time_ns >= window[0] && f.time_ns < window[1];
      },
      more);
  std::string out = "{\"fills\":[";
  for (const CoinbaseAdvFakeFill* f : rows) {
    const std::string time = cb_q(cb_rfc3339(f->time_ns, 6));
    if (out.back() != '[') out.push_back(',');
    out += "{\"entry_id\":" + cb_q(f->entry_id) + ",\"trade_id\":" + cb_q(f->trade_id) +
           ",\"order_id\":" + cb_q(f->order_id) + ",\"trade_time\":" + time +
           ",\"trade_type\":\"FILL\",\"price\":" + cb_q(fake_dec(f->price)) +
           ",\"size\":" + cb_q(fake_dec(f->size)) +
           ",\"commission\":" + cb_q(fake_dec(f->commission)) +
           ",\"product_id\":" + cb_q(f->product_id) + ",\"sequence_timestamp\":" + time +
           ",\"liquidity_indicator\":" + (f->maker ? "\"MAKER\"" : "\"TAKER\"") +
           ",\"size_in_quote\":false,\"user_id\":" + cb_q(options_.user_id) +
           ",\"side\":" + (f->buy ? "\"BUY\"" : "\"SELL\"") + ",\"retail_portfolio_id\":\"\"}";
  }
  const std::string next = more ? std::to_string(rows.back()->seq) : std::string();
  return fake_json_reply(out + "],\"cursor\":" + cb_q(next) + "}");
}

FakeReply CoinbaseAdvancedFake::order_reply(const std::string& order_id) const {
  const auto it = account_->by_id.find(order_id);
  if (it == account_->by_id.end()) {
    return error_reply(404, "NOT_FOUND", "order with this orderID was not found");
  }
  return fake_json_reply("{\"order\":" + order_json(account_->orders.at(it->second)) + "}");
}

FakeReply CoinbaseAdvancedFake::accounts_reply(const std::string& query) const {
  long limit = 0;
  uint64_t cursor = 0;
  if (!cb_limit(query, "limit", 49, 250, limit) || !cb_cursor(query, cursor)) {
    return error_reply(400, "INVALID_ARGUMENT", "bad limit or cursor");
  }
  // The cursor names the next account, from 1.
  const std::vector<std::string>& all = account_->currencies;
  const std::size_t from = cursor == 0 ? 0 : static_cast<std::size_t>(cursor - 1);
  const std::size_t to = std::min(all.size(), from + static_cast<std::size_t>(limit));
  const std::string created = cb_q(cb_rfc3339(1'672'628'645'000'000'000, 3));
  const std::string updated = cb_q(cb_rfc3339(server_time_ms() * 1'000'000, 3));
  std::string out = "{\"accounts\":[";
  for (std::size_t i = from; i < to; ++i) {
    const std::string& c = all[i];
    const int64_t amount = account_->amounts.at(c);
    const int64_t hold = held(c);
    if (out.back() != '[') out.push_back(',');
    out += "{\"uuid\":" + cb_q(cb_uuid(0xacc00001, i + 1)) + ",\"name\":" + cb_q(c + " Wallet") +
           ",\"currency\":" + cb_q(c) +
           ",\"available_balance\":{\"value\":" + cb_q(fake_dec(amount - hold)) +
           ",\"currency\":" + cb_q(c) +
           "},\"default\":true,\"active\":true,\"created_at\":" + created +
           ",\"updated_at\":" + updated + ",\"deleted_at\":null,\"type\":" +
           (cb_fiat(c) ? "\"ACCOUNT_TYPE_FIAT\"" : "\"ACCOUNT_TYPE_CRYPTO\"") +
           ",\"ready\":true,\"hold\":{\"value\":" + cb_q(fake_dec(hold)) +
           ",\"currency\":" + cb_q(c) + "},\"retail_portfolio_id\":\"\"," +
           "\"platform\":\"ACCOUNT_PLATFORM_CONSUMER\"}";
  }
  const bool more = to < all.size();
  return fake_json_reply(out + "],\"has_next\":" + (more ? "true" : "false") +
                         ",\"cursor\":" + cb_q(more ? std::to_string(to + 1) : std::string()) +
                         ",\"size\":" + std::to_string(to - from) + "}");
}

// ---- matching -----------------------------------------------------------------------------

int64_t CoinbaseAdvancedFake::held(const std::string& currency) const {
  int64_t sum = 0;
  for (const auto& [seq, o] : account_->orders) {
    if (!o.open()) continue;
    const Book* b = book_of(o.product_id);
    if (o.buy && b->product.quote == currency) {
      const int64_t notional = fake_mul(o.left(), o.price);
      sum += notional + fake_mul(notional, account_->taker_fee);
    } else if (!o.buy && b->product.base == currency) {
      sum += o.left();
    }
  }
  return sum;
}

void CoinbaseAdvancedFake::take_book(CoinbaseAdvFakeOrder& o, int64_t now_ns) {
  const FakeBook& book = book_of(o.product_id)->book;
  const int64_t limit = o.config == "market_market_ioc" ? 0 : o.price;
  const CbLevels levels =
      o.buy ? cb_reach(book.asks, book, true, limit) : cb_reach(book.bids, book, false, limit);
  int64_t available = 0;
  for (const auto& level : levels) available += level.second;
  if (o.config == "limit_limit_fok" && available < o.left()) {
    end_order(o, "CANCELLED");
    return;
  }
  for (const auto& [price, size] : levels) {
    if (o.left() <= 0) break;
    book_fill(o, std::min(size, o.left()), price, false, now_ns, true);
  }
  if (o.open() && o.config != "limit_limit_gtc") end_order(o, "CANCELLED");
}

void CoinbaseAdvancedFake::book_fill(CoinbaseAdvFakeOrder& o, int64_t qty, int64_t price,
                                     bool maker, int64_t now_ns, bool report) {
  Account& a = *account_;
  const CoinbaseAdvFakeProduct& p = book_of(o.product_id)->product;
  const int64_t notional = fake_mul(qty, price);
  CoinbaseAdvFakeFill f;
  f.seq = a.next_fill++;
  f.entry_id = cb_uuid(0xe0e00001, f.seq);
  f.trade_id = cb_uuid(0x7ade0001, f.seq);
  f.order_id = o.order_id;
  f.client_order_id = o.client_order_id;
  f.product_id = o.product_id;
  f.buy = o.buy;
  f.maker = maker;
  f.price = price;
  f.size = qty;
  f.commission = fake_mul(notional, maker ? a.maker_fee : a.taker_fee);
  f.time_ns = now_ns;
  o.filled += qty;
  o.filled_value += notional;
  o.fees += f.commission;
  ++o.fills;
  o.last_fill_ns = now_ns;
  if (o.left() == 0) o.status = "FILLED";
  f.left = o.left();
  a.amounts[p.base] += o.buy ? qty : -qty;
  a.amounts[p.quote] += (o.buy ? -notional : notional) - f.commission;
  f.reported = report && push_order(o);
  a.fills.push_back(std::move(f));
}

void CoinbaseAdvancedFake::end_order(CoinbaseAdvFakeOrder& o, const char* status) {
  o.status = status;
  push_order(o);
}

CoinbaseAdvFakeOrder* CoinbaseAdvancedFake::order_of(const std::string& ref) {
  for (auto& [seq, o] : account_->orders) {
    if (o.open() && (ref.empty() || o.order_id == ref || o.client_order_id == ref)) return &o;
  }
  return nullptr;
}

// ---- the user channel ---------------------------------------------------------------------

bool CoinbaseAdvancedFake::user_covers(const Conn& c, const std::string& product_id) const {
  if (!c.user) return false;
  if (c.user_products.empty()) return true;
  return std::any_of(c.user_products.begin(), c.user_products.end(),
                     [&](const Book* b) { return b->product.product_id == product_id; });
}

std::string CoinbaseAdvancedFake::user_order_json(const CoinbaseAdvFakeOrder& o) const {
  const bool market = o.config == "market_market_ioc";
  const int64_t hold = o.open() ? (o.buy ? fake_mul(o.left(), o.price) : o.left()) : 0;
  return "{\"order_id\":" + cb_q(o.order_id) + ",\"client_order_id\":" + cb_q(o.client_order_id) +
         ",\"cumulative_quantity\":" + cb_q(fake_dec(o.filled)) +
         ",\"leaves_quantity\":" + cb_q(fake_dec(o.open() ? o.left() : 0)) +
         ",\"avg_price\":" + cb_q(cb_avg(o)) + ",\"total_fees\":" + cb_q(fake_dec(o.fees)) +
         ",\"status\":" + cb_q(o.status) + ",\"product_id\":" + cb_q(o.product_id) +
         ",\"creation_time\":" + cb_q(cb_rfc3339(o.created_ns, 6)) +
         ",\"order_side\":" + (o.buy ? "\"BUY\"" : "\"SELL\"") +
         ",\"order_type\":" + (market ? "\"Market\"" : "\"Limit\"") +
         ",\"cancel_reason\":" + cb_q(o.cancel_reason) +
         ",\"reject_reason\":" + cb_q(o.reject_reason) + ",\"total_value_after_fees\":" +
         cb_q(fake_dec(o.buy ? o.filled_value + o.fees : o.filled_value - o.fees)) +
         ",\"contract_expiry_type\":\"UNKNOWN_CONTRACT_EXPIRY_TYPE\",\"product_type\":\"SPOT\"," +
         "\"risk_managed_by\":\"UNKNOWN_RISK_MANAGEMENT_TYPE\",\"time_in_force\":" +
         cb_q(cb_time_in_force(o.config)) +
         ",\"trigger_status\":\"INVALID_ORDER_TYPE\",\"limit_price\":" +
         cb_q(market ? "0" : fake_dec(o.price)) +
         ",\"number_of_fills\":" + cb_q(std::to_string(o.fills)) +
         ",\"filled_value\":" + cb_q(fake_dec(o.filled_value)) +
         ",\"outstanding_hold_amount\":" + cb_q(fake_dec(hold)) +
         ",\"post_only\":" + (o.post_only ? "\"true\"" : "\"false\"") + "}";
}

bool CoinbaseAdvancedFake::push_order(const CoinbaseAdvFakeOrder& o) {
  bool any = false;
  const std::string event = "{\"type\":\"update\",\"orders\":[" + user_order_json(o) + "]}";
  for (auto& [index, c] : conns_) {
    if (!user_covers(*c, o.product_id) || !servers_.ws().open(index)) continue;
    outbox_.emplace_back(index, frame(*c, "user", event));
    any = true;
    if (!silent()) ++order_updates_sent_;
  }
  return any;
}

void CoinbaseAdvancedFake::flush_outbox() {
  for (auto& [index, bytes] : outbox_) send_open(index, bytes);
  outbox_.clear();
}

std::string CoinbaseAdvancedFake::hold_user(Conn& c, const std::vector<Book*>& products, bool on,
                                            const std::string& token, FakeCall& call) {
  const auto held_now = [&](const Book* b) {
    return std::find(c.user_products.begin(), c.user_products.end(), b) != c.user_products.end();
  };
  if (!on) {
    if (products.empty() || !c.user) {
      c.user = false;
      c.user_products.clear();
      return {};
    }
    // Only the products named stop; a connection covering every product keeps them all.
    if (c.user_products.empty()) return {};
    std::erase_if(c.user_products, [&](const Book* b) {
      return std::find(products.begin(), products.end(), b) != products.end();
    });
    c.user = !c.user_products.empty();
    return {};
  }
  std::string why;
  if (token.empty() || !check_token(token, std::string(), why)) {
    call.status = 401;
    return error_frame("authentication failure");
  }
  // What this subscription newly covers: its products, or every product.
  std::vector<const Book*> fresh;
  const bool was_all = c.user && c.user_products.empty();
  for (const auto& bp : books_) {
    const bool asked =
        products.empty() || std::find(products.begin(), products.end(), bp.get()) != products.end();
    if (asked && !was_all && !(c.user && held_now(bp.get()))) fresh.push_back(bp.get());
  }
  if (products.empty()) {
    c.user_products.clear();
  } else if (!was_all) {
    for (Book* b : products) {
      if (!held_now(b)) c.user_products.push_back(b);
    }
  }
  c.user = true;
  if (fresh.empty()) return {};
  std::string orders;
  for (const auto& [seq, o] : account_->orders) {
    if (!o.open()) continue;
    if (std::none_of(fresh.begin(), fresh.end(),
                     [&](const Book* b) { return b->product.product_id == o.product_id; })) {
      continue;
    }
    orders += (orders.empty() ? "" : ",") + user_order_json(o);
  }
  if (!silent()) ++user_snapshots_sent_;
  return frame(c, "user",
               "{\"type\":\"snapshot\",\"orders\":[" + orders +
                   "],\"positions\":{\"perpetual_futures_positions\":[],"
                   "\"expiring_futures_positions\":[]}}");
}

// ---- what tests ask -----------------------------------------------------------------------

CoinbaseAdvFakeFill CoinbaseAdvancedFake::fill(const std::string& ref, int64_t qty, bool report) {
  std::lock_guard lock(mu_);
  CoinbaseAdvFakeOrder* o = order_of(ref);
  if (o == nullptr) return {};
  const int64_t take = qty <= 0 || qty > o->left() ? o->left() : qty;
  const Book& b = *book_of(o->product_id);
  const int64_t price =
      o->price > 0 ? o->price : (b.book.touch_e8(true) + b.book.touch_e8(false)) / 2;
  book_fill(*o, take, price, true, server_time_ms() * 1'000'000, report);
  flush_outbox();
  return account_->fills.back();
}

bool CoinbaseAdvancedFake::expire(const std::string& ref) {
  std::lock_guard lock(mu_);
  CoinbaseAdvFakeOrder* o = order_of(ref);
  if (o == nullptr) return false;
  end_order(*o, "EXPIRED");
  flush_outbox();
  return true;
}

void CoinbaseAdvancedFake::refuse_orders(int n, const std::string& error) {
  std::lock_guard lock(mu_);
  account_->refuse_n = n;
  account_->refuse_error = error;
}

void CoinbaseAdvancedFake::fail_orders(int n, const std::string& reason) {
  std::lock_guard lock(mu_);
  account_->fail_n = n;
  account_->fail_reason = reason;
}

std::vector<CoinbaseAdvFakeOrder> CoinbaseAdvancedFake::orders() const {
  return locked_all(account_->orders);
}

std::vector<CoinbaseAdvFakeOrder> CoinbaseAdvancedFake::open_orders(
    const std::string& product_id) const {
  return locked_open(account_->orders, &CoinbaseAdvFakeOrder::product_id, product_id);
}

std::vector<CoinbaseAdvFakeFill> CoinbaseAdvancedFake::fills() const {
  return locked(account_->fills);
}

CoinbaseAdvFakeBalance CoinbaseAdvancedFake::balance(const std::string& currency) const {
  std::lock_guard lock(mu_);
  const auto it = account_->amounts.find(currency);
  if (it == account_->amounts.end()) return {};
  return {it->second, held(currency)};
}

int64_t CoinbaseAdvancedFake::touch(const std::string& product_id, bool bid) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(product_id);
  return b == nullptr ? 0 : b->book.touch_e8(bid);
}

}  // namespace quovix::test
