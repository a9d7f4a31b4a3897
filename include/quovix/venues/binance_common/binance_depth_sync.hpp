#pragma once
// Binance depth synchronisation: a depth stream's diffs become a correct book only when
// they are anchored on a REST snapshot and each one continues its predecessor. One
// DepthEntry per subscribed instrument buffers the diffs that arrive before the snapshot,
// applies the snapshot and the buffered diffs that continue it, checks every later diff,
// and on a gap, a full buffer, a stale snapshot or an explicit request tells the engine
// the book is resyncing (link-state event, state 4, with the reason) and asks for a new
// snapshot, at most one in flight and one per minimum interval.
//
// Everything runs on the venue's network thread. Applying a diff allocates nothing, takes
// no lock and throws nothing: the buffer (8 MiB, 4,096 events) exists from the entry's
// construction on, and replay publishes straight from it. Times are monotonic ns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/core/buffer.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"
#include "quovix/venues/book_sync.hpp"

namespace quovix::venues::binance {

// 1 sequence gap, 2 buffer overflow, 3 snapshot too old, 4 explicit.
using ResyncReason = ::quovix::venues::ResyncReason;

// The name the resync line prints; anything outside 2..4 prints "sequence gap".
std::string_view depth_reason_name(ResyncReason reason) noexcept;

// How a venue's snapshot anchors its buffered diffs. L is the snapshot's lastUpdateId
// (while skipping and choosing the first kept diff) or the last applied u (continuation).
struct SpotDepthRules {
  static bool skipped(uint64_t u, uint64_t l) noexcept { return u <= l; }
  static bool first_kept(uint64_t first, uint64_t u, uint64_t l) noexcept {
    return first <= l + 1 && l + 1 <= u;
  }
  static bool continues(const BookEvent& e, uint64_t l) noexcept {
    return e.first_update_id == l + 1;
  }
};

struct UsdmDepthRules {
  static bool skipped(uint64_t u, uint64_t l) noexcept { return u < l; }
  static bool first_kept(uint64_t first, uint64_t u, uint64_t l) noexcept {
    return first <= l && l <= u;
  }
  static bool continues(const BookEvent& e, uint64_t l) noexcept {
    return e.prev_update_id == l;
  }
};

enum class DepthState : uint8_t { Idle = 0, Buffering = 1, Synced = 2, InResync = 3 };

inline constexpr int64_t kDepthMinSnapshotIntervalNs = 2'000'000'000;
inline constexpr int64_t kDepthOpenDeferNs = 500'000'000;
inline constexpr std::size_t kDepthBufferBytes = std::size_t{8} << 20;
inline constexpr uint32_t kDepthBufferEvents = 4096;

// One book's bookkeeping around its synchroniser: identity, ring, snapshot request state.
struct DepthEntryState {
  // Asks the venue for a snapshot of the instrument (BinanceVenue::request_snapshot).
  using SnapshotFn = void (*)(void* context, uint32_t instrument);

  uint32_t instrument = 0;
  uint8_t venue = 255;
  RingWriter* ring = nullptr;
  SnapshotFn snapshot_fn = nullptr;
  void* snapshot_context = nullptr;
  int64_t min_interval = kDepthMinSnapshotIntervalNs;
  int64_t now = 0;           // latest frame, tick or operation that touched the entry
  int64_t resync_start = 0;  // start of the current run of resyncs; 0 none
  int64_t open_time = 0;     // the market-data session last opened
  const BookEvent* current_event = nullptr;  // for the resync line
  uint64_t snapshot_id = 0;                  // lastUpdateId being applied, for the resync line
  std::string venue_name;
  std::string symbol;  // as configured
  int64_t last_request = 0;
  uint64_t snapshot_requests = 0;
  uint64_t throttled = 0;
  bool wanted = false;
  bool in_flight = false;
  bool requesting = false;  // inside the snapshot callback
  bool apply_failed = false;
  bool deferred = false;  // the first request after an open waits kDepthOpenDeferNs
  bool rate_held = false;  // the local limiter refused the last request (said once)

  // Requests a snapshot when one is wanted, none is outstanding, the open delay is over
  // and the minimum interval has passed since the previous request.
  void request_snapshot_if_due(int64_t t) noexcept {
    if (wanted && !in_flight && !requesting) request_snapshot_step(t);
  }

 private:
  void request_snapshot_step(int64_t t) noexcept;
};

// The sequence state and diff buffer of one book. The owner outlives it.
template <class Rules>
class DepthSync {
 public:
  // Throws std::bad_alloc when the buffer cannot be had.
  explicit DepthSync(DepthEntryState& owner);
  ~DepthSync();
  DepthSync(const DepthSync&) = delete;
  DepthSync& operator=(const DepthSync&) = delete;

  // Copies the event whole behind the others; false when 4,096 are held or it does not fit.
  bool buffer_update(const BookEvent& e) noexcept;
  // Publishes the snapshot and the buffered diffs that continue it (nothing when Idle).
  void apply_snapshot(const BookEvent& snapshot) noexcept;
  // Resyncs, then buffers from scratch with a snapshot wanted.
  void start_resync(ResyncReason reason) noexcept;
  // Logs the resync, starts the run's clock and publishes the link-state event.
  void resync(ResyncReason reason) noexcept;
  // The "synced again" line once per run of resyncs; ends the run.
  void log_synced_again() noexcept;
  // A diff that arrives while Synced: applied, dropped as stale, or a gap.
  void apply_live(const BookEvent& e) noexcept;
  // Publishes e and makes it the last applied; a full ring marks the apply failed.
  bool publish(const BookEvent& e, uint64_t last) noexcept;
  // Empties the buffer.
  void clear() noexcept {
    used_ = 0;
    count_ = 0;
  }

  DepthState state() const noexcept { return state_; }
  void set_state(DepthState s) noexcept { state_ = s; }
  bool first_after_snapshot() const noexcept { return first_after_snapshot_; }
  // Synced and past the first diff after the snapshot, tested as one value (the two
  // adjacent bytes load as one).
  bool steady() const noexcept {
    const unsigned both = static_cast<unsigned>(state_) |
                          static_cast<unsigned>(first_after_snapshot_) << 8;
    return both == static_cast<unsigned>(DepthState::Synced);
  }
  void set_first_after_snapshot(bool v) noexcept { first_after_snapshot_ = v; }
  uint64_t last_applied() const noexcept { return last_applied_; }
  void set_last_applied(uint64_t l) noexcept { last_applied_ = l; }
  uint32_t resync_count() const noexcept { return resync_count_; }
  void count_resync() noexcept { ++resync_count_; }
  uint64_t buffered() const noexcept { return count_; }
  uint64_t buffered_bytes() const noexcept { return used_; }
  const BookEvent& buffered_event(uint64_t i) const noexcept {
    return *reinterpret_cast<const BookEvent*>(buffer_ + offsets_[i]);
  }

 private:
  // Moves the buffered events from index first on to the front.
  void drop_front(uint64_t first) noexcept;

  DepthEntryState* owner_;
  DepthState state_ = DepthState::Idle;
  bool first_after_snapshot_ = false;
  uint64_t last_applied_ = 0;
  uint32_t resync_count_ = 0;
  uint8_t* buffer_ = nullptr;
  std::size_t mapped_ = 0;
  uint32_t* offsets_ = nullptr;
  uint64_t used_ = 0;
  uint64_t count_ = 0;
};

extern template class DepthSync<SpotDepthRules>;
extern template class DepthSync<UsdmDepthRules>;

// One book: its bookkeeping and its synchroniser under the venue's rules.
template <class Rules>
struct DepthEntry : DepthEntryState {
  DepthEntry() : sync(*this) {}
  DepthEntry(const DepthEntry&) = delete;
  DepthEntry& operator=(const DepthEntry&) = delete;

  // A decoded depth event of the stream (diff, or a snapshot when its flags carry 4),
  // received at now. False when an event could not be published (the book resynced).
  bool apply_depth(const BookEvent& e, int64_t t) noexcept {
    now = t;
    // The common case inline: a synced book's next diff, one test and one push. The general
    // path would do the same and nothing more for it. The test is evaluated whole (no short
    // circuit): one branch instead of six.
    const unsigned plain = unsigned{sync.steady()} &
                           unsigned{Rules::continues(e, sync.last_applied())} &
                           unsigned{(e.header.flags & kBookFlagSnapshot) == 0} &
                           unsigned{resync_start == 0} & unsigned{!wanted} &
                           unsigned{ring != nullptr};
    if (plain) [[likely]] {
      deferred = false;
      apply_failed = false;
      sync.set_last_applied(e.last_update_id);
      if (ring->push(&e)) [[likely]] return true;
      apply_failed = true;
      return apply_depth_general(e, now, true);
    }
    apply_failed = false;
    return apply_depth_general(e, t, false);
  }
  // A parsed REST snapshot (flag 4, U = u = lastUpdateId) received at now.
  bool apply_rest_snapshot(const BookEvent& snapshot, int64_t now) noexcept;
  // A market-data session opened: Buffering from scratch, the first request deferred.
  void session_opened(int64_t now) noexcept;
  // The market-data link turned Stale, or the venue resyncs every book: reason 4.
  void resync_explicit(int64_t now) noexcept;
  // The market-data link was lost: the pending request is forgotten, the state kept.
  void link_lost() noexcept;
  // The venue's tick.
  void on_tick(int64_t now) noexcept;
  // A snapshot could not be had: wanted again, retried by a later event or tick.
  void snapshot_failed(int64_t now) noexcept;

 private:
  [[gnu::noinline]] bool apply_depth_general(const BookEvent& e, int64_t now,
                                            bool push_failed) noexcept;

 public:

  DepthSync<Rules> sync;
};

extern template struct DepthEntry<SpotDepthRules>;
extern template struct DepthEntry<UsdmDepthRules>;

using SpotDepthEntry = DepthEntry<SpotDepthRules>;

// What DepthSnapshotReader::read found.
enum class SnapshotParse : uint8_t { Ok = 0, Malformed = 1, TooManyLevels = 2 };

// Reads GET /api/v3/depth bodies: its own padded copy of the body, parser, level scratch
// and event buffer, all made by the constructor so a reply allocates nothing.
class DepthSnapshotReader {
 public:
  DepthSnapshotReader();
  ~DepthSnapshotReader();
  DepthSnapshotReader(const DepthSnapshotReader&) = delete;
  DepthSnapshotReader& operator=(const DepthSnapshotReader&) = delete;

  // The body into a book snapshot event (type 2, flag 4, update ids = lastUpdateId, the
  // given wall time and TSC) in event(). Keys in any order; each side keeps the 1,024
  // levels nearest the touch (cut set when one was cut), more than 16,384 refuse it. An
  // integer "T" (USD-M's, ms) becomes the exchange time; without one it stays 0.
  SnapshotParse read(std::string_view body, uint32_t instrument, uint8_t venue, int64_t wall_ns,
                     uint64_t tsc, bool& cut) noexcept;
  const BookEvent& event() const noexcept { return *reinterpret_cast<const BookEvent*>(event_); }
  BookEvent& event() noexcept { return *reinterpret_cast<BookEvent*>(event_); }

 private:
  std::unique_ptr<simdjson::ondemand::parser> json_;
  std::unique_ptr<SmallVector> overflow_;
  std::unique_ptr<BookLevel[]> sides_;  // 2 x kMaxLevelsPerSide
  uint8_t* input_ = nullptr;            // the body and the parser's padding
  std::size_t input_mapped_ = 0;
  uint8_t* event_ = nullptr;  // kMdOutputBytes
  std::size_t event_mapped_ = 0;
};

// Largest snapshot body read; the REST channel's receive buffer bounds any body anyway.
inline constexpr std::size_t kDepthSnapshotBodyBytes = std::size_t{1} << 20;

// The request weight of GET /api/v3/depth at a depth limit: 5, 25, 50 or 250.
constexpr uint32_t depth_request_weight(int32_t limit) noexcept {
  return limit <= 100 ? 5 : limit <= 500 ? 25 : limit <= 1000 ? 50 : 250;
}

// The error policy's class of a snapshot reply status outside 2xx: 7 for 401 and 403,
// 4 for 409, 6 for 418, 2 for 429, 1 for any other of 500 or more, else 0.
constexpr uint8_t depth_error_class(int32_t status) noexcept {
  return status == 401 || status == 403 ? 7
         : status == 409                ? 4
         : status == 418                ? 6
         : status == 429                ? 2
         : status >= 500                ? 1
                                        : 0;
}

}  // namespace quovix::venues::binance
