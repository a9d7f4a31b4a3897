#pragma once
// Ethernet frames as an AF_XDP RX ring hands them over, read in place: Ethernet, at most one
// 802.1Q tag, IPv4 (options allowed, fragments refused) and UDP, down to the datagram's
// payload; and the match of a datagram against the subscriptions of its interface.
//
// Pure functions over caller memory: nothing is copied or allocated, and no checksum is
// verified (the NIC or the kernel's stack already did, and a bad one costs a MoldUDP64 gap).

#include <cstddef>
#include <cstdint>

namespace quovix::venues::nasdaq {

// Offsets of the layouts the parser reads (bytes from the start of each header).
namespace xdp_frame_layout {
inline constexpr size_t kEthHeader = 14;        // dst(6) src(6) ethertype(2)
inline constexpr size_t kEthType = 12;
inline constexpr size_t kVlanTag = 4;           // TPID 0x8100 (at 12), TCI, inner ethertype
inline constexpr size_t kVlanInnerType = 16;
inline constexpr uint16_t kTypeVlan = 0x8100;
inline constexpr uint16_t kTypeIpv4 = 0x0800;
inline constexpr size_t kIpv4MinHeader = 20;
inline constexpr size_t kIpv4VersionIhl = 0;
inline constexpr size_t kIpv4TotalLength = 2;
inline constexpr size_t kIpv4FlagsFragment = 6;  // 14 low bits: MF and the fragment offset
inline constexpr uint16_t kIpv4FragmentMask = 0x3fff;
inline constexpr size_t kIpv4Protocol = 9;
inline constexpr uint8_t kProtocolUdp = 17;
inline constexpr size_t kIpv4Source = 12;
inline constexpr size_t kIpv4Destination = 16;
inline constexpr size_t kUdpHeader = 8;
inline constexpr size_t kUdpDestPort = 2;
inline constexpr size_t kUdpLength = 4;
}  // namespace xdp_frame_layout

// Why a frame is not a deliverable datagram. Every one counts as a bad frame.
enum class XdpFrameError : uint8_t {
  none = 0,
  short_frame,    // not even an Ethernet header, or a tag cut short
  not_ipv4,       // EtherType (after the tag) is not IPv4, or no room for its header
  bad_ipv4,       // version not 4 or header length below 20
  fragment,       // MF set or a non-zero fragment offset
  not_udp,        // protocol other than 17
  bad_lengths,    // UDP header outside the frame, or total / UDP lengths that do not fit
};

// One datagram found in a frame; payload points into the frame.
struct XdpDatagram {
  uint32_t destination = 0;  // IPv4 destination, network byte order
  uint32_t source = 0;       // IPv4 source, network byte order
  uint16_t port = 0;         // UDP destination port, host byte order
  const uint8_t* payload = nullptr;
  uint32_t payload_len = 0;  // UDP length - 8; bytes after it in the frame are padding
};

// Reads frame[0, len). On success fills out and returns none; otherwise out is untouched.
XdpFrameError parse_xdp_frame(const uint8_t* frame, size_t len, XdpDatagram& out) noexcept;

// A descriptor's frame must lie inside the UMEM: address + len within umem_len, without
// overflow.
constexpr bool xdp_frame_in_umem(uint64_t address, uint32_t len, uint64_t umem_len) noexcept {
  return address <= umem_len && len <= umem_len - address;
}

// One row of an interface's subscription table. source 0 takes any sender; otherwise a
// datagram from another sender does not match (as a source-specific join would not let it in).
struct XdpSubEntry {
  uint32_t group = 0;   // network byte order
  uint16_t port = 0;    // host byte order
  uint8_t line = 0;     // index of the subscription: the line index
  uint32_t source = 0;  // network byte order; 0 = any
};

// The first entry of [begin, end) for the datagram's destination and port whose source
// admits the datagram's sender; nullptr when none does.
const XdpSubEntry* match_xdp_subscription(const XdpSubEntry* begin, const XdpSubEntry* end,
                                          const XdpDatagram& datagram) noexcept;

}  // namespace quovix::venues::nasdaq
