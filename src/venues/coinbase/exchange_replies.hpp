#pragma once
// The order-bearing and refusal parts of Coinbase Exchange REST replies, and the one class
// every refused request is given. The readers follow the Coinbase reply convention
// (reply_helpers.hpp): a fresh parse of a padded copy of the body, an error text that is
// empty on success. Pure and stateless; off the hot path (they allocate their copy and
// their texts). Nothing here throws on a malformed body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/reasons.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace quovix::venues::coinbase {

// A refusal's reject reason (bits 0..7) and error class (bits 8..15, a RestPolicy: None,
// Backoff, RateLimited, ClockRefresh, Precision or Fatal) in one word.
struct RejectVerdict {
  uint16_t word = 0;

  static constexpr RejectVerdict of(RejectReason reason, RestPolicy error_class) noexcept {
    return RejectVerdict{static_cast<uint16_t>(static_cast<uint16_t>(reason) |
                                               static_cast<uint16_t>(error_class) << 8)};
  }
  constexpr RejectReason reason() const noexcept {
    return static_cast<RejectReason>(word & 0xFF);
  }
  constexpr RestPolicy error_class() const noexcept {
    return static_cast<RestPolicy>(word >> 8);
  }
  friend constexpr bool operator==(RejectVerdict, RejectVerdict) = default;
};

// The status and the venue's message of a refused request: the first rule that holds, the
// text tests ASCII case-insensitive. 2xx nothing; 429 or "rate limit" rate limited;
// "timestamp" a clock refresh; 401, 403 or a refused signature, key or passphrase fatal;
// then the balance, tick, lot and notional texts; 404, "not found" or "order already done"
// an unknown order; the product mode texts a plain reject; 5xx backoff; anything else a
// plain reject.
RejectVerdict classify_exchange_error(int32_t status, std::string_view message) noexcept;

// The root's string "message"; empty for any other body (not JSON, not an object, no
// string "message").
std::string reply_message(std::string_view body);

// One order object of a reply. Numbers are 1e-8 units; created_at ns since the epoch.
struct OrderRecord {
  std::string id;
  std::string client_oid;
  std::string product_id;
  std::string side;
  std::string type;
  std::string status;
  std::string reject_reason;
  int64_t price = 0;
  int64_t size = 0;
  int64_t filled_size = 0;
  int64_t created_at = 0;  // 0 when absent or unreadable
};

// Fills out from an order object: "order without id" when its "id" is not a non-empty
// string (nothing else read). Unreadable numbers keep out's values, so pass a fresh record.
std::string parse_order_record(const simdjson::dom::element& order, OrderRecord& out);

// A single-order body (POST "/orders", GET "/orders/<id>"): "order: invalid JSON", the
// reply error text of "order" when the root is no object with an "id", or "order: "
// followed by the record reader's text.
std::string parse_order_reply(std::string_view body, OrderRecord& out);

// The ids a DELETE reply names: a string root is one id, an array root must hold strings
// only ("ids: not a string" at the first other element, the ids before it appended);
// "ids: invalid JSON", or the reply error text of "ids" for any other root.
std::string parse_cancelled_ids(std::string_view body, std::vector<std::string>& out);

// The reject reason of an order the venue answered "rejected": PostOnlyWouldCross when its
// reject reason mentions "post only" or "post_only", InsufficientBalance when it mentions
// "insufficient", else VenueReject.
RejectReason rejected_order_reason(std::string_view reject_reason) noexcept;

}  // namespace quovix::venues::coinbase
