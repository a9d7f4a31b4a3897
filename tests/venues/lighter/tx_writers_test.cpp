// The Lighter transaction texts: the tx_info of every type, the sendtx frame and the REST
// form body, and the prices and sizes as market integers. The create-order golden signs with
// the venue signer library's first published key and nonce (schnorr_test.cpp, handed to the
// signer by a scripted random source); its Sig and the percent-encoded body were computed
// outside the library. Every other text is checked as the venue checks it: its members read
// back by name in the venue's word order, hashed, and the Sig verified with the test's own
// group law (support/lighter_reference).

#include "venues/lighter/tx_writers.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripted_random.hpp"
#include "support/alloc_count.hpp"
#include "support/lighter_reference.hpp"

namespace tx_writers_test {

using namespace quovix::venues::lighter;
using namespace quovix::test::lighter;
namespace dom = simdjson::dom;

// 40 bytes as 80 hex digits, five 64-bit limbs with the lowest byte first. It is the text key_text
// gives for the first key in schnorr_test.cpp.
const std::string kKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
// The golden Sig holds only for this nonce together with kKey.
const Scalar kNonce{{5245666847777449560ull, 15178169970799106939ull, 4403065012435293749ull,
                     15306540389399388999ull, 8935555081913173844ull}};

// A signer whose single scripted draw is kNonce, so its signature can be compared with a constant.
// A second signature from the same object would fail, as the script is then used up.
struct FixedNonceSigner {
  ScriptedRandom rnd;
  LighterSigner signer;
  // Members are built in the order they are declared. source() writes to rnd while signer is being
  // built, so rnd has to stay declared before signer.
  FixedNonceSigner() : rnd(), signer(kKey, source()) {}
  RandomSource source() {
    rnd.draws = {limb_bytes(kNonce)};
    return rnd.source();
  }
};

// Builds the fields shared by all transaction types. With skip_nonce the header carries one
// attribute, which the writers print as {"4":1}; without it the count keeps its default and they
// print null.
TxHeader header(int64_t account, uint8_t key, int64_t expired_at, int64_t nonce, bool skip_nonce) {
  TxHeader h;
  h.account_index = account;
  h.api_key_index = key;
  h.expired_at = expired_at;
  h.nonce = nonce;
  if (skip_nonce) {
    h.attribute_count = 1;
    h.attributes[0] = TxAttribute{kAttrSkipNonce, 1};
  }
  return h;
}

// Standard base64 with padding, written here rather than taken from the library.
std::string b64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit digits from the top. Bytes missing from the
    // last group count as zero bits, and their digits become '='. An 80-byte signature is 26 full
    // groups and two bytes over: 108 characters ending in one '='.
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < in.size()) v |= uint32_t{in[i + 1]} << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Decodes only the shape an 80-byte signature has, and returns false without touching out for
// anything else.
bool unb64(std::string_view text, std::array<uint8_t, 80>& out) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != 108 || text.back() != '=') return false;
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  // 107 digits carry 642 bits: 80 bytes and two padding bits, which are left in acc. An '=' before
  // the last place is not in the alphabet and is refused.
  for (const char c : text.substr(0, 107)) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    // Bits already used are not masked off: they move up and the cast to a byte drops them. "NX"
    // is 13 and 23, so acc is 855 with 12 bits; shifting right by 4 gives the byte 53, and four
    // bits wait for the next digit.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bytes.size() != 80) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

std::string sig_text(const LighterSignature& sig) { return b64(sig.to_bytes()); }

// The words the venue hashes, by tx_info member name, per type.
const std::vector<std::string_view>& hashed_members(int type) {
  // The order is part of the rule: the names are hashed in this sequence, so swapping two of them
  // gives another digest. The words common to all types are not listed, as venue_accepts puts them
  // in front.
  static const std::vector<std::string_view> create = {
      "AccountIndex", "ApiKeyIndex", "MarketIndex",  "ClientOrderIndex",
      "BaseAmount",   "Price",       "IsAsk",        "Type",
      "TimeInForce",  "ReduceOnly",  "TriggerPrice", "OrderExpiry"};
  static const std::vector<std::string_view> cancel = {"AccountIndex", "ApiKeyIndex", "MarketIndex",
                                                       "Index"};
  static const std::vector<std::string_view> cancel_all = {"AccountIndex", "ApiKeyIndex",
                                                           "TimeInForce", "Time"};
  static const std::vector<std::string_view> modify = {
      "AccountIndex", "ApiKeyIndex", "MarketIndex", "Index", "BaseAmount", "Price", "TriggerPrice"};
  // Types 14, 15 and 16 are picked by number; any other value is read as a modify, type 17 in
  // these tests.
  return type == 14 ? create : type == 15 ? cancel : type == 16 ? cancel_all : modify;
}

// Reads a tx_info as the venue does and verifies its Sig against the signer's public key.
::testing::AssertionResult venue_accepts(std::string_view tx_info, int type, uint32_t chain,
                                         const std::string& public_key) {
  // The object, its elements and the string views taken from them point into the parser, so it has
  // to live until the last check.
  dom::parser parser;
  dom::object o;
  if (parser.parse(tx_info.data(), tx_info.size()).get_object().get(o) != simdjson::SUCCESS) {
    return ::testing::AssertionFailure() << "not an object";
  }
  // Fails for a member that is absent, not an integer or beyond int64. A negative number becomes
  // its two's complement word, so -1 is hashed as 2^64 - 1.
  auto integer = [&](std::string_view name, uint64_t& w) {
    int64_t v = 0;
    if (o[name].get_int64().get(v) != simdjson::SUCCESS) return false;
    w = static_cast<uint64_t>(v);
    return true;
  };
  // Chain and type come first. The chain is not in the text and is passed in, so a Sig made for
  // another chain does not verify.
  std::vector<uint64_t> words = {chain, static_cast<uint64_t>(type), 0, 0};
  if (!integer("Nonce", words[2]) || !integer("ExpiredAt", words[3])) {
    return ::testing::AssertionFailure() << "no Nonce or ExpiredAt";
  }
  for (const std::string_view name : hashed_members(type)) {
    uint64_t w = 0;
    if (!integer(name, w)) return ::testing::AssertionFailure() << "no " << name;
    words.push_back(w);
  }
  Poseidon2Digest m = poseidon2_hash(words);
  dom::element attrs;
  if (o["L2TxAttributes"].get(attrs) != simdjson::SUCCESS) {
    return ::testing::AssertionFailure() << "no L2TxAttributes";
  }
  // With null the digest of the words is itself the signed message. With an object the attributes
  // are hashed as well and folded in below.
  if (!attrs.is_null()) {
    std::vector<std::pair<uint64_t, int64_t>> list;
    dom::object members;
    if (attrs.get_object().get(members) != simdjson::SUCCESS) {
      return ::testing::AssertionFailure() << "L2TxAttributes is not an object";
    }
    for (const dom::key_value_pair kv : members) {
      int64_t v = 0;
      if (kv.value.get_int64().get(v) != simdjson::SUCCESS) {
        return ::testing::AssertionFailure() << "attribute " << kv.key << " is not an integer";
      }
      // The attribute's type is the member's name, so it arrives as text and has to be turned into
      // a number before sorting and hashing.
      list.emplace_back(std::stoull(std::string(kv.key)), v);
    }
    // The hash takes attributes by ascending type, whatever order the text has them in.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Always eight words: four pairs of type and value, with unused pairs left zero. {"4":1} gives
    // 4, 1 and six zeros; {"2":5,"7":-9} gives 2, 5, 7, 2^64 - 9 and four zeros.
    std::array<uint64_t, 8> aw{};
    for (std::size_t i = 0; i < list.size() && i < 4; ++i) {
      aw[2 * i] = list[i].first;
      // Type 0 marks an empty slot, so its value is hashed as zero whatever the text says.
      aw[2 * i + 1] = list[i].first == 0 ? 0 : static_cast<uint64_t>(list[i].second);
    }
    const Poseidon2Digest a = poseidon2_hash(aw);
    // The signed message is the hash of both digests, the transaction's five words before the
    // attributes' five.
    const std::array<uint64_t, 10> joined = {m.d[0], m.d[1], m.d[2], m.d[3], m.d[4],
                                             a.d[0], a.d[1], a.d[2], a.d[3], a.d[4]};
    m = poseidon2_hash(joined);
  }
  std::string_view sig_b64;
  std::array<uint8_t, 80> sig{};
  if (o["Sig"].get_string().get(sig_b64) != simdjson::SUCCESS || !unb64(sig_b64, sig)) {
    return ::testing::AssertionFailure() << "no Sig";
  }
  if (!ref_verify(public_key, m, std::span<const uint8_t, 80>(sig))) {
    return ::testing::AssertionFailure() << "Sig does not verify";
  }
  return ::testing::AssertionSuccess();
}

// The pieces join with nothing between them, so the text has no spaces or line breaks, and the Sig
// runs on across two pieces. The comparison is exact, so member order counts too.
const std::string kGoldenCreate =
    R"({"AccountIndex":5,"ApiKeyIndex":4,"MarketIndex":0,"ClientOrderIndex":42,)"
    R"("BaseAmount":1000,"Price":10000,"IsAsk":0,"Type":0,"TimeInForce":2,"ReduceOnly":0,)"
    R"("TriggerPrice":0,"OrderExpiry":1702419200000,"ExpiredAt":1700000599000,"Nonce":7,)"
    R"("Sig":"NX7Gxjmk8K28S/djtcRlWY0PAY25Z2IeoNzA3Dc5TXE1CQk91TdJFeXLHn4xlUwHxOwn7GASBEdTmMJg)"
    R"(lfLWzIegI9ZZCpaa3xZltjQciD8=","L2TxAttributes":{"4":1}})";

// These values appear in kGoldenCreate and go into its Sig: changing one here means computing the
// signature, the text and the percent-encoded body again.
CreateOrderTx golden_order() {
  CreateOrderTx t;
  t.market_index = 0;
  t.client_order_index = 42;
  t.base_amount = 1000;
  t.price = 10000;
  t.is_ask = 0;
  t.type = 0;
  t.time_in_force = 2;
  t.reduce_only = 0;
  t.trigger_price = 0;
  t.order_expiry = 1'702'419'200'000;
  return t;
}

TEST(LighterTxWriters, GoldenCreateOrderTxInfoFrameAndFormBody) {
  const TxHeader h = header(5, 4, 1'700'000'599'000, 7, true);
  const CreateOrderTx t = golden_order();
  FixedNonceSigner f;
  LighterSignature sig;
  // Signing comes before writing because the text contains the Sig. tx_digest covers the chain,
  // the header and the order; tx_message then brings in the header's attributes.
  ASSERT_TRUE(f.signer.schnorr_sign(tx_message(tx_digest(kChainIdMainnet, h, t), h), sig));

  char info[kTxInfoCapacity];
  const std::string_view tx_info = write_tx_info(info, h, t, sig);
  EXPECT_EQ(tx_info, kGoldenCreate);
  // The view points into the caller's buffer, so info must stay alive and unchanged while tx_info
  // is in use.
  EXPECT_EQ(tx_info.data(), info);
  EXPECT_TRUE(venue_accepts(tx_info, 14, kChainIdMainnet, f.signer.public_key_text()));

  char frame[kTradeFrameCapacity];
  // The transaction goes into the frame as a JSON object, not as a quoted string, so its quotes
  // are not escaped.
  EXPECT_EQ(write_sendtx_frame(frame, 1, kTxCreateOrder, tx_info),
            R"({"type":"jsonapi/sendtx","data":{"id":"1","tx_type":14,"tx_info":)" + kGoldenCreate +
                "}}");

  // The same text as a form value: quotes, braces, colons and commas are percent-encoded, and so
  // are the '/' and '=' of the Sig, while letters and digits stay as they are.
  EXPECT_EQ(
      sendtx_form_body(kTxCreateOrder, tx_info),
      "tx_type=14&tx_info="
      "%7B%22AccountIndex%22%3A5%2C%22ApiKeyIndex%22%3A4%2C%22MarketIndex%22%3A0%2C%22ClientOrder"
      "Index%22%3A42%2C%22BaseAmount%22%3A1000%2C%22Price%22%3A10000%2C%22IsAsk%22%3A0%2C%22Type%"
      "22%3A0%2C%22TimeInForce%22%3A2%2C%22ReduceOnly%22%3A0%2C%22TriggerPrice%22%3A0%2C%22Order"
      "Expiry%22%3A1702419200000%2C%22ExpiredAt%22%3A1700000599000%2C%22Nonce%22%3A7%2C%22Sig%22%"
      "3A%22NX7Gxjmk8K28S%2FdjtcRlWY0PAY25Z2IeoNzA3Dc5TXE1CQk91TdJFeXLHn4xlUwHxOwn7GASBEdTmMJglfLW"
      "zIegI9ZZCpaa3xZltjQciD8%3D%22%2C%22L2TxAttributes%22%3A%7B%224%22%3A1%7D%7D");
}

// Each row is signed, written, compared with a text put together by hand, and then read back and
// verified from that text alone. An error in the hashing, in a member's name or in a value
// therefore shows up in at least one of the checks.
TEST(LighterTxWriters, EveryTypeReadsBackAndVerifies) {
  CountingRandom rnd;
  LighterSigner signer(kKey, rnd.source());
  const std::string pk = signer.public_key_text();
  // One row for all four types: type says which of the four structs is used, and the others stay
  // empty.
  struct Case {
    const char* name;
    TxHeader h;
    int type;  // 14 .. 17
    CreateOrderTx create;
    CancelOrderTx cancel;
    CancelAllOrdersTx cancel_all;
    ModifyOrderTx modify;
    std::string members;  // the type's own members as written
  };
  // Mostly the upper ends of the fields: 2^15 - 1 for the market, 2^48 - 1 for the client index,
  // INT64_MAX for the amount and 2^32 - 1 for both prices. The expiry of -1 checks a minus sign.
  CreateOrderTx sell;
  sell.market_index = 32767;
  sell.client_order_index = 281'474'976'710'655;
  sell.base_amount = INT64_MAX;
  sell.price = 4'294'967'295u;
  sell.is_ask = 1;
  sell.type = 0;
  sell.time_in_force = 1;
  sell.reduce_only = 1;
  sell.trigger_price = 4'294'967'295u;
  sell.order_expiry = -1;
  TxHeader two = header(-7, 254, INT64_MIN, INT64_MAX, false);
  two.attribute_count = 2;
  // Given out of order, 7 before 2. The expected text has 2 first, so the writer has to sort them,
  // and the signed message must agree with that order.
  two.attributes[0] = {7, -9};
  two.attributes[1] = {2, 5};
  const std::vector<Case> cases = {
      {"create plain",
       header(5, 4, 1'700'000'599'000, 7, false),
       14,
       golden_order(),
       {},
       {},
       {},
       R"("MarketIndex":0,"ClientOrderIndex":42,"BaseAmount":1000,"Price":10000,"IsAsk":0,)"
       R"("Type":0,"TimeInForce":2,"ReduceOnly":0,"TriggerPrice":0,"OrderExpiry":1702419200000)"},
      {"create extremes",
       two,
       14,
       sell,
       {},
       {},
       {},
       R"("MarketIndex":32767,"ClientOrderIndex":281474976710655,"BaseAmount":9223372036854775807,)"
       R"("Price":4294967295,"IsAsk":1,"Type":0,"TimeInForce":1,"ReduceOnly":1,)"
       R"("TriggerPrice":4294967295,"OrderExpiry":-1)"},
      {"cancel",
       header(5, 3, 1'700'000'599'000, 8, true),
       15,
       {},
       {1, 42},
       {},
       {},
       R"("MarketIndex":1,"Index":42)"},
      {"cancel negative market",
       header(0, 0, 0, 0, false),
       15,
       {},
       {-32768, -5},
       {},
       {},
       R"("MarketIndex":-32768,"Index":-5)"},
      {"cancel all now",
       header(5, 3, 1'700'000'599'000, 9, true),
       16,
       {},
       {},
       {0, 0},
       {},
       R"("TimeInForce":0,"Time":0)"},
      {"cancel all scheduled",
       header(5, 3, 1'700'000'599'000, 10, false),
       16,
       {},
       {},
       {1, 1'700'000'060'000},
       {},
       R"("TimeInForce":1,"Time":1700000060000)"},
      {"modify",
       header(5, 3, 1'700'000'599'000, 11, true),
       17,
       {},
       {},
       {},
       {2, 42, 250, 10001, 0},
       R"("MarketIndex":2,"Index":42,"BaseAmount":250,"Price":10001,"TriggerPrice":0)"},
      {"modify extremes",
       two,
       17,
       {},
       {},
       {},
       {-1, INT64_MIN, -1, 4'294'967'295u, 1},
       R"("MarketIndex":-1,"Index":-9223372036854775808,"BaseAmount":-1,"Price":4294967295,)"
       R"("TriggerPrice":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Poseidon2Digest d;
    // The overloads of tx_digest are chosen by the struct's static type, so the row's number has
    // to be turned into a call by hand, here and again for the writer.
    switch (c.type) {
      case 14:
        d = tx_digest(kChainIdTestnet, c.h, c.create);
        break;
      case 15:
        d = tx_digest(kChainIdTestnet, c.h, c.cancel);
        break;
      case 16:
        d = tx_digest(kChainIdTestnet, c.h, c.cancel_all);
        break;
      default:
        d = tx_digest(kChainIdTestnet, c.h, c.modify);
        break;
    }
    LighterSignature sig;
    // Digest and check both use the testnet id here; the golden test covers mainnet.
    ASSERT_TRUE(signer.schnorr_sign(tx_message(d, c.h), sig));
    char buf[kTxInfoCapacity];
    std::string_view text;
    switch (c.type) {
      case 14:
        text = write_tx_info(buf, c.h, c.create, sig);
        break;
      case 15:
        text = write_tx_info(buf, c.h, c.cancel, sig);
        break;
      case 16:
        text = write_tx_info(buf, c.h, c.cancel_all, sig);
        break;
      default:
        text = write_tx_info(buf, c.h, c.modify, sig);
        break;
    }
    std::string attrs = "null";
    // In this table one attribute always means the one header() sets, and two means the pair built
    // above, so fixed texts are enough.
    if (c.h.attribute_count == 1) attrs = R"({"4":1})";
    if (c.h.attribute_count == 2) attrs = R"({"2":5,"7":-9})";
    // Account and key first, then the type's own members, then expiry, nonce, Sig and attributes.
    // This is not the hashed order, where nonce and expiry come before the account.
    const std::string want = R"({"AccountIndex":)" + std::to_string(c.h.account_index) +
                             R"(,"ApiKeyIndex":)" + std::to_string(c.h.api_key_index) + "," +
                             c.members + R"(,"ExpiredAt":)" + std::to_string(c.h.expired_at) +
                             R"(,"Nonce":)" + std::to_string(c.h.nonce) + R"(,"Sig":")" +
                             sig_text(sig) + R"(","L2TxAttributes":)" + attrs + "}";
    EXPECT_EQ(text, want);
    EXPECT_TRUE(venue_accepts(text, c.type, kChainIdTestnet, pk));
    // The widest text of a type still leaves the venue's buffer room.
    EXPECT_LT(text.size(), kTxInfoCapacity);
  }
}

// The order makes no sense as a trade; each value is there for the number of characters it prints.
TEST(LighterTxWriters, WidestCreateFitsTheVenueBuffer) {
  // INT64_MIN takes 20 characters with its sign, one more than INT64_MAX, and 255 takes three
  // digits.
  TxHeader h = header(INT64_MIN, 255, INT64_MIN, INT64_MIN, false);
  h.attribute_count = 4;
  // All attribute slots are filled, each with the widest type and value used here.
  for (auto& a : h.attributes) a = {255, INT64_MIN};
  CreateOrderTx t;
  t.market_index = -32768;
  t.client_order_index = INT64_MIN;
  t.base_amount = INT64_MIN;
  t.price = 4'294'967'295u;
  t.is_ask = t.type = t.time_in_force = t.reduce_only = 255;
  t.trigger_price = 4'294'967'295u;
  t.order_expiry = INT64_MIN;
  char buf[kTxInfoCapacity];
  // An all-zero signature is as long as any other: 80 bytes are always 108 base64 characters.
  const std::string_view text = write_tx_info(buf, h, t, LighterSignature{});
  ASSERT_FALSE(text.empty());
  EXPECT_LT(text.size(), 700u);
  char frame[kTradeFrameCapacity];
  // The largest id adds 20 digits and the type three; the frame buffer must hold those and its own
  // wrapping around the widest text.
  EXPECT_FALSE(write_sendtx_frame(frame, UINT64_MAX, 255, text).empty());
}

// Every capacity short of the text gives an empty view and leaves the bytes past it alone.
template <class Tx>
void expect_bounded(const TxHeader& h, const Tx& t) {
  const LighterSignature sig{};
  char full[kTxInfoCapacity];
  const std::string want(write_tx_info(full, h, t, sig));
  ASSERT_FALSE(want.empty());
  // Runs through cap equal to the text's length, where the write must succeed: no spare byte or
  // terminator is needed.
  for (std::size_t cap = 0; cap <= want.size(); ++cap) {
    SCOPED_TRACE(cap);
    // The 16 '#' bytes after the span belong to the vector, so a write past cap shows up as a
    // changed byte instead of corrupting other memory.
    std::vector<char> buf(cap + 16, '#');
    const std::string_view got = write_tx_info(std::span<char>(buf.data(), cap), h, t, sig);
    if (cap == want.size()) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(got.empty());
    }
    // Only bytes beyond cap are compared. Those inside may hold part of a text even when the
    // result is empty.
    EXPECT_EQ(std::string(buf.begin() + static_cast<std::ptrdiff_t>(cap), buf.end()),
              std::string(16, '#'));
  }
}

TEST(LighterTxWriters, ShortBuffersWriteNothingPastThem) {
  // The calls cover the four transaction types, two with an attribute object and two with null, so
  // a short buffer can end in any part of either form.
  expect_bounded(header(5, 4, 1'700'000'599'000, 7, true), golden_order());
  expect_bounded(header(5, 4, 1'700'000'599'000, 7, false), CancelOrderTx{3, 9});
  expect_bounded(header(5, 4, 1'700'000'599'000, 7, true), CancelAllOrdersTx{2, 0});
  expect_bounded(header(5, 4, 1'700'000'599'000, 7, false), ModifyOrderTx{1, 2, 3, 4, 5});
}

TEST(LighterTxWriters, SendTxFrame) {
  const std::string_view info = R"({"A":1})";
  struct Case {
    uint64_t id;
    uint8_t type;
    std::string want;
  } cases[] = {
      {0, 15, R"({"type":"jsonapi/sendtx","data":{"id":"0","tx_type":15,"tx_info":{"A":1}}})"},
      {1025, 16,
       R"({"type":"jsonapi/sendtx","data":{"id":"1025","tx_type":16,"tx_info":{"A":1}}})"},
      {UINT64_MAX, 17,
       R"({"type":"jsonapi/sendtx","data":{"id":"18446744073709551615","tx_type":17,"tx_info":{"A":1}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char frame[kTradeFrameCapacity];
    EXPECT_EQ(write_sendtx_frame(frame, c.id, c.type, info), c.want);
    // Exactly the frame's size fits; a byte less writes nothing past the buffer.
    std::vector<char> exact(c.want.size() + 8, '#');
    // The span hides the vector's last eight bytes, so the writer sees a buffer with no room to
    // spare.
    EXPECT_EQ(write_sendtx_frame(std::span<char>(exact.data(), c.want.size()), c.id, c.type, info),
              c.want);
    std::vector<char> short_buf(c.want.size() + 8, '#');
    EXPECT_TRUE(
        write_sendtx_frame(std::span<char>(short_buf.data(), c.want.size() - 1), c.id, c.type, info)
            .empty());
    // The span is one byte shorter than the frame while the vector is eight longer, which leaves
    // nine bytes that must still be '#'.
    EXPECT_EQ(std::string(short_buf.end() - 9, short_buf.end()), std::string(9, '#'));
  }
}

TEST(LighterTxWriters, FrameOfTheBufferSizeStillGoesOut) {
  const std::string head = R"({"type":"jsonapi/sendtx","data":{"id":"7","tx_type":14,"tx_info":)";
  // The 2 is the closing }} of the frame. The 8 is what surrounds the fill in info: six characters
  // of {"A":" and the final "}.
  const std::size_t fill = kTradeFrameCapacity - head.size() - 2 - 8;  // {"A":"<fill>"} then }}
  const std::string info = R"({"A":")" + std::string(fill, 'x') + R"("})";
  char frame[kTradeFrameCapacity];
  const std::string_view at_size = write_sendtx_frame(frame, 7, 14, info);
  EXPECT_EQ(at_size.size(), kTradeFrameCapacity);
  // at_size looks into frame, so it has to be compared before the next call writes to the same
  // buffer.
  EXPECT_EQ(at_size, head + info + "}}");
  // One more x makes the frame a byte longer than the buffer, and the result must be empty rather
  // than cut off.
  EXPECT_TRUE(
      write_sendtx_frame(frame, 7, 14, R"({"A":"x)" + std::string(fill, 'x') + R"("})").empty());
}

// Letters, digits and - . _ ~ pass through; other bytes become % and two uppercase hex digits. A
// '+' from base64 must turn into %2B, since form decoding reads a bare plus as a space, and a
// space itself is written as %20.
TEST(LighterTxWriters, FormBodyKeepsOnlyUnreservedBytes) {
  struct Case {
    uint8_t type;
    // The last row gives its length explicitly, because its first byte is zero and would end a
    // plain C string. It also has bytes above 0x7f, which must come out as %80 and %FF even where
    // char is signed.
    std::string info;
    std::string want;
  } cases[] = {
      {16, "", "tx_type=16&tx_info="},
      {14, "AZaz09-._~", "tx_type=14&tx_info=AZaz09-._~"},
      {15, R"({"S":"a+b/c="})", "tx_type=15&tx_info=%7B%22S%22%3A%22a%2Bb%2Fc%3D%22%7D"},
      {17, " %&?#\n", "tx_type=17&tx_info=%20%25%26%3F%23%0A"},
      {255, std::string("\x00\x7f\x80\xff", 4), "tx_type=255&tx_info=%00%7F%80%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sendtx_form_body(c.type, c.info), c.want);
  }
}

TEST(LighterTxWriters, WritersDoNotAllocate) {
  const TxHeader h = header(5, 4, 1'700'000'599'000, 7, true);
  const LighterSignature sig{};
  char info[kTxInfoCapacity];
  char frame[kTradeFrameCapacity];
  // The sizes are added up to show that text was really written: writers that returned empty views
  // would not allocate either.
  std::size_t total = 0;
  const uint64_t before = quovix::test::allocations();
  for (int i = 0; i < 4; ++i) {
    // The inner call fills info and the outer one copies that text into frame, so both buffers can
    // be used again for the next type.
    total += write_sendtx_frame(frame, 1, 14, write_tx_info(info, h, golden_order(), sig)).size();
    total +=
        write_sendtx_frame(frame, 2, 15, write_tx_info(info, h, CancelOrderTx{1, 2}, sig)).size();
    total +=
        write_sendtx_frame(frame, 3, 16, write_tx_info(info, h, CancelAllOrdersTx{}, sig)).size();
    total +=
        write_sendtx_frame(frame, 4, 17, write_tx_info(info, h, ModifyOrderTx{1, 2, 3, 4, 5}, sig))
            .size();
  }
  EXPECT_EQ(quovix::test::allocations(), before);
  // 16 frames averaging more than 300 bytes, 4800 in total.
  EXPECT_GT(total, 4u * 4u * 300u);
}

// The step is 10^(8 - decimals) in units of 10^-8, with decimals held to 0..8: four decimals give
// 10'000, while -5 counts as 0 and 9 as 8. The two INT32 limits need the clamp before the
// subtraction, as 8 - INT32_MIN does not fit in 32 bits.
TEST(LighterTxWriters, MarketSteps) {
  struct Case {
    int32_t decimals;
    int64_t step;
  } cases[] = {{-5, 100'000'000},
               {0, 100'000'000},
               {1, 10'000'000},
               {2, 1'000'000},
               {4, 10'000},
               {7, 10},
               {8, 1},
               {9, 1},
               {INT32_MAX, 1},
               {INT32_MIN, 100'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimals);
    EXPECT_EQ(market_step(c.decimals), c.step);
  }
}

// A price is divided by its market step, down for a bid and up for an ask, so rounding never makes
// an order more aggressive. 100'005'000 at 4 decimals is 10'000.5 steps: 10'000 to bid, 10'001 to
// ask.
TEST(LighterTxWriters, PricesRoundToThePassiveSide) {
  struct Case {
    // Fixed point with eight decimals, so 100'000'000 is 1.0. Zero and negative prices give 0 on
    // both sides. In the INT64_MAX row, rounding up by adding step - 1 before dividing would
    // overflow.
    int64_t price;
    int32_t decimals;
    int64_t bid, ask;
  } cases[] = {
      {100'005'000, 4, 10'000, 10'001},  // 1.00005 at 4 decimals
      {100'010'000, 4, 10'001, 10'001},  // 1.0001: exact on both sides
      {100'000'001, 8, 100'000'001, 100'000'001},
      {150'000'000, 0, 1, 2},
      {1, 2, 0, 1},  // below one tick: nothing to bid, one tick to ask
      {0, 2, 0, 0},
      {-100'000'000, 2, 0, 0},
      {INT64_MAX, 0, 92'233'720'368, 92'233'720'369},
      {250'000'000, -1, 2, 3},
      {123'456'789, 12, 123'456'789, 123'456'789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " at " + std::to_string(c.decimals));
    // The last argument is is_ask: false rounds down and true rounds up.
    EXPECT_EQ(to_venue_price(c.price, c.decimals, false), c.bid);
    EXPECT_EQ(to_venue_price(c.price, c.decimals, true), c.ask);
  }
}

// Price and size are converted together and the order is refused as a whole if either is unusable:
// a size below one step, a price that rounds to zero, or one that does not fit in 32 bits.
TEST(LighterTxWriters, MarketAmounts) {
  struct Case {
    const char* name;
    int64_t price, quantity;
    bool is_ask;
    int32_t size_decimals, price_decimals;
    // The price limit applies after rounding. 429'496'729'500'000'001 at 0 decimals lies just
    // above 4'294'967'295 steps, so as an ask it rounds up to 2^32 and is refused.
    bool ok;
    int64_t base;
    uint32_t venue_price;
    // The quantity really ordered, back in units of 10^-8. 123'456'789 at 2 decimals is 123 steps
    // of 1'000'000, so 123'000'000 is kept and 456'789 is dropped.
    int64_t kept;
  } cases[] = {
      {"buy 1.00005", 100'005'000, 123'456'789, false, 2, 4, true, 123, 10'000, 123'000'000},
      {"sell 1.00005", 100'005'000, 123'456'789, true, 2, 4, true, 123, 10'001, 123'000'000},
      {"size step exactly", 100'000'000, 1'000'000, false, 2, 2, true, 1, 100, 1'000'000},
      {"below one size step", 100'000'000, 999'999, false, 2, 2, false, 0, 0, 0},
      {"no quantity", 100'000'000, 0, false, 2, 2, false, 0, 0, 0},
      {"negative quantity", 100'000'000, -100'000'000, false, 2, 2, false, 0, 0, 0},
      {"no price", 0, 100'000'000, true, 2, 2, false, 0, 0, 0},
      {"bid below a tick", 1, 100'000'000, false, 2, 2, false, 0, 0, 0},
      {"ask below a tick", 1, 100'000'000, true, 2, 2, true, 100, 1, 100'000'000},
      {"largest venue price", 4'294'967'295, 100'000'000, false, 8, 8, true, 100'000'000,
       4'294'967'295u, 100'000'000},
      {"past the venue price", 4'294'967'296, 100'000'000, false, 8, 8, false, 0, 0, 0},
      {"ask rounded past it", 429'496'729'500'000'001, 100'000'000, true, 0, 0, false, 0, 0, 0},
      {"size decimals 0", 100'000'000, 250'000'000, false, 0, 2, true, 2, 100, 200'000'000},
      {"size decimals 8", 100'000'000, 7, false, 8, 2, true, 7, 100, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marker values that no successful row expects in these fields, so an untouched output can be
    // told from a written one.
    MarketAmounts out{-1, 7, -1};
    EXPECT_EQ(
        to_market_amounts(c.price, c.quantity, c.is_ask, c.size_decimals, c.price_decimals, out),
        c.ok);
    if (c.ok) {
      EXPECT_EQ(out.base_amount, c.base);
      EXPECT_EQ(out.price, c.venue_price);
      EXPECT_EQ(out.quantity, c.kept);
      // The size conversion on its own must agree. It is compared only on success, because a row
      // can be refused for its price while its quantity is fine.
      EXPECT_EQ(to_base_amount(c.quantity, c.size_decimals), c.base);
    } else {
      EXPECT_EQ(out.base_amount, -1);  // a refusal leaves the output alone
      EXPECT_EQ(out.price, 7u);
      EXPECT_EQ(out.quantity, -1);
    }
  }
}

}  // namespace tx_writers_test
