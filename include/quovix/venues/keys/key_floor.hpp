#pragma once
// A count the venue keeps against one API key and that outlives our process (a nonce, a
// request-id counter). It lives in one 64-bit word of a small file in the user's state
// directory (one per machine and user, not per session), mapped shared: every venue of every process on this machine that uses the
// key steps the same word atomically, so a value is in the file before it goes out, a
// restart begins above everything the last process took, and two venues on one key never
// take one value. The file is named after a digest of the key that names the key without
// storing it (a SHA-256 keyed with a constant everyone can read: no secret).
//
// File layout (16 bytes, host byte order):
//   offset 0   8 bytes  magic "QVFLOOR1"
//   offset 8   8 bytes  signed 64-bit floor: the highest value taken against the key
//
// Only this process's user may hold the file and its directory (mode 0600 and 0700, never
// writable by group or others, never reached through a symbolic link). A file cut or
// replaced while it is mapped never kills the process: a cut page is swapped for a private
// one holding kCeiling, and lost() on the owner's slow timer tells the owner to stop.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::venues {

namespace key_floor_layout {
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kFloorOffset = 8;
inline constexpr std::size_t kFileBytes = 16;
inline constexpr std::string_view kMagic = "QVFLOOR1";
// No venue's count comes near it (2^30 Bybit starts, nonces in seconds or per transaction):
// a file holding more is refused, add() never passes it, and every owner takes nothing from
// a word at it.
inline constexpr int64_t kCeiling = int64_t{1} << 62;
}  // namespace key_floor_layout

// 16 lower-case hex digits of a SHA-256 of kind and key keyed with a public constant: tells
// keys apart in file names and messages without writing one down. Not a protection: a key
// from a small space (Lighter's URL, account and slot) is found from it by trying them.
std::string key_fingerprint(std::string_view kind, std::string_view key);

// dir + "/" + kind + "-" + key_fingerprint(kind, key) + ".floor".
std::string key_floor_path(const std::string& dir, std::string_view kind, std::string_view key);

class KeyFloor {
 public:
  // Opens the floor file of kind and key in dir, creating dir (mode 0700) and a zero floor
  // when they are missing; a new file appears whole or not at all. Throws
  // std::runtime_error naming the file, what is wrong and what to do when it cannot be
  // opened or mapped, is a link, belongs to another user, is writable by group or others
  // (or its directory is), is not exactly a floor file, or holds a floor at or above
  // kCeiling.
  KeyFloor(const std::string& dir, std::string_view kind, std::string_view key);
  ~KeyFloor();
  KeyFloor(const KeyFloor&) = delete;
  KeyFloor& operator=(const KeyFloor&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The mapped floor word, 8-byte aligned; step it only through std::atomic_ref.
  int64_t* word() noexcept { return word_; }
  int64_t load() const noexcept;
  // Adds n (> 0) and answers the floor after (a counter's next values); 0, with nothing
  // taken, when that would reach kCeiling.
  int64_t add(int64_t n) noexcept;
  // Writes the mapped page to disk and waits for it (set-up only): a counter jumped at
  // start survives a power cut as well as a crash.
  void sync() const;

  // The owner's slow timer (two system calls; never per order): true once, with an ERROR
  // naming venue and the file, when the file was cut, removed or replaced under the
  // session. The word then no longer reaches other processes (after a cut it is a private
  // page holding kCeiling): the owner sets a value it can go on from and stops through
  // its kill road.
  bool lost(std::string_view venue) noexcept;
  // The word as the last look found it whole (at open, then at each lost() that found
  // nothing): what the owner goes on from after a loss.
  int64_t held() const noexcept { return held_; }

 private:
  std::string path_;
  void* map_ = nullptr;
  int64_t* word_ = nullptr;
  int fd_ = -1;
  int guard_slot_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t held_ = 0;
  bool lost_ = false;
};

}  // namespace quovix::venues
