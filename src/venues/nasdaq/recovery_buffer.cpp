// The GLIMPSE recovery buffer's appends and the End of Snapshot reader. Appends run per
// multicast message during a snapshot: copies into the one area, no allocation.

#include "venues/nasdaq/recovery_buffer.hpp"

#include <cstring>

#include "quovix/core/buffer.hpp"

namespace quovix::venues::nasdaq {
namespace {

// One type byte 'G' and the 20-character sequence field.
constexpr std::size_t kRbEndOfSnapshotBytes = 21;
constexpr std::size_t kRbSequenceField = 20;

// Message bodies have arbitrary lengths, so a record header can start at any address; memcpy
// avoids an unaligned access. Values are in host byte order.
void rb_put_u32(uint8_t* at, uint32_t v) noexcept { std::memcpy(at, &v, sizeof v); }

uint32_t rb_get_u32(const uint8_t* at) noexcept {
  uint32_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

// Accepts blanks before and after one run of digits; anything else in the field fails, including a
// blank between digits. On failure sequence is left untouched.
bool parse_end_of_snapshot(const uint8_t* payload, std::size_t n, uint64_t& sequence) noexcept {
  if (payload == nullptr || n != kRbEndOfSnapshotBytes || payload[0] != 'G') return false;
  const uint8_t* field = payload + 1;
  std::size_t i = 0;
  while (i < kRbSequenceField && field[i] == ' ') ++i;
  uint64_t v = 0;
  while (i < kRbSequenceField && field[i] >= '0' && field[i] <= '9') {
    const auto d = static_cast<uint64_t>(field[i] - '0');
    // Tested before multiplying, so v never wraps: 18446744073709551615 is still accepted, while a
    // last digit of 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  while (i < kRbSequenceField && field[i] == ' ') ++i;
  if (i != kRbSequenceField) return false;
  sequence = v;
  return true;
}

RecoveryBuffer::RecoveryBuffer(uint32_t record_limit) { allocate(record_limit); }

RecoveryBuffer::~RecoveryBuffer() { release(); }

void RecoveryBuffer::release() noexcept {
  if (area_ != nullptr) free_buffer(area_, mapped_len_);
  area_ = nullptr;
  mapped_len_ = 0;
  capacity_ = 0;
  limit_ = 0;
}

void RecoveryBuffer::allocate(uint32_t record_limit) {
  // The old area goes first, so the two never exist together. The limits are set last: should the
  // allocation throw, they stay 0 and append answers Full.
  release();
  clear();
  const std::size_t bytes = std::size_t{record_limit} * recovery_record::kAreaPerRecord;
  std::size_t mapped = 0;
  area_ = static_cast<uint8_t*>(alloc_buffer(bytes, mapped));
  mapped_len_ = mapped;
  capacity_ = bytes;
  limit_ = record_limit;
}

// Keeps the area for reuse. The full_ count is not reset and runs on across snapshots.
void RecoveryBuffer::clear() noexcept {
  used_ = 0;
  current_ = kNoRecord;
  current_ordinal_ = 0;
  current_next_ = 0;
  records_ = 0;
  messages_ = 0;
}

// Consecutive messages of one datagram share a record. Sequences 100, 101 and 102 of ordinal 7
// make one record with count 3; 104 from the same datagram, or 103 from another, opens a new one.
AppendResult RecoveryBuffer::append(uint64_t sequence, const uint8_t* msg, uint16_t len,
                                    const DatagramMeta& meta) noexcept {
  namespace rr = recovery_record;
  const std::size_t free = capacity_ - used_;
  const std::size_t body = rr::kLengthField + len;
  const bool continues =
      current_ != kNoRecord && current_ordinal_ == meta.ordinal && sequence == current_next_;
  if (!continues) {
    // Header and first message are checked together, so no header is written without a message
    // behind it.
    if (records_ >= limit_ || free < rr::kHeader + body) {
      ++full_;
      return AppendResult::Full;
    }
    uint8_t* h = area_ + used_;
    std::memcpy(h + rr::kFirstSequence, &sequence, sizeof sequence);
    std::memcpy(h + rr::kTsc, &meta.tsc, sizeof meta.tsc);
    std::memcpy(h + rr::kRecvTs, &meta.recv_ts, sizeof meta.recv_ts);
    std::memcpy(h + rr::kOrdinal, &meta.ordinal, sizeof meta.ordinal);
    h[rr::kLine] = meta.line;
    std::memset(h + rr::kZero, 0, rr::kCount - rr::kZero);
    // Starts at zero because the shared code below counts the first message too.
    rb_put_u32(h + rr::kCount, 0);
    rb_put_u32(h + rr::kBytes, 0);
    current_ = used_;
    current_ordinal_ = meta.ordinal;
    used_ += rr::kHeader;
    ++records_;
  } else if (free < body) {
    // The refused sequence is not taken as seen, so the message after it cannot continue this
    // record and needs room for a new header.
    ++full_;
    return AppendResult::Full;
  }
  uint8_t* at = area_ + used_;
  std::memcpy(at, &len, sizeof len);
  if (len != 0) std::memcpy(at + rr::kLengthField, msg, len);
  used_ += body;
  uint8_t* h = area_ + current_;
  // The header is updated last, after the body is in place and used_ has moved past it.
  rb_put_u32(h + rr::kCount, rb_get_u32(h + rr::kCount) + 1);
  rb_put_u32(h + rr::kBytes, rb_get_u32(h + rr::kBytes) + static_cast<uint32_t>(body));
  current_next_ = sequence + 1;
  ++messages_;
  return AppendResult::Appended;
}

}  // namespace quovix::venues::nasdaq
