// The per-key floor file: created under an exclusive flock so that two starts creating it
// at once agree on one zero floor, then mapped shared and stepped with atomics only.

#include "quovix/venues/keys/key_floor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "quovix/core/errno_text.hpp"
#include "quovix/net/hmac.hpp"

namespace quovix::venues {
namespace {

namespace L = key_floor_layout;

[[noreturn]] void kf_fail(std::string_view what, const std::string& path) {
  throw std::runtime_error(errno_text(what, path));
}

class KfFd {
 public:
  explicit KfFd(int fd) noexcept : fd_(fd) {}
  ~KfFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  KfFd(const KfFd&) = delete;
  KfFd& operator=(const KfFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

bool kf_write_all(int fd, const char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string key_fingerprint(std::string_view kind, std::string_view key) {
  std::string message(kind);
  message += '\n';
  message += key;
  const net::Sha256Hex hex = net::HmacSha256("quovix key floor").hex(message);
  return std::string(hex.data(), 16);
}

std::string key_floor_path(const std::string& dir, std::string_view kind, std::string_view key) {
  return dir + "/" + std::string(kind) + "-" + key_fingerprint(kind, key) + ".floor";
}

KeyFloor::KeyFloor(const std::string& dir, std::string_view kind, std::string_view key)
    : path_(key_floor_path(dir, kind, key)) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw std::runtime_error("cannot create the key floor directory " + dir + ": " + ec.message());
  }
  const KfFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) kf_fail("cannot open key floor file", path_);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) kf_fail("cannot lock key floor file", path_);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) kf_fail("cannot stat key floor file", path_);
  if (st.st_size == 0) {
    char fresh[L::kFileBytes] = {};
    std::memcpy(fresh + L::kMagicOffset, L::kMagic.data(), L::kMagic.size());
    if (!kf_write_all(fd.get(), fresh, sizeof fresh) || ::fsync(fd.get()) != 0) {
      kf_fail("cannot write key floor file", path_);
    }
  } else {
    char head[L::kFileBytes] = {};
    const bool read = st.st_size == static_cast<off_t>(L::kFileBytes) &&
                      ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    if (!read || std::memcmp(head + L::kMagicOffset, L::kMagic.data(), L::kMagic.size()) != 0) {
      throw std::runtime_error("key floor file " + path_ + " is not a floor file (" +
                               std::to_string(st.st_size) + " bytes)");
    }
  }
  map_ = ::mmap(nullptr, L::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    kf_fail("cannot map key floor file", path_);
  }
  (void)::flock(fd.get(), LOCK_UN);
  word_ = reinterpret_cast<int64_t*>(static_cast<char*>(map_) + L::kFloorOffset);
}

KeyFloor::~KeyFloor() {
  if (map_ != nullptr) ::munmap(map_, L::kFileBytes);
}

int64_t KeyFloor::load() const noexcept {
  return std::atomic_ref<int64_t>(*word_).load(std::memory_order_relaxed);
}

int64_t KeyFloor::add(int64_t n) noexcept {
  return std::atomic_ref<int64_t>(*word_).fetch_add(n, std::memory_order_relaxed) + n;
}

void KeyFloor::sync() const {
  if (::msync(map_, L::kFileBytes, MS_SYNC) != 0)
    kf_fail("cannot sync key floor file", path_);
}

}  // namespace quovix::venues
