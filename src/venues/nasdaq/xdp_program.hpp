#pragma once
// The XDP program of the AF_XDP receiver and its three BPF maps, per interface.
//
// The program is assembled here at run time (64 instructions) and loaded with raw bpf():
// no libbpf, no BPF compiler. It passes to the kernel everything that is not a subscribed
// UDP datagram; a subscribed one is redirected to the AF_XDP socket of its RX queue, or, when
// that queue has no socket, passed and counted in the per-CPU "quovix_fallback" slot.
//
// Maps:
//   quovix_subs      hash          key XdpSubKey (8 bytes)  value u32 index    n subs (>= 1)
//   quovix_xsks      xskmap        key u32 queue            value u32 xsk fd   xsk_map_entries
//   quovix_fallback  percpu_array  key u32 0                value u64 count    1
//
// A failing call leaves no new descriptor behind; error texts are the step name,
// ": " and strerror (the receiver puts "af_xdp <interface>: " in front).

#include <linux/bpf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::nasdaq {

// The bpf() system call, injectable so the failure paths are tested without privilege.
// call returns what the system call returns on success (a descriptor or 0), or -errno.
struct BpfSys {
  using Fn = int64_t (*)(void* ctx, int cmd, void* attr, uint32_t size);
  static int64_t system_call(void* ctx, int cmd, void* attr, uint32_t size);
  Fn call = &system_call;
  void* ctx = nullptr;
};

inline constexpr uint32_t kXdpProgramInsnCount = 64;
inline constexpr uint32_t kXdpMaxSubscriptions = 256;
inline constexpr uint32_t kXskMapMinEntries = 256;
inline constexpr size_t kVerifierLogSize = 262'144;

// Instruction indexes of the three 64-bit map loads (two slots each, src_reg 1 = map fd).
inline constexpr uint32_t kXdpInsnSubsMap = 38;
inline constexpr uint32_t kXdpInsnXsksMap = 44;
inline constexpr uint32_t kXdpInsnFallbackMap = 53;
inline constexpr uint32_t kXdpInsnPass = 62;  // r0 = XDP_PASS; exit

// Key of "quovix_subs": both fields exactly as on the wire.
struct XdpSubKey {
  uint32_t addr = 0;  // IPv4 destination, network order
  uint16_t port = 0;  // UDP destination port, network order
  uint16_t pad = 0;
};
static_assert(sizeof(XdpSubKey) == 8);
static_assert(offsetof(XdpSubKey, addr) == 0);
static_assert(offsetof(XdpSubKey, port) == 4);
static_assert(offsetof(XdpSubKey, pad) == 6);

// group in network order, port in host order (as the subscriptions hold them).
XdpSubKey xdp_sub_key(uint32_t group, uint16_t port);

// Attach class: native (driver) for zerocopy and native_copy, generic (SKB) for generic.
enum class XdpAttachClass : uint8_t { none = 0, native = 1, generic = 2 };

// The kernel objects of one interface. Move-only; the destructor closes them.
struct XdpProgramObjects {
  int32_t subs_fd = -1;
  int32_t xsks_fd = -1;
  int32_t fallback_fd = -1;
  int32_t prog_fd = -1;
  int32_t link_fd = -1;
  XdpAttachClass link_class = XdpAttachClass::none;  // class of link_fd
  uint32_t ifindex = 0;                              // interface of link_fd
  std::vector<uint64_t> per_cpu;                     // fallback read buffer, one per CPU

  XdpProgramObjects() = default;
  XdpProgramObjects(XdpProgramObjects&& other) noexcept;
  XdpProgramObjects& operator=(XdpProgramObjects&& other) noexcept;
  XdpProgramObjects(const XdpProgramObjects&) = delete;
  XdpProgramObjects& operator=(const XdpProgramObjects&) = delete;
  ~XdpProgramObjects();

  // Closes link, program, subs, xsks, fallback in that order, skipping negative ones.
  // Closing the link detaches the program. Harmless when already closed.
  void close();
};

// The 64 instructions with the three map descriptors in their load slots.
std::array<bpf_insn, kXdpProgramInsnCount> assemble_xdp_program(int32_t subs_fd, int32_t xsks_fd,
                                                                int32_t fallback_fd);

// Items of /sys/devices/system/cpu/possible ("0-3,5\n"); a malformed item ends the count.
uint32_t parse_possible_cpus(std::string_view text);
// Possible CPUs from sysfs, else sysconf(_SC_NPROCESSORS_CONF), at least 1.
uint32_t possible_cpu_count();

// max_entries of "quovix_xsks": max(256, highest queue + 1); 256 for an empty list.
uint32_t xsk_map_entries(std::span<const uint32_t> queues);

// BPF_MAP_CREATE; a -EINVAL is retried once without a name. Descriptor or -errno.
int32_t bpf_map_create(uint32_t map_type, uint32_t key_size, uint32_t value_size,
                       uint32_t max_entries, std::string_view name,
                       const BpfSys& sys = BpfSys{});
// BPF_MAP_UPDATE_ELEM / BPF_MAP_LOOKUP_ELEM: 0 or -errno.
int32_t bpf_map_update(int32_t map_fd, const void* key, const void* value, uint64_t flags,
                       const BpfSys& sys = BpfSys{});
int32_t bpf_map_lookup(int32_t map_fd, const void* key, void* value,
                       const BpfSys& sys = BpfSys{});

// BPF_PROG_LOAD of an XDP program named "quovix_xdp", license "MIT". Descriptor or -errno.
// -EPERM: error "BPF_PROG_LOAD: <strerror>". Another refusal is retried with a 256 KiB
// verifier log; if that fails too, error is "BPF_PROG_LOAD: <strerror of the first>;
// verifier log:\n<log>" and the first code is returned.
int32_t xdp_load_program(std::span<const bpf_insn> insns, std::string& error,
                         const BpfSys& sys = BpfSys{});

// Creation for one interface: closes objs, creates the three maps (xsks with xsk_entries),
// sizes per_cpu, puts every key (value = its index) into quovix_subs, loads the program.
// 0, or -errno with error set and objs closed.
int32_t xdp_create_objects(XdpProgramObjects& objs, std::span<const XdpSubKey> keys,
                           uint32_t xsk_entries, std::string& error,
                           const BpfSys& sys = BpfSys{});

// BPF_LINK_CREATE (BPF_XDP) in the class's mode. An existing link of the same class is
// kept; one of the other class is closed first. 0 or -errno; EEXIST/EBUSY mean another
// program holds the interface.
int32_t xdp_attach(XdpProgramObjects& objs, uint32_t ifindex, XdpAttachClass cls,
                   const BpfSys& sys = BpfSys{});
// Closes the link only (the program leaves the interface); maps and program stay.
void xdp_detach(XdpProgramObjects& objs);

// quovix_xsks[queue] = xsk_fd. 0 or -errno.
int32_t xdp_set_socket(const XdpProgramObjects& objs, uint32_t queue, int32_t xsk_fd,
                       const BpfSys& sys = BpfSys{});

// Sum of quovix_fallback over all possible CPUs into count. 0, -EBADF without the map, or
// the lookup's -errno (count untouched). No allocation.
int32_t xdp_read_fallback(XdpProgramObjects& objs, uint64_t& count,
                          const BpfSys& sys = BpfSys{});

}  // namespace quovix::venues::nasdaq
