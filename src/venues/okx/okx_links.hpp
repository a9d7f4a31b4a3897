#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's connection, market-data, order, trade, private and tick files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/link_role.hpp"
#include "quovix/venues/okx/okx_venue.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::okx {

// The notice event's code for a connection the venue closes soon for a service upgrade
// ("The connection will soon be closed for a service upgrade. Please reconnect.").
inline constexpr int32_t kOkxNoticeServiceUpgrade = 64008;

// Wire recorder roles; a capture directory holds the three files whatever the venue opens.
inline constexpr uint8_t kOkxRoleMd = 0;
inline constexpr uint8_t kOkxRolePrivate = 1;
inline constexpr uint8_t kOkxRoleTrade = 2;

struct OkxVenue::Links {
  explicit Links(OkxVenue& venue) noexcept
      : md_handler(venue), trade_handler(venue), private_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  TradeHandler trade_handler;
  LinkRole<TradeHandler> trade;  // its order wire carries the corked rounds
  uint64_t trade_send_failures = 0;
  PrivateHandler private_handler;
  WsLink<PrivateHandler> priv;
  uint64_t private_send_failures = 0;
  WireRecorder recorders[3];  // md, private, trade
};

// The login frame of the venue's credentials on a link's current session; false (ERROR
// "{}: could not send the login request" logged by the caller) when it was not sent.
template <class Link>
bool okx_send_login(OkxVenue& venue, Link& link, char* frame, std::size_t capacity,
                    uint64_t& failures) noexcept {
  const std::size_t len = venue.write_login_frame(frame, capacity);
  return len != 0 && link.send_text(frame, len, failures);
}

}  // namespace quovix::venues::okx
