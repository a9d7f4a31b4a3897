#pragma once
// The server's RFC 6455 frame reader: parses the client's masked frames in place in the
// receive buffer, reassembles fragmented messages where they lie, and stops at the first
// protocol violation with the close code and text to send and report. No extension is
// negotiated, so every reserved bit must be clear.

#include <cstdint>
#include <string_view>

#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/ws_codec.hpp"

namespace quovix::net {

// Where the reader delivers. Called only while the sink is open; views point into the
// receive buffer and live only during the call.
class WsFrameSink {
 public:
  virtual bool frame_sink_open() const noexcept = 0;
  virtual void frame_text(const char* data, uint64_t len) = 0;
  virtual void frame_binary(const char* data, uint64_t len) = 0;
  // The sink answers the ping with a pong of the same payload.
  virtual void frame_ping(const char* data, uint64_t len) = 0;
  virtual void frame_pong(const char* data, uint64_t len) = 0;
  // A valid close frame: code 1005 when it had no payload. The sink replies and ends.
  virtual void frame_close(uint16_t code, std::string_view reason) = 0;
  // Asked before each complete frame is handled: true leaves it, and the frames behind
  // it, for a later pass (the sink's share of the loop is used up, or its replies would
  // not fit).
  virtual bool frame_sink_hold() noexcept { return false; }

 protected:
  ~WsFrameSink() = default;
};

struct WsFrameReader {
  ByteBuffer* buffer = nullptr;
  uint64_t max_message = 0;  // payload of a data message, summed over its fragments
  bool expect_masked = true;
  bool check_utf8 = true;
  bool in_message = false;
  uint8_t message_opcode = kWsText;
  uint64_t message_length = 0;
  // Next unparsed frame, from the buffer's read position; not 0 only inside a message,
  // while the read position stays at the start of the reassembled payload.
  uint64_t scan_offset = 0;
  // The most the buffer may grow to (0: its capacity); a frame beyond it is refused.
  uint64_t buffer_limit = 0;
  // The last pass stopped at a complete frame because the sink held it.
  bool held = false;

  // One pass over the unread bytes. Code 1000 (empty text): every whole frame was handled
  // and the rest waits for more bytes; any other code is the violation that ends the
  // connection, with a static text.
  CloseCheck read_frames(WsFrameSink& sink);
};

}  // namespace quovix::net
