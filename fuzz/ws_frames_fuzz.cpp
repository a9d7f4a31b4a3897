// WebSocket frames: the header parser, the session's frame reader on a byte stream fed
// whole and split at points drawn from the input (the same events either way), the
// close payload check and UTF-8 validation against simdjson's portable validator and a
// reference written from RFC 3629.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/ws_client.hpp"
#include "quovix/net/ws_codec.hpp"

using namespace quovix;
using namespace quovix::net;

namespace {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool reference_utf8(const uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte's high bits give the sequence length, and the bits below them start the code
    // point. A continuation byte or 0xF8 and above in lead position fits no pattern and is
    // refused.
    std::size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before its continuation bytes are
    // read, so the loop below stays inside n.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by len: the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, so it is overlong; ED A0 80 decodes to 0xD800, a surrogate; F5 80 80 80 gives
    // 0x140000, above the limit.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// 1005 and 1006 fall in the gap because they are reserved for local reporting and must not be sent
// in a close frame.
bool allowed_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Works out the expected verdict separately from the codec, using reference_utf8 and
// allowed_close_code, then builds a close payload from the same bytes and reads it back.
void check_utf8_and_close(const uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  const bool ours = valid_utf8(text, size);
  QUOVIX_FUZZ_CHECK(ours == reference_utf8(data, size));
  // Looked up once. The pointer is null when the fallback is not built in, and that comparison is
  // then skipped.
  static const simdjson::implementation* portable =
      simdjson::get_available_implementations()["fallback"];
  if (portable != nullptr) QUOVIX_FUZZ_CHECK(ours == portable->validate_utf8(text, size));
  QUOVIX_FUZZ_CHECK(ours == simdjson::validate_utf8(text, size));

  const CloseCheck c = check_close_payload(data, size);
  // An empty payload is acceptable and keeps this value. One byte is an error, since a code takes
  // two.
  uint16_t want = kWsCloseNormal;
  if (size == 1) {
    want = kWsCloseProtocolError;
  } else if (size >= 2) {
    // The code is big-endian: 03 E8 is 1000.
    const auto code = static_cast<uint16_t>((data[0] << 8) | data[1]);
    if (!allowed_close_code(code)) {
      want = kWsCloseProtocolError;
    } else if (!reference_utf8(data + 2, size - 2)) {
      want = kWsCloseInvalidPayload;
    }
  }
  QUOVIX_FUZZ_CHECK(c.code == want);
  // This reason explains a refusal; it stays empty for an acceptable payload even when the peer
  // sent text after the code.
  QUOVIX_FUZZ_CHECK((c.code == kWsCloseNormal) == c.reason.empty());

  // A reason is cut to fit at a whole character: the written one is a UTF-8 prefix.
  char out[kWsMaxControlPayload];
  const std::string_view reason(text, size);
  const std::size_t n = make_close_payload(std::span<char, kWsMaxControlPayload>(out), 1000,
                                           reason);
  QUOVIX_FUZZ_CHECK(n >= 2 && n <= kWsMaxControlPayload);
  // The prefix rule holds for any bytes; only valid input must also give valid output.
  QUOVIX_FUZZ_CHECK(reason.substr(0, n - 2) == std::string_view(out + 2, n - 2));
  if (reference_utf8(data, size)) {
    QUOVIX_FUZZ_CHECK(reference_utf8(reinterpret_cast<const uint8_t*>(out) + 2, n - 2));
    QUOVIX_FUZZ_CHECK(check_close_payload(out, n).code == kWsCloseNormal);
  }
}

void check_header(const char* data, std::size_t size, bool masked, uint64_t max_payload) {
  const WsFrameHeader h = parse_ws_frame_header(data, size, masked, max_payload);
  if (h.status == WsFrameHeader::Error) {
    QUOVIX_FUZZ_CHECK(h.error_code == kWsCloseProtocolError || h.error_code == kWsCloseTooBig);
    return;
  }
  if (h.status != WsFrameHeader::Complete) return;
  QUOVIX_FUZZ_CHECK(h.header_size >= 2 && h.header_size <= kWsMaxFrameHeader);
  QUOVIX_FUZZ_CHECK(h.header_size <= size);
  QUOVIX_FUZZ_CHECK(h.masked == masked);
  if (h.control()) {
    // Control frames are held to their own limit, not max_payload, so a ping with a payload can be
    // complete even when max_payload is 0.
    QUOVIX_FUZZ_CHECK(h.fin && h.payload_len <= kWsMaxControlPayload);
  } else {
    QUOVIX_FUZZ_CHECK(h.payload_len <= max_payload);
  }
  // Fewer bytes than the header wait for more; more bytes change nothing.
  for (std::size_t k = 0; k < h.header_size; ++k) {
    QUOVIX_FUZZ_CHECK(parse_ws_frame_header(data, k, masked, max_payload).status ==
                      WsFrameHeader::NeedMore);
  }
  const WsFrameHeader again = parse_ws_frame_header(data, h.header_size, masked, max_payload);
  QUOVIX_FUZZ_CHECK(again.status == WsFrameHeader::Complete &&
                    again.payload_len == h.payload_len && again.opcode == h.opcode);
}

// Owns a copy of the payload, since the reader's view points into a buffer that is gone once
// read_stream returns.
struct Event {
  uint8_t kind = 0;
  uint8_t opcode = 0;
  uint16_t code = 0;
  std::string data;
  bool operator==(const Event&) const = default;
};

constexpr uint64_t kRxBytes = 1 << 16;

// The events a session would see, up to an error or an acceptable close.
std::vector<Event> read_stream(std::string_view stream, const WsReader& settings,
                               const std::vector<uint32_t>& cuts) {
  ByteBuffer rx;
  rx.init_padded(kRxBytes);
  // Reading from a copy gives every run the same starting state.
  WsReader reader = settings;
  std::vector<Event> events;
  std::size_t fed = 0;
  std::size_t cut = 0;
  while (true) {
    ws_prepare_rx(rx);
    std::size_t n = stream.size() - fed;
    // Cuts are chunk sizes, not offsets: 10 bytes with cuts 3, 0, 5 are fed as 3, 0, 5, 2. A zero
    // cut calls the reader with nothing new, and once the cuts run out the rest is offered at
    // once.
    if (cut < cuts.size() && cuts[cut] < n) n = cuts[cut];
    ++cut;
    // Keeps the copy inside the buffer; what does not fit waits for a later round.
    if (n > rx.space()) n = rx.space();
    std::memcpy(rx.write_ptr(), stream.data() + fed, n);
    rx.write += n;
    fed += n;
    while (true) {
      // Taken before next(), which may consume bytes, so that ev.len is compared with what was
      // there to read.
      const uint64_t unread = rx.unread();
      const WsReadEvent ev = reader.next(rx);
      QUOVIX_FUZZ_CHECK(rx.read <= rx.write && rx.write <= rx.capacity);
      if (ev.kind == WsReadEvent::NeedMore) break;
      Event e;
      e.kind = ev.kind;
      e.opcode = ev.opcode;
      e.code = ev.code;
      if (ev.kind == WsReadEvent::Error) {
        QUOVIX_FUZZ_CHECK(ev.code == kWsCloseProtocolError || ev.code == kWsCloseInvalidPayload ||
                          ev.code == kWsCloseTooBig);
        events.push_back(e);
        return events;
      }
      QUOVIX_FUZZ_CHECK(ev.kind == WsReadEvent::Control || ev.kind == WsReadEvent::Message);
      QUOVIX_FUZZ_CHECK(ev.len <= unread);
      if (ev.len != 0) {
        QUOVIX_FUZZ_CHECK(ev.data >= rx.data && ev.data + ev.len <= rx.data + rx.capacity);
        e.data.assign(ev.data, ev.len);
      }
      if (ev.kind == WsReadEvent::Message) {
        QUOVIX_FUZZ_CHECK(ev.opcode == kWsText || ev.opcode == kWsBinary);
        QUOVIX_FUZZ_CHECK(ev.len <= reader.max_message);
        if (reader.check_utf8 && ev.opcode == kWsText) {
          QUOVIX_FUZZ_CHECK(reference_utf8(reinterpret_cast<const uint8_t*>(ev.data), ev.len));
        }
      } else if (ev.opcode == kWsClose) {
        // A close with a bad payload must come out as an Error event, never as a Control one.
        QUOVIX_FUZZ_CHECK(check_close_payload(ev.data, ev.len).code == kWsCloseNormal);
        events.push_back(e);
        return events;
      }
      events.push_back(e);
    }
    // With no space left n would stay 0 and fed would never reach the end, so the loop has to stop
    // here.
    if (fed == stream.size() || rx.space() == 0) break;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  check_utf8_and_close(data, size);

  fuzz::Draw draw(data, size);
  // The order of draws fixes the input layout: flags, max_message, eight cuts, then the stream.
  // Changing it gives saved inputs a new meaning.
  const uint8_t flags = draw.byte();
  const auto max_message = static_cast<uint64_t>(draw.take<uint16_t>());
  std::vector<uint32_t> cuts;
  for (int i = 0; i < 8; ++i) cuts.push_back(draw.byte());
  const std::string_view stream = draw.rest();
  const fuzz::Padded padded(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());

  check_header(padded.data(), padded.size(), (flags & 1) != 0, max_message);

  WsReader settings;
  settings.max_message = max_message;
  settings.expect_masked = (flags & 1) != 0;
  settings.check_utf8 = (flags & 2) != 0;
  // With no cuts, each round offers all that is left, limited only by buffer space.
  const auto whole = read_stream(stream, settings, {});
  const auto split = read_stream(stream, settings, cuts);
  QUOVIX_FUZZ_CHECK(whole == split);
  return 0;
}
