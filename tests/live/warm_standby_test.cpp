// The warm standby step over venues' status blocks, against a holder process.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/quiet_venue.hpp"
#include "live/session_test_support.hpp"
#include "quovix/live/instance_lock.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

namespace quovix::live {
namespace {

using quovix::test::drain_log;
using test::read_text;
using test::TempDir;

VenueStatus books(uint32_t synced, uint32_t subscribed) {
  VenueStatus s{};
  s.books_synced = synced;
  s.books_subscribed = subscribed;
  return s;
}

TEST(WarmStandby, BooksReadyRule) {
  struct Case {
    std::vector<VenueStatus> venues;
    bool ready;
  };
  const Case cases[] = {
      {{}, false},
      {{books(0, 0)}, false},
      {{books(2, 2)}, true},
      {{books(2, 2), books(0, 0)}, true},
      {{books(2, 2), books(1, 2)}, false},
      {{books(1, 2), books(3, 3)}, false},
      {{books(3, 3), books(1, 1)}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(books_ready(cases[i].venues), cases[i].ready) << "case " << i;
  }
}

struct StandbyHolder {
  std::unique_ptr<quovix::test::Child> child;
  pid_t pid = 0;
  StandbyHolder(const std::string& lock, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", QUOVIX_FAKE_HOLDER, "--lock", lock};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<quovix::test::Child>(argv);
    const bool ready = child->wait_stdout(
        [](const std::string& out) { return out.find('\n') != std::string::npos; }, 5000);
    EXPECT_TRUE(ready) << child->err();
    if (ready && child->out().starts_with("ready ")) pid = std::stoi(child->out().substr(6));
  }
  ~StandbyHolder() {
    child->signal(SIGKILL);
    child->wait(5000);
  }
};

constexpr int64_t kMs = 1'000'000;

struct WarmFixture : ::testing::Test {
  TempDir dir;
  std::string lock_path = dir.file("eng.lock");
  std::string ctl_path = dir.file("eng.ctl");
  InstanceLock lock;
  int prepared = 0;
  int prepare_code = 0;
  WarmStandby warm;

  void TearDown() override {
    release_instance_lock(lock);
    drain_log();
  }
  WarmContext context(bool takeover) {
    WarmContext c;
    c.lock = &lock;
    c.path = lock_path;
    c.control_path = ctl_path;
    c.takeover = takeover;
    c.handoff_timeout_ms = 400;
    c.reply_timeout_ms = 1000;
    c.prepare_session = [this] {
      ++prepared;
      return prepare_code;
    };
    return c;
  }
  // Steps with a simulated clock until the result is no longer Waiting or the wall time
  // bound passes.
  StandbyResult run(const WarmContext& c, const std::vector<VenueStatus>& venues, int64_t now,
                    int64_t step_ns, int wall_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_ms);
    StandbyResult r;
    while (std::chrono::steady_clock::now() < end) {
      r = standby_step(warm, c, venues, now);
      if (r.kind != StandbyResult::Kind::Waiting) return r;
      now += step_ns;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
  }
};

TEST_F(WarmFixture, TakeoverWaitsForTheBooksThenHandsOver) {
  StandbyHolder holder(lock_path, {"--ctl", ctl_path, "--reply", "ok", "--release-after-handoff-ms", "100"});
  ASSERT_GT(holder.pid, 0);
  const WarmContext c = context(true);
  start_warm_standby(warm, c, 1000 * kMs);
  const std::vector<VenueStatus> syncing = {books(1, 2), books(3, 3)};
  // Books out of sync and under 30 s: nothing is asked.
  for (int64_t t : {1000 * kMs, 1000 * kMs + 29'999'999'999}) {
    EXPECT_EQ(standby_step(warm, c, syncing, t).kind, StandbyResult::Kind::Waiting);
    EXPECT_FALSE(warm.handoff_sent);
  }
  const std::vector<VenueStatus> ready = {books(2, 2), books(3, 3)};
  EXPECT_EQ(standby_step(warm, c, ready, 1250 * kMs).kind, StandbyResult::Kind::Waiting);
  EXPECT_TRUE(warm.handoff_sent);
  EXPECT_EQ(warm.deadline_ns, 1650 * kMs);
  // Held until the holder lets go 100 ms later; the step keeps the same simulated now.
  const StandbyResult r = run(c, ready, 1250 * kMs, 0);
  EXPECT_EQ(r.kind, StandbyResult::Kind::Holding);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(read_text(lock_path), std::to_string(::getpid()) + "\n");
  // A later call does not prepare again.
  EXPECT_EQ(standby_step(warm, c, ready, 1300 * kMs).kind, StandbyResult::Kind::Holding);
  EXPECT_EQ(prepared, 1);
  const std::string log = drain_log();
  EXPECT_NE(log.find("standby: process " + std::to_string(holder.pid) + " holds " + lock_path +
                     "; connected to market data only, orders refused until the lock is taken "
                     "over (the handoff is asked for once the books are synced)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("takeover: handoff accepted after 250 ms warm; waiting for " + lock_path),
            std::string::npos);
  EXPECT_NE(log.find("standby: instance lock " + lock_path + " taken over"), std::string::npos);
}

TEST_F(WarmFixture, HandoffAfterThirtySecondsWithoutBooks) {
  StandbyHolder holder(lock_path, {"--ctl", ctl_path, "--reply", "ok"});
  const WarmContext c = context(true);
  start_warm_standby(warm, c, 0);
  const std::vector<VenueStatus> none = {books(0, 0)};
  EXPECT_EQ(standby_step(warm, c, none, 29'999'999'999).kind, StandbyResult::Kind::Waiting);
  EXPECT_FALSE(warm.handoff_sent);
  EXPECT_EQ(standby_step(warm, c, none, 30'000'000'000).kind, StandbyResult::Kind::Waiting);
  EXPECT_TRUE(warm.handoff_sent);
  // Never released: the deadline is handoff_timeout_ms after the reply, exactly.
  EXPECT_EQ(standby_step(warm, c, none, 30'000'000'000 + 399 * kMs).kind,
            StandbyResult::Kind::Waiting);
  const StandbyResult r = standby_step(warm, c, none, 30'000'000'000 + 400 * kMs);
  EXPECT_EQ(r.kind, StandbyResult::Kind::Stop);
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_EQ(prepared, 0);
  EXPECT_NE(drain_log().find("takeover: " + lock_path +
                             " still held 400 ms after the handoff was accepted"),
            std::string::npos);
}

TEST_F(WarmFixture, RefusedHandoffStopsWithEight) {
  StandbyHolder holder(lock_path, {"--ctl", ctl_path, "--reply", "error busy"});
  const WarmContext c = context(true);
  start_warm_standby(warm, c, 0);
  const StandbyResult r = standby_step(warm, c, std::vector<VenueStatus>{books(1, 1)}, kMs);
  EXPECT_EQ(r.kind, StandbyResult::Kind::Stop);
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_NE(drain_log().find("takeover: the session holding " + lock_path +
                             " did not accept the handoff on " + ctl_path + ": error busy"),
            std::string::npos);
}

TEST_F(WarmFixture, StandbyNeverAsksAndTakesOnRelease) {
  // A holder that would accept: a standby must still not ask.
  StandbyHolder holder(lock_path, {"--ctl", ctl_path, "--reply", "ok", "--release-after-handoff-ms", "0",
                            "--release-ms", "150"});
  const WarmContext c = context(false);
  start_warm_standby(warm, c, 0);
  prepare_code = 5;
  const StandbyResult r = run(c, {books(1, 1)}, 0, 100'000'000'000);
  EXPECT_FALSE(warm.handoff_sent);
  EXPECT_EQ(r.kind, StandbyResult::Kind::Stop);
  EXPECT_EQ(r.exit_code, 5);  // prepare_session's code
  EXPECT_EQ(prepared, 1);
  EXPECT_NE(drain_log().find(" (quovix-ctl handoff to the running session)"), std::string::npos);
}

TEST_F(WarmFixture, LockErrorStopsWithThree) {
  test::write_text(dir.file("plain"), "x");
  WarmContext c = context(false);
  c.path = dir.file("plain/eng.lock");
  start_warm_standby(warm, c, 0);
  const StandbyResult r = standby_step(warm, c, {}, 0);
  EXPECT_EQ(r.kind, StandbyResult::Kind::Stop);
  EXPECT_EQ(r.exit_code, 3);
  const std::string log = drain_log();
  // The logger cuts long arguments; the start of the error names what failed.
  EXPECT_NE(log.find("ERROR [" + std::to_string(::getpid()) + "]"), std::string::npos);
  EXPECT_NE(log.find("standby: cannot open the instance lock /tmp/"),
            std::string::npos)
      << log;
}

// A venue that answers the private-channel request as told and counts the calls.
class ChannelVenue final : public test::QuietVenue {
 public:
  explicit ChannelVenue(bool holds) : QuietVenue(VenueId{0}, "ch"), holds_(holds) {}
  int asked = 0;
  int opened = 0;
  bool request_private_channels() override {
    ++asked;
    return holds_;
  }
  void open_private_channels() override { ++opened; }
  VenueStatus read_status() const noexcept override { return {}; }

 private:
  bool holds_;
};

TEST(WarmOrCold, EveryPrivateReplayingVenueIsAsked) {
  struct Case {
    const char* name;
    bool single;
    bool dry;
    bool holds_a, replays_a, public_a;
    bool holds_b, replays_b, public_b;
    bool warm;
    int asked_a, asked_b;  // -1: not asked
    bool reopened;
  };
  const Case cases[] = {
      {"both hold", false, false, true, true, false, true, true, false, true, 1, 1, false},
      {"first refuses, second still asked", false, false, false, true, false, true, true, false,
       false, 1, 1, true},
      {"no replay on a private venue", false, false, true, false, false, true, true, false, false,
       0, 1, true},
      {"public-only venue is not asked", false, false, false, false, true, true, true, false,
       true, 0, 1, false},
      {"single threading", true, false, true, true, false, true, true, false, false, 0, 0, false},
      {"dry run", false, true, true, true, false, true, true, false, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelVenue a(c.holds_a), b(c.holds_b);
    const std::vector<StandbyVenue> venues = {{&a, c.public_a, c.replays_a},
                                              {&b, c.public_b, c.replays_b}};
    EXPECT_EQ(decide_warm_standby(c.single, c.dry, venues), c.warm);
    EXPECT_EQ(a.asked, c.asked_a);
    EXPECT_EQ(b.asked, c.asked_b);
    EXPECT_EQ(a.opened, c.reopened ? 1 : 0);
    EXPECT_EQ(b.opened, c.reopened ? 1 : 0);
    const bool logged =
        drain_log().find("standby: a venue cannot hold its private channels back; waiting for "
                         "the lock before connecting") != std::string::npos;
    EXPECT_EQ(logged, c.reopened);
  }
}

}  // namespace
}  // namespace quovix::live
