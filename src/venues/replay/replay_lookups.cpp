// Order lookups of the replay and the rows held for them. A page whose rows name unknown
// venue orders waits for their lookups; a row still unknown then is applied naming no
// order, held, and settled at the start of each later run: applied again once its order
// is known (or the venue answered), or for good at the fifth unresolved attempt.

#include <algorithm>
#include <string>

#include "quovix/log/logger.hpp"
#include "quovix/venues/replay_scheduler.hpp"

namespace quovix::venues {

namespace {

constexpr int64_t kLookupNoReplyNs = 29'999'999'999;

}  // namespace

// One venue order is looked up once per stream.
std::string ReplaySchedulerBase::lookup_key(uint64_t stream, std::string_view order_ref) {
  std::string key = std::to_string(stream);
  key += '/';
  key.append(order_ref.data(), order_ref.size());
  return key;
}

bool ReplaySchedulerBase::want_lookup(uint64_t stream, const std::string& order_ref,
                                      uint64_t waiter) {
  std::string key = lookup_key(stream, order_ref);
  if (resolved_.find(key) != resolved_.end()) return false;
  auto it = lookups_.find(key);
  if (it != lookups_.end()) {
    std::vector<uint64_t>& w = it->second.waiters;
    if (std::find(w.begin(), w.end(), waiter) != w.end()) return false;
    w.push_back(waiter);
    return true;
  }
  if (lookups_this_run_ >= static_cast<uint64_t>(std::max<int64_t>(limits_.max_lookups, 0))) {
    return false;
  }
  ++lookups_this_run_;
  ++lookups_total_;
  LookupEntry e;
  e.stream = stream;
  e.order_ref = order_ref;
  e.sent_at = clock_();
  e.waiters.push_back(waiter);
  to_send_.push_back(key);
  lookups_.emplace(std::move(key), std::move(e));
  return true;
}

bool ReplaySchedulerBase::send_lookups() {
  const uint64_t gen = generation_;
  // A hook's reply may collect further lookups: this batch is sent from its own copy.
  std::vector<std::string> batch;
  batch.swap(to_send_);
  for (const std::string& key : batch) {
    auto it = lookups_.find(key);
    if (it == lookups_.end()) continue;
    const ReplayLookup lookup{gen, it->second.stream, it->second.order_ref};
    const bool sent = hooks_.lookup(lookup);
    if (gen != generation_) return false;
    if (!sent) lookup_done(key);
    if (gen != generation_) return false;
  }
  return true;
}

void ReplaySchedulerBase::add_resolved(std::string key) {
  if (resolved_.find(key) != resolved_.end()) return;
  if (resolved_.size() >= kReplayResolvedMax) resolved_.clear();
  resolved_.insert(std::move(key));
}

void ReplaySchedulerBase::on_lookup_reply(const ReplayLookup& lookup, bool found) {
  std::string key = lookup_key(lookup.stream, lookup.order_ref);
  if (found) add_resolved(key);
  if (running_ && lookup.generation == generation_) lookup_done(key);
}

void ReplaySchedulerBase::lookup_done(const std::string& key) {
  auto it = lookups_.find(key);
  if (it == lookups_.end()) return;
  std::vector<uint64_t> waiters = std::move(it->second.waiters);
  lookups_.erase(it);
  const uint64_t gen = generation_;
  for (const uint64_t w : waiters) {
    if (gen != generation_) return;
    if (w == kHeldPhase) {
      if (held_pending_ > 0 && --held_pending_ == 0) settle_held();
    } else if (w < streams_.size()) {
      Stream& s = streams_[w];
      if (s.pending_lookups > 0 && --s.pending_lookups == 0) apply_page(w, s.saved_more);
    }
  }
}

void ReplaySchedulerBase::page_lookups(uint64_t i, bool more) {
  Stream& s = streams_[i];
  s.pending_lookups = 0;
  to_send_.clear();
  for (const ReplayRow& r : s.rows) {
    if (!passes_filters(s, r)) continue;
    const std::string ref = row_order_ref(i, r.index);
    if (!ref.empty() && want_lookup(i, ref, i)) ++s.pending_lookups;
  }
  if (s.pending_lookups == 0) {
    apply_page(i, more);
    return;
  }
  s.saved_more = more;
  // Held at one more while sending, so no reply inside a hook applies the page early.
  ++s.pending_lookups;
  const uint64_t gen = generation_;
  if (!send_lookups() || gen != generation_ || i >= streams_.size()) return;
  Stream& after = streams_[i];
  if (after.pending_lookups > 0 && --after.pending_lookups == 0) apply_page(i, after.saved_more);
}

void ReplaySchedulerBase::start_held_phase() {
  held_pending_ = 0;
  to_send_.clear();
  for (std::size_t k = 0; k < held_.size(); ++k) {
    const HeldEntry& h = held_[k];
    if (h.stream >= streams_.size()) continue;
    const uint64_t stream = h.stream;
    const std::string ref = held_order_ref(h.key);
    if (!ref.empty() && want_lookup(stream, ref, kHeldPhase)) ++held_pending_;
  }
  ++held_pending_;
  const uint64_t gen = generation_;
  if (!send_lookups() || gen != generation_) return;
  if (held_pending_ > 0 && --held_pending_ == 0) settle_held();
}

void ReplaySchedulerBase::settle_held() {
  uint64_t named = 0;
  uint64_t final_count = 0;
  const uint64_t gen = generation_;
  for (std::size_t k = 0; k < held_.size();) {
    HeldEntry& h = held_[k];
    const uint64_t key = h.key;
    if (h.stream >= streams_.size()) {
      drop_held(key);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    const bool resolved = resolved_.find(lookup_key(h.stream, h.order_ref)) != resolved_.end();
    const std::string ref = held_order_ref(key);
    const bool settle = ref.empty() || resolved;
    if (!settle && ++held_[k].attempts < kReplayLookupAttempts) {
      ++k;
      continue;
    }
    unpublished_ = false;
    const bool ok = apply_held(key);
    if (gen != generation_) return;
    if (unpublished_) {
      // Its event did not go out: the row stays held for the next run.
      unpublished_ = false;
      ++k;
      continue;
    }
    if (ok) {
      ++applied_;
      if (settle && ref.empty()) {
        ++named;
      } else {
        ++final_count;
      }
    }
    if (!settle) {
      QUOVIX_LOG_WARN(
          "{}: order {} of a replayed row could not be looked up in {} attempts; the "
          "row stays naming no order",
          name_, held_[k].order_ref, held_[k].attempts);
    }
    drop_held(key);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (named > 0) {
    QUOVIX_LOG_INFO("{}: {} {} sent naming no order earlier now name theirs", name_, named, label_);
  }
  if (final_count > 0) {
    QUOVIX_LOG_INFO("{}: {} {} sent naming no order for good", name_, final_count, label_);
  }
  end_stream(kNoStream, true);
}

void ReplaySchedulerBase::check_lookup_timeouts(int64_t now) {
  std::vector<std::string> late;
  for (const auto& [key, e] : lookups_) {
    if (now - e.sent_at > kLookupNoReplyNs) late.push_back(key);
  }
  const uint64_t gen = generation_;
  for (const std::string& key : late) {
    if (!running_ || gen != generation_) return;
    if (lookups_.find(key) == lookups_.end()) continue;
    ++abandoned_;
    QUOVIX_LOG_WARN("{}: an order lookup got no answer in {} s", name_, 30);
    lookup_done(key);
  }
}

}  // namespace quovix::venues
