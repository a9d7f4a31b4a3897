// The fill auditor over a real store: fills written through the store's writer thread
// into SQLite, read back by the store's reader for the engine and venue of the entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live/fill_audit_fake_venue.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/fill_auditor.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/store/store_thread.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::live {
namespace {

namespace st = quovix::store::test;

// The bounds of the audited window. Both ends belong to it, so the next window begins at kStoreEnd
// + 1.
constexpr int64_t kStoreStart = 1'700'000'000'000;
constexpr int64_t kStoreEnd = kStoreStart + 10'000;

// Builds the stored side of a fill. Its fee has to equal the 5000 that venue_fill sets, or the
// fills meant to agree would differ in fee.
auto booked_fill(uint64_t seq, const std::string& exec, uint32_t instrument,
                 uint8_t side, int64_t exch_ms, uint64_t session = 1) {
  auto r = st::fill_record(seq, exec, instrument, side, session);
  // The extra 123'456 ns stay below one millisecond, so the time must still read back as the
  // venue's whole millisecond: 1700000000600123456 ns has to come out as 1700000000600 ms, which
  // the phantom check below expects.
  r.venue_ns = exch_ms * 1'000'000 + 123'456;
  r.fee_booked = 5000;
  r.fee_reported = 5000;
  return r;
}

AuditFill venue_fill(const std::string& symbol, const std::string& exec, bool sell,
                     int64_t exch_ms, const std::string& order) {
  AuditFill f;
  f.venue = "binance";
  f.symbol = symbol;
  f.exec_id = exec;
  f.venue_order_id = order;
  f.sell = sell;
  f.price = 150000000;
  f.qty = 200000000;
  f.fee = 5000;
  f.fee_known = true;
  f.exch_ms = exch_ms;
  return f;
}

TEST(FillAuditorStore, ComparesTheVenueWithFillsTheWriterStored) {
  st::TempDir dir;
  const std::string path = dir.file("store.db");
  MsgRing ring(1 << 16);
  {
    // Sessions and instruments go in while the test still holds the backend; the move into the
    // writer leaves this pointer null.
    auto backend = st::open_backend(path);
    ASSERT_TRUE(backend->begin_session(st::session_row(1)).ok());
    ASSERT_TRUE(backend->begin_session(st::session_row(2)).ok());
    const Instrument list[] = {st::instrument(0, "BTCUSDT", "BTC", "USDT"),
                               st::instrument(1, "ETHUSDT", "ETH", "USDT")};
    ASSERT_TRUE(backend->insert_instruments(1, list, 2).ok());
    ASSERT_TRUE(backend->insert_instruments(2, list, 2).ok());
    store::StoreThread writer(ring, std::move(backend), 4);
    writer.start();
    const decltype(booked_fill(0, "", 0, 0, 0)) fills[] = {
        booked_fill(1, "1001", 0, 0, kStoreStart + 100),           // agrees
        booked_fill(2, "1002", 1, 1, kStoreStart + 200),           // agrees, a sell
        booked_fill(3, "1004", 0, 0, kStoreStart + 400),           // qty differs at the venue
        booked_fill(4, "1006", 0, 1, kStoreStart + 600),           // the venue has no such fill
        booked_fill(5, "1007", 0, 0, kStoreEnd + 30'000),          // outside the window
        booked_fill(1, "1002", 1, 1, kStoreStart + 200, 2),        // booked again by session 2
    };
    // A full ring makes try_push return false, and the loop yields until the writer thread has
    // made room. The writer therefore has to be started before this loop.
    for (const auto& f : fills) {
      while (!ring.try_push(&f)) std::this_thread::yield();
    }
    writer.stop();
  }
  auto reader = st::open_reader(path);
  ASSERT_NE(reader, nullptr);

  test::AuditVenue venue;
  // Same execution as booked seq 3 but with quantity 300000000 against 200000000, so kAuditQty is
  // the one field reported.
  AuditFill differs = venue_fill("BTCUSDT", "1004", false, kStoreStart + 400, "V-3");
  differs.qty = 300000000;
  // The venue spells the symbols "BTC-USDT" and "ethusdt" while the store has BTCUSDT and ETHUSDT.
  // Both rows are expected to agree, so matching must not depend on the dash or on letter case.
  venue.script(test::AuditVenue::Answer::rows,
               {venue_fill("BTC-USDT", "1001", false, kStoreStart + 100, "V-1"),
                venue_fill("ethusdt", "1002", true, kStoreStart + 200, "V-2"), differs,
                venue_fill("BTCUSDT", "1005", false, kStoreStart + 500, ""),
                venue_fill("BTCUSDT", "1007", false, kStoreEnd + 30'000, "V-5")});
  std::vector<FillAuditEntry> entries;
  entries.push_back(venue.entry("binance", 10'000, 0, false));
  FillAuditor auditor(std::move(entries), *reader, "mm1", kStoreStart);

  const FillAuditOutcome outcome = auditor.audit(0, kStoreEnd);
  // The outcome holds either a report or an error text; the text is fetched only if the assertion
  // fails.
  ASSERT_TRUE(std::holds_alternative<FillAuditReport>(outcome))
      << std::get<std::string>(outcome);
  const FillAuditReport& r = std::get<FillAuditReport>(outcome);
  // 1001, 1002, 1004 and 1005 count for the venue; 1007 lies 30 s past the end and drops out on
  // both sides.
  EXPECT_EQ(r.venue_count, 4u);
  // Six records were written, but 1007 is outside and the second 1002 goes to the twice list,
  // which leaves 1001, 1002, 1004 and 1006.
  EXPECT_EQ(r.engine_count, 4u);
  EXPECT_EQ(r.agree, 2u);
  ASSERT_EQ(r.missing.size(), 1u);
  EXPECT_EQ(r.missing[0].exec_id, "1005");
  ASSERT_EQ(r.phantom.size(), 1u);
  EXPECT_EQ(r.phantom[0].exec_id, "1006");
  EXPECT_TRUE(r.phantom[0].sell);
  EXPECT_EQ(r.phantom[0].venue, "binance");
  EXPECT_EQ(r.phantom[0].exch_ms, kStoreStart + 600);
  EXPECT_EQ(r.phantom[0].session_id, 1);
  ASSERT_EQ(r.differing.size(), 1u);
  EXPECT_EQ(r.differing[0].booked.exec_id, "1004");
  EXPECT_EQ(r.differing[0].fields, kAuditQty);
  ASSERT_EQ(r.twice.size(), 1u);
  EXPECT_EQ(r.twice[0].exec_id, "1002");
  // The later booking is the one listed; session 1's copy still counts among the two that agree.
  EXPECT_EQ(r.twice[0].session_id, 2);
  EXPECT_EQ(auditor.window_start(0), kStoreEnd + 1);

  // Another engine's sessions are not this audit's bookings.
  std::vector<FillAuditEntry> other;
  other.push_back(venue.entry("binance", 10'000, 0, false));
  FillAuditor stranger(std::move(other), *reader, "mm2", kStoreStart);
  const FillAuditOutcome none = stranger.audit(0, kStoreEnd);
  ASSERT_TRUE(std::holds_alternative<FillAuditReport>(none));
  EXPECT_EQ(std::get<FillAuditReport>(none).engine_count, 0u);
  // With nothing booked under "mm2", the same four venue rows in the window turn up as missing.
  EXPECT_EQ(std::get<FillAuditReport>(none).missing.size(), 4u);
}

}  // namespace
}  // namespace quovix::live
