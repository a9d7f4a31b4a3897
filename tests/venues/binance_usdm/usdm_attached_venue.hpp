#pragma once
// A USD-M venue attached to real rings and subscribed to BTCUSDT (id 0), marked connected,
// its REST requests captured instead of sent: the fixture of the market-data, error and
// clock tests.

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm::test {

using venues::test::at;
using venues::test::Padded;

// The wall clock (ms) the tests that set one give the venue.
inline constexpr int64_t kWallMs = 1'700'000'000'000;

// One request the venue handed to its REST channel.
struct SentRequest {
  std::string method;
  std::string target;
  std::function<void(const net::HttpResponse&)> reply;
};

// A reply as the REST channel hands it over; header names and values must outlive it.
inline net::HttpResponse http_response(
    int32_t status, std::string_view body,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  for (const auto& [name, value] : headers) r.headers[r.header_count++] = {name, value};
  return r;
}

// One event read back from a ring.
struct RingEvent {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint64_t sequence = 0;     // at 24
  int64_t exchange_ns = 0;   // at 32
  uint64_t last_update = 0;  // book events: u at 80
  uint64_t word72 = 0;       // kill requests: the reason
  uint8_t byte64 = 0;        // link states: the state
};

inline std::vector<RingEvent> drain_ring(MsgRing& ring) {
  std::vector<RingEvent> out;
  while (const uint8_t* p = ring.front()) {
    RingEvent e;
    e.type = p[4];
    e.flags = p[7];
    e.sequence = at<uint64_t>(p, 24);
    e.exchange_ns = at<int64_t>(p, 32);
    if (e.type == 1 || e.type == 2) e.last_update = at<uint64_t>(p, 80);
    e.word72 = at<uint64_t>(p, 72);
    e.byte64 = p[64];
    out.push_back(e);
    ring.pop();
  }
  return out;
}

struct AttachedVenue {
  explicit AttachedVenue(ConfigTextMap extra = {}) {
    inst.add(0, "BTCUSDT", "BTC", "USDT");
    md.ring = md_ring.get();
    events.ring = event_ring.get();
    venue = usdm_venue("http://127.0.0.1:1", false, std::move(extra));
    venue->attach(inst.index.get(), inst.table.get(), &md, &events, nullptr);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_connected_for_test(true);
    venue->set_rest_sender_for_test(
        [this](std::string_view method, std::string_view target,
               std::function<void(const net::HttpResponse&)> reply) {
          if (!accept) return false;
          sent.push_back({std::string(method), std::string(target), std::move(reply)});
          return true;
        });
  }

  UsdmDepthEntry& book() { return *depth_entry(*venue->md_feed(), 0); }

  void md_frame(const std::string& text, int64_t now,
                uint8_t role = BinanceUsdmVenue::kRoleMd) {
    const Padded f(text);
    venue->on_md_text(std::string_view(f.data(), f.len), now, role);
  }

  uint8_t ticker_frame(const std::string& text, int64_t now) {
    const Padded f(text);
    return venue->ticker_on_text(std::string_view(f.data(), f.len), now);
  }

  // The fixture's start on the monotonic clock the venue's replies read: a failed reply
  // retries no sooner than 2 s after a request made at t0.
  int64_t t0 = net::Reactor::monotonic_ns();
  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> md_ring = make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<MsgRing> event_ring = make_msg_ring(std::size_t{1} << 16);
  RingWriter md;
  RingWriter events;
  std::unique_ptr<BinanceUsdmVenue> venue;
  std::vector<SentRequest> sent;
  bool accept = true;
};

}  // namespace quovix::venues::binance_usdm::test
