#pragma once
// How a Binance venue reports a state change of one of its three connections: a link-state
// event (type 14) to the engine and an INFO line. The market-data connection publishes on
// the market-data ring (class 0), the user and order connections on the order-event ring
// (class 1). Venue thread only.

#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"

namespace quovix {
struct RingWriter;
}

namespace quovix::venues::binance {

enum : uint8_t { kRoleMd = 0, kRoleUser = 1, kRoleOrder = 2 };

// "md", "user", or "order" for any other role.
std::string_view link_role_text(uint8_t role) noexcept;

// Nothing at all while event_writer is null (the venue was never attached). A state
// outside 0..5 is published as it is and logged as "?". True when an event was committed.
bool report_link_state(RingWriter* md_writer, RingWriter* event_writer, VenueId venue,
                       std::string_view venue_name, uint8_t role, uint8_t state) noexcept;
// The same for a venue whose channels are numbered otherwise: market_data picks the ring
// and the class, role_text names the channel in the line.
bool report_link_state(RingWriter* md_writer, RingWriter* event_writer, VenueId venue,
                       std::string_view venue_name, bool market_data, std::string_view role_text,
                       uint8_t state) noexcept;

}  // namespace quovix::venues::binance
