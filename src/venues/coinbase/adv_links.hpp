#pragma once
// The venue's md and user connection slots with their handlers and wire recorders.
// Private to the venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/coinbase/advanced_venue.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::coinbase {

// The handler only forwards: the venue owns every state it touches.
class CoinbaseAdvancedVenue::MdHandler {
 public:
  explicit MdHandler(CoinbaseAdvancedVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept { venue_->on_md_state(static_cast<uint8_t>(s)); }
  void on_open() noexcept { venue_->on_md_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept { venue_->on_md_text(text, rx_ns); }

 private:
  CoinbaseAdvancedVenue* venue_;
};

class CoinbaseAdvancedVenue::UserHandler {
 public:
  explicit UserHandler(CoinbaseAdvancedVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_user_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept { venue_->on_user_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->on_user_text(text, rx_ns);
  }

 private:
  CoinbaseAdvancedVenue* venue_;
};

struct CoinbaseAdvancedVenue::Links {
  explicit Links(CoinbaseAdvancedVenue& venue) noexcept : md_handler(venue), user_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  WireRecorder md_recorder;
  UserHandler user_handler;
  WsLink<UserHandler> user;
  uint64_t user_send_failures = 0;
  WireRecorder user_recorder;
};

}  // namespace quovix::venues::coinbase
