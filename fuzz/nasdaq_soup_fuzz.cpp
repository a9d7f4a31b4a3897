// SoupBinTCP receive rules: arbitrary bytes (optionally behind a valid Login Accepted), cut
// at an arbitrary point into two reads, go through soup_receive as a link would feed it,
// with a visitor that refuses some Sequenced Data packets. Checked: nothing beyond the input
// is consumed, a refused packet comes back identical with the same number, and the outcome
// (packets taken with their numbers, state, reasons, counters, bytes left) equals a plain
// reference splitter over the whole stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "venues/nasdaq/soup_session.hpp"

namespace {

using namespace quovix::venues::nasdaq;

struct Outcome {
  std::vector<std::pair<uint64_t, std::string>> taken;
  uint8_t state = 1;
  uint8_t reason = 0;
  char reject = ' ';
  uint64_t packets = 0;
  uint64_t protocol_errors = 0;
  uint64_t next_sequence = 1;
  std::size_t left = 0;
};

// Login Accepted payload read another way: trim with string_view, compare digit strings.
bool reference_accepted(std::string_view p, std::string& session, uint64_t& seq) {
  if (p.size() != 30) return false;
  std::string_view name = p.substr(0, 10);
  const auto b = name.find_first_not_of(' ');
  name = b == std::string_view::npos ? std::string_view{} : name.substr(b, name.find_last_not_of(' ') - b + 1);
  std::string_view num = p.substr(10);
  const auto nb = num.find_first_not_of(' ');
  if (nb == std::string_view::npos) {
    session = std::string(name);
    seq = 0;
    return true;
  }
  num = num.substr(nb);
  const auto ne = num.find_first_not_of("0123456789");
  std::string_view digits = num.substr(0, ne);
  if (ne != std::string_view::npos && num.substr(ne).find_first_not_of(' ') != std::string_view::npos) {
    return false;
  }
  if (digits.empty()) return false;
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() > 20 || (digits.size() == 20 && digits > "18446744073709551615")) return false;
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  session = std::string(name);
  seq = v;
  return true;
}

Outcome reference(std::string_view s) {
  Outcome o;
  bool active = true;
  std::size_t pos = 0;
  auto close = [&](uint8_t reason) {
    o.state = 0;
    o.reason = reason;
    active = false;
  };
  auto error = [&] {
    ++o.protocol_errors;
    close(5);
  };
  while (active && s.size() - pos >= 2) {
    const std::size_t len = static_cast<uint8_t>(s[pos]) * 256u + static_cast<uint8_t>(s[pos + 1]);
    if (len == 0) {
      pos += 2;
      error();
      break;
    }
    if (s.size() - pos - 2 < len) break;
    const char type = s[pos + 2];
    const std::string_view payload = s.substr(pos + 3, len - 1);
    pos += 2 + len;
    ++o.packets;
    std::string session;
    uint64_t seq = 0;
    if (type == 'A') {
      if (o.state == 1 && reference_accepted(payload, session, seq)) {
        o.state = 2;
        o.next_sequence = seq;
      } else {
        error();
      }
    } else if (type == 'J') {
      o.reject = payload.size() == 1 ? payload[0] : '?';
      close(1);
    } else if (type == 'S' && o.state == 2) {
      o.taken.emplace_back(o.next_sequence++, std::string(payload));
    } else if (type == 'Z') {
      close(2);
    } else if (type == 'H' || type == '+' || (type == 'U' && o.state == 2)) {
      // counted only
    } else {
      error();
    }
  }
  o.left = active ? s.size() - pos : 0;
  return o;
}

struct Refuser : SoupVisitor {
  uint32_t rng;
  std::vector<std::pair<uint64_t, std::string>> taken;
  bool pending = false;  // the last offer was refused
  uint64_t pending_seq = 0;
  std::string pending_payload;
  bool refused_this_call = false;
  uint64_t packets_seen = 0;

  explicit Refuser(uint32_t seed) : rng(seed | 1) {}

  bool on_sequenced(uint64_t seq, const uint8_t* p, std::size_t n) override {
    const std::string payload(reinterpret_cast<const char*>(p), n);
    if (pending) {
      QUOVIX_FUZZ_CHECK(seq == pending_seq);
      QUOVIX_FUZZ_CHECK(payload == pending_payload);
      pending = false;
    } else {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      if ((rng & 3) == 0) {
        pending = true;
        pending_seq = seq;
        pending_payload = payload;
        refused_this_call = true;
        return false;
      }
    }
    taken.emplace_back(seq, payload);
    return true;
  }
  void on_packet(char, const uint8_t*, std::size_t) override { ++packets_seen; }
};

bool always_sent(void*, const uint8_t*, std::size_t) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quovix::fuzz::Draw draw(data, size);
  const uint8_t flags = draw.byte();
  const uint16_t cut = draw.take<uint16_t>();
  const uint32_t seed = draw.take<uint32_t>();
  std::string stream;
  if (flags & 1) {
    // A valid Login Accepted first, so the bytes after it meet a logged-in session.
    const uint64_t first = (flags >> 1) & 7;
    std::string field = std::to_string(first);
    stream = std::string("\x00\x1f" "A", 3) + "FUZZSESS  " + std::string(20 - field.size(), ' ') + field;
  }
  stream.append(draw.rest());

  SoupSession s;
  SoupSettings settings;
  settings.username.assign("nnbclk");
  settings.password.assign("vortmab");
  QUOVIX_FUZZ_CHECK(send_login_request(s, settings, 1, 0, SoupSend{always_sent, nullptr}));

  Refuser v(seed);
  std::string buffer;
  const std::size_t split = stream.empty() ? 0 : cut % (stream.size() + 1);
  const std::string_view chunks[2] = {std::string_view(stream).substr(0, split),
                                      std::string_view(stream).substr(split)};
  std::size_t consumed_total = 0;
  for (const std::string_view chunk : chunks) {
    buffer.append(chunk);
    // As the venue's poll does after a refusal: offer the held bytes again until taken.
    do {
      v.refused_this_call = false;
      const std::size_t c =
          soup_receive(s, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), v);
      QUOVIX_FUZZ_CHECK(c <= buffer.size());
      if (v.refused_this_call) {
        // The refused packet is the last thing looked at: nothing after it was counted.
        QUOVIX_FUZZ_CHECK(s.active);
        QUOVIX_FUZZ_CHECK(s.next_sequence == v.pending_seq);
      }
      buffer.erase(0, c);
      consumed_total += c;
    } while (v.refused_this_call);
  }
  QUOVIX_FUZZ_CHECK(!v.pending);

  const Outcome want = reference(stream);
  QUOVIX_FUZZ_CHECK(v.taken == want.taken);
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(s.state) == want.state);
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(s.close_reason) == want.reason);
  QUOVIX_FUZZ_CHECK(s.reject_reason == want.reject);
  QUOVIX_FUZZ_CHECK(s.counters.packets == want.packets);
  QUOVIX_FUZZ_CHECK(v.packets_seen == want.packets);
  QUOVIX_FUZZ_CHECK(s.counters.protocol_errors == want.protocol_errors);
  QUOVIX_FUZZ_CHECK(s.counters.sequenced == want.taken.size());
  QUOVIX_FUZZ_CHECK(s.next_sequence == want.next_sequence);
  QUOVIX_FUZZ_CHECK(buffer.size() == want.left);
  QUOVIX_FUZZ_CHECK(consumed_total + buffer.size() == stream.size());
  return 0;
}
