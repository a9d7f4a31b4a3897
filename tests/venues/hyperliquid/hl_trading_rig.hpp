#pragma once
// A Hyperliquid venue for the order-path, reply, private, reconcile, replay, scheduled
// cancel, kill and tick tests: a trading account (signing key 1, account 0x1111..., not a
// dry run) with BTC (id 0, asset 0, szDecimals 5) and xyz:NVDA (id 1, asset 110000,
// szDecimals 3), attached to an event ring and an order ring and subscribed to both; a
// scripted corked wire in place of the trade connection; REST requests captured instead of
// sent; fixed clocks; the events it wrote read back from its event ring.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/order_rig.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid::test {

inline constexpr int64_t kHlWallMs = 1'700'000'000'000;
inline constexpr int64_t kHlMonoNs = ::quovix::test::kRigMonoNs;
inline constexpr int64_t kHlE8 = ::quovix::test::kRigE8;
inline constexpr uint32_t kHlBtc = 0;   // BTC, asset 0
inline constexpr uint32_t kHlNvda = 1;  // xyz:NVDA, asset 110000
// Secret 1 and the address of its key (ethers v6 Wallet, computed once).
inline constexpr std::string_view kHlSecret =
    "0x0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr std::string_view kHlSigner = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
inline constexpr std::string_view kHlAccount = "0x1111111111111111111111111111111111111111";

using HlRest = ::quovix::test::RigRest;
using HlEvent = ::quovix::test::RigOrderEvent;
using ::quovix::test::rig_http;
inline net::HttpResponse hl_http(int status, std::string_view body) {
  return rig_http(status, body);
}

inline HyperliquidVenueConfig hl_trading_config() {
  HyperliquidVenueConfig c;
  c.name = "hl";
  c.dry_run = false;
  c.api_key = std::string(kHlAccount);
  c.api_secret = std::string(kHlSecret);
  c.ws_url = "ws://127.0.0.1:1/ws";
  c.rest_url = "http://127.0.0.1:1";
  c.supports_replace = true;
  return c;
}

class HlTradingRig : public ::quovix::test::OrderRig<HyperliquidVenue> {
 public:
  HlTradingRig() { wall_ms = kHlWallMs; }
  void SetUp() override { make(hl_trading_config()); }

  // A fresh venue of config.
  void make(HyperliquidVenueConfig config) {
    reset_rig();
    add("BTC");
    add("xyz:NVDA");
    venue = std::make_unique<HyperliquidVenue>(VenueId{0}, std::move(config));
    venue->set_asset_for_test(kHlBtc, AssetEntry{0, 5, true}, "BTC");
    venue->set_asset_for_test(kHlNvda, AssetEntry{110000, 3, true}, "xyz:NVDA");
    wire_up({kHlBtc, kHlNvda});
    venue->set_rest_sender_for_test(rest_capture());
    settle_rig();
  }

  uint32_t add(const char* symbol) {
    return OrderRig::add(symbol, AssetClass::Perpetual, kHlE8 / 10, kHlE8 / 1000);
  }

  // Commands as the engine writes them (venue 0; BTC by default).
  static OrderCommand new_order(uint64_t id, uint32_t instrument = kHlBtc,
                                int64_t price = 50000 * kHlE8, int64_t qty = kHlE8 / 100,
                                uint8_t side = 0, uint8_t type = 0, uint8_t tif = 0) {
    return OrderRig::new_order(id, instrument, price, qty, side, type, tif);
  }
  static OrderCommand replace(uint64_t new_id, uint64_t old_id, uint32_t instrument = kHlBtc,
                              int64_t price = 50100 * kHlE8, int64_t qty = kHlE8 / 50) {
    return OrderRig::amend(new_id, old_id, instrument, price, qty);
  }

  bool has_shadow(uint64_t id) const { return venue->shadows().find(id) != nullptr; }

};

}  // namespace quovix::venues::hyperliquid::test
