#pragma once
// The private connection's own state: the frame decoder (built once the venue knows its
// instruments), the parser of the login reply, the buffer one frame's events are decoded
// into, and the helpers of gate_private.cpp (nested, so they reach the venue's members).
// Venue thread only; private to the venue's files.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "venues/gate/decode_records.hpp"
#include "venues/gate/gate_usdt_venue.hpp"
#include "venues/gate/private_frames.hpp"

namespace quovix::venues::gate {

// Login replies are small: the parser grows past this only for a larger frame.
inline constexpr std::size_t kPrivateLoginParserBytes = 4u << 10;

struct GateUsdtVenue::PrivateSide {
  PrivateSide() {
    // A failure leaves the parser to grow on its first reply.
    const simdjson::error_code e = login.allocate(kPrivateLoginParserBytes);
    (void)e;
  }

  // Built by decoder_for from the venue's instrument index, table and id; rebuilt when
  // attach has given others.
  std::optional<PrivateFrameDecoder> decoder;
  simdjson::ondemand::parser login{kPrivateFrameMaxBytes};
  GateTradeChannelReply reply;
  // The dual-mode refusal is made once per venue.
  bool dual_mode_reported = false;
  alignas(64) uint8_t events[kEventBufferBytes];

  // Null when the decoder cannot be built (logged).
  static PrivateFrameDecoder* decoder_for(GateUsdtVenue& v) noexcept;
  // The login reply (request id "login-p") of the private connection.
  static void on_login_reply(GateUsdtVenue& v, const GateTradeChannelReply& reply) noexcept;
  // A subscribe reply: the fourth success asks the session to go Live.
  static void on_subscribe_reply(GateUsdtVenue& v, const GateDecodeResult& r) noexcept;
  // The events of one frame, in order, with the shadows and the position watch kept.
  static void process_events(GateUsdtVenue& v, uint8_t* events, const GateDecodeResult& r,
                             uint64_t frame_tsc) noexcept;
  // A link state change onto the event ring (none without one).
  static void publish_link(GateUsdtVenue& v, uint8_t state) noexcept;
  // A reconcile round on a path that must not throw.
  static void request_round(GateUsdtVenue& v, uint8_t reason) noexcept;
};

}  // namespace quovix::venues::gate
