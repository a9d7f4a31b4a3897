#pragma once
// The Bybit account readers: the private "position" and "wallet" topic items, written as
// position (11) and balance (28) events into the frame's event batch, and the
// /v5/account/wallet-balance page of a balance round. The /v5/position/list page is
// parse_position_list (replies.hpp).
//
// Position event (11, 128 bytes): 64 signed size 1e-8 (negative for "Sell"), 72 entry
// price (0 when none); venue time "updatedTime", else the frame's "creationTime".
// Balance event (28, 128 bytes): the engine's BalanceReportEvent, instrument none, venue
// time the frame's "creationTime", TSC at 48; flags 0 for a coin, 4 for the account row.
//
// The topic readers run on the venue network thread: no allocation, lock, exception or log
// line per item. An item they refuse (Malformed, BatchFull) leaves the batch as it found it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/venues/replay/reconcile_types.hpp"
#include "venues/bybit/private_items.hpp"

namespace quovix::venues::bybit {

// ---- position topic ----

// One "position" item. Consumed with an event written, or skipped: another category
// (`ignored`), a hedge-mode positionIdx other than 0 (`hedge_positions`, no event: the
// handler latches the fault) or an unknown symbol (`unknown_symbol`). Malformed for a
// category, symbol or size that is not a string, a positionIdx that is not a bare JSON
// integer (the string "0" included) or a size that does not read.
ItemStatus read_position_update(PrivateFrameContext& ctx,
                                simdjson::ondemand::object& item) noexcept;

// ---- wallet topic ----

// The texts of one element of a wallet entry's "coin" array; empty when absent.
struct WalletCoinFields {
  std::string_view coin;            // "coin"
  std::string_view wallet_balance;  // "walletBalance"
  std::string_view locked;          // "locked"
  std::string_view equity;          // "equity"
  std::string_view order_im;        // "totalOrderIM"
  std::string_view position_im;     // "totalPositionIM"
  std::string_view position_mm;     // "totalPositionMM"
  std::string_view bonus;           // "bonus"
  std::string_view spot_borrow;     // "spotBorrow"
};

// False when the element is no object, a key above is not a string or is given twice,
// or the document is broken.
bool read_wallet_coin(simdjson::ondemand::value& element, WalletCoinFields& out) noexcept;

// A coin's balances: free = walletBalance - (locked + totalOrderIM + totalPositionIM) -
// bonus, locked = the sum in brackets, total = walletBalance, equity, maintenance =
// totalPositionMM; an empty text is 0. False for a text that does not read (rounded to
// 1e-8) or a sum beyond 64 bits.
bool wallet_coin_values(const WalletCoinFields& f, BalanceValues& out) noexcept;

// The account level ("USD" row) of a wallet entry: totalAvailableBalance,
// totalInitialMargin, totalWalletBalance, totalEquity, totalMaintenanceMargin.
struct WalletAccountTexts {
  std::string_view available;
  std::string_view initial_margin;
  std::string_view wallet_balance;
  std::string_view equity;
  std::string_view maintenance;
};
bool wallet_account_values(const WalletAccountTexts& t, BalanceValues& out) noexcept;

// One balance event into the batch: 0 written (`balance_events` raised), 1 the batch is
// full (`batch_full` raised, nothing written). The asset is cut to 8 bytes.
uint8_t push_balance_event(PrivateFrameContext& ctx, std::string_view asset,
                           const BalanceValues& values, uint8_t flags) noexcept;

// One "wallet" item: a balance event per coin of the context's asset list (its spelling,
// flags 0) and, with an asset list and cross margin, the account row ("USD", flags 4); on
// a spot venue also a position event (walletBalance - spotBorrow, no entry price) per
// instrument of the venue whose base asset is the coin. Malformed (nothing written) for
// an account-level member that is not a string, no "coin" array, an element without a
// non-empty coin or walletBalance, or an amount that does not read; BatchFull (nothing
// written) when the item's events do not all fit.
ItemStatus read_wallet_update(PrivateFrameContext& ctx, simdjson::ondemand::object& item) noexcept;

// ---- wallet-balance page ----

struct WalletCoinRow {
  std::string coin;  // as the venue spells it
  BalanceValues values;
};

struct WalletBalancePage {
  int64_t time_ms = 0;  // the root's integer "time"; 0 when absent
  BalanceValues account;
  std::vector<WalletCoinRow> coins;  // reply order
};

// The first account of result.list (further ones are ignored). Empty on success, else the
// envelope's "wallet-balance: ..." texts, "wallet-balance: missing result.list", "... empty
// list", "... bad account-level amount", "... missing coin", "... entry without coin" or
// "wallet-balance: bad amount for <coin>". page is reset first; on failure its rows are
// not to be used.
std::string parse_wallet_balance(std::string_view body, WalletBalancePage& page);

}  // namespace quovix::venues::bybit
