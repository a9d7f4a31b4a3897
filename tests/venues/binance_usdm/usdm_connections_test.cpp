// The venue's connections against loopback peers: what connect opens (md, trades, ticker
// connections on their stream targets, the REST channel, the tick timer, the capture
// files) in each situation, how disconnect closes them, and that the pair repeats.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/usdm_channel_rig.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;
using test::add_instrument;
using test::AttachRig;
using test::link_events;
using test::FakeHttpServer;
using test::json_reply;
using test::log_lines;
using test::loopback_table;

using V = BinanceUsdmVenue;

// The request-target of an upgrade request: "GET <target> HTTP/1.1".
std::string target_of(const std::string& request) {
  const std::size_t from = request.find(' ');
  const std::size_t to = request.find(' ', from + 1);
  if (from == std::string::npos || to == std::string::npos) return {};
  return request.substr(from + 1, to - from - 1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "qv_um_links_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    for (const char* role : {"md", "trades", "user", "order"}) ::unlink(file(role).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& role) const { return path_ + "/um-" + role + ".jsonl"; }

 private:
  std::string path_;
};

class UsdmLinks : public ::testing::Test, protected AttachRig {
 protected:
  UsdmLinks() : reactor(net::ReactorBackend::epoll) {
    rest.on("GET", "/fapi/v1/time", json_reply(R"({"serverTime":1700000000000})"));
    rest.set_default(json_reply("{}"));
    const char* names[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};
    for (uint32_t i = 0; i < 3; ++i) {
      add_instrument(*table, names[i]).asset_class = AssetClass::Perpetual;
      EXPECT_EQ(symbols.insert(0, i, names[i]), InstrumentIndex::InsertResult::Ok);
    }
  }
  ~UsdmLinks() override {
    venue.reset();
    (void)log_lines();
  }

  void make(WsPeer& peer, ConfigTextMap extra = {}, std::vector<uint32_t> ids = {0, 1},
            VenueFactoryContext context = {}) {
    context.orders_off = 1;
    VenueConfig t = loopback_table(rest.url(), std::move(extra));
    t.ws_url = peer.url("/");
    t.insecure_tls = insecure;
    venue = std::make_unique<V>(VenueId{0}, parse_venue_config(t, context));
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    (void)log_lines();
  }

  // Polls the reactor until done() holds; false after the bound.
  // A bound, not a figure: an instrumented build on a loaded machine may take seconds
  // over a TLS handshake.
  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }

  // The targets of the first n upgrades the peer answered, sorted.
  std::vector<std::string> targets(WsPeer& peer, std::size_t from, std::size_t n) {
    EXPECT_TRUE(pump([&] {
      if (peer.connections() < from + n) return false;
      for (std::size_t i = from; i < from + n; ++i) {
        if (!peer.upgraded(i)) return false;
      }
      return true;
    }));
    std::vector<std::string> out;
    for (std::size_t i = from; i < std::min(peer.connections(), from + n); ++i) {
      out.push_back(target_of(peer.request(i)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every channel the venue holds is live on the client's side (a close frame goes out
  // on an open session only).
  bool channels_live() {
    std::vector<V::ChannelView> views = {venue->channel(V::kRoleMd), venue->channel(V::kRoleTrades)};
    for (uint32_t i = 0; i < 8; ++i) views.push_back(venue->channel(V::kRoleTicker, i));
    for (const V::ChannelView& v : views) {
      if (v.exists && v.state != 7) return false;
    }
    return true;
  }

  // Every connection from..from+n-1 got a close frame of 1000 "client closing".
  void expect_closed(WsPeer& peer, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(pump([&] { return peer.close_code(i) != -1; }));
      EXPECT_EQ(peer.close_code(i), 1000);
      bool reason = false;
      for (const auto& f : peer.frames(i)) {
        if (f.opcode == 8) reason = f.payload.size() > 2 && f.payload.substr(2) == "client closing";
      }
      EXPECT_TRUE(reason);
    }
  }

  FakeHttpServer rest;
  bool insecure = false;  // the TLS peer's test certificate is not checked
  net::Reactor reactor;
  std::unique_ptr<V> venue;
};

const char* const kMdTarget =
    "/public/stream?streams=btcusdt@depth@100ms/btcusdt@bookTicker/ethusdt@depth@100ms/"
    "ethusdt@bookTicker";
const char* const kTradesTarget =
    "/market/stream?streams=btcusdt@aggTrade/ethusdt@aggTrade/btcusdt@markPrice@1s/"
    "ethusdt@markPrice@1s";
const char* const kTickerTarget = "/public/stream?streams=btcusdt@bookTicker/ethusdt@bookTicker";

TEST_F(UsdmLinks, ConnectOpensEveryChannelAndDisconnectClosesThemRepeatably) {
  WsPeer peer;
  make(peer, {{"md_ticker_conns", "2"}});
  std::vector<std::string> expected = {kMdTarget, kTradesTarget, kTickerTarget, kTickerTarget};
  std::sort(expected.begin(), expected.end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t from = peer.connections();
    venue->connect(reactor);
    EXPECT_TRUE(venue->connected());
    ASSERT_NE(venue->rest_channel(), nullptr);
    EXPECT_NE(venue->tick_timer(), 0u);
    EXPECT_EQ(targets(peer, from, 4), expected);
    ASSERT_TRUE(pump([&] { return channels_live(); }));
    EXPECT_EQ(venue->trades_link(), 2);
    EXPECT_EQ(link_events(*md_ring), (std::vector<int>{2}));
    venue->disconnect();
    EXPECT_FALSE(venue->connected());
    EXPECT_EQ(venue->tick_timer(), 0u);
    EXPECT_EQ(venue->rest_channel(), nullptr);
    EXPECT_EQ(venue->md_link(), 0);
    EXPECT_EQ(link_events(*md_ring), (std::vector<int>{0}));
    expect_closed(peer, from, 4);
    venue->disconnect();  // a second one does nothing
  }
  EXPECT_TRUE(link_events(*ev_ring).empty());
  const std::string log = log_lines();
  EXPECT_NE(log.find("um: connecting (dry_run=true, ws_orders=true, user_stream=false, "
                     "pool_member=false)"),
            std::string::npos)
      << log;
}

TEST_F(UsdmLinks, WithoutInstrumentsOnlyTheMdChannelOpens) {
  WsPeer peer;
  make(peer, {{"md_ticker_conns", "3"}}, {});
  venue->connect(reactor);
  const std::vector<std::string> t = targets(peer, 0, 1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "/public/stream?streams=");
  EXPECT_FALSE(venue->channel(V::kRoleTrades).exists);
  EXPECT_EQ(venue->ticker_connections(), 0u);
  EXPECT_EQ(venue->rest_channel()->max_queue(), 32u);
  venue->disconnect();
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(UsdmLinks, TickerConnectionsByCount) {
  for (const char* n : {"0", "8"}) {
    SCOPED_TRACE(n);
    WsPeer peer;
    make(peer, {{"md_ticker_conns", n}});
    venue->connect(reactor);
    const uint32_t count = std::string(n) == "8" ? 8 : 0;
    EXPECT_EQ(venue->ticker_connections(), count);
    const std::vector<std::string> t = targets(peer, 0, 2 + count);
    EXPECT_EQ(std::count(t.begin(), t.end(), kTickerTarget), count);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(venue->channel(V::kRoleTicker, i).url, peer.url("") + kTickerTarget);
    }
    ASSERT_TRUE(pump([&] { return channels_live(); }));
    venue->disconnect();
    expect_closed(peer, 0, 2 + count);
  }
}

TEST_F(UsdmLinks, APoolMemberOpensNoMarketData) {
  WsPeer peer;
  VenueFactoryContext context;
  context.pool_primary = 0;
  make(peer, {{"md_ticker_conns", "2"}}, {0, 1}, context);
  venue->connect(reactor);
  EXPECT_NE(venue->rest_channel(), nullptr);
  EXPECT_FALSE(venue->channel(V::kRoleMd).exists);
  EXPECT_FALSE(venue->channel(V::kRoleTrades).exists);
  EXPECT_EQ(venue->ticker_connections(), 0u);
  EXPECT_EQ(venue->status_counts().books_subscribed, 0u);
  venue->disconnect();
}

// A subscribe on a connected venue sets the REST queue and reopens the streams with the
// new list.
TEST_F(UsdmLinks, SubscribeOnAConnectedVenueReopensTheChannels) {
  WsPeer peer;
  make(peer, {}, {0});
  venue->connect(reactor);
  EXPECT_EQ(venue->rest_channel()->max_queue(), 36u);
  ASSERT_EQ(targets(peer, 0, 2).size(), 2u);
  ASSERT_TRUE(pump([&] { return channels_live(); }));
  const uint32_t more[] = {1, 2};
  venue->subscribe(more, 2);
  EXPECT_EQ(venue->rest_channel()->max_queue(), 44u);
  expect_closed(peer, 0, 2);
  const std::vector<std::string> t = targets(peer, 2, 2);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0],
            "/market/stream?streams=btcusdt@aggTrade/ethusdt@aggTrade/solusdt@aggTrade/"
            "btcusdt@markPrice@1s/ethusdt@markPrice@1s/solusdt@markPrice@1s");
  EXPECT_EQ(t[1],
            "/public/stream?streams=btcusdt@depth@100ms/btcusdt@bookTicker/ethusdt@depth@100ms/"
            "ethusdt@bookTicker/solusdt@depth@100ms/solusdt@bookTicker");
  ASSERT_TRUE(pump([&] { return channels_live(); }));
  EXPECT_EQ(link_events(*md_ring), (std::vector<int>{2, 0, 2}));
  venue->disconnect();
}

// The peer drops the md connection: the engine sees it lost at once, the connection
// backs off, comes back on the same target and is reported live again.
TEST_F(UsdmLinks, ADroppedMdConnectionComesBack) {
  WsPeer peer;
  make(peer);
  venue->connect(reactor);
  ASSERT_EQ(targets(peer, 0, 2).size(), 2u);
  ASSERT_TRUE(pump([&] { return channels_live(); }));
  std::size_t md = 0;
  while (md < 2 && target_of(peer.request(md)) != kMdTarget) ++md;
  ASSERT_LT(md, 2u);
  peer.close(md);
  ASSERT_TRUE(pump([&] { return venue->md_reconnects() == 1 && venue->md_link() == 2; }));
  EXPECT_EQ(link_events(*md_ring), (std::vector<int>{2, 0, 2}));
  EXPECT_EQ(target_of(peer.request(2)), kMdTarget);
  EXPECT_EQ(venue->status_counts().reconnects, 1);
  EXPECT_EQ(venue->trades_link(), 2);
  venue->disconnect();
}

TEST_F(UsdmLinks, TheUrlSchemeChoosesTlsOrPlain) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    WsPeerOptions o;
    o.tls = tls;
    WsPeer peer(o);
    insecure = true;
    make(peer);
    venue->connect(reactor);
    EXPECT_EQ(venue->channel(V::kRoleMd).tls, tls);
    EXPECT_EQ(venue->channel(V::kRoleTrades).tls, tls);
    EXPECT_EQ(targets(peer, 0, 2).size(), 2u);
    ASSERT_TRUE(pump([&] { return channels_live(); }));
    venue->disconnect();
    expect_closed(peer, 0, 2);
  }
}

// The md and trades frames go to their capture files; the user and order files open too.
TEST_F(UsdmLinks, ConnectOpensTheCaptureFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WsPeer peer;
  VenueFactoryContext context;
  context.record_dir = dir.path();
  make(peer, {}, {0, 1}, context);
  venue->connect(reactor);
  ASSERT_EQ(targets(peer, 0, 2).size(), 2u);
  const std::string frame = R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade"}})";
  for (std::size_t i = 0; i < 2; ++i) peer.send(i, quovix::test::ws_text(frame));
  ASSERT_TRUE(pump([&] {
    venue->flush_recorders();
    return read_file(dir.file("md")).find(frame) != std::string::npos &&
           read_file(dir.file("trades")).find(frame) != std::string::npos;
  }));
  venue->disconnect();
  EXPECT_EQ(quovix::test::count_of(read_file(dir.file("md")), frame), 1u);
  for (const char* role : {"user", "order"}) {
    EXPECT_EQ(::access(dir.file(role).c_str(), F_OK), 0) << role;
  }
}

TEST_F(UsdmLinks, ConnectAsksForTheServerTime) {
  WsPeer peer;
  make(peer);
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] {
    for (const auto& r : rest.requests()) {
      if (r.target.rfind("/fapi/v1/time", 0) == 0) return true;
    }
    return false;
  }));
  venue->disconnect();
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
