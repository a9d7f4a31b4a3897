#pragma once
// Lighter messages of the account and trade connections and the sendTx REST reply. Pure
// readers over the received text with the connection's MessageReader (simdjson On-Demand
// in place, fixed capacity, row vectors reserved once); what the venue does with them is the
// venue's.
//
//   {"type":"connected", ...}  {"type":"pong"}  {"type":"subscribed/account_all_orders",
//    "channel":"account_all_orders:12","orders":{"1":[ORDER,..]}}
//   {"type":"update/account_all_orders","channel":..,"orders":{"1":[ORDER,..],..}}
//   {"type":"update/account_all_trades","channel":..,"trades":{"1":[TRADE,..]}}
//   {"type":"jsonapi/sendtx","data":{"id":"5","code":200,"tx_hash":"0x..",
//    "volume_quota_remaining":99,"predicted_execution_time_ms":1722000000100}}
//   {"id":"5","error":{"code":21120,"message":"invalid nonce"}}
//   sendTx body: {"code":200,"message":"..","tx_hash":"..","volume_quota_remaining":..}
//
// Member names are compared as the raw bytes of the text (an escaped name matches
// nothing); a member this reads given twice in one object makes the message unreadable.
// Every reader walks the whole text: a message cut short, or followed by more text, never
// passes for the one it began. Nothing here logs, throws or locks; once the reader is built
// it allocates only when a message carries more rows than ever before (past the 1024
// reserved) or a REST body is longer than any before it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/net/byte_buffer.hpp"
#include "venues/lighter/account_rows.hpp"

namespace quovix::venues::lighter {

// Readable bytes a message must have behind its end (the receive buffer's padding).
inline constexpr std::size_t kMessagePadding = net::ByteBuffer::kPadding;
static_assert(kMessagePadding >= simdjson::SIMDJSON_PADDING);

inline constexpr std::size_t kReaderDepth = 1024;
inline constexpr std::size_t kReservedRows = 1024;
// The account connection's reader and the trade connection's (and sendTx replies').
inline constexpr std::size_t kAccountReaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kTradeReaderBytes = std::size_t{64} << 10;

// The JSON reader of one message stream, built once with the venue. Its rows and every
// view of what it last read hold until it reads the next text.
struct MessageReader {
  // Aborts the process when the parser or the rows cannot be allocated.
  MessageReader(int64_t account_index, std::size_t capacity) noexcept;
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Allocated for capacity bytes and depth 1024; a longer text is unreadable rather than
  // grown into.
  std::unique_ptr<simdjson::ondemand::parser> parser;
  int64_t account_index = -1;
  std::vector<OrderRow> order_rows;         // reserved for 1024 rows
  std::vector<AccountTradeRow> trade_rows;  // reserved for 1024 rows
  std::size_t capacity = 0;
  std::string body;  // a REST body's padded copy, grown to the longest body read
};

// A reply to a transaction. Views are into the message or the parser's string buffer.
struct SendTxReply {
  std::string_view id;  // "id": its string contents, or the raw text of a number
  int64_t code = 0;     // the last "code" read; 0 when absent
  std::string_view message;
  // An "error" object (or string), or a "code" other than 0 and 200 (REST: other than 200).
  uint8_t error = 0;
  int64_t volume_quota_remaining = -1;       // -1 when absent
  int64_t predicted_execution_time_ms = -1;  // -1 when absent
};

enum class WsKind : uint8_t {
  Ignore = 0,  // "subscribed/..", "connected", "pong", or none of the others
  Orders = 1,  // has "orders" (order_rows)
  Trades = 2,  // has "trades" and no "orders" (trade_rows)
  Reply = 3,   // a reply with an id, or one without an id and without error
  ErrorWithoutId = 4,
  Unreadable = 5,  // not one JSON object, malformed, or longer than the reader's capacity
};

struct WsMessage {
  WsKind kind = WsKind::Unreadable;
  bool subscribed = false;  // "type" begins with "subscribed/"
  bool has_orders = false;  // an "orders" member was read
  bool has_trades = false;
  bool is_reply = false;  // a member that makes a reply was seen
  bool has_id = false;    // "id" (top level or in "data") was a string or a number
  std::string_view type;  // "type" when a string
  std::string_view channel;
  SendTxReply reply;
};

// One message: text[0, length) followed by kMessagePadding readable bytes. The reader's row
// vectors are emptied first; when the message reads (any kind but 5) they hold every order
// and trade row it carried, also for kind 0, so the venue can take a "subscribed/"
// snapshot's rows; when it does not, both are empty.
//
// Top level: "type" and "channel" (strings); "data" (an object: its "id", "code",
// "message", "volume_quota_remaining", "predicted_execution_time_ms" and "error" fill the
// reply; its "id", "code", "error" and "tx_hash" make one); "id", "code", "message",
// "volume_quota_remaining", "predicted_execution_time_ms", "error" and "tx_hash" (each fills
// and makes a reply); "orders" and "trades" (an array, or an object whose members are
// arrays; anything else is unreadable). "error": an object gives its "code" and "message";
// a string is the message; either sets the error flag (null and the rest only make a
// reply). Numbers read by read_int_value; one that does not read leaves the default.
WsMessage parse_ws_message(MessageReader& reader, std::size_t length, const char* text) noexcept;

// At most "unreadable reply: " and 160 bytes of the body.
struct ReplyErrorText {
  char data[192] = {};
  uint8_t size = 0;
  std::string_view view() const noexcept { return {data, size}; }
};

// A POST sendTx body (a UTF-8 byte-order mark in front skipped): "code", "message",
// "volume_quota_remaining" and "predicted_execution_time_ms" into out, the error flag set
// when the code is not 200 (absent included). False, with error "unreadable reply: {}" and
// at most 160 bytes of the body, when it is not one whole JSON object, a member comes
// twice, or it is longer than the reader's capacity. Copies the body into reader.body and
// empties the reader's rows (the parser they point into is reused).
bool parse_sendtx_reply(MessageReader& reader, std::string_view body, SendTxReply& out,
                        ReplyErrorText& error) noexcept;

}  // namespace quovix::venues::lighter
