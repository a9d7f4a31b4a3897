#pragma once
// A trading USD-M venue (keys, orders on) attached to real rings, subscribed to BTCUSDT
// (id 0; ETHUSDT, id 1, is known but not subscribed), marked connected with its replays
// and reconcile driver set up as connect sets them, its REST requests captured and
// answered by the test. The venue clock is the rig's wall clock.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"

namespace quovix::venues::binance_usdm::test {

// One fill (type 9) or funding payment (type 27) read back from the event ring.
struct BookedEvent {
  uint8_t type = 0;
  uint32_t instrument = 0;
  uint64_t client_order_id = 0;  // fill
  std::string venue_order_id;    // fill
  std::string id;                // fill: trade id; funding: tranId
  int64_t amount = 0;            // fill: qty; funding: income
  int64_t price = 0;             // fill
  int64_t venue_ns = 0;
  uint8_t flags = 0;  // fill: fill_flags; funding: byte 122
  std::string asset;  // funding
};

struct ReplayRig {
  explicit ReplayRig(std::size_t event_ring_bytes = std::size_t{1} << 16)
      : event_ring(make_msg_ring(event_ring_bytes)) {
    inst.add(0, "BTCUSDT", "BTC", "USDT");
    inst.add(0, "ETHUSDT", "ETH", "USDT");
    md.ring = md_ring.get();
    events.ring = event_ring.get();
    venue = usdm_venue("http://127.0.0.1:1", true);
    venue->attach(inst.index.get(), inst.table.get(), &md, &events, nullptr);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_wall_clock_for_test([this] { return wall_ms; });
    venue->set_connected_for_test(true);
    venue->set_rest_sender_for_test(
        [this](std::string_view method, std::string_view target,
               std::function<void(const net::HttpResponse&)> reply) {
          if (!accept) return false;
          sent.push_back({std::string(method), std::string(target), std::move(reply)});
          return true;
        });
  }

  void connect() { venue->connect_replays_for_test(); }

  // The requests of path not yet answered, oldest first.
  std::vector<std::size_t> pending(std::string_view path) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].reply && sent[i].target.compare(0, path.size(), path) == 0 &&
          sent[i].target.size() > path.size() && sent[i].target[path.size()] == '?') {
        out.push_back(i);
      }
    }
    return out;
  }
  // Answers the oldest pending request of path; false when there is none.
  bool answer(std::string_view path, int32_t status, std::string_view body) {
    const auto open = pending(path);
    if (open.empty()) return false;
    auto reply = std::move(sent[open.front()].reply);
    sent[open.front()].reply = nullptr;
    reply(http_response(status, body));
    return true;
  }
  std::string last_target(std::string_view path) const {
    for (std::size_t i = sent.size(); i-- > 0;) {
      if (sent[i].target.compare(0, path.size(), path) == 0) return sent[i].target;
    }
    return {};
  }

  std::vector<BookedEvent> booked() {
    std::vector<BookedEvent> out;
    while (const uint8_t* p = event_ring->front()) {
      BookedEvent e;
      e.type = p[4];
      e.instrument = at<uint32_t>(p, 8);
      e.venue_ns = at<int64_t>(p, 32);
      if (e.type == 9) {
        e.client_order_id = at<uint64_t>(p, 64);
        e.venue_order_id.assign(reinterpret_cast<const char*>(p + 72), p[112]);
        e.id.assign(reinterpret_cast<const char*>(p + 113), p[153]);
        e.price = at<int64_t>(p, 160);
        e.amount = at<int64_t>(p, 168);
        e.flags = p[203];
        out.push_back(e);
      } else if (e.type == 27) {
        e.amount = at<int64_t>(p, 64);
        e.id.assign(reinterpret_cast<const char*>(p + 72), p[112]);
        e.asset.assign(reinterpret_cast<const char*>(p + 113), p[121]);
        e.flags = p[122];
        out.push_back(e);
      }
      event_ring->pop();
    }
    return out;
  }

  int64_t wall_ms = kWallMs;
  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> md_ring = make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<MsgRing> event_ring;
  RingWriter md;
  RingWriter events;
  std::unique_ptr<BinanceUsdmVenue> venue;
  std::vector<SentRequest> sent;
  bool accept = true;
};

// One userTrades row of BTCUSDT.
inline std::string trade_json(int64_t id, int64_t order_id, int64_t time, const char* qty = "0.010",
                              bool buyer = true) {
  return R"({"buyer":)" + std::string(buyer ? "true" : "false") +
         R"(,"commission":"0.00120000","commissionAsset":"USDT","id":)" + std::to_string(id) +
         R"(,"maker":true,"orderId":)" + std::to_string(order_id) +
         R"(,"price":"42000.10","qty":")" + qty +
         R"(","quoteQty":"420.001","realizedPnl":"0","side":"BUY","positionSide":"BOTH",)"
         R"("symbol":"BTCUSDT","time":)" + std::to_string(time) + "}";
}

// One income row.
inline std::string income_json(int64_t tran, int64_t time, const char* symbol = "BTCUSDT",
                               const char* type = "FUNDING_FEE", const char* income = "-0.50000000") {
  return R"({"symbol":")" + std::string(symbol) + R"(","incomeType":")" + type +
         R"(","income":")" + income + R"(","asset":"USDT","info":"","time":)" +
         std::to_string(time) + R"(,"tranId":)" + std::to_string(tran) + R"(,"tradeId":""})";
}

}  // namespace quovix::venues::binance_usdm::test
