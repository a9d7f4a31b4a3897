#pragma once
// Deribit subscription notifications on the private connection: order updates of the
// user.orders. channels and executions of user.trades. as engine events staged back to
// back in the adapter's buffer (each starting with its 32-bit length), and user.portfolio.
// summaries as a PortfolioRecord. One bad entry rejects the whole frame (status Malformed,
// nothing to publish); an unknown instrument skips its entry; a full buffer drops only the
// event that does not fit. Venue thread only; nothing allocates, logs or throws.
//
// An order update's 128-byte event (bytes not listed are zero):
//    0  4  length 128      4  1  type 5 ack, 6 reject, 7 canceled
//    5  1  version 1       6  1  venue index   7  1  flags 0   8  4  instrument index
//   32  8  exchange ns ("last_update_timestamp" ms x 1e6; 0 when absent or beyond int64)
//   40  8  receive wall ns                    48  8  receive TSC
//   56  4  0 (the adapter writes the ticks since receipt)
//   64  8  client order id (0: the label is not ours)
//   types 5, 7:  72 40  venue order id     112  1  its length    120  8  type 7: filled
//   type 6:      72  1  reason 64 (VenueReject)  80 40  "rejected"  120  1  length 8

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "venues/deribit/private_frame.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues::deribit {

// The adapter's staging buffer: 257 events of 128 bytes.
inline constexpr std::size_t kPrivateStagingBytes = 32896;

// Built by the adapter for each frame.
struct PrivateParseContext {
  RpcStats* stats = nullptr;
  const InstrumentIndex* symbols = nullptr;
  const InstrumentTable* instruments = nullptr;
  uint8_t venue = 0;
  int64_t recv_ns = 0;
  uint64_t recv_tsc = 0;
  uint8_t* staging = nullptr;
  uint64_t staging_capacity = 0;
  uint32_t staged_bytes = 0;
  uint32_t staged_events = 0;
  // Off: every frame goes through the parser (tests and benchmarks compare the two).
  bool text_path = true;
};

// What the common entry reader resolved for the order and trade readers.
struct UserUpdateKey {
  uint32_t instrument = 0;
  int64_t contract_multiplier = 0;  // 1e-8
  std::string_view order_id;
  uint64_t client_order_id = 0;  // 0: the label is not ours
};

// A "subscription" frame's root: routes on params.channel. Only status, event_bytes,
// event_count, kind (always Notification) and portfolio change.
PrivateFrameResult dispatch_user_channel(simdjson::ondemand::object& root, PrivateParseContext& ctx,
                                         PrivateFrameResult initial) noexcept;

// A user.orders. or user.trades. notification in the venue's compact form, read from the
// frame text itself (kMdFramePadding readable bytes behind it), before and instead of the
// parser: true with r and ctx as dispatch_user_channel leaves them for the same frame;
// false, with nothing counted or staged, for any frame this reader leaves to the parser
// (another form or channel, an escape, a member read twice, anything malformed).
bool read_user_channel_text(std::string_view frame, PrivateParseContext& ctx,
                            PrivateFrameResult& r) noexcept;

// params of a user.portfolio. notification: its "data" into portfolio (status Events
// with no event staged), or a zeroed portfolio and status Malformed.
PrivateFrameResult parse_portfolio_notification(RpcStats& stats, simdjson::ondemand::object& params,
                                                PrivateFrameResult initial) noexcept;

// One currency summary; true (valid set) when currency and the five amounts were read.
bool read_portfolio(simdjson::ondemand::object& summary, PortfolioRecord& out) noexcept;

// One entry of user.orders. or user.trades. (is_trade); false when it is malformed.
bool read_user_update(PrivateParseContext& ctx, simdjson::ondemand::object& entry,
                      bool is_trade) noexcept;
// One order update; stages at most one event.
bool read_order_update(PrivateParseContext& ctx, simdjson::ondemand::object& entry,
                       const UserUpdateKey& key) noexcept;

}  // namespace quovix::venues::deribit
