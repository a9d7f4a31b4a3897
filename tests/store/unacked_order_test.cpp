// An order the engine sent and the venue never acknowledged: its row reaches the store
// from the send, so a stop (or a crash) before the acknowledgement leaves it open in the
// store, without a venue order id; the next start's complete listing settles it by its
// client id. A replace's new id has its row from the send the same way.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/store_records.hpp"
#include "quovix/store/store_thread.hpp"
#include "store/store_test_support.hpp"
#include "support/engine_test_support.hpp"

namespace quovix::store {
namespace {

constexpr int64_t kUnit = 100'000'000;
constexpr int64_t kStart = test::kT0;
constexpr int64_t kNextStart = test::kT0 + 60 * test::kSec;

std::string cl_of(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

ListedOrderRecord unacked_listed(uint64_t seq, uint64_t client_id, const std::string& void_id) {
  auto r = test::blank_record<ListedOrderRecord>(RecordKind::ListedOrder, seq, 2, kNextStart);
  r.client_order_id = client_id;
  test::set_text(r.venue_order_id, r.venue_order_id_len, void_id);
  return r;
}

ListedOrderRecord unacked_listing_end(uint64_t seq, uint64_t rows) {
  auto r = test::blank_record<ListedOrderRecord>(RecordKind::ListedOrder, seq, 2, kNextStart);
  r.flags = kListedOrderEnd | kListedOrderReplayed;
  r.unknown_rows = rows;
  return r;
}

class UnackedOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    instruments = std::make_unique<InstrumentTable>(::quovix::test::instrument_table(1));
    Instrument& ins = instruments->instruments[0];
    ins.tick = kUnit / 100;
    ins.lot = kUnit / 100;
    ins.flags = kInstrumentEnabled;
    test::set_text(ins.symbol, ins.symbol_len, "BTCUSDT");
    test::set_text(ins.base, ins.base_len, "BTC");
    test::set_text(ins.quote, ins.quote_len, "USDT");
  }

  // Session 1 sends two orders; the venue acknowledges the first only. With replace, the
  // first is then replaced, and that is never answered either. The stop drains the store
  // ring; no end row follows (the stop could not settle what was unanswered).
  void first_session(bool replace = false) {
    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(1);
    row.started_ns = kStart;
    ASSERT_TRUE(b->begin_session(row).ok());
    ASSERT_TRUE(b->insert_instruments(1, instruments->instruments, 1).ok());

    std::unique_ptr<MsgRing> ring = make_msg_ring(1 << 16);
    std::unique_ptr<MsgRing> orders = make_msg_ring(1 << 16);
    RingWriter writer;
    writer.ring = orders.get();
    std::atomic<int64_t> now{kStart};
    ::quovix::test::RecordingStrategy strategy;
    auto engine = std::make_unique<::quovix::test::TestEngine>(
        ::quovix::test::test_settings(), *instruments, strategy, ::quovix::test::ManualClock{&now});
    engine->transport().set_order_ring(0, &writer);
    engine->transport().set_supports_replace(0, true);
    engine->refresh_replace_support();
    engine->set_store_ring(ring.get(), 1);
    OrderRequest r;
    r.instrument = 0;
    r.price = 60'000 * kUnit;
    r.qty = 2 * kUnit;
    acked = engine->send_new(r, false).client_id;
    r.side = 1;
    r.price = 61'000 * kUnit;
    unacked = engine->send_new(r, false).client_id;
    engine->flush_outbound();
    ASSERT_NE(acked, 0u);
    ASSERT_NE(unacked, 0u);
    ASSERT_EQ(::quovix::test::take_records(*orders).size(), 2u) << "both were written";

    std::vector<uint8_t> ack(128, 0);
    const uint32_t length = 128;
    std::memcpy(ack.data(), &length, 4);
    ack[4] = static_cast<uint8_t>(EventType::OrderAck);
    ack[5] = 1;
    std::memcpy(ack.data() + 64, &acked, 8);
    std::memcpy(ack.data() + 72, "VA", 2);
    ack[112] = 2;
    engine->step(ack.data());
    if (replace) {
      const uint32_t slot = engine->find_slot(acked);
      ASSERT_TRUE(word_accepted(engine->send_replace(slot, 60'001 * kUnit, 2 * kUnit)));
      replacement = engine->order_slot(slot).pending_id;
      engine->flush_outbound();
      ASSERT_NE(replacement, 0u);
    }

    StoreThread store(*ring, std::move(b));
    store.stop();
    EXPECT_EQ(store.stats().unknown, 0u);
  }

  std::string row_of(uint64_t id) {
    test::Db db(path, true);
    return db.value(
        "SELECT state || ' ' || terminal || ' [' || venue_order_id || '] ' || side "
        "|| ' ' || qty_raw FROM orders WHERE session_id = 1 AND cl_ord_id = '" +
        cl_of(id) + "'");
  }

  test::TempDir dir;
  std::string path = dir.file("mm.db");
  std::unique_ptr<InstrumentTable> instruments;
  uint64_t acked = 0;
  uint64_t unacked = 0;
  uint64_t replacement = 0;
};

TEST_F(UnackedOrder, AnOrderSentAndNeverAcknowledgedHasItsRowAfterTheStop) {
  first_session();
  EXPECT_EQ(row_of(acked), "Live 0 [VA] Buy " + test::n(2 * kUnit));
  EXPECT_EQ(row_of(unacked), "PendingNew 0 [] Sell " + test::n(2 * kUnit));
  test::Db db(path, true);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM orders WHERE terminal = 0"), "2");
}

TEST_F(UnackedOrder, TheNextStartSettlesItByItsClientId) {
  struct Case {
    const char* what;
    bool listed;
    const char* state;  // the unacknowledged order's row afterwards
  };
  const Case cases[] = {
      {"the venue lists it: it stays open", true, "PendingNew 0"},
      {"the venue no longer lists it: canceled", false, "Canceled 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir case_dir;
    path = case_dir.file("mm.db");
    first_session();

    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(2);
    row.started_ns = kNextStart;
    ASSERT_TRUE(b->begin_session(row).ok());
    ASSERT_TRUE(b->insert_instruments(2, instruments->instruments, 1).ok());
    b->begin();
    // An execution of some order the venue named by no id: it is not this order's.
    FillRecord f = test::fill_record(1, "x9", 0, 0, 2, kNextStart);
    f.client_order_id = 0;
    std::memset(f.venue_order_id, 0, sizeof f.venue_order_id);
    f.venue_order_id_len = 0;
    f.qty = 5 * kUnit;
    f.qty_booked = 5 * kUnit;
    b->insert_fill(f);
    uint64_t rows = 0;
    if (c.listed) {
      b->note_listed_order(unacked_listed(2, unacked, "VB"));
      rows = 1;
    }
    b->note_listed_order(unacked_listing_end(3, rows));
    b->commit();

    EXPECT_EQ(row_of(acked), "Canceled 1 [VA] Buy " + test::n(2 * kUnit)) << "not listed";
    const std::string got = row_of(unacked);
    EXPECT_EQ(got.substr(0, got.find(" [")), c.state);
  }
}

// A replace sent and never answered: the venue holds either a new order under the new id
// (a cancel-replace) or the same order under the first id (an amend), and the listing says
// which row stays open.
TEST_F(UnackedOrder, AnUnansweredReplaceLeavesTheRowTheListingConfirms) {
  struct Case {
    const char* what;
    bool new_order;      // the venue lists the replacement's id under a new venue order id
    const char* first;   // the replaced order's row afterwards
    const char* second;  // the replacement's
  };
  const Case cases[] = {
      {"a cancel-replace", true, "Canceled 1", "PendingNew 0"},
      {"an amend", false, "Live 0", "Canceled 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir case_dir;
    path = case_dir.file("mm.db");
    first_session(true);
    EXPECT_EQ(row_of(replacement), "PendingNew 0 [] Buy " + test::n(2 * kUnit));

    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(2);
    row.started_ns = kNextStart;
    ASSERT_TRUE(b->begin_session(row).ok());
    // The listing settles only the instruments this session trades.
    ASSERT_TRUE(b->insert_instruments(2, instruments->instruments, 1).ok());
    b->begin();
    b->note_listed_order(c.new_order ? unacked_listed(1, replacement, "VR")
                                     : unacked_listed(1, acked, "VA"));
    b->note_listed_order(unacked_listing_end(2, 1));
    b->commit();

    const std::string first = row_of(acked);
    const std::string second = row_of(replacement);
    EXPECT_EQ(first.substr(0, first.find(" [")), c.first);
    EXPECT_EQ(second.substr(0, second.find(" [")), c.second);
  }
}

}  // namespace
}  // namespace quovix::store
