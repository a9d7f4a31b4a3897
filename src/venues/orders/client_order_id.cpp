/*
 * Packs a client order id into a fixed-length request id text and reads it back, refusing texts of
 * any other form.
 */
#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues {

RequestIdText encode_client_order_id(char letter, uint64_t client_order_id) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  RequestIdText t;
  t.data[0] = letter;
  t.data[1] = 'q';
  t.data[2] = 'v';
  for (int i = 0; i < 12; ++i) {
    // Highest digit first: i = 0 shifts by 44, i = 11 by 0, so 255 ends in "0ff". Bits from 48 up
    // are dropped, so only ids below 2^48 survive the round trip.
    t.data[3 + i] = kDigits[(client_order_id >> (4 * (11 - i))) & 15u];
  }
  t.len = kRequestIdLen;
  return t;
}

DecodedRequestId decode_client_order_id(std::string_view text) noexcept {
  if (text.size() != kRequestIdLen) return {};
  const char letter = text[0];
  if (letter != 'a' && letter != 'c' && letter != 'n' && letter != 'r') return {};
  if (text[1] != 'q' || text[2] != 'v') return {};
  uint64_t v = 0;
  for (std::size_t i = 3; i < kRequestIdLen; ++i) {
    const char c = text[i];
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      // Lowercase only, as the encoder writes; "A" to "F" are refused.
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return {};
    }
    v = (v << 4) | d;
  }
  // Id 0 can be encoded but is never accepted back.
  if (v == 0) return {};
  return {letter, v, true};
}

}  // namespace quovix::venues
