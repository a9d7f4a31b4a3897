#include "quovix/live/fill_auditor.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/core/thread_signals.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {

namespace {

constexpr std::chrono::milliseconds kAnswerSlice{200};

int64_t now_ms() noexcept { return wall_clock_ns() / 1'000'000; }

void check_entries(const std::vector<FillAuditEntry>& entries) {
  for (const FillAuditEntry& e : entries) {
    if (!e.post) {
      throw std::invalid_argument("fill audit of venue '" + e.name +
                                  "': no way to reach the venue's thread");
    }
    if (e.interval_ms < 1) {
      throw std::invalid_argument("fill audit of venue '" + e.name +
                                  "': interval_ms must be at least 1, not " +
                                  std::to_string(e.interval_ms));
    }
  }
}

void warn_not_done(std::string_view name, std::string_view reason) {
  QUOVIX_LOG_WARN("{}: fill audit not done, read again with the next: {}", name, reason);
}

}  // namespace

FillAuditor::FillAuditor(std::vector<FillAuditEntry> entries, store::Reader& reader,
                         std::string engine, int64_t start_ms, int64_t answer_deadline_ms)
    : FillAuditor(
          std::move(entries),
          [&reader, engine = std::move(engine)](const FillAuditEntry& entry, int64_t from_ms,
                                                int64_t to_ms) {
            store::AuditQuery q;
            q.engine = engine;
            q.venue = entry.name;
            q.from_ms = from_ms;
            q.to_ms = to_ms;
            return reader.audit_fills(q);
          },
          start_ms, answer_deadline_ms) {}

FillAuditor::FillAuditor(std::vector<FillAuditEntry> entries, ReadBooked read_booked,
                         int64_t start_ms, int64_t answer_deadline_ms)
    : entries_(std::move(entries)),
      read_booked_(std::move(read_booked)),
      answer_deadline_ms_(answer_deadline_ms),
      window_start_(entries_.size(), start_ms),
      reported_(entries_.size()),
      stats_(new FillAuditStats[entries_.size()]) {
  check_entries(entries_);
  if (!read_booked_) throw std::invalid_argument("fill audit: no reader of the booked fills");
}

FillAuditor::~FillAuditor() { stop(); }

void FillAuditor::start() {
  if (thread_.joinable() || entries_.empty()) return;
  thread_ = std::thread([this] {
    block_stop_signals_here();
    run();
  });
}

void FillAuditor::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  stopping_.store(true);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FillAuditor::run() {
  pthread_setname_np(pthread_self(), "qv-audit");
  Logger::instance().thread_ring();
  std::vector<int64_t> next_due(entries_.size());
  const int64_t started = now_ms();
  for (std::size_t i = 0; i < entries_.size(); ++i) next_due[i] = started + entries_[i].interval_ms;

  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    const int64_t wait = *std::min_element(next_due.begin(), next_due.end()) - now_ms();
    if (wait > 0) {
      // Wall time decides what is due; the sleep itself runs on the steady clock.
      wake_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait),
                       [this] { return stop_requested_; });
      continue;
    }
    lock.unlock();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (stopping_.load()) break;
      const int64_t now = now_ms();
      if (next_due[i] > now) continue;
      try {
        audit_venue(i, now);
      } catch (const std::exception& ex) {
        // Out of memory, or a post that could not queue the work: this venue's window
        // stays and the thread goes on.
        stats_[i].failed.fetch_add(1);
        warn_not_done(entries_[i].name, ex.what());
      }
      // A late audit is not repeated to catch up.
      next_due[i] = std::max(next_due[i] + entries_[i].interval_ms, now_ms());
    }
    lock.lock();
  }
}

bool FillAuditor::audit_venue(std::size_t i, int64_t now) {
  const int64_t end = now - entries_[i].lag_ms;
  if (end < window_start_[i]) return false;
  settle(i, audit(i, end));
  return true;
}

FillAuditOutcome FillAuditor::audit(std::size_t i, int64_t end_ms) {
  // Shared by the auditor and the venue's side: a late answer writes into memory that
  // its writer still owns.
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool refused = false;
    bool complete = false;
    std::vector<AuditFill> fills;
  };
  const FillAuditEntry& e = entries_[i];
  const int64_t from = window_start_[i] - kMarginMs;
  const int64_t to = end_ms + kMarginMs;
  auto answer = std::make_shared<Answer>();
  venues::Venue* venue = &e.venue;

  e.post([answer, venue, from, to] {
    const bool taken =
        venue->request_fill_audit(from, to, [answer](bool ok, std::vector<AuditFill> fills) {
          std::lock_guard<std::mutex> lock(answer->mutex);
          answer->complete = ok;
          answer->fills = std::move(fills);
          answer->done = true;
          answer->cv.notify_all();
        });
    if (!taken) {
      std::lock_guard<std::mutex> lock(answer->mutex);
      answer->done = true;
      answer->refused = true;
      answer->cv.notify_all();
    }
  });

  std::unique_lock<std::mutex> lock(answer->mutex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_deadline_ms_);
  while (!answer->done && !stopping_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    answer->cv.wait_until(lock, std::min(now + kAnswerSlice, deadline));
  }
  if (!answer->done) {
    return std::string(stopping_.load() ? "the session is stopping"
                                        : "the venue did not answer in time");
  }
  if (answer->refused) return std::string("the venue cannot be asked now (not connected, or reading)");
  if (!answer->complete) return std::string("the venue's trade history could not be read in full");
  std::vector<AuditFill> venue_rows = std::move(answer->fills);
  lock.unlock();

  store::AuditFillsResult booked = read_booked_(e, from, to);
  if (!booked.ok()) return "the store: " + booked.error();
  FillAuditReport r = compare_executions(venue_rows, booked.value(), window_start_[i], end_ms);
  window_start_[i] = end_ms + 1;
  return r;
}

void FillAuditor::settle(std::size_t i, const FillAuditOutcome& outcome) {
  if (const auto* reason = std::get_if<std::string>(&outcome)) {
    stats_[i].failed.fetch_add(1);
    warn_not_done(entries_[i].name, *reason);
    return;
  }
  report(i, std::get<FillAuditReport>(outcome));
}

bool FillAuditor::find_audit_entry(Findings& reported, char kind, const AuditFill& row) {
  std::string key(1, kind);
  key += normalize_symbol(row.symbol);
  key += ' ';
  key += row.exec_id;
  key += row.sell ? 'S' : 'B';
  return reported.emplace(std::move(key), row.exch_ms).second;
}

void FillAuditor::log_audit_execution(std::string_view name, std::string_view kind_text,
                                      const AuditFill& row) {
  if (!log_enabled(LogLevel::WARN)) return;
  const std::string_view order =
      row.venue_order_id.empty() ? std::string_view("-") : std::string_view(row.venue_order_id);
  QUOVIX_LOG_WARN("{}: fill audit: {} execution {} {} {} {} @ {} fee {} {} order {} at {} ms",
                  name, kind_text, row.symbol, row.exec_id, row.sell ? "Sell" : "Buy",
                  Qty{row.qty}, Price{row.price}, LogAmount{row.fee}, row.fee_asset, order,
                  row.exch_ms);
}

void FillAuditor::report(std::size_t i, const FillAuditReport& r) {
  const FillAuditEntry& e = entries_[i];
  FillAuditStats& st = stats_[i];
  Findings& seen = reported_[i];
  st.audits.fetch_add(1);

  const int64_t forget_before = r.from_ms - kMarginMs;
  std::erase_if(seen, [forget_before](const auto& kv) { return kv.second < forget_before; });

  // New findings of one kind; only the first few are written out.
  const auto rows_of = [&](const std::vector<AuditFill>& rows, char kind,
                           std::string_view kind_text) {
    uint64_t fresh = 0;
    for (const AuditFill& row : rows) {
      if (!find_audit_entry(seen, kind, row)) continue;
      if (fresh < kLoggedPerKind) log_audit_execution(e.name, kind_text, row);
      ++fresh;
    }
    return fresh;
  };
  const uint64_t missing = rows_of(r.missing, 'm', "missing (not booked)");
  const uint64_t phantom = rows_of(r.phantom, 'p', "phantom (booked, not at the venue)");
  uint64_t differing = 0;
  for (const AuditDifference& d : r.differing) {
    if (!find_audit_entry(seen, 'x', d.venue)) continue;
    if (differing < kLoggedPerKind) {
      QUOVIX_LOG_WARN("{}: fill audit: execution {} {} differs in {}", e.name, d.venue.symbol,
                      d.venue.exec_id, audit_flag_words(d.fields));
      log_audit_execution(e.name, "  venue", d.venue);
      log_audit_execution(e.name, "  booked", d.booked);
    }
    ++differing;
  }
  const uint64_t twice = rows_of(r.twice, 'd', "booked more than once");

  st.missing.fetch_add(missing);
  st.phantom.fetch_add(phantom);
  st.differing.fetch_add(differing);
  st.twice.fetch_add(twice);

  if (missing + phantom + differing + twice == 0) {
    QUOVIX_LOG_INFO("{}: fill audit {} to {} ms: {} execution(s) agree", e.name, r.from_ms,
                    r.to_ms, r.agree);
    return;
  }
  QUOVIX_LOG_ERROR(
      "{}: fill audit {} to {} ms: {} missing, {} phantom, {} differing, {} booked twice "
      "(venue {}, engine {}, {} agree)",
      e.name, r.from_ms, r.to_ms, missing, phantom, differing, twice, r.venue_count,
      r.engine_count, r.agree);
  if (!e.book) return;

  // Every missing row is offered, so each gets its "b" key even when an earlier one wins.
  int64_t since = 0;
  for (const AuditFill& row : r.missing) {
    if (find_audit_entry(seen, 'b', row) && (since == 0 || row.exch_ms < since)) {
      since = row.exch_ms;
    }
  }
  if (since == 0) return;
  // The next window starts at that execution, so it shows whether the booking happened.
  window_start_[i] = std::min(window_start_[i], since);
  venues::Venue* venue = &e.venue;
  e.post([venue, since] { venue->replay_fills(since); });
  st.bookings.fetch_add(1);
  QUOVIX_LOG_WARN("{}: fill audit: booking the missing execution(s) from the venue's history "
                  "since {} ms",
                  e.name, since);
}

}  // namespace quovix::live
