#pragma once
// CRC-32C (Castagnoli). Each routine takes the CRC so far (0 to start) and returns the
// CRC with the bytes folded in; a length of 0 returns the previous value.

#include <cstddef>
#include <cstdint>

namespace quovix {

using Crc32cFn = uint32_t (*)(const void* data, std::size_t len, uint32_t crc) noexcept;

// Table-driven, one byte at a time; runs on any x86-64.
uint32_t crc32c_update(const void* data, std::size_t len, uint32_t crc) noexcept;
// SSE4.2 crc32 instruction; only call when the processor reports SSE4.2.
uint32_t crc32c_update_hw(const void* data, std::size_t len, uint32_t crc) noexcept;
bool crc32c_hw_available() noexcept;

// The routine every checksum goes through: the hardware one when the processor has
// SSE4.2, chosen once at load.
extern Crc32cFn crc32c_fn;

}  // namespace quovix
