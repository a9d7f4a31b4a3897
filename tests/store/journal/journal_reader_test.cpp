// The journal reader over journals written by the real writer: records handed back byte
// for byte, parts checked together, and each kind of damage reported with its own code at
// its own offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "journal_sample.hpp"
#include "journal_test_support.hpp"
#include "journal_verifier.hpp"
#include "quovix/core/crc32c.hpp"
#include "quovix/store/journal_reader.hpp"

namespace quovix {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the value in the machine's own byte order, at any alignment. There is no bounds check: at
// + 4 must not pass the end of the vector.
void reader_put32(Bytes& b, std::size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void reader_put64(Bytes& b, std::size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint32_t reader_get32(const Bytes& b, std::size_t at) { return test::u32(b, at); }
// Header CRC over bytes 0..251, stored at 252 (table routine, independent of the reader's).
void reader_reseal_header(Bytes& b) { reader_put32(b, 252, crc32c_update(b.data(), 252, 0)); }
// The CRC covers the payload alone, which starts 64 bytes into the block, and is stored at block +
// 28. The length is read from block + 4, so that field must be right before this is called. Edits
// to the other block header fields need no reseal.
void reader_reseal_block(Bytes& b, std::size_t block) {
  reader_put32(b, block + 28, crc32c_update(b.data() + block + 64, reader_get32(b, block + 4), 0));
}

// Truncates first, so a loop can reuse one file name without bytes of a longer earlier case
// staying behind.
void reader_write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class JournalReaderTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
};

TEST_F(JournalReaderTest, WriterJournalReadsBackRecordForRecord) {
  const std::string path = dir_.file("r.qvj");
  const test::JournalSample sample = test::write_journal_sample(path, 50);
  ASSERT_FALSE(sample.failed);
  ASSERT_EQ(sample.parts.size(), 1u);

  JournalReader reader;
  ASSERT_TRUE(reader.open_file(path)) << reader.problem().message;
  EXPECT_EQ(reader.config_text(), sample.config_text);
  EXPECT_EQ(reader.meta(), sample.meta);
  EXPECT_EQ(reader.header().instrument_count, 2u);
  // Two instruments of 128 bytes each.
  EXPECT_EQ(reader.instrument_bytes().size(), 256u);
  EXPECT_EQ(reader.header().param_count, 3u);
  // kind, name length, name: "spread_ticks" (12), "size" (4), "on" (2).
  EXPECT_EQ(reader.param_bytes().size(), 14u + 6u + 4u);
  EXPECT_EQ(std::string_view(reader.header().strategy_name), "sample");

  JournalRecord rec;
  std::size_t i = 0;
  while (reader.next(rec)) {
    // Stops a reader that hands out too many records before the index below runs past the sample;
    // too few are caught by the count after the loop.
    ASSERT_LT(i, sample.records.size());
    const Bytes& want = sample.records[i];
    ASSERT_EQ(rec.bytes.size(), want.size()) << "record " << i;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), rec.bytes.begin())) << "record " << i;
    // The type is the byte at offset 4 of the record, after the 32-bit length.
    EXPECT_EQ(rec.type, want[4]);
    EXPECT_EQ(rec.stamp, test::kJournalSampleFirstStamp + i);
    EXPECT_EQ(rec.offset % 64, 0u);
    ++i;
  }
  EXPECT_TRUE(reader.ok()) << reader.problem().message;
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(i, sample.records.size());
  EXPECT_EQ(reader.records(), sample.records.size());
  EXPECT_EQ(reader.data_blocks(), 1u);
  // Stamps rise by one per record from the first, so the 50th record carries first + 49.
  EXPECT_EQ(reader.last_stamp(), test::kJournalSampleFirstStamp + 49);
  EXPECT_FALSE(reader.next(rec));  // stays at the end

  // The summary is built from a fresh pass over the file, so it has to agree with what the record
  // loop above counted.
  const JournalSummary s = verify_journal(path);
  ASSERT_TRUE(s.ok) << s.problem.message;
  EXPECT_EQ(s.records, 50u);
  EXPECT_EQ(s.first_stamp, test::kJournalSampleFirstStamp);
  EXPECT_EQ(s.last_stamp, test::kJournalSampleFirstStamp + 49);
  EXPECT_EQ(s.records_by_type[1], 17u);  // i % 3 == 0 for 17 of 0..49
  EXPECT_EQ(s.records_by_type[2], 17u);
  EXPECT_EQ(s.records_by_type[3], 16u);
  // Types start at 1 in the sample; a record of type 0 is a fault of its own, as the damage cases
  // below show.
  EXPECT_EQ(s.records_by_type[0], 0u);
  EXPECT_EQ(s.file_bytes, test::file_size(path));
}

TEST_F(JournalReaderTest, EmptyJournalIsHeaderAndEndBlockWithStampZero) {
  const std::string path = dir_.file("empty.qvj");
  // With no records there is no data block to take a stamp from, so the end block holds 0. The
  // idle part in the next test fails alone for this very reason.
  ASSERT_FALSE(test::write_journal_sample(path, 0).failed);
  const JournalSummary s = verify_journal(path);
  ASSERT_TRUE(s.ok) << s.problem.message;
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.data_blocks, 0u);
  EXPECT_EQ(s.last_stamp, 0u);
}

// Records past 1 MiB fill more than one block; with a part limit each full block rolls to
// a new part, and the parts verify together.
TEST_F(JournalReaderTest, PartsVerifyTogetherAndCarryTheLastStamp) {
  const std::string base = dir_.file("multi.qvj");
  const uint64_t count = 20000;  // 2.56 MB of records: three blocks
  // The first full block already exceeds a limit of 1, so three blocks give three parts. The block
  // count follows from the sizes: lengths cycle through 64, 128 and 192, on average 128, and 20000
  // * 128 = 2,560,000 bytes is about 2.44 times 1 MiB.
  const test::JournalSample sample = test::write_journal_sample(base, count, 1);
  ASSERT_FALSE(sample.failed);
  ASSERT_EQ(sample.parts.size(), 3u);
  EXPECT_EQ(journal_parts_on_disk(base), sample.parts);

  const JournalSummary s = verify_journal_parts(sample.parts);
  ASSERT_TRUE(s.ok) << s.problem.message;
  EXPECT_EQ(s.records, count);
  EXPECT_EQ(s.data_blocks, 3u);
  EXPECT_EQ(s.last_stamp, test::kJournalSampleFirstStamp + count - 1);
  // The summary of a list of parts adds up the sizes of all files, headers and end blocks
  // included.
  uint64_t bytes = 0;
  for (const std::string& p : sample.parts) bytes += test::file_size(p);
  EXPECT_EQ(s.file_bytes, bytes);

  // A later part checked as if it were the first: its end block is fine (it repeats its own
  // last record), but a part without records must repeat the previous part's last stamp.
  const Bytes first = test::read_file_bytes(sample.parts[0]);
  // The 32-bit field at offset 8 is the length of the whole header area with its sections, so it
  // is also where the first block starts. Copying that many bytes gives a part header with no
  // blocks.
  const uint32_t header_bytes = reader_get32(first, 8);
  Bytes idle(first.begin(), first.begin() + header_bytes);
  Bytes end(64, 0);
  std::memcpy(end.data(), "QVJB", 4);
  // Reads part 0 to its end, since last_stamp follows the records handed out and complete holds
  // only once the end block has been reached.
  JournalReader part0;
  ASSERT_TRUE(part0.open_file(sample.parts[0]));
  JournalRecord rec;
  while (part0.next(rec)) {
  }
  ASSERT_TRUE(part0.complete());
  // An end block has the same 64-byte header as a data block: both stamps repeat the last record's
  // stamp, the flag at 32 is 1, and payload length and record count stay 0.
  reader_put64(end, 8, part0.last_stamp());
  reader_put64(end, 16, part0.last_stamp());
  reader_put32(end, 32, 1);
  idle.insert(idle.end(), end.begin(), end.end());
  const std::string idle_path = dir_.file("idle.qvj");
  reader_write_file(idle_path, idle);
  // After part 0 the reader knows which stamp the idle part must repeat, so the pair is accepted.
  EXPECT_TRUE(verify_journal_parts({sample.parts[0], idle_path}).ok);
  // Checked alone, the idle part has no earlier stamp to repeat and 0 is expected, as in an empty
  // journal. The fault points at the first stamp field, 8 bytes into the end block.
  const JournalSummary alone = verify_journal(idle_path);
  EXPECT_EQ(alone.problem.code, JournalFault::EndStamps) << alone.problem.message;
  EXPECT_EQ(alone.problem.offset, header_bytes + 8u);

  // A part of another journal (other header bytes) does not belong.
  const std::string other = dir_.file("other.qvj");
  Bytes foreign = test::read_file_bytes(sample.parts[1]);
  foreign[24] ^= 1;  // created_ns
  // With the header CRC made right again the part is valid by itself, which the next check
  // confirms; the difference can show only when the headers of two parts are compared.
  reader_reseal_header(foreign);
  reader_write_file(other, foreign);
  ASSERT_TRUE(verify_journal(other).ok) << verify_journal(other).problem.message;
  const JournalSummary mixed = verify_journal_parts({sample.parts[0], other});
  EXPECT_EQ(mixed.problem.code, JournalFault::PartHeader);
  // The offset is that of the changed byte within the later part's header, not a position in the
  // joined journal.
  EXPECT_EQ(mixed.problem.offset, 24u);
  EXPECT_NE(mixed.problem.message.find(other), std::string::npos) << mixed.problem.message;

  // A last part that was not closed leaves the journal incomplete, with every record read.
  const uint64_t before_last = verify_journal_parts({sample.parts[0], sample.parts[1]}).records;
  Bytes cut = test::read_file_bytes(sample.parts[2]);
  // The last 64 bytes of a closed part are its end block; cutting them leaves all records in
  // place, as after a writer that died before closing.
  cut.resize(cut.size() - 64);
  reader_write_file(sample.parts[2], cut);
  const JournalSummary open_end = verify_journal_parts(sample.parts);
  EXPECT_EQ(open_end.problem.code, JournalFault::NoEndBlock);
  EXPECT_EQ(open_end.problem.offset, cut.size());
  EXPECT_TRUE(open_end.incomplete());
  EXPECT_EQ(open_end.records, count);
  EXPECT_EQ(open_end.last_stamp, test::kJournalSampleFirstStamp + count - 1);
  EXPECT_EQ(open_end.problem.message,
            sample.parts[2] + ": ended without an end block after 1 good blocks (" +
                std::to_string(count - before_last) +
                " records) at offset " + std::to_string(cut.size()));

  // An earlier part left open is damage: the writer closes a part before it starts the next.
  Bytes cut0 = test::read_file_bytes(sample.parts[0]);
  cut0.resize(cut0.size() - 64);
  reader_write_file(sample.parts[0], cut0);
  // The last part is still cut from the step before, so two parts are open here. The earlier one
  // is reported, and it makes the result damage rather than incomplete.
  const JournalSummary open_first = verify_journal_parts(sample.parts);
  EXPECT_EQ(open_first.problem.code, JournalFault::PartNotClosed) << open_first.problem.message;
  EXPECT_EQ(open_first.problem.offset, cut0.size());
  EXPECT_FALSE(open_first.incomplete());
  EXPECT_NE(open_first.problem.message.find(sample.parts[1] + " follows it"), std::string::npos)
      << open_first.problem.message;
  // Alone, the same part is just a journal whose writer died.
  EXPECT_TRUE(verify_journal(sample.parts[0]).incomplete());
}

// One way to spoil a good journal and the fault it must give. apply may also resize the bytes;
// block is the first block's offset in the undamaged journal, so it stays usable when apply
// changes the header's length field.
struct Damage {
  const char* name;
  std::function<void(Bytes&, std::size_t block)> apply;
  JournalFault code;
  // Offset of the fault, from the damaged bytes and the first block's offset.
  std::function<uint64_t(const Bytes&, std::size_t block)> offset;
};

TEST_F(JournalReaderTest, EachDamageGivesItsOwnFault) {
  const std::string path = dir_.file("good.qvj");
  ASSERT_FALSE(test::write_journal_sample(path, 6).failed);
  const Bytes good = test::read_file_bytes(path);
  const std::size_t block = reader_get32(good, 8);
  const uint32_t payload = reader_get32(good, block + 4);
  // The sample fits into one block, so the end block follows its 64-byte header and payload
  // directly, and the file stops 64 bytes later.
  const std::size_t end_block = block + 64 + payload;
  ASSERT_EQ(end_block + 64, good.size());
  ASSERT_EQ(payload, 64u * (1 + 2 + 3) * 2);  // six records of 64, 128, 192 bytes
  // The configuration follows the fixed header of 256 bytes and two instruments of 128 bytes, so
  // it starts at 512.
  const std::size_t config_at = 256 + 2 * 128;
  // The sample's text is 38 bytes long, so the byte at config_at + 38 is the first padding byte.
  const uint32_t config_bytes = reader_get32(good, 116);
  ASSERT_LT(config_bytes % 64, 63u);  // the configuration section has padding

  // Both makers return a function for Damage::offset. fixed ignores its arguments and gives a file
  // offset known beforehand; in_block adds a distance to the block's start, so in_block(28) is the
  // payload CRC field. The number is captured by value because the returned function outlives the
  // call.
  const auto fixed = [](uint64_t v) { return [v](const Bytes&, std::size_t) { return v; }; };
  const auto in_block = [](uint64_t d) { return [d](const Bytes&, std::size_t b) { return b + d; }; };
  const Damage cases[] = {
      {"short file", [](Bytes& b, std::size_t) { b.resize(200); }, JournalFault::TooShort,
       fixed(0)},
      {"magic", [](Bytes& b, std::size_t) { b[3] = '2'; }, JournalFault::BadMagic, fixed(0)},
      {"version", [](Bytes& b, std::size_t) { reader_put32(b, 4, 2); }, JournalFault::BadVersion,
       fixed(4)},
      {"header byte flipped", [](Bytes& b, std::size_t) { b[81] ^= 0x20; },
       JournalFault::HeaderCrc, fixed(252)},
      {"header crc", [](Bytes& b, std::size_t) { b[252] ^= 1; }, JournalFault::HeaderCrc,
       fixed(252)},
      {"reserved_one",
       [](Bytes& b, std::size_t) {
         // Header edits past the version need a reseal, or the CRC check would report HeaderCrc at
         // 252 first. Magic and version are changed without one and still give their own codes, so
         // they are checked ahead of the CRC.
         reader_put32(b, 72, 2);
         reader_reseal_header(b);
       },
       JournalFault::HeaderField, fixed(72)},
      {"max payload",
       [](Bytes& b, std::size_t) {
         // Twice the 1,048,576 bytes allowed for a payload.
         reader_put32(b, 76, 1 << 21);
         reader_reseal_header(b);
       },
       JournalFault::HeaderField, fixed(76)},
      {"instrument count beyond the file",
       [](Bytes& b, std::size_t) {
         // 2^30 instruments of 128 bytes are 2^37 bytes, which would wrap to 0 in 32 bits and look
         // small. The size has to be worked out in 64 bits for TooShort to come out at the count
         // field.
         reader_put32(b, 12, 1u << 30);
         reader_reseal_header(b);
       },
       JournalFault::TooShort, fixed(12)},
      {"header_bytes",
       [](Bytes& b, std::size_t) {
         // The stated length is now 64 more than the sections add up to, and the fault points at
         // the length field.
         reader_put32(b, 8, reader_get32(b, 8) + 64);
         reader_reseal_header(b);
       },
       JournalFault::HeaderBytes, fixed(8)},
      {"config crc",
       [](Bytes& b, std::size_t) {
         // The stored CRC is changed and the text left alone; the fault is still placed at the
         // start of the section, not at the CRC field.
         reader_put32(b, 128, reader_get32(b, 128) ^ 1);
         reader_reseal_header(b);
       },
       JournalFault::SectionCrc, fixed(config_at)},
      {"config text changed under a matching crc",
       [&](Bytes& b, std::size_t) {
         b[config_at] ^= 1;
         // The section CRC is renewed before the header CRC, because it lies inside the bytes that
         // the header CRC covers. Only the hash at 56 is left to disagree with the text.
         reader_put32(b, 128, crc32c_update(b.data() + config_at, config_bytes, 0));
         reader_reseal_header(b);
       },
       JournalFault::ConfigHash, fixed(56)},
      {"config padding", [&](Bytes& b, std::size_t) { b[config_at + config_bytes] = 1; },
       JournalFault::SectionPadding, fixed(config_at + config_bytes)},
      {"param_count",
       [](Bytes& b, std::size_t) {
         // The list holds three parameters, so a count of 4 asks for one that is not there.
         reader_put32(b, 132, 4);
         reader_reseal_header(b);
       },
       JournalFault::ParamList, fixed(132)},
      {"block magic", [](Bytes& b, std::size_t at) { b[at] = 'X'; }, JournalFault::BlockMagic,
       in_block(0)},
      {"block flags", [](Bytes& b, std::size_t at) { reader_put32(b, at + 32, 2); },
       JournalFault::BlockField, in_block(32)},
      {"block reserved", [](Bytes& b, std::size_t at) { b[at + 40] = 1; },
       JournalFault::BlockField, in_block(40)},
      {"payload byte flipped", [](Bytes& b, std::size_t at) { b[at + 64 + 70] ^= 0x01; },
       JournalFault::PayloadCrc, in_block(28)},
      {"payload crc", [](Bytes& b, std::size_t at) { b[at + 28] ^= 0x80; },
       JournalFault::PayloadCrc, in_block(28)},
      {"payload_bytes beyond the file",
       [&](Bytes& b, std::size_t at) { reader_put32(b, at + 4, payload + 128); },
       JournalFault::PayloadPastEnd, in_block(4)},
      {"payload_bytes above the limit",
       [](Bytes& b, std::size_t at) { reader_put32(b, at + 4, 1048576 + 64); },
       JournalFault::PayloadTooLarge, in_block(4)},
      {"empty data block",
       [](Bytes& b, std::size_t at) { reader_put32(b, at + 4, 0); },
       JournalFault::BlockField, in_block(4)},
      {"record length not a multiple of 64",
       [](Bytes& b, std::size_t at) {
         // The length is part of the payload, so without a reseal PayloadCrc would hide the record
         // fault.
         reader_put32(b, at + 64, 100);
         reader_reseal_block(b, at);
       },
       JournalFault::RecordLength, in_block(64)},
      {"record length 0",
       [](Bytes& b, std::size_t at) {
         // The first record is 64 bytes long, so the second starts 128 bytes into the block. A
         // length of 0 has to be refused, since a walk that steps by it would never move on.
         reader_put32(b, at + 64 + 64, 0);  // the second record
         reader_reseal_block(b, at);
       },
       JournalFault::RecordLength, in_block(128)},
      {"record split by the block's end",
       [&](Bytes& b, std::size_t at) {
         // 768 + 64 = 832 is a multiple of 64 and so passes the length rule, but it reaches beyond
         // the 768 bytes of payload.
         reader_put32(b, at + 64, payload + 64);
         reader_reseal_block(b, at);
       },
       JournalFault::RecordSplit, in_block(64)},
      {"record type 0",
       [](Bytes& b, std::size_t at) {
         // The type byte sits 4 bytes into the first record, 68 bytes into the block.
         b[at + 64 + 4] = 0;
         reader_reseal_block(b, at);
       },
       JournalFault::RecordType, in_block(68)},
      {"records count", [](Bytes& b, std::size_t at) { reader_put32(b, at + 24, 5); },
       JournalFault::RecordCount, in_block(24)},
      {"first stamp", [](Bytes& b, std::size_t at) { reader_put64(b, at + 8, 999); },
       JournalFault::BlockStamps, in_block(8)},
      {"last stamp", [](Bytes& b, std::size_t at) { reader_put64(b, at + 16, 1004); },
       JournalFault::BlockStamps, in_block(16)},
      {"end block stamps",
       [&](Bytes& b, std::size_t) { reader_put64(b, end_block + 16, 1006); },
       JournalFault::EndStamps, fixed(end_block + 8)},
      {"end block with records",
       [&](Bytes& b, std::size_t) { reader_put32(b, end_block + 24, 1); },
       JournalFault::EndBlock, fixed(end_block)},
      {"bytes after the end block", [](Bytes& b, std::size_t) { b.resize(b.size() + 64, 0); },
       JournalFault::AfterEnd, fixed(end_block + 64)},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // Each case starts from the undamaged bytes, so faults cannot add up from one case to the
    // next.
    Bytes b = good;
    d.apply(b, block);
    const JournalSummary s = verify_journal_bytes(b, "damaged.qvj");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(journal_fault_name(s.problem.code), journal_fault_name(d.code)) << s.problem.message;
    // Asked after the damage, with the block position taken from the good journal.
    const uint64_t want_at = d.offset(b, block);
    EXPECT_EQ(s.problem.offset, want_at) << s.problem.message;
    EXPECT_EQ(s.problem.message.rfind("damaged.qvj: offset " + std::to_string(want_at) + ": ", 0),
              0u)
        << s.problem.message;
    // The test-side reader agrees that the bytes are damaged.
    EXPECT_FALSE(test::verify_journal_bytes(b).ok) << d.name;
    // A damaged block hands out none of its records; a fault after it, all of them.
    JournalReader reader;
    // Stays 0 when the header is refused and open_bytes returns false. All six records share one
    // block, so a count from 1 to 5 would mean that records left the reader before their block was
    // checked.
    uint64_t handed = 0;
    if (reader.open_bytes(b)) {
      JournalRecord rec;
      while (reader.next(rec)) ++handed;
    }
    EXPECT_TRUE(handed == 0 || handed == 6) << handed;
    EXPECT_FALSE(reader.ok());
    EXPECT_FALSE(reader.complete());
    // The same bytes read from a file give the same fault.
    const std::string file = dir_.file("damaged.qvj");
    reader_write_file(file, b);
    EXPECT_EQ(verify_journal(file).problem.code, d.code);
  }
  // The untouched bytes still pass, so the faults above come from the damage and not from the
  // sample.
  EXPECT_TRUE(verify_journal_bytes(good).ok);
}

// The sample's six records re-blocked two to a block, so a fault can sit in a block that
// others follow: header, blocks 0, 1 and 2, end block.
struct ThreeBlocks {
  Bytes bytes;
  std::vector<Bytes> records;
  // Byte offsets of the three block headers; end below is the offset of the end block's header.
  std::size_t block[3] = {};
  std::size_t end = 0;
};

// Builds one data block: a 64-byte header, then the records back to back. records must not be
// empty, because the stamps come from its first and last entry. The reseal is last since it needs
// the payload and its length in place.
Bytes reader_block(const std::vector<Bytes>& records) {
  Bytes b(64, 0);
  std::memcpy(b.data(), "QVJB", 4);
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  reader_put32(b, 4, static_cast<uint32_t>(b.size() - 64));
  reader_put64(b, 8, test::u64(records.front(), 16));
  reader_put64(b, 16, test::u64(records.back(), 16));
  reader_put32(b, 24, static_cast<uint32_t>(records.size()));
  reader_reseal_block(b, 0);
  return b;
}

// Reports a failed sample with EXPECT, as ASSERT cannot be used in a function that returns a
// value; callers get the struct either way.
ThreeBlocks three_blocks(const std::string& path) {
  ThreeBlocks t;
  const test::JournalSample sample = test::write_journal_sample(path, 6);
  EXPECT_FALSE(sample.failed);
  t.records = sample.records;
  const Bytes written = test::read_file_bytes(path);
  // Keeps the writer's header and sections unchanged and drops its single block; nothing in the
  // header depends on how the records are split into blocks.
  t.bytes.assign(written.begin(), written.begin() + reader_get32(written, 8));
  for (std::size_t k = 0; k < 3; ++k) {
    t.block[k] = t.bytes.size();
    // Records 0 and 1 give 64 + 128 = 192 bytes of payload, 2 and 3 give 192 + 64 = 256, and 4 and
    // 5 give 128 + 192 = 320.
    const Bytes b = reader_block({t.records[2 * k], t.records[2 * k + 1]});
    t.bytes.insert(t.bytes.end(), b.begin(), b.end());
  }
  t.end = t.bytes.size();
  Bytes end(64, 0);
  std::memcpy(end.data(), "QVJB", 4);
  reader_put64(end, 8, test::u64(t.records.back(), 16));
  reader_put64(end, 16, test::u64(t.records.back(), 16));
  reader_put32(end, 32, 1);
  t.bytes.insert(t.bytes.end(), end.begin(), end.end());
  return t;
}

// Every record the reader hands out, in order, until it stops.
std::vector<Bytes> reader_records(JournalReader& reader, const Bytes& b) {
  std::vector<Bytes> out;
  // A refused header gives an empty list; the caller can still ask the reader for the reason.
  if (!reader.open_bytes(b, "crash.qvj")) return out;
  JournalRecord rec;
  while (reader.next(rec)) out.emplace_back(rec.bytes.begin(), rec.bytes.end());
  return out;
}

// What a dead writer leaves (no end block; after the last good block nothing, zeros, or a
// block it did not finish) is incomplete: the good blocks are all handed out.
TEST_F(JournalReaderTest, CrashTailEndsWithoutAnEndBlockAfterTheGoodBlocks) {
  const ThreeBlocks t = three_blocks(dir_.file("three.qvj"));
  ASSERT_EQ(t.block[0] + 64 + 192, t.block[1]);  // records of 64 and 128 bytes
  ASSERT_EQ(t.block[2] + 64 + 320, t.end);       // records of 128 and 192 bytes

  struct Crash {
    const char* name;
    std::function<void(Bytes&)> apply;
    uint64_t at;       // where the end block should have been
    uint64_t blocks;   // good blocks before it
    uint64_t records;  // their records
  };
  const Crash cases[] = {
      {"end block missing", [&](Bytes& b) { b.resize(t.end); }, t.end, 3, 6},
      {"cut inside the last block's header", [&](Bytes& b) { b.resize(t.block[2] + 40); },
       t.block[2], 2, 4},
      {"cut inside the last block's payload", [&](Bytes& b) { b.resize(t.block[2] + 64 + 100); },
       t.block[2], 2, 4},
      // Past the scan's 64 KiB reads, as the writer's 64 MiB preallocation would be.
      {"zeroed preallocation after the last block",
       [&](Bytes& b) {
         // Two steps are needed: the first drops the end block, the second appends 200 KiB of
         // zeros. One resize to the larger size would keep the end block and leave a closed
         // journal.
         b.resize(t.end);
         b.resize(t.end + 200 * 1024, 0);
       },
       t.end, 3, 6},
      {"last block torn mid-copy, zeros after",
       [&](Bytes& b) {
         // Keeps the last block's header and the first 64 bytes of its payload, half of a 128-byte
         // record. The header still looks right, but the payload no longer matches its CRC, and
         // the fill also wipes the end block.
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(t.block[2] + 64 + 64), b.end(), 0);
         b.resize(b.size() + 4096, 0);
       },
       t.block[2], 2, 4},
      {"no block written, zeros after the header",
       [&](Bytes& b) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(t.block[0]), b.end(), 0); },
       t.block[0], 0, 0},
  };
  for (const Crash& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = t.bytes;
    c.apply(b);
    const JournalSummary s = verify_journal_bytes(b, "crash.qvj");
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.incomplete()) << s.problem.message;
    EXPECT_EQ(s.problem.offset, c.at);
    EXPECT_EQ(s.problem.message, "crash.qvj: ended without an end block after " +
                                     std::to_string(c.blocks) + " good blocks (" +
                                     std::to_string(c.records) + " records) at offset " +
                                     std::to_string(c.at));
    EXPECT_EQ(s.data_blocks, c.blocks);
    EXPECT_EQ(s.records, c.records);
    // Records are counted from the front, so the last good one has index records - 1; with none
    // the stamp is 0.
    EXPECT_EQ(s.last_stamp, c.records == 0 ? 0 : test::u64(t.records[c.records - 1], 16));

    JournalReader reader;
    // The reader used directly must hand out the good blocks' records before it reports the
    // missing end, not give up on the whole journal.
    const std::vector<Bytes> handed = reader_records(reader, b);
    EXPECT_EQ(handed, std::vector<Bytes>(t.records.begin(),
                                         t.records.begin() + static_cast<std::ptrdiff_t>(c.records)));
    EXPECT_TRUE(reader.incomplete());
    EXPECT_FALSE(reader.complete());

    const std::string file = dir_.file("crash.qvj");
    reader_write_file(file, b);
    // Repeats the check through a file, where the tail has to be searched by reading rather than
    // in memory.
    const JournalSummary f = verify_journal(file);
    EXPECT_TRUE(f.incomplete()) << f.problem.message;
    EXPECT_EQ(f.problem.offset, c.at);
    EXPECT_EQ(f.records, c.records);
  }

  // Closed, the same blocks read whole.
  const JournalSummary whole = verify_journal_bytes(t.bytes, "crash.qvj");
  ASSERT_TRUE(whole.ok) << whole.problem.message;
  EXPECT_FALSE(whole.incomplete());
  EXPECT_EQ(whole.data_blocks, 3u);
  JournalReader reader;
  EXPECT_EQ(reader_records(reader, t.bytes), t.records);
  EXPECT_TRUE(reader.complete());
}

// A bad block that a valid block follows is damage, with or without an end block; the
// blocks before it are still handed out.
TEST_F(JournalReaderTest, BadBlockBeforeValidOnesIsDamageNotACrashTail) {
  const ThreeBlocks t = three_blocks(dir_.file("three.qvj"));
  // Makes an edit that toggles the lowest bit of the byte at a fixed offset.
  const auto flip = [](std::size_t at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> apply;
    JournalFault code;
    uint64_t at;
    uint64_t records;  // handed out before the fault
  };
  // A valid end block counts as a follower too: in the last two cases no data block comes after
  // the fault, yet the result is damage because the writer did close the journal.
  const Case cases[] = {
      {"byte flipped in the middle block", flip(t.block[1] + 64 + 10), JournalFault::PayloadCrc,
       t.block[1] + 28, 2},
      {"byte flipped in the middle block, no end block",
       [&](Bytes& b) {
         b[t.block[1] + 64 + 10] ^= 0x01;
         // Without an end block this resembles a crash, but block 2 is whole after the bad one,
         // and that decides for damage.
         b.resize(t.end);
       },
       JournalFault::PayloadCrc, t.block[1] + 28, 2},
      {"middle block zeroed, the last one whole, no end block",
       [&](Bytes& b) {
         // A zeroed header gives no length to step over, so the valid block behind it can only be
         // found by searching the bytes that follow.
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(t.block[1]),
                   b.begin() + static_cast<std::ptrdiff_t>(t.block[2]), 0);
         b.resize(t.end);
       },
       JournalFault::BlockMagic, t.block[1], 2},
      {"last block damaged, its end block after it", flip(t.block[2] + 64 + 10),
       JournalFault::PayloadCrc, t.block[2] + 28, 4},
      {"zeros between the last block and the end block",
       [&](Bytes& b) { b.insert(b.begin() + static_cast<std::ptrdiff_t>(t.end), 4096, 0); },
       JournalFault::BlockMagic, t.end, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = t.bytes;
    c.apply(b);
    const JournalSummary s = verify_journal_bytes(b, "crash.qvj");
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.incomplete());
    EXPECT_EQ(journal_fault_name(s.problem.code), journal_fault_name(c.code)) << s.problem.message;
    EXPECT_EQ(s.problem.offset, c.at) << s.problem.message;
    // Blocks count only up to the fault: with block 1 bad, the two records of block 0 are
    // reported, although block 2 is intact.
    EXPECT_EQ(s.records, c.records);
    JournalReader reader;
    EXPECT_EQ(reader_records(reader, b),
              std::vector<Bytes>(t.records.begin(),
                                 t.records.begin() + static_cast<std::ptrdiff_t>(c.records)));
    EXPECT_FALSE(reader.incomplete());
  }
}

TEST_F(JournalReaderTest, UnreadableFilesAreNamed) {
  const std::string missing = dir_.file("missing.qvj");
  const JournalSummary s = verify_journal(missing);
  EXPECT_EQ(s.problem.code, JournalFault::CannotRead);
  EXPECT_NE(s.problem.message.find(missing), std::string::npos) << s.problem.message;
  EXPECT_NE(s.problem.message.find("No such file"), std::string::npos) << s.problem.message;
  // A directory and an empty list of parts give CannotRead as well, not an empty but good summary.
  EXPECT_EQ(verify_journal(dir_.path()).problem.code, JournalFault::CannotRead);
  EXPECT_EQ(verify_journal_parts({}).problem.code, JournalFault::CannotRead);
  EXPECT_EQ(journal_fault_name(JournalFault::PartHeader), "PartHeader");
  EXPECT_EQ(journal_fault_name(JournalFault::PartNotClosed), "PartNotClosed");
  // A value outside the enumeration gets a placeholder name, so printing an unknown code still
  // works.
  EXPECT_EQ(journal_fault_name(static_cast<JournalFault>(200)), "?");
}

}  // namespace
}  // namespace quovix
