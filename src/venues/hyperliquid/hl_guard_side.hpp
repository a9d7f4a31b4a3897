#pragma once
// The state and steps of hl_schedule.cpp, hl_kill.cpp, hl_tick.cpp: the scheduleCancel the
// tick keeps ahead (the venue's dead-man switch), the cancel-all of the kill switch and of
// the trade link's loss, the tick's post time-outs and latency report. Private to the
// venue's files.
//
// Threads: everything runs on the venue thread except cancel_all, which the session may
// call while the venue thread runs. cancel_all therefore signs into its own buffers
// (kill_action, kill_body, kill_reply) and shares with the venue thread only the signer's
// nonce word, which next_nonce advances by compare-and-swap.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venues/hyperliquid/account_replies.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/trade_replies.hpp"

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::hyperliquid {

// A signed /exchange body: the action's JSON (at most 12,288 bytes) and the envelope.
inline constexpr std::size_t kGuardBodyBytes = 16384;
// Samples kept between two latency reports, per kind.
inline constexpr std::size_t kGuardMaxSamples = 100'000;
// A WebSocket post unanswered this long is given up.
inline constexpr int64_t kGuardPostTimeoutNs = 30'000'000'000;

// One order to cancel by its venue id.
using GuardPairs = std::vector<CancelById>;

struct HyperliquidVenue::GuardSide {
  // ---- scheduleCancel (venue thread) ----
  struct Schedule {
    int64_t first_try_ns = 0;       // when the first one was due since the reset; 0 not yet
    int64_t first_sent_ns = 0;      // when the first one was queued since the reset; 0 never
    int64_t last_sent_ns = 0;       // when the latest one was queued; 0 never
    int64_t last_confirmed_ns = 0;  // send time of the latest one confirmed; 0 none yet
    int64_t send_ns = 0;            // send time of the latest send; never 0 once one went
    uint32_t generation = 0;        // raised by every send and reset: older replies count not
    uint32_t expected = 0;
    uint32_t seen = 0;
    bool armed = false;    // one with a time queued since the last reset
    bool expired = false;  // a whole window without a confirmed refresh
    bool refused = false;  // the venue refused one: off for the life of the venue
  };
  struct Counters {
    uint64_t schedule_sends = 0;
    uint64_t schedule_confirms = 0;
    uint64_t schedule_failures = 0;  // refused, failed or unreadable
    uint64_t posts_expired = 0;
    uint64_t async_sweeps = 0;        // open-order replies of the trade link's cancel-all
    uint64_t async_cancels_sent = 0;  // orders in cancel actions it queued
    uint64_t async_cancels_lost = 0;  // orders whose action could not be built, signed or queued
    uint64_t latency_reports = 0;
  };

  Schedule schedule;
  Counters counters;
  // The venue thread's action, body and reply reader (scheduleCancel, the async cancel-all).
  ActionBuffer action{};
  char body[kGuardBodyBytes] = {};
  ReplyBodyBuffer reply;
  // The kill switch's own (the calling thread's).
  ActionBuffer kill_action{};
  char kill_body[kGuardBodyBytes] = {};
  ReplyBodyBuffer kill_reply;
  // How the blocking removal waits before a retry (empty: it sleeps). Tests replace it.
  std::function<void(int64_t ms)> sleep;
  // Post round trips and order open lags in ms, emptied by each latency report.
  std::vector<int64_t> round_trips;
  std::vector<int64_t> open_lags;

  // Runs at the end of the venue's constructor.
  static void on_construct(HyperliquidVenue& v);

  // The reply handling and the private stream book their samples here; past the bound a
  // sample is dropped.
  void note_round_trip(int64_t ms) noexcept {
    if (round_trips.size() < kGuardMaxSamples) round_trips.push_back(ms);
  }
  void note_open_lag(int64_t ms) noexcept {
    if (open_lags.size() < kGuardMaxSamples) open_lags.push_back(ms);
  }

  // ---- scheduleCancel (hl_schedule.cpp) ----
  // {"type":"scheduleCancel","time":T} in both forms, or without "time" for time <= 0 (the
  // removal); kind ScheduleCancel. False, both lengths 0, when a form does not fit.
  static bool encode_schedule_cancel(ActionBuffer& buffer, int64_t time_ms) noexcept;
  // The tick's step: the lapse check, then a refresh when one is due.
  static void tick_schedule(HyperliquidVenue& v, int64_t now) noexcept;
  // Queues one scheduleCancel for time_ms (wall clock) on POST /exchange.
  static void send_schedule_cancel(HyperliquidVenue& v, int64_t time_ms) noexcept;
  static void on_schedule_reply(HyperliquidVenue& v, uint32_t generation,
                                const net::HttpResponse& response) noexcept;

  // ---- cancel-all (hl_kill.cpp) ----
  // The asset of an open order's coin among the venue's instruments; false when none.
  static bool asset_of_coin(const HyperliquidVenue& v, std::string_view coin,
                            int32_t& asset) noexcept;
  // The pairs of the orders of coins this venue trades, in reply order.
  static void collect_pairs(const HyperliquidVenue& v, const std::vector<OpenOrderRow>& rows,
                            GuardPairs& out);
  // One /info frontendOpenOrders reply of the trade link's cancel-all.
  static void on_async_open_orders(HyperliquidVenue& v, bool ok, std::string_view body) noexcept;

  // ---- tick (hl_tick.cpp) ----
  static void expire_posts(HyperliquidVenue& v, int64_t now) noexcept;
  static void report_latency(HyperliquidVenue& v, int64_t now) noexcept;
  static bool send_private(HyperliquidVenue& v, const char* data, std::size_t len) noexcept;
};

}  // namespace quovix::venues::hyperliquid
