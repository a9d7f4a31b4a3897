#pragma once
// MoldUDP64: the packet reader, the request writer, and the feed that turns the packets of
// lines A, B and the re-request replies into one in-order stream of messages. The feed is a
// state machine without sockets or clocks: the venue hands it each datagram with the
// monotonic time it read once, and hears back through a MoldSink (messages in sequence
// order, ranges declared lost, requests to send, a session change).
//
// Downstream packet (big-endian):
//   offset  width  field
//        0     10  session, ASCII
//       10      8  sequence number of the first message (the next one for 0 and 0xFFFF)
//       18      2  message count; 0 heartbeat, 0xFFFF End of Session
//       20    ...  count blocks: 2-byte length, then that many bytes of one message
// Request (20 bytes): session, first sequence wanted, count wanted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "venues/nasdaq/datagram_meta.hpp"

namespace quovix::venues::nasdaq {

namespace mold_wire {
inline constexpr std::size_t kSession = 0;
inline constexpr std::size_t kSessionBytes = 10;
inline constexpr std::size_t kSequence = 10;
inline constexpr std::size_t kCount = 18;
inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::size_t kBlockLengthBytes = 2;
inline constexpr std::size_t kRequestBytes = 20;
inline constexpr uint16_t kHeartbeatCount = 0;
inline constexpr uint16_t kEndOfSessionCount = 0xFFFF;
}  // namespace mold_wire

using MoldSession = std::array<char, mold_wire::kSessionBytes>;

enum class MoldKind : uint8_t { kMessages = 0, kHeartbeat = 1, kEndOfSession = 2 };

// A parsed view into the datagram; valid while its bytes are.
struct MoldPacket {
  MoldSession session{};
  uint64_t first = 0;
  uint16_t count = 0;  // as on the wire: 0xFFFF for End of Session
  MoldKind kind = MoldKind::kMessages;
  const uint8_t* blocks = nullptr;
  std::size_t block_bytes = 0;

  // Messages the packet carries (none for a heartbeat or End of Session).
  uint64_t messages() const noexcept { return kind == MoldKind::kMessages ? count : 0; }
};

// True when the datagram is well-formed: at least the header, and either a count of
// 1..0xFFFE with exactly that many blocks filling the rest (empty bodies allowed), or a
// count of 0 or 0xFFFF and nothing after the header. out is written only on success.
bool parse_mold_packet(const uint8_t* bytes, std::size_t len, MoldPacket& out) noexcept;

struct MoldMessage {
  const uint8_t* data = nullptr;
  uint16_t len = 0;
};

// Walks message blocks in order; stops at the end or at a block that runs past it.
class MoldBlockReader {
 public:
  MoldBlockReader(const uint8_t* blocks, std::size_t bytes) noexcept : p_(blocks), left_(bytes) {}
  bool next(MoldMessage& out) noexcept;

 private:
  const uint8_t* p_;
  std::size_t left_;
};

void write_mold_request(const MoldSession& session, uint64_t first, uint16_t count,
                        uint8_t out[mold_wire::kRequestBytes]) noexcept;

struct MoldFeedSettings {
  bool start_at_one = false;       // no snapshot source: the stream must begin at 1
  bool rerequest_enabled = false;  // a re-request server can fill gaps
  uint32_t reorder_packets = 256;
  int64_t gap_timeout_ns = 2'000'000;
  uint32_t max_request_attempts = 4;  // 0: no limit
  int64_t request_timeout_ns = 250'000'000;
  std::string venue_name;
};

// What the feed hands on, from inside on_packet, check_gap and poll on the venue thread.
// Any of these may call reset_to (a snapshot join, a rebuild): the packet in hand is then
// taken against the reset state. None may call on_packet, check_gap or poll.
class MoldSink {
 public:
  virtual ~MoldSink() = default;
  // The next message in sequence order, each exactly once.
  virtual void mold_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                            const DatagramMeta& meta) noexcept = 0;
  // count messages from sequence from were declared lost; next is now target.
  virtual void mold_lost(uint64_t count, uint64_t from, uint64_t target) noexcept = 0;
  virtual void mold_send_request(const uint8_t request[mold_wire::kRequestBytes]) noexcept = 0;
  // Only packets of another session for long enough; called once per feed.
  virtual void mold_session_changed(std::string_view adopted, std::string_view other) noexcept = 0;
};

enum class GapState : uint8_t { kNone = 0, kInSequence = 2, kRequesting = 3 };

struct MoldCounters {
  uint64_t session_packets = 0;
  uint64_t messages_delivered = 0;
  uint64_t heartbeats = 0;
  uint64_t end_of_session = 0;
  uint64_t duplicates = 0;
  uint64_t ahead_of_gap = 0;
  uint64_t held = 0;
  uint64_t not_held = 0;
  uint64_t most_slots_in_use = 0;
  uint64_t gaps = 0;
  uint64_t requests = 0;
  uint64_t ranges_lost = 0;
  uint64_t messages_lost = 0;
  uint64_t other_session = 0;
  uint64_t malformed = 0;
};

// Per line (0 A, 1 B, 2 re-request replies, 3 anything above).
struct LineStats {
  uint64_t packets = 0;
  uint64_t duplicates = 0;
  uint64_t race_samples = 0;
  int64_t last_race_ns = 0;
  int64_t largest_race_ns = 0;
  int64_t race_sum_ns = 0;
};

class MoldFeed {
 public:
  static constexpr uint16_t kMaxRequestMessages = 1024;
  static constexpr std::size_t kSlotPayloadBytes = 2028;  // 2,048 minus the header
  static constexpr std::size_t kArbitrationEntries = 4096;
  static constexpr std::size_t kLineRows = 4;
  static constexpr uint32_t kMaxReorderPackets = 1'048'576;
  // Another session's packets for this long with none of the adopted one: it changed.
  static constexpr int64_t kSessionChangeNs = 2'000'000'000;
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

  // Throws std::invalid_argument for reorder_packets above kMaxReorderPackets or a
  // negative timeout. Every buffer the feed uses is allocated here.
  MoldFeed(const MoldFeedSettings& settings, MoldSink& sink);
  ~MoldFeed();
  MoldFeed(const MoldFeed&) = delete;
  MoldFeed& operator=(const MoldFeed&) = delete;

  // One datagram's payload (the venue has counted it and chosen its meta), now the
  // monotonic time read for it.
  void on_packet(const uint8_t* bytes, std::size_t len, const DatagramMeta& meta,
                 int64_t now) noexcept;
  // The gap policy: request, repeat, or declare lost what timed out.
  void check_gap(int64_t now) noexcept;
  // The venue's timer pass: when a gap is open, notes the activity and runs check_gap.
  // Returns whether it did.
  bool poll(int64_t now) noexcept;
  // Continue from next, as after a snapshot: held packets dropped, request state cleared;
  // a next beyond the highest end becomes the highest end (at time at), one below it
  // starts the gap's clock at at.
  void reset_to(uint64_t next, int64_t at) noexcept;

  uint64_t next() const noexcept { return next_; }
  uint64_t highest_end() const noexcept { return highest_end_; }
  int64_t highest_end_time() const noexcept { return highest_end_time_; }
  int64_t last_activity() const noexcept { return last_activity_; }
  int64_t gap_start() const noexcept { return gap_start_; }
  GapState gap_state() const noexcept { return gap_state_; }
  bool session_known() const noexcept { return session_known_; }
  std::string_view session() const noexcept { return {session_.data(), session_.size()}; }
  bool end_of_session_seen() const noexcept { return eos_seen_; }
  uint64_t last_requested() const noexcept { return last_requested_; }
  uint32_t attempts() const noexcept { return attempts_; }
  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t slots_in_use() const noexcept { return used_; }
  const MoldCounters& counters() const noexcept { return counters_; }
  const std::array<LineStats, kLineRows>& lines() const noexcept { return lines_; }
  const MoldFeedSettings& settings() const noexcept { return settings_; }

 private:
  struct ReorderSlot {
    uint64_t first = 0;
    uint64_t end = 0;
    int64_t arrival = 0;
    uint32_t bytes = 0;
    uint16_t count = 0;
    uint8_t in_use = 0;
  };
  struct ArbEntry {
    uint64_t sequence = 0;
    int64_t arrival = 0;
  };

  bool adopt(const MoldPacket& p, int64_t now) noexcept;
  void take_messages(const MoldPacket& p, const DatagramMeta& meta, int64_t now) noexcept;
  bool deliver(uint64_t first, const uint8_t* blocks, std::size_t bytes,
               const DatagramMeta& meta) noexcept;
  void drain_reorder() noexcept;
  bool skip_gap(uint64_t bound) noexcept;
  void send_rerequest(int64_t now) noexcept;
  void note_duplicate(uint64_t first, std::size_t row, int64_t now) noexcept;
  bool hold(const MoldPacket& p, const DatagramMeta& meta, int64_t now) noexcept;
  bool inside_held(uint64_t first, uint64_t end) const noexcept;
  void free_slot(uint32_t i) noexcept;
  uint64_t lowest_held_first() const noexcept;
  int64_t earliest_held_arrival() const noexcept;
  int64_t gap_clock() const noexcept;

  MoldFeedSettings settings_;
  MoldSink& sink_;

  uint32_t capacity_ = 0;
  uint32_t used_ = 0;
  uint32_t top_ = 0;  // one past the highest slot in use: bounds every scan
  std::unique_ptr<ReorderSlot[]> slots_;
  std::unique_ptr<uint8_t[]> payload_;
  std::unique_ptr<DatagramMeta[]> metas_;
  std::unique_ptr<ArbEntry[]> arbitration_;

  MoldSession session_;
  bool session_known_ = false;
  bool eos_seen_ = false;
  bool eos_logged_ = false;
  GapState gap_state_ = GapState::kNone;

  uint64_t next_ = 0;
  uint64_t highest_end_ = 0;
  int64_t highest_end_time_ = 0;
  uint64_t last_requested_ = 0;
  uint64_t highest_unheld_end_ = 0;
  uint32_t attempts_ = 0;
  int64_t last_activity_ = 0;
  int64_t gap_start_ = kNoTime;
  int64_t last_request_time_ = 0;

  // Bumped by reset_to, so a walk that called the sink can tell the state moved under it.
  uint64_t epoch_ = 0;

  int64_t foreign_since_ = kNoTime;  // first packet of another session since the adopted one
  bool session_change_reported_ = false;

  MoldCounters counters_;
  std::array<LineStats, kLineRows> lines_{};
};

// Kernel-to-user receive delays in 640 log-linear bins: exact below 16, then 16 bins per
// power of two up to 2^43 ns, the rest in the last bin.
class RxLatencyHistogram {
 public:
  static constexpr std::size_t kBins = 640;

  static std::size_t bin_of(uint64_t d) noexcept;
  // Smallest value that falls in bin b.
  static uint64_t lower_bound(std::size_t b) noexcept;

  void record(uint64_t d) noexcept;
  // The upper bound of the bin holding the q-th sample (0 < q < 1), capped at the largest
  // sample; 0 without samples.
  uint64_t percentile(double q) const noexcept;

  uint64_t count() const noexcept { return count_; }
  uint64_t sum() const noexcept { return sum_; }
  uint64_t largest() const noexcept { return largest_; }
  uint64_t smallest() const noexcept { return smallest_; }
  uint64_t bin(std::size_t b) const noexcept { return bins_[b]; }

 private:
  std::array<uint64_t, kBins> bins_{};
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t largest_ = 0;
  uint64_t smallest_ = std::numeric_limits<uint64_t>::max();
};

// Which sequence a datagram (known by its TSC stamp) began with, so an order it triggered
// can name it. A slot keeps the first sequence stored for its TSC; a different TSC
// landing on the slot replaces it.
class TriggerSequences {
 public:
  static constexpr std::size_t kEntries = 4096;

  TriggerSequences();

  static std::size_t slot_of(uint64_t tsc) noexcept {
    return static_cast<std::size_t>((tsc * 0x9E3779B97F4A7C15ull) >> 52);
  }
  // Ignores tsc 0 and a slot that already holds this tsc.
  void store(uint64_t tsc, uint64_t sequence) noexcept;
  // The sequence stored for tsc, or 0.
  uint64_t find(uint64_t tsc) const noexcept;

 private:
  struct Entry {
    uint64_t tsc = 0;
    uint64_t sequence = 0;
  };
  std::unique_ptr<Entry[]> entries_;
};

}  // namespace quovix::venues::nasdaq
