#include "venues/nasdaq/af_xdp_rx.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quovix::venues::nasdaq {
namespace {

uint32_t axt_addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

size_t axt_open_fds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

constexpr uint64_t axt_cap(int n) { return uint64_t{1} << n; }
// CAP_NET_ADMIN 12, CAP_NET_RAW 13, CAP_IPC_LOCK 14, CAP_SYS_ADMIN 21, CAP_BPF 39.
constexpr uint64_t kAllNeeded = axt_cap(12) | axt_cap(13) | axt_cap(14) | axt_cap(39);

// What the injected system answers, and what was asked of it.
struct FakeSystem {
  std::string release = "6.1.0-18-amd64";
  int32_t uname_rc = 0;
  uint64_t effective = kAllNeeded;
  int32_t capget_rc = 0;
  int uname_calls = 0;
  int bpf_calls = 0;
  // BPF_LINK_CREATE answers per attach class; anything else that creates an object gets a
  // real descriptor (an eventfd) so the receiver's closing is exercised for real.
  int32_t native_link_rc = -EOPNOTSUPP;
  int32_t generic_link_rc = -EOPNOTSUPP;
  std::vector<uint32_t> link_flags;

  static int32_t uname(void* ctx, std::string& release) {
    auto* f = static_cast<FakeSystem*>(ctx);
    ++f->uname_calls;
    if (f->uname_rc < 0) return f->uname_rc;
    release = f->release;
    return 0;
  }
  static int32_t capget(void* ctx, uint64_t& effective) {
    auto* f = static_cast<FakeSystem*>(ctx);
    if (f->capget_rc < 0) return f->capget_rc;
    effective = f->effective;
    return 0;
  }
  static int64_t bpf(void* ctx, int cmd, void* attr, uint32_t) {
    auto* f = static_cast<FakeSystem*>(ctx);
    ++f->bpf_calls;
    switch (cmd) {
      case BPF_MAP_CREATE:
      case BPF_PROG_LOAD:
        return ::eventfd(0, EFD_CLOEXEC);
      case BPF_LINK_CREATE: {
        const uint32_t flags = static_cast<bpf_attr*>(attr)->link_create.flags;
        f->link_flags.push_back(flags);
        const int32_t rc = flags == XDP_FLAGS_SKB_MODE ? f->generic_link_rc : f->native_link_rc;
        return rc < 0 ? rc : ::eventfd(0, EFD_CLOEXEC);
      }
      default:
        return 0;
    }
  }
  AfXdpSystem system() {
    AfXdpSystem s;
    s.uname = &FakeSystem::uname;
    s.capget = &FakeSystem::capget;
    s.ctx = this;
    s.bpf.call = &FakeSystem::bpf;
    s.bpf.ctx = this;
    return s;
  }
};

AfXdpConfig axt_config(const std::string& interface = "lo") {
  AfXdpConfig c;
  c.subscriptions = {{interface, axt_addr("233.54.12.1"), 26400, 0},
                     {interface, axt_addr("233.54.12.2"), 26401, 0}};
  return c;
}

TEST(AfXdpRxConfig, RefusalsComeBeforeAnyKernelObject) {
  struct Case {
    const char* name;
    void (*edit)(AfXdpConfig&);
    std::string text;
  };
  const Case cases[] = {
      {"no subscription", [](AfXdpConfig& c) { c.subscriptions.clear(); },
       "af_xdp: no subscriptions"},
      {"257 subscriptions",
       [](AfXdpConfig& c) {
         c.subscriptions.clear();
         for (uint32_t i = 0; i < 257; ++i) {
           c.subscriptions.push_back({"lo", htonl(0xe9000000u + i), 26400, 0});
         }
       },
       "af_xdp: more than 256 subscriptions"},
      {"frame_count 100", [](AfXdpConfig& c) { c.frame_count = 100; },
       "af_xdp: frame_count must be a power of two >= 64"},
      {"frame_count 32", [](AfXdpConfig& c) { c.frame_count = 32; },
       "af_xdp: frame_count must be a power of two >= 64"},
      {"frame_size 3000", [](AfXdpConfig& c) { c.frame_size = 3000; },
       "af_xdp: frame_size must be 2048 or 4096 (at most the page size)"},
      {"batch 0", [](AfXdpConfig& c) { c.batch = 0; },
       "af_xdp: batch must be in [1, frame_count]"},
      {"batch above frame_count",
       [](AfXdpConfig& c) {
         c.frame_count = 64;
         c.batch = 65;
       },
       "af_xdp: batch must be in [1, frame_count]"},
      {"group 0.0.0.0", [](AfXdpConfig& c) { c.subscriptions[1].group = 0; },
       "af_xdp: address 0.0.0.0"},
      {"port 0", [](AfXdpConfig& c) { c.subscriptions[0].port = 0; }, "af_xdp: port 0"},
      {"lines A and B on one group and port, other sources",
       [](AfXdpConfig& c) {
         c.subscriptions = {{"vq0", axt_addr("233.54.12.1"), 26400, axt_addr("10.0.0.1")},
                            {"vq0", axt_addr("233.54.12.1"), 26400, axt_addr("10.0.0.2")}};
       },
       "af_xdp: vq0 233.54.12.1:26400 subscribed twice (the XDP map has no source address)"},
      {"queues for an interface without subscription",
       [](AfXdpConfig& c) { c.interface_queues = {{"lo", {0}}, {"eth9", {0, 1}}}; },
       "af_xdp: queues for eth9, which has no subscription"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    AfXdpRx rx(fake.system());
    AfXdpConfig config = axt_config();
    c.edit(config);
    const size_t fds = axt_open_fds();
    EXPECT_EQ(rx.open(config), -EINVAL);
    EXPECT_EQ(rx.error(), c.text);
    EXPECT_EQ(fake.uname_calls, 0);
    EXPECT_EQ(fake.bpf_calls, 0);
    EXPECT_TRUE(rx.sockets().empty());
    EXPECT_TRUE(rx.interfaces().empty());
    EXPECT_EQ(axt_open_fds(), fds);
  }
}

TEST(AfXdpRxConfig, SameFlowOnTwoInterfacesIsNotATwin) {
  // One group and port on two interfaces are two maps, so no "subscribed twice"; the open
  // then stops at the first unknown interface.
  FakeSystem fake;
  AfXdpRx rx(fake.system());
  AfXdpConfig config;
  config.subscriptions = {{"lo", axt_addr("233.54.12.1"), 26400, 0},
                          {"quovix-none0", axt_addr("233.54.12.1"), 26400, 0}};
  EXPECT_EQ(rx.open(config), -ENODEV);
  EXPECT_EQ(rx.error(), "af_xdp: no interface quovix-none0");
}

TEST(AfXdpRxConfig, KernelReleaseNeeds511) {
  struct Case {
    const char* release;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"5.10.0-28-amd64", false, "af_xdp needs Linux 5.11 or later; this kernel is 5.10.0-28-amd64"},
      {"4.19.0", false, "af_xdp needs Linux 5.11 or later; this kernel is 4.19.0"},
      {"5", false, "af_xdp needs Linux 5.11 or later; this kernel is 5"},
      {"5.11", true, ""},
      {"5.11.0-generic", true, ""},
      {"6.1.0-18-amd64", true, ""},
      {"6", true, ""},
      {"6.18.44", true, ""},
      {"linux", false, "cannot parse kernel release linux"},
      {"", false, "cannot parse kernel release "},
      {"6.x", false, "cannot parse kernel release 6.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    std::string error;
    EXPECT_EQ(check_af_xdp_release(c.release, error), c.ok ? 0 : -ENOSYS);
    EXPECT_EQ(error, c.text);

    // Through open: a passing release goes on to the capability check (here: none held).
    FakeSystem fake;
    fake.release = c.release;
    fake.effective = 0;
    AfXdpRx rx(fake.system());
    EXPECT_EQ(rx.open(axt_config()), c.ok ? -EPERM : -ENOSYS);
    if (c.ok) {
      EXPECT_NE(rx.error().find("missing CAP_NET_ADMIN"), std::string::npos) << rx.error();
    } else {
      EXPECT_EQ(rx.error(), c.text);
    }
    EXPECT_EQ(fake.bpf_calls, 0);
  }

  FakeSystem fake;
  fake.uname_rc = -EFAULT;
  AfXdpRx rx(fake.system());
  EXPECT_EQ(rx.open(axt_config()), -ENOSYS);
  EXPECT_EQ(rx.error(), std::string("uname failed: ") + std::strerror(EFAULT));
}

TEST(AfXdpRxConfig, CapabilitiesNamedByWhatIsMissing) {
  const std::string head = "af_xdp needs CAP_NET_ADMIN, CAP_NET_RAW, CAP_BPF and CAP_IPC_LOCK; missing ";
  const std::string tail =
      ". Run as root, or start the session from a launcher that grants them as ambient "
      "capabilities; do not setcap the Python interpreter.";
  struct Case {
    const char* name;
    uint64_t effective;
    std::string missing;  // empty: passes
  };
  const Case cases[] = {
      {"all four", kAllNeeded, ""},
      {"CAP_SYS_ADMIN instead of CAP_BPF", (kAllNeeded & ~axt_cap(39)) | axt_cap(21), ""},
      {"neither CAP_BPF nor CAP_SYS_ADMIN", kAllNeeded & ~axt_cap(39), "CAP_BPF"},
      {"no CAP_IPC_LOCK", kAllNeeded & ~axt_cap(14), "CAP_IPC_LOCK"},
      {"nothing", 0, "CAP_NET_ADMIN, CAP_NET_RAW, CAP_BPF, CAP_IPC_LOCK"},
      {"raw and lock only", axt_cap(13) | axt_cap(14), "CAP_NET_ADMIN, CAP_BPF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(check_af_xdp_capabilities(c.effective, error), c.missing.empty() ? 0 : -EPERM);
    EXPECT_EQ(error, c.missing.empty() ? "" : head + c.missing + tail);

    // Through open on an interface that does not exist: passing the check reaches it.
    FakeSystem fake;
    fake.effective = c.effective;
    AfXdpRx rx(fake.system());
    AfXdpConfig config = axt_config("quovix-none0");
    if (c.missing.empty()) {
      EXPECT_EQ(rx.open(config), -ENODEV);
      EXPECT_EQ(rx.error(), "af_xdp: no interface quovix-none0");
    } else {
      EXPECT_EQ(rx.open(config), -EPERM);
      EXPECT_EQ(rx.error(), head + c.missing + tail);
    }
  }

  FakeSystem fake;
  fake.capget_rc = -EINVAL;
  AfXdpRx rx(fake.system());
  EXPECT_EQ(rx.open(axt_config()), -EPERM);
  EXPECT_EQ(rx.error(), std::string("capget failed: ") + std::strerror(EINVAL));
}

TEST(AfXdpRxConfig, QueueListedTwiceIsRefused) {
  FakeSystem fake;
  AfXdpRx rx(fake.system());
  AfXdpConfig config = axt_config();
  config.interface_queues = {{"lo", {3, 1}}, {"lo", {2, 3}}};
  EXPECT_EQ(rx.open(config), -EINVAL);
  EXPECT_EQ(rx.error(), "af_xdp: lo lists a queue twice");
  EXPECT_EQ(fake.bpf_calls, 0);
}

TEST(AfXdpRxOpen, HeldInterfaceEndsTheOpenAtOnce) {
  FakeSystem fake;
  fake.native_link_rc = -EBUSY;
  fake.generic_link_rc = 0;
  AfXdpRx rx(fake.system());
  const size_t fds = axt_open_fds();
  EXPECT_EQ(rx.open(axt_config()), -EBUSY);
  EXPECT_EQ(rx.error(),
            "af_xdp lo: the interface already has an XDP program (see `ip link show dev lo`)");
  // auto tried zerocopy only: no other mode after a held interface.
  ASSERT_EQ(fake.link_flags.size(), 1u);
  EXPECT_EQ(fake.link_flags[0], uint32_t{XDP_FLAGS_DRV_MODE});
  EXPECT_EQ(axt_open_fds(), fds);

  fake.native_link_rc = -EEXIST;
  AfXdpConfig generic = axt_config();
  generic.mode = XdpMode::NativeCopy;
  EXPECT_EQ(rx.open(generic), -EBUSY);
  EXPECT_NE(rx.error().find("already has an XDP program"), std::string::npos);
  EXPECT_EQ(axt_open_fds(), fds);
}

TEST(AfXdpRxOpen, AutoSkipsNativeCopyAfterAFailedNativeAttach) {
  FakeSystem fake;
  fake.native_link_rc = -EOPNOTSUPP;
  fake.generic_link_rc = -EPERM;
  AfXdpRx rx(fake.system());
  const size_t fds = axt_open_fds();
  EXPECT_EQ(rx.open(axt_config()), -EPERM);
  EXPECT_EQ(rx.error(), std::string("af_xdp lo: no mode worked (zerocopy: native attach: ") +
                            std::strerror(EOPNOTSUPP) + "; generic: generic attach: " +
                            std::strerror(EPERM) + ")");
  ASSERT_EQ(fake.link_flags.size(), 2u);
  EXPECT_EQ(fake.link_flags[0], uint32_t{XDP_FLAGS_DRV_MODE});
  EXPECT_EQ(fake.link_flags[1], uint32_t{XDP_FLAGS_SKB_MODE});
  EXPECT_TRUE(rx.interfaces().empty());
  EXPECT_EQ(axt_open_fds(), fds);
}

TEST(AfXdpRxOpen, ProgramFailureCarriesTheInterface) {
  FakeSystem fake;
  AfXdpSystem sys = fake.system();
  sys.bpf.call = [](void*, int, void*, uint32_t) -> int64_t { return -EPERM; };
  AfXdpRx rx(sys);
  const size_t fds = axt_open_fds();
  EXPECT_EQ(rx.open(axt_config()), -EPERM);
  EXPECT_EQ(rx.error().rfind("af_xdp lo: BPF_MAP_CREATE (hash): ", 0), 0u) << rx.error();
  EXPECT_EQ(axt_open_fds(), fds);
}

TEST(AfXdpRxOpen, ClosedReceiverHasNothingToDo) {
  AfXdpRx rx;
  rx.close();
  rx.close();
  EXPECT_EQ(rx.drain([](const uint8_t*, size_t, const RecvInfo&) { ADD_FAILURE(); }), 0u);
  EXPECT_EQ(rx.receive(0, [](const uint8_t*, size_t, const RecvInfo&) { ADD_FAILURE(); }), 0u);
  EXPECT_EQ(rx.refresh_stats(), 0);
  EXPECT_EQ(rx.batch(), 0u);
}

TEST(AfXdpRxOpen, ModeWords) {
  EXPECT_EQ(xdp_mode_word(XdpMode::Zerocopy), "zerocopy");
  EXPECT_EQ(xdp_mode_word(XdpMode::NativeCopy), "native_copy");
  EXPECT_EQ(xdp_mode_word(XdpMode::Generic), "generic");
}

}  // namespace
}  // namespace quovix::venues::nasdaq
