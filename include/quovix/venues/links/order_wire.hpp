#pragma once
// The order connection as the order path sees it: cork the current session for a batch,
// write text frames into it, flush at the end and learn whether the frames got out. The
// venue holds a pointer to one of these; the connection's owner makes it and sets it.
// Venue thread only; nothing allocates, locks or throws.

#include <cstddef>
#include <cstdint>

#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/status/latency_stats.hpp"

namespace quovix::venues {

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

// A batch of the order path opens: latency stamps kept for its flush, the wire corked.
inline void open_order_batch(OrderWire* wire, LatencyStats& latency) noexcept {
  latency.batch_count = 0;
  latency.in_batch = true;
  if (wire != nullptr) wire->cork();
}

// It closes: the flush's outcome (a failed send behind buffered frames means the flush
// broke the session: cut in flush). Written, its latency is booked at tsc(); else the
// stamps are dropped and the caller answers the batch.
template <class Tsc>
uint8_t close_order_batch(OrderWire* wire, bool send_broke, LatencyStats& latency,
                          Tsc tsc) noexcept {
  uint8_t outcome = wire != nullptr ? wire->uncork() : kBatchWritten;
  if (outcome == kBatchNotWritten && send_broke) outcome = kBatchCutInFlush;
  if (outcome == kBatchWritten) {
    latency.book_batch(tsc());
  } else {
    latency.in_batch = false;
    latency.batch_count = 0;
  }
  return outcome;
}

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

}  // namespace quovix::venues
