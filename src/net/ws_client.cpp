#include "quovix/net/ws_client.hpp"

#include <cstring>

namespace quovix::net {

namespace {

// Receive buffers are compacted only when less than this remains behind the data, so a
// busy feed moves bytes rarely.
constexpr uint64_t kCompactBelow = 65536;

WsReadEvent read_error(uint16_t code) noexcept {
  WsReadEvent ev;
  ev.kind = WsReadEvent::Error;
  ev.code = code;
  return ev;
}

}  // namespace

void ws_prepare_rx(ByteBuffer& rx) noexcept {
  if (rx.read == rx.write) {
    rx.read = 0;
    rx.write = 0;
    return;
  }
  if (rx.read != 0 && rx.space() < kCompactBelow) {
    const uint64_t n = rx.unread();
    std::memmove(rx.data, rx.data + rx.read, n);
    rx.read = 0;
    rx.write = n;
  }
}

WsReadEvent WsReader::next(ByteBuffer& rx) noexcept {
  for (;;) {
    const uint64_t offset = in_message ? next_frame : 0;
    char* const base = rx.data + rx.read;
    char* const frame = base + offset;
    const uint64_t avail = rx.unread() - offset;
    // The limit counts what is already reassembled, so fragments cannot exceed it together.
    const uint64_t room = !in_message ? max_message : (max_message > message_len ? max_message - message_len : 0);
    const WsFrameHeader h = parse_ws_frame_header(frame, avail, expect_masked, room);
    if (h.status == WsFrameHeader::NeedMore) return {};
    if (h.status == WsFrameHeader::Error) return read_error(h.error_code);
    // The frame must fit whole in the buffer, counted from the read offset.
    if (offset + h.frame_size() > rx.capacity) return read_error(kWsCloseTooBig);
    if (avail < h.frame_size()) return {};

    char* const payload = frame + h.header_size;
    const uint64_t len = h.payload_len;
    if (h.masked) apply_ws_mask(payload, len, h.mask);

    if (h.control()) {
      if (h.opcode == kWsClose) {
        const CloseCheck verdict = check_close_payload(payload, len);
        if (verdict.code != kWsCloseNormal) return read_error(verdict.code);
      }
      if (in_message) {
        next_frame += h.frame_size();  // the partial message stays in place
      } else {
        rx.read += h.frame_size();
      }
      WsReadEvent ev;
      ev.kind = WsReadEvent::Control;
      ev.opcode = h.opcode;
      ev.data = payload;
      ev.len = len;
      return ev;
    }

    if (h.opcode != kWsContinuation && in_message) return read_error(kWsCloseProtocolError);
    if (h.opcode == kWsContinuation && !in_message) return read_error(kWsCloseProtocolError);

    WsReadEvent ev;
    ev.kind = WsReadEvent::Message;
    if (h.opcode != kWsContinuation) {
      if (!h.fin) {
        std::memmove(base, payload, len);
        message_len = len;
        next_frame = h.frame_size();
        message_opcode = h.opcode;
        in_message = true;
        continue;
      }
      ev.opcode = h.opcode;
      ev.data = payload;
      ev.len = len;
      rx.read += h.frame_size();
    } else {
      std::memmove(base + message_len, payload, len);
      message_len += len;
      next_frame += h.frame_size();
      if (!h.fin) continue;
      ev.opcode = message_opcode;
      ev.data = base;
      ev.len = message_len;
      rx.read += next_frame;  // control frames between the fragments included
      in_message = false;
      message_len = 0;
      next_frame = 0;
    }
    if (check_utf8 && ev.opcode == kWsText && !valid_utf8(ev.data, ev.len)) {
      return read_error(kWsCloseInvalidPayload);
    }
    return ev;
  }
}

}  // namespace quovix::net
