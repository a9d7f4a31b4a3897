// Reconcile rounds over REST: the open orders (authenticated), then the positions of the
// account query; the balance rounds from the same query; the order shadows the driver lists
// and drops. A reply of a round the driver has left behind changes nothing.

#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "lt_private_side.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "venues/lighter/rest_replies.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr std::string_view kLqHttpError = "HTTP error";

std::string lq_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

// The account query's reply read and handed to use: the text of what failed, empty when
// nothing did (for a step that threw, its exception's text).
template <class Use>
std::string lq_use_account(bool ok, std::string_view body, Use&& use) noexcept {
  std::string error;
  try {
    AccountInfo account;
    error = ok ? parse_account_reply(body, account) : std::string(kLqHttpError);
    if (error.empty()) use(account);
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  return error;
}

}  // namespace

void LighterVenue::request_reconcile() { ask_reconcile(kReconcileOrdinary); }

// The driver paces the rounds (one a second at most) and remembers one asked too soon.
void LighterVenue::refresh_balances() {
  try {
    reconcile_.balance_tick();
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: balance round not asked: {}", config_.name, e.what());
  }
}

void LighterVenue::list_shadows(std::vector<ShadowRef>& out) {
  shadows_.for_each([&out](const OrderShadow& s) { out.push_back(ShadowRef{s.key, s.send_seq}); });
}

void LighterVenue::drop_shadow(uint64_t client_order_id) { erase_shadow(client_order_id); }

// ---- open orders, then positions ----

bool LighterVenue::fetch_snapshot(uint64_t round) {
  if (connected_ == 0 || !has_rest_road() || !private_side_) return false;
  try {
    return get(active_orders_target(config_.account_index), true,
               [this, round](bool ok, std::string_view body) {
                 PrivateSide::on_snapshot(*this, round, ok, body);
               });
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the channel refused it
  }
}

void LighterVenue::PrivateSide::on_snapshot(LighterVenue& v, uint64_t round, bool ok,
                                            std::string_view body) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  if (!driver.in_flight() || driver.round() != round) return;
  std::string error;
  try {
    if (!ok) {
      error = kLqHttpError;
    } else {
      const auto add = [&v, &driver](const OrderRow& row) {
        const std::vector<int32_t>& markets = v.market_instruments_;
        if (row.market_index < 0 || static_cast<uint64_t>(row.market_index) >= markets.size()) {
          return;
        }
        const int32_t instrument = markets[static_cast<std::size_t>(row.market_index)];
        if (instrument < 0) return;
        const uint64_t id = resolve(v, row.client_order_index);
        ReconcileRecord& r = driver.add_order_row(static_cast<uint32_t>(instrument));
        r.side = row.is_ask != 0 ? 1 : 0;
        r.status = row.filled_amount > 0 ? 2 : 1;
        r.client_order_id = id;
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, row.order_index).ptr;
        const auto len = static_cast<std::size_t>(end - text);
        std::memcpy(r.venue_order_id, text, len);
        r.venue_order_id_len = static_cast<uint8_t>(len);
        r.price = row.price;
        r.qty = row.initial_amount;
        r.filled = row.filled_amount;
        if (OrderShadow* s = id != 0 ? v.shadows_.find(id) : nullptr) {
          s->venue_order_index = row.order_index;
          s->seen = 1;
        }
      };
      error = parse_active_order_rows(body, add);
    }
  } catch (const std::exception& e) {
    error = e.what();  // no memory for a row
  }
  if (!error.empty()) {
    QUOVIX_LOG_WARN("{}: open orders failed ({})", v.config_.name, error);
    driver.on_snapshot_reply(round, false);
    return;
  }
  if (!fetch_positions(v, round)) driver.on_snapshot_reply(round, false);
}

bool LighterVenue::PrivateSide::fetch_positions(LighterVenue& v, uint64_t round) noexcept {
  try {
    return v.get(account_target(v.config_.account_index), false,
                 [&v, round](bool ok, std::string_view body) {
                   PrivateSide::on_positions(v, round, ok, body);
                 });
  } catch (const std::exception&) {
    return false;
  }
}

void LighterVenue::PrivateSide::on_positions(LighterVenue& v, uint64_t round, bool ok,
                                             std::string_view body) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  if (!driver.in_flight() || driver.round() != round) return;
  const std::string error = lq_use_account(ok, body, [&v, &driver](const AccountInfo& account) {
    // Every subscribed instrument gets a row: no entry is a flat position.
    for (const uint32_t id : v.subscribed_) {
      const MarketSlot& m = v.market(id);
      const PositionRow p = m.known != 0 ? last_position(account, m.market_index) : PositionRow{};
      driver.add_position_row(id, p.position, p.avg_entry_price);
      QUOVIX_LOG_INFO("{}: {} position {} @ {}", v.config_.name, v.market_symbol(id),
                      lq_decimal(p.position), lq_decimal(p.avg_entry_price));
    }
  });
  if (!error.empty()) {
    QUOVIX_LOG_WARN("{}: positions failed ({})", v.config_.name, error);
    driver.on_snapshot_reply(round, false);
    return;
  }
  driver.on_snapshot_reply(round, true);
}

// ---- balances ----

// No key needed: the account query is public.
bool LighterVenue::fetch_balances(uint64_t round) {
  if (connected_ == 0 || !has_rest_road() || config_.account_index < 0) return false;
  bool queued = false;
  try {
    queued = get(account_target(config_.account_index), false,
                 [this, round](bool ok, std::string_view body) {
                   PrivateSide::on_balances(*this, round, ok, body);
                 });
  } catch (const std::exception&) {
    queued = false;
  }
  if (!queued) reconcile_.on_balances_reply(round, false, 0);
  return true;
}

void LighterVenue::PrivateSide::on_balances(LighterVenue& v, uint64_t round, bool ok,
                                            std::string_view body) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  if (!driver.balance_in_flight() || driver.balance_round() != round) return;
  const std::string error =
      lq_use_account(ok, body, [&v, &driver, round](const AccountInfo& account) {
        driver.add_balance("USDC", usdc_balance(account));
        driver.on_balances_reply(round, true, v.wall_ms());
      });
  if (error.empty()) return;
  QUOVIX_LOG_WARN("{}: balances failed ({})", v.config_.name, error);
  driver.on_balances_reply(round, false, 0);
}

}  // namespace quovix::venues::lighter
