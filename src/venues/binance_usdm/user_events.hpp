#pragma once
// Binance USD-M user-data stream frames to engine events: "ORDER_TRADE_UPDATE" becomes an
// order acknowledgement (5), cancellation (7), order status (10, expired) or fill (9, 256
// bytes); "ACCOUNT_UPDATE" one position event (11) per one-way ("BOTH") position, and
// the funding-fee and balances flags; "ACCOUNT_CONFIG_UPDATE" the multi-assets byte;
// "listenKeyExpired" its flag. Bare and combined-stream ({"data":..}) forms alike.
// Events are written back to back into the caller's 8-byte aligned buffer; every event is
// written whole (bytes not named are zero), and a frame found malformed reports no event.
// One parser per venue, on its network thread: no allocation per frame (unless the JSON
// parser must grow), no lock, no exception, no log line.
//
// The layouts are those of Spot's user events: version 1, flags 0,
// venue time at 32, the caller's receive time at 40 and TSC at 48.
//   ack (5):        64 client order id   72 venue order id (40)   112 its length
//   canceled (7):   as ack, and 120 cumulative filled quantity
//   status (10):    as canceled
//   fill (9):       quovix/core/fill_event.hpp
//   position (11):  64 position amount (signed)   72 entry price

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues::binance_usdm {

// The venue's record area: 257 position events fit, and one fill.
inline constexpr std::size_t kUserEventBufferBytes = 32896;
inline constexpr std::size_t kUserParserInitialBytes = 1048576;

// UserEventResult::status.
inline constexpr uint8_t kUserEvents = 0;
inline constexpr uint8_t kUserIgnored = 1;
inline constexpr uint8_t kUserMalformed = 2;
inline constexpr uint8_t kUserUnknownSymbol = 3;
// UserEventResult::kind.
inline constexpr uint8_t kUserKindAck = 1;
inline constexpr uint8_t kUserKindCanceled = 3;
inline constexpr uint8_t kUserKindFill = 5;
inline constexpr uint8_t kUserKindExpired = 6;
inline constexpr uint8_t kUserKindPositions = 7;
// UserEventResult::multi_assets when the frame says nothing of the margin mode.
inline constexpr uint8_t kMarginModeUnsaid = 255;

// The flags are returned with every status: a frame judged ignored or malformed after a
// flag was set still reports it.
struct UserEventResult {
  uint8_t status = kUserIgnored;
  uint8_t kind = 0;
  uint32_t bytes = 0;
  uint32_t count = 0;
  uint8_t listen_key_expired = 0;
  uint8_t funding_fee = 0;
  uint8_t balances_changed = 0;
  uint8_t multi_assets = kMarginModeUnsaid;  // else 0 single-asset, 1 multi-assets
};

// Plain counters: the venue thread writes them.
struct UserEventStats {
  uint64_t messages = 0;
  uint64_t order_updates = 0;
  uint64_t account_updates = 0;
  uint64_t position_events = 0;
  uint64_t positions_skipped = 0;  // a position side other than "BOTH"
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_symbols = 0;
  uint64_t foreign_orders = 0;  // client order ids not of this system
  uint64_t listen_key_expired = 0;
  uint64_t funding_fees = 0;
  uint64_t balance_updates = 0;
};

// The members of one "o" object; the texts view the JSON parser's buffer (this frame only).
struct OrderTradeUpdate {
  std::string_view symbol;
  std::string_view client_order_id;
  std::string_view side;
  std::string_view order_qty;
  std::string_view execution_type;
  int64_t order_id = 0;
  std::string_view last_qty;
  std::string_view cumulative_qty;
  std::string_view last_price;
  std::string_view commission_asset;  // empty when absent
  std::string_view commission;        // empty when absent
  int64_t trade_ms = 0;
  int64_t trade_id = 0;  // 0 when absent
  bool maker = false;
};

// False when a required member is missing or of another type ("i", "T" and "t" are
// integers within 64 bits), or the document is broken.
bool read_order_trade_update(simdjson::ondemand::object& o, OrderTradeUpdate& out) noexcept;

// An "ORDER_TRADE_UPDATE" frame, bare or combined, read straight from its text when it has
// the compact shape the venue sends: no blanks, strings without escapes or bytes past
// ASCII, plain numbers and literals, no nested value but "o", every member
// read_order_trade_update takes there once with its kind ("i", "T" and "t" unsigned, at most
// 18 digits). The texts view the frame. False for any other text, left to the general pass,
// which reads whatever this accepts the same way. 64 readable bytes behind the text.
bool read_order_trade_frame(const char* text, std::size_t len, OrderTradeUpdate& out) noexcept;

class UserEventParser {
 public:
  // lookup_venue is the venue the account's symbols are registered under (a pool's
  // primary); venue is this venue's own index, written into every event.
  UserEventParser(const InstrumentIndex& symbols, const InstrumentTable& table, uint8_t venue,
                  uint8_t lookup_venue, std::size_t json_bytes = kUserParserInitialBytes);

  // Count one outcome into r, keeping its flags.
  void malformed(UserEventResult& r) noexcept;
  void ignored(UserEventResult& r) noexcept;

  simdjson::ondemand::parser json;
  const InstrumentIndex* symbols;
  const InstrumentTable* table;
  uint8_t venue;
  uint8_t lookup_venue;
  UserEventStats stats;
};

// One complete frame with 64 readable bytes behind it. capacity is the buffer's size; it
// must hold at least 256 bytes (one fill); position events are written while they fit.
UserEventResult dispatch_user_event(UserEventParser& parser, std::size_t len, const char* text,
                                    int64_t receive_ns, uint64_t receive_tsc, uint8_t* buffer,
                                    std::size_t capacity) noexcept;

}  // namespace quovix::venues::binance_usdm
