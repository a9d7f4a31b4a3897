#pragma once
// The fills replay both Coinbase venues run over REST. Private to their replay files.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "quovix/log/logger.hpp"

namespace quovix::venues::coinbase {

// A fill whose time does not read is still one of its window's: placed at the window's
// start, not before it, where the scheduler would pass it over.
constexpr int64_t replay_row_time(int64_t time_ms, int64_t window_start) noexcept {
  return time_ms > 0 ? time_ms : std::max<int64_t>(window_start, 0);
}

// A fills query that could not be queued: counted in failures, with an ERROR; false, what
// query_fills answers then.
template <class Count>
bool refuse_fills_query(Count& failures, std::string_view venue) noexcept {
  ++failures;
  QUOVIX_LOG_ERROR("{}: no room to ask for the account's fills", venue);
  return false;
}

}  // namespace quovix::venues::coinbase
