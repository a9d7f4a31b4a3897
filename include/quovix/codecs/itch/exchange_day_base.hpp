#pragma once
// What an exchange time is dated from. TotalView-ITCH 5.0 and OUCH 5.0 stamp each message
// in nanoseconds since midnight of its own trading day, and the day turns at 00:00 New
// York. A message is dated from the midnight of the date it was received on (whichever of
// the three dates held here that is, so one received before the day was taken again keeps
// its own), unless its time of day is later than the receipt's by more than kLateSlackNs:
// then it was sent before that midnight (in flight across it, or resent later) and is the
// day before's. A GLIMPSE snapshot is dated from its own day instead (the bridge's
// set_source_day).

#include <cstdint>
#include <limits>

namespace quovix::itch {

struct ExchangeDayBase {
  // Well past any error of the host's clock that leaves its date right (a clock read as
  // New York time instead of UTC is 4 or 5 hours off), well short of a previous day's
  // last messages (Nasdaq's end at 20:00) read just after midnight.
  static constexpr int64_t kLateSlackNs = 6 * 3'600'000'000'000;

  int64_t previous_ns = 0;  // 00:00 of the date before today, wall-clock ns
  int64_t today_ns = 0;     // 00:00 New York of today
  int64_t next_ns = std::numeric_limits<int64_t>::max();  // 00:00 of the next date

  // Every message dated from one midnight.
  static constexpr ExchangeDayBase fixed(int64_t midnight_ns) noexcept {
    return {midnight_ns, midnight_ns, std::numeric_limits<int64_t>::max()};
  }

  // The midnight a message stamped since_midnight_ns, received at recv_ns (0: not known,
  // today's), counts from. A receipt before the previous date is taken as of that date.
  constexpr int64_t midnight_of(uint64_t since_midnight_ns, int64_t recv_ns) const noexcept {
    if (recv_ns == 0) return today_ns;
    int64_t base = previous_ns;
    int64_t before = previous_ns;  // the date before that is not held: two days late is not met
    if (recv_ns >= next_ns) {
      base = next_ns;
      before = today_ns;
    } else if (recv_ns >= today_ns) {
      base = today_ns;
      before = previous_ns;
    }
    if (recv_ns > base &&
        since_midnight_ns > static_cast<uint64_t>(recv_ns - base) + kLateSlackNs) {
      base = before;
    }
    return base;
  }

  // The wall-clock ns of that message. Wraps instead of overflowing on a nonsense stamp.
  constexpr int64_t date(uint64_t since_midnight_ns, int64_t recv_ns) const noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(midnight_of(since_midnight_ns, recv_ns)) +
                                since_midnight_ns);
  }
};

}  // namespace quovix::itch
