#pragma once
// The Gate frames that concern the account: the replies of the trade connection (login,
// order place, amend, cancel; also the private connection's login reply) and the frames of
// the private connection, whose futures.orders, futures.usertrades, futures.positions and
// futures.balances updates go row by row to the row readers of order_rows.hpp.
//
// Both read with simdjson On-Demand in place: text[0, length) followed by kFramePadding
// readable bytes (the receive buffer's). Member names are compared as the raw bytes of the
// frame (an escaped name matches nothing); a later member of a name overwrites an earlier
// one. A JSON integer past 64 bits is malformed. Each decoder walks the whole frame, so a
// frame cut short, or followed by more text, never passes for the one it began.
//
// Venue thread only, one frame at a time. Nothing here logs, throws, locks or (once the
// parser has grown to the frame) allocates: every outcome is a code and a counter.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "venues/gate/decode_records.hpp"
#include "venues/gate/order_rows.hpp"
#include "venues/gate/row_values.hpp"

namespace quovix::venues::gate {

// A reply of the trade connection: the order reply the order-reply handler takes, and
// what only the trade channel says. The views point into the parser's copy of the frame
// (order_id may point into id_text) and hold until the parser reads the next frame; a
// copy of the record keeps pointing into the original's id_text.
struct GateTradeChannelReply : GateTradeReply {
  std::string_view request_id;
  std::string_view channel;  // "header"."channel"
  std::string_view uid;      // "data"."result"."uid": the account of a login reply
  bool ack = false;
  char id_text[kIdTextBytes] = {};  // an integer order "id" as text
};

// parse_trade_reply results.
inline constexpr int kTradeReplyDecoded = 0;
inline constexpr int kTradeReplyDropped = 1;    // no string "request_id", or the frame broke off
inline constexpr int kTradeReplyMalformed = 2;  // not an object, too large, a bad order object

// The caller sets rate_limit, rate_remaining and rate_reset_ms to -1 and size_positive to
// true (the defaults); they change only when the frame carries them, and stay as they are
// when the frame has no "request_id". Every other field starts at 0 or empty. The header's
// integers are integers or integer texts, -1 when they are another value (status also
// when it does not fit 32 bits); rate_reset_ms is the later of the two spellings of the
// reset member, as received. "data"."errs" (any value but null) gives label ("UNKNOWN"
// without a string "label") and message; "data"."result" of a reply that is not an ack
// goes to read_order and gives uid. ok: without an object "data", ack; with one, no
// "errs" and a status of 0 or 200..299. Frames above kPrivateFrameMaxBytes, or above what
// the parser may grow to, are malformed.
int parse_trade_reply(simdjson::ondemand::parser& parser, std::size_t length, const char* text,
                      GateTradeChannelReply& reply) noexcept;

// The private connection's parser, counters and what its events are looked up in, built
// once.
struct PrivateFrameDecoder {
  // max_bytes: the largest frame accepted (tests pass a small one).
  PrivateFrameDecoder(const InstrumentIndex* instruments, const InstrumentTable* instrument_table,
                      uint8_t venue, std::size_t max_bytes = kPrivateFrameMaxBytes);

  simdjson::ondemand::parser parser;
  GateFeedStats stats;
  const InstrumentIndex* instruments;
  const InstrumentTable* instrument_table;
  uint8_t venue;
};

// One private frame; out is 8-byte aligned and holds capacity bytes (kEventBufferBytes on
// the connection). Counts the frame, then:
//   a "request_id" member     status 1, envelope ApiReply (read it with parse_trade_reply)
//   event not update or all   classify_envelope
//   another channel           status 1, counted as ignored
//   an account channel        each element of "result" (an array) through its row reader:
//                             status 0 with the events written and private_kind, or 1
//                             when none were. A malformed element, or a full buffer, ends
//                             the walk: the events before it are kept (status 0, or 2
//                             malformed / 4 overflow when there are none), and the result
//                             asks for a reconcile, as does every malformed frame.
// A frame that is not whole JSON publishes nothing: status 2, every counter but frames and
// malformed as it was before it. balances_changed: a balances element was read.
GateDecodeResult parse_private_frame(PrivateFrameDecoder& decoder, std::size_t length,
                                     const char* text, int64_t recv_wall_ns, int64_t recv_tsc,
                                     uint8_t* out, std::size_t capacity) noexcept;

}  // namespace quovix::venues::gate
