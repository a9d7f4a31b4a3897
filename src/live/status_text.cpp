// The `status` and `params` replies.

#include <fmt/format.h>

#include <iterator>
#include <mutex>

#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/status_text.hpp"

namespace quovix::live {

namespace {

// Builds the text of two replies from data handed in. render_status turns one snapshot into a
// report: title and state first, then, unless the record is a gateway's, counters, rejects, profit
// and loss, blocks that appear only when they have data, the tables drawn by the status views,
// latency and limits. The limits come from the control plane, not from the snapshot.
// render_params_status compares the publisher's sequence number with the one the engine has
// applied and lists the published values, reading the publisher only under its mutex. Ages in the
// report are measured in nanoseconds against a single now_ns.
constexpr int64_t kStaleAfterNs = 3'000'000'000;

std::string_view state_word(const StatusSnapshot& s, int64_t now_ns) noexcept {
  switch (s.state) {
    case 0:
      return "starting";
    case 1:
      // Only state 1 can turn stale; the other states keep their word however old the snapshot is.
      // The test is strict: a snapshot exactly 3 s old is still "running", one 3.1 s old is
      // "STALE".
      return now_ns - s.updated > kStaleAfterNs ? "STALE" : "running";
    case 2:
      return "stopping";
    case 3:
      return "stopped";
    default:
      return "?";
  }
}

std::string_view flatten_word(uint8_t state) noexcept {
  switch (state) {
    case 1:
      return "Working";
    case 2:
      return "Flat";
    case 3:
      return "TimedOut";
    case 4:
      return "Stopped";
    default:
      return "?";
  }
}

// "0", or the total and its reasons, with "other N" for what the six entries miss.
std::string reject_figure(uint64_t total, const StatusReasonCount (&rows)[kStatusReasonRows]) {
  if (total == 0) return "0";
  std::string list;
  uint64_t listed = 0;
  for (const StatusReasonCount& r : rows) {
    // Empty rows are skipped rather than ending the loop, so used rows need not be packed at the
    // front.
    if (r.count == 0) continue;
    fmt::format_to(std::back_inserter(list), "{}{} {}", list.empty() ? "" : ", ",
                   to_string(static_cast<RejectReason>(r.reason)), r.count);
    listed += r.count;
  }
  // Shows the part of the total that the rows do not explain. With a total of 10 and rows of 6 and
  // 3, the list ends in "other 1". The comparison also keeps the unsigned subtraction from
  // wrapping when the rows add up to more than the total.
  if (listed < total) {
    fmt::format_to(std::back_inserter(list), "{}other {}", list.empty() ? "" : ", ",
                   total - listed);
  }
  return fmt::format("{} ({})", total, list);
}

// Negative figures become 0, which format_duration_short prints as "-". A bare cast would turn -1
// into an enormous unsigned duration.
uint64_t positive(int64_t v) noexcept { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// Writes the heading that both kinds of record share. A gateway's title leaves out strategy and
// session, and the flags are gathered in a separate string first because they go in the middle of
// the state line.
void title_and_state(std::string& out, const StatusSnapshot& s, int64_t now_ns) {
  auto it = std::back_inserter(out);
  const std::string_view dry = s.dry_run != 0 ? "  [dry-run]" : "";
  if (s.record_kind == 1) {
    fmt::format_to(it, "quovix-top  gateway={} pid={}{}\n", status_text_field(s.engine), s.pid,
                   dry);
  } else {
    fmt::format_to(it, "quovix-top  engine={} strategy={} session={} pid={}{}\n",
                   status_text_field(s.engine), status_text_field(s.strategy), s.session, s.pid,
                   dry);
  }
  std::string flags;
  // Bit 0 outranks the other bits. Flags of 3 show only "KILLED" with its reason, while flags of
  // 2, with bit 0 clear, show "VENUE KILLED".
  if ((s.kill_flags & 1u) != 0) {
    fmt::format_to(std::back_inserter(flags), "  {}KILLED ({}){}", "",
                   to_string(static_cast<KillReason>(s.kill_reason)), "");
  } else if (s.kill_flags != 0) {
    flags += "  VENUE KILLED";
  }
  if (s.latched != 0) flags += "  LATCHED";
  // Only states 1 and 3 are flagged here. Any non-zero state also gets its own flatten line later
  // in render_status, unless the record is a gateway's.
  if (s.flatten_state == 1) {
    fmt::format_to(std::back_inserter(flags), "  FLATTENING ({} left)", s.flatten_left);
  } else if (s.flatten_state == 3) {
    fmt::format_to(std::back_inserter(flags), "  FLATTEN TIMED OUT ({} left)", s.flatten_left);
  }
  const int64_t age = now_ns - s.updated;
  // Uptime runs from start to the last update, not to now, so it stops growing once updates stop,
  // while the age keeps rising. An update time ahead of now_ns is shown as 0.0 s ago.
  fmt::format_to(it, "state      {}{}{}{}  uptime={}  updated {:.1f}s ago\n\n", "",
                 state_word(s, now_ns), "", flags, format_uptime(s.updated - s.started),
                 age > 0 ? static_cast<double>(age) / 1e9 : 0.0);
}

}  // namespace

// Supplies the wall clock as now, so the snapshot's timestamps must be on that same clock for the
// ages to make sense. The other overload takes the time from its caller.
std::string render_status(const StatusSnapshot& snapshot, const ControlPlane& plane) {
  return render_status(snapshot, plane, wall_clock_ns());
}

std::string render_status(const StatusSnapshot& s, const ControlPlane& plane, int64_t now_ns) {
  std::string out;
  out.reserve(8192);
  // The iterator refers to the string itself, not to a position in it. It therefore stays usable
  // when the string reallocates and when the helpers below append to out between its uses.
  auto it = std::back_inserter(out);
  title_and_state(out, s, now_ns);
  // A gateway's record has a layout of its own, which no session writes.
  if (s.record_kind == 1) return out;

  fmt::format_to(it,
                 "engine     events={} book_updates={} {}orders={} cancels={} replaces={} "
                 "fills={} kills={} venue_kills={} kill_flags={:#x}\n",
                 s.events, s.book_updates, s.dry_run != 0 ? "paper " : "", s.orders, s.cancels,
                 s.replaces, s.fills, s.kills, s.venue_kills, s.kill_flags);
  if (s.flatten_state != 0) {
    fmt::format_to(it, "flatten    state={} instruments_left={} orders={}\n",
                   flatten_word(s.flatten_state), s.flatten_left, s.flatten_orders);
  }
  fmt::format_to(it, "rejects    risk_rejects={} venue_rejects={} balance_withheld={}\n",
                 reject_figure(s.risk_rejects, s.risk_reasons),
                 reject_figure(s.venue_rejects, s.venue_reasons), s.balance_withheld);
  // The last figure adds the raw fixed-point integers before formatting, so no rounding enters.
  // Realized 5, unrealized -2, fees 1 and carried 3 give 5 - 2 - 1 + 3 = 5.
  fmt::format_to(it, "pnl        realized={} unrealized={} fees={} carried={} budget_used={}\n\n",
                 format_fixed8(s.realized), format_fixed8(s.unrealized), format_fixed8(s.fees),
                 format_fixed8(s.carried),
                 format_fixed8(s.realized + s.unrealized - s.fees + s.carried));
  // A negative token count leaves out the whole block. Zero still prints it, with the wait for the
  // next token added.
  if (s.bucket_tokens >= 0) {
    const std::string empty =
        s.bucket_tokens == 0
            ? fmt::format("  EMPTY, next in {:.1f} ms", static_cast<double>(s.next_token_ns) / 1e6)
            : std::string();
    // A burst of 0 falls back to the per-second rate as the bucket size, so 50 orders per second
    // with no burst reads "of burst=50".
    fmt::format_to(it, "risk bucket tokens={} of burst={} at {}/s{}\n\n", s.bucket_tokens,
                   s.burst != 0 ? s.burst : s.orders_per_sec, s.orders_per_sec, empty);
  }
  // The line also appears when something was published but nothing has been applied yet, which is
  // when the PENDING mark matters.
  if (s.params_applied != 0 || s.control_published != 0) {
    const std::string_view source = status_text_field(s.source);
    const double ago = s.last_update != 0 && now_ns > s.last_update
                           ? static_cast<double>(now_ns - s.last_update) / 1e9
                           : 0.0;
    fmt::format_to(it,
                   "params     applied={} last_seq={} origin={} source={} {:.1f}s ago  control "
                   "published={} applied={}{}\n\n",
                   s.params_applied, s.last_seq, s.origin == 1 ? "control" : "strategy",
                   source.empty() ? std::string_view("-") : source, ago, s.control_published,
                   s.control_applied, s.control_applied < s.control_published ? "  PENDING" : "");
  }
  if (s.treasury.pools != 0) {
    const StatusTreasury& t = s.treasury;
    fmt::format_to(it,
                   "treasury   pools={} in_flight={} sent={} done={} failed={} timed_out={} "
                   "limited={} dry_run_plans={} errors={}\n\n",
                   t.pools, t.in_flight, t.sent, t.done, t.failed, t.timed_out, t.limited,
                   t.dry_run_plans, t.errors);
  }
  render_underlyings(out, s.underlyings);
  render_balances(out, s);
  render_perps(out, s);

  // Names are matched to s.latency by position, so their order must follow the order in which the
  // rows are filled.
  static constexpr std::string_view kLatencyNames[kStatusLatencyRows] = {
      "decode", "book_apply", "strategy", "serialize", "send", "tick_to_trade", "wire_to_book"};
  fmt::format_to(it, "{:<12} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "latency", "count", "p50",
                 "p99", "p99.9", "max");
  for (uint32_t h = 0; h < kStatusLatencyRows; ++h) {
    const StatusLatencyRow& r = s.latency[h];
    fmt::format_to(it, "{:<12} {:>10} {:>10} {:>10} {:>10} {:>10}\n", kLatencyNames[h], r.count,
                   format_duration_short(positive(r.p50)), format_duration_short(positive(r.p99)),
                   format_duration_short(positive(r.p999)), format_duration_short(positive(r.max)));
  }
  render_venues(out, s, false);
  render_quotes(out, s, now_ns, false);

  const RiskLimits& l = plane.limits;
  // The stale limit is held in nanoseconds and shown in whole milliseconds, dropping any
  // remainder: 2,500,000 ns reads as 2.
  fmt::format_to(it,
                 "limits     max_order_qty={} max_order_notional={} max_position={} "
                 "max_open_orders={} price_collar_bps={} fat_finger_bps={} stale_md_ms={} "
                 "max_loss={} orders_per_sec={} burst={} stp={}\n",
                 format_fixed8(l.max_order_qty), format_fixed8(l.max_order_notional),
                 format_fixed8(l.max_position), l.max_open_orders, l.price_collar_bps,
                 l.fat_finger_bps, l.stale_md_ns / 1'000'000, format_fixed8(l.max_loss),
                 l.orders_per_sec, l.burst, l.stp ? "true" : "false");
  for (const ControlPlane::UnderlyingLimit& u : plane.underlyings) {
    fmt::format_to(it, "limits     underlying.{}.max_net={}\n", u.base, format_fixed8(u.max_net));
  }
  return out;
}

// Reads the engine status once and passes that one copy on, so the engine figures in the reply
// come from a single read.
std::string render_params_status(const IEngineRunner& runner, ParamPublisher* publisher,
                                 uint32_t instrument) {
  const auto engine = std::make_unique<EngineStatus>(runner.read_status());
  return render_params_status(*engine, publisher, instrument);
}

// Compares what was published with what the engine reports as applied. The publisher may be null:
// published then stays 0, pending is 0, and the reply ends with a note instead of values.
std::string render_params_status(const EngineStatus& e, ParamPublisher* publisher,
                                 uint32_t instrument) {
  uint64_t published = 0;
  if (publisher != nullptr) {
    std::lock_guard lock(publisher->mutex);
    published = publisher->seq;
  }
  const uint64_t applied = e.control_param_seq;
  const std::string_view source = status_text_field(e.param_source);
  // Pending is clamped because both numbers are unsigned. Published 7 and applied 5 give 2; an
  // applied number above the published one gives 0 instead of wrapping.
  std::string out = fmt::format(
      "published={} applied={} pending={} engine_updates={} last_seq={} last_origin={} "
      "last_source={}",
      published, applied, applied < published ? published - applied : 0, e.param_updates,
      e.param_seq, e.param_origin == 1 ? "control" : "strategy",
      source.empty() ? std::string_view("-") : source);
  if (publisher == nullptr) {
    out += "\n(this strategy's publisher does not report its values)";
    return out;
  }
  // This label tells the reader whether the values below, which come from the publisher and not
  // from the engine, have reached the engine yet.
  out += applied < published ? "\nvalues=published (not yet applied)" : "\nvalues=applied";
  out += '\n';
  std::string list;
  {
    // The lock is held while the values are formatted because they are read straight from the
    // publisher's block. What leaves the scope is plain text, so the rest needs no lock.
    std::lock_guard lock(publisher->mutex);
    const ParamTable* table = publisher->table;
    if (table != nullptr && !publisher->sets.empty()) {
      // An instrument number past the end, or a publisher with one shared set, selects set 0. That
      // index is valid because empty sets were ruled out just above.
      const std::size_t set =
          publisher->per_instrument && instrument < publisher->sets.size() ? instrument : 0;
      uint8_t* block = publisher->sets[set].block;
      for (uint32_t i = 0; i < table->row_count(); ++i) {
        const ParamRow& row = table->row(i);
        if (i != 0) list += '\n';
        list += row.name;
        list += '=';
        list += row.format(table->access(block));
      }
    }
  }
  // Every space in the list becomes a line break, so a formatted value that contains spaces is
  // spread over several lines.
  for (char& c : list) {
    if (c == ' ') c = '\n';
  }
  out += list;
  return out;
}

}  // namespace quovix::live
