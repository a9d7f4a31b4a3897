#pragma once
// Attaching a session to a gateway process that holds the venue connections: one attach
// request over a Unix sequenced-packet socket, one reply carrying the venues' shared ring
// files, the gateway's instrument table, two shared wake pages and one eventfd per venue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::live {

inline constexpr uint16_t kGatewayProtocol = 7;
inline constexpr std::size_t kAttachHeaderBytes = 112;
inline constexpr std::size_t kAttachReplyHeaderBytes = 528;
inline constexpr std::size_t kAttachVenueBytes = 424;
inline constexpr std::size_t kAttachReplyMax = 36688;
inline constexpr std::size_t kGatewayMaxVenues = 8;
inline constexpr std::size_t kGatewayPathMax = 107;
inline constexpr std::size_t kGatewayWakePageBytes = 4096;

struct AttachClaims {
  struct Instrument {
    std::string venue;
    std::string symbol;
  };
  struct ResumeVenue {
    std::string name;
    int64_t replay_from_ms = 0;
    std::vector<std::string> booked_ids;
  };
  struct Position {
    std::string venue;
    std::string symbol;
    int64_t qty = 0;        // 1e-8 units
    int64_t avg_price = 0;  // 1e-8 units
  };
  struct PastOrder {
    std::string venue;
    std::string symbol;
    std::string venue_order_id;
    uint64_t client_order_id = 0;
  };

  std::string engine;
  std::vector<Instrument> instruments;
  bool adaptive = false;
  std::vector<ResumeVenue> venues;
  std::vector<Position> positions;
  std::vector<uint16_t> past_epochs;
  std::vector<PastOrder> past_orders;
};

// The limits an attach request can carry; empty when the claims fit.
std::string attach_limits_error(const AttachClaims& claims);

// The request datagram exactly as it is sent.
std::vector<uint8_t> build_attach_request(const AttachClaims& claims, uint32_t pid);

struct GatewayVenue {
  uint8_t id = 0;
  std::string name;
  bool supports_replace = false;
  bool replays_executions = false;
  RingView md;
  RingView events;
  RingView orders;
};

struct alignas(64) GatewayAttachment {
  int socket = -1;
  uint32_t attachment_id = 0;
  uint16_t session_epoch = 0;
  uint8_t* engine_wake_page = nullptr;
  uint8_t* venue_wake_page = nullptr;
  int venue_eventfds[kGatewayMaxVenues] = {-1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t eventfd_count = 0;
  uint8_t wake_venues = 0;
  InstrumentTable instruments;
  std::vector<GatewayVenue> venues;

  GatewayAttachment() = default;
  GatewayAttachment(const GatewayAttachment&) = delete;
  GatewayAttachment& operator=(const GatewayAttachment&) = delete;
  // Closes the socket and the eventfds, unmaps the wake pages and the rings.
  ~GatewayAttachment();
};

struct AttachTimeouts {
  int reply_ms = 10000;
};

// Null on failure with error set; nothing taken is left open.
std::unique_ptr<GatewayAttachment> attach_gateway(const std::string& path,
                                                  const AttachClaims& claims, std::string& error,
                                                  AttachTimeouts timeouts = {});

// The engine's venue wake in gateway mode: clears venue index's word (offset 64 × (index + 1)
// of the venue wake page) and, when the gateway's thread had set it, signals its eventfd.
void wake_gateway_venue(GatewayAttachment& attachment, uint8_t index) noexcept;

}  // namespace quovix::live
