/*
 * Feeds JSON text frames to read_order_frame and compares the result struct, the bytes left in the
 * work area and the decoder's counters with values worked out by hand. OfxReader owns the symbol
 * index, the decoder and the work area, and refills that area with a poison byte before each
 * frame, so a test sees both what was written and what was left alone. Order updates are checked
 * byte by byte against an OfxEvent; balance updates and replies leave the area untouched and show
 * in the decoder's balances and the result's fields. One decoder serves successive reads, so its
 * counters add up, while a new balance list replaces the last.
 */
#include "venues/gemini/order_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr uint8_t kOfxVenue = 3;
constexpr int64_t kOfxWall = 1'700'000'000'123'456'789;
// The eight bytes all differ, so a shifted or swapped byte shows in the comparison.
constexpr uint64_t kOfxTsc = 0x1122334455667788ull;
// Not zero, so a byte cleared by the decoder can be told from one it left alone.
constexpr uint8_t kOfxPoison = 0xA5;
// Prices and quantities are integers with 8 decimals: 2.5 is 250'000'000.
constexpr int64_t kOfxE8 = 100'000'000;

// The order socket's reader over a fixed symbol set, its frames copied into a buffer with
// the receive buffer's padding behind them.
class OfxReader {
 public:
  OfxReader() {
    EXPECT_EQ(symbols_.insert(kOfxVenue, 0, "BTCUSD"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(symbols_.insert(kOfxVenue, 7, "ETHGUSDPERP"), InstrumentIndex::InsertResult::Ok);
    // Belongs to the neighbouring venue: the decoder is bound to kOfxVenue, so a frame naming
    // SOLUSD must come out without an instrument.
    EXPECT_EQ(symbols_.insert(kOfxVenue + 1, 1, "SOLUSD"), InstrumentIndex::InsertResult::Ok);
    decoder_ = std::make_unique<OrderDecoder>(&symbols_, kOfxVenue);
    // Allocated as 64-bit words so the event area is 8-byte aligned. The division drops a
    // remainder, so kOrderWorkBytes has to be a multiple of 8, or the memset in read would run
    // past the end.
    work_ = std::make_unique<uint64_t[]>(kOrderWorkBytes / 8);
  }

  // Poisons the area, decodes one frame and returns the result. The text sits in a member, so
  // whatever still refers to it after the call holds until the next read overwrites it.
  OrderFrameResult read(std::string_view frame) {
    std::memset(work(), kOfxPoison, kOrderWorkBytes);
    text_.assign(frame);
    // simdjson may load bytes past the end of the JSON, so the padding must be there, but the
    // length handed over below is the frame's alone.
    text_.append(kOrderFramePadding, '\0');
    OrderFrameResult r;
    read_order_frame(r, *decoder_, frame.size(), text_.data(), kOfxWall, kOfxTsc, work());
    return r;
  }

  uint8_t* work() { return reinterpret_cast<uint8_t*>(work_.get()); }
  // The same decoder across reads: a test that expects exact counts needs a fresh reader or a
  // running total.
  OrderDecoder& decoder() { return *decoder_; }

  // Bytes of the event area that the last frame left untouched past n.
  bool untouched_from(std::size_t n) {
    // With n = 0 this proves that nothing was written; with n = the event's size, that nothing was
    // written behind it. A write of the poison value itself would go unnoticed.
    for (std::size_t i = n; i < kOrderWorkBytes; ++i) {
      if (work()[i] != kOfxPoison) return false;
    }
    return true;
  }

 private:
  // The decoder is given a pointer to this index, so the index is declared first and therefore
  // destroyed last.
  InstrumentIndex symbols_;
  std::unique_ptr<OrderDecoder> decoder_;
  std::unique_ptr<uint64_t[]> work_;
  std::string text_;
};

// The expected event, built from the documented offsets alone.
struct OfxEvent {
  std::vector<uint8_t> bytes;

  // Starts from zeros, so fields a case does not set must have been cleared by the decoder, not
  // merely skipped. Wall time and tsc are the same in each event because read passes the same
  // constants.
  OfxEvent(uint32_t length, uint8_t type, uint32_t instrument, uint64_t client, int64_t venue_ns)
      : bytes(length, 0) {
    put<uint32_t>(0, length);
    bytes[4] = type;
    bytes[5] = 1;
    bytes[6] = kOfxVenue;
    put<uint32_t>(8, instrument);
    put<int64_t>(32, venue_ns);
    put<int64_t>(40, kOfxWall);
    put<uint64_t>(48, kOfxTsc);
    put<uint64_t>(64, client);
  }
  // Writes sizeof(T) bytes, so callers name the type: a plain -50'000'000 would be an int and
  // leave the upper four bytes of a 64-bit field zero, which is a different number.
  template <class T>
  OfxEvent& put(std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
    return *this;
  }
  // Text has no terminator; its length goes into a separate byte. A venue order id takes bytes 72
  // to 111 with its length at 112, a trade id 113 to 152 with its length at 153.
  OfxEvent& text(std::size_t at, std::size_t len_at, std::string_view s) {
    std::memcpy(bytes.data() + at, s.data(), s.size());
    bytes[len_at] = static_cast<uint8_t>(s.size());
    return *this;
  }
  OfxEvent& byte(std::size_t at, uint8_t v) {
    bytes[at] = v;
    return *this;
  }
};

// Instrument of an event whose symbol is unknown, belongs to another venue or is missing from the
// frame.
constexpr uint32_t kOfxNone = 0xFFFFFFFFu;
// The twelve digits after "qv" are hexadecimal: 0x4d2 = 4 * 256 + 13 * 16 + 2 = 1234.
constexpr uint64_t kOfxClient = 1234;  // "qv0000000004d2"

// event_kind is coarser than the type byte in the event: kOrderEventCanceled goes with type 7 as
// well as type 10, so both are checked.
struct OfxCase {
  const char* name;
  std::string frame;
  uint8_t event_kind;
  std::function<OfxEvent()> expected;
};

// Takes the members without braces or a leading comma; "e" comes first, so a case only varies what
// follows it.
std::string ofx_update(std::string_view members) {
  return std::string(R"({"e":"orderUpdate",)") + std::string(members) + "}";
}

TEST(GeminiOrderFrames, OrderUpdatesGiveTheirEventBytes) {
  std::vector<OfxCase> cases = {
      {"open ack, no T: event time E",
       ofx_update(R"("E":1700000000000000001,"s":"btcusd","c":"qv0000000004d2","i":"987654321","X":"OPEN")"),
       kOrderEventAcknowledged,
       [] {
         // The frame says "btcusd" while the index holds "BTCUSD": the lookup ignores case and
         // gives instrument 0.
         return OfxEvent(128, 5, 0, kOfxClient, 1'700'000'000'000'000'001).text(72, 112, "987654321");
       }},
      {"new ack, T preferred over E",
       ofx_update(R"("T":1700000000000000005,"E":1700000000000000001,"s":"ETHGUSDPERP","c":"qv0000000004d2","i":"1","X":"NEW")"),
       kOrderEventAcknowledged,
       [] { return OfxEvent(128, 5, 7, kOfxClient, 1'700'000'000'000'000'005).text(72, 112, "1"); }},
      {"T 0 falls back to E; venue order id as a number",
       ofx_update(R"("T":0,"E":42,"s":"BTCUSD","c":"qv0000000004d2","i":5550001,"X":"NEW")"),
       kOrderEventAcknowledged,
       [] { return OfxEvent(128, 5, 0, kOfxClient, 42).text(72, 112, "5550001"); }},
      {"unknown symbol, symbol of another venue, client id of someone else",
       ofx_update(R"("E":9,"s":"SOLUSD","c":"web-order-1","i":"3","X":"OPEN")"),
       kOrderEventAcknowledged,
       [] { return OfxEvent(128, 5, kOfxNone, 0, 9).text(72, 112, "3"); }},
      {"venue order id cut to 40 characters",
       ofx_update(R"("E":1,"s":"btcusd","c":"qv0000000004d2","i":"123456789012345678901234567890123456789012345","X":"OPEN")"),
       kOrderEventAcknowledged,
       [] {
         // The frame's id has 45 digits. Only 40 fit before the length byte at 112, so a 41st
         // would land on the length, which has to read 40.
         return OfxEvent(128, 5, 0, kOfxClient, 1)
             .text(72, 112, "1234567890123456789012345678901234567890");
       }},
      {"escaped strings read unescaped",
       ofx_update(R"("E":1,"s":"btc\u0075sd","c":"qv0000000004\u0064\u0032","i":"a\"b","X":"\u004fPEN")"),
       kOrderEventAcknowledged,
       [] { return OfxEvent(128, 5, 0, kOfxClient, 1).text(72, 112, "a\"b"); }},
      {"partial fill, maker sell, fee",
       ofx_update(R"("E":11,"T":12,"s":"btcusd","c":"qv00000000ffff","i":"77","X":"PARTIALLY_FILLED","S":"SELL","m":true,"q":"2.5","z":"1.5","Z":"0.75","L":"3012.34","t":12345,"n":"0.0123")"),
       kOrderEventFill,
       [] {
         // Price L is 3012.34 * 10^8 = 301'234'000'000 at 160 and this fill's Z is at 168. The
         // remainder at 176 is q - z = 2.5 - 1.5 = 1, the cumulative z is at 184 and the fee at
         // 192. Byte 200 is 1 for a sell; byte 201 is 1 for maker. T (12) wins over E (11) as the
         // time.
         return OfxEvent(256, 9, 0, 0xffff, 12)
             .text(72, 112, "77")
             .text(113, 153, "12345")
             .put<int64_t>(160, 301'234'000'000)
             .put<int64_t>(168, 75'000'000)
             .put<int64_t>(176, 1 * kOfxE8)
             .put<int64_t>(184, 150'000'000)
             .put<int64_t>(192, 1'230'000)
             .byte(200, 1)
             .byte(201, 1);
       }},
      {"full fill, taker buy, no q and no fee",
       ofx_update(R"("X":"FILLED","E":20,"c":"qv0000000004d2","s":"BTCUSD","i":"78","S":"BUY","m":false,"z":"0","Z":"1","L":"100","t":"t-9")"),
       kOrderEventFill,
       [] {
         // Without q the remainder at 176 stays 0, and without n so does the fee at 192. Byte 200
         // is 0 for a buy, byte 201 is 2 for taker. A full fill has the same type 9 as a partial
         // one.
         return OfxEvent(256, 9, 0, kOfxClient, 20)
             .text(72, 112, "78")
             .text(113, 153, "t-9")
             .put<int64_t>(160, 100 * kOfxE8)
             .put<int64_t>(168, 1 * kOfxE8)
             .byte(201, 2);
       }},
      {"fill quantity as a whole JSON number, negative fee (a rebate), no m",
       ofx_update(R"("X":"FILLED","E":21,"c":"qv0000000004d2","s":"BTCUSD","i":"79","q":3,"z":"1","Z":2,"L":"99.5","t":1,"n":"-0.5")"),
       kOrderEventFill,
       [] {
         // Whole JSON numbers scale just as strings do, and the two may be mixed: q 3 less z "1"
         // leaves 2. The rebate keeps its sign, -0.5 becoming -50'000'000. A missing m reads as
         // taker, and a missing S leaves byte 200 at 0.
         return OfxEvent(256, 9, 0, kOfxClient, 21)
             .text(72, 112, "79")
             .text(113, 153, "1")
             .put<int64_t>(160, 9'950'000'000)
             .put<int64_t>(168, 2 * kOfxE8)
             .put<int64_t>(176, 2 * kOfxE8)
             .put<int64_t>(184, 1 * kOfxE8)
             .put<int64_t>(192, -50'000'000)
             .byte(201, 2);
       }},
      {"canceled on request: type 7 with its quantity",
       ofx_update(R"("E":30,"s":"btcusd","c":"qv0000000004d2","i":"80","X":"CANCELED","r":"Requested","Z":"0.25")"),
       kOrderEventCanceled,
       [] {
         // The canceled quantity Z sits at 120, behind the order id's length: 0.25 gives
         // 25'000'000.
         return OfxEvent(128, 7, 0, kOfxClient, 30).text(72, 112, "80").put<int64_t>(120, 25'000'000);
       }},
      {"canceled without a reason: type 7",
       ofx_update(R"("E":31,"s":"btcusd","c":"qv0000000004d2","i":"81","X":"CANCELED")"),
       kOrderEventCanceled, [] { return OfxEvent(128, 7, 0, kOfxClient, 31).text(72, 112, "81"); }},
      {"rejected, a listed reason",
       ofx_update(R"("E":40,"s":"btcusd","c":"qv0000000004d2","X":"REJECTED","r":"InvalidPrice")"),
       kOrderEventRejected,
       [] { return OfxEvent(128, 6, 0, kOfxClient, 40).byte(72, 4).text(80, 120, "InvalidPrice"); }},
      {"rejected, a reason the table does not list",
       ofx_update(R"("E":41,"s":"nosuch","c":"qv0000000004d2","X":"REJECTED","r":"SomethingNew")"),
       kOrderEventRejected,
       [] { return OfxEvent(128, 6, kOfxNone, kOfxClient, 41).byte(72, 64).text(80, 120, "SomethingNew"); }},
      {"a later member of a key overwrites the earlier",
       ofx_update(R"("X":"FILLED","E":1,"c":"qv0000000004d2","X":"OPEN","i":"9","i":"10")"),
       kOrderEventAcknowledged, [] { return OfxEvent(128, 5, kOfxNone, kOfxClient, 1).text(72, 112, "10"); }},
  };
  // Cancels the venue made by its own rules rather than on request: the type byte becomes 10
  // instead of 7, while event_kind stays kOrderEventCanceled.
  for (const char* reason : {"MakerOrCancelWouldTake", "FillOrKillWouldNotFill",
                             "ImmediateOrCancelWouldPost", "SelfCrossPrevented",
                             "ExceedsPriceLimits", "AuctionCancelled"}) {
    OfxCase c{reason,
              ofx_update(std::string(R"("E":50,"s":"btcusd","c":"qv0000000004d2","i":"82","X":"CANCELED","Z":"1.5","r":")") +
                         reason + "\""),
              kOrderEventCanceled,
              [] { return OfxEvent(128, 10, 0, kOfxClient, 50).text(72, 112, "82").put<int64_t>(120, 150'000'000); }};
    cases.push_back(c);
  }

  // One reader for the whole table, so a value left over from an earlier frame would show up in a
  // later case.
  OfxReader reader;
  for (const OfxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderFrameResult r = reader.read(c.frame);
    const OfxEvent want = c.expected();
    ASSERT_EQ(r.kind, OrderFrameKind::Event);
    EXPECT_EQ(r.event_kind, c.event_kind);
    EXPECT_EQ(r.event_present, 1u);
    // Must stop the test on a mismatch, because the loop below takes its bound from the expected
    // size.
    ASSERT_EQ(r.event_size, want.bytes.size());
    EXPECT_FALSE(r.balance_list_seen);
    for (std::size_t i = 0; i < want.bytes.size(); ++i) {
      ASSERT_EQ(reader.work()[i], want.bytes[i]) << "byte " << i;
    }
    EXPECT_TRUE(reader.untouched_from(want.bytes.size()));
  }
}

TEST(GeminiOrderFrames, CountsEachKindOfUpdate) {
  OfxReader reader;
  // A reference, not a copy, so the checks at the end see the counts after the last read.
  const OrderFrameStats& s = reader.decoder().stats;
  reader.read(ofx_update(R"("c":"qv0000000004d2","X":"OPEN")"));
  reader.read(ofx_update(R"("c":"qv0000000004d2","X":"NEW")"));
  reader.read(ofx_update(R"("c":"qv0000000004d2","X":"FILLED","Z":"1","L":"1","t":"1")"));
  reader.read(ofx_update(R"("c":"qv0000000004d2","X":"CANCELED","r":"SelfCrossPrevented")"));
  reader.read(ofx_update(R"("c":"qv0000000004d2","X":"CANCELED")"));
  reader.read(ofx_update(R"("c":"qv0000000004d2","X":"REJECTED")"));
  reader.read(ofx_update(R"("c":"foreign","X":"OPEN")"));
  reader.read(ofx_update(R"("X":"OPEN")"));  // no client order id at all: not ours either
  // A status the decoder has no event for is ignored, not malformed.
  const OrderFrameResult r = reader.read(ofx_update(R"("c":"qv0000000004d2","X":"PENDING")"));
  EXPECT_EQ(r.kind, OrderFrameKind::Ignored);
  EXPECT_EQ(r.event_present, 0u);
  EXPECT_TRUE(reader.untouched_from(0));
  // The kinds add up to the frames: 4 acknowledgements, 1 fill, 2 cancels, 1 reject and 1 ignored
  // make 9.
  EXPECT_EQ(s.frames, 9u);
  EXPECT_EQ(s.acknowledgements, 4u);
  EXPECT_EQ(s.fills, 1u);
  EXPECT_EQ(s.cancels, 2u);
  EXPECT_EQ(s.rejects, 1u);
  EXPECT_EQ(s.ignored, 1u);
  // Counted on top of the kind: the foreign and the missing client id are also among the four
  // acknowledgements.
  EXPECT_EQ(s.unknown_client_ids, 2u);
  EXPECT_EQ(s.malformed, 0u);
}

// Each of these is counted as malformed and writes nothing.
TEST(GeminiOrderFrames, MalformedFramesWriteNothing) {
  // A valid start that ends in a comma; each fill row adds only its tail, so the fault under test
  // is the only one in the frame.
  const std::string fill_head = R"("E":1,"s":"btcusd","c":"qv0000000004d2","i":"1","X":"PARTIALLY_FILLED",)";
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"fill quantity 0", ofx_update(fill_head + R"("Z":"0","L":"1","t":"1")")},
      {"fill quantity negative", ofx_update(fill_head + R"("Z":"-1","L":"1","t":"1")")},
      {"fill without quantity", ofx_update(fill_head + R"("L":"1","t":"1")")},
      {"fill price not a decimal", ofx_update(fill_head + R"("Z":"1","L":"abc","t":"1")")},
      {"fill without price", ofx_update(fill_head + R"("Z":"1","t":"1")")},
      {"fill trade id empty", ofx_update(fill_head + R"("Z":"1","L":"1","t":"")")},
      {"fill without trade id", ofx_update(fill_head + R"("Z":"1","L":"1")")},
      // A JSON number's fraction is not cut off: 0.5 would read 0, 1.5 would read 1.
      {"fill quantity 0.5 as a JSON number", ofx_update(fill_head + R"("Z":0.5,"L":"1","t":"1")")},
      {"fill quantity 1.5 as a JSON number", ofx_update(fill_head + R"("Z":1.5,"L":"1","t":"1")")},
      {"fill quantity 1e0 as a JSON number", ofx_update(fill_head + R"("Z":1e0,"L":"1","t":"1")")},
      {"fill price as a fractional JSON number", ofx_update(fill_head + R"("Z":"1","L":99.5,"t":"1")")},
      {"order update without status", ofx_update(R"("E":1,"c":"qv0000000004d2","i":"1")")},
      {"balance update without B", R"({"e":"balanceUpdate","u":5})"},
      {"balance update whose B is not an array", R"({"e":"balanceUpdate","B":{"a":"USD"}})"},
      {"truncated", R"({"e":"orderUpdate","E":1,"c":"qv0000000004d2","X":"OPEN")"},
      {"truncated inside a string", R"({"e":"orderUpdate","X":"OP)"},
      {"cut inside B", R"({"e":"balanceUpdate","B":[{"a":"USD","f":"1","c":"1"},{"a":)"},
      {"not an object", R"(["orderUpdate"])"},
      {"a bare string", R"("orderUpdate")"},
      {"empty", ""},
      {"text behind the object", ofx_update(R"("X":"OPEN")") + R"({"X":"OPEN"})"},
      {"bad escape", ofx_update(R"("X":"OPEN","i":"\x")")},
  };
  OfxReader reader;
  // Running count: each frame must raise malformed by exactly one, and a bad frame must not keep
  // the decoder from taking the next.
  uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderFrameResult r = reader.read(c.frame);
    ++n;
    EXPECT_EQ(r.kind, OrderFrameKind::Malformed);
    EXPECT_EQ(r.event_present, 0u);
    EXPECT_EQ(r.event_size, 0u);
    // Holds even when the fault comes late: in "cut inside B" one complete entry precedes the cut,
    // yet the list must not be reported.
    EXPECT_FALSE(r.balance_list_seen);
    EXPECT_FALSE(r.has_id);
    EXPECT_TRUE(reader.untouched_from(0));
    EXPECT_EQ(reader.decoder().stats.malformed, n);
  }
  // Malformed frames still count as frames, the empty one included.
  EXPECT_EQ(reader.decoder().stats.frames, n);
  EXPECT_EQ(reader.decoder().stats.fills, 0u);
}

TEST(GeminiOrderFrames, FramesLargerThanTheParserMayGrowToAreMalformed) {
  InstrumentIndex symbols;
  // The third argument caps the parser at 64 bytes. The update below is valid but carries an
  // 80-digit id, so only its size can get it refused.
  OrderDecoder decoder(&symbols, kOfxVenue, 64);
  std::string frame = ofx_update(R"("X":"OPEN","i":")" + std::string(80, '7') + "\"");
  frame.append(kOrderFramePadding, '\0');
  // Aligned to 8 bytes, as OfxReader's area is; static keeps the buffer off the stack.
  alignas(8) static uint8_t work[kOrderWorkBytes];
  OrderFrameResult r;
  read_order_frame(r, decoder, frame.size() - kOrderFramePadding, frame.data(), 1, 1, work);
  EXPECT_EQ(r.kind, OrderFrameKind::Malformed);
  EXPECT_EQ(decoder.stats.malformed, 1u);
}

TEST(GeminiOrderFrames, BalanceUpdatesFillTheEntryList) {
  OfxReader reader;
  const OrderFrameResult r = reader.read(
      R"({"e":"balanceUpdate","E":1700000000000000000,"u":1700000000123456789,"B":[)"
      R"({"a":"USD","f":"1000.5","c":"1200.75"},)"
      R"({"a":"BTC","f":0.123456789,"c":0.123456785,"x":[1,{"y":2}]},)"
      R"({"c":"2","a":"ETH","f":"1.000000015"},)"
      R"({"a":"GUSD","f":"5","c":"4"}]})");
  ASSERT_EQ(r.kind, OrderFrameKind::Event);
  EXPECT_TRUE(r.balance_list_seen);
  EXPECT_FALSE(r.balance_list_incomplete);
  // A balance update is of kind Event but puts no event bytes in the work area; its content is the
  // entry list in the decoder.
  EXPECT_EQ(r.event_present, 0u);
  // "u" wins over "E" as the time.
  EXPECT_EQ(r.balance_time, 1'700'000'000'123'456'789);
  ASSERT_EQ(r.balance_count, 4u);
  // Points into the decoder's own array, so the entries hold only until the next balance list is
  // read.
  const BalanceEntry* b = reader.decoder().balances;
  EXPECT_EQ(b[0].asset, "USD");
  EXPECT_EQ(b[0].free, 100'050'000'000);
  EXPECT_EQ(b[0].current, 120'075'000'000);
  // More than 8 decimals round half away from zero at the ninth, numbers as strings.
  EXPECT_EQ(b[1].asset, "BTC");
  // 0.123456789 is 12'345'678.9 units and rounds to 12'345'679; the current value's 12'345'678.5
  // is a tie and goes up to the same number. The nested "x" member is skipped.
  EXPECT_EQ(b[1].free, 12'345'679);
  EXPECT_EQ(b[1].current, 12'345'679);
  EXPECT_EQ(b[2].asset, "ETH");
  // 1.000000015 is 100'000'001.5 units, again a tie, giving 100'000'002. This entry also has "c"
  // before "a", so member order does not matter.
  EXPECT_EQ(b[2].free, 100'000'002);
  EXPECT_EQ(b[2].current, 200'000'000);
  // Free above current is passed on as sent; make_balance_row deals with it.
  EXPECT_EQ(b[3].free, 500'000'000);
  EXPECT_EQ(b[3].current, 400'000'000);
  EXPECT_TRUE(reader.untouched_from(0));
  EXPECT_EQ(reader.decoder().stats.balance_updates, 1u);
}

TEST(GeminiOrderFrames, BalanceTimeFallsBackToE) {
  OfxReader reader;
  const OrderFrameResult r =
      reader.read(R"({"e":"balanceUpdate","E":77,"u":0,"B":[]})");
  ASSERT_EQ(r.kind, OrderFrameKind::Event);
  // A "u" of 0 counts as missing, just as a "T" of 0 does in order updates.
  EXPECT_EQ(r.balance_time, 77);
  EXPECT_EQ(r.balance_count, 0u);
  // An empty array is a complete list of no entries, unlike a missing "B", which makes the frame
  // malformed.
  EXPECT_FALSE(r.balance_list_incomplete);
}

TEST(GeminiOrderFrames, IncompleteBalanceLists) {
  std::string list;
  // One entry more than the decoder keeps. Entry i is asset "A" + i with free i and current i + 1,
  // so the last one kept, A31, has current 32.
  for (int i = 0; i < 33; ++i) {
    if (i != 0) list += ',';
    list += R"({"a":"A)" + std::to_string(i) + R"(","f":")" + std::to_string(i) + R"(","c":")" +
            std::to_string(i + 1) + "\"}";
  }
  const struct {
    const char* name;
    std::string frame;
    uint32_t count;
  } cases[] = {
      {"33 entries: 32 kept", R"({"e":"balanceUpdate","B":[)" + list + "]}", 32},
      {"an entry without c", R"({"e":"balanceUpdate","B":[{"a":"USD","f":"1"},{"a":"BTC","f":"1","c":"1"}]})", 1},
      {"an empty asset", R"({"e":"balanceUpdate","B":[{"a":"","f":"1","c":"1"}]})", 0},
      {"f not a decimal", R"({"e":"balanceUpdate","B":[{"a":"USD","f":"x","c":"1"}]})", 0},
      {"f with an exponent", R"({"e":"balanceUpdate","B":[{"a":"USD","f":1e2,"c":"1"}]})", 0},
      {"an element that is not an object", R"({"e":"balanceUpdate","B":[5,{"a":"USD","f":"1","c":"1"},"x"]})", 1},
  };
  OfxReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderFrameResult r = reader.read(c.frame);
    ASSERT_EQ(r.kind, OrderFrameKind::Event);
    EXPECT_TRUE(r.balance_list_seen);
    // A bad entry is left out and the rest are kept, so the frame remains an Event. The flag tells
    // the caller that an asset absent from the list may still have a balance.
    EXPECT_TRUE(r.balance_list_incomplete);
    EXPECT_EQ(r.balance_count, c.count);
  }
  // Read again because the later cases have replaced the decoder's list.
  reader.read(cases[0].frame);
  EXPECT_EQ(reader.decoder().balances[31].asset, "A31");
  EXPECT_EQ(reader.decoder().balances[31].current, 32 * kOfxE8);
  // A later "B" replaces the earlier list.
  const OrderFrameResult again = reader.read(
      R"({"B":[{"a":"X","f":"1","c":"1"},{"a":"Y","f":"1","c":"1"}],"e":"balanceUpdate","B":[{"a":"Z","f":"2","c":"3"}]})");
  // The second "B" starts over instead of appending: one entry, not three.
  ASSERT_EQ(again.balance_count, 1u);
  EXPECT_FALSE(again.balance_list_incomplete);
  EXPECT_EQ(reader.decoder().balances[0].asset, "Z");
}

TEST(GeminiOrderFrames, BalanceRowsFromEntries) {
  const struct {
    const char* name;
    // locked is current - free but not below 0, and total is free + locked: 150 - 100 locks 50 of
    // 150, while current 90 under free 100 locks 0 and leaves total 100.
    int64_t free, current, locked, total;
  } cases[] = {
      {"part locked", 100 * kOfxE8, 150 * kOfxE8, 50 * kOfxE8, 150 * kOfxE8},
      {"current below free: nothing locked", 100 * kOfxE8, 90 * kOfxE8, 0, 100 * kOfxE8},
      {"all free", 7, 7, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BalanceRecord row;
    // Poisoned first, so reserved bytes that make_balance_row fails to clear show up in the
    // comparison.
    std::memset(&row, kOfxPoison, sizeof row);
    // The entry's lower-case name must not reach the row: the asset text comes from the separate
    // "USD" argument.
    const BalanceEntry entry{"usd", c.free, c.current};
    make_balance_row(row, VenueId{kOfxVenue}, "USD", entry, 1'700'000'000'124, kOfxTsc);
    uint8_t bytes[128];
    std::memcpy(bytes, &row, sizeof bytes);
    uint8_t want[128] = {};
    // The width written is that of the argument's type, hence the explicit uint32_t and int64_t at
    // the calls.
    auto put = [&want](std::size_t at, auto v) { std::memcpy(want + at, &v, sizeof v); };
    put(0, uint32_t{128});
    want[4] = 28;
    want[5] = 1;
    want[6] = kOfxVenue;
    put(8, uint32_t{0xFFFFFFFFu});
    // The time is passed in milliseconds and stored in nanoseconds, so it gains six zeros.
    put(32, int64_t{1'700'000'000'124'000'000});
    int64_t wall = 0;
    // The wall time is not an argument and cannot be predicted: it is checked for plausibility,
    // then copied into the expected bytes so the loop below can compare the whole row.
    std::memcpy(&wall, bytes + 40, 8);
    EXPECT_GT(wall, 1'600'000'000'000'000'000);  // stamped when written
    put(40, wall);
    put(48, kOfxTsc);
    put(64, c.free);
    put(72, c.locked);
    put(80, c.total);
    put(88, c.total);
    std::memcpy(want + 104, "USD", 3);
    want[112] = 3;
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(bytes[i], want[i]) << "byte " << i;
  }
}

TEST(GeminiOrderFrames, BalanceTimeRoundsUpToAMillisecond) {
  EXPECT_EQ(balance_time_ms(1'700'000'000'123'000'000), 1'700'000'000'123);
  // One nanosecond past a millisecond moves to the next, so the result is not earlier than the
  // time given.
  EXPECT_EQ(balance_time_ms(1'700'000'000'123'000'001), 1'700'000'000'124);
  EXPECT_EQ(balance_time_ms(1), 1);
  EXPECT_EQ(balance_time_ms(0), 0);
  // Negative times give 0 rather than a negative millisecond.
  EXPECT_EQ(balance_time_ms(-5), 0);
}

TEST(GeminiOrderFrames, Replies) {
  const struct {
    const char* name;
    std::string frame;
    // Status 200 makes a reply Ignored; any other status in the table, or none, makes it an
    // ErrorReply.
    OrderFrameKind kind;
    std::string_view id_text;
    // -1 when the id is not a number; a numeric id such as 42 fills both id_text and id_number.
    int64_t id_number;
    // status is 0 when it is missing, a string or too large for 32 bits. 4294967496 is 2^32 + 200:
    // cut to 32 bits it would read 200 and pass for an accepted request.
    int32_t status, code;
    std::string_view message, order_id;
  } cases[] = {
      {"subscription acknowledged", R"({"id":"orders","status":200,"result":null})",
       OrderFrameKind::Ignored, "orders", -1, 200, 0, "", ""},
      {"order.place accepted, orderId",
       R"({"id":"nqv0000000004d2","status":200,"result":{"orderId":"73797746498585286","status":"NEW"}})",
       OrderFrameKind::Ignored, "nqv0000000004d2", -1, 200, 0, "", "73797746498585286"},
      {"order_id spelling, as a number",
       R"({"result":{"order_id":73797746498585287},"status":200,"id":"nqv0000000004d2"})",
       OrderFrameKind::Ignored, "nqv0000000004d2", -1, 200, 0, "", "73797746498585287"},
      {"refused, error code and message",
       R"({"id":"cqv0000000004d2","status":400,"error":{"code":-1013,"msg":"Order \"x\" unknown"}})",
       OrderFrameKind::ErrorReply, "cqv0000000004d2", -1, 400, -1013, "Order \"x\" unknown", ""},
      {"numeric id", R"({"id":42,"status":429,"error":{"msg":"Too Many Requests","code":-1003}})",
       OrderFrameKind::ErrorReply, "42", 42, 429, -1003, "Too Many Requests", ""},
      {"no status", R"({"id":"ping"})", OrderFrameKind::ErrorReply, "ping", -1, 0, 0, "", ""},
      {"status as a string is no status", R"({"id":"x","status":"200"})", OrderFrameKind::ErrorReply,
       "x", -1, 0, 0, "", ""},
      {"status past 32 bits", R"({"id":"x","status":4294967496})", OrderFrameKind::ErrorReply, "x",
       -1, 0, 0, "", ""},
      {"unknown event with an id is a reply", R"({"e":"somethingElse","id":"y","status":200})",
       OrderFrameKind::Ignored, "y", -1, 200, 0, "", ""},
  };
  OfxReader reader;
  uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderFrameResult r = reader.read(c.frame);
    ++n;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_TRUE(r.has_id);
    EXPECT_EQ(r.id_text, c.id_text);
    EXPECT_EQ(r.id_number, c.id_number);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.message);
    EXPECT_EQ(r.result_order_id, c.order_id);
    EXPECT_EQ(r.event_present, 0u);
    EXPECT_TRUE(reader.untouched_from(0));
    // Replies have a counter of their own, whatever their kind, which is why ignored is still 0
    // after the loop.
    EXPECT_EQ(reader.decoder().stats.replies, n);
  }
  EXPECT_EQ(reader.decoder().stats.ignored, 0u);
}

TEST(GeminiOrderFrames, FramesWithoutEventOrIdAreIgnored) {
  OfxReader reader;
  // The last frame shows that an error status alone does not make a reply: without an id it is
  // ignored.
  for (const char* frame : {R"({})", R"({"e":"heartbeat","E":1})", R"({"status":400})"}) {
    SCOPED_TRACE(frame);
    const OrderFrameResult r = reader.read(frame);
    EXPECT_EQ(r.kind, OrderFrameKind::Ignored);
    EXPECT_FALSE(r.has_id);
  }
  EXPECT_EQ(reader.decoder().stats.ignored, 3u);
  EXPECT_EQ(reader.decoder().stats.replies, 0u);
}

// What json_scalar_text gives for each kind of value.
TEST(GeminiOrderFrames, ScalarText) {
  const struct {
    const char* json;
    std::string_view text;
  } cases[] = {
      {R"("abc")", "abc"},          {R"("a\nb\u00e9")", "a\nb\xc3\xa9"},
      {"12345", "12345"},           {"-17", "-17"},
      {"12.75", "12"},              {"3e5", "3"},
      {"true", ""},                 {"null", ""},
      {R"({"a":1})", ""},           {"[1]", ""},
  };
  simdjson::ondemand::parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string doc = std::string(R"({"v":)") + c.json + "}";
    // The value is read lazily, so this padded copy, the document and the parser must all still be
    // alive when json_scalar_text runs.
    simdjson::padded_string padded(doc);
    simdjson::ondemand::document d;
    ASSERT_EQ(parser.iterate(padded).get(d), simdjson::SUCCESS);
    simdjson::ondemand::value v;
    ASSERT_EQ(d.find_field("v").get(v), simdjson::SUCCESS);
    EXPECT_EQ(json_scalar_text(v), c.text);
  }
}

TEST(GeminiOrderFrames, IntegersOutsideTheirFormReadAsZero) {
  OfxReader reader;
  // In turn a string, 21 digits that overflow 64 bits, a fraction, an exponent and a negative zero
  // with a fraction.
  for (const char* e : {R"("1700000000000000001")", "123456789012345678901", "1.5", "1e3", "-0.0"}) {
    SCOPED_TRACE(e);
    const OrderFrameResult r =
        reader.read(ofx_update(std::string(R"("X":"OPEN","c":"qv0000000004d2","E":)") + e));
    // An unreadable time does not cost the event: the update is still delivered, with time 0.
    ASSERT_EQ(r.kind, OrderFrameKind::Event);
    // Starts at -1 so that the 0 checked below has to come from the venue time at byte 32.
    int64_t t = -1;
    std::memcpy(&t, reader.work() + 32, 8);
    EXPECT_EQ(t, 0);
  }
}

}  // namespace
}  // namespace quovix::venues::gemini
