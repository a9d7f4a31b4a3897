#pragma once
// The venue's md and order connection slots with their handlers and the wire recorders.
// Private to the venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/gemini/gemini_venue.hpp"
#include "quovix/venues/link_role.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::gemini {

// The handler only forwards: the venue owns every state it touches.
class GeminiVenue::MdHandler {
 public:
  explicit MdHandler(GeminiVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept { venue_->on_md_state(static_cast<uint8_t>(s)); }
  void on_open() noexcept { venue_->on_md_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept { venue_->on_md_text(text, rx_ns); }

 private:
  GeminiVenue* venue_;
};

class GeminiVenue::OrderHandler {
 public:
  explicit OrderHandler(GeminiVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_order_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept { venue_->on_order_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->on_order_text(text, rx_ns);
  }

 private:
  GeminiVenue* venue_;
};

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
