// Header bytes against the documented offsets, section padding and cuts, part names.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "journal_verifier.hpp"
#include "quovix/core/crc32c.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/store/journal_format.hpp"

namespace quovix {
namespace {

using test::table_crc;
using test::u16;
using test::u32;
using test::u64;

std::unique_ptr<ParamTable> make_params(const std::vector<std::pair<std::string, uint8_t>>& list) {
  std::vector<ParamDescriptor> d;
  uint32_t offset = 0;
  for (const auto& [name, kind] : list) {
    ParamDescriptor p;
    p.name = name;
    p.kind = kind;
    p.offset = offset;
    offset += 8;
    d.push_back(std::move(p));
  }
  return std::make_unique<ParamTable>(std::move(d), offset);
}

Instrument make_instrument(uint32_t id, const char* symbol) {
  Instrument in;
  in.id = id;
  in.venue = static_cast<uint8_t>(id);
  in.tick = 1'000'000;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(in.symbol, symbol, in.symbol_len);
  return in;
}

TEST(JournalHeader, EveryFieldAtItsDocumentedOffset) {
  const std::string config(64, 'c');   // exactly one 64-byte unit
  const std::string meta(65, 'm');     // 65 bytes take 128
  const std::string long_name(300, 'p');
  auto params = make_params({{"spread_bps", 1}, {long_name, 0}, {"on", 2}});
  const Instrument instruments[2] = {make_instrument(0, "BTCUSDT"), make_instrument(1, "ETHUSDT")};

  JournalSessionInfo info;
  info.session_start_ns = 1'765'800'000'123'456'789;
  info.created_ns = 1'765'800'000'223'456'789;
  info.tsc = {0x1122334455667788ULL, 1'765'800'000'000'000'001, 0x0000000055555555ULL, 3.0, true};
  info.config_hash = fnv1a64(config);
  info.rng_seed = 0xDEADBEEFCAFEF00DULL;
  info.strategy_name = "a-strategy-name-longer-than-thirty-one";
  info.instruments = instruments;
  info.live = true;
  info.session_epoch = 0x1234;
  info.orders_flag = 1;
  info.venue_set_a = 0x8000000000000005ULL;
  info.venue_set_b = 0x80000003u;
  info.config_text = config;
  info.params = params.get();
  info.meta = meta;

  const std::vector<uint8_t> b = build_journal_header(info);
  const uint32_t params_bytes = (2 + 10) + (2 + 255) + (2 + 2);
  const uint32_t params_padded = (params_bytes + 63) / 64 * 64;
  const uint32_t header_bytes = 128 * (2 + 2) + 64 + params_padded + 128;
  ASSERT_EQ(b.size(), header_bytes);

  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QVJ1");
  EXPECT_EQ(u32(b, 4), 3u);
  EXPECT_EQ(u32(b, 8), header_bytes);
  EXPECT_EQ(u32(b, 12), 2u);
  EXPECT_EQ(u64(b, 16), 1'765'800'000'123'456'789u);
  EXPECT_EQ(u64(b, 24), 1'765'800'000'223'456'789u);
  EXPECT_EQ(u64(b, 32), 0x1122334455667788ULL);
  EXPECT_EQ(u64(b, 40), 1'765'800'000'000'000'001u);
  EXPECT_EQ(u64(b, 48), 0x0000000055555555ULL);
  EXPECT_EQ(u64(b, 56), fnv1a64(config));
  EXPECT_EQ(u64(b, 64), 0xDEADBEEFCAFEF00DULL);
  EXPECT_EQ(u32(b, 72), 1u);
  EXPECT_EQ(u32(b, 76), 1048576u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 80)),
            std::string("a-strategy-name-longer-than-thirty-one").substr(0, 31));
  EXPECT_EQ(b[111], 0);
  EXPECT_EQ(u16(b, 112), 0x1234);
  EXPECT_EQ(b[114], 1);
  EXPECT_EQ(b[115], 3);
  EXPECT_EQ(u32(b, 116), 64u);
  EXPECT_EQ(u64(b, 120), 0x8000000000000005ULL);
  EXPECT_EQ(u32(b, 132), 3u);
  EXPECT_EQ(u32(b, 136), params_bytes);
  EXPECT_EQ(u32(b, 144), 65u);
  EXPECT_EQ(u32(b, 152), 0x80000003u);
  for (std::size_t i = 156; i < 252; ++i) ASSERT_EQ(b[i], 0) << "reserved byte " << i;
  EXPECT_EQ(u32(b, 252), table_crc(b, 0, 252));

  // Instrument records byte for byte, then the sections at their padded places.
  EXPECT_EQ(std::memcmp(b.data() + 256, instruments, 256), 0);
  const std::size_t config_at = 512, params_at = 576, meta_at = 576 + params_padded;
  EXPECT_EQ(std::string(b.begin() + config_at, b.begin() + config_at + 64), config);
  EXPECT_EQ(u32(b, 128), table_crc(b, config_at, 64));
  EXPECT_EQ(b[params_at], 1);
  EXPECT_EQ(b[params_at + 1], 10);
  EXPECT_EQ(std::string(b.begin() + params_at + 2, b.begin() + params_at + 12), "spread_bps");
  EXPECT_EQ(b[params_at + 12], 0);
  EXPECT_EQ(b[params_at + 13], 255) << "a 300-byte name is stored as 255";
  EXPECT_EQ(std::string(b.begin() + params_at + 14, b.begin() + params_at + 14 + 255),
            std::string(255, 'p'));
  EXPECT_EQ(b[params_at + 269], 2);
  EXPECT_EQ(b[params_at + 270], 2);
  EXPECT_EQ(u32(b, 140), table_crc(b, params_at, params_bytes));
  EXPECT_EQ(std::string(b.begin() + meta_at, b.begin() + meta_at + 65), meta);
  EXPECT_EQ(u32(b, 148), table_crc(b, meta_at, 65));
  for (std::size_t i = meta_at + 65; i < meta_at + 128; ++i) ASSERT_EQ(b[i], 0) << i;

  const test::JournalCheck check = test::verify_journal_bytes(b, {.require_end = false});
  EXPECT_TRUE(check.ok) << check.error;
}

TEST(JournalHeader, EmptySessionIsTheBareHeader) {
  JournalSessionInfo info;
  info.tsc = {7, 8, 9, 1.0, false};  // a clock without TSC stores no calibration
  const std::vector<uint8_t> b = build_journal_header(info);
  ASSERT_EQ(b.size(), 256u);
  std::vector<uint8_t> expect(256, 0);
  std::memcpy(expect.data(), "QVJ1", 4);
  expect[4] = 3;
  expect[9] = 1;  // header_bytes 256
  expect[72] = 1;
  expect[78] = 0x10;  // 1048576
  const uint32_t crc = table_crc(expect, 0, 252);
  std::memcpy(expect.data() + 252, &crc, 4);
  EXPECT_EQ(b, expect);
}

TEST(JournalHeader, StrategyNameCutAndSectionPadding) {
  struct Case {
    std::size_t name, config, meta;
    uint32_t header_bytes;
  } cases[] = {
      {30, 0, 0, 256},   {31, 1, 0, 320},    {32, 64, 0, 320},
      {100, 65, 0, 384}, {0, 0, 64, 320},    {0, 128, 129, 256 + 128 + 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name " + std::to_string(c.name) + " config " + std::to_string(c.config) +
                 " meta " + std::to_string(c.meta));
    const std::string name(c.name, 'n'), config(c.config, 'c'), meta(c.meta, 'm');
    JournalSessionInfo info;
    info.strategy_name = name;
    info.config_text = config;
    info.config_hash = fnv1a64(config);
    info.meta = meta;
    const std::vector<uint8_t> b = build_journal_header(info);
    EXPECT_EQ(u32(b, 8), c.header_bytes);
    EXPECT_EQ(b.size(), c.header_bytes);
    const std::size_t kept = std::min<std::size_t>(c.name, 31);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(b[80 + i], i < kept ? 'n' : 0) << i;
    EXPECT_EQ(b[115], 0) << "no live-session block";
    const test::JournalCheck check = test::verify_journal_bytes(b, {.require_end = false});
    EXPECT_TRUE(check.ok) << check.error;
  }
}

TEST(JournalHeader, FlagBitTwoComesFromTheSession) {
  JournalSessionInfo info;
  info.flag_bit2 = true;
  EXPECT_EQ(build_journal_header(info)[115], 4);
  info.live = true;
  EXPECT_EQ(build_journal_header(info)[115], 7);
}

TEST(JournalPartPath, InsertsThePartBeforeTheExtension) {
  struct Case {
    const char* base;
    uint64_t k;
    const char* path;
  } cases[] = {
      {"runs/mm1-1.qvj", 0, "runs/mm1-1.qvj"}, {"runs/mm1-1.qvj", 1, "runs/mm1-1.1.qvj"},
      {"runs/mm1-1.qvj", 12, "runs/mm1-1.12.qvj"}, {"dir.d/x", 1, "dir.d/x.1"},
      {"dir.d/x", 2, "dir.d/x.2"}, {"x", 3, "x.3"}, {"a.b.qvj", 1, "a.b.1.qvj"},
      {"/abs/j.journal", 4, "/abs/j.4.journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(journal_part_path(c.base, c.k), c.path);
  }
}

}  // namespace
}  // namespace quovix
