#include "quovix/venues/status/venue_clocks.hpp"

#include <ctime>

#include "quovix/net/reactor.hpp"

namespace quovix::venues {

int64_t VenueClocks::wall_ms() const noexcept {
  if (wall_ms_) {
    try {
      return wall_ms_();
    } catch (...) {
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000;
}

int64_t VenueClocks::monotonic_ns() const noexcept {
  if (monotonic_ns_) {
    try {
      return monotonic_ns_();
    } catch (...) {
    }
  }
  return net::Reactor::monotonic_ns();
}

}  // namespace quovix::venues
