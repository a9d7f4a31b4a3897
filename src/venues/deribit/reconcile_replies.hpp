#pragma once
// The Deribit reconciliation replies read a second time, row by row, after the reply
// header showed no error: account summaries, positions and open orders. Each reader
// parses the frame in place with the private connection's parser (64 readable bytes
// follow the text) and hands one stack record per row to the sink, so a reply of
// thousands of orders needs no row buffer. Rows delivered before a bad spot stay
// delivered; the caller fails the whole query on any status but Ok. Venue thread only;
// apart from the parser growing for a larger text, nothing allocates, logs or throws.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include <simdjson.h>

#include "quovix/venues/text/row_sink.hpp"
#include "venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit {

struct PositionRecord {
  std::string_view instrument_name;
  int64_t size = 0;           // 1e-8
  int64_t average_price = 0;  // 1e-8; 0 when unreadable
};

struct OpenOrderRecord {
  std::string_view instrument_name;
  std::string_view order_id;
  std::string_view label;      // empty when absent
  std::string_view direction;  // the venue's word
  std::string_view order_state;
  int64_t price = 0;  // 1e-8; 0 when unreadable
  int64_t amount = 0;
  int64_t filled_amount = 0;
};

enum class ReconcileStatus : uint8_t {
  Ok = 0,          // every row was read
  Unreadable = 2,  // not in the expected shape, or a row without a required member
  ErrorReply = 5,  // the reply has an "error" member
};

using venues::RowSink;

// get_account_summaries: "result"."summaries", each through read_portfolio. us_out is the
// reply's "usOut" (us), 0 when absent or when the reply fails before it.
ReconcileStatus parse_account_summaries(simdjson::ondemand::parser& parser, std::size_t length,
                                        const char* text, int64_t& us_out,
                                        RowSink<PortfolioRecord> sink) noexcept;
// get_positions: the "result" array.
ReconcileStatus parse_positions(simdjson::ondemand::parser& parser, std::size_t length,
                                const char* text, RowSink<PositionRecord> sink) noexcept;
// get_open_orders_by_currency: the "result" array.
ReconcileStatus parse_open_orders(simdjson::ondemand::parser& parser, std::size_t length,
                                  const char* text, RowSink<OpenOrderRecord> sink) noexcept;

// One open order; true when every required member was read.
bool read_open_order(simdjson::ondemand::object& order, OpenOrderRecord& out) noexcept;

}  // namespace quovix::venues::deribit
