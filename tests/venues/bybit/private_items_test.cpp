/*
 * Checks how items of the venue's private stream become binary events in a batch. Items pass
 * through a general JSON reader, and compact execution frames may go through a second reader that
 * works straight from the text; both must leave the same bytes, counters and status, or the text
 * reader must decline the frame. Shared state is the batch, whose fill and event count move with
 * each written event, and the counters, which add up over the runs of a test. The first malformed
 * item or lack of room ends a frame. Replies to operations take a separate path to a result
 * struct.
 */
#include "venues/bybit/private_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::bybit {
namespace {

using venues::test::at;
using venues::test::json_object;
using venues::test::JsonMembers;
using venues::test::Padded;
using venues::test::text_at;
namespace od = simdjson::ondemand;

constexpr uint8_t kPiVenue = 2;
// This receive time ends in 1 ns while venue times are whole milliseconds, so the two cannot be
// swapped unnoticed: a creation time of 1700000000999 ms gives 1700000000999000000, one less than
// this.
constexpr int64_t kPiRecvNs = 1'700'000'000'999'000'001;
constexpr uint64_t kPiRecvTsc = 77;
constexpr int64_t kPiE8 = 100'000'000;
constexpr BybitCategory kPiLinear = BybitCategory::Linear;
constexpr BybitCategory kPiSpot = BybitCategory::Spot;

// Builds an acceptable order item, then applies the overrides by member name. Values are raw JSON
// text, so a string brings its own quotes, a bare 132 is a number, and an override without any
// text leaves the member out.
std::string pi_order(const JsonMembers& overrides = {}) {
  return json_object({{"category", "\"linear\""},
                      {"symbol", "\"BTCUSDT\""},
                      {"orderId", "\"1321003749386327552\""},
                      {"orderLinkId", "\"qv00000000002a\""},
                      {"side", "\"Buy\""},
                      {"orderStatus", "\"New\""},
                      {"cumExecQty", "\"0\""},
                      {"rejectReason", "\"EC_NoError\""},
                      {"updatedTime", "\"1700000000123\""}},
                     overrides);
}

// A partial fill by a taker: 0.6 of an order for 1, with 0.4 left, so the executed total is 0.6 as
// well. The side is Sell, unlike the order item, which keeps its byte of 1 distinct from a zeroed
// one.
std::string pi_exec(const JsonMembers& overrides = {}) {
  return json_object({{"category", "\"linear\""},
                      {"symbol", "\"BTCUSDT\""},
                      {"execFee", "\"0.036\""},
                      {"execId", "\"7e2ae69c-4edf-5800-a352-893d52b446aa\""},
                      {"execPrice", "\"60000.5\""},
                      {"execQty", "\"0.6\""},
                      {"execType", "\"Trade\""},
                      {"feeRate", "\"0.0001\""},
                      {"feeCurrency", "\"USDT\""},
                      {"isMaker", "false"},
                      {"orderId", "\"1321003749386327552\""},
                      {"orderLinkId", "\"qv00000000002a\""},
                      {"orderQty", "\"1\""},
                      {"leavesQty", "\"0.4\""},
                      {"side", "\"Sell\""},
                      {"execTime", "\"1700000000456\""}},
                     overrides);
}

// Funding items have no order id, link id, side or sizes here, so a reader that demanded the
// common execution fields would refuse them.
std::string pi_funding(const JsonMembers& overrides = {}) {
  return json_object({{"category", "\"linear\""},
                      {"symbol", "\"BTCUSDT\""},
                      {"execFee", "\"0.5\""},
                      {"execId", "\"f1c5e3a0-0000-4000-8000-000000000001\""},
                      {"execType", "\"Funding\""},
                      {"feeCurrency", "\"USDT\""},
                      {"execTime", "\"1700000000789\""}},
                     overrides);
}

// Feeds items to the two readers and inspects the batch afterwards. The byte offsets in the checks
// are the event layout itself, so a moved field fails even if the code that writes events and the
// code that reads them agree on its new place.
class BybitPrivateItems : public ::testing::Test {
 protected:
  BybitPrivateItems() {
    btc = inst.add(kPiVenue, "BTCUSDT", "BTC", "USDT");
    inverse = inst.add(kPiVenue, "BTCUSD", "BTC", "USD");
    // The inverse flag decides the default currency of a funding: base for BTCUSD, quote for
    // BTCUSDT.
    inst.table->instruments[inverse].flags |= kInstrumentInverse;
    // This symbol is in the same index but belongs to venue 3, so finding the text is not enough;
    // the venue has to match too.
    other_venue = inst.add(kPiVenue + 1, "ETHUSDT", "ETH", "USDT");
    // A fill of 0xEE instead of zeros makes untouched bytes visible: reserved bytes have to be
    // written as 0, and bytes past an event have to keep 0xEE.
    batch.assign(kPrivateBatchBytes, 0xEE);
  }

  // The frame handler's loop over a "data" array: one read_private_item per element,
  // stopping at the first non-zero status.
  ItemStatus run(const std::vector<std::string>& items, bool execution,
                 BybitCategory category = kPiLinear, int64_t creation_ms = 0, uint32_t used = 0) {
    std::string data = "[";
    for (const std::string& i : items) data += (data.size() > 1 ? "," : "") + i;
    data += "]";
    // The parser may read beyond the end of its input, so the text sits in a padded buffer and the
    // view passed to iterate counts 64 extra bytes as capacity.
    const Padded f(data);
    // The context is filled by position, so the values have to follow the order of the struct. It
    // starts as if used bytes were already taken, with one event per 128 bytes: used 32768 stands
    // for 256 events.
    PrivateFrameContext ctx{counters,     *inst.index,        *inst.table, kPiVenue,
                            category,     kPiRecvNs,          kPiRecvTsc,  creation_ms,
                            batch.data(), kPrivateBatchBytes, used,        used / 128};
    od::document doc;
    od::array array;
    EXPECT_EQ(parser.iterate(simdjson::padded_string_view(f.data(), f.len, f.len + 64)).get(doc),
              simdjson::SUCCESS);
    EXPECT_EQ(doc.get_array().get(array), simdjson::SUCCESS);
    ItemStatus status = ItemStatus::Consumed;
    for (auto element : array) {
      od::object item;
      // This early return skips the assignments after the loop, so used_bytes and events would
      // still be those of the run before.
      if (element.get_object().get(item) != simdjson::SUCCESS) return ItemStatus::Malformed;
      // The item has to be read before the loop moves on, because the on-demand parser walks the
      // text forwards and an item is no longer usable once the walk has passed it.
      status = read_private_item(ctx, item, execution);
      if (status != ItemStatus::Consumed) break;
    }
    // Both results are relative to the starting fill, so a test can begin with a nearly full batch
    // and still expect 1 event.
    used_bytes = ctx.used - used;
    events = ctx.count - used / 128;
    return status;
  }
  ItemStatus run_one(const std::string& item, bool execution, BybitCategory category = kPiLinear,
                     int64_t creation_ms = 0) {
    return run({item}, execution, category, creation_ms);
  }
  // The same loop over the items of an execution frame read straight from its text (at
  // most kExecutionFrameItems of them); false when the text reader leaves the frame.
  bool run_text(const std::string& frame, ItemStatus& status, BybitCategory category = kPiLinear) {
    const Padded f(frame);
    auto read = std::make_unique<ExecutionFrame>();
    // A declined frame ends here, with status, used_bytes and events left as they were, so a
    // caller may look at them only after true.
    if (!read_execution_frame(f.data(), f.len, category, *read)) return false;
    // The creation time comes from the frame text, whereas run takes it as an argument; a test
    // that compares the two has to give the same value to both.
    PrivateFrameContext ctx{counters,     *inst.index,        *inst.table, kPiVenue,
                            category,     kPiRecvNs,          kPiRecvTsc,  read->creation_ms,
                            batch.data(), kPrivateBatchBytes, 0,           0};
    status = ItemStatus::Consumed;
    for (uint32_t i = 0; i < read->count; ++i) {
      status = read_execution_item(ctx, read->items[i]);
      if (status != ItemStatus::Consumed) break;
    }
    used_bytes = ctx.used;
    events = ctx.count;
    return true;
  }

  const uint8_t* event(std::size_t offset = 0) const { return batch.data() + offset; }
  // Looks at the bytes from up to but not including to, counted from the event at base.
  bool zero(std::size_t from, std::size_t to, std::size_t base = 0) const {
    return std::all_of(batch.begin() + static_cast<std::ptrdiff_t>(base + from),
                       batch.begin() + static_cast<std::ptrdiff_t>(base + to),
                       [](uint8_t b) { return b == 0; });
  }
  // Looks at the first 512 bytes, which is room for two of the 256-byte fills, so it suits runs
  // that start with an empty batch.
  bool untouched() const {
    return std::all_of(batch.begin(), batch.begin() + 512, [](uint8_t b) { return b == 0xEE; });
  }
  // Header, times and client order id of an event at offset.
  void expect_head(std::size_t offset, uint32_t length, uint8_t type, uint32_t instrument,
                   int64_t venue_ns, uint64_t client) const {
    // The head is laid out alike for the events checked here: length at 0, type at 4, venue at 6,
    // instrument at 8, venue time at 32, the receive time and counter at 40 and 48, and an
    // eight-byte value at 64. The gaps must be 0, which the 0xEE fill turns into a real check.
    const uint8_t* e = event(offset);
    EXPECT_EQ(at<uint32_t>(e, 0), length);
    EXPECT_EQ(e[4], type);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kPiVenue);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(at<uint32_t>(e, 8), instrument);
    EXPECT_TRUE(zero(12, 32, offset));
    EXPECT_EQ(at<int64_t>(e, 32), venue_ns);
    EXPECT_EQ(at<int64_t>(e, 40), kPiRecvNs);
    EXPECT_EQ(at<uint64_t>(e, 48), kPiRecvTsc);
    EXPECT_TRUE(zero(56, 64, offset));
    // For orders and fills this is the client order id; a funding puts its signed amount in the
    // same eight bytes.
    EXPECT_EQ(at<uint64_t>(e, 64), client);
  }

  venues::test::Instruments inst;
  uint32_t btc = 0;
  uint32_t inverse = 0;
  uint32_t other_venue = 0;
  PrivateStreamCounters counters;
  std::vector<uint8_t> batch;
  od::parser parser;
  uint32_t used_bytes = 0;
  uint32_t events = 0;
};

// ---- order topic ----

TEST_F(BybitPrivateItems, NewOrderIsAnAck) {
  ASSERT_EQ(run_one(pi_order(), false), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(used_bytes, 128u);
  // The link id is qv and twelve hex digits, so qv00000000002a gives client id 0x2a. The venue
  // sends milliseconds as text and the event holds nanoseconds, hence the factor 1000000.
  expect_head(0, 128, 5, btc, 1700000000123LL * 1000000, 0x2a);
  EXPECT_EQ(text_at(event(), 72, 112), "1321003749386327552");
  // The id has 19 characters in a field of 40, and the rest is 0. Byte 112 is left out of the zero
  // checks, since a text field is followed by a length byte, as byte 153 shows for a long execId.
  EXPECT_TRUE(zero(72 + 19, 112));
  EXPECT_TRUE(zero(113, 128));
  EXPECT_EQ(counters.order_updates, 1u);
  EXPECT_EQ(counters.foreign_orders, 0u);
  EXPECT_EQ(batch[128], 0xEE) << "nothing past the event";
}

TEST_F(BybitPrivateItems, RejectCarriesReasonCodeAndText) {
  ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Rejected\""},
                              {"rejectReason", "\"EC_PostOnlyWillTakeLiquidity\""}}),
                    false),
            ItemStatus::Consumed);
  // A reject has its own layout after the head: the reason at 72, zeros up to 80, then up to 40
  // bytes of text. The text here is 28 long, so its zeros begin at 108.
  expect_head(0, 128, 6, btc, 1700000000123LL * 1000000, 0x2a);
  EXPECT_EQ(event()[72], 65);
  EXPECT_TRUE(zero(73, 80)) << "no venue code";
  EXPECT_EQ(text_at(event(), 80, 120), "EC_PostOnlyWillTakeLiquidity");
  EXPECT_TRUE(zero(80 + 28, 120));
  EXPECT_TRUE(zero(121, 128));
}

TEST_F(BybitPrivateItems, RejectReasonVocabulary) {
  // The match is exact. Another case or a trailing space gives 64, the same as a text that is not
  // in the vocabulary, and the text itself is copied into the event either way.
  const std::pair<std::string, uint8_t> cases[] = {
      {"EC_PostOnlyWillTakeLiquidity", 65},
      {"EC_InvalidSymbolStatus", 3},
      {"EC_DuplicatedClOrdID", 35},
      {"EC_OrigClOrdIDDoesNotExist", 68},
      {"EC_OrderNotExist", 68},
      {"EC_BySelfMatch", 14},
      {"EC_StopBySelfMatch", 14},
      {"EC_QtyCannotBeZero", 5},
      {"EC_EcInvalidQty", 5},
      {"EC_LimitOrderInvalidPrice", 4},
      {"EC_InvalidPriceScale", 4},
      {"EC_ReachRiskPriceLimit", 8},
      {"EC_ReachMarketPriceLimit", 8},
      {"EC_NoError", 64},
      {"ec_postonlywilltakeliquidity", 64},
      {"EC_PostOnlyWillTakeLiquidity ", 64},
      {"", 64},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    // Without a fresh fill, the text of the previous row could still lie in the batch and hide a
    // missing write.
    batch.assign(kPrivateBatchBytes, 0xEE);
    ASSERT_EQ(
        run_one(pi_order({{"orderStatus", "\"Rejected\""}, {"rejectReason", '"' + text + '"'}}),
                false),
        ItemStatus::Consumed);
    EXPECT_EQ(event()[4], 6);
    EXPECT_EQ(event()[72], code);
    EXPECT_EQ(text_at(event(), 80, 120), text);
  }
  // Without the member, or with another type: code 64, no text.
  for (const char* value : {"", "17", "null"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Rejected\""}, {"rejectReason", value}}), false),
              ItemStatus::Consumed);
    EXPECT_EQ(event()[72], 64);
    // Byte 120 is the length of the reason text, so 0 means that no text was stored.
    EXPECT_EQ(event()[120], 0);
  }
  // Cut at 40 bytes.
  const std::string long_reason(45, 'R');
  ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Rejected\""},
                              {"rejectReason", '"' + long_reason + '"'}}),
                    false),
            ItemStatus::Consumed);
  EXPECT_EQ(text_at(event(), 80, 120), long_reason.substr(0, 40));
}

TEST_F(BybitPrivateItems, EndingStatusesCarryTheExecutedQuantity) {
  struct Case {
    const char* status;
    uint8_t type;
  };
  // Two statuses share type 7 because both end an order through a cancel, one of them after part
  // of it was filled; Deactivated has type 10.
  for (const Case& c :
       {Case{"Cancelled", 7}, Case{"PartiallyFilledCanceled", 7}, Case{"Deactivated", 10}}) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", std::string("\"") + c.status + "\""},
                                {"cumExecQty", "\"0.25\""}}),
                      false),
              ItemStatus::Consumed);
    expect_head(0, 128, c.type, btc, 1700000000123LL * 1000000, 0x2a);
    EXPECT_EQ(text_at(event(), 72, 112), "1321003749386327552");
    EXPECT_TRUE(zero(113, 120));
    // The last eight bytes of the event hold the executed quantity: 0.25 becomes 25000000 in steps
    // of 1e-8.
    EXPECT_EQ(at<int64_t>(event(), 120), kPiE8 / 4);
  }
  // An unreadable or absent cumExecQty counts as 0.
  for (const char* qty : {"\"x\"", "0.25", ""}) {
    // The bare 0.25 is a JSON number; quantities are taken from strings, so it counts as 0 like
    // the unreadable text. The cancel is reported all the same, since this member is not a
    // required one.
    SCOPED_TRACE(qty);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", "\"Cancelled\""}, {"cumExecQty", qty}}), false),
              ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 120), 0);
  }
}

TEST_F(BybitPrivateItems, FillReportingStatusesWriteNothing) {
  // Fills are booked from the execution topic, so these statuses need no event here. The lowercase
  // new shows that status names are compared by exact case.
  for (const char* status : {"PartiallyFilled", "Filled", "Untriggered", "Triggered", "new"}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(run_one(pi_order({{"orderStatus", std::string("\"") + status + "\""}}), false),
              ItemStatus::Consumed);
    EXPECT_EQ(events, 0u);
  }
  // Both counters rise: such an item is a valid update of this system's order that happens to need
  // no event.
  EXPECT_EQ(counters.order_updates, 5u);
  EXPECT_EQ(counters.ignored, 5u);
  EXPECT_TRUE(untouched());
}

TEST_F(BybitPrivateItems, ForeignOrdersPublishNoOrderEvent) {
  // The links are near misses of qv and twelve lowercase hex digits: an uppercase prefix or digit,
  // eleven or thirteen digits, another prefix, and an id of zero. Zero cannot serve as an id
  // because 0 stands for no client order in an event.
  const char* links[] = {"",
                         "QV00000000002A",
                         "qv00000000002A",
                         "qv00000000002",
                         "qv00000000002a0",
                         "ab00000000002a",
                         "qv000000000000"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    for (const char* status : {"New", "Rejected", "Cancelled", "Deactivated"}) {
      SCOPED_TRACE(status);
      ASSERT_EQ(run_one(pi_order({{"orderLinkId", std::string("\"") + link + "\""},
                                  {"orderStatus", std::string("\"") + status + "\""}}),
                        false),
                ItemStatus::Consumed);
      EXPECT_EQ(events, 0u);
    }
  }
  // Seven links times four statuses give 28, so no item is counted twice or missed.
  EXPECT_EQ(counters.foreign_orders, 28u);
  EXPECT_EQ(counters.ignored, 28u);
  EXPECT_EQ(counters.order_updates, 28u);
  EXPECT_TRUE(untouched());
  // Still checked for its required fields first.
  EXPECT_EQ(run_one(pi_order({{"orderLinkId", "\"\""}, {"orderStatus", ""}}), false),
            ItemStatus::Malformed);
}

TEST_F(BybitPrivateItems, ForeignOrdersFillsAreBookedWithoutId) {
  for (const char* link : {"", "QV00000000002A", "qv00000000002"}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(run_one(pi_exec({{"orderLinkId", std::string("\"") + link + "\""}}), true),
              ItemStatus::Consumed);
    EXPECT_EQ(events, 1u);
    // A fill moves the position whoever placed the order, so it is booked with client id 0 instead
    // of being dropped like the order update.
    EXPECT_EQ(event()[4], 9);
    EXPECT_EQ(at<uint64_t>(event(), 64), 0u);
    EXPECT_EQ(at<int64_t>(event(), 168), 60000000);
  }
  EXPECT_EQ(counters.foreign_orders, 3u);
  EXPECT_EQ(counters.fills, 3u);
}

TEST_F(BybitPrivateItems, VenueTimeFallsBackToTheFrame) {
  struct Case {
    const char* updated;
    int64_t creation_ms;
    int64_t venue_ns;
  };
  // The item's own time wins if it is a string of plain digits; otherwise the frame's creation
  // time is taken, and with neither the time is 0. The number with 17 digits is well formed, but
  // times 1000000 it would not fit in int64_t, so it falls back as well.
  const Case cases[] = {
      {"\"1700000000123\"", 1700000000999, 1700000000123LL * 1000000},
      {"", 1700000000999, 1700000000999LL * 1000000},
      {"1700000000123", 1700000000999, 1700000000999LL * 1000000},  // a number, not a string
      {"\"17e11\"", 1700000000999, 1700000000999LL * 1000000},
      {"\"99999999999999999\"", 1700000000999, 1700000000999LL * 1000000},  // past 2262
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated);
    ASSERT_EQ(run_one(pi_order({{"updatedTime", c.updated}}), false, kPiLinear, c.creation_ms),
              ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 32), c.venue_ns);
  }
}

TEST_F(BybitPrivateItems, ItemsAreFilteredBeforeAnyEvent) {
  // Another category, per item.
  EXPECT_EQ(
      run({pi_order({{"category", "\"spot\""}}), pi_order({{"category", "\"option\""}})}, false),
      ItemStatus::Consumed);
  EXPECT_EQ(counters.ignored, 2u);
  // A spot venue takes "spot" only.
  EXPECT_EQ(run_one(pi_order(), false, kPiSpot), ItemStatus::Consumed);
  EXPECT_EQ(counters.ignored, 3u);
  // A symbol of another venue, or none of the session's.
  EXPECT_EQ(
      run({pi_order({{"symbol", "\"ETHUSDT\""}}), pi_order({{"symbol", "\"SOLUSDT\""}})}, false),
      ItemStatus::Consumed);
  // ETHUSDT is in the index under another venue and SOLUSDT is not there at all; both end up as an
  // unknown symbol and neither makes the frame fail. The order counter below stays 0 because it
  // moves after these filters.
  EXPECT_EQ(counters.unknown_symbol, 2u);
  EXPECT_EQ(counters.order_updates, 0u);
  EXPECT_TRUE(untouched());
  // The lookup ignores case.
  EXPECT_EQ(run_one(pi_order({{"symbol", "\"btcusdt\""}}), false), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
}

TEST_F(BybitPrivateItems, MissingOrMistypedRequiredFieldsAreMalformed) {
  // A missing member and one of a wrong type are treated alike. These members are needed whatever
  // the status, so a change that reads side later would let the last row pass as ignored.
  const JsonMembers cases[] = {
      {{"category", ""}},
      {{"category", "1"}},
      {{"symbol", ""}},
      {{"orderId", ""}},
      {{"orderId", "132"}},
      {{"orderLinkId", ""}},
      {{"orderLinkId", "null"}},
      {{"side", ""}},
      {{"orderStatus", ""}},
      {{"orderStatus", "true"}},
      // side is read before the status says the item would be ignored
      {{"side", ""}, {"orderStatus", "\"PartiallyFilled\""}},
  };
  for (const JsonMembers& c : cases) {
    SCOPED_TRACE(pi_order(c));
    EXPECT_EQ(run_one(pi_order(c), false), ItemStatus::Malformed);
    EXPECT_EQ(events, 0u);
  }
  EXPECT_TRUE(untouched());
  EXPECT_EQ(counters.order_updates, 0u);
}

TEST_F(BybitPrivateItems, ItemsOfAFrameGoBackToBackAndStopAtTheFirstBadOne) {
  EXPECT_EQ(run({pi_order(), pi_order({{"orderStatus", "\"Cancelled\""}}), pi_order({{"side", ""}}),
                 pi_order()},
                false),
            ItemStatus::Malformed);
  // The two events written before the bad item stay in the batch, at 0 and 128, and the fourth
  // item is never read.
  EXPECT_EQ(events, 2u);
  EXPECT_EQ(used_bytes, 256u);
  EXPECT_EQ(event(0)[4], 5);
  EXPECT_EQ(event(128)[4], 7);
  EXPECT_EQ(batch[256], 0xEE) << "nothing after the malformed item";
}

TEST_F(BybitPrivateItems, FullBatchStopsTheFrame) {
  // 256 events already there: one more fits, the next does not.
  EXPECT_EQ(run({pi_order(), pi_order()}, false, kPiLinear, 0, 256 * 128), ItemStatus::BatchFull);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(event(256 * 128)[4], 5);
  // 257 there: none.
  EXPECT_EQ(run_one(pi_order(), false, kPiLinear, 0), ItemStatus::Consumed);
  EXPECT_EQ(run({pi_order()}, false, kPiLinear, 0, 257 * 128), ItemStatus::BatchFull);
  EXPECT_EQ(counters.batch_full, 2u);
  // An ignored status needs no room.
  EXPECT_EQ(run({pi_order({{"orderStatus", "\"Filled\""}})}, false, kPiLinear, 0, 257 * 128),
            ItemStatus::Consumed);
}

// ---- execution topic ----

TEST_F(BybitPrivateItems, TradeIsAFill) {
  ASSERT_EQ(run_one(pi_exec(), true), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
  // A fill takes two units of 128 bytes but counts as one event, so the event count cannot be
  // derived from the bytes used.
  EXPECT_EQ(used_bytes, 256u);
  expect_head(0, 256, 9, btc, 1700000000456LL * 1000000, 0x2a);
  const uint8_t* e = event();
  EXPECT_EQ(text_at(e, 72, 112), "1321003749386327552");
  EXPECT_EQ(text_at(e, 113, 153), "7e2ae69c-4edf-5800-a352-893d52b446aa");
  EXPECT_TRUE(zero(154, 160));
  // 60000.5 times 100000000 is 6000050000000. The price is followed by the executed quantity, the
  // order's executed total, what is left and the fee, eight bytes each.
  EXPECT_EQ(at<int64_t>(e, 160), 6000050000000);
  EXPECT_EQ(at<int64_t>(e, 168), 60000000);
  EXPECT_EQ(at<int64_t>(e, 176), 60000000) << "orderQty 1 - leavesQty 0.4";
  EXPECT_EQ(at<int64_t>(e, 184), 40000000);
  EXPECT_EQ(at<int64_t>(e, 192), 3600000);
  // Side 1 is a sell, liquidity 2 a taker and fee asset 0 the quote currency.
  EXPECT_EQ(e[200], 1);
  EXPECT_EQ(e[201], 2);
  EXPECT_EQ(e[202], 0);
  EXPECT_TRUE(zero(203, 256)) << "a live fill is not flagged replayed";
  EXPECT_EQ(counters.fills, 1u);
  EXPECT_EQ(batch[256], 0xEE);
}

TEST_F(BybitPrivateItems, UnreadableQuantitiesAreMalformed) {
  // Quantities and prices with a ninth decimal are refused, not rounded, since a rounded fill
  // would put the position off. In the last row both sizes fit on their own, but -92233720368
  // minus 92233720368 in steps of 1e-8 is below the int64_t range, so the subtraction has to be
  // checked for overflow.
  const JsonMembers cases[] = {
      {{"leavesQty", "\"x\""}},
      {{"orderQty", "\"x\""}},
      {{"leavesQty", ""}},
      {{"orderQty", ""}},
      {{"leavesQty", "0.4"}},
      {{"orderQty", "\"\""}},
      {{"execQty", "\"0.123456789\""}},
      {{"execPrice", "\"60000.000000001\""}},
      {{"execPrice", "\"\""}},
      {{"execPrice", ""}},
      {{"execQty", "0.6"}},
      {{"execId", ""}},
      {{"execId", "7"}},
      {{"execType", ""}},
      {{"leavesQty", "\"92233720368\""}, {"orderQty", "\"-92233720368\""}},
  };
  for (const JsonMembers& c : cases) {
    SCOPED_TRACE(pi_exec(c));
    EXPECT_EQ(run_one(pi_exec(c), true), ItemStatus::Malformed);
    EXPECT_EQ(events, 0u);
  }
  // No row may leave bytes behind, so the fields have to be read and checked before anything goes
  // into the batch.
  EXPECT_TRUE(untouched());
  EXPECT_EQ(counters.fills, 0u);
}

TEST_F(BybitPrivateItems, FeeAndItsAsset) {
  struct Case {
    const char* name;
    BybitCategory category;
    JsonMembers fields;
    int64_t fee;
    uint8_t asset;
  };
  const JsonMembers spot = {{"category", "\"spot\""}, {"feeCurrency", ""}};
  auto with = [](JsonMembers base, const JsonMembers& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // A named currency decides the asset: 0 quote, 1 base, 2 another. Without one, a linear fee is
  // in quote, and a spot fee is in what the side receives, so a buy pays base and a sell quote; a
  // maker with a negative rate has it the other way round, a taker does not. Fees are rounded to
  // steps of 1e-8, half away from zero: 0.000000015 is 1.5 steps and gives 2. A fee of 0 after
  // rounding has asset 0 whatever the currency says.
  const Case cases[] = {
      {"spot taker sell pays quote", kPiSpot, with(spot, {{"side", "\"Sell\""}}), 3600000, 0},
      {"spot taker buy pays base", kPiSpot, with(spot, {{"side", "\"Buy\""}}), 3600000, 1},
      {"spot maker buy pays base", kPiSpot, with(spot, {{"side", "\"Buy\""}, {"isMaker", "true"}}),
       3600000, 1},
      {"spot maker buy rebate is quote", kPiSpot,
       with(spot, {{"side", "\"Buy\""},
                   {"isMaker", "true"},
                   {"feeRate", "\"-0.0001\""},
                   {"execFee", "\"-0.036\""}}),
       -3600000, 0},
      {"spot maker sell rebate is base", kPiSpot,
       with(spot, {{"side", "\"Sell\""}, {"isMaker", "true"}, {"feeRate", "\"-0.0001\""}}), 3600000,
       1},
      {"spot taker with a negative rate is as any taker", kPiSpot,
       with(spot, {{"side", "\"Buy\""}, {"feeRate", "\"-0.0001\""}}), 3600000, 1},
      {"spot empty fee currency is as none", kPiSpot,
       with(spot, {{"side", "\"Buy\""}, {"feeCurrency", "\"\""}}), 3600000, 1},
      {"linear quote in lower case", kPiLinear, {{"feeCurrency", "\"usdt\""}}, 3600000, 0},
      {"linear base", kPiLinear, {{"feeCurrency", "\"Btc\""}}, 3600000, 1},
      {"another asset", kPiLinear, {{"feeCurrency", "\"MNT\""}}, 3600000, 2},
      {"linear without currency is quote",
       kPiLinear,
       {{"feeCurrency", ""}, {"side", "\"Buy\""}},
       3600000,
       0},
      {"zero fee has no asset",
       kPiLinear,
       {{"execFee", "\"0\""}, {"feeCurrency", "\"MNT\""}},
       0,
       0},
      {"unreadable fee is 0",
       kPiLinear,
       {{"execFee", "\"abc\""}, {"feeCurrency", "\"BTC\""}},
       0,
       0},
      {"a ninth fee digit below half rounds to no fee",
       kPiLinear,
       {{"execFee", "\"0.000000001\""}, {"feeCurrency", "\"BTC\""}},
       0,
       0},
      {"a ninth fee digit rounds half away from zero",
       kPiLinear,
       {{"execFee", "\"0.000000015\""}, {"feeCurrency", "\"BTC\""}},
       2,
       1},
      {"a negative fee rounds the same way",
       kPiLinear,
       {{"execFee", "\"-0.000000015\""}, {"feeCurrency", "\"BTC\""}},
       -2,
       1},
      {"absent fee is 0", kPiLinear, {{"execFee", ""}, {"feeCurrency", "\"BTC\""}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batch.assign(kPrivateBatchBytes, 0xEE);
    ASSERT_EQ(run_one(pi_exec(c.fields), true, c.category), ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 192), c.fee);
    EXPECT_EQ(event()[202], c.asset);
  }
}

TEST_F(BybitPrivateItems, MakerOnlyFromAJsonTrue) {
  // The value must be the JSON literal true. Text, numbers, null and a missing member count as
  // taker, the byte 2, and none of them makes the item malformed.
  const std::pair<const char*, uint8_t> cases[] = {{"true", 1}, {"false", 2}, {"\"true\"", 2},
                                                   {"1", 2},    {"", 2},      {"null", 2}};
  for (const auto& [value, liquidity] : cases) {
    SCOPED_TRACE(value);
    ASSERT_EQ(run_one(pi_exec({{"isMaker", value}}), true), ItemStatus::Consumed);
    EXPECT_EQ(event()[201], liquidity);
  }
}

TEST_F(BybitPrivateItems, TradeTextsAndTimes) {
  const std::string long_id(45, 'e');
  ASSERT_EQ(run_one(pi_exec({{"execId", '"' + long_id + '"'},
                             {"execTime", ""},
                             {"orderLinkId", "\"\""},
                             {"side", "\"Buy\""}}),
                    true, kPiLinear, 1700000000999),
            ItemStatus::Consumed);
  const uint8_t* e = event();
  EXPECT_EQ(text_at(e, 113, 153), long_id.substr(0, 40));
  // The id is cut to the 40 bytes of its field, and the byte after it holds the stored length, not
  // the original 45.
  EXPECT_EQ(e[153], 40);
  EXPECT_EQ(at<int64_t>(e, 32), 1700000000999LL * 1000000) << "creationTime without execTime";
  EXPECT_EQ(at<uint64_t>(e, 64), 0u) << "a foreign order's fill is still booked";
  EXPECT_EQ(counters.foreign_orders, 1u);
  EXPECT_EQ(e[200], 0);
}

// The execution topic's sample, verbatim
// (https://bybit-exchange.github.io/docs/v5/websocket/private/execution). Its execType is
// "Trade"; the venue's other execType values (https://bybit-exchange.github.io/docs/v5/enum
// #exectype) come in the same item.
constexpr std::string_view kPiDocExecution = R"({
    "id": "592324803b2785-26fa-4214-9963-bdd4727f07be",
    "topic": "execution",
    "creationTime": 1672364174455,
    "data": [
        {
            "category": "linear",
            "symbol": "XRPUSDT",
            "execFee": "0.005061",
            "execId": "7e2ae69c-4edf-5800-a352-893d52b446aa",
            "execPrice": "0.3374",
            "execQty": "25",
            "execType": "Trade",
            "execValue": "8.435",
            "execPnl": "0",
            "isMaker": false,
            "feeRate": "0.0006",
            "tradeIv": "",
            "markIv": "",
            "blockTradeId": "",
            "markPrice": "0.3391",
            "indexPrice": "",
            "underlyingPrice": "",
            "leavesQty": "0",
            "orderId": "f6e324ff-99c2-4e89-9739-3086e47f9381",
            "orderLinkId": "",
            "orderPrice": "0.3207",
            "orderQty": "25",
            "orderType": "Market",
            "stopOrderType": "UNKNOWN",
            "side": "Sell",
            "execTime": "1672364174443",
            "isLeverage": "0",
            "closedSize": "25",
            "extraFees":[{"feeCoin":"USDT","feeType":"GST","subFeeType":"IND_GST","feeRate":"0.0000675","fee":"0.006403779"}],
            "seq": 4688002127,
            "feeCurrency": "USDT"
        }
    ]
})";

// Declared ahead of its definition further down because tests above that point use it. The default
// arguments stand here, and C++ does not allow them to be repeated at the definition.
std::string pi_exec_frame(const std::vector<std::string>& items, int64_t creation_ms = 0,
                          const std::string& topic = "execution");

// The documented item with its execType replaced.
std::string pi_doc_item(std::string_view exec_type) {
  // Cuts the item out of the sample by its outer braces. The end is searched from the back because
  // the item has a nested array, extraFees, whose own brackets would end a forward search too
  // early.
  const std::string frame(kPiDocExecution);
  const std::size_t from = frame.find('{', frame.find("\"data\""));
  const std::size_t to = frame.rfind('}', frame.rfind(']')) + 1;
  std::string item = frame.substr(from, to - from);
  // The blank after the colon is part of the search text, as the sample is spaced that way. If the
  // text were not found, replace would throw instead of leaving the type unchanged.
  const std::string trade = R"("execType": "Trade")";
  item.replace(item.find(trade), trade.size(),
               std::string(R"("execType": ")") + std::string(exec_type) + "\"");
  return item;
}

// Every execution that moves the position and the cash is a fill, an ADL or a liquidation
// too: of no order of this system (client id 0), known by its execId.
TEST_F(BybitPrivateItems, ExecutionsThatMoveThePositionAreFills) {
  // The sample trades XRPUSDT, which the fixture does not know, so it is added before the first
  // item is read; otherwise the items would be passed over as an unknown symbol.
  const uint32_t xrp = inst.add(kPiVenue, "XRPUSDT", "XRP", "USDT");
  for (const char* type :
       {"Trade", "AdlTrade", "BustTrade", "Delivery", "BlockTrade", "MovePosition"}) {
    SCOPED_TRACE(type);
    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    ASSERT_EQ(run_one(pi_doc_item(type), true), ItemStatus::Consumed);
    ASSERT_EQ(events, 1u);
    // The sample is not an order of this system, hence client id 0 here and one foreign order in
    // the counters below.
    expect_head(0, 256, 9, xrp, 1672364174443LL * 1000000, 0);
    const uint8_t* e = event();
    EXPECT_EQ(text_at(e, 72, 112), "f6e324ff-99c2-4e89-9739-3086e47f9381");
    EXPECT_EQ(text_at(e, 113, 153), "7e2ae69c-4edf-5800-a352-893d52b446aa");
    EXPECT_EQ(at<int64_t>(e, 160), 33740000);
    EXPECT_EQ(at<int64_t>(e, 168), 25 * kPiE8);
    EXPECT_EQ(at<int64_t>(e, 176), 25 * kPiE8);
    EXPECT_EQ(at<int64_t>(e, 184), 0);
    EXPECT_EQ(at<int64_t>(e, 192), 506100);  // execFee 0.005061
    EXPECT_EQ(e[200], 1);                    // Sell
    EXPECT_EQ(counters.fills, 1u);
    EXPECT_EQ(counters.foreign_orders, 1u);

    // The same item in the compact frame the text reader takes reads the same.
    const std::vector<uint8_t> general = batch;
    batch.assign(kPrivateBatchBytes, 0xEE);
    // Starts as a status the test does not expect, so a result that was never set would be caught.
    ItemStatus text = ItemStatus::BatchFull;
    // The item is rebuilt from the compact one because the text reader declines blanks and nested
    // values, and the sample has both. The fields that reach the event are given the sample's
    // values, which allows a comparison of all 256 bytes.
    ASSERT_TRUE(
        run_text(pi_exec_frame({pi_exec({{"execType", std::string("\"") + type + "\""},
                                         {"symbol", "\"XRPUSDT\""},
                                         {"orderId", "\"f6e324ff-99c2-4e89-9739-3086e47f9381\""},
                                         {"orderLinkId", "\"\""},
                                         {"execPrice", "\"0.3374\""},
                                         {"execQty", "\"25\""},
                                         {"execFee", "\"0.005061\""},
                                         {"orderQty", "\"25\""},
                                         {"leavesQty", "\"0\""},
                                         {"execTime", "\"1672364174443\""}})}),
                 text));
    EXPECT_EQ(text, ItemStatus::Consumed);
    EXPECT_TRUE(std::equal(batch.begin(), batch.begin() + 256, general.begin()));
  }
}

// A venue-made execution may carry no order size: it is whole. A trade still needs both.
TEST_F(BybitPrivateItems, AVenueMadeExecutionWithoutOrderSizeIsWhole) {
  const JsonMembers unsized = {{"orderQty", ""}, {"leavesQty", ""}, {"execType", "\"AdlTrade\""}};
  ASSERT_EQ(run_one(pi_exec(unsized), true), ItemStatus::Consumed);
  ASSERT_EQ(events, 1u);
  // With no order sizes, the executed total is the execution's own 0.6 and nothing is left.
  EXPECT_EQ(at<int64_t>(event(), 176), 60000000);  // execQty 0.6
  EXPECT_EQ(at<int64_t>(event(), 184), 0);
  const std::vector<uint8_t> general = batch;
  batch.assign(kPrivateBatchBytes, 0xEE);
  ItemStatus text = ItemStatus::BatchFull;
  ASSERT_TRUE(run_text(pi_exec_frame({pi_exec(unsized)}), text));
  EXPECT_EQ(text, ItemStatus::Consumed);
  EXPECT_TRUE(std::equal(batch.begin(), batch.begin() + 256, general.begin()));

  // For a plain trade the general reader calls the lack of sizes malformed, while the text reader
  // declines the frame and leaves that verdict to the general pass.
  EXPECT_EQ(run_one(pi_exec({{"orderQty", ""}, {"leavesQty", ""}}), true), ItemStatus::Malformed);
  EXPECT_FALSE(run_text(pi_exec_frame({pi_exec({{"orderQty", ""}, {"leavesQty", ""}})}), text));
  // One size without the other is unreadable, not a guess.
  EXPECT_EQ(run_one(pi_exec({{"leavesQty", ""}, {"execType", "\"BustTrade\""}}), true),
            ItemStatus::Malformed);
}

TEST_F(BybitPrivateItems, OtherExecutionTypesBookNothing) {
  // Type names are compared by exact case, so trade is not Trade. Such items are consumed and
  // counted as ignored; a malformed status here would cost the rest of the frame.
  for (const char* type : {"Settle", "trade", "adltrade", "Dividend", ""}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(run_one(pi_exec({{"execType", std::string("\"") + type + "\""}}), true),
              ItemStatus::Consumed);
    EXPECT_EQ(events, 0u);
  }
  // A spot venue ignores funding, whatever else the item lacks.
  EXPECT_EQ(run_one(pi_funding({{"category", "\"spot\""}, {"symbol", ""}}), true, kPiSpot),
            ItemStatus::Consumed);
  // Five types and the spot funding make 6. That funding has no symbol, so spot has to turn it
  // away before the symbol is required.
  EXPECT_EQ(counters.ignored, 6u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(counters.fills, 0u);
  EXPECT_EQ(counters.fundings, 0u);
}

TEST_F(BybitPrivateItems, TradeNeedsTwoUnitsOfTheBatch) {
  // One unit of 128 bytes is free, enough for an order event but not for a fill, and a fill is not
  // written in part. With 256 bytes free, the next run writes one fill and stops at the second.
  EXPECT_EQ(run({pi_exec()}, true, kPiLinear, 0, kPrivateBatchBytes - 128), ItemStatus::BatchFull);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(run({pi_exec(), pi_exec()}, true, kPiLinear, 0, kPrivateBatchBytes - 256),
            ItemStatus::BatchFull);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(counters.fills, 1u);
}

TEST_F(BybitPrivateItems, FundingIsTheBareExecIdAndTheNegatedFee) {
  ASSERT_EQ(run_one(pi_funding(), true), ItemStatus::Consumed);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(used_bytes, 128u);
  // The fee is what the account paid, so its sign is turned: 0.5 paid becomes -50000000. The
  // amount is signed but shares the place of the client id, which expect_head compares unsigned,
  // hence the cast.
  expect_head(0, 128, 27, btc, 1700000000789LL * 1000000, static_cast<uint64_t>(-kPiE8 / 2));
  const uint8_t* e = event();
  EXPECT_EQ(text_at(e, 72, 112), "f1c5e3a0-0000-4000-8000-000000000001");
  EXPECT_EQ(text_at(e, 113, 121), "USDT");
  EXPECT_TRUE(zero(122, 128)) << "a live payment is not flagged replayed";
  EXPECT_EQ(counters.fundings, 1u);
  EXPECT_EQ(batch[128], 0xEE);
}

TEST_F(BybitPrivateItems, FundingAmountAndCurrency) {
  struct Case {
    const char* name;
    JsonMembers fields;
    int64_t amount;
    const char* currency;
  };
  // A negative fee is money received, so -0.25 gives +25000000. A missing currency falls back on
  // the contract: quote, or base for the inverse BTCUSD. Longer names are cut to eight characters.
  const Case cases[] = {
      {"received", {{"execFee", "\"-0.25\""}}, kPiE8 / 4, "USDT"},
      {"inverse without currency is base",
       {{"symbol", "\"BTCUSD\""}, {"feeCurrency", ""}},
       -kPiE8 / 2,
       "BTC"},
      {"linear without currency is quote", {{"feeCurrency", "\"\""}}, -kPiE8 / 2, "USDT"},
      {"currency cut at 8", {{"feeCurrency", "\"ABCDEFGHIJ\""}}, -kPiE8 / 2, "ABCDEFGH"},
      {"no common order fields needed",
       {{"orderId", ""}, {"side", ""}, {"orderLinkId", ""}},
       -kPiE8 / 2,
       "USDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_one(pi_funding(c.fields), true), ItemStatus::Consumed);
    EXPECT_EQ(at<int64_t>(event(), 64), c.amount);
    EXPECT_EQ(text_at(event(), 113, 121), c.currency);
  }
}

TEST_F(BybitPrivateItems, BadFundings) {
  // Unlike the fee of a trade, the amount of a funding must be exact: 0.000000001 is finer than
  // one step and makes the item malformed, where a trade would round it to 0.
  for (const JsonMembers& c :
       {JsonMembers{{"execFee", ""}}, JsonMembers{{"execFee", "\"x\""}},
        JsonMembers{{"execFee", "0.5"}}, JsonMembers{{"execId", ""}}, JsonMembers{{"symbol", ""}},
        JsonMembers{{"execFee", "\"0.000000001\""}}}) {
    SCOPED_TRACE(pi_funding(c));
    EXPECT_EQ(run_one(pi_funding(c), true), ItemStatus::Malformed);
  }
  // An unknown symbol is counted and passed over, not treated as malformed, so it does not stop
  // the frame.
  EXPECT_EQ(run_one(pi_funding({{"symbol", "\"XRPUSDT\""}}), true), ItemStatus::Consumed);
  EXPECT_EQ(counters.unknown_symbol, 1u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(run({pi_funding()}, true, kPiLinear, 0, kPrivateBatchBytes), ItemStatus::BatchFull);
  EXPECT_EQ(counters.batch_full, 1u);
  EXPECT_EQ(counters.fundings, 0u);
}

// ---- operation replies ----

class BybitPrivateOpReplies : public ::testing::Test {
 protected:
  PrivateParseResult run(const std::string& text) {
    // The text and the parser are members, so they outlive this call while the caller still looks
    // at ret_msg and req_id of the result.
    frame = std::make_unique<Padded>(text);
    od::document doc;
    od::object root;
    EXPECT_EQ(
        parser.iterate(simdjson::padded_string_view(frame->data(), frame->len, frame->len + 64))
            .get(doc),
        simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    // The template carries result fields that do not come from the reply itself. The values 9, 3
    // and 4 show that the parser passes them through unchanged.
    PrivateParseResult tmpl;
    tmpl.payload_kind = 9;
    tmpl.bytes = 3;
    tmpl.count = 4;
    const PrivateParseResult r = parse_private_op_reply(counters, root, tmpl);
    EXPECT_EQ(r.payload_kind, 9);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_EQ(r.count, 4u);
    return r;
  }
  PrivateStreamCounters counters;
  od::parser parser;
  std::unique_ptr<Padded> frame;
};

TEST_F(BybitPrivateOpReplies, Table) {
  struct Case {
    const char* frame;
    uint8_t status;
    uint8_t op_kind;
    uint8_t success;
    const char* ret_msg;
    const char* req_id;
  };
  // Status 1 is an accepted reply and 5 a refused one; op kinds are 1 subscribe, 3 ping or pong, 4
  // auth and 5 for other names. A boolean success decides; failing that, retCode must be the
  // integer 0, so a quoted 0 and 1.0 are refusals. A pong counts as a success even with success
  // false. The text comes from ret_msg if that is a string, else from retMsg, and a req_id that is
  // no string is left empty.
  const Case cases[] = {
      {R"({"success":true,"ret_msg":"","op":"subscribe","conn_id":"c1","req_id":"s1"})", 1, 1, 1,
       "", "s1"},
      {R"({"success":false,"ret_msg":"error:handler not found","op":"subscribe","conn_id":"c1"})",
       5, 1, 0, "error:handler not found", ""},
      {R"({"success":false,"ret_msg":"","op":"pong","args":["1700000000000"]})", 1, 3, 1, "", ""},
      {R"({"op":"ping","req_id":"p"})", 1, 3, 1, "", "p"},
      {R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c2"})", 1, 4, 1, "", ""},
      {R"({"success":false,"ret_msg":"Params Error","retMsg":"other","op":"auth"})", 5, 4, 0,
       "Params Error", ""},
      {R"({"retMsg":"only retMsg","ret_msg":7,"op":"auth","success":false})", 5, 4, 0,
       "only retMsg", ""},
      {R"({"retCode":0,"retMsg":"OK","op":"auth"})", 1, 4, 1, "OK", ""},
      {R"({"retCode":10001,"retMsg":"bad","op":"subscribe"})", 5, 1, 0, "bad", ""},
      {R"({"retCode":"0","op":"subscribe"})", 5, 1, 0, "", ""},
      {R"({"success":"true","retCode":0,"op":"subscribe"})", 1, 1, 1, "", ""},
      {R"({"retCode":1.0,"op":"subscribe"})", 5, 1, 0, "", ""},
      {R"({"success":true,"op":"order.create","req_id":7})", 1, 5, 1, "", ""},
      {R"({"success":true,"op":"Subscribe"})", 1, 5, 1, "", ""},
  };
  uint64_t replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const PrivateParseResult r = run(c.frame);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.op_kind, c.op_kind);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.ret_msg, c.ret_msg);
    EXPECT_EQ(r.req_id, c.req_id);
    EXPECT_EQ(counters.op_replies, ++replies);
  }
  EXPECT_EQ(counters.ignored, 0u);
}

TEST_F(BybitPrivateOpReplies, WithoutOpNothingIsReplied) {
  for (const char* text :
       {R"({"success":true,"ret_msg":"x"})", R"({"op":1,"success":true})", "{}"}) {
    SCOPED_TRACE(text);
    const PrivateParseResult r = run(text);
    // An object without a textual op is no reply: it gets status 1 and kind 0, is counted as
    // ignored, and even its success and ret_msg stay out of the result.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.op_kind, 0);
    EXPECT_EQ(r.success, 0);
    EXPECT_TRUE(r.ret_msg.empty());
  }
  EXPECT_EQ(counters.ignored, 3u);
  EXPECT_EQ(counters.op_replies, 0u);
}

TEST_F(BybitPrivateOpReplies, BrokenDocumentStopsTheReading) {
  // The on-demand reader takes this far enough to find "op", then gives up on the
  // member it cannot skip; nothing after it may be read.
  const PrivateParseResult r =
      run("{\"op\":\"subscribe\",\"x\": t\x1aue,\"success\":true,\"ret_msg\":\"m\"}");
  // The op was already found when the error came up, yet op_kind must be 0: a half-read reply is
  // not passed on. Neither counter moves, so the broken frame is taken neither for a reply nor for
  // an ignored one.
  EXPECT_EQ(r.status, kPrivateMalformed);
  EXPECT_EQ(r.op_kind, 0);
  EXPECT_EQ(r.success, 0);
  EXPECT_TRUE(r.ret_msg.empty());
  EXPECT_EQ(counters.op_replies, 0u);
  EXPECT_EQ(counters.ignored, 0u);
}


// ---- execution frames read straight from their text ----

std::string pi_exec_frame(const std::vector<std::string>& items, int64_t creation_ms,
                          const std::string& topic) {
  // Writes the frame without blanks between tokens, which is the shape the text reader accepts.
  // With no items it gives an empty data array.
  std::string data;
  for (const std::string& i : items) data += (data.empty() ? "" : ",") + i;
  return R"({"id":"592324803b2785-26fa","topic":")" + topic + R"(","creationTime":)" +
         std::to_string(creation_ms) + R"(,"data":[)" + data + "]}";
}

// Frames of the compact shape: the text reader takes each, and the events, status and
// counters are what read_private_item makes of the same items.
TEST_F(BybitPrivateItems, ExecutionFramesReadStraightMatchTheItemReader) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    BybitCategory category = kPiLinear;
    int64_t creation_ms = 1'700'000'000'999;
  };
  // The rows go through the outcomes of the item reader again: fills, fundings, filtered items,
  // fallbacks and failures. A fee of 0.0000000051 is 0.51 of a step and rounds to 1. Eight items
  // is the largest frame taken here; nine are declined in the next test. Unknown members with
  // plain values are skipped.
  const Case cases[] = {
      {"a partial fill", {pi_exec()}},
      {"maker", {pi_exec({{"isMaker", "true"}})}},
      {"no maker member", {pi_exec({{"isMaker", ""}})}},
      {"a spot fill without a fee currency",
       {pi_exec({{"category", "\"spot\""},
                 {"feeCurrency", ""},
                 {"isMaker", "true"},
                 {"feeRate", "\"-0.0001\""}})},
       kPiSpot},
      {"a fee in the base asset", {pi_exec({{"feeCurrency", "\"btc\""}})}},
      {"a fee finer than the grid", {pi_exec({{"execFee", "\"0.0000000051\""}})}},
      {"a fee unreadable", {pi_exec({{"execFee", "\"x\""}})}},
      {"no fee", {pi_exec({{"execFee", ""}, {"feeRate", ""}})}},
      {"a foreign order", {pi_exec({{"orderLinkId", "\"web-1\""}})}},
      {"an unknown symbol", {pi_exec({{"symbol", "\"SOLUSDT\""}})}},
      {"another venue's symbol", {pi_exec({{"symbol", "\"ETHUSDT\""}})}},
      {"another category", {pi_exec({{"category", "\"spot\""}})}},
      {"an ADL", {pi_exec({{"execType", "\"AdlTrade\""}})}},
      {"an ADL without order size",
       {pi_exec({{"execType", "\"AdlTrade\""}, {"orderQty", ""}, {"leavesQty", ""}})}},
      {"another execution type", {pi_exec({{"execType", "\"Settle\""}})}},
      {"a funding", {pi_funding()}},
      {"a funding without currency or time", {pi_funding({{"feeCurrency", ""}, {"execTime", ""}})}},
      {"a funding on spot", {pi_funding({{"category", "\"spot\""}})}, kPiSpot},
      {"a funding unreadable", {pi_funding({{"execFee", "\"-\""}})}},
      {"time from the frame", {pi_exec({{"execTime", ""}})}},
      {"time unreadable", {pi_exec({{"execTime", "\"17x\""}})}},
      {"no creation time either", {pi_exec({{"execTime", ""}})}, kPiLinear, 0},
      {"quantity unreadable", {pi_exec({{"execQty", "\"abc\""}})}},
      {"leaves above the order", {pi_exec({{"leavesQty", "\"2\""}})}},
      {"a bad item stops the frame",
       {pi_exec(), pi_exec({{"execPrice", "\"\""}}), pi_exec({{"execId", "\"3\""}})}},
      {"eight items",
       {pi_exec(), pi_funding(), pi_exec({{"side", "\"Buy\""}}), pi_exec(), pi_exec(), pi_exec(),
        pi_exec({{"category", "\"option\""}}), pi_exec()}},
      {"members skipped of every kind",
       {pi_exec({{"seq", "4688002127"},
                 {"closedSize", "\"\""},
                 {"x", "-1.5e+3"},
                 {"y", "null"},
                 {"somethingLongerThanSixteen", "0.5"}})}},
      {"no items", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    // For the frame without items the expected outcome is stated outright: consumed, with no
    // events and no bytes.
    const ItemStatus general = c.items.empty() ? ItemStatus::Consumed
                                               : run(c.items, true, c.category, c.creation_ms);
    const std::vector<uint8_t> general_batch = batch;
    // Saved because both passes use the same batch and counters, which are reset before the
    // second.
    const PrivateStreamCounters general_counters = counters;
    const uint32_t general_events = c.items.empty() ? 0 : events;
    const uint32_t general_bytes = c.items.empty() ? 0 : used_bytes;

    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    ItemStatus text = ItemStatus::BatchFull;
    ASSERT_TRUE(run_text(pi_exec_frame(c.items, c.creation_ms), text, c.category));
    EXPECT_EQ(text, general);
    EXPECT_EQ(events, general_events);
    EXPECT_EQ(used_bytes, general_bytes);
    // The whole batch is compared, so a stray write past the last event fails too.
    EXPECT_EQ(batch, general_batch);
    // Comparing bytes covers all counters, including one added later; this works as long as the
    // struct is plain numbers without gaps.
    EXPECT_EQ(std::memcmp(&counters, &general_counters, sizeof counters), 0);
  }
}

// Frames the text reader leaves to the general pass.
TEST_F(BybitPrivateItems, OtherExecutionFramesAreLeftToTheGeneralPass) {
  const std::string item = pi_exec();
  std::string spread = pi_exec_frame({item});
  // Seven is the length of the key with its quotes and colon, so the blank lands just before the
  // array. The frame is still valid JSON.
  spread.insert(spread.find("\"data\":") + 7, " ");
  std::string escaped = item;
  // The escape stands for the letter a, so the link id is the same JSON value in another spelling.
  // Replacing 14 characters swaps out the whole id.
  escaped.replace(escaped.find("qv00000000002a"), 14, R"(qv00000000002\u0061)");
  const std::vector<std::string> nine(9, item);
  struct Case {
    const char* name;
    std::string frame;
    BybitCategory category = kPiLinear;
  };
  // Declining is no verdict on the frame: a blank, an escape or a ninth item is valid JSON and
  // goes to the general pass, and so do broken frames, which leaves it to one reader to say what
  // is malformed.
  const Case cases[] = {
      {"a blank", spread},
      {"an escape", pi_exec_frame({escaped})},
      {"a byte past ASCII", pi_exec_frame({pi_exec({{"execId", "\"\xC3\xA9\""}})})},
      {"execQty twice", pi_exec_frame({item.substr(0, item.size() - 1) + R"(,"execQty":"9"})"})},
      {"a quantity as a number", pi_exec_frame({pi_exec({{"execQty", "0.6"}})})},
      {"maker as text", pi_exec_frame({pi_exec({{"isMaker", "\"true\""}})})},
      {"a nested value", pi_exec_frame({pi_exec({{"extra", "{}"}})})},
      {"an item not an object", pi_exec_frame({"1"})},
      {"nine items", pi_exec_frame(nine)},
      {"a required member missing", pi_exec_frame({pi_exec({{"leavesQty", ""}})})},
      {"the category missing", pi_exec_frame({pi_exec({{"category", ""}})})},
      {"a funding without fee", pi_exec_frame({pi_funding({{"execFee", ""}})})},
      {"the order topic", pi_exec_frame({item}, 0, "order")},
      {"the creation time as text",
       R"({"topic":"execution","creationTime":"1","data":[)" + item + "]}"},
      {"the creation time negative",
       R"({"topic":"execution","creationTime":-1,"data":[)" + item + "]}"},
      {"topic twice", R"({"topic":"order","topic":"execution","data":[)" + item + "]}"},
      {"no topic", R"({"op":"auth","data":[]})"},
      {"no data", R"({"topic":"execution","creationTime":1})"},
      {"data not an array", R"({"topic":"execution","data":{}})"},
      {"trailing bytes", pi_exec_frame({item}) + " "},
      {"truncated", pi_exec_frame({item}).substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // run_text writes this only for a frame it takes, and here it must take none, so the value is
    // not read.
    ItemStatus status;
    EXPECT_FALSE(run_text(c.frame, status, c.category));
  }
}

// Random edits of an execution frame: whatever the text reader takes, read_private_item
// reads the same way from the general parse of the same text.
TEST_F(BybitPrivateItems, EditedExecutionFramesTheTextReaderTakesReadTheSameGenerally) {
  const std::string base = pi_exec_frame({pi_exec(), pi_funding()}, 1'700'000'000'999);
  const char alphabet[] = "\"{}[],:0123456789.-etrufalsnTd\\ ";
  // A fixed seed makes each run try the same edits, so a failure can be repeated.
  const uint32_t seed = 0xb1b1u;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  uint32_t state = seed;
  auto next = [&state]() {
    // A linear congruential generator modulo 2 to the 32nd. Its low bits repeat after short
    // periods, so the lowest eight are dropped.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string f = base;
    // One to three edits keep a frame close enough to the original for the text reader to take
    // some of them.
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % f.size();
      switch (next() % 3) {
        case 0:
          // The size less one leaves out the closing zero byte of the string literal.
          f[at] = alphabet[next() % (sizeof alphabet - 1)];
          break;
        case 1:
          // Removes one to four characters; erase stops at the end of the string by itself, so a
          // position near the end needs no check.
          f.erase(at, 1 + next() % 4);
          break;
        default:
          f.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
          break;
      }
      // The next edit takes a remainder by the length, so the text must not become empty.
      if (f.empty()) f = "{";
    }
    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    ItemStatus text = ItemStatus::BatchFull;
    // A declined frame offers nothing to compare, so the round ends without counting.
    if (!run_text(f, text)) continue;
    ++taken;
    SCOPED_TRACE(f);
    const std::vector<uint8_t> text_batch = batch;
    const PrivateStreamCounters text_counters = counters;
    const uint32_t text_events = events;

    // The general pass: the frame's creationTime and "data", each item through
    // read_private_item.
    const Padded p(f);
    od::document doc;
    od::object root;
    ASSERT_EQ(parser.iterate(simdjson::padded_string_view(p.data(), p.len, p.len + 64)).get(doc),
              simdjson::SUCCESS);
    ASSERT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    // creationTime is read before data, since the array has to be walked while the on-demand
    // parser still stands at it. A missing or non-integer time counts as 0.
    int64_t creation = 0;
    if (root.find_field_unordered("creationTime").get_int64().get(creation) != simdjson::SUCCESS) {
      creation = 0;
    }
    od::array data;
    ASSERT_EQ(root.find_field_unordered("data").get_array().get(data), simdjson::SUCCESS);
    counters = {};
    batch.assign(kPrivateBatchBytes, 0xEE);
    PrivateFrameContext ctx{counters,     *inst.index,        *inst.table, kPiVenue,
                            kPiLinear,    kPiRecvNs,          kPiRecvTsc,  creation,
                            batch.data(), kPrivateBatchBytes, 0,           0};
    ItemStatus general = ItemStatus::Consumed;
    for (auto element : data) {
      od::object item;
      // Whatever the text reader took must be an object here too, so a failure at this point
      // counts against the text reader and not against the edit.
      ASSERT_EQ(element.get_object().get(item), simdjson::SUCCESS);
      general = read_private_item(ctx, item, true);
      if (general != ItemStatus::Consumed) break;
    }
    EXPECT_EQ(text, general);
    EXPECT_EQ(text_events, ctx.count);
    EXPECT_EQ(text_batch, batch);
    EXPECT_EQ(std::memcmp(&text_counters, &counters, sizeof counters), 0);
  }
  // Guards against an empty comparison: if the text reader declined nearly all of the 20000
  // rounds, the loop would pass without having compared much.
  EXPECT_GT(taken, 100);
}

}  // namespace
}  // namespace quovix::venues::bybit
