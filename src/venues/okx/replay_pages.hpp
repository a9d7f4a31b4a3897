#pragma once
// The OKX replay pages: fills (GET /api/v5/trade/fills and fills-history) and account
// bills (GET /api/v5/account/bills and bills-archive, read for funding) as plain rows for
// the replay scheduler. Whole-document DOM readers over a private padded copy of the body
// (they allocate: session thread only). None logs or throws for bad input: a failure is a
// text that starts with the page's label and a colon.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::okx {

// One fill. Figures are 1e-8 fixed point, times ms since the epoch.
struct FillRecord {
  std::string inst_id;   // never empty
  std::string trade_id;  // never empty
  std::string ord_id;
  std::string cl_ord_id;
  std::string bill_id;  // never empty; the pages' cursor
  std::string side;
  std::string exec_type;  // "T" taker, "M" maker
  std::string fee_ccy;
  int64_t fill_px = 0;
  int64_t fill_sz = 0;
  int64_t fee = 0;  // negative for a charge, as OKX signs it
  int64_t ts = 0;
  int64_t fill_time = 0;  // ts when not sent
};

// Appends one row per element, in order. Empty on success, else the first problem: the
// envelope's "fills: ..." texts, "fills: entry without instId, tradeId or billId",
// "fills: bad fillPx or fillSz for trade <tradeId>" (absent, empty or not a decimal of at
// most 8 fractional digits), "fills: bad fee for trade <tradeId>" (a non-empty fee that
// does not read; it rounds beyond 8 digits) or "fills: bad ts for trade <tradeId>". Rows
// before a failing element stay appended; the caller drops the list when the text is
// not empty.
std::string parse_fills_page(std::string_view body, std::vector<FillRecord>& rows);

// One account bill.
struct BillRecord {
  std::string bill_id;  // never empty; the pages' cursor
  std::string inst_id;
  std::string ccy;
  std::string type;      // "8" funding fee, ...
  std::string sub_type;  // "173" funding paid, "174" funding received, ...
  int64_t bal_chg = 0;   // 1e-8 units, rounded half away from zero beyond 8 digits
  int64_t ts = 0;        // ms since the epoch
};

// Appends one row per element, in order. Empty on success, else the first problem: the
// envelope's "bills: ..." texts, "bills: entry without billId",
// "bills: no balChg for bill <billId>" (absent or not a string),
// "bills: bad balChg for bill <billId>" (a string that does not read, "" included) or
// "bills: bad ts for bill <billId>". Rows before a failing element stay appended; the
// caller drops the list when the text is not empty.
std::string parse_bills_page(std::string_view body, std::vector<BillRecord>& rows);

}  // namespace quovix::venues::okx
