#pragma once
// The OUCH 5.0 order-entry server of the loopback Nasdaq exchange, on the SoupBinTCP server
// base: it checks the login, hands every Unsequenced Data message (an Enter, Replace or
// Cancel Order) to its owner and writes the owner's replies as Sequenced Data, so they go
// into the session's history and a re-login asking sequence N gets them again from N.
//
// The exchange itself (orders, books, replies) is the owner's; this class only carries
// bytes. Replies are written from the layouts below, never by the venue's own encoders.
//
// Message layouts (offsets, integers big-endian, prices in 0.0001 units):
//   Enter Order 'O' (47 + appendage): 1 UserRefNum (4), 5 Side, 6 Quantity (4), 10 Symbol
//     (8), 18 Price (8), 26 Time In Force, 27 Display, 28 Capacity, 29 Intermarket Sweep,
//     30 Cross Type, 31 ClOrdID (14), 45 Appendage Length (2), 47 appendage
//   Replace Order 'U' (40 + appendage): 1 Original UserRefNum, 5 new UserRefNum, 9 Quantity,
//     13 Price (8), 21 Time In Force, 22 Display, 23 Intermarket Sweep, 24 ClOrdID (14),
//     38 Appendage Length
//   Cancel Order 'X' (11 + appendage): 1 UserRefNum, 5 Quantity (the shares to leave),
//     9 Appendage Length
// Replies, each with Timestamp at 1 (8, ns since midnight) and UserRefNum at 9 (4):
//   'A' Order Accepted (62 + 2 + appendage): 13 Side, 14 Quantity, 18 Symbol, 26 Price (8),
//     34 Time In Force, 35 Display, 36 Order Reference Number (8), 44 Capacity,
//     45 Intermarket Sweep, 46 Cross Type, 47 Order State, 48 ClOrdID (14), 62 Appendage
//     Length
//   'U' Order Replaced (66 + 2): 9 Original UserRefNum, 13 UserRefNum, 17 Side,
//     18 Quantity, 22 Symbol, 30 Price (8), 38 Time In Force, 39 Display, 40 Order
//     Reference Number (8), 48 Capacity, 49 Intermarket Sweep, 50 Cross Type, 51 Order
//     State, 52 ClOrdID (14), 66 Appendage Length
//   'E' Order Executed (34 + 2): 13 Quantity, 17 Execution Price (8), 25 Liquidity Flag,
//     26 Match Number (8), 34 Appendage Length
//   'C' Order Canceled (18): 13 Quantity (the shares taken off), 17 Reason
//   'I' Cancel Reject (13)
//   'J' Rejected (29): 13 Reason (2), 15 ClOrdID (14)
//   'S' System Event (10): 9 Event Code

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/soup_server.hpp"

namespace quovix::test {

namespace ouch {
constexpr std::size_t kEnterLen = 47;
constexpr std::size_t kReplaceLen = 40;
constexpr std::size_t kCancelLen = 11;
constexpr std::size_t kAcceptedFixed = 62;
constexpr std::size_t kReplacedFixed = 66;
constexpr std::size_t kExecutedFixed = 34;
constexpr std::size_t kCanceledLen = 18;
constexpr std::size_t kCancelRejectLen = 13;
constexpr std::size_t kRejectedLen = 29;
constexpr std::size_t kSystemEventLen = 10;

// Rejected reasons the exchange gives.
constexpr uint16_t kInvalidSide = 9;
constexpr uint16_t kProcessingError = 10;
constexpr uint16_t kInvalidMinQuantity = 13;
constexpr uint16_t kCrossedMarket = 18;
constexpr uint16_t kInvalidQuantity = 19;
constexpr uint16_t kReplaceNotAllowed = 21;
constexpr uint16_t kInvalidSymbol = 23;
constexpr uint16_t kInvalidPrice = 29;

// Order Canceled reasons.
constexpr char kCancelUser = 'U';
constexpr char kCancelSystem = 'Z';  // the session's connection ended
}  // namespace ouch

class OuchServer : public SoupServer {
 public:
  struct Hooks {
    // An inbound OUCH message; returns the replies, in order.
    std::function<std::vector<std::string>(std::string_view message)> on_message;
    // A connection ended (seen at the latest when the next one logs in); returns the replies
    // the ended session leaves (the cancels of its orders).
    std::function<std::vector<std::string>()> on_connection_ended;
  };

  OuchServer(std::string username, std::string password, Hooks hooks,
             std::string session = "OUCH000001",
             std::chrono::milliseconds lifetime = kDefaultLifetime);
  ~OuchServer() override;

  // Queues replies (any thread).
  void send_replies(const std::vector<std::string>& replies);
  // Closes the current connection, then queues the replies: they go into the history after
  // the close, so the client never received them and a re-login replays them.
  void cut_before(const std::vector<std::string>& replies);
  // Runs the connection-ended hook once per ended connection not handled yet; the owner's
  // pump calls it, and the next login does before it is accepted.
  void check_ended();

  std::size_t bad_credentials() const { return bad_credentials_.load(); }
  std::size_t messages() const { return messages_.load(); }

 protected:
  SoupLoginAnswer on_login(const SoupLogin& login) override;
  void on_unsequenced(std::string_view payload) override;

 private:
  std::string username_;
  std::string password_;
  Hooks hooks_;
  std::mutex ended_mu_;
  std::size_t ended_seen_ = 0;
  std::atomic<std::size_t> bad_credentials_{0};
  std::atomic<std::size_t> messages_{0};
};

}  // namespace quovix::test
