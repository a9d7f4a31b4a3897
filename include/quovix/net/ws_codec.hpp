#pragma once
// RFC 6455 client protocol steps: handshake key and accept value, the upgrade request and the
// check of the server's 101, client frames with their masks, frame headers received from
// the server, close payloads and the UTF-8 test. Free functions over caller-owned buffers:
// nothing here logs, throws or allocates.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "quovix/net/byte_buffer.hpp"

namespace quovix::net {

struct HttpResponseHead;

// Opcodes of RFC 6455, as the frame carries them in the low 4 bits of byte 0. Plain
// integers, so they mix with the uint8_t fields that carry them.
inline constexpr uint8_t kWsContinuation = 0;
inline constexpr uint8_t kWsText = 1;
inline constexpr uint8_t kWsBinary = 2;
inline constexpr uint8_t kWsClose = 8;
inline constexpr uint8_t kWsPing = 9;
inline constexpr uint8_t kWsPong = 10;

// Close status codes the client sends or judges.
inline constexpr uint16_t kWsCloseNormal = 1000;
inline constexpr uint16_t kWsCloseGoingAway = 1001;
inline constexpr uint16_t kWsCloseProtocolError = 1002;
inline constexpr uint16_t kWsCloseInvalidPayload = 1007;  // text or close reason not UTF-8
inline constexpr uint16_t kWsCloseTooBig = 1009;

inline constexpr std::size_t kWsKeyLength = 24;
inline constexpr std::size_t kWsAcceptLength = 28;
inline constexpr std::size_t kWsMaxControlPayload = 125;
inline constexpr std::size_t kWsMaxFrameHeader = 14;
// The reason of every close the client starts itself.
inline constexpr std::string_view kWsClientCloseReason = "client closing";

// ---- Handshake ----------------------------------------------------------------------

// 16 bytes from RAND_bytes in base64: 22 characters and "==". False when the random
// source failed; the key field is then left untouched and must not be sent.
bool make_ws_key(std::span<char, kWsKeyLength> key) noexcept;

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")). When the digest cannot be
// computed the value is the encoding of twenty zero bytes, so the response check fails.
void ws_accept_key(std::span<const char, kWsKeyLength> key,
                   std::span<char, kWsAcceptLength> accept) noexcept;

// Appends the GET upgrade request. The Host line carries ":port" only when the port is
// non-zero and not the default of the scheme (443 when secure, else 80); an IPv6 literal
// host is written in brackets. extra_headers is empty or complete "\r\n"-ended lines.
// False, with nothing appended, when the request does not fit, or when host or target
// hold CR or LF, key is not 24 bytes, or extra_headers is not a run of non-empty header
// lines without stray CR or LF (no caller can add a header or end the head early).
bool write_upgrade_request(ByteBuffer& tx, std::string_view host, uint16_t port, bool secure,
                           std::string_view target, std::string_view key,
                           std::string_view extra_headers) noexcept;

// Null when the response accepts the upgrade, else the static text of the first failed
// test: "upgrade rejected (non-101 status)", "missing Upgrade: websocket",
// "missing Connection: Upgrade", "Sec-WebSocket-Accept mismatch",
// "unsolicited extension (permessage-deflate not supported)".
const char* check_upgrade_response(const HttpResponseHead& head,
                                   std::string_view expected_accept) noexcept;

// ---- Masks --------------------------------------------------------------------------

// The 4 mask bytes in wire order.
using WsMaskKey = std::array<uint8_t, 4>;

// Seeds the xorshift64* state from 8 bytes of RAND_bytes. When the random source fails
// the state is seeded from the clock and the state's address instead and the result is
// false; either way the state is set and non-zero.
bool seed_mask_rng(uint64_t& state) noexcept;
// Seeds from a given word (tests, and the fallback above); zero becomes a fixed constant,
// because xorshift would stay at zero forever.
void seed_mask_rng_with(uint64_t& state, uint64_t seed) noexcept;
inline constexpr uint64_t kWsZeroSeedReplacement = 0x9E3779B97F4A7C15ull;

// The next mask value; the state advances (xorshift64*).
inline uint32_t next_ws_mask(uint64_t& state) noexcept {
  uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return static_cast<uint32_t>((x * 0x2545F4914F6CDD1Dull) >> 32);
}

// Mask bytes of a mask value, least significant byte first.
inline constexpr WsMaskKey ws_mask_key(uint32_t value) noexcept {
  return WsMaskKey{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// XORs data[i] with mask[(offset + i) % 4] in place; offset is the position of data[0]
// within the payload, so a payload may be unmasked in pieces.
void apply_ws_mask(char* data, uint64_t len, WsMaskKey mask, uint64_t offset = 0) noexcept;

// ---- Client frames ------------------------------------------------------------------

// Header bytes of a client (masked) frame: 6, 8 or 14.
inline constexpr uint64_t ws_client_header_size(uint64_t len) noexcept {
  return len <= 125 ? 6 : (len <= 65535 ? 8 : 14);
}

// Appends one final, masked frame (FIN set, RSV clear), compacting tx first when only the
// whole free space holds it. False, with tx exactly as it was, when it does not fit.
// payload may be null when len is 0.
bool write_ws_frame(ByteBuffer& tx, uint8_t opcode, const void* payload, uint64_t len,
                    WsMaskKey mask) noexcept;

// ---- Frames received ----------------------------------------------------------------

// Verdict on the bytes at the start of a received frame.
struct WsFrameHeader {
  enum Status : uint8_t {
    Complete = 0,  // the header is whole and acceptable; the payload may still be coming
    NeedMore = 1,  // the header is not whole yet
    Error = 2,     // close with error_code
  };
  Status status = NeedMore;
  uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  uint8_t header_size = 0;  // 2 to 14
  uint16_t error_code = 0;  // 1002 or 1009 when Error
  uint64_t payload_len = 0;
  WsMaskKey mask{};  // when masked

  bool control() const noexcept { return (opcode & 0x8) != 0; }
  uint64_t frame_size() const noexcept { return header_size + payload_len; }
};

// Parses and checks one frame header from avail bytes at data, in this order: a reserved
// opcode (3-7, 11-15) -> 1002; a 16-bit length below 126 or a 64-bit length below 65536
// or from 2^63 -> 1002 (a length form must be minimal); RSV bits -> 1002; a MASK bit other
// than expect_masked -> 1002; a control frame without FIN or above 125 bytes -> 1002; a
// data frame (opcodes 0-2) above max_data_payload -> 1009. Waits (NeedMore) for the bytes
// each test needs before it runs. Fragment sequencing is the session's job.
// Every return names h, so the verdict is written straight into the caller's object: a
// copy of a local built from byte stores would stall the caller's wide load of it.
inline WsFrameHeader parse_ws_frame_header(const char* data, uint64_t avail, bool expect_masked,
                                           uint64_t max_data_payload) noexcept {
  WsFrameHeader h;
  if (avail < 2) return h;
  const auto b0 = static_cast<uint8_t>(data[0]);
  const auto b1 = static_cast<uint8_t>(data[1]);
  h.opcode = b0 & 0x0F;
  h.fin = (b0 & 0x80) != 0;
  h.masked = (b1 & 0x80) != 0;
  auto fail = [&h](uint16_t code) noexcept {
    h.status = WsFrameHeader::Error;
    h.error_code = code;
  };
  if ((h.opcode & 7) > 2) {
    fail(kWsCloseProtocolError);
    return h;
  }
  const uint8_t l7 = b1 & 0x7F;
  uint64_t size = 2;
  if (l7 == 126) {
    if (avail < 4) return h;
    h.payload_len = (uint64_t{static_cast<uint8_t>(data[2])} << 8) | static_cast<uint8_t>(data[3]);
    if (h.payload_len < 126) {
      fail(kWsCloseProtocolError);
      return h;
    }
    size = 4;
  } else if (l7 == 127) {
    if (avail < 10) return h;
    static_assert(std::endian::native == std::endian::little);
    uint64_t be;
    std::memcpy(&be, data + 2, sizeof be);
    const uint64_t n = __builtin_bswap64(be);
    if (n < 65536 || n >= (uint64_t{1} << 63)) {
      fail(kWsCloseProtocolError);
      return h;
    }
    h.payload_len = n;
    size = 10;
  } else {
    h.payload_len = l7;
  }
  if (h.masked) {
    if (avail < size + 4) return h;
    std::memcpy(h.mask.data(), data + size, 4);
    size += 4;
  }
  if ((b0 & 0x70) != 0 || h.masked != expect_masked ||
      (h.control() && (!h.fin || h.payload_len > kWsMaxControlPayload))) {
    fail(kWsCloseProtocolError);
    return h;
  }
  if (!h.control() && h.payload_len > max_data_payload) {
    fail(kWsCloseTooBig);
    return h;
  }
  h.header_size = static_cast<uint8_t>(size);
  h.status = WsFrameHeader::Complete;
  return h;
}

// ---- Close payloads and UTF-8 -------------------------------------------------------

// The verdict on a received close payload: code 1000 means acceptable.
struct CloseCheck {
  uint16_t code = kWsCloseNormal;
  std::string_view reason;  // static text; empty when acceptable
};

// Writes the code big-endian and the reason behind it; returns 2 + the reason length.
// A reason longer than 123 bytes is cut at the last whole UTF-8 character that fits.
std::size_t make_close_payload(std::span<char, kWsMaxControlPayload> out, uint16_t code,
                               std::string_view reason) noexcept;

// len 0 -> {1000, ""}; len 1 -> {1002, "1-byte close payload"}; a code outside 1000-1003,
// 1007-1014 and 3000-4999 -> {1002, "invalid close code"}; a reason that is not UTF-8 ->
// {1007, "close reason is not UTF-8"}; else {1000, ""}.
CloseCheck check_close_payload(const void* data, uint64_t len) noexcept;

// Well-formed UTF-8 (RFC 3629): an all-ASCII text passes on a vector OR of its bytes (with
// AVX2), anything else goes to simdjson's validator for this processor.
bool valid_utf8(const char* data, std::size_t len) noexcept;

}  // namespace quovix::net
