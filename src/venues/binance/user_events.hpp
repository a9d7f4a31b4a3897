#pragma once
// Binance Spot user-stream frames to engine events: "executionReport" becomes one order
// acknowledgement (5), reject (6), cancellation (7), fill (9, 256 bytes) or order status
// (10); "outboundAccountPosition" becomes asset balance rows (28) and position events (11).
// Bare, WebSocket API subscription ({"event":..}) and combined-stream ({"data":..}) forms
// alike. Events are written back to back into the caller's buffer of
// kUserEventBufferBytes; the caller publishes the first count of them, in order, only on
// Events. One parser per venue, on its network thread: no allocation per frame (unless
// the JSON parser must grow), no lock, no exception.
//
// Every event: version 1, flags 0, the parser's venue index, venue time at 32, the
// caller's receive time at 40 and TSC at 48, zero in every byte not named.
//
//   position (11):  64 quantity (free + locked of the base asset)   72 average price, 0
//   ack (5):        64 client order id   72 venue order id (40)   112 its length
//                   113 replaced
//   reject (6):     64 client order id   72 reason   80 reason text (40)   120 its length
//   canceled (7):   64 client order id   72 venue order id (40)   112 its length
//                   120 cumulative filled quantity
//   status (10):    as canceled
//   fill (9):       the layout of quovix/core/fill_event.hpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/venues/text/nocase_match.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues::binance {

// 256 positions and 512 balances: what one frame of a full instrument table can yield.
inline constexpr std::size_t kUserEventBufferBytes = 98304;
static_assert(kUserEventBufferBytes == (256 + 512) * 128);

enum class UserEventStatus : uint8_t {
  Events = 0,
  NotHandled = 1,
  Malformed = 2,
  UnknownSymbol = 3,
};

struct UserEventResult {
  UserEventStatus status = UserEventStatus::NotHandled;
  uint32_t count = 0;  // events written, with Events only
};

// Plain counters: the venue thread writes them.
struct UserEventStats {
  uint64_t frames = 0;
  uint64_t execution_reports = 0;  // past their cumulative quantity
  uint64_t position_updates = 0;   // balance frames that gave a position event
  uint64_t asset_balances = 0;
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_symbols = 0;
  uint64_t foreign_orders = 0;  // client order ids not of this system
  uint64_t bad_commission = 0;  // fills kept with fee 0: the commission was unreadable
};

using AssetList = std::vector<AssetEntry>;

// The distinct asset codes (at most 8 characters, distinct ignoring ASCII case) of the
// venue's instruments, bases and quotes in table order.
void collect_assets(AssetList& list, const InstrumentTable& table, uint8_t venue);

// One "executionReport", its texts viewing the JSON parser's buffer (this frame only).
struct ExecutionReport {
  int64_t event_ms = 0;
  std::string_view symbol;
  std::string_view client_order_id;
  std::string_view side;
  std::string_view order_qty;
  std::string_view order_price;
  std::string_view orig_client_order_id;  // "C"
  std::string_view execution_type;
  std::string_view order_status;
  std::string_view reject_reason;
  int64_t order_id = 0;
  std::string_view last_qty;
  std::string_view cumulative_qty;
  std::string_view last_price;
  std::string_view commission;
  std::string_view commission_asset;
  int64_t transaction_ms = 0;
  int64_t trade_id = -1;
  bool maker = false;
};

// False when a required member is missing, of another type or cannot be unescaped;
// optional members take their defaults (trade_id is expected at -1 before the call).
bool parse_execution_report(simdjson::ondemand::object& event, ExecutionReport& out) noexcept;

class UserEventParser {
 public:
  // assets null: no asset balance rows. lookup_venue is the venue the account's symbols
  // are registered under (a pool's primary); venue is this venue's own index.
  UserEventParser(simdjson::ondemand::parser& json, const InstrumentIndex& symbols,
                  const InstrumentTable& table, uint8_t venue, uint8_t lookup_venue,
                  const AssetList* assets, std::string venue_name);

  // One complete frame with 64 readable bytes behind it; buffer has
  // kUserEventBufferBytes and is 8-byte aligned.
  UserEventResult dispatch_user_event(const char* text, std::size_t len, int64_t receive_ns,
                                      uint64_t receive_tsc, uint8_t* buffer) noexcept;

  UserEventResult map_execution_report(simdjson::ondemand::object& event, int64_t receive_ns,
                                       uint64_t receive_tsc, uint8_t* buffer) noexcept;

  UserEventResult count_malformed(UserEventResult result) noexcept;
  UserEventResult count_ignored(UserEventResult result) noexcept;

  const UserEventStats& stats() const noexcept { return stats_; }
  uint8_t venue() const noexcept { return venue_; }
  uint8_t lookup_venue() const noexcept { return lookup_venue_; }

 private:
  UserEventResult map_account_position(simdjson::ondemand::object& event, int64_t receive_ns,
                                       uint64_t receive_tsc, uint8_t* buffer) noexcept;

  simdjson::ondemand::parser* json_;
  const InstrumentIndex* symbols_;
  const InstrumentTable* table_;
  uint8_t venue_;
  uint8_t lookup_venue_;
  bool has_assets_;
  AssetList assets_;
  std::string venue_name_;
  UserEventStats stats_;
};

}  // namespace quovix::venues::binance
