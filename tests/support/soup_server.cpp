#include "support/soup_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace quovix::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string rtrim_blanks(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && s[e - 1] == ' ') --e;
  return std::string(s.substr(0, e));
}

// Blanks, digits, blanks; false for anything else or more than 64 bits.
bool parse_sequence_field(std::string_view f, uint64_t& out) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(f[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ') return false;
  }
  out = v;
  return true;
}

std::string padded(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

std::string right_aligned(uint64_t v, std::size_t width) {
  const std::string d = std::to_string(v);
  return std::string(width - d.size(), ' ') + d;
}

void drain_eventfd(int fd) {
  uint64_t v = 0;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

SoupServer::SoupServer(std::string session, std::chrono::milliseconds lifetime)
    : session_(std::move(session)), lifetime_(lifetime) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("soup server: socket failed");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("soup server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("soup server: eventfd failed");
  }
}

SoupServer::~SoupServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SoupServer::start() {
  deadline_ = Clock::now() + lifetime_;
  thread_ = std::thread([this] { run(); });
}

void SoupServer::stop() {
  stopping_ = true;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool SoupServer::expired() const { return stopping_ || Clock::now() >= deadline_; }

void SoupServer::push(Item item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void SoupServer::send_sequenced(std::string payload) {
  push({Item::Kind::Sequenced, 'S', std::move(payload)});
}
void SoupServer::send_unsequenced(std::string payload) {
  push({Item::Kind::Packet, 'U', std::move(payload)});
}
void SoupServer::send_debug(std::string text) { push({Item::Kind::Packet, '+', std::move(text)}); }
void SoupServer::send_end_of_session() { push({Item::Kind::Packet, 'Z', {}}); }
void SoupServer::send_raw(std::string bytes) { push({Item::Kind::Raw, 0, std::move(bytes)}); }
void SoupServer::drop_connection() { push({Item::Kind::Drop, 0, {}}); }
void SoupServer::stall() { push({Item::Kind::Stall, 0, {}}); }

void SoupServer::resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stalled_ = false;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

SoupLoginAnswer SoupServer::on_login(const SoupLogin&) { return SoupLoginAnswer{}; }
void SoupServer::on_logged_in(const SoupLogin&, uint64_t) {}
void SoupServer::on_unsequenced(std::string_view) {}
void SoupServer::on_logout() {}

void SoupServer::run() {
  while (!expired()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) drain_eventfd(wake_fd_);
    (void)process_items(-1);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
}

void SoupServer::serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
    logged_in_ = false;
  }
  std::string in;
  next_heartbeat_ = Clock::now() + heartbeat_interval_;
  for (;;) {
    if (expired()) break;
    bool stalled;
    bool logged_in;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stalled = stalled_;
      logged_in = logged_in_;
    }
    // A stalled connection is not read, but a client that gave up and connected again
    // ends it.
    pollfd fds[2] = {{stalled ? listen_fd_ : fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int timeout = 50;
    if (logged_in && !stalled) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_heartbeat_ -
                                                                              Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50));
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) drain_eventfd(wake_fd_);
    if (stalled) {
      if (fds[0].revents & POLLIN) break;
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      bool open = true;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open = false;  // end of stream or an error
        break;
      }
      // Whole packets read before an end of stream still count.
      if (!handle_client(fd, in) || !open) break;
    }
    if (!process_items(fd)) break;
    bool beat;
    {
      std::lock_guard<std::mutex> lock(mu_);
      beat = logged_in_ && !stalled_;
    }
    if (beat && Clock::now() >= next_heartbeat_) {
      if (!write_packet(fd, 'H', {})) break;
      std::lock_guard<std::mutex> lock(mu_);
      ++server_heartbeats_;
      next_heartbeat_ += heartbeat_interval_;
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  ++disconnects_;
  logged_in_ = false;
  stalled_ = false;
}

bool SoupServer::process_items(int fd) {
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if ((fd >= 0 && stalled_) || items_.empty()) return true;
      item = std::move(items_.front());
      items_.pop_front();
    }
    switch (item.kind) {
      case Item::Kind::Sequenced: {
        std::lock_guard<std::mutex> lock(mu_);
        history_.push_back(std::move(item.bytes));
        break;
      }
      case Item::Kind::Packet:
        if (fd >= 0 && (!deliver_history(fd) || !write_packet(fd, item.type, item.bytes))) {
          return false;
        }
        break;
      case Item::Kind::Raw:
        if (fd >= 0 && (!deliver_history(fd) || !write_all(fd, item.bytes))) return false;
        break;
      case Item::Kind::Drop:
        if (fd >= 0) {
          (void)deliver_history(fd);
          return false;
        }
        break;
      case Item::Kind::Stall: {
        std::lock_guard<std::mutex> lock(mu_);
        stalled_ = true;  // with no connection: the next one
        break;
      }
    }
    if (fd >= 0 && !deliver_history(fd)) return false;
  }
}

bool SoupServer::deliver_history(int fd) {
  for (;;) {
    std::string payload;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!logged_in_ || stalled_ || cursor_ > history_.size()) return true;
      payload = history_[cursor_ - 1];
    }
    if (!write_packet(fd, 'S', payload)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    ++cursor_;
    ++sequenced_written_;
  }
}

bool SoupServer::handle_client(int fd, std::string& in) {
  std::size_t pos = 0;
  bool keep = true;
  while (keep && in.size() - pos >= 2) {
    const std::size_t len = (static_cast<std::size_t>(static_cast<uint8_t>(in[pos])) << 8) |
                            static_cast<uint8_t>(in[pos + 1]);
    if (len == 0) {
      keep = false;
      break;
    }
    if (in.size() - pos < len + 2) break;
    const char type = in[pos + 2];
    const std::string payload = in.substr(pos + 3, len - 1);
    pos += len + 2;
    bool logged_in;
    {
      std::lock_guard<std::mutex> lock(mu_);
      logged_in = logged_in_;
    }
    if (!logged_in) {
      if (type != 'L' || payload.size() != 46) {
        keep = false;
        break;
      }
      if (!handle_login(fd, payload)) return false;
      continue;
    }
    switch (type) {
      case 'R': {
        std::lock_guard<std::mutex> lock(mu_);
        ++client_heartbeats_;
        break;
      }
      case 'O': {
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++logouts_;
        }
        on_logout();
        return false;
      }
      case 'U': {
        {
          std::lock_guard<std::mutex> lock(mu_);
          unsequenced_.push_back(payload);
        }
        on_unsequenced(payload);
        break;
      }
      default:
        keep = false;
        break;
    }
  }
  in.erase(0, pos);
  if (!keep) {
    std::lock_guard<std::mutex> lock(mu_);
    ++client_errors_;
  }
  return keep;
}

bool SoupServer::handle_login(int fd, std::string_view payload) {
  SoupLogin login;
  login.username = rtrim_blanks(payload.substr(0, 6));
  login.password = rtrim_blanks(payload.substr(6, 10));
  login.session = rtrim_blanks(payload.substr(16, 10));
  login.sequence_text = std::string(payload.substr(26, 20));
  const bool sequence_ok = parse_sequence_field(login.sequence_text, login.sequence);
  {
    std::lock_guard<std::mutex> lock(mu_);
    logins_.push_back(login);
    if (!sequence_ok) ++client_errors_;
  }
  if (!sequence_ok) return false;
  const SoupLoginAnswer answer = on_login(login);
  if (!answer.accept) {
    (void)write_packet(fd, 'J', std::string(1, answer.reject_reason));
    return false;
  }
  uint64_t first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer.new_session || (!answer.session.empty() && answer.session != session_)) {
      if (!answer.session.empty()) session_ = answer.session;
      history_.clear();
    }
    const uint64_t next = history_.size() + 1;
    first = login.sequence == 0 || login.sequence > next ? next : login.sequence;
  }
  if (!write_packet(fd, 'A', padded(session_, 10) + right_aligned(first, 20))) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    logged_in_ = true;
    cursor_ = first;
    ++logins_accepted_;
  }
  next_heartbeat_ = Clock::now() + heartbeat_interval_;
  on_logged_in(login, first);
  return deliver_history(fd);
}

bool SoupServer::write_packet(int fd, char type, std::string_view payload) {
  std::string p;
  const std::size_t len = payload.size() + 1;
  p.push_back(static_cast<char>(len >> 8));
  p.push_back(static_cast<char>(len & 0xFF));
  p.push_back(type);
  p.append(payload);
  return write_all(fd, p);
}

bool SoupServer::write_all(int fd, std::string_view bytes) {
  const auto until = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= until || stopping_) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 50);
      continue;
    }
    return false;
  }
  return true;
}

#define QUOVIX_SOUP_COUNT(name)                  \
  std::size_t SoupServer::name() const {         \
    std::lock_guard<std::mutex> lock(mu_);       \
    return name##_;                              \
  }
QUOVIX_SOUP_COUNT(connections)
QUOVIX_SOUP_COUNT(disconnects)
QUOVIX_SOUP_COUNT(logins_accepted)
QUOVIX_SOUP_COUNT(logouts)
QUOVIX_SOUP_COUNT(client_heartbeats)
QUOVIX_SOUP_COUNT(server_heartbeats)
QUOVIX_SOUP_COUNT(client_errors)
QUOVIX_SOUP_COUNT(sequenced_written)
#undef QUOVIX_SOUP_COUNT

std::vector<SoupLogin> SoupServer::logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}
std::vector<std::string> SoupServer::unsequenced() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unsequenced_;
}
std::size_t SoupServer::history_size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_.size();
}
bool SoupServer::logged_in() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logged_in_;
}

}  // namespace quovix::test
