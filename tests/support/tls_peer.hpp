#pragma once
// A TLS server for tests: a thread with a listener on a loopback ephemeral port that
// accepts one connection and runs a scripted exchange with plain blocking OpenSSL (not
// the stream under test), recording what it got. Every wait is bounded.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quovix::test {

struct TlsPeerScript {
  enum class Start : uint8_t {
    Handshake,          // TLS handshake, then the exchange below
    CloseMidHandshake,  // read the first bytes of the client's hello, then close TCP
  };
  enum class End : uint8_t {
    CloseNotify,  // send close_notify, wait for the client to close, close
    TcpClose,     // close TCP without close_notify
    Reset,        // close with a TCP reset (SO_LINGER 0)
  };

  std::string cert_pem;  // server identity
  std::string key_pem;
  int family = AF_INET;  // listener on 127.0.0.1 or ::1
  Start start = Start::Handshake;
  bool hold = false;           // after the handshake, read nothing until release()
  std::size_t expect = 0;      // read this many bytes first
  bool echo = false;           // then write them back
  std::string payload;         // then send this
  End end = End::CloseNotify;
  int recv_buffer = 0;         // SO_RCVBUF of the accepted socket when non-zero
};

struct TlsPeerRecord {
  bool accepted = false;
  bool handshake_ok = false;
  std::string error;           // what failed on the peer's side
  std::string server_name;     // SNI the client sent; empty when none
  std::string received;
  bool got_close_notify = false;  // the client closed with close_notify
};

class TlsPeer {
 public:
  static constexpr int kTimeoutMs = 10000;

  // Throws std::runtime_error when the listener cannot be opened (for example no ::1).
  explicit TlsPeer(TlsPeerScript script);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  uint16_t port() const noexcept { return port_; }
  // Lets a holding script go on reading.
  void release();
  // The same, with the number of bytes to read set only now.
  void release_expecting(std::size_t expect);
  // The script has ended; finish() then returns at once.
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // Joins the thread (its waits are bounded) and returns what it recorded.
  const TlsPeerRecord& finish();

 private:
  void run() noexcept;
  void run_script() noexcept;
  bool wait_released();

  TlsPeerScript script_;
  TlsPeerRecord record_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace quovix::test
