#include "support/ouch_server.hpp"

#include <utility>

namespace quovix::test {

OuchServer::OuchServer(std::string username, std::string password, Hooks hooks, std::string session,
                       std::chrono::milliseconds lifetime)
    : SoupServer(std::move(session), lifetime),
      username_(std::move(username)),
      password_(std::move(password)),
      hooks_(std::move(hooks)) {}

OuchServer::~OuchServer() { stop(); }

void OuchServer::send_replies(const std::vector<std::string>& replies) {
  for (const std::string& r : replies) send_sequenced(r);
}

void OuchServer::cut_before(const std::vector<std::string>& replies) {
  drop_connection();
  send_replies(replies);
}

void OuchServer::check_ended() {
  std::lock_guard<std::mutex> lock(ended_mu_);
  const std::size_t ended = disconnects();
  if (ended == ended_seen_) return;
  ended_seen_ = ended;
  if (hooks_.on_connection_ended) send_replies(hooks_.on_connection_ended());
}

SoupLoginAnswer OuchServer::on_login(const SoupLogin& login) {
  // The server serves one connection at a time, so an ended one is over by now: its orders
  // are canceled before the new session sees anything.
  check_ended();
  SoupLoginAnswer answer;
  if (login.username != username_ || login.password != password_) {
    ++bad_credentials_;
    answer.accept = false;
    answer.reject_reason = 'A';
  }
  return answer;
}

void OuchServer::on_unsequenced(std::string_view payload) {
  ++messages_;
  if (hooks_.on_message) send_replies(hooks_.on_message(payload));
}

}  // namespace quovix::test
