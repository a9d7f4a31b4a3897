#pragma once
// Reading the fields of the events the Gate readers write.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quovix::venues::gate::testing {

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace quovix::venues::gate::testing
