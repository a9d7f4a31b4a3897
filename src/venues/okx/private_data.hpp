#pragma once
// The data pushes of the OKX private connection, routed by arg.channel: "orders" rows give
// order events (acknowledgement 5, reject 6, canceled 7, fill 9, order status 10),
// "positions" rows position events (11), "account" rows balance events (28, only when the
// venue keeps an asset list), and "balance_and_position" rows are only scanned for funding
// fees, which ask the venue to fetch balances again. Events go back to back into the frame
// handler's buffer; it completes and posts them.
//
// Events, little-endian, version 1, header flags 0, every byte not named zero; venue time
// at 32 is the row's ms time x 1,000,000 (0: none), the frame's receive clock at 40 and
// TSC at 48:
//   ack (5):                64 client order id   72 ordId (40)   112 its length
//                           113 amended (1: answers an amend, the id is its reqId's)
//   reject (6):             quovix/core/events.hpp RejectEvent
//   canceled (7), status (10): as ack, and 120 accFillSz
//   fill (9, 256 bytes):    quovix/core/fill_event.hpp
//   position (11):          64 pos (signed)   72 avgPx (0 none)
//   balance (28):           quovix/core/asset_balances.hpp, instrument none; the
//                           account-level "USD" row has flag 4
//
// Venue thread only, in place over the frame: no allocation, lock, exception or log line.
// Texts are views into the parser's string buffer (or, read from the text, into the frame),
// valid until the next frame.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/text/nocase_match.hpp"
#include "venues/okx/order_replies.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues::okx {

// The handler's event buffer: 257 events of 128 bytes.
inline constexpr std::size_t kPrivateBufferBytes = 32896;

// The adapter's error table: an OKX code (-1 unreadable) and message to a packed reject
// reason whose low byte is the engine's RejectReason.
using ClassifyErrorFn = uint32_t (*)(int32_t code, std::string_view msg) noexcept;

// One private frame's reading state, built by the frame handler.
struct PrivateParseContext {
  PrivateFeedStats* stats = nullptr;
  const InstrumentIndex* symbols = nullptr;
  const InstrumentTable* instruments = nullptr;  // base and quote asset codes
  uint8_t venue = 0;
  int64_t recv_ns = 0;
  int64_t recv_tsc = 0;
  uint8_t* out = nullptr;
  uint64_t capacity = kPrivateBufferBytes;
  uint32_t bytes = 0;   // written so far
  uint32_t events = 0;  // written so far
  // The venue's asset codes whose balances are reported; null turns "account" off.
  const AssetEntry* assets = nullptr;
  std::size_t asset_count = 0;
  // acctLv: 1 simple, 2 single-currency margin, 3 multi-currency margin, 4 portfolio
  // margin; 0 unknown.
  uint8_t account_mode = 0;
  // Reasons of rejected amends; null gives VenueReject for every code.
  ClassifyErrorFn classify = nullptr;
};

// The members read_order_fields takes from one "orders" row; absent ones are empty.
struct OrderRowFields {
  std::string_view inst_id, ord_id, cl_ord_id, sz, side, state, acc_fill_sz, fill_px, fill_sz,
      trade_id, fill_time, fill_fee, fill_fee_ccy, exec_type, u_time, req_id, amend_result,
      cancel_source, code, msg;
};

// The members read_balance_detail takes from one element of an "account" row's "details".
struct BalanceDetailFields {
  std::string_view ccy, avail_bal, frozen_bal, cash_bal, eq, avail_eq, mmr, u_time;
};

// Row readers' results.
inline constexpr int kRowDone = 0;        // read (an event written, or counted and skipped)
inline constexpr int kRowBufferFull = 1;  // the next event does not fit: stop the push
inline constexpr int kRowMalformed = 2;

// One data push: channel is its arg.channel, data the value of its "data" member, in the
// frame handler's result. Status kPrivateEvents with bytes and events from ctx when events
// were written (also when the buffer filled up part way: the push is cut there and
// `overflows` counted); kPrivateMalformed, nothing to use, when "data" is not an array of
// objects or a row is malformed; else in as it came (kPrivateNothing). snapshot is kept
// for "positions" only; refresh_balances is set by a funding-fee row.
PrivateParseResult parse_private_data(PrivateParseContext& ctx, std::string_view channel,
                                      simdjson::ondemand::value& data,
                                      PrivateParseResult in) noexcept;

// A whole "orders" push straight from its text, in the compact form OKX writes it,
// "arg" first and "data" last:
//   {"arg":{"channel":"orders",...},"data":[{"instType":"SWAP","instId":..},..]}
// every row's members of ours plain strings (no escape, printable ASCII), at most 8 rows.
// True with out and ctx as parse_private_data leaves them for the same frame (the frame
// handler's fresh result in); false, nothing touched, when the text leaves that form and
// the frame goes to the parser. kMdFramePadding readable bytes must follow the frame.
bool read_orders_text(PrivateParseContext& ctx, std::string_view frame,
                      PrivateParseResult& out) noexcept;

int parse_order_row(PrivateParseContext& ctx, simdjson::ondemand::object& row) noexcept;
int parse_position_row(PrivateParseContext& ctx, simdjson::ondemand::object& row) noexcept;
int parse_account_row(PrivateParseContext& ctx, simdjson::ondemand::object& row) noexcept;

// The object's members in document order, once; false when one of ours is not a JSON
// string or the object cannot be walked.
bool read_order_fields(simdjson::ondemand::object& row, OrderRowFields& out) noexcept;
bool read_balance_detail(simdjson::ondemand::object& detail, BalanceDetailFields& out) noexcept;

}  // namespace quovix::venues::okx
