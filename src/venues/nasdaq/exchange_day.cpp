// TZif reading: the version 2+ body (64-bit transition times) when the file has one,
// else the version 1 body; leap seconds and the rule string are not used.

#include "venues/nasdaq/exchange_day.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quovix::venues::nasdaq {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kDaySeconds = 86'400;

int64_t ed_be(const unsigned char* p, std::size_t n) noexcept {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

int64_t ed_floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct EdCounts {
  std::size_t isut, isstd, leap, time, type, chars;
};

}  // namespace

ExchangeZone ExchangeZone::load(int64_t wall_ns, const std::string& zoneinfo) {
  const std::string path = zoneinfo + "/" + kExchangeZone;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open time zone file " + path);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  const auto bad = [&path](const char* what) {
    return std::runtime_error("time zone file " + path + ": " + what);
  };
  const auto counts_at = [&](std::size_t at) {
    if (bytes.size() < at + 44 || std::memcmp(bytes.data() + at, "TZif", 4) != 0) {
      throw bad("not a TZif file");
    }
    const unsigned char* c = bytes.data() + at + 20;
    return EdCounts{static_cast<std::size_t>(ed_be(c, 4) & 0xffffffff),
                    static_cast<std::size_t>(ed_be(c + 4, 4) & 0xffffffff),
                    static_cast<std::size_t>(ed_be(c + 8, 4) & 0xffffffff),
                    static_cast<std::size_t>(ed_be(c + 12, 4) & 0xffffffff),
                    static_cast<std::size_t>(ed_be(c + 16, 4) & 0xffffffff),
                    static_cast<std::size_t>(ed_be(c + 20, 4) & 0xffffffff)};
  };
  std::size_t at = 0;
  EdCounts n = counts_at(0);
  std::size_t time_bytes = 4;
  if (bytes[4] >= '2') {
    // Skip the version 1 body to the 64-bit one.
    at = 44 + n.time * 5 + n.type * 6 + n.chars + n.leap * 8 + n.isstd + n.isut;
    n = counts_at(at);
    time_bytes = 8;
  }
  const std::size_t body = at + 44;
  const std::size_t types_at = body + n.time * time_bytes + n.time;
  if (n.type == 0 || bytes.size() < types_at + n.type * 6) throw bad("cut short");
  const auto type_offset = [&](std::size_t t) {
    return static_cast<int32_t>(ed_be(bytes.data() + types_at + t * 6, 4));
  };
  ExchangeZone z;
  z.initial_offset_ = type_offset(0);
  for (std::size_t i = 0; i < n.time; ++i) {
    const int64_t when = ed_be(bytes.data() + body + i * time_bytes, time_bytes);
    const std::size_t type = bytes[body + n.time * time_bytes + i];
    if (type >= n.type) throw bad("a transition names no local time type");
    z.transitions_.emplace_back(when, type_offset(type));
  }
  // Daylight saving turns twice a year; a file whose last turn is over a year before the
  // time asked for leaves the rest to its rule string.
  const int64_t wall_s = ed_floor_div(wall_ns, kNsPerSecond);
  if (z.transitions_.empty() || z.transitions_.back().first < wall_s - 366 * kDaySeconds) {
    throw bad("holds no transitions for the current year (a slim file?)");
  }
  return z;
}

int32_t ExchangeZone::offset_at(int64_t wall_ns) const noexcept {
  const int64_t s = ed_floor_div(wall_ns, kNsPerSecond);
  const auto it =
      std::upper_bound(transitions_.begin(), transitions_.end(), s,
                       [](int64_t v, const std::pair<int64_t, int32_t>& t) { return v < t.first; });
  return it == transitions_.begin() ? initial_offset_ : std::prev(it)->second;
}

int64_t ExchangeZone::day_start(int64_t wall_ns) const noexcept {
  const int64_t s = ed_floor_div(wall_ns, kNsPerSecond);
  const int64_t local_midnight = ed_floor_div(s + offset_at(wall_ns), kDaySeconds) * kDaySeconds;
  // Midnight may sit on the other side of a daylight-saving turn than wall_ns: take the
  // offset again at the midnight first guessed (turns fall at 02:00, far from midnight).
  const int64_t guess = local_midnight - offset_at(wall_ns);
  return (local_midnight - offset_at(guess * kNsPerSecond)) * kNsPerSecond;
}

}  // namespace quovix::venues::nasdaq
