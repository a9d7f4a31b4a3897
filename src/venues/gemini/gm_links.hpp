#pragma once
// The venue's md and order connection slots with their handlers and the wire recorders.
// Private to the venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini {

struct GeminiVenue::Links {
  explicit Links(GeminiVenue& venue) noexcept : md_handler(venue), order_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  WireRecorder md_recorder;

  OrderHandler order_handler;
  LinkRole<OrderHandler> order;  // its order wire carries the corked batches
  uint64_t order_send_failures = 0;
  WireRecorder order_recorder;
};

}  // namespace quovix::venues::gemini
