#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "venues/coinbase/advanced_md_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/events/event_bytes.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr uint8_t kAdvMdVenue = 6;
constexpr uint32_t kAdvMdBtc = 3;
constexpr uint32_t kAdvMdEth = 17;
constexpr int64_t kAdvMdWall = 1'700'000'000'123'456'789;
constexpr uint64_t kAdvMdTsc = 987'654'321;

class AdvMdFrames : public ::testing::Test {
 protected:
  AdvMdFrames() {
    EXPECT_EQ(index.insert(kAdvMdVenue, kAdvMdBtc, "BTC-USD"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kAdvMdVenue, kAdvMdEth, "ETH-USD"), InstrumentIndex::InsertResult::Ok);
    // Another venue's product is as unknown as one nobody has.
    EXPECT_EQ(index.insert(kAdvMdVenue + 1, 40, "SOL-USD"), InstrumentIndex::InsertResult::Ok);
    feed = std::make_unique<AdvMdFeed>(index, kAdvMdVenue, std::size_t{1} << 16);
  }

  AdvMdFrame read(const std::string& json, std::size_t capacity = kAdvBatchBytes) {
    text.assign(json);
    text.append(kAdvFramePadding, '\0');
    // Stale bytes must not leak into the events.
    batch.assign(kAdvBatchBytes, 0xA5);
    std::memset(feed->staging, 0x5A, sizeof feed->staging);
    return read_adv_md_frame(*feed, json.size(), text.data(), kAdvMdWall, kAdvMdTsc, batch.data(),
                             capacity);
  }
  template <class T>
  T at(std::size_t offset) const {
    return event_load<T>(batch.data(), offset);
  }

  InstrumentIndex index;
  std::unique_ptr<AdvMdFeed> feed;
  std::string text;
  std::vector<uint8_t> batch;
};

// A whole frame around one or more l2_data event texts.
std::string adv_md_l2_frame(const std::string& events, const std::string& seq = "7") {
  return R"({"channel":"l2_data","client_id":"","timestamp":"2023-02-09T20:32:50.714964855Z",)"
         R"("sequence_num":)" +
         seq + R"(,"events":[)" + events + "]}";
}

std::string adv_md_level(const char* side, const std::string& price, const std::string& qty,
                         const char* time = "2023-02-09T20:32:50.714964855Z") {
  return std::string(R"({"side":")") + side + R"(","event_time":")" + time +
         R"(","price_level":")" + price + R"(","new_quantity":")" + qty + R"("})";
}

std::string adv_md_event(const char* type, const char* product, const std::string& levels) {
  return std::string(R"({"type":")") + type + R"(","product_id":")" + product + R"(","updates":[)" +
         levels + "]}";
}

// n levels of one side: "price" i gives from the index, one comma-joined text.
template <class Price>
std::string adv_md_side(const char* side, std::size_t n, Price price) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += adv_md_level(side, std::to_string(price(i)), "1.5");
  }
  return s;
}

// The documented book event, byte for byte: head, counts, levels, zeros to the length.
std::vector<uint8_t> adv_md_book_bytes(uint8_t type, uint8_t flags, uint32_t instrument,
                                       int64_t exchange_ns,
                                       const std::vector<std::pair<int64_t, int64_t>>& bids,
                                       const std::vector<std::pair<int64_t, int64_t>>& asks) {
  const auto levels = static_cast<uint32_t>(bids.size() + asks.size());
  const uint32_t length = (96 + 16 * levels + 63) / 64 * 64;
  std::vector<uint8_t> e(length, 0);
  std::memcpy(e.data(), &length, 4);
  e[4] = type;
  e[5] = 1;
  e[6] = kAdvMdVenue;
  e[7] = flags;
  std::memcpy(e.data() + 8, &instrument, 4);
  std::memcpy(e.data() + 32, &exchange_ns, 8);
  std::memcpy(e.data() + 40, &kAdvMdWall, 8);
  std::memcpy(e.data() + 48, &kAdvMdTsc, 8);
  const auto nb = static_cast<uint32_t>(bids.size());
  const auto na = static_cast<uint32_t>(asks.size());
  std::memcpy(e.data() + 64, &nb, 4);
  std::memcpy(e.data() + 68, &na, 4);
  std::size_t o = 96;
  for (const auto* side : {&bids, &asks}) {
    for (const auto& [p, q] : *side) {
      std::memcpy(e.data() + o, &p, 8);
      std::memcpy(e.data() + o + 8, &q, 8);
      o += 16;
    }
  }
  return e;
}

constexpr int64_t kAdvMdE8 = 100'000'000;

TEST_F(AdvMdFrames, SnapshotOfThreeBidsAndTwoOffersIsOneEventOf192Bytes) {
  const std::string levels =
      adv_md_level("bid", "21921.73", "0.06317902") + "," + adv_md_level("bid", "21921.3", "0.02") +
      "," + adv_md_level("offer", "21921.74", "1") + "," + adv_md_level("bid", "21920.01", "3.5") +
      "," + adv_md_level("offer", "21922", "0.5");
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event("snapshot", "BTC-USD", levels)));
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(r.event_kind, kAdvMdKindBook);
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(r.bytes, 192u);
  EXPECT_TRUE(r.has_sequence);
  EXPECT_EQ(r.sequence, 7u);
  EXPECT_EQ(r.instrument, kAdvMdBtc);
  EXPECT_TRUE(r.resync.empty());
  // A snapshot's exchange time is 0 whatever its levels carry.
  const auto want = adv_md_book_bytes(
      2, 4, kAdvMdBtc, 0,
      {{2192173000000, 6317902}, {2192130000000, 2000000}, {2192001000000, 350000000}},
      {{2192174000000, kAdvMdE8}, {2192200000000, 50000000}});
  ASSERT_EQ(want.size(), 192u);
  EXPECT_EQ(std::vector<uint8_t>(batch.begin(), batch.begin() + 192), want);
  EXPECT_EQ(feed->counters.snapshots, 1u);
  EXPECT_EQ(feed->counters.frames, 1u);
}

TEST_F(AdvMdFrames, UpdateTakesTheLastLevelTimeAndKeepsReceivedOrder) {
  const std::string levels = adv_md_level("offer", "100.5", "0", "2020-01-01T00:00:00Z") + "," +
                             adv_md_level("bid", "99", "2") + "," +
                             // An empty time leaves the one before; the last non-empty one wins.
                             adv_md_level("bid", "101", "1", "") + "," +
                             adv_md_level("offer", "100.25", "4", "2024-01-02T03:04:05.123Z");
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event("update", "eth-usd", levels)));
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  // Times computed with python3 calendar.timegm.
  const auto want = adv_md_book_bytes(1, 0, kAdvMdEth, 1704164645123000000,
                                      {{99 * kAdvMdE8, 2 * kAdvMdE8}, {101 * kAdvMdE8, kAdvMdE8}},
                                      {{10050000000, 0}, {10025000000, 4 * kAdvMdE8}});
  ASSERT_EQ(r.bytes, want.size());
  EXPECT_EQ(std::vector<uint8_t>(batch.begin(), batch.begin() + r.bytes), want);
  EXPECT_EQ(feed->counters.updates, 1u);

  // An unparsable last time gives 0; an empty "updates" still makes an event.
  const AdvMdFrame b = read(adv_md_l2_frame(
      adv_md_event("update", "BTC-USD", adv_md_level("bid", "1", "1", "yesterday")) + "," +
      adv_md_event("update", "ETH-USD", "")));
  ASSERT_EQ(b.outcome, kAdvMdPublish);
  EXPECT_EQ(b.events, 2u);
  EXPECT_EQ(b.bytes, 256u);
  EXPECT_EQ(at<int64_t>(32), 0);
  EXPECT_EQ(at<uint32_t>(128), 128u);
  EXPECT_EQ(at<uint32_t>(128 + 8), kAdvMdEth);
  EXPECT_EQ(at<uint64_t>(128 + 64), 0u);
  EXPECT_EQ(b.instrument, kAdvMdEth);
}

TEST_F(AdvMdFrames, UpdateOf2000BidsKeepsThe1024HighestInReceivedOrder) {
  // Prices in a scrambled order with repeats, so that the cut is not a prefix.
  std::vector<int64_t> prices(2000);
  for (std::size_t i = 0; i < prices.size(); ++i) prices[i] = 10000 + (i * 7919) % 1500;
  const std::string levels =
      adv_md_side("bid", prices.size(), [&](std::size_t i) { return prices[i]; }) + "," +
      adv_md_level("offer", "20000", "1");
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event("update", "BTC-USD", levels)));
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  std::vector<int64_t> sorted = prices;
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  const int64_t threshold = sorted[1023];
  const auto above =
      std::count_if(prices.begin(), prices.end(), [&](int64_t p) { return p > threshold; });
  std::vector<std::pair<int64_t, int64_t>> kept;
  auto ties = 1024 - above;
  for (const int64_t p : prices) {
    if (p > threshold || (p == threshold && ties-- > 0)) kept.emplace_back(p * kAdvMdE8, 150000000);
  }
  ASSERT_EQ(kept.size(), 1024u);
  const auto want = adv_md_book_bytes(1, 64, kAdvMdBtc, 1675974770714964855, kept,
                                      {{20000 * kAdvMdE8, kAdvMdE8}});
  ASSERT_EQ(r.bytes, want.size());
  EXPECT_EQ(std::vector<uint8_t>(batch.begin(), batch.begin() + r.bytes), want);
  EXPECT_EQ(feed->counters.cut_updates, 1u);

  // Asks past 1,024 keep the lowest: flag 128.
  const AdvMdFrame a = read(adv_md_l2_frame(adv_md_event(
      "update", "BTC-USD", adv_md_side("offer", 1100, [](std::size_t i) { return 5000 - i; }))));
  ASSERT_EQ(a.outcome, kAdvMdPublish);
  EXPECT_EQ(batch[7], 128);
  EXPECT_EQ(at<uint32_t>(68), 1024u);
  EXPECT_EQ(at<int64_t>(96), (5000 - 76) * kAdvMdE8);  // the first kept is the 77th received
  EXPECT_EQ(feed->counters.cut_updates, 2u);
}

TEST_F(AdvMdFrames, SnapshotPast1024KeepsTheFirstAndIsCounted) {
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event(
      "snapshot", "BTC-USD", adv_md_side("offer", 1500, [](std::size_t i) { return 100 + i; }))));
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(batch[7], 4);
  EXPECT_EQ(at<uint32_t>(64), 0u);
  EXPECT_EQ(at<uint32_t>(68), 1024u);
  EXPECT_EQ(at<int64_t>(96 + 16 * 1023), (100 + 1023) * kAdvMdE8);
  EXPECT_EQ(r.bytes, book_event_length(1024));
  EXPECT_EQ(feed->counters.cut_snapshots, 1u);

  // 1,024 a side is the whole batch.
  const std::string both = adv_md_side("bid", 1024, [](std::size_t i) { return 5000 - i; }) + "," +
                           adv_md_side("offer", 1024, [](std::size_t i) { return 6000 + i; });
  const AdvMdFrame full = read(adv_md_l2_frame(adv_md_event("snapshot", "ETH-USD", both)));
  ASSERT_EQ(full.outcome, kAdvMdPublish);
  EXPECT_EQ(full.bytes, kAdvBatchBytes);
  EXPECT_EQ(at<int64_t>(96 + 16 * 1023), (5000 - 1023) * kAdvMdE8);
  EXPECT_EQ(at<int64_t>(96 + 16 * 1024), 6000 * kAdvMdE8);
  EXPECT_EQ(at<int64_t>(96 + 16 * 2047), (6000 + 1023) * kAdvMdE8);
}

TEST_F(AdvMdFrames, UpdateSidePast16384LevelsIsDroppedAndItsProductNamed) {
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event(
      "update", "BTC-USD", adv_md_side("bid", 16385, [](std::size_t i) { return 1 + i; }))));
  EXPECT_EQ(r.outcome, kAdvMdDropped);
  EXPECT_EQ(r.events, 0u);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(r.resync.has(kAdvMdBtc));
  EXPECT_EQ(r.resync.count(), 1u);
  EXPECT_EQ(feed->counters.dropped_books, 1u);
  EXPECT_EQ(feed->counters.updates, 0u);

  // 16,384 is still read, cut to 1,024.
  const AdvMdFrame ok = read(adv_md_l2_frame(adv_md_event(
      "update", "BTC-USD", adv_md_side("bid", 16384, [](std::size_t i) { return 1 + i; }))));
  ASSERT_EQ(ok.outcome, kAdvMdPublish);
  EXPECT_EQ(at<int64_t>(96), (16384 - 1023) * kAdvMdE8);
}

TEST_F(AdvMdFrames, UnknownProductIsSkippedAndTheKnownOnePublished) {
  const std::string one = adv_md_level("bid", "10", "1");
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event("update", "DOGE-USD", one) + "," +
                                            adv_md_event("update", "SOL-USD", one) + "," +
                                            adv_md_event("update", "BTC-USD", one)));
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(at<uint32_t>(8), kAdvMdBtc);
  EXPECT_EQ(r.unknown_products, 2u);
  EXPECT_EQ(r.unknown_product, "SOL-USD");
  EXPECT_TRUE(r.resync.empty());
  EXPECT_EQ(feed->counters.unknown_products, 2u);

  // Alone, an unknown product publishes nothing and is not an ignored frame.
  const AdvMdFrame alone = read(adv_md_l2_frame(adv_md_event("snapshot", "DOGE-USD", one)));
  EXPECT_EQ(alone.outcome, kAdvMdNothing);
  EXPECT_EQ(alone.unknown_products, 1u);
  EXPECT_EQ(alone.unknown_product, "DOGE-USD");
  EXPECT_EQ(alone.instrument, kAdvNoInstrument);
  EXPECT_EQ(feed->counters.ignored, 0u);
}

TEST_F(AdvMdFrames, EventWithoutRoomIsDroppedAndLaterEventsOfItsProductToo) {
  const std::string small = adv_md_level("bid", "10", "1");
  std::string twelve;
  for (int i = 0; i < 12; ++i) {
    twelve += (i ? "," : "") + adv_md_level("bid", std::to_string(50 - i), "1");
  }
  // 384 bytes: BTC (128) fits, ETH's twelve levels (320) do not, ETH's next (128) would but
  // must not land on a book that missed the one before, BTC's next (128) fits.
  const AdvMdFrame r = read(adv_md_l2_frame(adv_md_event("update", "BTC-USD", small) + "," +
                                            adv_md_event("update", "ETH-USD", twelve) + "," +
                                            adv_md_event("update", "ETH-USD", small) + "," +
                                            adv_md_event("update", "BTC-USD", small)),
                            384);
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(at<uint32_t>(8), kAdvMdBtc);
  EXPECT_EQ(at<uint32_t>(128 + 8), kAdvMdBtc);
  EXPECT_TRUE(r.resync.has(kAdvMdEth));
  EXPECT_EQ(r.resync.count(), 1u);
  EXPECT_EQ(feed->counters.dropped_books, 2u);
  // Nothing written past the capacity.
  EXPECT_EQ(batch[384], 0xA5);
}

TEST_F(AdvMdFrames, MalformedBookFramesPublishNothingAndNameTheirProducts) {
  struct Case {
    const char* name;
    std::string events;
    uint32_t named;
  };
  const std::string bid = adv_md_level("bid", "10", "1");
  const std::vector<Case> cases = {
      {"equal snapshot bids",
       adv_md_event("snapshot", "BTC-USD",
                    adv_md_level("bid", "10", "1") + "," + adv_md_level("bid", "10.0", "2")),
       kAdvMdBtc},
      {"rising snapshot offers out of order",
       adv_md_event("snapshot", "ETH-USD",
                    adv_md_level("offer", "11", "1") + "," + adv_md_level("offer", "10", "2")),
       kAdvMdEth},
      {"side ask", adv_md_event("update", "BTC-USD", adv_md_level("ask", "10", "1")), kAdvMdBtc},
      {"empty quantity", adv_md_event("update", "BTC-USD", adv_md_level("bid", "10", "")),
       kAdvMdBtc},
      {"price with letters", adv_md_event("update", "BTC-USD", adv_md_level("bid", "1e3", "1")),
       kAdvMdBtc},
      {"nine fraction digits",
       adv_md_event("update", "BTC-USD", adv_md_level("bid", "1.123456789", "1")), kAdvMdBtc},
      {"price as a number",
       R"({"type":"update","product_id":"BTC-USD","updates":[{"side":"bid","price_level":10,"new_quantity":"1"}]})",
       kAdvMdBtc},
      {"no side",
       R"({"type":"update","product_id":"BTC-USD","updates":[{"price_level":"10","new_quantity":"1"}]})",
       kAdvMdBtc},
      {"updates before type", R"({"product_id":"BTC-USD","updates":[],"type":"update"})",
       kAdvMdBtc},
      {"type neither snapshot nor update",
       R"({"type":"refresh","product_id":"BTC-USD","updates":[]})", kAdvMdBtc},
      {"no updates", R"({"type":"update","product_id":"BTC-USD"})", kAdvMdBtc},
      {"updates not an array", R"({"type":"update","product_id":"BTC-USD","updates":{}})",
       kAdvMdBtc},
      {"level not an object", R"({"type":"update","product_id":"BTC-USD","updates":[1]})",
       kAdvMdBtc},
      {"empty product", adv_md_event("update", "", bid), kAdvNoInstrument},
      {"product as a number", R"({"type":"update","product_id":5,"updates":[]})", kAdvNoInstrument},
      {"event not an object", "[]", kAdvNoInstrument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good event of the other product first: written, then not published.
    const bool eth = c.named == kAdvMdEth;
    const AdvMdFrame r = read(adv_md_l2_frame(
        adv_md_event("update", eth ? "BTC-USD" : "ETH-USD", bid) + "," + c.events, "41"));
    EXPECT_EQ(r.outcome, kAdvMdMalformed);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(r.has_sequence);
    EXPECT_EQ(r.sequence, 41u);
    EXPECT_TRUE(r.resync.has(eth ? kAdvMdBtc : kAdvMdEth));
    if (c.named != kAdvNoInstrument) {
      EXPECT_EQ(r.instrument, c.named);
      EXPECT_TRUE(r.resync.has(c.named));
    } else {
      EXPECT_EQ(r.instrument, kAdvMdEth);
      EXPECT_EQ(r.resync.count(), 1u);
    }
  }
  EXPECT_EQ(feed->counters.malformed, cases.size());
}

TEST_F(AdvMdFrames, SequenceNumGivesAClearOutcome) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, 18446744073709551615u},
      {"42 ", true, 42},
      {"007", false, 0},
      {"1.5", false, 0},
      {"-3", false, 0},
      {"18446744073709551616", false, 0},
      {"\"5\"", false, 0},
      {"1e3", false, 0},
      {"null", false, 0},
      {"5x", false, 0},
  };
  uint64_t malformed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AdvMdFrame r = read(std::string(R"({"channel":"heartbeats","sequence_num":)") + c.text +
                              R"(,"events":[{"current_time":"x","heartbeat_counter":1}]})");
    if (c.ok) {
      EXPECT_EQ(r.outcome, kAdvMdNothing);
      EXPECT_EQ(r.control, kAdvControlHeartbeat);
      EXPECT_TRUE(r.has_sequence);
      EXPECT_EQ(r.sequence, c.value);
    } else {
      EXPECT_EQ(r.outcome, kAdvMdMalformed);
      EXPECT_FALSE(r.has_sequence);
      ++malformed;
    }
  }
  EXPECT_EQ(feed->counters.malformed, malformed);
  EXPECT_EQ(feed->counters.heartbeats, 3u);

  // A bad number spoils a book frame too: its event is not published.
  const AdvMdFrame b =
      read(adv_md_l2_frame(adv_md_event("update", "BTC-USD", adv_md_level("bid", "1", "1")), "-3"));
  EXPECT_EQ(b.outcome, kAdvMdMalformed);
  EXPECT_EQ(b.events, 0u);
}

std::string adv_md_trade(const char* id, const char* product, const char* price, const char* size,
                         const char* side, const char* time) {
  return std::string(R"({"trade_id":")") + id + R"(","product_id":")" + product + R"(","price":")" +
         price + R"(","size":")" + size + R"(","side":")" + side + R"(","time":")" + time + R"("})";
}

std::string adv_md_trades_frame(const std::string& events) {
  return R"({"channel":"market_trades","client_id":"","timestamp":"2023-02-09T20:19:35.39625135Z","sequence_num":9,"events":[)" +
         events + "]}";
}

TEST_F(AdvMdFrames, TradesAreWrittenInPlaceAndUnknownOnesSkipped) {
  const std::string trades =
      adv_md_trade("000000000", "BTC-USD", "21932.98", "0.0004", "BUY",
                   "2023-02-09T20:32:50.714964855Z") +
      "," + adv_md_trade("7", "DOGE-USD", "1", "1", "SELL", "x") + "," +
      R"({"side":"SELL","size":"2.5","price":"1500","product_id":"ETH-USD","trade_id":"123456789012"})";
  const AdvMdFrame r = read(adv_md_trades_frame(R"({"type":"update","trades":[)" + trades + "]}"));
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(r.event_kind, kAdvMdKindTrade);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 256u);
  std::vector<uint8_t> want(128, 0);
  const uint32_t length = 128;
  std::memcpy(want.data(), &length, 4);
  want[4] = 4;
  want[5] = 1;
  want[6] = kAdvMdVenue;
  std::memcpy(want.data() + 8, &kAdvMdBtc, 4);
  const int64_t time = 1675974770714964855;  // python3 calendar.timegm
  std::memcpy(want.data() + 32, &time, 8);
  std::memcpy(want.data() + 40, &kAdvMdWall, 8);
  std::memcpy(want.data() + 48, &kAdvMdTsc, 8);
  const int64_t price = 2193298000000;
  const int64_t size = 40000;
  std::memcpy(want.data() + 64, &price, 8);
  std::memcpy(want.data() + 72, &size, 8);
  want[88] = 1;
  EXPECT_EQ(std::vector<uint8_t>(batch.begin(), batch.begin() + 128), want);
  // The second: no time gives 0, SELL gives 0, the id at 24 and 80.
  EXPECT_EQ(at<uint32_t>(128 + 8), kAdvMdEth);
  EXPECT_EQ(at<int64_t>(128 + 24), 123456789012);
  EXPECT_EQ(at<int64_t>(128 + 80), 123456789012);
  EXPECT_EQ(at<int64_t>(128 + 32), 0);
  EXPECT_EQ(at<int64_t>(128 + 64), 1500 * kAdvMdE8);
  EXPECT_EQ(at<int64_t>(128 + 72), 250000000);
  EXPECT_EQ(batch[128 + 88], 0);
  EXPECT_EQ(feed->counters.trades, 2u);
  EXPECT_EQ(feed->counters.unknown_products, 1u);
  EXPECT_EQ(r.unknown_products, 0u);  // counted for books only: no book to resynchronise
}

TEST_F(AdvMdFrames, TradeTimesSharingASecondReadAsTheTimeReaderReadsThem) {
  // Times of one second in every form the time reader meets behind it, then other
  // seconds, a bad one between them.
  const char* const times[] = {
      "2023-02-09T20:19:35.396Z",       "2023-02-09T20:19:35Z",
      "2023-02-09T20:19:35.5Z",         "2023-02-09T20:19:35.123456789123Z",
      "2023-02-09T20:19:35.Z",          "2023-02-09T20:19:35.1",
      "2023-02-09T20:19:35.12x",        "2023-02-09T20:19:35",
      "2023-02-09T20:19:35Zjunk",       "2023-02-09T20:19:36.001Z",
      "2023-02-30T20:19:36.001Z",       "2023-13-09T20:19:35.1Z",
      "2023-02-09T20:19:35.7Z",         "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775808Z",
  };
  std::string trades;
  for (std::size_t i = 0; i < std::size(times); ++i) {
    trades += (i ? "," : "") +
              adv_md_trade(std::to_string(i + 1).c_str(), "BTC-USD", "1", "1", "BUY", times[i]);
  }
  const std::string json = adv_md_trades_frame(R"({"type":"update","trades":[)" + trades + "]}");
  for (const bool text_path : {true, false}) {
    SCOPED_TRACE(text_path);
    feed->text_path = text_path;
    const AdvMdFrame r = read(json);
    ASSERT_EQ(r.outcome, kAdvMdPublish);
    ASSERT_EQ(r.events, std::size(times));
    for (std::size_t i = 0; i < std::size(times); ++i) {
      SCOPED_TRACE(times[i]);
      const int64_t want = std::max<int64_t>(0, parse_utc_timestamp_ns(times[i]));
      EXPECT_EQ(at<int64_t>(128 * i + 32), want);
    }
  }
  // Python's calendar.timegm: 2023-02-09T20:19:35 is 1675973975 s.
  EXPECT_EQ(at<int64_t>(32), 1675973975396000000);
  EXPECT_EQ(at<int64_t>(128 + 32), 1675973975000000000);
  EXPECT_EQ(at<int64_t>(3 * 128 + 32), 1675973975123456789);
  EXPECT_EQ(at<int64_t>(5 * 128 + 32), 0);  // no 'Z'
}

TEST_F(AdvMdFrames, TradeSnapshotIsSkippedAndTheUpdateAfterItPublished) {
  const std::string t = adv_md_trade("1", "BTC-USD", "1", "1", "BUY", "");
  const AdvMdFrame only = read(adv_md_trades_frame(R"({"type":"snapshot","trades":[)" + t + "]}"));
  EXPECT_EQ(only.outcome, kAdvMdNothing);
  EXPECT_EQ(feed->counters.ignored, 0u);
  // Trades that are not even valid are not looked at in a snapshot.
  const AdvMdFrame both = read(adv_md_trades_frame(
      R"({"type":"snapshot","trades":[{"price":"bad"}]},{"type":"update","trades":[)" + t + "]}"));
  ASSERT_EQ(both.outcome, kAdvMdPublish);
  EXPECT_EQ(both.event_kind, kAdvMdKindTrade);
  EXPECT_EQ(both.events, 1u);
  EXPECT_EQ(feed->counters.ignored, 0u);
}

TEST_F(AdvMdFrames, BrokenTradesMakeTheFrameMalformedWithNothingPublished) {
  const std::string good = adv_md_trade("1", "BTC-USD", "1", "1", "BUY", "");
  const std::string cases[] = {
      adv_md_trade("2", "BTC-USD", "1.x", "1", "BUY", ""),
      adv_md_trade("2", "BTC-USD", "1", "", "BUY", ""),
      adv_md_trade("x2", "BTC-USD", "1", "1", "BUY", ""),
      adv_md_trade("2", "BTC-USD", "1", "1", "buy", ""),
      R"({"trade_id":"2","product_id":"BTC-USD","price":"1","size":1,"side":"BUY"})",
      R"({"trade_id":"2","product_id":"BTC-USD","price":"1","size":"1"})",
      "5",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const AdvMdFrame r =
        read(adv_md_trades_frame(R"({"type":"update","trades":[)" + good + "," + c + "]}"));
    EXPECT_EQ(r.outcome, kAdvMdMalformed);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.bytes, 0u);
  }
  for (const char* c : {R"({"type":"update","trades":{}})", R"({"type":5,"trades":[]})", "[1]"}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(read(adv_md_trades_frame(c)).outcome, kAdvMdMalformed);
  }
  EXPECT_EQ(read(R"({"channel":"market_trades","events":{}})").outcome, kAdvMdMalformed);
}

TEST_F(AdvMdFrames, FullBatchStopsTheTradesAndKeepsThoseWritten) {
  const std::string t = adv_md_trade("1", "BTC-USD", "1", "1", "BUY", "");
  const std::string ev = R"({"type":"update","trades":[)" + t + "," + t + "," + t + "]}";
  const AdvMdFrame r = read(adv_md_trades_frame(ev + "," + ev), 300);
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(batch[256], 0xA5);
  EXPECT_EQ(feed->counters.trades, 2u);
}

TEST_F(AdvMdFrames, ControlAndErrorFrames) {
  const AdvMdFrame err =
      read(R"({"type":"error","message":"failure to subscribe: unknown product"})");
  EXPECT_EQ(err.outcome, kAdvMdRefused);
  EXPECT_EQ(err.control, kAdvControlError);
  EXPECT_EQ(err.message, "failure to subscribe: unknown product");
  EXPECT_EQ(feed->counters.errors, 1u);
  EXPECT_EQ(feed->counters.malformed, 0u);

  // A message that is not a string is left empty; the frame is still refused.
  const AdvMdFrame err2 = read(R"({"message":{"a":1},"type":"error"})");
  EXPECT_EQ(err2.outcome, kAdvMdRefused);
  EXPECT_TRUE(err2.message.empty());

  const AdvMdFrame sub = read(
      R"({"channel":"subscriptions","client_id":"","timestamp":"t","sequence_num":1,"events":[{"subscriptions":{"level2":["BTC-USD"]}}]})");
  EXPECT_EQ(sub.outcome, kAdvMdNothing);
  EXPECT_EQ(sub.control, kAdvControlSubscriptions);
  EXPECT_EQ(sub.sequence, 1u);
  EXPECT_EQ(feed->counters.subscriptions, 1u);

  const AdvMdFrame other = read(R"({"sequence_num":3,"channel":"status","events":5})");
  EXPECT_EQ(other.outcome, kAdvMdNothing);
  EXPECT_EQ(other.control, kAdvControlNone);
  EXPECT_EQ(feed->counters.ignored, 1u);

  const AdvMdFrame bare = read(R"({"client_id":"abc"})");
  EXPECT_EQ(bare.outcome, kAdvMdMalformed);
  EXPECT_EQ(feed->counters.ignored, 2u);
  EXPECT_EQ(feed->counters.malformed, 1u);
}

TEST_F(AdvMdFrames, FramesThatAreNotJsonObjectsAreMalformed) {
  const std::string book =
      adv_md_l2_frame(adv_md_event("update", "BTC-USD", adv_md_level("bid", "1", "1")));
  const std::string cases[] = {
      "",
      "[]",
      "7",
      "{",
      book.substr(0, book.size() - 1),  // cut short
      book + " {}",                     // followed by more
      R"({"channel":5,"sequence_num":1})",
      R"({"channel":"l2_data","type":true,"sequence_num":1})",
      R"({"channel":"l2_data","events":"x"})",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const AdvMdFrame r = read(c);
    EXPECT_EQ(r.outcome, kAdvMdMalformed);
    EXPECT_EQ(r.events, 0u);
  }
}

TEST_F(AdvMdFrames, KeysAreUnescapedAndAByteOrderMarkSkipped) {
  const AdvMdFrame r = read(
      "\xEF\xBB\xBF"
      R"({"ch\u0061nnel":"l2_data","events":[{"type":"update","product_id":"BTC-USD","upd\u0061tes":[{"side":"bid","price_level":"1","new_quantity":"2"}]}]})");
  ASSERT_EQ(r.outcome, kAdvMdPublish);
  EXPECT_EQ(at<int64_t>(96), kAdvMdE8);
  // Events before the channel is known are not read: nothing to publish.
  const AdvMdFrame early = read(
      R"({"events":[{"type":"update","product_id":"BTC-USD","updates":[]}],"channel":"l2_data"})");
  EXPECT_EQ(early.outcome, kAdvMdNothing);
}

// ---- the text pass beside the parser's walk ----

struct AdvMdRun {
  AdvMdFrame r;
  std::vector<uint8_t> batch;
  AdvMdCounters counters;
  std::string message;
  std::string unknown_product;
};

// One frame through a fresh feed, with or without the text pass.
AdvMdRun adv_md_run(const InstrumentIndex& index, bool text_path, const std::string& json,
                    std::size_t capacity) {
  auto feed = std::make_unique<AdvMdFeed>(index, kAdvMdVenue, std::size_t{1} << 16);
  feed->text_path = text_path;
  std::string text = json;
  text.append(kAdvFramePadding, '\0');
  AdvMdRun run;
  run.batch.assign(kAdvBatchBytes, 0xA5);
  std::memset(feed->staging, 0x5A, sizeof feed->staging);
  run.r = read_adv_md_frame(*feed, json.size(), text.data(), kAdvMdWall, kAdvMdTsc,
                            run.batch.data(), capacity);
  run.counters = feed->counters;
  run.message = std::string(run.r.message);
  run.unknown_product = std::string(run.r.unknown_product);
  return run;
}

// Whether the text pass alone takes the frame (false: it hands it to the parser).
bool adv_md_text_takes(const InstrumentIndex& index, const std::string& json,
                       std::size_t capacity) {
  auto feed = std::make_unique<AdvMdFeed>(index, kAdvMdVenue, std::size_t{1} << 16);
  std::string text = json;
  text.append(kAdvFramePadding, '\0');
  std::vector<uint8_t> batch(kAdvBatchBytes);
  AdvMdFrame r;
  adv_md::Frame f(*feed, r, batch.data(), capacity, MdReceipt{kAdvMdVenue, kAdvMdWall, kAdvMdTsc});
  return adv_md::scan_frame(f, json.size(), text.data());
}

std::vector<uint64_t> adv_md_counter_words(const AdvMdCounters& c) {
  static_assert(sizeof(AdvMdCounters) % 8 == 0);
  std::vector<uint64_t> w(sizeof c / 8);
  std::memcpy(w.data(), &c, sizeof c);
  return w;
}

TEST_F(AdvMdFrames, TextPassAndParserGiveTheSameAnswer) {
  struct Case {
    const char* name;
    std::string json;
    bool text_takes;  // in the compact form the text pass reads
    std::size_t capacity = kAdvBatchBytes;
  };
  const std::string bid = adv_md_level("bid", "10", "1");
  const std::string trade = adv_md_trade("1", "BTC-USD", "1", "1", "BUY", "");
  std::vector<int64_t> scrambled(2000);
  for (std::size_t i = 0; i < scrambled.size(); ++i) scrambled[i] = 10000 + (i * 7919) % 1500;
  std::string twelve;
  for (int i = 0; i < 12; ++i) {
    twelve += (i ? "," : "") + adv_md_level("bid", std::to_string(50 - i), "1");
  }
  std::vector<Case> cases = {
      {"snapshot",
       adv_md_l2_frame(adv_md_event("snapshot", "BTC-USD",
                                    adv_md_level("bid", "21921.73", "0.06317902") + "," +
                                        adv_md_level("bid", "21921.3", "0.02") + "," +
                                        adv_md_level("offer", "21921.74", "1") + "," +
                                        adv_md_level("bid", "21920.01", "3.5") + "," +
                                        adv_md_level("offer", "21922", "0.5"))),
       true},
      {"update times",
       adv_md_l2_frame(adv_md_event(
           "update", "eth-usd",
           adv_md_level("offer", "100.5", "0", "2020-01-01T00:00:00Z") + "," +
               adv_md_level("bid", "99", "2") + "," + adv_md_level("bid", "101", "1", "") + "," +
               adv_md_level("offer", "100.25", "4", "2024-01-02T03:04:05.123Z"))),
       true},
      {"bad time and empty updates",
       adv_md_l2_frame(
           adv_md_event("update", "BTC-USD", adv_md_level("bid", "1", "1", "yesterday")) + "," +
           adv_md_event("update", "ETH-USD", "")),
       true},
      {"update of 2000 bids",
       adv_md_l2_frame(adv_md_event(
           "update", "BTC-USD",
           adv_md_side("bid", scrambled.size(), [&](std::size_t i) { return scrambled[i]; }) + "," +
               adv_md_level("offer", "20000", "1"))),
       true},
      {"update of 1100 offers",
       adv_md_l2_frame(
           adv_md_event("update", "BTC-USD",
                        adv_md_side("offer", 1100, [](std::size_t i) { return 5000 - i; }))),
       true},
      {"snapshot of 1500 offers",
       adv_md_l2_frame(
           adv_md_event("snapshot", "BTC-USD",
                        adv_md_side("offer", 1500, [](std::size_t i) { return 100 + i; }))),
       true},
      {"update past 16384",
       adv_md_l2_frame(adv_md_event(
           "update", "BTC-USD", adv_md_side("bid", 16385, [](std::size_t i) { return 1 + i; }))),
       true},
      {"unknown products",
       adv_md_l2_frame(adv_md_event("update", "DOGE-USD", bid) + "," +
                       adv_md_event("update", "SOL-USD", bid) + "," +
                       adv_md_event("update", "BTC-USD", bid)),
       true},
      {"no room",
       adv_md_l2_frame(adv_md_event("update", "BTC-USD", bid) + "," +
                       adv_md_event("update", "ETH-USD", twelve) + "," +
                       adv_md_event("update", "ETH-USD", bid) + "," +
                       adv_md_event("update", "BTC-USD", bid)),
       true, 384},
      {"level members in another order",
       adv_md_l2_frame(adv_md_event(
           "update", "BTC-USD",
           R"({"new_quantity":"2","price_level":"3.5","side":"offer","x":""},)" + bid)),
       true},
      {"no events", R"({"channel":"l2_data","sequence_num":3,"events":[]})", true},
      {"decimal forms",
       adv_md_l2_frame(adv_md_event(
           "update", "BTC-USD",
           adv_md_level("bid", "0", "0.5") + "," + adv_md_level("bid", "0.12", "0.123") + "," +
               adv_md_level("bid", "0.1234", "0.12345") + "," +
               adv_md_level("bid", "0.123456", "0.1234567") + "," +
               adv_md_level("bid", "0.12345678", "12345678.9") + "," +
               adv_md_level("bid", "123456789.01", "1234567890.12345678") + "," +
               adv_md_level("offer", "9999999999", "7.") + "," +
               adv_md_level("offer", "12345678901", "1.100000000") + "," +
               adv_md_level("offer", "+5", "05"))),
       true},
      {"trades",
       adv_md_trades_frame(
           R"({"type":"update","trades":[)" +
           adv_md_trade("000000000", "BTC-USD", "21932.98", "0.0004", "BUY",
                        "2023-02-09T20:32:50.714964855Z") +
           "," + adv_md_trade("7", "DOGE-USD", "1", "1", "SELL", "x") + "," +
           R"({"side":"SELL","size":"2.5","price":"1500","product_id":"ETH-USD","trade_id":"123456789012"})" +
           "," + adv_md_trade("8", "DOGE-USD", "1", "1", "SELL", "x") + "," +
           adv_md_trade("9", "BTC-USD", "2", "3", "SELL", "2023-02-09T20:32:51Z") + "]}"),
       true},
      {"only unknown trades",
       adv_md_trades_frame(R"({"type":"update","trades":[)" +
                           adv_md_trade("7", "DOGE-USD", "1", "1", "SELL", "x") + "]}"),
       true},
      // Forms the text pass leaves to the parser.
      {"equal snapshot bids",
       adv_md_l2_frame(
           adv_md_event("snapshot", "BTC-USD",
                        adv_md_level("bid", "10", "1") + "," + adv_md_level("bid", "10.0", "2"))),
       false},
      {"side ask",
       adv_md_l2_frame(adv_md_event("update", "BTC-USD", adv_md_level("ask", "1", "1"))), false},
      {"nine fraction digits",
       adv_md_l2_frame(adv_md_event("update", "BTC-USD", adv_md_level("bid", "1.123456789", "1"))),
       false},
      {"price as a number",
       adv_md_l2_frame(
           R"({"type":"update","product_id":"BTC-USD","updates":[{"side":"bid","price_level":10,"new_quantity":"1"}]})"),
       false},
      {"updates before type",
       adv_md_l2_frame(R"({"product_id":"BTC-USD","updates":[],"type":"update"})"), false},
      {"blanks",
       R"({ "channel": "l2_data", "events": [ )" + adv_md_event("update", "BTC-USD", bid) + " ] }",
       false},
      {"blank behind the frame", adv_md_l2_frame(adv_md_event("update", "BTC-USD", bid)) + " ",
       false},
      {"escaped key",
       R"({"ch\u0061nnel":"l2_data","events":[)" + adv_md_event("update", "BTC-USD", bid) + "]}",
       false},
      {"events before the channel",
       R"({"events":[)" + adv_md_event("update", "BTC-USD", bid) + R"(],"channel":"l2_data"})",
       false},
      {"a number member",
       R"({"channel":"l2_data","x":1,"events":[)" + adv_md_event("update", "BTC-USD", bid) + "]}",
       false},
      {"sequence_num with a blank", adv_md_l2_frame(adv_md_event("update", "BTC-USD", bid), "42 "),
       false},
      {"sequence_num 007", adv_md_l2_frame(adv_md_event("update", "BTC-USD", bid), "007"), false},
      {"heartbeat",
       R"({"channel":"heartbeats","sequence_num":1,"events":[{"heartbeat_counter":1}]})", false},
      {"error", R"({"type":"error","message":"failure to subscribe"})", false},
      {"trade snapshot then update",
       adv_md_trades_frame(
           R"({"type":"snapshot","trades":[{"price":"bad"}]},{"type":"update","trades":[)" + trade +
           "]}"),
       false},
      {"trade side buy",
       adv_md_trades_frame(R"({"type":"update","trades":[)" +
                           adv_md_trade("2", "BTC-USD", "1", "1", "buy", "") + "]}"),
       false},
      {"trades past the batch",
       adv_md_trades_frame(R"({"type":"update","trades":[)" + trade + "," + trade + "," + trade +
                           "]}"),
       false, 300},
      {"cut short", adv_md_l2_frame(adv_md_event("update", "BTC-USD", bid)).substr(0, 60), false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adv_md_text_takes(index, c.json, c.capacity), c.text_takes);
    const AdvMdRun text = adv_md_run(index, true, c.json, c.capacity);
    const AdvMdRun parser = adv_md_run(index, false, c.json, c.capacity);
    EXPECT_EQ(text.r.outcome, parser.r.outcome);
    EXPECT_EQ(text.r.event_kind, parser.r.event_kind);
    EXPECT_EQ(text.r.events, parser.r.events);
    EXPECT_EQ(text.r.control, parser.r.control);
    EXPECT_EQ(text.r.has_sequence, parser.r.has_sequence);
    EXPECT_EQ(text.r.sequence, parser.r.sequence);
    EXPECT_EQ(text.r.instrument, parser.r.instrument);
    EXPECT_EQ(text.message, parser.message);
    EXPECT_EQ(text.r.unknown_products, parser.r.unknown_products);
    EXPECT_EQ(text.unknown_product, parser.unknown_product);
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(text.r.resync.has(i), parser.r.resync.has(i)) << i;
    EXPECT_EQ(adv_md_counter_words(text.counters), adv_md_counter_words(parser.counters));
    ASSERT_EQ(text.r.bytes, parser.r.bytes);
    EXPECT_TRUE(
        std::equal(text.batch.begin(), text.batch.begin() + text.r.bytes, parser.batch.begin()));
    // Nothing past the capacity on either path.
    EXPECT_TRUE(std::all_of(text.batch.begin() + static_cast<std::ptrdiff_t>(c.capacity),
                            text.batch.end(), [](uint8_t b) { return b == 0xA5; }));
  }
}

TEST_F(AdvMdFrames, TextPassGivingUpLeavesNoTrace) {
  // A trade is written and an unknown one counted before the pass meets a side it does not
  // take: the parser's answer alone stands, counted once.
  const std::string json = adv_md_trades_frame(
      R"({"type":"update","trades":[)" + adv_md_trade("1", "BTC-USD", "1", "1", "BUY", "") + "," +
      adv_md_trade("2", "DOGE-USD", "1", "1", "SELL", "") + "," +
      adv_md_trade("3", "BTC-USD", "1", "1", "Buy", "") + "]}");
  const AdvMdFrame r = read(json);
  EXPECT_EQ(r.outcome, kAdvMdMalformed);
  EXPECT_EQ(r.events, 0u);
  EXPECT_EQ(feed->counters.frames, 1u);
  EXPECT_EQ(feed->counters.trades, 1u);
  EXPECT_EQ(feed->counters.unknown_products, 1u);
  EXPECT_EQ(feed->counters.malformed, 1u);
}

TEST_F(AdvMdFrames, TextPassReadsNothingBehindTheFrame) {
  // Frames cut inside a number, a literal or a string, with padding that would complete
  // them: malformed on both paths.
  const std::string whole = adv_md_l2_frame(
      adv_md_event("update", "BTC-USD", adv_md_level("bid", "21921.73", "0.06317902")));
  const std::string trade =
      adv_md_trades_frame(R"({"type":"update","trades":[)" +
                          adv_md_trade("123", "BTC-USD", "1.5", "2", "BUY", "") + "]}");
  std::vector<std::size_t> cuts = {whole.find("21921") + 3, whole.find("0.0631") + 4,
                                   whole.find("price_level") + 4, whole.find("\"side\"") + 3,
                                   whole.size() - 1};
  for (const std::size_t cut : cuts) {
    for (const bool text_path : {true, false}) {
      SCOPED_TRACE(cut);
      feed->text_path = text_path;
      std::string text = whole.substr(0, cut);
      text += whole.substr(cut) + std::string(kAdvFramePadding, '7');
      batch.assign(kAdvBatchBytes, 0xA5);
      const AdvMdFrame r = read_adv_md_frame(*feed, cut, text.data(), kAdvMdWall, kAdvMdTsc,
                                             batch.data(), batch.size());
      EXPECT_EQ(r.outcome, kAdvMdMalformed);
      EXPECT_EQ(r.events, 0u);
    }
  }
  for (const std::size_t cut : {trade.find("123") + 2, trade.find("1.5") + 1}) {
    for (const bool text_path : {true, false}) {
      SCOPED_TRACE(cut);
      feed->text_path = text_path;
      const std::string text = trade + std::string(kAdvFramePadding, '9');
      const AdvMdFrame r = read_adv_md_frame(*feed, cut, text.data(), kAdvMdWall, kAdvMdTsc,
                                             batch.data(), batch.size());
      EXPECT_EQ(r.outcome, kAdvMdMalformed);
    }
  }
}

TEST(AdvMdSubscriptions, TextsAreTheVenuesOwn) {
  const std::string_view products[] = {"BTC-USD", "ETH-USD"};
  const std::vector<std::string> texts = adv_md_subscriptions(products);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channel":"level2"})");
  EXPECT_EQ(
      texts[1],
      R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channel":"market_trades"})");
  EXPECT_EQ(texts[2], R"({"type":"subscribe","channel":"heartbeats"})");
  const auto again = adv_level2_resubscription("BTC-USD");
  EXPECT_EQ(again[0], R"({"type":"unsubscribe","product_ids":["BTC-USD"],"channel":"level2"})");
  EXPECT_EQ(again[1], R"({"type":"subscribe","product_ids":["BTC-USD"],"channel":"level2"})");
  // A quote in a symbol cannot break the text.
  EXPECT_EQ(adv_level2_resubscription("A\"B")[1],
            R"({"type":"subscribe","product_ids":["A\"B"],"channel":"level2"})");
}

}  // namespace
}  // namespace quovix::venues::coinbase
