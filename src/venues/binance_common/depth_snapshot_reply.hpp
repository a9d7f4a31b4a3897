#pragma once
// The venue side of a Binance REST depth snapshot, shared by the Spot and USD-M venues:
// the request's admission and booking, and its reply (the error policy and WARN line of a
// failure, the body read into the book). Venue thread; nothing here throws.

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "quovix/core/clock.hpp"
#include "quovix/core/saturating.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/binance_common/binance_depth_sync.hpp"
#include "quovix/venues/binance_common/md_feed.hpp"
#include "quovix/venues/orders/shared_rate.hpp"

namespace quovix::venues::binance {

inline constexpr std::size_t kDepthErrorBodyChars = 120;

// Admits a snapshot request of weight within share of the request-weight window (half by
// default, as a background request), queues it with send() (true when queued; a throw
// counts as not queued) and books the weight. False when it was not sent: the caller marks
// the snapshot failed. The first refusal of a run of refusals is logged at INFO.
template <class Send>
bool send_depth_snapshot(DepthEntryState& e, SharedRate& rate, uint32_t weight,
                         std::string_view venue_name, int64_t now, Send&& send,
                         double share = 0.5) noexcept {
  const RateAdmission admission = rate.admit(weight, now, false, share);
  if (admission.status != 0) {
    // Without this line a book stays unsynced with only a counter moving; the retries of
    // one refusal say nothing more.
    if (!e.rate_held) {
      e.rate_held = true;
      if (admission.status == 1) {
        QUOVIX_LOG_INFO("{}: depth snapshot for {} held back by the local rate limiter: paused "
                        "after the venue throttled the account; retrying",
                        venue_name, std::string_view(e.symbol));
      } else {
        QUOVIX_LOG_INFO("{}: depth snapshot for {} held back by the local rate limiter: "
                        "REQUEST_WEIGHT, weight {} within {} the limit; retrying",
                        venue_name, std::string_view(e.symbol), weight,
                        share < 1.0 ? "half" : "all of");
      }
    }
    return false;
  }
  e.rate_held = false;
  bool queued = false;
  try {
    queued = send();
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: a failure like any refusal
  }
  if (queued) rate.record(weight, now, false);
  return queued;
}

// A snapshot reply that failed in transport or with a status outside 2xx: an HTTP status
// goes to on_error(class, status, body head, Retry-After in ms or -1000) with the class
// that cls_of gives it; then the WARN line. The caller marks the snapshot failed.
template <class OnError>
void depth_snapshot_reply_failed(std::string_view venue_name, std::string_view symbol,
                                 const net::HttpResponse& r, uint8_t (*cls_of)(int32_t) noexcept,
                                 OnError&& on_error) noexcept {
  if (r.error == net::NetError::none) {
    const int64_t retry_ms = saturating_mul(r.header_int("Retry-After"), 1000);
    on_error(cls_of(r.status), r.status, r.body.substr(0, kDepthErrorBodyChars), retry_ms);
  }
  QUOVIX_LOG_WARN("{}: depth snapshot for {} failed: status={} err={}", venue_name, symbol,
                  r.status, net::net_error_name(r.error));
}

// A 2xx snapshot body into its book (reader made by the first reply; the feed counts
// the snapshot, a malformed or oversized body, and a level cut with its line). False
// when the body could not be used: the caller marks the snapshot failed.
template <class Parser, class Rules>
bool apply_depth_snapshot_body(std::unique_ptr<DepthSnapshotReader>& reader,
                               MdFeedBase<Parser>& feed, DepthEntry<Rules>& e,
                               std::string_view body, int64_t now) noexcept {
  const uint64_t tsc = TscClock::tsc_serialising_source();
  const int64_t wall = wall_clock_ns();
  if (!reader) {
    try {
      reader = std::make_unique<DepthSnapshotReader>();
    } catch (const std::exception&) {
      return false;
    }
  }
  bool cut = false;
  const SnapshotParse parsed = reader->read(body, e.instrument, e.venue, wall, tsc, cut);
  if (parsed != SnapshotParse::Ok) {
    if (parsed == SnapshotParse::TooManyLevels) {
      ++feed.counters.snapshots_too_large;
    } else {
      ++feed.json.stats.malformed;
    }
    return false;
  }
  BookEvent& snap = reader->event();
  snap.decode_ticks = static_cast<uint32_t>(TscClock::tsc_serialising_source() - tsc);
  if (cut) {
    ++feed.json.stats.capped_updates;
    feed.note_level_cap(feed.json.stats.capped_updates);
  }
  ++feed.counters.snapshots;
  (void)e.apply_rest_snapshot(snap, now);
  return true;
}

}  // namespace quovix::venues::binance
