#pragma once
// Hyperliquid action replies: the frames of the trade connection (the answer to each
// WebSocket post, the venue's "error" frames, its control frames) and the bodies of POST
// /exchange. Both are read with simdjson On-Demand in place, with a parser the caller
// holds, into an ActionReply the caller keeps on its stack:
//
//   {"channel":"post","data":{"id":5,"response":{"type":"action","payload":REPLY}}}
//   {"channel":"post","data":{"id":5,"response":{"type":"error","payload":"text"}}}
//   {"channel":"post","data":{"id":5,"response":{"type":"info","payload":{"type":..,
//    "data":..}}}}
//   {"channel":"error","data":"text"}
//   REPLY (also a REST body): {"status":"ok","response":{"type":"order","data":{"statuses":
//    ["success", {"resting":{"oid":7}}, {"filled":{"totalSz":"1","avgPx":"2","oid":8}},
//    {"error":"text"}, ..]}}} or {"status":"err","response":"text"}
//
// Member names are compared as the raw bytes of the text (an escaped name matches
// nothing). Every reader walks the whole text: a frame or body cut short, or followed by
// more text, never passes for the one it began. Nothing here logs, throws, locks or (once
// the parser has grown to the frame) allocates; the REST reader copies the body into the
// caller's buffer, which allocates only when a body is larger than any before it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::hyperliquid {

// An action names at most 40 orders, so its reply at most 40 statuses; a 41st makes the
// reply unreadable rather than cut.
inline constexpr std::size_t kMaxReplyStatuses = 40;
// The refusal text of an error or not-ok reply that carries no string.
inline constexpr std::string_view kUnreadableError = "unreadable error";
// The largest REST body read; an /exchange reply of 40 statuses is a few kilobytes.
inline constexpr std::size_t kReplyBodyMaxBytes = std::size_t{1} << 20;

enum class ReplyKind : uint8_t {
  None = 0,
  Action = 1,
  Info = 2,
  Error = 3,
};

enum class StatusKind : uint8_t {
  Resting = 0,
  Filled = 1,
  Error = 2,
  Success = 3,
  Other = 4,
};

// One order's answer. A status object with none of "error", "resting" and "filled" is
// Other with an empty text; "waitingForFill" and "waitingForTrigger" (bare strings) are
// Resting with no oid; any other string but "success" is Other with that string.
struct ReplyStatus {
  StatusKind kind = StatusKind::Other;
  uint64_t venue_order_id = 0;  // "oid" of a resting or filled status; 0 when absent
  std::string_view cloid;       // "cloid" of a resting or filled status, when a string
  std::string_view text;        // the error text (Error) or the string (Other)
  int64_t total_size = 0;       // "totalSz", 1e-8, rounded on a ninth decimal
  int64_t average_price = 0;    // "avgPx", 1e-8, rounded on a ninth decimal
};

// The texts are views into the frame (info_data) or into the parser's string buffer (every
// string, its escapes decoded): they hold while the frame lives and until the parser reads
// the next text. Statuses past status_count are left as they were.
struct ActionReply {
  ReplyKind kind = ReplyKind::None;
  bool ok = false;                 // an action reply whose "status" was "ok"
  uint64_t post_id = 0;            // "id" of a post reply; 0 for an "error" frame and REST
  std::string_view error_text;     // the refusal text of an error or not-ok reply
  std::string_view response_type;  // "type" of an ok "response"
  std::string_view info_type;      // an info reply's "payload"."type"
  std::string_view info_data;      // ... and the raw JSON of its "data"
  uint64_t status_count = 0;
  ReplyStatus statuses[kMaxReplyStatuses];
};

enum class TradeFrameOutcome : uint8_t {
  Parsed = 0,
  Ignored = 1,     // a channel other than "post" and "error" ("pong", "subscriptionResponse")
  Unreadable = 2,  // out holds nothing usable
};

// One trade-connection frame: text[0, length) followed by kFramePadding readable bytes
// (the receive buffer's). Parsed gives:
//   "error" frame   kind Error, post id 0, "data" as the text (kUnreadableError when it is
//                   absent or not a string)
//   post "info"     kind Info with the payload's "type" (empty unless a string) and raw
//                   "data" (empty when absent)
//   post "error"    kind Error with the "payload" string (kUnreadableError when not one)
//   post, any other "type": the "payload" object through parse_action_reply
// Unreadable: not a JSON object, no string "channel", a post without an object "data", an
// "id" that is not 1 to 20 digits without a leading zero within 64 bits, no "response"
// object with a string "type", an info or action payload that is not an object, an action
// payload parse_action_reply refuses, a frame larger than the parser may grow to.
TradeFrameOutcome parse_trade_frame(simdjson::ondemand::parser& parser, std::size_t length,
                                    const char* text, ActionReply& out) noexcept;

// One action reply object, the post reply's "payload" or a REST body, into out as kind
// Action (post_id untouched); false when unreadable:
//   no string "status"; ok ("status" "ok") with a "response" that is not an object, a
//   "data" that is not an object or a "statuses" that is not an array (both may be absent:
//   no statuses); a status that is neither a string nor an object, an "error" that is not
//   a string, a "resting" or "filled" that is not an object, an "oid" that is not an
//   unsigned integer, a "totalSz" or "avgPx" that is not a decimal string; a 41st status.
// Of a status object's members the first named "error", "resting" or "filled" decides.
// Not ok: error_text is the "response" string, kUnreadableError when it is not one.
// The caller checks that the text around the object is whole.
bool parse_action_reply(simdjson::ondemand::object& reply, ActionReply& out) noexcept;

// A REST body's padded copy and its parser, kept by the venue and reused from reply to
// reply; the reply's views point into them.
struct ReplyBodyBuffer {
  ReplyBodyBuffer() : parser(kReplyBodyMaxBytes) {}

  std::string padded;  // the body followed by kFramePadding zero bytes
  simdjson::ondemand::parser parser;
};

// A POST /exchange body (no channel or post envelope): copied into buffer with its
// padding, then read as one action reply object. False when it is not a whole JSON object
// that parse_action_reply reads, is larger than kReplyBodyMaxBytes, or cannot be copied.
bool parse_rest_action_reply(std::string_view body, ReplyBodyBuffer& buffer,
                             ActionReply& out) noexcept;

}  // namespace quovix::venues::hyperliquid
