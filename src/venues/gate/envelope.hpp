#pragma once
// The Gate frames that carry no channel data (subscription replies, pongs, system notices,
// API replies, errors) and the two DOM member readers of the contract list. Venue thread;
// the classifier never fails, allocates or throws.

#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "venues/gate/decode_records.hpp"

namespace quovix::venues::gate {

// The kind from channel and event alone.
EnvelopeKind envelope_kind(std::string_view channel, std::string_view event) noexcept;

// Counts one control frame, then looks the frame's top-level "error" up: absent or not an
// object gives dflt with status kDecodeNothing and no_error 1; an object gives status
// kDecodeVenueError with its "code" (a signed integer) and "message" (a string) where
// present. A frame whose members are broken classifies as without error.
GateDecodeResult classify_envelope(GateFeedStats& stats, simdjson::ondemand::object& frame,
                                   std::string_view channel, std::string_view event,
                                   GateDecodeResult dflt) noexcept;

// An integer member: a signed value, an unsigned one below 2^63, a floating value
// truncated toward zero, or an integer text; 0 for anything else.
int64_t read_int_member(const simdjson::dom::object& object, std::string_view key) noexcept;
// A double member: a number, or a text converted whole (general format); 0.0 otherwise.
double read_double_member(const simdjson::dom::object& object, std::string_view key) noexcept;

}  // namespace quovix::venues::gate
