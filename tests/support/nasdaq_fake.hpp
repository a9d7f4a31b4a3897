#pragma once
// The loopback Nasdaq exchange the venue's tests and roads run against.
//
// NasdaqModel is the exchange without sockets: symbols with their stock locates, one book
// of resting orders (background liquidity it places itself, moved by a seeded random walk,
// and the orders of the OUCH session), the TotalView-ITCH stream of every change, numbered
// as the MoldUDP64 lines carry it from sequence 1, a GLIMPSE snapshot of the book at any
// moment, and the OUCH replies to Enter, Replace and Cancel Order messages, to executions
// on command and to the session's end (its orders are canceled, as the simulator does).
// Pure and single-threaded; time comes from an injected clock.
//
// NasdaqFake wires a model to the servers: the MoldUDP64 publisher (lines A and B), its
// re-request server, the GLIMPSE server (whose snapshot is refreshed before every publish,
// so its End of Snapshot always names the first message the lines have not yet sent) and
// the OUCH server; a pump thread walks the books and publishes. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quovix::test {

class GlimpseServer;
class MoldPublisher;
class OuchServer;
class RerequestServer;

struct NasdaqSymbol {
  std::string stock;  // at most 8 characters
  uint16_t locate = 0;
  uint32_t mid = 0;  // 0.0001 units: where the background liquidity starts
};

struct NasdaqModelConfig {
  std::vector<NasdaqSymbol> symbols{{"AAPL", 1, 1'500'000}, {"MSFT", 2, 4'000'000}};
  uint64_t seed = 1;
  uint32_t tick = 100;  // 0.0001 units: $0.01
  uint32_t lot = 100;
  int levels = 4;  // background price levels a side; 0: no background liquidity
  uint32_t max_shares = 1'000'000;
  uint64_t first_reference = 1;  // the first Order Reference Number
  uint32_t max_walk_ticks = 20;  // how far a mid may wander from where it started
  // ns since midnight for every timestamp; empty: the wall clock, from New York midnight.
  std::function<uint64_t()> clock;
};

struct NasdaqOrder {
  uint64_t reference = 0;  // ITCH order reference, the OUCH Order Reference Number
  uint16_t locate = 0;
  char side = 'B';      // 'B' buy, 'S' sell
  uint32_t shares = 0;  // left on the book
  uint32_t price = 0;
  bool session = false;  // entered over OUCH
  uint32_t user_ref = 0;
  uint32_t filled = 0;
  char capacity = 'P';
  char cross_type = 'N';
  std::string clordid;  // 14 bytes
};

// An execution on command, as it went out.
struct NasdaqFill {
  bool done = false;  // false: no live session order to fill
  uint32_t user_ref = 0;
  uint64_t reference = 0;
  std::string stock;
  char side = 'B';
  uint32_t price = 0;
  uint32_t shares = 0;
  uint32_t remaining = 0;
  uint64_t match = 0;
};

struct NasdaqSnapshot {
  std::vector<std::string> messages;  // 'R' for every symbol, then 'A' per resting order
  uint64_t end_sequence = 1;          // the first ITCH sequence not in the snapshot
};

struct NasdaqModelCounters {
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t replaced = 0;
  uint64_t canceled = 0;  // full and partial, asked or at the session's end
  uint64_t cancel_rejects = 0;
  uint64_t executions = 0;
  uint64_t unknown = 0;  // inbound messages of no known type (no reply)
};

class NasdaqModel {
 public:
  // Throws std::invalid_argument for an empty, too long or repeated stock or locate.
  explicit NasdaqModel(NasdaqModelConfig config = {});

  // The ITCH messages of every change since the last take, in sequence order.
  std::vector<std::string> take_itch();
  // The sequence the next ITCH message will carry.
  uint64_t next_sequence() const noexcept { return next_sequence_; }
  NasdaqSnapshot snapshot() const;

  // OUCH System Event (the first Sequenced Data of the session).
  std::string system_event(char code) const;
  // One inbound OUCH message: its replies.
  std::vector<std::string> on_ouch(std::string_view message);
  // Executes user_ref (0: the newest live session order) for shares (0 or more than it has:
  // all of it) at its price, as liquidity added; the Order Executed goes into replies.
  NasdaqFill execute(uint32_t user_ref, uint32_t shares, std::vector<std::string>& replies);
  // Cancels every session order (the connection ended): their Order Canceled replies.
  std::vector<std::string> cancel_session();

  // One background change: an add, a cancel, a delete, a replace, an execution, a hidden
  // trade or a move of a mid.
  void step();

  std::vector<NasdaqOrder> book() const;            // every resting order, by reference
  std::vector<NasdaqOrder> session_orders() const;  // by UserRefNum
  const NasdaqModelCounters& counters() const noexcept { return counters_; }
  const std::vector<NasdaqSymbol>& symbols() const noexcept { return config_.symbols; }
  // 0 when the side is empty.
  uint32_t best(uint16_t locate, char side) const;

 private:
  struct SymbolState {
    NasdaqSymbol symbol;
    uint32_t start_mid = 0;
  };

  uint64_t now() const;
  void emit(std::vector<uint8_t> message);
  const SymbolState* symbol_for(std::string_view stock8) const;
  const SymbolState* symbol_at(uint16_t locate) const;
  bool crosses(uint16_t locate, char side, uint32_t price, uint64_t except = 0) const;
  uint64_t add_order(NasdaqOrder order);
  std::string rejected(uint32_t user_ref, uint16_t reason, std::string_view clordid);
  std::vector<std::string> enter(std::string_view m);
  std::vector<std::string> replace(std::string_view m);
  std::vector<std::string> cancel(std::string_view m);
  uint64_t random(uint64_t n);
  std::vector<uint64_t> background_of(uint16_t locate, char side) const;

  NasdaqModelConfig config_;
  std::vector<SymbolState> symbols_;
  std::map<uint64_t, NasdaqOrder> orders_;  // by reference
  std::map<uint32_t, uint64_t> by_user_ref_;
  uint32_t max_user_ref_ = 0;
  uint64_t next_reference_;
  uint64_t next_match_ = 1;
  uint64_t next_sequence_ = 1;
  std::vector<std::string> pending_;
  std::mt19937_64 rng_;
  NasdaqModelCounters counters_;
};

struct NasdaqFakeOptions {
  NasdaqModelConfig model;
  std::string mold_session = "QUOVIX0001";
  std::string line_a = "127.0.0.1";  // unicast or a multicast group
  std::string line_b = "127.0.0.2";
  uint16_t line_port = 0;  // 0: a port free on both line addresses
  std::string multicast_interface = "lo";
  // The lines' sending socket binds this address; empty: 127.0.0.1.
  std::string line_source;
  // A network namespace (a name under /var/run/netns) the lines are sent from, so that
  // they cross a veth pair; empty: this process's own.
  std::string lines_netns;
  std::size_t messages_per_packet = 4;
  std::string glimpse_username = "nnbclk";
  std::string glimpse_password = "vortmab";
  std::string ouch_username = "qvouch";
  std::string ouch_password = "keld";
  std::string ouch_session = "OUCH000001";
  int steps_per_pump = 2;
  std::chrono::milliseconds lifetime{600'000};  // of the TCP servers
  std::chrono::milliseconds hole_limit{
      30'000};  // a hole's re-requests stay unanswered so long at most
};

struct NasdaqFakeStatus {
  uint64_t next_sequence = 0;
  uint64_t published = 0;  // ITCH messages sent on the lines
  uint64_t packets = 0;
  uint64_t datagrams_a = 0;
  uint64_t datagrams_b = 0;
  std::size_t book_orders = 0;
  std::size_t session_orders = 0;
  std::size_t ouch_logins = 0;
  std::size_t ouch_connections = 0;
  bool ouch_logged_in = false;
  std::size_t ouch_messages = 0;
  std::size_t ouch_bad_credentials = 0;
  std::size_t ouch_replies = 0;  // the session's history
  std::size_t glimpse_logins = 0;
  std::size_t glimpse_snapshots = 0;
  std::size_t glimpse_bad_credentials = 0;
  uint64_t rerequests = 0;
  uint64_t rerequest_replies = 0;
  bool hole_open = false;
  NasdaqModelCounters counters;
};

class NasdaqFake {
 public:
  // Throws std::runtime_error when a socket cannot be opened.
  explicit NasdaqFake(NasdaqFakeOptions options = {});
  ~NasdaqFake();
  NasdaqFake(const NasdaqFake&) = delete;
  NasdaqFake& operator=(const NasdaqFake&) = delete;

  void start_pump(int pump_ms);
  void stop_pump();
  // One pump round: ended OUCH connections, the hole's end, background steps, a publish.
  void pump_once();
  // Publishes what the model has changed (the pump does too).
  void publish();

  uint16_t line_port() const noexcept { return line_port_; }
  uint16_t rerequest_port() const;
  uint16_t glimpse_port() const;
  uint16_t ouch_port() const;
  const NasdaqFakeOptions& options() const noexcept { return options_; }

  NasdaqFill fill(uint32_t user_ref, uint32_t shares);
  // The next n packets are not sent on line A, line B or both.
  void drop_packets(bool a, bool b, uint64_t n);
  // The next messages (at least n, whole packets) are lost on both lines and re-requests
  // go unanswered until a GLIMPSE snapshot has been sent since (or hole_limit passed):
  // the client has to rebuild. Returns the packets dropped.
  uint64_t hole(uint64_t n);
  // An execution of user_ref (0: the newest) the client never receives: the OUCH
  // connection is closed first and the Order Executed queued behind the close.
  NasdaqFill ouch_cut(uint32_t user_ref, uint32_t shares);

  std::vector<NasdaqOrder> session_orders() const;
  std::vector<NasdaqOrder> book() const;
  NasdaqFakeStatus status() const;

 private:
  void publish_locked();
  void end_hole_locked(bool force);

  NasdaqFakeOptions options_;
  mutable std::mutex mu_;
  NasdaqModel model_;
  uint16_t line_port_ = 0;
  std::unique_ptr<MoldPublisher> publisher_;
  std::unique_ptr<RerequestServer> rerequest_;
  std::unique_ptr<GlimpseServer> glimpse_;
  std::unique_ptr<OuchServer> ouch_;
  uint64_t published_ = 0;
  bool hole_open_ = false;
  std::size_t hole_snapshots_ = 0;
  std::chrono::steady_clock::time_point hole_until_{};

  std::thread pump_;
  std::mutex pump_mu_;
  std::condition_variable pump_cv_;
  bool pump_stop_ = false;
};

}  // namespace quovix::test
