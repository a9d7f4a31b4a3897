// Reactor: construction, registration, dispatch, timers, posted work and the epoll back end.
// The io_uring back end lives in reactor_uring.cpp.

#include "quovix/net/reactor.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "quovix/core/assert.hpp"

namespace quovix::net {

namespace {

// Registered for the wake eventfd only so that it has a handler entry; the reactor drains
// the eventfd itself.
class WakeHandler final : public IoHandler {
 public:
  void on_readable() override {}
  void on_writable() override {}
  void on_error(int) override {}
};
WakeHandler g_wake_handler;

constexpr uint32_t kReadMask = EPOLLIN | EPOLLRDHUP;               // 0x2001
constexpr uint32_t kReadWriteMask = EPOLLIN | EPOLLOUT | EPOLLRDHUP;  // 0x2005
constexpr uint32_t kHangupMask = EPOLLERR | EPOLLHUP | EPOLLRDHUP;  // 0x2018
constexpr uint32_t kReadableMask = EPOLLIN | EPOLLHUP | EPOLLRDHUP;  // 0x2011
constexpr int kEpollEvents = 64;
constexpr uint32_t kSlotMask = 0xFFFFFF;
constexpr uint64_t kPostClosed = uint64_t{1} << 63;
constexpr uint64_t kPostMask = Reactor::kPostSlots - 1;
static_assert((Reactor::kPostSlots & kPostMask) == 0, "the post ring is a power of two");

using Posted = std::function<void()>;

Posted& posted_at(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<Posted*>(storage));
}

// Min-heap on (deadline, id): equal deadlines run in the order they were added, because
// the generation sits above the slot index in the id.
struct LaterFirst {
  template <class E>
  bool operator()(const E& a, const E& b) const noexcept {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.id > b.id;
  }
};

}  // namespace

std::string_view backend_name(ReactorBackend b) noexcept {
  return b == ReactorBackend::io_uring ? "io_uring" : "epoll";
}

int64_t Reactor::monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Reactor::EventsDeleter::operator()(epoll_event* e) const noexcept { delete[] e; }

Reactor::Reactor(ReactorBackend backend, uint32_t max_timers)
    : backend_(backend),
      max_timers_(std::clamp<uint32_t>(max_timers, 1, kMaxTimers)),
      post_slots_(new PostSlot[kPostSlots]) {
  for (uint32_t i = 0; i < kPostSlots; ++i) post_slots_[i].seq.store(i, std::memory_order_relaxed);
  post_ring_ = post_slots_.get();
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd_ < 0) throw std::runtime_error("eventfd failed");
  handlers_.reserve(256);
  if (backend_ == ReactorBackend::io_uring) {
    try {
      uring_create();
    } catch (...) {
      close_all();
      throw;
    }
    int r = uring_setup(512, 4096);
    if (r < 0) {
      close_all();
      throw std::runtime_error("io_uring_setup failed: errno " + std::to_string(-r));
    }
    poll_records_.reserve(256);
  } else {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      close_all();
      throw std::runtime_error("epoll_create1 failed");
    }
    events_.reset(new epoll_event[kEpollEvents]);
  }
  if (!add(wakefd_, &g_wake_handler, Interest::read)) {
    close_all();
    throw std::runtime_error("cannot register the reactor wake eventfd");
  }
}

Reactor::~Reactor() {
  drop_posted();
  close_all();
}

void Reactor::close_all() noexcept {
  uring_.reset();
  if (wakefd_ >= 0) {
    ::close(wakefd_);
    wakefd_ = -1;
  }
  if (epfd_ >= 0) {
    ::close(epfd_);
    epfd_ = -1;
  }
}

// ---- registration ---------------------------------------------------------------------

bool Reactor::add(int fd, IoHandler* handler, Interest interest) noexcept {
  if (fd < 0 || handler == nullptr) return false;
  if (backend_ == ReactorBackend::io_uring) return uring_add(fd, handler, interest);
  return epoll_add(fd, handler, interest);
}

bool Reactor::epoll_add(int fd, IoHandler* handler, Interest interest) noexcept {
  const auto need = static_cast<std::size_t>(fd) + 1;
  if (handlers_.size() < need) {
    try {
      handlers_.resize(need, nullptr);
    } catch (...) {
      return false;
    }
  }
  epoll_event ev{};
  ev.events = EPOLLET | (interest == Interest::read ? kReadMask : kReadWriteMask);
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  handlers_[static_cast<std::size_t>(fd)] = handler;
  return true;
}

void Reactor::modify(int fd, IoHandler* handler, bool want_write) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= handlers_.size()) return;
  auto& slot = handlers_[static_cast<std::size_t>(fd)];
  if (slot == nullptr || handler == nullptr) return;
  if (backend_ == ReactorBackend::io_uring) {
    uring_modify(fd, handler, want_write);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLET | (want_write ? kReadWriteMask : kReadMask);
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) slot = handler;
}

void Reactor::remove(int fd) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= handlers_.size()) return;
  auto& slot = handlers_[static_cast<std::size_t>(fd)];
  if (slot == nullptr) return;
  slot = nullptr;
  if (backend_ == ReactorBackend::io_uring) {
    uring_remove(fd);
    return;
  }
  epoll_event ev{};
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

// ---- dispatch -------------------------------------------------------------------------

void Reactor::dispatch(int fd, uint32_t mask) {
  if (fd == wakefd_) {
    wake_seen_ = true;
    return;
  }
  if (fd < 0 || static_cast<std::size_t>(fd) >= handlers_.size()) return;
  IoHandler* h = handlers_[static_cast<std::size_t>(fd)];
  if (h == nullptr) return;

  hangup_ = (mask & kHangupMask) != 0;
  if (mask & EPOLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
    h->on_error(err);
  } else if (mask & kReadableMask) {
    h->on_readable();
    // A handler that removed or replaced itself gets no on_writable for this event.
    if ((mask & EPOLLOUT) && static_cast<std::size_t>(fd) < handlers_.size() &&
        handlers_[static_cast<std::size_t>(fd)] == h) {
      h->on_writable();
    }
  } else if (mask & EPOLLOUT) {
    h->on_writable();
  }
  hangup_ = false;
  if (hook_ != nullptr) hook_(hook_ctx_);
}

// ---- epoll wait -----------------------------------------------------------------------

int Reactor::poll(int timeout_ms) {
  if (backend_ == ReactorBackend::io_uring) return uring_poll(timeout_ms);
  return epoll_poll(timeout_ms);
}

int Reactor::epoll_poll(int timeout_ms) {
  int bound = timeout_ms;
  if (spin_) {
    bound = 0;
  } else if (timeout_ms != 0 && !heap_.empty()) {
    const int64_t rem = heap_.front().deadline - monotonic_ns();
    int until_timer;
    if (rem <= 0) {
      until_timer = 0;
    } else if (rem > 1'000'000'000'000) {
      until_timer = 1'000'000;
    } else {
      until_timer = static_cast<int>((rem + 999'999) / 1'000'000);
    }
    bound = timeout_ms < 0 ? until_timer : std::min(timeout_ms, until_timer);
  }
  bool may_sleep = bound != 0;
  if (may_sleep && !announce_sleep()) {
    bound = 0;
    may_sleep = false;
  }
  int n = ::epoll_wait(epfd_, events_.get(), kEpollEvents, bound);
  if (may_sleep) sleeping_.store(false, std::memory_order_seq_cst);
  if (n < 0) {
    if (errno != EINTR) return -1;
    n = 0;
  }
  if (n == 0 && spin_) __builtin_ia32_pause();
  epoll_event* ev = events_.get();
  for (int i = 0; i < n; ++i) dispatch(ev[i].data.fd, ev[i].events);
  run_posted();
  drain_wake();
  run_due_timers();
  return n;
}

// ---- posted work ----------------------------------------------------------------------

// A poster claims a ticket by moving the tail on, writes the callable into the ticket's
// slot and then marks the slot written; the loop runs slots in ticket order, so one
// thread's posts run in the order posted. A full ring sends posts to the overflow list.
void Reactor::post(std::function<void()> cb) {
  QUOVIX_ASSERT(cb);
  uint64_t pos = post_tail_.load(std::memory_order_relaxed);
  for (;;) {
    if (pos & kPostClosed) {
      post_overflow(std::move(cb));
      break;
    }
    PostSlot& slot = post_ring_[pos & kPostMask];
    const uint64_t seq = slot.seq.load(std::memory_order_acquire);
    const auto lag = static_cast<int64_t>(seq - pos);
    if (lag == 0) {
      // seq_cst: the claim and the read of sleeping_ below pair with announce_sleep.
      if (post_tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
        ::new (static_cast<void*>(slot.fn)) Posted(std::move(cb));
        slot.seq.store(pos + 1, std::memory_order_release);
        break;
      }
    } else if (lag < 0) {
      // The slot still holds the ticket one lap back: the ring is full.
      post_overflow(std::move(cb));
      break;
    } else {
      pos = post_tail_.load(std::memory_order_relaxed);  // another poster took this ticket
    }
  }
  // A loop that is not blocked sees the claimed ticket before it next blocks (announce_sleep
  // stores its flag and then reads the tail; we move the tail and then read its flag). Of
  // the posters that find it blocked, one writes: several posts coalesce into one wake-up.
  // A ticket claimed but not yet written keeps the loop from blocking until it is.
  if (!sleeping_.load(std::memory_order_seq_cst)) return;
  if (!sleeping_.exchange(false, std::memory_order_seq_cst)) return;
  if (backend_ == ReactorBackend::io_uring && uring_wake()) return;
  const uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

// Closing the ring stops every claim (a claim compares the whole tail), so the tickets
// before the close are all the ring work that precedes the list.
void Reactor::post_overflow(std::function<void()> cb) {
  std::lock_guard<std::mutex> lock(post_mutex_);
  overflow_.push_back(std::move(cb));
  post_tail_.fetch_or(kPostClosed, std::memory_order_seq_cst);
  overflowed_.store(true, std::memory_order_release);
}

bool Reactor::announce_sleep() noexcept {
  sleeping_.store(true, std::memory_order_seq_cst);
  // Equal only with no ticket claimed past the head and the ring open (the list empty).
  if (post_tail_.load(std::memory_order_seq_cst) == post_head_) return true;
  sleeping_.store(false, std::memory_order_seq_cst);
  return false;
}

// After posted work ran, not before: a post that finds the loop awake writes nothing and
// is caught by announce_sleep, so emptying the counter late loses no wake-up.
void Reactor::drain_wake() noexcept {
  if (!wake_seen_) return;
  wake_seen_ = false;
  uint64_t value = 0;
  (void)!::read(wakefd_, &value, sizeof value);
}

// Frees a run slot even when its callable throws; the rest stay queued for the next pass.
struct Reactor::PostRelease {
  Reactor& r;
  PostSlot& slot;
  uint64_t ticket;
  ~PostRelease() {
    posted_at(slot.fn).~Posted();
    slot.seq.store(ticket + kPostSlots, std::memory_order_release);
    r.post_head_ = ticket + 1;
  }
};

// Runs tickets claimed before this pass began, in order, up to the first one not yet written
// (the next pass takes it up); work posted meanwhile waits for the next pass. An idle pass
// reads only the head slot, the one after it and the overflow flag, lines a poster writes
// only when it posts there, so the tail stays with the posters.
void Reactor::run_posted() {
  const uint64_t head = post_head_;
  PostSlot& first = post_slots_[head & kPostMask];
  const uint64_t seq = first.seq.load(std::memory_order_acquire);
  const uint64_t next_seq = post_slots_[(head + 1) & kPostMask].seq.load(std::memory_order_acquire);
  const bool overflowed = overflowed_.load(std::memory_order_acquire);
  if (seq == head + 1 && next_seq != head + 2 && !overflowed) {
    // One written ticket and the next one not: a bound as good as the tail, without its line.
    PostRelease release{*this, first, head};
    posted_at(first.fn)();
    return;
  }
  if (seq != head + 1 && !overflowed) return;
  const uint64_t tail = post_tail_.load(std::memory_order_acquire);
  if (tail == (head | kPostClosed)) {
    run_overflow(head);
    return;
  }
  const uint64_t end = tail & ~kPostClosed;
  for (uint64_t t = head; t != end; ++t) {
    PostSlot& slot = post_slots_[t & kPostMask];
    if (slot.seq.load(std::memory_order_acquire) != t + 1) break;
    PostRelease release{*this, slot, t};
    posted_at(slot.fn)();
  }
}

// The ring is closed and empty: the list holds the oldest work. Reopening under the lock
// sends later posts back to the ring, to run after the list in the next pass.
void Reactor::run_overflow(uint64_t head) {
  {
    std::lock_guard<std::mutex> lock(post_mutex_);
    overflow_.swap(overflow_spare_);
    overflowed_.store(false, std::memory_order_relaxed);
    post_tail_.store(head, std::memory_order_release);
  }
  struct ClearSpare {
    std::vector<std::function<void()>>& v;
    ~ClearSpare() { v.clear(); }
  } clear{overflow_spare_};
  for (auto& fn : overflow_spare_) fn();
}

// Queued work is destroyed uncalled; no post may race the destructor.
void Reactor::drop_posted() noexcept {
  const uint64_t end = post_tail_.load(std::memory_order_acquire) & ~kPostClosed;
  for (uint64_t t = post_head_; t != end; ++t) {
    PostSlot& slot = post_slots_[t & kPostMask];
    if (slot.seq.load(std::memory_order_acquire) == t + 1) posted_at(slot.fn).~Posted();
  }
}

// ---- timers ---------------------------------------------------------------------------

void Reactor::compact_heap() noexcept {
  auto stale = [this](const TimerEntry& e) { return slots_[e.id & kSlotMask].id != e.id; };
  heap_.erase(std::remove_if(heap_.begin(), heap_.end(), stale), heap_.end());
  std::make_heap(heap_.begin(), heap_.end(), LaterFirst{});
}

// Makes room so that the entry of the timer being added (and every deferred one) can be
// pushed without allocating: entries are pushed only after the slot is committed.
void Reactor::reserve_heap_entry() {
  std::size_t need = heap_.size() + deferred_timers_.size() + 1;
  if (need <= heap_.capacity()) return;
  // Cancelled timers leave their entries behind; drop them once they are the majority.
  if (heap_.size() >= 2 * live_timers_ + 2) {
    compact_heap();
    need = heap_.size() + deferred_timers_.size() + 1;
    if (need <= heap_.capacity()) return;
  }
  heap_.reserve(std::max<std::size_t>({need, heap_.capacity() * 2, 16}));
}

TimerId Reactor::add_timer(int64_t deadline_ns, TimerCallback cb) {
  QUOVIX_ASSERT(cb);
  reserve_heap_entry();
  if (in_timer_pass_ && deferred_timers_.size() == deferred_timers_.capacity()) {
    deferred_timers_.reserve(std::max<std::size_t>(16, deferred_timers_.capacity() * 2));
  }
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    if (slots_.size() >= max_timers_) throw std::length_error("too many reactor timers");
    slots_.emplace_back();
    try {
      // cancel_timer and the timer pass push onto the free list without allocating.
      free_slots_.reserve(slots_.capacity());
    } catch (...) {
      slots_.pop_back();
      throw;
    }
    slot = static_cast<uint32_t>(slots_.size() - 1);
  }
  const TimerId id = static_cast<TimerId>(slot) | (next_generation_ << 24);
  ++next_generation_;
  slots_[slot].id = id;
  slots_[slot].cb = std::move(cb);
  ++live_timers_;
  if (in_timer_pass_) {
    deferred_timers_.push_back({deadline_ns, id});
  } else {
    heap_.push_back({deadline_ns, id});
    std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
  }
  return id;
}

bool Reactor::cancel_timer(TimerId id) noexcept {
  if (id == kNoTimer) return false;
  const auto slot = static_cast<uint32_t>(id & kSlotMask);
  if (slot >= slots_.size() || slots_[slot].id != id) return false;
  slots_[slot].id = 0;
  slots_[slot].cb.reset();
  --live_timers_;
  free_slots_.push_back(slot);
  return true;
}

void Reactor::merge_deferred_timers() noexcept {
  // Capacity was reserved by add_timer, so these pushes do not allocate.
  for (const TimerEntry& e : deferred_timers_) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
  }
  deferred_timers_.clear();
}

void Reactor::run_due_timers() {
  if (heap_.empty()) return;
  const int64_t now = monotonic_ns();
  struct PassGuard {
    Reactor& r;
    explicit PassGuard(Reactor& reactor) : r(reactor) { r.in_timer_pass_ = true; }
    ~PassGuard() {
      r.in_timer_pass_ = false;
      r.merge_deferred_timers();
    }
  } guard(*this);
  while (!heap_.empty() && heap_.front().deadline <= now) {
    const TimerEntry top = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
    heap_.pop_back();
    const auto slot = static_cast<uint32_t>(top.id & kSlotMask);
    if (slots_[slot].id != top.id) continue;  // cancelled
    TimerCallback cb = std::move(slots_[slot].cb);
    slots_[slot].id = 0;
    --live_timers_;
    free_slots_.push_back(slot);
    cb();
  }
}

}  // namespace quovix::net
