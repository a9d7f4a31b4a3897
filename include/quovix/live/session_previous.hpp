#pragma once
// What a session carries over from the previous session of its engine: the store's
// resume plan, reported once at start, and per venue where its execution replay starts
// and which executions are already booked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/store/resume_plan.hpp"

namespace quovix {
struct Config;
struct InstrumentConfig;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::live {

// One plan type for the store and the session.
using ResumePlan = store::StoreResumePlan;

struct NextExecId {
  uint32_t instrument = 0;
  int64_t exec_id = 0;
};

struct BookedExecIds {
  uint32_t instrument = 0;
  std::vector<int64_t> ids;
};

// Where one venue's execution replay starts.
struct ReplayStart {
  int64_t start_ms = 0;               // 0 or less: no replay start
  std::vector<std::string> exec_ids;  // booked at or after the start
  std::vector<NextExecId> next_exec_ids;
  std::vector<BookedExecIds> booked_exec_ids;
};

// Reads the plan of the engine's newest session and logs its report; plan is replaced,
// or emptied when there is none. Throws nothing of its own. A store file that exists but
// cannot be read is reported as an ERROR (the session then starts flat); no store file,
// or backend "none", is silent.
void report_previous_session(const Config& config, std::optional<ResumePlan>& plan);

// The instruments of orders earlier sessions left unfinished that no [[instruments]] entry
// of this session names, on a venue by name whose listing and replay take an instrument
// it does not trade (lists(venue index)), with a key and not public_only: each as an entry
// that is not traded (enabled false, settle_only true), from what the store holds of it,
// so that the start lists and replays it and settles those orders. An instrument the
// store holds nothing of, an option, or one past most instruments in all is left out: its
// orders stay open, named by the store's close.
std::vector<InstrumentConfig> settle_instruments(const ResumePlan& plan, const Config& config,
                                                 const std::function<bool(std::size_t)>& lists,
                                                 std::size_t most);

// The replay start of one venue (by name, or by index for rows without a name). Without
// an instrument table only start_ms and exec_ids are filled.
ReplayStart replay_window(const ResumePlan& plan, std::string_view venue, uint8_t venue_index,
                          const InstrumentTable* instruments);

}  // namespace quovix::live
