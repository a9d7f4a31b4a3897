// The per-key floor file: checked before it is trusted (owner, mode, no link, exact size and
// a floor below the ceiling), created whole under a name nobody sees until it is linked into
// place, then mapped shared and stepped with atomics only.

#include "quovix/venues/keys/key_floor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "floor_page_guard.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/log/log_record.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/hmac.hpp"

namespace quovix::venues {
namespace {

namespace L = key_floor_layout;

constexpr std::string_view kKfRemoveFix = "remove it once no process uses the key";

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
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string kf_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Missing components are made 0700 and set so after mkdir, whatever the umask took away or
// would have left.
void kf_make_dir(const std::string& dir) {
  if (dir.empty()) throw std::runtime_error("key floor directory is empty");
  std::size_t at = dir[0] == '/' ? 1 : 0;
  while (at <= dir.size()) {
    std::size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(0, slash);
    at = slash + 1;
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      if (::chmod(part.c_str(), 0700) != 0)
        kf_fail("cannot set mode 0700 on key floor directory", part);
    } else if (errno != EEXIST) {
      kf_fail("cannot create key floor directory", part);
    }
  }
}

// The floor's directory and file belong to this user alone: anyone else who may write either
// could hand the session a floor of their choosing.
void kf_check_owner(const struct stat& st, std::string_view what, const std::string& path,
                    std::string_view fix) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    throw std::runtime_error(std::string(what) + " " + path + " belongs to uid " +
                             std::to_string(st.st_uid) + ", not to this process's user (uid " +
                             std::to_string(me) + "): " + std::string(fix));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(std::string(what) + " " + path +
                             " is writable by group or others (mode " + kf_mode(st.st_mode) +
                             "): " + std::string(fix));
  }
}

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

// A zero floor written and synced under no name, then linked to name: a crash leaves no
// file or a whole one, never an empty one. Two starts racing both link; the second finds
// the first's file (EEXIST) and uses it.
void kf_create(int dir_fd, const std::string& dir, const std::string& name,
               const std::string& path) {
  char fresh[L::kFileBytes] = {};
  std::memcpy(fresh + L::kMagicOffset, L::kMagic.data(), L::kMagic.size());
  const auto write_fresh = [&](int fd) {
    if (::fchmod(fd, 0600) != 0 || !kf_write_all(fd, fresh, sizeof fresh) || ::fsync(fd) != 0) {
      kf_fail("cannot write key floor file", path);
    }
  };
  const KfFd unnamed(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  int linked = -1;
  if (unnamed.get() >= 0) {
    write_fresh(unnamed.get());
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    linked = ::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
  }
  if (unnamed.get() < 0 || (linked != 0 && errno != EEXIST)) {
    // No unnamed files here (or no /proc): a private name, linked, then dropped.
    const std::string temp = "." + name + ".new-" + std::to_string(::getpid());
    (void)::unlinkat(dir_fd, temp.c_str(), 0);
    const KfFd fd(
        ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) kf_fail("cannot create key floor file", dir + "/" + temp);
    write_fresh(fd.get());
    linked = ::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0);
    const int link_errno = errno;
    (void)::unlinkat(dir_fd, temp.c_str(), 0);
    errno = link_errno;
  }
  if (linked != 0 && errno != EEXIST) kf_fail("cannot create key floor file", path);
  (void)::fsync(dir_fd);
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
  kf_make_dir(dir);
  const KfFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) kf_fail("cannot open key floor directory", dir);
  struct stat dst {};
  if (::fstat(dir_fd.get(), &dst) != 0) kf_fail("cannot stat key floor directory", dir);
  kf_check_owner(dst, "key floor directory", dir, "make it this user's with mode 0700");

  const std::string name = path_.substr(dir.size() + 1);
  constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::openat(dir_fd.get(), name.c_str(), kOpen);
  if (raw < 0 && errno == ENOENT) {
    kf_create(dir_fd.get(), dir, name, path_);
    raw = ::openat(dir_fd.get(), name.c_str(), kOpen);
  }
  KfFd fd(raw);
  if (raw < 0) {
    if (errno == ELOOP) {
      throw std::runtime_error("key floor file " + path_ +
                               " is a symbolic link, and a floor is never reached through one: "
                               "remove the link");
    }
    kf_fail("cannot open key floor file", path_);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) kf_fail("cannot stat key floor file", path_);
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("key floor file " + path_ +
                             " is not a regular file: " + std::string(kKfRemoveFix));
  }
  kf_check_owner(st, "key floor file", path_, kKfRemoveFix);
  if (st.st_size != static_cast<off_t>(L::kFileBytes)) {
    throw std::runtime_error("key floor file " + path_ + " is " + std::to_string(st.st_size) +
                             " bytes, not a floor file's " + std::to_string(L::kFileBytes) + ": " +
                             std::string(kKfRemoveFix) + " (the next start writes a new floor)");
  }
  char head[L::kFileBytes] = {};
  if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    kf_fail("cannot read key floor file", path_);
  }
  if (std::memcmp(head + L::kMagicOffset, L::kMagic.data(), L::kMagic.size()) != 0) {
    throw std::runtime_error("key floor file " + path_ + " does not begin with \"" +
                             std::string(L::kMagic) + "\", so it is not a floor file: " +
                             std::string(kKfRemoveFix) + " (the next start writes a new floor)");
  }
  int64_t floor = 0;
  std::memcpy(&floor, head + L::kFloorOffset, sizeof floor);
  if (floor < 0 || floor >= L::kCeiling) {
    throw std::runtime_error("key floor file " + path_ + " holds " + std::to_string(floor) +
                             ", beyond any value a venue can have taken from this machine: " +
                             std::string(kKfRemoveFix));
  }
  map_ = ::mmap(nullptr, L::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    kf_fail("cannot map key floor file", path_);
  }
  guard_slot_ = floor_guard_watch(map_);
  if (guard_slot_ < 0) {
    ::munmap(map_, L::kFileBytes);
    map_ = nullptr;
    throw std::runtime_error("key floor file " + path_ +
                             ": this process maps too many key floors already");
  }
  word_ = reinterpret_cast<int64_t*>(static_cast<char*>(map_) + L::kFloorOffset);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  held_ = load();
  fd_ = fd.release();
}

KeyFloor::~KeyFloor() {
  floor_guard_release(guard_slot_);
  if (map_ != nullptr) ::munmap(map_, L::kFileBytes);
  if (fd_ >= 0) ::close(fd_);
}

int64_t KeyFloor::load() const noexcept {
  return std::atomic_ref<int64_t>(*word_).load(std::memory_order_relaxed);
}

int64_t KeyFloor::add(int64_t n) noexcept {
  const std::atomic_ref<int64_t> word(*word_);
  int64_t last = word.load(std::memory_order_relaxed);
  do {
    if (n <= 0 || last < 0 || last >= L::kCeiling - n) return 0;
  } while (!word.compare_exchange_weak(last, last + n, std::memory_order_relaxed,
                                       std::memory_order_relaxed));
  return last + n;
}

void KeyFloor::sync() const {
  if (::msync(map_, L::kFileBytes, MS_SYNC) != 0)
    kf_fail("cannot sync key floor file", path_);
}

bool KeyFloor::lost(std::string_view venue) noexcept {
  if (lost_) return false;
  std::string_view what;
  struct stat st {};
  struct stat named {};
  if (floor_guard_cut(guard_slot_) || ::fstat(fd_, &st) != 0 ||
      st.st_size < static_cast<off_t>(L::kFileBytes)) {
    what = "cut short";
  } else if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != dev_ || named.st_ino != ino_) {
    what = "removed or replaced";
  }
  if (what.empty()) {
    held_ = load();
    return false;
  }
  lost_ = true;
  // The operator needs the path whole, and the logger keeps 64 bytes of one text argument:
  // it goes as three, with the rest of the line in the format.
  std::string_view part[3];
  std::string_view rest(path_);
  for (std::string_view& p : part) {
    p = rest.substr(0, kLogMaxTextBytes);
    rest.remove_prefix(p.size());
  }
  if (what == "cut short") {
    QUOVIX_LOG_ERROR(
        "{}: key floor file {}{}{} was cut short under the session, so other processes on the "
        "key no longer see this one's values (last seen {}): the venue stops; remove it once "
        "no process uses the key before the next start",
        venue, part[0], part[1], part[2], held_);
  } else {
    QUOVIX_LOG_ERROR(
        "{}: key floor file {}{}{} was removed or replaced under the session, so other "
        "processes on the key no longer see this one's values (last seen {}): the venue "
        "stops; remove it once no process uses the key before the next start",
        venue, part[0], part[1], part[2], held_);
  }
  return true;
}

}  // namespace quovix::venues
