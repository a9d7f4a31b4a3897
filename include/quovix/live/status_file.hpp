#pragma once
// The status file: its creation in /dev/shm (or the `status` path) and the publication of
// the session's snapshot record into it under the sequence word. One writer, the
// session's main thread; readers in other processes copy between two equal even
// sequence reads and check the magic and version.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quovix/live/status_record.hpp"

namespace quovix {
struct InstrumentTable;
namespace venues {
class Venue;
}
}  // namespace quovix

namespace quovix::live {

struct ParamPublisher;

// The file's mapping; unmapped (never removed) on destruction.
class StatusMapping {
 public:
  StatusMapping() = default;
  StatusMapping(const StatusMapping&) = delete;
  StatusMapping& operator=(const StatusMapping&) = delete;
  ~StatusMapping() { unmap(); }

  void unmap() noexcept;
  bool mapped() const noexcept { return base_ != nullptr; }
  uint8_t* data() const noexcept { return base_; }
  const std::string& path() const noexcept { return path_; }

 private:
  friend bool create_status_file(std::string_view, bool, std::string_view, StatusMapping&);
  uint8_t* base_ = nullptr;
  std::string path_;
};

// The `status` option, else "/dev/shm/quovix-<session name>.status".
std::string status_file_path(std::string_view status_option, std::string_view session_name);

// Nothing with no_status. Otherwise (re)creates the file at its path, fills it with the
// fresh image and keeps the mapping: INFO on success; on failure (or a path that is not
// a regular file of this user) WARN and no mapping, so every publication is a no-op.
bool create_status_file(std::string_view status_option, bool no_status,
                        std::string_view session_name, StatusMapping& mapping);

// What the session writes once into its record before the file is created.
struct StatusIdentity {
  uint64_t session = 0;
  int64_t started = 0;  // wall-clock ns
  std::string_view engine;
  std::string_view strategy;
  bool dry_run = false;
  uint32_t venues = 0;  // clamped to 8
};
void prepare_status_record(StatusSnapshot& record, const StatusIdentity& identity);

// The six fill-audit counters of one venue.
struct FillAuditCounts {
  uint64_t audits = 0;
  uint64_t failed = 0;
  uint64_t missing = 0;
  uint64_t phantom = 0;
  uint64_t differing = 0;
  uint64_t twice = 0;
};

// The treasury thread's sums as read_stats returns them (taken under its sequence lock).
struct TreasuryFigures {
  uint32_t pools = 0;
  uint32_t in_flight = 0;
  int64_t planned = 0;
  int64_t dry_run_plans = 0;
  int64_t sent = 0;
  int64_t done = 0;
  int64_t failed = 0;
  int64_t timed_out = 0;
  int64_t limited = 0;
  int64_t errors = 0;
};

// Everything publish_status reads. The callables are optional: a missing source leaves
// its part of the record zero (engine figures: as prepared).
struct StatusPublication {
  StatusSnapshot* record = nullptr;
  StatusMapping* mapping = nullptr;
  // Fills the engine's status block (EngineRunner::read_status).
  std::function<void(EngineStatus& out)> engine_status;
  std::function<TreasuryFigures()> treasury;
  // False for a venue slot without a fill audit.
  std::function<bool(std::size_t venue, FillAuditCounts& out)> fill_audit;
  std::span<const venues::Venue* const> venues;
  const InstrumentTable* instruments = nullptr;
  std::span<const std::string> underlyings;  // base asset names, engine order
  ParamPublisher* params = nullptr;          // control_published, under its mutex
  const uint8_t* latched = nullptr;          // the kill state's latched flag
  int64_t carried = 0;
  int64_t (*wall_clock)() noexcept = nullptr;  // null: CLOCK_REALTIME
  // The engine block's copy; owned by the publication, made on first use.
  std::unique_ptr<EngineStatus> scratch;
};

// Refreshes the record (state, time, engine figures, treasury, venues) and publishes it.
// Allocates nothing after the first call.
void publish_status(StatusPublication& publication, StatusState state);

// Steps 1 to 7 of publish_status, without the file.
void refresh_status_record(StatusPublication& publication, StatusState state);

// The sequence-locked copy of a record into a mapped file: odd, the record word by word,
// magic and version over it, even.
void publish_status_record(uint8_t* file, const StatusSnapshot& record) noexcept;

// A reader's copy: false when no stable copy was taken within attempts or the magic or
// version is not this format's.
bool read_status_file(const uint8_t* file, StatusSnapshot& out, int attempts = 1000) noexcept;

}  // namespace quovix::live
