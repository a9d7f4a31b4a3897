#pragma once
// A scripted peer for tests: a thread with a listener on a loopback ephemeral port that
// accepts one connection, runs a fixed exchange over plain blocking BSD sockets (never the
// code under test) and records what it got. Every wait is bounded, and destruction ends
// the thread at once.
//
// The bytes of the accepted connection go through a PeerStream, so another transport
// (for example blocking TLS over the accepted socket) plugs in through the stream factory.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quovix::test {

// One accepted connection as the script sees it. read and write block for at most the
// timeout and return what recv/send would (-1 with errno on failure, 0 at end of stream).
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  virtual long read(void* buf, std::size_t size, int timeout_ms) = 0;
  virtual long write(const void* data, std::size_t len, int timeout_ms) = 0;
  // Orderly end of the connection (the stream may send its own goodbye first).
  virtual void close() = 0;
  virtual int fd() const = 0;
};

// Wraps the accepted socket; stop_fd becomes readable when the peer is being destroyed.
using PeerStreamFactory = std::function<std::unique_ptr<PeerStream>(int fd, int stop_fd)>;
std::unique_ptr<PeerStream> make_plain_peer_stream(int fd, int stop_fd);

struct PeerStep {
  enum class Kind : uint8_t {
    Send,            // write bytes
    ReadExactly,     // read count bytes
    ReadUntil,       // read until the received bytes end with bytes
    ReadUntilClose,  // read until the other side closes
    Hold,            // wait until release()
    ShutdownWrite,   // shutdown(SHUT_WR): the other side reads end of stream
    Close,           // orderly close
    Reset,           // close with a TCP reset (SO_LINGER 0)
  };
  Kind kind = Kind::Send;
  std::string bytes;
  std::size_t count = 0;
};

class LoopbackPeer {
 public:
  static constexpr int kTimeoutMs = 10000;

  // Listens on 127.0.0.1 (AF_INET) or ::1 (AF_INET6). Throws std::runtime_error when the
  // listener cannot be opened. The thread starts with start().
  explicit LoopbackPeer(int family = AF_INET, PeerStreamFactory factory = make_plain_peer_stream);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Script builders; call before start().
  LoopbackPeer& send(std::string bytes);
  LoopbackPeer& read_exactly(std::size_t count);
  LoopbackPeer& read_until(std::string suffix);
  LoopbackPeer& read_until_close();
  LoopbackPeer& hold();
  LoopbackPeer& shutdown_write();
  LoopbackPeer& close();
  LoopbackPeer& reset();

  // Accepts one connection and runs the script on the peer's thread.
  void start();
  void release();
  // Joins the thread; false when the script failed (see error()).
  bool finish();

  uint16_t port() const noexcept { return port_; }
  int family() const noexcept { return family_; }
  // Valid after finish().
  const std::string& received() const noexcept { return received_; }
  const std::string& error() const noexcept { return error_; }
  bool accepted() const noexcept { return accepted_; }

 private:
  void run();
  bool do_step(PeerStream& s, const PeerStep& step);
  bool wait_released();

  int family_;
  PeerStreamFactory factory_;
  std::vector<PeerStep> script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd written by the destructor
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::string received_;
  std::string error_;
  bool accepted_ = false;
};

// A loopback port with no listener behind it (bound, then closed): connects are refused.
uint16_t refused_loopback_port(int family = AF_INET);
// True when ::1 can be bound on this machine.
bool ipv6_loopback_available();

}  // namespace quovix::test
