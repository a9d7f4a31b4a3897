#pragma once
// A loopback TCP relay a test puts between a client and its server to break one link on
// purpose: it listens on 127.0.0.1, opens a connection to the target for each one it
// accepts and copies bytes both ways, until told to cut a connection (close it now and
// refuse new ones for a while) or to black-hole it (keep both sockets open and take their
// bytes, forward nothing for a while, then deliver what it held, as a healed network
// would). Plain blocking BSD sockets and poll on a thread of its own, never the code
// under test; destruction ends the thread and closes everything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quovix::test {

class TcpRelay {
 public:
  // Every connection: with id 0, cut and black_hole act on all open connections and on
  // those accepted during their window.
  static constexpr uint32_t kAll = 0;

  struct Link {
    uint32_t id = 0;
    bool held = false;         // inside a black-hole window
    bool upstream = false;     // its connection to the target is open
    uint64_t to_target = 0;    // bytes forwarded client -> target
    uint64_t to_client = 0;    // bytes forwarded target -> client
    std::size_t queued = 0;    // bytes taken and not yet forwarded, both ways
  };

  struct Counts {
    uint64_t accepted = 0;  // connections relayed
    uint64_t refused = 0;   // connections reset at once inside a cut window
    uint64_t cut = 0;       // connections closed by cut
    uint64_t failed = 0;    // connections closed because the target refused or failed
  };

  // Listens on 127.0.0.1:listen_port (0: an ephemeral port) and relays to
  // target_host:target_port (a numeric IPv4 address). Throws std::runtime_error naming
  // the step that failed.
  TcpRelay(std::string target_host, uint16_t target_port, uint16_t listen_port = 0);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const noexcept;

  // Called on the relay's thread with a line for each connection accepted, refused, cut,
  // held, released or closed. Set it before the first connection.
  void on_event(std::function<void(const std::string&)> fn);

  // Closes connection id (kAll: every open one) at once, both sides, and resets every
  // connection accepted in the next ms milliseconds. The relay serves one link, so the
  // refusal holds for all new connections whatever id names. Returns how many it closed.
  std::size_t cut(uint32_t id, uint32_t ms);

  // For ms milliseconds the connection (kAll: every open one and every one accepted
  // meanwhile, whose target connection waits for the end of the window) forwards nothing
  // either way: it reads what each side sends (up to a bound, then it stops reading, as a
  // full window would) and holds an end of stream too. At the end of the window the held
  // bytes and ends go through. Returns how many open connections it holds.
  std::size_t black_hole(uint32_t id, uint32_t ms);

  std::vector<Link> links() const;
  Counts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quovix::test
