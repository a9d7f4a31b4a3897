// Reactor: the io_uring back end (one multishot poll per descriptor) and the kernel probe.

#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quovix/net/reactor.hpp"

namespace quovix::net {

namespace {

constexpr unsigned kSetupCqSize = 1u << 3;
constexpr unsigned kSetupClamp = 1u << 4;
constexpr unsigned kSetupSubmitAll = 1u << 7;
constexpr unsigned kSetupCoopTaskrun = 1u << 8;
constexpr unsigned kSetupTaskrunFlag = 1u << 9;
constexpr unsigned kSetupNoSqArray = 1u << 16;

constexpr uint32_t kPollReadMask = POLLIN | POLLRDHUP;               // 0x2001
constexpr uint32_t kPollReadWriteMask = POLLIN | POLLOUT | POLLRDHUP;  // 0x2005
constexpr uint32_t kGenerationMask = 0x0FFFFFFF;

constexpr uint64_t kKindPoll = 0;
constexpr uint64_t kKindUpdate = 1;
constexpr uint64_t kKindRemove = 2;
// The loop's lasting wait timeout, and the updates that move it (their CQEs carry failures
// only).
constexpr uint64_t kKindTimeout = 3;
constexpr uint64_t kKindTimeoutUpdate = 4;
constexpr uint64_t kTimeoutData = kKindTimeout << 60;
constexpr uint64_t kTimeoutUpdateData = kKindTimeoutUpdate << 60;
// A poster's wake-up, messaged from its own ring.
constexpr uint64_t kKindWakeMessage = 5;
constexpr uint64_t kWakeMessageData = kKindWakeMessage << 60;

constexpr uint64_t pack_user_data(int fd, uint32_t generation, uint64_t kind) noexcept {
  return static_cast<uint64_t>(static_cast<uint32_t>(fd)) |
         (static_cast<uint64_t>(generation & kGenerationMask) << 32) | (kind << 60);
}

// Rings without an SQ array need a liburing that knows them: an older one keeps writing
// the array through an offset of 0 and corrupts the ring head.
#ifdef IORING_SETUP_NO_SQARRAY
constexpr bool kLibraryKnowsNoSqArray = true;
#else
constexpr bool kLibraryKnowsNoSqArray = false;
#endif

int setup_ring(::io_uring& ring, bool& initialised, unsigned sq_entries, unsigned cq_entries,
               unsigned* features = nullptr) noexcept {
  if (initialised) return -EBUSY;
  const unsigned attempts[4] = {
      kSetupCqSize | kSetupClamp | kSetupSubmitAll | kSetupCoopTaskrun | kSetupTaskrunFlag |
          kSetupNoSqArray,
      kSetupCqSize | kSetupClamp | kSetupSubmitAll | kSetupCoopTaskrun | kSetupTaskrunFlag,
      kSetupCqSize | kSetupClamp | kSetupNoSqArray,
      kSetupCqSize | kSetupClamp,
  };
  io_uring_params params{};
  int r = -EINVAL;
  for (unsigned flags : attempts) {
    if ((flags & kSetupNoSqArray) && !kLibraryKnowsNoSqArray) continue;
    std::memset(&params, 0, sizeof params);
    params.cq_entries = cq_entries;
    params.flags = flags;
    r = io_uring_queue_init_params(sq_entries, &ring, &params);
    if (r != -EINVAL) break;
  }
  if (r < 0) return r;
  const unsigned needed = IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG;
  if ((params.features & needed) != needed) {
    io_uring_queue_exit(&ring);
    return -EINVAL;
  }
  initialised = true;
  if (features != nullptr) *features = params.features;
  return 0;
}

io_uring_sqe* get_sqe(::io_uring& ring) noexcept {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) {
    (void)io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

__kernel_timespec to_timespec(int64_t ns) noexcept {
  __kernel_timespec ts{};
  ts.tv_sec = ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  return ts;
}

// A posting thread's own small ring, set up at its first wake-up of a loop, through which it
// messages the loop's ring: the message lands in the loop's completion queue and wakes its
// wait directly, where an eventfd write goes through a poll that the woken loop must first
// complete as task work.
struct PosterRing {
  ::io_uring ring{};
  bool tried = false;
  bool ok = false;

  ~PosterRing() {
    if (ok) io_uring_queue_exit(&ring);
  }
  bool ready() noexcept {
    if (!tried) {
      tried = true;
      ok = io_uring_queue_init(4, &ring, 0) == 0;
    }
    return ok;
  }
};

thread_local PosterRing t_poster_ring;

bool kernel_has_message_wake(::io_uring& ring, unsigned features) noexcept {
  if ((features & IORING_FEAT_CQE_SKIP) == 0) return false;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  const bool ok = io_uring_opcode_supported(probe, IORING_OP_MSG_RING) != 0;
  io_uring_free_probe(probe);
  return ok;
}

}  // namespace

// A wait that ends on a timeout does not take the timer with it: one absolute timeout
// stays armed in the ring across waits and is moved only when a wait needs it elsewhere,
// so a wake-up by a post or a descriptor finds no timer to cancel on its way out of the
// kernel. A wait may end up to 1/64 of its bound early (never late), which is what lets
// back-to-back waits share the timeout.
struct Reactor::Uring {
  ::io_uring ring{};
  bool initialised = false;
  // Moving a timeout without a completion needs CQE skipping; without it every wait arms
  // its own.
  bool lasting_timeout = false;
  bool timeout_armed = false;
  int64_t timeout_at = 0;
  // Read by the kernel when the arming or moving entry is submitted.
  __kernel_timespec timeout_ts{};
  // Posters may wake the loop with a ring message rather than the eventfd.
  bool message_wake = false;

  ~Uring() {
    if (initialised) io_uring_queue_exit(&ring);
  }
};

void Reactor::UringDeleter::operator()(Uring* u) const noexcept { delete u; }

void Reactor::uring_create() { uring_.reset(new Uring{}); }

int Reactor::uring_setup(unsigned sq_entries, unsigned cq_entries) noexcept {
  unsigned features = 0;
  const int r = setup_ring(uring_->ring, uring_->initialised, sq_entries, cq_entries, &features);
  if (r < 0) return r;
  uring_->lasting_timeout = (features & IORING_FEAT_CQE_SKIP) != 0;
  uring_->message_wake = kernel_has_message_wake(uring_->ring, features);
  return r;
}

bool Reactor::uring_wake() noexcept {
  if (!uring_->message_wake) return false;
  PosterRing& p = t_poster_ring;
  if (!p.ready()) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&p.ring);
  if (sqe == nullptr) return false;
  io_uring_prep_msg_ring(sqe, uring_->ring.ring_fd, 0, kWakeMessageData, 0);
  io_uring_sqe_set_data64(sqe, 0);
  io_uring_sqe_set_flags(sqe, IOSQE_CQE_SKIP_SUCCESS);
  if (io_uring_submit(&p.ring) != 1) return false;
  // The message is delivered during the submit; only a failure leaves a completion, and
  // the caller then wakes the loop through the eventfd.
  io_uring_cqe* cqe = nullptr;
  if (io_uring_peek_cqe(&p.ring, &cqe) != 0 || cqe == nullptr) return true;
  io_uring_cqe_seen(&p.ring, cqe);
  return false;
}

bool Reactor::uring_timeout_by(int64_t deadline_ns, int64_t bound_ns) noexcept {
  Uring& u = *uring_;
  if (!u.lasting_timeout) return false;
  if (u.timeout_armed && u.timeout_at <= deadline_ns &&
      u.timeout_at >= deadline_ns - (bound_ns >> 6)) {
    return true;
  }
  io_uring_sqe* sqe = get_sqe(u.ring);
  if (sqe == nullptr) return false;
  u.timeout_ts = to_timespec(deadline_ns);
  if (u.timeout_armed) {
    io_uring_prep_timeout_update(sqe, &u.timeout_ts, kTimeoutData, IORING_TIMEOUT_ABS);
    io_uring_sqe_set_data64(sqe, kTimeoutUpdateData);
    io_uring_sqe_set_flags(sqe, IOSQE_CQE_SKIP_SUCCESS);
  } else {
    io_uring_prep_timeout(sqe, &u.timeout_ts, 0, IORING_TIMEOUT_ABS);
    io_uring_sqe_set_data64(sqe, kTimeoutData);
    u.timeout_armed = true;
  }
  u.timeout_at = deadline_ns;
  return true;
}

bool Reactor::queue_poll_add(int fd, uint32_t generation, uint32_t mask) noexcept {
  io_uring_sqe* sqe = get_sqe(uring_->ring);
  if (sqe == nullptr) return false;
  io_uring_prep_poll_multishot(sqe, fd, mask);
  io_uring_sqe_set_data64(sqe, pack_user_data(fd, generation, kKindPoll));
  return true;
}

bool Reactor::queue_poll_update(int fd, uint32_t generation, uint32_t mask) noexcept {
  io_uring_sqe* sqe = get_sqe(uring_->ring);
  if (sqe == nullptr) return false;
  io_uring_prep_poll_update(sqe, pack_user_data(fd, generation, kKindPoll), 0, mask,
                            IORING_POLL_ADD_MULTI | IORING_POLL_UPDATE_EVENTS);
  io_uring_sqe_set_data64(sqe, pack_user_data(fd, generation, kKindUpdate));
  return true;
}

bool Reactor::queue_poll_remove(int fd, uint32_t generation) noexcept {
  io_uring_sqe* sqe = get_sqe(uring_->ring);
  if (sqe == nullptr) return false;
  io_uring_prep_poll_remove(sqe, pack_user_data(fd, generation, kKindPoll));
  io_uring_sqe_set_data64(sqe, pack_user_data(fd, generation, kKindRemove));
  return true;
}

bool Reactor::uring_add(int fd, IoHandler* handler, Interest interest) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return false;
  const auto need = static_cast<std::size_t>(fd) + 1;
  try {
    if (handlers_.size() < need) handlers_.resize(need, nullptr);
    if (poll_records_.size() < need) poll_records_.resize(need);
  } catch (...) {
    return false;
  }
  const auto idx = static_cast<std::size_t>(fd);
  PollRecord& rec = poll_records_[idx];
  if (handlers_[idx] != nullptr) {
    if (rec.dev == static_cast<uint64_t>(st.st_dev) && rec.ino == static_cast<uint64_t>(st.st_ino)) {
      return false;  // the same open file, already registered
    }
    // The number was closed without remove and reused by another file: retire the old poll.
    if (!queue_poll_remove(fd, rec.generation)) return false;
    handlers_[idx] = nullptr;
  }
  const PollRecord saved = rec;
  rec.dev = static_cast<uint64_t>(st.st_dev);
  rec.ino = static_cast<uint64_t>(st.st_ino);
  rec.generation = (rec.generation + 1) & kGenerationMask;
  rec.mask = interest == Interest::read ? kPollReadMask : kPollReadWriteMask;
  if (!queue_poll_add(fd, rec.generation, rec.mask)) {
    rec = saved;
    return false;
  }
  handlers_[idx] = handler;
  return true;
}

void Reactor::uring_modify(int fd, IoHandler* handler, bool want_write) noexcept {
  PollRecord& rec = poll_records_[static_cast<std::size_t>(fd)];
  const uint32_t mask = want_write ? kPollReadWriteMask : kPollReadMask;
  if (mask != rec.mask) {
    if (!queue_poll_update(fd, rec.generation, mask)) return;
    rec.mask = mask;
  }
  handlers_[static_cast<std::size_t>(fd)] = handler;
}

void Reactor::uring_remove(int fd) noexcept {
  if (queue_poll_remove(fd, poll_records_[static_cast<std::size_t>(fd)].generation)) {
    (void)io_uring_submit(&uring_->ring);
  }
}

void Reactor::uring_complete(uint64_t user_data, int32_t res, uint32_t flags) {
  const int fd = static_cast<int>(static_cast<uint32_t>(user_data));
  const auto generation = static_cast<uint32_t>((user_data >> 32) & kGenerationMask);
  const uint64_t kind = user_data >> 60;
  const auto idx = static_cast<std::size_t>(fd);

  if (fd < 0 || idx >= poll_records_.size() || poll_records_[idx].generation != generation) {
    // A completion of a registration that is gone; only a raced removal is retried.
    if (kind == kKindRemove && res == -EALREADY) (void)queue_poll_remove(fd, generation);
    return;
  }
  IoHandler* h = idx < handlers_.size() ? handlers_[idx] : nullptr;
  if (kind == kKindUpdate) {
    if (h != nullptr && res == -EALREADY) {
      (void)queue_poll_update(fd, generation, poll_records_[idx].mask);
    }
    return;
  }
  if (kind == kKindRemove) {
    if (res == -EALREADY) (void)queue_poll_remove(fd, generation);
    return;
  }
  if (kind != kKindPoll || h == nullptr) return;

  if (res < 0) {
    if (flags & IORING_CQE_F_MORE) return;
    if (res == -ECANCELED) {
      if (!queue_poll_add(fd, generation, poll_records_[idx].mask)) h->on_error(ENOBUFS);
    } else {
      h->on_error(-res);
    }
    return;
  }
  dispatch(fd, static_cast<uint32_t>(res));
  if (!(flags & IORING_CQE_F_MORE) && poll_records_[idx].generation == generation &&
      idx < handlers_.size() && handlers_[idx] != nullptr) {
    // The kernel ended the multishot poll while the registration lives: arm it again.
    if (!queue_poll_add(fd, generation, poll_records_[idx].mask)) handlers_[idx]->on_error(ENOBUFS);
  }
}

int Reactor::uring_poll(int timeout_ms) {
  ::io_uring& ring = uring_->ring;
  // bound_ns: 0 no wait, -1 no end; deadline_ns its end on CLOCK_MONOTONIC when bounded.
  int64_t bound_ns = 0;
  int64_t deadline_ns = 0;
  if (!spin_ && timeout_ms != 0) {
    bound_ns = -1;
    if (timeout_ms > 0 || !heap_.empty()) {
      const int64_t now = monotonic_ns();
      deadline_ns = timeout_ms > 0 ? now + static_cast<int64_t>(timeout_ms) * 1'000'000
                                   : heap_.front().deadline;
      if (!heap_.empty()) deadline_ns = std::min(deadline_ns, heap_.front().deadline);
      bound_ns = std::max<int64_t>(0, deadline_ns - now);
    }
  }
  int r;
  if (bound_ns != 0 && io_uring_cq_ready(&ring) == 0 && announce_sleep()) {
    if (bound_ns < 0 || uring_timeout_by(deadline_ns, bound_ns)) {
      r = io_uring_submit_and_wait(&ring, 1);
    } else {
      __kernel_timespec ts = to_timespec(bound_ns);
      io_uring_cqe* cqe = nullptr;
      r = io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &ts, nullptr);
    }
    sleeping_.store(false, std::memory_order_seq_cst);
  } else {
    r = io_uring_submit(&ring);
  }
  if (r < 0 && r != -EINTR && r != -ETIME && r != -EBUSY && r != -EAGAIN) return -1;

  const unsigned ready = io_uring_cq_ready(&ring);
  unsigned taken = 0;
  unsigned handled = 0;
  while (taken < ready) {
    io_uring_cqe* cqe = nullptr;
    // peek also flushes completions the kernel still holds when the ring asks for it.
    if (io_uring_peek_cqe(&ring, &cqe) != 0 || cqe == nullptr) break;
    const uint64_t user_data = cqe->user_data;
    const int32_t res = cqe->res;
    const uint32_t cflags = cqe->flags;
    io_uring_cqe_seen(&ring, cqe);
    ++taken;
    // The wait's own timeout is no completion of the caller's; a failed move leaves the
    // timeout where it was, already fired.
    if (user_data == kTimeoutData) {
      uring_->timeout_armed = false;
      continue;
    }
    if (user_data == kTimeoutUpdateData) continue;
    if (user_data == kWakeMessageData) {
      ++handled;
      continue;
    }
    ++handled;
    uring_complete(user_data, res, cflags);
  }
  if (handled == 0 && spin_) __builtin_ia32_pause();
  run_posted();
  drain_wake();
  run_due_timers();
  return static_cast<int>(handled);
}

bool Reactor::io_uring_usable() noexcept {
  ::io_uring ring{};
  bool initialised = false;
  if (setup_ring(ring, initialised, 8, 16) < 0) return false;
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool ok = false;
  if (efd >= 0) {
    io_uring_sqe* add = get_sqe(ring);
    io_uring_sqe* update = add != nullptr ? get_sqe(ring) : nullptr;
    if (update != nullptr) {
      io_uring_prep_poll_multishot(add, efd, POLLIN);
      io_uring_sqe_set_data64(add, 1);
      io_uring_prep_poll_update(update, 1, 0, POLLIN | POLLOUT,
                                IORING_POLL_ADD_MULTI | IORING_POLL_UPDATE_EVENTS);
      io_uring_sqe_set_data64(update, 2);
      bool updated = false;
      bool writable = false;
      bool failed = false;
      const int64_t deadline = monotonic_ns() + 1'000'000'000;
      while (!failed && !(updated && writable) && monotonic_ns() < deadline) {
        __kernel_timespec ts = to_timespec(100'000'000);
        io_uring_cqe* first = nullptr;
        const int r = io_uring_submit_and_wait_timeout(&ring, &first, 1, &ts, nullptr);
        if (r < 0 && r != -ETIME && r != -EINTR) {
          failed = true;
          break;
        }
        io_uring_cqe* cqe = nullptr;
        while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe != nullptr) {
          if (cqe->user_data == 2) {
            if (cqe->res != 0) failed = true;
            else updated = true;
          } else if (cqe->user_data == 1) {
            if (cqe->res < 0) failed = true;
            else if ((cqe->res & POLLOUT) && (cqe->flags & IORING_CQE_F_MORE)) writable = true;
          }
          io_uring_cqe_seen(&ring, cqe);
        }
      }
      ok = !failed && updated && writable;
    }
    ::close(efd);
  }
  io_uring_queue_exit(&ring);
  return ok;
}

}  // namespace quovix::net
