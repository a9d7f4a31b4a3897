// The published layouts at their documented byte offsets (counters record, status block
// with its instrument, side, underlying, balance, perpetual and latency sections, the
// statistics journal record), the block's default contents, and the sequence lock the
// block and the latency summary are copied under.
#include "quovix/core/engine_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "support/engine_test_support.hpp"

namespace quovix {
namespace {

// Byte k of a field's marker: every byte non-zero and in a known order.
constexpr uint8_t marker(std::size_t k) { return static_cast<uint8_t>(0x11 + k % 0xE0); }
// F deduces to the whole member type, arrays included, so sizeof covers the full 31 bytes of
// venue_kill_reasons. Because the marker fills the member's real size, a member wider than
// documented spills into the stray count, and a narrower one leaves a zero where a non-zero marker
// byte is expected.
template <class F>
void put(F& field) {
  uint8_t m[sizeof field];
  for (std::size_t k = 0; k < sizeof field; ++k) m[k] = marker(k);
  std::memcpy(&field, m, sizeof field);
}

// One row of a layout table. The offset and width are written out as numbers and not taken from
// offsetof or sizeof, so moving a member fails the test instead of moving the expectation with it.
template <class T>
struct FieldCase {
  const char* field;
  std::size_t offset;  // documented
  std::size_t width;   // documented
  // A plain function pointer is enough because the lambdas in the tables capture nothing.
  void (*write)(T&);
};

// Each case writes its field's marker through the struct into a zeroed record; the marker
// must sit at the documented offset with the documented width, and nothing else be set.
template <class T>
void expect_documented_offsets(const std::vector<FieldCase<T>>& cases) {
  auto rec = std::make_unique<T>();
  const auto* bytes = reinterpret_cast<const uint8_t*>(rec.get());
  for (const FieldCase<T>& c : cases) {
    SCOPED_TRACE(c.field);
    // Cleared for each case, since the marker of the case before would otherwise count as stray
    // bytes. The cast to void* tells the compiler that writing raw bytes over a class type is
    // intended.
    std::memset(static_cast<void*>(rec.get()), 0, sizeof(T));
    c.write(*rec);
    // Checked before the loop below so that a wrong table row cannot read past the record. A
    // failed ASSERT leaves only this helper: the remaining rows are skipped and the calling test
    // carries on.
    ASSERT_LE(c.offset + c.width, sizeof(T));
    for (std::size_t k = 0; k < c.width; ++k) {
      ASSERT_EQ(bytes[c.offset + k], marker(k)) << "byte " << k;
    }
    std::size_t stray = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // For the 4-byte kill flags at 1288, for example, bytes 0 to 1287 and 1292 to the end must
      // still be zero.
      if ((i < c.offset || i >= c.offset + c.width) && bytes[i] != 0) ++stray;
    }
    EXPECT_EQ(stray, 0u) << "bytes set outside the documented field";
  }
}

// The two per-code arrays are pinned by their first and last rows. 69 codes of 8 bytes take 552
// bytes, so the first array runs from 136 to 688, where the second starts, and the second ends at
// 1240, where funding begins. One more code would shift everything behind it. The one-byte kill
// reason at 1256 is followed by seven bytes of padding, and the kill time at 1264 ends the record
// at 1272.
TEST(EngineStatusLayout, CountersRecordAtItsDocumentedOffsets) {
  using C = EngineCounters;
  EXPECT_EQ(sizeof(C), 1272u);
  expect_documented_offsets<C>({
      {"events", 0, 8, [](C& c) { put(c.events); }},
      {"book updates", 8, 8, [](C& c) { put(c.book_updates); }},
      {"new orders", 16, 8, [](C& c) { put(c.new_orders); }},
      {"cancels", 24, 8, [](C& c) { put(c.cancels); }},
      {"replaces", 32, 8, [](C& c) { put(c.replaces); }},
      {"fills", 40, 8, [](C& c) { put(c.fills); }},
      {"risk rejects", 48, 8, [](C& c) { put(c.risk_rejects); }},
      {"journal dropped", 56, 8, [](C& c) { put(c.journal_dropped); }},
      {"store dropped", 64, 8, [](C& c) { put(c.store_dropped); }},
      {"order ring dropped", 72, 8, [](C& c) { put(c.order_ring_dropped); }},
      {"timers fired", 80, 8, [](C& c) { put(c.timers_fired); }},
      {"realized", 88, 8, [](C& c) { put(c.realized); }},
      {"unrealized", 96, 8, [](C& c) { put(c.unrealized); }},
      {"fees", 104, 8, [](C& c) { put(c.fees); }},
      {"tick_to_trade p50", 112, 8, [](C& c) { put(c.tick_to_trade_p50_ns); }},
      {"tick_to_trade p99", 120, 8, [](C& c) { put(c.tick_to_trade_p99_ns); }},
      {"venue rejects", 128, 8, [](C& c) { put(c.venue_rejects); }},
      {"risk rejects code 0", 136, 8, [](C& c) { put(c.risk_rejects_by_code[0]); }},
      {"risk rejects code 68", 136 + 8 * 68, 8, [](C& c) { put(c.risk_rejects_by_code[68]); }},
      {"venue rejects code 0", 688, 8, [](C& c) { put(c.venue_rejects_by_code[0]); }},
      {"venue rejects code 68", 688 + 8 * 68, 8, [](C& c) { put(c.venue_rejects_by_code[68]); }},
      {"funding", 1240, 8, [](C& c) { put(c.funding); }},
      {"quotes withheld", 1248, 8, [](C& c) { put(c.quotes_withheld_balance); }},
      {"last kill reason", 1256, 1, [](C& c) { put(c.last_kill_reason); }},
      {"last kill time", 1264, 8, [](C& c) { put(c.last_kill_ns); }},
  });
}

// The counters record sits at offset 0, so its last field keeps the offset 1264 it has on its own
// and the kill trips follow at 1272. The large gap in the rows is the instrument array: 256
// records of 352 bytes run from 1376 to 91488, where the reserved bytes start, and those 1032
// bytes end at the order tokens at 92520.
TEST(EngineStatusLayout, StatusHeaderTokensAndParametersAtTheirDocumentedOffsets) {
  using S = EngineStatus;
  EXPECT_EQ(sizeof(S), 98'352u);
  expect_documented_offsets<S>({
      {"counters first", 0, 8, [](S& s) { put(s.counters.events); }},
      {"counters' last field", 1264, 8, [](S& s) { put(s.counters.last_kill_ns); }},
      {"kill trips", 1272, 8, [](S& s) { put(s.kill_trips); }},
      {"venue kills", 1280, 8, [](S& s) { put(s.venue_kills); }},
      {"kill flags", 1288, 4, [](S& s) { put(s.kill_flags); }},
      {"kill reason", 1292, 1, [](S& s) { put(s.kill_reason); }},
      {"flatten state", 1293, 1, [](S& s) { put(s.flatten_state); }},
      {"flatten left", 1296, 4, [](S& s) { put(s.flatten_left); }},
      {"flatten orders", 1304, 8, [](S& s) { put(s.flatten_orders); }},
      {"venue kill reasons", 1312, 31, [](S& s) { put(s.venue_kill_reasons); }},
      {"presence", 1344, 8, [](S& s) { put(s.presence_ns); }},
      {"two-sided presence", 1352, 8, [](S& s) { put(s.two_sided_ns); }},
      {"max loss", 1360, 8, [](S& s) { put(s.max_loss); }},
      {"instrument count", 1368, 4, [](S& s) { put(s.instrument_count); }},
      {"reserved", 91488, 1032, [](S& s) { put(s.reserved); }},
      {"order tokens", 92520, 8, [](S& s) { put(s.order_tokens); }},
      {"ns to the next token", 92528, 8, [](S& s) { put(s.ns_to_token); }},
      {"orders_per_sec", 92536, 4, [](S& s) { put(s.orders_per_sec); }},
      {"burst", 92540, 4, [](S& s) { put(s.burst); }},
      {"parameter updates", 92544, 8, [](S& s) { put(s.param_updates); }},
      {"control update sequence", 92552, 8, [](S& s) { put(s.control_param_seq); }},
      {"last update sequence", 92560, 8, [](S& s) { put(s.param_seq); }},
      {"last update time", 92568, 8, [](S& s) { put(s.param_ns); }},
      {"last update origin", 92576, 1, [](S& s) { put(s.param_origin); }},
      {"last update source", 92577, 40, [](S& s) { put(s.param_source); }},
      {"balance count", 92816, 4, [](S& s) { put(s.balance_count); }},
      {"perpetual count", 95128, 4, [](S& s) { put(s.perp_count); }},
  });
}

// Checking the first and the last of the 256 records fixes the stride between them: a record one
// byte longer would move the last one by 255 bytes.
TEST(EngineStatusLayout, InstrumentAndSideRecordsAtTheirDocumentedOffsets) {
  using S = EngineStatus;
  constexpr std::size_t kFirst = 1376;
  constexpr std::size_t kLast = 1376 + 255 * 352;
  // A side takes 152 bytes, 112 of fields and 40 of quote record bytes. The bid at 48 therefore
  // ends at 200, where the ask starts, and the ask ends at 352, the size of an instrument record.
  constexpr std::size_t kBid = kFirst + 48;
  constexpr std::size_t kAsk = kFirst + 200;
  expect_documented_offsets<S>({
      {"instrument", kFirst, 4, [](S& s) { put(s.instruments[0].instrument); }},
      {"venue", kFirst + 4, 1, [](S& s) { put(s.instruments[0].venue); }},
      {"position", kFirst + 8, 8, [](S& s) { put(s.instruments[0].position); }},
      {"average price", kFirst + 16, 8, [](S& s) { put(s.instruments[0].avg_price); }},
      {"realized", kFirst + 24, 8, [](S& s) { put(s.instruments[0].realized); }},
      {"unrealized", kFirst + 32, 8, [](S& s) { put(s.instruments[0].unrealized); }},
      {"mid", kFirst + 40, 8, [](S& s) { put(s.instruments[0].mid); }},
      {"bid asked price", kBid, 8, [](S& s) { put(s.instruments[0].bid.asked_price); }},
      {"bid asked qty", kBid + 8, 8, [](S& s) { put(s.instruments[0].bid.asked_qty); }},
      {"bid best working", kBid + 16, 8, [](S& s) { put(s.instruments[0].bid.best_working); }},
      {"bid working qty", kBid + 24, 8, [](S& s) { put(s.instruments[0].bid.working_qty); }},
      {"bid by account 0", kBid + 32, 8,
       [](S& s) { put(s.instruments[0].bid.working_by_account[0]); }},
      {"bid by account 7", kBid + 88, 8,
       [](S& s) { put(s.instruments[0].bid.working_by_account[7]); }},
      {"bid obstacle since", kBid + 96, 8,
       [](S& s) { put(s.instruments[0].bid.obstacle_since_ns); }},
      {"bid orders", kBid + 104, 2, [](S& s) { put(s.instruments[0].bid.orders); }},
      {"bid wanted levels", kBid + 106, 1, [](S& s) { put(s.instruments[0].bid.wanted_levels); }},
      {"bid obstacle", kBid + 107, 1, [](S& s) { put(s.instruments[0].bid.obstacle); }},
      {"bid note", kBid + 108, 1, [](S& s) { put(s.instruments[0].bid.note); }},
      {"bid quote record bytes", kBid + 112, 40,
       [](S& s) { put(s.instruments[0].bid.quote_record); }},
      {"ask asked price", kAsk, 8, [](S& s) { put(s.instruments[0].ask.asked_price); }},
      {"ask obstacle", kAsk + 107, 1, [](S& s) { put(s.instruments[0].ask.obstacle); }},
      {"ask quote record bytes", kAsk + 112, 40,
       [](S& s) { put(s.instruments[0].ask.quote_record); }},
      {"last record's instrument", kLast, 4, [](S& s) { put(s.instruments[255].instrument); }},
      {"last record's ask note", kLast + 200 + 108, 1,
       [](S& s) { put(s.instruments[255].ask.note); }},
  });
}

TEST(EngineStatusLayout, UnderlyingBalanceAndPerpetualEntriesAtTheirDocumentedOffsets) {
  using S = EngineStatus;
  // The three arrays follow one another with a count between them. 8 underlyings of 24 bytes run
  // from 92624 to 92816, the balance count; 32 balances of 72 bytes run from 92824 to 95128, the
  // perpetual count; 32 perpetuals of 88 bytes run from 95136 to 97952, where the latency summary
  // begins. Each count is four bytes wide with four more before its array.
  constexpr std::size_t kU = 92624;
  constexpr std::size_t kB = 92824;
  constexpr std::size_t kP = 95136;
  expect_documented_offsets<S>({
      {"underlying net", kU, 8, [](S& s) { put(s.underlyings[0].net); }},
      {"underlying max_net", kU + 8, 8, [](S& s) { put(s.underlyings[0].max_net); }},
      {"underlying complete", kU + 16, 1, [](S& s) { put(s.underlyings[0].complete); }},
      {"last underlying's complete", kU + 7 * 24 + 16, 1,
       [](S& s) { put(s.underlyings[7].complete); }},
      {"balance amounts", kB, 40, [](S& s) { put(s.balances[0].amounts); }},
      {"balance report time", kB + 40, 8, [](S& s) { put(s.balances[0].report_ns); }},
      {"balance name", kB + 48, 8, [](S& s) { put(s.balances[0].name); }},
      {"balance venue", kB + 57, 1, [](S& s) { put(s.balances[0].venue); }},
      {"balance margin flag", kB + 58, 1, [](S& s) { put(s.balances[0].margin_account); }},
      {"balance known", kB + 59, 1, [](S& s) { put(s.balances[0].balance_known); }},
      {"balance available", kB + 64, 8, [](S& s) { put(s.balances[0].available); }},
      {"last balance's available", kB + 31 * 72 + 64, 8,
       [](S& s) { put(s.balances[31].available); }},
      {"perp mark", kP, 8, [](S& s) { put(s.perps[0].mark); }},
      {"perp index", kP + 8, 8, [](S& s) { put(s.perps[0].index); }},
      {"perp funding rate", kP + 16, 8, [](S& s) { put(s.perps[0].funding_rate); }},
      {"perp funding interval", kP + 24, 8, [](S& s) { put(s.perps[0].funding_interval_ns); }},
      {"perp next funding", kP + 32, 8, [](S& s) { put(s.perps[0].next_funding_ns); }},
      {"perp open interest", kP + 40, 8, [](S& s) { put(s.perps[0].open_interest); }},
      {"perp mark age", kP + 48, 8, [](S& s) { put(s.perps[0].mark_age_ns); }},
      {"perp index age", kP + 56, 8, [](S& s) { put(s.perps[0].index_age_ns); }},
      {"perp funding age", kP + 64, 8, [](S& s) { put(s.perps[0].funding_age_ns); }},
      {"perp mark events", kP + 72, 8, [](S& s) { put(s.perps[0].mark_events); }},
      {"perp instrument", kP + 80, 4, [](S& s) { put(s.perps[0].instrument); }},
      {"perp venue", kP + 84, 1, [](S& s) { put(s.perps[0].venue); }},
      {"perp valued", kP + 85, 1, [](S& s) { put(s.perps[0].valued); }},
      {"perp mark stale", kP + 86, 1, [](S& s) { put(s.perps[0].mark_stale); }},
      {"perp funding stale", kP + 87, 1, [](S& s) { put(s.perps[0].funding_stale); }},
      {"last perp's funding stale", kP + 31 * 88 + 87, 1,
       [](S& s) { put(s.perps[31].funding_stale); }},
  });
}

// Every figure gets a value that tells its place, thousands for the histogram and units for the
// position in it. Histogram 2, field 3 is written as 3004 and has to be read back at 97952 + 8 +
// 56 * 2 + 8 * 3 = 98096.
TEST(EngineStatusLayout, LatencySummaryAtTheEndOfTheBlock) {
  auto s = std::make_unique<EngineStatus>();
  std::memset(static_cast<void*>(s.get()), 0, sizeof *s);
  LatencySummary& l = s->latency;
  l.time_ns = -77;
  for (uint32_t h = 0; h < kLatencyHistograms; ++h) {
    LatencyFigures& f = l.histograms[h];
    const uint64_t base = 1000 * (h + 1);
    // The braces fill the members in declaration order, so field n in the read loop below is the
    // nth member declared.
    f = LatencyFigures{base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7};
  }
  const auto* b = reinterpret_cast<const uint8_t*>(s.get());
  constexpr std::size_t kAt = 97952;
  int64_t t;
  std::memcpy(&t, b + kAt, 8);
  EXPECT_EQ(t, -77);
  for (uint32_t h = 0; h < kLatencyHistograms; ++h) {
    for (uint32_t field = 0; field < 7; ++field) {
      SCOPED_TRACE(testing::Message() << "histogram " << h << " field " << field);
      uint64_t v;
      std::memcpy(&v, b + kAt + 8 + 56 * h + 8 * field, 8);
      EXPECT_EQ(v, 1000 * (h + 1) + field + 1);
    }
  }
  // The time takes 8 bytes and the seven histograms 56 each, which makes 400.
  EXPECT_EQ(kAt + 400, sizeof(EngineStatus)) << "the summary ends the block";
}

TEST(EngineStatusLayout, StatisticsRecordAtItsDocumentedOffsets) {
  using R = StatisticsRecord;
  // The last row ends at byte 120, so this check is what holds the record at 128 bytes.
  EXPECT_EQ(sizeof(R), 128u);
  expect_documented_offsets<R>({
      {"length", 0, 4, [](R& r) { put(r.length); }},
      {"type", 4, 1, [](R& r) { put(r.type); }},
      {"version", 5, 1, [](R& r) { put(r.version); }},
      {"venue", 6, 1, [](R& r) { put(r.venue); }},
      {"flags", 7, 1, [](R& r) { put(r.flags); }},
      {"instrument", 8, 4, [](R& r) { put(r.instrument); }},
      {"sequence", 16, 8, [](R& r) { put(r.sequence); }},
      {"time", 40, 8, [](R& r) { put(r.time_ns); }},
      {"histogram", 64, 1, [](R& r) { put(r.histogram); }},
      {"count", 72, 8, [](R& r) { put(r.count); }},
      {"p50", 80, 8, [](R& r) { put(r.p50); }},
      {"p90", 88, 8, [](R& r) { put(r.p90); }},
      {"p99", 96, 8, [](R& r) { put(r.p99); }},
      {"p99.9", 104, 8, [](R& r) { put(r.p999); }},
      {"maximum", 112, 8, [](R& r) { put(r.max); }},
  });
}

TEST(EngineStatusDefaults, PresetZeroesTheBlockAndSetsTheNonZeroDefaults) {
  auto s = std::make_unique<EngineStatus>();
  // Filled with a non-zero pattern first, so that any byte the preset does not write, padding
  // included, shows up in the comparison below.
  std::memset(static_cast<void*>(s.get()), 0xEE, sizeof *s);
  preset_status_defaults(*s);
  const auto* b = reinterpret_cast<const uint8_t*>(s.get());
  std::vector<uint8_t> want(sizeof(EngineStatus), 0);
  // The obstacle default applies to all 256 slots, although the instrument count itself is
  // expected to be zero.
  for (std::size_t k = 0; k < 256; ++k) {
    want[1376 + 352 * k + 48 + 107] = 1;   // bid obstacle not_wanted
    want[1376 + 352 * k + 200 + 107] = 1;  // ask obstacle
  }
  for (std::size_t k = 0; k < 8; ++k) want[92520 + k] = 0xFF;  // -1 tokens
  for (std::size_t u = 0; u < 8; ++u) want[92624 + 24 * u + 16] = 1;
  for (std::size_t p = 0; p < 32; ++p) {
    // These are the offsets of a perpetual's mark, index and funding ages. Eight 0xFF bytes read
    // as -1 in a signed 64-bit field, which keeps the preset apart from a real age of zero.
    for (const std::size_t age : {48u, 56u, 64u}) {
      for (std::size_t k = 0; k < 8; ++k) want[95136 + 88 * p + age + k] = 0xFF;
    }
  }
  std::size_t wrong = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < sizeof(EngineStatus); ++i) {
    // The increment runs only when the bytes differ, and its old value is 0 only at the first
    // difference, so first keeps the lowest wrong offset while every mismatch is still counted.
    if (b[i] != want[i] && wrong++ == 0) first = i;
  }
  EXPECT_EQ(wrong, 0u) << "first wrong byte at " << first;
  // The loop above works on raw offsets; these checks read the same defaults through the typed
  // members, which ties the bytes to their names.
  EXPECT_EQ(static_cast<QuoteObstacle>(s->instruments[17].ask.obstacle), QuoteObstacle::not_wanted);
  EXPECT_EQ(s->order_tokens, -1);
  EXPECT_EQ(s->perps[31].funding_age_ns, -1);
}

// ---- The sequence lock, on the block it publishes.

// The area the engine keeps: 98,368 bytes aligned to 64, the sequence word at 0 and the
// block at 8.
TEST(Seqlocked, StatusAreaHoldsTheSequenceWordThenTheBlock) {
  // The 8 bytes before the block and its 98,352 bytes make 98,360, which the alignment of 64
  // rounds up to 98,368, or 1537 cache lines.
  EXPECT_EQ(sizeof(Seqlocked<EngineStatus>), 98'368u);
  EXPECT_EQ(alignof(Seqlocked<EngineStatus>), 64u);
  auto area = std::make_unique<Seqlocked<EngineStatus>>();
  auto block = std::make_unique<EngineStatus>();
  preset_status_defaults(*block);
  // One value in the first word and one in the last histogram, so a copy that stops short or lands
  // shifted fails the memcmp.
  block->counters.events = 0x0102030405060708;
  block->latency.histograms[6].mean = 0x1112131415161718;
  area->publish(*block);
  area->publish(*block);
  const auto* raw = reinterpret_cast<const uint8_t*>(area.get());
  uint32_t seq;
  std::memcpy(&seq, raw, 4);
  EXPECT_EQ(seq, 4u) << "two publications, two increments each";
  EXPECT_EQ(std::memcmp(raw + 8, block.get(), sizeof(EngineStatus)), 0);
}

// Every word of generation g's block holds g.
void fill_generation(EngineStatus& s, uint64_t g) {
  // The block is exactly 12,294 words long, so no tail is left unwritten. Padding and unused slots
  // are filled as well, which makes a mix of two generations visible wherever the copy was cut.
  auto* w = reinterpret_cast<uint64_t*>(&s);
  for (std::size_t i = 0; i < sizeof s / 8; ++i) w[i] = g;
}
// g receives the first word even when the result is false, so a caller has a generation to compare
// in both cases.
bool uniform(const EngineStatus& s, uint64_t& g) {
  const auto* w = reinterpret_cast<const uint64_t*>(&s);
  g = w[0];
  for (std::size_t i = 1; i < sizeof s / 8; ++i) {
    if (w[i] != g) return false;
  }
  return true;
}

// The writer's bulk copy starts word by word up to a cache line, then copies the rest at
// once: every start alignment and length (shorter than the lead-in, exactly a line, long)
// must land exactly the source words and write nothing either side.
TEST(Seqlocked, BulkCopyLandsEveryWordAndNothingBeside) {
  constexpr uint64_t kGuard = 0xA5A5A5A5A5A5A5A5;
  // The lead-in is at most seven words, so 6, 7, 8 and 9 sit around its end, and 0 must write
  // nothing at all.
  constexpr std::size_t kLengths[] = {0, 1, 6, 7, 8, 9, 15, 16, 57, 1000};
  std::vector<uint64_t> src(1000);
  // Word i has 2i + 1 in its low 56 bits, so the words differ from one another and from the guard,
  // and one that lands a place off is noticed. Words 0 and 1 are 0x0100000000000001 and
  // 0x0200000000000003. The product wraps for large i, which is well defined for unsigned
  // arithmetic.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0x0100000000000001 * (i + 1) + i;
  for (std::size_t lead = 0; lead < 8; ++lead) {
    for (const std::size_t words : kLengths) {
      // Static storage keeps the 8 KB buffer off the stack. All passes share it, so each has to
      // refill the guards.
      alignas(64) static uint64_t area[8 + 1000 + 8];
      std::fill(std::begin(area), std::end(area), kGuard);
      // The area starts on a cache line, so lead 0 puts dst at word 1, seven words before the next
      // line, and lead 7 puts it at word 8, exactly on one. The longest copy then ends at word
      // 1008 of 1016, with eight guard words still behind it.
      uint64_t* dst = area + lead + 1;  // one guard word before, any alignment after it
      copy_block_in(dst, src.data(), words);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < words; ++i) wrong += dst[i] != src[i] ? 1 : 0;
      EXPECT_EQ(wrong, 0u) << "lead " << lead << ", " << words << " words";
      std::size_t outside = 0;
      for (std::size_t i = 0; i < std::size(area); ++i) {
        const bool inside = &area[i] >= dst && &area[i] < dst + words;
        if (!inside && area[i] != kGuard) ++outside;
      }
      EXPECT_EQ(outside, 0u) << "lead " << lead << ", " << words << " words";
    }
  }
}

// A record shorter than the word-by-word lead-in goes through the same publish and read.
TEST(Seqlocked, ShortRecordRoundTrips) {
  struct Short {
    uint64_t a, b, c;
  };
  Seqlocked<Short> area;
  area.publish(Short{1, 2, 3});
  // Differs from the first record in every word, so anything left over from the first publication
  // would show.
  area.publish(Short{4, 5, 6});
  Short got{};
  area.read(got);
  EXPECT_EQ(got.a, 4u);
  EXPECT_EQ(got.b, 5u);
  EXPECT_EQ(got.c, 6u);
  EXPECT_EQ(area.sequence(), 4u);
}

TEST(Seqlocked, ReaderStartingMidWriteSpinsUntilTheWriteEnds) {
  auto area = std::make_unique<Seqlocked<EngineStatus>>();
  auto block = std::make_unique<EngineStatus>();
  fill_generation(*block, 1);
  area->publish(*block);
  ASSERT_EQ(area->sequence(), 2u);

  // Publishing is split into its steps here so that the test can stop in between. begin_write
  // takes the sequence from 2 to the odd value 3, store copies the block and leaves the sequence
  // alone, and end_write takes it to 4, when a reader may accept its copy.
  area->begin_write();
  fill_generation(*block, 2);
  area->store(*block);  // complete, but the sequence still says a write runs
  ASSERT_EQ(area->sequence() & 1u, 1u);
  uint64_t retries = 0;
  auto got = std::make_unique<EngineStatus>();
  std::thread reader([&] { area->read(*got, &retries); });
  // The count proves that the reader is looping on the odd sequence and is not merely slow to
  // start. It is read through an atomic_ref because the reader thread is still updating it.
  ASSERT_TRUE(test::eventually(
      [&] { return std::atomic_ref<uint64_t>(retries).load(std::memory_order_relaxed) >= 100; }));
  area->end_write();
  // got belongs to the reader thread until this join, so it is inspected only afterwards.
  reader.join();
  uint64_t g = 0;
  EXPECT_TRUE(uniform(*got, g));
  EXPECT_EQ(g, 2u) << "the whole new block";
  EXPECT_EQ(area->sequence(), 4u);
}

// The writer publishes generations 1 to 400 without pause while this thread reads. The reader may
// skip generations, but each copy must be of a single one and none may be older than the copy
// before it.
TEST(Seqlocked, ReaderNeverSeesATornBlock) {
  auto area = std::make_unique<Seqlocked<EngineStatus>>();
  constexpr uint64_t kGenerations = 400;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto v = std::make_unique<EngineStatus>();
    for (uint64_t g = 1; g <= kGenerations; ++g) {
      fill_generation(*v, g);
      area->publish(*v);
    }
    done = true;
  });
  auto got = std::make_unique<EngineStatus>();
  uint64_t reads = 0;
  uint64_t torn = 0;
  uint64_t last = 0;
  // done is set after the last publication. The second condition forces one read even when the
  // writer finishes before the loop is first tested.
  while (!done.load() || reads == 0) {
    area->read(*got);
    ++reads;
    uint64_t g = 0;
    if (!uniform(*got, g)) ++torn;
    EXPECT_GE(g, last) << "generations go backwards";
    last = g;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(reads, 0u);
  // No write can be running after the join, so this read must return the last generation, which
  // the loop may have missed.
  area->read(*got);
  uint64_t g = 0;
  EXPECT_TRUE(uniform(*got, g));
  EXPECT_EQ(g, kGenerations);
}

}  // namespace
}  // namespace quovix
