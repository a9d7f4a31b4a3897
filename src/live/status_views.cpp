// The tables of the status text: quotes, venues, underlyings, balances and perpetuals,
// and the small text helpers they share.

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "quovix/core/decimal.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/live/status_text.hpp"

namespace quovix::live {

namespace {

// Appends the report's tables to a string owned by the caller and formats the numbers in them.
// Each renderer limits its loops to the rows the snapshot's fixed arrays can hold, skips rows with
// nothing to report, and mostly writes a heading only when the first real row turns up. Numeric
// codes become words through small lookups that have a fallback for unknown values. Colour is
// chosen from those words, and only in the quote and venue tables, where a colour argument of
// false leaves out every escape sequence. Nothing is kept between calls.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";

std::string_view kill_name(uint8_t code) noexcept {
  return to_string(static_cast<KillReason>(code));
}

std::string_view link_word(uint8_t state) noexcept {
  switch (state) {
    case 0:
      return "down";
    case 1:
      return "connecting";
    case 2:
      return "live";
    case 3:
      return "stale";
    default:
      return "?";
  }
}

std::string_view feed_word(uint8_t state) noexcept {
  switch (state) {
    case 1:
      return "down";
    case 2:
      return "snapshot";
    case 3:
      return "live";
    case 4:
      return "lost";
    default:
      return "none";
  }
}

// The mode counts only for backend 1, where an unlisted mode shows as "af_xdp/-". Any backend
// other than 1 or 2 reads as "kernel".
std::string rx_text(uint8_t backend, uint8_t mode) {
  if (backend == 1) {
    std::string_view m = "-";
    if (mode == 1) m = "zerocopy";
    if (mode == 2) m = "native_copy";
    if (mode == 3) m = "generic";
    return fmt::format("af_xdp/{}", m);
  }
  return backend == 2 ? "dpdk" : "kernel";
}

// The venue number comes from a balance or perpetual row and is used as an index, so it is checked
// against the block array first. A number out of range gives "?".
std::string_view venue_name_at(const StatusSnapshot& s, uint8_t venue) noexcept {
  if (venue >= kStatusVenueBlocks) return "?";
  return status_text_field(s.venue_blocks[venue].name);
}

// The note is text at the start of the side's raw record. The view points into the snapshot and
// must not outlive it.
std::string_view side_note(const StatusSide& side) noexcept {
  return status_text_field(reinterpret_cast<const char*>(side.quote_record), kSideNoteBytes);
}

// The budget sits in the same raw record as the note. Its offset is the distance between the two
// layout constants, because the record begins at the note. Copying the bytes avoids a misaligned
// read and an aliasing problem that a pointer cast could cause.
int64_t side_budget(const StatusSide& side) noexcept {
  int64_t b;
  std::memcpy(&b, side.quote_record + (kSideBudgetAt - kSideNoteAt), sizeof b);
  return b;
}

}  // namespace

// Formats into a stack buffer of the largest size a value can need, then copies out just the part
// that was written.
std::string format_fixed8(int64_t value) {
  char buf[kDecimal8MaxChars];
  return std::string(buf, format_decimal8(value, buf));
}

// Picks the unit by size: 850 gives "850 ns", 1,500 gives "1.5 us" and 2,500,000 gives "2.50 ms".
// Zero means no measurement here and prints "-", which is why callers clamp negative values to 0.
std::string format_duration_short(uint64_t ns) {
  if (ns == 0) return "-";
  if (ns < 1'000) return fmt::format("{} ns", ns);
  if (ns < 1'000'000) return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.2f} ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.2f} s", static_cast<double>(ns) / 1e9);
}

// Drops fractions of a second and treats negative input as 0. For 3,725 s the parts are 3725 /
// 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, giving "1h02m05s". Hours are not turned into days.
std::string format_uptime(int64_t ns) {
  const int64_t s = ns < 0 ? 0 : ns / 1'000'000'000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m{:02}s", s / 3600, s / 60 % 60, s % 60);
}

// Works on the displayed word, not on the state code, so changing a word in one of the lookups can
// change its colour. Words not listed, such as "connecting" or "lost", are yellow.
std::string_view link_state_colour(bool colour, std::string_view word) noexcept {
  if (!colour) return {};
  if (word == "live" || word == "running") return kGreen;
  if (word == "down" || word == "stopped" || word == "STALE") return kRed;
  return kYellow;
}

// The code is used directly as an index, so the words must stay in the order of the obstacle
// codes. There are ten, and a code of 10 or more gives "?".
std::string_view obstacle_word(uint8_t code) noexcept {
  static constexpr std::string_view kWords[] = {
      "quoting",  "not_wanted", "quoting_off", "pulled",  "venue_killed",
      "feed_lag", "backoff",    "starved",     "refused", "pending"};
  return code < std::size(kWords) ? kWords[code] : std::string_view("?");
}

// Lists up to two rows per instrument, buy then sell, and then a line of metrics. The metrics do
// not depend on the quotes and appear even when no side had a row.
void render_quotes(std::string& out, const StatusSnapshot& s, int64_t now_ns, bool colour) {
  auto it = std::back_inserter(out);
  bool header = false;
  const uint32_t n =
      s.instrument_count < kStatusInstrumentBlocks ? s.instrument_count : kStatusInstrumentBlocks;
  for (uint32_t i = 0; i < n; ++i) {
    const StatusInstrumentBlock& b = s.instruments[i];
    const StatusSide* sides[2] = {&b.row.bid, &b.row.ask};
    for (int k = 0; k < 2; ++k) {
      const StatusSide& side = *sides[k];
      const std::string_view note = side_note(side);
      // A side with no note, nothing asked and nothing working is left out, even if its obstacle
      // code is set.
      if (note.empty() && side.asked_qty == 0 && side.working_qty == 0) continue;
      if (!header) {
        fmt::format_to(it, "\n{:<14} {:<4} {:>24} {:>28} {:<16} {:>9}  {}\n", "quotes", "side",
                       "asked px x qty", "working px x qty (orders)", "obstacle", "for",
                       "note (budget)");
        header = true;
      }
      const std::string asked = side.asked_qty != 0 ? format_fixed8(side.asked_price) + " x " +
                                                          format_fixed8(side.asked_qty)
                                                    : std::string("-");
      const std::string working =
          side.working_qty != 0 ? fmt::format("{} x {} ({})", format_fixed8(side.best_working),
                                              format_fixed8(side.working_qty), side.orders)
                                : std::string("-");
      std::string obstacle(obstacle_word(side.obstacle));
      // Only for a refusal is the side's numeric note read as a reject reason. It is added after a
      // colon and is separate from the text note in the last column.
      if (side.obstacle == static_cast<uint8_t>(QuoteObstacle::refused)) {
        obstacle += ':';
        obstacle += to_string(static_cast<RejectReason>(side.note));
      }
      // A start time of 0 means none was recorded. Without this test the column would show the
      // whole time since the clock's epoch.
      const std::string since =
          side.obstacle_since_ns != 0 ? format_uptime(now_ns - side.obstacle_since_ns) : "-";
      const int64_t budget = side_budget(side);
      const std::string budget_text =
          budget != 0 ? " (" + format_fixed8(budget) + ")" : std::string();
      // Codes 0 and 1, "quoting" and "not_wanted", stay uncoloured; higher codes make the whole
      // row yellow.
      const bool warn = colour && side.obstacle > 1;
      fmt::format_to(it, "{}{:<14} {:<4} {:>24} {:>28} {:<16} {:>9}  {}{}{}\n",
                     warn ? kYellow : std::string_view(), status_text_field(b.symbol),
                     k == 0 ? "buy" : "sell", asked, working, obstacle, since,
                     note.empty() ? std::string_view("-") : note, budget_text,
                     warn ? kReset : std::string_view());
    }
  }
  // The count is tested before it is limited, so a count above the array size still prints the
  // rows that fit.
  if (s.metric_count != 0) {
    out += "\nmetrics   ";
    const uint32_t m = s.metric_count < kStatusMetricRows ? s.metric_count : kStatusMetricRows;
    for (uint32_t j = 0; j < m; ++j) {
      fmt::format_to(it, " {}={}", status_text_field(s.metrics[j].name), s.metrics[j].value);
    }
    out += '\n';
  }
}

// Writes four tables over the same venues: links and traffic, order budget, fill audit and feed.
// The first heading is printed even with no venues; the other three wait for a venue with
// something to show.
void render_venues(std::string& out, const StatusSnapshot& s, bool colour) {
  auto it = std::back_inserter(out);
  const std::string_view reset = colour ? kReset : std::string_view();
  fmt::format_to(it,
                 "\n{:<14} {:<10} {:<10} {:<10} {:>7} {:>9} {:>7} {:>8} {:>8} {:>9} {:>6} {:>7} "
                 "{:>9} {:>10} {:>10} {:>10} {}\n",
                 "venue", "md", "user", "order", "books", "md_msgs", "resyncs", "orders", "cancels",
                 "events", "reconn", "rest_er", "clock_ms", "wire_t2t50", "t2t99_1m", "t2t99_1h",
                 "kill");
  const uint32_t n = s.venues < kStatusVenueBlocks ? s.venues : kStatusVenueBlocks;
  if (n == 0) return;
  // The word is padded to its width before the colour codes go around it. Padding the coloured
  // string would count the invisible escape bytes and push the columns out of line, so the row
  // format uses a plain placeholder for these cells.
  const auto link = [&](uint8_t state) {
    const std::string_view w = link_word(state);
    return fmt::format("{}{:<10}{}", link_state_colour(colour, w), w, reset);
  };
  for (uint32_t v = 0; v < n; ++v) {
    const StatusVenue& b = s.venue_blocks[v];
    const std::string kill = b.killed != 0
                                 ? fmt::format("{}{}{}", colour ? kRed : std::string_view(),
                                               kill_name(b.kill_reason), reset)
                                 : std::string("-");
    // The three latency columns cover different spans: the median over everything, then the 99th
    // percentile over one minute and over one hour.
    fmt::format_to(it,
                   "{:<14} {} {} {} {:>7} {:>9} {:>7} {:>8} {:>8} {:>9} {:>6} {:>7} {:>9} {:>10} "
                   "{:>10} {:>10} {}\n",
                   status_text_field(b.name), link(b.md_link), link(b.user_link),
                   link(b.order_link), fmt::format("{}/{}", b.books_synced, b.books_total),
                   static_cast<uint64_t>(b.md_msgs), static_cast<uint64_t>(b.resyncs),
                   static_cast<uint64_t>(b.orders), static_cast<uint64_t>(b.cancels),
                   static_cast<uint64_t>(b.events), static_cast<uint64_t>(b.reconnects),
                   static_cast<uint64_t>(b.rest_errors), b.clock_offset_ms,
                   format_duration_short(b.t2t_all.p50), format_duration_short(b.t2t_1m.p99),
                   format_duration_short(b.t2t_1h.p99), kill);
  }

  bool header = false;
  for (uint32_t v = 0; v < n; ++v) {
    const StatusVenue& b = s.venue_blocks[v];
    // Each counter is widened before the addition, so the sum is made in 64 bits whatever the
    // width of the fields.
    const uint64_t refused =
        static_cast<uint64_t>(b.refused_weight) + static_cast<uint64_t>(b.refused_10s) +
        static_cast<uint64_t>(b.refused_1m) + static_cast<uint64_t>(b.refused_1d) +
        static_cast<uint64_t>(b.refused_paused);
    // A venue with an active budget is listed even with no refusals, and one with refusals is
    // listed even if its budget is no longer active.
    if (refused == 0 && b.budget_active == 0) continue;
    if (!header) {
      fmt::format_to(it, "\n{:<14} {:>16} {:>16} {:>18} {:>18}  {}\n", "order budget", "orders 10s",
                     "orders 1m", "orders 1d", "weight", "refused weight/10s/1m/1d/paused");
      header = true;
    }
    // Prints used/allowed with the limit in brackets: 12 used, 80 allowed and a limit of 100 give
    // "12/80 (100)". A limit of 0 means the window has no figures and prints "-".
    const auto window = [](const StatusOrderWindow& w) {
      return w.limit != 0 ? fmt::format("{}/{} ({})", w.used, w.allowed, w.limit)
                          : std::string("-");
    };
    const bool red = colour && b.budget_paused != 0;
    fmt::format_to(it, "{}{:<14} {:>16} {:>16} {:>18} {:>18}  {}/{}/{}/{}/{}{}{}\n",
                   red ? kRed : std::string_view(), status_text_field(b.name), window(b.windows[0]),
                   window(b.windows[1]), window(b.windows[2]), window(b.windows[3]),
                   static_cast<uint64_t>(b.refused_weight), static_cast<uint64_t>(b.refused_10s),
                   static_cast<uint64_t>(b.refused_1m), static_cast<uint64_t>(b.refused_1d),
                   static_cast<uint64_t>(b.refused_paused), b.budget_paused != 0 ? "  PAUSED" : "",
                   red ? kReset : std::string_view());
  }

  // The flag is shared by the tables below, so it is cleared before each one; otherwise the next
  // table would lose its heading.
  header = false;
  for (uint32_t v = 0; v < n; ++v) {
    const StatusVenue& b = s.venue_blocks[v];
    // A failed audit is enough to list the venue, so one whose audits have all failed does not
    // drop out of the table.
    if (b.audits == 0 && b.audits_failed == 0) continue;
    if (!header) {
      fmt::format_to(it, "\n{:<14} {:>7} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "fill audit", "audits",
                     "failed", "missing", "phantom", "differ", "twice");
      header = true;
    }
    // Red marks a difference found in the fills. Failed audits alone do not colour the row.
    const bool red =
        colour && b.fills_missing + b.fills_phantom + b.fills_differ + b.fills_twice != 0;
    fmt::format_to(it, "{}{:<14} {:>7} {:>8} {:>8} {:>8} {:>8} {:>8}{}\n",
                   red ? kRed : std::string_view(), status_text_field(b.name), b.audits,
                   b.audits_failed, b.fills_missing, b.fills_phantom, b.fills_differ, b.fills_twice,
                   red ? kReset : std::string_view());
  }

  header = false;
  for (uint32_t v = 0; v < n; ++v) {
    const StatusVenue& b = s.venue_blocks[v];
    // State 0 means the venue has no feed to report, so the word "none" can appear here only for
    // an unknown code.
    if (b.feed_state == 0) continue;
    if (!header) {
      fmt::format_to(it,
                     "\n{:<14} {:<9} {:<18} {:>10} {:>10} {:>10} {:>9} {:>6} {:>8} {:>8} {:>6} "
                     "{:>7} {:>10} {:>10}\n",
                     "feed", "state", "rx", "packets", "pkts_a", "pkts_b", "skew_max", "gaps",
                     "recov", "lost", "snaps", "reorder", "k2t0_p50", "k2t0_p99");
      header = true;
    }
    const std::string_view w = feed_word(b.feed_state);
    // Shows the worse of the two skews. If both are negative the result is clamped to 0 below and
    // prints "-".
    const int64_t skew = b.feed_skew_a > b.feed_skew_b ? b.feed_skew_a : b.feed_skew_b;
    fmt::format_to(it,
                   "{:<14} {}{:<9}{} {:<18} {:>10} {:>10} {:>10} {:>9} {:>6} {:>8} {:>8} {:>6} "
                   "{:>7} {:>10} {:>10}\n",
                   status_text_field(b.name), link_state_colour(colour, w), w, reset,
                   rx_text(b.rx_backend, b.xdp_mode), b.feed_packets, b.feed_packets_a,
                   b.feed_packets_b,
                   format_duration_short(skew > 0 ? static_cast<uint64_t>(skew) : 0), b.feed_gaps,
                   b.feed_recovered, b.feed_lost, b.feed_snapshots, b.feed_reordered,
                   format_duration_short(b.k2t0_p50), format_duration_short(b.k2t0_p99));
    // These counters belong to the af_xdp backend, so other backends get no second line. The empty
    // first column keeps the text aligned under the row above.
    if (b.rx_backend == 1) {
      fmt::format_to(it,
                     "{:<14} xdp rx_dropped={} rx_invalid_descs={} rx_ring_full={} "
                     "fill_ring_empty={} fallback={}\n",
                     "", b.xdp_rx_dropped, b.xdp_rx_invalid_descs, b.xdp_rx_ring_full,
                     b.xdp_fill_ring_empty, b.xdp_fallback);
    }
  }
}

void render_underlyings(std::string& out,
                        const StatusUnderlyingRow (&rows)[kStatusUnderlyingRows]) {
  bool any = false;
  // A row with an empty name counts as unused and is passed over, so gaps between used rows are
  // allowed.
  for (const StatusUnderlyingRow& u : rows) {
    const std::string_view name = status_text_field(u.name);
    if (name.empty()) continue;
    // Without a mark the net figure is not shown as a number, since a printed 0 could be taken for
    // a flat position. A limit of 0 or less reads "off".
    fmt::format_to(std::back_inserter(out), "underlying {} net={} max_net={}\n", name,
                   u.has_mark != 0 ? format_fixed8(u.net) : std::string("unknown (no mark)"),
                   u.max_net > 0 ? format_fixed8(u.max_net) : std::string("off"));
    any = true;
  }
  // The blank separator line is added only after a row was written, so an empty table leaves no
  // gap in the report.
  if (any) out += '\n';
}

void render_balances(std::string& out, const StatusSnapshot& s) {
  bool any = false;
  const uint32_t n = s.balance_count < kStatusBalanceRows ? s.balance_count : kStatusBalanceRows;
  for (uint32_t i = 0; i < n; ++i) {
    const StatusBalanceRow& b = s.balances[i];
    // Rows marked invalid are skipped but still use up a place in the count, so fewer lines than
    // balance_count may appear.
    if (b.valid == 0) continue;
    fmt::format_to(std::back_inserter(out), "balance    {} {}{} free={} locked={} total={}",
                   venue_name_at(s, b.venue), status_text_field(b.asset),
                   b.account_level != 0 ? " (account)" : "", format_fixed8(b.free),
                   format_fixed8(b.locked), format_fixed8(b.total));
    // Equity and maintenance are added only when they say more than the total does: equity differs
    // from it, or there is a maintenance figure.
    if (b.total != b.equity || b.maintenance != 0) {
      fmt::format_to(std::back_inserter(out), " equity={} maintenance={}", format_fixed8(b.equity),
                     format_fixed8(b.maintenance));
    }
    out += '\n';
    any = true;
  }
  if (any) out += '\n';
}

void render_perps(std::string& out, const StatusSnapshot& s) {
  // Returning here also avoids the blank line at the end, which is otherwise written whatever the
  // rows hold.
  if (s.perp_count == 0) return;
  const uint32_t n = s.perp_count < kStatusPerpRows ? s.perp_count : kStatusPerpRows;
  for (uint32_t i = 0; i < n; ++i) {
    const StatusPerpRow& p = s.perps[i];
    fmt::format_to(std::back_inserter(out), "perp       {} {} mark={}{}{} index={}",
                   venue_name_at(s, p.venue), status_text_field(p.symbol), format_fixed8(p.mark),
                   p.mark_stale != 0 ? " (stale)" : "", p.valued != 0 ? " (valued)" : "",
                   format_fixed8(p.index));
    // A negative age marks funding as not known and leaves the part out; an age of 0 is valid and
    // shown.
    if (p.funding_age_ns >= 0) {
      // The rate is a fraction scaled by 1e8, and one basis point is 1e-4, so dividing by 10,000
      // gives basis points. A rate of 12,500 prints as 1.2500bp. The interval is cut to whole
      // hours: 28,800,000,000,000 ns is 8h.
      fmt::format_to(std::back_inserter(out), " funding={:.4f}bp/{}h{}",
                     static_cast<double>(p.funding_rate_e8) / 10'000.0,
                     p.funding_interval_ns / 3'600'000'000'000,
                     p.funding_stale != 0 ? " (stale)" : "");
    }
    out += '\n';
  }
  out += '\n';
}

std::string gateway_reject_counts(const uint64_t (&counters)[11]) {
  // Reason i names counter i, so this order must match the one in which the counters are filled.
  // Both arrays have a fixed length of 11, and adding a reason means changing both lengths and the
  // loop bound together.
  static constexpr RejectReason kOrder[11] = {RejectReason::GatewayNotOwner,
                                              RejectReason::GatewayAccountKilled,
                                              RejectReason::GatewayOpenNotional,
                                              RejectReason::GatewayGrossNotional,
                                              RejectReason::GatewayNetNotional,
                                              RejectReason::GatewayRateLimit,
                                              RejectReason::GatewayFxRateUnknown,
                                              RejectReason::GatewayUnderlyingNet,
                                              RejectReason::GatewayUnderlyingMarkUnknown,
                                              RejectReason::GatewaySelfTrade,
                                              RejectReason::GatewayBalanceShort};
  std::string list;
  uint64_t total = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    if (counters[i] == 0) continue;
    fmt::format_to(std::back_inserter(list), "{}{} {}", list.empty() ? "" : ", ",
                   to_string(kOrder[i]), counters[i]);
    total += counters[i];
  }
  // The total is the sum of the listed counters, so unlike the reject figures in the status reply
  // there is never an "other" part. Counters of 4 and 2 give a total of 6 followed by both reasons
  // in brackets.
  if (total == 0) return "0";
  return fmt::format("{} ({})", total, list);
}

}  // namespace quovix::live
