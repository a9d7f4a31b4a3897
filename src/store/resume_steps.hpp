#pragma once
// The steps of the resume plan, shared between the plan and its execution marks.

#include <cstdint>
#include <string>
#include <vector>

#include "quovix/store/reader.hpp"

struct sqlite3;

namespace quovix::store {

struct EngineSessionRef {
  int64_t session_id = 0;
  int64_t started_ns = 0;
  bool clean_shutdown = false;
  uint16_t session_epoch = 0;
};

// What the marks read over: the engine's sessions newest first (index 0 the previous
// session), each one's venue names by venue id (none before schema 3), and the previous
// session's engine and start.
struct ResumeHistory {
  sqlite3* db = nullptr;
  int32_t schema = 0;
  std::vector<EngineSessionRef> sessions;
  std::vector<std::vector<std::string>> venue_names;  // parallel to sessions
  std::string engine;
  int64_t started_ns = 0;
};

ResumePlanResult read_resume_plan(sqlite3* db, int32_t schema, const ReportFilter& filter);

// Fills venue_marks, symbol_marks, last_fill_ns, clock_replay_from_ms, clock_ids and
// history_replay_from_ms. Reports nothing: a statement that cannot be prepared adds nothing.
void read_resume_executions(const ResumeHistory& history, StoreResumePlan& plan);

}  // namespace quovix::store
