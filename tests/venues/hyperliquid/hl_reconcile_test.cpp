// Reconcile rounds and the fill replay over captured /info queries: the four queries of a
// round over two dexes with their bodies, the open orders and positions as the round's
// rows (and the shadows the round keeps, teaches or drops), the balances, the replies that
// fail a round or come after it; the userFillsByTime pages (their bodies, a full page and
// the next start, each fill booked once, the fill event's fields, a fill the ring refused
// read again, the pages that book nothing) and the round that waits for the fills.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hl_trading_rig.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "venues/hyperliquid/hl_account_side.hpp"

namespace quovix::venues::hyperliquid::test {
namespace hl_reconcile_test {

using ::quovix::test::count_of;
using ::quovix::test::expect_order_row;
using ::quovix::test::RigOrderRow;

constexpr std::string_view kRcInfo = "/info";
constexpr std::string_view kRcJsonHeader = "Content-Type: application/json\r\n";
constexpr int64_t kRcDayMs = 86'400'000;
constexpr std::string_view kRcHtml502 = "<html><body><h1>502 Bad Gateway</h1></body></html>";

// The cloid this system writes for a client order id: 0x7176, 12 zero digits, the id in
// 16 hex digits.
std::string rc_cloid(uint64_t id) {
  // Sixteen digits and the terminating NUL. With the 16 digits of the fixed prefix this gives a
  // 32-digit cloid, so rc_cloid(0x2a) ends in 000000000000002a.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
  return std::string("0x7176000000000000") + hex;
}

// Reads a text field of a raw event whose length sits in a separate byte at len_at. Nothing checks
// bounds here, so the offsets must match the event's layout: the callers use text at 72 with its
// length at 112, and text at 113 with its length at 153.
std::string rc_text(const HlEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + at), e.bytes[len_at]);
}

// Builds a JSON array from objects that are already JSON. An empty list gives "[]", which is still
// a valid reply.
std::string rc_join(const std::vector<std::string>& rows) {
  std::string body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) body += ',';
    body += rows[i];
  }
  return body + "]";
}

// Leaves the venue in the state a round needs. Tests that call make() again get a new venue, so
// they must call ready() again before asking for anything.
class HlAccountRig : public HlTradingRig {
 protected:
  void SetUp() override {
    HlTradingRig::SetUp();
    ready();
  }

  // What connect would have done for the reconcile: connected, the driver on, USDC the
  // venue's asset. The replay stays disarmed unless a test arms it.
  void ready() {
    // The quote is stored as four bytes with no terminator, so quote_len has to be set with it.
    // The balance tests depend on this: USDC gives a row because it is a quote here, while HYPE
    // does not.
    for (uint32_t i = 0; i < table->count; ++i) {
      Instrument& in = table->instruments[i];
      std::memcpy(in.quote, "USDC", 4);
      in.quote_len = 4;
    }
    venue->reconcile_driver().attach("hl", 0, &writer, table.get());
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const HlRest& r : rest) out.push_back(r.body);
    return out;
  }
  std::size_t unanswered() const {
    std::size_t n = 0;
    for (const HlRest& r : rest) n += r.reply ? 1 : 0;
    return n;
  }

  // Picks the reconcile records (event type 15) out of the rig's events, in the order they were
  // written, so tests can index the result as one block from start to end.
  std::vector<ReconcileRecord> published() {
    std::vector<ReconcileRecord> out;
    for (const HlEvent& e : events()) {
      if (e.type != 15) continue;
      ReconcileRecord r;
      // The event holds raw bytes, so the record is copied out instead of being read through a
      // cast pointer, which could break alignment and aliasing rules.
      std::memcpy(&r, e.bytes.data(), sizeof r);
      out.push_back(r);
    }
    return out;
  }

  HyperliquidVenue::AccountSide& side() { return venue->account_side(); }
};

// The result is compared as a whole string, so key order and spacing matter. An empty dex leaves
// the "dex" key out altogether, which is how the main dex is asked for.
std::string rc_user_body(std::string_view type, std::string_view dex = {}) {
  std::string b = std::string(R"({"type":")") + std::string(type) + R"(","user":")" +
                  std::string(kHlAccount) + "\"";
  if (!dex.empty()) b += std::string(R"(,"dex":")") + std::string(dex) + "\"";
  return b + "}";
}

// ---- open orders and positions ----

using HlReconcile = HlAccountRig;

// Builds one open order. A null orig leaves out "origSz" and an empty cloid leaves out "cloid", so
// a test can show what the parser does without them. The price is fixed at 50000.5, which is
// 5,000,050,000,000 in units of 1e-8.
std::string rc_order(const char* coin, const char* side, const char* sz, const char* orig,
                     uint64_t oid, const std::string& cloid) {
  std::string o = std::string(R"({"coin":")") + coin + R"(","side":")" + side +
                  R"(","limitPx":"50000.5","sz":")" + sz + "\"";
  if (orig != nullptr) o += std::string(R"(,"origSz":")") + orig + "\"";
  o += R"(,"oid":)" + std::to_string(oid) + R"(,"timestamp":1699999999000,"reduceOnly":false)";
  if (!cloid.empty()) o += R"(,"cloid":")" + cloid + "\"";
  return o + "}";
}

// Even an account with no positions carries a marginSummary here, because a reply without one
// fails the round.
constexpr std::string_view kRcNoPositions =
    R"({"marginSummary":{"accountValue":"100.0"},"assetPositions":[],"time":1700000000000})";

// Wraps each entry in the object the venue puts around a position. The entries are the inner
// "position" objects, passed as ready JSON so that a test can leave out a field.
std::string rc_positions(const std::vector<std::string>& entries) {
  std::string b = R"({"marginSummary":{"accountValue":"100.0"},"assetPositions":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) b += ',';
    b += R"({"type":"oneWay","position":)" + entries[i] + "}";
  }
  return b + "]}";
}

TEST_F(HlReconcile, ARoundAsksTheOpenOrdersThenThePositionsOfEachDexInOrder) {
  ASSERT_EQ(venue->dex_list(), (std::vector<std::string>{"", "xyz"}));
  venue->request_reconcile();
  ASSERT_TRUE(venue->reconcile_driver().in_flight());
  // Open orders of both dexes come first, then positions of both. Tests that feed replies by
  // position rely on this order: replies 0 and 1 are order lists, 2 and 3 are account states.
  const std::vector<std::string> want = {
      rc_user_body("frontendOpenOrders"), rc_user_body("frontendOpenOrders", "xyz"),
      rc_user_body("clearinghouseState"), rc_user_body("clearinghouseState", "xyz")};
  const std::string_view replies[] = {"[]", "[]", kRcNoPositions, kRcNoPositions};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // One query at a time, each sent from the previous one's reply.
    ASSERT_EQ(rest.size(), i + 1);
    EXPECT_EQ(rest[i].method, "POST");
    EXPECT_EQ(rest[i].target, kRcInfo);
    EXPECT_EQ(rest[i].headers, kRcJsonHeader);
    EXPECT_EQ(rest[i].body, want[i]);
    // The rows are held back until the fourth reply is in, so a round that fails part of the way
    // leaves no partial block behind.
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(venue->reconcile_driver().in_flight());
    ASSERT_TRUE(answer(kRcInfo, 200, replies[i]));
  }
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);
  // An account without positions still reports a flat one for each subscribed coin.
  const std::vector<ReconcileRecord> block = published();
  // Start, one position for each of the two subscribed coins, end. Both order lists were empty, so
  // no order rows stand between.
  ASSERT_EQ(block.size(), 4u);
  EXPECT_EQ(block[0].kind, kReconcileStart);
  EXPECT_EQ(block[3].kind, kReconcileEnd);
  const uint32_t order[] = {kHlBtc, kHlNvda};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(block[1 + i].kind, kReconcilePosition);
    EXPECT_EQ(block[1 + i].header.instrument, order[i]);
    EXPECT_EQ(block[1 + i].position, 0);
    EXPECT_EQ(block[1 + i].entry_price, 0);
  }
  // The completed round is followed by a balance round.
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[4].body, rc_user_body("spotClearinghouseState"));
}

// "sz" is what is left of an order and "origSz" what was sent, so the filled amount is derived
// from the two. The shadow is put in first because the round should match it by the id inside the
// cloid.
TEST_F(HlReconcile, OpenOrdersBecomeTheRoundsOrderRows) {
  (void)venue->shadows().put(OrderShadow{.key = 0x2a, .instrument = kHlBtc});
  // Five orders go in and four come out. ETH has no session and gives no row, and the cloid
  // "0xnot-ours" does not decode, so that order is reported with client id 0.
  const std::string main_dex = rc_join({
      rc_order("BTC", "B", "0.5", "2", 101, rc_cloid(0x2a)),      // partly filled, ours
      rc_order("BTC", "A", "0.25", "0.25", 102, ""),              // another client's, untouched
      rc_order("ETH", "B", "1", "1", 103, rc_cloid(0x2b)),        // a coin of no session
      rc_order("BTC", "B", "0.1", nullptr, 104, rc_cloid(0x2c)),  // no origSz: the size
      rc_order("BTC", "A", "3", "1", 105, "0xnot-ours"),          // more left than sent
  });
  const std::string xyz = rc_join({rc_order("xyz:NVDA", "A", "1.5", "1.5", 106, rc_cloid(7))});
  venue->request_reconcile();
  ASSERT_TRUE(answer(kRcInfo, 200, main_dex));
  ASSERT_TRUE(answer(kRcInfo, 200, xyz));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  const std::vector<ReconcileRecord> block = published();
  ASSERT_EQ(block.size(), 9u);  // begin, 5 orders, 2 positions, end
  constexpr int64_t kPx = 5'000'050'000'000;
  // For order 101 the quantity is 2 and the filled part 2 - 0.5 = 1.5, and the fifth column is 2
  // instead of the 1 of untouched orders. Order 105 has 3 left of 1 sent; the filled part stays 0
  // and does not become -2. Order 104 has no origSz, so its size 0.1 serves as the quantity.
  const RigOrderRow want[] = {
      {kHlBtc, "101", 0x2a, 0, 2, kPx, 2 * kHlE8, 3 * kHlE8 / 2},
      {kHlBtc, "102", 0, 1, 1, kPx, kHlE8 / 4, 0},
      {kHlBtc, "104", 0x2c, 0, 1, kPx, kHlE8 / 10, 0},
      {kHlBtc, "105", 0, 1, 1, kPx, kHlE8, 0},
      {kHlNvda, "106", 7, 1, 1, kPx, 3 * kHlE8 / 2, 0},
  };
  for (std::size_t i = 0; i < 5; ++i) expect_order_row(block[1 + i], want[i]);
  // The shadow of an order the venue lists learns its oid.
  ASSERT_TRUE(has_shadow(0x2a));
  // The shadow was stored without a venue id. The round found it through the cloid and wrote in
  // the oid of the listed order.
  EXPECT_EQ(venue->shadows().find(0x2a)->venue_order_id, 101u);
}

// A case changes only the main dex's reply; the xyz reply stays the same, so the NVDA row also
// shows that the two dexes do not disturb each other.
TEST_F(HlReconcile, PositionsGiveOneRowPerSubscribedCoinOfTheirDex) {
  struct Case {
    const char* what;
    std::string main_dex;
    int64_t btc, btc_entry;
  };
  // Sizes are signed, so a short of 0.5 becomes -50,000,000 in units of 1e-8, and a missing
  // entryPx becomes 0. In the third case the winning entry is spelled "btc", so the coin is
  // matched without regard to letter case.
  const Case cases[] = {
      {"a short with its entry",
       rc_positions({R"({"coin":"BTC","szi":"-0.5","entryPx":"50000.5"})"}), -kHlE8 / 2,
       5'000'050'000'000},
      {"no entryPx", rc_positions({R"({"coin":"BTC","szi":"0.25"})"}), kHlE8 / 4, 0},
      {"the last entry of a coin wins; other coins ignored",
       rc_positions({R"({"coin":"BTC","szi":"1","entryPx":"1"})",
                     R"({"coin":"ETH","szi":"9","entryPx":"2"})",
                     R"({"coin":"btc","szi":"2","entryPx":"3"})"}),
       2 * kHlE8, 3 * kHlE8},
      {"an empty list: flat", std::string(kRcNoPositions), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh venue for each case, so that no row, counter or query index carries over from the
    // case before.
    make(hl_trading_config());
    ready();
    venue->request_reconcile();
    ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
    ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
    ASSERT_TRUE(answer(kRcInfo, 200, c.main_dex));
    ASSERT_TRUE(
        answer(kRcInfo, 200, rc_positions({R"({"coin":"xyz:NVDA","szi":"3","entryPx":"120.5"})"})));
    const std::vector<ReconcileRecord> block = published();
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(block[1].header.instrument, kHlBtc);
    EXPECT_EQ(block[1].position, c.btc);
    EXPECT_EQ(block[1].entry_price, c.btc_entry);
    EXPECT_EQ(block[2].header.instrument, kHlNvda);
    EXPECT_EQ(block[2].position, 3 * kHlE8);
    // 120.5 in units of 1e-8.
    EXPECT_EQ(block[2].entry_price, 12'050'000'000);
  }
}

// Whatever goes wrong at a step, the outcome is the same: the round ends at once, counts as
// failed, publishes nothing and names the failed query and the reason in one log line.
TEST_F(HlReconcile, AStepThatFailsFailsTheRoundNamedInTheLog) {
  struct Case {
    const char* what;
    std::size_t step;  // 0, 1 open orders of main, xyz; 2, 3 positions
    int status;
    std::string body;
    const char* line;
  };
  // In the side X case the first order is good, yet it is not published either: one unreadable
  // order makes the whole reply unusable. A list missing an order would look like an order gone
  // from the venue.
  const Case cases[] = {
      {"an HTML 502", 0, 502, std::string(kRcHtml502), "hl: open orders failed (HTTP error)"},
      {"an order without sz", 0, 200, R"([{"coin":"BTC","side":"B","limitPx":"1","oid":1}])",
       "hl: open orders failed (openOrders: an order without coin, side, limitPx, sz or oid)"},
      {"side X after a good order", 1, 200,
       rc_join({rc_order("xyz:NVDA", "A", "1", "1", 1, ""),
                rc_order("xyz:NVDA", "X", "1", "1", 2, "")}),
       "hl: open orders failed (openOrders: an order without coin, side, limitPx, sz or oid)"},
      {"oid as a string", 0, 200, R"([{"coin":"BTC","side":"B","limitPx":"1","sz":"1","oid":"5"}])",
       "hl: open orders failed (openOrders: an order without coin, side, limitPx, sz or oid)"},
      {"an error object", 0, 200, R"({"status":"err","response":"bad user"})",
       "hl: open orders failed (openOrders: not an array)"},
      {"not JSON", 2, 200,
       "{\"marginSummary\":", "hl: positions failed (clearinghouseState: unparseable JSON)"},
      {"no marginSummary", 2, 200, R"({"assetPositions":[]})",
       "hl: positions failed (clearinghouseState: no marginSummary)"},
      {"a position without szi", 3, 200, rc_positions({R"({"coin":"xyz:NVDA"})"}),
       "hl: positions failed (clearinghouseState: a position without coin or szi)"},
      {"a 500 on the last", 3, 500, "", "hl: positions failed (HTTP error)"},
  };
  // Three replies are enough, because the last step that can fail is 3 and only the replies before
  // the failing one come from here.
  const std::string good[] = {"[]", "[]", std::string(kRcNoPositions)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(hl_trading_config());
    ready();
    venue->request_reconcile();
    for (std::size_t i = 0; i < c.step; ++i) ASSERT_TRUE(answer(kRcInfo, 200, good[i]));
    (void)log();
    // Taken just before the bad reply, so the comparison below measures that reply alone.
    const uint64_t failures = venue->rest_failures();
    ASSERT_TRUE(answer(kRcInfo, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    // Only an HTTP error counts as a REST failure. A 200 whose body cannot be used fails the round
    // but leaves this counter as it was.
    EXPECT_EQ(venue->rest_failures(), failures + (c.status == 200 ? 0 : 1));
    // One query for each good reply, plus the one that failed. The balance query that follows a
    // completed round is not sent either.
    EXPECT_EQ(rest.size(), c.step + 1);  // nothing further asked
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(side().counters.snapshot_failures, 1u);
  }
}

TEST_F(HlReconcile, AQueryThatCannotBeSentFailsTheRound) {
  // The first: the hook refuses and the driver asks again later.
  rest_accepts = false;
  venue->request_reconcile();
  // The refusal is reported inside request_reconcile() itself, so the round is already over when
  // the call returns.
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  EXPECT_EQ(count_of(log(), "hl: open-order snapshot could not be asked for"), 1u);
  // A later one: the reply that wanted to send it ends the round.
  for (std::size_t step = 1; step < 4; ++step) {
    SCOPED_TRACE(step);
    make(hl_trading_config());
    ready();
    venue->request_reconcile();
    const std::string good[] = {"[]", "[]", std::string(kRcNoPositions)};
    // Stops one reply short. The reply held back is the one whose handler tries to send the next
    // query, and rest_accepts must be false before it arrives.
    for (std::size_t i = 0; i + 1 < step; ++i) ASSERT_TRUE(answer(kRcInfo, 200, good[i]));
    rest_accepts = false;
    ASSERT_TRUE(answer(kRcInfo, 200, good[step - 1]));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_TRUE(published().empty());
  }
}

// A reply belongs to the round that asked for it. If a late one were taken as the current round's
// answer, the new round would be built partly from an older state of the account.
TEST_F(HlReconcile, TheRepliesOfARoundGoneByChangeNothing) {
  venue->request_reconcile();
  ASSERT_EQ(rest.size(), 1u);
  venue->reconcile_driver().abandon("test");
  // The driver waits before it retries, and the rig's clock is set by hand. Six seconds are enough
  // for tick() to start the second round.
  mono_ns += 6'000'000'000;
  venue->reconcile_driver().tick(mono_ns);  // the retry: round 2
  ASSERT_TRUE(venue->reconcile_driver().in_flight());
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));  // round 1's
  // Round 1's reply is dropped without sending a follow-up, so only the two first queries exist
  // and round 2 still waits for its own answer.
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(side().counters.stale_replies, 1u);
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));  // round 2's goes on
  EXPECT_EQ(rest.size(), 3u);
  // Only round 2's second query is still out; the stale reply has released its place in this
  // count.
  EXPECT_EQ(side().in_flight.snapshot, 1u);
}

TEST_F(HlReconcile, NoQueryWhileTheVenueCannotAsk) {
  venue->set_connected_for_test(false);
  // Both fetches refuse while disconnected, and false tells the driver that no reply will come.
  EXPECT_FALSE(venue->fetch_snapshot(1));
  EXPECT_FALSE(venue->fetch_balances(1));
  EXPECT_TRUE(rest.empty());
  // No dex: the round ends at once, empty.
  auto bare = std::make_unique<HyperliquidVenue>(VenueId{0}, hl_trading_config());
  // A venue built by hand has none of the rig's hooks, so clocks, tables, writer and sender are
  // set here. It publishes through the rig's writer, which is why published() can read its records
  // below.
  bare->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
  bare->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
  bare->set_rest_sender_for_test([this](std::string_view, std::string_view, std::string_view,
                                        std::string_view body,
                                        std::function<void(const net::HttpResponse&)>) {
    // Keeps only the body, with a null reply callback. Such an entry can be compared through
    // bodies() but not answered.
    rest.push_back({"", "", "", std::string(body), nullptr});
    return true;
  });
  bare->set_connected_for_test(true);
  bare->reconcile_driver().set_enabled(true);
  bare->request_reconcile();
  // With no dex there is nothing to wait for, so the round completes inside request_reconcile(),
  // and the balance query follows just as after a normal round.
  EXPECT_EQ(bare->reconcile_driver().rounds_completed(), 1u);
  EXPECT_EQ(bodies(), std::vector<std::string>{rc_user_body("spotClearinghouseState")});
  const std::vector<ReconcileRecord> block = published();
  // An empty round still publishes its start and end records, with nothing between them.
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block[0].kind, kReconcileStart);
  EXPECT_EQ(block[1].kind, kReconcileEnd);
}

// A shadow may be dropped only if the venue's list is sure to include its order. An order whose
// request is still unanswered may be missing from the list simply because it is new.
TEST_F(HlReconcile, TheRoundKeepsTheShadowsTheVenueHoldsOrMayNotShowYet) {
  // Marks 1 and 2 answered, mark 3 unanswered: the window ends after 2.
  venue->marks().note_sent(10, mono_ns);
  venue->marks().answer(10);
  venue->marks().note_sent(11, mono_ns);
  venue->marks().answer(11);
  venue->marks().note_sent(12, mono_ns);
  // The ids 10, 11 and 12 get the sequences 1, 2 and 3 of the marks above through id - 9. Changing
  // the ids or the order of the marks breaks this link.
  for (const uint64_t id : {10u, 11u, 12u}) {
    ASSERT_NE(
        venue->shadows().put(OrderShadow{.key = id, .instrument = kHlBtc, .marks_seq = id - 9}),
        nullptr);
  }
  std::vector<ShadowRef> listed;
  venue->list_shadows(listed);
  ASSERT_EQ(listed.size(), 3u);
  uint64_t seq_sum = 0;
  for (const ShadowRef& s : listed) {
    EXPECT_TRUE(s.client_order_id >= 10 && s.client_order_id <= 12);
    EXPECT_EQ(s.sequence, s.client_order_id - 9);
    seq_sum += s.sequence;
  }
  // 1 + 2 + 3. Together with the size of 3 and the id check, it tells that each shadow was listed
  // once, without relying on the order of the list.
  EXPECT_EQ(seq_sum, 6u);
  venue->request_reconcile();
  // Only order 10 is listed. Order 11 is missing and its mark is answered, so it is dropped; order
  // 12 is missing too, but its mark 3 lies after the window.
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rc_order("BTC", "B", "1", "1", 900, rc_cloid(10))})));
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  EXPECT_TRUE(has_shadow(10));   // open on the venue
  EXPECT_FALSE(has_shadow(11));  // gone from the venue
  EXPECT_TRUE(has_shadow(12));   // sent after the window: may not show yet
  EXPECT_EQ(venue->shadows().size(), 2u);
  EXPECT_EQ(venue->reconcile_driver().shadows_dropped(), 1u);
  EXPECT_EQ(count_of(log(), "hl: dropped 1 order shadow(s) the venue no longer holds"), 1u);
  // Dropping an id with no shadow changes nothing.
  venue->drop_shadow(11);
  venue->drop_shadow(77);
  EXPECT_EQ(venue->shadows().size(), 2u);
  // A direct drop does not look at the marks: 12 goes although its request is still unanswered.
  // The decision belongs to the round, which calls this only for ids it has judged.
  venue->drop_shadow(12);
  EXPECT_FALSE(has_shadow(12));
  EXPECT_TRUE(has_shadow(10));
}

// ---- balances ----

class HlBalances : public HlAccountRig {
 protected:
  // Clears the captured queries first, so the balance query is rest[0]. A failed ASSERT in here
  // leaves only this helper, not the test that called it.
  void start_balances() {
    rest.clear();
    venue->reconcile_driver().balance_tick();
    ASSERT_TRUE(venue->reconcile_driver().balance_in_flight());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].target, kRcInfo);
    EXPECT_EQ(rest[0].body, rc_user_body("spotClearinghouseState"));
  }
  // Picks out the balance reports (event type 28), copying each from the raw bytes as published()
  // does for the reconcile records.
  std::vector<BalanceReportEvent> rows() {
    std::vector<BalanceReportEvent> out;
    for (const HlEvent& e : events()) {
      if (e.type != 28) continue;
      BalanceReportEvent b;
      std::memcpy(&b, e.bytes.data(), sizeof b);
      out.push_back(b);
    }
    return out;
  }
};

TEST_F(HlBalances, EachSpotBalanceOfTheVenuesAssetsBecomesARow) {
  struct Case {
    const char* what;
    std::string balance;
    bool row;
    int64_t free, locked, total;
  };
  // The free amount is the total less the hold: 10.5 - 0.5 = 10. A missing hold counts as 0, so
  // everything is free. The expected 10.5 is written as 21 * kHlE8 / 2 to stay in whole numbers.
  const Case cases[] = {
      {"a hold", R"({"coin":"USDC","token":0,"hold":"0.5","total":"10.5","entryNtl":"0"})", true,
       10 * kHlE8, kHlE8 / 2, 21 * kHlE8 / 2},
      {"no hold", R"({"coin":"USDC","token":0,"total":"3"})", true, 3 * kHlE8, 0, 3 * kHlE8},
      {"another asset", R"({"coin":"HYPE","token":150,"hold":"0","total":"7"})", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(hl_trading_config());
    ready();
    start_balances();
    ASSERT_TRUE(answer(kRcInfo, 200, R"({"balances":[)" + c.balance + "]}"));
    EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
    // The round counts as published even when the reply holds no asset of the venue; an account
    // without USDC is not an error.
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_published(), 1u);
    bool found = false;
    for (const BalanceReportEvent& b : rows()) {
      if (std::string_view(b.name, b.name_len) != "USDC") continue;
      found = true;
      EXPECT_EQ(b.free, c.free);
      EXPECT_EQ(b.locked, c.locked);
      EXPECT_EQ(b.total, c.total);
      // For a spot balance the equity equals the total, hold included, and there is no maintenance
      // margin.
      EXPECT_EQ(b.equity, c.total);
      EXPECT_EQ(b.maintenance, 0);
    }
    EXPECT_EQ(found, c.row);
  }
}

TEST_F(HlBalances, AReplyThatCannotBeReadFailsTheRoundWithNoRow) {
  struct Case {
    int status;
    std::string body;
    const char* line;
  };
  // In the third case the first balance is good, yet no row comes out, since one unreadable entry
  // fails the whole reply. In the last, 90,000,000,000 times 1e8 is 9.0e18 and still fits in
  // int64, but the total less a negative hold is 1.8e19 and does not.
  const Case cases[] = {
      {502, std::string(kRcHtml502), "hl: balances failed (HTTP error)"},
      {200, R"({"status":"err"})", "hl: balances failed (spotClearinghouseState: no balances)"},
      {200, R"({"balances":[{"coin":"USDC","total":"1"},{"coin":"USDC","hold":"1"}]})",
       "hl: balances failed (spotClearinghouseState: a balance without coin or total)"},
      {200, "[", "hl: balances failed (spotClearinghouseState: unparseable JSON)"},
      {200, R"({"balances":[{"coin":"USDC","total":"90000000000","hold":"-90000000000"}]})",
       "hl: balances failed (spotClearinghouseState: a balance out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    make(hl_trading_config());
    ready();
    start_balances();
    ASSERT_TRUE(answer(kRcInfo, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(count_of(log(), c.line), 1u);
  }
  // A refused query ends the round at once.
  make(hl_trading_config());
  ready();
  // Must come after make() and ready(), just before the tick, so that the balance query is the one
  // refused.
  rest_accepts = false;
  venue->reconcile_driver().balance_tick();
  EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
}

// ---- the fill replay ----

constexpr int64_t kRpStart = kHlWallMs - kRcDayMs;

// The fields a fill cannot do without are fixed in the body, while the optional ones travel in
// extra. A test that passes its own extra replaces all of the defaults, so whatever it does not
// name is absent from the fill.
std::string rp_fill(
    uint64_t tid, int64_t time, const char* coin = "BTC", const char* side = "B",
    const std::string& extra = R"(,"oid":77,"crossed":true,"fee":"0.25","feeToken":"USDC")") {
  return std::string(R"({"coin":")") + coin + R"(","px":"50000.5","sz":"0.01","side":")" + side +
         R"(","time":)" + std::to_string(time) +
         R"(,"startPosition":"0","dir":"Open Long","closedPnl":"0","hash":"0x00","tid":)" +
         std::to_string(tid) + extra + "}";
}

// An end of 0 means an open window and leaves "endTime" out, the same meaning that 0 has in
// ReplayQuery::window_end.
std::string rp_fills_body(int64_t start, int64_t end = 0) {
  std::string b = std::string(R"({"type":"userFillsByTime","user":")") + std::string(kHlAccount) +
                  R"(","startTime":)" + std::to_string(start);
  if (end > 0) b += R"(,"endTime":)" + std::to_string(end);
  return b + R"(,"aggregateByTime":false})";
}

// Arms the replay on top of a connected venue. After make() a test must call both ready() and
// arm(), or replay_fills() refuses.
class HlReplay : public HlAccountRig {
 protected:
  void SetUp() override {
    HlAccountRig::SetUp();
    arm();
  }
  void arm() { venue->fill_replay().set_armed(true); }

  // Reads the trade ids of the fills not yet taken from the ring, in the order they were booked.
  std::vector<std::string> trade_ids() {
    std::vector<std::string> out;
    for (const HlEvent& e : fills()) out.push_back(rc_text(e, 113, 153));
    return out;
  }
};

TEST_F(HlReplay, AQueryAsksForItsWindowAsTheVenueSpellsIt) {
  struct Case {
    int64_t start, end;
  } const cases[] = {{kRpStart, 0}, {kRpStart, kHlWallMs - 60'000}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    rest.clear();
    ReplayQuery q;
    q.window_start = c.start;
    q.window_end = c.end;
    ASSERT_TRUE(HyperliquidVenue::AccountSide::query_fills(*venue, q));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].method, "POST");
    EXPECT_EQ(rest[0].target, kRcInfo);
    EXPECT_EQ(rest[0].headers, kRcJsonHeader);
    EXPECT_EQ(rest[0].body, rp_fills_body(c.start, c.end));
  }
  rest.clear();
  // A query without a start is refused before anything is sent.
  EXPECT_FALSE(HyperliquidVenue::AccountSide::query_fills(*venue, ReplayQuery{}));
  EXPECT_TRUE(rest.empty());
  // A refused query is a failure of the replay.
  rest_accepts = false;
  // Read after the empty query above, so the difference of 1 belongs to the refused send alone.
  const int64_t failures = status().replay_failures;
  ReplayQuery q;
  q.window_start = kRpStart;
  EXPECT_FALSE(HyperliquidVenue::AccountSide::query_fills(*venue, q));
  EXPECT_EQ(status().replay_failures, failures + 1);
  EXPECT_EQ(count_of(log(), "hl: no room to ask for the account's fills"), 1u);
  // A start beyond the venue's week of history is moved to its edge.
  rest_accepts = true;
  rest.clear();
  // Eight days back is one more than the venue keeps, so the body asks from seven days back, and
  // the call still succeeds.
  ASSERT_TRUE(venue->replay_fills(kHlWallMs - 8 * kRcDayMs));
  ASSERT_EQ(bodies(), std::vector<std::string>{rp_fills_body(kHlWallMs - 7 * kRcDayMs)});
  EXPECT_EQ(count_of(log(), "are beyond the venue's history; replaying from there"), 1u);
}

// A page of 2,000 fills is full and may have been cut off, so the replay asks again. The next
// start is the latest fill's own time, not the millisecond after it, because further fills may
// share that millisecond. The price is one overlap, which the trade id removes.
TEST_F(HlReplay, AFullPageAsksAgainFromItsLatestFill) {
  std::vector<std::string> full;
  // Trade ids 10,000 to 11,999, ten milliseconds apart, so the latest fill lies 19,990 ms after
  // the start.
  for (int i = 0; i < 2000; ++i) full.push_back(rp_fill(10'000 + i, kRpStart + 10 * i));
  const int64_t latest = kRpStart + 10 * 1999;
  // 1,999: not full. The first repeats the last fill of the full page (same ms, same tid).
  std::vector<std::string> rest_page = {rp_fill(10'000 + 1999, latest)};
  for (int i = 1; i < 1999; ++i) rest_page.push_back(rp_fill(20'000 + i, latest + i));
  ASSERT_TRUE(venue->replay_fills(kRpStart));
  ASSERT_EQ(bodies(), std::vector<std::string>{rp_fills_body(kRpStart)});
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join(full)));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].body, rp_fills_body(latest));
  EXPECT_EQ(fills().size(), 2000u);
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join(rest_page)));
  EXPECT_EQ(rest.size(), 2u);  // the stream ends
  // Of the 1,999 fills in the second page one is the repeat, which leaves 1,998. fills() hands out
  // each event once, so the first 2,000 are not counted again; the totals below are 2,000 + 1,998.
  EXPECT_EQ(fills().size(), 1998u);
  EXPECT_EQ(status().replayed_fills, 3998);
  EXPECT_EQ(side().counters.fills_replayed, 3998u);
  EXPECT_FALSE(venue->fill_replay().running());
  EXPECT_TRUE(venue->fill_replay().run_complete());
  // The next run reads the last minute again.
  ASSERT_TRUE(venue->replay_fills(0));
  // The minute is counted back from the wall clock, not from the latest fill, which here is almost
  // a day old. With a start of 0 the replay chooses this point by itself.
  EXPECT_EQ(rest.back().body, rp_fills_body(kHlWallMs - 60'000));
}

// Runs overlap on purpose, so the trade id is what keeps a fill from being booked twice: within a
// page, across runs, and against the ids handed over at the start.
TEST_F(HlReplay, EachFillIsBookedOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> seeded;
    std::vector<std::string> booked;
  } const cases[] = {
      {"one trade id twice in a page", {}, {"7", "8"}},
      {"an id the store booked", {"7"}, {"8"}},
  };
  const int64_t t = kHlWallMs - 30'000;  // inside the minute the next run reads again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(hl_trading_config());
    ready();
    arm();
    // Seeding must come before the first run. With "7" seeded, both copies of fill 7 in the page
    // are skipped and only 8 is booked.
    if (!c.seeded.empty()) venue->seed_replay(kRpStart, c.seeded);
    ASSERT_TRUE(venue->replay_fills(kRpStart));
    ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rp_fill(7, t), rp_fill(7, t), rp_fill(8, t + 1)})));
    EXPECT_EQ(trade_ids(), c.booked);
    ASSERT_TRUE(venue->replay_fills(0));
    ASSERT_EQ(rest.size(), 2u);
    // The second run gets the same two fills again. Their ids are remembered from the first run or
    // from the seed, so nothing comes out.
    ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rp_fill(7, t), rp_fill(8, t + 1)})));
    EXPECT_TRUE(fills().empty());
  }
}

// Follows a fill from the venue's JSON to the bytes of the event. The offsets below are the
// event's layout, so a change to that layout must be made here too.
TEST_F(HlReplay, AFillBecomesTheEnginesFillEvent) {
  const int64_t t = kRpStart + 5;
  struct Case {
    uint64_t tid;
    std::string fill;
    uint32_t instrument;
    uint64_t client;
    std::string oid;
    uint8_t side, liquidity, fee_asset;
    int64_t fee;
  };
  // A "crossed" of true gives liquidity 2. False, a missing value and the string "yes" give 1. A
  // fee may be negative and keeps its sign: -0.01 becomes -1,000,000. A missing or non-text
  // feeToken gives fee asset 0, the same as USDC, and the cloid with "zz" in it gives client id 0,
  // not an error.
  const Case cases[] = {
      {1,
       rp_fill(1, t, "BTC", "B",
               R"(,"oid":77,"crossed":true,"fee":"0.25","feeToken":"USDC","cloid":")" +
                   rc_cloid(0x2a) + "\""),
       kHlBtc, 0x2a, "77", 0, 2, 0, kHlE8 / 4},
      {2,
       rp_fill(2, t + 1, "xyz:NVDA", "A",
               R"(,"oid":78,"crossed":false,"fee":"-0.01","feeToken":"HYPE")"),
       kHlNvda, 0, "78", 1, 1, 2, -kHlE8 / 100},
      // No oid, fee, feeToken or cloid: another client's fill, still booked.
      {3, rp_fill(3, t + 2, "BTC", "A", R"(,"crossed":"yes","feeToken":5)"), kHlBtc, 0, "0", 1, 1,
       0, 0},
      {4,
       rp_fill(4, t + 3, "BTC", "B", R"(,"oid":79,"cloid":"0x7176000000000000zz00000000000001")"),
       kHlBtc, 0, "79", 0, 1, 0, 0},
  };
  std::vector<std::string> page;
  for (const Case& c : cases) page.push_back(c.fill);
  page.push_back(rp_fill(5, t + 4, "DOGE"));  // a coin of no session: no event
  ASSERT_TRUE(venue->replay_fills(kRpStart));
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join(page)));
  const std::vector<HlEvent> ev = fills();
  // Five fills went in; DOGE is counted as unknown and gives no event. The size must be asserted
  // before the loop, which pairs event i with case i.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(side().counters.fills_unknown_coin, 1u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tid);
    const HlEvent& e = ev[i];
    EXPECT_EQ(e.bytes.size(), 256u);
    EXPECT_EQ(e.instrument, c.instrument);
    EXPECT_EQ(e.client, c.client);
    EXPECT_EQ(rc_text(e, 72, 112), c.oid);
    EXPECT_EQ(rc_text(e, 113, 153), std::to_string(c.tid));
    // The venue's time is in milliseconds and the event's in nanoseconds. Case i was built with
    // time t + i.
    EXPECT_EQ(e.venue_ns, (t + static_cast<int64_t>(i)) * 1'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 160), 5'000'050'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 168), kHlE8 / 100);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 192), c.fee);
    EXPECT_EQ(e.bytes[200], c.side);
    EXPECT_EQ(e.bytes[201], c.liquidity);
    EXPECT_EQ(e.bytes[202], c.fee_asset);
    EXPECT_EQ(e.bytes[203] & 1, 1);  // replayed
  }
}

// A fill that could not be handed to the engine must not count as booked. If its id were
// remembered or the start moved past it, no later run would bring it back.
TEST_F(HlReplay, AFillTheRingRefusedIsReadAgain) {
  // A small ring replaces the rig's own. The writer holds a plain pointer to the ring, so it must
  // be pointed at the new one before anything is published.
  events_ring = make_msg_ring(4096);
  writer.ring = events_ring.get();
  const std::size_t filler = fill_event_ring(256, 14);
  ASSERT_GT(filler, 0u);
  ASSERT_TRUE(venue->replay_fills(kRpStart));
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rp_fill(7, kRpStart + 1)})));
  EXPECT_EQ(side().counters.fills_unpublished, 1u);
  EXPECT_EQ(status().replayed_fills, 0);
  EXPECT_FALSE(venue->fill_replay().running());
  // The run has stopped but is not complete, which is what makes the next run start from the same
  // place.
  EXPECT_FALSE(venue->fill_replay().run_complete());
  // Besides the check, reading the events empties the ring, and that gives the retry below room to
  // publish.
  EXPECT_EQ(events().size(), filler);  // no fill among them
  EXPECT_EQ(count_of(log(), "hl: replayed fill 7 not published (event ring full)"), 1u);
  // The retry reads the same window again and books the fill now.
  ASSERT_TRUE(venue->replay_fills(kRpStart));
  ASSERT_EQ(rest.size(), 2u);
  // The same body as before: the refused fill did not move the start of the window.
  EXPECT_EQ(rest[1].body, rest[0].body);
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rp_fill(7, kRpStart + 1)})));
  EXPECT_EQ(trade_ids(), std::vector<std::string>{"7"});
  EXPECT_EQ(status().replayed_fills, 1);
}

// A page is checked as a whole before any of it is booked. Otherwise the good fill 4 would come
// out and the rest of the page would be lost behind it.
TEST_F(HlReplay, APageThatFailsBooksNothing) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* why;
  };
  // The last case is the first whole millisecond that overflows: 9,223,372,036,855 times 1,000,000
  // is 9,223,372,036,855,000,000, just above the int64 maximum of 9,223,372,036,854,775,807.
  const Case cases[] = {
      {"no sz after a good fill", 200,
       rc_join({rp_fill(4, kRpStart),
                R"({"coin":"BTC","px":"1","side":"B","time":1700000000000,"tid":5})"}),
       "userFills: a fill without coin, side, px, sz, tid or time"},
      {"side X", 200, rc_join({rp_fill(4, kRpStart), rp_fill(5, kRpStart, "BTC", "X")}),
       "userFills: a fill without coin, side, px, sz, tid or time"},
      {"an HTML 502", 502, std::string(kRcHtml502), "HTTP error"},
      {"not JSON", 200, "[{\"coin\":", "userFills: unparseable JSON"},
      {"an error object", 200, R"({"status":"err","response":"bad"})", "userFills: not an array"},
      {"a time past the ns range", 200, rc_join({rp_fill(4, 9'223'372'036'855)}),
       "userFills: a fill time out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(hl_trading_config());
    ready();
    arm();
    ASSERT_TRUE(venue->replay_fills(kRpStart));
    const int64_t failures = status().replay_failures;
    const uint64_t rest_failures = venue->rest_failures();
    ASSERT_TRUE(answer(kRcInfo, c.status, c.body));
    EXPECT_TRUE(fills().empty());
    EXPECT_EQ(status().replay_failures, failures + 1);
    EXPECT_EQ(venue->rest_failures(), rest_failures + (c.status == 200 ? 0 : 1));
    // The line carries both the reason and the consequence, and it is expected once for each
    // failed page.
    EXPECT_EQ(count_of(log(), std::string("hl: userFillsByTime failed (") + c.why +
                                  "); this reconciliation cannot book the fills the private "
                                  "stream missed"),
              1u);
    EXPECT_FALSE(venue->fill_replay().running());
    EXPECT_FALSE(venue->fill_replay().run_complete());
    // The replay does not ask again by itself within the failing reply; a later run has to do
    // that.
    EXPECT_EQ(rest.size(), 1u);
  }
}

// Fills are read before the snapshot so that the positions and orders of the round are compared
// with books that already hold the fills the stream missed.
TEST_F(HlReplay, AReconcileRoundWaitsForTheFills) {
  // The round's audit names no start of its own, so a first run needs this default to know where
  // to begin.
  venue->fill_replay().set_default_start(kRpStart);
  venue->request_reconcile();
  EXPECT_TRUE(venue->reconcile_driver().replaying());
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  ASSERT_EQ(bodies(), std::vector<std::string>{rp_fills_body(kRpStart)});
  // A second ask while the audit runs is only remembered.
  venue->request_reconcile();
  EXPECT_EQ(rest.size(), 1u);
  // One fill is far from a full page, so this reply ends the audit, and the round's first query
  // goes out while it is still being handled.
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rp_fill(7, kRpStart + 1)})));
  EXPECT_EQ(trade_ids(), std::vector<std::string>{"7"});
  EXPECT_FALSE(venue->reconcile_driver().replaying());
  EXPECT_TRUE(venue->reconcile_driver().in_flight());
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].body, rc_user_body("frontendOpenOrders"));
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  bool begin = false;
  for (const ReconcileRecord& r : published()) {
    if (r.kind != kReconcileStart) continue;
    begin = true;
    // The flag on the start record tells the reader of the block that the fills were replayed
    // before this snapshot was taken.
    EXPECT_NE(r.flags & kReconcileExecutionsReplayed, 0);
  }
  // Without this check a missing start record would let the loop above pass without testing the
  // flag.
  EXPECT_TRUE(begin);
}

// Losing the audit does not hold up the snapshot. The round goes on, and the missing flag on its
// start record is what tells the reader that fills may be absent.
TEST_F(HlReplay, AFailedAuditStillLetsTheRoundRunButSaysSo) {
  venue->fill_replay().set_default_start(kRpStart);
  venue->request_reconcile();
  ASSERT_TRUE(answer(kRcInfo, 502, kRcHtml502));
  EXPECT_TRUE(venue->reconcile_driver().in_flight());
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
  ASSERT_TRUE(answer(kRcInfo, 200, "[]"));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  ASSERT_TRUE(answer(kRcInfo, 200, kRcNoPositions));
  const std::vector<ReconcileRecord> block = published();
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block[0].kind, kReconcileStart);
  EXPECT_EQ(block[0].flags & kReconcileExecutionsReplayed, 0);
}

TEST_F(HlReplay, WhenTheReplayRunsOrCannotRun) {
  // During a run a later start neither rewinds nor asks again.
  ASSERT_TRUE(venue->replay_fills(kRpStart));
  ASSERT_EQ(rest.size(), 1u);
  // The call returns true because a run is already going, although the earlier start it names is
  // not taken up.
  EXPECT_TRUE(venue->replay_fills(kRpStart - kRcDayMs));
  EXPECT_TRUE(venue->audit_fills());
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(venue->fill_replay().pending_rewind(), 0);
  // A restart (a disconnect) drops the old query's reply.
  venue->fill_replay().restart();
  // The query sent before the restart is still answered by the rig, but its reply no longer
  // belongs to a run: fill 7 is not booked and the reply is counted as stale.
  ASSERT_TRUE(answer(kRcInfo, 200, rc_join({rp_fill(7, kRpStart + 1)})));
  EXPECT_TRUE(fills().empty());
  EXPECT_EQ(side().counters.stale_replies, 1u);
  // Disarmed (restart disarms, as a dry run never arms), nothing runs.
  EXPECT_FALSE(venue->replay_fills(kRpStart));
  EXPECT_FALSE(venue->audit_fills());
  struct Case {
    const char* what;
    bool dry_run, connected, subscribed;
  } const cases[] = {{"a dry run", true, true, true},
                     {"not connected", false, false, true},
                     {"nothing subscribed", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HyperliquidVenueConfig cfg = hl_trading_config();
    cfg.dry_run = c.dry_run;
    make(std::move(cfg));
    // A venue without subscriptions is built by hand, since the one from make() has coins. It
    // needs its own sender, so that a query sent by mistake would show up in rest.
    if (!c.subscribed) {
      venue = std::make_unique<HyperliquidVenue>(VenueId{0}, hl_trading_config());
      venue->set_rest_sender_for_test([this](std::string_view, std::string_view, std::string_view,
                                             std::string_view body,
                                             std::function<void(const net::HttpResponse&)>) {
        rest.push_back({"", "", "", std::string(body), nullptr});
        return true;
      });
    }
    ready();
    arm();
    // Must follow ready(), which sets the venue connected whatever the case asks for.
    venue->set_connected_for_test(c.connected);
    // With the replay armed, the refusal can only come from the condition the case names.
    EXPECT_FALSE(HyperliquidVenue::AccountSide::replay_go(*venue));
    EXPECT_FALSE(venue->replay_fills(kRpStart));
    EXPECT_TRUE(rest.empty());
  }
  make(hl_trading_config());
  EXPECT_FALSE(HyperliquidVenue::AccountSide::replay_go(*venue));  // not connected yet
  ready();
  // True although arm() was not called on this new venue: replay_go() looks at the dry run, the
  // connection and the subscriptions, and arming is a separate condition of replay_fills().
  EXPECT_TRUE(HyperliquidVenue::AccountSide::replay_go(*venue));
}

}  // namespace hl_reconcile_test
}  // namespace quovix::venues::hyperliquid::test
