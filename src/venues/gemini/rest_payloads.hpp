#pragma once
// The payloads of the Gemini REST requests that carry more than "request" and "nonce",
// and the fixed ones of the cancels and the heartbeat: each a RestRequest ready for
// sign_headers. Members go in without blanks in the order shown; texts are JSON-escaped.

#include <cstdint>
#include <string>
#include <string_view>

#include "venues/gemini/signing.hpp"

namespace quovix::venues::gemini {

// A venue order id as Gemini numbers its orders: 1 to 20 digits, no leading zero.
bool is_cancel_order_id(std::string_view venue_order_id) noexcept;

// {"request":"/v1/order/cancel","nonce":N,"order_id":"<id>"} with the id as a JSON string.
// Any other id is refused with "cancel: bad order id" and out is left alone: a cancel of
// order 0 would be refused by the venue at best.
std::string cancel_order_request(int64_t nonce, std::string_view venue_order_id,
                                 RestRequest& out);

// Every order of the key's session: {"request":"/v1/order/cancel/session","nonce":N}.
RestRequest session_cancel_request(int64_t nonce);
// {"request":"/v1/heartbeat","nonce":N}.
RestRequest heartbeat_request(int64_t nonce);

// {"request":"/v1/margin","nonce":N,"symbol":"<symbol>"}.
RestRequest margin_request(int64_t nonce, std::string_view symbol);

// {"request":"/v1/mytrades","nonce":N,"symbol":"<symbol>","timestamp":<since_ms>,
// "limit_trades":500}.
RestRequest mytrades_request(int64_t nonce, std::string_view symbol, int64_t since_ms);

// Target "/v1/perpetuals/fundingPayment?since=<since_ms>" and "&to=<to_ms>" when to_ms >
// 0; the payload names the path without the query.
RestRequest funding_request(int64_t nonce, int64_t since_ms, int64_t to_ms);

}  // namespace quovix::venues::gemini
