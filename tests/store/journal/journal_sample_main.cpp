// Writes a sample journal for tools outside the C++ tests:
//   quovix_journal_sample <path> <records> [part_limit]
// prints the part paths, one a line; exit 1 when the writer failed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "journal_sample.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <path> <records> [part_limit]\n", argv[0]);
    return 2;
  }
  const uint64_t records = std::strtoull(argv[2], nullptr, 10);
  const uint64_t limit = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const quovix::test::JournalSample s = quovix::test::write_journal_sample(argv[1], records, limit);
  for (const std::string& p : s.parts) std::printf("%s\n", p.c_str());
  return s.failed ? 1 : 0;
}
