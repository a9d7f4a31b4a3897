// What the md channel subscribes: the instruments subscribe takes and the book entry each
// gets, the public/subscribe requests (read back with simdjson's DOM parser, and one
// golden text), what a second attach keeps, the configured ticks attach fills in, and
// the single-book resubscription that waits for an open channel.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/deribit/deribit_md_rig.hpp"

namespace quovix::venues::deribit {
namespace {

using md_rig::count_of;
using md_rig::DeribitRig;
using md_rig::rig_config;
using md_rig::rig_log;

class DeribitSubscriptions : public ::testing::Test, protected DeribitRig {
 protected:
  ~DeribitSubscriptions() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)rig_log();
  }
  void make(DeribitVenueConfig c = rig_config(), VenueId id = VenueId{0}) {
    venue = std::make_unique<DeribitVenue>(id, std::move(c));
    attach(*venue);
  }
  void take(std::vector<uint32_t> ids) { venue->subscribe(ids.data(), ids.size()); }

  std::unique_ptr<DeribitVenue> venue;
};

// One request as the DOM reads it: the members in order and the channel names.
struct SubsRead {
  std::vector<std::string> keys;
  std::string jsonrpc;
  int64_t id = 0;
  std::string method;
  std::vector<std::string> params_keys;
  std::vector<std::string> channels;
};

SubsRead subs_read(const std::string& text) {
  SubsRead r;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(text)).get(doc) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not JSON: " << text;
    return r;
  }
  simdjson::dom::object root;
  if (doc.get(root) != simdjson::SUCCESS) return r;
  for (auto field : root) r.keys.emplace_back(field.key);
  std::string_view sv;
  if (root["jsonrpc"].get(sv) == simdjson::SUCCESS) r.jsonrpc = sv;
  if (root["id"].get(r.id) != simdjson::SUCCESS) r.id = -1;
  if (root["method"].get(sv) == simdjson::SUCCESS) r.method = sv;
  simdjson::dom::object params;
  if (root["params"].get(params) == simdjson::SUCCESS) {
    for (auto field : params) r.params_keys.emplace_back(field.key);
    simdjson::dom::array channels;
    if (params["channels"].get(channels) == simdjson::SUCCESS) {
      for (auto ch : channels) {
        if (ch.get(sv) == simdjson::SUCCESS) r.channels.emplace_back(sv);
      }
    }
  }
  return r;
}

TEST_F(DeribitSubscriptions, SeventyInstrumentsGiveThreeRequestsOf32AtMost) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(add("BTC-" + std::to_string(1000 + i) + "-C"));
  make();
  take(ids);
  const DeribitMdFeed& feed = *venue->md_feed();
  ASSERT_EQ(feed.requests().size(), 3u);
  EXPECT_EQ(feed.request_channels(), (std::vector<uint32_t>{96, 96, 18}));
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE("request " + std::to_string(b));
    const std::string& text = feed.requests()[b];
    EXPECT_EQ(text.find(' '), std::string::npos);
    const SubsRead r = subs_read(text);
    EXPECT_EQ(r.keys, (std::vector<std::string>{"jsonrpc", "id", "method", "params"}));
    EXPECT_EQ(r.jsonrpc, "2.0");
    EXPECT_EQ(r.id, static_cast<int64_t>(1000 + b));
    EXPECT_EQ(r.method, "public/subscribe");
    EXPECT_EQ(r.params_keys, std::vector<std::string>{"channels"});
    std::vector<std::string> want;
    for (std::size_t i = 32 * b; i < std::min<std::size_t>(70, 32 * (b + 1)); ++i) {
      const std::string sym = "BTC-" + std::to_string(1000 + i) + "-C";
      want.push_back("book." + sym + ".100ms");
      want.push_back("ticker." + sym + ".100ms");
      want.push_back("trades." + sym + ".100ms");
    }
    EXPECT_EQ(r.channels, want);
  }
  EXPECT_EQ(venue->subscribed(), ids);
  EXPECT_EQ(feed.books().size(), 70u);
}

TEST_F(DeribitSubscriptions, TheIntervalsAreUsedAsConfigured) {
  add("BTC-PERPETUAL");
  add("btc-27dec24-100000-c");  // the index keeps it upper-cased
  DeribitVenueConfig c = rig_config();
  c.book_interval = "agg2";
  c.trades_interval = "agg2";
  make(c);
  take({0, 1});
  const DeribitMdFeed& feed = *venue->md_feed();
  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(feed.requests()[0],
            R"({"jsonrpc":"2.0","id":1000,"method":"public/subscribe","params":{"channels":[)"
            R"("book.BTC-PERPETUAL.agg2","ticker.BTC-PERPETUAL.100ms","trades.BTC-PERPETUAL.agg2",)"
            R"("book.BTC-27DEC24-100000-C.agg2","ticker.BTC-27DEC24-100000-C.100ms",)"
            R"("trades.BTC-27DEC24-100000-C.agg2"]}})");
  EXPECT_EQ(feed.book_channel(1), "book.BTC-27DEC24-100000-C.agg2");
  EXPECT_EQ(feed.ticker_channel(0), "ticker.BTC-PERPETUAL.100ms");
  EXPECT_EQ(feed.trades_channel(0), "trades.BTC-PERPETUAL.agg2");
}

TEST_F(DeribitSubscriptions, SubscribeBeforeAttachAddsNothing) {
  add("BTC-PERPETUAL");
  venue = std::make_unique<DeribitVenue>(VenueId{0}, rig_config());
  take({0});
  EXPECT_TRUE(venue->subscribed().empty());
  EXPECT_EQ(venue->md_feed(), nullptr);
  attach(*venue);
  take({0});
  EXPECT_EQ(venue->subscribed(), std::vector<uint32_t>{0});
  ASSERT_NE(venue->md_feed()->entry(0), nullptr);
  EXPECT_EQ(venue->md_feed()->requests().size(), 1u);
}

TEST_F(DeribitSubscriptions, OnlyKnownIdsOfThisVenueAreTaken) {
  add("BTC-PERPETUAL");     // 0, this venue
  add("ETH-PERPETUAL", 1);  // 1, another venue's
  add("SOL-PERPETUAL");     // 2, this venue
  const std::vector<uint32_t> asked = {0, 1, 200, 300, 2, 0};
  const struct {
    const char* name;
    VenueId id;
    std::vector<uint32_t> subscribed;
    std::vector<uint32_t> entries;
  } cases[] = {
      {"venue 0", VenueId{0}, {0, 2}, {0, 2}},
      // A venue without an index takes every id; only known ones below 256 get books.
      {"venue 255", VenueId{255}, {0, 1, 200, 300, 2}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_config(), c.id);
    take(asked);
    EXPECT_EQ(venue->subscribed(), c.subscribed);
    EXPECT_EQ(venue->md_feed()->books().instruments(), c.entries);
  }
}

TEST_F(DeribitSubscriptions, RepeatedIdsChangeNothing) {
  add("BTC-PERPETUAL");
  add("ETH-PERPETUAL");
  make();
  take({0, 1});
  const std::vector<std::string> requests = venue->md_feed()->requests();
  const DeribitBookEntry* btc = venue->md_feed()->entry(0);
  take({1, 0, 1});
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(venue->md_feed()->requests(), requests);
  EXPECT_EQ(venue->md_feed()->entry(0), btc);
  EXPECT_EQ(venue->md_feed()->books().size(), 2u);
}

TEST_F(DeribitSubscriptions, ASecondAttachStartsFromAnEmptyFeedAndKeepsTheList) {
  add("BTC-PERPETUAL");
  add("ETH-PERPETUAL");
  make();
  take({0});
  attach(*venue);
  ASSERT_NE(venue->md_feed(), nullptr);
  EXPECT_TRUE(venue->md_feed()->books().empty());
  EXPECT_EQ(venue->subscribed(), std::vector<uint32_t>{0});
  take({0, 1});
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(venue->md_feed()->books().instruments(), std::vector<uint32_t>{1});
  EXPECT_EQ(venue->md_feed()->request_channels(), std::vector<uint32_t>{3});
  EXPECT_EQ(venue->md_feed()->name(), "drb");
}

TEST_F(DeribitSubscriptions, AttachGivesInstrumentsWithoutBandsTheirConfiguredTick) {
  add("BTC-PERPETUAL", 0, 50'000'000);
  add("ETH-PERPETUAL", 0, 5'000'000);
  add("SOL-PERPETUAL", 1, 1'000'000);  // another venue's
  venue = std::make_unique<DeribitVenue>(VenueId{0}, rig_config());
  venue->tick_steps_table()[0].base_tick = 250'000'000;  // from the reference data
  attach(*venue);
  EXPECT_EQ(venue->tick_steps(0).base_tick, 250'000'000);
  EXPECT_EQ(venue->tick_steps(1).base_tick, 5'000'000);
  EXPECT_EQ(venue->tick_steps(2).base_tick, 0);
}

TEST_F(DeribitSubscriptions, AResubscriptionWaitsForAnOpenChannel) {
  add("BTC-PERPETUAL");
  add("ETH-PERPETUAL");
  add("SOL-PERPETUAL");
  make();
  take({0});
  venue->resubscribe_book(0);  // never connected
  EXPECT_EQ(rig_log().find("resubscribing"), std::string::npos);

  // Connected, but the reactor never runs: the channel is still resolving.
  net::Reactor reactor(net::ReactorBackend::epoll);
  venue->connect(reactor);
  ASSERT_TRUE(venue->md_channel().exists);
  EXPECT_NE(venue->md_channel().state, 7);
  (void)rig_log();
  venue->resubscribe_book(0);
  EXPECT_EQ(rig_log().find("resubscribing"), std::string::npos);
  EXPECT_EQ(venue->md_channel().send_failures, 0u);

  // The REST queue follows the list.
  ASSERT_TRUE(venue->has_rest_channel());
  EXPECT_EQ(venue->rest_channel()->max_queue(), RestChannel::venue_queue(1));
  take({1, 2});
  EXPECT_EQ(venue->rest_channel()->max_queue(), 32u + 4u * 3u);
  EXPECT_TRUE(venue->md_channel().exists);
  EXPECT_EQ(count_of(rig_log(), "md channel lost"), 0u);  // it never was up
  venue->disconnect();
  // Its connections (and their resolver threads, which post to it) go before the reactor.
  venue.reset();
}

}  // namespace
}  // namespace quovix::venues::deribit
