/*
 * Rebuilds a venue and its rings for each test, feeds it commands and collects what comes out. A
 * command reaches the venue directly through send(), or through push(), which only queues it until
 * the test calls drain_commands(). It leaves as a frame in wire.written once trade_live() has run,
 * or otherwise as an entry in rest, while a local refusal shows up as an event. A test that needs
 * another config calls make() again, which replaces the venue and clears the captures.
 */
#pragma once
// A Bybit venue for the order-path tests: BTCUSDT (id 0) of a linear account attached to
// an event ring and an order ring, a scripted corked wire in place of the trade
// connection, REST order requests captured instead of sent, fixed clocks (venue time
// 1,699,999,998,500 ms), and the events it wrote read back from its event ring.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/copyable_reply.hpp"
#include "support/log_capture.hpp"
#include "venues/bybit/bybit_venue.hpp"
#include "venues/scripted_order_wire.hpp"

namespace quovix::venues::bybit::test {

inline constexpr int64_t kOrdWallMs = 1'699'999'998'500;
// Prices and quantities are integers scaled by 1e8: kOrdE8 / 1000 is 100,000, which the order body
// shows as 0.001.
inline constexpr int64_t kOrdE8 = 100'000'000;

// Holds owned strings, because the callback gets views while a test reads the request after the
// send has returned.
struct RestOrder {
  std::string method;
  std::string target;
  std::string headers;
  std::string body;
  std::function<void(const net::HttpResponse&)> reply;
};

// Fields that do not belong to an event's type keep their defaults, so -1 in reason or amend means
// the event carried none.
struct OrderEvent {
  int type = 0;
  uint64_t client = 0;
  uint32_t instrument = 0;
  int reason = -1;  // 6, 8
  int32_t venue_code = 0;
  uint8_t flags = 0;     // 6, 8: kRejectOutcomeOpen
  std::string text;      // 6, 8
  std::string venue_id;  // 5, 7
  int amend = -1;        // 5
  int64_t venue_ns = 0;
  uint8_t link = 0;   // 14: state
  uint8_t klass = 0;  // 14: channel
};

inline BybitVenueConfig order_config() {
  BybitVenueConfig c;
  c.name = "by";
  c.category = BybitCategory::Linear;
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:1/v5/public/linear";
  c.ws_api_url = "ws://127.0.0.1:1/v5/trade";
  c.rest_url = "http://127.0.0.1:1";
  c.api_key = "bybit-test-key";
  c.api_secret = "bybit-test-secret";
  // The expected REST signature covers the key, the secret and this window, so a change to one of
  // them changes the golden headers.
  c.recv_window_ms = 3000;
  c.orders_per_second = 0;
  return c;
}

// body must outlive the reply (a literal).
inline net::HttpResponse http_reply(int status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

class OrderRig : public ::testing::Test {
 public:
  void SetUp() override { make(order_config()); }

  void make(BybitVenueConfig config) {
    // The old venue goes first, since it holds raw pointers to the rings that are replaced below.
    venue.reset();
    wire.written.clear();
    wire.buffered.clear();
    wire.batch_sizes.clear();
    wire.corks = 0;
    wire.taken = 0;
    // The largest size_t, so no frame is refused; a test sets 0 to have even the first one refused
    // and sent over REST.
    wire.refuse_after = ~std::size_t{0};
    wire.next_outcome = venues::kBatchWritten;
    rest.clear();
    rest_accepts = true;
    events_ring = make_msg_ring(std::size_t{1} << 22);
    md_ring = make_msg_ring(std::size_t{1} << 16);
    order_ring = make_msg_ring(std::size_t{1} << 16);
    writer.ring = events_ring.get();
    md_writer.ring = md_ring.get();
    // The table and symbols outlive a rebuild; adding again would list BTCUSDT a second time under
    // id 1.
    if (table->count == 0) add("BTCUSDT");
    venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(config));
    // The clocks read the members at each call, so a test can move time after the venue is built.
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    venue->set_trade_wire_for_test(&wire);
    venue->set_order_rest_for_test([this](std::string_view method, std::string_view target,
                                          std::string_view headers, std::string_view body,
                                          RestChannel::Reply reply) {
      // False acts as a full request queue: the venue refuses the command with reason 36 and
      // nothing is captured.
      if (!rest_accepts) return false;
      rest.push_back({std::string(method), std::string(target), std::string(headers),
                      std::string(body), ::quovix::test::copyable_reply(std::move(reply))});
      return true;
    });
    (void)::quovix::test::drain_log();
  }

  // Ids are table positions, so the first instrument gets 0. The venue number 0 used here has to
  // match the VenueId that make() passes. The symbol must fit in in.symbol, as its length is not
  // checked.
  uint32_t add(const char* symbol) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = 0;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    (void)symbols.insert(0, id, symbol);
    return id;
  }

  // The trade connection reports Live (connection state 7).
  void trade_live() {
    // Events caused by the state change are read and dropped, so the next events() holds only what
    // the test's own commands caused.
    venue->on_trade_state(7);
    (void)events();
  }

  // Order type 0 is a limit, 1 a market order (sent with price 0) and 2 a post-only limit. Fields
  // left at zero make it a buy that is not reduce-only.
  static NewOrderCommand new_order(uint64_t id, uint8_t order_type = 2,
                                   int64_t price = 60000 * kOrdE8, int64_t qty = kOrdE8 / 1000) {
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
  static CancelCommand cancel(uint64_t id, std::string_view venue_id = {}) {
    CancelCommand c{};
    c.head.length = kCancelBytes;
    c.head.type = kTypeCancelOrder;
    c.head.version = 1;
    c.client_id = id;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    // With length 0 the venue names the order by its link id instead.
    if (!venue_id.empty()) std::memcpy(c.venue_order_id, venue_id.data(), venue_id.size());
    c.venue_order_id_len = static_cast<uint8_t>(venue_id.size());
    return c;
  }
  // The new id comes first; a refused amend is reported under it, not under the old one.
  static ReplaceCommand amend(uint64_t new_id, uint64_t old_id, int64_t price = 60100 * kOrdE8,
                              int64_t qty = kOrdE8 / 100) {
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
    // A batch of one that skips the order ring, so its effects are visible as soon as the call
    // returns.
    const auto* p = reinterpret_cast<const OrderCommand*>(&c);
    venue->send_commands(&p, 1);
  }
  template <class Command>
  void push(const Command& c) {
    // Copies head.length bytes, so a test may change the type but must keep the length within the
    // struct.
    uint8_t* at_ring = order_ring->reserve(c.head.length);
    ASSERT_NE(at_ring, nullptr);
    std::memcpy(at_ring, &c, c.head.length);
    order_ring->commit();
  }

  void trade_frame(std::string_view text) {
    std::string padded(text);
    // The view passed on excludes these zeros; they keep a reader that runs up to 64 bytes past
    // the text inside the buffer.
    padded.append(64, '\0');
    venue->on_trade_text(std::string_view(padded.data(), text.size()), 1);
  }

  template <class T>
  static T at(const uint8_t* p, std::size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
  }

  std::vector<OrderEvent> events() {
    std::vector<OrderEvent> out;
    while (const uint8_t* p = events_ring->front()) {
      OrderEvent e;
      e.type = p[4];
      e.instrument = at<uint32_t>(p, 8);
      // Read for every type, but in type 14 these bytes also hold the state and channel, so client
      // is no order id there.
      e.client = at<uint64_t>(p, 64);
      e.venue_ns = at<int64_t>(p, 32);
      if (e.type == 5 || e.type == 7) {
        e.venue_id.assign(reinterpret_cast<const char*>(p + kAckVenueIdAt), p[kAckVenueIdLenAt]);
        if (e.type == 5) e.amend = p[kAckAmendAt];
      } else if (e.type == 6 || e.type == 8) {
        e.reason = p[offsetof(RejectEvent, reason)];
        e.venue_code = at<int32_t>(p, offsetof(RejectEvent, venue_code));
        e.flags = p[offsetof(RejectEvent, flags)];
        e.text.assign(reinterpret_cast<const char*>(p + offsetof(RejectEvent, text)),
                      p[offsetof(RejectEvent, text_len)]);
      } else if (e.type == 14) {
        e.link = p[64];
        e.klass = p[65];
      }
      out.push_back(std::move(e));
      // Popped only after the copy, because p points into the ring.
      events_ring->pop();
    }
    return out;
  }

  bool has_shadow(uint64_t id) const { return venue->order_table().find(id) != nullptr; }

  std::unique_ptr<MsgRing> events_ring;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter writer;
  RingWriter md_writer;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  venues::test::ScriptedOrderWire wire;
  std::vector<RestOrder> rest;
  bool rest_accepts = true;
  // make() does not reset the clocks, so a moved time carries over to the next venue.
  int64_t wall_ms = kOrdWallMs;
  int64_t mono_ns = 1'000'000'000'000;
  // Declared last so that it is destroyed first, while the rings, table and wire it points to
  // still exist.
  std::unique_ptr<BybitVenue> venue;
};

}  // namespace quovix::venues::bybit::test
