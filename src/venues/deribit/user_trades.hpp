#pragma once
// The account's own Deribit executions, live as user.trades. entries (one 256-byte fill
// event staged per trade, FillEvent's layout with cumulative, remaining and the fill flags
// left 0 for the adapter) and replayed from get_user_trades_by_currency_and_time pages
// (one UserTradeRecord per trade). Both read the same members the same way: "sell" alone
// is a sale, "M"/"T" the liquidity, the amount rescaled by the contract multiplier.
// Venue thread only; nothing allocates or throws, and only a fee in a third currency logs
// (once).

#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/events.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
struct Instrument;
}  // namespace quovix

namespace quovix::venues::deribit {

// One replayed trade; the views last while the reply is being read.
struct UserTradeRecord {
  uint32_t instrument = kNoInstrumentIndex;  // none: not a session instrument
  std::string_view trade_id;
  std::string_view order_id;
  uint64_t client_order_id = 0;  // 0: the label is not ours
  uint8_t side = 0;              // 1 sell, 0 buy
  int64_t price = 0;             // 1e-8
  int64_t quantity = 0;          // 1e-8 of the session's quantity unit
  int64_t fee = 0;               // 1e-8 of the fee currency, sign as the venue gives it
  uint8_t fee_asset = 0;         // 0 quote, 1 base, 2 another asset
  uint8_t liquidity = 0;         // 1 maker, 2 taker, 0 neither
  int64_t timestamp_ms = 0;
};

// A user.trades. entry whose instrument and label read_user_update resolved; false when
// a required member is missing or unreadable.
bool read_trade_update(PrivateParseContext& ctx, simdjson::ondemand::object& trade,
                       const UserUpdateKey& key) noexcept;

// One trade of a replay page; false when it is malformed (out partly filled). ours is
// false, and out.instrument none, for a trade outside the session.
bool parse_user_trades(simdjson::ondemand::object& trade, const InstrumentIndex& symbols,
                       const InstrumentTable& instruments, uint8_t venue, UserTradeRecord& out,
                       bool& ours) noexcept;

// The fee's asset: 0 quote, 1 base (an inverse contract's own coin included), 2 another,
// which is logged once (WARN) the first time. An empty currency stands for the settlement
// asset.
uint8_t classify_fee_asset(const Instrument& instrument, int64_t fee,
                           std::string_view fee_currency) noexcept;

}  // namespace quovix::venues::deribit
