#pragma once
// What an exchange time is dated from. TotalView-ITCH 5.0 and OUCH 5.0 stamp each message
// in nanoseconds since midnight of its own trading day, and the day turns at 00:00 New
// York. A message is dated from the midnight of the date it was received on, unless its
// time of day is later than the receipt's by more than two clocks differ: then it was sent
// before that midnight (in flight across it, or resent later) and is the day before's.

#include <cstdint>
#include <limits>

namespace quovix::itch {

struct ExchangeDayBase {
  // More than the exchange's and our clocks differ; less than any gap between a late
  // message's time of day and its receipt's.
  static constexpr int64_t kLateSlackNs = 3'600'000'000'000;

  int64_t previous_ns = 0;  // 00:00 of the date before today, wall-clock ns
  int64_t today_ns = 0;     // 00:00 New York of today
  int64_t next_ns = std::numeric_limits<int64_t>::max();  // 00:00 of the next date

  // Every message dated from one midnight.
  static constexpr ExchangeDayBase fixed(int64_t midnight_ns) noexcept {
    return {midnight_ns, midnight_ns, std::numeric_limits<int64_t>::max()};
  }

  // The wall-clock ns of a message stamped since_midnight_ns, received at recv_ns (0: not
  // known, dated from today). Wraps instead of overflowing on a nonsense stamp.
  constexpr int64_t date(uint64_t since_midnight_ns, int64_t recv_ns) const noexcept {
    int64_t base = today_ns;
    int64_t before = previous_ns;
    if (recv_ns >= next_ns) {
      base = next_ns;
      before = today_ns;
    }
    if (recv_ns > base &&
        since_midnight_ns > static_cast<uint64_t>(recv_ns - base) + kLateSlackNs) {
      base = before;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(base) + since_midnight_ns);
  }
};

}  // namespace quovix::itch
