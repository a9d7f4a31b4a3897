/*
 * Takes WebSocket frames out of a byte buffer in place and hands whole messages and control frames
 * to a sink. Each pass parses the header at scan_offset, waits until the frame is complete,
 * unmasks it and then delivers or gathers it. Fragments are packed together at the front of the
 * unread bytes, and nothing is released until the last one arrives. The gathering state outlives a
 * call, so a message may span many reads.
 */
#include "sim/server/ws_frame_reader.hpp"

#include <cstring>

namespace quovix::net {
namespace {

// The header check only gives the code; the text names the check that failed, tested in
// the same order. The bytes each test reads were there for the check to run.
std::string_view header_error_text(const char* frame, const WsFrameHeader& h, bool expect_masked) noexcept {
  if (h.error_code == kWsCloseTooBig) return "message exceeds limit";
  const auto b0 = static_cast<uint8_t>(frame[0]);
  const auto b1 = static_cast<uint8_t>(frame[1]);
  // The low three bits cover both opcode groups: 0 to 2 for data and 8 to 10 for control. Opcode
  // 11 leaves 3 and is refused.
  if ((b0 & 7) > 2) return "bad frame header";
  const uint8_t l7 = b1 & 0x7F;
  // A length must use its shortest form: 125 written in the two-byte field is refused because it
  // fits the seven bits.
  if (l7 == 126) {
    const uint64_t n = (uint64_t{static_cast<uint8_t>(frame[2])} << 8) | static_cast<uint8_t>(frame[3]);
    if (n < 126) return "bad frame header";
  } else if (l7 == 127) {
    uint64_t n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<uint8_t>(frame[i]);
    if (n < 65536 || n >= (uint64_t{1} << 63)) return "bad frame header";
  }
  if ((b0 & 0x70) != 0) return "rsv bits set without extension";
  const bool masked = (b1 & 0x80) != 0;
  if (masked != expect_masked) return expect_masked ? "unmasked client frame" : "masked server frame";
  return "fragmented or oversized control frame";
}

}  // namespace

CloseCheck WsFrameReader::read_frames(WsFrameSink& sink) {
  ByteBuffer& b = *buffer;
  const uint64_t limit = buffer_limit != 0 ? buffer_limit : b.capacity;
  held = false;
  for (;;) {
    const uint64_t unread = b.unread();
    // The first test keeps the subtraction from wrapping below zero; a header takes at least two
    // bytes.
    if (scan_offset >= unread || unread - scan_offset < 2) return {};
    char* const base = b.read_ptr();
    char* const frame = base + scan_offset;
    const uint64_t avail = unread - scan_offset;
    // Fragments share one limit: the room left is what the message may still grow by.
    const uint64_t room = in_message ? max_message - message_length : max_message;
    const WsFrameHeader h = parse_ws_frame_header(frame, avail, expect_masked, room);
    if (h.status == WsFrameHeader::NeedMore) return {};
    if (h.status == WsFrameHeader::Error) return {h.error_code, header_error_text(frame, h, expect_masked)};
    const uint64_t size = h.frame_size();
    // Counts from the front of the gathered message, since those bytes stay in the buffer. Without
    // this check, a frame that can never fit would be waited for forever.
    if (scan_offset + size > limit) return {kWsCloseTooBig, "frame exceeds buffer"};
    if (avail < size) return {};
    if (sink.frame_sink_hold()) {
      held = true;  // still masked: the next pass parses it afresh
      return {};
    }

    char* const payload = frame + h.header_size;
    const uint64_t len = h.payload_len;
    // Unmasking changes the buffer, and a second run would undo it, so past this point the frame
    // must not be left for a later pass.
    if (h.masked) apply_ws_mask(payload, len, h.mask);

    if (!h.control()) {
      if (h.opcode != kWsContinuation) {
        if (in_message) return {kWsCloseProtocolError, "new data frame inside fragmented message"};
        if (!h.fin) {
          // Slides the payload over its own header. With a 6-byte header and 100 bytes, the
          // message fills 0 to 99 and the next frame is parsed at 106.
          std::memmove(base, payload, len);
          message_length = len;
          scan_offset = size;
          message_opcode = h.opcode;
          in_message = true;
          continue;
        }
        if (h.opcode == kWsText && check_utf8 && !valid_utf8(payload, len)) {
          return {kWsCloseInvalidPayload, "text message is not UTF-8"};
        }
        if (sink.frame_sink_open()) {
          if (h.opcode == kWsText) {
            sink.frame_text(payload, len);
          } else {
            sink.frame_binary(payload, len);
          }
        }
        // The sink was given a pointer into the buffer, and those bytes are released here.
        b.read += size;
        continue;
      }
      if (!in_message) return {kWsCloseProtocolError, "continuation without start"};
      // The message end never passes scan_offset, so this overwrites only bytes already parsed.
      // Continuing the example, 50 bytes at 112 move to 100; the length becomes 150 and
      // scan_offset 162.
      std::memmove(base + message_length, payload, len);
      message_length += len;
      scan_offset += size;
      if (!h.fin) continue;
      // Validated whole, so a character split across fragments passes.
      if (check_utf8 && message_opcode == kWsText && !valid_utf8(base, message_length)) {
        return {kWsCloseInvalidPayload, "text message is not UTF-8"};
      }
      if (sink.frame_sink_open()) {
        if (message_opcode == kWsText) {
          sink.frame_text(base, message_length);
        } else {
          sink.frame_binary(base, message_length);
        }
      }
      // Releases the message, the gaps left by headers and any control frames in between, all at
      // once.
      b.read += scan_offset;
      in_message = false;
      message_length = 0;
      scan_offset = 0;
      continue;
    }

    if (h.opcode == kWsClose) {
      const CloseCheck verdict = check_close_payload(payload, len);
      if (verdict.code != kWsCloseNormal) return verdict;
      if (sink.frame_sink_open()) {
        // 1005 stands for a close frame that carried no status code.
        uint16_t code = 1005;
        std::string_view reason;
        if (len >= 2) {
          code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
          reason = std::string_view(payload + 2, len - 2);
        }
        sink.frame_close(code, reason);
      }
    } else if (sink.frame_sink_open()) {
      if (h.opcode == kWsPing) {
        sink.frame_ping(payload, len);
      } else {
        sink.frame_pong(payload, len);
      }
    }
    // Control frames between fragments stay in the skipped area behind the message.
    if (in_message) {
      scan_offset += size;
    } else {
      b.read += size;
    }
  }
}

}  // namespace quovix::net
