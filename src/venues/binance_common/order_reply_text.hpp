#pragma once
// What the Binance order-reply handlers read out of a reply beside its fields: the venue
// order id as event text, the venue time, why a failed reply leaves the order's fate
// unknown, and a REST order reply rewritten into the WebSocket API envelope and read.
// No logging; the REST rewrite is the only allocation (its text buffer grows).

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "venues/binance_common/ws_api_reply.hpp"

namespace quovix::venues::binance {

// Decimal text of a venue order id; empty for 0 or less (none given).
std::string_view reply_order_id_text(int64_t id, char (&buf)[24]) noexcept;
// A reply time in ms as ns; 0 when absent or out of range.
int64_t reply_ms_to_ns(int64_t ms) noexcept;
// A failed reply that does not say what became of the request: a 5xx, the venue's own
// "execution status unknown" codes -1006 and -1007, or a code (packed: its venue's
// classification) that table classes unknown outcome (class 8) or does not know, as a
// write so answered may still have been done. The text naming why, else empty.
std::string_view reply_unknown_why(const WsApiReply& reply, int32_t code, uint32_t packed,
                                   char (&buf)[24]) noexcept;
// The REST reply of the order request "<letter><client order id text>" as
// {"id":..,"status":..,"result"|"error":body}, padded, read into out. False when the body
// is not a JSON object or array, or the envelope cannot be read (or built).
bool read_rest_order_reply(simdjson::ondemand::parser& reader, std::string& text, char letter,
                           uint64_t client_order_id, int32_t status, std::string_view body,
                           WsApiReply& out) noexcept;

}  // namespace quovix::venues::binance
