// New orders, amends and cancels on Bybit's REST road: once the venue's kept texts have
// grown, a burst of them costs the venue thread no allocation, from the order ring to the
// queued request. Its own program: it counts with a replaced operator new.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "support/alloc_count.hpp"
#include "venues/bybit/bybit_order_rig.hpp"

namespace quovix::venues::bybit::test {
namespace {

using ::quovix::test::allocations_during;

constexpr int kBurst = 32;
constexpr int kRounds = 4;

class BybitRestAlloc : public OrderRig {
 public:
  void SetUp() override {
    OrderRig::SetUp();
    // The trade connection is never live: every order goes over REST.
    replies.reserve(kBurst);
    // The stand-in trade wire notes each batch's size, a cork around REST orders too.
    wire.batch_sizes.reserve(3 * kRounds);
    // The sender keeps each reply as the channel would: moved into kept room, not copied.
    venue->set_order_rest_for_test([this](std::string_view method, std::string_view target,
                                          std::string_view headers, std::string_view body,
                                          RestChannel::Reply reply) {
      if (method == "POST" && !headers.empty() && !body.empty()) {
        if (target == "/v5/order/create") ++creates;
        if (target == "/v5/order/amend") ++amends;
        if (target == "/v5/order/cancel") ++cancels;
      }
      replies.push_back(std::move(reply));
      return true;
    });
  }

  // The allocations of draining what was pushed.
  uint64_t drain_counted() {
    const uint64_t made = allocations_during([&] { venue->drain_commands(); });
    replies.clear();
    return made;
  }

  std::vector<RestChannel::Reply> replies;
  uint64_t creates = 0;
  uint64_t amends = 0;
  uint64_t cancels = 0;
};

TEST_F(BybitRestAlloc, BurstsOfNewOrdersAmendsAndCancelsAllocateNothingOnceWarm) {
  uint64_t next = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t first = next;
    for (int i = 0; i < kBurst; ++i) {
      NewOrderCommand n = new_order(next + i, static_cast<uint8_t>(i % 3));
      n.side = static_cast<uint8_t>(i % 2);
      n.reduce_only = static_cast<uint8_t>(i % 4 == 3);
      push(n);
    }
    const uint64_t news = drain_counted();
    // Each order amended under a new id, then the amended order cancelled.
    for (int i = 0; i < kBurst; ++i) push(amend(next + kBurst + i, next + i));
    const uint64_t amended = drain_counted();
    for (int i = 0; i < kBurst; ++i) push(cancel(next + kBurst + i));
    const uint64_t cancelled = drain_counted();
    next += 2 * kBurst;
    // The first round may size the venue's kept texts.
    if (round > 0) {
      EXPECT_EQ(news, 0u);
      EXPECT_EQ(amended, 0u);
      EXPECT_EQ(cancelled, 0u);
    }
    const auto sent = static_cast<uint64_t>(kBurst) * (round + 1);
    EXPECT_EQ(creates, sent);
    EXPECT_EQ(amends, sent);
    EXPECT_EQ(cancels, sent);
    EXPECT_TRUE(events().empty());
    for (uint64_t id = first; id < next; ++id) venue->drop_shadow(id);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit::test
