#pragma once
// What the venue's reconcile rounds and replays keep between calls: the rows of the
// orders-pending page being read with the count of pages a round has asked after its
// first, and the page vectors handed to the two replay schedulers (kept so that their
// capacity is reused from page to page). Venue thread only; private to the venue's
// account files.

#include <cstdint>
#include <string>
#include <vector>

// The venue's header leans on these two (PositionRow, the link states) without them.
#include "quovix/venues/links/ws_link.hpp"
#include "venues/okx/account_pages.hpp"
//
#include "venues/okx/cancel_requests.hpp"
#include "venues/okx/okx_venue.hpp"
#include "venues/okx/replay_pages.hpp"

namespace quovix::venues::okx {

// A replay page as ReplayScheduler::take_page takes it: rows of {time, id, key, row},
// the more flag and the cursor of the next page.
template <class Row>
struct OkxReplayPage {
  struct Entry {
    int64_t time = 0;
    int64_t id = 0;  // OKX pages by cursor only
    std::string key;
    Row row;
  };
  std::vector<Entry> rows;
  bool more = false;
  std::string cursor;
};

struct OkxVenue::AccountSide {
  // The orders-pending page a snapshot round is reading.
  std::vector<PendingOrderRow> pending_rows;
  uint64_t pages = 0;  // pages asked after the round's first
  // The replay pages: what the reader returned, then what the scheduler takes.
  std::vector<FillRecord> fill_rows;
  std::vector<BillRecord> bill_rows;
  OkxReplayPage<FillRecord> fill_page;
  OkxReplayPage<BillRecord> bill_page;

  // The reply handlers and steps of the account files. A nested struct reaches the
  // venue's members, so these stay out of the venue's header.
  // okx_reconcile.cpp
  static void open_orders_page(OkxVenue& v, uint64_t round,
                               const net::HttpResponse& response) noexcept;
  static void add_pending_row(OkxVenue& v, const PendingOrderRow& row) noexcept;
  static void positions_reply(OkxVenue& v, uint64_t round,
                              const net::HttpResponse& response) noexcept;
  static void balance_reply(OkxVenue& v, uint64_t round,
                            const net::HttpResponse& response) noexcept;
  // okx_replay.cpp
  static void fills_reply(OkxVenue& v, const ReplayQuery& query,
                          const net::HttpResponse& response) noexcept;
  static void bills_reply(OkxVenue& v, const ReplayQuery& query,
                          const net::HttpResponse& response) noexcept;
  // okx_kill.cpp
  static void pending_page_reply(OkxVenue& v, uint64_t generation, uint64_t page,
                                 const net::HttpResponse& response) noexcept;
  static void send_async_batch(OkxVenue& v, std::vector<CancelEntry>& batch) noexcept;
  static void batch_reply(OkxVenue& v, const net::HttpResponse& response) noexcept;
  static void cancel_after_reply(OkxVenue& v, uint32_t seconds, uint32_t sequence,
                                 const net::HttpResponse& response) noexcept;
  static void tick_cancel_after(OkxVenue& v, int64_t now) noexcept;
  static void correct_positions(OkxVenue& v, int64_t now) noexcept;
};

// The fill replay's key of one fill: OKX numbers trades per instrument, so the key names
// both: the instrument id upper-cased, ':', the trade id.
std::string okx_fill_key(std::string_view inst_id, std::string_view trade_id);

}  // namespace quovix::venues::okx
