#include "quovix/live/control_callbacks.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/msg_ring.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/kill_state.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {

bool ControlPoster::push_control_event(const void* message) noexcept {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!ring_.push(message)) return false;
  }
  wake();
  return true;
}

bool ControlPoster::post_message(uint8_t command, uint8_t venue, int64_t argument) noexcept {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!post_control_message(ring_, command, venue, argument)) return false;
  }
  wake();
  return true;
}

bool ControlPoster::post_unkill(ClearKillContext context) noexcept {
  context.ring = &ring_;
  context.wake_word = wake_word_;
  context.wake_shared = wake_shared_;
  std::lock_guard<std::mutex> hold(mutex_);
  return ::quovix::live::post_unkill(context);
}

bool find_venue_by_name(const std::vector<std::string>& names, std::string_view name,
                        uint8_t& id) noexcept {
  for (std::size_t i = 0; i < names.size() && i < 255; ++i) {
    if (names[i] == name) {
      id = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

namespace {
// The first stop reason stays.
void set_stop_reason(std::atomic<uint32_t>* reason, uint32_t value) noexcept {
  if (reason == nullptr) return;
  uint32_t running = 0;
  reason->compare_exchange_strong(running, value, std::memory_order_acq_rel);
}
}  // namespace

void control_stop(SessionControl& s) noexcept { set_stop_reason(s.stop_reason, kStopReasonControlStop); }

std::string control_handoff(SessionControl& s) {
  if (s.lock_descriptor == nullptr || *s.lock_descriptor < 0) {
    return "this session holds no instance lock ([engine] instance_lock = true or --standby)";
  }
  set_stop_reason(s.stop_reason, kStopReasonControlHandoff);
  return {};
}

bool control_unkill(SessionControl& s) {
  QUOVIX_LOG_WARN("control socket: clearing the kill switch and resuming quoting");
  ClearKillContext c;
  c.stop_reason = s.stop_reason;
  if (s.poster == nullptr || !s.poster->post_unkill(c)) return false;
  if (s.kill != nullptr) {
    s.kill->latched = false;
    s.kill->reason = 0;
  }
  if (s.kill_record != nullptr) {
    s.kill_record->engine_reason = 0;
    std::fill(s.kill_record->venue_seen.begin(), s.kill_record->venue_seen.end(), 0);
  }
  return true;
}

void install_control_callbacks(ControlPlane& plane, SessionControl& s) {
  plane.post = [&s](const ControlMessage& m) { return s.poster->post(m); };
  plane.venue_by_name = [&s](std::string_view name, uint8_t& id) {
    return find_venue_by_name(s.venue_names, name, id);
  };
  plane.stop = [&s] { control_stop(s); };
  plane.handoff = [&s] { return control_handoff(s); };
  plane.unkill = [&s] { return control_unkill(s); };
  plane.control_status = [&s] { return s.control_status ? s.control_status() : std::string(); };
  plane.params_text = [&s](uint32_t instrument) {
    return s.params_text ? s.params_text(instrument) : std::string();
  };
  if (s.params != nullptr) plane.forward_param_request = param_request_handler(*s.params);
}

}  // namespace quovix::live
