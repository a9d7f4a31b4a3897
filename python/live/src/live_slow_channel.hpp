#pragma once
// The object behind the host's SlowChannel: the host end of the channel (shared with the
// session that runs on it), the symbols and the recent-row cursors. Plain C++, so the
// message bytes and the concurrent readers are tested without an interpreter.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "strategies/slow_channel.hpp"

namespace quovix::py_live {

class LiveSlowChannel {
 public:
  // Throws std::invalid_argument "quovix: a slow channel needs at least one instrument"
  // for no symbols, std::bad_alloc when the rings cannot be had.
  LiveSlowChannel(std::vector<std::string> symbols, uint64_t fills_capacity, uint64_t recent_rows,
                  int64_t snapshot_interval_ns);

  const std::shared_ptr<SlowChannel>& channel() const noexcept { return host_.channel(); }
  uint64_t instruments() const noexcept { return host_.instruments(); }
  const std::vector<std::string>& symbols() const noexcept { return host_.symbols(); }
  uint64_t fills_capacity() const noexcept { return host_.fills_capacity(); }
  uint64_t recent_rows() const noexcept { return host_.recent_rows(); }

  SlowChannelHost::Snapshot snapshot() const { return host_.snapshot(); }
  // Throws std::invalid_argument "instrument <inst> is not in the instrument table".
  SlowChannelHost::Recent recent(int64_t inst) { return host_.recent(inst); }
  std::string drain_fills() { return host_.drain_fills(); }

  // inst negative: every instrument. Throws std::invalid_argument for an instrument out
  // of the table or more than 32 / unequal pairs; false when closed or the ring is full.
  bool publish(int64_t inst, std::span<const uint16_t> fields, std::span<const int64_t> values) {
    return host_.publish(inst, fields, values);
  }
  void close() { channel()->close(); }
  bool closed() const { return channel()->closed(); }
  uint64_t published() const { return channel()->published(); }
  uint64_t refused() const { return channel()->refused(); }

  void heartbeat(int64_t steady_ns) noexcept { channel()->heartbeat(steady_ns); }
  void begin_call(int64_t steady_ns, int64_t timeout_ns) noexcept {
    channel()->begin_call(steady_ns, timeout_ns);
  }
  void end_call(int64_t steady_ns) noexcept { channel()->end_call(steady_ns); }
  // Throws std::invalid_argument "bad slow failure code <code>" outside 1 to 4.
  bool fail(int32_t code) { return channel()->fail(code); }
  uint8_t failure() const noexcept { return channel()->failure(); }
  uint8_t check(int64_t steady_ns) noexcept { return channel()->check(steady_ns); }
  int64_t last_heartbeat() const noexcept { return channel()->last_heartbeat(); }

 private:
  SlowChannelHost host_;
};

}  // namespace quovix::py_live
