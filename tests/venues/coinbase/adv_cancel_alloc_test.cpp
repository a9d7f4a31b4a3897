// Coinbase Advanced cancels: once the venue's kept texts have grown, a burst of them costs
// the venue thread no allocation, from the order ring to the queued request. Its own
// program: it counts with a replaced operator new.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "support/alloc_count.hpp"
#include "support/order_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::allocations_during;

constexpr int64_t kAcE8 = ::quovix::test::kRigE8;
constexpr int kBurst = 32;
// Longer than any short-string buffer: a copy of it would allocate.
constexpr std::string_view kAcUuid = "8f6a3c1e-0d2b-4c5a-9e7f-1a2b3c4d5e6f";
// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout`.
constexpr const char* kAcP256Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIPOhIeSs1G1aiT2cuw11g/8ii0EM+qTQLOpjlykxko4QoAoGCCqGSM49\n"
    "AwEHoUQDQgAEXwQ6hwOebYLP2FACH3ZxDC2HSaGhPagreDYjcoFK9SsrO6zdGtJx\n"
    "DspDMBeOQZcnFUEfVyfSw7N5fTDDmp1FBQ==\n"
    "-----END EC PRIVATE KEY-----\n";

class AdvCancelAlloc : public ::quovix::test::OrderRig<CoinbaseAdvancedVenue> {
 public:
  void SetUp() override {
    AdvancedVenueConfig c;
    c.name = "cb";
    c.api_key = "organizations/org-1/apiKeys/key-1";
    c.api_secret = kAcP256Pem;
    c.dry_run = false;
    c.ws_url = "ws://127.0.0.1:9/";
    c.ws_private_url = "ws://127.0.0.1:9/";
    c.rest_url = "http://127.0.0.1:9";
    c.orders_per_second = 0;
    reset_rig();
    add("BTC-USD", AssetClass::Spot, kAcE8 / 100, kAcE8 / 1000);
    add("ETH-USD", AssetClass::Spot, kAcE8 / 100, kAcE8 / 1000);
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    replies.reserve(kBurst);
    // The sender keeps each reply as the channel would: moved into kept room, not copied.
    venue->set_rest_sender_for_test([this](std::string_view, std::string_view target,
                                           std::string_view headers, std::string_view body,
                                           CoinbaseAdvancedVenue::RestReply reply) {
      if (target == "/api/v3/brokerage/orders/batch_cancel" && !headers.empty() &&
          body.find(kAcUuid) != std::string_view::npos) {
        ++cancels;
      }
      replies.push_back(std::move(reply));
      return true;
    });
    settle_rig();
  }

  // The allocations of draining what was pushed.
  uint64_t drain_counted() {
    const uint64_t made = allocations_during([&] { venue->drain_commands(); });
    replies.clear();
    return made;
  }

  std::vector<CoinbaseAdvancedVenue::RestReply> replies;
  uint64_t cancels = 0;
};

TEST_F(AdvCancelAlloc, ABurstOfCancelsAllocatesNothingOnceWarm) {
  uint64_t next = 100;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t first = next;
    for (int i = 0; i < kBurst; ++i) push(new_order(next + i, i % 2));
    (void)drain_counted();
    // Named by the venue, as its reply would.
    for (int i = 0; i < kBurst; ++i) {
      AdvShadow* s = venue->shadows().find(next + i);
      ASSERT_NE(s, nullptr);
      s->set_order_id(kAcUuid);
    }
    for (int i = 0; i < kBurst; ++i) push(cancel(next + i, i % 2));
    const uint64_t made = drain_counted();
    next += kBurst;
    // The first round may size the venue's kept texts.
    if (round > 0) {
      EXPECT_EQ(made, 0u);
    }
    EXPECT_EQ(cancels, static_cast<uint64_t>(kBurst) * (round + 1));
    EXPECT_TRUE(events().empty());
    for (uint64_t id = first; id < next; ++id) venue->drop_shadow(id);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
