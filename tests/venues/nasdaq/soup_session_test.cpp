// SoupBinTCP client session: Login Request bytes, Login Accepted parsing, the receive rules
// over split input and a visitor that may refuse, and the tick's timings on an injected
// clock.

#include "venues/nasdaq/soup_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/alloc_count.hpp"

namespace {

using namespace quovix::venues::nasdaq;

// Takes two digits at a time, so "4c" becomes the single byte 0x4c. The loop condition needs a
// full pair, and an odd digit at the end is dropped.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The explicit length matters: packets contain zero bytes, and a conversion that stopped at the
// first zero would compare almost nothing.
std::string as_text(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A packet as the server would frame it: big-endian length of type and payload.
std::string pkt(char type, const std::string& payload = {}) {
  // The length counts the type byte but not its own two bytes. pkt('S', "abcd") carries length 5
  // and is 7 bytes long, and pkt('H') is 00 01 'H', 3 bytes. The consumed counts further down rest
  // on this.
  const std::size_t len = payload.size() + 1;
  std::string out;
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(type);
  return out + payload;
}

// Builds the 30-byte payload of a Login Accepted: the session name padded on the right to 10, then
// the 20-byte sequence field as given. A field of another width would shift the whole test case,
// so it is reported. ADD_FAILURE is used because ASSERT macros cannot return from a function that
// yields a string.
std::string accepted(const std::string& session, const std::string& sequence_field) {
  if (sequence_field.size() != 20) ADD_FAILURE() << "sequence field [" << sequence_field << "]";
  std::string s = session;
  s.resize(10, ' ');
  return s + sequence_field;
}

// Right-justifies the number in 20 characters. The largest uint64_t has exactly 20 digits, so the
// padding count cannot go below zero.
std::string seq20(uint64_t v) {
  std::string d = std::to_string(v);
  return std::string(20 - d.size(), ' ') + d;
}

// The default user name fills its 6-byte field exactly, while the 7-character password leaves 3
// bytes of padding in its field of 10.
SoupSettings settings(const std::string& user = "nnbclk", const std::string& pass = "vortmab",
                      const std::string& session = "") {
  SoupSettings s;
  s.username.assign(user);
  s.password.assign(pass);
  s.requested_session.assign(session);
  return s;
}

// Stands in for the connection. With ok set to false it refuses the send and records nothing, so
// sent holds just the packets that were accepted.
struct Sink {
  std::vector<std::string> sent;
  bool ok = true;
  bool send(const uint8_t* b, std::size_t n) {
    if (!ok) return false;
    sent.push_back(as_text(b, n));
    return true;
  }
};

// Keeps offers apart from accepted messages: a refused message appears in offered but not in
// taken, and once more in offered when it is retried.
struct Recorder : SoupVisitor {
  std::vector<std::pair<uint64_t, std::string>> taken;
  std::vector<std::pair<uint64_t, std::string>> offered;
  std::vector<std::pair<char, SoupState>> packets;
  // Offers with these 1-based indexes are refused.
  std::vector<std::size_t> refuse;

  bool on_sequenced(uint64_t sequence, const uint8_t* p, std::size_t n) override {
    // Recorded before the refusal check, so offered.size() is the 1-based index of the current
    // offer. With refuse = {2} the second offer fails, and the retry is offer 3 and passes.
    offered.emplace_back(sequence, as_text(p, n));
    for (std::size_t r : refuse) {
      if (r == offered.size()) return false;
    }
    taken.emplace_back(sequence, as_text(p, n));
    return true;
  }
  void on_packet(char type, const uint8_t*, std::size_t) override {
    // Reads the state at the moment of the callback, which shows whether the session had already
    // applied the packet. Without state_now, Down is recorded as a filler.
    packets.emplace_back(type, state_now != nullptr ? state_now->state : SoupState::Down);
  }
  // Set by a test that wants states in packets; the session it points to must stay alive while
  // packets are fed.
  const SoupSession* state_now = nullptr;
};

// Feeds chunks as a link would: each call sees the unconsumed tail plus the new bytes.
struct Feed {
  std::string buffer;
  std::vector<std::size_t> consumed;

  void push(SoupSession& s, const std::string& chunk, SoupVisitor& v) {
    buffer += chunk;
    // Passes everything held, not just the new chunk, because the receiver relies on its caller to
    // keep an incomplete packet and present it again from its first byte.
    const std::size_t c =
        soup_receive(s, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), v);
    // A failure here returns from push alone; the calling test carries on.
    ASSERT_LE(c, buffer.size());
    consumed.push_back(c);
    buffer.erase(0, c);
  }
};

// Gives a session that waits for the server's answer: the Login Request is out, the state is
// LoginSent and active is true. The request is already sent[0] in the sink, so a test that counts
// packets must allow for it.
SoupSession logged_out_session(Sink& sink, int64_t now = 1'000) {
  SoupSession s;
  EXPECT_TRUE(send_login_request(s, settings(), 1, now, soup_send_to(sink)));
  return s;
}

// Golden Login Requests built with python3:
//   struct.pack('>H1s6s10s10s20s', 47, b'L', user.ljust(6), password.ljust(10),
//               session.ljust(10), str(sequence).rjust(20).encode())
TEST(SoupLoginRequest, GoldenBytes) {
  struct Case {
    const char* user;
    const char* pass;
    const char* session;
    uint64_t sequence;
    const char* hex;
  };
  // The rows cover text fields shorter than their width, a named session, and a sequence of 20
  // digits that leaves no room for padding. The expected bytes come from a separate encoder, so a
  // mistake in the writer cannot hide in both sides of the comparison.
  const Case cases[] = {
      {"nnbclk", "vortmab", "", 1,
       "002f4c6e6e62636c6b766f72746d616220202020202020202"
       "0202020202020202020202020202020202020202020202031"},
      {"ab", "pw", "SESS01", 18446744073709551615ull,
       "002f4c6162202020207077202020202020202053455353303"
       "1202020203138343436373434303733373039353531363135"},
      {"nnbclk", "vortmab", "", 42,
       "002f4c6e6e62636c6b766f72746d616220202020202020202"
       "0202020202020202020202020202020202020202020203432"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + std::to_string(c.sequence));
    uint8_t out[soup::kLoginRequestBytes];
    ASSERT_TRUE(write_login_request(settings(c.user, c.pass, c.session), c.sequence, out));
    // Compares all 49 bytes: 2 of length, 1 of type, then 6 + 10 + 10 + 20 of fields. The length
    // field says 47 because it leaves itself out.
    EXPECT_EQ(as_text(out, sizeof out), hex_bytes(c.hex));
  }
}

// The offsets follow from the field widths: 2 + 1 = 3, 3 + 6 = 9, 9 + 10 = 19, 19 + 10 = 29. The
// last check ties 29 + 20 to the packet size, so the sequence field must end exactly where the
// packet does.
TEST(SoupLoginRequest, FieldOffsetsMatchTheLayout) {
  EXPECT_EQ(soup::kLoginUsernameOffset, 3u);
  EXPECT_EQ(soup::kLoginPasswordOffset, 9u);
  EXPECT_EQ(soup::kLoginSessionOffset, 19u);
  EXPECT_EQ(soup::kLoginSequenceOffset, 29u);
  EXPECT_EQ(soup::kLoginSequenceOffset + soup::kLoginSequenceBytes, soup::kLoginRequestBytes);
}

TEST(SoupLoginRequest, RefusesFieldsTooLongForTheLogin) {
  // Each row has one field a single character over its limit: 7 for a user name of 6, and 11 for a
  // password or session of 10. Cutting the text short would send a wrong login, so the writer must
  // refuse.
  const SoupSettings cases[] = {settings("sevench", "pw"), settings("ab", "elevenchars"),
                                settings("ab", "pw", "elevenchars")};
  for (const SoupSettings& c : cases) {
    uint8_t out[soup::kLoginRequestBytes];
    // The fill makes a write visible: had the writer started on the packet before finding the bad
    // field, the first byte would no longer be 0xAA.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(write_login_request(c, 1, out));
    EXPECT_EQ(out[0], 0xAA);
  }
}

TEST(SoupLoginAccepted, ParseTable) {
  struct Case {
    std::string payload;
    bool ok;
    std::string session;
    uint64_t sequence;
  };
  // Spaces may surround the digits but not split them, zero padding is fine, and a blank field
  // reads as 0. 18446744073709551615 is the largest value that fits; one more must fail instead of
  // wrapping to 0. The payload must be exactly 30 bytes, so both 29 and 31 are refused.
  const Case cases[] = {
      {accepted("SESSION001", seq20(1)), true, "SESSION001", 1},
      {accepted("  S1", seq20(77)), true, "S1", 77},
      {accepted("", std::string(20, ' ')), true, "", 0},
      {accepted("S", "00000000000000000012"), true, "S", 12},
      {accepted("S", "12                  "), true, "S", 12},
      {accepted("S", "18446744073709551615"), true, "S", 18446744073709551615ull},
      {accepted("S", "18446744073709551616"), false, "", 0},
      {accepted("S", "99999999999999999999"), false, "", 0},
      {accepted("S", "                 1a2"), false, "", 0},
      {accepted("S", "               12 34"), false, "", 0},
      {accepted("S", "                  -1"), false, "", 0},
      {accepted("S", seq20(1)).substr(0, 29), false, "", 0},
      {accepted("S", seq20(1)) + " ", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    SoupLoginAccepted out;
    // A marker value that no row expects. After a failed parse it must still be there, so the
    // caller's struct is not left half filled; after a good parse it must be replaced, even by 0
    // for a blank field.
    out.sequence = 999;
    const bool ok = parse_login_accepted(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                         c.payload.size(), out);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(out.sequence, 999u);
      continue;
    }
    EXPECT_EQ(out.session.view(), c.session);
    EXPECT_EQ(out.sequence, c.sequence);
  }
}

TEST(SendLoginRequest, ResetsAndSendsTheRequestedSequence) {
  Sink sink;
  SoupSession s;
  // Leftovers from an earlier connection are planted first. On a fresh session the checks below
  // would pass even if nothing were reset.
  s.counters.packets = 5;
  s.next_sequence = 90;
  s.reject_reason = 'A';
  s.session.assign("OLD");
  ASSERT_TRUE(send_login_request(s, settings(), 42, 5'000, soup_send_to(sink)));
  ASSERT_EQ(sink.sent.size(), 1u);
  uint8_t expected[soup::kLoginRequestBytes];
  ASSERT_TRUE(write_login_request(settings(), 42, expected));
  // The 42 shows up in the bytes sent, while next_sequence below restarts at 1. The number that
  // counts comes later, from the sequence in Login Accepted.
  EXPECT_EQ(sink.sent[0], as_text(expected, sizeof expected));
  EXPECT_EQ(s.state, SoupState::LoginSent);
  EXPECT_EQ(s.close_reason, SoupCloseReason::None);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.counters.packets, 0u);
  EXPECT_EQ(s.next_sequence, 1u);
  EXPECT_EQ(s.reject_reason, ' ');
  EXPECT_EQ(s.session.len, 0);
  // The login, send and receive times all start at the same instant. A stale value from the last
  // connection could make the first tick time out at once.
  EXPECT_EQ(s.login_sent_at, 5'000);
  EXPECT_EQ(s.last_sent, 5'000);
  EXPECT_EQ(s.last_received, 5'000);
  // The low byte holds the state and the high byte the close reason: LoginSent with no reason is
  // 0x0001, while a closed session after a failed send is 0x0800.
  EXPECT_EQ(s.state_word(), 0x0001);
}

TEST(SendLoginRequest, FailuresLeaveTheSessionInactive) {
  Sink sink;
  sink.ok = false;
  SoupSession s;
  EXPECT_FALSE(send_login_request(s, settings(), 1, 7, soup_send_to(sink)));
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.state, SoupState::Down);
  EXPECT_EQ(s.close_reason, SoupCloseReason::SendFailed);
  EXPECT_EQ(s.state_word(), 0x0800);

  // Settings that do not fit fail before anything is sent. No connection attempt went wrong here,
  // so the close reason stays None, unlike the SendFailed above.
  Sink good;
  SoupSession t;
  EXPECT_FALSE(send_login_request(t, settings("toolong1"), 1, 7, soup_send_to(good)));
  EXPECT_TRUE(good.sent.empty());
  EXPECT_FALSE(t.active);
  EXPECT_EQ(t.close_reason, SoupCloseReason::None);
}

TEST(SoupReceive, RulesTable) {
  // 33 bytes on the wire: 2 of length, 1 of type, 30 of payload. After it the first Sequenced Data
  // packet is number 7.
  const std::string login = pkt('A', accepted("SESS", seq20(7)));
  // One row is one fresh session. The chunks are pushed in order, and the other fields describe
  // what must hold after the last of them.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::size_t> consumed;  // per call
    std::size_t left;                   // bytes still held at the end
    SoupState state;
    SoupCloseReason reason;
    char reject;
    std::vector<std::pair<uint64_t, std::string>> taken;
    uint64_t next_sequence;
    uint64_t protocol_errors;
  };
  // In the first row the 'S' packet is 7 bytes. The first call sees 33 + 4 bytes, takes the 33 and
  // leaves 4; the second sees 4 + 3 and takes 7. Rows that end Down report the remaining bytes as
  // consumed too: a zero length followed by a heartbeat takes 2 + 3 = 5. A rejection reason is
  // kept if it is exactly one byte, otherwise it becomes '?'. Rejection and End of Session are not
  // protocol errors.
  const Case cases[] = {
      {"split packet",
       {login + pkt('S', "abcd").substr(0, 4), pkt('S', "abcd").substr(4)},
       {login.size(), 7},
       0,
       SoupState::LoggedIn,
       SoupCloseReason::None,
       ' ',
       {{7, "abcd"}},
       8,
       0},
      {"split inside the length",
       {login + std::string("\x00", 1), std::string("\x03S") + "xy"},
       {login.size(), 5},
       0,
       SoupState::LoggedIn,
       SoupCloseReason::None,
       ' ',
       {{7, "xy"}},
       8,
       0},
      {"numbered from the accepted sequence",
       {login + pkt('S', "a") + pkt('S', "b")},
       {login.size() + 8},
       0,
       SoupState::LoggedIn,
       SoupCloseReason::None,
       ' ',
       {{7, "a"}, {8, "b"}},
       9,
       0},
      {"length 0 alone consumes 2",
       {std::string("\x00\x00", 2)},
       {2},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       1,
       1},
      {"length 0 drops what follows",
       {std::string("\x00\x00", 2) + pkt('H')},
       {5},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       1,
       1},
      {"single trailing byte kept",
       {login + std::string("\x00", 1)},
       {login.size()},
       1,
       SoupState::LoggedIn,
       SoupCloseReason::None,
       ' ',
       {},
       7,
       0},
      {"Login Accepted while logged in",
       {login + login},
       {2 * login.size()},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       7,
       1},
      {"Login Accepted of 29 bytes",
       {pkt('A', accepted("S", seq20(1)).substr(0, 29))},
       {32},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       1,
       1},
      {"Login Accepted with a letter",
       {pkt('A', accepted("S", "                 1x1"))},
       {33},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       1,
       1},
      {"Sequenced Data before login",
       {pkt('S', "abc")},
       {6},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       1,
       1},
      {"Unsequenced Data before login",
       {pkt('U', "abc")},
       {6},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       1,
       1},
      {"Unsequenced Data logged in",
       {login + pkt('U', "abc")},
       {login.size() + 6},
       0,
       SoupState::LoggedIn,
       SoupCloseReason::None,
       ' ',
       {},
       7,
       0},
      {"Login Rejected, 1 byte",
       {pkt('J', "A")},
       {4},
       0,
       SoupState::Down,
       SoupCloseReason::LoginRejected,
       'A',
       {},
       1,
       0},
      {"Login Rejected, empty",
       {pkt('J')},
       {3},
       0,
       SoupState::Down,
       SoupCloseReason::LoginRejected,
       '?',
       {},
       1,
       0},
      {"Login Rejected, 2 bytes",
       {pkt('J', "AS")},
       {5},
       0,
       SoupState::Down,
       SoupCloseReason::LoginRejected,
       '?',
       {},
       1,
       0},
      {"End of Session, later bytes dropped",
       {login + pkt('Z') + pkt('S', "x")},
       {login.size() + 3 + 4},
       0,
       SoupState::Down,
       SoupCloseReason::EndOfSession,
       ' ',
       {},
       7,
       0},
      {"heartbeat and debug before login",
       {pkt('H') + pkt('+', "hello")},
       {3 + 8},
       0,
       SoupState::LoginSent,
       SoupCloseReason::None,
       ' ',
       {},
       1,
       0},
      {"unknown type",
       {login + pkt('X', "1")},
       {login.size() + 4},
       0,
       SoupState::Down,
       SoupCloseReason::ProtocolError,
       ' ',
       {},
       7,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    SoupSession s = logged_out_session(sink);
    Recorder v;
    Feed feed;
    for (const std::string& chunk : c.chunks) feed.push(s, chunk, v);
    // Compared call by call, since a total would not show whether a split packet was taken too
    // early.
    EXPECT_EQ(feed.consumed, c.consumed);
    EXPECT_EQ(feed.buffer.size(), c.left);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.close_reason, c.reason);
    EXPECT_EQ(s.reject_reason, c.reject);
    EXPECT_EQ(v.taken, c.taken);
    EXPECT_EQ(s.next_sequence, c.next_sequence);
    EXPECT_EQ(s.counters.protocol_errors, c.protocol_errors);
    // active and state must agree: a session that is Down no longer accepts input, and LoginSent
    // already counts as active.
    EXPECT_EQ(s.active, c.state != SoupState::Down);
  }
}

TEST(SoupReceive, CountsEachKindAndMarksData) {
  Sink sink;
  SoupSession s = logged_out_session(sink);
  Recorder v;
  v.state_now = &s;
  Feed feed;
  // Debug comes before the login and one heartbeat after the data, so the counters are shown to
  // work in both states within a single call.
  feed.push(s,
            pkt('+', "dbg") + pkt('A', accepted("SESS", seq20(3))) + pkt('H') + pkt('S', "m") +
                pkt('U', "u") + pkt('H'),
            v);
  EXPECT_TRUE(s.data_received);
  EXPECT_EQ(s.session.view(), "SESS");
  // The total equals the sum of the kinds below: 1 debug, 1 login, 2 heartbeats, 1 sequenced and 1
  // unsequenced.
  EXPECT_EQ(s.counters.packets, 6u);
  EXPECT_EQ(s.counters.debug, 1u);
  EXPECT_EQ(s.counters.logins, 1u);
  EXPECT_EQ(s.counters.server_heartbeats, 2u);
  EXPECT_EQ(s.counters.sequenced, 1u);
  EXPECT_EQ(s.counters.unsequenced, 1u);
  EXPECT_EQ(s.last_sequence, 3u);
  EXPECT_EQ(s.next_sequence, 4u);
  // The visitor hears of every packet with the state the rules left.
  const std::vector<std::pair<char, SoupState>> expected = {
      {'+', SoupState::LoginSent}, {'A', SoupState::LoggedIn}, {'H', SoupState::LoggedIn},
      {'S', SoupState::LoggedIn},  {'U', SoupState::LoggedIn}, {'H', SoupState::LoggedIn}};
  // 'A' is paired with LoggedIn, not LoginSent, so on_packet runs after the state change. A
  // visitor may therefore act on the new state from inside the callback.
  EXPECT_EQ(v.packets, expected);
}

TEST(SoupReceive, InactiveSessionDropsEverything) {
  SoupSession s;  // never logged in
  Recorder v;
  const std::string bytes = pkt('S', "x") + pkt('A', accepted("S", seq20(1)));
  // Everything is reported as consumed, so the caller does not hold bytes for a session that will
  // never read them. Even the Login Accepted has no effect, because no login was requested.
  EXPECT_EQ(soup_receive(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), v),
            bytes.size());
  EXPECT_TRUE(v.offered.empty());
  EXPECT_TRUE(v.packets.empty());
  EXPECT_EQ(s.counters.packets, 0u);
}

TEST(SoupReceive, RefusedPacketStaysAndIsOfferedAgain) {
  Sink sink;
  SoupSession s = logged_out_session(sink);
  Recorder v;
  const std::string login = pkt('A', accepted("SESS", seq20(10)));
  const std::string s1 = pkt('S', "first");
  const std::string s2 = pkt('S', "second");
  const std::string s3 = pkt('S', "third");
  v.refuse = {2};  // the offer of "second"
  Feed feed;
  feed.push(s, login + s1 + s2 + s3, v);
  // Only the login and "first" are consumed. Parsing stops at the refusal, so "third" is not
  // offered ahead of "second" and the order is kept.
  EXPECT_EQ(feed.consumed.back(), login.size() + s1.size());
  EXPECT_EQ(feed.buffer, s2 + s3);
  // The refused message uses up no number: 10 was taken and 11 is still next. The packet count
  // stays at 2, for the login and "first", so the retry is not counted twice.
  EXPECT_EQ(s.next_sequence, 11u);
  EXPECT_EQ(s.last_sequence, 10u);
  EXPECT_EQ(s.counters.sequenced, 1u);
  EXPECT_EQ(s.counters.packets, 2u);
  EXPECT_EQ(s.state, SoupState::LoggedIn);

  // An empty chunk adds nothing; the call just presents the held bytes again. This is offer 3,
  // which refuse does not list.
  feed.push(s, "", v);
  EXPECT_TRUE(feed.buffer.empty());
  const std::vector<std::pair<uint64_t, std::string>> offered = {
      {10, "first"}, {11, "second"}, {11, "second"}, {12, "third"}};
  // "second" is offered twice under the same number, 11, and "third" follows as 12 once it has
  // been accepted.
  EXPECT_EQ(v.offered, offered);
  const std::vector<std::pair<uint64_t, std::string>> taken = {
      {10, "first"}, {11, "second"}, {12, "third"}};
  EXPECT_EQ(v.taken, taken);
  EXPECT_EQ(s.next_sequence, 13u);
  EXPECT_EQ(s.counters.sequenced, 3u);
  EXPECT_EQ(s.counters.packets, 4u);
}

TEST(SoupReceive, DoesNotAllocate) {
  Sink sink;
  SoupSession s = logged_out_session(sink);
  // Recorder would not do here: it copies messages into vectors, and those allocations would be
  // counted against the receiver.
  struct Quiet : SoupVisitor {
    uint64_t bytes = 0;
    bool on_sequenced(uint64_t, const uint8_t*, std::size_t n) override {
      bytes += n;
      return true;
    }
  } v;
  std::string bytes = pkt('A', accepted("SESS", seq20(1)));
  // The input is built before the first count is read, so the string's growth stays out of the
  // measurement. It gives 100 messages of 40 bytes, the 4000 checked at the end, with a heartbeat
  // after each.
  for (int i = 0; i < 100; ++i) bytes += pkt('S', std::string(40, 'm')) + pkt('H');
  const uint64_t before = quovix::test::allocations();
  const std::size_t c =
      soup_receive(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), v);
  EXPECT_EQ(quovix::test::allocations(), before);
  EXPECT_EQ(c, bytes.size());
  EXPECT_EQ(v.bytes, 4000u);
}

TEST(SoupLogout, SendsLogoutAndClosesWithReason6) {
  Sink sink;
  SoupSession s = logged_out_session(sink);
  EXPECT_TRUE(soup_logout(s, soup_send_to(sink)));
  // sent[0] is the Login Request from the helper, so the logout is the second packet.
  ASSERT_EQ(sink.sent.size(), 2u);
  // The length 3 is given because the packet starts with a zero byte, which would end a plain C
  // string.
  EXPECT_EQ(sink.sent[1], std::string("\x00\x01O", 3));
  EXPECT_EQ(s.state_word(), 0x0600);
  EXPECT_FALSE(s.active);
}

// Steps of a session's life on an injected clock (ns from the login at t = 0).
TEST(SoupTick, Timings) {
  constexpr int64_t kMs = 1'000'000;
  struct Step {
    int64_t at;
    std::string receive;  // bytes received before this tick
    SoupTickResult result;
  };
  struct Case {
    const char* name;
    // Applies from just after the login: the Login Request itself must go out, or there would be
    // no session to tick.
    bool send_fails_from_start;
    std::vector<Step> steps;
    SoupCloseReason reason;
    uint64_t timeouts;
    uint64_t heartbeats;
  };
  const std::string login = pkt('A', accepted("S", seq20(1)));
  // Heartbeats are timed from the last send, so after one at 1000 ms the tick at 1900 is idle. A
  // server heartbeat at 9900 does not extend the 10 s login limit. Silence is counted from the
  // tick after data arrived: login at 100 gives 15100, and a heartbeat at 10000 gives 25000. A
  // tick on a closed session is Idle, and a heartbeat that fails to go out is not counted.
  const Case cases[] = {
      {"heartbeat after 1 s without sending",
       false,
       {{900 * kMs, "", SoupTickResult::Idle},
        {1000 * kMs, "", SoupTickResult::HeartbeatSent},
        {1900 * kMs, "", SoupTickResult::Idle},
        {2000 * kMs, "", SoupTickResult::HeartbeatSent}},
       SoupCloseReason::None,
       0,
       2},
      {"login timed out at 10 s",
       false,
       {{9900 * kMs, pkt('H'), SoupTickResult::HeartbeatSent},
        {10000 * kMs, "", SoupTickResult::Closed},
        {10100 * kMs, "", SoupTickResult::Idle}},
       SoupCloseReason::LoginTimedOut,
       1,
       1},
      {"peer silent for 15 s",
       false,
       {{100 * kMs, login, SoupTickResult::Idle},
        {14900 * kMs, "", SoupTickResult::HeartbeatSent},
        {15000 * kMs, "", SoupTickResult::Idle},
        {15099 * kMs, "", SoupTickResult::Idle},
        {15100 * kMs, "", SoupTickResult::Closed}},
       SoupCloseReason::PeerSilent,
       1,
       1},
      {"data keeps the peer alive",
       false,
       {{100 * kMs, login, SoupTickResult::Idle},
        {10000 * kMs, pkt('H'), SoupTickResult::HeartbeatSent},
        {24900 * kMs, "", SoupTickResult::HeartbeatSent},
        {25000 * kMs, "", SoupTickResult::Closed}},
       SoupCloseReason::PeerSilent,
       1,
       2},
      {"heartbeat that cannot be sent",
       true,
       {{1000 * kMs, "", SoupTickResult::Closed}},
       SoupCloseReason::SendFailed,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    SoupSession s;
    ASSERT_TRUE(send_login_request(s, settings(), 1, 0, soup_send_to(sink)));
    sink.ok = !c.send_fails_from_start;
    Recorder v;
    Feed feed;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      // Data is fed before the tick of the same step, because receiving takes no time argument and
      // the arrival is dated by the tick that follows.
      if (!step.receive.empty()) feed.push(s, step.receive, v);
      EXPECT_EQ(soup_tick(s, step.at, soup_send_to(sink)), step.result);
    }
    EXPECT_EQ(s.close_reason, c.reason);
    EXPECT_EQ(s.counters.timeouts, c.timeouts);
    EXPECT_EQ(s.counters.client_heartbeats, c.heartbeats);
    std::size_t heartbeat_packets = 0;
    // Counts the heartbeats really handed to the sink, so the counter is checked against the bytes
    // and not just against itself.
    for (const std::string& p : sink.sent) heartbeat_packets += p == std::string("\x00\x01R", 3);
    EXPECT_EQ(heartbeat_packets, c.heartbeats);
  }
}

}  // namespace
