#pragma once
// The Gemini replay pages: the account's trades (POST /v1/mytrades) and its funding
// payments (POST /v1/perpetuals/fundingPayment), as pages that
// ReplayScheduler::take_page takes: rows of {time, id, key, row} in ascending time
// (stable among equal times), a more flag and no cursor. The windows advance by time, so
// a trades page of kMyTradesLimit entries announces more; the next window starts at its
// latest time.
//
// All or nothing: one bad entry fails the page ("<reply>: <what>") and the page is left
// as it was. A key the page already holds is dropped there and counted: the scheduler
// would skip it only once the first one was applied, and a page that names one trade
// twice must not book it twice. Nothing here throws or logs. Replay paths: these allocate.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/replay/replay_rows.hpp"

namespace quovix::venues::gemini {

// The "limit_trades" of every trades query, and the page length that means more.
inline constexpr int64_t kMyTradesLimit = 500;
// Funding ids ride in a 40-byte event text.
inline constexpr std::size_t kFundingIdMax = 40;

// One account trade. Amounts in 1e-8 units; the amount and fee round half away from zero
// past the eighth decimal (the venue writes up to ten), the price reads exactly.
struct TradeRow {
  std::string tid;  // never empty; the replay key
  std::string order_id;
  std::string client_order_id;
  std::string symbol;
  std::string fee_currency;
  std::string break_kind;  // "full": broken, not to be booked
  bool is_buy = false;     // "type" exactly "Buy"
  bool aggressor = false;  // taker
  int64_t price = 0;
  int64_t amount = 0;
  int64_t fee_amount = 0;  // 0 when absent or unreadable
  int64_t timestamp_ms = 0;
};

struct TradePage {
  struct Entry {
    int64_t time = 0;  // timestamp_ms
    int64_t id = 0;    // none: the windows go by time
    std::string key;   // tid
    TradeRow row;
  };
  std::vector<Entry> rows;
  bool more = false;    // the reply held kMyTradesLimit entries or more
  std::string cursor;   // always empty
  uint64_t duplicates = 0;  // entries dropped for a tid the page already held
  int64_t latest_ms = 0;    // the page's latest timestampms; 0 for an empty page
};

// "mytrades: invalid JSON", "mytrades: not an array", "mytrades: entry without tid",
// "mytrades: bad price for <tid>", "mytrades: bad amount for <tid>", "mytrades: no
// timestamp for <tid>", "mytrades: timestamp out of range for <tid>" (beyond what an
// event's ns time holds).
std::string read_trades_page(std::string_view body, TradePage& page);

// Whether a trade is booked: a "break" of "full" undoes it entirely.
bool trade_bookable(const TradeRow& row) noexcept;

// One funding payment. Amounts in 1e-8 units.
struct FundingRow {
  std::string instrument_symbol;
  std::string asset_code;  // "assetCode", else "quantity"."currency"; may be empty
  int64_t amount = 0;      // negative for a debit
  int64_t timestamp_ms = 0;
  std::string id;  // funding_id: the event's id text
};

// "<symbol>:<ms>" cut to kFundingIdMax bytes: the text the funding event carries and its
// replay key's tail, so that an id the engine booked matches the key the replay skips.
std::string funding_id(std::string_view symbol, int64_t timestamp_ms);
// "funding:" + id.
std::string funding_key(std::string_view id);

struct FundingPage {
  struct Entry {
    int64_t time = 0;
    int64_t id = 0;
    std::string key;  // funding_key(row.id)
    FundingRow row;
  };
  std::vector<Entry> rows;
  bool more = false;  // never: a funding page does not announce another
  std::string cursor;
  uint64_t duplicates = 0;
  uint64_t skipped = 0;  // elements without an "hourlyFundingTransfer" object
};

// "fundingPayment: invalid JSON", "fundingPayment: not an array", "fundingPayment: entry
// without timestamp", "fundingPayment: timestamp out of range", "fundingPayment: bad
// quantity", "fundingPayment: unknown action <action>". "Debit" and "Credit" in any
// letter case.
std::string read_funding_page(std::string_view body, FundingPage& page);

using TradeReplay = ReplayScheduler<TradeRow>;
using FundingReplay = ReplayScheduler<FundingRow>;

}  // namespace quovix::venues::gemini
