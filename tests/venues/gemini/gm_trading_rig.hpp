#pragma once
// The Gemini venue's order-path rig: a trading venue (keys, no dry run) on the shared order
// rig's rings, clocks and scripted corked wire, with BTCUSD (spot) and BTCGUSDPERP
// (perpetual), the order socket's state reports and frames handed over as the connection
// would.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/order_rig.hpp"
#include "venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini::test {

inline constexpr int64_t kGtrE8 = 100'000'000;

class GmTradingRig : public quovix::test::OrderRig<GeminiVenue> {
 public:
  using Tweak = std::function<void(GeminiVenueConfig&)>;

  void SetUp() override { make(); }
  void TearDown() override { (void)log(); }

  void make(const Tweak& tweak = {}) {
    reset_rig();
    btc = add("BTCUSD", AssetClass::Spot, kGtrE8 / 100, 1);
    perp = add("BTCGUSDPERP", AssetClass::Perpetual, kGtrE8 / 2, 10'000);
    set_assets(btc, "BTC", "USD");
    set_assets(perp, "BTC", "GUSD");
    GeminiVenueConfig c;
    c.name = "gm";
    c.dry_run = false;
    c.api_key = "account-rigkey";
    c.api_secret = "rigsecret";
    c.orders_per_second = 0;
    if (tweak) tweak(c);
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    const std::vector<uint32_t> ids{btc, perp};
    venue->subscribe(ids.data(), ids.size());
    venue->set_order_wire_for_test(&wire);
    settle_rig();
  }

  void set_assets(uint32_t id, const char* base, const char* quote) {
    Instrument& in = table->instruments[id];
    in.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(in.base, base, in.base_len);
    in.quote_len = static_cast<uint8_t>(std::strlen(quote));
    std::memcpy(in.quote, quote, in.quote_len);
  }

  // The order connection Live (state 7); its events and log dropped.
  void order_live() {
    venue->on_order_state(7);
    settle_rig();
  }
  // A frame as the connection hands it over: 64 readable bytes follow.
  void order_frame(std::string_view text) {
    const std::string padded = pad(text);
    venue->on_order_text(std::string_view(padded.data(), text.size()), 1);
  }
  // A limit order of instrument btc, buy 1 at 100 unless told.
  static OrderCommand limit(uint64_t id, uint8_t side = 0, int64_t price = 100 * kGtrE8,
                            int64_t qty = kGtrE8, uint32_t instrument = 0) {
    return new_order(id, instrument, price, qty, side);
  }
  // Sent and acknowledged as venue order vid; the frames and events dropped.
  void place_acked(uint64_t id, std::string_view vid, uint8_t side = 0) {
    send(limit(id, side));
    order_frame(ack_frame(id, vid));
    wire.written.clear();
    settle_rig();
  }
  static std::string cloid(uint64_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "qv%012llx", static_cast<unsigned long long>(id));
    return text;
  }
  static std::string ack_frame(uint64_t id, std::string_view vid,
                               std::string_view symbol = "BTCUSD") {
    return R"({"e":"orderUpdate","E":1700000000000000000,"T":1700000000100000000,"s":")" +
           std::string(symbol) + R"(","c":")" + cloid(id) + R"(","i":")" + std::string(vid) +
           R"(","S":"BUY","X":"NEW","q":"1","z":"1"})";
  }

  uint32_t btc = 0;
  uint32_t perp = 0;
};

}  // namespace quovix::venues::gemini::test
