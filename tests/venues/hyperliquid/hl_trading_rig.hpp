#pragma once
// A Hyperliquid venue for the order-path, reply, private, reconcile, replay, scheduled
// cancel, kill and tick tests: a trading account (signing key 1, account 0x1111..., not a
// dry run) with BTC (id 0, asset 0, szDecimals 5) and xyz:NVDA (id 1, asset 110000,
// szDecimals 3), attached to an event ring and an order ring and subscribed to both; a
// scripted corked wire in place of the trade connection; REST requests captured instead of
// sent; fixed clocks; the events it wrote read back from its event ring.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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
#include "quovix/venues/binance/order_wire.hpp"
#include "quovix/venues/hyperliquid/hyperliquid_venue.hpp"
#include "quovix/venues/order_command.hpp"
#include "quovix/venues/venue_events.hpp"
#include "support/log_capture.hpp"
#include "venues/binance/scripted_order_wire.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::hyperliquid::test {

inline constexpr int64_t kHlWallMs = 1'700'000'000'000;
inline constexpr int64_t kHlMonoNs = 1'000'000'000'000;
inline constexpr int64_t kHlE8 = 100'000'000;
inline constexpr uint32_t kHlBtc = 0;   // BTC, asset 0
inline constexpr uint32_t kHlNvda = 1;  // xyz:NVDA, asset 110000
// Secret 1 and the address of its key (ethers v6 Wallet, computed once).
inline constexpr std::string_view kHlSecret =
    "0x0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr std::string_view kHlSigner = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
inline constexpr std::string_view kHlAccount = "0x1111111111111111111111111111111111111111";

// One REST request the venue made.
struct HlRest {
  std::string method;
  std::string target;
  std::string headers;
  std::string body;
  std::function<void(const net::HttpResponse&)> reply;
};

// One event off the ring, decoded by type.
struct HlEvent {
  int type = 0;
  uint64_t client = 0;
  uint32_t instrument = 0;
  int reason = -1;  // 6, 8
  std::string text;      // 6, 8
  std::string venue_id;  // 5, 7
  int amend = -1;        // 5
  int64_t venue_ns = 0;
  uint8_t link = 0;   // 14: state
  uint8_t klass = 0;  // 14: channel
  std::vector<uint8_t> bytes;
};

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

// body must outlive the reply (a literal).
inline net::HttpResponse hl_http(int status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

class HlTradingRig : public ::testing::Test {
 public:
  void SetUp() override { make(hl_trading_config()); }

  // A fresh venue of config.
  void make(HyperliquidVenueConfig config) {
    venue.reset();
    wire.written.clear();
    wire.buffered.clear();
    wire.batch_sizes.clear();
    wire.corks = 0;
    wire.taken = 0;
    wire.refuse_after = ~std::size_t{0};
    wire.next_outcome = binance::kBatchWritten;
    rest.clear();
    rest_accepts = true;
    events_ring = make_msg_ring(std::size_t{1} << 22);
    md_ring = make_msg_ring(std::size_t{1} << 20);
    order_ring = make_msg_ring(std::size_t{1} << 16);
    writer.ring = events_ring.get();
    md_writer.ring = md_ring.get();
    table = std::make_unique<InstrumentTable>();
    symbols = InstrumentIndex{};
    add("BTC");
    add("xyz:NVDA");
    venue = std::make_unique<HyperliquidVenue>(VenueId{0}, std::move(config));
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->set_asset_for_test(kHlBtc, AssetEntry{0, 5, true}, "BTC");
    venue->set_asset_for_test(kHlNvda, AssetEntry{110000, 3, true}, "xyz:NVDA");
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    const uint32_t ids[] = {kHlBtc, kHlNvda};
    venue->subscribe(ids, 2);
    venue->set_trade_wire_for_test(&wire);
    venue->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                           std::string_view headers, std::string_view body,
                                           std::function<void(const net::HttpResponse&)> reply) {
      if (!rest_accepts) return false;
      rest.push_back({std::string(method), std::string(target), std::string(headers),
                      std::string(body), std::move(reply)});
      return true;
    });
    (void)events();
    (void)::quovix::test::drain_log();
  }

  uint32_t add(const char* symbol) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in = Instrument{};
    in.id = id;
    in.venue = 0;
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Perpetual;
    in.tick = kHlE8 / 10;
    in.lot = kHlE8 / 1000;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    (void)symbols.insert(0, id, symbol);
    return id;
  }

  // The trade connection reports Live (connection state 7), its events dropped.
  void trade_live() {
    venue->on_trade_state(7);
    (void)events();
  }

  // Commands as the engine writes them (venue 0; BTC by default).
  static OrderCommand new_order(uint64_t id, uint32_t instrument = kHlBtc,
                                int64_t price = 50000 * kHlE8, int64_t qty = kHlE8 / 100,
                                uint8_t side = 0, uint8_t type = 0, uint8_t tif = 0) {
    OrderCommand c = venues::test::new_order(id, tif, type, side, price, qty, instrument);
    c.head.venue = 0;
    return c;
  }
  static OrderCommand cancel(uint64_t id, uint32_t instrument = kHlBtc) {
    OrderCommand c = venues::test::cancel(id, instrument);
    c.head.venue = 0;
    return c;
  }
  static OrderCommand replace(uint64_t new_id, uint64_t old_id, uint32_t instrument = kHlBtc,
                              int64_t price = 50100 * kHlE8, int64_t qty = kHlE8 / 50) {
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
    std::string padded(text);
    padded.append(64, '\0');
    venue->on_trade_text(std::string_view(padded.data(), text.size()), 1);
  }
  void private_frame(std::string_view text) {
    std::string padded(text);
    padded.append(64, '\0');
    venue->on_private_text(std::string_view(padded.data(), text.size()), 1);
  }

  // Answers the oldest captured request still unanswered whose target starts with prefix
  // (and whose body contains body_part); false when there is none.
  bool answer(std::string_view prefix, int status, std::string_view body,
              std::string_view body_part = {}) {
    for (HlRest& r : rest) {
      if (!r.reply || r.target.compare(0, prefix.size(), prefix) != 0) continue;
      if (!body_part.empty() && r.body.find(body_part) == std::string::npos) continue;
      auto reply = std::move(r.reply);
      r.reply = nullptr;
      reply(hl_http(status, body));
      return true;
    }
    return false;
  }

  template <class T>
  static T at(const uint8_t* p, std::size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
  }

  std::vector<HlEvent> events() {
    std::vector<HlEvent> out;
    while (const uint8_t* p = events_ring->front()) {
      HlEvent e;
      uint32_t len;
      std::memcpy(&len, p, sizeof len);
      e.bytes.assign(p, p + len);
      e.type = p[4];
      e.instrument = at<uint32_t>(p, 8);
      e.client = at<uint64_t>(p, 64);
      e.venue_ns = at<int64_t>(p, 32);
      if (e.type == 5 || e.type == 7) {
        e.venue_id.assign(reinterpret_cast<const char*>(p + kAckVenueIdAt), p[kAckVenueIdLenAt]);
        if (e.type == 5) e.amend = p[kAckAmendAt];
      } else if (e.type == 6 || e.type == 8) {
        e.reason = p[offsetof(RejectEvent, reason)];
        e.text.assign(reinterpret_cast<const char*>(p + offsetof(RejectEvent, text)),
                      p[offsetof(RejectEvent, text_len)]);
      } else if (e.type == 14) {
        e.link = p[64];
        e.klass = p[65];
      }
      out.push_back(std::move(e));
      events_ring->pop();
    }
    return out;
  }
  static std::vector<int> types(const std::vector<HlEvent>& ev) {
    std::vector<int> out;
    for (const HlEvent& e : ev) out.push_back(e.type);
    return out;
  }

  bool has_shadow(uint64_t id) const { return venue->shadows().find(id) != nullptr; }
  std::string log() { return ::quovix::test::drain_log(); }

  std::unique_ptr<MsgRing> events_ring;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter writer;
  RingWriter md_writer;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  binance::test::ScriptedOrderWire wire;
  std::vector<HlRest> rest;
  bool rest_accepts = true;
  int64_t wall_ms = kHlWallMs;
  int64_t mono_ns = kHlMonoNs;
  std::unique_ptr<HyperliquidVenue> venue;
};

}  // namespace quovix::venues::hyperliquid::test
