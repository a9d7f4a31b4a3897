// The XDP program in the kernel, as root: the verifier takes it, BPF_PROG_TEST_RUN runs it
// over hand-built frames (no interface needed), a broken program's refusal carries the
// verifier's log, and it attaches to and detaches from interfaces inside a network
// namespace of this test's own. Each test says why it skips where it cannot run.
#include "venues/nasdaq/xdp_program.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quovix::venues::nasdaq {
namespace {

// Empty when this process may load XDP programs; else why not.
std::string bpf_privilege_gap() {
  // Capabilities, not the user id, decide: a launcher may grant them to a non-root user.
  const std::string who = ::geteuid() == 0 ? "" : " (not root)";
  // Version 3 of the capability interface splits 64 capability bits over two 32-bit entries, so
  // data needs two elements. Pid 0 in the header asks about the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return std::string("capget failed: ") + std::strerror(errno);
  }
  // The word is cap / 32 and the bit is cap % 32. CAP_BPF is 39, so it is bit 7 of data[1];
  // CAP_NET_ADMIN is 12, so it is bit 12 of data[0].
  auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32)) & 1U; };
  if (!has(CAP_NET_ADMIN)) return "CAP_NET_ADMIN missing" + who;
  if (!has(CAP_BPF) && !has(CAP_SYS_ADMIN)) return "CAP_BPF (or CAP_SYS_ADMIN) missing" + who;
  // Holding the capabilities does not prove that the kernel accepts bpf() from this process, so
  // one small map is created as a trial. Its descriptor is closed again at once, which keeps it
  // out of the descriptor counts the tests compare later.
  const int32_t fd = bpf_map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 1, "quovix_probe");
  if (fd < 0) {
    return std::string("bpf(BPF_MAP_CREATE) refused: ") + std::strerror(-fd) + who;
  }
  ::close(fd);
  return {};
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave only the helper and the test would go on. The do/while wrapper makes it
// one statement that takes a semicolon.
#define QUOVIX_SKIP_WITHOUT_BPF()                            \
  do {                                                       \
    const std::string gap = bpf_privilege_gap();             \
    if (!gap.empty()) GTEST_SKIP() << gap;                   \
  } while (0)

// The result stays in network byte order, the form in which xdp_sub_key takes it and in which
// frame_bytes copies it into the header.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The order matters: the maps test expects each key's position here, 0 or 1, as its value in the
// subscription map.
std::vector<XdpSubKey> test_keys() {
  return {xdp_sub_key(ipv4("233.54.12.1"), 26477), xdp_sub_key(ipv4("10.9.8.7"), 18000)};
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// too high by the same amount on each call. Only the difference between two calls means anything.
size_t open_fd_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// --- frames, built field by field at the header offsets --------------------------------

struct Frame {
  // The defaults describe a plain frame for the first entry of test_keys(), so a case names just
  // the field it varies. A field changed here changes every case that leaves it out.
  int tags = 0;
  uint16_t ethertype = 0x0800;
  uint8_t ihl = 5;
  uint16_t frag = 0;  // flags and fragment offset, host order
  uint8_t protocol = 17;
  const char* dst = "233.54.12.1";
  uint16_t dport = 26477;
  size_t cut = 0;     // keep only this many bytes when non-zero
};

// Lengths are written for the whole frame before any cut, so a cut frame still claims its full
// size. With the defaults the IPv4 total length is 20 + 8 + 16 = 44 and the frame has 14 + 44 = 58
// bytes.
std::vector<uint8_t> frame_bytes(const Frame& f) {
  std::vector<uint8_t> b = {0x01, 0x00, 0x5e, 0x36, 0x0c, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto be16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  for (int i = 0; i < f.tags; ++i) {
    be16(0x8100);
    be16(100);
  }
  be16(f.ethertype);
  // The IPv4 header starts at 14 bytes plus 4 for each tag, so offsets below are taken from here
  // and hold for tagged frames too.
  const size_t ip = b.size();
  // An IHL of 4 still gets 20 bytes of header, so the writes up to ip + 19 stay in bounds while
  // the header itself claims 16. An IHL of 8 gives 32 bytes, 12 of them options.
  const size_t hl = static_cast<size_t>(f.ihl < 5 ? 5 : f.ihl) * 4;  // room for the fields
  b.resize(ip + hl, 0x01);
  b[ip] = static_cast<uint8_t>(0x40 | f.ihl);
  b[ip + 1] = 0;
  const size_t total = hl + 8 + 16;
  b[ip + 2] = static_cast<uint8_t>(total >> 8);
  b[ip + 3] = static_cast<uint8_t>(total);
  b[ip + 4] = 0x12;
  b[ip + 5] = 0x34;
  b[ip + 6] = static_cast<uint8_t>(f.frag >> 8);
  b[ip + 7] = static_cast<uint8_t>(f.frag);
  b[ip + 8] = 64;
  b[ip + 9] = f.protocol;
  // The checksum can stay zero because the XDP program loads neither the IPv4 nor the UDP
  // checksum.
  b[ip + 10] = b[ip + 11] = 0;
  const uint32_t src = ipv4("10.0.0.2"), dst = ipv4(f.dst);
  std::memcpy(&b[ip + 12], &src, 4);
  std::memcpy(&b[ip + 16], &dst, 4);
  be16(40000);
  be16(f.dport);
  be16(8 + 16);
  be16(0);
  b.resize(b.size() + 16, 0xab);
  // The cut comes last because the fields above are written at fixed offsets and need the full
  // buffer. A cut of 42 keeps 14 + 20 + 8 bytes, which ends exactly after the UDP header.
  if (f.cut != 0) b.resize(f.cut);
  return b;
}

// One BPF_PROG_TEST_RUN; the XDP action, or -errno.
int64_t test_run(int32_t prog_fd, std::vector<uint8_t> data) {
  // The zeroed block leaves the output buffer unset, so the kernel hands back no packet bytes,
  // just the action in retval.
  bpf_attr attr{};
  attr.test.prog_fd = static_cast<uint32_t>(prog_fd);
  attr.test.data_in = reinterpret_cast<uint64_t>(data.data());
  attr.test.data_size_in = static_cast<uint32_t>(data.size());
  attr.test.repeat = 1;
  const int64_t rc = BpfSys::system_call(nullptr, BPF_PROG_TEST_RUN, &attr, sizeof(attr));
  // A negative result means the run itself failed, while XDP actions are zero or more, so one
  // signed value can carry both without overlap.
  return rc < 0 ? rc : static_cast<int64_t>(attr.test.retval);
}

TEST(XdpProgramKernel, MapsCarryTheirNamesAndShapes) {
  QUOVIX_SKIP_WITHOUT_BPF();
  XdpProgramObjects objs;
  std::string error;
  // Queue 511 lies above the 256-entry minimum, so the socket map must get 511 + 1 = 512 entries.
  // Lower queue numbers would not show that the size follows the highest queue.
  const std::vector<uint32_t> queues = {0, 511};
  ASSERT_EQ(xdp_create_objects(objs, test_keys(), xsk_map_entries(queues), error), 0) << error;
  const struct {
    int32_t fd;
    uint32_t type, key, value, entries;
    const char* name;
  } maps[] = {{objs.subs_fd, BPF_MAP_TYPE_HASH, 8, 4, 2, "quovix_subs"},
              {objs.xsks_fd, BPF_MAP_TYPE_XSKMAP, 4, 4, 512, "quovix_xsks"},
              {objs.fallback_fd, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, "quovix_fallback"}};
  for (const auto& m : maps) {
    SCOPED_TRACE(m.name);
    // info_len tells the kernel how much room the structure has, and the kernel fills it in
    // through the address in info. A fresh zeroed structure for each map keeps values of the
    // previous one from passing the checks.
    bpf_map_info info{};
    bpf_attr attr{};
    attr.info.bpf_fd = static_cast<uint32_t>(m.fd);
    attr.info.info_len = sizeof(info);
    attr.info.info = reinterpret_cast<uint64_t>(&info);
    ASSERT_EQ(BpfSys::system_call(nullptr, BPF_OBJ_GET_INFO_BY_FD, &attr, sizeof(attr)), 0);
    EXPECT_EQ(info.type, m.type);
    EXPECT_EQ(info.key_size, m.key);
    EXPECT_EQ(info.value_size, m.value);
    EXPECT_EQ(info.max_entries, m.entries);
    EXPECT_STREQ(info.name, m.name);
  }
  // The subscription entries went in with their index.
  for (uint32_t i = 0; i < 2; ++i) {
    const XdpSubKey key = test_keys()[i];
    // 99 is neither expected index, so a lookup that reports success without writing the value
    // would be noticed.
    uint32_t value = 99;
    ASSERT_EQ(bpf_map_lookup(objs.subs_fd, &key, &value), 0);
    EXPECT_EQ(value, i);
  }
  bpf_prog_info prog{};
  bpf_attr attr{};
  attr.info.bpf_fd = static_cast<uint32_t>(objs.prog_fd);
  attr.info.info_len = sizeof(prog);
  attr.info.info = reinterpret_cast<uint64_t>(&prog);
  ASSERT_EQ(BpfSys::system_call(nullptr, BPF_OBJ_GET_INFO_BY_FD, &attr, sizeof(attr)), 0);
  EXPECT_EQ(prog.type, BPF_PROG_TYPE_XDP);
  EXPECT_STREQ(prog.name, "quovix_xdp");
  // The kernel lists the maps a program refers to, so 3 shows that the subscription, socket and
  // fallback slots were each resolved to a map of their own.
  EXPECT_EQ(prog.nr_map_ids, 3U);
}

TEST(XdpProgramKernel, TestRunPassesAndCountsOnlySubscribedDatagrams) {
  QUOVIX_SKIP_WITHOUT_BPF();
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, test_keys(), 256, error), 0) << error;
  uint64_t before = 0;
  ASSERT_EQ(xdp_read_fallback(objs, before), 0);
  // The running total below starts at 0, so a count that was not zero here would shift each later
  // comparison.
  ASSERT_EQ(before, 0U);
  {
    // Port 1 is not subscribed, so this trial run does not raise the fallback count and the zero
    // just checked still holds when the cases begin.
    const int64_t probe = test_run(objs.prog_fd, frame_bytes(Frame{.dport = 1}));
    if (probe == -EOPNOTSUPP || probe == -524 /* ENOTSUPP */) {
      GTEST_SKIP() << "this kernel offers no BPF_PROG_TEST_RUN for XDP";
    }
    ASSERT_GE(probe, 0) << std::strerror(static_cast<int>(-probe));
  }
  // Queue 0 has no socket in quovix_xsks, so a subscribed datagram passes and counts.
  const struct {
    const char* name;
    Frame frame;
    uint64_t counted;
  } cases[] = {
      {"untagged subscribed", {}, 1},
      {"802.1Q subscribed", {.tags = 1}, 1},
      {"DF set", {.frag = 0x4000}, 1},
      {"IPv4 options", {.ihl = 8}, 1},
      {"tagged with options", {.tags = 1, .ihl = 6}, 1},
      {"second subscription", {.dst = "10.9.8.7", .dport = 18000}, 1},
      {"42 bytes: bare UDP header", {.cut = 42}, 1},
      {"double tag", {.tags = 2}, 0},
      {"MF set", {.frag = 0x2000}, 0},
      {"fragment offset", {.frag = 0x00b9}, 0},
      {"TCP", {.protocol = 6}, 0},
      {"41 bytes", {.cut = 41}, 0},
      {"unsubscribed port", {.dport = 26478}, 0},
      {"port of the other subscription", {.dport = 18000}, 0},
      {"ARP", {.ethertype = 0x0806}, 0},
      {"IHL 4", {.ihl = 4}, 0},
      {"Ethernet header only", {.cut = 14}, 0},
  };
  // The kernel's count is never reset between cases, so the expectation adds up as well. The first
  // seven cases bring it to 7 and the ten after them must leave it there; a wrong count shows at
  // the case that caused it.
  uint64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case passes, whether subscribed or not, so the action alone cannot tell them apart. The
    // fallback count is what shows which path the program took.
    EXPECT_EQ(test_run(objs.prog_fd, frame_bytes(c.frame)), XDP_PASS);
    expected += c.counted;
    uint64_t count = 0;
    ASSERT_EQ(xdp_read_fallback(objs, count), 0);
    EXPECT_EQ(count, expected);
  }
}

TEST(XdpProgramKernel, BrokenProgramRefusalCarriesTheVerifierLog) {
  QUOVIX_SKIP_WITHOUT_BPF();
  XdpProgramObjects objs;
  std::string error;
  ASSERT_EQ(xdp_create_objects(objs, test_keys(), 256, error), 0) << error;
  // Without the Ethernet bounds check the EtherType load reads unchecked packet memory.
  auto insns = assemble_xdp_program(objs.subs_fd, objs.xsks_fd, objs.fallback_fd);
  // The bounds check is replaced by a jump with offset 0, which simply goes on to the next
  // instruction. Replacing it rather than erasing it keeps the other 63 instructions in place, so
  // their jump offsets still hold and the verifier has just this one fault to report.
  insns[5] = bpf_insn{};
  insns[5].code = BPF_JMP | BPF_JA;
  // Taken after xdp_create_objects, so the descriptors held by objs are in both counts and only
  // one leaked by the refused load would make a difference.
  const size_t fds_before = open_fd_count();
  const int32_t rc = xdp_load_program(insns, error);
  EXPECT_EQ(rc, -EACCES);
  // rfind with position 0 can match only at the start, so this checks the prefix of the message.
  // The log after it varies between kernels and is searched for one phrase only.
  EXPECT_EQ(error.rfind("BPF_PROG_LOAD: Permission denied; verifier log:\n", 0), 0U) << error;
  EXPECT_NE(error.find("invalid access to packet"), std::string::npos) << error;
  EXPECT_EQ(open_fd_count(), fds_before);
}

// --- attach and detach in a network namespace of this test's own ------------------------

int run_quiet(const std::string& cmd) {
  // The time limit keeps a hanging command from blocking the test. When it expires, timeout exits
  // with 124, which callers see as an ordinary non-zero status.
  const std::string full = "timeout 10 " + cmd + " >/dev/null 2>&1";
  const int rc = std::system(full.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(("timeout 10 " + cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Owns the namespace: deleted on every path, including a failed assertion.
struct TestNetns {
  // The pid in the name keeps test processes that run at the same time from taking or deleting
  // each other's namespace.
  std::string name = "quovix-x1-" + std::to_string(::getpid());
  bool made = false;
  std::string refusal;

  TestNetns() {
    run_quiet("ip netns del " + name);  // left over by a crashed run of the same pid
    if (run_quiet("ip netns add " + name) != 0) {
      refusal = "ip netns add " + name + " refused (" + run_output("ip netns add " + name) + ")";
      return;
    }
    made = true;
  }
  ~TestNetns() {
    // Deleting the namespace also removes the veth pair created in it, so the test needs no
    // cleanup of its own for the interfaces.
    if (made) run_quiet("ip netns del " + name);
  }
  // The -n option makes ip act inside the named namespace whichever one the caller is in, so this
  // works from the main thread as well as from the worker.
  int ip(const std::string& args) const { return run_quiet("ip -n " + name + " " + args); }
  std::string show(const std::string& dev) const {
    return run_output("ip -n " + name + " -d link show dev " + dev);
  }
};

TEST(XdpProgramKernel, AttachAndDetachInOwnNamespace) {
  QUOVIX_SKIP_WITHOUT_BPF();
  if (run_quiet("ip -V") != 0) GTEST_SKIP() << "ip (iproute2) is not installed";
  // Counted before the namespace, the worker and the program objects exist. The matching check
  // stands after the block that destroys them, so a descriptor kept by any of them shows up.
  const size_t fds_before = open_fd_count();
  {
    TestNetns ns;
    if (!ns.made) GTEST_SKIP() << ns.refusal;
    ASSERT_EQ(ns.ip("link add qx1a type veth peer name qx1b"), 0);
    for (const char* dev : {"qx1a", "qx1b", "lo"}) {
      ASSERT_EQ(ns.ip(std::string("link set ") + dev + " up"), 0) << dev;
    }

    // Interface indexes and links are per namespace: work from a thread that joins it.
    std::string failure;
    // setns moves only the calling thread, so the rest of the process stays in its own namespace.
    // The worker notes its first failure as text and returns, because an ASSERT macro in here
    // would leave just this lambda and the test body would carry on.
    std::thread worker([&] {
      auto fail = [&](const std::string& what) {
        if (failure.empty()) failure = what;
      };
      const int nsfd = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        fail(std::string("setns: ") + std::strerror(errno));
        if (nsfd >= 0) ::close(nsfd);
        return;
      }
      ::close(nsfd);
      const uint32_t veth = if_nametoindex("qx1a");
      const uint32_t loopback = if_nametoindex("lo");
      if (veth == 0 || loopback == 0) return fail("interfaces not found in the namespace");

      // Declared inside the worker, so each early return runs the destructor and closes the
      // descriptors; without that a failed step would also upset the final descriptor count.
      XdpProgramObjects objs;
      std::string error;
      if (xdp_create_objects(objs, test_keys(), 256, error) != 0) return fail(error);

      int rc = xdp_attach(objs, veth, XdpAttachClass::generic);
      if (rc != 0) return fail(std::string("generic attach: ") + std::strerror(-rc));
      std::string shown = ns.show("qx1a");
      if (shown.find("prog/xdp") == std::string::npos ||
          shown.find("xdpgeneric") == std::string::npos) {
        return fail("generic attach not shown:\n" + shown);
      }

      // A second program on the same interface is refused while the first holds it.
      XdpProgramObjects other;
      if (xdp_create_objects(other, test_keys(), 256, error) != 0) return fail(error);
      rc = xdp_attach(other, veth, XdpAttachClass::generic);
      // Either code counts as a proper refusal of the second program, so the test does not depend
      // on which one the running kernel picks.
      if (rc != -EBUSY && rc != -EEXIST) {
        return fail("second program: expected EBUSY or EEXIST, got " + std::to_string(rc));
      }
      if (other.link_fd != -1) return fail("a refused attach kept a link");

      // Switching class replaces the generic link with a native one (veth has native XDP).
      rc = xdp_attach(objs, veth, XdpAttachClass::native);
      if (rc != 0) return fail(std::string("native attach on veth: ") + std::strerror(-rc));
      shown = ns.show("qx1a");
      // The generic marker must be gone as well: finding only the program would not show that the
      // first link was dropped when the class changed.
      if (shown.find("prog/xdp") == std::string::npos ||
          shown.find("xdpgeneric") != std::string::npos) {
        return fail("native attach not shown alone:\n" + shown);
      }

      xdp_detach(objs);
      shown = ns.show("qx1a");
      if (shown.find("prog/xdp") != std::string::npos) {
        return fail("program still attached after detach:\n" + shown);
      }

      // The namespace's loopback has no driver XDP: native fails, generic works; close
      // detaches.
      if (xdp_attach(other, loopback, XdpAttachClass::native) >= 0) {
        return fail("native attach on loopback succeeded");
      }
      // other must end up without a link after the refusal, because the generic attach that
      // follows has to start from a clean state.
      if (other.link_fd != -1) return fail("a refused native attach kept a link");
      rc = xdp_attach(other, loopback, XdpAttachClass::generic);
      if (rc != 0) return fail(std::string("generic attach on lo: ") + std::strerror(-rc));
      if (ns.show("lo").find("prog/xdp") == std::string::npos) return fail("lo not attached");
      other.close();
      shown = ns.show("lo");
      if (shown.find("prog/xdp") != std::string::npos) {
        return fail("close left the program attached:\n" + shown);
      }
    });
    // failure is shared without a lock. The join makes that valid, since the worker has finished
    // before the main thread reads the text.
    worker.join();
    EXPECT_EQ(failure, "");
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
}  // namespace quovix::venues::nasdaq
