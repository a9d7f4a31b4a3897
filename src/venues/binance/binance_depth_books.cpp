// The venue's side of depth synchronisation: the feed's book entries, the connection and
// tick hooks, GET /api/v3/depth and its reply, and resync_books.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quovix/core/clock.hpp"
#include "quovix/core/saturating.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/binance_common/depth_snapshot_reply.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/md_feed_impl.hpp"

namespace quovix::venues::binance {

// The feed's entry is the synchroniser's book.
template <>
struct SpotMdFeed::Entry : SpotDepthEntry {};

namespace {

// The feed and the synchroniser each declare these sizes; the build stops if one is changed
// without the other.
static_assert(SpotMdFeed::kDepthBufferBytes == kDepthBufferBytes);
static_assert(SpotMdFeed::kDepthOffsetSlots == kDepthBufferEvents);

constexpr uint8_t kDepthLinkLive = 2;

// Besides holding the three operations, this table marks entries as made here: depth_entry() and
// for_each_depth_entry() compare the feed's make pointer with this one before they treat an entry
// as a SpotDepthEntry.
constexpr SpotMdFeed::EntryOps kDepthOps{&depth_entry_make<MdParser>, &depth_entry_destroy<MdParser>,
                                         &depth_entry_intake<MdParser>};

}  // namespace

const SpotMdFeed::EntryOps& BinanceVenue::depth_entry_ops() noexcept { return kDepthOps; }

// Plain function form of request_snapshot() for callers that hold just a pointer. venue has to be
// the BinanceVenue itself, as the cast checks nothing.
void BinanceVenue::request_snapshot_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<BinanceVenue*>(venue)->request_snapshot(instrument);
}

// Null when there is no feed, when the feed's entries were made by other operations, or when
// entry_of() has none for the instrument. Callers look the entry up again after each wait instead
// of keeping the pointer.
SpotDepthEntry* BinanceVenue::depth_entry(uint32_t instrument) noexcept {
  SpotMdFeed* feed = md_feed();
  // Entries made by other operations (tests' stand-ins) are not books of this file.
  if (feed == nullptr || feed->ops.make != kDepthOps.make) return nullptr;
  return feed->entry_of(instrument);
}

// Does nothing without a feed or with foreign entries, since the cast to SpotDepthEntry would be
// wrong for those. The hooks and totals below therefore need no check of their own.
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
  // for_each_depth_entry() is not const because its callbacks may change entries. This one only
  // reads, as does the one in depth_resync_total(), so casting const away changes nothing.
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
  // Without a live market-data link there are no events to buffer against a new snapshot, so
  // nothing is restarted here.
  if (md_feed() == nullptr || links_[kRoleMd].link != kDepthLinkLive) return;
  for (const uint32_t id : subscribed_) {
    SpotDepthEntry* e = depth_entry(id);
    if (e == nullptr) continue;
    // The restart is spelled out step by step: count and report the resync, return to Buffering,
    // then empty the old buffer. All of it precedes the snapshot request, so events that arrive
    // while the reply is under way are gathered for the new start and not mixed with older ones.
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

// The feed's counter rises even when the instrument has no entry; the entry, if there is one, is
// told so that it can deal with the failure itself.
void BinanceVenue::depth_snapshot_failed(uint32_t instrument, int64_t now) noexcept {
  if (SpotMdFeed* feed = md_feed()) ++feed->counters.snapshot_failures;
  if (SpotDepthEntry* e = depth_entry(instrument)) e->snapshot_failed(now);
}

void BinanceVenue::request_snapshot(uint32_t instrument) noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  SpotDepthEntry* e = depth_entry(instrument);
  // An installed snapshot_sender_ replaces the REST channel completely. In that case neither a
  // channel nor connected_ is asked for, but rest_stopped_ still blocks the request.
  RestChannel* rest = snapshot_sender_ ? nullptr : rest_channel();
  const bool road = snapshot_sender_ ? true : rest != nullptr && connected_;
  if (e == nullptr || !road || rest_stopped_) {
    depth_snapshot_failed(instrument, now);
    return;
  }
  const int32_t limit = depth_in_use_;
  // By the weights given in the depth_limit key's text, a limit of 100 costs 5 and one of 1000
  // costs 50.
  const uint32_t weight = depth_request_weight(limit);
  char text[96];
  const auto written = fmt::format_to_n(text, sizeof text, "/api/v3/depth?symbol={}&limit={}",
                                        std::string_view(e->symbol), limit);
  // format_to_n() reports the full length even when it had to cut, so the view is bounded by the
  // buffer. The fixed text takes 28 characters and a limit up to 4, which leaves 64 of the 96 for
  // the symbol.
  const std::string_view target(text, std::min(written.size, sizeof text));
  // The lambda captures by reference and does the actual sending. The reply handler inside it
  // outlives this call, so it holds copies, and the instrument's number instead of e.
  const bool sent = send_depth_snapshot(*e, rate_, weight, config_.name, now, [&] {
    std::weak_ptr<int> alive = alive_;
    auto reply = [this, alive, instrument](const net::HttpResponse& r) {
      if (alive.expired()) return;
      on_snapshot_reply(instrument, r, net::Reactor::monotonic_ns());
    };
    return snapshot_sender_ ? snapshot_sender_(target, std::move(reply))
                            : rest->request("GET", target, std::move(reply));
  });
  // A request that did not go out is handled like a failed reply, so the entry is not left waiting
  // for an answer that cannot come.
  if (!sent) depth_snapshot_failed(instrument, now);
}

void BinanceVenue::on_snapshot_reply(uint32_t instrument, const net::HttpResponse& r,
                                     int64_t now) noexcept {
  ++status_.rest_replies;
  read_rate_headers(r);
  // Serves the failure report below; it stays empty when the entry no longer exists.
  const std::string_view symbol =
      depth_entry(instrument) != nullptr ? std::string_view(depth_entry(instrument)->symbol)
                                         : std::string_view();
  if (r.error != net::NetError::none || r.status < 200 || r.status >= 300) {
    ++status_.rest_errors;
    depth_snapshot_reply_failed(config_.name, symbol, r, &depth_error_class,
                                [this](uint8_t cls, int32_t code, std::string_view msg,
                                       int64_t retry_ms) {
                                  on_error_reply(cls, code, msg, retry_ms);
                                });
    depth_snapshot_failed(instrument, now);
    return;
  }
  SpotDepthEntry* e = depth_entry(instrument);
  SpotMdFeed* feed = md_feed();
  // The feed or the entry can be gone by the time the reply is in. The body is then dropped and no
  // snapshot failure is counted.
  if (e == nullptr || feed == nullptr) return;
  // A good status with a body that cannot be applied counts as a snapshot failure, but not as a
  // REST error.
  if (!apply_depth_snapshot_body(snapshot_reader_, *feed, *e, r.body, now)) {
    depth_snapshot_failed(instrument, now);
  }
}

}  // namespace quovix::venues::binance
