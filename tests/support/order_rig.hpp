#pragma once
// What a venue's order-path tests share: the event, market-data and order rings with their
// writers, the symbol index and instrument table, a scripted corked wire in place of the
// trade connection, REST requests captured instead of sent, fixed clocks, commands as the
// engine writes them, frames handed over as the connections do, and the events the venue
// wrote read back from its event ring. A venue's rig derives from OrderRig<Venue>, builds
// its venue in make() after reset_rig() and hands it the captures with wire_up().

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "support/copyable_reply.hpp"
#include "support/log_capture.hpp"
#include "venues/paper_test_support.hpp"
#include "venues/scripted_order_wire.hpp"

namespace quovix::test {

inline constexpr int64_t kRigE8 = 100'000'000;
inline constexpr int64_t kRigWallMs = 1'699'999'998'500;
inline constexpr int64_t kRigMonoNs = 1'000'000'000'000;

// One REST request the venue made (body empty for a GET).
struct RigRest {
  std::string method;
  std::string target;
  std::string headers;
  std::string body;
  std::function<void(const net::HttpResponse&)> reply;
};

// One event off the ring, decoded by type.
struct RigOrderEvent {
  int type = 0;
  uint64_t client = 0;
  uint32_t instrument = 0;
  int reason = -1;  // 6, 8
  int32_t venue_code = 0;
  std::string text;      // 6, 8
  std::string venue_id;  // 5, 7
  int amend = -1;        // 5
  int64_t venue_ns = 0;
  uint8_t link = 0;   // 14: state
  uint8_t klass = 0;  // 14: channel
  std::vector<uint8_t> bytes;
};

// body must outlive the reply (a literal).
inline net::HttpResponse rig_http(int status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

// A header's value in "Name: value\r\n" lines; "(none)" when absent.
inline std::string rig_header(std::string_view headers, std::string_view name) {
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find("\r\n", at);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(at, end - at);
    if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = end + 2;
  }
  return "(none)";
}

template <class T>
T rig_at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Everything on the event ring since the last call, decoded; the ring emptied.
inline std::vector<RigOrderEvent> rig_order_events(MsgRing& ring) {
  std::vector<RigOrderEvent> out;
  while (const uint8_t* p = ring.front()) {
    RigOrderEvent e;
    uint32_t len;
    std::memcpy(&len, p, sizeof len);
    e.bytes.assign(p, p + len);
    e.type = p[4];
    e.instrument = rig_at<uint32_t>(p, 8);
    e.client = rig_at<uint64_t>(p, 64);
    e.venue_ns = rig_at<int64_t>(p, 32);
    if (e.type == 5 || e.type == 7) {
      e.venue_id.assign(reinterpret_cast<const char*>(p + venues::kAckVenueIdAt),
                        p[venues::kAckVenueIdLenAt]);
      if (e.type == 5) e.amend = p[venues::kAckAmendAt];
    } else if (e.type == 6 || e.type == 8) {
      e.reason = p[offsetof(RejectEvent, reason)];
      e.venue_code = rig_at<int32_t>(p, offsetof(RejectEvent, venue_code));
      e.text.assign(reinterpret_cast<const char*>(p + offsetof(RejectEvent, text)),
                    p[offsetof(RejectEvent, text_len)]);
    } else if (e.type == 14) {
      e.link = p[64];
      e.klass = p[65];
    }
    out.push_back(std::move(e));
    ring.pop();
  }
  return out;
}

// One open order as a reconcile round should list it.
struct RigOrderRow {
  uint32_t instrument = 0;
  std::string venue_id;
  uint64_t client = 0;
  uint8_t side = 0;
  uint8_t status = 0;
  int64_t price = 0;
  int64_t qty = 0;
  int64_t filled = 0;
};

// A round's open-order record against the row it should hold.
inline void expect_order_row(const venues::ReconcileRecord& r, const RigOrderRow& want) {
  SCOPED_TRACE(want.venue_id);
  EXPECT_EQ(r.kind, kReconcileOpenOrder);
  EXPECT_EQ(r.header.instrument, want.instrument);
  EXPECT_EQ(std::string(r.venue_order_id, r.venue_order_id_len), want.venue_id);
  EXPECT_EQ(r.client_order_id, want.client);
  EXPECT_EQ(r.side, want.side);
  EXPECT_EQ(r.status, want.status);
  EXPECT_EQ(r.price, want.price);
  EXPECT_EQ(r.qty, want.qty);
  EXPECT_EQ(r.filled, want.filled);
}

template <class V>
class OrderRig : public ::testing::Test {
 public:
  using OrderCommand = venues::OrderCommand;
  using RestReply = std::function<void(const net::HttpResponse&)>;

  // The venue gone; fresh rings, table, index, wire and captures.
  void reset_rig() {
    venue.reset();
    wire = venues::test::ScriptedOrderWire{};
    rest.clear();
    rest_accepts = true;
    events_ring = make_msg_ring(std::size_t{1} << 22);
    md_ring = make_msg_ring(std::size_t{1} << 20);
    order_ring = make_msg_ring(std::size_t{1} << 16);
    writer.ring = events_ring.get();
    md_writer.ring = md_ring.get();
    table = std::make_unique<InstrumentTable>();
    symbols = InstrumentIndex{};
  }

  // Instrument id table->count of venue 0, enabled.
  uint32_t add(const char* symbol, AssetClass cls, int64_t tick, int64_t lot) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in = Instrument{};
    in.id = id;
    in.venue = 0;
    in.flags = kInstrumentEnabled;
    in.asset_class = cls;
    in.tick = tick;
    in.lot = lot;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    (void)symbols.insert(0, id, symbol);
    return id;
  }

  // The venue on the rig's clocks and rings, subscribed to ids, its trade wire the
  // scripted one; then the captures cleared.
  void wire_up(const std::vector<uint32_t>& ids) {
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    venue->subscribe(ids.data(), ids.size());
    venue->set_trade_wire_for_test(&wire);
  }
  void settle_rig() {
    (void)events();
    (void)drain_log();
  }

  template <class Reply>
  static RestReply copyable(Reply reply) {
    return copyable_reply(std::move(reply));
  }

  // A REST sender that captures (refuses while rest_accepts is clear); the reply's type is
  // the venue's own.
  auto rest_capture() {
    return [this](std::string_view method, std::string_view target, std::string_view headers,
                  std::string_view body, auto reply) {
      if (!rest_accepts) return false;
      rest.push_back({std::string(method), std::string(target), std::string(headers),
                      std::string(body), copyable(std::move(reply))});
      return true;
    };
  }

  // The trade connection reports Live (connection state 7), its events dropped.
  void trade_live() {
    venue->on_trade_state(7);
    (void)events();
  }

  // Commands as the engine writes them (venue 0, instrument 0 by default).
  static OrderCommand new_order(uint64_t id, uint32_t instrument = 0,
                                int64_t price = 50000 * kRigE8, int64_t qty = kRigE8,
                                uint8_t side = 0, uint8_t type = 0, uint8_t tif = 0) {
    OrderCommand c = venues::test::new_order(id, tif, type, side, price, qty, instrument);
    c.head.venue = 0;
    return c;
  }
  static OrderCommand cancel(uint64_t id, uint32_t instrument = 0) {
    OrderCommand c = venues::test::cancel(id, instrument);
    c.head.venue = 0;
    return c;
  }
  static OrderCommand amend(uint64_t new_id, uint64_t old_id, uint32_t instrument = 0,
                            int64_t price = 50100 * kRigE8, int64_t qty = 2 * kRigE8) {
    OrderCommand c = venues::test::replace(old_id, new_id, price, qty, instrument);
    c.head.venue = 0;
    return c;
  }
  void send(const OrderCommand& c) {
    const OrderCommand* p = &c;
    venue->send_commands(&p, 1);
  }
  void send_all(const std::vector<OrderCommand>& cs) {
    std::vector<const OrderCommand*> ps;
    for (const OrderCommand& c : cs) ps.push_back(&c);
    venue->send_commands(ps.data(), static_cast<uint32_t>(ps.size()));
  }
  // Onto the order ring, for drain_commands.
  void push(const OrderCommand& c) {
    uint8_t* at_ring = order_ring->reserve(c.head.length);
    ASSERT_NE(at_ring, nullptr);
    std::memcpy(at_ring, &c, c.head.length);
    order_ring->commit();
  }

  // Frames as the connections hand them over: 64 readable bytes follow.
  void trade_frame(std::string_view text) {
    const std::string padded = pad(text);
    venue->on_trade_text(std::string_view(padded.data(), text.size()), 1);
  }
  void private_frame(std::string_view text) {
    const std::string padded = pad(text);
    venue->on_private_text(std::string_view(padded.data(), text.size()), 1);
  }
  static std::string pad(std::string_view text) {
    std::string padded(text);
    padded.append(64, '\0');
    return padded;
  }

  // Answers the oldest captured request still unanswered whose target starts with prefix
  // (and whose body holds body_part); false when there is none.
  bool answer(std::string_view prefix, int status, std::string_view body,
              std::string_view body_part = {}) {
    for (RigRest& r : rest) {
      if (!r.reply || r.target.compare(0, prefix.size(), prefix) != 0) continue;
      if (!body_part.empty() && r.body.find(body_part) == std::string::npos) continue;
      auto reply = std::move(r.reply);
      r.reply = nullptr;
      reply(rig_http(status, body));
      return true;
    }
    return false;
  }

  template <class T>
  static T at(const uint8_t* p, std::size_t offset) {
    return rig_at<T>(p, offset);
  }
  std::vector<RigOrderEvent> events() { return rig_order_events(*events_ring); }
  static std::vector<int> types(const std::vector<RigOrderEvent>& ev) {
    std::vector<int> out;
    for (const RigOrderEvent& e : ev) out.push_back(e.type);
    return out;
  }
  // The private-link events (type 14, link class 1) by state.
  static std::vector<int> private_links(const std::vector<RigOrderEvent>& ev) {
    std::vector<int> out;
    for (const RigOrderEvent& e : ev) {
      if (e.type == 14 && e.klass == 1) out.push_back(e.link);
    }
    return out;
  }
  std::string log() { return drain_log(); }

  // The fill events (type 9) on the event ring; the others dropped.
  std::vector<RigOrderEvent> fills() {
    std::vector<RigOrderEvent> out;
    for (RigOrderEvent& e : events()) {
      if (e.type == 9) out.push_back(std::move(e));
    }
    return out;
  }
  // The venue's status block as publish_status stages it.
  auto status() {
    venue->publish_status();
    return venue->read_status();
  }

  // Records of `bytes` bytes and event type `type` onto the event ring until it has no room
  // for another: the venue's next event is refused. How many went in.
  std::size_t fill_event_ring(uint32_t bytes, uint8_t type) {
    std::size_t filled = 0;
    while (uint8_t* p = events_ring->reserve(bytes)) {
      std::memset(p, 0, bytes);
      std::memcpy(p, &bytes, sizeof bytes);
      p[4] = type;
      events_ring->commit();
      ++filled;
    }
    return filled;
  }

  std::unique_ptr<MsgRing> events_ring;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter writer;
  RingWriter md_writer;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  venues::test::ScriptedOrderWire wire;
  std::vector<RigRest> rest;
  bool rest_accepts = true;
  int64_t wall_ms = kRigWallMs;
  int64_t mono_ns = kRigMonoNs;
  std::unique_ptr<V> venue;
};

}  // namespace quovix::test
