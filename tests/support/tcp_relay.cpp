#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quovix::test {

namespace {

// What a held direction takes before it stops reading (its sender's writes then block).
constexpr std::size_t kHoldBound = 4u << 20;
constexpr int kPollCapMs = 20;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error("tcp relay: " + what + ": " + std::strerror(errno));
}

void set_nonblocking(int fd) { (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void reset_close(int fd) {
  linger l{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

struct TcpRelay::Impl {
  struct Conn {
    uint32_t id = 0;
    int client = -1;
    int server = -1;
    std::string up;    // taken from the client, for the target
    std::string down;  // taken from the target, for the client
    bool client_eof = false;
    bool server_eof = false;
    bool cut = false;
    int64_t held_until = 0;
    uint64_t to_target = 0;
    uint64_t to_client = 0;
    bool held(int64_t now) const { return held_until > now; }
  };

  sockaddr_in target{};
  int listener = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> conns;  // changed by the thread alone
  uint32_t next_id = 1;
  int64_t refuse_until = 0;
  int64_t hole_all_until = 0;
  bool stop = false;
  Counts counts;
  std::function<void(const std::string&)> event;
  std::thread thread;

  void say(const std::string& line) {
    if (event) event(line);
  }

  void poke() const {
    const char c = 1;
    (void)!::write(wake[1], &c, 1);
  }

  bool connect_target(Conn& c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Loopback: the connect completes or fails at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd);
      return false;
    }
    set_nonblocking(fd);
    c.server = fd;
    return true;
  }

  void close_conn(Conn& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.server >= 0) ::close(c.server);
    c.client = c.server = -1;
  }

  void accept_one(int64_t now) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (now < refuse_until) {
      reset_close(fd);
      ++counts.refused;
      say("refused a connection (cut)");
      return;
    }
    auto c = std::make_unique<Conn>();
    c->id = next_id++;
    c->client = fd;
    set_nonblocking(fd);
    if (now < hole_all_until) {
      c->held_until = hole_all_until;
      say("conn " + std::to_string(c->id) + " accepted, held (black hole)");
    } else if (!connect_target(*c)) {
      reset_close(fd);
      ++counts.failed;
      say("conn " + std::to_string(c->id) + " accepted, the target refused it");
      return;
    } else {
      say("conn " + std::to_string(c->id) + " accepted");
    }
    ++counts.accepted;
    conns.push_back(std::move(c));
  }

  // Reads what fd has into into; false at the end of the stream or on an error.
  static bool take(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        if (into.size() >= kHoldBound) return true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Writes what it can of from to fd; false on an error.
  static bool give(int fd, std::string& from, uint64_t& counted) {
    while (!from.empty()) {
      const ssize_t n = ::send(fd, from.data(), from.size(), MSG_NOSIGNAL);
      if (n > 0) {
        from.erase(0, static_cast<std::size_t>(n));
        counted += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Conn*> owner;  // per entry of fds past the first two
    std::unique_lock lock(mu);
    while (!stop) {
      int64_t now = now_ms();
      // Windows that ended: the held bytes go through, a deferred target connection opens.
      for (auto& c : conns) {
        if (c->held_until != 0 && !c->held(now)) {
          c->held_until = 0;
          say("conn " + std::to_string(c->id) + " released (" + std::to_string(c->up.size()) +
              " and " + std::to_string(c->down.size()) + " bytes held)");
          if (c->server < 0 && !c->client_eof && !connect_target(*c)) {
            ++counts.failed;
            c->cut = true;
          }
        }
        if (c->cut) {
          close_conn(*c);
          say("conn " + std::to_string(c->id) + " closed (cut)");
        }
      }
      std::erase_if(conns, [](const auto& c) { return c->client < 0; });

      int timeout = kPollCapMs;
      fds.clear();
      owner.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (auto& c : conns) {
        // Held until the top of a turn releases it, so that a turn never sees it half-released.
        const bool held = c->held_until != 0;
        if (held) timeout = static_cast<int>(std::min<int64_t>(timeout, std::max<int64_t>(c->held_until - now, 0)));
        short client_ev = 0;
        short server_ev = 0;
        if (!c->client_eof && c->up.size() < kHoldBound) client_ev |= POLLIN;
        if (!held && !c->down.empty()) client_ev |= POLLOUT;
        if (c->server >= 0) {
          if (!c->server_eof && c->down.size() < kHoldBound) server_ev |= POLLIN;
          if (!held && !c->up.empty()) server_ev |= POLLOUT;
        }
        fds.push_back({c->client, client_ev, 0});
        owner.push_back(c.get());
        fds.push_back({c->server >= 0 ? c->server : -1, server_ev, 0});
        owner.push_back(c.get());
      }
      lock.unlock();
      (void)::poll(fds.data(), fds.size(), std::max(timeout, 1));
      lock.lock();
      if (stop) break;
      now = now_ms();
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_one(now);
      for (std::size_t i = 2; i < fds.size(); i += 2) {
        Conn& c = *owner[i - 2];
        if (c.cut || c.client < 0) continue;
        const short cr = fds[i].revents;
        const short sr = fds[i + 1].revents;
        bool broken = false;
        if ((cr & (POLLIN | POLLHUP | POLLERR)) && !c.client_eof && !take(c.client, c.up)) {
          c.client_eof = true;
        }
        if (c.server >= 0 && (sr & (POLLIN | POLLHUP | POLLERR)) && !c.server_eof &&
            !take(c.server, c.down)) {
          c.server_eof = true;
        }
        if (c.held_until == 0) {
          if (c.server < 0) broken = true;  // its client left while it was held
          if (c.server >= 0 && !c.up.empty() && !give(c.server, c.up, c.to_target)) broken = true;
          if (!c.down.empty() && !give(c.client, c.down, c.to_client)) broken = true;
          if ((c.client_eof && c.up.empty()) || (c.server_eof && c.down.empty())) broken = true;
        }
        if (broken) {
          say("conn " + std::to_string(c.id) + " closed (" +
              (c.client_eof ? "client ended" : c.server_eof ? "target ended" : "write failed") +
              ")");
          close_conn(c);
        }
      }
      std::erase_if(conns, [](const auto& c) { return c->client < 0; });
    }
    for (auto& c : conns) close_conn(*c);
    conns.clear();
  }
};

TcpRelay::TcpRelay(std::string target_host, uint16_t target_port, uint16_t listen_port)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.target.sin_family = AF_INET;
  m.target.sin_port = htons(target_port);
  if (::inet_pton(AF_INET, target_host.c_str(), &m.target.sin_addr) != 1) {
    throw std::runtime_error("tcp relay: the target '" + target_host +
                             "' is not a numeric IPv4 address");
  }
  if (::pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw sys_error("pipe");
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m.listener < 0) throw sys_error("socket");
  const int one = 1;
  (void)setsockopt(m.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(listen_port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m.listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    throw sys_error("bind 127.0.0.1:" + std::to_string(listen_port));
  }
  if (::listen(m.listener, 64) != 0) throw sys_error("listen");
  socklen_t len = sizeof at;
  if (::getsockname(m.listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    throw sys_error("getsockname");
  }
  m.port = ntohs(at.sin_port);
  m.thread = std::thread([&m] { m.run(); });
}

TcpRelay::~TcpRelay() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stop = true;
  }
  m.poke();
  if (m.thread.joinable()) m.thread.join();
  ::close(m.listener);
  ::close(m.wake[0]);
  ::close(m.wake[1]);
}

uint16_t TcpRelay::port() const noexcept { return impl_->port; }

void TcpRelay::on_event(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->event = std::move(fn);
}

std::size_t TcpRelay::cut(uint32_t id, uint32_t ms) {
  Impl& m = *impl_;
  std::size_t n = 0;
  {
    std::lock_guard lock(m.mu);
    m.refuse_until = std::max(m.refuse_until, now_ms() + ms);
    for (auto& c : m.conns) {
      if ((id == kAll || c->id == id) && !c->cut) {
        c->cut = true;
        ++n;
      }
    }
    m.counts.cut += n;
  }
  m.poke();
  return n;
}

std::size_t TcpRelay::black_hole(uint32_t id, uint32_t ms) {
  Impl& m = *impl_;
  std::size_t n = 0;
  {
    std::lock_guard lock(m.mu);
    const int64_t until = now_ms() + ms;
    if (id == kAll) m.hole_all_until = std::max(m.hole_all_until, until);
    for (auto& c : m.conns) {
      if ((id == kAll || c->id == id) && !c->cut) {
        c->held_until = std::max(c->held_until, until);
        ++n;
      }
    }
  }
  m.poke();
  return n;
}

std::vector<TcpRelay::Link> TcpRelay::links() const {
  const Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  std::vector<Link> out;
  const int64_t now = now_ms();
  for (const auto& c : m.conns) {
    if (c->cut) continue;
    out.push_back({c->id, c->held(now), c->server >= 0, c->to_target, c->to_client,
                   c->up.size() + c->down.size()});
  }
  return out;
}

TcpRelay::Counts TcpRelay::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace quovix::test
