#pragma once
// Journal file layout: a self-describing header, then checksummed blocks of ring messages.
// Little-endian throughout; every part of a journal starts with the same header bytes.
//
//   0 header (256)   256 instrument records (128 each)   then sections 1, 2 and 3
//   (configuration TOML, parameter list, meta text), each zero-padded to 64 bytes, a
//   section of length 0 taking no room; blocks from header_bytes to the end of the file,
//   a finished part ending with an end block.
//
// Header:
//   0 magic "QVJ1"        4 version 3             8 header_bytes        12 instrument_count
//  16 session_start_ns   24 created_ns           32 tsc_base_ticks      40 tsc_base_realtime_ns
//  48 tsc_ns_per_tick_q32 56 config_hash (FNV-1a 64 of section 1)      64 rng_seed
//  72 reserved_one 1     76 max_block_payload    80 strategy_name[32] (<= 31 bytes, zero-ended)
// 112 session_epoch u16 114 orders_flag u8      115 flags u8 (3: live fields filled; bit 2)
// 116 config_bytes      120 venue_set_a u64     128 config_crc         132 param_count
// 136 params_bytes      140 params_crc          144 meta_bytes         148 meta_crc
// 152 venue_set_b u32   156 reserved[96]        252 header_crc (CRC-32C of bytes 0..251)
//
// Parameter entry: kind u8, name length n u8 (cut to 255), n name bytes, no alignment.
//
// Block header (64), then payload_bytes of whole ring messages:
//   0 magic "QVJB"   4 payload_bytes (<= 1,048,576)   8 first_stamp   16 last_stamp
//  24 records       28 payload_crc                  32 block_flags (1: end block)
//  36 reserved[28]
// A record's stamp is the u64 at its offset 16, copied as the producer wrote it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/instrument.hpp"

namespace quovix {

class ParamTable;

namespace journal_layout {
inline constexpr char kFileMagic[4] = {'Q', 'V', 'J', '1'};
inline constexpr char kBlockMagic[4] = {'Q', 'V', 'J', 'B'};
inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kHeaderBytes = 256;
inline constexpr uint32_t kInstrumentBytes = 128;
inline constexpr uint32_t kSectionAlign = 64;
inline constexpr uint32_t kBlockHeaderBytes = 64;
inline constexpr uint32_t kMaxBlockPayload = 1048576;
inline constexpr uint32_t kBlockFlagEnd = 1;
inline constexpr uint8_t kFlagsLive = 3;
inline constexpr uint8_t kFlagBit2 = 4;
inline constexpr uint32_t kStrategyNameMax = 31;
inline constexpr uint32_t kParamNameMax = 255;
inline constexpr std::size_t kRecordStampAt = 16;
inline constexpr std::size_t kHeaderCrcAt = 252;
inline constexpr std::string_view kExtension = ".qvj";
}  // namespace journal_layout

struct JournalFileHeader {
  char magic[4];
  uint32_t version;
  uint32_t header_bytes;
  uint32_t instrument_count;
  uint64_t session_start_ns;
  uint64_t created_ns;
  uint64_t tsc_base_ticks;
  uint64_t tsc_base_realtime_ns;
  uint64_t tsc_ns_per_tick_q32;
  uint64_t config_hash;
  uint64_t rng_seed;
  uint32_t reserved_one;
  uint32_t max_block_payload;
  char strategy_name[32];
  uint16_t session_epoch;
  uint8_t orders_flag;
  uint8_t flags;
  uint32_t config_bytes;
  uint64_t venue_set_a;
  uint32_t config_crc;
  uint32_t param_count;
  uint32_t params_bytes;
  uint32_t params_crc;
  uint32_t meta_bytes;
  uint32_t meta_crc;
  uint32_t venue_set_b;
  uint8_t reserved[96];
  uint32_t header_crc;
};
static_assert(sizeof(JournalFileHeader) == 256);
static_assert(offsetof(JournalFileHeader, version) == 4);
static_assert(offsetof(JournalFileHeader, header_bytes) == 8);
static_assert(offsetof(JournalFileHeader, instrument_count) == 12);
static_assert(offsetof(JournalFileHeader, session_start_ns) == 16);
static_assert(offsetof(JournalFileHeader, created_ns) == 24);
static_assert(offsetof(JournalFileHeader, tsc_base_ticks) == 32);
static_assert(offsetof(JournalFileHeader, tsc_base_realtime_ns) == 40);
static_assert(offsetof(JournalFileHeader, tsc_ns_per_tick_q32) == 48);
static_assert(offsetof(JournalFileHeader, config_hash) == 56);
static_assert(offsetof(JournalFileHeader, rng_seed) == 64);
static_assert(offsetof(JournalFileHeader, reserved_one) == 72);
static_assert(offsetof(JournalFileHeader, max_block_payload) == 76);
static_assert(offsetof(JournalFileHeader, strategy_name) == 80);
static_assert(offsetof(JournalFileHeader, session_epoch) == 112);
static_assert(offsetof(JournalFileHeader, orders_flag) == 114);
static_assert(offsetof(JournalFileHeader, flags) == 115);
static_assert(offsetof(JournalFileHeader, config_bytes) == 116);
static_assert(offsetof(JournalFileHeader, venue_set_a) == 120);
static_assert(offsetof(JournalFileHeader, config_crc) == 128);
static_assert(offsetof(JournalFileHeader, param_count) == 132);
static_assert(offsetof(JournalFileHeader, params_bytes) == 136);
static_assert(offsetof(JournalFileHeader, params_crc) == 140);
static_assert(offsetof(JournalFileHeader, meta_bytes) == 144);
static_assert(offsetof(JournalFileHeader, meta_crc) == 148);
static_assert(offsetof(JournalFileHeader, venue_set_b) == 152);
static_assert(offsetof(JournalFileHeader, reserved) == 156);
static_assert(offsetof(JournalFileHeader, header_crc) == journal_layout::kHeaderCrcAt);

struct JournalBlockHeader {
  char magic[4];
  uint32_t payload_bytes;
  uint64_t first_stamp;
  uint64_t last_stamp;
  uint32_t records;
  uint32_t payload_crc;
  uint32_t block_flags;
  uint8_t reserved[28];
};
static_assert(sizeof(JournalBlockHeader) == journal_layout::kBlockHeaderBytes);
static_assert(offsetof(JournalBlockHeader, payload_bytes) == 4);
static_assert(offsetof(JournalBlockHeader, first_stamp) == 8);
static_assert(offsetof(JournalBlockHeader, last_stamp) == 16);
static_assert(offsetof(JournalBlockHeader, records) == 24);
static_assert(offsetof(JournalBlockHeader, payload_crc) == 28);
static_assert(offsetof(JournalBlockHeader, block_flags) == 32);
static_assert(offsetof(JournalBlockHeader, reserved) == 36);

// What the session hands the journal for its header. Only read while the header is
// built; nothing here is kept.
struct JournalSessionInfo {
  int64_t session_start_ns = 0;  // CLOCK_REALTIME
  int64_t created_ns = 0;        // CLOCK_REALTIME, when the journal was set up
  TscMapping tsc{};              // stored only when valid (the clock uses the TSC)
  uint64_t config_hash = 0;      // FNV-1a 64 of config_text
  uint64_t rng_seed = 0;
  std::string_view strategy_name;
  std::span<const Instrument> instruments;  // empty: no instrument table
  bool live = false;  // the live-session fields below are filled
  uint16_t session_epoch = 0;
  uint8_t orders_flag = 0;
  uint64_t venue_set_a = 0;
  uint32_t venue_set_b = 0;
  bool flag_bit2 = false;
  std::string_view config_text;
  const ParamTable* params = nullptr;  // none: an empty parameter list
  std::string_view meta;
};

// The header bytes every part starts with: header, instrument records, padded sections.
// Throws std::invalid_argument when the sections together reach 4 GiB.
std::vector<uint8_t> build_journal_header(const JournalSessionInfo& info);

// Section 2's bytes for the parameter table (empty without one).
std::vector<uint8_t> build_journal_params(const ParamTable* params);

// Part k's path: k 0 is the base; else "." and k go before the extension, which starts at
// the last "." of the file name ("x.qvj" -> "x.1.qvj"); a name without "." gets ".k".
std::string journal_part_path(std::string_view base, uint64_t k);

}  // namespace quovix
