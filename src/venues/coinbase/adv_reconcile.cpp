// Reconcile rounds over signed REST: the open orders of the subscribed products
// (/orders/historical/batch) and the balances of the spot accounts (/accounts), both
// paged by cursor; the order shadows the driver lists and drops; and, after a complete
// open-order round, the user reader's progress slots of orders nobody tracks any more.

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/saturating.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"
#include "venues/coinbase/advanced_venue.hpp"

#include "cb_common_reconcile.hpp"

namespace quovix::venues::coinbase {
namespace {

// Pages of one round: more means a cursor that never ends or an account far larger than
// anything this venue trades.
constexpr uint64_t kArcPageLimit = 20;

bool arc_good(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

// Accounts of one currency (a second portfolio's, say) add up to one balance.
void arc_merge(std::vector<AdvAccountRow>& rows, std::vector<AdvAccountRow>& page) {
  for (AdvAccountRow& p : page) {
    auto same = std::find_if(rows.begin(), rows.end(),
                             [&p](const AdvAccountRow& r) { return r.currency == p.currency; });
    if (same == rows.end()) {
      rows.push_back(std::move(p));
      continue;
    }
    same->available = saturating_add(same->available, p.available);
    same->hold = saturating_add(same->hold, p.hold);
  }
}

}  // namespace

// ---- the driver's entry points ----

void CoinbaseAdvancedVenue::start_reconcile() {
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, instruments_);
  reconcile_.set_enabled(may_trade() && event_writer_ != nullptr);
}

void CoinbaseAdvancedVenue::stop_reconcile() noexcept { reconcile_.reset(); }

void CoinbaseAdvancedVenue::request_reconcile() {
  try {
    reconcile_.request(kReconcileOrdinary);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", config_.name, e.what());
  }
}

void CoinbaseAdvancedVenue::list_shadows(std::vector<ShadowRef>& out) {
  shadows_.for_each(
      [&out](const AdvShadow& s) { out.push_back(ShadowRef{s.key, s.mark_seq}); });
}

// An order the venue no longer lists may have filled with fills not yet fetched: its
// shadow stays, ended, until they are booked.
void CoinbaseAdvancedVenue::drop_shadow(uint64_t client_order_id) {
  AdvShadow* s = shadows_.find(client_order_id);
  if (s == nullptr) return;
  s->ended = 1;
  if (s->done()) (void)shadows_.erase(client_order_id);
}

// ---- failures ----

void CoinbaseAdvancedVenue::reconcile_failed(const net::HttpResponse& r, std::string_view what,
                                             std::string_view text) noexcept {
  ++rest_errors_;
  QUOVIX_LOG_WARN("{}: {} failed ({})", config_.name, what, text);
  // A reply that came back tells how the venue is doing; a transport failure does not.
  if (r.error != net::NetError::none) return;
  try {
    const std::string e = reply_message_text(r.body);
    apply_failure_action(classify_reply_error(r.status, e).policy, r.status, e);
  } catch (const std::exception&) {
    // No memory for the venue's message: the round fails all the same.
  }
}

// ---- open orders ----

bool CoinbaseAdvancedVenue::fetch_snapshot(uint64_t round) {
  open_order_pages_ = 0;
  open_order_ids_.clear();
  return request_open_orders_page(round, {});
}

bool CoinbaseAdvancedVenue::request_open_orders_page(uint64_t round, std::string_view cursor) {
  if (connected_ == 0 || rest_ == nullptr) return false;
  try {
    const std::vector<std::string> products = product_ids();
    return rest_request(
        "GET", adv_open_orders_target(products.data(), products.size(), cursor), {}, true,
        [this, round](const net::HttpResponse& r) { on_open_orders_reply(r, round); });
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the queue were full
  }
}

std::string CoinbaseAdvancedVenue::take_open_orders(std::string_view body, std::string& cursor,
                                                    bool& has_next) {
  std::vector<AdvOrderRow> rows;
  std::string error = parse_adv_orders_page(body, rows, cursor, has_next);
  if (!error.empty()) return error;
  for (const AdvOrderRow& o : rows) {
    const uint32_t instrument = instrument_for_product(o.product_id);
    if (instrument == kAdvNoInstrument || o.status != "OPEN") continue;
    ReconcileRecord& row = reconcile_.add_order_row(instrument);
    row.side = o.side == "SELL" ? 1 : 0;
    row.status = o.filled_size <= 0 ? 1 : 2;
    row.price = o.limit_price;
    row.qty = o.base_size;
    row.filled = o.filled_size;
    const std::size_t len = std::min(o.order_id.size(), sizeof row.venue_order_id);
    std::memcpy(row.venue_order_id, o.order_id.data(), len);
    row.venue_order_id_len = static_cast<uint8_t>(len);
    const ParsedClientOrderId own = parse_client_order_id(o.client_order_id);
    if (!own.ok) continue;
    row.client_order_id = own.id.get();
    open_order_ids_.push_back(own.id.get());
    note_venue_order_id(own.id.get(), o.order_id);
  }
  return {};
}

void CoinbaseAdvancedVenue::on_open_orders_reply(const net::HttpResponse& r,
                                                 uint64_t round) noexcept {
  // A reply of a round given up (or of a reset driver) answers nobody.
  if (!reconcile_.in_flight() || reconcile_.round() != round) return;
  try {
    std::string cursor;
    bool has_next = false;
    const std::string error =
        arc_good(r) ? take_open_orders(r.body, cursor, has_next) : rest_failure_text(r);
    if (!error.empty()) {
      reconcile_failed(r, "open orders", error);
      reconcile_.on_snapshot_reply(round, false);
      return;
    }
    if (has_next && !cursor.empty()) {
      if (!ask_next_page(open_order_pages_, kArcPageLimit, config_.name, "open orders",
                         [&] { return request_open_orders_page(round, cursor); })) {
        reconcile_.on_snapshot_reply(round, false);
      }
      return;
    }
  } catch (const std::exception& e) {
    reconcile_failed(r, "open orders", e.what());
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  std::vector<uint64_t> open_ids =
      complete_open_order_round(reconcile_, round, open_order_ids_, config_.name);
  sweep_order_progress(open_ids);
}

// The user reader keeps an order's progress until nothing refers to it: neither a shadow
// nor the venue's list of open orders.
void CoinbaseAdvancedVenue::sweep_order_progress(std::vector<uint64_t>& open_ids) noexcept {
  if (user_feed_ == nullptr) return;
  AdvUserFeed& feed = *user_feed_;
  try {
    std::sort(open_ids.begin(), open_ids.end());
    std::vector<uint64_t>& gone = id_scratch_;
    gone.clear();
    for (const AdvOrderProgress& p : feed.progress) {
      if (p.used == 0 || shadows_.find(p.key) != nullptr) continue;
      if (std::binary_search(open_ids.begin(), open_ids.end(), p.key)) continue;
      gone.push_back(p.key);
    }
    // Erased after the scan: a backward shift moves slots the scan has not reached yet.
    for (const uint64_t key : gone) {
      if (AdvProgressSlots::erase(feed.progress, key)) --feed.progress_count;
    }
  } catch (const std::exception&) {
    // No memory for the list: the next complete round sweeps.
  }
}

// ---- balances ----

bool CoinbaseAdvancedVenue::fetch_balances(uint64_t round) {
  account_rows_.clear();
  account_pages_ = 0;
  return request_accounts_page(round, {});
}

bool CoinbaseAdvancedVenue::request_accounts_page(uint64_t round, std::string_view cursor) {
  if (connected_ == 0 || rest_ == nullptr) return false;
  try {
    return rest_request("GET", adv_accounts_target(cursor), {}, true,
                        [this, round](const net::HttpResponse& r) { on_accounts_reply(r, round); });
  } catch (const std::exception&) {
    return false;
  }
}

void CoinbaseAdvancedVenue::on_accounts_reply(const net::HttpResponse& r, uint64_t round) noexcept {
  if (!reconcile_.balance_in_flight() || reconcile_.balance_round() != round) return;
  try {
    std::vector<AdvAccountRow> page;
    std::string cursor;
    bool has_next = false;
    const std::string error =
        arc_good(r) ? parse_adv_accounts_page(r.body, page, cursor, has_next) : rest_failure_text(r);
    if (!error.empty()) {
      // The rows of the earlier pages stay; the next round starts empty.
      reconcile_failed(r, "accounts", error);
      reconcile_.on_balances_reply(round, false, 0);
      return;
    }
    arc_merge(account_rows_, page);
    if (has_next && !cursor.empty()) {
      if (!ask_next_page(account_pages_, kArcPageLimit, config_.name, "accounts",
                         [&] { return request_accounts_page(round, cursor); })) {
        reconcile_.on_balances_reply(round, false, 0);
      }
      return;
    }
    for (const AdvAccountRow& a : account_rows_) {
      const int64_t total = saturating_add(a.available, a.hold);
      reconcile_.add_balance(a.currency, BalanceValues{a.available, a.hold, total, total});
    }
    account_rows_.clear();
  } catch (const std::exception& e) {
    reconcile_failed(r, "accounts", e.what());
    reconcile_.on_balances_reply(round, false, 0);
    return;
  }
  reconcile_.on_balances_reply(round, true, wall_ms() + clock_offset_ms());
}

}  // namespace quovix::venues::coinbase
