#pragma once
// Fixtures of the status tests: a venue that publishes the status and rate blocks it is
// given, raw little-endian reads of file bytes, and a snapshot made fresh on the heap.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/live/status_record.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live::test {

class StatusVenueDouble : public venues::Venue {
 public:
  explicit StatusVenueDouble(std::string name) : name_(std::move(name)) {}

  venues::VenueId id() const noexcept override { return venues::VenueId{0}; }
  std::string_view name() const noexcept override { return name_; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override {
    return {};
  }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter*,
              MsgRing*) override {}
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {}
  void drain_commands() override {}
  void send_commands(const venues::OrderCommand* const*, uint32_t) override {}
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return false; }
  venues::VenueStatus read_status() const noexcept override { return status; }

  void set_rate(const venues::RateStatus& r) noexcept { publish_rate_status(r); }

  venues::VenueStatus status{};

 private:
  std::string name_;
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
