// Orders through a real REST channel to a loopback server, on each road an adapter takes (a
// ready request, a target signed again as it is written, header lines signed as they are
// written): once the channel's kept texts have grown, an order costs the venue thread no
// allocation, from the request to its reply. Its own program: it counts with a replaced
// operator new.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/alloc_count.hpp"
#include "support/fake_http_server.hpp"
#include "venues/http_test_support.hpp"

namespace quovix::venues {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::thread_allocations;
using test::pump;

constexpr int kWarmUp = 32;
constexpr int kOrders = 200;

// Longer than any short-string buffer: a copy of one would allocate.
constexpr std::string_view kBody =
    R"({"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","price":"30000.10","quantity":"0.001",)"
    R"("newClientOrderId":"qv000000000007"})";
constexpr std::string_view kHeaders = "X-Api-Key: 0123456789abcdef0123456789abcdef\r\n";
constexpr std::string_view kStampedPath =
    "/v1/order?symbol=BTCUSDT&side=BUY&timestamp=0000000000000&signature=";

struct Tally {
  uint64_t ok = 0;
  uint64_t written = 0;
  uint64_t failed = 0;
  uint64_t last_id = 0;
};

// What an order's reply keeps: the venue's token, its ids and kind, as an adapter's does.
struct OrderTag {
  uint64_t client_order_id = 0;
  uint64_t orig_client_order_id = 0;
  uint32_t instrument = 0;
  uint8_t kind = 0;
};

RestChannel::Reply order_reply(Tally& tally, const std::shared_ptr<int>& alive, OrderTag tag) {
  auto reply = [&tally, alive = std::weak_ptr<int>(alive), tag](const net::HttpResponse& r) {
    if (alive.expired()) return;
    if (r.error == net::NetError::none && r.status == 200) {
      ++tally.ok;
    } else {
      ++tally.failed;
    }
    if (r.written) ++tally.written;
    tally.last_id = tag.client_order_id;
  };
  static_assert(RestChannel::Reply::fits_inline<decltype(reply)>);
  return reply;
}

// The 13 digits after "timestamp=" replaced by n: a query stamped again as it is written.
bool restamp(std::string& target, uint64_t n) {
  const std::size_t at = target.find("timestamp=");
  if (at == std::string::npos) return false;
  char digits[13];
  for (int i = 12; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  target.replace(at + 10, 13, digits, 13);
  target.append("0123456789abcdef0123456789abcdef");  // the signature
  return true;
}

enum class Road { ready, signed_target, signed_headers };

struct RoadCase {
  const char* name;
  Road road;
};

class RestChannelAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeReply ok;
    ok.body = R"({"orderId":12,"status":"NEW"})";
    ok.headers = {{"X-Used-Weight", "3"}};
    server.on("POST", "/api/v1/order", ok);
    RestChannel::Options o;
    o.base_url = server.url() + "/api";
    channel = std::make_unique<RestChannel>(reactor, std::move(o));
  }

  bool send(Road road, uint64_t id) {
    const OrderTag tag{id, id + 1, 3, 0};
    switch (road) {
      case Road::ready:
        return channel->request("POST", "/v1/order", order_reply(tally, alive, tag), kHeaders,
                                kBody);
      case Road::signed_target:
        return channel->request("POST", kStampedPath,
                                RestChannel::TargetWriter([this](std::string& target) {
                                  return restamp(target, ++stamps);
                                }),
                                kHeaders, kBody, order_reply(tally, alive, tag));
      case Road::signed_headers:
        return channel->request(
            "POST", "/v1/order",
            RestChannel::HeaderWriter([this](std::string& lines, const net::OutgoingHttpRequest& q) {
              char n[24];
              const auto end = std::to_chars(n, n + sizeof n, ++stamps).ptr;
              lines.append(kHeaders).append("X-Nonce: ").append(n, end).append("\r\n");
              lines.append("X-Signed-Length: ");
              const auto len_end =
                  std::to_chars(n, n + sizeof n, q.method.size() + q.target.size() + q.body.size()).ptr;
              lines.append(n, len_end).append("\r\n");
              return true;
            }),
            kBody, order_reply(tally, alive, tag));
    }
    return false;
  }

  // One order out and answered; false when it was refused or no answer came.
  bool round_trip(Road road, uint64_t id) {
    const uint64_t before = tally.ok + tally.failed;
    if (!send(road, id)) return false;
    return pump(reactor, [&] { return tally.ok + tally.failed == before + 1; });
  }

  FakeHttpServer server;
  net::Reactor reactor{net::ReactorBackend::epoll};
  std::unique_ptr<RestChannel> channel;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  Tally tally;
  uint64_t stamps = 0;
};

TEST_F(RestChannelAllocTest, AnOrderAllocatesNothingOnceWarm) {
  const RoadCase cases[] = {
      {"a ready request", Road::ready},
      {"a target signed as it is written", Road::signed_target},
      {"header lines signed as they are written", Road::signed_headers},
  };
  uint64_t id = 1;
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(round_trip(c.road, id++)) << i;
    const Tally warm = tally;
    const uint64_t before = thread_allocations();
    bool all = true;
    for (int i = 0; i < kOrders && all; ++i) all = round_trip(c.road, id++);
    const uint64_t allocations = thread_allocations() - before;
    ASSERT_TRUE(all);
    EXPECT_EQ(allocations, 0u) << "per order: " << double(allocations) / kOrders;
    EXPECT_EQ(tally.ok - warm.ok, uint64_t{kOrders});
    EXPECT_EQ(tally.written - warm.written, uint64_t{kOrders});
    EXPECT_EQ(tally.last_id, id - 1);
  }
  EXPECT_EQ(tally.failed, 0u);
  EXPECT_EQ(server.accepts(), 1u);

  // The writers ran as each request was written, over the target with the base path.
  const std::vector<quovix::test::FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u * (kWarmUp + kOrders));
  const quovix::test::FakeRequest& stamped = reqs[kWarmUp + kOrders];
  EXPECT_EQ(stamped.target,
            "/api/v1/order?symbol=BTCUSDT&side=BUY&timestamp=0000000000001&signature="
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(stamped.body, kBody);
  const quovix::test::FakeRequest& last = reqs.back();
  EXPECT_EQ(last.target, "/api/v1/order");
  const std::string nonce = "X-Nonce: " + std::to_string(2 * (kWarmUp + kOrders)) + "\r\n";
  EXPECT_NE(last.head.find(nonce), std::string::npos) << last.head;
  const std::string length =
      "X-Signed-Length: " + std::to_string(4 + 13 + kBody.size()) + "\r\n";
  EXPECT_NE(last.head.find(length), std::string::npos) << last.head;
  EXPECT_NE(last.head.find(kHeaders), std::string::npos);
}

}  // namespace
}  // namespace quovix::venues
