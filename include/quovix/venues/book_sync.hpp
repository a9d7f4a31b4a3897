#pragma once
// The gate between a venue adapter's level-2 book events and the engine, one per book:
// a snapshot restarts the book, a delta passes only while it continues the book's
// update-id chain under the adapter's continuity rule, and anything else resyncs: the
// engine is told the book is resyncing, the adapter is asked to re-subscribe (at most
// once per its minimum interval), deltas are dropped until a fresh snapshot arrives and
// the time spent out of sync is logged once the book is back.
//
// Runs on the venue's thread. Every "now" is the caller's monotonic clock in ns.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues {

enum class ResyncReason : uint8_t {
  None = 0,
  SequenceGap = 1,
  BufferOverflow = 2,
  SnapshotTooOld = 3,
  Explicit = 4,
  VenueReset = 5,
  ChecksumMismatch = 6,
};

// The name as logged; "?" for a value outside the list.
constexpr std::string_view to_string(ResyncReason reason) noexcept {
  switch (reason) {
    case ResyncReason::None:
      return "none";
    case ResyncReason::SequenceGap:
      return "sequence gap";
    case ResyncReason::BufferOverflow:
      return "buffer overflow";
    case ResyncReason::SnapshotTooOld:
      return "snapshot too old";
    case ResyncReason::Explicit:
      return "explicit";
    case ResyncReason::VenueReset:
      return "venue reset";
    case ResyncReason::ChecksumMismatch:
      return "checksum mismatch";
  }
  return "?";
}

// How a venue numbers its deltas; each adapter uses one.
enum class ContinuityRule : uint8_t {
  previous_id,           // P = B continues; anything else is a gap
  previous_id_or_stale,  // P = B continues; an already covered delta (B >= L) is stale
  next_first_id,         // F = B + 1 continues; B >= L is stale
  overlap,               // F <= B < L continues; B >= L is stale
  increasing,            // L > B continues; L <= B is stale; L = 1 is a venue reset
  bracketing,            // F <= B + 1 <= L continues; L <= B is stale; F > B + 1 is a gap
  none,                  // every delta continues
};

enum class DeltaVerdict : uint8_t { Pass = 0, Drop = 1, Gap = 2 };

// A delta with first update id F, last L and previous P against the book's update id B.
constexpr DeltaVerdict judge_delta(ContinuityRule rule, uint64_t b, uint64_t f, uint64_t l,
                                   uint64_t p) noexcept {
  switch (rule) {
    case ContinuityRule::previous_id:
      return p == b ? DeltaVerdict::Pass : DeltaVerdict::Gap;
    case ContinuityRule::previous_id_or_stale:
      if (p == b) return DeltaVerdict::Pass;
      return b >= l ? DeltaVerdict::Drop : DeltaVerdict::Gap;
    case ContinuityRule::next_first_id:
      if (f == b + 1) return DeltaVerdict::Pass;
      return b >= l ? DeltaVerdict::Drop : DeltaVerdict::Gap;
    case ContinuityRule::overlap:
      if (f <= b && b < l) return DeltaVerdict::Pass;
      return b >= l ? DeltaVerdict::Drop : DeltaVerdict::Gap;
    case ContinuityRule::increasing:
      return l > b ? DeltaVerdict::Pass : DeltaVerdict::Drop;
    case ContinuityRule::bracketing:
      // L <= B first, so B + 1 cannot wrap below.
      if (l <= b) return DeltaVerdict::Drop;
      return f <= b + 1 ? DeltaVerdict::Pass : DeltaVerdict::Gap;
    case ContinuityRule::none:
      return DeltaVerdict::Pass;
  }
  return DeltaVerdict::Gap;
}

enum class BookSyncState : uint8_t {
  NotStarted = 0,
  AwaitingSnapshot = 1,
  Synced = 2,
  Resyncing = 3,  // only while resync runs
};

// The link-state event (type 14) that tells the engine one book is resyncing:
//   0   4  length, 128             40  8  wall-clock ns
//   4   1  type, 14                64  1  link state, 4 (Resyncing)
//   5   1  version, 1              65  1  channel, 0 (market data)
//   6   1  venue index             68  4  ResyncReason as an unsigned 32-bit value
//   7   1  flags, 0
//   8   4  instrument index        every other byte zero
struct BookResyncEvent {
  EventHeader header;
  uint8_t reserved0[28];
  int64_t wall_ns;
  uint8_t reserved1[16];
  LinkState state;
  LinkClass channel;
  uint8_t reserved2[2];
  uint32_t reason;
  uint8_t reserved3[56];
};
static_assert(sizeof(BookResyncEvent) == kEventBytes);
static_assert(offsetof(BookResyncEvent, wall_ns) == 40);
static_assert(offsetof(BookResyncEvent, state) == 64);
static_assert(offsetof(BookResyncEvent, channel) == 65);
static_assert(offsetof(BookResyncEvent, reason) == 68);

template <ContinuityRule Rule>
class BookSync {
 public:
  // Re-subscribes the book's channel so that the venue sends a new snapshot.
  using ResubscribeFn = void (*)(void* context, uint32_t instrument);

  static constexpr int64_t kResubscribeAfterNs = 10'000'000'000;

  // Throws std::invalid_argument for a null writer.
  BookSync(uint32_t instrument, uint8_t venue, RingWriter* writer, ResubscribeFn resubscribe,
           void* context, int64_t min_resubscribe_interval_ns)
      : instrument_(instrument),
        venue_(venue),
        writer_(writer),
        resubscribe_(resubscribe),
        context_(context),
        min_resubscribe_interval_(min_resubscribe_interval_ns) {
    if (writer == nullptr) {
      throw std::invalid_argument("BookSync: no event ring writer for instrument " +
                                  std::to_string(instrument));
    }
    copy_text40(venue_name_, "venue");
  }

  // Names for the log lines; longer texts keep their first 40 characters.
  void set_venue_name(std::string_view name) noexcept { copy_text40(venue_name_, name); }
  void set_symbol(std::string_view symbol) noexcept { copy_text40(symbol_, symbol); }

  // The book's market-data channel was (re)opened and subscribed.
  void start(int64_t now) noexcept {
    active_ = 1;
    pending_ = 0;
    out_of_sync_since_ = now;
    state_ = BookSyncState::AwaitingSnapshot;
  }
  // The market-data connection closed or was lost: messages are ignored until start.
  void stop() noexcept {
    active_ = 0;
    pending_ = 0;
  }

  // Every snapshot or delta decoded for this book, before anything of it reaches the
  // engine; the event is pushed onto the engine ring here when it passes.
  void on_book_message(const BookEvent& ev, int64_t now) noexcept {
    if (active_ == 0) return;
    message_ns_ = now;
    message_ = &ev;
    push_failed_ = 0;
    const BookSyncState entry = state_;
    if ((ev.header.flags & kBookFlagSnapshot) != 0) {
      if (entry != BookSyncState::NotStarted) {
        if (!writer_->push(&ev)) push_failed_ = 1;
        update_id_ = ev.last_update_id;
        state_ = BookSyncState::Synced;
        if (push_failed_ != 0) {
          resync(ResyncReason::BufferOverflow);
        } else if (entry != BookSyncState::Synced) {
          out_of_sync_since_ = 0;
          if (resync_start_ != 0) {
            QUOVIX_LOG_INFO("{}: {} book synced again after {} ms ({} re-subscriptions so far)",
                            venue_name_.view(), symbol_.view(), (now - resync_start_) / 1'000'000,
                            resubscriptions_);
            resync_start_ = 0;
          }
        }
      }
    } else if (Rule == ContinuityRule::increasing && ev.last_update_id == 1) {
      resync(ResyncReason::VenueReset);
    } else if (state_ == BookSyncState::Synced) {
      switch (
          judge_delta(Rule, update_id_, ev.first_update_id, ev.last_update_id, ev.prev_update_id)) {
        case DeltaVerdict::Pass:
          update_id_ = ev.last_update_id;
          if (!writer_->push(&ev)) {
            push_failed_ = 1;
            resync(ResyncReason::BufferOverflow);
          }
          break;
        case DeltaVerdict::Drop:
          break;
        case DeltaVerdict::Gap:
          resync(ResyncReason::SequenceGap);
          break;
      }
    }
    if (state_ != BookSyncState::Synced && out_of_sync_since_ == 0) out_of_sync_since_ = now;
    message_ = nullptr;
    request_resubscribe(now);
  }

  // Tells the engine the book is resyncing and asks for a re-subscription; the book then
  // waits for a snapshot.
  void resync(ResyncReason reason) noexcept {
    state_ = BookSyncState::Resyncing;
    ++resyncs_;
    if (message_ != nullptr) {
      QUOVIX_LOG_WARN("{}: {} book resync ({}): book at update {}, next update {} (previous {})",
                      venue_name_.view(), symbol_.view(), to_string(reason), update_id_,
                      message_->last_update_id, message_->prev_update_id);
    } else {
      QUOVIX_LOG_WARN("{}: {} book resync ({})", venue_name_.view(), symbol_.view(),
                      to_string(reason));
    }
    if (resync_start_ == 0) resync_start_ = message_ns_ != 0 ? message_ns_ : 1;
    BookResyncEvent ev{};
    ev.header.length = kEventBytes;
    ev.header.type = EventType::LinkState;
    ev.header.version = kEventVersion;
    ev.header.venue = venue_;
    ev.header.flags = 0;
    ev.header.instrument = instrument_;
    ev.wall_ns = wall_clock_ns();
    ev.state = LinkState::Resyncing;
    ev.channel = LinkClass::MarketData;
    ev.reason = static_cast<uint32_t>(reason);
    (void)writer_->push(&ev);  // a refusal is counted by the writer; the book resyncs anyway
    pending_ = 1;
    state_ = BookSyncState::AwaitingSnapshot;
  }

  // The adapter's own resyncs (explicit, checksum, channel-wide gaps), for active books.
  void force_resync(ResyncReason reason, int64_t now) noexcept {
    message_ns_ = now;
    resync(reason);
    out_of_sync_since_ = now;
    request_resubscribe(now);
  }

  // The adapter's periodic tick: a book that got no snapshot asks again every 10 s.
  void tick(int64_t now) noexcept {
    if (active_ == 0) return;
    if (state_ != BookSyncState::Synced && out_of_sync_since_ != 0 &&
        now - out_of_sync_since_ >= resubscribe_after_) {
      pending_ = 1;
      out_of_sync_since_ = now;
    }
    request_resubscribe(now);
  }

  uint32_t instrument() const noexcept { return instrument_; }
  uint8_t venue() const noexcept { return venue_; }
  BookSyncState state() const noexcept { return state_; }
  bool synced() const noexcept { return state_ == BookSyncState::Synced; }
  uint64_t update_id() const noexcept { return update_id_; }
  uint32_t resyncs() const noexcept { return resyncs_; }
  uint64_t resubscriptions() const noexcept { return resubscriptions_; }
  bool active() const noexcept { return active_ != 0; }
  bool resubscribe_pending() const noexcept { return pending_ != 0; }
  bool push_failed() const noexcept { return push_failed_ != 0; }
  int64_t out_of_sync_since() const noexcept { return out_of_sync_since_; }
  int64_t resync_start() const noexcept { return resync_start_; }
  int64_t last_resubscribe() const noexcept { return last_resubscribe_; }

 private:
  // A pending re-subscription is made once the minimum interval since the last one has
  // passed (the first one at once).
  void request_resubscribe(int64_t now) noexcept {
    if (pending_ == 0) return;
    if (resubscriptions_ != 0 && now - last_resubscribe_ < min_resubscribe_interval_) return;
    pending_ = 0;
    ++resubscriptions_;
    last_resubscribe_ = now;
    if (resubscribe_ != nullptr) resubscribe_(context_, instrument_);
  }

  uint32_t instrument_;
  uint8_t venue_;
  RingWriter* writer_;
  ResubscribeFn resubscribe_;
  void* context_;
  int64_t min_resubscribe_interval_;
  int64_t resubscribe_after_ = kResubscribeAfterNs;
  int64_t last_resubscribe_ = 0;
  int64_t out_of_sync_since_ = 0;
  int64_t message_ns_ = 0;
  int64_t resync_start_ = 0;
  const BookEvent* message_ = nullptr;
  Text40 venue_name_;
  Text40 symbol_;
  uint64_t resubscriptions_ = 0;
  uint8_t active_ = 0;
  uint8_t pending_ = 0;
  uint8_t push_failed_ = 0;
  BookSyncState state_ = BookSyncState::NotStarted;
  uint64_t update_id_ = 0;
  uint32_t resyncs_ = 0;
};

}  // namespace quovix::venues
