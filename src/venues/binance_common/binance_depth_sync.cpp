// Depth synchronisation of the Binance books: the synchroniser template, the per-book
// intake and the snapshot reader.

#include "quovix/venues/binance_common/binance_depth_sync.hpp"

#include <cstring>
#include <new>

#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues::binance {

// The default covers SequenceGap and any value without a case of its own.
std::string_view depth_reason_name(ResyncReason reason) noexcept {
  switch (reason) {
    case ResyncReason::BufferOverflow:
      return "buffer overflow";
    case ResyncReason::SnapshotTooOld:
      return "snapshot too old";
    case ResyncReason::Explicit:
      return "explicit";
    default:
      return "sequence gap";
  }
}

// Sends a snapshot request unless the opening wait or the minimum interval holds it back. In both
// cases wanted is left untouched, so a later tick or event can try again.
void DepthEntryState::request_snapshot_step(int64_t t) noexcept {
  if (deferred) {
    if (t - open_time < kDepthOpenDeferNs) return;
    deferred = false;
  }
  // The request count, not the time, says whether there was a previous request: a clock
  // reading of 0 is a valid time.
  if (snapshot_requests != 0 && t - last_request < min_interval) {
    ++throttled;
    return;
  }
  // All bookkeeping is done before the callback, because the callback may report a failure at once
  // through snapshot_failed, and flags written afterwards would overwrite its result. requesting
  // is true only while the callback runs.
  last_request = t;
  ++snapshot_requests;
  wanted = false;
  in_flight = true;
  requesting = true;
  if (snapshot_fn != nullptr) snapshot_fn(snapshot_context, instrument);
  requesting = false;
}

// ---- DepthSync ----

template <class Rules>
DepthSync<Rules>::DepthSync(DepthEntryState& owner) : owner_(&owner) {
  // Faulted in now, so buffering never takes a page fault; the offsets stay off the
  // event area, which is then exactly four huge pages.
  buffer_ = static_cast<uint8_t*>(alloc_buffer(kDepthBufferBytes, mapped_));
  // A constructor that throws gets no destructor call, so the event buffer has to be released
  // here.
  try {
    offsets_ = new uint32_t[kDepthBufferEvents]();
  } catch (...) {
    free_buffer(buffer_, mapped_);
    throw;
  }
}

template <class Rules>
DepthSync<Rules>::~DepthSync() {
  delete[] offsets_;
  free_buffer(buffer_, mapped_);
}

template <class Rules>
bool DepthSync<Rules>::buffer_update(const BookEvent& e) noexcept {
  const uint32_t length = e.header.length;
  // A refused event leaves the buffer as it was, and the caller decides on the resync. Events are
  // packed by their real length: lengths 200 and 300 give offsets 0 and 200 and a used size of
  // 500.
  if (count_ >= kDepthBufferEvents || used_ + length > kDepthBufferBytes) return false;
  std::memcpy(buffer_ + used_, &e, length);
  offsets_[count_] = static_cast<uint32_t>(used_);
  used_ += length;
  ++count_;
  return true;
}

template <class Rules>
bool DepthSync<Rules>::publish(const BookEvent& e, uint64_t last) noexcept {
  // Advances even if the push fails. That does no harm, since the owner then resyncs and the next
  // accepted snapshot sets the id anew.
  last_applied_ = last;
  // A missing ring counts as a failed push. The flag tells the owning entry to start the resync
  // once the current call returns.
  if (owner_->ring == nullptr || !owner_->ring->push(&e)) {
    owner_->apply_failed = true;
    return false;
  }
  return true;
}

template <class Rules>
void DepthSync<Rules>::drop_front(uint64_t first) noexcept {
  if (first == 0) return;
  if (first >= count_) {
    clear();
    return;
  }
  // Moves the remaining events to the start and rebases their offsets. With offsets 0, 200, 500
  // and 900 bytes used, dropping one event leaves offsets 0, 300 and 700 bytes.
  const uint32_t base = offsets_[first];
  const uint64_t rest = count_ - first;
  // Source and target can overlap, which memcpy does not allow.
  std::memmove(buffer_, buffer_ + base, used_ - base);
  for (uint64_t i = 0; i < rest; ++i) offsets_[i] = offsets_[first + i] - base;
  used_ -= base;
  count_ = rest;
}

template <class Rules>
void DepthSync<Rules>::apply_snapshot(const BookEvent& snapshot) noexcept {
  // Anchors the book on a snapshot: skips buffered events it already contains, checks that the
  // next one connects, then publishes the snapshot followed by the rest in order. An idle book
  // ignores snapshots.
  if (state_ == DepthState::Idle) return;
  const uint64_t l = snapshot.last_update_id;
  uint64_t i = 0;
  while (i < count_ && Rules::skipped(buffered_event(i).last_update_id, l)) ++i;
  if (i < count_) {
    const BookEvent& k = buffered_event(i);
    // With a snapshot at 100 and a first remaining event of 105 to 110, updates 101 to 104 are in
    // neither, so nothing may be published.
    if (!Rules::first_kept(k.first_update_id, k.last_update_id, l)) {
      ++resync_count_;
      resync(ResyncReason::SnapshotTooOld);
      // The events not yet covered stay buffered, since a newer snapshot may still connect to
      // them; start_resync would throw them away.
      drop_front(i);
      owner_->wanted = true;
      return;
    }
  }
  state_ = DepthState::Synced;
  if (!publish(snapshot, l)) {
    // The engine's book misses its anchor: publishing diffs on top would only mislead it.
    clear();
    // The state is still Synced here; the owner sees apply_failed and moves the book back to
    // Buffering.
    return;
  }
  if (i == count_) {
    // The next live event need not start right after the snapshot: 98 to 103 is a valid follower
    // of 100. The flag makes apply_live use the first_kept test for it.
    first_after_snapshot_ = true;
    clear();
    return;
  }
  // Already accepted by first_kept, so it is not put to the stricter continues test, which it
  // could fail by overlapping the snapshot.
  if (!publish(buffered_event(i), buffered_event(i).last_update_id)) {
    clear();
    return;
  }
  for (++i; i < count_; ++i) {
    const BookEvent& n = buffered_event(i);
    if (!Rules::continues(n, last_applied_)) {
      // A gap inside the buffer: the snapshot and the events before the gap are already out. The
      // event after the gap becomes the first one buffered for the next snapshot.
      drop_front(i);
      ++resync_count_;
      state_ = DepthState::InResync;
      resync(ResyncReason::SequenceGap);
      state_ = DepthState::Buffering;
      first_after_snapshot_ = false;
      owner_->wanted = true;
      return;
    }
    if (!publish(n, n.last_update_id)) break;
  }
  first_after_snapshot_ = false;
  clear();
}

template <class Rules>
void DepthSync<Rules>::start_resync(ResyncReason reason) noexcept {
  // Gives up the book and gathers diffs afresh. InResync lasts only for the notification;
  // afterwards the state is Buffering with an empty buffer. This only marks a snapshot as wanted,
  // so the entry must follow with request_snapshot_if_due.
  ++resync_count_;
  state_ = DepthState::InResync;
  resync(reason);
  state_ = DepthState::Buffering;
  first_after_snapshot_ = false;
  clear();
  owner_->wanted = true;
}

template <class Rules>
void DepthSync<Rules>::resync(ResyncReason reason) noexcept {
  const DepthEntryState& o = *owner_;
  if (QUOVIX_LOG_ENABLED(LogLevel::WARN)) {
    const std::string_view name = depth_reason_name(reason);
    // Logs the diff being handled if there is one, otherwise the REST snapshot being applied,
    // otherwise just the reason. A snapshot_id of 0 means none.
    if (o.current_event != nullptr) {
      QUOVIX_LOG_WARN("{}: {} book resync ({}): book at update {}, next update U={} u={} pu={}",
                      std::string_view(o.venue_name), std::string_view(o.symbol), name,
                      last_applied_, o.current_event->first_update_id,
                      o.current_event->last_update_id, o.current_event->prev_update_id);
    } else if (o.snapshot_id != 0) {
      QUOVIX_LOG_WARN("{}: {} book resync ({}): snapshot lastUpdateId={}",
                      std::string_view(o.venue_name), std::string_view(o.symbol), name,
                      o.snapshot_id);
    } else {
      QUOVIX_LOG_WARN("{}: {} book resync ({})", std::string_view(o.venue_name),
                      std::string_view(o.symbol), name);
    }
  }
  // Zero means that no resync is running, so a clock reading of 0 is stored as 1. Later resyncs
  // keep the first start: lost at 5 s, lost again at 8 s and synced at 9 s is logged as 4000 ms.
  if (owner_->resync_start == 0) owner_->resync_start = o.now != 0 ? o.now : 1;
  if (o.ring == nullptr) return;
  BookResyncEvent ev{};
  ev.header.length = kEventBytes;
  ev.header.type = EventType::LinkState;
  ev.header.version = kEventVersion;
  ev.header.venue = o.venue;
  ev.header.instrument = o.instrument;
  ev.wall_ns = wall_clock_ns();
  ev.state = LinkState::Resyncing;
  ev.channel = LinkClass::MarketData;
  ev.reason = static_cast<uint32_t>(reason);
  (void)o.ring->push(&ev);  // a full ring loses it; the book is Buffering regardless
}

template <class Rules>
void DepthSync<Rules>::log_synced_again() noexcept {
  const DepthEntryState& o = *owner_;
  QUOVIX_LOG_INFO("{}: {} book synced again after {} ms ({} snapshot requests so far)",
                  std::string_view(o.venue_name), std::string_view(o.symbol),
                  (o.now - o.resync_start) / 1'000'000, o.snapshot_requests);
  // Ends the outage; otherwise each further event on the synced book would log it again.
  owner_->resync_start = 0;
}

template <class Rules>
void DepthSync<Rules>::apply_live(const BookEvent& e) noexcept {
  // Publishes, skips or declares a gap for one event on a synced book. A failed publish is not
  // handled here but left to the owner through apply_failed.
  const uint64_t l = last_applied_;
  bool gap = false;
  if (first_after_snapshot_) {
    // The flag stays set, because the event that connects to the snapshot is still to come.
    if (Rules::skipped(e.last_update_id, l)) return;  // already in the snapshot
    if (Rules::first_kept(e.first_update_id, e.last_update_id, l)) {
      first_after_snapshot_ = false;
      (void)publish(e, e.last_update_id);
      return;
    }
    gap = true;
  } else if (Rules::continues(e, l)) {
    (void)publish(e, e.last_update_id);
    return;
  } else {
    // Tested only after continues has failed, so an old or repeated event does not cause a resync.
    if (Rules::skipped(e.last_update_id, l)) return;  // stale
    gap = true;
  }
  if (gap) {
    start_resync(ResyncReason::SequenceGap);
    // start_resync has emptied the buffer, so the event that revealed the gap becomes its first
    // entry. A refusal now means that this single event does not fit.
    if (!buffer_update(e)) start_resync(ResyncReason::BufferOverflow);
  }
}

// The member definitions live in this source file, so other sources can link only against the rule
// sets instantiated here.
template class DepthSync<SpotDepthRules>;
template class DepthSync<UsdmDepthRules>;

// ---- DepthEntry ----

template <class Rules>
bool DepthEntry<Rules>::apply_depth_general(const BookEvent& e, int64_t t,
                                            bool push_failed) noexcept {
  if (push_failed) {
    // The fast path's push failed: the book resyncs as after any failed publish.
    current_event = &e;
    sync.start_resync(ResyncReason::Explicit);
    current_event = nullptr;
    request_snapshot_if_due(t);
    return false;
  }
  // Kept for the log line of a resync and cleared before returning, since the event belongs to the
  // caller. now and apply_failed are read as they stand, so the caller must have set both for this
  // event.
  current_event = &e;
  if ((e.header.flags & kBookFlagSnapshot) != 0) {
    sync.apply_snapshot(e);
  } else {
    switch (sync.state()) {
      case DepthState::Buffering:
        // On overflow the whole buffer goes, this event included, and gathering restarts with the
        // next one.
        if (!sync.buffer_update(e)) sync.start_resync(ResyncReason::BufferOverflow);
        break;
      case DepthState::Synced:
        sync.apply_live(e);
        break;
      case DepthState::Idle:
      case DepthState::InResync:
        break;
    }
  }
  // The first event ends the opening wait early: diffs are arriving, so a snapshot taken now can
  // connect to them.
  deferred = false;
  const bool failed = apply_failed;
  if (failed) sync.start_resync(ResyncReason::Explicit);
  current_event = nullptr;
  // Checked after the failure branch, which leaves the book in Buffering, so a failed publish is
  // never logged as a recovery.
  if (resync_start != 0 && sync.state() == DepthState::Synced) sync.log_synced_again();
  request_snapshot_if_due(t);
  return !failed;
}

template <class Rules>
bool DepthEntry<Rules>::apply_rest_snapshot(const BookEvent& snapshot, int64_t t) noexcept {
  apply_failed = false;
  now = t;
  // Cleared before the snapshot is applied, because applying it may set wanted again if it does
  // not connect.
  wanted = false;
  in_flight = false;
  snapshot_id = snapshot.last_update_id;
  sync.apply_snapshot(snapshot);
  const bool failed = apply_failed;
  if (failed) sync.start_resync(ResyncReason::Explicit);
  // Reset only now, so that a resync started just above can still name the snapshot in its log
  // line.
  snapshot_id = 0;
  if (resync_start != 0 && sync.state() == DepthState::Synced) sync.log_synced_again();
  request_snapshot_if_due(t);
  return !failed;
}

template <class Rules>
void DepthEntry<Rules>::session_opened(int64_t t) noexcept {
  sync.set_state(DepthState::Buffering);
  sync.set_first_after_snapshot(false);
  now = t;
  open_time = t;
  // Holds the first request back until an event arrives or the opening wait has passed. The
  // request count and last request time survive a reconnect, so the minimum interval also spans
  // sessions.
  deferred = true;
  sync.clear();
  wanted = true;
  request_snapshot_if_due(t);
}

template <class Rules>
void DepthEntry<Rules>::resync_explicit(int64_t t) noexcept {
  now = t;
  sync.start_resync(ResyncReason::Explicit);
  request_snapshot_if_due(t);
}

template <class Rules>
void DepthEntry<Rules>::link_lost() noexcept {
  // Drops only the request flags, so that no request is made for a dead link. Buffer and book
  // state stay as they are until session_opened resets them.
  wanted = false;
  in_flight = false;
  deferred = false;
}

template <class Rules>
void DepthEntry<Rules>::on_tick(int64_t t) noexcept {
  // Lets a deferred or throttled request go out even when no depth event arrives.
  now = t;
  request_snapshot_if_due(t);
}

template <class Rules>
void DepthEntry<Rules>::snapshot_failed(int64_t t) noexcept {
  now = t;
  // The last request time stays that of the failed attempt, so repeated failures are still spaced
  // by min_interval.
  wanted = true;
  in_flight = false;
  request_snapshot_if_due(t);
}

template struct DepthEntry<SpotDepthRules>;
template struct DepthEntry<UsdmDepthRules>;

// ---- DepthSnapshotReader ----

DepthSnapshotReader::DepthSnapshotReader()
    : json_(std::make_unique<simdjson::ondemand::parser>(kDepthSnapshotBodyBytes)),
      overflow_(std::make_unique<SmallVector>()),
      sides_(std::make_unique<BookLevel[]>(2 * kMaxLevelsPerSide)) {
  // Reserves the parser's memory now for the largest body that read accepts.
  if (json_->allocate(kDepthSnapshotBodyBytes) != simdjson::SUCCESS) throw std::bad_alloc();
  input_ = static_cast<uint8_t*>(
      alloc_buffer(kDepthSnapshotBodyBytes + simdjson::SIMDJSON_PADDING, input_mapped_));
  try {
    event_ = static_cast<uint8_t*>(alloc_buffer(kMdOutputBytes, event_mapped_));
  } catch (...) {
    // The unique_ptr members free themselves, but this raw buffer must be released by hand.
    free_buffer(input_, input_mapped_);
    throw;
  }
}

DepthSnapshotReader::~DepthSnapshotReader() {
  free_buffer(input_, input_mapped_);
  free_buffer(event_, event_mapped_);
}

SnapshotParse DepthSnapshotReader::read(std::string_view body, uint32_t instrument, uint8_t venue,
                                        int64_t wall_ns, uint64_t tsc, bool& cut) noexcept {
  cut = false;
  // The bound protects the copy below. The body is copied because simdjson needs padding behind
  // it, which a plain string_view does not promise.
  if (body.size() > kDepthSnapshotBodyBytes) return SnapshotParse::Malformed;
  std::memcpy(input_, body.data(), body.size());
  std::memset(input_ + body.size(), 0, simdjson::SIMDJSON_PADDING);
  const char* text = reinterpret_cast<const char*>(input_);
  simdjson::padded_string_view input(text, body.size(),
                                     body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::ondemand::document doc;
  if (json_->iterate(input).get(doc) != simdjson::SUCCESS) return SnapshotParse::Malformed;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return SnapshotParse::Malformed;
  BookLevel* bids = sides_.get();
  // Both sides share one array, with the asks starting at its middle.
  BookLevel* asks = sides_.get() + kMaxLevelsPerSide;
  bool have_id = false, have_bids = false, have_asks = false;
  bool bids_cut = false, asks_cut = false;
  uint64_t last_id = 0;
  int64_t exchange_ns = 0;
  int32_t nb = 0, na = 0;
  // Members may come in any order and unknown ones are skipped, but a repeated id or side makes
  // the body malformed.
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return SnapshotParse::Malformed;
    simdjson::ondemand::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return SnapshotParse::Malformed;
    if (key == "lastUpdateId") {
      if (have_id || value.get_uint64().get(last_id) != simdjson::SUCCESS) {
        return SnapshotParse::Malformed;
      }
      have_id = true;
    } else if (key == "T") {
      // The venue's time of the book; a value that is no usable ms time leaves it 0.
      int64_t t_ms = 0;
      if (value.get_int64().get(t_ms) == simdjson::SUCCESS && t_ms > 0 &&
          t_ms <= INT64_MAX / 1'000'000) {
        exchange_ns = t_ms * 1'000'000;
      }
    } else if (key == "bids" || key == "asks") {
      const bool is_bids = key == "bids";
      if (is_bids ? have_bids : have_asks) return SnapshotParse::Malformed;
      bool capped = false;
      const int32_t n = parse_levels(value, is_bids ? bids : asks, *overflow_,
                                     is_bids ? kSideBids : kSideAsks, capped,
                                     text + body.size());
      // Minus two is told apart from other negative results, so the caller can see that the level
      // count was the problem.
      if (n == -2) return SnapshotParse::TooManyLevels;
      if (n < 0) return SnapshotParse::Malformed;
      (is_bids ? nb : na) = n;
      (is_bids ? have_bids : have_asks) = true;
      if (capped) {
        cut = true;
        (is_bids ? bids_cut : asks_cut) = true;
      }
    }
  }
  // Presence is what counts: a side that parsed to zero levels still passes.
  if (!have_id || !have_bids || !have_asks) return SnapshotParse::Malformed;
  BookEvent head{};
  head.header.type = EventType::BookSnapshot;
  head.header.venue = venue;
  head.header.flags = static_cast<uint8_t>(kBookFlagSnapshot | (bids_cut ? kBookFlagBidsCut : 0) |
                                           (asks_cut ? kBookFlagAsksCut : 0));
  head.header.instrument = instrument;
  // A snapshot stands for a single point, so the sequence and both ends of its update range are
  // the same id. The event buffer is written only on success and reused by the next successful
  // read, so its content must be consumed before then.
  head.sequence = last_id;
  head.exchange_ns = exchange_ns;
  head.receive_ns = wall_ns;
  head.receive_tsc = tsc;
  head.first_update_id = last_id;
  head.last_update_id = last_id;
  (void)write_book_event(event_, head, bids, static_cast<uint32_t>(nb), asks,
                         static_cast<uint32_t>(na));
  return SnapshotParse::Ok;
}

}  // namespace quovix::venues::binance
