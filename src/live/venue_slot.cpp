// Venue slots: set-up from the [venues] tables, rings and attachment, the network thread's
// loop and idle policy, and the wake words between it and the engine.

#include "quovix/live/venue_slot.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/paper_venue.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::live {
namespace {

constexpr std::size_t kLeastRingBytes = 65536;
constexpr int64_t kSpinWindowNs = 200'000;
// How long a busy venue thread waits for the engine's answer to what it just published.
constexpr int64_t kAnswerWaitNs = 10'000;
constexpr int kStopSteps = 20;
constexpr int kStopStepMs = 5;

// Reads the slot's wake eventfd so that a blocking poll returns.
class WakeHandler final : public net::IoHandler {
 public:
  explicit WakeHandler(int fd) noexcept : fd_(fd) {}
  void on_readable() override {
    uint64_t v = 0;
    while (::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
  }
  void on_writable() override {}
  void on_error(int /*err*/) override {}

 private:
  int fd_;
};

void count_order_event_overflow(void* context, RingWriter* /*writer*/) {
  static_cast<VenueSlot*>(context)->order_event_overflows.fetch_add(1);
}

uint64_t commits_of(const VenueSlot& slot) noexcept {
  return slot.md_writer.commits.load(std::memory_order_relaxed) +
         slot.order_event_writer.commits.load(std::memory_order_relaxed);
}

void wake_engine(const EngineWake* wake) noexcept {
  if (wake == nullptr || wake->word == nullptr) return;
  if (wake->word->exchange(0) != 0) futex_wake(wake->word, wake->shared);
}

bool consumed(const MsgRing* ring) noexcept { return ring == nullptr || ring->tail() == ring->head(); }

// Busy: the spinning engine's orders in answer to events this thread just published come
// within microseconds, while the reactor's next poll is a system call that can take longer
// than that. Wait here for them, while the engine still has those events to step (it
// flushes a step's orders before it consumes the event), at most kAnswerWaitNs. No PAUSE:
// measured, it tripled the send that follows the wait.
void await_engine_answer(VenueSlot& slot) noexcept {
  const int64_t until = net::Reactor::monotonic_ns() + kAnswerWaitNs;
  for (uint32_t n = 1;; ++n) {
    const bool done = consumed(slot.md_ring.get()) && consumed(slot.order_event_ring.get());
    if (slot.drain.load(std::memory_order_relaxed) != 0) {
      if (slot.drain.exchange(0) != 0) slot.venue->drain_commands();
      return;
    }
    if (done || slot.stop.load(std::memory_order_relaxed) != 0) return;
    if (n % 64 == 0 && net::Reactor::monotonic_ns() >= until) return;
  }
}

}  // namespace

VenueSlot::VenueSlot() noexcept = default;

VenueSlot::~VenueSlot() {
  if (thread.joinable()) {
    stop.store(1);
    wake_reactor();
    thread.join();
  }
  // The venue may hold descriptors of the reactor: it goes first.
  venue.reset();
  if (reactor != nullptr && wake_fd >= 0) reactor->remove(wake_fd);
  reactor.reset();
  wake_handler.reset();
  if (wake_fd >= 0) ::close(wake_fd);
}

void VenueSlot::wake_reactor() const noexcept {
  if (wake_fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
}

int configure_venue_slot(const Config& config, const venues::VenueOptions& options,
                         InstrumentTable& instruments, std::string_view program, SlotList& slots,
                         bool dry_run, std::vector<venues::VenueKind>& registry) {
  venues::VenueSetup setup;
  setup.dry_run = dry_run;
  setup.record_dir = options.record_dir;
  setup.busy_spin = options.busy_spin != 0;
  setup.state_dir = options.state_dir;
  const std::string prog(program);
  for (std::size_t i = 0; i < config.venues.size(); ++i) {
    venues::VenueBuild built = venues::build_venue(registry, config.venues, i, setup, instruments);
    if (!built) {
      std::fprintf(stderr, "%s: %s\n", prog.c_str(), built.message.c_str());
      return built.exit_code;
    }
    auto slot = std::make_unique<VenueSlot>();
    slot->paper = dynamic_cast<PaperVenue*>(built.venue.get());
    slot->venue = std::move(built.venue);
    slots.push_back(std::move(slot));
  }
  return 0;
}

std::size_t slot_ring_capacity(uint64_t configured) noexcept {
  const uint64_t least = configured < kLeastRingBytes ? kLeastRingBytes : configured;
  return static_cast<std::size_t>(std::bit_ceil(least));
}

void make_slot_rings(VenueSlot& slot, uint8_t index, const Config& config, bool io_uring,
                     const InstrumentIndex* symbols, InstrumentTable& instruments,
                     const TscCalibration* clock) {
  if (slot.reactor != nullptr && slot.wake_fd >= 0) slot.reactor->remove(slot.wake_fd);
  slot.reactor = std::make_unique<net::Reactor>(io_uring ? net::ReactorBackend::io_uring
                                                         : net::ReactorBackend::epoll);
  if (slot.wake_fd < 0) {
    slot.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (slot.wake_fd < 0) throw std::runtime_error("eventfd failed for a venue slot");
    slot.wake_handler = std::make_unique<WakeHandler>(slot.wake_fd);
  }
  if (!slot.reactor->add(slot.wake_fd, slot.wake_handler.get(), net::Interest::read)) {
    throw std::runtime_error("cannot register a venue slot's wake eventfd");
  }

  const std::size_t md_bytes = slot_ring_capacity(config.engine.md_ring_bytes);
  const std::size_t order_bytes = slot_ring_capacity(config.engine.order_ring_bytes);
  slot.md_ring = make_msg_ring(md_bytes);
  slot.order_event_ring = make_msg_ring(order_bytes);
  slot.order_ring = make_msg_ring(order_bytes);

  slot.md_writer.ring = slot.md_ring.get();
  slot.md_writer.spin_on_full = 0;
  slot.md_writer.spin_count = 0;
  slot.order_event_writer.ring = slot.order_event_ring.get();
  slot.order_event_writer.spin_on_full = 1;
  slot.order_event_writer.spin_count = kOrderEventSpins;
  slot.order_event_writer.on_full = &count_order_event_overflow;
  slot.order_event_writer.on_full_context = &slot;

  slot.order_writer.ring = slot.order_ring.get();
  slot.busy = config.spin_mode() == SpinMode::busy ? 1 : 0;

  slot.venue->attach(symbols, &instruments, &slot.md_writer, &slot.order_event_writer,
                     slot.order_ring.get());
  slot.venue->set_clock(clock);

  // Pool members trade the primary's instruments.
  uint8_t served = index;
  if (index < 8) {
    const PoolPrimaries pools = config.pool_primaries();
    if (pools.primary[index] != 255) served = pools.primary[index];
  }
  std::vector<uint32_t> ids;
  ids.reserve(instruments.count);
  for (uint32_t i = 0; i < instruments.count && i < kMaxInstruments; ++i) {
    if (instruments.instruments[i].venue == served) ids.push_back(instruments.instruments[i].id);
  }
  slot.venue->subscribe(ids.data(), ids.size());
}

bool reactor_uses_io_uring(const Config& config) {
  if (config.engine.net_backend != "io_uring") return false;
  static const bool usable = net::Reactor::io_uring_usable();
  if (!usable) {
    QUOVIX_LOG_WARN(
        "[engine] net_backend = \"io_uring\" but io_uring is not available (kernel too old, "
        "disabled or not permitted); falling back to epoll");
  }
  return usable;
}

void name_and_pin_thread(const char* name, int cpu) noexcept {
  ::pthread_setname_np(::pthread_self(), name);
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
  Logger::instance().thread_ring();
}

void drain_after_event(void* context) noexcept {
  auto* slot = static_cast<VenueSlot*>(context);
  if (slot->drain.load() != 0 && slot->drain.exchange(0) != 0) slot->venue->drain_commands();
}

NetPlacement net_thread_placement(const Config& config, std::size_t index, std::size_t slots) {
  NetPlacement out;
  out.spin_dedicated = config.engine.net_spin_dedicated;
  const std::vector<int32_t>& cpus = config.engine.net_cpus;
  if (index >= cpus.size()) return out;
  out.cpu = cpus[index];
  if (out.cpu == -1) return out;
  out.shared_cpu = out.cpu == config.engine.cpu;
  for (std::size_t k = 0; k < cpus.size() && k < slots && !out.shared_cpu; ++k) {
    out.shared_cpu = k != index && cpus[k] == out.cpu;
  }
  return out;
}

void wake_venue_slot(void* context, uint32_t venue) noexcept {
  auto* slots = static_cast<SlotList*>(context);
  if (slots == nullptr || venue >= slots->size()) return;
  VenueSlot& slot = *(*slots)[venue];
  slot.drain.store(1);
  if (slot.busy != 0) return;
  if (slot.sleeping.exchange(0) == 1) slot.wake_reactor();
}

void run_venue_slot(VenueSlot& slot, int cpu, uint64_t index, SpinMode mode, bool shared_cpu,
                    bool spin_dedicated) {
  char name[16];
  std::snprintf(name, sizeof name, "qv-net-%llu", static_cast<unsigned long long>(index));
  name_and_pin_thread(name, cpu);

  venues::Venue& venue = *slot.venue;
  net::Reactor& reactor = *slot.reactor;
  venue.connect(reactor);
  reactor.set_after_event_hook(&drain_after_event, &slot);

  const bool busy = mode == SpinMode::busy;
  bool never_block = busy;
  int64_t window = kSpinWindowNs;
  if (!busy && shared_cpu) {
    QUOVIX_LOG_INFO("{}: CPU {} is shared with another pinned thread; blocks when idle, no spin",
                    std::string_view(name), cpu);
    window = 0;
  } else if (!busy && cpu >= 0 && spin_dedicated) {
    QUOVIX_LOG_INFO("{}: CPU {} is its own; polls without blocking (net_spin_dedicated)",
                    std::string_view(name), cpu);
    never_block = true;
  }

  const EngineWake* engine_wake = busy ? nullptr : slot.engine_wake;
  uint64_t seen = commits_of(slot);
  int64_t idle_since = -1;  // the idle timer; -1 not running
  while (slot.stop.load(std::memory_order_relaxed) == 0) {
    // Block once the idle timer has run for the spin window.
    const bool blocking =
        !never_block && idle_since >= 0 && net::Reactor::monotonic_ns() - idle_since >= window;
    int n;
    if (blocking) {
      // The word goes up before the drain flag is read: the engine either sees the word
      // and writes the eventfd, or this thread sees the flag and does not wait.
      slot.sleeping.store(1);
      const bool pending = slot.drain.load() != 0 || slot.stop.load() != 0;
      n = reactor.poll(pending ? 0 : 1);
      slot.sleeping.store(0);
      slot.blocking_polls.fetch_add(1, std::memory_order_relaxed);
    } else {
      n = reactor.poll(0);
    }
    venue.poll();
    bool active = n > 0;
    if (slot.drain.load(std::memory_order_relaxed) != 0 && slot.drain.exchange(0) != 0) {
      venue.drain_commands();
      active = true;
    }
    const uint64_t now_commits = commits_of(slot);
    const bool published = now_commits != seen;
    seen = now_commits;
    if (busy) {
      if (published) await_engine_answer(slot);
      continue;
    }
    if (published) {
      wake_engine(engine_wake);
      idle_since = -1;
      continue;
    }
    if (never_block) continue;
    if (active) {
      idle_since = -1;
      continue;
    }
    if (idle_since < 0) idle_since = net::Reactor::monotonic_ns();
    if (!blocking) __builtin_ia32_pause();
  }

  venue.drain_commands();
  for (int i = 0; i < kStopSteps; ++i) reactor.poll(kStopStepMs);
  venue.disconnect();
  reactor.poll(0);
  reactor.set_after_event_hook(nullptr, nullptr);
}

}  // namespace quovix::live

namespace quovix::live {
namespace {

std::string_view link_word(uint8_t state) noexcept {
  switch (state) {
    case 0:
      return "down";
    case 1:
      return "conn";
    case 2:
      return "live";
    case 3:
      return "stale";
    default:
      return "?";
  }
}

std::string_view feed_word(uint8_t state) noexcept {
  switch (state) {
    case 1:
      return "down";
    case 2:
      return "snapshot";
    case 3:
      return "live";
    case 4:
      return "lost";
    default:
      return "?";
  }
}

}  // namespace

FeedSection feed_section(const venues::VenueStatus& status) noexcept {
  FeedSection out;
  std::memcpy(&out, status.feed, sizeof out);
  return out;
}

void put_feed_section(venues::VenueStatus& status, const FeedSection& feed) noexcept {
  std::memcpy(status.feed, &feed, sizeof feed);
}

void log_venue_stats(const venues::Venue& venue) {
  const venues::VenueStatus s = venue.read_status();
  const std::string_view name = venue.name();
  QUOVIX_LOG_INFO(
      "[{}] md={} user={} order={} books={}/{} md_msgs={} resyncs={} malformed={} dropped={} "
      "orders={} cancels={} order_events={} shadows={} swept={} refused={} rest={}/{}err "
      "reconnects={} clock_offset_ms={} rate_refused(weight/10s/1m/1d/paused)={}/{}/{}/{}/{}",
      name, link_word(s.md_state), link_word(s.user_state), link_word(s.order_state),
      s.books_synced, s.books_subscribed, s.md_msgs, s.resyncs, s.malformed, s.dropped, s.orders,
      s.cancels, s.order_events, s.shadows, s.swept, s.refused, s.rest_replies, s.rest_errors,
      s.reconnects, s.clock_offset_ms, s.rate_refused_weight, s.rate_refused_10s, s.rate_refused_1m,
      s.rate_refused_1d, s.rate_refused_paused);
  log_order_latency(name, s, false);
  log_feed_stats(name, feed_section(s), false);
}

void log_order_latency(std::string_view name, const venues::VenueStatus& s, bool final) {
  const std::string_view tag = final ? "final " : "";
  if (s.t2t_all.count > 0) {
    QUOVIX_LOG_INFO(
        "[{}] {}order latency: wire_t2t p50={}ns p99={}ns n={} encode p50={}ns send p50={}ns "
        "n={} batches={}; last 1m: wire_t2t p50={}ns p99={}ns n={} send p99={}ns; last 1h: "
        "wire_t2t p50={}ns p99={}ns n={} send p99={}ns",
        name, tag, s.t2t_all.p50, s.t2t_all.p99, s.t2t_all.count, s.build_all.p50, s.send_all.p50,
        s.send_all.count, s.order_batches, s.t2t_1m.p50, s.t2t_1m.p99, s.t2t_1m.count,
        s.send_1m.p99, s.t2t_1h.p50, s.t2t_1h.p99, s.t2t_1h.count, s.send_1h.p99);
  } else if (s.send_all.count > 0) {
    QUOVIX_LOG_INFO(
        "[{}] {}order latency: encode p50={}ns send p50={}ns n={} batches={}; last 1m: send "
        "p50={}ns p99={}ns n={}; last 1h: send p50={}ns p99={}ns n={}",
        name, tag, s.build_all.p50, s.send_all.p50, s.send_all.count, s.order_batches,
        s.send_1m.p50, s.send_1m.p99, s.send_1m.count, s.send_1h.p50, s.send_1h.p99,
        s.send_1h.count);
  }
}

void log_feed_stats(std::string_view name, const FeedSection& f, bool final) {
  if (f.feed_state == 0) return;
  QUOVIX_LOG_INFO(
      "[{}] {}feed={} packets={} a={} b={} gaps={} recovered={} lost={} snapshots={} "
      "overflows={} book_errors={} kernel_to_t0 p50={}ns p99={}ns",
      name, final ? "final " : "", feed_word(f.feed_state), f.packets, f.line_packets[0],
      f.line_packets[1], f.gaps, f.recovered, f.lost, f.snapshots, f.overflows, f.book_errors,
      f.latency_p50, f.latency_p99);
}

}  // namespace quovix::live
