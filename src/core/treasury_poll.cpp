// The per-pool step of the treasury thread: ask the venue about transfers in flight, time
// out the ones that stay unresolved, wait for balances after a done transfer, then plan.

#include "quovix/core/treasury.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {

namespace {
constexpr std::string_view kNoSuchTransfer = "the venue has no transfer under this id";

char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_asset(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}
}  // namespace

void Treasury::poll(int64_t now, std::span<const TreasuryBalance> balances, TreasuryPort& port) {
  if (!enabled || now < next_due_ns) return;
  next_due_ns = now + interval_ns;

  std::size_t i = 0;
  while (i < ledger.transfers.size()) {
    LedgerTransfer& t = ledger.transfers[i];
    if (now < t.next_query_ns) {
      ++i;
      continue;
    }
    t.next_query_ns = now + interval_ns;
    const TransferResult result = port.query(t.request);
    const int64_t age = now - t.created_ns;
    if (result.state == TransferState::done || result.state == TransferState::failed) {
      settle(i, result.state, result, now, port);
      continue;  // the next transfer now holds position i
    }
    if (result.state == TransferState::not_found) {
      if (age >= timeout_ns) {
        TransferResult copy = result;
        if (copy.detail.empty()) copy.detail = kNoSuchTransfer;
        settle(i, TransferState::failed, copy, now, port);
        continue;
      }
      ++i;
      continue;
    }
    if (result.state == TransferState::pending) {
      if (t.phase != TransferPhase::submitted) {
        t.phase = TransferPhase::submitted;
        save_ledger();
      }
    } else if (result.state == TransferState::unknown) {
      ++errors;
    }
    LedgerTransfer& cur = ledger.transfers[i];
    if (age >= timeout_ns && !cur.timed_out) {
      cur.timed_out = true;
      ++timed_out;
      ledger.cooldown_until = now + cooldown_ns;
      save_ledger();
      const bool has_detail = !result.detail.empty();
      QUOVIX_LOG_WARN(
          "[treasury {}] transfer {} unresolved after {} s ({}{}{}): nothing new is planned "
          "until the venue resolves it",
          pool_name(), cur.request.id, age / 1'000'000'000, to_string(result.state),
          has_detail ? ": " : "", result.detail);
      port.journal({TreasuryJournalKind::timed_out, &cur.request, &result});
    }
    ++i;
  }
  if (!ledger.transfers.empty()) return;

  if (awaiting_settle && now - settle_since_ns < settle_ns) {
    bool from_seen = false;
    bool to_seen = false;
    for (const TreasuryBalance& b : balances) {
      if (b.updated_ns < settle_since_ns || !same_asset(b.asset_view(), asset)) continue;
      if (b.balance_venue == settle_from) from_seen = true;
      if (b.balance_venue == settle_to) to_seen = true;
    }
    if (!from_seen || !to_seen) return;
  }
  awaiting_settle = false;
  plan(now, balances, port);
}

}  // namespace quovix
