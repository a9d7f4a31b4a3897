// The Nasdaq venue object on one thread: the registry row and factory, the start-up checks
// of the instruments and of the receive back end, subscribe, connect and disconnect, the
// kill switch without and with order entry, the empty reconcile of a session that is down,
// and the feed path fed by real datagrams on loopback lines (busy-poll mode, so the venue's
// poll drains the sockets): books live from sequence 1, the stop of a stream that starts
// later, of an unrecoverable gap, of a book inconsistency and of a changed session.

#include "venues/nasdaq/nasdaq_venue.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/itch_writer.hpp"
#include "support/log_capture.hpp"
#include "support/mold_publisher.hpp"
#include "support/venue_rig.hpp"

namespace quovix::venues::nasdaq::venue_test {
namespace {

namespace it = ::quovix::test::itch;
using ::quovix::test::RigEvent;
using ::quovix::test::VenueRig;

constexpr int64_t kNvShare = 100'000'000;
constexpr char kNvSession[] = "NVSESS0001";

// A UDP port on 127.0.0.1 nobody holds right now.
uint16_t nv_free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The log lines since construction.
class NvLog {
 public:
  NvLog() { (void)::quovix::test::drain_log(); }
  bool contains(const std::string& line) { return text().find(line) != std::string::npos; }
  const std::string& text() {
    all_ += ::quovix::test::drain_log();
    return all_;
  }

 private:
  std::string all_;
};

std::string nv_text(const it::Message& m) { return std::string(m.begin(), m.end()); }

VenueConfig nv_table(const ConfigTextMap& extra = {}) {
  VenueConfig t;
  t.name = "itch";
  t.kind = "nasdaq_itch";
  t.extra["line_a"] = "127.0.0.1:" + std::to_string(nv_free_port());
  t.extra["gap_timeout_ns"] = "1000000";
  for (const auto& [k, v] : extra) t.extra[k] = v;
  return t;
}

VenueFactoryContext nv_context(bool busy = true, bool dry_run = false) {
  VenueFactoryContext c;
  c.busy_spin = busy ? 1 : 0;
  c.orders_off = dry_run ? 1 : 0;
  return c;
}

std::unique_ptr<NasdaqItchVenue> nv_make(const VenueConfig& t,
                                         const VenueFactoryContext& c = nv_context()) {
  std::unique_ptr<Venue> v = make_nasdaq_itch_venue(VenueId{0}, t, c);
  return std::unique_ptr<NasdaqItchVenue>(static_cast<NasdaqItchVenue*>(v.release()));
}

uint16_t nv_port_of(const std::string& line) {
  return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// Sends datagrams to a line's address from a plain socket.
class NvSender {
 public:
  explicit NvSender(const std::string& line) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(nv_port_of(line));
    ::inet_pton(AF_INET, line.substr(0, line.rfind(':')).c_str(), &to_.sin_addr);
  }
  ~NvSender() { ::close(fd_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_),
                       sizeof to_),
              static_cast<ssize_t>(bytes.size()));
  }
  void packet(uint64_t sequence, const std::vector<it::Message>& messages,
              std::string_view session = kNvSession) {
    std::vector<std::string> texts;
    for (const it::Message& m : messages) texts.push_back(nv_text(m));
    send(::quovix::test::mold_packet(session, sequence, texts));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

struct NvRig {
  explicit NvRig(const VenueConfig& t, const VenueFactoryContext& c = nv_context())
      : table(t), venue(nv_make(t, c)), reactor(net::ReactorBackend::epoll, 64) {
    aapl = rig.add("AAPL", 0, 10'000);
    msft = rig.add("MSFT", 0, 10'000);
    rig.table->instruments[aapl].lot = kNvShare;
    rig.table->instruments[msft].lot = kNvShare;
  }
  void start() {
    const VenueOutcome<Nothing> r = venue->load_reference_data(*rig.table);
    ASSERT_TRUE(r.ok) << r.error;
    rig.attach(*venue);
    const uint32_t ids[] = {aapl, msft};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
  }
  // Polls the venue (which drains its sockets) until pred holds or 2 s pass.
  template <class Pred>
  bool until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      venue->poll();
      (void)reactor.poll(0);
      if (pred()) return true;
    }
    return pred();
  }
  std::vector<RigEvent> md() { return ::quovix::test::rig_drain(*rig.md_ring); }
  std::vector<RigEvent> ev() { return ::quovix::test::rig_drain(*rig.ev_ring); }

  VenueConfig table;
  VenueRig rig;
  std::unique_ptr<NasdaqItchVenue> venue;
  net::Reactor reactor;
  uint32_t aapl = 0;
  uint32_t msft = 0;
};

std::size_t nv_count(const std::vector<RigEvent>& events, uint8_t type) {
  std::size_t n = 0;
  for (const RigEvent& e : events) n += e.type() == type ? 1 : 0;
  return n;
}

// ---- registry, factory and start-up ----

TEST(NasdaqVenueTest, TheSessionRegistryBuildsTheKind) {
  std::vector<VenueKind> table;
  live::register_session_venue_kinds(table);
  const VenueKind* row = find_venue_kind(table, "nasdaq_itch");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(venue_kind_built(*row));
  EXPECT_EQ(row->keys.size(), 37u);
  EXPECT_FALSE(row->needs_api_keys());
  std::unique_ptr<Venue> v = row->factory(VenueId{3}, nv_table(), nv_context());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->name(), "itch");
  EXPECT_EQ(v->id(), VenueId{3});
}

TEST(NasdaqVenueTest, ReadinessSaysWhetherOrdersGoOut) {
  struct Case {
    const char* name;
    ConfigTextMap extra;
    bool dry_run;
    uint64_t packed;
  } cases[] = {
      {"market data only", {}, false, 0x0100},
      {"order entry", {{"order_entry", "sim_ouch"}, {"ouch_url", "127.0.0.1:9"}}, false,
       0x01000101},
      {"order entry in a dry run", {{"order_entry", "sim_ouch"}, {"ouch_url", "127.0.0.1:9"}},
       true, 0x0100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = nv_make(nv_table(c.extra), nv_context(true, c.dry_run));
    EXPECT_EQ(v->readiness().packed(), c.packed);
    EXPECT_EQ(v->order_entry(), c.packed != 0x0100);
  }
}

TEST(NasdaqVenueTest, LoadReferenceDataRefusesWhatTheBooksOrOrdersCannotTake) {
  struct Case {
    const char* name;
    const char* symbol;
    int64_t tick;
    int64_t lot;
    bool orders;
    const char* error;  // "" ok
  } cases[] = {
      {"whole shares", "AAPL", 10'000, kNvShare, true, ""},
      {"nine characters", "ABCDEFGHI", 10'000, kNvShare, false,
       "itch: symbol 'ABCDEFGHI' is not 1 to 8 characters"},
      {"half a tick", "AAPL", 5'000, kNvShare, false,
       "itch: AAPL tick 0.00005 is not a multiple of 0.0001"},
      {"half a share without orders", "AAPL", 10'000, kNvShare / 2, false, ""},
      {"half a share with orders", "AAPL", 10'000, kNvShare / 2, true,
       "itch: AAPL lot 0.5 is not whole shares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigTextMap extra;
    if (c.orders) extra = {{"order_entry", "sim_ouch"}, {"ouch_url", "127.0.0.1:9"}};
    auto v = nv_make(nv_table(extra));
    VenueRig rig;
    const uint32_t id = rig.add(c.symbol, 0, c.tick);
    rig.table->instruments[id].lot = c.lot;
    const VenueOutcome<Nothing> r = v->load_reference_data(*rig.table);
    EXPECT_EQ(r.ok, std::string(c.error).empty());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(NasdaqVenueTest, ReceiveBackEndsThatCannotOpenAreRefusedWithTheirReasons) {
  struct Case {
    const char* name;
    ConfigTextMap extra;
    const char* error;
  } cases[] = {
      // Without privilege the capabilities are missing, with it the interface.
      {"af_xdp on no interface", {{"rx_backend", "af_xdp"}, {"interface", "nosuchif0"}},
       "itch: af_xdp: "},
      {"dpdk", {{"rx_backend", "dpdk"}},
       "itch: dpdk: built without DPDK (configure with -DQUOVIX_WITH_DPDK=ON)"},
      {"unknown interface", {{"interface", "nosuchif0"}},
       "line A (127.0.0.1:"},  // the rest names the step and ENODEV
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = nv_make(nv_table(c.extra));
    VenueRig rig;
    (void)rig.add("AAPL", 0, 10'000);
    const VenueOutcome<Nothing> r = v->load_reference_data(*rig.table);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(NasdaqVenueTest, OneLineIsCountedInTheStartUpLine) {
  NvLog log;
  NvRig r(nv_table());
  r.start();
  EXPECT_TRUE(log.contains("itch: 2 instruments from [[instruments]]; 1 lines on kernel backend"))
      << log.text();
  EXPECT_TRUE(log.contains("itch: joined 1 line(s); order_entry=none busy_poll=true "
                           "rerequest=none glimpse=none"))
      << log.text();
  r.venue->disconnect();
}

TEST(NasdaqVenueTest, SubscribeSkipsOtherVenuesAndRepeatsAndRefusesASecondBook) {
  NvRig r(nv_table());
  const uint32_t other = r.rig.add("IBM", 1, 10'000);
  ASSERT_TRUE(r.venue->load_reference_data(*r.rig.table).ok);
  r.rig.attach(*r.venue);
  const uint32_t ids[] = {r.aapl, other, r.aapl, r.msft};
  r.venue->subscribe(ids, 4);
  EXPECT_EQ(r.venue->subscribed(), (std::vector<uint32_t>{r.aapl, r.msft}));
  EXPECT_EQ(r.venue->read_status().books_subscribed, 2u);
  r.venue->subscribe(nullptr, 0);
  EXPECT_EQ(r.venue->read_status().books_subscribed, 2u);
}

// The wall clock the venue reads its exchange day from, moved by the test.
int64_t g_nv_wall = 0;
int64_t nv_wall() noexcept { return g_nv_wall; }

int64_t nv_utc(const char* text) { return parse_utc_timestamp_ns(text); }

// Connected at 20:00 New York on a DST switch (and on an ordinary day) and still running
// the next day: the tick takes the new date, so the next day's 09:30 open is dated right
// in the ITCH bridge, and the OUCH decoder is handed the same day; a message sent just
// before midnight and read after the turn keeps its own day.
TEST(NasdaqVenueTest, AVenueConnectedTheEveningBeforeDatesTheNextDaysOpenRight) {
  struct Case {
    const char* what;
    const char* connect;   // 20:00 New York
    const char* eve;       // 00:00 New York of the connect date
    const char* midnight;  // 00:00 New York of the next date
    const char* open;      // 09:30 New York of the next date
  };
  const Case cases[] = {
      {"spring forward, a 23-hour day", "2026-03-09T00:00:00Z", "2026-03-08T05:00:00Z",
       "2026-03-09T04:00:00Z", "2026-03-09T13:30:00Z"},
      {"fall back, a 25-hour day", "2026-11-02T01:00:00Z", "2026-11-01T04:00:00Z",
       "2026-11-02T05:00:00Z", "2026-11-02T14:30:00Z"},
      {"an ordinary summer day", "2026-07-02T00:00:00Z", "2026-07-01T04:00:00Z",
       "2026-07-02T04:00:00Z", "2026-07-02T13:30:00Z"},
  };
  constexpr uint64_t kOpenNs = 34'200'000'000'000;  // 09:30 in ns since midnight
  constexpr int64_t kMs = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t eve = nv_utc(c.eve);
    const int64_t midnight = nv_utc(c.midnight);
    g_nv_wall = nv_utc(c.connect);
    ConfigTextMap ouch{{"order_entry", "sim_ouch"},
                       {"ouch_url", "127.0.0.1:" + std::to_string(nv_free_port())}};
    NvRig r(nv_table(ouch));
    r.venue->set_wall_clock_for_test(&nv_wall);
    r.start();
    EXPECT_EQ(r.venue->exchange_day().today_ns, eve);
    EXPECT_EQ(r.venue->exchange_day().next_ns, midnight);
    itch::ItchL2Bridge& bridge = *r.venue->bridge_for_test();
    const auto read = [&](const it::Message& m, int64_t recv) {
      const std::string text = nv_text(m);
      bridge.apply_message(7, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           itch::ItchStamp{0, recv});
      return bridge.decoded() != nullptr ? bridge.decoded()->exchange_ns : -1;
    };
    const std::string dir = nv_text(it::stock_directory(1, 0, "AAPL"));
    bridge.apply_message(1, reinterpret_cast<const uint8_t*>(dir.data()), dir.size(),
                         itch::ItchStamp{});
    g_nv_wall = midnight + 10 * kMs;
    r.venue->tick(0);
    EXPECT_EQ(r.venue->exchange_day().today_ns, midnight);
    EXPECT_EQ(r.venue->exchange_day().previous_ns, eve);
    ASSERT_NE(r.venue->ouch_decoder(), nullptr);
    EXPECT_EQ(r.venue->ouch_decoder()->day().today_ns, midnight);
    // Sent a millisecond before midnight, read just after the turn.
    const uint64_t late = static_cast<uint64_t>(midnight - eve) - kMs;
    EXPECT_EQ(read(it::add_order(1, late, 201, 'B', 100, "AAPL", 1'000'000), midnight + 20 * kMs),
              midnight - kMs);
    g_nv_wall = nv_utc(c.open) + kMs;
    r.venue->tick(0);
    EXPECT_EQ(read(it::add_order(1, kOpenNs, 202, 'B', 100, "AAPL", 1'000'000), g_nv_wall),
              nv_utc(c.open));
    r.venue->disconnect();
  }
}

TEST(NasdaqVenueTest, ConnectBeforeAttachIsALogicErrorAndRepeatsChangeNothing) {
  NvRig r(nv_table());
  EXPECT_THROW(r.venue->connect(r.reactor), std::logic_error);
  r.start();
  EXPECT_TRUE(r.venue->connected());
  r.venue->connect(r.reactor);
  EXPECT_EQ(r.venue->feed_state(), FeedState::Snapshot);
  r.venue->disconnect();
  r.venue->disconnect();
  EXPECT_FALSE(r.venue->connected());
}

TEST(NasdaqVenueTest, TheKillSwitchReportsSuccessWithAndWithoutOrderEntry) {
  auto plain = nv_make(nv_table());
  EXPECT_TRUE(plain->cancel_all());
  auto orders = nv_make(nv_table({{"order_entry", "sim_ouch"}, {"ouch_url", "127.0.0.1:9"}}));
  EXPECT_TRUE(orders->cancel_all());
  EXPECT_TRUE(orders->cancel_all());
}

TEST(NasdaqVenueTest, AReconcileWhileTheOrderSessionIsDownIsAnsweredWithAnEmptyRound) {
  NvRig r(nv_table({{"order_entry", "sim_ouch"}, {"ouch_url", "127.0.0.1:9"}}));
  ASSERT_TRUE(r.venue->load_reference_data(*r.rig.table).ok);
  r.rig.attach(*r.venue);
  r.venue->request_reconcile();
  const std::vector<RigEvent> ev = r.ev();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type(), static_cast<uint8_t>(EventType::ReconcileDone));
  EXPECT_EQ(ev[1].type(), static_cast<uint8_t>(EventType::ReconcileDone));
}

// ---- the feed path ----

TEST(NasdaqVenueTest, AStreamFromSequenceOneGoesLiveAndPublishesOncePerDatagram) {
  NvLog log;
  NvRig r(nv_table());
  r.start();
  NvSender a(r.table.extra.at("line_a"));
  a.packet(1, {it::system_event(1, 'O'), it::stock_directory(1, 2, "AAPL"),
               it::stock_directory(2, 3, "MSFT")});
  ASSERT_TRUE(r.until([&] { return r.venue->feed_state() == FeedState::Live; }));
  EXPECT_TRUE(log.contains("itch: books live from sequence 1")) << log.text();
  std::vector<RigEvent> md = r.md();
  EXPECT_EQ(nv_count(md, static_cast<uint8_t>(EventType::BookSnapshot)), 2u);
  // Three adds on one book in one datagram: one update.
  a.packet(4, {it::add_order(1, 10, 101, 'B', 100, "AAPL", 1'000'000),
               it::add_order(1, 11, 102, 'B', 200, "AAPL", 999'900),
               it::add_order(1, 12, 103, 'S', 300, "AAPL", 1'000'100)});
  ASSERT_TRUE(r.until([&] { return r.venue->bridge()->counters().messages >= 6; }));
  md = r.md();
  EXPECT_EQ(nv_count(md, static_cast<uint8_t>(EventType::BookUpdate)), 1u);
  r.venue->tick(0);
  const VenueStatus s = r.venue->read_status();
  FeedStatus f;
  std::memcpy(&f, s.feed, sizeof f);
  EXPECT_EQ(f.feed_state, 3);
  EXPECT_EQ(f.packets, 2u);
  EXPECT_EQ(s.md_state, 2);
  r.venue->disconnect();
}

TEST(NasdaqVenueTest, WithoutASnapshotSourceTheFeedStopsInsteadOfShowingWrongBooks) {
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"starts at 2", "the stream did not start at sequence 1 and there is no glimpse_url"},
      {"live gap", "unrecoverable gap"},
      {"inconsistency", "L3 book inconsistency"},
      {"other session", "the MoldUDP64 session changed from NVSESS0001 to OTHERSESS1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NvLog log;
    NvRig r(nv_table());
    r.start();
    NvSender a(r.table.extra.at("line_a"));
    const std::string name = c.name;
    if (name == "starts at 2") {
      a.packet(2, {it::stock_directory(1, 2, "AAPL")});
    } else {
      a.packet(1, {it::stock_directory(1, 2, "AAPL")});
      ASSERT_TRUE(r.until([&] { return r.venue->feed_state() == FeedState::Live; }));
      if (name == "live gap") a.packet(5, {it::system_event(5, 'Q')});
      if (name == "inconsistency") a.packet(2, {it::order_delete(1, 6, 999)});
      if (name == "other session") {
        a.packet(2, {it::system_event(5, 'Q')}, "OTHERSESS1");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Two seconds of the other session only.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2100);
        while (std::chrono::steady_clock::now() < end &&
               r.venue->feed_state() != FeedState::Lost) {
          a.packet(3, {it::system_event(6, 'Q')}, "OTHERSESS1");
          (void)r.until([] { return true; });
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
    ASSERT_TRUE(r.until([&] { return r.venue->feed_state() == FeedState::Lost; })) << log.text();
    // The logger keeps 61 characters of a long text argument.
    EXPECT_TRUE(
        log.contains(std::string("itch: market data lost (") + std::string(c.reason).substr(0, 61)))
        << log.text();
    std::vector<RigEvent> ev = r.ev();
    EXPECT_EQ(nv_count(ev, static_cast<uint8_t>(EventType::Control)), 1u);
    EXPECT_TRUE(r.venue->halt_requested());
    // Stopped for good: nothing more is taken, and a second stop asks nothing more.
    r.venue->stop_feed("again");
    EXPECT_EQ(nv_count(r.ev(), static_cast<uint8_t>(EventType::Control)), 0u);
    r.venue->disconnect();
  }
}

TEST(NasdaqVenueTest, LineBCoversAPacketLineALost) {
  NvRig r(nv_table({{"line_b", "127.0.0.2:" + std::to_string(nv_free_port())}}));
  r.start();
  NvSender a(r.table.extra.at("line_a"));
  NvSender b(r.table.extra.at("line_b"));
  a.packet(1, {it::stock_directory(1, 2, "AAPL")});
  b.packet(1, {it::stock_directory(1, 2, "AAPL")});
  ASSERT_TRUE(r.until([&] { return r.venue->feed_state() == FeedState::Live; }));
  b.packet(2, {it::add_order(1, 10, 101, 'B', 100, "AAPL", 1'000'000)});  // A lost this one
  a.packet(3, {it::add_order(1, 11, 102, 'B', 100, "AAPL", 999'900)});
  b.packet(3, {it::add_order(1, 11, 102, 'B', 100, "AAPL", 999'900)});
  ASSERT_TRUE(r.until([&] { return r.venue->bridge()->counters().messages >= 3; }));
  EXPECT_EQ(r.venue->feed_state(), FeedState::Live);
  EXPECT_EQ(r.venue->feed()->counters().messages_lost, 0u);
  EXPECT_EQ(r.venue->bridge()->inconsistencies(), 0u);
  EXPECT_EQ(r.venue->feed()->lines()[1].duplicates, 2u);
  r.venue->disconnect();
}

}  // namespace
}  // namespace quovix::venues::nasdaq::venue_test
