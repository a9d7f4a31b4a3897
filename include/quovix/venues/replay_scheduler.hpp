#pragma once
// Re-reads a venue's account history (executions, fills, funding) page by page and hands
// each row not handled before to the typed half (ReplayScheduler<Row>, replay_rows.hpp),
// so that fills missed while a connection was down still reach the engine once. One
// stream per instrument or history kind moves its window from its start to the venue's
// present less a settling delay; `boundary` keeps the rows of the window's last
// millisecond from being applied twice when the next window starts there again.
//
// A row that names a venue order the adapter cannot map yet is looked up before its page
// is applied; when the answer does not come in time it is applied naming no order, held,
// and applied once more when the order becomes known (replay_lookups.cpp).
//
// A row whose event could not be published (the row hook calls row_unpublished) is not
// done: the page stops there, the stream's start and cursor stay, and the retry reads it
// again.
//
// Venue times are Unix ms (the `now` hook, windows, rows, rewinds); run_started, sent_at,
// unsent_since and the retry times are monotonic ns from the clock function. Venue thread
// only. Every loop that calls a hook stops once the generation changes or the run ends,
// since hooks may restart the scheduler.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/replay_key_table.hpp"

namespace quovix::venues {

struct ReplayLimits {
  int64_t max_window_ms = 0;         // longest window of one query; 0 none
  int64_t history_ms = 0;            // how far back the venue keeps history; 0 unlimited
  int64_t recent_ms = 0;             // older windows are flagged archive; 0 never
  int64_t archive_keeps_window = 1;  // 0: an archive window ends by now - recent_ms
  int64_t page_rows = 0;             // a page this long has more behind it; 0 unknown
  int64_t cursor_paging = 0;         // newest first within a window, with a cursor
  int64_t max_cursor_pages = 20;
  int64_t max_pages = 100;  // queries per stream and run
  int64_t settle_ms = 60'000;
  int64_t interval_ns = 60'000'000'000;  // periodic runs; <= 0 none
  int64_t max_lookups = 16;              // new order lookups per run
};
static_assert(sizeof(ReplayLimits) == 88);

struct ReplayQuery {
  uint64_t generation = 0;
  uint64_t stream = 0;
  int64_t now = 0;
  int64_t window_start = 0;  // 0 when the query goes by from_id
  int64_t window_end = 0;    // inclusive; 0 open
  int64_t from_id = 0;       // > 0: continue from this row id
  std::string cursor;        // cursor paging: empty for a window's first page
  bool archive = false;
};

// The base's view of one row.
struct ReplayRow {
  int64_t time = 0;
  int64_t id = 0;      // numeric row id; <= 0 none
  std::string key;     // identity for skipping
  uint64_t index = 0;  // position in the typed page vector of its stream
};

struct ReplayLookup {
  uint64_t generation = 0;
  uint64_t stream = 0;
  std::string order_ref;
};

inline constexpr uint64_t kReplayHeldMax = 256;
inline constexpr std::size_t kReplayResolvedMax = 4096;
inline constexpr uint32_t kReplayLookupAttempts = 5;

class ReplaySchedulerBase {
 public:
  struct Hooks {
    std::function<bool()> ready;
    std::function<int64_t()> now;  // venue Unix ms
    std::function<bool(const ReplayQuery&)> query;
    std::function<void(bool complete)> done;
    std::function<bool(const ReplayLookup&)> lookup;
    std::function<bool()> can_send;
    std::function<bool(uint64_t stream, int64_t since)> active;
  };

  struct Stream {
    int64_t start = 0;
    ReplayKeyTable boundary;
    int64_t cursor_id = 0;
    std::vector<int64_t> applied_ids;  // sorted
    bool complete = false;
    bool in_run = false;
    bool outstanding = false;
    bool unsent = false;
    int64_t unsent_since = 0;
    int64_t run_start = 0;
    ReplayQuery query;
    int64_t sent_at = 0;
    uint64_t queries = 0;
    uint64_t cursor_pages = 0;
    int64_t earliest = 0;
    std::vector<ReplayRow> rows;
    uint64_t pending_lookups = 0;
    bool saved_more = false;
    uint64_t sends = 0;  // every query sent, to tell a reply to this one from a later one
  };

  explicit ReplaySchedulerBase(MonoClock clock = monotonic_ns);
  ReplaySchedulerBase(const ReplaySchedulerBase&) = delete;
  ReplaySchedulerBase& operator=(const ReplaySchedulerBase&) = delete;

  void setup(std::string name, std::string label, Hooks hooks, ReplayLimits limits);
  void resize_streams(uint64_t n);
  void set_default_start(int64_t start);
  // Replays at least from since: a stream whose start is later moves back to since and
  // reads again from there; a stream already at or before since keeps its place. During a
  // run it waits for the run's end (the earliest of the rewinds asked applies).
  void rewind(int64_t since);
  // Every stream reads again from exactly since, also forward, forgetting its cursor and
  // boundary: a fresh read of one window (the execution audit). During a run: rewind.
  void start_over(int64_t since);
  void mark_known(int64_t since, std::vector<std::string> keys);
  void restart();
  // Asks for a run once the monotonic clock reaches ns (check_timeouts starts it); an
  // earlier time already asked for stands. ns of 0 or less asks nothing.
  void request_run_at(int64_t ns) noexcept;
  // The run's replies can no longer come (the connection that carried its queries is
  // gone): given up as restart does, but still armed, and offered again by check_timeouts
  // retry_ns from now.
  void abandon_run(int64_t retry_ns);
  void apply_pending_rewind();
  void clear_pages();
  bool kick();
  // A run owed to a reconcile round (after a private channel was lost, at start-up, or on
  // request): from here until a run started after this call completes, owed() holds, so
  // the adapter admits the queries with the order path's rank rather than as background
  // work, and the replay goes on across rate windows until it has covered its window. A
  // run already going when this is called is followed by another at once.
  bool kick_owed();
  bool owed() const noexcept { return owed_; }
  // A private link that carries fills was lost: a run is owed from here, and no run
  // clears it before link_back or press_owed, since fills may go unseen for as long as
  // the link is down.
  void owe() noexcept;
  // The lost link is back: a run started from here (the round's) clears what owe held.
  void link_back() noexcept;
  // While a run is owed: the venue time (Unix ms) from which this scheduler has still to
  // read, the earliest stream start or rewind asked; 0 when nothing is owed.
  int64_t owed_from() const noexcept;
  // At shutdown: an owed run waiting for its retry, its rerun or its next interval starts
  // now; one in progress tries its unsent queries again.
  void press_owed();
  // A venue's replay request: rewinds to since (0 or less: no rewind) and kicks; while a
  // run is in progress it only tells whether the scheduler is armed.
  bool replay_from(int64_t since) {
    if (since > 0) {
      if (running_) return armed_;
      rewind(since);
    }
    return kick_owed();
  }
  void check_timeouts(int64_t now);
  void poll();
  bool is_current(const ReplayQuery& query) const noexcept;
  // Takes the rows (rows is left empty, its capacity kept for the caller's next page).
  void store_page(uint64_t stream, std::vector<ReplayRow>& rows, bool more,
                  std::string_view cursor);
  void on_page(const ReplayQuery& query, std::vector<ReplayRow>& rows, bool more,
               std::string_view cursor);
  void on_query_failed(const ReplayQuery& query);
  // found: the venue answered about the order (ours or not); false: the lookup failed.
  void on_lookup_reply(const ReplayLookup& lookup, bool found);

  // Set when the account history may be queried; a scheduler without the now and query
  // hooks stays disarmed.
  void set_armed(bool on) noexcept { armed_ = on && hooks_.now && hooks_.query; }
  bool armed() const noexcept { return armed_; }
  bool running() const noexcept { return running_; }
  // The row hook's view: the row is held, or about to be, for an order lookup.
  bool awaiting_lookup() const noexcept { return awaiting_lookup_; }
  // The row hook's report: the row's event could not be published.
  void row_unpublished() noexcept { unpublished_ = true; }

  uint64_t stream_count() const noexcept { return streams_.size(); }
  Stream* stream(uint64_t i) noexcept { return i < streams_.size() ? &streams_[i] : nullptr; }
  const Stream* stream(uint64_t i) const noexcept {
    return i < streams_.size() ? &streams_[i] : nullptr;
  }
  const std::string& name() const noexcept { return name_; }
  const ReplayLimits& limits() const noexcept { return limits_; }
  bool run_complete() const noexcept { return complete_; }
  uint64_t generation() const noexcept { return generation_; }
  int64_t default_start() const noexcept { return default_start_; }
  int64_t pending_rewind() const noexcept { return pending_rewind_; }
  int64_t retry_at() const noexcept { return retry_at_; }
  int64_t rerun_at() const noexcept { return rerun_at_; }
  uint64_t runs() const noexcept { return runs_; }
  uint64_t abandoned() const noexcept { return abandoned_; }
  uint64_t deferred() const noexcept { return deferred_; }
  uint64_t skipped() const noexcept { return skipped_; }
  uint64_t applied() const noexcept { return applied_; }
  uint64_t unlooked() const noexcept { return unlooked_; }
  uint64_t held_count() const noexcept { return held_.size(); }
  uint64_t lookups_in_flight() const noexcept { return lookups_.size(); }
  uint64_t lookups_this_run() const noexcept { return lookups_this_run_; }
  uint64_t lookups_total() const noexcept { return lookups_total_; }
  std::size_t resolved_count() const noexcept { return resolved_.size(); }

 protected:
  ~ReplaySchedulerBase() = default;

  virtual bool apply_row(uint64_t stream, uint64_t index) = 0;
  virtual void clear_stream(uint64_t stream) = 0;
  virtual std::string row_order_ref(uint64_t stream, uint64_t index) = 0;
  virtual void hold_row(uint64_t stream, uint64_t index, uint64_t key) = 0;
  virtual std::string held_order_ref(uint64_t key) = 0;
  virtual bool apply_held(uint64_t key) = 0;
  virtual void drop_held(uint64_t key) = 0;

 private:
  static constexpr uint64_t kNoStream = ~uint64_t{0};
  static constexpr uint64_t kHeldPhase = ~uint64_t{0};

  struct LookupEntry {
    uint64_t stream = 0;
    std::string order_ref;
    int64_t sent_at = 0;
    std::vector<uint64_t> waiters;
  };
  struct HeldEntry {
    uint64_t key = 0;
    uint64_t stream = 0;
    std::string row_key;
    std::string order_ref;
    uint32_t attempts = 0;
  };

  void step(bool periodic);
  void continue_stream(uint64_t i);
  void send_query(uint64_t i);
  void check_unsent(int64_t now);
  void sort_rows(Stream& s);
  bool passes_filters(const Stream& s, const ReplayRow& r) const;
  void apply_page(uint64_t i, bool more);
  void end_stream(uint64_t i, bool complete);
  void reset_stream(uint64_t i) { end_stream(i, false); }
  void finish();
  void move_start(Stream& s, int64_t start);
  void rewind_streams(int64_t since);

  // Order lookups and held rows (replay_lookups.cpp).
  static std::string lookup_key(uint64_t stream, std::string_view order_ref);
  bool want_lookup(uint64_t stream, const std::string& order_ref, uint64_t waiter);
  // Sends what want_lookup collected; false when the generation changed meanwhile.
  bool send_lookups();
  void lookup_done(const std::string& key);
  void add_resolved(std::string key);
  void page_lookups(uint64_t i, bool more);
  void start_held_phase();
  void settle_held();
  void check_lookup_timeouts(int64_t now);

  MonoClock clock_;
  std::string name_;
  std::string label_;
  ReplayLimits limits_;
  Hooks hooks_;
  std::vector<Stream> streams_;
  std::unordered_set<std::string> seen_;
  int64_t default_start_ = 0;
  int64_t pending_rewind_ = 0;
  bool armed_ = false;
  bool running_ = false;
  bool complete_ = true;
  uint64_t open_ = 0;
  uint64_t generation_ = 0;
  int64_t now_ = 0;
  int64_t run_started_ = 0;
  int64_t retry_at_ = 0;
  int64_t rerun_at_ = 0;
  uint64_t runs_ = 0;
  uint64_t abandoned_ = 0;
  uint64_t deferred_ = 0;
  uint64_t skipped_ = 0;
  uint64_t applied_ = 0;
  uint64_t unlooked_ = 0;
  bool awaiting_lookup_ = false;
  bool unpublished_ = false;
  bool owed_ = false;
  uint64_t owed_run_ = 0;  // the first run (by runs_) that covers the latest kick_owed
  bool owed_held_ = false;  // owe() since the last link_back or press_owed
  std::vector<ReplayRow> sort_scratch_;
  std::vector<std::pair<int64_t, uint32_t>> sort_order_;

  std::unordered_map<std::string, LookupEntry> lookups_;
  std::unordered_set<std::string> resolved_;
  std::vector<HeldEntry> held_;
  uint64_t hold_counter_ = 0;
  uint64_t held_pending_ = 0;
  uint64_t lookups_this_run_ = 0;
  uint64_t lookups_total_ = 0;
  std::vector<std::string> to_send_;  // new lookup keys, in collection order
};

}  // namespace quovix::venues
