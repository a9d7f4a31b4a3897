#pragma once
// A venue's local rate limiter: request weight and order counts per time window, and a
// pause after the venue throttled the account. It answers and counts; it never blocks
// or sends. The members of a pool trade through one account and share its request
// weight: each member's limiter then has a parent, the account-wide limiter of for_key,
// which holds the weight windows while each member keeps its own order windows.
//
// A venue's own limiter belongs to the thread that owns the venue and takes no lock. A
// parent is shared by the pool's venue threads and is touched only under its spin lock;
// locks are taken from a child towards the root, never the other way.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/net/endpoint.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix::venues {

inline constexpr uint32_t kRateWindows = 4;
inline constexpr uint32_t kRateBuckets = 32;
inline constexpr int64_t kRateBucketNs = 125'000'000;

struct RateWindow {
  uint32_t limit = 0;    // 0: no limit
  int64_t interval = 0;  // ns
  uint32_t used = 0;     // counted in the current window, the venue's reports included
  int64_t start = 0;     // monotonic ns
  uint8_t active = 0;
  int64_t offset = 0;    // venue time minus monotonic time, aligns the boundaries
  uint32_t pending = 0;  // booked by this limiter in the current window
};

// Amount booked in one 125 ms step; bucket i holds the step whose number is i mod 32.
struct RateBucket {
  int64_t step = -1;
  uint32_t amount = 0;
};

// What admit answers.
enum class RateVerdict : uint8_t { Admitted = 0, Paused = 1, Weight = 2, OrderWindow = 3 };

struct RateAdmission {
  uint8_t status = 0;    // a RateVerdict
  int64_t interval = 0;  // ns, of the refusing order window (status 3), else 0
};

// Refusals by cause, as the status block shows them.
struct RateRefusalCounts {
  uint64_t weight = 0;
  uint64_t orders_10s = 0;
  uint64_t orders_1m = 0;
  uint64_t orders_1d = 0;
  uint64_t paused = 0;

  void add(uint8_t status, int64_t interval) noexcept;
  // Into the status block's five refusal counters.
  void copy_to(VenueStatus& status) const noexcept {
    status.rate_refused_weight = static_cast<int64_t>(weight);
    status.rate_refused_10s = static_cast<int64_t>(orders_10s);
    status.rate_refused_1m = static_cast<int64_t>(orders_1m);
    status.rate_refused_1d = static_cast<int64_t>(orders_1d);
    status.rate_refused_paused = static_cast<int64_t>(paused);
  }
};

// The share a history read asks admit for: a replay owed to a reconcile round (executions
// a lost private channel may have missed) ranks with the orders, the whole budget and no
// early-window ramp, so heavy order traffic cannot starve it; other reads are background
// work at their own share.
inline constexpr double replay_share(bool owed, double background) noexcept {
  return owed ? 1.0 : background;
}

// The reject text of a refused admission: "local rate limit: weight", ": orders 10s",
// ": orders 1m", ": orders 1d" or ": paused"; empty for status 0.
const char* rate_refusal_text(uint8_t status, int64_t interval) noexcept;

class alignas(64) SharedRate {
 public:
  SharedRate() noexcept = default;
  SharedRate(const SharedRate&) = delete;
  SharedRate& operator=(const SharedRate&) = delete;

  void lock() noexcept;
  void unlock() noexcept { lock_.store(0, std::memory_order_release); }

  RateAdmission admit(uint32_t weight, int64_t now, bool counts_order, double share) noexcept;
  void record(uint32_t weight, int64_t now, bool counts_order) noexcept;
  // Pauses admissions after a throttling reply; hint is the wait the venue asked for.
  // Returns the new paused_until (of the parent when there is one).
  int64_t penalize(int64_t hint, int64_t now) noexcept;
  // Admits nothing more from now on: the parent under its lock when there is one (the
  // venue refused the account's address, so every venue under it stops), else this one.
  void halt() noexcept;
  // The venue's own counts (weight for weight window 0, orders for order window 0); a
  // negative value was not reported.
  void apply_reported_usage(int64_t weight, int64_t orders, int64_t now) noexcept;
  // Weight window index of the root of the parent chain, copied under the locks.
  RateWindow window_state(uint32_t index) noexcept;
  RateStatus snapshot(int64_t now, uint64_t orders_sent) noexcept;

  // The first inactive slot takes the window; false when all four are in use or the
  // interval is negative (an interval of 0 is an unbounded window that never rolls). In
  // a limiter that serves as a parent, call install_weight_window under its lock, or
  // through a member (install_shared_weight_window) which takes it.
  bool install_weight_window(uint32_t limit, int64_t interval) noexcept;
  bool install_order_window(uint32_t limit, int64_t interval) noexcept;
  // Into the parent under its lock (skipped when an active window with the same limit
  // and interval is there already), else into this limiter.
  bool install_shared_weight_window(uint32_t limit, int64_t interval) noexcept;

  // Puts every active window's boundaries on whole multiples of its length in venue time,
  // venue_ns being the venue clock at the monotonic mono: this limiter's order windows,
  // and the parent's weight windows under its lock (this limiter's without a parent). A
  // window whose length has passed starts empty.
  void align_to_venue_clock(int64_t mono, int64_t venue_ns) noexcept;

  // The account-wide limiter of key, made with the defaults on the first call.
  static std::shared_ptr<SharedRate> for_key(const std::string& key);

 private:
  alignas(64) std::atomic<uint8_t> lock_{0};

 public:
  alignas(64) double weight_share = 1.0;
  double order_share = 1.0;
  std::shared_ptr<SharedRate> parent;
  RateWindow weight_windows[kRateWindows];
  RateWindow order_windows[kRateWindows];
  RateBucket weight_buckets[kRateBuckets];
  RateBucket order_buckets[kRateBuckets];
  int64_t clock_offset = 0;
  int64_t paused_until = 0;
  uint64_t penalties = 0;
  uint32_t consecutive = 0;
  uint8_t halted = 0;

 private:
  int64_t penalize_locked(int64_t hint, int64_t now) noexcept;
  bool weight_refused(const SharedRate& own, uint32_t weight, int64_t now,
                      double share) noexcept;
  void book_weight(uint32_t weight, int64_t now) noexcept;
  void apply_weight_report(int64_t weight, int64_t now) noexcept;
};

// The for_key key of a pool account: "<kind> <rest_url>", then " from <source>" when it
// binds to a source address, so that accounts reaching one REST base from one address
// share its request weight and others do not.
std::string pool_rate_key(std::string_view kind, std::string_view rest_url,
                          const net::SourceAddress& source);

}  // namespace quovix::venues
