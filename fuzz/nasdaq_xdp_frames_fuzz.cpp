// Ethernet frames as the AF_XDP RX ring hands them over, through the frame parser and a
// plain reader written here from the header layouts; both must agree on what is a datagram
// and on its addresses, port and payload. The first input byte shapes a two-row
// subscription table (taken from the frame's own address bytes so matches are common), and
// the match is checked against a linear scan of the same rule.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "venues/nasdaq/xdp_frames.hpp"

using namespace quovix::venues::nasdaq;

namespace {

struct RefDatagram {
  bool ok = false;
  uint32_t destination = 0;
  uint32_t source = 0;
  uint16_t port = 0;
  size_t payload_at = 0;
  size_t payload_len = 0;
};

unsigned fz_u16(const std::vector<uint8_t>& f, size_t at) { return f[at] * 256u + f[at + 1]; }

uint32_t fz_addr(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}

// The rules one by one, every read checked against the vector's size first.
RefDatagram fz_reference(const std::vector<uint8_t>& f) {
  RefDatagram r;
  if (f.size() < 14) return r;
  size_t ip = 14;
  unsigned type = fz_u16(f, 12);
  if (type == 0x8100) {
    if (f.size() < 18) return r;
    type = fz_u16(f, 16);
    ip = 18;
  }
  if (type != 0x0800 || f.size() < ip + 20) return r;
  const unsigned version = f[ip] / 16;
  const size_t header = (f[ip] % 16) * 4u;
  if (version != 4 || header < 20) return r;
  if (fz_u16(f, ip + 6) % 0x4000 != 0) return r;  // MF and the offset, not DF
  if (f[ip + 9] != 17) return r;
  const size_t udp = ip + header;
  if (udp + 8 > f.size()) return r;
  const size_t total = fz_u16(f, ip + 2);
  if (total < header + 8 || ip + total > f.size()) return r;
  const size_t udp_len = fz_u16(f, udp + 4);
  if (udp_len < 8 || header + udp_len > total) return r;
  r.ok = true;
  r.source = fz_addr(f, ip + 12);
  r.destination = fz_addr(f, ip + 16);
  r.port = static_cast<uint16_t>(fz_u16(f, udp + 2));
  r.payload_at = udp + 8;
  r.payload_len = udp_len - 8;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  // The frame in an allocation of its own size, so a read past it is caught.
  std::vector<uint8_t> frame(data + 1, data + size);
  const RefDatagram ref = fz_reference(frame);

  XdpDatagram got;
  const XdpFrameError e = parse_xdp_frame(frame.data(), frame.size(), got);
  QUOVIX_FUZZ_CHECK((e == XdpFrameError::none) == ref.ok);
  if (!ref.ok) return 0;
  QUOVIX_FUZZ_CHECK(got.destination == ref.destination && got.source == ref.source);
  QUOVIX_FUZZ_CHECK(got.port == ref.port);
  QUOVIX_FUZZ_CHECK(got.payload == frame.data() + ref.payload_at);
  QUOVIX_FUZZ_CHECK(got.payload_len == ref.payload_len);

  // Row 0: the datagram's own destination (or a neighbour), any source or its own source.
  // Row 1: its destination and port, and a source that is the datagram's or not.
  XdpSubEntry table[2];
  table[0].group = (shape & 1) ? ref.destination : ref.destination ^ 0x01000000u;
  table[0].port = (shape & 2) ? ref.port : static_cast<uint16_t>(ref.port + 1);
  table[0].source = (shape & 4) ? ref.source : 0;
  table[0].line = 0;
  table[1].group = ref.destination;
  table[1].port = ref.port;
  table[1].source = (shape & 8) ? ref.source : ref.source + 1;
  table[1].line = 1;
  const XdpSubEntry* want = nullptr;
  for (const XdpSubEntry& row : table) {
    if (row.group == ref.destination && row.port == ref.port &&
        (row.source == 0 || row.source == ref.source)) {
      want = &row;
      break;
    }
  }
  const size_t rows = (shape & 16) ? 1 : 2;
  if (rows == 1 && want == &table[1]) want = nullptr;
  QUOVIX_FUZZ_CHECK(match_xdp_subscription(table, table + rows, got) == want);
  return 0;
}
