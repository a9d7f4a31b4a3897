/*
 * Builds the channel host, moving the symbols into it; the header's methods forward to that host.
 */
#include "live_slow_channel.hpp"

#include <utility>

namespace quovix::py_live {

LiveSlowChannel::LiveSlowChannel(std::vector<std::string> symbols, uint64_t fills_capacity,
                                 uint64_t recent_rows, int64_t snapshot_interval_ns)
    : host_(std::move(symbols), fills_capacity, recent_rows, snapshot_interval_ns) {}

}  // namespace quovix::py_live
