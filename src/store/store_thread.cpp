/*
 * Moves records from a message ring into a storage backend on a thread of its own. The thread
 * polls drain, which turns each record into a backend call and groups the calls into transactions.
 * Calling stop ends the polling, joins the thread and drains once more on the caller's thread, so
 * that records left in the ring are still written.
 */
#include "quovix/store/store_thread.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "quovix/core/thread_signals.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/store/store_records.hpp"

namespace quovix::store {
namespace {

// Copies the record's fixed size onto the stack and hands it over.
template <class Record, class Write>
void deliver(const uint8_t* p, Write write) noexcept {
  // Copying avoids reading a struct through a byte pointer that may not be aligned for it. The
  // caller must already have checked that the record has at least this many bytes.
  Record r;
  std::memcpy(&r, p, sizeof r);
  write(r);
}

}  // namespace

// A batch of 0 falls back to the default, since drain divides by it.
StoreThread::StoreThread(MsgRing& ring, std::unique_ptr<Backend> backend, uint64_t batch)
    : ring_(&ring), backend_(std::move(backend)), batch_(batch == 0 ? kBatchRecords : batch) {}

StoreThread::~StoreThread() {
  stop();
  if (thread_.joinable()) std::terminate();
}

void StoreThread::start() {
  if (thread_.joinable()) return;
  stop_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this] {
    block_stop_signals_here();
    run();
  });
}

void StoreThread::run() noexcept {
  pthread_setname_np(pthread_self(), "qv-store");
  Logger::instance().thread_ring();
  while (!stop_.load(std::memory_order_acquire)) {
    // The pause applies only when the ring was empty; under load the loop goes straight on.
    if (drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Catches records queued between the last empty poll and the stop flag.
  drain();
}

// Runs until the ring is empty and returns the number of records taken. With a batch of 3 and 7
// records waiting, it commits after 3, after 6, and once more for the last one.
uint64_t StoreThread::drain() noexcept {
  Backend& b = *backend_;
  uint64_t handled = 0;
  bool batch_open = false;
  for (;;) {
    const uint8_t* p = ring_->front();  // padding is skipped there
    if (p == nullptr) {
      if (batch_open) {
        b.commit();
        batches_.fetch_add(1, std::memory_order_relaxed);
      }
      return handled;
    }
    // Opened only once a record is there, so idle polls start no transaction.
    if (!batch_open) b.begin();
    uint32_t length;
    std::memcpy(&length, p, sizeof length);
    const uint8_t kind = p[4];
    // A record shorter than its kind's size is not one; it is skipped by its length.
    if (kind <= static_cast<uint8_t>(RecordKind::ListedOrder) && length >= kRecordBytes[kind]) {
      switch (static_cast<RecordKind>(kind)) {
        case RecordKind::Fill:
          deliver<FillRecord>(p, [&b](const FillRecord& r) { b.insert_fill(r); });
          break;
        case RecordKind::Order:
          deliver<OrderRecord>(p, [&b](const OrderRecord& r) { b.upsert_order(r); });
          break;
        case RecordKind::Position:
          deliver<PositionRecord>(p, [&b](const PositionRecord& r) { b.insert_position(r); });
          break;
        case RecordKind::KillEvent:
          deliver<KillEventRecord>(p, [&b](const KillEventRecord& r) { b.insert_kill_event(r); });
          break;
        case RecordKind::Funding:
          deliver<FundingRecord>(p, [&b](const FundingRecord& r) { b.insert_funding(r); });
          break;
        case RecordKind::VenueReplayed:
          deliver<VenueReplayedRecord>(
              p, [&b](const VenueReplayedRecord& r) { b.mark_venue_replayed(r); });
          break;
        case RecordKind::ParamUpdate:
          deliver<ParamUpdateRecord>(
              p, [&b](const ParamUpdateRecord& r) { b.insert_param_update(r); });
          break;
        case RecordKind::Reject:
          deliver<RejectRecord>(p, [&b](const RejectRecord& r) { b.insert_reject(r); });
          break;
        case RecordKind::ListedOrder:
          deliver<ListedOrderRecord>(
              p, [&b](const ListedOrderRecord& r) { b.note_listed_order(r); });
          break;
        case RecordKind::Padding:
          break;
      }
    } else {
      unknown_.fetch_add(1, std::memory_order_relaxed);
    }
    // The slot is released after the write, because p points into the ring and the space may be
    // reused after the pop.
    ring_->pop();
    // Padding kinds and unknown records count here too, so this total can exceed the rows written.
    records_.fetch_add(1, std::memory_order_relaxed);
    ++handled;
    if (handled % batch_ == 0) {
      b.commit();
      batches_.fetch_add(1, std::memory_order_relaxed);
      batch_open = false;
    } else {
      batch_open = true;
    }
  }
}

// Once it has finished, further calls return at once, which lets the destructor call it again.
void StoreThread::stop() noexcept {
  if (stopped_) return;
  if (thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    try {
      thread_.join();
    } catch (...) {
      // A thread that cannot be joined ends the process in the destructor.
    }
  }
  drain();
  stopped_ = true;
}

// The counters are read one by one, so they may not match each other while the thread runs; after
// stop they are final.
StoreStats StoreThread::stats() const noexcept {
  return {records_.load(std::memory_order_relaxed), batches_.load(std::memory_order_relaxed),
          unknown_.load(std::memory_order_relaxed)};
}

}  // namespace quovix::store
