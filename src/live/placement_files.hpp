#pragma once
// Small readers of the kernel's one-line files, shared by the placement and interrupt
// steps.

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "quovix/log/log_record.hpp"

namespace quovix::live::detail {

// The first line of a file without its line feed; nothing when it cannot be opened.
inline std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  return line;
}

// The C library's text for an error number, without the static buffer of strerror.
inline std::string os_error_text(int err) {
  char buf[128];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// A text longer than one log text argument, handed to N consecutive "{}" placeholders.
// Each piece costs two bytes of the record besides its text; a text longer than the
// room left for N pieces is cut to end in "...", so every placeholder keeps its
// argument. The pieces view into buf.
template <std::size_t N>
std::array<std::string_view, N> log_pieces(std::string_view text, std::string& buf) {
  static_assert(N * 2 < kLogArgBytes);
  constexpr std::size_t kRoom = kLogArgBytes - 2 * N;
  buf.assign(text);
  if (buf.size() > kRoom) {
    buf.resize(kRoom - 3);
    buf += "...";
  }
  std::array<std::string_view, N> p{};
  const std::string_view all(buf);
  for (std::size_t i = 0; i < N && i * kLogMaxTextBytes < all.size(); ++i) {
    p[i] = all.substr(i * kLogMaxTextBytes, kLogMaxTextBytes);
  }
  return p;
}

}  // namespace quovix::live::detail
