#pragma once
// A Gate venue for the order-path, trade, private, reconcile, replay and kill tests: a
// trading account (key "gate-test-key", secret "gate-test-secret", not a dry run) with
// BTC_USDT (id 0) and ETH_USDT (id 1), attached to an event ring and an order ring and
// subscribed to both; a scripted corked wire in place of the trade connection; REST
// requests captured instead of sent; fixed clocks; the events it wrote read back from its
// event ring.

#include <cstdint>
#include <string_view>

#include "support/order_rig.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate::test {

using ::quovix::test::RigOrderEvent;
using ::quovix::test::RigRest;
using ::quovix::test::rig_header;
using ::quovix::test::rig_http;

inline constexpr int64_t kOrdWallMs = ::quovix::test::kRigWallMs;
inline constexpr int64_t kOrdMonoNs = ::quovix::test::kRigMonoNs;
inline constexpr int64_t kOrdE8 = ::quovix::test::kRigE8;
inline constexpr uint32_t kOrdBtc = 0;  // BTC_USDT
inline constexpr uint32_t kOrdEth = 1;  // ETH_USDT
inline constexpr std::string_view kOrdKey = "gate-test-key";
inline constexpr std::string_view kOrdSecret = "gate-test-secret";

inline GateUsdtVenueConfig rig_order_config() {
  GateUsdtVenueConfig c;
  c.name = "gt";
  c.dry_run = false;
  c.api_key = std::string(kOrdKey);
  c.api_secret = std::string(kOrdSecret);
  c.ws_url = "ws://127.0.0.1:1/v4/ws/usdt";
  c.rest_url = "http://127.0.0.1:1";
  c.orders_per_second = 0;
  c.rest_timeout_ms = 2000;
  return c;
}

class GateOrderRig : public ::quovix::test::OrderRig<GateUsdtVenue> {
 public:
  void SetUp() override { make(rig_order_config()); }

  // A fresh venue of config (its key and secret as given there).
  void make(GateUsdtVenueConfig config) {
    reset_rig();
    add("BTC_USDT");
    add("ETH_USDT");
    venue = std::make_unique<GateUsdtVenue>(VenueId{0}, std::move(config));
    wire_up({kOrdBtc, kOrdEth});
    venue->set_rest_sender_for_test(rest_capture());
    settle_rig();
  }

  uint32_t add(const char* symbol) {
    return OrderRig::add(symbol, AssetClass::Perpetual, kOrdE8 / 10, kOrdE8);
  }

  bool has_shadow(uint64_t id) const { return venue->order_table().find(id) != nullptr; }
};

}  // namespace quovix::venues::gate::test
