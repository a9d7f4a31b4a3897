#pragma once
// The end-of-session reject summary and the dry-run report. Lines that list many items
// are packed so that the list part fits the logger's 64-byte string argument.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovix {
struct InstrumentTable;
}

namespace quovix::live {

inline constexpr std::size_t kReasonCodes = 69;
inline constexpr std::size_t kSummaryLineChars = 64;

struct ReasonCount {
  uint8_t code = 0;
  uint64_t count = 0;
};

// The non-zero counters of codes 0..68, largest first; equal counts keep code order.
std::vector<ReasonCount> nonzero_counts(const uint64_t* counters);

// The list parts of the summary lines: "<reason> <count>" items joined by ", ", each line
// at most 64 characters unless one item alone is longer.
std::vector<std::string> summary_lines(const uint64_t* counters);

// INFO "quovix-live: <label> by reason: <list>" for every line; nothing when all are 0.
void log_final_summary(std::string_view label, const uint64_t* counters);

// What the report copies out of a paper venue.
struct PaperOrderView {
  uint32_t instrument = 0;
  uint8_t side = 0;  // 0 buy
  int64_t price = 0;
  int64_t qty = 0;
};

struct PaperCommandCounts {
  uint32_t instrument = 0;
  uint64_t news = 0;
  uint64_t cancels = 0;
  uint64_t replaces = 0;
};

// A dry-run venue as the report reads it.
class PaperBookSource {
 public:
  virtual ~PaperBookSource() = default;
  virtual std::string_view name() const noexcept = 0;
  // Copies the resting orders and command counts under the venue's own lock (a failing
  // lock throws std::system_error); nothing else is done under it.
  virtual void collect(std::vector<PaperOrderView>& orders,
                       std::vector<PaperCommandCounts>& counts) const = 0;
};

struct DryRunSide {
  int64_t price = 0;
  int64_t qty = 0;
};

struct DryRunRow {
  uint32_t instrument = 0;
  DryRunSide bid;
  DryRunSide ask;
  uint32_t bids = 0;
  uint32_t asks = 0;
  uint64_t news = 0;
  uint64_t cancels = 0;
  uint64_t replaces = 0;
};

// One row per instrument that has counts or resting orders, ascending by instrument.
std::vector<DryRunRow> dry_run_rows(std::span<const PaperOrderView> orders,
                                    std::span<const PaperCommandCounts> counts);

// "-" for no order; else "<price> x <qty>" and " +<n>" for n further resting orders.
std::string format_dry_run_side(const DryRunSide& best, uint32_t count);

// INFO "[<venue>] dry run <symbol>: bid <side> ask <side> would send new=<n> cancel=<n>
// replace=<n>" per row whose instrument is in the table; a null slot is passed over.
void dry_run_report(std::span<const PaperBookSource* const> slots,
                    const InstrumentTable& instruments);

}  // namespace quovix::live
