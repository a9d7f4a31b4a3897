// The Lighter venue object without a peer: the registry row and the factory, the key text
// wiped, readiness, the
// subscription set and its texts, the md connection's reports and frames as the connection
// would hand them over, resubscriptions, the commands refused, and the status block.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/events.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/lighter/lighter_md_feed.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::rig_drain;
using ::quovix::test::RigEvent;
using ::quovix::test::VenueRig;

// Used as the VenueId, as the owner of the fixture's instruments and in each command head, so the
// three agree. The SOL instrument is added under 9 and therefore belongs to another venue.
constexpr uint8_t kLvtVenue = 2;
const std::string kLvtKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";

// Returned by value with no credentials, so a case adds its own key and slot and the next one
// starts clean of them.
VenueConfig lvt_table() {
  VenueConfig t;
  t.name = "lt";
  t.kind = "lighter";
  return t;
}

TEST(LighterVenueKind, RegistryRowAndFactory) {
  std::vector<VenueKind> kinds;
  live::register_session_venue_kinds(kinds);
  // Points into kinds, which must neither grow nor go away while row is in use. Were the kind
  // listed twice, the last match would be taken.
  const VenueKind* row = nullptr;
  for (const VenueKind& k : kinds) {
    if (k.kind == "lighter") row = &k;
  }
  ASSERT_NE(row, nullptr);
  // Compares function addresses, so the row has to hold this very factory and not a wrapper around
  // it.
  EXPECT_EQ(row->factory, &make_lighter_venue);
  EXPECT_EQ(row->keys.size(), 20u);
  EXPECT_EQ(row->description, "Lighter (zkLighter) perpetuals");
  ASSERT_EQ(row->aliases.size(), 1u);
  EXPECT_EQ(row->aliases[0], "zklighter");
  const std::array<uint8_t, 8> caps{1, 1, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(row->capabilities, caps);

  struct Case {
    const char* name;
    bool keyed;
    bool dry_run;
    std::string error;  // empty: built
    uint8_t private_stream;
  } cases[] = {
      {"market data only", false, false, "", 0},
      {"keyed dry run", true, true, "", 0},
      {"keyed and trading", true, false, "", 1},
      {"key without its slot", true, false,
       "venues.lt: a private key needs api_key (the account index) and api_key_index", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VenueConfig t = lvt_table();
    if (c.keyed) {
      t.api_key = "5";
      t.api_secret = kLvtKey;
      // The slot is left out where an error is expected and private_stream is 0, which is the last
      // row alone. The dry run expects 0 as well, but its error is empty, so it still gets the
      // slot.
      if (c.private_stream != 0 || c.error.empty()) t.extra["api_key_index"] = "4";
    }
    VenueFactoryContext ctx;
    // With orders off the private stream is expected to stay 0 although key and slot are both
    // present.
    ctx.orders_off = c.dry_run ? 1 : 0;
    if (!c.error.empty()) {
      try {
        (void)make_lighter_venue(VenueId{kLvtVenue}, t, ctx);
        // Reached when the factory did not throw. Without it a missing exception would pass
        // unnoticed, because the checks sit in the catch block.
        ADD_FAILURE() << "built";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_EQ(std::string(e.what()).find(kLvtKey), std::string::npos);
      }
      continue;
    }
    auto v = make_lighter_venue(VenueId{kLvtVenue}, t, ctx);
    EXPECT_EQ(v->name(), "lt");
    EXPECT_EQ(v->readiness().private_stream, c.private_stream);
  }
  // The loop does not drain the log, so this one search covers the lines of all four cases.
  EXPECT_EQ(drain_log().find(kLvtKey), std::string::npos);
}

TEST(LighterVenueKind, KeyTextIsWipedAndReadinessBytes) {
  LighterVenueConfig c;
  c.name = "lt";
  c.private_key = kLvtKey;
  c.account_index = 5;
  c.api_key_index = 4;
  c.supports_replace = true;
  c.ws_orders = false;
  LighterVenue v(VenueId{kLvtVenue}, std::move(c));
  // Asks the venue's own configuration, since c was moved from. The signer must have taken the key
  // before this text was cleared, or has_key below would be false.
  EXPECT_TRUE(v.config().private_key.empty());
  EXPECT_TRUE(v.signer().has_key());
  EXPECT_TRUE(v.private_side());
  const VenueReadiness r = v.readiness();
  // amends follows supports_replace and ws_orders follows its own flag. ready is 1 although no
  // connection has been made.
  EXPECT_EQ(r.amends, 1);
  EXPECT_EQ(r.ready, 1);
  EXPECT_EQ(r.ws_orders, 0);
  EXPECT_EQ(r.private_stream, 1);

  // A key of the wrong form does not make the constructor throw. The venue is built without a
  // private side, and the signer keeps the reason as text.
  LighterVenueConfig bad;
  bad.name = "lt";
  bad.private_key = "0x1234";
  bad.account_index = 5;
  bad.api_key_index = 4;
  LighterVenue nokey(VenueId{kLvtVenue}, std::move(bad));
  EXPECT_FALSE(nokey.private_side());
  EXPECT_EQ(nokey.signer().key_error(), "the private key is not 80 hex digits");
  EXPECT_EQ(nokey.readiness().private_stream, 0);
}

// Builds a venue that is never connected: markets are set by hand, events go to the rig's rings
// and outgoing md texts to sends. The rig is declared before the venue, so the venue is destroyed
// first, while what it was attached to still exists.
class LighterVenueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eth = rig.add("ETH", kLvtVenue);
    btc = rig.add("BTC", kLvtVenue);
    doge = rig.add("DOGE", kLvtVenue);  // no market
    other = rig.add("SOL", 9);          // another venue's
    LighterVenueConfig c;
    c.name = "lt";
    // Read once here, so a derived fixture has to set the flag before it calls this SetUp.
    c.dry_run = dry_run;
    venue = std::make_unique<LighterVenue>(VenueId{kLvtVenue}, std::move(c));
    // The first number of the slot is the market index seen in channel names, 0 for ETH and 1 for
    // BTC. DOGE gets no slot and so cannot be subscribed.
    venue->set_market_for_test(eth, MarketSlot{0, 4, 2, 1}, "ETH");
    venue->set_market_for_test(btc, MarketSlot{1, 5, 1, 1}, "BTC");
    rig.attach(*venue);
    venue->record_md_sends_for_test(&sends);
    (void)drain_log();
  }
  // The frame as the connection hands it over: 64 readable bytes behind it.
  void frame(const std::string& text) {
    // The view handed on covers the text alone. The zeros behind it keep a read past the end of
    // the frame inside this string.
    std::string padded = text + std::string(64, '\0');
    venue->on_md_text(std::string_view(padded.data(), text.size()), 1'000'000'000);
  }

  bool dry_run = false;
  VenueRig rig;
  uint32_t eth = 0, btc = 0, doge = 0, other = 0;
  std::unique_ptr<LighterVenue> venue;
  std::vector<std::string> sends;
};

TEST_F(LighterVenueTest, SubscriptionSetAndItsTexts) {
  // Mixes what must be dropped with what must stay: DOGE has no market, SOL is another venue's,
  // ETH comes twice, and 300 is an id the fixture did not add. ETH and BTC remain, in the order
  // they first appear.
  const uint32_t ids[] = {eth, doge, other, eth, 300, btc};
  venue->subscribe(ids, std::size(ids));
  const std::string log = drain_log();
  EXPECT_NE(log.find("lt: DOGE has no market index (no reference data): not subscribed"),
            std::string::npos)
      << log;
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{eth, btc}));
  ASSERT_NE(venue->md_feed(), nullptr);
  // Three channels for each of the two instruments, grouped by instrument. The number behind the
  // slash is the market index, not the instrument id.
  EXPECT_EQ(venue->md_feed()->subscriptions(),
            (std::vector<std::string>{R"({"type":"subscribe","channel":"order_book/0"})",
                                      R"({"type":"subscribe","channel":"ticker/0"})",
                                      R"({"type":"subscribe","channel":"trade/0"})",
                                      R"({"type":"subscribe","channel":"order_book/1"})",
                                      R"({"type":"subscribe","channel":"ticker/1"})",
                                      R"({"type":"subscribe","channel":"trade/1"})"}));
  // The status is read from a published block, so it has to be published after the change and
  // before the read.
  venue->publish_status();
  EXPECT_EQ(venue->read_status().books_subscribed, 2u);

  // Each open sends the whole set.
  venue->on_md_state(static_cast<uint8_t>(net::ConnectionState::Live));
  venue->on_md_open();
  // Equality also shows that subscribe itself sent nothing before the link was live, as an earlier
  // send would leave extra texts here.
  EXPECT_EQ(sends, venue->md_feed()->subscriptions());
}

TEST_F(LighterVenueTest, FramesBecomeEventsOfTheirInstrument) {
  const uint32_t ids[] = {eth, btc};
  venue->subscribe(ids, 2);
  venue->on_md_state(static_cast<uint8_t>(net::ConnectionState::Live));
  venue->on_md_open();
  (void)rig_drain(*rig.md_ring);
  // Frames name the channel with a colon where subscriptions use a slash. Market 1 is BTC, so the
  // event must carry btc although eth was subscribed first.
  frame(R"({"channel":"order_book:1","type":"subscribed/order_book","timestamp":1700000000000,)"
        R"("order_book":{"code":0,"asks":[{"price":"65001.0","size":"0.50000"}],)"
        R"("bids":[{"price":"64999.5","size":"1.25000"}],"nonce":10,"begin_nonce":0}})");
  const std::vector<RigEvent> events = rig_drain(*rig.md_ring);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), static_cast<uint8_t>(EventType::BookSnapshot));
  EXPECT_EQ(events[0].instrument(), btc);
  // The eight bytes at offset 24 hold the book's nonce, 10 in this frame.
  EXPECT_EQ(events[0].at<uint64_t>(24), 10u);

  frame("{\"channel\":\"order_book:1\",\"order_book\":");  // cut short
  EXPECT_TRUE(rig_drain(*rig.md_ring).empty());
  EXPECT_NE(drain_log().find("lt: malformed market-data frame (1 so far)"), std::string::npos);
  frame(R"({"error":{"code":30004,"message":"Invalid market index"}})");
  EXPECT_NE(drain_log().find("lt: market-data error: Invalid market index"), std::string::npos);
  venue->publish_status();
  const VenueStatus s = venue->read_status();
  // The snapshot, the cut frame and the venue's error all count as messages. The error is
  // well-formed JSON, so malformed stays at 1.
  EXPECT_EQ(s.md_msgs, 3);
  EXPECT_EQ(s.malformed, 1);
  EXPECT_EQ(s.md_state, 2);
}

TEST_F(LighterVenueTest, ResubscriptionOnlyOnALiveLink) {
  const uint32_t ids[] = {eth};
  venue->subscribe(ids, 1);
  // No md connection at all: nothing is sent and nothing logged.
  venue->resubscribe_book(eth);
  EXPECT_TRUE(sends.empty());
  EXPECT_EQ(drain_log().find("resubscribing"), std::string::npos);
}

// A command as the engine writes it onto the order ring.
OrderCommand lvt_command(uint8_t type, uint32_t instrument, uint64_t client_id) {
  // Zeroed first, so fields not set below reach the venue as zero.
  OrderCommand c{};
  c.head.length = type == kTypeReplaceOrder ? kReplaceBytes : kNewOrderBytes;
  c.head.type = type;
  c.head.version = kCommandVersion;
  c.head.venue = kLvtVenue;
  c.head.instrument = instrument;
  if (type == kTypeNewOrder) {
    // OrderCommand serves as storage for the different command forms, and head.type tells the
    // receiver which one to read. The cast must therefore match the type set above.
    auto* n = reinterpret_cast<NewOrderCommand*>(&c);
    n->client_id = client_id;
    n->price = 300'000'000'000;
    n->qty = 1'000'000;
  } else {
    reinterpret_cast<CancelCommand*>(&c)->client_id = client_id;
  }
  return c;
}

struct LvtRefusal {
  uint8_t type;
  uint64_t client_id;
  RejectReason reason;
  std::string text;
};

LvtRefusal lvt_refusal(const RigEvent& e) {
  // Reads the raw event: client id at 64, reason at 72, text from 80 and its length in byte 120.
  // The text is taken by length, so it needs no terminator.
  return LvtRefusal{e.type(), e.at<uint64_t>(64), static_cast<RejectReason>(e.bytes[72]),
                    std::string(reinterpret_cast<const char*>(e.bytes.data()) + 80, e.bytes[120])};
}

TEST_F(LighterVenueTest, CommandsAreRefusedWithoutAKey) {
  const OrderCommand buy = lvt_command(kTypeNewOrder, eth, 7);
  const OrderCommand cancel = lvt_command(kTypeCancelOrder, eth, 8);
  // The count passed is 4, yet the last entry lies behind the null. Were it read, a third event
  // would appear.
  const OrderCommand* batch[] = {&buy, &cancel, nullptr, &buy};
  venue->send_commands(batch, 4);
  const std::vector<RigEvent> events = rig_drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 2u);  // the null ends the batch
  const LvtRefusal a = lvt_refusal(events[0]);
  const LvtRefusal b = lvt_refusal(events[1]);
  EXPECT_EQ(a.type, static_cast<uint8_t>(EventType::OrderReject));
  EXPECT_EQ(a.client_id, 7u);
  // The kind of refusal follows the command: a new order gives OrderReject, a cancel gives
  // CancelReject. Each keeps its own client id, in batch order.
  EXPECT_EQ(b.type, static_cast<uint8_t>(EventType::CancelReject));
  EXPECT_EQ(b.client_id, 8u);
  for (const LvtRefusal& r : {a, b}) {
    EXPECT_EQ(r.reason, RejectReason::VenueReject);
    EXPECT_EQ(r.text, "no API key");
  }
}

class LighterDryRunVenueTest : public LighterVenueTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies the flag into the venue's configuration.
    dry_run = true;
    LighterVenueTest::SetUp();
  }
};

TEST_F(LighterDryRunVenueTest, EveryCommandIsRefusedInADryRun) {
  const OrderCommand cancel = lvt_command(kTypeCancelOrder, eth, 3);
  const OrderCommand* batch[] = {&cancel};
  venue->send_commands(batch, 1);
  const std::vector<RigEvent> events = rig_drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 1u);
  const LvtRefusal r = lvt_refusal(events[0]);
  EXPECT_EQ(r.type, static_cast<uint8_t>(EventType::CancelReject));
  // This venue has no key either, so the dry run is the reason that wins over the missing key.
  EXPECT_EQ(r.reason, RejectReason::VenueKilled);
  EXPECT_EQ(r.text, "dry-run: orders disabled");
}

TEST_F(LighterVenueTest, TickDoesNothingBeforeConnect) {
  venue->tick(5'000'000'000);
  // Without a connect the tick may neither set a timer nor send a text.
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_TRUE(sends.empty());
}

}  // namespace
}  // namespace quovix::venues::lighter
