// SoupBinTCP client session: Login Request, Login Accepted, receive rules and the tick.

#include "venues/nasdaq/soup_session.hpp"

#include <cstring>

namespace quovix::venues::nasdaq {

namespace {

// Left-justified, blank-padded field.
void put_padded(uint8_t* out, std::size_t width, std::string_view text) noexcept {
  // The copy is not bounded by width, so text must fit; write_login_request checks all three
  // lengths first. "AB" in a 6-byte field becomes AB and four blanks.
  std::memset(out, ' ', width);
  std::memcpy(out, text.data(), text.size());
}

void protocol_error(SoupSession& s) noexcept {
  ++s.counters.protocol_errors;
  soup_close(s, SoupCloseReason::ProtocolError);
}

}  // namespace

void SoupText::assign(std::string_view text) noexcept {
  // The cut to 16 comes before the cast, so the length fits a byte. No terminator is written; read
  // the text through view().
  len = static_cast<uint8_t>(text.size() < kCapacity ? text.size() : kCapacity);
  std::memcpy(bytes, text.data(), len);
}

bool write_login_request(const SoupSettings& settings, uint64_t requested_sequence,
                         uint8_t out[soup::kLoginRequestBytes]) noexcept {
  // A SoupText can hold 16 bytes, more than any of these fields, so a longer text is refused
  // before put_padded could overrun its field.
  if (settings.username.len > soup::kLoginUsernameBytes ||
      settings.password.len > soup::kLoginPasswordBytes ||
      settings.requested_session.len > soup::kLoginSessionBytes) {
    return false;
  }
  out[0] = 0;
  out[1] = soup::kLoginRequestLength;
  out[2] = static_cast<uint8_t>(soup::kLoginRequest);
  put_padded(out + soup::kLoginUsernameOffset, soup::kLoginUsernameBytes, settings.username.view());
  put_padded(out + soup::kLoginPasswordOffset, soup::kLoginPasswordBytes, settings.password.view());
  put_padded(out + soup::kLoginSessionOffset, soup::kLoginSessionBytes,
             settings.requested_session.view());
  // Right-justified decimal: 2^64 - 1 has 20 digits, so every value fits.
  uint8_t* field = out + soup::kLoginSequenceOffset;
  std::memset(field, ' ', soup::kLoginSequenceBytes);
  std::size_t pos = soup::kLoginSequenceBytes;
  uint64_t v = requested_sequence;
  // Digits go in from the right end: 105 puts '5' at index 19, '0' at 18 and '1' at 17. Testing
  // last lets 0 still write one digit.
  do {
    field[--pos] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return true;
}

bool parse_login_accepted(const uint8_t* payload, std::size_t len, SoupLoginAccepted& out) noexcept {
  if (len != soup::kAcceptedPayloadBytes) return false;
  std::size_t b = 0;
  // The name is narrowed to [b, e) from both ends. Ten blanks move b to 10, the second loop stops
  // at once and the session is empty.
  std::size_t e = soup::kAcceptedSessionBytes;
  while (b < e && payload[b] == ' ') ++b;
  while (e > b && payload[e - 1] == ' ') --e;

  const uint8_t* f = payload + soup::kAcceptedSequenceOffset;
  std::size_t i = 0;
  while (i < soup::kAcceptedSequenceBytes && f[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < soup::kAcceptedSequenceBytes && f[i] >= '0' && f[i] <= '9'; ++i) {
    const uint64_t d = f[i] - '0';
    // Tests for overflow before multiplying. With v = 1844674407370955161, a 5 gives exactly 2^64
    // - 1 and passes; for a 6 the bound falls one below v and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  for (; i < soup::kAcceptedSequenceBytes; ++i) {
    if (f[i] != ' ') return false;
  }
  // Nothing is stored until the sequence field has passed, so a false return leaves out as it was.
  out.session.assign(std::string_view(reinterpret_cast<const char*>(payload) + b, e - b));
  out.sequence = v;
  return true;
}

bool send_login_request(SoupSession& s, const SoupSettings& settings, uint64_t requested_sequence,
                        int64_t now, SoupSend send) noexcept {
  // Everything from the previous connection goes, counters included. settings is copied after this
  // reset, so it must not refer to s.settings.
  s = SoupSession{};
  s.settings = settings;
  s.now = now;
  s.active = true;
  uint8_t packet[soup::kLoginRequestBytes];
  // Settings that do not fit leave close_reason at None, which tells this failure from a failed
  // send.
  if (!write_login_request(settings, requested_sequence, packet)) {
    s.active = false;
    return false;
  }
  if (!send(packet, sizeof packet)) {
    s.state = SoupState::Down;
    s.close_reason = SoupCloseReason::SendFailed;
    s.active = false;
    return false;
  }
  s.state = SoupState::LoginSent;
  s.close_reason = SoupCloseReason::None;
  s.end_of_session = false;
  s.login_sent_at = s.last_received = s.last_sent = now;
  return true;
}

void soup_close(SoupSession& s, SoupCloseReason reason) noexcept {
  s.state = SoupState::Down;
  s.close_reason = reason;
  s.active = false;
}

bool soup_logout(SoupSession& s, SoupSend send) noexcept {
  const bool sent = send(soup::kLogoutRequestPacket, sizeof soup::kLogoutRequestPacket);
  if (sent) s.last_sent = s.now;
  soup_close(s, SoupCloseReason::LoggedOut);
  return sent;
}

std::size_t soup_receive(SoupSession& s, const uint8_t* bytes, std::size_t n,
                         SoupVisitor& visitor) noexcept {
  std::size_t pos = 0;
  while (s.active && n - pos >= soup::kLengthBytes) {
    const std::size_t len = (static_cast<std::size_t>(bytes[pos]) << 8) | bytes[pos + 1];
    // The length must cover at least the type byte; with 0, plen = len - 1 would wrap to a huge
    // value.
    if (len == 0) {
      pos += soup::kLengthBytes;
      protocol_error(s);
      break;
    }
    // A partial packet stays unconsumed and must be offered again from its first byte. The bytes
    // 00 01 'H' are a whole packet: len 1, plen 0, 3 bytes consumed.
    if (n - pos < len + soup::kLengthBytes) return pos;
    const char type = static_cast<char>(bytes[pos + soup::kLengthBytes]);
    const uint8_t* payload = bytes + pos + soup::kHeaderBytes;
    const std::size_t plen = len - 1;

    const bool sequenced = type == soup::kSequencedData && s.logged_in();
    if (sequenced) {
      // Offered before anything is counted, so a refusal leaves no trace.
      if (!visitor.on_sequenced(s.next_sequence, payload, plen)) return pos;
      ++s.counters.sequenced;
      s.last_sequence = s.next_sequence;
      ++s.next_sequence;
    }
    // Only a flag, because no time is passed in here; the next soup_tick turns it into
    // last_received.
    s.data_received = true;
    ++s.counters.packets;
    pos += len + soup::kLengthBytes;

    switch (type) {
      case soup::kLoginAccepted: {
        SoupLoginAccepted accepted;
        // Valid only as the answer to a pending request, so a second one closes the session. The
        // server's number becomes next_sequence, and later Sequenced Data packets are numbered by
        // counting up from it.
        if (s.state == SoupState::LoginSent && parse_login_accepted(payload, plen, accepted)) {
          s.session = accepted.session;
          s.next_sequence = accepted.sequence;
          ++s.counters.logins;
          s.last_received = s.now;
          s.state = SoupState::LoggedIn;
        } else {
          protocol_error(s);
        }
        break;
      }
      case soup::kLoginRejected:
        // A payload that is not exactly one byte is recorded as '?'.
        s.reject_reason = plen == 1 ? static_cast<char>(payload[0]) : '?';
        soup_close(s, SoupCloseReason::LoginRejected);
        break;
      case soup::kServerHeartbeat:
        ++s.counters.server_heartbeats;
        break;
      case soup::kDebug:
        ++s.counters.debug;
        break;
      case soup::kSequencedData:
        // Taken above when logged in.
        if (!sequenced) protocol_error(s);
        break;
      case soup::kUnsequencedData:
        if (s.logged_in()) {
          ++s.counters.unsequenced;
        } else {
          protocol_error(s);
        }
        break;
      case soup::kEndOfSession:
        s.end_of_session = true;
        soup_close(s, SoupCloseReason::EndOfSession);
        break;
      default:
        protocol_error(s);
        break;
    }
    visitor.on_packet(type, payload, plen);
  }
  // Inactive: whatever is left is dropped.
  return s.active ? pos : n;
}

SoupTickResult soup_tick(SoupSession& s, int64_t now, SoupSend send) noexcept {
  if (!s.active) return SoupTickResult::Idle;
  s.now = now;
  // Must come before the timeout checks: a packet that arrived since the last tick counts as heard
  // now, so a late tick does not report a live peer as silent.
  if (s.data_received) {
    s.last_received = now;
    s.data_received = false;
  }
  // Measured from login_sent_at, so heartbeats or debug packets from the server do not extend the
  // wait.
  if (s.state == SoupState::LoginSent && now - s.login_sent_at >= s.settings.login_timeout_ns) {
    ++s.counters.timeouts;
    soup_close(s, SoupCloseReason::LoginTimedOut);
    return SoupTickResult::Closed;
  }
  if (s.state == SoupState::LoggedIn && now - s.last_received >= s.settings.peer_timeout_ns) {
    ++s.counters.timeouts;
    soup_close(s, SoupCloseReason::PeerSilent);
    return SoupTickResult::Closed;
  }
  // With the default 1 s interval and last_sent at 5.0 s, a tick at 5.9 s stays Idle and one at
  // 6.0 s sends.
  if (now - s.last_sent < s.settings.heartbeat_interval_ns) return SoupTickResult::Idle;
  if (!send(soup::kClientHeartbeatPacket, sizeof soup::kClientHeartbeatPacket)) {
    soup_close(s, SoupCloseReason::SendFailed);
    return SoupTickResult::Closed;
  }
  ++s.counters.client_heartbeats;
  s.last_sent = now;
  return SoupTickResult::HeartbeatSent;
}

}  // namespace quovix::venues::nasdaq
