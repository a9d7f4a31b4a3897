#pragma once
// The paged reconcile rounds both Coinbase venues run over REST. Private to their
// reconcile files.

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "quovix/log/logger.hpp"
#include "quovix/venues/reconcile_driver.hpp"

namespace quovix::venues::coinbase {

// Counts one more page of a round: false, with a WARN, once pages reaches limit (a cursor
// that never ends, or an account far larger than anything the venue trades).
inline bool next_page_allowed(uint64_t& pages, uint64_t limit, std::string_view venue,
                              std::string_view what) noexcept {
  if (++pages < limit) return true;
  QUOVIX_LOG_WARN("{}: more than {} pages of {}", venue, limit, what);
  return false;
}

// Ends an open-order round whose every page was read and hands back the order ids it
// gathered in ids. Completing the round may start the next one, which begins with an empty
// list: the ids move out first.
inline std::vector<uint64_t> complete_open_order_round(ReconcileDriver& reconcile, uint64_t round,
                                                       std::vector<uint64_t>& ids,
                                                       std::string_view venue) noexcept {
  std::vector<uint64_t> open_ids;
  open_ids.swap(ids);
  try {
    reconcile.on_snapshot_reply(round, true);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: open-order round not finished: {}", venue, e.what());
  }
  return open_ids;
}

}  // namespace quovix::venues::coinbase
