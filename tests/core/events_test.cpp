#include "quovix/core/events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

struct Offset {
  const char* field;
  std::size_t actual;
  std::size_t documented;
};

// The documented numbers are the layout tables' numbers, typed in by hand.
TEST(EventLayout, FieldsSitAtTheDocumentedOffsets) {
  const Offset cases[] = {
      {"header.length", offsetof(EventHeader, length), 0},
      {"header.type", offsetof(EventHeader, type), 4},
      {"header.version", offsetof(EventHeader, version), 5},
      {"header.venue", offsetof(EventHeader, venue), 6},
      {"header.flags", offsetof(EventHeader, flags), 7},
      {"header.instrument", offsetof(EventHeader, instrument), 8},
      {"sizeof header", sizeof(EventHeader), 12},
      {"event.wall_ns", offsetof(Event, wall_ns), 40},
      {"event.tsc", offsetof(Event, tsc), 48},
      {"event.word", offsetof(Event, word), 56},
      {"event.payload", offsetof(Event, payload), 64},
      {"sizeof event", sizeof(Event), 128},
      {"link.state", offsetof(LinkStateEvent, state), 64},
      {"link.class", offsetof(LinkStateEvent, link_class), 65},
      {"sizeof link", sizeof(LinkStateEvent), 128},
      {"reject.client_order_id", offsetof(RejectEvent, client_order_id), 64},
      {"reject.reason", offsetof(RejectEvent, reason), 72},
      {"reject.flags", offsetof(RejectEvent, flags), 73},
      {"reject.text", offsetof(RejectEvent, text), 80},
      {"reject.text_len", offsetof(RejectEvent, text_len), 120},
      {"sizeof reject", sizeof(RejectEvent), 128},
      {"ring file version", offsetof(SharedRingHeader, version), 8},
      {"ring file capacity", offsetof(SharedRingHeader, capacity), 16},
      {"ring file head", offsetof(SharedRingHeader, head), 128},
      {"ring file tail", offsetof(SharedRingHeader, tail), 256},
      {"ring file header page", sizeof(SharedRingHeader), 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.documented) << c.field;
}

TEST(EventType, ValuesAreTheJournaledNumbers) {
  struct Value {
    EventType type;
    int number;
  } cases[] = {
      {EventType::Padding, 0},         {EventType::BookUpdate, 1},
      {EventType::BookSnapshot, 2},    {EventType::TopOfBook, 3},
      {EventType::Trade, 4},           {EventType::OrderAck, 5},
      {EventType::OrderReject, 6},     {EventType::OrderCanceled, 7},
      {EventType::CancelReject, 8},    {EventType::Fill, 9},
      {EventType::OrderStatus, 10},    {EventType::PositionReport, 11},
      {EventType::TimerFired, 12},     {EventType::Control, 13},
      {EventType::LinkState, 14},      {EventType::ReconcileDone, 15},
      {EventType::LatencySummary, 16}, {EventType::NewOrder, 17},
      {EventType::CancelOrder, 18},    {EventType::ReplaceOrder, 19},
      {EventType::L3Add, 20},          {EventType::L3Execute, 21},
      {EventType::L3Delete, 22},       {EventType::L3Replace, 23},
      {EventType::Ticker, 24},         {EventType::SessionMarker, 25},
      {EventType::ParamUpdate, 26},    {EventType::Funding, 27},
      {EventType::BalanceReport, 28},  {EventType::MarkPrice, 29},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(c.type), c.number);
}

TEST(LinkState, NamesAndConnectionStateTable) {
  struct Name {
    int value;
    const char* name;
  } names[] = {{0, "Disconnected"}, {1, "Connecting"}, {2, "Live"}, {3, "Stale"},
               {4, "Resyncing"},    {5, "Dead"},       {6, "?"},    {255, "?"}};
  for (const auto& n : names) {
    EXPECT_EQ(to_string(static_cast<LinkState>(n.value)), n.name) << n.value;
  }
  // Connection states 0 Idle .. 10 Backoff.
  const LinkState expected[] = {
      LinkState::Disconnected, LinkState::Connecting,  LinkState::Connecting,
      LinkState::Connecting,   LinkState::Connecting,  LinkState::Connecting,
      LinkState::Connecting,   LinkState::Live,        LinkState::Stale,
      LinkState::Disconnected, LinkState::Disconnected};
  for (uint8_t s = 0; s <= 10; ++s) {
    EXPECT_EQ(link_state_of_connection(s), expected[s]) << int(s);
  }
  EXPECT_EQ(link_state_of_connection(200), LinkState::Disconnected);
}

class Producers : public ::testing::Test {
 protected:
  void SetUp() override { w.ring = &ring; }

  // The one event on the ring, as bytes.
  std::vector<uint8_t> take() {
    const uint8_t* m = ring.front();
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    std::vector<uint8_t> out(m, m + 128);
    ring.pop();
    EXPECT_EQ(ring.front(), nullptr);
    return out;
  }
  static uint64_t u64(const std::vector<uint8_t>& b, std::size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  static uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  // Every byte outside [from, to) ranges listed must be zero.
  static void expect_zero_except(const std::vector<uint8_t>& b,
                                 std::initializer_list<std::pair<int, int>> used) {
    for (int i = 0; i < 128; ++i) {
      bool in = false;
      for (auto [from, to] : used) in = in || (i >= from && i < to);
      if (!in) {
        EXPECT_EQ(b[i], 0) << "byte " << i;
      }
    }
  }

  MsgRing ring{1024};
  RingWriter w;
};

TEST_F(Producers, LinkStateEventsCarryTheWholeVenueAndNoCounter) {
  struct Case {
    const char* name;
    bool for_class;
    LinkClass cls;
    LinkState state;
    uint8_t venue;
  } cases[] = {
      {"market data", false, LinkClass::MarketData, LinkState::Live, 3},
      {"private", true, LinkClass::Private, LinkState::Stale, 0},
      {"market data, explicit", true, LinkClass::MarketData, LinkState::Dead, 7},
      {"resyncing", false, LinkClass::MarketData, LinkState::Resyncing, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = wall_clock_ns();
    const bool ok = c.for_class ? publish_link_state_for(w, VenueId(c.venue), c.cls, c.state)
                                : publish_link_state(w, VenueId(c.venue), c.state);
    const int64_t after = wall_clock_ns();
    ASSERT_TRUE(ok);
    const auto b = take();
    ASSERT_EQ(b.size(), 128u);
    EXPECT_EQ(u32(b, 0), 128u);
    EXPECT_EQ(b[4], 14);
    EXPECT_EQ(b[5], 1);
    EXPECT_EQ(b[6], c.venue);
    EXPECT_EQ(b[7], 0);
    EXPECT_EQ(u32(b, 8), 4294967295u);
    const auto wall = static_cast<int64_t>(u64(b, 40));
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    EXPECT_EQ(u64(b, 48), 0u);
    EXPECT_EQ(b[64], static_cast<uint8_t>(c.state));
    EXPECT_EQ(b[65], static_cast<uint8_t>(c.cls));
    expect_zero_except(b, {{0, 12}, {40, 48}, {64, 66}});
  }
  EXPECT_EQ(w.commits.load(), 4u);
}

TEST_F(Producers, RejectEventsCarryIdReasonAndTextCutTo40) {
  const std::string t45 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";
  enum Kind { Reject, RejectText, Failure };
  struct Case {
    const char* name;
    Kind kind;
    RejectReason reason;  // given (ignored for RejectText)
    std::string text;
    int type;
    int reason_byte;
    std::string stored;
  } cases[] = {
      {"order reject", Reject, RejectReason::PostOnlyWouldCross, "would cross", 6, 65,
       "would cross"},
      {"queue full", RejectText, RejectReason::None, "rest queue full", 6, 36, "rest queue full"},
      {"cancel refused", Failure, RejectReason::VenueUnknownOrder, "no order channel", 8, 68,
       "no order channel"},
      {"45 characters keep their first 40", Reject, RejectReason::VenueReject, t45, 6, 64,
       t45.substr(0, 40)},
      {"exactly 40", Failure, RejectReason::VenueReject, t45.substr(0, 40), 8, 64,
       t45.substr(0, 40)},
      {"empty text", Reject, RejectReason::RateLimit, "", 6, 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VenueId venue(2);
    const InstrumentId inst(77);
    const ClientOrderId id(0x0123456789ABCDEFull);
    const uint64_t tsc_before = TscClock::tsc_source();
    const int64_t before = wall_clock_ns();
    bool ok = false;
    switch (c.kind) {
      case Reject:
        ok = publish_order_reject(w, venue, inst, id, c.reason, c.text);
        break;
      case RejectText:
        ok = publish_order_reject_text(w, venue, inst, id, c.text);
        break;
      case Failure:
        ok = publish_order_failure(w, venue, inst, id, c.reason, c.text);
        break;
    }
    const int64_t after = wall_clock_ns();
    const uint64_t tsc_after = TscClock::tsc_source();
    ASSERT_TRUE(ok);
    const auto b = take();
    ASSERT_EQ(b.size(), 128u);
    EXPECT_EQ(u32(b, 0), 128u);
    EXPECT_EQ(b[4], c.type);
    EXPECT_EQ(b[5], 1);
    EXPECT_EQ(b[6], 2);
    EXPECT_EQ(b[7], 0);
    EXPECT_EQ(u32(b, 8), 77u);
    EXPECT_GE(static_cast<int64_t>(u64(b, 40)), before);
    EXPECT_LE(static_cast<int64_t>(u64(b, 40)), after);
    EXPECT_GE(u64(b, 48), tsc_before);
    EXPECT_LE(u64(b, 48), tsc_after);
    EXPECT_EQ(u64(b, 64), 0x0123456789ABCDEFull);
    EXPECT_EQ(b[72], c.reason_byte);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 80), c.stored.size()), c.stored);
    EXPECT_EQ(b[120], c.stored.size());
    expect_zero_except(b,
                       {{0, 12}, {40, 56}, {64, 73}, {80, 80 + int(c.stored.size())}, {120, 121}});
  }
}

TEST_F(Producers, FullRingChangesNoByteAndCountsOneFull) {
  MsgRing small(128);
  RingWriter sw;
  sw.ring = &small;
  ASSERT_TRUE(publish_link_state(sw, VenueId(1), LinkState::Live));
  const std::vector<uint8_t> before(small.data(), small.data() + 128);
  const uint64_t head = small.head();
  struct Call {
    const char* name;
    bool (*publish)(RingWriter&);
  } calls[] = {
      {"link state",
       [](RingWriter& x) { return publish_link_state(x, VenueId(1), LinkState::Dead); }},
      {"reject",
       [](RingWriter& x) {
         return publish_order_reject(x, VenueId(1), InstrumentId(0), ClientOrderId(5),
                                     RejectReason::VenueReject, "x");
       }},
      {"reject text",
       [](RingWriter& x) {
         return publish_order_reject_text(x, VenueId(1), InstrumentId(0), ClientOrderId(5), "y");
       }},
      {"failure",
       [](RingWriter& x) {
         return publish_order_failure(x, VenueId(1), InstrumentId(0), ClientOrderId(5),
                                      RejectReason::VenueUnknownOrder, "z");
       }},
  };
  uint64_t fulls = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.publish(sw));
    EXPECT_EQ(sw.fulls.load(), ++fulls);
    EXPECT_EQ(small.head(), head);
    EXPECT_EQ(std::memcmp(before.data(), small.data(), 128), 0);
  }
  EXPECT_EQ(sw.commits.load(), 1u);
}

}  // namespace
}  // namespace quovix
