#pragma once
// A count the venue keeps against one API key and that outlives our process (a nonce, a
// request-id counter). It lives in one 64-bit word of a small file beside the session's
// epoch file, mapped shared: every venue of every process on this machine that uses the
// key steps the same word atomically, so a value is in the file before it goes out, a
// restart begins above everything the last process took, and two venues on one key never
// take one value. The file is named after a keyed digest of the key, never the key.
//
// File layout (16 bytes, host byte order):
//   offset 0   8 bytes  magic "QVFLOOR1"
//   offset 8   8 bytes  signed 64-bit floor: the highest value taken against the key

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
}  // namespace key_floor_layout

// 16 lower-case hex digits of a keyed SHA-256 of kind and key: tells keys apart in file
// names and messages without showing one.
std::string key_fingerprint(std::string_view kind, std::string_view key);

// dir + "/" + kind + "-" + key_fingerprint(kind, key) + ".floor".
std::string key_floor_path(const std::string& dir, std::string_view kind, std::string_view key);

class KeyFloor {
 public:
  // Opens the floor file of kind and key in dir, creating dir and a zero floor when they
  // are missing. Throws std::runtime_error naming the file when it cannot be opened or
  // mapped, or holds something else than a floor.
  KeyFloor(const std::string& dir, std::string_view kind, std::string_view key);
  ~KeyFloor();
  KeyFloor(const KeyFloor&) = delete;
  KeyFloor& operator=(const KeyFloor&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The mapped floor word, 8-byte aligned; step it only through std::atomic_ref.
  int64_t* word() noexcept { return word_; }
  int64_t load() const noexcept;
  // Adds n and answers the floor after (a counter's next values).
  int64_t add(int64_t n) noexcept;
  // Writes the mapped page to disk and waits for it (set-up only): a counter jumped at
  // start survives a power cut as well as a crash.
  void sync() const;

 private:
  std::string path_;
  void* map_ = nullptr;
  int64_t* word_ = nullptr;
};

}  // namespace quovix::venues
