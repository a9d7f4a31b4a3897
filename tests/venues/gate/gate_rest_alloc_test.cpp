// Cancels and amends on Gate's REST road: once the venue's kept buffers have grown, a burst
// of them costs the venue thread no allocation, from the order ring to the queued request.
// Its own program: it counts with a replaced operator new.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "support/alloc_count.hpp"
#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate::test {
namespace {

using ::quovix::test::allocations_during;

constexpr int kBurst = 32;
constexpr int kRounds = 4;

class GateRestAlloc : public GateOrderRig {
 public:
  void SetUp() override {
    GateOrderRig::SetUp();
    // Without the trade stream every order goes over REST.
    venue->set_trade_link_for_test(0);
    replies.reserve(kBurst);
    // The stand-in trade wire notes each batch's size, a cork around REST orders too.
    wire.batch_sizes.reserve(3 * kRounds);
    // The sender keeps each reply as the channel would: moved into kept room, not copied.
    venue->set_rest_sender_for_test([this](std::string_view method, std::string_view,
                                           std::string_view headers, std::string_view,
                                           RestChannel::Reply reply) {
      if (method == "PUT") ++puts;
      if (method == "DELETE") ++deletes;
      if (!headers.empty()) ++signed_requests;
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
  uint64_t puts = 0;
  uint64_t deletes = 0;
  uint64_t signed_requests = 0;
};

TEST_F(GateRestAlloc, ABurstOfAmendsAndCancelsAllocatesNothingOnceWarm) {
  venue->md_feed()->set_size_decimal(kOrdEth, true);
  uint64_t next = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t first = next;
    for (int i = 0; i < kBurst; ++i) {
      push(new_order(next + i, i % 2 == 0 ? kOrdBtc : kOrdEth));
    }
    (void)drain_counted();
    // Each order amended under a new id, then the amended order cancelled.
    for (int i = 0; i < kBurst; ++i) {
      push(amend(next + kBurst + i, next + i, i % 2 == 0 ? kOrdBtc : kOrdEth, 50100 * kOrdE8,
                 (i % 2 == 0 ? 2 : 3) * kOrdE8 / (i % 2 == 0 ? 1 : 2)));
    }
    const uint64_t amends = drain_counted();
    for (int i = 0; i < kBurst; ++i) {
      push(cancel(next + kBurst + i, i % 2 == 0 ? kOrdBtc : kOrdEth));
    }
    const uint64_t cancels = drain_counted();
    next += 2 * kBurst;
    // The first round may size the venue's kept buffers.
    if (round > 0) {
      EXPECT_EQ(amends, 0u);
      EXPECT_EQ(cancels, 0u);
    }
    EXPECT_EQ(puts, static_cast<uint64_t>(kBurst) * (round + 1));
    EXPECT_EQ(deletes, static_cast<uint64_t>(kBurst) * (round + 1));
    EXPECT_EQ(signed_requests, static_cast<uint64_t>(3 * kBurst) * (round + 1));
    EXPECT_EQ(venue->order_counters().order_path_failures, 0u);
    EXPECT_TRUE(events().empty());
    for (uint64_t id = first; id < next; ++id) venue->drop_shadow(id);
  }
}

}  // namespace
}  // namespace quovix::venues::gate::test
