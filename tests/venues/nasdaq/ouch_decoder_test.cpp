#include "venues/nasdaq/ouch_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/alloc_count.hpp"

namespace quovix::venues::nasdaq {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

void set_be32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}

template <class T>
T at(const uint8_t* p, std::size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

std::string_view text_at(const uint8_t* p, std::size_t off, std::size_t len_off) {
  return {reinterpret_cast<const char*>(p + off), p[len_off]};
}

constexpr int64_t kShare = 100'000'000;
constexpr uint64_t kId = 0x123456789abc;
constexpr int64_t kMidnight = 1'700'000'000'000'000'000;
constexpr uint64_t kTs = 34'200'000'000'000;  // 09:30
constexpr int64_t kRecv = 1'700'000'034'200'500'000;

// Replies built with python3 struct (UserRefNum 1, AAPL, Order Reference Number 555):
//   Accepted  ">cQIcI8sQccQcccc14sH" b"A", ts, 1, b"B", 100, b"AAPL    ", 123400, b"0",
//             b"Y", 555, b"P", b"N", b"N", b"L", b"qv123456789abc", 0
//   Executed  ">cQIIQcQH" b"E", ts+1000, 1, 40, 123400, b"A", 9001, 0
//   Canceled  ">cQIIc" b"C", ts+2000, 1, 60, b"U"
//   Rejected  ">cQIH14s" b"J", ts+3000, 1, 42, b"qv123456789abc"
//   Replaced  ">cQIIcI8sQccQcccc14sH" b"U", ts+4000, 1, 2, b"B", 200, b"AAPL    ",
//             123500, b"0", b"Y", 556, b"P", b"N", b"N", b"L", b"qv123456789abd", 0
//   Cancel Reject ">cQI" b"I", ts+5000, 1;  Modified ">cQIcI" b"M", ts+6000, 1, b"S", 70
//   Account Query ">cQI" b"Q", ts, 500;  System Event ">cQc" b"S", ts, b"O"
// with ts = 34,200,000,000,000.
const Bytes kAccepted = hex_bytes(
    "4100001f1aced9f0000000000142000000644141504c20202020000000000001e2083059000000000000022b"
    "504e4e4c71763132333435363738396162630000");
const Bytes kExecuted =
    hex_bytes("4500001f1aced9f3e80000000100000028000000000001e2084100000000000023290000");
const Bytes kCanceled = hex_bytes("4300001f1aced9f7d0000000010000003c55");
const Bytes kRejected = hex_bytes("4a00001f1aced9fbb800000001002a7176313233343536373839616263");
const Bytes kReplaced = hex_bytes(
    "5500001f1aced9ffa0000000010000000242000000c84141504c20202020000000000001e26c30590000000000"
    "00022c504e4e4c71763132333435363738396162640000");
const Bytes kCancelReject = hex_bytes("4900001f1aceda038800000001");
const Bytes kModified = hex_bytes("4d00001f1aceda0770000000015300000046");
const Bytes kQuery = hex_bytes("5100001f1aced9f000000001f4");
const Bytes kSystemEvent = hex_bytes("5300001f1aced9f0004f");

struct Harness {
  explicit Harness(std::size_t ring_bytes = 1 << 16) : ring(ring_bytes) {
    writer.ring = &ring;
    enc = std::make_unique<OuchEncoder>();
    dec = std::make_unique<OuchDecoder>(VenueId{3}, &enc->refs(), kMidnight);
    dec->symbols().bind("AAPL", 4, 7);
    enc->symbols().bind("AAPL", 4, 7);
  }
  DecodeResult feed(const Bytes& m) { return dec->on_message(m.data(), m.size(), kRecv, writer); }
  // The next event on the ring, copied; empty when none.
  Bytes next_event() {
    const uint8_t* p = ring.front();
    if (p == nullptr) return {};
    Bytes e(p, p + at<uint32_t>(p, 0));
    ring.pop();
    return e;
  }
  uint32_t assign(uint64_t id) { return enc->refs().assign(id); }

  MsgRing ring;
  RingWriter writer;
  std::unique_ptr<OuchEncoder> enc;
  std::unique_ptr<OuchDecoder> dec;
};

// ---- Reading rules ------------------------------------------------------------------

// The documented length rule, written out plainly.
struct LengthRow {
  char type;
  std::size_t fixed;
  bool exact;
};
constexpr LengthRow kLengthRows[] = {
    {'A', 62, false}, {'B', 36, true},  {'C', 18, true},  {'D', 32, true},
    {'E', 34, false}, {'G', 17, false}, {'I', 13, true},  {'J', 29, true},
    {'K', 17, false}, {'M', 18, true},  {'P', 13, true},  {'Q', 13, true},
    {'R', 14, false}, {'T', 30, true},  {'U', 66, false}, {'X', 25, false},
};

TEST(OuchReplyRulesTest, LengthRuleForEveryType) {
  for (const LengthRow& row : kLengthRows) {
    SCOPED_TRACE(std::string(1, row.type));
    const std::size_t f = row.fixed;
    auto make = [&](std::size_t len, std::initializer_list<uint8_t> tail) {
      Bytes m(len, 0);
      m[0] = static_cast<uint8_t>(row.type);
      std::size_t i = f;
      for (uint8_t b : tail) m[i++] = b;
      return m;
    };
    struct Case {
      const char* name;
      Bytes msg;
      bool ok;
    };
    const Case cases[] = {
        {"f-1", make(f - 1, {}), false},
        {"f", make(f, {}), row.exact},
        {"f+1", make(f + 1, {}), false},
        {"f+2, no appendage", make(f + 2, {0, 0}), true},
        {"one element", make(f + 5, {0, 3, 2, 0x0c, 'P'}), true},
        {"two elements, trailing byte", make(f + 12, {0, 9, 2, 0x0c, 'P', 5, 3, 0, 0, 0, 1}), true},
        {"appendage past the end", make(f + 4, {0, 3, 2, 0x0c}), false},
        {"zero element length", make(f + 5, {0, 3, 0, 0x0c, 'P'}), false},
        {"element past the appendage", make(f + 6, {0, 3, 3, 0x0c, 'P', 'P'}), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ouch_reply_well_formed(c.msg.data(), c.msg.size()), c.ok);
    }
  }
  Bytes s(9, 0);
  s[0] = 'S';
  EXPECT_FALSE(ouch_reply_well_formed(s.data(), s.size()));
  s.resize(10);
  EXPECT_TRUE(ouch_reply_well_formed(s.data(), s.size()));
  s.resize(11);  // no appendage rule for a System Event
  EXPECT_TRUE(ouch_reply_well_formed(s.data(), s.size()));
  const uint8_t z[40] = {'Z'};
  EXPECT_FALSE(ouch_reply_well_formed(z, sizeof z));
}

TEST(OuchReplyRulesTest, FieldOffsetsAreTheDocumentedOnes) {
  namespace r = ouch_reply;
  const std::size_t got[] = {
      r::kTimestamp,           r::kUserRefNum,
      r::accepted::kSide,      r::accepted::kQuantity,
      r::accepted::kSymbol,    r::accepted::kOrderRef,
      r::accepted::kState,     r::accepted::kClOrdId,
      r::replaced::kOriginal,  r::replaced::kUserRefNum,
      r::replaced::kSide,      r::replaced::kQuantity,
      r::replaced::kSymbol,    r::replaced::kOrderRef,
      r::replaced::kState,     r::replaced::kClOrdId,
      r::executed::kQuantity,  r::executed::kPrice,
      r::executed::kLiquidity, r::executed::kMatch,
      r::canceled::kQuantity,  r::canceled::kReason,
      r::rejected::kReason,    r::rejected::kClOrdId,
      r::modified::kSide,      r::modified::kQuantity,
      r::kNextUserRefNum,      r::kEventCode,
  };
  const std::size_t documented[] = {1,  9,  13, 14, 18, 36, 47, 48, 9,  13, 17, 18, 22, 40,
                                    51, 52, 13, 17, 25, 26, 13, 17, 13, 15, 13, 14, 9,  9};
  ASSERT_EQ(std::size(got), std::size(documented));
  for (std::size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], documented[i]) << i;
}

TEST(OuchReplyRulesTest, RejectReasonTexts) {
  struct Case {
    uint16_t code;
    std::string_view text;
  };
  const Case cases[] = {
      {1, "Quote Unavailable"},
      {31, "Exceeds Maximum Allowed Notional Value"},
      {42, "Risk: Duplicate Message Rate Restriction"},
      {51, "Risk: IPO Market Buy Not Allowed"},
      {64, "Invalid AIQ"},
      {0, "Unknown reject reason"},
      {52, "Unknown reject reason"},
      {65535, "Unknown reject reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ouch_reject_reason_text(c.code), c.text);
  }
}

TEST(OuchReplyRulesTest, LiquidityClasses) {
  const std::string_view added = "1245789AJNWefgjku";
  const std::string_view removed = "36Rdmpqrt";
  for (int f = 0; f < 256; ++f) {
    const char c = static_cast<char>(f);
    const uint8_t want = added.find(c) != std::string_view::npos     ? 1
                         : removed.find(c) != std::string_view::npos ? 2
                                                                     : 0;
    EXPECT_EQ(ouch_liquidity_class(static_cast<uint8_t>(f)), want) << f;
  }
}

TEST(OuchDecoderTest, MalformedAndUnknownChangeNothing) {
  Harness h;
  h.assign(kId);
  struct Case {
    const char* name;
    Bytes msg;
    DecodeResult want;
  };
  Bytes f1 = kAccepted;
  f1.resize(63);  // f + 1
  Bytes broken = kAccepted;
  broken.back() = 3;  // appendage length 3 with nothing behind it
  Bytes side = kAccepted;
  side[13] = 'X';
  Bytes price = kExecuted;
  price[17] = 0x7f;  // above the largest price a 1e-8 value holds
  const Case cases[] = {
      {"empty", Bytes{}, DecodeResult::Malformed},
      {"accepted f+1", f1, DecodeResult::Malformed},
      {"broken appendage", broken, DecodeResult::Malformed},
      {"bad side letter", side, DecodeResult::Malformed},
      {"price out of range", price, DecodeResult::Malformed},
      {"unknown type", Bytes{'Z', 0, 0, 0}, DecodeResult::UnknownType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.feed(c.msg), c.want);
    EXPECT_TRUE(h.next_event().empty());
    EXPECT_EQ(h.dec->live_orders(), 0u);
    EXPECT_EQ(h.enc->refs().user_ref_of(kId), 1u);
  }
  EXPECT_EQ(h.dec->counters().malformed, 5u);
  EXPECT_EQ(h.dec->counters().unknown_type, 1u);
}

// ---- Replies ------------------------------------------------------------------------

TEST(OuchDecoderTest, AcceptedPostsAckAndStoresOrder) {
  Harness h;
  ASSERT_EQ(h.assign(kId), 1u);
  h.dec->set_sequence(17);
  ASSERT_EQ(h.feed(kAccepted), DecodeResult::Applied);
  const Bytes e = h.next_event();
  ASSERT_EQ(e.size(), 128u);
  EXPECT_EQ(e[4], 5);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], 3);
  EXPECT_EQ(at<uint32_t>(e.data(), 8), 7u);
  EXPECT_EQ(at<uint64_t>(e.data(), 24), 17u);
  EXPECT_EQ(at<int64_t>(e.data(), 32), kMidnight + static_cast<int64_t>(kTs));
  EXPECT_EQ(at<int64_t>(e.data(), 40), kRecv);
  EXPECT_EQ(at<uint64_t>(e.data(), 64), kId);
  EXPECT_EQ(text_at(e.data(), 72, 112), "555");
  EXPECT_EQ(e[113], 0);
  const OuchOrder* o = h.dec->find_order(1);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->client_order_id, kId);
  EXPECT_EQ(o->order_ref, 555u);
  EXPECT_EQ(o->remaining, 100 * kShare);
  EXPECT_EQ(o->filled, 0);
  EXPECT_EQ(o->instrument, 7);
  EXPECT_EQ(o->side, 0);
  EXPECT_TRUE(h.next_event().empty());
}

// A reply is dated by its own day: from the midnight of the date it was received on, also
// before the venue's tick has turned the day and after it, unless its time of day lies hours
// past the receipt's, when it was sent the day before; a host clock off by less than that
// moves no reply by a day.
TEST(OuchDecoderTest, AReplyIsDatedByItsOwnDayAcrossMidnight) {
  constexpr int64_t kDayNs = 86'400'000'000'000;
  constexpr int64_t kHourNs = 3'600'000'000'000;
  const itch::ExchangeDayBase day{kMidnight - kDayNs, kMidnight, kMidnight + kDayNs};
  const itch::ExchangeDayBase turned{kMidnight, kMidnight + kDayNs, kMidnight + 2 * kDayNs};
  struct Case {
    const char* what;
    itch::ExchangeDayBase day;
    int64_t recv;
    int64_t dated;
  };
  const Case cases[] = {
      {"received that morning", day, kMidnight + static_cast<int64_t>(kTs) + 500'000,
       kMidnight + static_cast<int64_t>(kTs)},
      {"received the next morning before the tick turned the day", day,
       kMidnight + kDayNs + static_cast<int64_t>(kTs) + 500'000,
       kMidnight + kDayNs + static_cast<int64_t>(kTs)},
      {"sent the day before, received at 01:00 after the turn", turned,
       kMidnight + kDayNs + kHourNs, kMidnight + static_cast<int64_t>(kTs)},
      {"receipt time unknown", turned, 0, kMidnight + kDayNs + static_cast<int64_t>(kTs)},
      {"the host clock 90 minutes behind", day,
       kMidnight + static_cast<int64_t>(kTs) - 90 * 60'000'000'000,
       kMidnight + static_cast<int64_t>(kTs)},
      {"received the evening before, read after the tick turned the day", turned,
       kMidnight + kDayNs - kHourNs, kMidnight + static_cast<int64_t>(kTs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    ASSERT_EQ(h.assign(kId), 1u);
    h.dec->set_day(c.day);
    ASSERT_EQ(h.dec->on_message(kAccepted.data(), kAccepted.size(), c.recv, h.writer),
              DecodeResult::Applied);
    const Bytes e = h.next_event();
    ASSERT_EQ(e.size(), 128u);
    EXPECT_EQ(at<int64_t>(e.data(), 32), c.dated);
  }
}

TEST(OuchDecoderTest, AcceptedDeadIsAckThenDone) {
  Harness h;
  h.assign(kId);
  Bytes m = kAccepted;
  m[47] = 'D';
  ASSERT_EQ(h.feed(m), DecodeResult::Applied);
  const Bytes ack = h.next_event();
  const Bytes done = h.next_event();
  ASSERT_EQ(ack.size(), 128u);
  ASSERT_EQ(done.size(), 128u);
  EXPECT_EQ(ack[4], 5);
  EXPECT_EQ(done[4], 10);
  EXPECT_EQ(at<uint64_t>(done.data(), 64), kId);
  EXPECT_EQ(text_at(done.data(), 72, 112), "555");
  EXPECT_EQ(h.dec->find_order(1), nullptr);
  EXPECT_EQ(h.enc->refs().user_ref_of(kId), 0u);
  EXPECT_EQ(h.dec->counters().events, 2u);
}

TEST(OuchDecoderTest, ExecutionsFillThenEndTheOrder) {
  Harness h;
  h.assign(kId);
  h.feed(kAccepted);
  h.next_event();
  ASSERT_EQ(h.feed(kExecuted), DecodeResult::Applied);  // 40 of 100
  Bytes e = h.next_event();
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e[4], 9);
  EXPECT_EQ(at<uint32_t>(e.data(), 8), 7u);
  EXPECT_EQ(at<uint64_t>(e.data(), 24), 0u);
  EXPECT_EQ(at<int64_t>(e.data(), 32), kMidnight + static_cast<int64_t>(kTs) + 1000);
  EXPECT_EQ(at<int64_t>(e.data(), 40), kRecv);
  EXPECT_EQ(at<uint64_t>(e.data(), 64), kId);
  EXPECT_EQ(text_at(e.data(), 72, 112), "555");
  EXPECT_EQ(text_at(e.data(), 113, 153), "9001");
  EXPECT_EQ(at<int64_t>(e.data(), 160), 1'234'000'000);
  EXPECT_EQ(at<int64_t>(e.data(), 168), 40 * kShare);
  EXPECT_EQ(at<int64_t>(e.data(), 176), 40 * kShare);
  EXPECT_EQ(at<int64_t>(e.data(), 184), 60 * kShare);
  EXPECT_EQ(e[200], 0);
  EXPECT_EQ(e[201], 1);  // 'A' added liquidity
  EXPECT_EQ(e[203], 0);  // a live fill, not replayed

  Bytes rest = kExecuted;
  set_be32(rest, 13, 60);
  rest[25] = 'R';
  ASSERT_EQ(h.feed(rest), DecodeResult::Applied);
  e = h.next_event();
  EXPECT_EQ(at<int64_t>(e.data(), 176), 100 * kShare);
  EXPECT_EQ(at<int64_t>(e.data(), 184), 0);
  EXPECT_EQ(e[201], 2);
  EXPECT_EQ(h.dec->find_order(1), nullptr);
  EXPECT_EQ(h.enc->refs().user_ref_of(kId), 0u);

  // Another execution of the ended order: counted, no event.
  EXPECT_EQ(h.feed(rest), DecodeResult::Counted);
  EXPECT_TRUE(h.next_event().empty());
  EXPECT_EQ(h.dec->counters().unknown_ref, 1u);
}

TEST(OuchDecoderTest, CanceledFullPartialAndReasons) {
  struct Case {
    const char* name;
    uint32_t shares;
    uint8_t reason;
    int type;  // 0: no event
    int64_t remaining_after;
  };
  const Case cases[] = {
      {"exactly the remaining", 100, 'U', 7, 0},
      {"one share less", 99, 'U', 0, kShare},
      {"more than the remaining", 500, 'U', 7, 0},
      {"immediate or cancel", 100, 'I', 10, 0},
      {"timeout", 100, 'T', 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.assign(kId);
    h.feed(kAccepted);
    h.next_event();
    Bytes m = kCanceled;
    set_be32(m, 13, c.shares);
    m[17] = c.reason;
    h.feed(m);
    const Bytes e = h.next_event();
    if (c.type == 0) {
      EXPECT_TRUE(e.empty());
      ASSERT_NE(h.dec->find_order(1), nullptr);
      EXPECT_EQ(h.dec->find_order(1)->remaining, c.remaining_after);
      EXPECT_EQ(h.dec->counters().partial_cancels, 1u);
      continue;
    }
    ASSERT_EQ(e.size(), 128u);
    EXPECT_EQ(e[4], c.type);
    EXPECT_EQ(at<uint64_t>(e.data(), 64), kId);
    EXPECT_EQ(text_at(e.data(), 72, 112), "555");
    EXPECT_EQ(at<int64_t>(e.data(), 120), 0);
    EXPECT_EQ(at<int64_t>(e.data(), 32), kMidnight + static_cast<int64_t>(kTs) + 2000);
    EXPECT_EQ(h.dec->find_order(1), nullptr);
    EXPECT_EQ(h.enc->refs().user_ref_of(kId), 0u);
  }
}

TEST(OuchDecoderTest, AiqCanceledCarriesFilledQuantity) {
  Harness h;
  h.assign(kId);
  h.feed(kAccepted);
  h.feed(kExecuted);  // 40 filled
  h.next_event();
  h.next_event();
  Bytes m(32, 0);  // AIQ Canceled: the Canceled fields, then more the reader skips
  std::memcpy(m.data(), kCanceled.data(), kCanceled.size());
  m[0] = 'D';
  ASSERT_EQ(h.feed(m), DecodeResult::Applied);  // 60 shares: the whole remaining
  const Bytes e = h.next_event();
  EXPECT_EQ(e[4], 7);
  EXPECT_EQ(at<int64_t>(e.data(), 120), 40 * kShare);
}

TEST(OuchDecoderTest, RejectedReason42LosesItsLastLetter) {
  Harness h;
  h.assign(kId);
  ASSERT_EQ(h.feed(kRejected), DecodeResult::Applied);
  const Bytes e = h.next_event();
  ASSERT_EQ(e.size(), 128u);
  EXPECT_EQ(e[4], 6);
  EXPECT_EQ(at<uint32_t>(e.data(), 8), 0xFFFFFFFFu);
  EXPECT_EQ(at<uint64_t>(e.data(), 64), kId);
  EXPECT_EQ(e[72], 64);
  EXPECT_EQ(at<int32_t>(e.data(), 76), 42);
  EXPECT_EQ(e[120], 39);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(e.data() + 80), 40),
            std::string_view("Risk: Duplicate Message Rate Restrictio\0", 40));
  EXPECT_EQ(h.enc->refs().user_ref_of(kId), 0u);
}

TEST(OuchDecoderTest, ReplacedTakesOverFilledAndFlagsTheAck) {
  Harness h;
  h.assign(kId);
  h.assign(kId + 1);  // the replace's new id: UserRefNum 2
  h.feed(kAccepted);
  h.feed(kExecuted);
  h.next_event();
  h.next_event();
  ASSERT_EQ(h.feed(kReplaced), DecodeResult::Applied);
  const Bytes e = h.next_event();
  EXPECT_EQ(e[4], 5);
  EXPECT_EQ(e[113], 1);
  EXPECT_EQ(at<uint64_t>(e.data(), 64), kId + 1);
  EXPECT_EQ(text_at(e.data(), 72, 112), "556");
  EXPECT_EQ(h.dec->find_order(1), nullptr);
  EXPECT_EQ(h.enc->refs().user_ref_of(kId), 0u);
  const OuchOrder* o = h.dec->find_order(2);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->filled, 40 * kShare);
  EXPECT_EQ(o->remaining, 200 * kShare);
  EXPECT_EQ(o->client_order_id, kId + 1);

  Bytes dead = kReplaced;  // replayed as dead: done with the filled quantity
  dead[51] = 'D';
  ASSERT_EQ(h.feed(dead), DecodeResult::Applied);
  h.next_event();
  const Bytes done = h.next_event();
  EXPECT_EQ(done[4], 10);
  EXPECT_EQ(at<int64_t>(done.data(), 120), 40 * kShare);
  EXPECT_EQ(h.dec->find_order(2), nullptr);
}

TEST(OuchDecoderTest, CancelRejectModifiedQueryAndSystemEvent) {
  Harness h;
  h.assign(kId);
  h.feed(kAccepted);
  h.next_event();
  ASSERT_EQ(h.feed(kCancelReject), DecodeResult::Applied);
  const Bytes e = h.next_event();
  EXPECT_EQ(e[4], 8);
  EXPECT_EQ(at<uint32_t>(e.data(), 8), 7u);
  EXPECT_EQ(e[72], 64);
  EXPECT_EQ(at<int32_t>(e.data(), 76), 73);
  EXPECT_EQ(text_at(e.data(), 80, 120), "Cancel Reject");
  EXPECT_NE(h.dec->find_order(1), nullptr);  // the order stays live

  ASSERT_EQ(h.feed(kModified), DecodeResult::Applied);
  EXPECT_EQ(h.dec->find_order(1)->remaining, 70 * kShare);
  EXPECT_EQ(h.dec->find_order(1)->side, 1);
  EXPECT_TRUE(h.next_event().empty());

  ASSERT_EQ(h.feed(kQuery), DecodeResult::Applied);
  EXPECT_EQ(h.enc->refs().next(), 500u);
  ASSERT_EQ(h.feed(kSystemEvent), DecodeResult::Applied);
  EXPECT_EQ(h.dec->last_system_event(), 'O');
  const Bytes pending = hex_bytes("50000000000000000000000001");  // Cancel Pending
  EXPECT_EQ(h.feed(pending), DecodeResult::Counted);
  EXPECT_EQ(h.dec->counters().ignored, 1u);
  Bytes pending_f1 = pending;
  pending_f1.push_back(0);
  EXPECT_EQ(h.feed(pending_f1), DecodeResult::Malformed);
  EXPECT_TRUE(h.next_event().empty());
}

TEST(OuchDecoderTest, ReplayedAcceptedKeepsWhatWasFilled) {
  Harness h;
  h.assign(kId);
  h.feed(kAccepted);
  h.feed(kExecuted);
  h.feed(kAccepted);  // the same reply again
  const OuchOrder* o = h.dec->find_order(1);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->filled, 40 * kShare);
  EXPECT_EQ(o->remaining, 60 * kShare);
  EXPECT_EQ(h.dec->live_orders(), 1u);
}

// ---- Lookups ------------------------------------------------------------------------

TEST(OuchDecoderTest, OrderIdForFallsBackInOrder) {
  Harness h;
  const uint8_t zero_hex[] = "qv000000000000";
  const uint8_t upper_hex[] = "qv00000000ABCD";
  const uint8_t good_hex[] = "qv0000000000ab";
  EXPECT_EQ(h.dec->order_id_for(0, nullptr), 0u);
  EXPECT_EQ(h.dec->order_id_for(0, good_hex), 0xabu);
  EXPECT_EQ(h.dec->order_id_for(0, zero_hex), 0u);
  EXPECT_EQ(h.dec->order_id_for(0, upper_hex), 0u);

  // An order accepted under UserRefNum 0 (named by its ClOrdID) lives in the table.
  Bytes m = kAccepted;
  set_be32(m, 9, 0);
  ASSERT_EQ(h.feed(m), DecodeResult::Applied);
  EXPECT_EQ(h.dec->order_id_for(0, zero_hex), kId);  // all-zero hex: the table answers
  EXPECT_EQ(h.dec->order_id_for(0, nullptr), kId);

  // The UserRefNums come first.
  h.assign(999);
  EXPECT_EQ(h.dec->order_id_for(1, good_hex), 999u);
}

TEST(OuchDecoderTest, CollidingLiveOrdersSurviveForgetting) {
  // UserRefNums sharing one home slot of the 65,536-slot table, by the documented hash.
  auto home = [](uint32_t r) { return (uint64_t{r} * 0x9E3779B97F4A7C15ull) >> 48; };
  std::vector<uint32_t> refs{1};
  for (uint32_t r = 2; refs.size() < 4; ++r) {
    if (home(r) == home(1)) refs.push_back(r);
  }
  Harness h;
  for (uint32_t r : refs) {
    Bytes m = kAccepted;
    set_be32(m, 9, r);
    const uint64_t id = 0x1000 + r;
    char clordid[15];
    std::snprintf(clordid, sizeof clordid, "qv%012llx", static_cast<unsigned long long>(id));
    std::memcpy(m.data() + 48, clordid, 14);
    ASSERT_EQ(h.feed(m), DecodeResult::Applied);
  }
  ASSERT_EQ(h.dec->live_orders(), 4u);
  h.dec->forget_user_ref(refs[0]);
  h.dec->forget_user_ref(refs[2]);
  EXPECT_EQ(h.dec->live_orders(), 2u);
  EXPECT_EQ(h.dec->find_order(refs[0]), nullptr);
  EXPECT_EQ(h.dec->find_order(refs[2]), nullptr);
  ASSERT_NE(h.dec->find_order(refs[1]), nullptr);
  ASSERT_NE(h.dec->find_order(refs[3]), nullptr);
  EXPECT_EQ(h.dec->find_order(refs[1])->client_order_id, 0x1000u + refs[1]);
  EXPECT_EQ(h.dec->find_order(refs[3])->client_order_id, 0x1000u + refs[3]);
}

// ---- A full ring --------------------------------------------------------------------

struct TableImage {
  Bytes live;
  Bytes forward;
  Bytes reverse;
  uint64_t live_count;
  uint64_t refs;
};
TableImage image(const Harness& h) {
  const auto* live = reinterpret_cast<const uint8_t*>(h.dec->live_table());
  const auto* fwd = reinterpret_cast<const uint8_t*>(h.enc->refs().forward().direct);
  const auto* rev = reinterpret_cast<const uint8_t*>(h.enc->refs().reverse().direct);
  constexpr std::size_t kDirect = UserRefNumMap::kDirectSlots * sizeof(UserRefNumMap::DirectSlot);
  return {Bytes(live, live + kLiveOrderSlots * sizeof(OuchOrder)), Bytes(fwd, fwd + kDirect),
          Bytes(rev, rev + kDirect), h.dec->live_orders(), h.enc->refs().size()};
}
bool same(const TableImage& a, const TableImage& b) {
  return a.live == b.live && a.forward == b.forward && a.reverse == b.reverse &&
         a.live_count == b.live_count && a.refs == b.refs;
}

TEST(OuchDecoderTest, FullRingStopsWithNothingAppliedAndRetryAppliesOnce) {
  Harness h(512);
  h.assign(kId);
  ASSERT_EQ(h.feed(kAccepted), DecodeResult::Applied);
  h.next_event();
  // Leave 128 bytes free: a fill (256) and an ack with done (256) cannot go.
  uint8_t filler[128] = {};
  filler[0] = 128;
  filler[4] = 30;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.writer.push(filler));

  Bytes whole = kExecuted;
  set_be32(whole, 13, 100);
  Bytes dead = kAccepted;
  dead[47] = 'D';
  struct Case {
    const char* name;
    const Bytes* msg;
  };
  const Case cases[] = {{"executed", &whole}, {"accepted dead", &dead}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableImage before = image(h);
    const OuchDecoderCounters counted = h.dec->counters();
    EXPECT_EQ(h.feed(*c.msg), DecodeResult::RingFull);
    EXPECT_TRUE(same(before, image(h)));
    EXPECT_EQ(h.dec->counters().messages, counted.messages);
    EXPECT_EQ(h.dec->counters().ring_full, counted.ring_full + 1);
  }
  // The consumer catches up; the same packet offered again is applied once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.next_event().size(), 128u);
  ASSERT_EQ(h.feed(whole), DecodeResult::Applied);
  const Bytes fill = h.next_event();
  ASSERT_EQ(fill.size(), 256u);
  EXPECT_EQ(at<int64_t>(fill.data(), 176), 100 * kShare);
  EXPECT_EQ(at<int64_t>(fill.data(), 184), 0);
  EXPECT_EQ(h.dec->find_order(1), nullptr);
  EXPECT_TRUE(h.next_event().empty());
}

TEST(OuchDecoderTest, FullRingStopsCancelButNotPartialCancel) {
  Harness h(256);
  h.assign(kId);
  h.feed(kAccepted);
  h.next_event();
  uint8_t filler[128] = {128, 0, 0, 0, 30};
  ASSERT_TRUE(h.writer.push(filler));
  ASSERT_TRUE(h.writer.push(filler));
  Bytes partial = kCanceled;
  set_be32(partial, 13, 10);
  EXPECT_EQ(h.feed(partial), DecodeResult::Counted);  // no event needed
  EXPECT_EQ(h.dec->find_order(1)->remaining, 90 * kShare);
  Bytes full = kCanceled;
  set_be32(full, 13, 90);
  const TableImage before = image(h);
  EXPECT_EQ(h.feed(full), DecodeResult::RingFull);
  EXPECT_TRUE(same(before, image(h)));
  h.next_event();
  h.next_event();
  EXPECT_EQ(h.feed(full), DecodeResult::Applied);
  const Bytes e = h.next_event();
  ASSERT_EQ(e.size(), 128u);
  EXPECT_EQ(e[4], 7);
  EXPECT_EQ(h.dec->find_order(1), nullptr);
}

// ---- Reconcile ----------------------------------------------------------------------

TEST(OuchReconcileTest, HeaderAndEndTogetherOrNothing) {
  OrderMarks marks;
  marks.note_sent(40, 500);
  marks.answer(40);
  marks.note_sent(41, 1'000);
  marks.note_sent(42, 2'000);
  struct Case {
    const char* name;
    std::size_t fill_bytes;  // already on a 1,024-byte ring
    bool ok;
  };
  const Case cases[] = {
      {"room", 0, true}, {"room for one record", 704, false}, {"full", 1024, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgRing ring(1024);
    RingWriter w;
    w.ring = &ring;
    uint8_t filler[64] = {64, 0, 0, 0, 30};
    for (std::size_t n = 0; n < c.fill_bytes; n += 64) ASSERT_TRUE(w.push(filler));
    const uint64_t head = ring.head();
    EXPECT_EQ(publish_empty_reconcile(marks, w, 3, 5'000), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ring.head(), head);
      continue;
    }
    const uint8_t* p = ring.front();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(at<uint32_t>(p, 0), 192u);
    EXPECT_EQ(p[4], 15);
    EXPECT_EQ(p[6], 3);
    EXPECT_EQ(at<uint32_t>(p, 8), 0xFFFFFFFFu);
    EXPECT_EQ(p[64], 0);
    EXPECT_EQ(at<uint64_t>(p, 168), 40u);  // the id sent before the oldest open mark (41)
    EXPECT_EQ(p[176], 1);
    EXPECT_GT(at<int64_t>(p, 40), 0);
    ring.pop();
    p = ring.front();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[4], 15);
    EXPECT_EQ(p[64], 3);
    ring.pop();
    EXPECT_EQ(ring.front(), nullptr);
  }
  // Once the marks are old, the floor is the last id sent.
  MsgRing ring(1024);
  RingWriter w;
  w.ring = &ring;
  ASSERT_TRUE(publish_empty_reconcile(marks, w, 3, 20'000'000'000));
  EXPECT_EQ(at<uint64_t>(ring.front(), 168), 42u);
}

// ---- The hot path -------------------------------------------------------------------

TEST(OuchDecoderTest, RepliesAllocateNothing) {
  Harness h;
  Bytes acc = kAccepted;
  Bytes exe = kExecuted;
  set_be32(exe, 13, 100);
  h.feed(acc);  // warm up
  h.next_event();
  const uint64_t before = ::quovix::test::allocations();
  for (uint32_t r = 2; r < 2002; ++r) {
    h.assign(r + 5000);
    set_be32(acc, 9, r);
    set_be32(exe, 9, r);
    ASSERT_EQ(h.feed(acc), DecodeResult::Applied);
    ASSERT_EQ(h.feed(exe), DecodeResult::Applied);
    while (h.ring.front() != nullptr) h.ring.pop();
  }
  EXPECT_EQ(::quovix::test::allocations(), before);
  EXPECT_EQ(h.dec->live_orders(), 1u);  // the warm-up order
}

// Every reject reason of the OUCH 5.0 Rejected message (Nasdaq's "O*U*C*H Version 5.0"
// document, Appendix: Reject Reason Codes, on nasdaqtrader.com's trading products pages),
// driven through the decoder: the Rejected message is the venue's own word that the order
// was refused, so each becomes a reject with its code and text and the order's reference is
// forgotten; a code the appendix does not list is still that refusal, named as unknown.
TEST(OuchDecoderTest, DocumentedRejectReasonTable) {
  struct Row {
    uint16_t code;
    const char* text;
  };
  const Row rows[] = {
      {0x0001, "Quote Unavailable"},
      {0x0002, "Destination Closed"},
      {0x0003, "Invalid Display"},
      {0x0004, "Invalid Max Floor"},
      {0x0005, "Invalid Peg Type"},
      {0x0006, "Fat Finger"},
      {0x0007, "Halted"},
      {0x0008, "ISO Not Allowed"},
      {0x0009, "Invalid Side"},
      {0x000A, "Processing Error"},
      {0x000B, "Cancel Pending"},
      {0x000C, "Firm Not Authorized"},
      {0x000D, "Invalid Min Quantity"},
      {0x000E, "No Closing Reference Price"},
      {0x000F, "Other"},
      {0x0010, "Cancel Not Allowed"},
      {0x0011, "Pegging Not Allowed"},
      {0x0012, "Crossed Market"},
      {0x0013, "Invalid Quantity"},
      {0x0014, "Invalid Cross Order"},
      {0x0015, "Replace Not Allowed"},
      {0x0016, "Routing Not Allowed"},
      {0x0017, "Invalid Symbol"},
      {0x0018, "Test"},
      {0x0019, "Late LOC Too Aggressive"},
      {0x001A, "Retail Not Allowed"},
      {0x001B, "Invalid Midpoint Post Only Price"},
      {0x001C, "Invalid Destination"},
      {0x001D, "Invalid Price"},
      {0x001E, "Shares Exceed Threshold"},
      {0x001F, "Exceeds Maximum Allowed Notional Value"},
      {0x0020, "Risk: Aggregate Exposure Exceeded"},
      {0x0021, "Risk: Market Impact"},
      {0x0022, "Risk: Restricted Stock"},
      {0x0023, "Risk: Short Sell Restricted"},
      {0x0024, "Risk: ISO Not Allowed"},
      {0x0025, "Risk: Exceeds ADV Limit"},
      {0x0026, "Risk: Fat Finger"},
      {0x0027, "Risk: Locate Required"},
      {0x0028, "Risk: Symbol Message Rate Restriction"},
      {0x0029, "Risk: Port Message Rate Restriction"},
      {0x002A, "Risk: Duplicate Message Rate Restriction"},
      {0x002B, "Risk: Short Sell Not Allowed"},
      {0x002C, "Risk: Market Order Not Allowed"},
      {0x002D, "Risk: Pre-Market Not Allowed"},
      {0x002E, "Risk: Post-Market Not Allowed"},
      {0x002F, "Risk: Short Sell Exempt Not Allowed"},
      {0x0030, "Risk: Single Order Notional Exceeded"},
      {0x0031, "Risk: Max Quantity Exceeded"},
      {0x0032, "Reg SHO State Not Available"},
      {0x0033, "Risk: IPO Market Buy Not Allowed"},
      {0x0040, "Invalid AIQ"},
      // Not in the appendix.
      {0x0000, "Unknown reject reason"},
      {0x0034, "Unknown reject reason"},
      {0xFFFF, "Unknown reject reason"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    Harness h;
    h.assign(kId);
    Bytes m = kRejected;
    m[13] = static_cast<uint8_t>(r.code >> 8);
    m[14] = static_cast<uint8_t>(r.code & 0xFF);
    ASSERT_EQ(h.feed(m), DecodeResult::Applied);
    const Bytes e = h.next_event();
    ASSERT_EQ(e.size(), 128u);
    EXPECT_EQ(e[4], 6);
    EXPECT_EQ(at<uint64_t>(e.data(), 64), kId);
    EXPECT_EQ(at<int32_t>(e.data(), 76), r.code);
    EXPECT_EQ(text_at(e.data(), 80, 120), std::string_view(r.text).substr(0, 39));
    EXPECT_EQ(h.enc->refs().user_ref_of(kId), 0u);
    EXPECT_TRUE(h.next_event().empty());
  }
}

}  // namespace
}  // namespace quovix::venues::nasdaq
