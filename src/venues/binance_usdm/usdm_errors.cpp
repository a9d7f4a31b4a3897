// The venue's reaction to its errors (the policy Spot shares), a failed GET and the usage
// headers of a REST reply.

#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "venues/binance_common/error_policy.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/reject_class.hpp"

namespace quovix::venues::binance_usdm {

void BinanceUsdmVenue::on_error_reply(uint8_t cls, int32_t code, std::string_view msg,
                                      int64_t retry_ms) noexcept {
  binance::ErrorPolicyTarget t;
  t.name = config_.name;
  t.venue = venue_id_;
  t.rate = &rate_;
  t.kill_ring = event_writer_;
  t.kill_latch = &fatal_latch_;
  t.rest_stopped = &rest_stopped_;
  t.venue_fatal = &venue_fatal_;
  t.clock_resync = &clock_resync_;
  t.rate_limited = &rate_limited_;
  t.venue_now_ms = wall_now_ms() + clock_offset_ms();
  t.context = this;
  t.request_server_time = [](void* v) noexcept {
    static_cast<BinanceUsdmVenue*>(v)->request_server_time();
  };
  t.request_reconcile = [](void* v) noexcept {
    auto* venue = static_cast<BinanceUsdmVenue*>(v);
    ++venue->reconcile_requests_;
    venue->order_reconcile();
  };
  binance::apply_error_policy(t, cls, code, msg, retry_ms);
}

void BinanceUsdmVenue::on_get_failed(std::string_view path, const net::HttpResponse& response,
                                     std::string_view note) noexcept {
  ++failed_gets_;
  ++status_.rest_errors;
  binance::react_to_failed_get(
      config_.name, path, response, note, &classify_reject,
      [](void* v, uint8_t cls, int32_t code, std::string_view msg, int64_t retry_ms) noexcept {
        static_cast<BinanceUsdmVenue*>(v)->on_error_reply(cls, code, msg, retry_ms);
      },
      this);
}

void BinanceUsdmVenue::read_rate_headers(const net::HttpResponse& response) noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  rate_.apply_reported_usage(response.header_int("X-MBX-USED-WEIGHT-1M"),
                             response.header_int("X-MBX-ORDER-COUNT-10S"), now);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

}  // namespace quovix::venues::binance_usdm
