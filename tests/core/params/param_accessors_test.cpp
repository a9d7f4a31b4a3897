/*
 * Runs the per-slot functions behind a parameter table against a small byte block and checks what
 * they read, print and write. The fixture builds one table with an int, a double and a bool row,
 * and its tests reach the functions either through a table row or through param_accessors at the
 * same index. The helpers poke raw bytes into the block, so a read can be checked without relying
 * on the matching write. One further test fills a table to kMaxParams rows to show that the slot
 * index alone picks the descriptor.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/param_table.hpp"

namespace quovix {
namespace {

// Block layout of the fixture: int at 0, double at 8 with its mirror at 16, bool at 24.
class ParamAccessorsTest : public testing::Test {
 protected:
  // The double has a lower bound of 0 and no upper one, which the refusal test relies on; the int
  // and the bool leave their bounds at the descriptor defaults.
  void SetUp() override {
    ParamDescriptor i;
    i.name = "levels";
    i.kind = 0;
    i.offset = 0;
    ParamDescriptor d;
    d.name = "spread";
    d.kind = 1;
    d.offset = 8;
    d.raw_offset = 16;
    d.has_min_double = true;
    d.min_double = 0.0;
    ParamDescriptor b;
    b.name = "enabled";
    b.kind = 2;
    b.offset = 24;
    table_ = std::make_unique<ParamTable>(std::vector<ParamDescriptor>{i, d, b}, 32);
    block_.fill(0);
  }

  // Pairs the table with the current block, so it can be called only once SetUp has built table_.
  ParamAccess ctx() { return table_->access(block_.data()); }
  // Writes the 8 raw bytes and nothing else: put_f64 at 8 leaves the mirror at 16 as it was,
  // unlike a set through the row.
  void put_i64(std::size_t at, int64_t v) { std::memcpy(block_.data() + at, &v, 8); }
  void put_f64(std::size_t at, double v) { std::memcpy(block_.data() + at, &v, 8); }
  int64_t i64_at(std::size_t at) const {
    int64_t v;
    std::memcpy(&v, block_.data() + at, 8);
    return v;
  }

  std::unique_ptr<ParamTable> table_;
  std::array<uint8_t, 32> block_{};
};

TEST_F(ParamAccessorsTest, GetOfEachSlotReadsItsOwnDescriptor) {
  put_i64(0, -12);
  put_f64(8, 0.75);
  block_[24] = 9;  // any non-zero byte is true
  uint64_t double_bits;
  const double expected = 0.75;
  // get hands back the double's bit pattern in a uint64_t, not a converted number, so the expected
  // value is taken bit for bit too.
  std::memcpy(&double_bits, &expected, 8);
  EXPECT_EQ(param_accessors[0].get(ctx()), static_cast<uint64_t>(-12));
  EXPECT_EQ(param_accessors[1].get(ctx()), double_bits);
  EXPECT_EQ(param_accessors[2].get(ctx()), 1u);
  block_[24] = 0;
  EXPECT_EQ(param_accessors[2].get(ctx()), 0u);
}

TEST_F(ParamAccessorsTest, FormatByKind) {
  struct Case {
    double spread;
    const char* text;
  };
  // The last case is below the row's minimum of 0 and still prints, since format applies no
  // bounds.
  const Case cases[] = {{0.1, "0.1"}, {0.00001, "1e-05"}, {100.0, "100"}, {-0.5, "-0.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_f64(8, c.spread);
    EXPECT_EQ(table_->row(1).format(ctx()), c.text);
  }
  // Needs more than 32 bits, so a narrowing read of the int would print another number.
  put_i64(0, -9'000'000'000);
  EXPECT_EQ(table_->row(0).format(ctx()), "-9000000000");
  block_[24] = 1;
  EXPECT_EQ(table_->row(2).format(ctx()), "true");
  block_[24] = 0;
  EXPECT_EQ(table_->row(2).format(ctx()), "false");
}

TEST_F(ParamAccessorsTest, SetWithBadTextLeavesTheBlockAndReturnsTheError) {
  put_i64(0, 5);
  put_f64(8, 1.0);
  // A copy of the whole block also catches a stray write to the mirror or to a neighbouring row.
  const auto before = block_;
  const auto e1 = table_->row(0).set(ctx(), "1.5");
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(*e1, "cannot parse '1.5' as int (a whole number)");
  const auto e2 = table_->row(1).set(ctx(), "-1");
  ASSERT_TRUE(e2.has_value());
  // "-1" is a good number that fails the lower bound; the absent upper bound is printed as inf.
  EXPECT_EQ(*e2, "value -1 outside [0, inf]");
  EXPECT_EQ(block_, before);
}

TEST_F(ParamAccessorsTest, StoreOfABoolWritesOne) {
  table_->row(2).store(ctx(), 2);
  EXPECT_EQ(block_[24], 1);
  table_->row(2).store(ctx(), 0);
  EXPECT_EQ(block_[24], 0);
}

// set -> get gives the event value; store of that value into a fresh block writes what
// set wrote, mirror included.
TEST_F(ParamAccessorsTest, SetGetStoreRoundTrip) {
  struct Case {
    uint32_t slot;
    const char* text;
  };
  const Case cases[] = {{0, "1e3"}, {0, "-4"}, {1, "0.125"}, {1, "+3.5e-3"}, {2, "on"}, {2, "off"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    block_.fill(0);
    ASSERT_FALSE(table_->row(c.slot).set(ctx(), c.text).has_value());
    const auto after_set = block_;
    const uint64_t raw = table_->row(c.slot).get(ctx());
    // Clearing the block first means store has to write the mirror itself; leftovers from set
    // would hide a missing write.
    block_.fill(0);
    table_->row(c.slot).store(ctx(), raw);
    EXPECT_EQ(block_, after_set);
  }
  block_.fill(0);
  ASSERT_FALSE(table_->row(1).set(ctx(), "0.125").has_value());
  // The mirror counts units of 1e-8: 0.125 * 100'000'000 = 12'500'000.
  EXPECT_EQ(i64_at(16), 12'500'000);
  EXPECT_EQ(table_->row(1).format(ctx()), "0.125");
}

// A slot far from 0 works on descriptor i of whatever table it is given.
TEST(ParamAccessors, HighSlotUsesDescriptorOfItsIndex) {
  std::vector<ParamDescriptor> ds;
  for (uint32_t k = 0; k < kMaxParams; ++k) {
    ParamDescriptor d;
    d.name = "p" + std::to_string(k);
    d.kind = 0;
    // Rows lie 8 bytes apart without overlap, so row 127 sits at byte 1016 and a write through the
    // wrong descriptor lands in another row's value.
    d.offset = 8 * k;
    ds.push_back(d);
  }
  ParamTable table(std::move(ds), 8 * kMaxParams);
  std::vector<uint8_t> block(8 * kMaxParams, 0);
  const ParamAccess ctx = table.access(block.data());
  ASSERT_FALSE(table.row(127).set(ctx, "77").has_value());
  ASSERT_FALSE(table.row(64).set(ctx, "64").has_value());
  for (uint32_t k = 0; k < kMaxParams; ++k) {
    SCOPED_TRACE(k);
    // Two rows hold their own values and the others must still read 0, which exposes both a wrong
    // index and a write that spills over.
    const uint64_t want = k == 127 ? 77 : (k == 64 ? 64 : 0);
    EXPECT_EQ(param_accessors[k].get(ctx), want);
  }
}

}  // namespace
}  // namespace quovix
