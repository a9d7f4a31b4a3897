#pragma once
// The kernel receiver of the MoldUDP64 lines: one non-blocking UDP socket per line, read with
// one recvmmsg per socket and pass.
//
// Slots are laid out once by open and reused by every receive: slot k of socket i is slot
// i * batch + k, with its receive header, one iovec over max_datagram bytes of one data area,
// the sender's address, 64 bytes of one control area (room for one SCM_TIMESTAMPING message),
// a length (-1 marks a truncated datagram) and a RecvInfo. Payloads and RecvInfo belong to the
// receiver and stay valid only until the consumer returns; it copies what it keeps.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::nasdaq {

// One datagram as a receive back end hands it over. Addresses in network byte order.
struct RecvInfo {
  uint64_t tsc;       // time-stamp counter, once per receive batch
  int64_t wall_ns;    // CLOCK_REALTIME, right after tsc
  int64_t kernel_ns;  // kernel software receive stamp; 0 when the datagram carried none
  int64_t hw_ns;      // raw NIC hardware stamp (NIC clock); 0 when none
  uint32_t source;    // sender address
  uint32_t group;     // the line's destination: the group or the local unicast address
  uint16_t port;      // destination port, host byte order
  uint8_t line;       // 0 line A, 1 line B (2 is the consumer's own re-request replies)
};

// One line: interface (a name, a dotted quad or empty), group (dotted quad: a multicast
// group, or a local unicast address that is only bound), port, source (empty: any source).
struct RxLine {
  std::string interface;
  std::string group;
  uint16_t port = 0;
  std::string source;
};

struct KernelRxConfig {
  std::vector<RxLine> lines;     // 1 to 256
  int32_t rcvbuf = 0;            // bytes; only a positive value is applied
  uint32_t batch = 32;           // 1 to 1024 datagrams per receive call and socket
  uint32_t max_datagram = 2048;  // 1 to 65535 bytes per slot
  bool timestamping = true;      // kernel and NIC receive stamps
  bool busy_poll = false;
  uint32_t busy_poll_us = 50;
  int32_t busy_poll_budget = 0;  // applied only when positive
};

// What open reports. step is one of the literals of the open steps ("config", "interface",
// "group", "source", "socket", "SO_REUSEADDR", "IP_MULTICAST_ALL", "SO_RCVBUF",
// "SO_TIMESTAMPING", "bind", "source join", "IP_ADD_MEMBERSHIP"), empty on success.
struct RxOpenResult {
  int32_t code = 0;   // 0, or a negative errno
  uint64_t line = 0;  // the line being opened when it failed (0 for "config")
  std::string_view step;
  // 0, or the negative errno of the first refusal of each option on any line; a refusal
  // never fails the open.
  int32_t busy_poll_rc = 0;
  int32_t prefer_busy_poll_rc = 0;
  int32_t busy_poll_budget_rc = 0;
};

struct KernelRxSocket {
  int32_t fd = -1;
  uint32_t group = 0;  // network byte order
  uint16_t port = 0;   // host byte order
};

// The text a failed open is reported with:
// "{venue}: line {A|B} ({group}:{port}): {step} failed: {strerror}", the group text and port
// of the failing line as configured (empty and 0 when the configuration has no such line).
std::string rx_open_error_text(std::string_view venue, const KernelRxConfig& config,
                               const RxOpenResult& result);

// Asks the NIC behind a named interface to stamp every received packet (SIOCSHWTSTAMP, rx
// filter ALL, transmit stamps off). 0, or the negative errno: -ENODEV for a name that is
// empty or longer than 15 characters. A refusal only means kernel stamps alone.
int32_t request_hw_timestamps(std::string_view interface) noexcept;

class KernelRx {
 public:
  static constexpr uint32_t kControlSize = 64;
  static constexpr size_t kMaxLines = 256;
  static constexpr uint32_t kMaxBatch = 1024;
  static constexpr uint32_t kMaxDatagram = 65535;

  KernelRx() = default;
  ~KernelRx();
  KernelRx(const KernelRx&) = delete;
  KernelRx& operator=(const KernelRx&) = delete;

  // Opens, configures, binds and joins one socket per line and lays out the slots; first
  // closes what it holds. A failure leaves no socket and batch 0.
  RxOpenResult open(const KernelRxConfig& config);

  // The receive step on one socket: one recvmmsg of up to batch datagrams, then each whole
  // one to consumer(const uint8_t* data, size_t len, const RecvInfo& info) in slot order.
  // Truncated datagrams are counted, never delivered. Returns the datagrams delivered.
  template <class F>
  size_t receive(size_t socket_index, F&& consumer) {
    const size_t n = fetch(socket_index);
    if (n == 0) return 0;
    const size_t base = socket_index * batch_;
    size_t delivered = 0;
    for (size_t k = 0; k < n; ++k) {
      const Slot& s = slots_[base + k];
      if (s.len < 0) continue;
      consumer(static_cast<const uint8_t*>(iovecs_[base + k].iov_base), static_cast<size_t>(s.len),
               s.info);
      ++delivered;
    }
    return delivered;
  }

  // Passes over every socket in order until a pass receives nothing (a pass that only met
  // truncated datagrams still counts as having received: the socket may hold more, and an
  // edge-triggered reactor would not say so again). Returns the datagrams delivered.
  template <class F>
  size_t drain(F&& consumer) {
    size_t delivered = 0;
    for (;;) {
      size_t received = 0;
      for (size_t i = 0; i < sockets_.size(); ++i) {
        const uint64_t dropped = truncated_;
        const size_t got = receive(i, consumer);
        delivered += got;
        received += got + static_cast<size_t>(truncated_ - dropped);
      }
      if (received == 0) return delivered;
    }
  }

  const std::vector<KernelRxSocket>& sockets() const noexcept { return sockets_; }
  // The venue's disconnect: closes every socket, empties the list, batch 0.
  void close_all() noexcept;
  uint64_t truncated() const noexcept { return truncated_; }
  uint32_t batch() const noexcept { return batch_; }
  uint32_t max_datagram() const noexcept { return max_datagram_; }

 private:
  struct Slot {
    int32_t len = 0;
    RecvInfo info{};
  };

  // recvmmsg into the socket's slots and fill their lengths and RecvInfo; the number of
  // slots used (truncated ones included), 0 on EAGAIN or an error.
  size_t fetch(size_t socket_index) noexcept;
  void lay_out(size_t lines, uint32_t batch, uint32_t max_datagram);

  std::vector<KernelRxSocket> sockets_;
  uint32_t batch_ = 0;
  uint32_t max_datagram_ = 0;
  uint64_t truncated_ = 0;

  std::vector<mmsghdr> headers_;
  std::vector<iovec> iovecs_;
  std::vector<sockaddr_in> names_;
  std::vector<Slot> slots_;
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint64_t[]> control_;  // 8-byte aligned, as control messages need
};

}  // namespace quovix::venues::nasdaq
