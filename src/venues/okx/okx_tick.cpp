// The tick of every second: the venue clock, books that stay unsynchronised ask again
// (their channel, and the REST snapshot once they have waited for it),
// the "ping" keep-alive on every connection, the account's part (replay time-outs,
// cancel-all-after, the position correction), the status block, the recorders, and the
// next tick.

#include <cstring>
#include <string_view>

#include "okx_links.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"

namespace quovix::venues::okx {
namespace {

// The venue clock is measured again once thirty minutes have passed.
constexpr int64_t kTickClockResyncNs = 1'800'000'000'000;
constexpr std::string_view kTickPing = "ping";

}  // namespace

void OkxVenue::send_pings() noexcept {
  if (!links_) return;
  std::memcpy(frame_, kTickPing.data(), kTickPing.size());
  if (links_->md.up()) (void)send_md_text(frame_, kTickPing.size());
  const auto ping = [this](auto& link, uint64_t& failures) {
    const uint64_t before = failures;
    if (link.up()) (void)link.send_text(frame_, kTickPing.size(), failures);
    status_.send_failures += static_cast<int64_t>(failures - before);
  };
  ping(links_->priv, links_->private_send_failures);
  ping(links_->trade, links_->trade_send_failures);
}

void OkxVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (clock_suspect_ != 0 || now - clock_measured_ns_ >= kTickClockResyncNs) request_server_time();
  if (md_ != nullptr) md_->books().tick(now);
  request_book_snapshots(now);
  if (now - last_ping_ns_ >= int64_t{config_.ping_interval_ms} * 1'000'000) {
    last_ping_ns_ = now;
    send_pings();
  }
  if (trades_account()) tick_account(now);
  publish_status();
  flush_recorders();
  arm_tick();
}

}  // namespace quovix::venues::okx
