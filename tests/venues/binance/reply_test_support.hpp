/*
 * Feeds text frames straight into the venue's order and user handlers and decodes what it
 * publishes in answer. SetUp builds the venue through make, which a test may call again with
 * another config. A test typically plants shadows, passes a frame in, then looks at the fake wires
 * for what was sent and at events() for what was published. events() empties the ring, so each
 * call shows only what is new.
 */
#pragma once
// A Binance Spot venue for the reply and user-stream tests: three instruments (BTCUSDT,
// ETHUSDT, XRPUSDT, ids 0 to 2) attached to private rings, fake order and session wires in
// place of the connections, and the events it wrote, read back from its order-event ring.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "support/log_capture.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/reject_class.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance::test {

using venues::test::at;
using venues::test::Instruments;
using venues::test::Padded;

inline constexpr uint32_t kNone = 4294967295u;

// Copies the text into a string because the formatted id is a temporary that ends with this
// statement.
inline std::string cid(uint64_t id) { return std::string(format_client_order_id(ClientOrderId{id}).view()); }

// Accepts everything: a frame is recorded at send_text, not at uncork, which reports the batch
// written whatever was sent.
struct FakeOrderWire final : OrderWire {
  std::vector<std::string> frames;
  void cork() noexcept override {}
  uint8_t uncork() noexcept override { return kBatchWritten; }
  bool send_text(const char* text, std::size_t len) noexcept override {
    frames.emplace_back(text, len);
    return true;
  }
};

struct FakeSessionWire final : SessionWire {
  std::vector<std::string> frames;
  int lives = 0;
  int stops = 0;
  // While set, send_text returns false and records nothing, so frames holds accepted texts only.
  bool refuse = false;
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (refuse) return false;
    frames.emplace_back(text, len);
    return true;
  }
  void mark_live() noexcept override { ++lives; }
  void stop() noexcept override { ++stops; }
};

// One published event as the tests look at it.
struct Ev {
  int type = 0;
  uint64_t client = 0;
  uint32_t instrument = 0;
  std::string venue_id;  // types 5, 7
  // Read from one unsigned byte, so a published reason is 0 to 255 and -1 means the event's type
  // carries none.
  int reason = -1;       // types 6, 8
  int32_t venue_code = 0;
  int amend = 0;
  int64_t qty = 0;  // type 7: executed quantity
  int64_t venue_ns = 0;
  std::vector<uint8_t> bytes;
};

class RepliesTest : public ::testing::Test {
 protected:
  void SetUp() override { make(venue_table()); }

  void make(VenueConfig table) {
    ring = make_msg_ring(1 << 18);
    md_ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    md_writer.ring = md_ring.get();
    // On a second make the table already holds its three instruments; adding them again would not
    // keep it at ids 0 to 2.
    if (inst.table->count == 0) {
      inst.add(4, "BTCUSDT", "BTC", "USDT");
      inst.add(4, "ETHUSDT", "ETH", "USDT");
      inst.add(4, "XRPUSDT", "XRP", "USDT");
    }
    // The 4 is the number given to each inst.add above, so they change together.
    std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{4}, table, VenueFactoryContext{});
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(inst.index.get(), inst.table.get(), &md_writer, &writer, nullptr);
    venue->set_order_wire(&order_wire);
    venue->set_order_session_wire(&order_session);
    venue->set_user_wire(&user_wire);
    (void)log_lines();
  }

  // The venue lives on until the fixture is destroyed; from here it has no wires to call.
  void TearDown() override {
    venue->set_order_wire(nullptr);
    venue->set_order_session_wire(nullptr);
    venue->set_user_wire(nullptr);
  }

  // Plants an order under this id with a fixed price and quantity. A failed ASSERT_TRUE fails the
  // test but returns only from this helper, so the caller runs on.
  void shadow(uint64_t id, uint32_t instrument) {
    OrderShadow s;
    s.key = id;
    s.used = 1;
    s.price = 100;
    s.qty = 1;
    s.instrument = instrument;
    ASSERT_TRUE(venue->upsert_shadow(s));
  }
  bool has_shadow(uint64_t id) { return venue->find_shadow(id) != nullptr; }
  // Between the cases of a table: no shadows of ids 1 to 9, no events waiting.
  void clear_case() {
    // Most ids have no shadow, so the result is ignored. Ids from 10 up survive into the next
    // case.
    for (uint64_t id = 1; id < 10; ++id) (void)venue->erase_shadow(id);
    (void)events();
    (void)log_lines();
  }

  void order_frame(const std::string& text) {
    const Padded f(text);
    // The view points into the local f, so the text is valid only during this call.
    venue->order_on_text(std::string_view(f.data(), f.len), 1);
  }
  void user_frame(const std::string& text) {
    const Padded f(text);
    venue->user_on_text(std::string_view(f.data(), f.len), 1);
  }

  std::vector<Ev> events() {
    std::vector<Ev> out;
    while (const uint8_t* p = ring->front()) {
      const uint32_t len = at<uint32_t>(p, 0);
      // Type 0 records are popped below but not reported.
      if (p[4] != 0) {
        Ev e;
        e.type = p[4];
        e.instrument = at<uint32_t>(p, 8);
        // Read at the same offset whatever the type, so it means a client id only for events that
        // keep one there.
        e.client = at<uint64_t>(p, 64);
        e.venue_ns = at<int64_t>(p, 32);
        // These three types are read with one layout, the id's length in a byte of its own. qty is
        // filled for all three, though it is the executed quantity for type 7.
        if (e.type == 5 || e.type == 7 || e.type == 10) {
          e.venue_id = std::string(reinterpret_cast<const char*>(p + kAckVenueIdAt), p[kAckVenueIdLenAt]);
          e.amend = p[kAckAmendAt];
          e.qty = at<int64_t>(p, kCanceledLateQtyAt);
        } else if (e.type == 6 || e.type == 8) {
          e.reason = p[72];
          e.venue_code = at<int32_t>(p, 76);
        }
        // Keeps the whole record, so a test can check fields that Ev lacks after the pop has
        // released the ring's bytes.
        e.bytes.assign(p, p + len);
        out.push_back(std::move(e));
      }
      ring->pop();
    }
    return out;
  }

  Instruments inst;
  std::unique_ptr<MsgRing> ring;
  std::unique_ptr<MsgRing> md_ring;
  RingWriter writer;
  RingWriter md_writer;
  FakeOrderWire order_wire;
  FakeSessionWire order_session;
  FakeSessionWire user_wire;
  // Last member, hence destroyed before the fake wires, writers and rings it was given.
  std::unique_ptr<BinanceVenue> venue;
};

}  // namespace quovix::venues::binance::test
