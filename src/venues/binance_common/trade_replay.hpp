#pragma once
// What both Binance venues' trade replays share: a myTrades / userTrades page read into
// replay rows, the row that keeps failing its page, the query of one stream, whether a
// stream can have missed fills, and the fill event and audit record of one row.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/audit_fill.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/replay/my_trade_row.hpp"
#include "quovix/venues/replay_scheduler.hpp"
#include "quovix/venues/tables/id_tables.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::venues::binance {

inline constexpr int64_t kReplayTradesLimit = 1000;
// A page failed this many times by the same unreadable row is taken without that row.
inline constexpr uint32_t kUnreadableFailures = 3;
inline constexpr std::size_t kUnreadableTextShown = 64;

// A row whose price or qty cannot be read: its trade id, which field, and the text.
struct UnreadableRow {
  int64_t id = 0;
  bool qty = false;  // qty, else price
  std::string text;  // cut to kUnreadableTextShown
};

// The first unreadable row of a replay stream's last failed page, and how many times that
// page has failed because of it.
struct UnreadableTrade {
  int64_t from_id = 0;  // the page: its query's from id and window start
  int64_t window_start = 0;
  int64_t trade_id = 0;
  bool qty = false;
  uint32_t failures = 0;
};

// One trade page: the rows in reply order (a row with an unreadable price or qty is kept
// and listed in unreadable). kListReplyOk, or kListReplyUnreadable for a body that is not
// a sound array of trades (the page is then to be asked again whole). 64 readable bytes
// must follow the text. futures_keys: USD-M's "buyer" and "maker".
uint8_t read_trade_page(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                        bool futures_keys, MyTradePage& page,
                        std::vector<UnreadableRow>& unreadable);

enum class TradePageVerdict : uint8_t {
  Take,        // every row readable: store the page
  GiveUpRows,  // store it; its unreadable rows fail it for the last time and are skipped
  AskAgain,    // refuse it, ask again
};

// An unreadable row would be lost for good once its page is taken, so the page is asked
// again; a row that fails the same page every time would stop its stream for good, so
// after kUnreadableFailures tries it alone is given up. The audit books nothing and never
// gives rows up. last holds one entry per stream (grown to streams).
TradePageVerdict judge_trade_page(uint8_t rc, bool audit, const ReplayQuery& query,
                                  uint64_t streams, std::vector<UnreadableTrade>& last,
                                  const std::vector<UnreadableRow>& unreadable);

// ERROR for each row given up: its trade id, the field and the text.
void log_skipped_trades(std::string_view venue, std::string_view path, std::string_view symbol,
                        const std::vector<UnreadableRow>& rows) noexcept;

bool trade_row_readable(const MyTradeRow& row) noexcept;
std::string trade_id_text(int64_t v);

// The venue order a row still has to be looked up for, as decimal text: empty for a row
// without an order, one whose order the index knows, or one the row hook cannot book.
std::string trade_lookup_ref(const MyTradeRow& row, const BoundedIdMap& order_ids);

// An order lookup's reply (GET order) for order_id: false when it cannot be read or names
// another order; else true, and when its clientOrderId is one of this system's the pair
// goes into order_ids. 64 readable bytes must follow the text.
bool take_order_lookup(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                       int64_t order_id, BoundedIdMap& order_ids) noexcept;

// A stream's query parameters in ascending name order: "endTime" / "fromId", "limit",
// "recvWindow", "startTime", "symbol", "timestamp". A cursor sends fromId and no time
// bounds; an end is sent only with a start.
template <class Params>
void trade_query_params(Params& params, const ReplayQuery& query, int32_t recv_window,
                        std::string_view symbol, int64_t now_ms) noexcept {
  if (query.from_id > 0) {
    params.add_int("fromId", query.from_id);
    params.add_int("limit", kReplayTradesLimit);
    params.add_int("recvWindow", recv_window);
  } else if (query.window_start > 0 && query.window_end > 0) {
    params.add_int("endTime", query.window_end);
    params.add_int("limit", kReplayTradesLimit);
    params.add_int("recvWindow", recv_window);
    params.add_int("startTime", query.window_start);
  } else {
    params.add_int("limit", kReplayTradesLimit);
    params.add_int("recvWindow", recv_window);
    if (query.window_start > 0) params.add_int("startTime", query.window_start);
  }
  params.add("symbol", symbol);
  params.add_int("timestamp", now_ms);
}

// The session's resume data on a replay with one stream per instrument of subscribed:
// each stream of a mark above 0 continues from its trade id, each stream of booked ids
// skips them (sorted here); entries of instruments not subscribed are dropped. Both
// vectors are emptied.
void apply_resume_data(ReplaySchedulerBase& replay, const std::vector<uint32_t>& subscribed,
                       std::vector<ResumeMark>& marks, std::vector<BookedTrades>& booked);

// Whether a stream checked from since_ms (venue ms) can hold fills the live stream did
// not deliver: since lies before the session began (session_start_ns, monotonic; 0: not
// known), or the instrument saw order activity (last_ns, monotonic; 0 none) at or after
// it. Times are compared on the venue clock through venue_now_ms and mono_now_ns.
bool trades_may_be_missed(int64_t since_ms, int64_t venue_now_ms, int64_t mono_now_ns,
                          int64_t session_start_ns, int64_t last_ns) noexcept;

// The fill of one replayed row on instrument in; false when its price or qty cannot be
// read. The id texts are written into texts, which must outlive the fill.
struct TradeFillTexts {
  char order[kIntMaxChars];
  char trade[kIntMaxChars];
};
bool trade_fill(const MyTradeRow& row, const Instrument& in, ClientOrderId client_order_id,
                uint8_t flags, TradeFillTexts& texts, FillFields& out) noexcept;

// The fill auditor's record of one row (client order id left empty); false when its
// price or qty cannot be read.
bool trade_audit_fill(std::string_view venue, std::string_view symbol, const MyTradeRow& row,
                      AuditFill& out);

}  // namespace quovix::venues::binance
