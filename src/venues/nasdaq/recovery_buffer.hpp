#pragma once
// Multicast messages held while a GLIMPSE snapshot streams, replayed in order once its End of
// Snapshot names the sequence to join at; and the reader of that End of Snapshot.
//
// The area is one block of record_limit x 2,096 bytes, allocated once. Records follow one
// another from offset 0, each a run of consecutive messages of one datagram:
//
//   offset  width  field
//   0       8      sequence of the record's first message
//   8       8      tsc of the datagram
//   16      8      recv_ts of the datagram
//   24      8      ordinal of the datagram
//   32      1      line
//   33      7      zero
//   40      4      message count
//   44      4      bytes of the messages that follow, their 2-byte lengths included
//   48      ...    messages: a 2-byte length in host byte order, then the ITCH message
//
// Records are not aligned, so the header is copied out rather than cast in place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "venues/nasdaq/datagram_meta.hpp"

namespace quovix::venues::nasdaq {

// End of Snapshot: 'G' and a 20-byte ASCII sequence, right-aligned, blank-padded. True and
// sequence set for exactly 21 bytes whose field is blanks, digits, blanks (all blanks read
// as 0) within 64 bits; false, sequence untouched, for anything else.
bool parse_end_of_snapshot(const uint8_t* payload, std::size_t n, uint64_t& sequence) noexcept;

namespace recovery_record {
inline constexpr std::size_t kFirstSequence = 0;
inline constexpr std::size_t kTsc = 8;
inline constexpr std::size_t kRecvTs = 16;
inline constexpr std::size_t kOrdinal = 24;
inline constexpr std::size_t kLine = 32;
inline constexpr std::size_t kZero = 33;
inline constexpr std::size_t kCount = 40;
inline constexpr std::size_t kBytes = 44;
inline constexpr std::size_t kHeader = 48;
inline constexpr std::size_t kLengthField = 2;
// Area per record of the limit: a header and a datagram's worth of messages.
inline constexpr std::size_t kAreaPerRecord = 2096;
}  // namespace recovery_record

// The header of one record as stored.
struct RecoveryRecordHeader {
  uint64_t first_sequence = 0;
  uint64_t tsc = 0;
  int64_t recv_ts = 0;
  uint64_t ordinal = 0;
  uint8_t line = 0;
  uint8_t zero[7] = {};
  uint32_t count = 0;
  uint32_t bytes = 0;
};
static_assert(sizeof(RecoveryRecordHeader) == recovery_record::kHeader);
static_assert(offsetof(RecoveryRecordHeader, first_sequence) == recovery_record::kFirstSequence);
static_assert(offsetof(RecoveryRecordHeader, tsc) == recovery_record::kTsc);
static_assert(offsetof(RecoveryRecordHeader, recv_ts) == recovery_record::kRecvTs);
static_assert(offsetof(RecoveryRecordHeader, ordinal) == recovery_record::kOrdinal);
static_assert(offsetof(RecoveryRecordHeader, line) == recovery_record::kLine);
static_assert(offsetof(RecoveryRecordHeader, zero) == recovery_record::kZero);
static_assert(offsetof(RecoveryRecordHeader, count) == recovery_record::kCount);
static_assert(offsetof(RecoveryRecordHeader, bytes) == recovery_record::kBytes);

// One buffered message; bytes point into the buffer and stay valid until clear().
struct RecoveryMessage {
  uint64_t sequence = 0;
  const uint8_t* bytes = nullptr;
  uint16_t length = 0;
};

// A view of one record: its header and its messages in order.
class RecoveryRecord {
 public:
  class MessageIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RecoveryMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = const RecoveryMessage*;
    using reference = RecoveryMessage;

    MessageIterator() = default;
    MessageIterator(const uint8_t* at, uint64_t sequence) noexcept : at_(at), sequence_(sequence) {}

    RecoveryMessage operator*() const noexcept {
      uint16_t length = 0;
      std::memcpy(&length, at_, sizeof length);
      return {sequence_, at_ + recovery_record::kLengthField, length};
    }
    MessageIterator& operator++() noexcept {
      uint16_t length = 0;
      std::memcpy(&length, at_, sizeof length);
      at_ += recovery_record::kLengthField + length;
      ++sequence_;
      return *this;
    }
    MessageIterator operator++(int) noexcept {
      MessageIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const MessageIterator& o) const noexcept { return at_ == o.at_; }

   private:
    const uint8_t* at_ = nullptr;
    uint64_t sequence_ = 0;
  };

  explicit RecoveryRecord(const uint8_t* at) noexcept : at_(at) {
    std::memcpy(&header_, at, sizeof header_);
  }

  const RecoveryRecordHeader& header() const noexcept { return header_; }
  uint64_t first_sequence() const noexcept { return header_.first_sequence; }
  uint32_t count() const noexcept { return header_.count; }
  std::size_t size_bytes() const noexcept { return recovery_record::kHeader + header_.bytes; }

  MessageIterator begin() const noexcept {
    return {at_ + recovery_record::kHeader, header_.first_sequence};
  }
  MessageIterator end() const noexcept {
    return {at_ + size_bytes(), header_.first_sequence + header_.count};
  }

 private:
  const uint8_t* at_;
  RecoveryRecordHeader header_;
};

enum class AppendResult : uint8_t { Appended = 0, Full = 1 };

class RecoveryBuffer {
 public:
  class RecordIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RecoveryRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const RecoveryRecord*;
    using reference = RecoveryRecord;

    RecordIterator() = default;
    explicit RecordIterator(const uint8_t* at) noexcept : at_(at) {}

    RecoveryRecord operator*() const noexcept { return RecoveryRecord(at_); }
    RecordIterator& operator++() noexcept {
      at_ += RecoveryRecord(at_).size_bytes();
      return *this;
    }
    RecordIterator operator++(int) noexcept {
      RecordIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const RecordIterator& o) const noexcept { return at_ == o.at_; }

   private:
    const uint8_t* at_ = nullptr;
  };

  // No area: every append is full until allocate().
  RecoveryBuffer() noexcept = default;
  // Throws std::bad_alloc when the area cannot be had.
  explicit RecoveryBuffer(uint32_t record_limit);
  ~RecoveryBuffer();
  RecoveryBuffer(const RecoveryBuffer&) = delete;
  RecoveryBuffer& operator=(const RecoveryBuffer&) = delete;

  // Replaces the area by one for record_limit records, empty; throws std::bad_alloc (the old
  // area is gone then and the buffer has none).
  void allocate(uint32_t record_limit);

  // No bytes, no current record, no records, no messages. The full count stays.
  void clear() noexcept;

  // Continues the current record when the message is the next of the same datagram, else
  // opens a record (while fewer than the limit exist). Full, with nothing written, when
  // there is no room; the caller decides what a full buffer means for the snapshot.
  AppendResult append(uint64_t sequence, const uint8_t* msg, uint16_t len,
                      const DatagramMeta& meta) noexcept;

  uint32_t record_count() const noexcept { return records_; }
  uint32_t record_limit() const noexcept { return limit_; }
  uint64_t messages() const noexcept { return messages_; }
  std::size_t bytes_used() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Appends refused since construction.
  uint64_t full_count() const noexcept { return full_; }
  // The records as stored, bytes_used() long.
  const uint8_t* data() const noexcept { return area_; }

  // Records in the order they were opened.
  RecordIterator begin() const noexcept { return RecordIterator(area_); }
  RecordIterator end() const noexcept { return RecordIterator(area_ + used_); }

 private:
  void release() noexcept;

  uint8_t* area_ = nullptr;
  std::size_t mapped_len_ = 0;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t current_ = kNoRecord;
  uint64_t current_ordinal_ = 0;
  uint64_t current_next_ = 0;  // the sequence that would continue the current record
  uint32_t records_ = 0;
  uint32_t limit_ = 0;
  uint64_t messages_ = 0;
  uint64_t full_ = 0;

  static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);
};

}  // namespace quovix::venues::nasdaq
