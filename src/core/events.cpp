#include "quovix/core/events.hpp"

#include <cstring>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

// A zeroed 128-byte frame with its header.
template <class E>
void start(E& e, EventType type, VenueId venue, uint32_t instrument) noexcept {
  static_assert(sizeof(E) == kEventBytes);
  std::memset(&e, 0, sizeof e);
  e.header = EventHeader{kEventBytes, type, kEventVersion, venue.get(), 0, instrument};
}

bool publish(RingWriter& w, const void* event) noexcept {
  uint8_t* p = w.reserve(kEventBytes);
  if (p == nullptr) return false;
  std::memcpy(p, event, kEventBytes);
  w.commit();
  return true;
}

bool publish_reject(RingWriter& w, EventType type, VenueId venue, InstrumentId instrument,
                    ClientOrderId id, RejectReason reason, std::string_view text) noexcept {
  RejectEvent e;
  start(e, type, venue, instrument.get());
  e.client_order_id = id.get();
  e.reason = reason;
  const std::size_t n = text.size() < kRejectTextMax ? text.size() : kRejectTextMax;
  if (n != 0) std::memcpy(e.text, text.data(), n);
  e.text_len = static_cast<uint8_t>(n);
  e.wall_ns = wall_clock_ns();
  e.tsc = TscClock::tsc_serialising_source();
  return publish(w, &e);
}

}  // namespace

std::string_view to_string(LinkState state) noexcept {
  switch (state) {
    case LinkState::Disconnected:
      return "Disconnected";
    case LinkState::Connecting:
      return "Connecting";
    case LinkState::Live:
      return "Live";
    case LinkState::Stale:
      return "Stale";
    case LinkState::Resyncing:
      return "Resyncing";
    case LinkState::Dead:
      return "Dead";
  }
  return "?";
}

bool publish_link_state(RingWriter& w, VenueId venue, LinkState state) noexcept {
  return publish_link_state_for(w, venue, LinkClass::MarketData, state);
}

bool publish_link_state_for(RingWriter& w, VenueId venue, LinkClass link_class,
                            LinkState state) noexcept {
  LinkStateEvent e;
  start(e, EventType::LinkState, venue, kNoInstrumentIndex);
  e.state = state;
  e.link_class = link_class;
  e.wall_ns = wall_clock_ns();
  return publish(w, &e);
}

bool publish_order_reject(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                          RejectReason reason, std::string_view text) noexcept {
  return publish_reject(w, EventType::OrderReject, venue, instrument, id, reason, text);
}

bool publish_order_reject_text(RingWriter& w, VenueId venue, InstrumentId instrument,
                               ClientOrderId id, std::string_view text) noexcept {
  return publish_reject(w, EventType::OrderReject, venue, instrument, id,
                        RejectReason::TransportFull, text);
}

bool publish_order_failure(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                           RejectReason reason, std::string_view text) noexcept {
  return publish_reject(w, EventType::CancelReject, venue, instrument, id, reason, text);
}

}  // namespace quovix
