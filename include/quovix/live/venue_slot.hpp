#pragma once
// One configured venue in split threading: its connector, its own reactor, the three rings
// between it and the engine, the wake words through which the two sides nudge each other,
// and its "qv-net-<index>" thread. Slots are built in the order of the [venues] tables, so a
// slot's position is its venue index.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix {
struct Config;
struct InstrumentTable;
class InstrumentIndex;
struct TscCalibration;
namespace net {
class IoHandler;
class Reactor;
}  // namespace net
namespace venues {
class Venue;
using VenueOptions = VenueFactoryContext;
}  // namespace venues
namespace live {
class PaperVenue;
}
}  // namespace quovix

namespace quovix::live {

// The engine's idle-wait record: the futex word it sleeps on and whether the word lives in
// memory shared with another process.
struct EngineWake {
  std::atomic<uint32_t>* word = nullptr;
  bool shared = false;
};

inline constexpr uint32_t kOrderEventSpins = 1'000'000;

struct VenueSlot {
  VenueSlot() noexcept;
  ~VenueSlot();
  VenueSlot(const VenueSlot&) = delete;
  VenueSlot& operator=(const VenueSlot&) = delete;

  std::unique_ptr<venues::Venue> venue;
  PaperVenue* paper = nullptr;  // the wrapper of a dry run, owned through venue
  std::unique_ptr<net::Reactor> reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> order_event_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_writer;
  RingWriter order_event_writer;
  RingWriter order_writer;  // the engine's producer handle of the order ring

  alignas(64) std::atomic<uint8_t> drain{0};
  std::atomic<uint32_t> sleeping{0};
  alignas(64) EngineWake* engine_wake = nullptr;  // adaptive spin mode only
  uint8_t busy = 0;                               // [engine] spin_mode = "busy"
  std::atomic<uint8_t> stop{0};
  std::atomic<uint64_t> order_event_overflows{0};
  // Passes that waited in the reactor (at most 1 ms each).
  std::atomic<uint64_t> blocking_polls{0};
  // The eventfd registered on the reactor that wakes a blocking poll; -1 before rings.
  int wake_fd = -1;
  std::unique_ptr<net::IoHandler> wake_handler;
  std::thread thread;

  // Wakes the slot's reactor when it waits (any thread).
  void wake_reactor() const noexcept;
};

using SlotList = std::vector<std::unique_ptr<VenueSlot>>;

// Builds one slot per [venues] table in order, appending each to slots. 0 when all are
// built; otherwise prints "<program>: <message>\n" and returns the venue set-up's exit code
// (3 for settings and source addresses, 4 for a venue's start-up requests); the failing
// venue is not kept. The registry receives the built-in kinds first.
int configure_venue_slot(const Config& config, const venues::VenueOptions& options,
                         InstrumentTable& instruments, std::string_view program, SlotList& slots,
                         bool dry_run, std::vector<venues::VenueKind>& registry);

// A ring capacity from its setting: at least 65,536, rounded up to a power of two.
std::size_t slot_ring_capacity(uint64_t configured) noexcept;

// Reactor, rings, writers, attach and subscription of slot number index.
void make_slot_rings(VenueSlot& slot, uint8_t index, const Config& config, bool io_uring,
                     const InstrumentIndex* symbols, InstrumentTable& instruments,
                     const TscCalibration* clock);

// True only for net_backend "io_uring" on a kernel where it is usable; else a WARN once
// per call and false.
bool reactor_uses_io_uring(const Config& config);

// Body of the slot's network thread; returns after the stop flag is seen and the venue was
// disconnected.
void run_venue_slot(VenueSlot& slot, int cpu, uint64_t index, SpinMode mode, bool shared_cpu,
                    bool spin_dedicated);

// Where slot index's network thread runs: cpu = net_cpus[index] when the list is that long,
// else -1; shared when that cpu is [engine] cpu or another slot's net_cpus entry.
struct NetPlacement {
  int cpu = -1;
  bool shared_cpu = false;
  bool spin_dedicated = false;
};
NetPlacement net_thread_placement(const Config& config, std::size_t index, std::size_t slots);

// The engine transport's venue wake; context is the session's SlotList.
void wake_venue_slot(void* slots, uint32_t venue) noexcept;

// The reactor's after-event hook; context is the slot.
void drain_after_event(void* slot) noexcept;

// Thread names "qv-net-<index>" and "qv-engine": the name given, then the CPU (a CPU of
// 1024 or more leaves the thread where it is), then the thread's log ring.
void name_and_pin_thread(const char* name, int cpu) noexcept;

}  // namespace quovix::live

namespace quovix::venues {
struct VenueStatus;
}

namespace quovix::live {

// The feed section of a venue's status block as multicast-feed venues publish it.
using FeedSection = venues::FeedStatus;

FeedSection feed_section(const venues::VenueStatus& status) noexcept;
void put_feed_section(venues::VenueStatus& status, const FeedSection& feed) noexcept;

// INFO lines of a venue's statistics; log_venue_stats also logs the other two (not final).
void log_venue_stats(const venues::Venue& venue);
void log_order_latency(std::string_view name, const venues::VenueStatus& status, bool final);
void log_feed_stats(std::string_view name, const FeedSection& feed, bool final);

}  // namespace quovix::live
