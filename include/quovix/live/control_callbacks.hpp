#pragma once
// What operator commands do to the running session, and the engine control ring's one
// producer. Every writer of that ring (these callbacks, the main loop's own messages, a
// parameter-update source on its own thread) goes through one ControlPoster, so the ring
// keeps a single producer at a time; the poster is off the hot path.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/live/control_message.hpp"

namespace quovix {
struct RingWriter;
}

namespace quovix::live {

struct ControlPlane;
struct KillState;
struct ParamPublisher;

inline constexpr uint32_t kStopReasonControlStop = 8;
inline constexpr uint32_t kStopReasonControlHandoff = 10;

class ControlPoster {
 public:
  // wake_word: the engine's futex word (null: the engine never sleeps); shared when it
  // lives in memory shared with a gateway process.
  ControlPoster(RingWriter& ring, std::atomic<uint32_t>* wake_word, bool wake_shared) noexcept
      : ring_(ring), wake_word_(wake_word), wake_shared_(wake_shared) {}
  ControlPoster(const ControlPoster&) = delete;
  ControlPoster& operator=(const ControlPoster&) = delete;

  // A message that begins with an event header (length in its first word): reserve,
  // copy, commit, then wake the engine. False, nothing written, when the ring is full.
  bool push_control_event(const void* message) noexcept;
  bool post(const ControlMessage& message) noexcept { return push_control_event(message.bytes); }
  // push_control_event for a publish function of (context, message): context is the poster.
  static bool push_sink(void* poster, const void* message) noexcept {
    return static_cast<ControlPoster*>(poster)->push_control_event(message);
  }
  // A 128-byte message without instrument, then the wake.
  bool post_message(uint8_t command, uint8_t venue, int64_t argument) noexcept;
  // The clear-kill message and its resets of context (its ring is this poster's).
  bool post_unkill(ClearKillContext context) noexcept;
  void wake() noexcept { wake_engine(wake_word_, wake_shared_); }

 private:
  std::mutex mutex_;
  RingWriter& ring_;
  std::atomic<uint32_t>* wake_word_;
  bool wake_shared_;
};

// The main loop's record of the kills it has reported.
struct KillRecord {
  uint8_t engine_reason = 0;
  std::vector<uint8_t> venue_seen;  // by venue index
};

// The session state the callbacks act on; owned by the session runner and living as long
// as the plane.
struct SessionControl {
  ControlPoster* poster = nullptr;
  std::atomic<uint32_t>* stop_reason = nullptr;  // 0: running
  const int32_t* lock_descriptor = nullptr;      // negative (or null): no instance lock
  KillState* kill = nullptr;
  KillRecord* kill_record = nullptr;
  std::vector<std::string> venue_names;  // by venue index
  std::function<std::string()> control_status;
  std::function<std::string(uint32_t instrument)> params_text;
  ParamPublisher* params = nullptr;  // null: the session takes no parameter updates
};

bool find_venue_by_name(const std::vector<std::string>& names, std::string_view name,
                        uint8_t& id) noexcept;
void control_stop(SessionControl& session) noexcept;
// Empty when accepted.
std::string control_handoff(SessionControl& session);
// False when the ring is full; then the kill state and record stay as they were.
bool control_unkill(SessionControl& session);

// Hands the plane these callbacks; the session must outlive the plane.
void install_control_callbacks(ControlPlane& plane, SessionControl& session);

}  // namespace quovix::live
