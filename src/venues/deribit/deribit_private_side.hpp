#pragma once
// What the private channel keeps: its parser, counters and staging buffer, the tokens and
// the login and subscription state. Venue thread only; private to the venue's files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/deribit/md_frames.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/deribit/private_frame.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace quovix::venues::deribit {

// The fixed ids of the private channel's own requests (orders carry their id text; the
// snapshot, balance and replay queries have theirs on the account side).
inline constexpr int64_t kIdAuth = 1;
inline constexpr int64_t kIdRefresh = 2;
inline constexpr int64_t kIdCancelOnDisconnect = 5;
inline constexpr int64_t kIdSubscribeUser = 6;
inline constexpr int64_t kIdReauth = 7;

// An authentication left unanswered this long is given up and asked again.
inline constexpr int64_t kAuthExpiryNs = 10'000'000'000;
// A cancel-on-disconnect unconfirmed this long after it was first due leaves the orders of
// the connection unguarded.
inline constexpr int64_t kCancelOnDisconnectWindowMs = 10'000;
// What the recorder keeps of a frame that carries a token.
inline constexpr std::string_view kRedactedFrame = R"({"redacted":"public/auth response"})";

struct DeribitVenue::PrivateSide {
  // Private frames are small; the parser grows past this only for a larger one.
  static constexpr std::size_t kInitialParserBytes = std::size_t{64} << 10;

  explicit PrivateSide(DeribitVenue& v) : venue(&v) {
    // A failed reservation leaves the parser to grow on the first frame.
    const simdjson::error_code reserved = parser.allocate(kInitialParserBytes);
    (void)reserved;
  }

  // The tokens go (their bytes zeroed first, so no copy lingers in freed memory) with
  // the refresh planned on them and any login awaited.
  void clear_tokens() noexcept {
    for (std::string* t : {&access_token, &refresh_token}) {
      std::fill(t->begin(), t->end(), '\0');
      t->clear();
    }
    refresh_deadline_ns = 0;
    auth_in_flight = 0;
  }

  // The frame handler's steps (deribit_private_frames.cpp). The staged events of r,
  // completed from the order table and posted: false when the ring refused any.
  bool post_staged(const PrivateFrameResult& r, uint64_t frame_tsc) noexcept;
  // A user.portfolio summary as balance rows: the currency's (one of the venue's
  // assets), then the USD block's under cross collateral.
  void post_portfolio(const PortfolioRecord& rec) noexcept;
  // A reply to its handler by id: order replies by their id text, the account side's
  // ids, and the rest to the control replies.
  void route_reply(const PrivateFrameResult& r, std::string_view frame) noexcept;

  DeribitVenue* venue;
  simdjson::ondemand::parser parser{kMdParserMaxBytes};
  RpcStats stats;
  // The private connection's order wire (corked batches and single frames); a test's
  // wire when one is set.
  OrderWire* wire = nullptr;
  OrderWire* test_wire = nullptr;
  std::string access_token;
  std::string refresh_token;
  int64_t refresh_deadline_ns = 0;  // monotonic; 0: none planned
  int64_t auth_sent_ns = 0;         // monotonic; when the auth in flight went out
  uint32_t channels_requested = 0;
  // Cancel-on-disconnect of the current connection: its window runs from the first session
  // that asked for it until one confirms it.
  int64_t cod_first_try_ns = 0;
  int64_t cod_first_send_ns = 0;
  bool cod_confirmed = false;
  bool cod_lost = false;
  uint8_t auth_in_flight = 0;
  uint8_t all_channels_subscribed = 0;
  uint8_t link = 0;              // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale
  uint8_t connection_state = 0;  // the last one the connection reported
  uint8_t live_once = 0;
  alignas(64) uint8_t staging[kPrivateStagingBytes];
};

}  // namespace quovix::venues::deribit
