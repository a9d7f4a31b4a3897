#pragma once
// Fixtures of the status tests: a venue that publishes the status and rate blocks it is
// given, raw little-endian reads of file bytes, and a snapshot made fresh on the heap.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/live/status_record.hpp"
#include "live/quiet_venue.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live::test {

class StatusVenueDouble : public test::QuietVenue {
 public:
  explicit StatusVenueDouble(std::string name) : QuietVenue(venues::VenueId{0}, std::move(name)) {}

  bool cancel_all() override { return false; }
  venues::VenueStatus read_status() const noexcept override { return status; }

  void set_rate(const venues::RateStatus& r) noexcept { publish_rate_status(r); }

  venues::VenueStatus status{};
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

inline std::unique_ptr<StatusSnapshot> fresh_snapshot() {
  auto s = std::make_unique<StatusSnapshot>();
  fresh_status_record(*s);
  return s;
}

inline void put_text(char* field, std::size_t width, std::string_view text) {
  set_status_text(field, width, text);
}

}  // namespace quovix::live::test
