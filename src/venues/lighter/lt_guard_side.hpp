#pragma once
// The tick's trading steps (lt_guard.cpp): the scheduled CancelAll, the unanswered
// transactions, the order watch and the latency log. Nested, so the steps reach the venue's
// members. Venue thread only; private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {

// A transaction unanswered this long is given up (its slot freed).
inline constexpr int64_t kGuardTxTimeoutNs = 30'000'000'000;
// An accepted order the account stream has not shown this long is warned about once.
inline constexpr int64_t kGuardSilentNs = 10'000'000'000;

struct LighterVenue::GuardSide {
  // The scheduled CancelAll (the venue's dead man's switch): zeroed by disconnect but for
  // the given-up latch.
  struct Schedule {
    int64_t first_try_ns = 0;    // the first refresh due since connect; 0 none yet
    int64_t first_sent_ns = 0;   // the first refresh that left the process; 0 none
    int64_t last_sent_ns = 0;    // the latest refresh that left the process; 0 none
    int64_t confirmed_ns = 0;    // send time of the latest refresh the venue accepted
    int64_t latest_send_ns = 0;  // the time stamped on the latest refresh, never 0
    uint32_t generation = 0;     // raised by every refresh and by disconnect
    uint32_t required = 0;
    uint32_t confirmations = 0;
    uint8_t fired = 0;     // a whole window without a confirmed refresh
    uint8_t sent = 0;      // one left since connect: disconnect aborts it
    uint8_t given_up = 0;  // the venue refused it for good: never again
  };
  struct Counters {
    uint64_t refreshes_sent = 0;
    uint64_t refreshes_confirmed = 0;
    uint64_t refreshes_refused = 0;
    uint64_t refresh_build_failures = 0;
    uint64_t txs_unanswered = 0;
    uint64_t silent_orders = 0;
    uint64_t ends_forced = 0;
    uint64_t latency_logs = 0;
    uint64_t auth_renewals = 0;
  };

  Schedule schedule;
  Counters counters;
  int64_t last_latency_ns = 0;  // 0: the first tick stamps it
  // The order watch's lists, reserved once: the tick walks and acts without allocating.
  std::vector<uint64_t> silent;
  std::vector<uint64_t> ended;
  // How disconnect's blocking abort waits before a retry (empty: it sleeps).
  std::function<void(int64_t ms)> sleep;

  // Runs at the end of the venue's constructor.
  static void on_construct(LighterVenue& v);
  // The tick's steps after the pings, in the tick's order: the auth renewal, transactions
  // unanswered, the order watch, the reconcile request they ask, the scheduled cancel, the
  // latency log, the order table's room.
  static void tick(LighterVenue& v, int64_t now) noexcept;
  // Figures of the trading side staged into the status block before it is published.
  static void stage_status(LighterVenue& v) noexcept;

  static void renew_auth(LighterVenue& v, int64_t now) noexcept;
  // The count of slots freed.
  static uint32_t expire_transactions(LighterVenue& v, int64_t now) noexcept;
  // Whether either list was not empty.
  static bool watch_orders(LighterVenue& v, int64_t now) noexcept;
  static void tick_schedule(LighterVenue& v, int64_t now) noexcept;
  static void send_schedule_cancel(LighterVenue& v) noexcept;
  static void log_latency(LighterVenue& v, int64_t now) noexcept;
};

}  // namespace quovix::venues::lighter
