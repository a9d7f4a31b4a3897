#pragma once
// OKX v5 wholesale cancels over REST: the dead-man switch (cancel-all-after), a batch
// cancel of known orders (cancel-batch-orders) with its per-order reply, and the open
// orders page (orders-pending) the sweep reads to find them. Writers fill a RestRequest
// for the signed REST channel; readers are whole-document DOM readers over a private
// padded copy of the body. All of them allocate: session thread and kill path only, never
// the order hot path. None logs or throws for bad input: a failure is a text that starts
// with the reply's label and a colon, or a false result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::okx {

// One REST call: method ("GET" or "POST", static text), path with query, JSON body
// (empty for a GET).
struct RestRequest {
  std::string_view method;
  std::string target;
  std::string body;
};

// The cancel-all-after countdown: 0 disarms it, else OKX takes 10 to 120 seconds.
inline constexpr uint32_t kCancelAllAfterMinSeconds = 10;
inline constexpr uint32_t kCancelAllAfterMaxSeconds = 120;
// OKX takes at most 20 orders per cancel-batch-orders call.
inline constexpr std::size_t kCancelBatchMax = 20;
// Room for one {"instId":..,"ordId":..} object of a batch, escapes included.
inline constexpr std::size_t kCancelEntryBytes = 160;
// The sCodes a batch element carries for an order that is already gone (filled, cancelled
// or unknown; already cancelled; already completed): as good as cancelled for a sweep.
inline constexpr int32_t kCancelAlreadyGoneCode = 51400;
inline constexpr int32_t kCancelAlreadyCanceledCode = 51401;
inline constexpr int32_t kCancelAlreadyCompletedCode = 51402;

// One order of a batch cancel; the views need only outlive the call.
struct CancelEntry {
  std::string_view inst_id;
  std::string_view ord_id;
};

// One element of the orders-pending page. Figures are 1e-8 fixed point.
struct PendingOrderRow {
  std::string inst_id;  // never empty
  std::string ord_id;   // never empty
  std::string cl_ord_id;
  std::string side;
  std::string state;
  int64_t px = 0;  // 0 for a market order (OKX sends "")
  int64_t sz = 0;
  int64_t acc_fill_sz = 0;
};

// POST /api/v5/trade/cancel-all-after, body {"timeOut":"<seconds>"}. False (out untouched)
// for 1..9 or above 120 seconds.
bool cancel_all_after_request(uint32_t seconds, RestRequest& out);

// POST /api/v5/trade/cancel-batch-orders, body a JSON array of {"instId","ordId"} objects
// in entry order, values escaped. False (out untouched) for no entries, more than
// kCancelBatchMax, a null list, or an object longer than kCancelEntryBytes.
bool cancel_batch_request(const CancelEntry* entries, std::size_t count, RestRequest& out);

// GET /api/v5/trade/orders-pending?[instType=<type>&]limit=100[&after=<ordId>]; each part
// left out when its text is empty. The texts go in as given (instrument types and
// numeric ordIds need no escaping).
void orders_pending_target(std::string_view inst_type, std::string_view after, RestRequest& out);

// Appends one row per element of the page, in order. Empty on success, else the first
// problem: the envelope's "orders-pending: ..." texts, "orders-pending: entry without ids"
// (instId or ordId empty or not a string), or "orders-pending: bad sz for <ordId>" (sz
// absent, not a string, or not a decimal of at most 8 fractional digits). px and
// accFillSz read as 0 when absent or unreadable. Rows before a failing element stay
// appended; the caller drops the list when the text is not empty.
std::string parse_orders_pending(std::string_view body, std::vector<PendingOrderRow>& rows);

// The cancel-batch-orders reply. Empty when it was read, with one text appended to
// failures per element whose order was not cancelled: "<ordId>: <sCode> <sMsg>". An
// element counts as cancelled when its sCode's leading digits read 0 or
// kCancelAlreadyGoneCode (a partial failure carries a top code other than "0", so with
// elements present only they decide). Without elements, the top code decides: "0" is
// success, else "cancel-batch-orders: code <code> <msg>". Also
// "cancel-batch-orders: invalid JSON" and "cancel-batch-orders: missing code" (the root
// not an object, or "code" absent or not a string).
std::string parse_cancel_batch_reply(std::string_view body, std::vector<std::string>& failures);

}  // namespace quovix::venues::okx
