// The Deribit venue's lifecycle on a reactor it is not pumped on: what connect builds and
// arms (once), what disconnect takes down (once) and publishes, the raw capture, the tick,
// the status figures, the account side not answering yet, and what an error class does to
// the venue.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/log_capture.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::deribit {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr int64_t kDvtNow = 7'000'000'000'000;

// One event off a ring.
struct DvtEvent {
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes[4]; }
  template <class T>
  T at(std::size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offsetof(RejectEvent, text),
                       bytes[offsetof(RejectEvent, text_len)]);
  }
};

std::vector<DvtEvent> dvt_drain(MsgRing& ring) {
  std::vector<DvtEvent> out;
  while (const uint8_t* e = ring.front()) {
    uint32_t len;
    std::memcpy(&len, e, sizeof len);
    out.push_back(DvtEvent{std::vector<uint8_t>(e, e + len)});
    ring.pop();
  }
  return out;
}

class DvtTempDir {
 public:
  DvtTempDir() {
    std::string tmpl = ::testing::TempDir() + "qv_drb_venue_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~DvtTempDir() {
    for (const char* role : {"md", "private"}) ::unlink(file(role).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& role) const { return path_ + "/drb-" + role + ".jsonl"; }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

class DeribitVenueTest : public ::testing::Test {
 protected:
  DeribitVenueTest()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 20)),
        ev_ring(make_msg_ring(1 << 16)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    for (const char* s : {"BTC-PERPETUAL", "ETH-PERPETUAL"}) {
      const uint32_t id = table->count++;
      Instrument& in = table->instruments[id];
      in.id = id;
      in.venue = 0;
      in.tick = 50'000'000;
      in.symbol_len = static_cast<uint8_t>(std::strlen(s));
      std::memcpy(in.symbol, s, in.symbol_len);
      (void)symbols.insert(0, id, s);
    }
    drain_log();
  }
  ~DeribitVenueTest() override {
    venue.reset();
    drain_log();
  }

  // A dry run on loopback ports nothing answers: the reactor is never pumped.
  static DeribitVenueConfig config() {
    DeribitVenueConfig c;
    c.name = "drb";
    c.dry_run = true;
    c.ws_url = "ws://127.0.0.1:1/ws/api/v2";
    c.rest_url = "http://127.0.0.1:1";
    return c;
  }

  void make(DeribitVenueConfig c = config(), bool attach = true) {
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test({}, [this] { return now; });
    if (!attach) return;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    drain_log();
  }

  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<DeribitVenue> venue;
  int64_t now = kDvtNow;
};

TEST_F(DeribitVenueTest, ConnectBeforeAttachThrowsAndChangesNothing) {
  make(config(), /*attach=*/false);
  try {
    venue->connect(reactor);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "DeribitVenue::connect before attach");
  }
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_FALSE(venue->has_rest_channel());
  EXPECT_FALSE(venue->md_channel().exists);
}

TEST_F(DeribitVenueTest, ConnectTwiceOpensOnceDisconnectTwiceStopsOnce) {
  make();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    venue->connect(reactor);
    ASSERT_TRUE(venue->connected());
    const uint64_t timer = venue->tick_timer();
    EXPECT_NE(timer, 0u);
    EXPECT_TRUE(venue->has_rest_channel());
    EXPECT_EQ(venue->rest_channel()->max_queue(), 32u + 4u * 2u);
    const DeribitVenue::ChannelView md = venue->md_channel();
    EXPECT_TRUE(md.exists);
    EXPECT_FALSE(md.tls);
    EXPECT_EQ(md.url, "ws://127.0.0.1:1/ws/api/v2");
    EXPECT_NE(md.state, 0);  // started

    venue->connect(reactor);  // nothing more
    EXPECT_EQ(venue->tick_timer(), timer);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "drb: connecting (dry_run=true, private=false)"), 1u) << log;

    venue->disconnect();
    EXPECT_FALSE(venue->connected());
    EXPECT_EQ(venue->tick_timer(), 0u);
    EXPECT_FALSE(venue->has_rest_channel());
    EXPECT_EQ(venue->md_channel().state, 0);
    // The second disconnect returns at once: what is staged now is not published.
    venue->status_counts().orders = 77;
    venue->disconnect();
    EXPECT_EQ(venue->read_status().orders, 0);
    venue->status_counts().orders = 0;
  }
  // Destroyed while connected: the armed timer goes with it.
  venue->connect(reactor);
  ASSERT_NE(venue->tick_timer(), 0u);
  venue.reset();
  reactor.poll(0);
}

TEST_F(DeribitVenueTest, WithKeysTheDriverIsEnabledAndThePrivateChannelOpens) {
  DvtTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  DeribitVenueConfig c = config();
  c.dry_run = false;
  c.api_key = "client-id";
  c.api_secret = "client-secret";
  c.record_raw = dir.path();
  c.rest_url.clear();
  make(std::move(c));
  venue->connect(reactor);
  EXPECT_EQ(count_of(drain_log(), "drb: connecting (dry_run=false, private=true)"), 1u);
  EXPECT_TRUE(venue->reconcile_driver().enabled());
  EXPECT_FALSE(venue->has_rest_channel());  // no rest_url
  EXPECT_TRUE(DvtTempDir::exists(dir.file("md")));
  EXPECT_TRUE(DvtTempDir::exists(dir.file("private")));
  venue->disconnect();
  EXPECT_FALSE(venue->reconcile_driver().enabled());
  ::unlink(dir.file("private").c_str());

  // A dry run with keys never enables it.
  DeribitVenueConfig dry = config();
  dry.api_key = "client-id";
  dry.api_secret = "client-secret";
  make(std::move(dry));
  venue->connect(reactor);
  EXPECT_FALSE(venue->reconcile_driver().enabled());
  EXPECT_FALSE(DvtTempDir::exists(dir.file("private")));
}

TEST_F(DeribitVenueTest, AChannelThatCannotBeBuiltLeavesTheVenueAsItWas) {
  DeribitVenueConfig c = config();
  c.rest_url = "https://127.0.0.1:1";
  c.ca_file = "/nonexistent/drb-ca.pem";
  make(std::move(c));
  EXPECT_ANY_THROW(venue->connect(reactor));
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_FALSE(venue->has_rest_channel());
  EXPECT_FALSE(venue->md_channel().exists);
  // disconnect has nothing to do, so it publishes nothing.
  venue->status_counts().orders = 5;
  venue->disconnect();
  EXPECT_EQ(venue->read_status().orders, 0);
}

TEST_F(DeribitVenueTest, TheTickRunsOnlyWhileConnectedAndPublishes) {
  make();
  venue->set_clock_offset_ms(-42);
  venue->tick(now);
  EXPECT_EQ(venue->read_status().clock_offset_ms, 0);  // not connected: nothing ran
  venue->connect(reactor);
  const uint64_t timer = venue->tick_timer();
  venue->tick(now);
  EXPECT_EQ(venue->read_status().clock_offset_ms, -42);
  EXPECT_EQ(venue->tick_timer(), timer);  // still the one pending timer
}

TEST_F(DeribitVenueTest, StatusCarriesTheOrderTableAndTheBooks) {
  make();
  for (uint64_t id : {11u, 12u, 13u}) {
    OrderShadow s;
    s.key = id;
    s.label_id = id;
    s.mark_sequence = id * 10;
    ASSERT_NE(venue->order_table().insert(s), nullptr);
  }
  venue->publish_status();
  VenueStatus st = venue->read_status();
  EXPECT_EQ(st.shadows, 3);
  EXPECT_EQ(st.books_synced, 0u);
  EXPECT_EQ(st.refused, 0);
  EXPECT_EQ(st.swept, 0);

  std::vector<ShadowRef> shadows;
  venue->list_shadows(shadows);
  ASSERT_EQ(shadows.size(), 3u);
  uint64_t ids = 0;
  for (const ShadowRef& r : shadows) {
    EXPECT_EQ(r.sequence, r.client_order_id * 10);
    ids += r.client_order_id;
  }
  EXPECT_EQ(ids, 36u);
  venue->drop_shadow(12);
  venue->drop_shadow(99);  // unknown: nothing
  shadows.clear();
  venue->list_shadows(shadows);
  ASSERT_EQ(shadows.size(), 2u);
  EXPECT_NE(shadows[0].client_order_id, 12u);
  EXPECT_NE(shadows[1].client_order_id, 12u);

  // A book snapshot on the live channel syncs its book; a disconnect publishes it gone.
  venue->connect(reactor);
  for (const uint8_t s : {1, 2, 4, 5, 6}) venue->on_md_state(s);
  venue->on_md_open();
  venue->on_md_state(7);
  std::string frame =
      R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"book.BTC-PERPETUAL.100ms",)"
      R"("data":{"type":"snapshot","timestamp":1700000000000,"instrument_name":"BTC-PERPETUAL",)"
      R"("change_id":100,"bids":[["new",50000.0,10.0]],"asks":[["new",50000.5,5.0]]}}})";
  const std::size_t len = frame.size();
  frame.append(64, '\0');
  venue->on_md_text(std::string_view(frame.data(), len), now);
  venue->publish_status();
  st = venue->read_status();
  EXPECT_EQ(st.books_synced, 1u);
  EXPECT_EQ(st.md_msgs, 1);
  EXPECT_EQ(st.md_state, 2);
  ASSERT_TRUE(venue->connected());
  venue->disconnect();
  st = venue->read_status();
  EXPECT_EQ(st.books_synced, 0u);
  EXPECT_EQ(st.md_state, 0);
  EXPECT_EQ(st.shadows, 2);
}

TEST_F(DeribitVenueTest, ADryRunsAccountSideAsksNothing) {
  make();
  venue->request_reconcile();
  EXPECT_TRUE(venue->cancel_all());  // nothing of a dry run rests at the venue
  EXPECT_FALSE(venue->fetch_snapshot(1));
  EXPECT_FALSE(venue->fetch_balances(1));
  EXPECT_FALSE(venue->audit_fills());
  EXPECT_TRUE(dvt_drain(*ev_ring).empty());
  EXPECT_EQ(venue->order_table().count(), 0u);
}

TEST_F(DeribitVenueTest, ErrorClassesActOnTheVenue) {
  DeribitVenueConfig c = config();
  c.matching_engine_burst = 3;
  c.matching_engine_rate = 1;
  make(std::move(c));
  OrderTokenBucket& bucket = venue->token_bucket();
  ASSERT_EQ(bucket.tokens, 3000);

  // Busy and rate-limited empty the bucket: the next request waits a whole refill.
  venue->apply_error_class(ErrorClass::busy, 10019, "matching_engine_queue_full");
  EXPECT_EQ(bucket.tokens, 0);
  EXPECT_EQ(bucket.last, now);
  EXPECT_EQ(venue->rate_limited(), 0u);
  EXPECT_EQ(drain_log(), "");
  bucket.tokens = 2500;
  now += 1'000'000;
  venue->apply_error_class(ErrorClass::rate_limited, 10028, "too_many_requests");
  EXPECT_EQ(bucket.tokens, 0);
  EXPECT_EQ(venue->rate_limited(), 1u);
  std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: rate limited (10028 too_many_requests)"), 1u) << log;

  venue->apply_error_class(ErrorClass::instrument_rule, 10012, "instrument_not_open");
  log = drain_log();
  EXPECT_EQ(count_of(log, "ERROR"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: venue rejected an instrument rule (10012 instrument_not_open); "
                          "check the instrument"),
            1u)
      << log;

  // Class 4 asks a round of the driver; class 0 does nothing. The driver's hooks cannot
  // answer yet, so the round it starts fails into a retry: enough to see it was asked.
  ReconcileDriver& driver = venue->reconcile_driver();
  driver.set_enabled(true);
  venue->apply_error_class(ErrorClass::none, 10010, "order_not_found");
  EXPECT_EQ(driver.round(), 0u);
  EXPECT_EQ(driver.retry_at(), 0);
  venue->apply_error_class(ErrorClass::order_state, 10004, "order_not_found");
  EXPECT_TRUE(driver.round() != 0 || driver.retry_at() != 0);
  driver.set_enabled(false);
  drain_log();
  ASSERT_TRUE(dvt_drain(*ev_ring).empty());

  // Fatal: order entry stops, and the engine is asked once to kill the venue.
  EXPECT_FALSE(venue->venue_fatal());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    venue->apply_error_class(ErrorClass::fatal, 13004, "invalid_credentials");
    EXPECT_TRUE(venue->venue_fatal());
    log = drain_log();
    EXPECT_EQ(count_of(log, "drb: fatal venue error (13004 invalid_credentials); order entry "
                            "disabled"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "drb: asking the engine to kill this venue (VenueFatal)"),
              i == 0 ? 1u : 0u)
        << log;
    const std::vector<DvtEvent> events = dvt_drain(*ev_ring);
    ASSERT_EQ(events.size(), i == 0 ? 1u : 0u);
    if (i == 0) {
      EXPECT_EQ(events[0].type(), static_cast<uint8_t>(EventType::Control));
    }
  }
}

}  // namespace
}  // namespace quovix::venues::deribit
