#pragma once
// A reader of journal files for the tests, written from the documented layout (offsets as
// numbers, the table CRC routine): magic, version, header and section CRCs, every block's
// magic, size, CRC and alignment, the records inside, and the end block.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/crc32c.hpp"

namespace quovix::test {

// Little-endian fields of file bytes by documented offset, and the table CRC-32C.
template <class T>
T journal_field(const std::vector<uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
inline uint16_t u16(const std::vector<uint8_t>& b, std::size_t at) {
  return journal_field<uint16_t>(b, at);
}
inline uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) {
  return journal_field<uint32_t>(b, at);
}
inline uint64_t u64(const std::vector<uint8_t>& b, std::size_t at) {
  return journal_field<uint64_t>(b, at);
}
inline uint32_t table_crc(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
  return crc32c_update(b.data() + at, n, 0);
}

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
