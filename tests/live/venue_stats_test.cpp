// The log lines of venue slots: the statistics lines from a status block and the io_uring
// fallback warning (the logger's writer thread reads them back).

#include <gtest/gtest.h>

#include "live/venue_slot_test_support.hpp"
#include "quovix/live/engine_thread.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using quovix::test::drain_log;
using test::make_test_venue;
using test::test_table;
using test::venue_script;

// The lines after the logger's own prefix (time, level, thread, file).
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const std::size_t at = line.find("[v]");
    if (at != std::string::npos) out.push_back(line.substr(at));
    start = end + 1;
  }
  return out;
}

venues::VenueStatus counted_status() {
  venues::VenueStatus s{};
  s.md_state = 2;
  s.user_state = 3;
  s.order_state = 1;
  s.books_synced = 3;
  s.books_subscribed = 4;
  s.md_msgs = 1000;
  s.resyncs = 1;
  s.malformed = 2;
  s.dropped = 3;
  s.orders = 40;
  s.cancels = 30;
  s.order_events = 70;
  s.shadows = 4;
  s.swept = 5;
  s.refused = 6;
  s.rest_replies = 12;
  s.rest_errors = 1;
  s.reconnects = 2;
  s.clock_offset_ms = -7;
  s.rate_refused_weight = 1;
  s.rate_refused_10s = 2;
  s.rate_refused_1m = 3;
  s.rate_refused_1d = 4;
  s.rate_refused_paused = 5;
  return s;
}

TEST(VenueStats, VenueLineWithLinkWords) {
  struct Case {
    uint8_t md, user, order;
    const char* words;
  };
  const Case cases[] = {{0, 1, 2, "md=down user=conn order=live"},
                        {3, 4, 255, "md=stale user=? order=?"}};
  VenueConfig table = test_table("v");
  auto venue = make_test_venue(VenueId{0}, table, {});
  for (const Case& c : cases) {
    venue_script().status = counted_status();
    venue_script().status.md_state = c.md;
    venue_script().status.user_state = c.user;
    venue_script().status.order_state = c.order;
    drain_log();
    log_venue_stats(*venue);
    const auto lines = messages(drain_log());
    ASSERT_EQ(lines.size(), 1u);  // no latency samples, no feed
    EXPECT_EQ(lines[0], std::string("[v] ") + c.words +
                            " books=3/4 md_msgs=1000 resyncs=1 malformed=2 dropped=3 orders=40 "
                            "cancels=30 order_events=70 shadows=4 swept=5 refused=6 rest=12/1err "
                            "reconnects=2 clock_offset_ms=-7 "
                            "rate_refused(weight/10s/1m/1d/paused)=1/2/3/4/5");
  }
  venue_script() = {};
}

TEST(VenueStats, OrderLatencyForms) {
  venues::VenueStatus s{};
  drain_log();
  log_order_latency("v", s, false);
  EXPECT_TRUE(messages(drain_log()).empty());

  s.build_all.p50 = 900;
  s.send_all = {10, 2000, 5000, 0, 0};
  s.send_1m = {4, 2100, 5100, 0, 0};
  s.send_1h = {9, 2200, 5200, 0, 0};
  s.order_batches = 4;
  log_order_latency("v", s, false);
  auto lines = messages(drain_log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[v] order latency: encode p50=900ns send p50=2000ns n=10 batches=4; last 1m: send "
            "p50=2100ns "
            "p99=5100ns n=4; last 1h: send p50=2200ns p99=5200ns n=9");

  s.t2t_all = {8, 30000, 90000, 0, 0};
  s.t2t_1m = {3, 31000, 91000, 0, 0};
  s.t2t_1h = {7, 32000, 92000, 0, 0};
  log_order_latency("v", s, true);
  lines = messages(drain_log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[v] final order latency: wire_t2t p50=30000ns p99=90000ns n=8 encode p50=900ns send "
            "p50=2000ns n=10 batches=4; last 1m: wire_t2t p50=31000ns p99=91000ns n=3 send "
            "p99=5100ns; "
            "last 1h: wire_t2t p50=32000ns p99=92000ns n=7 send p99=5200ns");
}

TEST(VenueStats, FeedLineOnlyWithAFeed) {
  venues::VenueStatus s{};
  FeedSection f{};
  put_feed_section(s, f);
  drain_log();
  log_feed_stats("v", feed_section(s), false);
  EXPECT_TRUE(messages(drain_log()).empty());

  struct Case {
    uint8_t state;
    const char* word;
  };
  for (const Case c :
       {Case{1, "down"}, Case{2, "snapshot"}, Case{3, "live"}, Case{4, "lost"}, Case{5, "?"}}) {
    f = FeedSection{};
    f.feed_state = c.state;
    f.packets = 100;
    f.line_packets[0] = 60;
    f.line_packets[1] = 40;
    f.gaps = 3;
    f.recovered = 2;
    f.lost = 1;
    f.snapshots = 4;
    f.overflows = 5;
    f.book_errors = 6;
    f.latency_p50 = 700;
    f.latency_p99 = 900;
    f.bytes = 12345;  // not on the line
    put_feed_section(s, f);
    log_feed_stats("v", feed_section(s), c.state == 3);
    const auto lines = messages(drain_log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("[v] ") + (c.state == 3 ? "final " : "") + "feed=" + c.word +
                            " packets=100 a=60 b=40 gaps=3 recovered=2 lost=1 snapshots=4 "
                            "overflows=5 book_errors=6 kernel_to_t0 p50=700ns p99=900ns");
  }
}

TEST(VenueStats, IoUringChoice) {
  Config config;
  config.engine.net_backend = "epoll";
  EXPECT_FALSE(reactor_uses_io_uring(config));
  config.engine.net_backend = "io_uring ";
  EXPECT_FALSE(reactor_uses_io_uring(config));
  config.engine.net_backend = "io_uring";
  drain_log();
  const bool usable = net::Reactor::io_uring_usable();
  EXPECT_EQ(reactor_uses_io_uring(config), usable);
  const std::string log = drain_log();
  const std::string warn =
      "[engine] net_backend = \"io_uring\" but io_uring is not available (kernel too old, "
      "disabled or not permitted); falling back to epoll";
  EXPECT_EQ(log.find(warn) != std::string::npos, !usable) << log;
  if (usable) {
    config.venues = {test_table("a")};
    auto instruments = std::make_unique<InstrumentTable>();
    auto slot = std::make_unique<VenueSlot>();
    slot->venue = make_test_venue(VenueId{0}, config.venues[0], {});
    make_slot_rings(*slot, 0, config, true, nullptr, *instruments, nullptr);
    EXPECT_EQ(slot->reactor->backend(), net::ReactorBackend::io_uring);
  }
}

}  // namespace
}  // namespace quovix::live

namespace quovix::live {
namespace {

TEST(SingleThreading, WarnsOfTheSettingsItIgnores) {
  struct Case {
    std::vector<int32_t> net_cpus;
    int32_t net_rt_priority;
    bool cpus_line, priority_line;
  };
  const Case cases[] = {
      {{}, 0, false, false}, {{3}, 0, true, false}, {{}, 20, false, true}, {{2, 3}, 5, true, true}};
  for (const Case& c : cases) {
    EngineConfig engine;
    engine.net_cpus = c.net_cpus;
    engine.net_rt_priority = c.net_rt_priority;
    quovix::test::drain_log();
    warn_single_threading_settings(engine);
    const std::string log = quovix::test::drain_log();
    EXPECT_EQ(log.find("[engine] threading = \"single\": net_cpus is ignored (the engine thread, "
                       "cpu, runs the network loop)") != std::string::npos,
              c.cpus_line)
        << log;
    EXPECT_EQ(
        log.find("[engine] threading = \"single\": net_rt_priority is ignored (rt_priority "
                 "applies to the engine thread, which runs the network loop)") != std::string::npos,
        c.priority_line)
        << log;
  }
}

}  // namespace
}  // namespace quovix::live
