// The simulated exchange's request readers: REST query strings and bodies, the signed
// text and its HMAC check, a new order's parameters, and WebSocket API and control
// envelopes. Every refusal is one of the exchange's error answers (a 4xx status and a
// body); a request the harness signed with the account's secret is never refused for its
// signature, and one it did not sign is never accepted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_params.hpp"
#include "sim/server/ws_envelope.hpp"

using namespace quovix;
using namespace quovix::sim::server;

namespace {

constexpr std::string_view kKey = "fuzzkey";
constexpr std::string_view kSecret = "fuzzsecret";
constexpr int64_t kNowMs = 1'700'000'000'000;

void check_answer(const ApiAnswer& a) {
  QUOVIX_FUZZ_CHECK(a.error && a.status >= 400 && a.status <= 499 && !a.body.empty());
}

// Splits at the first 0xFF byte; the rest stays in text.
std::string_view take_part(std::string_view& text) {
  const std::size_t at = text.find('\xFF');
  const std::string_view part = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view query = take_part(text);
  const std::string_view body = take_part(text);
  const std::string_view ws = text;

  RequestParams params;
  append_form_params(params, query);
  append_form_params(params, body);

  const SignedText signed_text = build_signed_text(query, body);
  std::vector<SimAccountAuth> accounts(1);
  accounts[0].api_key = std::string(kKey);
  accounts[0].api_secret = std::string(kSecret);
  AuthState state;
  const bool sign = (flags & 1) != 0;
  std::string signature = signed_text.signature;
  if (sign) {
    const net::Sha256Hex hex = net::HmacSha256(kSecret).hex(signed_text.text);
    signature.assign(hex.data(), 64);
  }
  const AuthResult auth = authenticate(accounts, state, (flags & 2) != 0 ? kKey : "other", params,
                                       kNowMs, signed_text.text, signature);
  if (auth.error) {
    check_answer(*auth.error);
    QUOVIX_FUZZ_CHECK(auth.account == nullptr);
    if (sign) QUOVIX_FUZZ_CHECK(state.bad_signatures == 0);
  } else {
    QUOVIX_FUZZ_CHECK(auth.account == &accounts[0]);
  }
  if (!sign && !auth.error) {
    QUOVIX_FUZZ_CHECK(hmac_hex_matches(kSecret, signed_text.text, signature));
  }

  int64_t counter = 0;
  const NewOrderRead order = parse_new_order_after_symbol(params, 0, counter);
  if (order.error) check_answer(*order.error);
  uint8_t raw[64];
  (void)decode_signature_base64(signed_text.signature, raw);
  const DecimalRead price = read_decimal_param("price", find_param(params, "price"));
  if (price.error) check_answer(*price.error);

  ApiEnvelope envelope;
  if (parse_api_envelope(ws, envelope)) {
    const NewOrderRead ws_order = parse_new_order_after_symbol(envelope.params, 0, counter);
    if (ws_order.error) check_answer(*ws_order.error);
  }
  ControlMessage control;
  (void)parse_control_message(ws, control);
  return 0;
}
