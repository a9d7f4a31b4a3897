#pragma once
// What both Coinbase venues' tests share: the venues built by the session's factory, and
// the checks they pass alike (the order window their constructors install, the batches
// their order drain takes over an OrderRig fixture), a fake server's reply and an
// instrument as configured.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::venues::coinbase {

inline quovix::test::FakeReply coinbase_fake_reply(int status, std::string body) {
  quovix::test::FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "X";
  r.body = std::move(body);
  return r;
}

// An enabled instrument of venue with the configured rules the reference data replaces:
// tick 0.05, lot and minimum 0.01, base "XXX".
inline void coinbase_add_configured(InstrumentTable& t, const char* symbol, uint8_t venue) {
  const uint32_t id = t.count++;
  Instrument& in = t.instruments[id];
  in.id = id;
  in.venue = venue;
  in.flags = kInstrumentEnabled;
  in.tick = 5'000'000;  // 0.05, as configured
  in.lot = 1'000'000;   // 0.01
  in.min_qty = 1'000'000;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(in.symbol, symbol, in.symbol_len);
  std::memcpy(in.base, "XXX", 3);
  in.base_len = 3;
}

// The venue kinds the session registers, built once.
inline std::vector<VenueKind>& coinbase_session_kinds() {
  static std::vector<VenueKind> table = [] {
    std::vector<VenueKind> t;
    live::register_session_venue_kinds(t);
    return t;
  }();
  return table;
}

inline const VenueKind& coinbase_kind_row(std::string_view kind) {
  const VenueKind* row = find_venue_kind(coinbase_session_kinds(), kind);
  if (row == nullptr) throw std::logic_error("no " + std::string(kind) + " row");
  return *row;
}

// table built by kind's factory as V; dry_run: the session's orders are off.
template <class V>
std::unique_ptr<V> coinbase_build(std::string_view kind, const VenueConfig& table, bool dry_run) {
  VenueFactoryContext context;
  context.orders_off = dry_run ? 1 : 0;
  std::unique_ptr<Venue> v = coinbase_kind_row(kind).factory(VenueId{0}, table, context);
  return std::unique_ptr<V>(static_cast<V*>(v.release()));
}

// orders_per_second installs the first order window (0: none); both shares stay at 0.9.
template <class Venue, class Config>
void expect_order_window_follows_orders_per_second() {
  for (const uint32_t per_second : {0u, 8u, 3u}) {
    SCOPED_TRACE(per_second);
    Config c;
    c.orders_per_second = per_second;
    Venue v(VenueId{0}, c);
    const RateWindow& w = v.rate().order_windows[0];
    EXPECT_EQ(w.active != 0, per_second != 0);
    if (per_second != 0) {
      EXPECT_EQ(w.limit, per_second);
      EXPECT_EQ(w.interval, 1'000'000'000);
    }
    EXPECT_EQ(v.rate().order_windows[1].active, 0);
    EXPECT_DOUBLE_EQ(v.rate().order_share, 0.9);
    EXPECT_DOUBLE_EQ(v.rate().weight_share, 0.9);
  }
}

// 150 new orders on the ring go out in three batches of 64, 64 and 22; the ring is empty
// after.
template <class Fixture>
void expect_ring_drained_in_batches_of_64(Fixture& t) {
  std::vector<uint64_t> batch_of_request;
  t.venue->set_rest_sender_for_test([&](std::string_view, std::string_view, std::string_view,
                                        std::string_view, auto) {
    batch_of_request.push_back(t.venue->order_counters().batches);
    return true;
  });
  for (uint64_t id = 1; id <= 150; ++id) t.push(t.new_order(id));
  t.venue->drain_commands();
  ASSERT_EQ(batch_of_request.size(), 150u);
  std::vector<int> sizes(4, 0);
  for (uint64_t b : batch_of_request) ++sizes[b];
  EXPECT_EQ(sizes, (std::vector<int>{0, 64, 64, 22}));
  EXPECT_EQ(t.venue->order_counters().batches, 3u);
  EXPECT_EQ(t.order_ring->front(), nullptr);
}

}  // namespace quovix::venues::coinbase
