/*
 * Turns a list of subscribed addresses and ports into three BPF maps and an XDP program, and
 * attaches that program to an interface. xdp_create_objects has to run first: it makes the maps,
 * because their descriptors are written into the instructions, then loads the program that
 * xdp_attach links to the interface. Sockets go into one map by queue, and subscribed packets that
 * find no socket are counted in another. XdpProgramObjects carries the descriptors between these
 * calls, with -1 for one that is not open. Requests to bpf() go through BpfSys and report failure
 * as a negative errno.
 */
#include "venues/nasdaq/xdp_program.hpp"

#include <fcntl.h>
#include <linux/if_link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quovix::venues::nasdaq {

namespace {

// Attribute block sizes handed to the kernel: only the fields this code fills.
constexpr uint32_t kMapCreateAttrSize = 48;
// map_fd with its padding takes 8 bytes, then key, value and flags 8 each: 32.
constexpr uint32_t kMapElemAttrSize = 32;
// prog_name ends at byte 64; two more 32-bit fields follow it, up to 72.
constexpr uint32_t kProgLoadAttrSize = 72;
constexpr uint32_t kLinkCreateAttrSize = 16;

// Resetting to -1 makes a second close a no-op; a stale number could by then belong to another
// open file.
void close_fd(int32_t& fd) {
  if (fd >= 0) {
    ::close(fd);
  }
  fd = -1;
}

// rc is a negative errno, so it is negated for strerror.
std::string step_error(std::string_view step, int32_t rc) {
  std::string text(step);
  text += ": ";
  text += std::strerror(-rc);
  return text;
}

// Instruction builders; register numbers as in the eBPF calling convention.
constexpr bpf_insn xdp_insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn insn{};
  insn.code = code;
  // Both registers are 4-bit fields that share one byte of the instruction.
  insn.dst_reg = dst & 0x0f;
  insn.src_reg = src & 0x0f;
  insn.off = off;
  insn.imm = imm;
  return insn;
}

// An opcode is an OR of its class (low three bits), operand source or size, and operation or mode:
// 0x07 | 0xb0 | 0x08 = 0xbf. The X forms take a register as second operand, the K forms the
// immediate.
constexpr uint8_t kMov64X = BPF_ALU64 | BPF_MOV | BPF_X;    // 0xbf
constexpr uint8_t kMov64K = BPF_ALU64 | BPF_MOV | BPF_K;    // 0xb7
constexpr uint8_t kAdd64K = BPF_ALU64 | BPF_ADD | BPF_K;    // 0x07
constexpr uint8_t kAdd64X = BPF_ALU64 | BPF_ADD | BPF_X;    // 0x0f
constexpr uint8_t kAnd64K = BPF_ALU64 | BPF_AND | BPF_K;    // 0x57
constexpr uint8_t kLsh64K = BPF_ALU64 | BPF_LSH | BPF_K;    // 0x67
constexpr uint8_t kLdxW = BPF_LDX | BPF_MEM | BPF_W;        // 0x61
constexpr uint8_t kLdxH = BPF_LDX | BPF_MEM | BPF_H;        // 0x69
constexpr uint8_t kLdxB = BPF_LDX | BPF_MEM | BPF_B;        // 0x71
constexpr uint8_t kLdxDW = BPF_LDX | BPF_MEM | BPF_DW;      // 0x79
constexpr uint8_t kStxW = BPF_STX | BPF_MEM | BPF_W;        // 0x63
constexpr uint8_t kStxH = BPF_STX | BPF_MEM | BPF_H;        // 0x6b
constexpr uint8_t kStxDW = BPF_STX | BPF_MEM | BPF_DW;      // 0x7b
constexpr uint8_t kStH = BPF_ST | BPF_MEM | BPF_H;          // 0x6a
constexpr uint8_t kStW = BPF_ST | BPF_MEM | BPF_W;          // 0x62
// Fills two instruction slots; the second holds the upper half of the 64-bit value.
constexpr uint8_t kLdDW = BPF_LD | BPF_IMM | BPF_DW;        // 0x18
constexpr uint8_t kJgtX = BPF_JMP | BPF_JGT | BPF_X;        // 0x2d
constexpr uint8_t kJneK = BPF_JMP | BPF_JNE | BPF_K;        // 0x55
constexpr uint8_t kJeqK = BPF_JMP | BPF_JEQ | BPF_K;        // 0x15
constexpr uint8_t kJltK = BPF_JMP | BPF_JLT | BPF_K;        // 0xa5
constexpr uint8_t kCall = BPF_JMP | BPF_CALL;               // 0x85
constexpr uint8_t kExit = BPF_JMP | BPF_EXIT;               // 0x95

int64_t call_bpf(const BpfSys& sys, int cmd, bpf_attr& attr, uint32_t size) {
  return sys.call(sys.ctx, cmd, &attr, size);
}

// Makes one load attempt. Instructions and log are passed as raw addresses, so both must stay
// alive until the call returns.
int32_t load_once(std::span<const bpf_insn> insns, uint32_t log_level, char* log, uint32_t log_size,
                  const BpfSys& sys) {
  static constexpr char kLicense[] = "MIT";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_XDP;
  attr.insn_cnt = static_cast<uint32_t>(insns.size());
  attr.insns = reinterpret_cast<uint64_t>(insns.data());
  attr.license = reinterpret_cast<uint64_t>(kLicense);
  attr.log_level = log_level;
  attr.log_size = log_size;
  attr.log_buf = reinterpret_cast<uint64_t>(log);
  // 11 bytes with the terminator, within the 16 that prog_name holds.
  std::memcpy(attr.prog_name, "quovix_xdp", sizeof("quovix_xdp"));
  return static_cast<int32_t>(call_bpf(sys, BPF_PROG_LOAD, attr, kProgLoadAttrSize));
}

}  // namespace

int64_t BpfSys::system_call(void* /*ctx*/, int cmd, void* attr, uint32_t size) {
  const long rc = ::syscall(__NR_bpf, cmd, attr, size);
  // errno is read straight after the call, before anything else can change it.
  return rc < 0 ? -static_cast<int64_t>(errno) : static_cast<int64_t>(rc);
}

XdpSubKey xdp_sub_key(uint32_t group, uint16_t port) {
  XdpSubKey key;
  key.addr = group;
  // Port 258 (0x0102) is stored as the bytes 01 02, just as the program copies them from the
  // packet. pad stays 0 to match the zero the program writes, since the hash compares all 8 bytes.
  key.port = htons(port);
  return key;
}

// The source is left with -1 descriptors, so its destructor closes nothing and each descriptor
// keeps one owner.
XdpProgramObjects::XdpProgramObjects(XdpProgramObjects&& other) noexcept
    : subs_fd(std::exchange(other.subs_fd, -1)),
      xsks_fd(std::exchange(other.xsks_fd, -1)),
      fallback_fd(std::exchange(other.fallback_fd, -1)),
      prog_fd(std::exchange(other.prog_fd, -1)),
      link_fd(std::exchange(other.link_fd, -1)),
      link_class(std::exchange(other.link_class, XdpAttachClass::none)),
      ifindex(std::exchange(other.ifindex, 0)),
      per_cpu(std::move(other.per_cpu)) {}

XdpProgramObjects& XdpProgramObjects::operator=(XdpProgramObjects&& other) noexcept {
  if (this != &other) {
    // Descriptors held so far are released first, or overwriting them would leak them; the
    // self-check above keeps this from closing the very ones to be moved.
    close();
    subs_fd = std::exchange(other.subs_fd, -1);
    xsks_fd = std::exchange(other.xsks_fd, -1);
    fallback_fd = std::exchange(other.fallback_fd, -1);
    prog_fd = std::exchange(other.prog_fd, -1);
    link_fd = std::exchange(other.link_fd, -1);
    link_class = std::exchange(other.link_class, XdpAttachClass::none);
    ifindex = std::exchange(other.ifindex, 0);
    per_cpu = std::move(other.per_cpu);
  }
  return *this;
}

XdpProgramObjects::~XdpProgramObjects() { close(); }

void XdpProgramObjects::close() {
  // The link first, so the program leaves the interface before its maps go.
  close_fd(link_fd);
  // Both describe link_fd, so they are cleared with it.
  link_class = XdpAttachClass::none;
  ifindex = 0;
  close_fd(prog_fd);
  close_fd(subs_fd);
  close_fd(xsks_fd);
  close_fd(fallback_fd);
}

// Register use: r6 keeps ctx, because helper calls clobber r1 to r5; r2 is the frame start, r3 its
// end, r4 scratch, and r5 the EtherType and later the IPv4 header length. For a tagged frame r2
// moves on by 4, so the offsets after instruction 12 count from an untagged Ethernet header either
// way: 14 + 16 = 30 is the destination address. The lookup key sits on the stack at r10 - 8 and
// must be written in full, padding included, before the call.
std::array<bpf_insn, kXdpProgramInsnCount> assemble_xdp_program(int32_t subs_fd, int32_t xsks_fd,
                                                                int32_t fallback_fd) {
  // Jump offsets are relative to the next instruction; every "pass" jump lands on 62.
  constexpr uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r5 = 5, r6 = 6, r10 = 10;
  // In src_reg of a 64-bit load this marks the immediate as a map descriptor, which the kernel
  // replaces with the map itself at load time. The all-zero instruction after each such load is
  // its second slot.
  constexpr uint8_t kPseudoMapFd = BPF_PSEUDO_MAP_FD;
  // The verifier accepts a packet read only after a comparison with data_end, hence the check
  // before each group of reads, and again once the variable header length is added to r2. Halfword
  // constants are written as a little-endian load sees them: 0x0800 on the wire compares as
  // 0x0008, and the fragment mask 0x3fff as 0xff3f. Jumps are counted by hand: instruction 5 with
  // offset 56 lands on 5 + 1 + 56 = 62. Adding or removing an instruction shifts these offsets,
  // the kXdpInsn indexes and the instruction count.
  return {{
      xdp_insn(kMov64X, r6, r1, 0, 0),                 // 0  r6 = ctx
      xdp_insn(kLdxW, r2, r6, 0, 0),                   // 1  r2 = data
      xdp_insn(kLdxW, r3, r6, 4, 0),                   // 2  r3 = data_end
      xdp_insn(kMov64X, r4, r2, 0, 0),                 // 3
      xdp_insn(kAdd64K, r4, 0, 0, 14),                 // 4
      xdp_insn(kJgtX, r4, r3, 56, 0),                  // 5  no Ethernet header
      xdp_insn(kLdxH, r5, r2, 12, 0),                  // 6  EtherType as on the wire
      xdp_insn(kJneK, r5, 0, 5, 0x81),                 // 7  not 802.1Q -> 13
      xdp_insn(kMov64X, r4, r2, 0, 0),                 // 8
      xdp_insn(kAdd64K, r4, 0, 0, 18),                 // 9
      xdp_insn(kJgtX, r4, r3, 51, 0),                  // 10 no room for the tag
      xdp_insn(kLdxH, r5, r2, 16, 0),                  // 11 inner EtherType
      xdp_insn(kAdd64K, r2, 0, 0, 4),                  // 12 the rest shifts by the tag
      xdp_insn(kJneK, r5, 0, 48, 0x08),                // 13 not IPv4
      xdp_insn(kMov64X, r4, r2, 0, 0),                 // 14
      xdp_insn(kAdd64K, r4, 0, 0, 34),                 // 15
      xdp_insn(kJgtX, r4, r3, 45, 0),                  // 16 no 20-byte IPv4 header
      xdp_insn(kLdxB, r5, r2, 14, 0),                  // 17 version/IHL
      xdp_insn(kMov64X, r4, r5, 0, 0),                 // 18
      xdp_insn(kAnd64K, r4, 0, 0, 0xf0),               // 19
      xdp_insn(kJneK, r4, 0, 41, 0x40),                // 20 version not 4
      xdp_insn(kAnd64K, r5, 0, 0, 0x0f),               // 21 IHL
      xdp_insn(kJltK, r5, 0, 39, 5),                   // 22 IHL < 5
      xdp_insn(kLsh64K, r5, 0, 0, 2),                  // 23 header bytes
      xdp_insn(kLdxH, r4, r2, 20, 0),                  // 24 flags + fragment offset
      xdp_insn(kAnd64K, r4, 0, 0, 0xff3f),             // 25 MF and offset; DF ignored
      xdp_insn(kJneK, r4, 0, 35, 0),                   // 26 a fragment
      xdp_insn(kLdxB, r4, r2, 23, 0),                  // 27 protocol
      xdp_insn(kJneK, r4, 0, 33, 17),                  // 28 not UDP
      xdp_insn(kLdxW, r4, r2, 30, 0),                  // 29 destination address
      xdp_insn(kStxW, r10, r4, -8, 0),                 // 30 key.addr
      xdp_insn(kAdd64X, r2, r5, 0, 0),                 // 31 r2 + 14 = UDP header
      xdp_insn(kMov64X, r4, r2, 0, 0),                 // 32
      xdp_insn(kAdd64K, r4, 0, 0, 22),                 // 33
      xdp_insn(kJgtX, r4, r3, 27, 0),                  // 34 no UDP header
      xdp_insn(kLdxH, r4, r2, 16, 0),                  // 35 destination port
      xdp_insn(kStxH, r10, r4, -4, 0),                 // 36 key.port
      xdp_insn(kStH, r10, 0, -2, 0),                   // 37 key.pad
      xdp_insn(kLdDW, r1, kPseudoMapFd, 0, subs_fd),   // 38 r1 = quovix_subs
      xdp_insn(0, 0, 0, 0, 0),                         // 39
      xdp_insn(kMov64X, r2, r10, 0, 0),                // 40
      xdp_insn(kAdd64K, r2, 0, 0, -8),                 // 41 r2 = &key
      xdp_insn(kCall, 0, 0, 0, BPF_FUNC_map_lookup_elem),  // 42
      xdp_insn(kJeqK, r0, 0, 18, 0),                   // 43 not subscribed
      xdp_insn(kLdDW, r1, kPseudoMapFd, 0, xsks_fd),   // 44 r1 = quovix_xsks
      xdp_insn(0, 0, 0, 0, 0),                         // 45
      xdp_insn(kLdxW, r2, r6, 16, 0),                  // 46 rx_queue_index
      xdp_insn(kMov64K, r3, 0, 0, XDP_PASS),           // 47 action when no socket
      xdp_insn(kCall, 0, 0, 0, BPF_FUNC_redirect_map), // 48
      xdp_insn(kJneK, r0, 0, 2, XDP_REDIRECT),         // 49 not redirected -> 52
      xdp_insn(kMov64K, r0, 0, 0, XDP_REDIRECT),       // 50
      xdp_insn(kExit, 0, 0, 0, 0),                     // 51
      xdp_insn(kStW, r10, 0, -12, 0),                  // 52 zero key
      xdp_insn(kLdDW, r1, kPseudoMapFd, 0, fallback_fd),  // 53 r1 = quovix_fallback
      xdp_insn(0, 0, 0, 0, 0),                         // 54
      xdp_insn(kMov64X, r2, r10, 0, 0),                // 55
      xdp_insn(kAdd64K, r2, 0, 0, -12),                // 56
      xdp_insn(kCall, 0, 0, 0, BPF_FUNC_map_lookup_elem),  // 57
      xdp_insn(kJeqK, r0, 0, 3, 0),                    // 58 no slot
      xdp_insn(kLdxDW, r1, r0, 0, 0),                  // 59
      xdp_insn(kAdd64K, r1, 0, 0, 1),                  // 60
      xdp_insn(kStxDW, r0, r1, 0, 0),                  // 61 per-CPU slot, no atomic needed
      xdp_insn(kMov64K, r0, 0, 0, XDP_PASS),           // 62
      xdp_insn(kExit, 0, 0, 0, 0),                     // 63
  }};
}

// Adds up single numbers and inclusive ranges: "0-3,5" gives 4 + 1 = 5. What was counted before a
// malformed item is kept, and text with no leading number gives 0.
uint32_t parse_possible_cpus(std::string_view text) {
  const size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    text = text.substr(0, newline);
  }
  // Reads one decimal number at the front of item; false when there is none.
  auto number = [](std::string_view& item, uint64_t& out) {
    size_t i = 0;
    out = 0;
    // The bound on out is tested before each digit, so the product stays far below the 64-bit
    // limit. An overlong number leaves digits behind in item, which the caller then treats as
    // malformed.
    while (i < item.size() && item[i] >= '0' && item[i] <= '9' && out < (1ULL << 32)) {
      out = out * 10 + static_cast<uint64_t>(item[i] - '0');
      ++i;
    }
    if (i == 0) {
      return false;
    }
    item.remove_prefix(i);
    return true;
  };
  uint64_t count = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma this was the last item, and the empty text ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    uint64_t a = 0;
    if (!number(item, a)) {
      break;
    }
    if (item.empty()) {
      ++count;
      continue;
    }
    uint64_t b = 0;
    if (item.front() != '-') {
      break;
    }
    item.remove_prefix(1);
    if (!number(item, b) || !item.empty()) {
      break;
    }
    // A reversed range such as "3-1" adds nothing, where the unsigned subtraction would wrap; the
    // items after it still count.
    if (b >= a) {
      count += b - a + 1;
    }
  }
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// Possible CPUs matter here rather than online ones, because a per-CPU map lookup writes a slot
// for each possible CPU into the caller's buffer.
uint32_t possible_cpu_count() {
  uint32_t count = 0;
  const int fd = ::open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, 255);
    ::close(fd);
    if (n > 0) {
      count = parse_possible_cpus(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // Zero covers a failed open, a failed or empty read and unparsable text alike.
  if (count == 0) {
    const long conf = ::sysconf(_SC_NPROCESSORS_CONF);
    count = conf > 0 ? static_cast<uint32_t>(conf) : 1;
  }
  return count;
}

uint32_t xsk_map_entries(std::span<const uint32_t> queues) {
  uint64_t entries = kXskMapMinEntries;
  for (const uint32_t q : queues) {
    // Widened before adding 1, since queue UINT32_MAX would wrap to 0 in 32 bits. Queue 300 needs
    // 301 entries; queues up to 255 fit the minimum.
    if (static_cast<uint64_t>(q) + 1 > entries) {
      entries = static_cast<uint64_t>(q) + 1;
    }
  }
  return entries > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(entries);
}

int32_t bpf_map_create(uint32_t map_type, uint32_t key_size, uint32_t value_size,
                       uint32_t max_entries, std::string_view name, const BpfSys& sys) {
  bpf_attr attr{};
  attr.map_type = map_type;
  attr.key_size = key_size;
  attr.value_size = value_size;
  attr.max_entries = max_entries;
  // Cuts the name to 15 characters so that a terminating zero remains; "quovix_fallback" just
  // fits.
  const size_t len = name.size() < BPF_OBJ_NAME_LEN - 1 ? name.size() : BPF_OBJ_NAME_LEN - 1;
  std::memcpy(attr.map_name, name.data(), len);
  int64_t rc = call_bpf(sys, BPF_MAP_CREATE, attr, kMapCreateAttrSize);
  if (rc == -EINVAL) {
    // Kernels before map names (and some strict ones) refuse the field.
    std::memset(attr.map_name, 0, sizeof(attr.map_name));
    // If the name was not the cause, this call is refused as well and its error is the one
    // returned.
    rc = call_bpf(sys, BPF_MAP_CREATE, attr, kMapCreateAttrSize);
  }
  return static_cast<int32_t>(rc);
}

// The kernel reads as many bytes behind key and value as the map was created with, so the
// pointed-to types must match those sizes.
int32_t bpf_map_update(int32_t map_fd, const void* key, const void* value, uint64_t flags,
                       const BpfSys& sys) {
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(map_fd);
  attr.key = reinterpret_cast<uint64_t>(key);
  attr.value = reinterpret_cast<uint64_t>(value);
  attr.flags = flags;
  return static_cast<int32_t>(call_bpf(sys, BPF_MAP_UPDATE_ELEM, attr, kMapElemAttrSize));
}

// For a per-CPU map value must have room for one 8-byte-aligned slot per possible CPU, not for a
// single value.
int32_t bpf_map_lookup(int32_t map_fd, const void* key, void* value, const BpfSys& sys) {
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(map_fd);
  attr.key = reinterpret_cast<uint64_t>(key);
  attr.value = reinterpret_cast<uint64_t>(value);
  return static_cast<int32_t>(call_bpf(sys, BPF_MAP_LOOKUP_ELEM, attr, kMapElemAttrSize));
}

int32_t xdp_load_program(std::span<const bpf_insn> insns, std::string& error, const BpfSys& sys) {
  const int32_t first = load_once(insns, 0, nullptr, 0, sys);
  if (first >= 0) {
    return first;
  }
  // Lack of privilege is not something a verifier log would explain, so there is no second
  // attempt.
  if (first == -EPERM) {
    error = step_error("BPF_PROG_LOAD", first);
    return first;
  }
  // Only a refused load pays for the log: load again to learn what the verifier said.
  std::vector<char> log(kVerifierLogSize, '\0');
  const int32_t second =
      load_once(insns, 1, log.data(), static_cast<uint32_t>(log.size()), sys);
  // The repeat may succeed where the first attempt failed; its descriptor is as good and error
  // stays untouched.
  if (second >= 0) {
    return second;
  }
  // Guarantees a terminator, since the buffer is appended as a C string below.
  log.back() = '\0';
  error = step_error("BPF_PROG_LOAD", first);
  error += "; verifier log:\n";
  error += log.data();
  // The first code is kept because the second may come from the logging itself, such as -ENOSPC
  // for a log that does not fit.
  return first;
}

int32_t xdp_create_objects(XdpProgramObjects& objs, std::span<const XdpSubKey> keys,
                           uint32_t xsk_entries, std::string& error, const BpfSys& sys) {
  // Reusing objs drops its earlier maps and program, and detaches that program if it was linked.
  objs.close();
  auto fail = [&](std::string_view step, int32_t rc) {
    error = step_error(step, rc);
    objs.close();
    return rc;
  };
  // A hash map with zero entries is refused by the kernel, so an empty list still gets room for
  // one.
  const uint32_t subs_entries = keys.empty() ? 1 : static_cast<uint32_t>(keys.size());
  int32_t rc = bpf_map_create(BPF_MAP_TYPE_HASH, sizeof(XdpSubKey), sizeof(uint32_t),
                              subs_entries, "quovix_subs", sys);
  if (rc < 0) {
    return fail("BPF_MAP_CREATE (hash)", rc);
  }
  // Each descriptor is stored as soon as it exists, so that close() in fail releases it if a later
  // step goes wrong.
  objs.subs_fd = rc;
  rc = bpf_map_create(BPF_MAP_TYPE_XSKMAP, sizeof(uint32_t), sizeof(uint32_t), xsk_entries,
                      "quovix_xsks", sys);
  if (rc < 0) {
    return fail("BPF_MAP_CREATE (xskmap)", rc);
  }
  objs.xsks_fd = rc;
  rc = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, sizeof(uint32_t), sizeof(uint64_t), 1,
                      "quovix_fallback", sys);
  if (rc < 0) {
    return fail("BPF_MAP_CREATE (percpu_array)", rc);
  }
  objs.fallback_fd = rc;
  // Sized once here, so that reading the counter later needs no allocation.
  objs.per_cpu.assign(possible_cpu_count(), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    // The program tests whether a key is present and does not read the index. With BPF_ANY a
    // repeated group and port overwrites the entry, leaving the later index. The key has no source
    // address; that is matched by match_xdp_subscription.
    rc = bpf_map_update(objs.subs_fd, &keys[i], &index, BPF_ANY, sys);
    if (rc < 0) {
      return fail("BPF_MAP_UPDATE_ELEM (subscriptions)", rc);
    }
  }
  const auto insns = assemble_xdp_program(objs.subs_fd, objs.xsks_fd, objs.fallback_fd);
  rc = xdp_load_program(insns, error, sys);
  // error already holds the loader's text, verifier log included, so fail is not used here.
  if (rc < 0) {
    objs.close();
    return rc;
  }
  objs.prog_fd = rc;
  return 0;
}

int32_t xdp_attach(XdpProgramObjects& objs, uint32_t ifindex, XdpAttachClass cls,
                   const BpfSys& sys) {
  if (cls == XdpAttachClass::none || objs.prog_fd < 0) {
    return -EINVAL;
  }
  if (objs.link_fd >= 0) {
    // Asking again for the same interface and class succeeds without touching the running link.
    if (objs.link_class == cls && objs.ifindex == ifindex) {
      return 0;
    }
    // Another interface leads here as well as another class. If the create below then fails, the
    // program is attached nowhere.
    xdp_detach(objs);
  }
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<uint32_t>(objs.prog_fd);
  attr.link_create.target_ifindex = ifindex;
  attr.link_create.attach_type = BPF_XDP;
  // The mode is requested explicitly, so a driver without native XDP gives an error instead of a
  // silent switch to generic mode.
  attr.link_create.flags = cls == XdpAttachClass::native ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE;
  const int64_t rc = call_bpf(sys, BPF_LINK_CREATE, attr, kLinkCreateAttrSize);
  if (rc < 0) {
    return static_cast<int32_t>(rc);
  }
  objs.link_fd = static_cast<int32_t>(rc);
  objs.link_class = cls;
  objs.ifindex = ifindex;
  return 0;
}

// The descriptor holds the link, so closing it detaches the program. prog_fd stays open, and
// xdp_attach can be called again without a reload.
void xdp_detach(XdpProgramObjects& objs) {
  close_fd(objs.link_fd);
  objs.link_class = XdpAttachClass::none;
  objs.ifindex = 0;
}

// The program looks sockets up by the packet's RX queue, so a socket belongs under the queue it is
// bound to. A queue at or beyond the map's max_entries is refused by the kernel.
int32_t xdp_set_socket(const XdpProgramObjects& objs, uint32_t queue, int32_t xsk_fd,
                       const BpfSys& sys) {
  if (objs.xsks_fd < 0) {
    return -EBADF;
  }
  const uint32_t value = static_cast<uint32_t>(xsk_fd);
  return bpf_map_update(objs.xsks_fd, &queue, &value, BPF_ANY, sys);
}

int32_t xdp_read_fallback(XdpProgramObjects& objs, uint64_t& count, const BpfSys& sys) {
  if (objs.fallback_fd < 0) {
    return -EBADF;
  }
  if (objs.per_cpu.empty()) {
    return -EINVAL;  // the kernel would write one slot per CPU into nothing
  }
  const uint32_t key = 0;
  // One lookup fills the whole buffer, a slot per possible CPU.
  const int32_t rc = bpf_map_lookup(objs.fallback_fd, &key, objs.per_cpu.data(), sys);
  if (rc < 0) {
    return rc;
  }
  // The slots hold running totals since the map was created: 3, 0 and 2 give 5. CPUs may go on
  // counting during the read, so the sum is a close snapshot.
  uint64_t sum = 0;
  for (const uint64_t v : objs.per_cpu) {
    sum += v;
  }
  count = sum;
  return 0;
}

}  // namespace quovix::venues::nasdaq
