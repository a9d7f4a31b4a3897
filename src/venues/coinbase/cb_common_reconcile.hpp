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

// Asks for the next page of a round by request(): false when the round cannot go on, for
// one page too many (with a WARN: a cursor that never ends, or an account far larger than
// anything the venue trades) or a request that did not go out; the caller then fails the
// round. pages counts the pages asked for.
template <class Request>
bool ask_next_page(uint64_t& pages, uint64_t limit, std::string_view venue, std::string_view what,
                   Request&& request) {
  if (++pages >= limit) {
    QUOVIX_LOG_WARN("{}: more than {} pages of {}", venue, limit, what);
    return false;
  }
  return request();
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
