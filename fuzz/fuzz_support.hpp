#pragma once
// What the harnesses share: a copy of the input with the 64 readable bytes behind it that
// the simdjson-based readers require, a reader that draws typed values from the input,
// and a check that aborts (so libFuzzer records the input) with a message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace quovix::fuzz {

inline constexpr std::size_t kPadding = 64;

// The input copied to its own allocation with zeroed padding, so an overread past the
// padding is still caught.
class Padded {
 public:
  Padded(const uint8_t* data, std::size_t size) : bytes_(size + kPadding, 0) {
    if (size != 0) std::memcpy(bytes_.data(), data, size);
    size_ = size;
  }
  const char* data() const noexcept { return bytes_.data(); }
  char* data() noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {bytes_.data(), size_}; }

 private:
  std::vector<char> bytes_;
  std::size_t size_ = 0;
};

// Draws fixed-size values from the front of the input; zeros once it is used up.
class Draw {
 public:
  Draw(const uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  template <class T>
  T take() noexcept {
    T v{};
    const std::size_t n = left_ < sizeof v ? left_ : sizeof v;
    if (n != 0) std::memcpy(&v, p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }
  uint8_t byte() noexcept { return take<uint8_t>(); }
  bool empty() const noexcept { return left_ == 0; }
  std::size_t left() const noexcept { return left_; }
  // The next n bytes (fewer at the end).
  std::string_view bytes(std::size_t n) noexcept {
    if (n > left_) n = left_;
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  std::string_view rest() noexcept { return bytes(left_); }

 private:
  const uint8_t* p_;
  std::size_t left_;
};

// A field of an event at a byte offset.
template <class T>
T load_at(const uint8_t* p, std::size_t offset) noexcept {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Bytes [from, size) of p all still hold fill. memcmp of the area against itself shifted
// by one byte rather than a byte loop: comparison tracing of a 32 KiB loop would be most of
// every run.
inline bool untouched(const uint8_t* p, std::size_t from, std::size_t size, uint8_t fill) noexcept {
  if (from >= size) return true;
  if (p[from] != fill) return false;
  return std::memcmp(p + from, p + from + 1, size - from - 1) == 0;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace quovix::fuzz

#define QUOVIX_FUZZ_CHECK(cond)                                          \
  do {                                                                   \
    if (!(cond)) ::quovix::fuzz::fail(#cond " (" __FILE__ ")");          \
  } while (0)
