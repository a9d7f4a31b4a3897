#pragma once
// The client side of a SoupBinTCP 4.0 session, as GLIMPSE and OUCH both use it: the packet
// formats, the Login Request, the session record and the rules applied to every received
// packet, plus the periodic tick (login timeout, peer silence, Client Heartbeat). No I/O:
// packets leave through a SoupSend the owner supplies (normally its TcpLink::send).
//
// SoupBinTCP packet, both directions:
//   offset 0  width 2   length, big-endian: the bytes that follow (type and payload)
//   offset 2  width 1   type, one ASCII character
//   offset 3  width L-1 payload

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix::venues::nasdaq {

namespace soup {
inline constexpr std::size_t kLengthBytes = 2;
inline constexpr std::size_t kHeaderBytes = 3;  // length and type

// Login Request, 49 bytes on the wire.
inline constexpr std::size_t kLoginRequestBytes = 49;
inline constexpr uint16_t kLoginRequestLength = 47;
inline constexpr std::size_t kLoginUsernameOffset = 3;
inline constexpr std::size_t kLoginUsernameBytes = 6;
inline constexpr std::size_t kLoginPasswordOffset = 9;
inline constexpr std::size_t kLoginPasswordBytes = 10;
inline constexpr std::size_t kLoginSessionOffset = 19;
inline constexpr std::size_t kLoginSessionBytes = 10;
inline constexpr std::size_t kLoginSequenceOffset = 29;
inline constexpr std::size_t kLoginSequenceBytes = 20;

// Login Accepted payload: session (10), sequence number (20).
inline constexpr std::size_t kAcceptedPayloadBytes = 30;
inline constexpr std::size_t kAcceptedSessionBytes = 10;
inline constexpr std::size_t kAcceptedSequenceOffset = 10;
inline constexpr std::size_t kAcceptedSequenceBytes = 20;

// Client packets.
inline constexpr char kLoginRequest = 'L';
inline constexpr char kClientHeartbeat = 'R';
inline constexpr char kLogoutRequest = 'O';
inline constexpr char kUnsequencedData = 'U';
// Server packets.
inline constexpr char kDebug = '+';
inline constexpr char kLoginAccepted = 'A';
inline constexpr char kLoginRejected = 'J';
inline constexpr char kServerHeartbeat = 'H';
inline constexpr char kSequencedData = 'S';
inline constexpr char kEndOfSession = 'Z';

inline constexpr uint8_t kClientHeartbeatPacket[3] = {0x00, 0x01, 'R'};
inline constexpr uint8_t kLogoutRequestPacket[3] = {0x00, 0x01, 'O'};
}  // namespace soup

// Up to 16 bytes of text with its length; longer text is cut.
struct SoupText {
  static constexpr std::size_t kCapacity = 16;
  char bytes[kCapacity] = {};
  uint8_t len = 0;

  void assign(std::string_view text) noexcept;
  std::string_view view() const noexcept { return {bytes, len}; }
};

struct SoupSettings {
  SoupText username;           // at most 6 bytes for a login
  SoupText password;           // at most 10
  SoupText requested_session;  // at most 10; empty asks for the server's current session
  int64_t heartbeat_interval_ns = 1'000'000'000;
  int64_t peer_timeout_ns = 15'000'000'000;
  int64_t login_timeout_ns = 10'000'000'000;
};

enum class SoupState : uint8_t {
  Down = 0,
  LoginSent = 1,
  LoggedIn = 2,
};

enum class SoupCloseReason : uint8_t {
  None = 0,
  LoginRejected = 1,
  EndOfSession = 2,
  PeerSilent = 3,
  LoginTimedOut = 4,
  ProtocolError = 5,
  LoggedOut = 6,  // by this side
  SendFailed = 8,
};

struct SoupCounters {
  uint64_t packets = 0;
  uint64_t sequenced = 0;
  uint64_t unsequenced = 0;
  uint64_t server_heartbeats = 0;
  uint64_t client_heartbeats = 0;
  uint64_t debug = 0;
  uint64_t logins = 0;
  uint64_t protocol_errors = 0;
  uint64_t timeouts = 0;
};

// One session over one connection. Every new connection resets it (send_login_request).
struct SoupSession {
  SoupSettings settings;
  SoupText session;  // the name in the Login Accepted
  uint64_t next_sequence = 1;
  uint64_t last_sequence = 0;
  SoupState state = SoupState::Down;
  SoupCloseReason close_reason = SoupCloseReason::None;
  char reject_reason = ' ';
  bool end_of_session = false;
  bool data_received = false;  // set by every packet, cleared by the tick
  // Carries a session on the current connection. Cleared by every close, so the bytes
  // behind a fatal packet are dropped instead of being judged against a dead session.
  bool active = false;
  int64_t now = 0;  // monotonic ns of the reset or of the last tick
  int64_t last_received = 0;
  int64_t last_sent = 0;
  int64_t login_sent_at = 0;
  SoupCounters counters;

  // State in the low byte, close reason in the high byte.
  uint16_t state_word() const noexcept {
    return static_cast<uint16_t>(static_cast<uint8_t>(state) |
                                 (static_cast<uint16_t>(close_reason) << 8));
  }
  bool logged_in() const noexcept { return state == SoupState::LoggedIn; }
};

// Non-owning sender of one whole packet; true when it was written or queued.
struct SoupSend {
  bool (*fn)(void* ctx, const uint8_t* bytes, std::size_t n) = nullptr;
  void* ctx = nullptr;

  bool operator()(const uint8_t* bytes, std::size_t n) const { return fn(ctx, bytes, n); }
};

// A SoupSend calling target.send(bytes, n), for example a TcpLink.
template <class T>
SoupSend soup_send_to(T& target) noexcept {
  return SoupSend{[](void* ctx, const uint8_t* bytes, std::size_t n) {
                    return static_cast<T*>(ctx)->send(bytes, n);
                  },
                  &target};
}

// The 49-byte Login Request. False (out untouched) when the username is over 6 bytes, the
// password over 10 or the requested session over 10.
bool write_login_request(const SoupSettings& settings, uint64_t requested_sequence,
                         uint8_t out[soup::kLoginRequestBytes]) noexcept;

struct SoupLoginAccepted {
  SoupText session;  // without leading and trailing blanks
  uint64_t sequence = 0;
};

// The Login Accepted payload (after the type byte). False unless it is exactly 30 bytes
// and the sequence field is blanks, digits, blanks (twenty blanks read as 0) within 64 bits.
bool parse_login_accepted(const uint8_t* payload, std::size_t len, SoupLoginAccepted& out) noexcept;

// Resets the session for a new connection and sends the Login Request asking for
// requested_sequence (1 for GLIMPSE and a first OUCH login; OUCH re-logins ask for their
// next expected sequence). True when sent: state LoginSent. Otherwise the session is
// inactive and down, with reason SendFailed when the send itself failed; the owner closes
// the link and retries later.
bool send_login_request(SoupSession& s, const SoupSettings& settings, uint64_t requested_sequence,
                        int64_t now, SoupSend send) noexcept;

// State down with the reason; the session stops carrying data. Closing the link is the
// owner's.
void soup_close(SoupSession& s, SoupCloseReason reason) noexcept;

// Sends the Logout Request and closes with LoggedOut (whether or not the send went out).
bool soup_logout(SoupSession& s, SoupSend send) noexcept;

// What a receiving link does with the packets soup_receive finds.
class SoupVisitor {
 public:
  virtual ~SoupVisitor() = default;
  // A Sequenced Data payload carrying number sequence, offered before the session counts
  // it. False: it cannot be taken now; soup_receive stops in front of the packet, which
  // stays unconsumed and is offered again by a later call.
  virtual bool on_sequenced(uint64_t sequence, const uint8_t* payload, std::size_t len) = 0;
  // Every whole packet after the session rules applied it (so s.state already tells a
  // Login Accepted that was taken from one refused as a protocol error).
  virtual void on_packet(char type, const uint8_t* payload, std::size_t len) {
    (void)type;
    (void)payload;
    (void)len;
  }
};

// Applies the receive rules to bytes[0, n) and returns the bytes consumed: all of them
// while the session is inactive (including the rest behind a packet that closed it);
// otherwise up to the first incomplete packet, or up to a Sequenced Data packet the visitor
// refused. Never more than n.
std::size_t soup_receive(SoupSession& s, const uint8_t* bytes, std::size_t n,
                         SoupVisitor& visitor) noexcept;

enum class SoupTickResult : uint8_t {
  Idle = 0,
  HeartbeatSent = 1,
  Closed = 2,  // timed out, or the heartbeat could not be sent; see close_reason
};

// The periodic tick of an active session at monotonic time now: login timeout, peer
// silence, then a Client Heartbeat when nothing was sent for the heartbeat interval.
// Whoever sends other packets on the link sets last_sent.
SoupTickResult soup_tick(SoupSession& s, int64_t now, SoupSend send) noexcept;

}  // namespace quovix::venues::nasdaq
