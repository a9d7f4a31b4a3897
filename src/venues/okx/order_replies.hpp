#pragma once
// What OKX sends back on the authenticated connections: every trade-connection frame (the
// login reply, the replies to the order, cancel-order and amend-order ops, error events,
// "pong") and the body of a REST order reply, which has the same code/msg/data envelope;
// and the event frames of the private connection. The readers only classify and extract:
// records of text views and codes that the venue's handlers turn into events and logs.
//
// Venue thread only, in place over the caller's text (64 readable bytes behind it, the
// parser's padding). Nothing here logs, throws or locks, and nothing allocates once the
// parser has grown to the largest text. Members are read front to back, once: a look-up
// repeated after a JSON error is not safe in the parser we use.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/okx/md_frames.hpp"

namespace quovix::venues::okx {

// parse_ws_event results.
inline constexpr uint8_t kWsParsed = 0;
inline constexpr uint8_t kWsPong = 1;
inline constexpr uint8_t kWsMalformed = 2;

// One trade frame or REST order reply. Views point into the parser's string buffer and
// hold until it parses the next text.
struct WsReply {
  std::string_view id;  // the request id the op was sent with
  std::string_view op;
  std::string_view event;  // empty for an op reply
  int32_t code = -1;       // "code" by the code text rule
  std::string_view msg;
  // From the first "data" row:
  std::string_view ord_id;
  std::string_view cl_ord_id;
  std::string_view req_id;
  int32_t s_code = -1;  // "sCode"; after the parse the effective result code
  std::string_view s_msg;
  int64_t ts = 0;  // venue time, ms; 0 when absent or not an integer text
};

// text[0, len) with 64 readable bytes behind it: kWsPong for exactly "pong"; kWsMalformed
// for anything but one JSON object with a string "code" that reads as a number (a known
// member of another type, an unreadable first data row, a text above kMdParserMaxBytes or
// one the parser cannot take); else kWsParsed. out is reset first.
uint8_t parse_ws_event(simdjson::ondemand::parser& parser, const char* text, std::size_t len,
                       WsReply& out) noexcept;

// The "data" value: true when it is an array whose first element, if any, is an object
// whose "ordId", "clOrdId", "reqId", "sCode", "sMsg" and "ts" are strings (each optional).
// The rest of the array is left unread.
bool read_order_reply_row(simdjson::ondemand::value& data, WsReply& out) noexcept;

// PrivateParseResult::status.
inline constexpr uint8_t kPrivateEvents = 0;     // events were written to the buffer
inline constexpr uint8_t kPrivateNothing = 1;    // nothing to act on, or an accepted event
inline constexpr uint8_t kPrivateMalformed = 2;  // the buffer holds nothing usable
inline constexpr uint8_t kPrivateRefused = 5;    // a refusing event frame

// The private connection's counters; the frame handler counts frames and pongs and resets
// them, the readers count the rest.
struct PrivateFeedStats {
  uint64_t frames = 0;
  uint64_t order_rows = 0;
  uint64_t fills = 0;
  uint64_t amend_results = 0;
  uint64_t position_rows = 0;
  uint64_t long_short_rows = 0;
  uint64_t funding_fee_rows = 0;
  uint64_t account_rows = 0;
  uint64_t control = 0;  // pongs and event frames
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_instrument = 0;
  uint64_t foreign_orders = 0;
  uint64_t overflows = 0;  // pushes cut because the event buffer was full
};

// The outcome of one private frame. The frame handler starts it (status kPrivateNothing,
// snapshot from "eventType"); the reader the frame needs returns it updated.
struct PrivateParseResult {
  uint8_t status = kPrivateNothing;
  uint8_t kind = 0;                       // carried through
  uint32_t bytes = 0;                     // bytes written to the event buffer
  uint32_t events = 0;                    // events written
  WsEventKind event = WsEventKind::None;  // of an event frame; None for data
  uint8_t accepted = 0;
  int32_t code = 0;
  std::string_view msg;
  std::string_view channel;
  uint8_t has_checksum = 0;  // carried through
  int32_t checksum = 0;      // carried through
  uint8_t refresh_balances = 0;
  uint8_t snapshot = 0;
};

// An event frame whose "event" member held word; frame is the frame's top-level object,
// read again from its first member, once ("arg" may come before "event"). "arg"."channel",
// "code" (by the code text rule) and "msg" are taken when they are strings, else left as
// they came in; a broken frame ends the reading and the record is still completed. A
// refusal (status kPrivateRefused, accepted 0): an "error" event, a "login" event without
// a string code that reads 0, or "channel-conn-count-error". Every other event frame:
// kPrivateNothing, accepted 1. Counts control. The object is left read to its end.
PrivateParseResult parse_private_event(PrivateFeedStats& stats, simdjson::ondemand::object& frame,
                                       std::string_view word, PrivateParseResult in) noexcept;

}  // namespace quovix::venues::okx
