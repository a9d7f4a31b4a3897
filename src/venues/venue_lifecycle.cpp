#include "quovix/venues/venue_lifecycle.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues {

void wipe_secret(std::string& s) noexcept {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void share_venue_rate(SharedRate& rate, double share, uint32_t orders_per_second) noexcept {
  constexpr int64_t kSecondNs = 1'000'000'000;
  rate.weight_share = share;
  rate.order_share = share;
  if (orders_per_second != 0) (void)rate.install_order_window(orders_per_second, kSecondNs);
}

void install_rest_channel(std::unique_ptr<RestChannel>& slot,
                          std::unique_ptr<RestChannel>&& next) noexcept {
  std::unique_ptr<RestChannel> old = std::exchange(slot, std::move(next));
  old.reset();
}

void drop_rest_channel(std::unique_ptr<RestChannel>& slot) noexcept {
  std::unique_ptr<RestChannel> rest = std::move(slot);
  rest.reset();
}

bool VenueLifecycle::connect_wanted(bool attached, std::string_view venue_class) const {
  if (connected_ != 0) return false;
  if (!attached) throw std::logic_error(std::string(venue_class) + "::connect before attach");
  return true;
}

void VenueLifecycle::cancel_tick() noexcept {
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
}

}  // namespace quovix::venues
