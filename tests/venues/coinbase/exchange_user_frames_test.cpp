/*
 * Feeds JSON frames of the Coinbase user channel to UserDecoder and checks the binary events it
 * writes, byte offset by byte offset. A "received" frame enters an order in the decoder's table;
 * later "match", "change" and "done" frames are resolved against that table, so most tests must
 * send "received" first. The output buffer is filled with a poison byte beforehand, which shows
 * both what was written and what was left alone. Counters on the decoder accumulate over the
 * frames of one test and are checked at its end. The free text helpers for decimals and client ids
 * are tested separately at the bottom.
 */
#include "venues/coinbase/exchange_user_frames.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "support/alloc_count.hpp"

namespace quovix::venues::coinbase {
namespace {

// The venue number the decoder is built with; it also has to appear in byte 6 of every event.
constexpr uint8_t kUftVenue = 6;
// The wall time and the tick value are arbitrary but have distinct digits, so swapped or cut
// fields in the event header show up.
constexpr int64_t kUftWall = 1'700'000'000'123'456'789;
constexpr uint64_t kUftTsc = 0x1122334455667788ull;
// A nonzero filler. Zero would not do, since many event bytes are required to be zero and a
// forgotten write would go unnoticed.
constexpr uint8_t kUftPoison = 0xA5;
constexpr uint32_t kUftBtc = 3;
constexpr uint32_t kUftEth = 9;
constexpr std::size_t kUftScratch = 32'896;
// 2024-05-01T10:00:00.5Z
constexpr int64_t kUftTimeNs = 1'714'557'600'500'000'000;
constexpr const char* kUftTime = "2024-05-01T10:00:00.500000Z";

// The venue's client_oid form, written here from its description.
std::string uft_oid(uint64_t id) {
  // The id is cut to 48 bits because the last UUID group has room for twelve hex digits. 0xab
  // gives "71760000-0000-4000-8000-0000000000ab", 36 characters plus the terminator, which fits
  // the buffer.
  char b[48];
  std::snprintf(b, sizeof b, "71760000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(id & 0xFFFF'FFFF'FFFFull));
  return b;
}

// Builds a venue order id, with a prefix unlike that of the client ids so the two cannot be mixed
// up. The number is not masked, so callers must stay below 2^48 or the last group grows past
// twelve digits.
std::string uft_uuid(uint64_t n) {
  char b[48];
  std::snprintf(b, sizeof b, "5d3c1a2b-7e8f-4a9b-8c1d-%012llx", static_cast<unsigned long long>(n));
  return b;
}

// Reads a field by copying its bytes, which avoids the aliasing and alignment problems of casting
// the byte pointer. The value comes out in the host's byte order.
template <class T>
T uft_load(const uint8_t* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// Text fields are stored as characters plus a separate one-byte length, with no terminator to rely
// on. An order id starts at 72 with its length at 112, a trade id at 113 with its length at 153.
std::string uft_text(const uint8_t* p, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(p + at), p[len_at]);
}

// The frame that makes an order known. Its order_id is the venue's UUID, and its client_oid
// carries our own number in the last twelve hex digits.
std::string uft_received(uint64_t cid, uint64_t order, const char* side = "buy",
                         const char* size = "2", const char* product = "BTC-USD") {
  return std::string("{\"type\":\"received\",\"time\":\"") + kUftTime +
         "\",\"product_id\":\"" + product + "\",\"sequence\":10,\"order_id\":\"" +
         uft_uuid(order) + "\",\"size\":\"" + size + "\",\"price\":\"100.5\",\"side\":\"" + side +
         "\",\"order_type\":\"limit\",\"client_oid\":\"" + uft_oid(cid) +
         "\",\"user_id\":\"u\",\"profile_id\":\"p\"}";
}

// The trade id is inserted without quotes, so a caller can pass a number, null or a quoted string
// as raw JSON. The side belongs to the maker: with the default "sell", the taker is the buyer. The
// two fee rates differ so that using the wrong one changes the fee.
std::string uft_match(const std::string& maker, const std::string& taker,
                      const std::string& trade_id = "77", const char* side = "sell",
                      const char* price = "100.5", const char* size = "2") {
  return "{\"type\":\"match\",\"trade_id\":" + trade_id + ",\"maker_order_id\":\"" + maker +
         "\",\"taker_order_id\":\"" + taker + "\",\"side\":\"" + side + "\",\"size\":\"" + size +
         "\",\"price\":\"" + price + "\",\"product_id\":\"BTC-USD\",\"sequence\":11,\"time\":\"" +
         kUftTime +
         "\",\"maker_fee_rate\":\"0.004\",\"taker_fee_rate\":\"0.006\",\"user_id\":\"u\"}";
}

// The extra member is raw JSON text that must start with its own comma, or be empty.
std::string uft_done(uint64_t order, const char* reason, const std::string& cancel_member = "") {
  return std::string("{\"type\":\"done\",\"time\":\"") + kUftTime +
         "\",\"product_id\":\"BTC-USD\",\"order_id\":\"" + uft_uuid(order) + "\",\"reason\":\"" +
         reason + "\",\"side\":\"buy\",\"remaining_size\":\"0\"" + cancel_member + "}";
}

// GoogleTest builds a new fixture for each test, so each one begins with an empty order table and
// counters at zero.
class UserFramesTest : public ::testing::Test {
 protected:
  // The third product is registered under the next venue number. It exists in the index but not
  // for this decoder, which lets a test show that the lookup takes the venue into account.
  UserFramesTest() {
    (void)index.insert(kUftVenue, kUftBtc, "BTC-USD");
    (void)index.insert(kUftVenue, kUftEth, "ETH-USD");
    (void)index.insert(kUftVenue + 1, 12, "SOL-USD");
    decoder = std::make_unique<UserDecoder>(&index, kUftVenue);
    std::memset(out, kUftPoison, sizeof out);
  }

  // Copies the text into a buffer that is reused between calls and adds the padding the decoder
  // asks for behind it. The length passed on is that of the text alone. A smaller capacity makes
  // the decoder believe the output is nearly full, although the real buffer is not.
  UserDecodeResult run(const std::string& text, std::size_t capacity = kUftScratch) {
    frame.assign(text);
    frame.append(kUserFramePadding, '\0');
    return decoder->decode(frame.data(), text.size(), kUftWall, kUftTsc, out, capacity);
  }

  // Checks the header fields shared by all event types: length, type, venue and instrument in
  // bytes 0 to 11, then the venue time, wall time, tick value and a zero word in bytes 32 to 63.
  // The payload starts at 64.
  void expect_head(const uint8_t* ev, uint32_t length, uint8_t type, uint32_t instrument,
                   int64_t venue_ns) {
    EXPECT_EQ(uft_load<uint32_t>(ev, 0), length);
    EXPECT_EQ(ev[4], type);
    EXPECT_EQ(ev[5], 1);
    EXPECT_EQ(ev[6], kUftVenue);
    EXPECT_EQ(ev[7], 0);
    EXPECT_EQ(uft_load<uint32_t>(ev, 8), instrument);
    EXPECT_EQ(uft_load<int64_t>(ev, 32), venue_ns);
    EXPECT_EQ(uft_load<int64_t>(ev, 40), kUftWall);
    EXPECT_EQ(uft_load<uint64_t>(ev, 48), kUftTsc);
    EXPECT_EQ(uft_load<uint64_t>(ev, 56), 0u);
  }

  // The decoder is given the address of this index, so the index is declared first. Members are
  // destroyed in reverse order, which keeps it alive until the decoder is gone.
  InstrumentIndex index;
  std::unique_ptr<UserDecoder> decoder;
  std::string frame;
  alignas(64) uint8_t out[kUftScratch];
};

// One frame has two effects: an acknowledgement event is written, and the order is stored for
// later frames.
TEST_F(UserFramesTest, ReceivedAcknowledgesAndRemembersTheOrder) {
  const UserDecodeResult r = run(uft_received(0x0123456789ab, 0x42, "sell", "1.5"));
  ASSERT_EQ(r.status, kUserEvents);
  EXPECT_EQ(r.outcome, kUserOutcomeAck);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.bytes, 128u);
  expect_head(out, 128, 5, kUftBtc, kUftTimeNs);
  // The number is recovered from the hex digits of the client_oid, not from the venue's order id.
  EXPECT_EQ(uft_load<uint64_t>(out, 64), 0x0123456789abull);
  EXPECT_EQ(uft_text(out, 72, 112), uft_uuid(0x42));
  EXPECT_EQ(out[113], 0);  // not an amendment
  // The tail of the event must be written as zeros over the poison, while the byte just after the
  // 128 must stay untouched.
  for (std::size_t i = 114; i < 128; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[128], kUftPoison);

  const KnownOrder* o = decoder->find(uft_uuid(0x42));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->client_order_id, 0x0123456789abull);
  EXPECT_EQ(o->instrument, static_cast<int32_t>(kUftBtc));
  // Side 1 is a sell and 0 a buy, in the table as well as in fill events.
  EXPECT_EQ(o->side, 1);
  // Sizes are kept in units of 10^-8, so "1.5" is 150,000,000.
  EXPECT_EQ(o->size, 150'000'000);
  EXPECT_EQ(o->filled, 0);
  EXPECT_EQ(decoder->counters.received, 1u);
}

// Three outcomes are told apart for a frame that cannot be acknowledged: not our order, a product
// this venue does not have, and a frame with unusable members. None may write an event or store an
// order.
TEST_F(UserFramesTest, ReceivedThatIsNotOursOrNotReadable) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  // A client_oid is matched in exactly the lowercase form we send. The same digits in uppercase
  // are treated as somebody else's order.
  std::string upper = uft_received(0xab, 1);
  upper.replace(upper.find(uft_oid(0xab)), 36, "71760000-0000-4000-8000-0000000000AB");
  std::string other_prefix = uft_received(0xab, 1);
  other_prefix.replace(other_prefix.find(uft_oid(0xab)), 4, "8176");
  const Case cases[] = {
      {"uppercase digits", upper, kUserNothing},
      {"another prefix", other_prefix, kUserNothing},
      {"client order id 0", uft_received(0, 1), kUserNothing},
      {"unknown product", uft_received(5, 1, "buy", "1", "DOGE-USD"), kUserUnknownProduct},
      {"another venue's product", uft_received(5, 1, "buy", "1", "SOL-USD"), kUserUnknownProduct},
      {"side of neither", uft_received(5, 1, "hold"), kUserMalformed},
      {"no order id",
       "{\"type\":\"received\",\"product_id\":\"BTC-USD\",\"side\":\"buy\",\"client_oid\":\"" +
           uft_oid(5) + "\"}",
       kUserMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserDecodeResult r = run(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(out[0], kUftPoison);
  }
  EXPECT_EQ(decoder->order_count, 0u);
  // The sums over the whole table: the first three rows are orders not ours, the next two are
  // unknown products and the last two are malformed.
  EXPECT_EQ(decoder->counters.unknown_orders, 3u);
  EXPECT_EQ(decoder->counters.unknown_products, 2u);
  EXPECT_EQ(decoder->counters.malformed, 2u);
}

// Order 7 is ours and buys 5; it takes 2 from maker 1000, which the decoder does not know. A
// single fill is therefore written, from the taker's point of view.
TEST_F(UserFramesTest, TakerFillCarriesItsFeeAndTheLiveLayout) {
  ASSERT_EQ(run(uft_received(0x99, 7, "buy", "5")).status, kUserEvents);
  // The acknowledgement has just been written to the same buffer. Poisoning it again keeps its
  // bytes from passing as part of the fill.
  std::memset(out, kUftPoison, sizeof out);
  const UserDecodeResult r = run(uft_match(uft_uuid(1000), uft_uuid(7)));
  ASSERT_EQ(r.status, kUserEvents);
  EXPECT_EQ(r.outcome, kUserOutcomeFills);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.bytes, 256u);
  expect_head(out, 256, 9, kUftBtc, kUftTimeNs);
  EXPECT_EQ(uft_load<uint64_t>(out, 64), 0x99u);
  EXPECT_EQ(uft_text(out, 72, 112), uft_uuid(7));
  EXPECT_EQ(uft_text(out, 113, 153), "77");
  // 100.5 at eight decimals is 10,050,000,000.
  EXPECT_EQ(uft_load<int64_t>(out, 160), 10'050'000'000);
  EXPECT_EQ(uft_load<int64_t>(out, 168), 200'000'000);
  EXPECT_EQ(uft_load<int64_t>(out, 176), 200'000'000);  // cumulative
  EXPECT_EQ(uft_load<int64_t>(out, 184), 300'000'000);  // remaining of 5
  // 100.5 x 2 x 0.006 = 1.206
  EXPECT_EQ(uft_load<int64_t>(out, 192), 120'600'000);
  EXPECT_EQ(out[200], 0);  // the taker bought from a selling maker
  // The liquidity byte is 2 for the taker; the maker's event in the next test has 1.
  EXPECT_EQ(out[201], 2);
  EXPECT_EQ(out[202], 0);
  EXPECT_EQ(out[203], 0);  // a live fill: not replayed, not held
  for (std::size_t i = 204; i < 256; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[256], kUftPoison);
  // The table's running total moves along with the event, and the next fill's cumulative and
  // remaining sizes are computed from it.
  EXPECT_EQ(decoder->find(uft_uuid(7))->filled, 200'000'000);
  EXPECT_EQ(decoder->counters.fills, 1u);
}

// When both sides of a trade are ours, one frame gives two events back to back, 256 bytes each,
// maker first. The trade id is 2^64 - 1, the largest that is accepted; one more is refused in the
// test below.
TEST_F(UserFramesTest, MatchOfTwoOwnOrdersWritesMakerThenTaker) {
  ASSERT_EQ(run(uft_received(0x10, 1, "sell", "2")).status, kUserEvents);
  ASSERT_EQ(run(uft_received(0x20, 2, "buy", "3")).status, kUserEvents);
  std::memset(out, kUftPoison, sizeof out);
  const UserDecodeResult r = run(uft_match(uft_uuid(1), uft_uuid(2), "18446744073709551615"));
  ASSERT_EQ(r.status, kUserEvents);
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.bytes, 512u);
  const uint8_t* maker = out;
  const uint8_t* taker = out + 256;
  EXPECT_EQ(uft_load<uint64_t>(maker, 64), 0x10u);
  EXPECT_EQ(maker[200], 1);
  EXPECT_EQ(maker[201], 1);
  EXPECT_EQ(uft_load<int64_t>(maker, 184), 0);  // filled its whole size
  // 201 x 0.004 = 0.804
  EXPECT_EQ(uft_load<int64_t>(maker, 192), 80'400'000);
  EXPECT_EQ(uft_load<uint64_t>(taker, 64), 0x20u);
  // The frame's side is the maker's "sell", so the taker's event has to carry the opposite one.
  EXPECT_EQ(taker[200], 0);
  EXPECT_EQ(taker[201], 2);
  // The taker wanted 3 and got 2, which leaves 1. Fees differ as well, as each event uses the rate
  // of its own role.
  EXPECT_EQ(uft_load<int64_t>(taker, 184), 100'000'000);
  for (const uint8_t* ev : {maker, taker}) {
    EXPECT_EQ(uft_text(ev, 113, 153), "18446744073709551615");
    EXPECT_EQ(ev[203], 0);
  }
}

// The malformed rows name an order that is known, so it is the bad member and not an unknown order
// that stops them. The last two rows are well formed but concern no order in the table, which is
// no error.
TEST_F(UserFramesTest, MatchThatIsMalformedOrForeign) {
  ASSERT_EQ(run(uft_received(0x10, 1)).status, kUserEvents);
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  const std::string mine = uft_uuid(1);
  const std::string theirs = uft_uuid(900);
  // The trade id must be a positive JSON integer that fits 64 unsigned bits. "1.0" is refused
  // although its value is whole, and so is a quoted number.
  const Case cases[] = {
      {"trade id as a string", uft_match(mine, theirs, "\"77\""), kUserMalformed},
      {"trade id 1.0", uft_match(mine, theirs, "1.0"), kUserMalformed},
      {"trade id 0", uft_match(mine, theirs, "0"), kUserMalformed},
      {"trade id negative", uft_match(mine, theirs, "-5"), kUserMalformed},
      {"trade id past 64 bits", uft_match(mine, theirs, "18446744073709551616"), kUserMalformed},
      {"trade id null", uft_match(mine, theirs, "null"), kUserMalformed},
      {"side of neither", uft_match(mine, theirs, "7", "up"), kUserMalformed},
      {"price with a letter", uft_match(mine, theirs, "7", "buy", "1.5x"), kUserMalformed},
      {"size empty", uft_match(mine, theirs, "7", "buy", "1", ""), kUserMalformed},
      {"neither order ours", uft_match(theirs, uft_uuid(901)), kUserNothing},
      {"ids not UUIDs", uft_match("abc", "def"), kUserNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out, kUftPoison, 512);
    const UserDecodeResult r = run(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(out[0], kUftPoison);
  }
  // A refused match must not leave a partial fill behind, or every later remaining size would be
  // off.
  EXPECT_EQ(decoder->find(mine)->filled, 0);
  EXPECT_EQ(decoder->counters.fills, 0u);
}

// The end of an order gives type 10 when the cancel reason is number 101 and type 7 for other
// cancels. A "filled" end writes nothing, but it still removes the order.
TEST_F(UserFramesTest, DoneEndsTheOrderAsCanceledOrExpired) {
  struct Case {
    const char* name;
    const char* reason;
    std::string cancel_member;
    uint8_t status;
    uint8_t type;  // 0: no event
  };
  // The reason may be a number or a text that starts with one, and the whole leading number
  // counts: 1010 is not read as 101, and "x101" has no leading number.
  const Case cases[] = {
      {"cancel reason number 101", "canceled", ",\"cancel_reason\":101", kUserEvents, 10},
      {"cancel reason text 101", "canceled", ",\"cancel_reason\":\"101:Time In Force\"",
       kUserEvents, 10},
      {"cancel reason 102", "canceled", ",\"cancel_reason\":\"102:Self Trade Prevention\"",
       kUserEvents, 7},
      {"cancel reason 1010", "canceled", ",\"cancel_reason\":1010", kUserEvents, 7},
      {"cancel reason without digits", "canceled", ",\"cancel_reason\":\"x101\"", kUserEvents, 7},
      {"no cancel reason", "canceled", "", kUserEvents, 7},
      {"filled", "filled", "", kUserNothing, 0},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses a new order, so one that an earlier row left in the table could not make this
    // row pass.
    ++n;
    ASSERT_EQ(run(uft_received(0x500 + n, n, "buy", "4")).status, kUserEvents);
    // Fills 1.25 of the 4 first, so that the ending event has a nonzero filled amount to report.
    ASSERT_EQ(run(uft_match(uft_uuid(n), uft_uuid(9999), "5", "buy", "10", "1.25")).status,
              kUserEvents);
    std::memset(out, kUftPoison, 512);
    const UserDecodeResult r = run(uft_done(n, c.reason, c.cancel_member));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(decoder->find(uft_uuid(n)), nullptr);  // forgotten either way
    if (c.type == 0) {
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(out[0], kUftPoison);
      continue;
    }
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.outcome, c.type == 10 ? kUserOutcomeExpired : kUserOutcomeCanceled);
    expect_head(out, 128, c.type, kUftBtc, kUftTimeNs);
    EXPECT_EQ(uft_load<uint64_t>(out, 64), 0x500 + n);
    EXPECT_EQ(uft_text(out, 72, 112), uft_uuid(n));
    // The amount filled over the order's life, 1.25, comes from the table; the "done" frame itself
    // does not carry it.
    EXPECT_EQ(uft_load<int64_t>(out, 120), 125'000'000);
  }
  EXPECT_EQ(decoder->order_count, 0u);
  // The order is gone: its second end is another's.
  EXPECT_EQ(run(uft_done(1, "canceled")).status, kUserNothing);
  EXPECT_EQ(decoder->counters.unknown_orders, 1u);
}

// The new size in a "change" frame is what remains open, while the table stores the total. With 1
// already filled and a new size of 2, the total becomes 1 + 2 = 3, or 300,000,000.
TEST_F(UserFramesTest, ChangeResizesTheOrderAroundWhatFilled) {
  ASSERT_EQ(run(uft_received(0x31, 3, "buy", "5")).status, kUserEvents);
  ASSERT_EQ(run(uft_match(uft_uuid(3), uft_uuid(999), "1", "buy", "10", "1")).status,
            kUserEvents);
  const std::string change = "{\"type\":\"change\",\"order_id\":\"" + uft_uuid(3) +
                             "\",\"new_size\":\"2\",\"old_size\":\"4\",\"reason\":\"modify_order\"}";
  EXPECT_EQ(run(change).status, kUserNothing);
  EXPECT_EQ(decoder->find(uft_uuid(3))->size, 300'000'000);
  const UserDecodeResult r = run(uft_match(uft_uuid(3), uft_uuid(999), "2", "buy", "10", "0.5"));
  ASSERT_EQ(r.count, 1u);
  // Another 0.5 makes 1.5 filled in all, and 3 - 1.5 leaves 1.5. Had the table stored the 2 from
  // the frame as the total, only 0.5 would remain.
  EXPECT_EQ(uft_load<int64_t>(out, 176), 150'000'000);
  EXPECT_EQ(uft_load<int64_t>(out, 184), 150'000'000);
  EXPECT_EQ(run("{\"type\":\"change\",\"order_id\":\"" + uft_uuid(3) + "\",\"new_size\":\"x\"}")
                .status,
            kUserNothing);
  // An unreadable new size leaves the stored total alone. The frame still counts as a change and
  // adds one to unknown_orders, although the order is known.
  EXPECT_EQ(decoder->find(uft_uuid(3))->size, 300'000'000);
  EXPECT_EQ(decoder->counters.change, 2u);
  EXPECT_EQ(decoder->counters.unknown_orders, 1u);
}

// Each accepted row writes one account event with available, holds and their sum. Both amounts
// must be present as strings; a JSON number is refused.
TEST_F(UserFramesTest, BalanceRows) {
  struct Case {
    const char* name;
    std::string members;
    uint8_t status;
    int64_t available;
    int64_t holds;
    int64_t venue_ns;
  };
  // Digits past the eighth decimal are cut, not rounded: 1.123456789123 gives 112,345,678. The
  // time in the first row loses its last 123 microseconds. "updated" is used for the time,
  // "timestamp" stands in when it is absent, and without either the time is 0.
  const Case cases[] = {
      {"truncated available",
       "\"currency\":\"BTC\",\"available\":\"1.123456789123\",\"holds\":\"0.5\","
       "\"updated\":\"2024-05-01T10:00:00.500123Z\"",
       kUserEvents, 112'345'678, 50'000'000, 1'714'557'600'500'000'000},
      {"timestamp when updated is absent",
       "\"currency\":\"USD\",\"available\":\"10\",\"holds\":\"0\",\"timestamp\":"
       "\"2024-05-01T10:00:01Z\"",
       kUserEvents, 1'000'000'000, 0, 1'714'557'601'000'000'000},
      {"no time", "\"currency\":\"USD\",\"available\":\"-1\",\"holds\":\"2\"", kUserEvents,
       -100'000'000, 200'000'000, 0},
      {"available with a letter",
       "\"currency\":\"BTC\",\"available\":\"1.12345678x\",\"holds\":\"0\"", kUserMalformed, 0, 0,
       0},
      {"available as a number", "\"currency\":\"BTC\",\"available\":1.5,\"holds\":\"0\"",
       kUserMalformed, 0, 0, 0},
      {"holds absent", "\"currency\":\"BTC\",\"available\":\"1\"", kUserMalformed, 0, 0, 0},
      {"no currency", "\"available\":\"1\",\"holds\":\"0\"", kUserMalformed, 0, 0, 0},
      {"currency of nine", "\"currency\":\"ABCDEFGHI\",\"available\":\"1\",\"holds\":\"0\"",
       kUserNothing, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out, kUftPoison, 256);
    const UserDecodeResult r =
        run("{\"type\":\"balance\",\"account_id\":\"a\"," + c.members + "}");
    ASSERT_EQ(r.status, c.status);
    if (c.status != kUserEvents) {
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(out[0], kUftPoison);
      continue;
    }
    EXPECT_EQ(r.outcome, kUserOutcomeBalance);
    ASSERT_EQ(r.count, 1u);
    // A balance belongs to no product, so the instrument field holds all ones.
    expect_head(out, 128, 28, 0xFFFF'FFFFu, c.venue_ns);
    EXPECT_EQ(uft_load<int64_t>(out, 64), c.available);
    EXPECT_EQ(uft_load<int64_t>(out, 72), c.holds);
    // The total is computed, also with a negative part: -1 available and 2 held give 1, or
    // 100,000,000.
    EXPECT_EQ(uft_load<int64_t>(out, 80), c.available + c.holds);
    EXPECT_EQ(uft_load<int64_t>(out, 88), c.available + c.holds);
    EXPECT_EQ(uft_load<int64_t>(out, 96), 0);
    EXPECT_EQ(out[128], kUftPoison);
  }
  run("{\"type\":\"balance\",\"currency\":\"ETH\",\"available\":\"3\",\"holds\":\"1\"}");
  // The currency field runs from byte 104 to its length at 112, so eight characters fit. That is
  // why the nine-character currency above writes nothing.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 104), out[112]), "ETH");
  // Eight rows and the ETH frame: the counter includes the refused ones.
  EXPECT_EQ(decoder->counters.balance, 9u);
}

// Frames that produce no events still differ in the result. Control frames set a control code,
// unknown or missing types are ignored, and anything that is not a single JSON object is
// malformed.
TEST_F(UserFramesTest, ControlIgnoredAndMalformedFrames) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
    uint8_t control;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"subscriptions",
       "{\"type\":\"subscriptions\",\"channels\":[{\"name\":\"user\",\"product_ids\":[\"BTC-USD\"]}]}",
       kUserNothing, kUserControlSubscriptions, "", ""},
      {"heartbeat", "{\"type\":\"heartbeat\",\"sequence\":90,\"last_trade_id\":20}", kUserNothing,
       kUserControlHeartbeat, "", ""},
      {"error", "{\"type\":\"error\",\"message\":\"Failed to subscribe\",\"reason\":\"bad key\"}",
       kUserNothing, kUserControlError, "Failed to subscribe", "bad key"},
      {"error texts with escapes",
       R"({"type":"error","message":"Failed to \"subscribe\"","reason":"key\u0020a\/b\\c"})",
       kUserNothing, kUserControlError, "Failed to \"subscribe\"", "key a/b\\c"},
      {"open", "{\"type\":\"open\",\"order_id\":\"x\"}", kUserNothing, 0, "", ""},
      {"no type", "{\"order_id\":\"x\",\"nested\":{\"type\":\"done\"}}", kUserNothing, 0, "", ""},
      {"type of another case", "{\"type\":\"Match\"}", kUserNothing, 0, "", ""},
      {"not JSON", "{\"type\":", kUserMalformed, 0, "", ""},
      {"array root", "[{\"type\":\"heartbeat\"}]", kUserMalformed, 0, "", ""},
      {"text after the object", "{\"type\":\"heartbeat\"} x", kUserMalformed, 0, "", ""},
      {"empty", "", kUserMalformed, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserDecodeResult r = run(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.control, c.control);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.count, 0u);
  }
  // The three groups add up to the frame count, 4 + 3 + 4 = 11, so each frame is counted in
  // exactly one of them.
  EXPECT_EQ(decoder->counters.frames, 11u);
  EXPECT_EQ(decoder->counters.control, 4u);
  EXPECT_EQ(decoder->counters.ignored, 3u);
  EXPECT_EQ(decoder->counters.malformed, 4u);
}

// Room is checked before any state changes. Otherwise a frame refused for lack of space would have
// altered the table, and decoding it again would count it twice.
TEST_F(UserFramesTest, FrameWhoseEventsDoNotFitChangesNothing) {
  ASSERT_EQ(run(uft_received(0x10, 1, "sell", "2")).status, kUserEvents);
  ASSERT_EQ(run(uft_received(0x20, 2, "buy", "3")).status, kUserEvents);
  std::memset(out, kUftPoison, sizeof out);
  // Two fills need 512 bytes. With 511 neither is written, not even the first, which would have
  // fitted.
  UserDecodeResult r = run(uft_match(uft_uuid(1), uft_uuid(2)), 511);
  EXPECT_EQ(r.status, kUserNoRoom);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(out[0], kUftPoison);
  EXPECT_EQ(decoder->find(uft_uuid(1))->filled, 0);
  EXPECT_EQ(decoder->find(uft_uuid(2))->filled, 0);
  r = run(uft_done(1, "canceled"), 127);
  EXPECT_EQ(r.status, kUserNoRoom);
  // The order must survive a refused "done", or the repeated frame would find nothing to end.
  EXPECT_NE(decoder->find(uft_uuid(1)), nullptr);
  r = run(uft_received(0x30, 3), 0);
  EXPECT_EQ(r.status, kUserNoRoom);
  EXPECT_EQ(decoder->find(uft_uuid(3)), nullptr);
  EXPECT_EQ(decoder->counters.no_room, 3u);
  // The same match succeeds once there is room, with both orders still in the state they had
  // before the refusal.
  EXPECT_EQ(run(uft_match(uft_uuid(1), uft_uuid(2)), 512).count, 2u);
}

// Orders can also be entered directly, with client id, instrument, side, size and filled amount.
// Once the table is at its limit, new orders are refused while known ones can still be updated.
TEST_F(UserFramesTest, RememberUpdatesAndRefusesBeyondTheLimit) {
  EXPECT_FALSE(decoder->remember("not-a-uuid", 1, 3, 0, 100, 0));
  // The table key is the low 64 bits of the UUID, and they are zero here. Key 0 is refused.
  EXPECT_FALSE(decoder->remember("5d3c1a2b-7e8f-4a9b-0000-000000000000", 1, 3, 0, 100, 0));
  ASSERT_TRUE(decoder->remember(uft_uuid(0xABC), 1, 3, 0, 500, 200));
  // The same order named with uppercase digits.
  ASSERT_TRUE(decoder->remember("5D3C1A2B-7E8F-4A9B-8C1D-000000000ABC", 2, 9, 1, 0, 100));
  const KnownOrder* o = decoder->find(uft_uuid(0xABC));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->client_order_id, 2u);
  EXPECT_EQ(o->instrument, 9);
  EXPECT_EQ(o->side, 1);
  EXPECT_EQ(o->size, 500);    // kept: the new size is 0
  EXPECT_EQ(o->filled, 200);  // kept: the new one is smaller
  ASSERT_TRUE(decoder->remember(uft_uuid(0xABC), 2, 9, 1, 700, 300));
  // Read through the pointer obtained earlier: the update changes the entry in place and does not
  // move it.
  EXPECT_EQ(o->size, 700);
  EXPECT_EQ(o->filled, 300);
  EXPECT_EQ(decoder->order_count, 1u);

  // One order is present already, so n runs from 1 to kKnownOrderLimit - 1. Starting at 0x100000
  // keeps these ids apart from 0xABC.
  for (uint64_t n = 1; decoder->order_count < kKnownOrderLimit; ++n) {
    ASSERT_TRUE(decoder->remember(uft_uuid(0x100000 + n), n, 3, 0, 1, 0));
  }
  EXPECT_FALSE(decoder->remember(uft_uuid(0xFFFFFF), 1, 3, 0, 1, 0));
  // Only the refused new order counts as overflow.
  EXPECT_EQ(decoder->counters.overflow, 1u);
  EXPECT_TRUE(decoder->remember(uft_uuid(0xABC), 3, 9, 1, 0, 0));  // present keys still update
  // Erasing through "done" keeps every other order reachable.
  for (uint64_t n = 1; n <= 3000; ++n) {
    ASSERT_EQ(run(uft_done(0x100000 + n, "filled")).status, kUserNothing);
  }
  for (uint64_t n = 3001; n < kKnownOrderLimit; ++n) {
    ASSERT_NE(decoder->find(uft_uuid(0x100000 + n)), nullptr) << n;
  }
  // The full table less the 3000 orders ended above; the order 0xABC is still among them.
  EXPECT_EQ(decoder->order_count, kKnownOrderLimit - 3000);
}

TEST_F(UserFramesTest, EraseByKeyFreesTheSlotAndKeepsTheRestReachable) {
  // Keys that share one home slot, so the removals shift probe runs back.
  // The table key is the low 64 bits of the UUID: "8c1d" and the order number.
  const auto key_of = [](uint64_t n) { return 0x8C1D'0000'0000'0000ull | n; };
  // Collects six order numbers whose keys hash to the same slot as number 1, which is itself the
  // first. Their entries must then sit in one run of probed slots, where a careless removal would
  // cut off those behind it.
  std::vector<uint64_t> orders;
  for (uint64_t n = 1; orders.size() < 6; ++n) {
    if (KnownOrderSlots::home(key_of(n)) == KnownOrderSlots::home(key_of(1))) orders.push_back(n);
  }
  for (const uint64_t n : orders) {
    ASSERT_TRUE(decoder->remember(uft_uuid(n), n, 3, 0, 100, 0));
  }
  // Key 0 cannot be stored, so erasing it has to report that nothing was removed.
  EXPECT_FALSE(decoder->erase(0));
  EXPECT_FALSE(decoder->erase(orders[0]));  // an order number is no key
  EXPECT_EQ(decoder->order_count, orders.size());
  // Removes the first and fourth orders collected, so the remaining entries have to be found
  // across two separate gaps.
  ASSERT_TRUE(decoder->erase(key_of(orders[0])));
  ASSERT_TRUE(decoder->erase(key_of(orders[3])));
  EXPECT_FALSE(decoder->erase(key_of(orders[3])));
  EXPECT_EQ(decoder->order_count, orders.size() - 2);
  EXPECT_EQ(decoder->find(uft_uuid(orders[0])), nullptr);
  EXPECT_EQ(decoder->find(uft_uuid(orders[3])), nullptr);
  // The fields are compared as well as the lookup, since an entry moved to close a gap must take
  // its whole contents along.
  for (const std::size_t i : {1u, 2u, 4u, 5u}) {
    const KnownOrder* o = decoder->find(uft_uuid(orders[i]));
    ASSERT_NE(o, nullptr) << i;
    EXPECT_EQ(o->client_order_id, orders[i]);
    EXPECT_EQ(o->key, key_of(orders[i]));
  }
  // A freed key is taken again.
  EXPECT_TRUE(decoder->remember(uft_uuid(orders[0]), 77, 3, 0, 100, 0));
  // Six orders, less two removed, plus one entered again, make five.
  EXPECT_EQ(decoder->order_count, orders.size() - 1);
}

// The frames cover events, state changes, a control frame and a malformed one, so refusals must
// also work without allocating. Both orders are entered and ended within one round, which lets the
// next round start from the same state.
TEST_F(UserFramesTest, FramePathAllocatesNothingAfterWarmUp) {
  const std::vector<std::string> frames = {
      uft_received(0x10, 1, "sell", "2"),
      uft_received(0x20, 2, "buy", "3"),
      uft_match(uft_uuid(1), uft_uuid(2)),
      "{\"type\":\"change\",\"order_id\":\"" + uft_uuid(2) + "\",\"new_size\":\"1\"}",
      uft_done(1, "filled"),
      uft_done(2, "canceled", ",\"cancel_reason\":\"101:Time In Force\""),
      "{\"type\":\"balance\",\"currency\":\"BTC\",\"available\":\"1.5\",\"holds\":\"0\"}",
      "{\"type\":\"heartbeat\"}",
      "{\"type\":\"match\",\"trade_id\":\"1\"}",
  };
  // The padded copies are made before counting starts, so the test's own strings do not disturb
  // the result.
  std::vector<std::string> padded;
  for (const std::string& f : frames) padded.push_back(f + std::string(kUserFramePadding, '\0'));
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = quovix::test::allocations();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      (void)decoder->decode(padded[i].data(), frames[i].size(), kUftWall, kUftTsc, out,
                            sizeof out);
    }
    // The first round may allocate while internal buffers grow; from the second on the count must
    // stand still.
    if (round > 0) {
      EXPECT_EQ(quovix::test::allocations(), before) << "round " << round;
    }
  }
  // Two fills per round over three rounds. It proves that the frames were really decoded and did
  // not merely avoid allocating by being refused.
  EXPECT_EQ(decoder->counters.fills, 6u);
}

// Decimals are turned into integers in units of 10^-8, cutting extra digits toward zero:
// -0.000000019 becomes -1, not -2.
TEST(UserFramesText, ParseDecimalTruncated) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The range is that of a signed 64-bit integer, so the smallest negative value is accepted while
  // the same digits without the minus overflow. Characters after the eighth decimal are dropped
  // but still checked, which is why "1.12345678x" fails. A digit is required on both sides of the
  // point.
  const Case cases[] = {
      {"1.123456789123", true, 112'345'678},
      {"1.12345678", true, 112'345'678},
      {"-0.000000019", true, -1},
      {"+2", true, 200'000'000},
      {"92233720368.54775807", true, 9'223'372'036'854'775'807},
      {"-92233720368.54775808", true, std::numeric_limits<int64_t>::min()},
      {"92233720368.54775808", false, 0},
      {"1.12345678x", false, 0},
      {"1.1234567x9", false, 0},
      {"1e5", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {".5", false, 0},
      {"1.", false, 0},
      {"1,5", false, 0},
      {" 1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TruncatedDecimal d = parse_decimal_truncated(c.text);
    EXPECT_EQ(d.ok, c.ok);
    // No value is promised on failure, so it is compared for readable texts alone.
    if (c.ok) {
      EXPECT_EQ(d.value, c.value);
    }
  }
}

// Accepts exactly the form our own client ids have and returns the number in the last twelve hex
// digits. The refused ones cover uppercase digits, the number 0, one character too few or too
// many, a changed fixed part, and a dash among the digits.
TEST(UserFramesText, DecodeClientOid) {
  EXPECT_EQ(decode_client_oid("71760000-0000-4000-8000-0123456789ab"), 0x0123456789abull);
  EXPECT_EQ(decode_client_oid("71760000-0000-4000-8000-000000000001"), 1u);
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-8000-0123456789AB"));
  // Well formed but refused: the number 0 does not count as a client order id.
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-8000-0123456789a"));
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-8000-0123456789abc"));
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-9000-0123456789ab"));
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-8000-01234567-9ab"));
  EXPECT_FALSE(decode_client_oid(""));
}

}  // namespace
}  // namespace quovix::venues::coinbase
