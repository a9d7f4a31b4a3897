#include "venues/nasdaq/af_xdp_rx.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nq_busy_poll.hpp"
#ifndef SOL_XDP
#define SOL_XDP 283
#endif
#ifndef AF_XDP
#define AF_XDP 44
#endif

namespace quovix::venues::nasdaq {

namespace {

constexpr uint32_t kAxCapNetAdmin = 12;
constexpr uint32_t kAxCapNetRaw = 13;
constexpr uint32_t kAxCapIpcLock = 14;
constexpr uint32_t kAxCapSysAdmin = 21;
constexpr uint32_t kAxCapBpf = 39;
constexpr uint32_t kAxCompletionRing = 64;  // nothing is sent; never mapped

int32_t ax_errno() noexcept { return errno != 0 ? -errno : -EIO; }
std::string ax_strerror(int32_t code) { return std::strerror(code < 0 ? -code : code); }

std::string ax_dotted(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = network_order;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool ax_is_multicast(uint32_t network_order) noexcept {
  const auto first = static_cast<uint8_t>(ntohl(network_order) >> 24);
  return first >= 224 && first <= 239;
}

bool ax_has(uint64_t effective, uint32_t cap) noexcept { return (effective >> cap) & 1u; }

// Reads a decimal number at text[at...]; false when no digit stands there.
bool ax_number(std::string_view text, size_t& at, uint64_t& out) {
  const size_t start = at;
  out = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (out > 1'000'000) return false;  // no release has numbers this long
    out = out * 10 + static_cast<uint64_t>(text[at] - '0');
    ++at;
  }
  return at > start;
}

// RX queues of an interface: ethtool's channel counts, else the rx-* entries under sysfs,
// else 1.
uint32_t ax_rx_queue_count(const std::string& name) {
  uint32_t count = 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ethtool_channels ch{};
    ch.cmd = ETHTOOL_GCHANNELS;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
    ifr.ifr_data = reinterpret_cast<char*>(&ch);
    if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0) count = ch.rx_count + ch.combined_count;
    ::close(fd);
  }
  if (count == 0) {
    const std::string dir = "/sys/class/net/" + name + "/queues";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "rx-", 3) == 0) ++count;
      }
      ::closedir(d);
    }
  }
  return count == 0 ? 1 : count;
}

void ax_unmap(void*& at, uint64_t& len) noexcept {
  if (at != nullptr && at != MAP_FAILED) ::munmap(at, len);
  at = nullptr;
  len = 0;
}

XskRing ax_ring(void* map, const xdp_ring_offset& off, uint32_t count) {
  auto* base = static_cast<uint8_t*>(map);
  XskRing r;
  r.producer = reinterpret_cast<uint32_t*>(base + off.producer);
  r.consumer = reinterpret_cast<uint32_t*>(base + off.consumer);
  r.flags = reinterpret_cast<uint32_t*>(base + off.flags);
  r.descs = base + off.desc;
  r.mask = count - 1;
  r.size = count;
  return r;
}

}  // namespace

std::string_view xdp_mode_word(XdpMode mode) noexcept {
  switch (mode) {
    case XdpMode::Zerocopy: return "zerocopy";
    case XdpMode::NativeCopy: return "native_copy";
    case XdpMode::Generic: return "generic";
    case XdpMode::Auto: break;
  }
  return "auto";
}

int32_t AfXdpSystem::system_uname(void*, std::string& release) {
  utsname u{};
  if (::uname(&u) != 0) return ax_errno();
  release = u.release;
  return 0;
}

int32_t AfXdpSystem::system_capget(void*, uint64_t& effective) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ax_errno();
  effective = uint64_t{data[0].effective} | (uint64_t{data[1].effective} << 32);
  return 0;
}

int32_t check_af_xdp_release(std::string_view release, std::string& error) {
  size_t at = 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  bool ok = ax_number(release, at, major);
  if (ok && at < release.size() && release[at] == '.') {
    ++at;
    ok = ax_number(release, at, minor);
  }
  if (!ok) {
    error = "cannot parse kernel release " + std::string(release);
    return -ENOSYS;
  }
  if (major < 5 || (major == 5 && minor <= 10)) {
    error = "af_xdp needs Linux 5.11 or later; this kernel is " + std::string(release);
    return -ENOSYS;
  }
  return 0;
}

int32_t check_af_xdp_capabilities(uint64_t effective, std::string& error) {
  std::string missing;
  const auto want = [&](bool held, const char* name) {
    if (held) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  want(ax_has(effective, kAxCapNetAdmin), "CAP_NET_ADMIN");
  want(ax_has(effective, kAxCapNetRaw), "CAP_NET_RAW");
  want(ax_has(effective, kAxCapBpf) || ax_has(effective, kAxCapSysAdmin), "CAP_BPF");
  want(ax_has(effective, kAxCapIpcLock), "CAP_IPC_LOCK");
  if (missing.empty()) return 0;
  // No setcap hint on /proc/self/exe: under a Python launcher that is the interpreter, and
  // every Python program would gain these capabilities.
  error = "af_xdp needs CAP_NET_ADMIN, CAP_NET_RAW, CAP_BPF and CAP_IPC_LOCK; missing " + missing +
          ". Run as root, or start the session from a launcher that grants them as ambient "
          "capabilities; do not setcap the Python interpreter.";
  return -EPERM;
}

int32_t AfXdpRx::fail(int32_t code, std::string text) {
  close();
  error_ = std::move(text);
  return code;
}

int32_t AfXdpRx::open(const AfXdpConfig& config) {
  close();

  const auto& subs = config.subscriptions;
  if (subs.empty()) return fail(-EINVAL, "af_xdp: no subscriptions");
  if (subs.size() > kMaxSubscriptions) return fail(-EINVAL, "af_xdp: more than 256 subscriptions");
  const uint32_t fc = config.frame_count;
  if (fc < 64 || (fc & (fc - 1)) != 0) {
    return fail(-EINVAL, "af_xdp: frame_count must be a power of two >= 64");
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  if ((config.frame_size != 2048 && config.frame_size != 4096) ||
      (page > 0 && config.frame_size > static_cast<unsigned long>(page))) {
    return fail(-EINVAL, "af_xdp: frame_size must be 2048 or 4096 (at most the page size)");
  }
  if (config.batch == 0 || config.batch > fc) {
    return fail(-EINVAL, "af_xdp: batch must be in [1, frame_count]");
  }

  std::vector<std::string> names;
  for (const XdpSubscription& s : subs) {
    if (s.group == 0) return fail(-EINVAL, "af_xdp: address 0.0.0.0");
    if (s.port == 0) return fail(-EINVAL, "af_xdp: port 0");
    if (std::find(names.begin(), names.end(), s.interface) == names.end()) {
      names.push_back(s.interface);
    }
  }
  // The program keys on (destination, port) only, so two sources of one flow are one flow.
  for (size_t i = 1; i < subs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (subs[i].interface == subs[j].interface && subs[i].group == subs[j].group &&
          subs[i].port == subs[j].port) {
        return fail(-EINVAL, fmt::format("af_xdp: {} {}:{} subscribed twice (the XDP map has no "
                                         "source address)",
                                         subs[i].interface, ax_dotted(subs[i].group),
                                         subs[i].port));
      }
    }
  }
  for (const XdpInterfaceQueues& q : config.interface_queues) {
    if (std::find(names.begin(), names.end(), q.interface) == names.end()) {
      return fail(-EINVAL, "af_xdp: queues for " + q.interface + ", which has no subscription");
    }
  }

  std::string text;
  std::string release;
  if (const int32_t rc = system_.uname(system_.ctx, release); rc < 0) {
    return fail(-ENOSYS, "uname failed: " + ax_strerror(rc));
  }
  if (const int32_t rc = check_af_xdp_release(release, text); rc < 0) return fail(rc, text);
  uint64_t effective = 0;
  if (const int32_t rc = system_.capget(system_.ctx, effective); rc < 0) {
    return fail(-EPERM, "capget failed: " + ax_strerror(rc));
  }
  if (const int32_t rc = check_af_xdp_capabilities(effective, text); rc < 0) {
    return fail(rc, text);
  }

  // The table lists the subscriptions interface by interface, so each interface's rows are
  // one contiguous range.
  std::vector<uint32_t> range_end;
  for (const std::string& name : names) {
    const unsigned ifindex = name.size() < IFNAMSIZ ? ::if_nametoindex(name.c_str()) : 0;
    if (ifindex == 0) return fail(-ENODEV, "af_xdp: no interface " + name);
    interfaces_.push_back(XdpInterface{name, ifindex, XdpMode::Auto, 0});
    for (size_t i = 0; i < subs.size(); ++i) {
      if (subs[i].interface != name) continue;
      table_.push_back(
          XdpSubEntry{subs[i].group, subs[i].port, static_cast<uint8_t>(i), subs[i].source});
    }
    range_end.push_back(static_cast<uint32_t>(table_.size()));
  }
  std::vector<std::vector<uint32_t>> queue_lists(names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    for (const XdpInterfaceQueues& q : config.interface_queues) {
      if (q.interface == names[k]) {
        queue_lists[k].insert(queue_lists[k].end(), q.queues.begin(), q.queues.end());
      }
    }
    std::sort(queue_lists[k].begin(), queue_lists[k].end());
    if (std::adjacent_find(queue_lists[k].begin(), queue_lists[k].end()) !=
        queue_lists[k].end()) {
      return fail(-EINVAL, "af_xdp: " + names[k] + " lists a queue twice");
    }
  }

  programs_.resize(names.size());
  frame_mask_ = ~uint64_t{config.frame_size - 1};
  for (size_t k = 0; k < names.size(); ++k) {
    const uint32_t begin = k == 0 ? 0 : range_end[k - 1];
    if (const int32_t rc = open_interface(k, queue_lists[k], begin, range_end[k], config); rc < 0) {
      return fail(rc, std::move(error_));
    }
  }
  batch_ = config.batch;
  busy_poll_ = config.busy_poll;

  for (const XskSocket& sk : sockets_) {
    socket_fds_.push_back(sk.fd);
    queue_stats_.push_back(XdpQueueStats{sk.ifindex, sk.queue, 0, 0, 0, 0});
    if (!config.busy_poll) continue;
    const struct {
      int name;
      int value;
      const char* text;
    } options[] = {
        {SO_PREFER_BUSY_POLL, 1, "SO_PREFER_BUSY_POLL"},
        {SO_BUSY_POLL, static_cast<int>(config.busy_poll_us), "SO_BUSY_POLL"},
        {SO_BUSY_POLL_BUDGET, static_cast<int>(config.busy_poll_budget), "SO_BUSY_POLL_BUDGET"},
    };
    for (const auto& o : options) {
      if (::setsockopt(sk.fd, SOL_SOCKET, o.name, &o.value, sizeof o.value) != 0) {
        warnings_.push_back(fmt::format("af_xdp queue {}: {} refused: {}", sk.queue, o.text,
                                        ax_strerror(ax_errno())));
      }
    }
  }

  // The switch only sends a group that somebody joined; these sockets say so and are
  // never read (the program takes the datagrams before the kernel's UDP layer).
  for (const XdpSubscription& s : subs) {
    if (!ax_is_multicast(s.group)) continue;
    uint32_t ifindex = 0;
    for (const XdpInterface& ifc : interfaces_) {
      if (ifc.name == s.interface) ifindex = ifc.ifindex;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : 0;
    if (fd >= 0) {
      join_fds_.push_back(fd);
      if (s.source != 0) {
        group_source_req req{};
        req.gsr_interface = ifindex;
        auto* g = reinterpret_cast<sockaddr_in*>(&req.gsr_group);
        g->sin_family = AF_INET;
        g->sin_addr.s_addr = s.group;
        auto* src = reinterpret_cast<sockaddr_in*>(&req.gsr_source);
        src->sin_family = AF_INET;
        src->sin_addr.s_addr = s.source;
        rc = ::setsockopt(fd, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req);
      } else {
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = s.group;
        m.imr_ifindex = static_cast<int>(ifindex);
        rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      }
    }
    if (rc != 0) {
      const int32_t code = ax_errno();
      return fail(code, fmt::format("af_xdp {}: joining {}: {}", s.interface, ax_dotted(s.group),
                                    ax_strerror(code)));
    }
  }
  return 0;
}

int32_t AfXdpRx::open_interface(size_t index, const std::vector<uint32_t>& queues, uint32_t begin,
                                uint32_t end, const AfXdpConfig& config) {
  XdpInterface& ifc = interfaces_[index];
  XdpProgramObjects& objs = programs_[index];
  const std::string prefix = "af_xdp " + ifc.name + ": ";

  std::vector<XdpSubKey> keys;
  for (uint32_t i = begin; i < end; ++i) keys.push_back(xdp_sub_key(table_[i].group, table_[i].port));
  const uint32_t xsk_entries = xsk_map_entries(queues);
  std::string text;
  if (const int32_t rc = xdp_create_objects(objs, keys, xsk_entries, text, system_.bpf); rc < 0) {
    error_ = prefix + text;
    return rc;
  }

  std::vector<XdpMode> modes;
  if (config.mode == XdpMode::Auto) {
    modes = {XdpMode::Zerocopy, XdpMode::NativeCopy, XdpMode::Generic};
  } else {
    modes = {config.mode};
  }
  std::string reasons;
  int32_t result = -EOPNOTSUPP;
  bool native_failed = false;
  const size_t first_socket = sockets_.size();
  // A mode that failed takes back every socket it added; the next mode starts clean.
  const auto fail_mode = [&](XdpMode mode, int32_t code, const std::string& reason) {
    result = code;
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(xdp_mode_word(mode)) + ": " + reason;
    while (sockets_.size() > first_socket) {
      release_socket(sockets_.back());
      sockets_.pop_back();
    }
  };

  for (const XdpMode mode : modes) {
    const bool native = mode != XdpMode::Generic;
    if (native && native_failed) continue;
    const int32_t rc =
        xdp_attach(objs, ifc.ifindex, native ? XdpAttachClass::native : XdpAttachClass::generic,
                   system_.bpf);
    if (rc == -EEXIST || rc == -EBUSY) {
      error_ = "af_xdp " + ifc.name + ": the interface already has an XDP program (see `ip link "
               "show dev " + ifc.name + "`)";
      return -EBUSY;
    }
    if (rc < 0) {
      if (native) native_failed = true;
      fail_mode(mode, rc, std::string(native ? "native" : "generic") + " attach: " + ax_strerror(rc));
      continue;
    }

    std::vector<uint32_t> ids = queues;
    if (ids.empty()) {
      const uint32_t count = ax_rx_queue_count(ifc.name);
      if (count > xsk_entries) {
        xdp_detach(objs);
        error_ = fmt::format("{}{} RX queues; list the ones that carry the feed in `queues`",
                             prefix, count);
        return -EINVAL;
      }
      for (uint32_t q = 0; q < count; ++q) ids.push_back(q);
    }
    bool ok = true;
    for (const uint32_t q : ids) {
      bool umem_fatal = false;
      std::string step_text;
      int32_t src = open_socket(index, q, mode, begin, end, config, step_text, umem_fatal);
      if (umem_fatal) {
        error_ = prefix + "UMEM mmap: " + ax_strerror(src);
        return src;
      }
      if (src < 0) {
        fail_mode(mode, src, fmt::format("queue {} {}", q, step_text));
        ok = false;
        break;
      }
      src = xdp_set_socket(objs, q, sockets_.back().fd, system_.bpf);
      if (src < 0) {
        fail_mode(mode, src, "BPF_MAP_UPDATE_ELEM (xskmap): " + ax_strerror(src));
        ok = false;
        break;
      }
    }
    if (ok) {
      ifc.mode = mode;
      return 0;
    }
  }
  xdp_detach(objs);
  error_ = prefix + "no mode worked (" + reasons + ")";
  return result;
}

int32_t AfXdpRx::open_socket(size_t index, uint32_t queue, XdpMode mode, uint32_t begin,
                             uint32_t end, const AfXdpConfig& config, std::string& text,
                             bool& umem_fatal) {
  const uint32_t fc = config.frame_count;
  const uint64_t umem_len = uint64_t{fc} * config.frame_size;
  void* umem = ::mmap(nullptr, umem_len, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (umem == MAP_FAILED) {
    umem_fatal = true;
    return ax_errno();
  }
  XskSocket fresh;
  fresh.ifindex = interfaces_[index].ifindex;
  fresh.queue = queue;
  fresh.range_begin = begin;
  fresh.range_end = end;
  fresh.umem = static_cast<uint8_t*>(umem);
  fresh.umem_len = umem_len;
  sockets_.push_back(fresh);
  XskSocket& sk = sockets_.back();

  const auto step_failed = [&](const char* step) {
    const int32_t code = ax_errno();
    text = std::string(step) + ": " + ax_strerror(code);
    return code;
  };
  sk.fd = ::socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (sk.fd < 0) return step_failed("socket(AF_XDP)");

  xdp_umem_reg reg{};
  reg.addr = reinterpret_cast<uint64_t>(umem);
  reg.len = umem_len;
  reg.chunk_size = config.frame_size;
  reg.headroom = 0;
  reg.flags = 0;
  if (::setsockopt(sk.fd, SOL_XDP, XDP_UMEM_REG, &reg, sizeof reg) != 0) {
    return step_failed("XDP_UMEM_REG");
  }
  const int ring = static_cast<int>(fc);
  const int completion = static_cast<int>(kAxCompletionRing);
  if (::setsockopt(sk.fd, SOL_XDP, XDP_UMEM_FILL_RING, &ring, sizeof ring) != 0) {
    return step_failed("XDP_UMEM_FILL_RING");
  }
  if (::setsockopt(sk.fd, SOL_XDP, XDP_UMEM_COMPLETION_RING, &completion, sizeof completion) != 0) {
    return step_failed("XDP_UMEM_COMPLETION_RING");
  }
  if (::setsockopt(sk.fd, SOL_XDP, XDP_RX_RING, &ring, sizeof ring) != 0) {
    return step_failed("XDP_RX_RING");
  }
  xdp_mmap_offsets off{};
  static_assert(sizeof off == 128);
  socklen_t off_len = sizeof off;
  if (::getsockopt(sk.fd, SOL_XDP, XDP_MMAP_OFFSETS, &off, &off_len) != 0) {
    return step_failed("XDP_MMAP_OFFSETS");
  }
  if (off_len < sizeof off) {
    text = "XDP_MMAP_OFFSETS: kernel without ring flags (before Linux 5.4)";
    return -EINVAL;
  }
  sk.fill_map_len = off.fr.desc + uint64_t{fc} * sizeof(uint64_t);
  sk.fill_map = ::mmap(nullptr, sk.fill_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                       sk.fd, XDP_UMEM_PGOFF_FILL_RING);
  if (sk.fill_map == MAP_FAILED) {
    sk.fill_map = nullptr;
    sk.fill_map_len = 0;
    return step_failed("mmap(fill ring)");
  }
  sk.rx_map_len = off.rx.desc + uint64_t{fc} * sizeof(xdp_desc);
  sk.rx_map = ::mmap(nullptr, sk.rx_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     sk.fd, XDP_PGOFF_RX_RING);
  if (sk.rx_map == MAP_FAILED) {
    sk.rx_map = nullptr;
    sk.rx_map_len = 0;
    return step_failed("mmap(rx ring)");
  }
  sk.fill = ax_ring(sk.fill_map, off.fr, fc);
  sk.rx = ax_ring(sk.rx_map, off.rx, fc);
  sk.fill.cached_prod = std::atomic_ref<uint32_t>(*sk.fill.producer).load(std::memory_order_acquire);
  sk.fill.cached_cons =
      std::atomic_ref<uint32_t>(*sk.fill.consumer).load(std::memory_order_acquire) + sk.fill.size;
  sk.rx.cached_prod = std::atomic_ref<uint32_t>(*sk.rx.producer).load(std::memory_order_acquire);
  sk.rx.cached_cons = std::atomic_ref<uint32_t>(*sk.rx.consumer).load(std::memory_order_acquire);

  sockaddr_xdp sxdp{};
  sxdp.sxdp_family = AF_XDP;
  const bool zerocopy = mode == XdpMode::Zerocopy;
  sxdp.sxdp_flags = static_cast<uint16_t>(XDP_USE_NEED_WAKEUP | (zerocopy ? XDP_ZEROCOPY : XDP_COPY));
  sxdp.sxdp_ifindex = sk.ifindex;
  sxdp.sxdp_queue_id = queue;
  sxdp.sxdp_shared_umem_fd = 0;
  if (::bind(sk.fd, reinterpret_cast<const sockaddr*>(&sxdp), sizeof sxdp) != 0) {
    return step_failed(zerocopy ? "bind(XDP_ZEROCOPY)" : "bind(XDP_COPY)");
  }

  // Every frame goes to the kernel at once: the ring holds frame_count entries, so each
  // frame is then in the fill ring, in the kernel, or in a batch being read.
  if (sk.fill.cached_cons - sk.fill.cached_prod < fc) {
    sk.fill.cached_cons =
        std::atomic_ref<uint32_t>(*sk.fill.consumer).load(std::memory_order_acquire) + sk.fill.size;
    if (sk.fill.cached_cons - sk.fill.cached_prod < fc) {
      text = "fill ring smaller than the UMEM";
      return -EINVAL;
    }
  }
  auto* fill_descs = static_cast<uint64_t*>(sk.fill.descs);
  for (uint32_t i = 0; i < fc; ++i) {
    fill_descs[(sk.fill.cached_prod + i) & sk.fill.mask] = uint64_t{i} * config.frame_size;
  }
  sk.fill.cached_prod += fc;
  std::atomic_ref<uint32_t>(*sk.fill.producer).store(sk.fill.cached_prod, std::memory_order_release);
  return 0;
}

void AfXdpRx::release_socket(XskSocket& sk) noexcept {
  ax_unmap(sk.rx_map, sk.rx_map_len);
  ax_unmap(sk.fill_map, sk.fill_map_len);
  if (sk.fd >= 0) ::close(sk.fd);
  sk.fd = -1;
  sk.fill = XskRing{};
  sk.rx = XskRing{};
  void* umem = sk.umem;
  ax_unmap(umem, sk.umem_len);
  sk.umem = nullptr;
}

void AfXdpRx::wake_if_asked(XskSocket& sk) noexcept {
  const bool asked = (std::atomic_ref<uint32_t>(*sk.fill.flags).load(std::memory_order_relaxed) &
                      XDP_RING_NEED_WAKEUP) != 0;
  if (!busy_poll_ && !asked) return;
  ++wakeups_;
  ::recvfrom(sk.fd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
}

int32_t AfXdpRx::refresh_stats() noexcept {
  int32_t result = 0;
  for (size_t i = 0; i < sockets_.size() && i < queue_stats_.size(); ++i) {
    xdp_statistics st{};
    static_assert(sizeof st == 48);
    socklen_t len = sizeof st;
    if (::getsockopt(sockets_[i].fd, SOL_XDP, XDP_STATISTICS, &st, &len) != 0) {
      result = ax_errno();
      continue;
    }
    XdpQueueStats& q = queue_stats_[i];
    q.rx_dropped = st.rx_dropped;
    q.rx_invalid_descs = st.rx_invalid_descs;
    q.rx_ring_full = st.rx_ring_full;
    q.fill_ring_empty = st.rx_fill_ring_empty_descs;
  }
  for (size_t i = 0; i < programs_.size() && i < interfaces_.size(); ++i) {
    if (programs_[i].fallback_fd < 0) {
      result = -EBADF;
      continue;
    }
    const int32_t rc = xdp_read_fallback(programs_[i], interfaces_[i].fallback, system_.bpf);
    if (rc < 0) result = rc;
  }
  return result;
}

void AfXdpRx::close() noexcept {
  for (XdpProgramObjects& p : programs_) p.close();
  for (XskSocket& sk : sockets_) release_socket(sk);
  for (const int32_t fd : join_fds_) ::close(fd);
  sockets_.clear();
  table_.clear();
  socket_fds_.clear();
  programs_.clear();
  join_fds_.clear();
  interfaces_.clear();
  queue_stats_.clear();
  warnings_.clear();
  error_.clear();
  datagrams_ = 0;
  bad_frames_ = 0;
  unmatched_ = 0;
  wakeups_ = 0;
  batch_ = 0;
  busy_poll_ = false;
}

}  // namespace quovix::venues::nasdaq
