/*
 * Brings the engine's orders into line with a venue's open-order snapshot, one round at a time. A
 * request passes the pacing, then a fill replay, then the snapshot query; its rows are published
 * as one block, after which outdated order shadows are dropped and a balance round follows.
 * Replies carry a round number, so a late one is ignored. Failures and timeouts schedule a retry,
 * which tick starts along with requests held back by the pacing, so tick must be called regularly.
 */
#include "quovix/core/saturating.hpp"
#include "quovix/venues/reconcile_driver.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::venues {

namespace {

constexpr int64_t kRoundRetryNs = 5'000'000'000;
// One nanosecond short because it is compared with >, so a wait of exactly 60 s already counts as
// over. The balance pace below does the same for 1 s.
constexpr int64_t kNoAnswerNs = 59'999'999'999;
constexpr int64_t kBalancePaceNs = 999'999'999;
constexpr double kRetrySeconds = 5.0;
// A replay whose queries cannot go out (rate budget spent, REST queue full) must not hold
// the round back: the round runs without it and the replay catches up behind.
constexpr int64_t kReplayWaitNs = 5'000'000'000;
// Rounds asked back to back (every cancel answered "unknown order" asks one) start two at
// once and then one every 2 s: each begins with the fill replay, and unpaced they spent the
// venue's request budget in seconds, so the replay owed when a private link came back was
// refused.
constexpr int64_t kRoundPaceNs = 2'000'000'000;
constexpr int64_t kRoundBurstNs = 2 * kRoundPaceNs;
constexpr double kReplayWaitSeconds = 5.0;

// Without a ring or a view the capacity is 0, so block_fits turns every block away.
uint64_t ring_capacity(const RingWriter& w) noexcept {
  if (w.ring != nullptr) return w.ring->capacity();
  return w.view != nullptr ? w.view->capacity() : 0;
}

void add_asset(std::vector<AssetCode>& assets, std::string_view code) {
  if (code.empty()) return;
  // Cut before the comparison, so a long code matches its own stored form and is not added twice.
  if (code.size() > sizeof(AssetCode::code)) code = code.substr(0, sizeof(AssetCode::code));
  for (const AssetCode& a : assets) {
    if (iequals(a.view(), code)) return;
  }
  AssetCode a;
  std::memcpy(a.code, code.data(), code.size());
  a.len = static_cast<uint8_t>(code.size());
  assets.push_back(a);
}

}  // namespace

int64_t monotonic_ns() noexcept { return mono_clock_ns(); }

void warn_order_table_full(OrderTableLatch& latch, std::string_view venue_name,
                           uint64_t orders) noexcept {
  // The count before this refusal, so the later difference includes it: from 5, three refusals
  // give 8, and 8 - 5 reports 3. Only the refusal that sets the latch is logged.
  const uint64_t before = latch.refused++;
  if (latch.latched) return;
  latch.latched = true;
  latch.refused_at_latch = before;
  QUOVIX_LOG_ERROR(
      "{}: order table full ({} orders working or in flight): refusing new orders and replaces "
      "(OrderTableFull) until it has room",
      venue_name, orders);
}

void note_order_table_room(OrderTableLatch& latch, std::string_view venue_name,
                           uint64_t orders) noexcept {
  if (!latch.latched || orders >= kOrderTableFull) return;
  latch.latched = false;
  QUOVIX_LOG_WARN("{}: order table has room again ({} orders); {} order(s) were refused",
                  venue_name, orders, latch.refused - latch.refused_at_latch);
}

ReconcileDriver::ReconcileDriver(ReconcileHooks& hooks, OrderMarks& marks, MonoClock clock)
    : hooks_(hooks), marks_(marks), clock_(std::move(clock)) {
  order_rows_.reserve(1024);
  position_rows_.reserve(256);
  open_ids_.reserve(1024);
  shadows_.reserve(1024);
  balance_rows_.reserve(64);
}

void ReconcileDriver::attach(std::string name, uint8_t venue, RingWriter* ring,
                             const InstrumentTable* table) {
  name_ = std::move(name);
  venue_ = venue;
  ring_ = ring;
  // A null table leaves the asset list as it was.
  if (table != nullptr) collect_assets(*table, venue);
}

// Derivatives add only their settlement currency, and other instruments both base and quote.
// add_balance filters venue rows against this list.
void ReconcileDriver::collect_assets(const InstrumentTable& table, uint8_t venue) {
  assets_.clear();
  const uint32_t n = std::min<uint32_t>(table.count, kMaxInstruments);
  for (uint32_t i = 0; i < n; ++i) {
    const Instrument& in = table.instruments[i];
    if (in.venue != venue) continue;
    switch (in.asset_class) {
      case AssetClass::Perpetual:
      case AssetClass::Future:
      case AssetClass::Option:
        add_asset(assets_, in.settlement_currency());
        break;
      default:
        add_asset(assets_, in.base_view());
        add_asset(assets_, in.quote_view());
        break;
    }
  }
}

// Requests merge into one pending reason, the highest value winning. One made while a round is
// running waits for start or finish to pick it up, and one made while disabled is dropped.
void ReconcileDriver::request(uint8_t reason) {
  if (!enabled_) return;
  pending_reason_ = std::max(pending_reason_, reason);
  if (in_flight_ || replaying_) return;
  // A start-up sweep is asked once per connect and goes at once.
  begin_round_when_paced(clock_(), reason == kReconcileStartupSweep);
}

// Credit grows with time up to 4 s, and a round costs 2 s. Three requests at the same moment
// therefore start two rounds and leave the third pending; 2 s later tick finds enough credit to
// start it.
bool ReconcileDriver::begin_round_when_paced(int64_t now, bool at_once) {
  if (!credit_started_) {
    credit_started_ = true;
    round_credit_ns_ = kRoundBurstNs;
  } else if (now > credit_at_) {
    round_credit_ns_ = std::min(kRoundBurstNs, round_credit_ns_ + (now - credit_at_));
  }
  // Only moves forward, because tick passes in a time that may be older than the last clock
  // reading; the same span must not be credited twice.
  credit_at_ = std::max(credit_at_, now);
  if (!at_once && round_credit_ns_ < kRoundPaceNs) return false;
  // A round forced at once may cost more than is left. Holding the credit at 0 avoids a debt that
  // would delay later rounds.
  round_credit_ns_ = std::max<int64_t>(0, round_credit_ns_ - kRoundPaceNs);
  begin_round();
  return true;
}

// The replay goes first; a venue without one (or one not armed) starts at once.
void ReconcileDriver::begin_round() {
  round_reason_ = pending_reason_;
  pending_reason_ = 0;
  retry_at_ = 0;
  retry_reason_ = 0;
  // Set before the hook runs, because the hook may call on_replay_done from inside; that call
  // would otherwise be ignored.
  replaying_ = true;
  replay_started_ = clock_();
  if (hooks_.audit_fills()) return;
  // False here means the replay already reported from inside the hook and start has run, so it
  // must not run twice.
  if (replaying_) {
    replaying_ = false;
    executions_reconciled_ = false;
    start();
  }
}

void ReconcileDriver::on_replay_done(bool complete) {
  // A replay that ends after tick gave up on it lands here and is ignored, as its round has moved
  // on without it.
  if (!replaying_) return;
  replaying_ = false;
  replay_wait_logged_ = false;
  executions_reconciled_ = complete;
  start();
}

void ReconcileDriver::start() {
  // Requests that arrived during the replay join this round, since the snapshot has yet to be
  // asked for.
  round_reason_ = std::max(round_reason_, pending_reason_);
  pending_reason_ = 0;
  const int64_t now = clock_();
  in_flight_ = true;
  round_started_ = now;
  ++round_;
  window_ =
      round_reason_ == kReconcileStartupSweep ? MarkWindow{0, 0} : marks_.reconcile_window(now);
  order_rows_.clear();
  position_rows_.clear();
  const uint64_t asked = round_;
  // The hook may deliver its reply before it returns. The round and flag checks keep a round that
  // already ended, or was replaced by a newer one, from being failed here.
  if (!hooks_.fetch_snapshot(asked) && in_flight_ && round_ == asked) {
    retry_later("could not be asked for");
  }
}

void ReconcileDriver::retry_later(std::string_view text) {
  in_flight_ = false;
  replaying_ = false;
  ++rounds_failed_;
  // Makes a late answer to the failed round stale, so that it cannot finish the retry with the
  // wrong rows.
  ++round_;
  // The strongest reason survives the failure, so a failed start-up sweep is retried as a sweep.
  retry_reason_ = std::max({retry_reason_, pending_reason_, round_reason_});
  pending_reason_ = 0;
  round_reason_ = 0;
  order_rows_.clear();
  position_rows_.clear();
  retry_at_ = clock_() + kRoundRetryNs;
  QUOVIX_LOG_WARN("{}: open-order snapshot {}; asking again in {} s", name_, text, kRetrySeconds);
}

// The caller fills in the rest through the returned reference, which holds only until the next row
// is added, as the vector may then move.
ReconcileRecord& ReconcileDriver::add_order_row(uint32_t instrument) {
  order_rows_.emplace_back();
  ReconcileRecord& r = order_rows_.back();
  make_venue_event(r, VenueId{venue_}, instrument, kReconcileOpenOrder);
  return r;
}

void ReconcileDriver::add_position_row(uint32_t instrument, int64_t qty, int64_t entry_price) {
  position_rows_.emplace_back();
  ReconcileRecord& r = position_rows_.back();
  make_venue_event(r, VenueId{venue_}, instrument, kReconcilePosition);
  r.position = qty;
  r.entry_price = entry_price;
}

void ReconcileDriver::on_snapshot_reply(uint64_t round, bool ok) {
  if (!in_flight_ || round != round_) return;
  if (ok) {
    finish();
  } else {
    retry_later("failed");
  }
}

// A block the ring could never hold is a configuration fault, not back-pressure.
bool ReconcileDriver::block_fits(uint64_t bytes, uint64_t records, std::string_view what) {
  if (ring_ == nullptr) return false;
  const uint64_t capacity = ring_capacity(*ring_);
  // The second limit is there because reserve takes a 32-bit length.
  if (bytes <= capacity && bytes <= UINT32_MAX) return true;
  QUOVIX_LOG_ERROR("{}: {} of {} records ({} bytes) is larger than the event ring ({} bytes)",
                   name_, what, records, bytes, capacity);
  return false;
}

bool ReconcileDriver::publish() {
  const uint64_t records = order_rows_.size() + position_rows_.size() + 2;
  const uint64_t bytes = records * kReconcileRecordBytes;
  if (!block_fits(bytes, records, "open-order snapshot")) return false;
  uint8_t* p = ring_->reserve(static_cast<uint32_t>(bytes));
  // The ring is too full for now; finish turns this into a retry, and nothing has been written.
  if (p == nullptr) return false;
  ReconcileRecord edge;
  make_venue_event(edge, VenueId{venue_}, kNoInstrumentIndex, kReconcileStart);
  edge.cutoff = window_.client_order_id;
  edge.flags = kReconcileCutoffValid;
  if (executions_reconciled_) edge.flags |= kReconcileExecutionsReplayed;
  // The mark is good for one block only; the next round has to earn it with its own replay.
  executions_reconciled_ = false;
  std::memcpy(p, &edge, sizeof edge);
  p += sizeof edge;
  if (!order_rows_.empty()) {
    std::memcpy(p, order_rows_.data(), order_rows_.size() * sizeof(ReconcileRecord));
    p += order_rows_.size() * sizeof(ReconcileRecord);
  }
  if (!position_rows_.empty()) {
    std::memcpy(p, position_rows_.data(), position_rows_.size() * sizeof(ReconcileRecord));
    p += position_rows_.size() * sizeof(ReconcileRecord);
  }
  make_venue_event(edge, VenueId{venue_}, kNoInstrumentIndex, kReconcileEnd);
  std::memcpy(p, &edge, sizeof edge);
  ring_->commit();
  QUOVIX_LOG_INFO("{}: reconciled {} open orders{}", name_, order_rows_.size(),
                  window_.client_order_id == 0 ? " (start-up sweep)" : "");
  return true;
}

void ReconcileDriver::finish() {
  in_flight_ = false;
  if (!publish()) {
    retry_later("could not be published");
    return;
  }
  // A sequence of 0 gives no bound on what the snapshot could have seen, so no shadow is dropped.
  if (window_.sequence != 0) {
    open_ids_.clear();
    for (const ReconcileRecord& r : order_rows_) {
      // An order without a client id cannot match a shadow.
      if (r.client_order_id != 0) open_ids_.push_back(r.client_order_id);
    }
    // Venues tend to list open orders oldest first, which is already id order.
    if (!std::is_sorted(open_ids_.begin(), open_ids_.end())) {
      std::sort(open_ids_.begin(), open_ids_.end());
    }
    shadows_.clear();
    // Collected into a list first, so drop_shadow may change the hook's own store while the loop
    // runs.
    hooks_.list_shadows(shadows_);
    uint64_t dropped = 0;
    for (const ShadowRef& s : shadows_) {
      // With a window at sequence 3, a shadow of 3 missing from the snapshot is dropped, while one
      // of 4 stays: its request may still have been on its way.
      if (s.sequence > window_.sequence) continue;
      if (std::binary_search(open_ids_.begin(), open_ids_.end(), s.client_order_id)) continue;
      hooks_.drop_shadow(s.client_order_id);
      ++dropped;
    }
    shadows_dropped_ += dropped;
    if (dropped != 0) {
      QUOVIX_LOG_INFO("{}: dropped {} order shadow(s) the venue no longer holds", name_, dropped);
    }
  }
  order_rows_.clear();
  position_rows_.clear();
  ++rounds_completed_;
  round_reason_ = 0;
  // Starts what was requested during this round; if the pacing says no, the reason stays pending
  // for tick.
  if (pending_reason_ != 0) begin_round_when_paced(clock_());
  if (!enabled_) return;
  if (balance_in_flight_) {
    // Only one balance query runs at a time, so tick starts another after this one ends.
    balance_wanted_ = true;
  } else {
    start_balance_round();
  }
}

void ReconcileDriver::start_balance_round() {
  balance_retry_at_ = 0;
  ++balance_round_;
  balance_in_flight_ = true;
  balance_wanted_ = false;
  balance_started_ = clock_();
  balance_rows_.clear();
  const uint64_t asked = balance_round_;
  // No retry timer: the next ask or the next open-order round starts another.
  if (!hooks_.fetch_balances(asked) && balance_in_flight_ && balance_round_ == asked) {
    balance_in_flight_ = false;
  }
}

void ReconcileDriver::balance_tick() {
  if (!enabled_) return;
  if (!balance_in_flight_ && clock_() - balance_started_ > kBalancePaceNs) {
    start_balance_round();
  } else {
    // A request that comes too early is remembered, and tick starts it once the pace allows.
    balance_wanted_ = true;
  }
}

void ReconcileDriver::add_balance(std::string_view asset, const BalanceValues& values,
                                  uint8_t flags) {
  // With flags of 0, a row for an asset that no instrument here uses is left out. Any other flags
  // value passes unfiltered.
  if (flags == 0) {
    bool known = false;
    for (const AssetCode& a : assets_) {
      if (iequals(a.view(), asset)) {
        known = true;
        break;
      }
    }
    if (!known) return;
  }
  balance_rows_.emplace_back();
  make_venue_event(balance_rows_.back(), VenueId{venue_}, asset, values, 0, flags);
}

void ReconcileDriver::on_balances_reply(uint64_t round, bool ok, int64_t venue_ms) {
  if (!balance_in_flight_ || round != balance_round_) return;
  balance_in_flight_ = false;
  if (!ok) {
    retry_balances("failed");
  } else if (!publish_balances(venue_ms)) {
    retry_balances("could not be published");
  }
}

bool ReconcileDriver::publish_balances(int64_t venue_ms) {
  // An empty snapshot still sends one row with a blank asset: there must be a row to carry the
  // last mark, and back() on an empty vector is undefined.
  if (balance_rows_.empty()) {
    balance_rows_.emplace_back();
    make_venue_event(balance_rows_.back(), VenueId{venue_}, {}, BalanceValues{}, 0, 0);
  }
  const uint64_t records = balance_rows_.size();
  const uint64_t bytes = records * sizeof(BalanceRecord);
  if (!block_fits(bytes, records, "balance snapshot")) return false;
  uint8_t* p = ring_->reserve(static_cast<uint32_t>(bytes));
  if (p == nullptr) return false;
  // Saturates instead of overflowing on a huge timestamp; zero or negative becomes 0.
  const int64_t venue_ns = venue_ms > 0 ? saturating_mul(venue_ms, 1'000'000) : 0;
  for (BalanceRecord& r : balance_rows_) {
    r.row_flags = static_cast<uint8_t>(r.row_flags | kBalanceRowSnapshot);
    r.venue_ns = venue_ns;
  }
  // Marks where the snapshot ends; with a single row, that row carries both marks.
  balance_rows_.back().row_flags =
      static_cast<uint8_t>(balance_rows_.back().row_flags | kBalanceRowLast);
  std::memcpy(p, balance_rows_.data(), bytes);
  ring_->commit();
  ++balance_rounds_published_;
  QUOVIX_LOG_DEBUG("{}: balances of {} asset(s)", name_, records);
  balance_rows_.clear();
  return true;
}

void ReconcileDriver::retry_balances(std::string_view text) {
  balance_in_flight_ = false;
  ++balance_rounds_failed_;
  // Turns a late reply to the failed round into a stale one.
  ++balance_round_;
  balance_rows_.clear();
  balance_retry_at_ = clock_() + kRoundRetryNs;
  QUOVIX_LOG_WARN("{}: balance snapshot {}; asking again in {} s", name_, text, kRetrySeconds);
}

void ReconcileDriver::tick(int64_t now) {
  // Timeouts are handled before new starts, so a round without an answer frees its place and gets
  // a retry time 5 s ahead.
  if (balance_in_flight_ && now - balance_started_ > kNoAnswerNs) retry_balances("got no answer");
  if (enabled_ && !balance_in_flight_) {
    const bool retry_due = balance_retry_at_ != 0 && balance_retry_at_ <= now;
    const bool paced = balance_wanted_ && now - balance_started_ > kBalancePaceNs;
    if (retry_due || paced) start_balance_round();
  }
  if (in_flight_ && now - round_started_ > kNoAnswerNs) retry_later("got no answer");
  if (replaying_ && now - replay_started_ > kReplayWaitNs) {
    replaying_ = false;
    executions_reconciled_ = false;
    ++replay_waits_cut_;
    if (!replay_wait_logged_) {
      // Logged once until a replay reports within its wait or the driver is reset, as a blocked
      // replay would otherwise warn in each round.
      replay_wait_logged_ = true;
      QUOVIX_LOG_WARN(
          "{}: execution replay not done after {} s (its queries cannot be sent yet); "
          "reconciling open orders without it, the replay goes on behind",
          name_, kReplayWaitSeconds);
    }
    start();
  }
  // A retry keeps its own spacing after the failure, so it does not wait for the pace too.
  bool retry_due = false;
  if (retry_at_ != 0 && retry_at_ <= now) {
    // A failed round with no recorded reason is retried as an ordinary one, because a pending
    // reason of 0 would start nothing.
    const uint8_t r = retry_reason_ != 0 ? retry_reason_ : kReconcileOrdinary;
    retry_reason_ = 0;
    retry_at_ = 0;
    // A retry that comes due while disabled is discarded, not kept.
    if (!enabled_) return;
    pending_reason_ = std::max(pending_reason_, r);
    retry_due = true;
  }
  if (enabled_ && pending_reason_ != 0 && !in_flight_ && !replaying_) {
    begin_round_when_paced(now, retry_due);
  }
}

// Gives up the current round and retries it later; without one running it does nothing.
void ReconcileDriver::abandon(std::string_view why) {
  if (in_flight_ || replaying_) retry_later(why);
}

// Returns to the disabled state. Raising both round numbers makes replies still under way stale,
// so they cannot touch the next session.
void ReconcileDriver::reset() {
  ++round_;
  enabled_ = false;
  replaying_ = false;
  replay_wait_logged_ = false;
  // The next session begins with the full burst credit again.
  credit_started_ = false;
  in_flight_ = false;
  executions_reconciled_ = false;
  pending_reason_ = 0;
  round_reason_ = 0;
  retry_reason_ = 0;
  retry_at_ = 0;
  order_rows_.clear();
  position_rows_.clear();
  ++balance_round_;
  balance_in_flight_ = false;
  balance_wanted_ = false;
  balance_retry_at_ = 0;
  balance_rows_.clear();
}

}  // namespace quovix::venues
