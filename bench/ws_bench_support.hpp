#pragma once
// The WebSocket benchmarks' client events: none handled, only the open and dead states kept.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix::bench {

struct NoEvents {
  bool open = false;
  bool dead = false;
  void on_tls_handshake() noexcept {}
  void on_upgrade_sent() noexcept {}
  void on_open() noexcept { open = true; }
  void on_text(std::string_view, int64_t) noexcept {}
  void on_binary(const uint8_t*, std::size_t, int64_t) noexcept {}
  void on_heartbeat() noexcept {}
  void on_dead() noexcept { dead = true; }
};

}  // namespace quovix::bench
