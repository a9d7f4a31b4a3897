#pragma once
// The OKX reconcile pages: GET /api/v5/account/balance and GET /api/v5/account/positions
// as plain rows for the reconcile driver. Whole-document DOM readers over a private padded
// copy of the body (they allocate: session thread only). None logs or throws for bad
// input: a failure is a text that starts with the page's label and a colon.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::okx {

// One asset's balances in 1e-8 units. What each figure means depends on the account
// level (acctLv: 1 spot, 2 futures, 3 multi-currency margin, 4 portfolio margin).
struct BalanceRow {
  std::string asset;  // "ccy", never empty; "USD" for the account row
  int64_t available = 0;
  int64_t frozen = 0;
  int64_t total = 0;
  int64_t equity = 0;
  int64_t maintenance = 0;
};

struct BalanceReply {
  std::vector<BalanceRow> rows;  // one per "details" element, in order
  // Levels 3 and 4 margin across currencies, so the account as a whole is one more row.
  bool has_account_row = false;
  BalanceRow account_row;
  int64_t u_time_ms = 0;  // "uTime"; 0 when the venue sent "0" (the caller uses its clock)
};

// The balance reply; only data[0] (the trading account) is read. out is reset first.
// Empty on success, else the first problem: the envelope's "balance: ..." texts,
// "balance: empty data", "balance: bad uTime" (absent or not an integer text),
// "balance: bad account-level amount" (levels 3 and 4: totalEq, adjEq, availEq, imr or
// mmr not a decimal, or the available figure out of range), "balance: missing details",
// "balance: entry without ccy" or "balance: bad amount for <ccy>" (a detail amount not a
// decimal, or a sum out of range). Amounts round half away from zero beyond 8 fractional
// digits (OKX sends up to 18); absent or empty ones count as 0. On failure out.rows is
// empty.
//
// Rows: level 0 or 1: available = availBal, frozen = frozenBal, total = equity = their
// sum, maintenance 0. Level 2 and above: available = availEq (level 2, when sent) or
// availBal, frozen = frozenBal, total = cashBal, equity = eq, maintenance = mmr.
// Account row (3 and 4): available = (availEq, else adjEq) - imr, frozen = imr,
// total = totalEq, equity = adjEq, maintenance = mmr.
std::string parse_balance_reply(std::string_view body, uint8_t account_level, BalanceReply& out);

// One open position in 1e-8 units.
struct PositionRow {
  std::string inst_id;   // never empty
  std::string pos_side;  // "long", "short", "net"; empty when not sent
  int64_t pos = 0;       // contracts (signed in net mode); 0 when flat ("")
  int64_t avg_px = 0;    // 0 when absent or unreadable
};

// Appends one row per element, in order. Empty on success, else the first problem: the
// envelope's "positions: ..." texts, "positions: entry without instId" or
// "positions: bad pos for <instId>" (pos given but not a decimal of at most 8 fractional
// digits). Rows before a failing element stay appended; the caller drops the list when
// the text is not empty.
std::string parse_positions_reply(std::string_view body, std::vector<PositionRow>& rows);

}  // namespace quovix::venues::okx
