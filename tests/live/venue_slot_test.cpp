// Venue slots without threads: the set-up table, ring sizes and subscriptions, the engine's
// wake of a slot, and the writers' hooks of single threading on a full ring.

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "live/venue_slot_test_support.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/live/engine_thread.hpp"
#include "quovix/live/side_threads.hpp"
#include "quovix/venues/paper_venue.hpp"

namespace quovix::live {
namespace {

using test::make_test_venue;
using test::test_registry;
using test::test_table;
using test::TestVenue;
using test::venue_script;

struct Configured {
  int rc = -1;
  std::string err;
  SlotList slots;
};

Configured configure(const std::vector<VenueConfig>& tables, bool source_binding = true,
                     bool dry_run = false, bool paper = false) {
  Config config;
  config.venues = tables;
  auto instruments = std::make_unique<InstrumentTable>();
  std::vector<venues::VenueKind> registry = test_registry(source_binding, true, paper);
  Configured out;
  ::testing::internal::CaptureStderr();
  out.rc = configure_venue_slot(config, venues::VenueOptions{}, *instruments, "quovix-live",
                                out.slots, dry_run, registry);
  out.err = ::testing::internal::GetCapturedStderr();
  return out;
}

struct TableCase {
  const char* what;
  void (*edit)(VenueConfig&);
  bool source_binding;
  int rc;
  const char* err;  // the whole standard error
};

TEST(VenueSlotConfigure, Table) {
  venue_script() = {};
  const TableCase cases[] = {
      {"both source settings, before the kind is looked up",
       [](VenueConfig& v) {
         v.kind = "nosuch";
         v.source_ip = "127.0.0.1";
         v.source_interface = "lo";
       },
       true, 3, "quovix-live: venues.a: source_ip and source_interface are exclusive: name one\n"},
      {"a loopback network address", [](VenueConfig& v) { v.source_ip = "127.0.0.2"; }, true, 0,
       ""},
      {"a 16-character interface", [](VenueConfig& v) { v.source_interface = "abcdefghijklmnop"; },
       true, 3,
       "quovix-live: venues.a: source_interface 'abcdefghijklmnop' is longer than an interface "
       "name can be\n"},
      {"an alias with an unknown key",
       [](VenueConfig& v) {
         v.kind = "tv";
         v.extra["colour"] = "red";
         v.extra_lines["colour"] = 7;
       },
       true, 3,
       "quovix-live: unknown key 'venues.a.colour' (the testvenue connector does not have it) "
       "(line 7:1)\n"},
      {"an unbuilt kind", [](VenueConfig& v) { v.kind = "lighter"; }, true, 3,
       "quovix-live: venue 'a': kind 'lighter' is not built yet\n"},
      {"an integer with a plus sign", [](VenueConfig& v) { v.extra["depth"] = "+5"; }, true, 0, ""},
      {"an integer that is a sign alone", [](VenueConfig& v) { v.extra["depth"] = "-"; }, true, 3,
       "quovix-live: 'venues.a.depth' has the wrong type (expected integer)\n"},
      {"a missing required key", [](VenueConfig& v) { v.extra.erase("token"); }, true, 3,
       "quovix-live: missing required key 'venues.a.token'\n"},
      {"a source address on a kind that cannot bind one",
       [](VenueConfig& v) { v.source_ip = "127.0.0.1"; }, false, 3,
       "quovix-live: venues.a: connector 'testvenue' cannot bind its connections to a source "
       "address\n"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    VenueConfig v = test_table("a");
    c.edit(v);
    Configured r = configure({v}, c.source_binding);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.slots.size(), c.rc == 0 ? 1u : 0u);
  }
  EXPECT_EQ(TestVenue::live_count().load(), 0);
}

TEST(VenueSlotConfigure, UnknownKindListsTheRegistry) {
  VenueConfig v = test_table("a", "nosuch");
  Configured r = configure({v});
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.err.rfind("quovix-live: venue 'a': unsupported kind 'nosuch' (registered: "
                        "testvenue, tv, binance_spot, binance, sim, binance_usdm, bybit",
                        0),
            0u)
      << r.err;
}

TEST(VenueSlotConfigure, ReferenceDataFailureDestroysTheSlot) {
  struct Case {
    bool refused;
    int rc;
  };
  for (const Case c : {Case{false, 4}, Case{true, 3}}) {
    venue_script() = {};
    venue_script().load_error = "testvenue: exchangeInfo answered 503";
    venue_script().refused = c.refused;
    venue_script().load_fails_for = "b";
    // The first venue is built before the second fails: it stays in the list, the failing
    // one is destroyed.
    Configured r = configure({test_table("a"), test_table("b"), test_table("c")});
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.err, "quovix-live: testvenue: exchangeInfo answered 503\n");
    ASSERT_EQ(r.slots.size(), 1u);
    EXPECT_EQ(r.slots[0]->venue->name(), "a");
    EXPECT_EQ(TestVenue::live_count().load(), 1);
    r.slots.clear();
    EXPECT_EQ(TestVenue::live_count().load(), 0);
  }
  venue_script() = {};
}

TEST(VenueSlotConfigure, DryRunWrapsInThePaperVenue) {
  venue_script() = {};
  VenueConfig pub = test_table("p");
  pub.public_only = true;
  struct Case {
    bool dry_run, paper_kind, wrapped;
  };
  for (const Case c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    Configured r = configure({test_table("a"), pub}, true, c.dry_run, c.paper_kind);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.slots.size(), 2u);
    EXPECT_EQ(r.slots[0]->paper != nullptr, c.wrapped);
    if (c.wrapped) {
      EXPECT_EQ(static_cast<venues::Venue*>(r.slots[0]->paper), r.slots[0]->venue.get());
    }
    EXPECT_EQ(r.slots[1]->paper, nullptr);  // public_only is never wrapped
    EXPECT_NE(dynamic_cast<TestVenue*>(r.slots[1]->venue.get()), nullptr);
  }
}

class SlotRings : public ::testing::Test {
 protected:
  void SetUp() override {
    venue_script() = {};
    instruments = std::make_unique<InstrumentTable>();
    const uint8_t venues_of[] = {0, 1, 0, 2};
    for (uint32_t i = 0; i < 4; ++i) {
      instruments->instruments[i].id = i;
      instruments->instruments[i].venue = venues_of[i];
    }
    instruments->count = 4;
  }
  std::unique_ptr<VenueSlot> slot_for(uint8_t index) {
    auto slot = std::make_unique<VenueSlot>();
    slot->venue = make_test_venue(VenueId{index}, config.venues[index], {});
    make_slot_rings(*slot, index, config, false, nullptr, *instruments, nullptr);
    return slot;
  }
  Config config;
  std::unique_ptr<InstrumentTable> instruments;
};

TEST_F(SlotRings, CapacitiesAreRaisedAndRounded) {
  EXPECT_EQ(slot_ring_capacity(64), 65536u);
  EXPECT_EQ(slot_ring_capacity(65536), 65536u);
  EXPECT_EQ(slot_ring_capacity(65537), 131072u);
  config.venues = {test_table("a")};
  config.engine.md_ring_bytes = 1000;
  config.engine.order_ring_bytes = 100000;
  auto slot = slot_for(0);
  EXPECT_EQ(slot->md_ring->capacity(), 65536u);
  EXPECT_EQ(slot->order_event_ring->capacity(), 131072u);
  EXPECT_EQ(slot->order_ring->capacity(), 131072u);
  EXPECT_EQ(slot->order_event_writer.spin_count, 1'000'000u);
  EXPECT_EQ(slot->md_writer.spin_on_full, 0);
  EXPECT_EQ(test::test_venue(*slot).md(), &slot->md_writer);
}

TEST_F(SlotRings, PoolMemberSubscribesItsPrimarysInstruments) {
  config.venues = {test_table("a"), test_table("b"), test_table("c"), test_table("d")};
  config.venues[1].pool_of = "a";
  struct Case {
    uint8_t index;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {{0, {0, 2}}, {1, {0, 2}}, {2, {3}}, {3, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.index});
    auto slot = slot_for(c.index);
    EXPECT_EQ(test::test_venue(*slot).subscribed, c.ids);
    EXPECT_EQ(test::test_venue(*slot).subscribe_calls, 1);
  }
}

TEST_F(SlotRings, OrderEventOverflowIsCounted) {
  config.venues = {test_table("a")};
  config.engine.order_ring_bytes = 1;
  auto slot = slot_for(0);
  slot->order_event_writer.spin_count = 10;  // the full policy, shortened
  int pushed = 0;
  while (TestVenue::push_event(slot->order_event_writer, 5)) ++pushed;
  EXPECT_EQ(pushed, 512);
  EXPECT_EQ(slot->order_event_overflows.load(), 1u);
  EXPECT_FALSE(TestVenue::push_event(slot->order_event_writer, 5));
  EXPECT_EQ(slot->order_event_overflows.load(), 2u);
}

TEST_F(SlotRings, WakeSetsTheFlagAndWritesTheEventfdOnlyForASleeper) {
  config.venues = {test_table("a"), test_table("b")};
  SlotList slots;
  slots.push_back(slot_for(0));
  slots.push_back(slot_for(1));
  VenueSlot& s = *slots[0];

  wake_venue_slot(&slots, 2);
  wake_venue_slot(&slots, 255);
  EXPECT_EQ(s.drain.load(), 0);
  EXPECT_EQ(slots[1]->drain.load(), 0);
  EXPECT_EQ(s.reactor->poll(0), 0);

  wake_venue_slot(&slots, 0);  // awake: flag only
  EXPECT_EQ(s.drain.load(), 1);
  EXPECT_EQ(s.reactor->poll(0), 0);

  s.drain.store(0);
  s.sleeping.store(1);
  wake_venue_slot(&slots, 0);
  EXPECT_EQ(s.drain.load(), 1);
  EXPECT_EQ(s.sleeping.load(), 0u);
  EXPECT_EQ(s.reactor->poll(0), 1);  // the eventfd
  EXPECT_EQ(s.reactor->poll(0), 0);  // and it was read back

  s.drain.store(0);
  s.busy = 1;
  s.sleeping.store(1);
  wake_venue_slot(&slots, 0);
  EXPECT_EQ(s.drain.load(), 1);
  EXPECT_EQ(s.sleeping.load(), 1u);  // busy threads never sleep: the word is left alone
  EXPECT_EQ(s.reactor->poll(0), 0);
}

TEST_F(SlotRings, DrainAfterEventTakesTheFlag) {
  config.venues = {test_table("a")};
  auto slot = slot_for(0);
  drain_after_event(slot.get());
  EXPECT_EQ(test::test_venue(*slot).drain_calls.load(), 0u);
  slot->drain.store(1);
  drain_after_event(slot.get());
  EXPECT_EQ(slot->drain.load(), 0);
  EXPECT_EQ(test::test_venue(*slot).drain_calls.load(), 1u);
}

TEST(NetPlacement, FromNetCpus) {
  struct Case {
    std::vector<int32_t> net_cpus;
    int32_t engine_cpu;
    std::size_t index;
    std::size_t slots;
    int cpu;
    bool shared;
  };
  const Case cases[] = {
      {{}, -1, 0, 1, -1, false},   // no list: unpinned
      {{2}, -1, 1, 2, -1, false},  // a shorter list leaves the rest unpinned, not shared
      {{2, 3}, 3, 1, 2, 3, true},  // the engine's CPU
      {{2, 3}, 3, 0, 2, 2, false},     {{4, 5, 4}, -1, 2, 3, 4, true},  // another slot's CPU
      {{4, 5, 4}, -1, 0, 2, 4, false},  // the third entry is no slot when there are two
      {{-1, -1}, -1, 1, 2, -1, false},  // -1 is never shared
  };
  for (const Case& c : cases) {
    Config config;
    config.engine.net_cpus = c.net_cpus;
    config.engine.cpu = c.engine_cpu;
    config.engine.net_spin_dedicated = true;
    const NetPlacement p = net_thread_placement(config, c.index, c.slots);
    EXPECT_EQ(p.cpu, c.cpu) << c.index;
    EXPECT_EQ(p.shared_cpu, c.shared) << c.index;
    EXPECT_TRUE(p.spin_dedicated);
  }
}

// Single threading: a full order-event ring drains the engine once and retries once.
TEST_F(SlotRings, InlineFullOrderEventRingDrainsOnceThenRetries) {
  config.venues = {test_table("a")};
  config.engine.order_ring_bytes = 1;
  auto slot = slot_for(0);
  test::FakeRunner runner;
  runner.rings = {slot->md_ring.get(), slot->order_event_ring.get()};
  LiveTransport transport;
  Inline state;
  wire_inline(state, *slot, runner, transport);

  // An md commit drives the engine only while the inline loop runs.
  ASSERT_TRUE(TestVenue::push_event(slot->md_writer, 3));
  EXPECT_EQ(runner.drains.load(), 0u);
  state.draining.store(1);
  ASSERT_TRUE(TestVenue::push_event(slot->md_writer, 3));
  EXPECT_EQ(runner.drains.load(), 1u);
  EXPECT_EQ(slot->md_ring->front(), nullptr);
  EXPECT_EQ(state.drained, 2);

  // Order events do not drain on commit.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(TestVenue::push_event(slot->order_event_writer, 5));
  EXPECT_EQ(runner.drains.load(), 1u);
  ASSERT_TRUE(TestVenue::push_event(slot->order_event_writer, 5));  // full: drain, retry
  EXPECT_EQ(runner.drains.load(), 2u);
  EXPECT_EQ(slot->order_event_overflows.load(), 0u);
  EXPECT_EQ(slot->order_event_writer.fulls.load(), 0u);

  // Outside the loop the drain does nothing: one retry, then the overflow is counted
  // without the million spins of split threading.
  state.draining.store(0);
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(TestVenue::push_event(slot->order_event_writer, 5));
  EXPECT_FALSE(TestVenue::push_event(slot->order_event_writer, 5));
  EXPECT_EQ(runner.drains.load(), 2u);
  EXPECT_EQ(slot->order_event_overflows.load(), 1u);
}

}  // namespace
}  // namespace quovix::live
