#pragma once
// An OKX venue for the order-path, private, reconcile and kill tests: a trading account
// (keys "k"/"s"/"p", not a dry run) with BTC-USDT-SWAP (id 0) and ETH-USDT (id 1), attached
// to an event ring and an order ring and subscribed to both; a scripted corked wire in
// place of the trade connection; REST requests with or without a body captured instead of
// sent; fixed clocks; the events it wrote read back from its event ring.
//
// with_codes() loads the instruments' instIdCodes from a loopback OKX exchange (its keys
// are the venue's, so a captured signed request can be replayed against it with
// replay_on_fake()); without it every instrument has none and orders go over REST.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/okx_fake.hpp"
#include "support/order_rig.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx::test {

using ::quovix::test::RigOrderEvent;
using ::quovix::test::RigRest;
using ::quovix::test::rig_header;
using ::quovix::test::rig_http;

inline constexpr int64_t kOrdWallMs = ::quovix::test::kRigWallMs;
inline constexpr int64_t kOrdMonoNs = ::quovix::test::kRigMonoNs;
inline constexpr int64_t kOrdE8 = ::quovix::test::kRigE8;
inline constexpr uint32_t kOrdSwap = 0;  // BTC-USDT-SWAP
inline constexpr uint32_t kOrdSpot = 1;  // ETH-USDT

inline OkxVenueConfig rig_order_config() {
  OkxVenueConfig c;
  c.name = "okx1";
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:1/ws/v5/public";
  c.ws_private_url = "ws://127.0.0.1:1/ws/v5/private";
  c.ws_trade_url = c.ws_private_url;
  c.rest_url = "http://127.0.0.1:1";
  c.orders_per_second = 0;
  c.rest_timeout_ms = 2000;
  return c;
}

class OkxOrderRig : public ::quovix::test::OrderRig<OkxVenue> {
 public:
  void SetUp() override { make(rig_order_config()); }

  // A fresh venue of config; with codes the instruments' rules and instIdCodes come from
  // a loopback exchange first.
  void make(OkxVenueConfig config, bool codes = false, std::string key = "k",
            std::string secret = "s", std::string pass = "p") {
    reset_rig();
    add("BTC-USDT-SWAP", AssetClass::Perpetual);
    add("ETH-USDT", AssetClass::Spot);
    if (codes) {
      if (fake == nullptr) {
        OkxFakeOptionsHolder o;
        o.options.api_key = key;
        o.options.api_secret = secret;
        o.options.passphrase = pass;
        fake = std::make_unique<::quovix::test::OkxFake>(o.options);
      }
      config.rest_url = fake->rest_url();
      wall_ms = fake->server_time_ms();
    }
    venue = std::make_unique<OkxVenue>(VenueId{0}, std::move(config), key, secret, pass);
    if (codes) {
      venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
      const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
      ASSERT_TRUE(loaded.ok) << loaded.error;
    }
    wire_up({kOrdSwap, kOrdSpot});
    venue->set_rest_body_sender_for_test(rest_capture());
    venue->set_rest_sender_for_test([capture = rest_capture()](
                                        std::string_view method, std::string_view target,
                                        std::string_view headers, RestReply reply) mutable {
      return capture(method, target, headers, std::string_view(), std::move(reply));
    });
    settle_rig();
  }

  uint32_t add(const char* symbol, AssetClass cls) {
    return OrderRig::add(symbol, cls, kOrdE8 / 10, kOrdE8 / 100);
  }

  // A captured request sent to the loopback exchange as it was signed (with_codes only).
  HttpReply replay_on_fake(const RigRest& r) const {
    BlockingHttpOptions o;
    o.timeout_ms = 2000;
    const BlockingHttp http(fake->rest_url(), o);
    return http.perform(r.method, r.target, r.headers, r.body);
  }

  bool has_shadow(uint64_t id) const { return venue->order_table().find(id) != nullptr; }

  struct OkxFakeOptionsHolder {
    ::quovix::test::OkxFakeOptions options;
  };

  std::unique_ptr<::quovix::test::OkxFake> fake;
};

}  // namespace quovix::venues::okx::test
