#pragma once
// The exchange's day: ITCH and OUCH timestamps count nanoseconds from midnight of the
// trading day in New York, so the base of every exchange time is 00:00 America/New_York
// of the session's date, taken from the system's tz database (a TZif file), never from a
// fixed offset: the date and the offset both turn with daylight saving.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quovix::venues::nasdaq {

inline constexpr const char* kExchangeZone = "America/New_York";
inline constexpr const char* kZoneinfoDir = "/usr/share/zoneinfo";

class ExchangeZone {
 public:
  // Reads <zoneinfo>/America/New_York. Throws std::runtime_error naming the file when it
  // is missing, is not a TZif file, or ends its transitions before wall_ns (a "slim" file
  // that leaves later years to its rule string, which this reader does not follow).
  static ExchangeZone load(int64_t wall_ns, const std::string& zoneinfo = kZoneinfoDir);

  // UTC offset in seconds at wall_ns.
  int32_t offset_at(int64_t wall_ns) const noexcept;
  // Wall-clock ns (UTC) of 00:00 New York time on the New York date holding wall_ns.
  int64_t day_start(int64_t wall_ns) const noexcept;

 private:
  std::vector<std::pair<int64_t, int32_t>> transitions_;  // (UTC second, offset from then)
  int32_t initial_offset_ = 0;
};

}  // namespace quovix::venues::nasdaq
