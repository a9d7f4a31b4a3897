#pragma once
// Request parameters of the simulated exchange: form decoding, typed readers with their
// error answers, the signed text, signature and timestamp checks, and new-order reading.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quovix::sim::server {

// The result of every REST and WebSocket API handler.
struct ApiAnswer {
  int32_t status = 200;
  bool error = false;
  int64_t retry_after_s = 0;
  std::string body;
};

ApiAnswer error_answer(int32_t status, int64_t code, std::string_view msg);

// Decoded (key, value) pairs in arrival order; the first pair of a key wins, and an empty
// value reads as absent.
using RequestParams = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs of one form text (query or body).
void append_form_params(RequestParams& params, std::string_view form);
// The value of the first pair with this name, empty or not; absent without one.
std::optional<std::string_view> find_param(const RequestParams& params, std::string_view name);
// The first pair's value when it is not empty.
std::optional<std::string_view> present_param(const RequestParams& params, std::string_view name);

// An optional "-" then 1 to 19 ASCII digits only, within 64 bits.
bool parse_int_param(std::string_view text, int64_t& value) noexcept;
// 1 to 20 digits, optionally "." and 1 to 20 digits.
bool is_decimal_text(std::string_view text) noexcept;
// 1 to 36 of letters, digits and . : / _ -.
bool is_client_order_id(std::string_view text) noexcept;
std::string_view trim_blanks(std::string_view text) noexcept;
std::string mandatory_param_message(std::string_view name);
std::string illegal_decimal_message(std::string_view name);

// The value in 1e-8 units, or the -1102 / -1100 / -1111 answer.
struct DecimalRead {
  int64_t value = 0;
  std::optional<ApiAnswer> error;
};
DecimalRead read_decimal_param(std::string_view name, std::optional<std::string_view> value);

// The raw segments of query then body without any signature pair, and the decoded signature
// (the body's replaces the query's).
struct SignedText {
  std::string text;
  std::string signature;
};
SignedText build_signed_text(std::string_view query, std::string_view body);

// An Ed25519 public key read from PEM; verification only.
class Ed25519PublicKey {
 public:
  // Null unless the text is a PEM public key of type Ed25519.
  static std::shared_ptr<const Ed25519PublicKey> from_pem(std::string_view pem);
  ~Ed25519PublicKey();
  Ed25519PublicKey(const Ed25519PublicKey&) = delete;
  Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;
  bool verify(std::string_view message, const uint8_t* signature, std::size_t length) const noexcept;

 private:
  explicit Ed25519PublicKey(EVP_PKEY* key) noexcept : key_(key) {}
  EVP_PKEY* key_;
};

struct SimAccountAuth {
  uint16_t id = 1;
  std::string api_key;
  std::string api_secret;
  std::shared_ptr<const Ed25519PublicKey> ed25519;
};

// What authentication reads and counts besides the request.
struct AuthState {
  uint32_t max_recv_window_ms = 60'000;
  bool timestamp_fault = false;  // disarmed by the request it answers
  uint64_t bad_signatures = 0;
  uint64_t timestamp_refusals = 0;
  uint64_t unknown_keys = 0;
};

// True when the hex text (either case) equals the lower-case MAC; runs over all 64 characters.
bool hmac_hex_matches(std::string_view secret, std::string_view message, std::string_view signature) noexcept;
// Standard base64 of exactly 64 bytes.
bool decode_signature_base64(std::string_view text, uint8_t (&out)[64]) noexcept;

struct AuthResult {
  const SimAccountAuth* account = nullptr;
  std::optional<ApiAnswer> error;
};
AuthResult authenticate(const std::vector<SimAccountAuth>& accounts, AuthState& state, std::string_view api_key,
                        const RequestParams& params, int64_t now_ms, std::string_view signed_text,
                        std::string_view signature);
std::optional<ApiAnswer> check_timestamp(AuthState& state, const RequestParams& params, int64_t now_ms);

// The account whose API key matches byte for byte, or null.
const SimAccountAuth* find_account(const std::vector<SimAccountAuth>& accounts, std::string_view api_key) noexcept;

struct NewOrderParams {
  uint32_t instrument = 0;
  uint8_t side = 0;
  uint8_t type = 0;  // 0 LIMIT, 1 LIMIT_MAKER, 2 MARKET
  uint8_t time_in_force = 0;
  int64_t price = 0;
  int64_t quantity = 0;
  std::string client_order_id;
  uint8_t response_type = 0;  // 0 ACK, 1 RESULT, 2 FULL
};

// Upper-cased comparison against configured (upper-case) symbols; -1 when not found.
template <class Instruments>
int64_t find_symbol_in(const Instruments& instruments, std::string_view symbol) noexcept {
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const std::string& s = instruments[i].symbol;
    if (s.size() != symbol.size()) continue;
    bool same = true;
    for (std::size_t c = 0; c < s.size() && same; ++c) {
      char ch = symbol[c];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      same = ch == s[c];
    }
    if (same) return static_cast<int64_t>(i);
  }
  return -1;
}

// The prefix and the counter's value, zero-padded to 12 digits; advances the counter.
std::string next_token(int64_t& counter, std::string_view prefix);

struct NewOrderRead {
  NewOrderParams order;
  std::optional<ApiAnswer> error;
};
// find_symbol: symbol text to index or -1; counter: the shared token sequence.
template <class FindSymbol>
NewOrderRead parse_new_order(const RequestParams& params, FindSymbol&& find_symbol, int64_t& counter);

NewOrderRead parse_new_order_after_symbol(const RequestParams& params, int64_t instrument, int64_t& counter);

template <class FindSymbol>
NewOrderRead parse_new_order(const RequestParams& params, FindSymbol&& find_symbol, int64_t& counter) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return {{}, error_answer(400, -1102, mandatory_param_message("symbol"))};
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return {{}, error_answer(400, -1121, "Invalid symbol.")};
  return parse_new_order_after_symbol(params, index, counter);
}

}  // namespace quovix::sim::server
