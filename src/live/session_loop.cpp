// The session's supervisor: the main loop on the calling thread, the fixed-order shutdown
// under the watchdog, the exit code, and the release of everything the frame holds.

#include "quovix/live/session_loop.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/live/session_frame.hpp"
#include "quovix/live/session_summary.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/store/store_session.hpp"
#include "quovix/venues/paper_venue.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {

std::string_view stop_reason_text(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::DurationElapsed: return "duration elapsed";
    case StopReason::Signal: return "signal";
    case StopReason::OrderRingOverflow: return "order ring overflow";
    case StopReason::KillSwitch: return "kill switch";
    case StopReason::SlowTierFailed: return "slow tier failed";
    case StopReason::InlineFailed: return "the engine could not run inline";
    case StopReason::JournalFailed: return "the journal cannot be written";
    case StopReason::ControlStop: return "control socket: stop";
    case StopReason::GatewayLost: return "the gateway went away";
    case StopReason::ControlHandoff: return "control socket: handoff";
    case StopReason::TakeoverFailed: return "the standby did not take over";
    case StopReason::None: break;
  }
  return "?";
}

int session_exit_code(StopReason reason, int takeover_code, bool cancel_all_ok,
                      bool overflow_seen) noexcept {
  if (!cancel_all_ok || overflow_seen) return exit_code::kFailed;
  switch (reason) {
    case StopReason::None:
    case StopReason::DurationElapsed:
    case StopReason::Signal:
    case StopReason::ControlStop:
    case StopReason::ControlHandoff: return exit_code::kOk;
    case StopReason::OrderRingOverflow:
    case StopReason::InlineFailed:
    case StopReason::JournalFailed:
    case StopReason::GatewayLost: return exit_code::kFailed;
    case StopReason::KillSwitch: return exit_code::kKilled;
    case StopReason::SlowTierFailed: return exit_code::kSlowTier;
    case StopReason::TakeoverFailed: return takeover_code != 0 ? takeover_code : exit_code::kLocked;
  }
  return exit_code::kFailed;
}

bool gateway_attachment_closed(int socket) noexcept {
  if (socket < 0) return true;
  pollfd p{};
  p.fd = socket;
  p.events = POLLIN | POLLRDHUP;
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return errno != EINTR;
  if (n == 0) return false;
  return (p.revents & (POLLIN | POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0;
}

namespace {

constexpr uint8_t kLoopKillCommand = 3;
constexpr uint8_t kLoopAllVenues = 255;

void loop_sleep(int64_t ns) noexcept {
  if (ns <= 0) return;
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // A signal cuts the sleep short; the pass then sees it at once.
  ::nanosleep(&t, nullptr);
}

// The first reason wins, except where the caller overrides it.
void set_reason(SessionFrame& f, StopReason reason) noexcept {
  uint32_t running = 0;
  f.stop_reason.compare_exchange_strong(running, static_cast<uint32_t>(reason),
                                        std::memory_order_acq_rel);
}

StopReason current_reason(const SessionFrame& f) noexcept {
  return static_cast<StopReason>(f.stop_reason.load(std::memory_order_acquire));
}

std::string decimal8_text(int64_t raw) {
  char buf[48];
  const std::size_t n = format_decimal8(raw, buf);
  return std::string(buf, n);
}

struct LoopState {
  std::unique_ptr<EngineStatus> status = std::make_unique<EngineStatus>();
  int64_t next_state_ns = 0;
  int64_t next_tick_ns = 0;
  uint64_t ticks = 0;
  int64_t next_reminder_ns = 0;
  std::vector<uint8_t> overflow_reported;  // by slot
  bool overflow_seen = false;
  std::vector<VenueStatus> standby_statuses;
  int64_t next_tsc_ns = 0;  // 0: no recalibration
  uint64_t tsc_anchors = 0;
  uint64_t tsc_steps = 0;
  int64_t tsc_last_offset_ns = 0;
};

// An exception that ended the loop's passes. Kept in place: the copy must not allocate
// when the exception was an allocation's.
struct LoopFailure {
  bool failed = false;
  char what[160] = {};

  void set(const char* text) noexcept {
    failed = true;
    std::size_t n = 0;
    for (; text != nullptr && text[n] != '\0' && n + 1 < sizeof what; ++n) what[n] = text[n];
    what[n] = '\0';
  }
};

void read_engine_status(SessionFrame& f, LoopState& s) {
  if (f.runner) {
    *s.status = f.runner->read_status();
  } else {
    *s.status = EngineStatus{};
  }
}

// Reports every slot whose order-event overflow counter turned non-zero since the last
// look; the first one stops the session when nothing else has.
void check_overflows(SessionFrame& f, LoopState& s) {
  s.overflow_reported.resize(f.slots.size(), 0);
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    const VenueSlot& slot = *f.slots[i];
    if (s.overflow_reported[i] != 0) continue;
    if (slot.order_event_overflows.load(std::memory_order_acquire) == 0) continue;
    s.overflow_reported[i] = 1;
    s.overflow_seen = true;
    QUOVIX_LOG_ERROR("order ring overflow on {}: tripping the kill switch",
                     i < f.venue_names.size() ? std::string_view(f.venue_names[i])
                                              : std::string_view("?"));
    set_reason(f, StopReason::OrderRingOverflow);
  }
}

void check_failures(SessionFrame& f) {
  if (current_reason(f) != StopReason::None) return;
  if (f.single && f.inline_state.failed.load(std::memory_order_acquire) != 0) {
    set_reason(f, StopReason::InlineFailed);
    return;
  }
  if (f.gateway && gateway_attachment_closed(f.gateway_socket)) {
    QUOVIX_LOG_ERROR("the gateway closed the attachment: no market data, no orders");
    set_reason(f, StopReason::GatewayLost);
    return;
  }
  if (f.journal && f.journal_started && f.journal->failed()) {
    QUOVIX_LOG_ERROR("journal write failed ({}): tripping the kill switch and shutting down",
                     journal_error_name(f.journal->error()));
    set_reason(f, StopReason::JournalFailed);
    return;
  }
  if (f.options.host && f.options.host->slow_tier_check) {
    const std::string failure = f.options.host->slow_tier_check();
    if (!failure.empty()) {
      QUOVIX_LOG_ERROR("quovix-live: {}", failure);
      set_reason(f, StopReason::SlowTierFailed);
    }
  }
}

void check_kills(SessionFrame& f, LoopState& s, int64_t now) {
  const EngineStatus& st = *s.status;
  const std::size_t venues = f.venue_names.size();
  KillRecord& record = f.kill_record;
  record.venue_seen.resize(venues, 0);
  uint32_t trading = 0;
  for (std::size_t i = 0; i < venues; ++i) {
    if ((st.kill_flags & venue_kill_bit(static_cast<uint32_t>(i))) == 0) ++trading;
  }
  for (std::size_t i = 0; i < venues; ++i) {
    const uint32_t bit = venue_kill_bit(static_cast<uint32_t>(i));
    if ((st.kill_flags & bit) == 0 || record.venue_seen[i] != 0) continue;
    record.venue_seen[i] = 1;
    const auto why = static_cast<KillReason>(
        st.venue_kill_reasons[venue_kill_slot(static_cast<uint32_t>(i))]);
    QUOVIX_LOG_ERROR(
        "[{}] venue kill switch engaged ({}): its quotes are pulled and new orders to it are "
        "refused; {} of {} venue(s) still trading",
        i < f.venue_names.size() ? std::string_view(f.venue_names[i]) : std::string_view("?"),
        to_string(why), trading, venues);
  }
  if ((st.kill_flags & 1u) == 0) return;
  const auto reason = static_cast<KillReason>(st.kill_reason);
  if (reason == KillReason::Requested) return;  // an operator kill neither stops nor logs
  const bool first = record.engine_reason == 0;
  if (first) record.engine_reason = st.kill_reason == 0 ? 0xff : st.kill_reason;
  if (!f.on_kill_stay) {
    if (first) set_reason(f, StopReason::KillSwitch);
    return;
  }
  if (first || now >= s.next_reminder_ns) {
    QUOVIX_LOG_ERROR(
        "quovix-live: kill switch engaged ({}, flags={:#x}) and [engine] on_kill = \"stay\": "
        "quoting is off and no new orders are sent; stop the process (SIGINT/SIGTERM) to cancel "
        "all and exit",
        to_string(reason), st.kill_flags);
    s.next_reminder_ns = now + f.loop_timing.kill_reminder_ns;
  }
}

void serve_hangup(SessionFrame& f) {
  take_terminal_hangup();  // logs that a terminal hang-up leaves the kill switch alone
  if (!take_hangup()) return;
  QUOVIX_LOG_WARN("SIGHUP: clearing the kill switch and resuming quoting");
  ClearKillContext c;
  c.stop_reason = &f.stop_reason;
  if (f.poster == nullptr || !f.poster->post_unkill(c)) {
    QUOVIX_LOG_ERROR("control ring full: kill reset message dropped");
    return;
  }
  std::fill(f.kill_record.venue_seen.begin(), f.kill_record.venue_seen.end(), 0);
  f.kill_record.engine_reason = 0;
  f.kill.latched = false;
  f.kill.reason = 0;
}

void write_state_files(SessionFrame& f, LoopState& s, StatusState state) {
  write_kill_state(f.kill_write, *s.status);
  publish_status(f.publication, state);
  save_strategy_state(f.strategy_state);
}

constexpr uint64_t kDryRunReportTicks = 5;

// The paper venues' report; each shows its copy as of its last tick.
void report_dry_run(const SessionFrame& f) {
  std::vector<const PaperBookSource*> papers;
  papers.reserve(f.slots.size());
  for (const auto& slot : f.slots) papers.push_back(slot->paper);
  dry_run_report(papers, f.instruments);
}

void tick_venues(SessionFrame& f, LoopState& s) {
  ++s.ticks;
  for (const auto& slot : f.slots) {
    if (!slot->reactor || !slot->venue) continue;
    venues::Venue* venue = slot->venue.get();
    slot->reactor->post([venue] { venue->tick(mono_clock_ns()); });
  }
  if (f.status_interval_s > 0 && s.ticks % static_cast<uint64_t>(f.status_interval_s) == 0) {
    for (const auto& slot : f.slots) {
      if (slot->venue) log_venue_stats(*slot->venue);
    }
  }
  if (f.dry_run && s.ticks % kDryRunReportTicks == 0) report_dry_run(f);
}

void standby_pass(SessionFrame& f, LoopState& s, int64_t now) {
  s.standby_statuses.clear();
  if (f.warm_context.takeover && !f.warm.handoff_sent) {
    for (const auto& slot : f.slots) {
      if (slot->venue) s.standby_statuses.push_back(slot->venue->read_status());
    }
  }
  const StandbyResult r = standby_step(f.warm, f.warm_context, s.standby_statuses, now);
  if (r.kind == StandbyResult::Kind::Holding) {
    f.active = true;
  } else if (r.kind == StandbyResult::Kind::Stop) {
    f.takeover_code = r.exit_code;
    f.stop_reason.store(static_cast<uint32_t>(StopReason::TakeoverFailed),
                        std::memory_order_release);
  }
}

void run_passes(SessionFrame& f, LoopState& s) {
  const LoopTiming& t = f.loop_timing;
  s.next_state_ns = f.run_start_ns + t.state_period_ns;
  s.next_tick_ns = f.run_start_ns + t.tick_period_ns;
  const int64_t duration = f.options.duration_ns;
  const int64_t tsc_period = int64_t{f.effective.engine.tsc_recalibrate_s} * 1'000'000'000;
  if (tsc_period > 0 && f.tsc_clock) s.next_tsc_ns = f.run_start_ns + tsc_period;
  while (current_reason(f) == StopReason::None) {
    loop_sleep(f.active ? t.active_pass_ns : t.standby_pass_ns);
    if (!f.active && stop_signal() == 0) {
      standby_pass(f, s, mono_clock_ns());
      if (current_reason(f) == StopReason::TakeoverFailed) break;
    }
    if (f.control_socket.fd() >= 0) f.control_socket.poll(f.plane);
    if (stop_signal() != 0) {
      f.stop_reason.store(static_cast<uint32_t>(StopReason::Signal), std::memory_order_release);
    }
    const int64_t now = mono_clock_ns();
    if (duration > 0 && now - f.run_start_ns >= duration) set_reason(f, StopReason::DurationElapsed);
    check_overflows(f, s);
    check_failures(f);
    read_engine_status(f, s);
    check_kills(f, s, now);
    serve_hangup(f);
    if (now >= s.next_state_ns) {
      s.next_state_ns = std::max(s.next_state_ns + t.state_period_ns, now);
      write_state_files(f, s, StatusState::running);
    }
    if (s.next_tsc_ns != 0 && now >= s.next_tsc_ns) {
      const TscRecalibration r =
          TscClock::recalibrate(f.tsc_calibrator, f.tsc_published, f.tsc_mapping);
      if (r.updated) {
        ++s.tsc_anchors;
        s.tsc_last_offset_ns = r.drift_ns;
      }
      if (r.wall_step) ++s.tsc_steps;
      s.next_tsc_ns = now + tsc_period;
    }
    if (now >= s.next_tick_ns) {
      s.next_tick_ns = std::max(s.next_tick_ns + t.tick_period_ns, now);
      tick_venues(f, s);
    }
  }
}

void log_reason_line(StopReason reason, const SessionFrame& f, const LoopFailure& failure) {
  if (failure.failed) {
    QUOVIX_LOG_ERROR("quovix-live: shutting down (the main loop failed: {})",
                     std::string_view(failure.what));
    return;
  }
  switch (reason) {
    case StopReason::DurationElapsed:
    case StopReason::Signal:
    case StopReason::ControlStop:
    case StopReason::ControlHandoff:
      QUOVIX_LOG_INFO("quovix-live: shutting down ({})", stop_reason_text(reason));
      break;
    case StopReason::OrderRingOverflow:
      QUOVIX_LOG_WARN("quovix-live: shutting down (order ring overflow)");
      break;
    case StopReason::KillSwitch:
      QUOVIX_LOG_ERROR("quovix-live: shutting down (kill switch: {}; [engine] on_kill = \"exit\")",
                       to_string(static_cast<KillReason>(
                           f.kill_record.engine_reason == 0xff ? 0 : f.kill_record.engine_reason)));
      break;
    case StopReason::SlowTierFailed:
      QUOVIX_LOG_ERROR("quovix-live: shutting down (slow tier failed)");
      break;
    case StopReason::InlineFailed:
      QUOVIX_LOG_ERROR("quovix-live: shutting down (the engine could not run inline)");
      break;
    case StopReason::JournalFailed:
      QUOVIX_LOG_ERROR("quovix-live: shutting down (the journal cannot be written: {})",
                       f.journal ? journal_error_name(f.journal->error()) : std::string_view("?"));
      break;
    case StopReason::GatewayLost:
      QUOVIX_LOG_ERROR("quovix-live: shutting down (the gateway went away)");
      break;
    case StopReason::TakeoverFailed:
      QUOVIX_LOG_ERROR("quovix-live: shutting down (the standby did not take over)");
      break;
    case StopReason::None: break;
  }
}

// Blocking cancel-all of every private venue, on this thread while the venue threads run.
bool cancel_everything(SessionFrame& f) {
  if (f.gateway) {
    QUOVIX_LOG_WARN(
        "quovix-live: no venue cancel_all here: the gateway cancels every open order when this "
        "attachment closes");
    return true;
  }
  if (!f.active) {
    QUOVIX_LOG_WARN(
        "quovix-live: no venue cancel_all: this standby never took over, and the orders on the "
        "account are another session's");
    return true;
  }
  if (f.dry_run) return true;
  bool ok = true;
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    if (!f.slots[i]->venue) continue;
    if (i < f.effective.venues.size() && f.effective.venues[i].public_only) continue;
    if (!f.slots[i]->venue->cancel_all()) ok = false;
  }
  return ok;
}

// The second cancel-all round runs only where the first one sent requests.
bool sweeps_after_pause(const SessionFrame& f) { return !f.gateway && f.active && !f.dry_run; }

constexpr int64_t kOwedPressPeriodNs = 1'000'000'000;

// What one venue thread last said about its owed replay: -1 while a question is out, else
// the venue time the replay still has to read from (0: nothing owed).
struct OwedProbe {
  VenueSlot* slot = nullptr;
  uint8_t venue = 0;
  std::shared_ptr<std::atomic<int64_t>> from = std::make_shared<std::atomic<int64_t>>(-1);
  int64_t last = -1;
};

void ask_owed(OwedProbe& p, bool press) {
  p.from->store(-1, std::memory_order_release);
  venues::Venue* venue = p.slot->venue.get();
  p.slot->reactor->post([venue, from = p.from, press] {
    if (press) venue->press_owed_replay();
    from->store(venue->owed_replay_from(), std::memory_order_release);
  });
}

// Executions a lost private link may have hidden: each venue's owed replay runs now, while
// the engine still books what it brings, for as long as the bound allows. What is still
// owed then is handed to the store, so that the next start replays it.
std::vector<store::OwedReplayWindow> finish_owed_replays(SessionFrame& f) {
  std::vector<store::OwedReplayWindow> out;
  if (!sweeps_after_pause(f)) return out;
  std::vector<OwedProbe> probes;
  for (std::size_t i = 0; i < f.slots.size() && i < 255; ++i) {
    VenueSlot& slot = *f.slots[i];
    if (!slot.venue || !slot.reactor) continue;
    if (i < f.effective.venues.size() && f.effective.venues[i].public_only) continue;
    OwedProbe p;
    p.slot = &slot;
    p.venue = static_cast<uint8_t>(i);
    probes.push_back(std::move(p));
  }
  if (probes.empty()) return out;
  const int64_t start = mono_clock_ns();
  const int64_t deadline = start + f.loop_timing.owed_replay_bound_ns;
  int64_t next_press = start + kOwedPressPeriodNs;
  for (OwedProbe& p : probes) ask_owed(p, true);
  bool waited = false;
  for (;;) {
    loop_sleep(f.loop_timing.active_pass_ns);
    const int64_t now = mono_clock_ns();
    bool pending = false;
    for (OwedProbe& p : probes) {
      const int64_t from = p.from->load(std::memory_order_acquire);
      if (from >= 0) {
        if (from > 0 && p.last < 0) {
          QUOVIX_LOG_WARN("[{}] shutdown: replaying the executions owed since venue time {} ms",
                          p.slot->venue->name(), from);
          waited = true;
        }
        p.last = from;
      }
      if (p.last != 0) pending = true;
    }
    if (!pending || now >= deadline) break;
    const bool press = now >= next_press;
    if (press) next_press = now + kOwedPressPeriodNs;
    for (OwedProbe& p : probes) {
      if (p.last != 0 && p.from->load(std::memory_order_acquire) >= 0) ask_owed(p, press);
    }
  }
  for (const OwedProbe& p : probes) {
    if (p.last <= 0) continue;  // done, or a venue thread that never answered
    QUOVIX_LOG_ERROR(
        "[{}] shutdown: the owed execution replay did not finish in {} s: executions from venue "
        "time {} ms on may be missing; the session is recorded as not clean and the next start "
        "replays from there",
        p.slot->venue->name(), f.loop_timing.owed_replay_bound_ns / 1'000'000'000, p.last);
    out.push_back({p.venue, p.last});
  }
  // The engine books what the replay published before it is stopped.
  if (waited) loop_sleep(f.loop_timing.shutdown_pause_ns);
  return out;
}

// One venue's settling round: target is the count of ended rounds at which it has ended
// (0: the venue runs none), ended the venue's last answer; -1 before the first answer of
// each, and ended -2 while a question is out.
struct SettleProbe {
  VenueSlot* slot = nullptr;
  std::shared_ptr<std::atomic<int64_t>> target = std::make_shared<std::atomic<int64_t>>(-1);
  std::shared_ptr<std::atomic<int64_t>> ended = std::make_shared<std::atomic<int64_t>>(-1);
  bool done = false;
};

// Orders the venues still hold shadows of after the cancel-alls and the replay (a cancel
// whose answer left the outcome open, events lost with a down private link): one
// open-order round per such venue, within the replay's bound, so that the engine closes
// what the venue no longer lists, filled or canceled by the executions now booked.
void settle_open_orders(SessionFrame& f) {
  if (!sweeps_after_pause(f)) return;
  std::vector<SettleProbe> probes;
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    VenueSlot& slot = *f.slots[i];
    if (!slot.venue || !slot.reactor) continue;
    if (i < f.effective.venues.size() && f.effective.venues[i].public_only) continue;
    const int64_t shadows = slot.venue->read_status().shadows;
    if (shadows <= 0) continue;
    QUOVIX_LOG_WARN("[{}] shutdown: the venue still holds {} order shadow(s): an open-order "
                    "round settles them",
                    slot.venue->name(), shadows);
    SettleProbe p;
    p.slot = &slot;
    venues::Venue* venue = slot.venue.get();
    slot.reactor->post([venue, target = p.target] {
      target->store(static_cast<int64_t>(venue->ask_settle_round()), std::memory_order_release);
    });
    probes.push_back(std::move(p));
  }
  if (probes.empty()) return;
  const int64_t deadline = mono_clock_ns() + f.loop_timing.owed_replay_bound_ns;
  for (;;) {
    loop_sleep(f.loop_timing.active_pass_ns);
    bool pending = false;
    for (SettleProbe& p : probes) {
      if (p.done) continue;
      const int64_t target = p.target->load(std::memory_order_acquire);
      const int64_t ended = p.ended->load(std::memory_order_acquire);
      if (target == 0 || (target > 0 && ended >= target)) {
        p.done = true;
        continue;
      }
      pending = true;
      if (target < 0 || ended == -2) continue;  // a question is out
      p.ended->store(-2, std::memory_order_release);
      venues::Venue* venue = p.slot->venue.get();
      p.slot->reactor->post([venue, ended = p.ended] {
        ended->store(static_cast<int64_t>(venue->settle_rounds_ended()), std::memory_order_release);
      });
    }
    if (!pending || mono_clock_ns() >= deadline) break;
  }
  for (const SettleProbe& p : probes) {
    if (!p.done) {
      QUOVIX_LOG_WARN("[{}] shutdown: the open-order round did not end in {} s",
                      p.slot->venue->name(), f.loop_timing.owed_replay_bound_ns / 1'000'000'000);
    }
  }
  // The engine books the round's snapshot before it is stopped.
  loop_sleep(f.loop_timing.shutdown_pause_ns);
}

// Once the engine has stopped: each order it still holds is named, and makes the end
// not clean, so that the next start settles it by the venue's listing and executions.
bool report_unsettled_orders(SessionFrame& f) {
  if (!f.runner || !f.active || f.dry_run || f.gateway) return false;
  constexpr uint32_t kNamed = 64;
  OpenOrderRef open[kNamed];
  const uint32_t n = f.runner->open_orders(open, kNamed);
  for (uint32_t i = 0; i < n && i < kNamed; ++i) {
    const OpenOrderRef& o = open[i];
    const std::string_view venue = o.venue < f.slots.size() && f.slots[o.venue]->venue
                                       ? f.slots[o.venue]->venue->name()
                                       : std::string_view("?");
    QUOVIX_LOG_ERROR(
        "[{}] shutdown: order {} (filled {} of {}) is still open: neither the cancel-all, the "
        "replay nor an open-order round settled it; the session is recorded as not clean and "
        "the next start settles it",
        venue, format_client_order_id(ClientOrderId{o.client_id}).view(), decimal8_text(o.filled),
        decimal8_text(o.qty));
  }
  if (n > kNamed) {
    QUOVIX_LOG_ERROR("shutdown: {} more order(s) still open", n - kNamed);
  }
  return n != 0;
}

void stop_engine(SessionFrame& f) {
  if (f.runner) f.runner->request_stop();
  if (f.engine.joinable()) f.engine.join();
}

void stop_venue_threads(SessionFrame& f) {
  for (const auto& slot : f.slots) {
    slot->stop.store(1, std::memory_order_release);
    slot->wake_reactor();
  }
  for (const auto& slot : f.slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

void log_end_lines(SessionFrame& f, LoopState& s, bool cancel_ok, int64_t shutdown_start) {
  const EngineCounters c = f.runner ? f.runner->counters() : EngineCounters{};
  QUOVIX_LOG_INFO(
      "quovix-live: events={} book_updates={} orders={} cancels={} replaces={} fills={} "
      "risk_rejects={} venue_rejects={}",
      c.events, c.book_updates, c.new_orders, c.cancels, c.replaces, c.fills, c.risk_rejects,
      c.venue_rejects);
  const EngineStatus& st = *s.status;
  if (st.presence_ns > 0) {
    QUOVIX_LOG_INFO("quovix-live: quoting two_sided={:.1f}% of {:.2f} instrument-seconds",
                    100.0 * static_cast<double>(st.two_sided_ns) / static_cast<double>(st.presence_ns),
                    static_cast<double>(st.presence_ns) / 1e9);
  }
  if (f.dry_run) {
    // The paper venues answer every command; what the engine sent them is what it would
    // have sent.
    QUOVIX_LOG_INFO("quovix-live: dry run: would have sent {} orders, {} cancels, {} replaces "
                    "(none was sent)",
                    c.new_orders, c.cancels, c.replaces);
  }
  log_final_summary("risk_rejects", c.risk_rejects_by_code);
  log_final_summary("venue_rejects", c.venue_rejects_by_code);
  if (c.quotes_withheld_balance != 0) {
    QUOVIX_LOG_INFO("quovix-live: balance_withheld={} (quote orders the balance no longer covered)",
                    c.quotes_withheld_balance);
  }
  QUOVIX_LOG_INFO(
      "quovix-live: realized_pnl={} unrealized_pnl={} fees={} tick_to_trade p50={} ns p99={} ns",
      decimal8_text(c.realized), decimal8_text(c.unrealized), decimal8_text(c.fees),
      c.tick_to_trade_p50_ns, c.tick_to_trade_p99_ns);
  if (c.funding != 0) {
    QUOVIX_LOG_INFO("quovix-live: funding={} (part of realized_pnl)", decimal8_text(c.funding));
  }
  if (!f.effective.accounting.reporting_currency.empty()) {
    QUOVIX_LOG_INFO("quovix-live: the PnL totals are in {} ([accounting])",
                    f.effective.accounting.reporting_currency);
  }
  for (const auto& slot : f.slots) {
    if (!slot->venue) continue;
    const VenueStatus v = slot->venue->read_status();
    const std::string_view name = slot->venue->name();
    QUOVIX_LOG_INFO(
        "[{}] final: books={}/{} md_msgs={} resyncs={} orders={} cancels={} order_events={} "
        "reconnects={}",
        name, v.books_synced, v.books_subscribed, v.md_msgs, v.resyncs, v.orders, v.cancels,
        v.order_events, v.reconnects);
    log_order_latency(name, v, true);
    log_feed_stats(name, feed_section(v), true);
  }
  QUOVIX_LOG_INFO("quovix-live: tsc clock re-anchors={} steps={} last_offset_ns={}", s.tsc_anchors,
                  s.tsc_steps, s.tsc_last_offset_ns);
  if (st.kill_reason > static_cast<uint8_t>(KillReason::Requested) || st.venue_kills != 0) {
    QUOVIX_LOG_ERROR("quovix-live: kill switch flags={:#x} reason={} kills={} venue_kills={}",
                     st.kill_flags, to_string(static_cast<KillReason>(st.kill_reason)),
                     st.kill_trips, st.venue_kills);
  }
  QUOVIX_LOG_INFO("quovix-live: shutdown took {} ms (cancel_all {})",
                  (mono_clock_ns() - shutdown_start) / 1'000'000, cancel_ok ? "ok" : "FAILED");
}

void end_store(SessionFrame& f, const LoopState& s, int code, bool failed, bool unsettled,
               std::vector<store::OwedReplayWindow> owed) {
  if (!f.store) return;
  if (!f.store_session_begun) {
    f.store->stop();
    return;
  }
  store::SessionEnd end;
  end.session_id = static_cast<uint64_t>(f.start_ns);
  end.stopped_ns = wall_clock_ns();
  end.exit_code = code;
  const EngineStatus& st = *s.status;
  end.kill_reason = st.kill_reason;
  end.kill_latched = f.kill.latched ? 1 : 0;
  if (f.journal) {
    end.journal_parts = f.journal->parts();
    end.journal_complete = f.journal->failed() ? 0 : 1;
    end.journal_bytes = f.journal->closed_bytes() + f.journal->current_bytes();
  }
  const EngineCounters c = f.runner ? f.runner->counters() : EngineCounters{};
  end.events = c.events;
  end.orders_sent = c.new_orders;
  end.cancels_sent = c.cancels;
  end.replaces_sent = c.replaces;
  end.fills = c.fills;
  end.risk_rejects = c.risk_rejects;
  end.venue_rejects = c.venue_rejects;
  end.records_dropped = c.store_dropped;
  // A later session trusts a clean one's rows for its resume marks: a hole in them, or an
  // end that was not the loop's own, must not pass for clean.
  if (c.store_dropped != 0) {
    QUOVIX_LOG_WARN("store: the engine dropped {} record(s) on a full store ring: the session is "
                    "recorded as not clean",
                    c.store_dropped);
  }
  end.clean_shutdown = c.store_dropped == 0 && !failed && !unsettled && owed.empty() ? 1 : 0;
  end.owed_replays = std::move(owed);
  end.realized = c.realized;
  end.unrealized = c.unrealized;
  end.fees = c.fees;
  end.funding = c.funding;
  store::end_store_session(*f.store, end);
  f.store_session_begun = false;
}

// Steps 1 to 19 once the loop has ended, for its reason or for the exception that ended
// it (failed: the engine's kill is an unplanned one and the exit code is 5).
int shut_down(SessionFrame& f, LoopState& s, StopReason reason, const LoopFailure& failure) {
  // 1-2. Bound the shutdown; the side threads go first, then the control socket.
  if (f.watchdog) {
    const int64_t now = mono_clock_ns();
    f.watchdog->arm(now == 0 ? 1 : now);
  }
  if (f.auditor && f.auditor->running()) f.auditor->stop();
  if (f.treasury) f.treasury->request_stop();
  f.control_socket.close();

  // 3-6.
  const int64_t shutdown_start = mono_clock_ns();
  read_engine_status(f, s);
  write_kill_state(f.kill_write, *s.status);
  read_engine_status(f, s);
  publish_status(f.publication, StatusState::stopping);
  log_reason_line(reason, f, failure);
  if (f.param_source) f.param_source->close();
  if (f.param_publisher) close_param_publisher(*f.param_publisher);
  if (f.dry_run) report_dry_run(f);

  // 7. Kill every venue; the value tells the engine whether this is a planned stop.
  if (reason != StopReason::KillSwitch && f.poster) {
    const bool planned =
        !failure.failed &&
        (reason == StopReason::DurationElapsed || reason == StopReason::Signal ||
         reason == StopReason::ControlStop || reason == StopReason::ControlHandoff);
    if (!f.poster->post_message(kLoopKillCommand, kLoopAllVenues, planned ? 1 : 0)) {
      QUOVIX_LOG_ERROR("control ring full: kill switch message dropped");
      f.poster->wake();
    }
  }

  // 8-11.
  bool cancel_ok = cancel_everything(f);
  loop_sleep(f.loop_timing.shutdown_pause_ns);
  if (sweeps_after_pause(f)) {
    // An order the engine sent before it took the kill message travels on the order
    // connection, the cancel-all on its own: it can reach the venue after the first round
    // and rest there. The engine has stopped quoting by now; a second round leaves nothing
    // working, and the pause lets the engine book what it answers (a late fill among them).
    cancel_ok = cancel_everything(f) && cancel_ok;
    loop_sleep(f.loop_timing.shutdown_pause_ns);
  }
  std::vector<store::OwedReplayWindow> owed = finish_owed_replays(f);
  settle_open_orders(f);
  stop_engine(f);
  const bool unsettled = report_unsettled_orders(f);
  save_strategy_state(f.strategy_state);
  if (f.options.host && f.options.host->strategy.on_result && f.runner) {
    f.options.host->strategy.on_result(*f.runner);
  }
  if (f.gateway && f.gateway_socket >= 0) {
    ::close(f.gateway_socket);
    f.gateway_socket = -1;
    QUOVIX_LOG_INFO("gateway: detached");
  }
  stop_venue_threads(f);
  check_overflows(f, s);  // a venue thread may have overflowed on its way out

  // 12.
  if (f.treasury) {
    if (f.treasury_started) {
      f.treasury->join();
      f.treasury_started = false;
    }
    const TreasuryStats t = f.treasury->read_stats();
    QUOVIX_LOG_INFO(
        "quovix-live: treasury sent={} done={} failed={} timed_out={} in_flight={} "
        "dry_run_plans={}",
        t.sent, t.done, t.failed, t.timed_out, t.in_flight, t.dry_run_plans);
  }
  if (f.journal) {
    f.journal->stop();
    f.journal_started = false;
  }

  // 13-15.
  log_end_lines(f, s, cancel_ok, shutdown_start);
  read_engine_status(f, s);
  if (!write_kill_state(f.kill_write, *s.status)) {
    QUOVIX_LOG_ERROR("cannot persist the kill state at the end of the session: {} keeps its last "
                     "values",
                     f.kill_write.path);
  }
  publish_status(f.publication, StatusState::stopped);
  const int code = failure.failed
                       ? exit_code::kFailed
                       : session_exit_code(reason, f.takeover_code, cancel_ok, s.overflow_seen);

  // 16-18.
  end_store(f, s, code, failure.failed, unsettled, std::move(owed));
  if (f.lock.descriptor >= 0) release_instance_lock(f.lock);
  QUOVIX_LOG_INFO("quovix-live: exit code {}", code);

  // 19.
  release_session(f);
  return code;
}

}  // namespace

int run_main_loop(SessionFrame& f) {
  LoopState s;
  LoopFailure failure;
  // Whatever a pass throws (a control handler, the status code, a posted tick), the orders
  // at the venues still get their cancel-all and the files their last write.
  try {
    run_passes(f, s);
  } catch (const std::exception& e) {
    failure.set(e.what());
  } catch (...) {
    failure.set("unknown exception");
  }
  return shut_down(f, s, current_reason(f), failure);
}

void release_session(SessionFrame& f) noexcept {
  try {
    if (f.auditor && f.auditor->running()) f.auditor->stop();
    if (f.treasury) {
      f.treasury->request_stop();
      if (f.treasury_started) f.treasury->join();
      f.treasury_started = false;
    }
    f.control_socket.close();
    if (f.param_source) f.param_source->close();
    if (f.param_publisher) close_param_publisher(*f.param_publisher);
    stop_engine(f);
    stop_venue_threads(f);
    if (f.gateway_socket >= 0) {
      ::close(f.gateway_socket);
      f.gateway_socket = -1;
    }
    if (f.journal) {
      f.journal->stop();
      f.journal_started = false;
    }
    if (f.store) f.store->stop();
    f.store_session_begun = false;
    if (f.lock.descriptor >= 0) release_instance_lock(f.lock);
    f.status_mapping.unmap();
    if (f.watchdog) {
      register_shutdown_watchdog(nullptr);
      f.watchdog->stop();
      f.watchdog.reset();
    }
    if (f.latency_holder >= 0) {
      ::close(f.latency_holder);
      f.latency_holder = -1;
    }
    // The host's notifier points into the runner: cleared before the runner goes.
    clear_strategy_notifier(f);
    f.param_source.reset();
    f.auditor.reset();
    f.treasury.reset();
    f.runner.reset();
    // The rings, wake pages and eventfds the engine used; its thread is joined.
    f.gateway_attachment.reset();
    f.store.reset();
    if (f.signals_installed) {
      restore_signal_handlers();
      f.signals_installed = false;
    }
  } catch (...) {
    // A release that throws leaves the rest to the frame's destructor.
  }
}

}  // namespace quovix::live
