#pragma once
// The instance lock: at most one process trades an engine's account. Every session that
// trades holds an exclusive flock on a small file beside the journals for its whole life
// ([engine] instance_lock or not; a dry run only when asked) and writes its pid into it. A
// second process refuses (8), waits cold (blocks here before opening anything), asks the
// holder to hand over, or waits warm (venues built, private channels held back) through
// `standby_step`, which its main loop calls every turn.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quovix {
struct EngineConfig;
}  // namespace quovix
namespace quovix::venues {
struct VenueStatus;
class Venue;
}  // namespace quovix::venues

namespace quovix::live {

using venues::VenueStatus;

struct InstanceLock {
  int32_t descriptor = -1;  // -1 while not held
  std::string path;
  // The configuration file's and the key instruments' locks (account_locks.hpp), let go of
  // before the instance lock, so a take-over that holds the instance lock finds them free.
  std::vector<int32_t> held;
};

// Outcome of `take_instance_lock` when a stop signal ended the wait: the session ends at
// once with exit code 0, having touched nothing.
inline constexpr int kLockStopped = -1;

// [engine] lock_file, else journal_dir + "/" + name + ".lock" (an empty journal_dir is ".").
std::string instance_lock_path(const EngineConfig& engine);

// One attempt. 0: held (now or already); 1: another process holds it; 2: failure, error set.
uint8_t lock_file(InstanceLock& lock, const std::string& path, std::string& error);

// The pid written in the lock file, 0 when it cannot be known.
uint32_t read_lock_holder_pid(const std::string& path);

// Truncates, unlocks and closes the held locks, the instance lock last; INFO "instance lock
// <path> released".
void release_instance_lock(InstanceLock& lock);

struct LockWaitContext {
  InstanceLock* lock = nullptr;
  std::string path;
  std::string program = "quovix-live";
  bool standby = false;
  bool takeover = false;  // wins over standby
  std::string control_path;
  int32_t handoff_timeout_ms = 75000;
  uint32_t reply_timeout_ms = 5000;  // the holder's answer to "handoff"
  uint32_t probe_timeout_ms = 1000;  // the second-session check
  uint32_t poll_ms = 10;
  bool install_signals = true;  // the wait must end on SIGINT/SIGTERM
  std::FILE* err = stderr;      // operator messages
};

// The cold protocol. 0: held; 3: the lock file cannot be used; 8: another process holds
// the lock or serves the control socket; kLockStopped: a stop signal ended the wait.
int take_instance_lock(const LockWaitContext& context);

// The warm standby, advanced by the main loop while the session does not hold the account.
struct WarmStandby {
  int64_t warm_start_ns = 0;
  bool handoff_sent = false;
  int64_t deadline_ns = 0;  // 0: none
  bool done = false;        // taken over, or stopped
};

struct WarmContext {
  InstanceLock* lock = nullptr;
  std::string path;
  std::string control_path;
  bool takeover = false;
  int32_t handoff_timeout_ms = 75000;
  uint32_t reply_timeout_ms = 5000;
  int64_t books_wait_ns = 29'999'999'999;  // handoff at the latest once this has passed
  // Runs once the lock is taken; 0: the session holds the account.
  std::function<int()> prepare_session;
};

// Logs the warm start and sets the start time.
void start_warm_standby(WarmStandby& warm, const WarmContext& context, int64_t now_ns);

// True when no venue has books out of sync and one venue has all its books in sync.
bool books_ready(std::span<const VenueStatus> statuses) noexcept;

struct StandbyResult {
  enum class Kind : uint8_t { Waiting, Holding, Stop } kind = Kind::Waiting;
  int exit_code = 0;  // Stop: the code to end with (stop reason TakeoverFailed)
};

// One turn of the warm standby. statuses: each venue's status block, read only for a
// takeover whose handoff is not sent yet.
StandbyResult standby_step(WarmStandby& warm, const WarmContext& context,
                           std::span<const VenueStatus> statuses, int64_t now_ns);

// A standby's venue slot as the warm-or-cold choice sees it.
struct StandbyVenue {
  venues::Venue* venue = nullptr;
  bool public_only = false;  // [venues.<name>] public_only
  bool replays = false;      // the venue's kind can replay executions
};

// With the lock held elsewhere: true when the session can wait warm (not single-threaded,
// not a dry run, and every private venue can replay executions and holds its private
// channels back when asked). Every private venue that can replay is asked, also after
// another failed. When the venue check failed, every venue opens its private channels
// again and the session waits cold.
bool decide_warm_standby(bool single_threading, bool dry_run, std::span<const StandbyVenue> venues);

}  // namespace quovix::live
