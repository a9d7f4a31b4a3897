/*
 * Turns the configured lines into bound, non-blocking UDP sockets and reads them in batches into
 * memory laid out beforehand. open checks the limits, lays out the slots and then opens the
 * sockets in line order; the first failure closes those already open. fetch takes one socket's
 * datagrams into that socket's own run of slots, stamps them and re-arms their headers for the
 * next call, and the receive template hands them to the consumer. The batch size is the stride
 * between sockets, so layout and fetch must use the same value.
 */
#include "venues/nasdaq/kernel_rx.hpp"

#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "quovix/core/clock.hpp"
#include "quovix/net/endpoint.hpp"

#include "nq_busy_poll.hpp"

namespace quovix::venues::nasdaq {

namespace {

constexpr socklen_t kRxNameLen = sizeof(sockaddr_in);
static_assert(kRxNameLen == 16);
// One SCM_TIMESTAMPING message (a 16-byte header and three timespecs) fills the control
// buffer exactly.
static_assert(CMSG_SPACE(3 * sizeof(timespec)) == KernelRx::kControlSize);
constexpr size_t kRxCmsgHeader = sizeof(cmsghdr);
static_assert(kRxCmsgHeader == 16);
constexpr size_t kRxTimestampingLen = kRxCmsgHeader + 3 * sizeof(timespec);  // 64

// The two RX flags make the kernel and the NIC generate stamps, the other two have them reported
// to the socket; one half without the other yields nothing. The bits are 4 + 8 + 16 + 64 = 0x5c.
constexpr uint32_t kRxTimestampingFlags = SOF_TIMESTAMPING_RX_HARDWARE |
                                          SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                                          SOF_TIMESTAMPING_RAW_HARDWARE;
static_assert(kRxTimestampingFlags == 0x5c);

// Outcome of one line's open; code 0 is success. step is a view that outlives the call, so it must
// point at a string literal.
struct RxFailure {
  int32_t code;
  std::string_view step;
};

// Falls back to -EIO so that a failed call cannot be reported as 0, which callers read as success.
int32_t rx_neg_errno() noexcept { return errno != 0 ? -errno : -EIO; }

bool rx_set_int(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The first octet is the top byte only after ntohl. 224 to 239 is the multicast range; an address
// outside it is bound but not joined.
bool rx_is_multicast(uint32_t network_order) noexcept {
  const auto first = static_cast<uint8_t>(ntohl(network_order) >> 24);
  return first >= 224 && first <= 239;
}

// The address is already in network order and goes in as it is, while the port arrives in host
// order and is swapped.
sockaddr_in rx_inet(uint32_t address, uint16_t port) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  return sa;
}

// An all-zero timespec gives 0, the value RecvInfo uses for a missing stamp.
int64_t rx_ns_of(const timespec& ts) noexcept {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// A name the kernel could hold: 1 to 15 characters, no zero byte (which would cut it short).
bool rx_usable_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= IFNAMSIZ - 1 && name.find('\0') == std::string_view::npos;
}

// The result is shared by all lines, so a later refusal must not replace the first. Call it
// straight after the failing setsockopt, while errno is still that call's.
void rx_note_refusal(int32_t& rc) noexcept {
  if (rc == 0) rc = rx_neg_errno();
}

// Opens one line's socket into fd (left -1 on failure, the socket closed). The busy-poll
// refusals go into result.
RxFailure rx_open_line(const RxLine& line, const KernelRxConfig& config, RxOpenResult& result,
                       int& fd, uint32_t& group_out) noexcept {
  fd = -1;
  // A dotted quad fills if_address, a name fills if_index, and an empty interface leaves both 0,
  // which lets the kernel choose the interface for the join.
  uint32_t if_address = 0;
  unsigned if_index = 0;
  if (!line.interface.empty() &&
      !net::parse_ipv4(line.interface.data(), line.interface.size(), if_address)) {
    if (!rx_usable_name(line.interface)) return {-ENODEV, "interface"};
    if_index = ::if_nametoindex(line.interface.c_str());
    if (if_index == 0) return {-ENODEV, "interface"};
  }
  uint32_t group = 0;
  if (!net::parse_ipv4(line.group.data(), line.group.size(), group) || group == 0 ||
      line.port == 0) {
    return {-EINVAL, "group"};
  }
  uint32_t source = 0;
  const bool has_source = !line.source.empty();
  if (has_source && !net::parse_ipv4(line.source.data(), line.source.size(), source)) {
    return {-EINVAL, "source"};
  }

  // Every text is parsed before this point, so the returns above have no descriptor to close. From
  // here on a failure has to go through fail.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return {rx_neg_errno(), "socket"};
  auto fail = [s](std::string_view step) noexcept {
    // errno is captured before close, which may overwrite it.
    const RxFailure f{rx_neg_errno(), step};
    ::close(s);
    return f;
  };
  // Lets several sockets on the host bind the same group and port.
  if (!rx_set_int(s, SOL_SOCKET, SO_REUSEADDR, 1)) return fail("SO_REUSEADDR");
  // Without this a socket bound to a group also gets every other group joined on the host.
  if (!rx_set_int(s, IPPROTO_IP, IP_MULTICAST_ALL, 0)) return fail("IP_MULTICAST_ALL");
  // The FORCE variant may exceed the system's receive buffer limit but needs a privilege; without
  // it the plain option is tried, which the kernel caps at that limit.
  if (config.rcvbuf > 0 && !rx_set_int(s, SOL_SOCKET, SO_RCVBUFFORCE, config.rcvbuf) &&
      !rx_set_int(s, SOL_SOCKET, SO_RCVBUF, config.rcvbuf)) {
    return fail("SO_RCVBUF");
  }
  if (config.timestamping &&
      !rx_set_int(s, SOL_SOCKET, SO_TIMESTAMPING, static_cast<int>(kRxTimestampingFlags))) {
    return fail("SO_TIMESTAMPING");
  }
  // Binding to the group address instead of the wildcard keeps out datagrams sent to the same port
  // at another address.
  const sockaddr_in bound = rx_inet(group, line.port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&bound), kRxNameLen) != 0) return fail("bind");

  if (rx_is_multicast(group)) {
    int rc = 0;
    // The join request depends on how the interface was given: ip_mreq_source has room for an
    // interface address but not an index, so a named interface with a source filter needs the
    // group_source_req form.
    if (has_source && if_index != 0) {
      group_source_req req{};
      req.gsr_interface = if_index;
      const sockaddr_in g = rx_inet(group, 0);
      const sockaddr_in src = rx_inet(source, 0);
      std::memcpy(&req.gsr_group, &g, sizeof g);
      std::memcpy(&req.gsr_source, &src, sizeof src);
      rc = ::setsockopt(s, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req);
    } else if (has_source) {
      ip_mreq_source req{};
      req.imr_multiaddr.s_addr = group;
      req.imr_interface.s_addr = if_address;
      req.imr_sourceaddr.s_addr = source;
      rc = ::setsockopt(s, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &req, sizeof req);
    } else {
      // Carries both address and index; the kernel goes by the index when it is not 0.
      ip_mreqn req{};
      req.imr_multiaddr.s_addr = group;
      req.imr_address.s_addr = if_address;
      req.imr_ifindex = static_cast<int>(if_index);
      rc = ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    }
    if (rc != 0) return fail(has_source ? "source join" : "IP_ADD_MEMBERSHIP");
  }

  if (config.busy_poll) {
    if (!rx_set_int(s, SOL_SOCKET, SO_BUSY_POLL, static_cast<int>(config.busy_poll_us))) {
      rx_note_refusal(result.busy_poll_rc);
    }
    if (!rx_set_int(s, SOL_SOCKET, SO_PREFER_BUSY_POLL, 1))
      rx_note_refusal(result.prefer_busy_poll_rc);
    if (config.busy_poll_budget > 0 &&
        !rx_set_int(s, SOL_SOCKET, SO_BUSY_POLL_BUDGET, config.busy_poll_budget)) {
      rx_note_refusal(result.busy_poll_budget_rc);
    }
  }
  // The descriptor is handed over only after the last step that can fail, so the caller sees -1 on
  // every failure.
  fd = s;
  group_out = group;
  return {0, {}};
}

}  // namespace

std::string rx_open_error_text(std::string_view venue, const KernelRxConfig& config,
                               const RxOpenResult& result) {
  std::string_view group;
  unsigned port = 0;
  // A refused configuration may have no lines at all while result.line is 0, hence the bounds
  // check before indexing.
  if (result.line < config.lines.size()) {
    group = config.lines[result.line].group;
    port = config.lines[result.line].port;
  }
  return fmt::format("{}: line {} ({}:{}): {} failed: {}", venue, result.line == 0 ? "A" : "B",
                     group, port, result.step, std::strerror(-result.code));
}

int32_t request_hw_timestamps(std::string_view interface) noexcept {
  if (!rx_usable_name(interface)) return -ENODEV;
  // This socket carries no traffic; it is just a handle for the ioctl.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return rx_neg_errno();
  hwtstamp_config hw{};
  hw.flags = 0;
  hw.tx_type = HWTSTAMP_TX_OFF;
  hw.rx_filter = HWTSTAMP_FILTER_ALL;
  ifreq ifr{};
  // ifr is zeroed and the name is at most 15 characters, so the terminating zero byte survives the
  // copy.
  std::memcpy(ifr.ifr_name, interface.data(), interface.size());
  ifr.ifr_data = reinterpret_cast<char*>(&hw);
  const int32_t rc = ::ioctl(s, SIOCSHWTSTAMP, &ifr) == 0 ? 0 : rx_neg_errno();
  ::close(s);
  return rc;
}

KernelRx::~KernelRx() { close_all(); }

// The slot memory stays allocated until the next open replaces it. With the socket list empty,
// fetch returns 0 for any index.
void KernelRx::close_all() noexcept {
  for (const KernelRxSocket& s : sockets_) {
    if (s.fd >= 0) ::close(s.fd);
  }
  sockets_.clear();
  batch_ = 0;
}

RxOpenResult KernelRx::open(const KernelRxConfig& config) {
  close_all();
  RxOpenResult result;
  if (config.lines.empty() || config.lines.size() > kMaxLines || config.batch < 1 ||
      config.batch > kMaxBatch || config.max_datagram < 1 || config.max_datagram > kMaxDatagram) {
    result.code = -EINVAL;
    result.step = "config";
    return result;
  }
  // Laid out before any socket exists, so a refused allocation leaves nothing open.
  lay_out(config.lines.size(), config.batch, config.max_datagram);
  // Reserved up front so that push_back cannot throw while a new descriptor is held outside the
  // list.
  sockets_.reserve(config.lines.size());
  for (size_t i = 0; i < config.lines.size(); ++i) {
    const RxLine& line = config.lines[i];
    int fd = -1;
    uint32_t group = 0;
    const RxFailure f = rx_open_line(line, config, result, fd, group);
    if (f.code != 0) {
      close_all();
      // A fresh result drops the busy-poll refusals noted for this and earlier lines, whose
      // sockets are now closed.
      RxOpenResult failed;
      failed.code = f.code;
      failed.line = i;
      failed.step = f.step;
      return failed;
    }
    sockets_.push_back({fd, group, line.port});
  }
  // Set only after every line opened; fetch multiplies by it, and lay_out used the same number.
  batch_ = config.batch;
  max_datagram_ = config.max_datagram;
  truncated_ = 0;
  return result;
}

void KernelRx::lay_out(size_t lines, uint32_t batch, uint32_t max_datagram) {
  const size_t slots = lines * batch;
  headers_.assign(slots, mmsghdr{});
  iovecs_.assign(slots, iovec{});
  names_.assign(slots, sockaddr_in{});
  slots_.assign(slots, Slot{});
  data_ = std::make_unique_for_overwrite<uint8_t[]>(slots * max_datagram);
  control_ = std::make_unique_for_overwrite<uint64_t[]>(slots * kControlSize / sizeof(uint64_t));
  // The headers keep raw pointers into the other arrays, so none of these may be resized after
  // this loop without laying everything out again.
  for (size_t k = 0; k < slots; ++k) {
    iovecs_[k].iov_base = data_.get() + k * max_datagram;
    iovecs_[k].iov_len = max_datagram;
    msghdr& h = headers_[k].msg_hdr;
    h.msg_name = &names_[k];
    h.msg_namelen = kRxNameLen;
    h.msg_iov = &iovecs_[k];
    h.msg_iovlen = 1;
    h.msg_control = control_.get() + k * (kControlSize / sizeof(uint64_t));
    h.msg_controllen = kControlSize;
    h.msg_flags = 0;
  }
}

size_t KernelRx::fetch(size_t socket_index) noexcept {
  if (socket_index >= sockets_.size()) return 0;
  const KernelRxSocket& sock = sockets_[socket_index];
  const size_t base = socket_index * batch_;
  mmsghdr* headers = headers_.data() + base;
  int n;
  do {
    // Without waiting, the call returns what is queued, up to batch. A signal interruption is
    // retried so that it does not look like an empty socket.
    n = ::recvmmsg(sock.fd, headers, batch_, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // EAGAIN or an error: nothing from this socket in this pass

  // Both clocks are read once, after the call returns, so all datagrams of a batch share them; the
  // kernel and NIC stamps are what tell them apart.
  const uint64_t tsc = TscClock::tsc_serialising_source();
  const int64_t wall = wall_clock_ns();
  for (int k = 0; k < n; ++k) {
    mmsghdr& m = headers[k];
    msghdr& h = m.msg_hdr;
    Slot& slot = slots_[base + static_cast<size_t>(k)];
    const uint32_t source = names_[base + static_cast<size_t>(k)].sin_addr.s_addr;
    // The two zeros are the kernel and hardware stamps, kept when no timestamping message follows.
    // The index fits a byte because open allows at most 256 lines.
    slot.info = RecvInfo{tsc,    wall,       0,         0,
                         source, sock.group, sock.port, static_cast<uint8_t>(socket_index)};

    // The standard walk, by hand: a header of at least 16 bytes inside msg_controllen, the
    // next one at the 8-byte-aligned end of this one.
    const auto* control = static_cast<const uint8_t*>(h.msg_control);
    const size_t control_len = h.msg_controllen;
    size_t at = 0;
    while (at + kRxCmsgHeader <= control_len) {
      cmsghdr c;
      std::memcpy(&c, control + at, kRxCmsgHeader);
      // A length under 16 could leave the walk standing still, and one beyond the remaining bytes
      // would read outside the control data. A single 64-byte message moves at to 64 and ends the
      // loop.
      if (c.cmsg_len < kRxCmsgHeader || c.cmsg_len > control_len - at) break;
      if (c.cmsg_level == SOL_SOCKET && c.cmsg_type == SCM_TIMESTAMPING &&
          c.cmsg_len >= kRxTimestampingLen) {
        timespec ts[3];
        std::memcpy(ts, control + at + kRxCmsgHeader, sizeof ts);
        // The kernel puts the software stamp in entry 0 and the raw hardware stamp in entry 2;
        // entry 1 is not used here.
        slot.info.kernel_ns = rx_ns_of(ts[0]);
        slot.info.hw_ns = rx_ns_of(ts[2]);
      }
      at += (c.cmsg_len + 7) & ~size_t{7};
    }

    // The datagram was longer than the slot and its tail is gone, so the length is replaced by the
    // mark that receive skips.
    if ((h.msg_flags & MSG_TRUNC) != 0) {
      slot.len = -1;
      ++truncated_;
    } else {
      slot.len = static_cast<int32_t>(m.msg_len);
    }
    // recvmmsg overwrote these with the sizes it used. Left as they are, one datagram without
    // control data would leave its slot no room for stamps on later receives.
    h.msg_namelen = kRxNameLen;
    h.msg_controllen = kControlSize;
    h.msg_flags = 0;
  }
  return static_cast<size_t>(n);
}

}  // namespace quovix::venues::nasdaq
