// The venue's side of depth synchronisation: the feed's book entries, the connection and
// tick hooks, GET /api/v3/depth and its reply, and resync_books.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quovix/core/saturating.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance/link_state_report.hpp"
#include "quovix/venues/binance/md_feed_impl.hpp"
#include "quovix/venues/rest_channel.hpp"

namespace quovix::venues::binance {

// The feed's entry is the synchroniser's book.
template <>
struct SpotMdFeed::Entry : SpotDepthEntry {};

namespace {

static_assert(SpotMdFeed::kDepthBufferBytes == kDepthBufferBytes);
static_assert(SpotMdFeed::kDepthOffsetSlots == kDepthBufferEvents);

constexpr uint8_t kDepthLinkLive = 2;
constexpr std::size_t kDepthErrorBodyChars = 120;

constexpr SpotMdFeed::EntryOps kDepthOps{&depth_entry_make<MdParser>, &depth_entry_destroy<MdParser>,
                                         &depth_entry_intake<MdParser>};

uint64_t depth_tsc() noexcept { return TscClock::tsc_serialising_source(); }

}  // namespace

const SpotMdFeed::EntryOps& BinanceVenue::depth_entry_ops() noexcept { return kDepthOps; }

void BinanceVenue::request_snapshot_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<BinanceVenue*>(venue)->request_snapshot(instrument);
}

SpotDepthEntry* BinanceVenue::depth_entry(uint32_t instrument) noexcept {
  SpotMdFeed* feed = md_feed();
  // Entries made by other operations (tests' stand-ins) are not books of this file.
  if (feed == nullptr || feed->ops.make != kDepthOps.make) return nullptr;
  return feed->entry_of(instrument);
}

template <class F>
void BinanceVenue::for_each_depth_entry(F&& f) noexcept {
  SpotMdFeed* feed = md_feed();
  if (feed == nullptr || feed->ops.make != kDepthOps.make) return;
  for (SpotMdFeed::Entry* e : feed->entries) f(static_cast<SpotDepthEntry&>(*e));
}

void BinanceVenue::depth_md_opened(int64_t now) noexcept {
  for_each_depth_entry([now](SpotDepthEntry& e) { e.session_opened(now); });
}

void BinanceVenue::depth_md_stale(int64_t now) noexcept {
  for_each_depth_entry([now](SpotDepthEntry& e) { e.resync_explicit(now); });
}

void BinanceVenue::depth_md_lost() noexcept {
  for_each_depth_entry([](SpotDepthEntry& e) { e.link_lost(); });
}

void BinanceVenue::depth_tick(int64_t now) noexcept {
  for_each_depth_entry([now](SpotDepthEntry& e) { e.on_tick(now); });
}

uint32_t BinanceVenue::depth_synced_count() const noexcept {
  uint32_t n = 0;
  const_cast<BinanceVenue*>(this)->for_each_depth_entry(
      [&n](SpotDepthEntry& e) { n += e.sync.state() == DepthState::Synced ? 1 : 0; });
  return n;
}

uint64_t BinanceVenue::depth_resync_total() const noexcept {
  uint64_t n = 0;
  const_cast<BinanceVenue*>(this)->for_each_depth_entry(
      [&n](SpotDepthEntry& e) { n += e.sync.resync_count(); });
  return n;
}

void BinanceVenue::resync_books() {
  if (md_feed() == nullptr || links_[kRoleMd].link != kDepthLinkLive) return;
  for (const uint32_t id : subscribed_) {
    SpotDepthEntry* e = depth_entry(id);
    if (e == nullptr) continue;
    e->sync.set_state(DepthState::InResync);
    const int64_t now = net::Reactor::monotonic_ns();
    e->now = now;
    e->sync.count_resync();
    e->sync.resync(ResyncReason::Explicit);
    e->sync.set_state(DepthState::Buffering);
    e->sync.set_first_after_snapshot(false);
    e->sync.clear();
    e->wanted = true;
    e->request_snapshot_if_due(now);
  }
}

void BinanceVenue::depth_snapshot_failed(uint32_t instrument, int64_t now) noexcept {
  if (SpotMdFeed* feed = md_feed()) ++feed->counters.snapshot_failures;
  if (SpotDepthEntry* e = depth_entry(instrument)) e->snapshot_failed(now);
}

void BinanceVenue::request_snapshot(uint32_t instrument) noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  SpotDepthEntry* e = depth_entry(instrument);
  RestChannel* rest = snapshot_sender_ ? nullptr : rest_channel();
  const bool road = snapshot_sender_ ? true : rest != nullptr && connected_;
  if (e == nullptr || !road || rest_stopped_) {
    depth_snapshot_failed(instrument, now);
    return;
  }
  const int32_t limit = depth_in_use_;
  const uint32_t weight = depth_request_weight(limit);
  const RateAdmission admission = rate_.admit(weight, now, false, 0.5);
  if (admission.status != 0) {
    // Without this line a book stays unsynced with only a counter moving; the retries of
    // one refusal say nothing more.
    if (!e->rate_held) {
      e->rate_held = true;
      if (admission.status == 1) {
        QUOVIX_LOG_INFO("{}: depth snapshot for {} held back by the local rate limiter: paused "
                        "after the venue throttled the account; retrying",
                        std::string_view(config_.name), std::string_view(e->symbol));
      } else {
        QUOVIX_LOG_INFO("{}: depth snapshot for {} held back by the local rate limiter: "
                        "REQUEST_WEIGHT, weight {} within half the limit; retrying",
                        std::string_view(config_.name), std::string_view(e->symbol), weight);
      }
    }
    depth_snapshot_failed(instrument, now);
    return;
  }
  e->rate_held = false;
  char text[96];
  const auto written = fmt::format_to_n(text, sizeof text, "/api/v3/depth?symbol={}&limit={}",
                                        std::string_view(e->symbol), limit);
  const std::string_view target(text, std::min(written.size, sizeof text));
  bool queued = false;
  try {
    std::weak_ptr<int> alive = alive_;
    RestChannel::Reply reply = [this, alive, instrument](const net::HttpResponse& r) {
      if (alive.expired()) return;
      on_snapshot_reply(instrument, r, net::Reactor::monotonic_ns());
    };
    queued = snapshot_sender_ ? snapshot_sender_(target, std::move(reply))
                              : rest->request("GET", target, std::move(reply));
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: a failure like any refusal
  }
  if (!queued) {
    depth_snapshot_failed(instrument, now);
    return;
  }
  rate_.record(weight, now, false);
}

void BinanceVenue::on_snapshot_reply(uint32_t instrument, const net::HttpResponse& r,
                                     int64_t now) noexcept {
  ++status_.rest_replies;
  read_rate_headers(r);
  const std::string_view symbol =
      depth_entry(instrument) != nullptr ? std::string_view(depth_entry(instrument)->symbol)
                                         : std::string_view();
  if (r.error != net::NetError::none || r.status < 200 || r.status >= 300) {
    ++status_.rest_errors;
    if (r.error == net::NetError::none) {
      const int64_t retry_s = r.header_int("Retry-After");
      const int64_t retry_ms = retry_s >= 0 ? saturating_mul(retry_s, 1000) : -1;
      on_error_reply(depth_error_class(r.status), r.status, r.body.substr(0, kDepthErrorBodyChars),
                     retry_ms);
    }
    QUOVIX_LOG_WARN("{}: depth snapshot for {} failed: status={} err={}",
                    std::string_view(config_.name), symbol, r.status,
                    net::net_error_name(r.error));
    depth_snapshot_failed(instrument, now);
    return;
  }
  SpotDepthEntry* e = depth_entry(instrument);
  SpotMdFeed* feed = md_feed();
  if (e == nullptr || feed == nullptr) return;
  const uint64_t tsc = depth_tsc();
  const int64_t wall = wall_clock_ns();
  if (!snapshot_reader_) {
    try {
      snapshot_reader_ = std::make_unique<DepthSnapshotReader>();
    } catch (const std::exception&) {
      depth_snapshot_failed(instrument, now);
      return;
    }
  }
  bool cut = false;
  const SnapshotParse parsed =
      snapshot_reader_->read(r.body, instrument, e->venue, wall, tsc, cut);
  if (parsed != SnapshotParse::Ok) {
    if (parsed == SnapshotParse::TooManyLevels) {
      ++feed->counters.snapshots_too_large;
    } else {
      ++feed->json.stats.malformed;
    }
    depth_snapshot_failed(instrument, now);
    return;
  }
  BookEvent& snap = snapshot_reader_->event();
  snap.decode_ticks = static_cast<uint32_t>(depth_tsc() - tsc);
  if (cut) {
    ++feed->json.stats.capped_updates;
    feed->note_level_cap(feed->json.stats.capped_updates);
  }
  ++feed->counters.snapshots;
  (void)e->apply_rest_snapshot(snap, now);
}

}  // namespace quovix::venues::binance
