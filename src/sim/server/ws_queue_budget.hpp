#pragma once
// What the WebSocket sessions of the whole simulator may hold in queued frames: one budget
// shared by both listeners, so clients that stop reading cannot take the machine's memory.
// Each open session's share is the budget divided among the open sessions (at most its
// send buffer's limit); a session whose unread frames would pass its share is over it and
// is ended. A single frame larger than the share still goes to a session with nothing
// queued, so a client that reads keeps getting large replies.
// Runs on the reactor thread, like the sessions; plain counters.

#include <algorithm>
#include <cstdint>

namespace quovix::net {

class WsQueueBudget {
 public:
  static constexpr uint64_t kDefaultBytes = uint64_t{1} << 30;  // 1 GiB

  explicit WsQueueBudget(uint64_t bytes = kDefaultBytes) noexcept : limit_(bytes) {}

  uint64_t limit() const noexcept { return limit_; }
  uint64_t sessions() const noexcept { return sessions_; }
  // Bytes queued and not yet taken by a socket (or TLS), over every session.
  uint64_t queued() const noexcept { return queued_; }
  // Send-buffer capacity the sessions hold.
  uint64_t held() const noexcept { return held_; }
  // Sessions ended for passing their share.
  uint64_t ended() const noexcept { return ended_; }

  uint64_t share(uint64_t most) const noexcept { return std::min(most, limit_ / std::max<uint64_t>(sessions_, 1)); }

  void open() noexcept { ++sessions_; }
  void close() noexcept { --sessions_; }
  void add_queued(uint64_t n) noexcept { queued_ += n; }
  void sub_queued(uint64_t n) noexcept { queued_ -= n; }
  void add_held(uint64_t n) noexcept { held_ += n; }
  void sub_held(uint64_t n) noexcept { held_ -= n; }
  void count_ended() noexcept { ++ended_; }

 private:
  uint64_t limit_;
  uint64_t sessions_ = 0;
  uint64_t queued_ = 0;
  uint64_t held_ = 0;
  uint64_t ended_ = 0;
};

}  // namespace quovix::net
