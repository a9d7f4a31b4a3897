#pragma once
// A reader of journal files for the tests, written from the documented layout (offsets as
// numbers, the table CRC routine): magic, version, header and section CRCs, every block's
// magic, size, CRC and alignment, the records inside, and the end block.

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::test {

struct JournalCheck {
  bool ok = false;
  std::string error;               // the first problem, empty when ok
  std::vector<uint8_t> header;     // the first header_bytes bytes
  uint32_t header_bytes = 0;
  uint64_t data_blocks = 0;
  std::vector<uint32_t> block_payloads;  // payload bytes of each data block
  std::vector<uint64_t> stamps;    // every record's stamp (offset 16), in file order
  uint64_t gaps = 0;               // stamps that skipped ahead (records the producer lost)
  bool has_end = false;
  uint64_t end_stamp = 0;
  uint64_t file_bytes = 0;
};

struct JournalCheckOptions {
  bool require_end = true;  // a part closed by the writer ends with an end block
  uint64_t previous_stamp = 0;  // the last stamp of the parts before this one
};

JournalCheck verify_journal_bytes(const std::vector<uint8_t>& bytes,
                                  JournalCheckOptions options = {});
JournalCheck verify_journal_file(const std::string& path, JournalCheckOptions options = {});

std::vector<uint8_t> read_file_bytes(const std::string& path);

}  // namespace quovix::test
