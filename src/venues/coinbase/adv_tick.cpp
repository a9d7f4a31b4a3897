// The one-second tick: the books' watch step, the venue clock kept fresh, the reconcile
// rounds, the replay's time-outs and the fill fetches that came due, the status block, the
// recorders and the next tick.

#include <cstdint>
#include <exception>
#include <vector>

#include "adv_links.hpp"
#include "cb_common_tick.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "venue_status_fill.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {

void CoinbaseAdvancedVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (feed_ != nullptr) feed_->tick(now);
  if (clock_refresh_due(time_sync_wanted_, clock_offset_at_ns_, now)) request_server_time();
  reconcile_.tick(now);
  if (may_trade()) {
    replay_.check_timeouts(now);
    fetch_due_fills(now);
  }
  note_order_table_room(table_latch_, config_.name, shadows_.size());
  publish_status();
  flush_recorders();
  arm_tick();
}

// The fetches a refused request or a short read put off; collected first, since a fetch
// may drop its shadow.
void CoinbaseAdvancedVenue::fetch_due_fills(int64_t now) noexcept {
  std::vector<uint64_t>& due = id_scratch_;
  due.clear();
  try {
    shadows_.for_each([&due, now](const AdvShadow& s) {
      if (s.fills_retry_at != 0 && now >= s.fills_retry_at && s.fills_in_flight == 0) {
        due.push_back(s.key);
      }
    });
  } catch (const std::exception&) {
    // No memory for the whole list: the ones collected go now, the rest next tick.
  }
  for (const uint64_t id : due) fetch_fills(id);
}

void CoinbaseAdvancedVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kCoinbaseTickNs,
                  [this](int64_t now) { tick(now); });
}

void CoinbaseAdvancedVenue::publish_status() noexcept {
  CoinbaseStatusFill<CoinbaseAdvancedVenue>::publish(
      *this, [](const AdvFeedCounters& c) { return c.ring_full + c.dropped; }, [](VenueStatus&) {});
}

}  // namespace quovix::venues::coinbase
