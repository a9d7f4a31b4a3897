#pragma once
// The store writer "qv-store": drains the session's store ring and hands each record to
// the backend, one transaction per 512 records or fewer when the ring runs empty. The
// engine is the ring's only producer; the writer thread, and after stop() the calling
// thread, its only consumer. The drain copies records onto the stack and allocates
// nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "quovix/core/msg_ring.hpp"
#include "quovix/store/backend.hpp"

namespace quovix::store {

struct StoreStats {
  uint64_t records = 0;  // consumed, padding excluded
  uint64_t batches = 0;  // commits issued
  uint64_t unknown = 0;  // of a kind outside 1..9, or shorter than their kind's size
};

class StoreThread {
 public:
  static constexpr uint64_t kBatchRecords = 512;

  StoreThread(MsgRing& ring, std::unique_ptr<Backend> backend, uint64_t batch = kBatchRecords);
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;
  // Stops and drains; then destroys the backend.
  ~StoreThread();

  // Clears the stop flag and starts the thread unless it runs already.
  void start();
  // The thread body: drain, sleep 2 ms when there was nothing, until stop.
  void run() noexcept;
  // Handles every record now in the ring; returns how many (padding excluded).
  uint64_t drain() noexcept;
  // Stops and joins the thread, then drains what is left on the calling thread. Once.
  void stop() noexcept;

  StoreStats stats() const noexcept;
  bool running() const noexcept { return thread_.joinable(); }
  Backend& backend() noexcept { return *backend_; }

 private:
  MsgRing* ring_;
  std::unique_ptr<Backend> backend_;
  uint64_t batch_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> records_{0};
  std::atomic<uint64_t> batches_{0};
  std::atomic<uint64_t> unknown_{0};
  bool stopped_ = false;
};

}  // namespace quovix::store
