#pragma once
// The "qv-audit" thread: every interval it asks each audited venue for its own executions
// of a window that ends lag ago, reads the fills the store booked for that venue and
// window, compares the two and logs and counts every new finding. In book mode it also
// asks the venue to replay its executions from the earliest missing one.
//
// The venue is asked on its own network thread (through the entry's post), the store is
// read on the auditor thread, results go to the log and to counters only. The auditor's
// mutex is held only while the thread sleeps, so stop never waits for a venue.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "quovix/core/audit_fill.hpp"
#include "quovix/live/fill_audit.hpp"
#include "quovix/store/reader.hpp"

namespace quovix::venues {
class Venue;
}

namespace quovix::live {

// One audited venue.
struct FillAuditEntry {
  std::string name;  // the venue's configured name; first argument of every log line
  venues::Venue& venue;
  // Runs the work on the venue's network thread (the slot reactor's post).
  std::function<void(std::function<void()>)> post;
  int64_t interval_ms = 0;
  int64_t lag_ms = 0;
  bool book = false;  // fill_audit_mode = "book"
};

// Added to only by the auditor thread, read one by one without a lock by the status
// publisher (which leaves bookings out).
struct FillAuditStats {
  std::atomic<uint64_t> audits{0};  // windows compared
  std::atomic<uint64_t> failed{0};  // audits not done
  std::atomic<uint64_t> missing{0};
  std::atomic<uint64_t> phantom{0};
  std::atomic<uint64_t> differing{0};
  std::atomic<uint64_t> twice{0};
  std::atomic<uint64_t> bookings{0};  // replays asked in book mode
};

// The booked fills of one venue and span, or the store's error text.
using ReadBooked = std::function<store::AuditFillsResult(const FillAuditEntry& entry,
                                                         int64_t from_ms, int64_t to_ms)>;

// One audit: a report, or why it was not done.
using FillAuditOutcome = std::variant<FillAuditReport, std::string>;

class FillAuditor {
 public:
  static constexpr int64_t kAnswerDeadlineMs = 600'000;
  // Rows read on each side beyond the window, so edge executions find their partners.
  static constexpr int64_t kMarginMs = 60'000;
  // Execution lines per kind and window (pairs for differing).
  static constexpr uint64_t kLoggedPerKind = 20;

  // read_booked asks reader.audit_fills for engine's sessions, the entry's venue name and
  // the span; the reader must outlive the auditor. Every window starts at start_ms.
  // Throws std::invalid_argument for an entry without post or with an interval below 1.
  FillAuditor(std::vector<FillAuditEntry> entries, store::Reader& reader, std::string engine,
              int64_t start_ms, int64_t answer_deadline_ms = kAnswerDeadlineMs);
  FillAuditor(std::vector<FillAuditEntry> entries, ReadBooked read_booked, int64_t start_ms,
              int64_t answer_deadline_ms = kAnswerDeadlineMs);
  ~FillAuditor();
  FillAuditor(const FillAuditor&) = delete;
  FillAuditor& operator=(const FillAuditor&) = delete;

  // Starts "qv-audit" unless it runs already or there is no entry.
  void start();
  // Ends the thread from any state: a sleep at once, a wait for a venue within 200 ms.
  void stop();
  bool running() const noexcept { return thread_.joinable(); }

  std::size_t entry_count() const noexcept { return entries_.size(); }
  const FillAuditEntry& entry(std::size_t i) const noexcept { return entries_[i]; }
  const FillAuditStats& stats(std::size_t i) const noexcept { return stats_[i]; }

  // The rest belongs to the auditor thread; a caller that has not started the thread
  // (a test) may drive the steps itself.

  // The thread body.
  void run();
  // One due venue at now_ms: nothing when the window (window start to now - lag) is
  // still empty, else an audit and its outcome. True when an audit ran.
  bool audit_venue(std::size_t i, int64_t now_ms);
  // One audit of venue i from its window start to end_ms.
  FillAuditOutcome audit(std::size_t i, int64_t end_ms);
  // A failure counts and warns; a report goes to report().
  void settle(std::size_t i, const FillAuditOutcome& outcome);
  // Logs and counts the report's new findings and, in book mode, asks for the booking.
  void report(std::size_t i, const FillAuditReport& report);
  int64_t window_start(std::size_t i) const noexcept { return window_start_[i]; }

 private:
  using Findings = std::map<std::string, int64_t>;

  // True, after recording it, when the finding was not reported before.
  static bool find_audit_entry(Findings& reported, char kind, const AuditFill& row);
  static void log_audit_execution(std::string_view name, std::string_view kind_text,
                                  const AuditFill& row);

  std::vector<FillAuditEntry> entries_;
  ReadBooked read_booked_;
  int64_t answer_deadline_ms_;
  std::vector<int64_t> window_start_;
  std::vector<Findings> reported_;
  std::unique_ptr<FillAuditStats[]> stats_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;  // under mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quovix::live
