// The Nasdaq venue's OUCH order session against the loopback Nasdaq exchange in this
// process: orders acknowledged with their order reference, a batch written in one flush,
// refusals while the session is down, an execution booked as one fill with its liquidity,
// a cut behind an unread execution (link state down, an empty round, a re-login asking for
// the next reply only, the fill once), and the kill switch from another thread (no
// reconnect). The venue runs on the test thread; the exchange on its own threads.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/log_capture.hpp"
#include "support/nasdaq_fake.hpp"
#include "support/tls_test_util.hpp"
#include "support/venue_rig.hpp"
#include "venues/nasdaq/nasdaq_venue.hpp"

namespace quovix::venues::nasdaq::ouch_thread_test {
namespace {

using ::quovix::test::NasdaqFake;
using ::quovix::test::RigEvent;
using ::quovix::test::VenueRig;

constexpr int64_t kOtShare = 100'000'000;

class OtLog {
 public:
  OtLog() { (void)::quovix::test::drain_log(); }
  bool contains(const std::string& line) { return text().find(line) != std::string::npos; }
  std::size_t count(const std::string& line) { return ::quovix::test::count_of(text(), line); }
  const std::string& text() {
    all_ += ::quovix::test::drain_log();
    return all_;
  }

 private:
  std::string all_;
};

OrderCommand ot_new(uint32_t instrument, uint64_t id, uint8_t side, int64_t price, int64_t qty,
                    uint8_t tif = 0) {
  OrderCommand c{};
  auto& n = *reinterpret_cast<NewOrderCommand*>(&c);
  n.head.length = kNewOrderBytes;
  n.head.type = kTypeNewOrder;
  n.head.version = kCommandVersion;
  n.head.venue = 0;
  n.head.instrument = instrument;
  n.client_id = id;
  n.price = price;
  n.qty = qty;
  n.side = side;
  n.tif = tif;
  return c;
}

OrderCommand ot_cancel(uint32_t instrument, uint64_t id) {
  OrderCommand c{};
  auto& x = *reinterpret_cast<CancelCommand*>(&c);
  x.head.length = kCancelBytes;
  x.head.type = kTypeCancelOrder;
  x.head.version = kCommandVersion;
  x.head.instrument = instrument;
  x.client_id = id;
  return c;
}

struct OtRig {
  OtRig() : reactor(net::ReactorBackend::epoll, 64) {
    fake.start_pump(20);
    make_venue();
    aapl = rig.add("AAPL", 0, 1'000'000);
    msft = rig.add("MSFT", 0, 1'000'000);
    rig.table->instruments[aapl].lot = kOtShare;
    rig.table->instruments[msft].lot = kOtShare;
  }
  // A new venue (a new session's) against the same exchange and state directory.
  void make_venue() {
    VenueConfig t;
    t.name = "itch";
    t.kind = "nasdaq_itch";
    const std::string port = std::to_string(fake.line_port());
    t.extra["line_a"] = "127.0.0.1:" + port;
    t.extra["line_b"] = "127.0.0.2:" + port;
    t.extra["rerequest"] = "127.0.0.1:" + std::to_string(fake.rerequest_port());
    t.extra["glimpse_url"] = "127.0.0.1:" + std::to_string(fake.glimpse_port());
    t.extra["order_entry"] = "sim_ouch";
    t.extra["ouch_url"] = "127.0.0.1:" + std::to_string(fake.ouch_port());
    VenueFactoryContext c;
    c.busy_spin = 1;
    c.state_dir = state_dir.path().string();
    std::unique_ptr<Venue> v = make_nasdaq_itch_venue(VenueId{0}, t, c);
    venue.reset(static_cast<NasdaqItchVenue*>(v.release()));
  }
  ~OtRig() {
    venue->disconnect();
    fake.stop_pump();
  }
  void start() {
    ASSERT_TRUE(venue->load_reference_data(*rig.table).ok);
    rig.attach(*venue);
    const uint32_t ids[] = {aapl, msft};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
    ASSERT_TRUE(until([&] { return venue->order_session_up(); }));
  }
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)reactor.poll(1);
      venue->poll();
      collect();
      if (pred()) return true;
    }
    return pred();
  }
  void send(std::vector<OrderCommand> commands) {
    std::vector<const OrderCommand*> ptrs;
    for (const OrderCommand& c : commands) ptrs.push_back(&c);
    venue->send_commands(ptrs.data(), static_cast<uint32_t>(ptrs.size()));
  }
  void collect() {
    for (RigEvent& e : ::quovix::test::rig_drain(*rig.ev_ring)) events.push_back(std::move(e));
  }
  std::size_t count(EventType type) const {
    std::size_t n = 0;
    for (const RigEvent& e : events) n += e.type() == static_cast<uint8_t>(type) ? 1 : 0;
    return n;
  }
  const RigEvent* last(EventType type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->type() == static_cast<uint8_t>(type)) return &*it;
    }
    return nullptr;
  }

  NasdaqFake fake;
  quovix::test::TempDir state_dir;  // the session epoch's directory: the port's floor
  VenueRig rig;
  std::unique_ptr<NasdaqItchVenue> venue;
  net::Reactor reactor;
  std::vector<RigEvent> events;
  uint32_t aapl = 0;
  uint32_t msft = 0;
};

TEST(NasdaqOuchThreadTest, OrdersAreAcknowledgedAndAnExecutionIsOneFill) {
  OtLog log;
  OtRig r;
  r.start();
  // Well below the best bid of 150.00, so nothing crosses; one batch of two.
  r.send({ot_new(r.aapl, 101, 0, 14'000'000'000, 10 * kOtShare),
          ot_new(r.msft, 102, 0, 39'000'000'000, 5 * kOtShare)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 2; })) << log.text();
  const RigEvent* ack = r.last(EventType::OrderAck);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->at<uint64_t>(64), 102u);
  const uint8_t ref_len = ack->bytes[112];
  ASSERT_GT(ref_len, 0);
  EXPECT_EQ(r.fake.session_orders().size(), 2u);

  const auto fill = r.fake.fill(0, 4);
  ASSERT_TRUE(fill.done);
  ASSERT_TRUE(r.until([&] { return r.count(EventType::Fill) == 1; })) << log.text();
  const RigEvent* f = r.last(EventType::Fill);
  EXPECT_EQ(f->at<uint64_t>(offsetof(FillEvent, client_order_id)), 102u);
  EXPECT_EQ(f->at<int64_t>(offsetof(FillEvent, qty)), 4 * kOtShare);
  EXPECT_EQ(f->at<int64_t>(offsetof(FillEvent, price)), 39'000'000'000);
  EXPECT_EQ(f->bytes[offsetof(FillEvent, liquidity)], 1);
  // The exchange stamps ns since New York midnight: from the right midnight the venue time
  // is the wall clock give or take the trip, not hours away from it.
  const int64_t venue_ns = f->at<int64_t>(offsetof(FillEvent, venue_ns));
  const int64_t wall_ns = f->at<int64_t>(offsetof(FillEvent, wall_ns));
  EXPECT_LT(std::llabs(venue_ns - wall_ns), 60'000'000'000LL) << venue_ns << " " << wall_ns;

  r.send({ot_cancel(r.msft, 102)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderCanceled) == 1; })) << log.text();
  EXPECT_EQ(r.fake.session_orders().size(), 1u);
}

// A session enters two orders and stops; the next starts at once on the same OUCH port,
// whose exchange takes a UserRefNum only above the day's last: the new session numbers its
// orders above the last session's, so its order is accepted.
TEST(NasdaqOuchThreadTest, ARestartWithinTheDayNumbersItsOrdersAboveTheLastSessions) {
  OtLog log;
  OtRig r;
  r.start();
  r.send({ot_new(r.aapl, 301, 0, 14'000'000'000, 10 * kOtShare),
          ot_new(r.msft, 302, 0, 39'000'000'000, 5 * kOtShare)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 2; })) << log.text();
  r.venue->disconnect();
  r.make_venue();
  r.events.clear();
  r.start();
  r.send({ot_new(r.aapl, 303, 0, 14'000'000'000, 10 * kOtShare)});
  const auto answered = [&](EventType type) {
    for (const RigEvent& e : r.events) {
      if (e.type() == static_cast<uint8_t>(type) && e.at<uint64_t>(64) == 303) return true;
    }
    return false;
  };
  ASSERT_TRUE(r.until([&] {
    return answered(EventType::OrderAck) || answered(EventType::OrderReject);
  })) << log.text();
  EXPECT_TRUE(answered(EventType::OrderAck)) << log.text();
  EXPECT_FALSE(answered(EventType::OrderReject)) << log.text();
  EXPECT_EQ(r.fake.session_orders().size(), 1u);  // the last session's went with it
}

// The one floor file of the port in dir.
std::string ot_floor_file(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
  return files.size() == 1 ? files[0] : std::string();
}

// The port's floor holds a later day than today's (a floor not written here, or the clock
// set back): the next session's venue is refused when it is made, naming the file and what
// to do, instead of numbering from a day the venue has not seen.
TEST(NasdaqOuchThreadTest, AFloorOfALaterDayIsRefusedWhenTheVenueIsMade) {
  OtLog log;
  OtRig r;
  r.start();
  r.send({ot_new(r.aapl, 301, 0, 14'000'000'000, 10 * kOtShare)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 1; })) << log.text();
  r.venue->disconnect();
  const std::string path = ot_floor_file(r.state_dir.path());
  ASSERT_FALSE(path.empty());
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int64_t word = 0;
    ASSERT_EQ(::pread(fd, &word, sizeof word, 8), static_cast<ssize_t>(sizeof word));
    word += int64_t{24} << 32;  // the day is counted in hours: tomorrow's
    ASSERT_EQ(::pwrite(fd, &word, sizeof word, 8), static_cast<ssize_t>(sizeof word));
    ::close(fd);
  }
  try {
    r.make_venue();
    ADD_FAILURE() << "made";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "venues.itch.ouch_url: key floor file " + path +
                  " holds the last UserRefNum of a day 24 h after today's, which the venue cannot "
                  "have numbered (a floor not written by this machine's sessions, or the clock "
                  "set back): remove the file once no process uses the port");
  }
}

// The port's floor file is cut under a running session: orders still go (numbered from
// the venue's own count), the process lives, and the tick's look asks the engine to kill
// the venue.
TEST(NasdaqOuchThreadTest, AFloorFileCutUnderTheSessionAsksForTheKillInsteadOfKillingIt) {
  OtLog log;
  OtRig r;
  r.start();
  r.send({ot_new(r.aapl, 401, 0, 14'000'000'000, 10 * kOtShare)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 1; })) << log.text();
  const std::string path = ot_floor_file(r.state_dir.path());
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  r.send({ot_new(r.aapl, 402, 0, 14'000'000'000, 10 * kOtShare)});  // SIGBUS here before
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 2; })) << log.text();
  ASSERT_TRUE(r.until([&] {
    r.venue->tick(0);
    return r.count(EventType::Control) >= 1;
  })) << log.text();
  EXPECT_NE(log.text().find("itch: key floor file " + path + " was cut short under the session"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("itch: asking the engine to kill this venue (VenueFatal)"),
            std::string::npos)
      << log.text();
}

TEST(NasdaqOuchThreadTest, ACutBehindAnUnreadExecutionIsRepairedByTheReLogin) {
  OtLog log;
  OtRig r;
  r.start();
  r.send({ot_new(r.aapl, 201, 0, 14'000'000'000, 10 * kOtShare)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 1; })) << log.text();
  const std::size_t links_before = r.count(EventType::LinkState);
  const auto missed = r.fake.ouch_cut(0, 3);
  ASSERT_TRUE(missed.done);
  // Down: the order channel's link state and an empty round.
  ASSERT_TRUE(r.until([&] { return !r.venue->order_session_up(); })) << log.text();
  ASSERT_TRUE(r.until([&] { return r.count(EventType::ReconcileDone) >= 2; })) << log.text();
  const RigEvent* down = r.last(EventType::LinkState);
  ASSERT_NE(down, nullptr);
  EXPECT_GT(r.count(EventType::LinkState), links_before);
  EXPECT_EQ(down->bytes[64], static_cast<uint8_t>(LinkState::Disconnected));
  EXPECT_EQ(down->bytes[65], static_cast<uint8_t>(LinkClass::Private));
  // Orders are refused while it is down.
  r.send({ot_new(r.aapl, 202, 0, 14'000'000'000, kOtShare)});
  r.collect();
  const RigEvent* refused = r.last(EventType::OrderReject);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->at<uint64_t>(64), 202u);
  // Back, asking only for what it missed: the execution once.
  ASSERT_TRUE(r.until([&] { return r.venue->order_session_up(); })) << log.text();
  ASSERT_TRUE(r.until([&] { return r.count(EventType::Fill) == 1; })) << log.text();
  r.until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(r.count(EventType::Fill), 1u);
  EXPECT_EQ(r.count(EventType::OrderAck), 1u);
  EXPECT_EQ(r.last(EventType::Fill)->at<int64_t>(offsetof(FillEvent, qty)), 3 * kOtShare);
  EXPECT_EQ(log.count("itch: OUCH session up at"), 2u) << log.text();
}

TEST(NasdaqOuchThreadTest, TheKillSwitchFromAnotherThreadClosesTheSessionForGood) {
  OtLog log;
  OtRig r;
  r.start();
  r.send({ot_new(r.aapl, 301, 0, 14'000'000'000, 10 * kOtShare)});
  ASSERT_TRUE(r.until([&] { return r.count(EventType::OrderAck) == 1; })) << log.text();
  bool killed = false;
  std::thread kill([&] { killed = r.venue->cancel_all(); });
  kill.join();
  EXPECT_TRUE(killed);
  ASSERT_TRUE(r.until([&] { return log.contains("itch: OUCH connection closed by cancel_all"); }))
      << log.text();
  // The exchange cancels a closed session's orders; no reconnect follows.
  ASSERT_TRUE(r.until([&] { return r.fake.session_orders().empty(); })) << log.text();
  r.until([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_FALSE(r.venue->order_session_up());
  EXPECT_EQ(log.count("itch: OUCH session up at"), 1u) << log.text();
}

}  // namespace
}  // namespace quovix::venues::nasdaq::ouch_thread_test
