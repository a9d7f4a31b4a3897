#pragma once
// A stand-in exchange core for WebSocket tests: accepts "/echo" (any query), echoes text
// and binary messages back, and records every call in order as a line of text. Tests may
// hook on_text to act inside a delivery (close, abort, throw).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/net_error.hpp"
#include "sim/server/ws_server.hpp"

namespace quovix::test {

class WsEchoHandler final : public net::WsSessionHandler {
 public:
  using net::WsSessionHandler::accepts;

  bool accepts(std::string_view path) override {
    calls.push_back("accepts " + std::string(path));
    return path == "/echo";
  }
  void on_open(net::WsSession& s) override {
    session = &s;
    calls.push_back("open " + std::to_string(s.id()) + " " + std::string(s.path()) + " ?" + std::string(s.query()));
    if (open_hook) open_hook(s);
  }
  void on_text(net::WsSession& s, std::string_view text) override {
    calls.push_back("text " + std::to_string(text.size()));
    last_text.assign(text);
    if (text_hook) {
      text_hook(s, text);
    } else if (echo) {
      s.send_text(text);
    }
  }
  void on_binary(net::WsSession& s, const char* data, std::size_t len) override {
    calls.push_back("binary " + std::to_string(len));
    if (echo) s.send_binary(data, len);
  }
  void on_ping(net::WsSession&, const char*, std::size_t len) override { calls.push_back("ping " + std::to_string(len)); }
  void on_pong(net::WsSession&, const char*, std::size_t len) override { calls.push_back("pong " + std::to_string(len)); }
  void on_close(net::WsSession&, uint16_t code, std::string_view reason) override {
    calls.push_back("close " + std::to_string(code) + " " + std::string(reason));
    if (end_hook) end_hook();
  }
  void on_disconnect(net::WsSession&, net::NetError kind, std::string_view text) override {
    calls.push_back("disconnect " + std::string(net::net_error_name(kind)) + " " + std::string(text));
    if (end_hook) end_hook();
  }

  // Calls that start with prefix.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::vector<std::string> calls;
  std::string last_text;
  net::WsSession* session = nullptr;  // the last opened; valid until its reap
  bool echo = true;
  std::function<void(net::WsSession&, std::string_view)> text_hook;
  std::function<void(net::WsSession&)> open_hook;
  std::function<void()> end_hook;  // after on_close or on_disconnect
};

}  // namespace quovix::test
