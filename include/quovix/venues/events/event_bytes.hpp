#pragma once
// Unaligned reads and writes of a field of a 128-byte ring event at a byte offset.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quovix::venues {

template <class T>
T event_load(const uint8_t* p, std::size_t at) noexcept {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

template <class T>
void event_store(uint8_t* p, std::size_t at, T v) noexcept {
  std::memcpy(p + at, &v, sizeof v);
}

}  // namespace quovix::venues
