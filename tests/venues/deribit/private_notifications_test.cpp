/*
 * Feeds private subscription frames to the order and portfolio readers and checks the returned
 * status, the counters and the staged bytes. The parameterised tests run twice, once with the text
 * reader tried first and once with the parser alone, and both runs must meet the same
 * expectations. Each dispatch refills the staging buffer with 0xAB and builds a new context, but
 * it leaves the counters alone, so loops that check them reset them before each case. The fixture
 * at the end runs each frame down both paths and compares the two outcomes directly, for orders
 * and for trades.
 */
#include "venues/deribit/private_notifications.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "venues/deribit/private_rig.hpp"

namespace quovix::venues::deribit::private_notifications_test {
namespace {

using namespace private_rig;

// The two constants must change together: the label is "qv" and twelve hexadecimal digits, and
// 0000000012ab read as a number is 0x12ab.
constexpr const char* kOurLabel = "qv0000000012ab";
constexpr uint64_t kOurId = 0x12ab;

// The extra text is spliced in as it stands before the closing brace, so it has to bring its own
// leading comma. The amounts and the time are what later expectations are worked from: 30 filled,
// and 1700000000555 milliseconds.
std::string order_update(const std::string& state, const std::string& extra = "",
                         const std::string& instrument = "BTC-PERPETUAL") {
  // The literal holds line breaks and indentation. The text reader takes only the compact form, so
  // these frames reach it because the rig strips blanks outside strings first.
  return R"({"web":true,"time_in_force":"good_til_cancelled","price":50000.5,"post_only":false,
    "order_type":"limit","order_state":")" +
         state + R"(","order_id":"31220486","max_show":100,"last_update_timestamp":1700000000555,
    "instrument_name":")" +
         instrument + R"(","filled_amount":30,"direction":"buy","amount":100)" + extra + "}";
}

// GoogleTest builds a new fixture for each test and parameter, so the instruments, the parser and
// the counters are not carried from one test to the next.
class DeribitPrivateNotificationsTest : public ::testing::TestWithParam<bool>,
                                        protected PrivateRig {
 protected:
  // With true the text reader is tried first and the parser gets only the frames it leaves; with
  // false the parser gets each frame.
  void SetUp() override { text_path = GetParam(); }
};
// Bool() yields false and true, which path_name turns into OnDemand and Text, so the name of a
// failing test tells which path broke.
INSTANTIATE_TEST_SUITE_P(Paths, DeribitPrivateNotificationsTest, ::testing::Bool(), path_name);

// Covers the frames that stage nothing, and tells apart the reasons: a channel that is not served,
// an empty list, a malformed frame, or an instrument outside the session.
TEST_P(DeribitPrivateNotificationsTest, Dispatch) {
  struct Case {
    std::string text;
    MdFrameKind status;
    // At most one of these three is non-zero in a row, so a frame that is counted under two
    // headings fails the test.
    uint64_t ignored;
    uint64_t malformed;
    uint64_t unknown_instrument;
  };
  const std::string orders = "user.orders.BTC-PERPETUAL.raw";
  // Channel names match by case, so "User.orders" is ignored like any unserved channel, while an
  // empty list on a served one is handled and counts nowhere. Data may be an array of orders or a
  // single order object. SOL-PERPETUAL is in the index but lies beyond the table, and
  // XRP-PERPETUAL is in neither; both count as unknown instruments and leave the frame good.
  const Case cases[] = {
      {notification("user.changes.BTC-PERPETUAL.raw", "[]"), MdFrameKind::Handled, 1, 0, 0},
      {notification("User.orders.BTC-PERPETUAL.raw", "[]"), MdFrameKind::Handled, 1, 0, 0},
      {notification("user.access_log", "{}"), MdFrameKind::Handled, 1, 0, 0},
      {notification(orders, "[]"), MdFrameKind::Handled, 0, 0, 0},
      {notification(orders, R"("open")"), MdFrameKind::Malformed, 0, 1, 0},
      {notification(orders, "null"), MdFrameKind::Malformed, 0, 1, 0},
      {notification(orders, "[7]"), MdFrameKind::Malformed, 0, 1, 0},
      {notification(orders, "[" + order_update("open", "", "SOL-PERPETUAL") + "]"),
       MdFrameKind::Handled, 0, 0, 1},
      {notification(orders, order_update("open", "", "XRP-PERPETUAL")), MdFrameKind::Handled, 0, 0,
       1},
      {R"({"method":"subscription","params":{"channel":"user.orders.any.raw"}})",
       MdFrameKind::Malformed, 0, 1, 0},
      {R"({"method":"subscription","params":{"channel":7,"data":[]}})", MdFrameKind::Malformed, 0,
       1, 0},
      {R"({"method":"subscription","params":[]})", MdFrameKind::Malformed, 0, 1, 0},
      {R"({"method":"subscription"})", MdFrameKind::Malformed, 0, 1, 0},
      // A required member missing, or of another kind: the entry, and so the frame, is bad.
      {notification(orders, R"({"order_state":"open","instrument_name":"BTC-PERPETUAL"})"),
       MdFrameKind::Malformed, 0, 1, 0},
      {notification(orders,
                    R"({"order_state":"open","order_id":5,"instrument_name":"BTC-PERPETUAL"})"),
       MdFrameKind::Malformed, 0, 1, 0},
      {notification(orders, R"({"order_state":"open","order_id":"5"})"), MdFrameKind::Malformed, 0,
       1, 0},
      {notification(orders, R"({"order_state":3,"order_id":"5","instrument_name":"ETH_USDC"})"),
       MdFrameKind::Malformed, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Dispatch does not clear the counters, so without this reset the counts of earlier rows would
    // add up.
    stats = RpcStats{};
    const PrivateFrameResult r = dispatch(c.text);
    EXPECT_EQ(r.status, c.status);
    // The kind stays Notification for malformed frames too, so a caller must look at the status to
    // learn whether the frame was good.
    EXPECT_EQ(r.kind, MdMessageClass::Notification);
    EXPECT_EQ(r.event_count, 0u);
    EXPECT_EQ(r.event_bytes, 0u);
    EXPECT_EQ(r.portfolio.valid, 0);
    EXPECT_EQ(stats.ignored, c.ignored);
    EXPECT_EQ(stats.malformed, c.malformed);
    EXPECT_EQ(stats.unknown_instrument, c.unknown_instrument);
  }
}

// Pins the byte layout of an acknowledgement, since the event is checked by raw offsets and not
// through a struct.
TEST_P(DeribitPrivateNotificationsTest, OpenOrderIsAnAcknowledgement) {
  const PrivateFrameResult r = dispatch(notification(
      "user.orders.future.BTC.raw",
      "[" + order_update("open", std::string(R"(,"label":")") + kOurLabel + "\"") + "]"));
  // An assertion that stops the test, because without an event the offsets below would hold only
  // the 0xAB fill.
  ASSERT_EQ(r.status, MdFrameKind::Events);
  EXPECT_EQ(r.event_count, 1u);
  EXPECT_EQ(r.event_bytes, 128u);
  EXPECT_EQ(stats.order_updates, 1u);
  EXPECT_EQ(stats.foreign_label, 0u);

  // The record starts with its own size in bytes, the same 128 as event_bytes reports for one
  // event.
  EXPECT_EQ(at<uint32_t>(staging, 0), 128u);
  // The event type: 5 for an open order, and in the tests below 6 for a rejected and 7 for a
  // cancelled one.
  EXPECT_EQ(staging[4], 5);
  EXPECT_EQ(staging[5], 1);
  EXPECT_EQ(staging[6], kVenue);
  EXPECT_EQ(staging[7], 0);
  EXPECT_EQ(at<uint32_t>(staging, 8), kPerp);
  // The venue's time comes in milliseconds and is staged in nanoseconds: 1700000000555 times
  // 1,000,000.
  EXPECT_EQ(at<int64_t>(staging, 32), 1'700'000'000'555'000'000);
  // The receive time and the counter value come from the context and not from the frame.
  EXPECT_EQ(at<int64_t>(staging, 40), kRecvNs);
  EXPECT_EQ(at<uint64_t>(staging, 48), kRecvTsc);
  EXPECT_EQ(at<uint32_t>(staging, 56), 0u);
  // The label is staged as the number in its hexadecimal digits, not as text.
  EXPECT_EQ(at<uint64_t>(staging, 64), kOurId);
  // The ninth byte shows that the rest of the id field is zeroed. The explicit length is needed,
  // as a plain C string would end before that zero.
  EXPECT_EQ(text_at(staging, 72, 9), std::string("31220486\0", 9));
  EXPECT_EQ(staging[112], 8);
  // These offsets hold no data in this event. The buffer was filled with 0xAB, so a zero here
  // proves that the whole record was written and that no stale bytes go out with it.
  for (std::size_t i : {12u, 20u, 28u, 60u, 80u, 111u, 113u, 120u, 127u}) {
    EXPECT_EQ(staging[i], 0) << "byte " << i;
  }
  EXPECT_EQ(staging[128], 0xAB);  // nothing beyond the one event
}

// An order whose label is not ours is still staged, but with client order id 0 and a count under
// foreign_label.
TEST_P(DeribitPrivateNotificationsTest, Labels) {
  struct Case {
    const char* label;  // the member's text; null: no label
    uint64_t client_order_id;
    uint64_t foreign;
  };
  // Only the exact form is ours: lower case, fourteen characters and a number other than zero.
  // Upper case, a fifteenth character and the all-zero number are each foreign, and a null label
  // counts the same as a missing one. Since zero is refused as an id, 0 in the event can mean only
  // that the order has no id of ours.
  const Case cases[] = {
      {R"(,"label":"qv0000000012ab")", kOurId, 0},
      {nullptr, 0, 1},
      {R"(,"label":"QV0000000012AB")", 0, 1},
      {R"(,"label":"qv000000000000")", 0, 1},
      {R"(,"label":"qv0000000012ab0")", 0, 1},
      {R"(,"label":"my-strategy")", 0, 1},
      {R"(,"label":null)", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label != nullptr ? c.label : "no label");
    stats = RpcStats{};
    // Each label text starts with its comma, as order_update needs; the empty string leaves the
    // member out altogether.
    const PrivateFrameResult r = dispatch(notification(
        "user.orders.any.any.raw", order_update("open", c.label != nullptr ? c.label : "")));
    ASSERT_EQ(r.status, MdFrameKind::Events);
    EXPECT_EQ(at<uint64_t>(staging, 64), c.client_order_id);
    EXPECT_EQ(stats.foreign_label, c.foreign);
  }
}

// Maps the venue's order states to event types and checks the fields that differ between them.
TEST_P(DeribitPrivateNotificationsTest, OrderStates) {
  struct Case {
    const char* state;
    const char* instrument;
    uint8_t type;  // 0: no event
    int64_t filled;
  };
  // The filled amount is divided by the contract multiplier: 30 on BTC-PERPETUAL at 10 gives 3
  // contracts, and on ETH_USDC at 1 it stays 30. States match exactly, so "Open" and the spelling
  // "canceled" give no event. "filled" gives none either, and is counted as ignored.
  const Case cases[] = {
      {"open", "BTC-PERPETUAL", 5, 0},
      {"cancelled", "BTC-PERPETUAL", 7, 3 * kE8},  // 30 at contract size 10
      {"cancelled", "ETH_USDC", 7, 30 * kE8},
      {"rejected", "ETH_USDC", 6, 0},
      {"filled", "ETH_USDC", 0, 0},
      {"untriggered", "ETH_USDC", 0, 0},
      {"Open", "ETH_USDC", 0, 0},
      {"canceled", "ETH_USDC", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.instrument);
    stats = RpcStats{};
    const PrivateFrameResult r =
        dispatch(notification("user.orders.any.any.raw", order_update(c.state, "", c.instrument)));
    // The update is counted before its state is judged, so this holds for states that stage
    // nothing as well.
    EXPECT_EQ(stats.order_updates, 1u);
    if (c.type == 0) {
      EXPECT_EQ(r.status, MdFrameKind::Handled);
      EXPECT_EQ(stats.ignored, 1u);
      // Nothing was staged for this row, so the byte checks below would read only the fill.
      continue;
    }
    ASSERT_EQ(r.status, MdFrameKind::Events);
    EXPECT_EQ(stats.ignored, 0u);
    EXPECT_EQ(staging[4], c.type);
    EXPECT_EQ(at<int64_t>(staging, 32), 1'700'000'000'555'000'000);
    // A rejection has a layout of its own: a reason code at 72, the reason text at 80 and its
    // length at 120. The other two types keep the venue's order id at 72 and its length at 112, so
    // the type must be known before these bytes are read.
    if (c.type == 6) {
      EXPECT_EQ(staging[72], 64);  // VenueReject
      EXPECT_EQ(text_at(staging, 80, 9), std::string("rejected\0", 9));
      EXPECT_EQ(staging[120], 8);
      EXPECT_EQ(staging[112], 0);
    } else {
      EXPECT_EQ(text_at(staging, 72, 8), "31220486");
      EXPECT_EQ(staging[112], 8);
      // For an open order this is 0 although the frame says 30 filled; only the cancellation
      // carries the filled amount.
      EXPECT_EQ(at<int64_t>(staging, 120), c.filled);
    }
  }
}

// A time that cannot be used becomes 0 and does not cost the order its event.
TEST_P(DeribitPrivateNotificationsTest, UpdateTimes) {
  struct Case {
    const char* member;
    int64_t exchange_ns;
  };
  // The time must be written as an integer: 1.5e12 is a plausible number of milliseconds but gives
  // 0, as do a quoted number, null and a missing member. The largest value that fits is
  // 9223372036854, since it is multiplied by 1,000,000 to get nanoseconds; the row with
  // 9223372036854775 is far past that.
  const Case cases[] = {
      {R"("last_update_timestamp":1700000000001)", 1'700'000'000'001'000'000},
      {R"("last_update_timestamp":0)", 0},
      {R"("last_update_timestamp":1.5e12)", 0},
      {R"("last_update_timestamp":"1700000000001")", 0},
      {R"("last_update_timestamp":null)", 0},
      // Beyond what nanoseconds hold in 64 bits: not a time.
      {R"("last_update_timestamp":9223372036854775)", 0},
      {R"("other":1)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // The entry is built by hand, because order_update already has a last_update_timestamp and a
    // second one would make it a repeated member.
    const std::string entry = std::string(R"({"order_state":"open","order_id":"A",)") + c.member +
                              R"(,"instrument_name":"ETH_USDC"})";
    const PrivateFrameResult r = dispatch(notification("user.orders.any.any.raw", entry));
    ASSERT_EQ(r.status, MdFrameKind::Events);
    EXPECT_EQ(at<int64_t>(staging, 32), c.exchange_ns);
  }
}

// A filled amount that is quoted, null or absent is staged as 0, and the cancellation still goes
// out. The required members are stricter: one of the wrong kind makes the frame malformed.
TEST_P(DeribitPrivateNotificationsTest, FilledAmountFallsBackToZero) {
  for (const char* filled : {R"("filled_amount":"30")", R"("filled_amount":null)", R"("x":1)"}) {
    SCOPED_TRACE(filled);
    const std::string entry = std::string(R"({"order_state":"cancelled","order_id":"A",)") +
                              filled + R"(,"instrument_name":"ETH_USDC"})";
    ASSERT_EQ(dispatch(notification("user.orders.any.any.raw", entry)).status, MdFrameKind::Events);
    EXPECT_EQ(at<int64_t>(staging, 120), 0);
  }
}

// The id field has room for 40 bytes, from 72 to 111. A 50-character id is cut to its first 40 and
// the length says 40, so the length byte at 112 and the filled amount at 120 are not overrun.
TEST_P(DeribitPrivateNotificationsTest, LongVenueOrderIdIsCut) {
  const std::string id(50, 'x');
  const std::string entry =
      R"({"order_state":"cancelled","order_id":")" + id + R"(","instrument_name":"ETH_USDC"})";
  ASSERT_EQ(dispatch(notification("user.orders.any.any.raw", entry)).status, MdFrameKind::Events);
  EXPECT_EQ(text_at(staging, 72, 40), std::string(40, 'x'));
  EXPECT_EQ(staging[112], 40);
  EXPECT_EQ(at<int64_t>(staging, 120), 0);
}

// The middle entry has no order_state. The open order before it is good, yet the result reports no
// events and no bytes, so a frame is taken whole or not at all. The frame counts once as
// malformed, not once per entry.
TEST_P(DeribitPrivateNotificationsTest, OneBadEntryDiscardsTheFrame) {
  const std::string bad = R"({"order_id":"B","instrument_name":"ETH_USDC"})";
  const PrivateFrameResult r =
      dispatch(notification("user.orders.any.any.raw", "[" + order_update("open") + "," + bad +
                                                           "," + order_update("cancelled") + "]"));
  EXPECT_EQ(r.status, MdFrameKind::Malformed);
  EXPECT_EQ(r.event_count, 0u);
  EXPECT_EQ(r.event_bytes, 0u);
  EXPECT_EQ(stats.malformed, 1u);
}

// An entry for an unknown instrument is passed over without a gap: the third entry's event sits at
// offset 128, right behind the first. Skipped entries are not counted as order updates, hence 2
// and not 3.
TEST_P(DeribitPrivateNotificationsTest, EntriesStageInOrderAndSkipUnknownOnes) {
  const PrivateFrameResult r = dispatch(
      notification("user.orders.any.any.raw", "[" + order_update("open") + "," +
                                                  order_update("open", "", "SOL-PERPETUAL") + "," +
                                                  order_update("rejected", "", "ETH_USDC") + "]"));
  ASSERT_EQ(r.status, MdFrameKind::Events);
  EXPECT_EQ(r.event_count, 2u);
  EXPECT_EQ(r.event_bytes, 256u);
  EXPECT_EQ(stats.unknown_instrument, 1u);
  EXPECT_EQ(stats.order_updates, 2u);
  EXPECT_EQ(staging[4], 5);
  EXPECT_EQ(at<uint32_t>(staging, 8), kPerp);
  EXPECT_EQ(staging[128 + 4], 6);
  EXPECT_EQ(at<uint32_t>(staging, 128 + 8), kPair);
}

// The capacity is 257 events of 128 bytes, and the frame brings 258. The last one is dropped and
// counted, while those before it stay and the status is still Events.
TEST_P(DeribitPrivateNotificationsTest, StagingFullDropsOnlyTheEventsBeyondIt) {
  std::string data = "[";
  for (int i = 0; i < 258; ++i) {
    // The comma goes before each entry but the first, as JSON allows none before the closing
    // bracket.
    if (i != 0) data += ',';
    data += R"({"order_state":"open","order_id":"O)" + std::to_string(i) +
            R"(","instrument_name":"ETH_USDC"})";
  }
  data += "]";
  const PrivateFrameResult r = dispatch(notification("user.orders.any.any.raw", data));
  ASSERT_EQ(r.status, MdFrameKind::Events);
  EXPECT_EQ(r.event_count, 257u);
  EXPECT_EQ(r.event_bytes, kPrivateStagingBytes);
  EXPECT_EQ(stats.staging_full, 1u);
  // The dropped entry is counted here too, since it was read correctly and only its event found no
  // room.
  EXPECT_EQ(stats.order_updates, 258u);
  // The ids count from 0, so the last event that fits, number 257, is O256.
  EXPECT_EQ(text_at(staging, 256 * 128 + 72, 4), "O256");
  EXPECT_EQ(staging[kPrivateStagingBytes], 0xAB);  // nothing written past the capacity
}

// With a capacity of 127, one byte less than an event, nothing is staged. The frame is then
// Handled and not Malformed, and the first byte still has its fill, so no partial record was
// written.
TEST_P(DeribitPrivateNotificationsTest, NoRoomForOneEvent) {
  const PrivateFrameResult r =
      dispatch(notification("user.orders.any.any.raw", order_update("open")), 127);
  EXPECT_EQ(r.status, MdFrameKind::Handled);
  EXPECT_EQ(stats.staging_full, 1u);
  EXPECT_EQ(staging[0], 0xAB);
}

// A portfolio comes back in the result itself and is never staged as an event.
TEST_P(DeribitPrivateNotificationsTest, Portfolio) {
  struct Case {
    std::string data;
    bool valid;
    int64_t balance;
    uint8_t cross;
    int64_t usd_available;
    int64_t usd_equity;
    int64_t usd_maintenance;
  };
  // The closing brace is left out so that rows can append members. Amounts are scaled by
  // 100,000,000, so the balance of 1.5 becomes 150,000,000.
  const std::string base =
      R"("currency":"BTC","balance":1.5,"equity":1.25,"available_funds":1,"initial_margin":0.2,
         "maintenance_margin":0.1)";
  constexpr int64_t kMax = INT64_MAX;
  // Available USD is margin balance less initial margin, held within range: 100 less 40 gives 60,
  // 100 less 120 gives 0, and 9e10 less -9e10 would exceed 64 bits once scaled, so it stops at
  // INT64_MAX. Without total_equity_usd the equity falls back to the margin balance. A missing or
  // unusable required member, an empty currency or an array around the object makes the record
  // invalid.
  const Case cases[] = {
      {"{" + base + "}", true, 150'000'000, 0, 0, 0, 0},
      {"{" + base + R"(,"cross_collateral_enabled":true,"total_margin_balance_usd":100,
          "total_initial_margin_usd":120})",
       true, 150'000'000, 1, 0, 100 * kE8, 0},
      {"{" + base + R"(,"cross_collateral_enabled":true,"total_margin_balance_usd":100,
          "total_initial_margin_usd":40,"total_equity_usd":90,"total_maintenance_margin_usd":20})",
       true, 150'000'000, 1, 60 * kE8, 90 * kE8, 20 * kE8},
      // The USD block needs the flag and both of its amounts.
      {"{" + base + R"(,"cross_collateral_enabled":"true","total_margin_balance_usd":100,
          "total_initial_margin_usd":40})",
       true, 150'000'000, 0, 0, 0, 0},
      {"{" + base + R"(,"cross_collateral_enabled":true,"total_margin_balance_usd":100})", true,
       150'000'000, 0, 0, 0, 0},
      {"{" + base + R"(,"cross_collateral_enabled":true,"total_margin_balance_usd":9e10,
          "total_initial_margin_usd":-9e10})",
       true, 150'000'000, 1, kMax, 9'000'000'000'000'000'000, 0},
      // A repeated member: the last one counts.
      {"{" + base + R"(,"balance":"2"})", false, 0, 0, 0, 0, 0},
      {"{" + base + R"(,"balance":2})", true, 200'000'000, 0, 0, 0, 0},
      {R"({"currency":"BTC","balance":1.5,"equity":1.25,"available_funds":1,"initial_margin":0.2})",
       false, 0, 0, 0, 0, 0},
      {R"({"currency":"","balance":1.5,"equity":1.25,"available_funds":1,"initial_margin":0.2,
          "maintenance_margin":0.1})",
       false, 0, 0, 0, 0, 0},
      {R"({"currency":null,"balance":1.5,"equity":1.25,"available_funds":1,"initial_margin":0.2,
          "maintenance_margin":0.1})",
       false, 0, 0, 0, 0, 0},
      {R"({"currency":"BTC","balance":null,"equity":1.25,"available_funds":1,
          "initial_margin":0.2,"maintenance_margin":0.1})",
       false, 0, 0, 0, 0, 0},
      {"[{" + base + "}]", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    stats = RpcStats{};
    const PrivateFrameResult r = dispatch(notification("user.portfolio.btc", c.data));
    EXPECT_EQ(r.kind, MdMessageClass::Notification);
    EXPECT_EQ(r.event_count, 0u);
    // A valid portfolio reports Events with an event count of 0, so a caller cannot take that
    // status to mean that bytes were staged.
    EXPECT_EQ(r.status, c.valid ? MdFrameKind::Events : MdFrameKind::Malformed);
    EXPECT_EQ(stats.malformed, c.valid ? 0u : 1u);
    const PortfolioRecord& p = r.portfolio;
    // When the record is refused its fields are all empty or zero; nothing read before the bad
    // member is left in it.
    EXPECT_EQ(p.valid, c.valid ? 1 : 0);
    EXPECT_EQ(p.currency, c.valid ? "BTC" : "");
    EXPECT_EQ(p.balance, c.balance);
    EXPECT_EQ(p.equity, c.valid ? 125'000'000 : 0);
    EXPECT_EQ(p.available_funds, c.valid ? kE8 : 0);
    EXPECT_EQ(p.initial_margin, c.valid ? 20'000'000 : 0);
    EXPECT_EQ(p.maintenance_margin, c.valid ? 10'000'000 : 0);
    EXPECT_EQ(p.cross_collateral, c.cross);
    EXPECT_EQ(p.usd_available, c.usd_available);
    EXPECT_EQ(p.usd_equity, c.usd_equity);
    EXPECT_EQ(p.usd_maintenance_margin, c.usd_maintenance);
  }
}

// The text reader takes the venue's compact form and leaves the rest to the parser, with
// nothing counted or staged; either way the connection's outcome is the parser's alone.
class DeribitPrivateTextTest : public ::testing::Test, protected PrivateRig {
 protected:
  // The staged bytes are copied out because the next run overwrites the buffer.
  struct Outcome {
    PrivateFrameResult r;
    RpcStats stats;
    std::string staged;
  };
  // Squeezing is off so that the text reader sees the frame exactly as given; some cases turn on a
  // single trailing blank.
  Outcome run(const std::string& frame, bool text) {
    text_path = text;
    squeeze = false;
    stats = RpcStats{};
    Outcome o{dispatch(frame), {}, {}};
    // The counters are copied only after dispatch has run, as the initialiser above leaves them
    // empty.
    o.stats = stats;
    o.staged.assign(reinterpret_cast<const char*>(staging), ctx.staged_bytes);
    return o;
  }
};

TEST_F(DeribitPrivateTextTest, TakesTheVenueFormAndAgreesWithTheParser) {
  const std::string trades = "user.trades.future.BTC.raw";
  const std::string orders = "user.orders.BTC-PERPETUAL.raw";
  // Joined from pieces so that no blank gets in. It carries members in the venue's order, several
  // that need only be skipped, and a nested value.
  const std::string trade =
      R"({"trade_seq":5,"trade_id":"T1","timestamp":1700000000777,"tick_direction":0,)"
      R"("state":"filled","self_trade":false,"price":50000.5,"order_type":"limit",)"
      R"("order_id":"O1","matching_id":null,"mark_price":1.5e3,"liquidity":"M",)"
      R"("label":"qv0000000012ab","instrument_name":"BTC-PERPETUAL","fee_currency":"BTC",)"
      R"("fee":-0.00001,"direction":"sell","amount":10,"nested":{"a":[1,{"b":"c"}]}})";
  const std::string order =
      R"({"order_state":"cancelled","order_id":"O2","last_update_timestamp":1700000000555,)"
      R"("label":"qv0000000012ab","instrument_name":"ETH_USDC","filled_amount":3.5,"amount":9})";
  struct Case {
    std::string frame;
    bool text;  // the text reader takes it
  };
  // A refusal can come late: in the row that ends with 7 the reader has already passed a good
  // trade. It also refuses a repeated price, an escape in a string, deep nesting, blanks, and data
  // placed before its channel. Optional members of the wrong kind are no reason to refuse.
  const Case cases[] = {
      {notification(trades, "[" + trade + "]"), true},
      {notification(trades, "[" + trade + "," + trade + "]"), true},
      {notification(trades, trade), true},
      {notification(trades, "[]"), true},
      {notification(orders, "[" + order + "]"), true},
      {notification(orders, R"([{"order_state":"open","order_id":"O","instrument_name":"ETH_USDC",)"
                            R"("filled_amount":"x","last_update_timestamp":1.5}])"),
       true},
      {notification(orders, R"({"order_state":"untriggered","order_id":"O",)"
                            R"("instrument_name":"BTC-PERPETUAL","label":7})"),
       true},
      // Outside the session, or not our label, or no fee, liquidity, currency or time.
      {notification(trades, R"([{"instrument_name":"SOL-PERPETUAL","order_id":"O","price":"x"}])"),
       true},
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T",)"
                            R"("direction":"buy","price":1,"amount":2,"fee":"0.1",)"
                            R"("liquidity":null,"fee_currency":[],"timestamp":-0,"label":"x"}])"),
       true},
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T",)"
                            R"("direction":"buy","price":1e2,"amount":2,"timestamp":1.5}])"),
       true},
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T",)"
                            R"("direction":"buy","price":1,"amount":2,"fee":3,"liquidity":"T"},)"
                            R"({"instrument_name":"BTC-PERPETUAL","order_id":"O","trade_id":"U",)"
                            R"("direction":"sell","price":1,"amount":20,"fee":3,)"
                            R"("fee_currency":"usd"}])"),
       true},
      // Left to the parser: malformed, another form, or a member the parser might find
      // elsewhere.
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T",)"
                            R"("direction":"buy","amount":2}])"),
       false},
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T",)"
                            R"("direction":"buy","price":1,"amount":2,"price":3}])"),
       false},
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T\u0031",)"
                            R"("direction":"buy","price":1,"amount":2}])"),
       false},
      {notification(trades, "[" + trade + ",7]"), false},
      {notification(trades, "[" + trade + "] "), false},
      {R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"user.trades.x",)"
       R"("data":[],"more":1}})",
       false},
      {notification(trades, "[" + trade + "]") + " ", false},
      {notification(trades, "null"), false},
      {notification(trades, R"([{"instrument_name":"ETH_USDC","order_id":"O","trade_id":"T",)"
                            R"("direction":"buy","price":1,"amount":2,"x":[[[[[1]]]]]}])"),
       false},
      {notification(orders, R"([{"order_id":"O","instrument_name":"ETH_USDC"}])"), false},
      {notification("user.portfolio.btc", R"({"currency":"BTC"})"), false},
      {notification("user.changes.any", "[]"), false},
      {R"({"jsonrpc":"2.0","method":"subscription","params":{"data":[],"channel":"user.trades.x"}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // The parser runs first, since text_read holds the outcome of the latest dispatch and must be
    // that of the text run when it is checked.
    const Outcome parsed = run(c.frame, false);
    const Outcome text = run(c.frame, true);
    EXPECT_EQ(text_read, c.text);
    EXPECT_EQ(text.r.status, parsed.r.status);
    EXPECT_EQ(text.r.kind, parsed.r.kind);
    EXPECT_EQ(text.r.event_bytes, parsed.r.event_bytes);
    EXPECT_EQ(text.r.event_count, parsed.r.event_count);
    // Compares all counters at once, so a new one is covered without a change here.
    EXPECT_EQ(std::memcmp(&text.stats, &parsed.stats, sizeof(RpcStats)), 0);
    EXPECT_EQ(text.staged, parsed.staged);

    // Left alone, the reader counts and stages nothing.
    stats = RpcStats{};
    // The reader is called directly here. Going through dispatch would hand a refused frame to the
    // parser, whose counts and events would hide what the reader had left behind.
    ctx = PrivateParseContext{&stats,  &index,   table.get(), kVenue,
                              kRecvNs, kRecvTsc, staging,     kPrivateStagingBytes,
                              0,       0,        true};
    PrivateFrameResult r = private_frame();
    buffer = c.frame;
    buffer.append(64, '}');
    const bool read =
        read_user_channel_text(std::string_view(buffer.data(), c.frame.size()), ctx, r);
    EXPECT_EQ(read, c.text);
    // The parser starts over on a refused frame with the same context, so a count or staged byte
    // left here would appear twice.
    if (!read) {
      const RpcStats none{};
      EXPECT_EQ(std::memcmp(&stats, &none, sizeof(RpcStats)), 0);
      EXPECT_EQ(ctx.staged_bytes, 0u);
      EXPECT_EQ(ctx.staged_events, 0u);
      EXPECT_EQ(r.status, MdFrameKind::Handled);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::deribit::private_notifications_test
