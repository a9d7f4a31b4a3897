// A session that ended without its end row, or with one that says it was not clean, left
// orders open in the store; the next session of the engine closes those a complete venue
// listing no longer holds, with the final state its fills give, and leaves the listed ones
// open.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/store_records.hpp"
#include "store/store_test_support.hpp"
#include "support/log_capture.hpp"

namespace quovix::store {
namespace {

using test::kSec;
using test::kT0;

constexpr int64_t kQty = 200000000;  // 2 units

std::string cl_text(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

OrderRecord live_order(uint64_t seq, uint64_t session, uint64_t client_id, const std::string& void_id,
                       uint8_t venue = 0) {
  OrderRecord r = test::order_record(seq, client_id, 1 /* Live */, kT0, session);
  r.slot.qty = kQty;
  r.slot.venue = venue;
  test::set_text(r.slot.venue_order_id, r.slot.venue_order_id_len, void_id);
  return r;
}

FillRecord fill_of(uint64_t seq, uint64_t session, uint64_t client_id, const std::string& void_id,
                   const std::string& exec, int64_t qty) {
  FillRecord r = test::fill_record(seq, exec, 0, 0, session, kT0 + 10 * kSec);
  r.client_order_id = client_id;
  r.qty = qty;
  r.qty_booked = qty;
  test::set_text(r.venue_order_id, r.venue_order_id_len, void_id);
  return r;
}

ListedOrderRecord listed_row(uint64_t seq, uint64_t session, uint8_t venue, uint64_t client_id,
                             const std::string& void_id) {
  auto r = test::blank_record<ListedOrderRecord>(RecordKind::ListedOrder, seq, session, kT0);
  r.venue = venue;
  r.client_order_id = client_id;
  test::set_text(r.venue_order_id, r.venue_order_id_len, void_id);
  return r;
}

ListedOrderRecord listing_end(uint64_t seq, uint64_t session, uint8_t venue, uint64_t rows,
                              bool replayed, int64_t ts) {
  auto r = test::blank_record<ListedOrderRecord>(RecordKind::ListedOrder, seq, session, ts);
  r.venue = venue;
  r.flags = kListedOrderEnd | (replayed ? kListedOrderReplayed : 0);
  r.unknown_rows = rows;
  return r;
}

// The session's instruments, on venue 0: its listings and replays ask for these only.
void trade(Backend& b, uint64_t session, std::initializer_list<const char*> symbols) {
  std::vector<Instrument> list;
  for (const char* symbol : symbols) {
    list.push_back(test::instrument(static_cast<uint32_t>(list.size()), symbol, "X", "USDT"));
  }
  ASSERT_TRUE(b.insert_instruments(session, list.data(), list.size()).ok());
}

class UnfinishedOrders : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = dir.file("mm.db");

  // Session 1 crashes with five orders open: A part-filled, B unfilled, C still at the
  // venue, D filled only through the next session's replay, E on another venue. With end,
  // it writes that end row instead.
  void crash_first_session(const SessionEnd* end = nullptr) {
    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(1);
    row.started_ns = kT0;
    row.venues = {"binance", "okx"};
    ASSERT_TRUE(b->begin_session(row).ok());
    trade(*b, 1, {"BTCUSDT"});
    b->begin();
    b->upsert_order(live_order(1, 1, 0xA1, "VA"));
    b->upsert_order(live_order(2, 1, 0xB1, "VB"));
    b->upsert_order(live_order(3, 1, 0xC1, "VC"));
    b->upsert_order(live_order(4, 1, 0xD1, "VD"));
    b->upsert_order(live_order(5, 1, 0xE1, "VE", 1));
    b->insert_fill(fill_of(6, 1, 0xA1, "VA", "x1", kQty / 2));
    b->commit();
    if (end != nullptr) {
      ASSERT_TRUE(b->end_session(*end).ok());
    }
    // Else no end_session: the process died.
  }

  // Session 2 starts and its venue replay books the executions session 1 missed.
  std::unique_ptr<Backend> start_second_session() {
    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(2);
    row.started_ns = kT0 + 60 * kSec;
    row.venues = {"binance"};
    EXPECT_TRUE(b->begin_session(row).ok());
    trade(*b, 2, {"BTCUSDT"});
    b->begin();
    // The replay knows the venue order id, not the client order id.
    b->insert_fill(fill_of(1, 2, 0, "VA", "x2", kQty / 2));
    b->insert_fill(fill_of(2, 2, 0, "VD", "x3", kQty));
    b->insert_fill(fill_of(3, 2, 0, "VA", "x1", kQty / 2));  // already booked by session 1
    b->commit();
    return b;
  }

  std::string state_of(uint64_t id) {
    test::Db db(path, true);
    return db.value("SELECT state || ' ' || terminal || ' ' || cum_qty_raw FROM orders WHERE "
                    "session_id = 1 AND cl_ord_id = '" + cl_text(id) + "'");
  }
  std::string snapshot() {
    test::Db db(path, true);
    std::string out;
    for (const auto& r : db.rows("SELECT cl_ord_id, state, terminal, cum_qty_raw, updates FROM "
                                 "orders ORDER BY session_id, cl_ord_id")) {
      for (const auto& c : r) out += c + " ";
      out += "\n";
    }
    return out;
  }
};

TEST_F(UnfinishedOrders, ACompleteListingClosesWhatTheVenueNoLongerHolds) {
  crash_first_session();
  std::unique_ptr<Backend> b = start_second_session();
  b->begin();
  b->note_listed_order(listed_row(4, 2, 0, 0xC1, "VC"));
  b->note_listed_order(listing_end(5, 2, 0, 1, true, kT0 + 70 * kSec));
  b->commit();

  EXPECT_EQ(state_of(0xA1), "Filled 1 " + test::n(kQty)) << "its fills cover it";
  EXPECT_EQ(state_of(0xB1), "Canceled 1 0") << "no fill, not listed";
  EXPECT_EQ(state_of(0xC1), "Live 0 0") << "the venue still lists it";
  EXPECT_EQ(state_of(0xD1), "Filled 1 " + test::n(kQty)) << "filled through the replay";
  EXPECT_EQ(state_of(0xE1), "Live 0 0") << "another venue's listing decides that one";
  {
    test::Db db(path, true);
    EXPECT_EQ(db.rows("SELECT cl_ord_id FROM open_orders ORDER BY cl_ord_id"),
              (test::Rows{{cl_text(0xC1)}, {cl_text(0xE1)}}));
    EXPECT_EQ(db.value("SELECT updated_ns FROM orders WHERE cl_ord_id = '" + cl_text(0xB1) + "'"),
              test::n(kT0 + 70 * kSec));
    EXPECT_EQ(db.value("SELECT clean_shutdown || ' ' || COALESCE(stopped_ns, 'none') FROM "
                       "sessions WHERE session_id = 1"),
              "0 none");
  }

  // Later listings, and a restart that lists the same, change nothing more.
  const std::string before = snapshot();
  b->begin();
  b->note_listed_order(listed_row(6, 2, 0, 0xC1, "VC"));
  b->note_listed_order(listing_end(7, 2, 0, 2, true, kT0 + 80 * kSec));
  b->commit();
  b.reset();
  std::unique_ptr<Backend> third = test::open_backend(path);
  SessionRow row = test::session_row(3);
  row.started_ns = kT0 + 120 * kSec;
  ASSERT_TRUE(third->begin_session(row).ok());
  trade(*third, 3, {"BTCUSDT"});
  third->begin();
  third->note_listed_order(listed_row(1, 3, 0, 0xC1, "VC"));
  third->note_listed_order(listing_end(2, 3, 0, 1, true, kT0 + 130 * kSec));
  third->commit();
  EXPECT_EQ(snapshot(), before);

  // Once the venue drops C as well, it is closed; nothing else moves.
  third->begin();
  third->note_listed_order(listing_end(3, 3, 0, 1, true, kT0 + 140 * kSec));
  third->commit();
  EXPECT_EQ(state_of(0xC1), "Canceled 1 0");
  EXPECT_EQ(state_of(0xE1), "Live 0 0");
}

// The venue confirms the cancel of one order the crashed session left working (the new
// session cancelled it as unknown): that one closes at once, with the state its fills give;
// the other open orders wait for a listing.
TEST_F(UnfinishedOrders, AConfirmedCancelClosesThatOrderAlone) {
  crash_first_session();
  std::unique_ptr<Backend> b = start_second_session();
  auto cancel = [&](uint64_t seq, uint64_t id) {
    auto r = test::blank_record<ListedOrderRecord>(RecordKind::ListedOrder, seq, 2, kT0 + 75 * kSec);
    r.venue = 0;
    r.flags = kListedOrderCanceled;
    r.client_order_id = id;
    return r;
  };
  b->begin();
  b->note_listed_order(cancel(4, 0xC1));
  b->note_listed_order(cancel(5, 0xA1));
  b->note_listed_order(cancel(6, 0xF1));  // no such order anywhere
  b->commit();
  EXPECT_EQ(state_of(0xC1), "Canceled 1 0");
  EXPECT_EQ(state_of(0xA1), "Filled 1 " + test::n(kQty)) << "its fills cover it";
  EXPECT_EQ(state_of(0xB1), "Live 0 0");
  EXPECT_EQ(state_of(0xD1), "Live 0 0");
  EXPECT_EQ(state_of(0xE1), "Live 0 0");
  // The same cancel once more changes nothing.
  const std::string before = snapshot();
  b->begin();
  b->note_listed_order(cancel(7, 0xC1));
  b->commit();
  EXPECT_EQ(snapshot(), before);
}

// An amend gave C another client id on the same venue order; the venue still names the
// order by the id it was placed with, and its confirmed cancel closes the amend's row.
TEST_F(UnfinishedOrders, AConfirmedCancelClosesTheAmendOfThatOrder) {
  crash_first_session();
  {
    test::Db db(path);
    const std::string c1 = cl_text(0xC1);
    db.exec("INSERT INTO orders SELECT session_id, '" + cl_text(0xC2) +
            "', instrument_id, venue_id, symbol, venue_order_id, side, type, tif, price_raw, "
            "qty_raw, cum_qty_raw, state, reject_reason, terminal, user_tag, flags, created_ns, "
            "updated_ns, day, updates FROM orders WHERE cl_ord_id = '" + c1 + "'");
    db.exec("UPDATE orders SET state = 'Replaced', terminal = 1 WHERE cl_ord_id = '" + c1 + "'");
  }
  std::unique_ptr<Backend> b = start_second_session();
  auto r = test::blank_record<ListedOrderRecord>(RecordKind::ListedOrder, 4, 2, kT0 + 75 * kSec);
  r.venue = 0;
  r.flags = kListedOrderCanceled;
  r.client_order_id = 0xC1;
  b->begin();
  b->note_listed_order(r);
  b->commit();
  EXPECT_EQ(state_of(0xC1), "Replaced 1 0");
  EXPECT_EQ(state_of(0xC2), "Canceled 1 0");
  EXPECT_EQ(state_of(0xB1), "Live 0 0") << "another venue order";
  EXPECT_EQ(state_of(0xE1), "Live 0 0");
}

TEST_F(UnfinishedOrders, NothingClosesOnAListingThatCannotBeTrusted) {
  struct Case {
    const char* name;
    uint8_t venue;       // of the listing
    uint64_t rows;       // the engine's count of unknown rows at the end
    bool replayed;
    bool listed_c;
  };
  const Case cases[] = {
      {"a listed row was dropped on the way", 0, 2, true, true},
      {"the executions were not replayed first", 0, 1, false, true},
      {"a venue this session does not name", 1, 0, true, false},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("case" + std::to_string(file++) + ".db");
    crash_first_session();
    std::unique_ptr<Backend> b = start_second_session();
    const std::string before = snapshot();
    b->begin();
    uint64_t seq = 4;
    if (c.listed_c) b->note_listed_order(listed_row(seq++, 2, c.venue, 0xC1, "VC"));
    b->note_listed_order(listing_end(seq, 2, c.venue, c.rows, c.replayed, kT0 + 70 * kSec));
    b->commit();
    EXPECT_EQ(snapshot(), before);
  }
}

// An end row that says the session was not clean (its own word, or a replay it still
// owed) leaves its open orders to the next start as a crash does.
TEST_F(UnfinishedOrders, AnUncleanEndRowIsClosedLikeACrash) {
  struct Case {
    const char* name;
    uint8_t clean_shutdown;
    bool owed_replay;
  };
  const Case cases[] = {
      {"clean_shutdown 0", 0, false},
      {"an owed replay window", 1, true},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("unclean" + std::to_string(file++) + ".db");
    SessionEnd end;
    end.session_id = 1;
    end.stopped_ns = kT0 + 30 * kSec;
    end.clean_shutdown = c.clean_shutdown;
    if (c.owed_replay) end.owed_replays.push_back({0, 1700000000000});
    crash_first_session(&end);
    {
      test::Db db(path, true);
      ASSERT_EQ(db.value("SELECT clean_shutdown || ' ' || stopped_ns FROM sessions WHERE "
                         "session_id = 1"),
                "0 " + test::n(kT0 + 30 * kSec));
    }
    std::unique_ptr<Backend> b = start_second_session();
    b->begin();
    b->note_listed_order(listed_row(4, 2, 0, 0xC1, "VC"));
    b->note_listed_order(listing_end(5, 2, 0, 1, true, kT0 + 70 * kSec));
    b->commit();
    EXPECT_EQ(state_of(0xA1), "Filled 1 " + test::n(kQty));
    EXPECT_EQ(state_of(0xB1), "Canceled 1 0");
    EXPECT_EQ(state_of(0xC1), "Live 0 0") << "the venue still lists it";
    EXPECT_EQ(state_of(0xD1), "Filled 1 " + test::n(kQty)) << "filled through the replay";
    EXPECT_EQ(state_of(0xE1), "Live 0 0") << "another venue's listing decides that one";
  }
}

TEST_F(UnfinishedOrders, OrdersOfACleanlyEndedSessionAreLeftAlone) {
  {
    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(1);
    row.started_ns = kT0;
    ASSERT_TRUE(b->begin_session(row).ok());
    trade(*b, 1, {"BTCUSDT"});
    b->begin();
    b->upsert_order(live_order(1, 1, 0xB1, "VB"));
    b->commit();
    SessionEnd end;
    end.session_id = 1;
    end.stopped_ns = kT0 + 30 * kSec;
    ASSERT_TRUE(b->end_session(end).ok());
  }
  std::unique_ptr<Backend> b = start_second_session();
  b->begin();
  b->note_listed_order(listing_end(4, 2, 0, 0, true, kT0 + 70 * kSec));
  b->commit();
  EXPECT_EQ(state_of(0xB1), "Live 0 0");
}

// A start that trades fewer instruments lists and replays only those: the orders of the
// others stay open, named at each start, until a start that trades them settles them.
TEST_F(UnfinishedOrders, OnlyTheInstrumentsTheListingAskedForAreSettled) {
  auto order_on = [](uint64_t seq, uint64_t session, uint64_t id, const char* void_id,
                     uint32_t instrument) {
    OrderRecord r = live_order(seq, session, id, void_id);
    r.slot.instrument = instrument;
    return r;
  };
  {
    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(1);
    row.started_ns = kT0;
    row.venues = {"binance"};
    ASSERT_TRUE(b->begin_session(row).ok());
    trade(*b, 1, {"BTCUSDT", "ETHUSDT"});
    b->begin();
    b->upsert_order(order_on(1, 1, 0xB1, "VB", 0));
    b->upsert_order(order_on(2, 1, 0xE1, "VE", 1));  // still live at the venue
    b->upsert_order(order_on(3, 1, 0xE2, "VF", 1));  // filled while nothing ran
    b->commit();
  }  // crashed
  (void)test::drain_log();

  // Two starts that trade BTCUSDT alone: ETHUSDT's orders are named by each, closed by none.
  for (uint64_t session = 2; session <= 3; ++session) {
    SCOPED_TRACE(session);
    std::unique_ptr<Backend> b = test::open_backend(path);
    SessionRow row = test::session_row(session);
    row.started_ns = kT0 + static_cast<int64_t>(session) * 60 * kSec;
    row.venues = {"binance"};
    ASSERT_TRUE(b->begin_session(row).ok());
    trade(*b, session, {"BTCUSDT"});
    b->begin();
    b->note_listed_order(listing_end(1, session, 0, 0, true, row.started_ns + 10 * kSec));
    b->note_listed_order(listing_end(2, session, 0, 0, true, row.started_ns + 20 * kSec));
    b->commit();
    EXPECT_EQ(state_of(0xB1), "Canceled 1 0");
    EXPECT_EQ(state_of(0xE1), "Live 0 0");
    EXPECT_EQ(state_of(0xE2), "Live 0 0");
    const std::string log = test::drain_log();
    const std::string named =
        "store: 2 order(s) unfinished sessions left open on binance stay open";
    std::size_t count = 0;
    for (std::size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << "once per start: " << log;
    for (const auto& [id, void_id] : {std::pair{0xE1, "VE"}, std::pair{0xE2, "VF"}}) {
      EXPECT_NE(log.find("left open on binance: ETHUSDT " + cl_text(id) + " venue order " + void_id),
                std::string::npos)
          << log;
    }
  }

  // A start that trades ETHUSDT replays its fill and lists the live one.
  std::unique_ptr<Backend> b = test::open_backend(path);
  SessionRow row = test::session_row(4);
  row.started_ns = kT0 + 300 * kSec;
  row.venues = {"binance"};
  ASSERT_TRUE(b->begin_session(row).ok());
  trade(*b, 4, {"ETHUSDT"});
  b->begin();
  FillRecord fill = fill_of(1, 4, 0, "VF", "x9", kQty);
  b->insert_fill(fill);
  b->note_listed_order(listed_row(2, 4, 0, 0xE1, "VE"));
  b->note_listed_order(listing_end(3, 4, 0, 1, true, kT0 + 310 * kSec));
  b->commit();
  EXPECT_EQ(state_of(0xE1), "Live 0 0") << "the venue lists it";
  EXPECT_EQ(state_of(0xE2), "Filled 1 " + test::n(kQty));
  const std::string last = test::drain_log();
  EXPECT_EQ(last.find("stay open"), std::string::npos) << last;
}

}  // namespace
}  // namespace quovix::store
