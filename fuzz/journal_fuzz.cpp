// The journal reader on arbitrary file contents: taken as given, or with the magics, the
// header and section checksums and each block's CRC, count and stamps made good first so
// the input reaches the record walk. The reader never reads outside the file, hands out
// only whole records of checked blocks, gives the same answer from bytes and from a file,
// and a part read twice in a row verifies exactly when it verifies alone.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/crc32c.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/store/journal_reader.hpp"

using namespace quovix;

namespace {

uint32_t get32(const std::vector<uint8_t>& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, std::size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint64_t pad64(uint64_t n) { return (n + 63) / 64 * 64; }
uint32_t crc(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
  return crc32c_update(b.data() + at, n, 0);
}

// Makes the fixed fields and checksums good where the lengths in the input allow it.
void make_good(std::vector<uint8_t>& b, uint8_t how) {
  if (b.size() < 256) return;
  std::memcpy(b.data(), "QVJ1", 4);
  put32(b, 4, 3);
  put32(b, 72, 1);
  put32(b, 76, 1048576);
  b[111] = 0;
  b[115] &= 7;
  std::memset(b.data() + 156, 0, 96);
  const uint64_t instruments = get32(b, 12) % 4;
  put32(b, 12, static_cast<uint32_t>(instruments));
  uint32_t lens[3] = {get32(b, 116) % 256, get32(b, 136) % 256, get32(b, 144) % 256};
  put32(b, 116, lens[0]);
  put32(b, 136, lens[1]);
  put32(b, 144, lens[2]);
  const uint64_t header_bytes =
      128 * (instruments + 2) + pad64(lens[0]) + pad64(lens[1]) + pad64(lens[2]);
  put32(b, 8, static_cast<uint32_t>(header_bytes));
  if (header_bytes <= b.size()) {
    uint64_t at = 256 + 128 * instruments;
    const std::size_t crc_at[3] = {128, 140, 148};
    for (int s = 0; s < 3; ++s) {
      std::memset(b.data() + at + lens[s], 0, pad64(lens[s]) - lens[s]);
      if (s == 1 && (how & 1) != 0) {  // a well-formed parameter list
        uint64_t used = 0, count = 0;
        while (used < lens[1]) {
          b[at + used] %= 3;
          if (lens[1] - used < 2) {
            b[at + used] = 0;  // too short for an entry: leave it malformed
            break;
          }
          if (b[at + used + 1] > lens[1] - used - 2) b[at + used + 1] = uint8_t(lens[1] - used - 2);
          used += 2u + b[at + used + 1];
          ++count;
        }
        put32(b, 132, static_cast<uint32_t>(count));
      }
      put32(b, crc_at[s], crc(b, at, lens[s]));
      if (s == 0) {
        put64(b, 56, fnv1a64({reinterpret_cast<const char*>(b.data() + at), lens[0]}));
      }
      at += pad64(lens[s]);
    }
  }
  put32(b, 252, crc(b, 0, 252));

  uint64_t pos = header_bytes;
  for (int guard = 0; guard < 64 && pos + 64 <= b.size(); ++guard) {
    std::memcpy(b.data() + pos, "QVJB", 4);
    std::memset(b.data() + pos + 36, 0, 28);
    if (b[pos + 32] & 1) {  // an end block
      put32(b, pos + 32, 1);
      if ((how & 2) != 0) {
        put32(b, pos + 4, 0);
        put32(b, pos + 24, 0);
        put32(b, pos + 28, 0);
      }
      pos += 64;
      continue;
    }
    put32(b, pos + 32, 0);
    const uint64_t payload = get32(b, pos + 4) % (b.size() - pos - 64 + 1) / 64 * 64;
    put32(b, pos + 4, static_cast<uint32_t>(payload));
    // Record lengths and types, the count and the stamps as a writer would set them.
    uint64_t r = pos + 64, end = pos + 64 + payload, count = 0;
    while (r + 64 <= end) {
      uint32_t len = get32(b, r);
      if ((how & 4) != 0) {
        len = static_cast<uint32_t>((len % 4 + 1) * 64);
        if (len > end - r) len = static_cast<uint32_t>(end - r) / 64 * 64;
        put32(b, r, len);
        if (b[r + 4] == 0) b[r + 4] = 1;
      }
      if (len == 0 || len % 64 != 0 || len > end - r) break;
      if (count == 0) std::memcpy(b.data() + pos + 8, b.data() + r + 16, 8);
      std::memcpy(b.data() + pos + 16, b.data() + r + 16, 8);
      ++count;
      r += len;
    }
    put32(b, pos + 24, static_cast<uint32_t>(count));
    put32(b, pos + 28, crc(b, pos + 64, payload));
    pos = end;
  }
}

// A memory file with the given bytes, named by its /proc/self/fd path.
int make_file(const std::vector<uint8_t>& b, std::string& path) {
  const int fd = memfd_create("fuzz-journal", 0);
  QUOVIX_FUZZ_CHECK(fd >= 0);
  QUOVIX_FUZZ_CHECK(write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()));
  path = "/proc/self/fd/" + std::to_string(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const uint8_t mode = draw.byte();
  const std::string_view rest = draw.rest();
  std::vector<uint8_t> file(rest.begin(), rest.end());
  if ((mode & 0x80) != 0) make_good(file, mode);

  JournalReader reader;
  uint64_t handed = 0;
  if (reader.open_bytes(file, "fuzz.qvj")) {
    QUOVIX_FUZZ_CHECK(reader.ok());
    QUOVIX_FUZZ_CHECK(reader.header_bytes().size() == reader.header().header_bytes);
    QUOVIX_FUZZ_CHECK(reader.header_bytes().size() <= file.size());
    JournalRecord rec;
    uint64_t last_end = reader.header_bytes().size();
    while (reader.next(rec)) {
      QUOVIX_FUZZ_CHECK(rec.offset >= last_end && rec.offset % 64 == 0);
      QUOVIX_FUZZ_CHECK(rec.bytes.size() >= 64 && rec.bytes.size() % 64 == 0);
      QUOVIX_FUZZ_CHECK(rec.offset + rec.bytes.size() <= file.size());
      QUOVIX_FUZZ_CHECK(std::memcmp(rec.bytes.data(), file.data() + rec.offset,
                                    rec.bytes.size()) == 0);
      QUOVIX_FUZZ_CHECK(rec.type != 0 && rec.type == rec.bytes[4]);
      last_end = rec.offset + rec.bytes.size();
      ++handed;
    }
    QUOVIX_FUZZ_CHECK(reader.records() == handed);
    QUOVIX_FUZZ_CHECK(reader.ok() == reader.complete());
  }
  const JournalProblem& p = reader.problem();
  QUOVIX_FUZZ_CHECK(reader.ok() == (p.code == JournalFault::None));
  QUOVIX_FUZZ_CHECK(reader.ok() == p.message.empty());
  if (reader.incomplete()) {
    QUOVIX_FUZZ_CHECK(p.message == "fuzz.qvj: ended without an end block after " +
                                       std::to_string(reader.data_blocks()) + " good blocks (" +
                                       std::to_string(reader.records()) + " records) at offset " +
                                       std::to_string(p.offset));
  } else if (!reader.ok()) {
    QUOVIX_FUZZ_CHECK(p.offset <= file.size());
    QUOVIX_FUZZ_CHECK(p.message.rfind("fuzz.qvj: offset " + std::to_string(p.offset) + ": ", 0) == 0);
    QUOVIX_FUZZ_CHECK(journal_fault_name(p.code) != "?");
  }

  const JournalSummary s = verify_journal_bytes(file, "fuzz.qvj");
  QUOVIX_FUZZ_CHECK(s.ok == reader.ok() && s.problem.code == p.code && s.problem.offset == p.offset);
  if (s.ok || s.incomplete()) QUOVIX_FUZZ_CHECK(s.records == handed);

  if ((mode & 0x40) != 0) {  // from a file, alone and as two parts of one journal
    std::string path;
    const int fd = make_file(file, path);
    const JournalSummary f = verify_journal(path);
    QUOVIX_FUZZ_CHECK(f.ok == s.ok && f.problem.code == s.problem.code &&
                      f.problem.offset == s.problem.offset);
    const JournalSummary twice = verify_journal_parts({path, path});
    QUOVIX_FUZZ_CHECK(twice.ok == s.ok);
    // Only a last part may be left open.
    if (s.incomplete()) QUOVIX_FUZZ_CHECK(twice.problem.code == JournalFault::PartNotClosed);
    if (twice.ok) QUOVIX_FUZZ_CHECK(twice.records == 2 * s.records);
    close(fd);
  }
  return 0;
}
