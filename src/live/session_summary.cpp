/*
 * Turns reject counters and dry-run orders into short log text. Counters are filtered, ranked and
 * packed into lines before logging, while each venue's paper orders and command counts are folded
 * into one row per instrument and printed with its best bid and ask. The counter helpers read raw
 * arrays, so the caller must supply kReasonCodes entries.
 */
#include "quovix/live/session_summary.hpp"

#include <algorithm>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {

std::vector<ReasonCount> nonzero_counts(const uint64_t* counters) {
  std::vector<ReasonCount> out;
  for (std::size_t code = 0; code < kReasonCodes; ++code) {
    if (counters[code] != 0) out.push_back({static_cast<uint8_t>(code), counters[code]});
  }
  // Entries were added in ascending code order, so a stable sort keeps the lower code first when
  // counts tie.
  std::stable_sort(out.begin(), out.end(),
                   [](const ReasonCount& a, const ReasonCount& b) { return a.count > b.count; });
  return out;
}

std::vector<std::string> summary_lines(const uint64_t* counters) {
  std::vector<std::string> lines;
  std::string line;
  for (const ReasonCount& rc : nonzero_counts(counters)) {
    std::string item(to_string(static_cast<RejectReason>(rc.code)));
    item += ' ';
    item += std::to_string(rc.count);
    if (line.empty()) {
      // The 2 in the next test is the ", " separator: a line of 10 and an item of 8 need 20
      // characters. An item longer than the limit still gets a line of its own.
      line = std::move(item);
    } else if (line.size() + item.size() + 2 <= kSummaryLineChars) {
      line += ", ";
      line += item;
    } else {
      lines.push_back(std::move(line));
      line = std::move(item);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

void log_final_summary(std::string_view label, const uint64_t* counters) {
  for (const std::string& line : summary_lines(counters)) {
    QUOVIX_LOG_INFO("quovix-live: {} by reason: {}", label, line);
  }
}

std::vector<DryRunRow> dry_run_rows(std::span<const PaperOrderView> orders,
                                    std::span<const PaperCommandCounts> counts) {
  std::vector<DryRunRow> rows;
  // The returned reference lasts until the next emplace_back, so each loop pass finishes with its
  // row before asking for another.
  auto row_of = [&rows](uint32_t instrument) -> DryRunRow& {
    for (DryRunRow& r : rows) {
      if (r.instrument == instrument) return r;
    }
    DryRunRow& r = rows.emplace_back();
    r.instrument = instrument;
    return r;
  };
  for (const PaperCommandCounts& c : counts) {
    DryRunRow& r = row_of(c.instrument);
    r.news = c.news;
    r.cancels = c.cancels;
    r.replaces = c.replaces;
  }
  for (const PaperOrderView& o : orders) {
    DryRunRow& r = row_of(o.instrument);
    if (o.side == 0) {
      ++r.bids;
      // Zero quantity marks a side with no level yet, so the first order is taken whatever its
      // price. Bids 100 x 2, 101 x 1 and 101 x 3 end as 101 x 4 with bids at 3.
      if (r.bid.qty == 0 || o.price > r.bid.price) {
        r.bid = {o.price, o.qty};
      } else if (o.price == r.bid.price) {
        r.bid.qty += o.qty;
      }
    } else {
      ++r.asks;
      if (r.ask.qty == 0 || o.price < r.ask.price) {
        r.ask = {o.price, o.qty};
      } else if (o.price == r.ask.price) {
        r.ask.qty += o.qty;
      }
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const DryRunRow& a, const DryRunRow& b) { return a.instrument < b.instrument; });
  return rows;
}

std::string format_dry_run_side(const DryRunSide& best, uint32_t count) {
  if (count == 0) return "-";
  char buf[32];
  std::string out(buf, format_decimal8(best.price, buf));
  out += " x ";
  out.append(buf, format_decimal8(best.qty, buf));
  // The suffix counts orders, not price levels: three orders give "+2", even if some are already
  // merged into the quantity shown.
  if (count > 1) {
    out += " +";
    out += std::to_string(count - 1);
  }
  return out;
}

void dry_run_report(std::span<const PaperBookSource* const> slots,
                    const InstrumentTable& instruments) {
  std::vector<PaperOrderView> orders;
  std::vector<PaperCommandCounts> counts;
  for (const PaperBookSource* paper : slots) {
    if (paper == nullptr) continue;
    // The vectors are reused between venues, so clearing them keeps one venue's orders out of the
    // next report.
    orders.clear();
    counts.clear();
    paper->collect(orders, counts);  // the venue's lock is held only in here
    if (!QUOVIX_LOG_ENABLED(LogLevel::INFO)) continue;
    const uint32_t table_count =
        instruments.count < kMaxInstruments ? instruments.count : kMaxInstruments;
    for (const DryRunRow& r : dry_run_rows(orders, counts)) {
      if (r.instrument >= table_count) continue;
      QUOVIX_LOG_INFO("[{}] dry run {}: bid {} ask {} would send new={} cancel={} replace={}",
                      paper->name(), instruments.instruments[r.instrument].symbol_view(),
                      format_dry_run_side(r.bid, r.bids), format_dry_run_side(r.ask, r.asks),
                      r.news, r.cancels, r.replaces);
    }
  }
}

}  // namespace quovix::live
