/*
 * Reads a journal back, from a file or from memory, and checks it on the way. Opening validates
 * the whole header region and leaves the read position at the first block; next then hands out
 * records one by one and loads a fully checked block whenever the current one is used up. The
 * first fault is kept with its offset and ends the reading, while a tail that merely lacks its end
 * block is told apart from damage by a search for a valid block behind it. The verify functions
 * run this reader over one or more parts and carry the last stamp from each part to the next.
 */
#include "quovix/store/journal_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quovix/core/crc32c.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

using namespace journal_layout;

// Rounds up to a multiple of kSectionAlign. If that is 64, 1 gives 64, 64 stays 64 and 0 stays 0,
// so an empty section takes no room.
constexpr uint64_t reader_pad64(uint64_t n) noexcept {
  return (n + (kSectionAlign - 1)) / kSectionAlign * kSectionAlign;
}

uint32_t reader_crc(const uint8_t* p, std::size_t n) noexcept { return crc32c_fn(p, n, 0); }

// Copies the value out because its address need not be aligned for T. There is no bounds check:
// the caller must know that sizeof(T) bytes lie at that offset.
template <class T>
T reader_field(const uint8_t* p, std::size_t at) noexcept {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

std::string reader_hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string reader_num(uint64_t v) { return std::to_string(v); }

// 156 + 96 = 252, so the reserved bytes run up to the end of the range the header CRC covers
// (0..251).
constexpr uint64_t kHeaderReservedAt = 156;
constexpr uint64_t kHeaderReservedBytes = 96;
constexpr uint64_t kBlockReservedAt = 36;
constexpr uint8_t kKnownFlags = kFlagsLive | kFlagBit2;
// A parameter entry with a higher kind byte is refused as malformed, so a new kind has to raise
// this.
constexpr uint8_t kLastParamKind = 2;

}  // namespace

// The enum value is the index into the table, so the names must stay in the order of JournalFault;
// a value past the table gives "?".
std::string_view journal_fault_name(JournalFault code) noexcept {
  static constexpr std::string_view kNames[] = {
      "None",          "CannotRead",     "TooShort",       "BadMagic",    "BadVersion",
      "HeaderCrc",     "HeaderField",    "HeaderBytes",    "SectionCrc",  "SectionPadding",
      "ConfigHash",    "ParamList",      "BlockTruncated", "BlockMagic",  "BlockField",
      "PayloadTooLarge", "PayloadPastEnd", "PayloadCrc",   "RecordLength", "RecordSplit",
      "RecordType",    "RecordCount",    "BlockStamps",    "EndBlock",    "EndStamps",
      "AfterEnd",      "NoEndBlock",     "PartHeader",     "PartNotClosed"};
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

JournalReader::~JournalReader() { close_fd(); }

// Setting fd_ to -1 makes a second call harmless, and it is also what read_at takes as the sign to
// read from bytes_.
void JournalReader::close_fd() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Records the fault, prefixes the message with the name and offset, and ends the reading. It
// returns false so that a check can report and leave in one statement.
bool JournalReader::fail(JournalFault code, uint64_t offset, const std::string& what) {
  problem_.code = code;
  problem_.offset = offset;
  problem_.message = name_ + ": offset " + reader_num(offset) + ": " + what;
  // The close comes last: the text of what was built from errno before this call, and close may
  // change errno.
  close_fd();
  return false;
}

// Fills out with exactly n bytes from offset at, or records CannotRead. The memory branch does no
// bounds check, so callers must first make sure that at + n does not exceed size_.
bool JournalReader::read_at(uint64_t at, std::size_t n, uint8_t* out) {
  if (fd_ < 0) {
    // An empty span may have a null data pointer, which memcpy must not be given even for 0 bytes.
    if (n != 0) std::memcpy(out, bytes_.data() + at, n);
    return true;
  }
  std::size_t done = 0;
  while (done < n) {
    // pread may return less than asked. If 1000 of 4096 bytes arrive, the next round reads 3096
    // bytes at at + 1000; an interrupted call is simply repeated.
    const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return fail(JournalFault::CannotRead, at + done,
                  got < 0 ? errno_text("cannot read", name_)
                          : "the file ended early (it shrank while being read)");
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The old state is dropped before the open, because a failure here returns without reaching start;
// with opened_ false, next refuses to hand out records of the file read before.
bool JournalReader::open_file(const std::string& path, uint64_t previous_stamp) {
  close_fd();
  opened_ = false;
  problem_ = {};
  bytes_ = {};
  name_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(JournalFault::CannotRead, 0, errno_text("cannot open", path));
  fd_ = fd;
  struct stat st;
  // Asks the open descriptor and not the path, so the type and size belong to the file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(JournalFault::CannotRead, 0, errno_text("cannot stat", path));
  if (!S_ISREG(st.st_mode)) return fail(JournalFault::CannotRead, 0, "not a regular file");
  // The size is fixed here. Bytes appended later are not looked at, and a file that shrinks shows
  // up as an early end in read_at.
  size_ = static_cast<uint64_t>(st.st_size);
  return start(previous_stamp);
}

// The bytes are not copied: the caller must keep them alive and unchanged while the reader is in
// use. Closing fd_ first is what turns read_at to memory.
bool JournalReader::open_bytes(std::span<const uint8_t> bytes, std::string_view name,
                               uint64_t previous_stamp) {
  close_fd();
  bytes_ = bytes;
  name_ = std::string(name);
  size_ = bytes.size();
  return start(previous_stamp);
}

// Shared by both ways of opening. All state is reset before check_header runs, since a failing
// check writes its fault into problem_ and the header check sets pos_.
bool JournalReader::start(uint64_t previous_stamp) {
  problem_ = {};
  head_.clear();
  block_.clear();
  std::memset(&header_, 0, sizeof header_);
  pos_ = 0;
  complete_ = false;
  opened_ = false;
  block_read_ = 0;
  block_at_ = 0;
  blocks_ = 0;
  records_ = 0;
  // The end block of a part without records must repeat the stamp the previous part ended with, so
  // the count of stamps starts from there and not from 0.
  last_stamp_ = previous_stamp;
  if (!check_header()) return false;
  opened_ = true;
  return true;
}

// Checks run from the outside in: magic, version, CRC, single fields, sizes, then the sections. A
// foreign file is thus called not a journal instead of corrupt, and no length is used before the
// CRC over it has matched.
bool JournalReader::check_header() {
  if (size_ < kHeaderBytes) {
    return fail(JournalFault::TooShort, 0,
                "the file is " + reader_num(size_) + " bytes, shorter than the " +
                    reader_num(kHeaderBytes) + "-byte header");
  }
  uint8_t raw[kHeaderBytes];
  if (!read_at(0, sizeof raw, raw)) return false;
  std::memcpy(&header_, raw, sizeof header_);
  const JournalFileHeader& h = header_;
  if (std::memcmp(h.magic, kFileMagic, sizeof h.magic) != 0) {
    return fail(JournalFault::BadMagic, 0, "not a journal: the file does not start with \"QVJ1\"");
  }
  // Comes before the CRC check because the position of the CRC is only known for this version.
  if (h.version != kVersion) {
    return fail(JournalFault::BadVersion, offsetof(JournalFileHeader, version),
                "journal version " + reader_num(h.version) + ", this reader knows version " +
                    reader_num(kVersion));
  }
  // The CRC covers the bytes in front of its own field, so the stored value is not part of the
  // sum.
  const uint32_t crc = reader_crc(raw, kHeaderCrcAt);
  if (crc != h.header_crc) {
    return fail(JournalFault::HeaderCrc, kHeaderCrcAt,
                "header_crc is " + reader_hex(h.header_crc) + " but bytes 0..251 give " +
                    reader_hex(crc));
  }
  if (h.reserved_one != 1) {
    return fail(JournalFault::HeaderField, offsetof(JournalFileHeader, reserved_one),
                "reserved_one is " + reader_num(h.reserved_one) + ", not 1");
  }
  if (h.max_block_payload != kMaxBlockPayload) {
    return fail(JournalFault::HeaderField, offsetof(JournalFileHeader, max_block_payload),
                "max_block_payload is " + reader_num(h.max_block_payload) + ", not " +
                    reader_num(kMaxBlockPayload));
  }
  // With the last byte zero, the name can be read as a C string without running out of its array.
  if (h.strategy_name[sizeof h.strategy_name - 1] != 0) {
    return fail(JournalFault::HeaderField, offsetof(JournalFileHeader, strategy_name),
                "strategy_name is not zero-terminated");
  }
  if ((h.flags & ~kKnownFlags) != 0) {
    return fail(JournalFault::HeaderField, offsetof(JournalFileHeader, flags),
                "flags " + reader_num(h.flags) + " has unknown bits");
  }
  for (uint64_t i = 0; i < kHeaderReservedBytes; ++i) {
    if (raw[kHeaderReservedAt + i] != 0) {
      return fail(JournalFault::HeaderField, kHeaderReservedAt + i,
                  "reserved header bytes are not zero");
    }
  }

  // The count is widened to 64 bits before the multiplication so that it cannot wrap. Testing it
  // alone first lets the message name instrument_count as the field that does not fit the file.
  const uint64_t with_instruments = kHeaderBytes + uint64_t{kInstrumentBytes} * h.instrument_count;
  if (with_instruments > size_) {
    return fail(JournalFault::TooShort, offsetof(JournalFileHeader, instrument_count),
                "instrument_count " + reader_num(h.instrument_count) + " needs " +
                    reader_num(with_instruments) + " bytes but the file is " +
                    reader_num(size_));
  }
  // The + 2 stands for the fixed header, so kHeaderBytes must equal two instrument entries for
  // this sum to agree with the section offsets below. Sections count with their padding.
  const uint64_t expect = uint64_t{kInstrumentBytes} * (uint64_t{h.instrument_count} + 2) +
                          reader_pad64(h.config_bytes) + reader_pad64(h.params_bytes) +
                          reader_pad64(h.meta_bytes);
  if (expect != h.header_bytes) {
    return fail(JournalFault::HeaderBytes, offsetof(JournalFileHeader, header_bytes),
                "header_bytes is " + reader_num(h.header_bytes) + " but " +
                    reader_num(h.instrument_count) + " instruments and sections of " +
                    reader_num(h.config_bytes) + ", " + reader_num(h.params_bytes) + " and " +
                    reader_num(h.meta_bytes) + " bytes take " + reader_num(expect));
  }
  // Must come before the resize: a header cannot ask for more memory than the file has bytes.
  if (h.header_bytes > size_) {
    return fail(JournalFault::TooShort, offsetof(JournalFileHeader, header_bytes),
                "header_bytes " + reader_num(h.header_bytes) + " runs past the end of the " +
                    reader_num(size_) + "-byte file");
  }
  head_.resize(h.header_bytes);
  std::memcpy(head_.data(), raw, sizeof raw);
  if (!read_at(kHeaderBytes, h.header_bytes - kHeaderBytes, head_.data() + kHeaderBytes)) {
    return false;
  }

  struct Section {
    const char* name;
    uint32_t bytes;
    uint32_t crc;
  };
  const Section sections[] = {{"configuration section", h.config_bytes, h.config_crc},
                              {"parameter section", h.params_bytes, h.params_crc},
                              {"meta section", h.meta_bytes, h.meta_crc}};
  // The sections follow the instruments in this order. The size checks above guarantee that each
  // one, padding included, lies inside head_.
  uint64_t at = with_instruments;
  for (const Section& s : sections) {
    const uint32_t got = reader_crc(head_.data() + at, s.bytes);
    if (got != s.crc) {
      return fail(JournalFault::SectionCrc, at,
                  std::string(s.name) + ": CRC " + reader_hex(s.crc) + " stored, " +
                      reader_hex(got) + " computed");
    }
    // The CRC covers the section's own bytes and not its padding, so the padding is tested by
    // itself. With an alignment of 64, a 70-byte section has bytes 70 to 127 checked for zero.
    for (uint64_t i = at + s.bytes; i < at + reader_pad64(s.bytes); ++i) {
      if (head_[i] != 0) {
        return fail(JournalFault::SectionPadding, i,
                    std::string(s.name) + ": padding byte is not zero");
      }
    }
    at += reader_pad64(s.bytes);
  }
  // config_text already works here although opened_ is still false, because it depends on head_
  // and header_ alone.
  const uint64_t hash = fnv1a64(config_text());
  if (hash != h.config_hash) {
    return fail(JournalFault::ConfigHash, offsetof(JournalFileHeader, config_hash),
                "config_hash does not match the configuration section");
  }

  const std::span<const uint8_t> params = param_bytes();
  const uint64_t params_at = with_instruments + reader_pad64(h.config_bytes);
  uint64_t used = 0;
  uint64_t count = 0;
  // An entry is a kind byte, a length byte and that many value bytes, so length 5 moves used by 7.
  // The test for two remaining bytes comes first, or the length byte could be read past the end.
  // With 9 bytes left and a length of 8, 9 - 2 = 7 is less than 8 and the entry is refused.
  while (used < params.size()) {
    if (params.size() - used < 2 || params[used] > kLastParamKind ||
        params.size() - used - 2 < params[used + 1]) {
      return fail(JournalFault::ParamList, params_at + used,
                  "parameter entry " + reader_num(count) + " is malformed");
    }
    used += 2u + params[used + 1];
    ++count;
  }
  if (count != h.param_count) {
    return fail(JournalFault::ParamList, offsetof(JournalFileHeader, param_count),
                "param_count is " + reader_num(h.param_count) + " but the section holds " +
                    reader_num(count) + " entries");
  }
  // Blocks start right behind the padded header region.
  pos_ = h.header_bytes;
  return true;
}

// This and the accessors below return views into head_, which another open invalidates. An empty
// head_ means that the sizes in header_ have not passed the checks, so nothing may be computed
// from them.
std::span<const uint8_t> JournalReader::instrument_bytes() const noexcept {
  if (head_.empty()) return {};
  return {head_.data() + kHeaderBytes, std::size_t{kInstrumentBytes} * header_.instrument_count};
}

std::string_view JournalReader::config_text() const noexcept {
  if (head_.empty()) return {};
  const std::size_t at = kHeaderBytes + std::size_t{kInstrumentBytes} * header_.instrument_count;
  return {reinterpret_cast<const char*>(head_.data() + at), header_.config_bytes};
}

std::span<const uint8_t> JournalReader::param_bytes() const noexcept {
  if (head_.empty()) return {};
  // The configuration counts with its padding here but without it in the view config_text returns;
  // adding the raw size would land inside the padding.
  const std::size_t at = kHeaderBytes + std::size_t{kInstrumentBytes} * header_.instrument_count +
                         reader_pad64(header_.config_bytes);
  return {head_.data() + at, header_.params_bytes};
}

std::string_view JournalReader::meta() const noexcept {
  if (head_.empty()) return {};
  const std::size_t at = kHeaderBytes + std::size_t{kInstrumentBytes} * header_.instrument_count +
                         reader_pad64(header_.config_bytes) + reader_pad64(header_.params_bytes);
  return {reinterpret_cast<const char*>(head_.data() + at), header_.meta_bytes};
}

// Reads and checks the next data block whole, passing over the end block; false at the
// end of the part or at a fault. A bad data block with no valid block anywhere after it is
// the tail a dead writer leaves, not damage.
bool JournalReader::load_block() {
  // Goes round a second time only after an end block, to see whether anything follows it.
  for (;;) {
    if (complete_) {
      // The one regular end: false is returned with no problem recorded, which is how a caller
      // tells it from a fault.
      if (pos_ == size_) return false;
      return fail(JournalFault::AfterEnd, pos_,
                  reader_num(size_ - pos_) + " bytes follow the end block");
    }
    if (pos_ == size_) return ended_early();
    JournalProblem fault;
    if (check_block(fault)) {
      if (!complete_) return true;
      continue;
    }
    if (fault.code == JournalFault::None) return false;  // a read failed
    // A faulty end block, or one with wrong stamps, is damage without a search, since its header
    // was recognised as an end block. For other faults a valid block further on shows that the
    // writer went on after this one, so this is not a torn tail.
    const bool damage = fault.code == JournalFault::EndBlock ||
                        fault.code == JournalFault::EndStamps ||
                        valid_block_after(pos_ + kBlockHeaderBytes);
    // The search may itself have hit a read error, which must not be overwritten by the block's
    // fault.
    if (!ok()) return false;
    if (!damage) return ended_early();
    return fail(fault.code, fault.offset, fault.message);
  }
}

// Reports the tail as NoEndBlock. check_block moves pos_ only past good blocks, so the offset is
// where the usable data ends.
bool JournalReader::ended_early() {
  problem_.code = JournalFault::NoEndBlock;
  problem_.offset = pos_;
  problem_.message = name_ + ": ended without an end block after " + reader_num(blocks_) +
                     " good blocks (" + reader_num(records_) + " records) at offset " +
                     reader_num(pos_);
  close_fd();
  return false;
}

// Checks the block at pos_: an end block is passed over (complete_ set), a data block is
// loaded. false with fault set: the block is bad; with fault empty: a read failed.
bool JournalReader::check_block(JournalProblem& fault) {
  const auto bad = [&fault](JournalFault code, uint64_t at, std::string what) {
    fault = {code, at, std::move(what)};
    return false;
  };
  // Since pos_ never passes size_, the difference cannot wrap. Once this holds, payload_at below
  // is at most size_ as well.
  if (size_ - pos_ < kBlockHeaderBytes) {
    return bad(JournalFault::BlockTruncated, pos_,
               "the file ends inside a block header (" + reader_num(size_ - pos_) +
                   " of 64 bytes)");
  }
  uint8_t raw[kBlockHeaderBytes];
  if (!read_at(pos_, sizeof raw, raw)) return false;
  JournalBlockHeader b;
  std::memcpy(&b, raw, sizeof b);
  if (std::memcmp(b.magic, kBlockMagic, sizeof b.magic) != 0) {
    return bad(JournalFault::BlockMagic, pos_, "no block starts here (\"QVJB\" expected)");
  }
  // Reads the raw bytes from 36 to the end of the header, so that a future use of them is noticed
  // by this reader instead of ignored.
  for (uint64_t i = kBlockReservedAt; i < kBlockHeaderBytes; ++i) {
    if (raw[i] != 0) {
      return bad(JournalFault::BlockField, pos_ + i, "reserved block bytes are not zero");
    }
  }
  if (b.block_flags == kBlockFlagEnd) {
    if (b.payload_bytes != 0 || b.records != 0 || b.payload_crc != 0) {
      return bad(JournalFault::EndBlock, pos_,
                 "the end block carries payload_bytes " + reader_num(b.payload_bytes) +
                     ", records " + reader_num(b.records) + " and payload_crc " +
                     reader_hex(b.payload_crc) + ", all must be 0");
    }
    // Both stamps must repeat the last one seen. If the last record had stamp 500, the end block
    // holds 500 and 500, and so does that of a following part without records.
    if (b.first_stamp != last_stamp_ || b.last_stamp != last_stamp_) {
      return bad(JournalFault::EndStamps, pos_ + offsetof(JournalBlockHeader, first_stamp),
                 "the end block's stamps " + reader_num(b.first_stamp) + " and " +
                     reader_num(b.last_stamp) + " are not the last stamp written, " +
                     reader_num(last_stamp_));
    }
    // load_block reads complete_ to tell this success from a loaded data block.
    complete_ = true;
    pos_ += kBlockHeaderBytes;
    return true;
  }
  if (b.block_flags != 0) {
    return bad(JournalFault::BlockField, pos_ + offsetof(JournalBlockHeader, block_flags),
               "block_flags " + reader_num(b.block_flags) + " is neither 0 nor 1");
  }
  const uint64_t payload_at = pos_ + kBlockHeaderBytes;
  if (b.payload_bytes == 0) {
    return bad(JournalFault::BlockField, pos_ + offsetof(JournalBlockHeader, payload_bytes),
               "a data block without payload");
  }
  if (b.payload_bytes > kMaxBlockPayload) {
    return bad(JournalFault::PayloadTooLarge, pos_ + offsetof(JournalBlockHeader, payload_bytes),
               "payload_bytes " + reader_num(b.payload_bytes) + " is above the limit of " +
                   reader_num(kMaxBlockPayload));
  }
  // Compares with the bytes left instead of adding to the offset, and does so before the payload
  // is read; read_at relies on it.
  if (b.payload_bytes > size_ - payload_at) {
    return bad(JournalFault::PayloadPastEnd, pos_ + offsetof(JournalBlockHeader, payload_bytes),
               "payload_bytes " + reader_num(b.payload_bytes) + " runs past the end of the " +
                   "file (" + reader_num(size_ - payload_at) + " bytes left)");
  }
  block_.resize(b.payload_bytes);
  if (!read_at(payload_at, b.payload_bytes, block_.data())) return false;
  const uint32_t crc = reader_crc(block_.data(), block_.size());
  if (crc != b.payload_crc) {
    return bad(JournalFault::PayloadCrc, pos_ + offsetof(JournalBlockHeader, payload_crc),
               "payload_crc is " + reader_hex(b.payload_crc) + " but the payload gives " +
                   reader_hex(crc));
  }
  // Walks the payload by the record lengths. For 192 bytes holding records of 64 and 128, r goes
  // 0, 64, 192 and count ends at 2; a walk that does not end exactly at the block's end is a
  // RecordSplit.
  std::size_t r = 0;
  uint32_t count = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  while (r < block_.size()) {
    const std::size_t left = block_.size() - r;
    if (left < sizeof(uint32_t)) {
      return bad(JournalFault::RecordSplit, payload_at + r,
                 "a record is cut by the end of its block");
    }
    const uint32_t len = reader_field<uint32_t>(block_.data(), r);
    if (len == 0 || len % kRingMsgGranule != 0) {
      return bad(JournalFault::RecordLength, payload_at + r,
                 "record length " + reader_num(len) + " is not a positive multiple of 64");
    }
    if (len > left) {
      return bad(JournalFault::RecordSplit, payload_at + r,
                 "a record of " + reader_num(len) + " bytes runs past the end of its block (" +
                     reader_num(left) + " bytes left)");
    }
    // Byte 4 can be read because the length is at least one granule and fits in the block.
    if (block_[r + 4] == 0) {
      return bad(JournalFault::RecordType, payload_at + r + 4,
                 "a record of type 0 (ring padding)");
    }
    const uint64_t stamp = reader_field<uint64_t>(block_.data(), r + kRecordStampAt);
    if (count == 0) first = stamp;
    last = stamp;
    ++count;
    r += len;
  }
  if (count != b.records) {
    return bad(JournalFault::RecordCount, pos_ + offsetof(JournalBlockHeader, records),
               "records is " + reader_num(b.records) + " but the payload holds " +
                   reader_num(count));
  }
  if (first != b.first_stamp) {
    return bad(JournalFault::BlockStamps, pos_ + offsetof(JournalBlockHeader, first_stamp),
               "first_stamp " + reader_num(b.first_stamp) + " but the first record's stamp is " +
                   reader_num(first));
  }
  if (last != b.last_stamp) {
    return bad(JournalFault::BlockStamps, pos_ + offsetof(JournalBlockHeader, last_stamp),
               "last_stamp " + reader_num(b.last_stamp) + " but the last record's stamp is " +
                   reader_num(last));
  }
  // The position, totals and last stamp change only now that all checks have passed, so a bad
  // block leaves pos_ at its own start for the search and the report.
  block_at_ = payload_at;
  block_read_ = 0;
  pos_ = payload_at + b.payload_bytes;
  ++blocks_;
  records_ += count;
  last_stamp_ = last;
  return true;
}

// Whether a whole block (an end block, or a data block whose payload matches its CRC)
// starts on any 64-byte boundary from `from` on. Blocks only start on such boundaries,
// and a record's first word (its length) never reads as "QVJB", so this finds what a
// writer wrote after a damaged block. false also when a read fails (problem_ says so).
bool JournalReader::valid_block_after(uint64_t from) {
  // Looks at the file in pieces of up to 64 KiB. Finding a block here takes less than check_block
  // asks: records, counts and stamps are not compared.
  constexpr std::size_t kScanChunk = 64 * 1024;
  std::vector<uint8_t> chunk;
  // The piece is cut to whole headers. With 100000 bytes left the first is 65536 bytes and the
  // second 34432; the last 32 cannot hold a header and end the loop.
  for (uint64_t at = from; at + kBlockHeaderBytes <= size_;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<uint64_t>(kScanChunk, (size_ - at) / kBlockHeaderBytes * kBlockHeaderBytes));
    chunk.resize(n);
    if (!read_at(at, n, chunk.data())) return false;
    for (std::size_t g = 0; g < n; g += kBlockHeaderBytes) {
      if (std::memcmp(chunk.data() + g, kBlockMagic, sizeof kBlockMagic) != 0) continue;
      JournalBlockHeader b;
      std::memcpy(&b, chunk.data() + g, sizeof b);
      bool reserved_zero = true;
      for (uint8_t v : b.reserved) reserved_zero = reserved_zero && v == 0;
      if (!reserved_zero) continue;
      if (b.block_flags == kBlockFlagEnd) {
        if (b.payload_bytes == 0 && b.records == 0 && b.payload_crc == 0) return true;
        continue;
      }
      // The payload may reach beyond the current piece, so it is read from the file by its own
      // offset.
      const uint64_t payload_at = at + g + kBlockHeaderBytes;
      if (b.block_flags != 0 || b.payload_bytes == 0 || b.payload_bytes > kMaxBlockPayload ||
          b.payload_bytes > size_ - payload_at) {
        continue;
      }
      // block_ serves as scratch space and loses the bad block's payload. That is harmless because
      // load_block returns false after the search whatever it finds.
      block_.resize(b.payload_bytes);
      if (!read_at(payload_at, b.payload_bytes, block_.data())) return false;
      if (reader_crc(block_.data(), block_.size()) == b.payload_crc) return true;
    }
    at += n;
  }
  return false;
}

// Hands out the next record. out.bytes points into block_, so it is valid only until a call that
// loads the following block; copy what must live longer.
bool JournalReader::next(JournalRecord& out) {
  if (!opened_ || !ok()) return false;
  // Emptying the block first makes a call after the regular end come back here and get false
  // again.
  if (block_read_ >= block_.size()) {
    block_.clear();
    block_read_ = 0;
    if (!load_block()) return false;
  }
  // No checks are needed on the length or type: check_block has walked the same records.
  const uint8_t* p = block_.data() + block_read_;
  const uint32_t len = reader_field<uint32_t>(p, 0);
  out.bytes = {p, len};
  out.type = p[4];
  out.stamp = reader_field<uint64_t>(p, kRecordStampAt);
  // The offset counts from the start of the part, not of the block.
  out.offset = block_at_ + block_read_;
  block_read_ += len;
  return true;
}

namespace {

// Reads one part to its end into the summary; false at the first fault.
bool reader_walk(JournalReader& reader, JournalSummary& s) {
  JournalRecord rec;
  while (reader.next(rec)) {
    // The summary spans all parts, so this takes the first record of the whole journal even when
    // the first parts hold none.
    if (s.records == 0) s.first_stamp = rec.stamp;
    ++s.records;
    ++s.records_by_type[rec.type];
  }
  // The totals are added before the fault is looked at, so a summary with a problem still tells
  // how far the reading came.
  s.file_bytes += reader.file_bytes();
  s.data_blocks += reader.data_blocks();
  s.last_stamp = reader.last_stamp();
  if (!reader.ok()) {
    s.problem = reader.problem();
    return false;
  }
  return true;
}

}  // namespace

JournalSummary verify_journal(const std::string& path) {
  return verify_journal_parts({path});
}

JournalSummary verify_journal_bytes(std::span<const uint8_t> bytes, std::string_view name) {
  JournalSummary s;
  s.parts.emplace_back(name);
  JournalReader reader;
  if (!reader.open_bytes(bytes, name)) {
    s.problem = reader.problem();
    return s;
  }
  s.ok = reader_walk(reader, s);
  return s;
}

// Checks the parts in the given order as one journal and stops at the first fault. ok is set only
// after the last part has ended with its end block.
JournalSummary verify_journal_parts(const std::vector<std::string>& paths) {
  JournalSummary s;
  s.parts = paths;
  if (paths.empty()) {
    s.problem = {JournalFault::CannotRead, 0, "no journal part given"};
    return s;
  }
  std::vector<uint8_t> first_head;
  uint64_t carry = 0;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    JournalReader reader;
    if (!reader.open_file(paths[k], carry)) {
      s.problem = reader.problem();
      return s;
    }
    // The first header is copied because each round has its own reader and a span owns no bytes.
    const std::span<const uint8_t> head = reader.header_bytes();
    if (k == 0) {
      first_head.assign(head.begin(), head.end());
    } else if (head.size() != first_head.size() ||
               std::memcmp(head.data(), first_head.data(), head.size()) != 0) {
      // Finds the first differing byte for the message; if one header is the beginning of the
      // other, this is the shorter length.
      uint64_t at = 0;
      while (at < head.size() && at < first_head.size() && head[at] == first_head[at]) ++at;
      s.problem = {JournalFault::PartHeader, at,
                   paths[k] + ": offset " + reader_num(at) + ": the header bytes differ from " +
                       paths[0] + "'s"};
      return s;
    }
    if (!reader_walk(reader, s)) {
      // A writer only starts a part after closing the one before, so only the last part
      // can have been left open by a crash.
      if (s.incomplete() && k + 1 < paths.size()) {
        // Replaces the plain NoEndBlock problem but keeps its offset.
        s.problem = {JournalFault::PartNotClosed, reader.problem().offset,
                     paths[k] + ": offset " + reader_num(reader.problem().offset) +
                         ": the part has no end block but " + paths[k + 1] + " follows it"};
      }
      return s;
    }
    // Lets the next part's end block be checked even if that part has no records.
    carry = reader.last_stamp();
  }
  s.ok = true;
  return s;
}

// Collects parts by number and stops at the first that cannot be found: with parts 0, 1 and 3
// present, the result holds 0 and 1.
std::vector<std::string> journal_parts_on_disk(const std::string& base_path) {
  std::vector<std::string> out;
  for (uint64_t k = 0;; ++k) {
    std::string path = journal_part_path(base_path, k);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) break;
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace quovix
