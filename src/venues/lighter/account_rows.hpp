#pragma once
// Lighter account rows: the order objects of the account_all_orders channel (and of the
// open-order query) and the trade objects of account_all_trades, each read from the value
// under a simdjson On-Demand cursor into a fixed 88-byte row, without copying member
// values:
//
//   order {"market_index":1,"order_index":281476,"client_order_index":7,"price":"3050.5",
//          "initial_base_amount":"0.5","remaining_base_amount":"0.2",
//          "filled_base_amount":"0.3","is_ask":false,"status":"open",
//          "transaction_time":1722000000123456, ...}
//   trade {"trade_id":9001,"market_id":1,"price":"3050.5","size":"0.3","usd_amount":"915.15",
//          "is_maker_ask":true,"ask_account_id":12,"bid_account_id":34,"ask_id":..,
//          "bid_id":..,"ask_client_id":..,"bid_client_id":..,"maker_fee":20,
//          "taker_fee":50,"timestamp":1722000000123, ...}
//
// Member names are compared as the raw bytes of the text, length first (an escaped name
// matches nothing); members not listed are skipped whatever they hold; a listed member
// given twice makes the object unreadable (which of the two was meant is not knowable).
// Integers are read by read_int_value; prices with parse_decimal (a ninth non-zero fraction
// digit refuses), amounts with parse_decimal_rounded (rounded half away from zero).
//
// The array readers are all or nothing: on false the row list is as it was before the
// call. Rows are appended with push_back, so a list reserved by its owner does not allocate
// until it passes its reservation. Venue thread only; nothing here logs, throws or locks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace quovix::venues::lighter {

// The object walk the Lighter readers share: member names as raw views (so a reader can
// switch on the length before comparing bytes), the listed members already seen, and a
// scalar's own text.
namespace json_members {

// The raw bytes of a member name, up to its first quote: an escaped quote ends it early,
// which only makes a name no reader lists.
inline std::string_view key_text(const simdjson::ondemand::raw_json_string& key) noexcept {
  const char* s = key.raw();
  std::size_t n = 0;
  while (s[n] != '"') ++n;
  return {s, n};
}

template <std::size_t N>
inline bool is(std::string_view key, const char (&name)[N]) noexcept {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Bit per listed member; a member given twice is refused.
struct Seen {
  uint32_t bits = 0;
  bool first(unsigned bit) noexcept {
    const uint32_t b = uint32_t{1} << bit;
    const bool once = (bits & b) == 0;
    bits |= b;
    return once;
  }
  bool had(unsigned bit) const noexcept { return (bits & (uint32_t{1} << bit)) != 0; }
};

// A scalar's text as the parser indexed it, the blanks behind it dropped. The value is not
// consumed: the walk steps over it.
inline std::string_view scalar_text(simdjson::ondemand::value& v) noexcept {
  std::string_view t = v.raw_json_token();
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// Every member of o in order through member(name, value); false at the first refusal or
// fault of the walk itself (a text cut short included).
template <class Member>
bool each(simdjson::ondemand::object& o, Member&& member) noexcept {
  for (auto m : o) {
    simdjson::ondemand::field f;
    if (std::move(m).get(f) != simdjson::SUCCESS) return false;
    if (!member(key_text(f.key()), f.value())) return false;
  }
  return true;
}

}  // namespace json_members

// One order object. Offsets (bytes):
//    0 market_index        8 order_index        16 client_order_index   24 price (1e-8)
//   32 initial_amount     40 remaining_amount   48 filled_amount        56 is_ask
//   64 status (view)      80 transaction_time (venue us)
struct OrderRow {
  int64_t market_index = -1;  // "market_index"; -1 until read
  int64_t order_index = 0;
  int64_t client_order_index = 0;
  int64_t price = 0;             // "price", parse_decimal
  int64_t initial_amount = 0;    // "initial_base_amount", rounded
  int64_t remaining_amount = 0;  // "remaining_base_amount", rounded
  int64_t filled_amount = 0;     // "filled_base_amount", rounded
  uint8_t is_ask = 0;
  // "status" unescaped, in the parser's string buffer: valid until the parser reads the
  // next text.
  std::string_view status;
  // "transaction_time" in microseconds; 0 when absent or not an integer.
  int64_t transaction_time = 0;
};
static_assert(sizeof(OrderRow) == 88);
static_assert(offsetof(OrderRow, order_index) == 8 && offsetof(OrderRow, client_order_index) == 16);
static_assert(offsetof(OrderRow, price) == 24 && offsetof(OrderRow, initial_amount) == 32);
static_assert(offsetof(OrderRow, remaining_amount) == 40 &&
              offsetof(OrderRow, filled_amount) == 48);
static_assert(offsetof(OrderRow, is_ask) == 56 && offsetof(OrderRow, status) == 64);
static_assert(offsetof(OrderRow, transaction_time) == 80);

// One side of a trade that belongs to the account. Offsets (bytes):
//    0 market_id     8 trade_id    16 price     24 size      32 usd_amount
//   40 is_ask       41 is_maker    48 fee       56 order_index
//   64 client_order_index          72 timestamp_ms           80 second_of_pair
struct AccountTradeRow {
  int64_t market_id = 0;
  // Unsigned: the venue's trade ids may use all 20 digits of 64 bits.
  uint64_t trade_id = 0;
  int64_t price = 0;               // parse_decimal
  int64_t size = 0;                // rounded
  int64_t usd_amount = 0;          // rounded
  uint8_t is_ask = 0;              // 1: the account's side was the ask
  uint8_t is_maker = 0;            // ask row "is_maker_ask", bid row its negation
  int64_t fee = 0;                 // "maker_fee" when this side made, else "taker_fee", as sent
  int64_t order_index = 0;         // "ask_id" or "bid_id"
  int64_t client_order_index = 0;  // "ask_client_id" or "bid_client_id"
  int64_t timestamp_ms = 0;        // "timestamp"
  uint8_t second_of_pair = 0;      // bid row of a trade whose ask row is ours too
};
static_assert(sizeof(AccountTradeRow) == 88);
static_assert(offsetof(AccountTradeRow, trade_id) == 8 && offsetof(AccountTradeRow, price) == 16);
static_assert(offsetof(AccountTradeRow, size) == 24 && offsetof(AccountTradeRow, usd_amount) == 32);
static_assert(offsetof(AccountTradeRow, is_ask) == 40 && offsetof(AccountTradeRow, is_maker) == 41);
static_assert(offsetof(AccountTradeRow, fee) == 48 && offsetof(AccountTradeRow, order_index) == 56);
static_assert(offsetof(AccountTradeRow, client_order_index) == 64);
static_assert(offsetof(AccountTradeRow, timestamp_ms) == 72);
static_assert(offsetof(AccountTradeRow, second_of_pair) == 80);

// A JSON integer given as a number (optional '-', 1 to 19 digits, no leading zero but 0
// itself, within 64 bits signed) or as a string that parse_int reads. out is left alone on
// false. A number is not consumed: the enclosing walk steps over it.
bool read_int_value(simdjson::ondemand::value& v, int64_t& out) noexcept;

// One order object into row (reset first). False when the value is not an object, a
// listed member does not read (a "price" or amount that is not a decimal string, an integer
// that is not one, an "is_ask" other than true or false, a "status" that is not a string),
// a listed member comes twice, or at the end the market index is negative or the status
// empty. An unreadable "transaction_time" leaves 0 instead of failing.
bool read_order_object(simdjson::ondemand::value& v, OrderRow& row) noexcept;

// An array whose every element is an order object: one row appended per element.
bool read_order_array(simdjson::ondemand::value& v, std::vector<OrderRow>& rows) noexcept;

// One trade object: the ask row when "ask_account_id" is account_index, then the bid row
// when "bid_account_id" is (second_of_pair set when both are); a trade between two other
// accounts appends nothing. False when the value is not an object, "price", "size" or
// "usd_amount" is not a decimal string that reads, an integer member does not read,
// "trade_id" is not 1 to 20 digits (number or string) within 64 bits unsigned,
// "is_maker_ask" is not true or false, a listed member comes twice, or at the end
// "market_id" is negative or absent or "trade_id" is 0 or absent.
bool read_account_trade(simdjson::ondemand::value& v, int64_t account_index,
                        std::vector<AccountTradeRow>& rows) noexcept;

// An array whose every element is a trade object, through read_account_trade.
bool read_account_trades(simdjson::ondemand::value& v, int64_t account_index,
                         std::vector<AccountTradeRow>& rows) noexcept;

}  // namespace quovix::venues::lighter
