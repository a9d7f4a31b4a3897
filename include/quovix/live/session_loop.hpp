#pragma once
// The session's supervisor on the calling thread once start-up is done: why a session
// stops, the exit code each reason gives, the pass and pause lengths of the loop, and the
// small checks the loop makes each pass.

#include <cstdint>
#include <string_view>

namespace quovix::live {

// Why the main loop ended; 0 while it runs. Held in the session's stop-reason word.
enum class StopReason : uint32_t {
  None = 0,
  DurationElapsed = 1,
  Signal = 2,
  OrderRingOverflow = 3,
  KillSwitch = 4,
  SlowTierFailed = 5,
  InlineFailed = 6,
  JournalFailed = 7,
  ControlStop = 8,
  GatewayLost = 9,
  ControlHandoff = 10,
  TakeoverFailed = 11,
};

// "duration elapsed", "signal", ..., "the standby did not take over"; "?" outside 1..11.
std::string_view stop_reason_text(StopReason reason) noexcept;

// The exit code of a session that ended for reason. takeover_code is the code chosen when
// a take-over failed. A failed cancel-all or an order-event overflow makes it 5 whatever
// the reason.
int session_exit_code(StopReason reason, int takeover_code, bool cancel_all_ok,
                      bool overflow_seen) noexcept;

// The loop's periods. Tests shorten them; a session runs with the defaults.
struct LoopTiming {
  int64_t active_pass_ns = 50'000'000;
  int64_t standby_pass_ns = 10'000'000;
  int64_t state_period_ns = 250'000'000;    // kill state, status file, strategy state
  int64_t tick_period_ns = 1'000'000'000;   // Venue::tick and the status lines
  int64_t kill_reminder_ns = 10'000'000'000;
  int64_t shutdown_pause_ns = 200'000'000;  // before the engine is stopped
  int64_t owed_replay_bound_ns = 10'000'000'000;  // the shutdown's wait for owed replays
};

// The gateway attachment's socket, polled without waiting: true when it is gone (a
// negative descriptor, input or hang-up on it, or an error).
bool gateway_attachment_closed(int socket) noexcept;

}  // namespace quovix::live
