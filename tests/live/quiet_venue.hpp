/*
 * Fills in the venue interface with bodies that ignore their arguments, so a derived test class
 * gets a complete venue and replaces single calls to record or script them.
 */
#pragma once
// A venue for session tests that connects nowhere and reports its books synced: a test
// overrides only what it scripts.

#include <string>
#include <string_view>
#include <utility>

#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live::test {

class QuietVenue : public venues::Venue {
 public:
  QuietVenue(venues::VenueId id, std::string name) : id_(id), name_(std::move(name)) {}
  venues::VenueId id() const noexcept override { return id_; }
  // The view points into name_, so it is valid only while this object lives.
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
  // Reports success at once, since this class never sends an order that would need cancelling.
  bool cancel_all() override { return true; }
  venues::VenueStatus read_status() const noexcept override {
    // The other fields stay value-initialized. One book subscribed and one synced make the two
    // counts agree.
    venues::VenueStatus s{};
    s.books_subscribed = 1;
    s.books_synced = 1;
    return s;
  }

 protected:
  const std::string& venue_name() const noexcept { return name_; }

 private:
  venues::VenueId id_;
  std::string name_;
};

}  // namespace quovix::live::test
