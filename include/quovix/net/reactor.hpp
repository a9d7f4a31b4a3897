#pragma once
// Single-threaded event loop of one network thread: non-blocking descriptors over epoll
// (edge-triggered) or io_uring (multishot polls), one-shot monotonic timers and work
// posted from other threads. Only post may be called from another thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct epoll_event;

namespace quovix::net {

// Callbacks of a registered descriptor. The reactor never owns a handler: whoever registers
// a descriptor removes it before the handler dies.
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void on_readable() = 0;
  virtual void on_writable() = 0;
  virtual void on_error(int err) = 0;
};

enum class ReactorBackend : uint8_t {
  epoll = 0,
  io_uring = 1,
};

// "io_uring" for io_uring, "epoll" for every other value.
std::string_view backend_name(ReactorBackend b) noexcept;

// Every value other than read registers for read and write.
enum class Interest : int {
  read = 1,
  read_write = 3,
};

// Slot index in the low 24 bits, generation above; 0 is no timer.
using TimerId = uint64_t;
inline constexpr TimerId kNoTimer = 0;

// Move-only callable of a timer, stored inline: no allocation per timer.
class TimerCallback {
 public:
  static constexpr std::size_t kStorageSize = 64;
  static constexpr std::size_t kStorageAlign = 16;

  TimerCallback() noexcept = default;

  // Implicit, so that a lambda can be passed where a TimerCallback is expected.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, TimerCallback> &&
                                     std::is_invocable_r_v<void, D&>>>
  TimerCallback(F&& f) noexcept(std::is_nothrow_constructible_v<D, F&&>) {
    static_assert(sizeof(D) <= kStorageSize, "timer callback target larger than 64 bytes");
    static_assert(alignof(D) <= kStorageAlign, "timer callback target over-aligned");
    static_assert(std::is_nothrow_move_constructible_v<D>,
                  "timer callback target must be nothrow movable");
    ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    ops_ = &kOpsFor<D>;
  }

  TimerCallback(TimerCallback&& other) noexcept { take(other); }
  TimerCallback& operator=(TimerCallback&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  TimerCallback(const TimerCallback&) = delete;
  TimerCallback& operator=(const TimerCallback&) = delete;
  ~TimerCallback() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->invoke(storage_); }

  void reset() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    void (*invoke)(void*);
    void (*move)(void* dst, void* src) noexcept;  // leaves src destroyed
    void (*destroy)(void*) noexcept;
  };

  template <class D>
  static constexpr Ops kOpsFor{
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* dst, void* src) noexcept {
        ::new (dst) D(std::move(*static_cast<D*>(src)));
        static_cast<D*>(src)->~D();
      },
      [](void* p) noexcept { static_cast<D*>(p)->~D(); },
  };

  void take(TimerCallback& other) noexcept {
    ops_ = other.ops_;
    if (ops_ != nullptr) {
      ops_->move(storage_, other.storage_);
      other.ops_ = nullptr;
    }
  }

  alignas(kStorageAlign) unsigned char storage_[kStorageSize];
  const Ops* ops_ = nullptr;
};

class Reactor {
 public:
  // Timer slots are 24 bits of a TimerId.
  static constexpr uint32_t kMaxTimers = 1u << 24;

  // Throws std::runtime_error: "eventfd failed", "io_uring_setup failed: errno N",
  // "epoll_create1 failed", "cannot register the reactor wake eventfd".
  // max_timers lowers the live-timer limit (clamped to 1..kMaxTimers).
  explicit Reactor(ReactorBackend backend, uint32_t max_timers = kMaxTimers);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  ReactorBackend backend() const noexcept { return backend_; }

  // False when fd is negative or the back end refuses it (already registered, a regular
  // file or directory on io_uring, ...).
  bool add(int fd, IoHandler* handler, Interest interest) noexcept;
  // Switches a registered descriptor between read (false) and read and write (true).
  void modify(int fd, IoHandler* handler, bool want_write) noexcept;
  void remove(int fd) noexcept;

  // One-shot timer run by the first poll at or after deadline_ns (CLOCK_MONOTONIC).
  // Throws std::length_error "too many reactor timers" when every slot is live. A timer
  // added from a timer callback runs no earlier than the next poll, even when already due.
  TimerId add_timer(int64_t deadline_ns, TimerCallback cb);
  TimerId schedule_after(int64_t delay_ns, TimerCallback cb) {
    return add_timer(monotonic_ns() + delay_ns, std::move(cb));
  }
  // True when id named a live timer, which is then gone.
  bool cancel_timer(TimerId id) noexcept;
  std::size_t live_timers() const noexcept { return static_cast<std::size_t>(live_timers_); }

  // Slots of the posted-work ring; posts beyond them wait in a locked overflow list.
  static constexpr uint32_t kPostSlots = 512;

  // Any thread. Runs cb on the reactor thread during the next poll and wakes a waiting poll.
  // One thread's posts run in the order posted.
  void post(std::function<void()> cb);

  // Waits at most timeout_ms (0: no wait), dispatches, runs posted work, then due timers.
  // On io_uring a wait may end up to 1/64 of its length early (never late).
  // Returns the events (epoll) or completions (io_uring) taken, or -1 when the wait failed.
  int poll(int timeout_ms);

  // Inside a handler callback: the event carried an error or hang-up condition.
  bool event_has_hangup() const noexcept { return hangup_; }
  void set_after_event_hook(void (*hook)(void*), void* ctx) noexcept {
    hook_ = hook;
    hook_ctx_ = ctx;
  }
  // Spinning polls never wait in the kernel.
  void set_spin(bool on) noexcept { spin_ = on; }

  static int64_t monotonic_ns() noexcept;
  // Kernel probe: an io_uring ring can be set up and multishot polls and poll updates work.
  static bool io_uring_usable() noexcept;

 private:
  struct TimerEntry {
    int64_t deadline;
    TimerId id;
  };
  struct TimerSlot {
    TimerId id = 0;
    TimerCallback cb;
  };
  struct PollRecord {
    uint32_t generation = 0;  // low 28 bits used
    uint32_t mask = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  // One ring slot: seq is its ticket while free, ticket + 1 once written, and ticket +
  // kPostSlots once run; the callable lives in place. A line each, so that the loop taking
  // one slot and a poster writing the next do not share a line.
  struct alignas(64) PostSlot {
    std::atomic<uint64_t> seq{0};
    alignas(std::function<void()>) unsigned char fn[sizeof(std::function<void()>)];
  };
  struct PostRelease;
  struct Uring;
  struct UringDeleter {
    void operator()(Uring* u) const noexcept;
  };
  struct EventsDeleter {
    void operator()(epoll_event* e) const noexcept;
  };

  void close_all() noexcept;
  void dispatch(int fd, uint32_t mask);
  // Before a wait that may block: false when work is already posted (do not block).
  bool announce_sleep() noexcept;
  void drain_wake() noexcept;
  void post_overflow(std::function<void()> cb);
  void run_posted();
  void run_overflow(uint64_t head);
  void drop_posted() noexcept;
  void run_due_timers();
  void reserve_heap_entry();
  void merge_deferred_timers() noexcept;
  void compact_heap() noexcept;

  bool epoll_add(int fd, IoHandler* handler, Interest interest) noexcept;
  int epoll_poll(int timeout_ms);

  void uring_create();
  int uring_setup(unsigned sq_entries, unsigned cq_entries) noexcept;
  bool uring_add(int fd, IoHandler* handler, Interest interest) noexcept;
  void uring_modify(int fd, IoHandler* handler, bool want_write) noexcept;
  void uring_remove(int fd) noexcept;
  int uring_poll(int timeout_ms);
  // Leaves the ring's lasting timeout armed to end a wait at deadline_ns, at most 1/64 of
  // bound_ns early; false when the ring cannot keep one (the wait then arms its own).
  bool uring_timeout_by(int64_t deadline_ns, int64_t bound_ns) noexcept;
  // Wakes the waiting loop with a message from the calling thread's ring; false when that
  // cannot be done (the eventfd then wakes it).
  bool uring_wake() noexcept;
  void uring_complete(uint64_t user_data, int32_t res, uint32_t flags);
  bool queue_poll_add(int fd, uint32_t generation, uint32_t mask) noexcept;
  bool queue_poll_update(int fd, uint32_t generation, uint32_t mask) noexcept;
  bool queue_poll_remove(int fd, uint32_t generation) noexcept;

  ReactorBackend backend_;
  int epfd_ = -1;
  int wakefd_ = -1;
  bool spin_ = false;
  bool hangup_ = false;
  void (*hook_)(void*) = nullptr;
  void* hook_ctx_ = nullptr;
  std::vector<IoHandler*> handlers_;
  std::vector<TimerEntry> heap_;
  std::vector<TimerSlot> slots_;
  std::vector<uint32_t> free_slots_;
  // Timers added while due timers run wait here until the pass ends.
  std::vector<TimerEntry> deferred_timers_;
  uint64_t live_timers_ = 0;
  uint64_t next_generation_ = 1;
  uint32_t max_timers_ = kMaxTimers;
  bool in_timer_pass_ = false;
  // The wake eventfd's event was seen in this poll; it is drained after posted work ran,
  // so that the first posted callback does not wait for a read of the counter.
  bool wake_seen_ = false;
  // Next ticket of the ring the loop runs; only the loop touches it.
  uint64_t post_head_ = 0;
  std::unique_ptr<PostSlot[]> post_slots_;
  // Posts made while the ring is full or closed, in order; taken by the loop once it has
  // run every ticket before the close. On a line of their own: written only on overflow,
  // so the loop's read of the flag every pass stays in its cache.
  alignas(64) std::atomic<bool> overflowed_{false};
  std::mutex post_mutex_;
  std::vector<std::function<void()>> overflow_;
  std::vector<std::function<void()>> overflow_spare_;
  // Next ticket a poster claims, with kPostClosed set while posts go to the overflow list
  // (no ticket is claimed then, so one poster's ring posts all precede its overflow ones).
  // Beside it, because a poster reads it right after claiming: true while the loop may
  // block in the kernel, the only time post writes the eventfd.
  alignas(64) std::atomic<uint64_t> post_tail_{0};
  std::atomic<bool> sleeping_{false};
  // The ring as posters reach it: the loop's own pointer shares a line with the head it
  // writes at every run, which would cost each post a miss before it could start.
  PostSlot* post_ring_ = nullptr;
  alignas(64) std::unique_ptr<epoll_event, EventsDeleter> events_;
  std::unique_ptr<Uring, UringDeleter> uring_;
  std::vector<PollRecord> poll_records_;
};

}  // namespace quovix::net
