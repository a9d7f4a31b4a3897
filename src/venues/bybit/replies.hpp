#pragma once
// Bybit v5 REST replies as plain records: the {retCode, retMsg, result} envelope, the
// op word of WebSocket operation replies, and the start-up replies (instruments-info,
// market time, position/list, account info). Whole-document readers over a private
// padded copy of the body (they allocate; start-up, reconcile and kill-switch calls
// only). None throws for bad input: a failure is a text that starts with the request's
// label and a colon, or a false result; figures are 1e-8 fixed point read from strings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class parser;
class element;
}  // namespace simdjson::dom

namespace quovix::venues::bybit {

// ---- envelopes ----

// The op word of a WebSocket operation reply.
enum class OpKind : uint8_t {
  Subscribe = 1,    // "subscribe"
  Unsubscribe = 2,  // "unsubscribe"
  Ping = 3,         // "ping", "pong"
  Auth = 4,         // "auth"
  Other = 5,        // every other text, the empty one included
};

// Exact, case-sensitive comparison with the words above.
OpKind classify_op(std::string_view op) noexcept;

// The full check of a reply whose "result" is needed. Empty on success (result set to
// the "result" member, any JSON type), else what + ": invalid JSON", ": missing retCode"
// (absent or not a signed 64-bit integer), ": retCode <code> <retMsg>" or ": missing
// result". root is set whenever the body parses. Both handles live in parser's document:
// keep the parser alive and unused while reading them.
std::string parse_reply_envelope(simdjson::dom::parser& parser, std::string_view body,
                                 std::string_view what, simdjson::dom::element& root,
                                 simdjson::dom::element& result);

// "retCode" (low 32 bits) and "retMsg" (empty unless a string) alone, for replies whose
// result is of no interest. False, writing nothing, when the body is not JSON or has no
// integer retCode.
bool read_ret_code(std::string_view body, int32_t& code, std::string& message);

// ---- reference data and market time ----

// One entry of /v5/market/instruments-info "result.list". Texts are empty and figures 0
// when the venue leaves them out.
struct InstrumentRecord {
  std::string symbol;
  std::string base_coin;
  std::string quote_coin;
  std::string status;         // "Trading" when tradable
  std::string settle_coin;
  std::string contract_type;  // "LinearPerpetual" for the perpetuals
  int64_t tick_size = 0;      // priceFilter.tickSize
  int64_t lot_size = 0;       // lotSizeFilter.basePrecision, else qtyStep
  int64_t min_qty = 0;
  int64_t max_qty = 0;
  int64_t max_market_qty = 0;  // lotSizeFilter.maxMktOrderQty (linear), maxMarketOrderQty (spot)
  int64_t min_notional = 0;   // minOrderAmt, else minNotionalValue
  int64_t max_notional = 0;   // maxOrderAmt
  int64_t funding_interval_min = 0;
};

// Appends one record per entry. Empty on success, else "instruments-info: invalid JSON",
// "... missing retCode", "... retCode <code> <retMsg>", "... missing result.list",
// "... entry without symbol", "instruments-info: <S> lacks lotSizeFilter/priceFilter",
// "instruments-info: bad tickSize for <S>" or "... bad basePrecision/qtyStep for <S>".
// Records before a failing entry stay appended; any text fails the whole reply.
std::string parse_instruments_info(std::string_view body, std::vector<InstrumentRecord>& out);

// /v5/market/time: result.timeNano (ns text) / 1,000,000, else the integer "time" (ms).
// The envelope is not looked at. Empty on success (venue_ms written), else
// "time: invalid JSON" or "time: missing result.timeNano/time".
std::string parse_server_time(std::string_view body, int64_t& venue_ms);

// ---- account replies of the start-up checks and the reconcile rounds ----

// One row of a /v5/position/list page.
struct PositionListRow {
  std::string symbol;
  int32_t position_idx = 0;  // 0 one-way; 1 and 2 the sides of a hedge-mode position
  int64_t size = 0;          // negative for side "Sell"
  int64_t avg_price = 0;     // 0 when absent or unreadable
};

// Appends one row per entry of result.list; cursor is emptied, then set from a string
// result.nextPageCursor. Empty on success, else "position/list: invalid JSON",
// "... missing retCode", "... retCode <code> <retMsg>", "... missing result.list",
// "... entry without symbol", "position/list: <S> without positionIdx" or
// "position/list: bad size for <S>". Rows before a failing entry stay appended.
std::string parse_position_list(std::string_view body, std::vector<PositionListRow>& rows,
                                std::string& cursor);

// /v5/account/info: result.marginMode ("ISOLATED_MARGIN", "REGULAR_MARGIN", ...). Empty on
// success (margin_mode assigned), else the envelope's "account info: ..." texts or
// "account info: missing marginMode" (absent or not a string).
std::string parse_account_info(std::string_view body, std::string& margin_mode);

}  // namespace quovix::venues::bybit
