// Reconcile rounds: open orders and positions (GET /fapi/v1/openOrders and
// /fapi/v3/positionRisk, both answered before the round ends), balances (GET
// /fapi/v3/account), and the replays' part in connect, disconnect and the tick.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "usdm_replay_state.hpp"
#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_common/trade_replay.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/reject_class.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// The weights are booked in rate_ once a request has been queued, so one that never got onto the
// channel costs nothing.
constexpr int32_t kReconOpenOrdersWeight = 40;
constexpr int32_t kReconPositionsWeight = 5;
constexpr int32_t kReconAccountWeight = 5;
constexpr uint8_t kReconAskReconcile = 4;
constexpr std::size_t kReconBodyShown = 120;

// Both parts are needed: a transport failure carries no usable status, and an answered request may
// still be a refusal outside 200 to 299.
bool recon_reply_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

// A view into the response body, cut for the log line; it is valid only as long as the response
// is.
std::string_view recon_body_head(const net::HttpResponse& r) noexcept {
  return r.body.substr(0, std::min(r.body.size(), kReconBodyShown));
}

// max(0, v - already), for quantities the venue reports since the order's first id.
int64_t recon_less(int64_t v, int64_t already) noexcept {
  int64_t d = 0;
  // Overflow can only happen with operands of opposite sign, so the sign of v tells which end was
  // passed: a negative v ends at 0, any other at INT64_MAX. Without overflow, 500 less 200 gives
  // 300 and 200 less 500 gives 0.
  if (__builtin_sub_overflow(v, already, &d)) return v < 0 ? 0 : INT64_MAX;
  return d < 0 ? 0 : d;
}

}  // namespace

void BinanceUsdmVenue::connect_replays() {
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, nullptr);
  if (instruments_ != nullptr) reconcile_.collect_assets(*instruments_, instrument_venue_);
  const bool keys = signer_.holds_key();
  // A round needs a key to sign its requests and a writer for its events; with either one absent,
  // reconciling stays off.
  reconcile_.set_enabled(keys && event_writer_ != nullptr);
  size_replays();
  trades_replay_.set_armed(keys);
  funding_replay_.set_armed(keys);
  const int64_t now_ms = wall_now_ms() + clock_offset_ms();
  trades_replay_.set_default_start(now_ms);  // only where no start is set yet
  funding_replay_.set_default_start(now_ms);
  binance::apply_resume_data(trades_replay_, subscribed_, pending_marks_, pending_trades_);
}

void BinanceUsdmVenue::disconnect_replays() {
  reconcile_.reset();
  trades_replay_.restart();
  funding_replay_.restart();
  funding_step_at_ = 0;
  // Whether an audit is waiting is read before its scheduler restarts; the audit is then completed
  // as failed, so its caller is not left without an answer.
  const bool auditing = audit_.on_done != nullptr;
  audit_.scheduler.restart();
  if (auditing) audit_.complete(false);
  ReplayState& st = *replay_state_;
  // The half-collected round goes too: a count or body left here would otherwise mix with the
  // replies of the next connection.
  st.replies = 0;
  st.failed = false;
  st.open_orders.clear();
  st.positions.clear();
}

void BinanceUsdmVenue::tick_replays(int64_t now) {
  size_replays();
  reconcile_.tick(now);
  trades_replay_.check_timeouts(now);
  funding_replay_.check_timeouts(now);
  if (audit_.scheduler.running()) audit_.scheduler.check_timeouts(now);
  // A funding payment the user stream announced: asked for once it is due, when no run
  // is going on (a run in progress may have asked before the payment was there).
  if (funding_step_at_ != 0 && now >= funding_step_at_ && !funding_replay_.running()) {
    // The due time is dropped when the run was accepted or when the replay is not armed. A refused
    // kick leaves it set, so the next tick tries again.
    if (!funding_replay_.armed() || funding_replay_.kick()) funding_step_at_ = 0;
  }
}

void BinanceUsdmVenue::request_reconcile() { reconcile_.request(kReconcileOrdinary); }

// The result speaks for the trades replay alone; whether the funding run could start is not
// reported.
bool BinanceUsdmVenue::audit_fills() {
  if (funding_replay_.armed() && !funding_replay_.running()) (void)funding_replay_.kick();
  return trades_replay_.kick_owed();
}

// Starts one round by queueing two GETs whose replies meet in snapshot_rows. False means the round
// could not be fully asked for: not connected, no way to send REST, signing failed or a request
// was not queued.
bool BinanceUsdmVenue::fetch_snapshot(uint64_t round) {
  const bool road = rest_sender_ || rest_channel() != nullptr;
  if (!connected_ || !road || rest_stopped_) return false;
  const int64_t now_ms = wall_now_ms() + clock_offset_ms();
  RestRequest orders;
  RestRequest positions;
  // Both requests are signed before either is queued, so a signing failure leaves no lone request
  // behind.
  if (!signed_symbol_query(signer_, config_.recv_window_ms, "/fapi/v1/openOrders", {}, now_ms,
                           kReconOpenOrdersWeight, orders) ||
      !signed_symbol_query(signer_, config_.recv_window_ms, "/fapi/v3/positionRisk", {}, now_ms,
                           kReconPositionsWeight, positions)) {
    return false;
  }
  // Reset before the first request is queued, so that the replies of this round count from zero
  // into empty buffers.
  ReplayState& st = *replay_state_;
  st.replies = 0;
  st.failed = false;
  st.open_orders.clear();
  st.positions.clear();
  // The replies may come after the venue is gone. Each callback holds only this weak pointer and
  // tests it before touching any member.
  const std::weak_ptr<int> alive = alive_;
  if (!replay_get(orders, [this, alive, round](const net::HttpResponse& r) {
        if (alive.expired()) return;
        snapshot_rows(round, true, r);
      })) {
    return false;
  }
  const bool second = replay_get(positions, [this, alive, round](const net::HttpResponse& r) {
    if (alive.expired()) return;
    snapshot_rows(round, false, r);
  });
  const int64_t mono = net::Reactor::monotonic_ns();
  // The first request is already queued here, so its weight is booked even when the second was
  // refused and the round is given up.
  rate_.record(kReconOpenOrdersWeight, mono, false);
  if (!second) return false;
  rate_.record(kReconPositionsWeight, mono, false);
  return true;
}

// Joins the two replies of a round, in whichever order they come: each is stored or marked failed,
// and the second to arrive parses both and closes the round.
void BinanceUsdmVenue::snapshot_rows(uint64_t round, bool open_orders,
                                     const net::HttpResponse& response) {
  // A late reply of an earlier round is dropped before it touches the shared state; counted, it
  // would complete the current round with the wrong body.
  if (!reconcile_.in_flight() || round != reconcile_.round()) return;
  ++status_.rest_replies;
  read_rate_headers(response);
  ReplayState& st = *replay_state_;
  const std::string_view what = open_orders ? "openOrders" : "positionRisk";
  if (!recon_reply_ok(response)) {
    ++status_.rest_errors;
    // A failure does not end the round at once. If positionRisk fails first, replies becomes 1 and
    // the method returns; when openOrders arrives it becomes 2, and only then is the round
    // reported as failed.
    st.failed = true;
    if (response.error == net::NetError::none) {
      int32_t code = 0;
      std::string msg;
      if (binance::parse_error_reply(response.body, code, msg)) {
        const uint32_t packed = classify_reject(code, msg);
        const uint8_t cls = reject_class_of(packed);
        // This class is held back from on_error_reply; the failure already reaches the reconciler
        // through the result of this round.
        if (cls != kReconAskReconcile) on_error_reply(cls, code, msg, -1);
      }
    }
    QUOVIX_LOG_WARN("{}: GET {} failed: status={} err={} {}", config_.name, what, response.status,
                    net::net_error_name(response.error), recon_body_head(response));
  } else if (open_orders) {
    // Copied out of the response, because parsing waits until the other reply is in.
    st.open_orders.assign(response.body.data(), response.body.size());
  } else {
    st.positions.assign(response.body.data(), response.body.size());
  }
  if (++st.replies < 2) return;
  if (st.failed) {
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  // Positions are parsed before any order row is added, so an unreadable positions reply ends the
  // round with no order rows handed over.
  st.position_rows.clear();
  const std::string error = parse_position_risk(st.positions.data(), st.positions.size(), st.position_rows);
  if (!error.empty()) {
    QUOVIX_LOG_WARN("{}: {}", config_.name, error);
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  st.body.assign(st.open_orders.data(), st.open_orders.size());
  bool rows_ok = true;
  // One unreadable row sets the flag and the remaining rows are still visited; the flag then fails
  // the snapshot as a whole.
  auto on_row = [&](const binance::OpenOrderRecord& rec) {
    if (!open_order_row(rec)) rows_ok = false;
  };
  const uint8_t rc =
      binance::parse_open_orders(st.parser, st.body.size(), st.body.data(), true, on_row);
  if (rc != binance::kListReplyOk || !rows_ok) {
    QUOVIX_LOG_WARN("{}: open orders reply could not be parsed", config_.name);
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  apply_positions(round);
}

// False for a row of this venue whose figures cannot be read: an order at price or size 0
// must not reach the engine, so the whole snapshot is refused.
bool BinanceUsdmVenue::open_order_row(const binance::OpenOrderRecord& rec) {
  const int32_t found = symbols_ != nullptr ? symbols_->find(instrument_venue_, rec.symbol) : -1;
  // An order on a symbol this venue does not map is skipped, not counted as an error, so it cannot
  // block the snapshot.
  if (found < 0) return true;
  const DecimalResult price = parse_decimal(rec.price);
  const DecimalResult qty = parse_decimal(rec.orig_qty);
  const DecimalResult filled = parse_decimal(rec.executed_qty);
  // Checked before add_order_row, so that a refused row leaves no half-filled record in the round.
  if (!price || !qty || !filled) return false;
  ReconcileRecord& r = reconcile_.add_order_row(static_cast<uint32_t>(found));
  r.side = rec.side == "SELL" ? 1 : 0;
  r.status = rec.status == "PARTIALLY_FILLED" ? 2 : 1;
  int64_t reported = 0;
  const ParsedClientOrderId cid = parse_client_order_id(rec.client_order_id);
  if (cid.ok && cid.id.get() != 0) {
    // The id the venue reports may since have been replaced: the record carries the current id,
    // and the shadow is looked up under it, while order_ids_ keeps the id as reported.
    const uint64_t current = orders_.current_id(cid.id.get());
    r.client_order_id = current;
    if (const OrderShadow* s = orders_.find(current)) reported = s->reported_filled;
    if (rec.order_id >= 1) order_ids_.put(static_cast<uint64_t>(rec.order_id), cid.id.get());
  }
  char digits[kIntMaxChars];
  const std::size_t n = format_int(rec.order_id, digits);
  // The digits are cut to the field and stored without a terminator; readers must use the length
  // beside them.
  const std::size_t len = std::min(n, sizeof r.venue_order_id);
  std::memcpy(r.venue_order_id, digits, len);
  r.venue_order_id_len = static_cast<uint8_t>(len);
  r.price = price.value();
  // Fills booked before the current id come off both figures, which leaves the open remainder as
  // it was. With quantity 10, filled 6 and 4 reported earlier, the record shows quantity 6 and
  // filled 2: still 4 open.
  r.qty = recon_less(qty.value(), reported);
  r.filled = recon_less(filled.value(), reported);
  return true;
}

void BinanceUsdmVenue::apply_positions(uint64_t round) {
  ReplayState& st = *replay_state_;
  std::string summary;
  for (const uint32_t id : subscribed_) {
    const std::string_view symbol =
        symbols_ != nullptr && id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : "";
    // Zero stands when the reply has no matching row, so each subscribed instrument gets a
    // position row and one missing from the reply is reported as flat.
    int64_t qty = 0;
    int64_t entry = 0;
    for (const PositionRiskRow& row : st.position_rows) {
      if (symbol.empty() || !iequals(row.symbol, symbol)) continue;
      // Only the one-way row sets the position. A non-zero row for another side is logged as an
      // error and left out of the quantity.
      if (row.position_side == "BOTH") {
        qty = row.position_amt;
        entry = row.entry_price;
      } else if (row.position_amt != 0) {
        char amount[kDecimal8MaxChars];
        QUOVIX_LOG_ERROR("{}: {} {} position {} (hedge mode is not supported)", config_.name,
                         symbol, row.position_side,
                         std::string_view(amount, format_decimal8(row.position_amt, amount)));
      }
    }
    reconcile_.add_position_row(id, qty, entry);
    // The venue's figure replaces both the quantity built from fills and the last venue quantity,
    // so the two agree again and no check stays pending.
    if (UsdmPosition* p = position(id)) {
      p->fills = qty;
      p->venue = qty;
      p->entry_price = entry;
      p->check_pending = 0;
    }
    char text[kDecimal8MaxChars];
    summary += ' ';
    summary += symbol;
    summary += '=';
    summary.append(text, format_decimal8(qty, text));
  }
  QUOVIX_LOG_INFO("{}: positions{}", config_.name, summary);
  // Sent last, once the order and position rows of the round have all been added.
  reconcile_.on_snapshot_reply(round, true);
}

// The same preconditions as fetch_snapshot, but a single request under a round number of its own;
// its weight is booked only after it was queued.
bool BinanceUsdmVenue::fetch_balances(uint64_t round) {
  const bool road = rest_sender_ || rest_channel() != nullptr;
  if (!connected_ || !road || rest_stopped_) return false;
  QueryParams params;
  params.add_int("recvWindow", config_.recv_window_ms);
  params.add_int("timestamp", wall_now_ms() + clock_offset_ms());
  RestRequest request;
  request.path = "/fapi/v3/account";
  if (!params.encode_signed(signer_, request.query)) return false;
  const bool queued = replay_get(
      request, [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
        if (alive.expired()) return;
        parse_account(round, r);
      });
  if (!queued) return false;
  rate_.record(kReconAccountWeight, net::Reactor::monotonic_ns(), false);
  return true;
}

void BinanceUsdmVenue::parse_account(uint64_t round, const net::HttpResponse& response) {
  // Balance rounds are numbered apart from snapshot rounds, so a stale account reply is recognised
  // even while a snapshot is running.
  if (!reconcile_.balance_in_flight() || round != reconcile_.balance_round()) return;
  ++status_.rest_replies;
  read_rate_headers(response);
  ReplayState& st = *replay_state_;
  std::string error;
  AccountTotals totals;
  if (!recon_reply_ok(response)) {
    ++status_.rest_errors;
    error = fmt::format("GET account failed: status={} err={} {}", response.status,
                        net::net_error_name(response.error), recon_body_head(response));
  } else {
    error = binance_usdm::parse_account(response.body.data(), response.body.size(), totals,
                                        st.assets);
  }
  if (!error.empty()) {
    // A parse that failed midway may have left rows behind; none of them may reach the reconciler.
    st.assets.clear();
    QUOVIX_LOG_WARN("{}: {}", config_.name, error);
    reconcile_.on_balances_reply(round, false, 0);
    return;
  }
  for (const AccountAssetRow& a : st.assets) {
    BalanceValues v;
    // With available 900 and max_withdraw 250, free is 250 in multi-assets mode and 900 otherwise.
    v.free = multi_assets_ ? a.max_withdraw : a.available;
    v.locked = a.initial_margin;
    v.total = a.wallet;
    v.equity = a.margin_balance;
    v.maintenance = a.maint_margin;
    v.extra = a.max_withdraw;
    v.has_extra = true;
    reconcile_.add_balance(a.asset, v);
  }
  // In multi-assets mode the account totals follow as one more row, marked as an account row to
  // tell it from the rows of single assets.
  if (multi_assets_) {
    BalanceValues v;
    v.free = totals.available;
    v.locked = totals.initial_margin;
    v.total = totals.wallet;
    v.equity = totals.margin_balance;
    v.maintenance = totals.maint_margin;
    v.extra = totals.max_withdraw;
    v.has_extra = true;
    reconcile_.add_balance("USD", v, kBalanceRowAccount);
  }
  st.assets.clear();
  reconcile_.on_balances_reply(round, true, wall_now_ms() + clock_offset_ms());
}

}  // namespace quovix::venues::binance_usdm
