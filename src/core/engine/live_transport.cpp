#include "quovix/core/live_transport.hpp"

#include "quovix/core/engine_journal.hpp"
#include "quovix/core/engine_status.hpp"

namespace quovix {

void AccountRateBlock::publish(const AccountRateView& view) noexcept {
  const uint32_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  copy_words_in(words, &view, sizeof words / 8);
  sequence.store(s + 2, std::memory_order_release);
}

bool AccountRateBlock::try_read(AccountRateView& out) const noexcept {
  const uint32_t s1 = sequence.load(std::memory_order_acquire);
  if ((s1 & 1u) != 0) return false;
  copy_words_out(&out, words, sizeof words / 8);
  std::atomic_thread_fence(std::memory_order_acquire);
  return sequence.load(std::memory_order_relaxed) == s1;
}

uint32_t LiveTransport::send_to_rings(uint32_t count) noexcept {
  uint32_t sent = 0;
  uint32_t touched = 0;
  for (; sent < count; ++sent) {
    const uint8_t* cmd = batch_.entry(sent);
    const uint8_t venue = cmd[6];
    if (venue >= kTransportVenues) break;
    RingWriter* w = order_ring_[venue] != nullptr ? order_ring_[venue] : shared_ring_[venue];
    if (w == nullptr) break;
    const uint32_t length = load_u32_at(cmd, 0);
    uint8_t* p = w->reserve(length);
    if (p == nullptr) break;
    std::memcpy(p, cmd, length);
    w->commit();
    touched |= 1u << venue;
  }
  // Once per venue written to, in ascending order, also when the batch stopped early.
  if (wake_ != nullptr) {
    for (uint32_t v = 0; v < kTransportVenues; ++v) {
      if ((touched >> v & 1u) != 0) wake_(wake_context_, v);
    }
  }
  return sent;
}

void LiveTransport::journal(uint32_t count, uint32_t sent) noexcept {
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* cmd = batch_.entry(k);
    const uint64_t seq = (*journal_seq_)++;
    const uint32_t length = load_u32_at(cmd, 0);
    uint8_t* p = journal_->reserve(length);
    if (p == nullptr) {
      if (journal_drops_ != nullptr) counter_add(*journal_drops_);
      if (journal_drops_status_ != nullptr) counter_add(*journal_drops_status_);
      *journal_ok_ = 0;
      continue;
    }
    std::memcpy(p, cmd, length);
    std::memset(p + kEventJournalDeltaAt, 0, 4);
    std::memcpy(p + kEventJournalSeqAt, &seq, sizeof seq);
    const uint8_t mark = k < sent ? kJournalFlagCommand : kJournalFlagCommand | kJournalFlagNotSent;
    p[7] = static_cast<uint8_t>((p[7] & ~kJournalMarks) | mark);
    journal_->commit();
  }
}

FlushResult LiveTransport::flush_batch() noexcept {
  FlushResult r;
  const uint32_t count = batch_.count();
  r.count = count;
  r.t0 = stamp();
  uint32_t sent;
  if (hook_ != nullptr) {
    sent = hook_(hook_context_, batch_.commands(), count);
    if (sent > count) sent = count;
  } else {
    sent = send_to_rings(count);
  }
  counter_add(sent_total_, sent);
  counter_add(not_sent_total_, count - sent);
  r.sent = sent;
  r.t1 = stamp();
  if (journal_ != nullptr && journal_seq_ != nullptr && journal_ok_ != nullptr) {
    journal(count, sent);
  }
  batch_.clear();
  return r;
}

}  // namespace quovix
