#include "support/ws_test_frames.hpp"

namespace quovix::test {

std::string encode_ws_frame(const WsTestFrame& f) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 0x0F)));
  const uint64_t len = f.announced_length.value_or(f.payload.size());
  WsLengthForm form = f.form;
  if (form == WsLengthForm::Minimal) {
    form = len <= 125 ? WsLengthForm::Short : (len <= 65535 ? WsLengthForm::Bits16 : WsLengthForm::Bits64);
  }
  const char mask_bit = f.mask ? static_cast<char>(0x80) : 0;
  switch (form) {
    case WsLengthForm::Short:
      out.push_back(static_cast<char>(mask_bit | (len & 0x7F)));
      break;
    case WsLengthForm::Bits16:
      out.push_back(static_cast<char>(mask_bit | 126));
      out.push_back(static_cast<char>((len >> 8) & 0xFF));
      out.push_back(static_cast<char>(len & 0xFF));
      break;
    case WsLengthForm::Bits64:
    case WsLengthForm::Minimal:
      out.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
      break;
  }
  if (f.mask) {
    for (uint8_t b : *f.mask) out.push_back(static_cast<char>(b));
  }
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    const auto key = f.mask ? (*f.mask)[i % 4] : uint8_t{0};
    out.push_back(static_cast<char>(static_cast<uint8_t>(f.payload[i]) ^ key));
  }
  return out;
}

std::string ws_frame(uint8_t opcode, std::string_view payload, bool fin) {
  WsTestFrame f;
  f.fin = fin;
  f.opcode = opcode;
  f.payload = std::string(payload);
  return encode_ws_frame(f);
}

std::string ws_text(std::string_view payload) { return ws_frame(1, payload); }
std::string ws_binary(std::string_view payload) { return ws_frame(2, payload); }

std::string ws_close_payload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

WsDecodedFrame decode_ws_frame(std::string_view bytes) {
  WsDecodedFrame d;
  if (bytes.size() < 2) return d;
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  const auto b1 = static_cast<uint8_t>(bytes[1]);
  d.fin = (b0 & 0x80) != 0;
  d.rsv = (b0 >> 4) & 7;
  d.opcode = b0 & 0x0F;
  d.masked = (b1 & 0x80) != 0;
  d.length_field = b1 & 0x7F;
  std::size_t at = 2;
  if (d.length_field == 126) {
    if (bytes.size() < 4) return d;
    d.length = (static_cast<uint64_t>(static_cast<uint8_t>(bytes[2])) << 8) | static_cast<uint8_t>(bytes[3]);
    at = 4;
  } else if (d.length_field == 127) {
    if (bytes.size() < 10) return d;
    for (std::size_t i = 2; i < 10; ++i) d.length = (d.length << 8) | static_cast<uint8_t>(bytes[i]);
    at = 10;
  } else {
    d.length = d.length_field;
  }
  if (d.masked) {
    if (bytes.size() < at + 4) return d;
    for (std::size_t i = 0; i < 4; ++i) d.mask[i] = static_cast<uint8_t>(bytes[at + i]);
    at += 4;
  }
  d.header_size = at;
  if (bytes.size() - at < d.length) return d;
  d.frame_size = at + d.length;
  d.payload.resize(d.length);
  for (std::size_t i = 0; i < d.length; ++i) {
    const uint8_t key = d.masked ? d.mask[i % 4] : 0;
    d.payload[i] = static_cast<char>(static_cast<uint8_t>(bytes[at + i]) ^ key);
  }
  d.ok = true;
  return d;
}

}  // namespace quovix::test
