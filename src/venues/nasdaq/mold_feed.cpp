// The MoldUDP64 feed: line arbitration by sequence, packets held ahead of a gap, the gap
// policy (wait, request, repeat, declare lost) and the per-line statistics. Everything the
// feed touches per datagram was allocated by the constructor.

#include "venues/nasdaq/mold_feed.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "quovix/log/logger.hpp"

namespace quovix::venues::nasdaq {
namespace {

// Doubles as the mark of an unused arbitration entry and as the answer "nothing held", where it
// drops out of every std::min.
constexpr uint64_t kMoldNoSequence = std::numeric_limits<uint64_t>::max();

// Wire integers are big-endian: bytes 0x01 0x2c read as 300.
uint16_t mold_be16(const uint8_t* p) noexcept { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint64_t mold_be64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void mold_put_be64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

// Checks the whole datagram before writing to out, so a refused packet leaves out as it was.
// out.blocks points into the caller's bytes, which must outlive its use.
bool parse_mold_packet(const uint8_t* bytes, std::size_t len, MoldPacket& out) noexcept {
  if (bytes == nullptr || len < mold_wire::kHeaderBytes) return false;
  const uint16_t count = mold_be16(bytes + mold_wire::kCount);
  MoldKind kind = MoldKind::kMessages;
  if (count == mold_wire::kHeartbeatCount || count == mold_wire::kEndOfSessionCount) {
    // Both control kinds consist of the header alone; trailing bytes make them malformed.
    if (len != mold_wire::kHeaderBytes) return false;
    kind = count == mold_wire::kHeartbeatCount ? MoldKind::kHeartbeat : MoldKind::kEndOfSession;
  } else {
    // Exactly count blocks, each inside the datagram, and nothing after the last.
    std::size_t at = mold_wire::kHeaderBytes;
    for (uint16_t i = 0; i < count; ++i) {
      // at never passes len, so the subtraction cannot wrap, whereas adding an announced length
      // first would need its own check. A zero-length body is accepted and still counts as a
      // message.
      if (len - at < mold_wire::kBlockLengthBytes) return false;
      const std::size_t body = mold_be16(bytes + at);
      at += mold_wire::kBlockLengthBytes;
      if (len - at < body) return false;
      at += body;
    }
    if (at != len) return false;
  }
  std::memcpy(out.session.data(), bytes + mold_wire::kSession, mold_wire::kSessionBytes);
  out.first = mold_be64(bytes + mold_wire::kSequence);
  out.count = count;
  out.kind = kind;
  out.blocks = bytes + mold_wire::kHeaderBytes;
  out.block_bytes = len - mold_wire::kHeaderBytes;
  return true;
}

// Steps over one length-prefixed block: a length of 3 gives data at offset 2 and moves on by 5
// bytes. On blocks that passed parse_mold_packet it ends exactly after the last one; a cut-off
// block also ends it.
bool MoldBlockReader::next(MoldMessage& out) noexcept {
  if (left_ < mold_wire::kBlockLengthBytes) return false;
  const uint16_t body = mold_be16(p_);
  if (left_ - mold_wire::kBlockLengthBytes < body) return false;
  out.data = p_ + mold_wire::kBlockLengthBytes;
  out.len = body;
  p_ += mold_wire::kBlockLengthBytes + body;
  left_ -= mold_wire::kBlockLengthBytes + body;
  return true;
}

// A request has the same field layout as a packet header, with the count big-endian: 300 is
// written as 0x01 0x2c.
void write_mold_request(const MoldSession& session, uint64_t first, uint16_t count,
                        uint8_t out[mold_wire::kRequestBytes]) noexcept {
  std::memcpy(out + mold_wire::kSession, session.data(), mold_wire::kSessionBytes);
  mold_put_be64(out + mold_wire::kSequence, first);
  out[mold_wire::kCount] = static_cast<uint8_t>(count >> 8);
  out[mold_wire::kCount + 1] = static_cast<uint8_t>(count);
}

MoldFeed::MoldFeed(const MoldFeedSettings& settings, MoldSink& sink)
    : settings_(settings), sink_(sink) {
  if (settings.reorder_packets > kMaxReorderPackets) {
    throw std::invalid_argument(settings.venue_name + ": reorder_packets " +
                                std::to_string(settings.reorder_packets) + " is above " +
                                std::to_string(kMaxReorderPackets));
  }
  if (settings.gap_timeout_ns < 0 || settings.request_timeout_ns < 0) {
    throw std::invalid_argument(settings.venue_name +
                                ": gap_timeout_ns and request_timeout_ns must not be negative");
  }
  // A capacity of 0 is allowed: hold then refuses every packet, and each gap is handled by request
  // or loss at once.
  capacity_ = settings.reorder_packets;
  slots_ = std::make_unique<ReorderSlot[]>(capacity_);
  // Payload bytes are written before they are read; no need to touch them all now.
  payload_ = std::make_unique_for_overwrite<uint8_t[]>(std::size_t{capacity_} * kSlotPayloadBytes);
  metas_ = std::make_unique<DatagramMeta[]>(capacity_);
  arbitration_ = std::make_unique<ArbEntry[]>(kArbitrationEntries);
  // No message packet can start at the largest sequence (its end would wrap), so no
  // first copy matches an unused entry.
  for (std::size_t i = 0; i < kArbitrationEntries; ++i) arbitration_[i].sequence = kMoldNoSequence;
  session_.fill(' ');
  // With next_ at 1, a first packet further on exposes a gap from the start of the session.
  // Otherwise next_ stays 0, meaning no position yet, and the first accepted packet sets it.
  if (settings.start_at_one) next_ = 1;
}

MoldFeed::~MoldFeed() = default;

// Order matters here: validate, check the session, fix the position, raise the highest known end,
// deliver or hold, and last let check_gap act on what is still missing. Malformed packets and
// those of another session leave the sequence state alone.
void MoldFeed::on_packet(const uint8_t* bytes, std::size_t len, const DatagramMeta& meta,
                         int64_t now) noexcept {
  last_activity_ = now;
  MoldPacket p;
  // A range that would wrap past the largest sequence cannot be numbered: as bad as a
  // broken block.
  if (!parse_mold_packet(bytes, len, p) || p.first > kMoldNoSequence - p.messages()) {
    ++counters_.malformed;
    return;
  }
  if (!adopt(p, now)) return;
  // Line numbers beyond the table share its last row.
  const std::size_t row = std::min<std::size_t>(meta.line, kLineRows - 1);
  ++counters_.session_packets;
  ++lines_[row].packets;
  // A first sequence of 0 becomes 1, because 0 is reserved for "no position yet".
  if (next_ == 0) next_ = p.first == 0 ? 1 : p.first;
  if (gap_state_ == GapState::kNone) gap_state_ = GapState::kInSequence;

  // One past the packet's last message: first 100 with 5 messages ends at 105. Control packets
  // raise it too, so a heartbeat can reveal a gap when no later message has arrived.
  const uint64_t end = p.first + p.messages();
  if (end > highest_end_) {
    highest_end_ = end;
    highest_end_time_ = now;
  }

  if (p.kind == MoldKind::kHeartbeat) {
    ++counters_.heartbeats;
  } else if (p.kind == MoldKind::kEndOfSession) {
    ++counters_.end_of_session;
    eos_seen_ = true;
  } else {
    // Remembered to tell whether the walk moved the position, and whether a reset from inside the
    // sink did it.
    const uint64_t before = next_;
    const uint64_t epoch = epoch_;
    take_messages(p, meta, now);
    // A reset under the walk has set its own gap clock.
    if (next_ != before && epoch_ == epoch) {
      // Progress closed the old gap or part of it, so the age of what remains is taken afresh.
      gap_start_ = next_ >= highest_end_ ? kNoTime : gap_clock();
    }
  }
  check_gap(now);
}

// The session check: false for a packet of another session (counted, and watched for a
// change of session).
bool MoldFeed::adopt(const MoldPacket& p, int64_t now) noexcept {
  // The first well-formed packet decides which session the feed follows.
  if (!session_known_) {
    session_ = p.session;
    session_known_ = true;
  } else if (p.session != session_) {
    ++counters_.other_session;
    // Time of the first foreign packet since the last one of our own; a packet of our session
    // clears it. Stray packets between our own therefore never add up to a session change.
    if (foreign_since_ == kNoTime) foreign_since_ = now;
    if (!session_change_reported_ && now - foreign_since_ >= kSessionChangeNs) {
      session_change_reported_ = true;
      sink_.mold_session_changed(session(), {p.session.data(), p.session.size()});
    }
    return false;
  }
  foreign_since_ = kNoTime;
  return true;
}

// Sorts a message packet into one of four outcomes: duplicate, delivered, held ahead of a gap, or
// not holdable, which starts a request or gives up the gap. The two flags keep repeated passes
// from counting the same packet twice.
void MoldFeed::take_messages(const MoldPacket& p, const DatagramMeta& meta, int64_t now) noexcept {
  const uint64_t first = p.first;
  const uint64_t end = first + p.messages();
  const std::size_t row = std::min<std::size_t>(meta.line, kLineRows - 1);
  // The mask picks the entry by the low bits of the sequence, which needs a power-of-two table.
  // Sequences sharing those bits overwrite each other, so readers compare the stored sequence.
  ArbEntry& e = arbitration_[first & (kArbitrationEntries - 1)];
  bool ahead_counted = false;
  bool unheld_counted = false;
  // Each pass either finishes with the packet or moves next past a lost range and looks
  // at the packet again.
  for (;;) {
    if (next_ >= end) {
      note_duplicate(first, row, now);
      return;
    }
    // Overlap is fine: with next at 103, a packet of 100 to 104 delivers 103 and 104. If the sink
    // resets the feed meanwhile, the packet is judged again against the new position.
    if (first <= next_) {
      e = {first, now};
      if (!deliver(first, p.blocks, p.block_bytes, meta)) continue;  // reset under it
      if (used_ != 0) drain_reorder();
      return;
    }
    if (!ahead_counted) {
      ahead_counted = true;
      ++counters_.ahead_of_gap;
      if (inside_held(first, end)) {
        note_duplicate(first, row, now);
        return;
      }
    }
    e = {first, now};
    if (hold(p, meta, now)) return;
    if (!unheld_counted) {
      unheld_counted = true;
      ++counters_.not_held;
    }
    if (settings_.rerequest_enabled) {
      // The packet is dropped here, but its end is remembered so that check_gap asks for the
      // following ranges without waiting out the gap timeout.
      highest_unheld_end_ = std::max(highest_unheld_end_, end);
      if (gap_state_ != GapState::kRequesting) {
        ++counters_.gaps;
        gap_state_ = GapState::kRequesting;
        send_rerequest(now);
      }
      return;
    }
    ++counters_.gaps;
    // Example with one slot: next is 100, the slot holds 105 to 109 and this packet starts at 120.
    // The skip loses 100 to 104 and drains the slot, so the next pass finds next at 110 and can
    // hold the packet.
    if (!skip_gap(first)) return;
  }
}

// Hands on every message at or above next; false when the sink reset the feed meanwhile.
bool MoldFeed::deliver(uint64_t first, const uint8_t* blocks, std::size_t bytes,
                       const DatagramMeta& meta) noexcept {
  // The sink may call reset_to from its callback. Comparing epochs stops the walk before the line
  // below it would overwrite the position the reset has set.
  const uint64_t epoch = epoch_;
  MoldBlockReader reader(blocks, bytes);
  MoldMessage m;
  for (uint64_t seq = first; reader.next(m); ++seq) {
    if (seq < next_) continue;
    sink_.mold_message(seq, m.data, m.len, meta);
    if (epoch_ != epoch) return false;
    // Advanced after the sink returns, so during the callback next_ still names the message being
    // delivered.
    next_ = seq + 1;
    ++counters_.messages_delivered;
  }
  return true;
}

// Starts the search again after each freed slot, because delivering one packet may bring an
// earlier slot within reach. Slots already wholly behind next are freed without delivery.
void MoldFeed::drain_reorder() noexcept {
  while (used_ != 0) {
    uint32_t found = top_;
    for (uint32_t i = 0; i < top_; ++i) {
      if (slots_[i].in_use != 0 && slots_[i].first <= next_) {
        found = i;
        break;
      }
    }
    if (found == top_) return;
    const ReorderSlot& s = slots_[found];
    // A reset under the walk has freed every slot already.
    if (next_ < s.end && !deliver(s.first, payload_.get() + std::size_t{found} * kSlotPayloadBytes,
                                  s.bytes, metas_[found])) {
      return;
    }
    free_slot(found);
  }
}

// Declares [next, target) lost, target being the lowest sequence still to come: the
// lowest held first, or bound (the packet in hand, or the highest end) when lower. False
// when there is nothing below them to skip.
bool MoldFeed::skip_gap(uint64_t bound) noexcept {
  // With next at 100, the lowest held packet at 110 and a bound of 130, 100 to 109 are lost, and
  // draining then continues from 110.
  const uint64_t target = std::min(lowest_held_first(), bound);
  if (target <= next_) return false;
  const uint64_t from = next_;
  const uint64_t count = target - from;
  ++counters_.ranges_lost;
  counters_.messages_lost += count;
  // Moved before the sink is told, so the sink sees the feed past the loss and may reset it from
  // there.
  next_ = target;
  QUOVIX_LOG_WARN("{}: {} message(s) from sequence {} cannot be recovered", settings_.venue_name,
                  count, from);
  const uint64_t epoch = epoch_;
  sink_.mold_lost(count, from, target);
  // Still true after a reset: the position changed, so the caller has to look again, but the held
  // packets are gone.
  if (epoch_ != epoch) return true;
  drain_reorder();
  return true;
}

void MoldFeed::send_rerequest(int64_t now) noexcept {
  // Asks only for what is missing below the first held packet, and for at most kMaxRequestMessages
  // at a time; the rest follows once replies move next.
  const uint64_t upto = std::min(highest_end_, lowest_held_first());
  if (upto <= next_) return;
  const uint64_t count = std::min<uint64_t>(kMaxRequestMessages, upto - next_);
  // Counts repeats for the same starting sequence; any progress starts again at 1.
  attempts_ = next_ == last_requested_ ? attempts_ + 1 : 1;
  ++counters_.requests;
  last_requested_ = next_;
  last_request_time_ = now;
  // Lives on the stack, so the sink must send or copy it before returning.
  uint8_t request[mold_wire::kRequestBytes];
  write_mold_request(session_, next_, static_cast<uint16_t>(count), request);
  sink_.mold_send_request(request);
}

// Walks the open gaps until one has to wait, was requested or none is left. It runs after each
// accepted packet and from poll, so timeouts also expire while the lines are silent.
void MoldFeed::check_gap(int64_t now) noexcept {
  if (next_ == 0) return;
  while (next_ < highest_end_) {
    if (gap_start_ == kNoTime) gap_start_ = gap_clock();
    if (gap_state_ == GapState::kRequesting) {
      if (next_ != last_requested_) {
        // Replies made progress: ask for the rest once the gap is old enough, at once
        // when packets beyond the slots are known to be missing.
        if (now - gap_start_ >= settings_.gap_timeout_ns || next_ < highest_unheld_end_) {
          send_rerequest(now);
        }
        return;
      }
      if (now - last_request_time_ < settings_.request_timeout_ns) return;
      // An attempt limit of 0 means requests are repeated without end and the gap is never given
      // up here.
      if (settings_.max_request_attempts == 0 || attempts_ < settings_.max_request_attempts) {
        send_rerequest(now);
        return;
      }
      // Attempts are used up. The skip stops at the lowest held packet, so another gap behind it
      // gets its own pass, with its own clock.
      if (!skip_gap(highest_end_)) return;
      gap_start_ = kNoTime;
      continue;
    }
    if (now - gap_start_ < settings_.gap_timeout_ns) return;
    ++counters_.gaps;
    if (settings_.rerequest_enabled) {
      gap_state_ = GapState::kRequesting;
      send_rerequest(now);
      return;
    }
    if (!skip_gap(highest_end_)) return;
    gap_start_ = kNoTime;
  }
  gap_start_ = kNoTime;
  if (gap_state_ != GapState::kNone) gap_state_ = GapState::kInSequence;
  // Reached only with no gap open, so the end is logged once everything before it was delivered or
  // declared lost.
  if (eos_seen_ && !eos_logged_) {
    eos_logged_ = true;
    QUOVIX_LOG_INFO("{}: MoldUDP64 End of Session", settings_.venue_name);
  }
}

// True means a gap was open on entry, even if this call has just closed it.
bool MoldFeed::poll(int64_t now) noexcept {
  if (next_ == 0 || next_ >= highest_end_) return false;
  last_activity_ = now;
  check_gap(now);
  return true;
}

// Safe to enter from a sink callback because the raised epoch makes the walks underneath stop.
// Held packets are dropped, while the session and the statistics stay.
void MoldFeed::reset_to(uint64_t next, int64_t at) noexcept {
  ++epoch_;
  next_ = next;
  for (uint32_t i = 0; i < top_; ++i) slots_[i].in_use = 0;
  used_ = 0;
  top_ = 0;
  attempts_ = 0;
  gap_start_ = kNoTime;
  last_requested_ = 0;
  highest_unheld_end_ = 0;
  if (gap_state_ == GapState::kRequesting) gap_state_ = GapState::kInSequence;
  // A position above the highest end raises that end, so no gap appears. One below it leaves a gap
  // whose age starts at the given time instead of the old arrival times.
  if (next != 0 && next > highest_end_) {
    highest_end_ = next;
    highest_end_time_ = at;
  } else if (next != 0 && next < highest_end_) {
    gap_start_ = at;
  }
}

// The delay is how far this copy trailed the first one, booked on the later line. If another
// sequence has taken the entry, the duplicate is counted but gives no race sample.
void MoldFeed::note_duplicate(uint64_t first, std::size_t row, int64_t now) noexcept {
  ++counters_.duplicates;
  LineStats& line = lines_[row];
  ++line.duplicates;
  const ArbEntry& e = arbitration_[first & (kArbitrationEntries - 1)];
  if (e.sequence != first) return;
  const int64_t delay = now - e.arrival;
  ++line.race_samples;
  line.last_race_ns = delay;
  line.largest_race_ns = std::max(line.largest_race_ns, delay);
  line.race_sum_ns += delay;
}

bool MoldFeed::hold(const MoldPacket& p, const DatagramMeta& meta, int64_t now) noexcept {
  if (used_ == capacity_ || p.block_bytes > kSlotPayloadBytes) return false;
  // Taking the lowest free slot keeps top_, the bound of every scan, small. Since not all slots
  // are in use, the index stays below the capacity.
  uint32_t i = 0;
  while (i < top_ && slots_[i].in_use != 0) ++i;
  if (i == top_) ++top_;
  ReorderSlot& s = slots_[i];
  s.first = p.first;
  s.end = p.first + p.messages();
  s.arrival = now;
  s.bytes = static_cast<uint32_t>(p.block_bytes);
  s.count = p.count;
  s.in_use = 1;
  // Copied because the receive buffer is reused once the consumer returns.
  std::memcpy(payload_.get() + std::size_t{i} * kSlotPayloadBytes, p.blocks, p.block_bytes);
  metas_[i] = meta;
  ++used_;
  ++counters_.held;
  counters_.most_slots_in_use = std::max<uint64_t>(counters_.most_slots_in_use, used_);
  return true;
}

// Looks for one slot covering the whole range. A range covered by two slots together is held
// again, and deliver later skips the messages already passed on.
bool MoldFeed::inside_held(uint64_t first, uint64_t end) const noexcept {
  for (uint32_t i = 0; i < top_; ++i) {
    const ReorderSlot& s = slots_[i];
    if (s.in_use != 0 && s.first <= first && s.end >= end) return true;
  }
  return false;
}

void MoldFeed::free_slot(uint32_t i) noexcept {
  if (slots_[i].in_use == 0) return;
  slots_[i].in_use = 0;
  --used_;
  while (top_ != 0 && slots_[top_ - 1].in_use == 0) --top_;
}

uint64_t MoldFeed::lowest_held_first() const noexcept {
  uint64_t lowest = kMoldNoSequence;
  for (uint32_t i = 0; i < top_; ++i) {
    if (slots_[i].in_use != 0) lowest = std::min(lowest, slots_[i].first);
  }
  return lowest;
}

int64_t MoldFeed::earliest_held_arrival() const noexcept {
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (uint32_t i = 0; i < top_; ++i) {
    if (slots_[i].in_use != 0) earliest = std::min(earliest, slots_[i].arrival);
  }
  return earliest;
}

// A gap's age counts from when its far side was first seen: the highest end's time or
// the oldest held packet, whichever is earlier.
int64_t MoldFeed::gap_clock() const noexcept {
  return std::min(highest_end_time_, earliest_held_arrival());
}

// Values below 16 have their own bin; above that, each power of two is split into 16 equal bins.
// For 100, m is 6, so the bin is 16 * 3 + (25 & 15) = 57. Values from 2^43 up share the last bin.
std::size_t RxLatencyHistogram::bin_of(uint64_t d) noexcept {
  if (d < 16) return static_cast<std::size_t>(d);
  const int m = 63 - std::countl_zero(d);
  if (m > 42) return kBins - 1;
  return static_cast<std::size_t>(16 * (m - 3)) + static_cast<std::size_t>((d >> (m - 4)) & 15);
}

// Inverse of bin_of, the smallest value in a bin: 57 gives (16 + 9) << 2 = 100, and bin 58 starts
// at 104.
uint64_t RxLatencyHistogram::lower_bound(std::size_t b) noexcept {
  if (b < 16) return b;
  return (16 + (b % 16)) << (b / 16 - 1);
}

void RxLatencyHistogram::record(uint64_t d) noexcept {
  ++bins_[bin_of(d)];
  ++count_;
  sum_ += d;
  largest_ = std::max(largest_, d);
  smallest_ = std::min(smallest_, d);
}

uint64_t RxLatencyHistogram::percentile(double q) const noexcept {
  if (count_ == 0) return 0;
  // With 10 samples and q 0.5, t is 5, so the bin holding the sixth smallest sample is chosen. At
  // q 1 no sum exceeds t and the largest value is returned.
  const auto t = static_cast<uint64_t>(std::floor(q * static_cast<double>(count_)));
  uint64_t sum = 0;
  for (std::size_t b = 0; b < kBins; ++b) {
    sum += bins_[b];
    if (sum > t) {
      if (b == kBins - 1) return largest_;
      // Reports the bin's upper edge, capped by the largest sample so that the result cannot
      // exceed anything recorded.
      return std::min(largest_, lower_bound(b + 1) - 1);
    }
  }
  return largest_;
}

TriggerSequences::TriggerSequences() : entries_(std::make_unique<Entry[]>(kEntries)) {}

// Each counter value maps to one slot. The first sequence stored for a value stays, while a
// different value in the same slot replaces it. 0 is refused because find uses it for "unknown".
void TriggerSequences::store(uint64_t tsc, uint64_t sequence) noexcept {
  if (tsc == 0) return;
  Entry& e = entries_[slot_of(tsc)];
  if (e.tsc == tsc) return;
  e = {tsc, sequence};
}

uint64_t TriggerSequences::find(uint64_t tsc) const noexcept {
  if (tsc == 0) return 0;
  const Entry& e = entries_[slot_of(tsc)];
  // The full value is compared, so an entry replaced by another counter value yields 0 instead of
  // a wrong sequence.
  return e.tsc == tsc ? e.sequence : 0;
}

}  // namespace quovix::venues::nasdaq
