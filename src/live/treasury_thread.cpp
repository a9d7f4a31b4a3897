// The treasury thread, the venue transfer port and its journal records.

#include "quovix/live/treasury_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {

namespace {

constexpr std::string_view kNoConnector =
    "an account of the transfer has no connector in this process";

template <std::size_t N>
void put_text(char (&field)[N], uint8_t& len, std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), N);
  std::memcpy(field, text.data(), n);
  len = static_cast<uint8_t>(n);
}

// Relaxed one-word stores and loads of the block, between sequence changes.
template <class T>
void store_word(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
T load_word(const T& field) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

}  // namespace

void fill_treasury_record(uint8_t* out, VenueId primary, const TreasuryJournalEntry& entry,
                          int64_t time_ns) noexcept {
  TreasuryJournalRecord r{};
  r.length = kTreasuryRecordBytes;
  r.type = 13;
  r.version = 1;
  r.venue = primary.get();
  r.instrument = 4294967295u;
  r.time_ns = time_ns;
  r.command = kTreasuryRecordCommand;
  r.kind = static_cast<uint8_t>(entry.kind);
  r.state = entry.result != nullptr ? static_cast<uint8_t>(entry.result->state) : 4;
  r.from = entry.request != nullptr ? entry.request->from.get() : 255;
  r.to = entry.request != nullptr ? entry.request->to.get() : 255;
  if (entry.request != nullptr) {
    r.amount = entry.request->amount;
    put_text(r.asset, r.asset_len, entry.request->asset);
    put_text(r.id, r.id_len, entry.request->id);
  }
  if (entry.result != nullptr) put_text(r.venue_id, r.venue_id_len, entry.result->venue_id);
  std::memcpy(out, &r, sizeof r);
}

bool LiveTreasuryPort::find_connector(const TransferRequest& request, TransferRequest& copy,
                                      std::string& error) const {
  venues::Venue* from = venue_of ? venue_of(request.from) : nullptr;
  venues::Venue* to = venue_of ? venue_of(request.to) : nullptr;
  venues::Venue* main = venue_of ? venue_of(primary) : nullptr;
  if (from == nullptr || to == nullptr || main == nullptr) {
    error = kNoConnector;
    return false;
  }
  copy.id = request.id;
  copy.from = request.from;
  copy.to = request.to;
  copy.asset = request.asset;
  copy.amount = request.amount;
  copy.requested_ms = request.requested_ms;
  copy.from_account = from->transfer_account();
  copy.to_account = to->transfer_account();
  return true;
}

TransferResult LiveTreasuryPort::submit(const TransferRequest& request) {
  TransferRequest copy;
  std::string error;
  if (!find_connector(request, copy, error)) return {TransferState::failed, "", error};
  return venue_of(primary)->submit_transfer(copy);
}

TransferResult LiveTreasuryPort::query(const TransferRequest& request) {
  TransferRequest copy;
  std::string error;
  if (!find_connector(request, copy, error)) return {TransferState::unknown, "", error};
  return venue_of(primary)->query_transfer(copy);
}

void LiveTreasuryPort::request_balances(VenueId account) {
  if (balance_refresh) balance_refresh(account);
}

void LiveTreasuryPort::journal(const TreasuryJournalEntry& entry) {
  if (ring == nullptr) return;
  uint8_t* slot = ring->reserve(kTreasuryRecordBytes);
  if (slot == nullptr) {
    ++dropped;
    QUOVIX_LOG_ERROR("treasury: the treasury ring is full; a transfer record ({}) is not journaled",
                     to_string(entry.kind));
    return;
  }
  fill_treasury_record(slot, primary, entry, wall_clock_ns());
  ring->commit();
  if (notify) notify();
}

void collect_treasury_balances(const EngineStatus& status, std::vector<TreasuryBalance>& out) {
  const uint32_t n = std::min<uint32_t>(status.balance_count, kStatusBalances);
  for (uint32_t i = 0; i < n; ++i) {
    const StatusBalance& row = status.balances[i];
    if (row.margin_account != 0) continue;
    TreasuryBalance b;
    b.balance_venue = VenueId(row.venue);
    b.asset_len = static_cast<uint8_t>(::strnlen(row.name, sizeof row.name));
    std::memcpy(b.asset, row.name, b.asset_len);
    b.free = row.amounts[0];
    b.balance_valid = row.balance_known != 0;
    b.updated_ns = row.report_ns;
    b.transferable = row.available;
    out.push_back(b);
  }
}

void collect_treasury_balances(const IEngineRunner& runner, std::vector<TreasuryBalance>& out) {
  // The runner's copy is built in place (about 93 KiB of the thread's stack).
  const EngineStatus status = runner.read_status();
  collect_treasury_balances(status, out);
}

TreasuryThread::TreasuryThread(std::vector<Pool> pools, BalanceSource balances, Clock clock)
    : pools_(std::move(pools)), source_(std::move(balances)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return wall_clock_ns(); };
  publish();
}

TreasuryThread::~TreasuryThread() {
  request_stop();
  join();
}

void TreasuryThread::start() {
  if (pools_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] {
    block_stop_signals_in_this_thread();
    loop();
  });
}

void TreasuryThread::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    stop_seen_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

void TreasuryThread::join() {
  if (thread_.joinable()) thread_.join();
}

void TreasuryThread::publish() noexcept {
  TreasuryStats sum;
  sum.pools = static_cast<uint32_t>(pools_.size());
  for (const Pool& p : pools_) {
    const Treasury& t = *p.treasury;
    sum.in_flight += t.in_flight;
    sum.planned += t.planned;
    sum.dry_run_plans += t.dry_run_plans;
    sum.sent += t.sent_count;
    sum.done += t.done;
    sum.failed += t.failed;
    sum.timed_out += t.timed_out;
    sum.limited += t.limited;
    sum.errors += t.errors;
  }
  const uint32_t s = stats_.seq;
  store_word(stats_.seq, s + 1);
  std::atomic_thread_fence(std::memory_order_release);
  store_word(stats_.pools, sum.pools);
  store_word(stats_.in_flight, sum.in_flight);
  store_word(stats_.planned, sum.planned);
  store_word(stats_.dry_run_plans, sum.dry_run_plans);
  store_word(stats_.sent, sum.sent);
  store_word(stats_.done, sum.done);
  store_word(stats_.failed, sum.failed);
  store_word(stats_.timed_out, sum.timed_out);
  store_word(stats_.limited, sum.limited);
  store_word(stats_.errors, sum.errors);
  std::atomic_ref<uint32_t>(stats_.seq).store(s + 2, std::memory_order_release);
}

TreasuryStats TreasuryThread::read_stats() const noexcept {
  TreasuryStats out;
  for (;;) {
    const uint32_t s1 = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stats_.seq))
                            .load(std::memory_order_acquire);
    if ((s1 & 1u) == 0) {
      out.pools = load_word(stats_.pools);
      out.in_flight = load_word(stats_.in_flight);
      out.planned = load_word(stats_.planned);
      out.dry_run_plans = load_word(stats_.dry_run_plans);
      out.sent = load_word(stats_.sent);
      out.done = load_word(stats_.done);
      out.failed = load_word(stats_.failed);
      out.timed_out = load_word(stats_.timed_out);
      out.limited = load_word(stats_.limited);
      out.errors = load_word(stats_.errors);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (load_word(stats_.seq) == s1) {
        out.seq = s1;
        return out;
      }
    }
    __builtin_ia32_pause();
  }
}

void TreasuryThread::run_pass() {
  balances_.clear();
  if (source_) source_(balances_);
  const int64_t now = clock_();
  for (Pool& p : pools_) {
    if (stop_seen_.load(std::memory_order_relaxed)) break;
    p.treasury->poll(now, balances_, *p.port);
  }
  publish();
}

void TreasuryThread::loop() {
  ::pthread_setname_np(::pthread_self(), "qv-treasury");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    run_pass();
    lock.lock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    wake_.wait_until(lock, until, [this] { return stop_; });
  }
}

}  // namespace quovix::live
