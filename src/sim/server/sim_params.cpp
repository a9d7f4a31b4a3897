#include "sim/server/sim_params.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls f(segment) for every non-empty "&"-separated segment.
template <class F>
void for_each_segment(std::string_view form, F&& f) {
  while (!form.empty()) {
    const std::size_t amp = form.find('&');
    const std::string_view seg = form.substr(0, amp);
    if (!seg.empty()) f(seg);
    if (amp == std::string_view::npos) break;
    form.remove_prefix(amp + 1);
  }
}

}  // namespace

ApiAnswer error_answer(int32_t status, int64_t code, std::string_view msg) {
  ApiAnswer a;
  a.status = status;
  a.error = true;
  a.body = json_error_body(code, msg);
  return a;
}

void append_form_params(RequestParams& params, std::string_view form) {
  for_each_segment(form, [&](std::string_view seg) {
    const std::size_t eq = seg.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(form_decode(seg), std::string());
    } else {
      params.emplace_back(form_decode(seg.substr(0, eq)), form_decode(seg.substr(eq + 1)));
    }
  });
}

std::optional<std::string_view> find_param(const RequestParams& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> present_param(const RequestParams& params, std::string_view name) {
  const auto v = find_param(params, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool parse_int_param(std::string_view t, int64_t& value) noexcept {
  if (t.empty()) return false;
  const bool neg = t[0] == '-';
  const std::size_t start = neg ? 1 : 0;
  // Up to 19 digits after the sign, so INT64_MIN reads too.
  if (start == t.size() || t.size() - start > 19) return false;
  uint64_t v = 0;
  for (std::size_t i = start; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(t[i] - '0');  // 19 digits cannot wrap 64 bits
  }
  if (neg) {
    if (v > uint64_t{1} << 63) return false;
    value = static_cast<int64_t>(uint64_t{0} - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(v);
  }
  return true;
}

bool is_decimal_text(std::string_view t) noexcept {
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i < 1 || i > 20) return false;
  if (i == t.size()) return true;
  if (t[i] != '.') return false;
  const std::size_t frac_start = ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const std::size_t frac = i - frac_start;
  return i == t.size() && frac >= 1 && frac <= 20;
}

bool is_client_order_id(std::string_view t) noexcept {
  if (t.empty() || t.size() > 36) return false;
  for (const char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '/' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view t) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

std::string mandatory_param_message(std::string_view name) {
  return "Mandatory parameter '" + std::string(name) + "' was not sent, was empty/null, or malformed.";
}

std::string illegal_decimal_message(std::string_view name) {
  return "Illegal characters found in parameter '" + std::string(name) +
         "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.";
}

DecimalRead read_decimal_param(std::string_view name, std::optional<std::string_view> value) {
  DecimalRead r;
  if (!value || value->empty()) {
    r.error = error_answer(400, -1102, mandatory_param_message(name));
  } else if (!is_decimal_text(*value)) {
    r.error = error_answer(400, -1100, illegal_decimal_message(name));
  } else {
    const ParsedValue p = Qty::parse(*value);
    if (!p.ok) r.error = error_answer(400, -1111, "Parameter '" + std::string(name) + "' has too much precision.");
    else r.value = p.value;
  }
  return r;
}

SignedText build_signed_text(std::string_view query, std::string_view body) {
  SignedText out;
  auto part = [&](std::string_view form) {
    std::string text;
    for_each_segment(form, [&](std::string_view seg) {
      const std::size_t eq = seg.find('=');
      const std::string_view key = seg.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
      if (form_decode(key) == "signature") {
        out.signature = form_decode(value);
        return;
      }
      // As sent: a client signs the bytes of its query, so a flag keeps its missing "=".
      if (!text.empty()) text.push_back('&');
      text.append(seg);
    });
    return text;
  };
  out.text = part(query);
  out.text += part(body);
  return out;
}

// ---- Ed25519 ----

std::shared_ptr<const Ed25519PublicKey> Ed25519PublicKey::from_pem(std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) return nullptr;
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::shared_ptr<const Ed25519PublicKey>(new Ed25519PublicKey(key));
}

Ed25519PublicKey::~Ed25519PublicKey() { EVP_PKEY_free(key_); }

bool Ed25519PublicKey::verify(std::string_view message, const uint8_t* sig, std::size_t length) const noexcept {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  static constexpr char kEmpty[1] = {};
  const char* m = message.empty() ? kEmpty : message.data();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestVerify(ctx, sig, length, reinterpret_cast<const uint8_t*>(m), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

bool decode_signature_base64(std::string_view t, uint8_t (&out)[64]) noexcept {
  // 64 bytes are 88 characters with two "=" of padding.
  if (t.size() != 88 || t[86] != '=' || t[87] != '=') return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 86; ++i) {
    const int v = value(t[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return n == 64 && (acc & ((1u << bits) - 1)) == 0;
}

// ---- HMAC ----

bool hmac_hex_matches(std::string_view secret, std::string_view message, std::string_view signature) noexcept {
  if (signature.size() != 64) return false;
  net::HmacSha256 mac(secret);
  net::Sha256Hex want = mac.hex(message);
  unsigned diff = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = signature[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    diff |= static_cast<unsigned>(static_cast<unsigned char>(c) ^ static_cast<unsigned char>(want[i]));
  }
  OPENSSL_cleanse(&mac, sizeof mac);
  OPENSSL_cleanse(want.data(), want.size());
  return diff == 0;
}

const SimAccountAuth* find_account(const std::vector<SimAccountAuth>& accounts, std::string_view api_key) noexcept {
  for (const SimAccountAuth& a : accounts) {
    if (a.api_key.size() == api_key.size() && std::memcmp(a.api_key.data(), api_key.data(), api_key.size()) == 0) {
      return &a;
    }
  }
  return nullptr;
}

AuthResult authenticate(const std::vector<SimAccountAuth>& accounts, AuthState& state, std::string_view api_key,
                        const RequestParams& params, int64_t now_ms, std::string_view signed_text,
                        std::string_view signature) {
  AuthResult r;
  if (api_key.empty()) {
    r.error = error_answer(401, -2014, "API-key format invalid.");
    return r;
  }
  const SimAccountAuth* account = find_account(accounts, api_key);
  if (account == nullptr) {
    ++state.unknown_keys;
    r.error = error_answer(401, -2015, "Invalid API-key, IP, or permissions for action.");
    return r;
  }
  if (!find_param(params, "timestamp")) {
    r.error = error_answer(400, -1102, mandatory_param_message("timestamp"));
    return r;
  }
  if (signature.empty()) {
    r.error = error_answer(400, -1102, mandatory_param_message("signature"));
    return r;
  }
  bool good = false;
  if (account->ed25519) {
    uint8_t raw[64];
    good = decode_signature_base64(signature, raw) && account->ed25519->verify(signed_text, raw, sizeof raw);
  } else {
    good = hmac_hex_matches(account->api_secret, signed_text, signature);
  }
  if (!good) {
    ++state.bad_signatures;
    r.error = error_answer(400, -1022, "Signature for this request is not valid.");
    return r;
  }
  r.error = check_timestamp(state, params, now_ms);
  if (!r.error) r.account = account;
  return r;
}

std::optional<ApiAnswer> check_timestamp(AuthState& state, const RequestParams& params, int64_t now_ms) {
  int64_t ts = 0;
  const auto t = present_param(params, "timestamp");
  if (!t || !parse_int_param(*t, ts)) return error_answer(400, -1102, mandatory_param_message("timestamp"));
  int64_t window = 5'000;
  if (const auto w = find_param(params, "recvWindow")) {
    if (!parse_int_param(*w, window) || window <= 0) {
      return error_answer(400, -1102, mandatory_param_message("recvWindow"));
    }
    if (window > static_cast<int64_t>(state.max_recv_window_ms)) {
      return error_answer(400, -1131, "recvWindow must be less than " + std::to_string(state.max_recv_window_ms) + ".");
    }
  }
  if (state.timestamp_fault) {
    state.timestamp_fault = false;
    ++state.timestamp_refusals;
    return error_answer(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  }
  // Compared in 128 bits: a client's timestamp may be any 64-bit value.
  if (static_cast<__int128>(ts) > static_cast<__int128>(now_ms) + 999) {
    ++state.timestamp_refusals;
    return error_answer(400, -1021, "Timestamp for this request was 1000ms ahead of the server's time.");
  }
  if (static_cast<__int128>(now_ms) - ts > window) {
    ++state.timestamp_refusals;
    return error_answer(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  }
  return std::nullopt;
}

std::string next_token(int64_t& counter, std::string_view prefix) {
  const std::string digits = std::to_string(counter++);
  std::string out(prefix);
  if (digits.size() < 12) out.append(12 - digits.size(), '0');
  out += digits;
  return out;
}

NewOrderRead parse_new_order_after_symbol(const RequestParams& params, int64_t instrument, int64_t& counter) {
  NewOrderRead r;
  auto fail = [&](int64_t code, std::string msg) {
    r.error = error_answer(400, code, msg);
    return r;
  };
  NewOrderParams& o = r.order;
  o.instrument = static_cast<uint32_t>(instrument);
  const auto side = present_param(params, "side");
  if (!side) return fail(-1102, mandatory_param_message("side"));
  if (*side == "BUY") o.side = 0;
  else if (*side == "SELL") o.side = 1;
  else return fail(-1100, "Illegal characters found in parameter 'side'; legal range is 'BUY, SELL'.");
  const auto type = present_param(params, "type");
  if (!type) return fail(-1102, mandatory_param_message("type"));
  const auto tif = present_param(params, "timeInForce");
  if (*type == "LIMIT") {
    o.type = 0;
    if (!tif) return fail(-1102, mandatory_param_message("timeInForce"));
    if (*tif == "GTC") o.time_in_force = 0;
    else if (*tif == "IOC") o.time_in_force = 1;
    else if (*tif == "FOK") o.time_in_force = 2;
    else return fail(-1115, "Invalid timeInForce.");
  } else if (*type == "LIMIT_MAKER" || *type == "MARKET") {
    o.type = *type == "MARKET" ? 2 : 1;
    if (tif) return fail(-1106, "Parameter 'timeInForce' sent when not required.");
  } else if (*type == "STOP_LOSS" || *type == "STOP_LOSS_LIMIT" || *type == "TAKE_PROFIT" ||
             *type == "TAKE_PROFIT_LIMIT") {
    return fail(-1014, "Unsupported order combination.");
  } else {
    return fail(-1116, "Invalid orderType.");
  }
  for (const char* name : {"quoteOrderQty", "icebergQty", "stopPrice", "trailingDelta"}) {
    if (present_param(params, name)) return fail(-1014, "Unsupported order combination.");
  }
  DecimalRead q = read_decimal_param("quantity", find_param(params, "quantity"));
  if (q.error) {
    r.error = std::move(q.error);
    return r;
  }
  o.quantity = q.value;
  if (o.type == 2) {
    if (present_param(params, "price")) return fail(-1106, "Parameter 'price' sent when not required.");
    o.price = 0;
  } else {
    DecimalRead p = read_decimal_param("price", find_param(params, "price"));
    if (p.error) {
      r.error = std::move(p.error);
      return r;
    }
    o.price = p.value;
  }
  if (const auto id = present_param(params, "newClientOrderId")) {
    if (!is_client_order_id(*id)) {
      return fail(-1100,
                  "Illegal characters found in parameter 'newClientOrderId'; legal range is "
                  "'^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.");
    }
    o.client_order_id = std::string(*id);
  } else {
    o.client_order_id = next_token(counter, "x-sim-");
  }
  const auto resp = present_param(params, "newOrderRespType");
  if (!resp) o.response_type = o.type == 1 ? 0 : 2;
  else if (*resp == "ACK") o.response_type = 0;
  else if (*resp == "RESULT") o.response_type = 1;
  else if (*resp == "FULL") o.response_type = 2;
  else return fail(-1100, "Illegal characters found in parameter 'newOrderRespType'; legal range is 'ACK, RESULT, FULL'.");
  return r;
}

}  // namespace quovix::sim::server
