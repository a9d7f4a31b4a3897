#pragma once
// WebSocket frames as a test's server side writes and reads them: frames of any shape
// (reserved bits, non-minimal length forms, masked or not) and a decoder for the client's
// frames. Written from RFC 6455 directly, sharing nothing with the code under test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quovix::test {

enum class WsLengthForm : uint8_t {
  Minimal,  // 7-bit up to 125, 16-bit up to 65535, else 64-bit
  Short,    // 7-bit field, whatever the length (the low 7 bits of it)
  Bits16,   // 126 and a 16-bit length
  Bits64,   // 127 and a 64-bit length
};

struct WsTestFrame {
  bool fin = true;
  uint8_t rsv = 0;  // the three RSV bits, RSV1 as 4, RSV2 as 2, RSV3 as 1
  uint8_t opcode = 1;
  std::string payload;
  WsLengthForm form = WsLengthForm::Minimal;
  std::optional<std::array<uint8_t, 4>> mask;  // masked on the wire when set
  // When set, this length goes into the length field instead of the payload's.
  std::optional<uint64_t> announced_length;
};

// The frame's bytes.
std::string encode_ws_frame(const WsTestFrame& frame);
// Shorthands: one final unmasked frame from the server.
std::string ws_text(std::string_view payload);
std::string ws_binary(std::string_view payload);
std::string ws_frame(uint8_t opcode, std::string_view payload, bool fin = true);
// Close payload: the code big-endian, then the reason.
std::string ws_close_payload(uint16_t code, std::string_view reason = {});

// A frame as read from the start of bytes; ok false when the bytes do not hold a whole one.
struct WsDecodedFrame {
  bool ok = false;
  bool fin = false;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t length_field = 0;  // the 7-bit field as sent
  uint64_t length = 0;
  std::array<uint8_t, 4> mask{};
  std::size_t header_size = 0;
  std::size_t frame_size = 0;
  std::string payload;  // unmasked
};

WsDecodedFrame decode_ws_frame(std::string_view bytes);

}  // namespace quovix::test
