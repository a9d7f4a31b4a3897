/*
 * Decides locally whether a request may go to a venue, from counts of request weight and orders
 * kept in interval windows. With a parent, the weight windows, pauses and halts that count are the
 * parent's, guarded by its spin lock, while order windows stay with each child. admit only tests a
 * request and record books it, so both are needed for the counts to hold. Usage reported by the
 * venue then corrects those counts, with recent bookings kept in buckets to bound the correction.
 */
#include "quovix/core/saturating.hpp"
#include "quovix/venues/orders/shared_rate.hpp"

#include <sched.h>

#include <map>
#include <mutex>

#include "quovix/venues/status/seqlock.hpp"

namespace quovix::venues {
namespace {

constexpr int64_t k10s = 10'000'000'000;
constexpr int64_t k60s = 60'000'000'000;
// Also how long after a window starts a venue's usage report is ignored.
constexpr int64_t kRecentNs = 2'000'000'000;
// Repeated refusals wait 2, 4, 8 s and so on up to 64; the next step, 128 s, is held at the 120 s
// cap.
constexpr int64_t kBackoffBase = 1'000'000'000;
constexpr int64_t kBackoffCap = 120'000'000'000;

// Rounds down where plain division rounds toward zero: -3 by 2 gives -2, not -1. It matters while
// the clock reads less than kRecentNs and the difference is negative.
int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For a positive b the result lies in 0 to b - 1, so a window start derived from it never falls
// after now. For example, -3 by 10 gives 7.
int64_t floor_mod(int64_t a, int64_t b) noexcept {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// A due window starts again at the last multiple of its interval in venue time.
void roll(RateWindow& w, int64_t now) noexcept {
  if (w.interval > 0 && now - w.start >= w.interval) {
    w.used = 0;
    w.pending = 0;
    // With now at 125 s, an offset of 5 s and a 60 s interval, venue time is 130 s, which is 10 s
    // into its window, so start becomes 115 s.
    w.start = now - floor_mod(now + w.offset, w.interval);
  }
}

// Books amount into a window: a current (or unbounded) window adds it, a due one rolls
// and starts with it.
void book(RateWindow& w, uint32_t amount, int64_t now) noexcept {
  if (w.interval <= 0 || now - w.start < w.interval) {
    w.used += amount;
    w.pending += amount;
  } else {
    roll(w, now);
    w.used = amount;
    w.pending = amount;
  }
}

void book_bucket(RateBucket* buckets, uint32_t amount, int64_t now) noexcept {
  const int64_t step = now / kRateBucketNs;
  RateBucket& b = buckets[static_cast<uint64_t>(step) % kRateBuckets];
  // Steps that lie kRateBuckets apart share a slot. A different step found here is from an earlier
  // lap, and its amount must not count toward this one.
  if (b.step != step) {
    b.step = step;
    b.amount = 0;
  }
  b.amount += amount;
}

// What was booked in the last 2 s (and the step before), which the venue may not have
// counted yet when it reported.
uint64_t recent(const RateBucket* buckets, int64_t now) noexcept {
  const int64_t lo = floor_div(now - kRecentNs, kRateBucketNs) - 1;
  const int64_t hi = now / kRateBucketNs;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kRateBuckets; ++i) {
    // The step test also leaves out slots that have not been reused since an earlier lap.
    if (buckets[i].step >= lo && buckets[i].step <= hi) sum += buckets[i].amount;
  }
  return sum;
}

// used = min(max(reported, used), reported + recent), in range of the 32-bit count.
uint32_t believe(int64_t reported, uint32_t used, uint64_t recent_amount) noexcept {
  // Reported 100, used 130 and recent 20 give 120: of the local excess, only what the venue may
  // have missed is kept. Reported 100 and used 90 give 100. A negative report must be filtered out
  // before, as apply_reported_usage does, or the cast makes it huge.
  const uint64_t r = static_cast<uint64_t>(reported);
  uint64_t v = r > used ? r : used;
  const uint64_t cap = r + recent_amount;
  if (v > cap) v = cap;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Takes the first inactive slot and returns false when none is left. An interval of 0 is accepted
// and makes a window that never rolls. The start is 0, so a window moves onto a venue boundary at
// its first use once the clock has passed one interval.
bool install(RateWindow* windows, uint32_t limit, int64_t interval, int64_t offset) noexcept {
  // A negative length would never roll: its count would hold for the whole session.
  if (interval < 0) return false;
  for (uint32_t i = 0; i < kRateWindows; ++i) {
    RateWindow& w = windows[i];
    if (w.active != 0) continue;
    w = RateWindow{limit, interval, 0, 0, 1, offset, 0};
    return true;
  }
  return false;
}

// The locks of one call: the parent's when there is one, released on every path.
class ParentGuard {
 public:
  // A null p takes no lock, so calls with and without a parent share one path.
  explicit ParentGuard(SharedRate* p) noexcept : p_(p) {
    if (p_ != nullptr) p_->lock();
  }
  ~ParentGuard() {
    if (p_ != nullptr) p_->unlock();
  }
  ParentGuard(const ParentGuard&) = delete;
  ParentGuard& operator=(const ParentGuard&) = delete;

 private:
  SharedRate* p_;
};

// One window's boundaries on whole multiples of its interval in venue time.
void align_window(RateWindow& w, int64_t mono, int64_t venue_ns, int64_t diff) noexcept {
  if (w.active == 0 || w.interval <= 0) return;
  w.offset = diff;
  // Moving the boundary keeps the counts of a window still running; only one already due loses
  // them.
  if (mono - w.start >= w.interval) {
    w.used = 0;
    w.pending = 0;
  }
  w.start = mono - floor_mod(venue_ns, w.interval);
}

}  // namespace

// Takes the status and interval that admit returns. The interval matters only for status 3, where
// up to 10 s, up to 60 s and anything longer go to separate counters. Status 0, an admitted
// request, counts nothing.
void RateRefusalCounts::add(uint8_t status, int64_t interval) noexcept {
  switch (status) {
    case 1:
      ++paused;
      break;
    case 2:
      ++weight;
      break;
    case 3:
      if (interval <= k10s) {
        ++orders_10s;
      } else if (interval > k60s) {
        ++orders_1d;
      } else {
        ++orders_1m;
      }
      break;
    default:
      break;
  }
}

// Splits the intervals at the same limits as RateRefusalCounts::add, so text and counters agree.
const char* rate_refusal_text(uint8_t status, int64_t interval) noexcept {
  switch (status) {
    case 1:
      return "local rate limit: paused";
    case 2:
      return "local rate limit: weight";
    case 3:
      if (interval <= k10s) return "local rate limit: orders 10s";
      return interval > k60s ? "local rate limit: orders 1d" : "local rate limit: orders 1m";
    default:
      return "";
  }
}

void SharedRate::align_to_venue_clock(int64_t mono, int64_t venue_ns) noexcept {
  const int64_t diff = venue_ns - mono;
  // Kept so that windows installed later on this limiter take the same offset.
  clock_offset = diff;
  for (RateWindow& w : order_windows) align_window(w, mono, venue_ns, diff);
  if (parent) {
    ParentGuard guard(parent.get());
    for (RateWindow& w : parent->weight_windows) align_window(w, mono, venue_ns, diff);
  } else {
    for (RateWindow& w : weight_windows) align_window(w, mono, venue_ns, diff);
  }
}

// A spin lock that is not reentrant: a thread that takes it twice waits forever. Methods that run
// under it, such as penalize_locked and book_weight, therefore must not lock again.
void SharedRate::lock() noexcept {
  uint32_t polls = 0;
  while (lock_.exchange(1, std::memory_order_acquire) != 0) {
    // Waits on plain loads and retries the exchange only once the lock looks free, which spares
    // the cache line. Yielding every 1024 polls lets a holder that lost its processor run again.
    do {
      seqlock_detail::cpu_pause();
      if ((++polls & 1023u) == 0) sched_yield();
    } while (lock_.load(std::memory_order_relaxed) != 0);
  }
}

// Runs on the limiter that owns the weight windows, while own supplies the caller's weight_share,
// so children with different shares can draw on one parent.
bool SharedRate::weight_refused(const SharedRate& own, uint32_t weight, int64_t now,
                                double share) noexcept {
  const double q = own.weight_share * share;
  for (RateWindow& w : weight_windows) {
    if (w.active == 0) continue;
    roll(w, now);
    // A limit of 0 means the window counts but does not refuse.
    if (w.limit == 0) continue;
    const double cap = static_cast<double>(w.limit) * q;
    // With a limit of 1000 and q of 0.5 the cap is 500: at 490 used, a weight of 10 passes and 11
    // is refused.
    if (static_cast<double>(weight) + w.used > cap) return true;
    if (share < 1.0 && w.interval > 0) {
      // A background request may use 20% of its share at the start of a window, growing
      // linearly to all of it at the end, so it cannot crowd out the orders.
      double part = static_cast<double>(now - w.start) / static_cast<double>(w.interval);
      part = part < 0.2 ? 0.2 : (part > 1.0 ? 1.0 : part);
      // pending holds only what was booked here in this window; unlike used, venue reports do not
      // change it. With a cap of 500 in a 60 s window, 6 s in gives 0.1, raised to 0.2, so 100 may
      // be booked; 45 s in allows 375.
      if (static_cast<double>(weight) + w.pending > part * cap) return true;
    }
  }
  return false;
}

// Returns the first refusal found: 1 for paused or halted, 2 for weight, 3 for orders together
// with the window's interval, and 0 when admitted. Nothing is booked here.
RateAdmission SharedRate::admit(uint32_t weight, int64_t now, bool counts_order,
                                double share) noexcept {
  SharedRate* root = parent.get();
  {
    ParentGuard guard(root);
    SharedRate& w = root != nullptr ? *root : *this;
    if (w.halted != 0 || now < w.paused_until) return {1, 0};
    if (w.weight_refused(*this, weight, now, share)) return {2, 0};
  }
  if (counts_order) {
    for (RateWindow& w : order_windows) {
      if (w.active == 0) continue;
      roll(w, now);
      // With a limit of 100 and an order_share of 0.5, the 50th order passes and the 51st is
      // refused.
      if (w.limit > 0 &&
          static_cast<double>(w.used) + 1.0 > static_cast<double>(w.limit) * order_share) {
        return {3, w.interval};
      }
    }
  }
  return {0, 0};
}

// A request counts in full in each active window. On a parent the caller must already hold its
// lock.
void SharedRate::book_weight(uint32_t weight, int64_t now) noexcept {
  for (RateWindow& w : weight_windows) {
    if (w.active != 0) book(w, weight, now);
  }
  book_bucket(weight_buckets, weight, now);
}

void SharedRate::record(uint32_t weight, int64_t now, bool counts_order) noexcept {
  if (SharedRate* root = parent.get()) {
    ParentGuard guard(root);
    root->book_weight(weight, now);
  } else {
    book_weight(weight, now);
  }
  if (counts_order) {
    for (RateWindow& w : order_windows) {
      if (w.active != 0) book(w, 1, now);
    }
    book_bucket(order_buckets, 1, now);
  }
}

// The first refusal, or one more than 60 s after the last pause ended, waits only for the hint. A
// refusal soon after a pause raises the exponent; one during a pause does not, though it may
// extend the pause. With no hint: a refusal at 100 s sets no wait, one at 101 s pauses until 103
// s, and one at 105 s pauses until 109 s. On a parent the caller holds the lock.
int64_t SharedRate::penalize_locked(int64_t hint, int64_t now) noexcept {
  if (now >= paused_until) {
    if (penalties == 0 || now - paused_until > k60s) {
      consecutive = 0;
      ++penalties;
      // A venue may ask for any wait: held at the end of time.
      const int64_t until = saturating_add(now, hint > 0 ? hint : 0);
      if (until > paused_until) paused_until = until;
      return paused_until;
    }
    ++consecutive;
  }
  // Still paused: the back-off keeps its exponent.
  int64_t backoff = 0;
  if (consecutive != 0) {
    // Holding the shift at 20 keeps the product well inside 64 bits, however many refusals follow
    // each other.
    const uint32_t shift = consecutive < 20 ? consecutive : 20;
    backoff = kBackoffBase << shift;
    if (backoff > kBackoffCap) backoff = kBackoffCap;
  }
  ++penalties;
  const int64_t until = saturating_add(now, backoff > hint ? backoff : hint);
  // A pause is only ever lengthened, so a short hint cannot cut a longer wait already set.
  if (until > paused_until) paused_until = until;
  return paused_until;
}

// Set on the parent when there is one, so every limiter sharing it stops; admit then refuses with
// status 1 whatever the time.
void SharedRate::halt() noexcept {
  SharedRate& target = parent ? *parent : *this;
  target.lock();
  target.halted = 1;
  target.unlock();
}

int64_t SharedRate::penalize(int64_t hint, int64_t now) noexcept {
  if (SharedRate* root = parent.get()) {
    // The child counts its own refusals, while the parent's count, raised in penalize_locked,
    // covers those of its children together.
    ++penalties;
    ParentGuard guard(root);
    return root->penalize_locked(hint, now);
  }
  return penalize_locked(hint, now);
}

void SharedRate::apply_weight_report(int64_t weight, int64_t now) noexcept {
  // The report is applied to the first weight window only.
  RateWindow& w = weight_windows[0];
  if (w.active == 0) return;
  const uint64_t r = recent(weight_buckets, now);
  if (w.interval > 0) {
    roll(w, now);
    // Early in a window the venue may still be counting the previous one.
    if (now - w.start < kRecentNs) return;
  }
  w.used = believe(weight, w.used, r);
}

void SharedRate::apply_reported_usage(int64_t weight, int64_t orders, int64_t now) noexcept {
  if (weight >= 0) {
    if (SharedRate* root = parent.get()) {
      ParentGuard guard(root);
      root->apply_weight_report(weight, now);
    } else {
      apply_weight_report(weight, now);
    }
  }
  RateWindow& w = order_windows[0];
  // A negative count means nothing to apply, so weight and orders can be reported independently.
  if (orders >= 0 && w.active != 0) {
    const uint64_t r = recent(order_buckets, now);
    if (w.interval > 0) {
      roll(w, now);
      if (now - w.start < kRecentNs) return;
    }
    w.used = believe(orders, w.used, r);
  }
}

RateWindow SharedRate::window_state(uint32_t index) noexcept {
  if (index >= kRateWindows) return RateWindow{};
  lock();
  // The child's lock is taken before the parent's. Code that needs both must keep this order, or
  // two threads could wait on each other.
  RateWindow out = parent != nullptr ? parent->window_state(index) : weight_windows[index];
  unlock();
  return out;
}

RateStatus SharedRate::snapshot(int64_t now, uint64_t orders_sent) noexcept {
  RateStatus s = empty_rate_status();
  s.published = 1;
  s.orders_sent = orders_sent;
  if (SharedRate* root = parent.get()) {
    ParentGuard guard(root);
    s.paused = root->halted != 0 || now < root->paused_until ? 1 : 0;
  } else {
    s.paused = halted != 0 || now < paused_until ? 1 : 0;
  }

  auto status_of = [now](const RateWindow& w, double share) {
    RateWindowStatus r;
    r.interval_ms = w.interval / 1'000'000;
    // A window that is due shows 0 used without being rolled, as a snapshot only reads it.
    r.used = w.interval > 0 && now - w.start >= w.interval ? 0 : static_cast<int64_t>(w.used);
    r.limit = w.limit;
    r.allowed = static_cast<int64_t>(static_cast<double>(w.limit) * share);
    return r;
  };
  for (const RateWindow& w : order_windows) {
    if (w.active == 0) continue;
    const int64_t seconds = w.interval / 1'000'000'000;
    // Order windows of lengths other than 10 s, 60 s and one day are left out of the status.
    if (seconds == 10) {
      s.orders_10s = status_of(w, order_share);
    } else if (seconds == 60) {
      s.orders_1m = status_of(w, order_share);
    } else if (seconds == 86'400) {
      s.orders_1d = status_of(w, order_share);
    }
  }
  int64_t shortest = 0;
  for (uint32_t i = 0; i < kRateWindows; ++i) {
    // The parent's lock from the pause check is released by now, which it must be because
    // window_state takes it again.
    const RateWindow w = window_state(i);
    if (w.active == 0) continue;
    // The shorter interval wins, except that a status without a positive limit gives way to the
    // next active window.
    if (s.weight.limit <= 0 || w.interval < shortest) {
      s.weight = status_of(w, weight_share);
      shortest = w.interval;
    }
  }
  return s;
}

bool SharedRate::install_weight_window(uint32_t limit, int64_t interval) noexcept {
  return install(weight_windows, limit, interval, clock_offset);
}

bool SharedRate::install_order_window(uint32_t limit, int64_t interval) noexcept {
  return install(order_windows, limit, interval, clock_offset);
}

// Children of one parent may each ask for the same window. A match returns true without using
// another slot, and the lock held across search and install keeps two children from both adding
// it.
bool SharedRate::install_shared_weight_window(uint32_t limit, int64_t interval) noexcept {
  SharedRate* root = parent.get();
  if (root == nullptr) return install_weight_window(limit, interval);
  ParentGuard guard(root);
  for (const RateWindow& w : root->weight_windows) {
    if (w.active != 0 && w.limit == limit && w.interval == interval) return true;
  }
  return root->install_weight_window(limit, interval);
}

std::shared_ptr<SharedRate> SharedRate::for_key(const std::string& key) {
  // Lives until process exit: limiters outlive every venue that holds one.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<SharedRate>> registry;
  std::lock_guard<std::mutex> guard(mutex);
  // The first use of a key creates an empty slot, and later calls get the same limiter. The mutex
  // covers both steps, so two first callers cannot create two.
  std::shared_ptr<SharedRate>& slot = registry[key];
  if (slot == nullptr) slot = std::make_shared<SharedRate>();
  return slot;
}

std::string pool_rate_key(std::string_view kind, std::string_view rest_url,
                          const net::SourceAddress& source) {
  std::string key = std::string(kind) + " " + std::string(rest_url);
  // Requests from different source addresses get different keys, and so separate limiters when the
  // key is passed to for_key.
  if (!source.empty()) key += " from " + source.to_string();
  return key;
}

}  // namespace quovix::venues
