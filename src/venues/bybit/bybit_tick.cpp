// The tick of every second: books that stay unsynchronised ask again, the application
// pings, the venue clock, the account's rounds and replays, the order-table notice, the
// status block, the recorders, and the next tick.

#include <cstring>
#include <string_view>

#include "bybit_links.hpp"
#include "quovix/net/reactor.hpp"

namespace quovix::venues::bybit {
namespace {

// The venue clock is measured again once thirty minutes have passed.
constexpr int64_t kTickClockResyncNs = 1'799'999'999'999;
constexpr std::string_view kTickPing = R"({"req_id":"ping","op":"ping"})";

}  // namespace

void BybitVenue::send_pings() noexcept {
  if (!links_ || !links_->md.up()) return;
  std::memcpy(frame_, kTickPing.data(), kTickPing.size());
  (void)send_md_frame(frame_, kTickPing.size());
}

void BybitVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) {
    for (auto& b : md_->books) b->tick(now);
  }
  if (now - last_ping_ns_ >= int64_t{config_.ping_interval_ms} * 1'000'000) {
    last_ping_ns_ = now;
    send_pings();
    send_private_ping();
    send_trade_ping();
  }
  if (clock_resync_ != 0 || now - clock_measured_ns_ > kTickClockResyncNs) request_server_time();
  if (private_channels_ != 0) tick_account(now);
  tick_orders();
  watch_attempt_floor();
  publish_status();
  flush_recorders();
  arm_tick();
}

}  // namespace quovix::venues::bybit
