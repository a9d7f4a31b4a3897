#pragma once
// The OKX instruments reply (GET /api/v5/public/instruments) as plain rows for the
// venue's start-up. Only what is needed to convert is checked here; whether a row is
// tradable (type, contract kind, state, positive sizes) is the start-up's call.
// A whole-document reader that allocates: session thread, start-up only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::okx {

// One element of the reply's "data". Figures are 1e-8 fixed point read from strings.
struct InstrumentRow {
  std::string inst_id;        // "instId", never empty
  int64_t inst_id_code = -1;  // "instIdCode", a JSON integer; -1 when absent or not one
  std::string inst_type;      // "SPOT", "SWAP", ...
  std::string ct_type;        // "linear", "inverse"
  std::string ct_val_ccy;
  std::string settle_ccy;
  std::string base_ccy;
  std::string quote_ccy;
  std::string state;   // "live" when tradable
  int64_t ct_val = 0;  // per contract, in ct_val_ccy; 0 for spot rows
  int64_t ct_mult = 100'000'000;
  int64_t tick_sz = 0;
  int64_t lot_sz = 0;  // contracts for derivatives, base currency for spot
  int64_t min_sz = 0;
  int64_t max_lmt_sz = 0;
};

// Appends one row per element, in order. Empty on success, else the first problem:
// the envelope's "instruments: ..." texts, "instruments: entry without instId", or
// "instruments: bad tickSz for <instId>", "... bad lotSz for <instId>",
// "... bad ctVal for <instId>" (rows other than "SPOT"). Rows before a failing element
// stay appended; the caller drops the list when the text is not empty.
std::string parse_instruments(std::string_view body, std::vector<InstrumentRow>& rows);

}  // namespace quovix::venues::okx
