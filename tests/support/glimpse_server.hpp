#pragma once
// A GLIMPSE 5.0 snapshot server for tests on the SoupBinTCP server base: it checks the
// login, then sends the snapshot the test scripted (each ITCH message payload as Sequenced
// Data, then End of Snapshot 'G' with the sequence number of the first message not in the
// snapshot, 20 digits right-aligned), waits for the client's Logout Request and closes.
// Every accepted connection starts a new session numbered from 1 and gets the whole
// snapshot. Faults apply one per connection, in the order they were added.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/soup_server.hpp"

namespace quovix::test {

class GlimpseServer : public SoupServer {
 public:
  struct Fault {
    enum class Kind : uint8_t {
      RejectLogin,        // Login Rejected with reject_reason
      CloseAfter,         // the connection is closed after `after` messages
      EndOfSessionAfter,  // End of Session after `after` messages, before the snapshot ends
      MalformedEnd,       // the 'G' is 20 bytes long
      StallAfter,         // silence after `after` messages
    };
    Kind kind = Kind::RejectLogin;
    std::size_t after = 0;
    char reject_reason = 'A';
  };

  explicit GlimpseServer(std::string username = "nnbclk", std::string password = "vortmab",
                         std::chrono::milliseconds lifetime = kDefaultLifetime);
  ~GlimpseServer() override;

  // The snapshot of the next connections (any thread).
  void set_snapshot(std::vector<std::string> messages, uint64_t end_sequence);
  void add_fault(Fault fault);

  std::size_t snapshots_started() const;
  std::size_t snapshots_completed() const;  // End of Snapshot queued
  std::size_t bad_credentials() const;

 protected:
  SoupLoginAnswer on_login(const SoupLogin& login) override;
  void on_logged_in(const SoupLogin& login, uint64_t first_sequence) override;

 private:
  std::string username_;
  std::string password_;
  mutable std::mutex gmu_;
  std::vector<std::string> messages_;
  uint64_t end_sequence_ = 1;
  std::deque<Fault> faults_;
  bool has_current_ = false;
  Fault current_;
  std::size_t started_ = 0;
  std::size_t completed_ = 0;
  std::size_t bad_credentials_ = 0;
};

}  // namespace quovix::test
