// A session attached to a gateway instead of its own venues: the start-up refusals, what
// the runner factory receives from the attachment (shared rings, wake word, epoch, the
// pulls of other strategies' instruments), and a whole session that ends when the
// gateway goes away, without a cancel-all of its own.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/control_message.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/log/logger.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

// Two venues on the gateway; this strategy trades BTCUSDT on gv0, ETHUSDT on gv1 belongs
// to another strategy.
::quovix::test::FakeGatewayScript gw_script() {
  ::quovix::test::FakeGatewayScript s;
  s.venues = 2;
  s.instruments = {::quovix::test::gateway_instrument(0, 0, "BTCUSDT"),
                   ::quovix::test::gateway_instrument(1, 1, "ETHUSDT")};
  s.epoch = 42;
  return s;
}

Config gw_config(const std::string& dir) {
  Config c;
  c.engine.name = "gw";
  c.engine.journal_dir = dir;
  c.engine.epoch_file = dir + "/epoch";
  c.engine.journal = false;
  c.storage.values["backend"] = "none";
  c.strategy.name = "gwstrategy";
  InstrumentConfig in;
  in.venue = "gv0";
  in.symbol = "BTCUSDT";
  in.base = "BTC";
  in.quote = "USDT";
  in.tick = "0.01";
  in.lot = "0.001";
  c.instruments.push_back(in);
  return c;
}

// What the factory saw of the attachment; it answers no runner.
struct GwSeen {
  bool called = false;
  std::size_t rings = 0;
  std::size_t views = 0;
  std::size_t venues = 0;
  bool replace0 = false;
  bool shared = false;
  uint16_t epoch = 0;
  uint32_t instruments = 0;
  std::vector<uint32_t> pulled;  // instruments of command-1 messages on the control ring
};

void gw_read_pulls(MsgRing& control, GwSeen& seen) {
  while (const auto* m = static_cast<const uint8_t*>(control.front())) {
    if (m[4] == control_layout::kType && m[control_layout::kCommandAt] == 1) {
      uint32_t inst = 0;
      std::memcpy(&inst, m + control_layout::kInstrumentAt, 4);
      seen.pulled.push_back(inst);
    }
    control.pop();
  }
}

LiveOptions gw_options(GwSeen* seen, const std::string& path) {
  LiveOptions o;
  o.no_status = true;
  o.gateway_path = path;
  HostBinding host;
  host.strategy.name = "gwstrategy";
  host.strategy.factory = [seen](RunnerDeps& d) -> std::unique_ptr<IEngineRunner> {
    seen->called = true;
    seen->rings = d.input_rings.size();
    seen->views = d.input_views.size();
    seen->venues = d.venues.size();
    seen->replace0 = !d.venues.empty() && d.venues[0].supports_replace;
    seen->shared = d.wake_shared;
    seen->epoch = d.session_epoch;
    seen->instruments = d.instruments != nullptr ? d.instruments->count : 0;
    if (!d.input_rings.empty()) gw_read_pulls(*d.input_rings[0], *seen);
    return nullptr;
  };
  o.host = std::move(host);
  return o;
}

struct GwStart {
  int code = -1;
  std::string err;
  std::string log;
};

GwStart gw_run_start(const Config& config, const LiveOptions& options) {
  std::fflush(stderr);
  std::string path = ::testing::TempDir() + "qv_gw_err_XXXXXX";
  const int fd = ::mkstemp(path.data());
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  GwStart r;
  r.code = run_session(config, options);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  r.err = ::quovix::live::test::read_text(path);
  std::remove(path.c_str());
  r.log = ::quovix::test::drain_log();
  return r;
}

// A bare listener: tells whether anyone connected to it.
struct GwListener {
  int fd = -1;
  std::string path;
  explicit GwListener(const std::string& p) : path(p) {
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
  }
  ~GwListener() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  bool connected() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST(SessionGateway, StartUpRefusals) {
  ::quovix::live::test::TempDir dir;
  const std::string missing = dir.file("absent.sock");
  struct Case {
    const char* what;
    std::function<void(Config&, ::quovix::test::FakeGatewayScript&)> edit;
    bool serve;  // a fake gateway answers at the path
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"single threading", [](Config& c, ::quovix::test::FakeGatewayScript&) { c.engine.threading = "single"; },
       false, 3,
       "quovix-live: [engine] threading = \"single\" runs the venue in this process; it cannot "
       "attach to a gateway\n"},
      {"no enabled instruments",
       [](Config& c, ::quovix::test::FakeGatewayScript&) { c.instruments[0].enabled = false; }, false, 3,
       "quovix-live: no enabled [[instruments]]: a strategy attached to a gateway names the "
       "instruments it trades there\n"},
      {"attach fails", [](Config&, ::quovix::test::FakeGatewayScript&) {}, false, 4,
       "quovix-live: gateway " + missing + ": "},
      {"empty instrument table",
       [](Config&, ::quovix::test::FakeGatewayScript& s) { s.instruments.clear(); }, true, 3,
       "quovix-live: the gateway has no instruments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = gw_config(dir.path);
    ::quovix::test::FakeGatewayScript s = gw_script();
    c.edit(config, s);
    GwSeen seen;
    std::unique_ptr<::quovix::test::FakeGateway> gw;
    std::unique_ptr<GwListener> listener;
    std::string path = missing;
    if (c.serve) {
      gw = std::make_unique<::quovix::test::FakeGateway>(dir.path, s);
      path = gw->path();
    } else if (c.code == 3) {
      // Refused before the attach: nothing connects to a listening gateway.
      listener = std::make_unique<GwListener>(dir.file("quiet.sock"));
      path = listener->path;
    }
    const GwStart r = gw_run_start(config, gw_options(&seen, path));
    EXPECT_EQ(r.code, c.code) << r.err << r.log;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.code == 4) {
      EXPECT_GT(r.err.size(), c.message.size() + 1) << "the attach error";
    }
    if (listener) {
      EXPECT_FALSE(listener->connected());
    }
    EXPECT_FALSE(seen.called);
  }
}

TEST(SessionGateway, FactoryGetsTheAttachment) {
  ::quovix::live::test::TempDir dir;
  ::quovix::test::FakeGateway gw(dir.path, gw_script());
  Config config = gw_config(dir.path);
  config.engine.spin_mode = "adaptive";
  // Set in a gateway run: never read, no epoch file written.
  config.engine.epoch_file = dir.file("epoch");
  GwSeen seen;
  const GwStart r = gw_run_start(config, gw_options(&seen, gw.path()));
  // The factory answers no runner: the start ends there, with the attachment released.
  EXPECT_EQ(r.code, 3) << r.err << r.log;
  ASSERT_TRUE(seen.called) << r.err << r.log;
  EXPECT_EQ(seen.rings, 1u);  // the control ring
  EXPECT_EQ(seen.views, 4u);  // per venue its order events and market data
  EXPECT_EQ(seen.venues, 2u);
  EXPECT_TRUE(seen.replace0);  // the fake sets gv0's supports-replace flag
  EXPECT_TRUE(seen.shared);    // the engine's word lives in the gateway's page
  EXPECT_EQ(seen.epoch, 42);
  EXPECT_EQ(seen.instruments, 2u);
  EXPECT_EQ(seen.pulled, std::vector<uint32_t>({1u}));  // ETHUSDT is another strategy's
  EXPECT_FALSE(std::filesystem::exists(dir.file("epoch")));
  EXPECT_NE(r.log.find("gateway: attached to " + gw.path() +
                       " (attachment 9001, session epoch 42): 2 venue(s), 1 of 2 instrument(s) "
                       "traded here"),
            std::string::npos)
      << r.log;
  // The request claims what this strategy trades.
  const std::vector<uint8_t>& req = gw.request();
  const std::string bytes(req.begin(), req.end());
  EXPECT_NE(bytes.find("BTCUSDT"), std::string::npos);
  EXPECT_EQ(bytes.find("ETHUSDT"), std::string::npos);

  // Busy spin: the session's own word, not the gateway's.
  ::quovix::live::test::TempDir dir2;
  ::quovix::test::FakeGateway gw2(dir2.path, gw_script());
  config.engine.spin_mode = "busy";
  GwSeen busy;
  const GwStart r2 = gw_run_start(config, gw_options(&busy, gw2.path()));
  EXPECT_EQ(r2.code, 3) << r2.err << r2.log;
  EXPECT_TRUE(busy.called);
  EXPECT_FALSE(busy.shared);
}

// ---- A whole session on the fake gateway, as this program re-run.

class GwRunner final : public IEngineRunner {
 public:
  explicit GwRunner(const RunnerDeps& d) : views_(d.input_views.size()) {}
  void run() override {
    std::printf("gw runner running with %zu shared rings\n", views_);
    std::fflush(stdout);
    while (stop_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void request_stop() override { stop_.store(1); }
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override { return {}; }
  std::string_view name() const override { return "gw"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

 private:
  std::size_t views_;
  std::atomic<uint8_t> stop_{0};
};

TEST(SessionGatewayChild, DISABLED_GatewaySession) {
  const std::string dir = ::quovix::live::test::child_env("QV_GW_DIR");
  ASSERT_FALSE(dir.empty());
  Config config = gw_config(dir);
  LiveOptions options;
  options.no_status = true;
  options.gateway_path = ::quovix::live::test::child_env("QV_GW_PATH");
  HostBinding host;
  host.strategy.name = "gwstrategy";
  host.strategy.factory = [](RunnerDeps& d) -> std::unique_ptr<IEngineRunner> {
    return std::make_unique<GwRunner>(d);
  };
  options.host = std::move(host);
  Logger::instance().start(stdout, LogLevel::INFO);
  const int code = run_session(config, options);
  Logger::instance().stop();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

TEST(SessionGateway, GatewayGoneEndsWithFive) {
  ::quovix::live::test::TempDir dir;
  ::quovix::live::test::TempDir output;
  auto gw = std::make_unique<::quovix::test::FakeGateway>(dir.path, gw_script());
  ::quovix::live::test::SelfChild child("DISABLED_GatewaySession", {"QV_GW_DIR=" + dir.path, "QV_GW_PATH=" + gw->path()},
                        output);
  ASSERT_TRUE(child.wait_for_output("gw runner running with 4 shared rings", 20000))
      << child.out() << child.err();
  gw.reset();  // the gateway closes the attachment and goes
  EXPECT_EQ(child.wait(20000), 5) << child.out() << child.err();
  const std::string log = child.out() + child.err();
  for (const char* line :
       {"the gateway closed the attachment: no market data, no orders",
        "quovix-live: shutting down (the gateway went away)",
        "quovix-live: no venue cancel_all here: the gateway cancels every open order when this "
        "attachment closes",
        "gateway: detached", "quovix-live: exit code 5"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Attached sessions read no epoch file of their own.
  EXPECT_FALSE(std::filesystem::exists(dir.file("epoch")));
}

}  // namespace
}  // namespace quovix::live
