/*
 * Overrides Venue with bodies that count calls or keep an argument in public fields, which a test
 * reads directly. readiness_, load_error and refused work the other way: the test sets them to
 * choose an answer. connect, disconnect, subscribe and resync_books do nothing and leave no trace.
 */
#pragma once
// A venue double for the framework tests: records what reaches it and answers
// load_reference_data as told.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/venues/venue.hpp"

namespace quovix::venues::test {

class FakeVenue : public Venue {
 public:
  FakeVenue(VenueId id, std::string name) : id_(id), name_(std::move(name)) {}

  VenueId id() const noexcept override { return id_; }
  std::string_view name() const noexcept override { return name_; }
  VenueReadiness readiness() const noexcept override { return readiness_; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable&) override {
    // Counted before the error check, so failed loads show in loads as well. An empty load_error
    // means success.
    ++loads;
    if (!load_error.empty()) return VenueOutcome<Nothing>::failure(load_error);
    return {};
  }
  bool start_refused() const noexcept override { return refused; }
  // Keeps the events writer and the order ring as bare pointers, not owned; the other three
  // arguments are dropped.
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter* events,
              MsgRing* orders) override {
    attached_events = events;
    attached_orders = orders;
  }
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t now) override { last_tick = now; }
  void drain_commands() override { ++drains; }
  void send_commands(const OrderCommand* const*, uint32_t) override { ++sends; }
  void resync_books() override {}
  void request_reconcile() override { ++reconciles; }
  bool cancel_all() override {
    ++cancel_alls;
    return false;
  }
  VenueStatus read_status() const noexcept override { return {}; }

  VenueReadiness readiness_{};
  std::string load_error;
  bool refused = false;
  int loads = 0;
  int drains = 0;
  int sends = 0;
  int reconciles = 0;
  int cancel_alls = 0;
  int64_t last_tick = 0;
  RingWriter* attached_events = nullptr;
  MsgRing* attached_orders = nullptr;

 private:
  VenueId id_;
  std::string name_;
};

}  // namespace quovix::venues::test
