#pragma once
// A private WebSocket API connection as its reply and logon handling sees it: one text
// frame on the current session, the call that lets a session waiting for its logon or
// subscription go live, and a full stop. The owner of the connection makes one and hands
// the venue a pointer. Venue thread only; nothing allocates, locks or throws.

#include <cstddef>

#include "quovix/net/ws_codec.hpp"

namespace quovix::venues {

class SessionWire {
 public:
  virtual ~SessionWire() = default;
  // The rotation's new session once it has started, else the live one; false when there
  // is none, it is not open, or its send buffer has no room.
  virtual bool send_text(const char* text, std::size_t len) noexcept = 0;
  // The session waiting in its open step goes live.
  virtual void mark_live() noexcept = 0;
  // Close frame, timers cancelled, sessions ended, back to idle.
  virtual void stop() noexcept = 0;
};

template <class Conn>
class ConnectionSessionWire final : public SessionWire {
 public:
  ConnectionSessionWire() noexcept = default;
  explicit ConnectionSessionWire(Conn* connection) noexcept : conn_(connection) {}
  void bind(Conn* connection) noexcept { conn_ = connection; }

  bool send_text(const char* text, std::size_t len) noexcept override {
    return conn_ != nullptr && conn_->send(net::kWsText, text, len);
  }
  void mark_live() noexcept override {
    if (conn_ != nullptr) conn_->mark_live();
  }
  void stop() noexcept override {
    if (conn_ != nullptr) conn_->stop();
  }

 private:
  Conn* conn_ = nullptr;
};

}  // namespace quovix::venues
