// The GLIMPSE recovery buffer: where records begin, what a full buffer refuses, the record
// limit, the stored layout at its documented offsets, the replay walk against a plain
// reference over a seeded stream, no allocation per append; and the End of Snapshot reader.

#include "venues/nasdaq/recovery_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_count.hpp"

namespace quovix::venues::nasdaq::recovery_test {
namespace {

// What one append was given, for the reference.
struct RbfMsg {
  uint64_t sequence;
  std::vector<uint8_t> bytes;
};
struct RbfRecord {
  DatagramMeta meta;
  uint64_t first;
  std::vector<RbfMsg> messages;
};

DatagramMeta rbf_meta(uint64_t ordinal, uint8_t line = 0) {
  DatagramMeta m;
  m.tsc = 1'000'000 + ordinal * 7;
  m.recv_ts = 1'700'000'000'000'000'000 + static_cast<int64_t>(ordinal) * 11;
  m.ordinal = ordinal;
  m.line = line;
  return m;
}

std::vector<uint8_t> rbf_body(uint64_t sequence, std::size_t len) {
  std::vector<uint8_t> b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(sequence * 31 + i);
  return b;
}

AppendResult rbf_append(RecoveryBuffer& rb, uint64_t sequence, std::size_t len,
                        const DatagramMeta& meta) {
  const std::vector<uint8_t> b = rbf_body(sequence, len);
  return rb.append(sequence, b.data(), static_cast<uint16_t>(len), meta);
}

// The walk, copied out.
std::vector<RbfRecord> rbf_walk(const RecoveryBuffer& rb) {
  std::vector<RbfRecord> out;
  for (const RecoveryRecord r : rb) {
    const RecoveryRecordHeader& h = r.header();
    RbfRecord rec{{h.tsc, h.recv_ts, h.ordinal, h.line}, h.first_sequence, {}};
    for (const RecoveryMessage m : r) {
      rec.messages.push_back({m.sequence, std::vector<uint8_t>(m.bytes, m.bytes + m.length)});
    }
    EXPECT_EQ(rec.messages.size(), r.count());
    out.push_back(std::move(rec));
  }
  return out;
}

void rbf_expect_same(const std::vector<RbfRecord>& got, const std::vector<RbfRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(got[i].meta.tsc, want[i].meta.tsc);
    EXPECT_EQ(got[i].meta.recv_ts, want[i].meta.recv_ts);
    EXPECT_EQ(got[i].meta.ordinal, want[i].meta.ordinal);
    EXPECT_EQ(got[i].meta.line, want[i].meta.line);
    ASSERT_EQ(got[i].messages.size(), want[i].messages.size());
    for (std::size_t j = 0; j < got[i].messages.size(); ++j) {
      EXPECT_EQ(got[i].messages[j].sequence, want[i].messages[j].sequence);
      EXPECT_EQ(got[i].messages[j].bytes, want[i].messages[j].bytes);
    }
  }
}

TEST(RecoveryBufferTest, RecordsBreakAtANewDatagramOrASequenceBreak) {
  struct Step {
    uint64_t sequence;
    uint64_t ordinal;
    uint8_t line;
    std::size_t len;
    bool opens;  // expected: a new record begins here
  };
  const Step steps[] = {
      {10, 1, 0, 36, true},   // first message
      {11, 1, 0, 0, false},   // empty body, next of the same datagram
      {12, 1, 0, 50, false},  //
      {13, 2, 1, 19, true},   // continues the sequence, but another datagram
      {15, 2, 1, 23, true},   // same datagram, sequence skips 14
      {16, 2, 1, 23, false},  //
      {16, 3, 0, 23, true},   // a repeat in the next datagram
      {15, 3, 0, 40, true},   // going back
      {9, 4, 1, 2, true},    {10, 4, 1, 1, false},
  };
  RecoveryBuffer rb(16);
  std::vector<RbfRecord> want;
  std::size_t bytes = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sequence);
    ASSERT_EQ(rbf_append(rb, s.sequence, s.len, rbf_meta(s.ordinal, s.line)),
              AppendResult::Appended);
    if (s.opens) {
      want.push_back({rbf_meta(s.ordinal, s.line), s.sequence, {}});
      bytes += 48;
    }
    want.back().messages.push_back({s.sequence, rbf_body(s.sequence, s.len)});
    bytes += 2 + s.len;
  }
  EXPECT_EQ(rb.record_count(), want.size());
  EXPECT_EQ(want.size(), 6u);
  EXPECT_EQ(rb.messages(), std::size(steps));
  EXPECT_EQ(rb.bytes_used(), bytes);
  EXPECT_EQ(rb.full_count(), 0u);
  rbf_expect_same(rbf_walk(rb), want);
}

// Read at the documented offsets, not through the library's constants.
template <class T>
T rbf_at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

TEST(RecoveryBufferTest, StoredLayout) {
  RecoveryBuffer rb(2);
  EXPECT_EQ(rb.capacity(), 2u * 2096u);
  // Dirty the area first: a reused area must still show zeros at 33..39 of a header.
  DatagramMeta junk = rbf_meta(99, 0xff);
  const std::vector<uint8_t> ff(2000, 0xff);
  ASSERT_EQ(rb.append(1, ff.data(), 2000, junk), AppendResult::Appended);
  ASSERT_EQ(rb.append(2, ff.data(), 2000, junk), AppendResult::Appended);
  rb.clear();

  const uint8_t m1[] = {'A', 1, 2, 3};
  const uint8_t m2[] = {'E', 9};
  const DatagramMeta meta = rbf_meta(5, 1);
  ASSERT_EQ(rb.append(0x1122334455667788ULL, m1, sizeof m1, meta), AppendResult::Appended);
  ASSERT_EQ(rb.append(0x1122334455667789ULL, m2, sizeof m2, meta), AppendResult::Appended);
  const uint8_t* p = rb.data();
  EXPECT_EQ(rbf_at<uint64_t>(p, 0), 0x1122334455667788ULL);
  EXPECT_EQ(rbf_at<uint64_t>(p, 8), meta.tsc);
  EXPECT_EQ(rbf_at<int64_t>(p, 16), meta.recv_ts);
  EXPECT_EQ(rbf_at<uint64_t>(p, 24), 5u);
  EXPECT_EQ(p[32], 1);
  for (std::size_t i = 33; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(rbf_at<uint32_t>(p, 40), 2u);
  EXPECT_EQ(rbf_at<uint32_t>(p, 44), 2u + 4u + 2u + 2u);
  EXPECT_EQ(rbf_at<uint16_t>(p, 48), 4u);  // host byte order
  EXPECT_EQ(std::memcmp(p + 50, m1, 4), 0);
  EXPECT_EQ(rbf_at<uint16_t>(p, 54), 2u);
  EXPECT_EQ(std::memcmp(p + 56, m2, 2), 0);
  EXPECT_EQ(rb.bytes_used(), 58u);
  // The next record starts right behind.
  ASSERT_EQ(rb.append(7, m2, sizeof m2, rbf_meta(6)), AppendResult::Appended);
  EXPECT_EQ(rbf_at<uint64_t>(p, 58), 7u);
  EXPECT_EQ(rbf_at<uint64_t>(p, 58 + 24), 6u);
  EXPECT_EQ(rbf_at<uint32_t>(p, 58 + 40), 1u);
  // This header lies where the earlier 0xff bodies were.
  for (std::size_t i = 58 + 33; i < 58 + 40; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(RecoveryBufferTest, NoRoomIsFullWithNothingWritten) {
  // Two records' worth: 4,192 bytes. The first record takes 48 + 2,002 + 2,002 = 4,052,
  // leaving 140.
  struct Case {
    bool continues;   // the probe continues the first record
    std::size_t len;  // the probe's body
    bool fits;
  };
  const Case cases[] = {
      {true, 138, true},   // exactly the 140 left
      {true, 139, false},  //
      {false, 90, true},   // a header and 92 bytes: exactly 140
      {false, 91, false},  //
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.len) + (k.continues ? " continuing" : " new record"));
    RecoveryBuffer rb(2);
    ASSERT_EQ(rbf_append(rb, 100, 2000, rbf_meta(1)), AppendResult::Appended);
    ASSERT_EQ(rbf_append(rb, 101, 2000, rbf_meta(1)), AppendResult::Appended);
    const std::vector<RbfRecord> before = rbf_walk(rb);
    const std::size_t used = rb.bytes_used();
    ASSERT_EQ(used, 4052u);
    const DatagramMeta probe = rbf_meta(k.continues ? 1 : 2);
    const AppendResult r = rbf_append(rb, 102, k.len, probe);
    if (k.fits) {
      EXPECT_EQ(r, AppendResult::Appended);
      EXPECT_EQ(rb.bytes_used(), rb.capacity());
      EXPECT_EQ(rb.full_count(), 0u);
      EXPECT_EQ(rb.record_count(), k.continues ? 1u : 2u);
      continue;
    }
    EXPECT_EQ(r, AppendResult::Full);
    EXPECT_EQ(rb.full_count(), 1u);
    EXPECT_EQ(rb.bytes_used(), used);
    EXPECT_EQ(rb.messages(), 2u);
    EXPECT_EQ(rb.record_count(), 1u);
    rbf_expect_same(rbf_walk(rb), before);
    // The buffer still takes what fits.
    EXPECT_EQ(rbf_append(rb, 102, 10, rbf_meta(1)), AppendResult::Appended);
  }
}

TEST(RecoveryBufferTest, TheRecordLimitCountsRecordsNotBytes) {
  RecoveryBuffer rb(16);
  for (uint64_t i = 0; i < 16; ++i) {
    ASSERT_EQ(rbf_append(rb, 1 + i, 8, rbf_meta(i)), AppendResult::Appended);
  }
  EXPECT_EQ(rb.record_count(), 16u);
  // Plenty of bytes left, but a 17th record is refused...
  EXPECT_LT(rb.bytes_used() + 1000, rb.capacity());
  EXPECT_EQ(rbf_append(rb, 17, 8, rbf_meta(16)), AppendResult::Full);
  EXPECT_EQ(rbf_append(rb, 18, 8, rbf_meta(15)), AppendResult::Full);  // not the next of 15
  // ...while the current one still grows.
  EXPECT_EQ(rbf_append(rb, 17, 8, rbf_meta(15)), AppendResult::Appended);
  EXPECT_EQ(rb.record_count(), 16u);
  EXPECT_EQ(rb.messages(), 17u);
  EXPECT_EQ(rb.full_count(), 2u);

  // A limit of 1: the second datagram overflows.
  RecoveryBuffer one(1);
  EXPECT_EQ(rbf_append(one, 1, 30, rbf_meta(1)), AppendResult::Appended);
  EXPECT_EQ(rbf_append(one, 2, 30, rbf_meta(2)), AppendResult::Full);
}

TEST(RecoveryBufferTest, ClearEmptiesAndForgetsTheCurrentRecord) {
  RecoveryBuffer rb(4);
  ASSERT_EQ(rbf_append(rb, 5, 10, rbf_meta(1)), AppendResult::Appended);
  ASSERT_EQ(rbf_append(rb, 6, 10, rbf_meta(2)), AppendResult::Appended);
  ASSERT_EQ(rbf_append(rb, 7, 10, rbf_meta(3)), AppendResult::Appended);
  ASSERT_EQ(rbf_append(rb, 8, 10, rbf_meta(4)), AppendResult::Appended);
  ASSERT_EQ(rbf_append(rb, 9, 10, rbf_meta(5)), AppendResult::Full);
  rb.clear();
  EXPECT_EQ(rb.record_count(), 0u);
  EXPECT_EQ(rb.messages(), 0u);
  EXPECT_EQ(rb.bytes_used(), 0u);
  EXPECT_TRUE(rb.begin() == rb.end());
  EXPECT_EQ(rb.full_count(), 1u);  // the caller's history, kept
  // The next of the last datagram opens a record: there is none current.
  ASSERT_EQ(rbf_append(rb, 9, 10, rbf_meta(4)), AppendResult::Appended);
  EXPECT_EQ(rb.record_count(), 1u);
  EXPECT_EQ(rb.bytes_used(), 60u);
  rbf_expect_same(rbf_walk(rb), {{rbf_meta(4), 9, {{9, rbf_body(9, 10)}}}});
}

TEST(RecoveryBufferTest, WithoutAnAreaEveryAppendIsFull) {
  RecoveryBuffer rb;
  EXPECT_EQ(rbf_append(rb, 1, 4, rbf_meta(1)), AppendResult::Full);
  EXPECT_TRUE(rb.begin() == rb.end());
  rb.allocate(16);
  EXPECT_EQ(rb.capacity(), 16u * 2096u);
  EXPECT_EQ(rbf_append(rb, 1, 4, rbf_meta(1)), AppendResult::Appended);
  rb.allocate(1);  // a new, empty area
  EXPECT_EQ(rb.record_count(), 0u);
  EXPECT_EQ(rb.record_limit(), 1u);
  EXPECT_EQ(rb.capacity(), 2096u);
}

// A seeded stream of datagrams (runs, gaps, repeats, empty and large bodies) against a plain
// list of records kept by the rule; checked after every clear and at the end.
TEST(RecoveryBufferTest, ReplayWalkMatchesAReferenceOverASeededStream) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr uint32_t kLimit = 64;
  RecoveryBuffer rb(kLimit);
  std::vector<RbfRecord> ref;
  std::size_t ref_bytes = 0;
  uint64_t ref_full = 0;
  uint64_t sequence = 1000;
  for (uint64_t ordinal = 1; ordinal <= 3000; ++ordinal) {
    if (rng() % 97 == 0) {
      rbf_expect_same(rbf_walk(rb), ref);
      rb.clear();
      ref.clear();
      ref_bytes = 0;
    }
    const uint8_t line = static_cast<uint8_t>(rng() % 2);
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) sequence += 1 + rng() % 5;              // a gap
    if (kind == 1 && sequence > 3) sequence -= rng() % 3;  // a repeat
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      const bool skip = rng() % 20 == 0;  // a break inside the datagram
      if (skip) sequence += 2;
      const std::size_t len = rng() % 8 == 0 ? 0 : rng() % 600;
      const DatagramMeta meta = rbf_meta(ordinal, line);
      const bool continues = !ref.empty() && ref.back().meta.ordinal == ordinal &&
                             sequence == ref.back().first + ref.back().messages.size();
      const std::size_t need = 2 + len + (continues ? 0 : 48);
      const bool fits = rb.capacity() - ref_bytes >= need && (continues || ref.size() < kLimit);
      const AppendResult r = rbf_append(rb, sequence, len, meta);
      ASSERT_EQ(r, fits ? AppendResult::Appended : AppendResult::Full)
          << "ordinal " << ordinal << " sequence " << sequence;
      if (fits) {
        if (!continues) ref.push_back({meta, sequence, {}});
        ref.back().messages.push_back({sequence, rbf_body(sequence, len)});
        ref_bytes += need;
      } else {
        ++ref_full;
      }
      ++sequence;
    }
    ASSERT_EQ(rb.bytes_used(), ref_bytes);
    ASSERT_EQ(rb.record_count(), ref.size());
  }
  rbf_expect_same(rbf_walk(rb), ref);
  EXPECT_EQ(rb.full_count(), ref_full);
}

TEST(RecoveryBufferTest, AppendAndWalkDoNotAllocate) {
  RecoveryBuffer rb(256);
  const std::vector<uint8_t> body(300, 0x41);
  uint64_t walked = 0;
  const uint64_t before = quovix::test::allocations();
  for (int round = 0; round < 20; ++round) {
    for (uint64_t i = 0; i < 2000; ++i) {
      (void)rb.append(i, body.data(), static_cast<uint16_t>(i % 300), rbf_meta(i / 4));
    }
    for (const RecoveryRecord r : rb) {
      for (const RecoveryMessage m : r) walked += m.length;
    }
    rb.clear();
  }
  EXPECT_EQ(quovix::test::allocations() - before, 0u);
  EXPECT_GT(walked, 0u);
}

TEST(RecoveryBufferTest, EndOfSnapshot) {
  struct Case {
    std::string payload;
    bool ok;
    uint64_t sequence;
  };
  const std::string g = "G";
  const Case cases[] = {
      {g + "                 123", true, 123},
      {g + "123                 ", true, 123},
      {g + "      4567          ", true, 4567},
      {g + "00000000000000000001", true, 1},
      {g + "18446744073709551615", true, UINT64_MAX},
      {g + "                    ", true, 0},
      {g + "                   0", true, 0},
      {g + "                123", false, 0},    // 20 bytes
      {g + "                  123", false, 0},  // 22 bytes
      {g + "          12 34     ", false, 0},   // inner blank
      {g + "           12a      ", false, 0},
      {g + "          0x10      ", false, 0},
      {g + "                  +1", false, 0},
      {g + "                  -1", false, 0},
      {g + "18446744073709551616", false, 0},  // 2^64
      {g + "99999999999999999999", false, 0},
      {g + "                \t123", false, 0},
      {"H" + std::string("                 123"), false, 0},  // another type
      {"", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("'" + k.payload + "'");
    uint64_t sequence = 424242;
    const auto* p = reinterpret_cast<const uint8_t*>(k.payload.data());
    ASSERT_EQ(parse_end_of_snapshot(p, k.payload.size(), sequence), k.ok);
    EXPECT_EQ(sequence, k.ok ? k.sequence : 424242u);
  }
  // A field with a zero byte inside is not digits or blanks.
  std::string nul = g + "                 123";
  nul[10] = '\0';
  uint64_t s = 0;
  EXPECT_FALSE(parse_end_of_snapshot(reinterpret_cast<const uint8_t*>(nul.data()), 21, s));
}

}  // namespace
}  // namespace quovix::venues::nasdaq::recovery_test
