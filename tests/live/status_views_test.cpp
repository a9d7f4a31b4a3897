// The status tables: quotes, venues, underlyings, balances, perpetuals, and the text
// helpers they share.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "quovix/live/status_text.hpp"
#include "status_test_support.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using ::quovix::test::count_of;
using test::fresh_snapshot;

TEST(StatusHelpers, FixedPointText) {
  const struct {
    int64_t v;
    const char* text;
  } cases[] = {
      {150'000'000, "1.5"}, {100'000'000, "1"},        {0, "0"},
      {-1, "-0.00000001"},  {1'234'500'000, "12.345"}, {INT64_MIN, "-92233720368.54775808"}};
  for (const auto& c : cases) EXPECT_EQ(format_fixed8(c.v), c.text) << c.v;
}

TEST(StatusHelpers, DurationBandsChosenBeforeRounding) {
  const struct {
    uint64_t ns;
    const char* text;
  } cases[] = {{0, "-"},
               {1, "1 ns"},
               {999, "999 ns"},
               {1'500, "1.5 us"},
               {999'999, "1000.0 us"},
               {2'500'000, "2.50 ms"},
               {999'999'999, "1000.00 ms"},
               {1'000'000'000, "1.00 s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration_short(c.ns), c.text) << c.ns;
}

TEST(StatusHelpers, UptimeTruncates) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {{59'900'000'000, "59s"},
               {61'000'000'000, "1m01s"},
               {3'600'000'000'000, "1h00m00s"},
               {90'061'000'000'000, "25h01m01s"},
               {-5'000'000'000, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(format_uptime(c.ns), c.text) << c.ns;
}

TEST(StatusHelpers, StateColours) {
  EXPECT_EQ(link_state_colour(false, "live"), "");
  EXPECT_EQ(link_state_colour(false, "STALE"), "");
  EXPECT_EQ(link_state_colour(true, "live"), "\x1b[32m");
  EXPECT_EQ(link_state_colour(true, "running"), "\x1b[32m");
  EXPECT_EQ(link_state_colour(true, "STALE"), "\x1b[31m");
  EXPECT_EQ(link_state_colour(true, "stale"), "\x1b[33m");
  EXPECT_EQ(link_state_colour(true, "down"), "\x1b[31m");
  EXPECT_EQ(link_state_colour(true, "Live"), "\x1b[33m");
}

// One side of block i with asked and working quantities.
StatusSide& side(StatusSnapshot& s, uint32_t i, int k) {
  return k == 0 ? s.instruments[i].row.bid : s.instruments[i].row.ask;
}
void set_note(StatusSide& side, std::string_view note, int64_t budget) {
  std::memset(side.quote_record, 0, sizeof side.quote_record);
  std::memcpy(side.quote_record, note.data(), note.size());
  std::memcpy(side.quote_record + 24, &budget, 8);
}

TEST(QuotesView, GoldenLineAndHeader) {
  auto s = fresh_snapshot();
  s->instrument_count = 1;
  test::put_text(s->instruments[0].symbol, 24, "BTCUSDT");
  StatusSide& b = side(*s, 0, 0);
  b.asked_price = 10'050'000'000;
  b.asked_qty = 150'000'000;
  b.best_working = 10'000'000'000;
  b.working_qty = 100'000'000;
  b.orders = 2;
  b.obstacle = 8;
  b.note = 65;
  b.obstacle_since_ns = 1'000'000'000'000;
  set_note(b, "skew", -250'000'000);
  std::string out;
  render_quotes(out, *s, 1'000'000'000'000 + 61'000'000'000, false);
  const std::string want =
      "\nquotes         side           asked px x qty    working px x qty (orders) obstacle"
      "               for  note (budget)\n"
      "BTCUSDT        buy               100.5 x 1.5                  100 x 1 (2) "
      "refused:PostOnlyWouldCross     1m01s  skew (-2.5)\n";
  EXPECT_EQ(out, want);
}

TEST(QuotesView, Cells) {
  const struct {
    uint8_t obstacle;
    uint8_t reason;
    bool colour;
    const char* cell;
    bool yellow;
  } cases[] = {{8, 65, false, "refused:PostOnlyWouldCross", false},
               {8, 200, false, "refused:?", false},
               {12, 0, true, " ?  ", true},
               {0, 0, true, "quoting", false},
               {1, 0, true, "not_wanted", false},
               {3, 0, true, "pulled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.obstacle));
    auto s = fresh_snapshot();
    s->instrument_count = 1;
    StatusSide& a = side(*s, 0, 1);
    a.asked_qty = 1;
    a.obstacle = c.obstacle;
    a.note = c.reason;
    std::string out;
    render_quotes(out, *s, 0, c.colour);
    EXPECT_NE(out.find(c.cell), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[33m") != std::string::npos, c.yellow) << out;
    EXPECT_NE(out.find(" sell "), std::string::npos);
  }
}

TEST(QuotesView, WhatIsShown) {
  auto s = fresh_snapshot();
  std::string out = "keep";
  render_quotes(out, *s, 0, false);
  EXPECT_EQ(out, "keep");  // nothing quoted, no metrics

  s->instrument_count = 300;  // beyond the table
  for (uint32_t i = 0; i < kStatusInstrumentBlocks; ++i) side(*s, i, 0).working_qty = 1;
  out.clear();
  render_quotes(out, *s, 0, false);
  EXPECT_EQ(count_of(out, " buy "), 256u);
  EXPECT_EQ(count_of(out, "\nquotes "), 1u);

  // A note alone shows the side with "-" in both quantity cells; a later obstacle time
  // reads 0s.
  auto n = fresh_snapshot();
  n->instrument_count = 1;
  set_note(side(*n, 0, 0), "wait", 0);
  side(*n, 0, 0).obstacle_since_ns = 5'000;
  out.clear();
  render_quotes(out, *n, 1'000, false);
  EXPECT_NE(out.find("  wait\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "                        - "), 2u) << out;
  EXPECT_NE(out.find("0s  wait"), std::string::npos) << out;

  // Metrics print without any quote line, at most 32 of them.
  auto m = fresh_snapshot();
  m->metric_count = 40;
  for (uint32_t j = 0; j < kStatusMetricRows; ++j) {
    test::put_text(m->metrics[j].name, 24, std::string("m").append(std::to_string(j)));
    m->metrics[j].value = -static_cast<int64_t>(j);
  }
  out.clear();
  render_quotes(out, *m, 0, false);
  EXPECT_EQ(out.rfind("\nmetrics    m0=0 m1=-1", 0), 0u) << out;
  EXPECT_EQ(count_of(out, "="), 32u);
  EXPECT_NE(out.find(" m31=-31\n"), std::string::npos);
}

StatusVenue& venue(StatusSnapshot& s, uint32_t v, std::string_view name) {
  test::put_text(s.venue_blocks[v].name, 24, name);
  return s.venue_blocks[v];
}

TEST(VenuesView, NoVenuesGivesTheHeaderOnly) {
  auto s = fresh_snapshot();
  s->venue_blocks[0].budget_active = 1;
  s->venue_blocks[0].feed_state = 3;
  std::string out;
  render_venues(out, *s, true);
  EXPECT_EQ(out,
            "\nvenue          md         user       order        books   md_msgs resyncs   orders"
            "  cancels    events reconn rest_er  clock_ms wire_t2t50   t2t99_1m   t2t99_1h kill\n");
}

TEST(VenuesView, VenueLineGolden) {
  auto s = fresh_snapshot();
  s->venues = 1;
  StatusVenue& b = venue(*s, 0, "bn");
  b.md_link = 2;
  b.user_link = 4;
  b.order_link = 3;
  b.books_synced = 3;
  b.books_total = 4;
  b.md_msgs = 1000;
  b.resyncs = 1;
  b.orders = 7;
  b.cancels = 6;
  b.events = 20;
  b.reconnects = 2;
  b.rest_errors = 1;
  b.clock_offset_ms = -3;
  b.t2t_all.p50 = 1'500;
  b.t2t_1m.p99 = 2'500'000;
  b.killed = 1;
  b.kill_reason = 6;
  std::string out;
  render_venues(out, *s, false);
  const std::string line =
      "bn             live       ?          stale          3/4      1000       1        7"
      "        6        20      2       1        -3     1.5 us    2.50 ms          - VenueFatal\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("order budget"), std::string::npos);
}

TEST(VenuesView, ColourOnlyWhenAsked) {
  auto s = fresh_snapshot();
  s->venues = 1;
  StatusVenue& b = venue(*s, 0, "bn");
  b.killed = 1;
  b.budget_paused = 1;
  b.budget_active = 1;
  b.audits = 1;
  b.fills_missing = 1;
  b.feed_state = 1;
  std::string plain;
  render_venues(plain, *s, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string colour;
  render_venues(colour, *s, true);
  EXPECT_NE(colour.find("\x1b[31mbn "), std::string::npos) << colour;      // paused budget line
  EXPECT_NE(colour.find("\x1b[31mdown      \x1b[0m"), std::string::npos);  // md link down
}

TEST(VenuesView, CountAboveEightShowsEight) {
  auto s = fresh_snapshot();
  s->venues = 12;
  for (uint32_t v = 0; v < kStatusVenueBlocks; ++v)
    venue(*s, v, std::string("v").append(std::to_string(v)));
  std::string out;
  render_venues(out, *s, false);
  EXPECT_EQ(count_of(out, "\nv"), 9u);  // the header ("\nvenue") and eight lines
  EXPECT_NE(out.find("\nv7 "), std::string::npos);
}

TEST(VenuesView, OrderBudgetFromTheRecordBytes) {
  auto s = fresh_snapshot();
  s->venues = 2;
  venue(*s, 0, "bn");
  venue(*s, 1, "okx");
  // Sending paused is the byte at 296 of the venue block, budget active the one at 297.
  auto* block0 = reinterpret_cast<uint8_t*>(&s->venue_blocks[0]);
  block0[296] = 1;
  block0[297] = 1;
  s->venue_blocks[0].windows[0] = {10'000, 3, 40, 50};
  s->venue_blocks[0].windows[3] = {60'000, 120, 1200, 1200};
  s->venue_blocks[0].refused_1m = 4;
  auto* block1 = reinterpret_cast<uint8_t*>(&s->venue_blocks[1]);
  block1[297] = 1;  // active, unused
  std::string out;
  render_venues(out, *s, false);
  EXPECT_NE(out.find("\norder budget         orders 10s        orders 1m          orders 1d"
                     "             weight  refused weight/10s/1m/1d/paused\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nbn                    3/40 (50)                -                  -"
                     "    120/1200 (1200)  0/0/4/0/0  PAUSED\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nokx                           -                -                  -"
                     "                  -  0/0/0/0/0\n"),
            std::string::npos)
      << out;
}

TEST(VenuesView, FillAuditAndFeedTables) {
  auto s = fresh_snapshot();
  s->venues = 3;
  StatusVenue& a = venue(*s, 0, "kernel");
  a.audits_failed = 2;
  a.feed_state = 3;
  a.feed_skew_a = -5;
  a.feed_skew_b = -7;
  StatusVenue& x = venue(*s, 1, "xdp");
  x.feed_state = 9;
  x.rx_backend = 1;
  x.xdp_mode = 2;
  x.feed_skew_a = 1'500;
  x.feed_skew_b = 300;
  x.xdp_rx_dropped = 11;
  x.xdp_fallback = 15;
  StatusVenue& d = venue(*s, 2, "dpdk");
  d.feed_state = 4;
  d.rx_backend = 2;
  std::string out;
  render_venues(out, *s, false);
  EXPECT_NE(out.find("\nkernel               0        2        0        0        0        0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nkernel         live      kernel                      0          0"
                     "          0         - "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nxdp            none      af_xdp/native_copy          0          0"
                     "          0    1.5 us "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n               xdp rx_dropped=11 rx_invalid_descs=0 rx_ring_full=0 "
                     "fill_ring_empty=0 fallback=15\n"),
            std::string::npos);
  EXPECT_NE(out.find("\ndpdk           lost      dpdk "), std::string::npos);
  EXPECT_EQ(count_of(out, " xdp rx_dropped="), 1u);

  auto none = fresh_snapshot();
  none->venues = 1;
  venue(*none, 0, "bn");
  out.clear();
  render_venues(out, *none, false);
  EXPECT_EQ(out.find("\nfeed "), std::string::npos);
  EXPECT_EQ(out.find("fill audit"), std::string::npos);
}

TEST(PositionViews, Underlyings) {
  StatusUnderlyingRow rows[kStatusUnderlyingRows] = {};
  std::string out;
  render_underlyings(out, rows);
  EXPECT_EQ(out, "");
  test::put_text(rows[1].name, 16, "BTC");
  rows[1].has_mark = 1;
  rows[1].net = INT64_MIN;
  rows[1].max_net = 0;
  test::put_text(rows[3].name, 16, "ETH");
  rows[3].max_net = -5;
  rows[3].net = 7;
  test::put_text(rows[4].name, 16, "SOL");
  rows[4].has_mark = 1;
  rows[4].net = 250'000'000;
  rows[4].max_net = 1'000'000'000;
  render_underlyings(out, rows);
  EXPECT_EQ(out,
            "underlying BTC net=-92233720368.54775808 max_net=off\n"
            "underlying ETH net=unknown (no mark) max_net=off\n"
            "underlying SOL net=2.5 max_net=10\n\n");
}

TEST(PositionViews, Balances) {
  auto s = fresh_snapshot();
  std::string out;
  render_balances(out, *s);
  EXPECT_EQ(out, "");
  s->venues = 1;
  venue(*s, 0, "bn");
  s->balance_count = 4;
  StatusBalanceRow& a = s->balances[0];
  test::put_text(a.asset, 12, "USDT");
  a.valid = 1;
  a.free = 100'000'000;
  a.locked = 50'000'000;
  a.total = a.equity = 150'000'000;
  StatusBalanceRow& b = s->balances[1];
  test::put_text(b.asset, 12, "USDT");
  b.valid = 0;  // not shown
  StatusBalanceRow& c = s->balances[2];
  test::put_text(c.asset, 12, "BTC");
  c.valid = 1;
  c.venue = 8;
  c.account_level = 1;
  c.total = 100'000'000;
  c.equity = 200'000'000;
  StatusBalanceRow& d = s->balances[3];
  test::put_text(d.asset, 12, "ETH");
  d.valid = 1;
  d.venue = 5;  // within the table, past the count: an empty name
  d.maintenance = 1;
  render_balances(out, *s);
  EXPECT_EQ(out,
            "balance    bn USDT free=1 locked=0.5 total=1.5\n"
            "balance    ? BTC (account) free=0 locked=0 total=1 equity=2 maintenance=0\n"
            "balance     ETH free=0 locked=0 total=0 equity=0 maintenance=0.00000001\n\n");
}

TEST(PositionViews, Perpetuals) {
  auto s = fresh_snapshot();
  std::string out;
  render_perps(out, *s);
  EXPECT_EQ(out, "");
  s->venues = 1;
  venue(*s, 0, "bn");
  s->perp_count = 3;
  StatusPerpRow& a = s->perps[0];
  test::put_text(a.symbol, 24, "BTCUSDT");
  a.mark = 5'000'000'000'000;
  a.index = 4'999'900'000'000;
  a.valued = 1;
  a.funding_rate_e8 = 10'000;
  a.funding_interval_ns = 28'800'000'000'000;
  a.funding_age_ns = 0;
  StatusPerpRow& b = s->perps[1];
  test::put_text(b.symbol, 24, "?");
  b.venue = 8;
  b.mark_stale = 1;
  b.funding_rate_e8 = -2'500;
  b.funding_interval_ns = 3'599'999'999'999;
  b.funding_age_ns = 5;
  b.funding_stale = 1;
  StatusPerpRow& c = s->perps[2];
  test::put_text(c.symbol, 24, "ETHUSDT");
  c.funding_age_ns = -1;
  c.funding_rate_e8 = 99;
  render_perps(out, *s);
  EXPECT_EQ(out,
            "perp       bn BTCUSDT mark=50000 (valued) index=49999 funding=1.0000bp/8h\n"
            "perp       ? ? mark=0 (stale) index=0 funding=-0.2500bp/0h (stale)\n"
            "perp       bn ETHUSDT mark=0 index=0\n\n");
}

TEST(PositionViews, GatewayRejectCounts) {
  uint64_t none[11] = {};
  EXPECT_EQ(gateway_reject_counts(none), "0");
  uint64_t two[11] = {};
  two[0] = 2;
  two[5] = 3;
  EXPECT_EQ(gateway_reject_counts(two), "5 (GatewayNotOwner 2, GatewayRateLimit 3)");
  uint64_t last[11] = {};
  last[10] = 9;
  EXPECT_EQ(gateway_reject_counts(last), "9 (GatewayBalanceShort 9)");
}

}  // namespace
}  // namespace quovix::live
