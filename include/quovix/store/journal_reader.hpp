#pragma once
// Reading and verifying journal files (layout in journal_format.hpp), for replay tools and
// checks after a run. The reader trusts no length in the file before it has checked it
// against the file's size, holds the header bytes and one block at a time (at most
// 64 + 1 MiB), and stops at the first fault with its code, its byte offset and a text
// naming what is wrong. A block's records are handed out only once the whole block has
// been checked, so a replay never sees a record of a damaged block.
//
// A part whose writer died has no end block: after its last good block come the writer's
// preallocated zeros, a block cut by the file's end, or a block torn mid-copy. That is
// NoEndBlock, "ended without an end block after N good blocks (M records) at offset X",
// with every good block handed out. A bad block that a valid block follows anywhere later
// in the part is not a torn tail but damage, and keeps its own fault.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/store/journal_format.hpp"

namespace quovix {

enum class JournalFault : uint8_t {
  None = 0,
  CannotRead,       // the file cannot be opened or read
  TooShort,         // shorter than the 256-byte header, or than the header it describes
  BadMagic,         // not "QVJ1"
  BadVersion,       // not version 3
  HeaderCrc,        // header_crc does not match bytes 0..251
  HeaderField,      // a fixed header field has a value the format does not allow
  HeaderBytes,      // header_bytes disagrees with the instrument count and section lengths
  SectionCrc,       // a section's CRC-32C does not match its bytes
  SectionPadding,   // non-zero bytes in a section's padding
  ConfigHash,       // config_hash is not the FNV-1a 64 of section 1
  ParamList,        // section 2's entries do not add up to params_bytes and param_count
  BlockTruncated,   // the file ends inside a block header (given as NoEndBlock: nothing
                    // can follow it)
  BlockMagic,       // a block does not start with "QVJB"
  BlockField,       // bad block flags, non-zero reserved bytes, an empty data block
  PayloadTooLarge,  // payload_bytes above max_block_payload
  PayloadPastEnd,   // the payload runs past the end of the file
  PayloadCrc,       // payload_crc does not match the payload
  RecordLength,     // a record length of 0 or not a multiple of 64
  RecordSplit,      // a record runs past the end of its block
  RecordType,       // a record of type 0 (ring padding)
  RecordCount,      // the block's records field disagrees with its payload
  BlockStamps,      // first_stamp or last_stamp is not the first or last record's stamp
  EndBlock,         // an end block with payload, records or a CRC
  EndStamps,        // the end block's stamps are not the last stamp written so far
  AfterEnd,         // bytes after the end block
  NoEndBlock,       // the part was not closed: no valid block follows the last good one
  PartHeader,       // a part whose header bytes differ from the first part's
  PartNotClosed,    // a part without an end block, and a later part follows it
};
// "None", "CannotRead", ... as the enumerator; "?" for any other value.
std::string_view journal_fault_name(JournalFault code) noexcept;

struct JournalProblem {
  JournalFault code = JournalFault::None;
  uint64_t offset = 0;   // byte offset in the part where the fault is
  std::string message;   // "<file>: offset <n>: <what>"; for NoEndBlock "<file>: ended
                         // without an end block after N good blocks (M records) at offset X"
};

// One record as stored: its bytes (length, type and stamp at their ring offsets).
struct JournalRecord {
  std::span<const uint8_t> bytes;
  uint8_t type = 0;
  uint64_t stamp = 0;
  uint64_t offset = 0;  // of the record in the part
};

class JournalReader {
 public:
  JournalReader() = default;
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Opens one part and checks its header and sections. previous_stamp is the last stamp
  // of the parts before this one (0 for the first part); the end block must repeat the
  // last stamp of the whole journal so far. false: problem() says why.
  bool open_file(const std::string& path, uint64_t previous_stamp = 0);
  // As open_file over bytes the caller keeps alive while reading; name goes into texts.
  bool open_bytes(std::span<const uint8_t> bytes, std::string_view name = "journal",
                  uint64_t previous_stamp = 0);

  // The next record, or false at the end of the part or at a fault (problem() tells which;
  // complete() says whether the part ended with its end block). The record's bytes stay
  // valid until the next call.
  bool next(JournalRecord& out);

  const JournalProblem& problem() const noexcept { return problem_; }
  bool ok() const noexcept { return problem_.code == JournalFault::None; }
  // The end block was read and nothing follows it.
  bool complete() const noexcept { return complete_ && ok(); }
  // The part ended without an end block, as a crash leaves it: every good block before
  // problem().offset was handed out.
  bool incomplete() const noexcept { return problem_.code == JournalFault::NoEndBlock; }

  const JournalFileHeader& header() const noexcept { return header_; }
  // The first header_bytes bytes: header, instrument records, padded sections.
  std::span<const uint8_t> header_bytes() const noexcept { return head_; }
  std::span<const uint8_t> instrument_bytes() const noexcept;
  std::string_view config_text() const noexcept;
  std::span<const uint8_t> param_bytes() const noexcept;
  std::string_view meta() const noexcept;

  uint64_t file_bytes() const noexcept { return size_; }
  uint64_t data_blocks() const noexcept { return blocks_; }
  uint64_t records() const noexcept { return records_; }
  // The stamp of the last record read, or previous_stamp when none was.
  uint64_t last_stamp() const noexcept { return last_stamp_; }

 private:
  bool start(uint64_t previous_stamp);
  bool check_header();
  bool load_block();
  bool check_block(JournalProblem& fault);
  bool valid_block_after(uint64_t from);
  bool ended_early();
  bool read_at(uint64_t at, std::size_t n, uint8_t* out);
  bool fail(JournalFault code, uint64_t offset, const std::string& what);
  void close_fd() noexcept;

  std::string name_;
  int fd_ = -1;
  std::span<const uint8_t> bytes_;
  uint64_t size_ = 0;

  JournalFileHeader header_{};
  std::vector<uint8_t> head_;
  JournalProblem problem_;

  uint64_t pos_ = 0;  // next block's offset
  bool complete_ = false;
  bool opened_ = false;
  std::vector<uint8_t> block_;  // the current block's payload
  std::size_t block_read_ = 0;  // next record within block_
  uint64_t block_at_ = 0;       // offset of the current block's payload
  uint64_t blocks_ = 0;
  uint64_t records_ = 0;
  uint64_t last_stamp_ = 0;
};

// The counts cover what was read: all of it when ok, the good blocks before the end when
// incomplete, the blocks before the fault otherwise.
struct JournalSummary {
  bool ok = false;
  JournalProblem problem;     // the first fault, when not ok
  std::vector<std::string> parts;
  uint64_t file_bytes = 0;    // all parts together
  uint64_t data_blocks = 0;
  uint64_t records = 0;
  uint64_t first_stamp = 0;   // of the first record, 0 when none
  uint64_t last_stamp = 0;    // the end block's stamp (the last record's when incomplete)
  std::array<uint64_t, 256> records_by_type{};

  // The last part ended without an end block (its writer died); all before it is good.
  bool incomplete() const noexcept { return problem.code == JournalFault::NoEndBlock; }
};

// Checks one closed part (the first of its journal) to its end block.
JournalSummary verify_journal(const std::string& path);
JournalSummary verify_journal_bytes(std::span<const uint8_t> bytes,
                                    std::string_view name = "journal");
// Checks the parts of one journal in order: each closed, each starting with the same
// header bytes as the first, each end block carrying the last stamp of all parts so far.
// Only the last part may end without an end block (incomplete); an earlier one is
// PartNotClosed.
JournalSummary verify_journal_parts(const std::vector<std::string>& paths);
// The parts of the journal at base_path that exist on disk: base_path, then part 1, 2, ...
// up to the first missing one.
std::vector<std::string> journal_parts_on_disk(const std::string& base_path);

}  // namespace quovix
