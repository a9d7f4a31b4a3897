#pragma once
// The order connection as the order path sees it: cork the current session for a batch,
// write text frames into it, flush at the end and learn whether the frames got out. The
// venue holds a pointer to one of these; the connection's owner makes it and sets it.
// Venue thread only; nothing allocates, locks or throws.

#include <cstddef>
#include <cstdint>

#include "quovix/net/ws_codec.hpp"

namespace quovix::venues::binance {

// What uncork reports.
inline constexpr uint8_t kBatchWritten = 0;       // flushed, or nothing was corked
inline constexpr uint8_t kBatchNotWritten = 1;    // session gone or not open before the flush
inline constexpr uint8_t kBatchCutInFlush = 2;    // the session closed while flushing

class OrderWire {
 public:
  virtual ~OrderWire() = default;
  // Buffers the current session's data frames until uncork.
  virtual void cork() noexcept = 0;
  virtual uint8_t uncork() noexcept = 0;
  // One text frame on the current session (the rotation's new session once it has
  // started, else the live one); false when there is none, it is not open, or no room.
  virtual bool send_text(const char* text, std::size_t len) noexcept = 0;
};

// Over a net::Connection (any stream and handler).
template <class Conn>
class ConnectionOrderWire final : public OrderWire {
 public:
  ConnectionOrderWire() noexcept = default;
  explicit ConnectionOrderWire(Conn* connection) noexcept : conn_(connection) {}
  void bind(Conn* connection) noexcept { conn_ = connection; }

  void cork() noexcept override {
    if (conn_ != nullptr) conn_->cork();
  }
  uint8_t uncork() noexcept override {
    return conn_ != nullptr ? conn_->uncork_checked() : kBatchWritten;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    return conn_ != nullptr && conn_->send(net::kWsText, text, len);
  }

 private:
  Conn* conn_ = nullptr;
};

}  // namespace quovix::venues::binance
