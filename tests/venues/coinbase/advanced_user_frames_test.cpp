/*
 * Checks, frame by frame, how the Coinbase user-channel reader turns JSON order updates into fixed
 * 128-byte events and a list of fill checks. Small builders produce an order object and wrap it in
 * a frame. A fixture then feeds the text to the reader and inspects the batch bytes, the result
 * and the feed's counters. The feed lives as long as the fixture, so successive reads in a test
 * see the progress left by earlier ones, and tests that need a blank state build a new fixture.
 * Result and batch are overwritten on each read, so a frame must be checked before the next one is
 * read.
 */
#include "venues/coinbase/advanced_user_frames.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr uint8_t kAufVenue = 6;
constexpr int64_t kAufWall = 1'700'000'000'123'456'789;
// Eight different bytes, so a swapped or shifted copy of the value cannot compare equal.
constexpr uint64_t kAufTsc = 0x1122334455667788ull;
// A non-zero fill: a byte the reader skips inside an event differs from the zero the tests expect
// there, and a byte written past the events shows up as changed.
constexpr uint8_t kAufPoison = 0xA5;
constexpr uint32_t kAufBtc = 3;
constexpr uint32_t kAufEth = 9;

// Goes through the library's own formatter, so the ids carry the form the reader accepts as ours.
// For example 0xc0ffee01 becomes "qv0000c0ffee01": the prefix and twelve lower-case hex digits.
std::string auf_cid(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

std::string auf_uuid(uint64_t n) {
  char b[40];
  // The fixed part has 24 characters and the number adds at least 12, so ids below 2^48 give 36
  // characters, which fit the 40-byte buffer with the terminator.
  std::snprintf(b, sizeof b, "8a7c3f2e-1b4d-4e6f-9a0b-%012llx",
                static_cast<unsigned long long>(n));
  return b;
}

// One order object as the venue writes it, with the members the reader does not need.
struct AufOrder {
  std::string client_order_id;
  std::string order_id;
  std::string status = "OPEN";
  std::string cumulative = "0";
  std::string product = "BTC-USD";
  std::string tif = "GOOD_UNTIL_CANCELLED";
  std::string reject_reason;
};

// Both ids derive from the same number, so a test can predict the venue order id with auf_uuid(id)
// without keeping the order object.
AufOrder auf_order(uint64_t id, std::string status = "OPEN", std::string cumulative = "0") {
  AufOrder o;
  o.client_order_id = auf_cid(id);
  o.order_id = auf_uuid(id);
  o.status = std::move(status);
  o.cumulative = std::move(cumulative);
  return o;
}

// Members are pasted in without JSON escaping, so values must not hold quotes or backslashes.
// MembersTakenAsStringsOnly searches this output for exact member text, so a change in spacing or
// quoting here breaks its replacements.
std::string auf_order_json(const AufOrder& o) {
  return "{\"avg_price\":\"0\",\"cancel_reason\":\"\",\"client_order_id\":\"" + o.client_order_id +
         "\",\"completion_percentage\":\"0\",\"cumulative_quantity\":\"" + o.cumulative +
         "\",\"filled_value\":\"0\",\"leaves_quantity\":\"1\",\"limit_price\":\"65000.5\","
         "\"number_of_fills\":\"0\",\"order_id\":\"" +
         o.order_id +
         "\",\"order_side\":\"BUY\",\"order_type\":\"Limit\",\"post_only\":\"false\","
         "\"product_id\":\"" +
         o.product + "\",\"product_type\":\"SPOT\",\"reject_reason\":\"" + o.reject_reason +
         "\",\"status\":\"" + o.status + "\",\"stop_price\":\"\",\"time_in_force\":\"" + o.tif +
         "\",\"total_fees\":\"0\",\"trigger_status\":\"INVALID_ORDER_TYPE\","
         "\"creation_time\":\"2024-05-01T10:00:00.123Z\",\"end_time\":\"0001-01-01T00:00:00Z\"}";
}

// "channel" and "sequence_num" come before "events". The channel has to, because orders met before
// it is known are not applied. An empty order list still gives valid JSON with an empty array.
std::string auf_frame(const std::vector<AufOrder>& orders, uint64_t seq = 1) {
  std::string s = "{\"channel\":\"user\",\"client_id\":\"\",\"timestamp\":"
                  "\"2024-05-01T10:00:00.5Z\",\"sequence_num\":" +
                  std::to_string(seq) + ",\"events\":[{\"type\":\"update\",\"orders\":[";
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (i != 0) s += ',';
    s += auf_order_json(orders[i]);
  }
  return s + "]}]}";
}

template <class T>
T auf_at(const uint8_t* p, std::size_t at) {
  T v;
  // Copying the bytes avoids alignment and aliasing trouble, since the offset is arbitrary within
  // a byte buffer. The value is read in the host's byte order.
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// The user reader over a fixed product set; frames are copied with the receive buffer's 64
// bytes behind them and the batch is poisoned before every frame.
class AufReader {
 public:
  AufReader() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(symbols_.insert(kAufVenue, kAufBtc, "BTC-USD"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(symbols_.insert(kAufVenue, kAufEth, "ETH-USD"), InstrumentIndex::InsertResult::Ok);
    // Registered under the neighbouring venue number, so a lookup that ignored the venue would
    // wrongly accept "SOL-USD".
    EXPECT_EQ(symbols_.insert(kAufVenue + 1, 1, "SOL-USD"), InstrumentIndex::InsertResult::Ok);
    feed_ = std::make_unique<AdvUserFeed>(&symbols_, kAufVenue);
    // Allocated as 64-bit words so that the batch starts on an 8-byte boundary, though the tests
    // address it as bytes.
    batch_ = std::make_unique<uint64_t[]>(kAdvBatchBytes / 8);
    result_ = std::make_unique<AdvUserFrame>();
  }

  // Returns a reference to the one result object, so references kept from earlier calls show the
  // newest frame. A smaller capacity only limits what the reader is told: the buffer keeps its
  // full size, and writes past the limit are caught by the poison check.
  const AdvUserFrame& read(std::string_view frame, std::size_t capacity = kAdvBatchBytes) {
    // The whole batch is filled, not just the part within capacity, so leftovers of the previous
    // frame cannot pass for fresh output.
    std::memset(batch(), kAufPoison, kAdvBatchBytes);
    // The frame is copied into a member, so its text stays in place while the caller inspects the
    // result, until the next read.
    text_.assign(frame);
    text_.append(kAdvFramePadding, '\0');
    // The length passed is that of the frame alone; the padding sits behind it and is not part of
    // the JSON.
    read_adv_user_frame(*feed_, frame.size(), text_.data(), kAufWall, kAufTsc, *result_, batch(),
                        capacity);
    EXPECT_LE(result_->bytes, capacity);
    // Holds for every outcome, malformed and refused frames included: the byte count covers whole
    // events only.
    EXPECT_EQ(result_->bytes, result_->events * 128);
    EXPECT_TRUE(untouched_from(result_->bytes)) << "written past the reported events";
    return *result_;
  }

  uint8_t* batch() { return reinterpret_cast<uint8_t*>(batch_.get()); }
  const uint8_t* event(uint32_t i) { return batch() + 128 * i; }
  AdvUserFeed& feed() { return *feed_; }

  bool untouched_from(std::size_t n) {
    for (std::size_t i = n; i < kAdvBatchBytes; ++i) {
      if (batch()[i] != kAufPoison) return false;
    }
    return true;
  }

  // Lists the type byte, at offset 4, of each event from the latest read, so a test can compare
  // the number, kind and order of events in one step.
  std::vector<uint8_t> types() {
    std::vector<uint8_t> t;
    for (uint32_t i = 0; i < result_->events; ++i) t.push_back(event(i)[4]);
    return t;
  }

  bool tracked(uint64_t id) {
    // find() returns the slot count itself, one past the last valid index, when the id has no
    // slot.
    return AdvProgressSlots::find(feed_->progress, id) != kAdvProgressSlots;
  }

 private:
  // The feed is given this object's address, so it is declared before feed_ and therefore
  // destroyed after it.
  InstrumentIndex symbols_;
  std::unique_ptr<AdvUserFeed> feed_;
  std::unique_ptr<uint64_t[]> batch_;
  std::unique_ptr<AdvUserFrame> result_;
  std::string text_;
};

// The common head of every event: documented offsets, not the structs.
void auf_expect_head(const uint8_t* ev, uint8_t type, uint32_t instrument, uint64_t id) {
  // The record's own length field, which must agree with the 128-byte stride used by event().
  EXPECT_EQ(auf_at<uint32_t>(ev, 0), 128u);
  EXPECT_EQ(ev[4], type);
  EXPECT_EQ(ev[5], 1);
  EXPECT_EQ(ev[6], kAufVenue);
  EXPECT_EQ(ev[7], 0);
  EXPECT_EQ(auf_at<uint32_t>(ev, 8), instrument);
  EXPECT_EQ(auf_at<int64_t>(ev, 32), 0);
  EXPECT_EQ(auf_at<int64_t>(ev, 40), kAufWall);
  EXPECT_EQ(auf_at<uint64_t>(ev, 48), kAufTsc);
  EXPECT_EQ(auf_at<uint64_t>(ev, 56), 0u);
  EXPECT_EQ(auf_at<uint64_t>(ev, 64), id);
}

void auf_expect_venue_id(const uint8_t* ev, std::string_view venue_order_id) {
  // The fatal check leaves only this helper, not the calling test. It comes first because the
  // length byte decides how much text the next line reads.
  ASSERT_EQ(ev[112], venue_order_id.size());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ev + 72), ev[112]), venue_order_id);
  // The id field spans offsets 72 to 111. A 36-character id leaves bytes 108 to 111, which must be
  // zeroed and not left with poison.
  for (std::size_t i = 72 + venue_order_id.size(); i < 112; ++i) EXPECT_EQ(ev[i], 0) << i;
}

TEST(AdvUserFrames, GoldenAckEventBytes) {
  AufReader rd;
  const std::string cid = auf_cid(0x0000c0ffee01);
  ASSERT_EQ(cid, "qv0000c0ffee01");
  AufOrder o = auf_order(0x0000c0ffee01);
  o.order_id = "0b3c8f7e-5a2d-4c1b-9e8f-123456789abc";
  const AdvUserFrame& r = rd.read(auf_frame({o}, 42));
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  ASSERT_EQ(r.events, 1u);
  EXPECT_TRUE(r.has_sequence);
  EXPECT_EQ(r.sequence, 42u);

  // Starts as all zeros, so the final memcmp also demands that unused and padding bytes are
  // cleared by the reader. A byte it left alone would still be 0xA5.
  uint8_t want[128] = {};
  // Single-byte stores into the 32-bit length and instrument fields work because both values are
  // below 256 and the low byte comes first on a little-endian host.
  want[0] = 128;
  want[4] = 5;
  want[5] = 1;
  want[6] = kAufVenue;
  want[8] = kAufBtc;
  std::memcpy(want + 40, &kAufWall, 8);
  std::memcpy(want + 48, &kAufTsc, 8);
  const uint64_t id = 0x0000c0ffee01;
  std::memcpy(want + 64, &id, 8);
  std::memcpy(want + 72, "0b3c8f7e-5a2d-4c1b-9e8f-123456789abc", 36);
  want[112] = 36;
  EXPECT_EQ(std::memcmp(rd.event(0), want, 128), 0);
}

TEST(AdvUserFrames, NewOrderIsAcknowledgedOnce) {
  AufReader rd;
  const std::string frame = auf_frame({auf_order(0x101)});
  const AdvUserFrame& r = rd.read(frame);
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  ASSERT_EQ(r.events, 1u);
  auf_expect_head(rd.event(0), 5, kAufBtc, 0x101);
  auf_expect_venue_id(rd.event(0), auf_uuid(0x101));
  EXPECT_EQ(r.fill_check_count, 0u);
  EXPECT_EQ(rd.feed().progress_count, 1u);
  EXPECT_TRUE(rd.tracked(0x101));

  // The same text again: the order's slot remembers the acknowledgement, so no event is due. The
  // update is still counted, which is why order_updates reaches 2 while progress_count stays at 1.
  const AdvUserFrame& again = rd.read(frame);
  EXPECT_EQ(again.outcome, kAdvUserNothing);
  EXPECT_EQ(again.events, 0u);
  EXPECT_EQ(rd.feed().progress_count, 1u);
  EXPECT_EQ(rd.feed().counters.idle_frames, 1u);
  EXPECT_EQ(rd.feed().counters.order_updates, 2u);
}

// The first update of one order and what it writes.
struct AufFirstCase {
  const char* name;
  const char* status;
  const char* cumulative;
  const char* tif;
  const char* reject_reason;
  std::vector<uint8_t> types;
  // Compared only when two events are expected; in the one-event rows the 0 is filler.
  int64_t closing_qty;  // of a type 7 or 10 event
  int64_t checked;      // the fill check's quantity, -1 none
  bool stays_tracked;
};

TEST(AdvUserFrames, FirstUpdateByStatus) {
  // Quantities are expected in units of 1e-8: "0.5" is 50'000'000 and "0.00000001" is 1. Cancelled
  // orders close with type 7 if good-until-cancelled and with type 10 if immediate-or-cancel or
  // fill-or-kill; expiry also gives 10. FILLED has no closing event, only the acknowledgement and
  // a fill check, yet it frees the slot.
  const AufFirstCase cases[] = {
      {"ioc cancelled part filled", "CANCELLED", "0.5", "IMMEDIATE_OR_CANCEL", "", {5, 10},
       50'000'000, 50'000'000, false},
      {"fok cancelled", "CANCELLED", "0", "FILL_OR_KILL", "", {5, 10}, 0, -1, false},
      {"gtc cancelled nothing filled", "CANCELLED", "0", "GOOD_UNTIL_CANCELLED", "", {5, 7}, 0,
       -1, false},
      {"gtc cancelled empty quantity", "CANCELLED", "", "GOOD_UNTIL_CANCELLED", "", {5, 7}, 0, -1,
       false},
      {"expired", "EXPIRED", "0.25", "GOOD_UNTIL_DATE_TIME", "", {5, 10}, 25'000'000, 25'000'000,
       false},
      {"filled", "FILLED", "1.25", "GOOD_UNTIL_CANCELLED", "", {5}, 0, 125'000'000, false},
      {"pending", "PENDING", "0", "GOOD_UNTIL_CANCELLED", "", {5}, 0, -1, true},
      {"open part filled", "OPEN", "0.00000001", "GOOD_UNTIL_CANCELLED", "", {5}, 0, 1, true},
  };
  for (const AufFirstCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row makes each update the order's first, although all rows use the same
    // id.
    AufReader rd;
    AufOrder o = auf_order(0x2a2a, c.status, c.cumulative);
    o.tif = c.tif;
    o.product = "eth-usd";  // products match ignoring case
    const AdvUserFrame& r = rd.read(auf_frame({o}));
    ASSERT_EQ(r.outcome, kAdvUserEvents);
    ASSERT_EQ(rd.types(), c.types);
    for (uint32_t i = 0; i < r.events; ++i) {
      auf_expect_head(rd.event(i), c.types[i], kAufEth, 0x2a2a);
      auf_expect_venue_id(rd.event(i), o.order_id);
    }
    if (c.types.size() == 2) {
      EXPECT_EQ(auf_at<int64_t>(rd.event(1), 120), c.closing_qty);
    }
    // A fill check is due only when the quantity rises above the stored one, which starts at zero,
    // so "0" and an empty quantity list nothing.
    if (c.checked < 0) {
      EXPECT_EQ(r.fill_check_count, 0u);
    } else {
      ASSERT_EQ(r.fill_check_count, 1u);
      const AdvFillCheck& f = r.fill_checks[0];
      EXPECT_EQ(f.client_order_id, 0x2a2au);
      EXPECT_EQ(f.instrument, kAufEth);
      EXPECT_EQ(f.cumulative, c.checked);
      EXPECT_EQ(f.venue_order_id_view(), o.order_id);
      EXPECT_EQ(rd.feed().counters.fill_checks, 1u);
    }
    EXPECT_EQ(rd.tracked(0x2a2a), c.stays_tracked);
    EXPECT_EQ(rd.feed().progress_count, c.stays_tracked ? 1u : 0u);
    EXPECT_FALSE(r.batch_full);
    EXPECT_FALSE(r.fill_checks_cut);
  }
}

TEST(AdvUserFrames, FailedOrderIsRejectedWithoutAck) {
  AufReader rd;
  AufOrder o = auf_order(0x77, "FAILED");
  o.reject_reason = "INSUFFICIENT_FUNDS";
  const AdvUserFrame& r = rd.read(auf_frame({o}));
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  ASSERT_EQ(rd.types(), std::vector<uint8_t>{6});
  const uint8_t* ev = rd.event(0);
  auf_expect_head(ev, 6, kAufBtc, 0x77);
  // In a reject, byte 72 holds the reason code instead of the start of a venue order id. The text
  // begins at offset 80 and its length is at 120.
  EXPECT_EQ(ev[72], 66);  // InsufficientBalance
  ASSERT_EQ(ev[120], 18);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ev + 80), 18), "INSUFFICIENT_FUNDS");
  EXPECT_FALSE(rd.tracked(0x77));

  // A reason longer than 40 bytes is cut; an unknown one is a plain venue reject.
  AufOrder p = auf_order(0x78, "FAILED");
  p.reject_reason = std::string(45, 'Z');
  const AdvUserFrame& q = rd.read(auf_frame({p}));
  ASSERT_EQ(q.events, 1u);
  EXPECT_EQ(rd.event(0)[72], 64);
  // The text field runs from 80 to 119, so 40 bytes fill it exactly and a longer copy would
  // overwrite the length byte.
  EXPECT_EQ(rd.event(0)[120], 40);
}

TEST(AdvUserFrames, QuantityOnlyRises) {
  AufReader rd;
  ASSERT_EQ(rd.read(auf_frame({auf_order(0x5, "OPEN", "0.5")})).fill_check_count, 1u);
  const AdvUserFrame& lower = rd.read(auf_frame({auf_order(0x5, "OPEN", "0.3")}));
  EXPECT_EQ(lower.outcome, kAdvUserNothing);
  EXPECT_EQ(lower.fill_check_count, 0u);
  // Repeating 0.5 after 0.3 shows that the lower value was not stored. Had it been, this would
  // count as a rise and list a second check.
  const AdvUserFrame& same = rd.read(auf_frame({auf_order(0x5, "OPEN", "0.5")}));
  EXPECT_EQ(same.fill_check_count, 0u);
  const AdvUserFrame& higher = rd.read(auf_frame({auf_order(0x5, "OPEN", "0.6")}));
  ASSERT_EQ(higher.fill_check_count, 1u);
  EXPECT_EQ(higher.fill_checks[0].cumulative, 60'000'000);
  // A canceled event carries this update's quantity, whatever was stored.
  const AdvUserFrame& cancel = rd.read(auf_frame({auf_order(0x5, "CANCELLED", "0.4")}));
  // Only the closing event appears, as the first frame already acknowledged the order. Its 0.4
  // lies below the stored 0.6, so no fill check accompanies it.
  ASSERT_EQ(rd.types(), std::vector<uint8_t>{7});
  EXPECT_EQ(auf_at<int64_t>(rd.event(0), 120), 40'000'000);
  EXPECT_EQ(cancel.fill_check_count, 0u);
}

TEST(AdvUserFrames, OrdersOfOthersAndUnknownProductsAreIgnored) {
  AufReader rd;
  AufOrder other;  // no status, no order id: still only ignored
  other.client_order_id = "my-own-bot-17";
  other.status.clear();
  other.order_id.clear();
  AufOrder upper = auf_order(0xabc);
  // Upper-case hex digits do not match the form we write, so the id counts as foreign even though
  // its value would parse.
  upper.client_order_id = "qv000000000ABC";
  AufOrder zero = auf_order(1);
  // An id of zero is treated as foreign too, despite having the right prefix and length.
  zero.client_order_id = "qv000000000000";
  AufOrder unknown = auf_order(0x10);
  unknown.product = "DOGE-USD";
  AufOrder other_venue = auf_order(0x11);
  other_venue.product = "SOL-USD";  // known, but for another venue
  AufOrder good = auf_order(0x12);
  const AdvUserFrame& r = rd.read(auf_frame({other, upper, zero, unknown, other_venue, good}));
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  ASSERT_EQ(r.events, 1u);
  EXPECT_EQ(auf_at<uint64_t>(rd.event(0), 64), 0x12u);
  // The three foreign ids are "my-own-bot-17", the upper-case one and the zero one. The two
  // unknown products are DOGE-USD and the other venue's SOL-USD. Every order object counts as an
  // update, ignored or not.
  EXPECT_EQ(rd.feed().counters.foreign_orders, 3u);
  EXPECT_EQ(rd.feed().counters.unknown_products, 2u);
  EXPECT_EQ(rd.feed().counters.order_updates, 6u);
  EXPECT_EQ(rd.feed().progress_count, 1u);
}

TEST(AdvUserFrames, EventsBeforeChannelAreNotApplied) {
  AufReader rd;
  const std::string orders = "[{\"orders\":[" + auf_order_json(auf_order(0x9)) + "]}]";
  // The orders are well formed and ours; only the member order keeps them from being applied. The
  // reader does not go back to them once the channel turns up, and it does not call the frame
  // malformed.
  const AdvUserFrame& r = rd.read("{\"events\":" + orders + ",\"channel\":\"user\"}");
  EXPECT_EQ(r.outcome, kAdvUserNothing);
  EXPECT_EQ(r.events, 0u);
  EXPECT_EQ(rd.feed().counters.order_updates, 0u);
  EXPECT_EQ(rd.feed().progress_count, 0u);
  // Another channel's events are not orders either.
  const AdvUserFrame& t = rd.read("{\"channel\":\"ticker\",\"events\":" + orders + "}");
  EXPECT_EQ(t.outcome, kAdvUserNothing);
  EXPECT_EQ(rd.feed().progress_count, 0u);
}

struct AufControlCase {
  const char* frame;
  uint8_t outcome;
  uint8_t control;
  const char* message;
};

TEST(AdvUserFrames, ControlFrames) {
  // An error type wins even beside a user channel, and its message is found before or after it. A
  // message that is not a string reads as empty, and a numeric type is ignored. A frame with
  // neither a channel nor an error type is malformed. In the raw literals the backslashes reach
  // the reader, so the jwt row also tests unescaping.
  const AufControlCase cases[] = {
      {R"({"channel":"heartbeats","client_id":"","timestamp":"2024-05-01T10:00:00Z","sequence_num":7,"events":[{"current_time":"2024-05-01 10:00:00.1 +0000 UTC","heartbeat_counter":3}]})",
       kAdvUserNothing, kAdvControlHeartbeat, ""},
      {R"({"channel":"subscriptions","client_id":"","timestamp":"2024-05-01T10:00:00Z","sequence_num":1,"events":[{"subscriptions":{"user":["c1d2"],"heartbeats":["heartbeats"]}}]})",
       kAdvUserNothing, kAdvControlSubscriptions, ""},
      {R"({"type":"error","message":"authentication failure"})", kAdvUserRefused,
       kAdvControlError, "authentication failure"},
      {R"({"channel":"user","type":"error","message":"bad \"jwt\""})", kAdvUserRefused,
       kAdvControlError, "bad \"jwt\""},
      {R"({"channel":"user","message":17,"type":"error"})", kAdvUserRefused, kAdvControlError,
       ""},
      {R"({"channel":"user","type":7,"events":[]})", kAdvUserNothing, kAdvControlNone, ""},
      {R"({"sequence_num":3,"type":"subscribe"})", kAdvUserMalformed, kAdvControlNone, ""},
  };
  for (const AufControlCase& c : cases) {
    SCOPED_TRACE(c.frame);
    AufReader rd;
    const AdvUserFrame& r = rd.read(c.frame);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.control, c.control);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.events, 0u);
    const AdvUserCounters& n = rd.feed().counters;
    EXPECT_EQ(n.frames, 1u);
    EXPECT_EQ(n.control_frames, c.control != kAdvControlNone ? 1u : 0u);
    EXPECT_EQ(n.malformed_frames, c.outcome == kAdvUserMalformed ? 1u : 0u);
  }
}

struct AufSequenceCase {
  const char* value;
  bool ok;
  uint64_t sequence;
};

TEST(AdvUserFrames, SequenceNumbers) {
  // Values are pasted in verbatim, quotes included. The accepted range is the full unsigned 64-bit
  // one: 18446744073709551615 passes and one more is refused, not wrapped. Leading zeros, signs,
  // fractions, exponents and other JSON types are refused, while a trailing blank is fine.
  const AufSequenceCase cases[] = {
      {"0", true, 0},
      {"5", true, 5},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"12 ", true, 12},
      {"007", false, 0},
      {"00", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"-3", false, 0},
      {"-0", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"[5]", false, 0},
      {"5x", false, 0},
  };
  for (const AufSequenceCase& c : cases) {
    SCOPED_TRACE(c.value);
    AufReader rd;
    // Before the orders: a bad number applies none of them.
    const std::string before = std::string("{\"channel\":\"user\",\"sequence_num\":") + c.value +
                               ",\"events\":[{\"orders\":[" + auf_order_json(auf_order(0x31)) +
                               "]}]}";
    const AdvUserFrame& r = rd.read(before);
    EXPECT_EQ(r.outcome, c.ok ? kAdvUserEvents : kAdvUserMalformed);
    EXPECT_EQ(r.has_sequence, c.ok);
    // A refused number must leave 0 here, not the digits read before the fault.
    EXPECT_EQ(r.sequence, c.sequence);
    EXPECT_EQ(r.events, c.ok ? 1u : 0u);
    EXPECT_EQ(rd.feed().progress_count, c.ok ? 1u : 0u);
    EXPECT_EQ(rd.feed().counters.malformed_frames, c.ok ? 0u : 1u);
  }
}

TEST(AdvUserFrames, MalformedAfterOrdersHandsThemBack) {
  AufReader rd;
  AufOrder ioc = auf_order(0x41, "CANCELLED", "0.5");
  ioc.tif = "IMMEDIATE_OR_CANCEL";
  AufOrder broken = auf_order(0x42);
  broken.status.clear();  // ours, a known product, no status
  const AdvUserFrame& r = rd.read(auf_frame({ioc, broken, auf_order(0x43)}));
  EXPECT_EQ(r.outcome, kAdvUserMalformed);
  // The frame does carry sequence number 1 ahead of its orders, but a malformed outcome withdraws
  // it, so the caller cannot take the frame as received in full.
  EXPECT_FALSE(r.has_sequence);
  // The caller still has to process these events: the first order's slot has already been freed,
  // and the reader will not remember having reported it.
  ASSERT_EQ(rd.types(), (std::vector<uint8_t>{5, 10}));
  EXPECT_EQ(auf_at<uint64_t>(rd.event(1), 64), 0x41u);
  EXPECT_EQ(auf_at<int64_t>(rd.event(1), 120), 50'000'000);
  ASSERT_EQ(r.fill_check_count, 1u);
  EXPECT_EQ(r.fill_checks[0].cumulative, 50'000'000);
  EXPECT_FALSE(rd.tracked(0x41));
  EXPECT_FALSE(rd.tracked(0x43));  // after the fault: not read
  EXPECT_EQ(rd.feed().counters.malformed_frames, 1u);

  // An unreadable quantity after the ack: the ack comes back and stays the order's only one.
  const AdvUserFrame& q = rd.read(auf_frame({auf_order(0x44, "OPEN", "1.2.3")}));
  EXPECT_EQ(q.outcome, kAdvUserMalformed);
  ASSERT_EQ(rd.types(), std::vector<uint8_t>{5});
  // No event now, because the acknowledgement was recorded before the quantity failed to parse.
  EXPECT_EQ(rd.read(auf_frame({auf_order(0x44, "OPEN", "0")})).events, 0u);

  // A bad sequence number behind the orders, a break in the JSON behind them, and text
  // behind the root object.
  const std::string tail = "{\"channel\":\"user\",\"events\":[{\"orders\":[" +
                           auf_order_json(auf_order(0x45, "OPEN", "2")) + "]}]";
  for (const std::string& frame :
       {tail + ",\"sequence_num\":-3}", tail + ",\"x\":}", tail + "}{}"}) {
    SCOPED_TRACE(frame.substr(frame.size() - 20));
    AufReader fresh;
    const AdvUserFrame& m = fresh.read(frame);
    EXPECT_EQ(m.outcome, kAdvUserMalformed);
    EXPECT_FALSE(m.has_sequence);
    EXPECT_EQ(fresh.types(), std::vector<uint8_t>{5});
    ASSERT_EQ(m.fill_check_count, 1u);
    EXPECT_EQ(m.fill_checks[0].cumulative, 200'000'000);
    EXPECT_TRUE(fresh.tracked(0x45));
  }
}

TEST(AdvUserFrames, BrokenFramesAreMalformed) {
  const std::string order = auf_order_json(auf_order(0x51));
  // None of these may yield an event. That includes the row with a complete order followed by "x",
  // in contrast to the "}{}" tail in the test above, where the order is handed back. The row cut
  // at 90 characters ends inside an order object, before its status.
  const std::string frames[] = {
      "",
      "not json",
      "[1,2]",
      "\"user\"",
      "{}",
      "{\"channel\":5}",
      "{\"channel\":null,\"sequence_num\":1}",
      "{\"channel\":\"user\",\"events\":{}}",
      "{\"channel\":\"user\",\"events\":[5]}",
      "{\"channel\":\"user\",\"events\":[{\"orders\":{}}]}",
      "{\"channel\":\"user\",\"events\":[{\"orders\":[\"x\"]}]}",
      "{\"channel\":\"user\",\"events\":[{\"orders\":[" + order.substr(0, 90),
      "{\"channel\":\"user\",\"events\":[{\"orders\":[" + order + "]}]}x",
      "{\"channel\":\"us\\q\"}",
      "{\"channel\":\"user\" \"x\":1}",
  };
  for (const std::string& f : frames) {
    SCOPED_TRACE(f.substr(0, 60));
    AufReader rd;
    const AdvUserFrame& r = rd.read(f);
    EXPECT_EQ(r.outcome, kAdvUserMalformed);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.fill_check_count, 0u);
    EXPECT_EQ(rd.feed().counters.malformed_frames, 1u);
  }
}

TEST(AdvUserFrames, SixtyFiveRisesListSixtyFour) {
  AufReader rd;
  std::vector<AufOrder> orders;
  for (uint64_t i = 1; i <= 65; ++i) orders.push_back(auf_order(0x1000 + i, "OPEN", "1"));
  const AdvUserFrame& r = rd.read(auf_frame(orders));
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  EXPECT_EQ(r.events, 65u);
  ASSERT_EQ(r.fill_check_count, 64u);
  EXPECT_TRUE(r.fill_checks_cut);
  // Ids run from 0x1001 to 0x1041, so the last listed entry is the 64th order, 0x1040, and the one
  // left out is 0x1041.
  EXPECT_EQ(r.fill_checks[63].client_order_id, 0x1000u + 64);
  EXPECT_EQ(rd.feed().counters.fill_checks, 64u);
  // The 65th rise was stored: the same quantity again lists nothing.
  const AdvUserFrame& again = rd.read(auf_frame({auf_order(0x1000 + 65, "OPEN", "1")}));
  // A rise dropped from the list is not offered again at the same quantity, so fill_checks_cut is
  // the caller's only sign that some order's fills still need checking.
  EXPECT_EQ(again.fill_check_count, 0u);
  EXPECT_FALSE(again.fill_checks_cut);
}

TEST(AdvUserFrames, FullBatchStopsTheOrderAndSaysSo) {
  AufReader rd;
  const std::string frame = auf_frame(
      {auf_order(0x61, "OPEN", "0.1"), auf_order(0x62, "OPEN", "0.1"), auf_order(0x63, "OPEN", "0.1")});
  // 356 bytes hold two events; the third would need 384. The odd remainder checks that no partial
  // event is written.
  const AdvUserFrame& r = rd.read(frame, 2 * 128 + 100);
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  EXPECT_EQ(r.events, 2u);
  EXPECT_TRUE(r.batch_full);
  EXPECT_EQ(r.fill_check_count, 2u);  // the third stopped before its quantity
  // The third order has a slot although its acknowledgement did not fit. That slot is not marked
  // as acknowledged, so the next read delivers both the event and the fill check.
  EXPECT_EQ(rd.feed().progress_count, 3u);

  const AdvUserFrame& next = rd.read(frame);
  EXPECT_FALSE(next.batch_full);
  ASSERT_EQ(next.events, 1u);
  EXPECT_EQ(auf_at<uint64_t>(rd.event(0), 64), 0x63u);
  ASSERT_EQ(next.fill_check_count, 1u);
  EXPECT_EQ(next.fill_checks[0].client_order_id, 0x63u);

  // No room for the closing event: the order stays tracked until a later update ends it.
  AufReader cut;
  ASSERT_EQ(cut.read(auf_frame({auf_order(0x64)})).events, 1u);
  const AdvUserFrame& c = cut.read(auf_frame({auf_order(0x64, "CANCELLED")}), 64);
  EXPECT_EQ(c.events, 0u);
  EXPECT_TRUE(c.batch_full);
  // With no event written the outcome is the same as for an idle frame, so batch_full has to be
  // looked at separately.
  EXPECT_EQ(c.outcome, kAdvUserNothing);
  EXPECT_TRUE(cut.tracked(0x64));
  EXPECT_EQ(cut.read(auf_frame({auf_order(0x64, "CANCELLED")})).events, 1u);
  EXPECT_FALSE(cut.tracked(0x64));
}

TEST(AdvUserFrames, FullTableRefusesNewOrdersUntilOneEnds) {
  AufReader rd;
  uint64_t next_id = 1;
  while (rd.feed().progress_count < kAdvProgressLimit) {
    std::vector<AufOrder> orders;
    // The id bound shortens the last frame so that exactly kAdvProgressLimit orders are sent. A
    // batch must have room for 200 events, 25'600 bytes, or the assertion below ends the test.
    for (int i = 0; i < 200 && next_id <= kAdvProgressLimit; ++i) orders.push_back(auf_order(next_id++));
    ASSERT_EQ(rd.read(auf_frame(orders)).events, orders.size());
  }
  const AdvUserFrame& refused = rd.read(auf_frame({auf_order(90'001)}));
  // A refused order gets no acknowledgement and no slot; the counter records it. Sending it again
  // after a slot is freed, as below, works like a first update.
  EXPECT_EQ(refused.events, 0u);
  EXPECT_EQ(rd.feed().counters.table_full, 1u);
  EXPECT_FALSE(rd.tracked(90'001));
  // Every tracked order is still found after the table filled up.
  for (uint64_t id = 1; id <= kAdvProgressLimit; id += 97) ASSERT_TRUE(rd.tracked(id)) << id;

  // The order was acknowledged while the table was filling, so this frame gives only a fill check
  // and then frees the slot.
  EXPECT_EQ(rd.read(auf_frame({auf_order(17, "FILLED", "1")})).fill_check_count, 1u);
  EXPECT_EQ(rd.feed().progress_count, kAdvProgressLimit - 1);
  const AdvUserFrame& taken = rd.read(auf_frame({auf_order(90'001)}));
  EXPECT_EQ(taken.events, 1u);
  EXPECT_TRUE(rd.tracked(90'001));
  // Checks every id, not a sample: freeing slot 17 and reusing the space must not make any other
  // order unreachable.
  for (uint64_t id = 1; id <= kAdvProgressLimit; ++id) {
    if (id != 17) {
      ASSERT_TRUE(rd.tracked(id)) << id;
    }
  }
}

TEST(AdvUserFrames, RepeatedFinalUpdateStartsAfresh) {
  AufReader rd;
  const std::string frame = auf_frame({auf_order(0x71, "CANCELLED")});
  // The final update frees the slot, so nothing remembers the order and the second round repeats
  // both events. Whoever consumes the events must cope with a closed order being acknowledged and
  // cancelled again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rd.read(frame);
    EXPECT_EQ(rd.types(), (std::vector<uint8_t>{5, 7}));
    EXPECT_EQ(rd.feed().progress_count, 0u);
  }
}

TEST(AdvUserFrames, ByteOrderMarkEscapedKeysAndDuplicateChannel) {
  AufReader rd;
  const std::string order = auf_order_json(auf_order(0x81));
  const AdvUserFrame& r =
      rd.read("\xEF\xBB\xBF{\"chan\\u006eel\":\"user\",\"ev\\u0065nts\":[{\"orders\":[" + order +
              "]}]}");
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  EXPECT_EQ(r.events, 1u);

  // Applied orders are handed back even when a later "channel" makes it a control frame.
  AufReader dup;
  // The later channel decides the control kind but does not undo what was applied, so events must
  // be handled by their count and not skipped because the frame is a control frame.
  const AdvUserFrame& d = dup.read("{\"channel\":\"user\",\"events\":[{\"orders\":[" +
                                   auf_order_json(auf_order(0x82)) +
                                   "]}],\"channel\":\"heartbeats\"}");
  EXPECT_EQ(d.control, kAdvControlHeartbeat);
  EXPECT_EQ(d.events, 1u);
  EXPECT_TRUE(dup.tracked(0x82));
}

TEST(AdvUserFrames, MembersTakenAsStringsOnly) {
  AufReader rd;
  // A number as the quantity is no quantity (0), and the order still reads.
  std::string json = auf_order_json(auf_order(0x91));
  const std::string q = "\"cumulative_quantity\":\"0\"";
  // Depends on the exact text written by auf_order_json; if the member is not found, replace()
  // throws out_of_range.
  json.replace(json.find(q), q.size(), "\"cumulative_quantity\":0.5");
  const AdvUserFrame& r =
      rd.read("{\"channel\":\"user\",\"events\":[{\"type\":\"snapshot\",\"orders\":[" + json +
              "],\"positions\":{\"perpetual_futures_positions\":[]}}]}");
  ASSERT_EQ(r.outcome, kAdvUserEvents);
  EXPECT_EQ(r.fill_check_count, 0u);
  // A status given as a number is no status: malformed.
  std::string bad = auf_order_json(auf_order(0x92));
  const std::string s = "\"status\":\"OPEN\"";
  bad.replace(bad.find(s), s.size(), "\"status\":1");
  EXPECT_EQ(rd.read("{\"channel\":\"user\",\"events\":[{\"orders\":[" + bad + "]}]}").outcome,
            kAdvUserMalformed);
  // An event without orders applies nothing, and that is no fault.
  EXPECT_EQ(rd.read(R"({"channel":"user","events":[{"type":"update"}]})").outcome,
            kAdvUserNothing);
}

TEST(AdvUserFrames, LongVenueOrderIdIsCut) {
  AufReader rd;
  AufOrder o = auf_order(0xa1, "OPEN", "3");
  o.order_id = std::string(50, 'f');
  const AdvUserFrame& r = rd.read(auf_frame({o}));
  ASSERT_EQ(r.events, 1u);
  // Forty characters fill offsets 72 to 111 completely, so no zero padding remains and the length
  // byte follows directly. The fill check's copy is cut at the same length.
  auf_expect_venue_id(rd.event(0), std::string(40, 'f'));
  ASSERT_EQ(r.fill_check_count, 1u);
  EXPECT_EQ(r.fill_checks[0].venue_order_id_view(), std::string(40, 'f'));
}

}  // namespace
}  // namespace quovix::venues::coinbase
