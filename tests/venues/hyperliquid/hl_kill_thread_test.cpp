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
#include "venues/hyperliquid/hl_trading_rig.hpp"

namespace quovix::venues::hyperliquid::test {
namespace kill_thread_test {

using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

// The nonce of a signed body; 0 without one.
uint64_t kt_nonce(std::string_view body) {
  const std::size_t at = body.find("\"nonce\":");
  if (at == std::string_view::npos) return 0;
  uint64_t n = 0;
  for (std::size_t i = at + 8; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(body[i] - '0');
  }
  return n;
}

bool kt_rising(const std::vector<uint64_t>& nonces) {
  for (std::size_t i = 1; i < nonces.size(); ++i) {
    if (nonces[i] <= nonces[i - 1]) return false;
  }
  return !nonces.empty() && nonces[0] != 0;
}

// A frontendOpenOrders reply of count orders of coin, oids from first on.
std::string kt_orders(std::string_view coin, int count, uint64_t first) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += R"({"coin":")" + std::string(coin) + R"(","side":"B","limitPx":"50000.0","sz":"0.01",)";
    out += R"("oid":)" + std::to_string(first + static_cast<uint64_t>(i)) +
           R"(,"timestamp":1700000000000,"origSz":"0.01","cloid":null})";
  }
  return out + "]";
}

FakeReply kt_json(std::string body) {
  FakeReply r;
  r.status = 200;
  r.reason = "OK";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// How many cancels an action body names for asset, and the first oid.
struct KtCancels {
  int count = 0;
  uint64_t first = 0;
};
KtCancels kt_cancels(std::string_view body, int32_t asset) {
  KtCancels c;
  const std::string key = R"({"a":)" + std::to_string(asset) + R"(,"o":)";
  for (std::size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
    uint64_t oid = 0;
    for (std::size_t i = at + key.size(); i < body.size() && body[i] >= '0' && body[i] <= '9';
         ++i) {
      oid = oid * 10 + static_cast<uint64_t>(body[i] - '0');
    }
    if (c.count++ == 0) c.first = oid;
  }
  return c;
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
  KtExchange ex(kt_json(kt_orders("BTC", 400, 1)), kt_json(kt_orders("xyz:NVDA", 40, 9000)),
                kt_json(R"({"status":"ok","response":{"type":"cancel"}})"));
  make_on(ex.server.url());
  const std::string listed = kt_orders("BTC", 80, 50000);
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
      EXPECT_EQ(kt_cancels(r.body, 0).count, 40) << r.body;
      venue_nonces.push_back(kt_nonce(r.body));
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
    const KtCancels got = kt_cancels(cancels[i].body, nvda ? 110000 : 0);
    EXPECT_EQ(got.count, 40) << cancels[i].body;
    EXPECT_EQ(got.first, nvda ? 9000u : 1 + 40 * i);
    kill_nonces.push_back(kt_nonce(cancels[i].body));
  }
  EXPECT_TRUE(kt_rising(kill_nonces));
  EXPECT_TRUE(kt_rising(venue_nonces));
  std::vector<uint64_t> all = kill_nonces;
  all.insert(all.end(), venue_nonces.begin(), venue_nonces.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // never one nonce twice
}

}  // namespace kill_thread_test
}  // namespace quovix::venues::hyperliquid::test
