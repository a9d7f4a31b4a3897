// The per-order fill fetch: the user channel says how much of an order filled, never the
// trades; the venue asks REST for that order's fills and books every trade it has not
// booked yet, in trade-time order, once. A read that leaves the order short is tried
// again 500 ms later; after ten such reads the order is left to the fill replay.

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr int64_t kAfRetryNs = 500'000'000;
constexpr uint8_t kAfShortReadsMax = 10;
constexpr std::string_view kAfFillsQuery = "/orders/historical/fills?order_ids=";
constexpr std::string_view kAfFillsLimit = "&limit=100";

bool af_good(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

}  // namespace

void CoinbaseAdvancedVenue::fetch_fills(uint64_t client_order_id) noexcept {
  AdvShadow* sh = shadows_.find(client_order_id);
  if (sh == nullptr || rest_ == nullptr || rest_hard_stop_ != 0) return;
  if (sh->order_id_len == 0 || sh->booked_filled >= sh->reported_filled) return;
  if (sh->fills_in_flight != 0) {
    sh->fills_again = 1;
    return;
  }
  sh->fills_in_flight = 1;
  sh->fills_retry_at = 0;
  bool queued = false;
  try {
    std::string target(kAdvRestPrefix);
    target += kAfFillsQuery;
    target += sh->order_id_view();
    target += kAfFillsLimit;
    queued = rest_request("GET", target, {}, true, [this, client_order_id](
                                                       const net::HttpResponse& r) {
      on_fills_reply(client_order_id, r);
    });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: tried again like a full queue
  }
  if (queued) return;
  if (AdvShadow* again = shadows_.find(client_order_id)) {
    again->fills_in_flight = 0;
    again->fills_retry_at = monotonic_ns() + kAfRetryNs;
  }
}

void CoinbaseAdvancedVenue::on_fills_reply(uint64_t client_order_id,
                                           const net::HttpResponse& r) noexcept {
  AdvShadow* sh = shadows_.find(client_order_id);
  if (sh == nullptr) return;
  sh->fills_in_flight = 0;
  std::string error;
  fill_rows_.clear();
  try {
    if (!af_good(r)) {
      error = rest_failure_text(r);
    } else {
      std::string cursor;  // one page: what lies beyond it is the replay's
      error = parse_adv_fills_page(r.body, fill_rows_, cursor);
    }
  } catch (const std::exception&) {
    error = "fills: out of memory";
  }
  bool booked = false;
  bool refused = false;
  if (!error.empty()) {
    ++rest_errors_;
    QUOVIX_LOG_WARN("{}: executions of order {} failed ({})", config_.name, sh->order_id_view(),
                    error);
  } else {
    std::stable_sort(fill_rows_.begin(), fill_rows_.end(),
                     [](const AdvFillRow& a, const AdvFillRow& b) {
                       return a.trade_time_ms < b.trade_time_ms;
                     });
    for (const AdvFillRow& row : fill_rows_) {
      if (row.order_id != sh->order_id_view()) continue;
      bool fresh = false;
      try {
        fresh = booked_trades_.insert(row.trade_id);
      } catch (const std::exception&) {
        refused = true;  // no memory to remember it: not booked, fetched again
        break;
      }
      if (!fresh) continue;  // booked by an earlier read
      FillFields f;
      f.client_order_id = ClientOrderId{client_order_id};
      f.venue_order_id = row.order_id;
      f.trade_id = row.trade_id;
      f.side = sh->side;
      f.price = row.price;
      f.qty = row.size;
      f.fee = row.commission;
      f.liquidity = row.liquidity_indicator == "MAKER" ? FillLiquidity::Maker : FillLiquidity::Taker;
      f.trade_ms = row.trade_time_ms;
      f.cumulative = sh->booked_filled + row.size;
      f.remaining = f.cumulative < sh->quantity ? sh->quantity - f.cumulative : 0;
      marks_.answer(client_order_id);
      if (event_writer_ == nullptr ||
          !emit_live_fill(*event_writer_, venue_id_, InstrumentId{sh->instrument}, f)) {
        // Not booked: the trade is fetched again, and the later ones wait behind it.
        booked_trades_.forget(row.trade_id);
        refused = true;
        break;
      }
      ++orders_.order_events;
      sh->booked_filled += row.size;
      booked = true;
    }
  }
  if (booked) reconcile_.balance_tick();

  const int64_t now = monotonic_ns();
  if (sh->booked_filled >= sh->reported_filled) {
    sh->fills_failures = 0;
  } else if (refused) {
    // The engine's ring, not the venue, was short: not a read that counts.
    sh->fills_retry_at = now + kAfRetryNs;
  } else {
    if (sh->fills_failures < 255) ++sh->fills_failures;
    if (sh->fills_failures < kAfShortReadsMax) {
      sh->fills_retry_at = now + kAfRetryNs;
    } else {
      char reported[kDecimal8MaxChars];
      const std::size_t n = format_decimal8(sh->reported_filled, reported);
      QUOVIX_LOG_WARN("{}: order {} executions short of {} after {} reads; left to the replay",
                      config_.name, sh->order_id_view(), std::string_view(reported, n),
                      kAfShortReadsMax);
      // What is reported so far is not asked for again; the replay books what it finds.
      sh->booked_filled = sh->reported_filled;
      replay_.request_run_at(now + kAfRetryNs);
    }
  }
  if (sh->fills_again != 0) {
    sh->fills_again = 0;
    fetch_fills(client_order_id);
  }
  sh = shadows_.find(client_order_id);
  if (sh != nullptr && sh->quantity > 0 && sh->booked_filled >= sh->quantity) sh->ended = 1;
  drop_shadow_if_done(client_order_id);
}

}  // namespace quovix::venues::coinbase
