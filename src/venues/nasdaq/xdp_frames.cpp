/*
 * Walks a received frame header by header down to its UDP payload, then looks up the subscription
 * row that admits the datagram. Each length check precedes the reads it covers, so the checks
 * cannot be reordered freely. The payload pointer is valid only as long as the caller's frame.
 */
#include "venues/nasdaq/xdp_frames.hpp"

#include <cstring>

namespace quovix::venues::nasdaq {

namespace {

namespace L = xdp_frame_layout;

uint16_t xf_be16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}

// Addresses stay in network byte order: copy the wire bytes as they are.
uint32_t xf_raw32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

XdpFrameError parse_xdp_frame(const uint8_t* frame, size_t len, XdpDatagram& out) noexcept {
  if (frame == nullptr || len < L::kEthHeader) return XdpFrameError::short_frame;
  uint16_t type = xf_be16(frame + L::kEthType);
  size_t ip_at = L::kEthHeader;
  if (type == L::kTypeVlan) {
    if (len < L::kEthHeader + L::kVlanTag) return XdpFrameError::short_frame;
    type = xf_be16(frame + L::kVlanInnerType);
    ip_at += L::kVlanTag;
  }
  if (type != L::kTypeIpv4 || len < ip_at + L::kIpv4MinHeader) return XdpFrameError::not_ipv4;

  const uint8_t* ip = frame + ip_at;
  const size_t ip_room = len - ip_at;
  if ((ip[L::kIpv4VersionIhl] >> 4) != 4) return XdpFrameError::bad_ipv4;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with one option
  // word.
  const size_t ihl = size_t{ip[L::kIpv4VersionIhl] & 0x0fu} * 4;
  if (ihl < L::kIpv4MinHeader) return XdpFrameError::bad_ipv4;
  if ((xf_be16(ip + L::kIpv4FlagsFragment) & L::kIpv4FragmentMask) != 0) {
    return XdpFrameError::fragment;
  }
  if (ip[L::kIpv4Protocol] != L::kProtocolUdp) return XdpFrameError::not_udp;

  if (ihl + L::kUdpHeader > ip_room) return XdpFrameError::bad_lengths;
  const size_t total = xf_be16(ip + L::kIpv4TotalLength);
  // The frame may be longer than the packet because Ethernet pads short frames: total 33 in a room
  // of 46 passes, with 13 bytes of padding.
  if (total < ihl + L::kUdpHeader || total > ip_room) return XdpFrameError::bad_lengths;
  const uint8_t* udp = ip + ihl;
  const size_t udp_len = xf_be16(udp + L::kUdpLength);
  if (udp_len < L::kUdpHeader || udp_len > total - ihl) return XdpFrameError::bad_lengths;

  // Filling starts after the last check, so a refused frame leaves out as it was.
  out.destination = xf_raw32(ip + L::kIpv4Destination);
  out.source = xf_raw32(ip + L::kIpv4Source);
  out.port = xf_be16(udp + L::kUdpDestPort);
  out.payload = udp + L::kUdpHeader;
  out.payload_len = static_cast<uint32_t>(udp_len - L::kUdpHeader);
  return XdpFrameError::none;
}

const XdpSubEntry* match_xdp_subscription(const XdpSubEntry* begin, const XdpSubEntry* end,
                                          const XdpDatagram& datagram) noexcept {
  for (const XdpSubEntry* e = begin; e != end; ++e) {
    // Addresses compare in network order and ports in host order on both sides; with overlapping
    // rows the earlier one wins.
    if (e->group == datagram.destination && e->port == datagram.port &&
        (e->source == 0 || e->source == datagram.source)) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace quovix::venues::nasdaq
