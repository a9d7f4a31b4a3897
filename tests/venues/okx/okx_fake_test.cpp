// The loopback OKX exchange checked with the test's own clients: a blocking WebSocket client
// (plain or TLS) and BlockingHttp, never the adapter. A book kept from the snapshot and the
// updates must give the published checksum (recomputed here with a CRC-32 of the test's own,
// checked against OKX's documented examples) and match the bbo-tbt top, each update's
// prevSeqId must be the seqId before it, a resubscription must give a fresh snapshot, the
// operation replies and refusals must have the documented codes, the signed account config
// must check key, passphrase, time and signature, and each fault must land on one message.
// The trading side: orders rest until the test fills them, each fill shows in the fills and
// bills pages, the position, the balance and the private pushes; paging cursors, funding
// bills, cancel-all-after on the fake's clock, the trade ops and the private link faults.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/okx_fake.hpp"
#include "support/tls_test_util.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::e8;
using quovix::test::OkxFake;
using quovix::test::OkxFakeOptions;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::BlockingHttp;
using quovix::venues::BlockingHttpOptions;
using quovix::venues::HttpReply;

// CRC-32 as zlib computes it, bit by bit (no table, unlike the fake).
uint32_t bitwise_crc32(const std::string& s) {
  // Starting from all ones and complementing at the end are both part of CRC-32; leave either out
  // and no published checksum matches. An empty string keeps the register at 0xFFFFFFFF, so the
  // function returns 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : s) {
    // The cast matters where char is signed: a byte above 0x7F would otherwise widen with its
    // upper 24 bits set and spoil the register.
    crc ^= static_cast<uint8_t>(ch);
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero when it is clear, so
    // the polynomial is XORed in just for the set bits, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Price and size stay as the text that was sent, because the checksum runs over those exact
// characters: "7" and "7.0" are the same size but hash differently. For the same reason the
// comparison is of text, not of value.
struct Level {
  std::string px, sz;
  bool operator==(const Level&) const = default;
};

// OKX's rule: the best 25 bids and asks interleaved bid:size:ask:size, the longer side's
// levels following alone, CRC-32 as a signed 32-bit number.
int32_t documented_checksum(const std::vector<Level>& bids, const std::vector<Level>& asks) {
  std::string s;
  // The index counts depth, not levels added, so each pass takes at most one bid and one ask. A
  // side that has run out is skipped while the other goes on: one bid and three asks give
  // "3366.1:7:3366.8:9:3368:8:3372:8".
  for (std::size_t i = 0; i < 25; ++i) {
    for (const std::vector<Level>* side : {&bids, &asks}) {
      if (i >= side->size()) continue;
      // The separator is put in front of a level and left out while the string is empty, so the
      // text neither begins nor ends with a colon, whichever side supplies the first level.
      s += (s.empty() ? "" : ":") + (*side)[i].px + ":" + (*side)[i].sz;
    }
  }
  // A CRC with its top bit set comes out negative: 2413953002 becomes -1881014294, the form the
  // checksum field is compared in.
  return static_cast<int32_t>(bitwise_crc32(s));
}

// base64 of HMAC-SHA256, the test's own.
std::string sign_of(const std::string& secret, const std::string& text) {
  // The buffer has room for the largest digest OpenSSL knows; HMAC reports the length really
  // written through len, which is 32 for SHA-256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating zero. For 32 bytes that is 4 * 11 + 1 = 45.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  // The return value does not count the terminator, so the resize cuts the string from 45 to the
  // 44 characters that belong in a header or a login.
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len))));
  return out;
}

// Gives the UTC text that signed REST requests carry as their timestamp; the stream login uses
// Unix seconds instead. It expects a moment at or after 1970, since a negative count would give a
// negative remainder for the milliseconds.
std::string iso_of(int64_t ms) {
  // Whole seconds go to the calendar fields and the remainder is printed on its own: 1607418537715
  // splits into 1607418537 and 715, which prints as 2020-12-08T09:08:57.715Z.
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  gmtime_r(&s, &t);
  char buf[96];
  // The zero-padded widths keep the length fixed: 7 ms must print as .007, because .7 would name
  // another moment and the signature covers this text.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string text(const simdjson::dom::element& e, const char* key) {
  std::string_view v;
  return e[key].get_string().get(v) == simdjson::SUCCESS ? std::string(v) : std::string("<none>");
}

// One stream message, read by the published format.
struct Msg {
  bool pong = false;
  std::string event, id, code, msg, conn_id;
  std::string channel, inst_id, action;  // the arg of an event or a push
  // Zero means the message had no such number. A snapshot has prev -1, so it can be told from a
  // message without the chain.
  int64_t checksum = 0, prev = 0, seq = 0;
  // Both sides keep the order in which the frame listed the levels; LocalBook sorts them by price,
  // and a bbo-tbt push has one level on each side.
  std::vector<Level> bids, asks;
  std::map<std::string, std::string> fields;  // the first data item's text members
};

// Turns a frame into a Msg that owns all its text. Malformed JSON, or a data array without an
// item, makes simdjson throw, which fails the running test; a missing member just leaves its
// default.
Msg parse(const std::string& frame) {
  Msg m;
  // The answer to a ping is the bare word, not JSON, so it has to be caught before the parser sees
  // it.
  if (frame == "pong") {
    m.pong = true;
    return m;
  }
  // Elements are views into memory this local parser owns. Everything kept must therefore be
  // copied into strings and numbers before the function returns.
  simdjson::dom::parser parser;
  const simdjson::dom::element root = parser.parse(frame);
  m.event = text(root, "event");
  m.id = text(root, "id");
  m.code = text(root, "code");
  m.msg = text(root, "msg");
  m.conn_id = text(root, "connId");
  m.action = text(root, "action");
  simdjson::dom::element arg;
  if (root["arg"].get(arg) == simdjson::SUCCESS) {
    m.channel = text(arg, "channel");
    m.inst_id = text(arg, "instId");
  }
  simdjson::dom::array data;
  // Replies, errors and notices have no data array and end here with their event, code and msg
  // filled in.
  if (root["data"].get_array().get(data) != simdjson::SUCCESS) return m;
  // Only the first item is read, so a frame with several items would lose the rest; the trading
  // tests use rows_of, which keeps them all.
  const simdjson::dom::element d = data.at(0);
  // Numbers and nested arrays are left out of the map. The levels and the three book numbers are
  // picked up separately below.
  for (const auto [k, v] : simdjson::dom::object(d)) {
    std::string_view s;
    if (v.get_string().get(s) == simdjson::SUCCESS) m.fields[std::string(k)] = std::string(s);
  }
  for (const auto side : {"bids", "asks"}) {
    simdjson::dom::array levels;
    // Channels without book sides, such as trades or mark-price, pass through here and leave both
    // vectors empty.
    if (d[side].get_array().get(levels) != simdjson::SUCCESS) continue;
    for (const simdjson::dom::element lv : levels) {
      // A level is an array of four, of which the first two, price and size, are kept. The check
      // reports a wrong shape together with the frame but lets the parse go on.
      EXPECT_EQ(simdjson::dom::array(lv).size(), 4u) << frame;
      (side[0] == 'b' ? m.bids : m.asks)
          .push_back(
              {std::string(std::string_view(lv.at(0))), std::string(std::string_view(lv.at(1)))});
    }
  }
  // One variable serves three reads, and each result is copied only on success, so a missing
  // number cannot pick up the value of the one before it.
  int64_t v = 0;
  if (d["checksum"].get_int64().get(v) == simdjson::SUCCESS) m.checksum = v;
  if (d["prevSeqId"].get_int64().get(v) == simdjson::SUCCESS) m.prev = v;
  if (d["seqId"].get_int64().get(v) == simdjson::SUCCESS) m.seq = v;
  return m;
}

// A book kept under the published rules: a snapshot replaces it, size "0" removes a level.
struct LocalBook {
  // The keys are the int64 values e8 gives for the price text, in descending order, so begin() is
  // the best bid. Sorting the text itself would put "9" above "10".
  std::map<int64_t, Level, std::greater<>> bids;
  // Ascending here, so begin() is the best ask and walking either map goes from the best price
  // outwards, as the checksum needs.
  std::map<int64_t, Level> asks;
  // The seqId of the last message applied. The next update's prevSeqId is compared with it.
  int64_t seq = 0;
  // Applies a message without judging it: the chain is not checked here. Because seq is
  // overwritten at the end, a test that cares must compare m.prev with seq before the call.
  void apply(const Msg& m) {
    if (m.action == "snapshot") {
      // Without the clearing, levels that went away while the book was not followed would live on
      // and change the checksum.
      bids.clear();
      asks.clear();
    }
    // Erasing a price the book does not hold does nothing, and a price already held has its whole
    // level replaced, text included. The void casts give both branches of the conditional the same
    // type.
    for (const Level& l : m.bids)
      e8(l.sz) == 0 ? (void)bids.erase(e8(l.px)) : (void)(bids[e8(l.px)] = l);
    for (const Level& l : m.asks)
      e8(l.sz) == 0 ? (void)asks.erase(e8(l.px)) : (void)(asks[e8(l.px)] = l);
    seq = m.seq;
  }
  // Recomputes from the stored text of both sides, best first. The order decides which levels fall
  // within the 25 that count, so a book with right levels in a wrong order would not match.
  int32_t checksum() const {
    std::vector<Level> b, a;
    for (const auto& [p, l] : bids) b.push_back(l);
    for (const auto& [p, l] : asks) a.push_back(l);
    return documented_checksum(b, a);
  }
};

// Builds a stream request with one channel and instId object per pair. The strings are pasted in
// without escaping, so they must not contain quotes or backslashes. An empty list gives "args":[],
// which one refusal case sends on purpose.
std::string op(const std::string& id, const std::string& what,
               const std::vector<std::pair<std::string, std::string>>& args) {
  std::string s = "{\"id\":\"" + id + "\",\"op\":\"" + what + "\",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The comma goes in front of each item but the first. The std::string around the literal makes
    // the chain a string concatenation instead of an addition of two pointers.
    s += (i ? "," : "") + std::string("{\"channel\":\"") + args[i].first + "\",\"instId\":\"" +
         args[i].second + "\"}";
  }
  return s + "]}";
}

// Builds a login whose signature covers the timestamp text followed by the fixed
// "GET/users/self/verify". The timestamp sent must be the same text that was signed; here it is
// Unix seconds. A wrong secret, key or passphrase can be passed to provoke a refusal.
std::string login(const std::string& key, const std::string& passphrase, const std::string& ts,
                  const std::string& secret) {
  return "{\"op\":\"login\",\"args\":[{\"apiKey\":\"" + key + "\",\"passphrase\":\"" + passphrase +
         "\",\"timestamp\":\"" + ts + "\",\"sign\":\"" +
         sign_of(secret, ts + "GET/users/self/verify") + "\"}]}";
}

// A missing frame is recorded as a failure but does not stop the test; the caller gets a Msg with
// empty texts, so its own checks fail as well instead of reading something undefined.
Msg next_msg(WsTestClient& c) {
  const std::optional<std::string> f = c.next();
  EXPECT_TRUE(f) << "no frame";
  return f ? parse(*f) : Msg{};
}

// Every message up to the pong of a ping sent now (each step's pushes come in one write).
std::vector<Msg> until_pong(WsTestClient& c) {
  std::vector<Msg> out;
  // The ping serves as a fence: frames on one connection arrive in order, so whatever was pushed
  // before the ping is read before the pong. This lets a test show that nothing was sent without
  // waiting for a timeout.
  EXPECT_TRUE(c.send_text("ping"));
  for (int i = 0; i < 1000; ++i) {
    Msg m = next_msg(c);
    if (m.pong) return out;
    // A frame that has neither an event nor an arg channel is nothing this helper knows, so it
    // stops there. Event replies are not filtered out; they are returned among the pushes.
    if (m.event == "<none>" && m.channel.empty()) {
      ADD_FAILURE() << "neither a pong nor a push";
      return out;
    }
    out.push_back(std::move(m));
  }
  // Reached after 1000 frames without a pong, which keeps a stream that never answers from looping
  // forever.
  ADD_FAILURE() << "no pong";
  return out;
}

// One running fake with an HTTP client for it, and streams opened on demand. Members are built in
// the order declared and destroyed in reverse, so the client goes before the fake, and the
// directory holding its CA file goes last.
struct Rig {
  explicit Rig(bool tls, const std::function<void(OkxFakeOptions&)>& set = {})
      : fake([&] {
          // The options are put together inside the initialiser because the fake takes them when
          // it is built. The hook runs after tls is set and should leave that field alone: tls_ is
          // taken from the constructor argument and decides how streams connect.
          OkxFakeOptions o;
          o.tls = tls;
          if (set) set(o);
          return o;
        }()),
        tls_(tls) {
    BlockingHttpOptions o;
    // Under TLS the HTTP client needs the fake's own CA to accept its certificate. It is written
    // into dir, which is why dir must exist before this body runs.
    if (tls) o.ca_file = dir.write("ca.pem", OkxFake::ca_pem());
    // The client cannot be an ordinary member built up front, as rest_url() comes from the running
    // fake; the optional postpones it to this point.
    http.emplace(fake.rest_url(), o);
  }
  // Opens a new connection at each call. A refused upgrade does not throw, so a test of a refusal
  // looks at upgraded() and status_line() of the result.
  WsTestClient stream(const std::string& path = "/ws/v5/public") const {
    return WsTestClient(port_of(fake.ws_url()), tls_, path);
  }
  // Sends exactly the header lines it is given, each of which must end with CRLF. Without them the
  // request is unsigned, which is enough for the public endpoints.
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  quovix::test::TempDir dir;
  OkxFake fake;
  bool tls_;
  std::optional<BlockingHttp> http;
};

// The test's checksum first: OKX's two documented examples (even and odd sides), whose
// values python3's zlib.crc32 gives as well.
TEST(OkxFakeChecksum, TheTestsRuleGivesTheDocumentedExamples) {
  // Two levels on each side alternate all the way: "3366.1:7:3366.8:9:3366:6:3368:8".
  EXPECT_EQ(documented_checksum({{"3366.1", "7"}, {"3366", "6"}}, {{"3366.8", "9"}, {"3368", "8"}}),
            -1881014294);
  // With a single bid, only the first pair alternates; the second and third ask then follow one
  // another.
  EXPECT_EQ(documented_checksum({{"3366.1", "7"}}, {{"3366.8", "9"}, {"3368", "8"}, {"3372", "8"}}),
            831078360);
  // Only the best 25 of each side count.
  std::vector<Level> many;
  // Thirty bids from 100 down to 71, of which the copy below keeps 100 to 76. Equal checksums show
  // that the five worst prices have no effect, and that a book with no asks still has a checksum.
  for (int i = 0; i < 30; ++i) many.push_back({std::to_string(100 - i), "1"});
  std::vector<Level> first(many.begin(), many.begin() + 25);
  EXPECT_EQ(documented_checksum(many, {}), documented_checksum(first, {}));
}

// The two switches vary on their own: tls changes the transport and levels the depth, so a failure
// in just one of the cases points to its cause.
struct BookCase {
  const char* name;
  bool tls;
  int levels;  // 30: sides deeper than the checksum's 25
};

// GoogleTest finds this overload through the namespace of BookCase and prints the name instead of
// the raw bytes of the struct in failure messages.
void PrintTo(const BookCase& c, std::ostream* os) { *os << c.name; }

class OkxFakeBooks : public ::testing::TestWithParam<BookCase> {};

// A book kept from the snapshot and the updates has the published checksum after every
// message, each update's prevSeqId is the seqId before it, and bbo-tbt follows the top.
TEST_P(OkxFakeBooks, SnapshotThenUpdatesKeepTheChecksumAndTheSeqIdChain) {
  const int levels = GetParam().levels;
  Rig rig(GetParam().tls, [levels](OkxFakeOptions& o) { o.levels = levels; });
  WsTestClient c = rig.stream();
  // A fatal check, since nothing after it can work on a connection that did not upgrade; the
  // status line says why it was refused.
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  // Two channels in one request are answered in turn: the books reply and its snapshot, then the
  // bbo-tbt reply and its first push. The reads that follow depend on this order.
  ASSERT_TRUE(c.send_text(
      op("b1", "subscribe", {{"books", "BTC-USDT-SWAP"}, {"bbo-tbt", "BTC-USDT-SWAP"}})));
  const Msg reply = next_msg(c);
  EXPECT_EQ(reply.event, "subscribe");
  EXPECT_EQ(reply.id, "b1");
  EXPECT_EQ(reply.channel, "books");
  EXPECT_EQ(reply.inst_id, "BTC-USDT-SWAP");
  EXPECT_NE(reply.conn_id, "<none>");
  const Msg snap = next_msg(c);
  EXPECT_EQ(snap.action, "snapshot");
  EXPECT_EQ(snap.channel, "books");
  // A snapshot has no predecessor, and -1 says so.
  EXPECT_EQ(snap.prev, -1);
  // No step has run since the subscription, so the fake's current seqId is still the one in the
  // snapshot.
  EXPECT_EQ(snap.seq, static_cast<int64_t>(rig.fake.seq_id("BTC-USDT-SWAP")));
  EXPECT_EQ(snap.bids.front().px, "49999.9");  // the symbol's tick decimals
  LocalBook book;
  book.apply(snap);
  EXPECT_EQ(book.checksum(), snap.checksum);
  // Without this check the deep case could pass while its book never reached beyond the checksum's
  // 25 levels.
  if (levels > 25) {
    EXPECT_GT(book.bids.size(), 25u);
  }
  EXPECT_EQ(next_msg(c).event, "subscribe");
  // Kept as a variable because the loop replaces it with each newer bbo-tbt push.
  Msg bbo = next_msg(c);
  EXPECT_EQ(bbo.channel, "bbo-tbt");

  std::size_t updates = 0;
  for (int s = 0; s < 15; ++s) {
    rig.fake.step();
    // The ping goes out after the step, so this collects what that step pushed and nothing of the
    // next one.
    for (const Msg& m : until_pong(c)) {
      if (m.channel == "bbo-tbt") {
        // Only the latest top is kept. After a step that pushes no bbo-tbt, the older one is still
        // compared below, and must still match the book.
        bbo = m;
        continue;
      }
      ASSERT_EQ(m.channel, "books");
      EXPECT_EQ(m.action, "update");
      // Has to come before apply, which moves book.seq on to m.seq; afterwards the comparison
      // would say nothing.
      EXPECT_EQ(m.prev, book.seq) << "step " << s;
      EXPECT_GT(m.seq, m.prev);
      // An update that changes no level on either side should not be sent at all.
      EXPECT_FALSE(m.bids.empty() && m.asks.empty());
      book.apply(m);
      // Checked after the levels are in, since the published value describes the book as the
      // update leaves it.
      EXPECT_EQ(book.checksum(), m.checksum) << "step " << s;
      ++updates;
    }
    // Fatal, because the lines below dereference begin() of both maps, which is undefined for an
    // empty one.
    ASSERT_FALSE(book.bids.empty());
    ASSERT_FALSE(book.asks.empty());
    EXPECT_LT(book.bids.begin()->first, book.asks.begin()->first) << "crossed";
    // These guard the [0] accesses below. A bbo-tbt push is one bid and one ask.
    ASSERT_EQ(bbo.bids.size(), 1u);
    ASSERT_EQ(bbo.asks.size(), 1u);
    // Compared as text, so the two channels must agree on the number of decimals too, not only on
    // the value.
    EXPECT_EQ(bbo.bids[0].px, book.bids.begin()->second.px);
    EXPECT_EQ(bbo.bids[0].sz, book.bids.begin()->second.sz);
    EXPECT_EQ(bbo.asks[0].px, book.asks.begin()->second.px);
    EXPECT_EQ(bbo.asks[0].sz, book.asks.begin()->second.sz);
  }
  // Not each of the 15 steps has to touch this book, so the test asks for at least 12 updates
  // instead of an exact number.
  EXPECT_GE(updates, 12u);
  // With a single books subscriber the fake's own count must equal what arrived; a lost or doubled
  // message would show here even if the checksums matched.
  EXPECT_EQ(rig.fake.updates_sent(), updates);
  EXPECT_EQ(rig.fake.snapshots_sent(), 1u);
  EXPECT_EQ(book.seq, static_cast<int64_t>(rig.fake.seq_id("BTC-USDT-SWAP")));
  // One ping for each of the 15 calls of until_pong.
  EXPECT_EQ(rig.fake.count_ops("ping"), 15u);
  EXPECT_EQ(rig.fake.bad_checksums_sent() + rig.fake.gaps_sent(), 0u);
}

// The last argument names the instances after the case, giving plain, tls and deep instead of
// numbers. GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Books, OkxFakeBooks,
                         ::testing::Values(BookCase{"plain", false, 5}, BookCase{"tls", true, 5},
                                           BookCase{"deep", false, 30}),
                         [](const auto& i) { return std::string(i.param.name); });

// Each fault lands on exactly one update of its symbol, over every subscription of it: a
// wrong checksum (the levels still right, so the next checksums match again), or a prevSeqId
// one past the seqId before it (the chain going on from the faulty update's seqId).
TEST(OkxFake, EachBookFaultLandsOnExactlyOneUpdate) {
  // Both faults are armed by functions of the same signature, so a pointer to member lets one body
  // test either. The two numbers are the totals expected over both clients.
  struct Case {
    const char* name;
    bool (OkxFake::*arm)(const std::string&);
    uint64_t bad_checksums, gaps;
  } cases[] = {
      {"checksum", &OkxFake::bad_checksum, 1, 0},
      {"gap", &OkxFake::seq_gap, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fake for each case starts its counters at zero and leaves no armed fault behind from
    // the case before.
    Rig rig(false);
    WsTestClient a = rig.stream();
    WsTestClient b = rig.stream();
    // Four books in all, one for each pair of client and symbol. A fault belongs to one message on
    // one connection, so the clients must not share a book.
    std::map<std::pair<int, std::string>, LocalBook> books;
    for (WsTestClient* c : {&a, &b}) {
      ASSERT_TRUE(
          c->send_text(op("s", "subscribe", {{"books", "BTC-USDT-SWAP"}, {"books", "ETH-USDT"}})));
      // Each subscribed symbol brings a reply and then its snapshot, so two rounds read all four
      // frames. The book is chosen by the snapshot's own instId.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(next_msg(*c).event, "subscribe");
        const Msg snap = next_msg(*c);
        books[{c == &a ? 0 : 1, snap.inst_id}].apply(snap);
      }
    }
    // A symbol the fake does not list is refused and arms nothing, which the totals at the end
    // confirm.
    EXPECT_FALSE((rig.fake.*k.arm)("XRP-USDT-SWAP"));
    ASSERT_TRUE((rig.fake.*k.arm)("BTC-USDT-SWAP"));
    std::map<std::string, int> bad_checksum, broken_chain;
    for (int s = 0; s < 6; ++s) {
      rig.fake.step();
      for (WsTestClient* c : {&a, &b}) {
        for (const Msg& m : until_pong(*c)) {
          LocalBook& book = books[{c == &a ? 0 : 1, m.inst_id}];
          // Compared before apply, as in the checksum test, because apply overwrites seq.
          if (m.prev != book.seq) {
            ++broken_chain[m.inst_id];
            EXPECT_EQ(m.prev, book.seq + 1);
            EXPECT_GT(m.seq, m.prev);
          }
          // Applied even when the chain is broken: book.seq takes the faulty update's own seqId,
          // so the next update fits again and the gap is counted once.
          book.apply(m);
          // The levels of a faulty update are right, so the local checksum stays good and only the
          // published number disagrees, for that single message.
          if (book.checksum() != m.checksum) ++bad_checksum[m.inst_id];
        }
      }
    }
    // The sum runs over both clients, so 1 means that one of them saw the fault and the other did
    // not. Looking up a symbol that was never counted gives 0.
    EXPECT_EQ(bad_checksum["BTC-USDT-SWAP"], static_cast<int>(k.bad_checksums));
    EXPECT_EQ(broken_chain["BTC-USDT-SWAP"], static_cast<int>(k.gaps));
    // The other symbol is subscribed on the same connections, which shows that the fault is tied
    // to the symbol and not to the link.
    EXPECT_EQ(bad_checksum["ETH-USDT"] + broken_chain["ETH-USDT"], 0);
    EXPECT_EQ(rig.fake.bad_checksums_sent(), k.bad_checksums);
    EXPECT_EQ(rig.fake.gaps_sent(), k.gaps);
  }
}

// Unsubscribing stops a book; subscribing it again starts from a fresh snapshot of the book as
// it is now, and the updates chain on from that snapshot's seqId.
TEST(OkxFake, ResubscribingABookGivesAFreshSnapshot) {
  Rig rig(false);
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("s1", "subscribe", {{"books", "ETH-USDT"}})));
  EXPECT_EQ(next_msg(c).event, "subscribe");
  // Kept for its seqId, which the second snapshot has to exceed.
  const Msg first = next_msg(c);
  ASSERT_TRUE(c.send_text(op("u1", "unsubscribe", {{"books", "ETH-USDT"}})));
  const Msg gone = next_msg(c);
  EXPECT_EQ(gone.event, "unsubscribe");
  EXPECT_EQ(gone.id, "u1");
  EXPECT_EQ(gone.channel, "books");
  EXPECT_EQ(gone.inst_id, "ETH-USDT");
  // With nobody subscribed, step reports 0 and nothing arrives. The book itself still moves on
  // during these four steps, as the larger seqId in the later snapshot shows.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rig.fake.step(), 0u);
    EXPECT_TRUE(until_pong(c).empty());
  }
  ASSERT_TRUE(c.send_text(op("s2", "subscribe", {{"books", "ETH-USDT"}})));
  EXPECT_EQ(next_msg(c).id, "s2");
  const Msg snap = next_msg(c);
  EXPECT_EQ(snap.action, "snapshot");
  EXPECT_EQ(snap.prev, -1);
  // A replay of the first snapshot would carry the old seqId and fail here; the next line also
  // ties it to the fake's present state.
  EXPECT_GT(snap.seq, first.seq);
  EXPECT_EQ(snap.seq, static_cast<int64_t>(rig.fake.seq_id("ETH-USDT")));
  LocalBook book;
  book.apply(snap);
  EXPECT_EQ(book.checksum(), snap.checksum);
  EXPECT_EQ(rig.fake.snapshots_sent(), 2u);
  EXPECT_EQ(rig.fake.count_ops("unsubscribe"), 1u);
  rig.fake.step();
  const Msg d = next_msg(c);
  EXPECT_EQ(d.action, "update");
  // The chain runs from the second snapshot. A client that kept the seqId of its first
  // subscription would see a gap.
  EXPECT_EQ(d.prev, snap.seq);
}

// Operation replies in order on one public connection: the refusals with their codes, the
// tbt books refused until a login succeeds, and the logins themselves.
TEST(OkxFake, OperationRepliesRefusalsAndLogin) {
  Rig rig(false);
  WsTestClient c = rig.stream();
  const std::string key = "okx-test-key", pass = "okx-test-pass", secret = "okx-test-secret";
  // Login timestamps are whole seconds of the fake's clock, not of the machine's, as the two may
  // differ by an offset.
  const int64_t now_s = rig.fake.server_time_ms() / 1000;
  const std::string ts = std::to_string(now_s);
  const std::string unknown_tail =
      " doesn't exist. Please use the correct URL, channel and parameters referring to API "
      "document.";
  struct Case {
    const char* name;
    std::string request;
    std::string event;
    std::string code;
    std::string msg_start;
    std::string channel;  // of a subscribe reply
  } cases[] = {
      {"unknown channel", op("1", "subscribe", {{"books7", "BTC-USDT-SWAP"}}), "error", "60018",
       "Wrong URL or channel:books7,instId:BTC-USDT-SWAP" + unknown_tail, ""},
      {"unknown instrument", op("2", "subscribe", {{"books", "BTC-USDT"}}), "error", "60018",
       "Wrong URL or channel:books,instId:BTC-USDT" + unknown_tail, ""},
      {"funding of a spot pair", op("3", "subscribe", {{"funding-rate", "ETH-USDT"}}), "error",
       "60018", "Wrong URL or channel:funding-rate,instId:ETH-USDT", ""},
      {"index of a name", op("4", "subscribe", {{"index-tickers", "BTC-USDT"}}), "subscribe",
       "<none>", "<none>", "index-tickers"},
      {"tbt before login", op("5", "subscribe", {{"books-l2-tbt", "BTC-USDT-SWAP"}}), "error",
       "60011", "Please log in", ""},
      {"tbt50 before login", op("6", "subscribe", {{"books50-l2-tbt", "BTC-USDT-SWAP"}}), "error",
       "60011", "Please log in", ""},
      {"not json", "subscribe", "error", "60012", "Invalid request: subscribe", ""},
      {"unknown op", op("7", "subscribes", {{"books", "BTC-USDT-SWAP"}}), "error", "60012",
       "Invalid request: ", ""},
      {"no args", op("8", "subscribe", {}), "error", "60012", "Invalid request: ", ""},
      {"login wrong secret", login(key, pass, ts, "other"), "error", "60009", "Login failed.", ""},
      {"login wrong passphrase", login(key, "nope", ts, secret), "error", "60009", "Login failed.",
       ""},
      {"login wrong key", login("someone", pass, ts, secret), "error", "60009", "Login failed.",
       ""},
      {"login a minute old", login(key, pass, std::to_string(now_s - 60), secret), "error", "60009",
       "Login failed.", ""},
      {"login", login(key, pass, ts, secret), "login", "0", "", ""},
      {"tbt after login", op("9", "subscribe", {{"books-l2-tbt", "BTC-USDT-SWAP"}}), "subscribe",
       "<none>", "<none>", "books-l2-tbt"},
  };
  // The rows share one connection and depend on their order: the tbt books are refused while no
  // login has succeeded, four failed logins leave the link open, and the last row passes only
  // because the row before it logged in.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.send_text(k.request));
    const Msg m = next_msg(c);
    EXPECT_EQ(m.event, k.event);
    EXPECT_EQ(m.code, k.code);
    // Only the start is compared, as the rest may echo the request. An empty prefix accepts
    // anything, which is how the successful login is written.
    EXPECT_TRUE(m.msg.starts_with(k.msg_start)) << m.msg;
    // Errors carry an 8-character connId just like the successful replies.
    EXPECT_EQ(m.conn_id.size(), 8u);
    if (!k.channel.empty()) {
      EXPECT_EQ(m.channel, k.channel);
      // Takes the push off the connection, so that the next row reads its own reply and not this
      // frame.
      EXPECT_FALSE(next_msg(c).channel.empty()) << "the first push";
    }
  }
  // The pong being the very next frame shows that no reply or push was left unread.
  ASSERT_TRUE(c.send_text("ping"));
  EXPECT_TRUE(next_msg(c).pong);
  // Three logins with one wrong part, one with an old timestamp and the good one make 5, of which
  // a single one was accepted.
  EXPECT_EQ(rig.fake.count_ops("login"), 5u);
  EXPECT_EQ(rig.fake.logins_accepted(), 1u);
  // Six channel requests before the login, the one with empty args and the one after the login.
  // The frame that is not JSON and the op "subscribes" do not count.
  EXPECT_EQ(rig.fake.count_ops("subscribe"), 8u);
  EXPECT_EQ(rig.fake.count_ops("ping"), 1u);
  const std::vector<quovix::test::OkxStreamConn> conns = rig.fake.stream_connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].logged_in);
  // Only accepted subscriptions are listed, as channel:instId and in the order they were made.
  EXPECT_EQ(conns[0].channels,
            (std::vector<std::string>{"index-tickers:BTC-USDT", "books-l2-tbt:BTC-USDT-SWAP"}));
  EXPECT_EQ(rig.fake.public_channels(), 2u);

  // The private path takes a login and nothing public; other paths do not upgrade.
  WsTestClient priv = rig.stream("/ws/v5/private");
  // The missing login is reported first, even for a channel this path does not offer. Once logged
  // in, the same request gets 60018 instead.
  ASSERT_TRUE(priv.send_text(op("p", "subscribe", {{"books", "BTC-USDT-SWAP"}})));
  EXPECT_EQ(next_msg(priv).code, "60011");
  ASSERT_TRUE(priv.send_text(login(key, pass, ts, secret)));
  EXPECT_EQ(next_msg(priv).event, "login");
  ASSERT_TRUE(priv.send_text(op("p", "subscribe", {{"books", "BTC-USDT-SWAP"}})));
  EXPECT_EQ(next_msg(priv).code, "60018");
  // An unknown path is refused during the HTTP upgrade, so there is no stream on which an error
  // event could arrive.
  const WsTestClient nowhere = rig.stream("/ws/v5/business");
  EXPECT_FALSE(nowhere.upgraded());
  EXPECT_EQ(nowhere.status_line(), "HTTP/1.1 404 Not Found");
}

// The other channels: their first pushes at once, then per step (marks and index), every
// third step (trades) or every tenth (funding and open interest), each with its arg and its
// documented fields.
TEST(OkxFake, TheOtherChannelsPushTheirDocumentedFields) {
  Rig rig(false);
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("o", "subscribe",
                             {{"trades", "BTC-USDT-SWAP"},
                              {"mark-price", "BTC-USDT-SWAP"},
                              {"funding-rate", "BTC-USDT-SWAP"},
                              {"open-interest", "BTC-USDT-SWAP"},
                              {"index-tickers", "BTC-USDT"}})));
  std::map<std::string, int> pushes;
  std::map<std::string, std::map<std::string, std::string>> last;
  // Subscribe replies are checked and left out of the counts. Pushes are counted by channel, and
  // the newest one of each is kept for the field checks at the end.
  const auto take = [&](const Msg& m) {
    if (m.event != "<none>") {
      EXPECT_EQ(m.event, "subscribe");
      return;
    }
    ++pushes[m.channel];
    last[m.channel] = m.fields;
    // The index channel goes by the index name, without -SWAP; the other four carry the contract.
    EXPECT_EQ(m.inst_id, m.channel == "index-tickers" ? "BTC-USDT" : "BTC-USDT-SWAP");
    // Reading with at() means a push without this member throws and fails the test, instead of
    // comparing an empty string.
    EXPECT_EQ(m.fields.at("instId"), m.inst_id);
    EXPECT_GT(std::stoll(m.fields.at("ts")), 0);
  };
  for (const Msg& m : until_pong(c)) take(m);
  // The whole map is compared, so the absence of trades is checked as well: a trade is an event
  // and has no present state to send on subscribing.
  EXPECT_EQ(
      pushes,
      (std::map<std::string, int>{
          {"mark-price", 1}, {"funding-rate", 1}, {"open-interest", 1}, {"index-tickers", 1}}));
  for (int s = 0; s < 10; ++s) {
    rig.fake.step();
    for (const Msg& m : until_pong(c)) take(m);
  }
  // Four pushes three steps apart fit into ten steps only as steps 1, 4, 7 and 10, so the first
  // step already trades.
  EXPECT_EQ(pushes["trades"], 4);
  // The first push on subscribing plus one for each of the ten steps.
  EXPECT_EQ(pushes["mark-price"], 11);
  EXPECT_EQ(pushes["index-tickers"], 11);
  // The first push plus the single one that falls within ten steps.
  EXPECT_EQ(pushes["funding-rate"], 2);
  EXPECT_EQ(pushes["open-interest"], 2);

  const auto& trade = last["trades"];
  EXPECT_TRUE(trade.at("side") == "buy" || trade.at("side") == "sell") << trade.at("side");
  EXPECT_GT(e8(trade.at("px")), 0);
  EXPECT_EQ(trade.at("sz"), "0.01");
  EXPECT_EQ(trade.at("count"), "1");
  EXPECT_FALSE(trade.at("tradeId").empty());
  EXPECT_EQ(last["mark-price"].at("instType"), "SWAP");
  EXPECT_GT(e8(last["mark-price"].at("markPx")), 0);
  const auto& funding = last["funding-rate"];
  EXPECT_EQ(funding.at("method"), "current_period");
  EXPECT_EQ(funding.at("fundingRate"), "0.0001");
  const int64_t at = std::stoll(funding.at("fundingTime"));
  // Funding falls on multiples of 8 hours, 28,800,000 ms, counted from the Unix epoch, that is at
  // 00:00, 08:00 and 16:00 UTC.
  EXPECT_EQ(at % (8 * 3'600'000), 0);
  // Even when the clock stands exactly on a boundary, the time given must be a later one.
  EXPECT_GT(at, rig.fake.server_time_ms());
  EXPECT_EQ(std::stoll(funding.at("nextFundingTime")), at + 8 * 3'600'000);
  const auto& oi = last["open-interest"];
  // Open interest in coins is the number of contracts times the contract's value, so 0.01 BTC each
  // makes it a hundredth.
  EXPECT_EQ(e8(oi.at("oiCcy")), e8(oi.at("oi")) / 100);  // ctVal 0.01
  const auto& index = last["index-tickers"];
  for (const char* f : {"idxPx", "high24h", "low24h", "open24h", "sodUtc0", "sodUtc8"}) {
    EXPECT_GT(e8(index.at(f)), 0) << f;
  }
}

// The parameter is handed straight to drop_streams, so both ways of ending a connection have to
// look alike to the client.
class OkxFakeDrop : public ::testing::TestWithParam<bool> {};

// A drop ends every public connection without a close frame; a logged-in private link stays;
// a new public connection subscribes afresh.
TEST_P(OkxFakeDrop, DropEndsEveryPublicConnectionWithoutACloseFrame) {
  Rig rig(false);
  WsTestClient a = rig.stream();
  WsTestClient b = rig.stream();
  WsTestClient priv = rig.stream("/ws/v5/private");
  ASSERT_TRUE(
      priv.send_text(login("okx-test-key", "okx-test-pass",
                           std::to_string(rig.fake.server_time_ms() / 1000), "okx-test-secret")));
  EXPECT_EQ(next_msg(priv).event, "login");
  // A client can be done with its handshake before the fake has counted the link, so the drop
  // waits until all three are known; otherwise it could miss one.
  ASSERT_TRUE(rig.fake.wait_stream_connections(3));
  EXPECT_EQ(rig.fake.open_public_links(), 2u);
  rig.fake.drop_streams(GetParam());
  EXPECT_TRUE(a.wait_end());
  EXPECT_TRUE(b.wait_end());
  // The connection ends with no WebSocket goodbye, which a client must be able to take as a lost
  // link.
  EXPECT_FALSE(a.saw_close_frame());
  EXPECT_FALSE(b.saw_close_frame());
  // A pong after the drop shows that the private link was spared and is still being served.
  ASSERT_TRUE(priv.send_text("ping"));
  EXPECT_TRUE(next_msg(priv).pong);
  WsTestClient again = rig.stream();
  ASSERT_TRUE(again.send_text(op("s", "subscribe", {{"books", "BTC-USDT-SWAP"}})));
  EXPECT_EQ(next_msg(again).event, "subscribe");
  EXPECT_EQ(next_msg(again).action, "snapshot");
  // The two dropped links have left the count and only the new one is in it, with its one channel.
  EXPECT_EQ(rig.fake.open_public_links(), 1u);
  EXPECT_EQ(rig.fake.public_channels(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CloseAndReset, OkxFakeDrop, ::testing::Bool());

// Checks transport and status, then parses into the caller's parser. The element points into that
// parser and becomes invalid when it parses again, so tests that need two bodies at once use two
// parsers.
simdjson::dom::element body_of(simdjson::dom::parser& parser, const HttpReply& r,
                               int status = 200) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, status) << r.body;
  return parser.parse(r.body);
}

// Without the channel's snapshot (the venue's changelog "Delist initial snapshot and
// checksum field in order book channels", https://my.okx.com/docs-v5/log_en) a book
// subscription gets its updates only, the first one continuing the seqId the book had at
// the subscription; GET /api/v5/market/books gives the book with its seqId, the same book
// a channel snapshot gives, and a stale one the book before the first step.
TEST(OkxFake, WithoutChannelSnapshotsTheRestSnapshotCarriesTheSeqId) {
  Rig rig(false, [](OkxFakeOptions& o) { o.ws_book_snapshots = false; });
  // Moves the book off its starting state, so that the seqId at the subscription is not merely the
  // initial one.
  rig.fake.step();
  const int64_t at_sub = static_cast<int64_t>(rig.fake.seq_id("ETH-USDT"));
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("s1", "subscribe", {{"books", "ETH-USDT"}})));
  EXPECT_EQ(next_msg(c).event, "subscribe");
  // The subscription is confirmed by the reply alone; a client has to fetch its starting book by
  // REST.
  EXPECT_TRUE(until_pong(c).empty()) << "no snapshot";
  // A step may leave this book unchanged and then returns 0. Going on until one pushes something
  // leaves exactly one update waiting to be read.
  while (rig.fake.step() == 0) {
  }
  const std::vector<Msg> pushed = until_pong(c);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].action, "update");
  // This is what lets a client join the stream to a REST book: the first update names the seqId
  // the book had when the subscription was made.
  EXPECT_EQ(pushed[0].prev, at_sub);
  EXPECT_EQ(rig.fake.snapshots_sent(), 0u);

  simdjson::dom::parser p;
  const simdjson::dom::element r =
      body_of(p, rig.get("/api/v5/market/books?instId=ETH-USDT&sz=400&source=0"));
  EXPECT_EQ(text(r, "code"), "0");
  const simdjson::dom::element row = simdjson::dom::array(r["data"]).at(0);
  EXPECT_EQ(int64_t(row["seqId"]), static_cast<int64_t>(rig.fake.seq_id("ETH-USDT")));
  EXPECT_FALSE(text(row, "ts").empty());
  // Wrapping the REST row in the shape of a channel frame lets parse read it. The result owns its
  // text, which matters because the parser behind the row is used again below.
  Msg rest = parse(R"({"action":"snapshot","data":[)" + simdjson::to_string(row) + "]}");
  // Switched while the fake runs; it decides what the new subscription below receives.
  rig.fake.set_ws_book_snapshots(true);
  WsTestClient d = rig.stream();
  ASSERT_TRUE(d.send_text(op("s2", "subscribe", {{"books", "ETH-USDT"}})));
  EXPECT_EQ(next_msg(d).event, "subscribe");
  const Msg snap = next_msg(d);
  EXPECT_EQ(snap.action, "snapshot");
  // No step runs between the REST request and this subscription, so both must describe the same
  // moment, level for level and as the same text.
  EXPECT_EQ(rest.seq, snap.seq);
  EXPECT_EQ(rest.bids, snap.bids);
  EXPECT_EQ(rest.asks, snap.asks);

  // The sz parameter limits each side by itself: two bids and two asks, not two levels in all.
  const simdjson::dom::element two =
      body_of(p, rig.get("/api/v5/market/books?instId=ETH-USDT&sz=2"));
  const simdjson::dom::element two_row = simdjson::dom::array(two["data"]).at(0);
  EXPECT_EQ(simdjson::dom::array(two_row["bids"]).size(), 2u);
  EXPECT_EQ(simdjson::dom::array(two_row["asks"]).size(), 2u);

  ASSERT_TRUE(rig.fake.stale_book_snapshot("ETH-USDT"));
  const simdjson::dom::element old =
      body_of(p, rig.get("/api/v5/market/books?instId=ETH-USDT&sz=400"));
  // The stale reply carries the seqId ETH-USDT began with, 1,000,000 past first_seq_id, although
  // the book has moved since. A client must notice that it is older than the updates it already
  // holds.
  EXPECT_EQ(int64_t(simdjson::dom::array(old["data"]).at(0)["seqId"]),
            static_cast<int64_t>(OkxFakeOptions{}.first_seq_id) + 1'000'000);
  EXPECT_EQ(rig.fake.stale_books_sent(), 1u);
  // The full book, the one cut to two levels and the stale one. The refused requests below are
  // sent only after this count.
  EXPECT_EQ(rig.fake.rest_books_sent(), 3u);

  // These refusals come with HTTP 200 and say so in the code of the body, as body_of checks. For
  // sz the accepted 400 above and the refused 0 and 401 here mark the range 1 to 400.
  const struct {
    const char* target;
    const char* code;
  } refused[] = {
      {"/api/v5/market/books", "50014"},
      {"/api/v5/market/books?instId=XRP-USDT", "51001"},
      {"/api/v5/market/books?instId=ETH-USDT&sz=0", "51000"},
      {"/api/v5/market/books?instId=ETH-USDT&sz=401", "51000"},
  };
  for (const auto& f : refused) {
    SCOPED_TRACE(f.target);
    simdjson::dom::parser q;
    EXPECT_EQ(text(body_of(q, rig.get(f.target)), "code"), f.code);
  }
}

// The 64008 notice goes to the open public links (private ones when asked), then
// close_noticed ends just those with a close frame.
TEST(OkxFake, AnUpgradeNoticeThenTheCloseOfTheNoticedLinks) {
  Rig rig(false);
  WsTestClient a = rig.stream();
  ASSERT_TRUE(a.send_text(op("s", "subscribe", {{"books", "BTC-USDT-SWAP"}})));
  EXPECT_EQ(next_msg(a).event, "subscribe");
  EXPECT_EQ(next_msg(a).action, "snapshot");
  WsTestClient priv = rig.stream("/ws/v5/private");
  // The pong shows that the private link is up when the notice goes out, so the count of 1 below
  // means it was passed over and not merely late.
  ASSERT_TRUE(priv.send_text("ping"));
  EXPECT_TRUE(next_msg(priv).pong);
  EXPECT_EQ(rig.fake.upgrade_notice(), 1u);
  const Msg n = next_msg(a);
  EXPECT_EQ(n.event, "notice");
  EXPECT_EQ(n.code, "64008");
  EXPECT_EQ(n.msg, "The connection will soon be closed for a service upgrade. Please reconnect.");
  EXPECT_FALSE(n.conn_id.empty());
  WsTestClient b = rig.stream();  // opened after the notice: it stays
  // Makes sure this link is established before the noticed ones are closed, so that it really is a
  // candidate that gets spared.
  ASSERT_TRUE(b.send_text("ping"));
  EXPECT_TRUE(next_msg(b).pong);
  rig.fake.close_noticed();
  EXPECT_TRUE(a.wait_end());
  // Unlike the dropped links of the test above, this one ends with a proper close.
  EXPECT_TRUE(a.saw_close_frame());
  ASSERT_TRUE(b.send_text("ping"));
  EXPECT_TRUE(next_msg(b).pong);
  ASSERT_TRUE(priv.send_text("ping"));
  EXPECT_TRUE(next_msg(priv).pong);
  // Asked to include private links, the fake reaches two: b and priv. The first link is gone by
  // now.
  EXPECT_EQ(rig.fake.upgrade_notice(true), 2u);
  EXPECT_EQ(next_msg(priv).code, "64008");
}

// The clock (with the server's offset), and the instrument rows of both types as published.
TEST(OkxFake, PublicTimeAndInstruments) {
  Rig rig(true, [](OkxFakeOptions& o) { o.clock_offset_ms = 5000; });
  simdjson::dom::parser p;
  // The fake's clock is read before and after the request, so the published time has to lie
  // between the two whatever the request takes.
  const int64_t before = rig.fake.server_time_ms();
  const simdjson::dom::element t = body_of(p, rig.get("/api/v5/public/time"));
  const int64_t after = rig.fake.server_time_ms();
  EXPECT_EQ(text(t, "code"), "0");
  EXPECT_EQ(text(t, "msg"), "");
  const int64_t ts = std::stoll(text(simdjson::dom::array(t["data"]).at(0), "ts"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The wall clock is read after the reply, so the 5000 ms offset shrinks by the time passed
  // since; the bound leaves one second for that.
  EXPECT_GE(ts - quovix::test::fake_wall_ms(), 4000);

  const simdjson::dom::element swap =
      body_of(p, rig.get("/api/v5/public/instruments?instType=SWAP&instId=BTC-USDT-SWAP"));
  ASSERT_EQ(simdjson::dom::array(swap["data"]).size(), 1u);
  const simdjson::dom::element s = simdjson::dom::array(swap["data"]).at(0);
  const std::map<std::string, std::string> swap_fields = {
      {"instType", "SWAP"},  {"instId", "BTC-USDT-SWAP"},
      {"uly", "BTC-USDT"},   {"instFamily", "BTC-USDT"},
      {"settleCcy", "USDT"}, {"ctValCcy", "BTC"},
      {"ctVal", "0.01"},     {"ctMult", "1"},
      {"ctType", "linear"},  {"tickSz", "0.1"},
      {"lotSz", "0.01"},     {"minSz", "0.01"},
      {"state", "live"},     {"baseCcy", ""},
      {"quoteCcy", ""}};
  for (const auto& [k, v] : swap_fields) EXPECT_EQ(text(s, k.c_str()), v) << k;
  // Sent as a number, unlike the other members; the conversion throws if it were text. The private
  // link accepts this code in place of the instId.
  EXPECT_EQ(int64_t(s["instIdCode"]), 10459);
  EXPECT_GT(e8(text(s, "maxLmtSz")), 0);
  EXPECT_GT(e8(text(s, "maxMktSz")), 0);
  EXPECT_GT(std::stoll(text(s, "listTime")), 0);

  simdjson::dom::parser p2;
  const simdjson::dom::element spot =
      body_of(p2, rig.get("/api/v5/public/instruments?instType=SPOT&instId=ETH-USDT"));
  const simdjson::dom::element e = simdjson::dom::array(spot["data"]).at(0);
  const std::map<std::string, std::string> spot_fields = {
      {"instType", "SPOT"}, {"instId", "ETH-USDT"}, {"baseCcy", "ETH"},
      {"quoteCcy", "USDT"}, {"tickSz", "0.01"},     {"lotSz", "0.000001"},
      {"minSz", "0.0001"},  {"ctVal", ""},          {"settleCcy", ""},
      {"uly", ""},          {"state", "live"}};
  for (const auto& [k, v] : spot_fields) EXPECT_EQ(text(e, k.c_str()), v) << k;

  // A well-formed question with no match, even for an unknown instrument, is a success with no
  // rows. Only a missing or unknown instType is an error.
  struct Case {
    const char* name;
    std::string query;
    std::string code;
    std::size_t rows;
  } cases[] = {
      {"every swap", "instType=SWAP", "0", 1},
      {"every spot pair", "instType=SPOT", "0", 1},
      {"a spot pair asked as a swap", "instType=SWAP&instId=ETH-USDT", "0", 0},
      {"unknown", "instType=SWAP&instId=XRP-USDT-SWAP", "0", 0},
      {"no type", "instId=BTC-USDT-SWAP", "50014", 0},
      {"bad type", "instType=PERP", "51000", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    simdjson::dom::parser pk;
    const simdjson::dom::element r = body_of(pk, rig.get("/api/v5/public/instruments?" + k.query));
    EXPECT_EQ(text(r, "code"), k.code);
    EXPECT_EQ(simdjson::dom::array(r["data"]).size(), k.rows);
  }
  // Two single requests and six cases; the query is not part of the path that is counted.
  EXPECT_EQ(rig.fake.count_requests("GET", "/api/v5/public/instruments"), 8u);
  EXPECT_EQ(rig.get("/api/v5/public/mark-price").status, 404);
}

// A symbol's options show in its row: another state, no instIdCode.
TEST(OkxFake, SymbolOptionsShowInTheRow) {
  // Replaces the default symbols with just this one, so it is the only instrument the fake lists.
  Rig rig(false, [](OkxFakeOptions& o) {
    quovix::test::OkxFakeSymbol sol;
    sol.inst_id = "SOL-USDT-SWAP";
    sol.ct_val = "1";
    sol.tick_size = "0.01";
    sol.lot_size = "0.1";
    sol.min_size = "0.1";
    sol.state = "suspend";
    sol.with_inst_id_code = false;
    // Given in ticks: 15000 ticks of 0.01 put the middle at 150.00, and the best bid one tick
    // below it is the 149.99 expected at the end.
    sol.mid_ticks = 15000;
    o.symbols = {sol};
  });
  simdjson::dom::parser p;
  const simdjson::dom::element r =
      body_of(p, rig.get("/api/v5/public/instruments?instType=SWAP&instId=SOL-USDT-SWAP"));
  const simdjson::dom::element row = simdjson::dom::array(r["data"]).at(0);
  EXPECT_EQ(text(row, "state"), "suspend");
  EXPECT_EQ(text(row, "ctVal"), "1");
  // Not set in the options above; the row shows the instId without its -SWAP.
  EXPECT_EQ(text(row, "uly"), "SOL-USDT");
  // The member has to be absent altogether, not null or zero, which is what a client without the
  // code would meet.
  EXPECT_EQ(row["instIdCode"].error(), simdjson::NO_SUCH_FIELD);
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.send_text(op("s", "subscribe", {{"books", "SOL-USDT-SWAP"}})));
  EXPECT_EQ(next_msg(c).event, "subscribe");
  const Msg snap = next_msg(c);
  EXPECT_EQ(snap.bids.front().px, "149.99");
  // Sizes are printed with the decimals of the lot size, one here for 0.1, just as prices follow
  // the tick size.
  EXPECT_EQ(snap.bids.front().sz, "1.0");
}

// An empty argument leaves its header out, so the tests can tell a missing header from a wrong
// one. Each line ends with CRLF, ready to be joined with further header lines.
std::string signed_headers(const std::string& key, const std::string& sign, const std::string& ts,
                           const std::string& passphrase) {
  std::string h;
  if (!key.empty()) h += "OK-ACCESS-KEY: " + key + "\r\n";
  if (!sign.empty()) h += "OK-ACCESS-SIGN: " + sign + "\r\n";
  if (!ts.empty()) h += "OK-ACCESS-TIMESTAMP: " + ts + "\r\n";
  if (!passphrase.empty()) h += "OK-ACCESS-PASSPHRASE: " + passphrase + "\r\n";
  return h;
}

// The published example's moment: the server's clock set to it, a signature computed by
// python3 (base64 of hmac.new(b"okx-test-secret", b"2020-12-08T09:08:57.715ZGET/api/v5/
// account/config", sha256)) is accepted and reads the account's settings.
TEST(OkxFake, TheKnownSignatureReadsTheAccountConfig) {
  constexpr int64_t kExampleMs = 1607418537715;  // 2020-12-08T09:08:57.715Z
  // The offset moves the fake's clock to the example moment, from where it runs on. The request
  // follows at once and so stays inside the time window; a timestamp 31 s off would be refused.
  Rig rig(false,
          [](OkxFakeOptions& o) { o.clock_offset_ms = kExampleMs - quovix::test::fake_wall_ms(); });
  const std::string sign = "gOyi6ZwoYOQQzJJ6vcGGHoigedH8l3aueci6FX1uS7E=";
  // Checks the test's own HMAC against a value computed elsewhere, so that a mistake shared by
  // sign_of and the fake cannot go unnoticed.
  ASSERT_EQ(sign_of("okx-test-secret", "2020-12-08T09:08:57.715ZGET/api/v5/account/config"), sign);
  ASSERT_EQ(iso_of(kExampleMs), "2020-12-08T09:08:57.715Z");
  simdjson::dom::parser p;
  const HttpReply r =
      rig.get("/api/v5/account/config",
              signed_headers("okx-test-key", sign, "2020-12-08T09:08:57.715Z", "okx-test-pass"));
  const simdjson::dom::element root = body_of(p, r);
  EXPECT_EQ(text(root, "code"), "0") << r.body;
  const simdjson::dom::element row = simdjson::dom::array(root["data"]).at(0);
  EXPECT_EQ(text(row, "uid"), "44705892343619584");
  EXPECT_EQ(text(row, "acctLv"), "2");
  EXPECT_EQ(text(row, "posMode"), "net_mode");
  EXPECT_EQ(rig.fake.signed_requests(), 1u);
  // Stays at zero because the simulated-trading header was not sent.
  EXPECT_EQ(rig.fake.simulated_requests(), 0u);

  quovix::test::OkxFakeAccount hedged;
  hedged.pos_mode = "long_short_mode";
  hedged.acct_lv = "3";
  // Takes effect on the running fake. The same signature is good for the second request too, since
  // its timestamp is still recent, and the reply shows the new settings.
  rig.fake.set_account(hedged);
  simdjson::dom::parser p2;
  const simdjson::dom::element again = body_of(
      p2,
      rig.get("/api/v5/account/config",
              signed_headers("okx-test-key", sign, "2020-12-08T09:08:57.715Z", "okx-test-pass")));
  EXPECT_EQ(text(simdjson::dom::array(again["data"]).at(0), "posMode"), "long_short_mode");
  EXPECT_EQ(text(simdjson::dom::array(again["data"]).at(0), "acctLv"), "3");
}

// Each header and the signature checked, refused with HTTP 401 and the venue's code. Each
// request is signed when it is sent, its timestamp that far from the server's clock.
TEST(OkxFake, SignedRequestsCheckKeyPassphraseTimeAndSignature) {
  Rig rig(false);
  const std::string path = "/api/v5/account/config";
  // What is sent and what is signed are separate members, so a row can leave the query out of the
  // signature. The offset is relative to the fake's clock, and extra holds whole header lines.
  struct Case {
    const char* name;
    std::string target;       // what is sent
    std::string signed_path;  // what the signature covers
    std::string key, secret, passphrase;
    int64_t offset_ms;
    bool iso;  // the timestamp as ISO 8601; else Unix seconds
    std::string extra;
    int status;
    std::string code;
  } cases[] = {
      {"good", path, path, "okx-test-key", "okx-test-secret", "okx-test-pass", 0, true, "", 200,
       "0"},
      {"the query signed too", path + "?instType=SWAP", path + "?instType=SWAP", "okx-test-key",
       "okx-test-secret", "okx-test-pass", 0, true, "", 200, "0"},
      {"simulated", path, path, "okx-test-key", "okx-test-secret", "okx-test-pass", 0, true,
       "x-simulated-trading: 1\r\n", 200, "0"},
      {"the query left out of the signature", path + "?instType=SWAP", path, "okx-test-key",
       "okx-test-secret", "okx-test-pass", 0, true, "", 401, "50113"},
      {"wrong secret", path, path, "okx-test-key", "other", "okx-test-pass", 0, true, "", 401,
       "50113"},
      {"wrong key", path, path, "someone", "okx-test-secret", "okx-test-pass", 0, true, "", 401,
       "50111"},
      {"no key", path, path, "", "okx-test-secret", "okx-test-pass", 0, true, "", 401, "50103"},
      {"wrong passphrase", path, path, "okx-test-key", "okx-test-secret", "nope", 0, true, "", 401,
       "50105"},
      {"no passphrase", path, path, "okx-test-key", "okx-test-secret", "", 0, true, "", 401,
       "50104"},
      {"31 s old", path, path, "okx-test-key", "okx-test-secret", "okx-test-pass", -31'000, true,
       "", 401, "50102"},
      {"31 s ahead", path, path, "okx-test-key", "okx-test-secret", "okx-test-pass", 31'000, true,
       "", 401, "50102"},
      {"Unix seconds", path, path, "okx-test-key", "okx-test-secret", "okx-test-pass", 0, false, "",
       401, "50112"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Computed for each row just before sending, so that slow rows earlier in the table cannot age
    // a later timestamp out of its window.
    const int64_t at = rig.fake.server_time_ms() + k.offset_ms;
    const std::string ts = k.iso ? iso_of(at) : std::to_string(at / 1000);
    // Signed with the row's secret even when key or passphrase is wrong or missing. In those rows
    // the signature is right, so the code returned belongs to the header under test.
    const std::string sign = sign_of(k.secret, ts + "GET" + k.signed_path);
    simdjson::dom::parser p;
    const HttpReply r = rig.get(k.target, signed_headers(k.key, sign, ts, k.passphrase) + k.extra);
    const simdjson::dom::element root = body_of(p, r, k.status);
    EXPECT_EQ(text(root, "code"), k.code) << r.body;
    // A refusal still has a data array, but an empty one.
    EXPECT_EQ(simdjson::dom::array(root["data"]).size(), k.code == "0" ? 1u : 0u);
  }
  // Counts the accepted requests only: the good one, the one with its query signed and the
  // simulated one.
  EXPECT_EQ(rig.fake.signed_requests(), 3u);
  EXPECT_EQ(rig.fake.simulated_requests(), 1u);
  // Refused requests are counted here too, and the query is ignored, so the total is the number of
  // rows.
  EXPECT_EQ(rig.fake.count_requests("GET", path), std::size(cases));

  // Demo keys need the simulated-trading header.
  Rig demo(false, [](OkxFakeOptions& o) { o.keys = quovix::test::OkxFakeKeys::Demo; });
  const std::string ts = iso_of(demo.fake.server_time_ms());
  const std::string h = signed_headers(
      "okx-test-key", sign_of("okx-test-secret", ts + "GET" + path), ts, "okx-test-pass");
  simdjson::dom::parser p;
  // The signature is right, so the 401 comes from the missing header alone. The next request
  // repeats the same headers with that one added: it is not part of the signed text and needs no
  // new signature.
  EXPECT_EQ(text(body_of(p, demo.get(path, h), 401), "code"), "50101");
  simdjson::dom::parser p2;
  EXPECT_EQ(text(body_of(p2, demo.get(path, h + "x-simulated-trading: 1\r\n")), "code"), "0");
}

// Scripted replies for the next n requests of a path, and a delayed answer.
TEST(OkxFake, ScriptedRepliesAndDelays) {
  Rig rig(false);
  rig.fake.fail_next("GET", "/api/v5/public/time", 2,
                     OkxFake::error_reply(50011, "Too Many Requests", 429));
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = rig.get("/api/v5/public/time");
    EXPECT_EQ(r.status, 429);
    // Compared character by character: the scripted code is a number in the call but text in the
    // body, and the message is passed through.
    EXPECT_EQ(r.body, R"({"code":"50011","msg":"Too Many Requests","data":[]})");
  }
  EXPECT_EQ(rig.get("/api/v5/public/time").status, 200);
  // Scripted answers count as requests like the ordinary one.
  EXPECT_EQ(rig.fake.count_requests("GET", "/api/v5/public/time"), 3u);
  // An empty method matches the GET sent below.
  rig.fake.delay_next("", "/api/v5/public/time", 1, 1000);
  BlockingHttpOptions hasty;
  // Far below the 1000 ms delay, so this client gives up with an error before the answer comes.
  hasty.timeout_ms = 100;
  hasty.slack_ms = 0;
  EXPECT_NE(
      BlockingHttp(rig.fake.rest_url(), hasty).perform("GET", "/api/v5/public/time", "", "").error,
      "");
  // The delay was for one request and is used up, so the patient client is answered normally.
  EXPECT_EQ(rig.get("/api/v5/public/time").error, "");
}

// ---- trading ------------------------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

// A REST body or a stream frame: its top-level, arg and data items' text members.
struct Rows {
  Fields top, arg;
  std::vector<Fields> data;
  bool pong = false;
  // Throws when the frame has no code, as with a push or a body that was not JSON, so a test
  // cannot compare against a missing value by accident.
  const std::string& code() const { return top.at("code"); }
};

// Copies the text members of an object; numbers, arrays and nested objects are skipped, and
// anything that is not an object gives an empty map. A member that is missing and one that is not
// text look the same here.
Fields fields_of(const simdjson::dom::element& e) {
  Fields f;
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return f;
  for (const auto [k, v] : o) {
    std::string_view s;
    if (v.get_string().get(s) == simdjson::SUCCESS) f[std::string(k)] = std::string(s);
  }
  return f;
}

// Reads a body or frame into maps that own their text, so nothing depends on the local parser
// afterwards. Unlike parse, it keeps all the data items, and it reports malformed JSON as a
// failure instead of throwing.
Rows rows_of(const std::string& json) {
  Rows r;
  if (json == "pong") {
    r.pong = true;
    return r;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not JSON: " << json;
    return r;
  }
  r.top = fields_of(root);
  simdjson::dom::element arg;
  if (root["arg"].get(arg) == simdjson::SUCCESS) r.arg = fields_of(arg);
  simdjson::dom::array data;
  if (root["data"].get_array().get(data) == simdjson::SUCCESS) {
    // An item that is not an object still adds an empty map, so the size of data is the number of
    // items sent.
    for (const simdjson::dom::element d : data) r.data.push_back(fields_of(d));
  }
  return r;
}

// Adds a signing client and readers for private frames to Rig. It runs without TLS, whose handling
// the public tests already cover.
struct TradeRig : Rig {
  explicit TradeRig(const std::function<void(OkxFakeOptions&)>& set = {}) : Rig(false, set) {}
  // Signed with the test's own HMAC at the server's time.
  HttpReply call(const std::string& method, const std::string& target,
                 const std::string& body = {}) const {
    const std::string ts = iso_of(fake.server_time_ms());
    // The signature covers the method, the target with its query and the body, so those must be
    // sent exactly as signed. The Content-Type line is added only when there is a body.
    const std::string h = "OK-ACCESS-KEY: okx-test-key\r\nOK-ACCESS-SIGN: " +
                          sign_of("okx-test-secret", ts + method + target + body) +
                          "\r\nOK-ACCESS-TIMESTAMP: " + ts +
                          "\r\nOK-ACCESS-PASSPHRASE: okx-test-pass\r\n" +
                          (body.empty() ? "" : "Content-Type: application/json\r\n");
    return http->perform(method, target, h, body);
  }
  Rows rest(const std::string& method, const std::string& target,
            const std::string& body = {}) const {
    const HttpReply r = call(method, target, body);
    EXPECT_EQ(r.error, "");
    // A refused order still comes with HTTP 200, its reason in the code and sCode, so refusals can
    // be read through this function. A request that should get 401 has to go through http
    // directly.
    EXPECT_EQ(r.status, 200) << r.body;
    return rows_of(r.body);
  }
  // A resting or taking order by REST; its ordId ("" when refused).
  std::string order(const std::string& body) const {
    Rows r = rest("POST", "/api/v5/trade/order", body);
    // The emptiness test comes first because a reply refused as a whole may have no items, and [0]
    // would then be out of bounds.
    return r.data.empty() || r.data[0]["sCode"] != "0" ? std::string() : r.data[0]["ordId"];
  }
  // Logs a private link in.
  void log_in(WsTestClient& c) const {
    const std::string ts = std::to_string(fake.server_time_ms() / 1000);
    EXPECT_TRUE(c.send_text(login("okx-test-key", "okx-test-pass", ts, "okx-test-secret")));
    // Reads one frame and expects it to be the login reply, so this must be called before the link
    // has other frames waiting.
    EXPECT_EQ(frame(c).top["event"], "login");
  }
  static Rows frame(WsTestClient& c) {
    const std::optional<std::string> f = c.next();
    EXPECT_TRUE(f) << "no frame";
    return f ? rows_of(*f) : Rows{};
  }
  // Every frame up to the pong of a ping sent now.
  static std::vector<Rows> until_pong(WsTestClient& c) {
    // The same fence as the free function of this name, but returning Rows, so that pushes with
    // several items stay whole. It gives up at the first missing frame instead of trying on.
    std::vector<Rows> out;
    EXPECT_TRUE(c.send_text("ping"));
    for (int i = 0; i < 1000; ++i) {
      const std::optional<std::string> f = c.next();
      if (!f) break;
      Rows r = rows_of(*f);
      if (r.pong) return out;
      out.push_back(std::move(r));
    }
    ADD_FAILURE() << "no pong";
    return out;
  }
  // The pushes of one channel among frames.
  static std::vector<Fields> pushes(const std::vector<Rows>& frames, const std::string& channel) {
    std::vector<Fields> out;
    for (const Rows& r : frames) {
      // Subscribe replies carry an arg with the channel as well, so they are told apart by their
      // event member. The items of several frames are joined into one list in order of arrival.
      if (r.top.count("event") == 0 && r.arg.count("channel") != 0 &&
          r.arg.at("channel") == channel) {
        out.insert(out.end(), r.data.begin(), r.data.end());
      }
    }
    return out;
  }
};

std::string order_body(const std::string& cl, const std::string& side, const std::string& type,
                       const std::string& px, const std::string& sz,
                       const std::string& inst = "BTC-USDT-SWAP", const std::string& extra = {}) {
  // The trade mode follows from the name: cross for a swap, cash for a spot pair. An empty px
  // leaves the member out, as a market order needs, and extra goes in as it is before the closing
  // brace, so it must begin with a comma.
  return "{\"instId\":\"" + inst + "\",\"tdMode\":\"" +
         (inst.ends_with("-SWAP") ? "cross" : "cash") + "\",\"clOrdId\":\"" + cl +
         "\",\"side\":\"" + side + "\",\"ordType\":\"" + type + "\"" +
         (px.empty() ? "" : ",\"px\":\"" + px + "\"") + ",\"sz\":\"" + sz + "\"" + extra + "}";
}

// The published example's moment again: an order signed by python3 (base64 of
// hmac.new(b"okx-test-secret", b"2020-12-08T09:08:57.715ZPOST/api/v5/trade/order" + body,
// sha256)) is placed and rests, and the call log keeps its members.
TEST(OkxFakeTrading, TheKnownSignaturePlacesARestingOrder) {
  constexpr int64_t kExampleMs = 1607418537715;  // 2020-12-08T09:08:57.715Z
  TradeRig rig(
      [](OkxFakeOptions& o) { o.clock_offset_ms = kExampleMs - quovix::test::fake_wall_ms(); });
  const std::string body = order_body("b15", "buy", "limit", "49000.0", "2");
  // Belongs to the exact bytes of the body above: any change to the order of members or the
  // spacing in order_body makes the check below fail.
  const std::string sign = "bMdvBrjZ94dRR7wjvLLAM6V2kz/i/XIFv96/glCO5TM=";
  ASSERT_EQ(sign_of("okx-test-secret", "2020-12-08T09:08:57.715ZPOST/api/v5/trade/order" + body),
            sign);
  const HttpReply r = rig.http->perform(
      "POST", "/api/v5/trade/order",
      signed_headers("okx-test-key", sign, "2020-12-08T09:08:57.715Z", "okx-test-pass"), body);
  const Rows reply = rows_of(r.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reply.code(), "0");
  EXPECT_EQ(reply.top.at("msg"), "");
  EXPECT_NE(reply.top.count("inTime"), 0u);
  EXPECT_NE(reply.top.count("outTime"), 0u);
  ASSERT_EQ(reply.data.size(), 1u);
  // Copied because operator[] cannot be used on a constant map; it gives "" for a missing member.
  Fields ack = reply.data[0];
  EXPECT_EQ(ack["sCode"], "0");
  EXPECT_EQ(ack["sMsg"], "");
  EXPECT_EQ(ack["clOrdId"], "b15");
  EXPECT_EQ(ack["tag"], "");
  ASSERT_FALSE(ack["ordId"].empty());
  // The identifier is text but consists of digits only, so it can be compared as a number when
  // paging.
  EXPECT_EQ(ack["ordId"].find_first_not_of("0123456789"), std::string::npos);
  const std::vector<quovix::test::OkxFakeOrder> open = rig.fake.open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(std::to_string(open[0].ord_id), ack["ordId"]);
  EXPECT_EQ(open[0].state, "live");
  EXPECT_EQ(open[0].px, e8("49000"));
  EXPECT_EQ(open[0].sz, e8("2"));
  // The log keeps the members as sent, so the price is matched as "49000.0" and not as a
  // normalised number.
  EXPECT_EQ(rig.fake.count_calls("POST", "/api/v5/trade/order",
                                 {"clOrdId=b15", "px=49000.0", "sz=2", "tdMode=cross"}),
            1u);
  // A wrong signature is refused and places nothing.
  const HttpReply bad = rig.http->perform(
      "POST", "/api/v5/trade/order",
      signed_headers("okx-test-key", sign, "2020-12-08T09:08:57.715Z", "okx-test-pass"),
      order_body("b16", "buy", "limit", "49000.0", "2"));
  // The old signature was made for the body with b15; changing only the clOrdId makes it wrong,
  // which shows that the body is really covered.
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(rows_of(bad.body).code(), "50113");
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
}

// A resting limit fills only when the test says; the fill is in the fills page, the bills,
// the position, the balance and the private pushes, with one tradeId and billId throughout.
TEST(OkxFakeTrading, AFillMovesTheHistoryThePositionTheBalanceAndThePushes) {
  TradeRig rig;
  WsTestClient c = rig.stream("/ws/v5/private");
  rig.log_in(c);
  ASSERT_TRUE(c.send_text(
      R"({"id":"s1","op":"subscribe","args":[{"channel":"orders","instType":"ANY"},)"
      R"({"channel":"positions","instType":"SWAP","extraParams":"{\"updateInterval\":\"0\"}"},)"
      R"({"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"},)"
      R"({"channel":"balance_and_position"}]})"));
  // Collects the replies and first pushes mixed together; the loop below picks out the replies.
  std::vector<Rows> first = TradeRig::until_pong(c);
  std::vector<std::string> subscribed;
  for (const Rows& r : first) {
    if (r.top.count("event") == 0) continue;
    EXPECT_EQ(r.top.at("event"), "subscribe");
    EXPECT_EQ(r.top.at("id"), "s1");
    EXPECT_FALSE(r.top.at("connId").empty());
    subscribed.push_back(r.arg.at("channel"));
  }
  // The channels are confirmed in the order of the args.
  EXPECT_EQ(subscribed,
            (std::vector<std::string>{"orders", "positions", "account", "balance_and_position"}));
  // Index 1 is the positions reply because the orders channel sends no first push. The arg is
  // echoed whole, and extraParams is itself a string holding JSON.
  EXPECT_EQ(first[1].arg.at("extraParams"), "{\"updateInterval\":\"0\"}");
  ASSERT_EQ(TradeRig::pushes(first, "account").size(), 1u);  // the snapshot
  EXPECT_EQ(TradeRig::pushes(first, "balance_and_position").at(0).at("eventType"), "snapshot");

  // Well below the best bid near 50,000, so the order rests instead of taking.
  const std::string id = rig.order(order_body("f1", "buy", "limit", "49000.0", "2"));
  ASSERT_FALSE(id.empty());
  std::vector<Fields> live = TradeRig::pushes(TradeRig::until_pong(c), "orders");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["state"], "live");
  EXPECT_EQ(live[0]["ordId"], id);
  EXPECT_EQ(live[0]["fillSz"], "0");
  EXPECT_EQ(rig.fake.fills().size(), 0u);  // the streamed book never fills it
  // Moves the public book to show that its prices do not fill a resting order either.
  rig.fake.step();
  EXPECT_EQ(rig.fake.fills().size(), 0u);

  // 0.5 contracts x 0.01 BTC x 49,000 = 245 USDT notional; maker fee 0.049.
  const quovix::test::OkxFakeFill f = rig.fake.fill("BTC-USDT-SWAP", "0.5");
  // The fill picks the only order resting there, and 2 - 0.5 leaves 1.5 contracts.
  ASSERT_EQ(std::to_string(f.ord_id), id);
  EXPECT_EQ(f.trade_id, "1");
  EXPECT_EQ(f.left, e8("1.5"));
  // A negative fee is a cost: 245 USDT at the maker rate of 0.0002 is 0.049.
  EXPECT_EQ(f.fee, -e8("0.049"));
  const std::vector<Rows> after = TradeRig::until_pong(c);
  const std::vector<Fields> ord = TradeRig::pushes(after, "orders");
  ASSERT_EQ(ord.size(), 1u);
  EXPECT_EQ(ord[0].at("state"), "partially_filled");
  // Two decimals, from the lot size of 0.01.
  EXPECT_EQ(ord[0].at("fillSz"), "0.50");
  EXPECT_EQ(ord[0].at("accFillSz"), "0.50");
  EXPECT_EQ(ord[0].at("fillPx"), "49000.0");
  EXPECT_EQ(ord[0].at("tradeId"), "1");
  EXPECT_EQ(ord[0].at("execType"), "M");
  EXPECT_EQ(ord[0].at("fillFee"), "-0.049");
  EXPECT_EQ(ord[0].at("fillFeeCcy"), "USDT");
  EXPECT_EQ(ord[0].at("clOrdId"), "f1");
  EXPECT_EQ(ord[0].at("posSide"), "net");
  EXPECT_EQ(ord[0].at("avgPx"), "49000.0");
  const std::vector<Fields> pos = TradeRig::pushes(after, "positions");
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].at("pos"), "0.50");
  EXPECT_EQ(pos[0].at("avgPx"), "49000.0");
  EXPECT_EQ(pos[0].at("posSide"), "net");
  ASSERT_EQ(TradeRig::pushes(after, "account").size(), 1u);
  EXPECT_EQ(TradeRig::pushes(after, "balance_and_position").at(0).at("eventType"), "filled");

  const Rows fills = rig.rest("GET", "/api/v5/trade/fills?instType=SWAP");
  ASSERT_EQ(fills.data.size(), 1u);
  Fields row = fills.data[0];
  EXPECT_EQ(row["tradeId"], "1");
  // The billId links this row, the bill below and the fill the fake returned; a client can use it
  // to avoid counting a fill twice.
  EXPECT_EQ(row["billId"], std::to_string(f.bill_id));
  EXPECT_EQ(row["ordId"], id);
  EXPECT_EQ(row["clOrdId"], "f1");
  EXPECT_EQ(row["fillPx"], "49000.0");
  EXPECT_EQ(row["fillSz"], "0.50");
  EXPECT_EQ(row["fee"], "-0.049");
  EXPECT_EQ(row["feeCcy"], "USDT");
  EXPECT_EQ(row["execType"], "M");
  EXPECT_EQ(row["side"], "buy");
  EXPECT_EQ(row["ts"], row["fillTime"]);
  const Rows bills = rig.rest("GET", "/api/v5/account/bills?instType=SWAP");
  ASSERT_EQ(bills.data.size(), 1u);
  EXPECT_EQ(bills.data[0].at("billId"), std::to_string(f.bill_id));
  EXPECT_EQ(bills.data[0].at("type"), "2");
  // Opening a swap position moves no cash except the fee, so the change is the fee alone and
  // 10,000 becomes 9,999.951.
  EXPECT_EQ(bills.data[0].at("balChg"), "-0.049");
  EXPECT_EQ(bills.data[0].at("bal"), "9999.951");

  const Rows positions = rig.rest("GET", "/api/v5/account/positions?instType=SWAP");
  ASSERT_EQ(positions.data.size(), 1u);
  EXPECT_EQ(positions.data[0].at("instId"), "BTC-USDT-SWAP");
  EXPECT_EQ(positions.data[0].at("posSide"), "net");
  EXPECT_EQ(positions.data[0].at("pos"), "0.50");
  EXPECT_EQ(positions.data[0].at("avgPx"), "49000.0");
  EXPECT_EQ(rig.fake.position("BTC-USDT-SWAP"), e8("0.5"));

  // Read by hand because the currencies sit in a nested array, which rows_of would leave out.
  const HttpReply br = rig.call("GET", "/api/v5/account/balance");
  simdjson::dom::parser p;
  const simdjson::dom::element bal = simdjson::dom::array(p.parse(br.body)["data"]).at(0);
  EXPECT_NE(text(bal, "totalEq"), "<none>");
  std::map<std::string, Fields> details;
  for (const simdjson::dom::element d : simdjson::dom::array(bal["details"]))
    details[text(d, "ccy")] = fields_of(d);
  EXPECT_EQ(details["USDT"]["cashBal"], "9999.951");
  // The rest of the order (1.5 contracts of 0.01 BTC at 49,000: 735 USDT, a tenth of it as
  // margin) is frozen.
  EXPECT_EQ(details["USDT"]["ordFrozen"], "73.5");
  // What is left after the frozen margin: 9999.951 - 73.5.
  EXPECT_EQ(details["USDT"]["availBal"], "9926.451");
  // Only the presence of these is checked, not their values.
  for (const char* k : {"eq", "availEq", "frozenBal", "mmr", "imr", "upl"})
    EXPECT_EQ(details["USDT"].count(k), 1u) << k;

  // The rest fills; the order is done and the next fill finds none.
  const quovix::test::OkxFakeFill g = rig.fake.fill();
  EXPECT_EQ(g.trade_id, "2");
  EXPECT_GT(g.bill_id, f.bill_id);
  // Called without arguments, fill takes all that is left of the order.
  EXPECT_EQ(g.fill_sz, e8("1.5"));
  EXPECT_EQ(rig.fake.open_orders().size(), 0u);
  // An ord_id of 0 says that there was nothing to fill.
  EXPECT_EQ(rig.fake.fill().ord_id, 0u);
  EXPECT_EQ(rig.fake.position("BTC-USDT-SWAP"), e8("2"));
}

// Per-order refusals and the orders that take at once, each answered as documented.
TEST(OkxFakeTrading, OrderCancelAndAmendRepliesByTheirCodes) {
  TradeRig rig;
  // Rests through the whole table: the duplicate clOrdId row and the amend without a change both
  // need it to be there.
  ASSERT_FALSE(rig.order(order_body("keep1", "sell", "limit", "51000.0", "1")).empty());
  const std::string unknown_cancel = R"({"instId":"BTC-USDT-SWAP","ordId":"123"})";
  // An order that is accepted and at once cancelled still answers 0, so the state is looked up
  // separately. It is left empty in the rows where nothing is placed.
  struct Case {
    const char* name;
    std::string path, body;
    std::string code, s_code;
    std::string state;  // of the order placed, when it was
  } cases[] = {
      {"rests", "order", order_body("a1", "buy", "limit", "49000.0", "1"), "0", "0", "live"},
      {"limit across the top takes", "order", order_body("a2", "buy", "limit", "60000.0", "1"), "0",
       "0", "filled"},
      {"market takes", "order", order_body("a3", "sell", "market", "", "1"), "0", "0", "filled"},
      {"ioc below the top ends", "order", order_body("a4", "buy", "ioc", "40000.0", "1"), "0", "0",
       "canceled"},
      {"fok across takes", "order", order_body("a5", "sell", "fok", "40000.0", "1"), "0", "0",
       "filled"},
      {"post_only across is cancelled", "order",
       order_body("a6", "buy", "post_only", "60000.0", "1"), "0", "0", "canceled"},
      {"unknown instrument", "order", order_body("a7", "buy", "limit", "1.0", "1", "XRP-USDT-SWAP"),
       "1", "51001", ""},
      {"no size", "order", order_body("a8", "buy", "limit", "49000.0", "0"), "1", "51000", ""},
      {"no price", "order", order_body("a9", "buy", "limit", "", "1"), "1", "51000", ""},
      {"bad side", "order", order_body("a10", "hold", "limit", "49000.0", "1"), "1", "51000", ""},
      {"duplicate clOrdId", "order", order_body("keep1", "buy", "limit", "49000.0", "1"), "1",
       "51016", ""},
      {"insufficient margin", "order", order_body("a11", "buy", "limit", "49000.0", "300000"), "1",
       "51008", ""},
      {"spot sell without the coin", "order",
       order_body("a12", "sell", "limit", "3100.00", "1", "ETH-USDT"), "1", "51008", ""},
      {"reduce-only without a position to reduce", "order",
       order_body("a13", "sell", "limit", "51000.0", "5", "BTC-USDT-SWAP", ",\"reduceOnly\":true"),
       "1", "51169", ""},
      {"cancel of an unknown order", "cancel-order", unknown_cancel, "1", "51400", ""},
      {"amend of an unknown order", "amend-order",
       R"({"instId":"BTC-USDT-SWAP","ordId":"123","newSz":"2"})", "1", "51503", ""},
      {"amend without a change", "amend-order", R"({"instId":"BTC-USDT-SWAP","clOrdId":"keep1"})",
       "1", "51000", ""},
  };
  // The order of rows matters for reduce-only: one buy and two sells of 1 contract have been
  // filled by then, which leaves the position at -1, and another sell could only make it larger.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Rows r = rig.rest("POST", "/api/v5/trade/" + k.path, k.body);
    EXPECT_EQ(r.code(), k.code);
    EXPECT_EQ(r.top.at("msg"), k.code == "0" ? "" : "All operations failed");
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0].at("sCode"), k.s_code);
    // The text is empty exactly when the order was accepted.
    EXPECT_EQ(r.data[0].at("sMsg").empty(), k.s_code == "0");
    if (k.state.empty()) continue;
    bool seen = false;
    // Looks through all orders and not just the open ones, because filled and cancelled orders
    // have left that list.
    for (const quovix::test::OkxFakeOrder& o : rig.fake.orders()) {
      if (std::to_string(o.ord_id) != r.data[0].at("ordId")) continue;
      seen = true;
      EXPECT_EQ(o.state, k.state);
      // Wrapped in a string so that the text is compared and not two pointers.
      if (k.name == std::string("post_only across is cancelled")) {
        EXPECT_EQ(o.cancel_source, "31");
      }
    }
    EXPECT_TRUE(seen);
  }
  // A spot-mode account (acctLv 1) trades no swaps.
  quovix::test::OkxFakeAccount spot_mode;
  spot_mode.acct_lv = "1";
  rig.fake.set_account(spot_mode);
  EXPECT_EQ(rig.rest("POST", "/api/v5/trade/order", order_body("z1", "buy", "market", "", "1"))
                .data.at(0)
                .at("sCode"),
            "51010");
  // Back to the default account, so the refusal above cannot affect anything later.
  rig.fake.set_account({});
  // The takers paid 0.0005 of 0.01 BTC at the top: three fills, each a tradeId of its own.
  const std::vector<quovix::test::OkxFakeFill> fills = rig.fake.fills();
  // From the crossing limit, the market and the fok order; the refused and cancelled ones left no
  // fill.
  ASSERT_EQ(fills.size(), 3u);
  for (std::size_t i = 0; i < fills.size(); ++i) {
    EXPECT_EQ(fills[i].trade_id, std::to_string(i + 1));
    EXPECT_FALSE(fills[i].maker);
    // Each order was for 1 contract, so the size drops out. At a price of 50,000 the fee would be
    // 50,000 * 0.01 * 0.0005 = 0.25 USDT, negative because it is paid.
    EXPECT_EQ(fills[i].fee,
              -quovix::test::fake_mul(quovix::test::fake_mul(fills[i].fill_px, e8("0.01")),
                                      e8("0.0005")));
  }
}

// Amend keeps the first clOrdId and echoes reqId; cancel by ordId; a second cancel is
// refused as already cancelled; a batch of three with one unknown answers each entry.
TEST(OkxFakeTrading, AmendCancelAndCancelBatch) {
  TradeRig rig;
  WsTestClient c = rig.stream("/ws/v5/private");
  rig.log_in(c);
  ASSERT_TRUE(c.send_text(R"({"op":"subscribe","args":[{"channel":"orders","instType":"SWAP"}]})"));
  // Throws away the subscribe reply, so that later reads contain order pushes only.
  TradeRig::until_pong(c);
  const std::string id = rig.order(order_body("am1", "buy", "limit", "49000.0", "2"));
  ASSERT_FALSE(id.empty());
  const Rows amended = rig.rest("POST", "/api/v5/trade/amend-order",
                                R"({"instId":"BTC-USDT-SWAP","ordId":")" + id +
                                    R"(","reqId":"r7","newSz":"3","newPx":"48000.0"})");
  EXPECT_EQ(amended.code(), "0");
  ASSERT_EQ(amended.data.size(), 1u);
  EXPECT_EQ(amended.data[0].at("reqId"), "r7");
  EXPECT_EQ(amended.data[0].at("clOrdId"), "am1");
  EXPECT_EQ(amended.data[0].at("ordId"), id);
  // Nothing was read since the subscription, so the placement and the amendment arrive together.
  std::vector<Fields> o = TradeRig::pushes(TradeRig::until_pong(c), "orders");
  ASSERT_EQ(o.size(), 2u);  // placed, amended
  // Empty on a push that does not answer an amendment; "0" on the next one reports success.
  EXPECT_EQ(o[0].at("amendResult"), "");
  EXPECT_EQ(o[1].at("amendResult"), "0");
  EXPECT_EQ(o[1].at("reqId"), "r7");
  EXPECT_EQ(o[1].at("clOrdId"), "am1");
  // The new size replaces the old one; it is not added to it.
  EXPECT_EQ(o[1].at("sz"), "3.00");
  EXPECT_EQ(o[1].at("px"), "48000.0");
  EXPECT_EQ(o[1].at("state"), "live");

  const Rows cancelled = rig.rest("POST", "/api/v5/trade/cancel-order",
                                  R"({"instId":"BTC-USDT-SWAP","clOrdId":"am1"})");
  EXPECT_EQ(cancelled.code(), "0");
  EXPECT_EQ(cancelled.data.at(0).at("ordId"), id);
  o = TradeRig::pushes(TradeRig::until_pong(c), "orders");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].at("state"), "canceled");
  EXPECT_EQ(o[0].at("cancelSource"), "1");
  // An order that is already finished gets 51401, whereas an unknown one gets 51400, so a client
  // can tell a late cancel from a wrong identifier.
  EXPECT_EQ(rig.rest("POST", "/api/v5/trade/cancel-order",
                     R"({"instId":"BTC-USDT-SWAP","ordId":")" + id + "\"}")
                .data.at(0)
                .at("sCode"),
            "51401");

  const std::string a = rig.order(order_body("cb1", "buy", "limit", "48000.0", "1"));
  const std::string b = rig.order(order_body("cb2", "buy", "limit", "47000.0", "1"));
  const Rows batch = rig.rest("POST", "/api/v5/trade/cancel-batch-orders",
                              "[{\"instId\":\"BTC-USDT-SWAP\",\"ordId\":\"" + a +
                                  "\"},{\"instId\":\"BTC-USDT-SWAP\",\"ordId\":\"42\"},"
                                  "{\"instId\":\"BTC-USDT-SWAP\",\"clOrdId\":\"cb2\"}]");
  // The top code has three values: 0 when all went through, 1 when all failed and 2 for a mixture,
  // as here. A client has to look at the single entries after a 2.
  EXPECT_EQ(batch.code(), "2");
  ASSERT_EQ(batch.data.size(), 3u);
  EXPECT_EQ(batch.data[0].at("sCode"), "0");
  EXPECT_EQ(batch.data[0].at("ordId"), a);
  // The answers follow the order of the request, and the unknown identifier is echoed back, so a
  // failure can be traced to its entry.
  EXPECT_EQ(batch.data[1].at("sCode"), "51400");
  EXPECT_EQ(batch.data[1].at("ordId"), "42");
  EXPECT_EQ(batch.data[2].at("sCode"), "0");
  // Cancelled by clOrdId, yet answered with the ordId.
  EXPECT_EQ(batch.data[2].at("ordId"), b);
  EXPECT_EQ(rig.fake.open_orders().size(), 0u);
  std::string many = "[";
  for (int i = 0; i < 21; ++i)
    many += std::string(i ? "," : "") + R"({"instId":"BTC-USDT-SWAP","ordId":"1"})";
  // With 21 entries the request is refused as a whole, under the top code, before any entry is
  // looked at by itself. It still counts as a call below.
  EXPECT_EQ(rig.rest("POST", "/api/v5/trade/cancel-batch-orders", many + "]").code(), "51000");
  EXPECT_EQ(rig.fake.count_calls("POST", "/api/v5/trade/cancel-batch-orders"), 2u);
}

// 205 resting orders read back newest first, 100 a page, each "after" the last ordId seen.
TEST(OkxFakeTrading, OrdersPendingPagesNewestFirstByOrdId) {
  TradeRig rig;
  std::vector<std::string> placed;
  for (int i = 0; i < 205; ++i) {
    // Tiny orders far below the market: 0.01 contract of 0.01 BTC at 40,000 is 4 USDT, with a
    // tenth as margin. All 205 freeze about 82 of the 10,000 USDT, so none fails for lack of
    // funds.
    placed.push_back(
        rig.order(order_body("p" + std::to_string(i), "buy", "limit", "40000.0", "0.01")));
    ASSERT_FALSE(placed.back().empty()) << i;
  }
  std::vector<std::string> seen;
  std::vector<std::size_t> sizes;
  std::string after;
  // The walk takes four pages; the bound of five only stops it should the cursor fail to move.
  for (int page = 0; page < 5; ++page) {
    const Rows r = rig.rest("GET", "/api/v5/trade/orders-pending?instType=SWAP" +
                                       (after.empty() ? "" : "&after=" + after));
    EXPECT_EQ(r.code(), "0");
    // Recorded before the break, so the final empty page is part of the expected sizes.
    sizes.push_back(r.data.size());
    if (r.data.empty()) break;
    for (const Fields& f : r.data) {
      // Compared as numbers and across page borders, which shows that "after" leaves out the
      // cursor's own order: repeating it would break the strict descent.
      if (!seen.empty()) {
        EXPECT_LT(std::stoull(f.at("ordId")), std::stoull(seen.back()));
      }
      EXPECT_EQ(f.at("state"), "live");
      seen.push_back(f.at("ordId"));
    }
    after = seen.back();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 5, 0}));
  // Equal to the placing order reversed, so nothing was lost or doubled between pages.
  EXPECT_EQ(seen, std::vector<std::string>(placed.rbegin(), placed.rend()));
  // Both cursors exclude the order they name: after placed[3] leaves 0, 1 and 2, and before
  // placed[200] leaves 201 to 204. A limit outside 1 to 100 or a cursor that is not a number is
  // refused.
  struct Case {
    std::string query;
    std::string code;
    std::size_t rows;
  } cases[] = {
      {"?instType=SWAP&limit=7", "0", 7},
      {"?instType=SPOT", "0", 0},
      {"?instId=BTC-USDT-SWAP&limit=100&after=" + placed[3], "0", 3},
      {"?instType=SWAP&before=" + placed[200], "0", 4},
      {"?limit=101", "51000", 0},
      {"?limit=0", "51000", 0},
      {"?after=x1", "51000", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    const Rows r = rig.rest("GET", "/api/v5/trade/orders-pending" + k.query);
    EXPECT_EQ(r.code(), k.code);
    EXPECT_EQ(r.data.size(), k.rows);
  }
}

// Fills and bills pages: newest first, "after" a billId, begin/end exclusive on ts; fills
// keeps 3 days and fills-history 3 months; a funding bill is type 8 with its balChg.
TEST(OkxFakeTrading, FillsAndBillsPageByBillIdAndTime) {
  TradeRig rig;
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(
        rig.order(order_body("m" + std::to_string(i), i % 2 ? "sell" : "buy", "market", "", "1"))
            .empty());
    // Puts at least a second between fills, so that the time filters below have distinct moments
    // to cut at.
    rig.fake.advance_clock(1000);
  }
  // The alternating orders, three buys and two sells, leave a position of 1 contract on which
  // funding can be paid.
  const quovix::test::OkxFakeBill funding = rig.fake.pay_funding("BTC-USDT-SWAP", "-1.5");
  ASSERT_NE(funding.bill_id, 0u);
  const std::vector<quovix::test::OkxFakeFill> fills = rig.fake.fills();
  ASSERT_EQ(fills.size(), 5u);
  // Index 0 is the oldest fill, so a page that is newest first lists the higher indexes first.
  const auto bill = [&](int i) { return std::to_string(fills[i].bill_id); };
  const auto ts = [&](int i) { return std::to_string(fills[i].ts); };
  // With begin at fill 0 and end at fill 3, both excluded, fills 2 and 1 remain. The "after" rows
  // likewise leave out the bill they name.
  struct Case {
    std::string path;
    std::vector<int> fills;  // newest first
  } cases[] = {
      {"/api/v5/trade/fills-history?instType=SWAP&limit=2", {4, 3}},
      {"/api/v5/trade/fills-history?instType=SWAP&limit=2&after=" + bill(3), {2, 1}},
      {"/api/v5/trade/fills-history?instType=SWAP&after=" + bill(1), {0}},
      {"/api/v5/trade/fills-history?instType=SWAP&before=" + bill(2), {4, 3}},
      {"/api/v5/trade/fills?begin=" + ts(0) + "&end=" + ts(3), {2, 1}},
      {"/api/v5/trade/fills?instType=SPOT", {}},
      {"/api/v5/trade/fills?instId=BTC-USDT-SWAP&ordId=" + std::to_string(fills[2].ord_id), {2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const Rows r = rig.rest("GET", k.path);
    EXPECT_EQ(r.code(), "0");
    std::vector<std::string> got, want;
    for (const Fields& f : r.data) got.push_back(f.at("billId"));
    for (const int i : k.fills) want.push_back(bill(i));
    // The whole sequence is compared, so order, count and borders are checked together.
    EXPECT_EQ(got, want);
  }
  // The history asks for an instType, while the recent fills above were served without one.
  EXPECT_EQ(rig.rest("GET", "/api/v5/trade/fills-history").code(), "50014");
  EXPECT_EQ(rig.rest("GET", "/api/v5/trade/fills?limit=500").code(), "51000");

  for (const char* path : {"/api/v5/account/bills", "/api/v5/account/bills-archive"}) {
    SCOPED_TRACE(path);
    const Rows r = rig.rest("GET", std::string(path) + "?instType=SWAP&type=8");
    ASSERT_EQ(r.data.size(), 1u);
    Fields b = r.data[0];
    EXPECT_EQ(b["billId"], std::to_string(funding.bill_id));
    EXPECT_EQ(b["type"], "8");
    // Funding paid has 173 and funding received 174, as the payment of +2 below shows; the sign of
    // balChg agrees with it.
    EXPECT_EQ(b["subType"], "173");
    EXPECT_EQ(b["balChg"], "-1.5");
    EXPECT_EQ(b["ccy"], "USDT");
    EXPECT_EQ(b["instId"], "BTC-USDT-SWAP");
    EXPECT_EQ(b["ts"], std::to_string(funding.ts));
    // Every bill, the funding one newest; "after" the funding bill gives the fills' bills.
    const Rows all = rig.rest("GET", std::string(path) + "?instType=SWAP&limit=3");
    ASSERT_EQ(all.data.size(), 3u);
    // Bills of fills and of funding share one rising sequence of identifiers, so a single cursor
    // pages through both kinds.
    EXPECT_EQ(all.data[0].at("billId"), std::to_string(funding.bill_id));
    EXPECT_EQ(all.data[1].at("billId"), bill(4));
    const Rows older = rig.rest("GET", std::string(path) + "?after=" + bill(1));
    ASSERT_EQ(older.data.size(), 1u);
    EXPECT_EQ(older.data[0].at("billId"), bill(0));
  }
  EXPECT_GT(funding.bill_id, fills.back().bill_id);
  EXPECT_EQ(rig.fake.pay_funding("BTC-USDT-SWAP", "2").sub_type, "174");
  // A spot pair has no funding, and a bill_id of 0 says that nothing was booked.
  EXPECT_EQ(rig.fake.pay_funding("ETH-USDT", "2").bill_id, 0u);

  // Four days on: the recent fills page is empty, the history keeps them.
  rig.fake.advance_clock(4 * 86'400'000LL);
  EXPECT_EQ(rig.rest("GET", "/api/v5/trade/fills").data.size(), 0u);
  EXPECT_EQ(rig.rest("GET", "/api/v5/trade/fills-history?instType=SWAP").data.size(), 5u);
}

// Positions and balances by mode: long_short_mode keeps a row per side; a spot buy pays its
// fee in the coin it receives.
TEST(OkxFakeTrading, PositionsByModeAndSpotBalances) {
  TradeRig rig([](OkxFakeOptions& o) { o.account.pos_mode = "long_short_mode"; });
  EXPECT_EQ(rig.rest("POST", "/api/v5/trade/order", order_body("h0", "buy", "market", "", "1"))
                .data.at(0)
                .at("sCode"),
            "51000");  // long_short_mode needs a posSide
  // Each order names the side it belongs to. A buy on the long side opens it, and a sell on the
  // same side further down closes it.
  ASSERT_FALSE(rig.order(order_body("h1", "buy", "market", "", "1", "BTC-USDT-SWAP",
                                    ",\"posSide\":\"long\""))
                   .empty());
  ASSERT_FALSE(rig.order(order_body("h2", "sell", "market", "", "2", "BTC-USDT-SWAP",
                                    ",\"posSide\":\"short\""))
                   .empty());
  const Rows p = rig.rest("GET", "/api/v5/account/positions?instType=SWAP");
  ASSERT_EQ(p.data.size(), 2u);
  EXPECT_EQ(p.data[0].at("posSide"), "long");
  EXPECT_EQ(p.data[0].at("pos"), "1.00");
  EXPECT_EQ(p.data[1].at("posSide"), "short");
  // The short side is reported as a positive number; the direction is in posSide alone. In net
  // mode the single row has posSide "net".
  EXPECT_EQ(p.data[1].at("pos"), "2.00");
  EXPECT_EQ(rig.fake.position("BTC-USDT-SWAP", "long"), e8("1"));
  EXPECT_EQ(rig.fake.position("BTC-USDT-SWAP", "short"), e8("2"));
  // Closing the long with a sell of the long side.
  ASSERT_FALSE(rig.order(order_body("h3", "sell", "market", "", "1", "BTC-USDT-SWAP",
                                    ",\"posSide\":\"long\""))
                   .empty());
  EXPECT_EQ(rig.fake.position("BTC-USDT-SWAP", "long"), 0);
  // Spot holdings are balances, not positions, so asking for them here is an error and not an
  // empty list.
  EXPECT_EQ(rig.rest("GET", "/api/v5/account/positions?instType=SPOT").code(), "51000");

  // A spot market buy of 300 USDT (the quote by default).
  const int64_t usdt = rig.fake.cash("USDT");
  ASSERT_FALSE(rig.order(order_body("s1", "buy", "market", "", "300", "ETH-USDT")).empty());
  // The newest fill is the last in the list.
  const quovix::test::OkxFakeFill f = rig.fake.fills().back();
  EXPECT_EQ(f.fee_ccy, "ETH");
  EXPECT_EQ(f.fee, -quovix::test::fake_mul(f.fill_sz, e8("0.0005")));
  // The order gave an amount of USDT, so the coin size is derived: 300 at a price near 3,000 is
  // about 0.1 ETH. The next line shows that the amount spent never goes over 300.
  EXPECT_GT(f.fill_sz, e8("0.09"));
  EXPECT_LE(quovix::test::fake_mul(f.fill_sz, f.fill_px), e8("300"));
  // The fee is negative and in ETH, so adding it leaves the coins received less the fee. The
  // account held no ETH before.
  EXPECT_EQ(rig.fake.cash("ETH"), f.fill_sz + f.fee);
  EXPECT_EQ(rig.fake.cash("USDT"), usdt - quovix::test::fake_mul(f.fill_sz, f.fill_px));
  const HttpReply br = rig.call("GET", "/api/v5/account/balance");
  simdjson::dom::parser parser;
  const simdjson::dom::element bal = simdjson::dom::array(parser.parse(br.body)["data"]).at(0);
  std::map<std::string, Fields> details;
  for (const simdjson::dom::element d : simdjson::dom::array(bal["details"]))
    details[text(d, "ccy")] = fields_of(d);
  EXPECT_EQ(e8(details["ETH"]["cashBal"]), rig.fake.cash("ETH"));
  EXPECT_EQ(e8(details["ETH"]["availBal"]), rig.fake.cash("ETH"));
  EXPECT_EQ(e8(details["USDT"]["cashBal"]), rig.fake.cash("USDT"));
}

// Cancel-all-after on the fake's clock: armed for 10 s it holds at 9 s, fires after 10 s
// (every live order cancelled with cancelSource "20", pushed), and 0 disarms it.
TEST(OkxFakeTrading, CancelAllAfterFiresWhenItsWindowLapses) {
  TradeRig rig;
  WsTestClient c = rig.stream("/ws/v5/private");
  rig.log_in(c);
  ASSERT_TRUE(c.send_text(R"({"op":"subscribe","args":[{"channel":"orders","instType":"ANY"}]})"));
  TradeRig::until_pong(c);
  ASSERT_FALSE(rig.order(order_body("k1", "buy", "limit", "49000.0", "1")).empty());
  ASSERT_FALSE(rig.order(order_body("k2", "sell", "limit", "51000.0", "1")).empty());
  TradeRig::until_pong(c);
  // Too short, too long and not a number; none of them arms the timer, as the request count at the
  // end confirms.
  for (const char* bad : {R"({"timeOut":"5"})", R"({"timeOut":"121"})", R"({"timeOut":"x"})"}) {
    EXPECT_EQ(rig.rest("POST", "/api/v5/trade/cancel-all-after", bad).code(), "51000") << bad;
  }
  // Read before the request, so the trigger can only lie at or after this moment plus 10 s.
  const int64_t at = rig.fake.server_time_ms();
  const Rows armed = rig.rest("POST", "/api/v5/trade/cancel-all-after", R"({"timeOut":"10"})");
  EXPECT_EQ(armed.code(), "0");
  ASSERT_EQ(armed.data.size(), 1u);
  const int64_t trigger = std::stoll(armed.data[0].at("triggerTime"));
  // The trigger is reckoned from the reply's own ts, which makes the difference exact.
  EXPECT_EQ(trigger, std::stoll(armed.data[0].at("ts")) + 10'000);
  EXPECT_GE(trigger, at + 10'000);
  EXPECT_EQ(armed.data[0].at("tag"), "");
  EXPECT_EQ(rig.fake.cancel_after_window(), 10);

  // Two pings answered: the service thread has looked at the clock since it moved.
  rig.fake.advance_clock(trigger - rig.fake.server_time_ms() - 500);
  // The clock now stands half a second before the trigger. The two round trips give the service
  // thread its chance to fire too early, so the zero below means something.
  TradeRig::until_pong(c);
  TradeRig::until_pong(c);
  EXPECT_EQ(rig.fake.cancel_after_fired(), 0u);
  EXPECT_EQ(rig.fake.open_orders().size(), 2u);
  // Takes the clock half a second past the trigger. The cancelling happens on the service thread,
  // hence the wait that follows instead of a direct check.
  rig.fake.advance_clock(1000);
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.cancel_after_fired() == 1; }));
  const std::vector<Fields> o = TradeRig::pushes(TradeRig::until_pong(c), "orders");
  ASSERT_EQ(o.size(), 2u);
  for (const Fields& f : o) {
    EXPECT_EQ(f.at("state"), "canceled");
    EXPECT_EQ(f.at("cancelSource"), "20");
  }
  EXPECT_EQ(rig.fake.open_orders().size(), 0u);
  // The timer fires once and is then disarmed; a client has to arm it again.
  EXPECT_EQ(rig.fake.cancel_after_window(), 0);

  // Armed and disarmed: nothing fires however long.
  ASSERT_FALSE(rig.order(order_body("k3", "buy", "limit", "49000.0", "1")).empty());
  EXPECT_EQ(rig.rest("POST", "/api/v5/trade/cancel-all-after", R"({"timeOut":"10"})").code(), "0");
  const Rows off = rig.rest("POST", "/api/v5/trade/cancel-all-after", R"({"timeOut":"0"})");
  EXPECT_EQ(off.data.at(0).at("triggerTime"), "0");
  rig.fake.advance_clock(60'000);
  TradeRig::until_pong(c);
  TradeRig::until_pong(c);
  // Still 1 from the first window, although the clock has gone 60 s past the second one.
  EXPECT_EQ(rig.fake.cancel_after_fired(), 1u);
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  // Two requests that armed it and one that disarmed it; the three refused ones are not included.
  EXPECT_EQ(rig.fake.cancel_after_requests(), 3u);
}

// The trade ops on the private path: order by instIdCode, amend by clOrdId with reqId, cancel
// by ordId, each answered with its id and op; refusals before login and for unknown ops.
TEST(OkxFakeTrading, TradeOpsOnThePrivateLink) {
  TradeRig rig;
  WsTestClient early = rig.stream("/ws/v5/private");
  ASSERT_TRUE(early.send_text(
      R"({"id":"e1","op":"order","args":[{"instId":"BTC-USDT-SWAP","tdMode":"cross",)"
      R"("side":"buy","ordType":"limit","px":"49000.0","sz":"1"}]})"));
  Rows r = TradeRig::frame(early);
  // Without a login the answer is an error event and not an order reply, but it still carries the
  // request's id.
  EXPECT_EQ(r.top["event"], "error");
  EXPECT_EQ(r.top["code"], "60011");
  EXPECT_EQ(r.top["id"], "e1");

  WsTestClient c = rig.stream("/ws/v5/private");
  rig.log_in(c);
  ASSERT_TRUE(c.send_text(R"({"op":"subscribe","args":[{"channel":"orders","instType":"ANY"}]})"));
  TradeRig::until_pong(c);
  // The instrument is given as a number by instIdCode, the same value the instruments row
  // published.
  ASSERT_TRUE(c.send_text(
      R"({"id":"nqv00000000002a","op":"order","args":[{"instIdCode":10459,"tdMode":"cross",)"
      R"("clOrdId":"w1","side":"buy","ordType":"limit","px":"49000.0","sz":"1"}]})"));
  std::vector<Rows> frames = TradeRig::until_pong(c);
  ASSERT_FALSE(frames.empty());
  // The reply to the op comes ahead of the push it causes, so the first frame is the reply.
  r = frames[0];
  EXPECT_EQ(r.top["id"], "nqv00000000002a");
  EXPECT_EQ(r.top["op"], "order");
  EXPECT_EQ(r.top["code"], "0");
  EXPECT_EQ(r.top["msg"], "");
  EXPECT_NE(r.top.count("inTime"), 0u);
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0]["sCode"], "0");
  EXPECT_EQ(r.data[0]["clOrdId"], "w1");
  const std::string id = r.data[0]["ordId"];
  ASSERT_FALSE(id.empty());
  std::vector<Fields> o = TradeRig::pushes(frames, "orders");
  ASSERT_EQ(o.size(), 1u);
  // The push names the instrument by instId although the order used the code.
  EXPECT_EQ(o[0].at("instId"), "BTC-USDT-SWAP");
  EXPECT_EQ(o[0].at("state"), "live");

  // The table is built after the order was placed because two of its requests contain that ordId.
  struct Case {
    const char* name;
    std::string request;
    std::string op, code, s_code;
    std::string state, amend_result;  // of the push, when one follows
  } cases[] = {
      {"amend",
       R"({"id":"a1","op":"amend-order","args":[{"instId":"BTC-USDT-SWAP",)"
       R"("clOrdId":"w1","reqId":"q9","newSz":"2"}]})",
       "amend-order", "0", "0", "live", "0"},
      {"amend of none",
       R"({"id":"a2","op":"amend-order","args":[{"instId":"BTC-USDT-SWAP",)"
       R"("ordId":"77","reqId":"q10","newSz":"2"}]})",
       "amend-order", "1", "51503", "", ""},
      {"cancel",
       R"({"id":"c1","op":"cancel-order","args":[{"instIdCode":10459,"ordId":")" + id + R"("}]})",
       "cancel-order", "0", "0", "canceled", ""},
      {"cancel again",
       R"({"id":"c2","op":"cancel-order","args":[{"instId":"BTC-USDT-SWAP",)"
       R"("ordId":")" +
           id + R"("}]})",
       "cancel-order", "1", "51401", "", ""},
      {"order of an unknown code",
       R"({"id":"o2","op":"order","args":[{"instIdCode":1,)"
       R"("tdMode":"cross","side":"buy","ordType":"market","sz":"1"}]})",
       "order", "1", "51001", "", ""},
  };
  // Order matters here as well: "cancel again" finds the order finished only because the row
  // before it cancelled it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.send_text(k.request));
    frames = TradeRig::until_pong(c);
    ASSERT_FALSE(frames.empty());
    r = frames[0];
    EXPECT_EQ(r.top["op"], k.op);
    EXPECT_EQ(r.top["code"], k.code);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0]["sCode"], k.s_code);
    // The reqId comes back in a refused amendment too, so a client can match the failure.
    if (k.op == "amend-order") {
      EXPECT_EQ(r.data[0].count("reqId"), 1u);
    }
    o = TradeRig::pushes(frames, "orders");
    // A refused op changes no order and therefore pushes nothing.
    ASSERT_EQ(o.size(), k.state.empty() ? 0u : 1u);
    if (k.state.empty()) continue;
    EXPECT_EQ(o[0].at("ordId"), id);
    EXPECT_EQ(o[0].at("clOrdId"), "w1");
    EXPECT_EQ(o[0].at("state"), k.state);
    EXPECT_EQ(o[0].at("amendResult"), k.amend_result);
    // Only the successful amendment has this field filled, so q9 and the new size are checked in
    // that row alone.
    if (!k.amend_result.empty()) {
      EXPECT_EQ(o[0].at("reqId"), "q9");
      EXPECT_EQ(o[0].at("sz"), "2.00");
    }
  }
  ASSERT_TRUE(c.send_text(R"({"id":"u1","op":"batch-anything","args":[{}]})"));
  r = TradeRig::frame(c);
  EXPECT_EQ(r.top["event"], "error");
  EXPECT_EQ(r.top["code"], "60012");
  // Ops on the private stream are logged under the method PRIVATE with the op as their path.
  EXPECT_EQ(rig.fake.count_calls("PRIVATE", "order", {"clOrdId=w1", "instIdCode=10459"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("PRIVATE", "amend-order", {"reqId=q9"}), 1u);
  // Both cancels were received, including the one that was refused.
  EXPECT_EQ(rig.fake.count_calls("PRIVATE", "cancel-order"), 2u);
  // Only c counts: the order on the first link was refused before a login and did not make it a
  // trade link.
  EXPECT_EQ(rig.fake.trade_links(), 1u);
  EXPECT_EQ(rig.fake.logged_in_private(), 1u);
}

// Private links dropped (and refused with 503 while down) while links that traded stay;
// links that traded dropped while the others stay, and while trade is down a trade op ends
// its link unanswered.
TEST(OkxFakeTrading, PrivateAndTradeLinksDropAndBlock) {
  TradeRig rig;
  WsTestClient a = rig.stream("/ws/v5/private");
  rig.log_in(a);
  WsTestClient b = rig.stream("/ws/v5/private");
  rig.log_in(b);
  ASSERT_TRUE(
      a.send_text(R"({"id":"t1","op":"order","args":[{"instId":"BTC-USDT-SWAP","tdMode":"cross",)"
                  R"("side":"buy","ordType":"limit","px":"49000.0","sz":"1"}]})"));
  EXPECT_EQ(TradeRig::frame(a).top["op"], "order");
  // An accepted order op is what makes a logged-in private link a trade link; b has sent none so
  // far.
  EXPECT_EQ(rig.fake.trade_links(), 1u);
  rig.fake.drop_trade();
  EXPECT_TRUE(a.wait_end());
  EXPECT_FALSE(a.saw_close_frame());
  // Collecting up to a pong would record a failure if this link had been dropped as well.
  TradeRig::until_pong(b);  // the link that never traded stays
  EXPECT_FALSE(b.ended());

  // With true the fault stays in force. At this point no open link has traded, so b survives the
  // call and is ended only when it sends its op.
  rig.fake.drop_trade(true);
  ASSERT_TRUE(b.send_text(
      R"({"id":"t2","op":"cancel-order","args":[{"instId":"BTC-USDT-SWAP","ordId":"1"}]})"));
  EXPECT_TRUE(b.wait_end());
  // The order placed over the dropped link is still resting: losing a connection cancels nothing.
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  rig.fake.unblock();
  WsTestClient c = rig.stream("/ws/v5/private");
  rig.log_in(c);
  // Even a cancel that names no known order is answered and marks the link as one that trades,
  // which is what protects it from the private fault below.
  ASSERT_TRUE(c.send_text(
      R"({"id":"t3","op":"cancel-order","args":[{"instId":"BTC-USDT-SWAP","clOrdId":"nope"}]})"));
  EXPECT_EQ(TradeRig::frame(c).top["op"], "cancel-order");

  // A private fault spares the links that carry trade ops: those are the trade faults'.
  WsTestClient d = rig.stream("/ws/v5/private");
  rig.log_in(d);
  rig.fake.drop_private(true);
  EXPECT_TRUE(d.wait_end());
  EXPECT_FALSE(d.saw_close_frame());
  // Still answering after the private drop, because it carried a trade op.
  TradeRig::until_pong(c);
  EXPECT_FALSE(c.ended());
  WsTestClient refused = rig.stream("/ws/v5/private");
  EXPECT_FALSE(refused.upgraded());
  // Refused during the HTTP upgrade, so the client sees a status line and never a stream.
  EXPECT_NE(refused.status_line().find("503"), std::string::npos) << refused.status_line();
  WsTestClient md = rig.stream();  // the public path is not blocked
  EXPECT_TRUE(md.upgraded());
  rig.fake.unblock();
  WsTestClient back = rig.stream("/ws/v5/private");
  rig.log_in(back);
  EXPECT_TRUE(back.upgraded());
  // The two are c and the link just opened. The count is waited for, since the fake may need a
  // moment to take note of links that came and went.
  EXPECT_TRUE(quovix::test::eventually([&] { return rig.fake.logged_in_private() == 2; }));
}

}  // namespace
