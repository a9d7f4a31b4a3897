#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {

inline constexpr uint8_t kDeribitRoleMd = 0;
inline constexpr uint8_t kDeribitRolePrivate = 1;

struct DeribitVenue::Links {
  explicit Links(DeribitVenue& venue) noexcept : md_handler(venue), private_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  PrivateHandler private_handler;
  LinkRole<PrivateHandler> priv;  // its order and session wires follow the connection
  uint64_t private_send_failures = 0;
  WireRecorder recorders[2];  // md, private
};

}  // namespace quovix::venues::deribit
