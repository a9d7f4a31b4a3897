// Reconcile rounds over signed REST on the venue thread: the open orders of the profile
// (GET /orders, pages of 1,000 chained by the CB-AFTER header) turned into the driver's
// rows, the balances of the venue's assets (GET /accounts) with the account ids the
// balance channel subscribes, the order shadows the driver lists and drops, and, after a
// complete open-order round, the user decoder's orders nobody tracks any more.

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/saturating.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_accounts.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

#include "cb_common_reconcile.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kCrcOrdersTarget =
    "/orders?status=open&status=pending&status=active&limit=1000";
constexpr std::string_view kCrcAccountsTarget = "/accounts";
constexpr std::string_view kCrcCursorHeader = "CB-AFTER";
// A page this full may have a next one.
constexpr std::size_t kCrcFullPage = 1000;
// Pages of one round: more means a cursor that never ends or far more orders than this
// venue trades.
constexpr uint64_t kCrcPageLimit = 10;

bool crc_good(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

// The cursor goes into the request line as sent: a byte that would change the line's
// meaning there makes it unusable.
bool crc_cursor_usable(std::string_view cursor) noexcept {
  return std::none_of(cursor.begin(), cursor.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7F || c == '#';
  });
}

// The venue's own spelling of currency, or null when it is not one of the venue's assets.
const AssetCode* crc_own_asset(std::string_view currency,
                               const std::vector<AssetCode>& assets) noexcept {
  const auto at = std::find_if(assets.begin(), assets.end(), [currency](const AssetCode& a) {
    return iequals(a.view(), currency);
  });
  return at == assets.end() ? nullptr : &*at;
}

}  // namespace

// ---- the driver's entry points ----

void CoinbaseExchangeVenue::start_reconcile() {
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, instruments_);
  reconcile_.set_enabled(may_trade() && event_writer_ != nullptr);
}

void CoinbaseExchangeVenue::stop_reconcile() noexcept { reconcile_.reset(); }

void CoinbaseExchangeVenue::list_shadows(std::vector<ShadowRef>& out) {
  shadows_.for_each([&out](const ExShadow& s) { out.push_back(ShadowRef{s.key, s.mark_seq}); });
}

void CoinbaseExchangeVenue::drop_shadow(uint64_t client_order_id) {
  (void)shadows_.erase(client_order_id);
}

bool CoinbaseExchangeVenue::replay_can_run() const noexcept {
  return may_trade() && connected_ != 0 && (rest_ != nullptr || rest_sender_) && rest_fatal_ == 0 &&
         !instrument_ids_.empty();
}

// The driver holds its round back only while it waits for the replay; otherwise nothing.
void CoinbaseExchangeVenue::on_replay_done(bool ok) noexcept {
  try {
    reconcile_.on_replay_done(ok);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: open-order round not started: {}", config_.name, e.what());
  }
}

// ---- requests and failures ----

bool CoinbaseExchangeVenue::reconcile_get(std::string_view target, RestReply reply) {
  if (connected_ == 0 || (rest_ == nullptr && !rest_sender_) || rest_fatal_ != 0) return false;
  // A round's replies are guarded by its number, not by the connect period: disconnect
  // resets the driver, which ends the round.
  return post_order_request(
      "GET", target, {},
      [alive = std::weak_ptr<int>(alive_), reply = std::move(reply)](const net::HttpResponse& r) {
        if (!alive.expired()) reply(r);
      });
}

void CoinbaseExchangeVenue::reconcile_failed(const net::HttpResponse& r, std::string_view what,
                                             std::string_view text) noexcept {
  ++rest_errors_;
  QUOVIX_LOG_WARN("{}: {} failed ({})", config_.name, what, text);
  // A reply that came back tells how the venue is doing; a transport failure does not.
  if (r.error != net::NetError::none) return;
  try {
    const std::string message = reply_message(r.body);
    const RejectVerdict verdict = classify_exchange_error(r.status, message);
    on_error_reply(static_cast<uint8_t>(verdict.error_class()), r.status, message);
  } catch (const std::exception&) {
    // No memory for the venue's message: the round fails all the same.
  }
}

// ---- open orders ----

bool CoinbaseExchangeVenue::fetch_snapshot(uint64_t round) {
  snapshot_pages_ = 0;
  snapshot_ids_.clear();
  return request_open_orders_page(round, {});
}

bool CoinbaseExchangeVenue::request_open_orders_page(uint64_t round, const std::string& cursor) {
  try {
    std::string target(kCrcOrdersTarget);
    if (!cursor.empty()) {
      target += "&after=";
      target += cursor;
    }
    return reconcile_get(
        target, [this, round](const net::HttpResponse& r) { on_open_orders_reply(r, round); });
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the queue were full
  }
}

bool CoinbaseExchangeVenue::take_open_orders(const net::HttpResponse& r, std::string& text) {
  snapshot_records_.clear();
  text = crc_good(r) ? parse_open_orders_page(r.body, snapshot_records_) : rest_failure_text(r);
  if (!text.empty()) return false;
  for (const OrderRecord& o : snapshot_records_) {
    const uint32_t instrument = find_product(o.product_id);
    if (instrument == kExNoInstrument) continue;
    ReconcileRecord& row = reconcile_.add_order_row(instrument);
    row.side = o.side == "sell" ? 1 : 0;
    row.status = o.filled_size > 0 ? 2 : 1;
    row.price = o.price;
    row.qty = o.size;
    row.filled = o.filled_size;
    const std::size_t len = std::min(o.id.size(), sizeof row.venue_order_id);
    std::memcpy(row.venue_order_id, o.id.data(), len);
    row.venue_order_id_len = static_cast<uint8_t>(len);
    const std::optional<uint64_t> own = decode_client_oid(o.client_oid);
    if (!own) continue;
    row.client_order_id = *own;
    snapshot_ids_.push_back(*own);
    if (user_decoder_) {
      (void)user_decoder_->remember(o.id, *own, static_cast<int32_t>(instrument), row.side, o.size,
                                    o.filled_size);
    }
    remember_venue_order_id(o.id, *own);
  }
  return true;
}

void CoinbaseExchangeVenue::on_open_orders_reply(const net::HttpResponse& r,
                                                 uint64_t round) noexcept {
  // A reply of a round given up (or of a reset driver) answers nobody.
  if (!reconcile_.in_flight() || reconcile_.round() != round) return;
  ++rest_replies_;
  try {
    std::string text;
    if (!take_open_orders(r, text)) {
      reconcile_failed(r, "GET /orders", text);
      reconcile_.on_snapshot_reply(round, false);
      return;
    }
    // Orders of products this venue does not trade fill a page too.
    const std::string_view after = r.header(kCrcCursorHeader);
    if (snapshot_records_.size() >= kCrcFullPage && !after.empty()) {
      const bool asked =
          ask_next_page(snapshot_pages_, kCrcPageLimit, config_.name, "open orders", [&] {
            if (!crc_cursor_usable(after)) {
              reconcile_failed(r, "GET /orders", "orders: unusable CB-AFTER cursor");
              return false;
            }
            return request_open_orders_page(round, std::string(after));
          });
      if (!asked) reconcile_.on_snapshot_reply(round, false);
      return;
    }
  } catch (const std::exception& e) {
    reconcile_failed(r, "GET /orders", e.what());
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  std::vector<uint64_t> open_ids =
      complete_open_order_round(reconcile_, round, snapshot_ids_, config_.name);
  sweep_known_orders(open_ids);
}

// An order the user channel never saw end (its "done" fell into a gap) would hold its slot
// for good: once neither a shadow nor the venue's open orders name it, it goes.
void CoinbaseExchangeVenue::sweep_known_orders(std::vector<uint64_t>& open_ids) noexcept {
  if (!user_decoder_) return;
  UserDecoder& d = *user_decoder_;
  try {
    std::sort(open_ids.begin(), open_ids.end());
    sweep_keys_.clear();
    for (const KnownOrder& o : d.orders) {
      if (o.used == 0 || shadows_.find(o.client_order_id) != nullptr) continue;
      if (std::binary_search(open_ids.begin(), open_ids.end(), o.client_order_id)) continue;
      sweep_keys_.push_back(o.key);
    }
  } catch (const std::exception&) {
    return;  // no memory for the list: the next complete round sweeps
  }
  // Removed after the scan: a removal moves slots the scan has not reached yet.
  uint64_t dropped = 0;
  for (const uint64_t key : sweep_keys_) {
    if (d.erase(key)) ++dropped;
  }
  if (dropped != 0) {
    QUOVIX_LOG_INFO("{}: {} ended orders dropped from the user channel's table", config_.name,
                    dropped);
  }
}

// ---- balances ----

bool CoinbaseExchangeVenue::fetch_balances(uint64_t round) {
  try {
    return reconcile_get(kCrcAccountsTarget, [this, round](const net::HttpResponse& r) {
      on_accounts_reply(r, round);
    });
  } catch (const std::exception&) {
    return false;
  }
}

void CoinbaseExchangeVenue::on_accounts_reply(const net::HttpResponse& r, uint64_t round) noexcept {
  if (!reconcile_.balance_in_flight() || reconcile_.balance_round() != round) return;
  ++rest_replies_;
  try {
    std::vector<AccountRow> accounts;
    const std::string text =
        crc_good(r) ? parse_accounts_reply(r.body, accounts) : rest_failure_text(r);
    if (!text.empty()) {
      // The balance channel keeps the accounts it has.
      reconcile_failed(r, "GET /accounts", text);
      reconcile_.on_balances_reply(round, false, 0);
      return;
    }
    std::vector<std::string> ids;
    for (AccountRow& a : accounts) {
      const AssetCode* asset = crc_own_asset(a.currency, reconcile_.assets());
      if (asset == nullptr) continue;  // the driver keeps only the venue's assets anyway
      ids.push_back(std::move(a.id));
      // Under the venue's spelling, as the balance channel's rows are: one asset, one name.
      const int64_t total = saturating_add(a.available, a.hold);
      reconcile_.add_balance(asset->view(), BalanceValues{a.available, a.hold, total, total});
    }
    account_ids_ = std::move(ids);
  } catch (const std::exception& e) {
    reconcile_failed(r, "GET /accounts", e.what());
    reconcile_.on_balances_reply(round, false, 0);
    return;
  }
  try {
    reconcile_.on_balances_reply(round, true, venue_time_ms().first);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: balance round not finished: {}", config_.name, e.what());
  }
  subscribe_balance_channel();
}

}  // namespace quovix::venues::coinbase
