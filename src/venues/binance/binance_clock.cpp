// The venue clock (server-time offset and the rate windows aligned to it), the tick of
// every second and the status block other threads copy.

#include <ctime>
#include <memory>
#include <string>

#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

// Thirty minutes, as the tick compares: strictly more than this since the last sync.
constexpr int64_t kClockResyncNs = 1'799'999'999'999;
constexpr int64_t kClockWarnMs = 1000;
constexpr int kStatusReadAttempts = 100;

// Whole milliseconds since 1970 by the system's wall clock, rounded down: 5 s and 2,700,000 ns
// make 5,002,700,000 ns, so 5002 ms. This clock can jump when the system time is set, which is why
// request_server_time() stamps its send time with the monotonic clock instead.
int64_t clock_wall_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000;
}

}  // namespace

void BinanceVenue::tick(int64_t now) {
  // Leaving here also skips arm_tick(), so this tick arms no successor: after a disconnect the
  // chain ends and has to be started again from elsewhere.
  if (!connected_) return;
  depth_tick(now);
  user_stream_tick(now);
  if (clock_resync_wanted() || now - clock_measured_ns_ > kClockResyncNs) request_server_time();
  recon_tick(now);
  note_order_table_room(order_latch_, config_.name, order_count_);
  publish_status();
  flush_recorders();
  arm_tick();
}

void BinanceVenue::poll() {}  // event driven: the reactor delivers every channel's traffic

void BinanceVenue::request_server_time() {
  RestChannel* rest = rest_channel();
  // One request at a time: time_sent_ns_ holds a single send time, and a second request would
  // overwrite the one the pending reply is measured against.
  if (rest == nullptr || time_in_flight_ || rest_stopped_) return;
  time_in_flight_ = true;
  time_sent_ns_ = net::Reactor::monotonic_ns();
  const bool queued = rest->request(
      "GET", "/api/v3/time", [this, token = std::weak_ptr<int>(alive_)](const net::HttpResponse& r) {
        // alive_ is watched through a weak pointer, so a reply that arrives after its release
        // returns before it touches this.
        if (token.expired()) return;
        on_server_time(r);
      });
  if (!queued) time_in_flight_ = false;
  rate_.record(1, time_sent_ns_, false);
}

void BinanceVenue::on_server_time(const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  // Cleared before the checks, so whichever early return is taken below, the next request is not
  // held up.
  time_in_flight_ = false;
  read_rate_headers(response);
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: server time request failed (status {}{}{})", config_.name, response.status,
                    response.error_text.empty() ? "" : ": ", response.error_text);
    return;
  }
  int64_t server_ms = 0;
  // The function is noexcept, so an exception leaving the parser would end the process. It is
  // swallowed here and the offset stays as it was.
  try {
    const std::string error = parse_server_time(response.body, server_ms);
    if (!error.empty()) {
      QUOVIX_LOG_WARN("{}: {}", config_.name, error);
      return;
    }
  } catch (...) {
    return;
  }
  int64_t offset = 0;
  int64_t rtt_ms = 0;
  if (!clock_sample(server_ms, time_sent_ns_, offset, rtt_ms)) {
    clock_resync_ = true;  // the next tick asks again
    QUOVIX_LOG_INFO("{}: server time reply took {} ms; the clock offset stays at {} ms",
                    config_.name, rtt_ms, clock_offset_ms());
    return;
  }
  set_clock_offset(offset);
  clear_clock_resync();
  status_.clock_offset_ms = offset;
  // The comparison is strict: 1000 ms either way is still quiet, 1001 or -1001 warns. Signed
  // requests carry a timestamp in venue time, and the venue judges it against recvWindow.
  if (offset > kClockWarnMs || offset < -kClockWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms (recvWindow {} ms)", config_.name, offset,
                    config_.recv_window_ms);
  }
}

// Pairs the monotonic now with the same moment in venue time, in ns, so that the rate windows can
// turn over with the venue's. A wall clock of 50,000 ms and an offset of -200 ms give 49,800 ms,
// passed as 49,800,000,000 ns.
void BinanceVenue::align_rate_windows() noexcept {
  rate_.align_to_venue_clock(net::Reactor::monotonic_ns(),
                             (clock_wall_ms() + clock_offset_ms()) * 1'000'000);
}

void BinanceVenue::publish_status() noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  status_.md_state = links_[kRoleMd].status;
  status_.user_state = links_[kRoleUser].status;
  status_.order_state = links_[kRoleOrder].status;
  // Without a feed the three book figures are reported as 0 instead of keeping their last values.
  const SpotMdFeed* feed = md_feed();
  status_.books_synced = feed != nullptr ? depth_synced_count() : 0;
  status_.dropped = feed != nullptr ? static_cast<int64_t>(feed->counters.dropped) : 0;
  status_.resyncs = feed != nullptr ? static_cast<int64_t>(depth_resync_total()) : 0;
  status_.shadows = static_cast<int64_t>(order_count_);
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.refused = static_cast<int64_t>(order_latch_.refused);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = clock_offset_ms();
  status_.reconnects = static_cast<int64_t>(md_reconnects_);
  status_.replay_runs = static_cast<int64_t>(replay_.runs());
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

// Up to 100 attempts, with a growing pause after each failed one: an attempt that finds
// the writer mid-copy costs nothing, so without it a busy writer would hand out a torn
// block. After the last attempt: its copy (possibly torn), or zeros.
VenueStatus BinanceVenue::read_status() const noexcept {
  VenueStatus out;
  for (int i = 0; i < kStatusReadAttempts; ++i) {
    if (status_block_.try_read(out, 1)) break;
    // The pauses double from 1 to 64 and stay there: 63 over the first six failures and 64 for
    // each of the other 94, so 6079 at most in one call.
    for (int p = 0; p < (1 << (i < 6 ? i : 6)); ++p) __builtin_ia32_pause();
  }
  return out;
}

// Tells what the settings allow, not how the links are doing: ready is 1 even while the venue is
// disconnected.
VenueReadiness BinanceVenue::readiness() const noexcept {
  VenueReadiness r;
  r.amends = config_.supports_replace != 0 ? 1 : 0;
  r.ready = 1;
  r.ws_orders = config_.order_api == kOrderApiWs ? 1 : 0;
  r.private_stream = config_.user_stream != kUserStreamNone ? 1 : 0;
  r.transfers = transfers_possible() ? 1 : 0;
  return r;
}

}  // namespace quovix::venues::binance
