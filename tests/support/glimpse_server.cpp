/*
 * Plays out a scripted snapshot in two steps. The login callback checks the credentials and moves
 * the next queued fault into current_; the logged-in callback then consumes it while sending the
 * messages and the end marker. Tests change the script and read the counters from other threads,
 * so gmu_ guards all of that shared state.
 */
#include "support/glimpse_server.hpp"

#include <utility>

namespace quovix::test {

GlimpseServer::GlimpseServer(std::string username, std::string password,
                             std::chrono::milliseconds lifetime)
    : SoupServer("GLIMPSE", lifetime), username_(std::move(username)), password_(std::move(password)) {}

// Stops the server while this class's members still exist, because the callbacks use them.
GlimpseServer::~GlimpseServer() { stop(); }

void GlimpseServer::set_snapshot(std::vector<std::string> messages, uint64_t end_sequence) {
  std::lock_guard<std::mutex> lock(gmu_);
  messages_ = std::move(messages);
  end_sequence_ = end_sequence;
}

void GlimpseServer::add_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(gmu_);
  faults_.push_back(fault);
}

SoupLoginAnswer GlimpseServer::on_login(const SoupLogin& login) {
  std::lock_guard<std::mutex> lock(gmu_);
  SoupLoginAnswer answer;
  if (login.username != username_ || login.password != password_) {
    ++bad_credentials_;
    answer.accept = false;
    answer.reject_reason = 'A';
    return answer;
  }
  has_current_ = !faults_.empty();
  if (has_current_) {
    current_ = faults_.front();
    faults_.pop_front();
    if (current_.kind == Fault::Kind::RejectLogin) {
      has_current_ = false;
      answer.accept = false;
      answer.reject_reason = current_.reject_reason;
      return answer;
    }
  }
  answer.new_session = true;
  return answer;
}

void GlimpseServer::on_logged_in(const SoupLogin&, uint64_t) {
  std::vector<std::string> messages;
  uint64_t end_sequence;
  bool faulty;
  Fault fault;
  {
    // Everything is copied under the lock and sent without it, so a slow or stalled client doesn't
    // block the setters and counters.
    std::lock_guard<std::mutex> lock(gmu_);
    messages = messages_;
    end_sequence = end_sequence_;
    faulty = has_current_;
    fault = current_;
    has_current_ = false;
    ++started_;
  }
  // Runs one past the last message so that a fault set after the full count still strikes before
  // the end marker.
  for (std::size_t i = 0; i <= messages.size(); ++i) {
    if (faulty && fault.kind != Fault::Kind::MalformedEnd && i == fault.after) {
      if (fault.kind == Fault::Kind::CloseAfter) drop_connection();
      if (fault.kind == Fault::Kind::EndOfSessionAfter) send_end_of_session();
      if (fault.kind == Fault::Kind::StallAfter) stall();
      return;
    }
    if (i < messages.size()) send_sequenced(messages[i]);
  }
  std::string end = "G";
  const std::string digits = std::to_string(end_sequence);
  // Pads to 20 characters, the most a uint64_t can need: 42 gets 18 spaces.
  end += std::string(20 - digits.size(), ' ') + digits;
  if (faulty && fault.kind == Fault::Kind::MalformedEnd) end.pop_back();
  send_sequenced(std::move(end));
  std::lock_guard<std::mutex> lock(gmu_);
  ++completed_;
}

std::size_t GlimpseServer::snapshots_started() const {
  std::lock_guard<std::mutex> lock(gmu_);
  return started_;
}
std::size_t GlimpseServer::snapshots_completed() const {
  std::lock_guard<std::mutex> lock(gmu_);
  return completed_;
}
std::size_t GlimpseServer::bad_credentials() const {
  std::lock_guard<std::mutex> lock(gmu_);
  return bad_credentials_;
}

}  // namespace quovix::test
