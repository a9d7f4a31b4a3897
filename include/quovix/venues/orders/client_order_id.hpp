#pragma once
// The 15-character request id of venues that take one: a request letter ("n" new, "c"
// cancel, "a" amend keeping priority, "r" cancel-and-replace), "qv", and the low 48 bits
// of the engine's client order id as 12 lowercase hex digits. decode refuses every text
// this system did not write (a logon id, an order placed by someone else).

#include <cstdint>
#include <string_view>

namespace quovix::venues {

inline constexpr uint8_t kRequestIdLen = 15;

struct RequestIdText {
  char data[16] = {};
  uint8_t len = 0;

  constexpr std::string_view view() const noexcept { return {data, len}; }
};

struct DecodedRequestId {
  char letter = 0;
  uint64_t client_order_id = 0;
  bool ok = false;
};

// Writes the letter as given, unchecked.
RequestIdText encode_client_order_id(char letter, uint64_t client_order_id) noexcept;
DecodedRequestId decode_client_order_id(std::string_view text) noexcept;

}  // namespace quovix::venues
