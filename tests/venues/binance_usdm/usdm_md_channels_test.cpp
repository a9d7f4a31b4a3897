// Which instruments subscribe takes and what it prepares for them (books, mark-price
// streams, funding intervals, snapshot depth), the channels' stream URLs, and how the md,
// trades and ticker connection states become engine events and lines. No connection is
// opened here: the state reports are fed as the connections would make them.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/net/reactor.hpp"
#include "support/log_capture.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/md_feed.hpp"
#include "venues/binance_usdm/usdm_channel_rig.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using test::add_instrument;
using test::AttachRig;
using test::link_events;
using test::info_json;
using test::json_reply;
using test::log_lines;
using test::loopback_table;
using test::symbol_json;

constexpr const char* kSymbols[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "BNBUSDT", "ADAUSDT",
                                    "DOGEUSDT", "TRXUSDT", "DOTUSDT", "LTCUSDT", "LINKUSDT", "AVAXUSDT"};

// A venue over instruments 0..n-1 of venue index 0 (perpetuals but for the given spot
// ones), attached to real rings.
class UsdmChannels : public ::testing::Test, protected AttachRig {
 protected:
  ~UsdmChannels() override {
    venue.reset();
    (void)log_lines();
  }

  void instruments(std::size_t n, std::vector<uint32_t> spot = {}) {
    for (std::size_t i = 0; i < n; ++i) {
      Instrument& in = add_instrument(*table, kSymbols[i]);
      in.asset_class = AssetClass::Perpetual;
      ASSERT_EQ(symbols.insert(0, static_cast<uint32_t>(i), kSymbols[i]),
                InstrumentIndex::InsertResult::Ok);
    }
    for (uint32_t id : spot) table->instruments[id].asset_class = AssetClass::Spot;
  }

  void make(ConfigTextMap extra = {}, uint8_t pool_primary = 255, bool attached = true) {
    VenueFactoryContext context;
    context.orders_off = 1;
    context.pool_primary = pool_primary;
    VenueConfig t = loopback_table("http://127.0.0.1:1", std::move(extra));
    t.ws_url = "wss://fstream.binancefuture.com/";
    venue = std::make_unique<BinanceUsdmVenue>(VenueId{0}, parse_venue_config(t, context));
    if (attached) attach(*venue);
    (void)log_lines();
  }

  void subscribe(std::vector<uint32_t> ids) { venue->subscribe(ids.data(), ids.size()); }

  std::unique_ptr<BinanceUsdmVenue> venue;
};

TEST_F(UsdmChannels, SubscribeTakesEachOwnIdOnceAndBooksIt) {
  instruments(3);
  ASSERT_EQ(symbols.insert(7, 3, "OTHERUSDT"), InstrumentIndex::InsertResult::Ok);  // another venue's
  make();
  subscribe({1, 1, 3, 0, 900});
  subscribe({0, 2, 1});
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(venue->md_feed()->ids, (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_NE(depth_entry(*venue->md_feed(), 1), nullptr);
  EXPECT_EQ(depth_entry(*venue->md_feed(), 3), nullptr);
  EXPECT_EQ(venue->status_counts().books_subscribed, 3u);
  EXPECT_EQ(venue->mark_price_ids(), (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(venue->last_activity_ns().size(), 3u);
  EXPECT_GT(venue->first_subscribe_ns(), 0);
  EXPECT_FALSE(venue->md_feed()->ticker_dedupe);  // no ticker connection
  EXPECT_EQ(log_lines().find("OTHERUSDT"), std::string::npos);
}

// A venue without an index (255) takes any id, but books only valid records of its own.
TEST_F(UsdmChannels, AVenueWithoutIndexTakesUnknownIdsWithoutBooks) {
  instruments(1);
  VenueFactoryContext context;
  context.orders_off = 1;
  ASSERT_EQ(symbols.insert(255, 5, "ODDUSDT"), InstrumentIndex::InsertResult::Ok);
  venue = std::make_unique<BinanceUsdmVenue>(
      VenueId{255}, parse_venue_config(loopback_table("http://127.0.0.1:1"), context));
  attach(*venue);
  subscribe({0, 5, 300, 5});
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 5, 300}));
  EXPECT_EQ(venue->md_feed()->ids, (std::vector<uint32_t>{5}));
  // The activity table covers the instrument table's ids only.
  EXPECT_EQ(venue->last_activity_ns().size(), 6u);
}

TEST_F(UsdmChannels, SubscribeBeforeAttachTakesNothing) {
  instruments(2);
  make({}, 255, false);
  subscribe({0, 1});
  EXPECT_TRUE(venue->subscribed().empty());
  EXPECT_EQ(venue->md_feed(), nullptr);
  EXPECT_GT(venue->first_subscribe_ns(), 0);
  EXPECT_EQ(venue->snapshot_depth(), 1000);
  const int64_t first = venue->first_subscribe_ns();
  attach(*venue);
  subscribe({0});
  EXPECT_EQ(venue->first_subscribe_ns(), first);
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0}));
}

TEST_F(UsdmChannels, SnapshotDepthFollowsTheLimitOrTheCount) {
  struct Case {
    const char* depth_limit;  // nullptr: the key unset
    std::size_t count;
    int32_t depth;
  };
  const Case cases[] = {{nullptr, 0, 1000}, {nullptr, 10, 1000}, {nullptr, 11, 100},
                        {"500", 11, 500},   {"500", 1, 500},     {"100", 3, 100}};
  instruments(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.depth_limit ? std::string(" limit ") + c.depth_limit : ""));
    ConfigTextMap extra;
    if (c.depth_limit != nullptr) extra = {{"depth_limit", c.depth_limit}};
    make(extra);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < c.count; ++i) ids.push_back(i);
    subscribe(ids);
    EXPECT_EQ(venue->snapshot_depth(), c.depth);
  }
}

// Intervals from fundingInfo, else 8 h; instruments of the spot class get no mark price.
TEST_F(UsdmChannels, MarkPriceStreamsAndFundingIntervals) {
  test::FakeHttpServer server;
  server.on("GET", "/fapi/v1/exchangeInfo",
            json_reply(info_json(symbol_json("BTCUSDT") + "," + symbol_json("ETHUSDT") + "," +
                                symbol_json("SOLUSDT"))));
  server.on("GET", "/fapi/v1/fundingInfo",
            json_reply(R"([{"symbol":"BTCUSDT","fundingIntervalHours":4}])"));
  instruments(3, {2});
  VenueFactoryContext context;
  context.orders_off = 1;
  venue = std::make_unique<BinanceUsdmVenue>(
      VenueId{0}, parse_venue_config(loopback_table(server.url()), context));
  const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The reference data makes every row a perpetual; a spot-class row gets no mark price.
  table->instruments[2].asset_class = AssetClass::Spot;
  attach(*venue);
  // The parser's own default must not pass for the venue's.
  venue->md_feed()->json.funding[1].interval_ns = 1;
  subscribe({2, 0, 1});
  EXPECT_EQ(venue->mark_price_ids(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(venue->md_feed()->json.funding[0].interval_ns, 4 * kHourNs);
  EXPECT_EQ(venue->md_feed()->json.funding[1].interval_ns, 28'800'000'000'000);
  EXPECT_EQ(venue->trades_url(),
            "ws://127.0.0.1:1/market/stream?streams=solusdt@aggTrade/btcusdt@aggTrade/"
            "ethusdt@aggTrade/btcusdt@markPrice@1s/ethusdt@markPrice@1s");
}

TEST_F(UsdmChannels, StreamUrlsNameEachBookedInstrumentInOrder) {
  instruments(2);
  make({{"md_ticker_conns", "2"}});
  EXPECT_TRUE(venue->md_feed()->ticker_dedupe);
  EXPECT_EQ(venue->md_url(), "wss://fstream.binancefuture.com/public/stream?streams=");
  subscribe({1, 0});
  EXPECT_EQ(venue->md_url(),
            "wss://fstream.binancefuture.com/public/stream?streams=ethusdt@depth@100ms/"
            "ethusdt@bookTicker/btcusdt@depth@100ms/btcusdt@bookTicker");
  EXPECT_EQ(
      venue->trades_url(),
      "wss://fstream.binancefuture.com/market/stream?streams=ethusdt@aggTrade/btcusdt@aggTrade/"
      "ethusdt@markPrice@1s/btcusdt@markPrice@1s");
  EXPECT_EQ(venue->ticker_url(),
            "wss://fstream.binancefuture.com/public/stream?streams=ethusdt@bookTicker/"
            "btcusdt@bookTicker");
}

// A pool member trades the primary's instruments: it takes them but keeps no books.
TEST_F(UsdmChannels, APoolMemberSubscribesWithoutBooks) {
  instruments(2);
  make({}, 0);
  subscribe({0, 1});
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(venue->md_feed()->ids.empty());
  EXPECT_TRUE(venue->mark_price_ids().empty());
  EXPECT_EQ(venue->status_counts().books_subscribed, 0u);
  // Publication keeps it: other threads see no books of the member either.
  venue->publish_status();
  EXPECT_EQ(venue->read_status().books_subscribed, 0u);
}

TEST_F(UsdmChannels, MdStatesBecomeLiveDisconnectedLive) {
  instruments(1);
  make();
  subscribe({0});
  for (uint8_t s : {1, 2, 4, 5, 6, 7}) venue->on_md_state(s);
  EXPECT_EQ(link_events(*md_ring), (std::vector<int>{2}));
  EXPECT_EQ(venue->status_counts().md_state, 2);
  venue->on_md_state(10);
  EXPECT_EQ(venue->status_counts().md_state, 0);
  venue->on_md_state(1);
  venue->on_md_state(7);
  EXPECT_EQ(link_events(*md_ring), (std::vector<int>{0, 2}));
  EXPECT_EQ(venue->md_reconnects(), 1u);
  EXPECT_EQ(venue->status_counts().reconnects, 1);
  // Stale is reported; a drop from Connecting is not.
  venue->on_md_state(8);
  venue->on_md_state(9);
  venue->on_md_state(1);
  venue->on_md_state(0);
  EXPECT_EQ(link_events(*md_ring), (std::vector<int>{3, 0}));
  EXPECT_TRUE(link_events(*ev_ring).empty());
  const std::string log = log_lines();
  EXPECT_NE(log.find("um: md channel -> Live"), std::string::npos) << log;
  EXPECT_NE(log.find("um: md channel -> Stale"), std::string::npos) << log;
  EXPECT_NE(log.find("um: md channel -> Disconnected"), std::string::npos) << log;
}

TEST_F(UsdmChannels, TradesAndTickerStatesWriteLinesOnly) {
  instruments(1);
  make();
  for (uint8_t s : {1, 7, 8, 10}) venue->on_trades_state(s);
  std::string log = log_lines();
  EXPECT_EQ(quovix::test::count_of(log, "um: trades channel -> Live"), 1u) << log;
  EXPECT_EQ(quovix::test::count_of(log, "um: trades channel -> Disconnected"), 1u) << log;
  EXPECT_EQ(quovix::test::count_of(log, "trades channel"), 2u) << log;
  EXPECT_EQ(venue->trades_link(), 0);
  // Connecting then down writes nothing.
  venue->on_trades_state(1);
  venue->on_trades_state(0);
  for (uint8_t s : {1, 7, 8, 7, 9, 0}) venue->on_ticker_state(s);
  log = log_lines();
  EXPECT_EQ(log.find("trades channel"), std::string::npos) << log;
  EXPECT_EQ(quovix::test::count_of(log, "um: ticker channel -> Live"), 2u) << log;
  EXPECT_EQ(quovix::test::count_of(log, "um: ticker channel -> Disconnected"), 2u) << log;
  EXPECT_TRUE(link_events(*md_ring).empty());
  EXPECT_TRUE(link_events(*ev_ring).empty());
}

TEST_F(UsdmChannels, NoEventBeforeAttach) {
  make({}, 255, false);
  venue->on_md_state(7);
  EXPECT_TRUE(link_events(*md_ring).empty());
  EXPECT_EQ(venue->md_link(), 2);
}

TEST_F(UsdmChannels, ConnectBeforeAttachThrows) {
  make({}, 255, false);
  net::Reactor reactor(net::ReactorBackend::epoll);
  try {
    venue->connect(reactor);
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "BinanceUsdmVenue::connect before attach");
  }
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->rest_channel(), nullptr);
  EXPECT_EQ(venue->tick_timer(), 0u);
}

// The session builds binance_usdm with this factory, for dry runs and for trading.
TEST(UsdmKind, TheSessionRegistryBuildsTheKind) {
  std::vector<VenueKind> table;
  register_venue_kinds(table);
  const VenueKind* before = find_venue_kind(table, "binance_usdm");
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(venue_kind_built(*before));
  live::register_session_venue_kinds(table);
  const VenueKind* row = find_venue_kind(table, "binance_usdm");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(venue_kind_built(*row));
  EXPECT_EQ(row->factory, binance_usdm_kind().factory);
  EXPECT_EQ(row->keys.size(), binance_usdm_keys().size());
  VenueConfig v = loopback_table("http://127.0.0.1:1");
  VenueFactoryContext context;
  context.orders_off = 1;
  std::unique_ptr<Venue> venue = row->factory(VenueId{0}, v, context);
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->name(), "um");
  context.orders_off = 0;
  const std::unique_ptr<Venue> trading = row->factory(VenueId{0}, v, context);
  ASSERT_NE(trading, nullptr);
  EXPECT_EQ(trading->readiness().private_stream, 1);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
