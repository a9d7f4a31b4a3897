#pragma once
// A small but complete journal written by the real writer on the caller's thread: two
// instruments, a configuration, three parameters and a meta text; records of 64, 128 and
// 192 bytes with types 1, 2 and 3 in turn and stamps 1000, 1001, ...

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::test {

struct JournalSample {
  std::vector<std::string> parts;              // as the writer reports them
  std::vector<std::vector<uint8_t>> records;   // every record pushed, in order
  std::string config_text;
  std::string meta;
  bool failed = false;                         // the writer's failed flag
};

inline constexpr uint64_t kJournalSampleFirstStamp = 1000;

// Record i: length 64 * (1 + i % 3), type 1 + i % 3, stamp first_stamp + i, the rest a
// pattern of i.
std::vector<uint8_t> journal_sample_record(uint64_t i);

// part_limit 0: one part.
JournalSample write_journal_sample(const std::string& path, uint64_t records,
                                   uint64_t part_limit = 0);

}  // namespace quovix::test
