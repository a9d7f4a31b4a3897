#pragma once
// The Hyperliquid account queries of reconcile and fill replay: the readers of the
// frontendOpenOrders, clearinghouseState, spotClearinghouseState and userFillsByTime replies,
// and the userFillsByTime request body. Each reply body is parsed whole with the document
// parser over a padded copy; a member is looked up by exact name and the first occurrence
// wins. Decimals are read from JSON strings only (the venue quotes them): prices with the
// strict reader (parse_decimal), sizes and amounts with the rounded one
// (parse_decimal_rounded). An optional member that is absent reads like one that is not a
// string: its fallback, never a failure (other clients' orders carry no cloid).
//
// Every reader appends to its vector only when the whole reply reads; on a failure it
// returns the text ("<reply>: <what>") and leaves the vector as it was, so a round never
// books half a reply. Nothing here throws or logs. Reconcile and replay paths: these
// allocate.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::hyperliquid {

// One entry of a frontendOpenOrders reply. Amounts in 1e-8 units.
struct OpenOrderRow {
  std::string coin;
  bool is_buy = false;         // "side" "B"; "A" is a sell
  int64_t limit_price = 0;     // "limitPx"
  int64_t size = 0;            // "sz", what is left of the order
  int64_t original_size = 0;   // "origSz"; the size when it is not a readable string
  uint64_t venue_order_id = 0; // "oid"
  std::string cloid;           // empty when not a string

  friend bool operator==(const OpenOrderRow&, const OpenOrderRow&) = default;
};

// "openOrders: unparseable JSON", "openOrders: not an array", "openOrders: an order
// without coin, side, limitPx, sz or oid" (coin and side non-empty strings, side "B" or
// "A", limitPx and sz strings that read, oid an integer from 0 to 2^64 - 1).
std::string parse_open_orders(std::string_view body, std::vector<OpenOrderRow>& out);

// One element of a clearinghouseState reply's "assetPositions". Amounts in 1e-8 units.
struct PositionEntry {
  std::string coin;
  int64_t size = 0;         // "szi"; negative for a short
  int64_t entry_price = 0;  // "entryPx"; 0 when it is not a readable string

  friend bool operator==(const PositionEntry&, const PositionEntry&) = default;
};

// "clearinghouseState: unparseable JSON", "clearinghouseState: no marginSummary" (not an
// object), "clearinghouseState: no assetPositions" (not an array), "clearinghouseState: an
// entry without position" (no object "position"), "clearinghouseState: a position without
// coin or szi" (coin a non-empty string, szi a string that reads).
std::string parse_clearinghouse_state(std::string_view body, std::vector<PositionEntry>& out);

// One element of a spotClearinghouseState reply's "balances". Amounts in 1e-8 units.
struct SpotBalanceEntry {
  std::string coin;
  int64_t total = 0;
  int64_t hold = 0;  // 0 when it is not a readable string

  friend bool operator==(const SpotBalanceEntry&, const SpotBalanceEntry&) = default;
};

// "spotClearinghouseState: unparseable JSON", "spotClearinghouseState: no balances" (not an
// array), "spotClearinghouseState: a balance without coin or total" (coin a non-empty
// string, total a string that reads).
std::string parse_spot_clearinghouse_state(std::string_view body,
                                           std::vector<SpotBalanceEntry>& out);

// One fill of a userFillsByTime reply. Amounts in 1e-8 units.
struct FillRow {
  std::string coin;
  int64_t price = 0;            // "px"
  int64_t size = 0;             // "sz"
  bool is_buy = false;          // "side" "B"; "A" is a sell
  uint64_t time = 0;            // "time", ms since the epoch
  uint64_t venue_order_id = 0;  // "oid"; 0 when it is not an integer from 0 to 2^64 - 1
  uint64_t trade_id = 0;        // "tid"
  bool crossed = false;         // "crossed"; false unless it is true
  int64_t fee = 0;              // "fee"; 0 when it is not a readable string
  std::string fee_token;        // "feeToken"; empty when not a string
  std::string cloid;            // empty when not a string

  friend bool operator==(const FillRow&, const FillRow&) = default;
};

// "userFills: unparseable JSON", "userFills: not an array", "userFills: a fill without
// coin, side, px, sz, tid or time" (coin and side non-empty strings, side "B" or "A", px
// and sz strings that read, tid and time integers from 0 to 2^64 - 1).
std::string parse_user_fills(std::string_view body, std::vector<FillRow>& out);

// The replay's identity of a fill: the decimal digits of its trade id, no sign, no
// leading zeros.
std::string fill_key(const FillRow& row);

// {"type":"userFillsByTime","user":"<user>","startTime":S,"endTime":E,"aggregateByTime":false}
// without blanks, the user escaped; "endTime" only when end_ms > 0. Times in ms.
std::string user_fills_body(std::string_view user, int64_t start_ms, int64_t end_ms);

}  // namespace quovix::venues::hyperliquid
