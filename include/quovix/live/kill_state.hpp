#pragma once
// The kill state file: [risk] max_loss is a budget across restarts. The file carries the
// realized PnL and fees of every earlier session of the engine and whether a max-loss
// kill switch is latched; a latched file refuses the next start until an operator clears
// it. Format (seven lines, "\n" each, written in this order):
//
//   quovix-kill 1
//   latched <0|1>
//   reason <KillReason code>
//   realized_raw <signed, 1e-8 units>
//   fees_raw <signed, 1e-8 units>
//   sessions <count>
//   updated_ns <CLOCK_REALTIME ns>
//
// The reader takes whitespace-separated key and value pairs in any order.

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix {
struct EngineStatus;
}

namespace quovix::live {

struct KillState {
  bool latched = false;
  uint8_t reason = 0;
  int64_t realized_raw = 0;
  int64_t fees_raw = 0;
  uint64_t sessions = 0;
  int64_t updated_ns = 0;
};

// The file of an engine: kill_file when set, else journal_dir + "/" + name + ".kill".
std::string kill_file_path(std::string_view kill_file, std::string_view journal_dir,
                           std::string_view name);

// The seven lines of the file for these values.
std::string format_kill_state(const KillState& state);

// Parses the file's text into out; empty on success, else the error text (out is then
// unchanged). path only names the file in the texts.
std::string parse_kill_state(std::string_view text, std::string_view path, KillState& out);

struct KillReadContext {
  bool dry_run = false;
  bool clear_kill = false;  // the operator's --clear-kill: remove the file first
  std::string path;
  std::string_view program = "quovix-live";
  KillState* state = nullptr;
};

// 0: loaded, start allowed; 3: file unusable; 6: a kill switch is latched. Messages go to
// standard error as "<program>: <text>". apply_clear: whether clear_kill may act now
// (false for a warm standby, which removes the file only when it takes over).
int read_kill_state(KillReadContext& ctx, bool apply_clear);

// The session's status values that the writer refreshes.
struct KillStatusView {
  bool latched = false;
  int64_t carried = 0;  // net PnL of the earlier sessions, 1e-8 units
};

struct KillWriteContext {
  bool holds_account = false;  // a standby that has not taken over writes nothing
  bool dry_run = false;
  KillState* state = nullptr;
  KillStatusView* status = nullptr;  // may be null
  std::string path;
  // The last write of this session.
  bool written = false;
  bool last_latched = false;
  uint8_t last_reason = 0;
  uint64_t last_sessions = 0;
  int64_t last_updated_ns = 0;
  int64_t last_realized = 0;
  int64_t last_fees = 0;
  bool warned = false;
  std::string scratch;           // the file text, reused
  int64_t (*clock)() = nullptr;  // CLOCK_REALTIME ns; null: the system clock
};

// Rewrites the file when the cumulative realized PnL, fees or the latch changed since
// this session's last write. True when the file holds the session's current values
// (also when nothing had to be written; in a dry run or without the account: true). The
// first failure of a session is logged as ERROR "cannot persist the kill state: <error>".
bool write_kill_state(KillWriteContext& ctx, const EngineStatus& engine);

}  // namespace quovix::live
