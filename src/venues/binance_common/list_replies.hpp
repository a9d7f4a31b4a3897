#pragma once
// The list replies of both Binance venues: open orders (REST array, or the "result" array
// of an "openOrders.status" reply) and the account's trades. A walker hands each row to
// the caller's callback as a record of views into the parser's string buffer, valid only
// during the callback; rows already handed over stay so when a later row fails. Texts are
// followed by 64 readable bytes (a PaddedBuffer). Nothing allocates per row, throws or
// logs: the result is 0 (every row read) or 2.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "quovix/venues/text/row_sink.hpp"

namespace quovix::venues::binance {

inline constexpr uint8_t kListReplyOk = 0;
inline constexpr uint8_t kListReplyUnreadable = 2;

struct OpenOrderRecord {
  std::string_view symbol;
  int64_t order_id = 0;
  std::string_view client_order_id;
  std::string_view price;  // decimal texts
  std::string_view orig_qty;
  std::string_view executed_qty;
  std::string_view status;
  std::string_view side;
  std::string_view type;
  std::string_view time_in_force;  // empty when absent
};

struct MyTradeRecord {
  std::string_view symbol;
  int64_t id = 0;  // the trade id
  int64_t order_id = 0;
  std::string_view price;  // decimal texts
  std::string_view qty;
  std::string_view commission;        // empty when absent
  std::string_view commission_asset;  // empty when absent
  int64_t time = 0;                   // ms
  bool is_buyer = false;
  bool is_maker = false;  // false when absent
};

using venues::RowSink;

// array_form: the document is the array; otherwise an object whose members are read in
// order up to "result", which must be the array.
uint8_t parse_open_orders(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                          bool array_form, RowSink<OpenOrderRecord> on_row) noexcept;

// The document is the array. futures_keys reads "buyer" and "maker" for "isBuyer" and
// "isMaker".
uint8_t parse_my_trades(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                        bool futures_keys, RowSink<MyTradeRecord> on_row) noexcept;

// One element; true when every required field was there with its type. The record is
// expected cleared.
bool read_open_order_row(simdjson::ondemand::object& row, OpenOrderRecord& out) noexcept;
bool read_my_trade_row(simdjson::ondemand::object& row, MyTradeRecord& out,
                       bool futures_keys) noexcept;

}  // namespace quovix::venues::binance
