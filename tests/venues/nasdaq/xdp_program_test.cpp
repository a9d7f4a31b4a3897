// The XDP program without privilege: its instructions against the documented table, its
// behaviour under a small user-space interpreter over hand-built frames, the map and CPU
// helpers, and every bpf() failure path through an injected system call.
#include "venues/nasdaq/xdp_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quovix::venues::nasdaq {
namespace {

// ---------------------------------------------------------------------------------------
// The documented instruction table, transcribed row by row (map slots carry fds 7, 8, 9).

struct InsnRow {
  // The columns follow bpf_insn. A jump offset counts from the instruction after the jump, so row
  // 5 with offset 56 lands on 5 + 1 + 56 = 62.
  uint8_t code;
  uint8_t dst;
  uint8_t src;
  int16_t off;
  int32_t imm;
};

// The interpreter tells the maps apart by these numbers when a call finds one of them in r1, so
// they must differ from each other. They are never opened as descriptors.
constexpr int32_t kSubsFd = 7, kXsksFd = 8, kFallbackFd = 9;

// Three rows stand on each source line, so line n, counted from 0, starts at instruction 3n.
// Packet fields are compared as a little-endian load sees them: EtherType 0x0800 reads as 0x08,
// and the fragment mask 0xff3f is 0x3fff on the wire, which covers MF and the offset but not DF.
// For a tagged frame, row 12 moves r2 on by 4 so the later offsets serve both layouts.
constexpr InsnRow kDocumented[64] = {
    {0xbf, 6, 1, 0, 0},     {0x61, 2, 6, 0, 0},    {0x61, 3, 6, 4, 0},
    {0xbf, 4, 2, 0, 0},     {0x07, 4, 0, 0, 14},   {0x2d, 4, 3, 56, 0},
    {0x69, 5, 2, 12, 0},    {0x55, 5, 0, 5, 0x81}, {0xbf, 4, 2, 0, 0},
    {0x07, 4, 0, 0, 18},    {0x2d, 4, 3, 51, 0},   {0x69, 5, 2, 16, 0},
    {0x07, 2, 0, 0, 4},     {0x55, 5, 0, 48, 0x08}, {0xbf, 4, 2, 0, 0},
    {0x07, 4, 0, 0, 34},    {0x2d, 4, 3, 45, 0},   {0x71, 5, 2, 14, 0},
    {0xbf, 4, 5, 0, 0},     {0x57, 4, 0, 0, 0xf0}, {0x55, 4, 0, 41, 0x40},
    {0x57, 5, 0, 0, 0x0f},  {0xa5, 5, 0, 39, 5},   {0x67, 5, 0, 0, 2},
    {0x69, 4, 2, 20, 0},    {0x57, 4, 0, 0, 0xff3f}, {0x55, 4, 0, 35, 0},
    {0x71, 4, 2, 23, 0},    {0x55, 4, 0, 33, 17},  {0x61, 4, 2, 30, 0},
    {0x63, 10, 4, -8, 0},   {0x0f, 2, 5, 0, 0},    {0xbf, 4, 2, 0, 0},
    {0x07, 4, 0, 0, 22},    {0x2d, 4, 3, 27, 0},   {0x69, 4, 2, 16, 0},
    {0x6b, 10, 4, -4, 0},   {0x6a, 10, 0, -2, 0},  {0x18, 1, 1, 0, kSubsFd},
    {0x00, 0, 0, 0, 0},     {0xbf, 2, 10, 0, 0},   {0x07, 2, 0, 0, -8},
    {0x85, 0, 0, 0, 1},     {0x15, 0, 0, 18, 0},   {0x18, 1, 1, 0, kXsksFd},
    {0x00, 0, 0, 0, 0},     {0x61, 2, 6, 16, 0},   {0xb7, 3, 0, 0, 2},
    {0x85, 0, 0, 0, 51},    {0x55, 0, 0, 2, 4},    {0xb7, 0, 0, 0, 4},
    {0x95, 0, 0, 0, 0},     {0x62, 10, 0, -12, 0}, {0x18, 1, 1, 0, kFallbackFd},
    {0x00, 0, 0, 0, 0},     {0xbf, 2, 10, 0, 0},   {0x07, 2, 0, 0, -12},
    {0x85, 0, 0, 0, 1},     {0x15, 0, 0, 3, 0},    {0x79, 1, 0, 0, 0},
    {0x07, 1, 0, 0, 1},     {0x7b, 0, 1, 0, 0},    {0xb7, 0, 0, 0, 2},
    {0x95, 0, 0, 0, 0},
};

TEST(XdpProgramInsns, MatchTheDocumentedTable) {
  const auto insns = assemble_xdp_program(kSubsFd, kXsksFd, kFallbackFd);
  ASSERT_EQ(insns.size(), 64U);
  // Comparing field by field inside a trace names the instruction and the field that differ. A
  // deliberate change to the program needs the same change in the table, and an inserted
  // instruction also shifts the jump offsets around it.
  for (size_t i = 0; i < insns.size(); ++i) {
    SCOPED_TRACE("instruction " + std::to_string(i));
    EXPECT_EQ(insns[i].code, kDocumented[i].code);
    EXPECT_EQ(insns[i].dst_reg, kDocumented[i].dst);
    EXPECT_EQ(insns[i].src_reg, kDocumented[i].src);
    EXPECT_EQ(insns[i].off, kDocumented[i].off);
    EXPECT_EQ(insns[i].imm, kDocumented[i].imm);
  }
}

// Descriptors unlike those of the table test show that the map slots carry the arguments passed in
// and not fixed numbers.
TEST(XdpProgramInsns, JumpsStayInsideAndMapSlotsCarryTheirFds) {
  const auto insns = assemble_xdp_program(101, 202, 303);
  for (size_t i = 0; i < insns.size(); ++i) {
    SCOPED_TRACE("instruction " + std::to_string(i));
    // The low three bits of an opcode give its class and the high four its operation. Calls and
    // exits share the jump class but have no target, so they are left out below.
    const uint8_t cls = insns[i].code & 0x07;
    const uint8_t op = insns[i].code & 0xf0;
    if (cls == BPF_JMP && op != BPF_CALL && op != BPF_EXIT) {
      // Offsets count from the next instruction. Instruction 7 has offset 5, so its target is 7 +
      // 1 + 5 = 13, and instruction 49 with offset 2 reaches 52.
      const long target = static_cast<long>(i) + 1 + insns[i].off;
      EXPECT_GT(target, static_cast<long>(i));  // forward only: no loops
      EXPECT_LT(target, 64);
      // Every early "pass" lands on r0 = XDP_PASS; only the untagged branch (to the IPv4
      // check) and the failed redirect (to the fallback count) go elsewhere.
      const long expected = i == 7 ? 13 : i == 49 ? 52 : static_cast<long>(kXdpInsnPass);
      EXPECT_EQ(target, expected);
    }
  }
  const struct {
    uint32_t index;
    int32_t fd;
  } slots[] = {{kXdpInsnSubsMap, 101}, {kXdpInsnXsksMap, 202}, {kXdpInsnFallbackMap, 303}};
  // A 64-bit immediate load takes two instruction slots. The second holds just the upper half of
  // the value, which is zero for a descriptor, and must otherwise be empty.
  for (const auto& s : slots) {
    SCOPED_TRACE("map slot " + std::to_string(s.index));
    EXPECT_EQ(insns[s.index].code, BPF_LD | BPF_IMM | BPF_DW);
    // This marker tells the kernel that the immediate is a map descriptor to be replaced by the
    // map at load time. Without it the number would be loaded as a plain constant.
    EXPECT_EQ(insns[s.index].src_reg, BPF_PSEUDO_MAP_FD);
    EXPECT_EQ(insns[s.index].imm, s.fd);
    const bpf_insn& hi = insns[s.index + 1];
    EXPECT_EQ(hi.code, 0);
    EXPECT_EQ(hi.dst_reg, 0);
    EXPECT_EQ(hi.src_reg, 0);
    EXPECT_EQ(hi.off, 0);
    EXPECT_EQ(hi.imm, 0);
  }
  EXPECT_EQ(insns[62].code, BPF_ALU64 | BPF_MOV | BPF_K);
  EXPECT_EQ(insns[62].imm, XDP_PASS);
  EXPECT_EQ(insns[63].code, BPF_JMP | BPF_EXIT);
}

// ---------------------------------------------------------------------------------------
// A user-space interpreter of the instructions the program uses, over a virtual address
// space: every memory access must fall inside the packet (data to data_end), the 512-byte
// stack, the context or a map value, else the run fails. Maps are plain sets.

constexpr uint64_t kPacketBase = 0x1000'0000;
// The four regions lie far apart, so an access that runs past the end of one lands in a gap and
// faults instead of reading its neighbour. The packet base must fit in 32 bits, because the
// context holds data and data_end as 32-bit fields.
constexpr uint64_t kStackTop = 0x2000'0200;  // r10; the stack is the 512 bytes below
constexpr uint64_t kCtxBase = 0x3000'0000;
constexpr uint64_t kSlotBase = 0x4000'0000;

// One instance stands for one packet on one CPU. The caller fills packet, subs, queues_bound and
// slot, then calls run; the outcome is the returned action together with slot, redirected_queue
// and fault. run does not clear these, so a new case needs a new instance.
struct Machine {
  std::vector<uint8_t> packet;
  uint8_t stack[512] = {};
  // run sets just data, data_end and rx_queue_index; the other words stay zero. The program reads
  // the queue from byte 16, which is ctx[4].
  uint32_t ctx[6] = {};  // xdp_md: data, data_end, data_meta, ingress_ifindex, rx_queue_index
  uint64_t slot = 0;     // this CPU's fallback count
  std::set<uint64_t> subs;          // keys as 8 raw bytes
  std::set<uint32_t> queues_bound;  // queues with a socket in the xskmap
  // The starting value is a queue number the cases never use, so it means that no redirect took
  // place.
  uint32_t redirected_queue = UINT32_MAX;
  std::string fault;

  // The whole access must fit in one region, not just its first byte. In a 42-byte packet a 2-byte
  // load at offset 40 succeeds, while one at offset 41 returns null and becomes a fault.
  uint8_t* at(uint64_t addr, uint32_t size) {
    if (addr >= kPacketBase && addr + size <= kPacketBase + packet.size()) {
      return packet.data() + (addr - kPacketBase);
    }
    if (addr >= kStackTop - sizeof(stack) && addr + size <= kStackTop) {
      return stack + (addr - (kStackTop - sizeof(stack)));
    }
    if (addr >= kCtxBase && addr + size <= kCtxBase + sizeof(ctx)) {
      return reinterpret_cast<uint8_t*>(ctx) + (addr - kCtxBase);
    }
    if (addr >= kSlotBase && addr + size <= kSlotBase + sizeof(slot)) {
      return reinterpret_cast<uint8_t*>(&slot) + (addr - kSlotBase);
    }
    return nullptr;
  }

  // Returns the XDP action, or -1 with fault set.
  int run(const std::array<bpf_insn, 64>& insns, uint32_t rx_queue) {
    uint64_t r[11] = {};
    ctx[0] = static_cast<uint32_t>(kPacketBase);
    ctx[1] = static_cast<uint32_t>(kPacketBase + packet.size());
    ctx[4] = rx_queue;
    // The entry state follows the BPF calling convention: r1 holds the context address and r10 the
    // top of the stack. The remaining registers start at zero.
    r[1] = kCtxBase;
    r[10] = kStackTop;
    size_t pc = 0;
    // The step limit ends a run that a wrong jump has sent round in a loop. That case and a pc
    // past the last instruction both leave through the error below the loop.
    for (int steps = 0; steps < 1000 && pc < insns.size(); ++steps) {
      const bpf_insn& in = insns[pc];
      const uint8_t d = in.dst_reg, s = in.src_reg;
      // Immediates are sign-extended to 64 bits, so adding -8 to a copy of r10 wraps round to the
      // address 8 bytes below the stack top.
      const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(in.imm));
      size_t next = pc + 1;
      auto sizeof_mode = [](uint8_t code) -> uint32_t {
        switch (code & 0x18) {
          case BPF_W: return 4;
          case BPF_H: return 2;
          case BPF_B: return 1;
          default: return 8;
        }
      };
      auto load = [&](uint64_t addr, uint32_t size, uint64_t& out) {
        uint8_t* p = at(addr, size);
        if (p == nullptr) {
          fault = "load outside memory at instruction " + std::to_string(pc);
          return false;
        }
        // A load replaces the whole register: narrower values are zero-extended. Clearing first
        // and copying into the low bytes does this on a little-endian host, which the constants in
        // the program assume as well.
        out = 0;
        std::memcpy(&out, p, size);
        return true;
      };
      auto store = [&](uint64_t addr, uint32_t size, uint64_t v) {
        uint8_t* p = at(addr, size);
        if (p == nullptr) {
          fault = "store outside memory at instruction " + std::to_string(pc);
          return false;
        }
        // Copying from the start of v stores its low bytes on a little-endian host, so a 2-byte
        // store of the port drops whatever lies above it in the register.
        std::memcpy(p, &v, size);
        return true;
      };
      switch (in.code) {
        case BPF_ALU64 | BPF_MOV | BPF_X: r[d] = r[s]; break;
        case BPF_ALU64 | BPF_MOV | BPF_K: r[d] = k; break;
        case BPF_ALU64 | BPF_ADD | BPF_X: r[d] += r[s]; break;
        case BPF_ALU64 | BPF_ADD | BPF_K: r[d] += k; break;
        case BPF_ALU64 | BPF_AND | BPF_K: r[d] &= k; break;
        case BPF_ALU64 | BPF_LSH | BPF_K: r[d] <<= k; break;
        case BPF_LDX | BPF_MEM | BPF_W:
        case BPF_LDX | BPF_MEM | BPF_H:
        case BPF_LDX | BPF_MEM | BPF_B:
        case BPF_LDX | BPF_MEM | BPF_DW:
          // The 16-bit offset is signed. The cast to 64 bits keeps its value modulo 2^64, so
          // negative stack offsets such as -8 come out right after the addition.
          if (!load(r[s] + static_cast<uint64_t>(in.off), sizeof_mode(in.code), r[d])) return -1;
          break;
        case BPF_STX | BPF_MEM | BPF_W:
        case BPF_STX | BPF_MEM | BPF_H:
        case BPF_STX | BPF_MEM | BPF_DW:
          if (!store(r[d] + static_cast<uint64_t>(in.off), sizeof_mode(in.code), r[s])) return -1;
          break;
        case BPF_ST | BPF_MEM | BPF_W:
        case BPF_ST | BPF_MEM | BPF_H:
          if (!store(r[d] + static_cast<uint64_t>(in.off), sizeof_mode(in.code), k)) return -1;
          break;
        case BPF_LD | BPF_IMM | BPF_DW:
          r[d] = static_cast<uint32_t>(in.imm);  // the map fd stands for the map
          // The load takes two slots, so the second one is stepped over. Running it would hit
          // opcode 0 and end as an unknown instruction.
          next = pc + 2;
          break;
        case BPF_JMP | BPF_JGT | BPF_X:
          // Registers are unsigned, as BPF_JGT requires. This is the bounds check: with r4 = data
          // + 14 and r3 = data_end, a 13-byte packet jumps to the pass exit and a 14-byte packet
          // goes on.
          if (r[d] > r[s]) next = pc + 1 + static_cast<size_t>(in.off);
          break;
        case BPF_JMP | BPF_JNE | BPF_K:
          if (r[d] != k) next = pc + 1 + static_cast<size_t>(in.off);
          break;
        case BPF_JMP | BPF_JEQ | BPF_K:
          if (r[d] == k) next = pc + 1 + static_cast<size_t>(in.off);
          break;
        case BPF_JMP | BPF_JLT | BPF_K:
          if (r[d] < k) next = pc + 1 + static_cast<size_t>(in.off);
          break;
        case BPF_JMP | BPF_CALL:
          if (in.imm == BPF_FUNC_map_lookup_elem && r[1] == kSubsFd) {
            // All 8 bytes take part in the lookup, including the two padding bytes after the port.
            // The program has to zero them on the stack, since leftover bytes there would make a
            // subscribed key miss.
            uint64_t key = 0;
            if (!load(r[2], 8, key)) return -1;
            r[0] = subs.count(key) != 0 ? kSlotBase : 0;  // the value is never read
          } else if (in.imm == BPF_FUNC_map_lookup_elem && r[1] == kFallbackFd) {
            uint64_t key = 0;
            if (!load(r[2], 4, key)) return -1;
            // The fallback map has one entry, so any key but 0 finds nothing, and the program must
            // test the result before it adds to the count.
            r[0] = key == 0 ? kSlotBase : 0;
          } else if (in.imm == BPF_FUNC_redirect_map && r[1] == kXsksFd) {
            const uint32_t q = static_cast<uint32_t>(r[2]);
            if (queues_bound.count(q) != 0) {
              redirected_queue = q;
              r[0] = XDP_REDIRECT;
            } else {
              // With no socket on the queue the helper returns the action given in its flags. The
              // program passes 2, XDP_PASS, which differs from XDP_REDIRECT and so leads on to the
              // fallback count.
              r[0] = r[3] & 0x3;  // the action in the low flag bits
            }
          } else {
            fault = "unexpected call at instruction " + std::to_string(pc);
            return -1;
          }
          // Overwriting these registers makes a program that relies on one of them after a call go
          // wrong here. The context pointer survives because the first instruction copies it to
          // r6, from which the queue is read after the subscription lookup.
          r[1] = r[2] = r[3] = r[4] = r[5] = 0xdeadbeef;  // caller-saved registers die
          break;
        case BPF_JMP | BPF_EXIT: return static_cast<int>(r[0]);
        default:
          fault = "unknown opcode at instruction " + std::to_string(pc);
          return -1;
      }
      pc = next;
    }
    fault = "ran off the end";
    return -1;
  }
};

// The key is copied as raw bytes, exactly as the interpreter loads it from the stack. Both sides
// use memcpy, so the numbers in the set match without any byte-order conversion.
uint64_t key_bytes(const char* group, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, group, &a);
  const XdpSubKey key = xdp_sub_key(a.s_addr, port);
  uint64_t raw = 0;
  std::memcpy(&raw, &key, sizeof(key));
  return raw;
}

// A frame built field by field at the documented offsets.
struct FrameSpec {
  // The defaults match the first subscribed key, so each case shows only what it changes. Cases
  // rely on them and must be looked at again when one is altered.
  int tags = 0;                 // 802.1Q tags in front of the EtherType
  uint16_t ethertype = 0x0800;
  uint8_t version = 4;
  uint8_t ihl = 5;
  uint16_t frag = 0;            // flags and fragment offset, host order
  uint8_t protocol = 17;
  const char* dst = "233.54.12.1";
  uint16_t dport = 26477;
  size_t cut = 0;               // keep only this many bytes when non-zero
};

// Header fields go in at offsets from the start of the IPv4 header, which moves by 4 with each
// tag. Length fields describe the uncut frame, so a cut frame claims more bytes than it has, as a
// truncated one would.
std::vector<uint8_t> build_frame(const FrameSpec& f) {
  std::vector<uint8_t> b = {0x01, 0x00, 0x5e, 0x36, 0x0c, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto put16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  for (int i = 0; i < f.tags; ++i) {
    put16(0x8100);
    put16(5);
  }
  put16(f.ethertype);
  const size_t ip = b.size();
  // An IHL below 5 still gets 20 bytes, because the address writes reach ip + 19. Only the nibble
  // in the first byte then carries the bad value.
  const size_t hl = static_cast<size_t>(f.ihl < 5 ? 5 : f.ihl) * 4;
  b.resize(ip + hl, 0x01);  // options as NOPs
  // Version 4 with IHL 5 gives 0x45. Both nibbles can be set freely, so a case can claim version 6
  // under an IPv4 EtherType.
  b[ip] = static_cast<uint8_t>(f.version << 4 | f.ihl);
  b[ip + 1] = 0;
  // With the default IHL this is 20 + 8 + 4 = 32; with IHL 15 it is 60 + 8 + 4 = 72.
  const uint16_t total = static_cast<uint16_t>(hl + 8 + 4);
  b[ip + 2] = static_cast<uint8_t>(total >> 8);
  b[ip + 3] = static_cast<uint8_t>(total);
  b[ip + 4] = b[ip + 5] = 0;
  b[ip + 6] = static_cast<uint8_t>(f.frag >> 8);
  b[ip + 7] = static_cast<uint8_t>(f.frag);
  b[ip + 8] = 1;
  b[ip + 9] = f.protocol;
  b[ip + 10] = b[ip + 11] = 0;
  in_addr src{}, dst{};
  inet_pton(AF_INET, "10.0.0.2", &src);
  inet_pton(AF_INET, f.dst, &dst);
  std::memcpy(&b[ip + 12], &src, 4);
  std::memcpy(&b[ip + 16], &dst, 4);
  put16(40000);
  put16(f.dport);
  put16(12);
  put16(0);
  for (const char c : {'A', 'B', 'C', 'D'}) b.push_back(static_cast<uint8_t>(c));
  if (f.cut != 0) b.resize(f.cut);
  return b;
}

// The interpreter cases take their frames from build_frame, so a wrong offset there could hide the
// same mistake in the program. Bytes made by another tool break that circle.
TEST(XdpProgramFrames, BuilderMatchesIndependentBytes) {
  // python3: eth = dst mac + src mac + struct.pack('!HHH', 0x8100, 5, 0x0800);
  // struct.pack('!BBHHHBBH4s4s', 0x45, 0, 32, 0, 0x4000, 1, 17, 0, 10.0.0.2, 233.54.12.1)
  // + struct.pack('!HHHH', 40000, 26477, 12, 0) + b'ABCD'
  const char* golden =
      "01005e360c010200000000018100000508004500002000004000011100000a000002e9360c019c40676d000c"
      "000041424344";
  FrameSpec f;
  f.tags = 1;
  f.frag = 0x4000;
  const auto frame = build_frame(f);
  std::string hex;
  for (const uint8_t c : frame) {
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", c);
    hex += buf;
  }
  EXPECT_EQ(hex, golden);
}

// Port 26477 is 0x676d, so the wire bytes are 67 6d, followed by two zero bytes of padding. The
// interpreter test depends on this layout, as the program builds its key from the packet bytes
// without swapping them.
TEST(XdpProgramFrames, SubKeyBytesAreWireOrder) {
  // python3: struct.pack('!4sH2x', socket.inet_aton('233.54.12.1'), 26477).hex()
  const uint8_t golden[8] = {0xe9, 0x36, 0x0c, 0x01, 0x67, 0x6d, 0x00, 0x00};
  const uint64_t raw = key_bytes("233.54.12.1", 26477);
  EXPECT_EQ(std::memcmp(&raw, golden, 8), 0);
}

// fallback is the increase a case causes, not the final count, and redirected says whether the
// packet went to the socket of the case's queue.
struct FrameCase {
  const char* name;
  FrameSpec spec;
  uint32_t queue;
  int action;
  uint64_t fallback;  // added to the count
  bool redirected;
};

TEST(XdpProgramFrames, InterpreterFollowsTheRules) {
  const FrameCase cases[] = {
      {"untagged, queue without socket", {}, 0, XDP_PASS, 1, false},
      {"tagged, queue without socket", {.tags = 1}, 0, XDP_PASS, 1, false},
      {"DF set still counts", {.frag = 0x4000}, 0, XDP_PASS, 1, false},
      {"IPv4 options", {.ihl = 7}, 0, XDP_PASS, 1, false},
      {"tagged with options", {.tags = 1, .ihl = 15}, 0, XDP_PASS, 1, false},
      {"untagged, queue with socket", {}, 3, XDP_REDIRECT, 0, true},
      {"tagged, queue with socket", {.tags = 1}, 3, XDP_REDIRECT, 0, true},
      {"double tag", {.tags = 2}, 0, XDP_PASS, 0, false},
      {"MF set", {.frag = 0x2000}, 0, XDP_PASS, 0, false},
      {"fragment offset", {.frag = 0x0001}, 0, XDP_PASS, 0, false},
      {"reserved bit only is not a fragment", {.frag = 0x8000}, 0, XDP_PASS, 1, false},
      {"TCP", {.protocol = 6}, 0, XDP_PASS, 0, false},
      {"ARP", {.ethertype = 0x0806}, 0, XDP_PASS, 0, false},
      {"version 6 in an IPv4 EtherType", {.version = 6}, 0, XDP_PASS, 0, false},
      {"IHL 4", {.ihl = 4}, 0, XDP_PASS, 0, false},
      {"unsubscribed port", {.dport = 26478}, 0, XDP_PASS, 0, false},
      {"unsubscribed group", {.dst = "233.54.12.2"}, 0, XDP_PASS, 0, false},
      {"41 bytes: UDP header cut", {.cut = 41}, 0, XDP_PASS, 0, false},
      {"42 bytes: UDP header complete", {.cut = 42}, 0, XDP_PASS, 1, false},
      {"13 bytes", {.cut = 13}, 0, XDP_PASS, 0, false},
      {"tag cut", {.tags = 1, .cut = 17}, 0, XDP_PASS, 0, false},
      {"IPv4 header cut", {.cut = 33}, 0, XDP_PASS, 0, false},
      {"options past the end", {.ihl = 15, .cut = 60}, 0, XDP_PASS, 0, false},
  };
  const auto insns = assemble_xdp_program(kSubsFd, kXsksFd, kFallbackFd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.packet = build_frame(c.spec);
    m.subs = {key_bytes("233.54.12.1", 26477), key_bytes("233.54.12.9", 26478)};
    // Only queue 3 has a socket. The same subscribed frame is thus redirected on queue 3 and
    // counted as fallback on queue 0.
    m.queues_bound = {3};
    // Starting from 5 shows that the program adds to the count: one that stored 1 would leave 1
    // where 6 is expected.
    m.slot = 5;
    const int action = m.run(insns, c.queue);
    // The fault is checked first because a faulted run returns -1, and its message names the
    // instruction that an action mismatch would not reveal.
    ASSERT_EQ(m.fault, "");
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(m.slot, 5 + c.fallback);
    EXPECT_EQ(m.redirected_queue == c.queue, c.redirected);
  }
}

// ---------------------------------------------------------------------------------------
// Helpers of the maps and CPUs.

TEST(XdpProgramHelpers, PossibleCpus) {
  const struct {
    const char* text;
    uint32_t count;
  } cases[] = {
      {"0\n", 1},          {"0-3\n", 4},        {"0-3,5,7-8\n", 7}, {"0-63", 64},
      {"3-1,2\n", 1},      {"0-3,x,5\n", 4},    {"", 0},            {"\n", 0},
      {"0-\n", 0},         {"0-3,5-\n", 4},     {"0-3\n4-7", 4},    {"0-1,,4\n", 2},
      {"0-3 \n", 0},       {"-1\n", 0},
  };
  // Parsing keeps what it has counted when it meets a malformed part: "0-3,x,5" gives 4 and never
  // reaches the 5. A reversed range adds nothing but does not stop it, so "3-1,2" gives 1. A
  // newline ends the list, and a full list such as "0-3,5,7-8" adds up to 4 + 1 + 2 = 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_possible_cpus(c.text), c.count);
  }
  // The real count depends on the machine, so only the lower bound can be tested. Zero would leave
  // no room for the per-CPU values.
  EXPECT_GE(possible_cpu_count(), 1U);
}

TEST(XdpProgramHelpers, XskMapEntries) {
  const struct {
    std::vector<uint32_t> queues;
    uint32_t entries;
  } cases[] = {
      {{}, 256}, {{0, 3}, 256}, {{255}, 256}, {{256}, 257}, {{2, 300, 7}, 301},
  };
  for (const auto& c : cases) {
    // The size is the highest queue plus one but at least 256, whatever the order of the list: {2,
    // 300, 7} needs index 300 and so 301 entries, while 255 still fits in 256.
    EXPECT_EQ(xsk_map_entries(c.queues), c.entries);
  }
}

// ---------------------------------------------------------------------------------------
// An injected bpf(): each call is recorded with its attribute block; answers come from a
// script keyed by call number, the rest succeed. Successful descriptors are real (dup of
// /dev/null) so the test sees whether each one is closed again.

struct FakeCall {
  int cmd;
  uint32_t size;
  // The block is copied, but the pointers inside it still lead to the caller's memory, which may
  // be gone when the test looks. The bytes of keys and values are therefore saved separately
  // during the call.
  bpf_attr attr;
  std::string map_name;
  std::vector<uint8_t> key, value;
};

struct FakeBpf {
  std::vector<FakeCall> calls;
  // Indexes start at 0 and run over calls of every command, so adding or moving a bpf() call in
  // the code under test shifts the answers scripted after it.
  std::map<size_t, int64_t> answers;  // call index -> -errno
  std::vector<int32_t> fds;           // every descriptor handed out
  std::vector<uint64_t> per_cpu_values;
  // An update passes only pointers, and the real kernel knows the sizes from the map. The fake has
  // to remember them from map creation to know how many bytes to copy.
  std::map<int64_t, std::pair<uint32_t, uint32_t>> map_sizes;  // fd -> key, value size
  std::string verifier_text = "0: (95) exit\nR0 !read_ok\n";
  int devnull = -1;

  FakeBpf() { devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  ~FakeBpf() {
    // Descriptors the code under test left open are closed here, so a failing test does not leak
    // them into the next one.
    for (const int32_t fd : fds) {
      if (::fcntl(fd, F_GETFD) != -1) ::close(fd);
    }
    ::close(devnull);
  }

  // The returned object points back to this FakeBpf, which must stay at the same address for as
  // long as calls are made through it.
  BpfSys sys() { return BpfSys{&FakeBpf::call, this}; }

  static int64_t call(void* ctx, int cmd, void* attr_ptr, uint32_t size) {
    auto& self = *static_cast<FakeBpf*>(ctx);
    auto& attr = *static_cast<bpf_attr*>(attr_ptr);
    FakeCall rec{cmd, size, attr, {}, {}, {}};
    if (cmd == BPF_MAP_CREATE) {
      // A kernel map name fills a fixed array, and the bounded length keeps the read inside it
      // even if no terminator is found.
      rec.map_name = std::string(attr.map_name, strnlen(attr.map_name, sizeof(attr.map_name)));
    }
    if (cmd == BPF_MAP_UPDATE_ELEM) {
      const auto* k = reinterpret_cast<const uint8_t*>(attr.key);
      const auto* v = reinterpret_cast<const uint8_t*>(attr.value);
      // An update to a descriptor that no map creation handed out throws here, which fails the
      // test instead of copying a guessed number of bytes.
      const auto sizes = self.map_sizes.at(static_cast<int64_t>(attr.map_fd));
      rec.key.assign(k, k + sizes.first);
      rec.value.assign(v, v + sizes.second);
    }
    const size_t index = self.calls.size();
    // The call is recorded before the script is consulted, so refused calls appear in the list and
    // count towards the indexes too.
    self.calls.push_back(rec);
    const auto it = self.answers.find(index);
    if (it != self.answers.end()) {
      // The log is written only when the caller asked for one, as the kernel does. A first load
      // without a log buffer therefore gets the bare error code, and the text can come only from a
      // second load.
      if (cmd == BPF_PROG_LOAD && attr.log_level != 0 && attr.log_buf != 0) {
        std::memcpy(reinterpret_cast<char*>(attr.log_buf), self.verifier_text.c_str(),
                    self.verifier_text.size() + 1);
      }
      return it->second;
    }
    switch (cmd) {
      case BPF_MAP_UPDATE_ELEM: return 0;
      case BPF_MAP_LOOKUP_ELEM:
        // All stored values are copied without knowing the size of the caller's buffer, so a test
        // must give per_cpu_values no more elements than objs.per_cpu has.
        std::memcpy(reinterpret_cast<void*>(attr.value), self.per_cpu_values.data(),
                    self.per_cpu_values.size() * sizeof(uint64_t));
        return 0;
      default: {
        // Map creation, program load and link creation all end up here, since each returns a new
        // descriptor. The kernel gives the lowest free number, so a number closed earlier can come
        // back for a later object.
        const int fd = ::fcntl(self.devnull, F_DUPFD_CLOEXEC, 0);
        self.fds.push_back(fd);
        if (cmd == BPF_MAP_CREATE) self.map_sizes[fd] = {attr.key_size, attr.value_size};
        return fd;
      }
    }
  }

  bool all_closed() const {
    for (const int32_t fd : fds) {
      if (::fcntl(fd, F_GETFD) != -1) return false;
    }
    return true;
  }
};

// Group and port differ in both entries, so keys that were swapped or mixed up cannot compare
// equal. The position in the list is the value stored in the map.
std::vector<XdpSubKey> two_keys() {
  in_addr a{}, b{};
  inet_pton(AF_INET, "233.54.12.1", &a);
  inet_pton(AF_INET, "233.54.12.9", &b);
  return {xdp_sub_key(a.s_addr, 26477), xdp_sub_key(b.s_addr, 26478)};
}

TEST(XdpProgramCreate, CallsInOrderWithTheirAttributes) {
  FakeBpf fake;
  XdpProgramObjects objs;
  std::string error;
  const auto keys = two_keys();
  ASSERT_EQ(xdp_create_objects(objs, keys, 300, error, fake.sys()), 0) << error;
  EXPECT_EQ(error, "");
  ASSERT_EQ(fake.calls.size(), 6U);  // three maps, two keys, one load

  const struct {
    uint32_t type, key, value, entries;
    const char* name;
  } maps[] = {{BPF_MAP_TYPE_HASH, 8, 4, 2, "quovix_subs"},
              {BPF_MAP_TYPE_XSKMAP, 4, 4, 300, "quovix_xsks"},
              {BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, "quovix_fallback"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(maps[i].name);
    const FakeCall& c = fake.calls[i];
    EXPECT_EQ(c.cmd, BPF_MAP_CREATE);
    // Each call passes only the leading part of bpf_attr that its command uses, not the size of
    // the whole union. The sizes checked in this test differ by command for that reason.
    EXPECT_EQ(c.size, 48U);
    EXPECT_EQ(c.attr.map_type, maps[i].type);
    EXPECT_EQ(c.attr.key_size, maps[i].key);
    EXPECT_EQ(c.attr.value_size, maps[i].value);
    EXPECT_EQ(c.attr.max_entries, maps[i].entries);
    EXPECT_EQ(c.attr.map_flags, 0U);
    EXPECT_EQ(c.map_name, maps[i].name);
  }
  EXPECT_EQ(objs.subs_fd, fake.fds[0]);
  EXPECT_EQ(objs.xsks_fd, fake.fds[1]);
  EXPECT_EQ(objs.fallback_fd, fake.fds[2]);
  // Updates hand out no descriptor, so the program load is the fourth to get one although it is
  // the sixth call.
  EXPECT_EQ(objs.prog_fd, fake.fds[3]);
  EXPECT_EQ(objs.link_fd, -1);
  // A lookup in a per-CPU map returns one value for each possible CPU. The buffer has to be sized
  // by that count, or the kernel would write past its end.
  EXPECT_EQ(objs.per_cpu.size(), possible_cpu_count());

  for (size_t i = 0; i < 2; ++i) {
    const FakeCall& c = fake.calls[3 + i];
    EXPECT_EQ(c.cmd, BPF_MAP_UPDATE_ELEM);
    EXPECT_EQ(c.size, 32U);
    EXPECT_EQ(static_cast<int32_t>(c.attr.map_fd), objs.subs_fd);
    EXPECT_EQ(c.attr.flags, 0U);
    EXPECT_EQ(std::memcmp(c.key.data(), &keys[i], 8), 0);
    const uint32_t index = static_cast<uint32_t>(i);
    EXPECT_EQ(std::memcmp(c.value.data(), &index, 4), 0);
  }
  const FakeCall& load = fake.calls[5];
  EXPECT_EQ(load.cmd, BPF_PROG_LOAD);
  EXPECT_EQ(load.size, 72U);
  EXPECT_EQ(load.attr.prog_type, BPF_PROG_TYPE_XDP);
  EXPECT_EQ(load.attr.insn_cnt, 64U);
  // The first load asks for no log; the buffer is requested only in a second attempt after a
  // refusal.
  EXPECT_EQ(load.attr.log_level, 0U);
  EXPECT_EQ(load.attr.log_buf, 0U);
  EXPECT_EQ(load.attr.kern_version, 0U);
  EXPECT_EQ(load.attr.prog_flags, 0U);
  EXPECT_STREQ(load.attr.prog_name, "quovix_xdp");
  EXPECT_EQ(load.attr.prog_ifindex, 0U);
  EXPECT_EQ(load.attr.expected_attach_type, 0U);
  EXPECT_STREQ(reinterpret_cast<const char*>(load.attr.license), "MIT");

  objs.close();
  EXPECT_TRUE(fake.all_closed());
  EXPECT_EQ(objs.subs_fd, -1);
  EXPECT_EQ(objs.prog_fd, -1);
}

TEST(XdpProgramCreate, EmptyInterfaceListStillGetsOneHashEntry) {
  FakeBpf fake;
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, {}, 256, error, fake.sys()), 0);
  // The kernel refuses a hash map with zero entries, so an empty key list must still ask for one.
  EXPECT_EQ(fake.calls[0].attr.max_entries, 1U);
}

TEST(XdpProgramCreate, MapNameRefusedIsRetriedWithoutName) {
  FakeBpf fake;
  // Only the first call is refused, which is how a kernel that does not accept the name would
  // answer; the second attempt then has to arrive with the name left empty and the other fields
  // unchanged.
  fake.answers[0] = -EINVAL;
  const int32_t fd = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1,
                                    "quovix_fallback_and_more", fake.sys());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fake.calls.size(), 2U);
  EXPECT_EQ(fake.calls[0].map_name, "quovix_fallback");  // cut to 15 characters
  EXPECT_EQ(fake.calls[1].map_name, "");
  EXPECT_EQ(fake.calls[1].attr.max_entries, 1U);

  // The second answer stands; other refusals are not retried.
  FakeBpf twice;
  twice.answers[0] = -EINVAL;
  twice.answers[1] = -EINVAL;
  EXPECT_EQ(bpf_map_create(BPF_MAP_TYPE_HASH, 8, 4, 1, "quovix_subs", twice.sys()), -EINVAL);
  EXPECT_EQ(twice.calls.size(), 2U);
  FakeBpf perm;
  // A permission error has nothing to do with the name, so a second attempt could not help and the
  // first code is returned after a single call.
  perm.answers[0] = -EPERM;
  EXPECT_EQ(bpf_map_create(BPF_MAP_TYPE_HASH, 8, 4, 1, "quovix_subs", perm.sys()), -EPERM);
  EXPECT_EQ(perm.calls.size(), 1U);
}

TEST(XdpProgramCreate, EveryFailureHasItsTextAndClosesEverything) {
  const struct {
    const char* name;
    // Without retries the indexes are 0 to 2 for the maps, 3 and 4 for the two keys and 5 for the
    // load. A retry takes the next index, so the percpu case scripts 2 and 3, and the verifier
    // case 5 and 6.
    std::map<size_t, int64_t> answers;
    int32_t code;
    std::string text;
    size_t calls;
  } cases[] = {
      {"hash", {{0, -EPERM}}, -EPERM, "BPF_MAP_CREATE (hash): Operation not permitted", 1},
      {"xskmap", {{1, -ENOMEM}}, -ENOMEM,
       "BPF_MAP_CREATE (xskmap): Cannot allocate memory", 2},
      {"percpu array, name retried", {{2, -EINVAL}, {3, -EINVAL}}, -EINVAL,
       "BPF_MAP_CREATE (percpu_array): Invalid argument", 4},
      {"second subscription", {{4, -E2BIG}}, -E2BIG,
       "BPF_MAP_UPDATE_ELEM (subscriptions): Argument list too long", 5},
      {"load refused for permission", {{5, -EPERM}}, -EPERM,
       "BPF_PROG_LOAD: Operation not permitted", 6},
      {"verifier", {{5, -EACCES}, {6, -EINVAL}}, -EACCES,
       "BPF_PROG_LOAD: Permission denied; verifier log:\n0: (95) exit\nR0 !read_ok\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBpf fake;
    fake.answers = c.answers;
    XdpProgramObjects objs;
    std::string error;
    // In the verifier case the second load fails with another code, yet the first one must be
    // returned: the retry serves to collect the log, not to replace the reason. A load refused
    // with EPERM is not repeated, hence 6 calls there and 7 here.
    EXPECT_EQ(xdp_create_objects(objs, two_keys(), 256, error, fake.sys()), c.code);
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(fake.calls.size(), c.calls);
    // Whichever step fails, the objects made before it have to be closed. In the verifier case
    // that means three maps; in the hash case nothing was handed out and the check holds
    // trivially.
    EXPECT_TRUE(fake.all_closed());
    EXPECT_EQ(objs.subs_fd, -1);
    EXPECT_EQ(objs.xsks_fd, -1);
    EXPECT_EQ(objs.fallback_fd, -1);
    EXPECT_EQ(objs.prog_fd, -1);
  }
}

TEST(XdpProgramCreate, VerifierRetryCarriesTheLogAndMaySucceed) {
  FakeBpf fake;
  // Only the first load is refused. The second, which carries the log buffer, succeeds in the
  // fake, so its program has to be kept and not thrown away as a mere diagnostic.
  fake.answers[5] = -EINVAL;
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, two_keys(), 256, error, fake.sys()), 0);
  ASSERT_EQ(fake.calls.size(), 7U);
  const FakeCall& retry = fake.calls[6];
  EXPECT_EQ(retry.cmd, BPF_PROG_LOAD);
  EXPECT_EQ(retry.attr.log_level, 1U);
  EXPECT_EQ(retry.attr.log_size, 262'144U);
  EXPECT_NE(retry.attr.log_buf, 0U);
  EXPECT_EQ(objs.prog_fd, fake.fds.back());
}

TEST(XdpProgramCreate, RecreatingClosesThePreviousObjects) {
  FakeBpf fake;
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, two_keys(), 256, error, fake.sys()), 0);
  const std::vector<int32_t> first(fake.fds.begin(), fake.fds.end());
  // A link is added between the two rounds, because recreating must drop the attachment along with
  // the maps and the program. The check on link_fd below covers that.
  ASSERT_EQ(xdp_attach(objs, 4, XdpAttachClass::generic, fake.sys()), 0);
  ASSERT_EQ(xdp_create_objects(objs, two_keys(), 256, error, fake.sys()), 0);
  EXPECT_EQ(objs.link_fd, -1);
  // The descriptors of the first round are gone (their numbers may have been reused by the
  // second round, whose descriptors are the live ones).
  std::set<int32_t> live = {objs.subs_fd, objs.xsks_fd, objs.fallback_fd, objs.prog_fd};
  for (const int32_t fd : first) {
    if (live.count(fd) == 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
    }
  }
}

TEST(XdpProgramAttach, ModesReuseAndSwitch) {
  FakeBpf fake;
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, two_keys(), 256, error, fake.sys()), 0);
  // Setup has already made its own calls, so positions below are relative to this count and do not
  // depend on how many there were.
  const size_t base = fake.calls.size();

  ASSERT_EQ(xdp_attach(objs, 9, XdpAttachClass::generic, fake.sys()), 0);
  ASSERT_EQ(fake.calls.size(), base + 1);
  const FakeCall& c = fake.calls[base];
  EXPECT_EQ(c.cmd, BPF_LINK_CREATE);
  EXPECT_EQ(c.size, 16U);
  EXPECT_EQ(static_cast<int32_t>(c.attr.link_create.prog_fd), objs.prog_fd);
  EXPECT_EQ(c.attr.link_create.target_ifindex, 9U);
  EXPECT_EQ(c.attr.link_create.attach_type, 37U);
  // The generic class is passed as flag value 2 and the native class, further down, as 4; the
  // kernel is told explicitly which one to use.
  EXPECT_EQ(c.attr.link_create.flags, 2U);
  const int32_t generic_link = objs.link_fd;
  EXPECT_EQ(objs.link_class, XdpAttachClass::generic);

  // Same class again: the link is reused, no call.
  ASSERT_EQ(xdp_attach(objs, 9, XdpAttachClass::generic, fake.sys()), 0);
  EXPECT_EQ(fake.calls.size(), base + 1);
  EXPECT_EQ(objs.link_fd, generic_link);

  // Other class: the generic link is closed before the native one is made.
  ASSERT_EQ(xdp_attach(objs, 9, XdpAttachClass::native, fake.sys()), 0);
  ASSERT_EQ(fake.calls.size(), base + 2);
  EXPECT_EQ(fake.calls[base + 1].attr.link_create.flags, 4U);
  EXPECT_EQ(objs.link_class, XdpAttachClass::native);
  // The new link may carry the same number as the closed one, since the lowest free descriptor is
  // reused. So the test checks that it is open and does not compare the numbers.
  EXPECT_NE(::fcntl(objs.link_fd, F_GETFD), -1);

  // A refused attach leaves no link and returns the kernel's code.
  fake.answers[base + 2] = -EBUSY;
  // Switching class closes the old link before the new one is requested. After a refusal the
  // interface therefore has no program at all; the native link from before is not restored.
  EXPECT_EQ(xdp_attach(objs, 9, XdpAttachClass::generic, fake.sys()), -EBUSY);
  EXPECT_EQ(objs.link_fd, -1);
  EXPECT_EQ(objs.link_class, XdpAttachClass::none);
  // The program outlives the failed attach, so the caller can try again without loading it a
  // second time, as the next step does.
  EXPECT_NE(objs.prog_fd, -1);

  ASSERT_EQ(xdp_attach(objs, 9, XdpAttachClass::generic, fake.sys()), 0);
  xdp_detach(objs);
  EXPECT_EQ(objs.link_fd, -1);
  EXPECT_NE(objs.prog_fd, -1);  // detach keeps program and maps
  objs.close();
  EXPECT_TRUE(fake.all_closed());

  XdpProgramObjects empty;
  // Without a loaded program there is nothing to attach, and the caller gets -EINVAL instead of a
  // link.
  EXPECT_EQ(xdp_attach(empty, 9, XdpAttachClass::generic, fake.sys()), -EINVAL);
}

TEST(XdpProgramMaps, SocketEntryAndFallbackSum) {
  FakeBpf fake;
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, two_keys(), 256, error, fake.sys()), 0);
  const size_t base = fake.calls.size();

  // The fake just records the update, so 42 need not be an open descriptor. Against the real
  // kernel the value has to be the descriptor of an AF_XDP socket.
  ASSERT_EQ(xdp_set_socket(objs, 3, 42, fake.sys()), 0);
  const FakeCall& set = fake.calls[base];
  EXPECT_EQ(set.cmd, BPF_MAP_UPDATE_ELEM);
  EXPECT_EQ(static_cast<int32_t>(set.attr.map_fd), objs.xsks_fd);
  uint32_t q = 0, v = 0;
  std::memcpy(&q, set.key.data(), 4);
  std::memcpy(&v, set.value.data(), 4);
  EXPECT_EQ(q, 3U);
  EXPECT_EQ(v, 42U);

  fake.per_cpu_values.assign(objs.per_cpu.size(), 0);
  // Each CPU gets a different value, so leaving one out or adding one twice changes the sum. With
  // 4 CPUs the values 1, 2, 3 and 4 must give 4 * 5 / 2 = 10.
  for (size_t i = 0; i < fake.per_cpu_values.size(); ++i) fake.per_cpu_values[i] = i + 1;
  const uint64_t n = fake.per_cpu_values.size();
  uint64_t count = 0;
  ASSERT_EQ(xdp_read_fallback(objs, count, fake.sys()), 0);
  EXPECT_EQ(count, n * (n + 1) / 2);
  const FakeCall& look = fake.calls.back();
  EXPECT_EQ(look.cmd, BPF_MAP_LOOKUP_ELEM);
  EXPECT_EQ(look.size, 32U);
  EXPECT_EQ(static_cast<int32_t>(look.attr.map_fd), objs.fallback_fd);

  // The number of calls made so far is the index of the next one, so this scripts a failure for
  // exactly the read that follows.
  fake.answers[fake.calls.size()] = -ENOENT;
  count = 77;
  EXPECT_EQ(xdp_read_fallback(objs, count, fake.sys()), -ENOENT);
  // A failed read leaves the output as it was. A caller that reuses the variable keeps its last
  // good count and has to look at the return code to notice.
  EXPECT_EQ(count, 77U);

  XdpProgramObjects closed;
  // Objects that were never created hold -1 as descriptors, and both helpers report that as
  // -EBADF.
  EXPECT_EQ(xdp_read_fallback(closed, count, fake.sys()), -EBADF);
  EXPECT_EQ(xdp_set_socket(closed, 0, 5, fake.sys()), -EBADF);
}

TEST(XdpProgramObjectsLife, MoveTransfersOwnership) {
  FakeBpf fake;
  std::string error;
  XdpProgramObjects a;
  ASSERT_EQ(xdp_create_objects(a, two_keys(), 256, error, fake.sys()), 0);
  const int32_t prog = a.prog_fd;
  XdpProgramObjects b(std::move(a));
  // The source must give up its descriptors. If it kept them, two destructors would close the same
  // number, and the second might hit an unrelated file that had reused it.
  EXPECT_EQ(a.prog_fd, -1);
  EXPECT_EQ(b.prog_fd, prog);
  {
    XdpProgramObjects c;
    c = std::move(b);
    EXPECT_EQ(b.prog_fd, -1);
    // The descriptor is still open after two moves, which shows that moving hands it on without
    // closing or duplicating it.
    EXPECT_NE(::fcntl(prog, F_GETFD), -1);
  }
  EXPECT_TRUE(fake.all_closed());  // the destructor closed them
}

}  // namespace
}  // namespace quovix::venues::nasdaq
