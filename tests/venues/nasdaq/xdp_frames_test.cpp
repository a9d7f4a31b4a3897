#include "venues/nasdaq/xdp_frames.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::nasdaq {
namespace {

uint32_t xft_addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// Golden frames written with python3 struct: Ethernet to 01:00:5e:01:02:03, IPv4 10.0.0.9 ->
// 233.54.12.1 (DF set), UDP 40000 -> 26400 carrying "MOLD".
const std::vector<uint8_t> kUntagged = {
    0x01, 0x00, 0x5e, 0x01, 0x02, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00,
    0x00, 0x20, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x09, 0xe9, 0x36,
    0x0c, 0x01, 0x9c, 0x40, 0x67, 0x20, 0x00, 0x0c, 0x00, 0x00, 0x4d, 0x4f, 0x4c, 0x44};
// The same datagram behind an 802.1Q tag (VLAN 100), with one 4-byte IPv4 option (IHL 6).
const std::vector<uint8_t> kTaggedWithOptions = {
    0x01, 0x00, 0x5e, 0x01, 0x02, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x81, 0x00,
    0x00, 0x64, 0x08, 0x00, 0x46, 0x00, 0x00, 0x24, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11,
    0x00, 0x00, 0x0a, 0x00, 0x00, 0x09, 0xe9, 0x36, 0x0c, 0x01, 0x01, 0x01, 0x01, 0x00,
    0x9c, 0x40, 0x67, 0x20, 0x00, 0x0c, 0x00, 0x00, 0x4d, 0x4f, 0x4c, 0x44};
// kUntagged with MF set (flags/fragment 0x2000).
const std::vector<uint8_t> kMoreFragments = {
    0x01, 0x00, 0x5e, 0x01, 0x02, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00,
    0x00, 0x20, 0x12, 0x34, 0x20, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x09, 0xe9, 0x36,
    0x0c, 0x01, 0x9c, 0x40, 0x67, 0x20, 0x00, 0x0c, 0x00, 0x00, 0x4d, 0x4f, 0x4c, 0x44};

std::string xft_payload(const XdpDatagram& d) {
  return std::string(reinterpret_cast<const char*>(d.payload), d.payload_len);
}

TEST(XdpFrames, UntaggedDatagramYieldsAddressesPortAndPayload) {
  XdpDatagram d;
  ASSERT_EQ(parse_xdp_frame(kUntagged.data(), kUntagged.size(), d), XdpFrameError::none);
  EXPECT_EQ(d.destination, xft_addr("233.54.12.1"));
  EXPECT_EQ(d.source, xft_addr("10.0.0.9"));
  EXPECT_EQ(d.port, 26400);
  EXPECT_EQ(d.payload, kUntagged.data() + 42);
  EXPECT_EQ(xft_payload(d), "MOLD");
}

TEST(XdpFrames, TaggedFrameWithIpv4OptionsIsDelivered) {
  XdpDatagram d;
  ASSERT_EQ(parse_xdp_frame(kTaggedWithOptions.data(), kTaggedWithOptions.size(), d),
            XdpFrameError::none);
  EXPECT_EQ(d.destination, xft_addr("233.54.12.1"));
  EXPECT_EQ(d.source, xft_addr("10.0.0.9"));
  EXPECT_EQ(d.port, 26400);
  // 14 Ethernet + 4 tag + 24 IPv4 with the option + 8 UDP.
  EXPECT_EQ(d.payload, kTaggedWithOptions.data() + 50);
  EXPECT_EQ(xft_payload(d), "MOLD");
}

TEST(XdpFrames, MoreFragmentsIsABadFrameAndLeavesTheOutputAlone) {
  XdpDatagram d;
  d.port = 7;
  EXPECT_EQ(parse_xdp_frame(kMoreFragments.data(), kMoreFragments.size(), d),
            XdpFrameError::fragment);
  EXPECT_EQ(d.port, 7);
  EXPECT_EQ(d.payload, nullptr);
}

TEST(XdpFrames, UdpLengthShorterThanTheFrameGivesOnlyThePayload) {
  // Ethernet's minimum frame pads the 46 bytes to 60 with zeros; a larger IPv4 total length
  // than the UDP length leaves trailing bytes inside the IPv4 packet too.
  std::vector<uint8_t> padded = kUntagged;
  padded.resize(60, 0);
  padded[17] = 0x2e;  // total length 46: 20 + 12 UDP + 14 trailing bytes
  XdpDatagram d;
  ASSERT_EQ(parse_xdp_frame(padded.data(), padded.size(), d), XdpFrameError::none);
  EXPECT_EQ(xft_payload(d), "MOLD");

  padded[39] = 0x0a;  // UDP length 10: two payload bytes
  ASSERT_EQ(parse_xdp_frame(padded.data(), padded.size(), d), XdpFrameError::none);
  EXPECT_EQ(xft_payload(d), "MO");
  padded[39] = 0x08;  // an empty datagram is still one
  ASSERT_EQ(parse_xdp_frame(padded.data(), padded.size(), d), XdpFrameError::none);
  EXPECT_EQ(d.payload_len, 0u);
}

TEST(XdpFrames, EveryCutOfAHeaderIsBad) {
  for (const auto* frame : {&kUntagged, &kTaggedWithOptions}) {
    const size_t headers = frame->size() - 4;  // everything but the payload
    for (size_t len = 0; len < frame->size(); ++len) {
      SCOPED_TRACE(len);
      XdpDatagram d;
      const XdpFrameError e = parse_xdp_frame(frame->data(), len, d);
      // A cut inside the payload is caught by the IPv4 total length; inside the headers by
      // the header checks. Nothing short of the whole frame is delivered.
      EXPECT_NE(e, XdpFrameError::none);
      if (len < 14) {
        EXPECT_EQ(e, XdpFrameError::short_frame);
      }
      if (len >= headers) {
        EXPECT_EQ(e, XdpFrameError::bad_lengths);
      }
    }
  }
  XdpDatagram d;
  EXPECT_EQ(parse_xdp_frame(nullptr, 0, d), XdpFrameError::short_frame);
}

TEST(XdpFrames, MalformedHeadersAreRefusedWithTheirReason) {
  struct Edit {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // (offset, new value) on kUntagged
    XdpFrameError want;
  };
  const Edit cases[] = {
      {"DF alone is fine", {}, XdpFrameError::none},
      {"DF and the reserved bit are ignored", {{20, 0xc0}}, XdpFrameError::none},
      {"fragment offset 1", {{20, 0x00}, {21, 0x01}}, XdpFrameError::fragment},
      {"fragment offset high bits", {{20, 0x1f}}, XdpFrameError::fragment},
      {"IPv6 EtherType", {{12, 0x86}, {13, 0xdd}}, XdpFrameError::not_ipv4},
      {"ARP", {{12, 0x08}, {13, 0x06}}, XdpFrameError::not_ipv4},
      {"version 6", {{14, 0x65}}, XdpFrameError::bad_ipv4},
      {"IHL 4", {{14, 0x44}}, XdpFrameError::bad_ipv4},
      {"TCP", {{23, 6}}, XdpFrameError::not_udp},
      {"IHL beyond the frame", {{14, 0x4f}}, XdpFrameError::bad_lengths},
      {"total length past the frame", {{17, 0x21}}, XdpFrameError::bad_lengths},
      {"total length below header + 8", {{17, 0x1b}}, XdpFrameError::bad_lengths},
      {"UDP length 7", {{39, 0x07}}, XdpFrameError::bad_lengths},
      {"UDP length past the total length", {{39, 0x0d}}, XdpFrameError::bad_lengths},
  };
  for (const Edit& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = kUntagged;
    for (auto [at, v] : c.bytes) f[at] = v;
    XdpDatagram d;
    EXPECT_EQ(parse_xdp_frame(f.data(), f.size(), d), c.want);
  }
}

TEST(XdpFrames, DoubleTagIsNotIpv4) {
  // Outer 802.1Q whose inner EtherType is another tag: one tag only, as the program does.
  std::vector<uint8_t> f = kTaggedWithOptions;
  f[16] = 0x81;
  f[17] = 0x00;
  XdpDatagram d;
  EXPECT_EQ(parse_xdp_frame(f.data(), f.size(), d), XdpFrameError::not_ipv4);
  // A tag with no room for its inner EtherType.
  EXPECT_EQ(parse_xdp_frame(kTaggedWithOptions.data(), 17, d), XdpFrameError::short_frame);
}

TEST(XdpFrames, FrameMustLieInsideTheUmem) {
  struct Case {
    uint64_t address;
    uint32_t len;
    bool inside;
  };
  const Case cases[] = {
      {0, 4096, true},     {4096, 0, true},   {4095, 1, true},
      {4095, 2, false},    {4097, 0, false},  {~uint64_t{0}, 16, false},
      {8, 0xffffffffu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(xdp_frame_in_umem(c.address, c.len, 4096), c.inside);
  }
}

TEST(XdpFrames, SubscriptionMatchChecksDestinationPortAndSource) {
  const uint32_t group = xft_addr("233.54.12.1");
  const uint32_t other_group = xft_addr("233.54.12.2");
  const uint32_t sender = xft_addr("10.0.0.9");
  const uint32_t stranger = xft_addr("10.0.0.10");
  // Line 0 takes any sender on group:26400; line 1 only 10.0.0.9 on other_group:26401.
  const XdpSubEntry table[] = {{group, 26400, 0, 0}, {other_group, 26401, 1, sender}};
  struct Case {
    const char* name;
    uint32_t destination;
    uint16_t port;
    uint32_t source;
    int line;  // -1: unmatched
  };
  const Case cases[] = {
      {"any-source line", group, 26400, stranger, 0},
      {"source line, its source", other_group, 26401, sender, 1},
      {"source line, another source", other_group, 26401, stranger, -1},
      {"other port", group, 26401, sender, -1},
      {"other group", xft_addr("233.54.12.3"), 26400, sender, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XdpDatagram d;
    d.destination = c.destination;
    d.port = c.port;
    d.source = c.source;
    const XdpSubEntry* e = match_xdp_subscription(std::begin(table), std::end(table), d);
    if (c.line < 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->line, c.line);
    }
  }
  XdpDatagram d;
  EXPECT_EQ(match_xdp_subscription(table, table, d), nullptr);  // an empty range
}

TEST(XdpFrames, ParsedGoldenFrameMatchesItsLine) {
  const XdpSubEntry table[] = {{xft_addr("233.54.12.1"), 26400, 1, xft_addr("10.0.0.9")}};
  XdpDatagram d;
  ASSERT_EQ(parse_xdp_frame(kUntagged.data(), kUntagged.size(), d), XdpFrameError::none);
  const XdpSubEntry* e = match_xdp_subscription(std::begin(table), std::end(table), d);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->line, 1);
}

}  // namespace
}  // namespace quovix::venues::nasdaq
