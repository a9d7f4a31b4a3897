#pragma once
// A SoupBinTCP 4.0 server for tests, written from the protocol's packet tables over plain
// BSD sockets (never the client code under test). It listens on 127.0.0.1 on an ephemeral
// port and serves connections one after another on its own thread: reads the Login
// Request, asks on_login whether to accept, sends Server Heartbeats, hands Unsequenced Data
// to on_unsequenced and closes on a Logout Request. Its life is bounded: the thread ends at
// the lifetime limit or at destruction.
//
// Outgoing packets and faults are queued (from any thread, or from the hooks on the
// server's thread) and carried out in order. Sequenced Data goes into the session's history
// (numbered from 1) whether or not a client is logged in, and reaches a logged-in client
// from the sequence its login asked for, so a re-login asking N gets N onwards again.
// Every other item needs a connection and is dropped when there is none.
//
// A subclass that overrides a hook calls stop() in its own destructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quovix::test {

// The fields of a Login Request, blanks cut.
struct SoupLogin {
  std::string username;
  std::string password;
  std::string session;
  std::string sequence_text;  // the 20-byte field as sent
  uint64_t sequence = 0;      // 0 also when the field is all blanks
};

struct SoupLoginAnswer {
  bool accept = true;
  char reject_reason = 'A';  // 'A' not authorized, 'S' session not available
  // Session name of the Login Accepted; empty keeps the current one. A new name, or
  // new_session, starts a new history numbered from 1.
  std::string session;
  bool new_session = false;
};

class SoupServer {
 public:
  static constexpr std::chrono::milliseconds kDefaultLifetime{60'000};
  static constexpr int kWriteTimeoutMs = 5'000;

  // Throws std::runtime_error when the listener cannot be opened.
  explicit SoupServer(std::string session = "SESSION001",
                      std::chrono::milliseconds lifetime = kDefaultLifetime);
  virtual ~SoupServer();
  SoupServer(const SoupServer&) = delete;
  SoupServer& operator=(const SoupServer&) = delete;

  // Before start().
  void set_heartbeat_interval(std::chrono::milliseconds interval) { heartbeat_interval_ = interval; }

  void start();
  // Ends the thread and closes every socket; idempotent.
  void stop();
  uint16_t port() const noexcept { return port_; }

  // Queued items, carried out in order on the server's thread.
  void send_sequenced(std::string payload);
  void send_unsequenced(std::string payload);
  void send_debug(std::string text);
  void send_end_of_session();
  // Bytes written as they are: a malformed packet, half a packet.
  void send_raw(std::string bytes);
  // Closes the current connection.
  void drop_connection();
  // The current connection goes silent: nothing read, nothing written, no heartbeats,
  // until it ends (the client closes it, or a new connection is waiting) or resume().
  void stall();
  void resume();

  // Observations (any thread).
  std::size_t connections() const;   // accepted so far
  std::size_t disconnects() const;   // connections that ended
  std::vector<SoupLogin> logins() const;
  std::size_t logins_accepted() const;
  std::size_t logouts() const;
  std::size_t client_heartbeats() const;
  std::size_t server_heartbeats() const;
  std::vector<std::string> unsequenced() const;  // payloads received
  std::size_t client_errors() const;  // malformed or unexpected client packets
  std::size_t history_size() const;
  std::size_t sequenced_written() const;  // Sequenced Data packets written, all connections
  bool logged_in() const;                 // a client is logged in now

 protected:
  // Server thread. The default accepts with the current session.
  virtual SoupLoginAnswer on_login(const SoupLogin& login);
  // Server thread, after the Login Accepted was written; items queued here follow it.
  virtual void on_logged_in(const SoupLogin& login, uint64_t first_sequence);
  virtual void on_unsequenced(std::string_view payload);
  virtual void on_logout();

 private:
  struct Item {
    enum class Kind : uint8_t { Sequenced, Packet, Raw, Drop, Stall };
    Kind kind;
    char type = 0;
    std::string bytes;
  };

  void push(Item item);
  void run();
  void serve(int fd);
  // False when the connection ended.
  bool process_items(int fd);
  bool deliver_history(int fd);
  bool handle_client(int fd, std::string& in);
  bool handle_login(int fd, std::string_view payload);
  bool write_all(int fd, std::string_view bytes);
  bool write_packet(int fd, char type, std::string_view payload);
  bool expired() const;

  std::string session_;
  std::chrono::milliseconds lifetime_;
  std::chrono::milliseconds heartbeat_interval_{1000};
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point next_heartbeat_;  // server thread
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::vector<std::string> history_;  // server thread writes, under mu_
  bool stalled_ = false;
  bool logged_in_ = false;
  uint64_t cursor_ = 1;  // next history number to write to the logged-in client
  std::size_t connections_ = 0;
  std::size_t disconnects_ = 0;
  std::vector<SoupLogin> logins_;
  std::size_t logins_accepted_ = 0;
  std::size_t logouts_ = 0;
  std::size_t client_heartbeats_ = 0;
  std::size_t server_heartbeats_ = 0;
  std::vector<std::string> unsequenced_;
  std::size_t client_errors_ = 0;
  std::size_t sequenced_written_ = 0;
};

}  // namespace quovix::test
