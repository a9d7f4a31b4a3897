// Reconcile rounds over signed REST: the open orders (/v1/orders) and, for an account that
// trades perpetuals, its positions (/v1/positions); the balances (/v1/balances) and the
// margin of the derivatives account (/v1/margin); the order shadows the driver lists and
// drops.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gm_account_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gemini/account_pages.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/rest_payloads.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kGrcOrders = "/v1/orders";
constexpr std::string_view kGrcPositions = "/v1/positions";
constexpr std::string_view kGrcBalances = "/v1/balances";
// The margin account's row carries this flag whatever the venue's assets are.
constexpr uint8_t kGrcMarginRow = 4;
constexpr std::string_view kGrcMarginAsset = "USD";

// The venue's asset list spells the row's asset: the venue may write it in another case.
std::string_view grc_asset(const ReconcileDriver& driver, std::string_view currency) noexcept {
  for (const AssetCode& a : driver.assets()) {
    if (iequals(a.view(), currency)) return a.view();
  }
  return currency;
}

std::string grc_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

}  // namespace

bool GeminiVenue::AccountSide::http_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

bool GeminiVenue::AccountSide::post(GeminiVenue& v, const RestRequest& request,
                                    RestReply reply) {
  if (v.rest_sender_) return v.rest_sender_(request, std::move(reply));
  return v.rest_post(request, std::move(reply));
}

// ---- the driver's entry points ----

void GeminiVenue::request_reconcile() { ask_reconcile(kReconcileOrdinary); }

void GeminiVenue::ask_reconcile(uint8_t reason) noexcept {
  try {
    reconcile_.request(reason);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", config_.name, e.what());
  } catch (...) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked", config_.name);
  }
}

void GeminiVenue::refresh_balances() {
  try {
    reconcile_.balance_tick();
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: balance refresh not asked: {}", config_.name, e.what());
  }
}

void GeminiVenue::seed_replay(int64_t start, std::vector<std::string> ids) {
  trade_replay_.mark_known(start, ids);
  funding_replay_.mark_known(start, std::move(ids));
}

void GeminiVenue::list_shadows(std::vector<ShadowRef>& out) {
  shadows_.for_each(
      [&out](const OrderShadow& s) { out.push_back(ShadowRef{s.key, s.sequence}); });
}

void GeminiVenue::drop_shadow(uint64_t client_order_id) {
  (void)shadows_.erase(client_order_id);
}

// ---- open orders and positions ----

bool GeminiVenue::fetch_snapshot(uint64_t round) {
  if (connected_ == 0 || rest_hard_stop_ != 0) return false;
  return AccountSide::post(*this, make_rest_request(kGrcOrders, kNonceStampedWhenWritten),
                           [this, round](const net::HttpResponse& r) {
                             AccountSide::orders_reply(*this, round, r);
                           });
}

bool GeminiVenue::AccountSide::round_current(GeminiVenue& v, uint64_t round) noexcept {
  if (v.reconcile_.in_flight() && v.reconcile_.round() == round) return true;
  ++v.account_side_->counters.stale_replies;
  return false;
}

bool GeminiVenue::AccountSide::balance_round_current(GeminiVenue& v, uint64_t round) noexcept {
  if (v.reconcile_.balance_in_flight() && v.reconcile_.balance_round() == round) return true;
  ++v.account_side_->counters.stale_replies;
  return false;
}

void GeminiVenue::AccountSide::snapshot_failed(GeminiVenue& v, uint64_t round,
                                               std::string_view what,
                                               std::string_view error) noexcept {
  ++v.account_side_->counters.snapshot_failures;
  ++v.rest_errors_;
  QUOVIX_LOG_WARN("{}: {} failed ({})", v.config_.name, what, error);
  v.reconcile_.on_snapshot_reply(round, false);
}

template <class Row, class Use>
bool GeminiVenue::AccountSide::snapshot_step(GeminiVenue& v, uint64_t round,
                                             const net::HttpResponse& r, RowReader<Row> read,
                                             std::string_view what, Use&& use) noexcept {
  if (!round_current(v, round)) return false;
  if (!http_ok(r)) {
    v.report_rest_failure(r, what);
    ++v.account_side_->counters.snapshot_failures;
    v.reconcile_.on_snapshot_reply(round, false);
    return false;
  }
  try {
    std::vector<Row> rows;
    const std::string error = read(r.body, rows);
    if (!error.empty()) {
      snapshot_failed(v, round, what, error);
      return false;
    }
    use(rows);
  } catch (const std::exception& e) {
    snapshot_failed(v, round, what, e.what());
    return false;
  }
  return true;
}

void GeminiVenue::AccountSide::orders_reply(GeminiVenue& v, uint64_t round,
                                            const net::HttpResponse& r) noexcept {
  const auto book = [&v](const std::vector<OrderRow>& rows) {
    for (const OrderRow& row : rows) {
      const int32_t instrument = v.instrument_for_symbol(row.symbol);
      if (instrument < 0) continue;  // a symbol this session does not trade
      fill_order_row(row, v.reconcile_.add_order_row(static_cast<uint32_t>(instrument)));
    }
  };
  if (!snapshot_step<OrderRow>(v, round, r, &read_orders, "orders", book)) return;
  if (!v.trades_perpetuals()) {
    v.reconcile_.on_snapshot_reply(round, true);
    return;
  }
  if (!request_positions(v, round)) v.reconcile_.on_snapshot_reply(round, false);
}

bool GeminiVenue::AccountSide::request_positions(GeminiVenue& v, uint64_t round) noexcept {
  try {
    return post(v, make_rest_request(kGrcPositions, kNonceStampedWhenWritten),
                [&v, round](const net::HttpResponse& r) { positions_reply(v, round, r); });
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the queue were full
  }
}

void GeminiVenue::AccountSide::positions_reply(GeminiVenue& v, uint64_t round,
                                               const net::HttpResponse& r) noexcept {
  const auto book = [&v](const std::vector<PositionRow>& rows) {
    // Every perpetual the session trades gets a row: no entry is a flat position.
    for (const uint32_t id : v.instrument_ids_) {
      if (!v.perpetual(id)) continue;
      const std::string_view symbol =
          id < kGmInstruments && v.symbols_ != nullptr ? v.symbols_->upper(id) : std::string_view();
      const PositionRow p = position_for(rows, symbol);
      v.reconcile_.add_position_row(id, p.quantity.raw, p.average_cost.raw);
      QUOVIX_LOG_INFO("{}: {} position {} @ {}", v.config_.name, symbol,
                      grc_decimal(p.quantity.raw), grc_decimal(p.average_cost.raw));
    }
  };
  if (!snapshot_step<PositionRow>(v, round, r, &read_positions, "positions", book)) return;
  v.reconcile_.on_snapshot_reply(round, true);
}

// ---- balances and margin ----

bool GeminiVenue::fetch_balances(uint64_t round) {
  if (connected_ == 0 || rest_hard_stop_ != 0) return false;
  return AccountSide::post(*this, make_rest_request(kGrcBalances, kNonceStampedWhenWritten),
                           [this, round](const net::HttpResponse& r) {
                             AccountSide::balances_reply(*this, round, r);
                           });
}

void GeminiVenue::AccountSide::balances_failed(GeminiVenue& v, uint64_t round,
                                               std::string_view what,
                                               std::string_view error) noexcept {
  ++v.account_side_->counters.balance_failures;
  ++v.rest_errors_;
  QUOVIX_LOG_WARN("{}: {} failed ({})", v.config_.name, what, error);
  v.reconcile_.on_balances_reply(round, false, 0);
}

void GeminiVenue::AccountSide::balances_reply(GeminiVenue& v, uint64_t round,
                                              const net::HttpResponse& r) noexcept {
  if (!balance_round_current(v, round)) return;
  int64_t balance_ms = 0;
  try {
    std::vector<BalanceRow> rows;
    const std::string error =
        http_ok(r) ? read_balances(r.body, rows) : describe_rest_error(r);
    if (!error.empty()) {
      balances_failed(v, round, "balances", error);
      return;
    }
    for (const BalanceRow& b : rows) {
      v.reconcile_.add_balance(grc_asset(v.reconcile_, b.currency), balance_values(b));
    }
    balance_ms = balances_time_ms(rows);
  } catch (const std::exception& e) {
    balances_failed(v, round, "balances", e.what());
    return;
  }
  if (balance_ms <= 0) balance_ms = v.wall_ms() + v.clock_offset_ms();
  if (!v.trades_perpetuals() || v.account_side_->no_derivatives) {
    v.reconcile_.on_balances_reply(round, true, balance_ms);
    return;
  }
  if (!request_margin(v, round, balance_ms)) v.reconcile_.on_balances_reply(round, false, 0);
}

bool GeminiVenue::AccountSide::request_margin(GeminiVenue& v, uint64_t round,
                                              int64_t balance_ms) noexcept {
  // The first perpetual names the account; the margin is the account's, not the symbol's.
  std::string_view symbol;
  for (const uint32_t id : v.instrument_ids_) {
    if (!v.perpetual(id)) continue;
    if (id < kGmInstruments && v.symbols_ != nullptr) symbol = v.symbols_->lower(id);
    break;
  }
  try {
    return post(v, margin_request(kNonceStampedWhenWritten, symbol),
                [&v, round, balance_ms](const net::HttpResponse& r) {
                  margin_reply(v, round, balance_ms, r);
                });
  } catch (const std::exception&) {
    return false;
  }
}

void GeminiVenue::AccountSide::margin_reply(GeminiVenue& v, uint64_t round, int64_t balance_ms,
                                            const net::HttpResponse& r) noexcept {
  if (!balance_round_current(v, round)) return;
  try {
    std::string reason;
    std::string message;
    if (is_no_derivatives_reply(r.status, r.error != net::NetError::none, r.body, reason,
                                message)) {
      v.account_side_->no_derivatives = true;
      QUOVIX_LOG_WARN("{}: no derivatives account ({}: {}); balances without margin",
                      v.config_.name, reason, message);
      v.reconcile_.on_balances_reply(round, true, balance_ms);
      return;
    }
    MarginRow m;
    const std::string error = http_ok(r) ? read_margin(r.body, m) : describe_rest_error(r);
    if (!error.empty()) {
      balances_failed(v, round, "margin", error);
      return;
    }
    v.reconcile_.add_balance(kGrcMarginAsset, margin_values(m), kGrcMarginRow);
  } catch (const std::exception& e) {
    balances_failed(v, round, "margin", e.what());
    return;
  }
  v.reconcile_.on_balances_reply(round, true, balance_ms);
}

}  // namespace quovix::venues::gemini
