/*
 * Feeds hand-written JSON frames to the private-channel decoder and checks the binary records it
 * stages, byte by byte. The builder functions assemble frame text, Rig runs it through
 * read_private_frame into a poisoned output area, and the tests then read the outcome, the batch
 * totals, the decoder's counters and the raw bytes. Expected offsets and type numbers are written
 * as plain literals, so a change of the record layout shows up here instead of moving along with
 * the constants. Most cases build a new Rig, because counters and staged bytes carry over from one
 * feed to the next.
 */
#include "venues/hyperliquid/private_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/expected_event.hpp"

namespace quovix::venues::hyperliquid::private_test {
namespace {

// The venue and instrument ids are all different, so a record that carries the wrong one cannot
// pass by coincidence.
constexpr uint8_t kVenue = 9;
constexpr uint32_t kBtc = 3;
constexpr uint32_t kEth = 7;
constexpr uint32_t kLong = 12;
// Ends in a lone nanosecond, so a receive time cut to micro- or milliseconds on its way into the
// record would fail the byte comparison.
constexpr int64_t kWall = 1'700'000'000'555'000'001;
constexpr uint64_t kTsc = 987'654'321;
// Fills the output area before a frame is read. A byte that still holds this value was not staged,
// which is how the tests see that a record ended where it should or that nothing was written.
constexpr uint8_t kPoison = 0xA5;
// Sixteen characters; with a colon and the twenty of kLongName it makes a 37-character coin, long
// enough to push a funding payment id past its 40-byte field.
constexpr std::string_view kDex = "abcdefghijklmnop";
constexpr std::string_view kLongName = "TWENTYCHARSYMBOL1234";
// The cloid of client order id 42.
constexpr std::string_view kCloid42 = "0x7176000000000000000000000000002a";

// One decoder with its instrument index, frame text and output area. The batch is made anew by
// each feed, while the counters live in the decoder and add up across feeds.
struct Rig {
  // A small max_bytes lets a test reach the frame size limit with a short frame.
  explicit Rig(std::size_t max_bytes = kMdFrameMaxBytes)
      : decoder(&index, kVenue, kDex, max_bytes) {
    EXPECT_EQ(index.insert(kVenue, kBtc, "BTC"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kVenue, kEth, "ETH"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kVenue, kLong, kLongName), InstrumentIndex::InsertResult::Ok);
    // Belongs to the next venue id, so a lookup of SOL for kVenue must miss although the name is
    // in the index.
    EXPECT_EQ(index.insert(kVenue + 1, 11, "SOL"), InstrumentIndex::InsertResult::Ok);
    // new uint8_t[] leaves the bytes indeterminate, so they must be set before a test may read one
    // that the decoder did not write.
    std::memset(out.get(), kPoison, kArena);
  }

  // Reads one frame as if it had just arrived. A capacity below the default makes the area look
  // full early; the memory behind it is still there, so a write past the capacity lands in poison
  // and can be seen. A second feed stages from offset 0 again without renewing the poison, so
  // poison checks mean something only for bytes that no earlier feed wrote.
  PrivateFrameOutcome feed(const std::string& json, uint32_t capacity = kEventBufferBytes) {
    // The copy is kept in the rig, so the frame's bytes outlive this call and stay in place until
    // the next feed.
    text.assign(json);
    // simdjson reads beyond the end of its input and needs padding there. The length passed below
    // is json.size(), without the padding, so the zeros are not taken as part of the frame.
    text.append(kFramePadding, '\0');
    batch = decoder.batch(kWall, kTsc, out.get(), capacity);
    return read_private_frame(decoder.parser, json.size(), text.data(), batch);
  }
  template <class T>
  T at(std::size_t offset) const {
    return event_load<T>(out.get(), offset);
  }
  // Texts in a record have a fixed place and a separate length byte. For example text_at(72, 112)
  // takes out[112] as the length and returns that many bytes from offset 72.
  std::string_view text_at(std::size_t offset, std::size_t len_at) const {
    return {reinterpret_cast<const char*>(out.get()) + offset, out[len_at]};
  }

  // The 512 bytes past the largest batch hold poison, so a test can look just behind a full
  // buffer, at out[kEventBufferBytes], without leaving the allocation.
  static constexpr std::size_t kArena = kEventBufferBytes + 512;
  // Must stay declared before decoder, which is given its address: members are built in
  // declaration order and destroyed in reverse, so the index exists for the decoder's whole life.
  InstrumentIndex index;
  PrivateDecoder decoder;
  EventBatch batch;
  std::string text;
  std::unique_ptr<uint8_t[]> out{new uint8_t[kArena]};
};

using Bytes = test::ExpectedEvent;

// The start of an expected record, with the venue and the receive stamps that feed passes to the
// decoder. A test adds the fields of its event type with put and text, at literal offsets.
Bytes head(std::size_t length, uint8_t type, uint32_t instrument, int64_t venue_ns) {
  return test::expected_head({kVenue, kWall, kTsc}, length, type, 0, instrument, 0, venue_ns);
}

void expect_bytes(const Rig& rig, const Bytes& want, std::size_t from = 0) {
  test::expect_event_bytes(rig.out.get(), want, from);
}

std::string updates(const std::string& entries) {
  return R"({"channel":"orderUpdates","data":[)" + entries + "]}";
}

// One orderUpdates entry; order_members go inside "order" after coin and oid.
std::string update(const std::string& status, const std::string& order_members = "",
                   const std::string& coin = "BTC", const std::string& oid = "4401") {
  return R"({"order":{"coin":")" + coin + R"(","side":"B","limitPx":"65000.5","oid":)" + oid +
         order_members + R"(,"timestamp":1700000000000},"status":")" + status +
         R"(","statusTimestamp":1700000000123})";
}

// Text in before must end with a comma and text in after must begin with one. The two places let a
// test put isSnapshot ahead of the fills array or behind it, which the decoder has to treat alike
// although it meets the entries at different moments.
std::string fills(const std::string& entries, const std::string& before = "",
                  const std::string& after = "") {
  return R"({"channel":"userFills","data":{)" + before + R"("user":"0xabc","fills":[)" + entries +
         "]" + after + "}}";
}

// One userFills entry; extra members go after "tid".
std::string fill(const std::string& extra = "", const std::string& side = "A",
                 const std::string& tid = "118906512037719") {
  return R"({"coin":"ETH","px":"2500.25","sz":"0.1234","side":")" + side +
         R"(","time":1700000000456,"startPosition":"0","dir":"Open Short","closedPnl":"0.0",)"
         R"("hash":"0x00","oid":90542681,"tid":)" +
         tid + extra + "}";
}

std::string fundings(const std::string& entries) {
  return R"({"channel":"userFundings","data":{"isSnapshot":false,"user":"0xabc","fundings":[)" +
         entries + "]}}";
}

// time is inserted as raw JSON, so a caller can pass zero, a negative number or a quoted string.
std::string funding(const std::string& coin, const std::string& usdc,
                    const std::string& time = "1700000000000") {
  return R"({"time":)" + time + R"(,"coin":")" + coin + R"(","usdc":")" + usdc +
         R"(","szi":"1.5","fundingRate":"0.0000125","nSamples":null})";
}

// The accepted form is 34 characters: 0x, the sixteen digits 7176000000000000, then the id as
// sixteen hex digits. Letter case does not matter, neither in the digits nor in the x. A non-zero
// digit between the 7176 and the id is refused, and so is an id of zero, because zero in a staged
// record means that there is no client order id.
TEST(HlPrivateCloid, DecodesOnlyTheFormThisSystemWrites) {
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  const std::vector<Case> cases = {
      {std::string(kCloid42), 42},
      {"0x7176000000000000000000000000002A", 42},
      {"0X7176000000000000000000000000002a", 42},
      {"0x7176000000000000ffffffffffffffff", 0xffffffffffffffffULL},
      {"0x71760000000000000123456789ABCdef", 0x0123456789abcdefULL},
      {"0x717600000000000000000000000002a", std::nullopt},    // 33
      {"0x71760000000000000000000000000002a", std::nullopt},  // 35
      {"0x7177000000000000000000000000002a", std::nullopt},
      {"0x7176000000000001000000000000002a", std::nullopt},
      {"1x7176000000000000000000000000002a", std::nullopt},
      {"0x717600000000000000000000000000g2", std::nullopt},
      {"0x7176000000000000 00000000000002a", std::nullopt},
      {"0x71760000000000000000000000000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_cloid(c.text), c.id);
  }
  // Writing and reading must agree; the last id has its top bit set, which would be lost or turn
  // negative if the id passed through a signed type.
  for (const uint64_t id : {uint64_t{1}, uint64_t{42}, uint64_t{0x8000000000000000ULL}}) {
    EXPECT_EQ(decode_cloid(format_cloid(id).view()), id);
  }
}

// The later tests use these numbers directly, so a failure here explains theirs. Offsets are
// shared between event types: 72 starts the venue order id in an acknowledgement, the code in a
// reject and the payment id in a funding record, so a field has a meaning only together with the
// type byte at offset 4. Each 40-byte text is followed by its length, such as 72 + 40 = 112 and
// 113 + 40 = 153.
TEST(HlPrivateLayout, OffsetsAreTheDocumentedOnes) {
  struct Case {
    std::size_t got;
    std::size_t want;
  };
  const Case cases[] = {
      {staged::kTradeIdAt, 24},         {staged::kVenueTimeAt, 32},
      {staged::kReceiveWallAt, 40},     {staged::kReceiveTscAt, 48},
      {staged::kDispatchStampAt, 56},   {staged::kClientOrderIdAt, 64},
      {staged::kVenueOrderIdAt, 72},    {staged::kVenueOrderIdLenAt, 112},
      {staged::kFilledSizeAt, 120},     {staged::kRejectCodeAt, 72},
      {staged::kRejectVenueCodeAt, 76}, {staged::kRejectTextAt, 80},
      {staged::kRejectTextLenAt, 120},  {staged::kFillTradeIdTextAt, 113},
      {staged::kFillTradeIdLenAt, 153}, {staged::kFillPriceAt, 160},
      {staged::kFillQtyAt, 168},        {staged::kFillCumulativeAt, 176},
      {staged::kFillRemainingAt, 184},  {staged::kFillFeeAt, 192},
      {staged::kFillSideAt, 200},       {staged::kFillLiquidityAt, 201},
      {staged::kFillFeeAssetAt, 202},   {staged::kFundingAmountAt, 64},
      {staged::kFundingIdAt, 72},       {staged::kFundingIdLenAt, 112},
      {staged::kFundingAssetAt, 113},   {staged::kFundingAssetLenAt, 121},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
  // 32896 is 257 records of 128 bytes, the count that the overflow test below reaches.
  EXPECT_EQ(EventBatch{}.capacity, 32896u);
}

TEST(HlPrivateOrders, OpenStagesTheWholeAcknowledgement) {
  Rig rig;
  const PrivateFrameOutcome r =
      rig.feed(updates(update("open", R"(,"cloid":")" + std::string(kCloid42) + "\"")));
  ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
  EXPECT_EQ(r.channel, "orderUpdates");
  EXPECT_FALSE(r.overflow);
  EXPECT_EQ(r.bytes, 128u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(rig.batch.used, 128u);
  EXPECT_EQ(rig.batch.count, 1u);
  // The status time comes in milliseconds and is staged in nanoseconds: 1700000000123 becomes
  // 1'700'000'000'123'000'000.
  Bytes want = head(128, 5, kBtc, 1'700'000'000'123'000'000);
  want.put<uint64_t>(64, 42).text(72, 112, "4401");
  expect_bytes(rig, want);
  EXPECT_EQ(rig.out[128], kPoison);
  EXPECT_EQ(rig.decoder.counters.frames, 1u);
  EXPECT_EQ(rig.decoder.counters.order_updates, 1u);
}

// The exact word canceled gives type 7, while a longer status ending in Canceled, the capitalised
// word alone and scheduledCancel give type 10. A status ending in Rejected gives type 6, with code
// 64 unless it has a code of its own. The match is on exact letters at the end of the status:
// ejected, anceled and rejectedX stage nothing, and such an entry still counts as an order update
// and does not spoil the frame.
TEST(HlPrivateOrders, StatusToEventAndRejectCode) {
  struct Case {
    const char* status;
    uint8_t type;  // 0: nothing staged
    uint8_t code;  // rejects
  };
  const Case cases[] = {
      {"open", 5, 0},
      {"canceled", 7, 0},
      {"rejected", 6, 64},
      {"Rejected", 6, 64},
      {"tickRejected", 6, 4},
      {"minTradeNtlRejected", 6, 6},
      {"oracleRejected", 6, 8},
      {"badAloPxRejected", 6, 65},
      {"perpMarginRejected", 6, 66},
      {"insufficientSpotBalanceRejected", 6, 66},
      {"reduceOnlyRejected", 6, 64},
      {"iocCancelRejected", 6, 64},
      {"Canceled", 10, 0},
      {"marginCanceled", 10, 0},
      {"selfTradeCanceled", 10, 0},
      {"scheduledCancel", 10, 0},
      {"filled", 0, 0},
      {"triggered", 0, 0},
      {"Open", 0, 0},
      {"ejected", 0, 0},
      {"anceled", 0, 0},
      {"rejectedX", 0, 0},
      {"scheduledcancel", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Rig rig;
    // Every case carries sz and origSz, because the cancel statuses are refused without them; the
    // other statuses accept them too.
    const PrivateFrameOutcome r = rig.feed(updates(update(c.status, R"(,"sz":"0","origSz":"1")")));
    ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
    EXPECT_EQ(rig.decoder.counters.order_updates, 1u);
    if (c.type == 0) {
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.bytes, 0u);
      EXPECT_EQ(rig.out[0], kPoison);
      continue;
    }
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(rig.at<uint32_t>(0), 128u);
    EXPECT_EQ(rig.out[4], c.type);
    if (c.type == 6) {
      EXPECT_EQ(rig.out[72], c.code);
      // A reject stores the status text, and its code occupies offset 72, where the other order
      // events keep the venue order id. That is why the two branches read different places.
      EXPECT_EQ(rig.text_at(80, 120), c.status);
    } else {
      EXPECT_EQ(rig.text_at(72, 112), "4401");
    }
  }
}

TEST(HlPrivateOrders, RejectCarriesTheStatusCutAt40) {
  Rig rig;
  // The cut to 40 leaves ...MightAddR, which no longer ends in Rejected. The record is still a
  // reject with code 64, so the status has to be classified on its full text before it is cut.
  const std::string long_status = "aVeryLongStatusNameThatTheVenueMightAddRejected";  // 47
  ASSERT_EQ(rig.feed(updates(update("insufficientSpotBalanceRejected") + "," + update(long_status)))
                .count,
            2u);
  Bytes want = head(128, 6, kBtc, 1'700'000'000'123'000'000);
  want.put<uint8_t>(72, 66).text(80, 120, "insufficientSpotBalanceRejected");
  expect_bytes(rig, want);
  EXPECT_EQ(rig.text_at(128 + 80, 128 + 120), long_status.substr(0, 40));
  EXPECT_EQ(rig.out[128 + 72], 64);
  EXPECT_EQ(rig.at<int32_t>(128 + 76), 0);
}

// The filled size is origSz minus sz in units of 1e-8: 1.0 less 0.25 gives 75'000'000. A remainder
// above the original size gives 0, not a negative fill. Both sizes are rounded before the
// subtraction: 0.000000015 becomes 2 and 0.000000004 becomes 0, so the result is 2, whereas
// rounding the difference of 1.1 would give 1. With either size absent or unreadable the frame is
// malformed, since the fill would be a guess.
TEST(HlPrivateOrders, FinishedOrdersCarryTheFilledSize) {
  struct Case {
    const char* status;
    std::string members;
    bool refused;
    int64_t filled;
  };
  const Case cases[] = {
      {"canceled", R"(,"sz":"0.25","origSz":"1.0")", false, 75'000'000},
      {"marginCanceled", R"(,"sz":"0.25","origSz":"1.0")", false, 75'000'000},
      {"canceled", R"(,"sz":"1.5","origSz":"1.0")", false, 0},
      {"canceled", R"(,"sz":"1.0","origSz":"1.0")", false, 0},
      {"canceled", R"(,"sz":"0.000000004","origSz":"0.000000015")", false, 2},
      {"canceled", R"(,"origSz":"1.0")", true, 0},
      {"canceled", R"(,"sz":"0.25")", true, 0},
      {"canceled", R"(,"sz":"0.25","origSz":1.0)", true, 0},
      {"canceled", R"(,"sz":"x","origSz":"1.0")", true, 0},
      {"scheduledCancel", R"(,"sz":"0.5")", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + c.members);
    Rig rig;
    const PrivateFrameOutcome r = rig.feed(updates(update(c.status, c.members)));
    if (c.refused) {
      EXPECT_EQ(r.kind, PrivateFrameKind::Malformed);
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(rig.decoder.counters.malformed, 1u);
      continue;
    }
    ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(rig.at<int64_t>(120), c.filled);
    EXPECT_EQ(rig.text_at(72, 112), "4401");
  }
}

// A missing, null, numeric or foreign cloid does not refuse the entry: the order is staged with
// client order id 0, so orders placed by other means still reach the consumer.
TEST(HlPrivateOrders, ClientOrderIdOnlyFromOurCloid) {
  struct Case {
    std::string members;
    uint64_t id;
  };
  const Case cases[] = {
      {"", 0},
      {R"(,"cloid":null)", 0},
      {R"(,"cloid":42)", 0},
      {R"(,"cloid":"0x0000000000000000000000000000002a")", 0},
      {R"(,"cloid":"0X7176000000000000000000000000002A")", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Rig rig;
    ASSERT_EQ(rig.feed(updates(update("open", c.members))).count, 1u);
    EXPECT_EQ(rig.at<uint64_t>(64), c.id);
  }
}

// Every refused entry makes the frame malformed; what was staged before it stays for the
// venue to publish before it reconciles.
TEST(HlPrivateOrders, RefusedEntryKeepsWhatCameBefore) {
  const std::string good = update("open");
  // The oid must be a plain positive integer within 64 bits and may appear once;
  // 18446744073709551616 is one past the top. The last statusTimestamp is refused for its size in
  // nanoseconds: 9223372036855 ms is 9'223'372'036'855'000'000 ns, just above the largest int64_t.
  const std::vector<std::string> bad = {
      R"({"order":{"coin":"BTC","side":"B","sz":"1"},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":0},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":"4401"},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":-4401},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":4401.0},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":04401},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":18446744073709551616},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":1,"oid":2},"status":"open"})",
      R"({"order":{"oid":4401},"status":"open"})",
      R"({"order":{"coin":7,"oid":4401},"status":"open"})",
      R"({"order":{"coin":"BTC","oid":4401}})",
      R"({"order":{"coin":"BTC","oid":4401},"status":1})",
      R"({"order":[],"status":"open"})",
      R"({"status":"open"})",
      R"({"order":{"coin":"BTC","oid":4401},"status":"open","statusTimestamp":"1"})",
      R"({"order":{"coin":"BTC","oid":4401},"status":"open","statusTimestamp":1e3})",
      R"({"order":{"coin":"BTC","oid":4401},"status":"open","statusTimestamp":9223372036855})",
      R"("open")",
      R"(null)",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    Rig rig;
    // A good entry stands on both sides of the bad one. A count of 1 with poison at offset 128
    // shows that reading stopped at the bad entry and that the good one behind it was not staged.
    const PrivateFrameOutcome r = rig.feed(updates(good + "," + b + "," + good));
    EXPECT_EQ(r.kind, PrivateFrameKind::Malformed);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.bytes, 128u);
    EXPECT_EQ(rig.batch.count, 1u);
    EXPECT_EQ(rig.out[4], 5);
    EXPECT_EQ(rig.out[128], kPoison);
    EXPECT_EQ(rig.decoder.counters.malformed, 1u);
  }
}

// An unknown coin skips its entry and reading goes on, unlike a malformed entry, which ends the
// frame. The lower-case eth still finds ETH, so names are matched without regard to case.
TEST(HlPrivateOrders, UnknownCoinIsCountedAndSkipped) {
  Rig rig;
  const PrivateFrameOutcome r = rig.feed(updates(
      update("open", "", "DOGE") + "," + update("open", "", "SOL") + "," +
      update("canceled", R"(,"sz":"0","origSz":"2")", "eth") + "," + update("filled", "", "DOGE")));
  ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(rig.out[4], 7);
  EXPECT_EQ(rig.at<uint32_t>(8), kEth);
  EXPECT_EQ(rig.at<int64_t>(120), 200'000'000);
  // SOL is another venue's; a status without an event never looks its coin up.
  EXPECT_EQ(rig.decoder.counters.unknown_coins, 2u);
  EXPECT_EQ(rig.decoder.counters.order_updates, 4u);
}

// The decoder's own dex prefix and the colon are dropped before the coin is looked up. The oid is
// the largest uint64_t, whose twenty digits must survive as text, and an absent statusTimestamp
// leaves the venue time at 0 without refusing the entry.
TEST(HlPrivateOrders, DexCoinAndAbsentTime) {
  Rig rig;
  const std::string entry = R"({"order":{"coin":"abcdefghijklmnop:)" + std::string(kLongName) +
                            R"(","oid":18446744073709551615},"status":"open"})";
  ASSERT_EQ(rig.feed(updates(entry)).count, 1u);
  EXPECT_EQ(rig.at<uint32_t>(8), kLong);
  EXPECT_EQ(rig.at<int64_t>(32), 0);
  EXPECT_EQ(rig.text_at(72, 112), "18446744073709551615");
}

TEST(HlPrivateOrders, OverflowStagesWhatFits) {
  Rig rig;
  std::string entries;
  // One entry more than fits: 257 records fill the area to its last byte and the 258th sets
  // overflow. Ids count up from 1000, so the last staged record, index 256, must hold 1256. The
  // frame itself stays Entries, so a caller has to look at overflow as well as the kind.
  for (int i = 0; i < 258; ++i) {
    if (i != 0) entries += ',';
    entries += update("open", "", "BTC", std::to_string(1000 + i));
  }
  const PrivateFrameOutcome r = rig.feed(updates(entries));
  ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
  EXPECT_TRUE(r.overflow);
  EXPECT_EQ(r.count, 257u);
  EXPECT_EQ(r.bytes, kEventBufferBytes);
  EXPECT_EQ(rig.decoder.counters.overflow, 1u);
  EXPECT_EQ(rig.text_at(256 * 128 + 72, 256 * 128 + 112), "1256");
  EXPECT_EQ(rig.out[kEventBufferBytes], kPoison);

  // The next frame starts with an empty area.
  const PrivateFrameOutcome next = rig.feed(updates(update("open")));
  EXPECT_FALSE(next.overflow);
  EXPECT_EQ(next.count, 1u);
  EXPECT_EQ(rig.decoder.counters.overflow, 1u);
}

TEST(HlPrivateFills, StagesTheWholeFill) {
  Rig rig;
  const PrivateFrameOutcome r =
      rig.feed(fills(fill(R"(,"crossed":true,"fee":"0.0123456789","feeToken":"USDC","cloid":")" +
                          std::string(kCloid42) + "\"")));
  ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
  EXPECT_EQ(r.channel, "userFills");
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.bytes, 256u);
  // Decimal texts become integers in units of 1e-8: 2500.25 is 250'025'000'000 and 0.1234 is
  // 12'340'000. The fee 0.0123456789 has ten decimals and rounds from 1'234'567.89 to 1'234'568.
  // The trade id is staged twice, as a number at 24 and as text at 113.
  Bytes want = head(256, 9, kEth, 1'700'000'000'456'000'000);
  want.put<uint64_t>(24, 118906512037719)
      .put<uint64_t>(64, 42)
      .text(72, 112, "90542681")
      .text(113, 153, "118906512037719")
      .put<int64_t>(160, 250'025'000'000)
      .put<int64_t>(168, 12'340'000)
      .put<int64_t>(192, 1'234'568)
      .put<uint8_t>(200, 1)
      .put<uint8_t>(201, 2)
      .put<uint8_t>(202, 0);
  expect_bytes(rig, want);
  EXPECT_EQ(rig.decoder.counters.fills, 1u);
}

TEST(HlPrivateFills, OptionalMembers) {
  struct Case {
    std::string extra;
    std::string side;
    uint8_t side_byte;
    uint8_t liquidity;
    uint8_t fee_asset;
    int64_t fee;
  };
  // An absent crossed reads as false, liquidity 1, and an absent fee as 0. An absent or null
  // feeToken counts as USDC, asset 0, and HYPE gives 2. A fee sent as a JSON number is ignored and
  // staged as 0, whereas a quoted fee that is no number refuses the fill. A negative fee keeps its
  // sign, and builderFee is not added to the fee.
  const Case cases[] = {
      {"", "B", 0, 1, 0, 0},
      {R"(,"crossed":false)", "A", 1, 1, 0, 0},
      {R"(,"crossed":true)", "B", 0, 2, 0, 0},
      {R"(,"feeToken":"HYPE","fee":"0.5")", "B", 0, 1, 2, 50'000'000},
      {R"(,"feeToken":"USDC","fee":"-0.01")", "B", 0, 1, 0, -1'000'000},
      {R"(,"feeToken":null,"fee":"1")", "B", 0, 1, 0, 100'000'000},
      {R"(,"fee":0.5)", "B", 0, 1, 0, 0},
      {R"(,"cloid":null,"builderFee":"0.1")", "A", 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Rig rig;
    ASSERT_EQ(rig.feed(fills(fill(c.extra, c.side))).count, 1u);
    EXPECT_EQ(rig.out[200], c.side_byte);
    EXPECT_EQ(rig.out[201], c.liquidity);
    EXPECT_EQ(rig.out[202], c.fee_asset);
    EXPECT_EQ(rig.at<int64_t>(192), c.fee);
    EXPECT_EQ(rig.at<uint64_t>(64), 0u);
  }
}

// A fill can do without oid and time, unlike an order update, which is refused without its oid.
// The id's length byte must then be written as 0, or the poison there would be taken for a length.
TEST(HlPrivateFills, WithoutOidTheVenueOrderIdIsEmpty) {
  Rig rig;
  ASSERT_EQ(rig.feed(fills(R"({"coin":"BTC","px":"1","sz":"2","side":"B","tid":5})")).count, 1u);
  EXPECT_EQ(rig.out[112], 0);
  EXPECT_EQ(rig.text_at(113, 153), "5");
  EXPECT_EQ(rig.at<int64_t>(32), 0);
  EXPECT_EQ(rig.at<uint32_t>(8), kBtc);
}

TEST(HlPrivateFills, RefusedFills) {
  // The side must be exactly A or B, and tid a positive unquoted number that appears once. Price
  // and size must be quoted plain decimals, so 2e1 is refused. An oid or time may be absent, but
  // if present it must be a number.
  const std::vector<std::string> bad = {
      fill("", "X"),
      fill("", "b"),
      fill("", "BA"),
      fill("", ""),
      fill("", "B", "0"),
      fill("", "B", "\"7\""),
      fill(R"(,"crossed":"true")"),
      fill(R"(,"crossed":1)"),
      fill(R"(,"fee":"abc")"),
      fill(R"(,"tid":8)"),
      R"({"coin":"BTC","px":"1","sz":"2","tid":5})",
      R"({"coin":"BTC","px":"1","sz":"2","side":"B"})",
      R"({"coin":"BTC","sz":"2","side":"B","tid":5})",
      R"({"coin":"BTC","px":"1","side":"B","tid":5})",
      R"({"coin":"BTC","px":1,"sz":"2","side":"B","tid":5})",
      R"({"px":"1","sz":"2","side":"B","tid":5})",
      R"({"coin":"BTC","px":"1.123456789","sz":"2","side":"B","tid":5})",
      R"({"coin":"BTC","px":"1","sz":"2e1","side":"B","tid":5})",
      R"({"coin":"BTC","px":"1","sz":"2","side":"B","tid":5,"oid":"9"})",
      R"({"coin":"BTC","px":"1","sz":"2","side":"B","tid":5,"time":"9"})",
      R"([1])",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    Rig rig;
    const PrivateFrameOutcome r = rig.feed(fills(fill() + "," + b + "," + fill()));
    EXPECT_EQ(r.kind, PrivateFrameKind::Malformed);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.bytes, 256u);
    EXPECT_EQ(rig.decoder.counters.malformed, 1u);
  }
}

// The ninth decimal of this price is a zero, so nothing is lost and it is accepted; 1.123456789 is
// refused in the test above. The size 0.123456785 is 12'345'678.5 units and rounds up to
// 12'345'679.
TEST(HlPrivateFills, SizesRoundAndPricesDoNot) {
  Rig rig;
  ASSERT_EQ(rig.feed(fills(R"({"coin":"BTC","px":"65000.123456780","sz":"0.123456785",)"
                           R"("side":"B","tid":5})"))
                .count,
            1u);
  EXPECT_EQ(rig.at<int64_t>(160), 6'500'012'345'678);
  EXPECT_EQ(rig.at<int64_t>(168), 12'345'679);
}

// The decoder does not drop a fill it has seen before, so whoever consumes the records must
// recognise repeats, for instance by trade id. The two records match in every byte because feed
// gives both the same receive stamps.
TEST(HlPrivateFills, RepeatedFillStagesAgain) {
  Rig rig;
  const PrivateFrameOutcome r = rig.feed(fills(fill() + "," + fill()));
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.bytes, 512u);
  EXPECT_EQ(std::memcmp(rig.out.get(), rig.out.get() + 256, 256), 0);
  EXPECT_EQ(rig.decoder.counters.fills, 2u);
}

TEST(HlPrivateFills, OverflowAtTheFillsLength) {
  Rig rig;
  // Room for one fill and a half.
  const PrivateFrameOutcome r = rig.feed(fills(fill() + "," + fill() + "," + fill()), 400);
  ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
  EXPECT_TRUE(r.overflow);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(rig.decoder.counters.overflow, 1u);
  // The second fill is counted before the lack of room is found, and the third is not reached. The
  // counter can therefore run ahead of the number of staged records.
  EXPECT_EQ(rig.decoder.counters.fills, 2u);
  EXPECT_EQ(rig.out[256], kPoison);
}

TEST(HlPrivateFills, SnapshotsPublishNothing) {
  struct Case {
    std::string frame;
    PrivateFrameKind kind;
    uint32_t count;
  };
  // With the flag ahead of the array the entries can be passed over. With the flag behind it they
  // have already been staged and must be taken back, so count ends at 0 either way. An absent flag
  // means false, and a flag that is repeated or not a boolean makes the frame malformed.
  const std::string three = fill() + "," + fill() + "," + fill();
  const Case cases[] = {
      {fills(three, R"("isSnapshot":true,)"), PrivateFrameKind::Snapshot, 0},
      {fills(three, "", R"(,"isSnapshot":true)"), PrivateFrameKind::Snapshot, 0},
      {fills(three, R"("isSnapshot":false,)"), PrivateFrameKind::Entries, 3},
      {fills(three, "", R"(,"isSnapshot":false)"), PrivateFrameKind::Entries, 3},
      // The flag before the array: the array's entries are not even read.
      {fills(fill("", "X"), R"("isSnapshot":true,)"), PrivateFrameKind::Snapshot, 0},
      {fills(three, R"("isSnapshot":"true",)"), PrivateFrameKind::Malformed, 0},
      {fills(three, R"("isSnapshot":1,)"), PrivateFrameKind::Malformed, 0},
      {fills(three, R"("isSnapshot":true,"isSnapshot":true,)"), PrivateFrameKind::Malformed, 0},
      {R"({"channel":"userFills","data":{"isSnapshot":true,"fills":{}}})",
       PrivateFrameKind::Snapshot, 0},
      {R"({"channel":"userFills","data":{"isSnapshot":false,"fills":{}}})",
       PrivateFrameKind::Malformed, 0},
      {R"({"channel":"userFills","data":{"fills":[1]}})", PrivateFrameKind::Malformed, 0},
      {R"({"channel":"userFills","data":{"user":"0xabc"}})", PrivateFrameKind::Entries, 0},
      {R"({"channel":"userFills","data":[]})", PrivateFrameKind::Malformed, 0},
      // Broken behind a late flag: malformed, and a snapshot's fills are still not kept.
      {fills(three, "", R"(,"isSnapshot":true)") + "x", PrivateFrameKind::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Rig rig;
    const PrivateFrameOutcome r = rig.feed(c.frame);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(rig.batch.count, c.count);
    EXPECT_EQ(rig.decoder.counters.snapshots, c.kind == PrivateFrameKind::Snapshot ? 1u : 0u);
    EXPECT_EQ(rig.decoder.counters.malformed, c.kind == PrivateFrameKind::Malformed ? 1u : 0u);
  }
}

// A snapshot larger than the area, its flag behind the array, is still a snapshot.
TEST(HlPrivateFills, SnapshotFlagAfterAnOverflowIsSeen) {
  Rig rig;
  const PrivateFrameOutcome r =
      rig.feed(fills(fill() + "," + fill() + "," + fill(), "", R"(,"isSnapshot":true)"), 300);
  EXPECT_EQ(r.kind, PrivateFrameKind::Snapshot);
  EXPECT_FALSE(r.overflow);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(rig.batch.used, 0u);
}

TEST(HlPrivateFundings, StagesThePayment) {
  Rig rig;
  const PrivateFrameOutcome r = rig.feed(fundings(funding("BTC", "-1.5")));
  ASSERT_EQ(r.kind, PrivateFrameKind::Entries);
  ASSERT_EQ(r.count, 1u);
  // The payment id is put together from the time and the coin as 1700000000000:BTC. The amount
  // keeps its sign, so -1.5 becomes -150'000'000.
  Bytes want = head(128, 27, kBtc, 1'700'000'000'000'000'000);
  want.put<int64_t>(64, -150'000'000).text(72, 112, "1700000000000:BTC").text(113, 121, "USDC");
  expect_bytes(rig, want);
  EXPECT_EQ(rig.decoder.counters.fundings, 1u);
}

// The id uses the coin as it was sent, dex prefix included, while the instrument is found by the
// name after the prefix. Fourteen characters of time and colon plus 37 of coin make 51, of which
// 40 are kept, so the tail of the name is lost.
TEST(HlPrivateFundings, LongPaymentIdIsCut) {
  Rig rig;
  const std::string coin = std::string(kDex) + ":" + std::string(kLongName);
  ASSERT_EQ(rig.feed(fundings(funding(coin, "0.000000015"))).count, 1u);
  EXPECT_EQ(rig.at<uint32_t>(8), kLong);
  EXPECT_EQ(rig.text_at(72, 112), ("1700000000000:" + coin).substr(0, 40));
  EXPECT_EQ(rig.at<int64_t>(64), 2);
}

// A funding entry needs a positive time, whereas orders and fills may leave theirs out: the time
// is half of the payment id. An unknown coin is again skipped and counted, and the frame stays
// Entries.
TEST(HlPrivateFundings, RefusedAndSkipped) {
  struct Case {
    std::string entry;
    PrivateFrameKind kind;
    uint32_t count;  // with a good entry before it
    uint64_t unknown;
  };
  const Case cases[] = {
      {funding("BTC", "-1.5", "0"), PrivateFrameKind::Malformed, 1, 0},
      {funding("BTC", "-1.5", "-3"), PrivateFrameKind::Malformed, 1, 0},
      {funding("BTC", "-1.5", "\"1\""), PrivateFrameKind::Malformed, 1, 0},
      {funding("BTC", "abc"), PrivateFrameKind::Malformed, 1, 0},
      {R"({"time":1,"coin":"BTC"})", PrivateFrameKind::Malformed, 1, 0},
      {R"({"coin":"BTC","usdc":"1"})", PrivateFrameKind::Malformed, 1, 0},
      {R"({"time":1,"usdc":"1"})", PrivateFrameKind::Malformed, 1, 0},
      {R"({"time":1,"coin":"BTC","usdc":1})", PrivateFrameKind::Malformed, 1, 0},
      {funding("DOGE", "1"), PrivateFrameKind::Entries, 1, 1},
      {funding("eth", "1", "1"), PrivateFrameKind::Entries, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Rig rig;
    const PrivateFrameOutcome r = rig.feed(fundings(funding("BTC", "2") + "," + c.entry));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.bytes, 128 * c.count);
    EXPECT_EQ(rig.decoder.counters.unknown_coins, c.unknown);
  }
}

TEST(HlPrivateFrames, ChannelsAndControlFrames) {
  struct Case {
    std::string frame;
    PrivateFrameKind kind;
    std::string error;
    uint64_t control;
    uint64_t unknown;
  };
  // The channel may come before or after data. Pong, subscription answers, errors and unknown
  // channels count as control frames, and the unknown ones are counted a second time on their own.
  // An error whose data is missing or no string still reports VenueError, with an empty text. A
  // frame that names a known channel but breaks off or has something after its end is malformed
  // and does not count as control.
  const Case cases[] = {
      {R"({"channel":"pong"})", PrivateFrameKind::Pong, "", 1, 0},
      {R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":)"
       R"({"type":"userFills","user":"0xabc"}}})",
       PrivateFrameKind::SubscriptionResponse, "", 1, 0},
      {R"({"channel":"error","data":"Invalid subscription \"x\""})", PrivateFrameKind::VenueError,
       "Invalid subscription \"x\"", 1, 0},
      {R"({"data":"late","channel":"error"})", PrivateFrameKind::VenueError, "late", 1, 0},
      {R"({"channel":"error"})", PrivateFrameKind::VenueError, "", 1, 0},
      {R"({"channel":"error","data":{"m":1}})", PrivateFrameKind::VenueError, "", 1, 0},
      {R"({"channel":"post","data":{"id":1}})", PrivateFrameKind::OtherChannel, "", 1, 1},
      {R"({"channel":"l2Book","data":{}})", PrivateFrameKind::OtherChannel, "", 1, 1},
      {R"({"channel":"orderUpdates","data":[]})", PrivateFrameKind::Entries, "", 0, 0},
      {R"({"data":[],"channel":"orderUpdates"})", PrivateFrameKind::Entries, "", 0, 0},
      {R"( {"channel":"orderUpdates","data":[]} )", PrivateFrameKind::Entries, "", 0, 0},
      {R"({"channel":"orderUpdates","data":{}})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"orderUpdates"})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"orderUpdates","data":[1]})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"userFundings","data":"x"})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":7})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"data":[]})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"(["channel","pong"])", PrivateFrameKind::Malformed, "", 0, 0},
      {R"(not json)", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"pong"} {})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"pong")", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"pong","x":[})", PrivateFrameKind::Malformed, "", 0, 0},
      {R"({"channel":"error","data":"x",)", PrivateFrameKind::Malformed, "", 0, 0},
      {"", PrivateFrameKind::Malformed, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Rig rig;
    const PrivateFrameOutcome r = rig.feed(c.frame);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.counters.frames, 1u);
    EXPECT_EQ(rig.decoder.counters.control, c.control);
    EXPECT_EQ(rig.decoder.counters.unknown_channels, c.unknown);
    EXPECT_EQ(rig.decoder.counters.malformed, c.kind == PrivateFrameKind::Malformed ? 1u : 0u);
    EXPECT_EQ(rig.out[0], kPoison);
  }
}

// A frame cut short is malformed; the whole entries read before the cut stay staged (the
// venue publishes them, then reconciles). A root left open is seen before any entry.
TEST(HlPrivateFrames, CutShortFrames) {
  const std::string whole = updates(update("open") + "," + update("open"));
  // The first entry starts at offset 34, so a search from 40 finds the second.
  const std::size_t second = whole.find(R"({"order")", 40);
  const std::size_t order1 = whole.find(R"(},"status")");
  const std::size_t order2 = whole.find(R"(},"status")", second);
  ASSERT_NE(order2, std::string::npos);
  struct Case {
    std::size_t cut;
    uint32_t count;
  };
  // The expected count turns on the last character left. A cut that ends in a closing brace looks
  // like a finished root at first, so entries are read until the gap is met: one whole entry for
  // the first two cuts, none for the third. The other cuts end in something else and are refused
  // before any entry is read, even whole.size() - 1, which has lost nothing but the root's own
  // brace.
  const Case cases[] = {{second - 1, 1},       {order2 + 1, 1}, {order1 + 1, 0},
                        {whole.size() - 1, 0}, {second, 0},     {40, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(whole.substr(0, c.cut));
    Rig rig;
    const PrivateFrameOutcome r = rig.feed(whole.substr(0, c.cut));
    EXPECT_EQ(r.kind, PrivateFrameKind::Malformed);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.bytes, 128 * c.count);
    EXPECT_EQ(rig.decoder.counters.malformed, 1u);
  }
  // The same decoder must read a good frame right after a broken one; nothing of the failed parse
  // may stay behind in the parser.
  Rig rig;
  EXPECT_EQ(rig.feed(whole + "x").kind, PrivateFrameKind::Malformed);
  EXPECT_EQ(rig.feed(whole).count, 2u);
}

// The limit is on the frame's length, before its content matters: the order frame is valid but
// longer than 64 bytes. The pong after it shows that the decoder goes on working.
TEST(HlPrivateFrames, FrameAboveTheLimitIsMalformed) {
  Rig rig(64);
  EXPECT_EQ(rig.feed(updates(update("open"))).kind, PrivateFrameKind::Malformed);
  EXPECT_EQ(rig.feed(R"({"channel":"pong"})").kind, PrivateFrameKind::Pong);
  EXPECT_EQ(rig.decoder.counters.frames, 2u);
  EXPECT_EQ(rig.decoder.counters.malformed, 1u);
}

// The entry parsers called by a handler of its own, over one entry each.
TEST(HlPrivateEntries, ParsersOverOneEntry) {
  Rig rig;
  rig.batch = rig.decoder.batch(kWall, kTsc, rig.out.get());
  simdjson::ondemand::parser parser;
  // The padded string must outlive the document and the object, which read from it as they are
  // walked and hold no copy.
  const simdjson::padded_string json(fill());
  simdjson::ondemand::document doc;
  simdjson::ondemand::object o;
  ASSERT_EQ(parser.iterate(json).get(doc), simdjson::SUCCESS);
  ASSERT_EQ(doc.get_object().get(o), simdjson::SUCCESS);
  EXPECT_TRUE(parse_user_fill(rig.batch, o));
  EXPECT_EQ(rig.batch.count, 1u);
  EXPECT_EQ(rig.batch.used, 256u);
  EXPECT_EQ(rig.out[4], 9);

  const simdjson::padded_string data(R"({"user":"x","fundings":[)" + funding("BTC", "1") + "," +
                                     funding("BTC", "2") + "]}");
  // An on-demand parser serves one document at a time, so the second may start only now that the
  // fill has been read to its end.
  ASSERT_EQ(parser.iterate(data).get(doc), simdjson::SUCCESS);
  ASSERT_EQ(doc.get_object().get(o), simdjson::SUCCESS);
  // Starts as true so that the check below proves the call sets it to false when the data has no
  // isSnapshot member.
  bool snapshot = true;
  EXPECT_TRUE(read_user_channel(rig.batch, o, "fundings", parse_user_funding, snapshot));
  EXPECT_FALSE(snapshot);
  EXPECT_EQ(rig.batch.count, 3u);
  EXPECT_EQ(rig.batch.used, 512u);
  // The batch continues where the fill ended: 256 bytes of fill, 128 of the first payment, then
  // the amount at 64 within the second, which is 2 in units of 1e-8.
  EXPECT_EQ(rig.at<int64_t>(256 + 128 + 64), 200'000'000);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid::private_test
