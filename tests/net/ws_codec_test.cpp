#include "quovix/net/ws_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::net {
namespace {

using test::decode_ws_frame;
using test::encode_ws_frame;
using test::WsLengthForm;
using test::WsTestFrame;

std::string view_of(const ByteBuffer& b) { return std::string(b.data + b.read, b.unread()); }
std::string all_of(const ByteBuffer& b) { return std::string(b.data, b.capacity); }

std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// ---- Handshake key and accept value -----------------------------------------------

// The sample of RFC 6455, section 1.3.
TEST(WsAcceptKey, Rfc6455Sample) {
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  std::array<char, kWsAcceptLength> accept{};
  ws_accept_key(std::span<const char, kWsKeyLength>(key, kWsKeyLength), accept);
  EXPECT_EQ(std::string_view(accept.data(), accept.size()), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsAcceptKey, DependsOnEveryKeyCharacter) {
  std::array<char, kWsKeyLength> key;
  std::memcpy(key.data(), "dGhlIHNhbXBsZSBub25jZQ==", kWsKeyLength);
  std::array<char, kWsAcceptLength> base{};
  ws_accept_key(key, base);
  std::set<std::string> seen{std::string(base.data(), base.size())};
  for (std::size_t i = 0; i < 22; ++i) {
    auto changed = key;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    std::array<char, kWsAcceptLength> accept{};
    ws_accept_key(changed, accept);
    EXPECT_EQ(accept[27], '=');
    seen.insert(std::string(accept.data(), accept.size()));
  }
  EXPECT_EQ(seen.size(), 23u);
}

TEST(WsKey, IsBase64OfSixteenFreshBytes) {
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    std::array<char, kWsKeyLength> key{};
    ASSERT_TRUE(make_ws_key(key));
    const std::string text(key.data(), key.size());
    EXPECT_EQ(text.substr(22), "==");
    unsigned char raw[18] = {};
    // The decoder keeps the padding's zero bytes: 24 characters give 18 bytes.
    ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), 24), 18) << text;
    keys.insert(text);
  }
  EXPECT_EQ(keys.size(), 16u);
}

// ---- Upgrade request ----------------------------------------------------------------

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string expected_request(std::string_view target, std::string_view host_line,
                             std::string_view extra) {
  std::string s = "GET ";
  s.append(target).append(" HTTP/1.1\r\nHost: ").append(host_line);
  s.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  s.append(kKey).append("\r\nSec-WebSocket-Version: 13\r\n").append(extra).append("\r\n");
  return s;
}

TEST(WsUpgradeRequest, HostLineAndExactText) {
  struct Case {
    const char* name;
    std::string_view host;
    uint16_t port;
    bool secure;
    std::string_view target;
    std::string_view extra;
    std::string_view host_line;
  };
  const Case cases[] = {
      {"wss default port", "stream.example.com", 443, true, "/ws", "", "stream.example.com"},
      {"ws default port", "stream.example.com", 80, false, "/ws", "", "stream.example.com"},
      {"wss other port", "stream.example.com", 8443, true, "/ws", "", "stream.example.com:8443"},
      {"wss on port 80", "stream.example.com", 80, true, "/ws", "", "stream.example.com:80"},
      {"ws on port 443", "stream.example.com", 443, false, "/ws", "", "stream.example.com:443"},
      {"port 0", "h", 0, true, "/", "", "h"},
      {"ipv6 literal", "::1", 9443, true, "/ws", "", "[::1]:9443"},
      {"ipv6 literal default", "fe80::1", 443, true, "/", "", "[fe80::1]"},
      {"query and extra lines", "h", 9000, false, "/stream?streams=a@depth/b@trade",
       "X-MBX-APIKEY: abc\r\nUser-Agent: q\r\n", "h:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer tx;
    tx.init(1024);
    ASSERT_TRUE(write_upgrade_request(tx, c.host, c.port, c.secure, c.target, kKey, c.extra));
    EXPECT_EQ(view_of(tx), expected_request(c.target, c.host_line, c.extra));
  }
}

TEST(WsUpgradeRequest, EmptyExtraHeadersEndRightAfterVersion) {
  ByteBuffer tx;
  tx.init(512);
  ASSERT_TRUE(write_upgrade_request(tx, "h", 443, true, "/", kKey, ""));
  EXPECT_TRUE(view_of(tx).ends_with("\r\nSec-WebSocket-Version: 13\r\n\r\n"));
}

TEST(WsUpgradeRequest, RefusesTextThatWouldBreakTheHead) {
  struct Case {
    const char* name;
    std::string_view host;
    std::string_view target;
    std::string_view key;
    std::string_view extra;
  };
  const Case cases[] = {
      {"CR in host", "h\r", "/", kKey, ""},
      {"LF in host", "h\nX: 1", "/", kKey, ""},
      {"CRLF in target", "h", "/a\r\nX-Injected: 1", kKey, ""},
      {"LF in target", "h", "/a\n", kKey, ""},
      {"short key", "h", "/", "dGhlIHNhbXBsZSBub25jZQ=", ""},
      {"CR in key", "h", "/", "dGhlIHNhbXBsZSBub25jZQ\r\n", ""},
      {"line without CRLF", "h", "/", kKey, "X-A: 1"},
      {"bare LF line end", "h", "/", kKey, "X-A: 1\n"},
      {"LF inside a value", "h", "/", kKey, "X-A: 1\nX-B: 2\r\n"},
      {"CR inside a value", "h", "/", kKey, "X-A: 1\rX-B: 2\r\n"},
      {"empty line ends the head", "h", "/", kKey, "X-A: 1\r\n\r\nGET / HTTP/1.1\r\n"},
      {"only CRLF", "h", "/", kKey, "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer tx;
    tx.init(512);
    tx.write = 3;  // earlier bytes stay as they are
    std::memcpy(tx.data, "abc", 3);
    const std::string before = all_of(tx);
    EXPECT_FALSE(write_upgrade_request(tx, c.host, 443, true, c.target, c.key, c.extra));
    EXPECT_EQ(tx.read, 0u);
    EXPECT_EQ(tx.write, 3u);
    EXPECT_EQ(all_of(tx), before);
  }
}

TEST(WsUpgradeRequest, FitsExactlyAfterCompactionOrNotAtAll) {
  const std::string req = expected_request("/", "h", "");
  struct Case {
    const char* name;
    uint64_t capacity;
    uint64_t read;
    uint64_t write;
    bool fits;
    bool compacts;
  };
  const Case cases[] = {
      {"exact fit in the tail", req.size() + 4, 2, 4, true, false},
      {"fits only after compaction", req.size() + 4, 3, 6, true, true},
      {"one byte short", req.size() + 3, 1, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer tx;
    tx.init(c.capacity);
    std::memset(tx.data, 'u', c.capacity);
    tx.read = c.read;
    tx.write = c.write;
    const std::string unread = view_of(tx);
    const std::string before = all_of(tx);
    ASSERT_EQ(write_upgrade_request(tx, "h", 443, true, "/", kKey, ""), c.fits);
    if (!c.fits) {
      EXPECT_EQ(all_of(tx), before);
      EXPECT_EQ(tx.read, c.read);
      EXPECT_EQ(tx.write, c.write);
      continue;
    }
    EXPECT_EQ(tx.read, c.compacts ? 0u : c.read);
    EXPECT_EQ(view_of(tx), unread + req);
  }
}

// ---- Upgrade response check ---------------------------------------------------------

constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsUpgradeResponse, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string head;  // status line and header lines, without the blank line
    const char* verdict;  // null: accepted
  };
  const std::string ok_accept = "Sec-WebSocket-Accept: " + std::string(kAccept) + "\r\n";
  const char* kStatus = "upgrade rejected (non-101 status)";
  const char* kUpgrade = "missing Upgrade: websocket";
  const char* kConnection = "missing Connection: Upgrade";
  const char* kMismatch = "Sec-WebSocket-Accept mismatch";
  const char* kExtension = "unsolicited extension (permessage-deflate not supported)";
  const Case cases[] = {
      {"accepted", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept, nullptr},
      {"mixed case names and values",
       "HTTP/1.1 101 X\r\nupgrade: WebSocket\r\nCONNECTION: UPGRADE\r\nsec-websocket-accept: " + std::string(kAccept) + "\r\n",
       nullptr},
      {"token in a list", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + ok_accept, nullptr},
      {"empty pieces and tabs", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: ,\t upgrade\t,,\r\n" + ok_accept, nullptr},
      {"subprotocol not looked at",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: x\r\n" + ok_accept, nullptr},
      {"200 with every header", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept, kStatus},
      {"non-101 beats missing headers", "HTTP/1.1 403 Forbidden\r\n", kStatus},
      {"no Upgrade", "HTTP/1.1 101 X\r\nConnection: Upgrade\r\n" + ok_accept, kUpgrade},
      {"Upgrade with a list", "HTTP/1.1 101 X\r\nUpgrade: websocket, h2c\r\nConnection: Upgrade\r\n" + ok_accept, kUpgrade},
      {"second Upgrade ignored",
       "HTTP/1.1 101 X\r\nUpgrade: h2c\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept, kUpgrade},
      {"no Connection", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n" + ok_accept, kConnection},
      {"empty Connection", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection:\r\n" + ok_accept, kConnection},
      {"Connection without the token", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + ok_accept, kConnection},
      {"token must match whole", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: upgrades\r\n" + ok_accept, kConnection},
      {"second Connection never looked at",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n" + ok_accept, kConnection},
      {"no accept", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", kMismatch},
      {"accept with one letter in another case",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: S" + std::string(kAccept.substr(1)) + "\r\n",
       kMismatch},
      {"accept one byte longer",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(kAccept) + "=\r\n",
       kMismatch},
      {"accept truncated",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(kAccept.substr(0, 27)) + "\r\n",
       kMismatch},
      {"extension announced",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept +
           "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       kExtension},
      {"empty extension header",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept + "sec-websocket-extensions:\r\n",
       kExtension},
      {"accept checked before extensions",
       "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: x\r\n", kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.head + "\r\n";
    HttpResponseHead head;
    ASSERT_EQ(parse_http_head(text.size(), text.data(), head), kHeadComplete);
    const char* verdict = check_upgrade_response(head, kAccept);
    if (c.verdict == nullptr) {
      EXPECT_EQ(verdict, nullptr) << verdict;
    } else {
      ASSERT_NE(verdict, nullptr);
      EXPECT_STREQ(verdict, c.verdict);
    }
  }
}

// ---- Masks --------------------------------------------------------------------------

TEST(WsMask, KeyBytesLeastSignificantFirst) {
  EXPECT_EQ(ws_mask_key(0x44332211u), (WsMaskKey{0x11, 0x22, 0x33, 0x44}));
}

TEST(WsMask, ZeroSeedStillGivesAWorkingGenerator) {
  uint64_t state = 0;
  seed_mask_rng_with(state, 0);
  ASSERT_NE(state, 0u);
  std::set<uint32_t> values;
  for (int i = 0; i < 64; ++i) {
    values.insert(next_ws_mask(state));
    ASSERT_NE(state, 0u);
  }
  EXPECT_EQ(values.size(), 64u);
}

TEST(WsMask, SameSeedSameSequenceOtherSeedOther) {
  uint64_t a = 0, b = 0, c = 0;
  seed_mask_rng_with(a, 12345);
  seed_mask_rng_with(b, 12345);
  seed_mask_rng_with(c, 12346);
  int differ = 0;
  for (int i = 0; i < 32; ++i) {
    const uint32_t va = next_ws_mask(a);
    EXPECT_EQ(va, next_ws_mask(b));
    differ += va != next_ws_mask(c);
  }
  EXPECT_GT(differ, 30);
}

TEST(WsMask, FollowsXorshift64Star) {
  // Reference: Vigna's xorshift64* with shifts 12, 25, 27 and its multiplier, high half.
  uint64_t ref = 0x0123456789ABCDEFull;
  uint64_t state = 0;
  seed_mask_rng_with(state, ref);
  for (int i = 0; i < 100; ++i) {
    ref ^= ref >> 12;
    ref ^= ref << 25;
    ref ^= ref >> 27;
    const unsigned __int128 product = static_cast<unsigned __int128>(ref) * 2685821657736338717ull;
    const auto expected = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32);
    ASSERT_EQ(next_ws_mask(state), expected) << i;
  }
}

TEST(WsMask, RandomSeedsAreSetAndDiffer) {
  uint64_t a = 0, b = 0;
  EXPECT_TRUE(seed_mask_rng(a));
  EXPECT_TRUE(seed_mask_rng(b));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

TEST(WsMask, EveryBitOfTheMaskVaries) {
  uint64_t state = 0;
  seed_mask_rng_with(state, 42);
  int ones[32] = {};
  constexpr int kDraws = 4096;
  for (int i = 0; i < kDraws; ++i) {
    const uint32_t v = next_ws_mask(state);
    for (int bit = 0; bit < 32; ++bit) ones[bit] += (v >> bit) & 1;
  }
  for (int bit = 0; bit < 32; ++bit) {
    EXPECT_GT(ones[bit], kDraws * 4 / 10) << bit;
    EXPECT_LT(ones[bit], kDraws * 6 / 10) << bit;
  }
}

TEST(WsMask, ApplyMatchesBytewiseXorAtEveryLengthAndOffset) {
  const WsMaskKey mask{0x37, 0xFA, 0x21, 0x3D};
  for (uint64_t len = 0; len <= 70; ++len) {
    for (uint64_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(testing::Message() << "len " << len << " offset " << offset);
      // A sentinel byte on each side catches a write outside the range.
      std::string buf = "#" + pattern(len) + "#";
      const std::string plain = buf;
      apply_ws_mask(buf.data() + 1, len, mask, offset);
      for (uint64_t i = 0; i < len; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(buf[1 + i]),
                  static_cast<uint8_t>(plain[1 + i]) ^ mask[(offset + i) % 4]);
      }
      EXPECT_EQ(buf.front(), '#');
      EXPECT_EQ(buf.back(), '#');
      apply_ws_mask(buf.data() + 1, len, mask, offset);
      EXPECT_EQ(buf, plain);
    }
  }
}

TEST(WsMask, PiecewiseUnmaskEqualsWhole) {
  const WsMaskKey mask{1, 2, 3, 4};
  const std::string plain = pattern(301);
  std::string whole = plain;
  apply_ws_mask(whole.data(), whole.size(), mask);
  std::string pieces = plain;
  const uint64_t cuts[] = {0, 3, 17, 18, 64, 200, 301};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    apply_ws_mask(pieces.data() + cuts[i], cuts[i + 1] - cuts[i], mask, cuts[i]);
  }
  EXPECT_EQ(pieces, whole);
}

// ---- Client frames ------------------------------------------------------------------

TEST(WsFrameWriter, HeaderSizesAndLengthForms) {
  struct Case {
    uint8_t opcode;
    uint64_t len;
    std::size_t header;
    uint8_t length_field;
  };
  const Case cases[] = {
      {kWsPing, 0, 6, 0},         {kWsText, 1, 6, 1},          {kWsText, 125, 6, 125},
      {kWsBinary, 126, 8, 126},   {kWsText, 300, 8, 126},      {kWsText, 65535, 8, 126},
      {kWsBinary, 65536, 14, 127}, {kWsText, 70001, 14, 127},  {kWsClose, 16, 6, 16},
      {kWsPong, 125, 6, 125},
  };
  uint64_t state = 0;
  seed_mask_rng_with(state, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode) << " len " << c.len);
    const std::string payload = pattern(c.len);
    const WsMaskKey mask = ws_mask_key(next_ws_mask(state));
    ByteBuffer tx;
    tx.init(c.len + 64);
    ASSERT_TRUE(write_ws_frame(tx, c.opcode, c.len ? payload.data() : nullptr, c.len, mask));
    EXPECT_EQ(ws_client_header_size(c.len), c.header);
    ASSERT_EQ(tx.unread(), c.header + c.len);
    const auto d = decode_ws_frame(view_of(tx));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.fin);
    EXPECT_EQ(d.rsv, 0);
    EXPECT_EQ(d.opcode, c.opcode);
    EXPECT_TRUE(d.masked);
    EXPECT_EQ(d.length_field, c.length_field);
    EXPECT_EQ(d.length, c.len);
    EXPECT_EQ(d.header_size, c.header);
    EXPECT_EQ(d.mask, mask);
    EXPECT_EQ(d.payload, payload);
  }
}

// The payload is masked as it is copied in: every length (each tail of the 16- and 8-byte
// steps) and a few positions in the buffer give the bytewise XOR, and nothing past the frame.
TEST(WsFrameWriter, MasksEveryLengthAsBytewiseXor) {
  const WsMaskKey mask{0x37, 0xFA, 0x21, 0x3D};
  for (uint64_t len = 0; len <= 70; ++len) {
    for (uint64_t at = 0; at < 3; ++at) {
      SCOPED_TRACE(testing::Message() << "len " << len << " at " << at);
      const std::string payload = pattern(len);
      ByteBuffer tx;
      tx.init(len + 32);
      std::memset(tx.data, '#', tx.capacity);
      tx.read = tx.write = at;
      ASSERT_TRUE(write_ws_frame(tx, kWsText, payload.data(), len, mask));
      const uint64_t h = ws_client_header_size(len);
      ASSERT_EQ(tx.write, at + h + len);
      for (uint64_t i = 0; i < len; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(tx.data[at + h + i]),
                  static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
      }
      for (uint64_t i = tx.write; i < tx.capacity; ++i) ASSERT_EQ(tx.data[i], '#');
    }
  }
}

TEST(WsFrameWriter, EmptyPingIsSixBytes) {
  ByteBuffer tx;
  tx.init(16);
  ASSERT_TRUE(write_ws_frame(tx, kWsPing, nullptr, 0, WsMaskKey{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(view_of(tx), bytes_of({0x89, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(WsFrameWriter, AppendsBehindUnreadBytesAndCompactsOnlyWhenNeeded) {
  const WsMaskKey mask{9, 8, 7, 6};
  const std::string payload = pattern(40);
  const uint64_t frame = 6 + payload.size();
  struct Case {
    const char* name;
    uint64_t capacity;
    uint64_t read;
    uint64_t write;
    bool fits;
    bool compacts;
  };
  const Case cases[] = {
      {"room in the tail", frame + 20, 5, 10, true, false},
      {"exact fit in the tail", frame + 10, 5, 10, true, false},
      {"fits only after compaction", frame + 6, 5, 10, true, true},
      {"fits after compaction of an empty buffer", frame, 7, 7, true, true},
      {"does not fit at all", frame + 4, 5, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer tx;
    tx.init(c.capacity);
    for (uint64_t i = 0; i < c.capacity; ++i) tx.data[i] = static_cast<char>('0' + i % 10);
    tx.read = c.read;
    tx.write = c.write;
    const std::string unread = view_of(tx);
    const std::string before = all_of(tx);
    ASSERT_EQ(write_ws_frame(tx, kWsText, payload.data(), payload.size(), mask), c.fits);
    if (!c.fits) {
      EXPECT_EQ(tx.read, c.read);
      EXPECT_EQ(tx.write, c.write);
      EXPECT_EQ(all_of(tx), before);
      continue;
    }
    EXPECT_EQ(tx.read, c.compacts ? 0u : c.read);
    ASSERT_EQ(tx.unread(), unread.size() + frame);
    const std::string now = view_of(tx);
    EXPECT_EQ(now.substr(0, unread.size()), unread);
    const auto d = decode_ws_frame(now.substr(unread.size()));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.payload, payload);
  }
}

TEST(WsFrameWriter, RefusesAPayloadLargerThanTheBuffer) {
  ByteBuffer tx;
  tx.init(64);
  const std::string payload = pattern(200);
  EXPECT_FALSE(write_ws_frame(tx, kWsBinary, payload.data(), std::numeric_limits<uint64_t>::max(), {}));
  EXPECT_FALSE(write_ws_frame(tx, kWsBinary, payload.data(), payload.size(), {}));
  EXPECT_EQ(tx.write, 0u);
}

// ---- Received frame headers ---------------------------------------------------------

WsTestFrame frame(uint8_t opcode, std::size_t len) {
  WsTestFrame f;
  f.opcode = opcode;
  f.payload = pattern(len);
  return f;
}

TEST(WsFrameHeaderParse, Table) {
  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    WsTestFrame f;
    bool expect_masked = false;
    uint64_t max_data = kNoLimit;
    uint16_t error = 0;  // 0: complete
    uint8_t header_size = 0;
  };
  auto with = [](WsTestFrame f, auto change) {
    change(f);
    return f;
  };
  const WsMaskKey mask{1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"7-bit text", frame(kWsText, 5), false, kNoLimit, 0, 2},
      {"7-bit 125", frame(kWsBinary, 125), false, kNoLimit, 0, 2},
      {"16-bit 126", frame(kWsText, 126), false, kNoLimit, 0, 4},
      {"16-bit 65535", frame(kWsText, 65535), false, kNoLimit, 0, 4},
      {"64-bit 65536", frame(kWsBinary, 65536), false, kNoLimit, 0, 10},
      {"16-bit form for 100 bytes", with(frame(kWsText, 100), [](auto& f) { f.form = WsLengthForm::Bits16; }),
       false, kNoLimit, 1002, 0},
      {"16-bit form for 125 bytes", with(frame(kWsText, 125), [](auto& f) { f.form = WsLengthForm::Bits16; }),
       false, kNoLimit, 1002, 0},
      {"64-bit form for 1000 bytes", with(frame(kWsText, 1000), [](auto& f) { f.form = WsLengthForm::Bits64; }),
       false, kNoLimit, 1002, 0},
      {"64-bit form for 65535 bytes", with(frame(kWsText, 65535), [](auto& f) { f.form = WsLengthForm::Bits64; }),
       false, kNoLimit, 1002, 0},
      {"64-bit length 2^63", with(frame(kWsBinary, 0), [](auto& f) { f.announced_length = uint64_t{1} << 63; }),
       false, kNoLimit, 1002, 0},
      {"64-bit length 2^63 - 1", with(frame(kWsBinary, 0), [](auto& f) { f.announced_length = (uint64_t{1} << 63) - 1; }),
       false, kNoLimit, 0, 10},
      {"masked frame from the server", with(frame(kWsText, 5), [&](auto& f) { f.mask = mask; }), false, kNoLimit,
       1002, 0},
      {"masked frame where expected", with(frame(kWsText, 5), [&](auto& f) { f.mask = mask; }), true, kNoLimit, 0,
       6},
      {"masked 64-bit frame", with(frame(kWsText, 70000), [&](auto& f) { f.mask = mask; }), true, kNoLimit, 0, 14},
      {"unmasked where masks are expected", frame(kWsText, 5), true, kNoLimit, 1002, 0},
      {"RSV1", with(frame(kWsText, 5), [](auto& f) { f.rsv = 4; }), false, kNoLimit, 1002, 0},
      {"RSV2", with(frame(kWsText, 5), [](auto& f) { f.rsv = 2; }), false, kNoLimit, 1002, 0},
      {"RSV3 on a ping", with(frame(kWsPing, 0), [](auto& f) { f.rsv = 1; }), false, kNoLimit, 1002, 0},
      {"opcode 3", frame(3, 1), false, kNoLimit, 1002, 0},
      {"opcode 7", frame(7, 1), false, kNoLimit, 1002, 0},
      {"opcode 11", frame(11, 1), false, kNoLimit, 1002, 0},
      {"opcode 15", frame(15, 1), false, kNoLimit, 1002, 0},
      {"ping 125", frame(kWsPing, 125), false, kNoLimit, 0, 2},
      {"ping 126", frame(kWsPing, 126), false, kNoLimit, 1002, 0},
      {"pong 200", frame(kWsPong, 200), false, kNoLimit, 1002, 0},
      {"close 126", frame(kWsClose, 126), false, kNoLimit, 1002, 0},
      {"ping without FIN", with(frame(kWsPing, 3), [](auto& f) { f.fin = false; }), false, kNoLimit, 1002, 0},
      {"close without FIN", with(frame(kWsClose, 2), [](auto& f) { f.fin = false; }), false, kNoLimit, 1002, 0},
      {"control frames ignore the data limit", frame(kWsPing, 100), false, 10, 0, 2},
      {"first fragment", with(frame(kWsText, 5), [](auto& f) { f.fin = false; }), false, kNoLimit, 0, 2},
      {"continuation", frame(kWsContinuation, 9), false, kNoLimit, 0, 2},
      {"data at the limit", frame(kWsText, 300), false, 300, 0, 4},
      {"data one above the limit", frame(kWsText, 301), false, 300, 1009, 0},
      {"continuation above the limit", frame(kWsContinuation, 11), false, 10, 1009, 0},
      {"RSV beats oversize", with(frame(kWsText, 301), [](auto& f) { f.rsv = 4; }), false, 300, 1002, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_ws_frame(c.f);
    const WsFrameHeader h = parse_ws_frame_header(bytes.data(), bytes.size(), c.expect_masked, c.max_data);
    if (c.error != 0) {
      EXPECT_EQ(h.status, WsFrameHeader::Error);
      EXPECT_EQ(h.error_code, c.error);
      continue;
    }
    ASSERT_EQ(h.status, WsFrameHeader::Complete) << h.error_code;
    const auto d = decode_ws_frame(bytes);
    EXPECT_EQ(h.header_size, c.header_size);
    EXPECT_EQ(h.payload_len, c.f.announced_length.value_or(c.f.payload.size()));
    EXPECT_EQ(h.opcode, c.f.opcode);
    EXPECT_EQ(h.fin, c.f.fin);
    EXPECT_EQ(h.masked, c.f.mask.has_value());
    if (c.f.mask) {
      EXPECT_EQ(h.mask, *c.f.mask);
    }
    if (!c.f.announced_length) {
      EXPECT_EQ(h.frame_size(), bytes.size());
      EXPECT_EQ(h.header_size, d.header_size);
    }
    // Every cut inside the header waits for more bytes.
    for (std::size_t cut = 0; cut < h.header_size; ++cut) {
      const WsFrameHeader part = parse_ws_frame_header(bytes.data(), cut, c.expect_masked, c.max_data);
      EXPECT_EQ(part.status, WsFrameHeader::NeedMore) << "cut " << cut;
    }
  }
}

TEST(WsFrameHeaderParse, ReservedOpcodeSeenWithTwoBytes) {
  const std::string bytes = bytes_of({0x83, 0x7E});  // a 16-bit length would follow
  EXPECT_EQ(parse_ws_frame_header(bytes.data(), 1, false, 1000).status, WsFrameHeader::NeedMore);
  const WsFrameHeader h = parse_ws_frame_header(bytes.data(), 2, false, 1000);
  EXPECT_EQ(h.status, WsFrameHeader::Error);
  EXPECT_EQ(h.error_code, 1002);
}

// ---- Close payloads -----------------------------------------------------------------

TEST(WsClosePayload, ClientCloseIsSixteenBytes) {
  std::array<char, kWsMaxControlPayload> out{};
  const std::size_t n = make_close_payload(out, kWsCloseNormal, kWsClientCloseReason);
  ASSERT_EQ(n, 16u);
  EXPECT_EQ(std::string(out.data(), n), bytes_of({0x03, 0xE8}) + "client closing");
  EXPECT_EQ(check_close_payload(out.data(), n).code, 1000);
}

TEST(WsClosePayload, LongReasonIsCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string reason;
    std::size_t expected_len;
  };
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"ascii exactly 123", std::string(123, 'r'), 125},
      {"ascii 200", std::string(200, 'r'), 125},
      {"two-byte character across the cut", std::string(122, 'r') + e_acute + "tail", 124},
      {"two-byte character ending at the cut", std::string(121, 'r') + e_acute + "tail", 125},
      {"four-byte character across the cut", std::string(121, 'r') + "\xF0\x9F\x98\x80", 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, kWsMaxControlPayload> out{};
    const std::size_t n = make_close_payload(out, 4000, c.reason);
    EXPECT_EQ(n, c.expected_len);
    EXPECT_EQ(std::string(out.data() + 2, n - 2), c.reason.substr(0, n - 2));
    EXPECT_EQ(check_close_payload(out.data(), n).code, 1000);
  }
}

TEST(WsCloseCheck, CodesAndReasons) {
  struct Case {
    std::string payload;
    uint16_t code;
    std::string_view reason;
  };
  const std::string_view ok = "";
  const std::string_view bad_code = "invalid close code";
  const Case cases[] = {
      {"", 1000, ok},
      {"\x03", 1002, "1-byte close payload"},
      {test::ws_close_payload(1000), 1000, ok},
      {test::ws_close_payload(1001, "going away"), 1000, ok},
      {test::ws_close_payload(1003), 1000, ok},
      {test::ws_close_payload(1007), 1000, ok},
      {test::ws_close_payload(1014), 1000, ok},
      {test::ws_close_payload(3000), 1000, ok},
      {test::ws_close_payload(4999), 1000, ok},
      {test::ws_close_payload(0), 1002, bad_code},
      {test::ws_close_payload(999), 1002, bad_code},
      {test::ws_close_payload(1004), 1002, bad_code},
      {test::ws_close_payload(1005), 1002, bad_code},
      {test::ws_close_payload(1006), 1002, bad_code},
      {test::ws_close_payload(1015), 1002, bad_code},
      {test::ws_close_payload(1016), 1002, bad_code},
      {test::ws_close_payload(2999), 1002, bad_code},
      {test::ws_close_payload(5000), 1002, bad_code},
      {test::ws_close_payload(65535), 1002, bad_code},
      {test::ws_close_payload(1000, "caf\xC3\xA9"), 1000, ok},
      {test::ws_close_payload(1000, "\xC3\x28"), 1007, "close reason is not UTF-8"},
      {test::ws_close_payload(3001, "\xED\xA0\x80"), 1007, "close reason is not UTF-8"},
      {test::ws_close_payload(1004, "\xC3\x28"), 1002, bad_code},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload of " << c.payload.size() << " bytes, code "
                                    << (c.payload.size() >= 2 ? (uint8_t(c.payload[0]) << 8 | uint8_t(c.payload[1])) : -1));
    const CloseCheck v = check_close_payload(c.payload.data(), c.payload.size());
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reason, c.reason);
  }
}

// ---- UTF-8 --------------------------------------------------------------------------

TEST(WsUtf8, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "{\"e\":\"trade\"}", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"lone continuation", "\x80", false},
      {"byte F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.text.data(), c.text.size()), c.valid);
    // The same bytes at every position of a long text, past the vector paths' blocks.
    for (std::size_t at : {0, 1, 63, 64, 200, 499}) {
      std::string long_text(500, 'x');
      long_text.replace(at, 0, c.text);
      EXPECT_EQ(valid_utf8(long_text.data(), long_text.size()), c.valid) << "at " << at;
    }
  }
}

// One non-ASCII sequence at every position of ASCII texts of every length up to 300 and a
// few longer ones: the ASCII pass must hand each to the full check, whichever load or tail
// covers it, without cutting a sequence, and must take 0x7F (the top ASCII byte) as ASCII.
TEST(WsUtf8, OneSequenceAtEveryPositionOfEveryLength) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"DEL", "\x7F", true},
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"byte FF", "\xFF", false},
      {"truncated three-byte", "\xE2\x82", false},
  };
  std::vector<std::size_t> lengths;
  for (std::size_t len = 1; len <= 300; ++len) lengths.push_back(len);
  for (std::size_t len : {383, 384, 385, 1031}) lengths.push_back(len);
  for (std::size_t len : lengths) {
    const std::string ascii(len, 'a');
    ASSERT_TRUE(valid_utf8(ascii.data(), ascii.size())) << "ascii of " << len;
    for (const Case& c : cases) {
      if (c.bytes.size() > len) continue;
      for (std::size_t at = 0; at + c.bytes.size() <= len; ++at) {
        std::string text = ascii;
        text.replace(at, c.bytes.size(), c.bytes);
        ASSERT_EQ(valid_utf8(text.data(), text.size()), c.valid)
            << c.name << " at " << at << " of " << len;
      }
    }
  }
}

// Texts against an unreadable page on either side: no load may reach past the text.
TEST(WsUtf8, ReadsNothingOutsideTheText) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* const inner = static_cast<char*>(map) + page;
  ASSERT_EQ(::mprotect(map, page, PROT_NONE), 0);
  ASSERT_EQ(::mprotect(inner + page, page, PROT_NONE), 0);
  std::memset(inner, 'q', page);
  for (std::size_t len = 1; len <= 300; ++len) {
    EXPECT_TRUE(valid_utf8(inner, len)) << "at the start, " << len;
    EXPECT_TRUE(valid_utf8(inner + page - len, len)) << "at the end, " << len;
  }
  inner[page - 1] = '\x80';
  EXPECT_FALSE(valid_utf8(inner + page - 100, 100));
  ::munmap(map, 3 * page);
}

TEST(WsUtf8, TruncatedAtTheEndOfALongText) {
  std::string text(300, 'y');
  text += "\xF0\x9F\x98";
  EXPECT_FALSE(valid_utf8(text.data(), text.size()));
  text += "\x80";
  EXPECT_TRUE(valid_utf8(text.data(), text.size()));
}

}  // namespace
}  // namespace quovix::net
