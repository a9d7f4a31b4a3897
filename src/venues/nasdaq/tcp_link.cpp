// TcpLink: connect and its completion, the read loop feeding the handler, the send queue.

#include "venues/nasdaq/tcp_link.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "quovix/core/buffer.hpp"

namespace quovix::venues::nasdaq {

TcpLink::TcpLink(TcpLinkHandler& handler, std::size_t receive_capacity, std::size_t send_capacity)
    : handler_(&handler), recv_capacity_(receive_capacity), send_capacity_(send_capacity) {
  recv_ = static_cast<uint8_t*>(alloc_buffer(recv_capacity_, recv_mapped_));
  // The destructor does not run for a constructor that throws, so the first buffer has to be freed
  // by hand.
  try {
    send_ = static_cast<uint8_t*>(alloc_buffer(send_capacity_, send_mapped_));
  } catch (...) {
    free_buffer(recv_, recv_mapped_);
    throw;
  }
}

TcpLink::~TcpLink() {
  close();
  free_buffer(recv_, recv_mapped_);
  free_buffer(send_, send_mapped_);
}

bool TcpLink::connect(net::Reactor& reactor, const net::Endpoint& endpoint) {
  close();
  reactor_ = &reactor;
  // The attempt runs in a local stream that is moved in under the mutex, so shutdown_for_kill
  // never sees a half-made descriptor.
  net::PlainStream fresh;
  const uint8_t started = fresh.connect(endpoint, nullptr);
  if (started == net::PlainStream::kFailed) {
    stream_.last_errno = fresh.last_errno;
    return false;  // fresh closes its socket, if it got one
  }
  fresh.set_nodelay();  // a refusal only costs latency
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = std::move(fresh);
  }
  ++generation_;
  held_ = 0;
  queued_ = 0;
  holding_ = false;
  connected_ = false;
  // Matches the read_write registration below; a pending connect reports its completion as
  // writability.
  write_interest_ = true;
  if (!reactor.add(stream_.fd, this, net::Interest::read_write)) {
    close();
    return false;
  }
  if (started == net::PlainStream::kConnected) {
    connected_ = true;
    set_write_interest(false);
    handler_->on_connected();
  }
  return true;
}

void TcpLink::close() {
  if (stream_.fd < 0) return;
  if (reactor_ != nullptr) reactor_->remove(stream_.fd);
  // Tells offer() and complete_connect() further up the stack that their connection is gone, even
  // if the handler has already opened another.
  ++generation_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.close();
  }
  connected_ = false;
  write_interest_ = false;
  held_ = 0;
  queued_ = 0;
}

void TcpLink::fail(int code) {
  // Closing first lets the handler call connect() from on_close without the new connection being
  // torn down. Callers return right afterwards, since the members may already describe that new
  // connection.
  close();
  handler_->on_close(code);
}

bool TcpLink::shutdown_for_kill() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_.fd < 0) return false;
  ::shutdown(stream_.fd, SHUT_RDWR);
  return true;
}

bool TcpLink::complete_connect() {
  stream_.connecting = false;
  int err = 0;
  socklen_t len = sizeof err;
  // Readiness alone does not mean the connect succeeded; SO_ERROR holds its outcome, 0 for
  // success.
  if (::getsockopt(stream_.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  stream_.last_errno = err;
  if (err != 0) {
    fail(err);
    return false;
  }
  connected_ = true;
  const uint64_t gen = generation_;
  handler_->on_connected();
  return generation_ == gen;
}

bool TcpLink::offer() {
  const uint64_t gen = generation_;
  std::size_t c = handler_->on_data(recv_, held_);
  // After a close or reconnect inside on_data, held_ no longer belongs to the bytes offered, so c
  // must not be applied to it.
  if (generation_ != gen) return false;
  if (c > held_) c = held_;
  if (c > 0) {
    // The ranges may overlap, hence memmove. With 10 held and 6 consumed, the last 4 bytes move to
    // the front and held_ becomes 4.
    std::memmove(recv_, recv_ + c, held_ - c);
    held_ -= c;
  }
  return true;
}

void TcpLink::on_readable() {
  if (stream_.fd < 0) return;
  if (!connected_ && !complete_connect()) return;
  for (;;) {
    // The handler left a full buffer untouched, so no further byte can be read and the link fails.
    if (held_ == recv_capacity_) {
      fail(kLinkNoBuffer);
      return;
    }
    const net::IoResult r = stream_.read(recv_ + held_, recv_capacity_ - held_);
    // Offered before closed and failed are looked at, so bytes delivered with the end still reach
    // the handler.
    if (r.bytes > 0) {
      held_ += static_cast<std::size_t>(r.bytes);
      if (!offer()) return;
    }
    if (r.closed) {
      fail(kLinkPeerClosed);
      return;
    }
    if (r.failed()) {
      fail(kLinkReadError);
      return;
    }
    // A short read drained the socket, unless the event also carried the peer's end,
    // which only the next read reports.
    if (r.would_block() || r.bytes <= 0) return;
    if (stream_.short_read && !reactor_->event_has_hangup()) return;
  }
}

void TcpLink::reoffer() {
  if (stream_.fd < 0 || !connected_ || held_ == 0) return;
  (void)offer();
}

void TcpLink::on_writable() {
  if (stream_.fd < 0) return;
  if (!connected_ && !complete_connect()) return;
  // flush() also returns true with bytes left over; write interest then stays on so that the rest
  // goes out later.
  if (flush() && queued_ == 0) set_write_interest(false);
}

void TcpLink::on_error(int err) {
  if (stream_.fd < 0) return;
  // A missing code cannot be passed on as 0, because that is kLinkPeerClosed.
  fail(err != 0 ? err : kLinkReadError);
}

bool TcpLink::flush() {
  if (queued_ == 0) return true;
  std::size_t sent = 0;
  while (sent < queued_) {
    const net::IoResult r = stream_.write(send_ + sent, queued_ - sent);
    if (r.bytes > 0) sent += static_cast<std::size_t>(r.bytes);
    // Has to return here: fail() has set queued_ to 0, and subtracting sent below would wrap.
    if (r.failed()) {
      fail(kLinkWriteFailed);
      return false;
    }
    if (r.would_block() || r.bytes <= 0) break;
  }
  std::memmove(send_, send_ + sent, queued_ - sent);
  queued_ -= sent;
  return true;
}

bool TcpLink::queue(const uint8_t* bytes, std::size_t n) {
  // queued_ never exceeds send_capacity_, so this subtraction cannot wrap. Either all n bytes are
  // queued or none.
  if (send_capacity_ - queued_ < n) return false;
  std::memcpy(send_ + queued_, bytes, n);
  queued_ += n;
  return true;
}

bool TcpLink::send(const uint8_t* bytes, std::size_t n) {
  if (!connected_) return false;
  if (holding_) {
    if (queue(bytes, n)) return true;
    // A full queue is flushed early, even while holding, and the packet gets one more try before
    // the link fails.
    if (!flush()) return false;
    if (queue(bytes, n)) return true;
    fail(kLinkNoBuffer);
    return false;
  }
  std::size_t written = 0;
  // A direct write is allowed only with an empty queue, or this packet would overtake older bytes.
  // If the socket takes 20 of 49 bytes, the other 29 are queued.
  if (queued_ == 0) {
    const net::IoResult r = stream_.write(bytes, n);
    if (r.bytes > 0) written = static_cast<std::size_t>(r.bytes);
    if (r.failed()) {
      fail(kLinkWriteFailed);
      return false;
    }
    if (written == n) return true;
  }
  // Behind bytes already queued, or the part the socket did not take.
  if (!queue(bytes + written, n - written)) {
    // Part of the packet may already be sent, and dropping the rest would break the framing of
    // everything after it.
    fail(kLinkNoBuffer);
    return false;
  }
  set_write_interest(true);
  return true;
}

void TcpLink::set_write_interest(bool on) {
  if (on == write_interest_ || stream_.fd < 0 || reactor_ == nullptr) return;
  write_interest_ = on;
  reactor_->modify(stream_.fd, this, on);
}

}  // namespace quovix::venues::nasdaq
