#pragma once
// One account pool's treasury: its settings, the ledger of transfers in flight (kept in a
// text file across restarts), the planner that spreads the pool asset over the accounts by
// weight under a limiter, and the per-pool step the treasury thread runs. Everything here
// runs on the treasury thread only; nothing takes a lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/treasury_settings.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/treasury_transfer.hpp"

namespace quovix {

// How far the submission of a transfer got.
enum class TransferPhase : uint8_t {
  created = 0,    // written before the submit: whether the venue got it is not known
  submitted = 1,  // the venue acknowledged it and reports it pending
  unknown = 2,    // the submit had no usable answer
};
std::string_view to_string(TransferPhase phase) noexcept;

struct LedgerTransfer {
  TransferRequest request;
  TransferPhase phase = TransferPhase::created;
  int64_t created_ns = 0;     // the time-out runs from here
  int64_t next_query_ns = 0;  // not kept: 0 after a load, so a loaded transfer is asked at once
  bool timed_out = false;     // not kept
};

struct TreasuryLedger {
  uint64_t seq = 0;            // transfer id counter
  int64_t last_sent = 0;       // wall-clock ns; 0 none
  int64_t cooldown_until = 0;  // wall-clock ns; 0 none
  std::deque<int64_t> sent;    // send times, oldest first
  std::vector<LedgerTransfer> transfers;
};

// One account's balance of one asset, as the balance source hands it to the planner.
struct TreasuryBalance {
  VenueId balance_venue;
  char asset[8] = {};
  uint8_t asset_len = 0;
  int64_t free = 0;
  bool balance_valid = false;
  int64_t updated_ns = 0;
  int64_t transferable = -1;  // the most the account can give; negative: no bound

  std::string_view asset_view() const noexcept { return {asset, asset_len}; }
};

enum class TreasuryJournalKind : uint8_t {
  planned = 0,  // a dry-run plan
  sent = 1,
  done = 2,
  failed = 3,
  timed_out = 4,
};
std::string_view to_string(TreasuryJournalKind kind) noexcept;

struct TreasuryJournalEntry {
  TreasuryJournalKind kind = TreasuryJournalKind::planned;
  const TransferRequest* request = nullptr;
  const TransferResult* result = nullptr;
};

// The transfer interface of one pool.
class TreasuryPort {
 public:
  virtual ~TreasuryPort() = default;
  virtual TransferResult submit(const TransferRequest& request) = 0;
  virtual TransferResult query(const TransferRequest& request) = 0;
  virtual void request_balances(VenueId account) = 0;
  virtual void journal(const TreasuryJournalEntry& entry) = 0;
};

struct LedgerLoad {
  std::string error;
  bool ok = false;
};

struct DryRunTransfer {
  VenueId from;
  VenueId to;
  int64_t amount = 0;
};

// Settings are the pool's resolved configuration; account k of the table is
// accounts.venue[k] named account_names[k]; entry 0 (the primary) names the pool.
class Treasury : public TreasurySettings {
 public:
  Treasury() = default;
  explicit Treasury(TreasurySettings settings) : TreasurySettings(std::move(settings)) {}

  TreasuryLedger ledger;

  uint64_t planned = 0;
  uint64_t dry_run_plans = 0;
  uint64_t sent_count = 0;
  uint64_t done = 0;
  uint64_t failed = 0;
  uint64_t timed_out = 0;
  uint64_t limited = 0;
  uint64_t errors = 0;
  uint32_t in_flight = 0;
  int64_t next_due_ns = 0;

  DryRunTransfer last_dry_run;
  int64_t last_dry_run_ns = 0;
  bool has_last_dry_run = false;
  VenueId settle_from;
  VenueId settle_to;
  int64_t settle_since_ns = 0;
  bool awaiting_settle = false;

  // Ledger file. A failed load leaves the in-memory ledger as it was.
  LedgerLoad load_ledger();
  std::string format_ledger() const;
  // True when the file was written (or there is no file); a failure is logged and counted.
  bool save_ledger();
  static std::string ledger_line_error(std::size_t line, std::string_view reason);

  // One planning pass over the balances.
  void plan(int64_t now, std::span<const TreasuryBalance> balances, TreasuryPort& port);
  // Books the final outcome (done, or anything else as failed) of transfers[index].
  void settle(std::size_t index, TransferState state, const TransferResult& result, int64_t now,
              TreasuryPort& port);
  // The treasury thread's step for this pool.
  void poll(int64_t now, std::span<const TreasuryBalance> balances, TreasuryPort& port);

  std::string_view pool_name() const noexcept;
  // The table name of a pool account; "?" for a venue outside the pool.
  std::string_view account_name(VenueId account) const noexcept;

 private:
  int account_index(VenueId venue) const noexcept;
  bool asset_matches(std::string_view other) const noexcept;
};

// The client transfer id: "qv", base 36 of the primary's venue id, of requested_ms padded
// to 9 digits and of seq.
std::string make_transfer_id(uint8_t primary, int64_t requested_ms, uint64_t seq);

}  // namespace quovix
