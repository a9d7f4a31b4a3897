#include "quovix/venues/replay_scheduler.hpp"

#include <algorithm>
#include <limits>

#include "quovix/log/logger.hpp"

namespace quovix::venues {

namespace {

constexpr int64_t kReplayRetryNs = 5'000'000'000;
constexpr int64_t kNoReplyNs = 29'999'999'999;
constexpr int64_t kUnsentNs = 179'999'999'999;
// The window cap leaves a fixed minute, whatever settle_ms is.
constexpr int64_t kCapSlackMs = 60'000;

}  // namespace

ReplaySchedulerBase::ReplaySchedulerBase(MonoClock clock) : clock_(std::move(clock)) {}

void ReplaySchedulerBase::setup(std::string name, std::string label, Hooks hooks,
                                ReplayLimits limits) {
  name_ = std::move(name);
  label_ = std::move(label);
  hooks_ = std::move(hooks);
  limits_ = limits;
}

void ReplaySchedulerBase::resize_streams(uint64_t n) {
  if (n < streams_.size()) {
    for (uint64_t i = n; i < streams_.size(); ++i) clear_stream(i);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->stream >= n) {
        drop_held(it->key);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    uint64_t ended = 0;
    for (uint64_t i = n; i < streams_.size(); ++i) ended += streams_[i].in_run ? 1 : 0;
    streams_.resize(n);
    // A stream removed in the middle of a run ends it incomplete: its reply can no longer
    // arrive, and the run would otherwise never finish.
    for (uint64_t k = 0; k < ended && running_; ++k) end_stream(kNoStream, false);
    return;
  }
  while (streams_.size() < n) {
    streams_.emplace_back();
    streams_.back().start = default_start_;
  }
}

void ReplaySchedulerBase::set_default_start(int64_t start) {
  if (default_start_ <= 0) default_start_ = start;
  for (Stream& s : streams_) {
    if (s.start <= 0) s.start = default_start_;
  }
}

void ReplaySchedulerBase::rewind(int64_t since) {
  if (running_) {
    pending_rewind_ = pending_rewind_ <= 0 ? since : std::min(pending_rewind_, since);
    return;
  }
  rewind_streams(since);
}

void ReplaySchedulerBase::start_over(int64_t since) {
  if (running_) {
    rewind(since);
    return;
  }
  default_start_ = since;
  for (Stream& s : streams_) {
    s.start = since;
    s.boundary.clear();
    s.complete = false;
    s.cursor_id = 0;
  }
}

// Only ever back: a stream still behind since keeps its start, cursor and boundary, so
// the part it has not read yet is still asked for.
void ReplaySchedulerBase::rewind_streams(int64_t since) {
  if (default_start_ <= 0 || since < default_start_) default_start_ = since;
  for (Stream& s : streams_) {
    s.complete = false;
    if (s.start > 0 && s.start <= since) continue;
    s.start = since;
    s.boundary.clear();
    s.cursor_id = 0;
  }
}

void ReplaySchedulerBase::mark_known(int64_t since, std::vector<std::string> keys) {
  if (running_) {
    for (std::string& k : keys) seen_.insert(std::move(k));
  } else {
    seen_.clear();
    for (std::string& k : keys) seen_.insert(std::move(k));
  }
  rewind(since);
}

void ReplaySchedulerBase::apply_pending_rewind() {
  if (pending_rewind_ <= 0) return;
  const int64_t since = pending_rewind_;
  pending_rewind_ = 0;
  rewind_streams(since);
}

void ReplaySchedulerBase::clear_pages() {
  for (uint64_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    s.in_run = false;
    s.outstanding = false;
    s.unsent = false;
    s.pending_lookups = 0;
    s.rows.clear();
    clear_stream(i);
  }
}

void ReplaySchedulerBase::restart() {
  apply_pending_rewind();
  ++generation_;
  armed_ = false;
  running_ = false;
  open_ = 0;
  retry_at_ = 0;
  rerun_at_ = 0;
  clear_pages();
  for (Stream& s : streams_) s.complete = false;
  lookups_.clear();
  held_pending_ = 0;
}

void ReplaySchedulerBase::request_run_at(int64_t ns) noexcept {
  if (ns > 0 && (rerun_at_ == 0 || ns < rerun_at_)) rerun_at_ = ns;
}

void ReplaySchedulerBase::abandon_run(int64_t retry_ns) {
  const bool armed = armed_;
  restart();
  armed_ = armed;
  retry_at_ = clock_() + retry_ns;
}

bool ReplaySchedulerBase::kick() {
  if (!armed_) return false;
  if (running_) return true;
  if (hooks_.ready && hooks_.ready()) {
    step(false);
    return true;
  }
  return false;
}

bool ReplaySchedulerBase::kick_owed() {
  if (!armed_) return false;
  owed_ = true;
  owed_run_ = runs_ + 1;
  return kick();
}

void ReplaySchedulerBase::owe() noexcept {
  owed_ = true;
  owed_held_ = true;
}

void ReplaySchedulerBase::link_back() noexcept {
  if (!owed_held_) return;
  owed_held_ = false;
  owed_run_ = runs_ + 1;
}

int64_t ReplaySchedulerBase::owed_from() const noexcept {
  if (!owed_) return 0;
  int64_t from = pending_rewind_ > 0 ? pending_rewind_ : 0;
  const auto take = [&from](int64_t t) {
    if (t > 0 && (from == 0 || t < from)) from = t;
  };
  for (const Stream& s : streams_) take(s.start);
  if (streams_.empty()) take(default_start_);
  // Owed with nothing read yet: everything up to now is in question.
  if (from == 0 && hooks_.now) from = hooks_.now();
  return from;
}

void ReplaySchedulerBase::press_owed() {
  if (!owed_ || !armed_) return;
  // What comes after this read is the shutdown's: a run from here covers the window.
  if (owed_held_) {
    owed_held_ = false;
    owed_run_ = runs_ + 1;
  }
  if (running_) {
    check_unsent(clock_());
    return;
  }
  if (hooks_.ready && hooks_.ready()) {
    rerun_at_ = 0;
    step(false);
  }
}

void ReplaySchedulerBase::poll() {
  if (armed_ && running_) check_unsent(clock_());
}

bool ReplaySchedulerBase::is_current(const ReplayQuery& q) const noexcept {
  if (!running_ || q.generation != generation_ || q.stream >= streams_.size()) return false;
  const Stream& s = streams_[q.stream];
  return s.outstanding && q.cursor == s.query.cursor && q.window_start == s.query.window_start &&
         q.window_end == s.query.window_end && q.from_id == s.query.from_id;
}

void ReplaySchedulerBase::on_page(const ReplayQuery& query, std::vector<ReplayRow>& rows, bool more,
                                  std::string_view cursor) {
  if (is_current(query)) store_page(query.stream, rows, more, cursor);
}

void ReplaySchedulerBase::on_query_failed(const ReplayQuery& query) {
  if (!is_current(query)) return;
  streams_[query.stream].outstanding = false;
  reset_stream(query.stream);
}

void ReplaySchedulerBase::step(bool periodic) {
  ++generation_;
  ++runs_;
  running_ = true;
  complete_ = true;
  applied_ = 0;
  unlooked_ = 0;
  retry_at_ = 0;
  run_started_ = clock_();
  now_ = hooks_.now();
  lookups_this_run_ = 0;
  lookups_.clear();
  held_pending_ = 0;
  open_ = 1;
  const uint64_t gen = generation_;
  if (!held_.empty() && hooks_.lookup) {
    open_ = 2;
    start_held_phase();
    if (gen != generation_ || !running_) return;
  }
  for (uint64_t i = 0; i < streams_.size(); ++i) {
    if (gen != generation_ || !running_) return;
    Stream& s = streams_[i];
    if (s.start <= 0) s.start = default_start_ > 0 ? default_start_ : now_;
    if (periodic && !owed_ && s.complete && hooks_.active &&
        !hooks_.active(i, s.start - limits_.settle_ms)) {
      if (gen != generation_ || !running_) return;
      ++skipped_;
      move_start(streams_[i], now_ - limits_.settle_ms);
      continue;
    }
    s.in_run = true;
    s.outstanding = false;
    s.run_start = s.start;
    s.queries = 0;
    ++open_;
    continue_stream(i);
  }
  if (gen != generation_ || !running_) return;
  end_stream(kNoStream, true);
}

// start only moves forward; boundary keeps only what lies at or after it.
void ReplaySchedulerBase::move_start(Stream& s, int64_t start) {
  if (start > s.start) s.start = start;
  s.boundary.erase_older(s.start);
}

void ReplaySchedulerBase::continue_stream(uint64_t i) {
  Stream& s = streams_[i];
  if (s.queries >= static_cast<uint64_t>(std::max<int64_t>(limits_.max_pages, 0))) {
    QUOVIX_LOG_WARN("{}: {} replay stopped after {} page(s); it continues later", name_, label_,
                    s.queries);
    reset_stream(i);
    return;
  }
  ReplayQuery& q = s.query;
  q.generation = generation_;
  q.stream = i;
  q.now = now_;
  q.window_start = 0;
  q.window_end = 0;
  q.from_id = 0;
  q.cursor.clear();
  q.archive = false;
  if (s.cursor_id > 0) {
    q.from_id = s.cursor_id;
  } else {
    int64_t ws = s.run_start;
    if (limits_.history_ms > 0 && ws < now_ - limits_.history_ms) {
      ws = now_ - limits_.history_ms;
      QUOVIX_LOG_ERROR("{}: {} before {} are beyond the venue's history; replaying from there",
                       name_, label_, ws);
      s.start = ws;
      s.boundary.clear();
      complete_ = false;
    }
    const bool capped =
        limits_.max_window_ms > 0 && now_ - ws > limits_.max_window_ms - kCapSlackMs;
    const int64_t capped_end =
        capped ? std::min(ws + limits_.max_window_ms - 1, now_ - limits_.settle_ms) : 0;
    int64_t end = capped ? capped_end : 0;
    if (limits_.recent_ms > 0 && ws < now_ - limits_.recent_ms) {
      q.archive = true;
      if (limits_.archive_keeps_window == 0) {
        end = now_ - limits_.recent_ms;
        if (capped && capped_end < end) end = capped_end;
      }
    }
    if (end != 0 && end < ws) end = ws;
    q.window_start = ws;
    q.window_end = end;
  }
  s.rows.clear();
  s.cursor_pages = 0;
  s.earliest = 0;
  clear_stream(i);
  send_query(i);
}

void ReplaySchedulerBase::send_query(uint64_t i) {
  const uint64_t gen = generation_;
  if (hooks_.can_send && !hooks_.can_send()) {
    if (gen != generation_ || i >= streams_.size()) return;
    Stream& s = streams_[i];
    if (!s.unsent) {
      s.unsent = true;
      s.unsent_since = clock_();
      ++deferred_;
    }
    return;
  }
  if (gen != generation_ || i >= streams_.size()) return;
  Stream& s = streams_[i];
  ++s.queries;
  s.outstanding = true;
  s.unsent = false;
  s.sent_at = clock_();
  const uint64_t sent = ++s.sends;
  const bool ok = hooks_.query(s.query);
  // A reply handled inside the hook has moved the stream on: nothing to undo then.
  if (!ok && gen == generation_ && running_ && i < streams_.size() && streams_[i].outstanding &&
      streams_[i].sends == sent) {
    streams_[i].outstanding = false;
    reset_stream(i);
  }
}

void ReplaySchedulerBase::check_unsent(int64_t now) {
  const uint64_t gen = generation_;
  for (uint64_t i = 0; i < streams_.size(); ++i) {
    if (gen != generation_ || !running_) return;
    Stream& s = streams_[i];
    if (!s.unsent) continue;
    if (now - s.unsent_since > kUnsentNs) {
      ++abandoned_;
      QUOVIX_LOG_WARN("{}: {} query could not be sent for {} s; the replay is incomplete", name_,
                      label_, 180);
      s.unsent = false;
      reset_stream(i);
    } else {
      send_query(i);
    }
  }
}

void ReplaySchedulerBase::store_page(uint64_t i, std::vector<ReplayRow>& rows, bool more,
                                     std::string_view cursor) {
  if (i >= streams_.size()) {
    rows.clear();
    return;
  }
  Stream& s = streams_[i];
  s.outstanding = false;
  if (limits_.page_rows > 0 && rows.size() >= static_cast<uint64_t>(limits_.page_rows)) {
    more = true;
  }
  for (ReplayRow& r : rows) {
    if (s.earliest == 0 || r.time < s.earliest) s.earliest = r.time;
    s.rows.push_back(std::move(r));
  }
  rows.clear();
  if (limits_.cursor_paging != 0) {
    if (more && !cursor.empty()) {
      ++s.cursor_pages;
      if (s.cursor_pages < static_cast<uint64_t>(std::max<int64_t>(limits_.max_cursor_pages, 0))) {
        s.query.cursor.assign(cursor.data(), cursor.size());
        send_query(i);
        return;
      }
      // Too many pages in one window: fetch the part older than the earliest row seen
      // again on its own; the newer rows come with later windows.
      if (s.query.window_start < s.earliest) {
        s.query.window_end = s.earliest;
        s.query.cursor.clear();
        s.cursor_pages = 0;
        s.earliest = 0;
        s.rows.clear();
        clear_stream(i);
        send_query(i);
        return;
      }
      QUOVIX_LOG_WARN("{}: more than {} pages of {} in one millisecond; the replay is incomplete",
                      name_, limits_.max_cursor_pages, label_);
      reset_stream(i);
      return;
    }
    std::reverse(s.rows.begin(), s.rows.end());
  } else {
    more = more && cursor.empty();
  }
  sort_rows(s);
  if (hooks_.lookup) {
    page_lookups(i, more);
  } else {
    apply_page(i, more);
  }
}

// Stable by time: ties keep their position. Sorting (time, position) pairs and moving the
// rows once through a kept scratch vector allocates nothing once warmed up.
void ReplaySchedulerBase::sort_rows(Stream& s) {
  const auto by_time = [](const ReplayRow& a, const ReplayRow& b) { return a.time < b.time; };
  if (std::is_sorted(s.rows.begin(), s.rows.end(), by_time)) return;
  sort_order_.clear();
  for (uint32_t k = 0; k < s.rows.size(); ++k) sort_order_.emplace_back(s.rows[k].time, k);
  std::sort(sort_order_.begin(), sort_order_.end());
  sort_scratch_.clear();
  for (const auto& [time, k] : sort_order_) sort_scratch_.push_back(std::move(s.rows[k]));
  s.rows.swap(sort_scratch_);
  sort_scratch_.clear();
}

bool ReplaySchedulerBase::passes_filters(const Stream& s, const ReplayRow& r) const {
  const ReplayQuery& q = s.query;
  const bool outside = q.from_id > 0 ? (r.id >= 1 && r.id < q.from_id) : r.time < q.window_start;
  if (outside) return false;
  if (s.boundary.contains(r.key)) return false;
  if (seen_.find(r.key) != seen_.end()) return false;
  if (r.id > 0 && std::binary_search(s.applied_ids.begin(), s.applied_ids.end(), r.id)) {
    return false;
  }
  return true;
}

void ReplaySchedulerBase::apply_page(uint64_t i, bool more) {
  const uint64_t gen = generation_;
  if (i >= streams_.size()) return;
  int64_t max_time = std::numeric_limits<int64_t>::min();
  int64_t max_id = 0;
  const bool any = !streams_[i].rows.empty();
  bool stopped = false;
  const int64_t from_id = streams_[i].query.from_id;
  const int64_t window_start = streams_[i].query.window_start;
  const int64_t window_end = streams_[i].query.window_end;
  for (std::size_t k = 0; k < streams_[i].rows.size(); ++k) {
    Stream& s = streams_[i];
    const ReplayRow& r = s.rows[k];
    const bool outside = from_id > 0 ? (r.id >= 1 && r.id < from_id) : r.time < window_start;
    if (!outside && !s.boundary.contains(r.key)) {
      const bool known =
          seen_.find(r.key) != seen_.end() ||
          (r.id > 0 && std::binary_search(s.applied_ids.begin(), s.applied_ids.end(), r.id));
      if (!known) {
        // Whether the row awaits an order lookup, and whether it is to be held for one.
        bool awaiting = false;
        bool hold = false;
        std::string ref;
        if (hooks_.lookup) ref = row_order_ref(i, r.index);
        if (!ref.empty() && resolved_.find(lookup_key(i, ref)) == resolved_.end()) {
          const bool already = std::any_of(held_.begin(), held_.end(), [&](const HeldEntry& h) {
            return h.stream == i && h.row_key == r.key;
          });
          if (already) {
            awaiting = true;
          } else if (held_.size() < kReplayHeldMax) {
            awaiting = hold = true;
          } else {
            ++unlooked_;
          }
        }
        const uint64_t index = r.index;
        awaiting_lookup_ = awaiting;
        unpublished_ = false;
        const bool ok = apply_row(i, index);
        awaiting_lookup_ = false;
        if (gen != generation_ || i >= streams_.size()) return;
        if (unpublished_) {
          unpublished_ = false;
          stopped = true;
          break;
        }
        Stream& after = streams_[i];
        const ReplayRow& row = after.rows[k];
        if (ok) {
          ++applied_;
          if (hold) {
            const uint64_t key = ++hold_counter_;
            hold_row(i, index, key);
            held_.push_back(HeldEntry{key, i, row.key, std::move(ref), 0});
          }
        }
      }
      const ReplayRow& row = streams_[i].rows[k];
      streams_[i].boundary.insert(row.key, row.time);
    }
    const ReplayRow& row = streams_[i].rows[k];
    max_time = std::max(max_time, row.time);
    max_id = std::max(max_id, row.id);
  }
  Stream& s = streams_[i];
  s.rows.clear();
  clear_stream(i);
  if (stopped) {
    reset_stream(i);
    return;
  }
  if (max_id > 0) s.cursor_id = std::max(max_id + 1, s.cursor_id);
  if (!s.applied_ids.empty() && s.applied_ids.back() < s.cursor_id) s.applied_ids.clear();
  const int64_t settled = now_ - limits_.settle_ms;
  if (more) {
    const bool progress = from_id > 0 ? s.cursor_id > from_id : (any && max_time > window_start);
    if (progress) {
      move_start(s, std::min(max_time, settled));
      s.run_start = max_time;
      continue_stream(i);
    } else {
      QUOVIX_LOG_WARN(
          "{}: a full page of {} that cannot move past its start; the replay is "
          "incomplete",
          name_, label_);
      reset_stream(i);
    }
  } else if (from_id <= 0 && window_end != 0) {
    move_start(s, std::min(window_end + 1, settled));
    s.run_start = window_end + 1;
    continue_stream(i);
  } else {
    move_start(s, settled);
    end_stream(i, true);
  }
}

void ReplaySchedulerBase::end_stream(uint64_t i, bool complete) {
  if (i < streams_.size()) {
    Stream& s = streams_[i];
    if (complete && s.in_run) s.complete = true;
    s.in_run = false;
    s.outstanding = false;
    s.unsent = false;
    s.rows.clear();
    clear_stream(i);
  }
  if (!complete) complete_ = false;
  if (open_ > 0) --open_;
  if (open_ == 0 && running_) finish();
}

void ReplaySchedulerBase::finish() {
  running_ = false;
  if (applied_ > 0) QUOVIX_LOG_INFO("{}: replayed {} {}", name_, applied_, label_);
  if (unlooked_ > 0) {
    QUOVIX_LOG_WARN("{}: {} {} naming no order beyond the {} kept are not looked up again", name_,
                    unlooked_, label_, kReplayHeldMax);
  }
  if (pending_rewind_ > 0) {
    apply_pending_rewind();
    if (armed_) {
      rerun_at_ = clock_();
      return;
    }
    complete_ = false;
  }
  // A run that began before the owed kick has not read what came after it: the owed
  // run follows at once, and its end is the one the round waits for.
  if (owed_ && !owed_held_ && runs_ < owed_run_ && armed_) {
    rerun_at_ = clock_();
    return;
  }
  if (owed_ && complete_ && !owed_held_) owed_ = false;
  if (!complete_ || (!held_.empty() && hooks_.lookup)) retry_at_ = clock_() + kReplayRetryNs;
  if (hooks_.done) hooks_.done(complete_);
}

void ReplaySchedulerBase::check_timeouts(int64_t now) {
  if (!armed_) return;
  if (!running_) {
    const bool rerun_due = rerun_at_ != 0 && now >= rerun_at_;
    bool start = false;
    bool periodic = false;
    if (retry_at_ != 0) {
      start = now >= retry_at_ || rerun_due;
    } else if (limits_.interval_ns > 0 && now - run_started_ >= limits_.interval_ns) {
      start = true;
      periodic = true;
    } else {
      start = rerun_due;
    }
    if (!start || !hooks_.ready || !hooks_.ready()) return;
    if (rerun_due) {
      rerun_at_ = 0;
      periodic = false;
    }
    step(periodic);
    return;
  }
  check_unsent(now);
  const uint64_t gen = generation_;
  for (uint64_t i = 0; i < streams_.size(); ++i) {
    if (!running_ || gen != generation_) return;
    Stream& s = streams_[i];
    if (s.outstanding && now - s.sent_at > kNoReplyNs) {
      ++abandoned_;
      QUOVIX_LOG_WARN("{}: {} query got no answer in {} s; the replay is incomplete", name_, label_,
                      30);
      s.outstanding = false;
      reset_stream(i);
    }
  }
  if (!running_ || gen != generation_) return;
  check_lookup_timeouts(now);
}

}  // namespace quovix::venues
