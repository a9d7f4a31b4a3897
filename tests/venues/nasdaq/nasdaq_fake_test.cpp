// The loopback Nasdaq exchange: its model's OUCH replies and ITCH messages read back at the
// documented offsets (and through the venue's own reply length rule), its GLIMPSE snapshot
// joined with the stream against a plain reference book, and its servers over loopback
// with a blocking client written here.

#include "support/nasdaq_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/eventually.hpp"
#include "venues/nasdaq/ouch_decoder.hpp"

namespace {

using quovix::test::NasdaqFake;
using quovix::test::NasdaqFakeOptions;
using quovix::test::NasdaqFill;
using quovix::test::NasdaqModel;
using quovix::test::NasdaqModelConfig;
using quovix::test::NasdaqOrder;

// Nanoseconds since midnight: 34,200 s is 9.5 hours. The value fits six bytes as well as eight, so
// the same constant is compared with both the ITCH and the OUCH timestamps.
constexpr uint64_t kT = 34'200'123'456'789;  // 09:30:00.123456789

// Reads a big-endian number of up to eight bytes. The cast to uint8_t keeps a byte such as 0xe8
// from being sign-extended over the higher bits, and at() throws on a message that is too short
// instead of reading past it.
uint64_t be(const std::string& m, std::size_t at, std::size_t width) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(m.at(at + i));
  return v;
}

// The inverse of be(): byte i takes the bits at 8 * (width - 1 - i), so 1000 in two bytes is 03
// e8. A value too large for the width loses its high bytes silently, and a width above 8 would
// shift too far.
std::string be_bytes(uint64_t v, std::size_t width) {
  std::string s(width, '\0');
  for (std::size_t i = 0; i < width; ++i) s[i] = static_cast<char>(v >> (8 * (width - 1 - i)));
  return s;
}

// Pads on the right with spaces to the fixed field width; a longer string is cut to it.
std::string text(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

// Takes two digits at a time; an odd last digit is ignored, and stoi throws when a pair does not
// start with a hex digit.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Two letters and twelve hex digits give the 14 bytes the layouts reserve, so 1 becomes
// qv000000000001. Deriving it from the UserRefNum lets a test work out the value a reply should
// echo.
std::string clordid(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "qv%012x", n);
  return buf;
}

// Inbound messages, from the Enter, Replace and Cancel Order layouts.
std::string enter(uint32_t user_ref, char side, uint32_t shares, const std::string& stock,
                  uint64_t price, char tif = '0', const std::string& appendage = {},
                  std::optional<uint16_t> appendage_len = {}) {
  // Without an appendage this is 47 bytes: 1 + 4 + 1 + 4 + 8 + 8 + 1 + 4 + 14 + 2. The length
  // field normally follows the appendage, but appendage_len overrides it so that a case can
  // announce bytes that are not there.
  std::string m = "O" + be_bytes(user_ref, 4) + side + be_bytes(shares, 4) + text(stock, 8) +
                  be_bytes(price, 8) + tif + "YPNN" + clordid(user_ref) +
                  be_bytes(appendage_len.value_or(static_cast<uint16_t>(appendage.size())), 2) +
                  appendage;
  return m;
}

// The new UserRefNum also supplies the new client order id, so a reply to replace(1, 2, ...) is
// expected to carry clordid(2).
std::string replace(uint32_t original, uint32_t user_ref, uint32_t shares, uint64_t price) {
  return "U" + be_bytes(original, 4) + be_bytes(user_ref, 4) + be_bytes(shares, 4) +
         be_bytes(price, 8) + "0YN" + clordid(user_ref) + be_bytes(0, 2);
}

// The second number is the shares to leave, not the shares to take off: 40 on an order of 100
// cancels 60, and 0 cancels all of it.
std::string cancel(uint32_t user_ref, uint32_t leave) {
  return "X" + be_bytes(user_ref, 4) + be_bytes(leave, 4) + be_bytes(0, 2);
}

// With no background levels the first order entered gets reference 1000 and the next 1001, and the
// ITCH messages come from the test's own orders alone. The frozen clock makes whole replies
// comparable byte for byte.
NasdaqModelConfig table_config() {
  NasdaqModelConfig c;
  c.levels = 0;
  c.first_reference = 1000;
  c.clock = [] { return kT; };
  return c;
}

// A field at an offset: a number of width bytes, or bytes when text is set.
struct Field {
  // When bytes is not empty it decides the comparison and number is ignored, so the 0 in {18, 8,
  // 0, "MSFT    "} is a filler. A one-character field is written as a number of width 1, such as
  // {13, 1, 'S'}.
  std::size_t at;
  std::size_t width;
  uint64_t number = 0;
  std::string bytes = {};
};

// An ASSERT here leaves this function but not the test that called it, so the caller goes on after
// a failure.
void expect_fields(const std::string& m, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    SCOPED_TRACE("offset " + std::to_string(f.at));
    // Bounds come first, so a short message is reported as a failure at this offset rather than as
    // an exception from substr or at.
    ASSERT_LE(f.at + f.width, m.size());
    if (!f.bytes.empty()) {
      EXPECT_EQ(m.substr(f.at, f.width), f.bytes);
    } else {
      EXPECT_EQ(be(m, f.at, f.width), f.number);
    }
  }
}

// The venue's rule for a reply, and the timestamp every reply carries at 1.
void expect_reply_valid(const std::string& r) {
  // The check is the decoder's own length rule, so the fake cannot drift into replies that the
  // code under test would refuse.
  EXPECT_TRUE(quovix::venues::nasdaq::ouch_reply_well_formed(
      reinterpret_cast<const uint8_t*>(r.data()), r.size()))
      << "type " << r[0] << " of " << r.size() << " bytes";
  EXPECT_EQ(be(r, 1, 8), kT);
}

// Runs each table row on a fresh model: the setup messages go in, their ITCH is thrown away, then
// one message is sent and both its reply and the ITCH it caused are compared.
TEST(NasdaqModelOuch, RepliesAndItchFollowTheLayouts) {
  // Golden bytes from python3 struct: the Enter Order
  //   ">cIcI8sQccccc14sH" 'O',1,'B',100,"AAPL    ",123400,'0','Y','P','N','N',"qv123456789abc",0
  // its Order Accepted
  //   ">cQIcI8sQccQcccc14sH" 'A',T,1,'B',100,"AAPL    ",123400,'0','Y',1000,'P','N','N','L',
  //   "qv123456789abc",0
  // and the ITCH Add ">cHH6sQcI8sI" 'A',1,0,T,1000,'B',100,"AAPL    ",123400.
  const std::string golden_enter = unhex(
      "4f0000000142000000644141504c20202020000000000001e2083059504e4e71763132333435363738396162"
      "630000");
  const std::string golden_accepted = unhex(
      "4100001f1ad635bd150000000142000000644141504c20202020000000000001e208305900000000000003e8"
      "504e4e4c71763132333435363738396162630000");
  const std::string golden_add =
      unhex("41000100001f1ad635bd1500000000000003e842000000644141504c202020200001e208");
  // An appendage element starts with a length that counts the tag and the value but not itself: 1
  // + 4 = 5. The reply that echoes it is therefore 64 + 6 = 70 bytes long. The explicit size 2
  // makes the string from the two raw bytes alone.
  const std::string min_qty_200 = std::string("\x05\x03", 2) + be_bytes(200, 4);

  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string message;
    char reply;  // 0: none
    std::size_t length;
    // Only the offsets named here are compared; a row that leaves the list empty relies on the
    // type, the length and, where given, the golden bytes.
    std::vector<Field> fields;
    std::string itch;                // types of the ITCH messages it caused
    std::vector<Field> itch_fields;  // of the last of them
    std::string golden_reply = {};
    std::string golden_itch = {};
  };
  // Prices carry four decimals, so 1'490'000 is 149.00 and 1'490'050 is half a cent off the tick.
  // The rejected rows expect an empty ITCH string, which also proves that a refused order leaves
  // no trace on the feed.
  const std::vector<Case> cases = {
      {"an order rests", {}, golden_enter, 'A', 64, {}, "A", {}, golden_accepted, golden_add},
      {"a fill-or-kill ends at once, its MinQty echoed",
       {},
       enter(1, 'S', 200, "MSFT", 4'010'000, '3', min_qty_200),
       'A',
       70,
       {{13, 1, 'S'},
        {14, 4, 200},
        {18, 8, 0, "MSFT    "},
        {34, 1, '3'},
        {47, 1, 'D'},
        {62, 2, 6},
        {64, 6, 0, min_qty_200}},
       "",
       {}},
      {"a short sale rests on the sell side",
       {},
       enter(1, 'T', 300, "AAPL", 1'510'000),
       'A',
       64,
       {{13, 1, 'T'}, {36, 8, 1000}, {47, 1, 'L'}, {48, 14, 0, clordid(1)}},
       "A",
       {{11, 8, 1000}, {19, 1, 'S'}, {20, 4, 300}, {32, 4, 1'510'000}}},
      {"an unknown symbol",
       {},
       enter(1, 'B', 100, "ZZZZ", 1'490'000),
       'J',
       29,
       {{9, 4, 1}, {13, 2, 23}, {15, 14, 0, clordid(1)}},
       "",
       {}},
      {"no shares", {}, enter(1, 'B', 0, "AAPL", 1'490'000), 'J', 29, {{13, 2, 19}}, "", {}},
      {"a price off the tick",
       {},
       enter(1, 'B', 100, "AAPL", 1'490'050),
       'J',
       29,
       {{13, 2, 29}},
       "",
       {}},
      {"a buy through the best offer",
       {enter(1, 'S', 100, "AAPL", 1'500'000)},
       enter(2, 'B', 100, "AAPL", 1'500'000),
       'J',
       29,
       {{9, 4, 2}, {13, 2, 18}},
       "",
       {}},
      {"a side letter of none",
       {},
       enter(1, 'X', 100, "AAPL", 1'490'000),
       'J',
       29,
       {{13, 2, 9}},
       "",
       {}},
      {"a UserRefNum used before",
       {enter(5, 'B', 100, "AAPL", 1'490'000)},
       enter(5, 'B', 100, "AAPL", 1'480'000),
       'J',
       29,
       {{9, 4, 5}, {13, 2, 10}},
       "",
       {}},
      {"an appendage element past its end",
       {},
       enter(1, 'B', 100, "AAPL", 1'490'000, '0', std::string("\x05\x02", 2) + "AB"),
       'J',
       29,
       {{13, 2, 10}},
       "",
       {}},
      {"an appendage length the message does not hold",
       {},
       enter(1, 'B', 100, "AAPL", 1'490'000, '0', {}, 3),
       'J',
       29,
       {{13, 2, 10}},
       "",
       {}},
      {"an Enter Order one byte short",
       {},
       golden_enter.substr(0, 46),
       'J',
       29,
       {{9, 4, 1}, {13, 2, 10}},
       "",
       {}},
      {"a MinQty above the order",
       {},
       enter(1, 'B', 100, "AAPL", 1'490'000, '3', min_qty_200),
       'J',
       29,
       {{13, 2, 13}},
       "",
       {}},
      {"a replace",
       {enter(1, 'B', 100, "AAPL", 1'490'000)},
       replace(1, 2, 200, 1'480'000),
       'U',
       68,
       {{9, 4, 1},
        {13, 4, 2},
        {17, 1, 'B'},
        {18, 4, 200},
        {22, 8, 0, "AAPL    "},
        {30, 8, 1'480'000},
        {38, 1, '0'},
        {40, 8, 1001},
        {51, 1, 'L'},
        {52, 14, 0, clordid(2)},
        {66, 2, 0}},
       "U",
       {{1, 2, 1}, {11, 8, 1000}, {19, 8, 1001}, {27, 4, 200}, {31, 4, 1'480'000}}},
      {"a replace of no live order",
       {},
       replace(1, 2, 200, 1'480'000),
       'J',
       29,
       {{9, 4, 2}, {13, 2, 21}, {15, 14, 0, clordid(2)}},
       "",
       {}},
      {"a replace through the best offer",
       {enter(1, 'B', 100, "AAPL", 1'490'000), enter(2, 'S', 100, "AAPL", 1'500'000)},
       replace(1, 3, 100, 1'500'000),
       'J',
       29,
       {{9, 4, 3}, {13, 2, 18}},
       "",
       {}},
      {"a cancel of all of it",
       {enter(1, 'B', 100, "AAPL", 1'490'000)},
       cancel(1, 0),
       'C',
       18,
       {{9, 4, 1}, {13, 4, 100}, {17, 1, 'U'}},
       "D",
       {{0, 1, 'D'}, {11, 8, 1000}}},
      {"a cancel down to 40 shares",
       {enter(1, 'B', 100, "AAPL", 1'490'000)},
       cancel(1, 40),
       'C',
       18,
       {{13, 4, 60}, {17, 1, 'U'}},
       "X",
       {{11, 8, 1000}, {19, 4, 60}}},
      {"a cancel of no live order", {}, cancel(7, 0), 'I', 13, {{9, 4, 7}}, "", {}},
      {"a cancel leaving more than is left",
       {enter(1, 'B', 100, "AAPL", 1'490'000)},
       cancel(1, 500),
       0,
       0,
       {},
       "",
       {}},
      {"a type of none", {}, "Q" + be_bytes(1, 4), 0, 0, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NasdaqModel model(table_config());
    // Every setup message must give exactly one reply; otherwise the row would be testing a state
    // other than the one it names.
    for (const std::string& s : c.setup) ASSERT_EQ(model.on_ouch(s).size(), 1u);
    (void)model.take_itch();
    // The order matters: the setup's ITCH was drained just before, so what take_itch() returns
    // after this call was caused by this message alone.
    const std::vector<std::string> replies = model.on_ouch(c.message);
    const std::vector<std::string> itch = model.take_itch();
    // Silence is an expected result for some messages. The ITCH comparison below still runs for
    // them.
    if (c.reply == 0) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      const std::string& r = replies[0];
      EXPECT_EQ(r[0], c.reply);
      EXPECT_EQ(r.size(), c.length);
      expect_reply_valid(r);
      expect_fields(r, c.fields);
      if (!c.golden_reply.empty()) {
        EXPECT_EQ(r, c.golden_reply);
      }
    }
    // Joining the type letters checks the count and the order of the ITCH messages in one
    // comparison.
    std::string types;
    for (const std::string& m : itch) types += m[0];
    EXPECT_EQ(types, c.itch);
    if (!itch.empty()) {
      expect_fields(itch.back(), c.itch_fields);
      // ITCH keeps its timestamp in six bytes at offset 5, where the OUCH replies have eight bytes
      // at 1.
      EXPECT_EQ(be(itch.back(), 5, 6), kT);
      if (!c.golden_itch.empty()) {
        EXPECT_EQ(itch.back(), c.golden_itch);
      }
    }
  }
}

// One model is carried through the whole test, so the later numbers depend on the earlier steps:
// match numbers run 1 then 2, and UserRefNum 1 has 100 - 30 = 70 shares left when the session
// ends.
TEST(NasdaqModelOuch, ExecutionsOnCommandAndTheSessionsEnd) {
  NasdaqModel model(table_config());
  ASSERT_EQ(model.on_ouch(enter(1, 'B', 100, "AAPL", 123'400))[0][0], 'A');
  ASSERT_EQ(model.on_ouch(enter(3, 'S', 50, "MSFT", 4'100'000))[0][0], 'A');
  (void)model.take_itch();

  // Golden bytes from python3 struct ">cQIIQcQH": 'E',T,1,30,123400,'A',1,0.
  std::vector<std::string> replies;
  NasdaqFill f = model.execute(1, 30, replies);
  ASSERT_TRUE(f.done);
  EXPECT_EQ(f.remaining, 70u);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0],
            unhex("4500001f1ad635bd15000000010000001e000000000001e2084100000000000000010000"));
  expect_reply_valid(replies[0]);
  std::vector<std::string> itch = model.take_itch();
  ASSERT_EQ(itch.size(), 1u);
  // The stream names the order by its reference, 1000, while the reply names it by UserRefNum; the
  // match number is 1 in both.
  expect_fields(itch[0], {{0, 1, 'E'}, {1, 2, 1}, {11, 8, 1000}, {19, 4, 30}, {23, 8, 1}});

  // The newest is UserRefNum 3; without shares all it has; then it is gone.
  replies.clear();
  f = model.execute(0, 0, replies);
  ASSERT_TRUE(f.done);
  EXPECT_EQ(f.user_ref, 3u);
  EXPECT_EQ(f.shares, 50u);
  EXPECT_EQ(f.remaining, 0u);
  expect_fields(replies.at(0),
                {{9, 4, 3}, {13, 4, 50}, {17, 8, 4'100'000}, {25, 1, 'A'}, {26, 8, 2}});
  // Order 3 was filled completely, so it can no longer be executed, and the refusal must add
  // nothing to the replies already collected.
  EXPECT_FALSE(model.execute(3, 1, replies).done);
  EXPECT_EQ(replies.size(), 1u);
  ASSERT_EQ(model.session_orders().size(), 1u);

  // The connection ends: what is left of UserRefNum 1 is canceled, on both sides.
  (void)model.take_itch();
  const std::vector<std::string> cancels = model.cancel_session();
  ASSERT_EQ(cancels.size(), 1u);
  expect_reply_valid(cancels[0]);
  // The 70 shares are what the first execution left. The reason is Z here, where a cancel the
  // client asked for carries U.
  expect_fields(cancels[0], {{0, 1, 'C'}, {9, 4, 1}, {13, 4, 70}, {17, 1, 'Z'}});
  itch = model.take_itch();
  ASSERT_EQ(itch.size(), 1u);
  expect_fields(itch[0], {{0, 1, 'D'}, {11, 8, 1000}});
  EXPECT_TRUE(model.session_orders().empty());
  EXPECT_TRUE(model.book().empty());
  // A second call finds nothing left to cancel, so ending a session twice does not repeat the
  // cancels.
  EXPECT_TRUE(model.cancel_session().empty());
}

// A plain reference book of the ITCH messages, independent of the model's containers.
struct RefBook {
  // Holds exactly the fields both sides can supply. The defaulted comparison lets two whole order
  // maps be compared with a single EXPECT_EQ.
  struct Entry {
    uint16_t locate;
    char side;
    uint32_t shares;
    uint32_t price;
    bool operator==(const Entry&) const = default;
  };
  std::map<uint64_t, Entry> orders;
  std::map<uint16_t, std::string> stocks;
  // Problems are collected as text instead of asserted inside apply(), which lets the caller add
  // the step number. An empty string means the stream has been consistent so far.
  std::string errors;

  // An unlisted type gives 0. Since apply() has already read one byte, such a message cannot match
  // that length and is recorded as an error.
  static std::size_t length_of(char type) {
    static const std::map<char, std::size_t> kLen = {{'R', 39}, {'S', 12}, {'A', 36}, {'E', 31},
                                                     {'X', 23}, {'D', 19}, {'U', 35}, {'P', 44}};
    const auto f = kLen.find(type);
    return f == kLen.end() ? 0 : f->second;
  }

  void fail(const std::string& why) { errors += why + "; "; }

  void apply(const std::string& m) {
    const char type = m.at(0);
    if (m.size() != length_of(type)) return fail(std::string("length of ") + type);
    const auto locate = static_cast<uint16_t>(be(m, 1, 2));
    // The reference sits at 11 to 18 in the order messages. A 12-byte S message is too short to
    // hold one, and in an R message those bytes are the symbol, but neither case uses the number.
    const uint64_t ref = m.size() >= 19 ? be(m, 11, 8) : 0;
    const auto found = orders.find(ref);
    switch (type) {
      case 'R':
        stocks[locate] = m.substr(11, 8);
        break;
      case 'A':
        // An Add must follow the R message for its locate code and repeat the same padded symbol.
        // A reference already in the book is an error too.
        if (!stocks.count(locate) || m.substr(24, 8) != stocks[locate]) return fail("A stock");
        if (found != orders.end()) return fail("A twice");
        orders[ref] = {locate, m[19], static_cast<uint32_t>(be(m, 20, 4)),
                       static_cast<uint32_t>(be(m, 32, 4))};
        break;
      case 'E':
      case 'X': {
        if (found == orders.end() || found->second.locate != locate) return fail("E/X unknown");
        const auto n = static_cast<uint32_t>(be(m, 19, 4));
        // A partial cancel must leave something, because removing the whole order is the job of D,
        // while an execution may take the last share. For an order of 100, X with 100 is an error
        // and E with 100 erases it.
        if (n == 0 || n > found->second.shares || (type == 'X' && n == found->second.shares)) {
          return fail("E/X shares");
        }
        found->second.shares -= n;
        if (found->second.shares == 0) orders.erase(found);
        break;
      }
      case 'D':
        if (found == orders.end()) return fail("D unknown");
        orders.erase(found);
        break;
      case 'U': {
        // The message carries no side or stock, so both are taken over from the old entry. The new
        // reference must be unused, and the entry is copied before erase() invalidates the
        // iterator.
        const uint64_t next = be(m, 19, 8);
        if (found == orders.end() || orders.count(next)) return fail("U refs");
        Entry e = found->second;
        e.shares = static_cast<uint32_t>(be(m, 27, 4));
        e.price = static_cast<uint32_t>(be(m, 31, 4));
        orders.erase(found);
        orders[next] = e;
        break;
      }
      // S and P pass the length check but do not change the book.
      default:
        break;
    }
  }

  // A bid at or above an offer of the same stock.
  bool crossed() const {
    // A missing bid may start at 0 because max() replaces it, but a missing offer has to be tested
    // with count(), since a default of 0 would look like the best price. Equal prices count as
    // crossed.
    std::map<uint16_t, uint32_t> bid, ask;
    for (const auto& [ref, e] : orders) {
      if (e.side == 'B') bid[e.locate] = std::max(bid[e.locate], e.price);
      if (e.side == 'S' && (!ask.count(e.locate) || e.price < ask[e.locate])) {
        ask[e.locate] = e.price;
      }
    }
    for (const auto& [locate, b] : bid) {
      if (ask.count(locate) && b >= ask.at(locate)) return true;
    }
    return false;
  }
};

// Brings the model's own list into the map form of RefBook, keyed by reference, so that the order
// of the list does not matter.
std::map<uint64_t, RefBook::Entry> book_of(const std::vector<NasdaqOrder>& orders) {
  std::map<uint64_t, RefBook::Entry> out;
  for (const NasdaqOrder& o : orders) out[o.reference] = {o.locate, o.side, o.shares, o.price};
  return out;
}

// Keeps two books for each seed. One applies the whole stream from its first message; the other
// starts from a snapshot in the middle and applies only what follows. They must agree with each
// other and with the model at the end.
TEST(NasdaqModelStream, SnapshotJoinedWithTheStreamGivesTheBook) {
  for (const uint64_t seed : {7ULL, 1234ULL}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NasdaqModelConfig config;
    config.seed = seed;
    config.clock = [] { return kT; };
    NasdaqModel model(config);
    std::vector<std::string> stream = model.take_itch();
    ASSERT_GE(stream.size(), 5u);
    // The stream opens with a fixed run of five messages: an event, one directory entry for each
    // of the two stocks, and two more events. The directory has to come before any Add, or RefBook
    // would refuse it.
    expect_fields(stream[0], {{0, 1, 'S'}, {11, 1, 'O'}});
    expect_fields(stream[1], {{0, 1, 'R'}, {1, 2, 1}, {11, 8, 0, "AAPL    "}});
    expect_fields(stream[2], {{0, 1, 'R'}, {1, 2, 2}, {11, 8, 0, "MSFT    "}});
    expect_fields(stream[3], {{0, 1, 'S'}, {11, 1, 'S'}});
    expect_fields(stream[4], {{0, 1, 'S'}, {11, 1, 'Q'}});

    RefBook full;
    RefBook joined;
    // Zero doubles as the mark for no snapshot yet; a real end sequence is at least 6 here,
    // because the five opening messages come first.
    uint64_t snapshot_end = 0;
    std::set<char> seen;
    uint32_t user_ref = 0;
    for (const std::string& m : stream) full.apply(m);
    for (int i = 0; i < 3000; ++i) {
      model.step();
      if (i % 40 == 0) {
        // Session orders well away from the background, some filled or canceled later.
        const char side = (i / 40) % 2 == 0 ? 'B' : 'S';
        const uint32_t price = side == 'B' ? 1'470'000 : 1'530'000;
        ASSERT_EQ(model.on_ouch(enter(++user_ref, side, 500, "AAPL", price))[0][0], 'A');
      }
      // Naming no order picks the newest, so 100 shares come off the latest order of 500. Whether
      // anything was filled is not checked, because the books are compared later.
      if (i % 120 == 60) {
        std::vector<std::string> replies;
        (void)model.execute(0, 100, replies);
      }
      // At step 100 the last UserRefNum is 3, entered at step 80. Orders before it stay in the
      // book, so the snapshot has session orders to carry.
      if (i % 200 == 100) (void)model.on_ouch(cancel(user_ref, 0));
      if (i == 1500) {
        // The snapshot is taken before the pending ITCH is drained. Those messages are already
        // part of it, so they go to the full book but not to the joined one, where they would be
        // applied twice. Step 1500 also makes a fill and a cancel, so session activity is among
        // them.
        const quovix::test::NasdaqSnapshot snap = model.snapshot();
        std::vector<std::string> pending = model.take_itch();
        for (const std::string& m : pending) {
          stream.push_back(m);
          full.apply(m);
        }
        // Sequence numbers start at 1, so after n messages the next one is n + 1. The snapshot
        // names the first message that still has to be applied.
        EXPECT_EQ(snap.end_sequence, stream.size() + 1);
        ASSERT_GE(snap.messages.size(), 2u);
        EXPECT_EQ(snap.messages[0][0], 'R');
        EXPECT_EQ(snap.messages[1][0], 'R');
        for (std::size_t k = 2; k < snap.messages.size(); ++k) {
          EXPECT_EQ(snap.messages[k][0], 'A');
        }
        for (const std::string& m : snap.messages) joined.apply(m);
        EXPECT_EQ(joined.orders, full.orders);
        snapshot_end = snap.end_sequence;
        // The drain below has been done already for this step. Errors stay in the string, so the
        // next step reports any found here.
        continue;
      }
      for (std::string& m : model.take_itch()) {
        stream.push_back(m);
        full.apply(m);
        if (snapshot_end != 0) joined.apply(m);
      }
      ASSERT_TRUE(full.errors.empty()) << full.errors << " at step " << i;
      ASSERT_FALSE(full.crossed()) << "at step " << i;
    }
    // Proves that the walk reached all eight message types; without this the book comparison could
    // pass while some branch was never used.
    for (const std::string& m : stream) seen.insert(m[0]);
    EXPECT_EQ(seen, (std::set<char>{'R', 'S', 'A', 'E', 'X', 'D', 'U', 'P'}));
    EXPECT_TRUE(joined.errors.empty()) << joined.errors;
    EXPECT_EQ(full.orders, book_of(model.book()));
    EXPECT_EQ(joined.orders, full.orders);
    EXPECT_EQ(model.next_sequence(), stream.size() + 1);

    // The same seed walks the same way; another does not.
    NasdaqModel again(config);
    // Three models are compared: a and c share a seed and must give identical bytes, and b has the
    // next seed and must differ. The seed is put back before the third is built.
    config.seed = seed + 1;
    NasdaqModel other(config);
    std::vector<std::string> a = again.take_itch(), b = other.take_itch();
    for (int i = 0; i < 200; ++i) {
      again.step();
      other.step();
      for (std::string& m : again.take_itch()) a.push_back(m);
      for (std::string& m : other.take_itch()) b.push_back(m);
    }
    config.seed = seed;
    NasdaqModel first(config);
    std::vector<std::string> c = first.take_itch();
    for (int i = 0; i < 200; ++i) {
      first.step();
      for (std::string& m : first.take_itch()) c.push_back(m);
    }
    EXPECT_EQ(a, c);
    EXPECT_NE(a, b);
  }
}

// The rows are, in order: no symbols, an empty name, a nine-letter name for an eight-byte field, a
// repeated name, a repeated locate code, locate 0, a price off the cent, and a price of one cent,
// which is on the tick but too low.
TEST(NasdaqModelStream, RefusesBadSymbols) {
  const std::vector<std::vector<quovix::test::NasdaqSymbol>> bad = {
      {},
      {{"", 1, 1'500'000}},
      {{"TOOLONGSY", 1, 1'500'000}},
      {{"AAPL", 1, 1'500'000}, {"AAPL", 2, 1'500'000}},
      {{"AAPL", 1, 1'500'000}, {"MSFT", 1, 1'500'000}},
      {{"AAPL", 0, 1'500'000}},
      {{"AAPL", 1, 1'500'050}},
      {{"AAPL", 1, 100}},
  };
  for (const auto& symbols : bad) {
    NasdaqModelConfig c;
    c.symbols = symbols;
    EXPECT_THROW(NasdaqModel{c}, std::invalid_argument);
  }
}

// ---- over loopback ----

struct Packet {
  char type = 0;  // 0: the connection ended
  std::string payload;
};

// A blocking client for length-prefixed packets. It owns its socket, so it cannot be copied, and
// the tests use its scope to end a connection: leaving the block closes it.
class SoupClient {
 public:
  explicit SoupClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SoupClient() { ::close(fd_); }
  SoupClient(const SoupClient&) = delete;
  SoupClient& operator=(const SoupClient&) = delete;

  bool connected() const { return connected_; }

  void send(char type, const std::string& payload) {
    // The length counts the type byte and the payload but not itself, so an 11-byte cancel goes
    // out with length 12.
    const std::string p = be_bytes(payload.size() + 1, 2) + type + payload;
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // signal that would kill the test program.
    ASSERT_EQ(::send(fd_, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
  }
  void login(const std::string& user, const std::string& password, uint64_t sequence) {
    // The payload is 46 bytes: user 6, password 10, a blank session of 10 and the sequence
    // right-aligned in 20. The padding cannot go negative, since a 64-bit number has at most 20
    // digits.
    const std::string digits = std::to_string(sequence);
    send('L', text(user, 6) + text(password, 10) + text("", 10) +
                  std::string(20 - digits.size(), ' ') + digits);
  }

  // The next packet within the limit, heartbeats skipped; nullopt at the limit.
  std::optional<Packet> next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The deadline is fixed once, so a steady run of heartbeats cannot extend the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered bytes are tried before the socket, because one recv() may bring several packets
      // or only part of one. With 00 03 in front, one type byte and two payload bytes follow, and
      // five bytes are erased.
      if (in_.size() >= 2) {
        const std::size_t len = be(in_, 0, 2);
        if (len >= 1 && in_.size() >= len + 2) {
          Packet p{in_[2], in_.substr(3, len - 1)};
          in_.erase(0, len + 2);
          if (p.type == 'H') continue;
          return p;
        }
      }
      // Reached only when no complete packet is buffered, so what arrived before the close is
      // delivered first.
      if (ended_) return Packet{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again, and the deadline check above
      // decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
      } else {
        in_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string in_;
};

class UdpSocket {
 public:
  UdpSocket(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // The socket must be bound before the fake publishes, or the first packets would be lost. Port
    // 0 lets the system choose one.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool bound() const { return bound_; }

  std::optional<std::string> receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // The next message packet (heartbeats skipped) within ms.
  std::optional<std::string> receive_messages(int ms) {
    for (;;) {
      std::optional<std::string> d = receive(ms);
      // The header is 20 bytes: session 10, sequence 8, message count 2. A count of 0 is a
      // heartbeat. The wait of ms starts afresh after each one skipped, unlike the fixed deadline
      // of SoupClient::next().
      if (!d || d->size() < 20 || be(*d, 18, 2) != 0) return d;
    }
  }
  void send_to(uint16_t port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// One message per packet makes a dropped packet a gap of exactly one sequence number, which the
// checks on both lines rely on.
NasdaqFakeOptions loop_options() {
  NasdaqFakeOptions o;
  o.model.levels = 2;
  o.messages_per_packet = 1;
  o.steps_per_pump = 3;
  o.lifetime = std::chrono::milliseconds(60'000);
  o.hole_limit = std::chrono::milliseconds(60'000);
  return o;
}

TEST(NasdaqFakeLoopback, LinesCarryTheStreamAndDropsHitOneLine) {
  NasdaqFake fake(loop_options());
  UdpSocket a("127.0.0.1", fake.line_port());
  // The two lines share a port number and differ by loopback address, so both sockets can be bound
  // at once.
  UdpSocket b("127.0.0.2", fake.line_port());
  ASSERT_TRUE(a.bound() && b.bound());
  fake.pump_once();
  const std::optional<std::string> first_a = a.receive_messages(5000);
  const std::optional<std::string> first_b = b.receive_messages(5000);
  ASSERT_TRUE(first_a && first_b);
  EXPECT_EQ(first_a->substr(0, 10), "QUOVIX0001");
  EXPECT_EQ(*first_a, *first_b);

  // Drain both, then one packet lost on A only: B still has it.
  while (a.receive(100)) {
  }
  // Both sockets have to be empty, because the check below compares the first packet each one
  // receives after the drop; a leftover would be compared instead.
  while (b.receive(100)) {
  }
  fake.drop_packets(true, false, 1);
  for (int i = 0; i < 5; ++i) fake.pump_once();
  const std::optional<std::string> on_b = b.receive_messages(5000);
  const std::optional<std::string> on_a = a.receive_messages(5000);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(be(*on_a, 10, 8), be(*on_b, 10, 8) + 1);  // A starts one packet later

  // A hole: lost on both lines and the re-request unanswered until a snapshot went out.
  while (a.receive(100)) {
  }
  // This is the number the next message will get, read before the hole is made. Line A must then
  // resume at lost + 1.
  const uint64_t lost = fake.status().next_sequence;
  EXPECT_EQ(fake.hole(1), 1u);
  for (int i = 0; i < 5; ++i) fake.pump_once();
  const std::optional<std::string> after = a.receive_messages(5000);
  ASSERT_TRUE(after);
  EXPECT_EQ(be(*after, 10, 8), lost + 1);
  UdpSocket asker("127.0.0.1", 0);
  // A request has the shape of a packet header: session, first sequence wanted, and how many
  // messages.
  const std::string request = "QUOVIX0001" + be_bytes(lost, 8) + be_bytes(1, 2);
  asker.send_to(fake.rerequest_port(), request);
  EXPECT_FALSE(asker.receive(300));
  {
    SoupClient g(fake.glimpse_port());
    ASSERT_TRUE(g.connected());
    g.login("nnbclk", "vortmab", 1);
    std::optional<Packet> p;
    // Reads the snapshot to its closing G message. The loop also stops at a timeout or a closed
    // connection, and the assertion after it tells these apart, since an S packet can end the loop
    // only when it is the G message.
    while ((p = g.next()) && p->type != 0 && !(p->type == 'S' && p->payload[0] == 'G')) {
    }
    ASSERT_TRUE(p && p->type == 'S');
  }
  fake.pump_once();
  // The very bytes that got no answer before are sent again, so the snapshot taken in between is
  // what makes the difference.
  asker.send_to(fake.rerequest_port(), request);
  const std::optional<std::string> reply = asker.receive(5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(be(*reply, 10, 8), lost);
  EXPECT_EQ(be(*reply, 18, 2), 1u);
}

TEST(NasdaqFakeLoopback, GlimpseSnapshotIsTheBook) {
  NasdaqFake fake(loop_options());
  // The fake is pumped by hand and not again after this, so its book stands still while the client
  // reads and can be compared at the end.
  for (int i = 0; i < 20; ++i) fake.pump_once();
  {
    SoupClient bad(fake.glimpse_port());
    bad.login("nnbclk", "wrong", 1);
    const std::optional<Packet> p = bad.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 'J');
    EXPECT_EQ(p->payload, "A");
  }
  SoupClient g(fake.glimpse_port());
  ASSERT_TRUE(g.connected());
  g.login("nnbclk", "vortmab", 1);
  std::optional<Packet> p = g.next();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->type, 'A');
  // Session name of 10 and sequence of 20.
  EXPECT_EQ(p->payload.size(), 30u);
  RefBook book;
  std::string end;
  while ((p = g.next()) && p->type == 'S') {
    if (p->payload[0] == 'G') {
      end = p->payload;
      break;
    }
    book.apply(p->payload);
  }
  // The letter G and a 20-character sequence number.
  ASSERT_EQ(end.size(), 21u);
  EXPECT_EQ(std::stoull(end.substr(1)), fake.status().next_sequence);
  // Checks right alignment: for a two-digit number the first non-blank is at 18. The stoull()
  // above skips blanks and would accept other padding.
  EXPECT_EQ(end.substr(1, 20).find_first_not_of(' '),
            20 - std::to_string(fake.status().next_sequence).size());
  EXPECT_TRUE(book.errors.empty()) << book.errors;
  EXPECT_EQ(book.stocks.size(), 2u);
  EXPECT_EQ(book.orders, book_of(fake.book()));
  EXPECT_FALSE(book.orders.empty());
  g.send('O', "");
}

TEST(NasdaqFakeLoopback, OuchOrdersFillsAndReloginReplaysOnlyWhatWasMissed) {
  NasdaqFake fake(loop_options());
  {
    SoupClient bad(fake.ouch_port());
    bad.login("qvouch", "nope", 1);
    const std::optional<Packet> p = bad.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 'J');
  }
  std::vector<std::string> seen;  // Sequenced Data of the first connection
  {
    SoupClient o(fake.ouch_port());
    o.login("qvouch", "keld", 1);
    std::optional<Packet> p = o.next();
    ASSERT_TRUE(p && p->type == 'A');
    EXPECT_EQ(p->payload, text("OUCH000001", 10) + std::string(19, ' ') + "1");
    // The first sequenced message is a 10-byte system event, sent before any order. It takes
    // sequence 1, so the replies to orders start at 2.
    p = o.next();
    ASSERT_TRUE(p && p->type == 'S');
    EXPECT_EQ(p->payload.size(), 10u);
    EXPECT_EQ(p->payload[0], 'S');
    seen.push_back(p->payload);

    o.send('U', enter(1, 'B', 100, "AAPL", 1'490'000));
    p = o.next();
    ASSERT_TRUE(p && p->type == 'S');
    expect_fields(p->payload, {{0, 1, 'A'}, {9, 4, 1}, {47, 1, 'L'}});
    seen.push_back(p->payload);

    const NasdaqFill f = fake.fill(1, 40);
    ASSERT_TRUE(f.done);
    p = o.next();
    ASSERT_TRUE(p && p->type == 'S');
    expect_fields(
        p->payload,
        {{0, 1, 'E'}, {9, 4, 1}, {13, 4, 40}, {17, 8, 1'490'000}, {25, 1, 'A'}, {26, 8, f.match}});
    seen.push_back(p->payload);

    o.send('U', enter(2, 'S', 100, "AAPL", 1'510'000));
    p = o.next();
    ASSERT_TRUE(p && p->type == 'S');
    expect_fields(p->payload, {{0, 1, 'A'}, {9, 4, 2}});
    seen.push_back(p->payload);

    // The cut: the connection ends and the execution never arrives on it.
    const NasdaqFill cut = fake.ouch_cut(0, 0);
    // With 0 for shares the cut fills half of the newest order, 50 of 100, unlike execute(), where
    // 0 takes all that is left.
    ASSERT_TRUE(cut.done);
    EXPECT_EQ(cut.user_ref, 2u);
    EXPECT_EQ(cut.shares, 50u);
    p = o.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 0) << "got " << p->type;
  }
  // The system event, two acceptances and one execution. The missed execution is therefore number
  // 5, which is what the next login asks for.
  ASSERT_EQ(seen.size(), 4u);
  for (const std::string& r : seen) {
    EXPECT_TRUE(quovix::venues::nasdaq::ouch_reply_well_formed(
        reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  }

  // Re-login asking the next sequence: the execution, then the cancels of what was left,
  // and nothing of what came before.
  SoupClient again(fake.ouch_port());
  again.login("qvouch", "keld", seen.size() + 1);
  std::optional<Packet> p = again.next();
  ASSERT_TRUE(p && p->type == 'A');
  EXPECT_EQ(p->payload.substr(10), std::string(19, ' ') + "5");
  std::vector<std::string> replayed;
  // Half a second of silence ends the replay, so the count below also proves that nothing extra
  // was sent.
  while ((p = again.next(std::chrono::milliseconds(500))) && p->type == 'S') {
    replayed.push_back(p->payload);
  }
  // UserRefNum 1 had 100 - 40 = 60 left and UserRefNum 2 had 100 - 50 = 50. The execution has to
  // come before the cancels, or the canceled shares would not add up for the client.
  ASSERT_EQ(replayed.size(), 3u);
  expect_fields(replayed[0], {{0, 1, 'E'}, {9, 4, 2}, {13, 4, 50}, {25, 1, 'A'}});
  expect_fields(replayed[1], {{0, 1, 'C'}, {9, 4, 1}, {13, 4, 60}, {17, 1, 'Z'}});
  expect_fields(replayed[2], {{0, 1, 'C'}, {9, 4, 2}, {13, 4, 50}, {17, 1, 'Z'}});
  for (const std::string& r : replayed) {
    EXPECT_TRUE(quovix::venues::nasdaq::ouch_reply_well_formed(
        reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  }
  EXPECT_TRUE(fake.session_orders().empty());
  EXPECT_EQ(fake.status().ouch_bad_credentials, 1u);
}

TEST(NasdaqFakeLoopback, PumpPublishesAsOrdersArriveAndCancelsAClosedSession) {
  NasdaqFake fake(loop_options());
  UdpSocket a("127.0.0.1", fake.line_port());
  ASSERT_TRUE(a.bound());
  fake.start_pump(5);
  {
    SoupClient o(fake.ouch_port());
    o.login("qvouch", "keld", 1);
    std::optional<Packet> p = o.next();
    ASSERT_TRUE(p && p->type == 'A');
    p = o.next();  // the System Event
    ASSERT_TRUE(p && p->type == 'S');
    // Buys at 100.00 and sells at 500.00 stay far from the market, so all twenty rest and are
    // still open when the client leaves. Waiting for each reply keeps the replies matched to i.
    for (uint32_t i = 1; i <= 20; ++i) {
      o.send('U', enter(i, i % 2 == 0 ? 'B' : 'S', 100, i % 3 == 0 ? "MSFT" : "AAPL",
                        i % 2 == 0 ? 1'000'000 : 5'000'000));
      p = o.next();
      ASSERT_TRUE(p && p->type == 'S');
      expect_fields(p->payload, {{0, 1, 'A'}, {9, 4, i}, {47, 1, 'L'}});
    }
    ASSERT_EQ(fake.session_orders().size(), 20u);
  }
  // The pump sees the connection end and cancels what it left.
  ASSERT_TRUE(quovix::test::eventually([&] { return fake.session_orders().empty(); },
                                       std::chrono::milliseconds(10'000)));
  // Read once the cancels are done, so the deletes lie before this number. The pump is still
  // running and may publish past it, hence the >= below.
  const uint64_t last = fake.status().next_sequence;
  ASSERT_TRUE(quovix::test::eventually([&] { return fake.status().published + 1 >= last; },
                                       std::chrono::milliseconds(10'000)));
  // Stopping here freezes next_sequence, which the last checks compare with the end of what line A
  // received.
  fake.stop_pump();

  // Line A carried every message in order, without a gap, the session's deletes among them.
  uint64_t expected = 0;
  std::size_t deletes = 0;
  while (std::optional<std::string> d = a.receive(300)) {
    ASSERT_GE(d->size(), 20u);
    const uint64_t seq = be(*d, 10, 8);
    const uint64_t count = be(*d, 18, 2);
    // The first packet sets the starting number; from then on each packet must continue exactly
    // where the last one ended.
    if (expected == 0) expected = seq;
    if (count == 0) {
      EXPECT_EQ(seq, expected);  // a heartbeat names the next sequence
      continue;
    }
    ASSERT_EQ(seq, expected);
    // Message blocks follow the 20-byte header, each a two-byte length and then the message, so
    // the type is at at + 2. The walk must end exactly at the end of the datagram.
    std::size_t at = 20;
    for (uint64_t k = 0; k < count; ++k) {
      const std::size_t len = be(*d, at, 2);
      deletes += d->at(at + 2) == 'D' ? 1 : 0;
      at += 2 + len;
    }
    EXPECT_EQ(at, d->size());
    expected = seq + count;
  }
  EXPECT_EQ(expected, fake.status().next_sequence);
  // At least twenty, because the background orders may add deletes of their own.
  EXPECT_GE(deletes, 20u);
}

}  // namespace
