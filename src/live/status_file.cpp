/*
 * Builds a status record from engine, venue and treasury figures and shares it with other
 * processes through a memory-mapped file. The record lives in process memory between publications:
 * it is prepared once with its identity, refreshed in place, then copied into the mapping under a
 * sequence counter. That counter is odd during a write, which lets a reader detect a torn copy and
 * retry without a lock. Creating the file leaves a blank but readable record in it until the first
 * publication.
 */
#include "quovix/live/status_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {

namespace {

// The record is copied in whole 64-bit words, so its size has to be a multiple of 8; a remainder
// would be lost in this division.
constexpr std::size_t kRecordWords = kStatusRecordBytes / 8;

// Copying the bytes into a word keeps their memory order, so storing that word leaves the same
// bytes that the reader compares with memcmp.
uint64_t magic_word() noexcept {
  uint64_t w;
  std::memcpy(&w, kStatusMagic, 8);
  return w;
}

// Reads errno, so it has to run before another call such as close() can overwrite it.
std::string call_failed(const char* call) {
  std::string s = call;
  s += ": ";
  s += std::strerror(errno);
  return s;
}

void copy_latency(StatusLatencyRow& out, const LatencyFigures& f) noexcept {
  out.count = static_cast<int64_t>(f.count);
  out.p50 = static_cast<int64_t>(f.p50);
  out.p99 = static_cast<int64_t>(f.p99);
  out.p999 = static_cast<int64_t>(f.p999);
  out.max = static_cast<int64_t>(f.max);
}

// The non-zero reasons, largest first (the lower code first on a tie), at most six.
void top_reasons(StatusReasonCount (&out)[kStatusReasonRows],
                 const uint64_t (&counts)[kRejectCodes]) noexcept {
  std::memset(out, 0, sizeof out);
  bool taken[kRejectCodes] = {};
  for (auto& row : out) {
    // kRejectCodes doubles as "nothing found". Each pass picks the largest count not yet taken:
    // counts 0, 5, 9, 5 yield codes 2, 1, 3, and the next pass stops, leaving the remaining rows
    // zero.
    std::size_t best = kRejectCodes;
    for (std::size_t c = 0; c < kRejectCodes; ++c) {
      if (taken[c] || counts[c] == 0) continue;
      if (best == kRejectCodes || counts[c] > counts[best]) best = c;
    }
    if (best == kRejectCodes) break;
    taken[best] = true;
    row.count = counts[best];
    row.reason = static_cast<uint8_t>(best);
  }
}

// An empty view means no table or an id outside it. Otherwise the view comes from the table's
// entry, and callers here copy it into the record at once.
std::string_view symbol_of(const InstrumentTable* table, uint32_t id) noexcept {
  if (table == nullptr || id >= table->count) return {};
  return table->instruments[id].symbol_view();
}

// The engine's double rate as 1e-8; nullopt-like false when it has no such value.
bool rate_to_e8(double rate, int64_t& out) noexcept {
  // Rounds instead of truncating, so a product just under a whole number is not cut to the one
  // below; 0.000125 becomes 12500. The bounds are asymmetric because -2^63 fits in int64_t while
  // 2^63 does not.
  const double scaled = std::nearbyint(rate * 1e8);
  if (!std::isfinite(scaled) || scaled >= 9.2233720368547758e18 ||
      scaled < -9.2233720368547758e18) {
    return false;
  }
  out = static_cast<int64_t>(scaled);
  return true;
}

// Overwrites the engine's part of the record. Row counts are capped at the record's capacity, and
// rows no longer in use are reset because the same record is reused for each publication.
void copy_engine(StatusPublication& p, const EngineStatus& s) noexcept {
  StatusSnapshot& r = *p.record;
  const EngineCounters& c = s.counters;
  r.events = c.events;
  r.book_updates = c.book_updates;
  r.orders = c.new_orders;
  r.cancels = c.cancels;
  r.replaces = c.replaces;
  r.fills = c.fills;
  r.risk_rejects = c.risk_rejects;
  r.kills = s.kill_trips;
  r.kill_flags = s.kill_flags;
  // Saturates at the 32-bit maximum, since a plain narrowing would wrap a large count to a small
  // one.
  r.venue_kills = s.venue_kills > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.venue_kills);
  r.kill_reason = s.kill_reason;
  r.realized = c.realized;
  r.unrealized = c.unrealized;
  r.fees = c.fees;
  r.carried = p.carried;
  r.funding = c.funding;
  r.venue_rejects = c.venue_rejects;
  r.balance_withheld = c.quotes_withheld_balance;
  r.flatten_state = s.flatten_state;
  r.flatten_left = s.flatten_left;
  r.flatten_orders = s.flatten_orders;
  r.presence_ns = s.presence_ns;
  r.two_sided_ns = s.two_sided_ns;
  r.bucket_tokens = s.order_tokens;
  r.next_token_ns = s.ns_to_token;
  r.orders_per_sec = s.orders_per_sec;
  r.burst = s.burst;
  r.params_applied = s.param_updates;
  r.last_seq = s.param_seq;
  r.last_update = s.param_ns;
  r.control_applied = s.control_param_seq;
  r.origin = s.param_origin;
  std::memcpy(r.source, s.param_source, sizeof r.source);
  // The fixed-size copy may bring no terminator, so the last byte is forced to zero.
  r.source[sizeof r.source - 1] = 0;

  top_reasons(r.risk_reasons, c.risk_rejects_by_code);
  top_reasons(r.venue_reasons, c.venue_rejects_by_code);

  const uint32_t n =
      s.instrument_count < kStatusInstrumentBlocks ? s.instrument_count : kStatusInstrumentBlocks;
  // Blocks beyond the count go back to their fresh form only when they were in use.
  const uint32_t before = r.instrument_count;
  for (uint32_t i = 0; i < n; ++i) {
    StatusInstrumentBlock& b = r.instruments[i];
    set_status_text(b.symbol, sizeof b.symbol,
                    symbol_of(p.instruments, s.instruments[i].instrument));
    // A raw byte copy, so the engine's instrument row and the record's row must keep the same
    // layout.
    std::memcpy(&b.row, &s.instruments[i], sizeof b.row);
  }
  for (uint32_t i = n; i < before && i < kStatusInstrumentBlocks; ++i) {
    StatusInstrumentBlock& b = r.instruments[i];
    std::memset(&b, 0, sizeof b);
    b.row.bid.obstacle = static_cast<uint8_t>(QuoteObstacle::not_wanted);
    b.row.ask.obstacle = static_cast<uint8_t>(QuoteObstacle::not_wanted);
  }
  r.instrument_count = n;
  // The engine keeps no named metrics.
  std::memset(r.metrics, 0, sizeof r.metrics);
  r.metric_count = 0;

  std::memset(r.underlyings, 0, sizeof r.underlyings);
  // Names come from the publication and figures from the engine, matched by index, so both lists
  // must keep the same order.
  const std::size_t un =
      p.underlyings.size() < kStatusUnderlyingRows ? p.underlyings.size() : kStatusUnderlyingRows;
  for (std::size_t i = 0; i < un; ++i) {
    StatusUnderlyingRow& u = r.underlyings[i];
    set_status_text(u.name, sizeof u.name, p.underlyings[i]);
    u.has_mark = s.underlyings[i].complete != 0 ? 1 : 0;
    u.net = s.underlyings[i].net;
    u.max_net = s.underlyings[i].max_net;
  }

  std::memset(r.balances, 0, sizeof r.balances);
  const uint32_t bn = s.balance_count < kStatusBalanceRows ? s.balance_count : kStatusBalanceRows;
  for (uint32_t i = 0; i < bn; ++i) {
    const StatusBalance& e = s.balances[i];
    StatusBalanceRow& b = r.balances[i];
    set_status_text(b.asset, 10, status_text_field(e.name));
    b.venue = e.venue;
    b.account_level = e.margin_account;
    b.valid = e.balance_known;
    // The amounts array is positional: free, locked, total, equity, maintenance. Reordering it on
    // the engine side would mislabel the balances.
    b.free = e.amounts[0];
    b.locked = e.amounts[1];
    b.total = e.amounts[2];
    b.equity = e.amounts[3];
    b.maintenance = e.amounts[4];
    b.available = e.available;
  }
  r.balance_count = bn;

  std::memset(r.perps, 0, sizeof r.perps);
  const uint32_t pn = s.perp_count < kStatusPerpRows ? s.perp_count : kStatusPerpRows;
  for (uint32_t i = 0; i < pn; ++i) {
    const StatusPerp& e = s.perps[i];
    StatusPerpRow& q = r.perps[i];
    const std::string_view sym = symbol_of(p.instruments, e.instrument);
    // The "?" keeps a row with an unknown instrument distinguishable from a cleared one.
    set_status_text(q.symbol, sizeof q.symbol, sym.empty() ? std::string_view("?") : sym);
    q.venue = e.venue;
    q.valued = e.valued;
    q.mark_stale = e.mark_stale;
    q.funding_stale = e.funding_stale;
    q.index = e.index;
    q.mark = e.mark;
    q.funding_age_ns = e.funding_age_ns;
    // A rate that cannot be represented is stored as 0 with age -1, so it does not pass for a real
    // zero rate. This has to follow the age assignment above, which it overrides.
    if (!rate_to_e8(e.funding_rate, q.funding_rate_e8)) {
      q.funding_rate_e8 = 0;
      q.funding_age_ns = -1;
    }
    q.funding_interval_ns = e.funding_interval_ns;
    q.next_funding_ns = e.next_funding_ns;
    q.open_interest = e.open_interest;
    q.mark_age_ns = e.mark_age_ns;
    q.index_age_ns = e.index_age_ns;
  }
  // The memset left these ages at 0, which would read as a value that has just arrived; -1
  // restores the form of a fresh record.
  for (uint32_t i = pn; i < kStatusPerpRows; ++i) {
    r.perps[i].mark_age_ns = -1;
    r.perps[i].funding_age_ns = -1;
  }
  r.perp_count = pn;

  for (uint32_t h = 0; h < kStatusLatencyRows; ++h)
    copy_latency(r.latency[h], s.latency.histograms[h]);
}

// allowed: 0 without a limit, the limit without a current share, else the smaller.
void copy_window(StatusOrderWindow& out, const venues::RateWindowStatus& w) noexcept {
  out.interval_ms = w.interval_ms;
  out.used = w.used;
  out.limit = w.limit;
  // With a limit of 100, a share of -1 gives 100, 150 gives 100 and 40 gives 40.
  if (w.limit <= 0) {
    out.allowed = 0;
  } else if (w.allowed < 0) {
    out.allowed = w.limit;
  } else {
    out.allowed = w.allowed < w.limit ? w.allowed : w.limit;
  }
}

// Rebuilds one venue block from zero, so a null venue, an absent engine status or a refused audit
// leaves its fields at 0 and not at their previous values.
void copy_venue(StatusPublication& p, std::size_t v, const EngineStatus* engine) noexcept {
  StatusVenue& b = p.record->venue_blocks[v];
  std::memset(&b, 0, sizeof b);
  const venues::Venue* venue = p.venues[v];
  if (venue != nullptr) set_status_text(b.name, sizeof b.name, venue->name());
  if (engine != nullptr) {
    // The kill state comes from the engine's status, not from the venue, so it is filled in even
    // when the venue pointer is null.
    b.killed = (engine->kill_flags & venue_kill_bit(static_cast<uint32_t>(v))) != 0 ? 1 : 0;
    b.kill_reason = engine->venue_kill_reasons[venue_kill_slot(static_cast<uint32_t>(v))];
  }
  if (venue != nullptr) {
    const venues::VenueStatus s = venue->read_status();
    b.md_link = s.md_state;
    b.user_link = s.user_state;
    b.order_link = s.order_state;
    b.books_synced = s.books_synced;
    b.books_total = s.books_subscribed;
    b.md_msgs = s.md_msgs;
    b.resyncs = s.resyncs;
    b.orders = s.orders;
    b.cancels = s.cancels;
    b.replaces = s.replaces;
    b.events = s.order_events;
    b.reconnects = s.reconnects;
    b.rest_errors = s.rest_errors;
    b.rest_replies = s.rest_replies;
    b.clock_offset_ms = s.clock_offset_ms;
    b.refused_weight = s.rate_refused_weight;
    b.refused_10s = s.rate_refused_10s;
    b.refused_1m = s.rate_refused_1m;
    b.refused_1d = s.rate_refused_1d;
    b.refused_paused = s.rate_refused_paused;
    b.t2t_all = s.t2t_all;
    b.t2t_1m = s.t2t_1m;
    b.t2t_1h = s.t2t_1h;
    b.feed_state = s.feed[0];
    b.rx_backend = s.feed[1];
    b.xdp_mode = s.feed[2];
    // Copies the rest of the feed section in one block starting at feed_packets. The fields from
    // there on must match the section's layout in order and size.
    std::memcpy(&b.feed_packets, s.feed + kFeedFiguresAt,
                venues::kFeedSectionBytes - kFeedFiguresAt);

    const venues::RateStatus rate = venue->rate_status();  // under its own sequence lock
    copy_window(b.windows[0], rate.orders_10s);
    copy_window(b.windows[1], rate.orders_1m);
    copy_window(b.windows[2], rate.orders_1d);
    copy_window(b.windows[3], rate.weight);
    b.budget_paused = rate.paused != 0 ? 1 : 0;
    b.budget_active = rate.published != 0 ? 1 : 0;
  }
  FillAuditCounts a;
  if (p.fill_audit && p.fill_audit(v, a)) {
    b.audits = a.audits;
    b.audits_failed = a.failed;
    b.fills_missing = a.missing;
    b.fills_phantom = a.phantom;
    b.fills_differ = a.differing;
    b.fills_twice = a.twice;
  }
}

}  // namespace

// Accepts a field that fills its whole width without a terminator: with width 4, "USDC" gives four
// characters and "BTC" plus a zero gives three. The view points into the field, so it must not
// outlive it.
std::string_view status_text_field(const char* field, std::size_t width) noexcept {
  const void* zero = std::memchr(field, 0, width);
  const std::size_t n =
      zero == nullptr ? width : static_cast<std::size_t>(static_cast<const char*>(zero) - field);
  return {field, n};
}

// Width must be at least 1, because width - 1 would wrap at 0. A 10-character text in a field of 8
// keeps its first 7 characters; the zeroed tail ends the text and removes leftovers of a longer
// one.
void set_status_text(char* field, std::size_t width, std::string_view text) noexcept {
  const std::size_t n = text.size() < width - 1 ? text.size() : width - 1;
  if (n != 0) std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

// Zero is a meaningful value for some fields, so those get explicit markers: -1 for tokens and
// ages, and not_wanted for the quote obstacles.
void fresh_status_record(StatusSnapshot& r) noexcept {
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.magic, kStatusMagic, sizeof r.magic);
  r.version = kStatusVersion;
  r.bucket_tokens = -1;
  for (StatusPerpRow& p : r.perps) {
    p.mark_age_ns = -1;
    p.funding_age_ns = -1;
  }
  for (StatusInstrumentBlock& b : r.instruments) {
    b.row.bid.obstacle = static_cast<uint8_t>(QuoteObstacle::not_wanted);
    b.row.ask.obstacle = static_cast<uint8_t>(QuoteObstacle::not_wanted);
  }
}

// Run this before the first refresh: it wipes the whole record, and refreshing does not set the
// pid, session, start time, names or dry-run flag again.
void prepare_status_record(StatusSnapshot& r, const StatusIdentity& id) {
  fresh_status_record(r);
  r.pid = static_cast<uint32_t>(::getpid());
  r.session = id.session;
  r.started = id.started;
  set_status_text(r.engine, sizeof r.engine, id.engine);
  set_status_text(r.strategy, sizeof r.strategy, id.strategy);
  r.dry_run = id.dry_run ? 1 : 0;
  // Capped before the cast, so a large count cannot wrap in the 8-bit field.
  r.venues = static_cast<uint8_t>(id.venues < kStatusVenueBlocks ? id.venues : kStatusVenueBlocks);
}

// Clearing the pointer makes a repeated call harmless. The file itself stays on disk.
void StatusMapping::unmap() noexcept {
  if (base_ != nullptr) ::munmap(base_, kStatusFileBytes);
  base_ = nullptr;
}

// A given option is used as the complete path and the session name is then ignored; otherwise
// session "a" gives /dev/shm/quovix-a.status.
std::string status_file_path(std::string_view status_option, std::string_view session_name) {
  if (!status_option.empty()) return std::string(status_option);
  std::string p = "/dev/shm/quovix-";
  p.append(session_name).append(".status");
  return p;
}

// Returns false both when status is switched off and when a step fails. In the first case the
// mapping is left as it was; after a failure it is unmapped with an empty path, and the reason is
// logged as a warning.
bool create_status_file(std::string_view status_option, bool no_status,
                        std::string_view session_name, StatusMapping& mapping) {
  if (no_status) return false;
  const std::string path = status_file_path(status_option, session_name);
  mapping.unmap();
  mapping.path_.clear();
  // The default path sits in a world-writable directory under a guessable name: never
  // follow a link there, and only reuse a file that is this user's own.
  const auto fail = [&](const std::string& reason) {
    QUOVIX_LOG_WARN("status file {} unavailable: {}", path, reason);
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(call_failed("open"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The reason is built before close(), which may change errno.
    const std::string reason = call_failed("fstat");
    ::close(fd);
    return fail(reason);
  }
  // The check uses the open descriptor, so it describes the very file that will be mapped even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    QUOVIX_LOG_WARN("status file {} unavailable: {} is not a regular file owned by this user", path,
                    path);
    return false;
  }
  // Cutting to zero first discards the contents of a reused file; growing it again yields zero
  // bytes, including the sequence word.
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(kStatusFileBytes)) != 0) {
    const std::string reason = call_failed("ftruncate");
    ::close(fd);
    return fail(reason);
  }
  void* base = ::mmap(nullptr, kStatusFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed, but close() may change errno, so the
  // mmap result is saved first.
  const int mmap_errno = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    errno = mmap_errno;
    return fail(call_failed("mmap"));
  }
  auto* file = static_cast<uint8_t*>(base);
  StatusSnapshot fresh;
  fresh_status_record(fresh);
  // A zero sequence is even, so a reader accepts the blank record that follows. The mapping object
  // takes over the address only once the file holds this content.
  std::memset(file, 0, kStatusRecordAt);
  std::memcpy(file + kStatusRecordAt, &fresh, sizeof fresh);
  mapping.base_ = file;
  mapping.path_ = path;
  QUOVIX_LOG_INFO("status: {} (watch with quovix-top --path {})", path, path);
  return true;
}

// Brings the record up to date without touching the file. Sources that are not set are skipped:
// without an engine callback the engine figures keep their earlier values, while missing treasury
// figures become zeros.
void refresh_status_record(StatusPublication& p, StatusState state) {
  StatusSnapshot& r = *p.record;
  r.state = static_cast<uint8_t>(state);
  r.updated = p.wall_clock != nullptr ? p.wall_clock() : wall_clock_ns();
  const EngineStatus* engine = nullptr;
  if (p.engine_status) {
    // Allocated on first use and kept for later refreshes. The engine is read before the venues
    // because copy_venue takes each venue's kill state from this same copy.
    if (!p.scratch) p.scratch = std::make_unique<EngineStatus>();
    p.engine_status(*p.scratch);
    engine = p.scratch.get();
    copy_engine(p, *engine);
  }
  // Repeated outside copy_engine so that the carried amount is also current when there is no
  // engine callback.
  r.carried = p.carried;
  if (p.latched != nullptr) r.latched = *p.latched != 0 ? 1 : 0;
  if (p.params != nullptr) {
    // The lock covers just the read of the sequence number and is released before the treasury and
    // venue calls.
    std::lock_guard lock(p.params->mutex);
    r.control_published = p.params->seq;
  }

  const TreasuryFigures t = p.treasury ? p.treasury() : TreasuryFigures{};
  r.treasury.pools = t.pools;
  r.treasury.in_flight = t.in_flight;
  r.treasury.planned = t.planned;
  r.treasury.dry_run_plans = t.dry_run_plans;
  r.treasury.sent = t.sent;
  r.treasury.done = t.done;
  r.treasury.failed = t.failed;
  r.treasury.timed_out = t.timed_out;
  r.treasury.limited = t.limited;
  r.treasury.errors = t.errors;

  const std::size_t vn =
      p.venues.size() < kStatusVenueBlocks ? p.venues.size() : kStatusVenueBlocks;
  for (std::size_t v = 0; v < vn; ++v) copy_venue(p, v, engine);
  for (std::size_t v = vn; v < kStatusVenueBlocks; ++v) {
    std::memset(&r.venue_blocks[v], 0, sizeof r.venue_blocks[v]);
  }
  r.venues = static_cast<uint8_t>(vn);
}

// The record is refreshed even when no file is mapped, so it stays usable in memory.
void publish_status(StatusPublication& p, StatusState state) {
  refresh_status_record(p, state);
  if (p.mapping != nullptr && p.mapping->mapped()) {
    publish_status_record(p.mapping->data(), *p.record);
  }
}

// Allows one writer at a time: the sequence is loaded and stored separately, so two writers could
// overwrite each other's step. A publication starting at 4 shows 5 while copying and 6 when done.
void publish_status_record(uint8_t* file, const StatusSnapshot& record) noexcept {
  auto* words = reinterpret_cast<uint64_t*>(file);
  std::atomic_ref<uint64_t> seq(words[0]);
  const uint64_t before = seq.load(std::memory_order_relaxed);
  seq.store(before + 1, std::memory_order_relaxed);
  // Keeps the odd sequence ahead of the data: a reader that sees a new word will also find the
  // sequence changed when it checks again.
  std::atomic_thread_fence(std::memory_order_release);
  copy_words_in(words + 1, &record, kRecordWords);
  // Magic, version and pid are written again over the copied words, so the header is right even if
  // the record's own magic or version was not filled in.
  std::atomic_ref<uint64_t>(words[1]).store(magic_word(), std::memory_order_relaxed);
  const uint64_t version_pid = uint64_t{kStatusVersion} | uint64_t{record.pid} << 32;
  std::atomic_ref<uint64_t>(words[2]).store(version_pid, std::memory_order_relaxed);
  // The release store makes the copied words visible to a reader that loads this even value with
  // acquire.
  seq.store(before + 2, std::memory_order_release);
}

// Returns true only for a copy taken between two equal, even sequence values and carrying the
// expected magic and version. On false the output may hold a partial or foreign record, so its
// contents must not be used.
bool read_status_file(const uint8_t* file, StatusSnapshot& out, int attempts) noexcept {
  auto* words = reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(file));
  std::atomic_ref<uint64_t> seq(words[0]);
  for (int i = 0; i < attempts; ++i) {
    const uint64_t before = seq.load(std::memory_order_acquire);
    if ((before & 1u) == 0) {
      copy_words_out(&out, words + 1, kRecordWords);
      // Keeps the second sequence load from moving ahead of the data reads; otherwise a write
      // during the copy could go unnoticed.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq.load(std::memory_order_relaxed) == before) {
        // A consistent copy with the wrong magic or version fails at once, without using up the
        // remaining attempts.
        return std::memcmp(out.magic, kStatusMagic, sizeof out.magic) == 0 &&
               out.version == kStatusVersion;
      }
    }
    __builtin_ia32_pause();
  }
  return false;
}

}  // namespace quovix::live
