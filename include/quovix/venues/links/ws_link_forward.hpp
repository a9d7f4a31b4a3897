#pragma once
// A connection's handler that only forwards: each callback calls one member function of
// the venue, named at compile time, so a callback costs what a direct call costs (no
// std::function, no virtual call). The venue owns every state the callbacks touch.
// Venue thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace quovix::net {
enum class ConnectionState : uint8_t;
}  // namespace quovix::net

namespace quovix::venues {

// A step of the connection the venue takes no call for.
enum class NoStep : uint8_t { none };
inline constexpr NoStep kNoStep = NoStep::none;

// Open and Upgraded are member functions void() noexcept of V, or kNoStep. Open kNoStep: the
// connection has no open step of the venue's (it is live once upgraded, or the venue waits
// for its reply). Upgraded kNoStep: the venue takes no word of a rotation's session being
// upgraded, and the handler has no on_candidate_upgraded for the connection to find.
// Binary is a member function void(const uint8_t*, std::size_t, int64_t) noexcept taking
// the connection's binary frames, or kNoStep: no on_binary, the connection drops them.
template <class V, void (V::*State)(uint8_t) noexcept, auto Open,
          void (V::*Text)(std::string_view, int64_t) noexcept, auto Upgraded = kNoStep,
          auto Binary = kNoStep>
class WsLinkForward {
 public:
  explicit WsLinkForward(V& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept { (venue_->*State)(static_cast<uint8_t>(s)); }
  void on_open() noexcept {
    if constexpr (std::is_member_function_pointer_v<decltype(Open)>) (venue_->*Open)();
  }
  void on_candidate_upgraded() noexcept
    requires(std::is_member_function_pointer_v<decltype(Upgraded)>)
  {
    (venue_->*Upgraded)();
  }
  void on_text(std::string_view text, int64_t rx_ns) noexcept { (venue_->*Text)(text, rx_ns); }
  void on_binary(const uint8_t* data, std::size_t len, int64_t rx_ns) noexcept
      requires(std::is_member_function_pointer_v<decltype(Binary)>) {
    (venue_->*Binary)(data, len, rx_ns);
  }

 private:
  V* venue_;
};

}  // namespace quovix::venues
