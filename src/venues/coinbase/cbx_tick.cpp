// The one-second tick: the books' watch step, the venue clock kept fresh, the balance and
// reconcile rounds, the replay's time-outs, the status block and the recorders, and the
// next tick.

#include <cstdint>

#include "cb_common_tick.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venue_status_fill.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"

namespace quovix::venues::coinbase {

void CoinbaseExchangeVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (feed_ != nullptr) feed_->tick(now);
  if (clock_refresh_due(clock_refresh_wanted_, clock_measured_ns_, now)) request_server_time();
  // A fill was booked since the last tick: the balances moved.
  if (balances_wanted_.exchange(false, std::memory_order_relaxed)) reconcile_.balance_tick();
  reconcile_.tick(now);
  if (may_trade()) replay_.check_timeouts(now);
  note_order_table_room(table_latch_, config_.name, shadows_.size());
  publish_status();
  flush_recorders();
  arm_tick();
}

void CoinbaseExchangeVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kCoinbaseTickNs,
                  [this](int64_t now) { tick(now); });
}

void CoinbaseExchangeVenue::publish_status() noexcept {
  CoinbaseStatusFill<CoinbaseExchangeVenue>::publish(
      *this, [](const ExFeedCounters& c) { return c.dropped; },
      [this](VenueStatus& s) {
        s.md_state = md_link_;
        s.replayed_fills = static_cast<int64_t>(replayed_fills_);
      });
}

}  // namespace quovix::venues::coinbase
