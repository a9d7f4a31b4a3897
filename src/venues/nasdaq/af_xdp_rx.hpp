#pragma once
// The AF_XDP receive back end of the Nasdaq lines. On every interface that carries a line it
// loads and attaches the XDP program (xdp_program.hpp), binds one AF_XDP socket per RX queue
// that may carry the feed, each with a UMEM of its own, and reads the redirected frames from
// the sockets' RX rings; everything else still reaches the kernel. Ordinary UDP sockets join
// the multicast groups (so the switch keeps sending them) and are never read.
//
// Ring words shared with the kernel: the producer of the RX ring is read with acquire when
// the cached view runs short; the RX consumer and the fill producer are published with
// release once per batch, after every descriptor of the batch was handled. Payloads and
// RecvInfo stay valid until the consumer returns (the frames go back to the kernel only
// when the batch is published).

#include <linux/if_xdp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/venues/nasdaq/nasdaq_config.hpp"
#include "venues/nasdaq/kernel_rx.hpp"
#include "venues/nasdaq/xdp_frames.hpp"
#include "venues/nasdaq/xdp_program.hpp"

namespace quovix::venues::nasdaq {

struct XdpSubscription {
  std::string interface;  // an interface name
  uint32_t group = 0;     // IPv4 destination, network order
  uint16_t port = 0;      // host order
  uint32_t source = 0;    // network order; 0 = any source
};

struct XdpInterfaceQueues {
  std::string interface;
  std::vector<uint32_t> queues;  // RX queue ids
};

struct AfXdpConfig {
  std::vector<XdpSubscription> subscriptions;        // 1 to 256, one per line
  std::vector<XdpInterfaceQueues> interface_queues;  // empty: every RX queue
  uint32_t frame_count = 4096;                       // power of two, >= 64
  uint32_t frame_size = 4096;                        // 2048 or 4096, at most the page size
  uint32_t batch = 32;                               // 1 to frame_count descriptors per pass
  XdpMode mode = XdpMode::Auto;
  bool busy_poll = false;
  uint32_t busy_poll_us = 20;
  uint32_t busy_poll_budget = 64;
};

// "zerocopy", "native_copy", "generic" (and "auto").
std::string_view xdp_mode_word(XdpMode mode) noexcept;

struct XdpInterface {
  std::string name;
  uint32_t ifindex = 0;
  XdpMode mode = XdpMode::Auto;  // the mode that worked
  uint64_t fallback = 0;         // passed to the kernel for want of a socket (refresh_stats)
};

struct XdpQueueStats {
  uint32_t ifindex = 0;
  uint32_t queue = 0;
  uint64_t rx_dropped = 0;
  uint64_t rx_invalid_descs = 0;
  uint64_t rx_ring_full = 0;
  uint64_t fill_ring_empty = 0;
};

// One mapped ring: its words inside the mapping and the cached view of them.
struct XskRing {
  uint32_t* producer = nullptr;
  uint32_t* consumer = nullptr;
  uint32_t* flags = nullptr;
  void* descs = nullptr;
  uint32_t mask = 0;
  uint32_t size = 0;
  uint32_t cached_prod = 0;
  uint32_t cached_cons = 0;
};

struct XskSocket {
  int32_t fd = -1;
  uint32_t ifindex = 0;
  uint32_t queue = 0;
  uint32_t range_begin = 0;  // this interface's rows of the subscription table
  uint32_t range_end = 0;
  uint8_t* umem = nullptr;
  uint64_t umem_len = 0;
  void* fill_map = nullptr;
  uint64_t fill_map_len = 0;
  void* rx_map = nullptr;
  uint64_t rx_map_len = 0;
  XskRing fill;
  XskRing rx;
};

// The process's view of the system, injectable so the release and capability texts are
// tested without privilege. Each returns 0 or a negative errno.
struct AfXdpSystem {
  using UnameFn = int32_t (*)(void* ctx, std::string& release);
  using CapgetFn = int32_t (*)(void* ctx, uint64_t& effective);  // bit n = capability n
  static int32_t system_uname(void* ctx, std::string& release);
  static int32_t system_capget(void* ctx, uint64_t& effective);
  UnameFn uname = &system_uname;
  CapgetFn capget = &system_capget;
  void* ctx = nullptr;
  BpfSys bpf{};
};

// 0, or -ENOSYS with error: the release must read "<major>[.<minor>...]" and be 5.11 or later.
int32_t check_af_xdp_release(std::string_view release, std::string& error);
// 0, or -EPERM with error naming what the effective set lacks: CAP_NET_ADMIN, CAP_NET_RAW,
// CAP_BPF (CAP_SYS_ADMIN serves too) and CAP_IPC_LOCK.
int32_t check_af_xdp_capabilities(uint64_t effective, std::string& error);

class AfXdpRx {
 public:
  static constexpr size_t kMaxSubscriptions = kXdpMaxSubscriptions;

  explicit AfXdpRx(AfXdpSystem system = AfXdpSystem{}) : system_(system) {}
  ~AfXdpRx() { close(); }
  AfXdpRx(const AfXdpRx&) = delete;
  AfXdpRx& operator=(const AfXdpRx&) = delete;

  // 0 or a negative errno; on failure everything is released and error() says why.
  // warnings() may hold texts on success too.
  int32_t open(const AfXdpConfig& config);
  // Releases programs, links, maps, sockets, rings, UMEMs and join sockets. Harmless twice.
  void close() noexcept;
  // XDP_STATISTICS of every socket and the fallback count of every interface; 0 or the last
  // negative errno (the values it could not read stay as they were).
  int32_t refresh_stats() noexcept;

  // The receive step on one socket: up to batch descriptors, each subscribed datagram to
  // consumer(const uint8_t* payload, size_t len, const RecvInfo& info) at once. Returns the
  // datagrams delivered.
  template <class F>
  size_t receive(size_t socket_index, F&& consumer) {
    size_t delivered = 0;
    step(socket_index, consumer, delivered);
    return delivered;
  }

  // Passes over every socket until a pass takes no descriptor (a pass that met only bad or
  // unmatched frames still took some: the ring may hold more, and an edge-triggered reactor
  // would not say so again). Returns the datagrams delivered.
  template <class F>
  size_t drain(F&& consumer) {
    size_t delivered = 0;
    for (;;) {
      uint32_t taken = 0;
      for (size_t i = 0; i < sockets_.size(); ++i) taken += step(i, consumer, delivered);
      if (taken == 0) return delivered;
    }
  }

  const std::vector<int32_t>& socket_fds() const noexcept { return socket_fds_; }
  const std::vector<XskSocket>& sockets() const noexcept { return sockets_; }
  const std::vector<XdpSubEntry>& table() const noexcept { return table_; }
  const std::vector<XdpInterface>& interfaces() const noexcept { return interfaces_; }
  const std::vector<XdpQueueStats>& queue_stats() const noexcept { return queue_stats_; }
  const std::vector<int32_t>& join_fds() const noexcept { return join_fds_; }
  const std::vector<std::string>& warnings() const noexcept { return warnings_; }
  const std::string& error() const noexcept { return error_; }
  uint64_t datagrams() const noexcept { return datagrams_; }
  uint64_t bad_frames() const noexcept { return bad_frames_; }
  uint64_t unmatched() const noexcept { return unmatched_; }
  uint32_t batch() const noexcept { return batch_; }
  // Zero-length receives made to wake the kernel (idle sockets only).
  uint64_t wakeups() const noexcept { return wakeups_; }

 private:

  // One batch of socket s; returns the descriptors taken and adds the deliveries.
  template <class F>
  uint32_t step(size_t s, F& consumer, size_t& delivered) {
    if (s >= sockets_.size()) return 0;
    XskSocket& sk = sockets_[s];
    XskRing& rx = sk.rx;
    uint32_t available = rx.cached_prod - rx.cached_cons;
    if (available < batch_) {
      rx.cached_prod = std::atomic_ref<uint32_t>(*rx.producer).load(std::memory_order_acquire);
      available = rx.cached_prod - rx.cached_cons;
    }
    const uint32_t n = available < batch_ ? available : batch_;
    if (n == 0) {
      wake_if_asked(sk);
      return 0;
    }
    const uint32_t first = rx.cached_cons;
    rx.cached_cons += n;
    const uint64_t tsc = TscClock::tsc_serialising_source();
    const int64_t wall = wall_clock_ns();
    const uint32_t fill_at = reserve_fill(sk.fill, n);

    const auto* descs = static_cast<const xdp_desc*>(rx.descs);
    auto* fill_descs = static_cast<uint64_t*>(sk.fill.descs);
    const XdpSubEntry* rows = table_.data();
    for (uint32_t i = 0; i < n; ++i) {
      const xdp_desc& d = descs[(first + i) & rx.mask];
      fill_descs[(fill_at + i) & sk.fill.mask] = d.addr & frame_mask_;
      XdpDatagram dg;
      if (!xdp_frame_in_umem(d.addr, d.len, sk.umem_len) ||
          parse_xdp_frame(sk.umem + d.addr, d.len, dg) != XdpFrameError::none) {
        ++bad_frames_;
        continue;
      }
      const XdpSubEntry* e =
          match_xdp_subscription(rows + sk.range_begin, rows + sk.range_end, dg);
      if (e == nullptr) {
        ++unmatched_;
        continue;
      }
      const RecvInfo info{tsc, wall, 0, 0, dg.source, dg.destination, dg.port, e->line};
      ++datagrams_;
      ++delivered;
      consumer(dg.payload, static_cast<size_t>(dg.payload_len), info);
    }
    // Only now may the kernel reuse the batch's frames.
    std::atomic_ref<uint32_t>(*rx.consumer).store(rx.cached_cons, std::memory_order_release);
    std::atomic_ref<uint32_t>(*sk.fill.producer)
        .store(sk.fill.cached_prod, std::memory_order_release);
    return n;
  }

  // Reserves n fill slots (the ring holds frame_count entries, so there is always room) and
  // returns the index of the first; the producer is published with the batch.
  static uint32_t reserve_fill(XskRing& fill, uint32_t n) noexcept {
    if (fill.cached_cons - fill.cached_prod < n) {
      fill.cached_cons =
          std::atomic_ref<uint32_t>(*fill.consumer).load(std::memory_order_acquire) + fill.size;
    }
    const uint32_t at = fill.cached_prod;
    fill.cached_prod += n;
    return at;
  }
  void wake_if_asked(XskSocket& sk) noexcept;

  int32_t fail(int32_t code, std::string text);
  int32_t open_interface(size_t index, const std::vector<uint32_t>& queues, uint32_t begin,
                         uint32_t end, const AfXdpConfig& config);
  // Sets up the socket of RX queue q in the mode; 0 or -errno with text (the step text).
  // umem_fatal marks a failing UMEM mapping, which ends the open.
  int32_t open_socket(size_t index, uint32_t queue, XdpMode mode, uint32_t begin, uint32_t end,
                      const AfXdpConfig& config, std::string& text, bool& umem_fatal);
  void release_socket(XskSocket& sk) noexcept;

  AfXdpSystem system_;
  std::vector<XskSocket> sockets_;
  std::vector<XdpSubEntry> table_;
  std::vector<int32_t> socket_fds_;
  std::vector<XdpProgramObjects> programs_;
  std::vector<int32_t> join_fds_;
  std::vector<XdpInterface> interfaces_;
  std::vector<XdpQueueStats> queue_stats_;
  std::vector<std::string> warnings_;
  std::string error_;
  uint64_t datagrams_ = 0;
  uint64_t bad_frames_ = 0;
  uint64_t unmatched_ = 0;
  uint64_t wakeups_ = 0;
  uint64_t frame_mask_ = 0;
  uint32_t batch_ = 0;
  bool busy_poll_ = false;
};

}  // namespace quovix::venues::nasdaq
