// The user channel over a real reactor against the loopback exchange: a session that
// subscribes with the key's token goes Live on the exchange's word, an order's rises on
// the channel become fills fetched over REST and booked once, the filled order's shadow
// goes, and a dropped channel is told to the engine and comes back Live.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adv_user_rig.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/links/ws_link.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::CoinbaseAdvancedFake;
using quovix::test::CoinbaseAdvDrop;
using quovix::test::CoinbaseAdvRole;
using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::RigEvent;

constexpr uint64_t kUttOrder = 42;

quovix::test::CoinbaseAdvFakeOptions utt_options() {
  quovix::test::CoinbaseAdvFakeOptions o;
  o.heartbeat_interval_ms = 0;
  return o;
}

struct UttLoopback {
  UttLoopback()
      : fake(utt_options()),
        rig(test::AdvUserRigOptions{false, fake.rest_url(), fake.ws_url(), fake.ws_user_url(),
                                    true, false}) {}
  // Takes what the venue wrote for the engine since the last call.
  void take_events() {
    for (auto& e : rig.events()) {
      if (e.type() == static_cast<uint8_t>(EventType::LinkState)) {
        links.push_back(static_cast<int>(e.at<LinkState>(offsetof(LinkStateEvent, state))));
      } else if (e.type() == static_cast<uint8_t>(EventType::Fill)) {
        fills.push_back(std::move(e));
      } else if (e.type() == static_cast<uint8_t>(EventType::OrderAck)) {
        ++acks;
      }
    }
  }
  template <class F>
  bool pump(F done) {
    return rig.pump(done);
  }

  CoinbaseAdvancedFake fake;
  test::AdvUserRig rig;
  std::vector<int> links;
  std::vector<RigEvent> fills;
  int acks = 0;
};

TEST(AdvUserLoopback, TheChannelGoesLiveBooksTheFillsOfARiseAndComesBackAfterALoss) {
  UttLoopback lb;
  CoinbaseAdvancedVenue& v = *lb.rig.venue;
  v.connect(lb.rig.reactor);
  ASSERT_TRUE(lb.pump([&] { return v.user_link() == kLinkLive; }));
  EXPECT_EQ(lb.fake.count_calls("WS", "subscribe",
                                {"channel=user", "product_ids=BTC-USD,ETH-USD", "jwt=1"}),
            1u);
  EXPECT_EQ(lb.fake.tokens().refused, 0u) << lb.fake.tokens().last_refusal;
  lb.take_events();
  EXPECT_EQ(lb.links, std::vector<int>{2});
  EXPECT_EQ(count_of(drain_log(), "g: user channel -> Live"), 1u);

  // An order the venue sent (its shadow) that the exchange holds.
  const std::string cid(format_client_order_id(ClientOrderId{kUttOrder}).view());
  AdvShadow s;
  s.key = kUttOrder;
  s.quantity = 1'000'000;  // 0.01
  ASSERT_NE(v.shadows().put(s), nullptr);
  int status = 0;
  const std::string body = R"({"client_order_id":")" + cid +
                           R"(","product_id":"BTC-USD","side":"BUY","order_configuration":)"
                           R"({"limit_limit_gtc":{"base_size":"0.01","limit_price":"60000",)"
                           R"("post_only":false}}})";
  ASSERT_TRUE(v.rest_request("POST", CoinbaseAdvancedFake::kOrdersPath, body, true,
                             [&](const net::HttpResponse& r) { status = r.status; }));
  ASSERT_TRUE(lb.pump([&] {
    lb.take_events();
    return status != 0 && lb.acks == 1;
  }));
  ASSERT_EQ(status, 200);

  // Two rises: each one's trade is fetched and booked once; the second completes the order.
  ASSERT_NE(lb.fake.fill(cid, 400'000).seq, 0u);
  ASSERT_TRUE(lb.pump([&] {
    lb.take_events();
    return lb.fills.size() == 1;
  }));
  ASSERT_NE(lb.fake.fill(cid, 0).seq, 0u);
  ASSERT_TRUE(lb.pump([&] {
    lb.take_events();
    return lb.fills.size() == 2 && v.shadows().find(kUttOrder) == nullptr;
  }));
  const auto trades = lb.fake.fills();
  ASSERT_EQ(trades.size(), 2u);
  const int64_t sizes[] = {400'000, 600'000};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RigEvent& e = lb.fills[i];
    EXPECT_EQ(e.at<uint64_t>(offsetof(FillEvent, client_order_id)), kUttOrder);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, qty)), sizes[i]);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, price)), trades[i].price);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e.bytes[offsetof(FillEvent, execution_id)]),
                          e.bytes[offsetof(FillEvent, execution_id_len)]),
              trades[i].trade_id);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, liquidity)], 1);  // the fake fills as maker
  }
  // One fetch of the order's fills a rise (the reconcile's fill audit reads the account's).
  EXPECT_EQ(lb.fake.count_calls("GET", CoinbaseAdvancedFake::kFillsPath,
                                {"order_ids=" + trades[0].order_id}),
            2u);

  // A dropped channel: the engine hears of it, and of the new session once it is Live.
  lb.fake.drop_links(CoinbaseAdvRole::User, CoinbaseAdvDrop::Close);
  ASSERT_TRUE(lb.pump([&] {
    lb.take_events();
    return lb.links.size() == 3;
  }));
  EXPECT_EQ(lb.links, (std::vector<int>{2, 0, 2}));
  EXPECT_EQ(v.user_link(), kLinkLive);
  EXPECT_EQ(lb.fake.count_calls("WS", "subscribe", {"channel=user", "jwt=1"}), 2u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: user channel lost"), 1u) << log;
  EXPECT_EQ(count_of(log, "could not subscribe the user channel"), 0u) << log;
}

}  // namespace
}  // namespace quovix::venues::coinbase
