#include "quovix/live/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "quovix/config/config.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/live/control_socket.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {
namespace {

int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void trim_line_end(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

void drop_fd(int fd) noexcept {
  (void)::ftruncate(fd, 0);
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

// Forget the holder's pid (the file is left empty, never deleted) and drop the lock, the
// locks held with it first.
void drop_lock(InstanceLock& lock) noexcept {
  for (const int32_t fd : lock.held) drop_fd(fd);
  lock.held.clear();
  if (lock.descriptor < 0) return;
  (void)::ftruncate(lock.descriptor, 0);
  (void)::flock(lock.descriptor, LOCK_UN);
  ::close(lock.descriptor);
  lock.descriptor = -1;
}

}  // namespace

std::string instance_lock_path(const EngineConfig& engine) {
  if (!engine.lock_file.empty()) return engine.lock_file;
  const std::string dir = engine.journal_dir.empty() ? std::string(".") : engine.journal_dir;
  return dir + "/" + engine.name + ".lock";
}

uint8_t lock_file(InstanceLock& lock, const std::string& path, std::string& error) {
  if (lock.descriptor >= 0) return 0;
  std::error_code ignored;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno_text("cannot open the instance lock", path);
    return 2;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return 1;
    }
    error = errno_text("cannot lock the instance lock", path);
    ::close(fd);
    return 2;
  }
  lock.descriptor = fd;
  lock.path = path;
  if (::ftruncate(fd, 0) == 0) {
    const std::string text = std::to_string(::getpid()) + "\n";
    (void)::pwrite(fd, text.data(), text.size(), 0);
  }
  return 0;
}

uint32_t read_lock_holder_pid(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[23];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return 0;
  uint64_t value = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(buf[i] - '0');
    if (value > UINT32_MAX) return 0;
  }
  return i == 0 ? 0 : static_cast<uint32_t>(value);
}

void release_instance_lock(InstanceLock& lock) {
  const bool held = lock.descriptor >= 0;
  drop_lock(lock);
  if (held) QUOVIX_LOG_INFO("instance lock {} released", lock.path);
}

int take_instance_lock(const LockWaitContext& c) {
  InstanceLock& lock = *c.lock;
  std::string error;
  uint8_t got = lock_file(lock, c.path, error);
  if (got == 2) {
    std::fprintf(c.err, "%s: %s\n", c.program.c_str(), error.c_str());
    return 3;
  }
  if (got == 1) {
    const uint32_t pid = read_lock_holder_pid(c.path);
    if (!c.standby && !c.takeover) {
      std::fprintf(c.err,
                   "%s: process %u holds the instance lock %s and trades this engine's account. "
                   "Take it over with --takeover, wait for it with --standby, or stop it.\n",
                   c.program.c_str(), pid, c.path.c_str());
      return 8;
    }
    if (c.install_signals) install_signal_handlers();
    int64_t deadline = 0;
    if (!c.takeover) {
      QUOVIX_LOG_WARN(
          "standby: process {} holds {}; taking over when it exits (quovix-ctl --path {} handoff)",
          pid, c.path, c.control_path);
    } else {
      std::string reply;
      const uint8_t sent = send_control_command(c.control_path, "handoff", c.reply_timeout_ms, reply);
      trim_line_end(reply);
      if (sent != 0 || !std::string_view(reply).starts_with("ok")) {
        std::fprintf(c.err,
                     "%s: --takeover: process %u holds the instance lock %s and did not accept "
                     "the handoff on %s: %s\n",
                     c.program.c_str(), pid, c.path.c_str(), c.control_path.c_str(),
                     reply.c_str());
        return 8;
      }
      deadline = monotonic_ns() + int64_t{c.handoff_timeout_ms} * 1'000'000;
      QUOVIX_LOG_WARN(
          "takeover: process {} accepted the handoff; waiting up to {} ms for it to cancel, "
          "flush and release {}",
          pid, c.handoff_timeout_ms, c.path);
    }
    for (;;) {
      if (stop_signal() != 0) {
        QUOVIX_LOG_WARN("standby: stopped by a signal before taking over; nothing was traded");
        return kLockStopped;
      }
      if (deadline != 0 && monotonic_ns() >= deadline) {
        std::fprintf(c.err, "%s: --takeover: process %u still holds %s %d ms after accepting the handoff\n",
                     c.program.c_str(), pid, c.path.c_str(), c.handoff_timeout_ms);
        return 8;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.poll_ms));
      got = lock_file(lock, c.path, error);
      if (got == 2) {
        std::fprintf(c.err, "%s: %s\n", c.program.c_str(), error.c_str());
        return 3;
      }
      if (got == 0) {
        QUOVIX_LOG_WARN("{}: instance lock {} taken over from process {}",
                        c.takeover ? "takeover" : "standby", c.path, pid);
        break;
      }
    }
  }
  // A session started without the lock may still serve this engine's control socket.
  std::string probe;
  if (send_control_command(c.control_path, "", c.probe_timeout_ms, probe) == 0) {
    std::fprintf(c.err,
                 "%s: a session answers on %s without holding the instance lock %s; stop it "
                 "first (quovix-ctl --path %s stop)\n",
                 c.program.c_str(), c.control_path.c_str(), c.path.c_str(),
                 c.control_path.c_str());
    drop_lock(lock);
    return 8;
  }
  QUOVIX_LOG_INFO("instance lock: {}", c.path);
  return 0;
}

void start_warm_standby(WarmStandby& warm, const WarmContext& c, int64_t now_ns) {
  QUOVIX_LOG_WARN(
      "standby: process {} holds {}; connected to market data only, orders refused until the "
      "lock is taken over{}",
      read_lock_holder_pid(c.path), c.path,
      c.takeover ? " (the handoff is asked for once the books are synced)"
                 : " (quovix-ctl handoff to the running session)");
  warm = WarmStandby{};
  warm.warm_start_ns = now_ns;
}

bool books_ready(std::span<const VenueStatus> statuses) noexcept {
  bool one_synced = false;
  for (const VenueStatus& s : statuses) {
    if (s.books_subscribed == 0) continue;
    if (s.books_synced < s.books_subscribed) return false;
    one_synced = true;
  }
  return one_synced;
}

StandbyResult standby_step(WarmStandby& warm, const WarmContext& c,
                           std::span<const VenueStatus> statuses, int64_t now_ns) {
  using Kind = StandbyResult::Kind;
  if (warm.done) return {Kind::Holding, 0};
  const auto stop = [&warm](int code) {
    warm.done = true;
    return StandbyResult{Kind::Stop, code};
  };
  if (c.takeover && !warm.handoff_sent &&
      (books_ready(statuses) || now_ns - warm.warm_start_ns > c.books_wait_ns)) {
    warm.handoff_sent = true;
    std::string reply;
    const uint8_t sent = send_control_command(c.control_path, "handoff", c.reply_timeout_ms, reply);
    trim_line_end(reply);
    if (sent != 0 || !std::string_view(reply).starts_with("ok")) {
      QUOVIX_LOG_ERROR("takeover: the session holding {} did not accept the handoff on {}: {}",
                       c.path, c.control_path, reply);
      return stop(8);
    }
    QUOVIX_LOG_WARN("takeover: handoff accepted after {} ms warm; waiting for {}",
                    (now_ns - warm.warm_start_ns) / 1'000'000, c.path);
    warm.deadline_ns = now_ns + int64_t{c.handoff_timeout_ms} * 1'000'000;
  }
  if (warm.deadline_ns != 0 && now_ns >= warm.deadline_ns) {
    QUOVIX_LOG_ERROR("takeover: {} still held {} ms after the handoff was accepted", c.path,
                     c.handoff_timeout_ms);
    return stop(8);
  }
  std::string error;
  const uint8_t got = lock_file(*c.lock, c.path, error);
  if (got == 2) {
    QUOVIX_LOG_ERROR("standby: {}", error);
    return stop(3);
  }
  if (got == 1) return {};
  QUOVIX_LOG_WARN("standby: instance lock {} taken over", c.path);
  warm.done = true;
  const int prepared = c.prepare_session ? c.prepare_session() : 0;
  if (prepared != 0) return StandbyResult{Kind::Stop, prepared};
  return {Kind::Holding, 0};
}

bool decide_warm_standby(bool single_threading, bool dry_run, std::span<const StandbyVenue> venues) {
  if (single_threading || dry_run) return false;
  bool held_back = true;
  for (const StandbyVenue& v : venues) {
    if (v.public_only) continue;
    if (!v.replays || v.venue == nullptr) {
      held_back = false;
      continue;
    }
    if (!v.venue->request_private_channels()) held_back = false;
  }
  if (held_back) return true;
  for (const StandbyVenue& v : venues) {
    if (v.venue != nullptr) v.venue->open_private_channels();
  }
  QUOVIX_LOG_INFO("standby: a venue cannot hold its private channels back; waiting for the lock "
                  "before connecting");
  return false;
}

}  // namespace quovix::live
