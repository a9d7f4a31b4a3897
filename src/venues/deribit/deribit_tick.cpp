// The tick of every second: the books' watchdog and held resubscriptions, the reconcile
// driver, the token refresh, the replay's time-outs, the order table's room, the status
// block, the recorders, the next tick.

#include <cstdint>

#include "deribit_links.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr int64_t kTickPeriodNs = 1'000'000'000;

}  // namespace

void DeribitVenue::arm_tick() noexcept {
  // The venue's own clock, so that a test's clock drives the tick as it drives the rest.
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kTickPeriodNs,
                  [this](int64_t) { tick(monotonic_ns()); });
}

void DeribitVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->books().tick(now);
  reconcile_.tick(now);
  tick_private(now);
  tick_account(now);
  note_order_table_room(table_latch_, config_.name, orders_.count());
  publish_status();
  if (links_) {
    for (WireRecorder& r : links_->recorders) {
      if (r.is_open()) r.flush();
    }
  }
  arm_tick();
}

}  // namespace quovix::venues::deribit
