#pragma once
// What every exchange adapter keeps of its life: the engine's rings that attach binds, the
// reactor and connected flag of connect, the tick timer and the liveness token its
// callbacks check; and the steps of attach, connect and tear-down that are the same for
// all of them. An adapter derives from VenueLifecycle, so its step files read the members
// by name; its own steps stay in its own files.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/venues/venue.hpp"

namespace quovix::venues {

class RestChannel;
class SharedRate;

// A secret's text goes byte for byte, the spare capacity too: a short one moved out of a
// string left its bytes in the inline buffer.
void wipe_secret(std::string& s) noexcept;

// The registry factory's last step for a venue whose configuration carries api_secret: the
// venue is built from config, and the bytes a short secret left in config's inline buffer
// (moving it copies them) are wiped.
template <class V, class Config>
std::unique_ptr<V> make_keyed_venue(VenueId id, Config config) {
  auto venue = std::make_unique<V>(id, std::move(config));
  wipe_secret(config.api_secret);
  return venue;
}

// The venue's own limiter: share of each window is admitted, and with a client-side cap
// (orders_per_second, 0: none) an order window of one second.
void share_venue_rate(SharedRate& rate, double share, uint32_t orders_per_second) noexcept;

// readiness() of a venue that states its three switches.
inline VenueReadiness venue_readiness(bool amends, bool ws_orders, bool private_stream) noexcept {
  VenueReadiness r;
  r.amends = amends ? 1 : 0;
  r.ready = 1;
  r.ws_orders = ws_orders ? 1 : 0;
  r.private_stream = private_stream ? 1 : 0;
  return r;
}

// The new channel takes the slot before the old one goes: the old one's queued callbacks
// run then, and see the new one.
void install_rest_channel(std::unique_ptr<RestChannel>& slot,
                          std::unique_ptr<RestChannel>&& next) noexcept;

// Pending requests fail now: the channel leaves the slot first, so that the callbacks it
// fails find no channel to send on.
void drop_rest_channel(std::unique_ptr<RestChannel>& slot) noexcept;

// A part of the venue built on first use (its Links): Part(owner), owned through slot.
template <class Part, class Delete, class Owner>
Part& built_on_first_use(std::unique_ptr<Part, Delete>& slot, Owner& owner) {
  if (!slot) slot.reset(new Part(owner));
  return *slot;
}

class VenueLifecycle {
 protected:
  VenueLifecycle() = default;
  ~VenueLifecycle() = default;
  VenueLifecycle(const VenueLifecycle&) = delete;
  VenueLifecycle& operator=(const VenueLifecycle&) = delete;

  // attach's first step: the rings and tables the venue writes to and reads.
  void bind_rings(const InstrumentIndex* symbols, InstrumentTable* instruments,
                  RingWriter* market_data, RingWriter* order_events, MsgRing* orders) noexcept {
    symbols_ = symbols;
    instruments_ = instruments;
    md_writer_ = market_data;
    event_writer_ = order_events;
    order_ring_ = orders;
  }

  // connect's first check: false when the venue is connected already; attached says
  // whether attach built what connect needs, and without it the call throws
  // std::logic_error "<venue_class>::connect before attach".
  bool connect_wanted(bool attached, std::string_view venue_class) const;

  // The venue runs on reactor from now on and counts as connected.
  void enter_connected(net::Reactor& reactor) noexcept {
    reactor_ = &reactor;
    connected_ = 1;
  }

  // The tick timer, if one is pending, is cancelled.
  void cancel_tick() noexcept;

  // A venue's destructor opens with it: the tick timer and the liveness token go first, so
  // that no callback reaches a venue being torn down.
  void end_callbacks() noexcept {
    cancel_tick();
    alive_.reset();
  }

  // connect's part that stands whole or not at all. The venue takes reactor and counts as
  // connected, rest takes the channel slot, prepare() takes the steps before the
  // connections (recorders, switches, first requests) and open() builds the connections.
  // Should open throw, the venue is put back (connected clear, the reactor it had), undo()
  // drops what open began, the new channel goes and the exception goes on.
  template <class Prepare, class Open, class Undo>
  void connect_whole(net::Reactor& reactor, std::unique_ptr<RestChannel>& rest_slot,
                     std::unique_ptr<RestChannel>&& rest, Prepare&& prepare, Open&& open,
                     Undo&& undo) {
    net::Reactor* const previous_reactor = reactor_;
    enter_connected(reactor);
    install_rest_channel(rest_slot, std::move(rest));
    prepare();
    try {
      open();
    } catch (...) {
      connected_ = 0;
      reactor_ = previous_reactor;
      undo();
      drop_rest_channel(rest_slot);
      throw;
    }
  }

  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  uint64_t tick_timer_ = 0;          // 0: none pending
  uint8_t connected_ = 0;
  // Callbacks that may outlive the venue hold it weakly and do nothing once it is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quovix::venues
