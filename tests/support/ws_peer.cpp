/*
 * Runs a scriptable WebSocket server on loopback, with one thread doing the socket work for all
 * connections. Calls that change something queue a command under mu_ and wake that thread through
 * an eventfd, while the getters read the shared records under the same lock. Each pass of the loop
 * polls without the lock, then runs the commands, accepts, feeds and services every connection:
 * handshake, read, parse, write. Connections are numbered in accept order and their records stay
 * after the socket closes, so a test can still read the request and frames of a finished one.
 */
#include "support/ws_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "support/test_certs.hpp"

namespace quovix::test {
namespace {

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The caller must make sure that at + bytes lies within s. The cast to uint8_t keeps a byte above
// 0x7F from being sign-extended over the higher ones. Bytes 03 E8 give 3 * 256 + 232 = 1000.
uint64_t get_be(const std::string& s, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
    // char.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

}  // namespace

// The search starts after the first CRLF, so the request line is never taken for a header, and it
// stops at the blank line. The first match wins. An absent header and one with an empty value both
// give an empty string.
std::string http_header_value(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string_view line(head.data() + start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequal(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

namespace {

// Reports the oldest queued error and discards the rest: SSL_get_error consults the same
// per-thread queue, so a leftover entry could make a later, harmless result look like a failure.
std::string openssl_error() {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

SSL_CTX* make_server_context() {
  const TestIdentityPem& id = test_certs().leaf;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("ws peer: SSL_CTX_new: " + openssl_error());
  BIO* cb = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key by now, so these are released
  // on success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("ws peer: server identity: " + openssl_error());
  }
  // With partial writes SSL_write may report fewer bytes than it was given, and flush() advances
  // the chunk's offset by that amount. The second mode lifts OpenSSL's demand that a retried write
  // pass the same buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

// The accept value of the peer's own 101, computed here.
static std::string ws_accept_for(std::string_view key) {
  // RFC 6455 hashes the key as the text that was sent, not base64-decoded, followed by this fixed
  // GUID.
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
  // A SHA-1 digest of 20 bytes becomes 28 base64 characters and a terminating NUL, which fits.
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Returns -1 for a frame that is no close frame and 0 for a close frame that carries no code.
int close_code_of(const WsDecodedFrame& frame) {
  if (frame.opcode != 8) return -1;
  if (frame.payload.size() < 2) return 0;
  return static_cast<int>(get_be(frame.payload, 0, 2));
}

// ---- Peer -----------------------------------------------------------------------------

struct WsPeer::Conn {
  // A piece of output, possibly half written, that must not leave before its time. Chunks go out
  // strictly in queue order, so one that is not yet due also holds back those behind it.
  struct Chunk {
    std::string bytes;
    std::size_t offset = 0;
    int64_t not_before_ns = 0;
  };
  std::size_t index = 0;
  // -1 once the connection was dropped; the rest of the record stays readable.
  int fd = -1;
  SSL* ssl = nullptr;
  bool tls_done = false;
  bool upgraded = false;
  bool answered = false;  // the request was handled (answered or ignored)
  // Frames are still recorded, but pongs, close replies and feed messages stop. Bytes given to
  // send() still go out.
  bool silent = false;
  // Set when reading finds the end of the stream or an error, or when the handshake or a write
  // fails; a drop the peer decides on itself leaves it false.
  bool client_closed = false;
  // Set once a close reply is queued; flush() drops the connection when the queue is empty.
  bool close_after_flush = false;
  bool write_shut = false;
  // What the test asked for, done once the bytes queued before it have left.
  enum class End : uint8_t { None, ShutdownWrite, Close, Reset } end = End::None;
  // Received bytes not yet consumed: part of a request head or of a frame waits here for the rest.
  std::string in;
  std::string request;
  std::deque<Chunk> out;
  std::vector<WsDecodedFrame> frames;
};

// The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
// destructor does not run when a constructor throws, so each failure path releases what was opened
// before it. The thread starts last because it uses the descriptors at once.
WsPeer::WsPeer(WsPeerOptions options) : options_(std::move(options)) {
  if (options_.tls) ssl_ctx_ = make_server_context();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    throw std::runtime_error(std::string("ws peer: cannot listen on 127.0.0.1: ") + std::strerror(err));
  }
  port_ = ntohs(a.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    throw std::runtime_error("ws peer: eventfd failed");
  }
  thread_ = std::thread([this] { run(); });
}

WsPeer::~WsPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  // The thread has been joined, so the connections can be touched without the lock.
  for (auto& c : conns_) drop(*c, false);
  ::close(listen_fd_);
  ::close(wake_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string WsPeer::url(std::string_view path) const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The eventfd stays readable until the loop reads it, so a wake that comes before poll() starts is
// not lost, and several wakes merge into one pass.
void WsPeer::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// splits are ascending offsets at which the bytes are cut into chunks split_pause_ms apart; a cut
// that does not advance or lies at or past the end is skipped. Ten bytes with splits 3, 3, 7, 12
// and a pause of 5 ms leave as bytes 0-2 now, 3-6 after 5 ms and 7-9 after 10 ms. If the
// connection number does not exist when the command runs, the bytes are discarded.
void WsPeer::send(std::size_t conn, std::string bytes, std::vector<std::size_t> splits) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back([this, conn, bytes = std::move(bytes), splits = std::move(splits)]() mutable {
      if (conn >= conns_.size()) return;
      Conn& c = *conns_[conn];
      std::size_t from = 0;
      int64_t at = now_ns();
      for (std::size_t cut : splits) {
        if (cut <= from || cut >= bytes.size()) continue;
        queue(c, bytes.substr(from, cut - from), at);
        at += int64_t{options_.split_pause_ms} * 1'000'000;
        from = cut;
      }
      queue(c, bytes.substr(from), at);
    });
  }
  wake();
}

void WsPeer::shutdown_write(std::size_t conn) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back([this, conn] {
      // Only noted here; flush() acts on it when the queue is empty. A later close() or reset()
      // replaces a request not yet carried out.
      if (conn < conns_.size()) conns_[conn]->end = Conn::End::ShutdownWrite;
    });
  }
  wake();
}

void WsPeer::close(std::size_t conn) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back([this, conn] {
      if (conn < conns_.size()) conns_[conn]->end = Conn::End::Close;
    });
  }
  wake();
}

void WsPeer::reset(std::size_t conn) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back([this, conn] {
      if (conn < conns_.size()) conns_[conn]->end = Conn::End::Reset;
    });
  }
  wake();
}

void WsPeer::set_silent(std::size_t conn, bool silent) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back([this, conn, silent] {
      if (conn < conns_.size()) conns_[conn]->silent = silent;
    });
  }
  wake();
}

void WsPeer::start_feed(int interval_ms) {
  {
    std::lock_guard lock(mu_);
    feed_interval_ms_ = std::max(interval_ms, 1);
    // Due at once, so the first message goes out on the next pass. The sequence number is not
    // reset and continues across a stop and restart.
    next_tick_ns_ = now_ns();
  }
  wake();
}

void WsPeer::stop_feed() {
  std::lock_guard lock(mu_);
  feed_interval_ms_ = 0;
}

// Counts every connection accepted so far, closed ones included; open_connections() counts the
// live ones.
std::size_t WsPeer::connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool WsPeer::upgraded(std::size_t conn) const {
  std::lock_guard lock(mu_);
  return conn < conns_.size() && conns_[conn]->upgraded;
}

std::string WsPeer::request(std::size_t conn) const {
  std::lock_guard lock(mu_);
  return conn < conns_.size() ? conns_[conn]->request : std::string();
}

// Takes the text between the first two spaces of the request line: "GET /public/stream HTTP/1.1"
// gives "/public/stream". Empty while no request has been read.
std::string WsPeer::target(std::size_t conn) const {
  const std::string head = request(conn);
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return {};
  return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

bool WsPeer::open(std::size_t conn) const {
  std::lock_guard lock(mu_);
  return conn < conns_.size() && conns_[conn]->fd >= 0;
}

std::vector<WsDecodedFrame> WsPeer::frames(std::size_t conn) const {
  std::lock_guard lock(mu_);
  return conn < conns_.size() ? conns_[conn]->frames : std::vector<WsDecodedFrame>{};
}

std::size_t WsPeer::count(std::size_t conn, uint8_t opcode) const {
  std::lock_guard lock(mu_);
  if (conn >= conns_.size()) return 0;
  const auto& f = conns_[conn]->frames;
  return static_cast<std::size_t>(
      std::count_if(f.begin(), f.end(), [opcode](const WsDecodedFrame& x) { return x.opcode == opcode; }));
}

int WsPeer::close_code(std::size_t conn) const {
  std::lock_guard lock(mu_);
  if (conn >= conns_.size()) return -1;
  for (const WsDecodedFrame& f : conns_[conn]->frames) {
    if (f.opcode == 8) return close_code_of(f);
  }
  return -1;
}

bool WsPeer::client_closed(std::size_t conn) const {
  std::lock_guard lock(mu_);
  return conn < conns_.size() && conns_[conn]->client_closed;
}

std::size_t WsPeer::open_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->fd >= 0; }));
}

uint64_t WsPeer::feed_seq() const {
  std::lock_guard lock(mu_);
  return feed_seq_;
}

std::string WsPeer::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

// Output for a closed connection is discarded, and an empty string adds no chunk.
void WsPeer::queue(Conn& c, std::string bytes, int64_t not_before_ns) {
  if (c.fd < 0 || bytes.empty()) return;
  c.out.push_back(Conn::Chunk{std::move(bytes), 0, not_before_ns});
}

// Does nothing on a connection already dropped, so callers need not check. The record stays in
// conns_ to keep the other connections' numbers valid.
void WsPeer::drop(Conn& c, bool with_reset) {
  if (c.fd < 0) return;
  if (with_reset) {
    // Lingering with a zero timeout makes close() discard unsent data and send an RST instead of a
    // FIN.
    const linger lg{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  // No SSL_shutdown comes first, so a TLS client sees the TCP stream end without a close_notify.
  // SSL_set_fd leaves the descriptor to its owner, hence the separate close().
  SSL_free(c.ssl);
  c.ssl = nullptr;
  ::close(c.fd);
  c.fd = -1;
  c.out.clear();
}

void WsPeer::run() {
  // OpenSSL writes with write(): a vanished client must give EPIPE, not end the program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  // Held for the whole loop except during poll(), so getters see the state between passes, never
  // the middle of one.
  std::unique_lock lock(mu_);
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : conns_) {
      // POLLOUT is asked for only with output queued, since an idle socket is normally writable
      // and would end every poll() at once.
      if (c->fd >= 0) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    const int timeout = next_timeout_ms(now_ns());
    lock.unlock();
    (void)::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    std::vector<std::function<void()>> cmds;
    cmds.swap(commands_);
    for (auto& cmd : cmds) cmd();
    accept_all();
    // Read after the commands ran, so a chunk that send() has just stamped with the current time
    // is already due in this pass.
    const int64_t now = now_ns();
    feed_tick(now);
    for (std::size_t i = 0; i < conns_.size(); ++i) service(i, now);
  }
}

int WsPeer::next_timeout_ms(int64_t now) const {
  int64_t wait_ns = 50'000'000;
  if (feed_interval_ms_ > 0) wait_ns = std::min(wait_ns, next_tick_ns_ - now);
  for (const auto& c : conns_) {
    if (c->fd >= 0 && !c->out.empty() && c->out.front().not_before_ns > now) {
      wait_ns = std::min(wait_ns, c->out.front().not_before_ns - now);
    }
  }
  if (wait_ns <= 0) return 0;
  // Rounds up to whole milliseconds: a tick 1.2 ms away gives 2. Rounding down would wake the loop
  // early and turn the last fraction into a series of zero timeouts.
  return static_cast<int>((wait_ns + 999'999) / 1'000'000);
}

void WsPeer::accept_all() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    // The number is the position in conns_. A connection whose TLS setup fails is still stored, so
    // numbering keeps following the accept order.
    c->index = conns_.size();
    c->fd = fd;
    if (options_.tls) {
      c->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        error_ = "SSL_new: " + openssl_error();
        drop(*c, false);
      } else {
        SSL_set_accept_state(c->ssl);
      }
    }
    conns_.push_back(std::move(c));
  }
}

void WsPeer::feed_tick(int64_t now) {
  if (feed_interval_ms_ <= 0 || now < next_tick_ns_) return;
  // Counted from now and not from the missed due time, so a late pass sends one message instead of
  // a burst. With a 10 ms interval and a pass 35 ms late, the next tick comes 10 ms after that
  // pass.
  next_tick_ns_ = now + int64_t{feed_interval_ms_} * 1'000'000;
  ++feed_seq_;
  for (auto& c : conns_) {
    // Writing after the write side was shut down would fail and be recorded as the client closing.
    // The sequence number advances all the same, so a connection that was skipped later sees a
    // gap.
    if (c->fd < 0 || !c->upgraded || c->silent || c->close_after_flush || c->write_shut) continue;
    queue(*c, ws_text("{\"c\":" + std::to_string(c->index) + ",\"s\":" + std::to_string(feed_seq_) + "}"));
  }
}

void WsPeer::service(std::size_t index, int64_t now) {
  Conn& c = *conns_[index];
  if (c.fd < 0) return;
  if (c.ssl != nullptr && !c.tls_done) {
    const int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      const int e = SSL_get_error(c.ssl, r);
      // The handshake needs more traffic; the next pass resumes it.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      error_ = "TLS handshake of connection " + std::to_string(index) + " failed: " + openssl_error();
      c.client_closed = true;
      drop(c, false);
      return;
    }
    c.tls_done = true;
  }
  char buf[65536];
  bool ended = false;
  // Reads until nothing is left. With TLS this matters because OpenSSL may hold decrypted bytes
  // that poll() on the socket cannot report.
  for (;;) {
    long n = 0;
    if (c.ssl != nullptr) {
      n = SSL_read(c.ssl, buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(c.ssl, static_cast<int>(n));
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        ended = true;
        break;
      }
    } else {
      n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        ended = true;
        break;
      }
    }
    c.in.append(buf, static_cast<std::size_t>(n));
  }
  // What arrived before the end of the stream is recorded first.
  if (!c.answered) handle_request(index);
  // handle_request() may just have closed the connection or upgraded it. In the second case,
  // frames that came along with the request are parsed in this same pass.
  if (c.fd >= 0 && c.upgraded) parse_frames(c);
  if (ended) {
    c.client_closed = true;
    drop(c, false);
    return;
  }
  flush(c, now);
}

void WsPeer::handle_request(std::size_t index) {
  Conn& c = *conns_[index];
  const std::size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return;
  c.request = c.in.substr(0, end + 4);
  c.in.erase(0, end + 4);
  c.answered = true;
  // Chosen by accept order; connections beyond the end of the list are accepted normally.
  const WsUpgrade mode = index < options_.upgrades.size() ? options_.upgrades[index] : WsUpgrade::Accept;
  const std::string accept = ws_accept_for(http_header_value(c.request, "Sec-WebSocket-Key"));
  switch (mode) {
    case WsUpgrade::Accept:
      // after_upgrade shares a chunk with the 101 response, so the client can receive its first
      // frames in the same read as the response head.
      queue(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + options_.after_upgrade);
      c.upgraded = true;
      break;
    // The request counts as answered, but nothing is sent and the socket stays open, which leaves
    // the client waiting for its upgrade.
    case WsUpgrade::Silent:
      break;
    case WsUpgrade::Close:
      drop(c, false);
      break;
    case WsUpgrade::Custom:
      queue(c, options_.custom_response ? options_.custom_response(c.request, accept) : std::string());
      c.upgraded = true;  // whatever the client makes of it, its frames are read
      break;
  }
}

void WsPeer::parse_frames(Conn& c) {
  for (;;) {
    WsDecodedFrame f = decode_ws_frame(c.in);
    if (!f.ok) return;
    c.in.erase(0, f.frame_size);
    // Protocol violations are only noted in error_; the frame is recorded and answered like
    // others.
    if (!f.masked) error_ = "unmasked client frame on connection " + std::to_string(c.index);
    if (f.rsv != 0) error_ = "client frame with RSV bits on connection " + std::to_string(c.index);
    const uint8_t op = f.opcode;
    // Copied because f is moved into the record before the reply is built.
    const std::string payload = f.payload;
    c.frames.push_back(std::move(f));
    if (c.silent || c.close_after_flush) continue;
    if (op == 9 && options_.auto_pong) queue(c, ws_frame(10, payload));
    if (op == 8 && options_.answer_close) {
      // Echoes the status code, the first two bytes, without the reason text; an empty close gets
      // an empty reply.
      queue(c, ws_frame(8, payload.substr(0, std::min<std::size_t>(payload.size(), 2))));
      c.close_after_flush = true;
    }
  }
}

void WsPeer::flush(Conn& c, int64_t now) {
  while (c.fd >= 0 && !c.out.empty()) {
    Conn::Chunk& p = c.out.front();
    // Nothing behind this chunk may overtake it, and a requested end waits as well, since it needs
    // an empty queue.
    if (p.not_before_ns > now) return;
    const char* data = p.bytes.data() + p.offset;
    const std::size_t left = p.bytes.size() - p.offset;
    long n = 0;
    if (c.ssl != nullptr) {
      n = SSL_write(c.ssl, data, static_cast<int>(left));
      if (n <= 0) {
        const int e = SSL_get_error(c.ssl, static_cast<int>(n));
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        c.client_closed = true;
        drop(c, false);
        return;
      }
    } else {
      n = ::send(c.fd, data, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        c.client_closed = true;
        drop(c, false);
        return;
      }
    }
    p.offset += static_cast<std::size_t>(n);
    if (p.offset == p.bytes.size()) c.out.pop_front();
  }
  if (c.fd < 0 || !c.out.empty()) return;
  // Cleared as it is read, so that the action is carried out once.
  switch (std::exchange(c.end, Conn::End::None)) {
    case Conn::End::None:
      break;
    case Conn::End::ShutdownWrite:
      ::shutdown(c.fd, SHUT_WR);
      // Only the sending half is closed; the client's frames are still read and recorded.
      c.write_shut = true;
      break;
    case Conn::End::Close:
      drop(c, false);
      return;
    case Conn::End::Reset:
      drop(c, true);
      return;
  }
  if (c.close_after_flush) drop(c, false);
}

}  // namespace quovix::test
