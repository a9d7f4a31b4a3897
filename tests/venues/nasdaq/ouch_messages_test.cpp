#include "venues/nasdaq/ouch_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/alloc_count.hpp"

namespace quovix::venues::nasdaq {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr int64_t kShare = 100'000'000;
constexpr uint64_t kId = 0x123456789abc;

OrderCommandView new_order(uint64_t id, int64_t price, int64_t qty, uint8_t tif = 0,
                           uint8_t type = 0, uint8_t side = 0, uint32_t instrument = 7) {
  OrderCommandView v;
  v.kind = 0;
  v.instrument = instrument;
  v.client_order_id = id;
  v.side = side;
  v.order_type = type;
  v.time_in_force = tif;
  v.price = price;
  v.qty = qty;
  return v;
}

OrderCommandView replace_of(uint64_t orig, uint64_t id, int64_t price, int64_t qty) {
  OrderCommandView v;
  v.kind = 2;
  v.instrument = 7;
  v.client_order_id = id;
  v.orig_client_order_id = orig;
  v.price = price;
  v.qty = qty;
  return v;
}

OrderCommandView cancel_of(uint64_t id) {
  OrderCommandView v;
  v.kind = 1;
  v.instrument = 7;
  v.client_order_id = id;
  return v;
}

class OuchEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enc_ = std::make_unique<OuchEncoder>();
    ASSERT_TRUE(enc_->symbols().bind("AAPL", 4, 7));
    ASSERT_TRUE(enc_->symbols().bind("MSFT", 4, 8));
  }
  std::vector<uint8_t> encode(const OrderCommandView& cmd, uint64_t trigger = 0) {
    last_ = enc_->encode(cmd, trigger, buf_);
    return std::vector<uint8_t>(buf_, buf_ + last_.length);
  }
  std::unique_ptr<OuchEncoder> enc_;
  uint8_t buf_[kOuchMaxPacket] = {};
  OuchEncoded last_;
};

// ---- Symbols and texts --------------------------------------------------------------

TEST(SymbolMapTest, BindLookupAndLimits) {
  auto map = std::make_unique<SymbolMap>();
  EXPECT_EQ(map->lookup("AAPL    "), -1);
  EXPECT_EQ(map->symbol_of(7), nullptr);
  ASSERT_TRUE(map->bind("AAPL", 4, 7));
  ASSERT_TRUE(map->bind("BRK.A", 5, 4095));
  EXPECT_EQ(instrument_for_symbol(*map, "AAPL    "), 7);
  EXPECT_EQ(instrument_for_symbol(*map, "BRK.A   "), 4095);
  EXPECT_EQ(instrument_for_symbol(*map, "AAPL\0\0\0\0"), -1);  // not blank-padded
  EXPECT_EQ(std::string_view(map->symbol_of(7), 8), "AAPL    ");

  struct Case {
    const char* symbol;
    std::size_t len;
    uint32_t id;
  };
  const Case refused[] = {{"", 0, 1}, {"ABCDEFGHI", 9, 1}, {"AAPL", 4, 4096}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.symbol);
    EXPECT_FALSE(map->bind(c.symbol, c.len, c.id));
  }
  // Rebinding a symbol moves it to the new id without a second entry.
  ASSERT_TRUE(map->bind("AAPL", 4, 9));
  EXPECT_EQ(map->lookup("AAPL    "), 9);
  EXPECT_EQ(map->count, 2u);
}

TEST(SymbolMapTest, StopsAt7168Symbols) {
  auto map = std::make_unique<SymbolMap>();
  char sym[9];
  for (uint32_t i = 0; i < kSymbolMaxEntries; ++i) {
    std::snprintf(sym, sizeof sym, "S%07u", i);
    ASSERT_TRUE(map->bind(sym, 8, i % kSymbolIds)) << i;
  }
  EXPECT_FALSE(map->bind("ONEMORE", 7, 1));
  EXPECT_TRUE(map->bind("S0000005", 8, 3));  // a known symbol still rebinds
  for (uint32_t i = 0; i < kSymbolMaxEntries; i += 97) {
    std::snprintf(sym, sizeof sym, "S%07u", i);
    EXPECT_EQ(map->lookup(sym), i == 5 ? 3 : static_cast<int32_t>(i % kSymbolIds)) << i;
  }
}

TEST(DecimalTextTest, DigitsZeroFilledAndLength) {
  struct Case {
    uint64_t value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {555, "555"},
      {1000000, "1000000"},
      {18446744073709551615ull, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t field[41];
    std::memset(field, 0xAA, sizeof field);
    EXPECT_EQ(decimal_text(field, c.value), c.text.size());
    EXPECT_EQ(field[40], c.text.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(field), c.text.size()), c.text);
    for (std::size_t i = c.text.size(); i < 40; ++i) ASSERT_EQ(field[i], 0) << i;
  }
}

// ---- UserRefNums --------------------------------------------------------------------

TEST(UserRefNumMapTest, NumbersFromOneBothWays) {
  UserRefNumMap m;
  EXPECT_EQ(m.assign(0), 0u);
  EXPECT_EQ(m.assign(100), 1u);
  EXPECT_EQ(m.assign(200), 2u);
  EXPECT_EQ(m.assign(100), 1u);  // held ids keep their number
  EXPECT_EQ(m.next(), 3u);
  EXPECT_EQ(m.user_ref_of(200), 2u);
  EXPECT_EQ(m.client_id_of(2), 200u);
  EXPECT_EQ(m.client_id_of(0), 0u);
  EXPECT_EQ(m.user_ref_of(0), 0u);
  m.remove_ref(1);
  EXPECT_EQ(m.user_ref_of(100), 0u);
  EXPECT_EQ(m.client_id_of(1), 0u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.assign(100), 3u);  // never reused
}

TEST(UserRefNumMapTest, RaiseNextOnlyUpwards) {
  UserRefNumMap m;
  for (uint64_t id = 1; id <= 3; ++id) m.assign(id);
  m.raise_next(500);
  EXPECT_EQ(m.assign(10), 500u);
  m.raise_next(200);
  EXPECT_EQ(m.assign(11), 501u);
  m.raise_next(501);
  EXPECT_EQ(m.next(), 502u);
}

// The port's last number of the day is kept in a word (high 32 bits the day, low 32 the
// number): a word of the same day makes the next number follow it, another day's does not,
// and every number handed out is written to the word.
TEST(UserRefNumMapTest, TheDaysLastNumberKeptInAWordCarriesOverToTheNextMap) {
  struct Case {
    const char* what;
    uint64_t word;
    uint32_t first;  // the first number handed out
  };
  constexpr uint32_t kDay = 490'000;
  const Case cases[] = {
      {"a fresh word", 0, 1},
      {"this day's last number 41", uint64_t{kDay} << 32 | 41, 42},
      {"the day before's last number 41", uint64_t{kDay - 24} << 32 | 41, 1},
      {"this day's numbers used up", uint64_t{kDay} << 32 | UINT32_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) int64_t word = static_cast<int64_t>(c.word);
    UserRefNumMap m;
    m.keep_last_in(&word, kDay);
    EXPECT_EQ(m.assign(7), c.first);
    if (c.first != 0) {
      EXPECT_EQ(static_cast<uint64_t>(word), uint64_t{kDay} << 32 | c.first);
    }
  }
}

TEST(UserRefNumMapTest, CollidingIdsUseOverflowAndSurviveRemoval) {
  UserRefNumMap m;
  constexpr uint64_t kStride = UserRefNumMap::kDirectSlots;
  // Ten ids sharing one direct slot: one direct, nine in the overflow table.
  std::vector<uint32_t> refs;
  for (uint64_t k = 0; k < 10; ++k) refs.push_back(m.assign(5 + k * kStride));
  EXPECT_EQ(m.forward().overflow_count, 9u);
  EXPECT_EQ(m.reverse().overflow_count, 0u);  // UserRefNums 1..10 do not collide
  // Remove the direct holder and two overflow entries; the rest stay reachable.
  m.remove_ref(refs[0]);
  m.remove_ref(refs[3]);
  m.remove_ref(refs[6]);
  for (uint64_t k = 0; k < 10; ++k) {
    const bool gone = k == 0 || k == 3 || k == 6;
    EXPECT_EQ(m.user_ref_of(5 + k * kStride), gone ? 0u : refs[k]) << k;
    EXPECT_EQ(m.client_id_of(refs[k]), gone ? 0u : 5 + k * kStride) << k;
  }
  EXPECT_EQ(m.forward().overflow_count, 7u);
  EXPECT_EQ(m.size(), 7u);
}

TEST(UserRefNumMapTest, OverflowCollisionsSurviveRemoval) {
  // Ids sharing one direct slot and, beyond the first, one home in the 4,096-slot
  // overflow table (the documented hash, >> 52).
  auto home = [](uint64_t id) { return (id * 0x9E3779B97F4A7C15ull) >> 52; };
  constexpr uint64_t kStride = UserRefNumMap::kDirectSlots;
  std::vector<uint64_t> ids{77};
  const uint64_t first = 77 + kStride;
  ids.push_back(first);
  for (uint64_t k = 2; ids.size() < 5; ++k) {
    if (home(77 + k * kStride) == home(first)) ids.push_back(77 + k * kStride);
  }
  UserRefNumMap m;
  for (uint64_t id : ids) ASSERT_NE(m.assign(id), 0u);
  ASSERT_EQ(m.forward().overflow_count, 4u);
  const uint32_t r2 = m.user_ref_of(ids[2]);
  m.remove_ref(m.user_ref_of(ids[1]));  // the head of the probe run
  EXPECT_EQ(m.user_ref_of(ids[1]), 0u);
  for (std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_NE(m.user_ref_of(ids[i]), 0u) << i;
  m.remove_ref(r2);
  for (std::size_t i : {0u, 3u, 4u}) {
    const uint32_t r = m.user_ref_of(ids[i]);
    EXPECT_NE(r, 0u) << i;
    EXPECT_EQ(m.client_id_of(r), ids[i]) << i;
  }
  EXPECT_EQ(m.forward().overflow_count, 2u);
}

TEST(UserRefNumMapTest, OverflowLimitRefusesWithoutStoring) {
  UserRefNumMap m;
  constexpr uint64_t kStride = UserRefNumMap::kDirectSlots;
  uint64_t k = 0;
  ASSERT_NE(m.assign(9), 0u);  // the direct slot
  for (k = 1; k <= UserRefNumMap::kOverflowMax; ++k) ASSERT_NE(m.assign(9 + k * kStride), 0u) << k;
  const uint32_t next = m.next();
  EXPECT_EQ(m.assign(9 + k * kStride), 0u);
  EXPECT_EQ(m.next(), next);
  EXPECT_EQ(m.size(), 1 + UserRefNumMap::kOverflowMax);
  EXPECT_EQ(m.reverse().count, m.size());
  EXPECT_NE(m.assign(10), 0u);  // a free direct slot still works
}

// ---- Order entry --------------------------------------------------------------------

// Golden packets: python3 struct.pack(">cIcI8sQc4s14sH", ...) for Enter Order,
// (">cIIIQccc14sH") for Replace, (">cIIH") for Cancel, the header struct.pack(">HB").
// Enter Order fields in order (Type, UserRefNum, Side, Quantity, Symbol, Price, Time In Force,
// Display, Capacity, ISO eligibility, Cross Type, ClOrdID, Appendage Length, appendage), as
// the OUCH 5.0 Enter Order message lists them:
// https://orchimate.org/r/atomicwire/nasdaq-ouch/5.0/messages/EnterOrder?detailPane=fields%2FAppendageLength
// Cancel Order is Type, UserRefNum, Quantity, Appendage Length (required) and the optional
// appendage (only UserRefIdx): 11 bytes without one, as the OUCH 5.0 CancelOrderRequest (X)
// field table reads:
// https://orchimate.org/r/atomicwire/nasdaq-ouch/5.0/messages/CancelOrderRequest?detailPane=fields%2FAppendageLength
// (the Orchestra rendering of nasdaqtrader.com's OUCH5.0.pdf).
TEST_F(OuchEncoderTest, EnterOrderGoldenBytes) {
  struct Case {
    const char* name;
    OrderCommandView cmd;
    std::string_view firm;
    uint64_t trigger;
    std::string_view hex;
  };
  const Case cases[] = {
      {"gtc", new_order(kId, 1'234'000'000, 100 * kShare), "", 0,
       "003055"
       "4f0000000142000000644141504c20202020000000000001e2083059504e4e"
       "71763132333435363738396162630000"},
      {"fok", new_order(kId, 1'234'000'000, 100 * kShare, 2), "", 0,
       "003655"
       "4f0000000142000000644141504c20202020000000000001e2083359504e4e"
       "71763132333435363738396162630006050300000064"},
      {"firm", new_order(kId, 1'234'000'000, 100 * kShare), "ABCD", 0,
       "003655"
       "4f0000000142000000644141504c20202020000000000001e2083059504e4e"
       "71763132333435363738396162630006050241424344"},
      {"trigger", new_order(kId, 1'234'000'000, 100 * kShare), "", 12345,
       "003055"
       "4f0000000142000000644141504c20202020000000000001e2083059504e4e"
       "54303030303030303031323334350000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = std::make_unique<OuchEncoder>();
    ASSERT_TRUE(enc->symbols().bind("AAPL", 4, 7));
    enc->set_firm(c.firm);
    uint8_t out[kOuchMaxPacket];
    const OuchEncoded r = enc->encode(c.cmd, c.trigger, out);
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(r.user_ref_num, 1u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + r.length), from_hex(c.hex));
  }
}

TEST_F(OuchEncoderTest, PostOnlyIocSellCarriesPostOnlyElement) {
  encode(new_order(kId, 1'234'000'000, 100 * kShare));  // takes UserRefNum 1
  // python3: struct.pack(">cIcI8sQc4s14sH", b"O", 2, b"S", 300, b"MSFT    ", 4105000, b"3",
  //   b"YPNN", b"qv0000000000ff", 3) + struct.pack(">BBc", 2, 0x0c, b"P")
  const auto bytes = encode(new_order(0xff, 41'050'000'000, 300 * kShare, 1, 2, 1, 8));
  EXPECT_EQ(bytes, from_hex("003355"
                            "4f00000002530000012c4d5346542020202000000000003ea3283359504e4e"
                            "71763030303030303030303066660003020c50"));
}

TEST_F(OuchEncoderTest, ReplaceAndCancelGoldenBytes) {
  encode(new_order(kId, 1'234'000'000, 100 * kShare));
  const auto rep = encode(replace_of(kId, kId + 1, 1'235'000'000, 200 * kShare));
  EXPECT_EQ(last_.user_ref_num, 2u);
  EXPECT_EQ(rep, from_hex("002955"
                          "550000000100000002000000c8000000000001e26c30594e"
                          "71763132333435363738396162640000"));
  // Over a used buffer: every byte of the cancel is written, the appendage length too.
  std::memset(buf_, 0xA5, sizeof buf_);
  const auto can = encode(cancel_of(kId));
  EXPECT_EQ(can, from_hex("000c55"
                          "5800000001000000000000"));
  // A replace to an id that already holds a UserRefNum keeps it.
  encode(replace_of(kId, kId + 1, 1'235'000'000, 100 * kShare));
  EXPECT_EQ(last_.user_ref_num, 2u);
  EXPECT_EQ(enc_->refs().next(), 3u);
}

TEST_F(OuchEncoderTest, RefusalTable) {
  encode(new_order(1, 1'234'000'000, 100 * kShare));  // id 1 holds UserRefNum 1
  struct Case {
    const char* name;
    OrderCommandView cmd;
    RejectReason code;  // None: accepted
  };
  const RejectReason kVR = RejectReason::VenueReject;
  const RejectReason kUO = RejectReason::UnknownOrder;
  const RejectReason kOk = RejectReason::None;
  const Case cases[] = {
      {"qty 0", new_order(10, 1'234'000'000, 0), kVR},
      {"qty 1,000,000 shares", new_order(11, 1'234'000'000, 1'000'000 * kShare), kVR},
      {"qty 999,999 shares", new_order(12, 1'234'000'000, 999'999 * kShare), kOk},
      {"fractional share", new_order(13, 1'234'000'000, 100 * kShare + 1), kVR},
      {"negative qty", new_order(14, 1'234'000'000, -100 * kShare), kVR},
      {"price 0", new_order(15, 0, 100 * kShare), kVR},
      {"negative price", new_order(16, -1'234'000'000, 100 * kShare), kVR},
      {"price 12.34567", new_order(17, 1'234'567'000, 100 * kShare), kVR},
      {"price 200,000.00", new_order(18, 20'000'000'000'000, 100 * kShare), kVR},
      {"price 199,999.99", new_order(19, 19'999'999'000'000, 100 * kShare), kOk},
      {"price 199,999.9901", new_order(20, 19'999'999'010'000, 100 * kShare), kVR},
      {"price 0.0001", new_order(21, 10'000, 1 * kShare), kOk},
      {"market order", new_order(22, 1'234'000'000, 100 * kShare, 0, 1), kVR},
      {"no symbol", new_order(23, 1'234'000'000, 100 * kShare, 0, 0, 0, 99), kVR},
      {"client order id 0", new_order(0, 1'234'000'000, 100 * kShare), kVR},
      {"cancel of unknown id", cancel_of(777), kUO},
      {"cancel of known id", cancel_of(1), kOk},
      {"replace of unknown id", replace_of(777, 30, 1'234'000'000, 100 * kShare), kUO},
      {"replace with bad price", replace_of(1, 31, 1'234'567'000, 100 * kShare), kUO},
      {"replace with qty 0", replace_of(1, 32, 1'234'000'000, 0), kUO},
      {"replace of known id", replace_of(1, 33, 1'234'000'000, 100 * kShare), kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t next = enc_->refs().next();
    const auto bytes = encode(c.cmd);
    if (c.code == kOk) {
      EXPECT_TRUE(last_.ok());
      EXPECT_EQ(last_.code, RejectReason::None);
      EXPECT_FALSE(bytes.empty());
    } else {
      EXPECT_FALSE(last_.ok());
      EXPECT_EQ(last_.code, c.code);
      EXPECT_EQ(last_.text, "OUCH encoding failed");
      EXPECT_EQ(enc_->refs().next(), next);  // nothing assigned
    }
  }
  const OuchEncoderCounters& n = enc_->counters();
  EXPECT_EQ(n.market_refused, 1u);
  EXPECT_EQ(n.no_symbol, 1u);
  EXPECT_EQ(n.bad_price_or_qty, 11u);
  EXPECT_EQ(n.unknown_user_ref, 2u);
  EXPECT_EQ(n.assign_failed, 1u);
  EXPECT_EQ(n.encoded, 1u + 5u);
}

TEST_F(OuchEncoderTest, OrderTableFullRefusesNewOrdersAndReplaces) {
  for (uint64_t id = 1; id < kOrderTableLimit; ++id) ASSERT_NE(enc_->refs().assign(id), 0u);
  EXPECT_FALSE(enc_->order_table_full());
  ASSERT_TRUE(encode(new_order(kOrderTableLimit, 1'234'000'000, kShare)).size() > 0);
  EXPECT_TRUE(enc_->order_table_full());
  EXPECT_EQ(enc_->refs().size(), kOrderTableLimit);

  encode(new_order(90'000, 1'234'000'000, kShare));
  EXPECT_EQ(last_.code, RejectReason::OrderTableFull);
  EXPECT_EQ(last_.text, "order table full");
  encode(replace_of(5, 90'001, 1'234'000'000, kShare));
  EXPECT_EQ(last_.code, RejectReason::OrderTableFull);
  encode(cancel_of(5));  // cancels still go out
  EXPECT_TRUE(last_.ok());
  EXPECT_EQ(enc_->counters().table_full, 2u);

  enc_->refs().remove_ref(enc_->refs().user_ref_of(5));  // one order ends
  encode(new_order(90'000, 1'234'000'000, kShare));
  EXPECT_TRUE(last_.ok());
}

TEST_F(OuchEncoderTest, ClOrdIdForms) {
  struct Case {
    uint64_t id;
    uint64_t trigger;
    std::string_view text;
  };
  const Case cases[] = {
      {0x123456789abc, 0, "qv123456789abc"},
      {0xffff000000000001, 0, "qv000000000001"},  // only the low 48 bits travel
      {1, 1, "T0000000000001"},
      {1, 9'999'999'999'999, "T9999999999999"},
      {0xabc, 10'000'000'000'000, "qv000000000abc"},  // out of range: the id form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[kOuchClOrdIdBytes];
    write_clordid(out, c.id, c.trigger);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(out), sizeof out), c.text);
  }
}

TEST_F(OuchEncoderTest, EncodingAllocatesNothing) {
  encode(new_order(1, 1'234'000'000, kShare));
  const uint64_t before = ::quovix::test::allocations();
  for (uint64_t id = 2; id < 2002; ++id) {
    const OuchEncoded a = enc_->encode(new_order(id, 1'234'000'000, kShare, id % 3), 0, buf_);
    const OuchEncoded b =
        enc_->encode(replace_of(id, id + 100'000, 1'235'000'000, kShare), id, buf_);
    const OuchEncoded c = enc_->encode(cancel_of(id + 100'000), 0, buf_);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  }
  EXPECT_EQ(::quovix::test::allocations(), before);
}

}  // namespace
}  // namespace quovix::venues::nasdaq
