/*
 * Checks the bytes of one journal part from front to back and stops at the first problem. The
 * fixed header comes first, because its section lengths decide where the sections and the first
 * block lie; then the sections, then the blocks until the bytes run out. One running stamp links
 * the walk: it starts from the part before, must rise with every record and has to agree with the
 * stamps in each block header and in the end block.
 */
#include "journal_verifier.hpp"

#include <cstring>
#include <fstream>

#include "quovix/core/crc32c.hpp"
#include "quovix/core/fnv1a.hpp"

namespace quovix::test {
namespace {

// Rounds up to a multiple of 64: 0 stays 0, 22 becomes 64 and 64 stays 64, so an empty section
// takes no room.
uint64_t pad64(uint64_t n) { return (n + 63) / 64 * 64; }

// Works on a copy of c, so a failed check still hands back the counts and stamps gathered before
// the problem.
JournalCheck fail(JournalCheck c, std::string why) {
  c.ok = false;
  c.error = std::move(why);
  return c;
}

}  // namespace

// A file that cannot be opened gives no bytes, which the verifier then reports as too short for a
// header.
std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

JournalCheck verify_journal_file(const std::string& path, JournalCheckOptions options) {
  return verify_journal_bytes(read_file_bytes(path), options);
}

JournalCheck verify_journal_bytes(const std::vector<uint8_t>& b, JournalCheckOptions options) {
  JournalCheck c;
  c.file_bytes = b.size();
  if (b.size() < 256) return fail(c, "too short for a header: " + std::to_string(b.size()));
  if (std::memcmp(b.data(), "QVJ1", 4) != 0) return fail(c, "bad magic");
  if (u32(b, 4) != 3) return fail(c, "bad version " + std::to_string(u32(b, 4)));
  if (table_crc(b, 0, 252) != u32(b, 252)) return fail(c, "header CRC");
  if (u32(b, 72) != 1 || u32(b, 76) != 1048576) return fail(c, "reserved_one / max payload");
  if (b[111] != 0) return fail(c, "strategy name not zero-terminated");
  const uint64_t instruments = u32(b, 12);
  const uint64_t config_bytes = u32(b, 116), params_bytes = u32(b, 136), meta_bytes = u32(b, 144);
  // No instruments, a 22-byte config, no parameters and a 7-byte meta give 256 + 64 + 0 + 64 =
  // 384.
  const uint64_t expect = 128 * (instruments + 2) + pad64(config_bytes) + pad64(params_bytes) +
                          pad64(meta_bytes);
  c.header_bytes = u32(b, 8);
  if (c.header_bytes != expect) return fail(c, "header_bytes " + std::to_string(c.header_bytes));
  if (b.size() < c.header_bytes) return fail(c, "file ends inside the header");
  c.header.assign(b.begin(), b.begin() + c.header_bytes);

  // Sections, each followed by zeros up to 64.
  std::size_t at = 256 + 128 * instruments;
  const struct {
    uint64_t len;
    std::size_t crc_at;
    const char* name;
  } sections[] = {{config_bytes, 128, "config"}, {params_bytes, 140, "params"}, {meta_bytes, 148, "meta"}};
  for (const auto& s : sections) {
    if (table_crc(b, at, s.len) != u32(b, s.crc_at)) return fail(c, std::string(s.name) + " CRC");
    for (std::size_t i = at + s.len; i < at + pad64(s.len); ++i) {
      if (b[i] != 0) return fail(c, std::string(s.name) + " padding not zero");
    }
    if (s.crc_at == 128) {
      const std::string_view text(reinterpret_cast<const char*>(b.data() + at), s.len);
      if (fnv1a64(text) != u64(b, 56)) return fail(c, "config_hash");
    }
    if (s.crc_at == 140) {  // the entries add up to params_bytes and param_count
      uint64_t n = 0, used = 0;
      // The second byte of an entry counts the bytes after its first two. An entry that runs past
      // the section leaves used above s.len, which the test after the loop reports.
      while (used < s.len) {
        used += 2 + b[at + used + 1];
        ++n;
      }
      if (used != s.len || n != u32(b, 132)) return fail(c, "parameter entries");
    }
    at += pad64(s.len);
  }

  uint64_t prev = options.previous_stamp;
  std::size_t pos = c.header_bytes;
  while (pos < b.size()) {
    if (pos % 64 != 0) return fail(c, "block off the 64-byte grid at " + std::to_string(pos));
    if (c.has_end) return fail(c, "bytes after the end block at " + std::to_string(pos));
    if (b.size() - pos < 64) return fail(c, "partial block header at " + std::to_string(pos));
    if (std::memcmp(b.data() + pos, "QVJB", 4) != 0) {
      return fail(c, "bad block magic at " + std::to_string(pos));
    }
    const uint32_t payload = u32(b, pos + 4);
    const uint32_t records = u32(b, pos + 24);
    const uint32_t flags = u32(b, pos + 32);
    for (std::size_t i = pos + 36; i < pos + 64; ++i) {
      if (b[i] != 0) return fail(c, "block reserved bytes not zero");
    }
    // An end block has no payload and repeats the last stamp in both stamp fields. The loop goes
    // on after it so that any bytes behind it are caught.
    if (flags == 1) {
      if (payload != 0 || records != 0 || u32(b, pos + 28) != 0) return fail(c, "end block fields");
      if (u64(b, pos + 8) != prev || u64(b, pos + 16) != prev) {
        return fail(c, "end block stamps " + std::to_string(u64(b, pos + 8)) + " after " +
                           std::to_string(prev));
      }
      c.has_end = true;
      c.end_stamp = prev;
      pos += 64;
      continue;
    }
    if (flags != 0) return fail(c, "block flags " + std::to_string(flags));
    if (payload == 0 || payload > 1048576) return fail(c, "payload " + std::to_string(payload));
    // At least 64 bytes are known to remain here, so the subtraction cannot wrap.
    if (b.size() - pos - 64 < payload) return fail(c, "block runs past the end of the file");
    if (table_crc(b, pos + 64, payload) != u32(b, pos + 28)) return fail(c, "payload CRC at " + std::to_string(pos));
    std::size_t r = pos + 64;
    const std::size_t end = r + payload;
    uint32_t seen = 0;
    while (r < end) {
      const uint32_t len = u32(b, r);
      // A zero length would leave r in place for ever. A length of at least 64 that fits the
      // payload also keeps the type and stamp reads below inside the block.
      if (len == 0 || len % 64 != 0 || len > end - r) return fail(c, "record length " + std::to_string(len));
      if (b[r + 4] == 0) return fail(c, "padding record journaled");
      const uint64_t stamp = u64(b, r + 16);
      if (seen == 0 && stamp != u64(b, pos + 8)) return fail(c, "first_stamp");
      if (stamp <= prev) {
        return fail(c, "stamp " + std::to_string(stamp) + " after " + std::to_string(prev));
      }
      // A jump counts once however wide it is: 5 followed by 9 is one gap. A first stamp of 1000
      // after a previous stamp of 0 is a gap too.
      if (stamp > prev + 1) ++c.gaps;
      prev = stamp;
      c.stamps.push_back(stamp);
      ++seen;
      r += len;
    }
    if (seen != records) return fail(c, "record count");
    if (prev != u64(b, pos + 16)) return fail(c, "last_stamp");
    c.block_payloads.push_back(payload);
    ++c.data_blocks;
    pos = end;
  }
  if (options.require_end && !c.has_end) return fail(c, "no end block");
  c.end_stamp = prev;
  c.ok = true;
  return c;
}

}  // namespace quovix::test
