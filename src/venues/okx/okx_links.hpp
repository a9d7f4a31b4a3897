#pragma once
// The venue's connection slot with its handler and the wire recorders. Private to the
// venue's connection, market-data and tick files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/okx/okx_venue.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::okx {

// Wire recorder roles; a capture directory holds the three files whatever the venue opens.
inline constexpr uint8_t kOkxRoleMd = 0;
inline constexpr uint8_t kOkxRolePrivate = 1;
inline constexpr uint8_t kOkxRoleTrade = 2;

// The handler only forwards: the venue owns every state it touches.
class OkxVenue::MdHandler {
 public:
  explicit MdHandler(OkxVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept { venue_->on_md_state(static_cast<uint8_t>(s)); }
  void on_open() noexcept { venue_->on_md_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept { venue_->on_md_text(text, rx_ns); }

 private:
  OkxVenue* venue_;
};

struct OkxVenue::Links {
  explicit Links(OkxVenue& venue) noexcept : md_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  WireRecorder recorders[3];  // md, private, trade
};

}  // namespace quovix::venues::okx
