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

  // What dates the messages of one receipt: a time of day above late_after_ns counts from
  // before_ns, any other from base_ns.
  struct Receipt {
    int64_t base_ns;
    int64_t before_ns;
    uint64_t late_after_ns;
  };

  // The dating of messages received at recv_ns (0: not known, today's). A receipt before
  // the previous date is taken as of that date.
  constexpr Receipt receipt(int64_t recv_ns) const noexcept {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    if (recv_ns == 0) return {today_ns, today_ns, kNever};
    int64_t base = previous_ns;
    int64_t before = previous_ns;  // the date before that is not held: two days late is not met
    if (recv_ns >= next_ns) {
      base = next_ns;
      before = today_ns;
    } else if (recv_ns >= today_ns) {
      base = today_ns;
      before = previous_ns;
    }
    if (recv_ns <= base) return {base, before, kNever};
    return {base, before, static_cast<uint64_t>(recv_ns - base) + kLateSlackNs};
  }

  // The midnight a message stamped since_midnight_ns, received at recv_ns, counts from.
  static constexpr int64_t midnight_of(const Receipt& r, uint64_t since_midnight_ns) noexcept {
    return since_midnight_ns > r.late_after_ns ? r.before_ns : r.base_ns;
  }
  constexpr int64_t midnight_of(uint64_t since_midnight_ns, int64_t recv_ns) const noexcept {
    return midnight_of(receipt(recv_ns), since_midnight_ns);
  }

  // The wall-clock ns of that message. Wraps instead of overflowing on a nonsense stamp.
  static constexpr int64_t date(const Receipt& r, uint64_t since_midnight_ns) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(midnight_of(r, since_midnight_ns)) +
                                since_midnight_ns);
  }
  constexpr int64_t date(uint64_t since_midnight_ns, int64_t recv_ns) const noexcept {
    return date(receipt(recv_ns), since_midnight_ns);
  }
};

}  // namespace quovix::itch
