#pragma once
// The venue's half of the fill audit: a second replay over the same account history, run
// on request for one window. It books nothing; every row read becomes an AuditFill
// through the adapter's converter, and the records inside [from, to] (to 0: no upper
// bound) go to the requester once, when the run ends or the venue disconnects. It never
// looks orders up and never runs on its own.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/audit_fill.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::venues {

template <class Row>
class ExecutionAudit {
 public:
  using Converter = std::function<bool(uint64_t stream, const Row& row, AuditFill& out)>;

  explicit ExecutionAudit(MonoClock clock = monotonic_ns) : scheduler(std::move(clock)) {}
  // The done hook holds this audit's address.
  ExecutionAudit(const ExecutionAudit&) = delete;
  ExecutionAudit& operator=(const ExecutionAudit&) = delete;

  ReplayScheduler<Row> scheduler;
  Converter convert;
  AuditCompletion on_done;
  std::vector<AuditFill> fills;
  int64_t from = 0;
  int64_t to = 0;

  void setup(std::string name, ReplayLimits limits, ReplaySchedulerBase::Hooks hooks,
             Converter converter) {
    hooks.done = [this](bool complete) { this->complete(complete); };
    hooks.lookup = nullptr;
    hooks.active = nullptr;
    convert = std::move(converter);
    scheduler.row_hook = [this](uint64_t stream, const Row& row) {
      if (!convert) return false;
      AuditFill f;
      if (convert(stream, row, f)) fills.push_back(std::move(f));
      return false;  // collected, never booked
    };
    scheduler.order_ref_hook = nullptr;
    limits.interval_ns = 0;
    limits.max_lookups = 0;
    scheduler.setup(std::move(name), "audited execution(s)", std::move(hooks), limits);
  }

  // False, leaving any run in progress alone, while a run or its answer is pending or
  // when the venue cannot be asked now; the completion is then never called.
  bool request(int64_t window_from, int64_t window_to, AuditCompletion completion) {
    if (scheduler.running() || on_done) return false;
    scheduler.set_armed(true);
    scheduler.start_over(window_from);
    from = window_from;
    to = window_to;
    fills.clear();
    on_done = std::move(completion);
    if (!scheduler.kick()) {
      on_done = nullptr;
      scheduler.restart();
      return false;
    }
    return true;
  }

  // Ends the run and answers the requester (also with ok false at a disconnect).
  void complete(bool ok) {
    scheduler.restart();
    AuditCompletion done = std::move(on_done);
    on_done = nullptr;
    std::vector<AuditFill> result;
    for (AuditFill& f : fills) {
      if (f.exch_ms >= from && (to == 0 || f.exch_ms <= to)) result.push_back(std::move(f));
    }
    fills.clear();
    if (done) done(ok, std::move(result));
  }
};

}  // namespace quovix::venues
