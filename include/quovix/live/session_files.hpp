#pragma once
// The small files a session leaves for the next one: the session epoch (client order ids
// never repeat across restarts) and the strategy's own state text. Every state file is
// replaced through write_file_atomically, so a reader sees the old or the new file whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix {
struct Config;
struct EngineConfig;
class IEngineRunner;
}  // namespace quovix

namespace quovix::live {

// Creates path and every missing directory above it. True when it exists afterwards (or
// path is empty); false with the system's reason in error.
bool make_directories(const std::string& path, std::string& error);

// Writes path + ".tmp." + pid, syncs it, renames it onto path and syncs the directory.
// Empty on success, else the error text; after a failure path is unchanged and no
// temporary is left.
[[nodiscard]] std::string write_file_atomically(const std::string& path, const void* data,
                                                std::size_t size);

struct EpochRead {
  uint16_t epoch = 0;  // 1..65535 on success
  std::string error;   // empty on success
  bool ok() const noexcept { return error.empty(); }
};

// How long a start waits for another start advancing the same file.
inline constexpr int64_t kEpochLockWaitMs = 5000;

// [engine] epoch_file, else journal_dir + "/session_epoch" (an empty journal_dir is ".").
std::string session_epoch_path(const EngineConfig& engine);

// The session count after stored whose epoch follows the newest epoch the store holds
// (held: newest first) and is none of held. A stale, missing or foreign epoch file then
// never hands out an epoch whose client order ids the store already has.
uint64_t next_session_count(uint64_t stored, const std::vector<uint16_t>& held) noexcept;

// Advances the session count in the epoch file past held (next_session_count) and answers
// this session's epoch. The count is read and written under an exclusive flock of path +
// ".lock", so concurrent starts never share an epoch. shared: the epoch files of the
// session's account keys, read and written alike under their own locks, so the count
// starts above every count any engine on the machine took with one of the keys. wrapped:
// the count passed 65535.
EpochRead read_epoch_file(const std::string& path, bool& wrapped,
                          int64_t lock_wait_ms = kEpochLockWaitMs,
                          const std::vector<uint16_t>& held = {},
                          const std::vector<std::string>& shared = {});

// The start-up step: creates the directories above path (WARN on failure), advances the
// file past the store's epochs and logs the cycled warning. 0, or 3 after printing
// "<program>: <error>".
int advance_session_epoch(const std::string& path, std::string_view program, uint16_t& epoch,
                          const std::vector<uint16_t>& held = {},
                          const std::vector<std::string>& shared = {});

struct StateRead {
  bool existed = false;
  std::string error;  // empty on success
  bool ok() const noexcept { return error.empty(); }
};

// Reads the strategy state file whole into content (cleared first; empty when the file
// does not exist).
StateRead read_strategy_state(const std::string& path, std::string& content);

struct StrategyStateContext {
  bool holds_account = false;  // false for a standby that has not taken over
  const Config* config = nullptr;
  IEngineRunner* runner = nullptr;
  std::string buffer;  // reused between saves
};

// Writes the runner's state to [strategy] state_file when the runner has one to write
// now; a failure is logged as ERROR "strategy state: <error>" and the session goes on.
void save_strategy_state(StrategyStateContext& ctx);

}  // namespace quovix::live
