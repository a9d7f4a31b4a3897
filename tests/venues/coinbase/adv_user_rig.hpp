#pragma once
// A Coinbase Advanced venue that may trade, for the user-channel and fill-fetch tests:
// BTC-USD and ETH-USD subscribed, the loopback exchange's test key, a wall and a monotonic
// clock the test sets, the user texts it sends, user frames handed over as the connection
// would (64 readable bytes behind), shadows put in by hand, and order frames written as
// the venue writes them.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/net/reactor.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase::test {

inline constexpr int64_t kAurWallMs = 1'704'164'645'000;
inline constexpr int64_t kAurMonoNs = 7'000'000'000'000;
inline constexpr int64_t kAurOne = 100'000'000;  // 1.0 in 1e-8 units

inline std::string aur_cid(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

// The venue order id of order n, a UUID.
inline std::string aur_uuid(uint64_t n) {
  char b[40];
  std::snprintf(b, sizeof b, "5f0b1e2c-7d3a-4c8e-b1f2-%012llx", static_cast<unsigned long long>(n));
  return b;
}

struct AurOrder {
  uint64_t id = 0;
  std::string status = "OPEN";
  std::string cumulative = "0";
  std::string tif = "GOOD_UNTIL_CANCELLED";
  std::string product = "BTC-USD";
  std::string reject_reason;
};

inline AurOrder aur(uint64_t id, std::string status = "OPEN", std::string cumulative = "0",
                    std::string tif = "GOOD_UNTIL_CANCELLED", std::string reject_reason = {}) {
  AurOrder o;
  o.id = id;
  o.status = std::move(status);
  o.cumulative = std::move(cumulative);
  o.tif = std::move(tif);
  o.reject_reason = std::move(reject_reason);
  return o;
}

// A user-channel frame of these orders (client order id aur_cid, order id aur_uuid).
inline std::string aur_frame(const std::vector<AurOrder>& orders, uint64_t seq) {
  std::string s = R"({"channel":"user","client_id":"","timestamp":"2024-01-02T03:04:05.6Z",)"
                  R"("sequence_num":)" +
                  std::to_string(seq) + R"(,"events":[{"type":"update","orders":[)";
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const AurOrder& o = orders[i];
    if (i != 0) s += ',';
    s += R"({"order_id":")" + aur_uuid(o.id) + R"(","client_order_id":")" + aur_cid(o.id) +
         R"(","cumulative_quantity":")" + o.cumulative + R"(","status":")" + o.status +
         R"(","product_id":")" + o.product + R"(","time_in_force":")" + o.tif +
         R"(","reject_reason":")" + o.reject_reason + R"(","order_side":"BUY"})";
  }
  return s + "]}]}";
}

struct AdvUserRigOptions {
  bool dry_run = false;
  std::string rest_url = "http://127.0.0.1:9";
  std::string ws_url = "ws://127.0.0.1:9/";
  std::string ws_private_url = "ws://127.0.0.1:9/user";
  bool cancel_on_loss = true;
  bool test_clocks = true;  // false: the system's clocks (a real exchange checks the tokens)
  int32_t request_timeout_ms = 5000;  // the REST time-out, on the reactor's real clock
};

struct AdvUserRig {
  explicit AdvUserRig(bool dry_run = false, std::string rest_url = "http://127.0.0.1:9",
                      bool cancel_on_loss = true)
      : AdvUserRig(AdvUserRigOptions{dry_run, std::move(rest_url), "ws://127.0.0.1:9/",
                                     "ws://127.0.0.1:9/user", cancel_on_loss, true}) {}
  explicit AdvUserRig(AdvUserRigOptions o) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    AdvancedVenueConfig c;
    c.name = "g";
    c.api_key = ::quovix::test::kCoinbaseAdvFakeKeyName;
    c.api_secret = ::quovix::test::coinbase_adv_fake_private_pem();
    c.dry_run = o.dry_run;
    c.ws_url = std::move(o.ws_url);
    c.ws_private_url = std::move(o.ws_private_url);
    c.rest_url = std::move(o.rest_url);
    c.backoff_start_ms = 50;
    c.backoff_max_ms = 100;
    c.cancel_on_order_channel_loss = o.cancel_on_loss;
    c.request_timeout_ms = o.request_timeout_ms;
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    if (o.test_clocks) venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono; });
    venue->record_user_sends_for_test(&sends);
    (void)::quovix::test::drain_log();
  }
  ~AdvUserRig() {
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)::quovix::test::drain_log();
  }

  void frame(std::string_view text) {
    std::string buffer(text);
    buffer.append(64, '\0');
    venue->on_user_text(std::string_view(buffer.data(), text.size()), mono);
  }
  // Order n's shadow as order entry leaves it: size qty, its venue order id known.
  AdvShadow& shadow(uint64_t n, int64_t qty = kAurOne, bool with_id = true) {
    AdvShadow s;
    s.key = n;
    s.quantity = qty;
    if (with_id) s.set_order_id(aur_uuid(n));
    return *venue->shadows().put(s);
  }
  std::vector<::quovix::test::RigEvent> events() {
    return ::quovix::test::rig_drain(*rings.ev_ring);
  }
  // The fill events on the ring; the others are taken off with them.
  std::vector<::quovix::test::RigEvent> fills() {
    std::vector<::quovix::test::RigEvent> out;
    for (auto& e : events()) {
      if (e.type() == static_cast<uint8_t>(EventType::Fill)) out.push_back(std::move(e));
    }
    return out;
  }
  // Fills the event ring until it refuses a 128-byte event.
  void fill_ring() {
    alignas(8) uint8_t e[128] = {};
    e[0] = 128;
    e[4] = 12;  // a timer event: nothing the tests look for
    while (rings.ev_w.push(e)) {
    }
  }
  template <class F>
  bool pump(F done, int ms = 10000) {
    return ::quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(ms));
  }

  int64_t wall_ms = kAurWallMs;
  int64_t mono = kAurMonoNs;
  net::Reactor reactor{net::ReactorBackend::epoll};
  ::quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseAdvancedVenue> venue;
  std::vector<std::string> sends;
};

}  // namespace quovix::venues::coinbase::test
