#pragma once
// What an engine holds on the machine beside its instance lock, in the user's state
// directory: the lock of its configuration file by device and inode (a link, a bind mount
// or any path to the file is the same engine), and per account key a lock per instrument it
// trades (two engines on one key never trade one instrument; on other instruments they run
// side by side). The key's floors and session count sit beside its locks:
//
//   <state>/files/<device>-<inode>.lock            the configuration file's lock
//   <state>/keys/<kind>-<fingerprint>.floor        what the venue remembers (key_floor.hpp)
//   <state>/keys/<kind>-<fingerprint>.epoch        the key's session count
//   <state>/keys/<kind>-<fingerprint>.locks/<symbol>.lock
//
// Every lock file holds "<pid>\n<configuration file>\n" of its holder while held.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/live/instance_lock.hpp"

namespace quovix {
struct Config;
struct EngineConfig;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::live {

// [engine] state_dir, else $XDG_STATE_HOME/quovix (an absolute one only), else
// $HOME/.local/state/quovix; empty when none of them names a directory.
std::string user_state_dir(const EngineConfig& engine);

// state_dir + "/keys": the directory the venues keep their floors in.
std::string key_state_dir(const std::string& state_dir);

// Creates path and the directories above it that are missing, each 0700. Empty on success,
// else the error text.
std::string make_private_directories(const std::string& path);

struct AccountKey {
  std::string venue;                 // the first table of the key, for messages
  std::string kind;                  // the kind's registered name (an alias resolved)
  std::string fingerprint;           // key_fingerprint(kind, api_key)
  std::vector<std::string> symbols;  // upper case, sorted, unique
};

// The keys a trading session uses: every table with an api_key that is not public_only,
// with the symbols of its instruments (a pool member's: its primary's too). Tables of one
// kind and key are one key.
std::vector<AccountKey> session_account_keys(const Config& config,
                                             const InstrumentTable& instruments);

// <state>/keys/<kind>-<fingerprint>.epoch
std::string key_epoch_path(const std::string& state_dir, const AccountKey& key);

// The lock file of one instrument of a key; a symbol's characters other than A-Z a-z 0-9
// . _ - are written %XX.
std::string key_instrument_lock_path(const std::string& state_dir, const AccountKey& key,
                                     std::string_view symbol);

// <state>/files/<device>-<inode>.lock, both in hex.
std::string file_lock_path(const std::string& state_dir, uint64_t device, uint64_t inode);

struct AccountLockPlan {
  std::string state_dir;
  std::string config_path;  // absolute; empty for a configuration given as text
  uint64_t device = 0;      // device and inode of the file; both 0: no file lock
  uint64_t inode = 0;
  std::vector<AccountKey> keys;
};

// key_epoch_path of each of plan's keys.
std::vector<std::string> key_epoch_paths(const AccountLockPlan& plan);

// The plan of a session of config: its state directory, its file (when config was read
// from one) and, with keys, session_account_keys.
AccountLockPlan account_lock_plan(const Config& config, const InstrumentTable& instruments,
                                  bool keys);

// Takes the file's lock and every instrument lock of plan into lock.held, released with the
// instance lock (and before it). A lock another process holds is waited for up to wait_ms:
// a take-over's holder lets go of these just before its instance lock. 0: all held; 3: a
// lock file cannot be used; 8: another process holds one, "<program>: ..." printed to err
// naming its pid, its configuration file and the file or instrument. Nothing is kept on
// failure.
int take_account_locks(InstanceLock& lock, const AccountLockPlan& plan, std::string_view program,
                       int64_t wait_ms, std::FILE* err);

// The holder written in a lock file: pid 0 and an empty path when unknown.
struct LockHolder {
  uint32_t pid = 0;
  std::string config_path;
};
LockHolder read_lock_holder(const std::string& path);

}  // namespace quovix::live
