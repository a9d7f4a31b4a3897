// The venue's reconcile rounds: the open orders paged from GET
// /api/v5/trade/orders-pending, the swap positions from GET /api/v5/account/positions,
// the balances from GET /api/v5/account/balance; and the account's part of connect and
// disconnect (the driver, the two replays, the private and trade connections).

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "okx_account_side.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"
#include "venues/okx/account_pages.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

// A page with this many rows counts as full and calls for another request; a shorter one ends the
// listing. With 200 open orders a round therefore sends three requests, the last answered by an
// empty page.
constexpr std::size_t kRecPageRows = 100;
// A round reads at most this many pages and fails when the last is full as well.
constexpr uint64_t kRecMaxPages = 40;
constexpr std::string_view kRecPositionsTarget = "/api/v5/account/positions?instType=SWAP";
constexpr std::string_view kRecBalanceTarget = "/api/v5/account/balance";

// Judges only the transport and the HTTP status. An error the venue reports inside a 2xx body
// comes out of the parsers as their returned text, so callers need both checks.
bool rec_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

std::string rec_transport_text(const net::HttpResponse& r) {
  return "status=" + std::to_string(r.status) + " err=" + std::string(net::net_error_name(r.error));
}

// Asset rows and the account-wide row both pass through here, so a field added to BalanceValues
// has to be filled in this one place.
BalanceValues rec_values(const BalanceRow& row) noexcept {
  BalanceValues v;
  v.free = row.available;
  v.locked = row.frozen;
  v.total = row.total;
  v.equity = row.equity;
  v.maintenance = row.maintenance;
  return v;
}

}  // namespace

void OkxVenue::AccountSideDelete::operator()(AccountSide* p) const noexcept { delete p; }

// Built on first use and then kept: a disconnect empties its contents but leaves the object, and
// the next connect reuses it. The allocation may throw, which is why connect_account makes the
// first call, before any reply handler needs it.
OkxVenue::AccountSide& OkxVenue::account_side() {
  if (!account_) account_.reset(new AccountSide());
  return *account_;
}

// ---- connect, disconnect ----

void OkxVenue::connect_account() {
  (void)account_side();
  // The driver's results go out as events, so it is switched on only when there is a writer to
  // take them.
  reconcile_.set_enabled(event_writer_ != nullptr);
  fill_replay_.set_armed(true);
  bill_replay_.set_armed(any_swap());
  // Without a start from the session only what happens from now on is replayed.
  const int64_t now_ms = venue_now_ms();
  // Both replays get the same instant, read once, so neither starts later than the other.
  fill_replay_.set_default_start(now_ms);
  bill_replay_.set_default_start(now_ms);
  // Comes after the driver and the replays are set up, because the private link's state changes
  // call into them: the first Live asks for a startup round, and a loss marks the fill replay as
  // owing a run.
  open_private_connection();
  if (config_.ws_orders) open_trade_connection();
}

void OkxVenue::disconnect_account() {
  // Has to run before the fields below are reset, since the condition reads the armed flag that
  // they clear.
  if (cancel_after_ms_ > 0 && cancel_after_.armed && trades_account()) stop_cancel_all_after();
  // Replies still under way belong to the old sequence.
  ++cancel_after_.sequence;
  cancel_after_.expired = false;
  cancel_after_.armed = false;
  cancel_after_.requests = 0;
  cancel_after_.acks = 0;
  cancel_after_.first_try_ns = 0;
  cancel_after_.first_send_ns = 0;
  cancel_after_.last_send_ns = 0;
  cancel_after_.last_ack_ns = 0;
  reconcile_.reset();
  fill_replay_.restart();
  bill_replay_.restart();
  position_rows_.clear();
  if (account_) {
    account_->pending_rows.clear();
    account_->pages = 0;
  }
}

void OkxVenue::request_reconcile() { reconcile_.request(kReconcileOrdinary); }

// Appends to out without clearing it. Each entry pairs an order id with the mark sequence held in
// its shadow.
void OkxVenue::list_shadows(std::vector<ShadowRef>& out) {
  orders_.for_each([&out](uint64_t id, const OrderShadow& s) {
    out.push_back(ShadowRef{id, s.mark_sequence});
  });
}

void OkxVenue::drop_shadow(uint64_t client_order_id) { erase_shadow(client_order_id); }

// ---- open orders ----

bool OkxVenue::fetch_snapshot(uint64_t round) {
  // A round that ended midway can leave rows and a page count behind. position_rows_ is emptied
  // too because a venue without swaps goes straight to book_positions, with no positions request
  // to refill it.
  AccountSide& st = account_side();
  st.pending_rows.clear();
  st.pages = 0;
  position_rows_.clear();
  return request_open_orders_page(round, {});
}

// Sends the request for one page; an empty cursor asks for the first. False means nothing is under
// way and no reply will come, so the caller has to end the round itself.
bool OkxVenue::request_open_orders_page(uint64_t round, const std::string& cursor) {
  const bool road = has_rest_road();
  if (connected_ == 0 || !road || rest_hard_stop_ != 0) return false;
  try {
    RestRequest req;
    orders_pending_target(pending_inst_type(), cursor, req);
    const std::string headers = signed_headers("GET", req.target, {});
    return send_rest_request(
        "GET", req.target, headers, {},
        [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
          // Must stay ahead of any use of this: the reply can arrive after the venue is gone, and
          // the weak pointer is what tells.
          if (alive.expired()) return;
          AccountSide::open_orders_page(*this, round, r);
        });
  } catch (const std::exception&) {
    return false;  // no memory for the request: the driver asks again later
  }
}

// Takes one page and moves the round on: to the next page, to the positions request, or to its
// end. Every path past the first check must do one of these, or the driver never hears how the
// round went.
void OkxVenue::AccountSide::open_orders_page(OkxVenue& v, uint64_t round,
                                             const net::HttpResponse& response) noexcept {
  // A reply to a round the driver has left behind is dropped before it touches the counters or the
  // rows.
  if (!v.reconcile_.in_flight() || v.reconcile_.round() != round) return;
  ++v.status_.rest_replies;
  try {
    AccountSide& st = v.account_side();
    st.pending_rows.clear();
    std::string error;
    if (!rec_ok(response)) {
      error = rec_transport_text(response);
    } else {
      error = parse_orders_pending(response.body, st.pending_rows);
    }
    if (!error.empty()) {
      st.pending_rows.clear();
      ++v.status_.rest_errors;
      QUOVIX_LOG_WARN("{}: orders-pending failed ({})", v.config_.name, error);
      int32_t code = kUnreadableCode;
      std::string msg;
      // The body is read even when the HTTP status failed: a 401 with no network error still can
      // carry the venue's code. After a network error there is no body to trust.
      if (response.error == net::NetError::none && parse_code_msg(response.body, code, msg)) {
        const ErrorClass cls = error_class(classify_error(code, msg));
        // The round is failing anyway; a class that only asks for a reconcile adds nothing.
        if (cls != ErrorClass::order_state) v.apply_error_class(cls, code, msg);
      }
      v.reconcile_.on_snapshot_reply(round, false);
      return;
    }
    // Rows reach the driver page by page, so a round failing on page 3 has already added those of
    // pages 1 and 2. The false given to on_snapshot_reply marks the set as incomplete.
    for (const PendingOrderRow& row : st.pending_rows) add_pending_row(v, row);
    const std::size_t rows = st.pending_rows.size();
    std::string last;
    // The last row's order id is the cursor for the next page, copied out because the rows are
    // cleared before the request is made.
    if (rows >= kRecPageRows) last = st.pending_rows.back().ord_id;
    st.pending_rows.clear();
    if (rows >= kRecPageRows) {
      // Counts full pages only, and the 40th fails the round. The longest listing that passes is
      // 39 full pages and one of 99 rows, 3,999 orders.
      if (++st.pages >= kRecMaxPages) {
        QUOVIX_LOG_WARN("{}: more than {} pages of open orders", v.config_.name, kRecMaxPages);
        v.reconcile_.on_snapshot_reply(round, false);
        return;
      }
      if (!v.request_open_orders_page(round, last)) v.reconcile_.on_snapshot_reply(round, false);
      return;
    }
    if (!v.any_swap()) {
      // With no swaps there are no positions to ask for; book_positions skips every spot
      // instrument and just closes the round.
      v.book_positions(round);
      return;
    }
    if (!v.request_positions(round)) v.reconcile_.on_snapshot_reply(round, false);
  } catch (const std::exception&) {
    ++v.status_.rest_errors;
    v.reconcile_.on_snapshot_reply(round, false);
  }
}

void OkxVenue::AccountSide::add_pending_row(OkxVenue& v, const PendingOrderRow& row) noexcept {
  // Looked up before add_order_row, so an order on an unknown instrument leaves no half-filled
  // record in the driver.
  const uint32_t id = v.find_instrument(row.inst_id);
  if (id == kNoInstrument) return;
  ReconcileRecord& r = v.reconcile_.add_order_row(id);
  r.side = row.side == "sell" ? 1 : 0;
  r.status = row.state == "partially_filled" ? 2 : 1;
  const ParsedClientOrderId cid = parse_client_order_id(row.cl_ord_id);
  // The venue may still list an amended order under its first id, so the id is mapped to the
  // newest one, which the engine knows. An id that does not parse is recorded as 0.
  r.client_order_id = cid.ok ? v.current_client_id(cid.id.get()) : 0;
  const std::size_t len = std::min(row.ord_id.size(), sizeof r.venue_order_id);
  std::memcpy(r.venue_order_id, row.ord_id.data(), len);
  r.venue_order_id_len = static_cast<uint8_t>(len);
  r.price = row.px;
  r.qty = row.sz;
  r.filled = row.acc_fill_sz;
}

// ---- positions ----

bool OkxVenue::request_positions(uint64_t round) {
  const bool road = has_rest_road();
  if (connected_ == 0 || !road || rest_hard_stop_ != 0) return false;
  try {
    const std::string headers = signed_headers("GET", kRecPositionsTarget, {});
    return send_rest_request(
        "GET", kRecPositionsTarget, headers, {},
        [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
          if (alive.expired()) return;
          AccountSide::positions_reply(*this, round, r);
        });
  } catch (const std::exception&) {
    return false;
  }
}

void OkxVenue::AccountSide::positions_reply(OkxVenue& v, uint64_t round,
                                            const net::HttpResponse& response) noexcept {
  if (!v.reconcile_.in_flight() || v.reconcile_.round() != round) return;
  ++v.status_.rest_replies;
  std::string error;
  try {
    v.position_rows_.clear();
    if (!rec_ok(response)) {
      error = rec_transport_text(response);
    } else {
      error = parse_positions_reply(response.body, v.position_rows_);
    }
  } catch (const std::exception& e) {
    // An exception is turned into error text, so it takes the same path as a failed reply and the
    // round is still closed.
    error = e.what();
  }
  if (!error.empty()) {
    v.position_rows_.clear();
    ++v.status_.rest_errors;
    QUOVIX_LOG_WARN("{}: account/positions failed ({})", v.config_.name, error);
    v.reconcile_.on_snapshot_reply(round, false);
    return;
  }
  // Closes the round as well. A subscribed swap without a row in the reply is booked as flat: with
  // two swaps and one row of 3 contracts, the other is booked as 0.
  v.book_positions(round);
}

// ---- balances ----

bool OkxVenue::fetch_balances(uint64_t round) {
  const bool road = has_rest_road();
  if (connected_ == 0 || !road || rest_hard_stop_ != 0) return false;
  // Signing happens inside the callback, so the headers are made when it runs. The true returned
  // below says only that the request was handed over; whether it was sent is the callback's own
  // result.
  queue_balance_request(reconcile_, round, [this, round] {
    const std::string headers = signed_headers("GET", kRecBalanceTarget, {});
    return send_rest_request(
        "GET", kRecBalanceTarget, headers, {},
        [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
          if (alive.expired()) return;
          AccountSide::balance_reply(*this, round, r);
        });
  });
  return true;
}

void OkxVenue::AccountSide::balance_reply(OkxVenue& v, uint64_t round,
                                          const net::HttpResponse& response) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  // Balance rounds have their own number and in-flight state, apart from the snapshot rounds, so
  // the two can overlap without taking each other's replies.
  if (!driver.balance_in_flight() || driver.balance_round() != round) return;
  ++v.status_.rest_replies;
  try {
    BalanceReply page;
    std::string error;
    if (!rec_ok(response)) {
      error = rec_transport_text(response);
    } else {
      error = parse_balance_reply(response.body, v.account_level_, page);
    }
    if (!error.empty()) {
      ++v.status_.rest_errors;
      QUOVIX_LOG_WARN("{}: account/balance failed ({})", v.config_.name, error);
      int32_t code = kUnreadableCode;
      std::string msg;
      if (response.error == net::NetError::none && parse_code_msg(response.body, code, msg)) {
        // Only a clock that is off or an account that may not trade concern the venue.
        const ErrorClass cls = error_class(classify_error(code, msg));
        if (cls == ErrorClass::clock || cls == ErrorClass::fatal) {
          v.apply_error_class(cls, code, msg);
        }
      }
      driver.on_balances_reply(round, false, 0);
      return;
    }
    for (const BalanceRow& row : page.rows) driver.add_balance(row.asset, rec_values(row), 0);
    // The margin account as a whole, kept whatever the venue's assets are.
    if (page.has_account_row) {
      driver.add_balance(page.account_row.asset, rec_values(page.account_row), kBalanceRowAccount);
    }
    // The venue's own update time is preferred; when the reply gives none, read as anything below
    // 1, the current venue time stands in.
    const int64_t time_ms = page.u_time_ms >= 1 ? page.u_time_ms : v.venue_now_ms();
    driver.on_balances_reply(round, true, time_ms);
  } catch (const std::exception&) {
    ++v.status_.rest_errors;
    // Nothing may escape a noexcept handler, and the driver still has to learn that the round
    // failed, including when some rows were already added.
    driver.on_balances_reply(round, false, 0);
  }
}

}  // namespace quovix::venues::okx
