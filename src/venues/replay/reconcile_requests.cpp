#include "quovix/venues/replay/reconcile_requests.hpp"

#include "quovix/log/logger.hpp"

namespace quovix::venues {

void request_reconcile_round(ReconcileDriver& driver, std::string_view name,
                             uint8_t reason) noexcept {
  try {
    driver.request(reason);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", name, e.what());
  }
}

}  // namespace quovix::venues
