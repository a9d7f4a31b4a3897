#pragma once
// CRC-32 as zlib computes it (ISO-HDLC: the IEEE 802.3 polynomial reflected, all ones in,
// complemented out). The routine takes the CRC so far (0 to start) and returns the CRC
// with the bytes folded in, so that calls over consecutive stretches give the CRC of the
// whole; a length of 0 returns the previous value.

#include <cstddef>
#include <cstdint>

namespace quovix {

// 64 bytes and more folded with carry-less multiplies where the CPU has them, the rest
// through a table a byte at a time.
uint32_t crc32_update(const void* data, std::size_t len, uint32_t crc) noexcept;

}  // namespace quovix
