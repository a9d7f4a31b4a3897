#include "quovix/venues/venue_lifecycle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues {
namespace {

// The members and steps a venue reaches, opened up for the test.
struct Probe : VenueLifecycle {
  using VenueLifecycle::alive_;
  using VenueLifecycle::cancel_tick;
  using VenueLifecycle::connect_wanted;
  using VenueLifecycle::connect_whole;
  using VenueLifecycle::connected_;
  using VenueLifecycle::end_callbacks;
  using VenueLifecycle::reactor_;
  using VenueLifecycle::tick_timer_;
};

std::unique_ptr<RestChannel> channel(net::Reactor& reactor) {
  return std::make_unique<RestChannel>(
      reactor, RestChannel::venue_options("http://127.0.0.1:1", "", false, 1000, {}, 1));
}

TEST(ConnectWhole, OpenThatStandsLeavesTheVenueConnected) {
  net::Reactor reactor(net::ReactorBackend::epoll);
  Probe v;
  std::unique_ptr<RestChannel> slot;
  auto rest = channel(reactor);
  RestChannel* const built = rest.get();
  std::vector<std::string> steps;
  v.connect_whole(
      reactor, slot, std::move(rest),
      [&] {
        // The steps before the connections see the venue connected, with its channel.
        EXPECT_EQ(v.connected_, 1);
        EXPECT_EQ(v.reactor_, &reactor);
        EXPECT_EQ(slot.get(), built);
        steps.emplace_back("prepare");
      },
      [&] { steps.emplace_back("open"); }, [&] { steps.emplace_back("undo"); });
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "open"}));
  EXPECT_EQ(v.connected_, 1);
  EXPECT_EQ(v.reactor_, &reactor);
  EXPECT_EQ(slot.get(), built);
}

TEST(ConnectWhole, OpenThatThrowsPutsTheVenueBack) {
  net::Reactor before(net::ReactorBackend::epoll);
  net::Reactor reactor(net::ReactorBackend::epoll);
  Probe v;
  v.reactor_ = &before;
  std::unique_ptr<RestChannel> slot;
  int undos = 0;
  try {
    v.connect_whole(
        reactor, slot, channel(reactor), [] {}, [] { throw std::runtime_error("no connection"); },
        [&] {
          // undo runs with the venue put back, before its channel goes.
          EXPECT_EQ(v.connected_, 0);
          EXPECT_EQ(v.reactor_, &before);
          EXPECT_NE(slot, nullptr);
          ++undos;
        });
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no connection");
  }
  EXPECT_EQ(undos, 1);
  EXPECT_EQ(v.connected_, 0);
  EXPECT_EQ(v.reactor_, &before);
  EXPECT_EQ(slot, nullptr);
}

TEST(ConnectWanted, ConnectedSkipsAndUnattachedThrowsTheClassName) {
  Probe v;
  EXPECT_TRUE(v.connect_wanted(true, "SomeVenue"));
  try {
    (void)v.connect_wanted(false, "SomeVenue");
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "SomeVenue::connect before attach");
  }
  v.connected_ = 1;
  EXPECT_FALSE(v.connect_wanted(false, "SomeVenue"));  // a second connect does nothing
}

TEST(VenueLifecycleTeardown, TickTimerAndTokenGo) {
  net::Reactor reactor(net::ReactorBackend::epoll);
  Probe v;
  const std::weak_ptr<int> token = v.alive_;
  v.cancel_tick();  // none pending
  EXPECT_EQ(v.tick_timer_, 0u);
  v.tick_timer_ = 7;  // no reactor to cancel it on
  v.cancel_tick();
  EXPECT_EQ(v.tick_timer_, 0u);
  v.reactor_ = &reactor;
  v.tick_timer_ = reactor.schedule_after(1'000'000'000, [] {});
  ASSERT_NE(v.tick_timer_, 0u);
  v.end_callbacks();
  EXPECT_EQ(v.tick_timer_, 0u);
  EXPECT_TRUE(token.expired());
}

TEST(VenueReadinessSwitches, EachSwitchHasItsByte) {
  struct Case {
    bool amends, ws_orders, private_stream;
    uint64_t packed;
  };
  const Case cases[] = {
      {false, false, false, 0x0000'0100}, {true, false, false, 0x0000'0101},
      {false, true, false, 0x0001'0100},  {false, false, true, 0x0100'0100},
      {true, true, true, 0x0101'0101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed);
    EXPECT_EQ(venue_readiness(c.amends, c.ws_orders, c.private_stream).packed(), c.packed);
  }
}

TEST(WipeSecret, ShortSecretLeavesNoByteInTheInlineBuffer) {
  std::string s = "k3y-s3cret";
  const std::size_t capacity = s.capacity();
  wipe_secret(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(s.data()[i], '\0') << i;
}

TEST(ShareVenueRate, OrderWindowOnlyWithACap) {
  SharedRate uncapped;
  share_venue_rate(uncapped, 0.8, 0);
  EXPECT_EQ(uncapped.weight_share, 0.8);
  EXPECT_EQ(uncapped.order_share, 0.8);
  for (const RateWindow& w : uncapped.order_windows) EXPECT_EQ(w.active, 0);

  SharedRate capped;
  share_venue_rate(capped, 0.9, 12);
  EXPECT_EQ(capped.order_windows[0].active, 1);
  EXPECT_EQ(capped.order_windows[0].limit, 12u);
  EXPECT_EQ(capped.order_windows[0].interval, 1'000'000'000);
  EXPECT_EQ(capped.order_windows[1].active, 0);
  for (const RateWindow& w : capped.weight_windows) EXPECT_EQ(w.active, 0);
}

}  // namespace
}  // namespace quovix::venues
