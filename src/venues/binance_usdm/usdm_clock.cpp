// The venue clock: GET /fapi/v1/time, its reply taken against the middle of its round
// trip, and the rate windows aligned to it.

#include <memory>
#include <string>

#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// Threshold of the warning only, in either direction; a larger offset is still applied.
constexpr int64_t kOffsetWarnMs = 1000;

}  // namespace

void BinanceUsdmVenue::request_server_time() noexcept {
  const bool road = rest_sender_ || rest_channel() != nullptr;
  // One request at a time: a second in flight would mix its reply with the state of the first.
  if (!road || time_in_flight_ || rest_stopped_) return;
  // Set before sending, so that a sender that calls back at once finds the flag set and
  // on_server_time can clear it. Setting it afterwards would leave it stuck.
  time_in_flight_ = true;
  const int64_t sent = net::Reactor::monotonic_ns();
  bool queued = false;
  try {
    queued = send_rest("/fapi/v1/time", [this, alive = std::weak_ptr<int>(alive_),
                                         sent](const net::HttpResponse& r) {
      // The callback can outlive the venue. It holds only a weak reference to alive_, and once
      // that has expired no member may be touched.
      if (alive.expired()) return;
      on_server_time(r, sent, net::Reactor::monotonic_ns());
    });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the tick asks again
  }
  // No reply will come to clear the flag, and left set it would block every later request.
  if (!queued) time_in_flight_ = false;
  rate_.record(1, sent, false);
}

void BinanceUsdmVenue::on_server_time(const net::HttpResponse& response, int64_t sent_ns,
                                      int64_t now_ns) noexcept {
  ++status_.rest_replies;
  // Cleared ahead of all the returns below, so a failed reply does not stop the next request.
  time_in_flight_ = false;
  // Read before the status check, so the rate headers of an error reply count as well.
  read_rate_headers(response);
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    ++status_.rest_errors;
    return;
  }
  int64_t server_ms = 0;
  // This function is noexcept, so an exception escaping the parse would end the process.
  try {
    if (!binance::parse_server_time(response.body, server_ms).empty()) return;
  } catch (...) {
    return;
  }
  int64_t offset = 0;
  int64_t rtt_ms = 0;
  // With a 40 ms round trip and a local clock of 10040 ms at the reply, the middle is 10020; a
  // server time of 10120 then gives an offset of +100.
  if (!binance::clock_sample(server_ms, sent_ns, now_ns, wall_now_ms(), offset, rtt_ms)) {
    clock_resync_ = true;  // the next tick asks again
    QUOVIX_LOG_INFO("{}: server time reply took {} ms; the clock offset stays at {} ms",
                    config_.name, rtt_ms, clock_offset_ms());
    return;
  }
  // Stored before align_rate_windows, which adds clock_offset_ms() to the wall clock.
  clock_offset_ms_.exchange(offset, std::memory_order_acq_rel);
  clock_offset_at_ns_ = now_ns;
  align_rate_windows();
  clock_resync_ = false;
  status_.clock_offset_ms = offset;
  if (offset > kOffsetWarnMs || offset < -kOffsetWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms (recvWindow {} ms)", config_.name, offset,
                    config_.recv_window_ms);
  }
}

void BinanceUsdmVenue::align_rate_windows() noexcept {
  // Pairs the monotonic clock with venue time in nanoseconds: wall 1000 ms and offset 100 ms give
  // 1,100,000,000.
  rate_.align_to_venue_clock(net::Reactor::monotonic_ns(),
                             (wall_now_ms() + clock_offset_ms()) * 1'000'000);
}

int64_t BinanceUsdmVenue::wall_now_ms() const noexcept {
  // A set md_wall_clock_ replaces the system clock; if it throws, the system clock answers, since
  // callers are noexcept.
  if (!md_wall_clock_) return binance::transfer_clock_ms();
  try {
    return md_wall_clock_();
  } catch (...) {
    return binance::transfer_clock_ms();
  }
}

}  // namespace quovix::venues::binance_usdm
