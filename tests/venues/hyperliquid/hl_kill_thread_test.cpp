// The kill switch on the session's thread while the venue thread signs the trade link's
// cancel-all: each signs into its own buffers, every cancel of the kill goes out whole, and
// the two share the signer's nonces without ever using one twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "venues/hyperliquid/hl_kill_support.hpp"
#include "venues/hyperliquid/hl_trading_rig.hpp"

namespace quovix::venues::hyperliquid::test {
namespace kill_thread_test {

using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

// A whole frontendOpenOrders reply.
std::string kt_list(std::string_view coin, int count, uint64_t first) {
  return "[" + hl_open_orders(coin, count, first) + "]";
}

// A loopback exchange for the kill switch: per dex its open orders, every cancel taken.
class KtExchange {
 public:
  KtExchange(FakeReply main_dex, FakeReply xyz_dex, FakeReply cancel)
      : main_(std::move(main_dex)), xyz_(std::move(xyz_dex)), cancel_(std::move(cancel)) {
    server.on_request("POST", "/info", [this](const FakeRequest& r) {
      return r.body.find(R"("dex":"xyz")") != std::string::npos ? xyz_ : main_;
    });
    server.on_request("POST", "/exchange", [this](const FakeRequest&) { return cancel_; });
  }

  std::vector<FakeRequest> requests(std::string_view target) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : server.requests()) {
      if (r.target == target) out.push_back(std::move(r));
    }
    return out;
  }

  FakeHttpServer server;

 private:
  FakeReply main_;
  FakeReply xyz_;
  FakeReply cancel_;
};

class KillThreadRig : public HlTradingRig {
 protected:
  void SetUp() override {}
  void make_on(std::string rest_url) {
    HyperliquidVenueConfig c = hl_trading_config();
    c.rest_url = std::move(rest_url);
    make(std::move(c));
    venue->set_connected_for_test(true);
  }
};

TEST_F(KillThreadRig, TheKillSwitchSignsBesideTheVenueThreadSharingOnlyTheNonce) {
  KtExchange ex(hl_json_reply(kt_list("BTC", 400, 1)), hl_json_reply(kt_list("xyz:NVDA", 40, 9000)),
                hl_json_reply(R"({"status":"ok","response":{"type":"cancel"}})"));
  make_on(ex.server.url());
  const std::string listed = kt_list("BTC", 80, 50000);
  std::atomic<bool> done{false};
  bool killed = false;
  std::thread kill([&] {
    killed = venue->cancel_all();
    done = true;
  });
  // The venue thread meanwhile signs the trade link's cancel-all into its own buffers.
  std::vector<uint64_t> venue_nonces;
  do {
    rest.clear();
    venue->cancel_all_async();
    (void)answer("/info", 200, listed);
    for (const HlRest& r : rest) {
      if (r.target != "/exchange") continue;
      EXPECT_EQ(hl_cancels_in(r.body, 0).count, 40) << r.body;
      venue_nonces.push_back(hl_nonce_of(r.body));
    }
  } while (!done);
  kill.join();
  EXPECT_TRUE(killed);
  const std::vector<FakeRequest> cancels = ex.requests("/exchange");
  ASSERT_EQ(cancels.size(), 11u);
  std::vector<uint64_t> kill_nonces;
  for (std::size_t i = 0; i < cancels.size(); ++i) {
    SCOPED_TRACE(i);
    const bool nvda = i == 10;
    const HlCancels got = hl_cancels_in(cancels[i].body, nvda ? 110000 : 0);
    EXPECT_EQ(got.count, 40) << cancels[i].body;
    EXPECT_EQ(got.first, nvda ? 9000u : 1 + 40 * i);
    kill_nonces.push_back(hl_nonce_of(cancels[i].body));
  }
  EXPECT_TRUE(hl_nonces_rising(kill_nonces));
  EXPECT_TRUE(hl_nonces_rising(venue_nonces));
  std::vector<uint64_t> all = kill_nonces;
  all.insert(all.end(), venue_nonces.begin(), venue_nonces.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // never one nonce twice
}

}  // namespace kill_thread_test
}  // namespace quovix::venues::hyperliquid::test
