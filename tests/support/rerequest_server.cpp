#include "support/rerequest_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quovix::test {

namespace {

uint64_t get_be(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

RerequestServer::RerequestServer(std::shared_ptr<MoldHistory> history, size_t max_packet)
    : history_(std::move(history)), max_packet_(max_packet) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("rerequest server: socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("rerequest server: bind failed");
  }
  port_ = ntohs(sa.sin_port);
  worker_ = std::thread([this] { run(); });
}

RerequestServer::~RerequestServer() {
  stop();
  ::close(fd_);
}

void RerequestServer::stop() {
  stopping_.store(true);
  if (worker_.joinable()) worker_.join();
}

void RerequestServer::set_mode(RerequestMode mode, uint64_t k) {
  partial_k_.store(k);
  mode_.store(static_cast<uint8_t>(mode));
}

std::vector<MoldRequest> RerequestServer::request_log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

void RerequestServer::run() {
  unsigned char buf[2048];
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      if (static_cast<size_t>(n) != mold::kRequestLen) {
        bad_requests_.fetch_add(1);
        continue;
      }
      MoldRequest r;
      r.session.assign(reinterpret_cast<const char*>(buf), mold::kSessionLen);
      r.sequence = get_be(buf + mold::kSequenceOffset, 8);
      r.count = static_cast<uint16_t>(get_be(buf + mold::kCountOffset, 2));
      if (r.session != history_->session()) {
        bad_requests_.fetch_add(1);
        continue;
      }
      {
        std::lock_guard lock(log_mu_);
        log_.push_back(r);
      }
      requests_.fetch_add(1);
      answer(r, &from, from_len);
    }
  }
}

void RerequestServer::answer(const MoldRequest& request, const void* to, unsigned to_len) {
  const auto mode = static_cast<RerequestMode>(mode_.load());
  if (mode == RerequestMode::none) return;
  uint64_t count = request.count;
  if (mode == RerequestMode::partial) count = std::min<uint64_t>(count, partial_k_.load());
  const std::vector<std::string> messages = history_->range(request.sequence, count);
  const std::string session = history_->session();
  uint64_t sequence = std::max(request.sequence, history_->first_sequence());
  size_t at = 0;
  while (at < messages.size()) {
    // As many whole messages as fit, at least one.
    size_t end = at;
    size_t bytes = mold::kHeaderLen;
    while (end < messages.size() &&
           (end == at || bytes + 2 + messages[end].size() <= max_packet_)) {
      bytes += 2 + messages[end].size();
      ++end;
    }
    const std::vector<std::string> chunk(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                         messages.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string packet = mold_packet(session, sequence, chunk);
    if (::sendto(fd_, packet.data(), packet.size(), 0, static_cast<const sockaddr*>(to), to_len) ==
        static_cast<ssize_t>(packet.size())) {
      replies_.fetch_add(1);
    }
    sequence += end - at;
    at = end;
  }
}

}  // namespace quovix::test
