#pragma once
// A USD-M venue for the order-path tests: BTCUSDT (id 0) attached to an event ring and an
// order ring, marked connected, a scripted order wire and session in place of the order
// connection, REST order requests captured instead of sent, a fixed wall clock for the
// requests' timestamps, and the events it wrote read back from its event ring.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"
#include "venues/scripted_order_wire.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm::test {

using venues::test::at;
using venues::test::Padded;
using venues::test::ScriptedOrderWire;

inline constexpr int64_t kOrderWallMs = 1'700'000'000'000;

struct ScriptedSession final : venues::SessionWire {
  bool send_text(const char* text, std::size_t len) noexcept override {
    frames.emplace_back(text, len);
    return true;
  }
  void mark_live() noexcept override { ++lives; }
  void stop() noexcept override {}
  std::vector<std::string> frames;
  int lives = 0;
};

// One REST order request the venue handed over.
struct RestOrder {
  std::string method;
  std::function<std::string()> target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

// One event read back from the event ring.
struct OrderEvent {
  int type = 0;
  uint64_t client = 0;
  uint32_t instrument = 0;
  int reason = -1;  // 6, 8
  int32_t venue_code = 0;
  uint8_t reject_flags = 0;  // 6, 8
  std::string text;      // 6, 8
  std::string venue_id;  // 5, 7
  int64_t qty = 0;       // 7
  int64_t venue_ns = 0;
  uint8_t link = 0;  // 14
};

inline BinanceUsdmVenueConfig order_config() {
  BinanceUsdmVenueConfig c;
  c.name = "um";
  c.ws_url = "ws://127.0.0.1:1";
  c.ws_api_url = "ws://127.0.0.1:1/ws-fapi/v1";
  c.rest_url = "http://127.0.0.1:1";
  c.api_key = "usdm-test-key";
  c.api_secret = "usdm-test-secret";
  return c;
}

// The Ed25519 key of seed bytes 0..31 (RFC 8410 PKCS#8 around the seed).
inline constexpr const char* kSeedPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"
    "-----END PRIVATE KEY-----\n";

inline BinanceUsdmVenueConfig ed25519_config() {
  BinanceUsdmVenueConfig c = order_config();
  c.api_secret.clear();
  c.key_type = kKeyEd25519;
  c.private_key_pem = kSeedPem;
  return c;
}

class UsdmOrderRig : public ::testing::Test {
 protected:
  void SetUp() override { make(order_config()); }

  void make(BinanceUsdmVenueConfig config) {
    if (venue) {
      venue->set_order_wire(nullptr);
      venue->set_order_session(nullptr);
    }
    events_ring = make_msg_ring(std::size_t{1} << 22);
    md_ring = make_msg_ring(std::size_t{1} << 16);
    order_ring = make_msg_ring(std::size_t{1} << 16);
    writer.ring = events_ring.get();
    md_writer.ring = md_ring.get();
    if (inst.table->count == 0) inst.add(0, "BTCUSDT", "BTC", "USDT");
    venue = std::make_unique<BinanceUsdmVenue>(VenueId{0}, std::move(config));
    venue->attach(inst.index.get(), inst.table.get(), &md_writer, &writer, order_ring.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_connected_for_test(true);
    venue->set_order_wire(&wire);
    venue->set_order_session(&session);
    venue->set_order_clock_for_test([] { return kOrderWallMs; });
    venue->set_order_rest_for_test(
        [this](std::string_view method, std::function<std::string()> target,
               std::string_view headers, std::function<void(const net::HttpResponse&)> reply) {
          if (!rest_accepts) return false;
          rest.push_back(
              {std::string(method), std::move(target), std::string(headers), std::move(reply)});
          return true;
        });
    (void)log_lines();
  }

  void TearDown() override {
    venue->set_order_wire(nullptr);
    venue->set_order_session(nullptr);
  }

  // The order connection reports Live (connection state 7).
  void order_live() {
    venue->on_order_state(7);
    (void)events();
  }

  NewOrderCommand new_order(uint64_t id, uint8_t order_type = 0, int64_t price = 30000 * kE8,
                            int64_t qty = kE8 / 1000) {
    NewOrderCommand c{};
    c.head.length = kNewOrderBytes;
    c.head.type = kTypeNewOrder;
    c.head.version = 1;
    c.client_id = id;
    c.price = price;
    c.qty = qty;
    c.order_type = order_type;
    return c;
  }
  CancelCommand cancel(uint64_t id) {
    CancelCommand c{};
    c.head.length = kCancelBytes;
    c.head.type = kTypeCancelOrder;
    c.head.version = 1;
    c.client_id = id;
    return c;
  }
  ReplaceCommand modify(uint64_t new_id, uint64_t old_id, int64_t price = 30100 * kE8,
                        int64_t qty = kE8 / 100) {
    ReplaceCommand c{};
    c.head.length = kReplaceBytes;
    c.head.type = kTypeReplaceOrder;
    c.head.version = 1;
    c.new_client_id = new_id;
    c.client_id = old_id;
    c.new_price = price;
    c.new_qty = qty;
    return c;
  }
  template <class Command>
  void send(const Command& c) {
    const auto* p = reinterpret_cast<const OrderCommand*>(&c);
    venue->send_commands(&p, 1);
  }
  template <class Command>
  void push(const Command& c) {
    uint8_t* at_ring = order_ring->reserve(c.head.length);
    ASSERT_NE(at_ring, nullptr);
    std::memcpy(at_ring, &c, c.head.length);
    order_ring->commit();
  }

  void order_frame(const std::string& text) {
    const Padded f(text);
    venue->order_on_text(std::string_view(f.data(), f.len), 1);
  }

  std::vector<OrderEvent> events() {
    std::vector<OrderEvent> out;
    while (const uint8_t* p = events_ring->front()) {
      OrderEvent e;
      e.type = p[4];
      e.instrument = at<uint32_t>(p, 8);
      e.client = at<uint64_t>(p, 64);
      e.venue_ns = at<int64_t>(p, 32);
      if (e.type == 5 || e.type == 7) {
        e.venue_id.assign(reinterpret_cast<const char*>(p + kAckVenueIdAt), p[kAckVenueIdLenAt]);
        e.qty = at<int64_t>(p, kCanceledLateQtyAt);
      } else if (e.type == 6 || e.type == 8) {
        e.reason = p[offsetof(RejectEvent, reason)];
        e.venue_code = at<int32_t>(p, offsetof(RejectEvent, venue_code));
        e.reject_flags = at<uint8_t>(p, offsetof(RejectEvent, flags));
        e.text.assign(reinterpret_cast<const char*>(p + offsetof(RejectEvent, text)),
                      p[offsetof(RejectEvent, text_len)]);
      } else if (e.type == 14) {
        e.link = p[64];
      }
      out.push_back(std::move(e));
      events_ring->pop();
    }
    return out;
  }

  bool has_shadow(uint64_t id) const { return venue->order_table().find(id) != nullptr; }

  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> events_ring;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter writer;
  RingWriter md_writer;
  ScriptedOrderWire wire;
  ScriptedSession session;
  std::vector<RestOrder> rest;
  bool rest_accepts = true;
  std::unique_ptr<BinanceUsdmVenue> venue;
};

}  // namespace quovix::venues::binance_usdm::test
