// The fill replay against a loopback HTTP server: the page requests of a run (one stream
// per instrument, the window's dates, the cursor of a full page from CB-AFTER or the last
// trade id), the fills it books and how (side, liquidity, fee, time, the client order the
// user channel's table, the venue-order-id index or a look-up names), the ids seeded as
// booked, look-ups that fail or are never sent, failed pages with the error policy, and a
// fill the engine's ring refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/cbx_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_orders.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;
using ::quovix::test::RigEvent;

// 2024-01-01T00:00:00.123Z.
constexpr int64_t kCrpStart = 1'704'067'200'123;
// Ten minutes after the start: a run from it covers one window without an end.
constexpr int64_t kCrpWallMs = kCrpStart + 600'000;
// The venue's second clock in the rig. It stands still during these tests, so the passing of real
// time does not count on it.
constexpr int64_t kCrpMonoNs = 7'000'000'000'000;
constexpr const char* kCrpSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// The text is built with its length from the array, since the array has no room set aside for a
// closing zero.
std::string crp_client_oid(uint64_t client_order_id) {
  std::array<char, kClientOidChars> text{};
  write_client_oid(client_order_id, text);
  return std::string(text.data(), text.size());
}

// One row of a /fills page, kept as text so that a test can send a value the venue would not. The
// defaults make a good buy of 0.1 at 65000.5 with a fee of 0.25, one minute after midnight.
struct CrpFill {
  int64_t trade_id = 0;
  std::string order_id;
  std::string product = "BTC-USD";
  std::string side = "buy";
  std::string liquidity = "T";
  std::string price = "65000.5";
  std::string size = "0.1";
  std::string fee = "0.25";
  std::string created_at = "2024-01-01T00:01:00Z";
};

CrpFill crp_fill(int64_t trade_id, std::string order_id = {}) {
  CrpFill f;
  f.trade_id = trade_id;
  f.order_id = std::move(order_id);
  return f;
}

// Values go into the JSON as they are, without escaping, so they must not contain quotes. The
// trade id is written as a number and the rest of CrpFill as strings; members such as user_id are
// padding that no test varies.
std::string crp_page(const std::vector<CrpFill>& fills) {
  std::string body = "[";
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const CrpFill& f = fills[i];
    if (i != 0) body += ',';
    body += R"({"created_at":")" + f.created_at + R"(","trade_id":)" + std::to_string(f.trade_id) +
            R"(,"product_id":")" + f.product + R"(","order_id":")" + f.order_id +
            R"(","user_id":"u","profile_id":"p",)" + R"("liquidity":")" + f.liquidity +
            R"(","price":")" + f.price + R"(","size":")" + f.size + R"(","fee":")" + f.fee +
            R"(","side":")" + f.side + R"(","settled":true,"usd_volume":"1"})";
  }
  return body + "]";
}

// fills with trade ids first, first - 1, ... (newest first, as the venue sends them).
std::vector<CrpFill> crp_run(int64_t first, int count, const char* product = "BTC-USD") {
  std::vector<CrpFill> out;
  // crp_run(1100, 100) ends at 1100 - 99 = 1001, which is the id that serves as cursor when
  // CB-AFTER gives none.
  for (int i = 0; i < count; ++i) {
    CrpFill f = crp_fill(first - i);
    f.product = product;
    out.push_back(f);
  }
  return out;
}

// A null cursor leaves the CB-AFTER header out, while an empty string sends it without a value.
// The paging test depends on that difference.
FakeReply crp_reply(std::string body, int status = 200, const char* after = nullptr) {
  FakeReply r = coinbase_fake_reply(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  if (after != nullptr) r.headers.emplace_back("CB-AFTER", after);
  return r;
}

// Keeps the question mark, and is empty for a target without a query.
std::string crp_query(const FakeRequest& q) {
  const std::size_t at = q.target.find('?');
  return at == std::string::npos ? std::string() : q.target.substr(at);
}

// Reads a text field out of the raw event: the characters start at the offset and the byte
// kFillTextBytes further on holds their number.
std::string crp_text(const RigEvent& e, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(&e.bytes[at]), e.bytes[at + kFillTextBytes]);
}

// A venue that may trade with BTC-USD (0) and ETH-USD (1) subscribed and SOL-USD (2) not,
// connected to the loopback server on a venue clock of kCrpWallMs, its replay armed, its
// one-second tick held off.
struct CrpRig {
  // The order counts: instruments and clocks before attach, the subscription and the /time reply
  // before connect, and the replay armed once the clock has been measured. What this leaves in the
  // ring and the log is thrown away, so a test sees just its own events.
  explicit CrpRig(int64_t wall = kCrpWallMs) : wall_ms(wall) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    rings.add("SOL-USD");
    CoinbaseVenueConfig c = cbx_trading_config("x", kCrpSecret, server.url());
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    // Both clocks read the rig's members through this, so the rig must stay where it was built;
    // that is why it cannot be copied.
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono; });
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    char time_body[64];
    // The venue reports the rig's own wall time, which makes the offset 0: 1704067800123 ms
    // becomes epoch 1704067800.123, with the zeros kept in the three decimals.
    std::snprintf(time_body, sizeof time_body, R"({"iso":"","epoch":%lld.%03lld})",
                  static_cast<long long>(wall / 1000), static_cast<long long>(wall % 1000));
    server.on("GET", "/time", crp_reply(time_body));
    venue->connect(reactor);
    // The replay runs on the rig's clocks; the reactor's tick would check it on the real one.
    ::quovix::test::hold_venue_tick(reactor, *venue);
    (void)pump([&] { return !venue->time_in_flight(); });
    venue->start_fills_replay();
    (void)rigs_events();
    (void)drain_log();
  }
  // The venue goes first, while the members its clocks read and the reactor it was connected to
  // still exist.
  ~CrpRig() {
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  CrpRig(const CrpRig&) = delete;
  CrpRig& operator=(const CrpRig&) = delete;

  ReplayScheduler<FillRow>& replay() { return venue->fills_replay(); }
  std::vector<RigEvent> rigs_events() { return ::quovix::test::rig_drain(*rings.ev_ring); }
  // Polls the reactor until done, taking the fill events off the ring as they come.
  template <class F>
  bool pump(F done, int ms = 10000) {
    return ::quovix::test::eventually(
        [&] {
          collect();
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(ms));
  }
  // Says just that the run has ended; whether it read everything is told by run_complete().
  bool run_over() {
    return pump([&] { return !replay().running(); });
  }
  void collect() {
    if (!collecting) return;
    for (RigEvent& e : rigs_events()) {
      // Events of other types are taken off the ring and dropped.
      if (e.type() == static_cast<uint8_t>(EventType::Fill)) fills.push_back(std::move(e));
    }
  }
  // Matches by the beginning of the target, so a path with its query, such as
  // "/fills?product_id=BTC-USD", picks out one instrument's stream.
  std::vector<FakeRequest> requests_to(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& q : server.requests()) {
      if (q.target.compare(0, path.size(), path) == 0) out.push_back(q);
    }
    return out;
  }
  // In the order in which the fills were booked.
  std::vector<std::string> trade_ids() const {
    std::vector<std::string> out;
    for (const RigEvent& e : fills) out.push_back(crp_text(e, offsetof(FillEvent, execution_id)));
    return out;
  }
  // The pointer leads into the list and does not outlast a later collect that adds to it. Null
  // means that the trade was not booked.
  const RigEvent* fill(std::string_view trade_id) const {
    for (const RigEvent& e : fills) {
      if (crp_text(e, offsetof(FillEvent, execution_id)) == trade_id) return &e;
    }
    return nullptr;
  }

  int64_t wall_ms;
  int64_t mono = kCrpMonoNs;
  FakeHttpServer server;
  net::Reactor reactor{net::ReactorBackend::epoll};
  ::quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::vector<RigEvent> fills;
  bool collecting = true;  // false: the ring keeps what it holds
};

// Two streams of two pages each, with most of the first pages booked beforehand. Full pages have
// 100 rows; 99 rows or none end a stream.
TEST(CbxReplay, EachStreamPagesByCursorAndEveryMissedFillIsBookedOnce) {
  CrpRig t;
  CoinbaseExchangeVenue& v = *t.venue;
  // The reply is chosen by what the query says and not by the number of the request, because the
  // two streams may take turns in either order.
  t.server.on_request("GET", "/fills", [](const FakeRequest& q) {
    const bool btc = q.target.find("product_id=BTC-USD") != std::string::npos;
    const bool next = q.target.find("&after=") != std::string::npos;
    // BTC: a full page whose CB-AFTER is empty (the last trade id is the cursor), then 99
    // rows, which end it. ETH: a full page with its CB-AFTER, then nothing.
    if (btc)
      return next ? crp_reply(crp_page(crp_run(1000, 99)))
                  : crp_reply(crp_page(crp_run(1100, 100)), 200, "");
    // The cursor is not a trade id here, which shows that the header's text is sent back as it
    // came.
    return next ? crp_reply("[]")
                : crp_reply(crp_page(crp_run(2100, 100, "ETH-USD")), 200, "eth-7");
  });
  // Booked already except 1100, 1050 and 2001.
  std::vector<std::string> booked;
  // Leaves out 1050 in the middle of the page: one booked neighbour must not make the venue skip
  // the rows around it.
  for (int id = 1001; id <= 1099; ++id) {
    if (id != 1050) booked.push_back(std::to_string(id));
  }
  for (int id = 2002; id <= 2100; ++id) booked.push_back(std::to_string(id));
  // Before the run, because a fill is compared with the booked ids when its page is read.
  v.seed_replay(kCrpStart, booked);

  ASSERT_TRUE(v.replay_fills(kCrpStart));
  ASSERT_TRUE(t.run_over());
  EXPECT_TRUE(t.replay().run_complete());

  std::vector<std::string> queries;
  for (const FakeRequest& q : t.requests_to("/fills")) queries.push_back(crp_query(q));
  // Sorted, since the order between the two streams is not fixed.
  std::sort(queries.begin(), queries.end());
  const std::string from = "&start_date=2024-01-01T00:00:00.123Z";
  // The start is ten minutes before the venue clock, so one window without an end date covers it.
  // The first BTC-USD page ends at trade 1001, which becomes the cursor.
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "?product_id=BTC-USD" + from + "&after=1001&limit=100",
                         "?product_id=BTC-USD" + from + "&limit=100",
                         "?product_id=ETH-USD" + from + "&after=eth-7&limit=100",
                         "?product_id=ETH-USD" + from + "&limit=100",
                     }));
  for (const FakeRequest& q : t.requests_to("/fills")) {
    EXPECT_NE(q.head.find("CB-ACCESS-SIGN: "), std::string::npos) << q.head;
  }

  // Every fill not booked, once: 1100, 1050, 1000..902 and 2001.
  std::vector<std::string> got = t.trade_ids();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"1100", "1050", "2001"};
  // The second page is 1000 down to 902, 99 fills. With 1100, 1050 and 2001 that makes 102, which
  // is also the venue's own count.
  for (int id = 902; id <= 1000; ++id) want.push_back(std::to_string(id));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A set drops repeats, so equal sizes mean that no trade was booked twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  EXPECT_EQ(v.replayed_fills(), want.size());
  EXPECT_EQ(v.replay_failures(), 0u);
  // Fills the user channel missed have changed the balances, so the venue wants to read them
  // again.
  EXPECT_TRUE(v.balances_wanted());
  ASSERT_NE(t.fill("2001"), nullptr);
  EXPECT_EQ(t.fill("2001")->instrument(), 1u);
  EXPECT_EQ(t.fill("1100")->instrument(), 0u);
}

TEST(CbxReplay, AStartADayBackGetsAnEndAtLeastAMinuteBeforeTheVenueClock) {
  // Two days after the start: the first window is a day long.
  CrpRig t(kCrpStart + 2 * 86'400'000);
  t.server.on("GET", "/fills", crp_reply("[]"));
  ASSERT_TRUE(t.venue->replay_fills(kCrpStart));
  ASSERT_TRUE(t.run_over());
  std::vector<std::string> queries;
  // One stream alone: its windows follow each other, so the list can be compared without sorting.
  for (const FakeRequest& q : t.requests_to("/fills?product_id=BTC-USD")) {
    queries.push_back(crp_query(q));
  }
  // A day at most; the next window ends a minute before the venue clock; the last has none.
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "?product_id=BTC-USD&start_date=2024-01-01T00:00:00.123Z"
                         "&end_date=2024-01-02T00:00:00.122Z&limit=100",
                         "?product_id=BTC-USD&start_date=2024-01-02T00:00:00.123Z"
                         "&end_date=2024-01-02T23:59:00.123Z&limit=100",
                         "?product_id=BTC-USD&start_date=2024-01-02T23:59:00.124Z&limit=100",
                     }));
}

// Nine rows in one page, each with its own oddity, and seven fills expected. An odd value mostly
// falls back to a default instead of costing the fill, while a row of an instrument outside the
// stream is left out.
TEST(CbxReplay, RowsAreBookedAsTheVenueSendsThem) {
  CrpRig t;
  CoinbaseExchangeVenue& v = *t.venue;
  // These fill the index by venue order id. Order 1 is found there; order 3 is given 33 so that a
  // wrong source for it would show.
  v.remember_venue_order_id(cbx_uuid(1), 11);
  v.remember_venue_order_id(cbx_uuid(3), 33);
  UserDecoder* decoder = v.user_decoder();
  ASSERT_NE(decoder, nullptr) << "attach builds the user decoder";
  // The channel's table decides before the index: order 3 is someone else's there.
  ASSERT_TRUE(decoder->remember(cbx_uuid(2), 22, 0, 0, 0, 0));
  // Remembered with client order 0. The 33 of the index must not be used for it: the fill is
  // expected with 0, and the order is looked up.
  ASSERT_TRUE(decoder->remember(cbx_uuid(3), 0, 0, 0, 0, 0));

  std::vector<CrpFill> rows;
  // Starts from the good default row and lets the case change it, so each entry shows only what is
  // odd about it.
  auto add = [&rows](int64_t id, std::string order, void (*edit)(CrpFill&)) {
    CrpFill f = crp_fill(id, std::move(order));
    edit(f);
    rows.push_back(f);
  };
  // Maker and sell, with a time in microseconds. The fee of 0.001 becomes 100,000, and the .123456
  // is kept to the millisecond, as .123.
  add(101, cbx_uuid(1), [](CrpFill& f) {
    f.side = "sell";
    f.liquidity = "M";
    f.fee = "0.001";
    f.created_at = "2024-01-01T00:01:00.123456Z";
  });
  // Sides and liquidity are compared exactly as written, so neither of these counts as a match; an
  // empty fee is booked as 0.
  add(102, cbx_uuid(2), [](CrpFill& f) {
    f.side = "SELL";  // not the venue's spelling: a buy
    f.liquidity = "m";
    f.fee = "";
  });
  add(103, cbx_uuid(3), [](CrpFill& f) { f.liquidity = ""; });
  // The product is still recognised in lower case, and the order's text is booked although it is
  // no UUID.
  add(104, "not-a-uuid", [](CrpFill& f) { f.product = "btc-usd"; });
  // A time that cannot be read is booked as 0, and the fill is kept.
  add(105, "", [](CrpFill& f) { f.created_at = "garbage"; });
  add(106, cbx_uuid(1), [](CrpFill& f) { f.product = "SOL-USD"; });  // not the venue's
  add(107, cbx_uuid(1), [](CrpFill& f) { f.product = "ETH-USD"; });  // another stream's
  add(108, cbx_uuid(4), [](CrpFill&) {});                            // looked up: ours
  add(109, cbx_uuid(5), [](CrpFill&) {});                            // looked up: not ours
  t.server.on_request("GET", "/fills", [&rows](const FakeRequest& q) {
    return crp_reply(q.target.find("BTC-USD") != std::string::npos ? crp_page(rows) : "[]");
  });
  // The reply repeats the id it was asked for and carries a client id in this system's form, from
  // which 44 is read back.
  t.server.on("GET", "/orders/" + cbx_uuid(4),
              crp_reply(R"({"id":")" + cbx_uuid(4) + R"(","client_oid":")" + crp_client_oid(44) +
                        R"(","product_id":"BTC-USD","side":"buy","status":"done"})"));
  t.server.on("GET", "/orders/" + cbx_uuid(5),
              crp_reply(R"({"id":")" + cbx_uuid(5) +
                        R"(","client_oid":"someone-else","product_id":"BTC-USD"})"));
  // No client_oid at all: the fill goes out with client order 0.
  t.server.on("GET", "/orders/" + cbx_uuid(3),
              crp_reply(R"({"id":")" + cbx_uuid(3) + R"(","product_id":"BTC-USD"})"));

  ASSERT_TRUE(v.replay_fills(kCrpStart));
  ASSERT_TRUE(t.run_over());

  // What the event must hold for each booked row. sell is 1 for a sell; liquidity is 1 for "M" and
  // 2 for the rest, the empty and lower-case texts included.
  struct Want {
    const char* trade;
    uint64_t client;
    std::string order;
    uint8_t sell;
    uint8_t liquidity;
    int64_t fee;
    int64_t venue_ns;
  } const want[] = {
      {"101", 11, cbx_uuid(1), 1, 1, 100'000, 1'704'067'260'123'000'000},
      {"102", 22, cbx_uuid(2), 0, 2, 0, 1'704'067'260'000'000'000},
      {"103", 0, cbx_uuid(3), 0, 2, 25'000'000, 1'704'067'260'000'000'000},
      {"104", 0, "not-a-uuid", 0, 2, 25'000'000, 1'704'067'260'000'000'000},
      {"105", 0, "", 0, 2, 25'000'000, 0},
      {"108", 44, cbx_uuid(4), 0, 2, 25'000'000, 1'704'067'260'000'000'000},
      {"109", 0, cbx_uuid(5), 0, 2, 25'000'000, 1'704'067'260'000'000'000},
  };
  // 106 and 107 are the two rows that must be absent.
  EXPECT_EQ(t.fills.size(), std::size(want));
  for (const Want& w : want) {
    const RigEvent* e = t.fill(w.trade);
    ASSERT_NE(e, nullptr) << w.trade;
    EXPECT_EQ(e->instrument(), 0u) << w.trade;
    EXPECT_EQ(e->at<uint64_t>(offsetof(FillEvent, client_order_id)), w.client) << w.trade;
    EXPECT_EQ(crp_text(*e, offsetof(FillEvent, venue_order_id)), w.order) << w.trade;
    EXPECT_EQ(e->bytes[offsetof(FillEvent, side)], w.sell) << w.trade;
    EXPECT_EQ(e->bytes[offsetof(FillEvent, liquidity)], w.liquidity) << w.trade;
    // 65000.5 x 100,000,000; the size of 0.1 becomes 10,000,000 in the same way.
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, price)), 6'500'050'000'000) << w.trade;
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, qty)), 10'000'000) << w.trade;
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, fee)), w.fee) << w.trade;
    EXPECT_EQ(e->at<int64_t>(32), w.venue_ns) << w.trade;
    // Marks the fill as coming from the replay and not from the user channel.
    EXPECT_EQ(e->bytes[offsetof(FillEvent, fill_flags)] & kFillReplayed, kFillReplayed) << w.trade;
  }
  // The look-ups: the orders neither table names, never a text that is no UUID.
  std::vector<std::string> looked;
  for (const FakeRequest& q : t.requests_to("/orders/")) looked.push_back(q.target);
  // The order in which the look-ups go out is not part of what is tested.
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"/orders/" + cbx_uuid(3), "/orders/" + cbx_uuid(4),
                                              "/orders/" + cbx_uuid(5)}));
  // Found ours: the index names it from now on.
  EXPECT_EQ(v.venue_order_ids().find(cbx_uuid(4)), 44u);
  EXPECT_EQ(v.venue_order_ids().find(cbx_uuid(5)), 0u);
  EXPECT_EQ(drain_log().find("failed"), std::string::npos);
}

// The look-up fails when the reply is refused, cannot be parsed or is about another order. In that
// last case the client id would read as 77, so taking it without comparing the id would book the
// fill to the wrong order.
TEST(CbxReplay, ALookUpThatDoesNotAnswerForItsOrderFails) {
  struct Case {
    const char* what;
    FakeReply reply;
    const char* log;
  };
  const std::string id = cbx_uuid(7);
  const Case cases[] = {
      {"another order",
       crp_reply(R"({"id":")" + cbx_uuid(8) + R"(","client_oid":")" + crp_client_oid(77) + R"("})"),
       "status=200 ; its fill names no order yet"},
      {"not found", crp_reply(R"({"message":"NotFound"})", 404),
       "status=404 NotFound; its fill names no order yet"},
      {"no JSON", crp_reply("<html>", 200), "status=200 ; its fill names no order yet"},
  };
  for (const Case& c : cases) {
    CrpRig t;
    t.server.on_request("GET", "/fills", [&id](const FakeRequest& q) {
      return crp_reply(q.target.find("BTC-USD") != std::string::npos ? crp_page({crp_fill(301, id)})
                                                                     : "[]");
    });
    t.server.on("GET", "/orders/" + id, c.reply);
    // Taken after the rig's start-up, so that only an error of the look-up ends the wait below.
    const uint64_t errors = t.venue->rest_errors();
    ASSERT_TRUE(t.venue->replay_fills(kCrpStart)) << c.what;
    ASSERT_TRUE(t.pump([&] { return !t.requests_to("/orders/").empty(); })) << c.what;
    ASSERT_TRUE(t.pump([&] { return t.venue->rest_errors() > errors; })) << c.what;
    const std::string log = drain_log();
    EXPECT_NE(log.find("x: GET /orders/" + id + " failed: " + c.log), std::string::npos)
        << c.what << "\n"
        << log;
    // Whatever the scheduler makes of it, the order is not taken for one of this system's.
    EXPECT_EQ(t.venue->venue_order_ids().find(id), 0u) << c.what;
    // The list may be empty at this point; the check is that no fill already booked carries a
    // client order.
    for (const RigEvent& e : t.fills) {
      EXPECT_EQ(e.at<uint64_t>(offsetof(FillEvent, client_order_id)), 0u) << c.what;
    }
  }
}

// A page counts as a whole. In two cases a good row 401 stands before the bad one and must not be
// booked either, and the next run has to bring it.
TEST(CbxReplay, AFailedPageBooksNothingAndIsAskedAgain) {
  struct Case {
    const char* what;
    FakeReply reply;
    const char* error;
  };
  CrpFill bad_fee = crp_fill(402);
  // Not a number, unlike the empty fee that the previous tests book as 0.
  bad_fee.fee = "abc";
  const Case cases[] = {
      {"refused", crp_reply(R"({"message":"Invalid end_date"})", 400),
       "status=400 err=none Invalid end_date"},
      {"refused without a message", crp_reply("", 500), "status=500 err=none "},
      {"no JSON", crp_reply("[{"), "fills: invalid JSON"},
      {"an object", crp_reply(R"({"message":"oops"})"), "fills: oops"},
      {"a string trade id behind a good row",
       crp_reply(R"([{"trade_id":401,"price":"1","size":"1"},{"trade_id":"402","price":"1",)"
                 R"("size":"1"}])"),
       "fills: row without trade_id"},
      {"a bad fee behind a good row", crp_reply(crp_page({crp_fill(401), bad_fee})),
       "fills: bad fee in trade 402"},
  };
  for (const Case& c : cases) {
    CrpRig t;
    // Counts the BTC-USD requests alone: the first gets the case's reply and later ones get a good
    // page. ETH-USD answers with an empty page throughout.
    int served = 0;
    t.server.on_request("GET", "/fills", [&](const FakeRequest& q) {
      if (q.target.find("BTC-USD") == std::string::npos) return crp_reply("[]");
      return served++ == 0 ? c.reply : crp_reply(crp_page({crp_fill(401)}));
    });
    ASSERT_TRUE(t.venue->replay_fills(kCrpStart)) << c.what;
    ASSERT_TRUE(t.pump([&] { return t.venue->replay_failures() == 1; })) << c.what;
    const std::string log = drain_log();
    EXPECT_NE(log.find(std::string("x: GET /fills failed (") + c.error +
                       "); this reconciliation cannot book the fills the user channel missed"),
              std::string::npos)
        << c.what << "\n"
        << log;
    // A page with status 200 that cannot be used counts as an error just as a refused one does.
    EXPECT_EQ(t.venue->rest_errors(), 1u) << c.what;
    // Nothing of the failed page, nor of the run it ended; the next run reads it again.
    ASSERT_TRUE(t.run_over()) << c.what;
    // Over but not complete: this is how a caller learns that fills may still be missing.
    EXPECT_FALSE(t.replay().run_complete()) << c.what;
    EXPECT_TRUE(t.fills.empty()) << c.what;
    // The second run is given 0 and not the start, and still brings the fill of the failed page.
    ASSERT_TRUE(t.venue->replay_fills(0)) << c.what;
    ASSERT_TRUE(t.run_over()) << c.what;
    EXPECT_EQ(t.trade_ids(), std::vector<std::string>{"401"}) << c.what;
  }
}

// A 429 counts twice over, as a failed page and as a rate limit. Both streams get this reply, so
// the counts are checked as at least one.
TEST(CbxReplay, ARateLimitedPageBacksTheVenueOff) {
  CrpRig t;
  t.server.on("GET", "/fills", crp_reply(R"({"message":"Slow down"})", 429));
  ASSERT_TRUE(t.venue->replay_fills(kCrpStart));
  ASSERT_TRUE(t.pump([&] { return t.venue->replay_failures() >= 1; }));
  EXPECT_GE(t.venue->rate_limited(), 1u);
  EXPECT_NE(drain_log().find("x: rate limited (429 Slow down)"), std::string::npos);
}

TEST(CbxReplay, NoRoomToAskIsCountedAndLogged) {
  CrpRig t;
  t.server.on("GET", "/fills", crp_reply("[]"));
  // With no places in the queue the channel turns each request away before it is sent.
  t.venue->rest_channel()->set_max_queue(0);
  (void)t.venue->replay_fills(kCrpStart);
  // The result of the call is left aside; the count, the log line and the absence of a request on
  // the server are what is checked.
  EXPECT_GE(t.venue->replay_failures(), 1u);
  EXPECT_NE(drain_log().find("x: no room to ask for the account's fills"), std::string::npos);
  EXPECT_TRUE(t.requests_to("/fills").empty());
}

// A fill counts as booked when the ring has taken it. If the trade id were marked before that, the
// second run would pass over the fill and it would be lost.
TEST(CbxReplay, AFillTheRingRefusesIsReadAgain) {
  CrpRig t;
  t.server.on_request("GET", "/fills", [](const FakeRequest& q) {
    return crp_reply(q.target.find("BTC-USD") != std::string::npos ? crp_page({crp_fill(501)})
                                                                   : "[]");
  });
  // Fill the event ring until it refuses a 256-byte event.
  alignas(8) uint8_t e[256] = {};
  // The first two bytes hold the size, low byte first: 0 + 1 x 256.
  e[0] = 0;
  e[1] = 1;  // 256 bytes
  e[4] = 12;
  // Pushes until the ring says no, so that no place of this size is left for the fill.
  while (t.rings.ev_w.push(e)) {
  }
  // pump() would otherwise empty the ring on its first round and make room.
  t.collecting = false;
  ASSERT_TRUE(t.venue->replay_fills(kCrpStart));
  // Reading the log also empties it, so each piece is searched as it is taken.
  ASSERT_TRUE(t.pump(
      [&] { return drain_log().find("replayed fill 501 not published") != std::string::npos; },
      5000));
  EXPECT_EQ(t.venue->replayed_fills(), 0u);
  ASSERT_TRUE(t.run_over());
  EXPECT_TRUE(t.fills.empty());
  // Room again: the next run books it.
  (void)t.rigs_events();
  t.collecting = true;
  ASSERT_TRUE(t.venue->replay_fills(0));
  ASSERT_TRUE(t.run_over());
  EXPECT_EQ(t.trade_ids(), std::vector<std::string>{"501"});
  // One and not two: the refused attempt was not counted.
  EXPECT_EQ(t.venue->replayed_fills(), 1u);
}

}  // namespace
}  // namespace quovix::venues::coinbase
